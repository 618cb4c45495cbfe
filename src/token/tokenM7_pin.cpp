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

// What a status word of a PIN command means: its result and the state bits of the PIN it sets and clears.
enum PinStateBit : uint8_t { kCountLow = 1, kFinalTry = 2, kLocked = 4, kToBeChanged = 8 };
struct PinOutcome {
    CK_RV rv;
    uint8_t set;
    uint8_t clear;   // kToBeChanged only for the PIN changes
    bool known;      // false: the flags stay, and the SO verification queries the retry counter
};
constexpr StatusRow<PinOutcome> kPinStatusTable[] = {
    {0x9000, {CKR_OK, 0, kCountLow | kFinalTry | kLocked | kToBeChanged, true}},
    {0x6983, {CKR_PIN_LOCKED, kLocked, kCountLow | kFinalTry, true}},
    {0x63C0, {CKR_PIN_INCORRECT, kLocked, kCountLow | kFinalTry, true}},
    {0x63C1, {CKR_PIN_INCORRECT, kCountLow | kFinalTry, kLocked, true}},
    {0x63C2, 0x63CF, {CKR_PIN_INCORRECT, kCountLow, kLocked, true}},
};
constexpr PinOutcome kPinOtherStatus = {CKR_PIN_INCORRECT, 0, 0, false};

uint32_t FamilyBits(uint8_t stateBits, const PinFamilyBits& bits) {
    return ((stateBits & kCountLow) ? bits.countLow : 0) | ((stateBits & kFinalTry) ? bits.finalTry : 0) |
           ((stateBits & kLocked) ? bits.locked : 0) | ((stateBits & kToBeChanged) ? bits.toBeChanged : 0);
}

// The command that carries one sealed block, and how its status word is read.
struct PinCommand {
    uint8_t ins;
    uint8_t p1;
    uint8_t p2;
    const PinFamilyBits& bits;
    bool isChange;       // a PIN change also clears TO_BE_CHANGED on success
    bool retryQueryOnOdd;  // the token expects a retry query after an answer of no known meaning
};
const PinCommand kVerifyUserPin = {0x20, 0x00, 0x00, kUserBits, false, false};
const PinCommand kVerifySoPin = {0x2C, 0x01, 0x00, kSoBits, false, true};
const PinCommand kUnblockPin = {0x2C, 0x00, 0x00, kSoBits, false, false};
const PinCommand kChangeUserPin = {0x24, 0x00, kUserPinRef, kUserBits, true, false};
const PinCommand kChangeSoPin = {0x24, 0x00, kSoPinRef, kSoBits, true, false};
const PinCommand kChangeDevAuthKey = {0x24, 0x00, kDevAuthKeyRef, kUserBits, false, false};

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

/*
 * Sends one sealed PIN block under one hold of the token mutex (challenge, public point and command stay
 * together), maps the status word and keeps the PIN-state flags of the command's PIN.
 */
CK_RV SendPinBlock(CTokenM7* token, uint32_t& flags, const PinCommand& cmd, const uint8_t* block,
                   uint32_t blockLen) {
    if (token->Lock() != CKR_OK) return CKR_DEVICE_ERROR;
    TokenTransactionHolder hold(token);
    uint16_t sw = 0;
    CK_RV rv = SealAndSend(token, cmd.ins, cmd.p1, cmd.p2, block, blockLen, &sw);
    if (rv != CKR_OK) return rv;

    const PinOutcome outcome = MapStatus(kPinStatusTable, sw, kPinOtherStatus);
    const uint8_t clear = cmd.isChange ? outcome.clear : static_cast<uint8_t>(outcome.clear & ~kToBeChanged);
    flags = (flags & ~FamilyBits(clear, cmd.bits)) | FamilyBits(outcome.set, cmd.bits);
    if (!outcome.known && cmd.retryQueryOnOdd) token->GetPinRetry(0x80, nullptr);
    return outcome.rv;
}

// The verification block: the PIN digest, or the PIN's own first 16 bytes zero-padded.
CK_RV VerificationBlock(CTokenM7* token, uint8_t digestFlag, const uint8_t* pin, uint32_t pinLen,
                        uint8_t block[kDigestLen]) {
    if (!pin && pinLen) return CKR_ARGUMENTS_BAD;
    std::memset(block, 0, kDigestLen);
    if (digestFlag) {
        PinDigest d = token->DigestPin(pin, pinLen);
        std::memcpy(block, d.bytes, kDigestLen);
        OPENSSL_cleanse(d.bytes, sizeof(d.bytes));
    } else if (pinLen) {
        std::memcpy(block, pin, pinLen < kDigestLen ? pinLen : kDigestLen);
    }
    return CKR_OK;
}

