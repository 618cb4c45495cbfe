// Small helpers for tests that run parts of a scenario in forked child processes.
#ifndef QV_TEST_SUPPORT_FORK_HELPERS_H
#define QV_TEST_SUPPORT_FORK_HELPERS_H

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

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

}  // namespace testfork

#endif  // QV_TEST_SUPPORT_FORK_HELPERS_H
