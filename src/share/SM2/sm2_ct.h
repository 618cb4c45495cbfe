// Constant-time helpers of the SM2 arithmetic: all-ones / all-zero masks made from values without a branch,
// and the marks that say where a value derived from a secret becomes public.
//
// The curve code never branches on, or indexes memory with, a value derived from a private key or a nonce.
// Where the algorithm itself publishes such a value (a signature, C1, a plaintext whose check value matched,
// or the single bit "this nonce must be drawn again"), the code says so with Sm2Declassify. In the build of
// the constant-time test (QV_SM2_CT_CHECK) that tells valgrind's memcheck the bytes are now defined, so any
// other use of secret data in a branch or an address shows up as an error; elsewhere it costs nothing.
#ifndef QV_SM2_CT_H
#define QV_SM2_CT_H

#include <stddef.h>
#include <stdint.h>

#ifdef QV_SM2_CT_CHECK
#include <valgrind/memcheck.h>
#endif

namespace qvsm2 {

inline void Sm2Declassify(const void* p, size_t len) {
#ifdef QV_SM2_CT_CHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(p, len);
#else
    (void)p;
    (void)len;
#endif
}

// Keeps the optimiser from seeing that a mask is 0 or all ones, so that it cannot turn the selection it
// drives back into a branch. The statement is empty: no instruction is emitted on any target.
inline uint64_t CtHide(uint64_t x) {
    __asm__("" : "+r"(x));
    return x;
}

// All ones when x is zero, else zero.
inline uint64_t CtIsZero(uint64_t x) { return CtHide(((~x & (x - 1)) >> 63) * ~uint64_t(0)); }
// All ones when bit is 1, zero when it is 0 (bit must be 0 or 1).
inline uint64_t CtMask(uint64_t bit) { return CtHide(uint64_t(0) - bit); }
// All ones when a == b.
inline uint64_t CtEq(uint64_t a, uint64_t b) { return CtIsZero(a ^ b); }

// r = mask ? a : r for n words.
inline void CtMove(uint64_t* r, const uint64_t* a, size_t n, uint64_t mask) {
    for (size_t i = 0; i < n; ++i) r[i] ^= mask & (a[i] ^ r[i]);
}

// Clears memory that held secrets; the compiler may not drop the stores as dead.
inline void CtWipe(void* p, size_t len) {
    volatile uint8_t* q = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < len; ++i) q[i] = 0;
}

// The declassified truth of a mask: used where the algorithm publishes the outcome anyway.
inline bool CtPublicBool(uint64_t mask) {
    Sm2Declassify(&mask, sizeof mask);
    return mask != 0;
}

}  // namespace qvsm2

#endif
