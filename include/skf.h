/*
 * GM/T 0016-2012 smart-key (SKF) interface of the token library.
 *
 * ULONG, DWORD and BOOL are 32 bits wide; HANDLE and the handle types built on it are pointer-sized.
 * The structures have the standard packed layout (no padding), integers in host order. The functions
 * are declared with default visibility and C linkage.
 */
#ifndef QV_SKF_H
#define QV_SKF_H

#include <stdint.h>

/* ------------------------------------------------------------------------------------------------------
 * Scalar and handle types
 * ---------------------------------------------------------------------------------------------------- */

typedef int8_t   INT8;
typedef int16_t  INT16;
typedef int32_t  INT32;
typedef uint8_t  UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
/* A 32-bit integer, not the one-byte C++ bool, so a bool* cannot stand in for a BOOL* output such
   as pbDefaultPin. */
typedef int32_t  BOOL;

typedef UINT8  BYTE;
typedef char   CHAR;
typedef UINT8  UCHAR;
typedef INT16  SHORT;
typedef UINT16 USHORT;
typedef INT32  LONG;
/* On 64-bit Linux and macOS the native unsigned long has 8 bytes while ULONG has 4. Passing the
   address of an unsigned long as a ULONG* would leave half of the variable unwritten, so declare
   such variables as ULONG. */
typedef UINT32 ULONG;
typedef UINT32 UINT;
typedef UINT16 WORD;
typedef UINT32 DWORD;
typedef UINT32 FLAGS;
/* Points to non-const CHAR even for parameters that act as input, so C++ callers need a cast or a
   writable copy to pass a string literal. */
typedef CHAR*  LPSTR;

/* The handle types below are all plain void*, so the compiler accepts a container handle where a
   device handle is expected. Mixing them up can show only at run time. */
typedef void*  HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

/* Calling convention marker of the standard; nothing on this platform. */
#ifndef DEVAPI
#define DEVAPI
#endif

/* Exported functions have default visibility, so a build with -fvisibility=hidden exports exactly them. */
#define SKF_DECLARE_FUNCTION(returnType, name) __attribute__((visibility("default"))) returnType DEVAPI name

/* ------------------------------------------------------------------------------------------------------
 * Limits and small constants
 * ---------------------------------------------------------------------------------------------------- */

#define MAX_RSA_MODULUS_LEN          256
#define MAX_RSA_EXPONENT_LEN         4
/* These three limits count bits, unlike the RSA limits above, which count bytes. The structures
   divide them by 8, so 512 becomes a 64-byte field. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN     512
#define MAX_IV_LEN                   32

/* PIN types */
#define ADMIN_TYPE 0
/* The administrator is 0 and the user is 1, so a PIN type left at zero selects the administrator
   PIN. */
#define USER_TYPE  1

/* Access rights of files and applications */
#define SECURE_NEVER_ACCOUNT  0x00000000u
/* The administrator and user rights are separate bits and can be combined: 0x01 | 0x10 = 0x11
   admits both. SECURE_ANYONE_ACCOUNT (0xFF) contains both bits, so recognise it by comparing the
   whole value, not by testing one bit. SECURE_NEVER_ACCOUNT is zero and needs an equality test
   too. */
#define SECURE_ADM_ACCOUNT    0x00000001u
#define SECURE_USER_ACCOUNT   0x00000010u
#define SECURE_ANYONE_ACCOUNT 0x000000FFu

/* Device states reported by SKF_GetDevState */
#define DEV_ABSENT_STATE  0x00000000u
/* Both this state and the unknown state are non-zero, so a plain truth test does not prove
   presence; compare with the constant. */
#define DEV_PRESENT_STATE 0x00000001u
#define DEV_UNKNOW_STATE  0x00000002u

/* Events reported by SKF_WaitForDevEvent (0: the wait ended without an event) */
#define SKF_DEV_EVENT_NONE     0u
#define SKF_DEV_EVENT_INSERTED 1u
#define SKF_DEV_EVENT_REMOVED  2u

