// Objects through the function list: creation and destruction with the session's rights, attributes, the
// search, and the certificate step that carries identities and usage to keys before every search.
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "p11_token_fixture.h"
#include "test_support/cert_fixtures.h"

namespace {

using namespace p11test;

// Works objects of a virtual token through the function list, from one process or from two that
// run side by side. The small builders make attribute entries that point into the caller's
// variables, and the create helpers turn a refusal into handle 0. Results gather in a Checks
// object whose failure count the scenario returns, and the test body compares that with 0. Where
// two processes meet, a shared block carries a stage number that one side raises and the other
// waits for. The certificate test relies on searches for their side effect: a search is what moves
// labels and usage from certificates to keys.
CK_OBJECT_CLASS kContainer = CKO_CONTAINER;

// Copies nothing: the entry holds the caller's pointer, so the value must outlive each call that
// uses the entry. The const_cast is there because CK_ATTRIBUTE has one pointer for both
// directions; with C_GetAttributeValue the library writes through it, so the buffer passed then
// must really be writable.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, size_t len) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(len)};
}
// Points at the characters of s, without the closing zero. A temporary string is good just to the
// end of the full expression, as in FindAll(w, {Label("r2")}); an entry kept in a variable needs a
// named string beside it, which is why tag, relabel and secretLabel exist.
CK_ATTRIBUTE Label(const std::string& s) {
    return Attr(CKA_LABEL, s.data(), s.size());
}

// A store image holding one container (a vendor object found only by asking for its class) and a data object.
TokenState ImageWithContainer() {
    using storetest::Record;
    using storetest::Text;
    using storetest::U32;
    using storetest::Byte;
    // The store image is changed through copies of its two files, A002 for the records and A001
    // for the entries that locate them; nothing reaches the image before the SetFile calls at the
    // end.
    TokenState image = StoreToken();
    std::vector<uint8_t> container = Record(1, {U32(CKA_CLASS, CKO_CONTAINER), Byte(CKA_TOKEN, 1),
                                                Byte(CKA_PRIVATE, 0), Text(CKA_LABEL, "box"),
                                                storetest::Attr{CKA_VALUE, std::vector<uint8_t>(24, 0)},
                                                Text(CKA_CONTAINER_NAME, "box")});
    std::vector<uint8_t> data = Record(2, {U32(CKA_CLASS, CKO_DATA), Byte(CKA_TOKEN, 1), Byte(CKA_PRIVATE, 0),
                                           Text(CKA_LABEL, "beside the box"), Byte(CKA_MODIFIABLE, 1)});
    std::vector<uint8_t> area = storetest::FileOf(image, "A002");
    // Both records are written over the start of the area back to back. memcpy does not grow the
    // vector, so the area must already have room for the two together.
    std::memcpy(area.data(), container.data(), container.size());
    std::memcpy(area.data() + container.size(), data.data(), data.size());
    std::vector<uint8_t> info = storetest::FileOf(image, "A001");
    // Each entry gives a record's start and length in the area. With a container record of 100
    // bytes, entry 0 says 0 and 100 and entry 1 starts at 100; the starts must follow the order of
    // the memcpy calls above.
    storetest::PutEntry(info, 1, 0, 0, static_cast<uint16_t>(container.size()));
    storetest::PutEntry(info, 1, 1, static_cast<uint16_t>(container.size()), static_cast<uint16_t>(data.size()));
    storetest::SetFile(image, "A001", info);
    storetest::SetFile(image, "A002", area);
    return image;
}

class ObjectTest : public TokenTest {};

