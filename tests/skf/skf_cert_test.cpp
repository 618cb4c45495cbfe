// SKF certificates of the product against the virtual token: a certificate made by OpenSSL imported into a
// container's roles, read back through SKF and as a PKCS#11 object, replaced, and kept when the bytes are no
// certificate.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "pkcs11.h"
#include "pkcs11qv.h"
#include "skf.h"
#include "skf_test.h"
#include "test_support/cert_fixtures.h"

namespace {

using skftest::Checks;
using skftest::InProcess;
using skftest::FormattedTokenTest;
using skftest::kUserPin;
using skftest::OpenApp;
using skftest::OpenSession;
using skftest::P11;
using skftest::S;
using Bytes = std::vector<uint8_t>;

// Adds nothing to the base fixture; it only gives these tests a suite name of their own.
class SkfCertTest : public FormattedTokenTest {};

// Serves any OpenSSL i2d encoder. Because p starts out null, the encoder allocates the buffer
// itself and stores its address in p, so the buffer belongs to this function and is released with
// OPENSSL_free after the copy.
template <class T>
Bytes DerOf(const T* value, int (*encode)(const T*, unsigned char**)) {
    unsigned char* p = nullptr;
    const int len = encode(value, &p);
    // A negative length reports an encoding failure and is taken as 0, which gives an empty result
    // instead of a range that runs backwards.
    Bytes out(p, p + (len > 0 ? len : 0));
    OPENSSL_free(p);
    return out;
}

// Cuts binary DER at its first zero byte, as a C string would end: 30 03 00 41 becomes 30 03.
// Without a zero byte, find returns npos and the whole text stays.
std::string UpToZero(const Bytes& der) {
    std::string text(der.begin(), der.end());
    return text.substr(0, text.find('\0'));
}

// The certificate objects of the slot named by the CKA_CONTAINER_NAME.
std::vector<CK_OBJECT_HANDLE> Certificates(Checks& c, CK_SESSION_HANDLE session, const std::string& name) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    // The name's length includes its terminating zero, so "AB<~2C" is searched for as 7 bytes.
    CK_ATTRIBUTE byClass[] = {{CKA_CLASS, &cls, sizeof cls},
                              {CKA_CONTAINER_NAME, const_cast<char*>(name.c_str()), CK_ULONG(name.size() + 1)}};
    c.Rv(__LINE__, "find init", CKR_OK, P11()->C_FindObjectsInit(session, byClass, 2));
    // Room for more than one handle, so that a duplicate left by a replacement shows up as a count
    // above 1.
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    c.Rv(__LINE__, "find", CKR_OK, P11()->C_FindObjects(session, found, 8, &count));
    // A session holds one object search at a time; unless this one is ended, the next
    // C_FindObjectsInit on the same session fails.
    P11()->C_FindObjectsFinal(session);
    return std::vector<CK_OBJECT_HANDLE>(found, found + count);
}

Bytes Attribute(Checks& c, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    Bytes value(4096);
    CK_ATTRIBUTE attr = {type, value.data(), CK_ULONG(value.size())};
    c.Rv(__LINE__, "attribute", CKR_OK, P11()->C_GetAttributeValue(session, object, &attr, 1));
    // ulValueLen goes in as the capacity and comes back as the real length. CK_ULONG(-1) marks a
    // value that could not be read; it becomes an empty result, since resizing to it would throw.
    value.resize(attr.ulValueLen == CK_ULONG(-1) ? 0 : attr.ulValueLen);
    return value;
}

