// SM4: the examples of GB/T 32907 (one block, and the block encrypted 1,000,000 times), key-schedule
// directions, in-place use, and random keys and blocks against OpenSSL's SM4.
#include "crypto/sm4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include "test_support/hex.h"

namespace {

using qvtest::FromHex;
using qvtest::HexDigitsOf;
using qvtest::ToHexDigits;

// Checks the SM4 block function against fixed vectors and against OpenSSL. Each test expands a
// 16-byte key into 32 round keys with Sms4SetKey, then hands that schedule to Sms4CryptBlock,
// which turns one 16-byte block per call. The same block function encrypts and decrypts; the
// direction given to Sms4SetKey decides which.
const char kKey[] = "0123456789ABCDEFFEDCBA9876543210";
const char kExample1[] = "681EDF34D206965E86B3E94F536E4246";
const char kExample2[] = "595298C7C6FD271F0402F804C33D3F66";

TEST(Sm4, StandardExample) {
    auto key = FromHex(kKey);
    uint32_t enc[32], dec[32];
    Sms4SetKey(key.data(), enc, 0);
    Sms4SetKey(key.data(), dec, 1);
    uint8_t out[16], back[16];
    // The example's plaintext is the same 16 bytes as its key, so key.data() serves as both.
    Sms4CryptBlock(key.data(), out, enc);
    EXPECT_EQ(kExample1, ToHexDigits(out, 16));
    Sms4CryptBlock(out, back, dec);
    EXPECT_EQ(HexDigitsOf(kKey), ToHexDigits(back, 16));
    // The first and last round keys of the standard's example.
    EXPECT_EQ(0xF12186F9u, enc[0]);
    EXPECT_EQ(0x9124A012u, enc[31]);
    EXPECT_EQ(0x9124A012u, dec[0]);
}

TEST(Sm4, StandardExampleMillionIterations) {
    auto key = FromHex(kKey);
    uint32_t rk[32];
    Sms4SetKey(key.data(), rk, 0);
    uint8_t block[16];
    memcpy(block, key.data(), 16);
    // Output overwrites input, so each pass encrypts the ciphertext of the pass before.
    for (int i = 0; i < 1000000; ++i) Sms4CryptBlock(block, block, rk);
    EXPECT_EQ(kExample2, ToHexDigits(block, 16));
}

TEST(Sm4, DirectionsAndInPlace) {
    auto key = FromHex(kKey);
    uint32_t d0[32], d2[32], d1[32];
    Sms4SetKey(key.data(), d0, 0);
    Sms4SetKey(key.data(), d2, 2);
    Sms4SetKey(key.data(), d1, 1);
    EXPECT_EQ(0, memcmp(d0, d2, sizeof d0));
    // Decryption takes the same round keys in reverse: d0[0] must equal d1[31], and d0[31] must
    // equal d1[0].
    for (int i = 0; i < 32; ++i) EXPECT_EQ(d0[i], d1[31 - i]);
    uint8_t buf[16], separate[16];
    memcpy(buf, key.data(), 16);
    // This call must come first, because the next one overwrites the plaintext in buf.
    Sms4CryptBlock(buf, separate, d0);
    Sms4CryptBlock(buf, buf, d0);
    EXPECT_EQ(ToHexDigits(separate, 16), ToHexDigits(buf, 16));
}

TEST(Sm4, RandomBlocksMatchOpenSsl) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (int i = 0; i < 200; ++i) {
        uint8_t key[16], data[16 * 8], ours[sizeof data], ref[sizeof data + 16];
        RAND_bytes(key, 16);
        RAND_bytes(data, sizeof data);
        // Lengths cycle through 1 to 8 blocks: i = 7 gives 8, i = 8 gives 1 again.
        int blocks = 1 + i % 8;
        uint32_t rk[32];
        Sms4SetKey(key, rk, 0);
        for (int b = 0; b < blocks; ++b) Sms4CryptBlock(data + 16 * b, ours + 16 * b, rk);
        int len = 0;
        ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr));
        // The data is whole blocks, so with padding off the update alone yields all the ciphertext
        // and no final call follows.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(1, EVP_EncryptUpdate(ctx, ref, &len, data, blocks * 16));
        ASSERT_EQ(blocks * 16, len);
        ASSERT_EQ(ToHexDigits(ref, len), ToHexDigits(ours, len));
        Sms4SetKey(key, rk, 1);
        for (int b = 0; b < blocks; ++b) Sms4CryptBlock(ours + 16 * b, ours + 16 * b, rk);
        ASSERT_EQ(ToHexDigits(data, len), ToHexDigits(ours, len));
    }
    EVP_CIPHER_CTX_free(ctx);
}

}  // namespace
