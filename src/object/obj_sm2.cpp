// SM2 keys: host encryption and verification with the public point, signing and decryption on the token.
#include "object/obj_sm2.h"

#include <cstring>
#include <new>

#include "object/obj_container.h"
#include "share/SM2/sm2_soft.h"
#include "slot/RealSlot.h"
#include "token/gm_blob_layout.h"

namespace {

constexpr CK_BYTE kUsageNone = 0x18;
constexpr CK_BYTE kUsageSign = 0x19;
constexpr CK_BYTE kUsageEncrypt = 0x1A;

// An absent attribute counts as a cleared flag, so callers that must tell the two apart test
// GetAttr themselves.
bool flagSet(const CP11ObjBase& key, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* attr = key.GetAttr(type);
    return attr && attr->GetByte() != 0;
}

// The container entry of an SM2 key from its two usage flags: exactly one of them must be set.
CK_ULONG indexByFlags(const CP11ObjBase& key, CK_ATTRIBUTE_TYPE exchange, CK_ATTRIBUTE_TYPE sign,
                      CK_ULONG exchangeIndex, CK_ULONG signIndex) {
    // Both attributes must exist, even the one that is false: a key holding only the exchange flag
    // gets the invalid index.
    if (!key.GetAttr(exchange) || !key.GetAttr(sign)) return RSA_INVALID_OBJ_INDEX_INCTN;
    const bool ex = flagSet(key, exchange), sg = flagSet(key, sign);
    // Equal flags name no single entry. The default SM2 templates set both, so a key left at its
    // defaults gets the invalid index until one flag is cleared.
    if (ex == sg) return RSA_INVALID_OBJ_INDEX_INCTN;
    return ex ? exchangeIndex : signIndex;
}

// The public point from CKA_MODULUS: its first 64 bytes, a shorter value zero-filled.
bool publicPoint(const CP11ObjBase& key, CK_BYTE* point64) {
    const CP11ObjAttr* modulus = key.GetAttr(CKA_MODULUS);
    if (!modulus) return false;
    // Clearing first supplies the fill: a 40-byte value leaves bytes 40 to 63 zero. Only an absent
    // attribute makes the function fail, not a short one.
    std::memset(point64, 0, CP11Obj_SM2PubKey::kPointLen);
    const CK_ULONG n = modulus->Length() < CP11Obj_SM2PubKey::kPointLen ? modulus->Length()
                                                                          : CP11Obj_SM2PubKey::kPointLen;
    if (n) std::memcpy(point64, modulus->GetValue(), n);
    return true;
}

// A null mechanism and a wrong one give different codes; the mechanism's parameter is not looked
// at.
CK_RV checkMechanism(const CK_MECHANISM* mechanism, CK_MECHANISM_TYPE allowed) {
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    return mechanism->mechanism == allowed ? CKR_OK : CKR_MECHANISM_INVALID;
}

}  // namespace

// The signing flag is tested first, so a key with both flags set reports 0x19, where indexByFlags
// would refuse it. A key without CKA_CLASS is judged by the public key's flags.
CK_BYTE obj_SM2KeyUsage(const CP11ObjBase& key) {
    const CP11ObjAttr* cls = key.GetAttr(CKA_CLASS);
    const bool isPrivate = cls && cls->GetULong() == CKO_PRIVATE_KEY;
    if (flagSet(key, isPrivate ? CKA_SIGN : CKA_VERIFY)) return kUsageSign;
    if (flagSet(key, isPrivate ? CKA_DECRYPT : CKA_ENCRYPT)) return kUsageEncrypt;
    return kUsageNone;
}

// ---------------------------------------------------------------------------------------------------------
// Public key

CP11Obj_SM2PubKey::CP11Obj_SM2PubKey(CK_SLOT_ID slotId, CK_BYTE keyIndex) : CP11AsymKeyObj(slotId, keyIndex) {}
CP11Obj_SM2PubKey::~CP11Obj_SM2PubKey() = default;

CK_RV CP11Obj_SM2PubKey::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::SM2PubKey); }

