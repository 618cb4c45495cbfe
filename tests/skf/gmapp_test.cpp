// SKF applications of the product against the virtual token: creation on a formatted token with its store
// header, listing, opening and closing, deletion, and the one-application rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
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
using skftest::S;

// Each test plugs its own token before its scenario starts, so PlugInSetUp answers false and the
// applications on the token are the ones PlugImage was given.
class SkfApplicationTest : public vtoken::VirtualTokenTest {
protected:
    bool PlugInSetUp() const override { return false; }
    // Positions count from 0 and indexes from 1: {"APP1", "APP2"} gives position 0 with index 1,
    // then position 1 with index 2. An empty list gives a token without applications.
    vtoken::VToken PlugImage(const std::vector<std::string>& apps) {
        vtoken::model::ImageLayout layout;
        for (size_t i = 0; i < apps.size(); ++i) {
            vtoken::model::AppEntrySpec e;
            e.position = static_cast<uint8_t>(i);
            e.index = static_cast<uint8_t>(i + 1);
            e.name = apps[i];
            layout.apps.push_back(e);
        }
        return bus().PlugImage(vtoken::model::PreparedImage(layout));
    }
};

// The store header the new application's file 0xA001 begins with.
std::string ExpectedHeader(const std::string& serialHex) {
    std::vector<uint8_t> h;
    // Brings a text to a fixed width, padding a shorter one and cutting a longer one.
    // "Dactrel7700GM" has 13 characters, so its 16-byte field ends in three spaces.
    auto put = [&](const std::string& s, size_t width, char pad) {
        for (size_t i = 0; i < width; ++i) h.push_back(i < s.size() ? uint8_t(s[i]) : uint8_t(pad));
    };
    // Low byte first, whatever the host's byte order: 15000 is 0x3A98 and becomes 98 3A 00 00.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) h.push_back(uint8_t(v >> (8 * i)));
    };
    put("QVFS", 4, 0);
    h.insert(h.end(), {0x01, 0x00, 0x51, 0x56, 0x37, 0x37});  // format 1.0, the build's device code
    put("Quorivant USB Key", 32, ' ');
    put("Dactrel7700GM", 16, ' ');
    // The serial is held as hex text, not as raw bytes: 8 serial bytes give 16 characters, which
    // fill the field with no padding.
    put(serialHex, 16, 0);
    u32(0x0088040C);
    u32(16);
    u32(6);
    u32(15000);
    u32(15000);
    h.insert(h.end(), {60, 30, 7, 11, 0, 0, 0, 0, 1, 0, 1, 0});  // firmware from version byte 12, 0x10
    // These zeros bring the header to 114 bytes (4 + 6 + 32 + 16 + 16 + 20 + 12 + 8), the length
    // that CreateOnAFormattedToken cuts out of the write command.
    h.insert(h.end(), 8, 0);
    return vtoken::Hex(h);
}

