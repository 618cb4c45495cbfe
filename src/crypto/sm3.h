/*
 * SM3 hash (GB/T 32905) with a streaming init/update/final interface, and the SM3 key-derivation function of
 * the SM2 public-key encryption (GB/T 32918.4).
 */
#ifndef QV_CRYPTO_SM3_H
#define QV_CRYPTO_SM3_H

#include <stdint.h>

#define SM3_DIGEST_LENGTH 32
#define SM3_BLOCK_SIZE 64

/* Streaming state, owned by the caller. The bytes waiting in block are (bitCountLow / 8) % 64. */
struct Sm3Context {
    uint32_t V[8];          /* chaining value */
    uint32_t bitCountLow;   /* message bits hashed so far, low word */
    uint32_t bitCountHigh;  /* and high word */
    uint8_t block[64];      /* the current, incomplete block */
    uint32_t digestSize;    /* 160: 20-byte digest, 192: 24-byte digest, anything else: 32 bytes */
};

/* Starts a digest; digestSize selects the output length as above (callers pass 256 or 32 for 32 bytes). */
void Sm3Init(Sm3Context* ctx, uint32_t digestSize);
/* Adds length bytes; any split of a message gives the same digest. */
void Sm3Update(Sm3Context* ctx, const uint8_t* data, uint32_t length);
/* Writes the 32-, 20- or 24-byte digest. The context must be initialised again before reuse. */
void Sm3Final(uint8_t* output, Sm3Context* ctx);
/* Number of bytes Sm3Final writes for this context. */
uint32_t Sm3DigestLength(const Sm3Context* ctx);

/* KDF(Z, klen): SM3(Z || ct) for ct = 1, 2, ... (4 bytes big-endian), concatenated and cut to klen bytes.
 * Returns 1, or 0 without writing for a null Z or output or a Z length of 0 or less. */
int Sm3Kdf(const uint8_t* z, int32_t zLength, uint32_t klen, uint8_t* output);

#endif
