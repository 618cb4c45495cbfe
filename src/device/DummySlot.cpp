#include "device/DummySlot.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "device/qvcsp11_env.h"
#include "pkcs11/session.h"
#include "share/source/byte_reader.h"
#include "share/source/device_id.h"
#include "share/source/process_mutex.h"
#include "share/source/utils.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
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

// An application's name as stored: up to 32 bytes, ending at the first zero byte when there is one.
std::string StoredName(const char* field) {
    return std::string(field, strnlen(field, QVApplication::kNameField));
}

bool NameEquals(const QVApplication* app, const char* name) {
    return strnlen(name, QVApplication::kNameField + 1) <= QVApplication::kNameField &&
           StoredName(app->m_name) == name;
}

}  // namespace

CDummySlot::HeldLevel::~HeldLevel() {
    if (m_device) m_device->_Release();
}

SlotLockHolder::SlotLockHolder(CDummySlot* device)
    : m_device(device), m_rv(device ? device->Lock() : CKR_ARGUMENTS_BAD) {}

SlotLockHolder::~SlotLockHolder() {
    if (m_rv == CKR_OK) m_device->Unlock();
}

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
      m_idleStamp(0),
      m_lockOwner(0),
      m_lockDepth(0),
      m_gateUsers(0),
      m_resets(0) {
    Reinit(number, readerName);
}

