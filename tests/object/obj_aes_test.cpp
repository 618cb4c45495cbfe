// AES keys on the token, through the virtual token, checked against OpenSSL's AES: the login a private key
// needs for ECB, and what the key answers without its slot.
#include "object/obj_aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "object_token_fixture.h"
#include "object_values.h"
#include "test_support/openssl_oracle.h"

namespace {

using objtest::kSlotId;
using objtest::Bytes;
using objtest::Pattern;

const Bytes kKey = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const Bytes kIv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// An AES key of the slot, private as a secret key is by default, loaded for the mechanism.
void loadKey(CAESKeyObj& key, CK_MECHANISM_TYPE type) {
    ASSERT_EQ(CKR_OK, key.FillDefaultTemplate());
    ASSERT_EQ(CKR_OK, key.SetAttr(CKA_VALUE, kKey.data(), CK_ULONG(kKey.size())));
    CK_BYTE iv[16] = {0};
    CK_MECHANISM mech = {type, iv, 16};
    if (type == CKM_AES_ECB) mech = {type, nullptr, 0};
    ASSERT_EQ(CKR_OK, key.UpdateInternalKey(&mech));
}

class AesKeyTest : public objtest::TokenSlotTest {};

TEST_F(AesKeyTest, EcbAndCbcOnTheToken) {
    LogInUser();
    CAESKeyObj key(kSlotId);
    loadKey(key, CKM_AES_ECB);
    const Bytes plain = Pattern(64);
    Bytes out(64), back(64);
    ASSERT_EQ(CKR_OK, key.EncryptECB(plain.data(), out.data(), 64));
    EXPECT_EQ(qvtest::OsslCipher(EVP_aes_128_ecb(), kKey, nullptr, plain, true), out);
    ASSERT_EQ(CKR_OK, key.DecryptECB(out.data(), back.data(), 64));
    EXPECT_EQ(plain, back);

    Bytes iv = kIv;
    ASSERT_EQ(CKR_OK, key.EncryptCBC(plain.data(), out.data(), 64, iv.data()));
    EXPECT_EQ(qvtest::OsslCipher(EVP_aes_128_cbc(), kKey, kIv.data(), plain, true), out);
    iv = kIv;
    ASSERT_EQ(CKR_OK, key.DecryptCBC(out.data(), back.data(), 64, iv.data()));
    EXPECT_EQ(plain, back);
}

// Only ECB asks for the login: a private key's ECB is refused before the token is asked, its CBC is not.
TEST_F(AesKeyTest, PrivateKeyNeedsTheUserForEcb) {
    CAESKeyObj key(kSlotId);
    loadKey(key, CKM_AES_ECB);
    ASSERT_TRUE(key.IsPrivate());
    const Bytes plain = Pattern(16);
    Bytes out(16);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, key.EncryptECB(plain.data(), out.data(), 16));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, key.DecryptECB(plain.data(), out.data(), 16));
    EXPECT_TRUE(m_token.Apdus().empty());
    Bytes iv = kIv;
    ASSERT_EQ(CKR_OK, key.EncryptCBC(plain.data(), out.data(), 16, iv.data()));
    EXPECT_EQ(qvtest::OsslCipher(EVP_aes_128_cbc(), kKey, kIv.data(), plain, true), out);

    const CK_BBOOL no = CK_FALSE;
    ASSERT_EQ(CKR_OK, key.SetAttr(CKA_PRIVATE, &no, 1));
    EXPECT_EQ(CKR_OK, key.EncryptECB(plain.data(), out.data(), 16));
}

TEST_F(AesKeyTest, WithoutSlotOrToken) {
    CAESKeyObj lost(kSlotId + 1);
    loadKey(lost, CKM_AES_ECB);
    Bytes block(16), iv = kIv;
    EXPECT_EQ(CKR_GENERAL_ERROR, lost.EncryptECB(block.data(), block.data(), 16));
    EXPECT_EQ(CKR_GENERAL_ERROR, lost.EncryptCBC(block.data(), block.data(), 16, iv.data()));

    objtest::TestSlot driverless(kSlotId + 1);
    m_registry.Add(driverless);
    driverless.SetLoginState(CSlot::kUserLoggedIn);
    EXPECT_EQ(CKR_GENERAL_ERROR, lost.EncryptECB(block.data(), block.data(), 16));
    EXPECT_EQ(CKR_GENERAL_ERROR, lost.DecryptCBC(block.data(), block.data(), 16, iv.data()));
    m_registry.Remove(driverless);

    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, lost.SetKey(kKey.data(), 15));
    EXPECT_EQ(CKR_OK, lost.SetKey(kKey.data(), 16));
}

}  // namespace
