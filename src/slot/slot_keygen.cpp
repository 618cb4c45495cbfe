// Key generation of a slot: secret keys with a random value made on the host, RSA pairs on the token (or on
// the host for a pair of session keys) and SM2 pairs on the token, with the key files the store hands out.
//
// A pair made on the token holds a key file from the moment the token generated it; the key objects name the
// file (CKA_KEY_INDEX) and so keep it from being handed out again once they are stored. Everything the token
// sends back about the new pair is checked against what was asked for before any object takes it.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <new>

#include "object/obj_classes.h"
#include "pkcs11/session.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "slot/slot_event.h"
#include "token/secret_wiper.h"
#include "token/tokenbase.h"

namespace {

constexpr CK_BYTE kNoKeyIndex = CP11AsymKeyObj::kNoKeyIndex;
constexpr CK_BYTE kUsageRsaSign = 0x21;
constexpr CK_BYTE kUsageRsaExchange = 0x22;

// Modulus sizes the token generates; the software pair keeps to the same range.
constexpr CK_ULONG kMinRsaBits = 512;
constexpr CK_ULONG kMaxRsaBits = 2048;
// Room for what the token reads back of a new pair.
constexpr uint32_t kRsaModulusRoom = 256;
constexpr uint32_t kRsaExponentRoom = 16;
constexpr uint32_t kSm2PointRoom = 128;
constexpr uint32_t kSm2PointLen = 64;
const CK_BYTE kDefaultExponent[] = {0x01, 0x00, 0x01};
constexpr CK_ULONG kDefaultNameLen = 40 + CtnNameMarker::kKeyMarkerLen;

constexpr CK_ULONG kMaxSecretLen = 256;

// The secret-key mechanisms: the key type made, its value length without CKA_VALUE_LEN, and the lengths a
// key of that type can have (none listed: any length up to kMaxSecretLen).
struct SecretKeyMechanism {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    CK_ULONG defaultLen;
    CK_ULONG lengths[3];
};
const SecretKeyMechanism kSecretKeyMechanisms[] = {
    {CKM_RC2_KEY_GEN, CKK_RC2, 8, {}},
    {CKM_RC4_KEY_GEN, CKK_RC4, 8, {}},
    {CKM_DES_KEY_GEN, CKK_DES, 8, {8}},
    {CKM_DES2_KEY_GEN, CKK_DES2, 16, {16}},
    {CKM_DES3_KEY_GEN, CKK_DES3, 24, {24}},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 8, {}},
    {CKM_AES_KEY_GEN, CKK_AES, 16, {16, 24, 32}},
    {CKM_SSF33_KEY_GEN, CKK_SSF33, 16, {16}},
    {CKM_SCB2_KEY_GEN, CKK_SCB2, 16, {16}},
    {CKM_SMS4_KEY_GEN, CKK_SMS4, 16, {16}},
};

const SecretKeyMechanism* FindSecretKeyMechanism(CK_MECHANISM_TYPE type) {
    for (const SecretKeyMechanism& m : kSecretKeyMechanisms)
        if (m.mechanism == type) return &m;
    return nullptr;
}

bool LengthFits(const SecretKeyMechanism& m, CK_ULONG length) {
    if (length == 0 || length > kMaxSecretLen) return false;
    if (m.lengths[0] == 0) return true;
    for (CK_ULONG allowed : m.lengths)
        if (allowed == length) return true;
    return false;
}

bool FlagSet(const CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* attr = obj.GetAttr(type);
    return attr && attr->GetByte() != 0;
}

bool FlagClear(const CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* attr = obj.GetAttr(type);
    return attr && attr->GetByte() == 0;
}

