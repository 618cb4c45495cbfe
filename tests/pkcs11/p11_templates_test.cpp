// Templates at the key functions: the container name a key-pair template gets when it has none, and the wrap
// and unwrap template checks between two objects.
#include "pkcs11/p11_templates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "object/obj_data.h"
#include "pkcs11qv.h"

namespace {

// Calls the template functions directly on entries built by hand, with no token or session. The
// key-pair tests tell apart a template handed back as the caller's own array and one copied and
// extended; the wrap test packs entries into one object and matches them against another. The
// globals serve as attribute values for several tests, so a test that changes one must set it
// back.
CK_BBOOL g_yes = CK_TRUE;
CK_ULONG g_bits = 1024;
char g_name[] = "pair";

TEST(KeyPairTemplates, ContainerNameAddedOnlyWhereMissing) {
    CK_ATTRIBUTE named[] = {{CKA_TOKEN, &g_yes, 1}, {CKA_CONTAINER_NAME, g_name, 4}};
    CK_ATTRIBUTE unnamed[] = {{CKA_TOKEN, &g_yes, 1}, {CKA_MODULUS_BITS, &g_bits, sizeof(g_bits)}};

    KeyPairTemplate asGiven;
    ASSERT_EQ(CKR_OK, asGiven.Prepare(named, 2));
    EXPECT_EQ(named, asGiven.Get()) << "a template naming its container is the caller's own";
    EXPECT_EQ(2u, asGiven.Count());

    KeyPairTemplate extended;
    {
        // Lives only inside this block, so the checks after it read the prepared template when the
        // caller's array is already gone.
        std::vector<CK_ATTRIBUTE> caller(unnamed, unnamed + 2);
        ASSERT_EQ(CKR_OK, extended.Prepare(caller.data(), 2));
        caller[1].ulValueLen = 0;  // the copy does not depend on the caller's entries
        g_bits = 2048;             // nor on their values
    }
    ASSERT_EQ(3u, extended.Count());
    EXPECT_NE(unnamed, extended.Get());
    const CK_ATTRIBUTE* t = extended.Get();
    EXPECT_EQ(CKA_TOKEN, t[0].type);
    EXPECT_EQ(CKA_MODULUS_BITS, t[1].type);
    ASSERT_EQ(sizeof(CK_ULONG), t[1].ulValueLen);
    CK_ULONG bits = 0;
    // Copied out bytewise, so the check does not depend on how the stored value is aligned. It
    // must give 1024 although g_bits is 2048 by now.
    std::memcpy(&bits, t[1].pValue, sizeof(bits));
    EXPECT_EQ(1024u, bits);
    EXPECT_EQ(CKA_CONTAINER_NAME, t[2].type);
    ASSERT_EQ(40u, t[2].ulValueLen);
    // The added name is 40 zero bytes, placed after the caller's own entries, which keep their
    // order.
    EXPECT_EQ(std::vector<CK_BYTE>(40, 0),
              std::vector<CK_BYTE>(static_cast<CK_BYTE*>(t[2].pValue), static_cast<CK_BYTE*>(t[2].pValue) + 40));
    g_bits = 1024;

    KeyPairTemplate empty;
    // No entries at all is a valid template and gets the container name as its single entry. A
    // null array with a count of 1 is refused further down.
    ASSERT_EQ(CKR_OK, empty.Prepare(nullptr, 0));
    EXPECT_EQ(1u, empty.Count());
    EXPECT_EQ(CKA_CONTAINER_NAME, empty.Get()[0].type);

    KeyPairTemplate refused;
    // Claims 5 bytes behind a null pointer; copying the value would read from address 0, so
    // Prepare has to refuse it first.
    CK_ATTRIBUTE lying[] = {{CKA_LABEL, nullptr, 5}};
    EXPECT_EQ(CKR_ARGUMENTS_BAD, refused.Prepare(lying, 1));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, refused.Prepare(nullptr, 1));
}

