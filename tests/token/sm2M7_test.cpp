// The SM2 commands of the driver. On-token keys: generation, the public point, a digest signed on the token and
// verified with OpenSSL, host encryption and on-token decryption, the bounds on the caller's lengths and the
// external commands' status words. External keys, against the token's own SM2 (OpenSSL): encryption on the
// token decrypted by the library's software SM2 and by OpenSSL, software encryption decrypted on the token, the
// digest of a message and its signature on the token checked by the software verifier and by OpenSSL's message
// verification, verification on the token of software signatures.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "share/SM2/sm2_soft.h"
#include "skf.h"
#include "test_support/model_token.h"
#include "test_support/openssl_oracle.h"

using namespace cmdtest;
using namespace vtoken::model;

namespace {

// The key number that most tests generate and use; it is the 05 in the expected commands.
constexpr uint8_t kKey = 0x05;

// The sample application selected and the user's security state set, as after a login.
void LoggedIn(ModelToken& t) {
    // A failed ASSERT leaves only this helper, not the calling test, which goes on and fails at
    // its own checks.
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    SetVerified(t.model, "sec.user", kSampleAppPath);
    t.ClearTrace();
}

// One generated key pair in three forms: the SKF blobs for the driver, raw xy and d for the
// software SM2, and the key file for the OpenSSL helpers.
struct Keys {
    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB prv{};
    uint8_t xy[64];  // software form of the public key
    uint8_t d[32];
    Sm2KeyFile file;
};

Keys NewKeys() {
    Keys k;
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(Sm2Generate(k.file));
    std::memcpy(k.d, k.file.d, 32);
    std::memcpy(k.xy, k.file.x, 32);
    std::memcpy(k.xy + 32, k.file.y, 32);
    k.pub.BitLen = 256;
    // The blob fields are 64 bytes wide and right-aligned, so a 256-bit value goes to bytes 32 to
    // 63. The upper halves stay zero from the member initialisers.
    std::memcpy(k.pub.XCoordinate + 32, k.file.x, 32);
    std::memcpy(k.pub.YCoordinate + 32, k.file.y, 32);
    k.prv.BitLen = 256;
    std::memcpy(k.prv.PrivateKey + 32, k.file.d, 32);
    return k;
}

// A cipher record of 32 cipher bytes (standard layout) as SM2ExtEncrypt leaves it.
struct CipherRec {
    // Offsets in the record: X at 0 and Y at 64, each with its value in the last 32 of 64 bytes,
    // the check value C3 at 128, the cipher length word at 160 and the cipher bytes C2 at 164.
    uint8_t bytes[164 + 32] = {};
    ECCCIPHERBLOB* blob() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes); }
    // C1 (with the 04 of the software form), C2, C3.
    std::vector<uint8_t> SoftForm() const {
        // The result has 1 + 64 + 32 + 32 = 129 bytes. The record keeps C3 in front of C2, the
        // software form has them the other way round, so offset 164 is copied before 128.
        std::vector<uint8_t> c{0x04};
        c.insert(c.end(), bytes + 32, bytes + 64);
        c.insert(c.end(), bytes + 96, bytes + 128);
        c.insert(c.end(), bytes + 164, bytes + 196);
        c.insert(c.end(), bytes + 128, bytes + 160);
        return c;
    }
    // The inverse of SoftForm. It reads up to c[128], so c must hold at least 129 bytes; the
    // leading 04 at c[0] is dropped.
    static CipherRec FromSoftForm(const std::vector<uint8_t>& c) {
        CipherRec r;
        std::memcpy(r.bytes + 32, &c[1], 32);
        std::memcpy(r.bytes + 96, &c[33], 32);
        std::memcpy(r.bytes + 164, &c[65], 32);
        std::memcpy(r.bytes + 128, &c[97], 32);
        const uint32_t len = 32;
        // The length word is needed as well: SM2ExtDecrypt takes a record, and the software form
        // carries no length of its own.
        std::memcpy(r.bytes + 160, &len, 4);
        return r;
    }
};

// Steps of 13 modulo 256 make the 32 bytes differ from each other: seed 0 gives 00 0D 1A and so
// on.
std::vector<uint8_t> Block(uint8_t seed) {
    std::vector<uint8_t> v(32);
    for (size_t i = 0; i < 32; ++i) v[i] = uint8_t(seed + i * 13);
    return v;
}

