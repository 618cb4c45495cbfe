/*
 * SM2 public-key encryption (GB/T 32918.4) over an OpenSSL EC_KEY, with the ciphertext laid out as
 * C1 || C2 || C3: C1 = [k]G uncompressed (0x04 || x1 || y1, 1 + 2F bytes), C2 = M XOR KDF(x2 || y2, L),
 * C3 = SM3(x2 || M || y2). F is the byte length of the group order (32 on the SM2 curve: L + 97 bytes).
 */
#ifndef QV_SM2EA_CORE_H
#define QV_SM2EA_CORE_H

#include <openssl/ec.h>
#include <stdint.h>

/* Ciphertext length for an L-byte plaintext: L + 2F + 1 + 32; 0 without a key or group, for a negative L or
 * when the size would overflow. */
int SM2EA_ciphertext_size(int length, const EC_KEY* key);
/* Encrypts length (> 0) bytes to the key's public point; output holds SM2EA_ciphertext_size(length) bytes and
 * may overlap the plaintext. Returns the ciphertext length, or 0. */
int SM2EA_encrypt(int length, const uint8_t* plaintext, uint8_t* output, const EC_KEY* key);
/* Decrypts a ciphertext of length bytes with the key's private scalar; output holds length - 2F - 1 - 32
 * bytes and may be the ciphertext buffer itself. The output is written only after C3 has matched. Returns the
 * plaintext length, or 0 for any failure (short or malformed input included). */
int SM2EA_decrypt(int length, const uint8_t* ciphertext, uint8_t* output, const EC_KEY* key);

#endif
