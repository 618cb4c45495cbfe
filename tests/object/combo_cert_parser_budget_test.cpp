// What a hostile PKCS#12 file may cost the certificate container parser: its size, the derivations it
// makes the parser run, and their total work.
#include <gtest/gtest.h>

#include <cstring>

#include "test_support/cert_fixtures.h"
#include "object/combo_cert_parser.h"

using certfix::Bytes;

namespace {

const char kPass[] = "pw";
const unsigned char kKeyId[4] = {1, 2, 3, 4};

// The key and both certificates are made once per suite, since RSA key generation is slow. Holder
// and issuer are signed with the same key, so what sets the holder apart in the built files is the
// local key id that File puts on its bag.
class CertParserBudget : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_key = certfix::RsaKey(1024);
        s_cert = certfix::SelfSigned(s_key, "holder", 1);
        s_ca = certfix::SelfSigned(s_key, "issuer", 2);
    }
    static void TearDownTestSuite() {
        X509_free(s_cert);
        X509_free(s_ca);
        EVP_PKEY_free(s_key);
    }

    // Each call uses a fresh parser, so neither data nor counted work carries over between files.
    // The null key outputs ask for no key material, yet the parser still has to open the key, as
    // the scrypt key case below shows.
    static CK_RV Parse(const Bytes& pfx, P12CertList* certs = nullptr) {
        CComboCertParser parser;
        EXPECT_EQ(CKR_OK, parser.SetData(pfx.data(), uint32_t(pfx.size()), kPass, uint32_t(strlen(kPass))));
        return parser.ParsePkcs12(certs, nullptr, nullptr);
    }

    // A plain safe with the key and its certificate, then the given safes; the MAC costs one iteration.
    static Bytes File(PKCS12_SAFEBAG* keyBag, const std::vector<PKCS7*>& more) {
        STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
        // The same four-byte id goes on the key bag and on the holder's certificate bag, which is
        // how PKCS#12 ties a key to its certificate.
        PKCS12_add_localkeyid(keyBag, const_cast<unsigned char*>(kKeyId), 4);
        sk_PKCS12_SAFEBAG_push(bags, keyBag);
        PKCS12_SAFEBAG* certBag = PKCS12_add_cert(&bags, s_cert);
        PKCS12_add_localkeyid(certBag, const_cast<unsigned char*>(kKeyId), 4);
        STACK_OF(PKCS7)* safes = nullptr;
        // The nid -1 makes OpenSSL store this safe as plain data, so it adds no derivation, and
        // the null stack is allocated by the call.
        PKCS12_add_safe(&safes, bags, -1, 0, nullptr);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        for (PKCS7* p7 : more) sk_PKCS7_push(safes, p7);
        PKCS12* p12 = PKCS12_add_safes(safes, 0);
        sk_PKCS7_pop_free(safes, PKCS7_free);
        PKCS12_set_mac(p12, kPass, -1, nullptr, 0, 1, nullptr);
        return certfix::Pkcs12Der(p12);
    }
    static PKCS12_SAFEBAG* PlainKeyBag() {
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(s_key);
        // The bag takes over p8, so it is not freed here, unlike in ShroudedKeyBag, where p8 is
        // only the input to the encryption.
        return PKCS12_SAFEBAG_create0_p8inf(p8);
    }
    static PKCS12_SAFEBAG* ShroudedKeyBag(X509_ALGOR* alg) {
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(s_key);
        // On success sig owns alg, and the bag then owns sig, so the caller must not free the
        // algorithm.
        X509_SIG* sig = PKCS8_set0_pbe(kPass, -1, p8, alg);
        PKCS8_PRIV_KEY_INFO_free(p8);
        return PKCS12_SAFEBAG_create0_pkcs8(sig);
    }
    // An encrypted safe holding the CA certificate, encrypted as alg says.
    static PKCS7* EncryptedSafe(X509_ALGOR* alg) {
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        PKCS12_add_cert(&bags, s_ca);
        PKCS7* p7 = PKCS7_new();
        PKCS7_set_type(p7, NID_pkcs7_encrypted);
        PKCS7_ENC_CONTENT* content = p7->d.encrypted->enc_data;
        // Setting the type fills in an empty algorithm and content. Both are released before being
        // replaced, and from here alg belongs to p7.
        X509_ALGOR_free(content->algorithm);
        content->algorithm = alg;
        ASN1_OCTET_STRING_free(content->enc_data);
        content->enc_data = PKCS12_item_i2d_encrypt(alg, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), kPass, -1, bags, 1);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        return p7;
    }
    static X509_ALGOR* Scrypt() { return PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 1024, 8, 1); }
    static X509_ALGOR* Pbkdf2() {
        return PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 2048, nullptr, 0, nullptr, NID_hmacWithSHA256);
    }

    static EVP_PKEY* s_key;
    static X509* s_cert;
    static X509* s_ca;
};

EVP_PKEY* CertParserBudget::s_key = nullptr;
X509* CertParserBudget::s_cert = nullptr;
X509* CertParserBudget::s_ca = nullptr;

