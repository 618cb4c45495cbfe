// SMS4 (SM4) keys, enciphered on the host.
#pragma once

#include "object/obj_keybase.h"

class CSMS4KeyObj : public CSecretKeyObj {
public:
    static constexpr CK_ULONG kKeyLen = 16;

    explicit CSMS4KeyObj(CK_SLOT_ID slotId);
    ~CSMS4KeyObj() override;
    CK_RV FillDefaultTemplate() override;
    CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) override;

    bool SetKey(const CK_BYTE* key16);

    // Whole 16-byte blocks; input and output may be the same buffer. The CBC operations leave the last
    // ciphertext block in the caller's IV.
    CK_RV EncryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV DecryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV EncryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);
    CK_RV DecryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);

private:
    CK_BYTE m_key[kKeyLen];
};
