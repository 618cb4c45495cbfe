// Inversion by divsteps. f = m and g = x go through 12 batches of 62 divsteps (744 steps: enough for any pair of
// 256-bit inputs, which need at most 741); each batch works on the low 64 bits of f and g only and yields a
// transition matrix T with (f, g) <- T (f, g) / 2^62, which is then applied to the full f and g and, modulo m, to
// d and e, kept such that f = d x and g = e x (mod m). At the end g = 0 and f = +-1, so x^-1 = +-d; for x = 0,
// f stays m and d stays 0. Every step runs the same instructions whatever the values: the choices are masks.
#include "share/SM2/sm2_inverse.h"

#include "share/SM2/sm2_field.h"

namespace qvsm2 {

const Modulus62 kModulusP = {
    {0x3FFFFFFFFFFFFFFFll, 0x3FFFFFFC00000003ll, 0x3FFFFFFFFFFFFFFFll, 0x3FFFFFBFFFFFFFFFll, 0xFFll}, 1};
const Modulus62 kModulusN = {
    {0x13BBF40939D54123ll, 0x080F7DAC871814ADll, 0x3FFFFFFFFFFFFFF7ll, 0x3FFFFFBFFFFFFFFFll, 0xFFll},
    0x327F9E8872350975ull};

namespace {

constexpr int kBatches = 12;
constexpr int kBatchSteps = 62;
constexpr uint64_t kMask62 = (uint64_t(1) << 62) - 1;

// A signed integer in radix 2^62: limbs 0 to 3 in [0, 2^62), the top one signed.
struct Signed62 {
    int64_t v[5];
};

struct Transition {
    int64_t u, v, q, r;
};

// 62 divsteps from delta on the low 64 bits of f (odd) and g. Each step: when delta > 0 and g is odd,
// (delta, f, g) <- (1 - delta, g, (g - f) / 2); else (1 + delta, f, (g + (g mod 2) f) / 2). The matrix follows,
// its f row doubled in every step, so that (f, g) 2^62 = T (f0, g0) at the end; each row's entries add up to at
// most 2^62 in size.
int64_t Divsteps62(int64_t delta, uint64_t f, uint64_t g, Transition& t) {
    uint64_t u = 1, v = 0, q = 0, r = 1;
    for (int i = 0; i < kBatchSteps; ++i) {
        uint64_t odd = 0 - (g & 1);
        uint64_t swap = odd & (0 - (uint64_t(-delta) >> 63));
        // On a swap the g row first takes g - f, and the f row then adds it, which leaves the old g.
        g += ((f ^ swap) - swap) & odd;
        q += ((u ^ swap) - swap) & odd;
        r += ((v ^ swap) - swap) & odd;
        f += g & swap;
        u += q & swap;
        v += r & swap;
        delta = int64_t((uint64_t(delta) ^ swap) - swap) + 1;
        g >>= 1;
        u <<= 1;
        v <<= 1;
    }
    t = Transition{int64_t(u), int64_t(v), int64_t(q), int64_t(r)};
    return delta;
}

// (a, b) <- T (a, b) / 2^62. For (f, g), modulus is null and the division is exact. For (d, e) it works modulo m:
// adding k m, with k the low 62 bits of a row's sum times -m^-1, makes the row divisible. A batch grows |d| and
// |e| by less than m; from 0 and 1 they stay below 13m.
void ApplyTransition(Signed62& a, Signed62& b, const Transition& t, const Modulus62* modulus) {
    i128 ca = i128(t.u) * a.v[0] + i128(t.v) * b.v[0];
    i128 cb = i128(t.q) * a.v[0] + i128(t.r) * b.v[0];
    int64_t ka = 0, kb = 0;
    const int64_t* m = modulus ? modulus->limb : nullptr;
    if (modulus) {  // which pair is updated, not a value
        ka = int64_t((uint64_t(ca) * modulus->negInverse62) & kMask62);
        kb = int64_t((uint64_t(cb) * modulus->negInverse62) & kMask62);
        ca += i128(ka) * m[0];
        cb += i128(kb) * m[0];
    }
    ca >>= 62;
    cb >>= 62;
    for (int i = 1; i < 5; ++i) {
        ca += i128(t.u) * a.v[i] + i128(t.v) * b.v[i];
        cb += i128(t.q) * a.v[i] + i128(t.r) * b.v[i];
        if (modulus) {
            ca += i128(ka) * m[i];
            cb += i128(kb) * m[i];
        }
        a.v[i - 1] = int64_t(uint64_t(ca) & kMask62);
        b.v[i - 1] = int64_t(uint64_t(cb) & kMask62);
        ca >>= 62;
        cb >>= 62;
    }
    a.v[4] = int64_t(ca);
    b.v[4] = int64_t(cb);
}

// r = a - k m, settled; all ones when it is negative.
uint64_t SubtractMultiple(Signed62& r, const Signed62& a, const Modulus62& m, int64_t k) {
    i128 carry = 0;
    for (int i = 0; i < 5; ++i) {
        carry += i128(a.v[i]) - i128(k) * m.limb[i];
        r.v[i] = i < 4 ? int64_t(uint64_t(carry) & kMask62) : int64_t(carry);
        carry >>= 62;
    }
    return 0 - (uint64_t(r.v[4]) >> 63);
}

}  // namespace

void InverseMod(uint64_t out[4], const uint64_t x[4], const Modulus62& m) {
    Signed62 f, g, d = {{0, 0, 0, 0, 0}}, e = {{1, 0, 0, 0, 0}};
    for (int i = 0; i < 5; ++i) f.v[i] = m.limb[i];
    g.v[0] = int64_t(x[0] & kMask62);
    g.v[1] = int64_t(((x[0] >> 62) | (x[1] << 2)) & kMask62);
    g.v[2] = int64_t(((x[1] >> 60) | (x[2] << 4)) & kMask62);
    g.v[3] = int64_t(((x[2] >> 58) | (x[3] << 6)) & kMask62);
    g.v[4] = int64_t(x[3] >> 56);
    int64_t delta = 1;
    for (int batch = 0; batch < kBatches; ++batch) {
        Transition t;
        delta = Divsteps62(delta, uint64_t(f.v[0]) | (uint64_t(f.v[1]) << 62),
                           uint64_t(g.v[0]) | (uint64_t(g.v[1]) << 62), t);
        ApplyTransition(f, g, t, nullptr);
        ApplyTransition(d, e, t, &m);
    }
    // d times the sign of f, plus 16m, lies in (3m, 29m); subtracting 16m, 8m, .., m where the difference is not
    // negative leaves it in [0, m).
    uint64_t negative = 0 - (uint64_t(f.v[4]) >> 63);
    Signed62 value, lower;
    for (int i = 0; i < 5; ++i) value.v[i] = int64_t((uint64_t(d.v[i]) ^ negative) - negative);
    SubtractMultiple(value, value, m, -16);
    for (int64_t k = 16; k >= 1; k /= 2) {
        uint64_t keep = SubtractMultiple(lower, value, m, k);
        for (int i = 0; i < 5; ++i) value.v[i] = int64_t((uint64_t(value.v[i]) & keep) | (uint64_t(lower.v[i]) & ~keep));
    }
    out[0] = uint64_t(value.v[0]) | (uint64_t(value.v[1]) << 62);
    out[1] = (uint64_t(value.v[1]) >> 2) | (uint64_t(value.v[2]) << 60);
    out[2] = (uint64_t(value.v[2]) >> 4) | (uint64_t(value.v[3]) << 58);
    out[3] = (uint64_t(value.v[3]) >> 6) | (uint64_t(value.v[4]) << 56);
    // x may be a secret (a nonce, a key): nothing derived from it stays behind.
    CtWipe(&f, sizeof f);
    CtWipe(&g, sizeof g);
    CtWipe(&d, sizeof d);
    CtWipe(&e, sizeof e);
    CtWipe(&value, sizeof value);
    CtWipe(&lower, sizeof lower);
}

}  // namespace qvsm2
