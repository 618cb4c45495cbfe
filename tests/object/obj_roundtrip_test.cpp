// Objects of every class stored through the object store of one process and loaded by another: each comes
// back as its class with the same record, and a record of each class whose attribute list is cut short
// (its class still readable) gives no object at all.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <typeinfo>

#include "object/obj_classes.h"
#include "store_fixture.h"

using namespace storetest;

namespace {

class ObjRoundTripTest : public StoreTest {};

// A token object of the class from its defaults, with a value of its own and a label when it has one.
template <class T>
std::unique_ptr<CP11ObjBase> Made(const std::string& label, size_t valueLen, bool isPrivate) {
    auto obj = std::make_unique<T>(kSlotId);
    obj->FillDefaultTemplate();
    const CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
    obj->SetAttr(CKA_TOKEN, &yes, 1);
    obj->SetAttr(CKA_PRIVATE, &priv, 1);
    obj->SetAttr(CKA_LABEL, label.data(), CK_ULONG(label.size()));
    std::vector<uint8_t> value(valueLen);
    for (size_t i = 0; i < valueLen; ++i) value[i] = uint8_t(i * 7 + label.size());
    obj->SetAttr(CKA_VALUE, value.data(), CK_ULONG(value.size()));
    return obj;
}

std::unique_ptr<CP11ObjBase> Named(std::unique_ptr<CP11ObjBase> obj, const std::string& name) {
    obj->SetAttr(CKA_CONTAINER_NAME, name.c_str(), CK_ULONG(name.size() + 1));
    return obj;
}

struct Row {
    const char* name;
    std::function<std::unique_ptr<CP11ObjBase>()> make;
};

// The record cut short: an attribute header at its end announces bytes that are not there.
std::vector<uint8_t> Malformed(std::vector<uint8_t> record, uint16_t id) {
    record[0] = uint8_t(id);
    record[1] = uint8_t(id >> 8);
    const uint8_t header[8] = {0xF0, 0xFF, 0xFF, 0x7F, 0x40, 0, 0, 0};
    record.insert(record.end(), header, header + sizeof header);
    return record;
}

// The store files of state rewritten to hold exactly these records, each in the area its id belongs to.
void PutRecords(TokenState& state, const std::map<CK_ULONG, std::vector<uint8_t>>& records) {
    std::vector<uint8_t> info = FileOf(state, "A001");
    std::fill(info.begin() + qvstore::kPublicDirOffset, info.end(), 0);
    std::vector<uint8_t> areas[2] = {FileOf(state, "A002"), FileOf(state, "A003")};
    size_t used[2] = {0, 0};
    int entries[2] = {0, 0};
    for (const auto& r : records) {
        const int a = r.first >= qvstore::kFirstPrivateId ? 1 : 0;
        ASSERT_LE(used[a] + r.second.size(), areas[a].size());
        std::copy(r.second.begin(), r.second.end(), areas[a].begin() + long(used[a]));
        PutEntry(info, a + 1, entries[a]++, uint16_t(used[a]), uint16_t(r.second.size()));
        used[a] += r.second.size();
    }
    SetFile(state, "A001", info);
    SetFile(state, "A002", areas[0]);
    SetFile(state, "A003", areas[1]);
}

}  // namespace

