// General-purpose and slot functions: start-up, library information, the slot list, slot information and the
// wait for slot events.
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "pkcs11/p11_call.h"
#include "pkcs11/p11_imp.h"
#include "share/source/utils.h"

namespace {

constexpr CK_VERSION kCryptokiVersion = {2, 20};
constexpr CK_VERSION kLibraryVersion = {1, 20};
constexpr useconds_t kWakePauseUs = 120 * 1000;

// The snapshot of the slot table is the process's, shared by every thread that waits: comparing and updating
// it is one step, so two waiters never report the same change.
std::mutex g_snapshotLock;

bool TakeChange(QVCSP11Env& env, CK_SLOT_ID* slot, CK_ULONG* event) {
    std::lock_guard<std::mutex> hold(g_snapshotLock);
    return env.GetP11Env()->TakeSlotChange(env.GetSlotEventSnapshot(), slot, event);
}

// What a slot id that no present device answers for reports: a removable hardware slot without a token.
void NoDeviceSlotInfo(CK_SLOT_INFO* info) {
    std::memset(info, 0, sizeof *info);
    std::memset(info->slotDescription, ' ', sizeof info->slotDescription);
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
}

}  // namespace

CK_RV _C_Initialize(CK_VOID_PTR) {
    // Locking is always the library's own, so neither the callbacks nor the flags change anything.
    return P11Call::env().Initialize();
}

CK_RV _C_Finalize(CK_VOID_PTR pReserved) {
    if (pReserved) return CKR_ARGUMENTS_BAD;
    P11Call::env().Finalize();
    return CKR_OK;
}

CK_RV _C_GetInfo(CK_INFO_PTR pInfo) {
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    const QVProductConfig& config = QVCSP11Env::ProductConfig();
    pInfo->cryptokiVersion = kCryptokiVersion;
    PadCopyString(pInfo->manufacturerID, config.manufacturer, sizeof pInfo->manufacturerID);
    pInfo->flags = 0;
    PadCopyString(pInfo->libraryDescription, config.libraryDescription, sizeof pInfo->libraryDescription);
    pInfo->libraryVersion = kLibraryVersion;
    return CKR_OK;
}

CK_RV _C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    CP11Env* p11 = P11Call::env().GetP11Env();
    CK_RV rv = p11->CheckInitialized();
    if (rv != CKR_OK) return rv;
    return p11->GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV _C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    P11Call call(P11SlotId{slotID}, P11Steps::kDeviceLock);
    if (call.rv() != CKR_OK) {
        NoDeviceSlotInfo(pInfo);
        return CKR_OK;
    }
    return call.device().GetSlotInfo(slotID, pInfo);
}

CK_RV _WaitSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event, void*, void*) {
    if (!slot || (flags & ~static_cast<CK_FLAGS>(CKF_DONT_BLOCK))) return CKR_ARGUMENTS_BAD;
    QVCSP11Env& env = P11Call::env();
    CP11Env* p11 = env.GetP11Env();
    if (p11->CheckInitialized() != CKR_OK) return CKR_CANT_LOCK;
    const bool block = !(flags & CKF_DONT_BLOCK);
    for (;;) {
        if (p11->IsWaitCancelled()) return CKR_OK;
        // A change already in the table is reported before waiting: one post may announce several slot ids,
        // and a post that came between an earlier comparison and the reset below is not lost.
        if (TakeChange(env, slot, event)) return CKR_OK;
        if (!block) return CKR_NO_EVENT;
        CK_RV rv = p11->WaitSlotEvent();
        if (rv != CKR_OK) return rv;
        usleep(kWakePauseUs);
        if (TakeChange(env, slot, event)) return CKR_OK;
        rv = p11->ResetSlotEvent();
        if (rv != CKR_OK) return rv;
    }
}

CK_RV _C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    if (!pSlot || pReserved) return CKR_ARGUMENTS_BAD;
    CK_SLOT_ID found = 0;
    CK_ULONG event = 0;
    CK_RV rv = _WaitSlotEvent(flags, &found, &event, nullptr, nullptr);
    if (rv == CKR_OK) *pSlot = found;
    return rv;
}
