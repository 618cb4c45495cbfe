#include "device/monitor_linux.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <usb.h>

#include <cassert>
#include <cstdio>
#include <mutex>
#include <set>

#include "device/qvcsp11_env.h"
#include "device/slot_mgr.h"
#include "qv_settings.h"
#include "share/source/thread_mutex.h"
#include "slot/slot_event.h"
#include "token/usb_bus_lock.h"

namespace {

constexpr uint8_t kTokenType = qvdev::kMakerDeviceType;
constexpr uint32_t kStopLimitMs = 300000;
const char kUsbDevicesFile[] = "/proc/bus/usb/devices";
const char kStopMarkerFile[] = "/tmp/ferrant_tmp";

// The process's monitor table. It outlives every monitor (never destroyed), so a poll thread that is still
// ending while the library unloads never meets a destroyed table.
struct SlotTable {
    std::mutex lock;
    MonitorTable entries;
};

SlotTable* g_table = nullptr;

void LockTableBeforeFork() { g_table->lock.lock(); }
void UnlockTableAfterFork() { g_table->lock.unlock(); }

SlotTable& Table() {
    static SlotTable* table = [] {
        g_table = new SlotTable();
        // A child forked while another thread held the lock would find it taken by a thread it lacks.
        pthread_atfork(LockTableBeforeFork, UnlockTableAfterFork, UnlockTableAfterFork);
        return g_table;
    }();
    return *table;
}

std::string SlotName(uint32_t slotId) {
    char name[32];
    std::snprintf(name, sizeof name, "QV SLOT %u", slotId);
    return name;
}

void SetState(MonitorSlotRecord& entry, uint32_t state) {
    entry.state[0] = state;
    entry.state[1] = state;
}

MonitorSlotRecord NewEntry(uint32_t slotId, uint8_t type, const std::string& path) {
    MonitorSlotRecord entry;
    entry.slotId = slotId;
    entry.type = type;
    entry.name = SlotName(slotId);
    entry.path = path;
    SetState(entry, path.empty() ? kMonitorEntryEmpty : kMonitorEntryPresent);
    return entry;
}

// The caller holds the table lock.
int AllocFreeSlotIdLocked(const MonitorTable& table, uint32_t* slotId) {
    if (table.empty()) return 1;
    for (const auto& item : table) {
        if (item.second.state[0] != kMonitorEntryEmpty) continue;
        assert(item.first != 0);
        *slotId = item.first;
        return 0;
    }
    for (uint32_t id = 1; id <= CMonitor::kMaxSlotId; ++id) {
        if (table.count(id)) continue;
        *slotId = id;
        return 0;
    }
    return 5;
}

MonitorSlotRecord* FindByPath(MonitorTable& table, const std::string& path) {
    for (auto& item : table)
        if (!item.second.path.empty() && item.second.path == path) return &item.second;
    return nullptr;
}

MonitorSlotRecord* FirstEmpty(MonitorTable& table) {
    for (auto& item : table)
        if (item.second.path.empty()) return &item.second;
    return nullptr;
}

bool OpenExisting(CProcessMutex& mutex, const std::string& name) {
    return mutex.Open(name.c_str()) == QV_PLAT_OK;
}

// The environment mutex, when there is an environment; the caller holds it with a ProcessMutexHolder.
CProcessMutex* LockEnvironment(QVCSP11Env* env) {
    CProcessMutex* mutex = env ? env->GetMutex() : nullptr;
    if (mutex) mutex->Lock();
    return mutex;
}

// Open the named set, creating it when it is missing; another process may create it between the two.
bool OpenOrCreate(CProcessMutex& mutex, const std::string& name) {
    if (mutex.Open(name.c_str()) == QV_PLAT_OK) return true;
    int rc = mutex.Create(name.c_str());
    if (rc == QV_PLAT_EXISTS) rc = mutex.Open(name.c_str());
    return rc == QV_PLAT_OK;
}

}  // namespace

