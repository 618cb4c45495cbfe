// The asymmetric key base. The RSA numbers live in an OpenSSL RSA structure, whose low-level interface is
// the point of the RSA classes, so its deprecation is silenced here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "object/obj_asym.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <new>

#include "object/obj_container.h"
#include "object/obj_sm2.h"
#include "slot/RealSlot.h"
#include "token/tokenbase.h"

namespace {

// The longest modulus, and so the longest public exponent, a token key file holds.
constexpr uint32_t kTokenModulusMax = 256;

struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};

}  // namespace

CP11AsymKeyObj::CP11AsymKeyObj(CK_SLOT_ID slotId, CK_BYTE keyIndex)
    : CKeyObject(slotId), m_keyIndex(keyIndex), m_pRSA(RSA_new()) {}

CP11AsymKeyObj::~CP11AsymKeyObj() { RSA_free(m_pRSA); }

// A stored key whose record has no public part stands for a key file of the token: its public part is read
// from there. The key index comes from the record, never from the constructor.
CK_RV CP11AsymKeyObj::LoadUpdateObject(bool fromPublicArea, const CK_BYTE* block, CK_ULONG length) {
    CK_RV rv = CP11ObjBase::LoadUpdateObject(fromPublicArea, block, length);
    if (rv != CKR_OK) return rv;
    CTokenBase* token = _Token();
    if (!token) return CKR_DEVICE_REMOVED;
    const CP11ObjAttr* index = GetAttr(CKA_KEY_INDEX);
    if (!index) return CKR_TEMPLATE_INCOMPLETE;
    m_keyIndex = index->Length() ? index->GetByte() : kNoKeyIndex;
    const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
    if (modulus && modulus->Length()) return CKR_OK;
    return _ReadPublicFromToken(token);
}

// An RSA key file answers its modulus (the exponent is not kept); an SM2 key file its point, under the usage
// that the key's flags give.
CK_RV CP11AsymKeyObj::_ReadPublicFromToken(CTokenBase* token) {
    const CP11ObjAttr* keyType = GetAttr(CKA_KEY_TYPE);
    const bool sm2 = keyType && keyType->GetULong() == CKK_SM2;
    CK_BYTE modulus[kTokenModulusMax];
    uint32_t modulusLen = sizeof(modulus);
    CK_RV rv;
    if (sm2) {
        rv = token->SM2ReadPubKey(m_keyIndex, obj_SM2KeyUsage(*this), modulus, &modulusLen);
    } else {
        CK_BYTE exponent[kTokenModulusMax];
        uint32_t exponentLen = sizeof(exponent);
        const CP11ObjAttr* cls = GetAttr(CKA_CLASS);
        const CK_BYTE privateFlag = cls && cls->GetULong() == CKO_PRIVATE_KEY ? 1 : 0;
        rv = token->RSAReadPubKey(m_keyIndex, modulus, &modulusLen, exponent, &exponentLen, privateFlag);
    }
    if (rv != CKR_OK) return rv;
    if (modulusLen > sizeof(modulus)) return CKR_DEVICE_ERROR;
    return SetAttr(CKA_MODULUS, modulus, modulusLen);
}

void CP11AsymKeyObj::SetKeyIndex(CK_BYTE keyIndex) {
    m_keyIndex = keyIndex;
    CP11ObjAttr* attr = GetAttr(CKA_KEY_INDEX);
    if (attr && attr->Length() && attr->GetByte() == kNoKeyIndex && keyIndex < kNoKeyIndex)
        (void)attr->SetValue(&keyIndex, 1);
}

CK_RV CP11AsymKeyObj::ApplyTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    CK_RV rv = ModifyObject(tmpl, count);
    if (rv != CKR_OK) return rv;
    return IsOnToken() ? CheckKeyValue() : CKR_OK;
}

std::string CP11AsymKeyObj::GetCtnName(bool noName) const {
    return noName ? std::string() : obj_NameValue(GetAttr(CKA_CONTAINER_NAME));
}

CK_RV CP11AsymKeyObj::SetDefaultCtnName() {
    CP11ObjAttr* name = GetAttr(CKA_CONTAINER_NAME);
    const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
    if (!name || !modulus || !modulus->Length()) return CKR_TEMPLATE_INCOMPLETE;
    char text[41];
    if (!obj_DefaultCtnName(modulus->GetValue(), modulus->Length(), text)) return CKR_TEMPLATE_INCOMPLETE;
    return name->SetValue(text, sizeof(text));
}

// ---------------------------------------------------------------------------------------------------------
// RSA numbers

bool CP11AsymKeyObj::AttrToBN(const CP11ObjAttr* attr, BIGNUM** bn) {
    if (!attr || !bn) return false;
    if (!*bn && !(*bn = BN_new())) return false;
    return BN_bin2bn(attr->GetValue(), int(attr->Length()), *bn) != nullptr;
}

