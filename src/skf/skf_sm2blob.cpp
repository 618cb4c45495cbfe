/*
 * The code moves 256-bit values between the 64-byte fields of the SKF blobs and the packed strings
 * of the SM2 routines, by fixed-offset copies alone. No function checks a pointer, a length or a
 * point, so these must be settled before the call. The point and signature writers clear the whole
 * blob first; the cipher writer clears field padding only and then fills the variable-length tail.
 */
#include "skf/skf_sm2blob.h"

#include <cstring>

namespace {

constexpr size_t kCoord = 32;
constexpr size_t kField = 64;
constexpr size_t kLow = kField - kCoord;  // where a 256-bit value starts in its field
constexpr size_t kC3 = 32;

}  // namespace

void SkfEccPoint(const ECCPUBLICKEYBLOB* blob, uint8_t* xy) {
    std::memcpy(xy, blob->XCoordinate + kLow, kCoord);
    std::memcpy(xy + kCoord, blob->YCoordinate + kLow, kCoord);
}

void SkfPutEccPoint(const uint8_t* xy, ECCPUBLICKEYBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    blob->BitLen = 256;
    std::memcpy(blob->XCoordinate + kLow, xy, kCoord);
    std::memcpy(blob->YCoordinate + kLow, xy + kCoord, kCoord);
}

const uint8_t* SkfEccScalar(const ECCPRIVATEKEYBLOB* blob) {
    // The result points into the blob, so it is valid only while the blob is.
    return blob->PrivateKey + kLow;
}

void SkfPutSm2Signature(const uint8_t* rs, ECCSIGNATUREBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    std::memcpy(blob->r + kLow, rs, kCoord);
    std::memcpy(blob->s + kLow, rs + kCoord, kCoord);
}

void SkfGetSm2Signature(const ECCSIGNATUREBLOB* blob, uint8_t* rs) {
    std::memcpy(rs, blob->r + kLow, kCoord);
    std::memcpy(rs + kCoord, blob->s + kLow, kCoord);
}

void SkfPutSm2Cipher(const uint8_t* c1c2c3, size_t cLen, ECCCIPHERBLOB* blob) {
    // The bytes around C2 are 1 + 64 + 32 = 97, so a cLen of 113 gives 16. A smaller cLen than 97
    // would wrap to a huge copy length.
    const size_t c2Len = cLen - 1 - 2 * kCoord - kC3;
    std::memset(blob->XCoordinate, 0, kLow);
    std::memcpy(blob->XCoordinate + kLow, c1c2c3 + 1, kCoord);
    std::memset(blob->YCoordinate, 0, kLow);
    std::memcpy(blob->YCoordinate + kLow, c1c2c3 + 1 + kCoord, kCoord);
    std::memcpy(blob->HASH, c1c2c3 + cLen - kC3, kC3);
    blob->CipherLen = static_cast<ULONG>(c2Len);
    std::memcpy(blob->Cipher, c1c2c3 + 1 + 2 * kCoord, c2Len);
}

void SkfGetSm2Cipher(const ECCCIPHERBLOB* blob, uint8_t* c1c2c3) {
    const size_t c2Len = blob->CipherLen;
    // 0x04 marks an uncompressed point; SkfPutSm2Cipher skips this byte.
    c1c2c3[0] = 0x04;
    std::memcpy(c1c2c3 + 1, blob->XCoordinate + kLow, kCoord);
    std::memcpy(c1c2c3 + 1 + kCoord, blob->YCoordinate + kLow, kCoord);
    std::memcpy(c1c2c3 + 1 + 2 * kCoord, blob->Cipher, c2Len);
    std::memcpy(c1c2c3 + 1 + 2 * kCoord + c2Len, blob->HASH, kC3);
}
