// SM2 point arithmetic and scalar multiplication against OpenSSL's EC code on the same curve: the special
// cases of addition (P + P, P + (-P), the point at infinity on either side), the three multiplications on edge
// scalars (0, 1, n - 1, n - 6 whose last window addition is a doubling, values near 2^256) and random ones,
// and the decoding of public points.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "share/SM2/sm2_point.h"

namespace {

using namespace qvsm2;

const char* const kOrderHex = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

// OpenSSL's view of the curve, and conversions between its points and ours (as X || Y bytes).
class Sm2PointTest : public ::testing::Test {
protected:
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    ~Sm2PointTest() override {
        BN_CTX_free(ctx);
        EC_GROUP_free(group);
    }

    // "infinity" or the hex of X || Y.
    std::string Text(const EC_POINT* p) {
        if (EC_POINT_is_at_infinity(group, p)) return "infinity";
        uint8_t oct[65];
        EXPECT_EQ(65u, EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, ctx));
        return Hex(oct + 1, 64);
    }
    std::string Text(const JPoint& p) {
        APoint a;
        if (!PointToAffine(a, p)) return "infinity";
        uint8_t xy[64];
        PointToBytes(xy, a);
        return Hex(xy, 64);
    }
    static std::string Hex(const uint8_t* p, size_t n) {
        static const char d[] = "0123456789ABCDEF";
        std::string s;
        for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
        return s;
    }
    APoint FromEc(const EC_POINT* p) {
        uint8_t oct[65];
        EXPECT_EQ(65u, EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, ctx));
        APoint a;
        EXPECT_NE(0u, PointFromBytes(a, oct + 1));
        return a;
    }
    // k as a scalar (below n) and as a BIGNUM.
    Sc Scalar(const BIGNUM* k) {
        uint8_t bytes[32];
        EXPECT_EQ(32, BN_bn2binpad(k, bytes, 32));
        Sc s;
        EXPECT_NE(0u, ScFromBytes(s, bytes));
        return s;
    }
    EC_POINT* Mul(const BIGNUM* g, const EC_POINT* p, const BIGNUM* k) {
        EC_POINT* r = EC_POINT_new(group);
        EXPECT_EQ(1, EC_POINT_mul(group, r, g, p, k, ctx));
        return r;
    }
    BIGNUM* RandomScalarBn() {
        BIGNUM* k = BN_new();
        BN_rand_range(k, EC_GROUP_get0_order(group));
        return k;
    }
};

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Scalars where windowed multiplication has its edge cases.
std::vector<Bn> EdgeScalars() {
    std::vector<Bn> out;
    for (const char* h : {"0", "1", "2", "3", "10", "1F", "20", "3F", "40", "FFFFFFFFFFFFFFFF",
                          "8000000000000000000000000000000000000000000000000000000000000000",
                          "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
        BIGNUM* b = nullptr;
        BN_hex2bn(&b, h);
        out.emplace_back(b);
    }
    for (int below : {1, 2, 3, 5, 6, 16, 17}) {  // n - 6 makes MulPoint's last addition a doubling
        BIGNUM* b = nullptr;
        BN_hex2bn(&b, kOrderHex);
        BN_sub_word(b, static_cast<BN_ULONG>(below));
        out.emplace_back(b);
    }
    return out;
}

TEST_F(Sm2PointTest, AdditionSpecialCases) {
    Bn k(RandomScalarBn()), j(RandomScalarBn());
    Point pk(Mul(k.get(), nullptr, nullptr)), pj(Mul(j.get(), nullptr, nullptr));
    Point sum(EC_POINT_new(group)), twice(EC_POINT_new(group)), minus(EC_POINT_dup(pk.get(), group));
    ASSERT_EQ(1, EC_POINT_add(group, sum.get(), pk.get(), pj.get(), ctx));
    ASSERT_EQ(1, EC_POINT_dbl(group, twice.get(), pk.get(), ctx));
    ASSERT_EQ(1, EC_POINT_invert(group, minus.get(), ctx));

    APoint a = FromEc(pk.get()), b = FromEc(pj.get()), na = FromEc(minus.get());
    JPoint ja, jb, jna, infinity = {kFeOne, kFeOne, Fe{}};
    PointFromAffine(ja, a);
    PointFromAffine(jb, b);
    PointFromAffine(jna, na);
    // A Jacobian form with Z != 1 of the same point, so the formulas see a general Z.
    JPoint ja2;
    PointDouble(ja2, ja);
    PointAddCt(ja2, ja2, jna);  // 2P - P = P

    struct Case {
        const char* name;
        JPoint x, y;
        std::string expect;
    } cases[] = {
        {"P + Q", ja, jb, Text(sum.get())},
        {"P + Q, P with Z != 1", ja2, jb, Text(sum.get())},
        {"P + P", ja, ja2, Text(twice.get())},
        {"P + (-P)", ja2, jna, "infinity"},
        {"P + infinity", ja, infinity, Text(pk.get())},
        {"infinity + P", infinity, ja2, Text(pk.get())},
        {"infinity + infinity", infinity, infinity, "infinity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JPoint r;
        PointAddCt(r, c.x, c.y);
        EXPECT_EQ(c.expect, Text(r)) << "constant time";
        PointAddPublic(r, c.x, c.y);
        EXPECT_EQ(c.expect, Text(r)) << "variable time";
    }
    // The masked mixed addition: an affine term marked as the point at infinity leaves the sum alone, and a
    // sum at infinity takes the term.
    JPoint r;
    PointAddAffineCt(r, ja2, b, 0);
    EXPECT_EQ(Text(sum.get()), Text(r));
    PointAddAffineCt(r, ja2, b, ~uint64_t(0));
    EXPECT_EQ(Text(pk.get()), Text(r));
    PointAddAffineCt(r, infinity, b, 0);
    EXPECT_EQ(Text(pj.get()), Text(r));
    PointDouble(r, infinity);
    EXPECT_EQ("infinity", Text(r));
}

TEST_F(Sm2PointTest, MultiplicationsAgreeWithOpenSsl) {
    auto scalars = EdgeScalars();
    for (int i = 0; i < 6; ++i) scalars.emplace_back(RandomScalarBn());
    Bn other(RandomScalarBn());
    Point q(Mul(other.get(), nullptr, nullptr));
    APoint qa = FromEc(q.get());
    APoint ga = BasePoint();
    for (const auto& k : scalars) {
        char* hex = BN_bn2hex(k.get());
        SCOPED_TRACE(hex);
        OPENSSL_free(hex);
        Sc s = Scalar(k.get());
        JPoint r;
        Point expectG(Mul(k.get(), nullptr, nullptr));
        MulBase(r, s);
        EXPECT_EQ(Text(expectG.get()), Text(r)) << "[k]G, fixed base";
        MulPoint(r, s, ga);
        EXPECT_EQ(Text(expectG.get()), Text(r)) << "[k]G, variable base";
        Point expectQ(Mul(nullptr, q.get(), k.get()));
        MulPoint(r, s, qa);
        EXPECT_EQ(Text(expectQ.get()), Text(r)) << "[k]Q";
        // [k]G + [t]Q with t the next scalar's value, and with either part zero.
        Bn zero(BN_new());
        BN_zero(zero.get());
        for (const BIGNUM* t : {other.get(), zero.get(), k.get()}) {
            Point expect(Mul(k.get(), q.get(), t));
            MulBaseAndPointPublic(r, s, Scalar(t), qa);
            EXPECT_EQ(Text(expect.get()), Text(r)) << "[k]G + [t]Q";
        }
        // [k]G + [t]G with k + t = n: the sum is the point at infinity.
        Bn t(BN_new());
        BN_sub(t.get(), EC_GROUP_get0_order(group), k.get());
        if (!BN_is_zero(k.get())) {
            MulBaseAndPointPublic(r, s, Scalar(t.get()), ga);
            EXPECT_EQ("infinity", Text(r)) << "[k]G + [n - k]G";
        }
    }
}

// The public double multiplication meets the point at infinity part-way when the two parts cancel: with Q = -G,
// s = 2^100 + 5 and t = 2^100 + 3, the sum is infinity right after the digits at bit 100 and ends at 2G.
TEST_F(Sm2PointTest, DoubleMultiplicationThroughInfinity) {
    Bn one(BN_new()), minusOne(BN_new());
    BN_one(one.get());
    BN_sub(minusOne.get(), EC_GROUP_get0_order(group), one.get());
    Point minusG(Mul(minusOne.get(), nullptr, nullptr));
    APoint q = FromEc(minusG.get());
    Sc s = {{5, 0, 0, 0}}, t = {{3, 0, 0, 0}};
    s.v[1] = t.v[1] = uint64_t(1) << 36;  // 2^100
    JPoint r;
    MulBaseAndPointPublic(r, s, t, q);
    Bn two(BN_new());
    BN_set_word(two.get(), 2);
    Point twoG(Mul(two.get(), nullptr, nullptr));
    EXPECT_EQ(Text(twoG.get()), Text(r));
    MulBaseAndPointPublic(r, s, s, q);
    EXPECT_EQ("infinity", Text(r));
}

// Two points to affine form with one inversion; one of them at infinity gives zero for both.
TEST_F(Sm2PointTest, TwoPointsToAffine) {
    Bn k(RandomScalarBn()), j(RandomScalarBn());
    Point pk(Mul(k.get(), nullptr, nullptr)), pj(Mul(j.get(), nullptr, nullptr));
    JPoint a, b, infinity = {kFeOne, kFeOne, Fe{}};
    PointFromAffine(a, FromEc(pk.get()));
    PointDouble(b, a);
    PointAddCt(b, b, a);  // 3 [k]G with Z != 1
    PointFromAffine(a, FromEc(pj.get()));
    PointDouble(a, a);    // 2 [j]G
    APoint ra, rb;
    ASSERT_NE(0u, PointsToAffine(ra, a, rb, b));
    uint8_t xy[64];
    PointToBytes(xy, ra);
    EXPECT_EQ(Text(a), Hex(xy, 64));
    PointToBytes(xy, rb);
    EXPECT_EQ(Text(b), Hex(xy, 64));
    EXPECT_EQ(0u, PointsToAffine(ra, a, rb, infinity));
    EXPECT_EQ(0u, PointsToAffine(ra, infinity, rb, b));
}

TEST_F(Sm2PointTest, PublicPointDecoding) {
    Bn k(RandomScalarBn());
    Point p(Mul(k.get(), nullptr, nullptr));
    uint8_t oct[65];
    ASSERT_EQ(65u, EC_POINT_point2oct(group, p.get(), POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, ctx));
    std::vector<uint8_t> good(oct + 1, oct + 65);
    APoint a;
    EXPECT_NE(0u, PointFromBytes(a, good.data()));

    auto withX = [&](const char* hex) {
        std::vector<uint8_t> v = good;
        Bn x;
        BIGNUM* b = nullptr;
        BN_hex2bn(&b, hex);
        x.reset(b);
        BN_bn2binpad(x.get(), v.data(), 32);
        return v;
    };
    std::vector<uint8_t> flippedY = good;
    flippedY[63] ^= 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"y changed", flippedY},
        {"x = p", withX("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF")},
        {"x = 2^256 - 1", withX("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")},
        {"all zero", std::vector<uint8_t>(64, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0u, PointFromBytes(a, c.bytes.data()));
    }
}

}  // namespace
