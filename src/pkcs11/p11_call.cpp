#include "pkcs11/p11_call.h"

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"

QVCSP11Env& P11Call::env() {
    return *QVCSP11Env::GetInstance();
}

CP11SessionManager& P11Call::sessions() {
    return *env().GetSessionManager();
}

P11Call::P11Call(CK_SESSION_HANDLE hSession, P11Steps steps)
    : m_slotId(0), m_device(nullptr), m_slot(nullptr), m_rv(CKR_OK) {
    m_session = sessions().GetSession(hSession);
    if (!m_session) {
        m_rv = CKR_SESSION_HANDLE_INVALID;
        return;
    }
    m_slotId = m_session->GetSlotID();
    Reach(steps);
}

P11Call::P11Call(P11SlotId slot, P11Steps steps)
    : m_slotId(slot.id), m_device(nullptr), m_slot(nullptr), m_rv(CKR_OK) {
    Reach(steps);
}

P11Call::~P11Call() = default;

CK_RV P11Call::_Device() {
    return env().FindDummySlot(m_slotId, &m_device);
}

CK_RV P11Call::_Slot() {
    return m_device->FindTokenBySlotID(m_slotId, &m_slot);
}

CK_RV P11Call::_Lock() {
    m_hold.emplace(m_device);
    return m_hold->rv();
}

CK_RV P11Call::Reach(P11Steps steps) {
    if (m_rv != CKR_OK || steps == P11Steps::kNone) return m_rv;
    CK_RV rv = _Device();
    if (rv == CKR_OK) {
        switch (steps) {
        case P11Steps::kDeviceLock: rv = _Lock(); break;
        case P11Steps::kSlotLock:
            // The slot is looked up again once the lock is held: while the call waited for it, the device may
            // have re-read its applications (a low-level initialisation) and deleted the slot found first.
            rv = _Slot();
            if (rv == CKR_OK) rv = _Lock();
            if (rv == CKR_OK) rv = _Slot();
            break;
        case P11Steps::kLockSlot:
            rv = _Lock();
            if (rv == CKR_OK) rv = _Slot();
            break;
        default: break;
        }
    }
    m_rv = rv;
    return m_rv;
}
