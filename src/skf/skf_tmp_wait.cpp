/*
 * Blocks until a slot change can be taken from the environment's snapshot, the wait is cancelled
 * or an event call fails.
 */
#include "skf/skf_tmp_wait.h"
#include <unistd.h>
#include "device/qvcsp11_env.h"
CK_RV _WaitSlotEvent(CK_FLAGS, CK_SLOT_ID* slot, CK_ULONG* event, void*, void*) {
    QVCSP11Env* env = QVCSP11Env::GetInstance();
    CP11Env* p11 = env->GetP11Env();
    if (p11->CheckInitialized() != CKR_OK) return CKR_CANT_LOCK;
    for (;;) {
        // Cancelling also gives CKR_OK, with slot and event not written here.
        if (p11->IsWaitCancelled()) return CKR_OK;
        if (p11->TakeSlotChange(env->GetSlotEventSnapshot(), slot, event)) return CKR_OK;
        CK_RV rv = p11->WaitSlotEvent();
        if (rv != CKR_OK) return rv;
        usleep(1000);
        // Checked before the reset, so a change that is found returns with the event not reset
        // here.
        if (p11->TakeSlotChange(env->GetSlotEventSnapshot(), slot, event)) return CKR_OK;
        rv = p11->ResetSlotEvent();
        if (rv != CKR_OK) return rv;
    }
}
