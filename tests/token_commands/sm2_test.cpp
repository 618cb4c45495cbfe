// SM2 commands: generation on the token, the public point, a digest signed on the token and verified with
// OpenSSL, host encryption and on-token decryption, the bounds on the caller's lengths and the external
// commands' status words.
#include <gtest/gtest.h>

#include "model_token.h"
#include "share/SM2/sm2_soft.h"
#include "skf.h"

using namespace cmdtest;
using namespace vtoken::model;

namespace {

// Drives the SM2 commands that use a key stored on the token, and checks both the exact commands
// sent and the results. Tests that generate, sign or decrypt first call LoggedIn, then look at
// t.sent and confirm the outcome with OpenSSL or software SM2, or by reading the key from the
// model's state. Forced answers from AnswerNext and ReplyNext cover the failure paths. Bad
// arguments must be refused before anything is sent, which the tests prove with an empty trace.
constexpr uint8_t kKey = 0x05;

// The sample application selected and the user's security state set, as after a login.
void LoggedIn(ModelToken& t) {
    // A failed ASSERT returns from this helper alone; the calling test goes on.
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    SetVerified(t.model, "sec.user", kSampleAppPath);
    // Drops the selection commands, so a test can compare t.sent as a whole or by index from zero.
    t.ClearTrace();
}

}  // namespace

TEST(TokenSm2, GenerateReadSignAndVerify) {
    ModelToken t;
    LoggedIn(t);
    ASSERT_EQ(CKR_OK, t.SM2GenKeyPair(kKey, kKey, 256, 0x19));
    // Comparing the whole list also proves that generation takes exactly these two commands, in
    // this order.
    EXPECT_EQ((std::vector<std::string>{"00 22 01 B8 04 83 02 05 19", "00 46 00 01 02 01 00"}), t.sent);

    t.ClearTrace();
    uint8_t point[64];
    uint32_t pointLen = sizeof(point);
    ASSERT_EQ(CKR_OK, t.SM2ReadPubKey(kKey, 0x19, point, &pointLen));
    // The command carries the call's arguments in reverse order, 19 before 05; the last byte, 40,
    // is the 64 bytes of X and Y.
    EXPECT_EQ("80 E6 19 05 40", t.sent.at(0));
    ASSERT_EQ(64u, pointLen);
    Sm2KeyFile stored;
    // Reads the key file from the model's state, so the point is checked against what was stored
    // and not against another command's answer.
    ASSERT_TRUE(LoadSm2Key(t.model.State(), kSampleAppPath, kKey, stored));
    EXPECT_EQ(0, std::memcmp(point, stored.x, 32));
    EXPECT_EQ(0, std::memcmp(point + 32, stored.y, 32));

    uint8_t digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = uint8_t(i * 11);
    t.ClearTrace();
    ECCSIGNATUREBLOB sig;
    // A non-zero fill, so the zero upper halves checked below must come from SM2SignHash.
    std::memset(&sig, 0xAA, sizeof(sig));
    ASSERT_EQ(CKR_OK, t.SM2SignHash(kKey, digest, 32, &sig));
    ASSERT_EQ(3u, t.sent.size());
    // Signing takes three steps that build on each other: choose key 05, hand over the 32-byte
    // digest (Lc 20), then ask for the signature with no data.
    EXPECT_EQ("00 22 41 B6 07 80 01 42 83 02 05 11", t.sent[0]);
    EXPECT_EQ("00 2A 90 81 20 " + Hex(digest, 32), t.sent[1]);
    EXPECT_EQ("00 2A 9E 00 00", t.sent[2]);
    EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(sig.r, sig.r + 32));
    EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(sig.s, sig.s + 32));
    uint8_t rs[64];
    std::memcpy(rs, sig.r + 32, 32);
    std::memcpy(rs + 32, sig.s + 32, 32);
    EXPECT_TRUE(Sm2VerifyDigest(point, point + 32, digest, 32, rs));  // OpenSSL's SM2
    EXPECT_EQ(1, Sm2SoftVerify(point, digest, 32, rs));                // the library's software SM2
    // Changing one digest bit must make both verifiers fail; otherwise their acceptance above
    // would prove little.
    digest[0] ^= 1;
    EXPECT_FALSE(Sm2VerifyDigest(point, point + 32, digest, 32, rs));
    EXPECT_EQ(0, Sm2SoftVerify(point, digest, 32, rs));
}

TEST(TokenSm2, PublicPointAnswerConvention) {
    ModelToken t;
    uint8_t point[64];
    uint32_t len = 32;
    // The command is sent even though the 32-byte buffer is too small, and the length word is not
    // raised to 64. A caller learns the size by passing a null buffer, as below.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, t.SM2ReadPubKey(0x1F, 0x19, point, &len));
    EXPECT_EQ("80 E6 19 1F 40", t.sent.at(0));
    EXPECT_EQ(32u, len);
    ASSERT_EQ(CKR_OK, t.SM2ReadPubKey(0x1F, 0x19, nullptr, &len));
    EXPECT_EQ(64u, len);
    // len is 64 after the query above, so the buffer is large enough and the error comes from the
    // token's status.
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ReadPubKey(0x0E, 0x19, point, &len));  // no such key file: 6A88
}

