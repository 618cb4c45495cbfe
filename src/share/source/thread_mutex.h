/*
 * Threads of the library and the in-process recursive mutex.
 *
 * Thread wraps a POSIX thread that runs a routine with an argument and is stopped through a stop callback
 * that its owner supplies. Stop always ends with the thread joined: it waits (bounded) for the routine to
 * leave, cancels it when it does not, and joins it, so that nothing the routine uses is freed under it.
 */
#ifndef QV_SHARE_THREAD_MUTEX_H
#define QV_SHARE_THREAD_MUTEX_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

class Thread;

// What the routine receives: the Thread that runs it and the argument given to Start.
struct ThreadStartBlock {
    Thread* thread;
    void* arg;
};

typedef void* (*ThreadRoutine)(void* startBlock);
// Asked to make the routine leave; true when the routine will end by itself.
typedef bool (*ThreadStopCallback)(void* arg, int32_t limitMs);

class Thread {
public:
    Thread();
    virtual ~Thread();  // Stop(100000)

    // 0 on success, 1 when the thread cannot be created or a previous one still runs.
    int Start(ThreadRoutine routine, ThreadStopCallback stop, void* arg);
    void SetRunning();                // called by the routine first
    void SetExited(int exitCode = 0);  // called by the routine last
    void Stop(int32_t limitMs);
    // Waits until the routine has reported its end (SetExited); -1 waits without limit.
    // True when it is no longer running.
    bool Wait(int32_t limitMs);
    void Cancel();
    int GetThreadId(uint32_t* id) const;  // 2 for a null pointer, else 0
    bool IsRunning() const { return m_running.load(); }
    bool IsNullHandle() const { return !m_handleSet.load(); }

private:
    static void* _Trampoline(void* self);
    bool _WaitFinished(int32_t limitMs);
    void _Join();

    pthread_t m_handle;
    std::atomic<bool> m_handleSet;
    std::atomic<uint32_t> m_id;
    ThreadStopCallback m_stop;
    ThreadStartBlock m_start;
    std::atomic<bool> m_running;
    // Owned by the controlling thread: a created thread that was not joined yet.
    bool m_joinable;
    ThreadRoutine m_routine;
    std::atomic<bool> m_finished;  // the routine has returned or was cancelled
    int m_creatorPid;              // a forked child has no such thread to stop or join
};

bool ThreadIdEqual(pthread_t a, pthread_t b);
void ThreadNothing();

// Current wall-clock time.
struct timespec GetTimeSpec();
// Difference of the seconds, or of the nanoseconds when the seconds are equal.
int32_t CompareTimeSpec(const struct timespec& a, const struct timespec& b);

// Recursive mutex for the threads of one process.
class ThreadMutex {
public:
    ThreadMutex();
    virtual ~ThreadMutex();
    void Lock();
    void Unlock();
    ThreadMutex(const ThreadMutex&) = delete;
    ThreadMutex& operator=(const ThreadMutex&) = delete;

private:
    pthread_mutex_t m_mutex;
    std::atomic<uint32_t> m_owner;
    uint32_t m_depth;
};

class ThreadMutexHolder {
public:
    explicit ThreadMutexHolder(ThreadMutex* mutex) : m_mutex(mutex) {
        if (m_mutex) m_mutex->Lock();
    }
    virtual ~ThreadMutexHolder() {
        if (m_mutex) m_mutex->Unlock();
    }
    ThreadMutexHolder(const ThreadMutexHolder&) = delete;
    ThreadMutexHolder& operator=(const ThreadMutexHolder&) = delete;

private:
    ThreadMutex* m_mutex;
};

// Add or subtract 1 under the process-wide ThreadMutex; the new value.
int32_t InterlockedIncrement(int32_t* value);
int32_t InterlockedDecrement(int32_t* value);

#endif
