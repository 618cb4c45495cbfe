// A running operation whose key is a token object that another process changes: the session's slot has a
// store on the virtual token, and a second store on the same token stands for the other process.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "object/obj_des.h"
#include "pkcs11/session.h"
#include "slot_fixture.h"

namespace {

using slottest::SlotTest;

class SessionStoreTest : public SlotTest {};

// A DES key on the token, made by the other process and seen here after a refresh.
std::unique_ptr<CP11ObjBase> TokenDesKey(const std::vector<CK_BYTE>& value) {
    auto key = std::make_unique<CDESKeyObj>(storetest::kSlotId);
    EXPECT_EQ(CKR_OK, key->FillDefaultTemplate());
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    EXPECT_EQ(CKR_OK, key->SetAttr(CKA_TOKEN, &yes, 1));
    EXPECT_EQ(CKR_OK, key->SetAttr(CKA_PRIVATE, &no, 1));
    EXPECT_EQ(CKR_OK, key->SetAttr(CKA_VALUE, value.data(), CK_ULONG(value.size())));
    return key;
}

// A change of the key's record elsewhere leaves the operation; its removal elsewhere ends it at the next step.
TEST_F(SessionStoreTest, KeyChangedOrDestroyedByAnotherProcess) {
    Open(storetest::StoreImage());
    std::unique_ptr<storetest::SlotView> other = OtherProcess();
    CK_ULONG handle = 0;
    const std::vector<CK_BYTE> value = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(CKR_OK, other->Create(TokenDesKey(value), &handle));
    ASSERT_EQ(CKR_OK, slot().RefreshObj(false));
    ASSERT_NE(nullptr, slot().GetObjectByHandle(handle));

    CP11Session session(storetest::kSlotId);
    std::vector<CK_BYTE> iv(8, 0x42), data(64, 0x17), out(64);
    CK_MECHANISM cbc = {CKM_DES_CBC, iv.data(), 8};
    ASSERT_EQ(CKR_OK, session.EncryptInit(storetest::kSlotId, &cbc, handle));
    CK_ULONG len = 64;
    ASSERT_EQ(CKR_OK, session.EncryptUpdate(data.data(), 16, out.data(), &len));

    ASSERT_EQ(CKR_OK, other->Relabel(handle, "renamed"));
    len = 64;
    EXPECT_EQ(CKR_OK, session.EncryptUpdate(data.data(), 16, out.data(), &len)) << "updated in place";

    ASSERT_EQ(CKR_OK, other->Destroy(handle));
    len = 64;
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, session.EncryptUpdate(data.data(), 16, out.data(), &len));
    EXPECT_EQ(nullptr, slot().GetObjectByHandle(handle)) << "the step brought the slot's objects up to date";
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, session.EncryptFinal(out.data(), &len));
}

}  // namespace