/* Container types reported by SKF_GetContainerType */
#define SKF_CONTAINER_TYPE_EMPTY 0u
#define SKF_CONTAINER_TYPE_RSA   1u
#define SKF_CONTAINER_TYPE_ECC   2u

/* BLOCKCIPHERPARAM.PaddingType */
#define SKF_PADDING_NONE  0u
#define SKF_PADDING_PKCS5 1u

/* ------------------------------------------------------------------------------------------------------
 * Algorithm identifiers (GM/T 0006)
 * ---------------------------------------------------------------------------------------------------- */

#define SGD_SM1_ECB    0x00000101u
/* Symmetric identifiers combine a family in the upper bits with one mode bit in the low byte: 01
   ECB, 02 CBC, 04 CFB, 08 OFB, 10 MAC. For example 0x00000402 splits into family 0x400 (SMS4) and
   mode 0x02 (CBC). */
#define SGD_SM1_CBC    0x00000102u
#define SGD_SM1_CFB    0x00000104u
#define SGD_SM1_OFB    0x00000108u
#define SGD_SM1_MAC    0x00000110u
#define SGD_SSF33_ECB  0x00000201u
#define SGD_SSF33_CBC  0x00000202u
#define SGD_SSF33_CFB  0x00000204u
#define SGD_SSF33_OFB  0x00000208u
#define SGD_SSF33_MAC  0x00000210u
#define SGD_SMS4_ECB   0x00000401u
#define SGD_SMS4_CBC   0x00000402u
#define SGD_SMS4_CFB   0x00000404u
#define SGD_SMS4_OFB   0x00000408u
#define SGD_SMS4_MAC   0x00000410u
/* The SM4 names expand to the same numbers as the SMS4 names, so a switch that lists both as cases
   does not compile. */
#define SGD_SM4_ECB    SGD_SMS4_ECB
#define SGD_SM4_CBC    SGD_SMS4_CBC
#define SGD_SM4_CFB    SGD_SMS4_CFB
#define SGD_SM4_OFB    SGD_SMS4_OFB
#define SGD_SM4_MAC    SGD_SMS4_MAC

/* Further symmetric algorithms these tokens accept (DES, triple DES, three AES families of 16-byte keys). */
#define SGD_DES_ECB    0x00001001u
#define SGD_DES_CBC    0x00001002u
#define SGD_3DES_ECB   0x00002001u
#define SGD_3DES_CBC   0x00002002u
#define SGD_3DES_CFB   0x00002004u
#define SGD_3DES_OFB   0x00002008u
#define SGD_3DES_MAC   0x00002010u
#define SGD_AES128_ECB 0x00004001u
#define SGD_AES128_CBC 0x00004002u
#define SGD_AES128_CFB 0x00004004u
#define SGD_AES128_OFB 0x00004008u
#define SGD_AES128_MAC 0x00004010u
#define SGD_AES192_ECB 0x00008001u
#define SGD_AES192_CBC 0x00008002u
#define SGD_AES192_CFB 0x00008004u
#define SGD_AES192_OFB 0x00008008u
/* This family uses bit 0x00010000, which is also the whole value of SGD_RSA. Clearing the low byte
   of SGD_AES256_CBC (0x00010002) therefore yields SGD_RSA, so code that looks at the family alone
   must already know whether the identifier is symmetric. */
#define SGD_AES256_ECB 0x00010001u
#define SGD_AES256_CBC 0x00010002u
#define SGD_AES256_CFB 0x00010004u
#define SGD_AES256_OFB 0x00010008u

#define SGD_RSA        0x00010000u
/* The SM2 identifiers share bit 0x00020000 and differ in one usage bit: 0x100, 0x200 or 0x400.
   Compare the full value when the usage matters, since the shared bit matches all three. */
#define SGD_SM2_1      0x00020100u  /* signature */
#define SGD_SM2_2      0x00020200u  /* key exchange */
#define SGD_SM2_3      0x00020400u  /* encryption */

/* Digest identifiers are single low bits, so a mask can hold several: SM3 and SHA-256 together
   give 5. The small numbers have meaning only where a digest algorithm is expected. */
#define SGD_SM3        0x00000001u
#define SGD_SHA1       0x00000002u
#define SGD_SHA256     0x00000004u

