/*
 * Puts a caller's key-pair template into a form that names a container, and tests whether one
 * object meets the wrap or unwrap template stored on another. Both jobs scan flat CK_ATTRIBUTE
 * entries, and the first entry of a type wins. The handle-based checks resolve both objects
 * through the slot, then share one matching routine that differs only in which template it reads.
 */
#include "pkcs11/p11_templates.h"

#include <cstring>

#include "object/obj.h"
#include "pkcs11qv.h"
#include "slot/RealSlot.h"

CK_RV KeyPairTemplate::Prepare(CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    if (!tmpl && count) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i)
        if (!tmpl[i].pValue && tmpl[i].ulValueLen) return CKR_ARGUMENTS_BAD;
    CK_ATTRIBUTE named;
    if (count && _FindAttrInTemplate(tmpl, count, CKA_CONTAINER_NAME, &named) == CKR_OK) {
        m_tmpl = tmpl;
        m_count = count;
        return CKR_OK;
    }
    m_values.resize(count);
    // Both vectors get their final size before pointers into them are taken. m_entries is one
    // longer for the container name, so 3 caller entries give 4.
    m_entries.resize(count + 1);
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_BYTE* value = static_cast<const CK_BYTE*>(tmpl[i].pValue);
        // A null value gives an empty range here, since its length was checked to be 0 above.
        m_values[i].assign(value, value + (value ? tmpl[i].ulValueLen : 0));
        m_entries[i] = {tmpl[i].type, value ? m_values[i].data() : nullptr, tmpl[i].ulValueLen};
    }
    m_entries[count] = {CKA_CONTAINER_NAME, m_emptyName, kEmptyNameLen};
    m_tmpl = m_entries.data();
    m_count = count + 1;
    return CKR_OK;
}

CK_RV _FindAttrInTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* entry) {
    if (!tmpl && count) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type != type) continue;
        if (entry) *entry = tmpl[i];
        return CKR_OK;
    }
    return CKR_TEMPLATE_INCOMPLETE;
}

CK_RV _CheckTemplateMatch(const CP11ObjBase* a, const CP11ObjBase* b, bool wrap) {
    if (!a || !b) return CKR_OBJECT_HANDLE_INVALID;
    const CP11ObjAttr* tmpl = a->GetAttr(wrap ? CKA_WRAP_TEMPLATE : CKA_UNWRAP_TEMPLATE);
    if (!tmpl || tmpl->Length() == 0) return CKR_OK;
    if (tmpl->Length() % sizeof(CK_ATTRIBUTE) != 0) return CKR_GENERAL_ERROR;
    for (CK_ULONG at = 0; at < tmpl->Length(); at += sizeof(CK_ATTRIBUTE)) {
        CK_ATTRIBUTE entry;
        // The stored value is plain bytes with no promised alignment, so each entry is copied out
        // before its fields are read.
        std::memcpy(&entry, tmpl->GetValue() + at, sizeof(entry));
        const CP11ObjAttr* held = b->GetAttr(entry.type);
        // An entry of length 0 passes only if b holds that attribute, also with length 0.
        if (!held || held->Length() != entry.ulValueLen || entry.ulValueLen != 0) return CKR_OBJECT_HANDLE_INVALID;
    }
    return CKR_OK;
}

namespace {
CK_RV CheckBetween(CSlot* slot, CK_OBJECT_HANDLE a, CK_OBJECT_HANDLE b, bool wrap) {
    if (!slot) return CKR_OBJECT_HANDLE_INVALID;
    const CP11ObjBase* first = slot->GetObjectByHandle(a);
    const CP11ObjBase* second = slot->GetObjectByHandle(b);
    if (!first || !second) return CKR_OBJECT_HANDLE_INVALID;
    return _CheckTemplateMatch(first, second, wrap);
}
}  // namespace

CK_RV _CheckWrapTemplate(CSlot* slot, CK_OBJECT_HANDLE a, CK_OBJECT_HANDLE b) { return CheckBetween(slot, a, b, true); }
CK_RV _CheckUnwrapTemplate(CSlot* slot, CK_OBJECT_HANDLE a, CK_OBJECT_HANDLE b) {
    return CheckBetween(slot, a, b, false);
}