// OpenSSL takes the numbers of an RSA structure in groups ({n, e, d}, {p, q}, {dmp1, dmq1, iqmp}) and
// refuses a group whose first setting leaves one of its numbers unset, so a number set on its own
// gives the other unset numbers of its group the value zero until they are set.
bool CP11AsymKeyObj::_SetRsaPart(RsaPart part, const CP11ObjAttr* attr) {
    if (!m_pRSA) return false;
    BIGNUM* value = nullptr;
    if (!AttrToBN(attr, &value)) {
        BN_free(value);
        return false;
    }
    const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qi;
    RSA_get0_key(m_pRSA, &n, &e, &d);
    RSA_get0_factors(m_pRSA, &p, &q);
    RSA_get0_crt_params(m_pRSA, &dp, &dq, &qi);
    // A zero for each number of the group that is still unset.
    auto zeroIfUnset = [](const BIGNUM* current) -> BIGNUM* { return current ? nullptr : BN_new(); };
    BIGNUM* fill[2] = {nullptr, nullptr};
    int ok = 0;
    switch (part) {
    case RsaPart::N:
        ok = RSA_set0_key(m_pRSA, value, fill[0] = zeroIfUnset(e), nullptr);
        break;
    case RsaPart::E:
        ok = RSA_set0_key(m_pRSA, fill[0] = zeroIfUnset(n), value, nullptr);
        break;
    case RsaPart::D:
        ok = RSA_set0_key(m_pRSA, fill[0] = zeroIfUnset(n), fill[1] = zeroIfUnset(e), value);
        break;
    case RsaPart::P:
        ok = RSA_set0_factors(m_pRSA, value, fill[0] = zeroIfUnset(q));
        break;
    case RsaPart::Q:
        ok = RSA_set0_factors(m_pRSA, fill[0] = zeroIfUnset(p), value);
        break;
    case RsaPart::DP:
        ok = RSA_set0_crt_params(m_pRSA, value, fill[0] = zeroIfUnset(dq), fill[1] = zeroIfUnset(qi));
        break;
    case RsaPart::DQ:
        ok = RSA_set0_crt_params(m_pRSA, fill[0] = zeroIfUnset(dp), value, fill[1] = zeroIfUnset(qi));
        break;
    case RsaPart::QINV:
        ok = RSA_set0_crt_params(m_pRSA, fill[0] = zeroIfUnset(dp), fill[1] = zeroIfUnset(dq), value);
        break;
    }
    if (!ok) {
        BN_free(value);
        BN_free(fill[0]);
        BN_free(fill[1]);
    }
    return ok != 0;
}

bool CP11AsymKeyObj::_GetRsaPart(RsaPart part, CK_BYTE** out, CK_ULONG* length) const {
    if (!m_pRSA || !out || !length) return false;
    const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qi;
    RSA_get0_key(m_pRSA, &n, &e, &d);
    RSA_get0_factors(m_pRSA, &p, &q);
    RSA_get0_crt_params(m_pRSA, &dp, &dq, &qi);
    const BIGNUM* const parts[] = {n, e, d, p, q, dp, dq, qi};
    const BIGNUM* number = parts[int(part)];
    if (!number) return false;
    const int bytes = BN_num_bytes(number);
    CK_BYTE* buffer = new (std::nothrow) CK_BYTE[bytes > 0 ? bytes : 1];
    if (!buffer) return false;
    BN_bn2bin(number, buffer);
    *out = buffer;
    *length = CK_ULONG(bytes);
    return true;
}

bool CP11AsymKeyObj::SetModulus(const CP11ObjAttr* attr) { return _SetRsaPart(RsaPart::N, attr); }
bool CP11AsymKeyObj::SetPublicExponent(const CP11ObjAttr* attr) { return _SetRsaPart(RsaPart::E, attr); }
bool CP11AsymKeyObj::GetModulus(CK_BYTE** out, CK_ULONG* length) const {
    return _GetRsaPart(RsaPart::N, out, length);
}
bool CP11AsymKeyObj::GetPublicExponent(CK_BYTE** out, CK_ULONG* length) const {
    return _GetRsaPart(RsaPart::E, out, length);
}

CK_ULONG CP11AsymKeyObj::GetSize() {
    if (!m_pRSA) return 0;
    const BIGNUM* n = nullptr;
    RSA_get0_key(m_pRSA, &n, nullptr, nullptr);
    if (!n || BN_is_zero(n)) {
        const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
        const CP11ObjAttr* exponent = GetAttr(CKA_PUBLIC_EXPONENT);
        if (!modulus || !exponent || !SetModulus(modulus) || !SetPublicExponent(exponent)) return 0;
        RSA_get0_key(m_pRSA, &n, nullptr, nullptr);
    }
    return n ? CK_ULONG(BN_num_bytes(n)) : 0;
}

// An even exponent makes the prime search run for ever, and one wider than 8 bytes is not what a token
// key takes; neither is tried. A failed generation leaves an empty structure, never none.
bool CP11AsymKeyObj::GenerateRSAKey(CK_ULONG bits, const CK_BYTE* exponent, CK_ULONG exponentLen) {
    RSA_free(m_pRSA);
    m_pRSA = RSA_new();
    if (!m_pRSA || !exponent || exponentLen == 0 || exponentLen > 8) return false;
    std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(exponent, int(exponentLen), nullptr));
    if (!e || !BN_is_odd(e.get()) || BN_cmp(e.get(), BN_value_one()) <= 0) return false;
    if (RSA_generate_key_ex(m_pRSA, int(bits), e.get(), nullptr) == 1) return true;
    RSA_free(m_pRSA);
    m_pRSA = RSA_new();
    return false;
}