TEST(TokenSm2, SignatureAnswerMustBe64Bytes) {
    ModelToken t;
    LoggedIn(t);
    uint8_t digest[32] = {1};
    ECCSIGNATUREBLOB sig;
    // Replaces the answer to the last signing command with 63 bytes and a success status, one byte
    // short of r and s.
    t.ReplyNext(Hex(std::vector<uint8_t>(63, 0x11)) + " 90 00", "00 2A 9E");
    EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2SignHash(0x1F, digest, 32, &sig));
    // A null signature record gives the same code as an answer of the wrong size.
    EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2SignHash(0x1F, digest, 32, nullptr));
    // The refusal now hits the digest step, ahead of the signing command.
    t.AnswerNext(0x6982, "00 2A 90");
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2SignHash(0x1F, digest, 32, &sig));
    t.ClearTrace();
    // Empty, overlong and null digests are argument errors. The trace was cleared just before, so
    // its being empty afterwards shows that not even the key selection went out.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SM2SignHash(0x1F, digest, 0, &sig));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SM2SignHash(0x1F, digest, 200, &sig));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SM2SignHash(0x1F, nullptr, 32, &sig));
    EXPECT_TRUE(t.sent.empty());
}

TEST(TokenSm2, HostEncryptionTokenDecryption) {
    ModelToken t;
    LoggedIn(t);
    ASSERT_EQ(CKR_OK, t.SM2GenKeyPair(kKey, kKey, 256, 0x19));
    Sm2KeyFile key;
    ASSERT_TRUE(LoadSm2Key(t.model.State(), kSampleAppPath, kKey, key));

    // lc is the expected length field for the plaintext plus 96 bytes of point and check value: 16
    // gives 112 = 70, 1 gives 97 = 61. 200 gives 296 = 0x128, above the 255 of a short length, so
    // the extended form 00 01 28 is used.
    struct Case { size_t len; const char* lc; };
    const Case cases[] = {{16, "70"}, {200, "00 01 28"}, {1, "61"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<uint8_t> plain(c.len);
        for (size_t i = 0; i < c.len; ++i) plain[i] = uint8_t(i + 1);
        std::vector<uint8_t> tokenOrder;
        ASSERT_TRUE(Sm2EncryptTokenOrder(key.x, key.y, plain.data(), plain.size(), tokenOrder));
        std::vector<uint8_t> rec = CipherRecord(tokenOrder);
        t.ClearTrace();
        // Eight bytes more than needed, so outLen matches c.len only if the call writes the real
        // length back.
        std::vector<uint8_t> out(c.len + 8);
        uint32_t outLen = static_cast<uint32_t>(out.size());
        ASSERT_EQ(CKR_OK, t.SM2Decrypt(kKey, AsCipher(rec), out.data(), &outLen));
        ASSERT_EQ(2u, t.sent.size());
        EXPECT_EQ("00 22 81 B8 07 80 01 83 83 02 05 11", t.sent[0]);
        EXPECT_EQ(std::string("00 2A 80 86 ") + c.lc + " " + Hex(tokenOrder), t.sent[1]);
        ASSERT_EQ(c.len, outLen);
        EXPECT_EQ(plain, std::vector<uint8_t>(out.begin(), out.begin() + long(c.len)));
    }

    // Plaintext length word too small: reported, nothing copied.
    std::vector<uint8_t> plain(16, 0x5A), tokenOrder;
    ASSERT_TRUE(Sm2EncryptTokenOrder(key.x, key.y, plain.data(), 16, tokenOrder));
    std::vector<uint8_t> rec = CipherRecord(tokenOrder);
    uint8_t small[8] = {0};
    uint32_t smallLen = sizeof(small);
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, t.SM2Decrypt(kKey, AsCipher(rec), small, &smallLen));
    // Unlike SM2ReadPubKey, this command raises the length word to the size needed, here from 8 to
    // 16.
    EXPECT_EQ(16u, smallLen);
    EXPECT_EQ(std::vector<uint8_t>(8, 0), std::vector<uint8_t>(small, small + 8));
    uint32_t lenOnly = 0;
    EXPECT_EQ(CKR_OK, t.SM2Decrypt(kKey, AsCipher(rec), nullptr, &lenOnly));
    EXPECT_EQ(16u, lenOnly);
    // A tampered check value is refused by the token.
    rec[130] ^= 1;
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2Decrypt(kKey, AsCipher(rec), small, &smallLen));
}

