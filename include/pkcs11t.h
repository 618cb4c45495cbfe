/*
 * PKCS#11 v2.20 types and constants.
 *
 * CK_ULONG and CK_LONG are 32 bits wide on every target this library is built for, so every length, flag,
 * handle and slot id is a 32-bit value; pointers keep their native width. Structures use the compiler's
 * natural alignment (no packing), as PKCS#11 does on Unix.
 *
 * Include pkcs11.h rather than this file.
 */
#ifndef QV_PKCS11T_H
#define QV_PKCS11T_H

#include <stdint.h>

/* ------------------------------------------------------------------------------------------------------
 * Platform macros: pointers are plain pointers; exported functions have default visibility so that a
 * library built with -fvisibility=hidden exports exactly the interface functions.
 * ---------------------------------------------------------------------------------------------------- */

#ifndef CK_PTR
#define CK_PTR *
#endif
#ifndef CK_DECLARE_FUNCTION
/* The attribute syntax is that of GCC and Clang. A build with another compiler has to define this
   macro before including the header, which the surrounding #ifndef allows. */
#define CK_DECLARE_FUNCTION(returnType, name) __attribute__((visibility("default"))) returnType name
#endif
#ifndef CK_DECLARE_FUNCTION_POINTER
/* The parentheses bind the star to the name. Without them the declaration would be a function
   returning a pointer instead of a pointer to a function. */
#define CK_DECLARE_FUNCTION_POINTER(returnType, name) returnType (* name)
#endif
#ifndef CK_CALLBACK_FUNCTION
/* Used behind typedef with the parameter list following the macro: CK_CALLBACK_FUNCTION(CK_RV,
   CK_NOTIFY)(args) becomes CK_RV (* CK_NOTIFY)(args), so CK_NOTIFY names a pointer-to-function
   type. */
#define CK_CALLBACK_FUNCTION(returnType, name) returnType (* name)
#endif
#ifndef NULL_PTR
/* A plain integer zero, which converts to a null pointer in assignments and prototyped calls.
   Passed through a variadic argument list it travels as an int, so cast it to a pointer type
   there. */
#define NULL_PTR 0
#endif

/* ------------------------------------------------------------------------------------------------------
 * Basic types
 * ---------------------------------------------------------------------------------------------------- */

#define CRYPTOKI_VERSION_MAJOR 2
/* Decimal, not hexadecimal: version 2.20 is stored in a CK_VERSION as major 2 and minor 20 (byte
   0x14). */
#define CRYPTOKI_VERSION_MINOR 20
/* CK_VERSION has no field for the amendment, so this number is available at compile time but
   cannot be reported through CK_INFO. */
#define CRYPTOKI_VERSION_AMENDMENT 3

/* The literal has type int. An attribute template needs the address of a CK_BBOOL variable holding
   it, because the value is one byte long; pointing at an int with length 4 describes a different
   value. */
#define CK_TRUE  1
#define CK_FALSE 0

#ifndef FALSE
/* Defined only when the including code has not done so already, so a platform header that brings
   its own FALSE and TRUE must come first to avoid a macro redefinition. */
#define FALSE CK_FALSE
#endif
#ifndef TRUE
#define TRUE CK_TRUE
#endif

/* The character, UTF-8 and boolean types below are aliases of this one type, so C++ cannot
   overload on them and the compiler does not notice when one is passed for another. */
typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
/* One byte wide, so boolean attributes have ulValueLen 1. It is not interchangeable with a C int
   in a template or a structure. */
typedef CK_BYTE CK_BBOOL;
/* Assigning a size_t on a 64-bit target drops the upper half: a length of 0x100000001 becomes 1.
   Check that a native length fits in 32 bits before it is stored in a field of this type. */
typedef uint32_t CK_ULONG;
typedef int32_t CK_LONG;
/* The meaning of a bit depends on the structure or call that carries it. Bit 0x00000002 is
   CKF_REMOVABLE_DEVICE in a slot, CKF_WRITE_PROTECTED in a token, CKF_RW_SESSION in a session and
   CKF_OS_LOCKING_OK at initialisation. */
typedef CK_ULONG CK_FLAGS;

/* All 32 bits set, the same value as (CK_ULONG)-1. PKCS#11 reports it for a count that is not
   known, and as the ulValueLen of an attribute that could not be returned, so test for it before
   using a length to allocate or copy. */
#define CK_UNAVAILABLE_INFORMATION ((CK_ULONG)0xFFFFFFFFu)
/* For the session maxima in CK_TOKEN_INFO a zero means no practical limit, not that no session may
   be opened. A check such as count < maximum needs a separate case for it. */
#define CK_EFFECTIVELY_INFINITE 0

/* In the pointer typedefs, const applies to the pointer and not to the data: const CK_BYTE_PTR p
   is unsigned char * const p. Write const CK_BYTE * where the bytes must stay unchanged. */
typedef CK_BYTE CK_PTR CK_BYTE_PTR;
typedef CK_CHAR CK_PTR CK_CHAR_PTR;
typedef CK_UTF8CHAR CK_PTR CK_UTF8CHAR_PTR;
typedef CK_ULONG CK_PTR CK_ULONG_PTR;
typedef void CK_PTR CK_VOID_PTR;
/* A pointer to a pointer, used where a callee hands back an address; CK_CREATEMUTEX takes one to
   return the new mutex. */
typedef CK_VOID_PTR CK_PTR CK_VOID_PTR_PTR;

/* Zero marks the absence of a session or an object, so code that issues handles has to start above
   it. Slot ids are not handles, and slot 0 is a valid slot. */
#define CK_INVALID_HANDLE 0

/* Two single bytes with an alignment of 1, so it adds no padding of its own. Compare major first
   and then minor; 2.20 is later than 2.11 because 20 > 11. */
typedef struct CK_VERSION {
    CK_BYTE major;
    CK_BYTE minor;
} CK_VERSION;
typedef CK_VERSION CK_PTR CK_VERSION_PTR;

/* With 32-bit CK_ULONG, flags sits at offset 36 after two bytes of padding and the structure takes
   76 bytes, the last two being padding too. Clear it before filling so that the gaps do not carry
   old memory to the caller. */
typedef struct CK_INFO {
    CK_VERSION cryptokiVersion;
    /* Text fields of this kind are padded with blanks and have no terminating zero. A 9-byte name
       is followed by 23 spaces, and strlen on the field would run on into flags. */
    CK_UTF8CHAR manufacturerID[32];
    /* PKCS#11 reserves these flags and requires them to be zero in this version. */
    CK_FLAGS flags;
    CK_UTF8CHAR libraryDescription[32];
    CK_VERSION libraryVersion;
} CK_INFO;
typedef CK_INFO CK_PTR CK_INFO_PTR;

/* Notifications passed to a session's CK_NOTIFY callback. */
typedef CK_ULONG CK_NOTIFICATION;
/* Sent during a long operation so that the application can act. By PKCS#11 the callback returns
   CKR_OK to let the operation go on or CKR_CANCEL to have it stopped with CKR_FUNCTION_CANCELED. */
#define CKN_SURRENDER   0
#define CKN_OTP_CHANGED 1

/* ------------------------------------------------------------------------------------------------------
 * Slots and tokens
 * ---------------------------------------------------------------------------------------------------- */

typedef CK_ULONG CK_SLOT_ID;
/* Points to an array in the slot list call, where the accompanying count is in elements and not in
   bytes. */
typedef CK_SLOT_ID CK_PTR CK_SLOT_ID_PTR;

/* Describes the reader side, which exists whether or not a token is inserted; token data is in
   CK_TOKEN_INFO. The members fall on their natural boundaries, so the structure takes 104 bytes
   without padding. */
typedef struct CK_SLOT_INFO {
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
} CK_SLOT_INFO;
typedef CK_SLOT_INFO CK_PTR CK_SLOT_INFO_PTR;

/* CK_SLOT_INFO flags */
#define CKF_TOKEN_PRESENT     0x00000001u
/* Says that the token can be taken out of the slot. Only with this bit set can CKF_TOKEN_PRESENT
   change over time, so a reader reported as fixed is assumed to keep its token. */
#define CKF_REMOVABLE_DEVICE  0x00000002u
#define CKF_HW_SLOT           0x00000004u

/* Blank-padded text first, then flags and counters, then versions and time: 96 + 44 + 4 + 16
   bytes, 160 in total with no padding. The counters may hold CK_UNAVAILABLE_INFORMATION, and the
   two session maxima may hold CK_EFFECTIVELY_INFINITE. */
typedef struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    /* Exactly 16 characters with blanks at the end and no terminator, so compare it with a fixed
       length of 16. */
    CK_CHAR serialNumber[16];
    CK_FLAGS flags;
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    /* PIN lengths are counted in bytes. A PIN with characters outside ASCII uses more than one
       byte for each such character in UTF-8. */
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    /* Has meaning only when CKF_CLOCK_ON_TOKEN is set. The layout is YYYYMMDDhhmmss followed by
       two reserved '0' characters, which makes 16 without a terminator. */
    CK_CHAR utcTime[16];
} CK_TOKEN_INFO;
typedef CK_TOKEN_INFO CK_PTR CK_TOKEN_INFO_PTR;

/* CK_TOKEN_INFO flags */
#define CKF_RNG                           0x00000001u
#define CKF_WRITE_PROTECTED               0x00000002u
/* Tells the application that some functions need a login first. It does not say whether a user is
   logged in now; that is the state in CK_SESSION_INFO. */
#define CKF_LOGIN_REQUIRED                0x00000004u
/* Clear on a token whose user PIN has not been set. The security officer then has to log in and
   set it before a normal user login can succeed. */
#define CKF_USER_PIN_INITIALIZED          0x00000008u
#define CKF_RESTORE_KEY_NOT_NEEDED        0x00000020u
#define CKF_CLOCK_ON_TOKEN                0x00000040u
/* The PIN is entered through the token or reader itself, for example on a keypad or a fingerprint
   sensor. By PKCS#11 the application then passes a null PIN pointer to the login call. */
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x00000100u
#define CKF_DUAL_CRYPTO_OPERATIONS        0x00000200u
#define CKF_TOKEN_INITIALIZED             0x00000400u
#define CKF_SECONDARY_AUTHENTICATION      0x00000800u
/* The four user PIN flags describe growing trouble: a wrong PIN was entered since the last
   success, one try is left, the PIN is locked, the PIN must be changed. */
#define CKF_USER_PIN_COUNT_LOW            0x00010000u
#define CKF_USER_PIN_FINAL_TRY            0x00020000u
#define CKF_USER_PIN_LOCKED               0x00040000u
#define CKF_USER_PIN_TO_BE_CHANGED        0x00080000u
/* The security officer flags are the user flags shifted left by four bits: 0x00010000 << 4 =
   0x00100000 here, and 0x00080000 << 4 = 0x00800000 for the change request. Keep the two groups
   parallel. */
#define CKF_SO_PIN_COUNT_LOW              0x00100000u
#define CKF_SO_PIN_FINAL_TRY              0x00200000u
#define CKF_SO_PIN_LOCKED                 0x00400000u
#define CKF_SO_PIN_TO_BE_CHANGED          0x00800000u

/* ------------------------------------------------------------------------------------------------------
 * Sessions and users
 * ---------------------------------------------------------------------------------------------------- */

typedef CK_ULONG CK_SESSION_HANDLE;
/* Used for the output parameter that receives a newly opened session. Sessions and objects have
   the same underlying 32-bit type, so the compiler does not catch a swap of the two kinds of
   handle. */
