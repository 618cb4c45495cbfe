// RSA key commands: generation on the token, the public key read back and checked against a raw signature
// that OpenSSL verifies, the key numbering of each framing, malformed public-key answers, the answer
// convention, and the import of a wrapped session key and of an encrypted key pair.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

#include "model_driver.h"
#include "test_support/openssl_oracle.h"

using namespace cmdtest2;

namespace {

using qvtest::Pkey;

// EMSA-PKCS1-v1_5 block of a SHA-256 digest, modulus-long.
std::vector<uint8_t> Pkcs1Block(const uint8_t digest[32], size_t modLen) {
    static const uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                      0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    std::vector<uint8_t> b(modLen, 0xFF);
    b[0] = 0x00;
    b[1] = 0x01;
    // For a 128-byte modulus the tail is 19 + 32 = 51 bytes. The zero separator then lands at
    // index 76, the prefix at 77 and the digest at 96, which leaves 0xFF at indexes 2 to 75. The
    // modulus must be long enough to hold all of this, as no length is checked here.
    const size_t tail = sizeof(kPrefix) + 32;
    b[modLen - tail - 1] = 0x00;
    std::copy(kPrefix, kPrefix + sizeof(kPrefix), b.end() - long(tail));
    std::copy(digest, digest + 32, b.end() - 32);
    return b;
}

// The vectors hold exactly the bytes reported on success and are empty after a failure, so a test
// can compare them directly.
struct PublicKeyRead {
    CK_RV rv;
    std::vector<uint8_t> modulus, exponent;
};

// The buffers start larger than any key used here needs, at 512 and 16 bytes, and are then cut to
// the lengths that the driver wrote back. On failure they are emptied, so that untouched zeros are
// not taken for a key.
PublicKeyRead ReadPublic(Driver& t, uint8_t keyNumber) {
    PublicKeyRead r;
    r.modulus.resize(512);
    r.exponent.resize(16);
    uint32_t modLen = 512, expLen = 16;
    r.rv = t.RSAReadPubKey(keyNumber, r.modulus.data(), &modLen, r.exponent.data(), &expLen, 0);
    r.modulus.resize(r.rv == CKR_OK ? modLen : 0);
    r.exponent.resize(r.rv == CKR_OK ? expLen : 0);
    return r;
}

// This padding is random, so the same secret wraps to different bytes on each call. Tests must
// compare the wire with the returned value and not with a constant. The secret can be at most 11
// bytes shorter than the modulus.
std::vector<uint8_t> Wrap(EVP_PKEY* pub, const std::vector<uint8_t>& secret) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    std::vector<uint8_t> out(size_t(EVP_PKEY_get_size(pub)));
    size_t outLen = out.size();
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_encrypt(ctx, out.data(), &outLen, secret.data(), secret.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(outLen);
    return out;
}

}  // namespace

