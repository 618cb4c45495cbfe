// Opening and loading the store: the files as the token holds them (well-formed and malformed), the objects
// they give the slot, object ids, and the slot's life cycle around its store.
#include <sys/ipc.h>
#include <sys/shm.h>

#include "object/obj_classes.h"
#include "share/source/process_mutex.h"
#include "store_fixture.h"

using namespace storetest;
using qvstore::kPrivateArea;
using qvstore::kPublicArea;

namespace {

bool SegmentExists(const std::string& base) {
    // Size 0 without IPC_CREAT just looks the segment up, so asking does not create it.
    return shmget(static_cast<key_t>(IpcKeyFromName((base + "_shm").c_str())), 0, 0) >= 0;
}

class StoreLayoutTest : public StoreTest {};

TEST_F(StoreLayoutTest, OpenCreatesTheCopiesAndReadsTheTokenInformationOnce) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView first(token);
    // Cleared after plugging, so that the trace holds just what Open sends.
    token.ClearTrace();
    ASSERT_EQ(CKR_OK, first.Open(false));
    EXPECT_TRUE(first.slot().IsTokenReady());
    EXPECT_TRUE(first.slot().IsStoreOpen());
    // Three selects visit the store files, then A001 is selected again and read in three parts:
    // 232 bytes (E8) at 0, 232 at 0x00E8 and 10 at 0x01D0, which is 464. Together that is the
    // whole 474 bytes.
    const std::vector<std::string> expected = {
        "00 A4 00 00 02 A0 01", "00 A4 00 00 02 A0 02", "00 A4 00 00 02 A0 03", "80 D8 00 00 00",
        "00 A4 00 00 02 A0 01", "80 B0 00 00 E8",       "80 B0 00 E8 E8",       "80 B0 01 D0 0A",
    };
    // The comparison starts at the first select of A001, which leaves out opening the device and
    // choosing the application.
    EXPECT_EQ(expected, ApdusFrom(token.Apdus(), "00 A4 00 00 02 A0 01"));
    // With no directory entry in use, the free space is the full area.
    EXPECT_EQ(8192u, first.store().GetFreeBytes(kPublicArea));
    EXPECT_EQ(8192u, first.store().GetFreeBytes(kPrivateArea));
    EXPECT_TRUE(first.Labels(true).empty());

    // A second process finds the copies and reads the token information once; later loads read nothing.
    SlotView second(token);
    token.ClearTrace();
    ASSERT_EQ(CKR_OK, second.Open(false));
    const std::vector<std::string> secondOpen = {"80 D8 00 00 00", "00 A4 00 00 02 A0 01", "80 B0 00 00 E8",
                                                 "80 B0 00 E8 E8", "80 B0 01 D0 0A"};
    EXPECT_EQ(secondOpen, ApdusFrom(token.Apdus(), "80 D8"));
    token.ClearTrace();
    EXPECT_TRUE(second.Labels(false).empty());
    EXPECT_TRUE(first.Labels(false).empty());
    // The prefix matches a select of A001, A002 or A003, so an empty tail means neither refresh
    // went to a store file.
    EXPECT_TRUE(ApdusFrom(token.Apdus(), "00 A4 00 00 02 A0").empty());
}

// One directory case: entries of the public area, the bytes of the area at given offsets, what loads.
struct DirCase {
    const char* name;
    // Offset and length, written to the directory from entry 0 on in this order, without any
    // check.
    std::vector<std::pair<uint16_t, uint16_t>> entries;
    // Offset in A002 and the bytes put there. They are independent of the entries, so an entry can
    // point at bytes that hold no record.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> blocks;
    // The size declared in the header; the file itself stays at 8192 bytes.
    uint32_t publicSize;
    // Expected result of Open. Anything but CKR_OK ends the case there.
    CK_RV open;
    std::set<std::string> labels;
};