TEST(KeyPairTemplates, FindAttribute) {
    CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, g_name, 1}, {CKA_LABEL, g_name, 4}, {CKA_TOKEN, &g_yes, 1}};
    CK_ATTRIBUTE found = {};
    ASSERT_EQ(CKR_OK, _FindAttrInTemplate(tmpl, 3, CKA_LABEL, &found));
    EXPECT_EQ(1u, found.ulValueLen) << "the first entry of the type";
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, _FindAttrInTemplate(tmpl, 3, CKA_VALUE, &found));
    // The array does hold a label, but with a count of 0 no entry may be looked at.
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, _FindAttrInTemplate(tmpl, 0, CKA_LABEL, &found));
}

// The stored entries carry pointers of whoever made the object; the checks never follow them.
TEST(WrapTemplates, EntriesMetByTypeAndLengthOnly) {
    CP11Obj_Data wrapping(1), wrapped(1);
    ASSERT_EQ(CKR_OK, wrapping.FillDefaultTemplate());
    ASSERT_EQ(CKR_OK, wrapped.FillDefaultTemplate());
    EXPECT_EQ(CKR_OK, _CheckTemplateMatch(&wrapping, &wrapped, true)) << "no wrap template";
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, _CheckTemplateMatch(nullptr, &wrapped, true));

    // Stores the entries as the raw bytes of a CK_ATTRIBUTE array, less cut bytes at the end, and
    // overwrites or inserts depending on whether the object has the attribute. A failed ASSERT
    // leaves only this lambda, not the test.
    auto store = [&](CK_ATTRIBUTE_TYPE type, const std::vector<CK_ATTRIBUTE>& entries, size_t cut) {
        std::vector<CK_BYTE> bytes(entries.size() * sizeof(CK_ATTRIBUTE));
        if (!entries.empty()) std::memcpy(bytes.data(), entries.data(), bytes.size());
        bytes.resize(bytes.size() - cut);
        CK_ATTRIBUTE attr = {type, bytes.data(), CK_ULONG(bytes.size())};
        if (wrapping.GetAttr(type))
            ASSERT_EQ(CKR_OK, wrapping.SetAttr(type, bytes.data(), CK_ULONG(bytes.size())));
        else
            ASSERT_EQ(CKR_OK, wrapping.InsertAttrs(&attr, 1));
    };
    CK_BYTE empty = 0;
    // Gives the wrapped object a label of length 0, so the stored entry of length 0 matches it and
    // the one of length 4 does not.
    ASSERT_EQ(CKR_OK, wrapped.SetAttr(CKA_LABEL, &empty, 0));
    // The address 0x10 is not readable memory, so a check that followed the stored pointer would
    // crash the test.
    store(CKA_WRAP_TEMPLATE, {{CKA_LABEL, reinterpret_cast<void*>(0x10), 0}}, 0);
    EXPECT_EQ(CKR_OK, _CheckTemplateMatch(&wrapping, &wrapped, true));
    EXPECT_EQ(CKR_OK, _CheckTemplateMatch(&wrapping, &wrapped, false)) << "the unwrap template is another";
    store(CKA_WRAP_TEMPLATE, {{CKA_LABEL, reinterpret_cast<void*>(0x10), 4}}, 0);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, _CheckTemplateMatch(&wrapping, &wrapped, true))
        << "a value behind a stored pointer is never read";
    store(CKA_UNWRAP_TEMPLATE, {{CKA_VALUE_LEN, nullptr, 0}}, 0);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, _CheckTemplateMatch(&wrapping, &wrapped, false)) << "type missing";
    // Cuts 3 bytes off a single entry: where an entry takes 24 bytes, 21 remain, which is no
    // multiple of its size.
    store(CKA_UNWRAP_TEMPLATE, {{CKA_LABEL, nullptr, 0}}, 3);
    EXPECT_EQ(CKR_GENERAL_ERROR, _CheckTemplateMatch(&wrapping, &wrapped, false)) << "not whole entries";
}

}  // namespace
