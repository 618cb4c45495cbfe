// Applications: an SKF application is one application folder of the token, listed by name in its application
// directory, and one PKCS#11 slot of the device. Opening or creating one selects it on the token, makes it the
// device's current application and opens a read-write session on its slot: that session's handle is the
// HAPPLICATION, kept in the slot's m_hApplication.
#include <cstring>
#include <memory>
#include <string>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "device/qvdev.h"
#include "share/source/byte_order.h"
#include "share/source/utils.h"
#include "skf/skf_frame.h"
#include "skf/skf_imp.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "token/tokenM7.h"

namespace {

constexpr size_t kMaxAppName = 30;
constexpr size_t kMinPin = 6;
constexpr size_t kMaxPin = 16;
constexpr DWORD kMaxRetryCount = 15;
constexpr uint32_t kAreaSize = 15000;
constexpr uint8_t kFileEntries = 32;
// Given to the token's application creation as the numbers of RSA pairs and SM2 keys the folder holds.
constexpr uint8_t kRsaPairs = 7;
constexpr uint8_t kSm2Keys = 11;
constexpr uint32_t kNewTokenFlags = 0x0088040Cu;  // both PINs to be changed, initialised, login required
constexpr size_t kStoreHeaderLen = 114;

bool IsRights(DWORD rights) {
    return rights == SECURE_NEVER_ACCOUNT || rights == SECURE_ADM_ACCOUNT || rights == SECURE_USER_ACCOUNT ||
           rights == SECURE_ANYONE_ACCOUNT;
}

bool IsPin(const char* pin) {
    const size_t len = SkfTextLen(pin, kMaxPin);
    return pin && len >= kMinPin && len <= kMaxPin;
}

size_t StoredNameLen(const QVApplication* app) {
    return strnlen(app->m_name, QVApplication::kNameField);
}

bool HasName(const QVApplication* app, const char* name) {
    const size_t len = StoredNameLen(app);
    return SkfTextLen(name, QVApplication::kNameField) == len && std::memcmp(app->m_name, name, len) == 0;
}

// A text in a fixed field, blank-padded.
void PutPadded(ByteWriter& w, const char* text, size_t width) {
    const size_t len = strnlen(text, width);
    w.bytes(text, len);
    w.fill(' ', width - len);
}

// The first 114 bytes of the new application's store file 0xA001.
ULONG BuildStoreHeader(CTokenBase* token, uint8_t* header) {
    uint8_t version[32] = {0};
    uint8_t firmware[2] = {1, 0};
    if (token->GetVersionInfo(version) == CKR_OK) {
        firmware[0] = static_cast<uint8_t>(version[12] >> 4);
        firmware[1] = static_cast<uint8_t>(version[12] & 0x0F);
    }
    uint8_t serial[8] = {0};
    if (token->GetSerialNumber(serial) != CKR_OK) return SAR_FAIL;
    char serialHex[2 * sizeof serial + 1];
    uint32_t hexLen = sizeof serialHex;
    if (!HexEncode(serial, sizeof serial, serialHex, &hexLen)) return SAR_FAIL;

    const QVProductConfig& config = QVCSP11Env::ProductConfig();
    ByteWriter w(header, kStoreHeaderLen);
    w.bytes("QVFS", 4);
    w.u16be(config.formatVersion);
    w.bytes(config.deviceCode, sizeof config.deviceCode);
    PutPadded(w, config.defaultTokenLabel, 32);
    PutPadded(w, config.model, 16);
    w.bytes(serialHex, 2 * sizeof serial);
    w.u32le(kNewTokenFlags);
    w.u32le(config.userPinMaxLen);
    w.u32le(config.userPinMinLen);
    w.u32le(kAreaSize);
    w.u32le(kAreaSize);
    w.u8(60);  // public directory entries
    w.u8(30);  // private directory entries
    w.u8(kRsaPairs);
    w.u8(kSm2Keys);
    w.u32le(0);  // idle time-out
    w.u8(1);     // hardware version 1.0
    w.u8(0);
    w.bytes(firmware, sizeof firmware);
    w.fill(0, 8);
    return w.ok() && w.size() == kStoreHeaderLen ? SAR_OK : SAR_FAIL;
}

// Selects the application by name, makes it the device's current one and hands out its SKF session, opening
// one when the slot has none. The caller holds the device lock.
ULONG OpenSelected(SkfDevice& dev, QVDev* record, const char* name, HAPPLICATION* phApplication) {
    CDummySlot& device = dev.device();
    const uint64_t index = device.SelectApplication(record, name);
    if (index < 1 || index == CDummySlot::kNoApplication) return SAR_FAIL;
    device.SetCurAppIndex(index);
    SkfEnv().SyncDevices();

    QVApplication* app = device.FindApplication(name);
    if (!app || !app->m_slot) return SAR_FAIL;
    CSlot* slot = app->m_slot;
    if (slot->GetApplicationHandle() == 0) {
        const CK_SLOT_ID slotId = 6 * (device.GetDeviceNumber() - 1) + index;
        CK_SESSION_HANDLE handle = 0;
        if (SkfEnv().GetSessionManager()->OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, &handle) !=
            CKR_OK)
            return SAR_FAIL;
        slot->SetApplicationHandle(handle);
    }
    *phApplication = SkfHandleOf(slot->GetApplicationHandle());
    return SAR_OK;
}