TEST_F(SkfApplicationTest, CreateOnAFormattedToken) {
    vtoken::VToken tok = PlugImage({});
    // The serial has to be set before the application is created, because it becomes part of the
    // header compared at the end.
    ASSERT_TRUE(tok.SetRecord("dev/serial", vtoken::Unhex("01 23 45 67 89 AB CD EF")));
    SKF_EXPECT_SCENARIO(InProcess([&] {
        Checks c("create");
        DEVHANDLE dev = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, ConnectWhenThere(DeviceName(1), &dev));
        char names[16];
        ULONG size = sizeof names;
        SKF_EXPECT_RV(c, SAR_OK, SKF_EnumApplication(dev, names, &size));
        // An empty list is still one byte long: the NUL that closes the list.
        SKF_EXPECT_RV(c, 1, size);
        SKF_EXPECT(c, names[0] == 0);

        HAPPLICATION app = nullptr;
        SKF_EXPECT_RV(c, SAR_OK,
                      SKF_CreateApplication(dev, S("APP1"), S("87654321"), 10, S("12345678"), 8, 0xFF, &app));
        SKF_EXPECT(c, app != nullptr);
        // A null buffer asks for the size alone: "APP1" with its NUL is 5 bytes, and the NUL
        // closing the list makes 6.
        size = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_EnumApplication(dev, nullptr, &size));
        SKF_EXPECT_RV(c, 6, size);
        // One byte less than needed. The call leaves the size at 5 instead of reporting 6, and the
        // 'x' fill shows that no partial list was written.
        size = 5;
        std::memset(names, 'x', sizeof names);
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL, SKF_EnumApplication(dev, names, &size));
        SKF_EXPECT_RV(c, 5, size);
        SKF_EXPECT(c, names[0] == 'x');
        size = sizeof names;
        SKF_EXPECT_RV(c, SAR_OK, SKF_EnumApplication(dev, names, &size));
        SKF_EXPECT(c, size == 6 && std::memcmp(names, "APP1\0\0", 6) == 0);

        // A new application is at its default PINs, with the retry counts it was given.
        ULONG max = 0, left = 0;
        BOOL isDefault = FALSE;
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetPINInfo(app, USER_TYPE, &max, &left, &isDefault));
        SKF_EXPECT(c, max == 8 && left == 8 && isDefault == TRUE);
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetPINInfo(app, ADMIN_TYPE, &max, &left, &isDefault));
        // The administrator's count of 10 and the user's count of 8 differ on purpose in this
        // check: swapped arguments would show up here.
        SKF_EXPECT(c, max == 10 && left == 10 && isDefault == TRUE);

        // Creating the application opened its store: this process creates no further one.
        HAPPLICATION second = nullptr;
        SKF_EXPECT_RV(c, SAR_FAIL,
                      SKF_CreateApplication(dev, S("APP2"), S("87654321"), 10, S("12345678"), 8, 0xFF, &second));
        return c.Failures();
    }));
    // The commands are read from the token once the scenario has ended, so the log covers the
    // whole creation.
    int headers = 0;
    for (const std::string& apdu : tok.Apdus()) {
        const std::string prefix = "80 D6 00 00 00 01 DA 51 56 46 53";  // 474 bytes, beginning "QVFS"
        if (apdu.rfind(prefix, 0) != 0) continue;
        ++headers;
        // The seven command bytes before the data take 21 characters as "XX " groups. 114 bytes
        // take 114 * 3 - 1 characters, as the last has no space after it. The rest of the 474
        // bytes is not compared.
        EXPECT_EQ(ExpectedHeader("0123456789ABCDEF"), apdu.substr(21, 114 * 3 - 1));
    }
    // Without this count the loop would also pass when no header was written at all.
    EXPECT_EQ(1, headers);
}

