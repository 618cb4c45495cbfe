// SM3 digest for the digest objects, the SM2 Z value and the SM2 encryption check value, and the KDF that
// makes the SM2 encryption key stream. The compression runs its 64 rounds unrolled in groups of four, with
// the round constants pre-rotated, because digests of large inputs are on the hot path of signing.
#include "crypto/sm3.h"

#include "share/source/byte_order.h"

#include <openssl/crypto.h>
#include <string.h>

namespace {

inline uint32_t Sm3Rotl(uint32_t x, unsigned n) {
    // Masking both shift counts keeps them below 32, where a C++ shift is defined. For n = 0 both
    // shifts are 0 and the result is x itself.
    n &= 31u;
    return (x << n) | (x >> ((32u - n) & 31u));
}
inline uint32_t Sm3FF0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// Bitwise majority: a result bit is set when at least two of the three inputs have it set.
inline uint32_t Sm3FF1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }
inline uint32_t Sm3GG0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// Bitwise choice, written without a complement: where x has a 1 the bit comes from y, elsewhere
// from z.
inline uint32_t Sm3GG1(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }
// P0 is applied to the new E word of each round, P1 only in the message expansion; their rotation
// counts differ and must not be exchanged.
inline uint32_t Sm3P0(uint32_t x) { return x ^ Sm3Rotl(x, 9) ^ Sm3Rotl(x, 17); }
inline uint32_t Sm3P1(uint32_t x) { return x ^ Sm3Rotl(x, 15) ^ Sm3Rotl(x, 23); }

// T(j) rotated left by j mod 32.
struct RoundConstants {
    uint32_t k[64];
    // Evaluated at compile time through the constexpr object below, so the table costs no start-up
    // work and needs no initialisation order.
    constexpr RoundConstants() : k() {
        for (unsigned j = 0; j < 64; ++j) {
            uint32_t t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
            unsigned n = j % 32;
            // The test on n avoids a shift by 32, which is undefined, at j = 0 and j = 32. For j =
            // 1 the entry is 0x79CC4519 rotated by one, 0xF3988A32.
            k[j] = n ? (t << n) | (t >> (32 - n)) : t;
        }
    }
};
constexpr RoundConstants kRound;

// Message expansion on the fly: w0..w15 hold a 16-word window; W(j) for j >= 16 replaces W(j - 16) just
// before round j - 4 needs it. Sixteen named words (not an array) let the compiler keep them in registers.
#define SM3_EXPAND(wj, wj16, wj9, wj3, wj13, wj6) \
    wj = Sm3P1(wj16 ^ wj9 ^ Sm3Rotl(wj3, 15)) ^ Sm3Rotl(wj13, 7) ^ wj6

// One round; the caller renames the registers so that no value moves. W'(j) = W(j) ^ W(j + 4).
#define SM3_ROUND(FF, GG, A, B, C, D, E, F, G, H, K, WJ, WJ4)         \
    do {                                                              \
        uint32_t a12 = Sm3Rotl(A, 12);                                \
        uint32_t ss1 = Sm3Rotl(a12 + E + (K), 7);                     \
        uint32_t ss2 = ss1 ^ a12;                                     \
        D = FF(A, B, C) + D + ss2 + (WJ ^ WJ4);                       \
        H = GG(E, F, G) + H + ss1 + WJ;                               \
        B = Sm3Rotl(B, 9);                                            \
        F = Sm3Rotl(F, 19);                                           \
        H = Sm3P0(H);                                                 \
    } while (0)

