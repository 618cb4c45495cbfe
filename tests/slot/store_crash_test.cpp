// Write-backs that fail or lose power at each UPDATE BINARY, and writers killed while the token holds an
// answer. Afterwards the token's store files follow every rule, what was reported made is there, what was
// reported destroyed is gone, and nothing else changed but the object of the interrupted call.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "store_fixture.h"
#include "test_support/fork_helpers.h"

using namespace storetest;

namespace {

// The objects of the base image: two public, one private.
const char* const kKeep = "keep";
const char* const kVictim = "victim";
const char* const kSecret = "secret";

struct Op {
    const char* name;
    // Runs the operation on the view; victim and secret are their handles.
    std::function<CK_RV(SlotView&, CK_ULONG victim, CK_ULONG secret)> run;
    // What the object labels may be after the call: made (reported success) or not.
    std::set<std::string> made;
    std::vector<std::set<std::string>> notMade;  // each a possible outcome
    std::string madeLabel;                       // header label after success ("" when untouched)
};

std::vector<Op> Ops() {
    const std::set<std::string> base = {kKeep, kVictim, kSecret};
    return {
        {"add a public object",
         [](SlotView& v, CK_ULONG, CK_ULONG) { return v.Create(NewData(false, "new")); },
         {kKeep, kVictim, kSecret, "new"},
         {base, {kKeep, kVictim, kSecret, "new"}},
         ""},
        {"add a private object",
         [](SlotView& v, CK_ULONG, CK_ULONG) { return v.Create(NewData(true, "new secret", 40)); },
         {kKeep, kVictim, kSecret, "new secret"},
         {base, {kKeep, kVictim, kSecret, "new secret"}},
         ""},
        {"rewrite a public object",
         [](SlotView& v, CK_ULONG victim, CK_ULONG) { return v.Relabel(victim, "victim rewritten"); },
         {kKeep, "victim rewritten", kSecret},
         {base, {kKeep, "victim rewritten", kSecret}},
         ""},
        {"rewrite a private object",
         [](SlotView& v, CK_ULONG, CK_ULONG secret) { return v.Relabel(secret, "secret rewritten"); },
         {kKeep, kVictim, "secret rewritten"},
         {base, {kKeep, kVictim, "secret rewritten"}},
         ""},
        {"delete a public object",
         [](SlotView& v, CK_ULONG victim, CK_ULONG) { return v.Destroy(victim); },
         {kKeep, kSecret},
         {base, {kKeep, kSecret}},
         ""},
        {"set the label",
         [](SlotView& v, CK_ULONG, CK_ULONG) { return v.store().SetLabel("after the crash"); },
         base,
         {base},
         "after the crash"},
    };
}

enum class Fault { kFail, kCutBefore, kCutAfter };
const char* Name(Fault f) { return f == Fault::kFail ? "fails" : f == Fault::kCutBefore ? "cut before" : "cut after"; }

std::set<std::string> LabelsOf(const SavedStore& s) {
    std::set<std::string> labels;
    for (const auto& r : s.records) labels.insert(LabelOf(r.second));
    return labels;
}

std::string HeaderLabel(const TokenState& state) {
    const std::vector<uint8_t> info = FileOf(state, "A001");
    std::string label(info.begin() + 10, info.begin() + 42);
    return label.substr(0, label.find_last_not_of(' ') + 1);
}

class StoreCrashTest : public StoreTest {
protected:
    // The base token: the three objects written through the store.
    TokenState Base(CK_ULONG* victim, CK_ULONG* secret) {
        vtoken::VToken token = Plug(StoreImage());
        {
            SlotView view(token);
            EXPECT_EQ(CKR_OK, view.Open());
            EXPECT_EQ(CKR_OK, view.Create(NewData(false, kKeep)));
            EXPECT_EQ(CKR_OK, view.Create(NewData(false, kVictim), victim));
            EXPECT_EQ(CKR_OK, view.Create(NewData(true, kSecret), secret));
        }
        TokenState state = Saved(token);
        token.Unplug();
        return state;
    }

    // The number of UPDATE BINARY commands of the operation when nothing goes wrong.
    uint32_t UpdatesOf(const TokenState& base, const Op& op, CK_ULONG victim, CK_ULONG secret) {
        vtoken::VToken token = Plug(base);
        uint32_t updates = 0;
        {
            SlotView view(token);
            EXPECT_EQ(CKR_OK, view.Open());
            token.ClearTrace();
            EXPECT_EQ(CKR_OK, op.run(view, victim, secret)) << op.name;
            for (const std::string& a : token.Apdus()) updates += a.compare(0, 5, "80 D6") == 0;
        }
        token.Unplug();
        EXPECT_GT(updates, 0u) << op.name;
        return updates;
    }

