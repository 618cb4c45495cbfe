/*
 * Hashes an access path with one OpenSSL call and spells the digest in hexadecimal, so equal paths
 * give equal names.
 */
#include "share/source/device_id.h"

#include <openssl/evp.h>

std::string DeviceIdFromPath(const std::string& accessPath) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(accessPath.data(), accessPath.size(), digest, &digestLen, EVP_md5(), nullptr) != 1 ||
        digestLen != 16)
        return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (unsigned int i = 0; i < digestLen; ++i) {
        // The high half comes first: 0x3A becomes "3a".
        id.push_back(kDigits[digest[i] >> 4]);
        id.push_back(kDigits[digest[i] & 0x0F]);
    }
    return id;
}
