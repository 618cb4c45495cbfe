// SM2: the worked examples of GB/T 32918 (verification of the standard's signature and decryption of its
// ciphertext, on the example curve of the standard), the recommended curve's group, the failure paths, and
// cross-checks against OpenSSL's own SM2 in both directions on random keys and messages.
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY is the interface of the encryption core under test
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include <random>
#include <thread>

#include "crypto/sm3.h"
#include "share/SM2/SM2EA/sm2ea_core.h"
#include "share/SM2/sm2_soft.h"
#include "test_support/der.h"
#include "test_support/hex.h"
#include "test_support/openssl_oracle.h"

namespace {

using qvtest::FromHex;
using qvtest::ToHexDigits;

// The example curve of GB/T 32918 parts 2 and 4 (a 256-bit prime field curve, not the recommended one).
const Sm2CurveRecord kExampleCurve = {
    406,
    "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3",
    "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498",
    "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A",
    "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D",
    "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2",
    "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7",
    nullptr,
    0,
};

// Owns an EC_GROUP built from a curve record and frees it at scope exit, also when an ASSERT
// leaves the test early. g is null when Sm2SoftNewGroup refuses the record, so tests check it
// first; EC_GROUP_free accepts null. Keep it a local that is not copied, because two copies would
// free the same group.
struct Group {
    EC_GROUP* g;
    explicit Group(const Sm2CurveRecord& c) : g(Sm2SoftNewGroup(&c)) {}
    ~Group() { EC_GROUP_free(g); }
};

TEST(Sm2Example, VerifiesTheStandardSignature) {
    Group group(kExampleCurve);
    ASSERT_NE(nullptr, group.g);
    auto pub = FromHex("0AE4C7798AA0F119471BEE11825BE46202BB79E2A5844495E97C04FF4DF2548A"
                       "7C0240F88F1CD4E16352A73C17B7F16F07353E53A176D684A9FE0C6BB798E857");
    auto e = FromHex("B524F552CD82B8B028476E005C377FB19A87E6FC682D48BB5D42E3D9B9EFFE76");
    auto sig = FromHex("40F1EC59F793D9F49E09DCEF49130D4194F79FB1EED2CAA55BACDB49C4E755D1"
                       "6FC6DAC32C5D5CF10C77DFB20F7C2EB667A457872FB09EC56327A67EC7DEEBE7");
    EXPECT_EQ(1, Sm2SoftVerifyOnGroup(group.g, pub.data(), e.data(), 32, sig.data()));
    // One flipped bit in the digest must give a clean 0, not an error. The same flip is undone two
    // lines below, because the signing step needs the standard's digest again.
    e[31] ^= 1;
    EXPECT_EQ(0, Sm2SoftVerifyOnGroup(group.g, pub.data(), e.data(), 32, sig.data()));
    e[31] ^= 1;

    // Our own signature under the example key verifies as well.
    auto d = FromHex("128B2FA8BD433C6C068C8D803DFF79792A519A55171B1B650C23661D15897263");
    uint8_t ours[64];
    // This call takes no k, so its bytes are not compared with the standard's signature. Verifying
    // under the standard's public key also shows that d and pub belong together.
    ASSERT_EQ(64, Sm2SoftSignOnGroup(group.g, d.data(), e.data(), 32, ours));
    EXPECT_EQ(1, Sm2SoftVerifyOnGroup(group.g, pub.data(), e.data(), 32, ours));
}

TEST(Sm2Example, DecryptsTheStandardCiphertext) {
    Group group(kExampleCurve);
    ASSERT_NE(nullptr, group.g);
    // Decryption needs the private scalar alone, so both public coordinates are passed as null.
    EC_KEY* key = Sm2SoftNewKey(group.g, nullptr, nullptr,
                                "1649AB77A00637BD5E2EFE283FBF353534AA7F7CB89463F208DDBC2920BB0DA0");
    ASSERT_NE(nullptr, key);
    auto ct = FromHex("04"
                      "245C26FB68B1DDDDB12C4B6BF9F2B6D5FE60A383B0D18D1C4144ABF17F6252E7"
                      "76CB9264C2A7E88E52B19903FDC47378F605E36811F5C07423A24B84400F01B8"
                      "650053A89B41C418B0C3AAD00D886C00286467"
                      "9C3D7360C30156FAB7C80A0276712DA9D8094A634B766D3A285E07480653426D");
    uint8_t out[64];
    // The ciphertext is 04 || x1 || y1 || C2 || C3, that is 1 + 64 + 19 + 32 = 116 bytes. Taking
    // off the fixed 97 bytes leaves the 19 bytes of plaintext expected here.
    ASSERT_EQ(19, SM2EA_decrypt(int(ct.size()), ct.data(), out, key));
    EXPECT_EQ("encryption standard", std::string(reinterpret_cast<char*>(out), 19));
    EXPECT_EQ(19 + 97, SM2EA_ciphertext_size(19, key));
    EC_KEY_free(key);
}

TEST(Sm2Curve, RecommendedGroup) {
    Group ours(Sm2Curve);
    ASSERT_NE(nullptr, ours.g);
    EC_GROUP* ref = EC_GROUP_new_by_curve_name(NID_sm2);
    ASSERT_NE(nullptr, ref);
    // EC_GROUP_cmp returns 0 for equal groups, so this covers the field, the coefficients, the
    // generator and the order in one call.
    EXPECT_EQ(0, EC_GROUP_cmp(ours.g, ref, nullptr));
    EXPECT_TRUE(BN_is_one(EC_GROUP_get0_cofactor(ours.g)));
    EXPECT_EQ(256, EC_GROUP_order_bits(ours.g));
    EC_GROUP_free(ref);

    // Each refused record below is a copy of the good one with a single field changed, so a null
    // result can be put down to that field.
    Sm2CurveRecord wrongField = Sm2Curve;
    wrongField.fieldType = 407;
    EXPECT_EQ(nullptr, Sm2SoftNewGroup(&wrongField));
    Sm2CurveRecord badText = Sm2Curve;
    badText.gx = "not hex";
    EXPECT_EQ(nullptr, Sm2SoftNewGroup(&badText));
    Sm2CurveRecord offCurve = Sm2Curve;
    // The last digit of the generator's y is changed from 0 to 1. The text still parses as hex, so
    // it has to be the check that the point lies on the curve that refuses it.
    offCurve.gy = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A1";
    EXPECT_EQ(nullptr, Sm2SoftNewGroup(&offCurve));
}

// ----- helpers around OpenSSL's SM2 as the reference -----

using RefKey = qvtest::Sm2RefKey;
using qvtest::kSm2DefaultId;

// Signs the whole message with OpenSSL, which computes Z and the SM3 digest itself, and turns the
// DER result into the 64-byte r || s form that the code under test uses.
std::vector<uint8_t> RefSign(EVP_PKEY* pkey, const std::vector<uint8_t>& message) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // The identity goes into Z, which is hashed ahead of the message, so it must be set before the
    // signing starts. A context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, hence
    // the separate free below.
    EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId, 16);
    EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    // A DER signature here takes at most 72 bytes, so 128 is ample. len carries the capacity in
    // and the real length out.
    std::vector<uint8_t> der(128);
    size_t len = der.size();
    EXPECT_EQ(1, EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, pkey));
    EXPECT_EQ(1, EVP_DigestSign(mctx, der.data(), &len, message.data(), message.size()));
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    const uint8_t* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
    std::vector<uint8_t> raw(64);
    // Padding to a fixed 32 bytes keeps s at offset 32 even when r has leading zero bytes, which
    // DER drops.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
}

