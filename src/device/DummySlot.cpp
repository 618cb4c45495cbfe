#include "device/DummySlot.h"

#include <unistd.h>

#include <cstdio>

#include "device/qvcsp11_env.h"
#include "share/source/device_id.h"
#include "share/source/process_mutex.h"
#include "share/source/utils.h"
#include "slot/RealSlot.h"
#include "token/tokenM7.h"

namespace {

const char kDefaultReaderName[] = "CORVANE RUR";

// Device types whose opening is retried: a token that has just arrived may not answer its first open.
bool RetriesOpen(CK_ULONG type) {
    return type == 3 || type == 4 || type == 11 || type == 13;
}
constexpr int kOpenRetries = 5;
constexpr useconds_t kOpenRetryPauseUs = 30 * 1000;

CK_SLOT_ID BaseSlotId(uint32_t number) {
    return number ? static_cast<CK_SLOT_ID>(6 * number - 5) : 0;
}

}  // namespace

QVApplication::QVApplication() : m_pin{}, m_name{}, m_flag(0), m_index(0), m_slot(nullptr) {}

QVApplication::~QVApplication() {
    delete m_slot;
}

CDummySlot::CDummySlot(uint32_t number, const char* readerName)
    : m_curApp(kNoApplication),
      m_number(0),
      m_type(0),
      m_readerName{},
      m_accessPath{},
      m_mutex(nullptr),
      m_slotInfo{},
      m_processCount(0),
      m_recognized(0),
      m_present(0),
      m_pToken(nullptr),
      m_connected(0),
      m_devAuthenticated(0),
      m_defaultSlot(nullptr),
      m_idle(0),
      m_idleStamp(0) {
    Reinit(number, readerName);
}

CDummySlot::~CDummySlot() {
    if (m_defaultSlot) {
        Reset();
        delete m_defaultSlot;
        m_defaultSlot = nullptr;
    }
    delete m_pToken;
    delete m_mutex;
}

void CDummySlot::_SetReaderName(const char* name) {
    StrCopyBounded(m_readerName, sizeof m_readerName, (name && *name) ? name : kDefaultReaderName);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, " %u\\", m_number);
    StrAppendBounded(sizeof m_readerName, m_readerName, suffix);

    PadCopyString(m_slotInfo.slotDescription, m_readerName, sizeof m_slotInfo.slotDescription);
    PadCopyString(m_slotInfo.manufacturerID, QVCSP11Env::ProductConfig().manufacturer2,
                  sizeof m_slotInfo.manufacturerID);
    m_slotInfo.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    m_slotInfo.hardwareVersion.major = 1;
    m_slotInfo.hardwareVersion.minor = 0;
    m_slotInfo.firmwareVersion.major = 1;
    m_slotInfo.firmwareVersion.minor = 0;
}

void CDummySlot::Reinit(uint32_t number, const char* readerName) {
    m_number = number;
    std::memset(&m_slotInfo, 0, sizeof m_slotInfo);
    _SetReaderName(readerName);
    m_recognized = 0;
    m_present = 0;
    m_devAuthenticated.store(0);
    m_curApp = kNoApplication;
    m_apps.ClearAndDestroy();
    delete m_defaultSlot;
    m_defaultSlot = nullptr;
    if (m_readerName[0]) m_defaultSlot = new CSlot(BaseSlotId(m_number), m_readerName);
}

CK_RV CDummySlot::Initialize(const char* szAccessPath, CK_ULONG deviceType) {
    if (!szAccessPath || !*szAccessPath) return CKR_ARGUMENTS_BAD;
    StrCopyBounded(m_accessPath, sizeof m_accessPath, szAccessPath);
    m_type = static_cast<uint32_t>(deviceType);
    m_present = 0;
    m_recognized = 0;

    if (!m_mutex) {
        std::string name = MutexName(m_accessPath);
        CProcessMutex* mutex = new CProcessMutex();
        // Another process may create the set between our open and our create: then open it after all.
        if (mutex->Open(name.c_str()) != QV_PLAT_OK && mutex->Create(name.c_str()) != QV_PLAT_OK &&
            mutex->Open(name.c_str()) != QV_PLAT_OK) {
            delete mutex;
            return CKR_CANT_LOCK;
        }
        m_mutex = mutex;
    }
    m_mutex->Lock();
    ProcessMutexHolder hold(m_mutex);

    if (deviceType == qvdev::kMakerDeviceType) {
        // A device brought in a second time gets a fresh driver: the old one is closed first.
        delete m_pToken;
        m_pToken = new CTokenM7(nullptr, m_accessPath, 0);
    } else if (!m_pToken) {
        return CKR_HOST_MEMORY;
    }
    int tries = RetriesOpen(deviceType) ? 1 + kOpenRetries : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (attempt) usleep(kOpenRetryPauseUs);
        if (m_pToken->OpenDevice() == CKR_OK) return CKR_OK;
    }
    delete m_pToken;
    m_pToken = nullptr;
    return CKR_DEVICE_ERROR;
}

std::string CDummySlot::MutexName(const char* pIdentifier) { return DeviceIdFromPath(pIdentifier ? pIdentifier : ""); }

CK_RV CDummySlot::Reset() {
    --m_processCount;
    if (m_mutex) {
        if (m_processCount > 0)
            m_mutex->SetId(-1);  // other processes still use the device
        else
            m_mutex->Close();
        delete m_mutex;
        m_mutex = nullptr;
    }
    delete m_pToken;
    m_pToken = nullptr;
    Reinit(0, nullptr);
    return CKR_OK;
}

