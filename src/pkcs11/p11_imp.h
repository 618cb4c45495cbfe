// The implementations behind the exported PKCS#11 functions: _C_<name> with the parameters of <name>, for
// every function whose exported form is a shell (p11_functions.h). The exported layer (src/export) calls
// them; the SKF and maker layers call the shared slot-event wait.
//
// The bodies live in one file per function group: p11_general.cpp (initialisation, information, slot
// list, slot events), p11_token.cpp (token information, mechanisms, token and PIN initialisation, PIN
// change), p11_sessions.cpp (sessions and login), p11_objects.cpp (objects, attributes, search),
// p11_crypto.cpp (encryption, decryption, digests, signatures, verification) and p11_keys.cpp (key
// generation, wrapping).
#pragma once

#include "pkcs11.h"
#include "pkcs11/p11_functions.h"

#define QV_P11_IMP_SHELL(name, params, args) CK_RV _##name params;
#define QV_P11_IMP_FIXED(name, params, result)
#define QV_P11_IMP_OWN(name, params, none)
#define QV_P11_IMP_EACH(name, params) QV_P11_DISPATCH(QV_P11_IMP, name, params)
QV_PKCS11_FUNCTIONS(QV_P11_IMP_EACH)
#undef QV_P11_IMP_EACH
#undef QV_P11_IMP_OWN
#undef QV_P11_IMP_FIXED
#undef QV_P11_IMP_SHELL

// The exported C_DigestKey answers by itself; this implementation is kept beside the other digest functions
// and answers the same for any arguments.
CK_RV _C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey);

// The slot-event wait that C_WaitForSlotEvent, SKF_WaitForDevEvent and the maker table's wait share. flags
// 0 or CKF_DONT_BLOCK; the slot id and, with an event pointer, the kind (0x11 arrival, 0x12 removal) of the
// lowest slot id that changed since this process last reported it. A cancelled wait answers CKR_OK and writes
// neither. With CKF_DONT_BLOCK and no change pending: CKR_NO_EVENT. CKR_CANT_LOCK without a registration or
// when the event semaphore fails. The last two arguments are not used.
CK_RV _WaitSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event, void* reserved1, void* reserved2);