// Wraps the raw r || s in DER and lets OpenSSL verify it over the message. A mismatch (0) and an
// error (negative) both come back as false.
bool RefVerify(EVP_PKEY* pkey, const std::vector<uint8_t>& message, const uint8_t* raw) {
    const std::vector<uint8_t> der = qvtest::Sm2SignatureDer(raw);
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId, 16);
    EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, pkey);
    int rv = EVP_DigestVerify(mctx, der.data(), der.size(), message.data(), message.size());
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return rv == 1;
}

// OpenSSL's SM2 ciphertext: SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 }.
std::vector<uint8_t> ToDer(const std::vector<uint8_t>& c1c2c3) {
    using qvtest::DerInteger;
    using qvtest::Tlv;
    // C3 is the last 32 bytes, and C2 is what lies between offset 65 and C3. For 16 bytes of data
    // the 113-byte input has C2 at 65 to 80 and C3 at 81 to 112. The two change places in the DER
    // form.
    const auto c2End = c1c2c3.end() - 32;
    return Tlv(0x30, qvtest::Concat({DerInteger({c1c2c3.begin() + 1, c1c2c3.begin() + 33}),
                                     DerInteger({c1c2c3.begin() + 33, c1c2c3.begin() + 65}),
                                     Tlv(0x04, {c2End, c1c2c3.end()}), Tlv(0x04, {c1c2c3.begin() + 65, c2End})}));
}
// Reads one DER element at pos. For a SEQUENCE it steps over the header alone, so the next call
// reads the first child and value stays untouched; for other tags it copies the contents and moves
// pos past them.
bool DerRead(const std::vector<uint8_t>& in, size_t& pos, uint8_t tag, std::vector<uint8_t>& value) {
    if (pos + 2 > in.size() || in[pos] != tag) return false;
    size_t n = in[pos + 1];
    pos += 2;
    // In the long form the low seven bits count the length bytes, which follow with the highest
    // first. For 82 01 2C, k is 2 and n becomes 1 << 8 | 0x2C = 300.
    if (n & 0x80) {
        size_t k = n & 0x7F;
        n = 0;
        for (size_t i = 0; i < k; ++i) n = n << 8 | in[pos++];
    }
    if (tag == 0x30) return true;
    value.assign(in.begin() + long(pos), in.begin() + long(pos + n));
    pos += n;
    return true;
}
// Reverses ToDer: reads x, y, C3 and C2 in OpenSSL's order and writes 04 || x || y || C2 || C3 for
// our decryption.
std::vector<uint8_t> FromDer(const std::vector<uint8_t>& der) {
    size_t pos = 0;
    std::vector<uint8_t> seq, x, y, c3, c2;
    EXPECT_TRUE(DerRead(der, pos, 0x30, seq) && DerRead(der, pos, 0x02, x) && DerRead(der, pos, 0x02, y) &&
                DerRead(der, pos, 0x04, c3) && DerRead(der, pos, 0x04, c2));
    // A DER INTEGER has 33 bytes when a zero precedes a set top bit, and fewer than 32 when
    // leading zeros were dropped. Trimming and padding at the front gives 32 in both cases. The
    // trim must come first, or 32 - v.size() would wrap around.
    auto pad32 = [](std::vector<uint8_t> v) {
        while (v.size() > 32) v.erase(v.begin());
        v.insert(v.begin(), 32 - v.size(), 0);
        return v;
    };
    std::vector<uint8_t> out{0x04};
    for (const auto& part : {pad32(x), pad32(y), c2, c3}) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(Sm2Soft, SignaturesInteroperateWithOpenSsl) {
    std::mt19937 rng(2024);
    for (int i = 0; i < 12; ++i) {
        RefKey key;
        // Lengths run from 0 to 299, so an empty message is possible. The fixed seed repeats the
        // same lengths on every run, while the contents come from RAND_bytes.
        std::vector<uint8_t> message(rng() % 300);
        RAND_bytes(message.data(), int(message.size()));
        // Our functions take the finished digest e, whereas RefSign and RefVerify take the message
        // and hash it themselves. The two sides therefore agree only if Sm2E builds e exactly as
        // OpenSSL does with the default identity.
        auto e = qvtest::Sm2E(key.pub, message);
        uint8_t sig[64];
        ASSERT_EQ(64, Sm2SoftSign(key.d, e.data(), 32, sig));
        EXPECT_EQ(1, Sm2SoftVerify(key.pub, e.data(), 32, sig));
        EXPECT_TRUE(RefVerify(key.pkey, message, sig)) << "OpenSSL rejects our signature";
        auto theirs = RefSign(key.pkey, message);
        EXPECT_EQ(1, Sm2SoftVerify(key.pub, e.data(), 32, theirs.data())) << "we reject OpenSSL's signature";
        uint8_t derived[64];
        ASSERT_EQ(1, Sm2SoftPublicFromPrivate(key.d, derived));
        EXPECT_EQ(ToHexDigits(key.pub, 64), ToHexDigits(derived, 64));
    }
}

TEST(Sm2Soft, CiphertextsInteroperateWithOpenSsl) {
    std::mt19937 rng(77);
    for (int i = 0; i < 12; ++i) {
        RefKey key;
        // The 1 + keeps the data from being empty, which Sm2SoftEncrypt refuses. Lengths run from
        // 1 to 300, so the DER lengths take both the short and the long form.
        std::vector<uint8_t> data(1 + rng() % 300);
        RAND_bytes(data.data(), int(data.size()));
        std::vector<uint8_t> ct(data.size() + 97);
        ASSERT_EQ(int(ct.size()), Sm2SoftEncrypt(key.pub, data.data(), uint32_t(data.size()), ct.data()));
        EXPECT_EQ(0x04, ct[0]);

        // ours -> OpenSSL
        auto der = ToDer(ct);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
        ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
        std::vector<uint8_t> plain(data.size() + 64);
        size_t plainLen = plain.size();
        ASSERT_EQ(1, EVP_PKEY_decrypt(ctx, plain.data(), &plainLen, der.data(), der.size()));
        plain.resize(plainLen);
        EXPECT_EQ(ToHexDigits(data), ToHexDigits(plain));
        EVP_PKEY_CTX_free(ctx);

        // OpenSSL -> ours
        ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
        ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
        // The DER form adds at most 112 bytes here: 35 for each coordinate, 34 for C3, and 4 each
        // for the headers of C2 and the sequence. The spare 200 therefore suffices.
        std::vector<uint8_t> theirs(data.size() + 200);
        size_t theirsLen = theirs.size();
        ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, theirs.data(), &theirsLen, data.data(), data.size()));
        theirs.resize(theirsLen);
        EVP_PKEY_CTX_free(ctx);
        auto c1c2c3 = FromDer(theirs);
        std::vector<uint8_t> out(data.size());
        ASSERT_EQ(int(data.size()), Sm2SoftDecrypt(key.d, c1c2c3.data(), uint32_t(c1c2c3.size()), out.data()));
        EXPECT_EQ(ToHexDigits(data), ToHexDigits(out));
    }
}

