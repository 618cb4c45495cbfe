// The notification channel among peers it cannot trust: registry entries that any local user may add,
// processes of other users, and a pipe directory that others may have prepared.
#include "share/source/process_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "test_support/fork_helpers.h"

namespace {

const char kBase[] = "{peer-channel}_process_notify";
const char kDir[] = "/tmp/ferrant_fifo";
const uid_t kNobody = 65534;

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Direct view of the registry words, as any local user may write them.
struct RawRegistry {
    CShareMem segment;
    uint32_t* words = nullptr;  // [0] count, [1..] entries
    bool Open() {
        if (segment.Open((std::string(kBase) + "_shm").c_str()) != QV_PLAT_OK) return false;
        words = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(segment.GetAddress()) +
                                            CProcessNotify::kCountOffset);
        return true;
    }
    bool Holds(pid_t pid) const {
        for (uint32_t i = 1; i <= words[0]; ++i)
            if (words[i] == static_cast<uint32_t>(pid)) return true;
        return false;
    }
    ~RawRegistry() { segment.SetId(-1); }
};

bool EmptyDirectory(const char* path) {
    DIR* dir = opendir(path);
    if (!dir) return false;
    int entries = 0;
    while (struct dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++entries;
    closedir(dir);
    return entries == 0;
}

// What the listener delivers; filled on the listener thread, read on the test's.
struct Inbox {
    std::mutex lock;
    std::vector<std::string> frames;
    static void Receive(void* context, const uint8_t* payload, uint32_t length) {
        auto* box = static_cast<Inbox*>(context);
        std::lock_guard<std::mutex> hold(box->lock);
        box->frames.emplace_back(reinterpret_cast<const char*>(payload), length);
    }
    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> hold(lock);
        return frames;
    }
    bool WaitFor(size_t n) {
        return testfork::WaitFor([&] { return Frames().size() >= n; }, 60000);
    }
};

class ProcessNotifyPeers : public ::testing::Test {
protected:
    // Each test finds no pipe directory; whatever one left there goes, and so do its children.
    void SetUp() override { Clean(); }
    void TearDown() override {
        for (pid_t child : m_children) {
            kill(child, SIGKILL);
            testfork::Wait(child);
        }
        Clean();
    }
    pid_t Child(const std::function<int()>& fn) {
        pid_t pid = testfork::Spawn(fn);
        m_children.push_back(pid);
        return pid;
    }
    // The child's exit code; a reaped child is never signalled again (its pid may be reused).
    int Reap(pid_t child) {
        m_children.erase(std::remove(m_children.begin(), m_children.end(), child), m_children.end());
        return testfork::Wait(child);
    }
    // A live process that takes no part in anything. Made before the test's pipes, so that it holds none of
    // their ends open.
    pid_t Sleeper() {
        return Child([] {
            for (;;) pause();
            return 0;
        });
    }
    static void Clean() {
        struct stat st;
        if (lstat(kDir, &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {  // the channel's directory holds pipes only
            DIR* dir = opendir(kDir);
            ASSERT_NE(nullptr, dir);
            while (struct dirent* e = readdir(dir))
                if (e->d_name[0] != '.') unlinkat(dirfd(dir), e->d_name, 0);
            closedir(dir);
            ASSERT_EQ(0, rmdir(kDir));
        } else {
            ASSERT_EQ(0, unlink(kDir));
        }
    }
    std::vector<pid_t> m_children;
};

// Registry entries that name live processes without a pipe, or with a pipe nobody reads, are what any
// local user can leave behind. One Send must not wait on them without bound, must keep them (they are
// alive), and must still reach a reading peer walked after them.
TEST_F(ProcessNotifyPeers, WaitingOfOneSendIsBounded) {
    pid_t noPipe = Sleeper();
    pid_t deafPipe = Sleeper();
    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    pid_t reader = Child([&] {
        Inbox box;
        CProcessNotify n;
        n.SetCallback(Inbox::Receive, &box);
        if (n.Init(kBase) != QV_PLAT_OK || n.StartListen() != QV_PLAT_OK) return 1;
        if (write(ready[1], "r", 1) != 1) return 2;
        char c;
        if (read(done[0], &c, 1) != 1) return 3;
        box.WaitFor(2);
        return box.Frames() == std::vector<std::string>{"one", "two"} ? 0 : 4;
    });
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1)) << "reader: " << Reap(reader);

    CProcessNotify n;
    ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
    ASSERT_EQ(0, mkfifo(n.PipePath(deafPipe).c_str(), 0777));  // a pipe without a reader
    RawRegistry raw;
    ASSERT_TRUE(raw.Open());
    ASSERT_EQ(1u, raw.words[0]);
    ASSERT_EQ(static_cast<uint32_t>(reader), raw.words[1]);

    // Peers without a pipe cost no waiting at all: well below the bound of one Send.
    for (uint32_t i = 2; i <= 100; ++i) raw.words[i] = static_cast<uint32_t>(noPipe);
    raw.words[0] = 100;
    long start = testfork::NowMs();
    EXPECT_EQ(QV_PLAT_OK, n.Send(0, "one", 3));
    EXPECT_LT(testfork::NowMs() - start, 500);

    // A full registry of peers that never read: each would be probed for 300 ms.
    for (uint32_t i = 101; i <= CProcessNotify::kMaxEntries; ++i) raw.words[i] = static_cast<uint32_t>(deafPipe);
    raw.words[0] = CProcessNotify::kMaxEntries;
    start = testfork::NowMs();
    EXPECT_EQ(QV_PLAT_OK, n.Send(0, "two", 3));
    EXPECT_LT(testfork::NowMs() - start, 10000);
    EXPECT_EQ(uint32_t{CProcessNotify::kMaxEntries}, raw.words[0]);  // alive: nobody was pruned