CMonitor::CMonitor(QVCSP11Env* env) : m_running(0), m_callback(nullptr), m_context(nullptr), m_env(env) {}

CMonitor::~CMonitor() {
    Stop();
    SlotTable& table = Table();
    std::lock_guard<std::mutex> hold(table.lock);
    table.entries.clear();
}

std::string CMonitor::MonitorMutexName(pid_t pid) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "qv_monitor_%08x", static_cast<unsigned>(pid));
    return std::string(QVCSP11Env::ProductConfig().nameBase) + suffix;
}

std::string CMonitor::RunCompleteMutexName() {
    return std::string(QVCSP11Env::ProductConfig().nameBase) + "qv_monitor_run_complete_mtx";
}

int CMonitor::Init(EventCallback callback, void* context) {
    m_callback = callback;
    m_context = context;
    if (!OpenOrCreate(m_monitorMutex, MonitorMutexName(getpid()))) return CKR_GENERAL_ERROR;
    {
        SlotTable& table = Table();
        std::lock_guard<std::mutex> hold(table.lock);
        if (table.entries.empty()) table.entries.emplace(1u, NewEntry(1, 0, std::string()));
    }
    UsbBusListHolder busList;
    usb_init();
    return CKR_OK;
}

int CMonitor::Start() {
    if (!m_threads.empty()) return CKR_OK;  // one poll thread per monitor
    std::unique_ptr<Thread> thread(new Thread());
    // Set before the thread exists, so that a Stop that comes before the routine's first look wins.
    m_running.store(1);
    if (thread->Start(&CMonitor::_PollRoutine, &CMonitor::_StopCallback, this) != 0) {
        m_running.store(0);
        return CKR_GENERAL_ERROR;
    }
    m_threads.push_back(std::move(thread));
    return CKR_OK;
}

void CMonitor::Stop() {
    m_running.store(0);
    for (auto& thread : m_threads) thread->Stop(kStopLimitMs);  // joined when it returns
    m_threads.clear();
}

void* CMonitor::_PollRoutine(void* startBlock) {
    ThreadStartBlock* block = static_cast<ThreadStartBlock*>(startBlock);
    CMonitor* self = static_cast<CMonitor*>(block->arg);
    Thread* thread = block->thread;
    pthread_setname_np(pthread_self(), "qv-monitor");  // for the tools that look at a process's threads
    if (self->m_monitorMutex.Lock() != QV_PLAT_OK) return nullptr;
    ProcessMutexHolder holdMonitor(&self->m_monitorMutex);
    thread->SetRunning();

    // A process whose first pass is under way in another process waits here.
    CProcessMutex& runComplete = self->m_runCompleteMutex;
    bool firstPassHeld = OpenOrCreate(runComplete, RunCompleteMutexName()) && runComplete.Lock() == QV_PLAT_OK;
    if (firstPassHeld) {
        while (self->m_running.load()) {
            self->_Pass();
            if (firstPassHeld) {
                runComplete.Unlock();
                firstPassHeld = false;
            }
        }
    }
    if (firstPassHeld) runComplete.Unlock();
    thread->SetExited(0);
    return nullptr;
}

bool CMonitor::_StopCallback(void* monitor, int32_t) {
    CMonitor* self = static_cast<CMonitor*>(monitor);
    if (!self) return false;
    self->m_running.store(0);
    int probe = open(kUsbDevicesFile, O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        WriteStopMarker(kStopMarkerFile);
    }
    sleep(1);
    return true;  // the routine sees the flag and ends by itself
}

bool CMonitor::WriteStopMarker(const char* path) {
    // /tmp is open to every user: the marker is written only when it is a regular file of our own user, never
    // through a link and never created.
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool written = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && write(fd, "tmp", 3) == 3;
    close(fd);
    return written;
}