typedef CK_SESSION_HANDLE CK_PTR CK_SESSION_HANDLE_PTR;

typedef CK_ULONG CK_USER_TYPE;
/* The security officer is zero, so a user type left zero-initialised means the officer and not the
   normal user. Set it explicitly before a login. */
#define CKU_SO               0
#define CKU_USER             1
/* Authenticates again for a single operation with a key that has CKA_ALWAYS_AUTHENTICATE. The
   login comes after the operation has been initialised and before its data is processed. */
#define CKU_CONTEXT_SPECIFIC 2

typedef CK_ULONG CK_STATE;
/* Login changes the state of the sessions the application has with the token, not just the one
   used for the call: a user login takes 0 to 1 and 2 to 3, and logout takes them back. */
#define CKS_RO_PUBLIC_SESSION 0
#define CKS_RO_USER_FUNCTIONS 1
#define CKS_RW_PUBLIC_SESSION 2
#define CKS_RW_USER_FUNCTIONS 3
/* There is no read-only counterpart. PKCS#11 refuses an officer login while a read-only session is
   open (CKR_SESSION_READ_ONLY_EXISTS) and refuses a new read-only session during one
   (CKR_SESSION_READ_WRITE_SO_EXISTS). */
#define CKS_RW_SO_FUNCTIONS   4

typedef struct CK_SESSION_INFO {
    CK_SLOT_ID slotID;
    CK_STATE state;
    CK_FLAGS flags;
    /* An error code defined by the device. It is not a CK_RV and must not be compared with the
       CKR_ values. */
    CK_ULONG ulDeviceError;
} CK_SESSION_INFO;
typedef CK_SESSION_INFO CK_PTR CK_SESSION_INFO_PTR;

/* CK_SESSION_INFO flags */
#define CKF_RW_SESSION     0x00000002u
/* Parallel sessions are a legacy idea, so PKCS#11 requires this bit when a session is opened and
   answers CKR_SESSION_PARALLEL_NOT_SUPPORTED without it. A read/write session therefore passes
   0x00000006 and a read-only one 0x00000004. */
#define CKF_SERIAL_SESSION 0x00000004u

/* ------------------------------------------------------------------------------------------------------
 * Objects
 * ---------------------------------------------------------------------------------------------------- */

typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_OBJECT_HANDLE CK_PTR CK_OBJECT_HANDLE_PTR;

typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_OBJECT_CLASS CK_PTR CK_OBJECT_CLASS_PTR;
/* Zero is a real class, so a class variable that was not filled in looks like a data object. Track
   separately whether a template supplied CKA_CLASS. */
#define CKO_DATA              0x00000000u
#define CKO_CERTIFICATE       0x00000001u
#define CKO_PUBLIC_KEY        0x00000002u
#define CKO_PRIVATE_KEY       0x00000003u
#define CKO_SECRET_KEY        0x00000004u
#define CKO_HW_FEATURE        0x00000005u
#define CKO_DOMAIN_PARAMETERS 0x00000006u
#define CKO_MECHANISM         0x00000007u
#define CKO_OTP_KEY           0x00000008u
/* Start of the range for vendor classes. CKO_CONTAINER in pkcs11qv.h is this bit combined with
   0x0043544E. */
#define CKO_VENDOR_DEFINED    0x80000000u

typedef CK_ULONG CK_HW_FEATURE_TYPE;
#define CKH_MONOTONIC_COUNTER 0x00000001u
#define CKH_CLOCK             0x00000002u
#define CKH_USER_INTERFACE    0x00000003u
#define CKH_VENDOR_DEFINED    0x80000000u

typedef CK_ULONG CK_KEY_TYPE;
/* RSA is zero, so a missing key type cannot be recognised by comparing with zero. */
#define CKK_RSA            0x00000000u
#define CKK_DSA            0x00000001u
#define CKK_DH             0x00000002u
#define CKK_ECDSA          0x00000003u
/* The same number as CKK_ECDSA. A switch can name just one of the two, because the second would be
   a duplicate case label. */
#define CKK_EC             0x00000003u
#define CKK_X9_42_DH       0x00000004u
#define CKK_KEA            0x00000005u
#define CKK_GENERIC_SECRET 0x00000010u
#define CKK_RC2            0x00000011u
#define CKK_RC4            0x00000012u
#define CKK_DES            0x00000013u
/* DES2 is a 16-byte key and DES3 a 24-byte one. They have separate generation mechanisms but share
   the CKM_DES3_ mechanisms for encryption and MACs. */
#define CKK_DES2           0x00000014u
#define CKK_DES3           0x00000015u
#define CKK_CAST           0x00000016u
#define CKK_CAST3          0x00000017u
#define CKK_CAST5          0x00000018u
/* An alias of CKK_CAST5; the mechanisms of this cipher further down are doubled in the same way. */
#define CKK_CAST128        0x00000018u
#define CKK_RC5            0x00000019u
#define CKK_IDEA           0x0000001Au
#define CKK_SKIPJACK       0x0000001Bu
#define CKK_BATON          0x0000001Cu
#define CKK_JUNIPER        0x0000001Du
#define CKK_CDMF           0x0000001Eu
#define CKK_AES            0x0000001Fu
#define CKK_BLOWFISH       0x00000020u
#define CKK_TWOFISH        0x00000021u
#define CKK_SECURID        0x00000022u
#define CKK_HOTP           0x00000023u
#define CKK_ACTI           0x00000024u
#define CKK_CAMELLIA       0x00000025u
#define CKK_ARIA           0x00000026u
/* Key types and mechanisms are separate number spaces: 0x80000021 is both CKK_SSF33 and
   CKM_SSF33_KEY_GEN in pkcs11qv.h. Which one is meant follows from the field that holds the value. */
#define CKK_VENDOR_DEFINED 0x80000000u

typedef CK_ULONG CK_CERTIFICATE_TYPE;
/* X.509 public key certificates have type zero, so an absent CKA_CERTIFICATE_TYPE has to be
   detected by searching the template and not by its value. */
#define CKC_X_509           0x00000000u
#define CKC_X_509_ATTR_CERT 0x00000001u
#define CKC_WTLS            0x00000002u
#define CKC_VENDOR_DEFINED  0x80000000u

/* CKA_CERTIFICATE_CATEGORY values */
#define CK_CERTIFICATE_CATEGORY_UNSPECIFIED  0u
#define CK_CERTIFICATE_CATEGORY_TOKEN_USER   1u
#define CK_CERTIFICATE_CATEGORY_AUTHORITY    2u
#define CK_CERTIFICATE_CATEGORY_OTHER_ENTITY 3u

/* CKA_JAVA_MIDP_SECURITY_DOMAIN values */
#define CK_SECURITY_DOMAIN_UNSPECIFIED  0u
#define CK_SECURITY_DOMAIN_MANUFACTURER 1u
#define CK_SECURITY_DOMAIN_OPERATOR     2u
#define CK_SECURITY_DOMAIN_THIRD_PARTY  3u

/* Attribute types whose value is an array of CK_ATTRIBUTE carry this bit. */
#define CKF_ARRAY_ATTRIBUTE 0x40000000u

/* CKA_OTP_FORMAT values */
#define CK_OTP_FORMAT_DECIMAL      0u
#define CK_OTP_FORMAT_HEXADECIMAL  1u
#define CK_OTP_FORMAT_ALPHANUMERIC 2u
#define CK_OTP_FORMAT_BINARY       3u

/* CKA_OTP_..._REQUIREMENT values */
#define CK_OTP_PARAM_IGNORED   0u
#define CK_OTP_PARAM_OPTIONAL  1u
#define CK_OTP_PARAM_MANDATORY 2u

typedef CK_ULONG CK_ATTRIBUTE_TYPE;
/* The value is a CK_OBJECT_CLASS and therefore 4 bytes long with the types of this header. The
   same holds for the other attributes with a CK_ULONG-based value, such as CKA_KEY_TYPE and
   CKA_MODULUS_BITS. */
#define CKA_CLASS                      0x00000000u
/* True keeps the object on the token beyond the session; false makes a session object that goes
   away when its session closes. Creating a token object needs a read/write session. */
#define CKA_TOKEN                      0x00000001u
/* Private objects are hidden until the user has logged in, so a search without a login omits them
   without reporting an error. */
#define CKA_PRIVATE                    0x00000002u
#define CKA_LABEL                      0x00000003u
#define CKA_APPLICATION                0x00000010u
/* What the bytes are depends on CKA_CLASS: the encoded certificate, the raw bytes of a secret key,
   the content of a data object, or the member ids of a container (six times 4 bytes, 24 in all). */
#define CKA_VALUE                      0x00000011u
#define CKA_OBJECT_ID                  0x00000012u
#define CKA_CERTIFICATE_TYPE           0x00000080u
#define CKA_ISSUER                     0x00000081u
/* Holds the DER encoding of the integer with its tag and length, not the bare number: serial 5 is
   02 01 05. Searches compare bytes, so a bare 05 does not match. */
#define CKA_SERIAL_NUMBER              0x00000082u
#define CKA_AC_ISSUER                  0x00000083u
#define CKA_OWNER                      0x00000084u
#define CKA_ATTR_TYPES                 0x00000085u
#define CKA_TRUSTED                    0x00000086u
#define CKA_CERTIFICATE_CATEGORY       0x00000087u
#define CKA_JAVA_MIDP_SECURITY_DOMAIN  0x00000088u
#define CKA_URL                        0x00000089u
#define CKA_HASH_OF_SUBJECT_PUBLIC_KEY 0x0000008Au
#define CKA_HASH_OF_ISSUER_PUBLIC_KEY  0x0000008Bu
/* A three-byte checksum that lets two parties compare a key or certificate without showing it.
   Three bytes can collide, so it confirms a match but does not identify an object. */
#define CKA_CHECK_VALUE                0x00000090u
#define CKA_KEY_TYPE                   0x00000100u
#define CKA_SUBJECT                    0x00000101u
/* Ties a private key to its public key and certificate: applications search for the same id under
   the different classes. PKCS#11 does not enforce that ids are unique, so set the same bytes on
   the related objects and keep pairs apart. */
#define CKA_ID                         0x00000102u
/* Works as a one-way switch: it may go from false to true but not back. While it is true, a
   request for the secret parts of the key gets CKR_ATTRIBUTE_SENSITIVE. */
#define CKA_SENSITIVE                  0x00000103u
#define CKA_ENCRYPT                    0x00000104u
#define CKA_DECRYPT                    0x00000105u
#define CKA_WRAP                       0x00000106u
#define CKA_UNWRAP                     0x00000107u
#define CKA_SIGN                       0x00000108u
#define CKA_SIGN_RECOVER               0x00000109u
#define CKA_VERIFY                     0x0000010Au
#define CKA_VERIFY_RECOVER             0x0000010Bu
#define CKA_DERIVE                     0x0000010Cu
/* The value is a CK_DATE of 8 characters, or empty when no date is set, so accept a length of 0 as
   well as 8. */
#define CKA_START_DATE                 0x00000110u
#define CKA_END_DATE                   0x00000111u
/* Big integers are stored as unsigned bytes with the most significant byte first. A 2048-bit
   modulus takes 256 bytes, without the extra leading zero that DER would add. */
#define CKA_MODULUS                    0x00000120u
/* Counted in bits and given in the public key template when a pair is generated; the token derives
   CKA_MODULUS from the generation itself. */
