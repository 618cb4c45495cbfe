// The on-token object record: byte-exact records of known objects, the writer's limits, loading and
// refreshing, a round trip for every class, and malformed records from a token or a shared segment.
#include "object/obj.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "template_object.h"
#include "test_support/hex.h"

namespace {

using Bytes = std::vector<CK_BYTE>;

CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}

using qvtest::FromHex;

std::string valueOf(const CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* a = obj.GetAttr(type);
    if (!a || !a->Length()) return std::string();
    return std::string(reinterpret_cast<const char*>(a->GetValue()), a->Length());
}

Bytes recordOf(CP11ObjBase& obj) {
    CK_BYTE* block = nullptr;
    CK_ULONG len = 0;
    if (!obj.GetObjBlock(&block, &len, 0)) return Bytes();
    return Bytes(block, block + len);
}

// A record on the heap with exactly its own size, so that the sanitizers see any read past its end.
struct ExactRecord {
    explicit ExactRecord(const Bytes& b) : size(b.size()), data(new CK_BYTE[b.empty() ? 1 : b.size()]) {
        if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
    }
    size_t size;
    std::unique_ptr<CK_BYTE[]> data;
};

CK_RV load(CP11ObjBase& obj, const Bytes& record, bool fromPublic = true) {
    ExactRecord r(record);
    return obj.LoadUpdateObject(fromPublic, r.data.get(), CK_ULONG(r.size));
}

// A token data object with id 0x0102, label "ab" and value "xyz".
const char* const kDataRecord =
    "02 01"
    " 00 00 00 00  04 00 00 00  00 00 00 00"   // CKA_CLASS CKO_DATA
    " 03 00 00 00  02 00 00 00  61 62"         // CKA_LABEL "ab"
    " 11 00 00 00  03 00 00 00  78 79 7A"      // CKA_VALUE "xyz"
    " 70 01 00 00  01 00 00 00  01";           // CKA_MODIFIABLE TRUE

std::unique_ptr<TemplateObject> tokenObject(ObjClassId cls, CK_ULONG id) {
    auto obj = std::make_unique<TemplateObject>(cls);
    if (obj->FillDefaultTemplate() != CKR_OK) return nullptr;
    const CK_BBOOL yes = CK_TRUE;
    obj->SetAttr(CKA_TOKEN, &yes, 1);
    obj->SetObjId(id);
    return obj;
}

