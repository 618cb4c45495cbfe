// Symmetric cipher commands: the exact pieces, block counts and IV commands on the wire, round trips of every
// algorithm and mode with AES, SM4 and triple DES checked against OpenSSL, the extended-channel frames and the
// result codes of each family.
#include <gtest/gtest.h>

#include <functional>

#include "model_driver.h"

using namespace cmdtest2;

namespace {

// Doubles as the 16-byte key of AES, SM4, SSF33 and SCB2. The tests compare its hex text with the
// bytes sent, so the key travels in plain form in front of the data.
const std::vector<uint8_t> kKey16 = FromHex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
const std::vector<uint8_t> kKey24 = FromHex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10 0F 1E 2D 3C 4B 5A 69 78");
const std::vector<uint8_t> kIv = FromHex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");

// ToHex text takes three characters a byte, less the space after the last one, so 7 bytes are 20
// characters. Pass at least 1: with 0 the subtraction wraps and the whole string comes back.
std::string HeaderOf(const std::string& hex, size_t bytes) { return hex.substr(0, bytes * 3 - 1); }

}  // namespace

// 592 bytes split into 560 + 32. The length field counts key and data together, while the fourth
// header byte counts the data blocks alone.
TEST(TokenSymm, AesEcbPiecesOf560) {
    Driver t;
    std::vector<uint8_t> in = Pattern(592, 1), out(592);
    ASSERT_EQ(CKR_OK, t.AESEcbCrypt(0, kKey16.data(), 16, in.data(), out.data(), 592, 1));
    ASSERT_EQ(2u, t.sent.size());
    // 0x23 is 35 blocks of 16, or 560 bytes; with the 16 key bytes that makes 576 = 0x0240. A
    // length above 255 needs the three-byte form that starts with 00, hence a 7-byte header.
    EXPECT_EQ("00 4A FD 23 00 02 40 " + ToHex(kKey16), HeaderOf(t.sent[0], 7 + 16));
    EXPECT_EQ(7u + 576u, FromHex(t.sent[0]).size());
    // The rest piece carries 16 + 32 = 48 = 0x30 bytes, which fits the one-byte length, so its
    // header has 5 bytes. The key is sent again, since each piece is a complete command.
    EXPECT_EQ("00 4A FD 02 30 " + ToHex(kKey16) + " " + ToHex(in.data() + 560, 32), t.sent[1]);
    EXPECT_EQ(OsslCipher(EVP_aes_128_ecb(), kKey16, nullptr, in, true), out);

    t.ClearTrace();
    // 600 is 37 blocks and 8 bytes. The length is checked before the first piece goes out, so no
    // half-processed input is left behind.
    EXPECT_EQ(uint32_t(CKR_DATA_LEN_RANGE), t.AESEcbCrypt(0, kKey16.data(), 16, in.data(), out.data(), 600, 1));
    EXPECT_TRUE(t.sent.empty());
}

