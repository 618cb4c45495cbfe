// Session keys that a container's functions make and hand out wrapped: a new key with a drawn value in the
// container's slot, and the value of such a key. Only the slot id of the container handle counts; the
// container object itself is not looked at.
#pragma once

#include "pkcs11.h"
#include "skf.h"

// A new session key of the algorithm (the earlier SKF session keys of the slot go first). SAR_OK with *out
// the key handle; SAR_INVALIDPARAMERR for a zero container handle, a null out or an algorithm without a
// key type; the resolution's result; SAR_FAIL with *out 0 when the generation fails.
ULONG SkfGenerateSessionKey(HCONTAINER hContainer, ULONG algId, HANDLE* out);

// The CKA_VALUE of a secret key object of the container's slot, by GM/T 0016's output rule (null out: the
// length; a short one: the length and SAR_BUFFER_TOO_SMALL). For keys SKF has just made: sensitivity is not
// looked at. SAR_OBJERR for no object, SAR_INVALIDPARAMERR for one without CKA_CLASS, SAR_NOTSUPPORTYETERR
// for one that is no secret key, SAR_NOTEXPORTERR for one without a value.
ULONG SkfReadSessionKeyValue(HCONTAINER hContainer, CK_OBJECT_HANDLE key, BYTE* out, ULONG* outLen);
