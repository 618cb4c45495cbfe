// The PKCS#11 rule for handing a list to a caller's buffer: without a buffer the caller learns how many
// entries there are (CKR_OK); a buffer with room for fewer gets nothing, the count and CKR_BUFFER_TOO_SMALL;
// otherwise the entries are copied and the count says how many. A null count pointer is CKR_ARGUMENTS_BAD.
// (Byte strings follow the same rule through DeliverAnswer, share/source/apdu.h.)
#pragma once

#include <algorithm>

#include "pkcs11.h"

template <class T>
CK_RV P11PutList(const T* items, CK_ULONG n, T* out, CK_ULONG* count) {
    if (!count) return CKR_ARGUMENTS_BAD;
    if (!out) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(items, items + n, out);
    *count = n;
    return CKR_OK;
}
