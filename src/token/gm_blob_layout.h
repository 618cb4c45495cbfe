/*
 * Byte offsets of the values inside the GM/T 0016 SM2 records, for code that moves 256-bit values between
 * those records and token commands.
 *
 * Each 256-bit value sits right-aligned in a 64-byte field, so its 32 bytes start half a field in. The offsets
 * are taken from the record definitions themselves; the records are read as bytes (the callers' records need
 * not be aligned), never through their members.
 */
#ifndef QV_TOKEN_GM_BLOB_LAYOUT_H
#define QV_TOKEN_GM_BLOB_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "skf.h"

namespace gm_blob {

// Length of one SM2 value (a coordinate, a scalar, the C3 digest).
constexpr uint32_t kValueLen = 32;
// What an SM2 ciphertext adds to its C2 part: the point C1 (X, Y) and the digest C3.
constexpr uint32_t kSm2CipherOverhead = 3 * kValueLen;

// Where a right-aligned 256-bit value starts in a field of the given size.
constexpr size_t RightAligned(size_t fieldAt, size_t fieldLen) { return fieldAt + fieldLen - kValueLen; }

// Public key record: BitLen, X field, Y field.
constexpr size_t kPubX = RightAligned(offsetof(ECCPUBLICKEYBLOB, XCoordinate), sizeof(ECCPUBLICKEYBLOB::XCoordinate));
constexpr size_t kPubY = RightAligned(offsetof(ECCPUBLICKEYBLOB, YCoordinate), sizeof(ECCPUBLICKEYBLOB::YCoordinate));
// Private key record: BitLen, D field.
constexpr size_t kPrvD = RightAligned(offsetof(ECCPRIVATEKEYBLOB, PrivateKey), sizeof(ECCPRIVATEKEYBLOB::PrivateKey));
// Cipher record: X field, Y field, HASH, CipherLen, Cipher (CipherLen bytes from kCipherData on).
constexpr size_t kCipherX = RightAligned(offsetof(ECCCIPHERBLOB, XCoordinate), sizeof(ECCCIPHERBLOB::XCoordinate));
constexpr size_t kCipherY = RightAligned(offsetof(ECCCIPHERBLOB, YCoordinate), sizeof(ECCCIPHERBLOB::YCoordinate));
constexpr size_t kCipherHash = offsetof(ECCCIPHERBLOB, HASH);
constexpr size_t kCipherLenAt = offsetof(ECCCIPHERBLOB, CipherLen);
constexpr size_t kCipherData = offsetof(ECCCIPHERBLOB, Cipher);
constexpr size_t kCipherRecordHeader = kCipherData;
// Signature record: r field, s field.
constexpr size_t kSigR = RightAligned(offsetof(ECCSIGNATUREBLOB, r), sizeof(ECCSIGNATUREBLOB::r));
constexpr size_t kSigS = RightAligned(offsetof(ECCSIGNATUREBLOB, s), sizeof(ECCSIGNATUREBLOB::s));
constexpr size_t kSignatureRecordLen = sizeof(ECCSIGNATUREBLOB);

// The on-token and on-wire positions these records have always had.
static_assert(kPubX == 4 + 32 && kPubY == 68 + 32, "public key record layout");
static_assert(kPrvD == 4 + 32, "private key record layout");
static_assert(kCipherX == 32 && kCipherY == 96 && kCipherHash == 128 && kCipherLenAt == 160 && kCipherData == 164 &&
                  kCipherRecordHeader == 164,
              "cipher record layout");
static_assert(kSigR == 32 && kSigS == 96 && kSignatureRecordLen == 128, "signature record layout");
static_assert(kSm2CipherOverhead == 96, "SM2 ciphertext overhead");

// A record seen as its bytes.
inline const uint8_t* Bytes(const void* record) { return static_cast<const uint8_t*>(record); }
inline uint8_t* Bytes(void* record) { return static_cast<uint8_t*>(record); }

}  // namespace gm_blob

#endif /* QV_TOKEN_GM_BLOB_LAYOUT_H */