// The change block: the old PIN's digest, then the new PIN's.
CK_RV ChangeBlock(CTokenM7* token, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen,
                  uint8_t block[2 * kDigestLen]) {
    if ((!oldPin && oldLen) || (!newPin && newLen)) return CKR_ARGUMENTS_BAD;
    PinDigest d = token->DigestPin(oldPin, oldLen);
    std::memcpy(block, d.bytes, kDigestLen);
    d = token->DigestPin(newPin, newLen);
    std::memcpy(block + kDigestLen, d.bytes, kDigestLen);
    OPENSSL_cleanse(d.bytes, sizeof(d.bytes));
    return CKR_OK;
}

}  // namespace


CK_RV CTokenM7::VerifyPin(uint8_t digestFlag, uint32_t userType, const uint8_t* pin, uint32_t pinLen) {
    return userType == 1 ? VerifyUserPin(digestFlag, pin, pinLen) : VerifySOPin(digestFlag, pin, pinLen);
}

CK_RV CTokenM7::VerifyUserPin(uint8_t digestFlag, const uint8_t* pin, uint32_t pinLen) {
    uint8_t block[kDigestLen];
    Wiper wipe(block, sizeof(block));
    CK_RV rv = VerificationBlock(this, digestFlag, pin, pinLen, block);
    return rv != CKR_OK ? rv : SendPinBlock(this, m_pinFlags, kVerifyUserPin, block, sizeof(block));
}

CK_RV CTokenM7::VerifySOPin(uint8_t digestFlag, const uint8_t* pin, uint32_t pinLen) {
    uint8_t block[kDigestLen];
    Wiper wipe(block, sizeof(block));
    CK_RV rv = VerificationBlock(this, digestFlag, pin, pinLen, block);
    return rv != CKR_OK ? rv : SendPinBlock(this, m_pinFlags, kVerifySoPin, block, sizeof(block));
}

CK_RV CTokenM7::UnblockPin(const uint8_t* soPinDigest16, const uint8_t* newUserPin, uint32_t newLen) {
    if (!soPinDigest16 || (!newUserPin && newLen)) return CKR_ARGUMENTS_BAD;
    uint8_t block[2 * kDigestLen] = {0};
    Wiper wipe(block, sizeof(block));
    std::memcpy(block, soPinDigest16, kDigestLen);
    PinDigest d = DigestPin(newUserPin, newLen);
    std::memcpy(block + kDigestLen, d.bytes, kDigestLen);
    OPENSSL_cleanse(d.bytes, sizeof(d.bytes));
    return SendPinBlock(this, m_pinFlags, kUnblockPin, block, sizeof(block));
}

CK_RV CTokenM7::ChangePin(uint32_t userType, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                          uint32_t newLen) {
    return userType == 1 ? ChangeUserPin(oldPin, oldLen, newPin, newLen) : ChangeSOPin(oldPin, oldLen, newPin, newLen);
}

CK_RV CTokenM7::ChangeUserPin(const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen) {
    uint8_t block[2 * kDigestLen];
    Wiper wipe(block, sizeof(block));
    CK_RV rv = ChangeBlock(this, oldPin, oldLen, newPin, newLen, block);
    return rv != CKR_OK ? rv : SendPinBlock(this, m_pinFlags, kChangeUserPin, block, sizeof(block));
}

CK_RV CTokenM7::ChangeSOPin(const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen) {
    uint8_t block[2 * kDigestLen];
    Wiper wipe(block, sizeof(block));
    CK_RV rv = ChangeBlock(this, oldPin, oldLen, newPin, newLen, block);
    return rv != CKR_OK ? rv : SendPinBlock(this, m_pinFlags, kChangeSoPin, block, sizeof(block));
}

CK_RV CTokenM7::ChangeDevAuthKey(const uint8_t* oldKey, uint32_t oldLen, const uint8_t* newKey, uint32_t newLen) {
    return ChangeDevAuthKeyCmd(oldKey, oldLen, newKey, newLen);
}

CK_RV CTokenM7::ChangeDevAuthKeyCmd(const uint8_t* oldKey, uint32_t oldLen, const uint8_t* newKey,
                                    uint32_t newLen) {
    if (!oldKey || !newKey || oldLen == 0 || newLen == 0 || oldLen > kMaxSealedBlock ||
        newLen > kMaxSealedBlock - oldLen)
        return CKR_ARGUMENTS_BAD;
    uint8_t block[kMaxSealedBlock] = {0};
    Wiper wipe(block, sizeof(block));
    std::memcpy(block, oldKey, oldLen);
    std::memcpy(block + oldLen, newKey, newLen);
    return SendPinBlock(this, m_pinFlags, kChangeDevAuthKey, block, oldLen + newLen);
}