#define CKA_MODULUS_BITS               0x00000121u
/* In the same big-endian form as the modulus: 65537 is the three bytes 01 00 01. */
#define CKA_PUBLIC_EXPONENT            0x00000122u
#define CKA_PRIVATE_EXPONENT           0x00000123u
#define CKA_PRIME_1                    0x00000124u
#define CKA_PRIME_2                    0x00000125u
#define CKA_EXPONENT_1                 0x00000126u
#define CKA_EXPONENT_2                 0x00000127u
#define CKA_COEFFICIENT                0x00000128u
#define CKA_PRIME                      0x00000130u
#define CKA_SUBPRIME                   0x00000131u
#define CKA_BASE                       0x00000132u
#define CKA_PRIME_BITS                 0x00000133u
#define CKA_SUBPRIME_BITS              0x00000134u
/* A second spelling of the same attribute, defined through the first name so that the two cannot
   drift apart. */
#define CKA_SUB_PRIME_BITS             CKA_SUBPRIME_BITS
#define CKA_VALUE_BITS                 0x00000160u
/* Counted in bytes, unlike CKA_VALUE_BITS: a 256-bit AES key has the value 32 here. */
#define CKA_VALUE_LEN                  0x00000161u
/* The opposite direction of CKA_SENSITIVE: it may go from true to false but not back. False blocks
   wrapping of the key as well as reading its secret value. */
#define CKA_EXTRACTABLE                0x00000162u
#define CKA_LOCAL                      0x00000163u
/* This and CKA_ALWAYS_SENSITIVE record the history of the key, not its present setting. The token
   derives them, so by PKCS#11 a template that creates a key may not supply them. */
#define CKA_NEVER_EXTRACTABLE          0x00000164u
#define CKA_ALWAYS_SENSITIVE           0x00000165u
/* Holds CK_UNAVAILABLE_INFORMATION when CKA_LOCAL is false, because a key brought in from outside
   has no known generation mechanism. Do not read zero as unknown; zero is
   CKM_RSA_PKCS_KEY_PAIR_GEN. */
#define CKA_KEY_GEN_MECHANISM          0x00000166u
#define CKA_MODIFIABLE                 0x00000170u
#define CKA_ECDSA_PARAMS               0x00000180u
/* The current name for CKA_ECDSA_PARAMS, with the same number. The value is the DER encoding of
   the curve parameters, usually the object identifier of a named curve. */
#define CKA_EC_PARAMS                  0x00000180u
/* PKCS#11 wraps the point in a DER OCTET STRING. An uncompressed point on a 256-bit curve is 65
   bytes (04, X, Y), and with the prefix 04 41 the attribute is 67 bytes long. */
#define CKA_EC_POINT                   0x00000181u
#define CKA_SECONDARY_AUTH             0x00000200u
#define CKA_AUTH_PIN_FLAGS             0x00000201u
#define CKA_ALWAYS_AUTHENTICATE        0x00000202u
/* Restricts wrapping of this key to wrapping keys whose CKA_TRUSTED is true. As with
   CKA_SENSITIVE, it cannot be set back to false. */
#define CKA_WRAP_WITH_TRUSTED          0x00000210u
/* Combines to 0x40000211. The value is an array of CK_ATTRIBUTE but ulValueLen still counts bytes,
   so two entries on a 64-bit target give 48 and not 2. Copying it also means following the pValue
   pointers inside. */
#define CKA_WRAP_TEMPLATE              (CKF_ARRAY_ATTRIBUTE | 0x00000211u)
#define CKA_UNWRAP_TEMPLATE            (CKF_ARRAY_ATTRIBUTE | 0x00000212u)
#define CKA_OTP_FORMAT                 0x00000220u
#define CKA_OTP_LENGTH                 0x00000221u
#define CKA_OTP_TIME_INTERVAL          0x00000222u
#define CKA_OTP_USER_FRIENDLY_MODE     0x00000223u
#define CKA_OTP_CHALLENGE_REQUIREMENT  0x00000224u
#define CKA_OTP_TIME_REQUIREMENT       0x00000225u
#define CKA_OTP_COUNTER_REQUIREMENT    0x00000226u
#define CKA_OTP_PIN_REQUIREMENT        0x00000227u
/* The numbers of this group are not in listing order: counter and time are 0x22E and 0x22F, while
   the identifiers after them start at 0x22A. Do not rely on position when adding an entry. */
#define CKA_OTP_COUNTER                0x0000022Eu
#define CKA_OTP_TIME                   0x0000022Fu
#define CKA_OTP_USER_IDENTIFIER        0x0000022Au
#define CKA_OTP_SERVICE_IDENTIFIER     0x0000022Bu
#define CKA_OTP_SERVICE_LOGO           0x0000022Cu
#define CKA_OTP_SERVICE_LOGO_TYPE      0x0000022Du
#define CKA_HW_FEATURE_TYPE            0x00000300u
#define CKA_RESET_ON_INIT              0x00000301u
#define CKA_HAS_RESET                  0x00000302u
#define CKA_PIXEL_X                    0x00000400u
#define CKA_PIXEL_Y                    0x00000401u
#define CKA_RESOLUTION                 0x00000402u
#define CKA_CHAR_ROWS                  0x00000403u
#define CKA_CHAR_COLUMNS               0x00000404u
#define CKA_COLOR                      0x00000405u
#define CKA_BITS_PER_PIXEL             0x00000406u
#define CKA_CHAR_SETS                  0x00000480u
#define CKA_ENCODING_METHODS           0x00000481u
#define CKA_MIME_TYPES                 0x00000482u
#define CKA_MECHANISM_TYPE             0x00000500u
#define CKA_REQUIRED_CMS_ATTRIBUTES    0x00000501u
#define CKA_DEFAULT_CMS_ATTRIBUTES     0x00000502u
#define CKA_SUPPORTED_CMS_ATTRIBUTES   0x00000503u
/* Combines to 0x40000600. The elements are CK_MECHANISM_TYPE values of 4 bytes, not CK_ATTRIBUTE
   entries, so a length of 12 lists three mechanisms. Code that handles the array bit in a general
   way must treat this attribute separately. */
#define CKA_ALLOWED_MECHANISMS         (CKF_ARRAY_ATTRIBUTE | 0x00000600u)
/* Start of the vendor range; CKA_CONTAINER_NAME and CKA_KEY_INDEX carry this bit. It is
   independent of CKF_ARRAY_ATTRIBUTE, so one type can have both. */
#define CKA_VENDOR_DEFINED             0x80000000u

/* On a 64-bit target pValue is at offset 8 and ulValueLen at 16, giving 24 bytes with padding; on
   a 32-bit target it is 12. PKCS#11 makes no promise about the alignment of pValue, so copy a
   CK_ULONG out with memcpy and not through a cast. */
typedef struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    CK_VOID_PTR pValue;
    /* In bytes, and used in both directions when attributes are read. A null pValue asks for the
       length; a second call with a buffer passes its size here and gets the real length back. */
    CK_ULONG ulValueLen;
} CK_ATTRIBUTE;
typedef CK_ATTRIBUTE CK_PTR CK_ATTRIBUTE_PTR;

/* Digits as characters without separators or terminators: 5 March 2024 is "2024", "03", "05". The
   members are byte arrays, so the size is 8 with no padding. */
typedef struct CK_DATE {
    CK_CHAR year[4];
    CK_CHAR month[2];
    CK_CHAR day[2];
} CK_DATE;

/* ------------------------------------------------------------------------------------------------------
 * Mechanisms
 * ---------------------------------------------------------------------------------------------------- */

typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_MECHANISM_TYPE CK_PTR CK_MECHANISM_TYPE_PTR;

#define CKM_RSA_PKCS_KEY_PAIR_GEN      0x00000000u
/* For signing, this mechanism adds the PKCS#1 padding but neither hashes nor adds the DigestInfo,
   so the caller supplies it. Padding takes at least 11 bytes: a 2048-bit key accepts at most 256 -
   11 = 245 bytes. */
#define CKM_RSA_PKCS                   0x00000001u
#define CKM_RSA_9796                   0x00000002u
/* Plain RSA on a block as long as the modulus, with no padding format. Padding and its checking
   are left to the caller. */
#define CKM_RSA_X_509                  0x00000003u
#define CKM_MD2_RSA_PKCS               0x00000004u
#define CKM_MD5_RSA_PKCS               0x00000005u
/* The combined mechanisms hash the message, build the DigestInfo and pad, so the caller passes the
   message itself and may do so in several parts. */
#define CKM_SHA1_RSA_PKCS              0x00000006u
#define CKM_RIPEMD128_RSA_PKCS         0x00000007u
#define CKM_RIPEMD160_RSA_PKCS         0x00000008u
/* Needs a CK_RSA_PKCS_OAEP_PARAMS. The longest message is the modulus length minus twice the hash
   length minus 2: 256 - 40 - 2 = 214 bytes for 2048 bits with SHA-1. */
#define CKM_RSA_PKCS_OAEP              0x00000009u
#define CKM_RSA_X9_31_KEY_PAIR_GEN     0x0000000Au
#define CKM_RSA_X9_31                  0x0000000Bu
#define CKM_SHA1_RSA_X9_31             0x0000000Cu
/* Takes a finished digest, whose length has to match hashAlg in CK_RSA_PKCS_PSS_PARAMS. The SHA
   variants of PSS hash the message themselves, and their hashAlg must name that same hash. */
#define CKM_RSA_PKCS_PSS               0x0000000Du
#define CKM_SHA1_RSA_PKCS_PSS          0x0000000Eu
#define CKM_DSA_KEY_PAIR_GEN           0x00000010u
#define CKM_DSA                        0x00000011u
#define CKM_DSA_SHA1                   0x00000012u
#define CKM_DH_PKCS_KEY_PAIR_GEN       0x00000020u
#define CKM_DH_PKCS_DERIVE             0x00000021u
#define CKM_X9_42_DH_KEY_PAIR_GEN      0x00000030u
#define CKM_X9_42_DH_DERIVE            0x00000031u
#define CKM_X9_42_DH_HYBRID_DERIVE     0x00000032u
#define CKM_X9_42_MQV_DERIVE           0x00000033u
#define CKM_SHA256_RSA_PKCS            0x00000040u
#define CKM_SHA384_RSA_PKCS            0x00000041u
#define CKM_SHA512_RSA_PKCS            0x00000042u
#define CKM_SHA256_RSA_PKCS_PSS        0x00000043u
#define CKM_SHA384_RSA_PKCS_PSS        0x00000044u
#define CKM_SHA512_RSA_PKCS_PSS        0x00000045u
/* SHA-224 was added after the others, so its number follows SHA-512. Select these mechanisms by
   name; arithmetic on the numbers does not follow the hash size. */
#define CKM_SHA224_RSA_PKCS            0x00000046u
#define CKM_SHA224_RSA_PKCS_PSS        0x00000047u
#define CKM_RC2_KEY_GEN                0x00000100u
#define CKM_RC2_ECB                    0x00000101u
#define CKM_RC2_CBC                    0x00000102u
#define CKM_RC2_MAC                    0x00000103u
#define CKM_RC2_MAC_GENERAL            0x00000104u
#define CKM_RC2_CBC_PAD                0x00000105u
#define CKM_RC4_KEY_GEN                0x00000110u
#define CKM_RC4                        0x00000111u
#define CKM_DES_KEY_GEN                0x00000120u
#define CKM_DES_ECB                    0x00000121u
/* The initialisation vector is the mechanism parameter, one cipher block long (8 bytes for DES).
   Without the padded variant, the data length has to be a multiple of the block. */
#define CKM_DES_CBC                    0x00000122u
/* Produces a MAC of half a block, 4 bytes for DES. The _GENERAL form takes the wanted length from
   a CK_MAC_GENERAL_PARAMS. */
