// Operations with keys the caller hands in as GM/T 0016 blobs instead of keys on the token: RSA through
// OpenSSL, SM2 through the software SM2 routines. The RSA functions never look at their device handle; the
// SM2 ones check it and hold the device lock while they compute, so they queue with the device's other work.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <new>

#include "share/SM2/sm2_soft.h"
#include "skf/skf_frame.h"
#include "skf/skf_imp.h"
#include "skf/skf_key.h"
#include "skf/skf_sm2blob.h"

namespace {

// Moduli from 512 bits (what OpenSSL generates at least) to what the 256-byte fields hold.
constexpr ULONG kMinRsaBits = 512;
// With the 256-byte modulus field this is 2048 bits. Every BitLen taken from a caller is held to
// it, which keeps the field-offset subtractions further down from going below zero.
constexpr ULONG kMaxRsaBits = MAX_RSA_MODULUS_LEN * 8;

// Offsets of RSAPRIVATEKEYBLOB's half-size fields.
constexpr size_t kHalf = MAX_RSA_MODULUS_LEN / 2;

// Clears the number's memory before releasing it, because primes and private exponents are held in
// this type as well as public values.
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct CtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// A blob's BitLen is usable when it is whole bytes (whole 16-bit halves for a private blob) from 8 bits up to
// what the fields hold; nothing outside the fields is read for one that is not.
bool UsableBitLen(ULONG bits, ULONG step) {
    // With step 16, 1024 passes and gives a 128-byte modulus and 64-byte halves. 1032 passes with
    // step 8 (129 bytes) but not with step 16, since its halves would be 64.5 bytes. The lower
    // bound also rejects 0, so a usable length is at least one byte.
    return bits >= 8 && bits <= kMaxRsaBits && bits % step == 0;
}

// Reads the bytes as a big-endian number, so leading zeros do not change the value. Null when
// OpenSSL cannot allocate; callers pass that on to RsaKey, which tests for it, or test it
// themselves before use.
Bn BnOf(const BYTE* bytes, size_t n) {
    return Bn(BN_bin2bn(bytes, static_cast<int>(n), nullptr));
}

// The key of the numbers, by name; null when OpenSSL refuses them.
Pkey RsaKey(const char* const* names, BIGNUM* const* values, size_t count, int selection) {
    // The builder keeps pointers to the pushed numbers and copies them only in
    // OSSL_PARAM_BLD_to_param, so the caller's BIGNUMs must stay alive until then.
    std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!build) return nullptr;
    // A null value means an earlier conversion or derivation failed. Testing it here lets callers
    // build the whole array first and handle a single null key as the one failure.
    for (size_t i = 0; i < count; ++i)
        if (!values[i] || !OSSL_PARAM_BLD_push_BN(build.get(), names[i], values[i])) return nullptr;
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                              OSSL_PARAM_free);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0)
        return nullptr;
    // Ownership of the new key passes to the caller; the parameters and the context are released
    // on return.
    return Pkey(key);
}

// An RSA operation of the key with the padding; the output length, or 0 when it fails.
size_t RsaCrypt(EVP_PKEY* key, bool encrypt, int padding, const BYTE* in, size_t inLen, BYTE* out,
                size_t outRoom) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return 0;
    // The padding can be set only after the init call, because that call fixes which operation the
    // context performs.
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
        return 0;
    // Goes in as the room at out and comes back as the number of bytes written, so OpenSSL can
    // refuse a buffer that is too short for the result.
    size_t outLen = outRoom;
    const int ok = encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &outLen, in, inLen)
                           : EVP_PKEY_decrypt(ctx.get(), out, &outLen, in, inLen);
    return ok > 0 ? outLen : 0;
}

// Writes one number of the key big-endian and right-aligned into a fixed field, with zeros in
// front. A 1024-bit modulus fills the last 128 bytes of its 256-byte field, which is where the
// operations below read it back. False when the key lacks the number or it does not fit.
bool PutNumber(EVP_PKEY* key, const char* name, BYTE* field, size_t fieldLen) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) <= 0) return false;
    // OpenSSL allocated the number because value was null on entry, so it has to be freed here,
    // whatever the conversion returns.
    Bn hold(value);
    return BN_bn2binpad(value, field, static_cast<int>(fieldLen)) == static_cast<int>(fieldLen);
}