// What every function here starts with: the device-handle test, the device record and the device lock. The
// records are rebuilt under the environment mutex, which comes before the device lock and may be taken under
// it by others: the record is copied under the mutex alone, and the functions work on the copy (what they
// note in a record is this process's own, as the list's copy is).
class DeviceRecord {
public:
    explicit DeviceRecord(DEVHANDLE hDev) : m_dev(hDev, SkfDevCheck::kUsable) {}

    ULONG Reach() {
        if (m_dev.rv() != SAR_OK) return m_dev.rv();
        uint8_t bytes[qvdev::kRecordSize];
        {
            CProcessMutex* mutex = SkfEnv().GetMutex();
            if (mutex->Lock() != QV_PLAT_OK) return SAR_UNKNOWNERR;
            ProcessMutexHolder hold(mutex);
            QVDev* shared = m_dev.record();
            if (!shared) return SAR_DEVICE_REMOVED;
            QVDev::toString(shared, bytes, sizeof bytes);
        }
        ULONG sar = m_dev.Lock();
        if (sar != SAR_OK) return sar;
        m_record.reset(QVDev::RealDev(bytes, sizeof bytes));
        return m_record ? SAR_OK : SAR_DEVICE_REMOVED;
    }
    SkfDevice& dev() { return m_dev; }
    CDummySlot& device() { return m_dev.device(); }
    QVDev* record() const { return m_record.get(); }

private:
    SkfDevice m_dev;
    std::unique_ptr<QVDev> m_record;
};

}  // namespace

ULONG _SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                             LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                             HAPPLICATION* phApplication) {
    if (AppCreateFlag.load() != 1) return SAR_FAIL;
    const size_t nameLen = SkfTextLen(szAppName, kMaxAppName);
    if (!hDev || nameLen == 0 || nameLen > kMaxAppName || !phApplication || !IsPin(szAdminPin) ||
        !IsPin(szUserPin) || dwAdminPinRetryCount == 0 || dwAdminPinRetryCount > kMaxRetryCount ||
        dwUserPinRetryCount == 0 || dwUserPinRetryCount > kMaxRetryCount || !IsRights(dwCreateFileRights))
        return SAR_INVALIDPARAMERR;

    DeviceRecord reach(hDev);
    ULONG sar = reach.Reach();
    if (sar != SAR_OK) return sar;
    SkfDevice& dev = reach.dev();
    QVDev* record = reach.record();
    CDummySlot& device = reach.device();

    if (device.FindApplication(szAppName)) return SAR_APPLICATION_EXISTS;
    // One application per device through this interface.
    if (device.EnumApplication(record, false)) return SAR_NO_ROOM;
    QVApplication* entry = device.FindApplication(nullptr);
    if (!entry) return SAR_NO_ROOM;

    CTokenM7* token = dynamic_cast<CTokenM7*>(dev.token());
    if (!token) return SAR_DEVICE_REMOVED;
    const uint32_t created = token->CreateApplication(
        szAppName, token->AppFolderId(static_cast<uint32_t>(entry->m_index)), kRsaPairs, kSm2Keys,
        static_cast<uint8_t>(dwUserPinRetryCount), reinterpret_cast<const uint8_t*>(szUserPin),
        static_cast<uint32_t>(std::strlen(szUserPin)), static_cast<uint8_t>(dwAdminPinRetryCount),
        reinterpret_cast<const uint8_t*>(szAdminPin), static_cast<uint32_t>(std::strlen(szAdminPin)),
        dwCreateFileRights);
    if (created != 0) {
        entry->m_index = 0;
        return created;
    }

    // From here on a failure leaves on the token what was made so far; the next deletion's repair removes a
    // folder that the application directory does not name.
    uint8_t header[kStoreHeaderLen];
    sar = BuildStoreHeader(token, header);
    if (sar != SAR_OK) return sar;
    AUX_INIT_TOKEN_LOWLEVL_PKI init;
    std::memset(&init, 0, sizeof init);
    init.ulPublicAreaSize = kAreaSize;
    init.ulPrivateAreaSize = kAreaSize;
    if (token->SetupApplication(&init, header) != 0) return SAR_FAIL;
    if (token->CreateDataFile(szAppName, 0, static_cast<uint8_t>(dwUserPinRetryCount),
                              static_cast<uint8_t>(dwAdminPinRetryCount), kFileEntries, dwCreateFileRights) != 0)
        return SAR_FAIL;
    if (token->AddAppDirEntry(szAppName) != 0) return SAR_FAIL;

    if (!device.GetToken()) return SAR_DEVICE_REMOVED;
    device.EnumApplication(record, true);
    return OpenSelected(dev, record, szAppName, phApplication);
}

