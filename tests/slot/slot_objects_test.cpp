// The slot's object cache over a virtual token: the factory's classes, session handles, the space check,
// destruction with its event and key-file mark, the write-back of a changed object, and a slot without store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "object/obj_classes.h"
#include "pkcs11/session.h"
#include "slot/slot_event.h"
#include "slot_fixture.h"

using namespace slottest;
using storetest::ImageOptions;
using storetest::LabelOf;
using storetest::ReadSaved;
using storetest::StoreImage;

namespace {

// The onToken flag is what later steers the slot: true makes an object that is written to the
// token, false one that lives only in the slot's list. The four attributes carry nothing beyond
// class, flags and label, so the factory has to fill in the rest.
Template Data(bool onToken, bool isPrivate, const std::string& label) {
    Template t;
    t.U32(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, onToken).Bool(CKA_PRIVATE, isPrivate).Text(CKA_LABEL, label);
    return t;
}

class SlotObjectsTest : public SlotTest {
protected:
    // Store writes are recognised by the start of the command, the same "80 D6" that the refusal
    // test below matches its fault on.
    size_t Writes() { return CountApdus("80 D6"); }
    // A public token data object made through the slot, the user logged in (the token takes writes from its
    // user only).
    CK_OBJECT_HANDLE NewTokenData(const std::string& label) {
        // EXPECT is used instead of ASSERT because a gtest ASSERT cannot return from a function
        // that has a result. If the creation fails, the test is marked as failed and the caller
        // usually goes on with handle 0.
        Open(StoreImage());
        EXPECT_EQ(CKR_OK, LogInUser());
        Template t = Data(true, false, label);
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(CKR_OK, slot().CreateObject(t.data(), t.size(), &handle, nullptr));
        return handle;
    }
};

// The template has no CKA_TOKEN, so the class's default decides, and the factory test expects a
// session object from it. The value is valueLen bytes of 0x11; the caller picks a length that
// suits the key type, such as 8 for DES and 24 for DES3.
Template SecretKey(uint32_t keyType, size_t valueLen) {
    Template t;
    t.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, keyType).Bytes(CKA_VALUE, std::vector<uint8_t>(valueLen, 0x11));
    return t;
}

}  // namespace