TEST(TokenSm2, SoftwareEncryptionTokenDecryption) {
    ModelToken t;
    LoggedIn(t);
    uint8_t point[64];
    uint32_t pointLen = sizeof(point);
    ASSERT_EQ(CKR_OK, t.SM2GenKeyPair(kKey, kKey, 256, 0x19));
    ASSERT_EQ(CKR_OK, t.SM2ReadPubKey(kKey, 0x19, point, &pointLen));
    // 300 bytes make 396 with the point and check value, which again needs the extended length;
    // the shorter ones fit the one-byte form.
    for (uint32_t len : {1u, 16u, 32u, 300u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> plain(len);
        for (uint32_t i = 0; i < len; ++i) plain[i] = uint8_t(i ^ 0x5C);
        std::vector<uint8_t> c(len + 97);
        // The return value is the ciphertext size: 97 bytes more than the plaintext, counting the
        // leading 04.
        ASSERT_EQ(int(len + 97), Sm2SoftEncrypt(point, plain.data(), len, c.data()));
        // C1 without its 04, then C2 and C3: the token order.
        std::vector<uint8_t> rec = CipherRecord(std::vector<uint8_t>(c.begin() + 1, c.end()));
        std::vector<uint8_t> out(len);
        uint32_t outLen = len;
        ASSERT_EQ(CKR_OK, t.SM2Decrypt(kKey, AsCipher(rec), out.data(), &outLen));
        EXPECT_EQ(plain, out);
    }
}

TEST(TokenSm2, CallerCipherLengthIsBoundedBeforeAnythingIsBuilt) {
    ModelToken t;
    // Room for 16 cipher bytes; the loop changes just the length claimed at offset 160, so a call
    // that believed it would read past the record.
    std::vector<uint8_t> rec(164 + 16, 0);
    // In 32 bits, 0xFFFFFFA0 + 96 wraps to 0 and 0xFFFFFFFF + 96 to 95, so a limit tested after
    // the addition would let both through. 70000 is beyond a 16-bit length; 5000 is not, but must
    // be refused too.
    for (uint32_t bad : {0u, 0xFFFFFFA0u, 0xFFFFFFFFu, 70000u, 5000u}) {
        SCOPED_TRACE(bad);
        std::memcpy(&rec[160], &bad, 4);
        uint8_t out[16];
        uint32_t outLen = sizeof(out);
        EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SM2Decrypt(kKey, AsCipher(rec), out, &outLen));
    }
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SM2Decrypt(kKey, nullptr, nullptr, nullptr));
    ECCPUBLICKEYBLOB pub{};
    ECCCIPHERBLOB* cipher = reinterpret_cast<ECCCIPHERBLOB*>(rec.data());
    std::vector<uint8_t> big(400);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SM2ExtEncrypt(&pub, big.data(), 300, cipher));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SM2ExtOperation(&pub, big.data(), 300, big.data(), nullptr));
    ECCSIGNATUREBLOB sig{};
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SM2ExtVerify(&pub, big.data(), 200, &sig));
    // The trace is not cleared in this test, so this covers the loop and the external commands
    // together.
    EXPECT_TRUE(t.sent.empty());
}

// Odd answers to the external commands (their working paths run against the token in sm2_ext_test.cpp).
TEST(TokenSm2, ExternalCommandsOddAnswers) {
    ModelToken t;
    ECCPUBLICKEYBLOB pub{};
    for (int i = 0; i < 32; ++i) {
        pub.XCoordinate[32 + i] = uint8_t(0x10 + i);
        pub.YCoordinate[32 + i] = uint8_t(0x40 + i);
    }
    ECCSIGNATUREBLOB sig{};
    const uint8_t data[4] = {1, 2, 3, 4};
    t.AnswerNext(0x6A80, "80 74 01 00");
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtVerify(&pub, data, 4, &sig));  // only 6F08 means a failed signature
    // Lc 84 is 132 bytes: point 64, signature 64, data 4. The comparison stops after X: the header
    // takes 15 characters with its spaces, and 32 bytes take 32 * 3 - 1 = 95.
    EXPECT_EQ("80 74 01 00 84 " + Hex(pub.XCoordinate + 32, 32), t.sent.at(0).substr(0, 15 + 95));

    ECCPRIVATEKEYBLOB prv{};
    // A small non-zero private value, placed in the last byte because the field is right-aligned.
    prv.PrivateKey[63] = 0x07;
    t.ReplyNext(Hex(std::vector<uint8_t>(63, 0x11)) + " 90 00", "80 74 00 00");
    EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2ExtSign(&prv, data, 4, &sig));
    t.AnswerNext(0x6A80, "80 75");
    std::vector<uint8_t> rec(200);
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtEncrypt(&pub, data, 4, reinterpret_cast<ECCCIPHERBLOB*>(rec.data())));
    // One byte short of the 128 that a record with 32 cipher bytes needs. The status is a success,
    // so the length alone causes the error.
    t.ReplyNext(Hex(std::vector<uint8_t>(127, 1)) + " 90 00", "80 75");
    EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2ExtEncrypt(&pub, data, 4, reinterpret_cast<ECCCIPHERBLOB*>(rec.data())));
    // SM2ExtOperation is matched by the prefix 80 DB, and a refusal there must reach the caller as
    // CKR_DEVICE_ERROR.
    t.AnswerNext(0x6A80, "80 DB");
    uint8_t answer[8];
    uint32_t answerLen = sizeof(answer);
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtOperation(&pub, data, 4, answer, &answerLen));
    EXPECT_EQ(CKR_OK, t.Reserved103());
}
