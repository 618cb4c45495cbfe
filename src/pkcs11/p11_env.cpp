/*
 * Keeps the process's PKCS#11 registration and the table that says which device serves which slot
 * id. A record ties a pid to a semaphore and a cancel flag; the slot-event calls find it by pid
 * and work on its semaphore. _SynchroSlots fills the atomic table words, and the slot list, owner
 * lookup and TakeSlotChange read them, the last against a snapshot of what was already reported.
 * Initialize and Finalize take the environment mutex first and the records lock inside it.
 * P11Mutex stands apart and locks through the caller's callbacks or an own ThreadMutex.
 */
#include "pkcs11/p11_env.h"

#include <unistd.h>

#include <cassert>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "device/slot_mgr.h"
#include "pkcs11/p11_output.h"
#include "pkcs11/session.h"
#include "share/source/process_mutex.h"
#include "share/source/semaphore.h"

namespace {

// Read afresh on every call, so a forked child gets its own pid and does not match the records it
// inherited.
uint64_t OwnPid() {
    return static_cast<uint64_t>(static_cast<uint32_t>(getpid()));
}

}  // namespace

// The pid test keeps a forked child from removing the semaphore its parent still uses when the
// child deletes its copy of the record.
P11State::~P11State() {
    if (m_sem != kNoSemaphore && m_pid == OwnPid()) SemRemove(m_sem);
}

CP11Env::CP11Env() : m_seen(0) {
    for (auto& word : m_slotTable) word.store(0);
}

CP11Env::~CP11Env() {
    for (auto& word : m_slotTable) word.store(0);
    std::lock_guard<std::mutex> hold(m_recordsLock);
    m_records.ClearAndDestroy();
}

// The lock covers the search only, not the use of the returned record.
P11State* CP11Env::_FindOwn() const {
    uint64_t self = OwnPid();
    std::lock_guard<std::mutex> hold(m_recordsLock);
    for (P11State* rec = m_records.First(); rec; rec = m_records.Next(rec))
        if (rec->m_pid == self) return rec;
    return nullptr;
}

CK_RV CP11Env::Initialize(QVCSP11Env* env) {
    assert(env);
    if (!env) return CKR_GENERAL_ERROR;
    CProcessMutex* mutex = env->GetMutex();
    mutex->Lock();
    ProcessMutexHolder hold(mutex);

    CK_RV rv = RegisterProcess();
    // Returns without the cleanup below: UnregisterProcess would delete the record of the earlier,
    // successful Initialize.
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return rv;
    if (rv != CKR_OK) {
        UnregisterProcess();
        return rv;
    }
    rv = env->GetSlotManager()->OnInitialize();
    if (rv != CKR_OK) {
        UnregisterProcess();
        return rv;
    }
    env->SyncDevices();
    // Devices already present count as seen, so TakeSlotChange on this snapshot does not report
    // them as arrivals.
    CopySlotTable(env->GetSlotEventSnapshot());
    return CKR_OK;
}

CK_RV CP11Env::Finalize(QVCSP11Env* env) {
    assert(env);
    if (!env) return CKR_GENERAL_ERROR;
    CProcessMutex* mutex = env->GetMutex();
    mutex->Lock();
    ProcessMutexHolder hold(mutex);

    // From here on CheckInitialized answers CKR_CRYPTOKI_NOT_INITIALIZED, while sessions and
    // devices are still being taken down.
    UnregisterProcess();
    env->GetSessionManager()->CloseAll();
    CSlotManager* slots = env->GetSlotManager();
    CK_RV rv = CKR_OK;
    for (uint32_t number = 1; number <= p11slots::kMaxDevices; ++number) {
        CDummySlot* device = slots->GetDummySlot(static_cast<int>(number));
        if (!device) continue;
        int32_t processes = env->ProcessCount(0);
        device->SetProcessCount(processes);
        device->SetStoreProcessCount(processes);
        rv = _SynchroSlots(device, 0);
    }
    // A second pass, so that devices are reset only after the first has cleared the slot words.
    for (uint32_t number = 1; number <= p11slots::kMaxDevices; ++number) {
        CDummySlot* device = slots->GetDummySlot(static_cast<int>(number));
        if (device) device->Reset();
    }
    return rv;
}

