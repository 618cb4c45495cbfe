/*
 * Turns handles into locked, checked objects and lower results into SAR codes. A resolver's
 * constructor runs its tests in order, stops at the first failure and leaves the code in m_rv, so
 * the caller reads rv() before anything else. SkfDevice tests a device handle without locking, and
 * its caller takes the lock afterwards; SkfApp goes through SkfReachSlot, which finds the device
 * and slot and takes the lock itself. In both cases an SkfLockHold member remembers the locked
 * device and unlocks it when the resolver is destroyed. The environment reached through SkfEnv is
 * the shared source of sessions, slots and device records.
 */
#include "skf/skf_frame.h"

#include <cstring>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "device/slot_mgr.h"
#include "slot/RealSlot.h"

namespace {

// The PIN results of the slot that the SKF PIN functions report by their own names.
struct PinResultRow {
    CK_RV rv;
    ULONG sar;
};
// The CKR_OK row is what lets success through SkfPinResult: without it a successful PIN call would
// come back as the caller's fallback code.
constexpr PinResultRow kPinResults[] = {
    {CKR_OK, SAR_OK},
    {CKR_PIN_INCORRECT, SAR_PIN_INCORRECT},
    {CKR_PIN_LOCKED, SAR_PIN_LOCKED},
    {CKR_PIN_INVALID, SAR_PIN_INVALID},
};

}  // namespace

// The shift binds tighter than the OR, so slot 3 with object 0x12 gives 0x00030012. The pair
// survives a round trip only when the slot id fits in 8 bits and the object handle fits in 32 bits
// with bits 16-23 clear; otherwise the two parts overlap or are cut.
uint32_t SkfHandlePack(CK_SLOT_ID slotId, CK_ULONG objectHandle) {
    return static_cast<uint32_t>(slotId << 16 | objectHandle);
}

// Undoes SkfHandlePack: 0x00030012 gives slot 3 and object 0x12. Bits 24-31 stay in place in the
// object handle and are not shifted down over the slot bits.
CK_SLOT_ID SkfHandleUnpack(uint32_t value, CK_ULONG* objectHandle) {
    if (objectHandle) *objectHandle = value & ~kSkfSlotIdBits;
    return (value & kSkfSlotIdBits) >> 16;
}

// The instance pointer is dereferenced without a test, so callers rely on GetInstance returning an
// object.
QVCSP11Env& SkfEnv() {
    return *QVCSP11Env::GetInstance();
}

ULONG SkfStart() {
    CK_RV rv = SkfEnv().Initialize();
    // An environment that is already running counts as a success, so an SKF function can run this
    // start again at each call.
    return (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) ? SAR_OK : SAR_NOTINITIALIZEERR;
}

ULONG SkfPinResult(CK_RV rv, ULONG otherwise) {
    // The first matching row wins, so each lower result should appear in the table once.
    for (const PinResultRow& row : kPinResults)
        if (row.rv == rv) return row.sar;
    return otherwise;
}

size_t SkfTextLen(const char* text, size_t limit) {
    // With limit 4, "abcdefgh" gives 5 and "abcd" gives 4, so a caller tests for result > limit. A
    // result of limit + 1 means too long and is not the real length.
    return text ? strnlen(text, limit + 1) : 0;
}

// pulSize must not be null, since each path reads or writes through it. The caller has to look at
// deliver as well as the result, because SAR_OK is also the answer to a size query.
ULONG SkfCheckRoom(ULONG n, const void* out, ULONG* pulSize, SkfShortBuffer rule, bool* deliver) {
    *deliver = false;
    if (!out) {
        *pulSize = n;
        return SAR_OK;
    }
    // On entry *pulSize is the buffer's capacity. For n = 20 and a capacity of 16 the call fails,
    // and with kReportSize *pulSize becomes 20 so that the caller can retry; a capacity of exactly
    // 20 is enough.
    if (*pulSize < n) {
        if (rule == SkfShortBuffer::kReportSize) *pulSize = n;
        return SAR_BUFFER_TOO_SMALL;
    }
    *deliver = true;
    // *pulSize still holds the capacity here, as the number of bytes written is settled by whoever
    // fills the buffer.
    return SAR_OK;
}

ULONG SkfPutBytes(const void* data, ULONG n, void* out, ULONG* pulSize, SkfShortBuffer rule) {
    bool deliver = false;
    ULONG sar = SkfCheckRoom(n, out, pulSize, rule, &deliver);
    // Covers both the failure and the size query, which returns SAR_OK without copying.
    if (sar != SAR_OK || !deliver) return sar;
    // memcpy requires valid pointers even for a length of zero, so the test lets data be null when
    // n is 0.
    if (n) std::memcpy(out, data, n);
    *pulSize = n;
    return SAR_OK;
}

void SkfSetSlotState(CK_SLOT_ID slotId, uint64_t state) {
    SkfEnv().GetSessionManager()->SetSlotState(slotId, state);
}

SkfLockHold::~SkfLockHold() {
    // The pointer is null unless Set was called, so a resolver that failed before taking the lock
    // does not release one it never had.
    if (m_device) m_device->Unlock();
}

// ---- the device-handle test ----

