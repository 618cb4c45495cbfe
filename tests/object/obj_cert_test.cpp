// Certificates: the default container name from the certificate's RSA key and key usage, built over small
// DER certificates made here, and the search for the certificate's key pair in its slot.
#include "object/obj_cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "object/obj_data.h"
#include "object_slot_fixture.h"
#include "object_values.h"

namespace {

using objtest::kSlotId;
using objtest::Bytes;
using objtest::ValueOf;

// Deleter that lets Pkey own an EVP_PKEY, so a key is freed even when a failed assertion leaves
// the test early.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// None leaves the extension out, while Empty adds one with no bit set. The two give different
// default names: Empty ends in "<~2C", None in four zero bytes.
enum class Usage { None, Empty, SignatureOnly, SignatureAndEncipherment };

// A self-signed DER certificate of the key, with a keyUsage extension as asked.
Bytes certificateOf(EVP_PKEY* key, Usage usage) {
    X509* x = X509_new();
    // The encoded version counts from zero, so 2 means X.509 v3, the version that may carry
    // extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    // This is the certificate's own name object, edited in place and not to be freed here. Setting
    // a copy of it as the issuer makes subject and issuer equal, as a self-signed certificate
    // needs.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    if (usage != Usage::None) {
        ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
        if (usage != Usage::Empty) ASN1_BIT_STRING_set_bit(bits, 0, 1);  // digitalSignature
        // Bit 2 is keyEncipherment. Bits are numbered from the top, so bits 0 and 2 together
        // encode as 0xA0.
        if (usage == Usage::SignatureAndEncipherment) ASN1_BIT_STRING_set_bit(bits, 2, 1);
        // The extension gets its own encoding of the bits, so the bit string still belongs to this
        // function and is freed below.
        X509_add1_ext_i2d(x, NID_key_usage, bits, 1, X509V3_ADD_DEFAULT);
        ASN1_BIT_STRING_free(bits);
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    // A failed encoding returns a negative length and leaves der null, which gives an empty result
    // here.
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// The key is generated once and shared by the tests, so every certificate made from it has the
// same modulus. The caller borrows the pointer and must not free it.
EVP_PKEY* rsaKey() {
    static Pkey key(EVP_RSA_gen(1024));
    return key.get();
}

Bytes modulusOf(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    // With n null, the call allocates the number, which is freed below.
    EVP_PKEY_get_bn_param(key, "n", &n);
    Bytes out(size_t(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

// Each byte gives two uppercase digits, high half first: 0xA7 becomes "A7", and the 20-byte digest
// 40 digits.
std::string sha1Hex(const Bytes& data) {
    CK_BYTE digest[20];
    SHA1(data.data(), data.size(), digest);
    std::string hex;
    for (CK_BYTE b : digest) {
        static const char* kDigits = "0123456789ABCDEF";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

Bytes textOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Certificate, DefaultContainerName) {
    const std::string digits = sha1Hex(modulusOf(rsaKey()));
    struct Case {
        const char* name;
        Usage usage;
        // A std::string, since the tail for no key usage is four zero bytes, which a C string
        // could not hold.
        std::string tail;  // the 4 bytes after the digits
    };
    const Case cases[] = {
        {"signature only", Usage::SignatureOnly, "<~2C"},
        {"signature and encipherment", Usage::SignatureAndEncipherment, "<~1C"},
        {"key usage without bits", Usage::Empty, "<~2C"},
        {"no key usage", Usage::None, std::string(4, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = certificateOf(rsaKey(), c.usage);
        CP11Obj_Cert cert(kSlotId);
        ASSERT_EQ(CKR_OK, cert.FillDefaultTemplate());
        // The one-byte name "x" is replaced by the default, unlike the three-byte name that the
        // next test expects to be kept.
        const CK_ATTRIBUTE tmpl[] = {{CKA_VALUE, const_cast<CK_BYTE*>(der.data()), CK_ULONG(der.size())},
                                     {CKA_CONTAINER_NAME, const_cast<char*>("x"), 1}};
        ASSERT_EQ(CKR_OK, cert.ApplyTemplate(tmpl, 2));
        Bytes expected = textOf(digits + c.tail);
        // The stored name includes a closing zero: 40 digits, 4 tail bytes and 1 zero make 45.
        expected.push_back(0);
        EXPECT_EQ(45u, expected.size());
        EXPECT_EQ(expected, ValueOf(cert, CKA_CONTAINER_NAME));
    }
}

TEST(Certificate, TemplatesThatGiveNoDefaultName) {
    const Bytes der = certificateOf(rsaKey(), Usage::SignatureOnly);
    Pkey ecKey(EVP_EC_gen("P-256"));
    const Bytes ecDer = certificateOf(ecKey.get(), Usage::SignatureOnly);
    // The header announces 3 content bytes, but only 2 follow.
    const Bytes notDer = {0x30, 0x03, 0x02, 0x01};
    struct Case {
        const char* name;
        Bytes value;
        Bytes ctnName;
        CK_RV rv;
    };
    const Case cases[] = {
        {"name kept", der, Bytes{'C', '1', 0}, CKR_OK},
        {"no value, no name", Bytes(), Bytes(), CKR_TEMPLATE_INCOMPLETE},
        {"not DER", notDer, Bytes(), CKR_TEMPLATE_INCONSISTENT},
        {"not an RSA key", ecDer, Bytes{0}, CKR_TEMPLATE_INCONSISTENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CP11Obj_Cert cert(kSlotId);
        ASSERT_EQ(CKR_OK, cert.FillDefaultTemplate());
        std::vector<CK_ATTRIBUTE> tmpl;
        // An empty value or name in a case means that the attribute is left out of the template,
        // not passed with length zero.
        if (!c.value.empty())
            tmpl.push_back({CKA_VALUE, const_cast<CK_BYTE*>(c.value.data()), CK_ULONG(c.value.size())});
        if (!c.ctnName.empty())
            tmpl.push_back({CKA_CONTAINER_NAME, const_cast<CK_BYTE*>(c.ctnName.data()), CK_ULONG(c.ctnName.size())});
        EXPECT_EQ(c.rv, cert.ApplyTemplate(tmpl.data(), CK_ULONG(tmpl.size())));
        if (c.rv == CKR_OK) {
            EXPECT_EQ(c.ctnName, ValueOf(cert, CKA_CONTAINER_NAME));
        }
    }
}

// The key pair of a certificate: two objects of its slot with its modulus and its container name.
TEST(Certificate, FindsItsKeyPair) {
    objtest::SlotRegistry registry;
    objtest::TestSlot slot;
    registry.Add(slot);
    const Bytes der = certificateOf(rsaKey(), Usage::SignatureAndEncipherment);
    const Bytes modulus = modulusOf(rsaKey());
    CP11Obj_Cert cert(kSlotId);
    ASSERT_EQ(CKR_OK, cert.FillDefaultTemplate());
    const CK_ATTRIBUTE tmpl[] = {{CKA_VALUE, const_cast<CK_BYTE*>(der.data()), CK_ULONG(der.size())},
                                 {CKA_CONTAINER_NAME, const_cast<char*>("pair"), 5}};
    ASSERT_EQ(CKR_OK, cert.ApplyTemplate(tmpl, 2));

    // Stand-ins that carry exactly what the search looks at.
    auto addKeyLike = [&](CK_ULONG handle, const Bytes& n) {
        auto* obj = new CP11ObjBase(kSlotId);
        const CK_ATTRIBUTE rows[] = {{CKA_MODULUS, const_cast<CK_BYTE*>(n.data()), CK_ULONG(n.size())},
                                     {CKA_CONTAINER_NAME, const_cast<char*>("pair"), 5}};
        ASSERT_EQ(CKR_OK, obj->InsertAttrs(rows, 2));
        slot.GetObjMap()[handle] = obj;
    };
    // Object 1 matches and object 2 shares only the name, so the search fails with two objects
    // present. Object 3 adds the second full match, and the search succeeds.
    addKeyLike(1, modulus);
    addKeyLike(2, Bytes{1, 2, 3});
    EXPECT_FALSE(cert.FindKeyObject());
    addKeyLike(3, modulus);
    EXPECT_TRUE(cert.FindKeyObject());
}

}  // namespace
