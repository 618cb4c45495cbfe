// SSF33 and SCB2 keys: vendor block ciphers that only the token computes. A token whose firmware reports the
// extended channel takes each command's Ex form.
#include "object/obj_ssf33.h"

#include <openssl/crypto.h>

#include <cstring>

#include "token/tokenbase.h"

namespace {

// The mechanisms UpdateInternalKey accepts for this cipher, in the order ECB, padded ECB, CBC,
// padded CBC.
const SymmMechanisms kSsf33Mechanisms = {CKM_SSF33_ECB, CKM_SSF33_ECB_PAD, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD};
const SymmMechanisms kScb2Mechanisms = {CKM_SCB2_ECB, CKM_SCB2_ECB_PAD, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD};

// The token commands of one vendor cipher, plain and over the extended channel.
struct VendorCipher {
    using Ecb = uint32_t (CTokenBase::*)(uint8_t, const uint8_t*, uint32_t, const uint8_t*, uint8_t*, uint32_t,
                                         uint8_t, uint8_t);
    using Cbc = uint32_t (CTokenBase::*)(uint8_t, const uint8_t*, uint32_t, uint8_t*, const uint8_t*, uint8_t*,
                                         uint32_t);
    // Passed as the first argument of each command.
    CK_BYTE algorithm;
    // One ECB command serves both directions and takes the direction as an argument.
    Ecb ecb, ecbEx;
    // CBC has a separate command for each direction, so with the Ex forms there are four.
    Cbc cbcEncrypt, cbcEncryptEx, cbcDecrypt, cbcDecryptEx;
};

// The initialisers must follow the field order. The ECB pointers share one type and the CBC
// pointers another, so two swapped entries would still compile and send the wrong command.
const VendorCipher kSsf33 = {CSSF33KeyObj::kAlgorithmCode,    &CTokenBase::SSF33EcbCrypt,
                             &CTokenBase::SSF33EcbCryptEx,    &CTokenBase::SSF33CbcEncrypt,
                             &CTokenBase::SSF33CbcEncryptEx,  &CTokenBase::SSF33CbcDecrypt,
                             &CTokenBase::SSF33CbcDecryptEx};
const VendorCipher kScb2 = {CSCB2KeyObj::kAlgorithmCode,    &CTokenBase::SCB2EcbCrypt,
                            &CTokenBase::SCB2EcbCryptEx,    &CTokenBase::SCB2CbcEncrypt,
                            &CTokenBase::SCB2CbcEncryptEx,  &CTokenBase::SCB2CbcDecrypt,
                            &CTokenBase::SCB2CbcDecryptEx};

// Picks the plain or Ex command by the firmware flag and hands back the token's result unchanged
// as the CK_RV. Length is not checked here; callers pass whole blocks.
CK_RV ecbOnToken(CTokenBase* token, const VendorCipher& c, const CK_BYTE* key, const CK_BYTE* in, CK_BYTE* out,
                 CK_ULONG length, bool encrypt) {
    // The callers look the token up anew for each operation, so one that went away after
    // UpdateInternalKey is caught here.
    if (!token) return CKR_DEVICE_REMOVED;
    auto op = token->GetFirmwareFlag() ? c.ecbEx : c.ecb;
    return (token->*op)(c.algorithm, key, 16, in, out, length, encrypt ? 1 : 0, 1);
}

// The CBC counterpart of ecbOnToken: the direction chooses the command instead of being an
// argument. The IV is passed as a writable pointer, so it must be the caller's own buffer and not
// a constant.
CK_RV cbcOnToken(CTokenBase* token, const VendorCipher& c, const CK_BYTE* key, const CK_BYTE* in, CK_BYTE* out,
                 CK_ULONG length, CK_BYTE* iv, bool encrypt) {
    if (!token) return CKR_DEVICE_REMOVED;
    const bool ex = token->GetFirmwareFlag() != 0;
    auto op = encrypt ? (ex ? c.cbcEncryptEx : c.cbcEncrypt) : (ex ? c.cbcDecryptEx : c.cbcDecrypt);
    return (token->*op)(c.algorithm, key, 16, iv, in, out, length);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// SSF33

CSSF33KeyObj::CSSF33KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId), m_key{} {}
// OPENSSL_cleanse is used because a plain memset of a dying object may be optimised away.
CSSF33KeyObj::~CSSF33KeyObj() { OPENSSL_cleanse(m_key, sizeof(m_key)); }

CK_RV CSSF33KeyObj::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::SSF33Key); }

