// Attributes and the object base: value rules, template insertion and modification, attribute reads and
// writes, template matching, ids and the default templates of every class.
#include "object/obj.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "template_object.h"

namespace {

// Builds one template row without checking it, so a test can pair a null value with a nonzero
// length. The row only points at the value, which must stay alive as long as the row is used; the
// cast is there because the structure holds a non-const pointer.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}

// A missing attribute and an empty one both give an empty string, so a comparison with "" cannot
// tell them apart. Tests that need the difference go through GetAttr.
std::string valueOf(const CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* a = obj.GetAttr(type);
    if (!a || !a->Length()) return std::string();
    return std::string(reinterpret_cast<const char*>(a->GetValue()), a->Length());
}

TEST(ObjAttr, ValueRules) {
    CP11ObjBase owner(1);
    // The length 16 leaves out the literal's terminating zero. Constructing the attribute with a
    // value is enough to mark the owner modified, and the owner is declared first so that it
    // outlives the attribute.
    CP11ObjAttr a(&owner, CKA_LABEL, "0123456789abcdef", 16);
    EXPECT_TRUE(owner.IsModified());
    // Kept to compare after the shorter value is set: an equal pointer then shows that the 16-byte
    // buffer was not replaced.
    const CK_BYTE* buffer = a.GetValue();

    // A null value with a length is refused and keeps the old value.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, a.SetValue(nullptr, 4));
    EXPECT_EQ(16u, a.Length());

    // A shorter value reuses the buffer.
    EXPECT_EQ(CKR_OK, a.SetValue("xy", 2));
    EXPECT_EQ(2u, a.Length());
    EXPECT_EQ(buffer, a.GetValue());
    EXPECT_EQ(0, std::memcmp("xy", a.GetValue(), 2));

    // Emptied: no value, first byte and number read as 0.
    EXPECT_EQ(CKR_OK, a.SetValue(nullptr, 0));
    EXPECT_EQ(nullptr, a.GetValue());
    EXPECT_EQ(0u, a.GetULong());
    EXPECT_EQ(0u, a.GetByte());

    // The low byte comes first: 0x34 + 0x12 * 256 = 0x1234, with the two upper bytes taken as 0.
    const CK_BYTE two[] = {0x34, 0x12};
    a.SetValue(two, 2);
    EXPECT_EQ(0x1234u, a.GetULong());  // missing bytes read as 0
    EXPECT_EQ(CKR_ARGUMENTS_BAD, a.Initialize(nullptr));
}

TEST(ObjBase, InsertAttrs) {
    CP11ObjBase obj(1);
    const CK_BBOOL yes = CK_TRUE;
    // The second row has a null value with length 4. InsertAttrs takes it as an empty attribute,
    // whereas SetValue refuses the same pair. The third row repeats the type of the first to
    // provoke the duplicate error.
    const CK_ATTRIBUTE rows[] = {attr(CKA_TOKEN, &yes, 1), attr(CKA_LABEL, nullptr, 4), attr(CKA_TOKEN, &yes, 1)};
    EXPECT_EQ(CKR_ARGUMENTS_BAD, obj.InsertAttrs(nullptr, 1));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, obj.InsertAttrs(rows, 0));
    // The duplicate is refused after the rows before it went in.
    EXPECT_EQ(CKR_GENERAL_ERROR, obj.InsertAttrs(rows, 3));
    ASSERT_NE(nullptr, obj.GetAttr(CKA_LABEL));
    EXPECT_EQ(0u, obj.GetAttr(CKA_LABEL)->Length());  // named without a value
    // Insertion is not all-or-nothing: CKA_TOKEN and CKA_LABEL stay although the call failed on
    // the third row.
    EXPECT_EQ(2u, obj.AttrCount());
}

