// SM2 encryption and decryption for the software SM2 operations (PIN transport, public-key objects and the
// SKF external-key functions). The key object is the OpenSSL EC_KEY the callers build, so this file uses that
// interface on purpose. A key on the recommended curve is handed to the dedicated arithmetic (sm2_curve.h);
// any other group is computed with OpenSSL's generic curve code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "share/SM2/SM2EA/sm2ea_core.h"

#include <limits.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <string.h>

#include "crypto/sm3.h"
#include "share/SM2/sm2_ct.h"
#include "share/SM2/sm2_curve.h"
#include "share/SM2/sm2_ec_bridge.h"

namespace {

// Encryption draws a fresh k when the key stream comes out all zero; a generator that keeps producing such
// k is broken, so the attempts are bounded.
const int kMaxEncryptAttempts = 64;

struct BnCtxFrame {
    BN_CTX* ctx;
    explicit BnCtxFrame(BN_CTX* c) : ctx(c) {
        if (ctx) BN_CTX_start(ctx);
    }
    ~BnCtxFrame() {
        if (ctx) {
            BN_CTX_end(ctx);
            BN_CTX_free(ctx);
        }
    }
};

struct Buffer {
    uint8_t* p = nullptr;
    size_t n = 0;
    bool Alloc(size_t len) {
        n = len;
        p = static_cast<uint8_t*>(CRYPTO_malloc(len ? len : 1, "sm2ea_core", __LINE__));
        return p != nullptr;
    }
    ~Buffer() {
        if (p) {
            OPENSSL_cleanse(p, n);
            CRYPTO_free(p, "sm2ea_core", __LINE__);
        }
    }
};

struct Point {
    EC_POINT* p;
    explicit Point(const EC_GROUP* g) : p(EC_POINT_new(g)) {}
    ~Point() { EC_POINT_clear_free(p); }
};

int FieldBytes(const EC_GROUP* group) {
    int bits = EC_GROUP_order_bits(group);
    return bits > 0 ? (bits + 7) / 8 : 0;
}

bool AllZero(const uint8_t* p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= p[i];
    return acc == 0;
}

// (x2 || y2) of a point, F bytes each, from the uncompressed octet form.
bool PointCoordinates(const EC_GROUP* group, const EC_POINT* point, int f, uint8_t* xy, BN_CTX* ctx) {
    uint8_t oct[1 + 2 * 66];
    if (2 * f + 1 > int(sizeof oct)) return false;
    size_t len = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, ctx);
    bool ok = len == size_t(2 * f + 1) && oct[0] == 0x04;
    if (ok) memcpy(xy, oct + 1, size_t(2 * f));
    OPENSSL_cleanse(oct, sizeof oct);
    return ok;
}

// [h]P is not the point at infinity; with cofactor 1 (the SM2 curve) that is P itself, without a multiplication.
bool CofactorMultipleIsFinite(const EC_GROUP* group, const EC_POINT* p, BIGNUM* h, EC_POINT* scratch, BN_CTX* ctx) {
    if (!EC_GROUP_get_cofactor(group, h, ctx)) return false;
    if (BN_is_one(h)) return !EC_POINT_is_at_infinity(group, p);
    return EC_POINT_mul(group, scratch, nullptr, p, h, ctx) && !EC_POINT_is_at_infinity(group, scratch);
}

void CheckValue(const uint8_t* xy, int f, const uint8_t* message, size_t length, uint8_t* c3) {
    Sm3Context sm3;
    Sm3Init(&sm3, 256);
    Sm3Update(&sm3, xy, uint32_t(f));
    Sm3Update(&sm3, message, uint32_t(length));
    Sm3Update(&sm3, xy + f, uint32_t(f));
    Sm3Final(c3, &sm3);
    OPENSSL_cleanse(&sm3, sizeof sm3);
}

}  // namespace

int SM2EA_ciphertext_size(int length, const EC_KEY* key) {
    if (!key || length < 0) return 0;
    const EC_GROUP* group = EC_KEY_get0_group(key);
    if (!group) return 0;
    int f = FieldBytes(group);
    if (f == 0) return 0;
    int overhead = 2 * f + 1 + SM3_DIGEST_LENGTH;
    if (length > INT_MAX - overhead) return 0;
    return length + overhead;
}

