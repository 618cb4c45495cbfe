// GM/T 0016's ECC blobs and the byte forms of the SM2 routines: 256-bit values sit right-aligned in the
// blobs' 64-byte fields, while the routines take X || Y, d, r || s and C1 || C2 || C3 as plain byte strings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "skf.h"

constexpr ULONG kSkfSm2DigestLen = 32;
// The longest message an SKF SM2 encryption or decryption takes: its ciphertext length still fits the
// routines' int results.
constexpr ULONG kSkfMaxSm2Data = 0x7FFF0000u;

// X || Y (64 bytes) from bytes 36-67 and 100-131 of the blob.
void SkfEccPoint(const ECCPUBLICKEYBLOB* blob, uint8_t* xy);
// The whole blob: zeros, BitLen 256 and the two coordinates of X || Y.
void SkfPutEccPoint(const uint8_t* xy, ECCPUBLICKEYBLOB* blob);
// The 32-byte private scalar of the blob (bytes 36-67).
const uint8_t* SkfEccScalar(const ECCPRIVATEKEYBLOB* blob);
// r || s to and from the signature blob (r at bytes 32-63, s at 96-127, the rest zero).
void SkfPutSm2Signature(const uint8_t* rs, ECCSIGNATUREBLOB* blob);
void SkfGetSm2Signature(const ECCSIGNATUREBLOB* blob, uint8_t* rs);
// C1 || C2 || C3 of length cLen (at least 98) into the cipher blob, which has room for C2; and the blob's
// CipherLen + 97 bytes back in that form.
void SkfPutSm2Cipher(const uint8_t* c1c2c3, size_t cLen, ECCCIPHERBLOB* blob);
void SkfGetSm2Cipher(const ECCCIPHERBLOB* blob, uint8_t* c1c2c3);
