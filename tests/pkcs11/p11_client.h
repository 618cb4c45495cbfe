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

using Checks = testfork::Checks;
#define P11_EXPECT_RV(checks, expected, call) (checks).Rv(__LINE__, #call, (expected), (call))
#define P11_EXPECT(checks, cond) (checks).True(__LINE__, #cond, (cond))

// Runs fn in a new process that ends with exit(fn()), so the library is torn down as at a normal end.
inline int InProcess(const std::function<int()>& fn, long limitMs = 60000) {
    return testfork::InProcess(fn, limitMs);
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