TEST(TokenRsa, GenerateReadSignRawAndVerifyWithOpenSsl) {
    for (uint32_t bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        Driver t;
        ASSERT_EQ(CKR_OK, t.GenerateRSAKeyPair(3, 3, bits, nullptr, 0, nullptr, nullptr));
        ASSERT_EQ(2u, t.sent.size());
        EXPECT_EQ("00 22 01 B8 04 83 02 03 2A", t.sent[0]);
        // The key size travels as two bytes, high byte first: 08 00 is 2048 and 04 00 is 1024.
        EXPECT_EQ(bits == 2048 ? "00 46 00 00 02 08 00" : "00 46 00 00 02 04 00", t.sent[1]);
        // One timeout is recorded per command. The generation itself gets 240000 against 10000 for
        // the command before it, because finding the primes on the token can take long.
        EXPECT_EQ((std::vector<uint32_t>{10000, 240000}), t.timeouts);

        t.ClearTrace();
        PublicKeyRead pub = ReadPublic(t, 3);
        ASSERT_EQ(CKR_OK, pub.rv);
        EXPECT_EQ("80 E6 2A 03 00", t.sent.at(0));
        EXPECT_EQ(bits / 8, pub.modulus.size());
        EXPECT_EQ(FromHex("01 00 01"), pub.exponent);
        Pkey key = qvtest::RsaPublicKey(pub.modulus, pub.exponent);
        ASSERT_TRUE(key);

        uint8_t digest[32];
        const char msg[] = "signed on the token";
        // The digest covers the terminating zero of the string as well. This does no harm, since
        // the same digest is used for signing and for verifying.
        SHA256(reinterpret_cast<const uint8_t*>(msg), sizeof(msg), digest);
        std::vector<uint8_t> block = Pkcs1Block(digest, pub.modulus.size());
        std::vector<uint8_t> sig(512);
        uint32_t sigLen = uint32_t(sig.size());
        t.ClearTrace();
        ASSERT_EQ(CKR_OK, t.RSAPrvRawCipher(3, block.data(), uint32_t(block.size()), sig.data(), &sigLen));
        EXPECT_EQ("00 22 41 B8 07 80 01 80 83 02 03 22", t.sent.at(0));
        // A 256-byte block no longer fits a one-byte length, so the 2048-bit command uses the
        // extended form 00 01 00, while 128 bytes still go out as 80. Only the start of the
        // command is compared.
        EXPECT_EQ(0u, t.sent.at(1).find(bits == 2048 ? "00 2A 86 80 00 01 00" : "00 2A 86 80 80"));
        ASSERT_EQ(block.size(), sigLen);
        sig.resize(sigLen);

        EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(key.get(), nullptr);
        ASSERT_EQ(1, EVP_PKEY_verify_init(vctx));
        // OpenSSL checks the padding and the digest identifier here, so the signature verifies
        // only if the token worked on the block exactly as built.
        EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(vctx, EVP_sha256());
        EXPECT_EQ(1, EVP_PKEY_verify(vctx, sig.data(), sig.size(), digest, 32));
        // One flipped bit must make the check fail, which proves that the success above depends on
        // the digest. The comparison is with "not 1" because OpenSSL reports failure as zero or as
        // a negative value.
        digest[0] ^= 1;
        EXPECT_NE(1, EVP_PKEY_verify(vctx, sig.data(), sig.size(), digest, 32));
        EVP_PKEY_CTX_free(vctx);
    }
}

