// The exported PKCS#11 functions. Most are shells around their implementations (src/pkcs11/p11_imp.h) that
// turn any exception escaping an implementation into CKR_GENERAL_ERROR; the device lock and whatever else
// the implementation holds on its stack is released on the way out. A few have a fixed result and read none
// of their arguments. src/pkcs11/p11_functions.h says which is which.
#include "pkcs11.h"
#include "pkcs11/p11_call.h"
#include "pkcs11/p11_functions.h"
#include "pkcs11/p11_imp.h"
#include "slot/RealSlot.h"
#include "token/tokenbase.h"

#define QV_EXPORT_SHELL(name, params, args) \
    CK_RV name params {                     \
        try {                               \
            return _##name args;            \
        } catch (...) {                     \
            return CKR_GENERAL_ERROR;       \
        }                                   \
    }
#define QV_EXPORT_FIXED(name, params, result) \
    CK_RV name params {                       \
        return result;                        \
    }
#define QV_EXPORT_OWN(name, params, none)
#define QV_EXPORT_EACH(name, params) QV_P11_DISPATCH(QV_EXPORT, name, params)
QV_PKCS11_FUNCTIONS(QV_EXPORT_EACH)

namespace {

// One list per process, complete before the first call: every entry is the exported function of its name.
#define QV_LIST_ENTRY(name, params) name,
const CK_FUNCTION_LIST kFunctionList = {{2, 20}, QV_PKCS11_FUNCTIONS(QV_LIST_ENTRY)};
#undef QV_LIST_ENTRY

}  // namespace

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
    // Callers only read the list; it lives in read-only memory.
    *ppFunctionList = const_cast<CK_FUNCTION_LIST*>(&kFunctionList);
    return CKR_OK;
}

// Random numbers come from the token in pieces of 8 bytes; public sessions may ask for them.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
    try {
        if (!RandomData || ulRandomLen == 0) return CKR_ARGUMENTS_BAD;
        P11Call call(hSession);
        if (call.rv() != CKR_OK) return call.rv();
        CTokenBase* token = call.slot().GetToken();
        if (!token) return CKR_TOKEN_NOT_PRESENT;
        return token->GenerateRandom(RandomData, ulRandomLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}
