// The product as its clients see it: the function list of the loaded library, and scenario processes that start
// from a fresh library state, as separate applications do.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "test_support/fork_helpers.h"

namespace p11test {

inline CK_FUNCTION_LIST* P11() {
    static CK_FUNCTION_LIST* list = [] {
        CK_FUNCTION_LIST* l = nullptr;
        return C_GetFunctionList(&l) == CKR_OK ? l : nullptr;
    }();
    return list;
}

// Collects the failed checks of a scenario process; the process ends with the number of failures.
class Checks {
public:
    explicit Checks(const char* scenario) : m_scenario(scenario) {}
    void Rv(int line, const std::string& what, CK_RV expected, CK_RV actual) {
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
#define P11_EXPECT_RV(checks, expected, call) (checks).Rv(__LINE__, #call, (expected), (call))
#define P11_EXPECT(checks, cond) (checks).True(__LINE__, #cond, (cond))

// Runs fn in a new process that ends with exit(fn()), so the library is torn down as at a normal end. The
// process's exit code, 128 + signal, or -1 when it did not end within limitMs.
inline int InProcess(const std::function<int()>& fn, long limitMs = 60000) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) std::exit(fn());
    return testfork::Wait(pid, limitMs);
}

// Scenario processes started with Spawn end by the test's end: whatever way the test leaves, those still running
// are killed and reaped.
class Children {
public:
    Children() = default;
    ~Children() {
        for (pid_t pid : m_pids) testfork::Wait(pid, 0);
    }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    pid_t Spawn(const std::function<int()>& fn) {
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) std::exit(fn());
        m_pids.push_back(pid);
        return pid;
    }
    // The child's exit code as testfork::Wait gives it.
    int Wait(pid_t pid, long limitMs = 60000) {
        for (auto it = m_pids.begin(); it != m_pids.end(); ++it) {
            if (*it != pid) continue;
            m_pids.erase(it);
            return testfork::Wait(pid, limitMs);
        }
        return -3;
    }

private:
    std::vector<pid_t> m_pids;
};

}  // namespace p11test