#define CKM_DES_MAC                    0x00000123u
#define CKM_DES_MAC_GENERAL            0x00000124u
/* PKCS padding adds 1 to 8 bytes for this cipher, so 16 bytes of input give 24 of output. The
   number after this one, 0x00000126, is used by CKM_DES_ECB_PAD in pkcs11qv.h. */
#define CKM_DES_CBC_PAD                0x00000125u
/* Makes a 16-byte key. The mechanisms that use such a key are the CKM_DES3_ ones. */
#define CKM_DES2_KEY_GEN               0x00000130u
#define CKM_DES3_KEY_GEN               0x00000131u
#define CKM_DES3_ECB                   0x00000132u
#define CKM_DES3_CBC                   0x00000133u
#define CKM_DES3_MAC                   0x00000134u
#define CKM_DES3_MAC_GENERAL           0x00000135u
#define CKM_DES3_CBC_PAD               0x00000136u
#define CKM_CDMF_KEY_GEN               0x00000140u
#define CKM_CDMF_ECB                   0x00000141u
#define CKM_CDMF_CBC                   0x00000142u
#define CKM_CDMF_MAC                   0x00000143u
#define CKM_CDMF_MAC_GENERAL           0x00000144u
#define CKM_CDMF_CBC_PAD               0x00000145u
#define CKM_DES_OFB64                  0x00000150u
#define CKM_DES_OFB8                   0x00000151u
#define CKM_DES_CFB64                  0x00000152u
#define CKM_DES_CFB8                   0x00000153u
#define CKM_MD2                        0x00000200u
#define CKM_MD2_HMAC                   0x00000201u
#define CKM_MD2_HMAC_GENERAL           0x00000202u
#define CKM_MD5                        0x00000210u
#define CKM_MD5_HMAC                   0x00000211u
#define CKM_MD5_HMAC_GENERAL           0x00000212u
#define CKM_SHA_1                      0x00000220u
#define CKM_SHA_1_HMAC                 0x00000221u
/* The _GENERAL forms of HMAC return a shortened result of the length in CK_MAC_GENERAL_PARAMS, for
   example the first 12 of the 20 bytes of SHA-1. */
#define CKM_SHA_1_HMAC_GENERAL         0x00000222u
#define CKM_RIPEMD128                  0x00000230u
#define CKM_RIPEMD128_HMAC             0x00000231u
#define CKM_RIPEMD128_HMAC_GENERAL     0x00000232u
#define CKM_RIPEMD160                  0x00000240u
#define CKM_RIPEMD160_HMAC             0x00000241u
#define CKM_RIPEMD160_HMAC_GENERAL     0x00000242u
#define CKM_SHA256                     0x00000250u
#define CKM_SHA256_HMAC                0x00000251u
#define CKM_SHA256_HMAC_GENERAL        0x00000252u
#define CKM_SHA224                     0x00000255u
#define CKM_SHA224_HMAC                0x00000256u
#define CKM_SHA224_HMAC_GENERAL        0x00000257u
#define CKM_SHA384                     0x00000260u
#define CKM_SHA384_HMAC                0x00000261u
#define CKM_SHA384_HMAC_GENERAL        0x00000262u
#define CKM_SHA512                     0x00000270u
#define CKM_SHA512_HMAC                0x00000271u
#define CKM_SHA512_HMAC_GENERAL        0x00000272u
#define CKM_SECURID_KEY_GEN            0x00000280u
#define CKM_SECURID                    0x00000282u
#define CKM_HOTP_KEY_GEN               0x00000290u
#define CKM_HOTP                       0x00000291u
#define CKM_ACTI                       0x000002A0u
#define CKM_ACTI_KEY_GEN               0x000002A1u
#define CKM_CAST_KEY_GEN               0x00000300u
#define CKM_CAST_ECB                   0x00000301u
#define CKM_CAST_CBC                   0x00000302u
#define CKM_CAST_MAC                   0x00000303u
#define CKM_CAST_MAC_GENERAL           0x00000304u
#define CKM_CAST_CBC_PAD               0x00000305u
#define CKM_CAST3_KEY_GEN              0x00000310u
#define CKM_CAST3_ECB                  0x00000311u
#define CKM_CAST3_CBC                  0x00000312u
#define CKM_CAST3_MAC                  0x00000313u
#define CKM_CAST3_MAC_GENERAL          0x00000314u
#define CKM_CAST3_CBC_PAD              0x00000315u
#define CKM_CAST5_KEY_GEN              0x00000320u
/* The CAST5 and CAST128 names are pairs of aliases, so a table or switch that lists both spellings
   holds the entry twice. */
#define CKM_CAST128_KEY_GEN            0x00000320u
#define CKM_CAST5_ECB                  0x00000321u
#define CKM_CAST128_ECB                0x00000321u
#define CKM_CAST5_CBC                  0x00000322u
#define CKM_CAST128_CBC                0x00000322u
#define CKM_CAST5_MAC                  0x00000323u
#define CKM_CAST128_MAC                0x00000323u
#define CKM_CAST5_MAC_GENERAL          0x00000324u
#define CKM_CAST128_MAC_GENERAL        0x00000324u
#define CKM_CAST5_CBC_PAD              0x00000325u
#define CKM_CAST128_CBC_PAD            0x00000325u
#define CKM_RC5_KEY_GEN                0x00000330u
#define CKM_RC5_ECB                    0x00000331u
#define CKM_RC5_CBC                    0x00000332u
#define CKM_RC5_MAC                    0x00000333u
#define CKM_RC5_MAC_GENERAL            0x00000334u
#define CKM_RC5_CBC_PAD                0x00000335u
#define CKM_IDEA_KEY_GEN               0x00000340u
#define CKM_IDEA_ECB                   0x00000341u
#define CKM_IDEA_CBC                   0x00000342u
#define CKM_IDEA_MAC                   0x00000343u
#define CKM_IDEA_MAC_GENERAL           0x00000344u
#define CKM_IDEA_CBC_PAD               0x00000345u
#define CKM_GENERIC_SECRET_KEY_GEN     0x00000350u
#define CKM_CONCATENATE_BASE_AND_KEY   0x00000360u
#define CKM_CONCATENATE_BASE_AND_DATA  0x00000362u
#define CKM_CONCATENATE_DATA_AND_BASE  0x00000363u
#define CKM_XOR_BASE_AND_DATA          0x00000364u
/* The parameter is a CK_EXTRACT_PARAMS, a bit position in the base key: 8 starts at the second
   byte. Bits are counted from the most significant bit of the first byte. */
#define CKM_EXTRACT_KEY_FROM_KEY       0x00000365u
#define CKM_SSL3_PRE_MASTER_KEY_GEN    0x00000370u
#define CKM_SSL3_MASTER_KEY_DERIVE     0x00000371u
#define CKM_SSL3_KEY_AND_MAC_DERIVE    0x00000372u
#define CKM_SSL3_MASTER_KEY_DERIVE_DH  0x00000373u
#define CKM_TLS_PRE_MASTER_KEY_GEN     0x00000374u
#define CKM_TLS_MASTER_KEY_DERIVE      0x00000375u
#define CKM_TLS_KEY_AND_MAC_DERIVE     0x00000376u
#define CKM_TLS_MASTER_KEY_DERIVE_DH   0x00000377u
/* Returns its result through pOutput in CK_TLS_PRF_PARAMS and creates no key object, unlike the
   other derivations in this group. */
#define CKM_TLS_PRF                    0x00000378u
#define CKM_SSL3_MD5_MAC               0x00000380u
#define CKM_SSL3_SHA1_MAC              0x00000381u
#define CKM_MD5_KEY_DERIVATION         0x00000390u
#define CKM_MD2_KEY_DERIVATION         0x00000391u
#define CKM_SHA1_KEY_DERIVATION        0x00000392u
#define CKM_SHA256_KEY_DERIVATION      0x00000393u
#define CKM_SHA384_KEY_DERIVATION      0x00000394u
#define CKM_SHA512_KEY_DERIVATION      0x00000395u
#define CKM_SHA224_KEY_DERIVATION      0x00000396u
#define CKM_PBE_MD2_DES_CBC            0x000003A0u
#define CKM_PBE_MD5_DES_CBC            0x000003A1u
#define CKM_PBE_MD5_CAST_CBC           0x000003A2u
#define CKM_PBE_MD5_CAST3_CBC          0x000003A3u
#define CKM_PBE_MD5_CAST5_CBC          0x000003A4u
#define CKM_PBE_MD5_CAST128_CBC        0x000003A4u
#define CKM_PBE_SHA1_CAST5_CBC         0x000003A5u
#define CKM_PBE_SHA1_CAST128_CBC       0x000003A5u
#define CKM_PBE_SHA1_RC4_128           0x000003A6u
#define CKM_PBE_SHA1_RC4_40            0x000003A7u
#define CKM_PBE_SHA1_DES3_EDE_CBC      0x000003A8u
#define CKM_PBE_SHA1_DES2_EDE_CBC      0x000003A9u
#define CKM_PBE_SHA1_RC2_128_CBC       0x000003AAu
#define CKM_PBE_SHA1_RC2_40_CBC        0x000003ABu
#define CKM_PKCS5_PBKD2                0x000003B0u
#define CKM_PBA_SHA1_WITH_SHA1_HMAC    0x000003C0u
#define CKM_WTLS_PRE_MASTER_KEY_GEN         0x000003D0u
#define CKM_WTLS_MASTER_KEY_DERIVE          0x000003D1u
#define CKM_WTLS_MASTER_KEY_DERIVE_DH_ECC   0x000003D2u
#define CKM_WTLS_PRF                        0x000003D3u
#define CKM_WTLS_SERVER_KEY_AND_MAC_DERIVE  0x000003D4u
#define CKM_WTLS_CLIENT_KEY_AND_MAC_DERIVE  0x000003D5u
#define CKM_KEY_WRAP_LYNKS             0x00000400u
#define CKM_KEY_WRAP_SET_OAEP          0x00000401u
#define CKM_CMS_SIG                    0x00000500u
#define CKM_KIP_DERIVE                 0x00000510u
#define CKM_KIP_WRAP                   0x00000511u
#define CKM_KIP_MAC                    0x00000512u
#define CKM_CAMELLIA_KEY_GEN           0x00000550u
#define CKM_CAMELLIA_ECB               0x00000551u
#define CKM_CAMELLIA_CBC               0x00000552u
#define CKM_CAMELLIA_MAC               0x00000553u
#define CKM_CAMELLIA_MAC_GENERAL       0x00000554u
#define CKM_CAMELLIA_CBC_PAD           0x00000555u
#define CKM_CAMELLIA_ECB_ENCRYPT_DATA  0x00000556u
#define CKM_CAMELLIA_CBC_ENCRYPT_DATA  0x00000557u
#define CKM_CAMELLIA_CTR               0x00000558u
#define CKM_ARIA_KEY_GEN               0x00000560u
#define CKM_ARIA_ECB                   0x00000561u
#define CKM_ARIA_CBC                   0x00000562u
#define CKM_ARIA_MAC                   0x00000563u
#define CKM_ARIA_MAC_GENERAL           0x00000564u
#define CKM_ARIA_CBC_PAD               0x00000565u
#define CKM_ARIA_ECB_ENCRYPT_DATA      0x00000566u
#define CKM_ARIA_CBC_ENCRYPT_DATA      0x00000567u
#define CKM_SKIPJACK_KEY_GEN           0x00001000u
#define CKM_SKIPJACK_ECB64             0x00001001u
#define CKM_SKIPJACK_CBC64             0x00001002u
#define CKM_SKIPJACK_OFB64             0x00001003u
#define CKM_SKIPJACK_CFB64             0x00001004u
#define CKM_SKIPJACK_CFB32             0x00001005u
#define CKM_SKIPJACK_CFB16             0x00001006u
#define CKM_SKIPJACK_CFB8              0x00001007u
#define CKM_SKIPJACK_WRAP              0x00001008u
#define CKM_SKIPJACK_PRIVATE_WRAP      0x00001009u
#define CKM_SKIPJACK_RELAYX            0x0000100Au
#define CKM_KEA_KEY_PAIR_GEN           0x00001010u
#define CKM_KEA_KEY_DERIVE             0x00001011u
#define CKM_FORTEZZA_TIMESTAMP         0x00001020u
#define CKM_BATON_KEY_GEN              0x00001030u
#define CKM_BATON_ECB128               0x00001031u
#define CKM_BATON_ECB96                0x00001032u
#define CKM_BATON_CBC128               0x00001033u
#define CKM_BATON_COUNTER              0x00001034u
#define CKM_BATON_SHUFFLE              0x00001035u
#define CKM_BATON_WRAP                 0x00001036u
#define CKM_ECDSA_KEY_PAIR_GEN         0x00001040u
#define CKM_EC_KEY_PAIR_GEN            0x00001040u
/* Signs a finished digest. The signature is r followed by s at equal fixed length, 64 bytes for a
   256-bit curve, and not the DER sequence used in certificates. */
