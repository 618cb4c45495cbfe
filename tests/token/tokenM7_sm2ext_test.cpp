// SM2 on-token hashing, session-key import and key-pair writing: chained hash pieces and the digest against an
// independent SM3(Z || M), the import command's bounds, and a key pair written under an imported session key
// that then signs on the token.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "model_driver.h"
#include "skf.h"
#include "test_support/openssl_oracle.h"

using namespace cmdtest2;
using namespace vtoken::model;

namespace {

constexpr uint8_t kKey = 0x05;

void LoggedIn(Driver& t) {
    ASSERT_EQ(CKR_OK, cmdtest::SelectSampleApp(t));
    SetVerified(t.model, "sec.user", kSampleAppPath);
    t.ClearTrace();
}

void GenerateOnToken(Driver& t, uint8_t key, uint8_t point[64]) {
    ASSERT_EQ(CKR_OK, t.SM2GenKeyPair(key, key, 256, 0x19));
    uint32_t len = 64;
    ASSERT_EQ(CKR_OK, t.SM2ReadPubKey(key, 0x19, point, &len));
    ASSERT_EQ(64u, len);
    t.ClearTrace();
}

// Cipher records of these tests keep 16 spare bytes behind the ciphertext.
constexpr size_t kRecordSpare = 16;

using cmdtest::AsCipher;

}  // namespace

TEST(TokenSm2Ext, HashOnTheTokenInChainedPieces) {
    Driver t;
    LoggedIn(t);
    uint8_t point[64];
    GenerateOnToken(t, kKey, point);

    const std::vector<uint8_t> msg = Pattern(4500, 1);
    ASSERT_EQ(CKR_OK, t.SM2HashInit(kKey));
    ASSERT_EQ(CKR_OK, t.SM2HashUpdate(msg.data(), 4500));
    uint8_t digest[64];
    uint32_t digestLen = 0;
    ASSERT_EQ(CKR_OK, t.SM2HashFinal(nullptr, &digestLen));  // the token closed its chain with this query
    EXPECT_EQ(32u, digestLen);
    ASSERT_EQ(5u, t.sent.size());
    EXPECT_EQ("00 22 41 B6 07 80 01 42 84 02 05 19", t.sent[0]);
    EXPECT_EQ("10 2A 90 80 00 07 D0 " + ToHex(msg.data(), 2000) + " 20", t.sent[1]);
    EXPECT_EQ("10 2A 90 80 00 07 D0 " + ToHex(msg.data() + 2000, 2000) + " 20", t.sent[2]);
    EXPECT_EQ("10 2A 90 80 00 01 F4 " + ToHex(msg.data() + 4000, 500) + " 20", t.sent[3]);
    EXPECT_EQ("00 2A 90 80 00", t.sent[4]);

    ASSERT_EQ(CKR_OK, t.SM2HashInit(kKey));
    ASSERT_EQ(CKR_OK, t.SM2HashUpdate(msg.data(), 1234));
    ASSERT_EQ(CKR_OK, t.SM2HashUpdate(msg.data() + 1234, 4500 - 1234));
    digestLen = 16;
    EXPECT_EQ(uint32_t(CKR_BUFFER_TOO_SMALL), t.SM2HashFinal(digest, &digestLen));
    EXPECT_EQ(16u, digestLen);
    ASSERT_EQ(CKR_OK, t.SM2HashUpdate(msg.data(), 0));  // an empty piece is one command without data
    EXPECT_EQ("10 2A 90 80 20", t.sent.back());
    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.SM2HashInit(kKey));
    ASSERT_EQ(CKR_OK, t.SM2HashUpdate(msg.data(), 4500));
    digestLen = sizeof(digest);
    ASSERT_EQ(CKR_OK, t.SM2HashFinal(digest, &digestLen));
    ASSERT_EQ(32u, digestLen);
    EXPECT_EQ(qvtest::Sm2E(point, msg), std::vector<uint8_t>(digest, digest + 32));

    t.AnswerNext(0x6A88, "10 2A");
    EXPECT_EQ(uint32_t(CKR_DEVICE_ERROR), t.SM2HashUpdate(msg.data(), 4500));
    t.AnswerNext(0x6985, "00 22");
    EXPECT_EQ(uint32_t(CKR_DEVICE_ERROR), t.SM2HashInit(kKey));
}

