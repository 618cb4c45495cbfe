#include "share/source/process_notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "test_support/fork_helpers.h"

namespace {

const char kBase[] = "{test-channel}_process_notify";

// Collects what the listener delivers.
struct Inbox {
    std::mutex lock;
    std::vector<std::string> frames;
    static void Receive(void* context, const uint8_t* payload, uint32_t length) {
        auto* box = static_cast<Inbox*>(context);
        std::string frame(reinterpret_cast<const char*>(payload), length);
        bool terminated = payload[length] == 0;  // nothing of an earlier frame behind the payload
        std::lock_guard<std::mutex> hold(box->lock);
        box->frames.push_back(terminated ? frame : "<unterminated>");
    }
    size_t Size() {
        std::lock_guard<std::mutex> hold(lock);
        return frames.size();
    }
    std::string At(size_t i) {
        std::lock_guard<std::mutex> hold(lock);
        return i < frames.size() ? frames[i] : std::string("<missing>");
    }
    bool WaitFor(size_t n, long limitMs = 30000) {
        return testfork::WaitFor([&] { return Size() >= n; }, limitMs);
    }
};

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

uint32_t* RegistryCountWord(CShareMem& raw) {
    if (raw.Open((std::string(kBase) + "_shm").c_str()) != QV_PLAT_OK) return nullptr;
    return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(raw.GetAddress()) + CProcessNotify::kCountOffset);
}

std::string Burst(int i) {
    size_t len = 1 + (static_cast<size_t>(i) * 97) % CProcessNotify::kMaxPayload;
    if (i == 7) len = CProcessNotify::kMaxPayload;
    std::string s(len, static_cast<char>('a' + i % 26));
    std::snprintf(&s[0], len, "%d", i);  // the number first, cut to the frame
    return s;
}

TEST(ProcessNotify, ArgumentsAndLonelySend) {
    CProcessNotify n;
    EXPECT_EQ(QV_PLAT_BAD_ARG, n.Init(nullptr));
    EXPECT_EQ(QV_PLAT_BAD_ARG, n.Init(""));
    char data[3000] = {1};
    EXPECT_EQ(QV_PLAT_LOCK_FAILED, n.Send(0, data, 1));  // not initialised
    ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
    EXPECT_EQ(0, n.Count());
    uint32_t live = 99;
    EXPECT_EQ(QV_PLAT_BAD_ARG, n.CountLive(nullptr));
    EXPECT_EQ(QV_PLAT_OK, n.CountLive(&live));
    EXPECT_EQ(0u, live);
    ASSERT_EQ(QV_PLAT_OK, n.StartListen());
    EXPECT_EQ(QV_PLAT_EXISTS, n.StartListen());
    EXPECT_TRUE(Exists(n.PipePath(getpid())));
    EXPECT_EQ(1, n.Count());
    EXPECT_EQ(QV_PLAT_BAD_ARG, n.Send(0, data, 0));
    EXPECT_EQ(QV_PLAT_BAD_ARG, n.Send(0, data, 2049));
    EXPECT_EQ(QV_PLAT_BAD_ARG, n.Send(0, nullptr, 4));
    EXPECT_EQ(QV_PLAT_BAD_ARG, n.Send(getpid(), data, 4));
    Inbox box;
    n.SetCallback(Inbox::Receive, &box);
    EXPECT_EQ(QV_PLAT_OK, n.Send(0, data, 2048));  // only ourselves: nothing is written
    EXPECT_EQ(QV_PLAT_OK, n.CountLive(&live));
    EXPECT_EQ(1u, live);
    usleep(100000);
    EXPECT_EQ(0u, box.Size());
    std::string pipe = n.PipePath(getpid());
    EXPECT_EQ(QV_PLAT_OK, n.Unregister(0));
    EXPECT_FALSE(n.IsListening());
    EXPECT_FALSE(Exists(pipe));
    EXPECT_EQ(0, n.Count());
    EXPECT_EQ(QV_PLAT_OK, n.Close());
    CShareMem probe;  // the last one out removed the registry
    EXPECT_NE(QV_PLAT_OK, probe.Open((std::string(kBase) + "_shm").c_str()));
}