TEST(ObjBase, ModifyObject) {
    TemplateObject obj(ObjClassId::Data);
    CP11ObjBase empty(1);
    const CK_BBOOL yes = CK_TRUE;
    const CK_BYTE wideClass[8] = {0};
    // An object that holds no attributes answers with this code even for a null template of zero
    // rows, so the argument error does not come first here.
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, empty.ModifyObject(nullptr, 0));
    ASSERT_EQ(CKR_OK, obj.FillDefaultTemplate());

    // One entry of a wrong length refuses the whole template, and says so.
    const CK_ATTRIBUTE bad[] = {attr(CKA_LABEL, "lbl", 3), attr(CKA_CLASS, wideClass, 8)};
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, obj.ModifyObject(bad, 2));
    // The label row is valid and stands before the bad one, so an empty label shows that lengths
    // are checked for the whole template before a value is written.
    EXPECT_EQ("", valueOf(obj, CKA_LABEL));

    const CK_ATTRIBUTE good[] = {attr(CKA_LABEL, "lbl", 3), attr(CKA_TOKEN, &yes, 1), attr(CKA_ID, "i", 1)};
    EXPECT_EQ(CKR_OK, obj.ModifyObject(good, 3));
    EXPECT_EQ("lbl", valueOf(obj, CKA_LABEL));
    EXPECT_EQ("i", valueOf(obj, CKA_ID));  // a type outside the template is added
    EXPECT_TRUE(obj.IsOnToken());

    // A long template is checked whole; a failing value copy ends with its code.
    std::vector<CK_ATTRIBUTE> many(300, attr(CKA_LABEL, "x", 1));
    // 300 rows exceed what a one-byte count could hold. They all name CKA_LABEL: unlike
    // InsertAttrs, ModifyObject accepts a repeated type, and each row overwrites the same
    // attribute, leaving "x".
    EXPECT_EQ(CKR_OK, obj.ModifyObject(many.data(), CK_ULONG(many.size())));
    const CK_ATTRIBUTE nullValue[] = {attr(CKA_LABEL, nullptr, 2)};
    EXPECT_EQ(CKR_ARGUMENTS_BAD, obj.ModifyObject(nullValue, 1));
    // The refused null value leaves the label from the previous call in place, the same rule that
    // SetValue keeps for a single attribute.
    EXPECT_EQ("x", valueOf(obj, CKA_LABEL));
}

// The three errors of an attribute read have a fixed precedence and every entry is answered whatever the
// others gave.
TEST(ObjBase, GetAttributeValuePrecedence) {
    TemplateObject rsa(ObjClassId::RSAPrvKey);
    ASSERT_EQ(CKR_OK, rsa.FillDefaultTemplate());
    const CK_BYTE prime[] = {1, 2, 3};
    const CK_ATTRIBUTE set[] = {attr(CKA_LABEL, "a label", 7), attr(CKA_PRIME_1, prime, 3)};
    // The prime can be written although it cannot be read back: sensitivity limits
    // GetAttributeValue, not ModifyObject.
    ASSERT_EQ(CKR_OK, rsa.ModifyObject(set, 2));

    // Each flag adds one failing condition to the query, and rv is the single code expected for
    // the combination. An absent type outranks a sensitive one, which outranks a short buffer.
    struct Case {
        const char* name;
        bool absent, sensitive, small;
        CK_RV rv;
    };
    const Case cases[] = {
        {"all three", true, true, true, CKR_ATTRIBUTE_TYPE_INVALID},
        {"sensitive and small", false, true, true, CKR_ATTRIBUTE_SENSITIVE},
        {"small only", false, false, true, CKR_BUFFER_TOO_SMALL},
        {"absent only", true, false, false, CKR_ATTRIBUTE_TYPE_INVALID},
        {"none", false, false, false, CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The label buffer starts as zeros so that a refused copy can be recognised afterwards.
        // The prime buffer has 8 bytes for a 3-byte value, so its refusal can only come from
        // sensitivity, not from size.
        CK_BYTE labelBuf[16] = {0}, primeBuf[8], absentBuf[8];
        std::vector<CK_ATTRIBUTE> t;
        if (c.absent) t.push_back(attr(CKA_VALUE_BITS + 0x1000, absentBuf, 8));
        if (c.sensitive) t.push_back(attr(CKA_PRIME_1, primeBuf, 8));
        // The label goes last so that it is processed after the failing entries. It needs 7 bytes:
        // a capacity of 3 is too small and 16 is enough.
        t.push_back(attr(CKA_LABEL, labelBuf, c.small ? 3 : 16));
        EXPECT_EQ(c.rv, rsa.GetAttributeValue(t.data(), CK_ULONG(t.size())));
        // Walks the answers in the order the entries were pushed: absent, sensitive, label. A
        // change to that order above must be repeated here.
        size_t i = 0;
        if (c.absent) {
            EXPECT_EQ(0u, t[i++].ulValueLen);
        }
        if (c.sensitive) {
            EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[i++].ulValueLen);
        }
        // The label's length is the full 7 in every case, so a caller whose 3-byte buffer was
        // refused learns what size to allocate.
        EXPECT_EQ(7u, t[i].ulValueLen);
        // With the short buffer its 3 bytes must still be zero: a value that does not fit is not
        // copied in part.
        EXPECT_EQ(c.small ? std::string(3, '\0') : std::string("a label"),
                  std::string(reinterpret_cast<char*>(labelBuf), c.small ? 3 : 7));
    }
}

