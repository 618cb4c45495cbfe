// The command families over the real USB path: the driver opens a virtual token that holds the ready image,
// and the token's own trace shows what crossed the wire. One round trip per framing: selection, random pieces,
// a PIN verification, files read and written in pieces, an SM2 signature and the PIN never in the clear.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <fcntl.h>

#include <memory>

#include "model/fs_model.h"
#include "qv_settings.h"
#include "share/SM2/sm2_soft.h"
#include "skf.h"
#include "test_support/hex.h"
#include "token/tokenM7.h"
#include "shared_bus_test.h"
#include "vtoken_fixture.h"

namespace {

using vtoken::Framing;

// One virtual bus for the whole suite; each test opens a token that holds the ready image.
class UsbPathTest : public vtoken::SharedBusTestBase<::testing::TestWithParam<Framing>> {
protected:
    void SetUp() override {
        char dir[] = "/tmp/vtimageXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        ASSERT_TRUE(vtoken::model::SampleImage().Save(dir));
        vtoken::TokenOptions o;
        o.framing = GetParam();
        o.largeRead = GetParam() == Framing::BulkOnly;
        o.stateDir = dir;
        Open(o);
        ASSERT_FALSE(HasFailure());
    }
};

const uint8_t* P(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

}  // namespace

TEST_P(UsbPathTest, CommandFamiliesRoundTrip) {
    CTokenM7& t = *m_driver;
    uint8_t name[16] = {0};
    std::memcpy(name, qv::settings::kDefaultAppName, std::strlen(qv::settings::kDefaultAppName));
    ASSERT_EQ(CKR_OK, t.SelectApplication(name, 16));  // the first exchange also probes the device

    m_token.ClearTrace();
    uint8_t random[20];
    ASSERT_EQ(CKR_OK, t.GenerateRandom(random, 20));
    EXPECT_EQ((std::vector<std::string>{"00 84 00 00 08", "00 84 00 00 08", "00 84 00 00 04"}), m_token.Apdus());

    EXPECT_EQ(CKR_PIN_INCORRECT, t.VerifyPin(1, 1, P("000000"), 6));
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW, t.GetStatus() & kUserPinFlagBits);
    ASSERT_EQ(CKR_OK, t.VerifyPin(1, 1, P(vtoken::model::kSampleUserPin), 6));
    EXPECT_EQ(0u, t.GetStatus() & kUserPinFlagBits);

    std::vector<uint8_t> data(6000), back(6000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
    ASSERT_EQ(CKR_OK, t.SelectFileEx(0xA003));
    EXPECT_EQ(8192u, g_lastSelectedFileSize.load());
    m_token.ClearTrace();
    ASSERT_EQ(CKR_OK, t.cmdWriteBinary(0xA003, 100, data.data(), 6000));
    ASSERT_EQ(CKR_OK, t.cmdReadBinary(0xA003, back.data(), 100, 6000));
    EXPECT_EQ(data, back);
    EXPECT_EQ(t.IsLargeRead() ? 4u : 2u + 26u, m_token.Apdus().size());

    uint8_t digest[32] = {9, 8, 7};
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(CKR_OK, t.SM2SignHash(0x1F, digest, 32, &sig));
    uint8_t point[64];
    uint32_t pointLen = sizeof(point);
    ASSERT_EQ(CKR_OK, t.SM2ReadPubKey(0x1F, 0x19, point, &pointLen));
    uint8_t rs[64];
    std::memcpy(rs, sig.r + 32, 32);
    std::memcpy(rs + 32, sig.s + 32, 32);
    EXPECT_EQ(1, Sm2SoftVerify(point, digest, 32, rs));

    const std::string pinHex = qvtest::ToHex(P(vtoken::model::kSampleUserPin), 6);
    for (const auto& e : m_token.Trace())
        if (e.kind == vtoken::TraceEntry::kUsbOut) {
            EXPECT_EQ(std::string::npos, e.HexBytes().find(pinHex));
        }
}

// The commands the token answers beside the main families, over each framing: the device-code write under
// secure messaging, the directory listing, SM2 with keys from the host, the raw RSA operations.
TEST_P(UsbPathTest, DeviceCodeListingExternalSm2AndRawRsa) {
    vtoken::model::TokenState state = vtoken::model::SampleImage();
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    ASSERT_NE(nullptr, rsa);
    unsigned char* der = nullptr;
    const int derLen = i2d_PrivateKey(rsa, &der);
    ASSERT_GT(derLen, 0);
    state.records["rsa/3F00/03"] = std::vector<uint8_t>(der, der + derLen);
    OPENSSL_free(der);
    char dir[] = "/tmp/vtimageXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    ASSERT_TRUE(state.Save(dir));
    ASSERT_TRUE(m_token.Load(dir));
    CTokenM7& t = *m_driver;

    const uint8_t code[4] = {0x01, 0x23, 0x45, 0x67};
    ASSERT_EQ(CKR_OK, t.Cmd84EC(code));
    uint8_t read[4] = {0};
    ASSERT_EQ(CKR_OK, t.GetDeviceCode(read));
    EXPECT_EQ(0, std::memcmp(code, read, 4));
    EXPECT_EQ(0u, t.CmdListCompare());  // the MF: 2001, then 2FEE

    // Raw RSA: the private operation undone by OpenSSL's public one.
    std::vector<uint8_t> block(128, 0x33), out(128), back(128);
    ASSERT_EQ(CKR_OK, t.RSARawOperation(3, block.data(), out.data(), 128, 1));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa, nullptr);
    size_t backLen = back.size();
    ASSERT_TRUE(ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                EVP_PKEY_encrypt(ctx, back.data(), &backLen, out.data(), out.size()) == 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(block, back);
    ASSERT_EQ(CKR_OK, t.RSARawOperation(3, out.data(), back.data(), 128, 0));
    EXPECT_EQ(block, back);
    EVP_PKEY_free(rsa);

    // SM2 with the host's key: encrypted on the token, decrypted in software; signed on the token, verified
    // in software.
    vtoken::model::Sm2KeyFile key;
    ASSERT_TRUE(vtoken::model::Sm2Generate(key));
    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB prv{};
    std::memcpy(pub.XCoordinate + 32, key.x, 32);
    std::memcpy(pub.YCoordinate + 32, key.y, 32);
    std::memcpy(prv.PrivateKey + 32, key.d, 32);
    uint8_t plain[32];
    for (int i = 0; i < 32; ++i) plain[i] = uint8_t(i * 3);
    uint8_t rec[164 + 32] = {0};
    ECCCIPHERBLOB* cipher = reinterpret_cast<ECCCIPHERBLOB*>(rec);
    ASSERT_EQ(CKR_OK, t.SM2ExtEncrypt(&pub, plain, 32, cipher));
    uint8_t soft[129] = {0x04};
    std::memcpy(soft + 1, rec + 32, 32);
    std::memcpy(soft + 33, rec + 96, 32);
    std::memcpy(soft + 65, rec + 164, 32);
    std::memcpy(soft + 97, rec + 128, 32);
    uint8_t decrypted[32] = {0};
    ASSERT_EQ(32, Sm2SoftDecrypt(key.d, soft, sizeof(soft), decrypted));
    EXPECT_EQ(0, std::memcmp(plain, decrypted, 32));
    uint8_t e[32];
    uint32_t eLen = sizeof(e);
    ASSERT_EQ(CKR_OK, t.SM2ExtOperation(&pub, plain, 32, e, &eLen));
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(CKR_OK, t.SM2ExtSign(&prv, e, 32, &sig));
    uint8_t xy[64], rs[64];
    std::memcpy(xy, key.x, 32);
    std::memcpy(xy + 32, key.y, 32);
    std::memcpy(rs, sig.r + 32, 32);
    std::memcpy(rs + 32, sig.s + 32, 32);
    EXPECT_EQ(1, Sm2SoftVerify(xy, e, 32, rs));
    EXPECT_EQ(CKR_OK, t.SM2ExtVerify(&pub, e, 32, &sig));
    e[0] ^= 1;
    EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2ExtVerify(&pub, e, 32, &sig));
}