// The reference byte follows this driver's own framing, whatever device the process opened last.
TEST(TokenRsa, KeyNumberingFollowsTheDevicesFraming) {
    struct Case {
        const char* name;
        TokenTransport transport;
        uint8_t number;
        const char* ref;
    };
    // On CCID the reference is the number plus one, so 0 gives 01 and 8 gives 09, but 9 wraps
    // round to 00. Bulk and HID send the number unchanged.
    const Case cases[] = {
        {"ccid 0", TokenTransport::Ccid, 0, "01"}, {"ccid 8", TokenTransport::Ccid, 8, "09"},
        {"ccid 9", TokenTransport::Ccid, 9, "00"}, {"bulk 3", TokenTransport::Bulk, 3, "03"},
        {"hid 3", TokenTransport::Hid, 3, "03"},   {"bulk 0", TokenTransport::Bulk, 0, "00"},
    };
    // These words are shared by the whole process, so they are saved here and put back after the
    // loop. The loop uses only EXPECT, since a failing ASSERT would return before the values are
    // restored.
    const uint64_t savedCcid = g_ccidTransport, savedBulk = g_bulkTransport;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The process-wide words say the opposite of this device.
        g_ccidTransport = c.transport == TokenTransport::Ccid ? 0 : 10;
        // For a CCID device the words become 0 and 11, for the others 10 and 0. A driver that
        // consulted them would pick the wrong numbering and fail the comparison.
        g_bulkTransport = c.transport == TokenTransport::Ccid ? 11 : 0;
        Driver t(c.transport);
        uint32_t modLen = 0, expLen = 0;
        // The result is ignored, because only the reference byte in the command matters and it is
        // sent whether or not the key exists.
        t.RSAReadPubKey(c.number, nullptr, &modLen, nullptr, &expLen, 0);
        EXPECT_EQ(std::string("80 E6 2A ") + c.ref + " 00", t.sent.at(0));
        t.ClearTrace();
        uint8_t block[128] = {0};
        uint32_t outLen = 128;
        t.RSAPrvRawCipher(c.number, block, 128, nullptr, &outLen);
        EXPECT_EQ(std::string("00 22 41 B8 07 80 01 80 83 02 ") + c.ref + " 22", t.sent.at(0));
    }
    g_ccidTransport = savedCcid;
    g_bulkTransport = savedBulk;

    Driver closed(TokenTransport::None);
    uint32_t modLen = 0, expLen = 0, outLen = 0;
    uint8_t block[128] = {0};
    EXPECT_EQ(uint32_t(CKR_DEVICE_REMOVED), closed.RSAReadPubKey(1, nullptr, &modLen, nullptr, &expLen, 0));
    EXPECT_EQ(uint32_t(CKR_DEVICE_REMOVED), closed.RSAPrvRawCipher(1, block, 128, nullptr, &outLen));
    EXPECT_EQ(uint32_t(CKR_DEVICE_REMOVED), closed.GenerateRSAKeyPair(1, 1, 1024, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(uint32_t(CKR_DEVICE_REMOVED), closed.ImportSelf(1, 0xD5, block, 16, nullptr, &outLen));
    EXPECT_EQ(uint32_t(CKR_DEVICE_REMOVED), closed.ImportWrappedKey(1, CKK_SMS4, block, 128));
    // An unsupported key type is reported even with no device open, so the type is checked before
    // the connection.
    EXPECT_EQ(uint32_t(CKR_ARGUMENTS_BAD), closed.ImportWrappedKey(1, CKK_AES, block, 128));
    EXPECT_TRUE(closed.sent.empty());
}

TEST(TokenRsa, PublicKeyAnswers) {
    std::string modLsbFirst;
    std::vector<uint8_t> modulus(128);
    // The values run from C0 through FF and on from 00 to 3F, all 128 different, so any fault in
    // reversing the order shows up. The driver must return the reversed copy, which starts with
    // 3F.
    for (size_t i = 0; i < 128; ++i) modulus[i] = uint8_t(0xC0 + i);  // as the token sends it
    const std::string mod = ToHex(modulus);
    std::vector<uint8_t> reversed(modulus.rbegin(), modulus.rend());

    struct Case {
        const char* name;
        std::string answer;  // data; the status word 90 00 is appended
        CK_RV rv;
    };
    // An answer is tag 45, a length and the exponent, then tag 4E, a length and the modulus, with
    // nothing left over. A modulus length of 128 is accepted as 81 80, as 82 00 80 and also as a
    // bare 80. The refused cases contradict the bytes present: 81 81 announces 129 where 128
    // follow, and F0 announces an exponent of 240 bytes where three follow.
    const Case cases[] = {
        {"long length form", "45 03 01 00 01 4E 81 80 " + mod, CKR_OK},
        {"short length form 80", "45 03 01 00 01 4E 80 " + mod, CKR_OK},
        {"two length bytes", "45 03 01 00 01 4E 82 00 80 " + mod, CKR_OK},
        {"wrong first tag", "44 03 01 00 01 4E 81 80 " + mod, CKR_DEVICE_ERROR},
        {"wrong modulus tag", "45 03 01 00 01 4F 81 80 " + mod, CKR_DEVICE_ERROR},
        {"one byte too many", "45 03 01 00 01 4E 81 80 " + mod + " 00", CKR_DEVICE_ERROR},
        {"one byte short", "45 03 01 00 01 4E 81 81 " + mod, CKR_DEVICE_ERROR},
        {"exponent past the end", "45 F0 01 00 01", CKR_DEVICE_ERROR},
        {"length bytes missing", "45 03 01 00 01 4E 82 01", CKR_DEVICE_ERROR},
        {"too many length bytes", "45 03 01 00 01 4E 85 00 00 00 00 80 " + mod, CKR_DEVICE_ERROR},
        {"no modulus tag", "45 03 01 00 01", CKR_DEVICE_ERROR},
        {"empty modulus", "45 03 01 00 01 4E 00", CKR_DEVICE_ERROR},
        {"empty answer", "", CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver t;
        // The separator is left out for empty data, so that the status word does not start with a
        // space.
        t.ReplyNext(c.answer + (c.answer.empty() ? "" : " ") + "90 00", "80 E6");
        PublicKeyRead r = ReadPublic(t, 1);
        EXPECT_EQ(c.rv, r.rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(FromHex("01 00 01"), r.exponent);
            EXPECT_EQ(reversed, r.modulus);
        }
    }

    Driver t;
    t.AnswerNext(0x6A88, "80 E6");
    EXPECT_EQ(CKR_DEVICE_ERROR, ReadPublic(t, 1).rv);

    // Length queries: no modulus buffer with a zero word reports the length as too small; no exponent buffer
    // with a zero word is no error.
    t.ReplyNext("45 03 01 00 01 4E 81 80 " + mod + " 90 00", "80 E6");
    uint32_t modLen = 0, expLen = 0;
    // Both lengths are still filled in although the call reports an error, so one query is enough
    // to size the two buffers.
    EXPECT_EQ(uint32_t(CKR_BUFFER_TOO_SMALL), t.RSAReadPubKey(1, nullptr, &modLen, nullptr, &expLen, 0));
    EXPECT_EQ(128u, modLen);
    EXPECT_EQ(3u, expLen);
    // Two bytes cannot hold the exponent 01 00 01, so the call fails and reports 3 as the length
    // needed.
    uint8_t e[2];
    expLen = 2;
    modLen = 128;
    std::vector<uint8_t> m(128);
    t.ReplyNext("45 03 01 00 01 4E 81 80 " + mod + " 90 00", "80 E6");
    EXPECT_EQ(uint32_t(CKR_BUFFER_TOO_SMALL), t.RSAReadPubKey(1, m.data(), &modLen, e, &expLen, 0));
    EXPECT_EQ(3u, expLen);
    EXPECT_EQ(reversed, m);  // the modulus still fitted
}

TEST(TokenRsa, RawOperationAnswerConvention) {
    Driver t;
    std::vector<uint8_t> block(128, 0x11);
    const std::string answer = ToHex(Pattern(128, 3)) + " 90 00";
    t.ReplyNext(answer, "00 2A 86 80");
    uint8_t out[128];
    uint32_t outLen = 100;
    // A buffer that is present but too short is an error, with the length needed written back: 100
    // becomes 128.
    EXPECT_EQ(uint32_t(CKR_BUFFER_TOO_SMALL), t.RSAPrvRawCipher(1, block.data(), 128, out, &outLen));
    EXPECT_EQ(128u, outLen);
    t.ReplyNext(answer, "00 2A 86 80");
    outLen = 0;
    // With no output buffer the same answer counts as success and only the length is reported.
    // This differs from RSAReadPubKey, where a missing modulus buffer gives the too-small error.
    EXPECT_EQ(uint32_t(CKR_OK), t.RSAPrvRawCipher(1, block.data(), 128, nullptr, &outLen));
    EXPECT_EQ(128u, outLen);
    // The operation takes two commands, and a refusal of either one ends in the same device error.
    t.AnswerNext(0x6982, "00 22");
    EXPECT_EQ(uint32_t(CKR_DEVICE_ERROR), t.RSAPrvRawCipher(1, block.data(), 128, out, &outLen));
    t.AnswerNext(0x6A88, "00 2A");
    EXPECT_EQ(uint32_t(CKR_DEVICE_ERROR), t.RSAPrvRawCipher(1, block.data(), 128, out, &outLen));

    t.ClearTrace();
    // These calls answer without contacting the token: the first two report success and the other
    // two report that the function is not supported. The empty trace below confirms it.
    EXPECT_EQ(uint32_t(CKR_OK), t.RSAPrvSignHash(1, block.data(), 128, out, &outLen));
    EXPECT_EQ(uint32_t(CKR_OK), t.PrepareRSAKey(1, block.data(), 128, out, &outLen));
    EXPECT_EQ(uint32_t(CKR_FUNCTION_NOT_SUPPORTED), t.Unsupported43(1, out, &outLen, out, &outLen));
    EXPECT_EQ(uint32_t(CKR_FUNCTION_NOT_SUPPORTED), t.Unsupported45(1, out, 1, out, 1, out, &outLen));
    EXPECT_TRUE(t.sent.empty());
}

// A session key wrapped under a token pair, then a key pair enciphered under that session key.
TEST(TokenRsa, ImportWrappedSessionKeyThenAnEncryptedPair) {
    Driver t;
    ASSERT_EQ(CKR_OK, t.GenerateRSAKeyPair(1, 1, 1024, nullptr, 0, nullptr, nullptr));
    PublicKeyRead pub = ReadPublic(t, 1);
    ASSERT_EQ(CKR_OK, pub.rv);
    Pkey wrapKey = qvtest::RsaPublicKey(pub.modulus, pub.exponent);
    const std::vector<uint8_t> session = FromHex("0F 1E 2D 3C 4B 5A 69 78 87 96 A5 B4 C3 D2 E1 F0");
    std::vector<uint8_t> wrapped = Wrap(wrapKey.get(), session);
    ASSERT_EQ(128u, wrapped.size());

    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.ImportWrappedKey(1, CKK_SMS4, wrapped.data(), 128));
    // Here 01 is the key number, C0 the class byte for this key type and 80 the 128 bytes of
    // wrapped key.
    EXPECT_EQ("C0 D0 01 22 80 " + ToHex(wrapped), t.sent.at(0));

    // The token now enciphers under the session key for a key reference other than FF.
    std::vector<uint8_t> keyAndData(16, 0xEE);
    std::vector<uint8_t> data = Pattern(32, 4);
    // The buffer carries 16 key bytes first and then the 32 data bytes, hence the length 48, or 30
    // in the command. The key part is only filled with 0xEE.
    keyAndData.insert(keyAndData.end(), data.begin(), data.end());
    std::vector<uint8_t> out(32);
    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.SymmCipher(0x00, CKM_SMS4_ECB, keyAndData.data(), out.data(), 48, 1));
    EXPECT_EQ("00 44 01 02 30", t.sent.at(0).substr(0, 14));
    // The result equals an encryption under the session key, so the 0xEE bytes in the key position
    // did not act as the key. It also proves that the token unwrapped the session key correctly.
    EXPECT_EQ(OsslCipher(EVP_sm4_ecb(), session, nullptr, data, true), out);

    // The pair: DER RSAPrivateKey, zero bytes to a whole block, SM4 ECB under the session key.
    EVP_PKEY* pair = EVP_RSA_gen(1024);
    ASSERT_NE(nullptr, pair);
    unsigned char* der = nullptr;
    int derLen = i2d_PrivateKey(pair, &der);
    ASSERT_GT(derLen, 0);
    std::vector<uint8_t> plain(der, der + derLen);
    OPENSSL_free(der);
    // Rounding up to a multiple of 16 takes, for example, 609 bytes to 624, and a length that is
    // already a multiple stays as it is. The DER header states its own length, so the zeros behind
    // it can be told apart from the key.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    std::vector<uint8_t> enc = OsslCipher(EVP_sm4_ecb(), session, nullptr, plain, true);
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_N, &n);
    // BN_bn2bin writes the most significant byte first, the order in which the driver is expected
    // to return a modulus.
    std::vector<uint8_t> expectedModulus(size_t(BN_num_bytes(n)));
    BN_bn2bin(n, expectedModulus.data());
    BN_free(n);
    EVP_PKEY_free(pair);

    std::vector<uint8_t> modulus(300);
    uint32_t modLen = uint32_t(modulus.size());
    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.ImportSelf(2, 0xD5, enc.data(), uint32_t(enc.size()), modulus.data(), &modLen));
    // The length goes out high byte first after a zero byte, so 624 would be sent as 00 02 70.
    const uint8_t lenBytes[2] = {uint8_t(enc.size() >> 8), uint8_t(enc.size())};
    EXPECT_EQ("80 D5 02 22 00 " + ToHex(lenBytes, 2) + " " + ToHex(enc), t.sent.at(0));
    modulus.resize(modLen);
    EXPECT_EQ(expectedModulus, modulus);
    // Reading the key back by its number shows that the pair was really stored under 2, and that
    // the modulus returned by the import belongs to it.
    PublicKeyRead imported = ReadPublic(t, 2);
    ASSERT_EQ(CKR_OK, imported.rv);
    EXPECT_EQ(expectedModulus, imported.modulus);

    // Wrong session key: the token refuses the pair.
    enc[0] ^= 0x01;
    // One changed bit in the ciphertext garbles the whole first block after deciphering, and that
    // is where the DER structure begins. The token can no longer read a key there and refuses it.
    EXPECT_EQ(uint32_t(CKR_DEVICE_ERROR), t.ImportSelf(4, 0xD5, enc.data(), uint32_t(enc.size()), nullptr, &modLen));
}