    // What a fresh process finds on a token with the state, and the same from the files themselves.
    void CheckReopened(const TokenState& state, const Op& op, CK_RV rv) {
        const SavedStore files = ReadSaved(state);
        ASSERT_EQ("", files.fault);
        const std::set<std::string> found = LabelsOf(files);
        const std::string label = HeaderLabel(state);
        if (rv == CKR_OK) {
            EXPECT_EQ(op.made, found);
            if (!op.madeLabel.empty()) {
                EXPECT_EQ(op.madeLabel, label);
            }
        } else {
            bool allowed = false;
            for (const auto& outcome : op.notMade) allowed |= outcome == found;
            EXPECT_TRUE(allowed) << "objects after a failed call: " << ::testing::PrintToString(found);
            EXPECT_TRUE(label == "store test" || label == op.madeLabel) << label;
        }
        vtoken::VToken again = Plug(state);
        SlotView fresh(again);
        ASSERT_EQ(CKR_OK, fresh.Open());
        EXPECT_EQ(found, fresh.Labels(true));
        again.Unplug();
    }
};

// Every UPDATE BINARY of each operation fails, loses power before it is carried out, or after.
TEST_F(StoreCrashTest, FailOrCutAtEveryUpdate) {
    CK_ULONG victim = 0, secret = 0;
    const TokenState base = Base(&victim, &secret);
    for (const Op& op : Ops()) {
        const uint32_t updates = UpdatesOf(base, op, victim, secret);
        for (uint32_t n = 1; n <= updates; ++n) {
            for (Fault fault : {Fault::kFail, Fault::kCutBefore, Fault::kCutAfter}) {
                SCOPED_TRACE(std::string(op.name) + ", update " + std::to_string(n) + " " + Name(fault));
                vtoken::VToken token = Plug(base);
                CK_RV rv;
                {
                    SlotView view(token);
                    ASSERT_EQ(CKR_OK, view.Open());
                    vtoken::FaultSpec f;
                    f.kind = fault == Fault::kFail       ? vtoken::FaultKind::kStatusWord
                             : fault == Fault::kCutBefore ? vtoken::FaultKind::kPullMidExchange
                                                          : vtoken::FaultKind::kPullAfterApply;
                    f.value = 0x6581;
                    f.match = "80 D6";
                    f.skip = n - 1;
                    ASSERT_TRUE(token.Inject(f));
                    rv = op.run(view, victim, secret);
                    EXPECT_NE(CKR_OK, rv);
                }
                CheckReopened(Saved(token), op, rv);
                token.Unplug();
            }
        }
    }
}

// A writer killed while the token holds the answer to its Nth UPDATE BINARY: the token keeps what that
// command did, and a process that had the copies current before sees only what the token holds.
TEST_F(StoreCrashTest, WriterKilledInAHeldWriteBack) {
    CK_ULONG victim = 0, secret = 0;
    const TokenState base = Base(&victim, &secret);
    for (const Op& op : Ops()) {
        const uint32_t updates = UpdatesOf(base, op, victim, secret);
        for (uint32_t n = 1; n <= updates; ++n) {
            SCOPED_TRACE(std::string(op.name) + ", update " + std::to_string(n) + " held");
            vtoken::VToken token = Plug(base);
            int go[2];
            ASSERT_EQ(0, pipe(go));
            // The writer is forked before this process attaches any copy.
            pid_t writer = testfork::Spawn([&]() -> int {
                char c;
                if (read(go[0], &c, 1) != 1) return 10;
                SlotView view(token);
                if (view.Open() != CKR_OK) return 11;
                if (!token.HoldAnswer("80 D6", n - 1)) return 12;
                op.run(view, victim, secret);
                return 13;  // the answer was never held
            });
            SlotView observer(token);
            ASSERT_EQ(CKR_OK, observer.Open());
            const std::set<std::string> before = observer.Labels(true);
            ASSERT_EQ(1, write(go[1], "x", 1));
            ASSERT_TRUE(testfork::WaitFor([&] { return token.HeldTransfers() > 0; }, 10000));
            kill(writer, SIGKILL);
            EXPECT_EQ(128 + SIGKILL, testfork::Wait(writer));
            close(go[0]);
            close(go[1]);

            const TokenState state = Saved(token);
            const SavedStore files = ReadSaved(state);
            ASSERT_EQ("", files.fault);
            const std::set<std::string> onToken = LabelsOf(files);
            EXPECT_TRUE(onToken == before || onToken == op.made) << ::testing::PrintToString(onToken);
            EXPECT_EQ(onToken, observer.Labels(true));
            CheckReopened(state, op, CKR_GENERAL_ERROR);
            token.Unplug();
        }
    }
}

}  // namespace