TEST(TokenSm2Ext, SessionKeyImportCommandAndBounds) {
    Driver t;
    std::vector<uint8_t> tokenOrder = Pattern(96 + 16, 2);
    std::vector<uint8_t> rec = cmdtest::CipherRecord(tokenOrder, kRecordSpare);
    struct AlgCase {
        uint32_t alg;
        const char* cla;
    };
    for (const AlgCase& c : {AlgCase{SGD_SM1_ECB, "00"}, AlgCase{SGD_SSF33_ECB, "80"}, AlgCase{SGD_SMS4_ECB, "C0"}}) {
        SCOPED_TRACE(c.cla);
        t.ClearTrace();
        t.AnswerNext(0x9000);
        EXPECT_EQ(uint32_t(CKR_OK), t.SM2ImportSessionKey(kKey, c.alg, AsCipher(rec), 0));
        EXPECT_EQ(std::string(c.cla) + " D0 05 19 70 " + ToHex(tokenOrder), t.sent.at(0));
    }
    t.ClearTrace();
    EXPECT_EQ(uint32_t(CKR_MECHANISM_INVALID), t.SM2ImportSessionKey(kKey, 0x102, AsCipher(rec), 0));
    EXPECT_EQ(uint32_t(SAR_INVALIDPARAMERR), t.SM2ImportSessionKey(kKey, SGD_SMS4_ECB, nullptr, 0));
    // CipherLen 160 would need Lc 256: refused before anything is built or sent.
    std::vector<uint8_t> big = cmdtest::CipherRecord(Pattern(96 + 160, 3), kRecordSpare);
    EXPECT_EQ(uint32_t(SAR_INVALIDPARAMERR), t.SM2ImportSessionKey(kKey, SGD_SMS4_ECB, AsCipher(big), 0));
    uint32_t huge = 0xFFFFFFF0u;
    std::memcpy(&rec[160], &huge, 4);
    EXPECT_EQ(uint32_t(SAR_INVALIDPARAMERR), t.SM2ImportSessionKey(kKey, SGD_SMS4_ECB, AsCipher(rec), 0));
    ECCPUBLICKEYBLOB pub = {};
    uint8_t priv[64] = {0};
    EXPECT_EQ(uint32_t(SAR_INVALIDPARAMERR), t.SM2WriteKeyPair(kKey, nullptr, 64, &pub));
    EXPECT_EQ(uint32_t(SAR_INVALIDPARAMERR), t.SM2WriteKeyPair(kKey, priv, 64, nullptr));
    EXPECT_TRUE(t.sent.empty());

    std::vector<uint8_t> max = cmdtest::CipherRecord(Pattern(96 + 159, 4), kRecordSpare);
    t.AnswerNext(0x6A80);
    EXPECT_EQ(uint32_t(CKR_DEVICE_ERROR), t.SM2ImportSessionKey(kKey, SGD_SMS4_ECB, AsCipher(max), 0));
    EXPECT_EQ("C0 D0 05 19 FF", t.sent.at(0).substr(0, 14));
}

// The import of an ECC key pair: a session key SM2-encrypted to a token key, then the new pair's private value
// enciphered under it. The written pair signs on the token.
TEST(TokenSm2Ext, WrittenKeyPairSignsOnTheToken) {
    Driver t;
    LoggedIn(t);
    uint8_t point[64];
    GenerateOnToken(t, kKey, point);

    const std::vector<uint8_t> session = FromHex("10 32 54 76 98 BA DC FE 01 23 45 67 89 AB CD EF");
    std::vector<uint8_t> tokenOrder;
    ASSERT_TRUE(Sm2EncryptTokenOrder(point, point + 32, session.data(), session.size(), tokenOrder));
    std::vector<uint8_t> rec = cmdtest::CipherRecord(tokenOrder, kRecordSpare);
    ASSERT_EQ(CKR_OK, t.SM2ImportSessionKey(kKey, SGD_SMS4_ECB, AsCipher(rec), 0));

    Sm2KeyFile fresh;
    ASSERT_TRUE(Sm2Generate(fresh));
    std::vector<uint8_t> field(32, 0);
    field.insert(field.end(), fresh.d, fresh.d + 32);
    std::vector<uint8_t> protectedPart = OsslCipher(EVP_sm4_ecb(), session, nullptr, field, true);
    ECCPUBLICKEYBLOB pub = {};
    pub.BitLen = 256;
    std::memcpy(pub.XCoordinate + 32, fresh.x, 32);
    std::memcpy(pub.YCoordinate + 32, fresh.y, 32);
    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.SM2WriteKeyPair(6, protectedPart.data(), 64, &pub));
    EXPECT_EQ("00 D4 06 1A 80 " + ToHex(protectedPart) + " " + ToHex(fresh.x, 32) + " " + ToHex(fresh.y, 32),
              t.sent.at(0));

    uint8_t digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = uint8_t(0xA0 + i);
    ECCSIGNATUREBLOB sig = {};
    ASSERT_EQ(CKR_OK, t.SM2SignHash(6, digest, 32, &sig));
    uint8_t rs[64];
    std::memcpy(rs, sig.r + 32, 32);
    std::memcpy(rs + 32, sig.s + 32, 32);
    EXPECT_TRUE(Sm2VerifyDigest(fresh.x, fresh.y, digest, 32, rs));

    // A private value that does not belong to the public point is refused.
    pub.XCoordinate[40] ^= 1;
    EXPECT_EQ(uint32_t(CKR_DEVICE_ERROR), t.SM2WriteKeyPair(7, protectedPart.data(), 64, &pub));
}
