// The USB monitor on its own (no environment): which devices it reports, the monitor slot ids it gives them,
// how other processes' reports enter its table, the run-complete mutex and the stop marker.
#include "device/monitor_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "device/slot_mgr.h"
#include "env_process.h"
#include "qv_settings.h"
#include "slot/slot_event.h"
#include "test_support/fork_helpers.h"
#include "vtoken_fixture.h"

namespace {

// Drives the USB monitor with virtual tokens and checks what it reports and what it remembers. A
// monitor is initialised with a callback, started, and then polls; its events are collected in a
// Recorder, which the test thread waits on and reads under a lock. The slot table is reached
// through static CMonitor functions, so one test feeds it directly without starting a poll. Tests
// that start a monitor stop it before they remove its mutexes, since these are named semaphore
// sets that other processes can see.
struct Seen {
    uint32_t code;
    uint32_t id;
    uint32_t extra;
    std::string path;
    std::string name;
};

class Recorder {
public:
    // context is the Recorder given to Init. The event's texts are copied into strings, so a Seen
    // stays valid after the callback returns.
    static int Callback(void* context, const NotifyEvent* event) {
        Recorder* self = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> hold(self->m_lock);
        self->m_events.push_back(Seen{event->code, event->id, event->extra, event->text1, event->text2});
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_events.size();
    }
    // Returns a copy, so the caller can compare it while further events are added; an index past
    // the end throws.
    Seen At(size_t i) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_events.at(i);
    }
    // Waits for at least n events, so it cannot show that no more arrived. It must not hold m_lock
    // itself, because Count takes it and the mutex is not recursive.
    bool WaitCount(size_t n, long limitMs = 5000) {
        return testfork::WaitFor([&] { return Count() >= n; }, limitMs);
    }

private:
    std::mutex m_lock;
    std::vector<Seen> m_events;
};

void ExpectEvent(const Seen& seen, uint32_t code, uint32_t id, const std::string& path) {
    EXPECT_EQ(code, seen.code);
    EXPECT_EQ(id, seen.id);
    EXPECT_EQ(path, seen.path);
    // Only an arrival carries a name and an extra value; a removal is known by its id and path
    // alone.
    if (code == kEvDeviceArrived) {
        EXPECT_EQ(4u, seen.extra);
        EXPECT_EQ("QV SLOT " + std::to_string(id), seen.name);
    } else {
        EXPECT_EQ(0u, seen.extra);
        EXPECT_EQ("", seen.name);
    }
}

class MonitorTest : public vtoken::VirtualTokenTest {
protected:
    // Nothing is plugged before the monitor starts, so the first token a test plugs gets id 1.
    bool PlugInSetUp() const override { return false; }
};

TEST_F(MonitorTest, ReportsTheMakersTokensUnderReusedSlotIds) {
    Recorder events;
    CMonitor monitor(nullptr);
    ASSERT_EQ(CKR_OK, monitor.Init(&Recorder::Callback, &events));
    ASSERT_EQ(CKR_OK, monitor.Start());

    vtoken::VToken first = bus().Plug();
    ASSERT_TRUE(events.WaitCount(1));
    ExpectEvent(events.At(0), kEvDeviceArrived, 1, first.AccessPath());
    vtoken::VToken second = bus().Plug();
    ASSERT_TRUE(events.WaitCount(2));
    ExpectEvent(events.At(1), kEvDeviceArrived, 2, second.AccessPath());

    vtoken::TokenOptions foreignVendor;
    foreignVendor.vendorId = static_cast<uint16_t>(qv::settings::kUsbVendorId + 1);
    vtoken::TokenOptions fifthProduct;
    fifthProduct.productId = vtoken::UnlistedProductId();
    // Both are plugged before the first token is pulled. Had either been reported, it would take
    // index 2 in the recorder and the removal check below would fail.
    ASSERT_TRUE(bus().Plug(foreignVendor).Valid());
    ASSERT_TRUE(bus().Plug(fifthProduct).Valid());

    ASSERT_TRUE(first.Unplug());
    ASSERT_TRUE(events.WaitCount(3));
    ExpectEvent(events.At(2), kEvDeviceRemoved, 1, first.AccessPath());
    vtoken::VToken third = bus().Plug();
    ASSERT_TRUE(events.WaitCount(4));
    SCOPED_TRACE("the emptied entry is used again");
    ExpectEvent(events.At(3), kEvDeviceArrived, 1, third.AccessPath());

    usleep(1200 * 1000);  // two more passes: the other devices stay unreported
    EXPECT_EQ(4u, events.Count());
    MonitorTable table = CMonitor::GetSlotTable();
    // The table is keyed by slot id: the third token took over entry 1, so three arrivals leave
    // two entries.
    ASSERT_EQ(2u, table.size());
    EXPECT_EQ(third.AccessPath(), table[1].path);
    EXPECT_EQ(kMonitorEntryPresent, table[1].state[0]);
    EXPECT_EQ(table[1].state[0], table[1].state[1]);
    EXPECT_EQ(second.AccessPath(), table[2].path);

    monitor.Stop();
    EXPECT_FALSE(monitor.IsPolling());
    monitor.RemoveMutexes();
}

