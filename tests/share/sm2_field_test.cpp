// The SM2 field (mod p) and scalar (mod n) arithmetic against OpenSSL's BIGNUM, on edge values (0, 1, p - 1,
// n - 1, values just below 2^256, values whose operations carry through every limb) and random ones.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "share/SM2/sm2_field.h"
#include "share/SM2/sm2_scalar.h"

namespace {

using namespace qvsm2;

// Deleters that let unique_ptr release OpenSSL's objects, so a test left early by an ASSERT still
// frees every number it made.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// BN_hex2bn allocates a new number when the pointer it is given is null; the returned Bn takes
// ownership of it.
Bn FromHexText(const char* hex) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hex);
    return Bn(b);
}

// Both moduli are built once, before any test runs, and are only read afterwards. p is 2^256 -
// 2^224 - 2^96 + 2^64 - 1; n is the order of the curve's base point. Both lie above 2^255, so a
// 32-byte value is less than twice either of them.
const Bn kP = FromHexText("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");
const Bn kN = FromHexText("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");

// The comparisons are made on this text, so a failure prints both numbers. BN_bn2hex gives zero as
// "0" but writes other values in whole bytes, so one comes out as "01"; expected values must
// therefore go through this function too, with zero the only literal used. The string is OpenSSL's
// allocation and is freed once copied.
std::string Text(const BIGNUM* b) {
    char* s = BN_bn2hex(b);
    std::string out = s;
    OPENSSL_free(s);
    return out;
}

// Writes b big-endian with leading zero bytes up to 32; a value that needs more makes BN_bn2binpad
// return -1. The ASSERT returns from this function only, so the caller carries on after a failure.
void Bytes(const BIGNUM* b, uint8_t out[32]) { ASSERT_EQ(32, BN_bn2binpad(b, out, 32)); }

Bn FromBytes(const uint8_t in[32]) { return Bn(BN_bin2bn(in, 32, nullptr)); }

// Values below m that exercise the limb boundaries: small ones, m - 1 and m - 2, 2^64k - 1 and 2^64k (carries
// and borrows across each limb), a value with every limb all ones but the top, and 2^255.
std::vector<Bn> EdgeValues(const BIGNUM* m) {
    // The list holds 28 values: 13 fixed, 3 just below m and 12 random. All must be below m,
    // because ToFe and ToSc expect the byte decoders to accept them. The tests that pair values by
    // index rely on the size being larger than their offsets.
    std::vector<Bn> out;
    for (const char* h : {"0", "1", "2", "3", "FFFFFFFFFFFFFFFF", "10000000000000000", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
                          "100000000000000000000000000000000", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
                          "1000000000000000000000000000000000000000000000000",
                          "8000000000000000000000000000000000000000000000000000000000000000",
                          "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
                          "00000000FFFFFFFF0000000000000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"})
        out.push_back(FromHexText(h));
    // BN_sub_word changes its argument, so it works on a copy of m. The value m - 1 stands for -1,
    // whose square must wrap round to 1.
    for (int below : {1, 2, 3}) {
        Bn v(BN_dup(m));
        BN_sub_word(v.get(), static_cast<BN_ULONG>(below));
        out.push_back(std::move(v));
    }
    // BN_rand_range draws from 0 to m - 1. The values differ from run to run, so the tests put the
    // operands in their traces to make a failure reproducible.
    for (int i = 0; i < 12; ++i) {
        Bn v(BN_new());
        BN_rand_range(v.get(), m);
        out.push_back(std::move(v));
    }
    return out;
}

