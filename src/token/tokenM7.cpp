/*
 * CTokenM7: construction, the per-device transport mode, and the command path from an APDU record to a status
 * word (probe, challenge, serialisation with optional secure messaging, exchange).
 */
#include "token/tokenM7.h"

#include <unistd.h>
#include <usb.h>

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/des.h"
#include "token/secret_wiper.h"

uint64_t g_ccidTransport = 0;
uint64_t g_bulkTransport = 0;
uint64_t g_hidTransport = 0;
uint64_t g_fingerSensorFlag = 0;

namespace {

constexpr uint8_t kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
constexpr uint32_t kChallengeLen = 8;

// Secure-messaging limits: the MAC covers at most 255 bytes, the encrypted block travels behind a one-byte Lc,
// and single-DES ECB takes at most 128 bytes.
constexpr uint32_t kMaxMacLc = 250;
constexpr uint32_t kMaxEnc3Lc = 246;
constexpr uint32_t kMaxEnc1Lc = 126;

void ComputeMac(const uint8_t* key, uint8_t keyLen, const uint8_t* iv, const uint8_t* data, uint32_t len,
                uint8_t* mac4) {
    if (keyLen == 8)
        DesMac(key, iv, data, mac4, len);
    else
        Des3Mac(key, iv, data, mac4, len);
}

}  // namespace

CTokenM7::CTokenM7(CSlot* owner, const std::string& accessPath, uint8_t unused)
    : CTokenBase(owner, accessPath, unused),
      m_fingerWord(0),
      m_probeDone(0),
      m_probeCompanion(0),
      m_fingerSensor(0),
      m_fingerVerified(0),
      m_probeByte(0),
      m_probeOutcome(0),
      m_largeRead(0),
      m_bulkIn(0),
      m_bulkOut(0),
      m_ccid(),
      m_ccidMode(0),
      m_hidMode(0),
      m_fwMajor(0),
      m_fwMinor(0),
      m_fwBuild(0),
      m_firmwareFlag(0),
      m_usbProductId(0) {
    std::memset(&m_ccid, 0, sizeof(m_ccid));
    m_pinFlags = 0;
    for (const TokenMechanismRecord& r : TokenMechanismTable)
        m_mechanisms[r.type] = CK_MECHANISM_INFO{r.minKeySize, r.maxKeySize, r.flags};
}

CTokenM7::~CTokenM7() {
    CloseDevice();
    // The reader stays open across closes of the driver; it is released with the driver itself.
    if (m_ccid.handle) {
        usb_release_interface(m_ccid.handle, static_cast<int>(m_ccid.interfaceNumber));
        usb_close(m_ccid.handle);
        m_ccid.handle = nullptr;
        m_ccid.opened = 0;
    }
}

uint32_t CTokenM7::GetDeviceType() { return 4; }

TokenTransport CTokenM7::GetTransport() const {
    if (!IsOpen()) return TokenTransport::None;
    if (m_ccidMode) return TokenTransport::Ccid;
    if (m_hidMode) return TokenTransport::Hid;
    return TokenTransport::Bulk;
}

CK_RV CTokenM7::RsaKeyReference(uint8_t keyNumber, uint8_t* keyRef) const {
    if (!keyRef) return CKR_ARGUMENTS_BAD;
    switch (GetTransport()) {
    case TokenTransport::Ccid:
        // The reader firmware numbers RSA key files from 1, with key 9 in file 0.
        *keyRef = keyNumber <= 8 ? static_cast<uint8_t>(keyNumber + 1) : (keyNumber == 9 ? 0 : keyNumber);
        return CKR_OK;
    case TokenTransport::Bulk:
    case TokenTransport::Hid:
        *keyRef = keyNumber;
        return CKR_OK;
    default:
        return CKR_DEVICE_REMOVED;
    }
}

uint16_t CTokenM7::AppFolderId(uint32_t appNumber) const {
    return static_cast<uint16_t>((m_ccidMode ? 0x5014u : 0x2000u) + appNumber);
}

// ---- Probe ----