TEST_F(CertParserBudget, OversizeFileIsNotRead) {
    Bytes big(CComboCertParser::kMaxPkcs12Length + 1, 0);
    // Tag 0x30 with length form 0x83 takes three length bytes, 04 00 00, or 262144; then comes the
    // INTEGER 3, the PFX version. This is enough for IsPkcs12 to say yes, so the refusal below
    // comes from the size and not from the kind.
    const uint8_t head[] = {0x30, 0x83, 0x04, 0x00, 0x00, 0x02, 0x01, 0x03};  // a PFX by its first bytes
    std::memcpy(big.data(), head, sizeof head);
    CComboCertParser parser;
    ASSERT_EQ(CKR_OK, parser.SetData(big.data(), uint32_t(big.size()), kPass, 2));
    ASSERT_TRUE(parser.IsPkcs12());
    EXPECT_EQ(CKR_DATA_LEN_RANGE, parser.ParsePkcs12(nullptr, nullptr, nullptr));
}

// Only the PKCS#5 and PKCS#12 derivations run, each with its work counted; scrypt, which the count
// cannot bound, is refused wherever it stands.
TEST_F(CertParserBudget, OnlyCountedDerivationsRun) {
    struct Work {
        const char* name;
        X509_ALGOR* alg;
        bool runs;
        uint64_t work;
    };
    // Triple DES needs 24 key bytes, two SHA-1 blocks of 20, plus one block for the IV: 3 * 2048 =
    // 6144. PBKDF2 counts two hashes per HMAC: a 32-byte key is one SHA-256 block, 2 * 2048 =
    // 4096, but two SHA-1 blocks, 2 * 1000 * 2 = 4000.
    const Work works[] = {
        {"pkcs12 3-key triple DES", PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, nullptr, 8), true,
         3 * 2048},
        {"pkcs5 v1 DES", PKCS5_pbe_set(NID_pbeWithSHA1AndDES_CBC, 100, nullptr, 8), true, 100},
        {"pbkdf2 sha256, one block", Pbkdf2(), true, 2 * 2048},
        {"pbkdf2 sha1, two blocks", PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 1000, nullptr, 0, nullptr, NID_hmacWithSHA1),
         true, 2 * 1000 * 2},
        {"scrypt", Scrypt(), false, 0},
        {"not a derivation", PKCS5_pbe_set(NID_sha256, 1, nullptr, 8), false, 0},
    };
    for (const auto& w : works) {
        SCOPED_TRACE(w.name);
        ASSERT_NE(nullptr, w.alg);
        uint64_t work = 0;
        EXPECT_EQ(w.runs, CComboCertParser::DerivationWork(w.alg, &work));
        EXPECT_EQ(w.work, work);
        X509_ALGOR_free(w.alg);
    }

    struct FileCase {
        const char* name;
        Bytes pfx;
        CK_RV rv;
    };
    // The pbkdf2 and scrypt files of each pair differ only in the derivation, so the error can be
    // laid to scrypt, once in a safe and once in a key bag.
    const FileCase files[] = {
        {"safe under pbkdf2", File(PlainKeyBag(), {EncryptedSafe(Pbkdf2())}), CKR_OK},
        {"safe under scrypt", File(PlainKeyBag(), {EncryptedSafe(Scrypt())}), CKR_GENERAL_ERROR},
        {"key under pbkdf2", File(ShroudedKeyBag(Pbkdf2()), {}), CKR_OK},
        {"key under scrypt", File(ShroudedKeyBag(Scrypt()), {}), CKR_GENERAL_ERROR},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        ASSERT_FALSE(f.pfx.empty());
        EXPECT_EQ(f.rv, Parse(f.pfx));
    }
}

// The work of one parse is counted over all its derivations, each safe decrypted once: four safes of
// 600 000 each fit (they would not if each were decrypted in both passes), thirty-two do not.
TEST_F(CertParserBudget, TotalWorkIsBounded) {
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    PKCS12_add_cert(&bags, s_ca);
    PKCS7* safe = PKCS12_pack_p7encdata(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, kPass, -1, nullptr, 8, 200000, bags);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    ASSERT_NE(nullptr, safe);
    const uint64_t perSafe = 3 * 200000;
    // File frees the safes it is given, so each one must be a separate duplicate; the original
    // stays with the test until its end.
    auto copies = [&](int n) {
        std::vector<PKCS7*> out;
        for (int i = 0; i < n; ++i) out.push_back(PKCS7_dup(safe));
        return out;
    };
    // These bounds keep the test meaningful if the limit is changed: it must lie between 4 *
    // 600000 = 2400000, one decryption per safe, and 8 * 600000 = 4800000, two per safe.
    ASSERT_LT(4 * perSafe, CComboCertParser::kMaxDerivationWork);
    ASSERT_GT(8 * perSafe, CComboCertParser::kMaxDerivationWork);
    P12CertList list{0, 0, nullptr};
    EXPECT_EQ(CKR_OK, Parse(File(PlainKeyBag(), copies(4)), &list));
    // The holder's certificate plus one from each of the four safes: equal certificates are
    // counted separately, not merged.
    EXPECT_EQ(5u, list.count);
    EXPECT_EQ(CKR_GENERAL_ERROR, Parse(File(PlainKeyBag(), copies(32))));
    PKCS7_free(safe);
}

}  // namespace