// OpenSSL's SM2 verification of a message with the default user ID (it hashes Z || M itself).
bool OpenSslVerifiesMessage(const uint8_t xy[64], const std::vector<uint8_t>& msg, const uint8_t rs[64]) {
    // OpenSSL takes the public key as an uncompressed point, which is 04 followed by X and Y.
    uint8_t point[65] = {0x04};
    std::memcpy(point + 1, xy, 64);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string("pub", point, sizeof(point)), OSSL_PARAM_construct_end()};
    bool ok = pctx && EVP_PKEY_fromdata_init(pctx) == 1 && EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(pctx);
    if (!ok) return false;
    const std::vector<uint8_t> der = qvtest::Sm2SignatureDer(rs);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(key, nullptr);
    // The user ID has to be on the key context before EVP_DigestVerifyInit, since Z, the first
    // thing hashed, depends on it. The default ID is 16 bytes long.
    ok = md && vctx && EVP_PKEY_CTX_set1_id(vctx, qvtest::kSm2DefaultId, 16) == 1;
    // The digest context does not take ownership of vctx, so both are freed below.
    if (ok) EVP_MD_CTX_set_pkey_ctx(md, vctx);
    ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md, der.data(), der.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

TEST(TokenSm2, GenerateReadSignAndVerify) {
    ModelToken t;
    LoggedIn(t);
    ASSERT_EQ(CKR_OK, t.SM2GenKeyPair(kKey, kKey, 256, 0x19));
    // The bytes after 83 02 are the key number and the last argument, 0x19.
    EXPECT_EQ((std::vector<std::string>{"00 22 01 B8 04 83 02 05 19", "00 46 00 01 02 01 00"}), t.sent);

    t.ClearTrace();
    uint8_t point[64];
    uint32_t pointLen = sizeof(point);
    ASSERT_EQ(CKR_OK, t.SM2ReadPubKey(kKey, 0x19, point, &pointLen));
    // P1 is the 0x19 of the call, P2 the key number, and 40 asks for the 64 bytes of X and Y.
    EXPECT_EQ("80 E6 19 05 40", t.sent.at(0));
    ASSERT_EQ(64u, pointLen);
    Sm2KeyFile stored;
    ASSERT_TRUE(LoadSm2Key(t.model.State(), kSampleAppPath, kKey, stored));
    EXPECT_EQ(0, std::memcmp(point, stored.x, 32));
    EXPECT_EQ(0, std::memcmp(point + 32, stored.y, 32));

    uint8_t digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = uint8_t(i * 11);
    t.ClearTrace();
    ECCSIGNATUREBLOB sig;
    // The fill shows that SM2SignHash writes the upper halves of r and s: without that the zero
    // checks below would find AA.
    std::memset(&sig, 0xAA, sizeof(sig));
    ASSERT_EQ(CKR_OK, t.SM2SignHash(kKey, digest, 32, &sig));
    ASSERT_EQ(3u, t.sent.size());
    EXPECT_EQ("00 22 41 B6 07 80 01 42 83 02 05 11", t.sent[0]);
    EXPECT_EQ("00 2A 90 81 20 " + ToHex(digest, 32), t.sent[1]);
    EXPECT_EQ("00 2A 9E 00 00", t.sent[2]);
    EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(sig.r, sig.r + 32));
    EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(sig.s, sig.s + 32));
    // Both verifiers take r and s as 32 bytes each, so the values are cut out of the lower halves
    // of the 64-byte fields.
    uint8_t rs[64];
    std::memcpy(rs, sig.r + 32, 32);
    std::memcpy(rs + 32, sig.s + 32, 32);
    EXPECT_TRUE(Sm2VerifyDigest(point, point + 32, digest, 32, rs));  // OpenSSL's SM2
    EXPECT_EQ(1, Sm2SoftVerify(point, digest, 32, rs));                // the library's software SM2
    // One changed bit must make both verifiers refuse; otherwise their acceptance above would
    // prove nothing.
    digest[0] ^= 1;
    EXPECT_FALSE(Sm2VerifyDigest(point, point + 32, digest, 32, rs));
    EXPECT_EQ(0, Sm2SoftVerify(point, digest, 32, rs));
}

