// The SKF device functions of the product against the virtual token: the device list and its first call, names,
// device information, the label, events across processes, removal and return of a device, and a token pulled
// in the middle of a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "model/images.h"
#include "skf.h"
#include "skf_test.h"
#include "vtoken_fixture.h"

namespace {

using skftest::Checks;
using skftest::ConnectWhenThere;
using skftest::DeviceName;
using skftest::InProcess;
using skftest::MultiString;
using skftest::Stage;

// A formatted token without applications.
vtoken::model::TokenState EmptyToken(const std::string& serial = "VT00000000000001") {
    vtoken::model::ImageLayout layout;
    layout.serial = serial;
    return vtoken::model::PreparedImage(layout);
}

class SkfDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_bus.Start()); }
    vtoken::VirtualBus& bus() { return m_bus; }
    vtoken::VToken Plug(const std::string& serial = "VT00000000000001") {
        vtoken::TokenOptions o;
        return m_bus.PlugImage(EmptyToken(serial), o);
    }

private:
    vtoken::VirtualBus m_bus;
};

// Devices 1 and 3 of the shared table, device 2 gone before this process started: the list holds the two
// reader names without their backslash; the first call waits for the monitor, later calls do not.
TEST_F(SkfDeviceTest, ListOfDevicesOneAndThree) {
    std::vector<vtoken::VToken> tokens = {Plug("VT00000000000001"), Plug("VT00000000000002"),
                                          Plug("VT00000000000003")};
    Stage* stage = Stage::Make();
    ASSERT_NE(nullptr, stage);
    // A process that holds the three devices and stays, so that the next one takes over its table.
    pid_t holder = skftest::Start([&] {
        Checks c("holder");
        DEVHANDLE dev = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, ConnectWhenThere(DeviceName(3), &dev));
        stage->Set(1);
        stage->WaitFor(2);
        SKF_EXPECT(c, skftest::GoneWithin(DeviceName(2)));
        stage->Set(3);
        stage->WaitFor(4);
        return c.Failures();
    });
    ASSERT_TRUE(stage->WaitFor(1));
    ASSERT_TRUE(tokens[1].Unplug());
    stage->Set(2);
    ASSERT_TRUE(stage->WaitFor(3));

    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("list");
        const std::string expected = MultiString({DeviceName(1), DeviceName(3)});
        ULONG size = 0;
        long start = testfork::NowMs();
        SKF_EXPECT_RV(c, SAR_OK, SKF_EnumDev(FALSE, nullptr, &size));
        SKF_EXPECT(c, testfork::NowMs() - start >= 2000);
        SKF_EXPECT_RV(c, expected.size(), size);

        char list[64];
        std::memset(list, 'x', sizeof list);
        size = static_cast<ULONG>(expected.size()) - 1;
        start = testfork::NowMs();
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL, SKF_EnumDev(FALSE, list, &size));
        SKF_EXPECT(c, testfork::NowMs() - start < 1000);
        SKF_EXPECT_RV(c, expected.size(), size);
        SKF_EXPECT(c, list[0] == 'x');

        size = sizeof list;
        SKF_EXPECT_RV(c, SAR_OK, SKF_EnumDev(TRUE, list, &size));
        SKF_EXPECT_RV(c, expected.size(), size);
        SKF_EXPECT(c, std::string(list, size) == expected);
        return c.Failures();
    }));
    stage->Set(4);
    SKF_EXPECT_SCENARIO(skftest::Finish(holder));
}

TEST_F(SkfDeviceTest, NoDeviceListsNothing) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("empty");
        ULONG size = 77;
        char list[4] = {'x', 'x', 'x', 'x'};
        SKF_EXPECT_RV(c, SAR_OK, SKF_EnumDev(TRUE, list, &size));
        SKF_EXPECT_RV(c, 0, size);
        return c.Failures();
    }));
}