// The two objects of a new pair, from their class's defaults and the caller's templates, marked as made here.
template <class Pub, class Prv>
CK_RV NewPair(CK_SLOT_ID slotId, const CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, const CK_ATTRIBUTE* prvTmpl,
              CK_ULONG prvCount, std::unique_ptr<Pub>& pub, std::unique_ptr<Prv>& prv) {
    pub.reset(new (std::nothrow) Pub(slotId, kNoKeyIndex));
    prv.reset(new (std::nothrow) Prv(slotId, kNoKeyIndex));
    if (!pub || !prv) return CKR_HOST_MEMORY;
    CK_RV rv = pub->FillDefaultTemplate();
    if (rv == CKR_OK) rv = prv->FillDefaultTemplate();
    if (rv == CKR_OK) rv = pub->ModifyObject(pubTmpl, pubCount);
    if (rv == CKR_OK) rv = prv->ModifyObject(prvTmpl, prvCount);
    const CK_BBOOL yes = CK_TRUE;
    if (rv == CKR_OK) rv = pub->SetAttr(CKA_LOCAL, &yes, 1);
    if (rv == CKR_OK) rv = prv->SetAttr(CKA_LOCAL, &yes, 1);
    return rv;
}

CK_RV MakeTokenPair(CP11ObjBase& pub, CP11ObjBase& prv) {
    const CK_BBOOL yes = CK_TRUE;
    CK_RV rv = pub.SetAttr(CKA_TOKEN, &yes, 1);
    return rv == CKR_OK ? prv.SetAttr(CKA_TOKEN, &yes, 1) : rv;
}

// The object of the pair whose CKA_KEY_TYPE speaks for the pair (the private key's, else the public key's),
// when that type is the one expected; null otherwise.
const CP11ObjBase* PairTypeSource(const CP11ObjBase& pub, const CP11ObjBase& prv, CK_KEY_TYPE expected) {
    const CP11ObjBase* source = prv.GetAttr(CKA_KEY_TYPE) ? &prv : pub.GetAttr(CKA_KEY_TYPE) ? &pub : nullptr;
    if (!source || source->GetAttr(CKA_KEY_TYPE)->GetULong() != expected) return nullptr;
    return source;
}

bool NameIsEmpty(const CP11ObjBase& key) {
    const CP11ObjAttr* name = key.GetAttr(CKA_CONTAINER_NAME);
    return !name || name->Length() == 0 || name->GetByte() == 0;
}

// A number handed out by an RSA key's getter: wiped and released with the holder.
struct HeldNumber {
    CK_BYTE* bytes = nullptr;
    CK_ULONG length = 0;
    HeldNumber() = default;
    HeldNumber(const HeldNumber&) = delete;
    HeldNumber& operator=(const HeldNumber&) = delete;
    ~HeldNumber() {
        if (bytes) OPENSSL_cleanse(bytes, length);
        delete[] bytes;
    }
};

// Writes a number into a key's attribute and loads the key's own copy of it from there.
template <class Key, class Owner>
CK_RV PutNumber(Key& key, bool (Owner::*load)(const CP11ObjAttr*), CK_ATTRIBUTE_TYPE type, const HeldNumber& n) {
    CK_RV rv = key.SetAttr(type, n.bytes, n.length);
    if (rv != CKR_OK) return rv;
    return (key.*load)(key.GetAttr(type)) ? CKR_OK : CKR_HOST_MEMORY;
}

