// The SM2 members of a slot over the virtual token: a key file's public point as a GM/T 0016 blob, a session key
// and a key pair imported through the token, and nothing sent at all once the slot has no token.
#include <openssl/evp.h>

#include <cstring>
#include <functional>

#include "model/fs_model.h"
#include "object/obj_sm2.h"
#include "skf.h"
#include "store_fixture.h"
#include "test_support/hex.h"
#include "test_support/openssl_oracle.h"

using namespace storetest;
using vtoken::model::kSampleAppPath;
using vtoken::model::Sm2KeyFile;

namespace {

// The image's first SM2 key file, and a second one.
constexpr uint8_t kKeyFile = 4;
// The tests use key file 9 as the number that does not exist, so 4 and 5 must stay numbers the
// image holds.
constexpr uint8_t kOtherKeyFile = 5;
// The usage byte travels in the commands: it is the last data byte of 00 22 and the P1 of 80 E6,
// as in "80 E6 19 04 40" for a sign export of key file 4.
constexpr uint8_t kUsageSign = 0x19;
constexpr uint8_t kUsageEncrypt = 0x1A;

class SlotSm2Test : public StoreTest {
protected:
    // Reads the key from the token's saved state instead of through the slot, so expected values
    // do not depend on the code under test. A failed load is recorded as a test failure, but the
    // caller still gets a key back.
    Sm2KeyFile KeyOnToken(const vtoken::VToken& token, uint8_t number) {
        Sm2KeyFile key;
        EXPECT_TRUE(vtoken::model::LoadSm2Key(Saved(token), kSampleAppPath, number, key));
        return key;
    }
};

// A 32-byte coordinate in its 64-byte blob field.
std::vector<uint8_t> Field(const uint8_t* coordinate) {
    // Bytes 0 to 31 stay zero and the coordinate fills 32 to 63. The caller must supply 32
    // readable bytes.
    std::vector<uint8_t> field(64, 0);
    std::memcpy(field.data() + 32, coordinate, 32);
    return field;
}

// Turns raw memory into a vector so that whole blobs can be compared with one equality check,
// unwritten bytes included.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

TEST_F(SlotSm2Test, ExportedPointStandsRightAlignedInTheBlob) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open());
    // Opening the view may talk to the token too, and the list below must match exactly, so the
    // trace starts empty here.
    token.ClearTrace();
    ASSERT_EQ(CKR_OK, view.slot().GenerateSM2KeyPairRaw(kKeyFile, kUsageEncrypt));
    // In the first command, 04 1A at the end is the key file and the usage. The last one reads
    // 0x40 = 64 bytes, 32 for each coordinate.
    EXPECT_EQ((std::vector<std::string>{"00 22 01 B8 04 83 02 04 1A", "00 46 00 01 02 01 00", "80 E6 1A 04 40"}),
              token.Apdus());
    const Sm2KeyFile key = KeyOnToken(token, kKeyFile);

    token.ClearTrace();
    ECCPUBLICKEYBLOB blob;
    // The filler makes the zero half of each field count: if the export wrote only the low 32
    // bytes, 0xEE would remain above them and the comparison would fail.
    std::memset(&blob, 0xEE, sizeof blob);
    ASSERT_EQ(CKR_OK, view.slot().ExportSM2PublicKey(kKeyFile, kUsageSign, &blob));
    EXPECT_EQ(256u, blob.BitLen);
    EXPECT_EQ(Field(key.x), Bytes(blob.XCoordinate, sizeof blob.XCoordinate));
    EXPECT_EQ(Field(key.y), Bytes(blob.YCoordinate, sizeof blob.YCoordinate));
    EXPECT_EQ(std::vector<std::string>{"80 E6 19 04 40"}, token.Apdus());

    // Without a blob the command still runs, and its result is the answer.
    token.ClearTrace();
    EXPECT_EQ(CKR_OK, view.slot().ExportSM2PublicKey(kKeyFile, kUsageSign, nullptr));
    EXPECT_EQ(1u, token.Apdus().size());
    EXPECT_EQ(CKR_DEVICE_ERROR, view.slot().ExportSM2PublicKey(9, kUsageSign, nullptr));
}

