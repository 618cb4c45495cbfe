// What the SKF block-cipher and MAC functions share: the mechanism of a session key's algorithm id, and the
// start of the application session's encryption or decryption with a session key.
//
//     SkfKeyHandleResolution key(hKey, true);
//     if (key.rv() != SAR_OK) return key.rv();
//     const ULONG sar = SkfStartKeyOperation(key, true, param, &ChooseMechanism);
//
// The operation runs in the application session that the key's slot holds, not in the key: every later step
// takes only the slot id of the handle it is given.
#pragma once

#include "pkcs11.h"
#include "skf.h"

class SkfKeyHandleResolution;

struct SkfMechanismChoice {
    CK_MECHANISM_TYPE type;
    bool withIv;  // the mechanism takes the IV of the BLOCKCIPHERPARAM as its parameter
};

// The cipher mechanism of a session key's algorithm id with PaddingType 0 (none) or 1 (PKCS#5): SAR_OK;
// SAR_NOTSUPPORTYETERR for an id without one (the feedback modes, a key without a label), whatever the
// padding type; SAR_INVALIDPARAMERR for a listed id with another padding type.
ULONG SkfAlgToMechanism(ULONG algId, ULONG paddingType, SkfMechanismChoice* choice);

// The mechanism of an algorithm id for one kind of init, SAR_OK or the refusal to return.
using SkfChooseMechanism = ULONG (*)(ULONG algId, const BLOCKCIPHERPARAM& param, SkfMechanismChoice* choice);

// Under the key's resolution: its object must be a secret key (else SAR_INVALIDHANDLEERR); choose turns the
// algorithm id of its label into the mechanism, which gets param's IV when it takes one (an IVLen over the
// 32 bytes of the field: SAR_INVALIDPARAMERR); then the session's encryption (encrypt) or decryption starts
// with it; a started encryption empties the session's MAC block. A refusal of the session is SAR_FAIL: a
// running operation that the session does not let a decryption start beside, an IV length the key's cipher
// refuses, a key that does not fit.
ULONG SkfStartKeyOperation(const SkfKeyHandleResolution& key, bool encrypt, const BLOCKCIPHERPARAM& param,
                           SkfChooseMechanism choose);

// A result of the session's cipher operations as the SKF caller sees it: every failure is SAR_FAIL.
inline ULONG SkfSessionResult(CK_RV rv) {
    return rv == CKR_OK ? SAR_OK : SAR_FAIL;
}