bool CMonitor::_ScanLocked(std::vector<BusDevice>* tokens, const std::atomic<uint8_t>* running) {
    bool rescanned = usb_find_busses() >= 0;
    rescanned = usb_find_devices() >= 0 && rescanned;
    std::set<std::string> seen;
    for (struct usb_bus* bus = usb_busses; bus; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
            if (running && !running->load()) return false;
            uint8_t type = DeviceFilter(dev);
            if (!type) continue;
            std::string path = std::string(dev->filename) + ":" + bus->dirname;
            if (seen.insert(path).second) tokens->push_back(BusDevice{path, type});
        }
    }
    return rescanned;
}

void CMonitor::_Pass() {
    std::vector<NotifyEvent> arrivals;
    std::vector<NotifyEvent> removals;
    {
        // The look at the bus and what the table makes of it happen under the bus-list lock: a device that
        // another process reports meanwhile was seen by it no later than by this scan, so the table is never
        // judged by a scan older than the report. An idle pass does nothing outside the lock, so a fork of
        // the process (which waits for the lock) never finds the pass half done.
        UsbBusListHolder busList;
        std::vector<BusDevice> present;
        bool rescanned = _ScanLocked(&present, &m_running);
        if (!m_running.load()) return;
        SlotTable& table = Table();
        std::lock_guard<std::mutex> hold(table.lock);
        for (const BusDevice& device : present) {
            NotifyEvent event;
            if (_TakeEntry(table.entries, device, &event)) arrivals.push_back(event);
        }
        // A rescan that failed shows an empty or stale bus: it is no evidence that anything left.
        if (rescanned) {
            std::set<std::string> onBus;
            for (const BusDevice& device : present) onBus.insert(device.path);
            for (const auto& item : table.entries) {
                if (item.second.path.empty() || onBus.count(item.second.path)) continue;
                NotifyEvent event;
                event.id = item.first;
                event.code = kEvDeviceRemoved;
                event.text1 = item.second.path;
                removals.push_back(event);
            }
        }
    }
    for (const NotifyEvent& event : arrivals) {
        if (!m_running.load()) return;
        _Arrived(event);
    }
    for (const NotifyEvent& event : removals) {
        if (!m_running.load()) return;
        _Removed(event);
    }
    if (m_running.load()) usleep(kPollPeriodUs);
}

bool CMonitor::_TakeEntry(MonitorTable& table, const BusDevice& device, NotifyEvent* event) {
    if (FindByPath(table, device.path)) return false;  // known already
    MonitorSlotRecord* entry = FirstEmpty(table);
    if (entry) {
        entry->type = device.type;
        entry->path = device.path;
        SetState(*entry, kMonitorEntryPresent);
    } else {
        uint32_t slotId = 0;
        if (AllocFreeSlotIdLocked(table, &slotId) != 0) return false;  // tried again next pass
        entry = &table.emplace(slotId, NewEntry(slotId, device.type, device.path)).first->second;
    }
    event->id = entry->slotId;
    event->code = kEvDeviceArrived;
    event->value = 0;
    event->extra = device.type;
    event->text1 = device.path;
    event->text2 = entry->name;
    return true;
}

void CMonitor::_Arrived(const NotifyEvent& event) {
    if (m_callback && m_callback(m_context, &event) != 0) return;
    if (!m_env) return;

    ProcessMutexHolder hold(LockEnvironment(m_env));
    QV_BYTE state = 0;
    CDummySlot* inserted =
        QVCSP11Env::OnDeviceInsert(m_env, event.text1.c_str(), static_cast<QV_BYTE>(event.extra), &state);
    if (m_env->SyncDevices() > 0) m_env->GetP11Env()->PostSlotEvent();
    // A device that left again before it could be set up is not kept as present: when it comes back under
    // the same path, it must be seen arriving.
    if (!inserted && !IsTokenOnBus(event.text1, nullptr)) UpdateSlotTable(event.text1, kEvDeviceRemoved, event.id);
}