// The private exponent for the key object, from the primes: the blob's own field is not read, and OpenSSL
// falls back on d when a caller's Chinese-remainder values do not agree with each other.
Bn PrivateExponent(const BIGNUM* e, const BIGNUM* p, const BIGNUM* q) {
    // Computes d as the inverse of e modulo lcm(p-1, q-1). For p = 11, q = 7 and e = 7: the gcd of
    // 10 and 6 is 2, the lcm is 60 / 2 = 30, and d is 13, since 7 * 13 = 91 = 3 * 30 + 1.
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    Bn p1(BN_dup(p)), q1(BN_dup(q)), gcd(BN_new()), lcm(BN_new()), d(BN_new());
    if (!ctx || !p1 || !q1 || !gcd || !lcm || !d) return nullptr;
    // A prime field of 0 or 1 would leave nothing positive after the subtraction, and the lcm
    // could not serve as a modulus.
    if (BN_cmp(p, BN_value_one()) <= 0 || BN_cmp(q, BN_value_one()) <= 0) return nullptr;
    // The order matters: lcm first holds the product and is then divided in place by the gcd. The
    // inverse does not exist when e shares a factor with the lcm; the null result then makes
    // RsaKey fail, and the caller sees SAR_INDATAERR.
    if (!BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1) ||
        !BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) || !BN_mul(lcm.get(), p1.get(), q1.get(), ctx.get()) ||
        !BN_div(lcm.get(), nullptr, lcm.get(), gcd.get(), ctx.get()) ||
        !BN_mod_inverse(d.get(), e, lcm.get(), ctx.get()))
        return nullptr;
    return d;
}

}  // namespace

ULONG _SKF_GenExtRSAKey(DEVHANDLE, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
    if (!pBlob || ulBitsLen < kMinRsaBits || !UsableBitLen(ulBitsLen, 16)) return SAR_INVALIDPARAMERR;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* generated = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(ulBitsLen)) <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &generated) <= 0)
        return SAR_FAIL;
    Pkey key(generated);

    // Filled locally and copied out only once every number has been stored, so a failure leaves
    // the caller's blob untouched.
    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    blob.AlgID = SGD_RSA;
    blob.BitLen = ulBitsLen;
    // 65537 as four big-endian bytes (0x00010001 = 65536 + 1). It matches the generated key
    // because no exponent is set on the context and this is OpenSSL's default; setting another one
    // there would require changing this too.
    static const BYTE kExponent[4] = {0x00, 0x01, 0x00, 0x01};
    std::memcpy(blob.PublicExponent, kExponent, sizeof kExponent);
    const bool ok = PutNumber(key.get(), OSSL_PKEY_PARAM_RSA_N, blob.Modulus, sizeof blob.Modulus) &&
                    PutNumber(key.get(), OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent, sizeof blob.PrivateExponent) &&
                    PutNumber(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1, kHalf) &&
                    PutNumber(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2, kHalf) &&
                    PutNumber(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent, kHalf) &&
                    PutNumber(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent, kHalf) &&
                    PutNumber(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient, kHalf);
    if (ok) std::memcpy(pBlob, &blob, sizeof blob);
    // Runs on success and failure alike, since even a partly filled blob may hold the private
    // exponent or a prime.
    OPENSSL_cleanse(&blob, sizeof blob);
    return ok ? SAR_OK : SAR_FAIL;
}

ULONG _SKF_ExtRSAPubKeyOperation(DEVHANDLE, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                 BYTE* pbOutput, ULONG* pulOutputLen) {
    if (!pRSAPubKeyBlob || !pbInput || !pulOutputLen) return SAR_INVALIDPARAMERR;
    if (!UsableBitLen(pRSAPubKeyBlob->BitLen, 8)) return SAR_INVALIDPARAMERR;
    const ULONG k = pRSAPubKeyBlob->BitLen / 8;
    // A length query is answered from BitLen alone, before the key is built, so it can succeed for
    // numbers that OpenSSL later refuses.
    if (!pbOutput) {
        *pulOutputLen = k;
        return SAR_OK;
    }
    static const char* const kNames[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E};
    // Takes the last k bytes of the right-aligned field: for 1024 bits, k is 128 and reading
    // starts at offset 128 of 256.
    Bn n = BnOf(pRSAPubKeyBlob->Modulus + sizeof pRSAPubKeyBlob->Modulus - k, k);
    Bn e = BnOf(pRSAPubKeyBlob->PublicExponent, sizeof pRSAPubKeyBlob->PublicExponent);
    BIGNUM* const values[] = {n.get(), e.get()};
    Pkey key = RsaKey(kNames, values, 2, EVP_PKEY_PUBLIC_KEY);
    if (!key) return SAR_INDATAERR;
    // A whole block goes as it is; anything shorter is padded for encryption.
    BYTE result[MAX_RSA_MODULUS_LEN];
    // PKCS#1 padding takes at least 11 bytes, so with k = 128 up to 117 input bytes can be
    // encrypted. Lengths 118 to 127, and those above 128, fail in RsaCrypt and return
    // SAR_INDATAERR. An unpadded block must also be numerically smaller than the modulus.
    const int padding = ulInputLen == k ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
    const size_t resultLen = RsaCrypt(key.get(), true, padding, pbInput, ulInputLen, result, sizeof result);
    if (!resultLen) return SAR_INDATAERR;
    return SkfPutBytes(result, static_cast<ULONG>(resultLen), pbOutput, pulOutputLen, SkfShortBuffer::kKeepSize);
}