// Joins the two sides of each comparison: BIGNUM operands enter the field through ToFe, results
// come back through FeText, and the same operation done by OpenSSL gives the expected text.
class Sm2FieldTest : public ::testing::Test {
protected:
    // Scratch space for the BIGNUM calls. GoogleTest builds a new fixture for each test, so no two
    // tests share it.
    std::unique_ptr<BN_CTX, CtxFree> ctx{BN_CTX_new()};
    // b must be below p: FeFromBytes returns a zero mask otherwise. The check is an EXPECT because
    // an ASSERT cannot be used in a function that returns a value.
    Fe ToFe(const BIGNUM* b) {
        uint8_t bytes[32];
        Bytes(b, bytes);
        Fe r;
        EXPECT_NE(0u, FeFromBytes(r, bytes));
        return r;
    }
    std::string FeText(const Fe& a) {
        uint8_t bytes[32];
        FeToBytes(bytes, a);
        return Text(FromBytes(bytes).get());
    }
    // a holds value (mod p); its inverse agrees with BIGNUM's, and 0 gives 0.
    void ExpectInverse(const Fe& a, const BIGNUM* value) {
        Fe r;
        FeInv(r, a);
        // Zero has no inverse and BN_mod_inverse would return null for it, so this case is settled
        // before OpenSSL is asked.
        if (BN_is_zero(value)) {
            EXPECT_EQ("0", FeText(r)) << "inverse of 0";
            return;
        }
        Bn expect(BN_mod_inverse(nullptr, value, kP.get(), ctx.get()));
        EXPECT_EQ(Text(expect.get()), FeText(r)) << "inverse";
    }
};

TEST_F(Sm2FieldTest, OperationsAgreeWithBignum) {
    auto values = EdgeValues(kP.get());
    Bn expect(BN_new());
    for (const auto& a : values) {
        Fe fa = ToFe(a.get());
        {
            SCOPED_TRACE("a = " + Text(a.get()));
            Fe r;
            FeSqr(r, fa);
            BN_mod_sqr(expect.get(), a.get(), kP.get(), ctx.get());
            EXPECT_EQ(Text(expect.get()), FeText(r)) << "square";
            FeNeg(r, fa);
            // For a = 0 this is p - 0, which BN_mod_sub reduces to 0; the negation of zero must
            // therefore come out as 0 and not as p.
            BN_mod_sub(expect.get(), kP.get(), a.get(), kP.get(), ctx.get());
            EXPECT_EQ(Text(expect.get()), FeText(r)) << "negation";
            ExpectInverse(fa, a.get());
            // The predicates return masks, all 64 bits set for true and 0 for false, so the exact
            // value is compared and not just whether it is nonzero.
            EXPECT_EQ(BN_is_zero(a.get()) ? ~uint64_t(0) : 0u, FeIsZero(fa));
        }
        // Each a also meets itself here, which covers a zero difference and a true FeEqual. An
        // ASSERT ends the test at the first wrong pair, so one fault does not print hundreds of
        // failures.
        for (const auto& b : values) {
            SCOPED_TRACE("a = " + Text(a.get()) + ", b = " + Text(b.get()));
            Fe fb = ToFe(b.get()), r;
            FeMul(r, fa, fb);
            BN_mod_mul(expect.get(), a.get(), b.get(), kP.get(), ctx.get());
            ASSERT_EQ(Text(expect.get()), FeText(r)) << "product";
            FeAdd(r, fa, fb);
            BN_mod_add(expect.get(), a.get(), b.get(), kP.get(), ctx.get());
            ASSERT_EQ(Text(expect.get()), FeText(r)) << "sum";
            FeSub(r, fa, fb);
            BN_mod_sub(expect.get(), a.get(), b.get(), kP.get(), ctx.get());
            ASSERT_EQ(Text(expect.get()), FeText(r)) << "difference";
            EXPECT_EQ(BN_cmp(a.get(), b.get()) == 0 ? ~uint64_t(0) : 0u, FeEqual(fa, fb));
            // In place, as the point formulas use them.
            Fe inPlace = fa;
            // The output is also both inputs, so FeMul must not overwrite a limb it still has to
            // read. The reference is a squaring into a separate variable.
            FeMul(inPlace, inPlace, inPlace);
            FeSqr(r, fa);
            EXPECT_EQ(FeText(r), FeText(inPlace));
        }
    }
}

