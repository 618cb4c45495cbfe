/*
 * An SKF application as an application developer writes one: its own declarations of the GM/T 0016 smart-key
 * interface, nothing from the library's sources, and the library loaded at run time with dlopen.
 *
 * It lists the devices, connects to the first one, shows its device information, opens the first application,
 * verifies the user PIN, makes a container, generates an SM2 signature key pair in it, signs the SM3 digest
 * of a message (with the signer value Z of the new public key) on the token and verifies the signature, and
 * writes a file and reads it back; it sets a random session key, encrypts a message in SM4-CBC with PKCS#5
 * padding and decrypts it again, and computes a MAC with a second key; then it removes what it made. The
 * library is QVTOKEN_LIB (or the first argument), the user PIN QVTOKEN_USER_PIN: scripts/with-vtoken sets both
 * and runs the program against a virtual token. Exit status 0 when every step gave what it should.
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* GM/T 0016 types: 32-bit ULONG, DWORD and BOOL; handles are pointers. */
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char* LPSTR;
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#define SAR_OK 0x00000000u
#define SAR_FAIL 0x0A000001u
#define SGD_SM2_1 0x00020100u
#define SGD_SM3 0x00000001u
#define SGD_SMS4_CBC 0x00000402u
#define SGD_SMS4_MAC 0x00000410u
#define PADDING_PKCS5 1u
#define USER_TYPE 1u
#define SECURE_ANYONE_ACCOUNT 0x000000FFu
#define SECURE_USER_ACCOUNT 0x00000010u

