// Devices: waiting for arrivals and removals, listing, connecting and disconnecting, the liveness query, the
// label and the device information.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "device/qvdev.h"
#include "device/slot_mgr.h"
#include "pkcs11/p11_imp.h"
#include "qv_settings.h"
#include "skf/skf_frame.h"
#include "skf/skf_imp.h"
#include "slot/RealSlot.h"
#include "token/tokenbase.h"

namespace {

// 1 until the first listing of the process has started the environment and waited for the monitor's first
// look at the bus.
std::atomic<uint8_t> g_enumFirstCall{1};
constexpr useconds_t kFirstEnumPauseUs = 2000000;

constexpr size_t kNameListCapacity = 2048;
constexpr size_t kEventNameCapacity = 64;
constexpr size_t kLabelField = 32;
constexpr ULONG kSlotEventBase = 16;  // slot events 0x11 and 0x12 are device events 1 and 2

// The first device, in ascending device number, whose reader name is the given name; the caller holds the
// environment mutex.
CDummySlot* FindDeviceByName(const char* name) {
    CSlotManager* slots = SkfEnv().GetSlotManager();
    for (int number = 1; number <= static_cast<int>(qvdev::kDeviceRecords); ++number) {
        CDummySlot* device = slots->GetDummySlot(number);
        if (device && device->MatchName(name)) return device;
    }
    return nullptr;
}

// Puts an event that the wait took back, so that the next wait reports it again (a caller whose name buffer
// was too small asks once more). The snapshot word only matters as zero or not; a change that came in the
// meantime is left alone.
void KeepEvent(CK_SLOT_ID slotId, CK_ULONG event) {
    if (slotId == 0 || slotId > p11slots::kSlotIds) return;
    std::atomic<uint64_t>& seen = SkfEnv().GetSlotEventSnapshot()[slotId - 1];
    uint64_t now = seen.load();
    const uint64_t before = event == p11slots::kEventArrival ? 0 : (slotId + 5) / 6;
    if ((now == 0) != (before == 0)) seen.compare_exchange_strong(now, before);
}

ULONG DevAuthAlgorithm(uint32_t tokenAlgorithm) {
    switch (tokenAlgorithm) {
    case 0x00:
    case 0x84:
        return SGD_SMS4_ECB;
    case 0x83:
        return SGD_SSF33_ECB;
    default:
        return SGD_SM1_ECB;
    }
}

}  // namespace

ULONG _SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    if (!szDevName || !pulDevNameLen || !pulEvent) return SAR_INVALIDPARAMERR;
    ULONG sar = SkfStart();
    if (sar != SAR_OK) return sar;

    CK_SLOT_ID slotId = 0;
    CK_ULONG event = 0;
    CK_RV rv = _WaitSlotEvent(0, &slotId, &event, nullptr, nullptr);
    if (rv != CKR_OK) return rv;

    // Slot id 0 (a cancelled wait) gives device number 0, which no record has. The records are rebuilt under
    // the environment mutex: the name is taken while it is held.
    const uint32_t number = static_cast<uint32_t>((slotId + 5) / 6);
    char name[kEventNameCapacity] = {0};
    {
        CProcessMutex* mutex = SkfEnv().GetMutex();
        if (mutex->Lock() != QV_PLAT_OK) return SAR_FAIL;
        ProcessMutexHolder hold(mutex);
        QVDev* record = SkfEnv().GetDevice(static_cast<uint8_t>(number));
        if (number == 0 || !record) {
            *pulEvent = 0;
            return SAR_OK;
        }
        std::snprintf(name, sizeof name, "%s %u", record->GetReaderName(), number);
    }
    const ULONG size = static_cast<ULONG>(std::strlen(name)) + 1;
    sar = SkfPutBytes(name, size, szDevName, pulDevNameLen, SkfShortBuffer::kReportSize);
    if (sar != SAR_OK) {
        KeepEvent(slotId, event);
        return sar;
    }
    *pulEvent = static_cast<ULONG>(event - kSlotEventBase);
    return SAR_OK;
}

ULONG _SKF_CancelWaitForDevEvent(void) {
    return SkfEnv().GetP11Env()->CancelWaitSlotEvent();
}