// FeAdd leaves its sums unreduced; multiplication, squaring, subtraction and comparison take sums of up to 16
// reduced values, which is as far as the point formulas go.
TEST_F(Sm2FieldTest, UnreducedSumsOfSixteen) {
    auto values = EdgeValues(kP.get());
    Bn expect(BN_new()), sixteenA(BN_new()), sixteenB(BN_new()), sixteen(BN_new());
    BN_set_word(sixteen.get(), 16);
    for (size_t i = 0; i < values.size(); ++i) {
        const BIGNUM* a = values[i].get();
        const BIGNUM* b = values[(i + 5) % values.size()].get();
        SCOPED_TRACE("a = " + Text(a) + ", b = " + Text(b));
        Fe fa = ToFe(a), fb = ToFe(b), sa = fa, sb = fb, r;
        // Fifteen additions of the original value: sa is 2a after k = 1 and 16a after k = 15. With
        // a = p - 1 the sum is 16p - 16, which needs 260 bits and is congruent to p - 16.
        for (int k = 1; k < 16; ++k) {
            FeAdd(sa, sa, fa);
            FeAdd(sb, sb, fb);
        }
        BN_mod_mul(sixteenA.get(), a, sixteen.get(), kP.get(), ctx.get());
        BN_mod_mul(sixteenB.get(), b, sixteen.get(), kP.get(), ctx.get());
        // An unreduced sum may not fit in 32 bytes, so FeToBytes has to reduce completely before
        // it writes.
        EXPECT_EQ(Text(sixteenA.get()), FeText(sa)) << "byte form of the sum";
        // The two operands hold the same residue in different forms, so FeEqual must compare
        // values mod p and not limbs.
        EXPECT_NE(0u, FeEqual(sa, ToFe(sixteenA.get())));
        FeMul(r, sa, sb);
        BN_mod_mul(expect.get(), sixteenA.get(), sixteenB.get(), kP.get(), ctx.get());
        EXPECT_EQ(Text(expect.get()), FeText(r)) << "product";
        FeSqr(r, sa);
        BN_mod_sqr(expect.get(), sixteenA.get(), kP.get(), ctx.get());
        EXPECT_EQ(Text(expect.get()), FeText(r)) << "square";
        FeSub(r, sa, sb);
        BN_mod_sub(expect.get(), sixteenA.get(), sixteenB.get(), kP.get(), ctx.get());
        EXPECT_EQ(Text(expect.get()), FeText(r)) << "difference";
        FeNeg(r, sa);
        BN_mod_sub(expect.get(), kP.get(), sixteenA.get(), kP.get(), ctx.get());
        EXPECT_EQ(Text(expect.get()), FeText(r)) << "negation";
        ExpectInverse(sa, sixteenA.get());
        // p is prime and does not divide 16, so 16a is zero mod p only when a is zero.
        EXPECT_EQ(BN_is_zero(sixteenA.get()) ? ~uint64_t(0) : 0u, FeIsZero(sa));
    }
}

