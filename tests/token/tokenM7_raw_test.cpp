// Command passthrough, the raw RSA operation, the small file-system queries, device authentication and the
// fingerprint-login status mapping.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "test_support/model_token.h"

using namespace cmdtest;

// Each case pairs the bytes handed in with the bytes that must reach the token. An empty sent
// string means the command is refused before the transport is used. The shape is judged from the
// total length and the fifth byte: four bytes gain a zero length byte, while 00 84 00 00 00 08
// loses the extra zero and goes out as 00 84 00 00 08.
TEST(TokenRaw, SendRawApduForms) {
    const std::string d16 = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
    std::string d256;
    // The separator is left out before the first byte, because the finished string is compared
    // literally with the trace. Its 256 bytes match the extended length 00 01 00 used below.
    for (int i = 0; i < 256; ++i) d256 += (i ? " " : "") + ToHex(std::vector<uint8_t>{uint8_t(i)});
    struct Case { const char* name; std::string command; CK_RV rv; std::string sent; };
    const Case cases[] = {
        {"header only", "80 D8 00 00", CKR_OK, "80 D8 00 00 00"},
        {"header and zero", "80 D8 00 00 00", CKR_OK, "80 D8 00 00 00"},
        {"five bytes, last not zero", "00 84 00 00 08", CKR_ARGUMENTS_BAD, ""},
        {"Le only", "00 84 00 00 00 08", CKR_OK, "00 84 00 00 08"},
        {"short Lc and data", "00 82 00 00 10 " + d16, CKR_OK, "00 82 00 00 10 " + d16},
        {"short Lc, data and Le", "00 A4 00 00 02 3F 00 20", CKR_OK, "00 A4 00 00 02 3F 00 20"},
        {"four bytes after the data", "00 82 00 00 10 " + d16 + " 00 00 00 08", CKR_ARGUMENTS_BAD, ""},
        {"data shorter than Lc", "00 D6 00 00 08 01 02", CKR_ARGUMENTS_BAD, ""},
        {"extended Lc", "00 D6 00 00 00 01 00 " + d256, CKR_OK, "00 D6 00 00 00 01 00 " + d256},
        {"too short", "00 84 00", CKR_ARGUMENTS_BAD, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelToken t;
        // The queued status makes the outcome depend on the parsing alone and not on whether the
        // model would accept the command.
        t.AnswerNext(0x9000);
        std::vector<uint8_t> cmd = FromHex(c.command);
        uint8_t answer[64];
        uint32_t answerLen = sizeof(answer);
        EXPECT_EQ(c.rv, t.SendRawAPDU(cmd.data(), uint32_t(cmd.size()), answer, &answerLen, 0, nullptr, 0));
        if (c.sent.empty()) {
            EXPECT_TRUE(t.sent.empty());
            // A refused command leaves the caller's length word at 64.
            EXPECT_EQ(sizeof(answer), answerLen);
        } else {
            ASSERT_EQ(1u, t.sent.size());
            EXPECT_EQ(c.sent, t.sent[0]);
        }
    }
}

TEST(TokenRaw, SendRawApduModesAndResults) {
    ModelToken t;
    const std::vector<uint8_t> cmd = FromHex("84 D6 00 00 02 AA BB");
    const uint8_t key8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    t.AnswerNext(0x9000, "84 D6");
    ASSERT_EQ(CKR_OK, t.SendRawAPDU(cmd.data(), 7, nullptr, nullptr, 1, key8, 8));
    ASSERT_EQ(2u, t.sent.size());
    EXPECT_EQ("00 84 00 00 08", t.sent[0]);
    // Mode 1 first fetches an 8-byte challenge and then appends four bytes to the data. The length
    // byte therefore rises from 02 to 06, and the whole command is 5 + 2 + 4 = 11 bytes. The first
    // seven bytes take 7 * 3 - 1 = 20 characters in the trace.
    EXPECT_EQ("84 D6 00 00 06 AA BB", t.sent[1].substr(0, 20));
    EXPECT_EQ(11u, FromHex(t.sent[1]).size());

    t.ClearTrace();
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SendRawAPDU(cmd.data(), 7, nullptr, nullptr, 3, key8, 8));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SendRawAPDU(cmd.data(), 7, nullptr, nullptr, 1, nullptr, 8));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SendRawAPDU(cmd.data(), 7, nullptr, nullptr, 1, key8, 0));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SendRawAPDU(cmd.data(), 7, nullptr, nullptr, 1, key8, 12));  // refused to build
    // A bad mode, key pointer or key length may be noticed before or after the challenge is
    // fetched. Both are accepted, but the command itself must not go out.
    EXPECT_TRUE(t.sent.empty() || t.sent == std::vector<std::string>{"00 84 00 00 08"});
    t.AnswerNext(0x6A82);
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SendRawAPDU(cmd.data(), 7, nullptr, nullptr, 0, nullptr, 0));
    t.ReplyNext("01 02 03 04 90 00");
    // Four answer bytes do not fit into two. The call fails, yet the length word is set to 4, so
    // the caller learns the size needed.
    uint8_t small[2];
    uint32_t smallLen = sizeof(small);
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SendRawAPDU(cmd.data(), 7, small, &smallLen, 0, nullptr, 0));  // 0xFFFD
    EXPECT_EQ(4u, smallLen);
}

