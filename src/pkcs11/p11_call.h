// The lookup that every PKCS#11 (and maker) function runs before it touches a token: the session of the
// handle, the device that owns the slot id, the slot that serves the id, and the device lock, held from then
// until the call object goes out of scope. Each step's failure ends the lookup and is the call's result.
//
//     P11Call call(hSession);
//     if (call.rv() != CKR_OK) return call.rv();
//     return call.session().FindObjectsFinal();
#pragma once

#include <cstdint>
#include <optional>

#include "device/DummySlot.h"
#include "pkcs11.h"
#include "pkcs11/session.h"

class CSlot;
class QVCSP11Env;

// The steps after the session lookup, in the order they run.
enum class P11Steps : uint8_t {
    kNone,        // nothing beyond the session
    kDevice,      // the device only, no lock
    kDeviceLock,  // the device and its lock, no slot
    kSlotLock,    // device, slot, lock: the usual order
    kLockSlot,    // device, lock, slot
};

// A call addressed by slot id rather than by session.
struct P11SlotId {
    CK_SLOT_ID id;
};

class P11Call {
public:
    // Session lookup (CKR_SESSION_HANDLE_INVALID), then the steps for the session's slot id.
    explicit P11Call(CK_SESSION_HANDLE hSession, P11Steps steps = P11Steps::kSlotLock);
    // The steps for a slot id, without a session.
    explicit P11Call(P11SlotId slot, P11Steps steps = P11Steps::kSlotLock);
    ~P11Call();
    P11Call(const P11Call&) = delete;
    P11Call& operator=(const P11Call&) = delete;

    // The device steps of a call that has so far looked up only its session (kNone). Returns rv().
    CK_RV Reach(P11Steps steps);

    CK_RV rv() const { return m_rv; }
    CK_SLOT_ID slotId() const { return m_slotId; }
    // What the steps found; valid only while rv() is CKR_OK and the step ran.
    CP11Session& session() const { return *m_session; }
    CDummySlot& device() const { return *m_device; }
    CSlot& slot() const { return *m_slot; }
    const SessionRef& sessionRef() const { return m_session; }

    static QVCSP11Env& env();
    static CP11SessionManager& sessions();

private:
    CK_RV _Device();
    CK_RV _Slot();
    CK_RV _Lock();

    SessionRef m_session;
    CK_SLOT_ID m_slotId;
    CDummySlot* m_device;
    CSlot* m_slot;
    CK_RV m_rv;
    // The device lock, given back on every way out of the call; declared last, so it goes before anything else.
    std::optional<SlotLockHolder> m_hold;
};
