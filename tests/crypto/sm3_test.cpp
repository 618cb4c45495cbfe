// SM3 and its KDF: the examples of GB/T 32905, padding boundaries, split updates, the folded short forms, and
// random messages against OpenSSL's SM3 and X9.63 KDF (the same construction as the SM2 KDF).
#include "crypto/sm3.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <string.h>

#include <random>

#include "test_support/hex.h"

namespace {

using qvtest::FromHex;
using qvtest::HexDigitsOf;
using qvtest::ToHexDigits;

// Compares SM3 digests, given as hex text, with fixed examples and with OpenSSL. Ours hashes a
// message in one update, and Reference gives OpenSSL's digest of the same bytes; other tests feed
// the context in pieces and must reach the same result. The short forms are checked by folding the
// full digest, and the KDF against both a hand-built counter construction and OpenSSL. The size
// goes to Sm3Init, and Ours asks the context for the digest length after Sm3Final, so one helper
// serves the 256, 192 and 160-bit forms.
std::string Ours(const std::vector<uint8_t>& m, uint32_t size = 256) {
    Sm3Context ctx;
    Sm3Init(&ctx, size);
    Sm3Update(&ctx, m.data(), uint32_t(m.size()));
    uint8_t out[32];
    Sm3Final(out, &ctx);
    return ToHexDigits(out, Sm3DigestLength(&ctx));
}

std::string Reference(const std::vector<uint8_t>& m) {
    uint8_t out[32];
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(m.data(), m.size(), out, &len, EVP_sm3(), nullptr));
    return ToHexDigits(out, len);
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct Sm3Vector { const char* name; std::vector<uint8_t> message; const char* digest; };

TEST(Sm3, StandardExamples) {
    // Sixteen times four bytes fill one 64-byte block exactly, so the padding needs a second
    // block.
    std::string abcd16;
    for (int i = 0; i < 16; ++i) abcd16 += "abcd";
    const Sm3Vector vectors[] = {
        {"example 1: abc", Bytes("abc"), "66C7F0F4 62EEEDD9 D1F2D46B DC10E4E2 4167C487 5CF2F7A2 297DA02B 8F4BA8E0"},
        {"example 2: abcd x 16", Bytes(abcd16),
         "DEBE9FF9 2275B8A1 38604889 C18E5A4D 6FDB70E5 387E5765 293DCBA3 9C0C5732"},
        {"empty", {}, "1AB21D83 55CFA17F 8E611948 31E81A8F 22BEC8C7 28FEFB74 7ED035EB 5082AA2B"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(HexDigitsOf(v.digest), Ours(v.message));
        // A size of 32 selects the same full digest as 256.
        EXPECT_EQ(HexDigitsOf(v.digest), Ours(v.message, 32));
        EXPECT_EQ(HexDigitsOf(v.digest), Reference(v.message));
        // byte by byte
        Sm3Context ctx;
        Sm3Init(&ctx, 256);
        // One-byte updates make the context collect a block across calls instead of taking it from
        // the input whole.
        for (uint8_t b : v.message) Sm3Update(&ctx, &b, 1);
        uint8_t out[32];
        Sm3Final(out, &ctx);
        EXPECT_EQ(HexDigitsOf(v.digest), ToHexDigits(out, 32));
    }
}

TEST(Sm3, PaddingBoundariesAndSplits) {
    // Around the 55/56/64-byte padding boundaries and multi-block lengths, every split point of a few
    // messages gives the one-update digest.
    std::mt19937 rng(7);
    // Padding adds one marker byte and an 8-byte length: 55 + 9 = 64 still fits one block, while
    // 56 needs two. The same step comes at 119 and 120 for the next block.
    for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 200}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> m(len);
        for (auto& b : m) b = uint8_t(rng());
        std::string whole = Ours(m);
        EXPECT_EQ(Reference(m), whole);
        // For lengths 0 and 1, len / 2 is 0, which makes the first update empty.
        for (size_t cut : {size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65), len / 2}) {
            if (cut > len) continue;
            Sm3Context ctx;
            Sm3Init(&ctx, 256);
            Sm3Update(&ctx, m.data(), uint32_t(cut));
            // An empty update in the middle must leave the state unchanged.
            Sm3Update(&ctx, m.data() + cut, 0);
            Sm3Update(&ctx, m.data() + cut, uint32_t(len - cut));
            uint8_t out[32];
            Sm3Final(out, &ctx);
            EXPECT_EQ(whole, ToHexDigits(out, 32)) << "cut at " << cut;
        }
    }
}

