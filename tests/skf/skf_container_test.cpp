// SKF containers of the product against the virtual token: creation and its login rule, listing, opening,
// deletion and the container type, the container as a PKCS#11 object, container names written through
// PKCS#11, and a second process that sees a new container at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "pkcs11qv.h"
#include "skf.h"
#include "skf_test.h"

namespace {

using skftest::Checks;
using skftest::DeviceName;
using skftest::InProcess;
using skftest::FormattedTokenTest;
using skftest::kUserPin;
using skftest::OpenApp;
using skftest::P11;
using skftest::S;

class SkfContainerTest : public FormattedTokenTest {};

void Login(Checks& c, HAPPLICATION app) {
    ULONG count = 0;
    SKF_EXPECT_RV(c, SAR_OK, SKF_VerifyPIN(app, USER_TYPE, S(kUserPin), &count));
}

std::string List(Checks& c, HAPPLICATION app) {
    char names[512];
    ULONG size = sizeof names;
    c.Rv(__LINE__, "list", SAR_OK, SKF_EnumContainer(app, names, &size));
    return std::string(names, size);
}

TEST_F(SkfContainerTest, CreateListOpenDelete) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("containers");
        HAPPLICATION app = OpenApp(c);
        // No container: size 0, and a buffer holds an empty string.
        char names[16];
        std::memset(names, 'x', sizeof names);
        ULONG size = sizeof names;
        SKF_EXPECT_RV(c, SAR_OK, SKF_EnumContainer(app, names, &size));
        SKF_EXPECT(c, size == 0 && names[0] == 0);

        HCONTAINER ab = nullptr, cde = nullptr, again = nullptr;
        SKF_EXPECT_RV(c, SAR_USER_NOT_LOGGED_IN, SKF_CreateContainer(app, S("ab"), &ab));
        Login(c, app);
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("ab"), &ab));
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("cde"), &cde));
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S(std::string(64, 'c')), &again));
        SKF_EXPECT_RV(c, SAR_OK, SKF_DeleteContainer(app, S(std::string(64, 'c'))));
        SKF_EXPECT(c, List(c, app) == std::string("ab\0cde\0\0", 8));
        std::memset(names, 'x', sizeof names);
        size = 7;
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL, SKF_EnumContainer(app, names, &size));
        SKF_EXPECT(c, size == 8 && names[0] == 0);

        // Creating an existing container opens it, also without a login.
        SKF_EXPECT_RV(c, SAR_OK, SKF_ClearSecureState(app));
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("ab"), &again));
        SKF_EXPECT(c, again == ab);
        SKF_EXPECT_RV(c, SAR_OK, SKF_OpenContainer(app, S("cde"), &again));
        SKF_EXPECT(c, again == cde);
        again = reinterpret_cast<HCONTAINER>(uintptr_t{1});
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_OpenContainer(app, S("AB"), &again));
        SKF_EXPECT(c, again == nullptr);
        // The slot id in bits 16-23, the container object's handle below it.
        SKF_EXPECT(c, (reinterpret_cast<uintptr_t>(ab) & 0xFFFFFFFF00FF0000u) == 0x00010000u);

        ULONG type = 9;
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetContainerType(ab, &type));
        SKF_EXPECT_RV(c, SKF_CONTAINER_TYPE_EMPTY, type);
        SKF_EXPECT_RV(c, SAR_OK, SKF_CloseContainer(ab));

        SKF_EXPECT_RV(c, SAR_USER_NOT_LOGGED_IN, SKF_DeleteContainer(app, S("ab")));
        Login(c, app);
        SKF_EXPECT_RV(c, SAR_OBJERR, SKF_DeleteContainer(app, S("xyz")));
        SKF_EXPECT_RV(c, SAR_OK, SKF_DeleteContainer(app, S("ab")));
        SKF_EXPECT(c, List(c, app) == std::string("cde\0\0", 5));
        SKF_EXPECT_RV(c, SAR_OBJERR, SKF_GetContainerType(ab, &type));

        SKF_EXPECT_RV(c, SAR_OK, SKF_CloseApplication(app));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_GetContainerType(cde, &type));
        return c.Failures();
    }));
}