TEST_F(ObjRoundTripTest, EveryClassComesBackAndAMalformedRecordOfEachIsSkipped) {
    const CK_BYTE ids[24] = {1, 0, 0, 0, 2, 0, 0, 0};
    const Row rows[] = {
        {"data", [] { return Made<CP11Obj_Data>("data", 20, false); }},
        {"container",
         [&ids] {
             auto c = Named(Made<CP11Obj_Container>("container", 0, false), "holder");
             c->SetAttr(CKA_VALUE, ids, sizeof ids);
             return c;
         }},
        {"certificate", [] { return Named(Made<CP11Obj_Cert>("cert", 64, false), "holder<~1C"); }},
        {"RSA public key", [] { return Named(NewKey(CKO_PUBLIC_KEY, CKK_RSA, 1, "rsa pub"), "holder<~1<~R"); }},
        {"RSA private key", [] { return Named(NewKey(CKO_PRIVATE_KEY, CKK_RSA, 1, "rsa prv"), "holder<~1<~R"); }},
        {"SM2 public key", [] { return Named(NewKey(CKO_PUBLIC_KEY, CKK_SM2, 4, "sm2 pub"), "holder<~2<~E"); }},
        {"SM2 private key", [] { return Named(NewKey(CKO_PRIVATE_KEY, CKK_SM2, 4, "sm2 prv"), "holder<~2<~E"); }},
        {"RC2 key", [] { return Made<CRC2KeyObj>("rc2", 16, true); }},
        {"RC4 key", [] { return Made<CRC4KeyObj>("rc4", 16, true); }},
        {"DES key", [] { return Made<CDESKeyObj>("des", 8, true); }},
        {"triple-DES key", [] { return Made<C3DESKeyObj>("des3", 24, true); }},
        {"AES key", [] { return Made<CAESKeyObj>("aes", 16, true); }},
        {"SSF33 key", [] { return Made<CSSF33KeyObj>("ssf33", 16, true); }},
        {"SCB2 key", [] { return Made<CSCB2KeyObj>("scb2", 16, true); }},
        {"SMS4 key", [] { return Made<CSMS4KeyObj>("sms4", 16, true); }},
    };

    struct Stored {
        const char* name;
        const std::type_info* cls;
        std::vector<uint8_t> record;
    };
    std::map<CK_ULONG, Stored> stored;
    vtoken::VToken token = Plug(StoreImage());
    {
        SlotView writer(token);
        ASSERT_EQ(CKR_OK, writer.Open());
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            std::unique_ptr<CP11ObjBase> obj = row.make();
            CP11ObjBase* raw = obj.get();
            const std::type_info* cls = &typeid(*raw);
            CK_ULONG handle = 0;
            ASSERT_EQ(CKR_OK, writer.Create(std::move(obj), &handle));
            CK_BYTE* block = nullptr;
            CK_ULONG length = 0;
            ASSERT_TRUE(raw->GetObjBlock(&block, &length, 0));
            stored[handle] = Stored{row.name, cls, std::vector<uint8_t>(block, block + length)};
        }
    }
    TokenState state = Saved(token);
    token.Unplug();
    const SavedStore saved = ReadSaved(state);
    ASSERT_EQ("", saved.fault);

    // Every record as its object wrote it, and beside it a malformed copy under an id of the same area.
    std::map<CK_ULONG, std::vector<uint8_t>> records;
    std::map<CK_ULONG, const char*> malformed;
    for (const auto& s : stored) {
        ASSERT_EQ(1u, saved.records.count(s.first)) << s.second.name;
        EXPECT_EQ(s.second.record, saved.records.at(s.first)) << s.second.name;
        records[s.first] = s.second.record;
        const uint16_t bad = uint16_t(s.first + 0x100);
        records[bad] = Malformed(s.second.record, bad);
        malformed[bad] = s.second.name;
    }
    ASSERT_NO_FATAL_FAILURE(PutRecords(state, records));

    vtoken::VToken second = Plug(state);
    SlotView reader(second);
    ASSERT_EQ(CKR_OK, reader.Open());
    ASSERT_EQ(CKR_OK, reader.slot().RefreshObj(true));
    for (const auto& s : stored) {
        SCOPED_TRACE(s.second.name);
        CP11ObjBase* obj = reader.slot().GetObjectByHandle(s.first);
        ASSERT_NE(nullptr, obj);
        EXPECT_EQ(*s.second.cls, typeid(*obj));
        CK_BYTE* block = nullptr;
        CK_ULONG length = 0;
        ASSERT_TRUE(obj->GetObjBlock(&block, &length, 0));
        EXPECT_EQ(s.second.record, std::vector<uint8_t>(block, block + length));
    }
    for (const auto& m : malformed) EXPECT_EQ(nullptr, reader.slot().GetObjectByHandle(m.first)) << m.second;
    EXPECT_EQ(stored.size(), reader.slot().GetObjMap().size());
    EXPECT_EQ(0u, reader.slot().GetObjMap().count(0));
}