// a b - c d with a single reduction, as the point formulas use it: plain operands, a difference below zero (a
// or b zero), equal products, and c as the unreduced sum 8 c that the doubling passes.
TEST_F(Sm2FieldTest, MultiplySubtractAgreesWithBignum) {
    auto values = EdgeValues(kP.get());
    Bn expect(BN_new()), cd(BN_new()), eight(BN_new());
    BN_set_word(eight.get(), 8);
    // The offsets 3, 7 and 11 take the four operands from different places in the list, which
    // mixes edge values with random ones without running through every combination.
    for (size_t i = 0; i < values.size(); ++i) {
        const BIGNUM* a = values[i].get();
        const BIGNUM* b = values[(i + 3) % values.size()].get();
        const BIGNUM* c = values[(i + 7) % values.size()].get();
        const BIGNUM* d = values[(i + 11) % values.size()].get();
        SCOPED_TRACE("a = " + Text(a) + ", b = " + Text(b) + ", c = " + Text(c) + ", d = " + Text(d));
        Fe fa = ToFe(a), fb = ToFe(b), fc = ToFe(c), fd = ToFe(d), r;
        BN_mod_mul(expect.get(), a, b, kP.get(), ctx.get());
        BN_mod_mul(cd.get(), c, d, kP.get(), ctx.get());
        BN_mod_sub(expect.get(), expect.get(), cd.get(), kP.get(), ctx.get());
        FeMulSub(r, fa, fb, fc, fd);
        EXPECT_EQ(Text(expect.get()), FeText(r)) << "a b - c d";
        FeMulSub(r, fa, fb, fa, fb);
        EXPECT_EQ("0", FeText(r)) << "a b - a b";
        const Fe zero = {{0, 0, 0, 0, 0}};
        FeMulSub(r, zero, fb, fc, fd);
        BN_mod_sub(expect.get(), kP.get(), cd.get(), kP.get(), ctx.get());
        BN_nnmod(expect.get(), expect.get(), kP.get(), ctx.get());
        EXPECT_EQ(Text(expect.get()), FeText(r)) << "0 - c d";
        Fe c8;
        // Three doublings with no reduction between them: 2c, 4c, then 8c. Multiplied by c this
        // gives the 8 c^2 that is subtracted below.
        FeAdd(c8, fc, fc);
        FeAdd(c8, c8, c8);
        FeAdd(c8, c8, c8);
        FeMulSub(r, fa, fb, c8, fc);
        BN_mod_mul(expect.get(), a, b, kP.get(), ctx.get());
        BN_mod_sqr(cd.get(), c, kP.get(), ctx.get());
        BN_mod_mul(cd.get(), cd.get(), eight.get(), kP.get(), ctx.get());
        BN_mod_sub(expect.get(), expect.get(), cd.get(), kP.get(), ctx.get());
        EXPECT_EQ(Text(expect.get()), FeText(r)) << "a b - 8 c^2";
        // The result is normal: a sum of sixteen of them is a valid factor.
        Fe sum = r;
        // Adds r fifteen times to reach 16r, the largest sum the multiplication accepts. If
        // FeMulSub left its result larger than a normal element, the squaring that follows could
        // overflow.
        for (int k = 1; k < 16; ++k) FeAdd(sum, sum, r);
        FeMul(sum, sum, sum);
        // Shifting left by 4 multiplies by 16, matching the sum on the field side.
        BN_mod_lshift(cd.get(), expect.get(), 4, kP.get(), ctx.get());
        BN_mod_sqr(cd.get(), cd.get(), kP.get(), ctx.get());
        EXPECT_EQ(Text(cd.get()), FeText(sum)) << "(16 (a b - 8 c^2))^2";
    }
}

