/*
 * Build settings of the token library: built-in keys, default PINs, device identity and USB ids.
 *
 * This is the only place that holds these values. A product build replaces this file with its own through
 * the CMake option QV_BUILD_SETTINGS; code includes it only as QV_BUILD_SETTINGS_FILE (see qv_settings.h).
 * Values marked "chosen for this build" are ours; the others are the delivered values that tokens in the
 * field and peer software rely on.
 */
#ifndef QV_BUILD_SETTINGS_H
#define QV_BUILD_SETTINGS_H

#include <stdint.h>

/* USB device filter: the token vendor id and the four token product ids (chosen for this build). */
#define QV_USB_VENDOR_ID        0x2B9Au
#define QV_USB_PRODUCT_ID_1     0x7701u
#define QV_USB_PRODUCT_ID_2     0x7702u
#define QV_USB_PRODUCT_ID_3     0x7703u
#define QV_USB_PRODUCT_ID_4     0x7704u

/* Product identity. */
#define QV_MODEL_STRING         "Dactrel7700GM"
#define QV_MANUFACTURER         "Corvane Technologies Co., Ltd."
#define QV_LIBRARY_DESCRIPTION  "Quorivant PKCS#11 Library."
#define QV_DEFAULT_TOKEN_LABEL  "Quorivant USB Key"
#define QV_NAME_BASE            "B9660000-2002-4011-3000-C005E60A4A51"
#define QV_DEFAULT_APP_NAME     "QUORIVANT-QVPK"
#define QV_MF_DF_NAME           "1PAY.SYS.DDF01"
#define QV_FORMAT_VERSION       0x0100u

/* Device code written to the token by formatting and initialisation (chosen for this build). */
#define QV_DEVICE_CODE_INIT     { 0x51, 0x56, 0x37, 0x37 }

/* Default PINs stored when a token is initialised without one. */
#define QV_DEFAULT_USER_PIN     "473829"
#define QV_DEFAULT_SO_PIN       "90617253"

/* Default device-authentication key: the key of a token whose key file does not exist yet. */
#define QV_DEFAULT_DEVAUTH_KEY  "9071950390719503"

/* Secure-messaging management key (16 bytes); its first 8 bytes are the short management key
   (chosen for this build). */
#define QV_MANAGEMENT_KEY_INIT  { 0x3C, 0x91, 0x5E, 0x07, 0xA2, 0x6B, 0xD4, 0x18, \
                                  0x7F, 0xC0, 0x29, 0x83, 0x4D, 0xE6, 0x1A, 0xB5 }

/* Value of key record 03 of every new application (16 bytes, chosen for this build). */
#define QV_APPLICATION_KEY_INIT { 0x68, 0x0E, 0xB3, 0x4A, 0x91, 0x2D, 0xF7, 0x55, \
                                  0xC8, 0x36, 0x7B, 0x02, 0xE9, 0x14, 0xAF, 0x60 }

/* Value of the token SM2 key record 0x1F before its key pair is generated (96 bytes, chosen for this build:
   all zero, which the token replaces on generation). */
#define QV_INITIAL_SM2_KEY_BLOCK_LEN 96

/* Mask that turns a session object's identity into its PKCS#11 session handle (chosen for this build). */
#define QV_SESSION_HANDLE_MASK  0x5A3C96E1u

#endif /* QV_BUILD_SETTINGS_H */
