// Point formulas, the generator tables and the three scalar multiplications.
//
// Why the constant-time multiplications may use additions without a doubling case (B = 2^w, the window base):
//  - MulBase adds the window terms d_i B^i G in increasing i. The sum of the lower terms S_i lies within
//    B^i / 2 of zero (signed digits), while |d_i| B^i is at least B^i, so S_i = +-d_i B^i only when both are
//    zero, that is when one side is the point at infinity, which the masked addition handles. While both sides
//    are below n / 2 in size this holds mod n as well; for the top window S_i = d_i B^i (mod n) would need
//    d_i B^i = 2^256 and then k = 2^257 - n > n, and S_i = -d_i B^i (mod n) means k = 0.
//  - MulPoint adds d_i P to B k' P from the top, where k' is the value of the higher digits. For i >= 1 both
//    sides are far below n / 2, so they coincide only when both are zero. Only the last addition can meet
//    its doubling case (k = n - 6 does: 32 k' = n - 3 and d_0 = -3), and it uses the complete addition.
// So a sum is at infinity only while every digit so far was zero, and the multiplications carry that as a mask.
#include "share/SM2/sm2_point.h"

#include <vector>

namespace qvsm2 {

namespace {

// Signed windows: w bits each, digits -2^(w-1) .. 2^(w-1), so w (windows) >= 256 + 1 (the last digit takes the
// carry). [k]G reads a table of 2^(w-1) multiples per window; [k]P builds one table of P .. 2^(w-1) P.
constexpr int kBaseWindowBits = 6;
constexpr int kBaseWindows = 43;
constexpr int kBaseEntries = 1 << (kBaseWindowBits - 1);
constexpr int kPointWindowBits = 5;
constexpr int kPointWindows = 52;
constexpr int kPointEntries = 1 << (kPointWindowBits - 1);
constexpr int kBaseWnafWidth = 8;
constexpr int kBaseOddEntries = 1 << (kBaseWnafWidth - 2);  // G, 3G, .., 127G
constexpr int kPointWnafWidth = 5;
constexpr int kPointOddEntries = 1 << (kPointWnafWidth - 2);
constexpr int kMaxWnafDigits = 258;

struct BaseTables {
    APoint window[kBaseWindows][kBaseEntries];  // window[i][j] = (j + 1) 2^(w i) G
    APoint odd[kBaseOddEntries];               // odd[j] = (2j + 1) G
};

BaseTables g_baseTables;

void PointMove(JPoint& r, const JPoint& a, uint64_t mask) {
    FeMove(r.x, a.x, mask);
    FeMove(r.y, a.y, mask);
    FeMove(r.z, a.z, mask);
}

// What an addition formula leaves for the special cases: H = 0 means the same x, R = 0 as well the same y.
struct AddCase {
    Fe h, r;
};

// a + b for a finite and b affine, not a = +-b.
void AddAffineFormula(JPoint& r, const JPoint& a, const APoint& b, AddCase* special) {
    Fe z1z1, z1z1z1, u2, s2, h, rr, hh, hhh, v, x3, y3, z3, t;
    FeSqr(z1z1, a.z);
    FeMul(z1z1z1, z1z1, a.z);
    FeMul(u2, b.x, z1z1);
    FeMul(s2, b.y, z1z1z1);
    FeSub(h, u2, a.x);
    FeSub(rr, s2, a.y);
    FeMul(z3, a.z, h);
    FeSqr(hh, h);
    FeMul(hhh, hh, h);
    FeMul(v, a.x, hh);
    FeSqr(x3, rr);
    FeAdd(t, v, v);
    FeAdd(t, t, hhh);
    FeSub(x3, x3, t);
    FeSub(t, v, x3);
    FeMulSub(y3, t, rr, a.y, hhh);
    if (special) *special = AddCase{h, rr};
    r.x = x3;
    r.y = y3;
    r.z = z3;
}

// a + b for finite a and b, not a = b (a = -b gives Z = 0, the point at infinity, correctly).
void AddFormula(JPoint& r, const JPoint& a, const JPoint& b, AddCase* special) {
    Fe z1z1, z2z2, u1, u2, s1, s2, h, rr, hh, hhh, v, x3, y3, z3, t;
    FeSqr(z1z1, a.z);
    FeSqr(z2z2, b.z);
    FeMul(u1, a.x, z2z2);
    FeMul(u2, b.x, z1z1);
    FeMul(t, b.z, z2z2);
    FeMul(s1, a.y, t);
    FeMul(t, a.z, z1z1);
    FeMul(s2, b.y, t);
    FeSub(h, u2, u1);
    FeSub(rr, s2, s1);
    FeMul(z3, a.z, b.z);
    FeMul(z3, z3, h);
    FeSqr(hh, h);
    FeMul(hhh, hh, h);
    FeMul(v, u1, hh);
    FeSqr(x3, rr);
    FeAdd(t, v, v);
    FeAdd(t, t, hhh);
    FeSub(x3, x3, t);
    FeSub(t, v, x3);
    FeMulSub(y3, t, rr, s1, hhh);
    if (special) *special = AddCase{h, rr};
    r.x = x3;
    r.y = y3;
    r.z = z3;
}

// Constant-time a + b for Jacobian points whose being at infinity the caller knows as masks; with withDoubling
// also a = b.
void AddJacobianMasked(JPoint& r, const JPoint& a, uint64_t aInf, const JPoint& b, uint64_t bInf,
                       bool withDoubling) {
    JPoint sum;
    if (withDoubling) {  // a public choice of the caller, not a value
        AddCase special;
        AddFormula(sum, a, b, &special);
        JPoint twice;
        PointDouble(twice, a);
        PointMove(sum, twice, FeIsZero(special.h) & FeIsZero(special.r) & ~aInf & ~bInf);
    } else {
        AddFormula(sum, a, b, nullptr);
    }
    PointMove(sum, b, aInf);
    PointMove(sum, a, bInf);
    r = sum;
}

// The same with an affine b.
void AddAffineMasked(JPoint& r, const JPoint& a, uint64_t aInf, const APoint& b, uint64_t bInf) {
    JPoint sum, bj;
    AddAffineFormula(sum, a, b, nullptr);
    PointFromAffine(bj, b);
    PointMove(sum, bj, aInf);
    PointMove(sum, a, bInf);
    r = sum;
}

void AsJacobian(JPoint& r, const APoint& b) { PointFromAffine(r, b); }
void AsJacobian(JPoint& r, const JPoint& b) { r = b; }

// Variable-time accumulation for public scalars: the sum knows whether it is at infinity, so an addition tests
// only what the formula left (H = 0: the same x; then R = 0: the same point, doubled; else the opposite one).
struct PublicSum {
    JPoint p = {kFeOne, kFeOne, Fe{}};
    bool infinity = true;

