// Initialisation over the USB path of the virtual token, with the token's state saved and loaded into a new
// token in between: what the library reads back after the reload agrees byte for byte with what it read right
// after initialising, and the application still answers to its PIN and signs with its key.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <usb.h>

#include <cstring>
#include <memory>

#include "fs_helpers.h"
#include "model/fs_model.h"
#include "qv_settings.h"
#include "share/SM2/sm2_soft.h"
#include "skf.h"
#include "token/tokenM7.h"
#include "shared_bus_test.h"
#include "vtoken_fixture.h"

namespace {

using vtoken::Framing;

// Holds one full reading of a token, so that the reading before the save and the one after the
// load can be compared field by field.
struct ReadBack {
    std::vector<uint8_t> names;  // ReadFileByPathEx
    uint32_t count = 0;
    std::vector<uint8_t> appDir, storeFile, skfDir, listing;
    uint8_t sm2Public[64] = {};
};

// Everything the library reads of a freshly initialised token.
void ReadToken(CTokenM7& t, ReadBack& r) {
    // One buffer serves several reads, so each result is copied into the record before the next
    // call overwrites it.
    uint8_t buf[1482];
    uint32_t written = 0;
    // This call returns the number of applications and not a result code, so it is stored and
    // compared later instead of being checked here.
    r.count = t.ReadFileByPathEx(buf, sizeof(buf), &written);
    r.names.assign(buf, buf + written);

    ASSERT_EQ(CKR_OK, t.SelectFile(0x3F00, nullptr));
    ASSERT_EQ(CKR_OK, t.SelectFileEx(0x2FEE));
    // The size belongs to the last selection, so it has to be taken before another file is
    // selected.
    r.appDir.resize(g_lastSelectedFileSize.load());
    ASSERT_EQ(204u, r.appDir.size());
    ASSERT_EQ(CKR_OK, t.cmdReadBinary(0x2FEE, r.appDir.data(), 0, r.appDir.size()));

    uint8_t name[16] = {0};
    std::memcpy(name, qv::settings::kDefaultAppName, std::strlen(qv::settings::kDefaultAppName));
    // The selection moves from the MF into the application. The store file, the file directory,
    // the listing and the SM2 key below are all read from there.
    ASSERT_EQ(CKR_OK, t.SelectApplication(name, sizeof(name)));
    ASSERT_EQ(CKR_OK, t.SelectFileEx(t.GetAreaFileId(0)));
    r.storeFile.resize(g_lastSelectedFileSize.load());
    // The store file is a 114-byte header followed by 360 bytes, and the test checks those two
    // parts separately.
    ASSERT_EQ(474u, r.storeFile.size());
    ASSERT_EQ(CKR_OK, t.cmdReadBinary(0xA001, r.storeFile.data(), 0, r.storeFile.size()));
    ASSERT_EQ(0u, t.ReadFileDirectory(buf, 1477, &written));
    r.skfDir.assign(buf, buf + written);
    // The length goes in as the buffer's capacity and comes back as the number of bytes written,
    // so it is set just before the call.
    uint32_t listingLen = sizeof(buf);
    ASSERT_EQ(0u, t.ListDirectory(buf, &listingLen));
    r.listing.assign(buf, buf + listingLen);
    uint32_t pubLen = sizeof(r.sm2Public);
    ASSERT_EQ(CKR_OK, t.SM2ReadPubKey(0x1F, 0x19, r.sm2Public, &pubLen));
}

class UsbInitTest : public vtoken::SharedBusTestBase<::testing::TestWithParam<Framing>> {
protected:
    // The framing comes from the test parameter, so both tokens of a test run use the same one and
    // differ only in the directory their state is loaded from.
    vtoken::VToken PlugToken(const std::string& stateDir) {
        vtoken::TokenOptions o;
        o.framing = GetParam();
        o.stateDir = stateDir;
        return m_bus.Plug(o);
    }
};

}  // namespace

