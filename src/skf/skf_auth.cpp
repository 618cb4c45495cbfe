// Device authentication and PINs. Device authentication proves to the token that the caller knows the
// device-authentication key; the token's key file 0xD001 keeps a copy of the key, enciphered under the short
// management key, so that the key can be changed later without being given the old one. PIN verification,
// unblocking and change run through the application's slot; here their results become SAR codes, the retry
// counters are read from the token, and every PKCS#11 session of the slot takes the new login state.
#include <cstring>

#include "crypto/des.h"
#include "crypto/sm4.h"
#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "qv_settings.h"
#include "skf/skf_frame.h"
#include "skf/skf_imp.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "token/secret_wiper.h"
#include "token/tokenbase.h"
#include "token/tokenM7.h"

namespace {

constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kKeyFile = 0xD001;
constexpr uint32_t kDevAuthKeyLen = 16;
constexpr uint32_t kChallengeLen = 8;
constexpr size_t kMinPin = 6;
constexpr size_t kMaxPin = 16;

// Key references of the token's own ciphers for the device-authentication cryptogram.
constexpr uint8_t kSsf33KeyRef = 10;
constexpr uint8_t kSm1KeyRef = 11;

const uint8_t* KeyFileKey() {
    return qv::settings::kManagementKey;  // its first 8 bytes: the short management key
}

bool IsPinType(ULONG type) {
    return type == ADMIN_TYPE || type == USER_TYPE;
}

bool IsPinLength(const char* pin) {
    const size_t len = SkfTextLen(pin, kMaxPin);
    return len >= kMinPin && len <= kMaxPin;
}

uint8_t RemainingTries(const AUX_PIN_INFO& info, ULONG type) {
    return type == ADMIN_TYPE ? info.bSOPinCurCounter : info.bUserPinCurCounter;
}

// The state word of the slot's sessions after a successful verification of the PIN type.
uint64_t VerifiedState(ULONG type) {
    return type == USER_TYPE ? SessionStateWord::kRWUser : SessionStateWord::kSO;
}

// The 16-byte block of the challenge and 8 zero bytes, encrypted in ECB under the key with the token's
// device-authentication algorithm: SM4 in software, SSF33 or SM1 on the token.
void DevAuthCryptogram(CTokenBase& token, uint32_t algorithm, const uint8_t* key, const uint8_t* block,
                       uint8_t* cryptogram) {
    const bool extended = token.GetFirmwareFlag() != 0;
    switch (algorithm) {
    case 0x00:
    case 0x84: {
        uint32_t roundKeys[SMS4_ROUND_KEYS];
        Wiper wipe(roundKeys, sizeof roundKeys);
        Sms4SetKey(key, roundKeys, 0);
        Sms4CryptBlock(block, cryptogram, roundKeys);
        return;
    }
    case 0x83:
        if (extended)
            token.SSF33EcbCryptEx(kSsf33KeyRef, key, kDevAuthKeyLen, block, cryptogram, kDevAuthKeyLen, 1, 0);
        else
            token.SSF33EcbCrypt(kSsf33KeyRef, key, kDevAuthKeyLen, block, cryptogram, kDevAuthKeyLen, 1, 0);
        return;
    default:
        if (extended)
            token.SCB2EcbCryptEx(kSm1KeyRef, key, kDevAuthKeyLen, block, cryptogram, kDevAuthKeyLen, 1, 0);
        else
            token.SCB2EcbCrypt(kSm1KeyRef, key, kDevAuthKeyLen, block, cryptogram, kDevAuthKeyLen, 1, 0);
        return;
    }
}

// A token in its delivery state has the default key and no key file: its key changes from the default key,
// the caller authenticates with the new key, and the key file is made.
ULONG ChangeFromDefaultKey(CTokenBase& token, const uint8_t* newKey) {
    const uint8_t* defaultKey = reinterpret_cast<const uint8_t*>(qv::settings::kDefaultDevAuthKey);
    CK_RV rv = token.ChangeDevAuthKey(defaultKey, kDevAuthKeyLen, newKey, kDevAuthKeyLen);
    if (rv != CKR_OK) return rv;
    uint8_t block[kDevAuthKeyLen] = {0};
    rv = token.GenerateRandom(block, kChallengeLen);
    if (rv != CKR_OK) return rv;
    uint32_t algorithm = 0;
    rv = token.GetDevAuthAlgId(&algorithm);
    if (rv != CKR_OK) return rv;
    uint8_t cryptogram[kDevAuthKeyLen] = {0};
    DevAuthCryptogram(token, algorithm, newKey, block, cryptogram);
    ULONG sar = token.DevAuth(cryptogram, sizeof cryptogram);
    if (sar != SAR_OK) return sar;
    return token.CreateKeyFile(kKeyFile) == 0 ? SAR_OK : SAR_FILEERR;
}

// After a verification: the retry count, the slot's sessions and the SAR code of the slot's result. A PIN that
// was not accepted reports SAR_PIN_INCORRECT, a fingerprint SAR_FAIL.
ULONG VerificationResult(SkfApp& app, ULONG type, CK_RV rv, bool withPin, ULONG* pulRetryCount) {
    AUX_PIN_INFO info;
    std::memset(&info, 0, sizeof info);
    CTokenBase* token = app.slot().GetToken();
    if (rv != CKR_OK) {
        SkfSetSlotState(app.slotId(), SessionStateWord::kROPublic);
        if (rv == CKR_PIN_LOCKED) {
            if (pulRetryCount) *pulRetryCount = 0;
            return SAR_PIN_LOCKED;
        }
        CK_RV read = token->GetPinInfo(&info);
        if (read != CKR_OK) return read;
        if (pulRetryCount) *pulRetryCount = RemainingTries(info, type);
        return withPin ? SAR_PIN_INCORRECT : SAR_FAIL;
    }
    SkfSetSlotState(app.slotId(), VerifiedState(type));
    if (token->GetPinInfo(&info) != CKR_OK) return SAR_UNKNOWNERR;
    if (pulRetryCount) *pulRetryCount = RemainingTries(info, type);
    return SAR_OK;
}

ULONG VerifyPinOrFinger(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    if (!IsPinType(ulPINType) || !hApplication || !pulRetryCount) return SAR_INVALIDPARAMERR;
    // A null PIN asks for a finger on the sensor of a token that has one.
    const bool finger = !szPIN && g_fingerSensorFlag;
    if (!szPIN && !finger) return SAR_INVALIDPARAMERR;
    if (!finger && !IsPinLength(szPIN)) return SAR_PIN_LEN_RANGE;

    SkfAppCheck check;
    check.ownSession = false;
    SkfApp app(hApplication, check);
    if (app.rv() != SAR_OK) return app.rv();
    if (!app.slot().GetToken()) return SAR_DEVICE_REMOVED;
    CK_RV rv = finger ? app.slot().Login(ulPINType, nullptr, 0)
                      : app.slot().Login(ulPINType, reinterpret_cast<CK_UTF8CHAR_PTR>(szPIN),
                                         static_cast<CK_ULONG>(std::strlen(szPIN)));
    return VerificationResult(app, ulPINType, rv, !finger, pulRetryCount);
}

// The end of a fingerprint test: the slot's sessions, and the token's counters as a sign that it answers.
ULONG FingerResult(SkfApp& app, ULONG type, CK_RV rv) {
    AUX_PIN_INFO info;
    std::memset(&info, 0, sizeof info);
    CTokenBase* token = app.slot().GetToken();
    if (rv == CKR_OK) {
        SkfSetSlotState(app.slotId(), VerifiedState(type));
        return token->GetPinInfo(&info) == CKR_OK ? SAR_OK : SAR_UNKNOWNERR;
    }
    SkfSetSlotState(app.slotId(), SessionStateWord::kROPublic);
    if (rv == CKR_PIN_LOCKED) return SAR_PIN_LOCKED;
    CK_RV read = token->GetPinInfo(&info);
    return read == CKR_OK ? SAR_FAIL : read;
}

// After an unblock or a change: the token's counters, read whatever the slot's result (a failed read leaves
// them 0), into the retry count.
CK_RV ReadRetries(SkfApp& app, ULONG type, ULONG* pulRetryCount, bool* haveToken) {
    AUX_PIN_INFO info;
    std::memset(&info, 0, sizeof info);
    CTokenBase* token = app.device().GetToken();
    *haveToken = token != nullptr;
    if (!token) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = token->GetPinInfo(&info);
    *pulRetryCount = RemainingTries(info, type);
    return rv;
}

}  // namespace