/* ------------------------------------------------------------------------------------------------------
 * Result codes
 * ---------------------------------------------------------------------------------------------------- */

#define SAR_OK                        0x00000000u
/* The failure codes run without gaps from 0x0A000001 to 0x0A000032, and success is zero. They stay
   positive even when stored in a signed 32-bit integer, so a "less than zero" check misses them;
   compare with SAR_OK. */
#define SAR_FAIL                      0x0A000001u
#define SAR_UNKNOWNERR                0x0A000002u
#define SAR_NOTSUPPORTYETERR          0x0A000003u
#define SAR_FILEERR                   0x0A000004u
#define SAR_INVALIDHANDLEERR          0x0A000005u
#define SAR_INVALIDPARAMERR           0x0A000006u
#define SAR_READFILEERR               0x0A000007u
#define SAR_WRITEFILEERR              0x0A000008u
#define SAR_NAMELENERR                0x0A000009u
#define SAR_KEYUSAGEERR               0x0A00000Au
#define SAR_MODULUSLENERR             0x0A00000Bu
#define SAR_NOTINITIALIZEERR          0x0A00000Cu
#define SAR_OBJERR                    0x0A00000Du
#define SAR_MEMORYERR                 0x0A00000Eu
#define SAR_TIMEOUTERR                0x0A00000Fu
#define SAR_INDATALENERR              0x0A000010u
#define SAR_INDATAERR                 0x0A000011u
#define SAR_GENRANDERR                0x0A000012u
#define SAR_HASHOBJERR                0x0A000013u
#define SAR_HASHERR                   0x0A000014u
#define SAR_GENRSAKEYERR              0x0A000015u
#define SAR_RSAMODULUSLENERR          0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR         0x0A000017u
#define SAR_RSAENCERR                 0x0A000018u
#define SAR_RSADECERR                 0x0A000019u
#define SAR_HASHNOTEQUALERR           0x0A00001Au
#define SAR_KEYNOTFOUNTERR            0x0A00001Bu
#define SAR_CERTNOTFOUNTERR           0x0A00001Cu
#define SAR_NOTEXPORTERR              0x0A00001Du
#define SAR_DECRYPTPADERR             0x0A00001Eu
#define SAR_MACLENERR                 0x0A00001Fu
#define SAR_BUFFER_TOO_SMALL          0x0A000020u
#define SAR_KEYINFOTYPEERR            0x0A000021u
#define SAR_NOT_EVENTERR              0x0A000022u
#define SAR_DEVICE_REMOVED            0x0A000023u
#define SAR_PIN_INCORRECT             0x0A000024u
#define SAR_PIN_LOCKED                0x0A000025u
#define SAR_PIN_INVALID               0x0A000026u
#define SAR_PIN_LEN_RANGE             0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN    0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED  0x0A000029u
#define SAR_USER_TYPE_INVALID         0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID  0x0A00002Bu
#define SAR_APPLICATION_EXISTS        0x0A00002Cu
#define SAR_USER_NOT_LOGGED_IN        0x0A00002Du
#define SAR_APPLICATION_NOT_EXISTS    0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST        0x0A00002Fu
#define SAR_NO_ROOM                   0x0A000030u
#define SAR_FILE_NOT_EXIST            0x0A000031u
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u

/* ------------------------------------------------------------------------------------------------------
 * Structures (packed)
 * ---------------------------------------------------------------------------------------------------- */

#pragma pack(push, 1)

typedef struct Struct_Version {
    /* Two single bytes, so host byte order does not affect the layout. Compare major before minor
       when ordering versions. */
    BYTE major;
    BYTE minor;
} VERSION;

/* Packed size: 2 for Version, 192 for the four texts, 4 for the two further versions, 32 for eight
   ULONGs and 64 reserved, 294 in all. AlgSymCap thus starts at offset 198, which is not a multiple
   of 4, so copy such a member out rather than keeping a ULONG pointer to it. */
