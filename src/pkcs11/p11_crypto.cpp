// Encryption, decryption, digests, signatures and verification. The session operations these hand over to
// are built with the cipher and signature work; until then each answers CKR_FUNCTION_NOT_SUPPORTED.
#include "pkcs11/p11_imp.h"

// No argument is read, so a closed session handle or a null mechanism gets the same answer as good
// ones, not CKR_SESSION_HANDLE_INVALID or CKR_ARGUMENTS_BAD. No P11Call is made either, so the
// call neither looks up a device nor waits for its lock.
CK_RV _C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                 CK_ULONG_PTR pulEncryptedDataLen) {
    // *pulEncryptedDataLen keeps the caller's value, even for a length query with a null buffer. A
    // caller has to go by the return value and not by the length.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                       CK_ULONG_PTR pulEncryptedPartLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Nothing is written and no operation is ended, since the session holds no state from the calls
// before it.
CK_RV _C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                      CK_ULONG_PTR pulLastEncryptedPartLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The key handle is not looked up, so the answer says nothing about whether the key exists or may
// decrypt.
CK_RV _C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                 CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// pPart and *pulPartLen stay untouched, so whatever the caller's buffer held before is still there
// and is not plaintext.
CK_RV _C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                       CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Digests get the same answer as the key operations, although they need no key. A caller that
// wants a hash has to compute it elsewhere.
CK_RV _C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                CK_ULONG_PTR pulDigestLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// hKey is not resolved, so no key value is read from the token for this call.
CK_RV _C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// pSignature is not written and no login state is consulted, so the result is the same before and
// after C_Login.
CK_RV _C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
              CK_ULONG_PTR pulSignatureLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                     CK_ULONG_PTR pulSignatureLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The answer is neither CKR_OK nor CKR_SIGNATURE_INVALID, so it is no verdict on the signature.
// Callers must not read it as a mismatch.
CK_RV _C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                CK_ULONG ulSignatureLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// As nothing is recovered, pData and *pulDataLen keep what the caller put there.
CK_RV _C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                       CK_ULONG_PTR pulDataLen) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