ULONG _SKF_ExtRSAPriKeyOperation(DEVHANDLE, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                 BYTE* pbOutput, ULONG* pulOutputLen) {
    if (!pRSAPriKeyBlob || !pbInput || !pulOutputLen) return SAR_INVALIDPARAMERR;
    const ULONG bits = pRSAPriKeyBlob->BitLen;
    // The input has to be exactly one modulus-sized block, for a length query too.
    if (!UsableBitLen(bits, 16) || ulInputLen != bits / 8) return SAR_INVALIDPARAMERR;
    const size_t k = bits / 8, h = bits / 16;
    if (!pbOutput) {
        *pulOutputLen = ulInputLen;
        return SAR_OK;
    }
    // Asks for room for a whole block although the plaintext is shorter: with 1024 bits, a
    // 117-byte buffer is refused and 128 is reported. This is settled before any private-key work.
    if (*pulOutputLen < ulInputLen) {
        *pulOutputLen = ulInputLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    const RSAPRIVATEKEYBLOB& blob = *pRSAPriKeyBlob;
    Bn n = BnOf(blob.Modulus + sizeof blob.Modulus - k, k);
    Bn e = BnOf(blob.PublicExponent, sizeof blob.PublicExponent);
    // Each half-size field is right-aligned like the modulus: for 1024 bits, h is 64 and the
    // number starts at offset 64 of 128.
    Bn p = BnOf(blob.Prime1 + kHalf - h, h), q = BnOf(blob.Prime2 + kHalf - h, h);
    Bn dp = BnOf(blob.Prime1Exponent + kHalf - h, h), dq = BnOf(blob.Prime2Exponent + kHalf - h, h);
    Bn qinv = BnOf(blob.Coefficient + kHalf - h, h);
    // Only these three are tested here, because PrivateExponent uses them directly; RsaKey catches
    // a null among the others.
    if (!e || !p || !q) return SAR_INDATAERR;
    Bn d = PrivateExponent(e.get(), p.get(), q.get());
    static const char* const kNames[] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
        OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // Must stay in the same order as kNames and match the count passed below, as RsaKey pairs
    // names and values by index.
    BIGNUM* const values[] = {n.get(), e.get(), d.get(), p.get(), q.get(), dp.get(), dq.get(), qinv.get()};
    Pkey key = RsaKey(kNames, values, 8, EVP_PKEY_KEYPAIR);
    if (!key) return SAR_INDATAERR;
    BYTE result[MAX_RSA_MODULUS_LEN];
    const size_t resultLen = RsaCrypt(key.get(), false, RSA_PKCS1_PADDING, pbInput, ulInputLen, result,
                                      sizeof result);
    if (!resultLen) return SAR_INDATAERR;
    // Fits without another check: the plaintext is shorter than the block, and room for a whole
    // block was established above.
    std::memcpy(pbOutput, result, resultLen);
    *pulOutputLen = static_cast<ULONG>(resultLen);
    OPENSSL_cleanse(result, sizeof result);
    return SAR_OK;
}

ULONG _SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen,
                         ECCCIPHERBLOB* pCipherText) {
    if (!hDev || !pECCPubKeyBlob || !pCipherText || !pbPlainText) return SAR_INVALIDPARAMERR;
    // The gate lives until the function returns, so the device lock covers the whole computation
    // and each early return releases it.
    SkfDevGate gate(hDev, false);
    if (gate.rv() != SAR_OK) return gate.rv();
    if (ulPlainTextLen > kSkfMaxSm2Data) return SAR_INDATALENERR;
    // The SM2 output is longer than the plaintext by a fixed overhead, so the buffer is sized for
    // both.
    const size_t workLen = size_t{ulPlainTextLen} + SM2_CIPHERTEXT_OVERHEAD;
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[workLen]);
    if (!work) return SAR_MEMORYERR;
    uint8_t publicKey[SM2_PUBLIC_KEY_LENGTH];
    SkfEccPoint(pECCPubKeyBlob, publicKey);
    const int m = Sm2SoftEncrypt(publicKey, pbPlainText, ulPlainTextLen, work.get());
    if (m <= 0) return SAR_FAIL;
    // Anything shorter than the overhead plus one byte carries no encrypted data and cannot be
    // split into the blob's fields.
    if (m < SM2_CIPHERTEXT_OVERHEAD + 1) return SAR_BUFFER_TOO_SMALL;
    SkfPutSm2Cipher(work.get(), static_cast<size_t>(m), pCipherText);
    return SAR_OK;
}

