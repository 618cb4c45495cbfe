// The device object against tokens of prepared images: the application directory and what it gives slots,
// the repair of folders the directory no longer names, the OEM id, names, and the device lock across a reset.
#include "device/DummySlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "env_process.h"
#include "model/images.h"
#include "qv_settings.h"
#include "share/source/process_mutex.h"
#include "slot/RealSlot.h"
#include "token/tokenM7.h"
#include "vtoken_fixture.h"

namespace {

using vtoken::model::AppEntrySpec;
using vtoken::model::ImageLayout;
using vtoken::model::PreparedImage;

const std::string kLongName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 characters: no terminator

// Device number 2 throughout: its slot ids are 7 to 12.
class DeviceOnTokenTest : public vtoken::VirtualTokenTest {
protected:
    bool PlugInSetUp() const override { return false; }
    void TearDown() override {
        delete m_device;  // its reset removes the device mutex: no other process counts
        vtoken::VirtualTokenTest::TearDown();
        EXPECT_EQ(0, envtest::SysvObjects("sem"));
    }
    // Plugs the image and sets a device object up for it; the number of applications read.
    int PlugAndEnumerate(const ImageLayout& layout) {
        m_token = bus().PlugImage(PreparedImage(layout));
        EXPECT_TRUE(m_token.Valid());
        m_record.SetNumber(2);
        m_device = new CDummySlot(2, "QV7700GM RUR");
        EXPECT_EQ(CKR_OK, m_device->Initialize(m_token.AccessPath().c_str(), 4));
        return m_device->EnumApplication(&m_record, true);
    }
    std::vector<QVApplication*> Apps() {
        std::vector<QVApplication*> apps;
        for (QVApplication* app = m_device->GetApplications().First(); app; app = m_device->GetApplications().Next(app))
            apps.push_back(app);
        return apps;
    }
    bool Sent(const std::string& command) {
        for (const std::string& apdu : m_token.Apdus())
            if (apdu.compare(0, command.size(), command) == 0) return true;
        return false;
    }

