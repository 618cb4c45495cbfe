#include "share/source/share_mem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstring>

#include "test_support/fork_helpers.h"

namespace {

bool SegmentExists(const char* name) {
    return shmget(static_cast<key_t>(IpcKeyFromName(name)), 0, 0666) >= 0;
}
bool SemSetExists(const char* name) {
    return semget(static_cast<key_t>(IpcKeyFromName(name)), 0, 0666) >= 0;
}

TEST(ShareMem, CreateOpenDestroy) {
    CShareMem a, b;
    EXPECT_EQ(QV_PLAT_BAD_ARG, a.Create("", 64));
    EXPECT_EQ(QV_PLAT_BAD_ARG, a.Create("seg", 0));
    EXPECT_EQ(QV_PLAT_BAD_ARG, a.Open(""));
    EXPECT_EQ(QV_PLAT_SYS_ERROR, a.Open("seg"));  // missing
    ASSERT_EQ(QV_PLAT_OK, a.Create("seg", 64));
    ASSERT_NE(nullptr, a.GetAddress());
    EXPECT_EQ(64u, a.GetSegmentSize());
    EXPECT_EQ(QV_PLAT_EXISTS, a.Create("seg", 64));  // attached already
    EXPECT_EQ(QV_PLAT_EXISTS, b.Create("seg", 64));  // segment exists
    std::memset(a.GetAddress(), 0x5A, 64);
    ASSERT_EQ(QV_PLAT_OK, b.Open("seg"));
    EXPECT_FALSE(b.WasCleared());  // a is attached: the content is live
    EXPECT_EQ(0x5A, static_cast<uint8_t*>(b.GetAddress())[63]);
    EXPECT_EQ(QV_PLAT_OK, b.Detach());
    EXPECT_EQ(nullptr, b.GetAddress());
    b.SetId(-1);
    EXPECT_EQ(QV_PLAT_OK, a.Destroy());
    EXPECT_FALSE(SegmentExists("seg"));
}

TEST(ShareMemory, ArgumentsAndBrokenPairs) {
    CShareMemory m;
    EXPECT_EQ(QV_PLAT_BAD_ARG, m.Create("", 16, false));
    EXPECT_EQ(QV_PLAT_BAD_ARG, m.Create("area", 0, false));
    EXPECT_EQ(QV_PLAT_BAD_ARG, m.Open("", false));
    EXPECT_FALSE(SemSetExists("area_mtx"));
    EXPECT_FALSE(SegmentExists("area_shm"));
    EXPECT_EQ(QV_PLAT_LOCK_FAILED, m.Open("area", false));  // nothing there

    // A mutex without its segment: Open fails and removes the mutex.
    CProcessMutex stray;
    ASSERT_EQ(QV_PLAT_OK, stray.Create("area_mtx"));
    stray.SetId(-1);
    EXPECT_EQ(QV_PLAT_LOCK_FAILED, m.Open("area", false));
    EXPECT_FALSE(SemSetExists("area_mtx"));
    EXPECT_FALSE(m.IsOpen());
}

TEST(ShareMemory, ForgetAndDestroy) {
    {
        CShareMemory m;
        ASSERT_EQ(QV_PLAT_OK, m.Create("kept", 32, false));
        m.Forget();
    }
    EXPECT_TRUE(SegmentExists("kept_shm"));
    EXPECT_TRUE(SemSetExists("kept_mtx"));
    {
        CShareMemory m;
        ASSERT_EQ(QV_PLAT_OK, m.Open("kept", false));
        EXPECT_EQ(32u, m.GetSize());
        EXPECT_EQ(QV_PLAT_OK, m.Destroy());
        EXPECT_FALSE(m.IsOpen());
    }
    EXPECT_FALSE(SegmentExists("kept_shm"));
    EXPECT_FALSE(SemSetExists("kept_mtx"));
    {
        CShareMemory m;  // destruction without Forget removes the segment too
        ASSERT_EQ(QV_PLAT_OK, m.Create("gone", 8, false));
    }
    EXPECT_FALSE(SegmentExists("gone_shm"));
    EXPECT_FALSE(SemSetExists("gone_mtx"));
}

// One process writes data and raises the counter; another sees both, and its own increment is seen back.
TEST(ShareMemory, DataAndCounterAcrossProcesses) {
    int toChild[2], toParent[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(toParent));
    pid_t child = testfork::Spawn([&] {
        char go;
        if (read(toChild[0], &go, 1) != 1) return 9;  // the parent has written
        CShareMemory mine;
        if (mine.Create("cache", 7, false) != QV_PLAT_OK) return 1;  // size comes from the header
        if (mine.GetSize() != 100 || mine.GetCounter() != 1) return 2;
        if (mine.Lock() != QV_PLAT_OK) return 3;
        {
            ShareMemoryGuard guard(&mine);
            if (std::memcmp(mine.GetData(), "written by the parent", 22) != 0) return 4;
            std::memcpy(mine.GetData() + 50, "child", 6);
            if (mine.IncrementCounter() != 2) return 5;
        }
        char c = 'k';
        if (write(toParent[1], &c, 1) != 1) return 6;
        if (read(toChild[0], &c, 1) != 1) return 7;  // stay attached until the parent has looked
        mine.Lock();
        uint32_t seen = mine.GetSharedCounter();
        mine.Unlock();
        mine.Forget();
        return seen == 3 ? 0 : 8;
    });
    CShareMemory m;
    ASSERT_EQ(QV_PLAT_OK, m.Create("cache", 100, false));
    ASSERT_TRUE(m.IsOpen());
    EXPECT_EQ(100u, m.GetSize());
    {
        ShareMemoryLocker lock;
        ASSERT_EQ(QV_PLAT_OK, lock.Lock(&m));
        std::memcpy(lock.GetData(), "written by the parent", 22);
        EXPECT_EQ(1u, m.IncrementCounter());
    }
    char c = 'g';
    ASSERT_EQ(1, write(toChild[1], &c, 1));
    ASSERT_EQ(1, read(toParent[0], &c, 1));
    {
        ShareMemoryLocker lock;
        ASSERT_EQ(QV_PLAT_OK, lock.Lock(&m));
        EXPECT_EQ(2u, m.GetSharedCounter());
        EXPECT_STREQ("child", reinterpret_cast<char*>(m.GetData()) + 50);
        EXPECT_EQ(3u, m.IncrementCounter());
    }
    ASSERT_EQ(1, write(toChild[1], &c, 1));
    EXPECT_EQ(0, testfork::Wait(child));
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
    m.Destroy();
}

// The only user is killed; whoever attaches next finds a stale segment. It must come back with its full
// data size (not a truncated header word), cleared data and counter 0, so that it reads as stale.
TEST(ShareMemory, ReattachAfterLastUserWasKilled) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = testfork::Spawn([&] {
        CShareMemory m;
        if (m.Create("orphan", 0x1234, false) != QV_PLAT_OK) return 1;
        m.Lock();
        std::memset(m.GetData(), 0xEE, m.GetSize());
        m.IncrementCounter();
        m.Unlock();
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) return 2;
        for (;;) pause();
    });
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    kill(child, SIGKILL);
    ASSERT_EQ(128 + SIGKILL, testfork::Wait(child));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "Open" : "Create");
        CShareMemory m;
        int rc = round == 0 ? m.Open("orphan", false) : m.Create("orphan", 16, false);
        ASSERT_EQ(QV_PLAT_OK, rc);
        EXPECT_EQ(0x1234u, m.GetSize());
        ASSERT_EQ(QV_PLAT_OK, m.Lock());
        EXPECT_EQ(0u, m.GetSharedCounter());
        EXPECT_EQ(0u, m.GetCounter());
        EXPECT_EQ(0, m.GetData()[0]);
        EXPECT_EQ(0, m.GetData()[0x1233]);
        std::memset(m.GetData(), 0x11, m.GetSize());  // the whole area is usable
        EXPECT_EQ(1u, m.IncrementCounter());
        m.Unlock();
        m.Forget();
        m.Close();
        // After Forget, Close only detaches: the next round attaches the segment as its only user again.
    }
    close(ready[0]);
    close(ready[1]);
}

// A header that claims more than the segment holds is not trusted.
TEST(ShareMemory, LyingHeaderSizeIsClamped) {
    CShareMem raw;
    ASSERT_EQ(QV_PLAT_OK, raw.Create("liar_shm", 8 + 40));
    auto* header = static_cast<ShareMemoryHeader*>(raw.GetAddress());
    header->size = 0x7FFFFFF0u;
    header->counter = 9;
    CShareMemory m;
    ASSERT_EQ(QV_PLAT_OK, m.Create("liar", 40, false));
    EXPECT_EQ(40u, m.GetSize());
    m.Destroy();
    raw.SetId(-1);
}

TEST(GuardedShareMem, LockCreatesZeroFilledSegmentOnce) {
    CGuardedShareMem g("gsm_shm", "gsm_mtx", 256);
    auto* p = static_cast<uint8_t*>(g.Lock());
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(0, p[i]);
    p[10] = 7;
    EXPECT_EQ(p, g.LockForWrite());
    EXPECT_EQ(2u, g.HoldCount());
    g.Unlock();
    g.UnlockAndFlush();
    EXPECT_EQ(0u, g.HoldCount());
    g.Unlock();  // nothing held: no change
    EXPECT_EQ(0u, g.HoldCount());
}

}  // namespace
