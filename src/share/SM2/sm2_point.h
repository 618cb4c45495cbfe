// Points of the recommended SM2 curve y^2 = x^3 - 3x + b and their multiples.
//
// Jacobian coordinates (X, Y, Z) stand for (X / Z^2, Y / Z^3); Z = 0 is the point at infinity. The curve has
// prime order n and a = -3, so doubling needs no special case. Additions come in two kinds: the constant-time
// ones used with secret scalars handle the point at infinity by masked selection, and the variable-time ones
// used with public scalars branch on every special case.
//
// Scalar multiplications:
//   MulBase       [k]G, constant time: a table of the multiples 1..32 of 2^(6i) G for each of the 43 six-bit
//                 windows (built once per process), one signed digit per window, every entry of a window
//                 read and the wanted one kept by mask; 43 mixed additions and no doubling.
//   MulPoint      [k]P, constant time: a table of P .. 16P (by doublings and mixed additions of P), signed
//                 five-bit windows from the top, five doublings and one masked table read per window.
//   MulBaseAndPointPublic  [s]G + [t]P for public s and t (verification): interleaved wNAF with a width-8
//                 table of odd multiples of G (built once per process) and a width-5 table for P.
// Scalars are below n (callers reduce them).
#ifndef QV_SM2_POINT_H
#define QV_SM2_POINT_H

#include <stdint.h>

#include "share/SM2/sm2_field.h"
#include "share/SM2/sm2_scalar.h"

namespace qvsm2 {

struct JPoint {
    Fe x, y, z;
};

struct APoint {
    Fe x, y;
};

void PointDouble(JPoint& r, const JPoint& a);
// Constant time; bInfinity (a mask) says that b stands for the point at infinity. a and b must differ unless
// one of them is at infinity: callers guarantee that by the way their scalars are split.
void PointAddAffineCt(JPoint& r, const JPoint& a, const APoint& b, uint64_t bInfinity);
// Constant time, any a and b: infinity on either side, a = -b and a = b (by computing the doubling as well).
void PointAddCt(JPoint& r, const JPoint& a, const JPoint& b);
// Variable time, any a and b.
void PointAddPublic(JPoint& r, const JPoint& a, const JPoint& b);

void MulBase(JPoint& r, const Sc& k);
void MulPoint(JPoint& r, const Sc& k, const APoint& p);
void MulBaseAndPointPublic(JPoint& r, const Sc& s, const Sc& t, const APoint& p);

// Affine form; returns all ones, or zero (and r = (0, 0)) for the point at infinity. Constant time.
uint64_t PointToAffine(APoint& r, const JPoint& a);
// Affine forms of two points with one inversion; all ones when both are finite, else zero (and both results
// (0, 0)). Constant time.
uint64_t PointsToAffine(APoint& ra, const JPoint& a, APoint& rb, const JPoint& b);
inline void PointFromAffine(JPoint& r, const APoint& a) {
    r.x = a.x;
    r.y = a.y;
    r.z = kFeOne;
}
// X || Y (32 big-endian bytes each). Returns all ones when both coordinates are below p and the point is on
// the curve; otherwise r is unusable.
uint64_t PointFromBytes(APoint& r, const uint8_t xy[64]);
void PointToBytes(uint8_t xy[64], const APoint& a);
// All ones when (x, y) satisfies the curve equation.
uint64_t PointOnCurve(const APoint& a);
// The generator.
inline APoint BasePoint() { return APoint{kFeGx, kFeGy}; }

}  // namespace qvsm2

#endif
