/*
 * Fingerprint commands of tokens with a sensor: the state map of enrolled fingers, verification and login by
 * fingerprint for the user and the SO, step-by-step enrolment, deleting one finger, clearing them all (guarded by
 * device authentication with the default key), and the token's GET DATA. The sensor flag that gates the
 * enrolment queries comes from the device probe (tokenM7.cpp).
 *
 * State map (32 bytes of 80 E8 04 00): bit k of the first 8 bytes (byte k / 8, bit k % 8) stands for finger
 * place k. Places 0 to 9 (byte 0 and bits 0-1 of byte 1) belong to the SO, the others to the user; the rest of
 * the map is the token's own and is handed on unread.
 */
#include "token/tokenM7_finger.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "qv_settings.h"
#include "token/secret_wiper.h"
#include "token/tokenM7.h"

/*
 * The SKF functions are the library's exported interface, a layer above the token driver. They are referenced
 * weakly so that the driver links on its own (the token tests, tools); where the interface is not part of the
 * build, the device list cannot be read and clearing fails as it does with no device attached.
 */
#pragma weak SKF_EnumDev
#pragma weak SKF_ConnectDev
#pragma weak SKF_GenRandom
#pragma weak SKF_GetDevInfo
#pragma weak SKF_SetSymmKey
#pragma weak SKF_EncryptInit
#pragma weak SKF_Encrypt
#pragma weak SKF_DevAuth

DEVHANDLE g_fingerDevHandle = nullptr;

namespace {

constexpr uint32_t kStateMapLen = 32;
constexpr uint32_t kStateMapExamined = 8;
constexpr uint8_t kSoBitsOfByte1 = 0x03;    // places 8 and 9
constexpr uint8_t kUserBitsOfByte1 = 0xFC;  // places 10 to 15

constexpr uint32_t kVerifyAnswerLen = 2;
constexpr uint8_t kLastEnrolStep = 5;
constexpr uint8_t kSoPlaces = 10;
// Last byte of the final enrolment step: which group the new finger goes to.
constexpr uint8_t kEnrolSoGroup = 0x08;
constexpr uint8_t kEnrolUserGroup = 0x04;
constexpr int32_t kMaxDeletableId = 255;

// GET DATA answers of this token are at most one 32-byte record; the caller's buffer must hold that many.
constexpr uint32_t kGetDataCapacity = 32;

constexpr uint8_t kClearData[5] = {'C', 'L', 'E', 'A', 'R'};

// The device list is a multi-string of reader names; a list longer than this is no answer of ours.
constexpr ULONG kMaxDeviceList = 64 * 1024;
constexpr uint32_t kDevAuthBlockLen = 16;
constexpr uint32_t kDevAuthRandomLen = 8;
constexpr size_t kDevAuthKeyLen = 16;
static_assert(sizeof(qv::settings::kDefaultDevAuthKey) - 1 >= kDevAuthKeyLen, "device-authentication key length");

// Results of the five verification commands. A token that no longer answers is reported gone, as the callers
// of the logins expect.
constexpr StatusRow<CK_RV> kVerifyStatus[] = {
    {kSwSuccess, CKR_OK},
    {0x6A80, CKR_PIN_INCORRECT},   // the finger was not accepted
    {0x6983, CKR_PIN_LOCKED},
    {0x6985, CKR_FINGER_PENDING},  // no verdict yet: no finger read so far
    {0x6A86, CKR_FINGER_PENDING},
    {kSwBadCommand, CKR_DEVICE_REMOVED},
    {kSwNoExchange, CKR_DEVICE_REMOVED},
};

constexpr StatusRow<CK_RV> kEnrolStatus[] = {
    {kSwSuccess, CKR_OK},
    {0x6985, CKR_USER_NOT_LOGGED_IN},
    {0x6A80, CKR_DEVICE_MEMORY},
    {0x6A86, CKR_FINGER_ENROLL_REFUSED},
    {kSwNoExchange, CKR_DEVICE_REMOVED},
};

constexpr StatusRow<CK_RV> kDeleteStatus[] = {
    {kSwSuccess, CKR_OK},
    {0x6985, CKR_FINGER_DELETE_REFUSED},
    {0x6A86, CKR_USER_NOT_LOGGED_IN},
    {kSwNoExchange, CKR_DEVICE_REMOVED},
};

constexpr StatusRow<CK_RV> kClearStatus[] = {
    {kSwSuccess, CKR_OK},
    {kSwNoExchange, CKR_DEVICE_REMOVED},
};

CK_RV MapVerifyStatus(uint16_t sw) { return MapStatus(kVerifyStatus, sw, CKR_DEVICE_ERROR); }

// Sends one verification command (P2 01 user, 02 SO, 03 by id with the id's low byte as data). The answer
// goes to answer2 (zero-filled first); *answerLen receives the number of answer bytes that arrived (0 when
// the exchange failed or the answer did not fit).
uint16_t SendVerify(CTokenM7* token, uint8_t p2, const uint8_t* data, uint32_t dataLen, uint8_t* answer2,
                    uint32_t* answerLen) {
    std::memset(answer2, 0, kVerifyAnswerLen);
    uint32_t got = kVerifyAnswerLen;
    APDU apdu(0x80, 0xE8, 0x02, p2, dataLen, data, 0);
    uint16_t sw = token->SendAPDU(&apdu, answer2, &got, nullptr, 0, 0, kTokenTimeoutMs);
    *answerLen = got <= kVerifyAnswerLen ? got : 0;
    return sw;
}

// The verdict of a verification with the matched finger's id. A match is only reported with an id when the
// token named the finger: an accepted verification with a malformed answer is a device error.
CK_RV VerifyResult(uint16_t sw, const uint8_t* answer2, uint32_t answerLen, uint32_t* fingerId) {
    CK_RV rv = MapVerifyStatus(sw);
    if (rv != CKR_OK || !fingerId) return rv;
    if (answerLen != kVerifyAnswerLen) return CKR_DEVICE_ERROR;
    *fingerId = LoadBe16(answer2);
    return CKR_OK;
}

// The raw answer of an Ex verification: the bytes that arrived, at most 2, zeros for the rest.
void CopyRawAnswer(const uint8_t* answer2, uint32_t answerLen, uint8_t* rawAnswer2) {
    std::memset(rawAnswer2, 0, kVerifyAnswerLen);
    std::memcpy(rawAnswer2, answer2, answerLen < kVerifyAnswerLen ? answerLen : kVerifyAnswerLen);
}

}  // namespace

