// Session and login functions. The login belongs to the slot and so to every session of it: the state words
// of all the slot's sessions follow each login and logout, under the device lock.
#include "device/qvcsp11_env.h"
#include "pkcs11/p11_call.h"
#include "pkcs11/p11_imp.h"
#include "slot/RealSlot.h"

namespace {

// The state word a session of a slot takes in the slot's current login.
uint64_t LoginStateWord(const CSlot& slot, bool readWrite) {
    uint64_t rw = readWrite ? SessionStateWord::kReadWrite : 0;
    if (slot.IsSOLoggedIn()) return SessionStateWord::kSO;
    if (slot.IsUserLoggedIn()) return rw | SessionStateWord::kUser;
    return rw;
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
