// Attributes and the object base: building attribute sets from templates, answering attribute reads and
// writes, and template matching for object searches.
#include "object/obj.h"

#include <atomic>
#include <cstring>
#include <new>
#include <set>

bool obj_IsULongAttr(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_ATTR_TYPES:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_PRIME_BITS:
    case CKA_SUBPRIME_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_MECHANISM_TYPE:
        return true;
    default:
        return false;
    }
}

bool obj_IsRsaPrivateComponent(CK_ATTRIBUTE_TYPE type) {
    return type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT;
}

// ---------------------------------------------------------------------------------------------------------
// CP11ObjAttr

namespace {

// A number attribute's value as the number it stands for: 4 bytes, or 8 bytes from an application with a
// 64-bit CK_ULONG whose high half is zero. Anything else is not a number form.
bool ulongForm(const CK_BYTE* value, CK_ULONG length, uint32_t& number) {
    if (length == 4) {
        std::memcpy(&number, value, 4);
        return true;
    }
    if (length == 8) {
        uint64_t wide;
        std::memcpy(&wide, value, 8);
        if (wide >> 32) return false;
        number = uint32_t(wide);
        return true;
    }
    return false;
}

}  // namespace

CP11ObjAttr::CP11ObjAttr() : CP11ObjAttr(nullptr) {}

CP11ObjAttr::CP11ObjAttr(CP11ObjBase* owner)
    : m_type(kNoType), m_length(0), m_pValue(nullptr), m_capacity(0), m_owner(owner) {}

CP11ObjAttr::CP11ObjAttr(CP11ObjBase* owner, const CK_ATTRIBUTE* attr) : CP11ObjAttr(owner) {
    (void)Initialize(attr);
}

