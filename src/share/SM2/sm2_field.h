// Arithmetic modulo the prime p = 2^256 - 2^224 - 2^96 + 2^64 - 1 of the recommended SM2 curve.
//
// An element is five limbs of 52 bits (radix 2^52, least significant first) in Montgomery form with R = 2^260:
// the limbs of a stand for a * 2^260 mod p. The limbs leave headroom, so a sum is five plain additions and
// carries are settled only where a value is reduced. Bounds, in terms of "normal" values (every limb below
// 2^53, the top one below 2^49), which FeMul, FeSqr, FeSub and FeNeg return:
//   FeAdd     adds limb by limb; its result is a sum of normal values.
//   FeMul, FeSqr   accept sums of up to 16 normal values.
//   FeSub     accepts sums of up to 16 normal values on either side.
//   comparisons and byte forms reduce fully first.
// Because p = -1 mod 2^52, the Montgomery multiplier of each column is its low 52 bits, and adding that
// multiple of p is adding m * (p + 1), whose radix-2^52 digits are (2^12 - 2^44) one column up and
// (2^48 - 2^16) four columns up. Every function runs in time independent of the values: no branch and no
// memory index depends on them. Outputs may alias inputs.
#ifndef QV_SM2_FIELD_H
#define QV_SM2_FIELD_H

#include <stdint.h>

#include "share/SM2/sm2_ct.h"

namespace qvsm2 {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

constexpr int kFeLimbs = 5;
constexpr uint64_t kLimbMask = (uint64_t(1) << 52) - 1;

struct Fe {
    uint64_t v[kFeLimbs];
};

// p as four 64-bit words, for the byte form's range check.
constexpr uint64_t kP0 = 0xFFFFFFFFFFFFFFFFull, kP1 = 0xFFFFFFFF00000000ull, kP2 = 0xFFFFFFFFFFFFFFFFull,
                   kP3 = 0xFFFFFFFEFFFFFFFFull;
// p in radix 2^52.
constexpr uint64_t kPLimb[kFeLimbs] = {0xFFFFFFFFFFFFFull, 0xFF00000000FFFull, 0xFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFull,
                                       0x0FFFFFFFEFFFFull};
// 64 p with every limb raised above 2^58 (the top one above 2^53) by borrowing from the next: added before a
// subtraction so that no limb goes below zero.
constexpr uint64_t kP64Borrowed[kFeLimbs] = {0x040FFFFFFFFFFFC0ull, 0x040C00000003FFBFull, 0x040FFFFFFFFFFFBFull,
                                             0x040FFFFFFFFFFFBFull, 0x003FFFFFFFBFFFBFull};
// The digits of m (p + 1): 2^44 - 2^12 subtracted one column up, 2^48 - 2^16 added four columns up. The
// same two constants fold a value's bits from 2^256 up: h 2^256 = h (2^224 + 2^96 - 2^64 + 1) mod p.
constexpr uint64_t kFold44 = (uint64_t(1) << 44) - (uint64_t(1) << 12);
constexpr uint64_t kFold48 = (uint64_t(1) << 48) - (uint64_t(1) << 16);

// 1, b and the generator's coordinates in Montgomery form; 2^520 mod p converts into the form.
constexpr Fe kFeOne = {{0x0000000000010ull, 0x0FFFFFFFF0000ull, 0x0000000000000ull, 0x0000000000000ull, 0x0000000100000ull}};
constexpr Fe kFeR2 = {{0x0020000000300ull, 0xFFFFFFFF00000ull, 0x0000100000002ull, 0x0200000001000ull, 0x0000004000000ull}};
constexpr Fe kFeB = {{0x30632BC0DD422ull, 0xB09B537AB70D2ull, 0xA51C3C71CF379ull, 0x2C8527981505Eull, 0x040FE188DA20Eull}};
constexpr Fe kFeGx = {{0x8990F418029E9ull, 0xE6CA6C04FD132ull, 0x24C3C33E7981Eull, 0xB05D6A1ED99ACull, 0x01167A5F71C13ull}};
constexpr Fe kFeGy = {{0x4E593C2D0DDD6ull, 0x8ED3295FA6135ull, 0x2A48F8C1F5E57ull, 0x5BD8D4CFB066Eull, 0x03CD65D4E1D73ull}};

// 32 big-endian bytes to four 64-bit words, least significant first, and back.
inline void Load256Be(uint64_t out[4], const uint8_t in[32]) {
    for (int i = 0; i < 4; ++i) {
        uint64_t w = 0;
        for (int j = 0; j < 8; ++j) w = (w << 8) | in[8 * (3 - i) + j];
        out[i] = w;
    }
}
inline void Store256Be(uint8_t out[32], const uint64_t in[4]) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) out[8 * (3 - i) + j] = uint8_t(in[i] >> (56 - 8 * j));
}

