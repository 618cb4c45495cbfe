/*
 * PKCS#11 v2.20 interface of the token library, with 32-bit CK_ULONG on every target.
 *
 * pkcs11t.h  types, structures and constants
 * pkcs11f.h  the 68 functions in function-list order
 * pkcs11qv.h vendor-defined values of these tokens
 *
 * The functions are declared with default visibility and C linkage; everything else the library defines
 * stays hidden.
 */
#ifndef QV_PKCS11_H
#define QV_PKCS11_H

#include "pkcs11t.h"
#include "pkcs11f.h"
#include "pkcs11qv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prototypes of the exported functions. */
#define QV_PKCS11_PROTOTYPE(name, params) CK_DECLARE_FUNCTION(CK_RV, name) params;
QV_PKCS11_FUNCTIONS(QV_PKCS11_PROTOTYPE)
#undef QV_PKCS11_PROTOTYPE

/* Pointer types CK_C_Initialize ... CK_C_WaitForSlotEvent. */
#define QV_PKCS11_POINTER_TYPE(name, params) typedef CK_DECLARE_FUNCTION_POINTER(CK_RV, CK_##name) params;
QV_PKCS11_FUNCTIONS(QV_PKCS11_POINTER_TYPE)
#undef QV_PKCS11_POINTER_TYPE

/* The function list: version, then one pointer per function in the order above. */
struct CK_FUNCTION_LIST {
    CK_VERSION version;
#define QV_PKCS11_MEMBER(name, params) CK_##name name;
    QV_PKCS11_FUNCTIONS(QV_PKCS11_MEMBER)
#undef QV_PKCS11_MEMBER
};

#ifdef __cplusplus
}
#endif

/* Compile-time layout checks for the structures callers exchange with the library. */
#if defined(__cplusplus)
#define QV_PKCS11_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QV_PKCS11_STATIC_ASSERT(cond, msg) __extension__ _Static_assert(cond, msg)
#endif

QV_PKCS11_STATIC_ASSERT(sizeof(CK_ULONG) == 4, "CK_ULONG is 32 bits on every target");
QV_PKCS11_STATIC_ASSERT(sizeof(CK_LONG) == 4, "CK_LONG is 32 bits on every target");
QV_PKCS11_STATIC_ASSERT(sizeof(CK_VERSION) == 2, "CK_VERSION is two bytes");
QV_PKCS11_STATIC_ASSERT(sizeof(CK_INFO) == 76, "CK_INFO layout");
QV_PKCS11_STATIC_ASSERT(sizeof(CK_SLOT_INFO) == 104, "CK_SLOT_INFO layout");
QV_PKCS11_STATIC_ASSERT(sizeof(CK_TOKEN_INFO) == 160, "CK_TOKEN_INFO layout");
QV_PKCS11_STATIC_ASSERT(sizeof(CK_SESSION_INFO) == 16, "CK_SESSION_INFO is four 32-bit words");
QV_PKCS11_STATIC_ASSERT(sizeof(CK_MECHANISM_INFO) == 12, "CK_MECHANISM_INFO layout");
QV_PKCS11_STATIC_ASSERT(sizeof(CK_ATTRIBUTE) == 3 * sizeof(void*), "CK_ATTRIBUTE layout");
QV_PKCS11_STATIC_ASSERT(sizeof(CK_MECHANISM) == 3 * sizeof(void*), "CK_MECHANISM layout");
QV_PKCS11_STATIC_ASSERT(sizeof(CK_FUNCTION_LIST) == 69 * sizeof(void*), "CK_FUNCTION_LIST holds 68 functions");

#endif /* QV_PKCS11_H */
