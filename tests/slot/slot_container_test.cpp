// Containers of a slot over a virtual token: lookups by name, creation limits and stored names, the entries
// members take and their key-file marks, unlinking, removal with the members in one write-back, and a
// container built in one process found by another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "object/obj_classes.h"
#include "slot/slot_event.h"
#include "slot_fixture.h"
#include "test_support/cert_fixtures.h"
#include "test_support/fork_helpers.h"

using namespace slottest;
using storetest::ReadSaved;
using storetest::StoreImage;

namespace {

// Chooses the usage flags StoreKey gives a key. Exchange sets encrypt or decrypt, Signature sets
// verify or sign, and Undecided sets both, so the flags alone cannot pick the container entry.
// Certificates ignore it.
enum class Role { Exchange, Signature, Undecided };

class SlotContainerTest : public SlotTest {
protected:
    // The token has key files for every RSA key of a test.
    void OpenLoggedIn() {
        storetest::ImageOptions o;
        o.rsaKeyFiles = 6;
        Open(StoreImage(o));
        // ASSERT_ macros return from this helper only, which is why the tests call it inside
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(CKR_OK, LogInUser());
    }

    // A failed creation is recorded but does not end the test, so a caller that dereferences the
    // result must check it for null first.
    CP11Obj_Container* NewContainer(const std::string& name) {
        CP11Obj_Container* container = nullptr;
        EXPECT_EQ(CKR_OK, slot().CreateContainer(name, &container));
        return container;
    }
    // A key as key generation stores it: listed, written, then linked into its container.
    CP11ObjBase* StoreKey(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, const std::string& ctnName, Role role) {
        // Types other than RSA take their index from the SM2 key files. The index is read before
        // the key is listed and linked; MembersTakeTheirEntries checks that the next free RSA
        // index differs afterwards.
        const uint8_t index = type == CKK_RSA ? store().GetFreeRSAKeyIndex() : store().GetFreeSM2KeyIndex(0);
        // release() gives up the owning pointer because the key is handed to the slot's list
        // below; the caller gets a plain pointer to it.
        CP11ObjBase* key = storetest::NewKey(cls, type, index, ctnName).release();
        // The length counts the terminating zero: "k1<~1<~R" has 8 characters and is stored as 9
        // bytes.
        EXPECT_EQ(CKR_OK, key->SetAttr(CKA_CONTAINER_NAME, ctnName.c_str(), CK_ULONG(ctnName.size() + 1)));
        const CK_BBOOL exchange = role == Role::Exchange, sign = role == Role::Signature;
        const bool pub = cls == CKO_PUBLIC_KEY;
        if (role == Role::Undecided) {
            const CK_BBOOL yes = CK_TRUE;  // both usages: the flags do not say
            key->SetAttr(pub ? CKA_ENCRYPT : CKA_DECRYPT, &yes, 1);
            key->SetAttr(pub ? CKA_VERIFY : CKA_SIGN, &yes, 1);
        } else {
            // Both flags are written, one of them false: a signature private key gets CKA_DECRYPT
            // false and CKA_SIGN true.
            key->SetAttr(pub ? CKA_ENCRYPT : CKA_DECRYPT, &exchange, 1);
            key->SetAttr(pub ? CKA_VERIFY : CKA_SIGN, &sign, 1);
        }
        EXPECT_TRUE(slot().AddObjToList(key));
        EXPECT_EQ(CKR_OK, store().AddObject(key));
        EXPECT_NE(nullptr, slot().BuildContainer(key, 0));
        return key;
    }
    // A token certificate created from a template: the slot links it itself.
    CK_OBJECT_HANDLE StoreCert(const std::string& ctnName, const std::vector<uint8_t>& der = {}) {
        Template t;
        t.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
        // Text stores exactly the characters of the string, so the terminating zero has to be part
        // of it: "one<~1C" becomes 8 bytes. For an empty name the attribute is left out
        // altogether, and the slot then supplies a default name.
        if (!ctnName.empty()) t.Text(CKA_CONTAINER_NAME, ctnName + std::string(1, '\0'));
        if (!der.empty()) t.Bytes(CKA_VALUE, der);
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(CKR_OK, slot().CreateObject(t.data(), t.size(), &handle, nullptr));
        return handle;
    }
    // The six ids of a container as the token holds them.
    std::vector<uint32_t> SavedIds(CK_ULONG containerHandle) {
        // Reads the records back from the token instead of asking the slot's objects, so a link
        // that was changed in memory but not written shows up as a difference.
        const auto saved = ReadSaved(Saved(token()));
        EXPECT_EQ("", saved.fault);
        auto it = saved.records.find(containerHandle);
        if (it == saved.records.end()) return {};
        CK_ATTRIBUTE value;
        // The value must be exactly six ids of 4 bytes, 24 in all. A missing record or another
        // length gives an empty list, which no comparison with six ids can pass.
        if (!obj_GetAttr(it->second.data(), CK_ULONG(it->second.size()), CKA_VALUE, &value) || value.ulValueLen != 24)
            return {};
        std::vector<uint32_t> ids(6);
        std::memcpy(ids.data(), value.pValue, 24);
        return ids;
    }
};

}  // namespace