// The numbers of a software pair, in the order they are copied; the first two go into both keys.
using RsaGetter = bool (CP11Obj_RSAPrvKey::*)(CK_BYTE**, CK_ULONG*) const;
using RsaLoader = bool (CP11Obj_RSAPrvKey::*)(const CP11ObjAttr*);
using RsaPublicLoader = bool (CP11AsymKeyObj::*)(const CP11ObjAttr*);
struct RsaComponent {
    CK_ATTRIBUTE_TYPE type;
    RsaGetter get;
    RsaLoader loadPrivate;
    RsaPublicLoader loadPublic;  // null: not part of the public key
};
const RsaComponent kRsaComponents[] = {
    {CKA_MODULUS, &CP11AsymKeyObj::GetModulus, &CP11AsymKeyObj::SetModulus, &CP11AsymKeyObj::SetModulus},
    {CKA_PUBLIC_EXPONENT, &CP11AsymKeyObj::GetPublicExponent, &CP11AsymKeyObj::SetPublicExponent,
     &CP11AsymKeyObj::SetPublicExponent},
    {CKA_PRIVATE_EXPONENT, &CP11Obj_RSAPrvKey::GetPrivateExponent, &CP11Obj_RSAPrvKey::SetPrivateExponent, nullptr},
    {CKA_PRIME_1, &CP11Obj_RSAPrvKey::GetPrime1, &CP11Obj_RSAPrvKey::SetPrime1, nullptr},
    {CKA_PRIME_2, &CP11Obj_RSAPrvKey::GetPrime2, &CP11Obj_RSAPrvKey::SetPrime2, nullptr},
    {CKA_EXPONENT_1, &CP11Obj_RSAPrvKey::GetExponent1, &CP11Obj_RSAPrvKey::SetExponent1, nullptr},
    {CKA_EXPONENT_2, &CP11Obj_RSAPrvKey::GetExponent2, &CP11Obj_RSAPrvKey::SetExponent2, nullptr},
    {CKA_COEFFICIENT, &CP11Obj_RSAPrvKey::GetCoefficient, &CP11Obj_RSAPrvKey::SetCoefficient, nullptr},
};

// The modulus size asked for in the public template: CKR_TEMPLATE_INCONSISTENT unless CKA_MODULUS_BITS holds
// a 4-byte number, CKR_KEY_SIZE_RANGE for a size the token does not make.
CK_RV RequestedModulusBits(const CP11ObjBase& pub, CK_ULONG* bits) {
    const CP11ObjAttr* attr = pub.GetAttr(CKA_MODULUS_BITS);
    if (!attr || attr->Length() != 4) return CKR_TEMPLATE_INCONSISTENT;
    *bits = attr->GetULong();
    return *bits >= kMinRsaBits && *bits <= kMaxRsaBits ? CKR_OK : CKR_KEY_SIZE_RANGE;
}

