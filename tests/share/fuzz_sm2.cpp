// Feeds public points, signatures and ciphertexts to SM2 verification and decryption and holds every answer
// against OpenSSL's own SM2 on the same input: both accept or both refuse (a decrypted plaintext must match too).
// The first byte picks how the rest is read:
//   0  raw: public key X || Y, digest, signature r || s
//   1  a valid signature made with OpenSSL's arithmetic from key, nonce and digest derived from the input, then
//      perhaps changed as the input says (r, s, the digest, one bit, or the key replaced)
//   2  raw: private key, ciphertext C1 || C2 || C3
//   3  a valid ciphertext made with OpenSSL's arithmetic, then perhaps changed (one bit, the length, or C1
//      replaced by a point with a chosen x coordinate)
// Expected differences are part of the check: coordinates of p or more and an all-zero key stream are refused
// by our decoding and by the standard's decryption rule, where OpenSSL reduces or decrypts.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "share/SM2/sm2_soft.h"
#include "test_support/der.h"
#include "test_support/openssl_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

// Reads the input front to back; missing bytes read as zero.
struct Input {
    const uint8_t* p;
    size_t left;
    uint8_t Byte() {
        if (!left) return 0;
        --left;
        return *p++;
    }
    Bytes Take(size_t n) {
        Bytes out(n, 0);
        for (size_t i = 0; i < n && left; ++i) out[i] = Byte();
        return out;
    }
    Bytes Rest() { return Take(left); }
};

struct Reference {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    const BIGNUM* n = EC_GROUP_get0_order(group);
    BIGNUM* p = BN_new();
    Reference() { EC_GROUP_get_curve(group, p, nullptr, nullptr, ctx); }

    static Reference& Get() {
        static Reference r;
        return r;
    }

    Bytes Sm3(const Bytes& a, const Bytes& b = Bytes(), const Bytes& c = Bytes()) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        Bytes out(32);
        unsigned int len = 0;
        EVP_DigestInit_ex(md, EVP_sm3(), nullptr);
        EVP_DigestUpdate(md, a.data(), a.size());
        EVP_DigestUpdate(md, b.data(), b.size());
        EVP_DigestUpdate(md, c.data(), c.size());
        EVP_DigestFinal_ex(md, out.data(), &len);
        EVP_MD_CTX_free(md);
        return out;
    }
    // KDF(z, len): SM3(z || counter) blocks.
    Bytes Kdf(const Bytes& z, size_t len) {
        Bytes out;
        for (uint32_t counter = 1; out.size() < len; ++counter) {
            Bytes ct = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8), uint8_t(counter)};
            Bytes block = Sm3(z, ct);
            out.insert(out.end(), block.begin(), block.end());
        }
        out.resize(len);
        return out;
    }
    // X || Y of [k]P (P = G when null); empty at infinity.
    Bytes Mul(const Bytes& k, const EC_POINT* point = nullptr) {
        BIGNUM* kb = BN_bin2bn(k.data(), int(k.size()), nullptr);
        EC_POINT* r = EC_POINT_new(group);
        bool ok = point ? EC_POINT_mul(group, r, nullptr, point, kb, ctx) : EC_POINT_mul(group, r, kb, nullptr, nullptr, ctx);
        Bytes out = ok ? Encode(r) : Bytes();
        EC_POINT_free(r);
        BN_free(kb);
        return out;
    }
    Bytes Encode(const EC_POINT* point) {
        uint8_t oct[65];
        if (EC_POINT_is_at_infinity(group, point) ||
            EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, ctx) != sizeof oct)
            return Bytes();
        return Bytes(oct + 1, oct + 65);
    }
    EC_POINT* Decode(const Bytes& xy) {
        Bytes oct = {0x04};
        oct.insert(oct.end(), xy.begin(), xy.end());
        EC_POINT* point = EC_POINT_new(group);
        if (EC_POINT_oct2point(group, point, oct.data(), oct.size(), ctx) != 1) {
            EC_POINT_free(point);
            return nullptr;
        }
        return point;
    }
    // The curve point with this x coordinate and y parity, if there is one.
    Bytes PointWithX(const Bytes& x, int parity) {
        BIGNUM* xb = BN_bin2bn(x.data(), int(x.size()), nullptr);
        EC_POINT* point = EC_POINT_new(group);
        Bytes out;
        if (BN_cmp(xb, p) < 0 && EC_POINT_set_compressed_coordinates(group, point, xb, parity, ctx) == 1)
            out = Encode(point);
        EC_POINT_free(point);
        BN_free(xb);
        return out;
    }
    bool BelowP(const uint8_t* v) {
        BIGNUM* b = BN_bin2bn(v, 32, nullptr);
        bool below = BN_cmp(b, p) < 0;
        BN_free(b);
        return below;
    }
    // 1 <= d < n.
    bool UsableKey(const Bytes& d) {
        BIGNUM* b = BN_bin2bn(d.data(), 32, nullptr);
        bool ok = !BN_is_zero(b) && BN_cmp(b, n) < 0;
        BN_free(b);
        return ok;
    }
    EVP_PKEY* Key(const Bytes* pub, const Bytes* priv) {
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        Bytes oct = {0x04};
        Bytes derived;
        if (!pub && priv) {
            derived = Mul(*priv);
            pub = &derived;
        }
        oct.insert(oct.end(), pub->begin(), pub->end());
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, oct.data(), oct.size());
        BIGNUM* d = priv ? BN_bin2bn(priv->data(), 32, nullptr) : nullptr;
        if (d) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
        EVP_PKEY* key = nullptr;
        if (EVP_PKEY_fromdata_init(pctx) != 1 ||
            EVP_PKEY_fromdata(pctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1)
            key = nullptr;
        EVP_PKEY_CTX_free(pctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(d);
        return key;
    }
};

