// Certificates of a container: one X.509 certificate per key pair (exchange and signature), each a public
// PKCS#11 certificate object on the token that the slot links into the container by its name marker.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "object/obj.h"
#include "object/obj_container.h"
#include "pkcs11qv.h"
#include "skf/skf_frame.h"
#include "skf/skf_imp.h"
#include "skf/skf_key.h"
#include "slot/RealSlot.h"

namespace {

constexpr SkfCtnCheck kCertCtn = {false, 0, false, false};

// What sets one certificate of a container apart from the other: the container member that holds
// its object id, the digit that ends its CKA_ID, and the marker that ends its CKA_CONTAINER_NAME.
struct Role {
    CK_ULONG member;
    int number;
    const char* marker;
};
// Any nonzero flag picks the signature role. For a container named "abc" that gives the id "abc2"
// and the name "abc<~2C"; zero gives "abc1" and "abc<~1C".
Role RoleOf(BOOL bSignFlag) {
    return bSignFlag ? Role{SkfMember::kSignCert, 2, "<~2C"} : Role{SkfMember::kExchangeCert, 1, "<~1C"};
}

// The DER bytes of an OpenSSL object; empty when it cannot be encoded.
template <class T>
std::string Der(T* value, int (*encode)(T*, unsigned char**)) {
    // Must start as null: only then does the i2d function allocate the buffer itself, which is why
    // it is released with OPENSSL_free.
    unsigned char* bytes = nullptr;
    // A null value counts as length 0 and a failed encoding returns a negative one; both leave the
    // string empty.
    const int length = value ? encode(value, &bytes) : 0;
    std::string der;
    if (length > 0) der.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    OPENSSL_free(bytes);
    return der;
}
// These wrappers give Der a plain non-const pointer type to deduce T from, whichever constness the
// library declares for its i2d functions.
int EncodeInteger(ASN1_INTEGER* value, unsigned char** out) {
    return i2d_ASN1_INTEGER(value, out);
}
int EncodeName(X509_NAME* value, unsigned char** out) {
    return i2d_X509_NAME(value, out);
}

// A DER name as label text: its bytes up to the first zero byte, or all of them.
std::string LabelText(const std::string& der) {
    // Without a zero byte find returns npos, and substr then keeps everything. The bytes 30 0B 00
    // 41 would keep the first two.
    return der.substr(0, der.find('\0'));
}

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};

// Replaces the role's certificate object with one built from the DER bytes; false on any failure.
bool PutCertificate(SkfCtn& ctn, const Role& role, const BYTE* cert, ULONG certLen) {
    CSlot& slot = ctn.slot();
    if (!slot.GetToken()) return false;
    // d2i_X509 advances the pointer it is given, so it gets a copy; cert must still point at the
    // start for CKA_VALUE.
    const unsigned char* read = cert;
    std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &read, static_cast<long>(certLen)));
    // Parsing and encoding come before any change to the token, so unreadable input leaves the old
    // certificate in place.
    if (!x509) return false;
    const CK_ULONG oldId = ctn.container().GetCtnObjID(role.member);
    const std::string serial = Der(X509_get_serialNumber(x509.get()), &EncodeInteger);
    if (serial.empty()) return false;
    const std::string subject = Der(X509_get_subject_name(x509.get()), &EncodeName);
    const std::string issuer = Der(X509_get_issuer_name(x509.get()), &EncodeName);

    const std::string label = LabelText(subject) + "'s " + LabelText(issuer) + " ID";
    const std::string id = ctn.name() + std::to_string(role.number);
    const std::string keyName = ctn.name() + std::string(role.marker);

    // The template holds pointers to these locals and the strings above, so they must outlive
    // CreateObject. CKA_ID and CKA_CONTAINER_NAME include the terminating zero ("abc2" takes 5
    // bytes); the label does not.
    const CK_OBJECT_CLASS objClass = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE certType = CKC_X_509;
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {
        SkfAttr(CKA_CLASS, &objClass, sizeof objClass),
        SkfAttr(CKA_TOKEN, &yes, 1),
        SkfAttr(CKA_PRIVATE, &no, 1),
        SkfAttr(CKA_CERTIFICATE_TYPE, &certType, sizeof certType),
        SkfAttr(CKA_LABEL, label.data(), label.size()),
        SkfAttr(CKA_SUBJECT, subject.data(), subject.size()),
        SkfAttr(CKA_ISSUER, issuer.data(), issuer.size()),
        SkfAttr(CKA_SERIAL_NUMBER, serial.data(), serial.size()),
        SkfAttr(CKA_VALUE, cert, certLen),
        SkfAttr(CKA_ID, id.c_str(), id.size() + 1),
        SkfAttr(CKA_CONTAINER_NAME, keyName.c_str(), keyName.size() + 1),
    };
    // An id of 0, or one whose object no longer exists, skips the removal; a removal that fails
    // stops before a second certificate is created.
    if (oldId && slot.GetObjectByHandle(oldId) && slot.DestroyObject(oldId, nullptr) != CKR_OK) return false;
    CK_OBJECT_HANDLE created = 0;
    return slot.CreateObject(tmpl, sizeof tmpl / sizeof tmpl[0], &created, nullptr) == CKR_OK;
}

}  // namespace

ULONG _SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    if (!SkfLow32(hContainer) || !pbCert) return SAR_INVALIDPARAMERR;
    SkfCtn ctn(hContainer, kCertCtn);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    return PutCertificate(ctn, RoleOf(bSignFlag), pbCert, ulCertLen) ? SAR_OK : SAR_FAIL;
}

ULONG _SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    if (!SkfLow32(hContainer) || !pulCertLen) return SAR_INVALIDPARAMERR;
    SkfCtn ctn(hContainer, kCertCtn);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    const CK_ULONG id = ctn.container().GetCtnObjID(RoleOf(bSignFlag).member);
    // No recorded id, an id without an object and an object without a value each get their own
    // error code.
    if (!id) return SAR_OBJERR;
    const CP11ObjBase* cert = ctn.slot().GetObjectByHandle(id);
    if (!cert) return SAR_INVALIDHANDLEERR;
    const CP11ObjAttr* value = cert->GetAttr(CKA_VALUE);
    if (!value) return SAR_FILEERR;
    return SkfPutBytes(value->GetValue(), static_cast<ULONG>(value->Length()), pbCert, pulCertLen,
                       SkfShortBuffer::kKeepSize);
}
