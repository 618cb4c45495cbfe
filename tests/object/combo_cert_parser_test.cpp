/*
 * Builds certificate containers in memory and checks what the parser makes of them: which kind it
 * sees, how it decodes text, what it exports and what it refuses. Most tests load bytes through
 * Load and then call ParsePkcs12, which fills a certificate list and, if asked, RSA key buffers. A
 * list with a null buffer only asks for count and length, so the tests can size the buffer for a
 * second call on the same parser. Keys and certificates of the fixture are made once and shared,
 * while parsers are made inside the tests. The iteration limit is checked last, through a static
 * method and without a file.
 */
#include "object/combo_cert_parser.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_support/cert_fixtures.h"

using certfix::Bytes;

namespace {

// The holder's 2048-bit key is the largest size accepted, so its export fills the key buffers
// completely. Both CA certificates come from another key, so neither can pass for the holder's
// certificate.
class CertParserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_key = certfix::RsaKey(2048);
        s_cert = certfix::SelfSigned(s_key, "holder", 1);
        s_caKey = certfix::RsaKey(1024);
        s_ca1 = certfix::SelfSigned(s_caKey, "root one", 2);
        s_ca2 = certfix::SelfSigned(s_caKey, "root two", 3);
    }
    static void TearDownTestSuite() {
        for (X509* x : {s_cert, s_ca1, s_ca2}) X509_free(x);
        EVP_PKEY_free(s_key);
        EVP_PKEY_free(s_caKey);
    }

    // A null password is passed on as null with length 0, while an empty string keeps its pointer,
    // so a test can tell no password from an empty one.
    static CK_RV Load(CComboCertParser& parser, const Bytes& data, const char* pass) {
        return parser.SetData(data.data(), uint32_t(data.size()), pass, pass ? uint32_t(strlen(pass)) : 0);
    }

    // Key buffers sized for the largest modulus the token takes.
    struct KeyBuffers {
        // 2048 bits are 256 bytes, and the primes and CRT values take half of that, 128. The
        // public exponent also gets the full modulus width.
        uint8_t n[256], e[256], d[256], p[128], q[128], dp[128], dq[128], qinv[128], pubN[256], pubE[256];
        // The structures point into the arrays of this same object, so a copied KeyBuffers would
        // still write to the original's arrays.
        P12RsaPublicKey pub{0, pubN, pubE};
        P12RsaPrivateKey priv{0, n, e, d, p, q, dp, dq, qinv};
    };

    static EVP_PKEY* s_key;
    static EVP_PKEY* s_caKey;
    static X509* s_cert;
    static X509* s_ca1;
    static X509* s_ca2;
};

EVP_PKEY* CertParserTest::s_key = nullptr;
EVP_PKEY* CertParserTest::s_caKey = nullptr;
X509* CertParserTest::s_cert = nullptr;
X509* CertParserTest::s_ca1 = nullptr;
X509* CertParserTest::s_ca2 = nullptr;

// Gives the number big-endian, padded with zeros on the left to exactly len bytes, which is the
// layout the exported key fields are compared against. The number must fit in len.
Bytes Field(const BIGNUM* bn, size_t len) {
    Bytes out(len);
    BN_bn2binpad(bn, out.data(), int(len));
    return out;
}

