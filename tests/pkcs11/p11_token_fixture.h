// Scenarios against tokens on one virtual bus. The test plugs its tokens; each scenario runs in a process of
// its own, which initialises the library as an application does and waits until the tokens' slots are listed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p11_client.h"
#include "store_fixture.h"
#include "vtoken_fixture.h"

namespace p11test {

using vtoken::model::TokenState;

constexpr CK_SLOT_ID kSlot = 1;
extern const char kUserPin[];
extern const char kSoPin[];

// A token with one application whose object store is initialised (the sample token's PINs).
TokenState StoreToken(const std::string& label = "p11 test");

class TokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void TearDown() override;  // unplugs what the test plugged
    static vtoken::VirtualBus& Bus();
    vtoken::VToken Plug(const TokenState& image = StoreToken(), const vtoken::TokenOptions& options = {});
};

// C_Initialize, then waits until the slot list holds at least `slots` ids. CKR_OK, the initialisation's
// failure, or CKR_TOKEN_NOT_PRESENT when the slots did not appear within limitMs.
CK_RV StartLibrary(CK_ULONG slots = 1, long limitMs = 20000);
// A session on the slot; 0 when it cannot be opened.
CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION);
CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const char* pin);
// A data object from a label (token and private as asked); its handle, 0 on failure (rv out).
CK_OBJECT_HANDLE CreateData(CK_SESSION_HANDLE session, const std::string& label, bool onToken, bool isPrivate,
                            CK_RV* rv = nullptr);
// Every handle a search with the template finds, fetched `step` at a time.
std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl, CK_ULONG step = 8,
                                      CK_RV* rv = nullptr);
std::string LabelOf(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

}  // namespace p11test
