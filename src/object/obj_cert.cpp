// Certificate objects. The RSA key of a certificate is read through the RSA structure, which is the point of
// the default container name, so the deprecation of those accessors is silenced here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "object/obj_cert.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <vector>

#include "object/obj_container.h"
#include "object/obj_slot.h"
#include "slot/RealSlot.h"

namespace {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BitStringFree {
    void operator()(ASN1_BIT_STRING* p) const { ASN1_BIT_STRING_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// keyEncipherment, in the first byte of the keyUsage bits.
constexpr CK_BYTE kKeyEnciphermentBit = 0x20;

// The certificate held in CKA_VALUE: CKR_TEMPLATE_INCOMPLETE without a value, CKR_TEMPLATE_INCONSISTENT
// when it is not DER X.509.
CK_RV decodeCertificate(const CP11ObjAttr* value, X509Ptr& cert) {
    if (!value || !value->Length()) return CKR_TEMPLATE_INCOMPLETE;
    const unsigned char* p = value->GetValue();
    cert.reset(d2i_X509(nullptr, &p, long(value->Length())));
    return cert ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

// The big-endian bytes of the certificate's RSA modulus; CKR_TEMPLATE_INCONSISTENT without an RSA key.
CK_RV rsaModulus(X509* cert, std::vector<CK_BYTE>& modulus) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(cert));
    const RSA* rsa = key ? EVP_PKEY_get0_RSA(key.get()) : nullptr;
    if (!rsa) return CKR_TEMPLATE_INCONSISTENT;
    const BIGNUM* n = nullptr;
    RSA_get0_key(rsa, &n, nullptr, nullptr);
    if (!n) return CKR_TEMPLATE_INCONSISTENT;
    modulus.resize(size_t(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    return CKR_OK;
}

// The marker the key usage gives: none without the extension; an extension without bits has no
// keyEncipherment bit either.
const char* usageMarker(X509* cert) {
    std::unique_ptr<ASN1_BIT_STRING, BitStringFree> usage(
        static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr)));
    if (!usage) return nullptr;
    const bool encipherment = ASN1_STRING_length(usage.get()) > 0 &&
                              (ASN1_STRING_get0_data(usage.get())[0] & kKeyEnciphermentBit) != 0;
    return encipherment ? CtnNameMarker::kCertExchange : CtnNameMarker::kCertSign;
}

}  // namespace

CP11Obj_Cert::CP11Obj_Cert(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {
    (void)obj_FillExtras(*this, ObjClassId::Cert);
}
CP11Obj_Cert::~CP11Obj_Cert() = default;

CK_RV CP11Obj_Cert::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::Cert); }

// A record that fails the common load is reported, so the store does not keep a half-built certificate.
CK_RV CP11Obj_Cert::LoadUpdateObject(bool fromPublicArea, const CK_BYTE* block, CK_ULONG length) {
    CK_RV rv = CP11ObjBase::LoadUpdateObject(fromPublicArea, block, length);
    if (rv != CKR_OK) return rv;
    if (!obj_FindSlot(m_slotId)) return CKR_DEVICE_REMOVED;
    CP11ObjAttr* trusted = GetAttr(CKA_TRUSTED);
    if (!trusted) return CKR_TEMPLATE_INCOMPLETE;
    if ((rv = trusted->SetBool(CK_TRUE)) != CKR_OK) return rv;
    return GetAttr(CKA_CONTAINER_NAME) ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

// The default name is 45 bytes: 40 hex digits, the 4-byte marker (zero bytes without one) and a NUL.
CK_RV CP11Obj_Cert::ApplyTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    CK_RV rv = ModifyObject(tmpl, count);
    if (rv != CKR_OK) return rv;
    CP11ObjAttr* name = GetAttr(CKA_CONTAINER_NAME);
    if (!name) return CKR_TEMPLATE_INCOMPLETE;
    if (name->Length() >= 2) return CKR_OK;

    X509Ptr cert;
    if ((rv = decodeCertificate(GetAttr(CKA_VALUE), cert)) != CKR_OK) return rv;
    std::vector<CK_BYTE> modulus;
    if ((rv = rsaModulus(cert.get(), modulus)) != CKR_OK) return rv;
    char value[45] = {0};
    if (!obj_DefaultCtnName(modulus.data(), CK_ULONG(modulus.size()), value)) return CKR_TEMPLATE_INCOMPLETE;
    if (const char* marker = usageMarker(cert.get())) std::memcpy(value + 40, marker, CtnNameMarker::kCertMarkerLen);
    return name->SetValue(value, sizeof(value));
}

std::string CP11Obj_Cert::GetCtnName(bool noName) const {
    return noName ? std::string() : obj_NameValue(GetAttr(CKA_CONTAINER_NAME));
}

// A key pair of the certificate is two objects that carry its modulus and its container name.
bool CP11Obj_Cert::FindKeyObject() const {
    X509Ptr cert;
    std::vector<CK_BYTE> modulus;
    if (decodeCertificate(GetAttr(CKA_VALUE), cert) != CKR_OK || rsaModulus(cert.get(), modulus) != CKR_OK)
        return false;
    CSlot* slot = obj_FindSlot(m_slotId);
    const CP11ObjAttr* name = GetAttr(CKA_CONTAINER_NAME);
    if (!slot || !name || !name->Length()) return false;
    CP11ObjBase search(m_slotId);
    const CK_ATTRIBUTE rows[] = {
        {CKA_MODULUS, modulus.data(), CK_ULONG(modulus.size())},
        {CKA_CONTAINER_NAME, const_cast<CK_BYTE*>(name->GetValue()), name->Length()},
    };
    if (search.InsertAttrs(rows, 2) != CKR_OK) return false;
    int matches = 0;
    for (const auto& entry : slot->GetObjMap())
        if (entry.second && entry.second->MatchTemplate(search) && ++matches == 2) return true;
    return false;
}

CK_RV CP11Obj_Cert::ReservedOp(CK_BYTE) { return CKR_OK; }