// The public exponent asked for; 65537 when the template leaves it empty.
void RequestedExponent(const CP11ObjBase& pub, const CK_BYTE** exponent, CK_ULONG* length) {
    const CP11ObjAttr* attr = pub.GetAttr(CKA_PUBLIC_EXPONENT);
    if (attr && attr->Length()) {
        *exponent = attr->GetValue();
        *length = attr->Length();
    } else {
        *exponent = kDefaultExponent;
        *length = sizeof kDefaultExponent;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Secret keys

CK_RV CSlot::_objGenerateSecretKey(CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                   CP11ObjBase** key) {
    if (!mechanism || !key) return CKR_ARGUMENTS_BAD;
    *key = nullptr;
    const SecretKeyMechanism* m = FindSecretKeyMechanism(mechanism->mechanism);
    if (!m) return CKR_MECHANISM_INVALID;
    // The factory's secret-key classes, chosen by the mechanism's key type; then the caller's template.
    CK_KEY_TYPE keyType = m->keyType;
    CK_ATTRIBUTE typeOnly = {CKA_KEY_TYPE, &keyType, sizeof keyType};
    CP11ObjBase* made = nullptr;
    CK_RV rv = _objCreateSecretKey(&typeOnly, 1, &made);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_HOST_MEMORY) return rv;
    if (rv != CKR_OK) return CKR_GENERAL_ERROR;
    std::unique_ptr<CP11ObjBase> obj(made);
    if (obj->ModifyObject(tmpl, count) != CKR_OK) return CKR_GENERAL_ERROR;

    CK_ULONG length = m->defaultLen;
    const CP11ObjAttr* valueLen = obj->GetAttr(CKA_VALUE_LEN);
    if (valueLen && valueLen->Length() == 4) length = valueLen->GetULong();
    // A length no key of the type can have is refused before a random byte is drawn.
    if (!LengthFits(*m, length)) return CKR_KEY_SIZE_RANGE;
    if (!obj->GetAttr(CKA_VALUE)) return CKR_TEMPLATE_INCONSISTENT;

    SecretBuffer value(length);
    if (!value) return CKR_HOST_MEMORY;
    if (RAND_bytes(value.get(), int(length)) != 1) return CKR_GENERAL_ERROR;
    rv = obj->SetAttr(CKA_VALUE, value.get(), length);
    if (rv != CKR_OK) return rv;
    *key = obj.release();
    return CKR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// RSA pairs

CK_RV CSlot::_objGenerateRSAKeyPair(const CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, const CK_ATTRIBUTE* prvTmpl,
                                    CK_ULONG prvCount, CP11ObjBase** pubOut, CP11ObjBase** prvOut) {
    if (!pubOut || !prvOut) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<CP11Obj_RSAPubKey> pub;
    std::unique_ptr<CP11Obj_RSAPrvKey> prv;
    CK_RV rv = NewPair(m_slotId, pubTmpl, pubCount, prvTmpl, prvCount, pub, prv);
    if (rv != CKR_OK) return rv;

    if (!pub->IsOnToken() && !prv->IsOnToken()) {
        rv = _GenerateRSAKeyPairSoft(pub.get(), prv.get());
    } else {
        // One key asked for on the token puts the whole pair there.
        rv = MakeTokenPair(*pub, *prv);
        if (rv != CKR_OK) return rv;
        const CP11ObjBase* source = PairTypeSource(*pub, *prv, CKK_RSA);
        if (!source) return CKR_TEMPLATE_INCONSISTENT;
        // The default private key both signs and decrypts: a signing pair says CKA_DECRYPT false.
        const bool fromPrivate = source == prv.get();
        const CK_ATTRIBUTE_TYPE signFlag = fromPrivate ? CKA_SIGN : CKA_VERIFY;
        const CK_ATTRIBUTE_TYPE exchangeFlag = fromPrivate ? CKA_DECRYPT : CKA_ENCRYPT;
        CK_BYTE usage = 0;
        if (FlagSet(*source, signFlag) && FlagClear(*source, exchangeFlag))
            usage = kUsageRsaSign;
        else if (FlagSet(*source, exchangeFlag))
            usage = kUsageRsaExchange;
        else
            return CKR_TEMPLATE_INCONSISTENT;
        rv = _GenerateRSAKeyPairWithToken(pub.get(), prv.get(), usage);
    }
    if (rv != CKR_OK) return rv;
    *pubOut = pub.release();
    *prvOut = prv.release();
    return CKR_OK;
}

CK_RV CSlot::_GenerateRSAKeyPairSoft(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv) {
    if (!pub || !prv) return CKR_ARGUMENTS_BAD;
    if (!pub->GetAttr(CKA_PUBLIC_EXPONENT)) return CKR_TEMPLATE_INCONSISTENT;
    CK_ULONG bits = 0;
    CK_RV rv = RequestedModulusBits(*pub, &bits);
    if (rv != CKR_OK) return rv;
    const CK_BYTE* exponent = nullptr;
    CK_ULONG exponentLen = 0;
    RequestedExponent(*pub, &exponent, &exponentLen);

    CP11Obj_RSAPrvKey generated(m_slotId, kNoKeyIndex);
    if (!generated.GenerateRSAKey(bits, exponent, exponentLen)) return CKR_HOST_MEMORY;
    for (const RsaComponent& c : kRsaComponents) {
        HeldNumber number;
        if (!(generated.*c.get)(&number.bytes, &number.length)) return CKR_HOST_MEMORY;
        if (c.loadPublic) {
            rv = PutNumber(*pub, c.loadPublic, c.type, number);
            if (rv != CKR_OK) return rv;
        }
        rv = PutNumber(*prv, c.loadPrivate, c.type, number);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

CK_RV CSlot::_GenerateRSAKeyPairWithToken(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv, CK_BYTE usage) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    if (!pub || !prv) return CKR_ARGUMENTS_BAD;
    CK_BYTE index = 0;
    CK_RV rv = GetFreeRSAKeyIndex(&index, usage);
    if (rv != CKR_OK) return rv;
    CK_ULONG bits = 0;
    rv = RequestedModulusBits(*pub, &bits);
    if (rv != CKR_OK) return rv;
    const CK_BYTE* exponent = nullptr;
    CK_ULONG exponentLen = 0;
    RequestedExponent(*pub, &exponent, &exponentLen);

    // The token's answer is taken only when it is the pair asked for: a modulus of the requested size and
    // an exponent.
    CK_BYTE modulus[kRsaModulusRoom];
    CK_BYTE exponentOut[kRsaExponentRoom];
    uint32_t modulusLen = sizeof modulus, exponentOutLen = sizeof exponentOut;
    {
        SlotEventMessage generating(uint32_t(m_slotId), kEvKeyGenBegin, 0, &rv, kEvKeyGenDone, 0, kEvKeyGenFailed,
                                    0);
        rv = m_pToken->GenerateRSAKeyPair(index, index, uint32_t(bits), exponent, uint32_t(exponentLen), nullptr,
                                          nullptr);
        if (rv == CKR_OK)
            rv = m_pToken->RSAReadPubKey(index, modulus, &modulusLen, exponentOut, &exponentOutLen, 0);
        if (rv == CKR_OK && (modulusLen != (bits + 7) / 8 || exponentOutLen == 0)) rv = CKR_DEVICE_ERROR;
    }
    if (rv != CKR_OK) return rv;

    // The container name the pair gets unless the templates named one: the SHA-1 of the modulus in hex and
    // the marker of the pair's role.
    char name[kDefaultNameLen + 1];
    if (!obj_DefaultCtnName(modulus, modulusLen, name)) return CKR_TEMPLATE_INCOMPLETE;
    std::memcpy(name + 40, usage == kUsageRsaSign ? CtnNameMarker::kRsaSign : CtnNameMarker::kRsaExchange,
                CtnNameMarker::kKeyMarkerLen);

    rv = pub->SetAttr(CKA_MODULUS, modulus, modulusLen);
    if (rv == CKR_OK && NameIsEmpty(*pub)) rv = pub->SetAttr(CKA_CONTAINER_NAME, name, kDefaultNameLen);
    if (rv == CKR_OK) rv = pub->SetAttr(CKA_PUBLIC_EXPONENT, exponentOut, exponentOutLen);
    if (rv == CKR_OK) rv = prv->SetAttr(CKA_MODULUS, modulus, modulusLen);
    if (rv == CKR_OK) rv = prv->SetAttr(CKA_PUBLIC_EXPONENT, exponentOut, exponentOutLen);
    if (rv == CKR_OK && NameIsEmpty(*prv)) rv = prv->SetAttr(CKA_CONTAINER_NAME, name, kDefaultNameLen);
    if (rv != CKR_OK) return rv;
    pub->SetKeyIndex(index);
    prv->SetKeyIndex(index);
    return CKR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// SM2 pairs

CK_RV CSlot::_objGenerateSM2KeyPair(const CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, const CK_ATTRIBUTE* prvTmpl,
                                    CK_ULONG prvCount, CP11ObjBase** pubOut, CP11ObjBase** prvOut) {
    if (!pubOut || !prvOut) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<CP11Obj_SM2PubKey> pub;
    std::unique_ptr<CP11Obj_SM2PrvKey> prv;
    CK_RV rv = NewPair(m_slotId, pubTmpl, pubCount, prvTmpl, prvCount, pub, prv);
    if (rv != CKR_OK) return rv;
    // SM2 private keys exist only in the token's key files.
    if (!pub->IsOnToken() || !prv->IsOnToken()) return CKR_FUNCTION_NOT_SUPPORTED;
    rv = MakeTokenPair(*pub, *prv);
    if (rv != CKR_OK) return rv;
    const CP11ObjBase* source = PairTypeSource(*pub, *prv, CKK_SM2);
    if (!source) return CKR_TEMPLATE_INCONSISTENT;
    rv = _GenerateSM2KeyPairWithToken(pub.get(), prv.get(), obj_SM2KeyUsage(*source));
    if (rv != CKR_OK) return rv;
    *pubOut = pub.release();
    *prvOut = prv.release();
    return CKR_OK;
}

CK_RV CSlot::_GenerateSM2KeyPairWithToken(CP11Obj_SM2PubKey* pub, CP11Obj_SM2PrvKey* prv, CK_BYTE usage) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    if (!pub || !prv) return CKR_ARGUMENTS_BAD;
    CK_BYTE index = 0;
    CK_RV rv = GetFreeSM2KeyIndex(&index, usage);
    if (rv != CKR_OK) return rv;
    const CP11ObjAttr* bits = pub->GetAttr(CKA_MODULUS_BITS);
    if (!bits) return CKR_TEMPLATE_INCONSISTENT;

    CK_BYTE point[kSm2PointRoom];
    uint32_t pointLen = sizeof point;
    {
        SlotEventMessage generating(uint32_t(m_slotId), kEvKeyGenBegin, 0, &rv, kEvKeyGenDone, 0, kEvKeyGenFailed,
                                    0);
        rv = m_pToken->SM2GenKeyPair(index, index, uint32_t(bits->GetULong()), usage);
        if (rv == CKR_OK) rv = m_pToken->SM2ReadPubKey(index, usage, point, &pointLen);
        if (rv == CKR_OK && pointLen != kSm2PointLen) rv = CKR_DEVICE_ERROR;
    }
    if (rv != CKR_OK) return rv;
    rv = pub->SetAttr(CKA_MODULUS, point, kSm2PointLen);
    if (rv == CKR_OK) rv = prv->SetAttr(CKA_MODULUS, point, kSm2PointLen);
    if (rv != CKR_OK) return rv;
    pub->SetKeyIndex(index);
    prv->SetKeyIndex(index);
    return CKR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Generation into the slot

CK_RV CSlot::GenerateKey(CK_MECHANISM* mechanism, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle,
                         CP11Session* session) {
    if (!handle) return CKR_ARGUMENTS_BAD;
    *handle = 0;
    CP11ObjBase* made = nullptr;
    CK_RV rv = _objGenerateSecretKey(mechanism, tmpl, count, &made);
    if (rv != CKR_OK) return rv;
    std::unique_ptr<CP11ObjBase> key(made);

    if (!key->IsOnToken()) {
        key->SetSessionHandle(session ? session->GetHandle() : 0);
        if (!AddObjToList(key.get())) return CKR_GENERAL_ERROR;
        *handle = key.release()->GetHandle();
        return CKR_OK;
    }
    // A token key is written only where the caller's session may write it.
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    rv = session->CheckAccess(1, key->IsPrivate(), 1);
    if (rv != CKR_OK) return rv;
    if (!m_pStore) return CKR_TOKEN_NOT_RECOGNIZED;
    CP11ObjBase* stored = key.release();
    rv = _ListAndWrite(stored, &CBuddyStore::AddObject);
    if (rv != CKR_OK) return rv;
    *handle = stored->GetHandle();
    return CKR_OK;
}

CK_RV CSlot::GenerateKeyPair(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, CK_ATTRIBUTE* prvTmpl,
                             CK_ULONG prvCount, CK_OBJECT_HANDLE* pubHandle, CK_OBJECT_HANDLE* prvHandle,
                             CP11Session* session) {
    if (!pubHandle || !prvHandle) return CKR_ARGUMENTS_BAD;
    *pubHandle = 0;
    *prvHandle = 0;
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    CP11ObjBase* madePub = nullptr;
    CP11ObjBase* madePrv = nullptr;
    CK_RV rv = CKR_MECHANISM_INVALID;
    if (mechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN)
        rv = _objGenerateRSAKeyPair(pubTmpl, pubCount, prvTmpl, prvCount, &madePub, &madePrv);
    else if (mechanism->mechanism == CKM_SM2_KEY_PAIR_GEN)
        rv = _objGenerateSM2KeyPair(pubTmpl, pubCount, prvTmpl, prvCount, &madePub, &madePrv);
    if (rv != CKR_OK) return rv;
    std::unique_ptr<CP11ObjBase> pub(madePub), prv(madePrv);

    // The builders make both keys session keys or both token keys.
    const bool onToken = pub->IsOnToken();
    if (!onToken) {
        const CK_SESSION_HANDLE owner = session ? session->GetHandle() : 0;
        pub->SetSessionHandle(owner);
        prv->SetSessionHandle(owner);
    }
    const bool prvListed = AddObjToList(prv.get());
    const bool pubListed = prvListed && AddObjToList(pub.get());
    if (!pubListed) {
        if (prvListed) DelObjFromList(prv.release());
        return CKR_GENERAL_ERROR;
    }
    CP11ObjBase* listedPub = pub.release();
    CP11ObjBase* listedPrv = prv.release();
    if (onToken) {
        rv = m_pStore->AddObject(listedPub);
        if (rv == CKR_OK) rv = m_pStore->AddObject(listedPrv);
        if (rv != CKR_OK) {
            // Whatever of the pair reached the store goes again; the key file is free once no key names it.
            // The pair was never linked: without their names the removal looks for no container (and so
            // makes none for a name nobody uses).
            (void)listedPub->SetAttr(CKA_CONTAINER_NAME, nullptr, 0);
            (void)listedPrv->SetAttr(CKA_CONTAINER_NAME, nullptr, 0);
            (void)m_pStore->DestroyObject(listedPub);
            (void)m_pStore->DestroyObject(listedPrv);
            DelObjFromList(listedPub);
            DelObjFromList(listedPrv);
            return rv;
        }
        // A pair is linked into its container only once both keys are stored.
        (void)BuildContainer(listedPub, 0);
        (void)BuildContainer(listedPrv, 0);
    }
    *pubHandle = listedPub->GetHandle();
    *prvHandle = listedPrv->GetHandle();
    return CKR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Key files

CK_RV CSlot::GetFreeRSAKeyIndex(CK_BYTE* index, CK_BYTE /*usage*/) {
    if (!index) return CKR_ARGUMENTS_BAD;
    if (!m_pStore) return CKR_TOKEN_NOT_RECOGNIZED;
    const uint8_t free = m_pStore->GetFreeRSAKeyIndex();
    if (free == 0) return CKR_KEY_HANDLE_INVALID;
    *index = free;
    return CKR_OK;
}

CK_RV CSlot::GetFreeSM2KeyIndex(CK_BYTE* index, CK_BYTE usage) {
    if (!index) return CKR_ARGUMENTS_BAD;
    if (!m_pStore) return CKR_TOKEN_NOT_RECOGNIZED;
    const uint8_t free = m_pStore->GetFreeSM2KeyIndex(usage);
    if (free == 0) return CKR_KEY_HANDLE_INVALID;
    *index = free;
    return CKR_OK;
}

CK_RV CSlot::GetKeyIndexByTag(CK_BYTE* index, CK_BYTE tag) {
    if (!index) return CKR_ARGUMENTS_BAD;
    if (!m_pStore) {
        *index = 0x1F;
        return CKR_OK;
    }
    const uint8_t found = m_pStore->GetKeyIndexByTag(tag);
    if (found == 0) return CKR_KEY_HANDLE_INVALID;
    *index = found;
    return CKR_OK;
}

bool CSlot::ImportSelf(CP11Obj_RSAPrvKey* key, CK_BYTE ins, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out,
                       CK_ULONG* outLen) {
    return key && key->ImportSelf(ins, data, length, out, outLen);
}

bool CSlot::ImportWrappedKey(CP11Obj_RSAPrvKey* key, CK_ULONG keyType, const CK_BYTE* data, CK_ULONG length) {
    return key && key->ImportWrappedKey(keyType, data, length);
}