// Compression function CF over count consecutive 64-byte blocks (rounds written out below). It is compiled
// twice, for the baseline instruction set and, on x86-64, with BMI2, whose non-destructive rotations make the
// rounds a fifth faster; the variant is chosen once by what the processor supports.
inline __attribute__((always_inline)) void Sm3CompressBody(uint32_t* v, const uint8_t* block, size_t count) {
    // The chaining value in v carries from one block to the next, so the blocks must be
    // consecutive and in order. A count of 0 leaves v unchanged.
    for (; count > 0; --count, block += 64) {
        uint32_t w0 = LoadBe32(block + 0), w1 = LoadBe32(block + 4), w2 = LoadBe32(block + 8), w3 = LoadBe32(block + 12);
        uint32_t w4 = LoadBe32(block + 16), w5 = LoadBe32(block + 20), w6 = LoadBe32(block + 24), w7 = LoadBe32(block + 28);
        uint32_t w8 = LoadBe32(block + 32), w9 = LoadBe32(block + 36), w10 = LoadBe32(block + 40), w11 = LoadBe32(block + 44);
        uint32_t w12 = LoadBe32(block + 48), w13 = LoadBe32(block + 52), w14 = LoadBe32(block + 56), w15 = LoadBe32(block + 60);
        // Works on copies, because the old chaining value is needed again after the last round.
        uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
        // Rounds 0 to 11 use W(j) and W(j + 4) with j + 4 at most 15, so the loaded words suffice
        // and no expansion is needed yet.
        SM3_ROUND(Sm3FF0, Sm3GG0, a, b, c, d, e, f, g, h, kRound.k[0], w0, w4);
        // The register names move one place per round: the previous round left its new A in d and
        // its new E in h, so these now stand in the A and E positions. After four rounds every
        // name is back where it started.
        SM3_ROUND(Sm3FF0, Sm3GG0, d, a, b, c, h, e, f, g, kRound.k[1], w1, w5);
        SM3_ROUND(Sm3FF0, Sm3GG0, c, d, a, b, g, h, e, f, kRound.k[2], w2, w6);
        SM3_ROUND(Sm3FF0, Sm3GG0, b, c, d, a, f, g, h, e, kRound.k[3], w3, w7);
        SM3_ROUND(Sm3FF0, Sm3GG0, a, b, c, d, e, f, g, h, kRound.k[4], w4, w8);
        SM3_ROUND(Sm3FF0, Sm3GG0, d, a, b, c, h, e, f, g, kRound.k[5], w5, w9);
        SM3_ROUND(Sm3FF0, Sm3GG0, c, d, a, b, g, h, e, f, kRound.k[6], w6, w10);
        SM3_ROUND(Sm3FF0, Sm3GG0, b, c, d, a, f, g, h, e, kRound.k[7], w7, w11);
        SM3_ROUND(Sm3FF0, Sm3GG0, a, b, c, d, e, f, g, h, kRound.k[8], w8, w12);
        SM3_ROUND(Sm3FF0, Sm3GG0, d, a, b, c, h, e, f, g, kRound.k[9], w9, w13);
        SM3_ROUND(Sm3FF0, Sm3GG0, c, d, a, b, g, h, e, f, kRound.k[10], w10, w14);
        SM3_ROUND(Sm3FF0, Sm3GG0, b, c, d, a, f, g, h, e, kRound.k[11], w11, w15);
        // Computes W(16) into w0 from W(0), W(7), W(13), W(3) and W(10). From here on wN holds the
        // latest W(j) with j mod 16 = N, so the index arguments are j - 16, j - 9, j - 3, j - 13
        // and j - 6 taken modulo 16.
        SM3_EXPAND(w0, w0, w7, w13, w3, w10);
        SM3_ROUND(Sm3FF0, Sm3GG0, a, b, c, d, e, f, g, h, kRound.k[12], w12, w0);
        SM3_EXPAND(w1, w1, w8, w14, w4, w11);
        SM3_ROUND(Sm3FF0, Sm3GG0, d, a, b, c, h, e, f, g, kRound.k[13], w13, w1);
        SM3_EXPAND(w2, w2, w9, w15, w5, w12);
        SM3_ROUND(Sm3FF0, Sm3GG0, c, d, a, b, g, h, e, f, kRound.k[14], w14, w2);
        // W(19) depends on W(16), which w0 already holds. The expansions therefore have to stay in
        // this order and cannot be gathered or moved past one another freely.
        SM3_EXPAND(w3, w3, w10, w0, w6, w13);
        SM3_ROUND(Sm3FF0, Sm3GG0, b, c, d, a, f, g, h, e, kRound.k[15], w15, w3);
        SM3_EXPAND(w4, w4, w11, w1, w7, w14);
        // The boolean functions change from the XOR forms to majority and choice at round 16, the
        // same point at which the base constant in kRound changes.
        SM3_ROUND(Sm3FF1, Sm3GG1, a, b, c, d, e, f, g, h, kRound.k[16], w0, w4);
        SM3_EXPAND(w5, w5, w12, w2, w8, w15);
        SM3_ROUND(Sm3FF1, Sm3GG1, d, a, b, c, h, e, f, g, kRound.k[17], w1, w5);
        SM3_EXPAND(w6, w6, w13, w3, w9, w0);
        SM3_ROUND(Sm3FF1, Sm3GG1, c, d, a, b, g, h, e, f, kRound.k[18], w2, w6);
        SM3_EXPAND(w7, w7, w14, w4, w10, w1);
        SM3_ROUND(Sm3FF1, Sm3GG1, b, c, d, a, f, g, h, e, kRound.k[19], w3, w7);
        SM3_EXPAND(w8, w8, w15, w5, w11, w2);
        SM3_ROUND(Sm3FF1, Sm3GG1, a, b, c, d, e, f, g, h, kRound.k[20], w4, w8);
        SM3_EXPAND(w9, w9, w0, w6, w12, w3);
        SM3_ROUND(Sm3FF1, Sm3GG1, d, a, b, c, h, e, f, g, kRound.k[21], w5, w9);
        SM3_EXPAND(w10, w10, w1, w7, w13, w4);
        SM3_ROUND(Sm3FF1, Sm3GG1, c, d, a, b, g, h, e, f, kRound.k[22], w6, w10);
        SM3_EXPAND(w11, w11, w2, w8, w14, w5);
        SM3_ROUND(Sm3FF1, Sm3GG1, b, c, d, a, f, g, h, e, kRound.k[23], w7, w11);
        SM3_EXPAND(w12, w12, w3, w9, w15, w6);
        SM3_ROUND(Sm3FF1, Sm3GG1, a, b, c, d, e, f, g, h, kRound.k[24], w8, w12);
        SM3_EXPAND(w13, w13, w4, w10, w0, w7);
        SM3_ROUND(Sm3FF1, Sm3GG1, d, a, b, c, h, e, f, g, kRound.k[25], w9, w13);
        SM3_EXPAND(w14, w14, w5, w11, w1, w8);
        SM3_ROUND(Sm3FF1, Sm3GG1, c, d, a, b, g, h, e, f, kRound.k[26], w10, w14);
        SM3_EXPAND(w15, w15, w6, w12, w2, w9);
        SM3_ROUND(Sm3FF1, Sm3GG1, b, c, d, a, f, g, h, e, kRound.k[27], w11, w15);
        SM3_EXPAND(w0, w0, w7, w13, w3, w10);
        SM3_ROUND(Sm3FF1, Sm3GG1, a, b, c, d, e, f, g, h, kRound.k[28], w12, w0);
        SM3_EXPAND(w1, w1, w8, w14, w4, w11);
        SM3_ROUND(Sm3FF1, Sm3GG1, d, a, b, c, h, e, f, g, kRound.k[29], w13, w1);
        SM3_EXPAND(w2, w2, w9, w15, w5, w12);
        SM3_ROUND(Sm3FF1, Sm3GG1, c, d, a, b, g, h, e, f, kRound.k[30], w14, w2);
        SM3_EXPAND(w3, w3, w10, w0, w6, w13);
        SM3_ROUND(Sm3FF1, Sm3GG1, b, c, d, a, f, g, h, e, kRound.k[31], w15, w3);
        SM3_EXPAND(w4, w4, w11, w1, w7, w14);
        SM3_ROUND(Sm3FF1, Sm3GG1, a, b, c, d, e, f, g, h, kRound.k[32], w0, w4);
        SM3_EXPAND(w5, w5, w12, w2, w8, w15);
        SM3_ROUND(Sm3FF1, Sm3GG1, d, a, b, c, h, e, f, g, kRound.k[33], w1, w5);
        SM3_EXPAND(w6, w6, w13, w3, w9, w0);
        SM3_ROUND(Sm3FF1, Sm3GG1, c, d, a, b, g, h, e, f, kRound.k[34], w2, w6);
        SM3_EXPAND(w7, w7, w14, w4, w10, w1);
        SM3_ROUND(Sm3FF1, Sm3GG1, b, c, d, a, f, g, h, e, kRound.k[35], w3, w7);
        SM3_EXPAND(w8, w8, w15, w5, w11, w2);
        SM3_ROUND(Sm3FF1, Sm3GG1, a, b, c, d, e, f, g, h, kRound.k[36], w4, w8);
        SM3_EXPAND(w9, w9, w0, w6, w12, w3);
        SM3_ROUND(Sm3FF1, Sm3GG1, d, a, b, c, h, e, f, g, kRound.k[37], w5, w9);
        SM3_EXPAND(w10, w10, w1, w7, w13, w4);
        SM3_ROUND(Sm3FF1, Sm3GG1, c, d, a, b, g, h, e, f, kRound.k[38], w6, w10);
        SM3_EXPAND(w11, w11, w2, w8, w14, w5);
        SM3_ROUND(Sm3FF1, Sm3GG1, b, c, d, a, f, g, h, e, kRound.k[39], w7, w11);
        SM3_EXPAND(w12, w12, w3, w9, w15, w6);
        SM3_ROUND(Sm3FF1, Sm3GG1, a, b, c, d, e, f, g, h, kRound.k[40], w8, w12);
        SM3_EXPAND(w13, w13, w4, w10, w0, w7);
        SM3_ROUND(Sm3FF1, Sm3GG1, d, a, b, c, h, e, f, g, kRound.k[41], w9, w13);
        SM3_EXPAND(w14, w14, w5, w11, w1, w8);
        SM3_ROUND(Sm3FF1, Sm3GG1, c, d, a, b, g, h, e, f, kRound.k[42], w10, w14);
        SM3_EXPAND(w15, w15, w6, w12, w2, w9);
        SM3_ROUND(Sm3FF1, Sm3GG1, b, c, d, a, f, g, h, e, kRound.k[43], w11, w15);
        SM3_EXPAND(w0, w0, w7, w13, w3, w10);
        SM3_ROUND(Sm3FF1, Sm3GG1, a, b, c, d, e, f, g, h, kRound.k[44], w12, w0);
        SM3_EXPAND(w1, w1, w8, w14, w4, w11);
        SM3_ROUND(Sm3FF1, Sm3GG1, d, a, b, c, h, e, f, g, kRound.k[45], w13, w1);
        SM3_EXPAND(w2, w2, w9, w15, w5, w12);
        SM3_ROUND(Sm3FF1, Sm3GG1, c, d, a, b, g, h, e, f, kRound.k[46], w14, w2);
        SM3_EXPAND(w3, w3, w10, w0, w6, w13);
        SM3_ROUND(Sm3FF1, Sm3GG1, b, c, d, a, f, g, h, e, kRound.k[47], w15, w3);
        SM3_EXPAND(w4, w4, w11, w1, w7, w14);
        SM3_ROUND(Sm3FF1, Sm3GG1, a, b, c, d, e, f, g, h, kRound.k[48], w0, w4);
        SM3_EXPAND(w5, w5, w12, w2, w8, w15);
        SM3_ROUND(Sm3FF1, Sm3GG1, d, a, b, c, h, e, f, g, kRound.k[49], w1, w5);
        SM3_EXPAND(w6, w6, w13, w3, w9, w0);
        SM3_ROUND(Sm3FF1, Sm3GG1, c, d, a, b, g, h, e, f, kRound.k[50], w2, w6);
        SM3_EXPAND(w7, w7, w14, w4, w10, w1);
        SM3_ROUND(Sm3FF1, Sm3GG1, b, c, d, a, f, g, h, e, kRound.k[51], w3, w7);
        SM3_EXPAND(w8, w8, w15, w5, w11, w2);
        SM3_ROUND(Sm3FF1, Sm3GG1, a, b, c, d, e, f, g, h, kRound.k[52], w4, w8);
        SM3_EXPAND(w9, w9, w0, w6, w12, w3);
        SM3_ROUND(Sm3FF1, Sm3GG1, d, a, b, c, h, e, f, g, kRound.k[53], w5, w9);
        SM3_EXPAND(w10, w10, w1, w7, w13, w4);
        SM3_ROUND(Sm3FF1, Sm3GG1, c, d, a, b, g, h, e, f, kRound.k[54], w6, w10);
        SM3_EXPAND(w11, w11, w2, w8, w14, w5);
        SM3_ROUND(Sm3FF1, Sm3GG1, b, c, d, a, f, g, h, e, kRound.k[55], w7, w11);
        SM3_EXPAND(w12, w12, w3, w9, w15, w6);
        SM3_ROUND(Sm3FF1, Sm3GG1, a, b, c, d, e, f, g, h, kRound.k[56], w8, w12);
        SM3_EXPAND(w13, w13, w4, w10, w0, w7);
        SM3_ROUND(Sm3FF1, Sm3GG1, d, a, b, c, h, e, f, g, kRound.k[57], w9, w13);
        SM3_EXPAND(w14, w14, w5, w11, w1, w8);
        SM3_ROUND(Sm3FF1, Sm3GG1, c, d, a, b, g, h, e, f, kRound.k[58], w10, w14);
        SM3_EXPAND(w15, w15, w6, w12, w2, w9);
        SM3_ROUND(Sm3FF1, Sm3GG1, b, c, d, a, f, g, h, e, kRound.k[59], w11, w15);
        SM3_EXPAND(w0, w0, w7, w13, w3, w10);
        SM3_ROUND(Sm3FF1, Sm3GG1, a, b, c, d, e, f, g, h, kRound.k[60], w12, w0);
        SM3_EXPAND(w1, w1, w8, w14, w4, w11);
        SM3_ROUND(Sm3FF1, Sm3GG1, d, a, b, c, h, e, f, g, kRound.k[61], w13, w1);
        SM3_EXPAND(w2, w2, w9, w15, w5, w12);
        SM3_ROUND(Sm3FF1, Sm3GG1, c, d, a, b, g, h, e, f, kRound.k[62], w14, w2);
        // The last expansion produces W(67), since round 63 uses W(63) ^ W(67); 67 mod 16 = 3,
        // hence w3.
        SM3_EXPAND(w3, w3, w10, w0, w6, w13);
        SM3_ROUND(Sm3FF1, Sm3GG1, b, c, d, a, f, g, h, e, kRound.k[63], w15, w3);
        // 64 is a multiple of 4, so a to h are back in their original roles and can be XORed
        // straight into v[0] to v[7]. This feed-forward is what keeps the compression from being
        // invertible by running the rounds backwards.
        v[0] ^= a;
        v[1] ^= b;
        v[2] ^= c;
        v[3] ^= d;
        v[4] ^= e;
        v[5] ^= f;
        v[6] ^= g;
        v[7] ^= h;
    }
}

