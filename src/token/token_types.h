/*
 * PKCS#11 and GM/T 0016 types that the token driver's interface uses.
 *
 * PKCS#11 types (32-bit CK_ULONG), the GM/T 0016 records and the maker's argument records come from the
 * library's public headers.
 */
#ifndef QV_TOKEN_TOKEN_TYPES_H
#define QV_TOKEN_TOKEN_TYPES_H

#include <cstdint>

#include "pkcs11.h"
#include "qv_aux.h"
#include "skf.h"

/* The slot that owns a driver (only its store header is ever read through it). */
class CSlot;

#endif /* QV_TOKEN_TOKEN_TYPES_H */