#define CKM_ECDSA                      0x00001041u
#define CKM_ECDSA_SHA1                 0x00001042u
#define CKM_ECDH1_DERIVE               0x00001050u
#define CKM_ECDH1_COFACTOR_DERIVE      0x00001051u
#define CKM_ECMQV_DERIVE               0x00001052u
#define CKM_JUNIPER_KEY_GEN            0x00001060u
#define CKM_JUNIPER_ECB128             0x00001061u
#define CKM_JUNIPER_CBC128             0x00001062u
#define CKM_JUNIPER_COUNTER            0x00001063u
#define CKM_JUNIPER_SHUFFLE            0x00001064u
#define CKM_JUNIPER_WRAP               0x00001065u
#define CKM_FASTHASH                   0x00001070u
#define CKM_AES_KEY_GEN                0x00001080u
#define CKM_AES_ECB                    0x00001081u
#define CKM_AES_CBC                    0x00001082u
#define CKM_AES_MAC                    0x00001083u
#define CKM_AES_MAC_GENERAL            0x00001084u
#define CKM_AES_CBC_PAD                0x00001085u
#define CKM_AES_CTR                    0x00001086u
#define CKM_BLOWFISH_KEY_GEN           0x00001090u
#define CKM_BLOWFISH_CBC               0x00001091u
#define CKM_TWOFISH_KEY_GEN            0x00001092u
#define CKM_TWOFISH_CBC                0x00001093u
/* The _ENCRYPT_DATA mechanisms derive a key: they encrypt data supplied in the parameter with the
   base key and take the result as the new key value. They do not encrypt application data. */
#define CKM_DES_ECB_ENCRYPT_DATA       0x00001100u
#define CKM_DES_CBC_ENCRYPT_DATA       0x00001101u
#define CKM_DES3_ECB_ENCRYPT_DATA      0x00001102u
#define CKM_DES3_CBC_ENCRYPT_DATA      0x00001103u
#define CKM_AES_ECB_ENCRYPT_DATA       0x00001104u
#define CKM_AES_CBC_ENCRYPT_DATA       0x00001105u
/* Parameter generation yields a CKO_DOMAIN_PARAMETERS object, whose values then go into the
   template of a key pair generation. */
#define CKM_DSA_PARAMETER_GEN          0x00002000u
#define CKM_DH_PKCS_PARAMETER_GEN      0x00002001u
#define CKM_X9_42_DH_PARAMETER_GEN     0x00002002u
/* The u suffix matters: 0x80000000 does not fit a signed 32-bit int, and keeping constant and type
   unsigned makes range tests such as mechanism >= CKM_VENDOR_DEFINED work. */
#define CKM_VENDOR_DEFINED             0x80000000u

/* Selects an algorithm and carries its parameter. The type of pParameter follows from mechanism
   alone, so check ulParameterLen against the expected size before casting; without a parameter the
   pair is null and 0. */
typedef struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen;
} CK_MECHANISM;
typedef CK_MECHANISM CK_PTR CK_MECHANISM_PTR;

typedef struct CK_MECHANISM_INFO {
    /* The unit depends on the mechanism: RSA reports bits, such as 2048, and AES reports bytes,
       such as 32. Do not compare sizes across mechanisms without converting. */
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
} CK_MECHANISM_INFO;
typedef CK_MECHANISM_INFO CK_PTR CK_MECHANISM_INFO_PTR;

/* CK_MECHANISM_INFO flags */
#define CKF_HW                0x00000001u
/* The operation flags begin at 0x00000100 and share numbers with token flags; 0x00000200 is
   CKF_DECRYPT here and CKF_DUAL_CRYPTO_OPERATIONS in CK_TOKEN_INFO. */
#define CKF_ENCRYPT           0x00000100u
#define CKF_DECRYPT           0x00000200u
#define CKF_DIGEST            0x00000400u
#define CKF_SIGN              0x00000800u
#define CKF_SIGN_RECOVER      0x00001000u
#define CKF_VERIFY            0x00002000u
#define CKF_VERIFY_RECOVER    0x00004000u
#define CKF_GENERATE          0x00008000u
#define CKF_GENERATE_KEY_PAIR 0x00010000u
#define CKF_WRAP              0x00020000u
#define CKF_UNWRAP            0x00040000u
#define CKF_DERIVE            0x00080000u
/* The EC flags qualify elliptic curve mechanisms: the kind of field, how the curve may be
   described and which point forms are accepted. A usable entry normally has a bit from each of
   these three groups. */
#define CKF_EC_F_P            0x00100000u
#define CKF_EC_F_2M           0x00200000u
#define CKF_EC_ECPARAMETERS   0x00400000u
#define CKF_EC_NAMEDCURVE     0x00800000u
#define CKF_EC_UNCOMPRESS     0x01000000u
#define CKF_EC_COMPRESS       0x02000000u
/* Reserved for a later extension of the flags; PKCS#11 requires it to be clear in this version. */
#define CKF_EXTENSION         0x80000000u

/* ------------------------------------------------------------------------------------------------------
 * Return values
 * ---------------------------------------------------------------------------------------------------- */

typedef CK_ULONG CK_RV;

/* Zero is the one success value, so test with rv != CKR_OK. CK_RV is unsigned, and a test such as
   rv < 0 can never be true. */
#define CKR_OK                                0x00000000u
/* Returned by an application callback to ask for a stop. The interrupted function itself then
   reports CKR_FUNCTION_CANCELED. */
#define CKR_CANCEL                            0x00000001u
#define CKR_HOST_MEMORY                       0x00000002u
#define CKR_SLOT_ID_INVALID                   0x00000003u
#define CKR_GENERAL_ERROR                     0x00000005u
#define CKR_FUNCTION_FAILED                   0x00000006u
#define CKR_ARGUMENTS_BAD                     0x00000007u
/* The answer of a non-blocking wait for a slot event when nothing has happened. It ends one round
   of polling and is not a failure. */
#define CKR_NO_EVENT                          0x00000008u
#define CKR_NEED_TO_CREATE_THREADS            0x00000009u
#define CKR_CANT_LOCK                         0x0000000Au
#define CKR_ATTRIBUTE_READ_ONLY               0x00000010u
/* When several attributes are read, this code and CKR_ATTRIBUTE_TYPE_INVALID do not stop the
   others from being filled in. Look at the ulValueLen of the individual entries to see which one
   failed. */
#define CKR_ATTRIBUTE_SENSITIVE               0x00000011u
#define CKR_ATTRIBUTE_TYPE_INVALID            0x00000012u
#define CKR_ATTRIBUTE_VALUE_INVALID           0x00000013u
#define CKR_DATA_INVALID                      0x00000020u
#define CKR_DATA_LEN_RANGE                    0x00000021u
#define CKR_DEVICE_ERROR                      0x00000030u
#define CKR_DEVICE_MEMORY                     0x00000031u
#define CKR_DEVICE_REMOVED                    0x00000032u
#define CKR_ENCRYPTED_DATA_INVALID            0x00000040u
#define CKR_ENCRYPTED_DATA_LEN_RANGE          0x00000041u
#define CKR_FUNCTION_CANCELED                 0x00000050u
#define CKR_FUNCTION_NOT_PARALLEL             0x00000051u
#define CKR_FUNCTION_NOT_SUPPORTED            0x00000054u
#define CKR_KEY_HANDLE_INVALID                0x00000060u
#define CKR_KEY_SIZE_RANGE                    0x00000062u
#define CKR_KEY_TYPE_INCONSISTENT             0x00000063u
#define CKR_KEY_NOT_NEEDED                    0x00000064u
#define CKR_KEY_CHANGED                       0x00000065u
#define CKR_KEY_NEEDED                        0x00000066u
#define CKR_KEY_INDIGESTIBLE                  0x00000067u
#define CKR_KEY_FUNCTION_NOT_PERMITTED        0x00000068u
#define CKR_KEY_NOT_WRAPPABLE                 0x00000069u
#define CKR_KEY_UNEXTRACTABLE                 0x0000006Au
#define CKR_MECHANISM_INVALID                 0x00000070u
#define CKR_MECHANISM_PARAM_INVALID           0x00000071u
#define CKR_OBJECT_HANDLE_INVALID             0x00000082u
/* An earlier operation of the same kind in this session has not been finished. The usual cause is
   an Init call whose final step was skipped after an error. */
#define CKR_OPERATION_ACTIVE                  0x00000090u
#define CKR_OPERATION_NOT_INITIALIZED         0x00000091u
#define CKR_PIN_INCORRECT                     0x000000A0u
/* The new PIN contains characters that are not accepted, whereas CKR_PIN_INCORRECT means that a
   PIN did not match. Just the latter counts as a failed try. */
#define CKR_PIN_INVALID                       0x000000A1u
#define CKR_PIN_LEN_RANGE                     0x000000A2u
#define CKR_PIN_EXPIRED                       0x000000A3u
#define CKR_PIN_LOCKED                        0x000000A4u
#define CKR_SESSION_CLOSED                    0x000000B0u
#define CKR_SESSION_COUNT                     0x000000B1u
#define CKR_SESSION_HANDLE_INVALID            0x000000B3u
#define CKR_SESSION_PARALLEL_NOT_SUPPORTED    0x000000B4u
#define CKR_SESSION_READ_ONLY                 0x000000B5u
#define CKR_SESSION_EXISTS                    0x000000B6u
#define CKR_SESSION_READ_ONLY_EXISTS          0x000000B7u
#define CKR_SESSION_READ_WRITE_SO_EXISTS      0x000000B8u
/* The signature has the right length but does not match the data; a wrong length gives
   CKR_SIGNATURE_LEN_RANGE. Treat both as a failed verification. */
