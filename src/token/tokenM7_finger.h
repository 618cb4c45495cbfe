/*
 * The device authentication that guards clearing all fingerprints of a token. It goes through the library's
 * own exported SKF functions, as an application would: connect to the first device of the device environment,
 * encrypt 8 random bytes of the token and 8 zero bytes with the default device-authentication key under the
 * token's device-authentication algorithm, and hand the cryptogram to SKF_DevAuth.
 */
#ifndef QV_TOKEN_TOKENM7_FINGER_H
#define QV_TOKEN_TOKENM7_FINGER_H

#include "skf.h"

/* The device that the last ConnectFirstDevice connected (0 until a connection succeeds; a failed connection
   leaves 0). It keeps its value between calls: when the device list cannot be read, the next authentication
   goes on with the device connected before. Written without a lock. */
extern DEVHANDLE g_fingerDevHandle;

/* Name of the first device of the device environment, formed with the device number 1. */
constexpr const char kFirstDeviceNameFormat[] = "QV7700GM RUR %d";

/* Lists the present devices and connects g_fingerDevHandle to the first one. False when the device list cannot be
   read (also when the SKF functions are not part of this build); the connection's own result is not looked at. */
bool ConnectFirstDevice();

/* Authenticates the first device with the default device-authentication key; *keyHandle receives the session
   key made for it (when one was made). True exactly when the device accepted the cryptogram. */
bool AuthDeviceWithDefaultKey(HANDLE* keyHandle);

#endif /* QV_TOKEN_TOKENM7_FINGER_H */