// Checks the boundary of the accepted range: p - 1 is the largest encoding taken and p the first
// refused, so each residue has a single 32-byte form.
TEST_F(Sm2FieldTest, ByteFormRefusesValuesFromP) {
    struct Case {
        const char* name;
        const char* hex;
        bool canonical;
    } cases[] = {
        {"p - 1", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFE", true},
        {"p", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF", false},
        {"p + 1", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000010000000000000000", false},
        {"2^256 - 1", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", false},
        {"zero", "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bn v = FromHexText(c.hex);
        uint8_t bytes[32], back[32];
        Bytes(v.get(), bytes);
        Fe fe;
        EXPECT_EQ(c.canonical ? ~uint64_t(0) : 0u, FeFromBytes(fe, bytes));
        // Only an accepted value is written back, and it must return the same 32 bytes, leading
        // zeros included.
        if (c.canonical) {
            FeToBytes(back, fe);
            EXPECT_EQ(0, memcmp(bytes, back, 32));
        }
    }
}

// Derives from the field fixture to share its BN_CTX and because the random inverse test below
// works mod p and mod n together.
class Sm2ScalarTest : public Sm2FieldTest {
protected:
    // The counterpart of ToFe for numbers mod n: b must be below n, or ScFromBytes returns a zero
    // mask and the EXPECT fails.
    Sc ToSc(const BIGNUM* b) {
        uint8_t bytes[32];
        Bytes(b, bytes);
        Sc r;
        EXPECT_NE(0u, ScFromBytes(r, bytes));
        return r;
    }
    std::string ScText(const Sc& a) {
        uint8_t bytes[32];
        ScToBytes(bytes, a);
        return Text(FromBytes(bytes).get());
    }
};

TEST_F(Sm2ScalarTest, OperationsAgreeWithBignum) {
    auto values = EdgeValues(kN.get());
    Bn expect(BN_new());
    for (const auto& a : values) {
        Sc sa = ToSc(a.get());
        {
            SCOPED_TRACE("a = " + Text(a.get()));
            Sc r;
            ScInv(r, sa);
            // As in the field, the inverse of 0 is defined as 0, and BN_mod_inverse has no answer
            // to compare with.
            if (BN_is_zero(a.get())) {
                EXPECT_EQ("0", ScText(r));
            } else {
                BN_mod_inverse(expect.get(), a.get(), kN.get(), ctx.get());
                EXPECT_EQ(Text(expect.get()), ScText(r)) << "inverse";
            }
        }
        for (const auto& b : values) {
            SCOPED_TRACE("a = " + Text(a.get()) + ", b = " + Text(b.get()));
            Sc sb = ToSc(b.get()), r;
            ScMul(r, sa, sb);
            BN_mod_mul(expect.get(), a.get(), b.get(), kN.get(), ctx.get());
            ASSERT_EQ(Text(expect.get()), ScText(r)) << "product";
            ScAdd(r, sa, sb);
            BN_mod_add(expect.get(), a.get(), b.get(), kN.get(), ctx.get());
            ASSERT_EQ(Text(expect.get()), ScText(r)) << "sum";
            ScSub(r, sa, sb);
            BN_mod_sub(expect.get(), a.get(), b.get(), kN.get(), ctx.get());
            ASSERT_EQ(Text(expect.get()), ScText(r)) << "difference";
        }
    }
}

// The inversions' divsteps take a different path for every input: many random values mod p and mod n, each
// times its inverse.
TEST_F(Sm2ScalarTest, InversesOfRandomValues) {
    Bn v(BN_new()), w(BN_new());
    // Taken from Text so that it has the same form as the products, "01" and not "1".
    const std::string one = Text(BN_value_one());
    for (int i = 0; i < 2000; ++i) {
        BN_rand_range(v.get(), kP.get());
        BN_rand_range(w.get(), kN.get());
        Fe a = ToFe(v.get()), fieldInverse, fieldProduct;
        FeInv(fieldInverse, a);
        // The product must be 1, so no BIGNUM inverse is needed as a reference. A drawn zero is
        // allowed for: its inverse is 0 and so is the product.
        FeMul(fieldProduct, fieldInverse, a);
        ASSERT_EQ(BN_is_zero(v.get()) ? "0" : one, FeText(fieldProduct)) << "mod p: " << Text(v.get());
        Sc b = ToSc(w.get()), scalarInverse, scalarProduct;
        ScInv(scalarInverse, b);
        ScMul(scalarProduct, scalarInverse, b);
        ASSERT_EQ(BN_is_zero(w.get()) ? "0" : one, ScText(scalarProduct)) << "mod n: " << Text(w.get());
    }
}

TEST_F(Sm2ScalarTest, ReductionOfBytes) {
    // 32-byte values from n up reduce once and report that they were not below n.
    for (const char* hex : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123",
                            "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54124",
                            "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
        SCOPED_TRACE(hex);
        // The three inputs are n, n + 1 and 2^256 - 1, which reduce to 0, 1 and 2^256 - 1 - n. One
        // subtraction is enough because 2^256 is less than 2n.
        Bn v = FromHexText(hex), expect(BN_new());
        uint8_t bytes[32];
        Bytes(v.get(), bytes);
        Sc r;
        // The zero mask only reports that the input was not below n; r still receives the reduced
        // value, which is checked next.
        EXPECT_EQ(0u, ScFromBytes(r, bytes));
        BN_nnmod(expect.get(), v.get(), kN.get(), ctx.get());
        EXPECT_EQ(Text(expect.get()), ScText(r));
    }
    // Digests of any length are read as one big-endian number mod n.
    for (size_t len : {0, 1, 31, 32, 33, 64, 65, 100}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> digest(len, 0xFF);
        // The first half becomes random and the rest stays 0xFF: length 33 has 16 random bytes and
        // 17 of 0xFF, length 1 is just 255. Length 0 skips the call, and the empty digest must
        // reduce to 0.
        if (len) RAND_bytes(digest.data(), int(len / 2));
        Sc r;
        ScFromBytesReduced(r, digest.data(), digest.size());
        Bn v(BN_bin2bn(digest.data(), int(digest.size()), nullptr)), expect(BN_new());
        BN_nnmod(expect.get(), v.get(), kN.get(), ctx.get());
        EXPECT_EQ(Text(expect.get()), ScText(r));
    }
}

}  // namespace
