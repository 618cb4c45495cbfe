// Arithmetic modulo the prime p = 2^256 - 2^224 - 2^96 + 2^64 - 1 of the recommended SM2 curve.
//
// An element is four 64-bit limbs, least significant first, in Montgomery form (a stands for a * 2^256 mod p)
// and always fully reduced, so equal values have equal limbs. Products use unsigned __int128. Because
// p = -1 mod 2^64, each Montgomery reduction step uses the low limb itself as its multiplier, and adding that
// multiple of p is adding m * (p + 1) / 2^64, a three-limb constant. Every function runs in time independent of
// the values: no branch and no memory index depends on them. Outputs may alias inputs.
#ifndef QV_SM2_FIELD_H
#define QV_SM2_FIELD_H

#include <stdint.h>

#include "share/SM2/sm2_ct.h"

namespace qvsm2 {

__extension__ typedef unsigned __int128 u128;

struct Fe {
    uint64_t v[4];
};

constexpr uint64_t kP0 = 0xFFFFFFFFFFFFFFFFull, kP1 = 0xFFFFFFFF00000000ull, kP2 = 0xFFFFFFFFFFFFFFFFull,
                   kP3 = 0xFFFFFFFEFFFFFFFFull;
// (p + 1) / 2^64
constexpr uint64_t kPc0 = 0xFFFFFFFF00000001ull, kPc1 = 0xFFFFFFFFFFFFFFFFull, kPc2 = 0xFFFFFFFEFFFFFFFFull;

// 1, b and the generator's coordinates in Montgomery form; 2^512 mod p converts into the form.
constexpr Fe kFeOne = {{0x0000000000000001ull, 0x00000000FFFFFFFFull, 0x0000000000000000ull, 0x0000000100000000ull}};
constexpr Fe kFeR2 = {{0x0000000200000003ull, 0x00000002FFFFFFFFull, 0x0000000100000001ull, 0x0000000400000002ull}};
constexpr Fe kFeB = {{0x90D230632BC0DD42ull, 0x71CF379AE9B537ABull, 0x527981505EA51C3Cull, 0x240FE188BA20E2C8ull}};
constexpr Fe kFeGx = {{0x61328990F418029Eull, 0x3E7981EDDCA6C050ull, 0xD6A1ED99AC24C3C3ull, 0x91167A5EE1C13B05ull}};
constexpr Fe kFeGy = {{0xC1354E593C2D0DDDull, 0xC1F5E5788D3295FAull, 0x8D4CFB066E2A48F8ull, 0x63CD65D481D735BDull}};

// 32 big-endian bytes to four limbs, least significant first, and back.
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

// Carry and borrow chains written with comparisons: compilers turn these into add-with-carry sequences more
// readily than additions of 128-bit values.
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

// r = x - p when x (with carry bit `top` above its four limbs) is p or more, else x; x < 2p.
QV_SM2_INLINE void FeReduceOnce(Fe& r, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t top) {
    uint64_t borrow;
    uint64_t d0 = SubBorrow(x0, kP0, 0, borrow);
    uint64_t d1 = SubBorrow(x1, kP1, borrow, borrow);
    uint64_t d2 = SubBorrow(x2, kP2, borrow, borrow);
    uint64_t d3 = SubBorrow(x3, kP3, borrow, borrow);
    // Keep x only when it is below p: no carry out and the subtraction borrowed.
    uint64_t keep = CtMask(borrow & (top ^ 1));
    r.v[0] = (x0 & keep) | (d0 & ~keep);
    r.v[1] = (x1 & keep) | (d1 & ~keep);
    r.v[2] = (x2 & keep) | (d2 & ~keep);
    r.v[3] = (x3 & keep) | (d3 & ~keep);
}

QV_SM2_INLINE void FeAdd(Fe& r, const Fe& a, const Fe& b) {
    uint64_t carry;
    uint64_t s0 = AddCarry(a.v[0], b.v[0], 0, carry);
    uint64_t s1 = AddCarry(a.v[1], b.v[1], carry, carry);
    uint64_t s2 = AddCarry(a.v[2], b.v[2], carry, carry);
    uint64_t s3 = AddCarry(a.v[3], b.v[3], carry, carry);
    FeReduceOnce(r, s0, s1, s2, s3, carry);
}

QV_SM2_INLINE void FeSub(Fe& r, const Fe& a, const Fe& b) {
    uint64_t borrow;
    uint64_t d0 = SubBorrow(a.v[0], b.v[0], 0, borrow);
    uint64_t d1 = SubBorrow(a.v[1], b.v[1], borrow, borrow);
    uint64_t d2 = SubBorrow(a.v[2], b.v[2], borrow, borrow);
    uint64_t d3 = SubBorrow(a.v[3], b.v[3], borrow, borrow);
    // A borrow means a < b: add p back.
    uint64_t mask = CtMask(borrow), carry;
    r.v[0] = AddCarry(d0, kP0 & mask, 0, carry);
    r.v[1] = AddCarry(d1, kP1 & mask, carry, carry);
    r.v[2] = AddCarry(d2, kP2 & mask, carry, carry);
    r.v[3] = AddCarry(d3, kP3 & mask, carry, carry);
}

QV_SM2_INLINE void FeNeg(Fe& r, const Fe& a) {
    const Fe zero = {{0, 0, 0, 0}};
    FeSub(r, zero, a);
}

// Montgomery multiplication, column by column (product scanning). Column i < 4 ends with the reduction
// multiplier m_i = its low word: adding m_i p clears that word (p = -1 mod 2^64) and adds m_i (p + 1) / 2^64
// to the columns above, so the reduction needs three products per multiplier instead of four.
QV_SM2_INLINE void FeMul(Fe& r, const Fe& a, const Fe& b) {
    const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
    const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3];
    Acc3 acc;
    acc.MulAdd(a0, b0);
    uint64_t m0 = acc.Shift();
    acc.MulAdd(a0, b1);
    acc.MulAdd(a1, b0);
    acc.MulAdd(m0, kPc0);
    uint64_t m1 = acc.Shift();
    acc.MulAdd(a0, b2);
    acc.MulAdd(a1, b1);
    acc.MulAdd(a2, b0);
    acc.MulAdd(m0, kPc1);
    acc.MulAdd(m1, kPc0);
    uint64_t m2 = acc.Shift();
    acc.MulAdd(a0, b3);
    acc.MulAdd(a1, b2);
    acc.MulAdd(a2, b1);
    acc.MulAdd(a3, b0);
    acc.MulAdd(m0, kPc2);
    acc.MulAdd(m1, kPc1);
    acc.MulAdd(m2, kPc0);
    uint64_t m3 = acc.Shift();
    acc.MulAdd(a1, b3);
    acc.MulAdd(a2, b2);
    acc.MulAdd(a3, b1);
    acc.MulAdd(m1, kPc2);
    acc.MulAdd(m2, kPc1);
    acc.MulAdd(m3, kPc0);
    uint64_t r0 = acc.Shift();
    acc.MulAdd(a2, b3);
    acc.MulAdd(a3, b2);
    acc.MulAdd(m2, kPc2);
    acc.MulAdd(m3, kPc1);
    uint64_t r1 = acc.Shift();
    acc.MulAdd(a3, b3);
    acc.MulAdd(m3, kPc2);
    uint64_t r2 = acc.Shift();
    FeReduceOnce(r, r0, r1, r2, acc.c0, acc.c1);
}