// Exists to give the inlined body an ordinary function address that PickCompress can return.
void Sm3CompressBaseline(uint32_t* v, const uint8_t* block, size_t count) { Sm3CompressBody(v, block, count); }

#if defined(__x86_64__) && defined(__GNUC__)
#define SM3_HAVE_BMI2_VARIANT 1
// The body must be inlined here for the target attribute to affect its code; a call to a shared
// copy would run the baseline instructions. On a processor without BMI2 this function may fault,
// so it is to be reached only through PickCompress.
__attribute__((target("bmi2"))) void Sm3CompressBmi2(uint32_t* v, const uint8_t* block, size_t count) {
    Sm3CompressBody(v, block, count);
}
#endif

using Sm3CompressFn = void (*)(uint32_t*, const uint8_t*, size_t);

Sm3CompressFn PickCompress() {
#ifdef SM3_HAVE_BMI2_VARIANT
    // Fills in the processor data that __builtin_cpu_supports reads. The explicit call matters if
    // a digest is computed during static initialisation, before the runtime may have done so
    // itself.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("bmi2")) return Sm3CompressBmi2;
#endif
    return Sm3CompressBaseline;
}

inline void Sm3Compress(uint32_t* v, const uint8_t* block, size_t count) {
    // The choice is made at the first call and kept; C++ guarantees that this initialisation runs
    // once even when several threads arrive together.
    static const Sm3CompressFn compress = PickCompress();
    compress(v, block, count);
}