// Our verification against OpenSSL's on a public key, a 32-byte digest and r || s.
void CheckVerify(const Bytes& pub, const Bytes& e, const Bytes& sig) {
    Reference& ref = Reference::Get();
    int ours = Sm2SoftVerify(pub.data(), e.data(), 32, sig.data());
    Require(ours == 0 || ours == 1);
    bool theirs = false;
    if (EVP_PKEY* key = ref.Key(&pub, nullptr)) {
        Bytes der = qvtest::Sm2SignatureDer(sig.data());
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        theirs = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der.data(), der.size(), e.data(), 32) == 1;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
    }
    Require((ours == 1) == theirs);
}

// Our decryption against OpenSSL's on a private key and C1 || C2 || C3.
void CheckDecrypt(const Bytes& d, const Bytes& ct) {
    Reference& ref = Reference::Get();
    Bytes out(ct.size() + 1, 0xA5);
    int ours = Sm2SoftDecrypt(d.data(), ct.data(), uint32_t(ct.size()), out.data());
    Require(ours >= 0 && size_t(ours) <= ct.size());
    if (ct.size() <= SM2_CIPHERTEXT_OVERHEAD || !ref.UsableKey(d)) {
        Require(ours == 0);
        return;
    }
    const uint8_t form = ct[0];
    const Bytes c1(ct.begin() + 1, ct.begin() + 65);
    const Bytes c2(ct.begin() + 65, ct.end() - 32), c3(ct.end() - 32, ct.end());
    bool expected = false;
    Bytes plain;
    EC_POINT* point = ref.Decode(c1);  // refuses coordinates of p or more and points off the curve
    bool formOk = form == 0x04 || ((form == 0x06 || form == 0x07) && (c1[63] & 1) == (form & 1));
    EVP_PKEY* key = ref.Key(nullptr, &d);
    if (point && formOk && key) {
        // OpenSSL's form: SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 }
        Bytes der = qvtest::Tlv(0x30, qvtest::Concat({qvtest::DerInteger(Bytes(c1.begin(), c1.begin() + 32)),
                                                      qvtest::DerInteger(Bytes(c1.begin() + 32, c1.end())),
                                                      qvtest::Tlv(0x04, c3), qvtest::Tlv(0x04, c2)}));
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        plain.resize(ct.size());
        size_t plainLen = plain.size();
        expected = EVP_PKEY_decrypt_init(ctx) == 1 &&
                   EVP_PKEY_decrypt(ctx, plain.data(), &plainLen, der.data(), der.size()) == 1;
        plain.resize(expected ? plainLen : 0);
        EVP_PKEY_CTX_free(ctx);
        // The standard refuses an all-zero key stream, which OpenSSL does not check.
        Bytes shared = ref.Mul(d, point);
        Bytes t = ref.Kdf(shared, c2.size());
        bool allZero = true;
        for (uint8_t b : t) allZero &= b == 0;
        if (allZero) expected = false;
    }
    EVP_PKEY_free(key);
    EC_POINT_free(point);
    Require((ours != 0) == expected);
    if (expected) Require(size_t(ours) == plain.size() && memcmp(out.data(), plain.data(), plain.size()) == 0);
    if (!ours) Require(out[0] == 0xA5);  // untouched on refusal
}

