// Placing blocks, write-back and the object operations of the store, against the virtual token.
#include <cstring>

#include "slot/slot_event.h"
#include "store_fixture.h"
#include "test_support/hex.h"

using namespace storetest;
using qvstore::kPrivateArea;
using qvstore::kPublicArea;
using qvtest::ToHex;

namespace {

// A data record of exactly 'length' bytes (at least 22).
std::vector<uint8_t> BlockOf(uint16_t id, size_t length) {
    return Record(id, {U32(CKA_CLASS, CKO_DATA), Text(CKA_LABEL, std::string(length - 22, 'b'))});
}

// Event messages sent while a recorder lives.
struct EventRecorder {
    struct Event {
        uint32_t code, value;
    };
    std::vector<Event> events;
    EventRecorder() { SetSlotEventSink(&Record, this); }
    ~EventRecorder() { SetSlotEventSink(nullptr, nullptr); }
    static void Record(void* self, uint32_t, uint32_t code, uint32_t value, const std::string&, const std::string&,
                       uint32_t) {
        static_cast<EventRecorder*>(self)->events.push_back({code, value});
    }
    std::string Codes() const {
        std::string s;
        for (const auto& e : events) s += (s.empty() ? "" : " ") + std::to_string(e.code) + ":" + std::to_string(e.value);
        return s;
    }
};

class StoreWriteTest : public StoreTest {};

TEST_F(StoreWriteTest, AddAndFlushWritesTheBlockThenThePublicDirectory) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open());
    token.ClearTrace();
    EventRecorder recorder;
    CK_ULONG handle = 0;
    ASSERT_EQ(CKR_OK, view.Create(NewData(false, "first"), &handle));
    EXPECT_EQ(1u, handle);

    const auto& blocks = view.store().GetObjBlockList(kPublicArea);
    ASSERT_EQ(1u, blocks.size());
    ASSERT_EQ(0u, blocks.begin()->first);
    const std::vector<uint8_t> block = blocks.begin()->second;
    std::vector<uint8_t> dir(240, 0);
    dir[2] = uint8_t(block.size());
    // A current copy is written without a read first; the header is not written.
    const std::vector<std::string> expected = {
        "00 A4 00 00 02 A0 02",
        "80 D6 00 00 " + ToHex({uint8_t(block.size())}) + " " + ToHex(block),
        "00 A4 00 00 02 A0 01",
        "80 D6 00 72 F0 " + ToHex(dir),
    };
    EXPECT_EQ(expected, token.Apdus());
    EXPECT_EQ("259:0 260:0 19:1", recorder.Codes());
    EXPECT_EQ(8192u - block.size(), view.store().GetFreeBytes(kPublicArea));

    // The writer reads what it wrote again, as every other process does.
    token.ClearTrace();
    EXPECT_EQ(std::set<std::string>{"first"}, view.Labels(false));
    const std::vector<std::string> reread = {
        "00 A4 00 00 02 A0 01", "80 B0 00 00 E8", "80 B0 00 E8 E8", "80 B0 01 D0 0A",
        "00 A4 00 00 02 A0 02", "80 B0 00 00 " + ToHex({uint8_t(block.size())}),
    };
    EXPECT_EQ(reread, token.Apdus());
    // And then nothing: its copies are current.
    token.ClearTrace();
    EXPECT_EQ(std::set<std::string>{"first"}, view.Labels(false));
    EXPECT_TRUE(token.Apdus().empty());
    EXPECT_EQ(CKR_OK, view.store().Flush());
    EXPECT_TRUE(token.Apdus().empty());
}

TEST_F(StoreWriteTest, FirstFitOverTheArea) {
    ImageOptions o;
    o.publicSize = 1000;
    vtoken::VToken token = Plug(StoreImage(o));
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open());
    CBuddyStore& store = view.store();
    struct Step {
        const char* name;
        bool add;        // else delete the block at 'at'
        size_t length;
        CK_RV rv;
        CK_ULONG at;
    };
    const Step steps[] = {
        {"100 bytes into the empty area", true, 100, CKR_OK, 0},
        {"200 bytes after it", true, 200, CKR_OK, 100},
        {"the block at offset 0 goes", false, 0, CKR_OK, 0},
        {"100 bytes fit the gap at the start", true, 100, CKR_OK, 0},
        {"101 bytes do not: after the last block", true, 101, CKR_OK, 300},
        {"one byte more than is free", true, 600, CKR_DEVICE_MEMORY, 0},
        {"exactly what is free, in one gap", true, 599, CKR_OK, 401},
        {"a full area", true, 22, CKR_DEVICE_MEMORY, 0},
        {"an offset that holds no block", false, 0, CKR_OBJECT_HANDLE_INVALID, 50},
    };
    uint16_t id = 1;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.add) {
            const std::vector<uint8_t> block = BlockOf(id++, s.length);
            CK_ULONG at = 0xFFFF;
            EXPECT_EQ(s.rv, store.AddObjBlock(CK_TRUE, block.data(), block.size(), &at));
            if (s.rv == CKR_OK) {
                EXPECT_EQ(s.at, at);
            }
        } else {
            EXPECT_EQ(s.rv, store.DeleteObjBlock(CK_TRUE, s.at));
        }
        EXPECT_EQ(CKR_OK, store.Flush());
    }
    EXPECT_EQ(0u, store.GetFreeBytes(kPublicArea));
    const SavedStore saved = ReadSaved(Saved(token));
    EXPECT_EQ("", saved.fault);
    EXPECT_EQ(4u, saved.records.size());
}