std::vector<DirCase> DirCases() {
    // Both records are 32 bytes long, which the offsets below rely on: a block at 0 ends well
    // before the one at 100.
    const auto a = DataRecord(1, "a"), b = DataRecord(2, "b");
    const uint16_t la = uint16_t(a.size()), lb = uint16_t(b.size());
    // A valid record of a class that gives the slot no object: it loads without a label to show
    // and without an error.
    const std::vector<uint8_t> mech = Record(3, {U32(CKA_CLASS, CKO_MECHANISM), U32(CKA_MECHANISM_TYPE, 1)});
    const std::vector<uint8_t> generic =
        Record(4, {U32(CKA_CLASS, CKO_SECRET_KEY), U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET), Text(CKA_LABEL, "g")});
    // 0x8001 is the first private id, so it does not belong in the public area where this record
    // is placed.
    const std::vector<uint8_t> privateId = DataRecord(0x8001, "wrong area");
    // Shares id 1 with the first record but has another label, so the result shows which of the
    // two was kept.
    const std::vector<uint8_t> sameId = DataRecord(1, "same id");
    // The bad entries by their numbers: {4, 32} begins inside {0, 32}; {8190, 32} ends at 8222,
    // past 8192; {0xFFF0, 0x20} ends at 65552, which would wrap to 16 in 16 bits. The block of 40
    // bytes that is no record consists of zeros, so its id is 0 and its attribute types do not
    // ascend. A bad entry costs its own block, not the good ones beside it.
    return {
        {"every entry empty", {}, {}, 8192, CKR_OK, {}},
        {"a block at offset 0", {{0, la}}, {{0, a}}, 8192, CKR_OK, {"a"}},
        {"two blocks", {{0, la}, {100, lb}}, {{0, a}, {100, b}}, 8192, CKR_OK, {"a", "b"}},
        {"a class without an object", {{0, uint16_t(mech.size())}}, {{0, mech}}, 8192, CKR_OK, {}},
        {"a generic secret", {{0, uint16_t(generic.size())}}, {{0, generic}}, 8192, CKR_OK, {}},
        {"an offset repeated: the first length", {{0, la}, {0, 7}}, {{0, a}}, 8192, CKR_OK, {"a"}},
        {"overlapping entries: the first", {{0, la}, {4, lb}, {100, lb}}, {{0, a}, {100, b}}, 8192, CKR_OK,
         {"a", "b"}},
        {"an entry past its area", {{0, la}, {8190, lb}}, {{0, a}}, 8192, CKR_OK, {"a"}},
        {"an entry past the 16-bit range", {{0xFFF0, 0x20}, {0, la}}, {{0, a}}, 8192, CKR_OK, {"a"}},
        {"an id of the other area", {{0, uint16_t(privateId.size())}}, {{0, privateId}}, 8192, CKR_OK, {}},
        {"an id repeated", {{0, la}, {100, uint16_t(sameId.size())}}, {{0, a}, {100, sameId}}, 8192, CKR_OK,
         {"a"}},
        {"a block that is no record", {{0, 40}, {100, lb}}, {{100, b}}, 8192, CKR_OK, {"b"}},
        {"area larger than its file", {}, {}, 8193, CKR_TOKEN_NOT_RECOGNIZED, {}},
        {"area beyond 16-bit offsets", {}, {}, 0x10000, CKR_TOKEN_NOT_RECOGNIZED, {}},
    };
}

