/*
 * Random numbers from the token, application selection, device authentication and the small slots of the PIN
 * family.
 */
#include <cstring>

#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "token/tokenM7.h"

namespace {

constexpr uint32_t kChallengePiece = 8;

}  // namespace

CK_RV CTokenM7::GenerateRandom(uint8_t* pOutRand, CK_ULONG ulRandLen) {
    if (!pOutRand || ulRandLen == 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG done = 0; done < ulRandLen;) {
        const uint32_t want = (ulRandLen - done) < kChallengePiece ? static_cast<uint32_t>(ulRandLen - done)
                                                                    : kChallengePiece;
        ApduBuilder getChallenge(0x00, 0x84, 0x00, 0x00, 5);
        getChallenge.Le(want);
        uint32_t got = want;
        uint16_t sw = TransmitCommand(getChallenge, pOutRand + done, &got);
        // Fewer bytes than asked would leave the rest of the caller's buffer as it was: not random.
        if (sw != kSwSuccess || got != want) return CKR_DEVICE_ERROR;
        done += want;
    }
    return CKR_OK;
}

CK_RV CTokenM7::SelectApplication(const uint8_t* dfName, uint32_t nameLen) {
    if (!dfName || nameLen == 0 || nameLen > 255) return CKR_ARGUMENTS_BAD;
    APDU apdu(0x00, 0xA4, 0x04, 0x00, nameLen, dfName, 0);
    uint16_t sw = SendAPDU(&apdu, nullptr, nullptr, nullptr, 0, 0, kTokenTimeoutMs);
    return sw == kSwSuccess ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}

uint32_t CTokenM7::DevAuth(const uint8_t* authData16, uint32_t len) {
    if (!authData16 || len != 16) return SAR_INVALIDPARAMERR;
    uint8_t command[40] = {0x00, 0x82, 0x00, 0x00, 0x10};
    std::memcpy(command + 5, authData16, 16);
    uint8_t answer[40] = {0};
    uint32_t answerLen = sizeof(answer);
    CK_RV rv = SendRawAPDU(command, 21, answer, &answerLen, 0, nullptr, 0);
    return rv == CKR_OK ? 0 : SAR_INDATAERR;
}

CK_RV CTokenM7::Unsupported29() { return CKR_FUNCTION_NOT_SUPPORTED; }

uint8_t CTokenM7::GetStoreHeaderByte() {
    // The byte lives in the store header of the slot that owns this driver (the one call from the driver up
    // into the slot layer, made through the store's interface); a driver without an owner or an owner
    // without a store answers 0.
    CStoreBase* store = m_pOwnerSlot ? m_pOwnerSlot->GetStore() : nullptr;
    return store ? store->GetHeaderByte96() : 0;
}

CK_RV CTokenM7::Reserved41() { return CKR_OK; }

CK_RV CTokenM7::Reserved86() { return CKR_OK; }

uint32_t CTokenM7::GetFirmwareFlag() { return m_firmwareFlag; }