TEST_F(StoreWriteTest, DirectoryFullRefusesTheNextObjectAndKeepsTheOthers) {
    ImageOptions o;
    o.privateSize = 2000;
    vtoken::VToken token = Plug(StoreImage(o));
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open());
    for (int i = 0; i < 30; ++i) ASSERT_EQ(CKR_OK, view.Create(NewData(true, "p" + std::to_string(i), 4)));
    const uint32_t freeBefore = view.store().GetFreeBytes(kPrivateArea);
    EXPECT_GT(freeBefore, 100u);
    EXPECT_EQ(CKR_DEVICE_MEMORY, view.Create(NewData(true, "one too many", 4)));
    const SavedStore saved = ReadSaved(Saved(token));
    EXPECT_EQ("", saved.fault);
    EXPECT_EQ(30u, saved.records.size());
    EXPECT_EQ(30u, view.Labels(true).size());
}

// A rewrite places the new block where the token's directory covers nothing: the old block stays valid on
// the token until the directory that drops it is written, and a block that only fits over it is refused.
TEST_F(StoreWriteTest, RewriteNeverReusesTheOldBytesBeforeTheDirectoryIsWritten) {
    auto probe = NewData(false, "a", 70);
    ASSERT_EQ(CKR_OK, probe->SetObjId(1));
    CK_BYTE* bytes = nullptr;
    CK_ULONG length = 0;
    ASSERT_TRUE(probe->GetObjBlock(&bytes, &length, 0));
    // Room for four such blocks but 40 bytes.
    ImageOptions o;
    o.publicSize = 4 * length - 40;
    vtoken::VToken token = Plug(StoreImage(o));
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open());
    CK_ULONG a = 0, b = 0;
    ASSERT_EQ(CKR_OK, view.Create(NewData(false, "a", 70), &a));
    ASSERT_EQ(CKR_OK, view.Create(NewData(false, "b", 70), &b));

    // Same length: not over a's bytes at 0 but after b.
    token.ClearTrace();
    ASSERT_EQ(CKR_OK, view.Relabel(a, "A"));
    const std::vector<std::string> writes = ApdusFrom(token.Apdus(), "80 D6");
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ("80 D6 00 " + ToHex({uint8_t(2 * length)}), writes[0].substr(0, 11));
    EXPECT_EQ((std::set<std::string>{"A", "b"}), view.Labels(false));

    // 20 bytes longer: it would fit only over a's present bytes.
    token.ClearTrace();
    EXPECT_EQ(CKR_DEVICE_MEMORY, view.Relabel(a, "A" + std::string(20, 'x')));
    EXPECT_TRUE(ApdusFrom(token.Apdus(), "80 D6").empty());
    EXPECT_EQ((std::set<std::string>{"A", "b"}), view.Labels(false));
    EXPECT_EQ("", ReadSaved(Saved(token)).fault);
}

TEST_F(StoreWriteTest, FailedAddSendsTheFailureEvent) {
    ImageOptions o;
    o.publicSize = 30;
    vtoken::VToken token = Plug(StoreImage(o));
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open());
    EventRecorder recorder;
    EXPECT_EQ(CKR_DEVICE_MEMORY, view.Create(NewData(false, "too big", 40)));
    EXPECT_EQ("261:0", recorder.Codes());
    recorder.events.clear();
    token.AnswerNext(0x6581, "80 D6");
    EXPECT_EQ(CKR_DEVICE_ERROR, view.Create(NewData(false, "", 0)));
    EXPECT_EQ("259:0 261:0", recorder.Codes());
}

// A process works on the store as the last writer left it, not as it last loaded it.
TEST_F(StoreWriteTest, WritesFollowAnotherProcessesFlush) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView writer(token), late(token);
    ASSERT_EQ(CKR_OK, writer.Open());
    ASSERT_EQ(CKR_OK, late.Open());
    ASSERT_EQ(CKR_OK, late.slot().RefreshObj(true));

    CK_ULONG x = 0, p = 0;
    ASSERT_EQ(CKR_OK, writer.Create(NewData(false, "x"), &x));
    ASSERT_EQ(CKR_OK, writer.Create(NewData(true, "p"), &p));
    // The late process has not refreshed: its ids and its block places still come from the store as it is.
    CK_ULONG y = 0, q = 0;
    ASSERT_EQ(CKR_OK, late.Create(NewData(false, "y"), &y));
    ASSERT_EQ(CKR_OK, late.Create(NewData(true, "q"), &q));
    EXPECT_EQ(x + 1, y);
    EXPECT_EQ(p + 1, q);
    const SavedStore saved = ReadSaved(Saved(token));
    EXPECT_EQ("", saved.fault);
    EXPECT_EQ(4u, saved.records.size());

    // The writer moves x; a delete through the late process's old place of x changes nothing.
    ASSERT_EQ(CKR_OK, late.slot().RefreshObj(true));
    ASSERT_EQ(CKR_OK, writer.slot().RefreshObj(true));
    ASSERT_EQ(CKR_OK, writer.Relabel(x, "x moved"));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, late.Destroy(x));
    EXPECT_EQ((std::set<std::string>{"x moved", "y", "p", "q"}), writer.Labels(true));
    EXPECT_EQ((std::set<std::string>{"x moved", "y", "p", "q"}), late.Labels(true));
}

