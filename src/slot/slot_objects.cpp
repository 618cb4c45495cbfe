// The slot's object cache: the factory that turns a caller's template into an object of its class,
// creation with the free-space check, destruction, the write-back of a changed object and the lookups.
#include <new>

#include "object/obj_classes.h"
#include "pkcs11/session.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "slot/slot_event.h"

namespace {

using SlotCreator = CK_RV (CSlot::*)(CK_ATTRIBUTE*, CK_ULONG, CP11ObjBase**);

struct ClassRow {
    CK_OBJECT_CLASS objClass;
    SlotCreator create;
};

template <class T>
CP11ObjBase* MakeSecret(CK_SLOT_ID slotId) {
    return new (std::nothrow) T(slotId);
}

struct SecretRow {
    CK_KEY_TYPE keyType;
    CP11ObjBase* (*make)(CK_SLOT_ID);
};

// CKK_DES2 and every type not listed are refused.
const SecretRow kSecretKeyClasses[] = {
    {CKK_GENERIC_SECRET, MakeSecret<CGenericSKObj>}, {CKK_RC2, MakeSecret<CRC2KeyObj>},
    {CKK_RC4, MakeSecret<CRC4KeyObj>},               {CKK_DES, MakeSecret<CDESKeyObj>},
    {CKK_DES3, MakeSecret<C3DESKeyObj>},             {CKK_AES, MakeSecret<CAESKeyObj>},
    {CKK_SSF33, MakeSecret<CSSF33KeyObj>},           {CKK_SCB2, MakeSecret<CSCB2KeyObj>},
    {CKK_SM1, MakeSecret<CSCB2KeyObj>},              {CKK_SMS4, MakeSecret<CSMS4KeyObj>},
};

// An object built from its class's defaults and then the caller's template (apply); the object is handed
// out only when both succeed.
template <class Apply>
CK_RV Build(CP11ObjBase* obj, CP11ObjBase** out, Apply&& apply) {
    if (!obj) return CKR_HOST_MEMORY;
    CK_RV rv = obj->FillDefaultTemplate();
    if (rv == CKR_OK) rv = apply(obj);
    if (rv != CKR_OK) {
        delete obj;
        return rv;
    }
    *out = obj;
    return CKR_OK;
}

CK_RV BuildModified(CP11ObjBase* obj, CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out) {
    return Build(obj, out, [&](CP11ObjBase* o) { return o->ModifyObject(tmpl, count); });
}

// A public key's CKA_MODULUS_BITS follows its modulus, whatever the template said.
CK_RV BuildPublicKey(CP11AsymKeyObj* key, CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out) {
    return Build(key, out, [&](CP11ObjBase*) {
        CK_RV rv = key->ApplyTemplate(tmpl, count);
        if (rv != CKR_OK) return rv;
        const CP11ObjAttr* modulus = key->GetAttr(CKA_MODULUS);
        const uint32_t bits = modulus ? uint32_t(8 * modulus->Length()) : 0;
        (void)key->SetAttr(CKA_MODULUS_BITS, &bits, sizeof bits);
        return CKR_OK;
    });
}

// CK_ATTRIBUTE is 24 bytes in an application of this ABI (64-bit pointers).
constexpr uint32_t kAttributeEntrySize = 24;

uint32_t SpaceEstimate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    uint32_t estimate = kAttributeEntrySize * uint32_t(count);
    for (CK_ULONG i = 0; i < count; ++i) estimate += uint32_t(tmpl[i].ulValueLen);
    return estimate;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Factory

CK_RV CSlot::_objCreateData(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out) {
    return BuildModified(new (std::nothrow) CP11Obj_Data(m_slotId), tmpl, count, out);
}

CK_RV CSlot::_objCreateContainer(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out) {
    return BuildModified(new (std::nothrow) CP11Obj_Container(m_slotId), tmpl, count, out);
}

CK_RV CSlot::_objCreateCertificate(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out) {
    uint32_t certType = 0;
    if (!obj_GetAttrValue<CK_ATTRIBUTE, uint32_t>(tmpl, count, CKA_CERTIFICATE_TYPE, &certType))
        return CKR_TEMPLATE_INCONSISTENT;
    if (certType != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
    CP11Obj_Cert* cert = new (std::nothrow) CP11Obj_Cert(m_slotId);
    return Build(cert, out, [&](CP11ObjBase*) { return cert->ApplyTemplate(tmpl, count); });
}

CK_RV CSlot::_objCreatePublicKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out) {
    return BuildPublicKey(new (std::nothrow) CP11Obj_RSAPubKey(m_slotId, CP11AsymKeyObj::kNoKeyIndex), tmpl,
                          count, out);
}

CK_RV CSlot::_objCreateSM2PublicKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out) {
    return BuildPublicKey(new (std::nothrow) CP11Obj_SM2PubKey(m_slotId, CP11AsymKeyObj::kNoKeyIndex), tmpl,
                          count, out);
}

