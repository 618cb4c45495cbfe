// RSA key pairs of a container: generated on the token, imported under the container's signature key, exported
// as GM/T 0016 public-key blobs (the SM2 blob too), and used to sign on the token. A caller's signature is
// checked in software against the public key it hands in.
//
// Each role (signature, exchange) holds one public and one private key object that name their token key file.
// A role's new pair is generated and linked into the container before the old pair's objects go, so a failed
// generation leaves the container as it was.
#define OPENSSL_SUPPRESS_DEPRECATED  // the raw PKCS#1 type 1 padding and public operation are what is asked for
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "object/obj.h"
#include "object/obj_container.h"
#include "object/obj_rsa.h"
#include "pkcs11qv.h"
#include "skf/skf_frame.h"
#include "skf/skf_imp.h"
#include "skf/skf_key.h"
#include "skf/skf_rsa.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "token/tokenbase.h"

namespace {

constexpr ULONG kRsaBlobLen = sizeof(RSAPUBLICKEYBLOB);
constexpr ULONG kEccBlobLen = sizeof(ECCPUBLICKEYBLOB);
static_assert(kRsaBlobLen == 268 && kEccBlobLen == 132, "GM/T 0016 blob sizes");
constexpr uint32_t kModulusField = MAX_RSA_MODULUS_LEN;
constexpr uint32_t kExponentField = MAX_RSA_EXPONENT_LEN;
constexpr ULONG kMaxVerifyBits = kModulusField * 8;
constexpr ULONG kPkcs1Overhead = 11;

// The exported SM2 blob reads every pair with the signing selector.
constexpr uint8_t kSm2ReadUsage = 0x19;
// The token instruction that takes an enciphered RSA pair into a key file, and the room its answer (the new
// modulus) is offered.
constexpr CK_BYTE kImportPairIns = 0xD5;
constexpr CK_ULONG kImportModulusRoom = 280;

constexpr ULONG kUsageExchange = 0xA400;
constexpr ULONG kUsageSign = 0x2400;
constexpr CK_ULONG kPlaceholderBits = 1024;

struct RsaRole {
    CK_ULONG publicMember;
    CK_ULONG privateMember;
    CK_BBOOL sign;
    const char* marker;
};
constexpr RsaRole kSignRole = {SkfMember::kSignPublic, SkfMember::kSignPrivate, CK_TRUE, CtnNameMarker::kRsaSign};
constexpr RsaRole kExchangeRole = {SkfMember::kExchangePublic, SkfMember::kExchangePrivate, CK_FALSE,
                                   CtnNameMarker::kRsaExchange};

const RsaRole* RoleOf(ULONG role) {
    return role == SkfRsaRole::kSign ? &kSignRole : role == SkfRsaRole::kExchange ? &kExchangeRole : nullptr;
}

// The symmetric algorithm of a wrapped session key, as the key type the token's unwrap command takes.
struct WrapAlgorithm {
    ULONG algId;
    CK_KEY_TYPE keyType;
};
const WrapAlgorithm kWrapAlgorithms[] = {
    {SGD_SM1_ECB, CKK_SM1}, {SGD_SSF33_ECB, CKK_SSF33}, {SGD_SMS4_ECB, CKK_SMS4},
    {SGD_DES_ECB, CKK_DES}, {SGD_3DES_ECB, CKK_DES3},
};
bool WrapKeyType(ULONG algId, CK_KEY_TYPE* keyType) {
    for (const WrapAlgorithm& a : kWrapAlgorithms)
        if (a.algId == algId) {
            *keyType = a.keyType;
            return true;
        }
    return false;
}

// The object of a container member; null for an empty member or an id without an object.
CP11ObjBase* Member(const SkfCtn& ctn, CK_ULONG member) {
    const CK_ULONG id = ctn.container().GetCtnObjID(member);
    return id ? ctn.slot().GetObjectByHandle(id) : nullptr;
}

bool KeyIndexOf(const CP11ObjBase& key, uint8_t* index) {
    const CP11ObjAttr* attr = key.GetAttr(CKA_KEY_INDEX);
    if (!attr || attr->Length() < 1) return false;
    *index = attr->GetValue()[0];
    return true;
}

// A role's pair while it is being replaced: the new pair is linked, the old one still exists.
struct PairSwap {
    CK_OBJECT_HANDLE newPublic = 0, newPrivate = 0;
    CK_ULONG oldPublic = 0, oldPrivate = 0;
};

enum class PairTemplate { kContainerKey, kPlaceholder };

// What a pair made only to receive an imported key leaves to the slot's defaults: class, key type, the public
// key's CKA_PRIVATE and the exponent.
bool LeftToDefaults(CK_ATTRIBUTE_TYPE type, bool publicKey) {
    return type == CKA_CLASS || type == CKA_KEY_TYPE || type == CKA_PUBLIC_EXPONENT ||
           (publicKey && type == CKA_PRIVATE);
}

// Generates the role's new pair on the token and links it into the container; the old pair's ids are
// recorded for Commit. A container's own pair names its usage in full and the exponent 65537; a placeholder
// pair takes the rest from the slot and has a sensitive private key.
CK_RV GeneratePair(CSlot& slot, CP11Session* session, CP11Obj_Container& container, const RsaRole& role,
                   CK_ULONG bits, PairTemplate form, PairSwap* swap) {
    swap->oldPublic = container.GetCtnObjID(role.publicMember);
    swap->oldPrivate = container.GetCtnObjID(role.privateMember);
    const std::string keyName = container.GetCtnName() + role.marker;
    const size_t nameLen = keyName.size() + 1;
    const CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, prvClass = CKO_PRIVATE_KEY;
    const CK_KEY_TYPE keyType = CKK_RSA;
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE, sign = role.sign, exchange = !role.sign;
    static const CK_BYTE kExponent[] = {0x01, 0x00, 0x01};
    const CK_ATTRIBUTE pubFull[] = {
        SkfAttr(CKA_CLASS, &pubClass, sizeof pubClass),
        SkfAttr(CKA_KEY_TYPE, &keyType, sizeof keyType),
        SkfAttr(CKA_TOKEN, &yes, 1),
        SkfAttr(CKA_PRIVATE, &no, 1),
        SkfAttr(CKA_ENCRYPT, &exchange, 1),
        SkfAttr(CKA_VERIFY, &sign, 1),
        SkfAttr(CKA_VERIFY_RECOVER, &sign, 1),
        SkfAttr(CKA_WRAP, &exchange, 1),
        SkfAttr(CKA_CONTAINER_NAME, keyName.c_str(), nameLen),
        SkfAttr(CKA_MODULUS_BITS, &bits, sizeof bits),
        SkfAttr(CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent),
    };
    const CK_ATTRIBUTE prvFull[] = {
        SkfAttr(CKA_CLASS, &prvClass, sizeof prvClass),
        SkfAttr(CKA_KEY_TYPE, &keyType, sizeof keyType),
        SkfAttr(CKA_TOKEN, &yes, 1),
        SkfAttr(CKA_PRIVATE, &yes, 1),
        SkfAttr(CKA_DECRYPT, &exchange, 1),
        SkfAttr(CKA_SIGN, &sign, 1),
        SkfAttr(CKA_SIGN_RECOVER, &sign, 1),
        SkfAttr(CKA_UNWRAP, &exchange, 1),
        SkfAttr(CKA_CONTAINER_NAME, keyName.c_str(), nameLen),
    };
    constexpr size_t kPubCount = sizeof pubFull / sizeof pubFull[0], kPrvCount = sizeof prvFull / sizeof prvFull[0];
    CK_ATTRIBUTE pubTmpl[kPubCount], prvTmpl[kPrvCount + 1];
    CK_ULONG pubCount = 0, prvCount = 0;
    const bool placeholder = form == PairTemplate::kPlaceholder;
    for (const CK_ATTRIBUTE& a : pubFull)
        if (!placeholder || !LeftToDefaults(a.type, true)) pubTmpl[pubCount++] = a;
    for (const CK_ATTRIBUTE& a : prvFull)
        if (!placeholder || !LeftToDefaults(a.type, false)) prvTmpl[prvCount++] = a;
    if (placeholder) prvTmpl[prvCount++] = SkfAttr(CKA_SENSITIVE, &yes, 1);
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    return slot.GenerateKeyPair(&mechanism, pubTmpl, pubCount, prvTmpl, prvCount, &swap->newPublic,
                                &swap->newPrivate, session);
}

// The old pair goes; destroying it takes only its own ids out of the container. The results are not used:
// the new pair is in place either way.
void Commit(CSlot& slot, CP11Session* session, const PairSwap& swap) {
    if (swap.oldPublic) (void)slot.DestroyObject(swap.oldPublic, session);
    if (swap.oldPrivate) (void)slot.DestroyObject(swap.oldPrivate, session);
}

// Moves the first n bytes of a field to its end and zeroes what lies before them.
void RightAlign(BYTE* field, uint32_t fieldLen, uint32_t n) {
    std::memmove(field + fieldLen - n, field, n);
    std::memset(field, 0, fieldLen - n);
}

// The RSAPUBLICKEYBLOB of a public key object, built from what the token's key file holds: the modulus and
// the exponent each right-aligned in its field, as GM/T 0016 and SKF_RSAVerify read them.
ULONG PutRsaBlob(const SkfCtn& ctn, const CP11ObjBase& key, BYTE* pbBlob, ULONG* pulBlobLen) {
    uint8_t index = 0;
    if (!key.GetAttr(CKA_MODULUS_BITS) || !key.GetAttr(CKA_MODULUS) || !key.GetAttr(CKA_PUBLIC_EXPONENT) ||
        !KeyIndexOf(key, &index))
        return SAR_FAIL;
    bool deliver = false;
    ULONG sar = SkfCheckRoom(kRsaBlobLen, pbBlob, pulBlobLen, SkfShortBuffer::kReportSize, &deliver);
    if (sar != SAR_OK || !deliver) return sar;

    CTokenBase* token = ctn.slot().GetToken();
    if (!token) return SAR_KEYNOTFOUNTERR;
    RSAPUBLICKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    blob.AlgID = SGD_RSA;
    uint32_t modulusLen = kModulusField, exponentLen = kExponentField;
    if (token->RSAReadPubKey(index, blob.Modulus, &modulusLen, blob.PublicExponent, &exponentLen, 0) != CKR_OK ||
        modulusLen == 0 || modulusLen > kModulusField || exponentLen == 0 || exponentLen > kExponentField)
        return SAR_KEYNOTFOUNTERR;
    blob.BitLen = modulusLen * 8;
    RightAlign(blob.Modulus, kModulusField, modulusLen);
    RightAlign(blob.PublicExponent, kExponentField, exponentLen);
    std::memcpy(pbBlob, &blob, sizeof blob);
    *pulBlobLen = kRsaBlobLen;
    return SAR_OK;
}

// The ECCPUBLICKEYBLOB of an SM2 public key object, from its token key file.
ULONG PutEccBlob(const SkfCtn& ctn, const CP11ObjBase& key, BYTE* pbBlob, ULONG* pulBlobLen) {
    uint8_t index = 0;
    if (!KeyIndexOf(key, &index)) return SAR_FAIL;
    bool deliver = false;
    ULONG sar = SkfCheckRoom(kEccBlobLen, pbBlob, pulBlobLen, SkfShortBuffer::kReportSize, &deliver);
    if (sar != SAR_OK || !deliver) return sar;
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    if (ctn.slot().ExportSM2PublicKey(index, kSm2ReadUsage, &blob) != CKR_OK) return SAR_KEYNOTFOUNTERR;
    std::memcpy(pbBlob, &blob, sizeof blob);
    *pulBlobLen = kEccBlobLen;
    return SAR_OK;
}

// Attributes set on a key object (null: false), its record rewritten and the store flushed.
bool StoreKeyAttributes(CSlot& slot, CP11ObjBase* key, const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    return key && key->SetAttributes(attrs, count) == CKR_OK && slot.UpdateObjInList(key) == CKR_OK &&
           slot.GetStore() && slot.GetStore()->Flush() == CKR_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Internal operations

ULONG SkfGenContainerRSAKeyPair(HCONTAINER hContainer, ULONG role, ULONG bits, CK_OBJECT_HANDLE* publicKey) {
    if (!publicKey || !SkfLow32(hContainer)) return SAR_INVALIDPARAMERR;
    if (SkfContainerIs(hContainer, SKF_CONTAINER_TYPE_ECC)) return SAR_NOTSUPPORTYETERR;
    SkfContainerResolution ctn(hContainer, SkfCtnChecks::kGenContainerRSAKeyPair);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    const RsaRole* r = RoleOf(role);
    if (!r) return SAR_INVALIDPARAMERR;
    PairSwap swap;
    if (GeneratePair(ctn.slot(), ctn.session(), ctn.container(), *r, bits, PairTemplate::kContainerKey, &swap) !=
        CKR_OK)
        return SAR_FAIL;
    Commit(ctn.slot(), ctn.session(), swap);
    *publicKey = swap.newPublic;
    return SAR_OK;
}

ULONG SkfExportRSAPublicKeyBlob(HCONTAINER hContainer, CK_OBJECT_HANDLE publicKey, BYTE* pbBlob,
                                ULONG* pulBlobLen) {
    if (!publicKey) return SAR_INVALIDPARAMERR;
    if (!SkfLow32(hContainer) || !pulBlobLen) return SAR_INVALIDHANDLEERR;
    SkfContainerResolution ctn(hContainer, SkfCtnChecks::kExportRSAPublicKeyBlob);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    CP11Obj_Container& container = ctn.container();
    if (publicKey != container.GetCtnObjID(SkfMember::kExchangePublic) &&
        publicKey != container.GetCtnObjID(SkfMember::kSignPublic))
        return SAR_INVALIDHANDLEERR;
    const CP11ObjBase* key = ctn.slot().GetObjectByHandle(publicKey);
    if (!key) return SAR_INVALIDPARAMERR;
    return PutRsaBlob(ctn, *key, pbBlob, pulBlobLen);
}

bool SkfBuildContainerRSAKeyPair(CSlot& slot, CP11Obj_Container& container, ULONG usage, ULONG bitsValue) {
    const RsaRole* role = usage == kUsageExchange ? &kExchangeRole : usage == kUsageSign ? &kSignRole : nullptr;
    if (!role || container.GetCtnName().empty()) return false;
    const CK_ULONG bits = (bitsValue >> 16) ? (bitsValue >> 16) : kPlaceholderBits;
    PairSwap swap;
    if (GeneratePair(slot, nullptr, container, *role, bits, PairTemplate::kPlaceholder, &swap) != CKR_OK)
        return false;
    Commit(slot, nullptr, swap);
    return true;
}

ULONG SkfEncryptWithExchangeKey(HCONTAINER hContainer, const BYTE* data, ULONG dataLen, BYTE* out,
                                ULONG* outLen) {
    if (!SkfLow32(hContainer) || !data || !outLen) return SAR_INVALIDPARAMERR;
    SkfContainerResolution ctn(hContainer, SkfCtnChecks::kEncryptWithExchangeKey);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    const CK_ULONG key = ctn.container().GetCtnObjID(SkfMember::kExchangePublic);
    if (!key || !ctn.slot().GetObjectByHandle(key)) return SAR_KEYNOTFOUNTERR;
    CP11Session& session = *ctn.session();
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    if (session.EncryptInit(session.GetSlotID(), &mechanism, key) != CKR_OK) return SAR_FAIL;
    const CK_RV rv = session.Encrypt(session.GetSlotID(), data, dataLen, out, outLen);
    // A size query or a short buffer leaves the operation running: the application session is handed back
    // without it.
    (void)session.EndOperations(SessionOpFlags::kEncrypt);
    if (rv == CKR_BUFFER_TOO_SMALL) return SAR_BUFFER_TOO_SMALL;
    return rv == CKR_OK ? SAR_OK : SAR_FAIL;
}

// ---------------------------------------------------------------------------------------------------------
// Exported functions

ULONG _SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    CK_OBJECT_HANDLE publicKey = 0;
    const ULONG sar = SkfGenContainerRSAKeyPair(hContainer, SkfRsaRole::kSign, ulBitsLen, &publicKey);
    if (sar != SAR_OK || !pBlob) return sar;
    ULONG blobLen = kRsaBlobLen;
    return SkfExportRSAPublicKeyBlob(hContainer, publicKey, reinterpret_cast<BYTE*>(pBlob), &blobLen);
}

ULONG _SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    if (!SkfLow32(hContainer) || !pulBlobLen) return SAR_INVALIDHANDLEERR;
    SkfContainerResolution ctn(hContainer, SkfCtnChecks::kExportPublicKey);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    const CK_ULONG id = ctn.container().GetCtnObjID(bSignFlag ? SkfMember::kSignPublic : SkfMember::kExchangePublic);
    if (!id) return SAR_INVALIDHANDLEERR;
    const CP11ObjBase* key = ctn.slot().GetObjectByHandle(id);
    if (!key) return SAR_INVALIDPARAMERR;
    const CP11ObjAttr* type = key->GetAttr(CKA_KEY_TYPE);
    if (!type || type->Length() != sizeof(uint32_t)) return SAR_OBJERR;
    switch (type->GetULong()) {
    case CKK_RSA: return PutRsaBlob(ctn, *key, pbBlob, pulBlobLen);
    case CKK_SM2: return PutEccBlob(ctn, *key, pbBlob, pulBlobLen);
    default: return SAR_OBJERR;
    }
}

