// Constant time of the software SM2, checked by valgrind's memcheck: the private key and every random byte
// (so every nonce) are marked undefined, and the SM2 code (built with QV_SM2_CT_CHECK) marks as defined only what
// the algorithm publishes. A branch on, or an address computed from, anything derived from a secret is then a
// memcheck error, and the test command fails. Run outside valgrind the tests skip.
#define OPENSSL_SUPPRESS_DEPRECATED  // a RAND_METHOD is the way to see every random byte the library draws
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <valgrind/memcheck.h>

#include <cstring>
#include <random>

#include "share/SM2/sm2_soft.h"

namespace {

std::mt19937_64 g_stream(20240611);

// Random bytes from a fixed stream, each one marked secret.
int SecretBytes(unsigned char* out, int num) {
    for (int i = 0; i < num; ++i) out[i] = uint8_t(g_stream());
    (void)VALGRIND_MAKE_MEM_UNDEFINED(out, size_t(num));
    return 1;
}
int Ready() { return 1; }
const RAND_METHOD kSecretRandom = {nullptr, SecretBytes, nullptr, nullptr, SecretBytes, Ready};

class Sm2ConstantTime : public ::testing::Test {
protected:
    uint8_t d[32], pub[64], e[32], message[40];
    void SetUp() override {
        if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck";
        for (auto& b : d) b = uint8_t(g_stream());
        d[0] &= 0x7F;  // below n
        for (auto& b : e) b = uint8_t(g_stream());
        for (auto& b : message) b = uint8_t(g_stream());
        ASSERT_EQ(1, Sm2SoftPublicFromPrivate(d, pub));
        ASSERT_EQ(1, RAND_set_rand_method(&kSecretRandom));
        (void)VALGRIND_MAKE_MEM_UNDEFINED(d, sizeof d);
    }
    void TearDown() override { RAND_set_rand_method(nullptr); }
};

TEST_F(Sm2ConstantTime, Sign) {
    for (int i = 0; i < 3; ++i) {
        uint8_t sig[64];
        ASSERT_EQ(64, Sm2SoftSign(d, e, sizeof e, sig));
        EXPECT_EQ(1, Sm2SoftVerify(pub, e, sizeof e, sig));
    }
}

TEST_F(Sm2ConstantTime, EncryptAndDecrypt) {
    for (int i = 0; i < 3; ++i) {
        uint8_t ct[sizeof message + SM2_CIPHERTEXT_OVERHEAD], back[sizeof message];
        ASSERT_EQ(int(sizeof ct), Sm2SoftEncrypt(pub, message, sizeof message, ct));
        ASSERT_EQ(int(sizeof back), Sm2SoftDecrypt(d, ct, sizeof ct, back));
        EXPECT_EQ(0, memcmp(back, message, sizeof back));
        ct[sizeof ct - 1] ^= 1;  // a refused ciphertext: only the refusal itself is published
        EXPECT_EQ(0, Sm2SoftDecrypt(d, ct, sizeof ct, back));
    }
}

}  // namespace