CK_RV CSSF33KeyObj::UpdateInternalKey(CK_MECHANISM* mechanism) {
    // Tested before the mechanism, so a missing token is reported as such even when the mechanism
    // is wrong too.
    if (!_Token()) return CKR_DEVICE_REMOVED;
    CK_RV rv = obj_Check16ByteMechanism(mechanism, kSsf33Mechanisms);
    if (rv != CKR_OK) return rv;
    return _Load16ByteKey(m_key);
}

CK_RV CSSF33KeyObj::GetBlockSize(CK_MECHANISM*, CK_ULONG* size) { return obj_BlockSize(size, 16); }

// Sets the key directly, without consulting the object's attributes.
bool CSSF33KeyObj::SetKey(const CK_BYTE* key16) { return obj_CopyKey16(m_key, key16); }

// The key held in m_key travels with each command, so UpdateInternalKey or SetKey must have run
// first; until then it is the zeros set by the constructor.
CK_RV CSSF33KeyObj::EncryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    return ecbOnToken(_Token(), kSsf33, m_key, in, out, length, true);
}
CK_RV CSSF33KeyObj::DecryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    return ecbOnToken(_Token(), kSsf33, m_key, in, out, length, false);
}
CK_RV CSSF33KeyObj::EncryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    return cbcOnToken(_Token(), kSsf33, m_key, in, out, length, iv, true);
}
CK_RV CSSF33KeyObj::DecryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    return cbcOnToken(_Token(), kSsf33, m_key, in, out, length, iv, false);
}

// ---------------------------------------------------------------------------------------------------------
// SCB2

CSCB2KeyObj::CSCB2KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId), m_key{} {}
CSCB2KeyObj::~CSCB2KeyObj() { OPENSSL_cleanse(m_key, sizeof(m_key)); }

CK_RV CSCB2KeyObj::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::SCB2Key); }

// An 8-byte value is the short form of a key: the token takes it followed by eight zero bytes.
CK_RV CSCB2KeyObj::UpdateInternalKey(CK_MECHANISM* mechanism) {
    if (!_Token()) return CKR_DEVICE_REMOVED;
    CK_RV rv = obj_Check16ByteMechanism(mechanism, kScb2Mechanisms);
    if (rv != CKR_OK) return rv;
    const CP11ObjAttr* value = _KeyValue();
    if (!value) return CKR_TEMPLATE_INCOMPLETE;
    // This check also bounds the copy below to the 16-byte local buffer.
    if (value->Length() != 16 && value->Length() != 8) return CKR_MECHANISM_PARAM_INVALID;
    // The zero initialiser provides the padding: an 8-byte value fills bytes 0 to 7 and leaves 8
    // to 15 zero.
    CK_BYTE key[kKeyLen] = {0};
    std::memcpy(key, value->GetValue(), value->Length());
    SetKey(key);
    // The stack copy holds the key in clear, so it is wiped once SetKey has taken it.
    OPENSSL_cleanse(key, sizeof(key));
    return CKR_OK;
}

CK_RV CSCB2KeyObj::GetBlockSize(CK_MECHANISM*, CK_ULONG* size) { return obj_BlockSize(size, 16); }

bool CSCB2KeyObj::SetKey(const CK_BYTE* key16) { return obj_CopyKey16(m_key, key16); }

CK_RV CSCB2KeyObj::EncryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    CTokenBase* token = _Token();
    // Tested ahead of the length, so without a token even a bad length gives CKR_DEVICE_REMOVED.
    if (!token) return CKR_DEVICE_REMOVED;
    // Lengths of 0 and 24 are refused and 32 passes. The other SCB2 operations hand their length
    // on without this test.
    if (length == 0 || length % 16 != 0) return CKR_ARGUMENTS_BAD;
    return ecbOnToken(token, kScb2, m_key, in, out, length, true);
}
CK_RV CSCB2KeyObj::DecryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    return ecbOnToken(_Token(), kScb2, m_key, in, out, length, false);
}
CK_RV CSCB2KeyObj::EncryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    return cbcOnToken(_Token(), kScb2, m_key, in, out, length, iv, true);
}
CK_RV CSCB2KeyObj::DecryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    return cbcOnToken(_Token(), kScb2, m_key, in, out, length, iv, false);
}
