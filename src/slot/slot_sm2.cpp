// SM2 operations of a slot: the key files live on the token, so these hand the work to the slot's driver.
// Without a token nothing is sent.
#include <cstring>

#include "slot/RealSlot.h"
#include "token/tokenbase.h"

namespace {

// Serves both as the BitLen of an exported blob and as the key size asked for in key generation,
// so the two stay in step.
constexpr uint32_t kSm2Bits = 256;
constexpr uint32_t kSm2CoordLen = 32;
// X then Y with no format byte in front: 32 + 32 = 64 bytes. An answer of 65 bytes would fit the
// read buffer but be turned down by the export.
constexpr uint32_t kSm2PointLen = 2 * kSm2CoordLen;
// Room for the token's answer to a public-point read.
constexpr uint32_t kSm2ExportRoom = 80;
// The tag of the key file that signs.
constexpr CK_BYTE kSm2SignTag = 0x19;

}  // namespace

// No size comes with output, which is handed on as an ECCSIGNATUREBLOB, so the caller must provide
// room for that whole structure.
CK_RV CSlot::SM2Sign(uint8_t keyIndex, const uint8_t* digest, uint32_t digestLen, uint8_t* output) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SM2SignHash(keyIndex, digest, digestLen, reinterpret_cast<ECCSIGNATUREBLOB*>(output));
}

CK_RV CSlot::SM2Decrypt(uint8_t keyIndex, const ECCCIPHERBLOB* cipher, uint8_t* output, uint32_t* outputLen) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SM2Decrypt(keyIndex, cipher, output, outputLen);
}

CK_RV CSlot::SM2ImportSessionKey(uint8_t keyIndex, uint32_t algId, const ECCCIPHERBLOB* wrapped, uint32_t length) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SM2ImportSessionKey(keyIndex, algId, wrapped, length);
}

CK_RV CSlot::SM2ImportKeyPair(uint8_t keyIndex, const uint8_t* privatePart64, uint32_t length,
                              const ECCPUBLICKEYBLOB* pub) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SM2WriteKeyPair(keyIndex, privatePart64, length, pub);
}

// The blob takes the point only when the token sent a whole one: X and Y, each right-aligned in its field.
CK_RV CSlot::ExportSM2PublicKey(uint8_t keyIndex, uint8_t usage, ECCPUBLICKEYBLOB* blob) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    uint8_t point[kSm2ExportRoom];
    // Goes in as the room in the buffer and comes back as the length of the answer.
    uint32_t pointLen = sizeof point;
    CK_RV rv = m_pToken->SM2ReadPubKey(keyIndex, usage, point, &pointLen);
    if (rv != CKR_OK) return rv;
    // Both copies below take 32 bytes each, so a shorter answer would put uninitialised stack
    // bytes into the blob.
    if (pointLen != kSm2PointLen) return CKR_DEVICE_ERROR;
    // A null blob is allowed, and is tested only after the read, so a caller can learn whether a
    // whole public key is there without taking it.
    if (!blob) return CKR_OK;
    blob->BitLen = kSm2Bits;
    // Clearing first leaves zeros in front of each coordinate, whatever the caller's blob held
    // before.
    std::memset(blob->XCoordinate, 0, sizeof blob->XCoordinate);
    std::memset(blob->YCoordinate, 0, sizeof blob->YCoordinate);
    // Right alignment: in a 64-byte field the offset is 64 - 32 = 32, so the coordinate fills
    // bytes 32 to 63. The field must hold at least 32 bytes, or the offset would be negative.
    std::memcpy(blob->XCoordinate + sizeof blob->XCoordinate - kSm2CoordLen, point, kSm2CoordLen);
    std::memcpy(blob->YCoordinate + sizeof blob->YCoordinate - kSm2CoordLen, point + kSm2CoordLen, kSm2CoordLen);
    return CKR_OK;
}

// The SM2Ext methods take no key index: the key comes with the call as a blob.
CK_RV CSlot::SM2ExtEncrypt(const ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen, ECCCIPHERBLOB* cipher) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SM2ExtEncrypt(pub, data, dataLen, cipher);
}

CK_RV CSlot::SM2ExtDecrypt(const ECCPRIVATEKEYBLOB* prv, const ECCCIPHERBLOB* cipher, uint8_t* plain,
                           uint32_t* plainLen) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SM2ExtDecrypt(prv, cipher, plain, plainLen);
}

CK_RV CSlot::SM2ExtSign(const ECCPRIVATEKEYBLOB* prv, const uint8_t* data, uint32_t dataLen,
                        ECCSIGNATUREBLOB* signature) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SM2ExtSign(prv, data, dataLen, signature);
}

CK_RV CSlot::SM2ExtVerify(const ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen,
                          const ECCSIGNATUREBLOB* signature) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SM2ExtVerify(pub, data, dataLen, signature);
}

CK_RV CSlot::SM2ExtOperation(const ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen, uint8_t* answer,
                             uint32_t* answerLen) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SM2ExtOperation(pub, data, dataLen, answer, answerLen);
}

CK_RV CSlot::SM2HashInit() {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    CK_BYTE index = 0;
    // The signing key is looked up by its tag on each start of a hash, and a failed lookup returns
    // before the driver's hash is started.
    CK_RV rv = GetKeyIndexByTag(&index, kSm2SignTag);
    if (rv != CKR_OK) return rv;
    return m_pToken->SM2HashInit(index);
}

// The slot does not track whether a hash was started; keeping the order init, update, final is
// left to the caller.
CK_RV CSlot::SM2HashUpdate(const uint8_t* data, uint32_t length) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SM2HashUpdate(data, length);
}

CK_RV CSlot::SM2HashFinal(uint8_t* digest, uint32_t* digestLen) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SM2HashFinal(digest, digestLen);
}

CK_RV CSlot::GenerateSM2KeyPairRaw(uint8_t keyIndex, uint8_t usage) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    // The one index fills both leading arguments of the driver call.
    CK_RV rv = m_pToken->SM2GenKeyPair(keyIndex, keyIndex, kSm2Bits, usage);
    if (rv != CKR_OK) return rv;
    uint8_t point[kSm2ExportRoom];
    uint32_t pointLen = sizeof point;
    // The new public key is read back and the point dropped; only the result counts. An error here
    // therefore does not mean that no pair was generated, as nothing is undone.
    return m_pToken->SM2ReadPubKey(keyIndex, usage, point, &pointLen);
}

CK_RV CSlot::SendRawAPDU(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                         uint32_t mode, const uint8_t* key, uint32_t keyLen) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SendRawAPDU(command, commandLen, answer, answerLen, mode, key, keyLen);
}

// False covers both a missing token and a failed command; callers cannot tell them apart.
bool CSlot::SendCmdD2(uint32_t selector) { return m_pToken && m_pToken->CmdD2(selector) == CKR_OK; }

bool CSlot::SendCmdD2Data(const uint8_t* data16, uint32_t length) {
    return m_pToken && m_pToken->CmdD2Data(data16, length) == CKR_OK;
}

// A missing token counts as success here, unlike in the other methods that return a CK_RV.
CK_RV CSlot::TokenReserved86() { return m_pToken ? m_pToken->Reserved86() : CKR_OK; }
