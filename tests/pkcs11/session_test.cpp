// Sessions: state words, access checks, operation start rules, handles, and the session map used from several
// threads at once. The information test runs against the process's environment with a prepared device.
#include "pkcs11/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "share/source/process_mutex.h"
#include "slot/RealSlot.h"

namespace {

using namespace SessionStateWord;

// Drives the session classes through a manager that hands out handles and, for the access and
// start rules, through bare sessions whose state is planted directly. The helper here records a
// failed open as a test failure and still returns the handle word, which stays 0 if nothing wrote
// it. Rule tests walk tables and build a new manager or session per row, so rows cannot affect one
// another. The information test uses the process-wide environment instead, and its order matters:
// open early, initialize, adopt a device, sync, then query.
CK_SESSION_HANDLE Open(CP11SessionManager& mgr, CK_SLOT_ID slot, CK_FLAGS flags) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(CKR_OK, mgr.OpenSession(slot, flags, &h));
    return h;
}

TEST(Sessions, OpenCloseAndHandles) {
    CP11SessionManager mgr;
    CK_SESSION_HANDLE ro = Open(mgr, 1, CKF_SERIAL_SESSION);
    CK_SESSION_HANDLE rw = Open(mgr, 1, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    CK_SESSION_HANDLE other = Open(mgr, 7, CKF_SERIAL_SESSION);
    EXPECT_NE(0u, ro);
    EXPECT_NE(ro, rw);
    EXPECT_EQ(kROPublic, mgr.GetSession(ro)->GetState());
    EXPECT_EQ(kRWPublic, mgr.GetSession(rw)->GetState());
    EXPECT_EQ(rw, mgr.GetSession(rw)->GetHandle());
    EXPECT_EQ(2u, mgr.GetSessionCount(1));
    EXPECT_TRUE(mgr.HasROSession(1));

    EXPECT_EQ(CKR_OK, mgr.CloseSession(ro));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, mgr.CloseSession(ro));
    EXPECT_EQ(nullptr, mgr.GetSession(ro));
    // The read-write session of slot 1 is still open here, so the answer must depend on the kind
    // of session left, not on the slot being empty.
    EXPECT_FALSE(mgr.HasROSession(1));

    // Slot 3 never had a session, and closing all of its sessions still succeeds.
    EXPECT_EQ(CKR_OK, mgr.CloseAllSessions(3));
    EXPECT_EQ(CKR_OK, mgr.CloseAllSessions(1));
    EXPECT_EQ(nullptr, mgr.GetSession(rw));
    EXPECT_NE(nullptr, mgr.GetSession(other)) << "only the given slot's sessions close";
    EXPECT_EQ(CKR_OK, mgr.CloseAll());
    EXPECT_EQ(0u, mgr.GetSessionCount(7));
}

