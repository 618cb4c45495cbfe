// Slot and token functions with a token present: slot list and information, token information, mechanisms,
// random numbers on the wire, token and PIN initialisation and PIN changes.
#include <cstring>
#include <string>
#include <vector>

#include "model/images.h"
#include "p11_token_fixture.h"

namespace {

using namespace p11test;

std::string Text(const CK_UTF8CHAR* field, size_t n) {
    return std::string(reinterpret_cast<const char*>(field), n);
}

// The GET CHALLENGE commands a run of the library sent, in order.
std::vector<std::string> Challenges(const vtoken::VToken& token) {
    std::vector<std::string> out;
    for (const std::string& apdu : token.Apdus())
        if (apdu.compare(0, 11, "00 84 00 00") == 0) out.push_back(apdu);
    return out;
}

class SlotTokenTest : public TokenTest {};

TEST_F(SlotTokenTest, SlotListAndSlotInformation) {
    // Applications at indexes 1 and 2, each with the sample application's store files.
    vtoken::model::ImageLayout layout;
    layout.apps = {{0, 1, "FIRST APPLICATION"}, {1, 2, "SECOND APPLICATION"}};
    Plug(vtoken::model::PreparedImage(layout));
    EXPECT_EQ(0, InProcess([] {
        Checks c("slot list");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary(2));
        CK_SLOT_ID ids[4] = {0, 0, 0, 0};
        CK_ULONG n = 0;
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetSlotList(CK_FALSE, nullptr, &n));
        P11_EXPECT(c, n == 2);
        n = 1;
        P11_EXPECT_RV(c, CKR_BUFFER_TOO_SMALL, P11()->C_GetSlotList(CK_TRUE, ids, &n));
        P11_EXPECT(c, n == 2 && ids[0] == 0);
        n = 4;
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetSlotList(CK_TRUE, ids, &n));
        P11_EXPECT(c, n == 2 && ids[0] == 1 && ids[1] == 2);

        CK_SLOT_INFO info;
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetSlotInfo(2, &info));
        P11_EXPECT(c, (info.flags & CKF_TOKEN_PRESENT) && (info.flags & CKF_HW_SLOT) &&
                          (info.flags & CKF_REMOVABLE_DEVICE));
        P11_EXPECT(c, Text(info.manufacturerID, 32) == "Corvane Technologies Co., Ltd.  ");
        // An application's slot shows the reader name up to the device's backslash mark.
        std::string description = Text(info.slotDescription, 64);
        P11_EXPECT(c, description.find('\\') == std::string::npos && description.find('\0') != std::string::npos);
        // A slot id of the device that no application has is not in use.
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetSlotInfo(3, &info));
        P11_EXPECT(c, !(info.flags & CKF_TOKEN_PRESENT));
        return c.Failures();
    }));
}

TEST_F(SlotTokenTest, TokenInformationAndMechanisms) {
    Plug(StoreToken("label for info"));
    EXPECT_EQ(0, InProcess([] {
        Checks c("token info");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_TOKEN_INFO info;
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetTokenInfo(kSlot, &info));
        P11_EXPECT(c, Text(info.label, 14) == "label for info");
        P11_EXPECT(c, Text(info.manufacturerID, 32) == "Corvane Technologies Co., Ltd.  ");
        const CK_FLAGS always = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
        P11_EXPECT(c, (info.flags & always) == always);

        CK_ULONG n = 0;
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetMechanismList(kSlot, nullptr, &n));
        P11_EXPECT(c, n == 32);
        std::vector<CK_MECHANISM_TYPE> types(32, 0);
        n = 10;
        P11_EXPECT_RV(c, CKR_BUFFER_TOO_SMALL, P11()->C_GetMechanismList(kSlot, types.data(), &n));
        P11_EXPECT(c, n == 32 && types[0] == 0);
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetMechanismList(kSlot, types.data(), &n));
        bool ascending = n == 32;
        for (size_t i = 1; i < types.size(); ++i) ascending = ascending && types[i - 1] < types[i];
        P11_EXPECT(c, ascending);
        CK_MECHANISM_INFO mech;
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetMechanismInfo(kSlot, types[0], &mech));
        P11_EXPECT_RV(c, CKR_MECHANISM_INVALID, P11()->C_GetMechanismInfo(kSlot, 0x7FFFFFFE, &mech));
        P11_EXPECT_RV(c, CKR_ARGUMENTS_BAD, P11()->C_GetMechanismInfo(kSlot, types[0], nullptr));
        return c.Failures();
    }));
}

