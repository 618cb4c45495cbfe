// Session keys that arrive wrapped under a container key, and session keys that leave wrapped under a
// caller's RSA public key.
//
// An arriving key is opened on the token with the container's signature private key: an RSA key deciphers
// a PKCS#1 v1.5 type 2 block, whose padding is checked here, an SM2 key an ECCCIPHERBLOB. A leaving key is
// wrapped in software (SKF_ExtRSAPubKeyOperation), so only a key whose value may be exported goes.
#define OPENSSL_SUPPRESS_DEPRECATED  // the type 2 padding check is OpenSSL's low-level one

#include "skf/skf_sessionkey.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstring>

#include "object/obj.h"
#include "object/obj_container.h"
#include "pkcs11qv.h"
#include "skf/skf_frame.h"
#include "skf/skf_imp.h"
#include "skf/skf_key.h"
#include "skf/skf_symkey.h"
#include "slot/RealSlot.h"
#include "token/secret_wiper.h"
#include "token/tokenbase.h"

namespace {

// An ECCCIPHERBLOB before its cipher bytes: X, Y, HASH and CipherLen.
constexpr ULONG kCipherBlobHeader = offsetof(ECCCIPHERBLOB, Cipher);
// The shortest type 2 block: 00 02, eight padding bytes, 00.
constexpr uint32_t kMinType2Block = 11;
// What the import's key material can hold: the longest plaintext of a 2048-bit block.
constexpr size_t kMaterialRoom = MAX_RSA_MODULUS_LEN;

// The unwrapped bytes of an imported key, wiped when they go.
struct KeyMaterial {
    uint8_t bytes[kMaterialRoom];
    size_t length = 0;
    Wiper wipe{bytes, sizeof bytes};
};

// The key file of the container's key, or SAR_KEYNOTFOUNTERR.
ULONG KeyFile(const CP11ObjBase& key, uint8_t* index) {
    const CP11ObjAttr* attr = key.GetAttr(CKA_KEY_INDEX);
    if (!attr || !attr->Length()) return SAR_KEYNOTFOUNTERR;
    *index = attr->GetByte();
    return SAR_OK;
}

// The wrapped block deciphered by the token's raw private-key operation, then its type 2 padding removed.
ULONG OpenRsaWrap(CSlot& slot, const CP11ObjBase& key, const BYTE* wrapped, ULONG wrappedLen, KeyMaterial* out) {
    uint8_t index = 0;
    ULONG sar = KeyFile(key, &index);
    if (sar != SAR_OK) return sar;
    CTokenBase* token = slot.GetToken();
    if (!token) return SAR_INVALIDHANDLEERR;
    // A block is as long as the modulus, which the blobs bound at 2048 bits.
    if (wrappedLen > MAX_RSA_MODULUS_LEN) return SAR_INDATALENERR;
    uint8_t block[MAX_RSA_MODULUS_LEN];
    Wiper wipe(block, sizeof block);
    uint32_t blockLen = sizeof block;
    if (token->RSAPrvRawCipher(index, wrapped, wrappedLen, block, &blockLen) != CKR_OK) return SAR_FAIL;
    if (blockLen < kMinType2Block || blockLen > sizeof block) return SAR_FAIL;
    // The leading byte is left out: the check reads the block as a number below the modulus.
    const int n = static_cast<int>(blockLen);
    const int got = RSA_padding_check_PKCS1_type_2(out->bytes, static_cast<int>(sizeof out->bytes), block + 1,
                                                   n - 1, n);
    if (got <= 0) return SAR_FAIL;
    out->length = static_cast<size_t>(got);
    return SAR_OK;
}

// The ECCCIPHERBLOB opened by the token's SM2 decryption. The blob's CipherLen is the caller's claim about
// its own buffer: it must fit within the wrapped length before a byte after the header is read.
ULONG OpenSm2Wrap(CSlot& slot, const CP11ObjBase& key, const BYTE* wrapped, ULONG wrappedLen, KeyMaterial* out) {
    uint8_t index = 0;
    ULONG sar = KeyFile(key, &index);
    if (sar != SAR_OK) return sar;
    if (wrappedLen < kCipherBlobHeader) return SAR_INDATALENERR;
    ULONG cipherLen = 0;
    std::memcpy(&cipherLen, wrapped + offsetof(ECCCIPHERBLOB, CipherLen), sizeof cipherLen);
    if (cipherLen > wrappedLen - kCipherBlobHeader) return SAR_INDATALENERR;
    // No session key is longer than the material's room.
    if (cipherLen > kMaterialRoom) return SAR_INDATALENERR;
    alignas(ECCCIPHERBLOB) uint8_t blob[kCipherBlobHeader + kMaterialRoom];
    Wiper wipe(blob, sizeof blob);
    std::memcpy(blob, wrapped, kCipherBlobHeader + cipherLen);
    uint32_t plainLen = sizeof out->bytes;
    if (slot.SM2Decrypt(index, reinterpret_cast<const ECCCIPHERBLOB*>(blob), out->bytes, &plainLen) != CKR_OK ||
        plainLen > sizeof out->bytes)
        return SAR_UNKNOWNERR;
    out->length = plainLen;
    return SAR_OK;
}

// A key handle of the slot for the caller: 0 for no key.
HANDLE KeyHandle(CK_SLOT_ID slotId, CK_OBJECT_HANDLE key) {
    return SkfHandleOf(key ? SkfHandlePack(slotId, key) : 0);
}

ULONG GenerateIn(SkfKeyHandleResolution& ctn, ULONG algId, CK_OBJECT_HANDLE* made) {
    *made = 0;
    SkfSymKeyKind kind;
    if (!SkfAlgToKeyType(algId, &kind)) return SAR_INVALIDPARAMERR;
    return SkfCreateSessionKey(ctn.slot(), ctn.session(), algId, kind, nullptr, true, made);
}

ULONG ReadValueIn(SkfKeyHandleResolution& ctn, CK_OBJECT_HANDLE handle, BYTE* out, ULONG* outLen) {
    const CP11ObjBase* key = ctn.slot().GetObjectByHandle(handle);
    if (!key) return SAR_OBJERR;
    const CP11ObjAttr* cls = key->GetAttr(CKA_CLASS);
    if (!cls) return SAR_INVALIDPARAMERR;
    if (cls->GetULong() != CKO_SECRET_KEY) return SAR_NOTSUPPORTYETERR;
    const CP11ObjAttr* value = key->GetAttr(CKA_VALUE);
    if (!value) return SAR_NOTEXPORTERR;
    return SkfPutBytes(value->GetValue(), value->Length(), out, outLen, SkfShortBuffer::kReportSize);
}

}  // namespace

