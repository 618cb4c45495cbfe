// Token functions: token information, the token's mechanisms, token and PIN initialisation and PIN change.
#include <openssl/crypto.h>

#include <cstring>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "pkcs11/p11_call.h"
#include "pkcs11/p11_imp.h"
#include "share/source/process_mutex.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "slot/slot_event.h"
#include "token/tokenbase.h"

namespace {

// The token driver of the device's current slot once that slot has opened its store; null otherwise. The
// mechanisms are the driver's, whichever slot id of the device asked.
CTokenBase* ReadyToken(CDummySlot& device) {
    CSlot* slot = device.GetCurrentSlot();
    if (!slot || !slot->IsTokenReady() || !slot->IsStoreOpen()) return nullptr;
    return slot->GetToken();
}

// The label of a token: a blank-padded field, never a C string.
constexpr size_t kLabelField = 32;

// The PIN kinds of the token's PIN change.
constexpr uint32_t kPinKindSO = 0;
constexpr uint32_t kPinKindUser = 1;

bool InRange(CK_ULONG length, uint32_t minLen, uint32_t maxLen) {
    return length >= minLen && length <= maxLen;
}

// Sets and clears bits of the token flags in the store's token information. The read's failure is the result;
// the write's only when reportWrite.
CK_RV UpdateTokenFlags(CSlot& slot, CK_FLAGS set, CK_FLAGS clear, bool reportWrite) {
    CBuddyStore* store = slot.GetStore();
    if (!store) return CKR_TOKEN_NOT_RECOGNIZED;
    CK_TOKEN_INFO info;
    CK_RV rv = store->GetTokenInfo(&info);
    if (rv != CKR_OK) return rv;
    rv = store->SetTokenFlags((info.flags | set) & ~clear);
    return reportWrite ? rv : CKR_OK;
}

}  // namespace

CK_RV _C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    P11Call call(P11SlotId{slotID}, P11Steps::kLockSlot);
    if (call.rv() != CKR_OK) return call.rv();
    CSlot& slot = call.slot();
    if (!slot.GetStore()) return CKR_CANCEL;
    CK_RV rv = slot.RefreshObj(false);
    if (rv != CKR_OK) return rv;
    return slot.GetStore()->GetTokenInfo(pInfo);
}

CK_RV _C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
    if (!pulCount) return CKR_ARGUMENTS_BAD;
    // The lock keeps a removal from taking the driver away while its table is read.
    P11Call call(P11SlotId{slotID}, P11Steps::kDeviceLock);
    if (call.rv() != CKR_OK) return call.rv();
    CTokenBase* token = ReadyToken(call.device());
    if (!token) return CKR_TOKEN_NOT_PRESENT;
    return token->GetMechanismList(pMechanismList, pulCount);
}

CK_RV _C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    P11Call call(P11SlotId{slotID}, P11Steps::kDeviceLock);
    if (call.rv() != CKR_OK) return call.rv();
    CTokenBase* token = ReadyToken(call.device());
    if (!token) return CKR_TOKEN_NOT_PRESENT;
    return token->GetMechanismInfo(type, pInfo);
}

CK_RV _C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
    if (!pPin || ulPinLen == 0 || !pLabel) return CKR_ARGUMENTS_BAD;
    // Clearing SO fingerprints below goes through the SKF device functions, which take the environment mutex:
    // it is taken before the device lock, in the order a removal takes them.
    P11Call device(P11SlotId{slotID}, P11Steps::kDevice);
    if (device.rv() != CKR_OK) return device.rv();
    CProcessMutex* envMutex = P11Call::env().GetMutex();
    if (envMutex->Lock() != QV_PLAT_OK) return CKR_CANT_LOCK;
    ProcessMutexHolder holdEnv(envMutex);
    P11Call call(P11SlotId{slotID});
    if (call.rv() != CKR_OK) return call.rv();
    CSlot& slot = call.slot();
    // The label is the caller's 32-byte field, blank-padded and without a terminator.
    CK_UTF8CHAR label[kLabelField + 1] = {};
    std::memcpy(label, pLabel, kLabelField);
    CK_RV rv = slot.InitToken(pPin, ulPinLen, label);
    if (rv != CKR_OK) return rv;
    // The initialisation is confirmed by the security officer's own login, by fingerprint where SO fingers
    // are enrolled (whose enrolments the new token then forgets), and the token is left logged out.
    CTokenBase* token = slot.GetToken();
    const bool byFinger = token && token->IsFingerEnrolledEx();
    rv = slot.Login(CKU_SO, byFinger ? nullptr : pPin, byFinger ? 0 : ulPinLen);
    if (rv != CKR_OK) return (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) ? rv : CKR_GENERAL_ERROR;
    if (byFinger && token->ClearBio() != CKR_OK) rv = CKR_GENERAL_ERROR;
    slot.Logout();
    return rv;
}