// Two processes on one channel: frames both ways, a burst in order and complete, targeted sends.
TEST(ProcessNotify, TwoProcessesExchangeFrames) {
    int go[2];
    ASSERT_EQ(0, pipe(go));
    pid_t child = testfork::Spawn([&] {
        Inbox box;
        CProcessNotify n;
        if (n.Init(kBase) != QV_PLAT_OK) return 1;
        n.SetCallback(Inbox::Receive, &box);
        if (n.StartListen() != QV_PLAT_OK) return 2;
        char c;
        if (read(go[0], &c, 1) != 1) return 3;  // the parent listens too
        const char hello[] = "hello from the child";
        if (n.Send(0, hello, sizeof hello - 1) != QV_PLAT_OK) return 4;
        for (int i = 0; i < 40; ++i) {
            std::string f = Burst(i);
            if (n.Send(getppid(), f.data(), static_cast<uint32_t>(f.size())) != QV_PLAT_OK) return 5;
        }
        if (!box.WaitFor(1)) return 6;
        if (box.At(0) != "reply from the parent") return 7;
        return 0;  // the destructor leaves the channel
    });
    Inbox box;
    CProcessNotify n;
    ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
    n.SetCallback(Inbox::Receive, &box);
    ASSERT_TRUE(testfork::WaitFor([&] { return n.Count() == 1; }));
    ASSERT_EQ(QV_PLAT_OK, n.StartListen());
    EXPECT_EQ(2, n.Count());
    uint32_t live = 0;
    EXPECT_EQ(QV_PLAT_OK, n.CountLive(&live));
    EXPECT_EQ(2u, live);
    ASSERT_EQ(1, write(go[1], "g", 1));

    ASSERT_TRUE(box.WaitFor(41, 60000)) << "got " << box.Size();
    EXPECT_EQ("hello from the child", box.At(0));
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Burst(i), box.At(1 + i));
    }
    const char reply[] = "reply from the parent";
    EXPECT_EQ(QV_PLAT_OK, n.Send(child, reply, sizeof reply - 1));
    EXPECT_EQ(0, testfork::Wait(child));
    EXPECT_EQ(1, n.Count());  // the child unregistered itself
    close(go[0]);
    close(go[1]);
}

// A registered process that died is removed by the next Send, together with its pipe.
TEST(ProcessNotify, DeadPeerIsPruned) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = testfork::Spawn([&] {
        CProcessNotify mine;
        int rc = mine.Init(kBase);
        if (rc != QV_PLAT_OK) return 10 + rc;
        rc = mine.StartListen();
        if (rc != QV_PLAT_OK) return 20 + rc;
        if (write(ready[1], "r", 1) != 1) return 2;
        for (;;) pause();
    });
    close(ready[1]);  // a child that fails gives end of file, not a hang
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1)) << "child: " << testfork::Wait(child);
    // Attached before the child dies, so that the registry is not an orphan (and cleared) afterwards.
    CProcessNotify n;
    ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
    kill(child, SIGKILL);
    ASSERT_EQ(128 + SIGKILL, testfork::Wait(child));

    ASSERT_EQ(QV_PLAT_OK, n.StartListen());
    std::string deadPipe = n.PipePath(child);
    EXPECT_TRUE(Exists(deadPipe));
    EXPECT_EQ(2, n.Count());
    EXPECT_EQ(QV_PLAT_OK, n.Send(0, "x", 1));
    EXPECT_EQ(1, n.Count());
    EXPECT_FALSE(Exists(deadPipe));
    close(ready[0]);
}

