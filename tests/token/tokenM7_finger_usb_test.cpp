// Fingerprint commands over the real USB path of the virtual token, for every framing: the probe finds the
// sensor, a finger is enrolled, verified and deleted, all are cleared behind device authentication, and a cut
// answer gives an error. A token without a sensor is never asked for its fingers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <usb.h>

#include <cstring>
#include <memory>

#include "model/finger_model.h"
#include "model/fs_model.h"
#include "qv_settings.h"
#include "skf_fake.h"
#include "test_support/hex.h"
#include "token/tokenM7.h"
#include "token/tokenM7_finger.h"
#include "shared_bus_test.h"
#include "vtoken_fixture.h"

namespace {

using vtoken::Framing;
using namespace vtoken::model;

const uint8_t* P(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

class FingerUsbTest : public vtoken::SharedBusTestBase<::testing::TestWithParam<Framing>> {
protected:
    void TearDown() override {
        SharedBusTestBase::TearDown();
        skffake::Reset();
        g_fingerDevHandle = nullptr;
    }
    // Plugs a token with that state and opens a driver for it.
    void Plug(TokenState state) {
        char dir[] = "/tmp/vtfingerXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        ASSERT_TRUE(state.Save(dir));
        vtoken::TokenOptions o;
        o.framing = GetParam();
        o.stateDir = dir;
        Open(o);
        ASSERT_FALSE(HasFailure());
    }
    bool AnyFingerCommand() {
        for (const auto& a : m_token.Apdus())
            if (a.rfind("80 E8", 0) == 0) return true;
        return false;
    }
};

}  // namespace

TEST_P(FingerUsbTest, EnrolVerifyDeleteClear) {
    TokenState state = SampleImage();
    state.fingerprintSensor = true;
    SetEnrolled(state, 3, true);  // an SO finger
    QueueTouch(state, 12);        // the fingers the verifications will read
    QueueTouch(state, 3);
    QueueTouch(state, 12);
    ASSERT_NO_FATAL_FAILURE(Plug(state));
    CTokenM7& t = *m_driver;

    uint8_t name[16] = {0};
    std::memcpy(name, qv::settings::kDefaultAppName, std::strlen(qv::settings::kDefaultAppName));
    ASSERT_EQ(CKR_OK, t.SelectApplication(name, 16));  // the first exchange probes the device
    EXPECT_EQ("00 CA 01 88 00", m_token.Apdus().at(0));
    EXPECT_TRUE(t.HasFingerSensor());
    EXPECT_EQ(1u, g_fingerSensorFlag);
    EXPECT_FALSE(t.IsFingerEnrolled());
    EXPECT_TRUE(t.IsFingerEnrolledEx());

    uint8_t done = 0;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, t.FingerEnrollStep(12, 1, &done));
    ASSERT_EQ(CKR_OK, t.VerifyPin(1, 1, P(kSampleUserPin), 6));
    m_token.ClearTrace();
    for (uint8_t step = 1; step <= 5; ++step) ASSERT_EQ(CKR_OK, t.FingerEnrollStep(12, step, &done)) << int(step);
    EXPECT_EQ(1, done);
    const std::vector<std::string> apdus = m_token.Apdus();
    ASSERT_EQ(10u, apdus.size());
    EXPECT_EQ("80 E8 04 00 00", apdus[8]);
    EXPECT_EQ("80 E8 01 05 03 00 0C 04", apdus[9]);
    EXPECT_TRUE(t.IsFingerEnrolled());

    uint32_t id = 0;
    uint8_t raw[2] = {0xEE, 0xEE};
    ASSERT_EQ(CKR_OK, t.FingerLoginUserEx(&id, raw));
    EXPECT_EQ(12u, id);
    EXPECT_EQ("00 0C", qvtest::ToHex(raw, 2));
    EXPECT_EQ(CKR_PIN_INCORRECT, t.FingerVerifyUser(&id));  // the SO's finger
    // A cut answer: the status word is garbage, never a match with a stale id.
    ASSERT_TRUE(m_token.ShortReply(3, "80 E8 02"));
    id = 0xDEADBEEF;
    EXPECT_EQ(CKR_DEVICE_ERROR, t.FingerVerifyUser(&id));
    EXPECT_EQ(0xDEADBEEFu, id);
    EXPECT_EQ(CKR_FINGER_PENDING, t.FingerVerifyUser(&id));  // no finger left on the sensor

    uint8_t map[32];
    uint32_t mapLen = 32;
    ASSERT_EQ(CKR_OK, t.GetFingerState(map, &mapLen));
    EXPECT_EQ("08 10 00 00 00 00 00 00 02 40", qvtest::ToHex(map, 10));
    ASSERT_EQ(CKR_OK, t.FingerDelete(12));
    EXPECT_EQ(CKR_FINGER_DELETE_REFUSED, t.FingerDelete(12));
    EXPECT_FALSE(t.IsFingerEnrolled());

    skffake::SetDevices({{"QV7700GM RUR 1", &t}});
    m_token.ClearTrace();
    ASSERT_EQ(CKR_OK, t.ClearBio());
    EXPECT_EQ("80 E8 05 00 05 43 4C 45 41 52", m_token.Apdus().back());
    EXPECT_FALSE(t.IsFingerEnrolledEx());
}

TEST_P(FingerUsbTest, TokenWithoutSensor) {
    g_fingerSensorFlag = 1;
    ASSERT_NO_FATAL_FAILURE(Plug(SampleImage()));
    CTokenM7& t = *m_driver;
    EXPECT_FALSE(t.IsFingerEnrolled());   // the probe runs with the first command only
    EXPECT_FALSE(t.IsFingerEnrolledEx());
    uint8_t code[4];
    ASSERT_EQ(CKR_OK, t.GetDeviceCode(code));
    EXPECT_FALSE(t.HasFingerSensor());
    EXPECT_EQ(0u, g_fingerSensorFlag);
    EXPECT_FALSE(t.IsFingerEnrolled());
    EXPECT_FALSE(t.IsFingerEnrolledEx());
    EXPECT_FALSE(AnyFingerCommand());
    uint32_t id = 0xDEADBEEF;
    EXPECT_EQ(CKR_DEVICE_ERROR, t.FingerLoginSO(&id));
    EXPECT_EQ(0xDEADBEEFu, id);
    EXPECT_EQ("6D 00", m_token.Answers().back());
}

INSTANTIATE_TEST_SUITE_P(Framings, FingerUsbTest, ::testing::Values(Framing::BulkOnly, Framing::Hid, Framing::Ccid),
                         [](const ::testing::TestParamInfo<Framing>& info) {
                             switch (info.param) {
                             case Framing::BulkOnly: return std::string("BulkOnly");
                             case Framing::Hid: return std::string("Hid");
                             default: return std::string("Ccid");
                             }
                         });