ULONG _SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
    // Only whole 16-byte keys: a shorter value is no key of this token.
    if (!hDev || ulKeyLen != kDevAuthKeyLen || !pbKeyValue) return SAR_INVALIDPARAMERR;
    SkfDevice dev(hDev, SkfDevCheck::kPresent);
    if (dev.rv() != SAR_OK) return dev.rv();
    ULONG sar = dev.LockWithDriver();
    if (sar != SAR_OK) return sar;
    CTokenBase* token = dev.token();
    // Only a caller that has authenticated to this device, in this process since the device arrived, may
    // change the key: the stored copy would otherwise let anybody do it.
    if (!dev.device().IsDevAuthenticated()) return SAR_FAIL;

    CK_RV rv = token->SelectFileEx(kMasterFile);
    if (rv != CKR_OK) return rv;
    if (token->SelectFileEx(kKeyFile) == CKR_OK) {
        uint8_t stored[kDevAuthKeyLen] = {0};
        uint8_t current[kDevAuthKeyLen] = {0};
        Wiper wipeStored(stored, sizeof stored), wipeCurrent(current, sizeof current);
        if (token->cmdReadBinary(kKeyFile, stored, 0, sizeof stored) != CKR_OK) return SAR_FILEERR;
        DesDecryptEcb(current, stored, sizeof stored, KeyFileKey());
        rv = token->ChangeDevAuthKey(current, sizeof current, pbKeyValue, kDevAuthKeyLen);
        if (rv != CKR_OK) return rv;
    } else {
        sar = ChangeFromDefaultKey(*token, pbKeyValue);
        if (sar != SAR_OK) return sar;
    }

    uint8_t stored[kDevAuthKeyLen] = {0};
    Wiper wipe(stored, sizeof stored);
    DesEncryptEcb(stored, pbKeyValue, kDevAuthKeyLen, KeyFileKey());
    // The key file is the current file on both roads.
    return token->cmdWriteBinary(kKeyFile, 0, stored, sizeof stored) == CKR_OK ? SAR_OK : SAR_FILEERR;
}

