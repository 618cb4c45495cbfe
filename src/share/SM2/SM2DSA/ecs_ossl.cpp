// The built-in SM2DSA method: signature setup, signing and verification. Keys on the recommended curve whose
// values are in their canonical ranges are computed with the dedicated arithmetic (sm2_curve.h), anything
// else with OpenSSL's generic EC arithmetic; both give the same results.
#define OPENSSL_SUPPRESS_DEPRECATED  // the EC_KEY API is the point of this module

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "share/SM2/SM2DSA/sm2dsa.h"
#include "share/SM2/sm2_ct.h"
#include "share/SM2/sm2_curve.h"
#include "share/SM2/sm2_ec_bridge.h"

namespace {

// Declared ahead because the method table needs the addresses and sm2dsa_do_sign compares a key's
// setup hook with sm2dsa_sign_setup.
SM2DSA_SIG* sm2dsa_do_sign(const unsigned char* dgst, int dgst_len, const BIGNUM* in_k, const BIGNUM* in_r,
                           EC_KEY* eckey);
int sm2dsa_sign_setup(EC_KEY* eckey, BN_CTX* ctx_in, BIGNUM** kp, BIGNUM** rp);
int sm2dsa_do_verify(const unsigned char* dgst, int dgst_len, const SM2DSA_SIG* sig, EC_KEY* eckey);

// The initialisers are positional and must follow the field order of SM2DSA_METHOD.
const SM2DSA_METHOD g_builtinMethod = {
    "GUOMI SM2DSA method", sm2dsa_do_sign, sm2dsa_sign_setup, sm2dsa_do_verify, 0, nullptr,
};

// The number one with its lowest word first, added to the key to form 1 + d.
constexpr qvsm2::Sc kScOne = {{1, 0, 0, 0}};

// A fresh nonce k and x1 = x([k]G) mod n, drawn again while x1 is zero, on the recommended curve.
bool FastSetup(qvsm2::Sc& k, qvsm2::Sc& x1, int func) {
    do {
        if (!qvsm2::RandomScalar(k)) {
            SM2DSAerr(func, SM2DSA_R_RANDOM_NUMBER_GENERATION_FAILED);
            return false;
        }
        // Errors are queued under the caller's function code, since both signing and setup come
        // through here.
        if (!qvsm2::NonceX(x1, k)) {
            SM2DSAerr(func, ERR_R_EC_LIB);
            return false;
        }
    } while (qvsm2::CtPublicBool(qvsm2::ScIsZero(x1)));
    return true;
}

// Signing on the recommended curve. Returns 1 with sig filled, 0 after queuing an error, or -1 when a value is
// outside what the dedicated code takes (a key of n - 1 or more, a given k of 0 or n or more, a given r of n
// or more, or a setup method other than the built-in one): the generic code then signs, with its own results.
int FastSign(const unsigned char* dgst, int dgst_len, const BIGNUM* in_k, const BIGNUM* in_r, EC_KEY* eckey,
             const BIGNUM* priv, bool builtinSetup, SM2DSA_SIG* sig) {
    qvsm2::Sc d, plusOne, inverse, e, k, x1, r, s;
    bool precomputed = in_k != nullptr;
    int result = -1;
    if (!qvsm2::ScalarFromBn(d, priv)) return -1;
    qvsm2::ScAdd(plusOne, d, kScOne);
    // A key of n - 1 makes 1 + d zero, which has no inverse. A custom setup hook must supply the
    // nonce itself, which only the generic loop lets it do; with a given k no setup runs, so the
    // hook does not matter.
    bool usable = !qvsm2::CtPublicBool(qvsm2::ScIsZero(plusOne)) && (precomputed || builtinSetup);
    if (usable && precomputed) {
        // x1 is loaded only when in_r is given. Otherwise it stays unset, and the signing step
        // below receives null in its place.
        usable = qvsm2::ScalarFromBn(k, in_k) && !qvsm2::CtPublicBool(qvsm2::ScIsZero(k)) &&
                 (!in_r || qvsm2::ScalarFromBn(x1, in_r));
    }
    if (usable) {
        qvsm2::ScFromBytesReduced(e, dgst, size_t(dgst_len));
        // The inverse depends on the key alone, so one computation before the loop serves every
        // nonce tried.
        qvsm2::ScInv(inverse, plusOne);
        for (;;) {
            if (!precomputed && !FastSetup(k, x1, SM2DSA_F_SM2DSA_DO_SIGN)) {
                result = 0;
                break;
            }
            qvsm2::SignStep step =
                qvsm2::SignWithNonce(d, inverse, e, k, (precomputed && !in_r) ? nullptr : &x1, r, s);
            if (step == qvsm2::SignStep::Done) {
                // r and s are written into the numbers that SM2DSA_SIG_new allocated; sig is
                // untouched on every path that returns -1, so the generic code starts from a fresh
                // one.
                bool stored = qvsm2::ScalarToBn(sig->r, r) && qvsm2::ScalarToBn(sig->s, s);
                if (!stored) SM2DSAerr(SM2DSA_F_SM2DSA_DO_SIGN, ERR_R_BN_LIB);
                result = stored ? 1 : 0;
                break;
            }
            if (step == qvsm2::SignStep::Failed) {
                SM2DSAerr(SM2DSA_F_SM2DSA_DO_SIGN, ERR_R_EC_LIB);
                result = 0;
                break;
            }
            // The step rejected this nonce. A given k would be rejected again on each pass, so the
            // caller has to bring new values; without one the loop draws another.
            if (precomputed) {
                SM2DSAerr(SM2DSA_F_SM2DSA_DO_SIGN, SM2DSA_R_NEED_NEW_SETUP_VALUES);
                result = 0;
                break;
            }
        }
    }
    // All exits from the loop lead here. A leaked k gives the key from a published signature as d
    // = (k - s) / (r + s) mod n, and 1 + d or its inverse gives it directly.
    qvsm2::CtWipe(&d, sizeof d);
    qvsm2::CtWipe(&plusOne, sizeof plusOne);
    qvsm2::CtWipe(&inverse, sizeof inverse);
    qvsm2::CtWipe(&k, sizeof k);
    qvsm2::CtWipe(&x1, sizeof x1);
    return result;
}

// r = x([k]G) mod n.
bool RFromK(const EC_GROUP* group, const BIGNUM* k, const BIGNUM* order, BIGNUM* r, BN_CTX* ctx, int func) {
    EC_POINT* point = EC_POINT_new(group);
    if (!point) {
        SM2DSAerr(func, ERR_R_EC_LIB);
        return false;
    }
    bool ok = false;
    BN_CTX_start(ctx);
    // The x coordinate is a field element and can be larger than n, so it is held here and reduced
    // into r afterwards.
    BIGNUM* x = BN_CTX_get(ctx);
    if (!x) {
        SM2DSAerr(func, ERR_R_MALLOC_FAILURE);
    } else if (!EC_POINT_mul(group, point, k, nullptr, nullptr, ctx) ||
               !EC_POINT_get_affine_coordinates(group, point, x, nullptr, ctx)) {
        SM2DSAerr(func, ERR_R_EC_LIB);
    } else if (!BN_nnmod(r, x, order, ctx)) {
        SM2DSAerr(func, ERR_R_BN_LIB);
    } else {
        // A zero r still counts as success: the setup loop draws again, while signing adds the
        // digest first and then tests the sum.
        ok = true;
    }
    BN_CTX_end(ctx);
    EC_POINT_free(point);
    return ok;
}

// On success *kp and *rp are cleared, freed and replaced, so each must be null or a BIGNUM the
// caller owns. On failure both keep their old values.
int sm2dsa_sign_setup(EC_KEY* eckey, BN_CTX* ctx_in, BIGNUM** kp, BIGNUM** rp) {
    const EC_GROUP* group = eckey ? EC_KEY_get0_group(eckey) : nullptr;
    if (!group || !kp || !rp) {
        SM2DSAerr(SM2DSA_F_SM2DSA_SIGN_SETUP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A context passed in is borrowed; one created here is freed at the end, which the comparison
    // with ctx_in decides.
    BN_CTX* ctx = ctx_in ? ctx_in : BN_CTX_new();
    if (!ctx) {
        SM2DSAerr(SM2DSA_F_SM2DSA_SIGN_SETUP, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    BN_CTX_start(ctx);
    int ret = 0;
    // The nonce is as sensitive as the key, so it is taken from OpenSSL's secure heap where one is
    // set up.
    BIGNUM* k = BN_secure_new();
    BIGNUM* r = BN_new();
    // Fetched before the first goto, because C++ does not allow a jump past an initialised
    // variable in the same scope.
    const BIGNUM* order = EC_GROUP_get0_order(group);
    if (!k || !r) {
        SM2DSAerr(SM2DSA_F_SM2DSA_SIGN_SETUP, ERR_R_MALLOC_FAILURE);
        goto done;
    }
    if (!order || BN_is_zero(order)) {
        SM2DSAerr(SM2DSA_F_SM2DSA_SIGN_SETUP, ERR_R_EC_LIB);
        goto done;
    }
    if (qvsm2::IsRecommendedGroup(group)) {
        qvsm2::Sc fk, fx;
        bool ok = FastSetup(fk, fx, SM2DSA_F_SM2DSA_SIGN_SETUP) && qvsm2::ScalarToBn(k, fk) &&
                  qvsm2::ScalarToBn(r, fx);
        qvsm2::CtWipe(&fk, sizeof fk);
        qvsm2::CtWipe(&fx, sizeof fx);
        if (!ok) goto done;
    } else {
        // BN_priv_rand_range yields 0 to n - 1. The inner loop drops k = 0 and the outer one drops
        // k whose x1 is 0 mod n.
        do {
            do {
                if (!BN_priv_rand_range(k, order)) {
                    SM2DSAerr(SM2DSA_F_SM2DSA_SIGN_SETUP, SM2DSA_R_RANDOM_NUMBER_GENERATION_FAILED);
                    goto done;
                }
            } while (BN_is_zero(k));
            if (!RFromK(group, k, order, r, ctx, SM2DSA_F_SM2DSA_SIGN_SETUP)) goto done;
        } while (BN_is_zero(r));
    }
    // When called from the signing loop these are the previous nonce and the r of the signature
    // being built.
    BN_clear_free(*kp);
    BN_clear_free(*rp);
    *kp = k;
    *rp = r;
    // Ownership has passed to the caller; without this the cleanup below would free the numbers
    // just handed over.
    k = r = nullptr;
    ret = 1;
done:
    BN_clear_free(k);
    BN_clear_free(r);
    BN_CTX_end(ctx);
    if (ctx != ctx_in) BN_CTX_free(ctx);
    return ret;
}

SM2DSA_SIG* sm2dsa_do_sign(const unsigned char* dgst, int dgst_len, const BIGNUM* in_k, const BIGNUM* in_r,
                           EC_KEY* eckey) {
    const EC_GROUP* group = eckey ? EC_KEY_get0_group(eckey) : nullptr;
    const BIGNUM* priv = eckey ? EC_KEY_get0_private_key(eckey) : nullptr;
    // A null digest is accepted only with length 0, which then counts as e = 0.
    if (!sm2dsa_check(eckey) || !group || !priv || (!dgst && dgst_len > 0) || dgst_len < 0) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_SIGN, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    SM2DSA_SIG* sig = SM2DSA_SIG_new();
    if (!sig) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_SIGN, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* k = nullptr;
    BIGNUM *tmp = nullptr, *e = nullptr, *sum = nullptr;
    const BIGNUM* order = EC_GROUP_get0_order(group);
    bool ok = false;
    bool precomputed = in_k != nullptr;
    if (ctx) {
        BN_CTX_start(ctx);
        tmp = BN_CTX_get(ctx);
        e = BN_CTX_get(ctx);
        sum = BN_CTX_get(ctx);
    }
    // Once BN_CTX_get fails, later calls on that context fail too, so testing the last number
    // covers tmp and e.
    if (!ctx || !sum) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_SIGN, ERR_R_MALLOC_FAILURE);
        goto done;
    }
    if (!order || BN_is_zero(order)) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_SIGN, ERR_R_EC_LIB);
        goto done;
    }
    // The limit is in bytes, so a 32-byte digest with a value above a 32-byte order still passes
    // and is reduced mod n later.
    if (dgst_len > BN_num_bytes(order)) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_SIGN, SM2DSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
        goto done;
    }
    if (qvsm2::IsRecommendedGroup(group)) {
        const SM2DSA_DATA* record = sm2dsa_check(eckey);
        // The fast code draws nonces itself and bypasses the hook, which is right only if the hook
        // is the built-in setup.
        bool builtinSetup = record && record->meth && record->meth->sm2dsa_sign_setup == sm2dsa_sign_setup;
        int fast = FastSign(dgst, dgst_len, in_k, in_r, eckey, priv, builtinSetup, sig);
        // Both 1 and 0 are final; -1 falls through to the generic code.
        if (fast >= 0) {
            ok = fast == 1;
            goto done;
        }
    }
    if (!BN_bin2bn(dgst, dgst_len, e)) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_SIGN, ERR_R_BN_LIB);
        goto done;
    }
    // Each pass puts x1 into sig->r and then turns it into r. With n = 13, d = 3, e = 2, k = 9 and
    // x1 = 4, r is 6, the inverse of 4 is 10, k - r d is 4 mod 13, and s = 40 mod 13 = 1.
    for (;;) {
        if (!precomputed) {
            // Goes through the public call so that the key's own setup hook is used. On a retry
            // the built-in hook frees the rejected k.
            if (!SM2DSA_sign_setup(eckey, ctx, &k, &sig->r)) {
                SM2DSAerr(SM2DSA_F_SM2DSA_DO_SIGN, ERR_R_ECDSA_LIB);
                goto done;
            }
        } else {
            // Works on a copy because the cleanup frees k, while in_k stays with the caller.
            if (!k) k = BN_dup(in_k);
            if (!k || (in_r ? !BN_copy(sig->r, in_r) : false)) {
                SM2DSAerr(SM2DSA_F_SM2DSA_DO_SIGN, ERR_R_MALLOC_FAILURE);
                goto done;
            }
            if (!in_r && !RFromK(group, k, order, sig->r, ctx, SM2DSA_F_SM2DSA_DO_SIGN)) goto done;
        }
        // r = (e + x1) mod n; s = (1 + d)^-1 (k - r d) mod n.
        if (!BN_mod_add(sig->r, sig->r, e, order, ctx) || !BN_add(sum, sig->r, k) ||
            !BN_mod_add(tmp, priv, BN_value_one(), order, ctx) || !BN_mod_inverse(sig->s, tmp, order, ctx) ||
            !BN_mod_mul(tmp, priv, sig->r, order, ctx) || !BN_mod_sub(tmp, k, tmp, order, ctx) ||
            !BN_mod_mul(sig->s, sig->s, tmp, order, ctx)) {
            SM2DSAerr(SM2DSA_F_SM2DSA_DO_SIGN, ERR_R_BN_LIB);
            goto done;
        }
        // r = 0 and r + k = n leak the key through s; such a k is drawn again like one giving s = 0.
        bool badK = BN_is_zero(sig->r) || BN_cmp(sum, order) == 0 || BN_is_zero(sig->s);
        // The sum r + k is compared unreduced: both are below n, so n is the only nonzero multiple
        // it can reach. With n = 13, d = 3, r = 5 and k = 8, s becomes 8 = n - r, which
        // verification refuses because r + s = n.
        if (!badK) break;
        if (precomputed) {
            SM2DSAerr(SM2DSA_F_SM2DSA_DO_SIGN, SM2DSA_R_NEED_NEW_SETUP_VALUES);
            goto done;
        }
    }
    ok = true;