TEST_F(SlotContainerTest, LookupsByName) {
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn());
    CP11Obj_Container* abc = NewContainer("abc");
    CP11Obj_Container* four = NewContainer("AB<~");
    // A second container of the same name is allowed; lookups by that name are expected to return
    // the first one.
    CP11Obj_Container* again = NewContainer("abc");
    ASSERT_TRUE(abc && four && again);
    struct Case {
        const char* name;
        bool exact;
        CP11Obj_Container* found;
    };
    // A loose lookup drops the marker and ignores case: "ABC<~1<~R" loses its last 6 characters
    // and "ABC" finds "abc". Without a marker it finds nothing. An exact lookup compares the whole
    // name including case. In "ab<~2Ccd" the last 4 characters go, and the remaining "ab<~"
    // matches "AB<~".
    const Case cases[] = {
        {"ABC<~1<~R", false, abc},
        {"abc", false, nullptr},
        {"abc", true, abc},
        {"ABC", true, nullptr},
        {"abc<~2C", false, abc},
        {"ab<~2Ccd", false, four},  // the last 4 characters are taken for the marker
        {"abcd<~1C", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.found, slot().GetContainer(c.name, c.exact));
    }
    // The enumeration keeps the order of creation and does not merge equal names.
    EXPECT_EQ((std::vector<std::string>{"abc", "AB<~", "abc"}), slot().EnumContainer());
    EXPECT_TRUE(slot().HasContainer("AB<~"));
    EXPECT_FALSE(slot().HasContainer("ab<~"));
}

TEST_F(SlotContainerTest, CreationLimitsAndStoredNames) {
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn());
    struct Case {
        const char* name;
        std::string given;
        CK_RV rv;
        std::string stored;
    };
    // The longest accepted name has 259 characters. A marker is cut off before storing, so a key's
    // or certificate's full name creates a container with the bare name.
    const Case cases[] = {
        {"259 characters", std::string(259, 'n'), CKR_OK, std::string(259, 'n')},
        {"260 characters", std::string(260, 'n'), CKR_DATA_LEN_RANGE, ""},
        {"a backslash", "a\\b", CKR_ARGUMENTS_BAD, ""},
        {"a key's name", "key1<~2<~R", CKR_OK, "key1"},
        {"a certificate's name", "cert<~1C", CKR_OK, "cert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a non-null dummy so that the check for null below proves a refused creation
        // clears the output pointer. It is never dereferenced.
        CP11Obj_Container* container = reinterpret_cast<CP11Obj_Container*>(1);
        ASSERT_EQ(c.rv, slot().CreateContainer(c.given, &container));
        if (c.rv != CKR_OK) {
            EXPECT_EQ(nullptr, container);
            continue;
        }
        ASSERT_NE(nullptr, container);
        EXPECT_EQ(c.stored, container->GetCtnName());
        EXPECT_TRUE(container->IsOnToken());
        EXPECT_FALSE(container->IsPrivate());
        EXPECT_EQ(std::vector<uint32_t>(6, 0), SavedIds(container->GetHandle()));
    }
    // This slot was never initialised with a driver or store, so creation must be refused.
    CSlot bare(9, "no token");
    CP11Obj_Container* none = nullptr;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, bare.CreateContainer("c", &none));
}

