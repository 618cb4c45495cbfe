/*
 * Starts, watches and stops POSIX threads, and supplies a recursive mutex, time helpers and
 * mutex-guarded counters. Start launches _Trampoline, which runs the routine and sets m_finished
 * however it ends, while the routine itself reports m_running through SetRunning and SetExited.
 * Stop relies on m_finished before it joins; Wait looks only at m_running. m_joinable and the
 * handle are plain fields, so Start, Stop and Cancel belong to one controlling thread.
 */
#include "share/source/thread_mutex.h"

#include <sys/time.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

#include "share/source/process_mutex.h"

namespace {

const int kPollMs = 50;

long MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

ThreadMutex& ProcessWideMutex() {
    static ThreadMutex mutex;
    return mutex;
}

// Built when the library is loaded, so that the first counter call does not race its construction.
struct ProcessWideMutexInit {
    ProcessWideMutexInit() { ProcessWideMutex(); }
} g_processWideMutexInit;

}  // namespace

Thread::Thread()
    : m_handle(),
      m_handleSet(false),
      m_id(0),
      m_stop(nullptr),
      m_start{nullptr, nullptr},
      m_running(false),
      m_joinable(false),
      m_routine(nullptr),
      m_finished(true),
      m_creatorPid(0) {
    std::memset(&m_handle, 0, sizeof m_handle);
}

// Members of a derived class are already destroyed when this runs, so a routine that uses them
// must be stopped in the derived destructor.
Thread::~Thread() {
    Stop(100000);
}

void* Thread::_Trampoline(void* self) {
    auto* t = static_cast<Thread*>(self);
    // A cancelled routine never reaches its own SetExited; the cleanup handler records the end instead.
    struct Done {
        static void Mark(void* p) { static_cast<Thread*>(p)->m_finished.store(true); }
    };
    void* result = nullptr;
    // Popping with 1 runs Mark on a normal return too, so one handler covers both endings.
    pthread_cleanup_push(Done::Mark, t);
    result = t->m_routine(&t->m_start);
    pthread_cleanup_pop(1);
    return result;
}

int Thread::Start(ThreadRoutine routine, ThreadStopCallback stop, void* arg) {
    if (!routine) return 1;
    if (m_joinable && m_creatorPid != getpid()) m_joinable = false;
    if (m_joinable) {
        if (!m_finished.load()) return 1;  // the previous thread still runs
        _Join();
    }
    m_stop = stop;
    m_start.thread = this;
    m_start.arg = arg;
    m_routine = routine;
    // Set before pthread_create because a short routine can finish before that call returns; a
    // later store would erase its end mark.
    m_finished.store(false);
    m_running.store(false);
    pthread_t handle;
    if (pthread_create(&handle, nullptr, _Trampoline, this) != 0) {
        m_finished.store(true);
        return 1;
    }
    m_handle = handle;
    m_handleSet.store(true);
    uint64_t raw = 0;
    std::memcpy(&raw, &handle, sizeof handle < sizeof raw ? sizeof handle : sizeof raw);
    // The id is the low 32 bits of the handle, not a kernel thread number: 0x7f12a4c06700 gives
    // 0xa4c06700.
    m_id.store(static_cast<uint32_t>(raw));
    m_joinable = true;
    m_creatorPid = getpid();
    return 0;
}

void Thread::SetRunning() {
    m_running.store(true);
}

void Thread::SetExited(int) {
    m_running.store(false);
    m_handleSet.store(false);
    m_id.store(0);
}

bool Thread::Wait(int32_t limitMs) {
    // A thread that has not yet called SetRunning counts as not running. For a running one the
    // call takes at least 50 ms, even with a limit of 0.
    if (!m_running.load()) return true;
    long deadline = MonotonicMs() + (limitMs < 0 ? 0 : limitMs);
    usleep(kPollMs * 1000);
    while (m_running.load()) {
        if (limitMs != -1 && MonotonicMs() > deadline) break;
        usleep(kPollMs * 1000);
    }
    return !m_running.load();
}