    ASSERT_EQ(1, write(done[1], "d", 1));
    EXPECT_EQ(0, Reap(reader));
    raw.words[0] = 0;
    for (int fd : {ready[0], done[0], done[1]}) close(fd);
}

// A process of another user shares the channel: it can add its own pipe and send to ours, but the sticky
// directory keeps it from removing ours; a peer it may not signal (EPERM) is alive and keeps its entry.
TEST_F(ProcessNotifyPeers, AnotherUserSendsButCannotRemoveAPipe) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    pid_t rootSleeper = Sleeper();
    int go[2], ready[2];
    ASSERT_EQ(0, pipe(go));
    ASSERT_EQ(0, pipe(ready));
    pid_t other = Child([&] {
        char c;
        if (read(go[0], &c, 1) != 1) return 1;
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 2;
        CProcessNotify n;
        if (n.Init(kBase) != QV_PLAT_OK) return 3;
        if (n.StartListen() != QV_PLAT_OK) return 4;
        std::string parentPipe = n.PipePath(getppid());
        if (unlink(parentPipe.c_str()) == 0 || !Exists(parentPipe)) return 5;
        if (n.Send(0, "from another user", 17) != QV_PLAT_OK) return 6;
        Inbox box;
        n.SetCallback(Inbox::Receive, &box);
        if (write(ready[1], "r", 1) != 1) return 7;
        box.WaitFor(1);
        n.Unregister(0);  // before the inbox goes
        return box.Frames() == std::vector<std::string>{"to another user"} ? 0 : 8;
    });
    close(ready[1]);

    Inbox box;
    mode_t oldMask = umask(077);  // the creation mask narrows neither the directory nor the pipe
    CProcessNotify n;
    n.SetCallback(Inbox::Receive, &box);
    ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
    ASSERT_EQ(QV_PLAT_OK, n.StartListen());
    umask(oldMask);
    EXPECT_EQ(S_IFDIR | 01777u, ModeOf(kDir));
    EXPECT_EQ(S_IFIFO | 0777u, ModeOf(n.PipePath(getpid())));
    // A root peer that is alive but does not read.
    ASSERT_EQ(0, mkfifo(n.PipePath(rootSleeper).c_str(), 0777));
    RawRegistry raw;
    ASSERT_TRUE(raw.Open());
    raw.words[++raw.words[0]] = static_cast<uint32_t>(rootSleeper);

    ASSERT_EQ(1, write(go[1], "g", 1));
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1)) << "other user: " << Reap(other);
    EXPECT_TRUE(box.WaitFor(1));
    EXPECT_EQ(std::vector<std::string>{"from another user"}, box.Frames());
    EXPECT_TRUE(Exists(n.PipePath(getpid())));
    EXPECT_TRUE(raw.Holds(rootSleeper));
    EXPECT_EQ(S_IFIFO | 0777u, ModeOf(n.PipePath(other)));
    EXPECT_EQ(QV_PLAT_OK, n.Send(other, "to another user", 15));
    EXPECT_EQ(0, Reap(other));
    for (int fd : {go[0], go[1], ready[0]}) close(fd);
}

// The directory is reached only as a real directory: a link in its place is refused and nothing is made
// where it points; a directory found with another mode is made sticky again.
TEST_F(ProcessNotifyPeers, PipeDirectoryIsNeverFollowedAndStaysSticky) {
    ASSERT_EQ(0, mkdir("/tmp/elsewhere", 0777));
    ASSERT_EQ(0, symlink("/tmp/elsewhere", kDir));
    {
        CProcessNotify n;
        ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
        EXPECT_EQ(QV_PLAT_SYS_ERROR, n.StartListen());
        EXPECT_FALSE(n.IsListening());
        EXPECT_EQ(QV_PLAT_OK, n.Send(0, "x", 1));
        EXPECT_TRUE(EmptyDirectory("/tmp/elsewhere"));  // nothing was made through the link
        n.Close();
    }
    ASSERT_EQ(0, unlink(kDir));
    ASSERT_EQ(0, rmdir("/tmp/elsewhere"));

    ASSERT_EQ(0, mkdir(kDir, 0700));
    ASSERT_EQ(0, chmod(kDir, 0777));
    CProcessNotify n;
    ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
    ASSERT_EQ(QV_PLAT_OK, n.StartListen());
    EXPECT_EQ(S_IFDIR | 01777u, ModeOf(kDir));
}

// When no process of the channel is left, its pipes are cleared, and only its own: names of another channel
// may begin with ours.
TEST_F(ProcessNotifyPeers, ClearingRemovesOnlyTheChannelsOwnPipes) {
    ASSERT_EQ(0, mkdir(kDir, 01777));
    const std::string base = kBase;
    struct Name {
        std::string name;
        bool ours;
    };
    const Name names[] = {
        {base + "_0000abcd", true},       {base + "_7fffffff", true},  {base + "x_0000abcd", false},
        {base + "_0000ABCD", false},      {base + "_0000abcd0", false}, {base + "_1234", false},
        {base + "_0000abcd_0000abcd", false}, {"other_0000abcd", false},
    };
    for (const auto& e : names) ASSERT_EQ(0, mkfifo((std::string(kDir) + "/" + e.name).c_str(), 0777)) << e.name;
    CProcessNotify n;
    ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
    uint32_t live = 99;
    ASSERT_EQ(QV_PLAT_OK, n.CountLive(&live));
    EXPECT_EQ(0u, live);
    for (const auto& e : names) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(!e.ours, Exists(std::string(kDir) + "/" + e.name));
    }
}

}  // namespace
