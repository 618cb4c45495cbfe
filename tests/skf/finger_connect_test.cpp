// The token driver's fingerprint clearing reaches its device through the library's own SKF functions: with
// them linked in, the driver's weak references find the real device list and connection.
#include <gtest/gtest.h>

#include "skf.h"
#include "skf_test.h"
#include "token/tokenM7_finger.h"

namespace {

using skftest::Checks;

class FingerConnectTest : public skftest::FormattedTokenTest {};

TEST_F(FingerConnectTest, ClearingConnectsTheFirstDevice) {
    SKF_EXPECT_SCENARIO(skftest::InProcess([] {
        Checks c("first device");
        SKF_EXPECT(c, ConnectFirstDevice());
        SKF_EXPECT(c, g_fingerDevHandle != nullptr);
        DEVHANDLE dev = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_ConnectDev(skftest::S(skftest::DeviceName(1)), &dev));
        SKF_EXPECT(c, dev == g_fingerDevHandle);
        return c.Failures();
    }));
}

}  // namespace