#undef SM3_ROUND
#undef SM3_EXPAND

inline void Sm3ProcessBlock(Sm3Context* ctx, const uint8_t* block) { Sm3Compress(ctx->V, block, 1); }

// Writes the 64-bit message length in bits, high word first, as it stands at the time of the call.
void Sm3EncodeLength(const Sm3Context* ctx, uint8_t* out8) {
    StoreBe32(out8, ctx->bitCountHigh);
    StoreBe32(out8 + 4, ctx->bitCountLow);
}

void Sm3Output(const Sm3Context* ctx, uint8_t* out) {
    const uint32_t* v = ctx->V;
    // The shorter digests are folded from the same final state by XORing its words, so the digest
    // size has no influence on the hashing itself.
    if (ctx->digestSize == 160) {
        const uint32_t words[5] = {v[0] ^ v[1] ^ v[4], v[1] ^ v[2] ^ v[5], v[2] ^ v[6], v[3] ^ v[7], v[3] ^ v[6]};
        for (int i = 0; i < 5; ++i) StoreBe32(out + 4 * i, words[i]);
    } else if (ctx->digestSize == 192) {
        const uint32_t words[6] = {v[0] ^ v[1] ^ v[4], v[1] ^ v[5], v[2] ^ v[6],
                                   v[3] ^ v[7],        v[2] ^ v[5], v[3] ^ v[6]};
        for (int i = 0; i < 6; ++i) StoreBe32(out + 4 * i, words[i]);
    } else {
        // Every size other than 160 and 192 ends here and writes 32 bytes. Sm3DigestLength makes
        // the same distinction, and the two must be changed together.
        for (int i = 0; i < 8; ++i) StoreBe32(out + 4 * i, v[i]);
    }
}

}  // namespace

