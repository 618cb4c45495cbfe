/*
 * Software SM2 on the recommended 256-bit curve of GB/T 32918.5: signature and verification (GB/T 32918.2)
 * with a caller-supplied digest e, and encryption and decryption (GB/T 32918.4) in the C1 || C2 || C3 form.
 *
 * Byte forms: public key X || Y (64 bytes, big-endian coordinates), private key d (32 bytes big-endian),
 * signature r || s (32 bytes each, left-padded with zeros), ciphertext C1 (0x04 || x1 || y1) || C2 || C3
 * (data length + 97 bytes). The digest e is read as a big-endian integer; these functions never hash.
 * Every function returns a length (or 1) for success and 0 for any failure; none throws or aborts on bad
 * input, and a public key that is not a point of the curve is a failure.
 */
#ifndef QV_SM2_SOFT_H
#define QV_SM2_SOFT_H

#include <openssl/ec.h>
#include <stdint.h>

#define SM2_PUBLIC_KEY_LENGTH 64
#define SM2_PRIVATE_KEY_LENGTH 32
#define SM2_SIGNATURE_LENGTH 64
#define SM2_CIPHERTEXT_OVERHEAD 97

/* A prime curve given as text: field type 406 (NID_X9_62_prime_field) and the parameters as 64 upper-case
 * hex digits each; cofactor 1. */
struct Sm2CurveRecord {
    uint32_t fieldType;
    const char* p;
    const char* a;
    const char* b;
    const char* gx;
    const char* gy;
    const char* n;
    const uint8_t* seed;
    uint64_t seedLength;
};

/* The recommended SM2 curve. */
extern const Sm2CurveRecord Sm2Curve;

/* A new group for the record (the caller frees it with EC_GROUP_free), or null. */
EC_GROUP* Sm2SoftNewGroup(const Sm2CurveRecord* curve);
/* A new key on the group from hex texts (each may be null; X and Y count only together). Returns null when a
 * given part does not parse or the public point is not on the curve. The caller frees it with EC_KEY_free. */
EC_KEY* Sm2SoftNewKey(const EC_GROUP* group, const char* x, const char* y, const char* d);

/* Encrypts length (> 0) bytes to the public key; output holds length + 97 bytes. Returns length + 97, or 0. */
int Sm2SoftEncrypt(const uint8_t* publicKey, const uint8_t* data, uint32_t length, uint8_t* output);
/* As Sm2SoftEncrypt of data XOR mask; data[i] is replaced by data[i] ^ mask[i] first and keeps that value. */
int Sm2SoftEncryptMasked(const uint8_t* publicKey, uint8_t* data, const uint8_t* mask, uint32_t length,
                         uint8_t* output);
/* Decrypts C1 || C2 || C3 of length bytes; output holds length - 97 bytes and may be the ciphertext buffer.
 * Returns the plaintext length, or 0 (short or malformed ciphertext, wrong key or C3) with output untouched. */
int Sm2SoftDecrypt(const uint8_t* privateKey, const uint8_t* ciphertext, uint32_t length, uint8_t* output);
/* Signs the digest e; writes r || s (64 bytes). Returns 64, or 0. */
int Sm2SoftSign(const uint8_t* privateKey, const uint8_t* digest, uint32_t digestLength, uint8_t* output);
/* 1 when r || s is a valid signature of e under the public key, else 0. */
int Sm2SoftVerify(const uint8_t* publicKey, const uint8_t* digest, uint32_t digestLength, const uint8_t* signature);

/* The same two operations on another prime-order group whose coordinates and order fit 32 bytes (the worked
 * examples of the standard use such a curve). */
int Sm2SoftSignOnGroup(const EC_GROUP* group, const uint8_t* privateKey, const uint8_t* digest, uint32_t digestLength,
                       uint8_t* output);
int Sm2SoftVerifyOnGroup(const EC_GROUP* group, const uint8_t* publicKey, const uint8_t* digest, uint32_t digestLength,
                         const uint8_t* signature);

/* The public key X || Y of a private key (1 or 0). */
int Sm2SoftPublicFromPrivate(const uint8_t* privateKey, uint8_t* publicKey);

#endif