TEST(ObjBase, GetAttributeValueNumbers) {
    TemplateObject key(ObjClassId::AESKey);
    ASSERT_EQ(CKR_OK, key.FillDefaultTemplate());
    // A key type given in the 8-byte form is held and answered as a 4-byte number, and only into 4 bytes or
    // more.
    const CK_BYTE wideType[8] = {0x1F, 0x00};
    // The bytes 0x1F, 0, 0 and so on are the little-endian number 0x1F, which is CKK_AES. The
    // upper four bytes are zero, so narrowing to 4 bytes loses nothing.
    const CK_ATTRIBUTE set[] = {attr(CKA_KEY_TYPE, wideType, 8)};
    ASSERT_EQ(CKR_OK, key.ModifyObject(set, 1));
    EXPECT_EQ(4u, key.GetAttr(CKA_KEY_TYPE)->Length());

    CK_ATTRIBUTE q = attr(CKA_CLASS, nullptr, 0);
    EXPECT_EQ(CKR_OK, key.GetAttributeValue(&q, 1));
    EXPECT_EQ(4u, q.ulValueLen);

    CK_BYTE guard[8];
    // The fill pattern makes stray writes visible: it must survive whole in the 3-byte read and
    // from the fifth byte on in the 8-byte read.
    std::memset(guard, 0xAA, sizeof guard);
    q = attr(CKA_KEY_TYPE, guard, 3);
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, key.GetAttributeValue(&q, 1));
    EXPECT_EQ(4u, q.ulValueLen);
    for (CK_BYTE b : guard) EXPECT_EQ(0xAA, b);

    // The offered length of 8 comes back as 4, and only guard[0] to guard[3] are written.
    q = attr(CKA_KEY_TYPE, guard, 8);
    EXPECT_EQ(CKR_OK, key.GetAttributeValue(&q, 1));
    EXPECT_EQ(4u, q.ulValueLen);
    CK_ULONG keyType;
    std::memcpy(&keyType, guard, 4);
    EXPECT_EQ(CKK_AES, keyType);
    EXPECT_EQ(0xAA, guard[4]);
}

// A secret key's value is readable only while the key is neither sensitive nor unextractable.
TEST(ObjBase, SecretValueSensitivity) {
    struct Case {
        const char* name;
        CK_BBOOL sensitive, extractable;
        CK_RV rv;
    };
    // Either flag alone is enough to refuse the read, so each is tested with the other at its
    // permissive setting.
    const Case cases[] = {
        {"plain", CK_FALSE, CK_TRUE, CKR_OK},
        {"sensitive", CK_TRUE, CK_TRUE, CKR_ATTRIBUTE_SENSITIVE},
        {"not extractable", CK_FALSE, CK_FALSE, CKR_ATTRIBUTE_SENSITIVE},
    };
    const CK_BYTE keyBytes[16] = {1, 2, 3, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemplateObject key(ObjClassId::SMS4Key);
        ASSERT_EQ(CKR_OK, key.FillDefaultTemplate());
        const CK_ATTRIBUTE set[] = {attr(CKA_VALUE, keyBytes, 16), attr(CKA_SENSITIVE, &c.sensitive, 1),
                                    attr(CKA_EXTRACTABLE, &c.extractable, 1)};
        ASSERT_EQ(CKR_OK, key.ModifyObject(set, 3));
        CK_BYTE out[16] = {0};
        CK_ATTRIBUTE q = attr(CKA_VALUE, out, 16);
        EXPECT_EQ(c.rv, key.GetAttributeValue(&q, 1));
        if (c.rv == CKR_OK) {
            EXPECT_EQ(0, std::memcmp(keyBytes, out, 16));
        } else {
            EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, q.ulValueLen);
            // The first key byte is 1, so a zero here shows that the refused value did not reach
            // the caller's buffer.
            EXPECT_EQ(0, out[0]);
        }
    }
    // A data object's value is never sensitive.
    TemplateObject data(ObjClassId::Data);
    ASSERT_EQ(CKR_OK, data.FillDefaultTemplate());
    CK_ATTRIBUTE q = attr(CKA_VALUE, nullptr, 0);
    EXPECT_EQ(CKR_OK, data.GetAttributeValue(&q, 1));
}

