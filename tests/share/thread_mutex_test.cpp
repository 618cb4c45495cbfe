/*
 * Runs real threads through Thread and ThreadMutex, steering and observing them with atomics, and
 * also checks time comparison and the interlocked counters. A routine gets a ThreadStartBlock,
 * finds its Worker through arg and announces its start and end through thread, which is what
 * IsRunning and Wait are tested against. The Worker objects live on the test's stack, so a thread
 * has to be gone before its Worker leaves scope.
 */
#include "share/source/thread_mutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support/fork_helpers.h"

namespace {

// A worker that follows the routine contract: reports itself, polls its stop flag, reports its end.
struct Worker {
    std::atomic<bool> stop{false};
    // Keeps the loop alive after stop is set, so that only a cancellation can end the routine.
    std::atomic<bool> ignoreStop{false};
    std::atomic<int> loops{0};
    std::atomic<bool> cleanedUp{false};
    std::atomic<int> stopCalls{0};
    bool stopAnswer = true;

    static void* Routine(void* startBlock) {
        auto* block = static_cast<ThreadStartBlock*>(startBlock);
        auto* w = static_cast<Worker*>(block->arg);
        block->thread->SetRunning();
        while (!w->stop.load() || w->ignoreStop.load()) {
            ++w->loops;
            usleep(2000);  // a cancellation point
        }
        // A cancelled thread does not get this far, so cleanedUp tells an ending by itself from a
        // cancellation.
        w->cleanedUp = true;
        block->thread->SetExited(0);
        return nullptr;
    }
    // The flag is set even when the answer is false. The "callback false" case therefore also sets
    // ignoreStop; otherwise the routine could still end by itself.
    static bool Stop(void* arg, int32_t) {
        auto* w = static_cast<Worker*>(arg);
        ++w->stopCalls;
        w->stop = true;
        return w->stopAnswer;
    }
};

TEST(ThreadTest, StopPaths) {
    {
        Thread idle;
        idle.Stop(10);  // never started: nothing happens
        EXPECT_FALSE(idle.IsRunning());
        EXPECT_TRUE(idle.IsNullHandle());
        EXPECT_EQ(2, idle.GetThreadId(nullptr));
    }
    struct Case {
        const char* name;
        bool withCallback;
        bool callbackAnswer;
        bool ignoreStop;
        bool endsCleanly;
    };
    const Case cases[] = {
        {"callback true: the routine ends by itself and is joined", true, true, false, true},
        {"callback false: cancelled", true, false, true, false},
        {"callback true but the routine ignores it: cancelled after the limit", true, true, true, false},
        {"no callback, routine never ends: cancelled after the limit", false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Worker w;
        w.stopAnswer = c.callbackAnswer;
        w.ignoreStop = c.ignoreStop;
        Thread t;
        ASSERT_EQ(0, t.Start(Worker::Routine, c.withCallback ? Worker::Stop : nullptr, &w));
        uint32_t id = 0;
        EXPECT_EQ(0, t.GetThreadId(&id));
        EXPECT_NE(0u, id);
        ASSERT_TRUE(testfork::WaitFor([&] { return t.IsRunning(); }));
        t.Stop(200);
        // Whatever the path, Stop returns with the thread gone: the worker may be freed now.
        EXPECT_FALSE(t.IsRunning());
        EXPECT_TRUE(t.IsNullHandle());
        EXPECT_EQ(c.endsCleanly, w.cleanedUp.load());
        int loopsAfterStop = w.loops.load();
        // 20 ms is about ten of the worker's 2 ms rounds, so a surviving thread would show in
        // loops.
        usleep(20000);
        EXPECT_EQ(loopsAfterStop, w.loops.load());
        EXPECT_EQ(c.withCallback ? 1 : 0, w.stopCalls.load());
        // Start again after the end.
        Worker again;
        ASSERT_EQ(0, t.Start(Worker::Routine, Worker::Stop, &again));
        // No wait for IsRunning here: Stop follows Start directly, and the routine must still get
        // to its clean end.
        t.Stop(5000);
        EXPECT_TRUE(again.cleanedUp.load());
    }
}

TEST(ThreadTest, Wait) {
    Worker w;
    Thread t;
    ASSERT_EQ(0, t.Start(Worker::Routine, Worker::Stop, &w));
    ASSERT_TRUE(testfork::WaitFor([&] { return t.IsRunning(); }));
    EXPECT_FALSE(t.Wait(200));  // does not end by itself
    EXPECT_TRUE(t.IsRunning());
    // The flag is set from another thread because the main one is blocked in Wait(-1) by then.
    std::thread stopper([&] {
        usleep(100000);
        w.stop = true;
    });
    EXPECT_TRUE(t.Wait(-1));  // returns once the routine reported its end
    EXPECT_TRUE(w.cleanedUp.load());
    stopper.join();
    EXPECT_TRUE(t.Wait(0));
}

TEST(ThreadTest, TimeSpec) {
    struct timespec a = {10, 500}, b = {10, 200}, c = {12, 0};
    // With equal seconds the result is the nanosecond difference, 500 - 200 = 300; otherwise it is
    // the difference in seconds, 10 - 12 = -2.
    EXPECT_EQ(300, CompareTimeSpec(a, b));
    EXPECT_EQ(-2, CompareTimeSpec(a, c));
    EXPECT_EQ(0, CompareTimeSpec(a, a));
    struct timespec now = GetTimeSpec();
    EXPECT_GT(now.tv_sec, 0);
    EXPECT_LT(now.tv_nsec, 1000000000L);
}

TEST(ThreadMutexTest, RecursionAndForeignUnlock) {
    ThreadMutex m;
    m.Lock();
    m.Lock();
    std::atomic<bool> got{false};
    // The main thread holds the mutex twice. If the foreign Unlock counted, the main thread's
    // first Unlock would already free it and got would turn true too early.
    std::thread other([&] {
        m.Unlock();  // not the owner: nothing changes
        m.Lock();
        got = true;
        m.Unlock();
    });
    usleep(50000);
    EXPECT_FALSE(got.load());
    m.Unlock();
    usleep(20000);
    EXPECT_FALSE(got.load());  // still held once
    m.Unlock();
    other.join();
    EXPECT_TRUE(got.load());
    { ThreadMutexHolder hold(&m); }
    m.Lock();  // free again
    m.Unlock();
}

TEST(ThreadMutexTest, InterlockedCounters) {
    int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                InterlockedIncrement(&counter);
                InterlockedIncrement(&counter);
                InterlockedDecrement(&counter);
            }
        });
    for (auto& t : threads) t.join();
    // Each round adds 2 and takes 1 away, so 4 threads with 2000 rounds give 8000; a lost update
    // would change the sum.
    EXPECT_EQ(8000, counter);
    EXPECT_EQ(8001, InterlockedIncrement(&counter));
    EXPECT_EQ(8000, InterlockedDecrement(&counter));
}

}  // namespace
