// The device object's own bookkeeping: mutex names, reader name and slot information, the application entries
// and what a reset leaves of the device mutex.
#include "device/DummySlot.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstring>
#include <string>

#include "share/source/process_mutex.h"
#include "slot/RealSlot.h"

namespace {

// Exercises a device object with no token behind it: the tests construct it with a number and a
// reader name, append application entries by hand, and read back what it derives from them. The
// number fixes both the reader name and the range of slot ids, while each entry's index picks a
// slot within that range. The reset test also gives the device a real System V semaphore set and
// checks the state left in the object and in the kernel.
TEST(DeviceObject, MutexNameIsTheMd5OfThePathInLowerCaseHex) {
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", CDummySlot::MutexName(""));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", CDummySlot::MutexName("abc"));
    EXPECT_EQ(CDummySlot::MutexName("002:001"), CDummySlot::MutexName("002:001"));
    EXPECT_NE(CDummySlot::MutexName("002:001"), CDummySlot::MutexName("003:001"));
}

// Stands in for reading the token's directory. An entry with index 0 counts as free, whatever its
// place in the list.
void AddApp(CDummySlot& device, uint64_t index, const char* name) {
    QVApplication* app = new QVApplication();
    app->m_index = index;
    std::memcpy(app->m_name, name, strnlen(name, sizeof app->m_name));  // no terminator at 32 characters
    device.GetApplications().Append(app);
}

std::string Description(const CK_SLOT_INFO& info) {
    std::string text(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription);
    // With no NUL in the field, find returns npos and all 64 bytes come back, padding spaces
    // included.
    return text.substr(0, text.find('\0'));
}

TEST(DeviceObject, SlotInformationShowsTheReaderName) {
    CDummySlot device(1, "QV7700GM RUR");
    EXPECT_STREQ("QV7700GM RUR 1\\", device.GetReaderName());
    AddApp(device, 2, "second");
    CK_SLOT_INFO info;
    ASSERT_EQ(CKR_OK, device.GetSlotInfo(2, &info));
    EXPECT_EQ("QV7700GM RUR 1", Description(info)) << "an application's slot: up to the backslash";
    ASSERT_EQ(CKR_OK, device.GetSlotInfo(1, &info));
    // The default slot's text keeps the backslash: 15 characters, then 49 spaces to fill the
    // field, with no terminator.
    EXPECT_EQ(std::string("QV7700GM RUR 1\\") + std::string(64 - 15, ' '), Description(info));
    EXPECT_EQ(static_cast<CK_FLAGS>(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT), info.flags) << "no token answered yet";
    EXPECT_EQ(0, std::memcmp(info.manufacturerID, "Corvane Technologies Co., Ltd.  ", 32));
    EXPECT_EQ(1, info.hardwareVersion.major);
    EXPECT_EQ(CKR_OK, device.GetSlotInfo(1, nullptr));

    CDummySlot unnamed(10, nullptr);
    EXPECT_STREQ("CORVANE RUR 10\\", unnamed.GetReaderName());
    ASSERT_NE(nullptr, unnamed.GetDefaultSlot());
    // Each device owns six consecutive slot ids, so device 10 starts at 9 * 6 + 1 = 55.
    EXPECT_EQ(55u, unnamed.GetDefaultSlot()->GetSlotID());
}

TEST(DeviceObject, FreeEntryGetsTheIndexAboveThoseBeforeIt) {
    CDummySlot device(2, "QV7700GM RUR");
    AddApp(device, 1, "first");
    AddApp(device, 0, "");
    AddApp(device, 3, "third");
    std::string full(32, 'x');
    AddApp(device, 4, full.c_str());
    QVApplication* free = device.FindApplication(nullptr);
    ASSERT_NE(nullptr, free);
    // Only index 1 stands before the free entry, so it gets 2; the 3 and 4 behind it do not count.
    // The lookup stores the index in the entry, which is why the next call finds nothing free.
    EXPECT_EQ(2u, free->m_index);
    EXPECT_EQ(nullptr, device.FindApplication(nullptr)) << "no free entry left";
    EXPECT_EQ(4u, device.FindApplication(full.c_str())->m_index) << "a 32-character name is used whole";
    // The 33rd character must count: a match on the first 32 alone would find the wrong
    // application.
    EXPECT_EQ(nullptr, device.FindApplication((full + "y").c_str()));
    EXPECT_EQ(3u, device.FindApplication("third")->m_index);
}

// A device with its mutex made, as after a set-up.
class HeldDevice : public CDummySlot {
public:
    HeldDevice(const char* mutexName) : CDummySlot(3, "QV7700GM RUR") {
        m_mutex = new CProcessMutex();
        m_mutex->Create(mutexName);
    }
};

TEST(DeviceObject, ResetLeavesTheMutexToOtherProcessesAndTheLastRemovesIt) {
    const char* name = "{device mutex of a reset test}";
    const struct {
        const char* name;
        int32_t processes;
        bool stays;
    } cases[] = {{"another process still counts it", 2, true}, {"last user", 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldDevice device(name);
        // The count decides the set's fate in Reset: at 2 it must survive, at 1 it must go.
        device.SetProcessCount(c.processes);
        AddApp(device, 1, "first");
        ASSERT_EQ(CKR_OK, device.Reset());
        ASSERT_NE(nullptr, device.GetMutex()) << "kept for threads that still wait for the device";
        // The mutex object outlives the reset but no longer refers to a semaphore set.
        EXPECT_EQ(-1, device.GetMutex()->GetId());
        EXPECT_EQ(0u, device.GetDeviceNumber());
        EXPECT_STREQ("CORVANE RUR 0\\", device.GetReaderName());
        EXPECT_EQ(nullptr, device.GetApplications().First());
        EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, device.Lock());
        // Without IPC_CREAT, semget only looks the set up, so the check cannot create what it
        // tests for.
        bool exists = semget(IpcKeyFromName(name), 0, 0) >= 0;
        EXPECT_EQ(c.stays, exists);
        // Clears the surviving set so that the next case, which uses the same name, starts without
        // it.
        if (exists) CProcessMutex::RemoveByName(name);
    }
}

}  // namespace