// The steps share one session, one result array and one count, so their order matters: the three
// tagged session objects are made after the checks that count everything, and the login comes
// last.
TEST_F(ObjectTest, SearchSteps) {
    Plug(ImageWithContainer());
    EXPECT_EQ(0, InProcess([] {
        Checks c("search");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_SESSION_HANDLE s = OpenSession(kSlot);
        CK_OBJECT_HANDLE found[4] = {9, 9, 9, 9};
        // Starts at 7 so that the later check for 0, after a request for no handles, cannot pass
        // just because the count began at 0.
        CK_ULONG n = 7;
        P11_EXPECT_RV(c, CKR_OPERATION_NOT_INITIALIZED, P11()->C_FindObjects(s, found, 1, &n));
        // Ending a search that was not begun is expected to succeed, and to succeed again when
        // repeated.
        P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjectsFinal(s));
        P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjectsFinal(s));

        // Without a class the container stays hidden; asked for, it is found.
        std::vector<CK_OBJECT_HANDLE> all = FindAll(s, {});
        // The size is tested first, so all[0] is touched only when there is an element. One result
        // from an image with two records shows that the container was left out.
        P11_EXPECT(c, all.size() == 1 && LabelOf(s, all[0]) == "beside the box");
        P11_EXPECT(c, FindAll(s, {Attr(CKA_CLASS, &kContainer, 4)}).size() == 1);

        // Three matches, one per call, then none; a maximum of 0 answers nothing.
        const std::string tag = "three";
        for (int i = 0; i < 3; ++i) CreateData(s, tag, false, false);
        // Used for three searches below, so tag has to stay alive and unchanged until the last of
        // them.
        CK_ATTRIBUTE byTag = Label(tag);
        P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjectsInit(s, &byTag, 1));
        // Asking for 0 handles must not use up a match: the loop after it still gets all three.
        P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjects(s, found, 0, &n));
        P11_EXPECT(c, n == 0);
        // The last round finds the search exhausted. No C_FindObjectsFinal follows, yet the next
        // C_FindObjectsInit must succeed, so a search that has run dry must not block a new one.
        for (CK_ULONG expected : {1, 1, 1, 0}) {
            P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjects(s, found, 1, &n));
            P11_EXPECT(c, n == expected);
        }
        // An object destroyed while a search runs is not returned.
        P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjectsInit(s, &byTag, 1));
        P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjects(s, found, 1, &n));
        const CK_OBJECT_HANDLE first = found[0];
        // A second session does this search, so the one half done in s is left as it is. It also
        // shows that session objects made through s are visible to the other sessions of the
        // process.
        std::vector<CK_OBJECT_HANDLE> tagged = FindAll(OpenSession(kSlot), {byTag});
        P11_EXPECT(c, tagged.size() == 3);
        // Picks an object the running search has not returned yet. If tagged is {first, x, y}, x
        // is destroyed and y is left; if it is {x, first, y}, x is destroyed again.
        const CK_OBJECT_HANDLE doomed = tagged[0] == first ? tagged[1] : tagged[0];
        P11_EXPECT_RV(c, CKR_OK, P11()->C_DestroyObject(s, doomed));
        // There is room for 4, but of three matches one was returned and one destroyed, so exactly
        // one may come.
        P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjects(s, found, 4, &n));
        P11_EXPECT(c, n == 1 && found[0] != first && found[0] != doomed);
        P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjectsFinal(s));

        // A private object is found only once the user is logged in, by a new search.
        P11_EXPECT_RV(c, CKR_OK, Login(s, CKU_USER, kUserPin));
        CK_OBJECT_HANDLE secret = CreateData(s, "secret", true, true);
        P11_EXPECT_RV(c, CKR_OK, P11()->C_Logout(s));
        const std::string secretLabel = "secret";
        CK_ATTRIBUTE bySecret = Label(secretLabel);
        P11_EXPECT(c, FindAll(s, {bySecret}).empty());
        P11_EXPECT_RV(c, CKR_OK, Login(s, CKU_USER, kUserPin));
        // The new search must give the same handle as before the logout: logging out hides a
        // private object but does not renumber it.
        std::vector<CK_OBJECT_HANDLE> again = FindAll(s, {bySecret});
        P11_EXPECT(c, again.size() == 1 && again[0] == secret);
        return c.Failures();
    }));
}