TEST_F(StoreLayoutTest, DirectoriesAsOutsideInput) {
    for (const DirCase& c : DirCases()) {
        SCOPED_TRACE(c.name);
        ImageOptions o;
        o.publicSize = c.publicSize;
        TokenState state = StoreImage(o);
        std::vector<uint8_t> info = FileOf(state, "A001");
        for (size_t i = 0; i < c.entries.size(); ++i)
            PutEntry(info, 1, int(i), c.entries[i].first, c.entries[i].second);
        SetFile(state, "A001", info);
        std::vector<uint8_t> area = FileOf(state, "A002");
        // Blocks go in at their own offsets and must fit the 8192-byte file, as std::copy does not
        // check.
        for (const auto& blk : c.blocks) std::copy(blk.second.begin(), blk.second.end(), area.begin() + blk.first);
        SetFile(state, "A002", area);
        vtoken::VToken token = Plug(state);
        SlotView view(token);
        ASSERT_EQ(c.open, view.Open());
        // A header that is refused leaves the slot with no store at all, so there is nothing to
        // write to.
        if (c.open != CKR_OK) {
            EXPECT_EQ(nullptr, view.slot().GetStore());
            EXPECT_FALSE(view.slot().IsTokenReady());
            // Unplugged per case, since TearDown runs just once after the whole loop.
            token.Unplug();
            continue;
        }
        EXPECT_EQ(c.labels, view.Labels(true));
        // A write over such a directory keeps every entry it had and takes no byte an entry covers.
        ASSERT_EQ(CKR_OK, view.Create(NewData(false, "new")));
        // Taken from the token's own state and not from the view, so this shows what was really
        // written.
        const std::vector<uint8_t> after = FileOf(Saved(token), "A001");
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        // The public directory has 60 entries of 4 bytes from offset 114, so entry 1 is at 118.
        for (int i = 0; i < 60; ++i) {
            const uint16_t off = uint16_t(after[114 + 4 * i] | after[115 + 4 * i] << 8);
            const uint16_t len = uint16_t(after[116 + 4 * i] | after[117 + 4 * i] << 8);
            // Either field being nonzero counts as used; testing the offset alone would miss a
            // block at 0.
            if (off || len) entries.emplace_back(off, len);
        }
        // One more than before: entries that loaded no object are still there. The case with the
        // repeated offset goes from two to three.
        EXPECT_EQ(c.entries.size() + 1, entries.size());
        const std::set<std::string> labels = view.Labels(false);
        EXPECT_EQ(1u, labels.count("new"));
        for (const auto& e : c.entries) {
            for (const auto& blk : view.store().GetObjBlockList(kPublicArea)) {
                if (LabelOf(blk.second) != "new") continue;
                const uint32_t begin = blk.first, end = begin + uint32_t(blk.second.size());
                // Two half-open ranges overlap when each begins before the other ends. For the
                // entry {0, 32}, a new block at 32 is fine because 32 < 32 is false, while one at
                // 31 would fail.
                EXPECT_FALSE(begin < uint32_t(e.first) + e.second && e.first < end)
                    << "new block at " << begin << " over the entry at " << e.first;
            }
        }
        token.Unplug();
    }
}

// Ids: one more than the largest of the area, or the lowest free one once the range's end is taken.
TEST_F(StoreLayoutTest, NewIdsComeFromTheAreasRecords) {
    struct IdCase {
        const char* name;
        // Ids already on the token; each one is written as a data record into the area it belongs
        // to.
        std::vector<uint16_t> present;
        bool isPrivate;
        CK_ULONG expected;
    };
    // With 1, 2 and 5 present the largest is 5, so 6 follows. Once 0x8000 is taken nothing lies
    // above it in the public range, and the search from the bottom finds 3. Public ids have no
    // effect on the private range, which starts at 0x8001.
    const IdCase cases[] = {
        {"first public object", {}, false, 1},
        {"first private object", {}, true, 0x8001},
        {"after 1, 2 and 5", {1, 2, 5}, false, 6},
        {"0x8000 taken: lowest free", {1, 2, 5, 0x8000}, false, 3},
        {"private after public ones", {1, 2}, true, 0x8001},
        {"private 0xFFFD taken", {0x8001, 0xFFFD}, true, 0x8002},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.name);
        TokenState state = StoreImage();
        std::vector<uint8_t> info = FileOf(state, "A001");
        std::vector<uint8_t> pub = FileOf(state, "A002"), prv = FileOf(state, "A003");
        int pubEntries = 0, prvEntries = 0;
        for (uint16_t id : c.present) {
            const std::vector<uint8_t> record = DataRecord(id, "id" + std::to_string(id));
            // 0x8000 is still public; the private range begins one above it.
            const bool priv = id > 0x8000;
            // Blocks stand 100 bytes apart, which is enough: the longest label here, "id65533",
            // makes a record of 38 bytes.
            const uint16_t at = uint16_t(100 * (priv ? prvEntries : pubEntries));
            std::copy(record.begin(), record.end(), (priv ? prv : pub).begin() + at);
            // The counter moves on in this call; at was worked out from its old value on the line
            // above.
            PutEntry(info, priv ? 2 : 1, priv ? prvEntries++ : pubEntries++, at, uint16_t(record.size()));
        }
        SetFile(state, "A001", info);
        SetFile(state, "A002", pub);
        SetFile(state, "A003", prv);
        vtoken::VToken token = Plug(state);
        SlotView view(token);
        ASSERT_EQ(CKR_OK, view.Open());
        // Nothing cached: the ids still come from the records.
        auto obj = NewData(c.isPrivate, "new");
        ASSERT_EQ(CKR_OK, view.store().AllocFreeObjId(obj.get()));
        // The handle is the id, set on the object without anything being written to the store.
        EXPECT_EQ(c.expected, obj->GetHandle());
        token.Unplug();
    }
}

