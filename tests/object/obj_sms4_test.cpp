// SMS4 keys on the host, checked against OpenSSL's SM4: both modes, the CBC chaining value the caller keeps,
// and what a failed key load leaves.
#include "object/obj_sms4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "object_values.h"
#include "test_support/openssl_oracle.h"

namespace {

using objtest::Bytes;
using objtest::Pattern;

const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

void loadKey(CSMS4KeyObj& key, const Bytes& value, CK_MECHANISM_TYPE type = CKM_SMS4_ECB) {
    ASSERT_EQ(CKR_OK, key.FillDefaultTemplate());
    ASSERT_EQ(CKR_OK, key.SetAttr(CKA_VALUE, value.data(), CK_ULONG(value.size())));
    CK_BYTE iv[16] = {0};
    CK_MECHANISM mech = {type, iv, sizeof(iv)};
    if (type == CKM_SMS4_ECB) mech = {type, nullptr, 0};
    ASSERT_EQ(CKR_OK, key.UpdateInternalKey(&mech));
}

TEST(Sms4Key, AgreesWithOpenSslSm4) {
    CSMS4KeyObj key(1);  // no slot: SMS4 needs none
    loadKey(key, kKey);
    const Bytes plain = Pattern(64);
    const Bytes iv = Pattern(16);

    Bytes out(plain.size()), back(plain.size());
    ASSERT_EQ(CKR_OK, key.EncryptECB(plain.data(), out.data(), 64));
    EXPECT_EQ(qvtest::OsslCipher(EVP_sm4_ecb(), kKey, nullptr, plain, true), out);
    ASSERT_EQ(CKR_OK, key.DecryptECB(out.data(), back.data(), 64));
    EXPECT_EQ(plain, back);

    Bytes chain = iv;
    Bytes input = plain;
    ASSERT_EQ(CKR_OK, key.EncryptCBC(input.data(), out.data(), 64, chain.data()));
    EXPECT_EQ(qvtest::OsslCipher(EVP_sm4_cbc(), kKey, iv.data(), plain, true), out);
    EXPECT_EQ(plain, input);                                // the input stays
    EXPECT_EQ(Bytes(out.end() - 16, out.end()), chain);     // the IV holds the last ciphertext block
    chain = iv;
    Bytes inPlace = out;
    ASSERT_EQ(CKR_OK, key.DecryptCBC(inPlace.data(), inPlace.data(), 64, chain.data()));
    EXPECT_EQ(plain, inPlace);
}

// Two 16-byte calls with the IV carried over are one 32-byte CBC run, and that is two ECB blocks chained by
// hand.
TEST(Sms4Key, CbcCallsChainThroughTheIv) {
    CSMS4KeyObj key(1);
    loadKey(key, kKey, CKM_SMS4_CBC_PAD);
    const Bytes plain = Pattern(32);
    Bytes whole(32), split(32), iv(16, 0), chain(16, 0);
    ASSERT_EQ(CKR_OK, key.EncryptCBC(plain.data(), whole.data(), 32, iv.data()));
    ASSERT_EQ(CKR_OK, key.EncryptCBC(plain.data(), split.data(), 16, chain.data()));
    ASSERT_EQ(CKR_OK, key.EncryptCBC(plain.data() + 16, split.data() + 16, 16, chain.data()));
    EXPECT_EQ(whole, split);

    Bytes byHand(32), block(16);
    ASSERT_EQ(CKR_OK, key.EncryptECB(plain.data(), byHand.data(), 16));
    for (int i = 0; i < 16; ++i) block[i] = CK_BYTE(plain[16 + i] ^ byHand[i]);
    ASSERT_EQ(CKR_OK, key.EncryptECB(block.data(), byHand.data() + 16, 16));
    EXPECT_EQ(byHand, whole);
}

// A refused key load keeps the key that was loaded before.
TEST(Sms4Key, RefusedLoadKeepsTheKey) {
    CSMS4KeyObj key(1);
    loadKey(key, kKey);
    const Bytes longValue(24, 0x77);
    ASSERT_EQ(CKR_OK, key.SetAttr(CKA_VALUE, longValue.data(), 24));
    CK_MECHANISM mech = {CKM_SMS4_ECB, nullptr, 0};
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, key.UpdateInternalKey(&mech));
    const Bytes plain = Pattern(16);
    Bytes out(16);
    ASSERT_EQ(CKR_OK, key.EncryptECB(plain.data(), out.data(), 16));
    EXPECT_EQ(qvtest::OsslCipher(EVP_sm4_ecb(), kKey, nullptr, plain, true), out);
}

}  // namespace