TEST(ObjBlock, KnownRecords) {
    auto data = tokenObject(ObjClassId::Data, 0x0102);
    const CK_ATTRIBUTE set[] = {attr(CKA_LABEL, "ab", 2), attr(CKA_VALUE, "xyz", 3)};
    ASSERT_EQ(CKR_OK, data->ModifyObject(set, 2));
    EXPECT_EQ(FromHex(kDataRecord), recordOf(*data));

    // A number held as 8 bytes is stored as 4; CKA_TOKEN, CKA_PRIVATE and empty attributes are not stored.
    CP11ObjBase wide(1);
    const CK_BYTE wideClass[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    const CK_BBOOL yes = CK_TRUE;
    const CK_ATTRIBUTE rows[] = {attr(CKA_CLASS, wideClass, 8), attr(CKA_TOKEN, &yes, 1),
                                 attr(CKA_PRIVATE, &yes, 1), attr(CKA_LABEL, nullptr, 0)};
    ASSERT_EQ(CKR_OK, wide.InsertAttrs(rows, 4));
    ASSERT_EQ(CKR_OK, wide.SetObjId(0x8001));
    EXPECT_EQ(FromHex("01 80  00 00 00 00 04 00 00 00 01 00 00 00"), recordOf(wide));

    CP11ObjBase bare(1);
    ASSERT_EQ(CKR_OK, bare.InsertAttrs(rows + 1, 3));
    ASSERT_EQ(CKR_OK, bare.SetObjId(7));
    EXPECT_EQ(FromHex("07 00"), recordOf(bare));
}

TEST(ObjBlock, WriterLimits) {
    CK_BYTE* block = nullptr;
    CK_ULONG len = 0;
    auto session = std::make_unique<TemplateObject>(ObjClassId::Data);
    ASSERT_EQ(CKR_OK, session->FillDefaultTemplate());
    session->SetObjId(5);
    EXPECT_FALSE(session->GetObjBlock(&block, &len, 0));  // not a token object

    auto noId = tokenObject(ObjClassId::Data, 0);
    EXPECT_FALSE(noId->GetObjBlock(&block, &len, 0));
    auto obj = tokenObject(ObjClassId::Data, 9);
    EXPECT_FALSE(obj->GetObjBlock(nullptr, &len, 0));
    EXPECT_FALSE(obj->GetObjBlock(&block, nullptr, 0));

    // 254 attributes are written, 255 are not.
    for (CK_ULONG t = 0x1000; obj->AttrCount() < 254; ++t) {
        const CK_ATTRIBUTE a = attr(t, "v", 1);
        ASSERT_EQ(CKR_OK, obj->ModifyObject(&a, 1));
    }
    EXPECT_TRUE(obj->GetObjBlock(&block, &len, 0));
    const CK_ATTRIBUTE one = attr(0x2000, "v", 1);
    ASSERT_EQ(CKR_OK, obj->ModifyObject(&one, 1));
    EXPECT_FALSE(obj->GetObjBlock(&block, &len, 0));

    // The size bound is the size of the record as written: a record of 0xFFFF bytes is written, one byte
    // more is not.
    auto big = tokenObject(ObjClassId::Data, 9);
    const CK_ATTRIBUTE v1 = attr(CKA_VALUE, "v", 1);
    ASSERT_EQ(CKR_OK, big->ModifyObject(&v1, 1));
    ASSERT_TRUE(big->GetObjBlock(&block, &len, 0));
    Bytes value(0xFFFF - (len - 1), 0x5A);
    const CK_ATTRIBUTE v = attr(CKA_VALUE, value.data(), CK_ULONG(value.size()));
    ASSERT_EQ(CKR_OK, big->ModifyObject(&v, 1));
    EXPECT_TRUE(big->GetObjBlock(&block, &len, 0));
    EXPECT_EQ(0xFFFFu, len);
    value.push_back(0x5A);
    const CK_ATTRIBUTE v2 = attr(CKA_VALUE, value.data(), CK_ULONG(value.size()));
    ASSERT_EQ(CKR_OK, big->ModifyObject(&v2, 1));
    EXPECT_FALSE(big->GetObjBlock(&block, &len, 0));
}

// Nine number attributes of one byte each: refused when loaded as a template, and where they are still
// taken raw (a search template) each is written as its full 12-byte record inside the record's buffer.
TEST(ObjBlock, ShortNumbersAreRefusedAndWrittenWhole) {
    const CK_ATTRIBUTE_TYPE numbers[] = {CKA_KEY_TYPE,  CKA_MODULUS_BITS,   CKA_PRIME_BITS,
                                         CKA_SUBPRIME_BITS, CKA_VALUE_BITS, CKA_VALUE_LEN,
                                         CKA_MECHANISM_TYPE, CKA_ATTR_TYPES, CKA_CERTIFICATE_CATEGORY};
    const CK_BBOOL yes = CK_TRUE;
    const CK_BYTE small = 7;
    std::vector<CK_ATTRIBUTE> rows{attr(CKA_TOKEN, &yes, 1)};
    for (CK_ATTRIBUTE_TYPE t : numbers) rows.push_back(attr(t, &small, 1));
    CP11ObjBase refused(1);
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, refused.LoadTemplate(rows.data(), CK_ULONG(rows.size())));

    CP11ObjBase obj(1);
    ASSERT_EQ(CKR_OK, obj.InsertAttrs(rows.data(), CK_ULONG(rows.size())));
    Bytes expected = FromHex("05 00");
    std::vector<CK_ATTRIBUTE_TYPE> ascending(std::begin(numbers), std::end(numbers));
    std::sort(ascending.begin(), ascending.end());
    for (CK_ATTRIBUTE_TYPE t : ascending) {
        const CK_BYTE rec[12] = {CK_BYTE(t), CK_BYTE(t >> 8), CK_BYTE(t >> 16), CK_BYTE(t >> 24), 4, 0, 0, 0, 7};
        expected.insert(expected.end(), rec, rec + 12);
    }
    ASSERT_EQ(CKR_OK, obj.SetObjId(5));
    EXPECT_EQ(expected, recordOf(obj));
}