TEST(Sm2Soft, ConcurrentCallsShareTheGroup) {
    // The curve group is built on first use and shared; threads that start together all sign, verify,
    // encrypt and decrypt correctly.
    RefKey key;
    std::vector<std::thread> threads;
    // One counter per thread: each thread writes its own element alone, so no lock is needed, and
    // the main thread reads them after the joins.
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop goes on changing it. The other captures are
        // references, which stay valid because all threads are joined before these locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                uint8_t e[32], sig[64], ct[20 + 97], back[20];
                // The fill byte differs for every thread and round: i stays below 16, so thread 5
                // in round 7 uses 87 and no other pair gives that value. Results mixed up between
                // threads would therefore show.
                memset(e, t * 16 + i, sizeof e);
                if (Sm2SoftSign(key.d, e, 32, sig) != 64 || Sm2SoftVerify(key.pub, e, 32, sig) != 1) failures[t]++;
                if (Sm2SoftEncrypt(key.pub, e, 20, ct) != 117 || Sm2SoftDecrypt(key.d, ct, 117, back) != 20 ||
                    memcmp(back, e, 20) != 0)
                    failures[t]++;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
}

// Gives each test its own key, since GoogleTest builds a new fixture object for every test.
class Sm2SoftKeys : public ::testing::Test {
protected:
    RefKey key;
};

