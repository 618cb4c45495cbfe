/*
 * Layout facts of the public headers that callers rely on. The C and the C++ test units both expand this
 * list, so the test can check that both languages see the same structures.
 */
#ifndef QV_TESTS_LAYOUT_FACTS_H
#define QV_TESTS_LAYOUT_FACTS_H

#include "pkcs11.h"
#include "qv_aux.h"
#include "skf.h"

#include <stddef.h>

/* List macro that applies X to each expression in turn, so the includer decides what a fact
   becomes: c_compile.c appends a comma to build an array of numbers, layout_test.cpp builds
   records that also carry the expression text. Results are matched by position, so both units must
   be rebuilt from the same list after an edit. Each expression has to be valid in C and C++, and
   constant, because it initialises a file-scope array in C. The comma inside offsetof is protected
   by its parentheses. Keep the backslash on each line but the last, and put no // comment inside,
   since it would swallow the following entries. */
#define QV_LAYOUT_FACTS(X)                                                  \
    X(sizeof(CK_ULONG))                                                     \
    X(sizeof(CK_INFO))                                                      \
    X(offsetof(CK_INFO, flags))                                             \
    X(offsetof(CK_INFO, libraryVersion))                                    \
    X(sizeof(CK_SLOT_INFO))                                                 \
    X(offsetof(CK_SLOT_INFO, flags))                                        \
    X(sizeof(CK_TOKEN_INFO))                                                \
    X(offsetof(CK_TOKEN_INFO, flags))                                       \
    X(offsetof(CK_TOKEN_INFO, utcTime))                                     \
    X(sizeof(CK_SESSION_INFO))                                              \
    X(sizeof(CK_ATTRIBUTE))                                                 \
    X(offsetof(CK_ATTRIBUTE, pValue))                                       \
    X(offsetof(CK_ATTRIBUTE, ulValueLen))                                   \
    X(sizeof(CK_MECHANISM))                                                 \
    X(offsetof(CK_MECHANISM, ulParameterLen))                               \
    X(sizeof(CK_MECHANISM_INFO))                                            \
    X(sizeof(CK_FUNCTION_LIST))                                             \
    X(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent))                       \
    X(sizeof(DEVINFO))                                                      \
    X(offsetof(DEVINFO, AlgSymCap))                                         \
    X(sizeof(RSAPUBLICKEYBLOB))                                             \
    X(sizeof(RSAPRIVATEKEYBLOB))                                            \
    X(sizeof(ECCPUBLICKEYBLOB))                                             \
    X(sizeof(ECCPRIVATEKEYBLOB))                                            \
    X(sizeof(ECCCIPHERBLOB))                                                \
    X(offsetof(ECCCIPHERBLOB, Cipher))                                      \
    X(sizeof(ECCSIGNATUREBLOB))                                             \
    X(sizeof(BLOCKCIPHERPARAM))                                             \
    X(sizeof(ENVELOPEDKEYBLOB))                                             \
    X(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob))                            \
    X(sizeof(FILEATTRIBUTE))                                                \
    X(sizeof(AUX_PIN_INFO))                                                 \
    X(sizeof(AUX_INIT_TOKEN_LOWLEVL_PKI))                                   \
    X(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, ulPublicAreaSize))               \
    X(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, pAppName))                       \
    X(sizeof(AUX_FUNC_LIST))                                                \
    X(offsetof(AUX_FUNC_LIST, E_VerifySOFinger))

#ifdef __cplusplus
extern "C" {
#endif
/* The list as the C compiler evaluates it (c_compile.c). */
extern const size_t qv_c_layout_facts[];
/* Number of elements in qv_c_layout_facts, computed in c_compile.c where the array is complete.
   The declaration above leaves the bound open, so sizeof cannot be applied to the array from the
   C++ unit and this count is its loop limit. The extern "C" block gives both names C linkage,
   which lets the C++ test link against the C definitions. */
extern const size_t qv_c_layout_fact_count;
#ifdef __cplusplus
}
#endif

#endif
