// DES, two-key triple DES, the 0x80 padding, the ISO/IEC 9797-1 MACs and the byte helpers. OpenSSL's DES is
// the independent reference for anything the published examples do not cover.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level DES block function is the reference here
#include "crypto/des.h"

#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/rand.h>
#include <string.h>

#include "test_support/hex.h"

namespace {

using qvtest::FromHex;
using qvtest::HexDigitsOf;
using qvtest::ToHexDigits;

// Checks the DES library against fixed vectors and against two references built on OpenSSL:
// RefBlock for one block, and RefMac, which chains RefBlock into the MACs. Block, ECB, padding and
// MAC functions are each tested for output, return value and, in places, for bytes they must leave
// alone. The key chains and key diversification are rebuilt step by step from the library's own
// block functions, so they rely on the earlier tests. RefBlock ignores key parity and may work in
// place, which RefMac needs. The argument order differs within the library: block functions take
// input, key, output, while the ECB functions take output, input, length, key.
void RefBlock(const uint8_t* in, const uint8_t* key, uint8_t* out, bool encrypt) {
    DES_cblock k;
    memcpy(k, key, 8);
    DES_key_schedule ks;
    DES_set_key_unchecked(&k, &ks);
    DES_ecb_encrypt((const_DES_cblock*)in, (DES_cblock*)out, &ks, encrypt ? DES_ENCRYPT : DES_DECRYPT);
}

// ISO/IEC 9797-1 MAC algorithm 1 (k2 null) or 3, padding method 2, on the reference cipher.
std::vector<uint8_t> RefMac(const uint8_t* k1, const uint8_t* k2, const uint8_t* iv, std::vector<uint8_t> data) {
    // The 0x80 byte is added even to whole blocks, so 8 bytes become 16 and an empty message
    // becomes one block.
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0);
    uint8_t chain[8];
    memcpy(chain, iv, 8);
    for (size_t off = 0; off < data.size(); off += 8) {
        // CBC chaining: the previous cipher block, or the IV at first, is mixed in before
        // encryption.
        for (int j = 0; j < 8; ++j) chain[j] ^= data[off + j];
        RefBlock(chain, k1, chain, true);
    }
    // Algorithm 3 differs only after the last block: decrypting under k2 and encrypting under k1
    // again turns the final single DES into triple DES.
    if (k2) {
        RefBlock(chain, k2, chain, false);
        RefBlock(chain, k1, chain, true);
    }
    // The MAC is the leftmost four bytes of the last block.
    return std::vector<uint8_t>(chain, chain + 4);
}

