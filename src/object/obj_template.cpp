// Default attribute templates: the attributes every object of a class holds from birth. A row with length 0
// gives an attribute that exists with an empty value; a row with a length and no value (the mechanism's
// type) does the same.
#include "object/obj.h"

namespace {

// The rows below store the addresses of these constants, so they are named objects with static
// storage, not literals.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;
// One byte wide, so CKA_KEY_INDEX is born with length 1. The SM2 private key reads this value as
// having no key file and refuses to sign or decrypt with it.
const CK_BYTE kNoKeyIndex = 0xFF;

// Each constant has the exact type of its attribute, because the row takes the attribute's length
// from sizeof.
const CK_OBJECT_CLASS kClassData = CKO_DATA;
const CK_OBJECT_CLASS kClassCert = CKO_CERTIFICATE;
const CK_OBJECT_CLASS kClassPublic = CKO_PUBLIC_KEY;
const CK_OBJECT_CLASS kClassPrivate = CKO_PRIVATE_KEY;
const CK_OBJECT_CLASS kClassSecret = CKO_SECRET_KEY;
const CK_OBJECT_CLASS kClassContainer = CKO_CONTAINER;
const CK_CERTIFICATE_TYPE kCertX509 = CKC_X_509;
// A CK_ULONG zero, used as the default certificate category.
const CK_ULONG kZero = 0;

const CK_KEY_TYPE kKeyAES = CKK_AES;
const CK_KEY_TYPE kKeySSF33 = CKK_SSF33;
const CK_KEY_TYPE kKeySCB2 = CKK_SCB2;
const CK_KEY_TYPE kKeySMS4 = CKK_SMS4;
const CK_KEY_TYPE kKeyRC2 = CKK_RC2;
const CK_KEY_TYPE kKeyRC4 = CKK_RC4;
const CK_KEY_TYPE kKeyGeneric = CKK_GENERIC_SECRET;
const CK_KEY_TYPE kKeyDES = CKK_DES;
const CK_KEY_TYPE kKeyDES3 = CKK_DES3;
const CK_KEY_TYPE kKeyRSA = CKK_RSA;
const CK_KEY_TYPE kKeySM2 = CKK_SM2;

// The value must be a named object, since its address is taken. The const_cast is there because
// CK_ATTRIBUTE holds a plain void pointer; the defaults are shared by all objects of a class and
// must not be written through it. A kTrue row has length 1, a key type row sizeof(CK_KEY_TYPE).
#define QV_ROW(type, value) {type, const_cast<void*>(static_cast<const void*>(&(value))), sizeof(value)}
// The attribute exists, so a lookup finds it, but it has no bytes; code that reads such a value
// must check its length first.
#define QV_EMPTY(type) {type, nullptr, 0}

// Containers start as token objects, unlike certificates and data objects, which start as session
// objects.
const CK_ATTRIBUTE kContainer[] = {
    QV_ROW(CKA_CLASS, kClassContainer), QV_ROW(CKA_TOKEN, kTrue),      QV_ROW(CKA_PRIVATE, kFalse),
    QV_EMPTY(CKA_APPLICATION),          QV_EMPTY(CKA_VALUE),           QV_EMPTY(CKA_CONTAINER_NAME),
};

// CKA_VALUE, the subject and the other identifying fields start empty and are filled per
// certificate.
const CK_ATTRIBUTE kCert[] = {
    QV_ROW(CKA_CLASS, kClassCert),
    QV_ROW(CKA_TOKEN, kFalse),
    QV_ROW(CKA_PRIVATE, kFalse),
    QV_ROW(CKA_MODIFIABLE, kTrue),
    QV_EMPTY(CKA_LABEL),
    QV_ROW(CKA_CERTIFICATE_TYPE, kCertX509),
    QV_EMPTY(CKA_SUBJECT),
    QV_EMPTY(CKA_ID),
    QV_EMPTY(CKA_ISSUER),
    QV_EMPTY(CKA_SERIAL_NUMBER),
    QV_EMPTY(CKA_VALUE),
    QV_EMPTY(CKA_CONTAINER_NAME),
    QV_ROW(CKA_TRUSTED, kTrue),
};
// The extra rows are kept apart from the defaults because they go in through InsertExtAttrs, by
// way of obj_FillExtras, and not through InsertAttrs.
const CK_ATTRIBUTE kCertExtra[] = {
    QV_ROW(CKA_CERTIFICATE_CATEGORY, kZero),
    QV_EMPTY(CKA_CHECK_VALUE),
};

// Data objects start public and modifiable, and have no extra rows.
const CK_ATTRIBUTE kData[] = {
    QV_ROW(CKA_CLASS, kClassData), QV_ROW(CKA_TOKEN, kFalse),      QV_ROW(CKA_PRIVATE, kFalse),
    QV_EMPTY(CKA_LABEL),           QV_ROW(CKA_MODIFIABLE, kTrue),  QV_EMPTY(CKA_APPLICATION),
    QV_EMPTY(CKA_VALUE),           QV_EMPTY(CKA_OBJECT_ID),
};

// The mechanism object names its type without a value.
const CK_ATTRIBUTE kMech[] = {
    {CKA_MECHANISM_TYPE, nullptr, 4},
};

// The nine secret-key classes share one layout; the generic secret differs in three usage flags.
#define QV_SECRET_KEY(keyType, derive, encrypt, decrypt)                                                     \
    {                                                                                                         \
        QV_ROW(CKA_CLASS, kClassSecret), QV_ROW(CKA_TOKEN, kFalse), QV_ROW(CKA_PRIVATE, kTrue),               \
            QV_ROW(CKA_MODIFIABLE, kTrue), QV_EMPTY(CKA_LABEL), QV_ROW(CKA_KEY_TYPE, keyType),                \
            QV_EMPTY(CKA_ID), QV_EMPTY(CKA_START_DATE), QV_EMPTY(CKA_END_DATE), QV_ROW(CKA_DERIVE, derive),   \
            QV_ROW(CKA_LOCAL, kFalse), QV_ROW(CKA_SENSITIVE, kFalse), QV_ROW(CKA_ENCRYPT, encrypt),           \
            QV_ROW(CKA_DECRYPT, decrypt), QV_ROW(CKA_SIGN, kFalse), QV_ROW(CKA_VERIFY, kFalse),               \
            QV_ROW(CKA_WRAP, kFalse), QV_ROW(CKA_UNWRAP, kFalse), QV_ROW(CKA_EXTRACTABLE, kTrue),             \
            QV_ROW(CKA_ALWAYS_SENSITIVE, kFalse), QV_ROW(CKA_NEVER_EXTRACTABLE, kFalse), QV_EMPTY(CKA_VALUE), \
            QV_EMPTY(CKA_VALUE_LEN),                                                                          \
    }

// The three flags after the key type are derive, encrypt and decrypt, in that order. A cipher key
// starts able to encrypt and decrypt but not to derive.
const CK_ATTRIBUTE kAES[] = QV_SECRET_KEY(kKeyAES, kFalse, kTrue, kTrue);
const CK_ATTRIBUTE kSSF33[] = QV_SECRET_KEY(kKeySSF33, kFalse, kTrue, kTrue);
const CK_ATTRIBUTE kSCB2[] = QV_SECRET_KEY(kKeySCB2, kFalse, kTrue, kTrue);
const CK_ATTRIBUTE kSMS4[] = QV_SECRET_KEY(kKeySMS4, kFalse, kTrue, kTrue);
const CK_ATTRIBUTE kRC2[] = QV_SECRET_KEY(kKeyRC2, kFalse, kTrue, kTrue);
const CK_ATTRIBUTE kRC4[] = QV_SECRET_KEY(kKeyRC4, kFalse, kTrue, kTrue);
// The exception among the secret keys: it may be derived from but neither encrypts nor decrypts.
const CK_ATTRIBUTE kGeneric[] = QV_SECRET_KEY(kKeyGeneric, kTrue, kFalse, kFalse);
const CK_ATTRIBUTE kDES[] = QV_SECRET_KEY(kKeyDES, kFalse, kTrue, kTrue);
const CK_ATTRIBUTE kDES3[] = QV_SECRET_KEY(kKeyDES3, kFalse, kTrue, kTrue);

// Shared by the nine secret-key classes, so a row added here reaches all of them.
const CK_ATTRIBUTE kSecretExtra[] = {
    QV_ROW(CKA_WRAP_WITH_TRUSTED, kFalse),
    QV_EMPTY(CKA_UNWRAP_TEMPLATE),
    QV_EMPTY(CKA_WRAP_TEMPLATE),
    QV_EMPTY(CKA_CHECK_VALUE),
};

// All four usage flags start set, and the key index starts at 0xFF until a real one is stored.
const CK_ATTRIBUTE kRSAPub[] = {
    QV_ROW(CKA_CLASS, kClassPublic),
    QV_ROW(CKA_TOKEN, kFalse),
    QV_ROW(CKA_PRIVATE, kFalse),
    QV_ROW(CKA_MODIFIABLE, kTrue),
    QV_EMPTY(CKA_LABEL),
    QV_ROW(CKA_KEY_TYPE, kKeyRSA),
    QV_EMPTY(CKA_ID),
    QV_EMPTY(CKA_START_DATE),
    QV_EMPTY(CKA_END_DATE),
    QV_ROW(CKA_DERIVE, kFalse),
    QV_ROW(CKA_LOCAL, kFalse),
    QV_EMPTY(CKA_SUBJECT),
    QV_ROW(CKA_ENCRYPT, kTrue),
    QV_ROW(CKA_VERIFY, kTrue),
    QV_ROW(CKA_VERIFY_RECOVER, kTrue),
    QV_ROW(CKA_WRAP, kTrue),
    QV_EMPTY(CKA_MODULUS),
    QV_EMPTY(CKA_MODULUS_BITS),
    QV_EMPTY(CKA_PUBLIC_EXPONENT),
    QV_ROW(CKA_TRUSTED, kTrue),
    QV_EMPTY(CKA_CONTAINER_NAME),
    QV_ROW(CKA_KEY_INDEX, kNoKeyIndex),
};
const CK_ATTRIBUTE kRSAPubExtra[] = {
    QV_EMPTY(CKA_WRAP_TEMPLATE),
};

// The protection flags agree with one another: sensitive now and always, not extractable and never
// so. A change to one default should keep that agreement.
const CK_ATTRIBUTE kRSAPrv[] = {
    QV_ROW(CKA_CLASS, kClassPrivate),
    QV_ROW(CKA_TOKEN, kFalse),
    QV_ROW(CKA_PRIVATE, kTrue),
    QV_ROW(CKA_MODIFIABLE, kTrue),
    QV_EMPTY(CKA_LABEL),
    QV_ROW(CKA_KEY_TYPE, kKeyRSA),
    QV_EMPTY(CKA_ID),
    QV_EMPTY(CKA_START_DATE),
    QV_EMPTY(CKA_END_DATE),
    QV_ROW(CKA_DERIVE, kFalse),
    QV_ROW(CKA_LOCAL, kFalse),
    QV_EMPTY(CKA_SUBJECT),
    QV_ROW(CKA_SENSITIVE, kTrue),
    QV_ROW(CKA_DECRYPT, kTrue),
    QV_ROW(CKA_SIGN, kTrue),
    QV_ROW(CKA_SIGN_RECOVER, kTrue),
    QV_ROW(CKA_UNWRAP, kTrue),
    QV_ROW(CKA_EXTRACTABLE, kFalse),
    QV_ROW(CKA_ALWAYS_SENSITIVE, kTrue),
    QV_ROW(CKA_NEVER_EXTRACTABLE, kTrue),
    QV_EMPTY(CKA_MODULUS),
    QV_EMPTY(CKA_PUBLIC_EXPONENT),
    QV_EMPTY(CKA_PRIVATE_EXPONENT),
    QV_EMPTY(CKA_PRIME_1),
    QV_EMPTY(CKA_PRIME_2),
    QV_EMPTY(CKA_EXPONENT_1),
    QV_EMPTY(CKA_EXPONENT_2),
    QV_EMPTY(CKA_COEFFICIENT),
    QV_EMPTY(CKA_CONTAINER_NAME),
    QV_ROW(CKA_KEY_INDEX, kNoKeyIndex),
};
// Unlike the secret keys' extra rows, these have no wrap template or check value but add
// CKA_ALWAYS_AUTHENTICATE.
const CK_ATTRIBUTE kRSAPrvExtra[] = {
    QV_ROW(CKA_ALWAYS_AUTHENTICATE, kTrue),
    QV_ROW(CKA_WRAP_WITH_TRUSTED, kFalse),
    QV_EMPTY(CKA_UNWRAP_TEMPLATE),
};

// SM2 keys keep their public point in CKA_MODULUS.
const CK_ATTRIBUTE kSM2Pub[] = {
    QV_ROW(CKA_CLASS, kClassPublic), QV_ROW(CKA_TOKEN, kTrue),    QV_ROW(CKA_PRIVATE, kFalse),
    QV_ROW(CKA_MODIFIABLE, kTrue),   QV_EMPTY(CKA_LABEL),         QV_ROW(CKA_KEY_TYPE, kKeySM2),
    QV_EMPTY(CKA_ID),                QV_ROW(CKA_DERIVE, kFalse),  QV_ROW(CKA_LOCAL, kFalse),
    QV_EMPTY(CKA_SUBJECT),           QV_ROW(CKA_ENCRYPT, kTrue),  QV_ROW(CKA_VERIFY, kTrue),
    QV_EMPTY(CKA_MODULUS),           QV_EMPTY(CKA_MODULUS_BITS),  QV_EMPTY(CKA_CONTAINER_NAME),
    QV_ROW(CKA_KEY_INDEX, kNoKeyIndex),
};

// Starts as a token object, where the RSA private key starts as a session object. Decrypt and sign
// are both set, so GetObjIndexInCtn finds no single entry and obj_SM2KeyUsage answers 0x19 until a
// flag is cleared. There is no CKA_EXTRACTABLE row, so a lookup on a key with only these defaults
// finds none.
const CK_ATTRIBUTE kSM2Prv[] = {
    QV_ROW(CKA_CLASS, kClassPrivate),       QV_ROW(CKA_TOKEN, kTrue),
    QV_ROW(CKA_PRIVATE, kTrue),             QV_ROW(CKA_MODIFIABLE, kTrue),
    QV_EMPTY(CKA_LABEL),                    QV_ROW(CKA_KEY_TYPE, kKeySM2),
    QV_EMPTY(CKA_ID),                       QV_ROW(CKA_DERIVE, kFalse),
    QV_ROW(CKA_LOCAL, kFalse),              QV_EMPTY(CKA_SUBJECT),
    QV_ROW(CKA_SENSITIVE, kTrue),           QV_ROW(CKA_DECRYPT, kTrue),
    QV_ROW(CKA_SIGN, kTrue),                QV_ROW(CKA_ALWAYS_SENSITIVE, kTrue),
    QV_ROW(CKA_NEVER_EXTRACTABLE, kTrue),   QV_EMPTY(CKA_MODULUS),
    QV_EMPTY(CKA_CONTAINER_NAME),           QV_ROW(CKA_KEY_INDEX, kNoKeyIndex),
};

#undef QV_SECRET_KEY
#undef QV_ROW
#undef QV_EMPTY

// The row count is deduced from the array type, so it stays right when rows are added or removed.
// A bare pointer does not compile here.
template <size_t N>
constexpr ObjTemplate of(const CK_ATTRIBUTE (&rows)[N]) {
    return ObjTemplate{rows, CK_ULONG(N)};
}

// What one object class is born with: its name, the rows for InsertAttrs and the rows for
// InsertExtAttrs.
struct ClassEntry {
    const char* name;
    ObjTemplate defaults;
    ObjTemplate extra;
};

// A count of 0 is the mark for having no rows, and both fill functions test it. Defined ahead of
// kClasses, which copies it.
const ObjTemplate kNone = {nullptr, 0};

// Indexed by the numeric value of ObjClassId, so the rows must stand in the enumerator order; a
// misplaced row compiles and gives a class another's attributes. Surplus rows fail to compile, but
// a missing one leaves a null name and empty templates at the end.
const ClassEntry kClasses[kObjClassCount] = {
    {"CP11Obj_Container", of(kContainer), kNone},
    {"CP11Obj_Cert", of(kCert), of(kCertExtra)},
    {"CP11Obj_Data", of(kData), kNone},
    {"CP11Obj_Mech", of(kMech), kNone},
    {"CAESKeyObj", of(kAES), of(kSecretExtra)},
    {"CSSF33KeyObj", of(kSSF33), of(kSecretExtra)},
    {"CSCB2KeyObj", of(kSCB2), of(kSecretExtra)},
    {"CSMS4KeyObj", of(kSMS4), of(kSecretExtra)},
    {"CRC2KeyObj", of(kRC2), of(kSecretExtra)},
    {"CRC4KeyObj", of(kRC4), of(kSecretExtra)},
    {"CGenericSKObj", of(kGeneric), of(kSecretExtra)},
    {"CDESKeyObj", of(kDES), of(kSecretExtra)},
    {"C3DESKeyObj", of(kDES3), of(kSecretExtra)},
    {"CP11Obj_RSAPubKey", of(kRSAPub), of(kRSAPubExtra)},
    {"CP11Obj_RSAPrvKey", of(kRSAPrv), of(kRSAPrvExtra)},
    {"CP11Obj_SM2PubKey", of(kSM2Pub), kNone},
    {"CP11Obj_SM2PrvKey", of(kSM2Prv), kNone},
};

// Null for a value outside the table, which lets the lookups below fall back instead of reading
// past the array.
const ClassEntry* entryOf(ObjClassId cls) {
    int index = int(cls);
    return index >= 0 && index < kObjClassCount ? &kClasses[index] : nullptr;
}

}  // namespace

