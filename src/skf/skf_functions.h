// The SKF functions this library exports, one line each: X(name, parameters, arguments).
//
// The exported functions (src/export/export_skf.cpp) and the declarations of their implementations
// _SKF_<name> (skf_imp.h) are made from this list, and public/skf.h declares the same names with C
// linkage, so a parameter list that differs from the public one does not compile. Every exported function
// is a shell around its implementation that turns an escaping exception into SAR_UNKNOWNERR.
#pragma once

#include "skf.h"

// Entries follow one another without separators, so X supplies its own semicolon or body. The
// parentheses make each parameter or argument list one macro argument despite its commas: an X
// that writes "name parameters" and "name arguments" gets SKF_LockDev(DEVHANDLE hDev, ULONG
// ulTimeOut) and SKF_LockDev(hDev, ulTimeOut). Keep both lists in the same order, since swapped
// arguments of one type still compile. The last line chains to QV_SKF_FUNCTIONS_KEYS, which chains
// to the remaining groups; they may be defined further down because expansion happens at the point
// of use. Inside the list use block comments, as a line comment would swallow the continued lines.
#define QV_SKF_FUNCTIONS(X)                                                                                     \
    /* Devices */                                                                                               \
    X(SKF_WaitForDevEvent, (LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent),                            \
      (szDevName, pulDevNameLen, pulEvent))                                                                     \
    X(SKF_CancelWaitForDevEvent, (void), ())                                                                    \
    X(SKF_EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG* pulSize), (bPresent, szNameList, pulSize))         \
    X(SKF_ConnectDev, (LPSTR szName, DEVHANDLE* phDev), (szName, phDev))                                        \
    X(SKF_DisConnectDev, (DEVHANDLE hDev), (hDev))                                                              \
    X(SKF_GetDevState, (LPSTR szDevName, ULONG* pulDevState), (szDevName, pulDevState))                         \
    X(SKF_SetLabel, (DEVHANDLE hDev, LPSTR szLabel), (hDev, szLabel))                                           \
    X(SKF_GetDevInfo, (DEVHANDLE hDev, DEVINFO* pDevInfo), (hDev, pDevInfo))                                    \
    X(SKF_LockDev, (DEVHANDLE hDev, ULONG ulTimeOut), (hDev, ulTimeOut))                                        \
    X(SKF_UnlockDev, (DEVHANDLE hDev), (hDev))                                                                  \
    X(SKF_Transmit, (DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen),     \
      (hDev, pbCommand, ulCommandLen, pbData, pulDataLen))                                                      \
    /* Device authentication and PINs */                                                                        \
    X(SKF_ChangeDevAuthKey, (DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen), (hDev, pbKeyValue, ulKeyLen))   \
    X(SKF_DevAuth, (DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen), (hDev, pbAuthData, ulLen))                  \
    X(SKF_ClearSecureState, (HAPPLICATION hApplication), (hApplication))                                        \
    X(SKF_VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount),           \
      (hApplication, ulPINType, szPIN, pulRetryCount))                                                          \
    X(SKF_VerifyFinger, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount),        \
      (hApplication, ulPINType, szPIN, pulRetryCount))                                                          \
    X(SKF_TestFinger, (HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulStatus),                           \
      (hApplication, ulPINType, pulStatus))                                                                     \
    X(SKF_VerifyFingerById, (HAPPLICATION hApplication, ULONG ulPINType, ULONG ulArg3, ULONG ulFingerId),       \
      (hApplication, ulPINType, ulArg3, ulFingerId))                                                            \
    X(SKF_UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount),  \
      (hApplication, szAdminPIN, szNewUserPIN, pulRetryCount))                                                  \
    X(SKF_ChangePIN,                                                                                            \
      (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount),       \
      (hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount))                                             \
    X(SKF_GetPINInfo,                                                                                           \
      (HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,         \
       BOOL* pbDefaultPin),                                                                                     \
      (hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin))                           \
    /* Applications */                                                                                          \
    X(SKF_CreateApplication,                                                                                    \
      (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin,          \
       DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION* phApplication),                       \
      (hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount, dwCreateFileRights,   \
       phApplication))                                                                                          \
    X(SKF_EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize), (hDev, szAppName, pulSize))       \
    X(SKF_DeleteApplication, (DEVHANDLE hDev, LPSTR szAppName), (hDev, szAppName))                              \
    X(SKF_OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication),                      \
      (hDev, szAppName, phApplication))                                                                         \
    X(SKF_CloseApplication, (HAPPLICATION hApplication), (hApplication))                                        \
    /* Containers */                                                                                            \
    X(SKF_CreateContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer),         \
      (hApplication, szContainerName, phContainer))                                                             \
    X(SKF_EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize),                    \
      (hApplication, szContainerName, pulSize))                                                                 \
    X(SKF_OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer),           \
      (hApplication, szContainerName, phContainer))                                                             \
    X(SKF_CloseContainer, (HCONTAINER hContainer), (hContainer))                                                \
    X(SKF_DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName), (hApplication, szContainerName)) \
    X(SKF_GetContainerType, (HCONTAINER hContainer, ULONG* pulContainerType), (hContainer, pulContainerType))   \
    /* Files */                                                                                                 \
    X(SKF_CreateFile,                                                                                           \
      (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights), \
      (hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights))                                      \
    X(SKF_EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize),                             \
      (hApplication, szFileList, pulSize))                                                                      \
    X(SKF_DeleteFile, (HAPPLICATION hApplication, LPSTR szFileName), (hApplication, szFileName))                \
    X(SKF_ReadFile,                                                                                             \
      (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,              \
       ULONG* pulOutLen),                                                                                       \
      (hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen))                                       \
    X(SKF_WriteFile,                                                                                            \
      (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize),                \
      (hApplication, szFileName, ulOffset, pbData, ulSize))                                                     \
    X(SKF_GetFileInfo, (HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo),                 \
      (hApplication, szFileName, pFileInfo)) \
    QV_SKF_FUNCTIONS_KEYS(X)