CK_RV _C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    if (hSession == CK_INVALID_HANDLE) return CKR_SESSION_HANDLE_INVALID;
    if (!pPin) return CKR_ARGUMENTS_BAD;
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    if (call.session().GetState() != SessionStateWord::kSO) return CKR_USER_NOT_LOGGED_IN;
    const QVProductConfig& config = QVCSP11Env::ProductConfig();
    if (!InRange(ulPinLen, config.userPinMinLen, config.userPinMaxLen)) return CKR_PIN_LEN_RANGE;
    CSlot& slot = call.slot();
    if (!slot.GetToken()) return CKR_TOKEN_NOT_PRESENT;
    // The SO PIN of the slot's SO login: a 16-byte field, terminated only when shorter.
    CK_UTF8CHAR soPin[16];
    const CK_ULONG soLen = slot.GetSOPinCopyLen();
    std::memcpy(soPin, slot.GetSOPinCopy(), soLen);
    CK_RV rv = slot.InitPIN(soPin, soLen, pPin, ulPinLen);
    OPENSSL_cleanse(soPin, sizeof soPin);
    if (rv != CKR_OK) return CKR_USER_NOT_LOGGED_IN;
    // The slot is logged out now; so are its sessions.
    P11Call::sessions().SetSlotState(call.slotId(), SessionStateWord::kRWPublic);
    rv = UpdateTokenFlags(slot, CKF_USER_PIN_TO_BE_CHANGED,
                          CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED, true);
    {
        SlotEventMessage announce(call.slotId(), kEvUserPinInit, 0);
    }
    return rv;
}

CK_RV _C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                CK_ULONG ulNewLen) {
    if (!pOldPin || !pNewPin) return CKR_ARGUMENTS_BAD;
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    const uint64_t state = call.session().GetState();
    const bool so = state == SessionStateWord::kSO;
    if (!so && !(state & SessionStateWord::kReadWrite)) return CKR_SESSION_READ_ONLY;
    const QVProductConfig& config = QVCSP11Env::ProductConfig();
    const uint32_t minLen = so ? config.soPinMinLen : config.userPinMinLen;
    const uint32_t maxLen = so ? config.soPinMaxLen : config.userPinMaxLen;
    if (!InRange(ulNewLen, minLen, maxLen) || !InRange(ulOldLen, minLen, maxLen)) return CKR_PIN_LEN_RANGE;
    CSlot& slot = call.slot();
    CTokenBase* token = slot.GetToken();
    if (!token) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = token->ChangePin(so ? kPinKindSO : kPinKindUser, pOldPin, ulOldLen, pNewPin, ulNewLen);
    if (rv == CKR_OK) {
        if (!so) {
            SlotEventMessage announce(call.slotId(), kEvPinChanged, 0);
        }
        if (slot.GetStore())
            rv = UpdateTokenFlags(slot, 0, so ? CKF_SO_PIN_TO_BE_CHANGED : CKF_USER_PIN_TO_BE_CHANGED, !so);
    }
    // Whatever the token answered, the slot and its sessions are logged out.
    slot.Logout();
    P11Call::sessions().SetSlotState(call.slotId(), SessionStateWord::kRWPublic);
    return rv;
}
