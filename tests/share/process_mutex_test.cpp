/*
 * Tests the hash that turns a name into a System V IPC key, then a named recursive mutex held in a
 * System V semaphore, within one process and between several. SemValue reads the semaphore from
 * the kernel, 0 when free and 1 when held, independently of what the mutex object reports. Names
 * are system-wide and a set outlives its process, so a set left behind by one test run would make
 * the next Create return QV_PLAT_EXISTS. SetId(-1) detaches an object from a set that must stay or
 * is already gone.
 */
#include "share/source/process_mutex.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "test_support/fork_helpers.h"

namespace {

// Independent bitwise CRC-32 (reflected, polynomial 0xEDB88320), no table.
uint32_t ReferenceCrc32(const char* s) {
    uint32_t crc = 0xFFFFFFFFu;
    for (; *s; ++s) {
        crc ^= static_cast<uint8_t>(*s);
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
        // is mixed in only when a 1 is shifted out.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

int SemValue(const CProcessMutex& m) {
    return semctl(m.GetId(), 0, GETVAL);
}

struct KeyCase {
    const char* name;
    const char* text;
    uint32_t crc;
};

TEST(IpcKey, MatchesStandardCrc32) {
    char eventName[16];
    std::snprintf(eventName, sizeof eventName, "_%08lx", 0x1234ul);
    ASSERT_STREQ("_00001234", eventName);
    const KeyCase cases[] = {
        {"check value", "123456789", 0xCBF43926u},
        {"event semaphore of pid 0x1234", eventName, ReferenceCrc32(eventName)},
        {"token mutex path", "002:001", ReferenceCrc32("002:001")},
        {"segment name", "{guid}_process_notify_shm", ReferenceCrc32("{guid}_process_notify_shm")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.crc, Crc32OfName(c.text));
        // The key is the same 32 bits read as signed: 0xCBF43926 becomes -873187034, so a negative
        // key as such is no error.
        EXPECT_EQ(static_cast<int32_t>(c.crc), IpcKeyFromName(c.text));
    }
    EXPECT_EQ(0u, Crc32OfName(""));
    // The empty text hashes to 0, which is IPC_PRIVATE and cannot name a set shared between
    // processes, so the key function answers -1 instead.
    EXPECT_EQ(-1, IpcKeyFromName(""));
    EXPECT_EQ(-1, IpcKeyFromName(nullptr));
    // 0010 1100 0100 1000 read backwards is 0001 0010 0011 0100.
    EXPECT_EQ(0x1234u, CCRC32::Reflect(0x2C48u, 16));
}

TEST(ProcessMutex, CreateOpenAndUnusableNames) {
    CProcessMutex a, b, c;
    EXPECT_EQ(QV_PLAT_BAD_ARG, a.Create(""));
    EXPECT_EQ(QV_PLAT_BAD_ARG, a.Open(""));
    EXPECT_EQ(QV_PLAT_BAD_ARG, a.Create(nullptr));
    EXPECT_EQ(QV_PLAT_NOT_FOUND, a.Open("mtx_basic"));
    EXPECT_EQ(QV_PLAT_LOCK_FAILED, a.Lock());
    EXPECT_EQ(QV_PLAT_LOCK_FAILED, a.Unlock());
    EXPECT_EQ(QV_PLAT_OK, a.Close());  // nothing open

    ASSERT_EQ(QV_PLAT_OK, a.Create("mtx_basic"));
    EXPECT_TRUE(a.IsCreator());
    EXPECT_EQ(0, SemValue(a));
    EXPECT_EQ(QV_PLAT_EXISTS, b.Create("mtx_basic"));
    EXPECT_EQ(-1, b.GetId());
    // Created but never locked: Open waits a little for a first use, then succeeds anyway.
    EXPECT_EQ(QV_PLAT_OK, b.Open("mtx_basic"));
    EXPECT_EQ(a.GetId(), b.GetId());
    EXPECT_EQ(QV_PLAT_OK, b.Open("something else"));  // already open: 0 at once

    // Removing the set makes the other holder's next Lock fail in the system call.
    EXPECT_EQ(QV_PLAT_OK, a.Close());
    EXPECT_EQ(-1, a.GetId());
    EXPECT_EQ(QV_PLAT_SYS_ERROR, b.Lock());
    b.SetId(-1);

    EXPECT_EQ(QV_PLAT_NOT_FOUND, CProcessMutex::RemoveByName("mtx_basic"));
    ASSERT_EQ(QV_PLAT_OK, c.Create("mtx_basic"));
    c.SetId(-1);  // forgotten, still in the system
    EXPECT_EQ(QV_PLAT_OK, CProcessMutex::RemoveByName("mtx_basic"));
    EXPECT_EQ(QV_PLAT_NOT_FOUND, c.Open("mtx_basic"));
}

TEST(ProcessMutex, RecursionAndForeignThreads) {
    CProcessMutex m;
    ASSERT_EQ(QV_PLAT_OK, m.Create("mtx_recursive"));
    ASSERT_EQ(QV_PLAT_OK, m.Lock());
    ASSERT_EQ(QV_PLAT_OK, m.Lock());
    EXPECT_EQ(QV_PLAT_OK, m.TryLock());
    // Three holds by one thread take the semaphore only once; only the third Unlock below brings
    // its value back to 0.
    EXPECT_EQ(1, SemValue(m));

    int otherUnlock = -1, otherTry = -1;
    std::thread other([&] {
        otherUnlock = m.Unlock();  // not the owner: ignored
        otherTry = m.TryLock();    // held by another thread: fails at once
    });
    other.join();
    EXPECT_EQ(QV_PLAT_OK, otherUnlock);
    EXPECT_EQ(QV_PLAT_SYS_ERROR, otherTry);
    EXPECT_EQ(1, SemValue(m));

    EXPECT_EQ(QV_PLAT_OK, m.Unlock());
    EXPECT_EQ(QV_PLAT_OK, m.Unlock());
    EXPECT_EQ(1, SemValue(m));
    EXPECT_EQ(QV_PLAT_OK, m.Unlock());
    EXPECT_EQ(0, SemValue(m));
    EXPECT_EQ(QV_PLAT_OK, m.Unlock());  // depth 0: nothing happens
    EXPECT_EQ(0, SemValue(m));
    EXPECT_EQ(QV_PLAT_OK, m.Destroy());
}

void NoopHandler(int) {}

TEST(ProcessMutex, SignalsDoNotBreakAWaitingLock) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = NoopHandler;  // no SA_RESTART: semop returns EINTR
    struct sigaction old;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));