bool Thread::_WaitFinished(int32_t limitMs) {
    long deadline = MonotonicMs() + (limitMs < 0 ? 0 : limitMs);
    while (!m_finished.load()) {
        if (limitMs != -1 && MonotonicMs() >= deadline) return false;
        usleep(5000);
    }
    return true;
}

void Thread::Cancel() {
    // Only a request: by default the thread ends at its next cancellation point, and a join can
    // block until then.
    if (m_joinable && !m_finished.load()) pthread_cancel(m_handle);
}

void Thread::_Join() {
    if (!m_joinable) return;
    pthread_join(m_handle, nullptr);
    m_joinable = false;
    m_running.store(false);
    m_handleSet.store(false);
    m_id.store(0);
    std::memset(&m_handle, 0, sizeof m_handle);
}

void Thread::Stop(int32_t limitMs) {
    if (!m_joinable) return;  // never started, or already stopped and joined
    if (m_creatorPid != getpid()) {
        m_joinable = false;  // inherited over fork: the thread lives only in the parent
        return;
    }
    if (pthread_equal(pthread_self(), m_handle)) {
        // The routine stops itself: it can only ask, the owner joins it later.
        if (m_stop) m_stop(m_start.arg, 0);
        return;
    }
    if (!m_finished.load()) {
        bool endsByItself;
        if (m_stop)
            endsByItself = m_stop(m_start.arg, limitMs);
        else
            endsByItself = true;
        // Without a callback the routine still gets limitMs to finish. Cancel follows a callback
        // that returned false or a wait that ran out.
        if (!endsByItself || !_WaitFinished(limitMs)) Cancel();
    }
    _Join();
}

int Thread::GetThreadId(uint32_t* id) const {
    if (!id) return 2;
    *id = m_id.load();
    return 0;
}

bool ThreadIdEqual(pthread_t a, pthread_t b) {
    return pthread_equal(a, b) != 0;
}

void ThreadNothing() {}

struct timespec GetTimeSpec() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct timespec ts;
    ts.tv_sec = tv.tv_sec;
    ts.tv_nsec = tv.tv_usec * 1000L;
    return ts;
}

// With equal seconds, 100 ns against 400 ns gives -300; 6.0 s against 5.9 s gives 1, as the
// nanoseconds are then ignored.
int32_t CompareTimeSpec(const struct timespec& a, const struct timespec& b) {
    int32_t seconds = static_cast<int32_t>(a.tv_sec - b.tv_sec);
    if (seconds != 0) return seconds;
    return static_cast<int32_t>(a.tv_nsec - b.tv_nsec);
}

ThreadMutex::ThreadMutex() : m_owner(0), m_depth(0) {
    pthread_mutex_init(&m_mutex, nullptr);
}

ThreadMutex::~ThreadMutex() {
    pthread_mutex_destroy(&m_mutex);
}

void ThreadMutex::Lock() {
    uint32_t self = CurrentThreadTag();
    // Only this thread stores its own tag, so a match proves that it holds the mutex, and m_depth
    // can be a plain field.
    if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_depth;
        return;
    }
    int res = pthread_mutex_lock(&m_mutex);
    assert(res == 0);
    (void)res;
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
}

void ThreadMutex::Unlock() {
    if (m_owner.load(std::memory_order_relaxed) != CurrentThreadTag() || m_depth == 0) return;
    if (--m_depth > 0) return;
    // Cleared while the mutex is still locked; done later, it could overwrite the next holder's
    // tag with 0.
    m_owner.store(0, std::memory_order_relaxed);
    int res = pthread_mutex_unlock(&m_mutex);
    assert(res == 0);
    (void)res;
}

int32_t InterlockedIncrement(int32_t* value) {
    // Atomic only against other callers of these two functions in this process; direct access to
    // the value is not covered.
    ThreadMutexHolder hold(&ProcessWideMutex());
    return ++*value;
}

int32_t InterlockedDecrement(int32_t* value) {
    ThreadMutexHolder hold(&ProcessWideMutex());
    return --*value;
}