// How far a scenario of two processes has come, and the object handle they share.
struct Handoff {
    // Goes up and is never set back, and the waits test for >=, so a process that looks late still
    // sees that the step has happened.
    std::atomic<int> stage{0};
    // Stored before the stage is raised. With the default ordering of atomics, a process that sees
    // the new stage also sees this handle.
    std::atomic<CK_OBJECT_HANDLE> object{0};
};

// The searcher creates the objects, takes one match and raises stage 1; the writer then relabels
// r2 and raises stage 2; after that the searcher refreshes and drains its search. Both run at the
// same time, so the order of the two Wait calls at the end does not order their work.
TEST_F(ObjectTest, ASearchSurvivesAReloadOfTheObjects) {
    Plug();
    Handoff* shared = testfork::SharedBlock<Handoff>();
    ASSERT_NE(nullptr, shared);
    Children children;
    pid_t searcher = children.Spawn([shared] {
        Checks c("reload");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_SESSION_HANDLE s = OpenSession(kSlot);
        // Made as token objects, since session objects would not be seen by the writer's process.
        for (const char* label : {"r1", "r2", "r3"}) CreateData(s, label, true, false);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE byClass = Attr(CKA_CLASS, &cls, 4);
        P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjectsInit(s, &byClass, 1));
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG n = 0;
        // Takes a single match, so the search is part way through when the objects are rebuilt.
        // Which object comes first is left open.
        P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjects(s, &h, 1, &n));
        // Another process rewrites one of the objects: this process rebuilds its objects from the token at its
        // next refresh, and the running search goes on over the new ones.
        shared->stage = 1;
        P11_EXPECT(c, testfork::WaitFor([shared] { return shared->stage.load() >= 2; }));
        P11_EXPECT(c, OpenSession(kSlot) != 0);  // refreshes the slot's objects
        std::set<std::string> labels;
        // Runs until a call yields nothing. The label is read only when n is not 0, because
        // otherwise h still holds the handle of the round before.
        do {
            P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjects(s, &h, 1, &n));
            if (n) labels.insert(LabelOf(s, h));
        } while (n);
        // Accepts either label because the first match is unknown: had it been r2, r3 is still to
        // come; had it been r3, the relabelled r2 is. A search that broke off at the reload would
        // yield neither.
        P11_EXPECT(c, labels.count("r2 again") == 1 || labels.count("r3") == 1);
        return c.Failures();
    });
    pid_t writer = children.Spawn([shared] {
        Checks o("writer");
        P11_EXPECT_RV(o, CKR_OK, StartLibrary());
        // Waits before opening a session, so that r1 to r3 exist and the other search has begun
        // when the relabelling happens.
        P11_EXPECT(o, testfork::WaitFor([shared] { return shared->stage.load() >= 1; }));
        CK_SESSION_HANDLE w = OpenSession(kSlot);
        std::vector<CK_OBJECT_HANDLE> r2 = FindAll(w, {Label("r2")});
        std::string relabel = "r2 again";
        CK_ATTRIBUTE attr = Label(relabel);
        P11_EXPECT(o, r2.size() == 1);
        if (!r2.empty()) P11_EXPECT_RV(o, CKR_OK, P11()->C_SetAttributeValue(w, r2[0], &attr, 1));
        // Raised even if the relabelling failed; the failure is already counted, and the searcher
        // is not kept waiting for it.
        shared->stage = 2;
        return o.Failures();
    });
    EXPECT_EQ(0, children.Wait(writer));
    EXPECT_EQ(0, children.Wait(searcher));
}