// Two full pieces of 4000 bytes: 0xFA is 250 blocks and 0x0FB0 is 16 + 4000. The last ciphertext
// block of a piece, at offset 3984 and then 7984, becomes the next IV; this is what joins separate
// commands into one CBC chain.
TEST(TokenSymm, Ssf33CbcResendsTheIvAfterEveryFullPiece) {
    Driver t;
    std::vector<uint8_t> in = Pattern(8000, 2), enc(8000), dec(8000);
    std::vector<uint8_t> iv = kIv;
    ASSERT_EQ(CKR_OK, t.SSF33CbcEncrypt(10, kKey16.data(), 16, iv.data(), in.data(), enc.data(), 8000));
    ASSERT_EQ(5u, t.sent.size());
    EXPECT_EQ("80 40 03 01 10 " + ToHex(kIv), t.sent[0]);
    EXPECT_EQ("80 40 FD FA 00 0F B0 " + ToHex(kKey16), HeaderOf(t.sent[1], 7 + 16));
    EXPECT_EQ("80 40 03 01 10 " + ToHex(enc.data() + 3984, 16), t.sent[2]);
    EXPECT_EQ("80 40 FD FA 00 0F B0 " + ToHex(kKey16), HeaderOf(t.sent[3], 7 + 16));
    // The IV command follows the last full piece too, although no data comes after it, which makes
    // five commands rather than four.
    EXPECT_EQ("80 40 03 01 10 " + ToHex(enc.data() + 7984, 16), t.sent[4]);
    // The caller's IV buffer is written as well: it ends up holding the last ciphertext block, so
    // a later call with the same buffer continues the chain.
    EXPECT_EQ(std::vector<uint8_t>(enc.end() - 16, enc.end()), iv);
    // The SSF33 stand-in of the virtual token is SM4: the pieces make one CBC chain.
    EXPECT_EQ(OsslCipher(EVP_sm4_cbc(), kKey16, kIv.data(), in, true), enc);

    t.ClearTrace();
    // The encryption above left its last ciphertext block in iv, so the starting value has to be
    // restored or the first block would decrypt wrongly.
    iv = kIv;
    ASSERT_EQ(CKR_OK, t.SSF33CbcDecrypt(10, kKey16.data(), 16, iv.data(), enc.data(), dec.data(), 8000));
    ASSERT_EQ(5u, t.sent.size());
    EXPECT_EQ("80 40 FE FA 00 0F B0 " + ToHex(kKey16), HeaderOf(t.sent[1], 7 + 16));
    EXPECT_EQ("80 40 03 01 10 " + ToHex(enc.data() + 3984, 16), t.sent[2]);  // taken from the ciphertext
    EXPECT_EQ(in, dec);
}

// 4016 bytes are one full piece of 4000 and a rest of 16. The four commands are IV, full piece,
// IV, rest piece; no IV command follows the rest.
TEST(TokenSymm, IvCommandCbcRestPieceAndEmptyInput) {
    Driver t;
    std::vector<uint8_t> in = Pattern(4016, 3), out(4016), iv = kIv;
    ASSERT_EQ(CKR_OK, t.SSF33CbcEncrypt(10, kKey16.data(), 16, iv.data(), in.data(), out.data(), 4016));
    ASSERT_EQ(4u, t.sent.size());
    EXPECT_EQ("80 40 FD 01 20 " + ToHex(kKey16) + " " + ToHex(in.data() + 4000, 16), t.sent[3]);
    // The buffer is updated after full pieces alone. After a call that ends in a rest piece it
    // holds the block at 3984, so it cannot be used to continue the chain from byte 4016.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 3984, out.begin() + 4000), iv);  // not the rest piece's

    t.ClearTrace();
    // With no data the IV command still goes out, unlike SCB2EcbCrypt, which sends nothing for a
    // zero length.
    ASSERT_EQ(CKR_OK, t.SSF33CbcEncrypt(10, kKey16.data(), 16, iv.data(), in.data(), out.data(), 0));
    EXPECT_EQ(1u, t.sent.size());

    // A key longer than the minimum goes out whole in front of every piece.
    t.ClearTrace();
    iv = kIv;
    ASSERT_EQ(CKR_OK, t.SSF33CbcEncrypt(10, kKey24.data(), 24, iv.data(), in.data(), out.data(), 32));
    // 0x38 is 24 key bytes + 32 data bytes, and the block count 02 covers the data alone.
    EXPECT_EQ("80 40 FD 02 38 " + ToHex(kKey24), HeaderOf(t.sent[1], 5 + 24));
}

