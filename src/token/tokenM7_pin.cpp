/*
 * The PIN commands (verification, unblocking, change) and the change of the device-authentication key.
 *
 * A PIN, a PIN digest or a device-authentication key never crosses the USB link in the clear: each command
 * masks its block with 8 random bytes that the token has just produced (repeated to the block length) and
 * encrypts the result on the host with SM2 under the token's PIN transport key, whose public point is read from
 * the token for every command. The token knows both the random bytes and the private key and recovers the block.
 * The three exchanges of one sealing run under one hold of the token mutex, so that no other process's command
 * can take the token's challenge in between.
 */
#include <openssl/crypto.h>

#include <cstring>

#include "share/SM2/sm2_soft.h"
#include "token/secret_wiper.h"
#include "token/tokenM7.h"

namespace {

constexpr uint32_t kChallengePiece = 8;

// The token's SM2 key pair that seals PIN material, and the key part that names its public half.
constexpr uint8_t kPinTransportKey = 0x1F;
constexpr uint8_t kPublicKeyPart = 0x19;
constexpr uint32_t kPublicPointLen = 64;

constexpr uint32_t kDigestLen = 16;
constexpr uint32_t kMaxSealedBlock = 32;
constexpr uint32_t kSm2Overhead = 97;  // 04, C1 (64), C3 (32) around C2

constexpr uint8_t kUserPinRef = 0x0B;
constexpr uint8_t kSoPinRef = 0x04;
constexpr uint8_t kDevAuthKeyRef = 0x09;

// The four PIN-state bits of one PIN in the driver's flags word.
struct PinFamilyBits {
    uint32_t countLow;
    uint32_t finalTry;
    uint32_t locked;
    uint32_t toBeChanged;
};
constexpr PinFamilyBits kUserBits = {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED,
                                     CKF_USER_PIN_TO_BE_CHANGED};
constexpr PinFamilyBits kSoBits = {CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED,
                                   CKF_SO_PIN_TO_BE_CHANGED};

// Maps the status word of a PIN command and updates the flags word. 'known' is false for the words that leave
// the flags alone (which the SO verification follows with a retry query).
CK_RV ApplyPinStatus(uint32_t& flags, uint16_t sw, const PinFamilyBits& bits, bool isChange, bool* known) {
    *known = true;
    if (sw == kSwSuccess) {
        flags &= ~(bits.countLow | bits.finalTry | bits.locked);
        if (isChange) flags &= ~bits.toBeChanged;
        return CKR_OK;
    }
    if (sw == 0x6983 || sw == 0x63C0) {
        flags &= ~(bits.countLow | bits.finalTry);
        flags |= bits.locked;
        return sw == 0x6983 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    }
    if (sw == 0x63C1) {
        flags &= ~bits.locked;
        flags |= bits.countLow | bits.finalTry;
        return CKR_PIN_INCORRECT;
    }
    if (sw >= 0x63C2 && sw <= 0x63CF) {
        flags &= ~bits.locked;
        flags |= bits.countLow;
        return CKR_PIN_INCORRECT;
    }
    *known = false;
    return CKR_PIN_INCORRECT;
}

/*
 * Seals 'block' and sends it as the data of 00 INS P1 P2. The caller holds the token mutex. Returns CKR_OK
 * with the token's status word in *sw, or the failing host-side step's result (the command is then not sent).
 */
CK_RV SealAndSend(CTokenM7* token, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* block, uint32_t blockLen,
                  uint16_t* sw) {
    uint8_t random[kChallengePiece] = {0};
    uint8_t mask[kMaxSealedBlock] = {0};
    uint8_t plain[kMaxSealedBlock] = {0};
    uint8_t sealed[kMaxSealedBlock + kSm2Overhead] = {0};
    Wiper w1(random, sizeof(random)), w2(mask, sizeof(mask)), w3(plain, sizeof(plain)), w4(sealed, sizeof(sealed));

    if (blockLen == 0 || blockLen > kMaxSealedBlock) return CKR_ARGUMENTS_BAD;
    std::memcpy(plain, block, blockLen);

    CK_RV rv = token->GenerateRandom(random, sizeof(random));
    if (rv != CKR_OK) return rv;
    for (uint32_t i = 0; i < sizeof(mask); ++i) mask[i] = random[i % kChallengePiece];

    uint8_t point[kPublicPointLen] = {0};
    uint32_t pointLen = sizeof(point);
    rv = token->SM2ReadPubKey(kPinTransportKey, kPublicKeyPart, point, &pointLen);
    if (rv != CKR_OK) return rv;
    if (pointLen != kPublicPointLen) return CKR_DEVICE_ERROR;  // not a point the block can be sealed under

    // The encryption masks its data argument in place: the token's random bytes go in there, the PIN material
    // is the mask, so the ciphertext carries random XOR block either way.
    int sealedLen = Sm2SoftEncryptMasked(point, mask, plain, blockLen, sealed);
    if (sealedLen != static_cast<int>(blockLen + kSm2Overhead)) return CKR_FUNCTION_FAILED;

    // The leading 04 of the point encoding does not travel.
    APDU apdu(0x00, ins, p1, p2, static_cast<uint32_t>(sealedLen) - 1, sealed + 1, 0);
    *sw = token->SendAPDU(&apdu, nullptr, nullptr, nullptr, 0, 0, kTokenTimeoutMs);
    OPENSSL_cleanse(apdu.data.data(), apdu.data.size());
    return CKR_OK;
}

}  // namespace