TEST_F(StoreLayoutTest, RefreshTouchesPrivateObjectsOnlyWhenAsked) {
    vtoken::VToken token = Plug(StoreImage());
    // Two views of one token stand in for two processes, each with its own driver and object
    // cache.
    SlotView writer(token), reader(token);
    ASSERT_EQ(CKR_OK, writer.Open());
    CK_ULONG pub = 0, prv = 0;
    ASSERT_EQ(CKR_OK, writer.Create(NewData(false, "public"), &pub));
    ASSERT_EQ(CKR_OK, writer.Create(NewData(true, "private"), &prv));
    ASSERT_EQ(CKR_OK, reader.Open());
    EXPECT_EQ((std::set<std::string>{"public", "private"}), reader.Labels(true));

    ASSERT_EQ(CKR_OK, writer.Destroy(pub));
    ASSERT_EQ(CKR_OK, writer.Destroy(prv));
    // Both records are gone from the token, yet the private object is still listed: a refresh
    // without private objects leaves the cached ones alone, even stale ones.
    EXPECT_EQ(std::set<std::string>{"private"}, reader.Labels(false));
    // Asking for private objects as well drops the stale one.
    EXPECT_TRUE(reader.Labels(true).empty());
}

// Each instance is a plain function whose address fits the case table below. A null object gives
// false, as dynamic_cast of null is null.
template <class T>
bool Is(const CP11ObjBase* obj) {
    return dynamic_cast<const T*>(obj) != nullptr;
}