TEST_F(SkfApplicationTest, OpenCloseAndDelete) {
    PlugImage({});
    SKF_EXPECT_SCENARIO(InProcess([&] {
        Checks c("open");
        DEVHANDLE dev = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, ConnectWhenThere(DeviceName(1), &dev));
        HAPPLICATION created = nullptr, opened = nullptr, again = nullptr;
        SKF_EXPECT_RV(c, SAR_OK,
                      SKF_CreateApplication(dev, S("APP1"), S("87654321"), 10, S("12345678"), 8, 0xFF, &created));
        // Application names are matched by case, so "app1" does not find "APP1".
        SKF_EXPECT_RV(c, SAR_APPLICATION_NOT_EXISTS, SKF_OpenApplication(dev, S("app1"), &opened));
        SKF_EXPECT_RV(c, SAR_OK, SKF_OpenApplication(dev, S("APP1"), &opened));
        SKF_EXPECT_RV(c, SAR_OK, SKF_OpenApplication(dev, S("APP1"), &again));
        // Opening an application that is already open hands back the same handle, not a new one.
        SKF_EXPECT(c, opened == created && again == created);
        // The handle is read by its low 32 bits.
        HAPPLICATION high = reinterpret_cast<HAPPLICATION>(reinterpret_cast<uintptr_t>(opened) |
                                                           (uintptr_t{0xA5} << 32));
        ULONG size = 0;
        // The extra 0xA5 sits in bits 32 to 39, so the call succeeds only if those bits are
        // ignored. The shift needs a 64-bit uintptr_t.
        SKF_EXPECT_RV(c, SAR_OK, SKF_EnumFiles(high, nullptr, &size));

        // Opens are not counted: one close ends the handle that a creation and two opens returned,
        // and a second close is refused.
        SKF_EXPECT_RV(c, SAR_OK, SKF_CloseApplication(opened));
        ULONG max, left;
        BOOL isDefault;
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_GetPINInfo(opened, USER_TYPE, &max, &left, &isDefault));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_EnumFiles(opened, nullptr, &size));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_CloseApplication(opened));

        // Disconnecting ends the application's session but keeps the device handle.
        SKF_EXPECT_RV(c, SAR_OK, SKF_OpenApplication(dev, S("APP1"), &opened));
        SKF_EXPECT_RV(c, SAR_OK, SKF_DisConnectDev(dev));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_EnumFiles(opened, nullptr, &size));

        SKF_EXPECT_RV(c, SAR_APPLICATION_NOT_EXISTS, SKF_DeleteApplication(dev, S("APP2")));
        // The device handle works again without a new connect. This open also gives the deletion
        // below a live handle to invalidate.
        SKF_EXPECT_RV(c, SAR_OK, SKF_OpenApplication(dev, S("APP1"), &opened));
        SKF_EXPECT_RV(c, SAR_OK, SKF_DeleteApplication(dev, S("APP1")));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_EnumFiles(opened, nullptr, &size));
        char names[8];
        size = sizeof names;
        SKF_EXPECT_RV(c, SAR_OK, SKF_EnumApplication(dev, names, &size));
        SKF_EXPECT(c, size == 1 && names[0] == 0);
        // A deletion lets the process create an application again.
        SKF_EXPECT_RV(c, SAR_OK,
                      SKF_CreateApplication(dev, S("APP3"), S("87654321"), 3, S("12345678"), 3, 0xFF, &created));
        SKF_EXPECT_RV(c, SAR_OK, SKF_OpenApplication(dev, S("APP3"), &opened));
        // As with APP1, opening after the creation returns the creation's own handle.
        SKF_EXPECT(c, opened == created);
        return c.Failures();
    }));
}

// One application per device: on a device that holds one, a creation is refused by name or for room.
TEST_F(SkfApplicationTest, OneApplicationPerDevice) {
    PlugImage({"APP1", "APP2"});
    SKF_EXPECT_SCENARIO(InProcess([&] {
        Checks c("one");
        DEVHANDLE dev = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, ConnectWhenThere(DeviceName(1), &dev));
        char names[32];
        ULONG size = sizeof names;
        SKF_EXPECT_RV(c, SAR_OK, SKF_EnumApplication(dev, names, &size));
        // Each name takes 5 bytes with its NUL and the list's closing NUL makes 11. The names come
        // in the order of their positions.
        SKF_EXPECT(c, size == 11 && std::memcmp(names, "APP1\0APP2\0\0", 11) == 0);
        SKF_EXPECT_RV(c, SAR_OK, SKF_DeleteApplication(dev, S("APP2")));
        HAPPLICATION app = nullptr;
        // APP1 is still there after APP2 is deleted, and a taken name is reported ahead of the
        // lack of room: the same device answers SAR_NO_ROOM for the unused name APP3.
        SKF_EXPECT_RV(c, SAR_APPLICATION_EXISTS,
                      SKF_CreateApplication(dev, S("APP1"), S("87654321"), 5, S("12345678"), 5, 0xFF, &app));
        SKF_EXPECT_RV(c, SAR_NO_ROOM,
                      SKF_CreateApplication(dev, S("APP3"), S("87654321"), 5, S("12345678"), 5, 0xFF, &app));
        return c.Failures();
    }));
}

}  // namespace