ULONG _SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    if (!hDev || !pulSize) return SAR_INVALIDPARAMERR;
    DeviceRecord reach(hDev);
    ULONG sar = reach.Reach();
    if (sar != SAR_OK) return sar;

    std::string names;
    DList<QVApplication>& apps = reach.device().GetApplications();
    for (QVApplication* app = apps.First(); app; app = apps.Next(app)) {
        if (app->m_index == 0) continue;
        names.append(app->m_name, StoredNameLen(app));
        names.push_back('\0');
    }
    names.push_back('\0');
    return SkfPutBytes(names.data(), static_cast<ULONG>(names.size()), szAppName, pulSize,
                       SkfShortBuffer::kKeepSize);
}

ULONG _SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    if (!hDev || !szAppName) return SAR_INVALIDPARAMERR;
    DeviceRecord reach(hDev);
    ULONG sar = reach.Reach();
    if (sar != SAR_OK) return sar;
    SkfDevice& dev = reach.dev();
    QVDev* record = reach.record();
    CDummySlot& device = reach.device();

    // The application's SKF session ends first (the lock is recursive, so closing it takes it once more).
    DList<QVApplication>& apps = device.GetApplications();
    for (QVApplication* app = apps.First(); app; app = apps.Next(app)) {
        if (!app->m_slot || !HasName(app, szAppName)) continue;
        CK_SESSION_HANDLE handle = app->m_slot->GetApplicationHandle();
        if (handle) _SKF_CloseApplication(SkfHandleOf(handle));
        break;
    }

    device.EnumApplication_with_repair(record);
    QVApplication* app = device.FindApplication(szAppName);
    if (!app) return SAR_APPLICATION_NOT_EXISTS;
    CTokenM7* token = dynamic_cast<CTokenM7*>(dev.token());
    if (!token) return SAR_DEVICE_REMOVED;
    if (token->DeleteFile(1, token->AppFolderId(static_cast<uint32_t>(app->m_index))) != CKR_OK) return SAR_FAIL;
    if (token->RemoveAppDirEntry(szAppName) != 0) return SAR_FAIL;
    device.EnumApplication(record, true);
    AppCreateFlag.store(1);
    return SAR_OK;
}

ULONG _SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    if (!hDev || !szAppName || !phApplication) return SAR_INVALIDPARAMERR;
    DeviceRecord reach(hDev);
    ULONG sar = reach.Reach();
    if (sar != SAR_OK) return sar;
    SkfDevice& dev = reach.dev();
    QVDev* record = reach.record();
    if (!dev.device().FindApplication(szAppName)) return SAR_APPLICATION_NOT_EXISTS;
    return OpenSelected(dev, record, szAppName, phApplication);
}

ULONG _SKF_CloseApplication(HAPPLICATION hApplication) {
    SkfAppCheck check;
    check.ownSession = false;
    SkfApp app(hApplication, check);
    if (app.rv() != SAR_OK) return app.rv();
    DList<QVApplication>& apps = app.device().GetApplications();
    for (QVApplication* entry = apps.First(); entry; entry = apps.Next(entry)) {
        if (!entry->m_slot || entry->m_slot->GetApplicationHandle() != app.handle()) continue;
        SkfEnv().GetSessionManager()->CloseSession(app.handle());
        entry->m_slot->SetApplicationHandle(0);
    }
    return SAR_OK;
}