// Names are matched whole and without regard to case: device 1's name does not reach device 10.
TEST_F(SkfDeviceTest, NamesAreMatchedWhole) {
    std::vector<vtoken::VToken> tokens;
    for (int i = 1; i <= 10; ++i) tokens.push_back(Plug("VT0000000000001" + std::to_string(i % 10)));
    Stage* stage = Stage::Make();
    ASSERT_NE(nullptr, stage);
    pid_t user = skftest::Start([&] {
        Checks c("names");
        DEVHANDLE dev = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, ConnectWhenThere(DeviceName(10), &dev));
        stage->Set(1);
        stage->WaitFor(2);
        SKF_EXPECT(c, skftest::GoneWithin(DeviceName(1)));
        DEVHANDLE other = nullptr;
        SKF_EXPECT_RV(c, SAR_DEVICE_REMOVED, SKF_ConnectDev(const_cast<LPSTR>("QV7700GM RUR 1"), &other));
        SKF_EXPECT(c, other == nullptr);
        SKF_EXPECT_RV(c, SAR_DEVICE_REMOVED, SKF_ConnectDev(const_cast<LPSTR>("QV7700GM RUR"), &other));
        SKF_EXPECT_RV(c, SAR_OK, SKF_ConnectDev(const_cast<LPSTR>("qv7700gm rur 10"), &other));
        SKF_EXPECT(c, other == dev);
        ULONG state = 9;
        SKF_EXPECT_RV(c, SAR_DEVICE_REMOVED, SKF_GetDevState(const_cast<LPSTR>("QV7700GM RUR 1"), &state));
        SKF_EXPECT_RV(c, 9, state);
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetDevState(const_cast<LPSTR>("Qv7700GM Rur 2"), &state));
        SKF_EXPECT_RV(c, DEV_PRESENT_STATE, state);
        return c.Failures();
    });
    ASSERT_TRUE(stage->WaitFor(1));
    ASSERT_TRUE(tokens[0].Unplug());
    stage->Set(2);
    SKF_EXPECT_SCENARIO(skftest::Finish(user));
}

// DEVINFO at its offsets: the serial value 01 23 45 67 89 AB CD EF is "G123456"; the token's
// device-authentication algorithm byte picks DevAuthAlgId.
TEST_F(SkfDeviceTest, DeviceInformation) {
    vtoken::VToken tok = Plug();
    ASSERT_TRUE(tok.SetRecord("dev/serial", vtoken::Unhex("01 23 45 67 89 AB CD EF")));
    std::vector<uint8_t> devauth;
    ASSERT_TRUE(tok.Record("dev/devauth", devauth));
    struct AlgCase {
        uint8_t tokenByte;
        ULONG algId;
    };
    const AlgCase cases[] = {{0x84, SGD_SMS4_ECB}, {0x00, SGD_SMS4_ECB}, {0x83, SGD_SSF33_ECB},
                             {0x01, SGD_SM1_ECB}, {0x85, SGD_SM1_ECB}};
    for (const AlgCase& a : cases) {
        SCOPED_TRACE(a.tokenByte);
        devauth[0] = a.tokenByte;
        ASSERT_TRUE(tok.SetRecord("dev/devauth", devauth));
        ASSERT_TRUE(tok.ClearTrace());
        SKF_EXPECT_SCENARIO(InProcess([&] {
            Checks c("devinfo");
            DEVHANDLE dev = nullptr;
            SKF_EXPECT_RV(c, SAR_OK, ConnectWhenThere(DeviceName(1), &dev));
            uint8_t raw[sizeof(DEVINFO)];
            std::memset(raw, 0xA5, sizeof raw);
            SKF_EXPECT_RV(c, SAR_OK, SKF_GetDevInfo(dev, reinterpret_cast<DEVINFO*>(raw)));
            const char manufacturer[] = "Corvane Technologies Co., Ltd.";
            auto u32 = [&](size_t at) { return uint32_t(raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16 | raw[at + 3] << 24); };
            SKF_EXPECT(c, raw[0] == 1 && raw[1] == 0);
            SKF_EXPECT(c, std::memcmp(raw + 2, manufacturer, sizeof manufacturer) == 0);
            SKF_EXPECT(c, std::memcmp(raw + 66, manufacturer, sizeof manufacturer) == 0);
            SKF_EXPECT(c, std::all_of(raw + 130, raw + 162, [](uint8_t b) { return b == 0; }));  // no label yet
            SKF_EXPECT(c, std::memcmp(raw + 162, "G123456", 8) == 0);
            SKF_EXPECT(c, raw[194] == 1 && raw[195] == 0);
            SKF_EXPECT(c, raw[196] == 1 && raw[197] == 0);  // version byte 12 is 0x10
            SKF_EXPECT_RV(c, 0x713, u32(198));
            SKF_EXPECT_RV(c, 0x30700, u32(202));
            SKF_EXPECT_RV(c, 7, u32(206));
            SKF_EXPECT_RV(c, a.algId, u32(210));
            SKF_EXPECT_RV(c, 64 * 1024, u32(214));
            SKF_EXPECT(c, u32(218) > 0 && u32(218) <= 64 * 1024);
            SKF_EXPECT_RV(c, 0, u32(222));
            SKF_EXPECT_RV(c, 0, u32(226));
            SKF_EXPECT(c, std::all_of(raw + 230, raw + 294, [](uint8_t b) { return b == 0; }));
            return c.Failures();
        }));
        std::vector<std::string> apdus = tok.Apdus();
        EXPECT_NE(apdus.end(), std::find(apdus.begin(), apdus.end(), "00 CA 01 81 00"));
    }
}

