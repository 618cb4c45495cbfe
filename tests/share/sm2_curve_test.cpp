// SM2 on the recommended curve through the dedicated arithmetic, checked against values computed with
// OpenSSL's EC and BIGNUM code: signatures with a given nonce, the key exchange's shared point, private keys at
// the ends of their range, digests of other lengths than 32 bytes, and the hybrid form of C1.
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY is the interface of the method modules under test
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "share/SM2/SM2DSA/sm2dsa.h"
#include "share/SM2/SM2KEP/sm2kep.h"
#include "share/SM2/sm2_soft.h"
#include "test_support/openssl_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds the curve and scratch context that the reference calculations use. n is borrowed from
// group, so group must be declared before it, and n must not be freed. The BIGNUM and EC_KEY
// objects that the helpers return belong to the caller.
class Sm2CurveTest : public ::testing::Test {
protected:
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    const BIGNUM* n = EC_GROUP_get0_order(group);
    ~Sm2CurveTest() override {
        BN_CTX_free(ctx);
        EC_GROUP_free(group);
    }
    // BN_rand_range yields 0 to n - 1; drawing again on zero leaves 1 to n - 1, usable as a
    // private key or a nonce.
    BIGNUM* RandomBelowN() {
        BIGNUM* v = BN_new();
        do {
            BN_rand_range(v, n);
        } while (BN_is_zero(v));
        return v;
    }
    BIGNUM* NMinus(unsigned long k) {
        BIGNUM* v = BN_dup(n);
        BN_sub_word(v, k);
        return v;
    }
    // Pads on the left to 32 bytes. BN_bn2bin would drop leading zero bytes, and a value that
    // happens to be short would then no longer match a fixed-width result.
    Bytes Fixed(const BIGNUM* v) {
        Bytes out(32);
        BN_bn2binpad(v, out.data(), 32);
        return out;
    }
    // x([k]P) (P = G when null), as a BIGNUM the caller frees.
    BIGNUM* XOfMultiple(const EC_POINT* p, const BIGNUM* k) {
        EC_POINT* r = EC_POINT_new(group);
        BIGNUM* x = BN_new();
        // EC_POINT_mul computes [first scalar]G + [second scalar]P, so k goes into the first slot
        // when p is null and into the second otherwise; the unused slot stays null.
        EC_POINT_mul(group, r, p ? nullptr : k, p, p ? k : nullptr, ctx);
        EC_POINT_get_affine_coordinates(group, r, x, nullptr, ctx);
        EC_POINT_free(r);
        return x;
    }
    // Derives the public point from d so that the two halves of the key match. The setters copy
    // their arguments, which is why pub can be freed here while d stays with the caller.
    EC_KEY* KeyOf(const BIGNUM* d) {
        EC_KEY* key = EC_KEY_new_by_curve_name(NID_sm2);
        EC_POINT* pub = EC_POINT_new(group);
        EC_POINT_mul(group, pub, d, nullptr, nullptr, ctx);
        EC_KEY_set_private_key(key, d);
        EC_KEY_set_public_key(key, pub);
        EC_POINT_free(pub);
        return key;
    }
};

TEST_F(Sm2CurveTest, SignatureWithGivenNonceMatchesReference) {
    // r = (e + x([k]G)) mod n, s = (1 + d)^-1 (k - r d) mod n, computed with BIGNUM.
    BIGNUM *one = BN_new(), *r = BN_new(), *s = BN_new(), *t = BN_new();
    BN_one(one);
    // 1 and n - 1 are the ends of the nonce range and n - 6 lies close to the upper one; five
    // random values follow. Every nonce gets a fresh key and digest.
    std::vector<BIGNUM*> nonces = {BN_dup(one), NMinus(1), NMinus(6)};
    for (int i = 0; i < 5; ++i) nonces.push_back(RandomBelowN());
    for (BIGNUM* k : nonces) {
        BIGNUM* d = RandomBelowN();
        EC_KEY* key = KeyOf(d);
        Bytes e(32);
        RAND_bytes(e.data(), 32);
        BIGNUM* eBn = BN_bin2bn(e.data(), 32, nullptr);
        BIGNUM* x1 = XOfMultiple(nullptr, k);
        BN_mod_add(r, eBn, x1, n, ctx);
        // t becomes (1 + d)^-1. s then holds r d, next k - r d, and finally that difference times
        // t, so the order of these calls matters.
        BN_mod_add(t, d, one, n, ctx);
        BN_mod_inverse(t, t, n, ctx);
        BN_mod_mul(s, r, d, n, ctx);
        BN_mod_sub(s, k, s, n, ctx);
        BN_mod_mul(s, s, t, n, ctx);
        // The value handed over as givenR is x([k]G) mod n, not the finished r: the signer still
        // adds e, and both rounds must give the same signature. The reduction is needed because a
        // coordinate is below the field prime, which is larger than n on this curve.
        BN_nnmod(x1, x1, n, ctx);
        for (const BIGNUM* givenR : {static_cast<const BIGNUM*>(nullptr), static_cast<const BIGNUM*>(x1)}) {
            SCOPED_TRACE(givenR ? "r given" : "r from k");
            SM2DSA_SIG* sig = SM2DSA_do_sign_ex(e.data(), 32, k, givenR, key);
            ASSERT_NE(nullptr, sig);
            EXPECT_EQ(0, BN_cmp(r, sig->r));
            EXPECT_EQ(0, BN_cmp(s, sig->s));
            EXPECT_EQ(1, SM2DSA_do_verify(e.data(), 32, sig, key));
            SM2DSA_SIG_free(sig);
        }
        BN_free(x1);
        BN_free(eBn);
        EC_KEY_free(key);
        BN_free(d);
    }
    for (BIGNUM* k : nonces) BN_free(k);
    for (BIGNUM* v : {one, r, s, t}) BN_free(v);
}

