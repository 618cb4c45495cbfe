// Sessions and login: the login belongs to the slot and every session of it follows; the rules between login
// states; what a refused login announces to the other processes; sessions of many threads at once.
// The test links the library's code itself, to hear the announcements.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "p11_token_fixture.h"
#include "slot/slot_event.h"

namespace {

using namespace p11test;

// Drives the sessions and the login of one slot and compares states, flags and return values, as a
// login made through one session must show in the others. Probes turn hidden effects into plain
// values: a session's state, with 0xFFFF for one that cannot be read, the commands the token
// recorded, and the event codes caught by a sink that appends to a vector behind a global pointer.
// That pointer must be set before the sink is installed. The thread test counts failures in an
// atomic and reads it after all threads are joined.
CK_STATE StateOf(CK_SESSION_HANDLE s, CK_FLAGS* flags = nullptr) {
    CK_SESSION_INFO info;
    if (P11()->C_GetSessionInfo(s, &info) != CKR_OK) return 0xFFFF;
    if (flags) *flags = info.flags;
    return info.state;
}

// Commands are recorded as hex pairs with spaces, so in "00 20 00" characters 0 and 1 are the
// class byte and 3 and 4 the instruction. The whole trace is searched, so it must be cleared
// before the step in question.
bool VerifiedPin(const vtoken::VToken& token) {
    for (const std::string& apdu : token.Apdus())
        if (apdu.compare(3, 2, "20") == 0) return true;  // VERIFY
    return false;
}

// The announcements this process makes, as the other processes would receive them.
std::vector<uint32_t>* g_announced;
// Keeps only the code, in order of arrival, and writes through g_announced without a test for
// null.
void Record(void*, uint32_t, uint32_t code, uint32_t, const std::string&, const std::string&, uint32_t) {
    g_announced->push_back(code);
}

class LoginTest : public TokenTest {};

// One slot is taken through public, user, public and user again, with sessions of both kinds open.
// Each change is made through one session and checked through others.
TEST_F(LoginTest, SessionsFollowTheSlotsLogin) {
    Plug();
    EXPECT_EQ(0, InProcess([] {
        Checks c("sessions");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_SESSION_HANDLE h = 0;
        // Refused because CKF_SERIAL_SESSION is missing from the flags; the two sessions opened
        // next have it.
        P11_EXPECT_RV(c, CKR_ARGUMENTS_BAD, P11()->C_OpenSession(kSlot, CKF_RW_SESSION, nullptr, nullptr, &h));
        CK_SESSION_HANDLE rw = OpenSession(kSlot);
        CK_SESSION_HANDLE ro = OpenSession(kSlot, CKF_SERIAL_SESSION);
        CK_FLAGS flags = 0;
        P11_EXPECT(c, StateOf(rw, &flags) == CKS_RW_PUBLIC_SESSION && flags == (CKF_SERIAL_SESSION | CKF_RW_SESSION));
        P11_EXPECT(c, StateOf(ro, &flags) == CKS_RO_PUBLIC_SESSION && flags == CKF_SERIAL_SESSION);

        P11_EXPECT_RV(c, CKR_OK, Login(rw, CKU_USER, kUserPin));
        P11_EXPECT(c, StateOf(ro, &flags) == CKS_RO_USER_FUNCTIONS && flags == CKF_SERIAL_SESSION);
        // The user is logged in already, though through rw: the same user type gets one refusal
        // and the SO another.
        P11_EXPECT_RV(c, CKR_USER_ALREADY_LOGGED_IN, Login(ro, CKU_USER, kUserPin));
        P11_EXPECT_RV(c, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, Login(ro, CKU_SO, kSoPin));
        // The read-only session reads private objects now but still writes none.
        CK_RV rv = CKR_OK;
        CreateData(ro, "not written", true, false, &rv);
        P11_EXPECT(c, rv == CKR_SESSION_READ_ONLY);
        CK_OBJECT_HANDLE secret = CreateData(rw, "private one", true, true);
        P11_EXPECT(c, secret != 0);
        P11_EXPECT(c, LabelOf(ro, secret) == "private one");
        P11_EXPECT_RV(c, CKR_SESSION_READ_ONLY, P11()->C_DestroyObject(ro, secret));

        // A session opened now works in the login at once: it finds the private object, and logging in again
        // is refused as for every other session of the slot.
        CK_SESSION_HANDLE late = OpenSession(kSlot);
        P11_EXPECT(c, StateOf(late) == CKS_RW_USER_FUNCTIONS);
        CK_OBJECT_CLASS data = CKO_DATA;
        P11_EXPECT(c, FindAll(late, {{CKA_CLASS, &data, sizeof data}}).size() >= 1);
        P11_EXPECT_RV(c, CKR_USER_ALREADY_LOGGED_IN, Login(late, CKU_USER, kUserPin));

        // The login was made through rw and ends here through ro. The logout through rw that
        // follows must then find nobody logged in.
        P11_EXPECT_RV(c, CKR_OK, P11()->C_Logout(ro));
        P11_EXPECT(c, StateOf(rw) == CKS_RW_PUBLIC_SESSION && StateOf(ro) == CKS_RO_PUBLIC_SESSION &&
                          StateOf(late) == CKS_RW_PUBLIC_SESSION);
        P11_EXPECT_RV(c, CKR_USER_NOT_LOGGED_IN, P11()->C_Logout(rw));
        // The handle is still the one from before, but with the user gone the object behind it
        // cannot be read.
        P11_EXPECT(c, LabelOf(rw, secret) == "<unreadable>");

        P11_EXPECT_RV(c, CKR_OK, P11()->C_CloseSession(late));
        P11_EXPECT_RV(c, CKR_SESSION_HANDLE_INVALID, P11()->C_CloseSession(late));
        // Closing every session of the slot does not log it out.
        P11_EXPECT_RV(c, CKR_OK, Login(rw, CKU_USER, kUserPin));
        P11_EXPECT_RV(c, CKR_OK, P11()->C_CloseAllSessions(kSlot));
        CK_SESSION_INFO info;
        P11_EXPECT_RV(c, CKR_SESSION_HANDLE_INVALID, P11()->C_GetSessionInfo(rw, &info));
        // The old handles are dead, yet a fresh session starts out in the user state, so the login
        // outlived the sessions.
        P11_EXPECT(c, StateOf(OpenSession(kSlot)) == CKS_RW_USER_FUNCTIONS);
        return c.Failures();
    }));
}

TEST_F(LoginTest, RefusedLoginsAndWhatTheyAnnounce) {
    vtoken::VToken token = Plug();
    EXPECT_EQ(0, InProcess([&token] {
        Checks c("refusals");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        std::vector<uint32_t> announced;
        g_announced = &announced;
        SetSlotEventSink(Record, nullptr);
        CK_SESSION_HANDLE rw = OpenSession(kSlot);
        // Stays open during all the cases, as the SO case needs a read-only session beside the one
        // that logs in.
        CK_SESSION_HANDLE ro = OpenSession(kSlot, CKF_SERIAL_SESSION);
        struct Case {
            const char* name;
            CK_USER_TYPE who;
            const char* pin;
            CK_RV rv;
            std::vector<uint32_t> announced;
            // Whether a VERIFY command is expected at the token. The PIN of 3 characters must be
            // turned away before that, so it uses up none of the token's tries.
            bool reachesToken;
        };
        const Case cases[] = {
            {"context specific", CKU_CONTEXT_SPECIFIC, kUserPin, CKR_FUNCTION_NOT_SUPPORTED, {}, false},
            {"user type 3", 3, kUserPin, CKR_ARGUMENTS_BAD, {}, false},
            {"SO beside a read-only session", CKU_SO, kSoPin, CKR_SESSION_READ_ONLY_EXISTS, {}, false},
            {"PIN of 3 characters", CKU_USER, "123", CKR_GENERAL_ERROR, {}, false},
            {"wrong PIN", CKU_USER, "654321", CKR_PIN_INCORRECT, {kEvPinChanged}, true},
        };
        for (const Case& k : cases) {
            // Announcements and trace are both emptied for each case; what an earlier case left
            // would otherwise count for this one.
            announced.clear();
            token.ClearTrace();
            // The SO logs in through rw, so the refusal is due to the other, read-only session and
            // not to the one used.
            c.Rv(__LINE__, k.name, k.rv, Login(k.who == CKU_SO ? rw : ro, k.who, k.pin));
            c.True(__LINE__, std::string(k.name) + ": announcements", announced == k.announced);
            c.True(__LINE__, std::string(k.name) + ": token", VerifiedPin(token) == k.reachesToken);
            c.True(__LINE__, std::string(k.name) + ": state", StateOf(rw) == CKS_RW_PUBLIC_SESSION);
        }
        // The token locks the PIN after its tries: the login says so and announces it.
        announced.clear();
        // The token is told to answer the next command that starts with 00 20 with status 6983.
        // The PIN given is the right one, so the refusal comes from that status alone and no real
        // tries have to be spent.
        token.AnswerNext(0x6983, "00 20");
        P11_EXPECT_RV(c, CKR_PIN_LOCKED, Login(rw, CKU_USER, kUserPin));
        // Compares the whole list: the lock is announced once, and no PIN change along with it.
        P11_EXPECT(c, announced == std::vector<uint32_t>{kEvLoginLocked});
        return c.Failures();
    }));
}

class ThreadTest : public TokenTest {};

// Eight workers make 20 rounds each, 160 searches in all, while another thread keeps opening and
// closing sessions of the same slot.
TEST_F(ThreadTest, SessionsOfManyThreads) {
    Plug();
    EXPECT_EQ(0, InProcess([] {
        Checks c("threads");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_SESSION_HANDLE setup = OpenSession(kSlot);
        // Token objects made before the threads start, so each worker can count on finding at
        // least these four.
        for (int i = 0; i < 4; ++i) P11_EXPECT(c, CreateData(setup, "shared " + std::to_string(i), true, false));
        constexpr int kWorkers = 8, kRounds = 20;
        std::atomic<int> failures{0};
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kWorkers; ++t) {
            threads.emplace_back([&failures] {
                CK_SESSION_HANDLE s = OpenSession(kSlot, CKF_SERIAL_SESSION);
                // A worker without a session counts a failure and skips its rounds, so no later
                // call hides the first cause.
                if (!s) ++failures;
                for (int r = 0; r < kRounds && s; ++r) {
                    CK_RV rv = CKR_OK;
                    std::vector<CK_OBJECT_HANDLE> all = FindAll(s, {}, 3, &rv);
                    if (rv != CKR_OK || all.size() < 4) ++failures;
                    // Each object found must have a label that begins with the 7 characters
                    // "shared ", so a wrong or unreadable label from a clash between threads is
                    // counted.
                    for (CK_OBJECT_HANDLE h : all)
                        if (LabelOf(s, h).compare(0, 7, "shared ") != 0) ++failures;
                    CK_BYTE bytes[16];
                    if (P11()->C_GenerateRandom(s, bytes, sizeof bytes) != CKR_OK) ++failures;
                }
                if (P11()->C_CloseSession(s) != CKR_OK) ++failures;
            });
        }
        std::thread churn([&failures, &done] {
            while (!done) {
                CK_SESSION_HANDLE s = OpenSession(kSlot);
                if (!s || P11()->C_CloseSession(s) != CKR_OK) ++failures;
            }
        });
        // The workers are joined before done is set, so the churn goes on for as long as they run;
        // set earlier, it could end before the first search.
        for (std::thread& t : threads) t.join();
        done = true;
        churn.join();
        P11_EXPECT(c, failures.load() == 0);
        return c.Failures();
    }));
}

}  // namespace
