// Session and login functions. The login belongs to the slot and so to every session of it: the state words
// of all the slot's sessions follow each login and logout, under the device lock.
#include "device/qvcsp11_env.h"
#include "pkcs11/p11_call.h"
#include "pkcs11/p11_imp.h"
#include "slot/RealSlot.h"
#include "slot/slot_event.h"

namespace {

// The state word a session of a slot takes in the slot's current login.
uint64_t LoginStateWord(const CSlot& slot, bool readWrite) {
    uint64_t rw = readWrite ? SessionStateWord::kReadWrite : 0;
    if (slot.IsSOLoggedIn()) return SessionStateWord::kSO;
    if (slot.IsUserLoggedIn()) return rw | SessionStateWord::kUser;
    return rw;
}

// Logins refused by the session's current state.
struct LoginRefusal {
    CK_USER_TYPE userType;
    CK_STATE state;
    CK_RV rv;
};
const LoginRefusal kLoginRefusals[] = {
    {CKU_SO, CKS_RW_SO_FUNCTIONS, CKR_USER_ALREADY_LOGGED_IN},
    {CKU_SO, CKS_RO_USER_FUNCTIONS, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
    {CKU_SO, CKS_RW_USER_FUNCTIONS, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
    {CKU_USER, CKS_RW_SO_FUNCTIONS, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
    {CKU_USER, CKS_RO_USER_FUNCTIONS, CKR_USER_ALREADY_LOGGED_IN},
    {CKU_USER, CKS_RW_USER_FUNCTIONS, CKR_USER_ALREADY_LOGGED_IN},
};

CK_RV CheckLoginAllowed(CK_USER_TYPE userType, CK_STATE state) {
    if (userType == CKU_CONTEXT_SPECIFIC) return CKR_FUNCTION_NOT_SUPPORTED;
    if (userType != CKU_SO && userType != CKU_USER) return CKR_ARGUMENTS_BAD;
    for (const LoginRefusal& row : kLoginRefusals)
        if (row.userType == userType && row.state == state) return row.rv;
    return CKR_OK;
}

// A refused login: what the other processes are told, and what the caller gets.
struct LoginFailure {
    CK_RV slotResult;
    uint32_t event;  // 0: none
    CK_RV rv;
};
const LoginFailure kLoginFailures[] = {
    {CKR_PIN_INCORRECT, kEvPinChanged, CKR_PIN_INCORRECT},
    {CKR_PIN_LOCKED, kEvLoginLocked, CKR_PIN_LOCKED},
    {CKR_FINGER_PENDING, kEvPinChanged, CKR_FINGER_PENDING},
    {CKR_PIN_LEN_RANGE, 0, CKR_GENERAL_ERROR},
    {CKR_TOKEN_NOT_RECOGNIZED, 0, CKR_GENERAL_ERROR},
    {CKR_ARGUMENTS_BAD, 0, CKR_GENERAL_ERROR},
};
const LoginFailure kOtherLoginFailure = {0, kEvPinChanged, CKR_GENERAL_ERROR};

const LoginFailure& LoginFailureOf(CK_RV slotResult) {
    for (const LoginFailure& row : kLoginFailures)
        if (row.slotResult == slotResult) return row;
    return kOtherLoginFailure;
}

}  // namespace

CK_RV _C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession) {
    if (!(flags & CKF_SERIAL_SESSION) || !phSession) return CKR_ARGUMENTS_BAD;
    P11Call call(P11SlotId{slotID});
    if (call.rv() != CKR_OK) return call.rv();
    CSlot& slot = call.slot();
    slot.RefreshObj(false);
    const bool readWrite = (flags & CKF_RW_SESSION) != 0;
    // Every session of a slot with the security officer logged in is read-write.
    if (slot.IsSOLoggedIn() && !readWrite) return CKR_SESSION_READ_WRITE_SO_EXISTS;
    CK_SESSION_HANDLE handle = 0;
    CK_RV rv = P11Call::sessions().OpenSession(slotID, flags, &handle);
    if (rv != CKR_OK) return rv;
    // A session opened while the slot is logged in works in that login at once.
    if (SessionRef session = P11Call::sessions().GetSession(handle)) session->SetState(LoginStateWord(slot, readWrite));
    *phSession = handle;
    return CKR_OK;
}

CK_RV _C_CloseSession(CK_SESSION_HANDLE hSession) {
    return P11Call::sessions().CloseSession(hSession);
}

CK_RV _C_CloseAllSessions(CK_SLOT_ID slotID) {
    P11Call call(P11SlotId{slotID});
    if (call.rv() != CKR_OK) return call.rv();
    return P11Call::sessions().CloseAllSessions(slotID);
}

CK_RV _C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    P11Call call(hSession, P11Steps::kNone);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().GetInfo(pInfo);
}

CK_RV _C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    if (!pPin && ulPinLen) return CKR_ARGUMENTS_BAD;
    P11Call call(hSession, P11Steps::kNone);
    if (call.rv() != CKR_OK) return call.rv();
    CK_SESSION_INFO info;
    CK_RV rv = call.session().GetInfo(&info);
    if (rv != CKR_OK) return rv;
    rv = CheckLoginAllowed(userType, info.state);
    if (rv != CKR_OK) return rv;
    if (userType == CKU_SO && P11Call::sessions().HasROSession(call.slotId())) return CKR_SESSION_READ_ONLY_EXISTS;
    if (call.Reach(P11Steps::kSlotLock) != CKR_OK) return call.rv();
    rv = call.slot().Login(userType, pPin, ulPinLen);
    if (rv == CKR_OK) {
        P11Call::sessions().SetSlotState(call.slotId(),
                                         userType == CKU_SO ? SessionStateWord::kSO : SessionStateWord::kRWUser);
        return CKR_OK;
    }
    const LoginFailure& failure = LoginFailureOf(rv);
    if (failure.event) {
        SlotEventMessage announce(call.slotId(), failure.event, 0);
    }
    return failure.rv;
}

CK_RV _C_Logout(CK_SESSION_HANDLE hSession) {
    P11Call call(hSession, P11Steps::kNone);
    if (call.rv() != CKR_OK) return call.rv();
    CK_SESSION_INFO info;
    CK_RV rv = call.session().GetInfo(&info);
    if (rv != CKR_OK) return rv;
    if (info.state == CKS_RO_PUBLIC_SESSION || info.state == CKS_RW_PUBLIC_SESSION) return CKR_USER_NOT_LOGGED_IN;
    if (call.Reach(P11Steps::kSlotLock) != CKR_OK) return call.rv();
    P11Call::sessions().SetSlotState(call.slotId(), SessionStateWord::kRWPublic);
    call.slot().Logout();
    return CKR_OK;
}
