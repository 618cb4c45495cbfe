/*
 * Identifier of an attached device as the names of its System V objects use it: the MD5 digest of the
 * device's access path written as 32 lower-case hexadecimal digits. The device mutex is named by it, and the
 * object-store caches of the device's slots begin with it.
 */
#ifndef QV_SHARE_DEVICE_ID_H
#define QV_SHARE_DEVICE_ID_H

#include <string>

// Empty only when the digest cannot be computed.
std::string DeviceIdFromPath(const std::string& accessPath);

#endif