// A number attribute holds exactly its 4-byte number: any other form is refused on every way in, and the
// value held before stays.
TEST(ObjBase, NumberAttributeForms) {
    // highSet has 1 in both halves, so plain truncation would turn it into a valid-looking 1. wide
    // is the number 16 with a zero upper half, the one form here that can be narrowed without
    // loss.
    const CK_BYTE one[1] = {1}, three[3] = {1}, highSet[8] = {1, 0, 0, 0, 1, 0, 0, 0}, wide[8] = {0x10};
    struct Case {
        const char* name;
        const CK_BYTE* value;
        CK_ULONG len;
        CK_RV rv;
    };
    const Case cases[] = {
        {"1 byte", one, 1, CKR_ATTRIBUTE_VALUE_INVALID},
        {"3 bytes", three, 3, CKR_ATTRIBUTE_VALUE_INVALID},
        {"8 bytes, high half set", highSet, 8, CKR_ATTRIBUTE_VALUE_INVALID},
        {"8 bytes, high half zero", wide, 8, CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The four ways are ModifyObject, SetAttributes, SetAttr and LoadTemplate. Each pass
        // builds a fresh key so that a value accepted one way cannot hide a refusal in the next.
        for (int way = 0; way < 4; ++way) {
            SCOPED_TRACE(way);
            TemplateObject key(ObjClassId::AESKey);
            ASSERT_EQ(CKR_OK, key.FillDefaultTemplate());
            // The valid label stands before the number, so way 0 can show that nothing was written
            // when the number is refused. Way 1 starts at row + 1 to leave the label out.
            const CK_ATTRIBUTE row[] = {attr(CKA_LABEL, "L", 1), attr(CKA_VALUE_LEN, c.value, c.len)};
            CK_RV rv;
            if (way == 0) {
                rv = key.ModifyObject(row, 2);
            } else if (way == 1) {
                rv = key.SetAttributes(row + 1, 1);
            } else if (way == 2) {
                rv = key.SetAttr(CKA_VALUE_LEN, c.value, c.len);
            } else {
                // LoadTemplate is tried on an object without attributes rather than on the filled
                // key. The checks after the branches look at key, which this way never changes,
                // hence the separate checks and the continue.
                CP11ObjBase fresh(1);
                rv = fresh.LoadTemplate(row, 2);
                EXPECT_EQ(c.rv, rv);
                if (rv == CKR_OK) {
                    EXPECT_EQ(16u, fresh.GetAttr(CKA_VALUE_LEN)->GetULong());
                }
                continue;
            }
            EXPECT_EQ(c.rv, rv);
            const CP11ObjAttr* held = key.GetAttr(CKA_VALUE_LEN);
            // The default template holds CKA_VALUE_LEN empty, so a refusal leaves length 0, while
            // the accepted 8-byte form is stored as 4 bytes.
            EXPECT_EQ(rv == CKR_OK ? 4u : 0u, held->Length());
            if (rv == CKR_OK) {
                EXPECT_EQ(16u, held->GetULong());
            }
            if (way == 0) {
                EXPECT_EQ(rv == CKR_OK ? "L" : "", valueOf(key, CKA_LABEL));  // refused whole
            }
        }
    }
}

TEST(ObjBase, SetAttributes) {
    TemplateObject cert(ObjClassId::Cert);
    ASSERT_EQ(CKR_OK, cert.FillDefaultTemplate());
    const CK_ULONG category = 1;
    // The refused category sits between two valid rows. SetAttributes works row by row: the label
    // before it is kept and the id after it is never reached, unlike ModifyObject, which refuses a
    // bad length before writing.
    const CK_ATTRIBUTE t[] = {attr(CKA_LABEL, "L", 1), attr(CKA_CERTIFICATE_CATEGORY, &category, 4),
                              attr(CKA_ID, "I", 1)};
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, cert.SetAttributes(t, 3));
    EXPECT_EQ("L", valueOf(cert, CKA_LABEL));
    EXPECT_EQ("", valueOf(cert, CKA_ID));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, cert.SetAttributes(nullptr, 1));
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, cert.SetAttr(CKA_START_DATE, "x", 1));
    const CK_BBOOL yes = CK_TRUE;
    EXPECT_EQ(CKR_OK, cert.SetAttr(CKA_PRIVATE, &yes, 1));
    EXPECT_TRUE(cert.IsPrivate());
}

