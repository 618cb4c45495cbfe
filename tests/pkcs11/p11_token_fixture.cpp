/*
 * Keeps one virtual bus for a test suite and wraps the PKCS #11 calls its scenarios repeat. Tests
 * plug token images into the bus, and the teardown after each test empties it. In a scenario
 * StartLibrary comes first, then OpenSession, Login where needed, and the object helpers. The
 * helpers that return a handle give 0 on failure.
 */
#include "p11_token_fixture.h"

#include <cstring>

#include "p11_new_token.h"

namespace p11test {

// Some tests pass the lengths of these PINs as literals, 6 here and 8 for the SO, so a PIN of
// another length must be changed there too.
const char kUserPin[] = "123456";
const char kSoPin[] = "12345678";

namespace {
vtoken::VirtualBus* g_bus = nullptr;
}

TokenState StoreToken(const std::string& label) {
    return NewStoreImage(label);
}

void TokenTest::SetUpTestSuite() {
    g_bus = new vtoken::VirtualBus();
    ASSERT_TRUE(g_bus->Start());
}

void TokenTest::TearDownTestSuite() {
    delete g_bus;
    g_bus = nullptr;
}

void TokenTest::TearDown() {
    // Asking the bus for its ids also removes tokens whose VToken the test did not keep, so they
    // add no slots to the next test.
    for (uint32_t id : g_bus->Tokens()) g_bus->Unplug(id);
}

vtoken::VirtualBus& TokenTest::Bus() {
    return *g_bus;
}

vtoken::VToken TokenTest::Plug(const TokenState& image, const vtoken::TokenOptions& options) {
    vtoken::VToken token = g_bus->PlugImage(image, options);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed plug is recorded
    // and the test goes on.
    EXPECT_TRUE(token.Valid());
    return token;
}

CK_RV StartLibrary(CK_ULONG slots, long limitMs) {
    CK_RV rv = P11()->C_Initialize(nullptr);
    if (rv != CKR_OK) return rv;
    bool listed = testfork::WaitFor(
        [slots] {
            CK_ULONG n = 0;
            // A null list asks for the count alone.
            return P11()->C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_OK && n >= slots;
        },
        limitMs);
    // After a timeout the library stays initialised.
    return listed ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slot, CK_FLAGS flags) {
    CK_SESSION_HANDLE h = 0;
    return P11()->C_OpenSession(slot, flags, nullptr, nullptr, &h) == CKR_OK ? h : 0;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const char* pin) {
    return P11()->C_Login(session, who, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                          static_cast<CK_ULONG>(std::strlen(pin)));
}

CK_OBJECT_HANDLE CreateData(CK_SESSION_HANDLE session, const std::string& label, bool onToken, bool isPrivate,
                            CK_RV* rv) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL token = onToken ? CK_TRUE : CK_FALSE, priv = isPrivate ? CK_TRUE : CK_FALSE;
    std::string value = "value of " + label;
    // The entries point into locals and the caller's label, so they hold only for this call. The
    // count of 5 passed below must match the rows.
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_TOKEN, &token, 1},
        {CKA_PRIVATE, &priv, 1},
        {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
        {CKA_VALUE, const_cast<char*>(value.data()), static_cast<CK_ULONG>(value.size())},
    };
    CK_OBJECT_HANDLE h = 0;
    CK_RV r = P11()->C_CreateObject(session, tmpl, 5, &h);
    if (rv) *rv = r;
    return r == CKR_OK ? h : 0;
}

std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl, CK_ULONG step,
                                      CK_RV* rv) {
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV r = P11()->C_FindObjectsInit(session, tmpl.empty() ? nullptr : tmpl.data(),
                                       static_cast<CK_ULONG>(tmpl.size()));
    while (r == CKR_OK) {
        std::vector<CK_OBJECT_HANDLE> part(step);
        CK_ULONG n = 0;
        r = P11()->C_FindObjects(session, part.data(), step, &n);
        // Only an empty batch ends the search: with a step of 8, 20 matches come as 8, 8, 4 and 0.
        if (r != CKR_OK || n == 0) break;
        found.insert(found.end(), part.begin(), part.begin() + n);
    }
    // Runs after a failed fetch too, so the session can search again; the earlier error is the one
    // reported.
    CK_RV final = P11()->C_FindObjectsFinal(session);
    if (rv) *rv = r != CKR_OK ? r : final;
    return found;
}

std::string LabelOf(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    char label[256];
    CK_ATTRIBUTE attr = {CKA_LABEL, label, sizeof label};
    if (P11()->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK) return "<unreadable>";
    // The label has no terminator, so the returned length bounds it.
    return std::string(label, attr.ulValueLen);
}

}  // namespace p11test