#define CKR_SIGNATURE_INVALID                 0x000000C0u
#define CKR_SIGNATURE_LEN_RANGE               0x000000C1u
#define CKR_TEMPLATE_INCOMPLETE               0x000000D0u
#define CKR_TEMPLATE_INCONSISTENT             0x000000D1u
#define CKR_TOKEN_NOT_PRESENT                 0x000000E0u
#define CKR_TOKEN_NOT_RECOGNIZED              0x000000E1u
#define CKR_TOKEN_WRITE_PROTECTED             0x000000E2u
#define CKR_UNWRAPPING_KEY_HANDLE_INVALID     0x000000F0u
#define CKR_UNWRAPPING_KEY_SIZE_RANGE         0x000000F1u
#define CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT  0x000000F2u
/* The same user is logged in already, so a caller that merely needs a login can go on.
   CKR_USER_ANOTHER_ALREADY_LOGGED_IN means that the other user type holds the token. */
#define CKR_USER_ALREADY_LOGGED_IN            0x00000100u
#define CKR_USER_NOT_LOGGED_IN                0x00000101u
#define CKR_USER_PIN_NOT_INITIALIZED          0x00000102u
#define CKR_USER_TYPE_INVALID                 0x00000103u
#define CKR_USER_ANOTHER_ALREADY_LOGGED_IN    0x00000104u
#define CKR_USER_TOO_MANY_TYPES               0x00000105u
#define CKR_WRAPPED_KEY_INVALID               0x00000110u
#define CKR_WRAPPED_KEY_LEN_RANGE             0x00000112u
#define CKR_WRAPPING_KEY_HANDLE_INVALID       0x00000113u
#define CKR_WRAPPING_KEY_SIZE_RANGE           0x00000114u
#define CKR_WRAPPING_KEY_TYPE_INCONSISTENT    0x00000115u
#define CKR_RANDOM_SEED_NOT_SUPPORTED         0x00000120u
#define CKR_RANDOM_NO_RNG                     0x00000121u
#define CKR_DOMAIN_PARAMS_INVALID             0x00000130u
/* The needed size is written to the length argument and the operation stays active, so the caller
   repeats the same call with a larger buffer and must not initialise again. */
#define CKR_BUFFER_TOO_SMALL                  0x00000150u
#define CKR_SAVED_STATE_INVALID               0x00000160u
#define CKR_INFORMATION_SENSITIVE             0x00000170u
#define CKR_STATE_UNSAVEABLE                  0x00000180u
#define CKR_CRYPTOKI_NOT_INITIALIZED          0x00000190u
/* The library was set up before in this process, perhaps by another component. A component that
   gets this answer should leave the final shutdown to whoever initialised it. */
#define CKR_CRYPTOKI_ALREADY_INITIALIZED      0x00000191u
#define CKR_MUTEX_BAD                         0x000001A0u
#define CKR_MUTEX_NOT_LOCKED                  0x000001A1u
#define CKR_NEW_PIN_MODE                      0x000001B0u
#define CKR_NEXT_OTP                          0x000001B1u
#define CKR_FUNCTION_REJECTED                 0x00000200u
/* Start of the vendor range; the refusals CKR_FINGER_ENROLL_REFUSED and CKR_FINGER_DELETE_REFUSED
   in pkcs11qv.h carry this bit. */
#define CKR_VENDOR_DEFINED                    0x80000000u

/* ------------------------------------------------------------------------------------------------------
 * Callbacks and initialisation arguments
 * ---------------------------------------------------------------------------------------------------- */

typedef CK_CALLBACK_FUNCTION(CK_RV, CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event,
                                               CK_VOID_PTR pApplication);

/* Only declares the structure, which is incomplete at this point. That is enough for the pointer
   types below, but its size and members need the full definition. */
typedef struct CK_FUNCTION_LIST CK_FUNCTION_LIST;
typedef CK_FUNCTION_LIST CK_PTR CK_FUNCTION_LIST_PTR;
/* The type through which a library hands out the address of its function list. The caller receives
   a pointer and does not allocate the list. */
typedef CK_FUNCTION_LIST_PTR CK_PTR CK_FUNCTION_LIST_PTR_PTR;

/* The callback stores the new mutex through ppMutex. The library treats it as opaque and passes
   that same pointer to the lock, unlock and destroy callbacks. */