TEST_F(SlotTokenTest, RandomBytesComeInPiecesOfEight) {
    vtoken::VToken token = Plug();
    struct Case {
        CK_ULONG length;
        std::vector<std::string> apdus;
    };
    const Case cases[] = {
        {20, {"00 84 00 00 08", "00 84 00 00 08", "00 84 00 00 04"}},
        {16, {"00 84 00 00 08", "00 84 00 00 08"}},
        {3, {"00 84 00 00 03"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.length);
        token.ClearTrace();
        EXPECT_EQ(0, InProcess([&k, &token] {
            Checks c("random");
            P11_EXPECT_RV(c, CKR_OK, StartLibrary());
            // A read-only public session may ask for random bytes.
            CK_SESSION_HANDLE s = OpenSession(kSlot, CKF_SERIAL_SESSION);
            std::vector<CK_BYTE> bytes(k.length, 0);
            token.ClearTrace();
            P11_EXPECT_RV(c, CKR_OK, P11()->C_GenerateRandom(s, bytes.data(), k.length));
            P11_EXPECT(c, Challenges(token) == k.apdus);
            return c.Failures();
        }));
    }
    // A piece the token refuses fails the call.
    EXPECT_EQ(0, InProcess([&token] {
        Checks c("random refused");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_SESSION_HANDLE s = OpenSession(kSlot, CKF_SERIAL_SESSION);
        CK_BYTE bytes[20];
        token.AnswerNext(0x6A86, "00 84 00 00");
        P11_EXPECT_RV(c, CKR_DEVICE_ERROR, P11()->C_GenerateRandom(s, bytes, sizeof bytes));
        return c.Failures();
    }));
}

TEST_F(SlotTokenTest, InitTokenLeavesTheTokenLoggedOut) {
    vtoken::VToken token = Plug();
    EXPECT_EQ(0, InProcess([&token] {
        Checks c("init token");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_UTF8CHAR label[40];
        std::memset(label, ' ', 32);
        std::memcpy(label, "NEW LABEL", 9);
        std::memcpy(label + 32, "TRAILING", 8);  // beyond the 32-byte field: never part of the label
        CK_UTF8CHAR_PTR so = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kSoPin));

        // A session on the slot refuses the initialisation and the token sees nothing of it.
        CK_SESSION_HANDLE open = OpenSession(kSlot);
        token.ClearTrace();
        P11_EXPECT_RV(c, CKR_SESSION_EXISTS, P11()->C_InitToken(kSlot, so, 8, label));
        P11_EXPECT(c, token.Apdus().empty());
        P11_EXPECT_RV(c, CKR_OK, P11()->C_CloseSession(open));

        P11_EXPECT_RV(c, CKR_OK, P11()->C_InitToken(kSlot, so, 8, label));
        CK_TOKEN_INFO info;
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetTokenInfo(kSlot, &info));
        P11_EXPECT(c, Text(info.label, 32) == "NEW LABEL" + std::string(23, ' '));
        // Logged out: the SO logs in as on any token and sets the user PIN.
        CK_SESSION_HANDLE s = OpenSession(kSlot);
        CK_SESSION_INFO si;
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetSessionInfo(s, &si));
        P11_EXPECT(c, si.state == CKS_RW_PUBLIC_SESSION);
        P11_EXPECT_RV(c, CKR_OK, Login(s, CKU_SO, kSoPin));
        CK_UTF8CHAR pin[] = "654321";
        P11_EXPECT_RV(c, CKR_OK, P11()->C_InitPIN(s, pin, 6));
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetSessionInfo(s, &si));
        P11_EXPECT(c, si.state == CKS_RW_PUBLIC_SESSION);
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetTokenInfo(kSlot, &info));
        P11_EXPECT(c, (info.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0);
        P11_EXPECT_RV(c, CKR_OK, Login(s, CKU_USER, "654321"));
        return c.Failures();
    }));
}

TEST_F(SlotTokenTest, InitPinAndSetPinRefusals) {
    Plug();
    EXPECT_EQ(0, InProcess([] {
        Checks c("pins");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_SESSION_HANDLE rw = OpenSession(kSlot);
        CK_SESSION_HANDLE ro = OpenSession(kSlot, CKF_SERIAL_SESSION);
        CK_UTF8CHAR six[] = "999999", five[] = "99999", seventeen[] = "12345678901234567";
        // Only the security officer sets the user PIN.
        P11_EXPECT_RV(c, CKR_USER_NOT_LOGGED_IN, P11()->C_InitPIN(rw, six, 6));
        P11_EXPECT_RV(c, CKR_OK, Login(rw, CKU_USER, kUserPin));
        P11_EXPECT_RV(c, CKR_USER_NOT_LOGGED_IN, P11()->C_InitPIN(rw, six, 6));
        // A read-only session changes no PIN.
        CK_UTF8CHAR_PTR user = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin));
        P11_EXPECT_RV(c, CKR_SESSION_READ_ONLY, P11()->C_SetPIN(ro, user, 6, six, 6));
        // A refused old PIN: the token's answer, and every session of the slot is public afterwards.
        P11_EXPECT_RV(c, CKR_PIN_INCORRECT, P11()->C_SetPIN(rw, six, 6, five, 6));
        CK_SESSION_INFO si;
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetSessionInfo(ro, &si));
        P11_EXPECT(c, si.state == CKS_RO_PUBLIC_SESSION);
        P11_EXPECT_RV(c, CKR_USER_NOT_LOGGED_IN, P11()->C_Logout(rw));

        P11_EXPECT_RV(c, CKR_SESSION_READ_ONLY_EXISTS, Login(rw, CKU_SO, kSoPin));
        P11_EXPECT_RV(c, CKR_OK, P11()->C_CloseSession(ro));
        P11_EXPECT_RV(c, CKR_OK, Login(rw, CKU_SO, kSoPin));
        P11_EXPECT_RV(c, CKR_PIN_LEN_RANGE, P11()->C_InitPIN(rw, five, 5));
        P11_EXPECT_RV(c, CKR_PIN_LEN_RANGE, P11()->C_InitPIN(rw, seventeen, 17));
        // A new session while the SO is logged in is read-write and the SO's.
        P11_EXPECT(c, OpenSession(kSlot, CKF_SERIAL_SESSION) == 0);
        CK_SESSION_HANDLE more = OpenSession(kSlot);
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetSessionInfo(more, &si));
        P11_EXPECT(c, si.state == CKS_RW_SO_FUNCTIONS);
        // The SO's PIN change logs the slot out.
        CK_UTF8CHAR_PTR so = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kSoPin));
        P11_EXPECT_RV(c, CKR_OK, P11()->C_SetPIN(rw, so, 8, so, 8));
        P11_EXPECT_RV(c, CKR_OK, P11()->C_GetSessionInfo(more, &si));
        P11_EXPECT(c, si.state == CKS_RW_PUBLIC_SESSION);
        return c.Failures();
    }));
}

}  // namespace
