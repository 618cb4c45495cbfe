// The SKF functions as an application sees them, against the virtual token. Each scenario runs in a process
// of its own that starts from a fresh library state, as a separate application does; the test process only
// drives the virtual bus and never touches the library itself.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "skf.h"
#include "test_support/fork_helpers.h"

namespace skftest {

// Reader names of device k as SKF_EnumDev lists them and SKF_ConnectDev takes them.
inline std::string DeviceName(int number) {
    return "QV7700GM RUR " + std::to_string(number);
}

// Collects the failed checks of a scenario process; the process ends with the number of failures.
class Checks {
public:
    explicit Checks(const char* scenario) : m_scenario(scenario) {}
    void Rv(int line, const std::string& what, ULONG expected, ULONG actual) {
        if (expected == actual) return;
        std::fprintf(stderr, "%s, line %d: %s: expected 0x%X, got 0x%X\n", m_scenario, line, what.c_str(),
                     unsigned(expected), unsigned(actual));
        ++m_failures;
    }
    void True(int line, const std::string& what, bool ok) {
        if (ok) return;
        std::fprintf(stderr, "%s, line %d: %s\n", m_scenario, line, what.c_str());
        ++m_failures;
    }
    int Failures() const { return m_failures; }

private:
    const char* m_scenario;
    int m_failures = 0;
};
#define SKF_EXPECT_RV(checks, expected, call) (checks).Rv(__LINE__, #call, (expected), (call))
#define SKF_EXPECT(checks, cond) (checks).True(__LINE__, #cond, (cond))

// A scenario process's result: its failed checks are on its standard error, each with its line.
#define SKF_EXPECT_SCENARIO(result)                                           \
    do {                                                                      \
        const int scenarioResult = (result);                                  \
        EXPECT_EQ(0, scenarioResult) << "failed checks, or 128 + signal, or -1 for a time-out"; \
    } while (0)

// Runs fn in a new process that ends with exit(fn()), so the library is torn down as at a normal end. The
// process's exit code, 128 + signal, or -1 when it did not end within limitMs.
inline int InProcess(const std::function<int()>& fn, long limitMs = 120000) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) std::exit(fn());
    return testfork::Wait(pid, limitMs);
}

// Starts fn in a new process and returns at once; Finish waits for it.
inline pid_t Start(const std::function<int()>& fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) std::exit(fn());
    return pid;
}
inline int Finish(pid_t pid, long limitMs = 120000) {
    return testfork::Wait(pid, limitMs);
}

// Steps that the test process and its scenario processes share: a page of shared memory made before the
// fork.
struct Stage {
    std::atomic<int> step{0};
    std::atomic<long> values[8] = {};

    static Stage* Make() {
        void* p = mmap(nullptr, sizeof(Stage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : new (p) Stage();
    }
    void Set(int s) { step.store(s); }
    bool WaitFor(int s, long limitMs = 60000) const {
        return testfork::WaitFor([&] { return step.load() >= s; }, limitMs);
    }
};

// The device of that name, once the library has seen it arrive (SKF_ConnectDev starts the library and the
// monitor takes a moment to find the token). SAR_OK with the handle, or the last refusal.
inline ULONG ConnectWhenThere(const std::string& name, DEVHANDLE* dev, long limitMs = 20000) {
    ULONG rv = SAR_DEVICE_REMOVED;
    long deadline = testfork::NowMs() + limitMs;
    do {
        rv = SKF_ConnectDev(const_cast<LPSTR>(name.c_str()), dev);
        if (rv == SAR_OK) return rv;
        usleep(20000);
    } while (testfork::NowMs() < deadline);
    return rv;
}

// Waits until the library has taken the device of the name out of use (a token that merely stopped answering
// is still a device until its removal went through).
inline bool GoneWithin(const std::string& name, long limitMs = 20000) {
    return testfork::WaitFor(
        [&] {
            ULONG state = DEV_PRESENT_STATE;
            ULONG rv = SKF_GetDevState(const_cast<LPSTR>(name.c_str()), &state);
            return rv == SAR_DEVICE_REMOVED || (rv == SAR_OK && state == DEV_ABSENT_STATE);
        },
        limitMs);
}

// A multi-string (names each with its NUL, then one more NUL) of the names.
inline std::string MultiString(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) {
        s += n;
        s.push_back('\0');
    }
    s.push_back('\0');
    return s;
}

}  // namespace skftest
