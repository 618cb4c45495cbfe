// Arithmetic modulo the prime p = 2^256 - 2^224 - 2^96 + 2^64 - 1 of the recommended SM2 curve.
//
// An element is five limbs of 52 bits (radix 2^52, least significant first) in Montgomery form with R = 2^260:
// the limbs of a stand for a * 2^260 mod p. The limbs leave headroom, so a sum is five plain additions and
// carries are settled only where a value is reduced. Bounds, in terms of "normal" values (every limb below
// 2^53, the top one below 2^49), which FeMul, FeSqr, FeSub and FeNeg return:
//   FeAdd     adds limb by limb; its result is a sum of normal values.
//   FeMul, FeSqr   accept sums of up to 16 normal values.
//   FeMulSub  a b - c d with one reduction; its bounds are at its declaration.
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

// Lazy: the limbs are added, nothing is reduced (see the bounds above). Written out limb by limb, as are the
// other short limb loops of the hot paths: left as loops, they are vectorised into a mix of vector and scalar
// accesses to the same limbs, which costs more than it saves.
QV_SM2_INLINE void FeAdd(Fe& r, const Fe& a, const Fe& b) {
    r.v[0] = a.v[0] + b.v[0];
    r.v[1] = a.v[1] + b.v[1];
    r.v[2] = a.v[2] + b.v[2];
    r.v[3] = a.v[3] + b.v[3];
    r.v[4] = a.v[4] + b.v[4];
}

// Settles limbs below 2^59 (the top one below 2^55) into a normal value. Each limb passes its carry one limb up
// in the same step, not along a chain, so limbs 0 to 3 end below 2^52 + 2^8; the top limb's bits from 2^48 up
// (h <= 2^7) fold back as h (2^224 + 2^96 - 2^64 + 1), which adds less than 2^51.01 to limb 1.
QV_SM2_INLINE void FeSettle(Fe& r, uint64_t l0, uint64_t l1, uint64_t l2, uint64_t l3, uint64_t l4) {
    uint64_t n4 = l4 + (l3 >> 52);
    uint64_t h = n4 >> 48;
    r.v[0] = (l0 & kLimbMask) + h;
    r.v[1] = (l1 & kLimbMask) + (l0 >> 52) + h * kFold44;
    r.v[2] = (l2 & kLimbMask) + (l1 >> 52);
    r.v[3] = (l3 & kLimbMask) + (l2 >> 52);
    r.v[4] = (n4 & ((uint64_t(1) << 48) - 1)) + (h << 16);
}

// a - b as a + 64 p - b, reduced to a normal value: for sums of up to 16 normal values the limbs stay within
// FeSettle's bounds (below 2^57 + 2^58.02, the top one below 2^53 + 2^54).
QV_SM2_INLINE void FeSub(Fe& r, const Fe& a, const Fe& b) {
    FeSettle(r, a.v[0] + kP64Borrowed[0] - b.v[0], a.v[1] + kP64Borrowed[1] - b.v[1],
             a.v[2] + kP64Borrowed[2] - b.v[2], a.v[3] + kP64Borrowed[3] - b.v[3],
             a.v[4] + kP64Borrowed[4] - b.v[4]);
}

QV_SM2_INLINE void FeNeg(Fe& r, const Fe& a) {
    const Fe zero = {{0, 0, 0, 0, 0}};
    FeSub(r, zero, a);
}

QV_SM2_INLINE i128 FeProduct(uint64_t a, uint64_t b) { return i128(u128(a) * b); }

// The Montgomery reduction that every product shares, column by column in a signed 128-bit accumulator.
// column(k) is the sum of the products whose limb indices add up to k (0 <= k <= 8). Column k < 5 ends with its
// reduction multiplier m_k (its low 52 bits), whose multiple of p clears those bits and adds m_k (2^12 - 2^44)
// and m_k (2^48 - 2^16) to the columns k + 1 and k + 4. Leaves (sum + M p) / 2^260 as four exact 52-bit limbs
// and a top limb that takes the rest (signed when the sum can be negative).
template <class Column>
QV_SM2_INLINE void FeReduce(const Column& column, uint64_t& r0, uint64_t& r1, uint64_t& r2, uint64_t& r3,
                            uint64_t& top) {
    i128 acc = column(0);
    uint64_t m0 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += column(1) - FeProduct(m0, kFold44);
    uint64_t m1 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += column(2) - FeProduct(m1, kFold44);
    uint64_t m2 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += column(3) - FeProduct(m2, kFold44);
    uint64_t m3 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += column(4) - FeProduct(m3, kFold44) + FeProduct(m0, kFold48);
    uint64_t m4 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += column(5) - FeProduct(m4, kFold44) + FeProduct(m1, kFold48);
    r0 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += column(6) + FeProduct(m2, kFold48);
    r1 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += column(7) + FeProduct(m3, kFold48);
    r2 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    acc += column(8) + FeProduct(m4, kFold48);
    r3 = uint64_t(acc) & kLimbMask;
    acc >>= 52;
    top = uint64_t(acc);
}