// A write-back that fails leaves copies that hold what the token never got: every process reads the token
// again, the writer too.
TEST_F(StoreWriteTest, FailedWriteBackIsNotSeenByAnyProcess) {
    struct Case {
        const char* name;
        bool add;
        uint32_t skip;  // the UPDATE BINARY that fails: 0 the block, 1 the directory
    };
    const Case cases[] = {
        {"create, block write fails", true, 0},
        {"create, directory write fails", true, 1},
        {"delete, directory write fails", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vtoken::VToken token = Plug(StoreImage());
        SlotView writer(token), other(token);
        ASSERT_EQ(CKR_OK, writer.Open());
        CK_ULONG kept = 0;
        ASSERT_EQ(CKR_OK, writer.Create(NewData(false, "kept"), &kept));
        ASSERT_EQ(CKR_OK, other.Open());
        EXPECT_EQ(std::set<std::string>{"kept"}, other.Labels(false));
        EXPECT_EQ(std::set<std::string>{"kept"}, writer.Labels(false));

        vtoken::FaultSpec fail;
        fail.kind = vtoken::FaultKind::kStatusWord;
        fail.value = 0x6581;
        fail.match = "80 D6";
        fail.skip = c.skip;
        ASSERT_TRUE(token.Inject(fail));
        if (c.add)
            EXPECT_EQ(CKR_DEVICE_ERROR, writer.Create(NewData(false, "lost")));
        else
            EXPECT_EQ(CKR_DEVICE_ERROR, writer.Destroy(kept));
        token.ClearFaults();
        EXPECT_EQ(std::set<std::string>{"kept"}, other.Labels(false));
        EXPECT_EQ(std::set<std::string>{"kept"}, writer.Labels(false));
        // A later write of the other process does not carry the failed change to the token.
        ASSERT_EQ(CKR_OK, other.Create(NewData(false, "later")));
        const SavedStore saved = ReadSaved(Saved(token));
        EXPECT_EQ("", saved.fault);
        std::set<std::string> labels;
        for (const auto& r : saved.records) labels.insert(LabelOf(r.second));
        EXPECT_EQ((std::set<std::string>{"kept", "later"}), labels);
        token.Unplug();
    }
}

// A private write-back refused, then the token's login lost (another process selects the application again):
// the next load brings the token's directories in but cannot read the private area. The blocks the store still
// holds are those of the token's directory, not the one the token refused.
TEST_F(StoreWriteTest, BlocksFollowTheDirectoryWhenTheirAreaCannotBeRead) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView writer(token);
    ASSERT_EQ(CKR_OK, writer.Open());
    ASSERT_EQ(CKR_OK, writer.Create(NewData(true, "kept")));
    ASSERT_TRUE(token.AnswerNext(0x6581, "80 D6"));
    EXPECT_EQ(CKR_DEVICE_ERROR, writer.Create(NewData(true, "refused", 40)));
    uint32_t size = 0;
    ASSERT_EQ(CKR_OK, writer.driver().SelectFile(kAppFolder, &size));
    EXPECT_NE(CKR_OK, writer.slot().RefreshObj(true));
    const auto& used = writer.store().GetUsedRegions(kPrivateArea);
    EXPECT_EQ(1u, used.size());
    for (const auto& block : writer.store().GetObjBlockList(kPrivateArea)) {
        auto entry = used.find(block.first);
        EXPECT_TRUE(entry != used.end() && entry->second == block.second.size())
            << "a block at " << block.first << " that no entry of the token names";
    }
}

TEST(StoreRanges, CoalesceMergesTouchingRangesAndDropsEmptyOnes) {
    struct Case {
        const char* name;
        std::map<uint16_t, uint16_t> in, out;
        CK_ULONG total;
    };
    const Case cases[] = {
        {"none", {}, {}, 0},
        {"touching ranges merge", {{0, 10}, {10, 5}, {15, 1}}, {{0, 16}}, 16},
        {"a gap keeps them apart", {{0, 10}, {11, 5}}, {{0, 10}, {11, 5}}, 15},
        {"an empty range goes", {{0, 10}, {40, 0}}, {{0, 10}}, 10},
        {"a range inside another", {{0, 10}, {2, 3}}, {{0, 10}}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<uint16_t, uint16_t> ranges = c.in;
        EXPECT_EQ(c.total, CBuddyStore::CoalesceRanges(ranges));
        EXPECT_EQ(c.out, ranges);
    }
}

}  // namespace
