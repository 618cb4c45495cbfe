/*
 * Maker operations of the token library, beyond PKCS#11: low-level token initialisation, token label,
 * PIN retry information, a slot-event wait that reports the kind of event, the idle auto-logout time-out
 * and the fingerprint functions of tokens with a sensor.
 *
 * Applications reach them through the table that E_GetAuxFunctionList hands out; only that function is
 * exported. Each operation addresses a slot by its PKCS#11 slot id and needs no session.
 */
#ifndef QV_AUX_H
#define QV_AUX_H

#include "pkcs11.h"

/* ------------------------------------------------------------------------------------------------------
 * Constants
 * ---------------------------------------------------------------------------------------------------- */

#define AUX_VERSION_MAJOR 1
#define AUX_VERSION_MINOR 0
#define AUX_FUNC_ENTRY_COUNT 30

/* Event kinds that E_WaitForSlotEvent reports */
#define AUX_SLOT_EVENT_INSERTED 0x11u
#define AUX_SLOT_EVENT_REMOVED  0x12u

/* Idle status written by E_GetTimeOutStatus (or the CK_RV of a failed lookup) */
#define AUX_IDLE_RUNNING        0u  /* a time-out runs and has not passed */
#define AUX_IDLE_EXPIRED        1u  /* logged in, time-out set, and idle for longer than it */
#define AUX_IDLE_NOT_APPLICABLE 2u  /* no token answer, time-out 0, or nobody logged in */

/* Device-code check of a low-level initialisation (AUX_INIT_TOKEN_LOWLEVL_PKI.bDeviceCodeMode) */
#define AUX_DEVCODE_CHECK_ALL      0u  /* any value other than 1, 2 and 3: all four bytes */
#define AUX_DEVCODE_CHECK_BYTES_34 1u  /* the third and fourth bytes */
#define AUX_DEVCODE_CHECK_BYTE_2   2u  /* the second byte only */
#define AUX_DEVCODE_CHECK_NONE     3u

/* ------------------------------------------------------------------------------------------------------
 * Records (packed)
 * ---------------------------------------------------------------------------------------------------- */

#pragma pack(push, 1)

/* PIN retry counters and the token's PIN-state flags (CKF_USER_PIN_COUNT_LOW ... CKF_SO_PIN_LOCKED). */
typedef struct AUX_PIN_INFO {
    CK_BYTE bSOPinMaxRetries;
    CK_BYTE bSOPinCurCounter;    /* tries left */
    CK_BYTE bUserPinMaxRetries;
    CK_BYTE bUserPinCurCounter;  /* tries left */
    CK_ULONG ulPinFlags;
} AUX_PIN_INFO;
typedef AUX_PIN_INFO CK_PTR AUX_PIN_INFO_PTR;

/* Argument record of E_LowLevelPKIInitToken: 79 bytes with 64-bit pointers. */
typedef struct AUX_INIT_TOKEN_LOWLEVL_PKI {
    CK_VERSION version;
    CK_UTF8CHAR_PTR pLabel;          /* token label, a C string; required */
    CK_VOID_PTR pReserved;
    CK_UTF8CHAR_PTR pSOPin;          /* C string or NULL for the default */
    CK_UTF8CHAR_PTR pUserPin;        /* C string or NULL for the default */
    CK_BYTE bSOPinMaxRetries;
    CK_BYTE bUserPinMaxRetries;
    CK_BYTE bRSAKeyPairCount;        /* 0: the default of 7 */
    CK_BYTE bSM2KeyCount;            /* 0: the default of 11 */
    CK_ULONG ulPublicAreaSize;       /* bytes of the public object area */
    CK_ULONG ulPrivateAreaSize;      /* bytes of the private object area */
    CK_BYTE reserved1[4];
    CK_BYTE bDeviceCodeMode;         /* AUX_DEVCODE_CHECK_... */
    CK_ULONG ulIdleTimeOut;          /* idle auto-logout in milliseconds, 0 for none */
    CK_ULONG ulReserved;
    CK_BYTE reserved2[12];
    CK_UTF8CHAR_PTR pAppName;        /* application name, a C string, or NULL for the default */
} AUX_INIT_TOKEN_LOWLEVL_PKI;
typedef AUX_INIT_TOKEN_LOWLEVL_PKI CK_PTR AUX_INIT_TOKEN_LOWLEVL_PKI_PTR;