ULONG _SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                       ULONG* pulSignLen) {
    if (!SkfLow32(hContainer) || !pbData || !pulSignLen) return SAR_INVALIDPARAMERR;
    SkfContainerResolution ctn(hContainer, SkfCtnChecks::kRSASignData);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    // The signature key, or the exchange key of a container that has only that.
    CK_ULONG id = ctn.container().GetCtnObjID(SkfMember::kSignPrivate);
    if (!id) id = ctn.container().GetCtnObjID(SkfMember::kExchangePrivate);
    if (!id) return SAR_OBJERR;
    const CP11ObjBase* key = ctn.slot().GetObjectByHandle(id);
    uint8_t index = 0;
    if (!key || !KeyIndexOf(*key, &index)) return SAR_OBJERR;
    CTokenBase* token = ctn.slot().GetToken();
    const CP11ObjAttr* modulus = key->GetAttr(CKA_MODULUS);
    if (!token || !modulus) return SAR_UNKNOWNERR;
    // The stored modulus gives the block size; one the key files cannot hold is not trusted.
    const ULONG k = modulus->Length();
    if (k == 0 || k > kModulusField) return SAR_UNKNOWNERR;

    uint8_t block[kModulusField];
    if (ulDataLen == k)
        std::memcpy(block, pbData, k);
    else if (uint64_t(ulDataLen) + kPkcs1Overhead > k ||
             RSA_padding_add_PKCS1_type_1(block, int(k), pbData, int(ulDataLen)) != 1)
        return SAR_INDATALENERR;
    return token->RSAPrvRawCipher(index, block, k, pbSignature, pulSignLen) == CKR_OK ? SAR_OK : SAR_UNKNOWNERR;
}

