// Field inversion and the byte forms of field elements.
#include "share/SM2/sm2_field.h"

namespace qvsm2 {

void FeInv(Fe& r, const Fe& a) {
    // p - 2 in binary, from the top: 31 ones, a zero, 128 ones, 32 zeros, 62 ones, then 0 1.
    // x_k below is a^(2^k - 1).
    Fe x2, x3, x6, x12, x24, x30, x31, x32, t;
    FeSqr(t, a);
    FeMul(x2, t, a);
    FeSqr(t, x2);
    FeMul(x3, t, a);
    FeSqrN(t, x3, 3);
    FeMul(x6, t, x3);
    FeSqrN(t, x6, 6);
    FeMul(x12, t, x6);
    FeSqrN(t, x12, 12);
    FeMul(x24, t, x12);
    FeSqrN(t, x24, 6);
    FeMul(x30, t, x6);
    FeSqr(t, x30);
    FeMul(x31, t, a);
    FeSqr(t, x31);
    FeMul(x32, t, a);

    Fe acc;
    FeSqr(acc, x31);  // 31 ones, 0
    for (int i = 0; i < 4; ++i) {  // 128 ones
        FeSqrN(acc, acc, 32);
        FeMul(acc, acc, x32);
    }
    FeSqrN(acc, acc, 32);  // 32 zeros
    FeSqrN(acc, acc, 32);  // 62 ones
    FeMul(acc, acc, x32);
    FeSqrN(acc, acc, 30);
    FeMul(acc, acc, x30);
    FeSqrN(acc, acc, 2);  // 0 1
    FeMul(r, acc, a);
}

namespace {

// Four 64-bit words (a value below 2^256) as five 52-bit limbs, and back (limbs of exactly 52 bits).
void ToLimbs(Fe& r, const uint64_t x[4]) {
    r.v[0] = x[0] & kLimbMask;
    r.v[1] = ((x[0] >> 52) | (x[1] << 12)) & kLimbMask;
    r.v[2] = ((x[1] >> 40) | (x[2] << 24)) & kLimbMask;
    r.v[3] = ((x[2] >> 28) | (x[3] << 36)) & kLimbMask;
    r.v[4] = x[3] >> 16;
}

void FromLimbs(uint64_t x[4], const Fe& a) {
    x[0] = a.v[0] | (a.v[1] << 52);
    x[1] = (a.v[1] >> 12) | (a.v[2] << 40);
    x[2] = (a.v[2] >> 24) | (a.v[3] << 28);
    x[3] = (a.v[3] >> 36) | (a.v[4] << 16);
}

}  // namespace

void FeCanonical(Fe& r, const Fe& a) {
    // Two folds bring any sum of normal values below 2^256 (the second moves at most one 2^256); then the
    // carries are settled exactly, and p is subtracted when the value is p or more.
    Fe t;
    FeCarryFold(t, a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]);
    FeCarryFold(t, t.v[0], t.v[1], t.v[2], t.v[3], t.v[4]);
    uint64_t carry = 0;
    for (int i = 0; i < kFeLimbs; ++i) {
        t.v[i] += carry;
        carry = i < kFeLimbs - 1 ? t.v[i] >> 52 : 0;
        if (i < kFeLimbs - 1) t.v[i] &= kLimbMask;
    }
    Fe d;
    uint64_t borrow = 0;
    for (int i = 0; i < kFeLimbs; ++i) {
        uint64_t x = t.v[i] - kPLimb[i] - borrow;
        borrow = x >> 63;  // limbs are below 2^52, so a negative difference shows in the top bit
        d.v[i] = x & kLimbMask;
    }
    r = t;
    FeMove(r, d, CtMask(borrow ^ 1));
}

uint64_t FeIsZero(const Fe& a) {
    Fe c;
    FeCanonical(c, a);
    return CtIsZero(c.v[0] | c.v[1] | c.v[2] | c.v[3] | c.v[4]);
}

uint64_t FeEqual(const Fe& a, const Fe& b) {
    Fe d;
    FeSub(d, a, b);
    return FeIsZero(d);
}

uint64_t FeFromBytes(Fe& r, const uint8_t in[32]) {
    uint64_t x[4];
    Load256Be(x, in);
    // Subtracting p borrows exactly when the value is below p.
    uint64_t borrow;
    SubBorrow(x[0], kP0, 0, borrow);
    SubBorrow(x[1], kP1, borrow, borrow);
    SubBorrow(x[2], kP2, borrow, borrow);
    SubBorrow(x[3], kP3, borrow, borrow);
    Fe plain;
    ToLimbs(plain, x);
    FeMul(r, plain, kFeR2);
    return CtMask(borrow);
}

void FeToPlain(uint64_t out[4], const Fe& a) {
    // A Montgomery product with the plain 1 leaves a / 2^260, the plain value.
    const Fe one = {{1, 0, 0, 0, 0}};
    Fe plain;
    FeMul(plain, a, one);
    FeCanonical(plain, plain);
    FromLimbs(out, plain);
}

void FeToBytes(uint8_t out[32], const Fe& a) {
    uint64_t plain[4];
    FeToPlain(plain, a);
    Store256Be(out, plain);
}

}  // namespace qvsm2
