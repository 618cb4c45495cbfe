/*
 * Turns the raw handles of SKF calls into device, slot and container objects that stay usable
 * while the resolving object lives. A container handle is unpacked into a slot id and an object
 * handle, the slot is reached, and the object's name leads to the container, in which key lookups
 * then run. Callers test rv() first, because the accessors dereference pointers that stay null
 * after an early failure.
 */
#include "skf/skf_key.h"

#include <cstring>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "device/slot_mgr.h"
#include "object/obj.h"
#include "object/obj_container.h"
#include "pkcs11qv.h"
#include "skf/skf_imp.h"
#include "slot/RealSlot.h"

bool SkfObjectName(const CP11ObjBase* object, char (&buffer)[kSkfNameBuffer]) {
    std::memset(buffer, 0, sizeof buffer);
    const CP11ObjAttr* attr = object->GetAttr(CKA_CONTAINER_NAME);
    if (!attr || attr->Length() >= kSkfNameBuffer) return false;
    // At most 259 bytes are copied, so the last of the 260 zeroed bytes remains as terminator.
    if (attr->Length()) std::memcpy(buffer, attr->GetValue(), attr->Length());
    return true;
}

bool SkfContainerIs(HCONTAINER hContainer, ULONG type) {
    ULONG reported = 0;
    // A failed query also gives false, so false does not prove that the container has another
    // type.
    return _SKF_GetContainerType(hContainer, &reported) == SAR_OK && reported == type;
}

SkfCtn::SkfCtn(HCONTAINER hContainer, const SkfCtnCheck& check)
    : m_device(nullptr), m_slot(nullptr), m_container(nullptr), m_name{}, m_rv(SAR_OK) {
    m_rv = _Resolve(SkfLow32(hContainer), check);
}

ULONG SkfCtn::_Resolve(uint32_t handle, const SkfCtnCheck& check) {
    if (!handle) return SAR_INVALIDPARAMERR;
    CK_ULONG objectHandle = 0;
    const CK_SLOT_ID slotId = SkfHandleUnpack(handle, &objectHandle);
    const ULONG reached =
        SkfReachSlot(slotId, CKR_SLOT_ID_INVALID, CKR_SLOT_ID_INVALID, false, &m_device, &m_slot, &m_hold);
    if (reached != SAR_OK) return reached;

    if (check.needSession) {
        const CK_SESSION_HANDLE app = m_slot->GetApplicationHandle();
        // Without an open application m_session stays empty, and the caller's own code comes back:
        // SAR_FAIL for kExportRSAPublicKeyBlob, SAR_INVALIDHANDLEERR for kRSASignData.
        if (app) m_session = SkfEnv().GetSessionManager()->GetSession(app);
        if (!m_session) return check.noSession;
    }
    if (check.needLogin && !m_slot->IsUserLoggedIn()) return SAR_USER_NOT_LOGGED_IN;
    // The refresh comes before the handle lookup, which would otherwise search a stale object
    // cache.
    m_slot->RefreshObj(check.withPrivate);

    CP11ObjBase* object = m_slot->GetObjectByHandle(objectHandle);
    if (!object || !SkfObjectName(object, m_name)) return SAR_OBJERR;
    m_container = m_slot->GetContainer(m_name, true);
    return m_container ? SAR_OK : SAR_INVALIDHANDLEERR;
}

ULONG SkfCtn::KeyIndex(CK_ULONG member, CK_ATTRIBUTE_TYPE usage, uint8_t* index) const {
    const CK_ULONG id = m_container->GetCtnObjID(member);
    CP11ObjBase* key = id ? m_slot->GetObjectByHandle(id) : nullptr;
    if (!key) return SAR_OBJERR;
    const CP11ObjAttr* type = key->GetAttr(CKA_KEY_TYPE);
    uint32_t keyType = 0;
    // The stored key type must be exactly four bytes, whatever the width of CK_ULONG, since it is
    // copied into a uint32_t.
    if (!type || type->Length() != sizeof keyType) return SAR_OBJERR;
    std::memcpy(&keyType, type->GetValue(), sizeof keyType);
    if (keyType != CKK_SM2) return SAR_OBJERR;
    const CP11ObjAttr* flag = key->GetAttr(usage);
    // Only a first byte of exactly 1 counts as TRUE; another nonzero value is refused.
    if (!flag || flag->Length() < 1 || flag->GetValue()[0] != 1) return SAR_OBJERR;
    const CP11ObjAttr* keyIndex = key->GetAttr(CKA_KEY_INDEX);
    if (!keyIndex || keyIndex->Length() < 1) return SAR_OBJERR;
    *index = keyIndex->GetValue()[0];
    return SAR_OK;
}

SkfDevGate::SkfDevGate(DEVHANDLE hDev, bool needConnected) : m_device(nullptr), m_rv(SAR_OK) {
    CDummySlot* device = static_cast<CDummySlot*>(hDev);
    // Compared by address only: a handle that is none of the device objects is never read through.
    if (!device || !SkfEnv().GetSlotManager()->IsDummySlotRegistered(device)) {
        m_rv = SAR_INVALIDPARAMERR;
        return;
    }
    if (needConnected && !device->IsConnected()) {
        m_rv = SAR_INVALIDHANDLEERR;
        return;
    }
    if (!device->IsTokenPresent() || !device->IsTokenRecognized()) {
        m_rv = SAR_DEVICE_REMOVED;
        return;
    }
    if (device->Lock() != CKR_OK) {
        m_rv = SAR_UNKNOWNERR;
        return;
    }
    // Set only once Lock has succeeded, so the early returns leave the hold without a device.
    m_hold.Set(device);
    m_device = device;
}