int SM2EA_encrypt(int length, const uint8_t* plaintext, uint8_t* output, const EC_KEY* key) {
    if (!key || !plaintext || !output || length <= 0) return 0;
    int total = SM2EA_ciphertext_size(length, key);
    if (total == 0) return 0;
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_POINT* pub = EC_KEY_get0_public_key(key);
    if (!pub) return 0;
    qvsm2::APoint point;
    if (qvsm2::IsRecommendedGroup(group) && qvsm2::PointFromEc(point, group, pub)) {
        uint8_t xy[64];
        qvsm2::PointToBytes(xy, point);
        return int(qvsm2::EncryptMessage(xy, plaintext, size_t(length), output));
    }
    BnCtxFrame frame(BN_CTX_new());
    BN_CTX* ctx = frame.ctx;
    if (!ctx) return 0;
    BIGNUM* k = BN_CTX_get(ctx);
    BIGNUM* h = BN_CTX_get(ctx);
    const BIGNUM* n = EC_GROUP_get0_order(group);
    Point c1(group), kp(group), s(group);
    if (!k || !h || !n || !c1.p || !kp.p || !s.p) return 0;
    int f = FieldBytes(group);

    // [h]P must not be the point at infinity (and the point must be on the curve at all).
    if (EC_POINT_is_on_curve(group, pub, ctx) != 1) return 0;
    if (!CofactorMultipleIsFinite(group, pub, h, s.p, ctx)) return 0;

    Buffer xy, t;
    if (!xy.Alloc(size_t(2 * f)) || !t.Alloc(size_t(length))) return 0;
    bool done = false;
    for (int attempt = 0; attempt < kMaxEncryptAttempts && !done; ++attempt) {
        do {
            if (!BN_priv_rand_range(k, n)) return 0;
        } while (BN_is_zero(k));
        if (!EC_POINT_mul(group, c1.p, k, nullptr, nullptr, ctx) ||
            !EC_POINT_mul(group, kp.p, nullptr, pub, k, ctx) || !PointCoordinates(group, kp.p, f, xy.p, ctx))
            return 0;
        if (!Sm3Kdf(xy.p, 2 * f, uint32_t(length), t.p)) return 0;
        done = !AllZero(t.p, size_t(length));  // an all-zero key stream means: draw another k
    }
    BN_clear(k);
    if (!done) return 0;

    // C2 and C3 are formed in working memory before anything is written, so the output may overlap the
    // plaintext (for example encrypt a buffer into itself).
    uint8_t c3[SM3_DIGEST_LENGTH];
    CheckValue(xy.p, f, plaintext, size_t(length), c3);
    for (int i = 0; i < length; ++i) t.p[i] ^= plaintext[i];
    uint8_t c1Bytes[1 + 2 * 66];
    size_t c1Len = EC_POINT_point2oct(group, c1.p, POINT_CONVERSION_UNCOMPRESSED, c1Bytes, sizeof c1Bytes, ctx);
    if (c1Len != size_t(2 * f + 1)) return 0;
    memcpy(output, c1Bytes, c1Len);
    memcpy(output + c1Len, t.p, size_t(length));
    memcpy(output + c1Len + size_t(length), c3, sizeof c3);
    return total;
}

int SM2EA_decrypt(int length, const uint8_t* ciphertext, uint8_t* output, const EC_KEY* key) {
    if (!key || !ciphertext || !output) return 0;
    int minimum = SM2EA_ciphertext_size(0, key);
    if (minimum == 0 || length <= minimum) return 0;
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const BIGNUM* d = EC_KEY_get0_private_key(key);
    if (!d) return 0;
    qvsm2::Sc scalar;
    if (qvsm2::IsRecommendedGroup(group) && qvsm2::ScalarFromBn(scalar, d)) {
        uint8_t privateKey[32];
        qvsm2::ScToBytes(privateKey, scalar);
        int plain = int(qvsm2::DecryptMessage(privateKey, ciphertext, size_t(length), output));
        qvsm2::CtWipe(privateKey, sizeof privateKey);
        qvsm2::CtWipe(&scalar, sizeof scalar);
        return plain;
    }
    int f = FieldBytes(group);
    size_t c1Len = size_t(2 * f + 1);
    size_t plainLen = size_t(length - minimum);
    const uint8_t* c2 = ciphertext + c1Len;
    const uint8_t* c3 = ciphertext + (size_t(length) - SM3_DIGEST_LENGTH);

    BnCtxFrame frame(BN_CTX_new());
    BN_CTX* ctx = frame.ctx;
    if (!ctx) return 0;
    BIGNUM* h = BN_CTX_get(ctx);
    Point c1(group), s(group);
    if (!h || !c1.p || !s.p) return 0;
    if (!EC_POINT_oct2point(group, c1.p, ciphertext, c1Len, ctx) || EC_POINT_is_on_curve(group, c1.p, ctx) != 1)
        return 0;
    if (!CofactorMultipleIsFinite(group, c1.p, h, s.p, ctx)) return 0;

    Buffer xy, m;
    if (!xy.Alloc(size_t(2 * f)) || !m.Alloc(plainLen)) return 0;
    if (!EC_POINT_mul(group, s.p, nullptr, c1.p, d, ctx) || !PointCoordinates(group, s.p, f, xy.p, ctx)) return 0;
    if (!Sm3Kdf(xy.p, 2 * f, uint32_t(plainLen), m.p) || AllZero(m.p, plainLen)) return 0;
    for (size_t i = 0; i < plainLen; ++i) m.p[i] ^= c2[i];
    uint8_t u[SM3_DIGEST_LENGTH];
    CheckValue(xy.p, f, m.p, plainLen, u);
    if (CRYPTO_memcmp(u, c3, sizeof u) != 0) return 0;
    memmove(output, m.p, plainLen);
    return int(plainLen);
}
