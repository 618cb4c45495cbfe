// TEMPORARY until the slot's login and container members land: stand-ins with their signatures.
#pragma once
#include <string>
#include <vector>
#include "object/obj_container.h"
#include "pkcs11.h"
#include "slot/RealSlot.h"
// Ignores its arguments and leaves the slot's login state as it was, so the result code must be
// checked.
inline CK_RV TmpLogin(CSlot&, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
// Writes nothing through the last pointer: the caller's status bytes keep their earlier content.
inline CK_RV TmpTestFinger(CSlot&, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG, uint8_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }
inline CK_RV TmpVerifyFingerById(CSlot&, CK_ULONG, CK_ULONG, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
inline CK_RV TmpInitPIN(CSlot&, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
inline CK_RV TmpSetPIN(CSlot&, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
// Null for every name, exact or not, so callers must test the result before using it.
inline CP11Obj_Container* TmpGetContainer(CSlot&, const std::string&, bool) { return nullptr; }
// The out pointer is not set; only the result code tells the caller that it holds no container.
inline CK_RV TmpCreateContainer(CSlot&, const std::string&, CP11Obj_Container**) { return CKR_FUNCTION_NOT_SUPPORTED; }
inline CK_RV TmpDestroyContainer(CSlot&, const std::string&) { return CKR_FUNCTION_NOT_SUPPORTED; }
// An empty list carries no error, so it reads like a slot without containers.
inline std::vector<std::string> TmpEnumContainer(CSlot&) { return {}; }
