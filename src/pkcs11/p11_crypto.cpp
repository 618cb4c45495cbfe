// Encryption, decryption, digests, signatures and verification. Each function finds its session, device and
// slot and holds the device lock for the call (P11Call), then hands the caller's arguments to the session's
// operation of the same name, which answers for them (missing pointers, size queries, short buffers). Two
// kinds of signing check the login first: a plain signature asks the slot whether its user is logged in, once
// the device is locked; a signature with recovery asks the session's own state before any device is looked up.
#include "pkcs11/p11_call.h"
#include "pkcs11/p11_imp.h"
#include "slot/RealSlot.h"

namespace {

// The call of a signature with recovery: the session's state must be the user's (a security officer's gives
// CKR_USER_ANOTHER_ALREADY_LOGGED_IN, a public one CKR_USER_NOT_LOGGED_IN), then the device steps.
CK_RV RecoverCall(P11Call& call) {
    if (call.rv() != CKR_OK) return call.rv();
    CK_RV rv = call.session().CheckAccess(1, 1, 0);
    if (rv != CKR_OK) return rv;
    return call.Reach(P11Steps::kSlotLock);
}

}  // namespace

CK_RV _C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().EncryptInit(call.slotId(), pMechanism, hKey);
}

CK_RV _C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                 CK_ULONG_PTR pulEncryptedDataLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().Encrypt(call.slotId(), pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV _C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                       CK_ULONG_PTR pulEncryptedPartLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

CK_RV _C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                      CK_ULONG_PTR pulLastEncryptedPartLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen);
}

CK_RV _C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().DecryptInit(call.slotId(), pMechanism, hKey);
}

CK_RV _C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                 CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().Decrypt(call.slotId(), pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV _C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                       CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

CK_RV _C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().DecryptFinal(pLastPart, pulLastPartLen);
}

// No signer key and identity: an SM3 digest started here hashes the data alone.
CK_RV _C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().DigestInit(pMechanism);
}

CK_RV _C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                CK_ULONG_PTR pulDigestLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().Digest(pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV _C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().DigestUpdate(pPart, ulPartLen);
}

// Digesting a key's value is not offered; the exported function answers the same without calling this.
CK_RV _C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().DigestFinal(pDigest, pulDigestLen);
}

// Any session of the slot may sign once a session of it logged the user in.
CK_RV _C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    if (!call.slot().IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    return call.session().SignInit(call.slotId(), pMechanism, hKey);
}

CK_RV _C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
              CK_ULONG_PTR pulSignatureLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().Sign(call.slotId(), pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV _C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().SignUpdate(pPart, ulPartLen);
}

CK_RV _C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().SignFinal(pSignature, pulSignatureLen);
}

CK_RV _C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    P11Call call(hSession, P11Steps::kNone);
    CK_RV rv = RecoverCall(call);
    if (rv != CKR_OK) return rv;
    return call.session().SignRecoverInit(call.slotId(), pMechanism, hKey);
}

CK_RV _C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                     CK_ULONG_PTR pulSignatureLen) {
    P11Call call(hSession, P11Steps::kNone);
    CK_RV rv = RecoverCall(call);
    if (rv != CKR_OK) return rv;
    return call.session().SignRecover(call.slotId(), pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV _C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().VerifyInit(call.slotId(), pMechanism, hKey);
}

CK_RV _C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                CK_ULONG ulSignatureLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().Verify(call.slotId(), pData, ulDataLen, pSignature, ulSignatureLen);
}

CK_RV _C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().VerifyUpdate(pPart, ulPartLen);
}

CK_RV _C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().VerifyFinal(pSignature, ulSignatureLen);
}

CK_RV _C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().VerifyRecoverInit(call.slotId(), pMechanism, hKey);
}

CK_RV _C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                       CK_ULONG_PTR pulDataLen) {
    P11Call call(hSession);
    if (call.rv() != CKR_OK) return call.rv();
    return call.session().VerifyRecover(call.slotId(), pSignature, ulSignatureLen, pData, pulDataLen);
}
