// The maker operations and their table. Each operation addresses a slot by its PKCS#11 slot id and finds it
// with the lookup steps of the PKCS#11 functions (device, slot, device lock), without a session. Every
// operation turns an exception that escapes its work into CKR_GENERAL_ERROR; the device lock and whatever
// else the work holds on its stack is released on the way out.
#include "pkcs11/p11_aux.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "pkcs11/p11_call.h"
#include "pkcs11/p11_imp.h"
#include "share/source/process_mutex.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "slot/slot_event.h"
#include "token/tokenbase.h"

namespace {

// Name of the slot that stands in for an application a blank token does not have yet.
const char kStandInSlotName[] = "CORVANE RUR";
// Sizes of what two operations hand out.
constexpr CK_ULONG kIdleStatusLen = 4;
constexpr uint32_t kFingerStateLen = 32;

template <class Work>
auto Guarded(Work work) -> decltype(work()) {
    try {
        return work();
    } catch (...) {
        return static_cast<decltype(work())>(CKR_GENERAL_ERROR);
    }
}

// The slot serves the store operations only with a token and an open store.
bool IsReady(const CSlot& slot) {
    return slot.IsTokenReady() && slot.IsStoreOpen() && slot.GetToken() && slot.GetStore();
}

// ---- low-level initialisation ----

// A new file system on the token: the device reads its applications as it does when the token arrives,
// selects the first one, rewrites its slot-table words and wakes the slot-event waiters, so that the new
// application serves its slot id without a re-plug. The environment mutex comes before the device lock, as
// everywhere; the device is looked up again under it, since the token may have left meanwhile.
void ReadApplicationsAgain(CK_SLOT_ID slotId) {
    QVCSP11Env& env = P11Call::env();
    if (env.GetMutex()->Lock() != QV_PLAT_OK) return;
    ProcessMutexHolder envHold(env.GetMutex());
    CDummySlot* device = nullptr;
    if (env.FindDummySlot(slotId, &device) != CKR_OK) return;
    SlotLockHolder deviceHold(device);
    if (deviceHold.rv() != CKR_OK) return;

    if (env.GetCurrentDevList() != CKR_OK) return;
    QVDev* record = env.GetDevice(static_cast<uint8_t>(device->GetDeviceNumber()));
    if (!record) return;
    if (device->EnumApplication(record, true) > 0) device->SetCurAppIndex(device->SelectApplication(record, nullptr));
    env.SetCurrentDevList();
    env.GetP11Env()->_SynchroSlots(device, 1);
    env.GetP11Env()->PostSlotEvent();
}

CK_RV LowLevelInit(CK_SLOT_ID slotId, const AUX_INIT_TOKEN_LOWLEVL_PKI* record) {
    if (!record) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;  // watched by the announcement, which ends after everything else
    std::optional<SlotEventMessage> announce;
    {
        // The slot is looked up under the device lock, so that it cannot change between lookup and use. A
        // failed slot lookup is no failure here: a blank token has no application to serve the id. Nor is the
        // device's default slot, which answers for every other id of the device: it must not keep the new
        // application's store.
        P11Call call(P11SlotId{slotId}, P11Steps::kDeviceLock);
        if (call.rv() != CKR_OK) return call.rv();
        CDummySlot& device = call.device();
        CSlot* slot = nullptr;
        if (device.FindTokenBySlotID(slotId, &slot) != CKR_OK || slot == device.GetDefaultSlot()) slot = nullptr;

        announce.emplace(static_cast<uint32_t>(slotId), kEvLowLevelInitBegin, 0, &rv, kEvLowLevelInitDone, 0,
                         kEvLowLevelInitFailed, 0);
        std::unique_ptr<CSlot> standIn;
        if (!slot) {
            standIn.reset(new (std::nothrow) CSlot(slotId, kStandInSlotName));
            if (!standIn) return rv = CKR_HOST_MEMORY;
            // A token without a file system has no store to open: only the binding to the token counts.
            (void)standIn->Initialize(device.GetToken(), device.GetAccessPath(), device.GetDeviceType());
            slot = standIn.get();
        }
        rv = slot->LowLevelInitToken(record);
    }
    if (rv == CKR_OK) ReadApplicationsAgain(slotId);
    return rv;
}

CK_RV E_LowLevelPKIInitToken(CK_SLOT_ID slotID, AUX_INIT_TOKEN_LOWLEVL_PKI_PTR pInitParam) {
    return Guarded([&] { return LowLevelInit(slotID, pInitParam); });
}

// ---- label, PIN information, slot events ----

CK_RV E_SetTokenLabel(CK_SLOT_ID slotID, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                      CK_UTF8CHAR_PTR pLabel) {
    return Guarded([&] {
        if (!pLabel) return CKR_ARGUMENTS_BAD;
        P11Call call(P11SlotId{slotID});
        if (call.rv() != CKR_OK) return call.rv();
        return call.slot().SetTokenLabel(userType, pPin, ulPinLen, reinterpret_cast<const char*>(pLabel));
    });
}

CK_RV E_GetPinInfo(CK_SLOT_ID slotID, AUX_PIN_INFO_PTR pPinInfo) {
    return Guarded([&] {
        if (!pPinInfo) return CKR_ARGUMENTS_BAD;
        P11Call call(P11SlotId{slotID});
        if (call.rv() != CKR_OK) return call.rv();
        CTokenBase* token = call.slot().GetToken();
        if (!token) return CKR_TOKEN_NOT_PRESENT;
        return token->GetPinInfo(pPinInfo);
    });
}

CK_RV E_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent, CK_VOID_PTR pReserved1,
                         CK_VOID_PTR pReserved2) {
    return Guarded([&] { return _WaitSlotEvent(flags, pSlot, pEvent, pReserved1, pReserved2); });
}

