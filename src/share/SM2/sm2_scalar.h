// Arithmetic modulo the order n of the recommended SM2 curve's generator, for private keys, nonces and the
// signature values. Scalars are four 64-bit limbs, least significant first, plain (not Montgomery) values
// below n; multiplication goes through the Montgomery form internally. Constant time in the values, like
// the field code; outputs may alias inputs.
#ifndef QV_SM2_SCALAR_H
#define QV_SM2_SCALAR_H

#include <stddef.h>
#include <stdint.h>

#include "share/SM2/sm2_field.h"

namespace qvsm2 {

struct Sc {
    uint64_t v[4];
};

constexpr Sc kScN = {{0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull}};

// All ones when x < n.
uint64_t ScBelowN(const uint64_t x[4]);
// r = x mod n for any x below 2^256 (one subtraction, as 2^256 < 2n); top is a carry bit above x's limbs.
void ScReduceOnce(Sc& r, const uint64_t x[4], uint64_t top = 0);

void ScAdd(Sc& r, const Sc& a, const Sc& b);
void ScSub(Sc& r, const Sc& a, const Sc& b);
void ScMul(Sc& r, const Sc& a, const Sc& b);
// r = a^-1 mod n (0 for 0), in constant time.
void ScInv(Sc& r, const Sc& a);

// 32 big-endian bytes; returns all ones when the value is below n (r then holds it), else r holds it reduced.
uint64_t ScFromBytes(Sc& r, const uint8_t in[32]);
void ScToBytes(uint8_t out[32], const Sc& a);
// A big-endian integer of any length, reduced mod n (a digest e).
void ScFromBytesReduced(Sc& r, const uint8_t* in, size_t len);

inline uint64_t ScIsZero(const Sc& a) { return CtIsZero(a.v[0] | a.v[1] | a.v[2] | a.v[3]); }
inline void ScMove(Sc& r, const Sc& a, uint64_t mask) { CtMove(r.v, a.v, 4, mask); }

}  // namespace qvsm2

#endif
