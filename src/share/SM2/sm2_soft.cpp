// Software SM2 for keys that are not on a token: PIN transport encryption, public-key objects and the SKF
// external-key functions. On the recommended curve the dedicated arithmetic of sm2_curve.h computes, in
// constant time for every secret; the same operations on another curve (the standard's worked examples use
// one) run on OpenSSL's generic big-number and curve code.
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY is the key form the encryption core and its callers share
#include "share/SM2/sm2_soft.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <string.h>

#include "share/SM2/sm2_curve.h"
#include "share/SM2/sm2_ec_bridge.h"

const Sm2CurveRecord Sm2Curve = {
    NID_X9_62_prime_field,
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF",
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
    "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
    "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
    "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0",
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123",
    nullptr,
    0,
};

namespace {

const int kCoordinateBytes = 32;

struct Ctx {
    BN_CTX* ctx;
    Ctx() : ctx(BN_CTX_secure_new()) {
        if (ctx) BN_CTX_start(ctx);
    }
    ~Ctx() {
        if (ctx) {
            BN_CTX_end(ctx);
            BN_CTX_free(ctx);
        }
    }
    BIGNUM* Get() { return ctx ? BN_CTX_get(ctx) : nullptr; }
};

struct Point {
    EC_POINT* p;
    explicit Point(const EC_GROUP* g) : p(g ? EC_POINT_new(g) : nullptr) {}
    ~Point() { EC_POINT_clear_free(p); }
};

// The public point X || Y; null when it is not a point of the curve.
bool PublicPoint(const EC_GROUP* group, const uint8_t* xy, EC_POINT* point, BN_CTX* ctx) {
    uint8_t oct[1 + 2 * kCoordinateBytes];
    oct[0] = 0x04;
    memcpy(oct + 1, xy, 2 * kCoordinateBytes);
    // Decoding sets the affine coordinates, which OpenSSL refuses for a point that is not on the curve.
    return EC_POINT_oct2point(group, point, oct, sizeof oct, ctx) == 1 && !EC_POINT_is_at_infinity(group, point);
}

// r = (a + b) mod m for a, b below m.
int Sm2ModAdd(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) { return BN_mod_add_quick(r, a, b, m); }

// s = ((1 + d)^-1 x (k - r x d)) mod n, given the inverse of 1 + d; r and k are consumed as scratch.
int Sm2SignS(BIGNUM* s, BIGNUM* k, BIGNUM* r, const BIGNUM* d, const BIGNUM* inverse, const BIGNUM* n,
             BN_CTX* ctx) {
    return BN_mod_mul(r, r, d, n, ctx) && BN_mod_sub_quick(k, k, r, n) && BN_mod_mul(s, inverse, k, n, ctx);
}

// Whether R = (e + x1) mod n equals r, where (x1, y1) = [s]G + [t]Q. The sum stays in Jacobian coordinates
// (X, Y, Z) with x1 = X / Z^2: x1 = r - e (mod n) and x1 < p < 2n leave the candidates v = (r - e) mod n and
// v + n, and each is checked as X = v Z^2 (mod p). This spares the field inversion of the affine conversion.
// Fails (0) at the point at infinity.
int Sm2VerifyPoint(const EC_GROUP* group, const EC_POINT* q, const BIGNUM* s, const BIGNUM* t, const BIGNUM* e,
                   const BIGNUM* r, BN_CTX* ctx) {
    const BIGNUM* n = EC_GROUP_get0_order(group);
    const BIGNUM* p = EC_GROUP_get0_field(group);
    Point sum(group);
    BN_CTX_start(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    BIGNUM* z = BN_CTX_get(ctx);
    BIGNUM* v = BN_CTX_get(ctx);
    BIGNUM* candidate = BN_CTX_get(ctx);
    int valid = 0;
    // Public scalars: one combined multiplication shares the doublings of both terms, which measured faster
    // than [s]G from the precomputed table plus a separate [t]Q.
    if (sum.p && candidate && n && p && EC_POINT_mul(group, sum.p, s, q, t, ctx) &&
        !EC_POINT_is_at_infinity(group, sum.p) &&
        EC_POINT_get_Jprojective_coordinates_GFp(group, sum.p, x, y, z, ctx) && !BN_is_zero(z) &&
        BN_mod_sqr(z, z, p, ctx) && BN_mod_sub(v, r, e, n, ctx)) {
        for (int k = 0; k < 2 && !valid && BN_cmp(v, p) < 0; ++k) {
            if (!BN_mod_mul(candidate, v, z, p, ctx)) break;
            valid = BN_cmp(candidate, x) == 0;
            if (!BN_add(v, v, n)) break;
        }
    }
    BN_CTX_end(ctx);
    return valid;
}

}  // namespace

EC_GROUP* Sm2SoftNewGroup(const Sm2CurveRecord* curve) {
    if (!curve || curve->fieldType != NID_X9_62_prime_field) return nullptr;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = nullptr, *a = nullptr, *b = nullptr, *gx = nullptr, *gy = nullptr, *n = nullptr;
    EC_GROUP* group = nullptr;
    EC_POINT* g = nullptr;
    bool ok = ctx && BN_hex2bn(&p, curve->p) && BN_hex2bn(&a, curve->a) && BN_hex2bn(&b, curve->b) &&
              BN_hex2bn(&gx, curve->gx) && BN_hex2bn(&gy, curve->gy) && BN_hex2bn(&n, curve->n);
    if (ok) ok = (group = EC_GROUP_new_curve_GFp(p, a, b, ctx)) != nullptr;
    if (ok) ok = (g = EC_POINT_new(group)) != nullptr;
    if (ok) ok = EC_POINT_set_affine_coordinates(group, g, gx, gy, ctx) == 1;
    if (ok) ok = EC_GROUP_set_generator(group, g, n, BN_value_one()) == 1;
    if (ok && curve->seed && curve->seedLength) ok = EC_GROUP_set_seed(group, curve->seed, size_t(curve->seedLength)) != 0;
    if (!ok) {
        EC_GROUP_free(group);
        group = nullptr;
    }
    EC_POINT_free(g);
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(gx);
    BN_free(gy);
    BN_free(n);
    BN_CTX_free(ctx);
    return group;
}

EC_KEY* Sm2SoftNewKey(const EC_GROUP* group, const char* x, const char* y, const char* d) {
    if (!group) return nullptr;
    EC_KEY* key = EC_KEY_new();
    if (!key) return nullptr;
    bool ok = EC_KEY_set_group(key, group) == 1;
    BIGNUM *bx = nullptr, *by = nullptr, *bd = nullptr;
    EC_POINT* point = nullptr;
    if (ok && x && y) {
        ok = BN_hex2bn(&bx, x) && BN_hex2bn(&by, y) && (point = EC_POINT_new(group)) != nullptr &&
             EC_POINT_set_affine_coordinates(group, point, bx, by, nullptr) == 1 &&
             EC_POINT_is_on_curve(group, point, nullptr) == 1 && EC_KEY_set_public_key(key, point) == 1;
    }
    if (ok && d) ok = BN_hex2bn(&bd, d) && EC_KEY_set_private_key(key, bd) == 1;
    BN_clear_free(bx);
    BN_clear_free(by);
    BN_clear_free(bd);
    EC_POINT_free(point);
    if (!ok) {
        EC_KEY_free(key);
        return nullptr;
    }
    return key;
}

int Sm2SoftEncrypt(const uint8_t* publicKey, const uint8_t* data, uint32_t length, uint8_t* output) {
    if (!publicKey || !data || !output || length == 0 || length > 0x7FFFFFFFu) return 0;
    return int(qvsm2::EncryptMessage(publicKey, data, length, output));
}

int Sm2SoftEncryptMasked(const uint8_t* publicKey, uint8_t* data, const uint8_t* mask, uint32_t length,
                         uint8_t* output) {
    if (!data || !mask) return 0;
    for (uint32_t i = 0; i < length; ++i) data[i] ^= mask[i];
    return Sm2SoftEncrypt(publicKey, data, length, output);
}

int Sm2SoftDecrypt(const uint8_t* privateKey, const uint8_t* ciphertext, uint32_t length, uint8_t* output) {
    if (!privateKey || !ciphertext || !output || length <= SM2_CIPHERTEXT_OVERHEAD || length > 0x7FFFFFFFu)
        return 0;
    return int(qvsm2::DecryptMessage(privateKey, ciphertext, length, output));
}

int Sm2SoftSign(const uint8_t* privateKey, const uint8_t* digest, uint32_t digestLength, uint8_t* output) {
    if (!privateKey || (!digest && digestLength) || !output || digestLength > 0x7FFFFFFFu) return 0;
    return qvsm2::SignDigest(privateKey, digest, digestLength, output) ? SM2_SIGNATURE_LENGTH : 0;
}

int Sm2SoftSignOnGroup(const EC_GROUP* group, const uint8_t* privateKey, const uint8_t* digest, uint32_t digestLength,
                       uint8_t* output) {
    if (!privateKey || (!digest && digestLength) || !output || digestLength > 0x7FFFFFFFu) return 0;
    if (!group || EC_GROUP_order_bits(group) > 8 * kCoordinateBytes) return 0;
    if (qvsm2::IsRecommendedGroup(group)) return Sm2SoftSign(privateKey, digest, digestLength, output);
    Ctx c;
    BIGNUM *e = c.Get(), *d = c.Get(), *k = c.Get(), *r = c.Get(), *s = c.Get(), *inverse = c.Get(),
           *x1 = c.Get(), *tmp = c.Get();
    Point kg(group);
    if (!group || !tmp || !kg.p) return 0;
    const BIGNUM* n = EC_GROUP_get0_order(group);
    bool ok = BN_bin2bn(digest, int(digestLength), e) && BN_nnmod(e, e, n, c.ctx) &&
              BN_bin2bn(privateKey, SM2_PRIVATE_KEY_LENGTH, d) && !BN_is_zero(d) && BN_cmp(d, n) < 0;
    if (ok) {
        // (1 + d)^-1 mod n; no inverse for d = n - 1.
        BN_set_flags(d, BN_FLG_CONSTTIME);
        ok = BN_copy(inverse, d) && BN_add_word(inverse, 1) && BN_cmp(inverse, n) < 0 &&
             BN_mod_inverse(inverse, inverse, n, c.ctx) != nullptr;
    }
    int result = 0;
    while (ok) {
        ok = BN_priv_rand_range(k, n) == 1;
        if (!ok || BN_is_zero(k)) continue;
        BN_set_flags(k, BN_FLG_CONSTTIME);
        // A lone multiple of the generator: OpenSSL computes it with its Montgomery ladder, whose running
        // time does not follow the digits of k.
        ok = EC_POINT_mul(group, kg.p, k, nullptr, nullptr, c.ctx) &&
             EC_POINT_get_affine_coordinates(group, kg.p, x1, nullptr, c.ctx) && BN_nnmod(x1, x1, n, c.ctx) &&
             Sm2ModAdd(r, e, x1, n);
        if (!ok) break;
        if (BN_is_zero(r)) continue;
        if (!BN_add(tmp, r, k)) break;
        if (BN_cmp(tmp, n) == 0) continue;
        if (BN_bn2binpad(r, output, kCoordinateBytes) != kCoordinateBytes) break;
        ok = Sm2SignS(s, k, r, d, inverse, n, c.ctx);
        if (!ok) break;
        if (BN_is_zero(s)) continue;
        if (BN_bn2binpad(s, output + kCoordinateBytes, kCoordinateBytes) == kCoordinateBytes) result = SM2_SIGNATURE_LENGTH;
        break;
    }
    if (d) BN_clear(d);
    if (k) BN_clear(k);
    if (inverse) BN_clear(inverse);
    return result;
}

int Sm2SoftVerify(const uint8_t* publicKey, const uint8_t* digest, uint32_t digestLength, const uint8_t* signature) {
    if (!publicKey || (!digest && digestLength) || !signature || digestLength > 0x7FFFFFFFu) return 0;
    return qvsm2::VerifyDigest(publicKey, digest, digestLength, signature);
}

int Sm2SoftVerifyOnGroup(const EC_GROUP* group, const uint8_t* publicKey, const uint8_t* digest, uint32_t digestLength,
                         const uint8_t* signature) {
    if (!publicKey || (!digest && digestLength) || !signature || digestLength > 0x7FFFFFFFu) return 0;
    if (!group || EC_GROUP_order_bits(group) > 8 * kCoordinateBytes) return 0;
    if (qvsm2::IsRecommendedGroup(group)) return Sm2SoftVerify(publicKey, digest, digestLength, signature);
    Ctx c;
    BIGNUM *e = c.Get(), *r = c.Get(), *s = c.Get(), *t = c.Get();
    Point q(group);
    if (!t || !q.p) return 0;
    const BIGNUM* n = EC_GROUP_get0_order(group);
    if (!BN_bin2bn(signature, kCoordinateBytes, r) || !BN_bin2bn(signature + kCoordinateBytes, kCoordinateBytes, s) ||
        !BN_bin2bn(digest, int(digestLength), e) || !BN_nnmod(e, e, n, c.ctx))
        return 0;
    if (BN_is_zero(r) || BN_is_zero(s) || BN_cmp(r, n) >= 0 || BN_cmp(s, n) >= 0) return 0;
    if (!PublicPoint(group, publicKey, q.p, c.ctx)) return 0;
    if (!Sm2ModAdd(t, r, s, n) || BN_is_zero(t)) return 0;
    return Sm2VerifyPoint(group, q.p, s, t, e, r, c.ctx);
}

int Sm2SoftPublicFromPrivate(const uint8_t* privateKey, uint8_t* publicKey) {
    if (!privateKey || !publicKey) return 0;
    return qvsm2::PublicKeyOf(privateKey, publicKey);
}
