// AES keys. The block cipher runs on the token; the key bytes travel with each command.
#pragma once

#include "object/obj_keybase.h"

class CAESKeyObj : public CSecretKeyObj {
public:
    static constexpr CK_ULONG kKeyLen = 16;

    explicit CAESKeyObj(CK_SLOT_ID slotId);
    ~CAESKeyObj() override;
    CK_RV FillDefaultTemplate() override;
    CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) override;

    // CKR_ATTRIBUTE_VALUE_INVALID for a length other than 16.
    CK_RV SetKey(const CK_BYTE* key, CK_ULONG length);

    // Whole 16-byte blocks; input and output may be the same buffer. A private key needs a logged-in user
    // for ECB (CKR_USER_NOT_LOGGED_IN); CKR_GENERAL_ERROR without a slot or token.
    CK_RV EncryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV DecryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV EncryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);
    CK_RV DecryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);

private:
    CK_RV _Ecb(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, bool encrypt);

    CK_BYTE m_key[kKeyLen];
};