TEST(ObjBlock, LoadPlacesObjectByArea) {
    for (bool fromPublic : {true, false}) {
        SCOPED_TRACE(fromPublic ? "public area" : "private area");
        TemplateObject obj(ObjClassId::Data);
        ASSERT_EQ(CKR_OK, obj.FillDefaultTemplate());
        // The record claims the opposite placement; the area decides.
        Bytes record = FromHex(kDataRecord);
        Bytes placement = FromHex(fromPublic ? "02 00 00 00 01 00 00 00 01" : "02 00 00 00 01 00 00 00 00");
        record.insert(record.begin() + 2 + 12, placement.begin(), placement.end());  // after CKA_CLASS
        ASSERT_EQ(CKR_OK, load(obj, record, fromPublic));
        EXPECT_TRUE(obj.IsOnToken());
        EXPECT_EQ(!fromPublic, obj.IsPrivate());
        EXPECT_EQ(CK_BBOOL(fromPublic ? CK_FALSE : CK_TRUE), obj.GetAttr(CKA_PRIVATE)->GetBool());
        EXPECT_EQ(0x0102u, obj.GetHandle());
        EXPECT_EQ("ab", valueOf(obj, CKA_LABEL));
        EXPECT_EQ("xyz", valueOf(obj, CKA_VALUE));
        EXPECT_EQ(8u, obj.AttrCount());
        EXPECT_EQ(FromHex(kDataRecord), recordOf(obj));
    }
}

struct CountedPath : CPath {
    explicit CountedPath(int& deleted) : m_deleted(deleted) {}
    ~CountedPath() override { ++m_deleted; }
    int& m_deleted;
};

TEST(ObjBlock, RefreshRebuildsFromDefaults) {
    auto obj = tokenObject(ObjClassId::Data, 0x0102);
    int pathsDeleted = 0;
    CountedPath* path = new CountedPath(pathsDeleted);
    obj->SetPath(path);
    const CK_ATTRIBUTE set[] = {attr(CKA_LABEL, "old", 3), attr(CKA_ID, "extra", 5), attr(CKA_VALUE, "v", 1)};
    ASSERT_EQ(CKR_OK, obj->ModifyObject(set, 3));
    // Another process emptied the label and dropped the id: the record no longer carries them.
    ASSERT_EQ(CKR_OK, load(*obj, FromHex("02 01  11 00 00 00 02 00 00 00 6E 77")));
    EXPECT_EQ("", valueOf(*obj, CKA_LABEL));
    EXPECT_EQ(nullptr, obj->GetAttr(CKA_ID));
    EXPECT_EQ("nw", valueOf(*obj, CKA_VALUE));
    EXPECT_EQ(CKO_DATA, obj->GetAttr(CKA_CLASS)->GetULong());
    // The object keeps its place in the store across a refresh; a new template drops it.
    EXPECT_EQ(path, obj->GetPath());
    EXPECT_EQ(0, pathsDeleted);
    const CK_ATTRIBUTE label = attr(CKA_LABEL, "n", 1);
    EXPECT_EQ(CKR_OK, obj->LoadTemplate(&label, 1));
    EXPECT_EQ(nullptr, obj->GetPath());
    EXPECT_EQ(1, pathsDeleted);

    // A record may carry types the class's template lacks.
    TemplateObject cert(ObjClassId::Cert);
    ASSERT_EQ(CKR_OK, cert.FillDefaultTemplate());
    ASSERT_EQ(CKR_OK, load(cert, FromHex("03 00  10 01 00 00 08 00 00 00 32 30 32 36 31 32 32 37")));
    EXPECT_EQ("20261227", valueOf(cert, CKA_START_DATE));

    // Without a template of its own, the object keeps its types and takes its values from the record.
    CP11ObjBase plain(1);
    const CK_BBOOL no = CK_FALSE;
    const CK_ATTRIBUTE rows[] = {attr(CKA_TOKEN, &no, 1), attr(CKA_PRIVATE, &no, 1), attr(CKA_LABEL, "x", 1)};
    ASSERT_EQ(CKR_OK, plain.InsertAttrs(rows, 3));
    ASSERT_EQ(CKR_OK, load(plain, FromHex("04 00  11 00 00 00 01 00 00 00 41")));
    EXPECT_EQ("", valueOf(plain, CKA_LABEL));
    EXPECT_EQ("A", valueOf(plain, CKA_VALUE));
    EXPECT_TRUE(plain.IsOnToken());

    CP11ObjBase nothing(1);
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, load(nothing, FromHex("04 00")));
}