// The rights of sessions without a login are checked first, then attributes, then the changes
// between user and SO logins. The reader is a second process that proves a written label went to
// the token and not just into this process's memory.
TEST_F(ObjectTest, CreateDestroyAndAttributes) {
    Plug();
    Handoff* shared = testfork::SharedBlock<Handoff>();
    ASSERT_NE(nullptr, shared);
    Children children;
    pid_t reader = children.Spawn([shared] {
        Checks r("reader");
        P11_EXPECT_RV(r, CKR_OK, StartLibrary());
        P11_EXPECT(r, testfork::WaitFor([shared] { return shared->stage.load() >= 1; }));
        // The handle was given out in the other process and is used here unchanged, so the check
        // also needs token objects to have the same handle in both processes.
        P11_EXPECT(r, LabelOf(OpenSession(kSlot, CKF_SERIAL_SESSION), shared->object) == "relabelled");
        shared->stage = 2;
        return r.Failures();
    });
    EXPECT_EQ(0, InProcess([shared] {
        Checks c("objects");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_SESSION_HANDLE rw = OpenSession(kSlot);
        CK_SESSION_HANDLE ro = OpenSession(kSlot, CKF_SERIAL_SESSION);
        CK_RV rv = CKR_OK;
        // What a session may create: session objects anywhere, token objects in read-write sessions, private
        // objects with the user.
        P11_EXPECT(c, CreateData(ro, "session object", false, false, &rv) != 0);
        // The handle is ignored here; CreateData also hands back the return value through rv, and
        // that tells which rule refused.
        CreateData(ro, "token object", true, false, &rv);
        P11_EXPECT(c, rv == CKR_SESSION_READ_ONLY);
        CreateData(rw, "private", true, true, &rv);
        P11_EXPECT(c, rv == CKR_USER_NOT_LOGGED_IN);
        CK_OBJECT_HANDLE obj = CreateData(rw, "public", true, false, &rv);
        P11_EXPECT(c, rv == CKR_OK);

        // Exactly what was given, and no container name.
        CK_BYTE name[64];
        // A real buffer of 64 bytes is offered, so the refusal can come only from the attribute
        // being absent and not from a lack of room.
        CK_ATTRIBUTE ctn = Attr(CKA_CONTAINER_NAME, name, sizeof name);
        P11_EXPECT_RV(c, CKR_ATTRIBUTE_TYPE_INVALID, P11()->C_GetAttributeValue(rw, obj, &ctn, 1));
        // A null pointer asks for the length alone. For the label "public" that is 15, the length
        // of "value of public" without a closing zero.
        CK_ATTRIBUTE value = Attr(CKA_VALUE, nullptr, 0);
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetAttributeValue(rw, obj, &value, 1));
        P11_EXPECT(c, value.ulValueLen == std::string("value of public").size());
        CK_BYTE shortBuf[4];
        value = Attr(CKA_VALUE, shortBuf, sizeof shortBuf);
        P11_EXPECT_RV(c, CKR_BUFFER_TOO_SMALL, P11()->C_GetAttributeValue(rw, obj, &value, 1));

        // A written label reaches the token: another process reads it.
        std::string label = "relabelled";
        CK_ATTRIBUTE relabel = Label(label);
        // The same entry is refused through the read-only session and accepted through the
        // read-write one, so the session is all that differs.
        P11_EXPECT_RV(c, CKR_SESSION_READ_ONLY, P11()->C_SetAttributeValue(ro, obj, &relabel, 1));
        P11_EXPECT_RV(c, CKR_OK, P11()->C_SetAttributeValue(rw, obj, &relabel, 1));
        shared->object = obj;
        shared->stage = 1;
        // The object must stay in place until the reader has read it, since this process destroys
        // it further down.
        P11_EXPECT(c, testfork::WaitFor([shared] { return shared->stage.load() >= 2; }));
        // An object keeps its place in the store: neither CKA_TOKEN nor CKA_PRIVATE changes afterwards.
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE makePrivate = Attr(CKA_PRIVATE, &yes, 1);
        // Logged in first, so that the refusal which follows is about the attribute and not about
        // a missing user.
        P11_EXPECT_RV(c, CKR_OK, Login(rw, CKU_USER, kUserPin));
        P11_EXPECT_RV(c, CKR_ATTRIBUTE_READ_ONLY, P11()->C_SetAttributeValue(rw, obj, &makePrivate, 1));
        P11_EXPECT_RV(c, CKR_OK, P11()->C_Logout(rw));

        P11_EXPECT_RV(c, CKR_SESSION_READ_ONLY, P11()->C_DestroyObject(ro, obj));
        P11_EXPECT_RV(c, CKR_OBJECT_HANDLE_INVALID, P11()->C_DestroyObject(rw, 0x7777));
        // The read-only session has to go before the SO can log in: that login is refused while
        // one is open.
        P11_EXPECT_RV(c, CKR_OK, P11()->C_CloseSession(ro));
        P11_EXPECT_RV(c, CKR_OK, Login(rw, CKU_SO, kSoPin));
        // Under the SO login even a public object cannot be destroyed. After the logout the same
        // call succeeds with no login at all.
        P11_EXPECT_RV(c, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, P11()->C_DestroyObject(rw, obj));
        P11_EXPECT_RV(c, CKR_OK, P11()->C_Logout(rw));
        P11_EXPECT_RV(c, CKR_OK, P11()->C_DestroyObject(rw, obj));
        P11_EXPECT(c, FindAll(rw, {relabel}).empty());
        return c.Failures();
    }));
    EXPECT_EQ(0, children.Wait(reader));
}

