// Four processes, each with its own driver and store, create, rewrite and destroy objects of one slot under
// the device lock, some steps without refreshing first. A fresh process and an independent reading of the
// token then find exactly what the calls reported: the objects made and not destroyed, their last labels,
// and no id twice.
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "share/source/device_id.h"
#include "share/source/process_mutex.h"
#include "store_fixture.h"
#include "test_support/fork_helpers.h"

using namespace storetest;

namespace {

constexpr int kProcesses = 4;
constexpr int kSteps = 14;

class StoreMultiProcessTest : public StoreTest {};

// When a step happened; the device lock orders the steps of all processes.
uint64_t Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// One process's part: every step under the device lock; a report line for every call that succeeded:
// "<time> made <id> <label>", "<time> label <id> <label>", "<time> gone <id>", then "end".
int Worker(const vtoken::VToken& token, int number, int reportFd, int releaseFd) {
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
                report << Now() << " made " << handle << " " << label << "\n";
            }
        } else {
            const size_t pick = random() % mine.size();
            const CK_ULONG handle = mine[pick];
            if (action == 1 && view.Relabel(handle, label) == CKR_OK)
                report << Now() << " label " << handle << " " << label << "\n";
            if (action == 2 && view.Destroy(handle) == CKR_OK) {
                mine.erase(mine.begin() + long(pick));
                report << Now() << " gone " << handle << "\n";
            }
        }
        usleep(random() % 3000);
    }
    report << "end\n";
    const std::string text = report.str();
    if (write(reportFd, text.data(), text.size()) != ssize_t(text.size())) return 24;
    // The token's login is the same for all: nobody closes its driver while others still work.
    char c;
    return read(releaseFd, &c, 1) == 1 ? 0 : 25;
}

TEST_F(StoreMultiProcessTest, FourProcessesOneStore) {
    vtoken::VToken token = Plug(StoreImage());
    int reports[kProcesses][2], release[2];
    ASSERT_EQ(0, pipe(release));
    std::vector<pid_t> workers;
    for (int i = 0; i < kProcesses; ++i) {
        ASSERT_EQ(0, pipe(reports[i]));
        workers.push_back(testfork::Spawn([&, i]() { return Worker(token, i, reports[i][1], release[0]); }));
    }
    // Every call that succeeded, in the order the device lock gave them.
    std::map<uint64_t, std::string> steps;
    for (int i = 0; i < kProcesses; ++i) {
        close(reports[i][1]);
        std::string text;
        char buf[4096];
        while (text.find("end\n") == std::string::npos) {
            const ssize_t n = read(reports[i][0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        close(reports[i][0]);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line) && line != "end";) {
            const size_t space = line.find(' ');
            steps[std::stoull(line.substr(0, space))] = line.substr(space + 1);
        }
    }
    for (int i = 0; i < kProcesses; ++i) ASSERT_EQ(1, write(release[1], "x", 1));
    for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(0, testfork::Wait(workers[size_t(i)], 300000)) << "process " << i;
    close(release[0]);
    close(release[1]);

    std::map<CK_ULONG, std::string> expected;
    for (const auto& step : steps) {
        std::istringstream line(step.second);
        std::string what, label;
        CK_ULONG id = 0;
        line >> what >> id >> label;
        if (what == "gone") {
            EXPECT_EQ(1u, expected.erase(id)) << "destroyed an object no one made: " << id;
            continue;
        }
        if (what == "made") {
            EXPECT_EQ(0u, expected.count(id)) << "id " << id << " made twice";
        }
        expected[id] = label;
    }
    const size_t calls = steps.size();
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