TEST(ObjBase, MatchTemplate) {
    TemplateObject data(ObjClassId::Data);
    ASSERT_EQ(CKR_OK, data.FillDefaultTemplate());
    // Four bytes long on purpose: padded with zeros to 8 it would match if the widening rule for
    // numbers were also applied to byte strings.
    const CK_ATTRIBUTE label = attr(CKA_LABEL, "abcd", 4);
    ASSERT_EQ(CKR_OK, data.ModifyObject(&label, 1));
    TemplateObject cert(ObjClassId::Cert);
    ASSERT_EQ(CKR_OK, cert.FillDefaultTemplate());

    struct Case {
        const char* name;
        CK_ATTRIBUTE_TYPE type;
        std::vector<CK_BYTE> value;
        bool dataMatches;
    };
    // A data object's class is 0, so four or eight zero bytes match, while a 1 in the upper half
    // or a 2-byte form does not.
    const Case cases[] = {
        {"4-byte class", CKA_CLASS, {0, 0, 0, 0}, true},
        {"8-byte class", CKA_CLASS, {0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"8-byte class, high half set", CKA_CLASS, {0, 0, 0, 0, 1, 0, 0, 0}, false},
        {"2-byte class", CKA_CLASS, {0, 0}, false},
        {"other class", CKA_CLASS, {1, 0, 0, 0}, false},
        {"label", CKA_LABEL, {'a', 'b', 'c', 'd'}, true},
        {"label padded to 8 bytes", CKA_LABEL, {'a', 'b', 'c', 'd', 0, 0, 0, 0}, false},
        {"type the object lacks", CKA_SERIAL_NUMBER, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CP11ObjBase search(0);
        const CK_ATTRIBUTE t = attr(c.type, c.value.data(), CK_ULONG(c.value.size()));
        // Insertion succeeds even for the 2-byte class and the one with its high half set; the
        // decision on their form falls in MatchTemplate.
        ASSERT_EQ(CKR_OK, search.InsertAttrs(&t, 1));
        EXPECT_EQ(c.dataMatches, data.MatchTemplate(search));
    }
    // A certificate's CKA_CLASS 1 matches the 8-byte little-endian 1 of a wide application.
    CP11ObjBase search(0);
    const CK_BYTE wideOne[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    const CK_ATTRIBUTE t = attr(CKA_CLASS, wideOne, 8);
    ASSERT_EQ(CKR_OK, search.InsertAttrs(&t, 1));
    EXPECT_TRUE(cert.MatchTemplate(search));
    EXPECT_FALSE(data.MatchTemplate(search));
    EXPECT_TRUE(data.MatchTemplate(CP11ObjBase(0)));  // an empty template matches every object
}

TEST(ObjBase, SetObjId) {
    CP11ObjBase none(1);
    // An object without attributes accepts no id at all.
    EXPECT_EQ(CKR_GENERAL_ERROR, none.SetObjId(5));
    TemplateObject obj(ObjClassId::Data);
    ASSERT_EQ(CKR_OK, obj.FillDefaultTemplate());
    EXPECT_EQ(CKR_OK, obj.SetObjId(0xFFFE));  // a session object takes any id
    const CK_BBOOL yes = CK_TRUE;
    ASSERT_EQ(CKR_OK, obj.SetAttr(CKA_TOKEN, &yes, 1));
    // Once CKA_TOKEN is true the upper limit applies: 0xFFFE is refused and 0xFFFD still accepted.
    // The refusal leaves the handle given while it was a session object.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, obj.SetObjId(0xFFFE));
    EXPECT_EQ(0xFFFEu, obj.GetHandle());
    EXPECT_EQ(CKR_OK, obj.SetObjId(0xFFFD));
    EXPECT_EQ(0xFFFDu, obj.GetHandle());
}

TEST(ObjTemplates, EveryClass) {
    struct Case {
        ObjClassId cls;
        CK_ULONG rows, objClass, keyType;  // keyType 0xFFFFFFFF: no CKA_KEY_TYPE
        CK_BBOOL token, priv;
    };
    const CK_ULONG none = 0xFFFFFFFFu;
    // The mechanism object is not in this table; it has its own check after the loop.
    const Case cases[] = {
        {ObjClassId::Container, 6, CKO_CONTAINER, none, CK_TRUE, CK_FALSE},
        {ObjClassId::Cert, 13, CKO_CERTIFICATE, none, CK_FALSE, CK_FALSE},
        {ObjClassId::Data, 8, CKO_DATA, none, CK_FALSE, CK_FALSE},
        {ObjClassId::AESKey, 23, CKO_SECRET_KEY, CKK_AES, CK_FALSE, CK_TRUE},
        {ObjClassId::SSF33Key, 23, CKO_SECRET_KEY, CKK_SSF33, CK_FALSE, CK_TRUE},
        {ObjClassId::SCB2Key, 23, CKO_SECRET_KEY, CKK_SCB2, CK_FALSE, CK_TRUE},
        {ObjClassId::SMS4Key, 23, CKO_SECRET_KEY, CKK_SMS4, CK_FALSE, CK_TRUE},
        {ObjClassId::RC2Key, 23, CKO_SECRET_KEY, CKK_RC2, CK_FALSE, CK_TRUE},
        {ObjClassId::RC4Key, 23, CKO_SECRET_KEY, CKK_RC4, CK_FALSE, CK_TRUE},
        {ObjClassId::GenericSecretKey, 23, CKO_SECRET_KEY, CKK_GENERIC_SECRET, CK_FALSE, CK_TRUE},
        {ObjClassId::DESKey, 23, CKO_SECRET_KEY, CKK_DES, CK_FALSE, CK_TRUE},
        {ObjClassId::DES3Key, 23, CKO_SECRET_KEY, CKK_DES3, CK_FALSE, CK_TRUE},
        {ObjClassId::RSAPubKey, 22, CKO_PUBLIC_KEY, CKK_RSA, CK_FALSE, CK_FALSE},
        {ObjClassId::RSAPrvKey, 30, CKO_PRIVATE_KEY, CKK_RSA, CK_FALSE, CK_TRUE},
        {ObjClassId::SM2PubKey, 16, CKO_PUBLIC_KEY, CKK_SM2, CK_TRUE, CK_FALSE},
        {ObjClassId::SM2PrvKey, 18, CKO_PRIVATE_KEY, CKK_SM2, CK_TRUE, CK_TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(obj_ClassName(c.cls));
        TemplateObject obj(c.cls);
        ASSERT_EQ(CKR_OK, obj.FillDefaultTemplate());
        EXPECT_EQ(c.rows, obj.AttrCount());
        CK_ULONG objClass = 0, keyType = 0;
        CK_ATTRIBUTE q[] = {attr(CKA_CLASS, &objClass, 4), attr(CKA_KEY_TYPE, &keyType, 4)};
        // One read serves both kinds of class: the CKA_CLASS entry is answered even when
        // CKA_KEY_TYPE is absent, and the return code then tells which case it was.
        CK_RV rv = obj.GetAttributeValue(q, 2);
        EXPECT_EQ(c.objClass, objClass);
        if (c.keyType == none) {
            EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, rv);
        } else {
            EXPECT_EQ(CKR_OK, rv);
            EXPECT_EQ(c.keyType, keyType);
        }
        EXPECT_EQ(c.token == CK_TRUE, obj.IsOnToken());
        EXPECT_EQ(c.priv == CK_TRUE, obj.IsPrivate());
        EXPECT_EQ(CKR_GENERAL_ERROR, obj.FillDefaultTemplate());  // a second fill meets its own types
    }

    // The mechanism object names its type with an empty value.
    TemplateObject mech(ObjClassId::Mech);
    ASSERT_EQ(CKR_OK, mech.FillDefaultTemplate());
    ASSERT_NE(nullptr, mech.GetAttr(CKA_MECHANISM_TYPE));
    EXPECT_EQ(0u, mech.GetAttr(CKA_MECHANISM_TYPE)->Length());

    // The generic secret differs from the other secret keys in three usage flags.
    TemplateObject generic(ObjClassId::GenericSecretKey);
    ASSERT_EQ(CKR_OK, generic.FillDefaultTemplate());
    EXPECT_EQ(CK_TRUE, generic.GetAttr(CKA_DERIVE)->GetBool());
    EXPECT_EQ(CK_FALSE, generic.GetAttr(CKA_ENCRYPT)->GetBool());
    EXPECT_EQ(CK_FALSE, generic.GetAttr(CKA_DECRYPT)->GetBool());

    // A new RSA private key: empty modulus, components never shown.
    TemplateObject rsa(ObjClassId::RSAPrvKey);
    ASSERT_EQ(CKR_OK, rsa.FillDefaultTemplate());
    // Both entries only ask for a size. The empty modulus answers 0, but the private exponent is
    // refused even then, so not even its length is given away.
    CK_ATTRIBUTE q[] = {attr(CKA_MODULUS, nullptr, 0), attr(CKA_PRIVATE_EXPONENT, nullptr, 0)};
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, rsa.GetAttributeValue(q, 2));
    EXPECT_EQ(0u, q[0].ulValueLen);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, q[1].ulValueLen);
    EXPECT_EQ(0xFF, rsa.GetAttr(CKA_KEY_INDEX)->GetByte());
    // The extra attributes come from the TemplateObject constructor, not from FillDefaultTemplate,
    // and are looked up with GetExtAttr.
    EXPECT_NE(nullptr, rsa.GetExtAttr(CKA_ALWAYS_AUTHENTICATE));

    // Extra attributes are not visible to attribute reads.
    TemplateObject data(ObjClassId::Data);
    ASSERT_EQ(CKR_OK, data.FillDefaultTemplate());
    CK_ATTRIBUTE cat = attr(CKA_CERTIFICATE_CATEGORY, nullptr, 0);
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, data.GetAttributeValue(&cat, 1));
    TemplateObject cert(ObjClassId::Cert);
    ASSERT_EQ(CKR_OK, cert.FillDefaultTemplate());
    EXPECT_NE(nullptr, cert.GetExtAttr(CKA_CERTIFICATE_CATEGORY));
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, cert.GetAttributeValue(&cat, 1));

    // The plain base has no template of its own; a class must override FillDefaultTemplate, as
    // TemplateObject does.
    CP11ObjBase base(1);
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, base.FillDefaultTemplate());
}

