// Point formulas, the generator tables and the three scalar multiplications.
//
// Why the constant-time multiplications may use additions without a doubling case:
//  - MulBase adds the window terms d_i 32^i G in increasing i. The sum of the lower terms S_i lies within
//    32^i / 2 of zero (signed digits), while |d_i| 32^i is at least 32^i, so S_i = +-d_i 32^i only when both
//    are zero, that is when one side is the point at infinity, which the masked addition handles. For the
//    top window the congruence mod n would need k = 2 S_i + n or S_i near 2^255 - n, both impossible for
//    k < n.
//  - MulPoint adds d_i P to 32 k' P from the top, where k' is the value of the higher digits. For i >= 1 both
//    sides are far below n / 2, so they coincide only when both are zero. Only the last addition can meet
//    its doubling case (k = n - 6 does: 32 k' = n - 3 and d_0 = -3), and it uses the complete addition.
#include "share/SM2/sm2_point.h"

#include <vector>

namespace qvsm2 {

namespace {

constexpr int kWindowBits = 5;
constexpr int kWindows = 52;  // 5 * 52 >= 256 + 1 (the last signed digit takes the carry)
constexpr int kWindowEntries = 16;
constexpr int kBaseWnafWidth = 8;
constexpr int kBaseOddEntries = 1 << (kBaseWnafWidth - 2);  // G, 3G, .., 127G
constexpr int kPointWnafWidth = 5;
constexpr int kPointOddEntries = 1 << (kPointWnafWidth - 2);
constexpr int kMaxWnafDigits = 258;

struct BaseTables {
    APoint window[kWindows][kWindowEntries];  // window[i][j] = (j + 1) 2^(5i) G
    APoint odd[kBaseOddEntries];               // odd[j] = (2j + 1) G
};

BaseTables g_baseTables;

void PointMove(JPoint& r, const JPoint& a, uint64_t mask) {
    FeMove(r.x, a.x, mask);
    FeMove(r.y, a.y, mask);
    FeMove(r.z, a.z, mask);
}

// a + b for a finite and b affine, not a = +-b. Reports (as masks) H = 0 (same x) and R = 0 (same y).
void AddAffineFormula(JPoint& r, const JPoint& a, const APoint& b, uint64_t* hZero, uint64_t* rZero) {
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
    FeSub(x3, x3, t);
    FeSub(x3, x3, hhh);
    FeSub(t, v, x3);
    FeMul(y3, t, rr);
    FeMul(t, a.y, hhh);
    FeSub(y3, y3, t);
    if (hZero) *hZero = FeIsZero(h);
    if (rZero) *rZero = FeIsZero(rr);
    r.x = x3;
    r.y = y3;
    r.z = z3;
}

// a + b for finite a and b, not a = b (a = -b gives Z = 0, the point at infinity, correctly).
void AddFormula(JPoint& r, const JPoint& a, const JPoint& b, uint64_t* hZero, uint64_t* rZero) {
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
    FeSub(x3, x3, t);
    FeSub(x3, x3, hhh);
    FeSub(t, v, x3);
    FeMul(y3, t, rr);
    FeMul(t, s1, hhh);
    FeSub(y3, y3, t);
    if (hZero) *hZero = FeIsZero(h);
    if (rZero) *rZero = FeIsZero(rr);
    r.x = x3;
    r.y = y3;
    r.z = z3;
}

// Constant-time a + b for Jacobian points, either at infinity; with withDoubling also a = b.
void AddJacobianCt(JPoint& r, const JPoint& a, const JPoint& b, bool withDoubling) {
    JPoint sum;
    uint64_t aInf = FeIsZero(a.z), bInf = FeIsZero(b.z);
    if (withDoubling) {  // a public choice of the caller, not a value
        uint64_t hZero, rZero;
        AddFormula(sum, a, b, &hZero, &rZero);
        JPoint twice;
        PointDouble(twice, a);
        PointMove(sum, twice, hZero & rZero & ~aInf & ~bInf);
    } else {
        AddFormula(sum, a, b, nullptr, nullptr);
    }
    PointMove(sum, b, aInf);
    PointMove(sum, a, bInf);
    r = sum;
}

void AsJacobian(JPoint& r, const APoint& b) { PointFromAffine(r, b); }
void AsJacobian(JPoint& r, const JPoint& b) { r = b; }

// Variable-time a + b around one of the formulas: b itself when a is at infinity, the doubling when a = b.
template <class Term>
void AddPublicWith(JPoint& r, const JPoint& a, const Term& b,
                   void (*formula)(JPoint&, const JPoint&, const Term&, uint64_t*, uint64_t*)) {
    if (FeIsZero(a.z)) {
        AsJacobian(r, b);
        return;
    }
    uint64_t hZero, rZero;
    JPoint sum;
    formula(sum, a, b, &hZero, &rZero);
    if (hZero && rZero) {
        PointDouble(r, a);
        return;
    }
    r = sum;
}

// The signed digit of window i (bits 5i - 1 .. 5i + 4): magnitude 0..16 and an all-ones mask for negative.
void BoothDigit(const Sc& k, int i, uint64_t& magnitude, uint64_t& negative) {
    int pos = kWindowBits * i - 1;  // public
    uint64_t bits;
    if (pos < 0) {
        bits = k.v[0] << 1;
    } else {
        int word = pos / 64, shift = pos % 64;
        bits = k.v[word] >> shift;
        if (shift > 64 - (kWindowBits + 1) && word < 3) bits |= k.v[word + 1] << (64 - shift);
    }
    bits &= (1u << (kWindowBits + 1)) - 1;
    uint64_t sign = CtMask(bits >> kWindowBits);
    uint64_t d = (((1u << (kWindowBits + 1)) - 1 - bits) & sign) | (bits & ~sign);
    magnitude = (d >> 1) + (d & 1);
    negative = sign;
}

void OrMasked(Fe& acc, const Fe& e, uint64_t mask) {
    for (int w = 0; w < kFeLimbs; ++w) acc.v[w] |= e.v[w] & mask;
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
template <class P>
void SelectEntry(P& r, const P* table, uint64_t magnitude) {
    P acc = {};
    for (int j = 0; j < kWindowEntries; ++j) OrMasked(acc, table[j], CtEq(magnitude, uint64_t(j + 1)));
    r = acc;
}

void NegateYIf(Fe& y, uint64_t mask) {
    Fe minus;
    FeNeg(minus, y);
    FeMove(y, minus, mask);
}

// Width-w NAF of a public scalar: digits odd or zero, |digit| < 2^(w-1). Returns the number of digits.
int Wnaf(int8_t* digits, const Sc& k, int width) {
    uint64_t x[5] = {k.v[0], k.v[1], k.v[2], k.v[3], 0};
    const int64_t full = int64_t(1) << width, half = full >> 1;
    int len = 0;
    while ((x[0] | x[1] | x[2] | x[3] | x[4]) != 0) {
        int64_t d = 0;
        if (x[0] & 1) {
            d = int64_t(x[0] & uint64_t(full - 1));
            if (d >= half) d -= full;
            // x -= d
            u128 t = 0;
            uint64_t sub = d > 0 ? uint64_t(d) : 0, add = d < 0 ? uint64_t(-d) : 0;
            uint64_t borrow = 0;
            for (int i = 0; i < 5; ++i) {
                t = u128(x[i]) - (i == 0 ? sub : 0) - borrow;
                x[i] = uint64_t(t);
                borrow = uint64_t(t >> 64) & 1;
            }
            uint64_t carry = add;
            for (int i = 0; i < 5 && carry; ++i) {
                t = u128(x[i]) + carry;
                x[i] = uint64_t(t);
                carry = uint64_t(t >> 64);
            }
        }
        digits[len++] = int8_t(d);
        for (int i = 0; i < 4; ++i) x[i] = (x[i] >> 1) | (x[i + 1] << 63);
        x[4] >>= 1;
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
    std::vector<JPoint> points(size_t(kWindows * kWindowEntries + kBaseOddEntries));
    JPoint base;
    PointFromAffine(base, BasePoint());
    for (int i = 0; i < kWindows; ++i) {
        JPoint* row = &points[size_t(i * kWindowEntries)];
        row[0] = base;
        PointDouble(row[1], base);
        for (int j = 2; j < kWindowEntries; ++j) PointAddPublic(row[j], row[j - 1], base);
        PointDouble(base, row[kWindowEntries - 1]);  // 32 times the window's base
    }
    JPoint* odd = &points[size_t(kWindows * kWindowEntries)];
    JPoint g, twoG;
    PointFromAffine(g, BasePoint());
    PointDouble(twoG, g);
    odd[0] = g;
    for (int j = 1; j < kBaseOddEntries; ++j) PointAddPublic(odd[j], odd[j - 1], twoG);
    BatchToAffine(&tables.window[0][0], points.data(), size_t(kWindows * kWindowEntries));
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
    FeMul(y3, alpha, beta);
    FeSqr(gamma, gamma);
    FeAdd(gamma, gamma, gamma);
    FeAdd(gamma, gamma, gamma);
    FeAdd(gamma, gamma, gamma);  // 8 gamma^2
    FeSub(y3, y3, gamma);
    r.x = x3;
    r.y = y3;
    r.z = z3;
}

void PointAddAffineCt(JPoint& r, const JPoint& a, const APoint& b, uint64_t bInfinity) {
    JPoint sum, bj;
    AddAffineFormula(sum, a, b, nullptr, nullptr);
    PointFromAffine(bj, b);
    PointMove(sum, bj, FeIsZero(a.z));
    PointMove(sum, a, bInfinity);
    r = sum;
}

void PointAddCt(JPoint& r, const JPoint& a, const JPoint& b) { AddJacobianCt(r, a, b, true); }

void PointAddPublic(JPoint& r, const JPoint& a, const JPoint& b) {
    if (FeIsZero(b.z)) {
        r = a;
        return;
    }
    AddPublicWith(r, a, b, AddFormula);
}

void MulBase(JPoint& r, const Sc& k) {
    const BaseTables& tables = Tables();
    JPoint acc = {kFeOne, kFeOne, Fe{}};
    for (int i = 0; i < kWindows; ++i) {
        uint64_t magnitude, negative;
        BoothDigit(k, i, magnitude, negative);
        APoint term;
        SelectEntry(term, tables.window[i], magnitude);
        NegateYIf(term.y, negative);
        PointAddAffineCt(acc, acc, term, CtIsZero(magnitude));
    }
    r = acc;
    CtWipe(&acc, sizeof acc);
}

void MulPoint(JPoint& r, const Sc& k, const APoint& p) {
    JPoint table[kWindowEntries];
    PointFromAffine(table[0], p);
    PointDouble(table[1], table[0]);
    for (int j = 2; j < kWindowEntries; ++j) {
        // (j + 1) P: a doubling for even multiples, else one more P; none of these meets a special case.
        if ((j + 1) % 2 == 0) {
            PointDouble(table[j], table[(j + 1) / 2 - 1]);
        } else {
            AddFormula(table[j], table[j - 1], table[0], nullptr, nullptr);
        }
    }
    JPoint acc, term;
    uint64_t magnitude, negative;
    BoothDigit(k, kWindows - 1, magnitude, negative);
    SelectEntry(acc, table, magnitude);
    NegateYIf(acc.y, negative);
    for (int i = kWindows - 2; i >= 0; --i) {
        for (int d = 0; d < kWindowBits; ++d) PointDouble(acc, acc);
        BoothDigit(k, i, magnitude, negative);
        SelectEntry(term, table, magnitude);
        NegateYIf(term.y, negative);
        AddJacobianCt(acc, acc, term, i == 0);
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
    JPoint odd[kPointOddEntries], twice;
    PointFromAffine(odd[0], p);
    PointDouble(twice, odd[0]);
    for (int j = 1; j < kPointOddEntries; ++j) PointAddPublic(odd[j], odd[j - 1], twice);

    JPoint acc = {kFeOne, kFeOne, Fe{}};
    bool started = false;  // doublings of the point at infinity are skipped
    for (int i = (sLen > tLen ? sLen : tLen) - 1; i >= 0; --i) {
        if (started) PointDouble(acc, acc);
        int sd = i < sLen ? sDigits[i] : 0;
        if (sd) {
            APoint term = tables.odd[(sd > 0 ? sd : -sd) / 2];
            if (sd < 0) FeNeg(term.y, term.y);
            AddPublicWith(acc, acc, term, AddAffineFormula);
            started = true;
        }
        int td = i < tLen ? tDigits[i] : 0;
        if (td) {
            JPoint term = odd[(td > 0 ? td : -td) / 2];
            if (td < 0) FeNeg(term.y, term.y);
            PointAddPublic(acc, acc, term);
            started = true;
        }
    }
    r = acc;
}

uint64_t PointToAffine(APoint& r, const JPoint& a) {
    Fe zinv, z2, z3;
    FeInv(zinv, a.z);
    FeSqr(z2, zinv);
    FeMul(z3, z2, zinv);
    FeMul(r.x, a.x, z2);
    FeMul(r.y, a.y, z3);
    return ~FeIsZero(a.z);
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
