// SM3 digest for the digest objects, the SM2 Z value and the SM2 encryption check value, and the KDF that
// makes the SM2 encryption key stream. The compression runs its 64 rounds unrolled in groups of four, with
// the round constants pre-rotated, because digests of large inputs are on the hot path of signing.
#include "crypto/sm3.h"

#include <openssl/crypto.h>
#include <string.h>

namespace {

inline uint32_t Sm3Rotl(uint32_t x, unsigned n) {
    n &= 31u;
    return (x << n) | (x >> ((32u - n) & 31u));
}
inline uint32_t Sm3FF0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t Sm3FF1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }
inline uint32_t Sm3GG0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t Sm3GG1(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }
inline uint32_t Sm3P0(uint32_t x) { return x ^ Sm3Rotl(x, 9) ^ Sm3Rotl(x, 17); }
inline uint32_t Sm3P1(uint32_t x) { return x ^ Sm3Rotl(x, 15) ^ Sm3Rotl(x, 23); }

inline uint32_t LoadBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void StoreBe32(uint32_t v, uint8_t* p) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// T(j) rotated left by j mod 32.
struct RoundConstants {
    uint32_t k[64];
    constexpr RoundConstants() : k() {
        for (unsigned j = 0; j < 64; ++j) {
            uint32_t t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
            unsigned n = j % 32;
            k[j] = n ? (t << n) | (t >> (32 - n)) : t;
        }
    }
};
constexpr RoundConstants kRound;

// Message expansion on the fly: w is a 16-word ring; W(j) for j >= 16 is formed when round j - 4 needs it.
#define SM3_W(j) w[(j) & 15]
#define SM3_EXPAND(j)                                                                                   \
    SM3_W(j) = Sm3P1(SM3_W((j) - 16) ^ SM3_W((j) - 9) ^ Sm3Rotl(SM3_W((j) - 3), 15)) ^                 \
               Sm3Rotl(SM3_W((j) - 13), 7) ^ SM3_W((j) - 6)

// One round; the caller renames the registers so that no value moves. W'(j) = W(j) ^ W(j + 4).
#define SM3_ROUND(FF, GG, A, B, C, D, E, F, G, H, j)                  \
    do {                                                              \
        if ((j) + 4 >= 16) SM3_EXPAND((j) + 4);                       \
        uint32_t a12 = Sm3Rotl(A, 12);                                \
        uint32_t ss1 = Sm3Rotl(a12 + E + kRound.k[j], 7);             \
        uint32_t ss2 = ss1 ^ a12;                                     \
        D = FF(A, B, C) + D + ss2 + (SM3_W(j) ^ SM3_W((j) + 4));      \
        H = GG(E, F, G) + H + ss1 + SM3_W(j);                         \
        B = Sm3Rotl(B, 9);                                            \
        F = Sm3Rotl(F, 19);                                           \
        H = Sm3P0(H);                                                 \
    } while (0)

#define SM3_ROUND4(FF, GG, j)                                  \
    SM3_ROUND(FF, GG, a, b, c, d, e, f, g, h, (j));            \
    SM3_ROUND(FF, GG, d, a, b, c, h, e, f, g, (j) + 1);        \
    SM3_ROUND(FF, GG, c, d, a, b, g, h, e, f, (j) + 2);        \
    SM3_ROUND(FF, GG, b, c, d, a, f, g, h, e, (j) + 3)

// Compression function CF over one 64-byte block.
void Sm3Compress(uint32_t* v, const uint8_t* block) {
    uint32_t w[16];
    for (int j = 0; j < 16; ++j) w[j] = LoadBe32(block + 4 * j);
    uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    SM3_ROUND4(Sm3FF0, Sm3GG0, 0);
    SM3_ROUND4(Sm3FF0, Sm3GG0, 4);
    SM3_ROUND4(Sm3FF0, Sm3GG0, 8);
    SM3_ROUND4(Sm3FF0, Sm3GG0, 12);
    SM3_ROUND4(Sm3FF1, Sm3GG1, 16);
    SM3_ROUND4(Sm3FF1, Sm3GG1, 20);
    SM3_ROUND4(Sm3FF1, Sm3GG1, 24);
    SM3_ROUND4(Sm3FF1, Sm3GG1, 28);
    SM3_ROUND4(Sm3FF1, Sm3GG1, 32);
    SM3_ROUND4(Sm3FF1, Sm3GG1, 36);
    SM3_ROUND4(Sm3FF1, Sm3GG1, 40);
    SM3_ROUND4(Sm3FF1, Sm3GG1, 44);
    SM3_ROUND4(Sm3FF1, Sm3GG1, 48);
    SM3_ROUND4(Sm3FF1, Sm3GG1, 52);
    SM3_ROUND4(Sm3FF1, Sm3GG1, 56);
    SM3_ROUND4(Sm3FF1, Sm3GG1, 60);
    v[0] ^= a;
    v[1] ^= b;
    v[2] ^= c;
    v[3] ^= d;
    v[4] ^= e;
    v[5] ^= f;
    v[6] ^= g;
    v[7] ^= h;
}