TEST(ObjHelpers, CallerTemplate) {
    const CK_ULONG cls = CKO_SECRET_KEY;
    const CK_BBOOL yes = CK_TRUE;
    // The key type is given a single byte so that a read of it as a 4-byte number has too little
    // data.
    const CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, 4), attr(CKA_TOKEN, &yes, 1), attr(CKA_LABEL, "ab", 2),
                              attr(CKA_KEY_TYPE, "x", 1)};
    // Left unset on purpose of the lookup: it is read only after obj_GetAttr has returned true and
    // filled it.
    CK_ATTRIBUTE found;
    EXPECT_TRUE(obj_GetAttr(t, 4, CKA_LABEL, &found));
    EXPECT_EQ(2u, found.ulValueLen);
    EXPECT_FALSE(obj_GetAttr(t, 4, CKA_ID, &found));
    uint32_t number = 0;
    unsigned char byte = 0;
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // argument at the comma between the template arguments.
    EXPECT_TRUE((obj_GetAttrValue<CK_ATTRIBUTE, uint32_t>(t, 4, CKA_CLASS, &number)));
    EXPECT_EQ(CKO_SECRET_KEY, number);
    EXPECT_TRUE((obj_GetAttrValue<CK_ATTRIBUTE, unsigned char>(t, 4, CKA_TOKEN, &byte)));
    EXPECT_EQ(CK_TRUE, byte);
    EXPECT_FALSE((obj_GetAttrValue<CK_ATTRIBUTE, uint32_t>(t, 4, CKA_KEY_TYPE, &number)));  // too short
    // The attribute exists with the right length, so the null output pointer alone makes this
    // fail.
    EXPECT_FALSE((obj_GetAttrValue<CK_ATTRIBUTE, uint32_t>(t, 4, CKA_CLASS, nullptr)));
}

}  // namespace
