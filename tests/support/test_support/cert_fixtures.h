// Certificates, keys and containers made with OpenSSL for the certificate tests, and the bags OpenSSL does not
// build itself.
#ifndef QV_TEST_SUPPORT_CERT_FIXTURES_H
#define QV_TEST_SUPPORT_CERT_FIXTURES_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "test_support/der.h"

namespace certfix {

using Bytes = std::vector<uint8_t>;
using qvtest::Tlv;

// The caller owns the returned key and frees it with EVP_PKEY_free; the certificate helpers below
// only borrow the keys passed to them.
inline EVP_PKEY* RsaKey(unsigned bits) { return EVP_RSA_gen(bits); }

inline EVP_PKEY* EcKey() { return EVP_EC_gen("P-256"); }

// A self-signed certificate valid from now for lifetimeSeconds.
inline X509* SelfSigned(EVP_PKEY* key, const char* cn, long serial, long lifetimeSeconds = 3600L * 24 * 365) {
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Both times are offsets in seconds from now, so a negative lifetimeSeconds gives a
    // certificate that has already expired.
    X509_gmtime_adj(X509_getm_notAfter(x), lifetimeSeconds);
    X509_set_pubkey(x, key);
    // This points into x and is not freed here. The issuer is a copy of it, so the CN must be
    // added before X509_set_issuer_name.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, name);
    // Signing comes last because the signature covers every field set above; a later change would
    // invalidate it.
    X509_sign(x, key, EVP_sha256());
    return x;
}

inline Bytes Der(X509* x) {
    unsigned char* p = nullptr;
    // With p null, OpenSSL allocates the buffer itself, hence the OPENSSL_free after the copy.
    int len = i2d_X509(x, &p);
    Bytes out(p, p + len);
    OPENSSL_free(p);
    return out;
}

inline std::string Pem(X509* x) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    // data points into the BIO's own memory and has no terminating zero, so it is copied by length
    // before BIO_free.
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, size_t(len));
    BIO_free(bio);
    return out;
}

inline Bytes Pkcs7Of(X509* x) {
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_signed);
    PKCS7_content_new(p7, NID_pkcs7_data);
    // The structure takes its own reference to x, so PKCS7_free leaves the caller's certificate
    // alive. No signer is added: the result only carries the certificate.
    PKCS7_add_certificate(p7, x);
    unsigned char* p = nullptr;
    int len = i2d_PKCS7(p7, &p);
    Bytes out(p, p + len);
    OPENSSL_free(p);
    PKCS7_free(p7);
    return out;
}

// Takes ownership of p12 and frees it. Null gives an empty result, which is how a failed build
// reaches the caller.
inline Bytes Pkcs12Der(PKCS12* p12) {
    Bytes out;
    if (!p12) return out;
    unsigned char* p = nullptr;
    int len = i2d_PKCS12(p12, &p);
    if (len > 0) out.assign(p, p + len);
    OPENSSL_free(p);
    PKCS12_free(p12);
    return out;
}

// A standard file: key, its certificate and CA certificates, with the library's default encryption.
inline Bytes Pfx(const char* pass, EVP_PKEY* key, X509* cert, const std::vector<X509*>& cas, int keyNid = 0,
                 int certNid = 0) {
    STACK_OF(X509)* ca = sk_X509_new_null();
    for (X509* c : cas) sk_X509_push(ca, c);
    // Zero for a NID or an iteration count selects the library's default; a NID of -1 would leave
    // that part unencrypted.
    PKCS12* p12 = PKCS12_create(pass, "friendly", key, cert, ca, keyNid, certNid, 0, 0, 0);
    // Frees only the stack; the certificates were pushed without a reference and still belong to
    // the caller.
    sk_X509_free(ca);
    return Pkcs12Der(p12);
}

// The bags (freed here) as the one plain safe of a file with a MAC under pass; empty when OpenSSL refuses them.
inline Bytes PlainSafePfx(STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass) {
    STACK_OF(PKCS7)* safes = nullptr;
    // NID -1 stores the safe unencrypted. The bags are encoded into it, so they can be freed right
    // after, whether or not this succeeded.
    const bool added = PKCS12_add_safe(&safes, bags, -1, 0, nullptr) == 1;
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    PKCS12* p12 = added ? PKCS12_add_safes(safes, 0) : nullptr;
    sk_PKCS7_pop_free(safes, PKCS7_free);
    if (p12 && PKCS12_set_mac(p12, pass, -1, nullptr, 0, 1, nullptr) != 1) {
        PKCS12_free(p12);
        p12 = nullptr;
    }
    return Pkcs12Der(p12);
}

// One plain safe with the certificate bag before the key bag, both with the same localKeyID.
inline Bytes PfxCertFirst(const char* pass, EVP_PKEY* key, X509* cert, X509* other) {
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    const unsigned char id[4] = {1, 2, 3, 4};
    // This certificate gets no localKeyID and comes first, so a reader that pairs the key with the
    // first certificate it meets picks the wrong one.
    PKCS12_add_cert(&bags, other);
    PKCS12_SAFEBAG* cbag = PKCS12_add_cert(&bags, cert);
    PKCS12_add_localkeyid(cbag, const_cast<unsigned char*>(id), 4);
    // The safe is plain, but the key bag is itself encrypted under pass.
    PKCS12_SAFEBAG* kbag = PKCS12_add_key(&bags, key, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, pass);
    PKCS12_add_localkeyid(kbag, const_cast<unsigned char*>(id), 4);
    return PlainSafePfx(bags, pass);
}

