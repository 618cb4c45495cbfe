// A refresh of the slot's objects when nothing changed sends nothing and keeps every object; after any change
// that reaches the copies (another process's write, a write-back that failed, copies removed, another login
// view) the next refresh shows what the token holds.
#include <cstring>
#include <functional>

#include "store_fixture.h"

using namespace storetest;

namespace {

class StoreRefreshTest : public StoreTest {};

// The map holds the slot's own object pointers, not copies. Two such maps are equal only if the
// same handles lead to the same objects in memory, so a refresh that rebuilt an object under its
// old handle would show as a difference. Objects that are not on the token are left out.
std::map<CK_ULONG, const CP11ObjBase*> TokenObjects(CSlot& slot) {
    std::map<CK_ULONG, const CP11ObjBase*> objects;
    for (const auto& entry : slot.GetObjMap())
        if (entry.second->IsOnToken()) objects[entry.first] = entry.second;
    return objects;
}

// Arms a fault that answers a command matching 80 D6, the update command, with status 6581, so
// reads are not disturbed. It is armed just before the write it is meant for. A failed ASSERT in
// here ends only this helper, and the calling test runs on.
void FailNextUpdate(vtoken::VToken& token) {
    vtoken::FaultSpec f;
    f.kind = vtoken::FaultKind::kStatusWord;
    f.value = 0x6581;
    f.match = "80 D6";
    ASSERT_TRUE(token.Inject(f));
}

TEST_F(StoreRefreshTest, NothingChangedSendsNothingAndKeepsTheObjects) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open());
    ASSERT_EQ(CKR_OK, view.Create(NewData(false, "pub")));
    ASSERT_EQ(CKR_OK, view.Create(NewData(true, "prv")));
    // Brings the view up to date before the pointers are noted and the trace is cleared. Otherwise
    // the first refresh of the loop could still have work left over from the two creates.
    ASSERT_EQ(CKR_OK, view.slot().RefreshObj(true));
    const auto before = TokenObjects(view.slot());
    ASSERT_EQ(2u, before.size());
    token.ClearTrace();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(CKR_OK, view.slot().RefreshObj(true));
    EXPECT_TRUE(token.Apdus().empty());
    EXPECT_EQ(before, TokenObjects(view.slot()));
}