CK_RV CSlot::_objCreatePrivateKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out) {
    CP11Obj_RSAPrvKey* key = new (std::nothrow) CP11Obj_RSAPrvKey(m_slotId, CP11AsymKeyObj::kNoKeyIndex);
    return Build(key, out, [&](CP11ObjBase*) { return key->ApplyTemplate(tmpl, count); });
}

CK_RV CSlot::_objCreateSecretKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out) {
    uint32_t keyType = 0;
    if (!obj_GetAttrValue<CK_ATTRIBUTE, uint32_t>(tmpl, count, CKA_KEY_TYPE, &keyType))
        return CKR_TEMPLATE_INCONSISTENT;
    for (const SecretRow& row : kSecretKeyClasses)
        if (row.keyType == keyType) return BuildModified(row.make(m_slotId), tmpl, count, out);
    return CKR_ATTRIBUTE_TYPE_INVALID;
}

// ---------------------------------------------------------------------------------------------------------
// Creation and destruction

CK_RV CSlot::CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle, CP11Session* session) {
    return _CreateObject(false, tmpl, count, handle, session);
}

CK_RV CSlot::CreateObjectEx(CK_ULONG keySelector, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle,
                            CP11Session* session) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    if (!m_pStore) return CKR_TOKEN_NOT_RECOGNIZED;
    return _CreateObject(keySelector == 1, tmpl, count, handle, session);
}

CK_RV CSlot::_CreateObject(bool sm2PublicKeys, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle,
                           CP11Session* session) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    if (!tmpl && count) return CKR_ARGUMENTS_BAD;
    uint32_t objClass = 0;
    if (!obj_GetAttrValue<CK_ATTRIBUTE, uint32_t>(tmpl, count, CKA_CLASS, &objClass)) return CKR_TEMPLATE_INCONSISTENT;
    CK_BBOOL onToken = CK_FALSE, isPrivate = CK_FALSE;
    (void)obj_GetAttrValue<CK_ATTRIBUTE, unsigned char>(tmpl, count, CKA_TOKEN, &onToken);
    (void)obj_GetAttrValue<CK_ATTRIBUTE, unsigned char>(tmpl, count, CKA_PRIVATE, &isPrivate);

    if (onToken) {
        if (!m_pStore) return CKR_TOKEN_NOT_RECOGNIZED;
        CK_TOKEN_INFO info;
        if (m_pStore->GetTokenInfo(&info) != CKR_OK) return CKR_DEVICE_ERROR;
        const CK_ULONG freeBytes = isPrivate ? info.ulFreePrivateMemory : info.ulFreePublicMemory;
        if (freeBytes < SpaceEstimate(tmpl, count)) return CKR_DATA_LEN_RANGE;
    }

    if (handle) *handle = 0;
    SlotCreator create = nullptr;
    const ClassRow kClasses[] = {
        {CKO_DATA, &CSlot::_objCreateData},
        {CKO_CERTIFICATE, &CSlot::_objCreateCertificate},
        {CKO_PUBLIC_KEY, sm2PublicKeys ? &CSlot::_objCreateSM2PublicKey : &CSlot::_objCreatePublicKey},
        {CKO_PRIVATE_KEY, &CSlot::_objCreatePrivateKey},
        {CKO_SECRET_KEY, &CSlot::_objCreateSecretKey},
    };
    for (const ClassRow& row : kClasses)
        if (row.objClass == objClass) create = row.create;
    if (!create) return CKR_ATTRIBUTE_VALUE_INVALID;
    CP11ObjBase* obj = nullptr;
    CK_RV rv = (this->*create)(tmpl, count, &obj);
    if (rv != CKR_OK) return rv;

    if (!obj->IsOnToken()) {
        obj->SetSessionHandle(session ? session->GetHandle() : 0);
        if (!AddObjToList(obj)) {
            delete obj;
            return CKR_GENERAL_ERROR;
        }
        if (handle) *handle = obj->GetHandle();
        return CKR_OK;
    }
    // A template without CKA_TOKEN skips the space estimate, while the class's defaults may still make the
    // object a token object (an SM2 public key's): it is stored like any token object, the store checking its space.
    if (!m_pStore) {
        delete obj;
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    rv = _ListAndWrite(obj, &CBuddyStore::AddObject);
    if (rv != CKR_OK) return rv;
    if (objClass == CKO_CERTIFICATE || objClass == CKO_PUBLIC_KEY || objClass == CKO_PRIVATE_KEY)
        (void)BuildContainer(obj, 0);
    if (handle) *handle = obj->GetHandle();
    return CKR_OK;
}