ULONG _SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText,
                         BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    if (!hDev || !pECCPriKeyBlob || !pCipherText || !pulPlainTextLen) return SAR_INVALIDPARAMERR;
    SkfDevGate gate(hDev, false);
    if (gate.rv() != SAR_OK) return gate.rv();
    const ULONG cipherLen = pCipherText->CipherLen;
    if (cipherLen == 0 || cipherLen > kSkfMaxSm2Data) return SAR_INDATALENERR;
    // CipherLen counts only the encrypted data, so the overhead is added to hold the blob's other
    // parts in one contiguous ciphertext.
    const size_t workLen = size_t{cipherLen} + SM2_CIPHERTEXT_OVERHEAD;
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[workLen]);
    if (!work) return SAR_MEMORYERR;
    SkfGetSm2Cipher(pCipherText, work.get());
    // Decrypts in place: the plaintext overwrites the start of the ciphertext buffer, and p is its
    // length.
    const int p = Sm2SoftDecrypt(SkfEccScalar(pECCPriKeyBlob), work.get(), static_cast<uint32_t>(workLen),
                                 work.get());
    if (p <= 0) return SAR_FAIL;
    const ULONG sar = SkfPutBytes(work.get(), static_cast<ULONG>(p), pbPlainText, pulPlainTextLen,
                                  SkfShortBuffer::kReportSize);
    // The whole buffer is wiped, after the copy out, because it now holds the plaintext.
    OPENSSL_cleanse(work.get(), workLen);
    return sar;
}

ULONG _SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                      ECCSIGNATUREBLOB* pSignature) {
    if (!hDev || !pECCPriKeyBlob || !pbData || !pSignature) return SAR_INVALIDPARAMERR;
    // Signs a ready-made digest, not a message, so any other length is refused before the device
    // lock is taken.
    if (ulDataLen != kSkfSm2DigestLen) return SAR_INDATALENERR;
    SkfDevGate gate(hDev, false);
    if (gate.rv() != SAR_OK) return gate.rv();
    uint8_t rs[SM2_SIGNATURE_LENGTH];
    // Only a full-length signature counts as success; otherwise the caller's signature blob is not
    // written.
    if (Sm2SoftSign(SkfEccScalar(pECCPriKeyBlob), pbData, ulDataLen, rs) != SM2_SIGNATURE_LENGTH) return SAR_FAIL;
    SkfPutSm2Signature(rs, pSignature);
    return SAR_OK;
}

ULONG _SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                        ECCSIGNATUREBLOB* pSignature) {
    if (!hDev || !pECCPubKeyBlob || !pbData || !pSignature) return SAR_INVALIDPARAMERR;
    SkfDevGate gate(hDev, false);
    if (gate.rv() != SAR_OK) return gate.rv();
    uint8_t publicKey[SM2_PUBLIC_KEY_LENGTH], rs[SM2_SIGNATURE_LENGTH];
    SkfEccPoint(pECCPubKeyBlob, publicKey);
    SkfGetSm2Signature(pSignature, rs);
    // A signature that does not match is reported as SAR_FAIL, with no separate code for it.
    return Sm2SoftVerify(publicKey, pbData, ulDataLen, rs) ? SAR_OK : SAR_FAIL;
}

// Takes no lock of its own: the forwarded call checks the arguments and enters the gate.
ULONG _SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                     ECCSIGNATUREBLOB* pSignature) {
    return _SKF_ExtECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}