// The label goes to the token in a protected command and comes back in the device information.
TEST_F(SkfDeviceTest, LabelRoundTrip) {
    vtoken::VToken tok = Plug();
    const std::string label(31, 'L');
    SKF_EXPECT_SCENARIO(InProcess([&] {
        Checks c("label");
        DEVHANDLE dev = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, ConnectWhenThere(DeviceName(1), &dev));
        SKF_EXPECT_RV(c, SAR_OK, SKF_SetLabel(dev, const_cast<LPSTR>(label.c_str())));
        DEVINFO info;
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetDevInfo(dev, &info));
        char expected[32] = {0};
        std::memcpy(expected, label.data(), label.size());
        SKF_EXPECT(c, std::memcmp(info.Label, expected, 32) == 0);
        return c.Failures();
    }));
    std::vector<uint8_t> stored;
    ASSERT_TRUE(tok.Record("dev/label", stored));
    EXPECT_EQ(label + '\0', std::string(stored.begin(), stored.end()));
    // 84 EC 12 00, Lc 20 and 4 MAC bytes, the 32-byte field padded with zeros, the MAC.
    std::vector<uint8_t> field(32, 0);
    std::copy(label.begin(), label.end(), field.begin());
    int seen = 0;
    for (const std::string& apdu : tok.Apdus()) {
        if (apdu.rfind("84 EC 12 00 24 ", 0) != 0) continue;
        ++seen;
        EXPECT_EQ(vtoken::Hex(field), apdu.substr(15, 32 * 3 - 1));
        EXPECT_EQ(15 + 36 * 3 - 1, apdu.size());
    }
    EXPECT_EQ(1, seen);
}

// Arrival and removal reach a waiting process, whose name buffer may be too small at first; a cancel from
// another thread ends a wait without an event. A second process runs beside it all along.
TEST_F(SkfDeviceTest, EventsOfArrivalAndRemoval) {
    Stage* stage = Stage::Make();
    ASSERT_NE(nullptr, stage);
    pid_t other = skftest::Start([&] {
        DEVHANDLE dev = nullptr;
        SKF_ConnectDev(const_cast<LPSTR>("none"), &dev);  // starts the library
        stage->values[0].store(1);
        stage->WaitFor(4);
        return 0;
    });
    pid_t waiter = skftest::Start([&] {
        Checks c("waiter");
        DEVHANDLE dev = nullptr;
        SKF_ConnectDev(const_cast<LPSTR>("none"), &dev);
        stage->Set(1);
        const std::string name = DeviceName(1);
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        ULONG len = 5, event = 99;
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL, SKF_WaitForDevEvent(buf, &len, &event));
        SKF_EXPECT_RV(c, name.size() + 1, len);
        SKF_EXPECT(c, buf[0] == 'x' && event == 99);
        // The event was kept for the next wait.
        len = sizeof buf;
        SKF_EXPECT_RV(c, SAR_OK, SKF_WaitForDevEvent(buf, &len, &event));
        SKF_EXPECT_RV(c, SKF_DEV_EVENT_INSERTED, event);
        SKF_EXPECT_RV(c, name.size() + 1, len);
        SKF_EXPECT(c, std::string(buf) == name);
        stage->Set(2);

        len = sizeof buf;
        SKF_EXPECT_RV(c, SAR_OK, SKF_WaitForDevEvent(buf, &len, &event));
        SKF_EXPECT_RV(c, SKF_DEV_EVENT_REMOVED, event);
        SKF_EXPECT(c, std::string(buf) == name);
        stage->Set(3);

        std::memset(buf, 'x', sizeof buf);
        len = sizeof buf;
        event = 99;
        ULONG waited = 1;
        std::thread t([&] { waited = SKF_WaitForDevEvent(buf, &len, &event); });
        usleep(300000);
        SKF_EXPECT_RV(c, SAR_OK, SKF_CancelWaitForDevEvent());
        t.join();
        SKF_EXPECT_RV(c, SAR_OK, waited);
        SKF_EXPECT_RV(c, 0, event);
        SKF_EXPECT(c, buf[0] == 'x' && len == sizeof buf);
        return c.Failures();
    });
    ASSERT_TRUE(stage->WaitFor(1));
    ASSERT_TRUE(testfork::WaitFor([&] { return stage->values[0].load() == 1; }));
    vtoken::VToken tok = Plug();
    ASSERT_TRUE(stage->WaitFor(2));
    ASSERT_TRUE(tok.Unplug());
    ASSERT_TRUE(stage->WaitFor(3));
    SKF_EXPECT_SCENARIO(skftest::Finish(waiter));
    stage->Set(4);
    SKF_EXPECT_SCENARIO(skftest::Finish(other));
}