#undef SM3_EXPAND
#undef SM3_W
#undef SM3_ROUND4
#undef SM3_ROUND

inline void Sm3ProcessBlock(Sm3Context* ctx, const uint8_t* block) { Sm3Compress(ctx->V, block); }

void Sm3EncodeLength(const Sm3Context* ctx, uint8_t* out8) {
    StoreBe32(ctx->bitCountHigh, out8);
    StoreBe32(ctx->bitCountLow, out8 + 4);
}

void Sm3Output(const Sm3Context* ctx, uint8_t* out) {
    const uint32_t* v = ctx->V;
    if (ctx->digestSize == 160) {
        const uint32_t words[5] = {v[0] ^ v[1] ^ v[4], v[1] ^ v[2] ^ v[5], v[2] ^ v[6], v[3] ^ v[7], v[3] ^ v[6]};
        for (int i = 0; i < 5; ++i) StoreBe32(words[i], out + 4 * i);
    } else if (ctx->digestSize == 192) {
        const uint32_t words[6] = {v[0] ^ v[1] ^ v[4], v[1] ^ v[5], v[2] ^ v[6],
                                   v[3] ^ v[7],        v[2] ^ v[5], v[3] ^ v[6]};
        for (int i = 0; i < 6; ++i) StoreBe32(words[i], out + 4 * i);
    } else {
        for (int i = 0; i < 8; ++i) StoreBe32(v[i], out + 4 * i);
    }
}

}  // namespace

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
    uint32_t fill = (ctx->bitCountLow / 8) % 64;
    uint32_t addLow = uint32_t(uint64_t(length) << 3);
    ctx->bitCountLow += addLow;
    if (ctx->bitCountLow < addLow) ctx->bitCountHigh++;
    ctx->bitCountHigh += length >> 29;

    if (fill) {
        uint32_t room = 64 - fill;
        if (length < room) {
            memcpy(ctx->block + fill, data, length);
            return;
        }
        memcpy(ctx->block + fill, data, room);
        Sm3ProcessBlock(ctx, ctx->block);
        data += room;
        length -= room;
    }
    while (length >= 64) {
        Sm3ProcessBlock(ctx, data);
        data += 64;
        length -= 64;
    }
    if (length) memcpy(ctx->block, data, length);
}

void Sm3Final(uint8_t* output, Sm3Context* ctx) {
    static const uint8_t kPad[64] = {0x80};
    uint8_t lengthBytes[8];
    Sm3EncodeLength(ctx, lengthBytes);
    uint32_t fill = (ctx->bitCountLow / 8) % 64;
    Sm3Update(ctx, kPad, fill < 56 ? 56 - fill : 120 - fill);
    Sm3Update(ctx, lengthBytes, 8);
    Sm3Output(ctx, output);
}

uint32_t Sm3DigestLength(const Sm3Context* ctx) {
    return ctx->digestSize == 160 ? 20 : ctx->digestSize == 192 ? 24 : 32;
}

int Sm3Kdf(const uint8_t* z, int32_t zLength, uint32_t klen, uint8_t* output) {
    if (!z || !output || zLength <= 0) return 0;
    uint8_t digest[SM3_DIGEST_LENGTH];
    uint8_t counterBytes[4];
    uint32_t counter = 1;
    // Z is the same for every counter value: hash its whole blocks once and restart from that state.
    Sm3Context prefix;
    Sm3Init(&prefix, 256);
    Sm3Update(&prefix, z, uint32_t(zLength));
    while (klen > 0) {
        Sm3Context ctx = prefix;
        StoreBe32(counter, counterBytes);
        Sm3Update(&ctx, counterBytes, 4);
        Sm3Final(digest, &ctx);
        uint32_t take = klen < SM3_DIGEST_LENGTH ? klen : SM3_DIGEST_LENGTH;
        memcpy(output, digest, take);
        output += take;
        klen -= take;
        ++counter;
    }
    OPENSSL_cleanse(digest, sizeof digest);
    OPENSSL_cleanse(&prefix, sizeof prefix);
    return 1;
}