TEST_F(Sm2SoftKeys, SignatureTampering) {
    std::vector<uint8_t> e(32, 0x5A);
    uint8_t sig[64];
    ASSERT_EQ(64, Sm2SoftSign(key.d, e.data(), 32, sig));
    ASSERT_EQ(1, Sm2SoftVerify(key.pub, e.data(), 32, sig));
    // Bytes 0 to 31 are r and 32 to 63 are s. Each flip is undone after its check, so every case
    // is one bit away from a valid signature.
    struct Flip { const char* name; int index; } flips[] = {{"r", 5}, {"s", 40}, {"last byte of s", 63}};
    for (const auto& f : flips) {
        SCOPED_TRACE(f.name);
        sig[f.index] ^= 0x10;
        EXPECT_EQ(0, Sm2SoftVerify(key.pub, e.data(), 32, sig));
        sig[f.index] ^= 0x10;
    }
    e[0] ^= 1;
    EXPECT_EQ(0, Sm2SoftVerify(key.pub, e.data(), 32, sig));
    e[0] ^= 1;

    auto n = FromHex(Sm2Curve.n);
    auto above = n;
    // The order ends in byte 0x23, so adding 1 to the last byte needs no carry. Modulo n this
    // value is 1, so it must be refused by the range check (1 to n - 1) and not be reduced first.
    above[31] += 1;
    const std::vector<uint8_t> zero(32, 0);
    struct Bad { const char* name; std::vector<uint8_t> value; } bad[] = {{"zero", zero}, {"n", n}, {"above n", above}};
    for (const auto& b : bad) {
        // half is the byte offset of the value to replace, 0 for r and 32 for s. The other half
        // stays valid, which makes six forgeries with one bad value each.
        for (int half : {0, 32}) {
            SCOPED_TRACE(std::string(b.name) + (half ? " as s" : " as r"));
            uint8_t forged[64];
            memcpy(forged, sig, 64);
            memcpy(forged + half, b.value.data(), 32);
            EXPECT_EQ(0, Sm2SoftVerify(key.pub, e.data(), 32, forged));
        }
    }
    // A public key off the curve is a failure, not a crash.
    uint8_t offCurve[64];
    memcpy(offCurve, key.pub, 64);
    // For a given x the curve has just the two values y and p - y, so changing the lowest bit of y
    // moves the point off the curve.
    offCurve[63] ^= 1;
    EXPECT_EQ(0, Sm2SoftVerify(offCurve, e.data(), 32, sig));
    uint8_t ct[16 + 97];
    EXPECT_EQ(0, Sm2SoftEncrypt(offCurve, e.data(), 16, ct));
}

