// Every SKF function refuses bad handles, null pointers and lengths and values out of range with its code,
// and says so before any command reaches the token.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "model/images.h"
#include "skf.h"
#include "skf_test.h"
#include "vtoken_fixture.h"

namespace {

using skftest::Checks;
using skftest::DeviceName;

// Keeps the calls as table rows, each with a name, a call to make and the code it must return, and
// runs them one by one while watching the token's trace. One table runs on a connected device
// before an application exists, the other after one has been created. The calls read their handles
// and buffers from shared globals when they are made, not when the table is built, so the test
// must fill the device and application handles before it runs the rows that use them.
struct Refusal {
    const char* name;
    std::function<ULONG()> call;
    // Not always an error: locking or unlocking a null device and closing an arbitrary non-null
    // container handle expect SAR_OK, and there the empty trace is the point of the row.
    ULONG expected;
};

// Set by the connect at the start of the test. Both tables use it as the good device, so that a
// refusal comes from something else in the row.
DEVHANDLE g_dev;
HAPPLICATION g_app;
HCONTAINER g_container;
// A pointer that is no device object; it is never read through.
DEVHANDLE const kNoDevice = reinterpret_cast<DEVHANDLE>(uintptr_t{0x1234560});
// A handle that no call has given out. The rows that pass it as an application expect
// SAR_INVALIDHANDLEERR, except creating a container, which expects SAR_INVALIDPARAMERR; closing it
// as a container expects SAR_OK.
HAPPLICATION const kNoSession = reinterpret_cast<HAPPLICATION>(uintptr_t{0x7FFF1234});
ULONG g_n;
// Starts at 0 and no row sets it before its call, so an expected code must not depend on the
// buffer size it announces.
ULONG g_size;
char g_buf[64];
// Serves as input and as output. The longest length a row states for it is 36, within its 64
// bytes, so even a call that wrongly went ahead would not be told to read past the end.
BYTE g_bytes[64];
DEVINFO g_info;
FILEATTRIBUTE g_attr;
BOOL g_bool;
// Takes device, application and container handles alike, which compiles because these handle types
// are one and the same type underneath. No row reads it back.
HANDLE g_handle;

using skftest::S;
const std::string kName = skftest::kAppName, kPin = skftest::kUserPin, kSoPin = skftest::kSoPin;
// Lengths that must be refused. A PIN of 5 or 17 characters gives SAR_INVALIDPARAMERR when an
// application is created, but SAR_PIN_LEN_RANGE in the rows that verify, change or unblock a PIN.
const std::string kLong31(31, 'n'), kPin5 = "12345", kPin17(17, '7');

// Refusals of the application's creation; they come first, while the process may still create one.
std::vector<Refusal> CreationRefusals() {
    // Fixes the device and leaves the rest to the row, in the order of the API: name, SO PIN and
    // its retry count, user PIN and its retry count, rights, handle out. The two rows with a bad
    // device call the function directly instead.
    auto create = [](LPSTR name, LPSTR so, DWORD soRetry, LPSTR user, DWORD userRetry, DWORD rights,
                     HAPPLICATION* out) {
        return SKF_CreateApplication(g_dev, name, so, soRetry, user, userRetry, rights, out);
    };
    // Every row departs in one argument from the set that later creates the application for real
    // (retry counts 5 and 5, rights 0xFF), so its code can be laid to that argument; new rows
    // should keep to this. The limits are shared out between the PINs: count 0 and 17 characters
    // go to the SO PIN, count 16 and 5 characters to the user PIN. The [=] captures copy the
    // helper into the row, since the local one is gone once the table is returned.
    return {
        {"create: null device",
         [] { return SKF_CreateApplication(nullptr, S(kName), S(kSoPin), 5, S(kPin), 5, 0xFF, &g_handle); },
         SAR_INVALIDPARAMERR},
        {"create: 31-character name", [=] { return create(S(kLong31), S(kSoPin), 5, S(kPin), 5, 0xFF, &g_handle); },
         SAR_INVALIDPARAMERR},
        {"create: empty name", [=] { return create(S(""), S(kSoPin), 5, S(kPin), 5, 0xFF, &g_handle); },
         SAR_INVALIDPARAMERR},
        {"create: null name", [=] { return create(nullptr, S(kSoPin), 5, S(kPin), 5, 0xFF, &g_handle); },
         SAR_INVALIDPARAMERR},
        {"create: 5-character PIN", [=] { return create(S(kName), S(kSoPin), 5, S(kPin5), 5, 0xFF, &g_handle); },
         SAR_INVALIDPARAMERR},
        {"create: 17-character SO PIN",
         [=] { return create(S(kName), S(kPin17), 5, S(kPin), 5, 0xFF, &g_handle); }, SAR_INVALIDPARAMERR},
        {"create: null SO PIN", [=] { return create(S(kName), nullptr, 5, S(kPin), 5, 0xFF, &g_handle); },
         SAR_INVALIDPARAMERR},
        {"create: retry count 0", [=] { return create(S(kName), S(kSoPin), 0, S(kPin), 5, 0xFF, &g_handle); },
         SAR_INVALIDPARAMERR},
        {"create: retry count 16", [=] { return create(S(kName), S(kSoPin), 5, S(kPin), 16, 0xFF, &g_handle); },
         SAR_INVALIDPARAMERR},
        {"create: rights 0x02", [=] { return create(S(kName), S(kSoPin), 5, S(kPin), 5, 0x02, &g_handle); },
         SAR_INVALIDPARAMERR},
        {"create: null handle out", [=] { return create(S(kName), S(kSoPin), 5, S(kPin), 5, 0xFF, nullptr); },
         SAR_INVALIDPARAMERR},
        {"create: no device", [] { return SKF_CreateApplication(kNoDevice, S(kName), S(kSoPin), 5, S(kPin), 5, 0xFF,
                                                                &g_handle); },
         SAR_DEVICE_REMOVED},
    };
}

// These rows count on the state after the creation: an application is open and the device is not
// authenticated. The row "change key: not authenticated" has well-formed arguments and expects
// SAR_FAIL for that state alone, so no row before it may authenticate successfully. The transmit
// call and the unknown application name are likewise refused without a malformed argument.
std::vector<Refusal> Refusals() {
    // The rows take copies through [=], because references would dangle once the table is
    // returned. The 64-character name is not the fault in its row: that one expects
    // SAR_INVALIDPARAMERR for the null handle out, where 65 characters give SAR_NAMELENERR.
    const std::string label32(32, 'l'), name33(33, 'f'), name65(65, 'c'), name64(64, 'c');
    // Like mistakes do not give like codes, so a new row needs the code of its own function. On
    // connecting, a null name gives SAR_NAMELENERR and an empty one SAR_INDATALENERR, while a null
    // name gives SAR_INVALIDPARAMERR when opening an application or creating a container or file.
    // Creating a file of size 0 gives SAR_NAMELENERR, yet reading or writing 0 bytes gives
    // SAR_INVALIDPARAMERR.
    return {
        // Devices
        {"wait: null name", [] { return SKF_WaitForDevEvent(nullptr, &g_size, &g_n); }, SAR_INVALIDPARAMERR},
        {"wait: null length", [] { return SKF_WaitForDevEvent(g_buf, nullptr, &g_n); }, SAR_INVALIDPARAMERR},
        {"wait: null event", [] { return SKF_WaitForDevEvent(g_buf, &g_size, nullptr); }, SAR_INVALIDPARAMERR},
        {"list: null size", [] { return SKF_EnumDev(TRUE, g_buf, nullptr); }, SAR_INVALIDPARAMERR},
        {"connect: null name", [] { return SKF_ConnectDev(nullptr, &g_handle); }, SAR_NAMELENERR},
        {"connect: null handle out", [] { return SKF_ConnectDev(S(DeviceName(1)), nullptr); }, SAR_INVALIDPARAMERR},
        {"connect: empty name", [] { return SKF_ConnectDev(S(""), &g_handle); }, SAR_INDATALENERR},
        {"disconnect: null", [] { return SKF_DisConnectDev(nullptr); }, SAR_INVALIDPARAMERR},
        {"disconnect: no device", [] { return SKF_DisConnectDev(kNoDevice); }, SAR_DEVICE_REMOVED},
        {"state: null name", [] { return SKF_GetDevState(nullptr, &g_n); }, SAR_INVALIDPARAMERR},
        {"state: null out", [] { return SKF_GetDevState(S(DeviceName(1)), nullptr); }, SAR_INVALIDPARAMERR},
        {"label: null device", [] { return SKF_SetLabel(nullptr, S("x")); }, SAR_INVALIDPARAMERR},
        {"label: null label", [] { return SKF_SetLabel(g_dev, nullptr); }, SAR_INVALIDPARAMERR},
        {"label: empty", [] { return SKF_SetLabel(g_dev, S("")); }, SAR_NAMELENERR},
        {"label: 32 characters", [=] { return SKF_SetLabel(g_dev, S(label32)); }, SAR_NAMELENERR},
        {"label: no device", [] { return SKF_SetLabel(kNoDevice, S("x")); }, SAR_DEVICE_REMOVED},
        {"info: null out", [] { return SKF_GetDevInfo(g_dev, nullptr); }, SAR_INVALIDPARAMERR},
        {"info: null device", [] { return SKF_GetDevInfo(nullptr, &g_info); }, SAR_INVALIDPARAMERR},
        {"info: no device", [] { return SKF_GetDevInfo(kNoDevice, &g_info); }, SAR_DEVICE_REMOVED},
        {"lock: null device", [] { return SKF_LockDev(nullptr, 0); }, SAR_OK},
        {"unlock: null device", [] { return SKF_UnlockDev(nullptr); }, SAR_OK},
        {"transmit", [] { return SKF_Transmit(g_dev, g_bytes, 5, g_bytes, &g_size); }, SAR_NOTSUPPORTYETERR},
        // Device authentication
        {"change key: 17 bytes", [] { return SKF_ChangeDevAuthKey(g_dev, g_bytes, 17); }, SAR_INVALIDPARAMERR},
        {"change key: 15 bytes", [] { return SKF_ChangeDevAuthKey(g_dev, g_bytes, 15); }, SAR_INVALIDPARAMERR},
        {"change key: 0 bytes", [] { return SKF_ChangeDevAuthKey(g_dev, g_bytes, 0); }, SAR_INVALIDPARAMERR},
        {"change key: null key", [] { return SKF_ChangeDevAuthKey(g_dev, nullptr, 16); }, SAR_INVALIDPARAMERR},
        {"change key: null device", [] { return SKF_ChangeDevAuthKey(nullptr, g_bytes, 16); }, SAR_INVALIDPARAMERR},
        {"change key: no device", [] { return SKF_ChangeDevAuthKey(kNoDevice, g_bytes, 16); }, SAR_DEVICE_REMOVED},
        {"change key: not authenticated", [] { return SKF_ChangeDevAuthKey(g_dev, g_bytes, 16); }, SAR_FAIL},
        {"authenticate: 15 bytes", [] { return SKF_DevAuth(g_dev, g_bytes, 15); }, SAR_INVALIDPARAMERR},
        {"authenticate: 36 bytes", [] { return SKF_DevAuth(g_dev, g_bytes, 36); }, SAR_INVALIDPARAMERR},
        {"authenticate: 0 bytes", [] { return SKF_DevAuth(g_dev, g_bytes, 0); }, SAR_INVALIDPARAMERR},
        {"authenticate: null data", [] { return SKF_DevAuth(g_dev, nullptr, 16); }, SAR_INVALIDPARAMERR},
        {"authenticate: no device", [] { return SKF_DevAuth(kNoDevice, g_bytes, 16); }, SAR_DEVICE_REMOVED},
        // PINs
        {"clear: zero", [] { return SKF_ClearSecureState(nullptr); }, SAR_INVALIDPARAMERR},
        {"clear: no session", [] { return SKF_ClearSecureState(kNoSession); }, SAR_INVALIDHANDLEERR},
        {"verify: PIN type 2", [] { return SKF_VerifyPIN(g_app, 2, S(kPin), &g_n); }, SAR_INVALIDPARAMERR},
        {"verify: 5-character PIN", [] { return SKF_VerifyPIN(g_app, USER_TYPE, S(kPin5), &g_n); },
         SAR_PIN_LEN_RANGE},
        {"verify: 17-character PIN", [] { return SKF_VerifyPIN(g_app, USER_TYPE, S(kPin17), &g_n); },
         SAR_PIN_LEN_RANGE},
        {"verify: null PIN without a sensor", [] { return SKF_VerifyPIN(g_app, USER_TYPE, nullptr, &g_n); },
         SAR_INVALIDPARAMERR},
        {"verify: null count", [] { return SKF_VerifyPIN(g_app, USER_TYPE, S(kPin), nullptr); },
         SAR_INVALIDPARAMERR},
        {"verify: zero handle", [] { return SKF_VerifyPIN(nullptr, USER_TYPE, S(kPin), &g_n); }, SAR_INVALIDPARAMERR},
        {"verify: no session", [] { return SKF_VerifyPIN(kNoSession, USER_TYPE, S(kPin), &g_n); },
         SAR_INVALIDHANDLEERR},
        {"finger: PIN type 2", [] { return SKF_VerifyFinger(g_app, 2, nullptr, &g_n); }, SAR_INVALIDPARAMERR},
        {"test finger: PIN type 2", [] { return SKF_TestFinger(g_app, 2, &g_n); }, SAR_INVALIDPARAMERR},
        {"test finger: zero handle", [] { return SKF_TestFinger(nullptr, USER_TYPE, &g_n); }, SAR_INVALIDPARAMERR},
        {"finger by id: PIN type 2", [] { return SKF_VerifyFingerById(g_app, 2, 0, 1); }, SAR_INVALIDPARAMERR},
        {"finger by id: no session", [] { return SKF_VerifyFingerById(kNoSession, USER_TYPE, 0, 1); },
         SAR_INVALIDHANDLEERR},
        {"unblock: null SO PIN", [] { return SKF_UnblockPIN(g_app, nullptr, S(kPin), &g_n); }, SAR_INVALIDPARAMERR},
        {"unblock: 5-character PIN", [] { return SKF_UnblockPIN(g_app, S(kSoPin), S(kPin5), &g_n); },
         SAR_PIN_LEN_RANGE},
        {"unblock: null count", [] { return SKF_UnblockPIN(g_app, S(kSoPin), S(kPin), nullptr); },
         SAR_INVALIDPARAMERR},
        {"unblock: no session", [] { return SKF_UnblockPIN(kNoSession, S(kSoPin), S(kPin), &g_n); },
         SAR_INVALIDHANDLEERR},
        {"change PIN: PIN type 2", [] { return SKF_ChangePIN(g_app, 2, S(kPin), S(kPin), &g_n); },
         SAR_INVALIDPARAMERR},
        {"change PIN: null new PIN", [] { return SKF_ChangePIN(g_app, USER_TYPE, S(kPin), nullptr, &g_n); },
         SAR_INVALIDPARAMERR},
        {"change PIN: 17-character PIN", [] { return SKF_ChangePIN(g_app, USER_TYPE, S(kPin), S(kPin17), &g_n); },
         SAR_PIN_LEN_RANGE},
        {"change PIN: 5-character old PIN", [] { return SKF_ChangePIN(g_app, USER_TYPE, S(kPin5), S(kPin), &g_n); },
         SAR_PIN_LEN_RANGE},
        {"PIN info: PIN type 2", [] { return SKF_GetPINInfo(g_app, 2, &g_n, &g_size, &g_bool); },
         SAR_INVALIDPARAMERR},
        {"PIN info: null default mark", [] { return SKF_GetPINInfo(g_app, USER_TYPE, &g_n, &g_size, nullptr); },
         SAR_INVALIDPARAMERR},
        {"PIN info: no session", [] { return SKF_GetPINInfo(kNoSession, USER_TYPE, &g_n, &g_size, &g_bool); },
         SAR_INVALIDHANDLEERR},
        // Applications
        {"list apps: null size", [] { return SKF_EnumApplication(g_dev, g_buf, nullptr); }, SAR_INVALIDPARAMERR},
        {"list apps: no device", [] { return SKF_EnumApplication(kNoDevice, g_buf, &g_size); }, SAR_DEVICE_REMOVED},
        {"delete app: null name", [] { return SKF_DeleteApplication(g_dev, nullptr); }, SAR_INVALIDPARAMERR},
        {"open app: null name", [] { return SKF_OpenApplication(g_dev, nullptr, &g_handle); }, SAR_INVALIDPARAMERR},
        {"open app: null out", [] { return SKF_OpenApplication(g_dev, S(kName), nullptr); }, SAR_INVALIDPARAMERR},
        {"open app: unknown name", [] { return SKF_OpenApplication(g_dev, S("app1"), &g_handle); },
         SAR_APPLICATION_NOT_EXISTS},
        {"close app: zero", [] { return SKF_CloseApplication(nullptr); }, SAR_INVALIDPARAMERR},
        {"close app: no session", [] { return SKF_CloseApplication(kNoSession); }, SAR_INVALIDHANDLEERR},
        // Containers
        {"create container: null name", [] { return SKF_CreateContainer(g_app, nullptr, &g_handle); },
         SAR_INVALIDPARAMERR},
        {"create container: empty name", [] { return SKF_CreateContainer(g_app, S(""), &g_handle); },
         SAR_NAMELENERR},
        {"create container: 65 characters", [=] { return SKF_CreateContainer(g_app, S(name65), &g_handle); },
         SAR_NAMELENERR},
        {"create container: no session", [] { return SKF_CreateContainer(kNoSession, S("c"), &g_handle); },
         SAR_INVALIDPARAMERR},
        {"list containers: null size", [] { return SKF_EnumContainer(g_app, g_buf, nullptr); }, SAR_INVALIDPARAMERR},
        {"open container: 65 characters", [=] { return SKF_OpenContainer(g_app, S(name65), &g_handle); },
         SAR_NAMELENERR},
        {"open container: null out", [=] { return SKF_OpenContainer(g_app, S(name64), nullptr); },
         SAR_INVALIDPARAMERR},
        {"close container: zero", [] { return SKF_CloseContainer(nullptr); }, SAR_INVALIDHANDLEERR},
        {"close container: any other value", [] { return SKF_CloseContainer(kNoSession); }, SAR_OK},
        {"delete container: empty name", [] { return SKF_DeleteContainer(g_app, S("")); }, SAR_NAMELENERR},
        {"container type: zero", [] { return SKF_GetContainerType(nullptr, &g_n); }, SAR_INVALIDPARAMERR},
        {"container type: null out", [] { return SKF_GetContainerType(g_container, nullptr); }, SAR_INVALIDPARAMERR},
        // Files
        {"create file: null name", [] { return SKF_CreateFile(g_app, nullptr, 10, 0xFF, 0xFF); }, SAR_INVALIDPARAMERR},
        {"create file: size 0", [] { return SKF_CreateFile(g_app, S("f"), 0, 0xFF, 0xFF); }, SAR_NAMELENERR},
        {"create file: 33 characters", [=] { return SKF_CreateFile(g_app, S(name33), 10, 0xFF, 0xFF); },
         SAR_NAMELENERR},
        {"create file: empty name", [] { return SKF_CreateFile(g_app, S(""), 10, 0xFF, 0xFF); }, SAR_NAMELENERR},
        {"create file: read rights 0x02", [] { return SKF_CreateFile(g_app, S("f"), 10, 0x02, 0xFF); },
         SAR_INVALIDPARAMERR},
        {"create file: zero handle", [] { return SKF_CreateFile(nullptr, S("f"), 10, 0xFF, 0xFF); },
         SAR_INVALIDPARAMERR},
        {"create file: no session", [] { return SKF_CreateFile(kNoSession, S("f"), 10, 0xFF, 0xFF); },
         SAR_INVALIDHANDLEERR},
        {"list files: null size", [] { return SKF_EnumFiles(g_app, g_buf, nullptr); }, SAR_INVALIDPARAMERR},
        {"delete file: 33 characters", [=] { return SKF_DeleteFile(g_app, S(name33)); }, SAR_NAMELENERR},
        {"read: size 0", [] { return SKF_ReadFile(g_app, S("f"), 0, 0, g_bytes, &g_size); }, SAR_INVALIDPARAMERR},
        {"read: null length", [] { return SKF_ReadFile(g_app, S("f"), 0, 4, g_bytes, nullptr); },
         SAR_INVALIDPARAMERR},
        {"read: empty name", [] { return SKF_ReadFile(g_app, S(""), 0, 4, g_bytes, &g_size); }, SAR_NAMELENERR},
        {"write: null data", [] { return SKF_WriteFile(g_app, S("f"), 0, nullptr, 4); }, SAR_INVALIDPARAMERR},
        {"write: size 0", [] { return SKF_WriteFile(g_app, S("f"), 0, g_bytes, 0); }, SAR_INVALIDPARAMERR},
        {"file info: null out", [] { return SKF_GetFileInfo(g_app, S("f"), nullptr); }, SAR_INVALIDPARAMERR},
        {"file info: 33 characters", [=] { return SKF_GetFileInfo(g_app, S(name33), &g_attr); }, SAR_NAMELENERR},
    };
}

class SkfRefusalTest : public vtoken::VirtualTokenTest {
    // The test plugs a token of its own, prepared without applications, and reads the trace of
    // that one, so it has to be the token the calls reach as DeviceName(1).
    bool PlugInSetUp() const override { return false; }
};

TEST_F(SkfRefusalTest, RefusedBeforeTheToken) {
    vtoken::model::ImageLayout layout;  // a formatted token without applications
    vtoken::VToken tok = bus().PlugImage(vtoken::model::PreparedImage(layout));
    ASSERT_TRUE(tok.Valid());
    SKF_EXPECT_SCENARIO(skftest::InProcess([&] {
        Checks c("refusals");
        SKF_EXPECT_RV(c, SAR_OK, skftest::ConnectWhenThere(DeviceName(1), &g_dev));
        auto run = [&](const std::vector<Refusal>& table) {
            for (const Refusal& r : table) {
                // Without this, the commands of connecting, of the creation or of an earlier row
                // would be blamed on the current one.
                tok.ClearTrace();
                // The line number is the same for all rows, so a failure is told apart by the
                // row's name.
                c.Rv(__LINE__, r.name, r.expected, r.call());
                // Read only after the call. A row with the right code still fails if a command
                // shows up here, since the library then asked the token instead of deciding by
                // itself.
                std::vector<std::string> apdus = tok.Apdus();
                c.True(__LINE__, std::string(r.name) + ": no command", apdus.empty());
            }
        };
        // These rows must leave no application behind, as the creation that follows uses the same
        // name.
        run(CreationRefusals());
        // The arguments the creation rows start from are accepted here, which shows that those
        // rows were refused for their one bad argument. The handle lands in g_app, which the
        // second table needs.
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateApplication(g_dev, S(kName), S(kSoPin), 5, S(kPin), 5, 0xFF, &g_app));
        // A made-up value, as no container is opened. One row uses it, the container type query
        // with a null out pointer, which has to be refused before the handle matters.
        g_container = reinterpret_cast<HCONTAINER>(uintptr_t{0x00010001});
        run(Refusals());
        return c.Failures();
    }));
}

}  // namespace