TEST(TokenSm2, PublicPointAnswerConvention) {
    ModelToken t;
    uint8_t point[64];
    uint32_t len = 32;
    // The capacity is checked after the exchange, so the command is in the trace. The length word
    // keeps the caller's 32 and does not report the 64 bytes needed.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, t.SM2ReadPubKey(0x1F, 0x19, point, &len));
    EXPECT_EQ("80 E6 19 1F 40", t.sent.at(0));
    EXPECT_EQ(32u, len);
    // A null buffer is the way to ask for the length; the too small capacity of 32 in the length
    // word does not matter then.
    ASSERT_EQ(CKR_OK, t.SM2ReadPubKey(0x1F, 0x19, nullptr, &len));
    EXPECT_EQ(64u, len);
    // The length word is 64 by now, so the error comes from the token and not from the buffer.
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ReadPubKey(0x0E, 0x19, point, &len));  // no such key file: 6A88
}

TEST(TokenSm2, SignatureAnswerMustBe64Bytes) {
    ModelToken t;
    LoggedIn(t);
    uint8_t digest[32] = {1};
    ECCSIGNATUREBLOB sig;
    // A good status with 63 bytes: the length of the answer is checked apart from its status word.
    t.ReplyNext(ToHex(std::vector<uint8_t>(63, 0x11)) + " 90 00", "00 2A 9E");
    EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2SignHash(0x1F, digest, 32, &sig));
    // A null signature blob ends in the same code as an answer of the wrong length.
    EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2SignHash(0x1F, digest, 32, nullptr));
    // The token refuses the digest step here, which is reported as a device error, unlike a badly
    // sized signature.
    t.AnswerNext(0x6982, "00 2A 90");
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2SignHash(0x1F, digest, 32, &sig));
    t.ClearTrace();
    // Lengths 0 and 200 and a null digest are refused before the key is even selected, as the
    // empty trace shows.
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

    struct Case { size_t len; const char* lc; };
    // The data length is the plaintext plus 96 bytes, 64 for C1 and 32 for C3: 16 gives 112 (70)
    // and 1 gives 97 (61). 200 gives 296, more than one byte can hold, so the extended form 00 01
    // 28 is expected.
    const Case cases[] = {{16, "70"}, {200, "00 01 28"}, {1, "61"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<uint8_t> plain(c.len);
        for (size_t i = 0; i < c.len; ++i) plain[i] = uint8_t(i + 1);
        std::vector<uint8_t> tokenOrder;
        ASSERT_TRUE(Sm2EncryptTokenOrder(key.x, key.y, plain.data(), plain.size(), tokenOrder));
        // The helper gives C1 without its 04, then C2 and C3. The driver wants an SKF record and
        // has to send this same order again, which the trace check below compares.
        std::vector<uint8_t> rec = CipherRecord(tokenOrder);
        t.ClearTrace();
        // The 8 spare bytes make sure that the length word is set to the plaintext length and not
        // left at the capacity.
        std::vector<uint8_t> out(c.len + 8);
        uint32_t outLen = static_cast<uint32_t>(out.size());
        ASSERT_EQ(CKR_OK, t.SM2Decrypt(kKey, AsCipher(rec), out.data(), &outLen));
        ASSERT_EQ(2u, t.sent.size());
        EXPECT_EQ("00 22 81 B8 07 80 01 83 83 02 05 11", t.sent[0]);
        EXPECT_EQ(std::string("00 2A 80 86 ") + c.lc + " " + ToHex(tokenOrder), t.sent[1]);
        ASSERT_EQ(c.len, outLen);
        EXPECT_EQ(plain, std::vector<uint8_t>(out.begin(), out.begin() + long(c.len)));
    }

    // Plaintext length word too small: reported, nothing copied.
    std::vector<uint8_t> plain(16, 0x5A), tokenOrder;
    ASSERT_TRUE(Sm2EncryptTokenOrder(key.x, key.y, plain.data(), 16, tokenOrder));
    std::vector<uint8_t> rec = CipherRecord(tokenOrder);
    uint8_t small[8] = {0};
    uint32_t smallLen = sizeof(small);
    // Here the length word is raised to the 16 bytes needed, unlike in SM2ReadPubKey and
    // SM2ExtDecrypt, which leave it at the caller's value.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, t.SM2Decrypt(kKey, AsCipher(rec), small, &smallLen));
    EXPECT_EQ(16u, smallLen);
    EXPECT_EQ(std::vector<uint8_t>(8, 0), std::vector<uint8_t>(small, small + 8));
    uint32_t lenOnly = 0;
    // With a null buffer the call succeeds and gives the length, even with a length word of 0.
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
    // 300 bytes of plaintext make 396 bytes of cipher, so the extended length form is covered here
    // too.
    for (uint32_t len : {1u, 16u, 32u, 300u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> plain(len);
        for (uint32_t i = 0; i < len; ++i) plain[i] = uint8_t(i ^ 0x5C);
        // The software cipher is 97 bytes longer than the plaintext: the 04, 64 bytes of C1 and 32
        // of C3.
        std::vector<uint8_t> c(len + 97);
        ASSERT_EQ(int(len + 97), Sm2SoftEncrypt(point, plain.data(), len, c.data()));
        // C1 without its 04, then C2 and C3: the token order.
        std::vector<uint8_t> rec = CipherRecord(std::vector<uint8_t>(c.begin() + 1, c.end()));
        // The buffer has exactly the plaintext length, which must be enough.
        std::vector<uint8_t> out(len);
        uint32_t outLen = len;
        ASSERT_EQ(CKR_OK, t.SM2Decrypt(kKey, AsCipher(rec), out.data(), &outLen));
        EXPECT_EQ(plain, out);
    }
}

TEST(TokenSm2, CallerCipherLengthIsBoundedBeforeAnythingIsBuilt) {
    ModelToken t;
    // The record really holds 16 cipher bytes after its 164-byte header; the loop changes only the
    // length word at offset 160.
    std::vector<uint8_t> rec(164 + 16, 0);
    // Adding the 96 bytes of C1 and C3 in 32 bits would wrap for two of these: 0xFFFFFFA0 becomes
    // 0 and 0xFFFFFFFF becomes 95. 70000 does not fit a 16-bit length, and 5000 would fit but is
    // refused as well.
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
    // The buffer is larger than the lengths passed below, so a refusal is about the length and no
    // call is asked to read past the end.
    std::vector<uint8_t> big(400);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SM2ExtEncrypt(&pub, big.data(), 300, cipher));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SM2ExtOperation(&pub, big.data(), 300, big.data(), nullptr));
    ECCSIGNATUREBLOB sig{};
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SM2ExtVerify(&pub, big.data(), 200, &sig));
    EXPECT_TRUE(t.sent.empty());
}

