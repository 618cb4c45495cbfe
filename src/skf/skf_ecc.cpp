// SM2 key pairs of a container: generated on the token, imported from an envelope, and used to sign. Each
// role (signature, exchange) holds one public and one private key object that name their token key file.
//
// A role's new pair is generated and linked into the container before the old pair's objects go, so a
// failed generation or import leaves the container as it was.
#include <cstring>

#include "object/obj.h"
#include "object/obj_container.h"
#include "pkcs11qv.h"
#include "skf/skf_frame.h"
#include "skf/skf_imp.h"
#include "skf/skf_key.h"
#include "skf/skf_sm2blob.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "token/tokenbase.h"

namespace {

constexpr SkfCtnCheck kKeyCtn = {true, SAR_INVALIDHANDLEERR, true, true};
constexpr SkfCtnCheck kImportCtn = {true, SAR_FAIL, false, true};

constexpr CK_ULONG kSm2PointLen = 64;
constexpr size_t kSm2Half = 32;
constexpr size_t kSessionKeyLen = 16;
// The session-key command carries X, Y, C2 and C3 in one short command.
constexpr ULONG kMaxEnvelopeCipher = 0xFF - 96;
// What the import step hands the token as the length of the session-key record.
constexpr ULONG kCipherBlobHeader = 165;

struct EccRole {
    CK_ULONG publicMember;
    CK_ULONG privateMember;
    CK_BBOOL sign;
    const char* marker;
};
constexpr EccRole kSignRole = {SkfMember::kSignPublic, SkfMember::kSignPrivate, CK_TRUE, "<~2<~E"};
constexpr EccRole kExchangeRole = {SkfMember::kExchangePublic, SkfMember::kExchangePrivate, CK_FALSE, "<~1<~E"};

// A role's pair while it is being replaced: the new objects are linked, the old ones still exist.
struct PairSwap {
    CK_OBJECT_HANDLE newPublic = 0, newPrivate = 0;
    CK_ULONG oldPublic = 0, oldPrivate = 0;
};

// Generates the role's new pair on the token and links it into the container; the old pair stays until
// Commit or comes back with Undo.
ULONG GeneratePair(SkfCtn& ctn, const EccRole& role, PairSwap* swap) {
    swap->oldPublic = ctn.container().GetCtnObjID(role.publicMember);
    swap->oldPrivate = ctn.container().GetCtnObjID(role.privateMember);
    const std::string keyName = ctn.name() + std::string(role.marker);
    const CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, prvClass = CKO_PRIVATE_KEY;
    const CK_KEY_TYPE keyType = CKK_SM2;
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE, sign = role.sign, exchange = !role.sign;
    const CK_ULONG bits = 256;
    CK_ATTRIBUTE pubTmpl[] = {
        SkfAttr(CKA_CLASS, &pubClass, sizeof pubClass),
        SkfAttr(CKA_KEY_TYPE, &keyType, sizeof keyType),
        SkfAttr(CKA_TOKEN, &yes, 1),
        SkfAttr(CKA_PRIVATE, &no, 1),
        SkfAttr(CKA_ENCRYPT, &exchange, 1),
        SkfAttr(CKA_VERIFY, &sign, 1),
        SkfAttr(CKA_CONTAINER_NAME, keyName.c_str(), keyName.size() + 1),
        SkfAttr(CKA_MODULUS_BITS, &bits, sizeof bits),
    };
    CK_ATTRIBUTE prvTmpl[] = {
        SkfAttr(CKA_CLASS, &prvClass, sizeof prvClass),
        SkfAttr(CKA_KEY_TYPE, &keyType, sizeof keyType),
        SkfAttr(CKA_TOKEN, &yes, 1),
        SkfAttr(CKA_PRIVATE, &yes, 1),
        SkfAttr(CKA_DECRYPT, &exchange, 1),
        SkfAttr(CKA_SIGN, &sign, 1),
        SkfAttr(CKA_CONTAINER_NAME, keyName.c_str(), keyName.size() + 1),
    };
    CK_MECHANISM mechanism = {CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_RV rv = ctn.slot().GenerateKeyPair(&mechanism, pubTmpl, sizeof pubTmpl / sizeof pubTmpl[0], prvTmpl,
                                          sizeof prvTmpl / sizeof prvTmpl[0], &swap->newPublic, &swap->newPrivate,
                                          nullptr);
    return rv == CKR_OK ? SAR_OK : SAR_FAIL;
}

// The old pair goes; destroying it takes only its own ids out of the container.
void Commit(SkfCtn& ctn, const PairSwap& swap) {
    if (swap.oldPublic) (void)ctn.slot().DestroyObject(swap.oldPublic, ctn.session());
    if (swap.oldPrivate) (void)ctn.slot().DestroyObject(swap.oldPrivate, ctn.session());
}

// The new pair goes and the old one is linked again.
void Undo(SkfCtn& ctn, const PairSwap& swap) {
    CSlot& slot = ctn.slot();
    (void)slot.DestroyObject(swap.newPublic, ctn.session());
    (void)slot.DestroyObject(swap.newPrivate, ctn.session());
    for (CK_ULONG old : {swap.oldPublic, swap.oldPrivate})
        if (CP11ObjBase* obj = old ? slot.GetObjectByHandle(old) : nullptr) (void)slot.BuildContainer(obj, 0);
}

// The new public point into the blob, from the public key object.
ULONG ReadPoint(SkfCtn& ctn, CK_OBJECT_HANDLE publicKey, ECCPUBLICKEYBLOB* blob) {
    CP11ObjBase* key = ctn.slot().GetObjectByHandle(publicKey);
    const CP11ObjAttr* point = key ? key->GetAttr(CKA_MODULUS) : nullptr;
    if (!point || point->Length() != kSm2PointLen) return SAR_OBJERR;
    SkfPutEccPoint(point->GetValue(), blob);
    return SAR_OK;
}

// Both objects of the pair carry the point the key file now holds, on the token too.
ULONG WritePoint(SkfCtn& ctn, const PairSwap& swap, const ECCPUBLICKEYBLOB* blob) {
    uint8_t point[kSm2PointLen];
    SkfEccPoint(blob, point);
    for (CK_OBJECT_HANDLE handle : {swap.newPublic, swap.newPrivate}) {
        CP11ObjBase* key = ctn.slot().GetObjectByHandle(handle);
        if (!key || key->SetAttr(CKA_MODULUS, point, sizeof point) != CKR_OK ||
            ctn.slot().UpdateObjInList(key) != CKR_OK)
            return SAR_FAIL;
    }
    return ctn.slot().GetStore()->Flush() == CKR_OK ? SAR_OK : SAR_FAIL;
}

bool IsZero(const uint8_t* bytes, size_t n) {
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= bytes[i];
    return any == 0;
}

// The second half of a short-form envelope's key field: 32 zero bytes enciphered under the envelope's
// session key, which the token recovers with the container's signature key.
ULONG EncipheredZeros(HCONTAINER hContainer, const ENVELOPEDKEYBLOB* envelope, uint8_t* out32) {
    SkfCtn ctn(hContainer, kImportCtn);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    uint8_t signKey = 0;
    ULONG sar = ctn.KeyIndex(SkfMember::kSignPrivate, CKA_SIGN, &signKey);
    if (sar != SAR_OK) return sar;
    CTokenBase* token = ctn.slot().GetToken();
    if (!token) return SAR_DEVICE_REMOVED;
    uint8_t sessionKey[64] = {0};
    uint32_t keyLen = sizeof sessionKey;
    if (ctn.slot().SM2Decrypt(signKey, &envelope->ECCCipherBlob, sessionKey, &keyLen) != CKR_OK ||
        keyLen < kSessionKeyLen)
        return SAR_DECRYPTPADERR;
    uint8_t zeros[kSm2Half] = {0};
    uint32_t rv = 0;
    switch (envelope->ulSymmAlgID) {
    case SGD_SM1_ECB: rv = token->SCB2EcbCrypt(11, sessionKey, kSessionKeyLen, zeros, out32, kSm2Half, 1, 0); break;
    case SGD_SSF33_ECB: rv = token->SSF33EcbCrypt(10, sessionKey, kSessionKeyLen, zeros, out32, kSm2Half, 1, 0); break;
    case SGD_SMS4_ECB: rv = token->SMS4EcbCrypt(12, sessionKey, kSessionKeyLen, zeros, out32, kSm2Half, 1, 0); break;
    default: sar = SAR_KEYINFOTYPEERR;
    }
    std::memset(sessionKey, 0, sizeof sessionKey);
    if (sar != SAR_OK) return sar;
    return rv == 0 ? SAR_OK : SAR_INDATAERR;
}

}  // namespace

ULONG _SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    if (SkfContainerIs(hContainer, SKF_CONTAINER_TYPE_RSA)) return SAR_NOTSUPPORTYETERR;
    if (!SkfLow32(hContainer)) return SAR_INVALIDPARAMERR;
    SkfCtn ctn(hContainer, kKeyCtn);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    const EccRole* role = ulAlgId == SGD_SM2_1 ? &kSignRole : ulAlgId == SGD_SM2_3 ? &kExchangeRole : nullptr;
    if (!role) return SAR_INVALIDPARAMERR;
    PairSwap swap;
    ULONG sar = GeneratePair(ctn, *role, &swap);
    if (sar != SAR_OK) return sar;
    Commit(ctn, swap);
    return pBlob ? ReadPoint(ctn, swap.newPublic, pBlob) : SAR_OK;
}

