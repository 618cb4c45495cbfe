// OpenSSL's SM2 as the other side of the SM2 tests and benchmarks (keys: Sm2RefKey of openssl_oracle.h): public
// keys from a point, encryption and decryption in the C1 || C2 || C3 byte form (OpenSSL itself speaks the DER
// form), and signatures over a given digest e.
#ifndef QV_TEST_SUPPORT_SM2_ORACLE_H
#define QV_TEST_SUPPORT_SM2_ORACLE_H

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <vector>

#include "test_support/openssl_oracle.h"

namespace qvtest {

using Bytes8 = std::vector<uint8_t>;

// The public key of a point X || Y.
inline Pkey Sm2PublicKey(const Bytes8& xy) {
    uint8_t point[65] = {0x04};
    std::memcpy(point + 1, xy.data(), 64);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(key);
}

namespace sm2detail {
inline Bytes8 Pad32(const ASN1_INTEGER* v) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(v, nullptr);
    Bytes8 out(32);
    BN_bn2binpad(bn, out.data(), 32);
    BN_free(bn);
    return out;
}
inline void PushInteger(STACK_OF(ASN1_TYPE) * seq, const uint8_t* be32) {
    BIGNUM* bn = BN_bin2bn(be32, 32, nullptr);
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn, nullptr));
    BN_free(bn);
    sk_ASN1_TYPE_push(seq, t);
}
inline void PushOctets(STACK_OF(ASN1_TYPE) * seq, const uint8_t* data, size_t len) {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, data, int(len));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
    sk_ASN1_TYPE_push(seq, t);
}
}  // namespace sm2detail

// OpenSSL's SM2 encryption of the message to the key, as C1 || C2 || C3 (empty on failure).
inline Bytes8 Sm2Encrypt(EVP_PKEY* key, const Bytes8& message) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    Bytes8 der;
    if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, message.data(), message.size()) == 1) {
        der.resize(len);
        if (EVP_PKEY_encrypt(ctx, der.data(), &len, message.data(), message.size()) != 1) len = 0;
        der.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    const uint8_t* p = der.data();
    STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, long(der.size()));
    Bytes8 out;
    if (seq && sk_ASN1_TYPE_num(seq) == 4) {
        const ASN1_TYPE* x = sk_ASN1_TYPE_value(seq, 0);
        const ASN1_TYPE* y = sk_ASN1_TYPE_value(seq, 1);
        const ASN1_TYPE* c3 = sk_ASN1_TYPE_value(seq, 2);
        const ASN1_TYPE* c2 = sk_ASN1_TYPE_value(seq, 3);
        out.push_back(0x04);
        for (const ASN1_TYPE* v : {x, y}) {
            Bytes8 b = sm2detail::Pad32(v->value.integer);
            out.insert(out.end(), b.begin(), b.end());
        }
        out.insert(out.end(), c2->value.octet_string->data, c2->value.octet_string->data + c2->value.octet_string->length);
        out.insert(out.end(), c3->value.octet_string->data, c3->value.octet_string->data + c3->value.octet_string->length);
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// OpenSSL's SM2 decryption of C1 || C2 || C3 (empty on failure).
inline Bytes8 Sm2Decrypt(EVP_PKEY* key, const Bytes8& c1c2c3) {
    if (c1c2c3.size() < 98) return {};
    const size_t c2Len = c1c2c3.size() - 97;
    STACK_OF(ASN1_TYPE)* seq = sk_ASN1_TYPE_new_null();
    sm2detail::PushInteger(seq, c1c2c3.data() + 1);
    sm2detail::PushInteger(seq, c1c2c3.data() + 33);
    sm2detail::PushOctets(seq, c1c2c3.data() + 65 + c2Len, 32);
    sm2detail::PushOctets(seq, c1c2c3.data() + 65, c2Len);
    uint8_t* der = nullptr;
    const int derLen = i2d_ASN1_SEQUENCE_ANY(seq, &der);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes8 out(c2Len + 64);
    size_t len = out.size();
    if (!ctx || derLen <= 0 || EVP_PKEY_decrypt_init(ctx) != 1 || EVP_PKEY_decrypt(ctx, out.data(), &len, der, size_t(derLen)) != 1)
        len = 0;
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return out;
}

// OpenSSL's verdict on a raw signature r || s of the digest e.
inline bool Sm2VerifyDigest(EVP_PKEY* key, const Bytes8& e, const uint8_t rs[64]) {
    Bytes8 der = Sm2SignatureDer(rs);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der.data(), der.size(), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// OpenSSL's signature of the digest e, as r || s (empty on failure).
inline Bytes8 Sm2SignDigest(EVP_PKEY* key, const Bytes8& e) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    uint8_t der[80];
    size_t len = sizeof der;
    Bytes8 out;
    if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der, &len, e.data(), e.size()) == 1) {
        const uint8_t* p = der;
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
        if (sig) {
            out.resize(64);
            BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
            ECDSA_SIG_free(sig);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

}  // namespace qvtest

#endif  // QV_TEST_SUPPORT_SM2_ORACLE_H
