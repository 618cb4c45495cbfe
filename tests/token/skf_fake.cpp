/*
 * Answers the SKF device calls from state kept in this translation unit: a device list, a call
 * log, an enumeration failure switch and one session key. A device handle is the position in the
 * list plus one, which TokenOf turns back into the driver object. Encryption works on the key
 * handle that SKF_SetSymmKey gives out and reaches no device. Each SKF function logs itself before
 * it checks its arguments, so refused calls are in the log too.
 */
#include "skf_fake.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstring>

namespace {

std::vector<skffake::Device> g_devices;
std::vector<std::string> g_calls;
bool g_failEnumeration = false;

struct SessionKey {
    uint8_t key[16];
    ULONG algId;
};
// One slot for all devices: a second SKF_SetSymmKey overwrites the key, and a handle given out
// earlier has the same address and then stands for the new key. Reset leaves it as it is.
SessionKey g_key;

CTokenM7* TokenOf(DEVHANDLE h) {
    // Counting from 1 keeps the null handle free: with two devices, 1 and 2 are found, while 0 and
    // 3 give null.
    const size_t index = reinterpret_cast<uintptr_t>(h);
    return index >= 1 && index <= g_devices.size() ? g_devices[index - 1].token : nullptr;
}

}  // namespace

namespace skffake {

void SetDevices(std::vector<Device> devices) { g_devices = std::move(devices); }
void FailEnumeration(bool fail) { g_failEnumeration = fail; }
std::vector<std::string> Calls() { return g_calls; }
void Reset() {
    g_devices.clear();
    g_calls.clear();
    g_failEnumeration = false;
}

}  // namespace skffake

extern "C" {

ULONG SKF_EnumDev(BOOL, LPSTR szNameList, ULONG* pulSize) {
    g_calls.push_back("SKF_EnumDev");
    if (g_failEnumeration) return SAR_FAIL;
    if (!pulSize) return SAR_INVALIDPARAMERR;
    std::string list;
    // Each name ends with a zero and the list with one more: "A" and "BC" make 6 bytes. Without
    // devices the list stays empty and the size is 0.
    for (const auto& d : g_devices) list += d.name + '\0';
    if (!list.empty()) list += '\0';
    if (!szNameList) {
        *pulSize = ULONG(list.size());
        return SAR_OK;
    }
    if (*pulSize < list.size()) return SAR_BUFFER_TOO_SMALL;
    std::memcpy(szNameList, list.data(), list.size());
    *pulSize = ULONG(list.size());
    return SAR_OK;
}

ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    g_calls.push_back(std::string("SKF_ConnectDev ") + (szName ? szName : "(null)"));
    if (!szName) return SAR_NAMELENERR;
    if (!phDev) return SAR_INVALIDPARAMERR;
    *phDev = nullptr;
    for (size_t i = 0; i < g_devices.size(); ++i) {
        // Only the shorter of the two lengths is compared, so "tok" finds "Token1", and the first
        // match in list order wins.
        const size_t n = std::min(std::strlen(szName), g_devices[i].name.size());
        if (strncasecmp(szName, g_devices[i].name.c_str(), n) == 0) {
            *phDev = reinterpret_cast<DEVHANDLE>(i + 1);
            return SAR_OK;
        }
    }
    return SAR_DEVICE_REMOVED;
}

ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    g_calls.push_back("SKF_GenRandom " + std::to_string(ulRandomLen));
    CTokenM7* t = TokenOf(hDev);
    if (!t || !pbRandom) return SAR_INVALIDPARAMERR;
    return t->GenerateRandom(pbRandom, ulRandomLen) == CKR_OK ? SAR_OK : SAR_FAIL;
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    g_calls.push_back("SKF_GetDevInfo");
    CTokenM7* t = TokenOf(hDev);
    if (!t || !pDevInfo) return SAR_INVALIDPARAMERR;
    uint32_t alg = 0;
    if (t->GetDevAuthAlgId(&alg) != CKR_OK) return SAR_FAIL;
    pDevInfo->DevAuthAlgId = (alg == 0 || alg == 0x84) ? SGD_SMS4_ECB : alg == 0x83 ? SGD_SSF33_ECB : SGD_SM1_ECB;
    return SAR_OK;
}

ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    g_calls.push_back("SKF_SetSymmKey " + std::to_string(ulAlgID));
    if (!TokenOf(hDev) || !pbKey || !phKey) return SAR_INVALIDPARAMERR;
    std::memcpy(g_key.key, pbKey, 16);
    g_key.algId = ulAlgID;
    *phKey = &g_key;
    return SAR_OK;
}

ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM param) {
    g_calls.push_back("SKF_EncryptInit");
    static const BLOCKCIPHERPARAM zero = {};
    if (hKey != &g_key) return SAR_INVALIDHANDLEERR;
    // The whole structure must be zero, so a caller that sets an IV or padding is refused here.
    return std::memcmp(&param, &zero, sizeof(param)) == 0 ? SAR_OK : SAR_INVALIDPARAMERR;
}

ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    g_calls.push_back("SKF_Encrypt " + std::to_string(ulDataLen));
    if (hKey != &g_key || !pbData || !pbEncryptedData || !pulEncryptedLen || ulDataLen % 16 != 0 ||
        *pulEncryptedLen < ulDataLen)
        return SAR_INVALIDPARAMERR;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    // With padding off the output is as long as the input. Otherwise OpenSSL would add a 16-byte
    // block beyond the capacity checked above.
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, g_key.key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, pbEncryptedData, &len, pbData, int(ulDataLen)) == 1 &&
              EVP_EncryptFinal_ex(ctx, pbEncryptedData + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return SAR_FAIL;
    *pulEncryptedLen = ULONG(len + fin);
    return SAR_OK;
}

ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    g_calls.push_back("SKF_DevAuth " + std::to_string(ulLen));
    CTokenM7* t = TokenOf(hDev);
    if (!t || !pbAuthData || ulLen == 0) return SAR_INVALIDPARAMERR;
    return t->DevAuth(pbAuthData, ulLen);
}

}  // extern "C"