CK_RV CSlot::_ListAndWrite(CP11ObjBase* obj, CK_RV (CBuddyStore::*write)(CP11ObjBase*)) {
    if (!AddObjToList(obj)) {
        delete obj;
        return CKR_GENERAL_ERROR;
    }
    CK_RV rv = (m_pStore->*write)(obj);
    if (rv != CKR_OK) {
        m_objMap.erase(obj->GetHandle());
        delete obj;
    }
    return rv;
}

bool CSlot::AddObjToList(CP11ObjBase* obj) {
    if (!obj) return false;
    if (obj->GetHandle() == 0) {
        if (!obj->IsOnToken()) {
            // SKF handles carry the slot id in bits 16-23, so session handles leave those bits clear, and a
            // handle still listed (after a wrap) is not handed out twice.
            CK_ULONG handle = m_nextSessionObjHandle;
            for (int tries = 0; (handle & kSkfReservedHandleBits) || handle == 0 || m_objMap.count(handle); ++tries) {
                if (tries > 0x10000) return false;
                handle = (handle & kSkfReservedHandleBits) ? (handle | 0x00FFFFFFu) + 1 : handle + 1;
            }
            if (obj->SetObjId(handle) != CKR_OK) return false;
            m_nextSessionObjHandle = handle + 1;
        } else if (!m_pStore || m_pStore->AllocFreeObjId(obj) != CKR_OK) {
            return false;
        }
    }
    if (obj->GetHandle() == 0) return false;
    // Listing an object a second time changes nothing; a handle that another object holds is not taken over.
    auto placed = m_objMap.emplace(obj->GetHandle(), obj);
    return placed.first->second == obj;
}

bool CSlot::DelObjFromList(CP11ObjBase* obj) {
    if (!obj) return false;
    auto it = m_objMap.find(obj->GetHandle());
    if (it == m_objMap.end() || it->second != obj) return false;
    m_objMap.erase(it);
    delete obj;
    return true;
}

CK_RV CSlot::DestroyObject(CK_OBJECT_HANDLE handle, CP11Session* /*session*/) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    auto it = m_objMap.find(handle);
    if (it == m_objMap.end()) return CKR_OBJECT_HANDLE_INVALID;
    CP11ObjBase* obj = it->second;
    if (!obj->IsOnToken()) {
        m_objMap.erase(it);
        delete obj;
        return CKR_OK;
    }
    if (!m_pStore) return CKR_TOKEN_NOT_RECOGNIZED;
    // The key file is given free before the record goes; when the record stays, so does the mark, or the
    // next key generated would be written over this key's file.
    (void)m_pStore->GetKeyObjID(obj, false);
    CK_RV rv = m_pStore->DestroyObject(obj);
    if (rv != CKR_OK) {
        (void)m_pStore->GetKeyObjID(obj, true);
        return rv;
    }
    SlotEventMessage deleted(uint32_t(m_slotId), kEvObjectDeleted, uint32_t(handle));
    // Unlinking the object from its container may have changed the map: the entry is looked up again.
    m_objMap.erase(handle);
    delete obj;
    return CKR_OK;
}

CP11ObjBase* CSlot::GetObjectByHandle(CK_ULONG handle) const {
    auto it = m_objMap.find(handle);
    return it == m_objMap.end() ? nullptr : it->second;
}

CK_RV CSlot::UpdateObjInList(CP11ObjBase* obj) {
    if (!m_pStore) return CKR_TOKEN_NOT_RECOGNIZED;
    return m_pStore->RewriteObject(obj);
}