void CraftedSignature(Input& in) {
    Reference& ref = Reference::Get();
    uint8_t change = in.Byte();
    Bytes seed = in.Rest();
    Bytes d = ref.Sm3(seed, {'d'}), k = ref.Sm3(seed, {'k'}), e = ref.Sm3(seed, {'e'});
    if (!ref.UsableKey(d) || !ref.UsableKey(k)) return;
    Bytes pub = ref.Mul(d);
    // r = (e + x1) mod n, s = (1 + d)^-1 (k - r d) mod n
    BN_CTX* ctx = ref.ctx;
    BIGNUM *db = BN_bin2bn(d.data(), 32, nullptr), *kb = BN_bin2bn(k.data(), 32, nullptr),
           *eb = BN_bin2bn(e.data(), 32, nullptr), *x1 = BN_bin2bn(ref.Mul(k).data(), 32, nullptr), *r = BN_new(),
           *s = BN_new(), *t = BN_new();
    BN_mod_add(r, eb, x1, ref.n, ctx);
    BN_add_word(db, 1);
    BN_mod_inverse(t, db, ref.n, ctx);
    BN_sub_word(db, 1);
    BN_mod_mul(s, r, db, ref.n, ctx);
    BN_mod_sub(s, kb, s, ref.n, ctx);
    BN_mod_mul(s, s, t, ref.n, ctx);
    Bytes sig(64);
    BN_bn2binpad(r, sig.data(), 32);
    BN_bn2binpad(s, sig.data() + 32, 32);
    for (BIGNUM* v : {db, kb, eb, x1, r, s, t}) BN_free(v);
    Bytes value = seed.size() >= 32 ? Bytes(seed.begin(), seed.begin() + 32) : ref.Sm3(seed);
    switch (change % 6) {
    case 0: break;
    case 1: std::copy(value.begin(), value.end(), sig.begin()); break;
    case 2: std::copy(value.begin(), value.end(), sig.begin() + 32); break;
    case 3: sig[(change / 6) % 64] ^= uint8_t(1u << (change % 8)); break;
    case 4: e = value; break;
    case 5: {
        Bytes other = ref.PointWithX(value, change & 1);
        if (!other.empty()) pub = other;
        break;
    }
    }
    CheckVerify(pub, e, sig);
}

void CraftedCiphertext(Input& in) {
    Reference& ref = Reference::Get();
    uint8_t change = in.Byte();
    uint8_t length = in.Byte();
    Bytes seed = in.Rest();
    Bytes d = ref.Sm3(seed, {'d'}), k = ref.Sm3(seed, {'k'});
    if (!ref.UsableKey(d) || !ref.UsableKey(k)) return;
    Bytes message = ref.Kdf(seed, size_t(length % 64) + 1);
    EC_POINT* pub = ref.Decode(ref.Mul(d));
    Bytes c1 = ref.Mul(k), shared = ref.Mul(k, pub);
    EC_POINT_free(pub);
    Bytes c2 = ref.Kdf(shared, message.size());
    for (size_t i = 0; i < c2.size(); ++i) c2[i] ^= message[i];
    Bytes x2(shared.begin(), shared.begin() + 32), y2(shared.begin() + 32, shared.end());
    Bytes c3 = ref.Sm3(x2, message, y2);
    Bytes ct = {0x04};
    for (const Bytes* part : {&c1, &c2, &c3}) ct.insert(ct.end(), part->begin(), part->end());
    Bytes value = seed.size() >= 32 ? Bytes(seed.begin(), seed.begin() + 32) : ref.Sm3(seed);
    switch (change % 5) {
    case 0: break;
    case 1: ct[(size_t(change) * 7) % ct.size()] ^= uint8_t(1u << (change % 8)); break;
    case 2: ct.resize(ct.size() - 1 - change % 3); break;
    case 3: {
        Bytes other = ref.PointWithX(value, change & 1);
        if (!other.empty()) std::copy(other.begin(), other.end(), ct.begin() + 1);
        break;
    }
    case 4: ct[0] = uint8_t(0x06 | (change & 1)); break;
    }
    CheckDecrypt(d, ct);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Input in{data + 1, size - 1};
    switch (data[0] % 4) {
    case 0: {
        Bytes pub = in.Take(64), e = in.Take(32), sig = in.Take(64);
        CheckVerify(pub, e, sig);
        break;
    }
    case 1: CraftedSignature(in); break;
    case 2: {
        Bytes d = in.Take(32);
        Bytes ct = in.Rest();
        if (ct.size() > 4096) ct.resize(4096);
        CheckDecrypt(d, ct);
        break;
    }
    case 3: CraftedCiphertext(in); break;
    }
    return 0;
}