// ---- certificates to keys ----

struct Usage {
    CK_BBOOL encrypt;
    CK_BBOOL verify;
    std::string label;
};

// Builds a certificate whose key usage has a single bit set, and returns its encoding; the key and
// the OpenSSL objects are released here, so the caller owns nothing but the bytes.
std::vector<uint8_t> Certificate(bool signing) {
    EVP_PKEY* key = certfix::RsaKey(1024);
    X509* x = certfix::SelfSigned(key, "holder", 7);
    ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
    ASN1_BIT_STRING_set_bit(usage, signing ? 0 : 2, 1);  // digitalSignature, or keyEncipherment
    // The bit string is encoded into the certificate by this call and can be freed right after.
    // The 1 marks the extension critical; flags of 0 mean add, which fails if the extension
    // already exists.
    X509_add1_ext_i2d(x, NID_key_usage, usage, 1, 0);
    ASN1_BIT_STRING_free(usage);
    std::vector<uint8_t> der = certfix::Der(x);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

// Makes a session object, so nothing is left on the token. The bytes in der are passed on
// unchecked, which lets a test hand in a truncated certificate. The count 7 must be kept equal to
// the number of entries in t.
CK_OBJECT_HANDLE CreateCert(CK_SESSION_HANDLE s, const std::vector<uint8_t>& der, const std::string& id,
                            const std::string& label) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL no = CK_FALSE;
    std::string subject = "subject of " + label;
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &cls, 4), Attr(CKA_CERTIFICATE_TYPE, &type, 4), Attr(CKA_TOKEN, &no, 1),
                        Attr(CKA_VALUE, der.data(), der.size()), Attr(CKA_ID, id.data(), id.size()), Label(label),
                        Attr(CKA_SUBJECT, subject.data(), subject.size())};
    CK_OBJECT_HANDLE h = 0;
    return P11()->C_CreateObject(s, t, 7, &h) == CKR_OK ? h : 0;
}

// The modulus is 128 bytes of filler, 1024 bits, and belongs to no certificate here, so a key and
// its certificate are tied by CKA_ID alone. The label starts as "key"; a key that still has it has
// taken nothing from a certificate. Encrypt and verify are not given.
CK_OBJECT_HANDLE CreatePublicKey(CK_SESSION_HANDLE s, const std::string& id) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL no = CK_FALSE;
    std::vector<uint8_t> modulus(128, 0xC5), exponent = {1, 0, 1};
    std::string label = "key";
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &cls, 4), Attr(CKA_KEY_TYPE, &type, 4), Attr(CKA_TOKEN, &no, 1),
                        Attr(CKA_ID, id.data(), id.size()), Label(label),
                        Attr(CKA_MODULUS, modulus.data(), modulus.size()),
                        Attr(CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size())};
    CK_OBJECT_HANDLE h = 0;
    return P11()->C_CreateObject(s, t, 7, &h) == CKR_OK ? h : 0;
}

