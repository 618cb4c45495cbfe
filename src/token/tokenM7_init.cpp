/*
 * Token initialisation: format the token, create its one application with keys, PINs, store files and SKF
 * file directory, enter the application in the application directory and reset the token. The token half of
 * the PKCS#11 low-level initialisation.
 */
#include <cstring>

#include "qv_settings.h"
#include "skf.h"
#include "token/tokenM7.h"
#include "token/tokenM7_fs.h"

using namespace qv::tokenfs;

namespace {

constexpr uint32_t kFailure = 0xFFFF;
constexpr uint16_t kInitAppFolder = 0x2001;  // whatever the transport
constexpr uint8_t kDefaultRsaKeyPairs = 7;
constexpr uint8_t kDefaultSm2Keys = 11;
constexpr uint8_t kSkfDirEntries = 32;

const char* AsText(const CK_UTF8CHAR* p) { return reinterpret_cast<const char*>(p); }

}  // namespace

uint32_t CTokenM7::InitToken(const AUX_INIT_TOKEN_LOWLEVL_PKI* init, const uint8_t* storeHeader114) {
    if (!init || !init->pLabel || !storeHeader114) return CKR_ARGUMENTS_BAD;

    const char* appName = init->pAppName ? AsText(init->pAppName) : qv::settings::kDefaultAppName;
    const uint8_t rsaPairs = init->bRSAKeyPairCount ? init->bRSAKeyPairCount : kDefaultRsaKeyPairs;
    const uint8_t sm2Keys = init->bSM2KeyCount ? init->bSM2KeyCount : kDefaultSm2Keys;

    // Formatting wipes the token: whatever would make a later step refuse is refused now, so that no token
    // is left formatted without its application.
    uint16_t dfSize = 0;
    if (strnlen(appName, kAppNameMax + 1) > kAppNameMax || !ApplicationDfSize(rsaPairs, sm2Keys, &dfSize) ||
        init->ulPublicAreaSize > kMaxFileSize || init->ulPrivateAreaSize > kMaxFileSize)
        return CKR_ARGUMENTS_BAD;

    DEVINFO devInfo;
    std::memset(&devInfo, 0, sizeof(devInfo));
    const char* label = AsText(init->pLabel);
    std::memcpy(devInfo.Label, label, strnlen(label, sizeof(devInfo.Label) - 1));

    uint32_t rv = FormatToken(qv::settings::kDeviceCode, &devInfo);
    if (rv != 0) return rv;

    const uint8_t* userPin = init->pUserPin;
    const uint8_t* soPin = init->pSOPin;
    rv = CreateApplication(appName, kInitAppFolder, rsaPairs, sm2Keys, init->bUserPinMaxRetries, userPin,
                           userPin ? static_cast<uint32_t>(std::strlen(AsText(userPin))) : 0,
                           init->bSOPinMaxRetries, soPin,
                           soPin ? static_cast<uint32_t>(std::strlen(AsText(soPin))) : 0, kRightAnyone);
    if (rv == 0) rv = SetupApplication(init, storeHeader114);
    if (rv == 0) rv = CreateFileDirectory(appName, 0, 0, 0, kSkfDirEntries, kRightAnyone);
    if (rv == 0) rv = RegisterApplication(appName);

    uint8_t resetAnswer[32];
    uint32_t resetLen = sizeof(resetAnswer);
    if (ResetDevice(resetAnswer, &resetLen) != CKR_OK) return kFailure;
    const uint16_t sw = SelectById(this, kMfId);
    if (sw != kSwSuccess) return sw;
    return rv;
}