// The SKF container is the vendor PKCS#11 object of the application's slot; a container object changed
// through PKCS#11 to a name of any length is read back without overrunning anything.
TEST_F(SkfContainerTest, ContainersAsPkcs11Objects) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("objects");
        HAPPLICATION app = OpenApp(c);
        Login(c, app);
        HCONTAINER box = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("box"), &box));

        CK_SESSION_HANDLE session = skftest::OpenSession(c, CKF_RW_SESSION);
        CK_OBJECT_CLASS cls = CKO_CONTAINER;
        CK_ATTRIBUTE byClass = {CKA_CLASS, &cls, sizeof cls};
        SKF_EXPECT_RV(c, CKR_OK, P11()->C_FindObjectsInit(session, &byClass, 1));
        CK_OBJECT_HANDLE found[4];
        CK_ULONG count = 0;
        SKF_EXPECT_RV(c, CKR_OK, P11()->C_FindObjects(session, found, 4, &count));
        P11()->C_FindObjectsFinal(session);
        SKF_EXPECT(c, count == 1 && found[0] == (reinterpret_cast<uintptr_t>(box) & 0xFFFF));
        char name[8] = {0};
        CK_ATTRIBUTE nameAttr = {CKA_CONTAINER_NAME, name, sizeof name};
        SKF_EXPECT_RV(c, CKR_OK, P11()->C_GetAttributeValue(session, found[0], &nameAttr, 1));
        SKF_EXPECT(c, std::string(name) == "box");

        // Container objects changed through PKCS#11: a name of 260 bytes or more is refused, and a value
        // shorter than six ids reads the missing ones as 0, so the object's own name gives the type.
        struct Changed {
            const char* container;
            std::string name;
            size_t valueLen;
            ULONG sar;
            ULONG type;
        };
        const Changed changed[] = {
            {"long", std::string(259, 'n') + "<~1<~E", 24, SAR_OBJERR, 0},
            {"longest", std::string(252, 'n') + "<~1<~E", 24, SAR_OK, SKF_CONTAINER_TYPE_ECC},
            {"short", "short<~2<~R", 4, SAR_OK, SKF_CONTAINER_TYPE_RSA},
        };
        for (const Changed& m : changed) {
            HCONTAINER handle = nullptr;
            SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S(m.container), &handle));
            std::vector<uint8_t> value(m.valueLen, 0);
            std::string stored = m.name + '\0';
            CK_ATTRIBUTE tmpl[] = {{CKA_CONTAINER_NAME, &stored[0], static_cast<CK_ULONG>(stored.size())},
                                   {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())}};
            const CK_OBJECT_HANDLE object = reinterpret_cast<uintptr_t>(handle) & 0xFFFF;
            c.Rv(__LINE__, std::string("C_SetAttributeValue, ") + m.container, CKR_OK,
                 P11()->C_SetAttributeValue(session, object, tmpl, 2));
            ULONG type = 9;
            c.Rv(__LINE__, std::string("type, ") + m.container, m.sar, SKF_GetContainerType(handle, &type));
            if (m.sar == SAR_OK) c.Rv(__LINE__, std::string("type value, ") + m.container, m.type, type);
        }
        return c.Failures();
    }));
}

// The slot takes in what other processes wrote before it lists or opens containers.
TEST_F(SkfContainerTest, SecondProcessSeesNewContainers) {
    SKF_EXPECT_SCENARIO(skftest::SeenAtOnceByAnotherProcess(
        [](Checks& c, HAPPLICATION app) { SKF_EXPECT(c, List(c, app).empty()); },
        [](Checks& c, HAPPLICATION app) {
            Login(c, app);
            HCONTAINER box = nullptr;
            SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("shared"), &box));
        },
        [](Checks& c, HAPPLICATION app) {
            SKF_EXPECT(c, List(c, app) == std::string("shared\0\0", 8));
            HCONTAINER box = nullptr;
            SKF_EXPECT_RV(c, SAR_OK, SKF_OpenContainer(app, S("shared"), &box));
        }));
}

}  // namespace