// Both flags start as 9, neither CK_TRUE nor CK_FALSE, so a read that leaves them untouched fails
// the comparisons; that is why the return value is not looked at.
Usage UsageOf(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
    Usage u = {9, 9, ""};
    CK_ATTRIBUTE t[] = {Attr(CKA_ENCRYPT, &u.encrypt, 1), Attr(CKA_VERIFY, &u.verify, 1)};
    P11()->C_GetAttributeValue(s, key, t, 2);
    u.label = LabelOf(s, key);
    return u;
}

TEST_F(ObjectTest, CertificatesGiveTheirKeysIdentityAndUsage) {
    Plug();
    EXPECT_EQ(0, InProcess([] {
        Checks c("certificates");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_SESSION_HANDLE rw = OpenSession(kSlot);
        const std::vector<uint8_t> signing = Certificate(true), encrypting = Certificate(false);

        // One signing certificate: its key takes its label, and as the only certificate leaves every public
        // key usable for both.
        CK_OBJECT_HANDLE key = CreatePublicKey(rw, "ID-1");
        CK_OBJECT_HANDLE cert = CreateCert(rw, signing, "ID-1", "signer");
        P11_EXPECT(c, key && cert);
        // The result is dropped: the search is made because it runs the certificate step, and
        // without it the key would keep its old label.
        FindAll(rw, {});
        Usage u = UsageOf(rw, key);
        P11_EXPECT(c, u.encrypt == CK_TRUE && u.verify == CK_TRUE && u.label == "signer");
        // A second signing certificate of the same id: the key verifies only.
        CreateCert(rw, signing, "ID-1", "second signer");
        // The same encoding now stands in two certificate objects, so the exception for a single
        // certificate no longer holds and encrypt is taken away. The label comes from the one
        // created later.
        FindAll(rw, {});
        u = UsageOf(rw, key);
        P11_EXPECT(c, u.encrypt == CK_FALSE && u.verify == CK_TRUE && u.label == "second signer");

        // Keys that nothing names: an empty id, an id of no certificate; nor from an undecodable certificate.
        CK_OBJECT_HANDLE anonymous = CreatePublicKey(rw, "");
        CK_OBJECT_HANDLE other = CreatePublicKey(rw, "ID-2");
        // Forty bytes cannot be a whole certificate: the 1024-bit modulus and the signature alone
        // take 128 bytes each, so the outer length promises more than is there.
        std::vector<uint8_t> broken(encrypting.begin(), encrypting.begin() + 40);
        CreateCert(rw, broken, "ID-2", "broken");
        FindAll(rw, {});
        P11_EXPECT(c, UsageOf(rw, anonymous).label == "key" && UsageOf(rw, other).label == "key");

        // A read-only session changes nothing.
        CK_SESSION_HANDLE ro = OpenSession(kSlot, CKF_SERIAL_SESSION);
        CK_OBJECT_HANDLE third = CreatePublicKey(rw, "ID-3");
        CreateCert(rw, encrypting, "ID-3", "encrypter");
        // The key and certificate are in place, but this search runs in the read-only session. The
        // same search through rw afterwards does change the key, so the kind of session makes the
        // difference.
        FindAll(ro, {});
        P11_EXPECT(c, UsageOf(rw, third).label == "key");
        FindAll(rw, {});
        u = UsageOf(rw, third);
        P11_EXPECT(c, u.encrypt == CK_TRUE && u.verify == CK_FALSE && u.label == "encrypter");
        return c.Failures();
    }));
}

}  // namespace