// Object to record to object, for every class, with values in every kind of attribute the class has.
TEST(ObjBlock, RoundTripEveryClass) {
    for (int i = 0; i < kObjClassCount; ++i) {
        ObjClassId cls = objClassAt(i);
        SCOPED_TRACE(obj_ClassName(cls));
        auto obj = tokenObject(cls, CK_ULONG(0x10 + i));
        ASSERT_NE(nullptr, obj);
        if (cls == ObjClassId::Mech) {
            // The mechanism object has no CKA_TOKEN or CKA_PRIVATE: it is never stored, nor loaded.
            CK_BYTE* block;
            CK_ULONG len;
            EXPECT_FALSE(obj->GetObjBlock(&block, &len, 0));
            EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, load(*obj, FromHex("10 00")));
            continue;
        }
        const CK_ULONG bits = 2048, mech = 0x80000204u;
        const CK_BYTE yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> set = {attr(CKA_LABEL, "label", 5), attr(CKA_PRIVATE, &yes, 1)};
        for (const auto& entry : obj->Attrs()) {
            CK_ATTRIBUTE_TYPE t = entry.first;
            if (t == CKA_MODULUS_BITS || t == CKA_VALUE_LEN) set.push_back(attr(t, &bits, 4));
            if (t == CKA_MECHANISM_TYPE) set.push_back(attr(t, &mech, 4));
            if (t == CKA_VALUE || t == CKA_MODULUS || t == CKA_ID || t == CKA_CONTAINER_NAME)
                set.push_back(attr(t, "0123456789", 10));
        }
        ASSERT_EQ(CKR_OK, obj->ModifyObject(set.data(), CK_ULONG(set.size())));
        Bytes record = recordOf(*obj);
        ASSERT_FALSE(record.empty());

        TemplateObject back(cls);
        ASSERT_EQ(CKR_OK, back.FillDefaultTemplate());
        ASSERT_EQ(CKR_OK, load(back, record, false));
        EXPECT_EQ(obj->GetHandle(), back.GetHandle());
        ASSERT_EQ(obj->AttrCount(), back.AttrCount());
        for (const auto& entry : obj->Attrs()) {
            SCOPED_TRACE(entry.first);
            const CP11ObjAttr* other = back.GetAttr(entry.first);
            ASSERT_NE(nullptr, other);
            EXPECT_TRUE(other->IsEqual(*entry.second));
        }
        EXPECT_TRUE(back.IsPrivate());
        EXPECT_EQ(record, recordOf(back));
    }
}