ULONG _SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) {
    if (SkfContainerIs(hContainer, SKF_CONTAINER_TYPE_RSA)) return SAR_NOTSUPPORTYETERR;
    if (!pEnvelopedKeyBlob) return SAR_INVALIDPARAMERR;
    const ENVELOPEDKEYBLOB& envelope = *pEnvelopedKeyBlob;
    const ULONG cipherLen = envelope.ECCCipherBlob.CipherLen;
    if (cipherLen == 0 || cipherLen > kMaxEnvelopeCipher) return SAR_FAIL;

    // The key field holds E(d) || E(0) (short form, either way round), or 64 bytes the token takes as
    // they are; the short form is completed with the enciphered zero block.
    uint8_t keyField[2 * kSm2Half];
    const uint8_t* field = envelope.cbEncryptedPriKey;
    const bool firstZero = IsZero(field, kSm2Half), lastZero = IsZero(field + kSm2Half, kSm2Half);
    if (firstZero || lastZero) {
        std::memcpy(keyField, firstZero ? field + kSm2Half : field, kSm2Half);
        const ULONG sar = EncipheredZeros(hContainer, &envelope, keyField + kSm2Half);
        if (sar != SAR_OK) return sar;
    } else {
        std::memcpy(keyField, field, sizeof keyField);
    }

    SkfCtn ctn(hContainer, kImportCtn);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    uint8_t signKey = 0;
    ULONG sar = ctn.KeyIndex(SkfMember::kSignPrivate, CKA_SIGN, &signKey);
    if (sar != SAR_OK) return sar;
    if (!ctn.slot().IsUserLoggedIn()) return SAR_UNKNOWNERR;  // the exchange pair cannot be regenerated
    PairSwap swap;
    if (GeneratePair(ctn, kExchangeRole, &swap) != SAR_OK) return SAR_UNKNOWNERR;
    uint8_t exchangeKey = 0;
    sar = ctn.KeyIndex(SkfMember::kExchangePrivate, CKA_DECRYPT, &exchangeKey);
    if (sar == SAR_OK &&
        ctn.slot().SM2ImportSessionKey(signKey, envelope.ulSymmAlgID, &envelope.ECCCipherBlob,
                                       cipherLen + kCipherBlobHeader) != CKR_OK)
        sar = SAR_FAIL;
    if (sar == SAR_OK &&
        ctn.slot().SM2ImportKeyPair(exchangeKey, keyField, sizeof keyField, &envelope.PubKey) != CKR_OK)
        sar = SAR_FAIL;
    if (sar == SAR_OK) sar = WritePoint(ctn, swap, &envelope.PubKey);
    if (sar != SAR_OK) {
        Undo(ctn, swap);
        return sar;
    }
    Commit(ctn, swap);
    return SAR_OK;
}

ULONG _SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
    if (!SkfLow32(hContainer) || !pbData || !pSignature) return SAR_INVALIDPARAMERR;
    if (ulDataLen != kSkfSm2DigestLen) return SAR_INDATALENERR;
    SkfCtn ctn(hContainer, kKeyCtn);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    uint8_t signKey = 0;
    ULONG sar = ctn.KeyIndex(SkfMember::kSignPrivate, CKA_SIGN, &signKey);
    if (sar != SAR_OK) return sar;
    return ctn.slot().SM2Sign(signKey, pbData, ulDataLen, reinterpret_cast<uint8_t*>(pSignature));
}
