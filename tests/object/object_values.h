// Byte strings of the object tests: an attribute's value as an object holds it, and reproducible data.
#pragma once

#include <vector>

#include "object/obj.h"

namespace objtest {

using Bytes = std::vector<CK_BYTE>;

// An attribute's value; empty when the object lacks the attribute or holds it empty.
inline Bytes ValueOf(const CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* a = obj.GetAttr(type);
    if (!a || !a->Length()) return Bytes();
    return Bytes(a->GetValue(), a->GetValue() + a->Length());
}

// n bytes that differ from one seed to another.
inline Bytes Pattern(size_t n, CK_BYTE seed = 1) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = CK_BYTE(i * 29 + seed + (i >> 8));
    return v;
}

}  // namespace objtest