#define QV_SM2_INLINE inline __attribute__((always_inline))

// Carry and borrow chains on 64-bit words (the scalar code), written with comparisons: compilers turn these
// into add-with-carry sequences more readily than additions of 128-bit values.
QV_SM2_INLINE uint64_t AddCarry(uint64_t a, uint64_t b, uint64_t carryIn, uint64_t& carryOut) {
    uint64_t s = a + b;
    uint64_t c = s < a;
    uint64_t t = s + carryIn;
    carryOut = c | (t < s);
    return t;
}
QV_SM2_INLINE uint64_t SubBorrow(uint64_t a, uint64_t b, uint64_t borrowIn, uint64_t& borrowOut) {
    uint64_t d = a - b;
    uint64_t c = a < b;
    uint64_t t = d - borrowIn;
    borrowOut = c | (d < borrowIn);
    return t;
}

// A three-word column accumulator for products summed column by column.
struct Acc3 {
    uint64_t c0 = 0, c1 = 0, c2 = 0;
    QV_SM2_INLINE void MulAdd(uint64_t a, uint64_t b) {
        u128 t = u128(a) * b;
        uint64_t lo = uint64_t(t), hi = uint64_t(t >> 64);
        c0 += lo;
        hi += c0 < lo;
        c1 += hi;
        c2 += c1 < hi;
    }
    // Adds a * b twice (the cross products of a square).
    QV_SM2_INLINE void MulAdd2(uint64_t a, uint64_t b) {
        u128 t = u128(a) * b;
        uint64_t lo = uint64_t(t), hi = uint64_t(t >> 64);
        c2 += hi >> 63;
        hi = (hi << 1) | (lo >> 63);
        lo <<= 1;
        c0 += lo;
        hi += c0 < lo;
        c1 += hi;
        c2 += c1 < hi;
    }
    // The finished low word; the accumulator moves one column up.
    QV_SM2_INLINE uint64_t Shift() {
        uint64_t out = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
        return out;
    }
};

// Settles the carries of five limbs (each below 2^63) into 52-bit limbs, the top one taking the rest, and
// folds the bits from 2^256 up back into the low end. The result is normal.
QV_SM2_INLINE void FeCarryFold(Fe& r, uint64_t l0, uint64_t l1, uint64_t l2, uint64_t l3, uint64_t l4) {
    l1 += l0 >> 52;
    l0 &= kLimbMask;
    l2 += l1 >> 52;
    l1 &= kLimbMask;
    l3 += l2 >> 52;
    l2 &= kLimbMask;
    l4 += l3 >> 52;
    l3 &= kLimbMask;
    uint64_t h = l4 >> 48;
    r.v[0] = l0 + h;
    r.v[1] = l1 + h * kFold44;
    r.v[2] = l2;
    r.v[3] = l3;
    r.v[4] = (l4 & ((uint64_t(1) << 48) - 1)) + (h << 16);
}

// Lazy: the limbs are added, nothing is reduced (see the bounds above).
QV_SM2_INLINE void FeAdd(Fe& r, const Fe& a, const Fe& b) {
    for (int i = 0; i < kFeLimbs; ++i) r.v[i] = a.v[i] + b.v[i];
}

// a - b as a + 64 p - b, reduced to a normal value.
QV_SM2_INLINE void FeSub(Fe& r, const Fe& a, const Fe& b) {
    FeCarryFold(r, a.v[0] + kP64Borrowed[0] - b.v[0], a.v[1] + kP64Borrowed[1] - b.v[1],
                a.v[2] + kP64Borrowed[2] - b.v[2], a.v[3] + kP64Borrowed[3] - b.v[3],
                a.v[4] + kP64Borrowed[4] - b.v[4]);
}

QV_SM2_INLINE void FeNeg(Fe& r, const Fe& a) {
    const Fe zero = {{0, 0, 0, 0, 0}};
    FeSub(r, zero, a);
}

QV_SM2_INLINE i128 FeProduct(uint64_t a, uint64_t b) { return i128(u128(a) * b); }