// A handle lives until its device is removed: disconnecting leaves it usable, removal makes it invalid, and
// the device that comes back under the same number hands out the same handle again.
TEST_F(SkfDeviceTest, HandleAcrossRemovalAndReturn) {
    vtoken::VToken tok = Plug();
    Stage* stage = Stage::Make();
    ASSERT_NE(nullptr, stage);
    pid_t user = skftest::Start([&] {
        Checks c("handle");
        DEVHANDLE dev = nullptr;
        DEVINFO info;
        SKF_EXPECT_RV(c, SAR_OK, ConnectWhenThere(DeviceName(1), &dev));
        SKF_EXPECT_RV(c, SAR_OK, SKF_DisConnectDev(dev));
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetDevInfo(dev, &info));
        stage->Set(1);
        stage->WaitFor(2);
        SKF_EXPECT(c, skftest::GoneWithin(DeviceName(1)));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_GetDevInfo(dev, &info));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_DisConnectDev(dev));
        stage->Set(3);
        stage->WaitFor(4);
        DEVHANDLE again = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, ConnectWhenThere(DeviceName(1), &again));
        SKF_EXPECT(c, again == dev);
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetDevInfo(again, &info));
        return c.Failures();
    });
    ASSERT_TRUE(stage->WaitFor(1));
    ASSERT_TRUE(tok.Unplug());
    stage->Set(2);
    ASSERT_TRUE(stage->WaitFor(3));
    Plug();
    stage->Set(4);
    SKF_EXPECT_SCENARIO(skftest::Finish(user));
}

// A token that leaves in the middle of a call: the call ends with an error code and leaves the device lock
// free, so the token brought back under the same access path is set up and used again, by the same process and
// by another.
TEST_F(SkfDeviceTest, TokenPulledMidCall) {
    vtoken::VToken tok = Plug();
    const std::string file = tok.DeviceFilename();
    ASSERT_TRUE(tok.PullMidExchange("00 CA 01 81"));
    Stage* stage = Stage::Make();
    ASSERT_NE(nullptr, stage);
    auto useDevice = [](Checks& c) {
        DEVHANDLE dev = nullptr;
        DEVINFO info;
        SKF_EXPECT_RV(c, SAR_OK, ConnectWhenThere(DeviceName(1), &dev));
        long start = testfork::NowMs();
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetDevInfo(dev, &info));
        SKF_EXPECT(c, testfork::NowMs() - start < 5000);
    };
    pid_t user = skftest::Start([&] {
        Checks c("pulled");
        DEVHANDLE dev = nullptr;
        DEVINFO info;
        SKF_EXPECT_RV(c, SAR_OK, ConnectWhenThere(DeviceName(1), &dev));
        SKF_EXPECT_RV(c, SAR_DEVICE_REMOVED, SKF_GetDevInfo(dev, &info));
        SKF_EXPECT(c, skftest::GoneWithin(DeviceName(1)));
        stage->Set(1);
        stage->WaitFor(2);
        useDevice(c);
        stage->Set(3);
        stage->WaitFor(4);
        return c.Failures();
    });
    ASSERT_TRUE(stage->WaitFor(1));
    vtoken::TokenOptions o;
    o.deviceFilename = file;
    ASSERT_TRUE(bus().PlugImage(EmptyToken(), o).Valid());
    stage->Set(2);
    ASSERT_TRUE(stage->WaitFor(3));
    SKF_EXPECT_SCENARIO(InProcess([&] {
        Checks c("after the pull");
        useDevice(c);
        return c.Failures();
    }));
    stage->Set(4);
    SKF_EXPECT_SCENARIO(skftest::Finish(user));
}

}  // namespace
