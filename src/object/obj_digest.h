// Digest objects: one hash computation behind a common interface, so that the sessions and the library's own
// code hash without knowing the algorithm. Init, Update and Final answer 1 on success and 0 on failure.
#pragma once

#include <cstdint>

#include "pkcs11.h"

#include <nettle/md2.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "crypto/sm3.h"

class CDigestObj {
public:
    CDigestObj() : m_name("Digest Base Object") {}
    virtual ~CDigestObj() = default;

    CDigestObj(const CDigestObj&) = delete;
    CDigestObj& operator=(const CDigestObj&) = delete;

    // Starts a new computation.
    virtual int Init() = 0;
    virtual int Update(const CK_BYTE* data, CK_ULONG length) = 0;
    // Writes GetDigestLen bytes; a null output writes nothing and answers 0.
    virtual int Final(CK_BYTE* out) = 0;
    virtual CK_ULONG GetDigestLen() = 0;

    CK_ULONG GetDigestSize() { return GetDigestLen(); }
    const char* GetName() const { return m_name; }

protected:
    const char* m_name;
};

class CMD2Obj : public CDigestObj {
public:
    CMD2Obj();
    int Init() override;
    int Update(const CK_BYTE* data, CK_ULONG length) override;
    int Final(CK_BYTE* out) override;
    CK_ULONG GetDigestLen() override { return 16; }

private:
    md2_ctx m_ctx;
};

class CMD5Obj : public CDigestObj {
public:
    CMD5Obj();
    int Init() override;
    int Update(const CK_BYTE* data, CK_ULONG length) override;
    int Final(CK_BYTE* out) override;
    CK_ULONG GetDigestLen() override { return 16; }

private:
    MD5_CTX m_ctx;
};

class CSHA1Obj : public CDigestObj {
public:
    CSHA1Obj();
    int Init() override;
    int Update(const CK_BYTE* data, CK_ULONG length) override;
    int Final(CK_BYTE* out) override;
    CK_ULONG GetDigestLen() override { return 20; }

private:
    SHA_CTX m_ctx;
};

class CSHA224Obj : public CDigestObj {
public:
    CSHA224Obj();
    int Init() override;
    int Update(const CK_BYTE* data, CK_ULONG length) override;
    int Final(CK_BYTE* out) override;
    CK_ULONG GetDigestLen() override { return 28; }

private:
    SHA256_CTX m_ctx;
};

class CSHA256Obj : public CDigestObj {
public:
    CSHA256Obj();
    int Init() override;
    int Update(const CK_BYTE* data, CK_ULONG length) override;
    int Final(CK_BYTE* out) override;
    CK_ULONG GetDigestLen() override { return 32; }

private:
    SHA256_CTX m_ctx;
};

class CSHA384Obj : public CDigestObj {
public:
    CSHA384Obj();
    int Init() override;
    int Update(const CK_BYTE* data, CK_ULONG length) override;
    int Final(CK_BYTE* out) override;
    CK_ULONG GetDigestLen() override { return 48; }

private:
    SHA512_CTX m_ctx;
};

class CSHA512Obj : public CDigestObj {
public:
    CSHA512Obj();
    int Init() override;
    int Update(const CK_BYTE* data, CK_ULONG length) override;
    int Final(CK_BYTE* out) override;
    CK_ULONG GetDigestLen() override { return 64; }

private:
    SHA512_CTX m_ctx;
};

// SM3, optionally prefixed with the SM2 signer value Z, so that its result is the value an SM2 signature
// covers.
class CSM3Obj : public CDigestObj {
public:
    static constexpr CK_ULONG kPubKeyBlobLen = 132;  // GM/T 0016 ECCPUBLICKEYBLOB
    static constexpr CK_ULONG kMaxIdLen = 32;
    static constexpr CK_ULONG kZLen = 32;

    CSM3Obj();
    // SM3 over Z(public key, id) || message. An id longer than kMaxIdLen, or a null key or id, is refused:
    // such an object hashes nothing and every operation answers 0.
    CSM3Obj(const CK_BYTE* pubKeyBlob, const CK_BYTE* id, CK_ULONG idLen);

    int Init() override;
    int Update(const CK_BYTE* data, CK_ULONG length) override;
    int Final(CK_BYTE* out) override;
    // The digest size chosen at Init: 32 after Init, 0 before.
    CK_ULONG GetDigestLen() override;

    // Z = SM3(ENTL || ID || a || b || Gx || Gy || xA || yA) of the SM2 recommended curve, xA and yA taken
    // from bytes 36..67 and 100..131 of the blob. Writes 32 bytes and sets *zLen to 32. A buffer below 32
    // bytes gets nothing, *zLen = 32 and CKR_BUFFER_TOO_SMALL; null arguments, an empty id or one too long
    // for its bit length to fit ENTL's 16 bits give CKR_ARGUMENTS_BAD.
    static CK_RV ComputeZ(const CK_BYTE* pubKeyBlob, const CK_BYTE* id, CK_ULONG idLen, CK_BYTE* z,
                          CK_ULONG* zLen);

private:
    Sm3Context m_ctx;
    CK_BYTE m_pubKey[kPubKeyBlobLen];
    CK_BYTE m_id[kMaxIdLen];
    CK_ULONG m_idLen;
    bool m_refused;
    bool m_started;
};
