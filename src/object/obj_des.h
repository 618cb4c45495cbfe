// DES and three-key triple-DES keys, enciphered on the host in six modes. The session's block engine calls
// the modes through CDESKeyInterface without knowing which of the two it holds; the IV and, for the 64-bit
// feedback modes, the position within it are the caller's and are carried over from call to call.
#pragma once

#include <openssl/des.h>

#include "object/obj_keybase.h"

class CDESKeyInterface : public CSecretKeyObj {
public:
    explicit CDESKeyInterface(CK_SLOT_ID slotId);
    virtual CK_RV EncryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) = 0;
    virtual CK_RV DecryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) = 0;
    virtual CK_RV EncryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) = 0;
    virtual CK_RV DecryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) = 0;
    virtual CK_RV EncryptCFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) = 0;
    virtual CK_RV DecryptCFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) = 0;
    virtual CK_RV EncryptCFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) = 0;
    virtual CK_RV DecryptCFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) = 0;
    virtual CK_RV EncryptOFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) = 0;
    virtual CK_RV DecryptOFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) = 0;
    virtual CK_RV EncryptOFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) = 0;
    virtual CK_RV DecryptOFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) = 0;
};

class CDESKeyObj : public CDESKeyInterface {
public:
    static constexpr CK_ULONG kKeyLen = 8;

    explicit CDESKeyObj(CK_SLOT_ID slotId);
    ~CDESKeyObj() override;
    CK_RV FillDefaultTemplate() override;
    // CKR_KEY_SIZE_RANGE for a value other than 8 bytes (never used).
    CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) override;
    // 8 for the ECB and CBC forms, 1 for the feedback modes.
    CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) override;
    CK_RV EncryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override;
    CK_RV DecryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override;
    CK_RV EncryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV DecryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV EncryptCFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV DecryptCFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV EncryptCFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) override;
    CK_RV DecryptCFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) override;
    CK_RV EncryptOFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV DecryptOFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV EncryptOFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) override;
    CK_RV DecryptOFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) override;

    void SetKey(const CK_BYTE* key8);

private:
    DES_key_schedule m_schedule;
};

class C3DESKeyObj : public CDESKeyInterface {
public:
    static constexpr CK_ULONG kKeyLen = 24;

    explicit C3DESKeyObj(CK_SLOT_ID slotId);
    ~C3DESKeyObj() override;
    CK_RV FillDefaultTemplate() override;
    // CKR_KEY_SIZE_RANGE for a value other than 24 bytes (never used).
    CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) override;
    // 8 whatever the mechanism.
    CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) override;
    CK_RV EncryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override;
    CK_RV DecryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) override;
    CK_RV EncryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV DecryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV EncryptCFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV DecryptCFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV EncryptCFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) override;
    CK_RV DecryptCFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) override;
    CK_RV EncryptOFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV DecryptOFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) override;
    CK_RV EncryptOFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) override;
    CK_RV DecryptOFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) override;

    void SetKey(const CK_BYTE* key24);

private:
    DES_key_schedule m_k1;
    DES_key_schedule m_k2;
    DES_key_schedule m_k3;
};

// r-bit output feedback over DES-EDE3 with keys k1, k2, k3: count steps of (r + 7) / 8 bytes each. The IV is
// the feedback register, updated in place. An r above 64 writes nothing and leaves the IV. Answers 0.
int Des3OfbEncrypt(const CK_BYTE* in, CK_BYTE* out, int r, CK_ULONG count, DES_key_schedule* k1,
                   DES_key_schedule* k2, DES_key_schedule* k3, CK_BYTE* iv);
