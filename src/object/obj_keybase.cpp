// The key bases and the generic secret.
#include "object/obj_keybase.h"

#include <cstring>

#include "object/obj_slot.h"
#include "slot/RealSlot.h"

// Gives key objects their slot and token lookups, and the 16-byte block ciphers shared helpers
// that load a key, check a mechanism and answer a block size. The helpers keep no state: key bytes
// are read from the CKA_VALUE attribute when asked for. The generic secret uses none of the cipher
// helpers; it only confirms that a value exists and refuses to name a block size.
CKeyObject::CKeyObject(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {}

// Looked up again on each call, so the object holds only the slot id and no slot pointer.
CSlot* CKeyObject::_Slot() const { return obj_FindSlot(m_slotId); }

CTokenBase* CKeyObject::_Token() const {
    CSlot* slot = _Slot();
    return slot ? slot->GetToken() : nullptr;
}

// Every secret-key class has the same extra attributes.
CSecretKeyObj::CSecretKeyObj(CK_SLOT_ID slotId) : CKeyObject(slotId) {
    (void)obj_FillExtras(*this, ObjClassId::GenericSecretKey);
}

CK_RV CSecretKeyObj::_Load16ByteKey(CK_BYTE* key16) const {
    const CP11ObjAttr* value = _KeyValue();
    if (!value) return CKR_TEMPLATE_INCOMPLETE;
    // The exact length keeps the fixed 16-byte copy inside the value; key16 is untouched on a
    // refusal.
    if (value->Length() != 16) return CKR_KEY_SIZE_RANGE;
    std::memcpy(key16, value->GetValue(), 16);
    return CKR_OK;
}

CK_RV obj_Check16ByteMechanism(const CK_MECHANISM* mechanism, const SymmMechanisms& allowed) {
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    if (type == allowed.ecb || type == allowed.ecbPad) return CKR_OK;
    // A null IV pointer is refused even when the length says 16.
    if (type == allowed.cbc || type == allowed.cbcPad)
        return mechanism->pParameter && mechanism->ulParameterLen == 16 ? CKR_OK : CKR_MECHANISM_INVALID;
    return CKR_MECHANISM_INVALID;
}

CK_RV obj_BlockSize(CK_ULONG* size, CK_ULONG value) {
    if (!size) return CKR_ARGUMENTS_BAD;
    *size = value;
    return CKR_OK;
}

bool obj_CopyKey16(CK_BYTE* field, const CK_BYTE* key16) {
    if (!key16) return false;
    std::memcpy(field, key16, 16);
    return true;
}

// ---------------------------------------------------------------------------------------------------------

CGenericSKObj::CGenericSKObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {}
CGenericSKObj::~CGenericSKObj() = default;

CK_RV CGenericSKObj::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::GenericSecretKey); }

CK_RV CGenericSKObj::UpdateInternalKey(CK_MECHANISM* mechanism) {
    if (mechanism) return CKR_ARGUMENTS_BAD;
    return _KeyValue() ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

CK_RV CGenericSKObj::GetBlockSize(CK_MECHANISM*, CK_ULONG*) { return CKR_GENERAL_ERROR; }
