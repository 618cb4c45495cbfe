// RC2 and RC4 keys: each object holds the OpenSSL key schedule that the session ciphers with.
// The low-level RC2 and RC4 key set-up is the point of these classes.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "object/obj_rc.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// CK_RC2_CBC_PARAMS as it reaches us: the effective key bits as a u32, then the 8-byte IV.
constexpr CK_ULONG kRc2CbcParamsLen = 12;

uint32_t effectiveBits(const CK_MECHANISM* mechanism) {
    uint32_t bits;
    std::memcpy(&bits, mechanism->pParameter, sizeof(bits));
    return bits;
}

}  // namespace

CRC2KeyObj::CRC2KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId), rc2_key_st{} {}
CRC2KeyObj::~CRC2KeyObj() { OPENSSL_cleanse(static_cast<rc2_key_st*>(this), sizeof(rc2_key_st)); }

CK_RV CRC2KeyObj::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::RC2Key); }

CK_RV CRC2KeyObj::UpdateInternalKey(CK_MECHANISM* mechanism) {
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    const CP11ObjAttr* value = _KeyValue();
    if (!value) return CKR_TEMPLATE_INCOMPLETE;
    if (!mechanism->pParameter) return CKR_MECHANISM_PARAM_INVALID;
    switch (mechanism->mechanism) {
    case CKM_RC2_ECB:
        if (mechanism->ulParameterLen < sizeof(uint32_t)) return CKR_MECHANISM_PARAM_INVALID;
        break;
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD:
        if (mechanism->ulParameterLen != kRc2CbcParamsLen) return CKR_MECHANISM_PARAM_INVALID;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    // OpenSSL reads before an empty key and ignores bytes past its maximum.
    if (value->Length() == 0 || value->Length() > kMaxKeyLen) return CKR_KEY_SIZE_RANGE;
    RC2_set_key(this, int(value->Length()), value->GetValue(), int(effectiveBits(mechanism)));
    return CKR_OK;
}

CK_RV CRC2KeyObj::GetBlockSize(CK_MECHANISM*, CK_ULONG* size) { return obj_BlockSize(size, 8); }

// ---------------------------------------------------------------------------------------------------------

CRC4KeyObj::CRC4KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId), rc4_key_st{} {}
CRC4KeyObj::~CRC4KeyObj() { OPENSSL_cleanse(static_cast<rc4_key_st*>(this), sizeof(rc4_key_st)); }

CK_RV CRC4KeyObj::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::RC4Key); }

CK_RV CRC4KeyObj::UpdateInternalKey(CK_MECHANISM* mechanism) {
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    const CP11ObjAttr* value = _KeyValue();
    if (!value) return CKR_TEMPLATE_INCOMPLETE;
    if (value->Length() == 0 || value->Length() > kMaxKeyLen) return CKR_KEY_SIZE_RANGE;
    RC4_set_key(this, int(value->Length()), value->GetValue());
    return CKR_OK;
}

CK_RV CRC4KeyObj::GetBlockSize(CK_MECHANISM*, CK_ULONG* size) { return obj_BlockSize(size, 1); }