CK_RV CTokenM7::VerifyPin(uint8_t digestFlag, uint32_t userType, const uint8_t* pin, uint32_t pinLen) {
    if (!pin && pinLen) return CKR_ARGUMENTS_BAD;
    uint8_t block[kDigestLen] = {0};
    Wiper wipe(block, sizeof(block));
    if (digestFlag) {
        PinDigest d = DigestPin(pin, pinLen);
        std::memcpy(block, d.bytes, kDigestLen);
        OPENSSL_cleanse(d.bytes, sizeof(d.bytes));
    } else {
        std::memcpy(block, pin, pinLen < kDigestLen ? pinLen : kDigestLen);
    }

    const bool user = userType == 1;
    if (Lock() != CKR_OK) return CKR_DEVICE_ERROR;
    TokenTransactionHolder hold(this);
    uint16_t sw = 0;
    CK_RV rv = user ? SealAndSend(this, 0x20, 0x00, 0x00, block, kDigestLen, &sw)
                    : SealAndSend(this, 0x2C, 0x01, 0x00, block, kDigestLen, &sw);
    if (rv != CKR_OK) return rv;

    bool known = true;
    rv = ApplyPinStatus(m_pinFlags, sw, user ? kUserBits : kSoBits, false, &known);
    if (!known && !user) GetPinRetry(0x80, nullptr);  // the token expects this query after an odd answer
    return rv;
}

CK_RV CTokenM7::UnblockPin(const uint8_t* soPinDigest16, const uint8_t* newUserPin, uint32_t newLen) {
    if (!soPinDigest16 || (!newUserPin && newLen)) return CKR_ARGUMENTS_BAD;
    uint8_t block[2 * kDigestLen] = {0};
    Wiper wipe(block, sizeof(block));
    std::memcpy(block, soPinDigest16, kDigestLen);
    PinDigest d = DigestPin(newUserPin, newLen);
    std::memcpy(block + kDigestLen, d.bytes, kDigestLen);
    OPENSSL_cleanse(d.bytes, sizeof(d.bytes));

    if (Lock() != CKR_OK) return CKR_DEVICE_ERROR;
    TokenTransactionHolder hold(this);
    uint16_t sw = 0;
    CK_RV rv = SealAndSend(this, 0x2C, 0x00, 0x00, block, sizeof(block), &sw);
    if (rv != CKR_OK) return rv;
    bool known = true;
    return ApplyPinStatus(m_pinFlags, sw, kSoBits, false, &known);
}

CK_RV CTokenM7::ChangePin(uint32_t userType, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                          uint32_t newLen) {
    if ((!oldPin && oldLen) || (!newPin && newLen)) return CKR_ARGUMENTS_BAD;
    uint8_t block[2 * kDigestLen] = {0};
    Wiper wipe(block, sizeof(block));
    PinDigest d = DigestPin(oldPin, oldLen);
    std::memcpy(block, d.bytes, kDigestLen);
    d = DigestPin(newPin, newLen);
    std::memcpy(block + kDigestLen, d.bytes, kDigestLen);
    OPENSSL_cleanse(d.bytes, sizeof(d.bytes));

    const bool user = userType == 1;
    if (Lock() != CKR_OK) return CKR_DEVICE_ERROR;
    TokenTransactionHolder hold(this);
    uint16_t sw = 0;
    CK_RV rv = SealAndSend(this, 0x24, 0x00, user ? kUserPinRef : kSoPinRef, block, sizeof(block), &sw);
    if (rv != CKR_OK) return rv;
    bool known = true;
    return ApplyPinStatus(m_pinFlags, sw, user ? kUserBits : kSoBits, true, &known);
}

CK_RV CTokenM7::ChangeDevAuthKey(const uint8_t* oldKey, uint32_t oldLen, const uint8_t* newKey, uint32_t newLen) {
    if (!oldKey || !newKey || oldLen == 0 || newLen == 0 || oldLen > kMaxSealedBlock ||
        newLen > kMaxSealedBlock - oldLen)
        return CKR_ARGUMENTS_BAD;
    uint8_t block[kMaxSealedBlock] = {0};
    Wiper wipe(block, sizeof(block));
    std::memcpy(block, oldKey, oldLen);
    std::memcpy(block + oldLen, newKey, newLen);

    if (Lock() != CKR_OK) return CKR_DEVICE_ERROR;
    TokenTransactionHolder hold(this);
    uint16_t sw = 0;
    CK_RV rv = SealAndSend(this, 0x24, 0x00, kDevAuthKeyRef, block, oldLen + newLen, &sw);
    if (rv != CKR_OK) return rv;
    bool known = true;
    return ApplyPinStatus(m_pinFlags, sw, kUserBits, false, &known);
}

