// Templates at the PKCS#11 key functions: the container name a key pair must carry before the slot sees its
// templates, and the matching of wrap and unwrap templates between two objects.
#pragma once

#include <cstdint>
#include <vector>

#include "pkcs11.h"

class CP11ObjBase;
class CSlot;

// A caller's template as the slot's key-pair generation takes it: the caller's own when it names a container
// (CKA_CONTAINER_NAME), else a copy of its entries, each with a copy of its value, and one more entry naming an
// empty container (40 zero bytes). A copy lives as long as this object.
class KeyPairTemplate {
public:
    static constexpr CK_ULONG kEmptyNameLen = 40;

    KeyPairTemplate() : m_tmpl(nullptr), m_count(0), m_emptyName{} {}
    KeyPairTemplate(const KeyPairTemplate&) = delete;
    KeyPairTemplate& operator=(const KeyPairTemplate&) = delete;

    // CKR_ARGUMENTS_BAD for a null template with entries, or an entry with a length and no value.
    CK_RV Prepare(CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_ATTRIBUTE* Get() const { return m_tmpl; }
    CK_ULONG Count() const { return m_count; }
    bool IsCopy() const { return !m_entries.empty(); }

private:
    CK_ATTRIBUTE* m_tmpl;
    CK_ULONG m_count;
    std::vector<CK_ATTRIBUTE> m_entries;
    std::vector<std::vector<CK_BYTE>> m_values;
    CK_BYTE m_emptyName[kEmptyNameLen];
};

// The first entry of the type: CKR_OK, or CKR_TEMPLATE_INCOMPLETE when there is none (CKR_ARGUMENTS_BAD for a
// null template with entries).
CK_RV _FindAttrInTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* entry);

// Whether object b meets object a's wrap template (wrap true) or unwrap template: CKR_OK when a has none or an
// empty one; CKR_GENERAL_ERROR for a value that is not whole CK_ATTRIBUTE entries; CKR_OBJECT_HANDLE_INVALID
// when an object is missing or an entry is not met. A stored entry's value pointer belongs to whoever made the
// object (or comes from the token's bytes), so it is never followed: an entry is met by an attribute of its
// type and length, and an entry with a value cannot be met.
CK_RV _CheckTemplateMatch(const CP11ObjBase* a, const CP11ObjBase* b, bool wrap);
CK_RV _CheckWrapTemplate(CSlot* slot, CK_OBJECT_HANDLE a, CK_OBJECT_HANDLE b);
CK_RV _CheckUnwrapTemplate(CSlot* slot, CK_OBJECT_HANDLE a, CK_OBJECT_HANDLE b);
