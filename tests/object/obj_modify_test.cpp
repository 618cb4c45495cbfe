// A caller's template is applied whole or not at all: a row that the object would refuse only when it
// comes to write it is found before anything is written.
#include "object/obj.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template_object.h"

namespace {

CK_ATTRIBUTE Row(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}

// Every attribute of the object as (type, value) pairs, to compare before and after.
std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>> Snapshot(const CP11ObjBase& obj) {
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>> all;
    for (CK_ATTRIBUTE_TYPE type = 0; type < 0x600; ++type) {
        const CP11ObjAttr* a = obj.GetAttr(type);
        if (a) all.emplace_back(type, std::string(reinterpret_cast<const char*>(a->GetValue()), a->Length()));
    }
    return all;
}

TEST(ObjModify, RefusedTemplateChangesNothing) {
    const CK_BBOOL yes = CK_TRUE;
    struct Case {
        const char* name;
        std::vector<CK_ATTRIBUTE> rows;
        CK_RV rv;
    };
    const Case cases[] = {
        {"held type without a value", {Row(CKA_LABEL, "new", 3), Row(CKA_APPLICATION, nullptr, 5)}, CKR_ARGUMENTS_BAD},
        {"added type, then the same without a value",
         {Row(CKA_LABEL, "new", 3), Row(CKA_ID, "id", 2), Row(CKA_ID, nullptr, 4)},
         CKR_ARGUMENTS_BAD},
        {"length rule after a value-less row",
         {Row(CKA_TOKEN, &yes, 1), Row(CKA_APPLICATION, nullptr, 5), Row(CKA_PRIVATE, &yes, 2)},
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemplateObject obj(ObjClassId::Data);
        ASSERT_EQ(CKR_OK, obj.FillDefaultTemplate());
        ASSERT_NE(nullptr, obj.GetAttr(CKA_APPLICATION));
        ASSERT_EQ(nullptr, obj.GetAttr(CKA_ID));
        auto before = Snapshot(obj);
        EXPECT_EQ(c.rv, obj.ModifyObject(c.rows.data(), CK_ULONG(c.rows.size())));
        EXPECT_EQ(before, Snapshot(obj));
        EXPECT_FALSE(obj.IsOnToken());
    }
}

// Without an earlier value, a row without a value still names the type with an empty value, as a new
// object's template does; the last of several rows of one type wins.
TEST(ObjModify, AcceptedRowsApplyInOrder) {
    TemplateObject obj(ObjClassId::Data);
    ASSERT_EQ(CKR_OK, obj.FillDefaultTemplate());
    const CK_ATTRIBUTE rows[] = {Row(CKA_ID, nullptr, 4), Row(CKA_LABEL, "one", 3), Row(CKA_LABEL, "two", 3),
                                 Row(CKA_APPLICATION, nullptr, 0)};
    ASSERT_EQ(CKR_OK, obj.ModifyObject(rows, 4));
    ASSERT_NE(nullptr, obj.GetAttr(CKA_ID));
    EXPECT_EQ(0u, obj.GetAttr(CKA_ID)->Length());
    EXPECT_EQ("two", std::string(reinterpret_cast<const char*>(obj.GetAttr(CKA_LABEL)->GetValue()), 3));
    EXPECT_EQ(0u, obj.GetAttr(CKA_APPLICATION)->Length());
}

}  // namespace
