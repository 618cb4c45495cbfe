/*
 * SM4 (SMS4) block cipher of GB/T 32907: the key schedule and the single-block transformation. Chaining modes,
 * padding and IVs belong to the callers. Keys and blocks are 16 bytes read as big-endian words.
 */
#ifndef QV_CRYPTO_SM4_H
#define QV_CRYPTO_SM4_H

#include <stdint.h>

#define SMS4_BLOCK_SIZE 16
#define SMS4_KEY_LENGTH 16
#define SMS4_ROUND_KEYS 32

/* Fills 32 round keys in encryption order; with direction exactly 1 the order is reversed so that
 * Sms4CryptBlock decrypts. Any other direction (0 is the usual) gives encryption order. */
void Sms4SetKey(const uint8_t* key, uint32_t* roundKeys, uint32_t direction);
/* One block with the given round keys. Input and output may be the same buffer. */
void Sms4CryptBlock(const uint8_t* input, uint8_t* output, const uint32_t* roundKeys);

#endif