// What other processes and the start-up replay report; the ids they name are outside input.
TEST(MonitorTable, ReportsOfOtherProcessesNeverTakeAnEntryThatHoldsADevice) {
    {
        CMonitor monitor(nullptr);
        ASSERT_EQ(CKR_OK, monitor.Init(nullptr, nullptr));  // seeds the empty entry 1
        const struct {
            const char* name;
            const char* path;
            uint32_t code;
            uint32_t id;
            uint32_t entryNow;  // the entry that holds the path afterwards, 0 none
        } steps[] = {
            {"an empty entry of the id takes the path", "p1", 0x11, 1, 1},
            {"a path held already stays where it is", "p1", 0x11, 5, 1},
            {"the id's entry holds another device: a new id", "p2", 0x11, 1, 2},
            {"removal empties the entry", "p1", 0x12, 1, 0},
            {"the id's entry is busy: the first empty entry", "p3", 0x11, 2, 1},
            {"an id outside 1 to 255: a new id", "p4", 0x11, 300, 3},
            {"an id of 0: a new id", "p5", 0x11, 0, 4},
            {"removal of a path nobody holds", "p9", 0x12, 4, 0},
            {"an unused id: taken as given", "p6", 0x11, 9, 9},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            // Code 0x11 reports an arrival and 0x12 a removal. The steps build on each other, so
            // their order matters: p3 can get entry 1 only because p1 was removed one step
            // earlier.
            CMonitor::UpdateSlotTable(step.path, step.code, step.id);
            // Searches by path, because the entry chosen may differ from the id reported; 0 means
            // that no entry holds the path.
            uint32_t holder = 0;
            for (const auto& item : CMonitor::GetSlotTable())
                if (item.second.path == step.path) holder = item.first;
            EXPECT_EQ(step.entryNow, holder);
        }
        // The removal of p9 named id 4, which p5 holds; p5 must still be there, since a removal
        // goes by path.
        EXPECT_EQ("p5", CMonitor::GetSlotTable()[4].path);
        EXPECT_EQ("p2", CMonitor::GetSlotTable()[2].path);

        uint32_t id = 0;
        ASSERT_EQ(0, CMonitor::AllocFreeSlotId(&id));
        EXPECT_EQ(5u, id) << "the lowest id no entry has";
        // Five devices are in the table already (ids 1 to 4 and 9), so 250 of these 300 fit and
        // the rest are dropped at the limit of 255.
        for (int i = 0; i < 300; ++i) CMonitor::UpdateSlotTable("d" + std::to_string(i), 0x11, 0);
        EXPECT_EQ(255u, CMonitor::GetSlotTable().size());
        // A full table is reported as 5, and an empty one as 1 at the end of this test; 0 means an
        // id was given.
        EXPECT_EQ(5, CMonitor::AllocFreeSlotId(&id));
        // The id 0 passed here does not matter: the path d0 finds the entry to empty.
        CMonitor::UpdateSlotTable("d0", 0x12, 0);
        ASSERT_EQ(0, CMonitor::AllocFreeSlotId(&id));
        EXPECT_EQ("", CMonitor::GetSlotTable()[id].path) << "an emptied entry is given out first";
        monitor.RemoveMutexes();
    }
    uint32_t id = 0;
    // The table is static and would otherwise outlast the monitor, whose scope closed just above.
    EXPECT_EQ(1, CMonitor::AllocFreeSlotId(&id)) << "the monitor's end empties the table";
}