// Each change comes after the observer's copies were current and its objects parsed; the observer's next
// refresh shows the token's objects, and objects still there keep their handles and their objects.
TEST_F(StoreRefreshTest, EveryChangeIsSeenByTheNextRefresh) {
    // The change gets the observer (self), a second view of the same token (other) and the handles
    // of the two objects made beforehand. With samePublicObject set, the observer must still hold
    // the public object at the same address afterwards, even when the change gave it a new label.
    struct Case {
        const char* name;
        bool primeWithPrivate;
        std::function<void(vtoken::VToken&, SlotView& self, SlotView& other, CK_ULONG pub, CK_ULONG prv)> change;
        std::set<std::string> expected;
        bool samePublicObject;
    };
    const std::vector<Case> cases = {
        {"another process relabels a public object",
         true, [](vtoken::VToken&, SlotView&, SlotView& o, CK_ULONG pub, CK_ULONG) { ASSERT_EQ(CKR_OK, o.Relabel(pub, "pub2")); },
         {"pub2", "prv"}, true},
        {"another process relabels a private object",
         true, [](vtoken::VToken&, SlotView&, SlotView& o, CK_ULONG, CK_ULONG prv) { ASSERT_EQ(CKR_OK, o.Relabel(prv, "prv2")); },
         {"pub", "prv2"}, true},
        {"another process destroys and creates",
         true,
         [](vtoken::VToken&, SlotView&, SlotView& o, CK_ULONG, CK_ULONG prv) {
             ASSERT_EQ(CKR_OK, o.Destroy(prv));
             ASSERT_EQ(CKR_OK, o.Create(NewData(false, "new")));
         },
         {"pub", "new"}, true},
        {"this process's write-back fails",
         true,
         [](vtoken::VToken& t, SlotView& s, SlotView&, CK_ULONG pub, CK_ULONG) {
             FailNextUpdate(t);
             // The call must report the failure, and the label it tried to set must not stay in
             // this view either: the case still expects "pub".
             ASSERT_NE(CKR_OK, s.Relabel(pub, "never written"));
         },
         {"pub", "prv"}, true},
        {"another process's write-back fails",
         true,
         [](vtoken::VToken& t, SlotView&, SlotView& o, CK_ULONG, CK_ULONG prv) {
             ASSERT_EQ(CKR_OK, o.slot().RefreshObj(true));
             FailNextUpdate(t);
             ASSERT_NE(CKR_OK, o.Relabel(prv, "never written"));
         },
         {"pub", "prv"}, true},
        {"the copies are removed", true,
         [](vtoken::VToken&, SlotView&, SlotView& o, CK_ULONG, CK_ULONG) { o.store().DestroyShareMem(); },
         {"pub", "prv"}, true},
        {"the objects were parsed without the private ones", false,
         [](vtoken::VToken&, SlotView&, SlotView&, CK_ULONG, CK_ULONG) {}, {"pub", "prv"}, true},
        {"a low-level initialisation elsewhere", true,
         [](vtoken::VToken&, SlotView&, SlotView& o, CK_ULONG, CK_ULONG) {
             o.store().DestroyShareMem();
             // A second store on the slot of the other view formats the token, while the observer
             // keeps its own store and parsed objects. The observer is told nothing and has to
             // find the empty token by its next refresh, hence the empty label set and no check of
             // the public object.
             CBuddyStore fresh(&o.slot(), 0);
             AUX_INIT_TOKEN_LOWLEVL_PKI record;
             std::memset(&record, 0, sizeof record);
             record.pLabel = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("initialised"));
             record.ulPublicAreaSize = 2048;
             record.ulPrivateAreaSize = 1024;
             record.bDeviceCodeMode = AUX_DEVCODE_CHECK_NONE;
             ASSERT_EQ(CKR_OK, fresh.InitToken(&record));
         },
         {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vtoken::VToken token = Plug(StoreImage());
        CK_ULONG pub = 0, prv = 0;
        {
            // Both views live in an inner block, so they are gone before the token is unplugged at
            // the end of the round. Each case starts with a token of its own.
            SlotView self(token), other(token);
            ASSERT_EQ(CKR_OK, self.Open());
            ASSERT_EQ(CKR_OK, other.Open());
            ASSERT_EQ(CKR_OK, other.Create(NewData(false, "pub"), &pub));
            ASSERT_EQ(CKR_OK, other.Create(NewData(true, "prv"), &prv));
            // Twice: the second refresh is the one that finds nothing changed.
            for (int i = 0; i < 2; ++i) ASSERT_EQ(CKR_OK, self.slot().RefreshObj(c.primeWithPrivate));
            const CP11ObjBase* pubObject = self.slot().GetObjectByHandle(pub);
            ASSERT_NE(nullptr, pubObject);
            // An ASSERT that fails inside the change leaves only the lambda. The checks below
            // still run and may then fail as a consequence, so look at the first failure of a
            // case.
            c.change(token, self, other, pub, prv);
            // No refresh is called between the change and this line, so Labels has to bring the
            // view up to date itself. In the case primed without private objects nothing on the
            // token has changed, yet "prv" must now appear beside "pub".
            EXPECT_EQ(c.expected, self.Labels(true));
            if (c.samePublicObject) {
                EXPECT_EQ(pubObject, self.slot().GetObjectByHandle(pub));
            }
            // The view is current again: nothing more is read.
            token.ClearTrace();
            EXPECT_EQ(c.expected, self.Labels(true));
            EXPECT_TRUE(token.Apdus().empty());
        }
        token.Unplug();
    }
}

}  // namespace
