// How each of the 68 exported PKCS#11 functions is made: one line per function.
//
//   SHELL, (arguments)  the exported function calls its implementation _C_<name> with its arguments unchanged
//                       inside a catch-all that turns an escaping exception into CKR_GENERAL_ERROR
//   FIXED, result       the exported function returns the result without reading its arguments
//   OWN, ()             the exported function is written out by hand (the function list, random numbers)
//
// The parameter lists themselves come from the public header (QV_PKCS11_FUNCTIONS in pkcs11f.h), so the
// exported functions, their implementations' declarations and the function list cannot disagree. A user names
// a prefix P and defines P_SHELL, P_FIXED and P_OWN, each taking (name, parameters, arguments or result), and
//
//     #define P_EACH(name, params) QV_P11_DISPATCH(P, name, params)
//     QV_PKCS11_FUNCTIONS(P_EACH)
//
// calls the one of its kind for every function, in function-list order. A function without a line here does
// not compile.
#pragma once

#include "pkcs11.h"

// General purpose, slots and tokens
#define QV_P11_HOW_C_Initialize SHELL, (pInitArgs)
#define QV_P11_HOW_C_Finalize SHELL, (pReserved)
#define QV_P11_HOW_C_GetInfo SHELL, (pInfo)
#define QV_P11_HOW_C_GetFunctionList OWN, ()
#define QV_P11_HOW_C_GetSlotList SHELL, (tokenPresent, pSlotList, pulCount)
#define QV_P11_HOW_C_GetSlotInfo SHELL, (slotID, pInfo)
#define QV_P11_HOW_C_GetTokenInfo SHELL, (slotID, pInfo)
#define QV_P11_HOW_C_GetMechanismList SHELL, (slotID, pMechanismList, pulCount)
#define QV_P11_HOW_C_GetMechanismInfo SHELL, (slotID, type, pInfo)
#define QV_P11_HOW_C_InitToken SHELL, (slotID, pPin, ulPinLen, pLabel)
#define QV_P11_HOW_C_InitPIN SHELL, (hSession, pPin, ulPinLen)
#define QV_P11_HOW_C_SetPIN SHELL, (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen)
// Sessions and login
#define QV_P11_HOW_C_OpenSession SHELL, (slotID, flags, pApplication, Notify, phSession)
#define QV_P11_HOW_C_CloseSession SHELL, (hSession)
#define QV_P11_HOW_C_CloseAllSessions SHELL, (slotID)
#define QV_P11_HOW_C_GetSessionInfo SHELL, (hSession, pInfo)
#define QV_P11_HOW_C_GetOperationState FIXED, CKR_FUNCTION_NOT_SUPPORTED
#define QV_P11_HOW_C_SetOperationState FIXED, CKR_FUNCTION_NOT_SUPPORTED
#define QV_P11_HOW_C_Login SHELL, (hSession, userType, pPin, ulPinLen)
#define QV_P11_HOW_C_Logout SHELL, (hSession)
// Objects
#define QV_P11_HOW_C_CreateObject SHELL, (hSession, pTemplate, ulCount, phObject)
#define QV_P11_HOW_C_CopyObject SHELL, (hSession, hObject, pTemplate, ulCount, phNewObject)
#define QV_P11_HOW_C_DestroyObject SHELL, (hSession, hObject)
#define QV_P11_HOW_C_GetObjectSize SHELL, (hSession, hObject, pulSize)
#define QV_P11_HOW_C_GetAttributeValue SHELL, (hSession, hObject, pTemplate, ulCount)
#define QV_P11_HOW_C_SetAttributeValue SHELL, (hSession, hObject, pTemplate, ulCount)
#define QV_P11_HOW_C_FindObjectsInit SHELL, (hSession, pTemplate, ulCount)
#define QV_P11_HOW_C_FindObjects SHELL, (hSession, phObject, ulMaxObjectCount, pulObjectCount)
#define QV_P11_HOW_C_FindObjectsFinal SHELL, (hSession)
// Encryption and decryption
#define QV_P11_HOW_C_EncryptInit SHELL, (hSession, pMechanism, hKey)
#define QV_P11_HOW_C_Encrypt SHELL, (hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen)
#define QV_P11_HOW_C_EncryptUpdate SHELL, (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen)
#define QV_P11_HOW_C_EncryptFinal SHELL, (hSession, pLastEncryptedPart, pulLastEncryptedPartLen)
#define QV_P11_HOW_C_DecryptInit SHELL, (hSession, pMechanism, hKey)
#define QV_P11_HOW_C_Decrypt SHELL, (hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen)
#define QV_P11_HOW_C_DecryptUpdate SHELL, (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen)
#define QV_P11_HOW_C_DecryptFinal SHELL, (hSession, pLastPart, pulLastPartLen)
// Digests
#define QV_P11_HOW_C_DigestInit SHELL, (hSession, pMechanism)
#define QV_P11_HOW_C_Digest SHELL, (hSession, pData, ulDataLen, pDigest, pulDigestLen)
#define QV_P11_HOW_C_DigestUpdate SHELL, (hSession, pPart, ulPartLen)
#define QV_P11_HOW_C_DigestKey FIXED, CKR_FUNCTION_NOT_SUPPORTED
#define QV_P11_HOW_C_DigestFinal SHELL, (hSession, pDigest, pulDigestLen)
// Signatures and verification
#define QV_P11_HOW_C_SignInit SHELL, (hSession, pMechanism, hKey)
#define QV_P11_HOW_C_Sign SHELL, (hSession, pData, ulDataLen, pSignature, pulSignatureLen)
#define QV_P11_HOW_C_SignUpdate SHELL, (hSession, pPart, ulPartLen)
#define QV_P11_HOW_C_SignFinal SHELL, (hSession, pSignature, pulSignatureLen)
#define QV_P11_HOW_C_SignRecoverInit SHELL, (hSession, pMechanism, hKey)
#define QV_P11_HOW_C_SignRecover SHELL, (hSession, pData, ulDataLen, pSignature, pulSignatureLen)
#define QV_P11_HOW_C_VerifyInit SHELL, (hSession, pMechanism, hKey)
#define QV_P11_HOW_C_Verify SHELL, (hSession, pData, ulDataLen, pSignature, ulSignatureLen)
#define QV_P11_HOW_C_VerifyUpdate SHELL, (hSession, pPart, ulPartLen)
#define QV_P11_HOW_C_VerifyFinal SHELL, (hSession, pSignature, ulSignatureLen)
#define QV_P11_HOW_C_VerifyRecoverInit SHELL, (hSession, pMechanism, hKey)
#define QV_P11_HOW_C_VerifyRecover SHELL, (hSession, pSignature, ulSignatureLen, pData, pulDataLen)
// Dual-function operations
#define QV_P11_HOW_C_DigestEncryptUpdate FIXED, CKR_FUNCTION_NOT_SUPPORTED
#define QV_P11_HOW_C_DecryptDigestUpdate FIXED, CKR_FUNCTION_NOT_SUPPORTED
#define QV_P11_HOW_C_SignEncryptUpdate FIXED, CKR_FUNCTION_NOT_SUPPORTED
#define QV_P11_HOW_C_DecryptVerifyUpdate FIXED, CKR_FUNCTION_NOT_SUPPORTED
// Keys
#define QV_P11_HOW_C_GenerateKey SHELL, (hSession, pMechanism, pTemplate, ulCount, phKey)
#define QV_P11_HOW_C_GenerateKeyPair                                                                      \
    SHELL, (hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate, \
            ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey)