// Odd answers to the external commands (their working paths run against the token in sm2_ext_test.cpp).
TEST(TokenSm2, ExternalCommandsOddAnswers) {
    ModelToken t;
    // This point need not lie on the curve: the calls below that send it get scripted answers.
    ECCPUBLICKEYBLOB pub{};
    for (int i = 0; i < 32; ++i) {
        pub.XCoordinate[32 + i] = uint8_t(0x10 + i);
        pub.YCoordinate[32 + i] = uint8_t(0x40 + i);
    }
    ECCSIGNATUREBLOB sig{};
    const uint8_t data[4] = {1, 2, 3, 4};
    t.AnswerNext(0x6A80, "80 74 01 00");
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtVerify(&pub, data, 4, &sig));  // only 6F08 means a failed signature
    // The length 84 is 132 bytes: 64 for the point, 64 for the signature and 4 of data. The
    // substring covers the 15 characters of the header and 95 for 32 bytes in hex, which is X
    // alone.
    EXPECT_EQ("80 74 01 00 84 " + ToHex(pub.XCoordinate + 32, 32), t.sent.at(0).substr(0, 15 + 95));

    ECCPRIVATEKEYBLOB prv{};
    prv.PrivateKey[63] = 0x07;
    // As in SM2SignHash, a 63-byte answer with a good status is an invalid signature, while a bad
    // status is a device error.
    t.ReplyNext(ToHex(std::vector<uint8_t>(63, 0x11)) + " 90 00", "80 74 00 00");
    EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2ExtSign(&prv, data, 4, &sig));
    t.AnswerNext(0x6A80, "80 75");
    std::vector<uint8_t> rec(200);
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtEncrypt(&pub, data, 4, reinterpret_cast<ECCCIPHERBLOB*>(rec.data())));
    // One byte short of the 128 that a 32-byte block gives: 64 for C1, 32 for C2 and 32 for C3.
    t.ReplyNext(ToHex(std::vector<uint8_t>(127, 1)) + " 90 00", "80 75");
    EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2ExtEncrypt(&pub, data, 4, reinterpret_cast<ECCCIPHERBLOB*>(rec.data())));
    t.AnswerNext(0x6A80, "80 DB");
    uint8_t answer[8];
    uint32_t answerLen = sizeof(answer);
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtOperation(&pub, data, 4, answer, &answerLen));
    EXPECT_EQ(CKR_OK, t.Reserved103());
}

