/*
 * Exercises two counting semaphores: the named Sem* functions, which work on an id, and the
 * CSemaphore object. In both blocking tests a second thread waits while the main thread interrupts
 * it with SIGUSR1, and the wait may end only after a post. Named semaphores are removed by id at
 * the end of a test, because SemCreate refuses a name that exists.
 */
#include "share/source/semaphore.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "test_support/fork_helpers.h"

namespace {

void NoopHandler(int) {}

// Swaps in a handler that does nothing for the length of a scope, since the default action of
// SIGUSR1 would end the process. The tests join their waiter before the guard restores the old
// action.
struct SignalGuard {
    struct sigaction old;
    SignalGuard() {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = NoopHandler;  // no SA_RESTART
        sigaction(SIGUSR1, &sa, &old);
    }
    ~SignalGuard() { sigaction(SIGUSR1, &old, nullptr); }
};

TEST(EventSemaphore, NamingCreateAndRemove) {
    char name[16];
    EXPECT_STREQ("_00001234", EventSemaphoreName(name, sizeof name, 0x1234));
    EXPECT_STREQ("_7fffffff", EventSemaphoreName(name, sizeof name, 0x7fffffff));
    EXPECT_EQ(-1, SemCreate(0, 0, ""));
    EXPECT_EQ(-1, SemCreate(0, 0, nullptr));
    EXPECT_EQ(-1, SemOpen("_00001234"));
    int32_t id = SemCreate(0, 0, "_00001234");
    ASSERT_NE(-1, id);
    EXPECT_EQ(0, SemGetValue(id));
    EXPECT_EQ(-1, SemCreate(0, 0, "_00001234"));  // exists
    EXPECT_EQ(-1, SemCreate("_00001234"));
    EXPECT_EQ(id, SemOpen("_00001234"));
    // Removing -1 counts as success, while removing an id a second time is an error.
    EXPECT_EQ(QV_PLAT_OK, SemRemove(-1));
    EXPECT_EQ(QV_PLAT_OK, SemRemove(id));
    EXPECT_EQ(QV_PLAT_SYS_ERROR, SemRemove(id));
    EXPECT_EQ(QV_PLAT_SYS_ERROR, SemPost(id));
    EXPECT_EQ(QV_PLAT_SYS_ERROR, SemWait(id));
    EXPECT_EQ(QV_PLAT_SYS_ERROR, SemReset(id));
    EXPECT_EQ(QV_PLAT_OK, SemClose());
}

TEST(EventSemaphore, ResetThenWaitBlocksUntilNextPost) {
    SignalGuard signals;
    int32_t id = SemCreate(0, 0, "evt_reset");
    ASSERT_NE(-1, id);
    EXPECT_EQ(QV_PLAT_OK, SemPost(id));
    EXPECT_EQ(QV_PLAT_OK, SemPost(id));
    EXPECT_EQ(2, SemGetValue(id));
    EXPECT_EQ(QV_PLAT_OK, SemReset(id));
    EXPECT_EQ(0, SemGetValue(id));

    // Stays at -1 until SemWait returns, so the check after the signals shows that the thread is
    // still waiting.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = SemWait(id); });
    for (int i = 0; i < 10; ++i) {
        usleep(10000);
        pthread_kill(waiter.native_handle(), SIGUSR1);  // interruptions do not end the wait
    }
    EXPECT_EQ(-1, result.load());
    EXPECT_EQ(QV_PLAT_OK, SemPost(id));
    waiter.join();
    EXPECT_EQ(QV_PLAT_OK, result.load());
    EXPECT_EQ(0, SemGetValue(id));

    // The same id fills both slots, so the two posts supply one unit for each slot.
    int32_t ids[2] = {id, id};
    SemPost(id);
    SemPost(id);
    EXPECT_EQ(QV_PLAT_OK, SemWaitAll(ids, 2));
    EXPECT_EQ(QV_PLAT_BAD_ARG, SemWaitAll(nullptr, 1));
    SemRemove(id);
    EXPECT_EQ(QV_PLAT_SYS_ERROR, SemWaitAll(ids, 2));
}

TEST(CSemaphoreTest, LifecycleAndSignals) {
    SignalGuard signals;
    CSemaphore never;
    // Destroy succeeds without Init and when repeated; Post without Init reports an error.
    EXPECT_EQ(QV_PLAT_OK, never.Destroy());  // never initialised
    EXPECT_EQ(QV_PLAT_LOCK_FAILED, never.Post());

    CSemaphore s;
    ASSERT_EQ(QV_PLAT_OK, s.Init());
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = s.Wait(); });
    for (int i = 0; i < 10; ++i) {
        usleep(10000);
        pthread_kill(waiter.native_handle(), SIGUSR1);
    }
    EXPECT_EQ(-1, result.load());
    EXPECT_EQ(QV_PLAT_OK, s.Post());
    waiter.join();
    EXPECT_EQ(QV_PLAT_OK, result.load());
    EXPECT_EQ(QV_PLAT_OK, s.Destroy());
    EXPECT_EQ(QV_PLAT_OK, s.Destroy());
}

}  // namespace