TEST_F(SlotContainerTest, MembersTakeTheirEntries) {
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn());
    struct Case {
        const char* name;
        CK_OBJECT_CLASS cls;  // CKO_CERTIFICATE: a certificate
        CK_KEY_TYPE type;
        std::string ctnName;
        Role role;
        const char* container;
        CK_ULONG entry;
    };
    // The rows build on each other and their order matters: the first six fill one container.
    // Entries 1 to 3 are the exchange public key, private key and certificate, and 4 to 6 the same
    // for signature. "K1<~1<~R" joins "k1" because the match ignores case. The SM2 rows have both
    // usages set and still land in entries 1 and 2.
    const Case cases[] = {
        {"RSA exchange public key", CKO_PUBLIC_KEY, CKK_RSA, "k1<~1<~R", Role::Exchange, "k1", 1},
        {"RSA exchange private key", CKO_PRIVATE_KEY, CKK_RSA, "K1<~1<~R", Role::Exchange, "k1", 2},
        {"exchange certificate", CKO_CERTIFICATE, 0, "k1<~1C", Role::Exchange, "k1", 3},
        {"RSA signature public key", CKO_PUBLIC_KEY, CKK_RSA, "k1<~2<~R", Role::Signature, "k1", 4},
        {"RSA signature private key", CKO_PRIVATE_KEY, CKK_RSA, "k1<~2<~R", Role::Signature, "k1", 5},
        {"signature certificate", CKO_CERTIFICATE, 0, "k1<~2C", Role::Signature, "k1", 6},
        {"SM2 private key, usage undecided", CKO_PRIVATE_KEY, CKK_SM2, "s1<~1<~E", Role::Undecided, "s1", 2},
        {"SM2 public key, usage undecided", CKO_PUBLIC_KEY, CKK_SM2, "s1<~1<~E", Role::Undecided, "s1", 1},
        {"certificate without marker", CKO_CERTIFICATE, 0, "plain", Role::Exchange, "plain", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the key is stored; if linking did not mark the key file as used, the same
        // index would be offered again.
        const uint8_t freeRsa = store().GetFreeRSAKeyIndex();
        CK_ULONG handle;
        if (c.cls == CKO_CERTIFICATE) {
            handle = StoreCert(c.ctnName);
        } else {
            handle = StoreKey(c.cls, c.type, c.ctnName, c.role)->GetHandle();
            if (c.type == CKK_RSA) {
                EXPECT_NE(freeRsa, store().GetFreeRSAKeyIndex()) << "key file marked used";
            }
        }
        CP11Obj_Container* container = slot().FindContainerOfObject(uint32_t(handle));
        ASSERT_NE(nullptr, container);
        EXPECT_EQ(c.container, container->GetCtnName());
        EXPECT_EQ(handle, container->GetCtnObjID(c.entry));
        // Entries count from 1 but the saved ids from 0, so entry 3 is compared with at(2). at()
        // throws if SavedIds returned an empty list.
        EXPECT_EQ(uint32_t(handle), SavedIds(container->GetHandle()).at(c.entry - 1)) << "written to the token";
    }
    // A name without marker never matches loosely: a second such certificate makes a second container.
    StoreCert("plain");
    EXPECT_EQ((std::vector<std::string>{"k1", "s1", "plain", "plain"}), slot().EnumContainer());
    // Free entries hold 0, so a lookup of id 0 must find nothing rather than the first container
    // with a free entry.
    EXPECT_EQ(nullptr, slot().FindContainerOfObject(0));
}

TEST_F(SlotContainerTest, CertificateMeetsTheKeyWithItsModulus) {
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn());
    EVP_PKEY* rsa = certfix::RsaKey(1024);
    X509* x509 = certfix::SelfSigned(rsa, "holder", 1);
    const std::vector<uint8_t> der = certfix::Der(x509);
    // The certificate object is created from the encoded bytes alone, so the OpenSSL objects can
    // be freed here.
    X509_free(x509);
    EVP_PKEY_free(rsa);
    const CK_OBJECT_HANDLE cert = StoreCert("", der);
    // Without a key usage the default name carries no marker: the container is named by the digits alone.
    const std::string digits = obj_NameValue(slot().GetObjectByHandle(cert)->GetAttr(CKA_CONTAINER_NAME));
    ASSERT_EQ(40u, digits.size());
    // The digits carry no marker, so only an exact lookup can find this container.
    CP11Obj_Container* container = slot().GetContainer(digits, true);
    ASSERT_NE(nullptr, container);
    EXPECT_EQ(cert, container->GetCtnObjID(3));
    // The key is not given the certificate's modulus; the two meet through the name. Dropping
    // "<~1<~R" leaves the 40 digits, which find the certificate's container, and the exchange role
    // puts the key in entry 2.
    CP11ObjBase* key = StoreKey(CKO_PRIVATE_KEY, CKK_RSA, digits + "<~1<~R", Role::Exchange);
    EXPECT_EQ(key->GetHandle(), container->GetCtnObjID(2));
    EXPECT_EQ(1u, slot().EnumContainer().size());
}

