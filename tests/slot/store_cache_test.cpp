// The shared copies of the store files: their names, who may use the private area's copy, copies that all
// processes left, the process count, and copies removed by an initialisation in another process.
#include <grp.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "share/source/device_id.h"
#include "share/source/process_mutex.h"
#include "store_fixture.h"
#include "test_support/fork_helpers.h"

using namespace storetest;
using qvstore::kInfoArea;
using qvstore::kPrivateArea;
using qvstore::kPublicArea;

namespace {

int SegmentId(const std::string& base) {
    return shmget(static_cast<key_t>(IpcKeyFromName((base + "_shm").c_str())), 0, 0);
}

bool SemaphoreExists(const std::string& base) {
    return semget(static_cast<key_t>(IpcKeyFromName((base + "_mtx").c_str())), 0, 0) >= 0;
}

struct shmid_ds SegmentStat(const std::string& base) {
    struct shmid_ds ds;
    std::memset(&ds, 0, sizeof ds);
    shmctl(SegmentId(base), IPC_STAT, &ds);
    return ds;
}

class StoreCacheTest : public StoreTest {};

TEST_F(StoreCacheTest, CopyNames) {
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", DeviceIdFromPath(""));
    EXPECT_EQ("203fd684f76902f832eb0fb5e11cc22f", DeviceIdFromPath("002:001"));

    vtoken::VToken token = Plug(StoreImage());
    const std::string device = DeviceIdFromPath(token.AccessPath());
    SlotView seven(token, 7);
    ASSERT_EQ(CKR_OK, seven.Open(false));
    EXPECT_EQ(device + "_7_1", seven.store().GetCopyName(kPublicArea));
    SlotView ten(token, 10);
    ASSERT_EQ(CKR_OK, ten.Open(false));
    for (const char* area : {"_A_0", "_A_1", "_A_2"}) {
        SCOPED_TRACE(area);
        EXPECT_GE(SegmentId(device + area), 0);
        EXPECT_TRUE(SemaphoreExists(device + area));
    }
    EXPECT_EQ(device + "_A_2", ten.store().GetCopyName(kPrivateArea));
    // The information and public copies are for every user; the private one for its owner alone.
    EXPECT_EQ(0666u, SegmentStat(device + "_A_1").shm_perm.mode & 0777);
    const struct shmid_ds prv = SegmentStat(device + "_A_2");
    EXPECT_EQ(0600u, prv.shm_perm.mode & 0777);
    EXPECT_EQ(geteuid(), prv.shm_perm.uid);
}

// A process of another user cannot attach the private copy: it keeps one of its own and still sees every
// change, and its own changes reach the owner of the shared copy.
TEST_F(StoreCacheTest, PrivateCopyOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process under another user";
    vtoken::VToken token = Plug(StoreImage());
    // The daemon's socket must take the other user's connections.
    const std::string socketPath = Bus().SocketPath();
    chmod(socketPath.substr(0, socketPath.rfind('/')).c_str(), 0711);
    chmod(socketPath.c_str(), 0777);
    int toChild[2], toParent[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(toParent));
    auto wait = [](int fd) {
        char c = 0;
        return read(fd, &c, 1) == 1;
    };
    auto signal = [](int fd) { return write(fd, "x", 1) == 1; };
    pid_t child = testfork::Spawn([&]() -> int {
        if (!wait(toChild[0])) return 10;
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 11;
        SlotView view(token);
        if (view.Open() != CKR_OK) return 12;
        if (view.store().IsCopyShared(kPrivateArea) || !view.store().IsCopyShared(kPublicArea)) return 13;
        if (view.Labels(true) != std::set<std::string>{"p1"}) return 14;
        if (view.Create(NewData(true, "c1")) != CKR_OK) return 15;
        // Current again before the other process writes: what follows comes only from its change.
        if (view.Labels(true).size() != 2) return 18;
        signal(toParent[1]);
        if (!wait(toChild[0])) return 16;
        if (view.Labels(true) != std::set<std::string>{"p1 again", "c1", "p2"}) return 17;
        return 0;
    });
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open());
    CK_ULONG p1 = 0;
    ASSERT_EQ(CKR_OK, view.Create(NewData(true, "p1"), &p1));
    EXPECT_TRUE(view.store().IsCopyShared(kPrivateArea));
    EXPECT_EQ(std::set<std::string>{"p1"}, view.Labels(true));
    signal(toChild[1]);
    ASSERT_TRUE(wait(toParent[0]));
    EXPECT_EQ((std::set<std::string>{"p1", "c1"}), view.Labels(true));
    ASSERT_EQ(CKR_OK, view.Relabel(p1, "p1 again"));
    ASSERT_EQ(CKR_OK, view.Create(NewData(true, "p2")));
    signal(toChild[1]);
    EXPECT_EQ(0, testfork::Wait(child));
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// Copies that every process left (none removed them) come back zeroed: they are read from the token again.
TEST_F(StoreCacheTest, CopiesLeftByEveryProcessAreReadAgain) {
    vtoken::VToken token = Plug(StoreImage());
    pid_t child = testfork::Spawn([&]() -> int {
        SlotView view(token);
        if (view.Open() != CKR_OK || view.Create(NewData(false, "x")) != CKR_OK) return 1;
        if (view.Labels(false) != std::set<std::string>{"x"}) return 2;
        _exit(0);  // gone without releasing anything
    });
    ASSERT_EQ(0, testfork::Wait(child));
    const std::string base = DeviceIdFromPath(token.AccessPath()) + "_1_0";
    const int before = SegmentId(base);
    ASSERT_GE(before, 0);
    EXPECT_EQ(0u, SegmentStat(base).shm_nattch);

    SlotView view(token);
    token.ClearTrace();
    ASSERT_EQ(CKR_OK, view.Open());
    EXPECT_EQ(before, SegmentId(base));
    EXPECT_EQ(std::set<std::string>{"x"}, view.Labels(false));
    const std::vector<std::string> apdus = token.Apdus();
    EXPECT_EQ(1, std::count(apdus.begin(), apdus.end(), "80 B0 00 00 E8"));
}

TEST_F(StoreCacheTest, DestroyedStoreKeepsTheCopiesWhileOtherProcessesUseThem) {
    struct Case {
        int32_t processes;
        bool kept;
    };
    for (const Case& c : {Case{2, true}, Case{1, false}, Case{0, false}}) {
        SCOPED_TRACE(c.processes);
        vtoken::VToken token = Plug(StoreImage());
        SlotView view(token);
        ASSERT_EQ(CKR_OK, view.Open());
        const std::string base = view.store().GetCopyName(kInfoArea);
        auto* store = new CBuddyStore(&view.slot(), 0);
        ASSERT_EQ(CKR_OK, store->Open());
        store->SetProcessCount(c.processes);
        delete store;
        EXPECT_EQ(c.kept, SegmentId(base) >= 0);
        EXPECT_EQ(c.kept, SemaphoreExists(base));
        // The slot's own store goes on either way.
        EXPECT_EQ(CKR_OK, view.Create(NewData(false, "after")));
        EXPECT_EQ(std::set<std::string>{"after"}, view.Labels(false));
        token.Unplug();
    }
}

// After a low-level initialisation elsewhere a process works on the new store, never from its removed copy.
TEST_F(StoreCacheTest, NoWriteFromACopyRemovedByAnInitialisation) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView other(token), initialiser(token);
    ASSERT_EQ(CKR_OK, other.Open());
    ASSERT_EQ(CKR_OK, other.Create(NewData(false, "before the init")));
    EXPECT_EQ(std::set<std::string>{"before the init"}, other.Labels(false));

