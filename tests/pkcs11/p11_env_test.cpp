// Process registration, the slot table and the slot-event signalling of one process.
#include "pkcs11/p11_env.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "share/source/process_mutex.h"
#include "share/source/semaphore.h"

namespace {

// A device object with applications of the given directory indexes (0: a free entry).
std::unique_ptr<CDummySlot> MakeDevice(uint32_t number, const std::vector<uint64_t>& indexes) {
    // Index 0 is appended like the others, so a case can place free entries before and after used
    // ones.
    std::unique_ptr<CDummySlot> device(new CDummySlot(number, "QV7700GM RUR"));
    for (uint64_t index : indexes) {
        QVApplication* app = new QVApplication();
        app->m_index = index;
        device->GetApplications().Append(app);
    }
    return device;
}

// The name depends on the process id, so a forked child gets a different one. Returning
// std::string copies the text before the local buffer ends.
std::string OwnSemName() {
    char name[16];
    return EventSemaphoreName(name, sizeof name, static_cast<unsigned long>(getpid()));
}

// With zero semaphores and no IPC_CREAT, semget only looks the set up. A result of 0 or more means
// it exists, a negative one that it does not.
int OwnSemId() {
    return semget(IpcKeyFromName(OwnSemName().c_str()), 0, 0);
}

struct SlotCase {
    const char* name;
    uint32_t number;
    std::vector<uint64_t> indexes;
    std::vector<uint32_t> words;  // the table words the device owns afterwards
};
// Each device has six words starting at (number - 1) * 6, and an application takes word start +
// index - 1. Device 3 starts at 12, so applications 2 and 3 take 13 and 14. The first word is
// owned even without applications, which is why 12 and 54 appear. Application 1 shares that first
// word. Indexes outside 1 to 6 and devices outside 1 to 10 own nothing.
const SlotCase kSlotCases[] = {
    {"device 3, applications 2 and 3", 3, {2, 3}, {12, 13, 14}},
    {"device 1, applications 1 and 2", 1, {1, 2}, {0, 1}},
    {"device 10 without applications", 10, {}, {54}},
    {"free entries and index 7 give nothing", 2, {0, 6, 7, 0}, {6, 11}},
    {"device number 0", 0, {1}, {}},
    {"device number 11", 11, {1}, {}},
};

TEST(SlotTable, AttachAndDetachWordsOwnerAndList) {
    for (const auto& c : kSlotCases) {
        SCOPED_TRACE(c.name);
        CP11Env p11;
        auto device = MakeDevice(c.number, c.indexes);
        ASSERT_EQ(CKR_OK, p11._SynchroSlots(device.get(), 1));
        std::vector<CK_SLOT_ID> expectedIds;
        for (uint32_t word : c.words) expectedIds.push_back(word + 1);
        // Slot ids are word + 1 and run from 1 to 60, so 0 and 61 test the values just outside the
        // range.
        for (CK_SLOT_ID id = 0; id <= 61; ++id) {
            bool owned = std::find(expectedIds.begin(), expectedIds.end(), id) != expectedIds.end();
            EXPECT_EQ(owned ? c.number : 0u, p11.GetSlotOwner(id)) << "slot id " << id;
        }
        // The odd start value shows that the count is written even when it is 0.
        CK_ULONG count = 99;
        ASSERT_EQ(CKR_OK, p11.GetSlotList(1, nullptr, &count));
        EXPECT_EQ(expectedIds.size(), count);
        std::vector<CK_SLOT_ID> ids(8, 0);
        // The count goes in as the room in the array and comes back as the number of ids written.
        count = static_cast<CK_ULONG>(ids.size());
        ASSERT_EQ(CKR_OK, p11.GetSlotList(0, ids.data(), &count));
        ids.resize(count);
        EXPECT_EQ(expectedIds, ids);

        // The second argument 0 detaches: the same device object must clear every word it took.
        ASSERT_EQ(CKR_OK, p11._SynchroSlots(device.get(), 0));
        for (uint32_t i = 0; i < p11slots::kSlotIds; ++i) EXPECT_EQ(0u, p11.GetSlotWord(i));
    }
}

// Applications 1, 2 and 4 of device 1 give words 0, 1 and 3, hence the three slot ids 1, 2 and 4.
TEST(SlotTable, ShortListAsksForTheCountNeeded) {
    CP11Env p11;
    auto device = MakeDevice(1, {1, 2, 4});
    p11._SynchroSlots(device.get(), 1);
    CK_SLOT_ID ids[3] = {0, 0, 0};
    struct {
        const char* name;
        CK_ULONG room;
        CK_RV rv;
        CK_ULONG count;
    } cases[] = {{"room 0", 0, CKR_BUFFER_TOO_SMALL, 3},
                 {"room 2", 2, CKR_BUFFER_TOO_SMALL, 3},
                 {"room 3", 3, CKR_OK, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CK_ULONG count = c.room;
        // A list that is too short still reports the count needed, so a caller can allocate and
        // ask again.
        EXPECT_EQ(c.rv, p11.GetSlotList(0, ids, &count));
        EXPECT_EQ(c.count, count);
    }
    EXPECT_EQ(1u, ids[0]);
    EXPECT_EQ(2u, ids[1]);
    EXPECT_EQ(4u, ids[2]);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11.GetSlotList(0, ids, nullptr));
}

TEST(Registration, OwnSemaphoreOncePerProcessAndRemovedWithTheRecord) {
    {
        CP11Env p11;
        EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11.CheckInitialized());
        ASSERT_EQ(CKR_OK, p11.RegisterProcess());
        EXPECT_EQ(CKR_OK, p11.CheckInitialized());
        EXPECT_GE(OwnSemId(), 0) << OwnSemName();
        // The refused second registration must leave the first one in force, which the next check
        // confirms.
        EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, p11.RegisterProcess());
        EXPECT_TRUE(p11.RegistrationSeen());
        ASSERT_EQ(CKR_OK, p11.UnregisterProcess());
        EXPECT_LT(OwnSemId(), 0);
        EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11.CheckInitialized());
        // Registering again leaves the destructor a live semaphore to remove at the end of the
        // scope.
        ASSERT_EQ(CKR_OK, p11.RegisterProcess());
    }
    EXPECT_LT(OwnSemId(), 0) << "destroying the environment removes the process's semaphore";
}