CDummySlot::~CDummySlot() {
    if (m_defaultSlot) {
        Reset();
        delete m_defaultSlot;
        m_defaultSlot = nullptr;
    }
    m_apps.ClearAndDestroy();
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

bool CDummySlot::IsSetUpFor(uint32_t number, const char* accessPath) const {
    return m_pToken && m_number == number && accessPath && std::strcmp(m_accessPath, accessPath) == 0;
}

bool CDummySlot::_HoldsLock() const {
    // The depth is the holder's own word: it is read only once the owner word says the caller holds the lock.
    return m_lockOwner.load() == CurrentThreadTag() && m_lockDepth > 0;
}

CK_RV CDummySlot::_Acquire(bool requireLive) {
    if (_HoldsLock()) {
        if (m_mutex->Lock() != QV_PLAT_OK) return CKR_CANT_LOCK;
        ++m_lockDepth;
        return CKR_OK;
    }
    uint64_t resetsBefore;
    {
        std::lock_guard<std::mutex> gate(m_gate);
        if (!m_mutex) return CKR_CANT_LOCK;
        // A mutex object without its set is what a reset leaves: the token has gone.
        if (m_mutex->GetId() == -1) return requireLive ? CKR_TOKEN_NOT_PRESENT : CKR_CANT_LOCK;
        ++m_gateUsers;
        resetsBefore = m_resets;
    }
    int rc = m_mutex->Lock();
    bool reset;
    {
        std::lock_guard<std::mutex> gate(m_gate);
        reset = m_resets != resetsBefore;
    }
    // Reset while this thread waited: the driver and the slots it was after are gone. The mutex is given
    // back before the reset may forget or remove its set.
    if (reset && rc == QV_PLAT_OK) m_mutex->Unlock();
    {
        std::lock_guard<std::mutex> gate(m_gate);
        --m_gateUsers;
    }
    m_gateFree.notify_all();
    if (reset) return CKR_TOKEN_NOT_PRESENT;
    if (rc != QV_PLAT_OK) return CKR_CANT_LOCK;
    m_lockOwner.store(CurrentThreadTag());
    m_lockDepth = 1;
    return CKR_OK;
}

CK_RV CDummySlot::_Release() {
    if (!_HoldsLock()) return CKR_CANT_LOCK;
    // The owner word is cleared before the set is freed: the next holder writes its own.
    if (--m_lockDepth == 0) m_lockOwner.store(0);
    return m_mutex->Unlock() == QV_PLAT_OK ? CKR_OK : CKR_CANT_LOCK;
}

CK_RV CDummySlot::Initialize(const char* szAccessPath, CK_ULONG deviceType) {
    if (!szAccessPath || !*szAccessPath) return CKR_ARGUMENTS_BAD;
    StrCopyBounded(m_accessPath, sizeof m_accessPath, szAccessPath);
    m_type = static_cast<uint32_t>(deviceType);
    m_present = 0;
    m_recognized = 0;

    {
        std::lock_guard<std::mutex> gate(m_gate);
        if (!m_mutex) m_mutex = new CProcessMutex();
        if (m_mutex->GetId() == -1) {
            std::string name = MutexName(m_accessPath);
            // Another process may create the set between our open and our create: then open it after all.
            if (m_mutex->Open(name.c_str()) != QV_PLAT_OK && m_mutex->Create(name.c_str()) != QV_PLAT_OK &&
                m_mutex->Open(name.c_str()) != QV_PLAT_OK)
                return CKR_CANT_LOCK;
        }
    }
    HeldLevel hold(_Acquire(false) == CKR_OK ? this : nullptr);

    if (deviceType == qvdev::kMakerDeviceType) {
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

std::string CDummySlot::MutexName(const char* pIdentifier) {
    return DeviceIdFromPath(pIdentifier ? pIdentifier : "");
}

CK_RV CDummySlot::Reset() {
    // A removal holds the lock already (it waited for the call in flight); any other caller waits for it here.
    if (!_HoldsLock() && m_mutex) _Acquire(false);
    --m_processCount;
    {
        std::lock_guard<std::mutex> gate(m_gate);
        ++m_resets;
    }
    delete m_pToken;
    m_pToken = nullptr;
    Reinit(0, nullptr);

    if (!m_mutex) return CKR_OK;
    if (_HoldsLock()) {
        uint32_t levels = m_lockDepth;
        m_lockDepth = 0;
        m_lockOwner.store(0);
        while (levels--) m_mutex->Unlock();
    }
    // Threads of this process that waited for the device take the mutex in turn, see the reset and give it
    // back; only then may its set be forgotten or removed.
    std::unique_lock<std::mutex> gate(m_gate);
    m_gateFree.wait(gate, [this] { return m_gateUsers == 0; });
    if (m_processCount > 0 || m_mutex->Close() != QV_PLAT_OK)
        m_mutex->SetId(-1);  // other processes still use the device
    return CKR_OK;
}

int CDummySlot::_ReadDirectory(QVDev* aDev, bool mfSelected, uint32_t readLength, const uint8_t* listing,
                               uint32_t listingLen) {
    uint8_t directory[appdir::kFileSize] = {};
    bool read = mfSelected && m_pToken->SelectFileEx(appdir::kFileId) == CKR_OK;
    if (read) {
        if (readLength == 0) readLength = std::min<uint32_t>(g_lastSelectedFileSize.load(), appdir::kFileSize);
        read = readLength > 0 && m_pToken->cmdReadBinary(appdir::kFileId, directory, 0, readLength) == CKR_OK;
    }

    // The index byte names the application's slot id and folder: one outside 1 to 6, or one an earlier entry
    // has, would put a slot into another device's range or give one id two slots, so such an entry gets none.
    bool indexTaken[appdir::kEntries + 1] = {};
    if (read) {
        for (uint32_t i = 0; i < appdir::kEntries; ++i) {
            uint8_t index = directory[i * appdir::kEntrySize];
            if (index >= 1 && index <= appdir::kEntries) indexTaken[index] = true;
        }
    }

    // Folders that the directory no longer names are deleted. Only against a directory that was read: an
    // unreadable one would name none and take every application with it.
    if (listing && read) {
        ByteReader records(listing, listingLen);
        const uint8_t* record;
        while (records.bytes(record, appdir::kListingRecord)) {
            uint8_t number = record[1];
            if (record[0] != appdir::kListingFolder || number < 1 || number > appdir::kEntries) continue;
            if (indexTaken[number]) continue;
            // A folder that stays ends the enumeration with nothing read: the list stays empty, the flags 0.
            if (m_pToken->DeleteFile(1, static_cast<uint16_t>(appdir::kFolderBase + number)) != CKR_OK) return 0;
        }
    }

    int count = 0;
    bool slotGiven[appdir::kEntries + 1] = {};
    ByteReader entries(directory, read ? sizeof directory : 0);
    uint8_t index;
    while (entries.u8(index)) {
        QVApplication* app = new QVApplication();
        const uint8_t* name = nullptr;
        entries.bytes(name, QVApplication::kNameField);
        entries.u8(app->m_flag);
        if (index != 0) {
            app->m_index = index;
            std::memcpy(app->m_name, name, QVApplication::kNameField);
            if (index <= appdir::kEntries && !slotGiven[index]) {
                slotGiven[index] = true;
                app->m_slot = new CSlot(6 * (m_number - 1) + index, StoredName(app->m_name).c_str());
                ++count;
            }
        }
        m_apps.Append(app);
    }

    uint8_t oemId[4];
    GetOEM_ID(oemId);
    m_pToken->CheckFirmwareVersion();
    if (count && aDev) aDev->SetAppCount(static_cast<uint8_t>(count));
    return count;
}

void CDummySlot::_ForgetApplications() {
    m_curApp = kNoApplication;
    m_recognized = 0;
    m_present = 0;
    m_apps.ClearAndDestroy();
}

int CDummySlot::EnumApplication(QVDev* aDev, bool reread) {
    assert(aDev);
    if (!reread) {
        for (QVApplication* app = m_apps.First(); app; app = m_apps.Next(app))
            if (app->m_slot) return 1;
        return 0;
    }
    _ForgetApplications();
    if (!m_pToken) return 0;
    bool mfSelected = m_pToken->SelectFileEx(appdir::kMasterFile) == CKR_OK;
    return _ReadDirectory(aDev, mfSelected, 0, nullptr, 0);
}

int CDummySlot::EnumApplication_with_repair(QVDev* aDev) {
    assert(aDev);
    _ForgetApplications();
    if (!m_pToken) return 0;
    bool mfSelected = m_pToken->SelectFileEx(appdir::kMasterFile) == CKR_OK;
    uint8_t listing[appdir::kListingSize] = {};
    uint32_t listingLen = sizeof listing;
    if (m_pToken->ListDirectory(listing, &listingLen) != 0) return 0;
    listingLen = std::min<uint32_t>(listingLen, sizeof listing);
    return _ReadDirectory(aDev, mfSelected, appdir::kFileSize, listing, listingLen);
}

uint64_t CDummySlot::SelectApplication(QVDev* aDev, const char* name) {
    assert(aDev);
    if (!m_pToken) return kNoApplication;
    QVApplication* chosen = nullptr;
    for (QVApplication* app = m_apps.First(); app && !chosen; app = m_apps.Next(app)) {
        if (name ? NameEquals(app, name) : (app->m_name[0] != 0 && app->m_slot != nullptr)) chosen = app;
    }
    if (!chosen) return kNoApplication;
    // The token knows the application by the first 16 bytes of its name field.
    if (m_pToken->SelectApplication(reinterpret_cast<const uint8_t*>(chosen->m_name), 16) != CKR_OK)
        return kNoApplication;
    if (!chosen->m_slot) return kNoApplication;
    if (chosen->m_slot->Initialize(m_pToken, m_accessPath, m_type) != CKR_OK) {
        if (aDev) aDev->SetSelectedApp(static_cast<uint8_t>(kNoApplication));
        return kNoApplication;
    }
    if (aDev) aDev->SetSelectedApp(static_cast<uint8_t>(chosen->m_index));
    return chosen->m_index;
}

QVApplication* CDummySlot::FindApplication(const char* name) {
    if (name) {
        for (QVApplication* app = m_apps.First(); app; app = m_apps.Next(app))
            if (NameEquals(app, name)) return app;
        return nullptr;
    }
    // Only indexes that give a slot count: an entry the enumeration refused must not push the new one out of
    // the device's six slot ids.
    uint64_t highest = 0;
    for (QVApplication* app = m_apps.First(); app; app = m_apps.Next(app)) {
        if (app->m_index == 0) {
            if (highest + 1 > appdir::kEntries) return nullptr;
            app->m_index = highest + 1;
            return app;
        }
        if (app->m_index <= appdir::kEntries && app->m_index > highest) highest = app->m_index;
    }
    return nullptr;
}

CK_RV CDummySlot::FindTokenBySlotID(CK_SLOT_ID slotId, CSlot** slot) {
    CK_RV rv = _Acquire(true);
    if (rv != CKR_OK) return rv;
    HeldLevel hold(this);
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
    CK_RV rv = _Acquire(true);
    if (rv != CKR_OK) return rv;
    if (CheckIdleTimeout() != 1) {
        TouchIdleTime();
        return CKR_OK;
    }
    // A failure answered here leaves the device unlocked: holders release only a lock that was granted.
    CSlot* slot = GetCurrentSlot();
    rv = !slot ? CKR_SLOT_ID_INVALID : (!slot->IsTokenReady() || !slot->IsStoreOpen()) ? CKR_TOKEN_NOT_PRESENT : CKR_OK;
    if (rv != CKR_OK) {
        _Release();
        return rv;
    }
    // Idle too long: the slot is logged out before the call runs, and every session of it is public again,
    // so that nothing private is served from the cache of a login that has ended.
    m_idle = 0;
    _IdleLogout(slot);
    return CKR_OK;
}

CK_RV CDummySlot::Unlock() {
    if (!_HoldsLock()) return CKR_CANT_LOCK;
    TouchIdleTime();
    return _Release();
}

int CDummySlot::CheckIdleTimeout() {
    if (!m_present) return 2;
    CSlot* slot = GetCurrentSlot();
    if (!slot) return CKR_SLOT_ID_INVALID;
    if (!slot->IsTokenReady() || !slot->IsStoreOpen()) return CKR_TOKEN_NOT_PRESENT;
    CK_ULONG timeoutMs = _IdleTimeoutMs(slot);
    if (timeoutMs == 0 || !m_idle) return 2;
    return difftime(time(nullptr), m_idleStamp) > static_cast<double>(timeoutMs / 1000) ? 1 : 0;
}

void CDummySlot::TouchIdleTime() {
    if (!m_present) return;
    CSlot* slot = GetCurrentSlot();
    if (!slot || !slot->IsTokenReady() || !slot->IsStoreOpen()) return;
    uint32_t state = slot->GetLoginState();
    if (state != CSlot::kSOLoggedIn && state != CSlot::kUserLoggedIn) {
        m_idle = 0;
        return;
    }
    if (_IdleTimeoutMs(slot) == 0) return;
    m_idleStamp = time(nullptr);
    m_idle = 1;
}

CK_RV CDummySlot::GetOEM_ID(uint8_t* _oemid) {
    assert(m_pToken && _oemid);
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

uint32_t CDummySlot::MatchName(const char* name) {
    // The whole name, ignoring case, against the reader name up to its backslash: "... 1" must not find
    // device 10.
    if (!name) return 0;
    size_t len = std::strcspn(m_readerName, "\\");
    if (std::strlen(name) != len || strncasecmp(name, m_readerName, len) != 0) return 0;
    return m_number;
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

void CDummySlot::SetStoreProcessCount(int32_t count) {
    for (QVApplication* app = m_apps.First(); app; app = m_apps.Next(app))
        if (app->m_slot && app->m_slot->GetStore()) app->m_slot->GetStore()->SetProcessCount(count);
}

CK_ULONG CDummySlot::_IdleTimeoutMs(CSlot* slot) {
    CK_ULONG timeoutMs = 0;
    if (!slot->GetStore() || slot->GetStore()->GetTimeOut(&timeoutMs) != CKR_OK) return 0;
    return timeoutMs;
}

void CDummySlot::_IdleLogout(CSlot* slot) {
    slot->Logout();
    QVCSP11Env::GetInstance()->GetSessionManager()->SetSlotState(slot->GetSlotID(), SessionStateWord::kROPublic);
}