TEST_F(SlotContainerTest, UnlinkingAMember) {
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn());
    // A member whose container is gone makes an empty one.
    CP11ObjBase* key = storetest::NewKey(CKO_PUBLIC_KEY, CKK_RSA, 1, "orphan").release();
    // This replaces the name NewKey was given. "lost<~1<~R" has 10 characters, and the terminating
    // zero makes 11.
    ASSERT_EQ(CKR_OK, key->SetAttr(CKA_CONTAINER_NAME, "lost<~1<~R", 11));
    // The key is listed and written but BuildContainer is not called, so no container "lost"
    // exists when the key is unlinked.
    ASSERT_TRUE(slot().AddObjToList(key));
    ASSERT_EQ(CKR_OK, store().AddObject(key));
    CP11ObjBase* made = slot().DeleteContainer(key, 0);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(made, slot().GetContainer("lost", true));
    EXPECT_EQ(std::vector<uint32_t>(6, 0), SavedIds(made->GetHandle()));

    // One that is not listed in its container still has the container's record rewritten.
    token().ClearTrace();
    EXPECT_EQ(made, slot().DeleteContainer(key, 0));
    // The rewritten record has to be flushed before counting, or the command might not have
    // reached the token yet.
    ASSERT_EQ(CKR_OK, store().Flush());
    EXPECT_EQ(1u, CountApdus("80 D6 00 72")) << "the public directory, once";
    EXPECT_EQ(nullptr, slot().DeleteContainer(key, 1)) << "a true flag gives the name getter no name";
    EXPECT_EQ(nullptr, slot().BuildContainer(slot().GetContainer("lost", true), 0)) << "a container is no member";
}

TEST_F(SlotContainerTest, DestroyingAMemberUnlinksIt) {
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn());
    CP11ObjBase* key = StoreKey(CKO_PUBLIC_KEY, CKK_RSA, "one<~1<~R", Role::Exchange);
    const CK_OBJECT_HANDLE cert = StoreCert("one<~1C");
    CP11Obj_Container* container = slot().GetContainer("one", true);
    ASSERT_NE(nullptr, container);
    // The key file and handle are copied now because the key pointer must not be used once
    // DestroyObject has run.
    const uint8_t keyFile = static_cast<CP11AsymKeyObj*>(key)->GetKeyIndex();
    const CK_OBJECT_HANDLE handle = key->GetHandle();
    token().ClearTrace();
    ASSERT_EQ(CKR_OK, slot().DestroyObject(handle, nullptr));
    EXPECT_EQ(1u, CountApdus("80 D6 00 72")) << "removal and unlinking in one write-back";
    // Only entry 1, the public key's, is cleared; the certificate stays in entry 3 and the
    // container itself survives.
    EXPECT_EQ((std::vector<uint32_t>{0, 0, uint32_t(cert), 0, 0, 0}), SavedIds(container->GetHandle()));
    // The destroyed key's file is free again and is the next one offered.
    EXPECT_EQ(keyFile, store().GetFreeRSAKeyIndex());
}