// Hex texts; blanks separate the 8-byte blocks. The plain and cipher texts have equal length and
// are whole blocks, so no padding comes in.
struct DesVector {
    const char* name;
    const char* key;
    const char* plain;
    const char* cipher;
};
// 0101010101010101 is a weak key, under which encrypting twice gives the input back; that is why
// the swapped pair is a valid encryption vector too. The last key differs from the first only in
// the low bit of each byte (01 to 00, 23 to 22), which DES ignores, so the cipher block is the
// same.
const DesVector kDesVectors[] = {
    {"FIPS 81 ECB example", "0123456789ABCDEF", "4E6F772069732074 68652074696D6520 666F7220616C6C20",
     "3FA40E8A984D4815 6A271787AB8883F9 893D51EC4B563B53"},
    {"worked example", "133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"variable plaintext, first bit", "0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"inverse of the above", "0101010101010101", "95F8A5E5DD31D900", "8000000000000000"},
    {"variable key, first bit", "8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"parity bits ignored", "0022446688AACCEE", "4E6F772069732074", "3FA40E8A984D4815"},
};

TEST(Des, KnownAnswers) {
    for (const auto& v : kDesVectors) {
        SCOPED_TRACE(v.name);
        auto key = FromHex(v.key), plain = FromHex(v.plain), cipher = FromHex(v.cipher);
        std::vector<uint8_t> out(plain.size());
        // The block functions are checked in both directions first, then the ECB function has to
        // give the same bytes in one call.
        for (size_t off = 0; off < plain.size(); off += 8) {
            DesEncryptBlock(&plain[off], key.data(), &out[off]);
        }
        EXPECT_EQ(ToHexDigits(cipher), ToHexDigits(out));
        for (size_t off = 0; off < plain.size(); off += 8) DesDecryptBlock(&cipher[off], key.data(), &out[off]);
        EXPECT_EQ(ToHexDigits(plain), ToHexDigits(out));
        DesEncryptEcb(out.data(), plain.data(), uint32_t(plain.size()), key.data());
        EXPECT_EQ(ToHexDigits(cipher), ToHexDigits(out));
    }
}

TEST(Des, RandomBlocksMatchReference) {
    for (int i = 0; i < 200; ++i) {
        // Single DES uses the first 8 bytes of the key; triple DES uses all 16.
        uint8_t key[16], in[8], ours[8], ref[8];
        RAND_bytes(key, sizeof key);
        RAND_bytes(in, sizeof in);
        DesEncryptBlock(in, key, ours);
        RefBlock(in, key, ref, true);
        ASSERT_EQ(ToHexDigits(ref, 8), ToHexDigits(ours, 8));
        DesDecryptBlock(in, key, ours);
        RefBlock(in, key, ref, false);
        ASSERT_EQ(ToHexDigits(ref, 8), ToHexDigits(ours, 8));
        // EDE per block on the reference equals our triple-DES ECB of one block.
        uint8_t ede[8];
        // Encrypt under the first half, decrypt under the second, encrypt under the first again.
        RefBlock(in, key, ede, true);
        RefBlock(ede, key + 8, ede, false);
        RefBlock(ede, key, ede, true);
        EXPECT_EQ(8u, Des3EncryptEcb(ours, in, 8, key));
        ASSERT_EQ(ToHexDigits(ede, 8), ToHexDigits(ours, 8));
        // Input and output are the same buffer here, so this also covers decryption in place.
        EXPECT_EQ(8u, Des3DecryptEcb(ours, ours, 8, key));
        ASSERT_EQ(ToHexDigits(in, 8), ToHexDigits(ours, 8));
    }
}

// With K1 = K2 the decryption in the middle undoes the first encryption and one DES encryption
// remains. The expected bytes are therefore the first two blocks of the FIPS 81 vector.
TEST(Des, TripleWithEqualHalvesIsSingle) {
    auto key = FromHex("0123456789ABCDEF0123456789ABCDEF");
    auto plain = FromHex("4E6F772069732074 68652074696D6520");
    uint8_t out[16];
    EXPECT_EQ(16u, Des3EncryptEcb(out, plain.data(), 16, key.data()));
    EXPECT_EQ("3FA40E8A984D48156A271787AB8883F9", ToHexDigits(out, 16));
}

TEST(Des, EcbPaddingAndLengths) {
    auto key = FromHex("0123456789ABCDEFFEDCBA9876543210");
    uint8_t data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint8_t out[24];
    // 0xEE marks bytes that must stay untouched.
    memset(out, 0xEE, sizeof out);
    // ECB pads only a partial block, so empty input gives no output and returns 0, unlike
    // DesPad80, which turns 0 bytes into 8.
    EXPECT_EQ(0u, Des3EncryptEcb(out, data, 0, key.data()));
    EXPECT_EQ(0xEE, out[0]);
    EXPECT_EQ(16u, Des3EncryptEcb(out, data, 9, key.data()));
    // Nine bytes leave one over: the second block is 09, then 80, then zeros. Each ECB block
    // stands alone, so it can be encrypted separately and compared.
    uint8_t second[8] = {9, 0x80, 0, 0, 0, 0, 0, 0}, expect[8];
    Des3EncryptEcb(expect, second, 8, key.data());
    EXPECT_EQ(ToHexDigits(expect, 8), ToHexDigits(out + 8, 8));
    EXPECT_EQ(0xEE, out[16]);
    // Decryption pads by the same rule; it returns the padded length.
    EXPECT_EQ(16u, Des3DecryptEcb(out, out, 16, key.data()));
    // The padding stays in the output; removing it is left to the caller, who gets 16 back and not
    // 9.
    EXPECT_EQ("010203040506070809800000000000", ToHexDigits(out, 15));

    // Single DES: a partial block is padded, a whole block is not.
    DesEncryptEcb(out, data, 9, key.data());
    DesDecryptEcb(out, out, 16, key.data());
    EXPECT_EQ("0102030405060708 0980000000000000", ToHexDigits(out, 8) + " " + ToHexDigits(out + 8, 8));
}

// A shifted output overlaps input not yet read. With shift 1, writing block 1 overwrites the first
// input byte of block 2; with shift -1, working from the last block backwards would overwrite the
// end of the block before. Neither order alone serves both, and the result has to equal that of
// separate buffers.
TEST(Des, EcbOverlappingBuffers) {
    auto key8 = FromHex("133457799BBCDFF1");
    auto key16 = FromHex("133457799BBCDFF10123456789ABCDEF");
    for (uint32_t len : {7u, 8u, 17u, 40u}) {
        for (int shift : {1, -1, 3}) {
            SCOPED_TRACE(std::to_string(len) + " bytes, output shifted by " + std::to_string(shift));
            std::vector<uint8_t> data(len);
            for (uint32_t i = 0; i < len; ++i) data[i] = uint8_t(i * 7 + 1);
            // The output can be up to 7 bytes longer than the data. At base 4 and shift 3 it ends
            // at len + 14 at most, within len + 16.
            std::vector<uint8_t> separate(len + 8), buf(len + 16);
            uint32_t base = 4;
            // single DES
            DesEncryptEcb(separate.data(), data.data(), len, key8.data());
            memcpy(&buf[base], data.data(), len);
            DesEncryptEcb(&buf[base + shift], &buf[base], len, key8.data());
            // Rounds up to whole blocks: 7 and 8 give 8, 17 gives 24, 40 stays 40.
            uint32_t padded = (len + 7) / 8 * 8;
            EXPECT_EQ(ToHexDigits(separate.data(), padded), ToHexDigits(&buf[base + shift], padded));
            // triple DES
            Des3EncryptEcb(separate.data(), data.data(), len, key16.data());
            // The single DES run has overwritten part of the input, so it is copied in afresh.
            memcpy(&buf[base], data.data(), len);
            EXPECT_EQ(padded, Des3EncryptEcb(&buf[base + shift], &buf[base], len, key16.data()));
            EXPECT_EQ(ToHexDigits(separate.data(), padded), ToHexDigits(&buf[base + shift], padded));
        }
    }
}

TEST(Des, Pad80) {
    // in is the data length, out the padded length and tail the bytes added. A length of 16 gains
    // a whole block, while 15 has room for the 80 alone.
    struct Case { uint32_t in, out; const char* tail; } cases[] = {
        {0, 8, "8000000000000000"}, {7, 8, "80"}, {15, 16, "80"}, {16, 24, "8000000000000000"}, {3, 8, "8000000000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        uint8_t buf[32];
        memset(buf, 0x11, sizeof buf);
        uint32_t len = c.in;
        // Success is 0 here, whereas the MAC functions return 1. The length is updated in place.
        EXPECT_EQ(0, DesPad80(buf, &len));
        EXPECT_EQ(c.out, len);
        EXPECT_EQ(HexDigitsOf(c.tail), ToHexDigits(buf + c.in, c.out - c.in));
        // The byte just behind the padding must keep its fill value.
        EXPECT_EQ(0x11, buf[c.out]);
    }
}

// ISO/IEC 9797-1 algorithm 1 and 3 with padding method 2; the reference is the standard's construction on
// OpenSSL's DES. The first rows use the standard's example keys and message.
struct MacCase { const char* name; std::string key; const char* iv; std::string data; };

// The lengths fall on both sides of a block boundary: 22 bytes pad to 24, 24 to 32, 7 to 8 and 8
// to 16. DesMac reads only the first half of the double-length key; Des3Mac needs the second half
// for its finish.
TEST(Des, IsoMacs) {
    const std::string k = "0123456789ABCDEF", kk = "0123456789ABCDEFFEDCBA9876543210";
    const MacCase cases[] = {
        {"example message, 22 bytes", kk, "0000000000000000", "Now is the time for it"},
        {"example message, 24 bytes", kk, "0000000000000000", "Now is the time for all "},
        {"empty", kk, "1234567890ABCDEF", ""},
        {"one byte", kk, "1234567890ABCDEF", "A"},
        {"seven bytes", kk, "0102030405060708", "ABCDEFG"},
        {"eight bytes", kk, "0102030405060708", "ABCDEFGH"},
        {"255 bytes", kk, "0102030405060708", std::string(255, 'x')},
        {"1000 bytes", kk, "0102030405060708", std::string(1000, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = FromHex(c.key), iv = FromHex(c.iv);
        std::vector<uint8_t> data(c.data.begin(), c.data.end());
        uint8_t mac[4];
        EXPECT_EQ(1, DesMac(key.data(), iv.data(), data.data(), mac, uint32_t(data.size())));
        // A null k2 selects algorithm 1 in RefMac.
        EXPECT_EQ(ToHexDigits(RefMac(key.data(), nullptr, iv.data(), data)), ToHexDigits(mac, 4));
        EXPECT_EQ(1, Des3Mac(key.data(), iv.data(), data.data(), mac, uint32_t(data.size())));
        EXPECT_EQ(ToHexDigits(RefMac(key.data(), key.data() + 8, iv.data(), data)), ToHexDigits(mac, 4));
    }
}

// Rebuilds three short MACs by hand, so a wrong padding or finish shows without relying on RefMac.
TEST(Des, MacStructure) {
    auto key = FromHex("0123456789ABCDEFFEDCBA9876543210");
    auto iv = FromHex("1234567890ABCDEF");
    uint8_t mac[4], block[8], expect[8];
    // Empty data: one block, E(K, IV ^ 80 00 .. 00).
    memcpy(block, iv.data(), 8);
    block[0] ^= 0x80;
    DesEncryptBlock(block, key.data(), expect);
    // The length is 0, so the contents of block do not enter the MAC; the pointer only fills the
    // argument.
    DesMac(key.data(), iv.data(), block, mac, 0);
    EXPECT_EQ(ToHexDigits(expect, 4), ToHexDigits(mac, 4));
    // Retail MAC of under 8 bytes: the single padded block gets the full E K1, D K2, E K1 finish.
    uint8_t three[3] = {0xA1, 0xB2, 0xC3};
    memcpy(block, iv.data(), 8);
    // Three data bytes and the 80 marker; the other four bytes are padding zeros, so the IV stays
    // as it is there.
    block[0] ^= 0xA1; block[1] ^= 0xB2; block[2] ^= 0xC3; block[3] ^= 0x80;
    Des3EncryptEcb(expect, block, 8, key.data());
    Des3Mac(key.data(), iv.data(), three, mac, 3);
    EXPECT_EQ(ToHexDigits(expect, 4), ToHexDigits(mac, 4));
    // Eight bytes: two blocks, the second 80 00 .. 00.
    uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 8; ++i) block[i] = uint8_t(iv[i] ^ eight[i]);
    // The first cipher block becomes the chaining value for the second.
    DesEncryptBlock(block, key.data(), block);
    // The second block is 80 followed by zeros, so only the first byte of the chaining value
    // changes.
    block[0] ^= 0x80;
    DesEncryptBlock(block, key.data(), expect);
    DesMac(key.data(), iv.data(), eight, mac, 8);
    EXPECT_EQ(ToHexDigits(expect, 4), ToHexDigits(mac, 4));
}

TEST(Des, DiversifyAndKeyChains) {
    auto key = FromHex("0123456789ABCDEFFEDCBA9876543210");
    auto data = FromHex("1122334455667788");
    uint8_t out[16], expect[16], inv[8];
    EXPECT_EQ(1, Des3DiversifyKey(key.data(), data.data(), out));
    Des3EncryptEcb(expect, data.data(), 8, key.data());
    // The left half of the new key is the encrypted data and the right half the encrypted
    // complement: 11 22 33 becomes EE DD CC.
    for (int i = 0; i < 8; ++i) inv[i] = uint8_t(~data[i]);
    Des3EncryptEcb(expect + 8, inv, 8, key.data());
    EXPECT_EQ(ToHexDigits(expect, 16), ToHexDigits(out, 16));

    auto base = FromHex("133457799BBCDFF1");
    auto in = FromHex("0123456789ABCDEF 1111111111111111 2222222222222222");
    uint8_t chainOut[24], chainIn[24], k[8], b[8];
    // Both chains encrypt block by block under a changing key. The next key is the base key XORed
    // with the last output block (chain out) or the last input block (chain in).
    DesKeyChainOut(in.data(), chainOut, base.data(), 24);
    DesKeyChainIn(in.data(), chainIn, base.data(), 24);
    // Block 1 under the base key for both; later keys follow the output or the input.
    memcpy(k, base.data(), 8);
    for (int i = 0; i < 3; ++i) {
        DesEncryptBlock(&in[8 * i], k, b);
        EXPECT_EQ(ToHexDigits(b, 8), ToHexDigits(chainOut + 8 * i, 8));
        // The XOR takes the original base key, not the key just used; otherwise the third block
        // would come out different.
        for (int j = 0; j < 8; ++j) k[j] = uint8_t(b[j] ^ base[j]);
    }
    memcpy(k, base.data(), 8);
    for (int i = 0; i < 3; ++i) {
        DesEncryptBlock(&in[8 * i], k, b);
        EXPECT_EQ(ToHexDigits(b, 8), ToHexDigits(chainIn + 8 * i, 8));
        for (int j = 0; j < 8; ++j) k[j] = uint8_t(in[8 * i + j] ^ base[j]);
    }
}

TEST(DesUtil, HexAndIntegers) {
    uint8_t out[4] = {0, 0, 0, 0};
    EXPECT_EQ(1, HexToBytes("0aF17", out, 5));  // odd last character ignored
    EXPECT_EQ("0AF10000", ToHexDigits(out, 4));
    // Conversion stops at the bad digit, but the byte before it is already written: out[0] changes
    // from 0A to 12. On failure the output can be partly overwritten.
    EXPECT_EQ(0, HexToBytes("12G4", out, 4));
    EXPECT_EQ(0x12, out[0]);

    const uint8_t in[2] = {0x0A, 0xF1};
    // Four digits and the terminating zero, which BytesToHex writes.
    char text[5];
    EXPECT_EQ(1, BytesToHex(in, text, 2));
    EXPECT_STREQ("0AF1", text);
    EXPECT_EQ(0x0A, in[0]);  // the input is left as it was

    uint8_t be[8];
    UintToBytes(0x0102030405060708ull, be, 8);
    EXPECT_EQ("0102030405060708", ToHexDigits(be, 8));
    // A value wider than the field keeps its low bytes: AABBCC in two bytes is BBCC.
    UintToBytes(0xAABBCCull, be, 2);
    EXPECT_EQ("BBCC", ToHexDigits(be, 2));
    EXPECT_EQ(0u, BytesToUint(be, 0));
    EXPECT_EQ(0xBBCCull, BytesToUint(be, 2));

    // Zero bytes compare equal whatever the buffers hold.
    EXPECT_EQ(1, BytesEqual(in, be, 0));
    EXPECT_EQ(1, BytesEqual(be, be, 2));
    EXPECT_EQ(0, BytesEqual(in, be, 2));

    uint8_t sixteen[16], half[8];
    for (int i = 0; i < 16; ++i) sixteen[i] = uint8_t(i * 17);
    XorHalves(sixteen, half);
    // Bytes 0 and 8 are 0 * 17 and 8 * 17 = 136.
    EXPECT_EQ(uint8_t(0 ^ 136), half[0]);
    // Here the first half is overwritten with the XOR, which must match the separate result of
    // XorHalves.
    XorBytes(sixteen, sixteen + 8, 8);
    EXPECT_EQ(ToHexDigits(half, 8), ToHexDigits(sixteen, 8));
}

TEST(DesUtil, BlocksAndDigits) {
    uint8_t buf[6] = {1, 2, 3, 4, 5, 6};
    // The order of the blocks is reversed, not the bytes inside them: 01 02 | 03 04 | 05 06.
    EXPECT_EQ(1, ReverseBlocks(buf, 6, 2));
    EXPECT_EQ("050603040102", ToHexDigits(buf, 6));
    EXPECT_EQ(0, ReverseBlocks(buf, 6, 0));
    // The buffer holds 6 bytes, so a length of 1025 has to be refused before it is touched.
    EXPECT_EQ(0, ReverseBlocks(buf, 1025, 1));

    uint8_t digits[4] = {9, 9, 9, 9};
    // The last argument chooses the order: 0 puts the lowest digit first, 1 the highest.
    UintToDigits(123, digits, 3, 10, 0);
    EXPECT_EQ("030201", ToHexDigits(digits, 3));
    UintToDigits(123, digits, 3, 10, 1);
    EXPECT_EQ("010203", ToHexDigits(digits, 3));
    UintToDigits(123456, digits, 3, 10, 0);  // never more than n digits
    EXPECT_EQ(9, digits[3]);
    // Zero writes no digits either: digits[0] still holds the 6 from 123456 below. A caller who
    // wants zeros has to clear the buffer first.
    UintToDigits(0, digits, 3, 10, 0);
    UintToDigits(5, digits, 3, 1, 0);  // a base below 2 writes nothing
    EXPECT_EQ(6, digits[0]);
    const uint8_t d[3] = {1, 2, 3};
    EXPECT_EQ(123, DigitsToUint(d, 3, 10, 1));
    // Lowest digit first: 1 + 2 * 10 + 3 * 100 = 321.
    EXPECT_EQ(321, DigitsToUint(d, 3, 10, 0));
    EXPECT_EQ(0x010203, DigitsToUint(d, 3, 256, 1));
}

TEST(DesUtil, Pkcs5) {
    uint8_t buf[32];
    memset(buf, 0, sizeof buf);
    // The pointer marks the end of the data; then come block size, data length and total room.
    // Sixteen bytes are whole blocks, so a full block of 08 is added and all 24 bytes are needed.
    EXPECT_EQ(1, Pkcs5Pad(buf + 16, 8, 16, 24));
    EXPECT_EQ("0808080808080808", ToHexDigits(buf + 16, 8));
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(0, Pkcs5Pad(buf + 16, 8, 16, 20));
    EXPECT_EQ(0, Pkcs5Pad(nullptr, 8, 16, 24));
    EXPECT_EQ(0, Pkcs5Pad(buf, 0, 16, 24));
    EXPECT_EQ(0, Pkcs5Pad(buf, 16, 4, 8));  // room below the block size
    // 8 - 5 = 3 bytes of value 03 fill the room exactly.
    EXPECT_EQ(1, Pkcs5Pad(buf + 5, 8, 5, 8));
    EXPECT_EQ("030303", ToHexDigits(buf + 5, 3));

    uint32_t len = 99;
    // A padding count above the block size is refused, as is 0 below.
    buf[15] = 0x09;
    EXPECT_EQ(0, Pkcs5Unpad(buf, 8, 16, &len));
    buf[15] = 0x00;
    EXPECT_EQ(0, Pkcs5Unpad(buf, 8, 16, &len));
    EXPECT_EQ(0, Pkcs5Unpad(buf, 8, 4, &len));
    EXPECT_EQ(0, Pkcs5Unpad(nullptr, 8, 16, &len));
    // None of the refused calls has written the length.
    EXPECT_EQ(99u, len);
    buf[15] = 0x03;
    // The count in the last byte is taken off: 16 - 3 = 13.
    EXPECT_EQ(1, Pkcs5Unpad(buf, 8, 16, &len));
    EXPECT_EQ(13u, len);
}

}  // namespace
