// Modular inversion for the two moduli of the curve (the field prime p and the group order n), in constant time:
// divsteps after Bernstein and Yang ("Fast constant-time gcd computation and modular inversion"). The field and
// scalar code convert their own forms to and from the plain integers used here.
#ifndef QV_SM2_INVERSE_H
#define QV_SM2_INVERSE_H

#include <stdint.h>

namespace qvsm2 {

// An odd modulus below 2^256 in radix 2^62, and -m^-1 mod 2^62.
struct Modulus62 {
    int64_t limb[5];
    uint64_t negInverse62;
};

extern const Modulus62 kModulusP;
extern const Modulus62 kModulusN;

// out = x^-1 mod m for 0 <= x < m (0 for 0); four 64-bit words, least significant first. out may be x.
void InverseMod(uint64_t out[4], const uint64_t x[4], const Modulus62& m);

}  // namespace qvsm2

#endif
