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

uint64_t FeFromBytes(Fe& r, const uint8_t in[32]) {
    uint64_t x[4];
    Load256Be(x, in);
    // Subtracting p borrows exactly when the value is below p.
    uint64_t borrow;
    SubBorrow(x[0], kP0, 0, borrow);
    SubBorrow(x[1], kP1, borrow, borrow);
    SubBorrow(x[2], kP2, borrow, borrow);
    SubBorrow(x[3], kP3, borrow, borrow);
    uint64_t canonical = CtMask(borrow);
    Fe plain;
    FeReduceOnce(plain, x[0], x[1], x[2], x[3], 0);
    FeMul(r, plain, kFeR2);
    return canonical;
}

void FeToPlain(uint64_t out[4], const Fe& a) {
    // A Montgomery product with the plain 1 leaves a / 2^256, the plain value.
    const Fe one = {{1, 0, 0, 0}};
    Fe plain;
    FeMul(plain, a, one);
    for (int i = 0; i < 4; ++i) out[i] = plain.v[i];
}

void FeToBytes(uint8_t out[32], const Fe& a) {
    uint64_t plain[4];
    FeToPlain(plain, a);
    Store256Be(out, plain);
}

}  // namespace qvsm2
