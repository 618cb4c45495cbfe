// The built-in SM2KEP method: the ephemeral step and the shared-point step of the SM2 key exchange. Keys on
// the recommended curve whose values are in their canonical ranges are computed with the dedicated
// arithmetic (sm2_curve.h), anything else with OpenSSL's generic EC arithmetic.
#define OPENSSL_SUPPRESS_DEPRECATED  // the EC_KEY API is the point of this module

#include <openssl/err.h>

#include <climits>
#include <cstring>

#include "share/SM2/SM2KEP/sm2kep.h"
#include "share/SM2/sm2_ct.h"
#include "share/SM2/sm2_curve.h"
#include "share/SM2/sm2_ec_bridge.h"

namespace {

// x-bar = 2^127 + (x mod 2^127), the reduced x coordinate of the exchange.
bool ReduceX(BIGNUM* x) { return BN_mask_bits(x, 128) && BN_set_bit(x, 127); }

// The shared x coordinate through the caller's KDF, or as many of its bytes as fit. Returns the length or -1.
int DeliverKey(const unsigned char* x, size_t xLen, void* out, size_t outlen, SM2KEP_KDF kdf) {
    // The KDF may change outlen through the pointer, and the value it leaves becomes the returned
    // length.
    if (kdf) {
        if (kdf(x, xLen, out, &outlen) == nullptr) {
            SM2KEPerr(SM2KEP_F_SM2KEP_COMPUTE_KEY, SM2KEP_R_KDF_FAILED);
            return -1;
        }
        return outlen > size_t(INT_MAX) ? -1 : int(outlen);
    }
    // With a 32-byte x, a request for 48 bytes delivers 32 and a request for 16 delivers the first
    // 16. The copy is skipped at zero because out may then be null.
    if (outlen > xLen) outlen = xLen;
    if (outlen) memcpy(out, x, outlen);
    return int(outlen);
}

// Sets R = [r]G for a random r and t = (d + x-bar * r) mod n, where x-bar comes from R's x
// coordinate. R goes to the peer; t stays secret and is later passed to sm2kep_compute_key. After
// a return of 0, R may already have been overwritten, so neither output may be used.
int sm2kep_generate_ephemeral(EC_KEY* eckey, EC_POINT* R, BIGNUM* t) {
    const EC_GROUP* group = eckey ? EC_KEY_get0_group(eckey) : nullptr;
    const BIGNUM* d = eckey ? EC_KEY_get0_private_key(eckey) : nullptr;
    if (!group || !d || !R || !t) return 0;
    const BIGNUM* order = EC_GROUP_get0_order(group);
    if (!order || BN_is_zero(order)) return 0;
    qvsm2::Sc key;
    // A private key that does not convert to a scalar is not an error here; it falls through to
    // the generic path.
    if (qvsm2::IsRecommendedGroup(group) && qvsm2::ScalarFromBn(key, d)) {
        qvsm2::APoint ephemeral;
        qvsm2::Sc tValue;
        bool ok = qvsm2::ExchangeEphemeral(key, ephemeral, tValue) && qvsm2::PointToEc(R, group, ephemeral) &&
                  qvsm2::ScalarToBn(t, tValue);
        // Both scalars are secret and are wiped whether or not the step succeeded.
        qvsm2::CtWipe(&key, sizeof key);
        qvsm2::CtWipe(&tValue, sizeof tValue);
        return ok ? 1 : 0;
    }
    BN_CTX* ctx = BN_CTX_new();
    if (!ctx) return 0;
    BN_CTX_start(ctx);
    int ret = 0;
    BIGNUM* r = BN_CTX_get(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    BIGNUM* tmp = BN_CTX_get(ctx);
    // Once BN_CTX_get fails, later calls on the same context fail too, so testing the last value
    // covers all four.
    if (tmp) {
        bool ok = true;
        // The range call can return zero, which would put R at infinity, so r is redrawn until it
        // lies in 1 to n-1.
        do {
            ok = BN_priv_rand_range(r, order) != 0;
        } while (ok && BN_is_zero(r));
        ok = ok && EC_POINT_mul(group, R, r, nullptr, nullptr, ctx) &&
             EC_POINT_get_affine_coordinates(group, R, x, y, ctx) && ReduceX(x) &&
             BN_mod_mul(tmp, x, r, order, ctx) && BN_mod_add(t, d, tmp, order, ctx);
        ret = ok ? 1 : 0;
        BN_clear(r);
    }
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ret;
}

// Computes U = [h t](P + [x-bar] R) from the peer's P and R and delivers U's x coordinate. Since P
// + [x-bar] R equals [t']G for the peer's own t', both sides reach [h t t']G and so the same x.
// Returns the delivered length, or -1.
int sm2kep_compute_key(void* out, size_t outlen, const EC_POINT* pub_key, const EC_POINT* ephem_key,
                       EC_KEY* eckey, const BIGNUM* t, SM2KEP_KDF kdf) {
    // The length is returned as an int, so a larger request is refused up front.
    if (outlen > size_t(INT_MAX)) {
        SM2KEPerr(SM2KEP_F_SM2KEP_COMPUTE_KEY, ERR_R_MALLOC_FAILURE);
        return -1;
    }
    // A null out is accepted only together with a zero outlen.
    if (!ephem_key || !t || !pub_key || !eckey || (!out && outlen > 0)) return -1;
    const EC_GROUP* group = EC_KEY_get0_group(eckey);
    if (!group) return -1;
    const BIGNUM* d = EC_KEY_get0_private_key(eckey);
    if (!d) {
        SM2KEPerr(SM2KEP_F_SM2KEP_COMPUTE_KEY, SM2KEP_R_NO_PRIVATE_VALUE);
        return -1;
    }
    if (qvsm2::IsRecommendedGroup(group)) {
        qvsm2::Sc tValue;
        qvsm2::APoint peer, peerEphemeral, shared;
        // If any value fails to convert, control drops to the generic code below rather than
        // returning an error.
        if (qvsm2::ScalarFromBn(tValue, t) && qvsm2::PointFromEc(peer, group, pub_key) &&
            qvsm2::PointFromEc(peerEphemeral, group, ephem_key)) {
            bool finite = qvsm2::ExchangeSharedPoint(shared, tValue, peer, peerEphemeral);
            // Wiped before the result is tested, so the early return leaves no copy of t behind.
            qvsm2::CtWipe(&tValue, sizeof tValue);
            if (!finite) return -1;
            uint8_t x[32];
            qvsm2::FeToBytes(x, shared.x);
            int ret = DeliverKey(x, sizeof x, out, outlen, kdf);
            qvsm2::CtWipe(x, sizeof x);
            qvsm2::CtWipe(&shared, sizeof shared);
            return ret;
        }
    }
    BN_CTX* ctx = BN_CTX_new();
    if (!ctx) return -1;
    BN_CTX_start(ctx);
    // These are declared before the first goto because C++ forbids jumping over an initialisation.
    // With ret at -1 and buf null, each early exit reports failure and cleans up correctly.
    int ret = -1;
    unsigned char* buf = nullptr;
    size_t fieldLen = 0;
    BIGNUM* n = BN_CTX_get(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    BIGNUM* h = BN_CTX_get(ctx);
    EC_POINT* U = EC_POINT_new(group);
    // h is the last value taken from the context, so this test covers n, x and y as well.
    if (!U || !h) {
        SM2KEPerr(SM2KEP_F_SM2KEP_COMPUTE_KEY, ERR_R_MALLOC_FAILURE);
        goto done;
    }
    // y first receives the peer's y coordinate, which is not needed, and is then reused for the
    // scalar h * t mod n. With cofactor 1 that is t mod n.
    if (!EC_GROUP_get_order(group, n, ctx) || !EC_GROUP_get_cofactor(group, h, ctx) ||
        !EC_POINT_get_affine_coordinates(group, ephem_key, x, y, ctx) || !ReduceX(x) ||
        !BN_mod_mul(y, t, h, n, ctx))
        goto done;
    // U = [h t](P + [x-bar] R)
    if (!EC_POINT_mul(group, U, nullptr, ephem_key, x, ctx) || !EC_POINT_add(group, U, U, pub_key, ctx) ||
        !EC_POINT_mul(group, U, nullptr, U, y, ctx)) {
        SM2KEPerr(SM2KEP_F_SM2KEP_COMPUTE_KEY, SM2KEP_R_POINT_ARITHMETIC_FAILURE);
        goto done;
    }
    // Infinity has no affine coordinates, so it must be caught before they are read. This exit
    // returns -1 without queuing an error.
    if (EC_POINT_is_at_infinity(group, U)) goto done;
    if (!EC_POINT_get_affine_coordinates(group, U, x, y, ctx)) {
        SM2KEPerr(SM2KEP_F_SM2KEP_COMPUTE_KEY, SM2KEP_R_POINT_ARITHMETIC_FAILURE);
        goto done;
    }
    // Rounds the field's bit size up to whole bytes: 256 bits give 32, 521 bits give 66.
    fieldLen = (size_t(EC_GROUP_get_degree(group)) + 7) / 8;
    if (size_t(BN_num_bytes(x)) > fieldLen) {
        SM2KEPerr(SM2KEP_F_SM2KEP_COMPUTE_KEY, ERR_R_INTERNAL_ERROR);
        goto done;
    }
    buf = static_cast<unsigned char*>(OPENSSL_malloc(fieldLen ? fieldLen : 1));
    if (!buf) {
        SM2KEPerr(SM2KEP_F_SM2KEP_COMPUTE_KEY, ERR_R_MALLOC_FAILURE);
        goto done;
    }
    // Pads with leading zeros to the full field length, so both sides feed the KDF identical input
    // even when x is short. A 31-byte x on a 256-bit field gets one zero byte in front.
    if (BN_bn2binpad(x, buf, int(fieldLen)) != int(fieldLen)) {
        SM2KEPerr(SM2KEP_F_SM2KEP_COMPUTE_KEY, ERR_R_BN_LIB);
        goto done;
    }
    ret = DeliverKey(buf, fieldLen, out, outlen, kdf);
// Success and failure both end here. U and buf hold the shared secret, so they are cleared as they
// are freed; U may be null if its allocation failed.
done:
    EC_POINT_clear_free(U);
    if (buf) OPENSSL_clear_free(buf, fieldLen);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ret;
}

const SM2KEP_METHOD g_builtinMethod = {
    "GUOMI SM2KEP method", sm2kep_generate_ephemeral, sm2kep_compute_key, 0, nullptr,
};

}  // namespace

// The table has static storage, so records can keep this pointer without owning it.
const SM2KEP_METHOD* SM2KEP_builtin_method(void) { return &g_builtinMethod; }