// ---- idle auto-logout ----

CK_RV E_SetTimeOut(CK_SLOT_ID slotID, CK_ULONG ulTimeOutMs) {
    return Guarded([&] {
        P11Call call(P11SlotId{slotID}, P11Steps::kLockSlot);
        if (call.rv() != CKR_OK) return call.rv();
        if (!IsReady(call.slot())) return CKR_TOKEN_NOT_PRESENT;
        return call.slot().GetStore()->SetTimeOut(ulTimeOutMs);
    });
}

CK_RV E_GetTimeOut(CK_SLOT_ID slotID, CK_ULONG_PTR pulTimeOutMs) {
    return Guarded([&] {
        if (!pulTimeOutMs) return CKR_ARGUMENTS_BAD;
        P11Call call(P11SlotId{slotID}, P11Steps::kLockSlot);
        if (call.rv() != CKR_OK) return call.rv();
        if (!IsReady(call.slot())) return CKR_TOKEN_NOT_PRESENT;
        return call.slot().GetStore()->GetTimeOut(pulTimeOutMs);
    });
}

// The idle status is read without the device lock: taking it would itself end an expired login.
CK_RV E_GetTimeOutStatus(CK_SLOT_ID slotID, CK_BYTE kind, CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulBufferLen) {
    return Guarded([&] {
        if (kind == 0 || !pulBufferLen) return CKR_ARGUMENTS_BAD;
        if (!pBuffer) {
            *pulBufferLen = kIdleStatusLen;
        } else if (*pulBufferLen < kIdleStatusLen) {
            *pulBufferLen = kIdleStatusLen;
            return CKR_BUFFER_TOO_SMALL;
        }
        P11Call call(P11SlotId{slotID}, P11Steps::kDevice);
        if (call.rv() != CKR_OK) return call.rv();
        CSlot* slot = nullptr;
        CK_RV rv = call.device().FindTokenBySlotID(slotID, &slot);
        if (rv != CKR_OK) return rv;
        if (!IsReady(*slot)) return CKR_TOKEN_NOT_PRESENT;
        const uint32_t status = static_cast<uint32_t>(call.device().CheckIdleTimeout());
        if (pBuffer) std::memcpy(pBuffer, &status, kIdleStatusLen);
        return CKR_OK;
    });
}

// ---- fingerprints ----

// Runs one token-driver call for the slot id under the device lock.
template <class Work>
CK_RV WithToken(CK_SLOT_ID slotId, Work work) {
    return Guarded([&] {
        P11Call call(P11SlotId{slotId});
        if (call.rv() != CKR_OK) return call.rv();
        CTokenBase* token = call.slot().GetToken();
        if (!token) return CKR_TOKEN_NOT_PRESENT;
        return work(*token);
    });
}

// The token's map of enrolled places: a length query (no buffer) or a buffer of at least 32 bytes.
CK_RV E_GetFingerInfo(CK_SLOT_ID slotID, CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulBufferLen) {
    if (!pulBufferLen) return CKR_ARGUMENTS_BAD;
    return WithToken(slotID, [&](CTokenBase& token) {
        if (!pBuffer || *pulBufferLen < kFingerStateLen) {
            CK_RV rv = pBuffer ? CKR_BUFFER_TOO_SMALL : CKR_OK;
            *pulBufferLen = kFingerStateLen;
            return rv;
        }
        uint8_t state[kFingerStateLen] = {0};
        uint32_t stateLen = kFingerStateLen;
        CK_RV rv = token.GetFingerState(state, &stateLen);
        if (rv != CKR_OK) return rv;
        std::memcpy(pBuffer, state, kFingerStateLen);
        *pulBufferLen = kFingerStateLen;
        return CKR_OK;
    });
}

CK_RV VerifyFinger(CK_SLOT_ID slotId, CK_ULONG_PTR fingerIdOut, CK_RV (CTokenBase::*verify)(uint32_t*)) {
    return WithToken(slotId, [&](CTokenBase& token) {
        uint32_t fingerId = 0;
        CK_RV rv = (token.*verify)(&fingerId);
        if (rv == CKR_OK && fingerIdOut) *fingerIdOut = fingerId;
        return rv;
    });
}