// Runs one template per case through CreateObject and checks the result code, the handle and the
// exact class of the object made. Refused templates stand among the accepted ones so that a
// refusal's side effects would show in the cases after it.
TEST_F(SlotObjectsTest, FactoryChoosesTheClassFromTheTemplate) {
    Open(StoreImage());
    struct Case {
        const char* name;
        Template tmpl;
        CK_RV rv;
        // Null for the refused cases; the loop moves on to the next case before it would be
        // dereferenced.
        const std::type_info* cls;
    };
    Template noClass;
    noClass.Text(CKA_LABEL, "x");
    Template unknownClass;
    unknownClass.U32(CKA_CLASS, 5);
    Template certNoType;
    // The explicit length of 3 takes in the terminating zero after "C1", so the attribute holds
    // three bytes.
    certNoType.U32(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_CONTAINER_NAME, std::string("C1", 3));
    // Both copies start from the template without a type, so the certificate type alone decides
    // between refusal and an X.509 object.
    Template certType1 = certNoType;
    certType1.U32(CKA_CERTIFICATE_TYPE, 1);
    Template cert = certNoType;
    cert.U32(CKA_CERTIFICATE_TYPE, CKC_X_509);
    // CreateObject goes by the class here, not by the key type: the expected result is still an
    // RSA public key object. An SM2 public key comes from CreateObjectEx, as the next test shows.
    Template sm2TypedPublic;
    sm2TypedPublic.U32(CKA_CLASS, CKO_PUBLIC_KEY).U32(CKA_KEY_TYPE, CKK_SM2);
    Template privateKey;
    privateKey.U32(CKA_CLASS, CKO_PRIVATE_KEY);
    Template secretNoType;
    secretNoType.U32(CKA_CLASS, CKO_SECRET_KEY);
    const Case cases[] = {
        {"no class", noClass, CKR_TEMPLATE_INCONSISTENT, nullptr},
        {"class 5", unknownClass, CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
        {"data", Data(false, false, "d"), CKR_OK, &typeid(CP11Obj_Data)},
        {"certificate without type", certNoType, CKR_TEMPLATE_INCONSISTENT, nullptr},
        {"certificate of type 1", certType1, CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
        {"X.509 certificate", cert, CKR_OK, &typeid(CP11Obj_Cert)},
        {"public key typed SM2", sm2TypedPublic, CKR_OK, &typeid(CP11Obj_RSAPubKey)},
        {"private key", privateKey, CKR_OK, &typeid(CP11Obj_RSAPrvKey)},
        {"secret key without type", secretNoType, CKR_TEMPLATE_INCONSISTENT, nullptr},
        {"generic secret", SecretKey(CKK_GENERIC_SECRET, 16), CKR_OK, &typeid(CGenericSKObj)},
        {"RC2", SecretKey(CKK_RC2, 16), CKR_OK, &typeid(CRC2KeyObj)},
        {"RC4", SecretKey(CKK_RC4, 16), CKR_OK, &typeid(CRC4KeyObj)},
        {"DES", SecretKey(CKK_DES, 8), CKR_OK, &typeid(CDESKeyObj)},
        {"DES2", SecretKey(CKK_DES2, 16), CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
        {"DES3", SecretKey(CKK_DES3, 24), CKR_OK, &typeid(C3DESKeyObj)},
        {"AES", SecretKey(CKK_AES, 16), CKR_OK, &typeid(CAESKeyObj)},
        {"SSF33", SecretKey(CKK_SSF33, 16), CKR_OK, &typeid(CSSF33KeyObj)},
        {"SCB2", SecretKey(CKK_SCB2, 16), CKR_OK, &typeid(CSCB2KeyObj)},
        {"0x80000100", SecretKey(CKK_SM1, 16), CKR_OK, &typeid(CSCB2KeyObj)},
        {"SMS4", SecretKey(CKK_SMS4, 16), CKR_OK, &typeid(CSMS4KeyObj)},
    };
    // Advances on success only, so a refused template must not use up a handle. The first two
    // cases are refused, and the data object after them still has to get kFirstSessionObjHandle
    // itself.
    CK_OBJECT_HANDLE expected = CSlot::kFirstSessionObjHandle;
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        // A start value that no case expects, so a success that forgot to set the handle would be
        // noticed.
        CK_OBJECT_HANDLE handle = 0xDEAD;
        const size_t before = slot().GetObjMap().size();
        EXPECT_EQ(c.rv, slot().CreateObject(c.tmpl.data(), c.tmpl.size(), &handle, nullptr));
        if (c.rv != CKR_OK) {
            EXPECT_EQ(before, slot().GetObjMap().size());
            continue;
        }
        EXPECT_EQ(expected++, handle);
        CP11ObjBase* obj = slot().GetObjectByHandle(handle);
        // Has to stop the test on null, since typeid on a dereferenced null pointer throws
        // std::bad_typeid.
        ASSERT_NE(nullptr, obj);
        // typeid compares the exact dynamic class, where a dynamic_cast would also let a derived
        // class pass.
        EXPECT_EQ(*c.cls, typeid(*obj));
        EXPECT_FALSE(obj->IsOnToken());
    }
    EXPECT_EQ(0u, Writes()) << "session objects never reach the token";
}

TEST_F(SlotObjectsTest, PublicKeyBitsFollowTheModulus) {
    Open(StoreImage());
    // The login is for the second half: the SM2 object becomes a token object, and the token takes
    // writes from its user only.
    ASSERT_EQ(CKR_OK, LogInUser());
    Template t;
    // The template contradicts itself on purpose: it claims 2048 bits but brings a modulus of 128
    // bytes, which is 128 x 8 = 1024 bits. The modulus wins, and the stored size is corrected to
    // 1024.
    t.U32(CKA_CLASS, CKO_PUBLIC_KEY).U32(CKA_MODULUS_BITS, 2048).Bytes(CKA_MODULUS, std::vector<uint8_t>(128, 0xC3));
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(CKR_OK, slot().CreateObject(t.data(), t.size(), &handle, nullptr));
    const CP11ObjAttr* bits = slot().GetObjectByHandle(handle)->GetAttr(CKA_MODULUS_BITS);
    ASSERT_NE(nullptr, bits);
    EXPECT_EQ(1024u, bits->GetULong());

    // The SM2 form makes an SM2 public key, a token object by its class's defaults.
    ASSERT_EQ(CKR_OK, slot().CreateObjectEx(1, t.data(), t.size(), &handle, nullptr));
    CP11ObjBase* sm2 = slot().GetObjectByHandle(handle);
    ASSERT_NE(nullptr, sm2);
    EXPECT_EQ(typeid(CP11Obj_SM2PubKey), typeid(*sm2));
    EXPECT_TRUE(sm2->IsOnToken());
    EXPECT_EQ(1024u, sm2->GetAttr(CKA_MODULUS_BITS)->GetULong());
}

// Handles count up and are not reused within the run: after the first object is destroyed, the
// third gets 0x60000003, not the freed 0x60000001. A caller that kept the old handle then finds no
// object instead of somebody else's.
TEST_F(SlotObjectsTest, SessionObjectHandlesNeverComeBack) {
    Open(StoreImage());
    CP11Session session(storetest::kSlotId);
    Template t = Data(false, false, "s");
    CK_OBJECT_HANDLE first = 0, second = 0, third = 0;
    ASSERT_EQ(CKR_OK, slot().CreateObject(t.data(), t.size(), &first, &session));
    ASSERT_EQ(CKR_OK, slot().CreateObject(t.data(), t.size(), &second, &session));
    EXPECT_EQ(0x60000001u, first);
    EXPECT_EQ(0x60000002u, second);
    EXPECT_EQ(session.GetHandle(), slot().GetObjectByHandle(first)->GetSessionHandle());
    ASSERT_EQ(CKR_OK, slot().DestroyObject(first, &session));
    EXPECT_EQ(nullptr, slot().GetObjectByHandle(first));
    ASSERT_EQ(CKR_OK, slot().CreateObject(t.data(), t.size(), &third, &session));
    EXPECT_EQ(0x60000003u, third);
    EXPECT_TRUE(EventValues(kEvObjectDeleted).empty()) << "a session object's end is not announced";

    const size_t listed = slot().GetObjMap().size();
    // This handle was not given out, so the call must fail and leave the two remaining objects
    // listed.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, slot().DestroyObject(0x60000009, &session));
    EXPECT_EQ(listed, slot().GetObjMap().size());
}

TEST_F(SlotObjectsTest, TokenObjectSpaceEstimate) {
    ImageOptions o;
    // A small private area keeps the object that fills it exactly to a modest size.
    o.privateSize = 1024;
    Open(StoreImage(o));
    ASSERT_EQ(CKR_OK, LogInUser());
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, store().GetTokenInfo(&info));
    const CK_ULONG freeBytes = info.ulFreePrivateMemory;
    // Four attributes: 4 x 24 bytes and their values (4 + 1 + 1 + the value).
    auto sized = [&](CK_ULONG estimate, bool onToken = true) {
        // Works backwards from the wanted estimate to the value's length: 4 x 24 + 6 = 102 bytes
        // are overhead, so an estimate of 500 gives a value of 398 bytes. The estimate must be at
        // least 102, because the subtraction is unsigned and would wrap to a huge length.
        Template t;
        t.U32(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, onToken).Bool(CKA_PRIVATE, true);
        t.Bytes(CKA_VALUE, std::vector<uint8_t>(estimate - 4 * 24 - 6, 0x42));
        return t;
    };
    // The two templates differ by one byte and mark the limit from both sides: free space plus one
    // is refused, and exactly the free space is accepted.
    Template over = sized(freeBytes + 1), exact = sized(freeBytes);
    // Earlier commands are dropped from the trace so that the count after the refusal covers the
    // refused creation alone.
    token().ClearTrace();
    CK_OBJECT_HANDLE handle = 0xDEAD;
    EXPECT_EQ(CKR_DATA_LEN_RANGE, slot().CreateObject(over.data(), over.size(), &handle, nullptr));
    EXPECT_EQ(0u, Writes());
    EXPECT_TRUE(slot().GetObjMap().empty());
    ASSERT_EQ(CKR_OK, slot().CreateObject(exact.data(), exact.size(), &handle, nullptr));
    EXPECT_GE(handle, 0x8001u);
    // A token object's handle is also the key of its record in the saved image, which lets the
    // test look the record up directly.
    EXPECT_EQ(1u, ReadSaved(Saved(token())).records.count(handle));
    EXPECT_EQ(std::vector<uint32_t>{uint32_t(handle)}, EventValues(kEvObjectWritten));

    // A session object of any size is not measured.
    Template big = sized(freeBytes + 100, false);
    EXPECT_EQ(CKR_OK, slot().CreateObject(big.data(), big.size(), &handle, nullptr));
}

TEST_F(SlotObjectsTest, DestroyingATokenObjectAnnouncesIt) {
    const CK_OBJECT_HANDLE handle = NewTokenData("doomed");
    ASSERT_EQ(CKR_OK, slot().DestroyObject(handle, nullptr));
    EXPECT_EQ(std::vector<uint32_t>{uint32_t(handle)}, EventValues(kEvObjectDeleted));
    EXPECT_EQ(nullptr, slot().GetObjectByHandle(handle));
    EXPECT_EQ(0u, ReadSaved(Saved(token())).records.count(handle));
    // With the object gone from both the list and the token, a second destruction finds nothing
    // under the handle.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, slot().DestroyObject(handle, nullptr));
}

// A destruction the token refuses leaves the key and its key file as they were: a later key must not be
// generated into the file of a key that still exists.
TEST_F(SlotObjectsTest, RefusedDestructionKeepsTheKeyFileInUse) {
    Open(StoreImage());
    ASSERT_EQ(CKR_OK, LogInUser());
    // The key is placed in the file that the store would hand out next, so whether that file
    // counts as taken can be read from GetFreeRSAKeyIndex alone.
    const uint8_t firstFree = store().GetFreeRSAKeyIndex();
    CP11ObjBase* key = storetest::NewKey(CKO_PRIVATE_KEY, CKK_RSA, firstFree, "kept").release();
    ASSERT_TRUE(slot().AddObjToList(key));
    ASSERT_EQ(CKR_OK, store().AddObject(key));
    (void)store().GetKeyObjID(key, true);
    // Confirms that the file is marked as taken before the fault is set. Otherwise a failure
    // further down would point at the destruction and not at this setup.
    ASSERT_NE(firstFree, store().GetFreeRSAKeyIndex());

    // Only the next write is refused, so the second destruction below can go through without
    // clearing a fault.
    token().AnswerNext(0x6581, "80 D6");
    EXPECT_NE(CKR_OK, slot().DestroyObject(key->GetHandle(), nullptr));
    EXPECT_EQ(key, slot().GetObjectByHandle(key->GetHandle()));
    EXPECT_NE(firstFree, store().GetFreeRSAKeyIndex());
    EXPECT_TRUE(EventValues(kEvObjectDeleted).empty());

    ASSERT_EQ(CKR_OK, slot().RefreshObj(true));
    key = slot().GetObjectByHandle(key->GetHandle());
    ASSERT_NE(nullptr, key);
    ASSERT_EQ(CKR_OK, slot().DestroyObject(key->GetHandle(), nullptr));
    // The counterpart of the refused case: once the key is really gone, its file is the first free
    // one again.
    EXPECT_EQ(firstFree, store().GetFreeRSAKeyIndex());
}

TEST_F(SlotObjectsTest, ChangedObjectIsWrittenAgain) {
    const CK_OBJECT_HANDLE handle = NewTokenData("before");
    CP11ObjBase* obj = slot().GetObjectByHandle(handle);
    // The length of 5 leaves out the terminating zero, and the label read back is compared without
    // one.
    ASSERT_EQ(CKR_OK, obj->SetAttr(CKA_LABEL, "after", 5));
    ASSERT_EQ(CKR_OK, slot().UpdateObjInList(obj));
    // Flushed before the image is read, so the check does not depend on when the store would write
    // the change by itself.
    ASSERT_EQ(CKR_OK, store().Flush());
    EXPECT_EQ("after", storetest::LabelOf(ReadSaved(Saved(token())).records.at(handle)));
}

TEST_F(SlotObjectsTest, ListingAndUnlisting) {
    Open(StoreImage());
    auto* data = new CP11Obj_Data(storetest::kSlotId);
    ASSERT_EQ(CKR_OK, data->FillDefaultTemplate());
    ASSERT_TRUE(slot().AddObjToList(data));
    EXPECT_TRUE(slot().AddObjToList(data)) << "listed once, whatever the number of calls";
    EXPECT_EQ(1u, slot().GetObjMap().size());
    // Another object cannot take over a listed handle.
    CP11Obj_Data other(storetest::kSlotId);
    ASSERT_EQ(CKR_OK, other.FillDefaultTemplate());
    ASSERT_EQ(CKR_OK, other.SetObjId(data->GetHandle()));
    EXPECT_FALSE(slot().AddObjToList(&other));
    // The object's identity counts, not its handle alone: other carries the handle of data, and
    // matching by handle would unlist the wrong object.
    EXPECT_FALSE(slot().DelObjFromList(&other));
    EXPECT_FALSE(slot().DelObjFromList(nullptr));
    EXPECT_TRUE(slot().DelObjFromList(data));
    EXPECT_TRUE(slot().GetObjMap().empty());
}

// The device's default slot has a driver and no store: token objects cannot be made there.
TEST_F(SlotObjectsTest, SlotWithoutStore) {
    Open(StoreImage());
    // Goes through two stages: before Initialize there is no driver and calls fail with
    // CKR_TOKEN_NOT_PRESENT; with a driver but no store, what needs the store fails with
    // CKR_TOKEN_NOT_RECOGNIZED or an empty result.
    CSlot bare(storetest::kSlotId + 1, "default");
    Template token = Data(true, false, "t"), session = Data(false, false, "s");
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, bare.CreateObject(session.data(), session.size(), &handle, nullptr));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, bare.DestroyObject(1, nullptr));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, bare.CreateObjectEx(0, session.data(), session.size(), &handle, nullptr));

    bare.Initialize(&driver());
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, bare.CreateObject(token.data(), token.size(), &handle, nullptr));
    // CreateObjectEx is refused even for the session template, which CreateObject accepts on the
    // next line.
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, bare.CreateObjectEx(0, session.data(), session.size(), &handle, nullptr));
    EXPECT_EQ(CKR_OK, bare.CreateObject(session.data(), session.size(), &handle, nullptr));
    // The handle belongs to the session object just made, so the refusal comes from the missing
    // store and not from an unknown object.
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, bare.UpdateObjInList(bare.GetObjectByHandle(handle)));
    EXPECT_TRUE(bare.EnumContainer().empty());
    EXPECT_EQ(nullptr, bare.BuildContainer(bare.GetObjectByHandle(handle), 0));
    EXPECT_EQ(CKR_GENERAL_ERROR, bare.DestroyContainer("c"));
    CP11Obj_Container* container = nullptr;
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, bare.CreateContainer("c", &container));
    bare.Initialize(nullptr);
}