ULONG _SKF_RSAVerify(DEVHANDLE, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                     ULONG ulSignLen) {
    if (!pRSAPubKeyBlob || !pbData || !pbSignature) return SAR_INVALIDPARAMERR;
    // Whole bytes up to what the Modulus field holds; nothing outside the blob is read for another BitLen.
    const ULONG bits = pRSAPubKeyBlob->BitLen;
    if (bits < 8 || bits > kMaxVerifyBits || bits % 8) return SAR_INVALIDPARAMERR;
    const ULONG k = bits / 8;
    if (ulSignLen != k || uint64_t(ulDataLen) + kPkcs1Overhead > k) return SAR_INVALIDPARAMERR;

    RSA* rsa = RSA_new();
    BIGNUM* n = BN_bin2bn(pRSAPubKeyBlob->Modulus + kModulusField - k, int(k), nullptr);
    BIGNUM* e = BN_bin2bn(pRSAPubKeyBlob->PublicExponent, int(kExponentField), nullptr);
    uint8_t recovered[kModulusField] = {0};
    int recoveredLen = -1;
    if (rsa && n && e && RSA_set0_key(rsa, n, e, nullptr) == 1) {
        n = e = nullptr;  // the key owns them now
        recoveredLen = RSA_public_decrypt(int(k), pbSignature, recovered, rsa, RSA_PKCS1_PADDING);
    }
    BN_free(n);
    BN_free(e);
    RSA_free(rsa);
    if (recoveredLen < 0) return SAR_INDATAERR;
    if (ULONG(recoveredLen) != ulDataLen) return SAR_INDATALENERR;
    return std::memcmp(recovered, pbData, ulDataLen) == 0 ? SAR_OK : SAR_INDATAERR;
}