CK_RV E_VerifyUserFinger(CK_SLOT_ID slotID, CK_ULONG_PTR pulFingerId) {
    return VerifyFinger(slotID, pulFingerId, &CTokenBase::FingerVerifyUser);
}

CK_RV E_VerifySOFinger(CK_SLOT_ID slotID, CK_ULONG_PTR pulFingerId) {
    return VerifyFinger(slotID, pulFingerId, &CTokenBase::FingerVerifySO);
}

CK_RV E_EnrollFinger(CK_SLOT_ID slotID, CK_BYTE bFingerId, CK_BYTE bStep) {
    return WithToken(slotID, [&](CTokenBase& token) {
        uint8_t complete = 0;  // the caller learns the end of an enrolment from the map
        return token.FingerEnrollStep(bFingerId, bStep, &complete);
    });
}

CK_RV E_DeleteFinger(CK_SLOT_ID slotID, CK_BYTE bFingerId) {
    return WithToken(slotID, [&](CTokenBase& token) { return token.FingerDelete(bFingerId); });
}

// Clearing needs a device authentication: it is not asked for when there is nothing to clear.
// The clearing goes through the SKF device functions, which take the environment mutex: it is taken first,
// so that the order stays environment mutex, then device lock (a removal holds the one while it waits for the
// other).
CK_RV E_ClearFinger(CK_SLOT_ID slotID) {
    return Guarded([&] {
        P11Call device(P11SlotId{slotID}, P11Steps::kDevice);
        if (device.rv() != CKR_OK) return device.rv();
        CProcessMutex* envMutex = P11Call::env().GetMutex();
        if (envMutex->Lock() != QV_PLAT_OK) return static_cast<CK_RV>(CKR_CANT_LOCK);
        ProcessMutexHolder holdEnv(envMutex);
        return WithToken(slotID, [&](CTokenBase& token) {
            if (!token.IsFingerEnrolled() && !token.IsFingerEnrolledEx()) return static_cast<CK_RV>(CKR_OK);
            return token.ClearBio();
        });
    });
}

// One byte answers: 1 or 0, or the low byte of a failure.
CK_BYTE E_HasUserFinger(CK_SLOT_ID slotID) {
    bool enrolled = false;
    CK_RV rv = WithToken(slotID, [&](CTokenBase& token) {
        enrolled = token.IsFingerEnrolled();
        return CKR_OK;
    });
    if (rv != CKR_OK) return static_cast<CK_BYTE>(rv & 0xFF);
    return enrolled ? 1 : 0;
}

// ---- reserved entries: they read none of their arguments ----

CK_RV E_Reserved4(CK_VOID_PTR, CK_ULONG, CK_VOID_PTR, CK_ULONG, CK_VOID_PTR, CK_VOID_PTR, CK_VOID_PTR) {
    return CKR_OK;
}
CK_RV E_Reserved8(CK_ULONG, CK_VOID_PTR, CK_ULONG) { return CKR_OK; }
CK_RV E_Reserved9(CK_ULONG, CK_VOID_PTR) { return CKR_OK; }
CK_RV E_Reserved14(CK_ULONG) { return CKR_OK; }
CK_RV E_Reserved15(CK_ULONG, CK_VOID_PTR, CK_ULONG, CK_VOID_PTR, CK_VOID_PTR, CK_ULONG, CK_VOID_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV E_Reserved16(CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

// One table per process, complete before the first call and never written afterwards, so that a caller
// reading it while another thread asks for it never meets an entry cleared for the rewrite.
const AUX_FUNC_LIST kAuxFunctionList = {
    {AUX_VERSION_MAJOR, AUX_VERSION_MINOR},
    E_LowLevelPKIInitToken, E_SetTokenLabel, E_GetPinInfo, E_WaitForSlotEvent, E_Reserved4,
    E_SetTimeOut, E_GetTimeOut, E_GetTimeOutStatus, E_Reserved8, E_Reserved9,
    nullptr, nullptr, nullptr, nullptr, E_Reserved14,
    E_Reserved15, E_Reserved16, E_GetFingerInfo, E_VerifyUserFinger, E_EnrollFinger,
    E_DeleteFinger, E_ClearFinger, E_HasUserFinger, nullptr, E_VerifySOFinger,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

CK_RV _E_GetAuxFunctionList(AUX_FUNC_LIST_PTR_PTR ppAuxFunctionList) {
    if (!ppAuxFunctionList) return CKR_ARGUMENTS_BAD;
    // Callers only read the table; it lives in read-only memory.
    *ppAuxFunctionList = const_cast<AUX_FUNC_LIST*>(&kAuxFunctionList);
    return CKR_OK;
}
