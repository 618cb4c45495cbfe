// Clearing all fingerprints: the device authentication with the default key through the SKF device functions
// (a stand-in here), its printed diagnostics, and the clear command only after the token accepted it.
#include <gtest/gtest.h>

#include "finger_token.h"
#include "skf_fake.h"
#include "token/tokenM7_finger.h"

using namespace fingertest;
using namespace vtoken::model;

namespace {

const char* const kFirstDevice = "QV7700GM RUR 1";
const char* const kClearCommand = "80 E8 05 00 05 43 4C 45 41 52";

class ClearTest : public ::testing::Test {
protected:
    void SetUp() override {
        skffake::Reset();
        g_fingerDevHandle = nullptr;
        SetEnrolled(t.State(), 3, true);
        SetEnrolled(t.State(), 12, true);
    }
    void TearDown() override {
        skffake::Reset();
        g_fingerDevHandle = nullptr;
    }
    // ClearBio with standard output captured.
    CK_RV Clear(std::string* printed) {
        testing::internal::CaptureStdout();
        CK_RV rv = t.ClearBio();
        *printed = testing::internal::GetCapturedStdout();
        return rv;
    }
    bool ClearSent() const {
        for (const auto& s : t.sent)
            if (s.rfind("80 E8 05", 0) == 0) return true;
        return false;
    }
    FingerToken t;
};

}  // namespace

TEST_F(ClearTest, AuthenticatesWithTheDefaultKeyThenClears) {
    skffake::SetDevices({{kFirstDevice, &t}});
    std::string printed;
    ASSERT_EQ(CKR_OK, Clear(&printed));
    EXPECT_EQ("", printed);
    EXPECT_EQ((std::vector<std::string>{"SKF_EnumDev", "SKF_EnumDev", std::string("SKF_ConnectDev ") + kFirstDevice,
                                        "SKF_GenRandom 8", "SKF_GetDevInfo", "SKF_SetSymmKey 1025",
                                        "SKF_EncryptInit", "SKF_Encrypt 16", "SKF_DevAuth 16"}),
              skffake::Calls());
    ASSERT_EQ(4u, t.sent.size());
    EXPECT_EQ("00 84 00 00 08", t.sent[0]);
    EXPECT_EQ("00 CA 01 85 00", t.sent[1]);
    EXPECT_EQ("00 82 00 00 10", t.sent[2].substr(0, 14));
    EXPECT_EQ("90 00", t.answers[2]);  // the token checked the cryptogram against its own key
    EXPECT_EQ(kClearCommand, t.sent[3]);
    EXPECT_FALSE(IsEnrolled(t.State(), 3));
    EXPECT_FALSE(IsEnrolled(t.State(), 12));
    EXPECT_NE(0u, t.SessionKeyWord());  // the driver keeps the session key it made
}

TEST_F(ClearTest, ClearStatusWords) {
    skffake::SetDevices({{kFirstDevice, &t}});
    struct Case {
        const char* reply;
        CK_RV rv;
    };
    const Case cases[] = {{"6A 88", CKR_DEVICE_ERROR}, {"69 82", CKR_DEVICE_ERROR}, {"90", CKR_DEVICE_REMOVED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        t.ReplyNext(c.reply, "80 E8 05");
        std::string printed;
        EXPECT_EQ(c.rv, Clear(&printed));
        EXPECT_TRUE(IsEnrolled(t.State(), 12));
    }
}

// Whenever the authentication fails, the clear command is not sent and the fingers stay.
TEST_F(ClearTest, NoClearWithoutAuthentication) {
    struct Case {
        const char* name;
        const char* listed;   // the name under which the token is listed; null: no device
        bool failEnumeration;
        bool earlierHandle;   // a connection of an earlier call is left
        bool wrongKey;        // the token's device-authentication key is not the default
        const char* printed;
        CK_RV rv;
    };
    const Case cases[] = {
        {"no device", nullptr, false, false, false, "no device found\nPlease connect first!\n", CKR_DEVICE_ERROR},
        {"list cannot be read", nullptr, true, false, false, "\nno------\nPlease connect first!\n",
         CKR_DEVICE_ERROR},
        {"list cannot be read, earlier connection goes on", kFirstDevice, true, true, false, "\nno------\n",
         CKR_OK},
        {"another name only", "OTHER READER 1", false, false, false, "Please connect first!\n", CKR_DEVICE_ERROR},
        {"token refuses the cryptogram", kFirstDevice, false, false, true, "", CKR_DEVICE_ERROR},
    };
    const std::vector<uint8_t> defaultKey = t.State().records["dev/devauth"];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.listed) skffake::SetDevices({{c.listed, &t}});
        if (c.earlierHandle) g_fingerDevHandle = reinterpret_cast<DEVHANDLE>(uintptr_t{1});
        skffake::FailEnumeration(c.failEnumeration);
        t.State().records["dev/devauth"] =
            c.wrongKey ? FromHex("84 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF") : defaultKey;
        t.ClearTrace();
        std::string printed;
        EXPECT_EQ(c.rv, Clear(&printed));
        EXPECT_EQ(c.printed, printed);
        EXPECT_EQ(c.rv == CKR_OK, ClearSent());
        EXPECT_EQ(c.rv != CKR_OK, IsEnrolled(t.State(), 12));
    }
}

TEST_F(ClearTest, ConnectFirstDeviceReplacesTheHandle) {
    skffake::SetDevices({{"qv7700gm rur 1 extra", &t}});  // matched without case over the shorter name
    ASSERT_TRUE(ConnectFirstDevice());
    EXPECT_EQ(reinterpret_cast<DEVHANDLE>(uintptr_t{1}), g_fingerDevHandle);
    skffake::SetDevices({});
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ConnectFirstDevice());  // the connection's result is not looked at, the handle is replaced
    EXPECT_EQ("no device found\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, g_fingerDevHandle);
    skffake::FailEnumeration(true);
    EXPECT_FALSE(ConnectFirstDevice());
}
