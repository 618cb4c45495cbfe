// Four processes, each with its own driver and store, create, rewrite and destroy objects of one slot under
// the device lock, some steps without refreshing first. A fresh process and an independent reading of the
// token then find exactly what the calls reported: the objects made and not destroyed, their last labels,
// and no id twice.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "fork_helpers.h"
#include "share/source/device_id.h"
#include "share/source/process_mutex.h"
#include "store_fixture.h"

using namespace storetest;

namespace {

constexpr int kProcesses = 4;
constexpr int kSteps = 14;

class StoreMultiProcessTest : public StoreTest {};

// One process's part: every step under the device lock; a report line for every call that succeeded:
// "made <id> <label>", "label <id> <label>", "gone <id>".
int Worker(const vtoken::VToken& token, int number, int reportFd) {
    const std::string lockName = DeviceIdFromPath(token.AccessPath());
    CProcessMutex device;
    if (device.Open(lockName.c_str()) != 0 && device.Create(lockName.c_str()) != 0 &&
        device.Open(lockName.c_str()) != 0)
        return 20;
    SlotView view(token);
    {
        if (device.Lock() != 0) return 21;
        ProcessMutexHolder hold(&device);
        if (view.Open() != CKR_OK) return 22;
    }
    std::mt19937 random(uint32_t(1000 + number));
    std::vector<CK_ULONG> mine;
    std::ostringstream report;
    for (int step = 0; step < kSteps; ++step) {
        if (device.Lock() != 0) return 23;
        ProcessMutexHolder hold(&device);
        if (random() % 3 == 0) view.slot().RefreshObj(true);  // the other steps work on what it last saw
        const unsigned action = mine.empty() ? 0 : random() % 3;
        const std::string label = "p" + std::to_string(number) + "-" + std::to_string(step);
        if (action == 0) {
            CK_ULONG handle = 0;
            if (view.Create(NewData(random() % 2 == 0, label, 8 + random() % 40), &handle) == CKR_OK) {
                mine.push_back(handle);
                report << "made " << handle << " " << label << "\n";
            }
        } else {
            const size_t pick = random() % mine.size();
            const CK_ULONG handle = mine[pick];
            if (action == 1 && view.Relabel(handle, label) == CKR_OK) report << "label " << handle << " " << label << "\n";
            if (action == 2 && view.Destroy(handle) == CKR_OK) {
                mine.erase(mine.begin() + long(pick));
                report << "gone " << handle << "\n";
            }
        }
        usleep(random() % 3000);
    }
    const std::string text = report.str();
    return write(reportFd, text.data(), text.size()) == ssize_t(text.size()) ? 0 : 24;
}

TEST_F(StoreMultiProcessTest, FourProcessesOneStore) {
    vtoken::VToken token = Plug(StoreImage());
    int reports[kProcesses][2];
    std::vector<pid_t> workers;
    for (int i = 0; i < kProcesses; ++i) {
        ASSERT_EQ(0, pipe(reports[i]));
        workers.push_back(testfork::Spawn([&, i]() { return Worker(token, i, reports[i][1]); }));
    }
    for (int i = 0; i < kProcesses; ++i) {
        EXPECT_EQ(0, testfork::Wait(workers[size_t(i)], 300000)) << "process " << i;
        close(reports[i][1]);
    }

    std::map<CK_ULONG, std::string> expected;
    size_t calls = 0;
    for (int i = 0; i < kProcesses; ++i) {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(reports[i][0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
        close(reports[i][0]);
        std::istringstream lines(text);
        std::string what, label;
        CK_ULONG id = 0;
        while (lines >> what >> id) {
            ++calls;
            if (what == "gone") {
                EXPECT_EQ(1u, expected.erase(id)) << "destroyed an object no one made: " << id;
                continue;
            }
            lines >> label;
            if (what == "made") {
                EXPECT_EQ(0u, expected.count(id)) << "id " << id << " made twice";
            }
            expected[id] = label;
        }
    }
    EXPECT_GT(calls, size_t(kProcesses * kSteps / 2));

    const SavedStore files = ReadSaved(Saved(token));
    ASSERT_EQ("", files.fault);
    std::map<CK_ULONG, std::string> found;
    for (const auto& r : files.records) found[r.first] = LabelOf(r.second);
    EXPECT_EQ(expected, found);

    SlotView fresh(token);
    ASSERT_EQ(CKR_OK, fresh.Open());
    ASSERT_EQ(CKR_OK, fresh.slot().RefreshObj(true));
    std::map<CK_ULONG, std::string> cached;
    for (const auto& entry : fresh.slot().GetObjMap()) cached[entry.first] = LabelOf(*entry.second);
    EXPECT_EQ(expected, cached);
}

}  // namespace