TEST_F(Sm2SoftKeys, SignatureHalvesKeepLeadingZeros) {
    // Some r or s has a leading zero byte (1 in 128 per signature; none in 5000 has odds below 10^-16); it is
    // still 64 bytes with right-aligned values that verify.
    bool sawLeadingZero = false;
    std::vector<uint8_t> e(32);
    for (int i = 0; i < 5000 && !sawLeadingZero; ++i) {  // about 64 on average
        RAND_bytes(e.data(), 32);
        uint8_t sig[64];
        ASSERT_EQ(64, Sm2SoftSign(key.d, e.data(), 32, sig));
        ASSERT_EQ(1, Sm2SoftVerify(key.pub, e.data(), 32, sig));
        // sig[0] is the top byte of r and sig[32] the top byte of s. The signature has already
        // been verified above, so the one that ends the loop is covered too.
        sawLeadingZero = sig[0] == 0 || sig[32] == 0;
    }
    EXPECT_TRUE(sawLeadingZero);
}

TEST_F(Sm2SoftKeys, EncryptDecryptLengthsAndMasking) {
    uint8_t data[200], out[200 + 97], back[200];
    RAND_bytes(data, sizeof data);
    // Empty plaintext is refused with 0 rather than giving a 97-byte ciphertext without C2.
    EXPECT_EQ(0, Sm2SoftEncrypt(key.pub, data, 0, out));
    // The key stream is made in 32-byte SM3 blocks: 1 and 16 use part of one block, while 200
    // needs seven and so exercises the block counter.
    for (uint32_t len : {1u, 16u, 200u}) {
        SCOPED_TRACE(len);
        ASSERT_EQ(int(len + 97), Sm2SoftEncrypt(key.pub, data, len, out));
        EXPECT_EQ(0x04, out[0]);
        ASSERT_EQ(int(len), Sm2SoftDecrypt(key.d, out, len + 97, back));
        EXPECT_EQ(ToHexDigits(data, len), ToHexDigits(back, len));
    }
    // Two encryptions of the same data differ and both decrypt; decryption in place works.
    uint8_t again[16 + 97];
    ASSERT_EQ(113, Sm2SoftEncrypt(key.pub, data, 16, out));
    ASSERT_EQ(113, Sm2SoftEncrypt(key.pub, data, 16, again));
    EXPECT_NE(ToHexDigits(out, 113), ToHexDigits(again, 113));
    // Input and output are the same buffer here: the 16 bytes of plaintext land on the start of
    // the 113-byte ciphertext, where C1 was.
    ASSERT_EQ(16, Sm2SoftDecrypt(key.d, again, 113, again));
    EXPECT_EQ(ToHexDigits(data, 16), ToHexDigits(again, 16));
    // Encryption into the plaintext's own buffer.
    memcpy(again, data, 16);
    // C1 fills the first 65 bytes of the output, right over the 16 bytes of plaintext. Encryption
    // must have read the data before it writes C1, or it would encrypt part of C1 instead.
    ASSERT_EQ(113, Sm2SoftEncrypt(key.pub, again, 16, again));
    ASSERT_EQ(16, Sm2SoftDecrypt(key.d, again, 113, back));
    EXPECT_EQ(ToHexDigits(data, 16), ToHexDigits(back, 16));

    uint8_t challenge[24], mask[24], expect[24];
    RAND_bytes(challenge, sizeof challenge);
    RAND_bytes(mask, sizeof mask);
    // The expected value is computed before the call because Sm2SoftEncryptMasked overwrites
    // challenge with challenge XOR mask. That masked value is also what the ciphertext decrypts
    // to.
    for (int i = 0; i < 24; ++i) expect[i] = uint8_t(challenge[i] ^ mask[i]);
    ASSERT_EQ(24 + 97, Sm2SoftEncryptMasked(key.pub, challenge, mask, 24, out));
    EXPECT_EQ(ToHexDigits(expect, 24), ToHexDigits(challenge, 24));
    ASSERT_EQ(24, Sm2SoftDecrypt(key.d, out, 24 + 97, back));
    EXPECT_EQ(ToHexDigits(expect, 24), ToHexDigits(back, 24));
}

