/*
 * Typed access to the build settings. Everything in the library reads the settings through this header.
 */
#ifndef QV_SETTINGS_H
#define QV_SETTINGS_H

#ifdef QV_BUILD_SETTINGS_FILE
#include QV_BUILD_SETTINGS_FILE
#else
#include "qv_build_settings.h"
#endif

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>

namespace qv::settings {

inline constexpr uint16_t kUsbVendorId = QV_USB_VENDOR_ID;
// Product ids sit in a braced list, so a replacement value above 0xFFFF stops the build as a
// narrowing conversion instead of being cut to 16 bits.
inline constexpr uint16_t kUsbProductIds[4] = {QV_USB_PRODUCT_ID_1, QV_USB_PRODUCT_ID_2, QV_USB_PRODUCT_ID_3,
                                               QV_USB_PRODUCT_ID_4};

// The string arrays include the terminating zero: sizeof(kModel) is 14 for 13 characters, so
// fixed-width fields need sizeof minus one.
inline constexpr char kModel[] = QV_MODEL_STRING;
inline constexpr char kManufacturer[] = QV_MANUFACTURER;
inline constexpr char kLibraryDescription[] = QV_LIBRARY_DESCRIPTION;
inline constexpr char kDefaultTokenLabel[] = QV_DEFAULT_TOKEN_LABEL;
inline constexpr char kNameBase[] = QV_NAME_BASE;
inline constexpr char kDefaultAppName[] = QV_DEFAULT_APP_NAME;
inline constexpr char kMfDfName[] = QV_MF_DF_NAME;
inline constexpr uint16_t kFormatVersion = QV_FORMAT_VERSION;

inline constexpr uint8_t kDeviceCode[4] = QV_DEVICE_CODE_INIT;
inline constexpr char kDefaultUserPin[] = QV_DEFAULT_USER_PIN;
inline constexpr char kDefaultSoPin[] = QV_DEFAULT_SO_PIN;
inline constexpr char kDefaultDevAuthKey[] = QV_DEFAULT_DEVAUTH_KEY;

inline constexpr uint8_t kManagementKey[16] = QV_MANAGEMENT_KEY_INIT;
inline constexpr size_t kShortManagementKeyLen = 8;  // the first 8 bytes of kManagementKey
inline constexpr uint8_t kApplicationKey[16] = QV_APPLICATION_KEY_INIT;
// The length and the array bound below come from one macro, so they cannot drift apart.
inline constexpr size_t kInitialSm2KeyBlockLen = QV_INITIAL_SM2_KEY_BLOCK_LEN;
inline constexpr uint8_t kInitialSm2KeyBlock[QV_INITIAL_SM2_KEY_BLOCK_LEN] = {};

inline constexpr uint32_t kSessionHandleMask = QV_SESSION_HANDLE_MASK;

// The PIN limits are literals here, so replacing the build settings file leaves them unchanged.
// Default PINs have to stay within 6 to 16 characters; the present ones have 6 and 8.
inline constexpr uint32_t kUserPinMinLen = 6;
inline constexpr uint32_t kUserPinMaxLen = 16;
inline constexpr uint32_t kSoPinMinLen = 6;
inline constexpr uint32_t kSoPinMaxLen = 16;

}  // namespace qv::settings
#endif

#endif /* QV_SETTINGS_H */