TEST_F(SkfCertTest, ImportExportReplaceAndKeep) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("certificates");
        HAPPLICATION app = OpenApp(c);
        ULONG retries = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_VerifyPIN(app, USER_TYPE, S(kUserPin), &retries));
        HCONTAINER ctn = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("AB"), &ctn));

        // Both certificates share one key but differ in holder and serial number, so the bytes
        // read back tell which of the two is stored.
        EVP_PKEY* key = certfix::EcKey();
        X509* first = certfix::SelfSigned(key, "first holder", 0x1234);
        X509* second = certfix::SelfSigned(key, "second holder", 0x7F00AA);
        Bytes der1 = certfix::Der(first), der2 = certfix::Der(second);

        ULONG size = 0;
        SKF_EXPECT_RV(c, SAR_OBJERR, SKF_ExportCertificate(ctn, TRUE, nullptr, &size));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ImportCertificate(ctn, TRUE, nullptr, 10));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ImportCertificate(nullptr, TRUE, der1.data(), ULONG(der1.size())));

        // Twice into the signature role, then the exchange role: one object per role.
        SKF_EXPECT_RV(c, SAR_OK, SKF_ImportCertificate(ctn, TRUE, der1.data(), ULONG(der1.size())));
        // The roles end up with different certificates, der2 for signature and der1 for exchange,
        // so a mix-up of the roles would show in the comparisons below.
        SKF_EXPECT_RV(c, SAR_OK, SKF_ImportCertificate(ctn, TRUE, der2.data(), ULONG(der2.size())));
        SKF_EXPECT_RV(c, SAR_OK, SKF_ImportCertificate(ctn, FALSE, der1.data(), ULONG(der1.size())));
        CK_SESSION_HANDLE session = OpenSession(c, 0);
        std::vector<CK_OBJECT_HANDLE> sign = Certificates(c, session, "AB<~2C");
        SKF_EXPECT(c, sign.size() == 1);
        SKF_EXPECT(c, Certificates(c, session, "AB<~1C").size() == 1);
        if (sign.size() == 1) {
            SKF_EXPECT(c, Attribute(c, session, sign[0], CKA_VALUE) == der2);
            // The ID is the container name, the role digit and a zero byte: 41 42 32 00 for the
            // signature role of "AB".
            SKF_EXPECT(c, Attribute(c, session, sign[0], CKA_ID) == (Bytes{'A', 'B', '2', 0}));
            // The name pointers belong to the certificate and are not freed here, so second has to
            // outlive these comparisons.
            const Bytes subject = DerOf(X509_get_subject_name(second), &i2d_X509_NAME);
            const Bytes issuer = DerOf(X509_get_issuer_name(second), &i2d_X509_NAME);
            SKF_EXPECT(c, Attribute(c, session, sign[0], CKA_SUBJECT) == subject);
            SKF_EXPECT(c, Attribute(c, session, sign[0], CKA_ISSUER) == issuer);
            SKF_EXPECT(c, Attribute(c, session, sign[0], CKA_SERIAL_NUMBER) ==
                              DerOf(X509_get_serialNumber(second), &i2d_ASN1_INTEGER));
            // The label is built from the raw DER of both names, each cut at its first zero byte,
            // not from readable holder names.
            const std::string label = UpToZero(subject) + "'s " + UpToZero(issuer) + " ID";
            SKF_EXPECT(c, Attribute(c, session, sign[0], CKA_LABEL) == Bytes(label.begin(), label.end()));
        }

        // Export: the size, a buffer one byte short (the caller's length stays), the bytes.
        size = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_ExportCertificate(ctn, TRUE, nullptr, &size));
        SKF_EXPECT(c, size == der2.size());
        Bytes out(der2.size());
        size = ULONG(der2.size() - 1);
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL, SKF_ExportCertificate(ctn, TRUE, out.data(), &size));
        SKF_EXPECT(c, size == der2.size() - 1);
        size = ULONG(out.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_ExportCertificate(ctn, TRUE, out.data(), &size));
        SKF_EXPECT(c, out == der2);

        // Bytes that are no certificate leave the role's certificate in place.
        Bytes garbage(der1.begin(), der1.begin() + 40);
        // The 40 bytes begin like a real certificate, but the outer sequence announces more data
        // than follows.
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_ImportCertificate(ctn, FALSE, garbage.data(), ULONG(garbage.size())));
        // Clearing the buffer removes der2 from the earlier export, so a match with der1 can only
        // come from this call.
        out.assign(der1.size(), 0);
        size = ULONG(out.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_ExportCertificate(ctn, FALSE, out.data(), &size));
        SKF_EXPECT(c, out == der1);
        SKF_EXPECT(c, Certificates(c, session, "AB<~1C").size() == 1);
        X509_free(first);
        X509_free(second);
        EVP_PKEY_free(key);
        return c.Failures();
    }));
}

}  // namespace
