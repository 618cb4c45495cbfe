// Containers: the member ids in the container's value (and the older 48-byte layout), members found in the
// container's slot, and the name rules that tie keys and certificates to their container.
#include "object/obj_container.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "object/obj_cert.h"
#include "object/obj_data.h"
#include "object/obj_rsa.h"
#include "object/obj_sm2.h"
#include "object_slot_fixture.h"
#include "object_values.h"

namespace {

using objtest::kSlotId;
using objtest::Bytes;
using objtest::ValueOf;

// The caller owns the returned object, and the tests here hold it in a unique_ptr. The checks are
// EXPECT and not ASSERT because a fatal assertion can only stand in a function that returns void.
CP11Obj_Container* newContainer(const Bytes& value) {
    auto* ctn = new CP11Obj_Container(kSlotId);
    EXPECT_EQ(CKR_OK, ctn->FillDefaultTemplate());
    EXPECT_EQ(CKR_OK, ctn->SetAttr(CKA_VALUE, value.data(), CK_ULONG(value.size())));
    return ctn;
}

// The older layout has six entries of 8 bytes, the present one six of 4, so entry 6 moves from
// offset 8 * 5 = 40 to 4 * 5 = 20. Only the low half of an entry survives: the 9 at offset 40 is
// kept, the 0x77 at offset 44 is lost.
TEST(Container, OlderLayoutIsRewrittenOnFirstRead) {
    Bytes legacy(48, 0);
    legacy[0] = 5;
    legacy[8 * 5] = 9;       // entry 6, low half
    legacy[8 * 5 + 4] = 0x77;  // entry 6, high half: dropped
    std::unique_ptr<CP11Obj_Container> ctn(newContainer(legacy));
    // This read is what converts the value, so it has to come before the comparison with the
    // 24-byte form below.
    EXPECT_EQ(5u, ctn->GetCtnObjID(1));
    Bytes rewritten(24, 0);
    rewritten[0] = 5;
    rewritten[20] = 9;
    EXPECT_EQ(rewritten, ValueOf(*ctn, CKA_VALUE));
    EXPECT_TRUE(ctn->IsModified());
    EXPECT_EQ(9u, ctn->GetCtnObjID(6));
    EXPECT_EQ(6u, ctn->GetCtnIndexOfObjID(9));
}

// Entries are numbered from 1 and hold the id with its low byte first. Id 0x8001 in entry 2
// therefore becomes the bytes 01 80 00 00 from offset 4, and 0x01020304 in entry 6 becomes 04 03
// 02 01 from offset 20.
TEST(Container, MemberIds) {
    std::unique_ptr<CP11Obj_Container> ctn(newContainer(Bytes(24, 0)));
    // Id 0 marks an empty entry, so a value of 24 zero bytes is a container without members.
    EXPECT_FALSE(ctn->HasCtnObj());
    EXPECT_EQ(CKR_OK, ctn->SetCtnObjID(2, 0x8001));
    EXPECT_EQ(CKR_OK, ctn->SetCtnObjID(6, 0x01020304));
    Bytes expected(24, 0);
    expected[4] = 0x01;
    expected[5] = 0x80;
    expected[20] = 0x04;
    expected[21] = 0x03;
    expected[22] = 0x02;
    expected[23] = 0x01;
    EXPECT_EQ(expected, ValueOf(*ctn, CKA_VALUE));
    EXPECT_TRUE(ctn->HasCtnObj());
    EXPECT_EQ(2u, ctn->GetCtnIndexOfObjID(0x8001));
    // An id that no entry holds gives index 0, which cannot be mistaken for a hit because the
    // first entry is 1.
    EXPECT_EQ(0u, ctn->GetCtnIndexOfObjID(0x8002));
    CK_BYTE ids[24];
    // The length goes in as 0 and comes back as the number of bytes written, so it does not tell
    // the call how large the buffer is. The caller must provide room for all six ids, 24 bytes.
    CK_ULONG idsLen = 0;
    ASSERT_TRUE(ctn->GetCtnObjIDs(ids, &idsLen));
    EXPECT_EQ(expected, Bytes(ids, ids + idsLen));

    struct Case {
        const char* name;
        Bytes value;  // empty: no CKA_VALUE at all
        CK_ULONG index;
        CK_RV rv;
        CK_ULONG read;
    };
    // Only indexes 1 to 6 are accepted, and only values of 24 or 48 bytes. The last row shows that
    // a write, too, copes with the older layout, without a read before it.
    const Case cases[] = {
        {"index 0", Bytes(24, 0x11), 0, CKR_ARGUMENTS_BAD, 0},
        {"index 7", Bytes(24, 0x11), 7, CKR_ARGUMENTS_BAD, 0},
        {"no value", Bytes(), 1, CKR_TEMPLATE_INCOMPLETE, 0},
        {"value of 10 bytes", Bytes(10, 0x11), 1, CKR_TEMPLATE_INCONSISTENT, 0},
        {"older layout", Bytes(48, 0), 3, CKR_OK, 0xAB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CP11Obj_Container other(kSlotId);
        if (c.value.empty()) {
            // Inserting only the class, in place of the default template, leaves the container
            // without a CKA_VALUE. That has to be reported as an incomplete template, apart from
            // the wrong length of the 10-byte row.
            const CK_ATTRIBUTE classOnly = {CKA_CLASS, nullptr, 0};
            ASSERT_EQ(CKR_OK, other.InsertAttrs(&classOnly, 1));
        } else {
            ASSERT_EQ(CKR_OK, other.FillDefaultTemplate());
            ASSERT_EQ(CKR_OK, other.SetAttr(CKA_VALUE, c.value.data(), CK_ULONG(c.value.size())));
        }
        const Bytes before = ValueOf(other, CKA_VALUE);
        EXPECT_EQ(c.rv, other.SetCtnObjID(c.index, 0xAB));
        if (c.rv == CKR_OK) {
            EXPECT_EQ(c.read, other.GetCtnObjID(c.index));
        } else {
            EXPECT_EQ(before, ValueOf(other, CKA_VALUE));
            // The filler byte 0x11 makes this check tell: an entry of the 24-byte rows would read
            // as 0x11111111, so 0 can only mean that the index was refused.
            EXPECT_EQ(0u, other.GetCtnObjID(c.index));
        }
    }
}

TEST(Container, Name) {
    struct Case {
        const char* name;
        Bytes value;
        std::string read;
    };
    // The name ends at the first NUL or, without one, at the end of the value, so the bytes a,
    // NUL, z, z read as "a". A one-byte value reads as empty even when that byte is a letter.
    const Case cases[] = {
        {"with its NUL", Bytes{'a', 'b', 'c', 0}, "abc"},
        {"without a NUL", Bytes{'a', 'b', 'c'}, "abc"},
        {"text after the NUL", Bytes{'a', 0, 'z', 'z'}, "a"},
        {"one byte", Bytes{'a'}, ""},
        {"empty", Bytes(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CP11Obj_Container ctn(kSlotId);
        ASSERT_EQ(CKR_OK, ctn.FillDefaultTemplate());
        ASSERT_EQ(CKR_OK, ctn.SetAttr(CKA_CONTAINER_NAME, c.value.data(), CK_ULONG(c.value.size())));
        EXPECT_EQ(c.read, ctn.GetCtnName());
    }
}

// A member is found in the container's own slot, by its id.
TEST(Container, MembersComeFromTheContainersSlot) {
    objtest::SlotRegistry registry;
    objtest::TestSlot slot;
    registry.Add(slot);
    auto* member = new CP11Obj_Data(kSlotId);
    ASSERT_EQ(CKR_OK, member->FillDefaultTemplate());
    // The map key is what makes the member findable: the test gives the object itself no id, and
    // entry 3 leads to it through 0x8003.
    slot.GetObjMap()[0x8003] = member;

    std::unique_ptr<CP11Obj_Container> ctn(newContainer(Bytes(24, 0)));
    ASSERT_EQ(CKR_OK, ctn->SetCtnObjID(3, 0x8003));
    ASSERT_EQ(CKR_OK, ctn->SetCtnObjID(4, 0x8004));
    EXPECT_EQ(member, ctn->GetCtnObject(3));
    EXPECT_EQ(nullptr, ctn->GetCtnObject(4));  // unknown handle
    EXPECT_EQ(nullptr, ctn->GetCtnObject(1));  // empty entry

    // This container holds the same id 0x8003, but its slot number is not in the registry. The
    // lookup must not fall back to the registered slot, where that id exists.
    CP11Obj_Container elsewhere(kSlotId + 1);
    ASSERT_EQ(CKR_OK, elsewhere.FillDefaultTemplate());
    const Bytes ids(24, 0);
    ASSERT_EQ(CKR_OK, elsewhere.SetAttr(CKA_VALUE, ids.data(), 24));
    ASSERT_EQ(CKR_OK, elsewhere.SetCtnObjID(3, 0x8003));
    EXPECT_EQ(nullptr, elsewhere.GetCtnObject(3));  // no such slot
}

TEST(ContainerNames, MembersMatchTheirContainer) {
    struct Case {
        const char* member;
        const char* container;
        bool exact;
        bool matches;
    };
    // A loose match needs a marker, takes its length off the end and ignores case; an exact match
    // compares the whole text as it stands. In the last row the marker is 6 characters long, so
    // "k<~1<~Rx" loses "<~1<~Rx" except its first "<" and leaves "k<", which is not "k".
    const Case cases[] = {
        {"ABCDEF<~1<~R", "abcdef", false, true},
        {"ABCDEF<~2<~E", "ABCDEF", false, true},
        {"ABCDEF", "abcdef", false, false},  // without a marker never
        {"ABCDEF", "ABCDEF", false, false},
        {"ABCDEF", "ABCDEF", true, true},
        {"ABCDEF", "abcdef", true, false},
        {"ABCDEF<~1<~R", "abcdef", true, false},
        {"cert<~1C", "CERT", false, true},
        {"ab<~2Ccd", "AB<~", false, true},  // a marker anywhere: the last 4 characters are taken off
        {"ab<~2Ccd", "ab", false, false},
        {"k<~1<~Rx", "k", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " / " + c.container);
        EXPECT_EQ(c.matches, obj_CtnNameMatches(c.member, c.container, c.exact));
    }
    // The answer is an entry number of the container: 6 for a certificate with the second marker,
    // 3 for the first marker and also for a name without one.
    EXPECT_EQ(6u, obj_CertIndexInCtn("c<~2C"));
    EXPECT_EQ(3u, obj_CertIndexInCtn("c<~1C"));
    EXPECT_EQ(3u, obj_CertIndexInCtn("c"));
    // When a name holds both a 6-character key marker and a 4-character certificate marker, the
    // certificate marker decides the length.
    EXPECT_EQ(4u, obj_CtnMarkerLength("c<~1<~R<~2C"));
    EXPECT_EQ(6u, obj_CtnMarkerLength("c<~2<~E"));
    EXPECT_EQ(0u, obj_CtnMarkerLength("c<~3C"));
}

// A container name may have 259 characters and the member's marker 6 more: the getters give all of it,
// each call its own copy.
TEST(ContainerNames, MemberNamesAreWhole) {
    // With a marker of 6 characters this makes 265, and the stored value has 266 bytes with its
    // NUL.
    const std::string longName = std::string(259, 'n') + CtnNameMarker::kRsaSign;
    Bytes value(longName.begin(), longName.end());
    value.push_back(0);
    CP11Obj_RSAPrvKey key(kSlotId, 0xFF);
    CP11Obj_Cert cert(kSlotId);
    CP11Obj_SM2PubKey sm2(kSlotId, 0xFF);
    for (CP11ObjBase* obj : {static_cast<CP11ObjBase*>(&key), static_cast<CP11ObjBase*>(&cert),
                             static_cast<CP11ObjBase*>(&sm2)}) {
        ASSERT_EQ(CKR_OK, obj->FillDefaultTemplate());
        ASSERT_EQ(CKR_OK, obj->SetAttr(CKA_CONTAINER_NAME, value.data(), CK_ULONG(value.size())));
    }
    // The certificate gets a different and shorter name, so an answer taken from another object,
    // or left over from a longer one, would show.
    const std::string shortName = "other<~1C";
    ASSERT_EQ(CKR_OK, cert.SetAttr(CKA_CONTAINER_NAME, shortName.c_str(), CK_ULONG(shortName.size() + 1)));
    const std::string keyName = key.GetCtnName(false);
    EXPECT_EQ(longName, keyName);
    EXPECT_EQ(shortName, cert.GetCtnName(false));
    EXPECT_EQ(longName, sm2.GetCtnName(false));
    EXPECT_EQ(longName, keyName);  // not overwritten by the later calls
    EXPECT_EQ("", key.GetCtnName(true));
}

TEST(ContainerNames, DefaultNameOfAKey) {
    CP11Obj_RSAPubKey key(kSlotId, 0xFF);
    ASSERT_EQ(CKR_OK, key.FillDefaultTemplate());
    // The default name is derived from the modulus, so the modulus must be set first.
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, key.SetDefaultCtnName());  // no modulus

    const CK_BYTE modulus[] = {0xC3, 0x01, 0x02, 0x03, 0xFF};
    ASSERT_EQ(CKR_OK, key.SetAttr(CKA_MODULUS, modulus, sizeof(modulus)));
    ASSERT_EQ(CKR_OK, key.SetDefaultCtnName());
    // The expected name is the SHA-1 of the modulus in upper-case hex, high half of each byte
    // first. The 20 bytes give 40 digits, and the NUL stored with them makes 41 bytes.
    CK_BYTE digest[20];
    SHA1(modulus, sizeof(modulus), digest);
    std::string hex;
    for (CK_BYTE b : digest) {
        static const char* kDigits = "0123456789ABCDEF";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    Bytes expected(hex.begin(), hex.end());
    expected.push_back(0);
    EXPECT_EQ(expected, ValueOf(key, CKA_CONTAINER_NAME));
}

}  // namespace