TEST(TokenSm2External, EncryptOnTheTokenDecryptInSoftwareAndWithOpenSsl) {
    ModelToken t;
    const Keys k = NewKeys();
    for (uint8_t seed : {0x00, 0x5A, 0xFF}) {
        SCOPED_TRACE(int(seed));
        const std::vector<uint8_t> plain = Block(seed);
        CipherRec rec;
        // The fill shows that the driver clears the upper half of X and writes the length word
        // itself.
        std::memset(rec.bytes, 0xEE, sizeof(rec.bytes));
        t.ClearTrace();
        ASSERT_EQ(CKR_OK, t.SM2ExtEncrypt(&k.pub, plain.data(), 32, rec.blob()));
        // The length 60 is 96 bytes: X, Y and the 32-byte block.
        EXPECT_EQ("80 75 00 00 60 " + ToHex(k.file.x, 32) + " " + ToHex(k.file.y, 32) + " " + ToHex(plain),
                  t.sent.at(0));
        EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(rec.bytes, rec.bytes + 32));
        uint32_t len = 0;
        std::memcpy(&len, rec.bytes + 160, 4);
        EXPECT_EQ(32u, len);

        const std::vector<uint8_t> soft = rec.SoftForm();
        uint8_t out[32] = {0};
        // The software decryption gets the private value and the 129-byte form with its 04; it
        // returns the plaintext length.
        ASSERT_EQ(32, Sm2SoftDecrypt(k.d, soft.data(), uint32_t(soft.size()), out));
        EXPECT_EQ(plain, std::vector<uint8_t>(out, out + 32));
        std::vector<uint8_t> viaOpenSsl;
        // The OpenSSL helper wants the token order, which is the same bytes without the leading
        // 04.
        ASSERT_TRUE(Sm2DecryptTokenOrder(k.file, soft.data() + 1, soft.size() - 1, viaOpenSsl));
        EXPECT_EQ(plain, viaOpenSsl);

        // And back through the token's decryption.
        uint8_t back[32] = {0};
        uint32_t backLen = sizeof(back);
        ASSERT_EQ(CKR_OK, t.SM2ExtDecrypt(&k.prv, rec.blob(), back, &backLen));
        EXPECT_EQ(32u, backLen);
        EXPECT_EQ(plain, std::vector<uint8_t>(back, back + 32));
    }
    // Data of another length gives a ciphertext of another length: not a 32-byte record.
    CipherRec rec;
    const uint8_t four[4] = {1, 2, 3, 4};
    // Four bytes give 64 + 4 + 32 = 100 bytes of answer instead of 128, so the driver refuses it
    // although the token reported success.
    EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2ExtEncrypt(&k.pub, four, 4, rec.blob()));
    // A point off the curve is refused by the token.
    ECCPUBLICKEYBLOB bad = k.pub;
    bad.YCoordinate[63] ^= 1;
    // The data is again 4 bytes long, yet the result is a device error: the status word is judged
    // before the answer length.
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtEncrypt(&bad, four, 4, rec.blob()));
}

