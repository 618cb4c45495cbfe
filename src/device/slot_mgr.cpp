#include "device/slot_mgr.h"

#include <unistd.h>

#include <cassert>
#include <cstring>
#include <utility>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "pkcs11/p11_env.h"
#include "share/source/process_notify.h"
#include "slot/RealSlot.h"

CSlotManager::CSlotManager(QVCSP11Env* env)
    : m_alone(0), m_notify(new CProcessNotify()), m_ownerPid(getpid()), m_env(env) {
    for (auto& entry : m_slots) entry.store(nullptr);
}

CSlotManager::~CSlotManager() {
    if (m_ownerPid == getpid()) {
        m_globalMutex.Lock();  // already removed in the last process
        ProcessMutexHolder hold(&m_globalMutex);
        m_notify->Unregister(0);
    }
    // The device objects are deleted only by DestroyAllDevices: in a process that is not the last one they
    // are left in place at exit.
    for (auto& entry : m_slots) entry.store(nullptr);
    m_notify.reset();
}

std::string CSlotManager::GlobalMutexName() {
    return std::string(QVCSP11Env::ProductConfig().nameBase) + "_global_mtx";
}

std::string CSlotManager::ChannelName() {
    return std::string(QVCSP11Env::ProductConfig().nameBase) + "_process_notify";
}

CK_RV CSlotManager::StartMonitor() {
    return CKR_GENERAL_ERROR;  // no bus monitor in this process: devices arrive only through the replay
}

void CSlotManager::StopMonitor() {}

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
    }
}

CDummySlot* CSlotManager::_OnTokenInsert(QVDev* aDev, QV_BYTE* state) {
    assert(aDev && state);
    if (!aDev || !state) return nullptr;
    int number = aDev->GetNumber();
    if (number < 1 || number > static_cast<int>(qvdev::kDeviceRecords)) return nullptr;
    CDummySlot* device = GetDummySlot(number);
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

int CSlotManager::OnMonitorEvent(void*, const NotifyEvent*) {
    return 0;
}

int CSlotManager::_NotifyCallback(void*, const uint8_t*, uint32_t) {
    return 0;  // messages of other processes are not acted on yet: the replay brings their devices
}

void CSlotManager::SendMessage(uint32_t, uint32_t, uint32_t, const std::string&, const std::string&, uint32_t) {}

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
    m_alone = 0;
    m_ownerPid = getpid();
}