// The record's class, and for certificates and keys its type, choose the object class.
TEST_F(StoreLayoutTest, RecordsBuildTheirClasses) {
    // Key records carry a public part, so that loading them does not have to ask the token for it.
    const std::vector<uint8_t> modulus(128, 0xA5);
    const Attr rsaPublic = {CKA_MODULUS, modulus};
    struct ClassCase {
        const char* name;
        std::vector<Attr> attrs;
        bool isPrivate;
        bool (*is)(const CP11ObjBase*);  // null: no object
    };
    // The order of the attributes does not matter here, because Record sorts them by type.
    auto key = [&](CK_OBJECT_CLASS cls, CK_KEY_TYPE type) {
        return std::vector<Attr>{U32(CKA_CLASS, cls), U32(CKA_KEY_TYPE, type), Byte(CKA_KEY_INDEX, 1), rsaPublic};
    };
    auto secret = [](CK_KEY_TYPE type) {
        return std::vector<Attr>{U32(CKA_CLASS, CKO_SECRET_KEY), U32(CKA_KEY_TYPE, type),
                                 Attr{CKA_VALUE, std::vector<uint8_t>(16, 0x11)}};
    };
    // A null check means that the record is valid but its class or type has no object, such as a
    // certificate whose type is not X.509 or is not given.
    const ClassCase cases[] = {
        {"data", {U32(CKA_CLASS, CKO_DATA)}, false, Is<CP11Obj_Data>},
        {"X.509 certificate", {U32(CKA_CLASS, CKO_CERTIFICATE), U32(CKA_CERTIFICATE_TYPE, CKC_X_509)}, false,
         Is<CP11Obj_Cert>},
        {"another certificate type", {U32(CKA_CLASS, CKO_CERTIFICATE), U32(CKA_CERTIFICATE_TYPE, 1)}, false, nullptr},
        {"certificate without a type", {U32(CKA_CLASS, CKO_CERTIFICATE)}, false, nullptr},
        {"RSA public key", key(CKO_PUBLIC_KEY, CKK_RSA), false, Is<CP11Obj_RSAPubKey>},
        {"RSA private key", key(CKO_PRIVATE_KEY, CKK_RSA), true, Is<CP11Obj_RSAPrvKey>},
        {"SM2 public key", key(CKO_PUBLIC_KEY, CKK_SM2), false, Is<CP11Obj_SM2PubKey>},
        {"SM2 private key", key(CKO_PRIVATE_KEY, CKK_SM2), true, Is<CP11Obj_SM2PrvKey>},
        {"EC public key", key(CKO_PUBLIC_KEY, CKK_EC), false, nullptr},
        {"AES key", secret(CKK_AES), true, Is<CAESKeyObj>},
        {"SM1 under its second type", secret(CKK_SM1), true, Is<CSCB2KeyObj>},
        {"SMS4 key", secret(CKK_SMS4), true, Is<CSMS4KeyObj>},
        {"triple DES key", secret(CKK_DES3), true, Is<C3DESKeyObj>},
        {"generic secret", secret(CKK_GENERIC_SECRET), true, nullptr},
        {"double DES", secret(CKK_DES2), true, nullptr},
        {"container", {U32(CKA_CLASS, CKO_CONTAINER)}, false, Is<CP11Obj_Container>},
        {"mechanism", {U32(CKA_CLASS, CKO_MECHANISM)}, false, nullptr},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The lowest id of each area, which is also the handle looked up after the refresh.
        const uint16_t id = c.isPrivate ? 0x8001 : 1;
        const std::vector<uint8_t> record = Record(id, c.attrs);
        TokenState state = StoreImage();
        std::vector<uint8_t> info = FileOf(state, "A001");
        PutEntry(info, c.isPrivate ? 2 : 1, 0, 0, uint16_t(record.size()));
        SetFile(state, "A001", info);
        std::vector<uint8_t> area = FileOf(state, c.isPrivate ? "A003" : "A002");
        std::copy(record.begin(), record.end(), area.begin());
        SetFile(state, c.isPrivate ? "A003" : "A002", area);
        vtoken::VToken token = Plug(state);
        SlotView view(token);
        ASSERT_EQ(CKR_OK, view.Open());
        ASSERT_EQ(CKR_OK, view.slot().RefreshObj(true));
        CP11ObjBase* obj = view.slot().GetObjectByHandle(id);
        if (!c.is) {
            EXPECT_EQ(nullptr, obj);
            // The block is still listed by the store, so its bytes stay accounted for even though
            // the slot has no object for it.
            EXPECT_EQ(1u, view.store().GetObjBlockList(c.isPrivate ? kPrivateArea : kPublicArea).size());
        } else {
            ASSERT_NE(nullptr, obj);
            EXPECT_TRUE(c.is(obj));
            EXPECT_TRUE(obj->IsOnToken());
            EXPECT_EQ(c.isPrivate, obj->IsPrivate());
            ASSERT_NE(nullptr, dynamic_cast<CBuddyPath*>(obj->GetPath()));
            // The object's path remembers where its record lies, and the record was put at offset
            // 0.
            EXPECT_EQ(0u, dynamic_cast<CBuddyPath*>(obj->GetPath())->GetOffset());
        }
        token.Unplug();
    }
}