CP11ObjAttr::CP11ObjAttr(CP11ObjBase* owner, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
    : CP11ObjAttr(owner) {
    m_type = type;
    (void)SetValue(value, length);
}

CP11ObjAttr::~CP11ObjAttr() {
    delete[] m_pValue;
    m_pValue = nullptr;
    m_type = kNoType;
    m_length = 0;
    m_capacity = 0;
}

CK_RV CP11ObjAttr::Initialize(const CK_ATTRIBUTE* attr) {
    if (!attr) return CKR_ARGUMENTS_BAD;
    m_type = attr->type;
    return SetValue(attr->pValue, attr->ulValueLen);
}

CK_RV CP11ObjAttr::SetValue(const void* value, CK_ULONG length) {
    if (length != 0) {
        if (!value) return CKR_ARGUMENTS_BAD;
        if (length > m_capacity) {
            CK_BYTE* grown = new (std::nothrow) CK_BYTE[length];
            if (!grown) return CKR_HOST_MEMORY;
            std::memcpy(grown, value, length);
            delete[] m_pValue;
            m_pValue = grown;
            m_capacity = length;
        } else {
            std::memmove(m_pValue, value, length);
        }
    }
    m_length = length;
    if (m_owner) m_owner->SetModified();
    return CKR_OK;
}

CK_RV CP11ObjAttr::SetBool(CK_BBOOL value) { return SetValue(&value, 1); }

CK_ULONG CP11ObjAttr::GetULong() const {
    uint32_t v = 0;
    std::memcpy(&v, m_pValue ? m_pValue : reinterpret_cast<const CK_BYTE*>(&v), m_length < 4 ? m_length : 4);
    return CK_ULONG(v);
}

namespace {

// The form a caller's value of a number attribute is held in: the 4-byte number, narrowed from the 8-byte
// form whose high half is zero. Any other length is refused. Other attributes, empty values and a null
// value (refused later for its length) pass unchanged.
bool heldForm(CK_ATTRIBUTE_TYPE type, const void*& value, CK_ULONG& length, uint32_t& number) {
    if (!obj_IsULongAttr(type) || length == 0 || !value) return true;
    if (!ulongForm(static_cast<const CK_BYTE*>(value), length, number)) return false;
    value = &number;
    length = 4;
    return true;
}

bool sameBytes(const CK_BYTE* a, CK_ULONG alen, const CK_BYTE* b, CK_ULONG blen) {
    if (alen != blen) return false;
    return alen == 0 || std::memcmp(a, b, alen) == 0;
}

}  // namespace

bool CP11ObjAttr::IsEqual(const CP11ObjAttr& other) const {
    if (m_type != other.m_type) return false;
    if (obj_IsULongAttr(m_type)) {
        uint32_t mine, theirs;
        if (ulongForm(m_pValue, m_length, mine) && ulongForm(other.m_pValue, other.m_length, theirs))
            return mine == theirs;
    }
    return sameBytes(m_pValue, m_length, other.m_pValue, other.m_length);
}

// ---------------------------------------------------------------------------------------------------------
// CP11ObjBase

namespace {
uint64_t NextObjectSerial() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

CP11ObjBase::CP11ObjBase(CK_SLOT_ID slotId)
    : m_ulObjId(0),
      m_sessionHandle(0),
      m_modified(0),
      m_private(0),
      m_onToken(0),
      m_slotId(slotId),
      m_path(nullptr),
      m_serial(NextObjectSerial()) {}

CP11ObjBase::~CP11ObjBase() {
    _DeleteAll(m_attrs);
    _DeleteAll(m_extAttrs);
    delete m_path;
}

void CP11ObjBase::_DeleteAll(AttrMap& map) {
    for (auto& entry : map) delete entry.second;
    map.clear();
}

CK_RV CP11ObjBase::FillDefaultTemplate() { return CKR_FUNCTION_NOT_SUPPORTED; }

// A row with a null value and a length gives an attribute of that type with an empty value, so a template
// can name a type without giving it a value.
CK_RV CP11ObjBase::_InsertInto(AttrMap& map, CP11ObjBase* owner, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    if (!tmpl || count == 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        CP11ObjAttr* attr = new (std::nothrow) CP11ObjAttr(owner);
        if (!attr) return CKR_HOST_MEMORY;
        attr->SetType(tmpl[i].type);
        if (tmpl[i].pValue) {
            CK_RV rv = attr->SetValue(tmpl[i].pValue, tmpl[i].ulValueLen);
            if (rv != CKR_OK) {
                delete attr;
                return rv;
            }
        }
        if (!map.emplace(tmpl[i].type, attr).second) {
            delete attr;
            return CKR_GENERAL_ERROR;
        }
    }
    return CKR_OK;
}

CK_RV CP11ObjBase::InsertAttrs(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    CK_RV rv = _InsertInto(m_attrs, this, tmpl, count);
    if (rv != CKR_OK) return rv;
    UpdateFlags();
    return CKR_OK;
}

CK_RV CP11ObjBase::InsertExtAttrs(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    return _InsertInto(m_extAttrs, this, tmpl, count);
}

void CP11ObjBase::ClearAttrs() {
    _DeleteAll(m_attrs);
    SetPath(nullptr);
}

CK_RV CP11ObjBase::LoadTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    // A number value of a wrong length refuses the template before the object is cleared.
    for (CK_ULONG i = 0; tmpl && i < count; ++i) {
        const void* value = tmpl[i].pValue;
        CK_ULONG length = tmpl[i].ulValueLen;
        uint32_t number;
        if (!heldForm(tmpl[i].type, value, length, number)) return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    ClearAttrs();
    CK_RV rv = InsertAttrs(tmpl, count);
    if (rv != CKR_OK) return rv;
    // An 8-byte number is held as its 4-byte form.
    for (CK_ULONG i = 0; i < count; ++i) {
        const void* value = tmpl[i].pValue;
        CK_ULONG length = tmpl[i].ulValueLen;
        uint32_t number;
        if (!obj_IsULongAttr(tmpl[i].type) || length != 8 || !value) continue;
        heldForm(tmpl[i].type, value, length, number);
        if ((rv = GetAttr(tmpl[i].type)->SetValue(value, length)) != CKR_OK) return rv;
    }
    return CKR_OK;
}

bool CP11ObjBase::CheckAttrLength(const CK_ATTRIBUTE* attr) {
    switch (attr->type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
        return attr->ulValueLen == 4;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_MODIFIABLE:
        return attr->ulValueLen == 1;
    default:
        break;
    }
    // Any other number attribute takes its 4-byte form or the 8-byte form with a zero high half.
    const void* value = attr->pValue;
    CK_ULONG length = attr->ulValueLen;
    uint32_t number;
    return heldForm(attr->type, value, length, number);
}

CK_RV CP11ObjBase::ModifyObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    if (m_attrs.empty()) return CKR_TEMPLATE_INCOMPLETE;
    if (!tmpl && count) return CKR_ARGUMENTS_BAD;
    // Every row is checked before any is applied, so a refused template changes nothing: the length rules,
    // and a row that names no value but a length for a type that will be set again (one the object holds,
    // or one an earlier row adds), which the attribute would refuse only once earlier rows were written.
    for (CK_ULONG i = 0; i < count; ++i)
        if (!CheckAttrLength(&tmpl[i])) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::set<CK_ATTRIBUTE_TYPE> added;
    for (CK_ULONG i = 0; i < count; ++i) {
        bool present = m_attrs.count(tmpl[i].type) != 0 || added.count(tmpl[i].type) != 0;
        if (present && !tmpl[i].pValue && tmpl[i].ulValueLen != 0) return CKR_ARGUMENTS_BAD;
        if (!present) added.insert(tmpl[i].type);
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE entry = tmpl[i];
        const void* value = entry.pValue;
        uint32_t number;
        heldForm(entry.type, value, entry.ulValueLen, number);
        entry.pValue = const_cast<void*>(value);
        auto it = m_attrs.find(entry.type);
        if (it != m_attrs.end()) {
            CK_RV rv = it->second->Initialize(&entry);
            if (rv != CKR_OK) return rv;
        } else {
            CK_RV rv = _InsertInto(m_attrs, this, &entry, 1);
            if (rv != CKR_OK) return rv;
        }
    }
    UpdateFlags();
    return CKR_OK;
}

void CP11ObjBase::UpdateFlags() {
    if (CP11ObjAttr* a = GetAttr(CKA_PRIVATE)) m_private = a->GetByte() == 1;
    if (CP11ObjAttr* a = GetAttr(CKA_TOKEN)) m_onToken = a->GetByte() == 1;
}

CP11ObjAttr* CP11ObjBase::GetAttr(CK_ATTRIBUTE_TYPE type) const {
    auto it = m_attrs.find(type);
    return it == m_attrs.end() ? nullptr : it->second;
}

CP11ObjAttr* CP11ObjBase::GetExtAttr(CK_ATTRIBUTE_TYPE type) const {
    auto it = m_extAttrs.find(type);
    return it == m_extAttrs.end() ? nullptr : it->second;
}

// The secret value of a key that is sensitive or not extractable must not leave the object, as the RSA
// private components never do.
bool CP11ObjBase::_IsSensitive(CK_ATTRIBUTE_TYPE type) const {
    if (obj_IsRsaPrivateComponent(type)) return true;
    if (type != CKA_VALUE) return false;
    const CP11ObjAttr* cls = GetAttr(CKA_CLASS);
    if (!cls) return false;
    CK_ULONG objClass = cls->GetULong();
    if (objClass != CKO_SECRET_KEY && objClass != CKO_PRIVATE_KEY) return false;
    const CP11ObjAttr* sensitive = GetAttr(CKA_SENSITIVE);
    if (sensitive && sensitive->GetBool() != CK_FALSE) return true;
    const CP11ObjAttr* extractable = GetAttr(CKA_EXTRACTABLE);
    return extractable && extractable->GetBool() == CK_FALSE;
}

CK_RV CP11ObjBase::GetAttributeValue(CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
    if (!tmpl && count) return CKR_ARGUMENTS_BAD;
    bool typeMissing = false, sensitive = false, tooSmall = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& entry = tmpl[i];
        const CP11ObjAttr* attr = GetAttr(entry.type);
        if (!attr) {
            entry.ulValueLen = 0;
            typeMissing = true;
        } else if (_IsSensitive(entry.type)) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            sensitive = true;
        } else if (obj_IsULongAttr(entry.type)) {
            // Always answered as a 4-byte number, so only a buffer of 4 bytes or more receives it.
            if (entry.pValue) {
                if (entry.ulValueLen < 4) {
                    tooSmall = true;
                } else {
                    uint32_t number = attr->GetULong();
                    std::memcpy(entry.pValue, &number, 4);
                }
            }
            entry.ulValueLen = 4;
        } else {
            if (entry.pValue) {
                if (entry.ulValueLen < attr->Length())
                    tooSmall = true;
                else if (attr->Length())
                    std::memcpy(entry.pValue, attr->GetValue(), attr->Length());
            }
            entry.ulValueLen = attr->Length();
        }
    }
    if (typeMissing) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (sensitive) return CKR_ATTRIBUTE_SENSITIVE;
    if (tooSmall) return CKR_BUFFER_TOO_SMALL;
    return CKR_OK;
}

