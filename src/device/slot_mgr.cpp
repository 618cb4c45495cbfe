#include "device/slot_mgr.h"

#include <unistd.h>

#include <cassert>
#include <cstring>
#include <new>
#include <utility>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "pkcs11/p11_env.h"
#include "share/source/byte_order.h"
#include "share/source/byte_reader.h"
#include "share/source/process_notify.h"
#include "slot/RealSlot.h"
#include "slot/slot_event.h"

namespace {

// Reads a text that ends with a zero byte inside the reader's range.
bool ReadText(ByteReader& reader, std::string* text) {
    const uint8_t* start = reader.pos();
    const void* end = std::memchr(start, 0, reader.left());
    if (!end) return false;
    size_t len = static_cast<size_t>(static_cast<const uint8_t*>(end) - start);
    text->assign(reinterpret_cast<const char*>(start), len);
    return reader.skip(len + 1);
}

// Every announcement of this process goes out through its slot manager.
void SendThroughSlotManager(void* context, uint32_t id, uint32_t code, uint32_t value, const std::string& text1,
                            const std::string& text2, uint32_t extra) {
    static_cast<CSlotManager*>(context)->SendMessage(id, code, value, text1, text2, extra);
}

}  // namespace

uint32_t NotifyEvent::Serialize(uint8_t* out) const {
    uint32_t n = kFixedBody + static_cast<uint32_t>(text1.size() + text2.size()) + 2;
    if (!out) return n;
    StoreLe32(out, id);
    StoreLe32(out + 4, code);
    StoreLe32(out + 8, value);
    StoreLe32(out + 12, extra);
    uint8_t* p = out + kFixedBody;
    std::memcpy(p, text1.data(), text1.size());
    p += text1.size();
    *p++ = 0;
    std::memcpy(p, text2.data(), text2.size());
    p += text2.size();
    *p = 0;
    return n;
}

std::vector<uint8_t> NotifyEvent::ToMessage(uint32_t headerCode) const {
    uint32_t bodyLen = Serialize(nullptr);
    std::vector<uint8_t> message(kHeaderSize + bodyLen);
    StoreLe32(message.data(), headerCode);
    StoreLe32(message.data() + 4, bodyLen);
    Serialize(message.data() + kHeaderSize);
    return message;
}

bool NotifyEvent::Parse(const uint8_t* body, uint32_t n) {
    if (!body) return false;
    ByteReader reader(body, n);
    NotifyEvent parsed;
    if (!reader.u32le(parsed.id) || !reader.u32le(parsed.code) || !reader.u32le(parsed.value) ||
        !reader.u32le(parsed.extra) || !ReadText(reader, &parsed.text1) || !ReadText(reader, &parsed.text2))
        return false;
    *this = parsed;
    return true;
}

CSlotManager::CSlotManager(QVCSP11Env* env)
    : m_alone(0),
      m_notify(new CProcessNotify()),
      m_monitor(env),
      m_closing(false),
      m_sinkInstalled(false),
      m_ownerPid(getpid()),
      m_env(env) {
    for (auto& entry : m_slots) entry.store(nullptr);
}

CSlotManager::~CSlotManager() {
    if (m_sinkInstalled) SetSlotEventSink(nullptr, nullptr);
    if (m_ownerPid == getpid()) {
        m_globalMutex.Lock();  // already removed in the last process
        ProcessMutexHolder hold(&m_globalMutex);
        m_notify->Unregister(0);
        // The poll thread has ended (the environment stopped the monitor first). The own monitor mutex is
        // named by this process's id and nobody else opens it; the run-complete mutex is shared and goes with
        // the last process on the channel.
        if (m_notify->Count() == 0)
            m_monitor.RemoveMutexes();
        else
            m_monitor.RemoveOwnMutex();
    }
    // The device objects are deleted only by DestroyAllDevices: in a process that is not the last one they
    // are left in place at exit (their drivers would take the token mutexes other processes use), and the
    // map still names them.
    m_notify.reset();
}

std::string CSlotManager::GlobalMutexName() {
    return std::string(QVCSP11Env::ProductConfig().nameBase) + "_global_mtx";
}

std::string CSlotManager::ChannelName() {
    return std::string(QVCSP11Env::ProductConfig().nameBase) + "_process_notify";
}

CK_RV CSlotManager::StartMonitor() {
    m_monitor.Init(&CSlotManager::OnMonitorEvent, this);
    return m_monitor.Start();
}

void CSlotManager::StopMonitor() {
    m_monitor.Stop();
}

CK_RV CSlotManager::OnInitialize() {
    return CKR_OK;
}