#pragma pack(pop)

/* ------------------------------------------------------------------------------------------------------
 * Operations of the table
 * ---------------------------------------------------------------------------------------------------- */

typedef CK_RV (*AUX_E_LowLevelPKIInitToken)(CK_SLOT_ID slotID, AUX_INIT_TOKEN_LOWLEVL_PKI_PTR pInitParam);
/* Writes the label only when the PIN verifies for userType (CKU_SO or CKU_USER); the slot's login stays as it was. */
typedef CK_RV (*AUX_E_SetTokenLabel)(CK_SLOT_ID slotID, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                                     CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
typedef CK_RV (*AUX_E_GetPinInfo)(CK_SLOT_ID slotID, AUX_PIN_INFO_PTR pPinInfo);
/* As C_WaitForSlotEvent, and *pEvent (may be NULL) receives AUX_SLOT_EVENT_INSERTED or _REMOVED. */
typedef CK_RV (*AUX_E_WaitForSlotEvent)(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent,
                                        CK_VOID_PTR pReserved1, CK_VOID_PTR pReserved2);
typedef CK_RV (*AUX_E_Reserved4)(CK_VOID_PTR p1, CK_ULONG ul2, CK_VOID_PTR p3, CK_ULONG ul4, CK_VOID_PTR p5,
                                 CK_VOID_PTR p6, CK_VOID_PTR p7);
typedef CK_RV (*AUX_E_SetTimeOut)(CK_SLOT_ID slotID, CK_ULONG ulTimeOutMs);
typedef CK_RV (*AUX_E_GetTimeOut)(CK_SLOT_ID slotID, CK_ULONG_PTR pulTimeOutMs);
/* kind must be non-zero; pBuffer receives one 32-bit AUX_IDLE_... word, NULL asks for the length (4); a
   buffer shorter than 4 gives CKR_BUFFER_TOO_SMALL and the length 4. Takes no device lock. */
typedef CK_RV (*AUX_E_GetTimeOutStatus)(CK_SLOT_ID slotID, CK_BYTE kind, CK_BYTE_PTR pBuffer,
                                        CK_ULONG_PTR pulBufferLen);
typedef CK_RV (*AUX_E_Reserved8)(CK_ULONG ul1, CK_VOID_PTR p2, CK_ULONG ul3);
typedef CK_RV (*AUX_E_Reserved9)(CK_ULONG ul1, CK_VOID_PTR p2);
typedef CK_RV (*AUX_E_Reserved14)(CK_ULONG ul1);
typedef CK_RV (*AUX_E_Reserved15)(CK_ULONG ul1, CK_VOID_PTR p2, CK_ULONG ul3, CK_VOID_PTR p4, CK_VOID_PTR p5,
                                  CK_ULONG ul6, CK_VOID_PTR p7, CK_ULONG ul8);
typedef CK_RV (*AUX_E_Reserved16)(CK_ULONG ul1);
/* The token's 32-byte fingerprint state map: NULL asks for the length (32); a shorter buffer gives
   CKR_BUFFER_TOO_SMALL and 32; a longer one receives 32 bytes and the length 32. */
typedef CK_RV (*AUX_E_GetFingerInfo)(CK_SLOT_ID slotID, CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulBufferLen);
typedef CK_RV (*AUX_E_VerifyUserFinger)(CK_SLOT_ID slotID, CK_ULONG_PTR pulFingerId);
typedef CK_RV (*AUX_E_EnrollFinger)(CK_SLOT_ID slotID, CK_BYTE bFingerId, CK_BYTE bStep);
typedef CK_RV (*AUX_E_DeleteFinger)(CK_SLOT_ID slotID, CK_BYTE bFingerId);
typedef CK_RV (*AUX_E_ClearFinger)(CK_SLOT_ID slotID);
/* 1 when user fingerprints are enrolled, else 0; a failed lookup gives the low byte of its CK_RV. */
typedef CK_BYTE (*AUX_E_HasUserFinger)(CK_SLOT_ID slotID);
typedef CK_RV (*AUX_E_VerifySOFinger)(CK_SLOT_ID slotID, CK_ULONG_PTR pulFingerId);

/* The table: version {1, 0}, then 30 entries of 8 bytes (with 64-bit pointers); NULL for an empty entry. */
#pragma pack(push, 1)
typedef struct AUX_FUNC_LIST {
    CK_VERSION version;
    AUX_E_LowLevelPKIInitToken E_LowLevelPKIInitToken; /* 0 */
    AUX_E_SetTokenLabel E_SetTokenLabel;               /* 1 */
    AUX_E_GetPinInfo E_GetPinInfo;                     /* 2 */
    AUX_E_WaitForSlotEvent E_WaitForSlotEvent;         /* 3 */
    AUX_E_Reserved4 E_Reserved4;                       /* 4 */
    AUX_E_SetTimeOut E_SetTimeOut;                     /* 5 */
    AUX_E_GetTimeOut E_GetTimeOut;                     /* 6 */
    AUX_E_GetTimeOutStatus E_GetTimeOutStatus;         /* 7 */
    AUX_E_Reserved8 E_Reserved8;                       /* 8 */
    AUX_E_Reserved9 E_Reserved9;                       /* 9 */
    CK_VOID_PTR pEmpty10;                              /* 10 */
    CK_VOID_PTR pEmpty11;                              /* 11 */
    CK_VOID_PTR pEmpty12;                              /* 12 */
    CK_VOID_PTR pEmpty13;                              /* 13 */
    AUX_E_Reserved14 E_Reserved14;                     /* 14 */
    AUX_E_Reserved15 E_Reserved15;                     /* 15 */
    AUX_E_Reserved16 E_Reserved16;                     /* 16 */
    AUX_E_GetFingerInfo E_GetFingerInfo;               /* 17 */
    AUX_E_VerifyUserFinger E_VerifyUserFinger;         /* 18 */
    AUX_E_EnrollFinger E_EnrollFinger;                 /* 19 */
    AUX_E_DeleteFinger E_DeleteFinger;                 /* 20 */
    AUX_E_ClearFinger E_ClearFinger;                   /* 21 */
    AUX_E_HasUserFinger E_HasUserFinger;               /* 22 */
    CK_VOID_PTR pEmpty23;                              /* 23 */
    AUX_E_VerifySOFinger E_VerifySOFinger;             /* 24 */
    CK_VOID_PTR pEmpty25;                              /* 25 */
    CK_VOID_PTR pEmpty26;                              /* 26 */
    CK_VOID_PTR pEmpty27;                              /* 27 */
    CK_VOID_PTR pEmpty28;                              /* 28 */
    CK_VOID_PTR pEmpty29;                              /* 29 */
} AUX_FUNC_LIST;
#pragma pack(pop)
typedef AUX_FUNC_LIST CK_PTR AUX_FUNC_LIST_PTR;
typedef AUX_FUNC_LIST_PTR CK_PTR AUX_FUNC_LIST_PTR_PTR;

#if defined(__cplusplus)
#define QV_AUX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QV_AUX_STATIC_ASSERT(cond, msg) __extension__ _Static_assert(cond, msg)
#endif

QV_AUX_STATIC_ASSERT(sizeof(AUX_PIN_INFO) == 8, "AUX_PIN_INFO layout");
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 8
QV_AUX_STATIC_ASSERT(sizeof(AUX_INIT_TOKEN_LOWLEVL_PKI) == 79, "AUX_INIT_TOKEN_LOWLEVL_PKI layout");
QV_AUX_STATIC_ASSERT(sizeof(AUX_FUNC_LIST) == 2 + 8 * AUX_FUNC_ENTRY_COUNT, "maker table is 242 bytes");
#endif

/* ------------------------------------------------------------------------------------------------------
 * Exported entry point
 * ---------------------------------------------------------------------------------------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/* Sets *ppAuxFunctionList to the process's table; CKR_ARGUMENTS_BAD for NULL. Needs no C_Initialize. */
CK_DECLARE_FUNCTION(CK_RV, E_GetAuxFunctionList)(AUX_FUNC_LIST_PTR_PTR ppAuxFunctionList);

#ifdef __cplusplus
}
#endif

#endif /* QV_AUX_H */
