// Device arrival and the idle bus monitor, against the virtual token.
//   BM_PlugToSlotEvent/N   a token plugged until every one of N library processes has posted its slot event
//                          (manual time: the slowest process; goal: one poll period plus the set-up, < 1.5 s)
//   BM_IdlePass            one idle monitor pass of an initialised process holding a token: CPU of the monitor
//                          thread per pass (manual time), of the whole process per pass (the listener's polls
//                          included), and APDUs sent per pass (goal: none)
//   BM_MonitorScan         the pass's bus work: rescan and walk under the bus-list lock, filter, paths
//   BM_RescanRef           reference: libusb's own rescan and walk of the same bus, nothing else
//
// The library processes use its System V names and pipes: run the program in a namespace of its own
// (scripts/isolate -- build/host/bench/bench_device_bench).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "device/monitor_linux.h"
#include "device/qvcsp11_env.h"
#include "share/source/semaphore.h"
#include "test_support/fork_helpers.h"
#include "vtoken_fixture.h"

namespace {

constexpr int kMaxWorkers = 8;

long NowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000L;
}

long CpuUs() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000L;
}

// CPU time of this process's monitor thread (the thread named "qv-monitor"), from the scheduler's statistics.
long MonitorThreadCpuUs() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    long result = -1;
    while (struct dirent* entry = readdir(tasks)) {
        std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(dir + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "qv-monitor") continue;
        std::ifstream stat(dir + "/schedstat");
        long long ns = 0;
        if (stat >> ns) result = static_cast<long>(ns / 1000);
    }
    closedir(tasks);
    return result;
}

struct Board {
    std::atomic<int> ready{0};
    std::atomic<int> stop{0};
    std::atomic<long> arrivedUs[kMaxWorkers] = {};
    std::atomic<long> removedUs[kMaxWorkers] = {};
    std::atomic<long> idleRequest{0};  // microseconds of idling asked for
    std::atomic<long> idleCpuUs{-1};
    std::atomic<long> idleMonitorCpuUs{-1};
};

// A library process: initialises, then notes when its slot events show slot 1 coming and going.
pid_t StartWorker(Board* board, int index) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    QVCSP11Env* env = QVCSP11Env::GetInstance();
    if (env->Initialize() != CKR_OK) std::exit(1);
    ++board->ready;
    while (!board->stop.load()) {
        long request = board->idleRequest.exchange(0);
        if (request) {
            long before = CpuUs();
            long monitorBefore = MonitorThreadCpuUs();
            usleep(static_cast<useconds_t>(request));
            board->idleMonitorCpuUs = MonitorThreadCpuUs() - monitorBefore;
            board->idleCpuUs = CpuUs() - before;
            continue;
        }
        if (env->GetP11Env()->WaitSlotEvent() != CKR_OK) break;
        long now = NowUs();
        // The first event after the change counts; the same change may post again (another process's message).
        long unset = 0;
        if (env->GetP11Env()->GetSlotOwner(1) != 0)
            board->arrivedUs[index].compare_exchange_strong(unset, now);
        else
            board->removedUs[index].compare_exchange_strong(unset, now);
    }
    std::exit(0);
}

void StopWorkers(Board* board, const std::vector<pid_t>& workers) {
    board->stop = 1;
    for (pid_t pid : workers) {
        char name[16];
        EventSemaphoreName(name, sizeof name, static_cast<unsigned long>(pid));
        SemPost(SemOpen(name));
    }
    for (pid_t pid : workers) testfork::Wait(pid, 30000);
}

bool AllSet(std::atomic<long>* times, int n, long limitMs) {
    return testfork::WaitFor(
        [&] {
            for (int i = 0; i < n; ++i)
                if (!times[i].load()) return false;
            return true;
        },
        limitMs);
}

vtoken::TokenOptions FixedToken() {
    vtoken::TokenOptions options;
    options.deviceFilename = "002";
    options.serial = "VT00000000000042";
    return options;
}