    CProcessMutex m;
    ASSERT_EQ(QV_PLAT_OK, m.Create("mtx_eintr"));
    ASSERT_EQ(QV_PLAT_OK, m.Lock());
    std::atomic<int> result{-1};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        result = m.Lock();
        if (result == QV_PLAT_OK) m.Unlock();
    });
    ASSERT_TRUE(testfork::WaitFor([&] { return started.load(); }));
    // The started flag proves that the thread runs, not that it already waits in semop. Twenty
    // signals spread over about 100 ms make it very likely that some arrive during the wait.
    for (int i = 0; i < 20; ++i) {
        usleep(5000);
        pthread_kill(waiter.native_handle(), SIGUSR1);
    }
    EXPECT_EQ(-1, result.load());  // still waiting, not falsely "locked" or "failed"
    EXPECT_EQ(QV_PLAT_OK, m.Unlock());
    waiter.join();
    EXPECT_EQ(QV_PLAT_OK, result.load());
    EXPECT_EQ(0, SemValue(m));
    m.Destroy();
    sigaction(SIGUSR1, &old, nullptr);
}

struct Contended {
    volatile int counter;
    volatile int inside;
    volatile int overlaps;
};

TEST(ProcessMutex, ProcessesExcludeEachOther) {
    Contended* shared = testfork::SharedBlock<Contended>();
    ASSERT_NE(nullptr, shared);
    const int kChildren = 3, kRounds = 200;
    pid_t kids[kChildren];
    for (int k = 0; k < kChildren; ++k) {
        kids[k] = testfork::Spawn([shared] {
            CProcessMutex m;
            // One child creates the set; another that loses the race between Open and Create gets
            // QV_PLAT_EXISTS and succeeds with the second Open.
            if (m.Open("mtx_contend") != QV_PLAT_OK && m.Create("mtx_contend") != QV_PLAT_OK &&
                m.Open("mtx_contend") != QV_PLAT_OK)
                return 10;
            for (int i = 0; i < kRounds; ++i) {
                if (m.Lock() != QV_PLAT_OK) return 11;
                // The guard takes over the Lock made just above and releases it when the round
                // ends; the second Lock is paired with m.Unlock() below, so the depth is back at 0
                // after each round.
                ProcessMutexHolder hold(&m);
                if (m.Lock() != QV_PLAT_OK) return 12;  // recursion inside the guard
                if (shared->inside++) shared->overlaps = shared->overlaps + 1;
                int v = shared->counter;
                // Sleeping between the read and the write in rounds 0, 16, 32 and so on gives a
                // broken lock time to lose an update; the total would then fall short of 600.
                if (i % 16 == 0) usleep(100);
                shared->counter = v + 1;
                shared->inside = shared->inside - 1;
                m.Unlock();
            }
            // Detached so that the child that created the set does not take it away while the
            // others still lock it.
            m.SetId(-1);
            return 0;
        });
    }
    for (int k = 0; k < kChildren; ++k) EXPECT_EQ(0, testfork::Wait(kids[k]));
    EXPECT_EQ(kChildren * kRounds, shared->counter);
    EXPECT_EQ(0, shared->overlaps);
    CProcessMutex::RemoveByName("mtx_contend");
    munmap(shared, sizeof(Contended));
}

