// SSF33 and SCB2 keys: the vendor block ciphers, which run only on the token. Tokens of newer firmware take
// them over the extended channel.
#pragma once

#include "object/obj_keybase.h"

class CSSF33KeyObj : public CSecretKeyObj {
public:
    static constexpr CK_ULONG kKeyLen = 16;
    static constexpr CK_BYTE kAlgorithmCode = 10;

    explicit CSSF33KeyObj(CK_SLOT_ID slotId);
    ~CSSF33KeyObj() override;
    CK_RV FillDefaultTemplate() override;
    // CKR_DEVICE_REMOVED when the key's slot or token is gone.
    CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) override;

    bool SetKey(const CK_BYTE* key16);

    // Whole 16-byte blocks on the token; CKR_DEVICE_REMOVED without a slot or token.
    CK_RV EncryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV DecryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV EncryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);
    CK_RV DecryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);

private:
    CK_BYTE m_key[kKeyLen];
};

class CSCB2KeyObj : public CSecretKeyObj {
public:
    static constexpr CK_ULONG kKeyLen = 16;
    static constexpr CK_BYTE kAlgorithmCode = 11;

    explicit CSCB2KeyObj(CK_SLOT_ID slotId);
    ~CSCB2KeyObj() override;
    CK_RV FillDefaultTemplate() override;
    // A value of 8 bytes is the key followed by 8 zero bytes; CKR_DEVICE_REMOVED when the key's slot or
    // token is gone.
    CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) override;

    bool SetKey(const CK_BYTE* key16);

    // Whole 16-byte blocks on the token; CKR_DEVICE_REMOVED without a slot or token. ECB encryption
    // refuses an empty or partial block with CKR_ARGUMENTS_BAD before the token is asked.
    CK_RV EncryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV DecryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length);
    CK_RV EncryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);
    CK_RV DecryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv);

private:
    CK_BYTE m_key[kKeyLen];
};
