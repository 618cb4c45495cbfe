// The key file of a container's key-agreement key, found through a session's object search: only a public SM2
// token key labelled "AGRE" that names the container counts.
#include <string>
#include <vector>

#include "device/qvcsp11_env.h"
#include "object/obj_container.h"
#include "p11_token_fixture.h"
#include "pkcs11/session.h"
#include "slot/RealSlot.h"

namespace {

using namespace p11test;

// A public SM2 token key of the container with the label and key file given.
CK_RV MakeKey(CSlot* slot, CP11Session* session, const char* container, const char* label, CK_BYTE keyFile,
              CK_BBOOL verify = CK_FALSE) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_SM2;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // A template's key takes its size from CKA_MODULUS (eight bits a byte), as RSA keys do: 32 bytes give the
    // curve's 256 bits that agreement keys carry.
    std::vector<CK_BYTE> point(32, 0x11);
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_ENCRYPT, &no, sizeof no},
        {CKA_VERIFY, &verify, sizeof verify},
        {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(std::string(label).size() + 1)},
        {CKA_CONTAINER_NAME, const_cast<char*>(container), static_cast<CK_ULONG>(std::string(container).size() + 1)},
        {CKA_MODULUS, point.data(), static_cast<CK_ULONG>(point.size())},
        {CKA_KEY_INDEX, &keyFile, 1},
    };
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = slot->CreateObjectEx(1, tmpl, sizeof tmpl / sizeof tmpl[0], &handle, session);
    return rv;
}

class AgreementKeyTest : public TokenTest {};

TEST_F(AgreementKeyTest, OnlyTheContainersAgreementKeyCounts) {
    Plug();
    EXPECT_EQ(0, InProcess([] {
        Checks c("agreement key");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_SESSION_HANDLE h = OpenSession(kSlot);
        P11_EXPECT_RV(c, CKR_OK, Login(h, CKU_USER, kUserPin));
        QVCSP11Env* env = QVCSP11Env::GetInstance();
        CSlot* slot = env->GetSlotManager()->FindSlot(kSlot);
        SessionRef session = env->GetSessionManager()->GetSession(h);
        P11_EXPECT(c, slot && session);
        if (!slot || !session) return c.Failures();

        CP11Obj_Container* mine = nullptr;
        CP11Obj_Container* other = nullptr;
        P11_EXPECT_RV(c, CKR_OK, slot->CreateContainer("agreeing", &mine));
        P11_EXPECT_RV(c, CKR_OK, slot->CreateContainer("bystander", &other));
        P11_EXPECT(c, mine && other);
        if (!mine || !other) return c.Failures();
        P11_EXPECT(c, slot->GetAgreementKeyIndex(mine, session.get()) == 0);  // no key yet

        // Keys that differ from an agreement key of the container in one respect each.
        P11_EXPECT_RV(c, CKR_OK, MakeKey(slot, session.get(), "agreeing", "SIGN", 0x02));
        P11_EXPECT_RV(c, CKR_OK, MakeKey(slot, session.get(), "agreeing", "AGRE", 0x03, CK_TRUE));
        P11_EXPECT_RV(c, CKR_OK, MakeKey(slot, session.get(), "bystander", "AGRE", 0x04));
        P11_EXPECT(c, slot->GetAgreementKeyIndex(mine, session.get()) == 0);
        P11_EXPECT(c, slot->GetAgreementKeyIndex(other, session.get()) == 0x04);

        P11_EXPECT_RV(c, CKR_OK, MakeKey(slot, session.get(), "agreeing", "AGRE", 0x05));
        P11_EXPECT(c, slot->GetAgreementKeyIndex(mine, session.get()) == 0x05);
        P11_EXPECT(c, slot->GetAgreementKeyIndex(nullptr, session.get()) == 0);
        P11_EXPECT(c, slot->GetAgreementKeyIndex(mine, nullptr) == 0);

        // The search it runs ends with it: the session can start its own.
        P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjectsInit(h, nullptr, 0));
        P11_EXPECT_RV(c, CKR_OK, P11()->C_FindObjectsFinal(h));
        P11()->C_Finalize(nullptr);
        return c.Failures();
    }));
}

}  // namespace