// Must come before the first update, and again before a context is reused, because Sm3Final leaves
// the finished state in place.
void Sm3Init(Sm3Context* ctx, uint32_t digestSize) {
    static const uint32_t kIv[8] = {0x7380166Fu, 0x4914B2B9u, 0x172442D7u, 0xDA8A0600u,
                                    0xA96F30BCu, 0x163138AAu, 0xE38DEE4Du, 0xB0FB0E4Eu};
    memcpy(ctx->V, kIv, sizeof kIv);
    ctx->bitCountLow = 0;
    ctx->bitCountHigh = 0;
    memset(ctx->block, 0, sizeof ctx->block);
    ctx->digestSize = digestSize;
}

void Sm3Update(Sm3Context* ctx, const uint8_t* data, uint32_t length) {
    if (length == 0) return;
    // Taken before the counter moves. The low word is enough to find the fill level, because 2^32
    // bits is a whole number of 512-bit blocks.
    uint32_t fill = (ctx->bitCountLow / 8) % 64;
    uint32_t addLow = uint32_t(uint64_t(length) << 3);
    ctx->bitCountLow += addLow;
    // An unsigned sum smaller than one of its addends has wrapped, which is the carry into the
    // high word.
    if (ctx->bitCountLow < addLow) ctx->bitCountHigh++;
    // Adds the bits that the shift by 3 pushed out of the low word. A length of 2^29 bytes is 2^32
    // bits: addLow is 0 and the high word grows by 1.
    ctx->bitCountHigh += length >> 29;

    if (fill) {
        uint32_t room = 64 - fill;
        // Too little to complete the block, so the bytes just join those waiting. When length
        // equals room, the block is complete and is compressed at once, so a full block never
        // stays buffered.
        if (length < room) {
            memcpy(ctx->block + fill, data, length);
            return;
        }
        memcpy(ctx->block + fill, data, room);
        Sm3ProcessBlock(ctx, ctx->block);
        data += room;
        length -= room;
    }
    if (length >= 64) {
        uint32_t blocks = length / 64;
        // Whole blocks are compressed directly from the caller's memory without passing through
        // ctx->block. By now that buffer holds no pending bytes, so the order of the message is
        // kept.
        Sm3Compress(ctx->V, data, blocks);
        data += size_t(blocks) * 64;
        length -= blocks * 64;
    }
    // The remainder, under 64 bytes, starts at the front of the buffer. With 60 bytes waiting and
    // 10 arriving, 4 complete the block and 6 are stored here.
    if (length) memcpy(ctx->block, data, length);
}