// SKF key handles carry the slot id in bits 16-23 of the object handle, so the session handles leave those
// bits clear: after 0x6000FFFF the next handle is 0x61000000, and a handle still listed is not handed out.
TEST_F(SlotObjectsTest, SessionObjectHandlesKeepTheSlotIdBitsClear) {
    Open(StoreImage());
    // Lists a fresh session object and returns its handle, or 0 on failure, which matches none of
    // the expected handles. The object is deleted here only when it did not get into the list.
    auto listNew = [&]() -> CK_OBJECT_HANDLE {
        auto* data = new CP11Obj_Data(storetest::kSlotId);
        if (data->FillDefaultTemplate() != CKR_OK || !slot().AddObjToList(data)) {
            delete data;
            return 0;
        }
        return data->GetHandle();
    };
    CK_OBJECT_HANDLE handle = 0;
    // Listed and unlisted again at once: the counter runs on, the map stays small.
    for (CK_OBJECT_HANDLE expected = 0x60000001u; expected <= 0x6000FFFFu; ++expected) {
        handle = listNew();
        // Leaves at the first mismatch, so a broken counter gives one failure at the assertion
        // below instead of up to 65535 of them.
        if (handle != expected) break;
        slot().DelObjFromList(slot().GetObjectByHandle(handle));
    }
    ASSERT_EQ(0x6000FFFFu, handle);
    const CK_OBJECT_HANDLE next = listNew();
    // Plain counting would give 0x60010000, which sets bit 16 and would read as slot id 1. The
    // carry therefore skips to bit 24.
    EXPECT_EQ(0x61000000u, next);
    // A session object that already holds the next value is stepped over.
    auto* holder = new CP11Obj_Data(storetest::kSlotId);
    ASSERT_EQ(CKR_OK, holder->FillDefaultTemplate());
    ASSERT_EQ(CKR_OK, holder->SetObjId(next + 1));
    ASSERT_TRUE(slot().AddObjToList(holder));
    // 0x61000000 is still listed and holder has 0x61000001, so the next free value is 0x61000002.
    EXPECT_EQ(next + 2, listNew());
}
