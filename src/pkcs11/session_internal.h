// What the session's cipher and signature units share: finding the operation's key again at each step, and
// the PKCS#11 rule for a caller's output buffer.
#pragma once

#include "object/obj_keybase.h"
#include "pkcs11/session.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"

// The PKCS#11 output rule before a result is made: no buffer asks for the length (it is written, CKR_OK);
// a buffer below the length gets the length and CKR_BUFFER_TOO_SMALL. *proceed tells whether the result is
// to be made into the buffer.
inline CK_RV CheckOutputRoom(const CK_BYTE* out, CK_ULONG* outLen, uint64_t needed, bool* proceed) {
    *proceed = false;
    if (needed > 0xFFFFFFFFu) return CKR_DATA_LEN_RANGE;
    if (!out) {
        *outLen = static_cast<CK_ULONG>(needed);
        return CKR_OK;
    }
    if (*outLen < needed) {
        *outLen = static_cast<CK_ULONG>(needed);
        return CKR_BUFFER_TOO_SMALL;
    }
    *proceed = true;
    return CKR_OK;
}

template <class Key>
CK_RV CSession::_Key(KeyRef& ref, void (CSession::*end)(), CSlot** slot, Key** key) {
    *slot = _Slot();
    if (!*slot) return CKR_TOKEN_NOT_PRESENT;
    CP11ObjBase* obj = (*slot)->GetObjectByHandle(ref.handle);
    // A token key may have been destroyed or changed by another process: the slot's objects are brought up
    // to date first when the store has moved since this process last read it.
    if (obj && obj->IsOnToken() && (*slot)->GetStore() && (*slot)->GetStore()->HasNewerCopies()) {
        (void)(*slot)->RefreshObj((*slot)->IsUserLoggedIn());
        obj = (*slot)->GetObjectByHandle(ref.handle);
    }
    Key* typed = (obj && obj->GetSerial() == ref.serial) ? dynamic_cast<Key*>(obj) : nullptr;
    if (!typed) {
        (this->*end)();
        return CKR_KEY_HANDLE_INVALID;
    }
    *key = typed;
    return CKR_OK;
}
