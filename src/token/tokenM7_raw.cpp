/*
 * Command passthrough for callers that hold a complete command APDU, the raw RSA operation with a key on the
 * token, two small file-system queries, and the status mapping of the fingerprint logins.
 */
#include <cstring>

#include "token/tokenM7.h"

namespace {

constexpr uint32_t kListAnswerCapacity = 256;
constexpr uint32_t kListRecordLen = 6;
constexpr uint32_t kSelectAnswerCapacity = 256;
constexpr uint8_t kDfNameTag = 0x84;

// The most command data that one plain exchange can carry (header, extended Lc and Le around it).
constexpr uint32_t kMaxPassthroughData = kMaxSerialisedCommand - 10;
constexpr uint32_t kMaxRsaBlock = 512;  // a 4096-bit modulus

// A fingerprint login's status word (the callers pass 9000 after a successful verification).
constexpr StatusRow<CK_RV> kFingerLoginStatus[] = {
    {kSwSuccess, CKR_OK},
    {0x6983, CKR_PIN_LOCKED},
    {0x63C0, CKR_PIN_LOCKED},
};

CK_RV MapFingerLogin(uint16_t sw) { return MapStatus(kFingerLoginStatus, sw, CKR_PIN_INCORRECT); }

}  // namespace

CK_RV CTokenM7::Reserved93() { return CKR_OK; }
CK_RV CTokenM7::Reserved94() { return CKR_OK; }

/*
 * Accepted forms (n bytes): header only; header and 00; header, Lc (one byte, or 00 hi lo) and data, then an
 * optional Le of 1 to 3 bytes; header, 00 and a one-byte Le. A five-byte command whose last byte is not 0 is
 * refused: an Le-only command carries a zero Lc byte before its Le.
 */
CK_RV CTokenM7::SendRawAPDU(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                            uint32_t mode, const uint8_t* key, uint32_t keyLen) {
    if (!command || commandLen < 4) return CKR_ARGUMENTS_BAD;
    if (mode > 2) return CKR_ARGUMENTS_BAD;
    if (mode != 0 && (!key || keyLen == 0 || keyLen > 0xFF)) return CKR_ARGUMENTS_BAD;

    const uint64_t n = commandLen;
    APDU apdu(command[0], command[1], command[2], command[3], 0, nullptr, 0);
    if (n == 5 && command[4] != 0) return CKR_ARGUMENTS_BAD;
    if (n > 5) {
        const uint64_t b = command[4];
        uint64_t dataLen;
        uint64_t dataAt;
        if (b + 10 < n) {
            // Extended: 00 hi lo (a first byte above 0 would announce more than one exchange carries).
            dataLen = b * 256 + command[5];
            if (dataLen + 10 >= n) return CKR_ARGUMENTS_BAD;
            dataLen = dataLen * 256 + command[6];
            dataAt = 7;
        } else {
            dataLen = b;
            dataAt = 5;
        }
        if (dataAt + dataLen > n || dataLen > kMaxPassthroughData) return CKR_ARGUMENTS_BAD;
        const uint64_t rest = n - dataAt - dataLen;
        if (rest > 3) return CKR_ARGUMENTS_BAD;
        uint32_t le = 0;
        for (uint64_t i = 0; i < rest; ++i) le = le << 8 | command[dataAt + dataLen + i];
        apdu.Set(command[0], command[1], command[2], command[3], static_cast<uint32_t>(dataLen),
                 dataLen ? command + dataAt : nullptr, le);
    }

    return MapCommandStatus(SendAPDU(&apdu, answer, answerLen, mode ? key : nullptr,
                                     mode ? static_cast<uint8_t>(keyLen) : 0, static_cast<uint8_t>(mode),
                                     kTokenTimeoutMs));
}

CK_RV CTokenM7::RSARawOperation(uint8_t keyIndex, const uint8_t* input, uint8_t* output, uint32_t len,
                                uint8_t privateFlag) {
    if (!input || !output || len == 0 || len % 16 != 0 || len > kMaxRsaBlock) return CKR_ARGUMENTS_BAD;

    const uint8_t tmpl[7] = {0x80, 0x01, 0xB0, 0x83, 0x02, keyIndex, 0x0C};
    APDU mse(0x00, 0x22, privateFlag ? 0x41 : 0x81, 0xB8, sizeof(tmpl), tmpl, 0);
    if (SendAPDU(&mse, nullptr, nullptr, nullptr, 0, 0, kTokenTimeoutMs) != kSwSuccess) return CKR_GENERAL_ERROR;

    APDU pso(0x00, 0x2A, privateFlag ? 0x86 : 0x80, privateFlag ? 0x80 : 0x86, len, input, len);
    uint32_t got = len;
    if (SendAPDU(&pso, output, &got, nullptr, 0, 0, kTokenTimeoutMs) != kSwSuccess) return CKR_GENERAL_ERROR;
    // The caller takes 'len' bytes as the result; a shorter answer would hand out bytes the token never wrote.
    if (got != len) return CKR_GENERAL_ERROR;
    return CKR_OK;
}

uint32_t CTokenM7::CmdListCompare() {
    APDU apdu(0x80, 0x34, 0x00, 0x00, 0, nullptr, 0);
    uint8_t answer[kListAnswerCapacity] = {0};
    uint32_t answerLen = sizeof(answer);
    if (SendAPDU(&apdu, answer, &answerLen, nullptr, 0, 0, kTokenTimeoutMs) != kSwSuccess) return 0;
    for (uint32_t at = 0; at + kListRecordLen <= answerLen; at += kListRecordLen) {
        if (answer[at] == 0x2F && answer[at + 1] == 0xEE) return 0;
        if (answer[at] == 0xA0 && answer[at + 1] == 0x01) return 1;
    }
    return 0;
}

uint32_t CTokenM7::ReadFile2001(uint8_t* name255) {
    const uint8_t id[2] = {0x20, 0x01};
    APDU apdu(0x00, 0xA4, 0x00, 0x00, 2, id, 0);
    uint8_t answer[kSelectAnswerCapacity] = {0};
    uint32_t answerLen = sizeof(answer);
    if (SendAPDU(&apdu, answer, &answerLen, nullptr, 0, 0, kTokenTimeoutMs) != kSwSuccess) return 0;
    if (name255 && answerLen >= 4 && answer[2] == kDfNameTag) {
        uint32_t nameLen = answer[3];
        if (nameLen > answerLen - 4) nameLen = answerLen - 4;
        std::memcpy(name255, answer + 4, nameLen);
    }
    return 1;
}

CK_RV CTokenM7::MapPinStatus(uint16_t sw, uint8_t /*flag*/) { return MapFingerLogin(sw); }

CK_RV CTokenM7::MapSOPinStatus(uint16_t sw, uint8_t /*flag*/) { return MapFingerLogin(sw); }