// System V semaphore sets outlive their process, so a later process with the same id can find one
// under its own name.
TEST(Registration, LeftoverSetUnderOwnNameIsReplaced) {
    int32_t leftover = SemCreate(OwnSemName().c_str());
    ASSERT_GE(leftover, 0);
    // This post gives the leftover the value 1, so a reused set could not pass the zero check
    // below.
    SemPost(leftover);
    CP11Env p11;
    ASSERT_EQ(CKR_OK, p11.RegisterProcess());
    int now = OwnSemId();
    ASSERT_GE(now, 0);
    EXPECT_NE(leftover, now);
    EXPECT_EQ(0, SemGetValue(now)) << "a fresh set, not the leftover's posts";
}

TEST(Registration, SetThatMayNotBeRemovedRefusesTheRegistration) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    // Root makes the set under the name of a process that then runs as another user.
    int gate[2];
    // The pipe holds the child back until the parent has made the set, whose name needs the
    // child's process id.
    ASSERT_EQ(0, pipe(gate));
    pid_t child = fork();
    if (child == 0) {
        char go;
        // With its own write end closed, the child reads end of file and exits if the parent dies,
        // instead of blocking.
        close(gate[1]);
        if (read(gate[0], &go, 1) != 1) _exit(10);
        // The group must change first, because after setuid the process no longer has the right to
        // change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(11);
        CP11Env p11;
        CK_RV rv = p11.RegisterProcess();
        bool registered = p11.CheckInitialized() == CKR_OK;
        // _exit keeps the child out of the test runner's own shutdown. The codes 10, 11 and 12
        // tell which step failed.
        _exit(rv == CKR_HOST_MEMORY && !registered ? 0 : 12);
    }
    close(gate[0]);
    char name[16];
    EventSemaphoreName(name, sizeof name, static_cast<unsigned long>(child));
    // Mode 0600 and root as owner mean that the child, now another user, can neither use nor
    // remove this set.
    int32_t foreign = semget(IpcKeyFromName(name), 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(foreign, 0);
    ASSERT_EQ(1, write(gate[1], "g", 1));
    close(gate[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(0, SemRemove(foreign)) << "the other user's set is left alone";
}

// Without a registration the signalling calls succeed without effect, and the cancel is not
// remembered. The wait fails at once instead of blocking.
TEST(SlotEvents, UnregisteredProcessSignalsNothing) {
    CP11Env p11;
    EXPECT_EQ(CKR_OK, p11.PostSlotEvent());
    EXPECT_EQ(CKR_OK, p11.CancelWaitSlotEvent());
    EXPECT_EQ(CKR_OK, p11.ResetSlotEvent());
    EXPECT_FALSE(p11.IsWaitCancelled());
    EXPECT_EQ(CKR_CANT_LOCK, p11.WaitSlotEvent());
}

TEST(SlotEvents, ThreeChangedWordsAreReportedOnePerPost) {
    CP11Env p11;
    ASSERT_EQ(CKR_OK, p11.RegisterProcess());
    std::atomic<uint64_t> snapshot[p11slots::kSlotIds];
    // The copy must be taken before the device attaches, because TakeSlotChange reports the words
    // that differ from it.
    p11.CopySlotTable(snapshot);
    auto device = MakeDevice(3, {2, 3});

    for (uint8_t attach : {1, 0}) {
        SCOPED_TRACE(attach ? "arrival" : "removal");
        p11._SynchroSlots(device.get(), attach);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(CKR_OK, p11.PostSlotEvent());
        // Device 3 owns words 12, 13 and 14, so the ids come as 13, 14 and 15, lowest first.
        for (CK_SLOT_ID expected : {13u, 14u, 15u}) {
            ASSERT_EQ(CKR_OK, p11.WaitSlotEvent());  // one post each, none blocks
            CK_SLOT_ID slot = 0;
            CK_ULONG event = 0;
            ASSERT_TRUE(p11.TakeSlotChange(snapshot, &slot, &event));
            EXPECT_EQ(expected, slot);
            EXPECT_EQ(attach ? p11slots::kEventArrival : p11slots::kEventRemoval, event);
        }
        // Each change taken is also recorded in the snapshot, so the fourth call finds no
        // difference.
        EXPECT_FALSE(p11.TakeSlotChange(snapshot, nullptr, nullptr));
        EXPECT_EQ(0, SemGetValue(OwnSemId()));
    }
}

TEST(SlotEvents, CancelBeforeAndDuringAWait) {
    CP11Env p11;
    ASSERT_EQ(CKR_OK, p11.RegisterProcess());

    ASSERT_EQ(CKR_OK, p11.CancelWaitSlotEvent());
    // Asking also clears the mark, so the second call answers false.
    EXPECT_TRUE(p11.IsWaitCancelled());
    EXPECT_FALSE(p11.IsWaitCancelled()) << "a cancel ends one wait";
    // The cancel also leaves a post behind. Without this reset the waiter below would return at
    // once.
    ASSERT_EQ(CKR_OK, p11.ResetSlotEvent());

    // 0 means still waiting, 1 woken with CKR_OK, 2 returned with an error.
    std::atomic<int> woke{0};
    std::thread waiter([&] { woke = p11.WaitSlotEvent() == CKR_OK ? 1 : 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, woke.load()) << "the wait blocks without a post";
    ASSERT_EQ(CKR_OK, p11.CancelWaitSlotEvent());
    waiter.join();
    EXPECT_EQ(1, woke.load());
    // A cancelled wait returns CKR_OK like a real event, so the caller has to ask here which of
    // the two it was.
    EXPECT_TRUE(p11.IsWaitCancelled());
}

TEST(Environment, SecondInitializeChangesNothing) {
    QVCSP11Env env;
    ASSERT_EQ(1, env.Attach());
    ASSERT_EQ(CKR_OK, env.Initialize());
    CK_ULONG count = 5;
    EXPECT_EQ(CKR_OK, env.GetP11Env()->GetSlotList(0, nullptr, &count));
    EXPECT_EQ(0u, count);
    // A device that appears in the slot manager without the arrival road: only a (first) initialisation or
    // an arrival would write its words.
    ASSERT_TRUE(env.GetSlotManager()->AdoptDummySlot(MakeDevice(2, {1, 3}).release()));
    EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, env.Initialize());
    // Device 2 starts at word 6, so its applications 1 and 3 would own slot ids 7 and 9. Neither
    // the table nor the snapshot may show them yet.
    EXPECT_EQ(0u, env.GetP11Env()->GetSlotOwner(7));
    for (uint32_t i = 0; i < p11slots::kSlotIds; ++i) EXPECT_EQ(0u, env.GetSlotEventSnapshot()[i].load());
    EXPECT_EQ(1, env.SyncDevices());
    EXPECT_EQ(2u, env.GetP11Env()->GetSlotOwner(9));
}

CK_RV CountingCallback(void*) {
    return CKR_OK;
}
CK_RV CreateCallback(void** handle) {
    *handle = reinterpret_cast<void*>(0x1234);
    return CKR_OK;
}
// The error comes back only for the handle that CreateCallback gave out, so it also proves which
// handle was passed.
CK_RV FailingDestroy(void* handle) {
    return handle == reinterpret_cast<void*>(0x1234) ? CKR_MUTEX_BAD : CKR_OK;
}

TEST(P11Mutex, CallbacksAndInternalMode) {
    P11Mutex internal;
    EXPECT_EQ(CKR_OK, internal.Create());
    EXPECT_EQ(CKR_OK, internal.Lock());
    // The internal mutex is recursive: one thread may lock it twice and must then unlock it twice.
    EXPECT_EQ(CKR_OK, internal.Lock());
    EXPECT_EQ(CKR_OK, internal.Unlock());
    EXPECT_EQ(CKR_OK, internal.Unlock());
    EXPECT_EQ(CKR_OK, internal.Destroy());

    P11Mutex external;
    ASSERT_EQ(CKR_OK, external.Create(CreateCallback, FailingDestroy, CountingCallback, CountingCallback));
    EXPECT_EQ(CKR_OK, external.Lock());
    EXPECT_EQ(CKR_OK, external.Unlock());
    EXPECT_EQ(CKR_MUTEX_BAD, external.Destroy()) << "the callback's answer, the handle kept";
    EXPECT_EQ(CKR_MUTEX_BAD, external.Destroy());
}

}  // namespace