// Nothing is cached here: Encrypt and Verify read the point from CKA_MODULUS at each call, so a
// changed attribute takes effect at once.
CK_RV CP11Obj_SM2PubKey::UpdateInternalKey(CK_MECHANISM* mechanism) {
    CK_RV rv = checkMechanism(mechanism, CKM_SM2_ENCRYPT);
    if (rv != CKR_OK) return rv;
    return GetAttr(CKA_MODULUS) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CP11Obj_SM2PubKey::GetBlockSize(CK_MECHANISM*, CK_ULONG* size) { return obj_BlockSize(size, 0); }

CK_RV CP11Obj_SM2PubKey::CheckKeyValue() { return CKR_OK; }

CK_ULONG CP11Obj_SM2PubKey::GetObjIndexInCtn() {
    return indexByFlags(*this, CKA_ENCRYPT, CKA_VERIFY, RSA_EXCHANGE_PUBKEY_INCTN, RSA_SIGN_PUBKEY_INCTN);
}

CK_RV CP11Obj_SM2PubKey::ReservedOp() { return CKR_OK; }

// r and s sit right-aligned in the blob's two 64-byte fields; the blob must hold both.
CK_RV CP11Obj_SM2PubKey::Verify(const CK_BYTE* blob, CK_ULONG blobLen, const CK_BYTE* digest, CK_ULONG digestLen) {
    if (!blob) return CKR_ARGUMENTS_BAD;
    // A longer blob is accepted, and only its first 128 bytes matter.
    if (blobLen < kSignatureBlobLen) return CKR_SIGNATURE_LEN_RANGE;
    CK_BYTE point[kPointLen];
    if (!publicPoint(*this, point)) return CKR_KEY_HANDLE_INVALID;
    // The verifier takes r and s back to back, 32 bytes each. They come from bytes 32 to 63 and 96
    // to 127 of the blob; the padding in front of each is not examined.
    CK_BYTE rs[2 * gm_blob::kValueLen];
    std::memcpy(rs, blob + gm_blob::kSigR, gm_blob::kValueLen);
    std::memcpy(rs + gm_blob::kValueLen, blob + gm_blob::kSigS, gm_blob::kValueLen);
    // Only 1 means a valid signature; each other result becomes the same general error.
    return Sm2SoftVerify(point, digest, digestLen, rs) == 1 ? CKR_OK : CKR_GENERAL_ERROR;
}

// The host computes C1 || C2 || C3 (C1 = 04 || X || Y); the blob takes X and Y right-aligned, C3, the
// cipher length and C2.
CK_RV CP11Obj_SM2PubKey::Encrypt(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen) {
    // The caller must give out room for 164 + length bytes; *outLen is written on success but not
    // read as a capacity.
    if (!out || !outLen || (!data && length)) return CKR_ARGUMENTS_BAD;
    CK_BYTE point[kPointLen];
    if (!publicPoint(*this, point)) return CKR_KEY_HANDLE_INVALID;
    // Keeps 164 + length within 32 bits, so neither the blob size nor the allocation below wraps
    // where CK_ULONG is 32 bits wide, and the length fits the blob's 32-bit field.
    if (length > 0xFFFFFFFFu - kCipherBlobHeader - 1) return CKR_DATA_LEN_RANGE;
    const CK_ULONG c1Len = 1 + 2 * gm_blob::kValueLen;
    CK_BYTE* work = new (std::nothrow) CK_BYTE[length + 128];
    if (!work) return CKR_HOST_MEMORY;
    const int produced = Sm2SoftEncrypt(point, data, length, work);
    // The first test drops negative and short results before the cast to unsigned. The second
    // demands the exact size: 16 bytes of data must produce 16 + 65 + 32 = 113.
    if (produced <= int(gm_blob::kSm2CipherOverhead + 1) || CK_ULONG(produced) != length + c1Len + gm_blob::kValueLen) {
        delete[] work;
        return CKR_GENERAL_ERROR;
    }
    // The zeros written here become the padding in front of X and Y.
    std::memset(out, 0, kCipherBlobHeader);
    std::memcpy(out + gm_blob::kCipherX, work + 1, gm_blob::kValueLen);
    std::memcpy(out + gm_blob::kCipherY, work + 1 + gm_blob::kValueLen, gm_blob::kValueLen);
    // The hash moves ahead of the cipher bytes in the blob. For 16 bytes of data, C2 starts at 65
    // in the work buffer and C3 at 81.
    std::memcpy(out + gm_blob::kCipherHash, work + c1Len + length, gm_blob::kValueLen);
    const uint32_t cipherLen = uint32_t(length);
    std::memcpy(out + gm_blob::kCipherLenAt, &cipherLen, sizeof(cipherLen));
    std::memcpy(out + gm_blob::kCipherData, work + c1Len, length);
    delete[] work;
    *outLen = kCipherBlobHeader + length;
    return CKR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Private key

CP11Obj_SM2PrvKey::CP11Obj_SM2PrvKey(CK_SLOT_ID slotId, CK_BYTE keyIndex) : CP11AsymKeyObj(slotId, keyIndex) {}
CP11Obj_SM2PrvKey::~CP11Obj_SM2PrvKey() = default;

CK_RV CP11Obj_SM2PrvKey::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::SM2PrvKey); }