TEST(TokenSm2External, SoftwareEncryptionDecryptedOnTheToken) {
    ModelToken t;
    const Keys k = NewKeys();
    const std::vector<uint8_t> plain = Block(0x21);
    std::vector<uint8_t> c(32 + 97);
    ASSERT_EQ(int(c.size()), Sm2SoftEncrypt(k.xy, plain.data(), 32, c.data()));
    CipherRec rec = CipherRec::FromSoftForm(c);

    t.ClearTrace();
    uint8_t out[32] = {0};
    uint32_t outLen = sizeof(out);
    // The length A0 in the trace below is 160 bytes: 64 for the point, 32 each for C2 and C3, and
    // 32 for the private value.
    ASSERT_EQ(CKR_OK, t.SM2ExtDecrypt(&k.prv, rec.blob(), out, &outLen));
    // X, Y, C2, C3 of the record, then the private value.
    EXPECT_EQ("80 75 01 00 A0 " + ToHex(&c[1], 64) + " " + ToHex(&c[65], 32) + " " + ToHex(&c[97], 32) + " " +
                  ToHex(k.d, 32),
              t.sent.at(0));
    EXPECT_EQ(plain, std::vector<uint8_t>(out, out + 32));

    // The last field is the length word after the call: when the buffer is too small it keeps the
    // caller's 31.
    struct Case { const char* name; uint32_t capacity; bool buffer; CK_RV rv; uint32_t len; };
    const Case cases[] = {
        {"length only", 0, false, CKR_OK, 32},
        {"buffer too small", 31, true, CKR_BUFFER_TOO_SMALL, 31},
        {"exact buffer", 32, true, CKR_OK, 32},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        uint32_t len = cs.capacity;
        EXPECT_EQ(cs.rv, t.SM2ExtDecrypt(&k.prv, rec.blob(), cs.buffer ? out : nullptr, &len));
        EXPECT_EQ(cs.len, len);
    }

    // A changed check value, or another private key: the token refuses.
    CipherRec tampered = rec;
    // Byte 140 lies in the check value, at 128 to 159, so the point and the cipher bytes stay
    // intact.
    tampered.bytes[140] ^= 0x01;
    outLen = sizeof(out);
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtDecrypt(&k.prv, tampered.blob(), out, &outLen));
    const Keys other = NewKeys();
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtDecrypt(&other.prv, rec.blob(), out, &outLen));
    // Zero is outside the range of SM2 private keys, so the token refuses the key itself.
    ECCPRIVATEKEYBLOB zero{};
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtDecrypt(&zero, rec.blob(), out, &outLen));
}

TEST(TokenSm2External, DigestAndSignatureOnTheTokenVerifiedElsewhere) {
    ModelToken t;
    const Keys k = NewKeys();
    // The empty message is included: its digest then covers Z alone, and a length of 0 must be
    // accepted.
    const std::vector<uint8_t> messages[] = {{}, {0x61, 0x62, 0x63}, std::vector<uint8_t>(150, 0x3C)};
    for (const auto& msg : messages) {
        SCOPED_TRACE(msg.size());
        uint8_t e[32];
        uint32_t eLen = sizeof(e);
        // This gives the digest e over Z and the message, which SM2ExtSign signs as it is. Z
        // depends on the public key, so k.pub must belong to k.prv.
        ASSERT_EQ(CKR_OK, t.SM2ExtOperation(&k.pub, msg.data(), uint32_t(msg.size()), e, &eLen));
        ASSERT_EQ(32u, eLen);

        ECCSIGNATUREBLOB sig;
        std::memset(&sig, 0xAA, sizeof(sig));
        t.ClearTrace();
        ASSERT_EQ(CKR_OK, t.SM2ExtSign(&k.prv, e, 32, &sig));
        EXPECT_EQ("80 74 00 00 40 " + ToHex(k.d, 32) + " " + ToHex(e, 32), t.sent.at(0));
        EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(sig.r, sig.r + 32));
        EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(sig.s, sig.s + 32));
        uint8_t rs[64];
        std::memcpy(rs, sig.r + 32, 32);
        std::memcpy(rs + 32, sig.s + 32, 32);
        EXPECT_EQ(1, Sm2SoftVerify(k.xy, e, 32, rs));            // the library's software SM2
        // OpenSSL starts from the message, so it accepts only if the token built its digest with
        // the same public key and default user ID.
        EXPECT_TRUE(OpenSslVerifiesMessage(k.xy, msg, rs));       // OpenSSL, hashing Z || M itself
        std::vector<uint8_t> other = msg;
        other.push_back(0x00);
        EXPECT_FALSE(OpenSslVerifiesMessage(k.xy, other, rs));
        EXPECT_EQ(CKR_OK, t.SM2ExtVerify(&k.pub, e, 32, &sig));   // and the token
        // The signature stays and only the digest changes, after the token's own verification has
        // used the good one.
        e[5] ^= 0x40;
        EXPECT_EQ(0, Sm2SoftVerify(k.xy, e, 32, rs));
    }
    uint8_t small[8];
    uint32_t smallLen = sizeof(small);
    // A null message with length 0 is accepted as empty, so the error is about the 8-byte buffer;
    // the length word is left at 8.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, t.SM2ExtOperation(&k.pub, nullptr, 0, small, &smallLen));
    EXPECT_EQ(8u, smallLen);
}

