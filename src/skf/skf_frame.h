// What every SKF function shares: handle values, the implicit start of the environment, the device-handle
// and application-handle tests, GM/T 0016's rule for output buffers and the translation of lower results.
//
// Handles. A DEVHANDLE is the address of the device object; it is only compared with the slot manager's
// device objects until it has been found among them, never read through before. An HAPPLICATION is a PKCS#11
// session handle and an HCONTAINER (slot id << 16) | object handle; both are pointer-sized and read by their
// low 32 bits.
//
// The two tests are resolvers: a body constructs one, returns its rv() when that is not SAR_OK, and then works
// on what it found while the resolver holds the device lock, up to the body's return:
//
//     SkfApp app(hApplication);
//     if (app.rv() != SAR_OK) return app.rv();
//     return app.slot().Logout();
//
// Lower results (PKCS#11 values of the device and slot lookups and of the device lock) pass through unchanged
// unless a function says otherwise; they are not SAR codes, and a caller can only tell them from SAR_OK.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11.h"
#include "pkcs11/session.h"
#include "skf.h"

class CDummySlot;
class CSlot;
class CTokenBase;
class QVCSP11Env;
class QVDev;

// ---- handle values ----

// The slot id lives in bits 16-23 of a container or key handle, the object handle in the other bits.
constexpr uint32_t kSkfSlotIdBits = 0x00FF0000u;

uint32_t SkfHandlePack(CK_SLOT_ID slotId, CK_ULONG objectHandle);
// The slot id of the value; the object handle (the value without bits 16-23) when the pointer is not null.
CK_SLOT_ID SkfHandleUnpack(uint32_t value, CK_ULONG* objectHandle);

inline uint32_t SkfLow32(const void* handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}
inline void* SkfHandleOf(uint32_t value) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

// ---- environment ----

QVCSP11Env& SkfEnv();
// The environment's start, which the SKF functions run in place of an initialisation call of their own.
// SAR_OK also when this process is initialised already; SAR_NOTINITIALIZEERR for any failure.
ULONG SkfStart();

// ---- results ----

// The PIN results of the slot as SAR codes (CKR_OK is SAR_OK); any other result gives `otherwise`.
ULONG SkfPinResult(CK_RV rv, ULONG otherwise);

// Length of a caller's text, counted up to limit + 1 so that "longer than limit" is seen without reading
// further; 0 for a null pointer.
size_t SkfTextLen(const char* text, size_t limit);

// GM/T 0016's rule for data handed to a caller's buffer of *pulSize bytes. No buffer: *pulSize = the size,
// SAR_OK. A buffer with room for fewer bytes: SAR_BUFFER_TOO_SMALL, nothing copied, and *pulSize either
// receives the size (kReportSize) or stays as it was (kKeepSize). Otherwise the bytes are copied and
// *pulSize = the size.
enum class SkfShortBuffer { kReportSize, kKeepSize };
ULONG SkfPutBytes(const void* data, ULONG n, void* out, ULONG* pulSize, SkfShortBuffer rule);
// The test alone, for data that the caller's buffer receives straight from the token: SAR_OK with *deliver
// true means the caller writes its n bytes and sets *pulSize = n itself; SAR_OK with *deliver false means
// only the size was asked for (and is reported).
ULONG SkfCheckRoom(ULONG n, const void* out, ULONG* pulSize, SkfShortBuffer rule, bool* deliver);

// Sets every session of the slot to a login state word (SessionStateWord); see CP11SessionManager.
void SkfSetSlotState(CK_SLOT_ID slotId, uint64_t state);

// ---- the device lock ----

// Gives the device lock back on every way out of a scope; Set after the lock was taken.
class SkfLockHold {
public:
    SkfLockHold() : m_device(nullptr) {}
    ~SkfLockHold();
    SkfLockHold(const SkfLockHold&) = delete;
    SkfLockHold& operator=(const SkfLockHold&) = delete;
    void Set(CDummySlot* device) { m_device = device; }

private:
    CDummySlot* m_device;
};