TEST(Sm3, RandomMessagesMatchOpenSsl) {
    std::mt19937 rng(12345);
    for (int i = 0; i < 300; ++i) {
        // The first 250 messages stay below 300 bytes; the last 50 can reach 19999 and run through
        // many blocks.
        size_t len = rng() % (i < 250 ? 300 : 20000);
        std::vector<uint8_t> m(len);
        // The seeded generator repeats lengths and splits on each run, but the contents differ.
        RAND_bytes(m.data(), int(len));
        // random split into chunks
        Sm3Context ctx;
        Sm3Init(&ctx, 256);
        size_t off = 0;
        while (off < len) {
            // A chunk can be 0, which leaves off where it is; the loop then draws again.
            size_t chunk = std::min<size_t>(len - off, rng() % 150);
            Sm3Update(&ctx, m.data() + off, uint32_t(chunk));
            off += chunk;
        }
        uint8_t out[32];
        Sm3Final(out, &ctx);
        ASSERT_EQ(Reference(m), ToHexDigits(out, 32)) << "length " << len;
    }
}

TEST(Sm3, FoldedShortForms) {
    for (const auto& m : {Bytes("abc"), Bytes(std::string(100, 'q'))}) {
        auto full = FromHex(Ours(m));
        uint32_t v[8];
        // The folds work on 32-bit words, so the digest bytes are joined in big-endian order, the
        // first byte highest.
        for (int i = 0; i < 8; ++i)
            v[i] = uint32_t(full[4 * i]) << 24 | uint32_t(full[4 * i + 1]) << 16 | uint32_t(full[4 * i + 2]) << 8 |
                   full[4 * i + 3];
        // Turns words back into digest text, high byte first, to match Ours.
        auto hex = [](std::initializer_list<uint32_t> words) {
            std::string s;
            for (uint32_t w : words) {
                uint8_t b[4] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
                s += ToHexDigits(b, 4);
            }
            return s;
        };
        // Five words give 20 bytes. Each of the eight digest words enters at least one XOR.
        EXPECT_EQ(hex({v[0] ^ v[1] ^ v[4], v[1] ^ v[2] ^ v[5], v[2] ^ v[6], v[3] ^ v[7], v[3] ^ v[6]}), Ours(m, 160));
        EXPECT_EQ(hex({v[0] ^ v[1] ^ v[4], v[1] ^ v[5], v[2] ^ v[6], v[3] ^ v[7], v[2] ^ v[5], v[3] ^ v[6]}),
                  Ours(m, 192));
    }
}

std::vector<uint8_t> ReferenceKdf(const std::vector<uint8_t>& z, size_t klen) {
    std::vector<uint8_t> out(klen);
    // A zero length is answered without calling OpenSSL.
    if (klen == 0) return out;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    // No shared info is passed, so only Z and the counter are hashed, as in the SM2 KDF. The list
    // has to end with the end marker.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SM3"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(z.data()), z.size()),
        OSSL_PARAM_construct_end()};
    EXPECT_EQ(1, EVP_KDF_derive(kctx, out.data(), out.size(), params));
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    return out;
}

TEST(Sm3Kdf, LengthsAndReference) {
    std::vector<uint8_t> z = FromHex("0123456789ABCDEF");
    uint8_t out[200];
    memset(out, 0xAA, sizeof out);
    // Asking for no output succeeds and writes nothing, whereas an empty or negative input length
    // and null pointers are refused.
    EXPECT_EQ(1, Sm3Kdf(z.data(), 8, 0, out));
    EXPECT_EQ(0xAA, out[0]);
    EXPECT_EQ(0, Sm3Kdf(z.data(), 0, 16, out));
    EXPECT_EQ(0, Sm3Kdf(z.data(), -1, 16, out));
    EXPECT_EQ(0, Sm3Kdf(nullptr, 8, 16, out));
    EXPECT_EQ(0, Sm3Kdf(z.data(), 8, 16, nullptr));
    EXPECT_EQ(0xAA, out[0]);

    // klen 33: all of SM3(Z || 00000001) and the first byte of SM3(Z || 00000002).
    EXPECT_EQ(1, Sm3Kdf(z.data(), 8, 33, out));
    auto z1 = z, z2 = z;
    // The counter starts at 1 and follows Z as four big-endian bytes.
    z1.insert(z1.end(), {0, 0, 0, 1});
    z2.insert(z2.end(), {0, 0, 0, 2});
    // 33 bytes are 66 hex digits: 64 from the first digest and 2 from the second.
    EXPECT_EQ(Reference(z1) + Reference(z2).substr(0, 2), ToHexDigits(out, 33));
    EXPECT_EQ(0xAA, out[33]);

    std::mt19937 rng(99);
    for (int i = 0; i < 50; ++i) {
        // At least one byte, because an empty input is refused.
        std::vector<uint8_t> zz(1 + rng() % 130);
        RAND_bytes(zz.data(), int(zz.size()));
        // At most 199, so the result fits in out.
        size_t klen = rng() % 200;
        ASSERT_EQ(1, Sm3Kdf(zz.data(), int32_t(zz.size()), uint32_t(klen), out));
        ASSERT_EQ(ToHexDigits(ReferenceKdf(zz, klen)), ToHexDigits(out, klen));
    }
}

}  // namespace