namespace {

// A new RSA pair with e = 65537, stored in the model's key file 'ref' of the MF (DER RSAPrivateKey).
EVP_PKEY* StoreRsaKey(ModelToken& t, uint8_t ref, int bits) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
    if (!key) return nullptr;
    unsigned char* der = nullptr;
    const int n = i2d_PrivateKey(key, &der);
    // The record name ends in the reference as two hex digits, so reference 3 is stored under
    // rsa/3F00/03. A second call with the same reference replaces the earlier key.
    if (n > 0) t.model.State().records["rsa/3F00/" + ToHex(&ref, 1)] = std::vector<uint8_t>(der, der + n);
    // i2d_PrivateKey allocated this buffer because der was null. The key itself passes to the
    // caller, who must free it.
    OPENSSL_free(der);
    return key;
}

// OpenSSL's raw (unpadded) public-key operation.
std::vector<uint8_t> RawPublic(EVP_PKEY* key, const std::vector<uint8_t>& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // An unpadded result is as long as the modulus, so the input must have that length too.
    std::vector<uint8_t> out(in.size());
    size_t outLen = out.size();
    // Any failing step empties the result, which then cannot equal a block in the comparisons.
    if (!ctx || EVP_PKEY_encrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx, out.data(), &outLen, in.data(), in.size()) != 1)
        out.clear();
    EVP_PKEY_CTX_free(ctx);
    return out;
}

}  // namespace

TEST(TokenRaw, RsaRawOperation) {
    ModelToken t;
    std::vector<uint8_t> in(128, 0x42), out(128, 0);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.RSARawOperation(3, in.data(), out.data(), 100, 1));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.RSARawOperation(3, nullptr, out.data(), 128, 1));
    EXPECT_TRUE(t.sent.empty());

    // Against the token's key files, checked with OpenSSL: the private operation undone by the public one,
    // the public operation equal to OpenSSL's.
    for (int bits : {512, 1024}) {
        SCOPED_TRACE(bits);
        const uint32_t len = uint32_t(bits / 8);
        EVP_PKEY* key = StoreRsaKey(t, 3, bits);
        ASSERT_NE(nullptr, key);
        std::vector<uint8_t> block(len), result(len, 0);
        for (uint32_t i = 0; i < len; ++i) block[i] = uint8_t(0x42 + i * 5);
        // A modulus of exactly this many bits has its top bit set, so its first byte is at least
        // 0x80. A first byte of 0x42 keeps the block smaller, as the unpadded operation requires.
        block[0] = 0x42;  // below the modulus
        t.ClearTrace();
        ASSERT_EQ(CKR_OK, t.RSARawOperation(3, block.data(), result.data(), len, 1));
        ASSERT_EQ(2u, t.sent.size());
        EXPECT_EQ("00 22 41 B8 07 80 01 B0 83 02 03 0C", t.sent[0]);
        // The block length appears twice, as the length of the data and as the length expected
        // back: 40 for 512 bits and 80 for 1024 bits.
        EXPECT_EQ("00 2A 86 80 " + ToHex(std::vector<uint8_t>{uint8_t(len)}) + " " + ToHex(block) + " " +
                      ToHex(std::vector<uint8_t>{uint8_t(len)}),
                  t.sent[1]);
        EXPECT_EQ(block, RawPublic(key, result));

        t.ClearTrace();
        ASSERT_EQ(CKR_OK, t.RSARawOperation(3, block.data(), result.data(), len, 0));
        // The last argument picks the direction. With 0 the first command carries 81 in place of
        // 41, and the second has 80 86 in place of 86 80.
        EXPECT_EQ("00 22 81 B8 07 80 01 B0 83 02 03 0C", t.sent.at(0));
        EXPECT_EQ("00 2A 80 86", t.sent.at(1).substr(0, 11));
        EXPECT_EQ(RawPublic(key, block), result);
        EVP_PKEY_free(key);
    }
    // The token refuses a block of another length than the modulus, and a key file it does not hold.
    EXPECT_EQ(CKR_GENERAL_ERROR, t.RSARawOperation(3, in.data(), out.data(), 64, 1));
    // Key file 3 now holds the 1024-bit pair from the last pass of the loop, so 64 bytes is the
    // wrong length. File 9 was never stored.
    EXPECT_EQ(CKR_GENERAL_ERROR, t.RSARawOperation(3, in.data(), out.data(), 64, 0));
    EXPECT_EQ(CKR_GENERAL_ERROR, t.RSARawOperation(9, in.data(), out.data(), 128, 0));

    // A refusal of the first command and a short answer to the second both end in the same general
    // error.
    t.AnswerNext(0x6A88, "00 22");
    EXPECT_EQ(CKR_GENERAL_ERROR, t.RSARawOperation(3, in.data(), out.data(), 128, 1));
    t.ReplyNext("01 02 90 00", "00 2A");  // fewer bytes than the block
    EXPECT_EQ(CKR_GENERAL_ERROR, t.RSARawOperation(3, in.data(), out.data(), 128, 1));
}