TEST(TokenSm2External, TokenVerifiesSoftwareSignatures) {
    ModelToken t;
    const Keys k = NewKeys();
    const std::vector<uint8_t> e = Block(0x77);
    uint8_t rs[64];
    // The software signature is r and s of 32 bytes each, moved below into the lower halves of the
    // blob fields.
    ASSERT_EQ(64, Sm2SoftSign(k.d, e.data(), 32, rs));
    ECCSIGNATUREBLOB sig{};
    std::memcpy(sig.r + 32, rs, 32);
    std::memcpy(sig.s + 32, rs + 32, 32);
    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.SM2ExtVerify(&k.pub, e.data(), 32, &sig));
    // The order sent is point, signature, digest: 64 + 64 + 32 bytes, the A0 of the header.
    EXPECT_EQ("80 74 01 00 A0 " + ToHex(k.xy, 64) + " " + ToHex(rs, 64) + " " + ToHex(e), t.sent.at(0));

    struct Case { const char* name; int at; };  // byte flipped: in r, in s, in e
    for (const Case& c : {Case{"r", 3}, Case{"s", 40}, Case{"digest", 64 + 7}}) {
        SCOPED_TRACE(c.name);
        ECCSIGNATUREBLOB bad = sig;
        std::vector<uint8_t> digest = e;
        // The position counts through r, s and digest. 3 becomes r[35]; 40 needs no shift, as the
        // value of s starts at 32 in its field too; 71 becomes digest[7].
        if (c.at < 32) bad.r[32 + c.at] ^= 1;
        else if (c.at < 64) bad.s[c.at] ^= 1;
        else digest[size_t(c.at - 64)] ^= 1;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2ExtVerify(&k.pub, digest.data(), 32, &bad));
    }
    // A valid signature under the wrong public key must fail with the same code as a changed one.
    const Keys other = NewKeys();
    EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2ExtVerify(&other.pub, e.data(), 32, &sig));
}

TEST(TokenSm2External, GetDataListsTheKeyFilesOfTheDirectory) {
    ModelToken t;
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    SetVerified(t.model, "sec.user", kSampleAppPath);
    ASSERT_EQ(CKR_OK, t.SM2GenKeyPair(0x05, 0x05, 256, 0x19));
    t.ClearTrace();
    uint8_t answer[159];
    uint32_t len = sizeof(answer);
    ASSERT_EQ(CKR_OK, t.SM2GetData(answer, &len));
    EXPECT_EQ("80 44 00 00 00", t.sent.at(0));
    // 05 is the key generated above; 1F was there already. The length word drops from the 159 of
    // the buffer to 2.
    EXPECT_EQ("05 1F", ToHex(answer, len));
    len = 0;
    ASSERT_EQ(CKR_OK, t.SM2GetData(nullptr, &len));
    EXPECT_EQ(2u, len);
    len = 1;
    // Too small leaves the length word at 1, while the null buffer above set it to 2.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, t.SM2GetData(answer, &len));
    EXPECT_EQ(1u, len);
    // With neither buffer nor length word there is nothing to return, and the call still succeeds.
    EXPECT_EQ(CKR_OK, t.SM2GetData(nullptr, nullptr));
    t.AnswerNext(0x6A86, "80 44");
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2GetData(answer, &len));
}