CK_RV CSlotManager::Initialize() {
    m_alone = 0;
    std::string name = GlobalMutexName();
    if (m_globalMutex.Open(name.c_str()) != QV_PLAT_OK && m_globalMutex.Create(name.c_str()) != QV_PLAT_OK &&
        m_globalMutex.Open(name.c_str()) != QV_PLAT_OK)
        return CKR_GENERAL_ERROR;
    m_globalMutex.Lock();
    ProcessMutexHolder hold(&m_globalMutex);

    if (m_notify->Init(ChannelName().c_str()) != QV_PLAT_OK) return CKR_GENERAL_ERROR;
    SetSlotEventSink(&SendThroughSlotManager, this);
    m_sinkInstalled = true;
    // Whether anybody else is there is decided before this process enters the registry.
    uint32_t live = 0;
    if (m_notify->CountLive(&live) == QV_PLAT_OK && live == 0) m_alone = 1;
    if (m_notify->StartListen() != QV_PLAT_OK) return CKR_GENERAL_ERROR;
    if (!m_alone) SyncFromSharedDevices();
    m_notify->SetCallback([](void* context, const uint8_t* payload, uint32_t length) {
        _NotifyCallback(context, payload, length);
    }, this);
    return CKR_OK;
}

void CSlotManager::SyncFromSharedDevices() {
    CProcessMutex* mutex = m_env->GetMutex();
    mutex->Lock();
    ProcessMutexHolder hold(mutex);
    m_env->GetCurrentDevList();
    // Every insertion re-reads the table into the device list, so the present records are noted first.
    std::vector<std::pair<std::string, uint8_t>> present;
    for (QVDev* dev = m_env->GetDeviceList().First(); dev; dev = m_env->GetDeviceList().Next(dev))
        if (dev->GetState() == qvdev::kStatePresent) present.emplace_back(dev->GetAccessPath(), dev->GetType());
    for (const auto& device : present) {
        QV_BYTE state = 0;
        QVCSP11Env::OnDeviceInsert(m_env, device.first.c_str(), device.second, &state);
        if (m_env->SyncDevices() > 0) m_env->GetP11Env()->PostSlotEvent();
        // Known to the monitor from now on, so that its first pass does not announce the device again.
        QVDev* record = nullptr;
        for (QVDev* dev = m_env->GetDeviceList().First(); dev; dev = m_env->GetDeviceList().Next(dev))
            if (dev->HasAccessPath(device.first.c_str())) record = dev;
        if (record) CMonitor::UpdateSlotTable(device.first, kEvDeviceArrived, record->GetNumber());
    }
}

CDummySlot* CSlotManager::_OnTokenInsert(QVDev* aDev, QV_BYTE* state) {
    assert(aDev && state);
    if (!aDev || !state) return nullptr;
    int number = aDev->GetNumber();
    if (number < 1 || number > static_cast<int>(qvdev::kDeviceRecords)) return nullptr;
    CDummySlot* device = GetDummySlot(number);
    if (device && device->IsSetUpFor(static_cast<uint32_t>(number), aDev->GetAccessPath())) {
        // Brought in a second time (the monitor and a message, or the replay): what is open stays open.
        aDev->SetState(qvdev::kStatePresent);
        *state = qvdev::kStatePresent;
        return device;
    }
    bool fresh = device == nullptr;
    if (fresh)
        device = new CDummySlot(static_cast<uint32_t>(number), aDev->GetReaderName());
    else
        device->Reinit(static_cast<uint32_t>(number), aDev->GetReaderName());
    if (device->Initialize(aDev->GetAccessPath(), aDev->GetType()) != CKR_OK) {
        if (fresh) delete device;
        return nullptr;
    }
    if (device->EnumApplication(aDev, true) > 0) device->SetCurAppIndex(device->SelectApplication(aDev, nullptr));
    if (fresh) AdoptDummySlot(device);
    aDev->SetState(qvdev::kStatePresent);
    *state = qvdev::kStatePresent;
    return device;
}

int CSlotManager::OnMonitorEvent(void*, const NotifyEvent* event) {
    if (!event) return 0;
    SlotEventMessage announce(event->id, event->code, 0, event->text1, event->text2, event->extra);
    return 0;
}

int CSlotManager::_NotifyCallback(void* pArg, const uint8_t* message, uint32_t length) {
    assert(pArg);
    CSlotManager* self = static_cast<CSlotManager*>(pArg);
    if (!self || !message) return 0;
    ByteReader reader(message, length);
    uint32_t code = 0;
    uint32_t bodyLen = 0;
    const uint8_t* body = nullptr;
    if (!reader.u32le(code) || !reader.u32le(bodyLen) || bodyLen <= 11 || !reader.bytes(body, bodyLen)) return 0;
    NotifyEvent event;
    if (!event.Parse(body, bodyLen)) return 0;
    if (event.code != kEvDeviceArrived && event.code != kEvDeviceRemoved) return 1;

    std::lock_guard<std::mutex> handling(self->m_messageLock);
    if (self->m_closing.load()) return 1;
    // Anyone who may write into the pipe could have sent this: what the bus shows decides, not the message.
    uint8_t type = 0;
    bool onBus = CMonitor::IsTokenOnBus(event.text1, &type);
    QVCSP11Env* env = self->m_env;
    CProcessMutex* envMutex = env->GetMutex();
    envMutex->Lock();
    ProcessMutexHolder hold(envMutex);
    if (event.code == kEvDeviceArrived && onBus) {
        QV_BYTE state = 0;
        CDummySlot* inserted = QVCSP11Env::OnDeviceInsert(env, event.text1.c_str(), type, &state);
        if (env->SyncDevices() > 0) env->GetP11Env()->PostSlotEvent();
        // One that left again before it was set up stays unknown to the monitor, which then sees it come back.
        if (inserted || CMonitor::IsTokenOnBus(event.text1, nullptr))
            CMonitor::UpdateSlotTable(event.text1, event.code, event.id);
    } else if (event.code == kEvDeviceRemoved && !onBus) {
        QVCSP11Env::OnDeviceRemove(env, event.text1.c_str());
        CMonitor::UpdateSlotTable(event.text1, event.code, event.id);
    }
    return 1;
}