typedef struct Struct_DEVINFO {
    VERSION Version;
    /* A text that fills its array leaves no room for a terminating zero, so reads of these four
       fields should be bounded by the field size. */
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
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
    /* Part of the fixed 294 bytes. Adding a member without shrinking this array changes the size
       and trips the layout check below. */
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    /* Counts bits, while Modulus is sized in bytes: 2048 bits fill all 256 bytes and 1024 bits
       need 128. The array size therefore says nothing about the actual key length. */
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* The first four members match RSAPUBLICKEYBLOB in order and size, so the first 268 bytes of both
   structures have the same layout. The rest is private key material in plain form, which a holder
   should wipe after use. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    /* The five CRT values are half as long as the modulus, 128 bytes each for a 2048-bit key.
       Together they take 640 bytes, which with the 524 bytes before them gives 1164. */
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* 256-bit values are right-aligned in the 64-byte fields. */
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    /* Because of the right alignment, a 32-byte SM2 coordinate occupies bytes 32 to 63 of the
       field. Copying it to the front would give a different number. */
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* Cipher holds CipherLen bytes; the declared single byte is where they start (164 + CipherLen in all). */
typedef struct Struct_ECCCIPHERBLOB {
    /* The two coordinates hold the ephemeral curve point of the SM2 ciphertext, HASH its 32-byte
       check value and Cipher the masked data. SM2 implementations elsewhere may order or encode
       these parts differently, so convert field by field. */
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    /* Sits at offset 160 and gives the real length of the tail. For a 16-byte key the blob needs
       164 + 16 = 180 bytes, not sizeof, which is 165 and covers one cipher byte. */
    ULONG CipherLen;
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* Raw fixed-width r and s, 64 bytes each, with no DER wrapping. A 256-bit value uses the last 32
   bytes of its field, so a converter to DER has to skip the leading 32. */
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    /* Number of IV bytes in use, at most 32; a cipher with 16-byte blocks in CBC mode uses 16 of
       them. PaddingType takes one of the SKF_PADDING values. */
    ULONG IVLen;
    ULONG PaddingType;
    /* Feedback width for the feedback modes, counted in bits rather than bytes. */
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* Carries an encrypted private key, its public key and, in ECCCipherBlob, the symmetric key that
   protects the private key, itself encrypted with SM2. ulSymmAlgID names the symmetric algorithm,
   and ulBits counts bits. */
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    /* Has to stay last, because its Cipher data runs past the declared end. It starts at offset
       208, so a wrapped 16-byte key makes the whole blob 208 + 180 = 388 bytes, although sizeof
       gives 373. */
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_FILEATTRIBUTE {
    /* Holds 31 characters plus a terminating zero. */
    CHAR FileName[32];
    ULONG FileSize;
    /* Both rights fields take the SECURE_ values above, alone or combined. */
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* Sizes that callers and the token formats rely on. */
#if defined(__cplusplus)
#define QV_SKF_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
/* _Static_assert belongs to C11; the __extension__ prefix keeps GCC and Clang from warning about
   it in pedantic builds for older C standards. */
#define QV_SKF_STATIC_ASSERT(cond, msg) __extension__ _Static_assert(cond, msg)
#endif

/* A changed type or lost packing breaks the build here instead of shifting fields between caller
   and library at run time. */
QV_SKF_STATIC_ASSERT(sizeof(ULONG) == 4 && sizeof(DWORD) == 4 && sizeof(BOOL) == 4, "32-bit SKF scalars");
QV_SKF_STATIC_ASSERT(sizeof(HANDLE) == sizeof(void*), "pointer-sized SKF handles");
QV_SKF_STATIC_ASSERT(sizeof(VERSION) == 2, "VERSION layout");
QV_SKF_STATIC_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO layout");
QV_SKF_STATIC_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB layout");
QV_SKF_STATIC_ASSERT(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB layout");
QV_SKF_STATIC_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB layout");
QV_SKF_STATIC_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB layout");
/* The 165 bytes include the one declared Cipher byte, so allocate sizeof - 1 + CipherLen. */
QV_SKF_STATIC_ASSERT(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB layout");
QV_SKF_STATIC_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB layout");
QV_SKF_STATIC_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM layout");
QV_SKF_STATIC_ASSERT(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB layout");
QV_SKF_STATIC_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE layout");

/* ------------------------------------------------------------------------------------------------------
 * Functions
 * ---------------------------------------------------------------------------------------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/* Devices */
SKF_DECLARE_FUNCTION(ULONG, SKF_WaitForDevEvent)(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
/* Has no parameters, so a caller cannot pick out one of several waits. */
SKF_DECLARE_FUNCTION(ULONG, SKF_CancelWaitForDevEvent)(void);
/* pulSize carries the buffer size in and the list size out. Under the SKF standard a null list
   asks for the size alone, and the names are zero-terminated one after another with an extra zero
   at the end: "A" and "B" take 5 bytes. */
SKF_DECLARE_FUNCTION(ULONG, SKF_EnumDev)(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
/* The handle comes back through phDev and the result code through the return value, so use *phDev
   after SAR_OK and give it back with SKF_DisConnectDev. */
SKF_DECLARE_FUNCTION(ULONG, SKF_ConnectDev)(LPSTR szName, DEVHANDLE* phDev);
SKF_DECLARE_FUNCTION(ULONG, SKF_DisConnectDev)(DEVHANDLE hDev);
/* Takes a device name rather than a handle, so no connection is needed to ask. */
SKF_DECLARE_FUNCTION(ULONG, SKF_GetDevState)(LPSTR szDevName, ULONG* pulDevState);
SKF_DECLARE_FUNCTION(ULONG, SKF_SetLabel)(DEVHANDLE hDev, LPSTR szLabel);
SKF_DECLARE_FUNCTION(ULONG, SKF_GetDevInfo)(DEVHANDLE hDev, DEVINFO* pDevInfo);
/* The standard counts the timeout in milliseconds, with 0xFFFFFFFF meaning no limit. Pair a
   successful lock with SKF_UnlockDev on every path, including error returns. */
SKF_DECLARE_FUNCTION(ULONG, SKF_LockDev)(DEVHANDLE hDev, ULONG ulTimeOut);
SKF_DECLARE_FUNCTION(ULONG, SKF_UnlockDev)(DEVHANDLE hDev);
SKF_DECLARE_FUNCTION(ULONG, SKF_Transmit)(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                                          ULONG* pulDataLen);

/* Device authentication and PINs */
SKF_DECLARE_FUNCTION(ULONG, SKF_ChangeDevAuthKey)(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
/* Under the standard this ends a challenge exchange: get a random value with SKF_GenRandom,
   encrypt it with the device authentication key, then pass the result here. The key itself is not
   an argument. */
SKF_DECLARE_FUNCTION(ULONG, SKF_DevAuth)(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
/* ulPINType selects which PIN changes. pulRetryCount reports the attempts left when the old PIN is
   wrong, so it matters on failure as well. */
SKF_DECLARE_FUNCTION(ULONG, SKF_ChangePIN)(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                                           LPSTR szNewPin, ULONG* pulRetryCount);
SKF_DECLARE_FUNCTION(ULONG, SKF_GetPINInfo)(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                            ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
SKF_DECLARE_FUNCTION(ULONG, SKF_VerifyPIN)(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                           ULONG* pulRetryCount);
/* Needs no PIN type: the administrator PIN authorises the call and the user PIN is what gets
   replaced. */
SKF_DECLARE_FUNCTION(ULONG, SKF_UnblockPIN)(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                            ULONG* pulRetryCount);
SKF_DECLARE_FUNCTION(ULONG, SKF_ClearSecureState)(HAPPLICATION hApplication);

/* Fingerprint verification on tokens with a sensor (vendor extension) */
SKF_DECLARE_FUNCTION(ULONG, SKF_VerifyFinger)(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                              ULONG* pulRetryCount);
SKF_DECLARE_FUNCTION(ULONG, SKF_TestFinger)(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulStatus);
SKF_DECLARE_FUNCTION(ULONG, SKF_VerifyFingerById)(HAPPLICATION hApplication, ULONG ulPINType, ULONG ulArg3,
                                                  ULONG ulFingerId);

/* Applications */
SKF_DECLARE_FUNCTION(ULONG, SKF_CreateApplication)(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                                   DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                                   DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                                   HAPPLICATION* phApplication);
SKF_DECLARE_FUNCTION(ULONG, SKF_EnumApplication)(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
SKF_DECLARE_FUNCTION(ULONG, SKF_DeleteApplication)(DEVHANDLE hDev, LPSTR szAppName);
SKF_DECLARE_FUNCTION(ULONG, SKF_OpenApplication)(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
/* Applications have their own close function, separate from SKF_CloseHandle. */
SKF_DECLARE_FUNCTION(ULONG, SKF_CloseApplication)(HAPPLICATION hApplication);

/* Files */
SKF_DECLARE_FUNCTION(ULONG, SKF_CreateFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                                            ULONG ulReadRights, ULONG ulWriteRights);
/* Files are addressed by name inside an open application. There is no file handle, hence nothing
   to close and no current position. */
SKF_DECLARE_FUNCTION(ULONG, SKF_DeleteFile)(HAPPLICATION hApplication, LPSTR szFileName);
SKF_DECLARE_FUNCTION(ULONG, SKF_EnumFiles)(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
SKF_DECLARE_FUNCTION(ULONG, SKF_GetFileInfo)(HAPPLICATION hApplication, LPSTR szFileName,
                                             FILEATTRIBUTE* pFileInfo);
/* ulSize is the amount wanted and *pulOutLen the amount delivered; advance by the latter. Reading
   600 bytes in blocks of 256 uses offsets 0, 256 and 512 with sizes 256, 256 and 88. */
SKF_DECLARE_FUNCTION(ULONG, SKF_ReadFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                          ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen);
/* Has no output for a written length, so the return code is the whole result, and a long write
   needs the caller to advance ulOffset. */
SKF_DECLARE_FUNCTION(ULONG, SKF_WriteFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                           BYTE* pbData, ULONG ulSize);

/* Containers and certificates */
SKF_DECLARE_FUNCTION(ULONG, SKF_CreateContainer)(HAPPLICATION hApplication, LPSTR szContainerName,
                                                 HCONTAINER* phContainer);
SKF_DECLARE_FUNCTION(ULONG, SKF_DeleteContainer)(HAPPLICATION hApplication, LPSTR szContainerName);
SKF_DECLARE_FUNCTION(ULONG, SKF_OpenContainer)(HAPPLICATION hApplication, LPSTR szContainerName,
                                               HCONTAINER* phContainer);
SKF_DECLARE_FUNCTION(ULONG, SKF_CloseContainer)(HCONTAINER hContainer);
/* Despite the singular parameter name, the buffer receives a list of names, sized through pulSize
   as in SKF_EnumDev. */
SKF_DECLARE_FUNCTION(ULONG, SKF_EnumContainer)(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
SKF_DECLARE_FUNCTION(ULONG, SKF_GetContainerType)(HCONTAINER hContainer, ULONG* pulContainerType);
/* In the standard, bSignFlag TRUE means the signature certificate and FALSE the encryption one.
   Use the same value in SKF_ExportCertificate to get this certificate back. */
SKF_DECLARE_FUNCTION(ULONG, SKF_ImportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                                   ULONG ulCertLen);
SKF_DECLARE_FUNCTION(ULONG, SKF_ExportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                                   ULONG* pulCertLen);

/* Random numbers and RSA */
SKF_DECLARE_FUNCTION(ULONG, SKF_GenRandom)(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
/* Hands the complete private key to the caller in pBlob, whereas SKF_GenRSAKeyPair below works on
   a container and outputs just the public part. */
SKF_DECLARE_FUNCTION(ULONG, SKF_GenExtRSAKey)(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
SKF_DECLARE_FUNCTION(ULONG, SKF_GenRSAKeyPair)(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
/* Two layers: pbWrappedKey is a symmetric key wrapped for the container, and pbEncryptedData is
   the RSA key pair encrypted under that symmetric key with ulSymAlgId. */
SKF_DECLARE_FUNCTION(ULONG, SKF_ImportRSAKeyPair)(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                                  ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                                  ULONG ulEncryptedDataLen);
/* An RSA signature is as long as the modulus, so a 2048-bit key needs a 256-byte buffer. */
SKF_DECLARE_FUNCTION(ULONG, SKF_RSASignData)(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                             BYTE* pbSignature, ULONG* pulSignLen);
SKF_DECLARE_FUNCTION(ULONG, SKF_RSAVerify)(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                                           ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
/* One call yields two results: the session key wrapped under pPubKey for the peer, and a local
   handle to the same key, which the caller later closes. */
SKF_DECLARE_FUNCTION(ULONG, SKF_RSAExportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId,
                                                     RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                                                     HANDLE* phSessionKey);
/* Vendor extension: wraps the value of an existing session key under pPubKey. */
SKF_DECLARE_FUNCTION(ULONG, SKF_RSAExportSessionKeyEx)(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey,
                                                       BYTE* pbData, ULONG* pulDataLen);
SKF_DECLARE_FUNCTION(ULONG, SKF_ExtRSAPubKeyOperation)(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                                       BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                       ULONG* pulOutputLen);
SKF_DECLARE_FUNCTION(ULONG, SKF_ExtRSAPriKeyOperation)(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                                       BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                       ULONG* pulOutputLen);

/* ECC (SM2) */
SKF_DECLARE_FUNCTION(ULONG, SKF_GenECCKeyPair)(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
/* There is no length argument, so the extent of the blob follows from ECCCipherBlob.CipherLen,
   which must match the memory actually supplied. */
SKF_DECLARE_FUNCTION(ULONG, SKF_ImportECCKeyPair)(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob);
/* SM2 signs a digest, and in the standard pbData is that 32-byte value. It comes from SM3 over the
   signer's identity data and the message, which is why SKF_DigestInit takes a public key and an
   ID. */
SKF_DECLARE_FUNCTION(ULONG, SKF_ECCSignData)(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                             ECCSIGNATUREBLOB* pSignature);
SKF_DECLARE_FUNCTION(ULONG, SKF_ECCVerify)(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                           ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
/* pData has no size argument. The caller must reserve the cipher tail too, 180 bytes for a 16-byte
   session key; a plain ECCCIPHERBLOB variable is too short. */
SKF_DECLARE_FUNCTION(ULONG, SKF_ECCExportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId,
                                                     ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,
                                                     HANDLE* phSessionKey);
/* Vendor extension: wraps the value of an existing session key under pPubKey as an ECCCIPHERBLOB. */
SKF_DECLARE_FUNCTION(ULONG, SKF_ECCExportSessionKeyEx)(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,
                                                       BYTE* pbData, ULONG* pulDataLen);
/* SM2 cipher data is as long as the plaintext, so the output needs 164 + ulPlainTextLen bytes, for
   example 264 for 100 bytes of input. */
SKF_DECLARE_FUNCTION(ULONG, SKF_ExtECCEncrypt)(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                               BYTE* pbPlainText, ULONG ulPlainTextLen,
                                               ECCCIPHERBLOB* pCipherText);
SKF_DECLARE_FUNCTION(ULONG, SKF_ExtECCDecrypt)(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                               ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                                               ULONG* pulPlainTextLen);
SKF_DECLARE_FUNCTION(ULONG, SKF_ExtECCSign)(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                                            ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
SKF_DECLARE_FUNCTION(ULONG, SKF_ExtECCVerify)(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                              ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
/* First of three agreement steps. The initiator gets a temporary public key and an agreement
   handle here and sends the key with its ID to the peer. The peer answers through the next
   function, and the initiator finishes with SKF_GenerateKeyWithECC. Keep the agreement handle open
   until then. */
SKF_DECLARE_FUNCTION(ULONG, SKF_GenerateAgreementDataWithECC)(HCONTAINER hContainer, ULONG ulAlgId,
                                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                              ULONG ulIDLen, HANDLE* phAgreementHandle);
/* The responder's side in one call: it takes the initiator's permanent and temporary keys and ID,
   and outputs its own temporary key for sending back along with the finished key handle. */
SKF_DECLARE_FUNCTION(ULONG, SKF_GenerateAgreementDataAndKeyWithECC)(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
    BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
/* Takes the responder's keys and ID. Both sides must use the same two IDs, because SM2 mixes them
   into the derivation and a difference gives different keys. */
SKF_DECLARE_FUNCTION(ULONG, SKF_GenerateKeyWithECC)(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                    ULONG ulIDLen, HANDLE* phKeyHandle);
/* pbBlob receives an RSAPUBLICKEYBLOB (268 bytes) or an ECCPUBLICKEYBLOB (132 bytes), according to
   the kind of key in the container. A 268-byte buffer fits both. */
SKF_DECLARE_FUNCTION(ULONG, SKF_ExportPublicKey)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                                 ULONG* pulBlobLen);

/* Session keys and symmetric encryption */
SKF_DECLARE_FUNCTION(ULONG, SKF_ImportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                                  ULONG ulWrapedLen, HANDLE* phKey);
/* No key length is passed; it is implied by ulAlgID, so pbKey must point to at least as many bytes
   as that algorithm's key has. */
SKF_DECLARE_FUNCTION(ULONG, SKF_SetSymmKey)(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
/* The parameters are passed by value, unlike in SKF_MacInit, which takes a pointer. Call this
   before encrypting, since it supplies the IV and padding. */
SKF_DECLARE_FUNCTION(ULONG, SKF_EncryptInit)(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
/* Handles a complete message in one call; use the Update and Final pair for data in pieces. With
   PKCS#5-style padding and 16-byte blocks, 20 bytes of input become 32, and 16 bytes also become
   32 because a full padding block is added. */
SKF_DECLARE_FUNCTION(ULONG, SKF_Encrypt)(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                         ULONG* pulEncryptedLen);
SKF_DECLARE_FUNCTION(ULONG, SKF_EncryptUpdate)(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                               ULONG* pulEncryptedLen);
/* Ends a run of Update calls and can still output data, such as the padded last block, so append
   its output to what the updates returned. */
SKF_DECLARE_FUNCTION(ULONG, SKF_EncryptFinal)(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
SKF_DECLARE_FUNCTION(ULONG, SKF_DecryptInit)(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
SKF_DECLARE_FUNCTION(ULONG, SKF_Decrypt)(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                         ULONG* pulDataLen);
SKF_DECLARE_FUNCTION(ULONG, SKF_DecryptUpdate)(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                               BYTE* pbData, ULONG* pulDataLen);
/* Padding can be judged only once the last block is known, so treat the plaintext as complete
   after this call has succeeded. */
SKF_DECLARE_FUNCTION(ULONG, SKF_DecryptFinal)(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);

/* Digests */
SKF_DECLARE_FUNCTION(ULONG, SKF_DigestInit)(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                            unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
/* Digests one complete message; for data in pieces, call SKF_DigestUpdate repeatedly and then
   SKF_DigestFinal. SM3 and SHA-256 produce 32 bytes, SHA-1 produces 20. */
SKF_DECLARE_FUNCTION(ULONG, SKF_Digest)(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                                        ULONG* pulHashLen);
SKF_DECLARE_FUNCTION(ULONG, SKF_DigestUpdate)(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
SKF_DECLARE_FUNCTION(ULONG, SKF_DigestFinal)(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);

/* MACs */
SKF_DECLARE_FUNCTION(ULONG, SKF_MacInit)(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
/* Works on the handle from SKF_MacInit, not on the key handle given to that call. The two are
   separate handles. */
SKF_DECLARE_FUNCTION(ULONG, SKF_Mac)(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                                     ULONG* pulMacLen);
SKF_DECLARE_FUNCTION(ULONG, SKF_MacUpdate)(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
SKF_DECLARE_FUNCTION(ULONG, SKF_MacFinal)(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);

/* Takes a generic HANDLE, the type used for session keys, agreements, digests and MACs. Devices,
   applications and containers have their own closing functions above. */
SKF_DECLARE_FUNCTION(ULONG, SKF_CloseHandle)(HANDLE hHandle);

#ifdef __cplusplus
}
#endif

#endif /* QV_SKF_H */