TEST_F(Sm2CurveTest, KeyExchangeSharedPointMatchesReference) {
    // U = [t_A](P_B + [x-bar(R_B)] R_B); the key is U's x coordinate.
    BIGNUM* dA = RandomBelowN();
    BIGNUM* dB = RandomBelowN();
    EC_KEY* a = KeyOf(dA);
    EC_KEY* b = KeyOf(dB);
    EC_POINT* ra = EC_POINT_new(group);
    EC_POINT* rb = EC_POINT_new(group);
    BIGNUM *ta = BN_new(), *tb = BN_new(), *xbar = BN_new();
    ASSERT_EQ(1, SM2KEP_generate_ephemeral(a, ra, ta));
    ASSERT_EQ(1, SM2KEP_generate_ephemeral(b, rb, tb));
    EXPECT_EQ(1, EC_POINT_is_on_curve(group, ra, ctx));
    uint8_t ours[32];
    // Side A combines its own ta with B's public values only; tb is needed just to obtain rb. With
    // null as the last argument, the 32 bytes are compared directly with the x coordinate.
    ASSERT_EQ(32, SM2KEP_compute_key(ours, sizeof ours, EC_KEY_get0_public_key(b), rb, a, ta, nullptr));

    EC_POINT* u = EC_POINT_new(group);
    EC_POINT_get_affine_coordinates(group, rb, xbar, nullptr, ctx);
    // x-bar is 2^127 plus the low 127 bits of x. For x = 2^200 + 5 the mask leaves 5 and setting
    // bit 127 gives 2^127 + 5.
    BN_mask_bits(xbar, 127);
    BN_set_bit(xbar, 127);
    // u is built in place from the inside out: [x-bar]R_B, then plus P_B, then times ta.
    // Multiplying by ta before the addition would leave P_B unscaled.
    EC_POINT_mul(group, u, nullptr, rb, xbar, ctx);
    EC_POINT_add(group, u, u, EC_KEY_get0_public_key(b), ctx);
    EC_POINT_mul(group, u, nullptr, u, ta, ctx);
    BIGNUM* x = BN_new();
    EC_POINT_get_affine_coordinates(group, u, x, nullptr, ctx);
    EXPECT_EQ(Fixed(x), Bytes(ours, ours + 32));

    for (BIGNUM* v : {dA, dB, ta, tb, xbar, x}) BN_free(v);
    for (EC_POINT* p : {ra, rb, u}) EC_POINT_free(p);
    EC_KEY_free(a);
    EC_KEY_free(b);
}

