// A process killed in the middle of writing a token object: the other processes go on, and the token keeps
// every object written before, the interrupted one whole or not at all, also after a re-plug and a restart
// of the bus from the token's saved state.
#include <signal.h>

#include <atomic>
#include <set>
#include <string>

#include "p11_token_fixture.h"

namespace {

using namespace p11test;

struct Shared {
    std::atomic<int> stage{0};
    std::atomic<int> survivorReady{0};
};

std::set<std::string> Labels(CK_SESSION_HANDLE s) {
    std::set<std::string> labels;
    for (CK_OBJECT_HANDLE h : FindAll(s, {})) labels.insert(LabelOf(s, h));
    return labels;
}

class CrashTest : public TokenTest {};

TEST_F(CrashTest, KilledWriterLeavesTheStoreWhole) {
    vtoken::VToken token = Plug();
    Shared* shared = testfork::SharedBlock<Shared>();
    ASSERT_NE(nullptr, shared);
    Children children;
    pid_t victim = children.Spawn([shared] {
        if (StartLibrary() != CKR_OK) return 1;
        CK_SESSION_HANDLE s = OpenSession(kSlot);
        if (!CreateData(s, "a1", true, false) || !CreateData(s, "a2", true, false)) return 1;
        shared->stage = 1;
        testfork::WaitFor([shared] { return shared->stage.load() >= 2; });
        CreateData(s, "interrupted", true, false);  // its write is held; the process is killed meanwhile
        return 0;
    });
    pid_t survivor = children.Spawn([shared] {
        Checks c("survivor");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_SESSION_HANDLE s = OpenSession(kSlot);
        P11_EXPECT(c, CreateData(s, "b1", true, false) != 0);
        shared->survivorReady = 1;
        testfork::WaitFor([shared] { return shared->stage.load() >= 3; });
        // The killed process held the device; its lock went with it.
        P11_EXPECT(c, CreateData(s, "b2", true, false) != 0);
        std::set<std::string> labels = Labels(s);
        P11_EXPECT(c, labels.count("a1") && labels.count("a2") && labels.count("b1") && labels.count("b2"));
        return c.Failures();
    });
    ASSERT_TRUE(testfork::WaitFor([shared] { return shared->stage.load() >= 1 && shared->survivorReady.load(); }));
    // The token takes the next write at once but holds its answer until the writer's connection is gone.
    ASSERT_TRUE(token.HoldAnswer("80 D6"));
    shared->stage = 2;
    ASSERT_TRUE(testfork::WaitFor([&token] { return token.HeldTransfers() > 0; }));
    kill(victim, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, children.Wait(victim));
    token.ClearFaults();
    shared->stage = 3;
    EXPECT_EQ(0, children.Wait(survivor));

    // Re-plugged from the saved state into a restarted bus.
    const std::string dir = ::testing::TempDir() + "/crash-token";
    ASSERT_TRUE(token.Save(dir));
    token.Unplug();
    Bus().Stop();
    ASSERT_TRUE(Bus().Start());
    vtoken::TokenOptions options;
    options.stateDir = dir;
    ASSERT_TRUE(Bus().Plug(options).Valid());
    EXPECT_EQ(0, InProcess([] {
        Checks c("after restart");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_SESSION_HANDLE s = OpenSession(kSlot, CKF_SERIAL_SESSION);
        std::set<std::string> labels = Labels(s);
        for (const char* label : {"a1", "a2", "b1", "b2"}) c.True(__LINE__, label, labels.count(label) == 1);
        // The interrupted object, if it is there, is whole: its value reads back as written.
        for (CK_OBJECT_HANDLE h : FindAll(s, {})) {
            if (LabelOf(s, h) != "interrupted") continue;
            char value[64];
            CK_ATTRIBUTE attr = {CKA_VALUE, value, sizeof value};
            P11_EXPECT_RV(c, CKR_OK, P11()->C_GetAttributeValue(s, h, &attr, 1));
            P11_EXPECT(c, std::string(value, attr.ulValueLen) == "value of interrupted");
        }
        return c.Failures();
    }));
}

}  // namespace