// Frames that break the format are dropped one by one; what follows them still arrives.
TEST(ProcessNotify, MalformedFramesAreDropped) {
    Inbox box;
    CProcessNotify n;
    ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
    n.SetCallback(Inbox::Receive, &box);
    ASSERT_EQ(QV_PLAT_OK, n.StartListen());
    int fd = open(n.PipePath(getpid()).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    auto frame = [](uint32_t len, const std::string& body) {
        std::string f(4, '\0');
        std::memcpy(&f[0], &len, 4);
        return f + body;
    };
    auto put = [&](const std::string& bytes) {
        return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    };
    auto drained = [&] {
        return testfork::WaitFor([&] {
            int pending = -1;
            return ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
        });
    };
    ASSERT_TRUE(put(frame(2048, std::string(2048, 'A'))));
    ASSERT_TRUE(put(frame(0, "")));
    ASSERT_TRUE(put(frame(3000, std::string(3000, 'B'))));
    ASSERT_TRUE(put(frame(2, "xy")));  // shorter than the first frame: no 'A' may show behind it
    ASSERT_TRUE(box.WaitFor(2));
    ASSERT_TRUE(put(frame(100, std::string(50, 'C'))));  // cut: the writer stops half-way
    ASSERT_TRUE(drained());
    ASSERT_TRUE(put(frame(3, "end")));
    ASSERT_TRUE(box.WaitFor(3));
    usleep(100000);
    ASSERT_EQ(3u, box.Size());
    EXPECT_EQ(std::string(2048, 'A'), box.At(0));
    EXPECT_EQ("xy", box.At(1));
    EXPECT_EQ("end", box.At(2));
    close(fd);
}

// A count beyond the table, as anybody who can write the segment could leave it, is clamped before use,
// and entries that name no process are thrown out.
TEST(ProcessNotify, DamagedRegistryCount) {
    CProcessNotify n;
    ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
    ASSERT_EQ(QV_PLAT_OK, n.StartListen());
    CShareMem raw;
    uint32_t* count = RegistryCountWord(raw);
    ASSERT_NE(nullptr, count);
    *count = 0xFFFFFFF0u;
    EXPECT_EQ(500, n.Count());
    EXPECT_EQ(QV_PLAT_OK, n.Send(0, "x", 1));
    EXPECT_EQ(1, n.Count());
    EXPECT_EQ(static_cast<uint32_t>(getpid()), count[1]);
    raw.SetId(-1);
}

TEST(ProcessNotify, FullRegistry) {
    CProcessNotify n;
    ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
    CShareMem raw;
    uint32_t* count = RegistryCountWord(raw);
    ASSERT_NE(nullptr, count);
    *count = 500;
    for (int i = 1; i <= 500; ++i) count[i] = static_cast<uint32_t>(getpid());
    EXPECT_EQ(QV_PLAT_FULL, n.StartListen());
    EXPECT_FALSE(n.IsListening());
    EXPECT_FALSE(Exists(n.PipePath(getpid())));
    *count = 0;
    raw.SetId(-1);
}

// Links planted in the shared pipe directory are never followed: not for the own pipe, not for a peer's.
TEST(ProcessNotify, PlantedLinksAreNotFollowed) {
    const char victim[] = "/tmp/victim";
    int vfd = open(victim, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(vfd, 0);
    close(vfd);
    ASSERT_TRUE(mkdir("/tmp/ferrant_fifo", 0777) == 0 || errno == EEXIST);

    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    pid_t child = testfork::Spawn([&] {
        CProcessNotify n;
        if (n.Init(kBase) != QV_PLAT_OK || n.StartListen() != QV_PLAT_OK) return 1;
        if (write(ready[1], "r", 1) != 1) return 2;
        char c;
        if (read(done[0], &c, 1) != 1) return 3;
        return 0;
    });
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));

    CProcessNotify n;
    ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
    // Our own pipe's name is taken by a link: it is replaced by a real pipe, the target is untouched.
    std::string ownPipe = n.PipePath(getpid());
    ASSERT_EQ(0, symlink(victim, ownPipe.c_str()));
    ASSERT_EQ(QV_PLAT_OK, n.StartListen());
    struct stat st;
    ASSERT_EQ(0, lstat(ownPipe.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0777u, st.st_mode & 0777u);

    // The live peer's pipe is swapped for a link to a file: Send must not write into the file.
    std::string peerPipe = n.PipePath(child);
    ASSERT_EQ(0, unlink(peerPipe.c_str()));
    ASSERT_EQ(0, symlink(victim, peerPipe.c_str()));
    EXPECT_EQ(QV_PLAT_OK, n.Send(0, "payload", 7));
    ASSERT_EQ(0, stat(victim, &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(2, n.Count());  // alive, so not pruned; just not reachable
    ASSERT_EQ(1, write(done[1], "d", 1));
    EXPECT_EQ(0, testfork::Wait(child));
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// A peer that stopped reading (its callback hangs) fills its pipe; Send must keep returning, never block.
TEST(ProcessNotify, StuckPeerDoesNotBlockSend) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t peer = testfork::Spawn([&] {
        CProcessNotify n;
        int hang[2];
        if (pipe(hang) != 0) return 1;
        struct Stuck {
            static void Receive(void* context, const uint8_t*, uint32_t) {
                char c;
                while (read(*static_cast<int*>(context), &c, 1) < 0) {
                }  // never returns data: the listener is stuck here
            }
        };
        n.SetCallback(Stuck::Receive, &hang[0]);
        if (n.Init(kBase) != QV_PLAT_OK || n.StartListen() != QV_PLAT_OK) return 2;
        if (write(ready[1], "r", 1) != 1) return 3;
        for (;;) pause();
    });
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    pid_t sender = testfork::Spawn([] {
        CProcessNotify n;
        if (n.Init(kBase) != QV_PLAT_OK) return 1;
        std::string big(2048, 'z');
        for (int i = 0; i < 40; ++i)  // more than the pipe holds
            if (n.Send(0, big.data(), 2048) != QV_PLAT_OK) return 2;
        n.Close();
        return 0;
    });
    EXPECT_EQ(0, testfork::Wait(sender, 240000));
    kill(peer, SIGKILL);
    testfork::Wait(peer);
    close(ready[0]);
    close(ready[1]);
}

// Leaving the channel while the callback is still busy: Unregister returns only once the listener is
// gone, so what the callback uses may be freed right after it.
TEST(ProcessNotify, UnregisterWaitsForABusyCallback) {
    struct Slow {
        std::atomic<bool> entered{false};
        std::atomic<bool> finished{false};
        static void Receive(void* context, const uint8_t*, uint32_t) {
            auto* slow = static_cast<Slow*>(context);
            slow->entered = true;
            usleep(500000);
            slow->finished = true;
        }
    };
    auto* slow = new Slow;
    CProcessNotify n;
    ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
    n.SetCallback(Slow::Receive, slow);
    ASSERT_EQ(QV_PLAT_OK, n.StartListen());
    int fd = open(n.PipePath(getpid()).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    uint8_t frame[5] = {1, 0, 0, 0, 'x'};
    uint32_t one = 1;
    std::memcpy(frame, &one, 4);
    ASSERT_EQ(5, write(fd, frame, 5));
    close(fd);
    ASSERT_TRUE(testfork::WaitFor([&] { return slow->entered.load(); }));
    EXPECT_EQ(QV_PLAT_OK, n.Unregister(0));
    EXPECT_TRUE(slow->finished.load());
    delete slow;  // under the sanitizer a listener still running would show here
    EXPECT_FALSE(n.IsListening());
}

// Init of the second process finds the registry; after both close in turn, nothing is left in the system.
TEST(ProcessNotify, LastCloseRemovesRegistry) {
    int go[2];
    ASSERT_EQ(0, pipe(go));
    pid_t child = testfork::Spawn([&] {
        char c;
        if (read(go[0], &c, 1) != 1) return 1;  // the parent has created the registry
        CProcessNotify b;
        if (b.Init(kBase) != QV_PLAT_OK || b.StartListen() != QV_PLAT_OK) return 2;
        if (b.Count() != 2) return 3;
        b.Unregister(0);
        b.Close();
        CShareMem probe;  // the parent still uses the registry: it must survive
        return probe.Open((std::string(kBase) + "_shm").c_str()) == QV_PLAT_OK ? 0 : 4;
    });
    close(go[0]);
    CProcessNotify a;
    ASSERT_EQ(QV_PLAT_OK, a.Init(kBase));
    ASSERT_EQ(QV_PLAT_OK, a.StartListen());
    ASSERT_EQ(1, write(go[1], "g", 1));
    EXPECT_EQ(0, testfork::Wait(child));
    close(go[1]);
    EXPECT_EQ(1, a.Count());
    a.Unregister(0);
    a.Close();
    CShareMem probe;
    EXPECT_NE(QV_PLAT_OK, probe.Open((std::string(kBase) + "_shm").c_str()));
    CProcessMutex m;
    EXPECT_EQ(QV_PLAT_NOT_FOUND, m.Open((std::string(kBase) + "_mtx").c_str()));
}

}  // namespace