TEST(ObjBlock, MalformedRecordsAreRefused) {
    struct Case {
        const char* name;
        const char* bytes;
        CK_RV rv;
    };
    const Case cases[] = {
        {"empty", "", CKR_ARGUMENTS_BAD},
        {"one byte", "05", CKR_DEVICE_ERROR},
        {"object id 0", "00 00 03 00 00 00 01 00 00 00 41", CKR_ARGUMENTS_BAD},
        {"object id 0xFFFE", "FE FF", CKR_ARGUMENTS_BAD},
        {"object id 0xFFFF", "FF FF", CKR_ARGUMENTS_BAD},
        {"header crossing the end", "05 00 03 00 00 00 01 00", CKR_DEVICE_ERROR},
        {"second header crossing the end", "05 00 03 00 00 00 01 00 00 00 41 11 00 00", CKR_DEVICE_ERROR},
        {"value crossing the end", "05 00 03 00 00 00 05 00 00 00 41 42", CKR_DEVICE_ERROR},
        {"value length that would wrap", "05 00 03 00 00 00 FF FF FF FF 41", CKR_DEVICE_ERROR},
        {"value length 0xFFFFFFF8", "05 00 03 00 00 00 F8 FF FF FF 41 42 43 44 45 46 47 48", CKR_DEVICE_ERROR},
        {"integer of 2 bytes", "05 00 00 00 00 00 02 00 00 00 01 00", CKR_DEVICE_ERROR},
        {"empty integer", "05 00 00 01 00 00 00 00 00 00", CKR_DEVICE_ERROR},
        {"integer of 8 bytes, high half set", "05 00 61 01 00 00 08 00 00 00 10 00 00 00 01 00 00 00",
         CKR_DEVICE_ERROR},
        {"integer of 5 bytes", "05 00 61 01 00 00 05 00 00 00 10 00 00 00 00", CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto obj = tokenObject(ObjClassId::AESKey, 0x8100);
        const CK_ATTRIBUTE keep = attr(CKA_LABEL, "keep", 4);
        ASSERT_EQ(CKR_OK, obj->ModifyObject(&keep, 1));
        Bytes before = recordOf(*obj);
        EXPECT_EQ(c.rv, load(*obj, FromHex(c.bytes), true));
        // A refused record leaves the object as it was.
        EXPECT_EQ(0x8100u, obj->GetHandle());
        EXPECT_EQ(before, recordOf(*obj));
        EXPECT_TRUE(obj->IsPrivate());
    }
    TemplateObject obj(ObjClassId::Data);
    ASSERT_EQ(CKR_OK, obj.FillDefaultTemplate());
    EXPECT_EQ(CKR_ARGUMENTS_BAD, obj.LoadUpdateObject(true, nullptr, 4));

    // An integer written by a wide writer, high half zero, is the same number.
    ASSERT_EQ(CKR_OK, load(obj, FromHex("05 00 61 01 00 00 08 00 00 00 10 00 00 00 00 00 00 00")));
    EXPECT_EQ(4u, obj.GetAttr(CKA_VALUE_LEN)->Length());
    EXPECT_EQ(16u, obj.GetAttr(CKA_VALUE_LEN)->GetULong());
}

TEST(ObjBlock, TlvToAttr) {
    TemplateObject obj(ObjClassId::Data);
    ASSERT_EQ(CKR_OK, obj.FillDefaultTemplate());
    Bytes unknown = FromHex("03 00 00 00 01 00 00 00 61  10 01 00 00 01 00 00 00 41");
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, obj.TlvToAttr(unknown.data(), CK_ULONG(unknown.size())));
    EXPECT_EQ("", valueOf(obj, CKA_LABEL));  // nothing applied
    EXPECT_FALSE(obj.IsOnToken());

    Bytes crossing = FromHex("03 00 00 00 09 00 00 00 61");
    EXPECT_EQ(CKR_DEVICE_ERROR, obj.TlvToAttr(crossing.data(), CK_ULONG(crossing.size())));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, obj.TlvToAttr(nullptr, 1));
    // A number record outside the number forms is refused before anything is applied.
    Bytes shortClass = FromHex("03 00 00 00 01 00 00 00 61  00 00 00 00 01 00 00 00 01");
    EXPECT_EQ(CKR_DEVICE_ERROR, obj.TlvToAttr(shortClass.data(), CK_ULONG(shortClass.size())));
    EXPECT_EQ("", valueOf(obj, CKA_LABEL));
    EXPECT_EQ(4u, obj.GetAttr(CKA_CLASS)->Length());
    Bytes wideClass = FromHex("00 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(CKR_OK, obj.TlvToAttr(wideClass.data(), CK_ULONG(wideClass.size())));
    EXPECT_EQ(4u, obj.GetAttr(CKA_CLASS)->Length());
    EXPECT_EQ(CKO_DATA, obj.GetAttr(CKA_CLASS)->GetULong());

    Bytes good = FromHex("03 00 00 00 02 00 00 00 61 62  02 00 00 00 01 00 00 00 01");
    EXPECT_EQ(CKR_OK, obj.TlvToAttr(good.data(), CK_ULONG(good.size())));
    EXPECT_EQ("ab", valueOf(obj, CKA_LABEL));
    EXPECT_TRUE(obj.IsOnToken());
    EXPECT_FALSE(obj.IsPrivate());  // a record does not set its own placement
    EXPECT_EQ(0u, obj.GetHandle());
}

