// Key generation, wrapping and unwrapping. Keys are made by the slot: secret keys in software, key pairs on
// the token, each pair linked into a container, whose name both templates carry before the slot sees them.
// Wrapping and unwrapping are not offered and read none of their arguments.
#include "pkcs11/p11_call.h"
#include "pkcs11/p11_imp.h"
#include "pkcs11/p11_templates.h"
#include "slot/RealSlot.h"

CK_RV _C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                     CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    CSlot& slot = call.slot();
    CK_RV rv = slot.RefreshObj(false);
    if (rv != CKR_OK) return rv;
    return slot.GenerateKey(pMechanism, pTemplate, ulCount, phKey, &call.session());
}

CK_RV _C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                         CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                         CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                         CK_OBJECT_HANDLE_PTR phPrivateKey) {
    // The copies, where a template names no container, live until the call returns.
    KeyPairTemplate pub, prv;
    CK_RV rv = pub.Prepare(pPublicKeyTemplate, ulPublicKeyAttributeCount);
    if (rv == CKR_OK) rv = prv.Prepare(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
    if (rv != CKR_OK) return rv;
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    CSlot& slot = call.slot();
    rv = slot.RefreshObj(true);
    if (rv != CKR_OK) return rv;
    return slot.GenerateKeyPair(pMechanism, pub.Get(), pub.Count(), prv.Get(), prv.Count(), phPublicKey,
                                phPrivateKey, &call.session());
}

CK_RV _C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                   CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