    void Double() {
        if (!infinity) PointDouble(p, p);  // the group has odd order: a finite point's double is finite
    }
    template <class Term>
    void Add(const Term& b, void (*formula)(JPoint&, const JPoint&, const Term&, AddCase*)) {
        if (infinity) {
            AsJacobian(p, b);
            infinity = false;
            return;
        }
        AddCase special;
        JPoint sum;
        formula(sum, p, b, &special);
        if (FeIsZero(special.h)) {
            if (FeIsZero(special.r)) {
                PointDouble(p, p);
            } else {
                infinity = true;
            }
            return;
        }
        p = sum;
    }
    void Result(JPoint& r) const {
        r = p;
        if (infinity) r.z = Fe{};
    }
};

// The signed digit of window i (bits w i - 1 .. w i + w - 1): magnitude 0..2^(w-1) and an all-ones mask for
// negative.
template <int w>
void BoothDigit(const Sc& k, int i, uint64_t& magnitude, uint64_t& negative) {
    int pos = w * i - 1;  // public
    uint64_t bits;
    if (pos < 0) {
        bits = k.v[0] << 1;
    } else {
        int word = pos / 64, shift = pos % 64;
        bits = k.v[word] >> shift;
        if (shift > 64 - (w + 1) && word < 3) bits |= k.v[word + 1] << (64 - shift);
    }
    bits &= (1u << (w + 1)) - 1;
    uint64_t sign = CtMask(bits >> w);
    uint64_t d = (((1u << (w + 1)) - 1 - bits) & sign) | (bits & ~sign);
    magnitude = (d >> 1) + (d & 1);
    negative = sign;
}

void OrMasked(Fe& acc, const Fe& e, uint64_t mask) {
    acc.v[0] |= e.v[0] & mask;
    acc.v[1] |= e.v[1] & mask;
    acc.v[2] |= e.v[2] & mask;
    acc.v[3] |= e.v[3] & mask;
    acc.v[4] |= e.v[4] & mask;
}
void OrMasked(APoint& acc, const APoint& e, uint64_t mask) {
    OrMasked(acc.x, e.x, mask);
    OrMasked(acc.y, e.y, mask);
}
void OrMasked(JPoint& acc, const JPoint& e, uint64_t mask) {
    OrMasked(acc.x, e.x, mask);
    OrMasked(acc.y, e.y, mask);
    OrMasked(acc.z, e.z, mask);
}

// Entry magnitude - 1 of a window's table, read by touching every entry. No entry matches magnitude 0, which
// leaves all zeros: for a Jacobian point, the point at infinity.
template <int entries, class P>
void SelectEntry(P& r, const P* table, uint64_t magnitude) {
    P acc = {};
    for (int j = 0; j < entries; ++j) OrMasked(acc, table[j], CtEq(magnitude, uint64_t(j + 1)));
    r = acc;
}

void NegateYIf(Fe& y, uint64_t mask) {
    Fe minus;
    FeNeg(minus, y);
    FeMove(y, minus, mask);
}

// x >>= shift (0 < shift < 64) over five words.
void ShiftRight(uint64_t x[5], int shift) {
    for (int i = 0; i < 4; ++i) x[i] = (x[i] >> shift) | (x[i + 1] << (64 - shift));
    x[4] >>= shift;
}

// Width-w NAF of a public scalar: digits odd or zero, |digit| < 2^(w-1), at least w - 1 zeros after each
// nonzero digit. digits holds kMaxWnafDigits entries; returns the number of digits up to the last nonzero one.
// Runs of zero bits are skipped whole, and after each digit the w bits it cleared.
int Wnaf(int8_t* digits, const Sc& k, int width) {
    uint64_t x[5] = {k.v[0], k.v[1], k.v[2], k.v[3], 0};
    const int64_t full = int64_t(1) << width, half = full >> 1;
    for (int i = 0; i < kMaxWnafDigits; ++i) digits[i] = 0;
    int pos = 0, len = 0;
    while ((x[0] | x[1] | x[2] | x[3] | x[4]) != 0) {
        if ((x[0] & 1) == 0) {
            int zeros = x[0] ? __builtin_ctzll(x[0]) : 63;
            ShiftRight(x, zeros);
            pos += zeros;
            continue;
        }
        int64_t d = int64_t(x[0] & uint64_t(full - 1));
        if (d >= half) d -= full;
        digits[pos] = int8_t(d);
        len = pos + 1;
        // x -= d leaves the low w bits zero (and never goes below zero: the low bits of x are at least d).
        i128 t = i128(x[0]) - d;
        x[0] = uint64_t(t);
        for (int i = 1; i < 5; ++i) {
            t = i128(x[i]) + (t >> 64);
            x[i] = uint64_t(t);
        }
        ShiftRight(x, width);
        pos += width;
    }
    return len;
}

// Affine forms of finite points with one inversion (products of the Z values, inverted once, unwound).
void BatchToAffine(APoint* out, const JPoint* in, size_t count) {
    std::vector<Fe> prefix(count);
    Fe acc = kFeOne;
    for (size_t i = 0; i < count; ++i) {
        FeMul(acc, acc, in[i].z);
        prefix[i] = acc;
    }
    Fe inv;
    FeInv(inv, acc);
    for (size_t i = count; i-- > 0;) {
        Fe zinv = inv;
        if (i > 0) {
            FeMul(zinv, inv, prefix[i - 1]);
            FeMul(inv, inv, in[i].z);
        }
        Fe z2, z3;
        FeSqr(z2, zinv);
        FeMul(z3, z2, zinv);
        FeMul(out[i].x, in[i].x, z2);
        FeMul(out[i].y, in[i].y, z3);
    }
}

void BuildBaseTables(BaseTables& tables) {
    std::vector<JPoint> points(size_t(kBaseWindows * kBaseEntries + kBaseOddEntries));
    JPoint base;
    PointFromAffine(base, BasePoint());
    for (int i = 0; i < kBaseWindows; ++i) {
        JPoint* row = &points[size_t(i * kBaseEntries)];
        row[0] = base;
        PointDouble(row[1], base);
        for (int j = 2; j < kBaseEntries; ++j) PointAddPublic(row[j], row[j - 1], base);
        PointDouble(base, row[kBaseEntries - 1]);  // 2^w times the window's base
    }
    JPoint* odd = &points[size_t(kBaseWindows * kBaseEntries)];
    JPoint g, twoG;
    PointFromAffine(g, BasePoint());
    PointDouble(twoG, g);
    odd[0] = g;
    for (int j = 1; j < kBaseOddEntries; ++j) PointAddPublic(odd[j], odd[j - 1], twoG);
    BatchToAffine(&tables.window[0][0], points.data(), size_t(kBaseWindows * kBaseEntries));
    BatchToAffine(tables.odd, odd, size_t(kBaseOddEntries));
}

// Built on first use, then only read; the guard of the local static makes concurrent first calls safe.
const BaseTables& Tables() {
    static const bool built = (BuildBaseTables(g_baseTables), true);
    (void)built;
    return g_baseTables;
}

}  // namespace

void PointDouble(JPoint& r, const JPoint& a) {
    // a = -3: alpha = 3 (X - Z^2)(X + Z^2), beta = X Y^2.
    Fe delta, gamma, beta, alpha, t, u, x3, y3, z3;
    FeSqr(delta, a.z);
    FeSqr(gamma, a.y);
    FeMul(beta, a.x, gamma);
    FeSub(t, a.x, delta);
    FeAdd(u, a.x, delta);
    FeMul(alpha, t, u);
    FeAdd(t, alpha, alpha);
    FeAdd(alpha, t, alpha);
    FeAdd(t, a.y, a.y);
    FeMul(z3, t, a.z);
    FeSqr(x3, alpha);
    FeAdd(beta, beta, beta);
    FeAdd(beta, beta, beta);  // 4 beta
    FeAdd(t, beta, beta);
    FeSub(x3, x3, t);
    FeSub(beta, beta, x3);
    Fe gamma8;
    FeAdd(gamma8, gamma, gamma);
    FeAdd(gamma8, gamma8, gamma8);
    FeAdd(gamma8, gamma8, gamma8);
    FeMulSub(y3, alpha, beta, gamma8, gamma);  // alpha (4 beta - X3) - 8 gamma^2
    r.x = x3;
    r.y = y3;
    r.z = z3;
}

void PointAddAffineCt(JPoint& r, const JPoint& a, const APoint& b, uint64_t bInfinity) {
    AddAffineMasked(r, a, FeIsZero(a.z), b, bInfinity);
}

void PointAddCt(JPoint& r, const JPoint& a, const JPoint& b) {
    AddJacobianMasked(r, a, FeIsZero(a.z), b, FeIsZero(b.z), true);
}

void PointAddPublic(JPoint& r, const JPoint& a, const JPoint& b) {
    if (FeIsZero(b.z)) {
        r = a;
        return;
    }
    PublicSum sum;
    if (!FeIsZero(a.z)) {
        sum.p = a;
        sum.infinity = false;
    }
    sum.Add(b, AddFormula);
    sum.Result(r);
}

void MulBase(JPoint& r, const Sc& k) {
    const BaseTables& tables = Tables();
    JPoint acc = {kFeOne, kFeOne, Fe{}};
    uint64_t accInf = ~uint64_t(0);
    for (int i = 0; i < kBaseWindows; ++i) {
        uint64_t magnitude, negative;
        BoothDigit<kBaseWindowBits>(k, i, magnitude, negative);
        APoint term;
        SelectEntry<kBaseEntries>(term, tables.window[i], magnitude);
        NegateYIf(term.y, negative);
        uint64_t termInf = CtIsZero(magnitude);
        AddAffineMasked(acc, acc, accInf, term, termInf);
        accInf &= termInf;  // a finite sum never meets infinity (see the top of this file)
    }
    r = acc;
    CtWipe(&acc, sizeof acc);
}

void MulPoint(JPoint& r, const Sc& k, const APoint& p) {
    JPoint table[kPointEntries];
    PointFromAffine(table[0], p);
    PointDouble(table[1], table[0]);
    for (int j = 2; j < kPointEntries; ++j) {
        // (j + 1) P: a doubling for even multiples, else one more P (affine: a mixed addition); none of these
        // meets a special case.
        if ((j + 1) % 2 == 0) {
            PointDouble(table[j], table[(j + 1) / 2 - 1]);
        } else {
            AddAffineFormula(table[j], table[j - 1], p, nullptr);
        }
    }
    JPoint acc, term;
    uint64_t magnitude, negative;
    BoothDigit<kPointWindowBits>(k, kPointWindows - 1, magnitude, negative);
    SelectEntry<kPointEntries>(acc, table, magnitude);
    NegateYIf(acc.y, negative);
    uint64_t accInf = CtIsZero(magnitude);
    for (int i = kPointWindows - 2; i >= 0; --i) {
        for (int d = 0; d < kPointWindowBits; ++d) PointDouble(acc, acc);
        BoothDigit<kPointWindowBits>(k, i, magnitude, negative);
        SelectEntry<kPointEntries>(term, table, magnitude);
        NegateYIf(term.y, negative);
        uint64_t termInf = CtIsZero(magnitude);
        AddJacobianMasked(acc, acc, accInf, term, termInf, i == 0);
        accInf &= termInf;  // only the last addition can meet infinity or a doubling (see the top of this file)
    }
    r = acc;
    CtWipe(&acc, sizeof acc);
    CtWipe(&term, sizeof term);
}

void MulBaseAndPointPublic(JPoint& r, const Sc& s, const Sc& t, const APoint& p) {
    const BaseTables& tables = Tables();
    int8_t sDigits[kMaxWnafDigits], tDigits[kMaxWnafDigits];
    int sLen = Wnaf(sDigits, s, kBaseWnafWidth);
    int tLen = Wnaf(tDigits, t, kPointWnafWidth);
    // P, 3P, .., 15P: 2P and then one addition of 2P each. P is a point of the curve (callers decode it so),
    // so none of these sums meets a special case.
    JPoint odd[kPointOddEntries], twice;
    PointFromAffine(odd[0], p);
    PointDouble(twice, odd[0]);
    for (int j = 1; j < kPointOddEntries; ++j) AddFormula(odd[j], odd[j - 1], twice, nullptr);

    PublicSum acc;
    for (int i = (sLen > tLen ? sLen : tLen) - 1; i >= 0; --i) {
        acc.Double();
        int sd = i < sLen ? sDigits[i] : 0;
        if (sd) {
            APoint term = tables.odd[(sd > 0 ? sd : -sd) / 2];
            if (sd < 0) FeNeg(term.y, term.y);
            acc.Add(term, AddAffineFormula);
        }
        int td = i < tLen ? tDigits[i] : 0;
        if (td) {
            JPoint term = odd[(td > 0 ? td : -td) / 2];
            if (td < 0) FeNeg(term.y, term.y);
            acc.Add(term, AddFormula);
        }
    }
    acc.Result(r);
}

namespace {

// (X / Z^2, Y / Z^3) from Z^-1.
void ScaleToAffine(APoint& r, const JPoint& a, const Fe& zinv) {
    Fe z2, z3;
    FeSqr(z2, zinv);
    FeMul(z3, z2, zinv);
    FeMul(r.x, a.x, z2);
    FeMul(r.y, a.y, z3);
}

}  // namespace

uint64_t PointToAffine(APoint& r, const JPoint& a) {
    Fe zinv;
    FeInv(zinv, a.z);
    ScaleToAffine(r, a, zinv);
    return ~FeIsZero(a.z);
}

uint64_t PointsToAffine(APoint& ra, const JPoint& a, APoint& rb, const JPoint& b) {
    // One inversion of Za Zb gives both: Za^-1 = Zb (Za Zb)^-1 and Zb^-1 = Za (Za Zb)^-1.
    Fe product, inv, zinv;
    FeMul(product, a.z, b.z);
    FeInv(inv, product);
    FeMul(zinv, inv, b.z);
    ScaleToAffine(ra, a, zinv);
    FeMul(zinv, inv, a.z);
    ScaleToAffine(rb, b, zinv);
    return ~FeIsZero(product);
}

uint64_t PointOnCurve(const APoint& a) {
    Fe lhs, rhs, t;
    FeSqr(lhs, a.y);
    FeSqr(rhs, a.x);
    FeMul(rhs, rhs, a.x);
    FeAdd(t, a.x, a.x);
    FeAdd(t, t, a.x);
    FeSub(rhs, rhs, t);
    FeAdd(rhs, rhs, kFeB);
    return FeEqual(lhs, rhs);
}

uint64_t PointFromBytes(APoint& r, const uint8_t xy[64]) {
    uint64_t ok = FeFromBytes(r.x, xy);
    ok &= FeFromBytes(r.y, xy + 32);
    return ok & PointOnCurve(r);
}

void PointToBytes(uint8_t xy[64], const APoint& a) {
    FeToBytes(xy, a.x);
    FeToBytes(xy + 32, a.y);
}

}  // namespace qvsm2
