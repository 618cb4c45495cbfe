// OpenSSL's side of the SKF RSA tests: pairs, PKCS#1 v1.5 operations, GM/T 0016 public-key blobs and the
// enciphered pair that the token's import takes.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "skf.h"
#include "test_support/openssl_oracle.h"

namespace skfrsa {

using Bytes = std::vector<uint8_t>;

const Bytes kExponentField = {0x00, 0x01, 0x00, 0x01};

struct OsslRsa {
    qvtest::Pkey key;
    Bytes n;
};

inline OsslRsa OsslGenerate(unsigned bits) {
    OsslRsa rsa;
    rsa.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
    BIGNUM* n = nullptr;
    if (rsa.key && EVP_PKEY_get_bn_param(rsa.key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
        rsa.n.resize(size_t(BN_num_bytes(n)));
        BN_bn2bin(n, rsa.n.data());
    }
    BN_free(n);
    return rsa;
}

// One PKCS#1 v1.5 operation of a key: a signature (type 1 block, no digest), an encryption or decryption
// (type 2), or the data a signature opens to; empty when OpenSSL refuses.
enum class Op { kSign, kEncrypt, kDecrypt, kRecover };
inline Bytes OsslPkcs1(EVP_PKEY* key, Op op, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(512);
    size_t outLen = out.size();
    int ok = 0;
    if (ctx) {
        ok = op == Op::kSign      ? EVP_PKEY_sign_init(ctx)
             : op == Op::kEncrypt ? EVP_PKEY_encrypt_init(ctx)
             : op == Op::kDecrypt ? EVP_PKEY_decrypt_init(ctx)
                                  : EVP_PKEY_verify_recover_init(ctx);
        if (ok == 1) ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        if (ok == 1)
            ok = op == Op::kSign      ? EVP_PKEY_sign(ctx, out.data(), &outLen, in.data(), in.size())
                 : op == Op::kEncrypt ? EVP_PKEY_encrypt(ctx, out.data(), &outLen, in.data(), in.size())
                 : op == Op::kDecrypt ? EVP_PKEY_decrypt(ctx, out.data(), &outLen, in.data(), in.size())
                                      : EVP_PKEY_verify_recover(ctx, out.data(), &outLen, in.data(), in.size());
    }
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok == 1 ? outLen : 0);
    return out;
}

// ---- blobs ----

inline Bytes Modulus(const RSAPUBLICKEYBLOB& blob) {
    const size_t k = blob.BitLen / 8 <= 256 ? blob.BitLen / 8 : 0;
    return Bytes(blob.Modulus + 256 - k, blob.Modulus + 256);
}
inline Bytes Exponent(const RSAPUBLICKEYBLOB& blob) {
    return Bytes(blob.PublicExponent, blob.PublicExponent + 4);
}
inline RSAPUBLICKEYBLOB BlobOf(const Bytes& n) {
    RSAPUBLICKEYBLOB blob = {};
    blob.AlgID = SGD_RSA;
    blob.BitLen = ULONG(n.size() * 8);
    std::memcpy(blob.Modulus + 256 - n.size(), n.data(), n.size());
    std::memcpy(blob.PublicExponent, kExponentField.data(), 4);
    return blob;
}
inline qvtest::Pkey KeyOf(const RSAPUBLICKEYBLOB& blob) {
    return qvtest::RsaPublicKey(Modulus(blob), Exponent(blob));
}

// The pair as the token's import takes it: the DER RSAPrivateKey, zero bytes up to a whole block, under the
// session key in ECB.
inline Bytes EncryptedPair(EVP_PKEY* key, const EVP_CIPHER* cipher, const Bytes& sessionKey) {
    unsigned char* der = nullptr;
    const int derLen = i2d_PrivateKey(key, &der);
    Bytes plain(der, der + (derLen > 0 ? derLen : 0));
    OPENSSL_free(der);
    const size_t block = size_t(EVP_CIPHER_get_block_size(cipher));
    plain.resize((plain.size() + block - 1) / block * block, 0);
    return qvtest::OsslCipher(cipher, sessionKey, nullptr, plain, true);
}

// What SKF_ImportRSAKeyPair takes for an OpenSSL pair: a fresh session key wrapped under the container's
// signature public key, and the pair enciphered under that session key.
struct WrappedPair {
    Bytes wrapped;
    Bytes encrypted;
};
inline WrappedPair WrapPair(const RSAPUBLICKEYBLOB& signKey, EVP_PKEY* pair, const EVP_CIPHER* cipher,
                            size_t keyLen) {
    Bytes sessionKey(keyLen);
    RAND_bytes(sessionKey.data(), int(sessionKey.size()));
    qvtest::Pkey holder = KeyOf(signKey);
    return {holder ? OsslPkcs1(holder.get(), Op::kEncrypt, sessionKey) : Bytes(),
            EncryptedPair(pair, cipher, sessionKey)};
}

}  // namespace skfrsa
