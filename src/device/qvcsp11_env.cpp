#include "device/qvcsp11_env.h"

#include <openssl/crypto.h>

#include <cassert>
#include <cstring>

#include "device/DummySlot.h"
#include "object/obj_slot.h"
#include "slot/RealSlot.h"

namespace {

constexpr QVProductConfig kProductConfig = {
    qv::settings::kFormatVersion,
    qv::settings::kNameBase,
    qv::settings::kLibraryDescription,
    qv::settings::kManufacturer,
    qv::settings::kManufacturer,
    qv::settings::kDefaultTokenLabel,
    qv::settings::kModel,
    qv::settings::kUserPinMinLen,
    qv::settings::kUserPinMaxLen,
    qv::settings::kSoPinMinLen,
    qv::settings::kSoPinMaxLen,
    {qv::settings::kDeviceCode[0], qv::settings::kDeviceCode[1], qv::settings::kDeviceCode[2],
     qv::settings::kDeviceCode[3]},
};

std::atomic<QVCSP11Env*> g_instance{nullptr};

// How objects reach their slot: through the process's slot manager. Installed while the process's
// environment exists.
CSlot* FindSlotForObjects(CK_SLOT_ID slotId) {
    return QVCSP11Env::GetInstance()->GetSlotManager()->FindSlot(slotId);
}

}  // namespace

constexpr char QVCSP11Env::kMutexName[];
constexpr char QVCSP11Env::kTableName[];

const QVProductConfig& QVCSP11Env::ProductConfig() {
    return kProductConfig;
}

QVCSP11Env::QVCSP11Env() : m_slotMgr(this), m_header{}, m_ownerPid(getpid()), m_attachedPid(0) {
    // The cryptographic library registers its clean-up at exit when it starts, and reads its configuration
    // once. Both happen here, on the thread that builds the environment: the clean-up then runs after the
    // environment's teardown has ended the threads that use the library, and the configuration's per-thread
    // state is that of a thread the clean-up covers, not of a worker thread.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    for (uint32_t number = 1; number <= qvdev::kDeviceRecords; ++number) {
        QVDev* dev = new QVDev();
        dev->SetNumber(static_cast<uint8_t>(number));
        m_devices.Append(dev);
    }
    std::memcpy(m_header, qvdev::kTableMagic, sizeof qvdev::kTableMagic);
    m_header[4] = 0;
    m_header[5] = static_cast<uint8_t>(qvdev::kDeviceRecords);
    for (auto& word : m_snapshot) word.store(0);
}

QVCSP11Env::~QVCSP11Env() {
    QVCSP11Env* self = this;
    if (g_instance.compare_exchange_strong(self, nullptr)) obj_SetSlotFinder(nullptr);

    pid_t pid = getpid();
    bool own = m_ownerPid == pid;
    if (own) {
        // Neither the monitor nor a message touches the environment from here on.
        m_slotMgr.StopMonitor();
        m_slotMgr.StopHandlingMessages();
    }
    bool attached = own && m_attachedPid.load() == pid;
    if (attached) Detach();
    if (attached && ProcessCount(0) == 0) {
        // The last attached process takes the shared objects with it: the device mutexes too, whatever count
        // the devices were last given.
        m_slotMgr.GetGlobalMutex()->Close();
        {
            m_mutex.Lock();
            ProcessMutexHolder hold(&m_mutex);
            for (int number = 1; number <= static_cast<int>(qvdev::kDeviceRecords); ++number) {
                CDummySlot* device = m_slotMgr.GetDummySlot(number);
                if (device) device->SetProcessCount(0);
            }
            m_slotMgr.DestroyAllDevices();
        }
        m_mutex.Close();
    } else {
        // Others still use the table (or this process never counted in it): only detach from it.
        m_table.SetId(-1);
    }
    m_devices.ClearAndDestroy();
}

QVCSP11Env* QVCSP11Env::GetInstance() {
    static QVCSP11Env env;
    static const bool finderInstalled = [] {
        g_instance.store(&env);
        obj_SetSlotFinder(&FindSlotForObjects);
        return true;
    }();
    (void)finderInstalled;
    env._AttachIfNeeded();
    return &env;
}

bool QVCSP11Env::_AttachIfNeeded() {
    pid_t pid = getpid();
    if (m_attachedPid.load(std::memory_order_acquire) == pid) return true;
    std::lock_guard<std::mutex> hold(m_attachLock);
    // A forked child attaches in its own initialisation, not on any first use.
    if (m_ownerPid != pid) return false;
    if (m_attachedPid.load() == pid) return true;
    return Attach() == 1;
}

void QVCSP11Env::_AdoptAfterFork() {
    // What the child inherited is the parent's: its registration, sessions, device objects with their open
    // handles, channel and threads. Set it aside untouched and start as a process of its own.
    m_p11Env.ForgetInherited();
    m_sessionMgr.CloseAll();
    m_slotMgr.ForgetInherited();
    for (auto& word : m_snapshot) word.store(0);
    m_ownerPid = getpid();
}

CK_RV QVCSP11Env::Initialize() {
    {
        std::lock_guard<std::mutex> hold(m_attachLock);
        if (m_ownerPid != getpid()) _AdoptAfterFork();
    }
    _AttachIfNeeded();
    CK_RV rv = m_p11Env.Initialize(this);
    if (rv != CKR_OK) return rv;
    // The channel and the replay of the devices other processes hold come before the monitor's first pass:
    // a device the replay brought in is then known to the monitor, which neither announces it again nor
    // sets it up a second time.
    rv = m_slotMgr.Initialize();
    m_slotMgr.StartMonitor();
    return rv;
}

