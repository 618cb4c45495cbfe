// The PKCS#11 side of the process environment: this process's registration with its slot-event semaphore,
// the table of the 60 slot ids with the device that owns each, and the signalling of slot events between
// the threads that see devices come and go and the application threads that wait for them.
//
// Slot ids: device k (1 to 10) owns the ids 6k-5 to 6k; id 6(k-1)+j is the device's application of index j,
// and 6k-5 is also the device's default slot. Word i of the table belongs to slot id i+1.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "pkcs11.h"
#include "share/source/ddlist.h"
#include "share/source/thread_mutex.h"

class QVCSP11Env;
class CDummySlot;

namespace p11slots {
constexpr uint32_t kSlotIds = 60;
constexpr uint32_t kIdsPerDevice = 6;
constexpr uint32_t kMaxDevices = 10;
// Slot-event kinds reported to a waiting application.
constexpr CK_ULONG kEventArrival = 0x11;
constexpr CK_ULONG kEventRemoval = 0x12;
}  // namespace p11slots

// One registered process.
struct P11State {
    static constexpr int32_t kNoSemaphore = -1;

    P11State() = default;
    // Removes the event semaphore, but only in the process that registered: a forked child that inherited
    // the record must not take its parent's semaphore away.
    ~P11State();
    P11State(const P11State&) = delete;
    P11State& operator=(const P11State&) = delete;

    std::atomic<uint64_t> m_cancel{0};
    uint64_t m_pid = 0;
    int32_t m_sem = kNoSemaphore;
    QV_DLIST_LINKS(P11State);
};

class CP11Env {
public:
    CP11Env();
    virtual ~CP11Env();
    CP11Env(const CP11Env&) = delete;
    CP11Env& operator=(const CP11Env&) = delete;

    // Registers the process and writes the words of the devices it already holds, under the environment
    // mutex. 0; 0x191 registered already (nothing changes); 0x2; the slot manager's failure.
    CK_RV Initialize(QVCSP11Env* env);
    // Unregisters, closes every session and detaches and resets every device (nothing calls it).
    CK_RV Finalize(QVCSP11Env* env);
    CK_RV CheckInitialized() const;  // 0, or 0x190 when this process has no record

    // The device number in the slot id's word; 0 for a free id, 0 and ids above 60.
    uint32_t GetSlotOwner(CK_SLOT_ID slotId) const;
    // 0x7 without a count. A null list gives the number of ids in use; a list with room for fewer gives that
    // number and 0x150; otherwise the ids in ascending order.
    CK_RV GetSlotList(uint8_t tokenPresent, CK_SLOT_ID* list, CK_ULONG* count) const;

    CK_RV RegisterProcess();    // 0, 0x191, 0x2
    CK_RV UnregisterProcess();  // 0
    // Rewrites the six words of the device: attach sets the base id and one word per application index 1 to 6,
    // detach clears them. A device number outside 1 to 10 changes nothing.
    CK_RV _SynchroSlots(CDummySlot* device, uint8_t attach);

    CK_RV PostSlotEvent();        // 0, 0xA
    CK_RV CancelWaitSlotEvent();  // 0, 0xA
    CK_RV ResetSlotEvent();       // 0, 0xA
    bool IsWaitCancelled();
    CK_RV WaitSlotEvent();  // 0, 0xA (also without a registration)

    // Compares the table with a snapshot: the lowest word that went from 0 to a device reports an arrival,
    // the lowest that went back to 0 a removal, whichever comes first; that one snapshot word takes the
    // table's value. False when the two agree.
    bool TakeSlotChange(std::atomic<uint64_t>* snapshot, CK_SLOT_ID* slotId, CK_ULONG* event) const;
    void CopySlotTable(std::atomic<uint64_t>* snapshot) const;
    uint64_t GetSlotWord(uint32_t index) const { return index < p11slots::kSlotIds ? m_slotTable[index].load() : 0; }

    bool RegistrationSeen() const { return m_seen != 0; }
    // Forked child: the records and table words are the parent's. Forgets them without touching the
    // parent's semaphores.
    void ForgetInherited();

private:
    // This process's record (walks the list under the record lock); null when unregistered.
    P11State* _FindOwn() const;

    mutable std::mutex m_recordsLock;  // the list is walked by application threads without the environment mutex
    DList<P11State> m_records;
    std::atomic<uint64_t> m_slotTable[p11slots::kSlotIds];  // read whole by waiters without any lock
    uint8_t m_seen;
};

// A mutex over the four callbacks of CK_C_INITIALIZE_ARGS, or over an internal ThreadMutex.
class P11Mutex {
public:
    P11Mutex();  // internal mode
    ~P11Mutex();
    P11Mutex(const P11Mutex&) = delete;
    P11Mutex& operator=(const P11Mutex&) = delete;

    // Callback mode: all four are required; the create callback's result is returned.
    CK_RV Create(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lock, CK_UNLOCKMUTEX unlock);
    CK_RV Create();  // internal mode: 0
    CK_RV Destroy();
    CK_RV Lock();
    CK_RV Unlock();

private:
    CK_CREATEMUTEX m_create;
    CK_DESTROYMUTEX m_destroy;
    CK_LOCKMUTEX m_lock;
    CK_UNLOCKMUTEX m_unlock;
    void* m_handle;
    ThreadMutex* m_internal;
};