// A point that did not arrive whole never reaches the blob.
TEST_F(SlotSm2Test, ExportRefusesAnswersThatAreNoPoint) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open());
    // With a key pair in place, a failed export of this file can come only from the injected
    // fault.
    ASSERT_EQ(CKR_OK, view.slot().GenerateSM2KeyPairRaw(kKeyFile, kUsageSign));
    struct Case {
        const char* name;
        // Armed just before the export. The "80 E6" pattern ties it to the command that reads the
        // point.
        std::function<void()> fault;
        uint8_t keyFile;
    };
    // The status word case shows that 9000 without data is still refused. Pulling the token comes
    // last because it leaves none for a later case.
    const Case cases[] = {
        {"no such key file", [] {}, 9},
        {"answer cut short", [&] { token.ShortReply(1, "80 E6"); }, kKeyFile},
        {"eight bytes too many", [&] { token.OverlongReply(8, "80 E6"); }, kKeyFile},
        {"status word only", [&] { token.AnswerNext(0x9000, "80 E6"); }, kKeyFile},
        {"token pulled", [&] { token.PullMidExchange("80 E6"); }, kKeyFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault();
        ECCPUBLICKEYBLOB blob;
        std::memset(&blob, 0xEE, sizeof blob);
        EXPECT_NE(CKR_OK, view.slot().ExportSM2PublicKey(c.keyFile, kUsageSign, &blob));
        // The whole blob is compared, so even BitLen must stay unwritten on failure.
        EXPECT_EQ(std::vector<uint8_t>(sizeof blob, 0xEE), Bytes(&blob, sizeof blob));
    }
}

// A session key wrapped under one key file, then a key pair enciphered under that session key into another: the
// pair written is the one sent, and it signs on the token.
TEST_F(SlotSm2Test, SessionKeyAndKeyPairImportedThroughTheToken) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open());
    CSlot& slot = view.slot();
    ASSERT_EQ(CKR_OK, slot.GenerateSM2KeyPairRaw(kKeyFile, kUsageEncrypt));
    ECCPUBLICKEYBLOB wrapping;
    ASSERT_EQ(CKR_OK, slot.ExportSM2PublicKey(kKeyFile, kUsageEncrypt, &wrapping));

    // The session key goes to the token enciphered with the library's own SM2; the token deciphers it with
    // OpenSSL's.
    const std::vector<uint8_t> session = qvtest::FromHex("10 32 54 76 98 BA DC FE 01 23 45 67 89 AB CD EF");
    CP11Obj_SM2PubKey wrapKey(kSlotId, 0xFF);
    ASSERT_EQ(CKR_OK, wrapKey.FillDefaultTemplate());
    // The key object takes the bare point, x then y in 64 bytes, so the zero half of each blob
    // field is dropped.
    uint8_t point[64];
    std::memcpy(point, wrapping.XCoordinate + 32, 32);
    std::memcpy(point + 32, wrapping.YCoordinate + 32, 32);
    ASSERT_EQ(CKR_OK, wrapKey.SetAttr(CKA_MODULUS, point, sizeof point));
    std::vector<uint8_t> cipher(CP11Obj_SM2PubKey::kCipherBlobHeader + session.size());
    CK_ULONG cipherLen = CK_ULONG(cipher.size());
    ASSERT_EQ(CKR_OK, wrapKey.Encrypt(session.data(), CK_ULONG(session.size()), cipher.data(), &cipherLen));
    // This must precede SM2ImportKeyPair, which is given no session key and relies on the one the
    // token now holds.
    ASSERT_EQ(CKR_OK, slot.SM2ImportSessionKey(kKeyFile, SGD_SMS4_ECB,
                                               reinterpret_cast<const ECCCIPHERBLOB*>(cipher.data()), cipherLen));

    qvtest::Sm2RefKey fresh;
    // The private value is right-aligned like a coordinate. The 64 bytes make four whole SM4
    // blocks, so ECB needs no padding.
    std::vector<uint8_t> field(64, 0);
    std::memcpy(field.data() + 32, fresh.d, 32);
    const std::vector<uint8_t> enciphered = qvtest::OsslCipher(EVP_sm4_ecb(), session, nullptr, field, true);
    // Zeroed first because the whole blob is later compared with the exported one, upper halves
    // included.
    ECCPUBLICKEYBLOB pub = {};
    pub.BitLen = 256;
    std::memcpy(pub.XCoordinate + 32, fresh.pub, 32);
    std::memcpy(pub.YCoordinate + 32, fresh.pub + 32, 32);
    ASSERT_EQ(CKR_OK, slot.SM2ImportKeyPair(kOtherKeyFile, enciphered.data(), 64, &pub));

    ECCPUBLICKEYBLOB back;
    ASSERT_EQ(CKR_OK, slot.ExportSM2PublicKey(kOtherKeyFile, kUsageSign, &back));
    EXPECT_EQ(Bytes(&pub, sizeof pub), Bytes(&back, sizeof back));
    uint8_t digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = uint8_t(0x40 + i);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(CKR_OK, slot.SM2Sign(kOtherKeyFile, digest, sizeof digest, reinterpret_cast<uint8_t*>(&sig)));
    // The signature blob also right-aligns r and s in 64-byte fields; the verifier takes them as
    // 32 + 32 bytes.
    uint8_t rs[64];
    std::memcpy(rs, sig.r + 32, 32);
    std::memcpy(rs + 32, sig.s + 32, 32);
    // Checking against the public key that was sent proves that the private half arrived intact,
    // which the exported point alone cannot show.
    EXPECT_TRUE(vtoken::model::Sm2VerifyDigest(fresh.pub, fresh.pub + 32, digest, sizeof digest, rs));
}