SkfDevice::SkfDevice(DEVHANDLE hDev, SkfDevCheck check) : m_device(nullptr), m_rv(SAR_OK) {
    if (!hDev) {
        m_rv = SAR_INVALIDPARAMERR;
        return;
    }
    // The cast only changes the pointer's type; nothing is read through it until the registration
    // test below has passed.
    CDummySlot* device = static_cast<CDummySlot*>(hDev);
    // Compared by address only: a handle that is none of the device objects is never read through.
    if (!SkfEnv().GetSlotManager()->IsDummySlotRegistered(device)) {
        m_rv = SAR_DEVICE_REMOVED;
        return;
    }
    // kPresent skips this step, so device authentication works on a device without the connected
    // marker.
    if (check != SkfDevCheck::kPresent && !device->IsConnected()) {
        m_rv = SAR_INVALIDHANDLEERR;
        return;
    }
    // kConnected skips this step, so such callers may go on with a device that has recorded no
    // token answer.
    if (check != SkfDevCheck::kConnected && !device->IsTokenPresent()) {
        m_rv = SAR_DEVICE_REMOVED;
        return;
    }
    if (check == SkfDevCheck::kUsable && !device->IsTokenRecognized()) {
        m_rv = SAR_DEVICE_REMOVED;
        return;
    }
    // Set only after the chosen steps have passed. When rv() is not SAR_OK the pointer stays null,
    // and device(), Lock(), token() and record() must not be used.
    m_device = device;
}

// Call it once per object: the hold remembers one device and unlocks it once, so a second
// successful Lock would not be matched by a second Unlock. A lower failure is folded into
// SAR_UNKNOWNERR, unlike in SkfReachSlot, which passes it on.
ULONG SkfDevice::Lock() {
    if (m_device->Lock() != CKR_OK) return SAR_UNKNOWNERR;
    // Follows the successful Lock, so that a failed attempt leaves the hold empty and nothing is
    // unlocked later.
    m_hold.Set(m_device);
    return SAR_OK;
}

ULONG SkfDevice::LockWithDriver() {
    ULONG sar = Lock();
    if (sar != SAR_OK) return sar;
    // The driver is looked up only once the lock is held. On SAR_DEVICE_REMOVED the lock stays
    // taken until this object is destroyed.
    return token() ? SAR_OK : SAR_DEVICE_REMOVED;
}

CTokenBase* SkfDevice::token() const {
    return m_device->GetToken();
}

QVDev* SkfDevice::record() const {
    // The lookup uses the low 8 bits of the device number, so numbers up to 255 are told apart.
    return SkfEnv().GetDevice(static_cast<uint8_t>(m_device->GetDeviceNumber()));
}

// ---- the application-handle test ----

SkfApp::SkfApp(HAPPLICATION hApplication, SkfAppCheck check)
    : m_handle(SkfLow32(hApplication)), m_slotId(0), m_device(nullptr), m_slot(nullptr), m_rv(SAR_OK) {
    // Tests the low 32 bits, so a pointer-sized handle whose low half is zero is refused as well.
    if (m_handle == 0) {
        m_rv = SAR_INVALIDPARAMERR;
        return;
    }
    m_session = SkfEnv().GetSessionManager()->GetSession(m_handle);
    if (!m_session) {
        m_rv = check.noSession;
        return;
    }
    m_slotId = m_session->GetSlotID();
    // Asks for no connected marker. A failure after the lock was taken still leaves it in m_hold,
    // which releases it when this object goes.
    m_rv = SkfReachSlot(m_slotId, check.noDevice, SAR_FAIL, false, &m_device, &m_slot, &m_hold);
    if (m_rv != SAR_OK) return;
    // Compared under the lock. It refuses a session that exists but is not the one the slot
    // records as its open application; a check with ownSession false accepts such a session.
    if (check.ownSession && m_slot->GetApplicationHandle() != m_handle) m_rv = SAR_INVALIDHANDLEERR;
}

// Works in the opposite direction to the constructor above: the handle yields the slot, and the
// slot yields the application session.
SkfApp::SkfApp(SkfSlotHandle handle)
    : m_handle(0), m_slotId(SkfHandleUnpack(handle.value, nullptr)), m_device(nullptr), m_slot(nullptr),
      m_rv(SAR_OK) {
    m_rv = SkfReachSlot(m_slotId, SAR_FAIL, SAR_FAIL, false, &m_device, &m_slot, &m_hold);
    if (m_rv != SAR_OK) return;
    // Read after SkfReachSlot has taken the lock, so the application handle comes from the slot as
    // found under it.
    m_handle = m_slot->GetApplicationHandle();
    // A zero application handle means none is open; the lookup is skipped and the empty reference
    // leads to SAR_INVALIDHANDLEERR, as does a handle with no session behind it.
    m_session = m_handle ? SkfEnv().GetSessionManager()->GetSession(m_handle) : SessionRef();
    if (!m_session) m_rv = SAR_INVALIDHANDLEERR;
}

// Outputs are filled step by step, so *device and *slot may be set even when the result is a
// failure; only SAR_OK makes both usable. The hold must outlive the use of the slot, because its
// destructor gives the lock back.
ULONG SkfReachSlot(CK_SLOT_ID slotId, ULONG noDevice, ULONG noSlot, bool needConnected, CDummySlot** device,
                   CSlot** slot, SkfLockHold* hold) {
    CK_RV rv = SkfEnv().FindDummySlot(slotId, device);
    if (rv != CKR_OK) return rv;
    if (!*device) return noDevice;
    if (needConnected && !(*device)->IsConnected()) return SAR_INVALIDHANDLEERR;
    // This first lookup, made without the lock, lets a slot that does not exist fail without
    // waiting for the device.
    rv = (*device)->FindTokenBySlotID(slotId, slot);
    if (rv != CKR_OK) return rv;
    if (!*slot) return noSlot;
    rv = (*device)->Lock();
    if (rv != CKR_OK) return rv;
    // Done directly after the lock is taken, so that the returns below leave its release to the
    // hold.
    hold->Set(*device);
    // Overwrites the slot found before the lock; from here on only this second result counts, and
    // it may be null although the first was not.
    rv = (*device)->FindTokenBySlotID(slotId, slot);
    if (rv != CKR_OK) return rv;
    return *slot ? SAR_OK : noSlot;
}