// The returned struct is a copy, but its rows still point into the static tables, so the caller
// neither frees nor changes them.
ObjTemplate obj_DefaultTemplate(ObjClassId cls) {
    const ClassEntry* e = entryOf(cls);
    return e ? e->defaults : kNone;
}

// An empty result does not tell a class without extra rows from an unknown class.
ObjTemplate obj_ExtraTemplate(ObjClassId cls) {
    const ClassEntry* e = entryOf(cls);
    return e ? e->extra : kNone;
}

// An unknown class gives an empty string and not null, so the result can be printed directly.
const char* obj_ClassName(ObjClassId cls) {
    const ClassEntry* e = entryOf(cls);
    return e ? e->name : "";
}

// Having no default rows is an error, because an object cannot be set up without them. Otherwise
// the result is that of InsertAttrs.
CK_RV obj_FillDefaults(CP11ObjBase& obj, ObjClassId cls) {
    ObjTemplate t = obj_DefaultTemplate(cls);
    return t.count ? obj.InsertAttrs(t.rows, t.count) : CKR_FUNCTION_NOT_SUPPORTED;
}

// Having no extra rows is a success, unlike in obj_FillDefaults: for an SM2 key or a container
// this returns CKR_OK and inserts nothing.
CK_RV obj_FillExtras(CP11ObjBase& obj, ObjClassId cls) {
    ObjTemplate t = obj_ExtraTemplate(cls);
    return t.count ? obj.InsertExtAttrs(t.rows, t.count) : CKR_OK;
}