// Another process put an object of another class under the same id: the cached one is replaced.
TEST_F(StoreLayoutTest, ACachedObjectWhoseRecordChangedClassIsReplaced) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView writer(token), reader(token);
    ASSERT_EQ(CKR_OK, writer.Open());
    CK_ULONG data = 0;
    ASSERT_EQ(CKR_OK, writer.Create(NewData(false, "data"), &data));
    ASSERT_EQ(CKR_OK, reader.Open());
    // The reader has to cache the data object now; otherwise there would be nothing to replace
    // later.
    ASSERT_EQ(CKR_OK, reader.slot().RefreshObj(false));
    ASSERT_TRUE(Is<CP11Obj_Data>(reader.slot().GetObjectByHandle(data)));

    ASSERT_EQ(CKR_OK, writer.Destroy(data));
    auto aes = std::make_unique<CAESKeyObj>(kSlotId);
    ASSERT_EQ(CKR_OK, aes->FillDefaultTemplate());
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const std::vector<uint8_t> value(16, 0x22);
    aes->SetAttr(CKA_TOKEN, &yes, 1);
    // Not private, so the key goes to the public area and draws its id from the same range as the
    // data object did.
    aes->SetAttr(CKA_PRIVATE, &no, 1);
    aes->SetAttr(CKA_VALUE, value.data(), CK_ULONG(value.size()));
    CK_ULONG key = 0;
    ASSERT_EQ(CKR_OK, writer.Create(std::move(aes), &key));
    // The whole test rests on this: destroying the data object freed its id, and the next public
    // object gets the same one.
    ASSERT_EQ(data, key);

    ASSERT_EQ(CKR_OK, reader.slot().RefreshObj(false));
    EXPECT_TRUE(Is<CAESKeyObj>(reader.slot().GetObjectByHandle(data)));
    // One entry means the old object was taken out, not kept beside the new one.
    EXPECT_EQ(1u, reader.slot().GetObjMap().size());
}

// Without a driver both the store and the slot answer with an error code. The store version does
// not depend on a token.
TEST_F(StoreLayoutTest, StoreAndSlotWithoutAToken) {
    CBuddyStore store;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, store.Open());
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, store.RefreshObj(true));
    EXPECT_EQ(0x20001u, store.GetStoreVersion());
    CSlot slot(kSlotId, "app");
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, slot.RefreshObj(false));
}

TEST_F(StoreLayoutTest, SlotLifeCycle) {
    // A token without store files: the store does not open and is dropped again.
    TokenState bare = StoreImage();
    // Removes just the A001 file; the other two store files stay in the image.
    bare.records.erase("fs/3F00/2001/A001");
    vtoken::VToken broken = Plug(bare);
    SlotView none(broken);
    // The driver opens and the PIN is accepted; it is the slot's Initialize that fails, and it
    // must leave no half-open store behind.
    EXPECT_EQ(CKR_DEVICE_ERROR, none.Open());
    EXPECT_EQ(nullptr, none.slot().GetStore());
    EXPECT_FALSE(none.slot().IsTokenReady());
    EXPECT_FALSE(none.slot().IsStoreOpen());

    vtoken::VToken token = Plug(StoreImage());
    std::string base;
    {
        SlotView view(token);
        ASSERT_EQ(CKR_OK, view.Open());
        ASSERT_EQ(CKR_OK, view.Create(NewData(false, "x")));
        // Kept outside the block as a string, because the store that gives the name is gone after
        // Finalize.
        base = view.store().GetCopyName(1);
        EXPECT_TRUE(SegmentExists(base));
        // The driver asks its owner slot's store for header byte 96.
        EXPECT_EQ(7, view.driver().GetStoreHeaderByte());
        // With false the cached objects go and the store closes, but the token stays ready; with
        // true the ready state is dropped as well.
        view.slot().ClearObjects(false);
        EXPECT_TRUE(view.slot().GetObjMap().empty());
        EXPECT_FALSE(view.slot().IsStoreOpen());
        EXPECT_TRUE(view.slot().IsTokenReady());
        view.slot().ClearObjects(true);
        EXPECT_FALSE(view.slot().IsTokenReady());
        // Opening again re-opens the same store.
        CBuddyStore* store = view.slot().GetStore();
        ASSERT_EQ(CKR_OK, view.slot().Initialize(&view.driver(), token.AccessPath().c_str(), 0));
        EXPECT_EQ(store, view.slot().GetStore());
        // The cache was emptied above, so "x" can come back just from its record in the store.
        EXPECT_EQ(std::set<std::string>{"x"}, view.Labels(false));
        // Unlike ClearObjects, this drops the store and the token themselves. No other view has
        // this token's store open, so its shared segment must be gone too.
        view.slot().Finalize();
        EXPECT_EQ(nullptr, view.slot().GetStore());
        EXPECT_EQ(nullptr, view.slot().GetToken());
        EXPECT_FALSE(SegmentExists(base));
    }
}

}  // namespace