ULONG _SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    if (!pulSize) return SAR_INVALIDPARAMERR;
    if (g_enumFirstCall.load() == 1) {
        ULONG sar = SkfStart();
        if (sar != SAR_OK) return sar;  // the next listing tries again
        usleep(kFirstEnumPauseUs);
        g_enumFirstCall.store(0);
    }

    QVCSP11Env& env = SkfEnv();
    CProcessMutex* mutex = env.GetMutex();
    if (mutex->Lock() != QV_PLAT_OK) return SAR_FAIL;
    ProcessMutexHolder hold(mutex);

    char list[kNameListCapacity] = {0};
    size_t total = 0;
    for (int number = 1; number <= static_cast<int>(qvdev::kDeviceRecords); ++number) {
        CDummySlot* device = env.GetSlotManager()->GetDummySlot(number);
        // A device object whose token was removed keeps its place but names no device any more.
        if (!device || device->GetDeviceNumber() == 0 || (bPresent && !device->IsTokenPresent())) continue;
        // Listed without the reader name's closing backslash.
        const char* reader = device->GetReaderName();
        size_t len = strnlen(reader, kNameListCapacity);
        if (len) --len;
        if (total + len + 2 > sizeof list) break;
        std::memcpy(list + total, reader, len);
        total += len + 1;
    }
    if (total) ++total;  // the closing NUL of the multi-string
    return SkfPutBytes(list, static_cast<ULONG>(total), szNameList, pulSize, SkfShortBuffer::kReportSize);
}

ULONG _SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    if (!szName) return SAR_NAMELENERR;
    if (!phDev) return SAR_INVALIDPARAMERR;
    if (!*szName) return SAR_INDATALENERR;
    *phDev = nullptr;
    ULONG sar = SkfStart();
    if (sar != SAR_OK) return sar;

    QVCSP11Env& env = SkfEnv();
    CProcessMutex* mutex = env.GetMutex();
    if (mutex->Lock() != QV_PLAT_OK) return SAR_FAIL;
    ProcessMutexHolder hold(mutex);
    CDummySlot* device = FindDeviceByName(szName);
    if (!device || !device->IsTokenPresent() || !device->IsTokenRecognized()) return SAR_DEVICE_REMOVED;
    *phDev = device;
    device->SetConnected(1);
    return SAR_OK;
}

ULONG _SKF_DisConnectDev(DEVHANDLE hDev) {
    SkfDevice dev(hDev, SkfDevCheck::kConnected);
    if (dev.rv() != SAR_OK) return dev.rv();
    // Under the device lock, since device set-up and removal rebuild the application list.
    ULONG sar = dev.Lock();
    if (sar != SAR_OK) return sar;
    // Only the SKF application sessions end: sessions the process opened through C_OpenSession stay.
    CP11SessionManager* sessions = SkfEnv().GetSessionManager();
    DList<QVApplication>& apps = dev.device().GetApplications();
    for (QVApplication* app = apps.First(); app; app = apps.Next(app)) {
        if (!app->m_slot) continue;
        CK_SESSION_HANDLE handle = app->m_slot->GetApplicationHandle();
        if (handle) sessions->CloseSession(handle);
        app->m_slot->SetApplicationHandle(0);
    }
    return SAR_OK;
}

ULONG _SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    if (!szDevName || !pulDevState) return SAR_INVALIDPARAMERR;
    QVCSP11Env& env = SkfEnv();
    CProcessMutex* mutex = env.GetMutex();
    if (mutex->Lock() != QV_PLAT_OK) return SAR_FAIL;
    ProcessMutexHolder hold(mutex);
    CDummySlot* device = FindDeviceByName(szDevName);
    if (!device) return SAR_DEVICE_REMOVED;
    CTokenBase* token = device->GetToken();
    if (!device->IsTokenPresent() || !device->IsTokenRecognized() || !token) {
        *pulDevState = DEV_ABSENT_STATE;
        return SAR_OK;
    }
    // A token that answers is there: eight random bytes serve as the probe.
    uint8_t probe[8];
    CK_RV rv = token->GenerateRandom(probe, sizeof probe);
    *pulDevState = rv == CKR_OK ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
    return rv;
}