// a^2: the six cross products once, doubled, and the same reduction.
QV_SM2_INLINE void FeSqr(Fe& r, const Fe& a) {
    const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
    Acc3 acc;
    acc.MulAdd(a0, a0);
    uint64_t m0 = acc.Shift();
    acc.MulAdd2(a0, a1);
    acc.MulAdd(m0, kPc0);
    uint64_t m1 = acc.Shift();
    acc.MulAdd2(a0, a2);
    acc.MulAdd(a1, a1);
    acc.MulAdd(m0, kPc1);
    acc.MulAdd(m1, kPc0);
    uint64_t m2 = acc.Shift();
    acc.MulAdd2(a0, a3);
    acc.MulAdd2(a1, a2);
    acc.MulAdd(m0, kPc2);
    acc.MulAdd(m1, kPc1);
    acc.MulAdd(m2, kPc0);
    uint64_t m3 = acc.Shift();
    acc.MulAdd2(a1, a3);
    acc.MulAdd(a2, a2);
    acc.MulAdd(m1, kPc2);
    acc.MulAdd(m2, kPc1);
    acc.MulAdd(m3, kPc0);
    uint64_t r0 = acc.Shift();
    acc.MulAdd2(a2, a3);
    acc.MulAdd(m2, kPc2);
    acc.MulAdd(m3, kPc1);
    uint64_t r1 = acc.Shift();
    acc.MulAdd(a3, a3);
    acc.MulAdd(m3, kPc2);
    uint64_t r2 = acc.Shift();
    FeReduceOnce(r, r0, r1, r2, acc.c0, acc.c1);
}

// n successive squarings.
QV_SM2_INLINE void FeSqrN(Fe& r, const Fe& a, int n) {
    FeSqr(r, a);
    for (int i = 1; i < n; ++i) FeSqr(r, r);
}

// All ones when a is zero.
inline uint64_t FeIsZero(const Fe& a) { return CtIsZero(a.v[0] | a.v[1] | a.v[2] | a.v[3]); }
// All ones when a == b.
inline uint64_t FeEqual(const Fe& a, const Fe& b) {
    return CtIsZero((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3]));
}
// r = mask ? a : r.
inline void FeMove(Fe& r, const Fe& a, uint64_t mask) { CtMove(r.v, a.v, 4, mask); }

// r = a^-1 (0 for 0), by Fermat's little theorem with a fixed addition chain for p - 2.
void FeInv(Fe& r, const Fe& a);

// From 32 big-endian bytes into Montgomery form. Returns all ones when the value is below p; otherwise r holds
// the value reduced once and the caller must refuse it.
uint64_t FeFromBytes(Fe& r, const uint8_t in[32]);
// From Montgomery form to 32 big-endian bytes.
void FeToBytes(uint8_t out[32], const Fe& a);
// The plain (not Montgomery) value of a as limbs.
void FeToPlain(uint64_t out[4], const Fe& a);

}  // namespace qvsm2

#endif