CK_RV CP11Env::CheckInitialized() const {
    return _FindOwn() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

uint32_t CP11Env::GetSlotOwner(CK_SLOT_ID slotId) const {
    // Ids start at 1 and the table at 0: id 1 reads word 0. An id out of range gets 0, the same as
    // an id that nobody serves.
    if (slotId == 0 || slotId > p11slots::kSlotIds) return 0;
    return static_cast<uint32_t>(m_slotTable[slotId - 1].load());
}

CK_RV CP11Env::GetSlotList(uint8_t, CK_SLOT_ID* list, CK_ULONG* count) const {
    if (!count) return CKR_ARGUMENTS_BAD;
    // One reading of the table, so that the count and the ids agree while devices come and go.
    CK_SLOT_ID inUse[p11slots::kSlotIds];
    // Non-zero words 0 and 2 give the ids 1 and 3. The unnamed first parameter does not filter the
    // list.
    CK_ULONG used = 0;
    for (uint32_t i = 0; i < p11slots::kSlotIds; ++i)
        if (m_slotTable[i].load() != 0) inUse[used++] = i + 1;
    return P11PutList(inUse, used, list, count);
}

CK_RV CP11Env::RegisterProcess() {
    uint64_t self = OwnPid();
    char name[16];
    EventSemaphoreName(name, sizeof name, static_cast<unsigned long>(self));

    // Held from the duplicate check to the append, so two threads of one process cannot both
    // register.
    std::lock_guard<std::mutex> hold(m_recordsLock);
    for (P11State* rec = m_records.First(); rec; rec = m_records.Next(rec)) {
        m_seen = 1;
        if (rec->m_pid == self) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    P11State* rec = new (std::nothrow) P11State();
    if (!rec) return CKR_HOST_MEMORY;
    rec->m_pid = self;
    int32_t id = SemCreate(name);
    if (id == -1) {
        // A set under this process's own name was left by an ended process that had the same id, or made by
        // someone else: either way it is not a live waiter's, so it is replaced. Only a set we may not remove
        // stops the registration.
        CProcessMutex::RemoveByName(name);
        id = SemCreate(name);
    }
    if (id == -1) {
        delete rec;
        return CKR_HOST_MEMORY;
    }
    // Set before the append, so that nobody finds a listed record without its semaphore.
    rec->m_sem = id;
    m_records.Append(rec);
    return CKR_OK;
}

CK_RV CP11Env::UnregisterProcess() {
    uint64_t self = OwnPid();
    std::lock_guard<std::mutex> hold(m_recordsLock);
    for (P11State* rec = m_records.First(); rec; rec = m_records.Next(rec)) {
        if (rec->m_pid != self) continue;
        m_records.Delete(rec);  // the record's destructor removes its semaphore
        // The record is gone now, so the loop must not step on from it. Finding none is no
        // failure, which lets Initialize call this after a failed registration.
        break;
    }
    return CKR_OK;
}

CK_RV CP11Env::_SynchroSlots(CDummySlot* device, uint8_t attach) {
    assert(device);
    if (!device) return CKR_OK;
    uint32_t number = device->GetDeviceNumber();
    if (number == 0 || number > p11slots::kMaxDevices) return CKR_OK;
    // Each device owns a fixed run of kIdsPerDevice words: device 1 starts at word 0, device 2 at
    // word kIdsPerDevice.
    std::atomic<uint64_t>* words = m_slotTable + (number - 1) * p11slots::kIdsPerDevice;
    for (uint32_t i = 0; i < p11slots::kIdsPerDevice; ++i) words[i].store(0);
    if (!attach) return CKR_OK;
    // The device's first id is served even when it has no application.
    words[0].store(number);
    DList<QVApplication>& apps = device->GetApplications();
    for (QVApplication* app = apps.First(); app; app = apps.Next(app))
        if (app->m_index >= 1 && app->m_index <= p11slots::kIdsPerDevice) words[app->m_index - 1].store(number);
    return CKR_OK;
}

CK_RV CP11Env::PostSlotEvent() {
    int32_t sem;
    {
        P11State* rec = _FindOwn();
        if (!rec) return CKR_OK;
        sem = rec->m_sem;
    }
    return SemPost(sem) == QV_PLAT_OK ? CKR_OK : CKR_CANT_LOCK;
}

CK_RV CP11Env::CancelWaitSlotEvent() {
    P11State* rec = _FindOwn();
    if (!rec) return CKR_OK;
    // The flag is set before the post, so that the woken waiter already finds it in
    // IsWaitCancelled.
    rec->m_cancel.store(1);
    return SemPost(rec->m_sem) == QV_PLAT_OK ? CKR_OK : CKR_CANT_LOCK;
}

CK_RV CP11Env::ResetSlotEvent() {
    P11State* rec = _FindOwn();
    if (!rec) return CKR_OK;
    return SemReset(rec->m_sem) == QV_PLAT_OK ? CKR_OK : CKR_CANT_LOCK;
}

bool CP11Env::IsWaitCancelled() {
    P11State* rec = _FindOwn();
    if (!rec) return false;
    uint64_t expected = 1;
    // Testing and clearing are one step, so one cancel is reported to one caller.
    return rec->m_cancel.compare_exchange_strong(expected, 0);
}

CK_RV CP11Env::WaitSlotEvent() {
    P11State* rec = _FindOwn();
    if (!rec) return CKR_CANT_LOCK;
    int32_t sem = rec->m_sem;
    uint64_t expected = 1;
    // A cancel left from before this wait is dropped together with its post, which would otherwise
    // end the wait at once. Without such a cancel the semaphore is not reset, so an earlier slot
    // event still counts.
    if (rec->m_cancel.compare_exchange_strong(expected, 0) && SemReset(sem) != QV_PLAT_OK) return CKR_CANT_LOCK;
    // The record is not touched after this point: the wait may outlast it.
    return SemWait(sem) == QV_PLAT_OK ? CKR_OK : CKR_CANT_LOCK;
}

bool CP11Env::TakeSlotChange(std::atomic<uint64_t>* snapshot, CK_SLOT_ID* slotId, CK_ULONG* event) const {
    for (uint32_t i = 0; i < p11slots::kSlotIds; ++i) {
        uint64_t now = m_slotTable[i].load();
        uint64_t seen = snapshot[i].load();
        // Only the change between served and unserved matters: seen 0 and now 2 is an arrival,
        // seen 2 and now 0 a removal.
        if ((now == 0) == (seen == 0)) continue;
        // Marks this one change as reported; the next call finds the next. It is used up even when
        // slotId and event are null.
        snapshot[i].store(now);
        if (slotId) *slotId = i + 1;
        if (event) *event = now ? p11slots::kEventArrival : p11slots::kEventRemoval;
        return true;
    }
    return false;
}

void CP11Env::CopySlotTable(std::atomic<uint64_t>* snapshot) const {
    for (uint32_t i = 0; i < p11slots::kSlotIds; ++i) snapshot[i].store(m_slotTable[i].load());
}

void CP11Env::ForgetInherited() {
    std::lock_guard<std::mutex> hold(m_recordsLock);
    // The records' destructors leave the semaphores alone: they belong to another process.
    m_records.ClearAndDestroy();
    m_seen = 0;
    // No id is served until the table is filled again.
    for (auto& word : m_slotTable) word.store(0);
}

P11Mutex::P11Mutex()
    : m_create(nullptr), m_destroy(nullptr), m_lock(nullptr), m_unlock(nullptr), m_handle(nullptr),
      m_internal(nullptr) {}

P11Mutex::~P11Mutex() {
    delete m_internal;
}

CK_RV P11Mutex::Create(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lock, CK_UNLOCKMUTEX unlock) {
    assert(create && destroy && lock && unlock);
    if (!create || !destroy || !lock || !unlock) return CKR_ARGUMENTS_BAD;
    // A non-null m_create is what sends Lock, Unlock and Destroy to the caller's functions.
    m_create = create;
    m_destroy = destroy;
    m_lock = lock;
    m_unlock = unlock;
    return m_create(&m_handle);
}

CK_RV P11Mutex::Create() {
    // A repeated call keeps the existing mutex, which another thread may be holding.
    if (!m_internal) m_internal = new ThreadMutex();
    return CKR_OK;
}

CK_RV P11Mutex::Destroy() {
    if (m_create) {
        if (!m_destroy) return CKR_CANT_LOCK;
        CK_RV rv = m_destroy(m_handle);
        // The handle is kept on failure, so Destroy can be tried again.
        if (rv == CKR_OK) m_handle = nullptr;
        return rv;
    }
    delete m_internal;
    m_internal = nullptr;
    return CKR_OK;
}

CK_RV P11Mutex::Lock() {
    if (m_create) return m_lock ? m_lock(m_handle) : CKR_CANT_LOCK;
    // With neither Create called there is nothing to lock, and the answer is still CKR_OK.
    if (m_internal) m_internal->Lock();
    return CKR_OK;
}

CK_RV P11Mutex::Unlock() {
    if (m_create) return m_unlock ? m_unlock(m_handle) : CKR_CANT_LOCK;
    if (m_internal) m_internal->Unlock();
    return CKR_OK;
}
