// Scalars modulo n: Montgomery multiplication with -n^-1 mod 2^64, inversion by divsteps (sm2_inverse.h).
#include "share/SM2/sm2_scalar.h"

#include "share/SM2/sm2_inverse.h"

namespace qvsm2 {

namespace {

constexpr uint64_t kN0 = 0x327F9E8872350975ull;  // -n^-1 mod 2^64
// 2^512 mod n, to enter the Montgomery form.
constexpr Sc kScR2 = {{0x901192AF7C114F20ull, 0x3464504ADE6FA2FAull, 0x620FC84C3AFFE0D4ull, 0x1EB5E412A22B3D3Bull}};

// x - n over four limbs; returns the borrow (1 when x < n).
uint64_t SubN(uint64_t d[4], const uint64_t x[4]) {
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) d[i] = SubBorrow(x[i], kScN.v[i], borrow, borrow);
    return borrow;
}

// r = a * b / 2^256 mod n for a, b below n: product scanning, the reduction multiplier of column i being
// its low word times -n^-1.
void MontMul(Sc& r, const Sc& a, const Sc& b) {
    Acc3 acc;
    uint64_t m[4], out[4];
    for (int col = 0; col < 8; ++col) {
        int lo = col < 4 ? 0 : col - 3, hi = col < 4 ? col : 3;
        for (int i = lo; i <= hi; ++i) acc.MulAdd(a.v[i], b.v[col - i]);
        for (int i = lo; i < (col < 4 ? col : 4); ++i) acc.MulAdd(m[i], kScN.v[col - i]);
        if (col < 4) {
            m[col] = acc.c0 * kN0;
            acc.MulAdd(m[col], kScN.v[0]);
            acc.Shift();
        } else {
            out[col - 4] = acc.Shift();
        }
    }
    ScReduceOnce(r, out, acc.c0);
}

}  // namespace

uint64_t ScBelowN(const uint64_t x[4]) {
    uint64_t d[4];
    return CtMask(SubN(d, x));
}

void ScReduceOnce(Sc& r, const uint64_t x[4], uint64_t top) {
    uint64_t d[4];
    uint64_t keep = CtMask(SubN(d, x) & (top ^ 1));
    for (int i = 0; i < 4; ++i) r.v[i] = (x[i] & keep) | (d[i] & ~keep);
}

void ScAdd(Sc& r, const Sc& a, const Sc& b) {
    uint64_t s[4], carry = 0;
    for (int i = 0; i < 4; ++i) s[i] = AddCarry(a.v[i], b.v[i], carry, carry);
    ScReduceOnce(r, s, carry);
}

void ScSub(Sc& r, const Sc& a, const Sc& b) {
    uint64_t d[4], borrow = 0, carry = 0;
    for (int i = 0; i < 4; ++i) d[i] = SubBorrow(a.v[i], b.v[i], borrow, borrow);
    uint64_t mask = CtMask(borrow);
    for (int i = 0; i < 4; ++i) r.v[i] = AddCarry(d[i], kScN.v[i] & mask, carry, carry);
}

void ScMul(Sc& r, const Sc& a, const Sc& b) {
    // a * b / 2^256, then * 2^512 / 2^256.
    Sc t;
    MontMul(t, a, b);
    MontMul(r, t, kScR2);
}

void ScInv(Sc& r, const Sc& a) { InverseMod(r.v, a.v, kModulusN); }

uint64_t ScFromBytes(Sc& r, const uint8_t in[32]) {
    uint64_t x[4];
    Load256Be(x, in);
    uint64_t below = ScBelowN(x);
    ScReduceOnce(r, x);
    return below;
}

void ScToBytes(uint8_t out[32], const Sc& a) { Store256Be(out, a.v); }

void ScFromBytesReduced(Sc& r, const uint8_t* in, size_t len) {
    // Horner over 32-byte chunks, the first one short: acc = acc * 2^256 + chunk (mod n). Multiplying by
    // 2^256 is a Montgomery multiplication by 2^512.
    Sc acc = {{0, 0, 0, 0}};
    size_t first = len % 32;
    if (first == 0 && len) first = 32;
    size_t pos = 0;
    while (pos < len) {
        size_t take = pos == 0 ? first : 32;
        uint8_t chunk[32] = {0};
        for (size_t i = 0; i < take; ++i) chunk[32 - take + i] = in[pos + i];
        Sc part;
        ScFromBytes(part, chunk);
        if (pos) MontMul(acc, acc, kScR2);
        ScAdd(acc, acc, part);
        pos += take;
    }
    r = acc;
}

}  // namespace qvsm2
