/*
 * PKCS#11 and GM/T 0016 types that the token driver's interface uses.
 *
 * The PKCS#11 types come from the library's public header when it is present; until then the few the driver
 * needs are defined here with the same 32-bit widths. The GM/T 0016 records and the maker's argument records
 * are only passed through by pointer, so they are declared by their structure tags.
 */
#ifndef QV_TOKEN_TOKEN_TYPES_H
#define QV_TOKEN_TOKEN_TYPES_H

#include <cstdint>

#if __has_include("pkcs11.h")
#include "pkcs11.h"
#else
typedef uint32_t CK_ULONG;
typedef uint8_t CK_BYTE;
typedef CK_BYTE* CK_BYTE_PTR;
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_FLAGS;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_MECHANISM_TYPE* CK_MECHANISM_TYPE_PTR;
typedef struct CK_MECHANISM_INFO {
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
} CK_MECHANISM_INFO;
typedef CK_MECHANISM_INFO* CK_MECHANISM_INFO_PTR;

#define CKR_OK                      0x00000000UL
#define CKR_HOST_MEMORY             0x00000002UL
#define CKR_GENERAL_ERROR           0x00000005UL
#define CKR_FUNCTION_FAILED         0x00000006UL
#define CKR_ARGUMENTS_BAD           0x00000007UL
#define CKR_CANT_LOCK               0x0000000AUL
#define CKR_DATA_INVALID            0x00000020UL
#define CKR_DATA_LEN_RANGE          0x00000021UL
#define CKR_DEVICE_ERROR            0x00000030UL
#define CKR_DEVICE_MEMORY           0x00000031UL
#define CKR_DEVICE_REMOVED          0x00000032UL
#define CKR_FUNCTION_NOT_SUPPORTED  0x00000054UL
#define CKR_MECHANISM_INVALID       0x00000070UL
#define CKR_PIN_INCORRECT           0x000000A0UL
#define CKR_PIN_LOCKED              0x000000A4UL
#define CKR_SIGNATURE_INVALID       0x000000C0UL
#define CKR_TOKEN_NOT_PRESENT       0x000000E0UL
#define CKR_TOKEN_NOT_RECOGNIZED    0x000000E1UL
#define CKR_USER_NOT_LOGGED_IN      0x00000101UL
#define CKR_BUFFER_TOO_SMALL        0x00000150UL

#define CKF_HW                      0x00000001UL
#define CKF_USER_PIN_COUNT_LOW      0x00010000UL
#define CKF_USER_PIN_FINAL_TRY      0x00020000UL
#define CKF_USER_PIN_LOCKED         0x00040000UL
#define CKF_USER_PIN_TO_BE_CHANGED  0x00080000UL
#define CKF_SO_PIN_COUNT_LOW        0x00100000UL
#define CKF_SO_PIN_FINAL_TRY        0x00200000UL
#define CKF_SO_PIN_LOCKED           0x00400000UL
#define CKF_SO_PIN_TO_BE_CHANGED    0x00800000UL
#endif

/* GM/T 0016 records (standard layouts, defined by the SKF interface header). */
struct Struct_DEVINFO;
struct Struct_ECCPUBLICKEYBLOB;
struct Struct_ECCPRIVATEKEYBLOB;
struct Struct_ECCCIPHERBLOB;
struct Struct_ECCSIGNATUREBLOB;
struct Struct_FILEATTRIBUTE;

/* Maker records of the auxiliary function table (defined with that table). */
struct AUX_PIN_INFO;
struct AUX_INIT_TOKEN_LOWLEVL_PKI;

/* The slot that owns a driver (only its store header is ever read through it). */
class CSlot;

#endif /* QV_TOKEN_TOKEN_TYPES_H */