ULONG _SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                            BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    if (!SkfLow32(hContainer) || !pbWrappedKey || !pbEncryptedData) return SAR_INVALIDPARAMERR;
    if (SkfContainerIs(hContainer, SKF_CONTAINER_TYPE_ECC)) return SAR_NOTSUPPORTYETERR;
    CK_KEY_TYPE keyType = 0;
    if (!WrapKeyType(ulSymAlgId, &keyType)) return SAR_INVALIDPARAMERR;
    SkfContainerResolution ctn(hContainer, SkfCtnChecks::kImportRSAKeyPair);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    CSlot& slot = ctn.slot();

    // The token opens the session key with the signature key, then the pair with the session key.
    CP11Obj_RSAPrvKey* signKey = dynamic_cast<CP11Obj_RSAPrvKey*>(Member(ctn, SkfMember::kSignPrivate));
    if (!signKey) return SAR_KEYNOTFOUNTERR;
    if (!slot.ImportWrappedKey(signKey, keyType, pbWrappedKey, ulWrappedKeyLen)) return SAR_UNKNOWNERR;
    if (!ctn.container().GetCtnObjID(SkfMember::kExchangePrivate) &&
        !SkfBuildContainerRSAKeyPair(slot, ctn.container(), kUsageExchange, 0))
        return SAR_UNKNOWNERR;
    CP11Obj_RSAPrvKey* exchangeKey = dynamic_cast<CP11Obj_RSAPrvKey*>(Member(ctn, SkfMember::kExchangePrivate));
    if (!exchangeKey) return SAR_OBJERR;
    CK_BYTE modulus[kImportModulusRoom];
    CK_ULONG modulusLen = sizeof modulus;
    if (!slot.ImportSelf(exchangeKey, kImportPairIns, pbEncryptedData, ulEncryptedDataLen, modulus, &modulusLen) ||
        modulusLen == 0 || modulusLen > kModulusField)
        return SAR_UNKNOWNERR;

    // The key objects take the modulus the key file now holds.
    const CK_ULONG bits = modulusLen * 8;
    const CK_ATTRIBUTE pubAttrs[] = {SkfAttr(CKA_MODULUS, modulus, modulusLen), SkfAttr(CKA_MODULUS_BITS, &bits, sizeof bits)};
    if (!StoreKeyAttributes(slot, Member(ctn, SkfMember::kExchangePublic), pubAttrs, 2)) return SAR_OBJERR;
    return StoreKeyAttributes(slot, Member(ctn, SkfMember::kExchangePrivate), pubAttrs, 1) ? SAR_OK : SAR_OBJERR;
}
