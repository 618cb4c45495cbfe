/*
 * Declares the wait for a slot change, which blocks its caller.
 */
#pragma once
#include "pkcs11.h"
CK_RV _WaitSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event, void* reserved1, void* reserved2);