// Closing removes the handle from the map at once, but a reference taken earlier keeps the object
// usable until its holder lets go.
TEST(Sessions, ClosedSessionLivesWhileAThreadWorksInIt) {
    CP11SessionManager mgr;
    CK_SESSION_HANDLE h = Open(mgr, 2, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    SessionRef working = mgr.GetSession(h);
    // The watch must be weak: a second shared reference would itself keep the session alive and
    // the final check would fail.
    std::weak_ptr<CP11Session> watch = working;
    ASSERT_EQ(CKR_OK, mgr.CloseSession(h));
    EXPECT_EQ(nullptr, mgr.GetSession(h));
    EXPECT_EQ(2u, working->GetSlotID());
    working.reset();
    EXPECT_TRUE(watch.expired());
}

struct StateCase {
    const char* name;
    CK_FLAGS openFlags;
    uint64_t value;
    uint64_t expected;
};
// The word given for the slot is fitted to each session's kind. For example, kRWUser becomes
// kROUser in a read-only session, and kROPublic, used for logout, becomes kRWPublic in a
// read-write one. kSO has no read-only counterpart, so that session keeps the word it had.
const StateCase kStateCases[] = {
    {"user login, read-write", CKF_RW_SESSION, kRWUser, kRWUser},
    {"user login, read-only", 0, kRWUser, kROUser},
    {"SO login, read-write", CKF_RW_SESSION, kSO, kSO},
    {"SO login, read-only keeps its word", 0, kSO, kROPublic},
    {"logout, read-write", CKF_RW_SESSION, kROPublic, kRWPublic},
    {"read-only never gains write access", 0, kRWPublic, kROPublic},
};

TEST(Sessions, SetSlotStateKeepsEachSessionsKind) {
    for (const auto& c : kStateCases) {
        SCOPED_TRACE(c.name);
        CP11SessionManager mgr;
        CK_SESSION_HANDLE h = Open(mgr, 5, CKF_SERIAL_SESSION | c.openFlags);
        // Slot 6 receives no state change, so this session must still show the word it was opened
        // with.
        CK_SESSION_HANDLE bystander = Open(mgr, 6, CKF_SERIAL_SESSION | c.openFlags);
        ASSERT_EQ(CKR_OK, mgr.SetSlotState(5, c.value));
        EXPECT_EQ(c.expected, mgr.GetSession(h)->GetState());
        EXPECT_EQ(c.openFlags ? kRWPublic : kROPublic, mgr.GetSession(bystander)->GetState());
    }
}

struct AccessCase {
    const char* name;
    uint64_t state;
    uint32_t level;
    uint8_t isPrivate;
    uint8_t write;
    CK_RV rv;
};
// Several rows fix which check wins. Level 0 passes even with an SO state and both other arguments
// set; level 2 is refused even for a logged-in user; an SO state is refused at level 1 without a
// private object or a write.
const AccessCase kAccessCases[] = {
    {"nothing to check", kSO, 0, 1, 1, CKR_OK},
    {"level 2", kRWUser, 2, 0, 0, CKR_USER_TOO_MANY_TYPES},
    {"SO session", kSO, 1, 0, 0, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
    {"write in a read-only public session", kROPublic, 1, 0, 1, CKR_SESSION_READ_ONLY},
    {"write in a read-only user session", kROUser, 1, 1, 1, CKR_SESSION_READ_ONLY},
    {"private in a read-write public session", kRWPublic, 1, 1, 0, CKR_USER_NOT_LOGGED_IN},
    {"private read in a read-only user session", kROUser, 1, 1, 0, CKR_OK},
    {"private write in a user session", kRWUser, 1, 1, 1, CKR_OK},
    {"public write in a public session", kRWPublic, 1, 0, 1, CKR_OK},
};

TEST(Sessions, CheckAccess) {
    for (const auto& c : kAccessCases) {
        SCOPED_TRACE(c.name);
        CSession s(1);
        s.SetState(c.state);
        EXPECT_EQ(c.rv, s.CheckAccess(c.level, c.isPrivate, c.write));
    }
}

struct StartCase {
    const char* name;
    uint32_t running;
    SessionOp op;
    CK_RV rv;
};
// The running value is a mask, so a row can hold several operations. Encryption starts over a
// search and a signature, while decryption tolerates a digest but not a signature. A search may
// follow its own flag, yet kFind with kDigest is refused because of the second bit.
const StartCase kStartCases[] = {
    {"nothing runs", 0, SessionOp::Sign, CKR_OK},
    {"encryption replaces any", SessionOpFlags::kFind | SessionOpFlags::kSign, SessionOp::Encrypt, CKR_OK},
    {"decryption beside a digest", SessionOpFlags::kDigest, SessionOp::Decrypt, CKR_OK},
    {"decryption beside a signature", SessionOpFlags::kSign, SessionOp::Decrypt, CKR_OPERATION_ACTIVE},
    {"second decryption", SessionOpFlags::kDecrypt, SessionOp::Decrypt, CKR_OPERATION_ACTIVE},
    {"digest beside an encryption", SessionOpFlags::kEncrypt, SessionOp::Digest, CKR_OK},
    {"second digest", SessionOpFlags::kDigest, SessionOp::Digest, CKR_OPERATION_ACTIVE},
    {"signature beside an encryption", SessionOpFlags::kEncrypt | SessionOpFlags::kFind, SessionOp::Sign, CKR_OK},
    {"signature beside a search", SessionOpFlags::kFind, SessionOp::Sign, CKR_OPERATION_ACTIVE},
    {"verification beside a decryption", SessionOpFlags::kDecrypt, SessionOp::Verify, CKR_OK},
    {"verification beside flag 0x40", SessionOpFlags::kCompat, SessionOp::Verify, CKR_OK},
    {"verification beside a digest", SessionOpFlags::kDigest, SessionOp::Verify, CKR_OPERATION_ACTIVE},
    {"search after its own search", SessionOpFlags::kFind, SessionOp::Find, CKR_OK},
    {"search beside a digest", SessionOpFlags::kFind | SessionOpFlags::kDigest, SessionOp::Find,
     CKR_OPERATION_ACTIVE},
};

TEST(Sessions, OperationStartRules) {
    for (const auto& c : kStartCases) {
        SCOPED_TRACE(c.name);
        CSession s(1);
        // The flags are set without starting any operation, so the row tests the start check alone
        // and needs no key or token.
        s.SetOpFlags(c.running);
        EXPECT_EQ(c.rv, s.CheckOperationStart(c.op));
    }
}

// Several threads open, look up and close sessions at once; every live session has its own non-zero handle
// and a lookup never meets a freed session.
TEST(Sessions, ConcurrentOpenAndCloseKeepHandlesUnique) {
    CP11SessionManager mgr;
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    constexpr int kBatch = 50;  // 4 x 50 x 50 = 10 000 sessions
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::atomic<CK_SESSION_HANDLE> lastSeen{0};

    std::thread prober([&] {
        while (!done.load()) {
            // The handle may be 0 or already closed by its worker, so a null result is fine.
            // Holding the reference keeps a found session alive while its slot is read; a slot
            // outside 1 to 4 counts as a failure.
            SessionRef s = mgr.GetSession(lastSeen.load());
            if (s && (s->GetSlotID() < 1 || s->GetSlotID() > kThreads)) ++failures;
        }
    });
    std::vector<std::thread> workers;
    for (int t = 1; t <= kThreads; ++t) {
        // The slot number is captured by value because the loop changes t while earlier threads
        // run. What is captured by reference outlives the threads, as they are joined below.
        workers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Holds one round's open handles, so a failed insert means this thread was given
                // the same handle twice while the first was still open.
                std::set<CK_SESSION_HANDLE> mine;
                for (int i = 0; i < kBatch; ++i) {
                    CK_SESSION_HANDLE h = 0;
                    if (mgr.OpenSession(static_cast<CK_SLOT_ID>(t), CKF_SERIAL_SESSION, &h) != CKR_OK || h == 0 ||
                        !mine.insert(h).second)
                        ++failures;
                    lastSeen.store(h);
                }
                for (CK_SESSION_HANDLE h : mine) {
                    SessionRef s = mgr.GetSession(h);
                    // A handle given to two threads would show here, since one lookup cannot
                    // answer with both threads' slots.
                    if (!s || s->GetSlotID() != static_cast<CK_SLOT_ID>(t)) ++failures;
                }
                for (CK_SESSION_HANDLE h : mine)
                    if (mgr.CloseSession(h) != CKR_OK) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    // Set after the workers have ended, so the prober looks up handles during all their opens and
    // closes. Without it the prober would loop forever and its join would hang.
    done.store(true);
    prober.join();
    EXPECT_EQ(0, failures.load());
    for (CK_SLOT_ID slot = 1; slot <= kThreads; ++slot) EXPECT_EQ(0u, mgr.GetSessionCount(slot));
}

// A device whose token answers: the slot of its application 1 is where the login state is read.
class AnsweringDevice : public CDummySlot {
public:
    // Fills the inherited fields by hand, so no reader is needed. The slot is stored as a plain
    // pointer that the test keeps using to change the login state, so it must stay alive as long
    // as the device is queried.
    explicit AnsweringDevice(CSlot* app1) : CDummySlot(1, "QV7700GM RUR") {
        m_present = 1;
        m_recognized = 1;
        m_curApp = 1;
        m_mutex = new CProcessMutex();
        m_mutex->Create("{test device}");
        QVApplication* app = new QVApplication();
        app->m_index = 1;
        app->m_slot = app1;
        m_apps.Append(app);
    }
};

class LoginSlot : public CSlot {
public:
    LoginSlot() : CSlot(1, "app") {}
    // Writes the inherited login word directly, so a test can pick any login without a PIN.
    void SetLoginState(uint32_t state) { m_loginState = state; }
};

struct InfoCase {
    const char* name;
    CK_FLAGS openFlags;
    uint32_t login;
    CK_ULONG state;
    CK_ULONG flags;
};
// Login comes from the slot and the kind from the open flags: the same user login gives
// CKS_RO_USER_FUNCTIONS or CKS_RW_USER_FUNCTIONS. The expected flags are CKF_SERIAL_SESSION, 0x4,
// with CKF_RW_SESSION, 0x2, added for read-write, making 0x6.
const InfoCase kInfoCases[] = {
    {"read-only, public", 0, CSlot::kNobodyLoggedIn, CKS_RO_PUBLIC_SESSION, 0x4},
    {"read-only, user", 0, CSlot::kUserLoggedIn, CKS_RO_USER_FUNCTIONS, 0x4},
    {"read-write, public", CKF_RW_SESSION, CSlot::kNobodyLoggedIn, CKS_RW_PUBLIC_SESSION, 0x6},
    {"read-write, user", CKF_RW_SESSION, CSlot::kUserLoggedIn, CKS_RW_USER_FUNCTIONS, 0x6},
    {"read-write, SO", CKF_RW_SESSION, CSlot::kSOLoggedIn, CKS_RW_SO_FUNCTIONS, 0x6},
};

TEST(SessionInfo, StateFromTheSlotKindFromTheSession) {
    QVCSP11Env* env = QVCSP11Env::GetInstance();
    CP11SessionManager* mgr = env->GetSessionManager();
    // A session can be opened before the environment is initialized; asking for its information is
    // what gets refused.
    CK_SESSION_HANDLE early = Open(*mgr, 1, CKF_SERIAL_SESSION);
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, mgr->GetSession(early)->GetInfo(&info));
    ASSERT_EQ(CKR_OK, env->Initialize());

    LoginSlot* slot = new LoginSlot();
    ASSERT_TRUE(env->GetSlotManager()->AdoptDummySlot(new AnsweringDevice(slot)));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, mgr->GetSession(early)->GetInfo(&info)) << "no words before the sync";
    env->SyncDevices();
    for (const auto& c : kInfoCases) {
        SCOPED_TRACE(c.name);
        // The manager is not told of this change, so the reported state has to be read from the
        // slot at query time.
        slot->SetLoginState(c.login);
        CK_SESSION_HANDLE h = Open(*mgr, 1, CKF_SERIAL_SESSION | c.openFlags);
        // The 99s expose any field the call leaves unwritten; ulDeviceError, for instance, must
        // come back as 0.
        info = CK_SESSION_INFO{99, 99, 99, 99};
        ASSERT_EQ(CKR_OK, mgr->GetSession(h)->GetInfo(&info));
        EXPECT_EQ(1u, info.slotID);
        EXPECT_EQ(c.state, info.state);
        EXPECT_EQ(c.flags, info.flags);
        EXPECT_EQ(0u, info.ulDeviceError);
        // A null output pointer is accepted and answered with CKR_OK.
        EXPECT_EQ(CKR_OK, mgr->GetSession(h)->GetInfo(nullptr));
    }
    // Opening on slot 13, where no device was adopted, succeeds; the missing slot is noticed when
    // information is asked for.
    CK_SESSION_HANDLE elsewhere = Open(*mgr, 13, CKF_SERIAL_SESSION);
    EXPECT_EQ(CKR_SLOT_ID_INVALID, mgr->GetSession(elsewhere)->GetInfo(&info));
}

}  // namespace