    ASSERT_EQ(CKR_OK, initialiser.Open());
    initialiser.store().DestroyShareMem();
    CBuddyStore fresh(&initialiser.slot(), 0);
    AUX_INIT_TOKEN_LOWLEVL_PKI record;
    std::memset(&record, 0, sizeof record);
    record.pLabel = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("initialised"));
    record.ulPublicAreaSize = 2048;
    record.ulPrivateAreaSize = 1024;
    record.bDeviceCodeMode = AUX_DEVCODE_CHECK_NONE;
    ASSERT_EQ(CKR_OK, fresh.InitToken(&record));

    ASSERT_EQ(CKR_OK, other.Create(NewData(false, "after the init")));
    ASSERT_EQ(CKR_OK, other.store().SetLabel("relabelled"));
    const TokenState saved = Saved(token);
    const SavedStore files = ReadSaved(saved);
    EXPECT_EQ("", files.fault);
    ASSERT_EQ(1u, files.records.size());
    EXPECT_EQ("after the init", LabelOf(files.records.begin()->second));
    const std::vector<uint8_t> info = FileOf(saved, "A001");
    EXPECT_EQ("relabelled", std::string(info.begin() + 10, info.begin() + 20));
    EXPECT_EQ(2048u, uint32_t(info[86] | info[87] << 8));
    EXPECT_EQ(std::set<std::string>{"after the init"}, other.Labels(false));
}

}  // namespace