void Sm3Final(uint8_t* output, Sm3Context* ctx) {
    // Only the first byte is given; the others are zero by the rules of aggregate initialisation.
    // 64 bytes is also the longest padding needed, at a fill of 56.
    static const uint8_t kPad[64] = {0x80};
    uint8_t lengthBytes[8];
    // The length has to be captured before padding, because Sm3Update counts the padding bytes as
    // message bits as well.
    Sm3EncodeLength(ctx, lengthBytes);
    uint32_t fill = (ctx->bitCountLow / 8) % 64;
    // Pads to 8 bytes short of a block boundary. A fill of 3 takes 53 bytes to reach 56; a fill of
    // 60 has no room for the length and takes 60 bytes to reach 120, spilling into another block.
    Sm3Update(ctx, kPad, fill < 56 ? 56 - fill : 120 - fill);
    // These 8 bytes complete the block, so this call triggers the last compression and V is final
    // when Sm3Output reads it.
    Sm3Update(ctx, lengthBytes, 8);
    Sm3Output(ctx, output);
}

uint32_t Sm3DigestLength(const Sm3Context* ctx) {
    return ctx->digestSize == 160 ? 20 : ctx->digestSize == 192 ? 24 : 32;
}

int Sm3Kdf(const uint8_t* z, int32_t zLength, uint32_t klen, uint8_t* output) {
    // The length is signed, so negative values are refused before the conversion to unsigned
    // below. A klen of 0 is accepted and returns 1 without writing anything.
    if (!z || !output || zLength <= 0) return 0;
    uint8_t digest[SM3_DIGEST_LENGTH];
    uint8_t counterBytes[4];
    // Counting starts at 1, and each digest covers Z followed by the counter as four big-endian
    // bytes. At most 2^27 digests are needed for a 32-bit klen, so the counter cannot wrap.
    uint32_t counter = 1;
    // Z is the same for every counter value: hash its whole blocks once and restart from that state.
    Sm3Context prefix;
    Sm3Init(&prefix, 256);
    Sm3Update(&prefix, z, uint32_t(zLength));
    while (klen > 0) {
        // Sm3Final changes its context, so each round works on a fresh copy and prefix stays at
        // the state just after Z.
        Sm3Context ctx = prefix;
        StoreBe32(counterBytes, counter);
        Sm3Update(&ctx, counterBytes, 4);
        Sm3Final(digest, &ctx);
        // The last digest is cut to what is still wanted: a klen of 70 is served as 32 + 32 + 6
        // bytes from counters 1, 2 and 3.
        uint32_t take = klen < SM3_DIGEST_LENGTH ? klen : SM3_DIGEST_LENGTH;
        memcpy(output, digest, take);
        output += take;
        klen -= take;
        ++counter;
    }
    // digest still holds the last piece of key stream, and prefix the state derived from Z.
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
    // read again.
    OPENSSL_cleanse(digest, sizeof digest);
    OPENSSL_cleanse(&prefix, sizeof prefix);
    return 1;
}