void CMonitor::_Removed(const NotifyEvent& event) {
    ProcessMutexHolder hold(LockEnvironment(m_env));
    {
        // A removal message of another process may have taken the device out of this process meanwhile.
        SlotTable& table = Table();
        std::lock_guard<std::mutex> holdTable(table.lock);
        if (!FindByPath(table.entries, event.text1)) return;
    }
    // Back on the bus since the scan (another process set it up again meanwhile): nothing left.
    if (IsTokenOnBus(event.text1, nullptr)) return;
    if (m_env) QVCSP11Env::OnDeviceRemove(m_env, event.text1.c_str());
    UpdateSlotTable(event.text1, kEvDeviceRemoved, event.id);
    if (m_callback) m_callback(m_context, &event);
}

void CMonitor::UpdateSlotTable(const std::string& path, uint32_t code, uint32_t slotId) {
    if (path.empty()) return;
    SlotTable& table = Table();
    std::lock_guard<std::mutex> hold(table.lock);
    MonitorSlotRecord* held = FindByPath(table.entries, path);
    if (held) {
        if (code == kEvDeviceRemoved) {
            held->path.clear();
            SetState(*held, kMonitorEntryEmpty);
        }
        return;
    }
    if (code != kEvDeviceArrived) return;

    // The id comes from another process. An entry that holds another device keeps it: taking it over would
    // make this monitor find that device unknown and announce it again at every pass.
    MonitorSlotRecord* entry = nullptr;
    bool usableId = slotId >= 1 && slotId <= kMaxSlotId;
    auto byId = usableId ? table.entries.find(slotId) : table.entries.end();
    if (byId != table.entries.end() && byId->second.path.empty()) {
        entry = &byId->second;
    } else if (usableId && byId == table.entries.end()) {
        entry = &table.entries.emplace(slotId, NewEntry(slotId, 0, std::string())).first->second;
    } else {
        entry = FirstEmpty(table.entries);
        if (!entry) {
            uint32_t freeId = 0;
            if (AllocFreeSlotIdLocked(table.entries, &freeId) != 0) return;
            entry = &table.entries.emplace(freeId, NewEntry(freeId, 0, std::string())).first->second;
        }
    }
    entry->path = path;
    entry->name = SlotName(entry->slotId);
    SetState(*entry, kMonitorEntryPresent);
}

int CMonitor::AllocFreeSlotId(uint32_t* slotId) {
    if (!slotId) return 3;
    SlotTable& table = Table();
    std::lock_guard<std::mutex> hold(table.lock);
    return AllocFreeSlotIdLocked(table.entries, slotId);
}

MonitorTable CMonitor::GetSlotTable() {
    SlotTable& table = Table();
    std::lock_guard<std::mutex> hold(table.lock);
    return table.entries;
}

void CMonitor::RemoveMutexes() {
    RemoveOwnMutex();
    if (OpenExisting(m_runCompleteMutex, RunCompleteMutexName())) m_runCompleteMutex.Close();
}

void CMonitor::RemoveOwnMutex() {
    if (OpenExisting(m_monitorMutex, MonitorMutexName(getpid()))) m_monitorMutex.Close();
}

uint8_t CMonitor::DeviceFilter(const struct usb_device* device) {
    if (!device || device->descriptor.idVendor != qv::settings::kUsbVendorId) return 0;
    for (uint16_t productId : qv::settings::kUsbProductIds)
        if (device->descriptor.idProduct == productId) return kTokenType;
    return 0;
}

bool CMonitor::IsTokenOnBus(const std::string& path, uint8_t* type) {
    std::vector<BusDevice> tokens;
    {
        UsbBusListHolder busList;
        _ScanLocked(&tokens, nullptr);
    }
    for (const BusDevice& device : tokens) {
        if (device.path != path) continue;
        if (type) *type = device.type;
        return true;
    }
    return false;
}

void CMonitor::ForgetInherited() {
    // The parent's poll thread does not run in the child; its Thread objects know that and do nothing.
    m_threads.clear();
    m_running.store(0);
    m_monitorMutex.SetId(-1);
    m_runCompleteMutex.SetId(-1);
    SlotTable& table = Table();
    std::lock_guard<std::mutex> hold(table.lock);
    table.entries.clear();
}