TEST(ProcessMutex, KilledHolderReleasesIt) {
    CProcessMutex m;
    ASSERT_EQ(QV_PLAT_OK, m.Create("mtx_killed"));
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = testfork::Spawn([&] {
        CProcessMutex mine;
        if (mine.Open("mtx_killed") != QV_PLAT_OK || mine.Lock() != QV_PLAT_OK) return 1;
        mine.Lock();  // recursive hold as well
        char c = 'x';
        if (write(ready[1], &c, 1) != 1) return 2;
        for (;;) pause();
    });
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    EXPECT_EQ(1, SemValue(m));
    EXPECT_EQ(QV_PLAT_SYS_ERROR, m.TryLock());
    kill(child, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, testfork::Wait(child));
    // SIGKILL lets the child run no more code, so the kernel has to undo its hold. Wait comes
    // first because the value drops only when the child ends.
    EXPECT_EQ(0, SemValue(m));
    EXPECT_EQ(QV_PLAT_OK, m.TryLock());
    EXPECT_EQ(QV_PLAT_OK, m.Unlock());
    close(ready[0]);
    close(ready[1]);
    m.Destroy();
}

TEST(ProcessMutex, NamedCounters) {
    int32_t counter = 0;
    EXPECT_FALSE(NamedCounterIncrement("", &counter));
    EXPECT_FALSE(NamedCounterIncrement("cnt", nullptr));
    EXPECT_TRUE(NamedCounterIncrement("cnt", &counter));
    EXPECT_TRUE(NamedCounterIncrement("cnt", &counter));
    EXPECT_EQ(2, counter);
    CProcessMutex probe;
    EXPECT_EQ(QV_PLAT_OK, probe.Open("cnt"));  // left in the system while the count is not 0
    // An object that is already open returns QV_PLAT_OK for another name too, so without
    // detaching, the last Open below would not look for the set at all.
    probe.SetId(-1);
    EXPECT_TRUE(NamedCounterDecrement("cnt", &counter));
    EXPECT_TRUE(NamedCounterDecrement("cnt", &counter));
    EXPECT_EQ(0, counter);
    EXPECT_EQ(QV_PLAT_NOT_FOUND, probe.Open("cnt"));  // removed at 0
}

}  // namespace