CK_RV CTokenM7::ProbeDevice() {
    if (m_probeDone) return CKR_OK;
    m_probeDone = 1;
    uint8_t answer[32] = {0};
    uint32_t answerLen = sizeof(answer);
    APDU probe(0x00, 0xCA, 0x01, 0x88, 0, nullptr, 0);
    uint16_t sw = SendAPDU(&probe, answer, &answerLen, nullptr, 0, 0, kTokenTimeoutMs);
    if (sw != kSwSuccess) std::memset(answer, 0, sizeof(answer));  // nothing of a failed answer is used
    sleep(1);                                                      // the sensor needs the pause after the query
    m_probeByte = answer[0];
    uint8_t outcome = kProbeOutcomeDone;
    if (answer[0] == 0 && answer[1] == 0)
        outcome |= kProbeOutcomeFlagCleared;
    else if (sw == kSwSuccess && answer[1] != 0)
        outcome |= kProbeOutcomeSensor | kProbeOutcomeFlagSet;
    _ApplyProbeOutcome(outcome);
    // Only what the token answered is worth handing on: another process asks for itself after a failed query.
    if (sw != kSwSuccess) m_probeOutcome = 0;
    return CKR_OK;
}

void CTokenM7::AdoptProbeOutcome(uint8_t outcome) {
    if (!(outcome & kProbeOutcomeDone) || m_probeDone) return;
    m_probeDone = 1;
    _ApplyProbeOutcome(outcome);
}

void CTokenM7::_ApplyProbeOutcome(uint8_t outcome) {
    m_probeOutcome = outcome;
    m_fingerSensor = (outcome & kProbeOutcomeSensor) ? 1 : 0;
    if (outcome & kProbeOutcomeFlagSet) g_fingerSensorFlag = 1;
    if (outcome & kProbeOutcomeFlagCleared) g_fingerSensorFlag = 0;
}

// ---- Sending ----

uint16_t CTokenM7::SendAPDU(APDU* apdu, uint8_t* answer, uint32_t* answerLen, const uint8_t* key, uint8_t keyLen,
                            uint8_t mode, uint32_t timeoutMs) {
    if (Lock() != CKR_OK) return kSwNoExchange;
    TokenTransactionHolder hold(this);  // probe, challenge and command stay together

    if (ProbeDevice() != CKR_OK) {
        m_probeDone = 0;
        m_probeCompanion = 0;
        return kSwNoExchange;
    }

    SecretBuffer work(kMaxSerialisedCommand);  // the serialised command can hold keys
    if (!work) return kSwNoExchange;
    uint32_t serialisedLen = kMaxSerialisedCommand;
    uint8_t challenge[kChallengeLen] = {0};

    if (key != nullptr && keyLen != 0 && mode != 0) {
        uint32_t challengeLen = kChallengeLen;
        uint16_t sw = TransmitRaw(kGetChallenge, sizeof(kGetChallenge), challenge, &challengeLen, timeoutMs);
        // A MAC must start from a fresh challenge of full length, never from zeros.
        if (sw != kSwSuccess || challengeLen != kChallengeLen) return kSwNoExchange;
    }

    if (BuildApdu(apdu, work.get(), &serialisedLen, key, keyLen, challenge, mode) != CKR_OK) return kSwBadCommand;

    return TransmitRaw(work.get(), serialisedLen, answer, answerLen, timeoutMs);
}