void CSlotManager::StopHandlingMessages() {
    std::lock_guard<std::mutex> handling(m_messageLock);
    m_closing.store(true);
}

void CSlotManager::SendMessage(uint32_t id, uint32_t code, uint32_t value, const std::string& text1,
                               const std::string& text2, uint32_t extra) {
    NotifyEvent event{id, code, value, extra, text1, text2};
    std::vector<uint8_t> message = event.ToMessage(code);
    if (message.size() > NotifyEvent::kMaxMessage) return;
    m_notify->Send(0, message.data(), static_cast<uint32_t>(message.size()));
}

CDummySlot* CSlotManager::GetDummySlot(int number) const {
    if (number < 1 || number > static_cast<int>(qvdev::kDeviceRecords)) return nullptr;
    return m_slots[number].load();
}

CSlot* CSlotManager::FindSlot(CK_SLOT_ID slotId) const {
    for (uint32_t number = 1; number <= qvdev::kDeviceRecords; ++number) {
        CDummySlot* device = m_slots[number].load();
        if (!device || device->GetDeviceNumber() == 0) continue;
        DList<QVApplication>& apps = device->GetApplications();
        for (QVApplication* app = apps.First(); app; app = apps.Next(app))
            if (app->m_slot && app->m_slot->GetSlotID() == slotId && app->m_index == device->GetCurAppIndex())
                return app->m_slot;
        if (slotId == 6 * device->GetDeviceNumber() - 5 && device->GetDefaultSlot()) return device->GetDefaultSlot();
    }
    return nullptr;
}

int CSlotManager::IsDummySlotRegistered(const CDummySlot* device) const {
    if (!device) return 0;
    for (const auto& entry : m_slots)
        if (entry.load() == device) return 1;
    return 0;
}

int CSlotManager::DestroyAllDevices() {
    for (auto& entry : m_slots) delete entry.exchange(nullptr);
    return 0;
}

int CSlotManager::RemoveDummySlotsByName(const char* name) {
    int removed = 0;
    for (auto& entry : m_slots) {
        CDummySlot* device = entry.load();
        if (!device || !device->MatchName(name)) continue;
        entry.store(nullptr);
        delete device;
        ++removed;
    }
    return removed;
}

CDummySlot* CSlotManager::FindDummySlotByName(const char* name) const {
    for (const auto& entry : m_slots) {
        CDummySlot* device = entry.load();
        if (device && device->MatchName(name)) return device;
    }
    return nullptr;
}

CSlotManager::SlotMap CSlotManager::GetDummySlots(bool presentAndRecognizedOnly) const {
    SlotMap copy;
    for (int number = 1; number <= static_cast<int>(qvdev::kDeviceRecords); ++number) {
        CDummySlot* device = m_slots[number].load();
        if (!device) continue;
        if (presentAndRecognizedOnly && !(device->IsTokenPresent() && device->IsTokenRecognized())) continue;
        copy.emplace(number, device);
    }
    return copy;
}

bool CSlotManager::AdoptDummySlot(CDummySlot* device) {
    if (!device) return false;
    uint32_t number = device->GetDeviceNumber();
    if (number < 1 || number > qvdev::kDeviceRecords) return false;
    CDummySlot* expected = nullptr;
    return m_slots[number].compare_exchange_strong(expected, device) || expected == device;
}

void CSlotManager::ForgetInherited() {
    for (auto& entry : m_slots) {
        CDummySlot* device = entry.exchange(nullptr);
        if (device) m_inherited.push_back(device);
    }
    // The inherited channel only detaches from the registry and closes this process's copies of the
    // descriptors; the parent's pipe, registration and listener stay untouched.
    m_notify.reset(new CProcessNotify());
    m_monitor.ForgetInherited();
    // The parent's listener may have held the lock when the process was forked; no thread of the child does:
    // the lock starts anew, as a fork's child handler would reset it.
    new (&m_messageLock) std::mutex();
    m_alone = 0;
    m_ownerPid = getpid();
}
