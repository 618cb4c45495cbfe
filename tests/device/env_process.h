// Helpers for scenarios that run the environment in real processes: each process is forked from a test
// process that never touched the environment itself, reports a failed check into shared memory, and ends with
// exit() so that its environment is torn down as at a normal process end.
#pragma once

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "test_support/fork_helpers.h"
#include "share/source/process_mutex.h"

namespace envtest {

struct Shared {
    std::atomic<int> stage{0};
    std::atomic<int> failedLine{0};
    char failed[200] = {};
    std::atomic<long> values[16] = {};

    void Fail(int line, const char* what) {
        int expected = 0;
        if (failedLine.compare_exchange_strong(expected, line)) std::snprintf(failed, sizeof failed, "%s", what);
    }
    bool WaitStage(int s, long limitMs = 30000) {
        return testfork::WaitFor([&] { return stage.load() >= s; }, limitMs);
    }
    std::string Report() const {
        return failedLine.load() ? "line " + std::to_string(failedLine.load()) + ": " + failed : std::string();
    }
};

// In a scenario process: on a failed check, note it and end the process with 1.
#define ENV_CHECK(shared, cond)                    \
    do {                                           \
        if (!(cond)) {                             \
            (shared)->Fail(__LINE__, #cond);       \
            return 1;                              \
        }                                          \
    } while (0)

// Forks a process that runs fn and ends with exit(fn()), running the static destructors of a normal end.
inline pid_t SpawnProcess(const std::function<int()>& fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) std::exit(fn());
    return pid;
}

// True once every other thread of this process has been asleep (blocked in a call) for several looks in a
// row. A fork made while a thread is still starting or inside an allocation can hand the child an allocator
// lock that no thread of it will ever release (the sanitizer's allocator has no fork handler); the threads
// of the environment, once blocked, do their periodic work only under locks that a fork waits for.
inline bool OtherThreadsAsleep(long limitMs = 20000) {
    const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    auto allAsleep = [&self] {
        DIR* dir = opendir("/proc/self/task");
        if (!dir) return false;
        bool asleep = true;
        while (struct dirent* entry = readdir(dir)) {
            std::string tid = entry->d_name;
            if (tid == "." || tid == ".." || tid == self) continue;
            std::ifstream in("/proc/self/task/" + tid + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t close = stat.rfind(')');  // the name in parentheses may hold spaces
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'S') asleep = false;
        }
        closedir(dir);
        return asleep;
    };
    constexpr int kLooks = 10;
    int quiet = 0;
    return testfork::WaitFor([&] {
        quiet = allAsleep() ? quiet + 1 : 0;
        return quiet >= kLooks;
    }, limitMs);
}

inline bool SemExists(const std::string& name) {
    return semget(IpcKeyFromName(name.c_str()), 0, 0) >= 0;
}

inline bool ShmExists(const std::string& name) {
    return shmget(IpcKeyFromName(name.c_str()), 0, 0) >= 0;
}

// System V objects of a kind in this IPC namespace ("sem" or "shm").
inline int SysvObjects(const char* kind) {
    std::ifstream in(std::string("/proc/sysvipc/") + kind);
    std::string line;
    int n = -1;  // the header line
    while (std::getline(in, line))
        if (!line.empty()) ++n;
    return n < 0 ? 0 : n;
}

}  // namespace envtest