#pragma pack(push, 1)
typedef struct {
    BYTE major;
    BYTE minor;
} VERSION;
typedef struct {
    VERSION Version;
    char Manufacturer[64];
    char Issuer[64];
    char Label[32];
    char SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO;
/* 256-bit values sit right-aligned in the 64-byte fields. */
typedef struct {
    ULONG BitLen;
    BYTE XCoordinate[64];
    BYTE YCoordinate[64];
} ECCPUBLICKEYBLOB;
typedef struct {
    BYTE r[64];
    BYTE s[64];
} ECCSIGNATUREBLOB;
typedef struct {
    BYTE IV[32];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM;
#pragma pack(pop)

typedef ULONG (*EnumDevFn)(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
typedef ULONG (*ConnectDevFn)(LPSTR szName, DEVHANDLE* phDev);
typedef ULONG (*DisConnectDevFn)(DEVHANDLE hDev);
typedef ULONG (*GetDevInfoFn)(DEVHANDLE hDev, DEVINFO* pDevInfo);
typedef ULONG (*EnumApplicationFn)(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
typedef ULONG (*OpenApplicationFn)(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
typedef ULONG (*CloseApplicationFn)(HAPPLICATION hApplication);
typedef ULONG (*VerifyPINFn)(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
typedef ULONG (*CreateContainerFn)(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
typedef ULONG (*EnumContainerFn)(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
typedef ULONG (*DeleteContainerFn)(HAPPLICATION hApplication, LPSTR szContainerName);
typedef ULONG (*CloseContainerFn)(HCONTAINER hContainer);
typedef ULONG (*CreateFileFn)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                              ULONG ulWriteRights);
typedef ULONG (*WriteFileFn)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                             ULONG ulSize);
typedef ULONG (*ReadFileFn)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                            BYTE* pbOutData, ULONG* pulOutLen);
typedef ULONG (*DeleteFileFn)(HAPPLICATION hApplication, LPSTR szFileName);
typedef ULONG (*GenECCKeyPairFn)(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
typedef ULONG (*DigestInitFn)(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                              ULONG ulIDLen, HANDLE* phHash);
typedef ULONG (*DigestFn)(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
typedef ULONG (*CloseHandleFn)(HANDLE hHandle);
typedef ULONG (*ECCSignDataFn)(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
typedef ULONG (*ECCVerifyFn)(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                             ECCSIGNATUREBLOB* pSignature);
typedef ULONG (*GenRandomFn)(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
typedef ULONG (*SetSymmKeyFn)(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
typedef ULONG (*CipherInitFn)(HANDLE hKey, BLOCKCIPHERPARAM Param);
typedef ULONG (*CipherFn)(HANDLE hKey, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
typedef ULONG (*MacInitFn)(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
typedef ULONG (*MacFn)(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);

static void* g_lib;
static int g_failures;

static void* Symbol(const char* name) {
    void* f = dlsym(g_lib, name);
    if (!f) {
        fprintf(stderr, "the library has no %s\n", name);
        exit(1);
    }
    return f;
}
#define LOAD(type, name) type name = (type)Symbol(#name)

/* Reports one step; a step that did not give SAR_OK counts as a failure. */
static int Step(const char* what, ULONG result) {
    printf("%-40s %s", what, result == SAR_OK ? "ok\n" : "");
    if (result != SAR_OK) {
        printf("failed: 0x%08X\n", (unsigned)result);
        ++g_failures;
    }
    return result == SAR_OK;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : getenv("QVTOKEN_LIB");
    const char* pin = getenv("QVTOKEN_USER_PIN");
    if (!path || !pin) {
        fprintf(stderr, "usage: skf_client LIBRARY (or QVTOKEN_LIB), with the user PIN in QVTOKEN_USER_PIN\n");
        return 2;
    }
    g_lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!g_lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    LOAD(EnumDevFn, SKF_EnumDev);
    LOAD(ConnectDevFn, SKF_ConnectDev);
    LOAD(DisConnectDevFn, SKF_DisConnectDev);
    LOAD(GetDevInfoFn, SKF_GetDevInfo);
    LOAD(EnumApplicationFn, SKF_EnumApplication);
    LOAD(OpenApplicationFn, SKF_OpenApplication);
    LOAD(CloseApplicationFn, SKF_CloseApplication);
    LOAD(VerifyPINFn, SKF_VerifyPIN);
    LOAD(CreateContainerFn, SKF_CreateContainer);
    LOAD(EnumContainerFn, SKF_EnumContainer);
    LOAD(DeleteContainerFn, SKF_DeleteContainer);
    LOAD(CloseContainerFn, SKF_CloseContainer);
    LOAD(CreateFileFn, SKF_CreateFile);
    LOAD(WriteFileFn, SKF_WriteFile);
    LOAD(ReadFileFn, SKF_ReadFile);
    LOAD(DeleteFileFn, SKF_DeleteFile);
    LOAD(GenECCKeyPairFn, SKF_GenECCKeyPair);
    LOAD(DigestInitFn, SKF_DigestInit);
    LOAD(DigestFn, SKF_Digest);
    LOAD(CloseHandleFn, SKF_CloseHandle);
    LOAD(ECCSignDataFn, SKF_ECCSignData);
    LOAD(ECCVerifyFn, SKF_ECCVerify);
    LOAD(GenRandomFn, SKF_GenRandom);
    LOAD(SetSymmKeyFn, SKF_SetSymmKey);
    LOAD(CipherInitFn, SKF_EncryptInit);
    LOAD(CipherFn, SKF_Encrypt);
    LOAD(CipherInitFn, SKF_DecryptInit);
    LOAD(CipherFn, SKF_Decrypt);
    LOAD(MacInitFn, SKF_MacInit);
    LOAD(MacFn, SKF_Mac);

    /* Device names come as a list of NUL-terminated names closed by one more NUL. */
    char devices[512] = {0};
    ULONG size = sizeof devices - 1;
    if (!Step("SKF_EnumDev", SKF_EnumDev(1, devices, &size))) return 1;
    if (size == 0 || devices[0] == 0) {
        printf("no device\n");
        return 1;
    }
    printf("  first device: %s\n", devices);

    DEVHANDLE dev = NULL;
    if (!Step("SKF_ConnectDev", SKF_ConnectDev(devices, &dev))) return 1;
    DEVINFO info;
    memset(&info, 0, sizeof info);
    if (Step("SKF_GetDevInfo", SKF_GetDevInfo(dev, &info)))
        printf("  %.64s, serial %.32s, firmware %u.%u, %u bytes free\n", info.Manufacturer, info.SerialNumber,
               info.FirmwareVersion.major, info.FirmwareVersion.minor, (unsigned)info.FreeSpace);

    char apps[256] = {0};
    size = sizeof apps - 1;
    if (!Step("SKF_EnumApplication", SKF_EnumApplication(dev, apps, &size)) || apps[0] == 0) return 1;
    printf("  first application: %s\n", apps);
    HAPPLICATION app = NULL;
    if (!Step("SKF_OpenApplication", SKF_OpenApplication(dev, apps, &app))) return 1;
    ULONG retries = 0;
    if (!Step("SKF_VerifyPIN (user)", SKF_VerifyPIN(app, USER_TYPE, (LPSTR)pin, &retries))) return 1;

    HCONTAINER container = NULL;
    Step("SKF_CreateContainer", SKF_CreateContainer(app, "skf-client", &container));
    char containers[256] = {0};
    size = sizeof containers - 1;
    if (Step("SKF_EnumContainer", SKF_EnumContainer(app, containers, &size)))
        printf("  first container: %s\n", containers);

    /* An SM2 signature key pair on the token; the digest an SM2 signature covers is SM3(Z || message), Z
     * made from the signer's public key and identity. */
    ECCPUBLICKEYBLOB signKey;
    memset(&signKey, 0, sizeof signKey);
    if (Step("SKF_GenECCKeyPair (signature)", SKF_GenECCKeyPair(container, SGD_SM2_1, &signKey))) {
        static char message[] = "signed on the token, verified by the library";
        static unsigned char id[] = "1234567812345678";
        HANDLE hash = NULL;
        BYTE digest[32];
        ULONG digestLen = sizeof digest;
        ECCSIGNATUREBLOB signature;
        if (Step("SKF_DigestInit (SM3 with Z)", SKF_DigestInit(dev, SGD_SM3, &signKey, id, 16, &hash)) &&
            Step("SKF_Digest", SKF_Digest(hash, (BYTE*)message, (ULONG)strlen(message), digest, &digestLen)) &&
            Step("SKF_ECCSignData", SKF_ECCSignData(container, digest, digestLen, &signature))) {
            Step("SKF_ECCVerify", SKF_ECCVerify(dev, &signKey, digest, digestLen, &signature));
            signature.s[63] ^= 1;
            ULONG changed = SKF_ECCVerify(dev, &signKey, digest, digestLen, &signature);
            printf("%-40s %s\n", "SKF_ECCVerify (a changed signature)", changed == SAR_FAIL ? "refused" : "ACCEPTED");
            if (changed != SAR_FAIL) ++g_failures;
        }
        Step("SKF_CloseHandle", SKF_CloseHandle(hash));
    }

    static char text[] = "written and read through the SKF interface";
    const ULONG textLen = (ULONG)strlen(text);
    Step("SKF_CreateFile", SKF_CreateFile(app, "skf-client.txt", 64, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
    Step("SKF_WriteFile", SKF_WriteFile(app, "skf-client.txt", 0, (BYTE*)text, textLen));
    BYTE back[64] = {0};
    ULONG backLen = sizeof back;
    if (Step("SKF_ReadFile", SKF_ReadFile(app, "skf-client.txt", 0, textLen, back, &backLen))) {
        int same = backLen == textLen && memcmp(back, text, textLen) == 0;
        printf("  read back: \"%.*s\" %s\n", (int)backLen, (const char*)back, same ? "(the same)" : "(DIFFERENT)");
        if (!same) ++g_failures;
    }

    /* A session key lives in the application's session until the next one replaces it. The key and the IV
     * come from the token's random numbers. */
    BYTE key[16], iv[16];
    HANDLE sessionKey = NULL;
    if (Step("SKF_GenRandom (key and IV)", SKF_GenRandom(dev, key, sizeof key)) &&
        Step("SKF_GenRandom", SKF_GenRandom(dev, iv, sizeof iv)) &&
        Step("SKF_SetSymmKey (SM4-CBC)", SKF_SetSymmKey(dev, key, SGD_SMS4_CBC, &sessionKey))) {
        static char secret[] = "enciphered and deciphered with a session key";
        const ULONG secretLen = (ULONG)strlen(secret);
        BLOCKCIPHERPARAM param;
        memset(&param, 0, sizeof param);
        memcpy(param.IV, iv, sizeof iv);
        param.IVLen = sizeof iv;
        param.PaddingType = PADDING_PKCS5;
        BYTE cipher[64], plain[64];
        ULONG cipherLen = sizeof cipher, plainLen = sizeof plain;
        if (Step("SKF_EncryptInit", SKF_EncryptInit(sessionKey, param)) &&
            Step("SKF_Encrypt", SKF_Encrypt(sessionKey, (BYTE*)secret, secretLen, cipher, &cipherLen)) &&
            Step("SKF_DecryptInit", SKF_DecryptInit(sessionKey, param)) &&
            Step("SKF_Decrypt", SKF_Decrypt(sessionKey, cipher, cipherLen, plain, &plainLen))) {
            int same = plainLen == secretLen && memcmp(plain, secret, secretLen) == 0;
            printf("  %u bytes became %u and came back %s\n", (unsigned)secretLen, (unsigned)cipherLen,
                   same ? "the same" : "DIFFERENT");
            if (!same) ++g_failures;
        }
    }

    /* A MAC is the last SM4-CBC block of a message of whole blocks; the MAC handle is the key handle. */
    HANDLE macKey = NULL, mac = NULL;
    if (Step("SKF_SetSymmKey (SM4-MAC)", SKF_SetSymmKey(dev, key, SGD_SMS4_MAC, &macKey))) {
        static char message[] = "thirty-two bytes of MAC message.";
        BLOCKCIPHERPARAM param;
        memset(&param, 0, sizeof param);
        param.IVLen = 16;
        BYTE value[16];
        ULONG valueLen = sizeof value;
        if (Step("SKF_MacInit", SKF_MacInit(macKey, &param, &mac)) &&
            Step("SKF_Mac", SKF_Mac(mac, (BYTE*)message, 32, value, &valueLen))) {
            printf("  MAC:");
            for (ULONG i = 0; i < valueLen; ++i) printf(" %02X", value[i]);
            printf("\n");
            /* The same key in CBC mode without padding ends in the same block. */
            BYTE cipher[32];
            ULONG cipherLen = sizeof cipher;
            if (Step("SKF_EncryptInit (CBC, no padding)", SKF_EncryptInit(macKey, param)) &&
                Step("SKF_Encrypt", SKF_Encrypt(macKey, (BYTE*)message, 32, cipher, &cipherLen))) {
                int same = valueLen == 16 && cipherLen == 32 && memcmp(cipher + 16, value, 16) == 0;
                printf("  the last cipher block is %s\n", same ? "the MAC" : "NOT THE MAC");
                if (!same) ++g_failures;
            }
        }
    }

    Step("SKF_DeleteFile", SKF_DeleteFile(app, "skf-client.txt"));
    Step("SKF_CloseContainer", SKF_CloseContainer(container));
    Step("SKF_DeleteContainer", SKF_DeleteContainer(app, "skf-client"));
    Step("SKF_CloseApplication", SKF_CloseApplication(app));
    Step("SKF_DisConnectDev", SKF_DisConnectDev(dev));
    printf("%s\n", g_failures ? "FAILED" : "all steps passed");
    return g_failures ? 1 : 0;
}
