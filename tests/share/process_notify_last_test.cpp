// The last process to leave the channel learns it in the step that takes it off: a peer leaving at the same
// time cannot make both of them believe the other stays, and nobody joins while the last one clears up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "share/source/process_notify.h"
#include "test_support/fork_helpers.h"

namespace {

const char kBase[] = "{test-channel-last}_process_notify";

struct Scenario {
    std::atomic<int> stage{0};  // 1: the first child leaves; 2: the second child joins
    std::atomic<int> firstRegistered{0};
    std::atomic<int> firstRanLastOut{0};
    std::atomic<int> secondRegistered{0};
    std::atomic<int> secondRanLastOut{0};
};

void Mark(void* flag) {
    static_cast<std::atomic<int>*>(flag)->store(1);
}

struct ParentStep {
    Scenario* s;
    bool ran;
    bool joinedMeanwhile;
};

// While the parent, the last one, clears up, the second child is let go and must still be waiting.
void ParentLastOut(void* context) {
    ParentStep* step = static_cast<ParentStep*>(context);
    step->ran = true;
    step->s->stage = 2;
    step->joinedMeanwhile = testfork::WaitFor([&] { return step->s->secondRegistered.load() != 0; }, 500);
}

TEST(ProcessNotifyLastOut, RunsOnlyInTheProcessThatEmptiesTheRegistryAndNobodyJoinsMeanwhile) {
    Scenario* s = testfork::SharedBlock<Scenario>();
    ASSERT_NE(nullptr, s);
    // Children first: a process forked after it attached the registry may not attach one itself.
    pid_t first = testfork::Spawn([s] {
        CProcessNotify n;
        if (n.Init(kBase) != QV_PLAT_OK || n.StartListen() != QV_PLAT_OK) return 1;
        s->firstRegistered = 1;
        if (!testfork::WaitFor([s] { return s->stage.load() >= 1; })) return 2;
        n.Unregister(0, &Mark, &s->firstRanLastOut);
        n.Close();
        return 0;
    });
    pid_t second = testfork::Spawn([s] {
        if (!testfork::WaitFor([s] { return s->stage.load() >= 2; }, 60000)) return 1;
        CProcessNotify n;
        if (n.Init(kBase) != QV_PLAT_OK || n.StartListen() != QV_PLAT_OK) return 2;
        s->secondRegistered = 1;
        n.Unregister(0, &Mark, &s->secondRanLastOut);
        n.Close();
        return 0;
    });

    CProcessNotify n;
    ASSERT_EQ(QV_PLAT_OK, n.Init(kBase));
    ASSERT_EQ(QV_PLAT_OK, n.StartListen());
    ASSERT_TRUE(testfork::WaitFor([s] { return s->firstRegistered.load() != 0; }));
    s->stage = 1;
    EXPECT_EQ(0, testfork::Wait(first));
    EXPECT_EQ(0, s->firstRanLastOut.load()) << "left while the parent was still registered";

    ParentStep step{s, false, false};
    EXPECT_EQ(QV_PLAT_OK, n.Unregister(0, &ParentLastOut, &step));
    EXPECT_TRUE(step.ran);
    EXPECT_FALSE(step.joinedMeanwhile) << "a process registered while the last one cleared up";
    EXPECT_EQ(0, testfork::Wait(second));
    EXPECT_EQ(1, s->secondRanLastOut.load());
    n.Close();
}

}  // namespace