TEST_F(Sm2CurveTest, PrivateKeyRange) {
    Bytes e(32, 0x3C), zero(32, 0), all(32, 0xFF);
    BIGNUM *nm1 = NMinus(1), *nm2 = NMinus(2);
    BIGNUM* one = BN_new();
    BN_one(one);
    // The two ranges differ at d = n - 1: signing needs the inverse of 1 + d, which is then n, or
    // 0 mod n, and has none. Decryption only multiplies a point by d, so that key still works
    // there.
    struct Case {
        const char* name;
        Bytes d;
        bool signs;    // 1 <= d <= n - 2
        bool decrypts; // 1 <= d <= n - 1
    } cases[] = {
        {"0", zero, false, false},
        {"1", Fixed(one), true, true},
        {"n - 2", Fixed(nm2), true, true},
        {"n - 1", Fixed(nm1), false, true},
        {"n", Fixed(n), false, false},
        {"2^256 - 1", all, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ciphertext is 97 bytes longer than the 16-byte message: 65 for the uncompressed
        // point C1 and 32 for the hash.
        uint8_t sig[64], pub[64], ct[16 + 97], back[16];
        EXPECT_EQ(c.signs ? 64 : 0, Sm2SoftSign(c.d.data(), e.data(), 32, sig));
        ASSERT_EQ(c.decrypts ? 1 : 0, Sm2SoftPublicFromPrivate(c.d.data(), pub));
        if (!c.decrypts) {
            EXPECT_EQ(0, Sm2SoftDecrypt(c.d.data(), ct, sizeof ct, back));
            continue;
        }
        if (c.signs) {
            EXPECT_EQ(1, Sm2SoftVerify(pub, e.data(), 32, sig));
        }
        ASSERT_EQ(int(sizeof ct), Sm2SoftEncrypt(pub, e.data(), 16, ct));
        EXPECT_EQ(16, Sm2SoftDecrypt(c.d.data(), ct, sizeof ct, back));
        EXPECT_EQ(0, memcmp(back, e.data(), 16));
    }
    // [n - 1]G is -G.
    uint8_t pub[64];
    ASSERT_EQ(1, Sm2SoftPublicFromPrivate(Fixed(nm1).data(), pub));
    EC_POINT* minusG = EC_POINT_dup(EC_GROUP_get0_generator(group), group);
    EC_POINT_invert(group, minusG, ctx);
    uint8_t oct[65];
    EC_POINT_point2oct(group, minusG, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, ctx);
    // The encoding starts with a form byte, while pub holds only x and y, so the comparison starts
    // one byte in.
    EXPECT_EQ(0, memcmp(oct + 1, pub, 64));
    EC_POINT_free(minusG);
    for (BIGNUM* v : {nm1, nm2, one}) BN_free(v);
}

TEST_F(Sm2CurveTest, DigestsOfOtherLengthsAreReducedModN) {
    qvtest::Sm2RefKey key;
    EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(key.pkey, nullptr);
    ASSERT_EQ(1, EVP_PKEY_verify_init(verify));
    // Covers an empty digest, lengths below 32 bytes and lengths above it, where the number
    // usually exceeds n and really has to be reduced.
    for (size_t len : {0, 1, 20, 33, 64}) {
        SCOPED_TRACE(len);
        Bytes digest(len, 0xFF);
        if (len) RAND_bytes(digest.data(), int(len));
        uint8_t sig[64];
        ASSERT_EQ(64, Sm2SoftSign(key.d, digest.data(), uint32_t(len), sig));
        EXPECT_EQ(1, Sm2SoftVerify(key.pub, digest.data(), uint32_t(len), sig));
        // The same signature is one of the 32-byte e = digest mod n, for us and for OpenSSL.
        BIGNUM* e = BN_bin2bn(digest.data(), int(len), nullptr);
        // The digest is read as a big-endian number. A single byte 0x05 becomes 31 zero bytes
        // followed by 0x05, and the empty digest becomes 32 zero bytes.
        BN_nnmod(e, e, n, ctx);
        Bytes reduced = Fixed(e);
        BN_free(e);
        EXPECT_EQ(1, Sm2SoftVerify(key.pub, reduced.data(), 32, sig));
        Bytes der = qvtest::Sm2SignatureDer(sig);
        // EVP_PKEY_verify takes the 32 bytes as e without hashing them again, and it expects the
        // signature in DER rather than as 64 raw bytes.
        EXPECT_EQ(1, EVP_PKEY_verify(verify, der.data(), der.size(), reduced.data(), 32));
    }
    EVP_PKEY_CTX_free(verify);
}

TEST_F(Sm2CurveTest, FormsOfC1) {
    qvtest::Sm2RefKey key;
    uint8_t data[24], ct[24 + 97], out[24];
    RAND_bytes(data, sizeof data);
    ASSERT_EQ(int(sizeof ct), Sm2SoftEncrypt(key.pub, data, sizeof data, ct));
    // Byte 0 is the form, bytes 1 to 32 are x and bytes 33 to 64 are y, so this is the lowest bit
    // of y. If y ends in 0x3B, parity is 1: form 0x07 is accepted and 0x06 refused.
    const uint8_t parity = ct[64] & 1;
    struct Case {
        const char* name;
        uint8_t form;
        bool accepted;
    } cases[] = {
        {"uncompressed", 0x04, true},
        {"hybrid, y parity right", uint8_t(0x06 | parity), true},
        {"hybrid, y parity wrong", uint8_t(0x06 | (parity ^ 1)), false},
        {"compressed", uint8_t(0x02 | parity), false},
        {"infinity", 0x00, false},
        {"unknown", 0x05, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the intact ciphertext and changes only the form byte. Coordinates,
        // hash and length stay valid, so a result of 0 can only come from the form.
        Bytes copy(ct, ct + sizeof ct);
        copy[0] = c.form;
        EXPECT_EQ(c.accepted ? int(sizeof data) : 0, Sm2SoftDecrypt(key.d, copy.data(), uint32_t(copy.size()), out));
    }
}

}  // namespace