// The piece size depends on the member called, not just on the algorithm. Each case picks a length
// at or just past one piece, so a changed limit shows up in the number of commands or in the
// header.
TEST(TokenSymm, SymmCipherPieceSizes) {
    Driver t;
    std::vector<uint8_t> in = Pattern(4080, 4), out(4080);
    ASSERT_EQ(CKR_OK, t.SSF33EcbCrypt(10, kKey16.data(), 16, in.data(), out.data(), 4064, 1, 1));
    ASSERT_EQ(1u, t.sent.size());
    // 0xFE is 254 blocks, or 4064 bytes, and 0x0FF0 adds the 16 key bytes. This is 64 bytes more
    // than a full piece of the CBC command carries.
    EXPECT_EQ("00 40 FD FE 00 0F F0 " + ToHex(kKey16), HeaderOf(t.sent[0], 7 + 16));
    EXPECT_EQ(7u + 4080u, FromHex(t.sent[0]).size());

    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.SSF33EcbCrypt(10, kKey16.data(), 16, in.data(), out.data(), 4080, 1, 1));
    ASSERT_EQ(2u, t.sent.size());
    EXPECT_EQ("00 40 FD 01 20 " + ToHex(kKey16) + " " + ToHex(in.data() + 4064, 16), t.sent[1]);

    t.ClearTrace();
    // The 0 before the last argument selects decryption, which turns the third header byte from FD
    // to FE. 249 blocks (0xF9) are 3984 bytes, leaving 16 for the second command.
    ASSERT_EQ(CKR_OK, t.SCB2Cipher(11, CKM_SCB2_ECB, kKey16.data(), 16, in.data(), out.data(), 4000, 0, 1));
    ASSERT_EQ(2u, t.sent.size());
    EXPECT_EQ("00 42 FE F9 00 0F A0", HeaderOf(t.sent[0], 7));  // 3984 bytes

    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.DES3EcbCrypt(0, kKey24.data(), 24, in.data(), out.data(), 560, 1, 1));
    ASSERT_EQ(2u, t.sent.size());
    // Triple DES counts blocks of 8: 0x45 is 69 blocks, and 24 + 552 = 576 = 0x0240. The remaining
    // 8 bytes make one block, sent with length 24 + 8 = 0x20.
    EXPECT_EQ("00 48 FD 45 00 02 40", HeaderOf(t.sent[0], 7));  // 552 bytes after the 24 key bytes
    EXPECT_EQ("00 48 FD 01 20 " + ToHex(kKey24), HeaderOf(t.sent[1], 5 + 24));

    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.SCB2EcbCrypt(11, kKey16.data(), 16, in.data(), out.data(), 4080, 1, 1));
    ASSERT_EQ(2u, t.sent.size());
    // SCB2EcbCrypt takes 250 blocks a piece where SCB2Cipher above took 249. The rest is 80 bytes:
    // 5 blocks, and 16 + 80 = 0x60.
    EXPECT_EQ("00 42 FD FA 00 0F B0", HeaderOf(t.sent[0], 7));
    EXPECT_EQ("00 42 FD 05 60", HeaderOf(t.sent[1], 5));
}

