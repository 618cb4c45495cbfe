// OpenSSL as the independent reference of the tests and benchmarks: what our code computes is checked against
// (or measured beside) OpenSSL's own implementation. Header-only, no test framework, so benchmarks use it too.
#ifndef QV_TEST_SUPPORT_OPENSSL_ORACLE_H
#define QV_TEST_SUPPORT_OPENSSL_ORACLE_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An RSA public key from its big-endian modulus and exponent (null when OpenSSL refuses them).
inline Pkey RsaPublicKey(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e) {
    BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), int(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return Pkey(key);
}

// The raw RSA public operation m = s^e mod n (empty when OpenSSL refuses it).
inline std::vector<uint8_t> RsaPublicOperation(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e,
                                               const std::vector<uint8_t>& s) {
    Pkey key = RsaPublicKey(n, e);
    std::vector<uint8_t> out(n.size());
    size_t outLen = out.size();
    EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(key.get(), nullptr);
    EVP_PKEY_encrypt_init(ectx);
    EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_NO_PADDING);
    if (EVP_PKEY_encrypt(ectx, out.data(), &outLen, s.data(), s.size()) != 1) out.clear();
    EVP_PKEY_CTX_free(ectx);
    return out;
}

// OpenSSL's own block cipher, no padding; iv null for ECB.
inline std::vector<uint8_t> OsslCipher(const EVP_CIPHER* c, const std::vector<uint8_t>& key, const uint8_t* iv,
                                       const std::vector<uint8_t>& in, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(in.size() + 32);
    int l1 = 0, l2 = 0;
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &l1, in.data(), int(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + l1, &l2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(l1 + l2));
    return out;
}

// A fresh SM2 key pair made by OpenSSL, with its private scalar d and public point X || Y as bytes.
struct Sm2RefKey {
    EVP_PKEY* pkey = nullptr;
    uint8_t d[32];
    uint8_t pub[64];
    Sm2RefKey() {
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &bn);
        BN_bn2binpad(bn, d, 32);
        BN_clear_free(bn);
        uint8_t oct[65];
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct, &len);
        std::memcpy(pub, oct + 1, 64);
    }
    ~Sm2RefKey() { EVP_PKEY_free(pkey); }
    Sm2RefKey(const Sm2RefKey&) = delete;
    Sm2RefKey& operator=(const Sm2RefKey&) = delete;
};

// A raw SM2 signature r || s in OpenSSL's DER form (SEQUENCE { INTEGER r, INTEGER s }).
inline std::vector<uint8_t> Sm2SignatureDer(const uint8_t raw[64]) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
    uint8_t* der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::vector<uint8_t> out;
    if (derLen > 0) out.assign(der, der + derLen);
    OPENSSL_free(der);
    return out;
}

// The user ID that SM2 signatures take when the signer names none.
inline constexpr char kSm2DefaultId[] = "1234567812345678";

// OpenSSL's SM3 of a byte string.
inline std::vector<uint8_t> Sm3(const uint8_t* data, size_t len) {
    std::vector<uint8_t> out(32);
    unsigned int outLen = 0;
    EVP_Digest(data, len, out.data(), &outLen, EVP_sm3(), nullptr);
    return out;
}
inline std::vector<uint8_t> Sm3(const std::vector<uint8_t>& data) { return Sm3(data.data(), data.size()); }

// The signer's value Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of the public point X || Y (32 bytes
// each), with a, b and G taken from OpenSSL's group (the SM2 curve unless another is given) and OpenSSL's SM3.
inline std::vector<uint8_t> Sm2Z(const uint8_t pub[64], const std::string& id = kSm2DefaultId,
                                 const EC_GROUP* group = nullptr) {
    EC_GROUP* sm2 = group ? nullptr : EC_GROUP_new_by_curve_name(NID_sm2);
    const EC_GROUP* g = group ? group : sm2;
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    std::vector<uint8_t> in;
    const unsigned bits = unsigned(id.size() * 8);
    in.push_back(uint8_t(bits >> 8));
    in.push_back(uint8_t(bits));
    in.insert(in.end(), id.begin(), id.end());
    auto field = [&in](const BIGNUM* v) {
        uint8_t f[32];
        BN_bn2binpad(v, f, 32);
        in.insert(in.end(), f, f + 32);
    };
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr);
    for (const BIGNUM* v : {a, b, x, y}) field(v);
    in.insert(in.end(), pub, pub + 64);
    for (BIGNUM* v : {p, a, b, x, y}) BN_free(v);
    EC_GROUP_free(sm2);
    return Sm3(in);
}

// The digest that an SM2 signature signs: e = SM3(Z || M).
inline std::vector<uint8_t> Sm2E(const uint8_t pub[64], const std::vector<uint8_t>& message,
                                 const std::string& id = kSm2DefaultId, const EC_GROUP* group = nullptr) {
    std::vector<uint8_t> in = Sm2Z(pub, id, group);
    in.insert(in.end(), message.begin(), message.end());
    return Sm3(in);
}

}  // namespace qvtest

#endif  // QV_TEST_SUPPORT_OPENSSL_ORACLE_H