// Once the slot's token is unbound, every member answers at once and the token sees nothing.
TEST_F(SlotSm2Test, WithoutTokenNothingIsSent) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open());
    CSlot& slot = view.slot();
    // Only the slot lets go; the token stays plugged in, so a command sent by mistake would still
    // show in its trace. Clearing follows Finalize so that its own traffic does not count.
    slot.Finalize();
    token.ClearTrace();

    uint8_t buf[256] = {0};
    uint32_t len = sizeof buf;
    ECCPUBLICKEYBLOB pub = {};
    ECCPRIVATEKEYBLOB prv = {};
    ECCSIGNATUREBLOB sig = {};
    std::vector<uint8_t> cipherBytes(CP11Obj_SM2PubKey::kCipherBlobHeader + 16, 0);
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(cipherBytes.data());
    // A well-formed ISO 7816 GET CHALLENGE for 8 bytes, so the refusal cannot be blamed on the
    // command's shape.
    const uint8_t command[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    struct Case {
        const char* name;
        std::function<CK_RV()> call;
    };
    const Case cases[] = {
        {"SM2Sign", [&] { return slot.SM2Sign(kKeyFile, buf, 32, buf); }},
        {"SM2Decrypt", [&] { return slot.SM2Decrypt(kKeyFile, cipher, buf, &len); }},
        {"SM2ImportSessionKey", [&] { return slot.SM2ImportSessionKey(kKeyFile, SGD_SMS4_ECB, cipher, 180); }},
        {"SM2ImportKeyPair", [&] { return slot.SM2ImportKeyPair(kKeyFile, buf, 64, &pub); }},
        {"ExportSM2PublicKey", [&] { return slot.ExportSM2PublicKey(kKeyFile, kUsageSign, &pub); }},
        {"SM2ExtEncrypt", [&] { return slot.SM2ExtEncrypt(&pub, buf, 16, cipher); }},
        {"SM2ExtDecrypt", [&] { return slot.SM2ExtDecrypt(&prv, cipher, buf, &len); }},
        {"SM2ExtSign", [&] { return slot.SM2ExtSign(&prv, buf, 32, &sig); }},
        {"SM2ExtVerify", [&] { return slot.SM2ExtVerify(&pub, buf, 32, &sig); }},
        {"SM2ExtOperation", [&] { return slot.SM2ExtOperation(&pub, buf, 32, buf, &len); }},
        {"SM2HashInit", [&] { return slot.SM2HashInit(); }},
        {"SM2HashUpdate", [&] { return slot.SM2HashUpdate(buf, 16); }},
        {"SM2HashFinal", [&] { return slot.SM2HashFinal(buf, &len); }},
        {"GenerateSM2KeyPairRaw", [&] { return slot.GenerateSM2KeyPairRaw(kKeyFile, kUsageSign); }},
        {"SendRawAPDU", [&] { return slot.SendRawAPDU(command, sizeof command, buf, &len, 0, nullptr, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, c.call());
    }
    const uint8_t d2[16] = {0};
    // These members report differently: the first two return false, while TokenReserved86 succeeds
    // even without a token.
    EXPECT_FALSE(slot.SendCmdD2(1));
    EXPECT_FALSE(slot.SendCmdD2Data(d2, sizeof d2));
    EXPECT_EQ(CKR_OK, slot.TokenReserved86());
    // One check covers every call above, so a failure here does not tell which of them sent
    // something.
    EXPECT_TRUE(token.Apdus().empty());
}

}  // namespace