ULONG SkfGenerateSessionKey(HCONTAINER hContainer, ULONG algId, HANDLE* out) {
    if (!SkfLow32(hContainer) || !out) return SAR_INVALIDPARAMERR;
    SkfKeyHandleResolution ctn(hContainer, false);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    CK_OBJECT_HANDLE made = 0;
    const ULONG sar = GenerateIn(ctn, algId, &made);
    if (sar == SAR_INVALIDPARAMERR) return sar;
    *out = KeyHandle(ctn.slotId(), made);
    return sar;
}

ULONG SkfReadSessionKeyValue(HCONTAINER hContainer, CK_OBJECT_HANDLE key, BYTE* out, ULONG* outLen) {
    if (!SkfLow32(hContainer) || !key || !outLen) return SAR_INVALIDPARAMERR;
    SkfKeyHandleResolution ctn(hContainer, false);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    return ReadValueIn(ctn, key, out, outLen);
}

ULONG _SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                            HANDLE* phKey) {
    if (!SkfLow32(hContainer) || !phKey || !pbWrapedData) return SAR_INVALIDPARAMERR;
    SkfContainerResolution ctn(hContainer, SkfCtnChecks::kImportSessionKey);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    const CK_ULONG id = ctn.container().GetCtnObjID(SkfMember::kSignPrivate);
    const CP11ObjBase* key = id ? ctn.slot().GetObjectByHandle(id) : nullptr;
    const CP11ObjAttr* type = key ? key->GetAttr(CKA_KEY_TYPE) : nullptr;
    if (!type) return SAR_OBJERR;

    KeyMaterial material;
    ULONG sar = SAR_OBJERR;
    if (type->GetULong() == CKK_RSA) sar = OpenRsaWrap(ctn.slot(), *key, pbWrapedData, ulWrapedLen, &material);
    if (type->GetULong() == CKK_SM2) sar = OpenSm2Wrap(ctn.slot(), *key, pbWrapedData, ulWrapedLen, &material);
    if (sar != SAR_OK) return sar;

    SkfSymKeyKind kind;
    if (!SkfAlgToKeyType(ulAlgId, &kind)) return SAR_INVALIDPARAMERR;
    // A key is never completed with bytes of our own: too little material is the sender's fault.
    if (material.length < kind.length) return SAR_INDATALENERR;
    CK_OBJECT_HANDLE made = 0;
    sar = SkfCreateSessionKey(ctn.slot(), *ctn.session(), ulAlgId, kind, material.bytes, false, &made);
    *phKey = KeyHandle(ctn.slot().GetSlotID(), made);
    return sar;
}

ULONG _SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                               ULONG* pulDataLen, HANDLE* phSessionKey) {
    ULONG sar = SkfGenerateSessionKey(hContainer, ulAlgId, phSessionKey);
    if (sar != SAR_OK) return sar;
    CK_ULONG handle = 0;
    SkfHandleUnpack(SkfLow32(*phSessionKey), &handle);
    uint8_t value[64];
    Wiper wipe(value, sizeof value);
    ULONG valueLen = sizeof value;
    sar = SkfReadSessionKeyValue(hContainer, handle, value, &valueLen);
    if (sar != SAR_OK) return sar;
    // The new key stays when the wrapping fails: its handle is the caller's already.
    return _SKF_ExtRSAPubKeyOperation(nullptr, pPubKey, value, valueLen, pbData, pulDataLen);
}

ULONG _SKF_RSAExportSessionKeyEx(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen) {
    if (!SkfLow32(hSessionKey) || !pPubKey || !pulDataLen) return SAR_INVALIDPARAMERR;
    try {
        SkfKeyHandleResolution resolved(hSessionKey, false);
        if (resolved.rv() != SAR_OK) return resolved.rv();
        const CP11ObjBase* key = resolved.SecretKey();
        if (!key) return SAR_INVALIDHANDLEERR;
        uint8_t value[kSkfMaxSessionKey];
        Wiper wipe(value, sizeof value);
        CK_ULONG valueLen = 0;
        const ULONG sar = SkfExportableKeyValue(*key, value, &valueLen);
        if (sar != SAR_OK) return sar;

        const ULONG k = pPubKey->BitLen / 8;
        if (pbData && *pulDataLen < k) {
            *pulDataLen = k;
            return SAR_BUFFER_TOO_SMALL;
        }
        *pulDataLen = k;
        if (!pbData) return SAR_OK;
        return _SKF_ExtRSAPubKeyOperation(nullptr, pPubKey, value, valueLen, pbData, pulDataLen);
    } catch (...) {
        // Callers of this function take SAR_NOTSUPPORTYETERR for a failure that has no code of its own.
        return SAR_NOTSUPPORTYETERR;
    }
}
