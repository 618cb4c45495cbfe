// Interim body of the slot-event wait, until the PKCS#11 general functions bring theirs (this file then goes).
#include <unistd.h>

#include <mutex>

#include "device/qvcsp11_env.h"
#include "pkcs11.h"

CK_RV _WaitSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event, void*, void*);

namespace {

constexpr useconds_t kWakePauseUs = 120 * 1000;
// Waiting threads share the environment's one snapshot, so taking a change from it is serialised
// here.
std::mutex g_snapshotLock;

bool TakeChange(QVCSP11Env& env, CK_SLOT_ID* slot, CK_ULONG* event) {
    std::lock_guard<std::mutex> hold(g_snapshotLock);
    return env.GetP11Env()->TakeSlotChange(env.GetSlotEventSnapshot(), slot, event);
}

}  // namespace

CK_RV _WaitSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event, void*, void*) {
    if (!slot || (flags & ~static_cast<CK_FLAGS>(CKF_DONT_BLOCK))) return CKR_ARGUMENTS_BAD;
    QVCSP11Env& env = *QVCSP11Env::GetInstance();
    CP11Env* p11 = env.GetP11Env();
    if (p11->CheckInitialized() != CKR_OK) return CKR_CANT_LOCK;
    const bool block = !(flags & CKF_DONT_BLOCK);
    for (;;) {
        // CKR_OK here comes from a cancelled wait, without a change having been taken.
        if (p11->IsWaitCancelled()) return CKR_OK;
        if (TakeChange(env, slot, event)) return CKR_OK;
        if (!block) return CKR_NO_EVENT;
        CK_RV rv = p11->WaitSlotEvent();
        if (rv != CKR_OK) return rv;
        usleep(kWakePauseUs);
        if (TakeChange(env, slot, event)) return CKR_OK;
        // The event is reset only after this look found nothing. The loop then looks again before
        // it waits, so a change arriving between the look and the reset is still picked up.
        rv = p11->ResetSlotEvent();
        if (rv != CKR_OK) return rv;
    }
}
