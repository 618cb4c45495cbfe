// Containers of a slot: found by name in the object cache, created on the token, and the keys and
// certificates linked into them and unlinked again by the role markers of their names.
#include <new>

#include "object/obj_asym.h"
#include "object/obj_cert.h"
#include "object/obj_container.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"

namespace {

// Names of containers are shorter than this and hold no backslash.
constexpr size_t kContainerNameLimit = 260;

// A cached object that is a container: its class and a name that is not empty.
CP11Obj_Container* AsContainer(CP11ObjBase* obj) {
    const CP11ObjAttr* objClass = obj ? obj->GetAttr(CKA_CLASS) : nullptr;
    const CP11ObjAttr* name = obj ? obj->GetAttr(CKA_CONTAINER_NAME) : nullptr;
    if (!objClass || !objClass->Length() || objClass->GetULong() != CKO_CONTAINER || !name || !name->Length())
        return nullptr;
    return dynamic_cast<CP11Obj_Container*>(obj);
}

// The name that a key or certificate carries (with its role marker); empty for any other object.
std::string MemberName(CP11ObjBase* obj, CK_ULONG flag, CK_ULONG* objClass) {
    const CP11ObjAttr* classAttr = obj ? obj->GetAttr(CKA_CLASS) : nullptr;
    *objClass = classAttr ? classAttr->GetULong() : CK_ULONG(CKO_DATA);
    if (!classAttr) return std::string();
    if (*objClass == CKO_CERTIFICATE) {
        const auto* cert = dynamic_cast<const CP11Obj_Cert*>(obj);
        return cert ? cert->GetCtnName(flag != 0) : std::string();
    }
    if (*objClass == CKO_PUBLIC_KEY || *objClass == CKO_PRIVATE_KEY) {
        const auto* key = dynamic_cast<const CP11AsymKeyObj*>(obj);
        return key ? key->GetCtnName(flag != 0) : std::string();
    }
    return std::string();
}

}  // namespace

CP11Obj_Container* CSlot::GetContainer(const std::string& name, bool exact) {
    for (const auto& entry : m_objMap) {
        CP11Obj_Container* container = AsContainer(entry.second);
        if (container && obj_CtnNameMatches(name, container->GetCtnName(), exact)) return container;
    }
    return nullptr;
}

bool CSlot::HasContainer(const std::string& name) { return GetContainer(name, true) != nullptr; }

CP11Obj_Container* CSlot::FindContainerOfObject(uint32_t objId) {
    if (objId == 0) return nullptr;  // 0 marks an empty entry, not an object
    for (const auto& entry : m_objMap) {
        CP11Obj_Container* container = AsContainer(entry.second);
        if (container && container->GetCtnIndexOfObjID(objId) != 0) return container;
    }
    return nullptr;
}

std::vector<std::string> CSlot::EnumContainer() {
    std::vector<std::string> names;
    for (const auto& entry : m_objMap)
        if (CP11Obj_Container* container = AsContainer(entry.second)) names.push_back(container->GetCtnName());
    return names;
}

// A member's name names its container with its role marker appended: the container is stored under the
// name without it, so that the member (and its partners) find it again by the marker rule.
CK_RV CSlot::CreateContainer(const std::string& name, CP11Obj_Container** out) {
    if (out) *out = nullptr;
    if (name.size() >= kContainerNameLimit) return CKR_DATA_LEN_RANGE;
    if (name.find('\\') != std::string::npos) return CKR_ARGUMENTS_BAD;
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    if (!m_pStore) return CKR_TOKEN_NOT_RECOGNIZED;

    CP11Obj_Container* container = new (std::nothrow) CP11Obj_Container(m_slotId);
    if (!container) return CKR_HOST_MEMORY;
    const std::string stored = name.substr(0, name.size() - obj_CtnMarkerLength(name));
    const CK_BYTE emptyValue[CP11Obj_Container::kValueLen] = {0};
    CK_RV rv = container->FillDefaultTemplate();
    if (rv == CKR_OK) rv = container->SetAttr(CKA_VALUE, emptyValue, sizeof emptyValue);
    if (rv == CKR_OK) rv = container->SetAttr(CKA_CONTAINER_NAME, stored.c_str(), CK_ULONG(stored.size() + 1));
    if (rv != CKR_OK) {
        delete container;
        return rv;
    }
    rv = _ListAndWrite(container, &CBuddyStore::UpdateObject);
    if (rv == CKR_OK && out) *out = container;
    return rv;
}

CK_RV CSlot::DestroyContainer(const std::string& name) {
    if (!m_pStore) return CKR_GENERAL_ERROR;
    return m_pStore->DeleteContainerObjects(name.c_str());
}

// The container of a key or certificate by its name (loosely), made when there is none; null for another
// object, one without a name, or a slot without store. The member's name and class go to the caller.
CP11Obj_Container* CSlot::_MemberContainer(CP11ObjBase* obj, CK_ULONG flag, std::string* name, CK_ULONG* objClass) {
    *name = MemberName(obj, flag, objClass);
    if (name->empty() || !m_pStore) return nullptr;
    CP11Obj_Container* container = GetContainer(*name, false);
    if (!container && CreateContainer(*name, &container) != CKR_OK) return nullptr;
    return container;
}

CP11ObjBase* CSlot::BuildContainer(CP11ObjBase* obj, CK_ULONG flag) {
    CK_ULONG objClass = 0;
    std::string name;
    CP11Obj_Container* container = _MemberContainer(obj, flag, &name, &objClass);
    if (!container) return nullptr;

    CK_ULONG entry;
    if (objClass == CKO_CERTIFICATE) {
        entry = obj_CertIndexInCtn(name);
    } else {
        entry = static_cast<CP11AsymKeyObj*>(obj)->GetObjIndexInCtn();
        if (entry == RSA_INVALID_OBJ_INDEX_INCTN)
            entry = objClass == CKO_PRIVATE_KEY ? RSA_EXCHANGE_PRVKEY_INCTN : RSA_EXCHANGE_PUBKEY_INCTN;
    }
    if (container->SetCtnObjID(entry, obj->GetHandle()) != CKR_OK || UpdateObjInList(container) != CKR_OK ||
        m_pStore->Flush() != CKR_OK)
        return nullptr;
    if (objClass != CKO_CERTIFICATE) (void)m_pStore->GetKeyObjID(obj, true);
    return container;
}

CP11ObjBase* CSlot::DeleteContainer(CP11ObjBase* obj, CK_ULONG flag) {
    std::string name;
    CK_ULONG objClass = 0;
    CP11Obj_Container* container = _MemberContainer(obj, flag, &name, &objClass);
    if (!container) return nullptr;
    const CK_ULONG entry = obj->GetHandle() ? container->GetCtnIndexOfObjID(obj->GetHandle()) : 0;
    if (entry != 0) (void)container->SetCtnObjID(entry, 0);
    (void)UpdateObjInList(container);
    return container;
}