TEST_F(Sm2SoftKeys, MalformedCiphertexts) {
    uint8_t data[32], ct[32 + 97], out[32 + 97];
    RAND_bytes(data, sizeof data);
    ASSERT_EQ(129, Sm2SoftEncrypt(key.pub, data, 32, ct));
    // With 32 bytes of data the form byte is at 0, x at 1 to 32, y at 33 to 64, C2 at 65 to 96 and
    // C3 at 97 to 128. Indexes 64 and 128 thus hit the last bytes of y and C3.
    struct Case { const char* name; int index; uint8_t flip; } cases[] = {
        {"C1 form byte", 0, 0x01}, {"C1 x", 10, 0x01}, {"C1 y", 64, 0x80}, {"C2", 70, 0x01}, {"C3", 128, 0x01}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Refilled for every case, so any plaintext written before the C3 check fails shows up as
        // a byte other than 0xCC.
        memset(out, 0xCC, sizeof out);
        ct[c.index] ^= c.flip;
        EXPECT_EQ(0, Sm2SoftDecrypt(key.d, ct, 129, out));
        ct[c.index] ^= c.flip;
        for (uint8_t b : out) ASSERT_EQ(0xCC, b);  // untouched on failure
    }
    // Short inputs: no C2 at all, and every length below that; the wrong key.
    for (uint32_t len : {0u, 1u, 64u, 65u, 96u, 97u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(0, Sm2SoftDecrypt(key.d, ct, len, out));
    }
    // Another key still finds a valid C1, but its d gives a different shared point, so the failure
    // comes from C3 not matching.
    RefKey other;
    EXPECT_EQ(0, Sm2SoftDecrypt(other.d, ct, 129, out));
    // A truncated or extended ciphertext fails on C3 without reading past the given length.
    std::vector<uint8_t> shortCopy(ct, ct + 100);
    EXPECT_EQ(0, Sm2SoftDecrypt(key.d, shortCopy.data(), uint32_t(shortCopy.size()), out));
    // The untouched ciphertext must still decrypt, which shows that every flip above was undone
    // and that the failures came from the changes.
    EXPECT_EQ(32, Sm2SoftDecrypt(key.d, ct, 129, out));
}

TEST(Sm2Ea, SizesAndKeyChecks) {
    Group group(Sm2Curve);
    // A new EC_KEY has no group, so there is no field size to compute with; size, encryption and
    // decryption must all answer 0.
    EC_KEY* noGroup = EC_KEY_new();
    EXPECT_EQ(0, SM2EA_ciphertext_size(16, noGroup));
    EXPECT_EQ(0, SM2EA_ciphertext_size(16, nullptr));
    uint8_t buf[200];
    EXPECT_EQ(0, SM2EA_encrypt(16, buf, buf, noGroup));
    EXPECT_EQ(0, SM2EA_decrypt(200, buf, buf, noGroup));
    EC_KEY_free(noGroup);

    RefKey ref;
    std::string x = ToHexDigits(ref.pub, 32), y = ToHexDigits(ref.pub + 32, 32), d = ToHexDigits(ref.d, 32);
    EC_KEY* pub = Sm2SoftNewKey(group.g, x.c_str(), y.c_str(), nullptr);
    ASSERT_NE(nullptr, pub);
    EXPECT_EQ(16 + 97, SM2EA_ciphertext_size(16, pub));
    EXPECT_EQ(0, SM2EA_ciphertext_size(-1, pub));
    // 0x7FFFFFF0 is 15 below the largest int, so adding 97 would overflow. The function must
    // report 0 instead of a negative or wrapped size.
    EXPECT_EQ(0, SM2EA_ciphertext_size(0x7FFFFFF0, pub));
    uint8_t ct[1 + 97], plain[1];
    ASSERT_EQ(98, SM2EA_encrypt(1, buf, ct, pub));
    EXPECT_EQ(0, SM2EA_encrypt(0, buf, ct, pub));
    EXPECT_EQ(0, SM2EA_decrypt(98, ct, plain, pub));  // no private scalar
    EC_KEY* priv = Sm2SoftNewKey(group.g, nullptr, nullptr, d.c_str());
    ASSERT_NE(nullptr, priv);
    EXPECT_EQ(1, SM2EA_decrypt(98, ct, plain, priv));
    EXPECT_EQ(buf[0], plain[0]);
    EXPECT_EQ(0, SM2EA_decrypt(-5, ct, plain, priv));
    EC_KEY_free(pub);
    EC_KEY_free(priv);

    // Keys from text that does not parse or is not on the curve are refused.
    EXPECT_EQ(nullptr, Sm2SoftNewKey(group.g, "XYZ", y.c_str(), nullptr));
    std::string badY = y;
    // Swaps the last digit for another valid hex digit, so the text still parses and the refusal
    // has to come from the curve check.
    badY[63] = badY[63] == '0' ? '1' : '0';
    EXPECT_EQ(nullptr, Sm2SoftNewKey(group.g, x.c_str(), badY.c_str(), nullptr));
}

// A random source for one test: hands out queued 32-byte values first (the k of the next encryption), then
// a fixed pseudo-random stream.
std::vector<std::vector<uint8_t>> g_forcedDraws;
// The fixed seed makes the stream the same on every run. Neither this generator nor the queue is
// locked, so use them from one thread.
std::mt19937_64 g_testStream(4242);
int TestRandomBytes(unsigned char* out, int num) {
    // A queued value goes out only for a request of exactly its size. Requests of another size
    // take the stream and leave the queue as it is.
    if (!g_forcedDraws.empty() && num == int(g_forcedDraws.front().size())) {
        memcpy(out, g_forcedDraws.front().data(), size_t(num));
        g_forcedDraws.erase(g_forcedDraws.begin());
        return 1;
    }
    for (int i = 0; i < num; ++i) out[i] = uint8_t(g_testStream());
    return 1;
}
int TestRandomStatus() { return 1; }
// Both byte functions lead to the same source, so no draw escapes the queue, and the status of 1
// tells OpenSSL that the source is seeded.
const RAND_METHOD kTestRandom = {nullptr, TestRandomBytes, nullptr, nullptr, TestRandomBytes, TestRandomStatus};

TEST(Sm2Ea, AllZeroKeyStreamDrawsAnotherK) {
    RefKey key;
    // Find a k whose one-byte key stream KDF(x2 || y2, 1) is zero (about one k in 256).
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* p = EC_POINT_new(group);
    EC_POINT* kp = EC_POINT_new(group);
    uint8_t oct[65];
    memcpy(oct + 1, key.pub, 64);
    oct[0] = 0x04;
    ASSERT_EQ(1, EC_POINT_oct2point(group, p, oct, sizeof oct, nullptr));
    BIGNUM* k = BN_new();
    std::vector<uint8_t> badK(32);
    bool found = false;
    // Each candidate has a chance of about 1 in 256, so missing with all 19999 has odds of roughly
    // 10^-34.
    for (BN_ULONG candidate = 1; candidate < 20000 && !found; ++candidate) {
        BN_set_word(k, candidate);
        // With a null generator scalar this computes k times the public key, which is the shared
        // point (x2, y2) of the encryption.
        ASSERT_EQ(1, EC_POINT_mul(group, kp, nullptr, p, k, nullptr));
        ASSERT_EQ(65u, EC_POINT_point2oct(group, kp, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, nullptr));
        // Starts nonzero, so a KDF that wrote nothing could not pass for one that gave a zero
        // byte.
        uint8_t t = 0xFF;
        Sm3Kdf(oct + 1, 64, 1, &t);
        if (t == 0) {
            found = true;
            BN_bn2binpad(k, badK.data(), 32);
        }
    }
    ASSERT_TRUE(found);
    EC_POINT* badC1 = EC_POINT_new(group);
    // k still holds the value found, since the loop stops before setting another. Given as the
    // generator scalar it yields k times G, the C1 that this k would produce; oct is reused to
    // hold it for the comparison below.
    ASSERT_EQ(1, EC_POINT_mul(group, badC1, k, nullptr, nullptr, nullptr));
    ASSERT_EQ(65u, EC_POINT_point2oct(group, badC1, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, nullptr));

    // The encryption's first 32-byte random draw is its k: make it that one. It must draw again and succeed.
    g_forcedDraws = {badK};
    ASSERT_EQ(1, RAND_set_rand_method(&kTestRandom));
    uint8_t m = 0x5C, ct[98], back = 0;
    int rv = Sm2SoftEncrypt(key.pub, &m, 1, ct);
    bool forcedUsed = g_forcedDraws.empty();
    // The default source is restored before any assertion, because a failing ASSERT returns at
    // once and would leave the test source installed for later tests.
    RAND_set_rand_method(nullptr);
    // If the queued k was not taken, the encryption never met the zero key stream and the checks
    // below would prove nothing.
    ASSERT_TRUE(forcedUsed);
    ASSERT_EQ(98, rv);
    EXPECT_NE(ToHexDigits(oct, 65), ToHexDigits(ct, 65));  // C1 comes from the second k
    ASSERT_EQ(1, Sm2SoftDecrypt(key.d, ct, 98, &back));
    EXPECT_EQ(m, back);

    EC_POINT_free(badC1);
    BN_free(k);
    EC_POINT_free(kp);
    EC_POINT_free(p);
    EC_GROUP_free(group);
}

}  // namespace