ULONG _SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    if (!hDev || ulLen != kDevAuthKeyLen || !pbAuthData) return SAR_INVALIDPARAMERR;
    SkfDevice dev(hDev, SkfDevCheck::kPresent);
    if (dev.rv() != SAR_OK) return dev.rv();
    ULONG sar = dev.LockWithDriver();
    if (sar != SAR_OK) return sar;
    CTokenBase* token = dev.token();
    CDummySlot& device = dev.device();
    token->SelectFileEx(kMasterFile);

    // Every SKF application session of the device ends, whatever the token answers.
    DList<QVApplication>& apps = device.GetApplications();
    for (QVApplication* app = apps.First(); app && app->m_index != 0; app = apps.Next(app)) {
        if (!app->m_slot || app->m_slot->GetApplicationHandle() == 0) continue;
        SkfEnv().GetSessionManager()->CloseSession(app->m_slot->GetApplicationHandle());
        app->m_slot->SetApplicationHandle(0);
    }

    uint8_t command[40] = {0x00, 0x82, 0x00, 0x00, 0x10};
    Wiper wipe(command, sizeof command);
    std::memcpy(command + 5, pbAuthData, ulLen);
    uint8_t answer[40] = {0};
    uint32_t answerLen = sizeof answer;
    const bool accepted = token->SendRawAPDU(command, ulLen + 5, answer, &answerLen, 0, nullptr, 0) == CKR_OK;
    device.SetDevAuthenticated(accepted);
    return accepted ? SAR_OK : SAR_INDATAERR;
}

ULONG _SKF_ClearSecureState(HAPPLICATION hApplication) {
    SkfApp app(hApplication);
    if (app.rv() != SAR_OK) return app.rv();
    CK_RV rv = app.slot().Logout();
    if (rv != CKR_OK) return rv;
    // The sessions of the slot follow the logout, as after a failed verification.
    SkfSetSlotState(app.slotId(), SessionStateWord::kROPublic);
    return SAR_OK;
}

ULONG _SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    return VerifyPinOrFinger(hApplication, ulPINType, szPIN, pulRetryCount);
}

ULONG _SKF_VerifyFinger(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    return VerifyPinOrFinger(hApplication, ulPINType, szPIN, pulRetryCount);
}

ULONG _SKF_TestFinger(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulStatus) {
    if (!IsPinType(ulPINType) || !hApplication) return SAR_INVALIDPARAMERR;
    SkfAppCheck check;
    check.ownSession = false;
    SkfApp app(hApplication, check);
    if (app.rv() != SAR_OK) return app.rv();
    if (!app.slot().GetToken()) return SAR_DEVICE_REMOVED;
    uint8_t status[3] = {0};
    CK_RV rv = app.slot().TestFinger(ulPINType, nullptr, 0, status);
    ULONG sar = FingerResult(app, ulPINType, rv);
    if (sar == SAR_OK && pulStatus) *pulStatus = status[0] | status[1];
    return sar;
}

ULONG _SKF_VerifyFingerById(HAPPLICATION hApplication, ULONG ulPINType, ULONG ulArg3, ULONG ulFingerId) {
    if (!IsPinType(ulPINType) || !hApplication) return SAR_INVALIDPARAMERR;
    SkfAppCheck check;
    check.ownSession = false;
    check.noDevice = SAR_INVALIDHANDLEERR;
    SkfApp app(hApplication, check);
    if (app.rv() != SAR_OK) return app.rv();
    if (!app.slot().GetToken()) return SAR_DEVICE_REMOVED;
    CK_RV rv = app.slot().VerifyFingerById(ulPINType, ulFingerId);
    return FingerResult(app, ulPINType, rv);
}