// ECC key pairs and signatures, certificates, external keys, random numbers and digests.
#define QV_SKF_FUNCTIONS_KEYS(X)                                                                                \
    X(SKF_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob),                       \
      (hContainer, ulAlgId, pBlob))                                                                             \
    X(SKF_ImportECCKeyPair, (HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob),                       \
      (hContainer, pEnvelopedKeyBlob))                                                                          \
    X(SKF_ECCSignData, (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature),    \
      (hContainer, pbData, ulDataLen, pSignature))                                                              \
    X(SKF_ECCVerify,                                                                                            \
      (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,                         \
       ECCSIGNATUREBLOB* pSignature),                                                                           \
      (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature))                                                    \
    X(SKF_ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen),            \
      (hContainer, bSignFlag, pbCert, ulCertLen))                                                               \
    X(SKF_ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen),          \
      (hContainer, bSignFlag, pbCert, pulCertLen))                                                              \
    X(SKF_GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob), (hDev, ulBitsLen, pBlob))  \
    X(SKF_ExtRSAPubKeyOperation,                                                                                \
      (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,       \
       ULONG* pulOutputLen),                                                                                    \
      (hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen))                                      \
    X(SKF_ExtRSAPriKeyOperation,                                                                                \
      (DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,      \
       ULONG* pulOutputLen),                                                                                    \
      (hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen))                                      \
    X(SKF_ExtECCEncrypt,                                                                                        \
      (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen,               \
       ECCCIPHERBLOB* pCipherText),                                                                             \
      (hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText))                                         \
    X(SKF_ExtECCDecrypt,                                                                                        \
      (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,        \
       ULONG* pulPlainTextLen),                                                                                 \
      (hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen))                                        \
    X(SKF_ExtECCSign,                                                                                           \
      (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,                        \
       ECCSIGNATUREBLOB* pSignature),                                                                           \
      (hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature))                                                    \
    X(SKF_ExtECCVerify,                                                                                         \
      (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,                         \
       ECCSIGNATUREBLOB* pSignature),                                                                           \
      (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature))                                                    \
    X(SKF_GenRandom, (DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen), (hDev, pbRandom, ulRandomLen))        \
    X(SKF_DigestInit,                                                                                           \
      (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID, ULONG ulIDLen,           \
       HANDLE* phHash),                                                                                         \
      (hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash))                                                         \
    X(SKF_DigestUpdate, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen), (hHash, pbData, ulDataLen))              \
    X(SKF_DigestFinal, (HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen), (hHash, pHashData, pulHashLen))      \
    X(SKF_Digest, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen),           \
      (hHash, pbData, ulDataLen, pbHashData, pulHashLen))                                                       \
    X(SKF_CloseHandle, (HANDLE hHandle), (hHandle))                                                           \
    QV_SKF_FUNCTIONS_SESSION_KEYS(X)                                                                            \
    QV_SKF_FUNCTIONS_RSA(X)                                                                                     \
    QV_SKF_FUNCTIONS_CIPHERS(X)                                                                                 \
    QV_SKF_FUNCTIONS_MACS(X)                                                                                    \
    QV_SKF_FUNCTIONS_AGREEMENT(X)