int CDummySlot::EnumApplication(QVDev* aDev, bool reread) {
    if (!reread) {
        for (QVApplication* app = m_apps.First(); app; app = m_apps.Next(app))
            if (app->m_index != 0) return 1;
        return 0;
    }
    m_curApp = kNoApplication;
    m_recognized = 0;
    m_present = 0;
    m_apps.ClearAndDestroy();
    // Reading the application directory from the token comes with the device set-up; until then a device
    // answers only on its default slot id.
    return 0;
}

int CDummySlot::EnumApplication_with_repair(QVDev* aDev) {
    return EnumApplication(aDev, true);
}

uint64_t CDummySlot::SelectApplication(QVDev*, const char*) {
    return kNoApplication;
}

QVApplication* CDummySlot::FindApplication(const char* name) {
    if (name) {
        for (QVApplication* app = m_apps.First(); app; app = m_apps.Next(app))
            if (strncmp(app->m_name, name, QVApplication::kNameField) == 0 &&
                strnlen(name, QVApplication::kNameField + 1) <= QVApplication::kNameField)
                return app;
        return nullptr;
    }
    uint64_t highest = 0;
    for (QVApplication* app = m_apps.First(); app; app = m_apps.Next(app)) {
        if (app->m_index == 0) {
            app->m_index = highest + 1;
            return app;
        }
        if (app->m_index > highest) highest = app->m_index;
    }
    return nullptr;
}

CK_RV CDummySlot::FindTokenBySlotID(CK_SLOT_ID slotId, CSlot** slot) {
    if (!m_mutex || m_mutex->Lock() != QV_PLAT_OK) return CKR_CANT_LOCK;
    ProcessMutexHolder hold(m_mutex);
    if (!m_present) return CKR_TOKEN_NOT_PRESENT;
    if (!m_recognized) return CKR_TOKEN_NOT_RECOGNIZED;
    if (m_number && slotId == 6 * (m_number - 1) + m_curApp) {
        for (QVApplication* app = m_apps.First(); app; app = m_apps.Next(app)) {
            if (app->m_index != m_curApp) continue;
            if (!app->m_slot) return CKR_FUNCTION_REJECTED;
            if (slot) *slot = app->m_slot;
            return CKR_OK;
        }
        return CKR_FUNCTION_REJECTED;
    }
    if (!m_defaultSlot) return CKR_SLOT_ID_INVALID;
    m_defaultSlot->Initialize(m_pToken);
    if (slot) *slot = m_defaultSlot;
    return CKR_OK;
}

CSlot* CDummySlot::GetCurrentSlot() {
    for (QVApplication* app = m_apps.First(); app; app = m_apps.Next(app))
        if (app->m_index == m_curApp) return app->m_slot;
    if (!m_defaultSlot) return nullptr;
    m_defaultSlot->Initialize(m_pToken);
    return m_defaultSlot;
}

CK_RV CDummySlot::Lock() {
    if (!m_mutex || m_mutex->Lock() != QV_PLAT_OK) return CKR_CANT_LOCK;
    return CKR_OK;
}

CK_RV CDummySlot::Unlock() {
    if (!m_mutex) return CKR_CANT_LOCK;
    return m_mutex->Unlock() == QV_PLAT_OK ? CKR_OK : CKR_CANT_LOCK;
}

int CDummySlot::CheckIdleTimeout() {
    return 2;  // the idle watch comes with the slot's store time-out
}

void CDummySlot::TouchIdleTime() {}

CK_RV CDummySlot::GetOEM_ID(uint8_t* _oemid) {
    if (!m_pToken || !_oemid) return CKR_DEVICE_ERROR;
    CK_RV rv = m_pToken->GetDeviceCode(_oemid);
    if (rv != CKR_OK) {
        m_present = 0;
        return rv;
    }
    m_present = 1;
    static const uint8_t kZero[4] = {0, 0, 0, 0};
    const uint8_t* own = QVCSP11Env::ProductConfig().deviceCode;
    m_recognized = (std::memcmp(_oemid, own, 4) == 0 || std::memcmp(_oemid, kZero, 4) == 0) ? 1 : 0;
    return CKR_OK;
}

CK_RV CDummySlot::GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info) {
    if (!info) return CKR_OK;
    *info = m_slotInfo;
    uint64_t index = slotId + 6 - 6 * static_cast<uint64_t>(m_number);
    for (QVApplication* app = m_apps.First(); app; app = m_apps.Next(app)) {
        if (app->m_index != index) continue;
        // The slot of an application shows the reader name without the device's backslash mark.
        void* mark = std::memchr(info->slotDescription, '\\', sizeof info->slotDescription);
        if (mark) *static_cast<CK_UTF8CHAR*>(mark) = 0;
        break;
    }
    if (m_present == 1)
        info->flags |= CKF_TOKEN_PRESENT;
    else
        info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
    return CKR_OK;
}

uint32_t CDummySlot::MatchName(const char*) {
    return 0;  // device names are matched once the devices are enumerated by name
}

int CDummySlot::GetAppPin(CSlot* slot, char* out64) {
    for (QVApplication* app = m_apps.First(); app; app = m_apps.Next(app)) {
        if (app->m_slot != slot) continue;
        if (!out64 || !app->m_pin[0]) return 0;
        std::memcpy(out64, app->m_pin, sizeof app->m_pin);
        return 1;
    }
    return 0;
}

void CDummySlot::SetStoreProcessCount(int32_t) {
    // The application slots' stores take the count once they share their cache between processes.
}