CK_RV CP11ObjBase::SetAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    if (!tmpl || count == 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type == CKA_CERTIFICATE_CATEGORY) return CKR_ATTRIBUTE_READ_ONLY;
        CK_RV rv = SetAttr(tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

CK_RV CP11ObjBase::SetAttr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    CP11ObjAttr* attr = GetAttr(type);
    if (!attr) return CKR_TEMPLATE_INCOMPLETE;
    uint32_t number;
    if (!heldForm(type, value, length, number)) return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_RV rv = attr->SetValue(value, length);
    UpdateFlags();
    return rv;
}

bool CP11ObjBase::MatchTemplate(const CP11ObjBase& tmplObj) const {
    for (const auto& entry : tmplObj.m_attrs) {
        const CP11ObjAttr* mine = GetAttr(entry.first);
        if (!mine || !mine->IsEqual(*entry.second)) return false;
    }
    return true;
}

CK_RV CP11ObjBase::SetObjId(CK_OBJECT_HANDLE id) {
    if (m_attrs.empty()) return CKR_GENERAL_ERROR;
    if (IsOnToken() && id > kMaxTokenObjId) return CKR_ARGUMENTS_BAD;
    m_ulObjId = id;
    return CKR_OK;
}

void CP11ObjBase::SetPath(CPath* path) {
    if (m_path != path) delete m_path;
    m_path = path;
}

// ---------------------------------------------------------------------------------------------------------
// Caller's templates

bool obj_GetAttr(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* out) {
    if (!tmpl || !out) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type == type) {
            *out = tmpl[i];
            return true;
        }
    }
    return false;
}

template <>
bool obj_GetAttrValue<CK_ATTRIBUTE, uint32_t>(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                                              uint32_t* out) {
    CK_ATTRIBUTE found;
    if (!out || !obj_GetAttr(tmpl, count, type, &found)) return false;
    if (!found.pValue || found.ulValueLen < sizeof(uint32_t)) return false;
    std::memcpy(out, found.pValue, sizeof(uint32_t));
    return true;
}

template <>
bool obj_GetAttrValue<CK_ATTRIBUTE, unsigned char>(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                                   CK_ATTRIBUTE_TYPE type, unsigned char* out) {
    CK_ATTRIBUTE found;
    if (!out || !obj_GetAttr(tmpl, count, type, &found)) return false;
    if (!found.pValue || found.ulValueLen < 1) return false;
    *out = *static_cast<const unsigned char*>(found.pValue);
    return true;
}