// A safe-contents bag holding inner: SEQUENCE { OID safeContentsBag, [0] { SafeContents } }.
inline PKCS12_SAFEBAG* SafeContentsBag(const STACK_OF(PKCS12_SAFEBAG) * inner) {
    unsigned char* innerDer = nullptr;
    int innerLen = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(const_cast<STACK_OF(PKCS12_SAFEBAG)*>(inner)),
                                 &innerDer, ASN1_ITEM_rptr(PKCS12_SAFEBAGS));
    // Tlv writes at most two length bytes, so a longer body would get a truncated length.
    if (innerLen <= 0 || innerLen > 0xFFFF) {
        OPENSSL_free(innerDer);
        return nullptr;
    }
    Bytes body = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x06};
    // With 200 inner bytes this element is A0 81 C8 and the body, 203 bytes; after the 13 OID
    // bytes that makes 216, and the outer SEQUENCE header brings the bag to 219.
    Bytes tagged = Tlv(0xA0, Bytes(innerDer, innerDer + innerLen));
    OPENSSL_free(innerDer);
    body.insert(body.end(), tagged.begin(), tagged.end());
    Bytes der = Tlv(0x30, body);
    // d2i moves the pointer it is given, so it gets a separate one; it returns null if the bytes
    // do not parse.
    const unsigned char* q = der.data();
    return d2i_PKCS12_SAFEBAG(nullptr, &q, long(der.size()));
}

// One plain safe: the key bag and the certificate bag with the same localKeyID, then a safe-contents bag
// holding the certificate nested.
inline Bytes PfxNested(const char* pass, EVP_PKEY* key, X509* cert, X509* nested) {
    const unsigned char id[4] = {1, 2, 3, 4};
    STACK_OF(PKCS12_SAFEBAG)* inner = nullptr;
    PKCS12_add_cert(&inner, nested);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    PKCS12_SAFEBAG* kbag = PKCS12_add_key(&bags, key, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, pass);
    PKCS12_add_localkeyid(kbag, const_cast<unsigned char*>(id), 4);
    PKCS12_SAFEBAG* cbag = PKCS12_add_cert(&bags, cert);
    PKCS12_add_localkeyid(cbag, const_cast<unsigned char*>(id), 4);
    PKCS12_SAFEBAG* sbag = SafeContentsBag(inner);
    // SafeContentsBag worked from an encoding of inner, so sbag does not depend on these bags.
    sk_PKCS12_SAFEBAG_pop_free(inner, PKCS12_SAFEBAG_free);
    Bytes out;
    // A successful push hands sbag to bags, and PlainSafePfx then frees both; after a failed push
    // sbag must be freed separately.
    if (!sbag || !sk_PKCS12_SAFEBAG_push(bags, sbag)) {
        PKCS12_SAFEBAG_free(sbag);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        return out;
    }
    return PlainSafePfx(bags, pass);
}

// OpenSSL allocates the number because bn starts null; the caller frees it. A parameter the key
// lacks gives null.
inline BIGNUM* Param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    return bn;
}

// An RSA key whose primes differ widely in size, so that p does not fit in half the modulus length.
inline EVP_PKEY* UnbalancedRsaKey() {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *e = BN_new(), *d = BN_new();
    BIGNUM *p1 = BN_new(), *q1 = BN_new(), *phi = BN_new(), *dp = BN_new(), *dq = BN_new(), *qinv = BN_new();
    BN_set_word(e, 65537);
    EVP_PKEY* key = nullptr;
    for (int tries = 0; tries < 20 && !key; ++tries) {
        // 640 and 384 bits make a 1024-bit modulus: half of it is 64 bytes, while p needs 80.
        BN_generate_prime_ex(p, 640, 0, nullptr, nullptr, nullptr);
        BN_generate_prime_ex(q, 384, 0, nullptr, nullptr, nullptr);
        BN_mul(n, p, q, ctx);
        BN_sub(p1, p, BN_value_one());
        BN_sub(q1, q, BN_value_one());
        BN_mul(phi, p1, q1, ctx);
        // There is no inverse when e shares a factor with phi, so new primes are drawn; after 20
        // failed tries the function returns null.
        if (!BN_mod_inverse(d, e, phi, ctx)) continue;
        BN_mod(dp, d, p1, ctx);
        BN_mod(dq, d, q1, ctx);
        BN_mod_inverse(qinv, q, p, ctx);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
        // The builder refers to the pushed numbers until this call copies their values, so they
        // must stay unchanged up to here.
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY_fromdata_init(pctx);
        // A refused import leaves key null, which makes the loop try again.
        EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(pctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
    }
    for (BIGNUM* v : {p, q, n, e, d, p1, q1, phi, dp, dq, qinv}) BN_free(v);
    BN_CTX_free(ctx);
    return key;
}

}  // namespace certfix

#endif  // QV_TEST_SUPPORT_CERT_FIXTURES_H