CK_RV QVCSP11Env::Finalize() {
    return CKR_OK;
}

CK_RV QVCSP11Env::FindDummySlot(CK_SLOT_ID slotId, CDummySlot** out) {
    if (m_mutex.Lock() != QV_PLAT_OK) return CKR_CANT_LOCK;
    ProcessMutexHolder hold(&m_mutex);
    CK_RV rv = m_p11Env.CheckInitialized();
    if (rv != CKR_OK) return rv;
    uint32_t number = m_p11Env.GetSlotOwner(slotId);
    if (number == 0) return CKR_SLOT_ID_INVALID;
    CDummySlot* device = m_slotMgr.GetDummySlot(static_cast<int>(number));
    if (!device) return CKR_SLOT_ID_INVALID;
    if (out) *out = device;
    return CKR_OK;
}

QVDev* QVCSP11Env::GetDevice(uint8_t number) {
    for (QVDev* dev = m_devices.First(); dev; dev = m_devices.Next(dev))
        if (dev->GetNumber() == number) return dev;
    return nullptr;
}

int QVCSP11Env::SyncDevices() {
    int seen = 0;
    for (int number = 1; number <= static_cast<int>(qvdev::kDeviceRecords); ++number) {
        CDummySlot* device = m_slotMgr.GetDummySlot(number);
        if (!device) continue;
        ++seen;
        int32_t processes = ProcessCount(0);
        device->SetProcessCount(processes);
        device->SetStoreProcessCount(processes);
        m_p11Env._SynchroSlots(device, 1);
    }
    return seen;
}

CDummySlot* QVCSP11Env::OnDeviceInsert(QVCSP11Env* env, QV_CHAR_PTR path, QV_BYTE type, QV_BYTE* ucRetState) {
    assert(env && ucRetState);
    if (!env || !ucRetState || !path) return nullptr;
    if (env->GetCurrentDevList() != CKR_OK) return nullptr;
    QVDev* record = nullptr;
    for (QVDev* dev = env->m_devices.First(); dev; dev = env->m_devices.Next(dev)) {
        if (dev->HasAccessPath(path)) {
            record = dev;
            break;
        }
    }
    uint8_t state = record ? record->GetState() : qvdev::kStateFree;
    if (state == qvdev::kStateFree) {
        record = env->AddDevice(path, type);
        if (!record) return nullptr;  // ten devices are present
        *ucRetState = qvdev::kStateSettingUp;
        env->SetCurrentDevList();
        state = qvdev::kStateSettingUp;
    }
    if (state != qvdev::kStateSettingUp && state != qvdev::kStatePresent) return nullptr;
    // A record in state 1 is set up by this process, whether it began here or a process that began it
    // failed; a record already present gets this process's own device object for the same token.
    CDummySlot* device = env->m_slotMgr._OnTokenInsert(record, ucRetState);
    if (!device) return nullptr;
    env->SetCurrentDevList();
    return device;
}

CDummySlot* QVCSP11Env::OnDeviceRemove(QVCSP11Env* env, QV_CHAR_PTR path) {
    assert(env && path);
    if (!env || !path) return nullptr;
    if (env->GetCurrentDevList() != CKR_OK) return nullptr;
    QVDev* record = env->SubDevice(path);
    if (!record) return nullptr;
    CDummySlot* device = env->m_slotMgr.GetDummySlot(record->GetNumber());
    if (!device) return nullptr;  // never set up here: the record is freed in this process's list only

    // A call in flight on the device ends first; whoever waits for the device after this answers that the
    // token is gone, and nothing of the device is freed under a holder. The reset gives the lock back.
    SlotLockHolder hold(device);
    // Every id of the device, those the default slot serves too: no session lives on into a later device
    // that takes this number.
    CK_SLOT_ID firstId = 6 * static_cast<CK_SLOT_ID>(record->GetNumber()) - 5;
    for (CK_SLOT_ID id = firstId; id < firstId + p11slots::kIdsPerDevice; ++id) env->m_sessionMgr.CloseAllSessions(id);
    DList<QVApplication>& apps = device->GetApplications();
    for (QVApplication* app = apps.First(); app; app = apps.Next(app))
        if (app->m_slot) app->m_slot->SetApplicationHandle(0);
    env->m_p11Env._SynchroSlots(device, 0);
    device->Reset();
    env->SetCurrentDevList();
    device->SetConnected(0);
    env->m_p11Env.PostSlotEvent();
    return nullptr;
}

int QVCSP11Env::Attach() {
    if (OpenDeviceTable() != CKR_OK) return 0;
    if (m_mutex.Lock() != QV_PLAT_OK) return 0;
    ProcessMutexHolder hold(&m_mutex);
    // A table that cannot be read (found cleared, say) is written over with this process's list.
    GetCurrentDevList();
    ProcessCount(+1);
    SetCurrentDevList();
    m_attachedPid.store(getpid(), std::memory_order_release);
    return 1;
}

int QVCSP11Env::Detach() {
    if (m_mutex.Lock() != QV_PLAT_OK) return 0;
    ProcessMutexHolder hold(&m_mutex);
    GetCurrentDevList();
    ProcessCount(-1);
    SetCurrentDevList();
    return 1;
}