TEST_P(UsbInitTest, InitialisedTokenSurvivesSaveAndLoad) {
    // mkdtemp replaces the six X characters in place, so the path has to be a writable array and
    // not a pointer to a literal.
    char sample[] = "/tmp/fsimageXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(sample));
    ASSERT_TRUE(vtoken::model::SampleImage().Save(sample));
    vtoken::VToken first = PlugToken(sample);
    ASSERT_TRUE(first.Valid());

    const AUX_INIT_TOKEN_LOWLEVL_PKI rec = fstest::InitRecord("USB label", nullptr, "11223344", "654321");
    const std::vector<uint8_t> header = fstest::StoreHeader();
    ReadBack before;
    {
        // The driver lives in this inner scope, so it is gone before the token is saved and
        // unplugged.
        CTokenM7 t(nullptr, first.AccessPath(), 0);
        ASSERT_EQ(CKR_OK, t.OpenDevice());
        ASSERT_EQ(0u, t.InitToken(&rec, header.data()));
        ASSERT_EQ(0u, t.RegisterApplication("SECOND"));
        const FILEATTRIBUTE attr = [] {
            FILEATTRIBUTE a;
            std::memset(&a, 0, sizeof(a));
            std::strcpy(a.FileName, "data");
            a.FileSize = 300;
            a.ReadRights = 0xFF;
            a.WriteRights = 0xFF;
            return a;
        }();
        uint8_t name[16] = {0};
        std::memcpy(name, qv::settings::kDefaultAppName, std::strlen(qv::settings::kDefaultAppName));
        // The default application is selected again after another one was registered, because
        // ReadToken later looks for the new file in the default application's directory.
        ASSERT_EQ(CKR_OK, t.SelectApplication(name, sizeof(name)));
        ASSERT_EQ(0u, t.CreateFile(7, 1, &attr));
        // A fatal assertion inside ReadToken leaves that function alone. This wrapper stops the
        // test as well, before half-filled results are compared.
        ASSERT_NO_FATAL_FAILURE(ReadToken(t, before));
    }
    // The two applications are the default one made by the initialisation and SECOND.
    EXPECT_EQ(2u, before.count);
    EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.end()),
              std::vector<uint8_t>(before.storeFile.begin(), before.storeFile.begin() + 114));
    EXPECT_EQ(std::vector<uint8_t>(360, 0), std::vector<uint8_t>(before.storeFile.begin() + 114, before.storeFile.end()));
    ASSERT_EQ(1472u, before.skfDir.size());
    // The directory is 32 entries of 46 bytes, 1472 in all. File 7 was created, so its entry is
    // the seventh, at 46 * 6 = 276, and the name starts two bytes later. Comparing five bytes
    // includes the terminator after the four letters.
    EXPECT_EQ(0, std::memcmp(before.skfDir.data() + 46 * 6 + 2, "data", 5));

    char saved[] = "/tmp/fssavedXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(saved));
    // The state is saved while the token is still plugged in; unplugging follows, and the second
    // token is loaded from the new directory.
    ASSERT_TRUE(first.Save(saved));
    first.Unplug();

    vtoken::VToken second = PlugToken(saved);
    ASSERT_TRUE(second.Valid());
    // A new driver object reads the second token, so no value held by the first driver can make
    // the two readings agree.
    CTokenM7 t(nullptr, second.AccessPath(), 0);
    ASSERT_EQ(CKR_OK, t.OpenDevice());
    ReadBack after;
    ASSERT_NO_FATAL_FAILURE(ReadToken(t, after));
    EXPECT_EQ(before.count, after.count);
    EXPECT_EQ(before.names, after.names);
    EXPECT_EQ(before.appDir, after.appDir);
    EXPECT_EQ(before.storeFile, after.storeFile);
    EXPECT_EQ(before.skfDir, after.skfDir);
    EXPECT_EQ(before.listing, after.listing);
    EXPECT_EQ(0, std::memcmp(before.sm2Public, after.sm2Public, 64));

    // The PINs of the record and the application's own SM2 key work on the reloaded token.
    EXPECT_EQ(CKR_PIN_INCORRECT, t.VerifyPin(1, 1, reinterpret_cast<const uint8_t*>("000000"), 6));
    ASSERT_EQ(CKR_OK, t.VerifyPin(1, 1, reinterpret_cast<const uint8_t*>("654321"), 6));
    ASSERT_EQ(CKR_OK, t.VerifyPin(1, 0, reinterpret_cast<const uint8_t*>("11223344"), 8));
    uint8_t digest[32] = {1, 2, 3};
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(CKR_OK, t.SM2SignHash(0x1F, digest, 32, &sig));
    uint8_t rs[64];
    // The signature record keeps r and s in 64-byte fields with the 32-byte value right-aligned.
    // Skipping the first 32 bytes of each and joining the rest gives the 64 bytes the software
    // check takes.
    std::memcpy(rs, sig.r + 32, 32);
    std::memcpy(rs + 32, sig.s + 32, 32);
    EXPECT_EQ(1, Sm2SoftVerify(after.sm2Public, digest, 32, rs));

    // A reset clears the security state: the private area needs the PIN again.
    uint8_t area[16];
    ASSERT_EQ(CKR_OK, t.SelectFileEx(0xA003));
    // This read must succeed first. It shows that the user PIN opened the area, so the refusal
    // after the reset can be put down to the reset.
    ASSERT_EQ(CKR_OK, t.cmdReadBinary(0xA003, area, 0, sizeof(area)));
    uint8_t answer[32];
    uint32_t answerLen = sizeof(answer);
    ASSERT_EQ(CKR_OK, t.ResetDevice(answer, &answerLen));
    uint8_t name[16] = {0};
    std::memcpy(name, qv::settings::kDefaultAppName, std::strlen(qv::settings::kDefaultAppName));
    ASSERT_EQ(CKR_OK, t.SelectApplication(name, sizeof(name)));
    // Selecting the file still works without the PIN; it is the read that the token refuses.
    ASSERT_EQ(CKR_OK, t.SelectFileEx(0xA003));
    EXPECT_EQ(CKR_DEVICE_ERROR, t.cmdReadBinary(0xA003, area, 0, sizeof(area)));
}

INSTANTIATE_TEST_SUITE_P(Framings, UsbInitTest, ::testing::Values(Framing::BulkOnly, Framing::Hid, Framing::Ccid),
                         [](const ::testing::TestParamInfo<Framing>& i) {
                             // The text becomes part of the test's name, so each framing needs its
                             // own, made of letters alone.
                             return i.param == Framing::BulkOnly ? "BulkOnly" : i.param == Framing::Hid ? "Hid" : "Ccid";
                         });
