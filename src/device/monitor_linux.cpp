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
    uint64_t reports = 0;  // changes made by UpdateSlotTable (other processes, the replay) so far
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

// The environment mutex for a scope, when there is an environment.
class EnvironmentHold {
public:
    explicit EnvironmentHold(QVCSP11Env* env) : m_mutex(env ? env->GetMutex() : nullptr) {
        if (m_mutex) m_mutex->Lock();
    }
    ~EnvironmentHold() {
        if (m_mutex) m_mutex->Unlock();
    }
    EnvironmentHold(const EnvironmentHold&) = delete;
    EnvironmentHold& operator=(const EnvironmentHold&) = delete;

private:
    CProcessMutex* m_mutex;
};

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

bool CMonitor::_ScanBus(std::vector<BusDevice>* tokens, const std::atomic<uint8_t>* running) {
    UsbBusListHolder busList;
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
    uint64_t reportsBefore;
    {
        SlotTable& table = Table();
        std::lock_guard<std::mutex> hold(table.lock);
        reportsBefore = table.reports;
    }
    std::vector<BusDevice> present;
    bool rescanned = _ScanBus(&present, &m_running);
    for (const BusDevice& device : present) {
        if (!m_running.load()) return;
        _ArrivalCheck(device, reportsBefore);
    }
    // A rescan that failed shows an empty or stale bus: it is no evidence that anything left.
    if (rescanned && m_running.load()) _RemovalCheck(present, reportsBefore);
    if (m_running.load()) usleep(kPollPeriodUs);
}

void CMonitor::_ArrivalCheck(const BusDevice& device, uint64_t reportsBefore) {
    // When other processes changed the table since this pass's scan began (a device they saw leave, say), the
    // scan may be older than what they saw: a fresh look at the bus decides.
    bool stale;
    {
        SlotTable& table = Table();
        std::lock_guard<std::mutex> hold(table.lock);
        if (FindByPath(table.entries, device.path)) return;  // known already
        stale = table.reports != reportsBefore;
    }
    if (stale && !IsTokenOnBus(device.path, nullptr)) return;

    NotifyEvent event;
    {
        SlotTable& table = Table();
        std::lock_guard<std::mutex> hold(table.lock);
        if (FindByPath(table.entries, device.path)) return;
        MonitorSlotRecord* entry = FirstEmpty(table.entries);
        if (entry) {
            entry->type = device.type;
            entry->path = device.path;
            SetState(*entry, kMonitorEntryPresent);
        } else {
            uint32_t slotId = 0;
            if (AllocFreeSlotIdLocked(table.entries, &slotId) != 0) return;  // tried again next pass
            entry = &table.entries.emplace(slotId, NewEntry(slotId, device.type, device.path)).first->second;
        }
        event.id = entry->slotId;
        event.code = kEvDeviceArrived;
        event.value = 0;
        event.extra = device.type;
        event.text1 = device.path;
        event.text2 = entry->name;
    }
    if (m_callback && m_callback(m_context, &event) != 0) return;
    if (!m_env) return;

    EnvironmentHold hold(m_env);
    QV_BYTE state = 0;
    CDummySlot* inserted = QVCSP11Env::OnDeviceInsert(m_env, device.path.c_str(), device.type, &state);
    if (m_env->SyncDevices() > 0) m_env->GetP11Env()->PostSlotEvent();
    // A device that left before it could be set up is not kept as present: when it comes back under the same
    // path, it must be seen arriving.
    if (!inserted && !IsTokenOnBus(device.path, nullptr)) UpdateSlotTable(device.path, kEvDeviceRemoved, event.id);
}

void CMonitor::_RemovalCheck(const std::vector<BusDevice>& present, uint64_t reportsBefore) {
    std::set<std::string> onBus;
    for (const BusDevice& device : present) onBus.insert(device.path);
    std::vector<std::pair<uint32_t, std::string>> gone;
    bool stale;
    {
        SlotTable& table = Table();
        std::lock_guard<std::mutex> hold(table.lock);
        stale = table.reports != reportsBefore;
        for (const auto& item : table.entries)
            if (!item.second.path.empty() && !onBus.count(item.second.path))
                gone.emplace_back(item.first, item.second.path);
    }
    for (const auto& entry : gone) {
        if (!m_running.load()) return;
        if (stale && IsTokenOnBus(entry.second, nullptr)) continue;  // came back, as another process reported
        NotifyEvent event;
        event.id = entry.first;
        event.code = kEvDeviceRemoved;
        event.text1 = entry.second;

        EnvironmentHold hold(m_env);
        {
            // A removal message of another process may have taken the device out of this process meanwhile.
            SlotTable& table = Table();
            std::lock_guard<std::mutex> holdTable(table.lock);
            if (!FindByPath(table.entries, entry.second)) continue;
        }
        if (m_env) QVCSP11Env::OnDeviceRemove(m_env, entry.second.c_str());
        UpdateSlotTable(entry.second, kEvDeviceRemoved, entry.first);
        if (m_callback) m_callback(m_context, &event);
    }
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
            ++table.reports;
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
    ++table.reports;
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
    _ScanBus(&tokens, nullptr);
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