ULONG _SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    if (!hDev || !szLabel) return SAR_INVALIDPARAMERR;
    const size_t len = SkfTextLen(szLabel, kLabelField);
    if (len == 0 || len >= kLabelField) return SAR_NAMELENERR;
    SkfDevice dev(hDev, SkfDevCheck::kConnectedPresent);
    if (dev.rv() != SAR_OK) return dev.rv();
    ULONG sar = dev.LockWithDriver();
    if (sar != SAR_OK) return sar;
    CTokenBase* token = dev.token();

    uint8_t command[5 + kLabelField] = {0x84, 0xEC, 0x12, 0x00, static_cast<uint8_t>(kLabelField)};
    std::memcpy(command + 5, szLabel, len);
    uint8_t answer[40] = {0};
    uint32_t answerLen = sizeof answer;
    return token->SendRawAPDU(command, sizeof command, answer, &answerLen, 1, qv::settings::kManagementKey,
                              qv::settings::kShortManagementKeyLen);
}

ULONG _SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    if (!pDevInfo) return SAR_INVALIDPARAMERR;
    SkfDevice dev(hDev, SkfDevCheck::kConnectedPresent);
    if (dev.rv() != SAR_OK) return dev.rv();
    ULONG sar = dev.Lock();
    if (sar != SAR_OK) return sar;
    std::memset(pDevInfo, 0, sizeof *pDevInfo);
    CTokenBase* token = dev.token();
    if (!token) return SAR_DEVICE_REMOVED;

    // The fields are written as they are learnt: a query that fails leaves those before it filled in.
    token->FillDevInfoCaps(pDevInfo);
    const char* manufacturer = QVCSP11Env::ProductConfig().manufacturer;
    std::strncpy(pDevInfo->Manufacturer, manufacturer, sizeof pDevInfo->Manufacturer - 1);
    std::strncpy(pDevInfo->Issuer, manufacturer, sizeof pDevInfo->Issuer - 1);
    pDevInfo->Version = {1, 0};
    pDevInfo->HWVersion = {1, 0};
    pDevInfo->FirmwareVersion = {1, 1};

    uint32_t algorithm = 0;
    if (token->GetDevAuthAlgId(&algorithm) != CKR_OK) return SAR_DEVICE_REMOVED;
    pDevInfo->DevAuthAlgId = DevAuthAlgorithm(algorithm);

    uint8_t version[32] = {0};
    if (token->GetVersionInfo(version) != CKR_OK) return SAR_DEVICE_REMOVED;
    pDevInfo->FirmwareVersion = {static_cast<BYTE>(version[12] >> 4), static_cast<BYTE>(version[12] & 0x0F)};

    uint8_t label[kLabelField] = {0x00, 0xCA, 0x01, 0x81, 0x00};
    uint32_t labelLen = sizeof label;
    if (token->SendRawAPDU(label, 5, label, &labelLen, 0, nullptr, 0) != CKR_OK) return SAR_DEVICE_REMOVED;
    std::memcpy(pDevInfo->Label, label, sizeof label);

    // "G" and the 2nd to 7th hexadecimal digits of the serial value.
    uint8_t serial[8] = {0};
    if (token->GetSerialNumber(serial) != CKR_OK) return SAR_DEVICE_REMOVED;
    char digits[2 * sizeof serial + 1];
    for (size_t i = 0; i < sizeof serial; ++i) std::snprintf(digits + 2 * i, 3, "%02X", serial[i]);
    digits[0] = 'G';
    std::memcpy(pDevInfo->SerialNumber, digits, 7);

    uint32_t space = 0;
    if (token->GetTotalSpace(&space) != CKR_OK) return SAR_DEVICE_REMOVED;
    pDevInfo->TotalSpace = space;
    if (token->GetFreeSpace(&space) != CKR_OK) return SAR_DEVICE_REMOVED;
    pDevInfo->FreeSpace = space;
    return SAR_OK;
}

ULONG _SKF_LockDev(DEVHANDLE, ULONG) {
    return SAR_OK;
}

ULONG _SKF_UnlockDev(DEVHANDLE) {
    return SAR_OK;
}

ULONG _SKF_Transmit(DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG*) {
    return SAR_NOTSUPPORTYETERR;
}