TEST(TokenRaw, FileSystemQueries) {
    struct Case { const char* listing; uint32_t result; };
    // A listing is a row of six-byte records that start with a two-byte identifier. The first two
    // cases hold the same records in opposite order and give different results, so the order
    // counts. In the third, ten bytes make one record and a tail of four.
    const Case cases[] = {
        {"A0 01 00 00 00 00 2F EE 00 00 00 00", 1},
        {"2F EE 00 00 00 00 A0 01 00 00 00 00", 0},
        {"20 01 00 00 00 00 A0 01 00 00", 0},  // the short tail is not a record
        {"20 01 00 00 00 00", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing);
        ModelToken t;
        t.ReplyNext(std::string(c.listing) + " 90 00", "80 34");
        EXPECT_EQ(c.result, t.CmdListCompare());
        EXPECT_EQ("80 34 00 00 00", t.sent.at(0));
    }

    ModelToken t;
    // The token's own listings: the MF holds 2001 and 2FEE (in identifier order), the application A001 to A003.
    EXPECT_EQ(0u, t.CmdListCompare());
    // 23 characters are eight bytes: one whole record and the identifier of the next.
    EXPECT_EQ("20 01 01 00 00 00 2F EE", t.answers.back().substr(0, 23));
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    EXPECT_EQ(1u, t.CmdListCompare());
    EXPECT_EQ("A0 01 02 00 01 DA A0 02", t.answers.back().substr(0, 23));
    t.ClearTrace();
    // Going back to the MF is needed because the application was selected above and file 2001 lies
    // in the MF. This selection is entry 0 of the trace, so the selection of 2001 is entry 1.
    ASSERT_EQ(CKR_OK, t.SelectFile(0x3F00, nullptr));

    uint8_t name[255] = {0};
    ASSERT_EQ(1u, t.ReadFile2001(name));
    EXPECT_EQ("00 A4 00 00 02 20 01", t.sent.at(1));
    EXPECT_STREQ(qv::settings::kDefaultAppName, reinterpret_cast<char*>(name));
    std::memset(name, 0, sizeof(name));
    // The length byte 40 announces 64 bytes, but only two follow, so the copy has to stop at the
    // end of the answer. The buffer was zeroed just before, which ends the string after AB.
    t.ReplyNext("6F 08 84 40 41 42 90 00");  // a name length larger than the answer
    EXPECT_EQ(1u, t.ReadFile2001(name));
    EXPECT_STREQ("AB", reinterpret_cast<char*>(name));
    t.AnswerNext(0x6A82);
    EXPECT_EQ(0u, t.ReadFile2001(name));
}

TEST(TokenRaw, DeviceAuthentication) {
    ModelToken t;
    // The challenge fills the first eight bytes and the rest stay zero, which makes up the single
    // 16-byte block to encipher.
    uint8_t block[16] = {0};
    ASSERT_EQ(CKR_OK, t.GenerateRandom(block, 8));
    uint8_t crypt[32];
    int len = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_TRUE(EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr,
                                   reinterpret_cast<const uint8_t*>(qv::settings::kDefaultDevAuthKey), nullptr));
    // With padding on, OpenSSL would add a second block. Without it the cryptogram stays at the 16
    // bytes that the command carries.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, crypt, &len, block, 16);
    EVP_EncryptFinal_ex(ctx, crypt + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    t.ClearTrace();
    EXPECT_EQ(0u, t.DevAuth(crypt, 16));
    EXPECT_EQ("00 82 00 00 10 " + ToHex(crypt, 16), t.sent.at(0));
    // The challenge is used up: the same cryptogram again is refused.
    EXPECT_EQ(0x0A000011u, t.DevAuth(crypt, 16));
    // A null cryptogram has its own error code, distinct from the one for a refused cryptogram.
    EXPECT_EQ(0x0A000006u, t.DevAuth(nullptr, 16));
}

TEST(TokenRaw, FingerLoginStatusMap) {
    ModelToken t;
    struct Case { uint16_t sw; CK_RV rv; };
    // In 63Cx the last digit counts the tries left. With none left, 63C0 means locked just like
    // 6983, while 63C1 and 63CF, with 1 and 15 left, mean a wrong PIN. The unrelated status 6A80
    // also falls to the wrong-PIN result. Both mapping methods must agree on the whole table.
    const Case cases[] = {{0x9000, CKR_OK},          {0x6983, CKR_PIN_LOCKED},    {0x63C0, CKR_PIN_LOCKED},
                          {0x63C1, CKR_PIN_INCORRECT}, {0x63CF, CKR_PIN_INCORRECT}, {0x6A80, CKR_PIN_INCORRECT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sw);
        EXPECT_EQ(c.rv, t.MapPinStatus(c.sw, 0));
        EXPECT_EQ(c.rv, t.MapSOPinStatus(c.sw, 1));
    }
}