TEST_F(SlotContainerTest, DestroyContainerTakesItsMembersInOneWriteBack) {
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn());
    CP11ObjBase* key = StoreKey(CKO_PUBLIC_KEY, CKK_RSA, "pair<~1<~R", Role::Exchange);
    const CK_OBJECT_HANDLE keyHandle = key->GetHandle();
    const uint8_t keyFile = static_cast<CP11AsymKeyObj*>(key)->GetKeyIndex();
    const CK_OBJECT_HANDLE cert = StoreCert("pair<~1C");
    CP11Obj_Container* container = slot().GetContainer("pair", true);
    ASSERT_NE(nullptr, container);
    const CK_OBJECT_HANDLE containerHandle = container->GetHandle();
    // A second container shows that the removal leaves unrelated records alone.
    NewContainer("other");

    token().ClearTrace();
    // A name that matches no container counts as success and must send nothing to the token.
    EXPECT_EQ(CKR_OK, slot().DestroyContainer("pair<~1C")) << "found by exact name only";
    EXPECT_EQ(CKR_OK, slot().DestroyContainer("nobody"));
    EXPECT_TRUE(Apdus().empty());

    ASSERT_EQ(CKR_OK, slot().DestroyContainer("pair"));
    EXPECT_EQ(1u, CountApdus("80 D6 00 72"));
    // Members are announced in entry order and the container last, after everything it linked to.
    EXPECT_EQ((std::vector<uint32_t>{uint32_t(keyHandle), uint32_t(cert), uint32_t(containerHandle)}),
              EventValues(kEvObjectDeleted));
    // Handles are looked up instead of the old pointers, which may no longer be used.
    for (CK_OBJECT_HANDLE h : {keyHandle, cert, containerHandle}) EXPECT_EQ(nullptr, slot().GetObjectByHandle(h));
    const auto saved = ReadSaved(Saved(token()));
    EXPECT_EQ(1u, saved.records.size()) << "only the other container is left";
    EXPECT_EQ(keyFile, store().GetFreeRSAKeyIndex());
    EXPECT_EQ(std::vector<std::string>{"other"}, slot().EnumContainer());
}

TEST_F(SlotContainerTest, BuiltInOneProcessFoundByAnother) {
    // The container is built by a process of its own, then looked for here. The child is forked before this
    // process attaches any segment.
    storetest::ImageOptions o;
    o.rsaKeyFiles = 6;
    // Only plugs the token; the slot is opened after the child has finished.
    const vtoken::VToken shared = Plug(StoreImage(o));
    // The child reports through its exit code: 0 for success, and 10, 11 or 12 for the step that
    // failed.
    const pid_t child = testfork::Spawn([&shared] {
        storetest::SlotView other(shared);
        if (other.Open(true) != CKR_OK) return 10;
        Template t;
        t.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
        // The explicit length 11 takes the 10 characters and the literal's terminating zero into
        // the string.
        t.Text(CKA_CONTAINER_NAME, std::string("shared<~2C", 11));
        CK_OBJECT_HANDLE handle = 0;
        if (other.slot().CreateObject(t.data(), t.size(), &handle, nullptr) != CKR_OK) return 11;
        return other.slot().GetContainer("shared", true) ? 0 : 12;
    });
    ASSERT_EQ(0, testfork::Wait(child));
    ASSERT_NO_FATAL_FAILURE(OpenOn(shared));
    ASSERT_EQ(CKR_OK, LogInUser());
    // Forces a reload so that the lookup works on what the child wrote.
    ASSERT_EQ(CKR_OK, slot().RefreshObj(true));
    CP11Obj_Container* container = slot().GetContainer("shared", true);
    ASSERT_NE(nullptr, container);
    // The marker "<~2C" stands for a signature certificate, which is entry 6.
    CP11ObjBase* cert = container->GetCtnObject(6);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ("shared<~2C", obj_NameValue(cert->GetAttr(CKA_CONTAINER_NAME)));
}

TEST_F(SlotContainerTest, KeyObjectPostStepNamesAKeyByItsModulus) {
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn());
    EXPECT_EQ(CK_RV(SAR_FAIL), store().KeyObjectPostStep(nullptr));
    // The key is neither listed nor added to the store, so the test keeps ownership and only the
    // naming step acts on it.
    std::unique_ptr<CP11ObjBase> key = storetest::NewKey(CKO_PRIVATE_KEY, CKK_RSA, 1, "k");
    ASSERT_EQ(CKR_OK, store().KeyObjectPostStep(key.get()));
    // Room for 40 digits and the terminating zero.
    char expected[41];
    const CP11ObjAttr* modulus = key->GetAttr(CKA_MODULUS);
    ASSERT_TRUE(obj_DefaultCtnName(modulus->GetValue(), modulus->Length(), expected));
    EXPECT_EQ(expected, obj_NameValue(key->GetAttr(CKA_CONTAINER_NAME)));
    // An object that is not a key passes through the step without an error.
    std::unique_ptr<CP11ObjBase> data = storetest::NewData(false, "d");
    EXPECT_EQ(CKR_OK, store().KeyObjectPostStep(data.get()));
}