// Only the presence of CKA_KEY_INDEX is checked here. The default 0xFF passes and is refused
// later, by Decrypt.
CK_RV CP11Obj_SM2PrvKey::UpdateInternalKey(CK_MECHANISM* mechanism) {
    CK_RV rv = checkMechanism(mechanism, CKM_SM2_DECRYPT);
    if (rv != CKR_OK) return rv;
    return GetAttr(CKA_KEY_INDEX) ? CKR_OK : CKR_KEY_HANDLE_INVALID;
}

CK_RV CP11Obj_SM2PrvKey::GetBlockSize(CK_MECHANISM*, CK_ULONG* size) { return obj_BlockSize(size, 0); }

CK_RV CP11Obj_SM2PrvKey::CheckKeyValue() { return CKR_OK; }

CK_ULONG CP11Obj_SM2PrvKey::GetObjIndexInCtn() {
    return indexByFlags(*this, CKA_DECRYPT, CKA_SIGN, RSA_EXCHANGE_PRVKEY_INCTN, RSA_SIGN_PRVKEY_INCTN);
}

CK_RV CP11Obj_SM2PrvKey::ReservedOp() { return CKR_OK; }

bool CP11Obj_SM2PrvKey::_KeyFile(CK_BYTE* index) const {
    const CP11ObjAttr* attr = GetAttr(CKA_KEY_INDEX);
    if (!attr || !attr->Length()) return false;
    *index = attr->GetByte();
    return true;
}

// A key without a key file (index 0xFF) sends nothing to the token.
bool CP11Obj_SM2PrvKey::Sign(const CK_BYTE* digest, CK_ULONG digestLen, CK_BYTE* out, CK_ULONG* outLen) {
    CK_BYTE index;
    // The order of the tests matters: index has no value until _KeyFile succeeds. The out buffer
    // must hold 128 bytes.
    if (!out || !outLen || !_KeyFile(&index) || index == kNoKeyIndex) return false;
    CSlot* slot = _Slot();
    if (!slot || slot->SM2Sign(index, digest, digestLen, out) != CKR_OK) return false;
    *outLen = CP11Obj_SM2PubKey::kSignatureBlobLen;
    return true;
}

// The blob's CipherLen is checked against the bytes the caller has: the token is never asked to read past
// them.
CK_RV CP11Obj_SM2PrvKey::Decrypt(const CK_BYTE* blob, CK_ULONG blobLen, CK_BYTE* out, CK_ULONG* outLen) {
    if (!blob || !outLen) return CKR_ARGUMENTS_BAD;
    CK_BYTE index;
    if (!_KeyFile(&index)) return CKR_TEMPLATE_INCONSISTENT;
    if (index == kNoKeyIndex) return CKR_KEY_HANDLE_INVALID;
    // Must come before the length field is read and before the subtraction below, which would wrap
    // for a blob shorter than the header.
    if (blobLen < CP11Obj_SM2PubKey::kCipherBlobHeader) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    uint32_t cipherLen;
    std::memcpy(&cipherLen, blob + gm_blob::kCipherLenAt, sizeof(cipherLen));
    // A 180-byte blob has room for 16 cipher bytes, so a CipherLen of 17 is refused. Bytes beyond
    // CipherLen are allowed.
    if (cipherLen > blobLen - CP11Obj_SM2PubKey::kCipherBlobHeader) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    CSlot* slot = _Slot();
    if (!slot) return CKR_TOKEN_NOT_PRESENT;
    // The slot takes a 32-bit length while CK_ULONG may be wider, hence the local copy. It is
    // written back whatever the token answers, so *outLen can change on failure too.
    uint32_t outputLen = *outLen;
    CK_RV rv = slot->SM2Decrypt(index, reinterpret_cast<const ECCCIPHERBLOB*>(blob), out, &outputLen);
    *outLen = outputLen;
    return rv;
}
