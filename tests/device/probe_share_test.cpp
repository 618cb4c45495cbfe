// The device probe (a query and a second's pause) is made once per arrival of a token: the first device
// object set up for it hands the outcome on through the device record, and the drivers that the other
// processes make for the same token take it over instead of asking again.
#include "device/DummySlot.h"

#include <gtest/gtest.h>

#include <string>

#include "device/qvcsp11_env.h"
#include "env_process.h"
#include "token/tokenM7.h"
#include "vtoken_fixture.h"

namespace {

const char kProbe[] = "00 CA 01 88";

class ProbeShareTest : public vtoken::VirtualTokenTest {
protected:
    bool PlugInSetUp() const override { return false; }
    void TearDown() override {
        delete m_second;
        delete m_first;  // its reset removes the device mutex: no other process counts
        vtoken::VirtualTokenTest::TearDown();
        EXPECT_EQ(0, envtest::SysvObjects("sem"));
    }
    void Plug(bool sensor) {
        vtoken::TokenOptions options;
        options.fingerprintSensor = sensor;
        m_token = bus().Plug(options);
        ASSERT_TRUE(m_token.Valid());
        m_record = QVDev();  // a new arrival's record, as the table gives it
        m_record.SetNumber(1);
    }
    // Sets a device object up for the token as the slot manager does, with the shared record.
    void SetUpDevice(CDummySlot** device) {
        *device = new CDummySlot(1, "QV7700GM RUR");
        EXPECT_EQ(CKR_OK, (*device)->Initialize(m_token.AccessPath().c_str(), 4));
        (*device)->AdoptProbe(&m_record);
        (*device)->EnumApplication(&m_record, true);
        (*device)->RecordProbe(&m_record);
    }
    int Probes() {
        int n = 0;
        for (const std::string& apdu : m_token.Apdus())
            if (apdu.compare(0, sizeof kProbe - 1, kProbe) == 0) ++n;
        return n;
    }
    static bool Sensor(CDummySlot* device) { return static_cast<CTokenM7*>(device->GetToken())->HasFingerSensor(); }

    vtoken::VToken m_token;
    QVDev m_record;
    CDummySlot* m_first = nullptr;
    CDummySlot* m_second = nullptr;
};

TEST_F(ProbeShareTest, TheSecondDriverTakesTheFirstProbeOver) {
    for (bool sensor : {false, true}) {
        SCOPED_TRACE(sensor ? "token with a sensor" : "token without a sensor");
        Plug(sensor);
        SetUpDevice(&m_first);
        EXPECT_NE(0, m_record.GetProbeOutcome() & kProbeOutcomeDone);
        g_fingerSensorFlag = sensor ? 0 : 1;  // as another token's probe may have left it
        SetUpDevice(&m_second);
        EXPECT_EQ(1, Probes()) << "the token was asked once";
        EXPECT_EQ(sensor, Sensor(m_first));
        EXPECT_EQ(sensor, Sensor(m_second));
        EXPECT_EQ(sensor ? 1u : 0u, g_fingerSensorFlag);
        delete m_second;
        delete m_first;
        m_second = m_first = nullptr;
        ASSERT_TRUE(m_token.Unplug());
    }
}

TEST_F(ProbeShareTest, AnUnansweredProbeIsNotHandedOn) {
    Plug(true);
    m_token.AnswerNext(0x6A82, kProbe);
    SetUpDevice(&m_first);
    EXPECT_EQ(0, m_record.GetProbeOutcome());
    SetUpDevice(&m_second);
    EXPECT_EQ(2, Probes()) << "the next driver asks for itself";
    EXPECT_TRUE(Sensor(m_second));
    EXPECT_NE(0, m_record.GetProbeOutcome() & kProbeOutcomeSensor) << "and hands its answer on";
}

// A token that leaves takes its probe with it: the next device in the record is asked again.
TEST(ProbeRecord, ANewArrivalIsProbedAnew) {
    QVCSP11Env env;
    QVDev* record = env.AddDevice("002:001", qvdev::kMakerDeviceType);
    ASSERT_NE(nullptr, record);
    record->SetProbeOutcome(kProbeOutcomeDone | kProbeOutcomeSensor);
    ASSERT_EQ(record, env.SubDevice("002:001"));
    EXPECT_EQ(0, record->GetProbeOutcome());
    record->SetProbeOutcome(kProbeOutcomeDone);  // as a table written by another build may leave it
    ASSERT_EQ(record, env.AddDevice("003:001", qvdev::kMakerDeviceType));
    EXPECT_EQ(0, record->GetProbeOutcome());
}

}  // namespace