// The device and slot of a slot id under the device lock, as the handle resolvers reach them: the device
// (its lookup's result passes unchanged, no device `noDevice`), with needConnected a device that
// SKF_ConnectDev did not mark SAR_INVALIDHANDLEERR, the slot (likewise, no slot `noSlot`), the device lock
// (likewise; hold keeps it from then on), and the slot once more under the lock, since a re-read of the
// device's applications while the call waited may have replaced the one found first.
ULONG SkfReachSlot(CK_SLOT_ID slotId, ULONG noDevice, ULONG noSlot, bool needConnected, CDummySlot** device,
                   CSlot** slot, SkfLockHold* hold);

// ---- the device-handle test ----

// The steps of the test a function takes, in their order: a null handle SAR_INVALIDPARAMERR; a handle that is
// none of the slot manager's device objects SAR_DEVICE_REMOVED; a connected marker other than 1
// SAR_INVALIDHANDLEERR; no token answer recorded, then a token that is not the maker's own, SAR_DEVICE_REMOVED.
enum class SkfDevCheck {
    kConnected,         // the first three steps
    kConnectedPresent,  // and the token answer
    kPresent,           // the first two steps and the token answer (device authentication)
    kUsable,            // all of them (applications)
};

class SkfDevice {
public:
    SkfDevice(DEVHANDLE hDev, SkfDevCheck check);
    SkfDevice(const SkfDevice&) = delete;
    SkfDevice& operator=(const SkfDevice&) = delete;

    ULONG rv() const { return m_rv; }
    CDummySlot& device() const { return *m_device; }

    // The device lock, held until this object goes: SAR_OK, or SAR_UNKNOWNERR when it cannot be taken.
    ULONG Lock();
    // The lock, then the device's driver: SAR_OK with token() set, SAR_UNKNOWNERR, or SAR_DEVICE_REMOVED when
    // the device has no driver.
    ULONG LockWithDriver();
    // Under the lock: the device's driver, null when it has none.
    CTokenBase* token() const;
    // The device record of the device's number, null when there is none. The records are rebuilt under the
    // environment mutex: the caller holds it while it uses the record.
    QVDev* record() const;

private:
    CDummySlot* m_device;
    ULONG m_rv;
    SkfLockHold m_hold;  // declared last: the lock goes before anything else
};

// ---- the application-handle test ----

struct SkfAppCheck {
    bool ownSession = true;                 // the slot's m_hApplication must be the handle
    ULONG noSession = SAR_INVALIDHANDLEERR;  // a handle of no session
    ULONG noDevice = SAR_FAIL;               // no device object owns the session's slot id
};

// A container or key handle names its slot; its test asks for the slot's open application.
struct SkfSlotHandle {
    uint32_t value;
};

class SkfApp {
public:
    // Zero handle SAR_INVALIDPARAMERR; the session; the device that owns its slot id (its lookup's result
    // passes unchanged); the slot (likewise); the device lock (likewise); the m_hApplication step.
    explicit SkfApp(HAPPLICATION hApplication, SkfAppCheck check = SkfAppCheck());
    // The slot id of the handle: device, slot and lock as above (no device object: SAR_FAIL), then the slot's
    // open application: without one SAR_INVALIDHANDLEERR.
    explicit SkfApp(SkfSlotHandle handle);
    SkfApp(const SkfApp&) = delete;
    SkfApp& operator=(const SkfApp&) = delete;

    ULONG rv() const { return m_rv; }
    CK_SESSION_HANDLE handle() const { return m_handle; }
    CK_SLOT_ID slotId() const { return m_slotId; }
    CDummySlot& device() const { return *m_device; }
    CSlot& slot() const { return *m_slot; }
    CP11Session& session() const { return *m_session; }

private:
    SessionRef m_session;
    CK_SESSION_HANDLE m_handle;
    CK_SLOT_ID m_slotId;
    CDummySlot* m_device;
    CSlot* m_slot;
    ULONG m_rv;
    SkfLockHold m_hold;  // declared last: the lock goes before anything else
};