TEST_F(MonitorTest, FirstPassWaitsForAnotherProcessesFirstPass) {
    struct Flags {
        std::atomic<int> held{0};
        std::atomic<int> release{0};
    };
    // The flags must lie in shared memory: after the fork, ordinary variables would be separate
    // copies and neither process would see the other's change.
    Flags* flags = testfork::SharedBlock<Flags>();
    ASSERT_NE(nullptr, flags);
    // The holder is forked before this process makes its monitor, and it has the lock before the
    // monitor starts, so the monitor is certain to find the mutex taken.
    pid_t holder = testfork::Spawn([flags] {
        CProcessMutex runComplete;
        std::string name = CMonitor::RunCompleteMutexName();
        // Opens the set if it exists and creates it otherwise; both calls return 0 on success.
        if (runComplete.Open(name.c_str()) != 0 && runComplete.Create(name.c_str()) != 0) return 1;
        if (runComplete.Lock() != 0) return 2;
        flags->held = 1;
        testfork::WaitFor([flags] { return flags->release.load() != 0; });
        runComplete.Unlock();
        // The child lets go of the set's id before its mutex object ends; the set's removal is
        // checked at the end of the test, after RemoveMutexes.
        runComplete.SetId(-1);
        return 0;
    });
    ASSERT_TRUE(testfork::WaitFor([flags] { return flags->held.load() != 0; }));

    vtoken::VToken token = bus().Plug();
    Recorder events;
    CMonitor monitor(nullptr);
    ASSERT_EQ(CKR_OK, monitor.Init(&Recorder::Callback, &events));
    ASSERT_EQ(CKR_OK, monitor.Start());
    // The token was plugged before Start, so a pass that did not wait would report it well within
    // these 1.5 seconds.
    EXPECT_FALSE(events.WaitCount(1, 1500)) << "no pass while another process's first pass runs";
    EXPECT_TRUE(envtest::SemExists(CMonitor::MonitorMutexName(getpid())));
    // Must precede the wait for the holder, which otherwise stays in its loop with the mutex
    // locked.
    flags->release = 1;
    EXPECT_TRUE(events.WaitCount(1, 3000));
    EXPECT_EQ(0, testfork::Wait(holder));

    monitor.Stop();
    monitor.RemoveMutexes();
    EXPECT_FALSE(envtest::SemExists(CMonitor::MonitorMutexName(getpid())));
    EXPECT_FALSE(envtest::SemExists(CMonitor::RunCompleteMutexName()));
}

TEST(StopMarker, WrittenOnlyIntoARegularFileOfTheOwnUser) {
    char dir[] = "/tmp/stop-marker-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string base(dir);
    auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    write(base + "/own", "xxxxx");
    EXPECT_TRUE(CMonitor::WriteStopMarker((base + "/own").c_str()));
    // The marker is three bytes written over the start without truncation, so "xxxxx" keeps its
    // last two characters.
    EXPECT_EQ("tmpxx", read(base + "/own"));

    write(base + "/target", "kept");
    ASSERT_EQ(0, symlink((base + "/target").c_str(), (base + "/link").c_str()));
    EXPECT_FALSE(CMonitor::WriteStopMarker((base + "/link").c_str())) << "never through a link";
    // The link's target belongs to the same user and is a regular file, so only the link itself
    // can be the reason for refusal.
    EXPECT_EQ("kept", read(base + "/target"));

    EXPECT_FALSE(CMonitor::WriteStopMarker((base + "/missing").c_str()));
    struct stat st;
    EXPECT_NE(0, stat((base + "/missing").c_str(), &st)) << "never created";

    ASSERT_EQ(0, mkfifo((base + "/fifo").c_str(), 0666));
    // The pipe has no reader, so a plain blocking open for writing would hang the test here.
    EXPECT_FALSE(CMonitor::WriteStopMarker((base + "/fifo").c_str())) << "a pipe is no marker, and no wait";

    write(base + "/foreign", "kept");
    // Giving a file away normally needs root; where chown fails, this case is skipped instead of
    // failing the test.
    if (chown((base + "/foreign").c_str(), geteuid() + 1, getegid()) == 0) {
        EXPECT_FALSE(CMonitor::WriteStopMarker((base + "/foreign").c_str())) << "another user's file";
        EXPECT_EQ("kept", read(base + "/foreign"));
    }
    // rmdir needs an empty directory, so every name made above is unlinked first; "/missing" was
    // never created.
    for (const char* name : {"/own", "/target", "/link", "/fifo", "/foreign"}) unlink((base + name).c_str());
    rmdir(dir);
}

}  // namespace