    vtoken::VToken m_token;
    QVDev m_record;
    CDummySlot* m_device = nullptr;
};

TEST_F(DeviceOnTokenTest, DirectoryEntriesBecomeApplicationsByTheirIndex) {
    ImageLayout layout;
    layout.apps = {{0, 1, "APP-ONE"}, {2, 3, kLongName, 0x5A}};
    ASSERT_EQ(2, PlugAndEnumerate(layout));
    EXPECT_EQ(2, m_record.GetAppCount());
    std::vector<QVApplication*> apps = Apps();
    ASSERT_EQ(6u, apps.size()) << "free entries are kept in their places";
    EXPECT_EQ(1u, apps[0]->m_index);
    ASSERT_NE(nullptr, apps[0]->m_slot);
    EXPECT_EQ(7u, apps[0]->m_slot->GetSlotID());
    EXPECT_EQ(0u, apps[1]->m_index);
    EXPECT_EQ(nullptr, apps[1]->m_slot);
    EXPECT_EQ(3u, apps[2]->m_index);
    ASSERT_NE(nullptr, apps[2]->m_slot);
    EXPECT_EQ(9u, apps[2]->m_slot->GetSlotID());
    EXPECT_EQ(kLongName, apps[2]->m_slot->GetAppName()) << "32 characters, and not the flag byte after them";
    EXPECT_EQ(0x5A, apps[2]->m_flag);
    EXPECT_EQ(apps[2], m_device->FindApplication(kLongName.c_str()));
    EXPECT_EQ(apps[1], m_device->FindApplication(nullptr));
    EXPECT_EQ(2u, apps[1]->m_index) << "the free entry between 1 and 3";

    EXPECT_EQ(1u, m_device->SelectApplication(&m_record, nullptr));
    EXPECT_TRUE(Sent("00 A4 04 00 10 41 50 50 2D 4F 4E 45 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(1, m_record.GetSelectedApp());
    EXPECT_EQ(3u, m_device->SelectApplication(&m_record, kLongName.c_str()));
    EXPECT_TRUE(Sent("00 A4 04 00 10 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50"));
    EXPECT_EQ(255u, m_device->SelectApplication(&m_record, "NOT-THERE"));
}

// The index names the slot id and the folder: one outside 1 to 6, or one given already, gets no slot, so no
// slot id of another device and no id twice.
TEST_F(DeviceOnTokenTest, EntriesWithAnUnusableIndexGetNoSlot) {
    ImageLayout layout;
    layout.apps = {{0, 7, "SEVEN", 0, false}, {1, 2, "TWO"}, {2, 2, "TWO-AGAIN", 0, false}, {3, 0xFF, "FF", 0, false}};
    ASSERT_EQ(1, PlugAndEnumerate(layout));
    std::vector<QVApplication*> apps = Apps();
    ASSERT_EQ(6u, apps.size());
    for (size_t i : {0, 2, 3}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nullptr, apps[i]->m_slot);
    }
    ASSERT_NE(nullptr, apps[1]->m_slot);
    EXPECT_EQ(8u, apps[1]->m_slot->GetSlotID());
    EXPECT_EQ(2u, m_device->SelectApplication(&m_record, nullptr)) << "the first entry that has a slot";
    EXPECT_EQ(apps[4], m_device->FindApplication(nullptr)) << "a refused entry is not a free one";
    EXPECT_EQ(3u, apps[4]->m_index) << "above the highest index that has a slot";
}

TEST_F(DeviceOnTokenTest, RepairDeletesOnlyFoldersTheReadDirectoryDoesNotName) {
    ImageLayout layout;
    layout.apps = {{0, 1, "KEPT"}, {1, 2, "DROPPED"}};
    ASSERT_EQ(2, PlugAndEnumerate(layout));
    CTokenM7* token = static_cast<CTokenM7*>(m_device->GetToken());
    ASSERT_EQ(0u, token->RemoveAppDirEntry("DROPPED"));

    // A directory that cannot be read names nothing: deleting by it would take every application along.
    m_token.ClearTrace();
    m_token.AnswerNext(0x6A82, "00 A4 00 00 02 2F EE");
    EXPECT_EQ(0, m_device->EnumApplication_with_repair(&m_record));
    EXPECT_TRUE(Sent("80 34 00 00"));
    EXPECT_FALSE(Sent("84 EE"));

    m_token.ClearTrace();
    EXPECT_EQ(1, m_device->EnumApplication_with_repair(&m_record));
    std::vector<std::string> apdus = m_token.Apdus();
    int deletions = 0;
    for (const std::string& apdu : apdus) deletions += apdu.compare(0, 5, "84 EE") == 0 ? 1 : 0;
    EXPECT_EQ(1, deletions);
    std::vector<uint8_t> folder;
    EXPECT_FALSE(m_token.Record("fs/3F00/2002", folder));
    EXPECT_TRUE(m_token.Record("fs/3F00/2001", folder));
}

struct OemCase {
    const char* name;
    std::vector<uint8_t> code;  // empty: the query fails
    bool present;
    CK_RV lookup;
};

TEST_F(DeviceOnTokenTest, OemIdDecidesWhetherTheTokenIsServed) {
    const std::vector<uint8_t> own(qv::settings::kDeviceCode, qv::settings::kDeviceCode + 4);
    const OemCase cases[] = {
        {"the product's own id", own, true, CKR_OK},
        {"four zero bytes", {0, 0, 0, 0}, true, CKR_OK},
        {"a foreign id", {0xDE, 0xAD, 0xBE, 0xEF}, true, CKR_TOKEN_NOT_RECOGNIZED},
        {"no answer to the query", {}, false, CKR_TOKEN_NOT_PRESENT},
    };
    for (const OemCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageLayout layout;
        layout.apps = {{0, 1, "APP-ONE"}};
        layout.deviceCode = c.code.empty() ? own : c.code;
        m_token = bus().PlugImage(PreparedImage(layout));
        if (c.code.empty()) m_token.AnswerNext(0x6A82, "80 FC 02 00");
        CDummySlot device(2, "QV7700GM RUR");
        ASSERT_EQ(CKR_OK, device.Initialize(m_token.AccessPath().c_str(), 4));
        device.EnumApplication(&m_record, true);
        device.SetCurAppIndex(device.SelectApplication(&m_record, nullptr));
        EXPECT_EQ(c.present, device.IsTokenPresent());
        for (CK_SLOT_ID id = 7; id <= 12; ++id) {
            CSlot* slot = nullptr;
            EXPECT_EQ(c.lookup, device.FindTokenBySlotID(id, &slot));
        }
        CK_SLOT_INFO info;
        ASSERT_EQ(CKR_OK, device.GetSlotInfo(7, &info));
        EXPECT_EQ(c.present, (info.flags & CKF_TOKEN_PRESENT) != 0);
        ASSERT_TRUE(m_token.Unplug());
    }
}

TEST(DeviceName, MatchesTheWholeReaderNameIgnoringCase) {
    CDummySlot first(1, "QV7700GM RUR");
    CDummySlot tenth(10, "QV7700GM RUR");
    const struct {
        const char* name;
        uint32_t first;
        uint32_t tenth;
    } cases[] = {
        {"QV7700GM RUR 1", 1, 0},
        {"qv7700gm rur 1", 1, 0},
        {"QV7700GM RUR 10", 0, 10},
        {"QV7700GM RUR", 0, 0},
        {"QV7700GM RUR 1\\", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.first, first.MatchName(c.name));
        EXPECT_EQ(c.tenth, tenth.MatchName(c.name));
    }
    EXPECT_EQ(0u, first.MatchName(nullptr));
}

// A device whose mutex is made as a set-up makes it, with a window on the threads that wait for it.
class WatchedDevice : public CDummySlot {
public:
    explicit WatchedDevice(const char* mutexName) : CDummySlot(1, "QV7700GM RUR") {
        m_mutex = new CProcessMutex();
        m_mutex->Create(mutexName);
    }
    uint32_t Waiting() {
        std::lock_guard<std::mutex> gate(m_gate);
        return m_gateUsers;
    }
};

// Removal holds the device lock while it resets the device. A thread that waited for the lock meanwhile gets
// it afterwards only to hear that the token has gone, and the device mutex's set is removed only after that
// thread has let go of it.
TEST(DeviceLock, AThreadThatWaitedThroughAResetHearsTheTokenHasGone) {
    const char* name = "{device mutex of a lock test}";
    WatchedDevice device(name);
    device.SetProcessCount(1);
    ASSERT_EQ(CKR_OK, device.Lock());
    ASSERT_EQ(CKR_OK, device.Lock()) << "recursive for the holder";
    std::atomic<CK_RV> waiterResult{0xFFFFFFFF};
    std::thread waiter([&] {
        SlotLockHolder hold(&device);
        waiterResult = hold.rv();
    });
    ASSERT_TRUE(testfork::WaitFor([&] { return device.Waiting() == 1; }));
    usleep(50 * 1000);  // the waiter is inside its wait for the set
    ASSERT_EQ(CKR_OK, device.Reset());
    waiter.join();
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, waiterResult.load());
    EXPECT_FALSE(envtest::SemExists(name)) << "the last user removes the set";
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, device.Lock()) << "and so does every later caller";
    EXPECT_EQ(CKR_CANT_LOCK, device.Unlock());
}

}  // namespace
