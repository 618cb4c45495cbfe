// The PKCS#11 functions that need no token: argument checks, the codes before and after C_Initialize, library
// information, the functions with fixed results, initialisation arguments, forked children and slot-event
// waits without events. Each scenario runs in a process of its own, as a fresh application would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "env_process.h"
#include "model/images.h"
#include "p11_token_fixture.h"

namespace {

using namespace p11test;
using p11test::Checks;
using p11test::InProcess;
using p11test::P11;
using p11test::StartLibrary;
using p11test::TokenTest;

// One call and its two expected codes. The same row runs twice in one process, so a call must not
// leave behind state that changes the answer of another row.
struct CodeCase {
    const char* name;
    // Stored as a callable because the library call has to happen when the row is checked, not
    // when the table is built.
    std::function<CK_RV()> call;
    CK_RV before;  // before C_Initialize
    CK_RV after;   // after it, with no token present
};

// Output targets and inputs for the calls in the table. Being globals, they can be used by lambdas
// that capture nothing. Only the return codes of the table calls are compared, not what is written
// here.
CK_SLOT_ID g_slot;
CK_ULONG g_count;
CK_SESSION_HANDLE g_session;
// Also serves as a non-NULL pointer where the library demands NULL, as in C_Finalize and the
// reserved argument of C_WaitForSlotEvent.
CK_BYTE g_bytes[32];
CK_INFO g_info;
CK_SLOT_INFO g_slotInfo;
CK_TOKEN_INFO g_tokenInfo;
CK_SESSION_INFO g_sessionInfo;
CK_MECHANISM_INFO g_mechInfo;
CK_ATTRIBUTE g_attr = {CKA_CLASS, nullptr, 0};
// The calls pass length 6, which leaves out the terminating NUL.
CK_BYTE g_pin[] = "123456";
CK_BYTE g_label[32];

// The two codes of a row show the order of the checks inside a function. C_GetSlotList with a NULL
// count answers CKR_CRYPTOKI_NOT_INITIALIZED before and CKR_ARGUMENTS_BAD after, so it looks at
// the registration first. C_GetTokenInfo with NULL answers CKR_ARGUMENTS_BAD both times, so there
// the argument comes first. Functions that take a session answer CKR_SESSION_HANDLE_INVALID even
// before C_Initialize, as no handle can be valid then.
const std::vector<CodeCase>& Cases() {
    // Some codes are easy to mistake for errors in the table. C_GetSlotInfo succeeds for a slot
    // without a device, even before C_Initialize. C_FindObjects accepts a NULL count if the
    // maximum is 0. C_WaitForSlotEvent answers CKR_CANT_LOCK before registration, because the
    // process has no event semaphore yet.
    static const std::vector<CodeCase> cases = {
        {"GetInfo", [] { return P11()->C_GetInfo(&g_info); }, CKR_OK, CKR_OK},
        {"GetInfo NULL", [] { return P11()->C_GetInfo(nullptr); }, CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"GetSlotList", [] { return P11()->C_GetSlotList(CK_FALSE, nullptr, &g_count); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_OK},
        {"GetSlotList NULL count", [] { return P11()->C_GetSlotList(CK_TRUE, &g_slot, nullptr); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
        {"GetSlotInfo of no device", [] { return P11()->C_GetSlotInfo(1, &g_slotInfo); }, CKR_OK, CKR_OK},
        {"GetSlotInfo NULL", [] { return P11()->C_GetSlotInfo(1, nullptr); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"GetTokenInfo", [] { return P11()->C_GetTokenInfo(1, &g_tokenInfo); }, CKR_CRYPTOKI_NOT_INITIALIZED,
         CKR_SLOT_ID_INVALID},
        {"GetTokenInfo NULL", [] { return P11()->C_GetTokenInfo(1, nullptr); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"GetMechanismList", [] { return P11()->C_GetMechanismList(1, nullptr, &g_count); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SLOT_ID_INVALID},
        {"GetMechanismList NULL count", [] { return P11()->C_GetMechanismList(1, nullptr, nullptr); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"GetMechanismInfo", [] { return P11()->C_GetMechanismInfo(1, CKM_RSA_PKCS, &g_mechInfo); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SLOT_ID_INVALID},
        {"InitToken", [] { return P11()->C_InitToken(1, g_pin, 6, g_label); }, CKR_CRYPTOKI_NOT_INITIALIZED,
         CKR_SLOT_ID_INVALID},
        {"InitToken NULL PIN", [] { return P11()->C_InitToken(1, nullptr, 6, g_label); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"InitToken NULL label", [] { return P11()->C_InitToken(1, g_pin, 6, nullptr); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"OpenSession",
         [] { return P11()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &g_session); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SLOT_ID_INVALID},
        {"OpenSession without CKF_SERIAL_SESSION",
         [] { return P11()->C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &g_session); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"OpenSession NULL handle",
         [] { return P11()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"CloseAllSessions", [] { return P11()->C_CloseAllSessions(1); }, CKR_CRYPTOKI_NOT_INITIALIZED,
         CKR_SLOT_ID_INVALID},
        {"CloseSession of no session", [] { return P11()->C_CloseSession(77); }, CKR_SESSION_HANDLE_INVALID,
         CKR_SESSION_HANDLE_INVALID},
        {"GetSessionInfo of no session", [] { return P11()->C_GetSessionInfo(77, &g_sessionInfo); },
         CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID},
        {"GetSessionInfo NULL", [] { return P11()->C_GetSessionInfo(77, nullptr); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"Login of no session", [] { return P11()->C_Login(77, CKU_USER, g_pin, 6); },
         CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID},
        {"Login NULL PIN with a length", [] { return P11()->C_Login(77, CKU_USER, nullptr, 6); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"InitPIN of session 0", [] { return P11()->C_InitPIN(0, g_pin, 6); }, CKR_SESSION_HANDLE_INVALID,
         CKR_SESSION_HANDLE_INVALID},
        {"InitPIN NULL PIN", [] { return P11()->C_InitPIN(77, nullptr, 6); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"SetPIN NULL new PIN", [] { return P11()->C_SetPIN(77, g_pin, 6, nullptr, 6); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"CreateObject NULL template", [] { return P11()->C_CreateObject(77, nullptr, 1, &g_session); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"CreateObject NULL handle", [] { return P11()->C_CreateObject(77, &g_attr, 1, nullptr); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"GetAttributeValue NULL template", [] { return P11()->C_GetAttributeValue(77, 1, nullptr, 1); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"SetAttributeValue NULL template", [] { return P11()->C_SetAttributeValue(77, 1, nullptr, 2); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"FindObjectsInit NULL template", [] { return P11()->C_FindObjectsInit(77, nullptr, 1); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"FindObjects, maximum 0, NULL count", [] { return P11()->C_FindObjects(77, &g_session, 0, nullptr); },
         CKR_OK, CKR_OK},
        {"FindObjects, maximum 1, NULL count", [] { return P11()->C_FindObjects(77, &g_session, 1, nullptr); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"FindObjectsFinal of no session", [] { return P11()->C_FindObjectsFinal(77); },
         CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID},
        {"GenerateRandom NULL buffer", [] { return P11()->C_GenerateRandom(77, nullptr, 8); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"GenerateRandom length 0", [] { return P11()->C_GenerateRandom(77, g_bytes, 0); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"GenerateRandom of no session", [] { return P11()->C_GenerateRandom(77, g_bytes, 8); },
         CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID},
        {"WaitForSlotEvent, nothing pending",
         [] { return P11()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &g_slot, nullptr); }, CKR_CANT_LOCK,
         CKR_NO_EVENT},
        {"WaitForSlotEvent flags 2", [] { return P11()->C_WaitForSlotEvent(2, &g_slot, nullptr); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"WaitForSlotEvent pReserved", [] { return P11()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &g_slot, g_bytes); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"WaitForSlotEvent NULL slot", [] { return P11()->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"Finalize with an argument", [] { return P11()->C_Finalize(g_bytes); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        // Not offered; none reads its arguments.
        {"CopyObject", [] { return P11()->C_CopyObject(77, 1, nullptr, 3, nullptr); },
         CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED},
        {"GetObjectSize", [] { return P11()->C_GetObjectSize(77, 1, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED,
         CKR_FUNCTION_NOT_SUPPORTED},
        {"WrapKey", [] { return P11()->C_WrapKey(77, nullptr, 1, 2, nullptr, nullptr); },
         CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED},
        {"UnwrapKey", [] { return P11()->C_UnwrapKey(77, nullptr, 1, nullptr, 4, nullptr, 2, nullptr); },
         CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED},
        {"DeriveKey", [] { return P11()->C_DeriveKey(0, nullptr, 0, nullptr, 5, nullptr); },
         CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED},
        {"DigestKey", [] { return P11()->C_DigestKey(0, 0); }, CKR_FUNCTION_NOT_SUPPORTED,
         CKR_FUNCTION_NOT_SUPPORTED},
        {"GetOperationState", [] { return P11()->C_GetOperationState(0, nullptr, nullptr); },
         CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED},
        {"SetOperationState", [] { return P11()->C_SetOperationState(0, nullptr, 9, 0, 0); },
         CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED},
        {"DecryptVerifyUpdate", [] { return P11()->C_DecryptVerifyUpdate(0, nullptr, 1, nullptr, nullptr); },
         CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED},
        {"GetFunctionStatus", [] { return P11()->C_GetFunctionStatus(0); }, CKR_FUNCTION_NOT_SUPPORTED,
         CKR_FUNCTION_NOT_SUPPORTED},
        {"CancelFunction", [] { return P11()->C_CancelFunction(0); }, CKR_FUNCTION_NOT_SUPPORTED,
         CKR_FUNCTION_NOT_SUPPORTED},
        {"SeedRandom", [] { return P11()->C_SeedRandom(0, nullptr, 3); }, CKR_OK, CKR_OK},
    };
    // The vector is static, so the reference stays valid and both passes walk the same rows.
    return cases;
}

// Adds nothing to the fixture; it only gives these tests a group name of their own.
class GeneralTest : public TokenTest {};

TEST_F(GeneralTest, CodesBeforeAndAfterInitialize) {
    // Checked before the fork, because every scenario calls through this pointer.
    ASSERT_NE(nullptr, P11());
    // The scenario returns its number of failed checks as the result of the process, so 0 means
    // that all of them held.
    EXPECT_EQ(0, InProcess([] {
        Checks checks("codes");
        // All rows share this one source line, so the case name in the message is what identifies
        // a failing row.
        for (const CodeCase& c : Cases()) checks.Rv(__LINE__, std::string(c.name) + ", before", c.before, c.call());
        P11_EXPECT_RV(checks, CKR_OK, P11()->C_Initialize(nullptr));
        // Slot id 1 is valid in form but has no device, so the calls that got past their argument
        // checks now end in CKR_SLOT_ID_INVALID. The row that passes an argument to C_Finalize is
        // refused and does not disturb the rows after it.
        for (const CodeCase& c : Cases()) checks.Rv(__LINE__, std::string(c.name) + ", after", c.after, c.call());
        // The registration lasts until the process ends: C_Finalize releases nothing.
        P11_EXPECT_RV(checks, CKR_CRYPTOKI_ALREADY_INITIALIZED, P11()->C_Initialize(nullptr));
        P11_EXPECT_RV(checks, CKR_OK, P11()->C_Finalize(nullptr));
        P11_EXPECT_RV(checks, CKR_CRYPTOKI_ALREADY_INITIALIZED, P11()->C_Initialize(nullptr));
        // The slot list still answers after C_Finalize, which confirms that the process has stayed
        // registered.
        P11_EXPECT_RV(checks, CKR_OK, P11()->C_GetSlotList(CK_FALSE, nullptr, &g_count));
        return checks.Failures();
    }));
}

// Runs in the test process itself: both functions answer without C_Initialize, so no registration
// is left behind for the other tests.
TEST_F(GeneralTest, InfoAndSlotInfoOfNoDevice) {
    CK_INFO info;
    // The fill pattern makes a field that the library forgets to write show up as 0xEE instead of
    // a plausible zero.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(CKR_OK, P11()->C_GetInfo(&info));
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_EQ(20, info.cryptokiVersion.minor);
    EXPECT_EQ(1, info.libraryVersion.major);
    EXPECT_EQ(20, info.libraryVersion.minor);
    EXPECT_EQ(0u, info.flags);
    // PKCS#11 text fields are padded with blanks and have no terminating NUL, so the strings are
    // built from exactly 32 bytes and the padding is compared too.
    EXPECT_EQ(std::string("Corvane Technologies Co., Ltd.  "),
              std::string(reinterpret_cast<char*>(info.manufacturerID), 32));
    EXPECT_EQ(std::string("Quorivant PKCS#11 Library.      "),
              std::string(reinterpret_cast<char*>(info.libraryDescription), 32));

    // A slot id that no device answers for: the whole structure is written, blank, without a token.
    CK_SLOT_INFO slot;
    std::memset(&slot, 0xEE, sizeof slot);
    ASSERT_EQ(CKR_OK, P11()->C_GetSlotInfo(7, &slot));
    EXPECT_EQ(std::string(64, ' '), std::string(reinterpret_cast<char*>(slot.slotDescription), 64));
    EXPECT_EQ(std::string(32, ' '), std::string(reinterpret_cast<char*>(slot.manufacturerID), 32));
    // An exact comparison, so it also proves that CKF_TOKEN_PRESENT is not set.
    EXPECT_EQ(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, slot.flags);
    EXPECT_EQ(1, slot.hardwareVersion.major);
    // The expected 0 differs from the fill pattern, so this shows that the last version field was
    // written as well.
    EXPECT_EQ(0, slot.firmwareVersion.minor);
}

// C_Initialize ignores its argument: the library always locks with its own mutexes, and the callbacks an
// application offers are never called.
std::atomic<int>* g_callbacks;
// Counts the call and reports success through the comma operator. It sets no handle, as it is
// expected never to run.
CK_RV CountCreate(CK_VOID_PTR_PTR) { return ++*g_callbacks, CKR_OK; }
// One function serves for destroy, lock and unlock, which share a signature; the test needs only
// the total.
CK_RV CountMutex(CK_VOID_PTR) { return ++*g_callbacks, CKR_OK; }

TEST_F(GeneralTest, InitializeArgumentsChangeNothing) {
    // The counter lives in memory shared between processes. The scenarios run in children, and an
    // ordinary global would be incremented only in the child's own copy, so the check at the end
    // would pass whatever happened.
    g_callbacks = testfork::SharedBlock<std::atomic<int>>();
    ASSERT_NE(nullptr, g_callbacks);
    CK_C_INITIALIZE_ARGS osLocking = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    // Callbacks with flags 0 are the form in which an application asks the library to use exactly
    // these functions, so this is the strongest case for a call to happen.
    CK_C_INITIALIZE_ARGS callbacks = {CountCreate, CountMutex, CountMutex, CountMutex, 0, nullptr};
    // The cast gives the list one element type; a bare nullptr beside two pointers would not
    // compile.
    for (CK_C_INITIALIZE_ARGS* args : {static_cast<CK_C_INITIALIZE_ARGS*>(nullptr), &osLocking, &callbacks}) {
        // A new process for each argument is needed because a registration lasts as long as its
        // process, so a second C_Initialize here would be refused.
        EXPECT_EQ(0, InProcess([args] {
            Checks checks("initialise");
            P11_EXPECT_RV(checks, CKR_OK, P11()->C_Initialize(args));
            CK_SLOT_ID slots[4];
            // Goes in as the room in slots. With no token present the list is empty, so four
            // entries are enough.
            CK_ULONG n = 4;
            P11_EXPECT_RV(checks, CKR_OK, P11()->C_GetSlotList(CK_TRUE, slots, &n));
            return checks.Failures();
        })) << (args ? "with arguments" : "NULL");
    }
    // Read after all three children have ended, so the total covers their whole lives, process
    // exit included.
    EXPECT_EQ(0, g_callbacks->load());
}

TEST_F(GeneralTest, ForkedChildInitialisesOnItsOwn) {
    EXPECT_EQ(0, InProcess([] {
        Checks checks("parent");
        P11_EXPECT_RV(checks, CKR_OK, P11()->C_Initialize(nullptr));
        // The library's threads are up and blocked before the fork, so the child inherits no lock held mid-way.
        P11_EXPECT(checks, envtest::OtherThreadsAsleep());
        // A fork from inside the scenario: this child starts with a copy of the parent's
        // initialised library in its memory.
        int child = InProcess([] {
            Checks inChild("child");
            CK_ULONG n = 0;
            // The copied state must not count as a registration, because that belongs to the
            // process that made it.
            P11_EXPECT_RV(inChild, CKR_CRYPTOKI_NOT_INITIALIZED, P11()->C_GetSlotList(CK_FALSE, nullptr, &n));
            // CKR_OK and not CKR_CRYPTOKI_ALREADY_INITIALIZED: the child registers afresh over the
            // state it inherited.
            P11_EXPECT_RV(inChild, CKR_OK, P11()->C_Initialize(nullptr));
            P11_EXPECT_RV(inChild, CKR_OK, P11()->C_GetSlotList(CK_FALSE, nullptr, &n));
            // An unregistered process would get CKR_CANT_LOCK here, so CKR_NO_EVENT shows that the
            // child has an event semaphore of its own.
            P11_EXPECT_RV(inChild, CKR_NO_EVENT, P11()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &g_slot, nullptr));
            return inChild.Failures();
        });
        P11_EXPECT(checks, child == 0);
        // The parent's registration is untouched by the child's.
        CK_ULONG n = 0;
        // Asked after the child has ended, so that anything its exit removed from the parent would
        // be noticed.
        P11_EXPECT_RV(checks, CKR_OK, P11()->C_GetSlotList(CK_FALSE, nullptr, &n));
        P11_EXPECT_RV(checks, CKR_CRYPTOKI_ALREADY_INITIALIZED, P11()->C_Initialize(nullptr));
        return checks.Failures();
    }));
}

// ---- slot events with tokens coming and going ----

struct Stage {
    // Moves only forward: 0 at the start, 1 when the waiter is registered and has seen no event, 2
    // when it has taken both arrivals. It keeps the processes in step without fixed sleeps.
    std::atomic<int> stage{0};
};

class EventTest : public TokenTest {};

TEST_F(EventTest, OneEventPerSlotIdLowestFirst) {
    // Has to be shared memory, since the waiter sets the stage in one process while this test and
    // the other application read it in theirs.
    Stage* shared = testfork::SharedBlock<Stage>();
    ASSERT_NE(nullptr, shared);
    Children children;
    pid_t waiter = children.Spawn([shared] {
        Checks c("waiter");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary(0));
        // 99 is not a slot id in use, so the check after the call shows that CKR_NO_EVENT leaves
        // the output alone.
        CK_SLOT_ID slot = 99;
        P11_EXPECT_RV(c, CKR_NO_EVENT, P11()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
        P11_EXPECT(c, slot == 99);
        // Set only after the call that expects no event. If the token were plugged earlier, that
        // call could already find the arrival.
        shared->stage = 1;
        // Blocks until the token is plugged; then one slot id per call.
        P11_EXPECT_RV(c, CKR_OK, P11()->C_WaitForSlotEvent(0, &slot, nullptr));
        // The image holds applications 1 and 2, which become slot ids 1 and 2. One plug therefore
        // gives two events, and each call takes one.
        P11_EXPECT(c, slot == 1);
        P11_EXPECT_RV(c, CKR_OK, P11()->C_WaitForSlotEvent(0, &slot, nullptr));
        P11_EXPECT(c, slot == 2);
        // Shows that the two calls used up all pending events; one left over would be mistaken for
        // the removal below.
        P11_EXPECT_RV(c, CKR_NO_EVENT, P11()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
        // Tells the test that it may unplug. The next wait blocks until it does.
        shared->stage = 2;
        // The removal: both ids again, lowest first.
        P11_EXPECT_RV(c, CKR_OK, P11()->C_WaitForSlotEvent(0, &slot, nullptr));
        P11_EXPECT(c, slot == 1);
        P11_EXPECT_RV(c, CKR_OK, P11()->C_WaitForSlotEvent(0, &slot, nullptr));
        P11_EXPECT(c, slot == 2);
        // Starts at 5 so that the 0 expected after the removal must have been written by the call.
        CK_ULONG n = 5;
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetSlotList(CK_FALSE, nullptr, &n));
        P11_EXPECT(c, n == 0);
        return c.Failures();
    });
    // Another application runs beside it the whole time.
    pid_t other = children.Spawn([shared] {
        // This process never asks for events. It is there to show that a second registered
        // application does not take any away from the waiter.
        Checks c("other");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary(0));
        // Its limit of 60 seconds is longer than the 30 seconds the test allows for each stage, so
        // it does not leave early while the waiter is still on time.
        testfork::WaitFor([shared] { return shared->stage.load() >= 2; }, 60000);
        return c.Failures();
    });
    // Plugging has to wait for stage 1, or the token could be there before the waiter's first
    // call.
    ASSERT_TRUE(testfork::WaitFor([shared] { return shared->stage.load() >= 1; }, 30000));
    vtoken::model::ImageLayout layout;
    layout.apps = {{0, 1, "FIRST"}, {1, 2, "SECOND"}};
    vtoken::VToken token = Plug(vtoken::model::PreparedImage(layout));
    // Both arrivals must be taken before the unplug. A change is found by comparing the slot table
    // with an earlier state, so a token that came and went in between could leave nothing to
    // report.
    ASSERT_TRUE(testfork::WaitFor([shared] { return shared->stage.load() >= 2; }, 30000));
    token.Unplug();
    // The waiter's result carries the checks made in its process, including those on the removal.
    EXPECT_EQ(0, children.Wait(waiter, 30000));
    EXPECT_EQ(0, children.Wait(other, 30000));
}

}  // namespace
