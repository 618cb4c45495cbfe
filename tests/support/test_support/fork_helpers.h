// Small helpers for tests that run parts of a scenario in forked child processes.
#ifndef QV_TEST_SUPPORT_FORK_HELPERS_H
#define QV_TEST_SUPPORT_FORK_HELPERS_H

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace testfork {

// Fork before the parent attaches shared segments: under qemu-user a child forked from a process that
// has a segment attached (after it ran threads) sometimes cannot attach any segment itself (ENOMEM).
//
// Runs fn in a child process; the child's exit code is fn's result. The child never returns into the test.
inline pid_t Spawn(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 1;
        rc = fn();
        _exit(rc);
    }
    return pid;
}

inline long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Waits up to limitMs for the child; returns its exit code, 128 + signal when it was killed, or -1 when it
// did not end in time (it is then killed and reaped).
inline int Wait(pid_t pid, long limitMs = 60000) {
    long deadline = NowMs() + limitMs;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -2;
        }
        if (r < 0) return -3;
        if (NowMs() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
}

// Polls cond every 2 ms for up to limitMs.
inline bool WaitFor(const std::function<bool()>& cond, long limitMs = 30000) {
    long deadline = NowMs() + limitMs;
    while (!cond()) {
        if (NowMs() > deadline) return false;
        usleep(2000);
    }
    return true;
}

// Anonymous memory that parent and children share.
template <typename T>
T* SharedBlock() {
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return new (p) T();
}

// Runs fn in a new process that ends with exit(fn()), so a library it used is torn down as at a normal end.
// The process's exit code, 128 + signal, or -1 when it did not end within limitMs.
inline int InProcess(const std::function<int()>& fn, long limitMs) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) std::exit(fn());
    return Wait(pid, limitMs);
}

// Collects the failed checks of a scenario process, each on standard error with its line; the process ends
// with their number.
class Checks {
public:
    explicit Checks(const char* scenario) : m_scenario(scenario) {}
    void Rv(int line, const std::string& what, uint32_t expected, uint32_t actual) {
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

}  // namespace testfork

#endif  // QV_TEST_SUPPORT_FORK_HELPERS_H