done:
    BN_clear_free(k);
    if (ctx) {
        BN_CTX_end(ctx);
        BN_CTX_free(ctx);
    }
    // On failure sig may be partly filled, so it is freed and never returned.
    if (!ok) {
        SM2DSA_SIG_free(sig);
        return nullptr;
    }
    return sig;
}

// Returns 1 for a match, 0 for a wrong or out-of-range signature, and -1 with an error queued when
// the check could not be completed.
int sm2dsa_do_verify(const unsigned char* dgst, int dgst_len, const SM2DSA_SIG* sig, EC_KEY* eckey) {
    const EC_GROUP* group = eckey ? EC_KEY_get0_group(eckey) : nullptr;
    const EC_POINT* pub = eckey ? EC_KEY_get0_public_key(eckey) : nullptr;
    if (!group || !pub || !sig || !sig->r || !sig->s || (!dgst && dgst_len > 0) || dgst_len < 0) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_VERIFY, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    BN_CTX* ctx = BN_CTX_new();
    if (!ctx) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_VERIFY, ERR_R_MALLOC_FAILURE);
        return -1;
    }
    BN_CTX_start(ctx);
    int ret = -1;
    EC_POINT* point = nullptr;
    BIGNUM* e = BN_CTX_get(ctx);
    BIGNUM* t = BN_CTX_get(ctx);
    BIGNUM* x1 = BN_CTX_get(ctx);
    BIGNUM* R = BN_CTX_get(ctx);
    BIGNUM* spare = BN_CTX_get(ctx);
    const BIGNUM* order = EC_GROUP_get0_order(group);
    // spare is never used as a number. As the last one taken from the context, its null test
    // covers the four before it.
    if (!spare) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_VERIFY, ERR_R_BN_LIB);
        goto done;
    }
    if (!order || BN_is_zero(order)) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_VERIFY, ERR_R_EC_LIB);
        goto done;
    }
    // Both values must lie in 1 to n - 1. The sign needs its own test because BN_ucmp compares
    // magnitudes only, and a DER INTEGER can be negative.
    if (BN_is_zero(sig->r) || BN_is_negative(sig->r) || BN_ucmp(sig->r, order) >= 0 || BN_is_zero(sig->s) ||
        BN_is_negative(sig->s) || BN_ucmp(sig->s, order) >= 0) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_VERIFY, SM2DSA_R_BAD_SIGNATURE);
        ret = 0;
        goto done;
    }
    if (qvsm2::IsRecommendedGroup(group)) {
        qvsm2::Sc r, s, digest;
        qvsm2::APoint q;
        // If a value or the public key does not convert, control drops to the generic code instead
        // of failing.
        if (qvsm2::ScalarFromBn(r, sig->r) && qvsm2::ScalarFromBn(s, sig->s) && qvsm2::PointFromEc(q, group, pub)) {
            qvsm2::ScFromBytesReduced(digest, dgst, size_t(dgst_len));
            // ret is still -1 here, so the last two outcomes only queue the same error as their
            // generic counterparts below.
            switch (qvsm2::VerifyValues(q, digest, r, s)) {
            case qvsm2::VerifyOutcome::Valid: ret = 1; break;
            case qvsm2::VerifyOutcome::Invalid: ret = 0; break;
            case qvsm2::VerifyOutcome::SumZero: SM2DSAerr(SM2DSA_F_SM2DSA_DO_VERIFY, ERR_R_BN_LIB); break;
            case qvsm2::VerifyOutcome::AtInfinity: SM2DSAerr(SM2DSA_F_SM2DSA_DO_VERIFY, ERR_R_EC_LIB); break;
            }
            goto done;
        }
    }
    if (!BN_bin2bn(dgst, dgst_len, e) || !BN_mod_add(t, sig->s, sig->r, order, ctx)) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_VERIFY, ERR_R_BN_LIB);
        goto done;
    }
    // With t = 0 the public key would drop out of the sum below, and the result would no longer
    // depend on the signer.
    if (BN_is_zero(t)) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_VERIFY, ERR_R_BN_LIB);
        goto done;
    }
    point = EC_POINT_new(group);
    if (!point) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_VERIFY, ERR_R_MALLOC_FAILURE);
        goto done;
    }
    // Computes [s]G + [t]P, which equals [s + t d]G = [k]G for a genuine signature. Continuing the
    // signing example, r = 6 and s = 1 give t = 7, and 1 + 7 * 3 = 22 = 9 mod 13, the original k.
    if (!EC_POINT_mul(group, point, sig->s, pub, t, ctx) ||
        !EC_POINT_get_affine_coordinates(group, point, x1, nullptr, ctx)) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_VERIFY, ERR_R_EC_LIB);
        goto done;
    }
    if (!BN_mod_add(R, e, x1, order, ctx)) {
        SM2DSAerr(SM2DSA_F_SM2DSA_DO_VERIFY, ERR_R_BN_LIB);
        goto done;
    }
    // R is already reduced and r was checked to be below n, so comparing magnitudes is enough.
    ret = BN_ucmp(R, sig->r) == 0 ? 1 : 0;
done:
    EC_POINT_free(point);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ret;
}

}  // namespace

// The table is static, so the pointer stays valid for the whole run and must not be freed.
const SM2DSA_METHOD* SM2DSA_builtin_method(void) { return &g_builtinMethod; }
