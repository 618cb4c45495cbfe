// Object functions: creation, destruction, attributes and search. Objects belong to the slot; attribute access
// and the search run in the session.
#include "object/obj.h"
#include "pkcs11/p11_call.h"
#include "pkcs11/p11_imp.h"
#include "slot/RealSlot.h"

namespace {

// A null template passes only with a count of 0, so an empty template is accepted while null with
// a count of 3 is refused. The entries themselves are not looked at here.
bool BadTemplate(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return !pTemplate && ulCount != 0;
}

}  // namespace

CK_RV _C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phObject) {
    if (BadTemplate(pTemplate, ulCount) || !phObject) return CKR_ARGUMENTS_BAD;
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    // A token object needs a read-write session and a private object the user, as for any other write.
    CK_BBOOL onToken = CK_FALSE, isPrivate = CK_FALSE;
    // Neither result is checked, so the CK_FALSE presets stand for whatever these calls leave
    // unwritten.
    obj_GetAttrValue(pTemplate, ulCount, CKA_TOKEN, &onToken);
    obj_GetAttrValue(pTemplate, ulCount, CKA_PRIVATE, &isPrivate);
    CK_RV rv = call.session().CheckAccess(1, isPrivate, onToken);
    if (rv != CKR_OK) return rv;
    CSlot& slot = call.slot();
    // The object list is refreshed before the create, and a failed refresh ends the call with
    // phObject not yet handed on.
    rv = slot.RefreshObj(slot.IsUserLoggedIn());
    if (rv != CKR_OK) return rv;
    return slot.CreateObject(pTemplate, ulCount, phObject, &call.session());
}

CK_RV _C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    // Starts without the slot lock, so a session refused by the access check below returns before
    // Reach asks for it.
    P11Call call(hSession, P11Steps::kNone);
    if (call.rv() != CKR_OK) return call.rv();
    // This first check, for a private token object, never refuses the call; it only widens the
    // refresh below. The second one, for a public token object, decides whether the call goes on.
    bool withPrivate = call.session().CheckAccess(1, 1, 1) == CKR_OK;
    CK_RV rv = call.session().CheckAccess(1, 0, 1);
    if (rv != CKR_OK) return rv;
    if (call.Reach(P11Steps::kSlotLock) != CKR_OK) return call.rv();
    CSlot& slot = call.slot();
    rv = slot.RefreshObj(withPrivate || slot.IsUserLoggedIn());
    if (rv != CKR_OK) return rv;
    return slot.DestroyObject(hObject, &call.session());
}

CK_RV _C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount) {
    if (BadTemplate(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().GetAttributeValue(hObject, pTemplate, ulCount);
}

CK_RV _C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount) {
    if (BadTemplate(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().SetAttributeValue(hObject, pTemplate, ulCount);
}

CK_RV _C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    if (BadTemplate(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    // Runs before the search is set up, and nothing it reports can stop the search.
    call.session().SetAttributeByCert();
    return call.session().FindObjectsInit(pTemplate, ulCount);
}

CK_RV _C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                     CK_ULONG_PTR pulObjectCount) {
    // With a null pointer the answer comes before the session handle is looked at: a maximum of 0
    // gives CKR_OK and leaves the count unwritten, a maximum of 10 gives CKR_ARGUMENTS_BAD.
    if (!phObject || !pulObjectCount) return ulMaxObjectCount == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().FindObjects(phObject, ulMaxObjectCount, pulObjectCount);
}

CK_RV _C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    // Ending a search works on the session alone, so no further steps are requested, unlike in the
    // two calls before it.
    P11Call call(hSession, P11Steps::kNone);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().FindObjectsFinal();
}
