// Field inversion and the byte forms of field elements.
#include "share/SM2/sm2_field.h"

#include "share/SM2/sm2_inverse.h"

namespace qvsm2 {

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

void FeInv(Fe& r, const Fe& a) {
    // The integer x = a R below p is inverted; a product with R^3 (plain) gives x^-1 R^3 / R = a^-1 R.
    static constexpr Fe kFeR3 = {
        {0x1200000016000ull, 0xFFFFFF8000000ull, 0x000C0000000EFull, 0x90000000A0000ull, 0x00001B0000000ull}};
    Fe c;
    FeCanonical(c, a);
    uint64_t x[4];
    FromLimbs(x, c);
    InverseMod(x, x, kModulusP);
    ToLimbs(c, x);
    FeMul(r, c, kFeR3);
    CtWipe(&c, sizeof c);
    CtWipe(x, sizeof x);
}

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