#define QV_P11_HOW_C_WrapKey SHELL, (hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen)
#define QV_P11_HOW_C_UnwrapKey                                                                     \
    SHELL, (hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate, \
            ulAttributeCount, phKey)
#define QV_P11_HOW_C_DeriveKey FIXED, CKR_FUNCTION_NOT_SUPPORTED
// Random numbers, parallel functions, slot events
#define QV_P11_HOW_C_SeedRandom FIXED, CKR_OK
#define QV_P11_HOW_C_GenerateRandom OWN, ()
#define QV_P11_HOW_C_GetFunctionStatus FIXED, CKR_FUNCTION_NOT_SUPPORTED
#define QV_P11_HOW_C_CancelFunction FIXED, CKR_FUNCTION_NOT_SUPPORTED
#define QV_P11_HOW_C_WaitForSlotEvent SHELL, (flags, pSlot, pReserved)

// The extra level expands QV_P11_HOW_<name> into its two parts before the kind is pasted on.
#define QV_P11_DISPATCH(M, name, params) QV_P11_DISPATCH_I(M, name, params, QV_P11_HOW_##name)
#define QV_P11_DISPATCH_I(M, name, params, how) QV_P11_DISPATCH_II(M, name, params, how)
#define QV_P11_DISPATCH_II(M, name, params, kind, extra) M##_##kind(name, params, extra)