CK_RV CTokenM7::BuildApdu(APDU* apdu, uint8_t* out, uint32_t* outLen, const uint8_t* key, uint8_t keyLen,
                          const uint8_t* iv8, uint8_t mode) {
    if (!apdu || !out || !outLen) return CKR_ARGUMENTS_BAD;
    if (mode > 2) return CKR_ARGUMENTS_BAD;
    if (mode != 0 && (!key || !iv8 || (keyLen != 8 && keyLen != 16))) return CKR_ARGUMENTS_BAD;
    // The record must hold the lc bytes it announces.
    if (apdu->data.size() < apdu->lc) return CKR_ARGUMENTS_BAD;

    const uint32_t capacity = *outLen;
    const uint32_t lc = apdu->lc;
    const uint8_t* data = apdu->data.data();
    if (capacity < 5) return CKR_ARGUMENTS_BAD;
    if (mode == 1) {
        if (lc > kMaxMacLc || lc + 9 > capacity) return CKR_ARGUMENTS_BAD;
    } else if (mode == 2) {
        if (lc > (keyLen == 16 ? kMaxEnc3Lc : kMaxEnc1Lc) || lc + 1 + 8 + 9 > capacity) return CKR_ARGUMENTS_BAD;
    }

    const uint8_t header[4] = {static_cast<uint8_t>(apdu->cla), static_cast<uint8_t>(apdu->ins),
                               static_cast<uint8_t>(apdu->p1), static_cast<uint8_t>(apdu->p2)};
    if (mode == 0) {
        // Sized before anything is written: a command that does not fit leaves the output as it was.
        if (lc > kMaxLengthField || apdu->le > kMaxLengthField ||
            4ull + LengthFieldSize(lc) + lc + LengthFieldSize(apdu->le) > capacity)
            return CKR_ARGUMENTS_BAD;
        std::memset(out, 0, capacity);
        const uint32_t len = SerialisePlain(header, data, lc, apdu->le, out, capacity);
        if (len == 0) return CKR_ARGUMENTS_BAD;
        *outLen = len;
        return CKR_OK;
    }

    std::memset(out, 0, capacity);
    std::memcpy(out, header, sizeof(header));

    if (mode == 1) {
        out[4] = static_cast<uint8_t>(lc + 4);
        if (lc) std::memcpy(out + 5, data, lc);
        ComputeMac(key, keyLen, iv8, out, lc + 5, out + 5 + lc);
        *outLen = lc + 9;
        return CKR_OK;
    }

    // Mode 2: Lc and the data are enciphered together, always padded with 80 00.. so that the announced length
    // and the cipher block agree.
    uint8_t plain[256] = {0};
    plain[0] = static_cast<uint8_t>(lc);
    if (lc) std::memcpy(plain + 1, data, lc);
    uint32_t padded = (lc + 1) - ((lc + 1) % 8) + 8;
    plain[lc + 1] = 0x80;
    if (keyLen == 8)
        DesEncryptEcb(out + 5, plain, padded, key);
    else
        Des3EncryptEcb(out + 5, plain, padded, key);
    OPENSSL_cleanse(plain, sizeof(plain));
    out[4] = static_cast<uint8_t>(padded + 4);
    ComputeMac(key, keyLen, iv8, out, padded + 5, out + 5 + padded);
    *outLen = padded + 9;
    return CKR_OK;
}

namespace {

// One exchange into a work buffer, split for the caller. Answers can hold plaintext: the buffer is wiped.
template <typename Exchange>
uint16_t ExchangeAndSplit(Exchange exchange, uint8_t* answer, uint32_t* answerLen) {
    SecretBuffer buf(kMaxAnswer);
    if (!buf) return kSwNoExchange;
    uint32_t received = kMaxAnswer;
    if (exchange(buf.get(), &received) != CKR_OK || received < 2 || received > kMaxAnswer) {
        if (answerLen) *answerLen = 0;  // nothing of a failed exchange is data
        return kSwNoExchange;
    }
    return SplitAnswer(buf.get(), received, answer, answerLen);
}

}  // namespace

uint16_t CTokenM7::TransmitRaw(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                               uint32_t timeoutMs) {
    return ExchangeAndSplit(
        [&](uint8_t* buf, uint32_t* received) { return UsbTransmit(command, commandLen, buf, received, timeoutMs); },
        answer, answerLen);
}

uint16_t CTokenM7::TransmitRawEx(uint8_t channel, const uint8_t* command, uint32_t commandLen, uint8_t* answer,
                                 uint32_t* answerLen, uint32_t timeoutMs) {
    return ExchangeAndSplit(
        [&](uint8_t* buf, uint32_t* received) {
            return UsbTransmitEx(channel, command, commandLen, buf, received, timeoutMs);
        },
        answer, answerLen);
}

uint16_t CTokenM7::TransmitCommand(const ApduBuilder& command, uint8_t* answer, uint32_t* answerLen,
                                   uint32_t timeoutMs) {
    if (!command.ok()) return kSwBadCommand;
    return TransmitRaw(command.data(), command.size(), answer, answerLen, timeoutMs);
}