TEST(ObjBlock, FieldReaders) {
    Bytes record = FromHex(kDataRecord);
    ExactRecord r(record);
    CK_ULONG id = 0;
    EXPECT_TRUE(obj_GetObjId(r.data.get(), CK_ULONG(r.size), &id));
    EXPECT_EQ(0x0102u, id);
    EXPECT_FALSE(obj_GetObjId(r.data.get(), 1, &id));

    CK_ATTRIBUTE found;
    ASSERT_TRUE(obj_GetAttr(r.data.get(), CK_ULONG(r.size), CKA_VALUE, &found));
    EXPECT_EQ(3u, found.ulValueLen);
    EXPECT_EQ(0, std::memcmp("xyz", found.pValue, 3));
    EXPECT_FALSE(obj_GetAttr(r.data.get(), CK_ULONG(r.size), CKA_ID, &found));
    EXPECT_EQ(0u, found.type);
    EXPECT_EQ(nullptr, found.pValue);

    uint32_t number = 0xFFFFFFFFu;
    EXPECT_TRUE((obj_GetAttrValue<unsigned char, uint32_t>(r.data.get(), CK_ULONG(r.size), CKA_CLASS, &number)));
    EXPECT_EQ(CKO_DATA, number);
    EXPECT_FALSE((obj_GetAttrValue<unsigned char, uint32_t>(r.data.get(), CK_ULONG(r.size), CKA_LABEL, &number)));

    // The search stops at an empty record and at a record that crosses the end.
    ExactRecord stops(
        FromHex("01 00  03 00 00 00 01 00 00 00 61  11 00 00 00 00 00 00 00  12 00 00 00 01 00 00 00 62"));
    EXPECT_FALSE(obj_GetAttr(stops.data.get(), CK_ULONG(stops.size), CKA_OBJECT_ID, &found));
    EXPECT_EQ(CKA_VALUE, found.type);
    ExactRecord crossing(FromHex("01 00  03 00 00 00 08 00 00 00 61"));
    EXPECT_FALSE(obj_GetAttr(crossing.data.get(), CK_ULONG(crossing.size), CKA_LABEL, &found));
    EXPECT_EQ(0u, found.ulValueLen);
    ExactRecord wrap(FromHex("01 00  03 00 00 00 FF FF FF FF 61"));
    EXPECT_FALSE(obj_GetAttr(wrap.data.get(), CK_ULONG(wrap.size), CKA_LABEL, &found));
    ExactRecord shortHeader(FromHex("01 00  03 00 00"));
    EXPECT_FALSE(obj_GetAttr(shortHeader.data.get(), CK_ULONG(shortHeader.size), CKA_LABEL, &found));
}

}  // namespace
