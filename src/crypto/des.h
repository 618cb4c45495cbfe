/*
 * DES (FIPS 46-3) and two-key triple DES on byte buffers, the 0x80 padding rule of secure messaging, the two
 * ISO/IEC 9797-1 MACs the token protocol uses, and small byte, integer and hex helpers.
 *
 * Blocks and keys are 8 bytes; a two-key triple-DES key is K1 || K2 (16 bytes), used encrypt K1, decrypt K2,
 * encrypt K1. Parity bits are ignored. Nothing here allocates or keeps state, so every function is reentrant.
 * Lengths are not limited by internal buffers; the output of a padding operation must hold the padded length.
 */
#ifndef QV_CRYPTO_DES_H
#define QV_CRYPTO_DES_H

#include <stdint.h>

/* One block under an 8-byte key. Input and output may be the same buffer. */
void DesEncryptBlock(const uint8_t* input, const uint8_t* key, uint8_t* output);
void DesDecryptBlock(const uint8_t* input, const uint8_t* key, uint8_t* output);

/* ISO/IEC 9797-1 padding method 2: appends 0x80 and zeros up to the next multiple of 8; at least one byte is
 * always added. *length grows by the bytes written. Returns 0. */
int DesPad80(uint8_t* buffer, uint32_t* length);

/* ECB over length bytes; a length that is not a multiple of 8 is padded first by the 0x80 rule (the output must
 * hold the padded length). The output may overlap the input (for example start one byte after it). */
void DesEncryptEcb(uint8_t* output, const uint8_t* input, uint32_t length, const uint8_t* key8);
void DesDecryptEcb(uint8_t* output, const uint8_t* input, uint32_t length, const uint8_t* key8);
/* Triple-DES forms of the above; they return the padded length. */
uint32_t Des3EncryptEcb(uint8_t* output, const uint8_t* input, uint32_t length, const uint8_t* key16);
uint32_t Des3DecryptEcb(uint8_t* output, const uint8_t* input, uint32_t length, const uint8_t* key16);

/* ISO/IEC 9797-1 MAC algorithm 1 (DES CBC-MAC) with padding method 2 always applied; the MAC is the first
 * 4 bytes of the last chaining value. iv is the 8-byte initial chaining value. Returns 1. */
int DesMac(const uint8_t* key8, const uint8_t* iv, const uint8_t* data, uint8_t* mac4, uint32_t length);
/* ISO/IEC 9797-1 MAC algorithm 3 (retail MAC): as DesMac under K1, with the last block finished by decrypt K2,
 * encrypt K1. Returns 1. */
int Des3Mac(const uint8_t* key16, const uint8_t* iv, const uint8_t* data, uint8_t* mac4, uint32_t length);

/* Derives a 16-byte key: 3DES-ECB(data) || 3DES-ECB(NOT data) under key16. Returns 1. */
int Des3DiversifyKey(const uint8_t* key16, const uint8_t* data8, uint8_t* output16);

/* Key-chaining ECB: block i is encrypted under k(i), k(1) = base key; the next key is the output block (Out)
 * or the input block (In) XOR the base key. A partial last block is taken as 8 zero-padded bytes, so the
 * output must hold the length rounded up to a multiple of 8. */
void DesKeyChainOut(const uint8_t* input, uint8_t* output, const uint8_t* baseKey8, uint32_t length);
void DesKeyChainIn(const uint8_t* input, uint8_t* output, const uint8_t* baseKey8, uint32_t length);

/* Hex text to bytes, two characters per byte, high nibble first (0-9, A-F, a-f); an odd last character is
 * ignored. Returns 1, or 0 at the first other character (bytes decoded before it stay written). */
int HexToBytes(const char* text, uint8_t* output, uint32_t characters);
/* Writes 2n upper-case hex digits and a NUL (output holds 2n + 1 characters). Returns 1. */
int BytesToHex(const uint8_t* input, char* output, uint32_t n);
/* Big-endian conversions of n bytes (n up to 8 is meaningful). */
uint64_t BytesToUint(const uint8_t* bytes, uint32_t n);
void UintToBytes(uint64_t value, uint8_t* output, uint32_t n);
/* 1 when the n bytes are equal (also for n = 0), else 0. */
int BytesEqual(const uint8_t* a, const uint8_t* b, uint32_t n);
/* output[i] = input[i] ^ input[8 + i] for i < 8. */
void XorHalves(const uint8_t* input16, uint8_t* output8);
/* destination[i] ^= source[i] for i < count. */
void XorBytes(uint8_t* destination, const uint8_t* source, uint16_t count);
/* Reverses the order of the whole blocks in buffer (block i goes to count - 1 - i). Returns 1, or 0 without
 * change when the block length is 0 or the total exceeds 1024 bytes. */
int ReverseBlocks(uint8_t* buffer, uint32_t total, uint32_t blockLength);
/* Digits of a positive value in the base, least significant first, at most n of them (nothing for a value of 0
 * or less, or a base below 2); with reverse set, the first n output bytes are then reversed. */
void UintToDigits(int32_t value, uint8_t* output, uint32_t n, uint32_t base, uint8_t reverse);
/* Value of n digits in the base: most significant first with the flag set, else least significant first. */
int32_t DigitsToUint(const uint8_t* digits, uint32_t n, uint32_t base, uint8_t mostSignificantFirst);
/* PKCS#5 padding: writes p = blockSize - dataLength % blockSize bytes of value p at end. Returns 1, or 0 (and
 * writes nothing) for a null end, a zero block size, room below the data length or the block size, or
 * data length + p above room. */
int Pkcs5Pad(uint8_t* end, uint32_t blockSize, uint32_t dataLength, uint32_t room);
/* Checks the last byte p (1..blockSize) and stores length - p. Returns 1, or 0 for a null buffer, a length of 0
 * or below the block size, or a bad p. */
int Pkcs5Unpad(const uint8_t* buffer, uint32_t blockSize, uint32_t length, uint32_t* unpaddedLength);

#endif