ULONG _SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) {
    if (!szAdminPIN || !szNewUserPIN) return SAR_INVALIDPARAMERR;
    // No upper bound here: the slot refuses a PIN above its limit.
    if (std::strlen(szAdminPIN) < kMinPin || std::strlen(szNewUserPIN) < kMinPin) return SAR_PIN_LEN_RANGE;
    if (!hApplication || !pulRetryCount) return SAR_INVALIDPARAMERR;
    SkfApp app(hApplication);
    if (app.rv() != SAR_OK) return app.rv();
    CK_RV rv = app.slot().InitPIN(reinterpret_cast<CK_UTF8CHAR_PTR>(szAdminPIN),
                                  static_cast<CK_ULONG>(std::strlen(szAdminPIN)),
                                  reinterpret_cast<CK_UTF8CHAR_PTR>(szNewUserPIN),
                                  static_cast<CK_ULONG>(std::strlen(szNewUserPIN)));
    bool haveToken = false;
    ReadRetries(app, ADMIN_TYPE, pulRetryCount, &haveToken);
    if (!haveToken) return SAR_DEVICE_REMOVED;
    if (rv != CKR_OK) return SkfPinResult(rv, SAR_UNKNOWNERR);
    SkfSetSlotState(app.slotId(), SessionStateWord::kRWPublic);
    return SAR_OK;
}

ULONG _SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                     ULONG* pulRetryCount) {
    if (!IsPinType(ulPINType) || !hApplication || !szOldPin || !szNewPin || !pulRetryCount)
        return SAR_INVALIDPARAMERR;
    if (!IsPinLength(szOldPin) || !IsPinLength(szNewPin)) return SAR_PIN_LEN_RANGE;
    SkfAppCheck check;
    check.ownSession = false;
    SkfApp app(hApplication, check);
    if (app.rv() != SAR_OK) return app.rv();
    CK_RV rv = app.slot().SetPIN(ulPINType, reinterpret_cast<CK_UTF8CHAR_PTR>(szOldPin),
                                 static_cast<CK_ULONG>(std::strlen(szOldPin)),
                                 reinterpret_cast<CK_UTF8CHAR_PTR>(szNewPin),
                                 static_cast<CK_ULONG>(std::strlen(szNewPin)));
    bool haveToken = false;
    CK_RV last = ReadRetries(app, ulPINType, pulRetryCount, &haveToken);
    if (!haveToken) return SAR_DEVICE_REMOVED;
    if (rv != CKR_OK) return SkfPinResult(rv, SAR_UNKNOWNERR);

    // The PIN is no longer the one the application was made with.
    if (CBuddyStore* store = app.slot().GetStore()) {
        CK_TOKEN_INFO info;
        last = store->GetTokenInfo(&info);
        if (last == CKR_OK) {
            const CK_FLAGS mark = ulPINType == ADMIN_TYPE ? CKF_SO_PIN_TO_BE_CHANGED : CKF_USER_PIN_TO_BE_CHANGED;
            store->SetTokenFlags(info.flags & ~mark);
        }
    }
    SkfSetSlotState(app.slotId(), SessionStateWord::kRWPublic);
    return last;
}

ULONG _SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                      ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
    if (!IsPinType(ulPINType) || !hApplication || !pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin)
        return SAR_INVALIDPARAMERR;
    SkfApp app(hApplication);
    if (app.rv() != SAR_OK) return app.rv();
    CTokenBase* token = app.device().GetToken();
    if (!token) return SAR_DEVICE_REMOVED;
    AUX_PIN_INFO pins;
    std::memset(&pins, 0, sizeof pins);
    if (token->GetPinInfo(&pins) != CKR_OK) return SAR_UNKNOWNERR;
    CBuddyStore* store = app.slot().GetStore();
    if (!store) return SAR_OK;
    CK_TOKEN_INFO info;
    if (store->GetTokenInfo(&info) != CKR_OK) return SAR_UNKNOWNERR;
    if (ulPINType == ADMIN_TYPE) {
        *pulMaxRetryCount = pins.bSOPinMaxRetries;
        *pulRemainRetryCount = pins.bSOPinCurCounter;
        *pbDefaultPin = (info.flags & CKF_SO_PIN_TO_BE_CHANGED) ? TRUE : FALSE;
    } else {
        *pulMaxRetryCount = pins.bUserPinMaxRetries;
        *pulRemainRetryCount = pins.bUserPinCurCounter;
        *pbDefaultPin = (info.flags & CKF_USER_PIN_TO_BE_CHANGED) ? TRUE : FALSE;
    }
    return SAR_OK;
}
