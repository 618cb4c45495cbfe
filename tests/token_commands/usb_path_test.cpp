// The command families over the real USB path: the driver opens a virtual token that holds the ready image,
// and the token's own trace shows what crossed the wire. One round trip per framing: selection, random pieces,
// a PIN verification, files read and written in pieces, an SM2 signature and the PIN never in the clear.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>

#include <cstring>
#include <fcntl.h>

#include <memory>

#include "model/fs_model.h"
#include "qv_settings.h"
#include "share/SM2/sm2_soft.h"
#include "skf.h"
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

    const std::string pinHex = vtoken::Hex(P(vtoken::model::kSampleUserPin), 6);
    for (const auto& e : m_token.Trace())
        if (e.kind == vtoken::TraceEntry::kUsbOut) {
            EXPECT_EQ(std::string::npos, e.HexBytes().find(pinHex));
        }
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