void BM_PlugToSlotEvent(benchmark::State& state) {
    int processes = static_cast<int>(state.range(0));
    vtoken::VirtualBus bus;
    Board* board = testfork::SharedBlock<Board>();
    if (!board || !bus.Start()) {
        state.SkipWithError("no virtual bus");
        return;
    }
    std::vector<pid_t> workers;
    for (int i = 0; i < processes; ++i) workers.push_back(StartWorker(board, i));
    if (!testfork::WaitFor([&] { return board->ready.load() == processes; })) {
        state.SkipWithError("library processes did not start");
        StopWorkers(board, workers);
        return;
    }
    double slowestMs = 0;
    double firstTotalMs = 0;
    unsigned seed = 12345;
    for (auto _ : state) {
        // Plugs fall anywhere in the poll period, as they do in use. A process may post its event more than
        // once for one change (its monitor and the others' messages): only what comes after counts.
        usleep(static_cast<useconds_t>(rand_r(&seed) % CMonitor::kPollPeriodUs));
        for (int i = 0; i < processes; ++i) board->arrivedUs[i] = 0;
        long plugged = NowUs();
        vtoken::VToken token = bus.Plug(FixedToken());
        if (!token.Valid() || !AllSet(board->arrivedUs, processes, 60000)) {
            state.SkipWithError("the arrival did not reach every process");
            break;
        }
        long first = board->arrivedUs[0].load();
        long last = first;
        for (int i = 0; i < processes; ++i) {
            first = std::min(first, board->arrivedUs[i].load());
            last = std::max(last, board->arrivedUs[i].load());
        }
        double seconds = static_cast<double>(last - plugged) / 1e6;
        slowestMs = std::max(slowestMs, seconds * 1000);
        firstTotalMs += static_cast<double>(first - plugged) / 1e3;
        state.SetIterationTime(seconds);
        for (int i = 0; i < processes; ++i) board->removedUs[i] = 0;
        token.Unplug();
        if (!AllSet(board->removedUs, processes, 60000)) {
            state.SkipWithError("the removal did not reach every process");
            break;
        }
    }
    state.counters["slowest_ms"] = slowestMs;
    state.counters["first_process_mean_ms"] = state.iterations() ? firstTotalMs / state.iterations() : 0;
    StopWorkers(board, workers);
}
BENCHMARK(BM_PlugToSlotEvent)->Arg(1)->Arg(4)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdlePass(benchmark::State& state) {
    vtoken::VirtualBus bus;
    Board* board = testfork::SharedBlock<Board>();
    if (!board || !bus.Start()) {
        state.SkipWithError("no virtual bus");
        return;
    }
    vtoken::VToken token = bus.Plug(FixedToken());
    std::vector<pid_t> workers = {StartWorker(board, 0)};
    if (!testfork::WaitFor([&] { return board->ready.load() == 1; }) || !AllSet(board->arrivedUs, 1, 10000)) {
        state.SkipWithError("the token was not set up");
        StopWorkers(board, workers);
        return;
    }
    const long idleUs = 5 * 1000 * 1000;
    const double passes = static_cast<double>(idleUs) / CMonitor::kPollPeriodUs;
    double cpuPerPassUs = 0;
    double monitorPerPassUs = 0;
    double apdusPerPass = 0;
    for (auto _ : state) {
        token.ClearTrace();
        board->idleCpuUs = -1;
        board->idleRequest = idleUs;
        // The worker's main thread waits for its slot event: wake it to start the measurement.
        char name[16];
        EventSemaphoreName(name, sizeof name, static_cast<unsigned long>(workers[0]));
        SemPost(SemOpen(name));
        if (!testfork::WaitFor([&] { return board->idleCpuUs.load() >= 0; }, 30000)) {
            state.SkipWithError("no idle measurement");
            break;
        }
        cpuPerPassUs = static_cast<double>(board->idleCpuUs.load()) / passes;
        monitorPerPassUs = static_cast<double>(board->idleMonitorCpuUs.load()) / passes;
        apdusPerPass = static_cast<double>(token.Apdus().size()) / passes;
        state.SetIterationTime(monitorPerPassUs / 1e6);
    }
    state.counters["monitor_cpu_us_per_pass"] = monitorPerPassUs;
    state.counters["process_cpu_us_per_pass"] = cpuPerPassUs;
    state.counters["apdus_per_pass"] = apdusPerPass;
    StopWorkers(board, workers);
}
BENCHMARK(BM_IdlePass)->Iterations(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_MonitorScan(benchmark::State& state) {
    vtoken::VirtualBus bus;
    if (!bus.Start()) {
        state.SkipWithError("no virtual bus");
        return;
    }
    std::vector<vtoken::VToken> tokens = bus.PlugMany(static_cast<size_t>(state.range(0)));
    std::string path = tokens.back().AccessPath();
    usb_init();
    for (auto _ : state) {
        uint8_t type = 0;
        if (!CMonitor::IsTokenOnBus(path, &type)) {
            state.SkipWithError("token not found");
            break;
        }
    }
}
BENCHMARK(BM_MonitorScan)->Arg(1)->Arg(10);

void BM_RescanRef(benchmark::State& state) {
    vtoken::VirtualBus bus;
    if (!bus.Start()) {
        state.SkipWithError("no virtual bus");
        return;
    }
    bus.PlugMany(static_cast<size_t>(state.range(0)));
    usb_init();
    for (auto _ : state) {
        usb_find_busses();
        usb_find_devices();
        int devices = 0;
        for (struct usb_bus* b = usb_busses; b; b = b->next)
            for (struct usb_device* d = b->devices; d; d = d->next) ++devices;
        benchmark::DoNotOptimize(devices);
    }
}
BENCHMARK(BM_RescanRef)->Arg(1)->Arg(10);

}  // namespace