// Session keys.
#define QV_SKF_FUNCTIONS_SESSION_KEYS(X)                                                                        \
    X(SKF_SetSymmKey, (DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey), (hDev, pbKey, ulAlgID, phKey)) \
    X(SKF_ImportSessionKey,                                                                                     \
      (HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey),             \
      (hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey))                                                  \
    X(SKF_RSAExportSessionKey,                                                                                  \
      (HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,        \
       HANDLE* phSessionKey),                                                                                   \
      (hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey))                                         \
    X(SKF_RSAExportSessionKeyEx, (HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen), \
      (hSessionKey, pPubKey, pbData, pulDataLen))

// RSA key pairs in containers, signatures and verification.
#define QV_SKF_FUNCTIONS_RSA(X)                                                                                 \
    X(SKF_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob),                     \
      (hContainer, ulBitsLen, pBlob))                                                                           \
    X(SKF_ImportRSAKeyPair,                                                                                     \
      (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,                      \
       BYTE* pbEncryptedData, ULONG ulEncryptedDataLen),                                                        \
      (hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen))             \
    X(SKF_RSASignData,                                                                                          \
      (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen),             \
      (hContainer, pbData, ulDataLen, pbSignature, pulSignLen))                                                 \
    X(SKF_RSAVerify,                                                                                            \
      (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,      \
       ULONG ulSignLen),                                                                                        \
      (hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen))                                        \
    X(SKF_ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen),            \
      (hContainer, bSignFlag, pbBlob, pulBlobLen))

// Symmetric encryption and decryption with session keys.
#define QV_SKF_FUNCTIONS_CIPHERS(X)                                                                             \
    X(SKF_EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam), (hKey, EncryptParam))                      \
    X(SKF_Encrypt, (HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen), \
      (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen))                                              \
    X(SKF_EncryptUpdate,                                                                                        \
      (HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen),              \
      (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen))                                              \
    X(SKF_EncryptFinal, (HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen),                       \
      (hKey, pbEncryptedData, pulEncryptedDataLen))                                                             \
    X(SKF_DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam), (hKey, DecryptParam))                      \
    X(SKF_Decrypt, (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen), \
      (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen))                                              \
    X(SKF_DecryptUpdate,                                                                                        \
      (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen),              \
      (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen))                                              \
    X(SKF_DecryptFinal, (HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen),                       \
      (hKey, pbDecryptedData, pulDecryptedDataLen))

// MACs with session keys.
#define QV_SKF_FUNCTIONS_MACS(X)                                                                                \
    X(SKF_MacInit, (HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac), (hKey, pMacParam, phMac))         \
    X(SKF_Mac, (HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen),                 \
      (hMac, pbData, ulDataLen, pbMacData, pulMacLen))                                                          \
    X(SKF_MacUpdate, (HANDLE hMac, BYTE* pbData, ULONG ulDataLen), (hMac, pbData, ulDataLen))                   \
    X(SKF_MacFinal, (HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen), (hMac, pbMacData, pulMacDataLen))

// Session keys under ECC keys and key agreement.
#define QV_SKF_FUNCTIONS_AGREEMENT(X)                                                                           \
    X(SKF_ECCExportSessionKey,                                                                                  \
      (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,                   \
       HANDLE* phSessionKey),                                                                                   \
      (hContainer, ulAlgId, pPubKey, pData, phSessionKey))                                                      \
    X(SKF_ECCExportSessionKeyEx,                                                                                \
      (HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen),                         \
      (hSessionKey, pPubKey, pbData, pulDataLen))                                                               \
    X(SKF_GenerateAgreementDataWithECC,                                                                         \
      (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,   \
       HANDLE* phAgreementHandle),                                                                              \
      (hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, phAgreementHandle))                              \
    X(SKF_GenerateAgreementDataAndKeyWithECC,                                                                   \
      (HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,                               \
       ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,           \
       ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle),                            \
      (hContainer, ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID,         \
       ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle))                                                      \
    X(SKF_GenerateKeyWithECC,                                                                                   \
      (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,         \
       BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle),                                                         \
      (hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, phKeyHandle))
