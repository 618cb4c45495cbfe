// Token functions: token information, the token's mechanisms, token and PIN initialisation and PIN change.
#include "device/DummySlot.h"
#include "pkcs11/p11_call.h"
#include "pkcs11/p11_imp.h"
#include "slot/RealSlot.h"
#include "token/tokenbase.h"

namespace {

// The token driver of the device's current slot once that slot has opened its store; null otherwise. The
// mechanisms are the driver's, whichever slot id of the device asked.
CTokenBase* ReadyToken(CDummySlot& device) {
    CSlot* slot = device.GetCurrentSlot();
    if (!slot || !slot->IsTokenReady() || !slot->IsStoreOpen()) return nullptr;
    return slot->GetToken();
}

}  // namespace

CK_RV _C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
    if (!pulCount) return CKR_ARGUMENTS_BAD;
    // The lock keeps a removal from taking the driver away while its table is read.
    P11Call call(P11SlotId{slotID}, P11Steps::kDeviceLock);
    if (call.rv() != CKR_OK) return call.rv();
    CTokenBase* token = ReadyToken(call.device());
    if (!token) return CKR_TOKEN_NOT_PRESENT;
    return token->GetMechanismList(pMechanismList, pulCount);
}

CK_RV _C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    P11Call call(P11SlotId{slotID}, P11Steps::kDeviceLock);
    if (call.rv() != CKR_OK) return call.rv();
    CTokenBase* token = ReadyToken(call.device());
    if (!token) return CKR_TOKEN_NOT_PRESENT;
    return token->GetMechanismInfo(type, pInfo);
}