typedef CK_CALLBACK_FUNCTION(CK_RV, CK_CREATEMUTEX)(CK_VOID_PTR_PTR ppMutex);
typedef CK_CALLBACK_FUNCTION(CK_RV, CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_CALLBACK_FUNCTION(CK_RV, CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_CALLBACK_FUNCTION(CK_RV, CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);

/* The four callbacks are given together or not at all; PKCS#11 answers a partial set with
   CKR_ARGUMENTS_BAD. With no callbacks and no CKF_OS_LOCKING_OK, the application promises not to
   call from several threads at once. */
typedef struct CK_C_INITIALIZE_ARGS {
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    CK_FLAGS flags;
    /* Has to be null in PKCS#11 v2.20, so clear the whole structure before filling it. */
    CK_VOID_PTR pReserved;
} CK_C_INITIALIZE_ARGS;
typedef CK_C_INITIALIZE_ARGS CK_PTR CK_C_INITIALIZE_ARGS_PTR;

/* CK_C_INITIALIZE_ARGS flags */
#define CKF_LIBRARY_CANT_CREATE_OS_THREADS 0x00000001u
/* Permits the use of operating system locks. With callbacks also present, the library may choose
   either; without this flag it has to use the callbacks. */
#define CKF_OS_LOCKING_OK                  0x00000002u

/* C_WaitForSlotEvent flags */
#define CKF_DONT_BLOCK 1u

/* ------------------------------------------------------------------------------------------------------
 * Mechanism parameters: RSA
 * ---------------------------------------------------------------------------------------------------- */

typedef CK_ULONG CK_RSA_PKCS_MGF_TYPE;
typedef CK_RSA_PKCS_MGF_TYPE CK_PTR CK_RSA_PKCS_MGF_TYPE_PTR;
#define CKG_MGF1_SHA1   0x00000001u
#define CKG_MGF1_SHA256 0x00000002u
#define CKG_MGF1_SHA384 0x00000003u
#define CKG_MGF1_SHA512 0x00000004u
/* Added after SHA-512, so the numbers do not rise with the hash size. */
#define CKG_MGF1_SHA224 0x00000005u

typedef CK_ULONG CK_RSA_PKCS_OAEP_SOURCE_TYPE;
typedef CK_RSA_PKCS_OAEP_SOURCE_TYPE CK_PTR CK_RSA_PKCS_OAEP_SOURCE_TYPE_PTR;
#define CKZ_DATA_SPECIFIED 0x00000001u

/* Hash and mask generation function are chosen separately, and both have to agree with the other
   side. Use the matching pair, such as CKM_SHA_1 with CKG_MGF1_SHA1, unless the peer is known to
   mix them. */
typedef struct CK_RSA_PKCS_OAEP_PARAMS {
    CK_MECHANISM_TYPE hashAlg;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_RSA_PKCS_OAEP_SOURCE_TYPE source;
    /* The optional OAEP label, used with CKZ_DATA_SPECIFIED. An empty label is a null pointer with
       length 0, and decryption fails if the label differs from that used for encryption. */
    CK_VOID_PTR pSourceData;
    CK_ULONG ulSourceDataLen;
} CK_RSA_PKCS_OAEP_PARAMS;
typedef CK_RSA_PKCS_OAEP_PARAMS CK_PTR CK_RSA_PKCS_OAEP_PARAMS_PTR;

typedef struct CK_RSA_PKCS_PSS_PARAMS {
    CK_MECHANISM_TYPE hashAlg;
    CK_RSA_PKCS_MGF_TYPE mgf;
    /* Salt length in bytes, commonly the hash length: 32 for SHA-256. The salt and hash have to
       fit the modulus together with 2 more bytes. */
    CK_ULONG sLen;
} CK_RSA_PKCS_PSS_PARAMS;
typedef CK_RSA_PKCS_PSS_PARAMS CK_PTR CK_RSA_PKCS_PSS_PARAMS_PTR;

/* ------------------------------------------------------------------------------------------------------
 * Mechanism parameters: key agreement
 * ---------------------------------------------------------------------------------------------------- */

typedef CK_ULONG CK_EC_KDF_TYPE;
/* Uses the raw shared secret without a derivation function. By PKCS#11 no shared data may be given
   then, so pSharedData is null and its length 0. */
#define CKD_NULL                 0x00000001u
#define CKD_SHA1_KDF             0x00000002u

typedef struct CK_ECDH1_DERIVE_PARAMS {
    CK_EC_KDF_TYPE kdf;
    CK_ULONG ulSharedDataLen;
    CK_BYTE_PTR pSharedData;
    /* Describes the public key of the other party, passed as bytes and not as an object handle.
       The own private key is the base key of the derive call. */
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pPublicData;
} CK_ECDH1_DERIVE_PARAMS;
typedef CK_ECDH1_DERIVE_PARAMS CK_PTR CK_ECDH1_DERIVE_PARAMS_PTR;

/* Key agreement with two key pairs on each side. The first own private key is the base key of the
   call, hPrivateData is the second, and the two public values belong to the other party. */
typedef struct CK_ECDH2_DERIVE_PARAMS {
    CK_EC_KDF_TYPE kdf;
    CK_ULONG ulSharedDataLen;
    CK_BYTE_PTR pSharedData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPrivateDataLen;
    CK_OBJECT_HANDLE hPrivateData;
    CK_ULONG ulPublicDataLen2;
    CK_BYTE_PTR pPublicData2;
} CK_ECDH2_DERIVE_PARAMS;
typedef CK_ECDH2_DERIVE_PARAMS CK_PTR CK_ECDH2_DERIVE_PARAMS_PTR;

/* Has the members of CK_ECDH2_DERIVE_PARAMS in the same order plus publicKey at the end, the
   handle of the own ephemeral public key, which MQV needs in its calculation. */
typedef struct CK_ECMQV_DERIVE_PARAMS {
    CK_EC_KDF_TYPE kdf;
    CK_ULONG ulSharedDataLen;
    CK_BYTE_PTR pSharedData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPrivateDataLen;
    CK_OBJECT_HANDLE hPrivateData;
    CK_ULONG ulPublicDataLen2;
    CK_BYTE_PTR pPublicData2;
    CK_OBJECT_HANDLE publicKey;
} CK_ECMQV_DERIVE_PARAMS;
typedef CK_ECMQV_DERIVE_PARAMS CK_PTR CK_ECMQV_DERIVE_PARAMS_PTR;

typedef CK_ULONG CK_X9_42_DH_KDF_TYPE;
typedef CK_X9_42_DH_KDF_TYPE CK_PTR CK_X9_42_DH_KDF_TYPE_PTR;
/* The numbering goes on from the CKD_ values for elliptic curves, so a CKD_ value is unique
   although two typedefs are in use. CKD_NULL serves here as well. */
#define CKD_SHA1_KDF_ASN1        0x00000003u
#define CKD_SHA1_KDF_CONCATENATE 0x00000004u

typedef struct CK_X9_42_DH1_DERIVE_PARAMS {
    CK_X9_42_DH_KDF_TYPE kdf;
    CK_ULONG ulOtherInfoLen;
    CK_BYTE_PTR pOtherInfo;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pPublicData;
} CK_X9_42_DH1_DERIVE_PARAMS;
typedef CK_X9_42_DH1_DERIVE_PARAMS CK_PTR CK_X9_42_DH1_DERIVE_PARAMS_PTR;

typedef struct CK_X9_42_DH2_DERIVE_PARAMS {
    CK_X9_42_DH_KDF_TYPE kdf;
    CK_ULONG ulOtherInfoLen;
    CK_BYTE_PTR pOtherInfo;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPrivateDataLen;
    CK_OBJECT_HANDLE hPrivateData;
    CK_ULONG ulPublicDataLen2;
    CK_BYTE_PTR pPublicData2;
} CK_X9_42_DH2_DERIVE_PARAMS;
typedef CK_X9_42_DH2_DERIVE_PARAMS CK_PTR CK_X9_42_DH2_DERIVE_PARAMS_PTR;

/* The members of CK_X9_42_DH2_DERIVE_PARAMS followed by the handle of the own ephemeral public
   key, just as in the elliptic curve version. */
typedef struct CK_X9_42_MQV_DERIVE_PARAMS {
    CK_X9_42_DH_KDF_TYPE kdf;
    CK_ULONG ulOtherInfoLen;
    CK_BYTE_PTR pOtherInfo;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPrivateDataLen;
    CK_OBJECT_HANDLE hPrivateData;
    CK_ULONG ulPublicDataLen2;
    CK_BYTE_PTR pPublicData2;
    CK_OBJECT_HANDLE publicKey;
} CK_X9_42_MQV_DERIVE_PARAMS;
typedef CK_X9_42_MQV_DERIVE_PARAMS CK_PTR CK_X9_42_MQV_DERIVE_PARAMS_PTR;

typedef struct CK_KEA_DERIVE_PARAMS {
    CK_BBOOL isSender;
    /* One length covers both pRandomA and pRandomB, so the two buffers must have the same size. */
    CK_ULONG ulRandomLen;
    CK_BYTE_PTR pRandomA;
    CK_BYTE_PTR pRandomB;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pPublicData;
} CK_KEA_DERIVE_PARAMS;
typedef CK_KEA_DERIVE_PARAMS CK_PTR CK_KEA_DERIVE_PARAMS_PTR;

/* ------------------------------------------------------------------------------------------------------
 * Mechanism parameters: block ciphers and MACs
 * ---------------------------------------------------------------------------------------------------- */

typedef CK_ULONG CK_RC2_PARAMS;
typedef CK_RC2_PARAMS CK_PTR CK_RC2_PARAMS_PTR;

typedef struct CK_RC2_CBC_PARAMS {
    CK_ULONG ulEffectiveBits;
    CK_BYTE iv[8];
} CK_RC2_CBC_PARAMS;
typedef CK_RC2_CBC_PARAMS CK_PTR CK_RC2_CBC_PARAMS_PTR;

typedef struct CK_RC2_MAC_GENERAL_PARAMS {
    CK_ULONG ulEffectiveBits;
    CK_ULONG ulMacLength;
} CK_RC2_MAC_GENERAL_PARAMS;
typedef CK_RC2_MAC_GENERAL_PARAMS CK_PTR CK_RC2_MAC_GENERAL_PARAMS_PTR;

typedef struct CK_RC5_PARAMS {
    CK_ULONG ulWordsize;
    CK_ULONG ulRounds;
} CK_RC5_PARAMS;
typedef CK_RC5_PARAMS CK_PTR CK_RC5_PARAMS_PTR;

/* Word size is in bytes and a block is two words, so a word size of 4 gives 8-byte blocks and
   ulIvLen has to be 8. The vector is a pointer here because the block size varies. */
typedef struct CK_RC5_CBC_PARAMS {
    CK_ULONG ulWordsize;
    CK_ULONG ulRounds;
    CK_BYTE_PTR pIv;
    CK_ULONG ulIvLen;
} CK_RC5_CBC_PARAMS;
typedef CK_RC5_CBC_PARAMS CK_PTR CK_RC5_CBC_PARAMS_PTR;

typedef struct CK_RC5_MAC_GENERAL_PARAMS {
    CK_ULONG ulWordsize;
    CK_ULONG ulRounds;
    CK_ULONG ulMacLength;
} CK_RC5_MAC_GENERAL_PARAMS;
typedef CK_RC5_MAC_GENERAL_PARAMS CK_PTR CK_RC5_MAC_GENERAL_PARAMS_PTR;

/* The MAC length in bytes, from 0 up to the full output of the cipher block or hash concerned. */
typedef CK_ULONG CK_MAC_GENERAL_PARAMS;
typedef CK_MAC_GENERAL_PARAMS CK_PTR CK_MAC_GENERAL_PARAMS_PTR;

/* Parameter of a key derivation: pData is encrypted under the base key, so length has to be a
   multiple of the 8-byte block. The 16-byte block ciphers below have the same form with a longer
   iv. */
typedef struct CK_DES_CBC_ENCRYPT_DATA_PARAMS {
    CK_BYTE iv[8];
    CK_BYTE_PTR pData;
    CK_ULONG length;
} CK_DES_CBC_ENCRYPT_DATA_PARAMS;
typedef CK_DES_CBC_ENCRYPT_DATA_PARAMS CK_PTR CK_DES_CBC_ENCRYPT_DATA_PARAMS_PTR;

typedef struct CK_AES_CBC_ENCRYPT_DATA_PARAMS {
    CK_BYTE iv[16];
    CK_BYTE_PTR pData;
    CK_ULONG length;
} CK_AES_CBC_ENCRYPT_DATA_PARAMS;
typedef CK_AES_CBC_ENCRYPT_DATA_PARAMS CK_PTR CK_AES_CBC_ENCRYPT_DATA_PARAMS_PTR;

typedef struct CK_AES_CTR_PARAMS {
    /* The number of low-order bits in cb that count up, with the last byte least significant. With
       32, the first 12 bytes stay fixed as a nonce and the counter covers 2^32 blocks; going past
       that would repeat key stream. */
    CK_ULONG ulCounterBits;
    CK_BYTE cb[16];
} CK_AES_CTR_PARAMS;
typedef CK_AES_CTR_PARAMS CK_PTR CK_AES_CTR_PARAMS_PTR;

typedef struct CK_CAMELLIA_CTR_PARAMS {
    CK_ULONG ulCounterBits;
    CK_BYTE cb[16];
} CK_CAMELLIA_CTR_PARAMS;
typedef CK_CAMELLIA_CTR_PARAMS CK_PTR CK_CAMELLIA_CTR_PARAMS_PTR;

typedef struct CK_CAMELLIA_CBC_ENCRYPT_DATA_PARAMS {
    CK_BYTE iv[16];
    CK_BYTE_PTR pData;
    CK_ULONG length;
} CK_CAMELLIA_CBC_ENCRYPT_DATA_PARAMS;
typedef CK_CAMELLIA_CBC_ENCRYPT_DATA_PARAMS CK_PTR CK_CAMELLIA_CBC_ENCRYPT_DATA_PARAMS_PTR;

typedef struct CK_ARIA_CBC_ENCRYPT_DATA_PARAMS {
    CK_BYTE iv[16];
    CK_BYTE_PTR pData;
    CK_ULONG length;
} CK_ARIA_CBC_ENCRYPT_DATA_PARAMS;
typedef CK_ARIA_CBC_ENCRYPT_DATA_PARAMS CK_PTR CK_ARIA_CBC_ENCRYPT_DATA_PARAMS_PTR;

typedef struct CK_SKIPJACK_PRIVATE_WRAP_PARAMS {
    CK_ULONG ulPasswordLen;
    CK_BYTE_PTR pPassword;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pPublicData;
    /* One length for both the prime and the base; the subprime has its own in ulQLen. */
    CK_ULONG ulPAndGLen;
    CK_ULONG ulQLen;
    CK_ULONG ulRandomLen;
    CK_BYTE_PTR pRandomA;
    CK_BYTE_PTR pPrimeP;
    CK_BYTE_PTR pBaseG;
    CK_BYTE_PTR pSubprimeQ;
} CK_SKIPJACK_PRIVATE_WRAP_PARAMS;
typedef CK_SKIPJACK_PRIVATE_WRAP_PARAMS CK_PTR CK_SKIPJACK_PRIVATE_WRAP_PARAMS_PTR;

/* Two parallel groups, old and new, with password, public data and random value. The key is
   unwrapped under the old group and wrapped again under the new one, so swapping them makes the
   operation fail. */
typedef struct CK_SKIPJACK_RELAYX_PARAMS {
    CK_ULONG ulOldWrappedXLen;
    CK_BYTE_PTR pOldWrappedX;
    CK_ULONG ulOldPasswordLen;
    CK_BYTE_PTR pOldPassword;
    CK_ULONG ulOldPublicDataLen;
    CK_BYTE_PTR pOldPublicData;
    CK_ULONG ulOldRandomLen;
    CK_BYTE_PTR pOldRandomA;
    CK_ULONG ulNewPasswordLen;
    CK_BYTE_PTR pNewPassword;
    CK_ULONG ulNewPublicDataLen;
    CK_BYTE_PTR pNewPublicData;
    CK_ULONG ulNewRandomLen;
    CK_BYTE_PTR pNewRandomA;
} CK_SKIPJACK_RELAYX_PARAMS;
typedef CK_SKIPJACK_RELAYX_PARAMS CK_PTR CK_SKIPJACK_RELAYX_PARAMS_PTR;

/* ------------------------------------------------------------------------------------------------------
 * Mechanism parameters: password-based encryption and key wrapping
 * ---------------------------------------------------------------------------------------------------- */

typedef struct CK_PBE_PARAMS {
    /* An output: the mechanism writes the derived initialisation vector here, 8 bytes for the
       block ciphers of these mechanisms. The caller provides the buffer, and there is no length
       member to check it. */
    CK_BYTE_PTR pInitVector;
    CK_UTF8CHAR_PTR pPassword;
    CK_ULONG ulPasswordLen;
    CK_BYTE_PTR pSalt;
    CK_ULONG ulSaltLen;
    CK_ULONG ulIteration;
} CK_PBE_PARAMS;
typedef CK_PBE_PARAMS CK_PTR CK_PBE_PARAMS_PTR;

typedef CK_ULONG CK_PKCS5_PBKDF2_SALT_SOURCE_TYPE;
typedef CK_PKCS5_PBKDF2_SALT_SOURCE_TYPE CK_PTR CK_PKCS5_PBKDF2_SALT_SOURCE_TYPE_PTR;
#define CKZ_SALT_SPECIFIED 0x00000001u

typedef CK_ULONG CK_PKCS5_PBKD2_PSEUDO_RANDOM_FUNCTION_TYPE;
typedef CK_PKCS5_PBKD2_PSEUDO_RANDOM_FUNCTION_TYPE CK_PTR CK_PKCS5_PBKD2_PSEUDO_RANDOM_FUNCTION_TYPE_PTR;
#define CKP_PKCS5_PBKD2_HMAC_SHA1 0x00000001u

/* The salt source and the pseudo-random function are selected by number, with a data pointer for
   each. With CKP_PKCS5_PBKD2_HMAC_SHA1 no function data is needed, so pPrfData is null and its
   length 0. */
typedef struct CK_PKCS5_PBKD2_PARAMS {
    CK_PKCS5_PBKDF2_SALT_SOURCE_TYPE saltSource;
    CK_VOID_PTR pSaltSourceData;
    CK_ULONG ulSaltSourceDataLen;
    CK_ULONG iterations;
    CK_PKCS5_PBKD2_PSEUDO_RANDOM_FUNCTION_TYPE prf;
    CK_VOID_PTR pPrfData;
    CK_ULONG ulPrfDataLen;
    CK_UTF8CHAR_PTR pPassword;
    /* A pointer to the length, unlike the plain number in CK_PBE_PARAMS. Pass the address of a
       CK_ULONG that stays valid during the call; code must test the pointer before reading through
       it. */
    CK_ULONG_PTR ulPasswordLen;
} CK_PKCS5_PBKD2_PARAMS;
typedef CK_PKCS5_PBKD2_PARAMS CK_PTR CK_PKCS5_PBKD2_PARAMS_PTR;

typedef struct CK_KEY_WRAP_SET_OAEP_PARAMS {
    /* The block contents byte of the SET format. The three bytes that follow it on a 64-bit and a
       32-bit target alike are alignment padding or part of it, so fill the structure by member. */
    CK_BYTE bBC;
    CK_BYTE_PTR pX;
    CK_ULONG ulXLen;
} CK_KEY_WRAP_SET_OAEP_PARAMS;
typedef CK_KEY_WRAP_SET_OAEP_PARAMS CK_PTR CK_KEY_WRAP_SET_OAEP_PARAMS_PTR;

/* ------------------------------------------------------------------------------------------------------
 * Mechanism parameters: SSL 3, TLS and WTLS
 * ---------------------------------------------------------------------------------------------------- */

typedef struct CK_SSL3_RANDOM_DATA {
    CK_BYTE_PTR pClientRandom;
    CK_ULONG ulClientRandomLen;
    CK_BYTE_PTR pServerRandom;
    CK_ULONG ulServerRandomLen;
} CK_SSL3_RANDOM_DATA;

typedef struct CK_SSL3_MASTER_KEY_DERIVE_PARAMS {
    CK_SSL3_RANDOM_DATA RandomInfo;
    /* Filled by the derivation with the client version found in the pre-master secret, so the
       caller can detect a version rollback. The Diffie-Hellman variant has no such version and
       takes a null pointer. */
    CK_VERSION_PTR pVersion;
} CK_SSL3_MASTER_KEY_DERIVE_PARAMS;
typedef CK_SSL3_MASTER_KEY_DERIVE_PARAMS CK_PTR CK_SSL3_MASTER_KEY_DERIVE_PARAMS_PTR;

/* Allocated by the caller and filled by the token. The handles name new key objects that the
   caller owns and has to destroy, while the two vector buffers must already have room for
   ulIVSizeInBits / 8 bytes. */
typedef struct CK_SSL3_KEY_MAT_OUT {
    CK_OBJECT_HANDLE hClientMacSecret;
    CK_OBJECT_HANDLE hServerMacSecret;
    CK_OBJECT_HANDLE hClientKey;
    CK_OBJECT_HANDLE hServerKey;
    CK_BYTE_PTR pIVClient;
    CK_BYTE_PTR pIVServer;
} CK_SSL3_KEY_MAT_OUT;
typedef CK_SSL3_KEY_MAT_OUT CK_PTR CK_SSL3_KEY_MAT_OUT_PTR;

typedef struct CK_SSL3_KEY_MAT_PARAMS {
    /* The three sizes are in bits, while buffer lengths elsewhere are in bytes: a 20-byte MAC
       secret is 160 and a 16-byte key 128. The vector size is 0 when the cipher uses none. */
    CK_ULONG ulMacSizeInBits;
    CK_ULONG ulKeySizeInBits;
    CK_ULONG ulIVSizeInBits;
    CK_BBOOL bIsExport;
    CK_SSL3_RANDOM_DATA RandomInfo;
    CK_SSL3_KEY_MAT_OUT_PTR pReturnedKeyMaterial;
} CK_SSL3_KEY_MAT_PARAMS;
typedef CK_SSL3_KEY_MAT_PARAMS CK_PTR CK_SSL3_KEY_MAT_PARAMS_PTR;

typedef struct CK_TLS_PRF_PARAMS {
    CK_BYTE_PTR pSeed;
    CK_ULONG ulSeedLen;
    CK_BYTE_PTR pLabel;
    CK_ULONG ulLabelLen;
    CK_BYTE_PTR pOutput;
    /* Goes in as the wanted number of bytes and comes back as the number written, so pOutput has
       to hold at least the value passed in. */
    CK_ULONG_PTR pulOutputLen;
} CK_TLS_PRF_PARAMS;
typedef CK_TLS_PRF_PARAMS CK_PTR CK_TLS_PRF_PARAMS_PTR;

typedef struct CK_WTLS_RANDOM_DATA {
    CK_BYTE_PTR pClientRandom;
    CK_ULONG ulClientRandomLen;
    CK_BYTE_PTR pServerRandom;
    CK_ULONG ulServerRandomLen;
} CK_WTLS_RANDOM_DATA;
typedef CK_WTLS_RANDOM_DATA CK_PTR CK_WTLS_RANDOM_DATA_PTR;

typedef struct CK_WTLS_MASTER_KEY_DERIVE_PARAMS {
    CK_MECHANISM_TYPE DigestMechanism;
    CK_WTLS_RANDOM_DATA RandomInfo;
    /* Points to a single byte, since WTLS has a one-byte version, in contrast to the CK_VERSION of
       the SSL structure. */
    CK_BYTE_PTR pVersion;
} CK_WTLS_MASTER_KEY_DERIVE_PARAMS;
typedef CK_WTLS_MASTER_KEY_DERIVE_PARAMS CK_PTR CK_WTLS_MASTER_KEY_DERIVE_PARAMS_PTR;

typedef struct CK_WTLS_PRF_PARAMS {
    CK_MECHANISM_TYPE DigestMechanism;
    CK_BYTE_PTR pSeed;
    CK_ULONG ulSeedLen;
    CK_BYTE_PTR pLabel;
    CK_ULONG ulLabelLen;
    CK_BYTE_PTR pOutput;
    CK_ULONG_PTR pulOutputLen;
} CK_WTLS_PRF_PARAMS;
typedef CK_WTLS_PRF_PARAMS CK_PTR CK_WTLS_PRF_PARAMS_PTR;

/* Holds the material for one direction, whereas CK_SSL3_KEY_MAT_OUT holds both. The client and
   server mechanisms are called separately to get the two sides. */
typedef struct CK_WTLS_KEY_MAT_OUT {
    CK_OBJECT_HANDLE hMacSecret;
    CK_OBJECT_HANDLE hKey;
    CK_BYTE_PTR pIV;
} CK_WTLS_KEY_MAT_OUT;
typedef CK_WTLS_KEY_MAT_OUT CK_PTR CK_WTLS_KEY_MAT_OUT_PTR;

typedef struct CK_WTLS_KEY_MAT_PARAMS {
    CK_MECHANISM_TYPE DigestMechanism;
    CK_ULONG ulMacSizeInBits;
    CK_ULONG ulKeySizeInBits;
    CK_ULONG ulIVSizeInBits;
    /* WTLS derives fresh keys as records advance, so the record sequence number enters the
       calculation. Both peers have to use the same number to obtain equal keys. */
    CK_ULONG ulSequenceNumber;
    CK_BBOOL bIsExport;
    CK_WTLS_RANDOM_DATA RandomInfo;
    CK_WTLS_KEY_MAT_OUT_PTR pReturnedKeyMaterial;
} CK_WTLS_KEY_MAT_PARAMS;
typedef CK_WTLS_KEY_MAT_PARAMS CK_PTR CK_WTLS_KEY_MAT_PARAMS_PTR;

/* ------------------------------------------------------------------------------------------------------
 * Mechanism parameters: CMS signatures, key derivation, OTP and KIP
 * ---------------------------------------------------------------------------------------------------- */

typedef struct CK_CMS_SIG_PARAMS {
    CK_OBJECT_HANDLE certificateHandle;
    CK_MECHANISM_PTR pSigningMechanism;
    CK_MECHANISM_PTR pDigestMechanism;
    /* The one input here without a length member, so it has to be a zero-terminated string, unlike
       the blank-padded text in the information structures. */
    CK_UTF8CHAR_PTR pContentType;
    CK_BYTE_PTR pRequestedAttributes;
    CK_ULONG ulRequestedAttributesLen;
    CK_BYTE_PTR pRequiredAttributes;
    CK_ULONG ulRequiredAttributesLen;
} CK_CMS_SIG_PARAMS;
typedef CK_CMS_SIG_PARAMS CK_PTR CK_CMS_SIG_PARAMS_PTR;

typedef struct CK_KEY_DERIVATION_STRING_DATA {
    CK_BYTE_PTR pData;
    CK_ULONG ulLen;
} CK_KEY_DERIVATION_STRING_DATA;
typedef CK_KEY_DERIVATION_STRING_DATA CK_PTR CK_KEY_DERIVATION_STRING_DATA_PTR;

/* A bit position for CKM_EXTRACT_KEY_FROM_KEY, not a byte offset: 16 skips the first two bytes of
   the base key. */
typedef CK_ULONG CK_EXTRACT_PARAMS;
typedef CK_EXTRACT_PARAMS CK_PTR CK_EXTRACT_PARAMS_PTR;

typedef CK_ULONG CK_OTP_PARAM_TYPE;
/* A second name for the same type, so either spelling compiles to the same structure layout. */
typedef CK_OTP_PARAM_TYPE CK_PARAM_TYPE;
#define CK_OTP_VALUE          0u
#define CK_OTP_PIN            1u
#define CK_OTP_CHALLENGE      2u
#define CK_OTP_TIME           3u
#define CK_OTP_COUNTER        4u
#define CK_OTP_FLAGS          5u
#define CK_OTP_OUTPUT_LENGTH  6u
#define CK_OTP_OUTPUT_FORMAT  7u

/* Has the same layout as CK_ATTRIBUTE, but type is a CK_OTP_ number: 1 is CK_OTP_PIN here and
   CKA_TOKEN there. ulValueLen is again in bytes. */
typedef struct CK_OTP_PARAM {
    CK_OTP_PARAM_TYPE type;
    CK_VOID_PTR pValue;
    CK_ULONG ulValueLen;
} CK_OTP_PARAM;
typedef CK_OTP_PARAM CK_PTR CK_OTP_PARAM_PTR;

typedef struct CK_OTP_PARAMS {
    CK_OTP_PARAM_PTR pParams;
    /* Counts elements of pParams, not bytes. */
    CK_ULONG ulCount;
} CK_OTP_PARAMS;
typedef CK_OTP_PARAMS CK_PTR CK_OTP_PARAMS_PTR;

/* The result of an OTP signature: a list holding the CK_OTP_VALUE and whatever else the verifier
   needs, such as the time or counter. Look entries up by type, since their order is not a safe
   assumption. */
typedef struct CK_OTP_SIGNATURE_INFO {
    CK_OTP_PARAM_PTR pParams;
    CK_ULONG ulCount;
} CK_OTP_SIGNATURE_INFO;
typedef CK_OTP_SIGNATURE_INFO CK_PTR CK_OTP_SIGNATURE_INFO_PTR;

/* CK_OTP_FLAGS bits */
#define CKF_NEXT_OTP          0x00000001u
/* The exclude bits ask for a calculation without the named input even where the key would supply
   it. They combine freely, for example 0x00000006 leaves out time and counter. */
#define CKF_EXCLUDE_TIME      0x00000002u
#define CKF_EXCLUDE_COUNTER   0x00000004u
#define CKF_EXCLUDE_CHALLENGE 0x00000008u
#define CKF_EXCLUDE_PIN       0x00000010u
#define CKF_USER_FRIENDLY_OTP 0x00000020u

/* Wraps another mechanism, which pMechanism points to, so the nested structure and its own
   parameter must stay valid as long as this one. The seed is passed with its length in bytes. */
typedef struct CK_KIP_PARAMS {
    CK_MECHANISM_PTR pMechanism;
    CK_OBJECT_HANDLE hKey;
    CK_BYTE_PTR pSeed;
    CK_ULONG ulSeedLen;
} CK_KIP_PARAMS;
typedef CK_KIP_PARAMS CK_PTR CK_KIP_PARAMS_PTR;

#endif /* QV_PKCS11T_H */