// Column k of a b, written out: as a loop the compiler schedules it worse.
QV_SM2_INLINE i128 FeMulColumn(const Fe& a, const Fe& b, int k) {
    const uint64_t* x = a.v;
    const uint64_t* y = b.v;
    switch (k) {
    case 0: return FeProduct(x[0], y[0]);
    case 1: return FeProduct(x[0], y[1]) + FeProduct(x[1], y[0]);
    case 2: return FeProduct(x[0], y[2]) + FeProduct(x[1], y[1]) + FeProduct(x[2], y[0]);
    case 3: return FeProduct(x[0], y[3]) + FeProduct(x[1], y[2]) + FeProduct(x[2], y[1]) + FeProduct(x[3], y[0]);
    case 4:
        return FeProduct(x[0], y[4]) + FeProduct(x[1], y[3]) + FeProduct(x[2], y[2]) + FeProduct(x[3], y[1]) +
               FeProduct(x[4], y[0]);
    case 5: return FeProduct(x[1], y[4]) + FeProduct(x[2], y[3]) + FeProduct(x[3], y[2]) + FeProduct(x[4], y[1]);
    case 6: return FeProduct(x[2], y[4]) + FeProduct(x[3], y[3]) + FeProduct(x[4], y[2]);
    case 7: return FeProduct(x[3], y[4]) + FeProduct(x[4], y[3]);
    default: return FeProduct(x[4], y[4]);
    }
}

QV_SM2_INLINE void FeMul(Fe& r, const Fe& a, const Fe& b) {
    uint64_t r0, r1, r2, r3, top;
    FeReduce([&](int k) { return FeMulColumn(a, b, k); }, r0, r1, r2, r3, top);
    FeCarryFold(r, r0, r1, r2, r3, top);
}

// a^2: each cross product once, with one factor doubled.
QV_SM2_INLINE void FeSqr(Fe& r, const Fe& a) {
    const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const uint64_t d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2, d3 = 2 * a3;
    auto column = [&](int k) -> i128 {
        switch (k) {
        case 0: return FeProduct(a0, a0);
        case 1: return FeProduct(d0, a1);
        case 2: return FeProduct(d0, a2) + FeProduct(a1, a1);
        case 3: return FeProduct(d0, a3) + FeProduct(d1, a2);
        case 4: return FeProduct(d0, a4) + FeProduct(d1, a3) + FeProduct(a2, a2);
        case 5: return FeProduct(d1, a4) + FeProduct(d2, a3);
        case 6: return FeProduct(d2, a4) + FeProduct(a3, a3);
        case 7: return FeProduct(d3, a4);
        default: return FeProduct(a4, a4);
        }
    };
    uint64_t r0, r1, r2, r3, top;
    FeReduce(column, r0, r1, r2, r3, top);
    FeCarryFold(r, r0, r1, r2, r3, top);
}

// 8 p in radix 2^52, added to a result that may be negative before it is settled.
constexpr uint64_t kP8Limb[kFeLimbs] = {8 * kPLimb[0], 8 * kPLimb[1], 8 * kPLimb[2], 8 * kPLimb[3], 8 * kPLimb[4]};

// a b - c d with one reduction instead of two and a subtraction, for a b < 2^521 and c d < 7p 2^260 (each side
// a product of sums of a few normal values). The reduced difference lies above -7p and its top limb above
// -7 2^48 - 1, so adding 8p leaves every limb non-negative and within FeSettle's bounds. The result is normal.
QV_SM2_INLINE void FeMulSub(Fe& r, const Fe& a, const Fe& b, const Fe& c, const Fe& d) {
    uint64_t r0, r1, r2, r3, top;
    FeReduce([&](int k) { return FeMulColumn(a, b, k) - FeMulColumn(c, d, k); }, r0, r1, r2, r3, top);
    FeSettle(r, r0 + kP8Limb[0], r1 + kP8Limb[1], r2 + kP8Limb[2], r3 + kP8Limb[3], top + kP8Limb[4]);
}

// The fully reduced value (limbs of exactly 52 bits, below p) of a sum of up to 16 normal values.
void FeCanonical(Fe& r, const Fe& a);
// All ones when a is zero (mod p).
uint64_t FeIsZero(const Fe& a);
// All ones when a == b (mod p).
uint64_t FeEqual(const Fe& a, const Fe& b);
// r = mask ? a : r.
QV_SM2_INLINE void FeMove(Fe& r, const Fe& a, uint64_t mask) {
    r.v[0] ^= mask & (a.v[0] ^ r.v[0]);
    r.v[1] ^= mask & (a.v[1] ^ r.v[1]);
    r.v[2] ^= mask & (a.v[2] ^ r.v[2]);
    r.v[3] ^= mask & (a.v[3] ^ r.v[3]);
    r.v[4] ^= mask & (a.v[4] ^ r.v[4]);
}

// r = a^-1 (0 for 0) for a sum of up to 16 normal values, in constant time (divsteps, sm2_inverse.h).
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