// Montgomery multiplication, column by column in a signed 128-bit accumulator. Column i < 5 ends with its
// reduction multiplier m_i (its low 52 bits), whose multiple of p clears those bits and adds
// m_i (2^12 - 2^44) and m_i (2^48 - 2^16) to the columns i + 1 and i + 4.
QV_SM2_INLINE void FeMul(Fe& r, const Fe& a, const Fe& b) {
    const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
    i128 acc = FeProduct(a0, b0);
    uint64_t m0 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(a0, b1) + FeProduct(a1, b0) - FeProduct(m0, kFold44);
    uint64_t m1 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(a0, b2) + FeProduct(a1, b1) + FeProduct(a2, b0) - FeProduct(m1, kFold44);
    uint64_t m2 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(a0, b3) + FeProduct(a1, b2) + FeProduct(a2, b1) + FeProduct(a3, b0) - FeProduct(m2, kFold44);
    uint64_t m3 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(a0, b4) + FeProduct(a1, b3) + FeProduct(a2, b2) + FeProduct(a3, b1) + FeProduct(a4, b0) -
           FeProduct(m3, kFold44) + FeProduct(m0, kFold48);
    uint64_t m4 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(a1, b4) + FeProduct(a2, b3) + FeProduct(a3, b2) + FeProduct(a4, b1) - FeProduct(m4, kFold44) +
           FeProduct(m1, kFold48);
    uint64_t r0 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(a2, b4) + FeProduct(a3, b3) + FeProduct(a4, b2) + FeProduct(m2, kFold48);
    uint64_t r1 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(a3, b4) + FeProduct(a4, b3) + FeProduct(m3, kFold48);
    uint64_t r2 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(a4, b4) + FeProduct(m4, kFold48);
    uint64_t r3 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    FeCarryFold(r, r0, r1, r2, r3, uint64_t(acc));
}

// a^2: each cross product once, with one factor doubled.
QV_SM2_INLINE void FeSqr(Fe& r, const Fe& a) {
    const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const uint64_t d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2, d3 = 2 * a3;
    i128 acc = FeProduct(a0, a0);
    uint64_t m0 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(d0, a1) - FeProduct(m0, kFold44);
    uint64_t m1 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(d0, a2) + FeProduct(a1, a1) - FeProduct(m1, kFold44);
    uint64_t m2 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(d0, a3) + FeProduct(d1, a2) - FeProduct(m2, kFold44);
    uint64_t m3 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(d0, a4) + FeProduct(d1, a3) + FeProduct(a2, a2) - FeProduct(m3, kFold44) + FeProduct(m0, kFold48);
    uint64_t m4 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(d1, a4) + FeProduct(d2, a3) - FeProduct(m4, kFold44) + FeProduct(m1, kFold48);
    uint64_t r0 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(d2, a4) + FeProduct(a3, a3) + FeProduct(m2, kFold48);
    uint64_t r1 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(d3, a4) + FeProduct(m3, kFold48);
    uint64_t r2 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += FeProduct(a4, a4) + FeProduct(m4, kFold48);
    uint64_t r3 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    FeCarryFold(r, r0, r1, r2, r3, uint64_t(acc));
}

// n successive squarings.
QV_SM2_INLINE void FeSqrN(Fe& r, const Fe& a, int n) {
    FeSqr(r, a);
    for (int i = 1; i < n; ++i) FeSqr(r, r);
}

// The fully reduced value (limbs of exactly 52 bits, below p) of a sum of up to 16 normal values.
void FeCanonical(Fe& r, const Fe& a);
// All ones when a is zero (mod p).
uint64_t FeIsZero(const Fe& a);
// All ones when a == b (mod p).
uint64_t FeEqual(const Fe& a, const Fe& b);
// r = mask ? a : r.
inline void FeMove(Fe& r, const Fe& a, uint64_t mask) { CtMove(r.v, a.v, kFeLimbs, mask); }

// r = a^-1 (0 for 0), by Fermat's little theorem with a fixed addition chain for p - 2.
void FeInv(Fe& r, const Fe& a);

// From 32 big-endian bytes into Montgomery form. Returns all ones when the value is below p; otherwise r holds
// some value and the caller must refuse it.
uint64_t FeFromBytes(Fe& r, const uint8_t in[32]);
// From Montgomery form to 32 big-endian bytes.
void FeToBytes(uint8_t out[32], const Fe& a);
// The plain (not Montgomery), fully reduced value of a as four 64-bit words.
void FeToPlain(uint64_t out[4], const Fe& a);

}  // namespace qvsm2

#endif