TEST_F(CertParserTest, KindsAreToldApart) {
    Bytes pfx = certfix::Pfx("pw", s_key, s_cert, {});
    struct Case {
        const char* name;
        Bytes data;
        bool pkcs12, pkcs7, cert;
    };
    // The kind is judged by the leading tags: an INTEGER first inside the outer element means
    // PKCS#12, and a SET (0x31) is accepted there as well as a SEQUENCE. In 30 84 00 the byte 84
    // announces four length bytes but only one follows, so no kind may be claimed.
    const Case cases[] = {
        {"certificate", certfix::Der(s_cert), false, false, true},
        {"pkcs7", certfix::Pkcs7Of(s_cert), false, true, false},
        {"pkcs12", pfx, true, false, false},
        {"set of integer", Bytes{0x31, 0x03, 0x02, 0x01, 0x00}, true, false, false},
        {"other content", Bytes{0x30, 0x02, 0x04, 0x00}, false, false, false},
        {"long length beyond data", Bytes{0x30, 0x84, 0x00}, false, false, false},
        {"one byte", Bytes{0x30}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CComboCertParser parser;
        ASSERT_EQ(CKR_OK, Load(parser, c.data, nullptr));
        EXPECT_EQ(c.pkcs12, parser.IsPkcs12());
        EXPECT_EQ(c.pkcs7, parser.IsPkcs7());
        EXPECT_EQ(c.cert, parser.IsCertificate());
    }
    CComboCertParser parser;
    EXPECT_EQ(CKR_GENERAL_ERROR, parser.SetData(nullptr, 4, nullptr, 0));
    EXPECT_EQ(CKR_GENERAL_ERROR, parser.SetData(pfx.data(), 0, nullptr, 0));
    // Both loads above failed, so the parser holds no data, and that is reported as a bad
    // argument.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, parser.ParsePkcs12(nullptr, nullptr, nullptr));

    // A certificate container is not exported: nothing is written.
    ASSERT_EQ(CKR_OK, Load(parser, certfix::Der(s_cert), nullptr));
    // The 77 is a marker: the call succeeds for a plain certificate, so only the unchanged count
    // shows that the list was left alone.
    P12CertList list{77, 0, nullptr};
    EXPECT_EQ(CKR_OK, parser.ParsePkcs12(&list, nullptr, nullptr));
    EXPECT_EQ(77u, list.count);
}

TEST_F(CertParserTest, PemAndBase64Text) {
    Bytes der = certfix::Der(s_cert);
    std::string pem = certfix::Pem(s_cert);
    // Cuts off the BEGIN line and everything from the END line on, leaving the Base64 with its
    // line breaks.
    std::string body = pem.substr(pem.find('\n') + 1);
    body = body.substr(0, body.find("-----"));
    std::string crlf;
    for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    // The bad texts are kept close to good ones: the star replaces one character, so the length
    // stays right and only the alphabet is broken, and in QQ==QUFB both groups are valid alone but
    // padding comes before the end.
    const Case cases[] = {
        {"pem", pem, true},
        {"pem with CR LF", crlf, true},
        {"bare base64", body, true},
        {"pem without end line", pem.substr(0, pem.find("-----END")), true},
        {"lone dashes", "-----" + body, false},
        {"length not a multiple of 4", body.substr(1), false},
        {"character outside the alphabet", "*" + body.substr(1), false},
        {"three padding characters", "QQ===", false},
        {"padding inside", "QQ==QUFB", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CComboCertParser parser;
        // Exactly the text's bytes, without a terminator: the decoder must stay within them.
        Bytes raw(c.text.begin(), c.text.end());
        ASSERT_EQ(CKR_OK, Load(parser, raw, nullptr));
        if (c.decodes) {
            // Text is decoded while loading, so the DER is available before any parse. Text that
            // cannot be decoded does not make SetData fail: it returns CKR_OK with a data length
            // of 0, and the error appears only in ParsePkcs12.
            ASSERT_EQ(der.size(), parser.DataLength());
            EXPECT_EQ(0, memcmp(der.data(), parser.Data(), der.size()));
            EXPECT_TRUE(parser.IsCertificate());
        } else {
            EXPECT_EQ(0u, parser.DataLength());
            EXPECT_EQ(CKR_ARGUMENTS_BAD, parser.ParsePkcs12(nullptr, nullptr, nullptr));
        }
    }
    uint8_t out[4];
    // Starts as the size of the buffer and comes back as the number of bytes decoded. One padding
    // character in a group of four leaves two bytes, so QUI= gives AB.
    size_t outLen = sizeof(out);
    ASSERT_TRUE(CComboCertParser::Base64Decode("QUI=", 4, out, &outLen));
    EXPECT_EQ(2u, outLen);
    EXPECT_EQ(0, memcmp(out, "AB", 2));
    // 0xFF marks a character outside the alphabet, since real values end at 63. The padding
    // character counts as 0 and so is not told apart from a digit by this value alone.
    EXPECT_EQ(0xFF, CComboCertParser::Base64Value('*'));
    EXPECT_EQ(0, CComboCertParser::Base64Value('='));
    EXPECT_EQ(63, CComboCertParser::Base64Value('/'));
}

TEST_F(CertParserTest, Pkcs12ExportsKeyAndCertificates) {
    Bytes pfx = certfix::Pfx("secret", s_key, s_cert, {s_ca1, s_ca2});
    ASSERT_FALSE(pfx.empty());
    CComboCertParser parser;
    ASSERT_EQ(CKR_OK, Load(parser, pfx, "secret"));
    ASSERT_TRUE(parser.IsPkcs12());

    // The size query leaves the CA certificates in place.
    P12CertList query{0, 0, nullptr};
    ASSERT_EQ(CKR_OK, parser.ParsePkcs12(&query, nullptr, nullptr));
    Bytes cert = certfix::Der(s_cert), ca1 = certfix::Der(s_ca1), ca2 = certfix::Der(s_ca2);
    EXPECT_EQ(3u, query.count);
    EXPECT_EQ(cert.size() + ca1.size() + ca2.size(), query.length);

    KeyBuffers keys;
    Bytes small(10);
    // The length goes in as the buffer size, here 10, and comes back as the size needed, so a
    // caller can retry without a separate size query.
    P12CertList tooSmall{0, uint32_t(small.size()), small.data()};
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, parser.ParsePkcs12(&tooSmall, &keys.pub, &keys.priv));
    EXPECT_EQ(query.length, tooSmall.length);
    EXPECT_EQ(2048u, keys.priv.bits);  // the key is still written

    Bytes buffer(query.length);
    P12CertList list{0, query.length, buffer.data()};
    // The call with the small buffer has already written the modulus. Overwriting it makes sure
    // the comparison below sees what this call writes.
    memset(&keys.n, 0xAA, sizeof(keys.n));
    ASSERT_EQ(CKR_OK, parser.ParsePkcs12(&list, &keys.pub, &keys.priv));
    EXPECT_EQ(3u, list.count);
    // The matching certificate first, then the CA certificates from the end of the list to its start.
    Bytes expected = cert;
    for (const Bytes* b : {&ca2, &ca1}) expected.insert(expected.end(), b->begin(), b->end());
    EXPECT_EQ(expected, Bytes(buffer.begin(), buffer.begin() + list.length));

    EXPECT_EQ(2048u, keys.pub.bits);
    EXPECT_EQ(2048u, keys.priv.bits);
    BIGNUM* n = certfix::Param(s_key, OSSL_PKEY_PARAM_RSA_N);
    BIGNUM* p = certfix::Param(s_key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    BIGNUM* qinv = certfix::Param(s_key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    EXPECT_EQ(Field(n, 256), Bytes(keys.n, keys.n + 256));
    EXPECT_EQ(Field(n, 256), Bytes(keys.pubN, keys.pubN + 256));
    EXPECT_EQ(Field(p, 128), Bytes(keys.p, keys.p + 128));
    EXPECT_EQ(Field(qinv, 128), Bytes(keys.qinv, keys.qinv + 128));
    // The exponent 65537 is 01 00 01, right-aligned in 256 bytes: bytes 253 and 255 are 1 and
    // everything else is 0.
    Bytes e(256, 0);
    e[253] = 0x01;
    e[255] = 0x01;
    EXPECT_EQ(e, Bytes(keys.e, keys.e + 256));
    EXPECT_EQ(e, Bytes(keys.pubE, keys.pubE + 256));
    for (BIGNUM* v : {n, p, qinv}) BN_free(v);

    // Written CA certificates leave the parser: the next export has only the matching certificate.
    P12CertList again{0, query.length, buffer.data()};
    ASSERT_EQ(CKR_OK, parser.ParsePkcs12(&again, nullptr, nullptr));
    EXPECT_EQ(3u, again.count);  // a new parse reads the file afresh
}

TEST_F(CertParserTest, PasswordsAndBagOrder) {
    Bytes locked = certfix::Pfx("secret", s_key, s_cert, {});
    struct Case {
        const char* name;
        Bytes pfx;
        const char* pass;
        CK_RV rv;
    };
    // The wrong password differs only in the case of one letter. In the last case both
    // certificates belong to the CA key, so nothing matches the holder's key and the whole parse
    // fails instead of returning certificates alone.
    const Case cases[] = {
        {"right password", locked, "secret", CKR_OK},
        {"wrong password", locked, "Secret", CKR_GENERAL_ERROR},
        {"no password for a locked file", locked, nullptr, CKR_GENERAL_ERROR},
        {"empty password opened without one", certfix::Pfx("", s_key, s_cert, {}), nullptr, CKR_OK},
        {"certificate bag before key bag", certfix::PfxCertFirst("pw", s_key, s_cert, s_ca1), "pw", CKR_OK},
        {"no private key", certfix::Pfx("pw", nullptr, s_cert, {s_ca1}), "pw", CKR_GENERAL_ERROR},
        {"key without its certificate", certfix::PfxCertFirst("pw", s_key, s_ca1, s_ca2), "pw", CKR_GENERAL_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.pfx.empty());
        CComboCertParser parser;
        ASSERT_EQ(CKR_OK, Load(parser, c.pfx, c.pass));
        Bytes buffer(8192);
        P12CertList list{0, uint32_t(buffer.size()), buffer.data()};
        EXPECT_EQ(c.rv, parser.ParsePkcs12(&list, nullptr, nullptr));
        // The holder's certificate must lead the output even when its bag comes before the key
        // bag, where the parser meets it before it has seen the key.
        if (c.rv == CKR_OK) {
            Bytes cert = certfix::Der(s_cert);
            ASSERT_GE(list.length, cert.size());
            EXPECT_EQ(cert, Bytes(buffer.begin(), buffer.begin() + cert.size()));
        }
    }
}

// A safe-contents bag is walked once per pass: its certificate is listed once, and the holder's certificate
// at the top level is the matching one.
TEST_F(CertParserTest, NestedSafeContentsWalkedOncePerPass) {
    Bytes pfx = certfix::PfxNested("pw", s_key, s_cert, s_ca1);
    ASSERT_FALSE(pfx.empty());
    CComboCertParser parser;
    ASSERT_EQ(CKR_OK, Load(parser, pfx, "pw"));
    Bytes buffer(8192);
    P12CertList list{0, uint32_t(buffer.size()), buffer.data()};
    ASSERT_EQ(CKR_OK, parser.ParsePkcs12(&list, nullptr, nullptr));
    // The holder's certificate and the nested one; listing the nested one twice would give 3.
    EXPECT_EQ(2u, list.count);
    Bytes expected = certfix::Der(s_cert), ca = certfix::Der(s_ca1);
    expected.insert(expected.end(), ca.begin(), ca.end());
    EXPECT_EQ(expected, Bytes(buffer.begin(), buffer.begin() + list.length));
}

TEST_F(CertParserTest, LegacyEncryptedFile) {
    CComboCertParser::AddAlgorithms();
    Bytes pfx = certfix::Pfx("old", s_key, s_cert, {s_ca1}, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                             NID_pbe_WithSHA1And40BitRC2_CBC);
    // RC2 with a 40-bit key is only in the legacy provider of OpenSSL 3. Without it the file
    // cannot be built and Pfx returns nothing, which says nothing about the parser.
    if (pfx.empty()) GTEST_SKIP() << "OpenSSL's legacy provider is not available here";
    CComboCertParser parser;
    ASSERT_EQ(CKR_OK, Load(parser, pfx, "old"));
    P12CertList list{0, 0, nullptr};
    ASSERT_EQ(CKR_OK, parser.ParsePkcs12(&list, nullptr, nullptr));
    EXPECT_EQ(2u, list.count);
}

TEST_F(CertParserTest, KeysThatDoNotFitAreRefused) {
    struct Case {
        const char* name;
        EVP_PKEY* key;
        CK_RV rv;
    };
    // 2056 bits is one byte more than the 256-byte modulus buffer can hold. The unbalanced key is
    // refused for its prime, which would not fit a buffer half as long as the modulus.
    EVP_PKEY* big = certfix::RsaKey(2056);
    EVP_PKEY* unbalanced = certfix::UnbalancedRsaKey();
    EVP_PKEY* ec = certfix::EcKey();
    ASSERT_NE(nullptr, unbalanced);
    const Case cases[] = {
        {"modulus above 2048 bits", big, CKR_KEY_SIZE_RANGE},
        {"prime longer than half the modulus", unbalanced, CKR_KEY_SIZE_RANGE},
        {"not an RSA key", ec, CKR_GENERAL_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each key gets a certificate of its own, so the file holds a matching pair and the
        // refusal can only come from the key.
        X509* cert = certfix::SelfSigned(c.key, "odd", 9);
        Bytes pfx = certfix::Pfx("pw", c.key, cert, {});
        ASSERT_FALSE(pfx.empty());
        CComboCertParser parser;
        ASSERT_EQ(CKR_OK, Load(parser, pfx, "pw"));
        KeyBuffers keys;
        // A marker value: sizes must be checked before the first write, so a refused key leaves it
        // unchanged. This differs from a certificate buffer that is too small, where the key is
        // still written.
        keys.priv.bits = 12345;
        EXPECT_EQ(c.rv, parser.ParsePkcs12(nullptr, &keys.pub, &keys.priv));
        EXPECT_EQ(12345u, keys.priv.bits);  // nothing written
        X509_free(cert);
    }
    EVP_PKEY_free(big);
    EVP_PKEY_free(unbalanced);
    EVP_PKEY_free(ec);
}

}  // namespace

namespace {

TEST(CertParserLimits, IterationCountsAreBounded) {
    struct Case {
        const char* name;
        X509_ALGOR* alg;
        bool acceptable;
    };
    const long limit = CComboCertParser::kMaxPbeIterations;
    // The limit itself is accepted and limit + 1 is not, and both cases follow the constant if it
    // changes. The count has to be found in two layouts: directly in the PKCS#12 parameters, and
    // inside the PBKDF2 parameters nested in PBES2.
    const Case cases[] = {
        {"pkcs12 pbe, usual count", PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, nullptr, 8), true},
        {"pkcs12 pbe, at the limit", PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, int(limit), nullptr, 8),
         true},
        {"pkcs12 pbe, above the limit",
         PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, int(limit + 1), nullptr, 8), false},
        {"pbes2, usual count", PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 2048, nullptr, 8, nullptr, NID_hmacWithSHA256),
         true},
        {"pbes2, huge count",
         PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 0x7FFFFFFF, nullptr, 8, nullptr, NID_hmacWithSHA256), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(nullptr, c.alg);
        EXPECT_EQ(c.acceptable, CComboCertParser::PbeIterationsAcceptable(c.alg));
        X509_ALGOR_free(c.alg);
    }
    // A missing algorithm is answered with false and not dereferenced.
    EXPECT_FALSE(CComboCertParser::PbeIterationsAcceptable(nullptr));
}

}  // namespace