// ---- State map ----

CK_RV CTokenM7::GetFingerState(uint8_t* state, uint32_t* stateLen) {
    if (!stateLen) return CKR_ARGUMENTS_BAD;
    if (!state || *stateLen != kStateMapLen) {
        *stateLen = kStateMapLen;  // a length query, or a buffer of another size: tell the size
        return CKR_OK;
    }
    uint8_t answer[kStateMapLen] = {0};
    uint32_t answerLen = sizeof(answer);
    APDU apdu(0x80, 0xE8, 0x04, 0x00, 0, nullptr, 0);
    if (SendAPDU(&apdu, answer, &answerLen, nullptr, 0, 0, kTokenTimeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;
    // A short map leaves no bytes of an earlier call behind in the caller's buffer.
    std::memcpy(state, answer, kStateMapLen);
    *stateLen = answerLen;
    return CKR_OK;
}

// The groups' bits are read only from a map that covers them; a shorter answer tells nothing.
bool CTokenM7::IsFingerEnrolled() {
    if (!m_fingerSensor) return false;
    uint8_t map[kStateMapLen] = {0};
    uint32_t mapLen = sizeof(map);
    if (GetFingerState(map, &mapLen) != CKR_OK || mapLen < kStateMapExamined) return false;
    if (map[1] & kUserBitsOfByte1) return true;
    for (uint32_t i = 2; i < kStateMapExamined; ++i)
        if (map[i]) return true;
    return false;
}

bool CTokenM7::IsFingerEnrolledEx() {
    if (!m_fingerSensor) return false;
    uint8_t map[kStateMapLen] = {0};
    uint32_t mapLen = sizeof(map);
    if (GetFingerState(map, &mapLen) != CKR_OK || mapLen < kStateMapExamined) return false;
    return map[0] != 0 || (map[1] & kSoBitsOfByte1) != 0;
}

// ---- Verification and login ----

CK_RV CTokenM7::FingerVerifyUser(uint32_t* fingerId) {
    uint8_t answer[kVerifyAnswerLen];
    uint32_t answerLen = 0;
    uint16_t sw = SendVerify(this, 0x01, nullptr, 0, answer, &answerLen);
    return VerifyResult(sw, answer, answerLen, fingerId);
}

CK_RV CTokenM7::FingerVerifySO(uint32_t* fingerId) {
    uint8_t answer[kVerifyAnswerLen];
    uint32_t answerLen = 0;
    uint16_t sw = SendVerify(this, 0x02, nullptr, 0, answer, &answerLen);
    return VerifyResult(sw, answer, answerLen, fingerId);
}

CK_RV CTokenM7::FingerVerifyUserEx(uint32_t* fingerId, uint8_t* rawAnswer2) {
    if (!rawAnswer2) return CKR_ARGUMENTS_BAD;
    uint8_t answer[kVerifyAnswerLen];
    uint32_t answerLen = 0;
    uint16_t sw = SendVerify(this, 0x01, nullptr, 0, answer, &answerLen);
    CopyRawAnswer(answer, answerLen, rawAnswer2);
    return VerifyResult(sw, answer, answerLen, fingerId);
}

CK_RV CTokenM7::FingerVerifySOEx(uint32_t* fingerId, uint8_t* rawAnswer2) {
    if (!rawAnswer2) return CKR_ARGUMENTS_BAD;
    uint8_t answer[kVerifyAnswerLen];
    uint32_t answerLen = 0;
    uint16_t sw = SendVerify(this, 0x02, nullptr, 0, answer, &answerLen);
    CopyRawAnswer(answer, answerLen, rawAnswer2);
    return VerifyResult(sw, answer, answerLen, fingerId);
}

CK_RV CTokenM7::FingerVerifyById(uint32_t /*unused*/, uint32_t fingerId) {
    const uint8_t id = static_cast<uint8_t>(fingerId);
    uint8_t answer[kVerifyAnswerLen];
    uint32_t answerLen = 0;
    uint16_t sw = SendVerify(this, 0x03, &id, 1, answer, &answerLen);
    return VerifyResult(sw, answer, answerLen, nullptr);
}

CK_RV CTokenM7::FingerLoginUser(uint32_t* fingerId) {
    CK_RV rv = FingerVerifyUser(fingerId);
    return rv != CKR_OK ? rv : MapPinStatus(kSwSuccess, 0);
}

CK_RV CTokenM7::FingerLoginSO(uint32_t* fingerId) {
    CK_RV rv = FingerVerifySO(fingerId);
    return rv != CKR_OK ? rv : MapSOPinStatus(kSwSuccess, 0);
}

CK_RV CTokenM7::FingerLoginUserEx(uint32_t* fingerId, uint8_t* rawAnswer2) {
    CK_RV rv = FingerVerifyUserEx(fingerId, rawAnswer2);
    return rv != CKR_OK ? rv : MapPinStatus(kSwSuccess, 0);
}

CK_RV CTokenM7::FingerLoginSOEx(uint32_t* fingerId, uint8_t* rawAnswer2) {
    CK_RV rv = FingerVerifySOEx(fingerId, rawAnswer2);
    return rv != CKR_OK ? rv : MapSOPinStatus(kSwSuccess, 0);
}

CK_RV CTokenM7::FingerLoginByIdUser(uint32_t unused, uint32_t fingerId) {
    CK_RV rv = FingerVerifyById(unused, fingerId);
    return rv != CKR_OK ? rv : MapPinStatus(kSwSuccess, 0);
}

CK_RV CTokenM7::FingerLoginByIdSO(uint32_t unused, uint32_t fingerId) {
    CK_RV rv = FingerVerifyById(unused, fingerId);
    return rv != CKR_OK ? rv : MapSOPinStatus(kSwSuccess, 0);
}

// ---- Enrolment and deletion ----

/*
 * One of the five enrolment steps; the token keeps the enrolment between them. *done becomes 1 when the last
 * step enrolled the first user-group finger of the token (the finger then stands in for the user PIN).
 */
CK_RV CTokenM7::FingerEnrollStep(uint32_t fingerId, uint8_t step, uint8_t* done) {
    if (!done) return CKR_ARGUMENTS_BAD;
    *done = 0;
    if (step < 1 || step > kLastEnrolStep) return CKR_ARGUMENTS_BAD;
    const bool hadUserFinger = IsFingerEnrolled();

    uint8_t data[3];
    StoreBe16(data, static_cast<uint16_t>(fingerId));
    data[2] = data[1] < kSoPlaces ? kEnrolSoGroup : kEnrolUserGroup;
    APDU apdu(0x80, 0xE8, 0x01, step, step == kLastEnrolStep ? 3 : 2, data, 0);
    uint16_t sw = SendAPDU(&apdu, nullptr, nullptr, nullptr, 0, 0, kTokenTimeoutMs);

    if (sw == kSwSuccess && step == kLastEnrolStep && !hadUserFinger) {
        *done = 1;
        CK_RV rv = MapPinStatus(kSwSuccess, 1);
        if (rv != CKR_OK) return rv;
    }
    return MapStatus(kEnrolStatus, sw, CKR_DEVICE_ERROR);
}

CK_RV CTokenM7::FingerDelete(int32_t fingerId) {
    if (fingerId < 0 || fingerId > kMaxDeletableId) return CKR_ARGUMENTS_BAD;
    const uint8_t data[2] = {0x00, static_cast<uint8_t>(fingerId)};
    APDU apdu(0x80, 0xE8, 0x03, 0x00, sizeof(data), data, 0);
    return MapStatus(kDeleteStatus, SendAPDU(&apdu, nullptr, nullptr, nullptr, 0, 0, kTokenTimeoutMs),
                     CKR_DEVICE_ERROR);
}

// ---- Clearing ----

bool ConnectFirstDevice() {
    if (!SKF_EnumDev || !SKF_ConnectDev) return false;
    ULONG size = 0;
    if (SKF_EnumDev(TRUE, nullptr, &size) != 0) return false;
    if (size > kMaxDeviceList) return false;
    // Two spare zero bytes keep the list terminated whatever the interface wrote.
    std::unique_ptr<char[]> list(new (std::nothrow) char[size + 2]());
    if (!list) return false;
    ULONG listSize = size;
    if (SKF_EnumDev(TRUE, list.get(), &listSize) != 0) return false;
    if (listSize == 0) std::puts("no device found");

    char name[32] = {0};
    std::snprintf(name, sizeof(name), kFirstDeviceNameFormat, 1);
    SKF_ConnectDev(name, &g_fingerDevHandle);  // a refused connection leaves the handle 0
    return true;
}

bool AuthDeviceWithDefaultKey(HANDLE* keyHandle) {
    if (!ConnectFirstDevice()) std::puts("\nno------");
    if (!g_fingerDevHandle) {
        std::puts("Please connect first!");
        return false;
    }
    if (!SKF_GenRandom || !SKF_GetDevInfo || !SKF_SetSymmKey || !SKF_EncryptInit || !SKF_Encrypt || !SKF_DevAuth)
        return false;
    const DEVHANDLE dev = g_fingerDevHandle;

    // Token random bytes, then zeros, encrypted in ECB under the key: the token checks it against its challenge.
    uint8_t block[kDevAuthBlockLen] = {0};
    uint8_t cryptogram[kDevAuthBlockLen] = {0};
    uint8_t key[kDevAuthKeyLen] = {0};
    Wiper w1(block, sizeof(block)), w2(cryptogram, sizeof(cryptogram)), w3(key, sizeof(key));
    std::memcpy(key, qv::settings::kDefaultDevAuthKey, kDevAuthKeyLen);

    if (SKF_GenRandom(dev, block, kDevAuthRandomLen) != 0) return false;
    DEVINFO info;
    std::memset(&info, 0, sizeof(info));
    if (SKF_GetDevInfo(dev, &info) != 0) return false;
    HANDLE sessionKey = nullptr;
    if (SKF_SetSymmKey(dev, key, info.DevAuthAlgId, &sessionKey) != 0) return false;
    if (keyHandle) *keyHandle = sessionKey;
    BLOCKCIPHERPARAM param;
    std::memset(&param, 0, sizeof(param));  // no IV, no padding, no feedback
    if (SKF_EncryptInit(sessionKey, param) != 0) return false;
    ULONG cryptogramLen = sizeof(cryptogram);
    if (SKF_Encrypt(sessionKey, block, sizeof(block), cryptogram, &cryptogramLen) != 0) return false;
    if (cryptogramLen != kDevAuthBlockLen) return false;  // not a cryptogram of the block
    return SKF_DevAuth(dev, cryptogram, sizeof(cryptogram)) == 0;
}

CK_RV CTokenM7::ClearBio() {
    HANDLE sessionKey = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(m_fingerWord));
    const bool authenticated = AuthDeviceWithDefaultKey(&sessionKey);
    m_fingerWord = reinterpret_cast<uintptr_t>(sessionKey);  // the driver keeps the last session key made
    if (!authenticated) return CKR_DEVICE_ERROR;

    APDU apdu(0x80, 0xE8, 0x05, 0x00, sizeof(kClearData), kClearData, 0);
    return MapStatus(kClearStatus, SendAPDU(&apdu, nullptr, nullptr, nullptr, 0, 0, kTokenTimeoutMs),
                     CKR_DEVICE_ERROR);
}

// ---- GET DATA ----

CK_RV CTokenM7::GetData(uint8_t tag, uint8_t* answer) {
    if (!answer) return CKR_ARGUMENTS_BAD;
    // The caller learns no length: what the token did not send reads as zeros, never as an earlier answer.
    std::memset(answer, 0, kGetDataCapacity);
    uint32_t answerLen = kGetDataCapacity;
    APDU apdu(0x00, 0xCA, 0x01, tag, 0, nullptr, 0);
    return MapCommandStatus(SendAPDU(&apdu, answer, &answerLen, nullptr, 0, 0, kTokenTimeoutMs));
}