TEST(TokenRsa, ImportCommandFormsAndBounds) {
    Driver t;
    std::vector<uint8_t> w(256, 0x5A);
    struct TypeCase {
        uint32_t type;
        const char* cla;
    };
    // The class byte depends on the key type, and DES and DES3 share 40. The 256 bytes of data
    // need the extended length 00 01 00.
    for (const TypeCase& c : {TypeCase{CKK_SSF33, "80"}, TypeCase{CKK_SM1, "00"}, TypeCase{CKK_SMS4, "C0"},
                              TypeCase{CKK_DES, "40"}, TypeCase{CKK_DES3, "40"}}) {
        SCOPED_TRACE(c.cla);
        t.ClearTrace();
        // The filler bytes are not a real wrapped key, so the success status is queued to let the
        // test look at the command alone.
        t.AnswerNext(0x9000);
        EXPECT_EQ(uint32_t(CKR_OK), t.ImportWrappedKey(7, c.type, w.data(), 256));
        EXPECT_EQ(std::string(c.cla) + " D0 07 22 00 01 00 " + ToHex(w), t.sent.at(0));
    }
    t.ClearTrace();
    // A wrapped key of 128 or 256 bytes is accepted in these tests, while 200 is refused. CKK_SCB2
    // is refused even with a valid length, because of its type.
    EXPECT_EQ(uint32_t(CKR_ARGUMENTS_BAD), t.ImportWrappedKey(7, CKK_SMS4, w.data(), 200));
    EXPECT_EQ(uint32_t(CKR_ARGUMENTS_BAD), t.ImportWrappedKey(7, CKK_SCB2, w.data(), 128));
    std::vector<uint8_t> big(0x10000);
    uint32_t outLen = 0;
    // The length field has two bytes, so 0xFFFF is the most it can express and 0x10000 is one too
    // many.
    EXPECT_EQ(uint32_t(CKR_ARGUMENTS_BAD), t.ImportSelf(7, 0xD5, big.data(), 0x10000, nullptr, &outLen));
    // The largest 32-bit length would wrap round to a small number if anything were added to it.
    // It must be refused before the data is read, since the buffer is far shorter than that.
    EXPECT_EQ(uint32_t(CKR_ARGUMENTS_BAD), t.ImportSelf(7, 0xD5, big.data(), 0xFFFFFFFFu, nullptr, &outLen));
    EXPECT_TRUE(t.sent.empty());
    t.AnswerNext(0x6A80);
    // A refusal by the token becomes a device error, distinct from the argument errors above,
    // which never reach it.
    EXPECT_EQ(uint32_t(CKR_DEVICE_ERROR), t.ImportWrappedKey(7, CKK_SMS4, w.data(), 128));
    // The answer of ImportSelf comes back reversed.
    t.ReplyNext("01 02 03 90 00", "80 D5");
    uint8_t out[3];
    outLen = 3;
    // The three answer bytes exactly fill the buffer, which shows that a length equal to the space
    // available is accepted.
    EXPECT_EQ(uint32_t(CKR_OK), t.ImportSelf(7, 0xD5, w.data(), 16, out, &outLen));
    EXPECT_EQ("03 02 01", ToHex(out, 3));
}