// Every cipher, mode and command family: decryption gives the input back, and where the algorithm is public the
// ciphertext is OpenSSL's. Data long enough for several pieces of each family.
TEST(TokenSymm, RoundTripsOfEveryCipherAndMode) {
    Driver t;
    // Rounds down to 8976 bytes, a multiple of both the 8-byte and the 16-byte block, so one input
    // suits all the ciphers. Another length must keep that property or the length checks refuse
    // it.
    const std::vector<uint8_t> in = Pattern(9000 - 9000 % 48, 5);
    const uint32_t n = uint32_t(in.size());
    // The SymmCipher style of CBC has no IV parameter, and its ciphertext matches OpenSSL's with
    // an all-zero IV.
    const uint8_t zero[16] = {0};
    struct Case {
        const char* name;
        const EVP_CIPHER* reference;  // null: vendor algorithm (round trip only)
        const uint8_t* refIv;
        std::function<uint32_t(const uint8_t*, uint8_t*, bool)> run;
    };
    std::vector<uint8_t> iv(16);
    // Adapts a pair of IV-command members to the common run signature. Both have the same
    // parameters, so the flag just picks the member pointer.
    auto ivCbc = [&](auto enc, auto dec, const std::vector<uint8_t>& key) {
        // enc and dec are copied and the key is kept by address, because the parameters of the
        // outer lambda are gone when the case runs. The key passed in must therefore outlive the
        // table, as the file-level constants do; a temporary would dangle.
        return [&, enc, dec, k = &key](const uint8_t* i, uint8_t* o, bool e) {
            // Restored on every run, since the members write the next IV into this shared buffer
            // and decryption must start from the same value as encryption.
            iv = kIv;
            return e ? (t.*enc)(0, k->data(), uint32_t(k->size()), iv.data(), i, o, n)
                     : (t.*dec)(0, k->data(), uint32_t(k->size()), iv.data(), i, o, n);
        };
    };
    auto cipher = [&](auto fn, uint32_t mech, const std::vector<uint8_t>& key) {
        return [&, fn, mech, k = &key](const uint8_t* i, uint8_t* o, bool e) {
            return (t.*fn)(0, mech, k->data(), uint32_t(k->size()), i, o, n, e ? 1 : 0, 1);
        };
    };
    // refIv must match how the member gets its IV: null for ECB, zero for the SymmCipher CBC, kIv
    // for the IV command. An entry with a null reference is checked by its round trip alone.
    const std::vector<Case> cases = {
        {"AES ECB", EVP_aes_128_ecb(), nullptr, cipher(&CTokenM7::AESCipher, CKM_AES_ECB, kKey16)},
        {"AES CBC (SymmCipher)", EVP_aes_128_cbc(), zero, cipher(&CTokenM7::AESCipher, CKM_AES_CBC, kKey16)},
        {"AES CBC (IV command)", EVP_aes_128_cbc(), kIv.data(),
         ivCbc(&CTokenM7::AESCbcEncrypt, &CTokenM7::AESCbcDecrypt, kKey16)},
        {"SM4 ECB", EVP_sm4_ecb(), nullptr, cipher(&CTokenM7::SMS4Cipher, CKM_SMS4_ECB, kKey16)},
        {"SM4 CBC (SymmCipher)", EVP_sm4_cbc(), zero, cipher(&CTokenM7::SMS4Cipher, CKM_SMS4_CBC, kKey16)},
        {"SM4 CBC (IV command)", EVP_sm4_cbc(), kIv.data(),
         ivCbc(&CTokenM7::SMS4CbcEncrypt, &CTokenM7::SMS4CbcDecrypt, kKey16)},
        {"3DES ECB", EVP_des_ede3_ecb(), nullptr, cipher(&CTokenM7::DES3Cipher, CKM_DES3_ECB, kKey24)},
        {"3DES CBC (SymmCipher)", EVP_des_ede3_cbc(), zero, cipher(&CTokenM7::DES3Cipher, CKM_DES3_CBC, kKey24)},
        {"3DES CBC (IV command)", EVP_des_ede3_cbc(), kIv.data(),
         ivCbc(&CTokenM7::DES3CbcEncrypt, &CTokenM7::DES3CbcDecrypt, kKey24)},
        {"SSF33 ECB", nullptr, nullptr, cipher(&CTokenM7::SSF33Cipher, CKM_SSF33_ECB, kKey16)},
        {"SSF33 CBC (SymmCipher)", nullptr, nullptr, cipher(&CTokenM7::SSF33Cipher, CKM_SSF33_CBC, kKey16)},
        {"SSF33 CBC (IV command)", nullptr, nullptr,
         ivCbc(&CTokenM7::SSF33CbcEncrypt, &CTokenM7::SSF33CbcDecrypt, kKey16)},
        {"SCB2 ECB", nullptr, nullptr,
         [&](const uint8_t* i, uint8_t* o, bool e) { return t.SCB2EcbCrypt(11, kKey16.data(), 16, i, o, n, e, 1); }},
        {"SCB2 CBC (SymmCipher)", nullptr, nullptr, cipher(&CTokenM7::SCB2Cipher, CKM_SCB2_CBC, kKey16)},
        {"SCB2 CBC (IV command)", nullptr, nullptr,
         ivCbc(&CTokenM7::SCB2CbcEncrypt, &CTokenM7::SCB2CbcDecrypt, kKey16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> enc(n), dec(n);
        ASSERT_EQ(CKR_OK, c.run(in.data(), enc.data(), true));
        // A command that merely returned its input would pass the round trip below, so the
        // ciphertext must differ from the input.
        EXPECT_NE(in, enc);
        if (c.reference) {
            // The reference cipher decides which key OpenSSL gets. A new triple DES reference has
            // to be added to this test, or it would be run with the 16-byte key.
            const bool des = c.reference == EVP_des_ede3_ecb() || c.reference == EVP_des_ede3_cbc();
            EXPECT_EQ(OsslCipher(c.reference, des ? kKey24 : kKey16, c.refIv, in, true), enc);
        }
        ASSERT_EQ(CKR_OK, c.run(enc.data(), dec.data(), false));
        EXPECT_EQ(in, dec);
    }
}

// Input and output are the same buffer. The steps are undone in reverse order: SM4 ECB, AES CBC,
// AES CBC back, SM4 ECB back.
TEST(TokenSymm, InPlaceEncryption) {
    Driver t;
    std::vector<uint8_t> buf = Pattern(4096, 6);
    const std::vector<uint8_t> in = buf;
    ASSERT_EQ(CKR_OK, t.SMS4EcbCrypt(12, kKey16.data(), 16, buf.data(), buf.data(), 4096, 1, 1));
    EXPECT_EQ(OsslCipher(EVP_sm4_ecb(), kKey16, nullptr, in, true), buf);
    std::vector<uint8_t> iv = kIv;
    ASSERT_EQ(CKR_OK, t.AESCbcEncrypt(0, kKey16.data(), 16, iv.data(), buf.data(), buf.data(), 4096));
    iv = kIv;
    // Decrypting in place overwrites the ciphertext, so an IV needed for a following piece has to
    // be saved before the output is written.
    ASSERT_EQ(CKR_OK, t.AESCbcDecrypt(0, kKey16.data(), 16, iv.data(), buf.data(), buf.data(), 4096));
    ASSERT_EQ(CKR_OK, t.SMS4EcbCrypt(12, kKey16.data(), 16, buf.data(), buf.data(), 4096, 0, 1));
    EXPECT_EQ(in, buf);
}

TEST(TokenSymm, ArgumentAndLengthChecksSendNothing) {
    Driver t;
    std::vector<uint8_t> in(64), out(64), iv = kIv;
    struct Case {
        const char* name;
        uint32_t expected;
        std::function<uint32_t()> run;
    };
    // SymmCipher takes the key as the first bytes of its input. That is why 8 bytes are shorter
    // than the SM4 key, and why 24 bytes leave 8 of data, half a block.
    const std::vector<Case> cases = {
        {"3DES ECB 16-byte key", CKR_ARGUMENTS_BAD,
         [&] { return t.DES3EcbCrypt(0, kKey24.data(), 16, in.data(), out.data(), 16, 1, 1); }},
        {"3DES ECB 20 bytes", CKR_DATA_LEN_RANGE,
         [&] { return t.DES3EcbCrypt(0, kKey24.data(), 24, in.data(), out.data(), 20, 1, 1); }},
        {"CBC no IV", CKR_ARGUMENTS_BAD,
         [&] { return t.SSF33CbcEncrypt(0, kKey16.data(), 16, nullptr, in.data(), out.data(), 16); }},
        {"CBC 15 bytes", CKR_DATA_LEN_RANGE,
         [&] { return t.SSF33CbcEncrypt(0, kKey16.data(), 16, iv.data(), in.data(), out.data(), 15); }},
        {"CBC key longer than a command carries", CKR_ARGUMENTS_BAD,
         [&] {
             std::vector<uint8_t> big(200);
             return t.SSF33CbcEncrypt(0, big.data(), 200, iv.data(), in.data(), out.data(), 16);
         }},
        {"SCB2 ECB short key", CKR_ARGUMENTS_BAD,
         [&] { return t.SCB2EcbCrypt(0, kKey16.data(), 8, in.data(), out.data(), 16, 1, 1); }},
        {"Ex 24-byte key", CKR_ARGUMENTS_BAD,
         [&] { return t.SSF33EcbCryptEx(0, kKey24.data(), 24, in.data(), out.data(), 16, 1, 1); }},
        {"Ex 8 bytes", CKR_DATA_LEN_RANGE,
         [&] { return t.SCB2EcbCryptEx(0, kKey16.data(), 16, in.data(), out.data(), 8, 1, 1); }},
        {"SymmCipher unknown mechanism", CKR_MECHANISM_INVALID,
         [&] { return t.SymmCipher(0xFF, CKM_DES_ECB, in.data(), out.data(), 32, 1); }},
        {"SymmCipher shorter than the key", CKR_ARGUMENTS_BAD,
         [&] { return t.SymmCipher(0xFF, CKM_SMS4_ECB, in.data(), out.data(), 8, 1); }},
        {"SymmCipher data not whole blocks", CKR_ARGUMENTS_BAD,
         [&] { return t.SymmCipher(0xFF, CKM_SMS4_ECB, in.data(), out.data(), 24, 1); }},
        {"StoreParams SSF33 8-byte key", CKR_KEY_SIZE_RANGE, [&] { return t.StoreParams(0, 10, in.data(), 8); }},
        {"StoreParams AES", CKR_MECHANISM_INVALID, [&] { return t.StoreParams(0, 12, in.data(), 16); }},
        {"StoreParams code 0", CKR_ARGUMENTS_BAD, [&] { return t.StoreParams(0, 0, in.data(), 16); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that a command sent by one case is not blamed on the next.
        t.ClearTrace();
        EXPECT_EQ(c.expected, c.run());
        EXPECT_TRUE(t.sent.empty());
    }
    EXPECT_EQ(uint32_t(CKR_OK), t.StoreParams(0, 11, in.data(), 16));
    EXPECT_EQ(uint32_t(CKR_OK), t.SCB2EcbCrypt(0, kKey16.data(), 16, in.data(), out.data(), 0, 1, 1));
    // 16 bytes of input are the AES key and no data, so the call succeeds without a command.
    // StoreParams and the zero-length ECB call above also succeed without sending.
    EXPECT_EQ(uint32_t(CKR_OK), t.SymmCipher(0xFF, CKM_AES_ECB, kKey16.data(), out.data(), 16, 1));
    EXPECT_TRUE(t.sent.empty());
}

// A longer key of a Cipher member is the key, never the first data bytes.
TEST(TokenSymm, CipherMembersSendOnlyTheMechanismKey) {
    Driver t;
    std::vector<uint8_t> key32 = kKey24;
    // Appends eight 0x55 bytes to the 24-byte key. Had all 32 been sent, the token would have
    // taken those eight as the first data block.
    key32.resize(32, 0x55);
    std::vector<uint8_t> in = Pattern(64, 7), out(64);
    ASSERT_EQ(CKR_OK, t.DES3Cipher(0, CKM_DES3_ECB, key32.data(), 32, in.data(), out.data(), 64, 1, 1));
    ASSERT_EQ(1u, t.sent.size());
    // 0x58 is 88 = 24 key bytes + 64 data bytes, and 08 counts the 8-byte blocks.
    EXPECT_EQ("00 48 FD 08 58 " + ToHex(kKey24) + " " + ToHex(in), t.sent[0]);
    EXPECT_EQ(OsslCipher(EVP_des_ede3_ecb(), kKey24, nullptr, in, true), out);
}

// The result code depends on the command family and, for SSF33 ECB, on the piece that failed, so
// the same status word maps to different codes here.
TEST(TokenSymm, TokenRefusalsPerFamily) {
    Driver t;
    std::vector<uint8_t> in = Pattern(4096, 8), out(4096), iv = kIv;

    t.AnswerNext(0x9090, "00 40");
    EXPECT_EQ(uint32_t(CKR_KEY_FUNCTION_NOT_PERMITTED), t.SSF33EcbCrypt(0, kKey16.data(), 16, in.data(), out.data(), 32, 1, 1));
    t.AnswerNext(0x6A80, "00 40");
    // 4096 bytes are a piece of 4064 and a rest of 32. The same 0x6A80 gives
    // CKR_KEY_FUNCTION_NOT_PERMITTED on the full piece but CKR_GENERAL_ERROR on the rest, which
    // the next call reaches by letting one matching command through.
    EXPECT_EQ(uint32_t(CKR_KEY_FUNCTION_NOT_PERMITTED), t.SSF33EcbCrypt(0, kKey16.data(), 16, in.data(), out.data(), 4096, 1, 1));
    t.AnswerNext(0x6A80, "00 40", 1);  // the rest piece
    EXPECT_EQ(uint32_t(CKR_GENERAL_ERROR), t.SSF33EcbCrypt(0, kKey16.data(), 16, in.data(), out.data(), 4096, 1, 1));
    t.ReplyNext("00 11 22 33 90 00", "00 44");  // fewer bytes than were sent
    EXPECT_EQ(uint32_t(CKR_DATA_LEN_RANGE), t.SMS4EcbCrypt(0, kKey16.data(), 16, in.data(), out.data(), 32, 1, 1));

    t.AnswerNext(0x9090, "00 42");
    // The SCB2 family answers 0x9090 with SAR_UNKNOWNERR, where SSF33 ECB above gave
    // CKR_KEY_FUNCTION_NOT_PERMITTED.
    EXPECT_EQ(uint32_t(SAR_UNKNOWNERR), t.SCB2EcbCrypt(0, kKey16.data(), 16, in.data(), out.data(), 32, 1, 1));
    t.AnswerNext(0x6A80, "80 40 03 01", 1);  // the IV command after the first piece
    EXPECT_EQ(uint32_t(SAR_UNKNOWNERR), t.SSF33CbcEncrypt(0, kKey16.data(), 16, iv.data(), in.data(), out.data(), 4096));
    t.ReplyNext("00 11 90 00", "80 4A FD");  // a short answer is a failure, not a partial success
    EXPECT_EQ(uint32_t(SAR_UNKNOWNERR), t.AESCbcEncrypt(0, kKey16.data(), 16, iv.data(), in.data(), out.data(), 32));

    // Replies are queued one per frame: the setup frame is accepted, then the data frame is
    // refused. The second pair has a good status but 2 bytes instead of 32, and ends in the same
    // error.
    t.exReplies.push_back(FromHex("90 00"));
    t.exReplies.push_back(FromHex("90 90"));
    EXPECT_EQ(uint32_t(CKR_DEVICE_ERROR), t.SSF33EcbCryptEx(0, kKey16.data(), 16, in.data(), out.data(), 32, 1, 1));
    t.exReplies.push_back(FromHex("90 00"));
    t.exReplies.push_back(FromHex("00 11 90 00"));
    EXPECT_EQ(uint32_t(CKR_DEVICE_ERROR), t.SCB2EcbCryptEx(0, kKey16.data(), 16, in.data(), out.data(), 32, 1, 1));
}

// A setup frame carries a four-byte mode code, the key and, for CBC, the IV; data frames of up to
// 3936 bytes follow without a header or key. SSF33 uses frame numbers 3 and 4, SCB2 uses 1 and 2.
TEST(TokenSymm, ExtendedChannelFrames) {
    Driver t;
    std::vector<uint8_t> in = Pattern(4000, 9), enc(4000), dec(4000), iv = kIv;
    ASSERT_EQ(CKR_OK, t.SSF33CbcEncryptEx(10, kKey16.data(), 16, iv.data(), in.data(), enc.data(), 4000));
    ASSERT_EQ(3u, t.sent.size());
    EXPECT_EQ("3: 00 00 00 04 " + ToHex(kKey16) + " " + ToHex(kIv), t.sent[0]);
    EXPECT_EQ("4: " + ToHex(in.data(), 3936), t.sent[1]);
    // 4000 = 3936 + 64. No IV is sent between the frames, unlike the command form, where the host
    // passes it on after each full piece.
    EXPECT_EQ("4: " + ToHex(in.data() + 3936, 64), t.sent[2]);
    EXPECT_EQ(kIv, iv);  // only read
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0}), t.frameTimeouts);
    // The token chains across the frames: one CBC over the whole input.
    EXPECT_EQ(OsslCipher(EVP_sm4_cbc(), kKey16, kIv.data(), in, true), enc);

    t.ClearTrace();
    iv = kIv;
    ASSERT_EQ(CKR_OK, t.SSF33CbcDecryptEx(10, kKey16.data(), 16, iv.data(), enc.data(), dec.data(), 4000));
    ASSERT_EQ(3u, t.sent.size());
    // The code is 4 for CBC encryption and 6 for CBC decryption; the ECB calls below use 0 and 2.
    EXPECT_EQ("3: 00 00 00 06 " + ToHex(kKey16) + " " + ToHex(kIv), t.sent[0]);
    EXPECT_EQ("4: " + ToHex(enc.data(), 3936), t.sent[1]);
    EXPECT_EQ(in, dec);

    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.SCB2CbcEncryptEx(11, kKey16.data(), 16, iv.data(), in.data(), enc.data(), 4000));
    ASSERT_EQ(CKR_OK, t.SCB2CbcDecryptEx(11, kKey16.data(), 16, iv.data(), enc.data(), dec.data(), 4000));
    ASSERT_EQ(6u, t.sent.size());
    EXPECT_EQ("1: 00 00 00 04 " + ToHex(kKey16) + " " + ToHex(kIv), t.sent[0]);
    // Each 4000-byte call makes three frames, so index 2 is the last data frame of the encryption
    // and index 3 the setup of the decryption.
    EXPECT_EQ("2: " + ToHex(in.data() + 3936, 64), t.sent[2]);
    EXPECT_EQ("1: 00 00 00 06 " + ToHex(kKey16) + " " + ToHex(kIv), t.sent[3]);
    EXPECT_EQ(in, dec);

    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.SCB2EcbCryptEx(11, kKey16.data(), 16, in.data(), enc.data(), 4000, 1, 1));
    ASSERT_EQ(CKR_OK, t.SCB2EcbCryptEx(11, kKey16.data(), 16, enc.data(), dec.data(), 4000, 0, 1));
    // ECB setup ends after the key, with no IV field.
    EXPECT_EQ("1: 00 00 00 00 " + ToHex(kKey16), t.sent[0]);
    EXPECT_EQ("1: 00 00 00 02 " + ToHex(kKey16), t.sent[3]);
    EXPECT_EQ(in, dec);
    ASSERT_EQ(CKR_OK, t.SSF33EcbCryptEx(10, kKey16.data(), 16, in.data(), enc.data(), 32, 1, 1));
    // Index 6 follows the two SCB2 calls of three frames each. The trace is not cleared in
    // between, so adding a call above shifts it.
    EXPECT_EQ("3: 00 00 00 00 " + ToHex(kKey16), t.sent[6]);

    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.SSF33EcbCryptEx(10, kKey16.data(), 16, in.data(), enc.data(), 0, 1, 1));
    EXPECT_EQ(1u, t.sent.size());  // the setup frame alone
}
