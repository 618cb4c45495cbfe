/*
 * Names of PKCS#11 return values, attribute types and mechanism types for trace and log output. The texts
 * are constants: the caller must not free or change them.
 */
#ifndef QV_SHARE_P11_NAMES_H
#define QV_SHARE_P11_NAMES_H

#include <cstdint>

// Null for 0 (success); "N/A (Unknown PKCS#11 error code)" for a value without a name.
const char* GetRvName(uint32_t rv);
// "CKA_VENDOR_DEFINED" for a value without a name.
const char* GetAttributeTypeName(uint32_t type);
// "CKM_VENDOR_DEFINED" for a value without a name.
const char* GetMechanismTypeName(uint32_t type);

#endif