// Another process takes challenges from the same token all the time. A challenge of its own between this
// process's challenge and its sealed PIN command would make the token unseal garbage and count a wrong PIN.
TEST_P(UsbPathTest, SealingStaysTogetherWithAnotherProcess) {
    CTokenM7& t = *m_driver;
    int stop[2], ready[2];
    ASSERT_EQ(0, pipe(stop));
    ASSERT_EQ(0, pipe(ready));
    const std::string path = m_token.AccessPath();
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        close(stop[1]);
        close(ready[0]);
        usb_init();
        // Never deleted: closing it would remove the mutex the other process uses.
        CTokenM7* d = new CTokenM7(nullptr, path, 0);
        if (d->OpenDevice() != CKR_OK) _exit(2);
        uint8_t random[8];
        if (d->GenerateRandom(random, 8) != CKR_OK) _exit(3);  // opened and probed before the parent starts
        if (write(ready[1], "r", 1) != 1) _exit(4);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        char c;
        for (int i = 0; i < 2000 && read(stop[0], &c, 1) != 1; ++i)
            if (d->GenerateRandom(random, 8) != CKR_OK) _exit(5);
        _exit(0);
    }
    close(stop[0]);
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    uint8_t name[16] = {0};
    std::memcpy(name, qv::settings::kDefaultAppName, std::strlen(qv::settings::kDefaultAppName));
    EXPECT_EQ(CKR_OK, t.SelectApplication(name, 16));
    m_token.ClearTrace();
    int ok = 0;
    for (int i = 0; i < 12; ++i) ok += t.VerifyPin(1, 1, P(vtoken::model::kSampleUserPin), 6) == CKR_OK;
    EXPECT_EQ(12, ok);
    EXPECT_EQ(1, write(stop[1], "x", 1));
    close(stop[1]);
    int status = 0;
    ASSERT_EQ(kid, waitpid(kid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The other process really ran in between.
    size_t challenges = 0;
    for (const auto& a : m_token.Apdus()) challenges += a == "00 84 00 00 08";
    EXPECT_GT(challenges, 12u);
}

INSTANTIATE_TEST_SUITE_P(Framings, UsbPathTest, ::testing::Values(Framing::BulkOnly, Framing::Hid, Framing::Ccid),
                         [](const ::testing::TestParamInfo<Framing>& i) {
                             return i.param == Framing::BulkOnly ? "BulkOnly" : i.param == Framing::Hid ? "Hid" : "Ccid";
                         });
