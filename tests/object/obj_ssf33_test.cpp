// SSF33 and SCB2 keys on the token, through the virtual token over plain commands and over the extended
// channel. The virtual token computes both vendor ciphers as SM4, so OpenSSL's SM4 is the reference here.
#include "object/obj_ssf33.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "object_token_fixture.h"
#include "object_values.h"
#include "test_support/openssl_oracle.h"

namespace {

using objtest::kSlotId;
using objtest::Bytes;
using objtest::Pattern;

const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const Bytes kIv = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

template <class Key>
void loadKey(Key& key, const Bytes& value, CK_MECHANISM_TYPE ecb) {
    ASSERT_EQ(CKR_OK, key.FillDefaultTemplate());
    ASSERT_EQ(CKR_OK, key.SetAttr(CKA_VALUE, value.data(), CK_ULONG(value.size())));
    CK_MECHANISM mech = {ecb, nullptr, 0};
    ASSERT_EQ(CKR_OK, key.UpdateInternalKey(&mech));
}

class VendorKeyTest : public objtest::TokenSlotTest {
protected:
    // Whether the commands since the trace was cleared used the vendor cipher's plain instruction.
    bool SentPlainCommands(const char* ins) {
        for (const std::string& apdu : m_token.Apdus()) {
            if (apdu.compare(3, 2, ins) == 0 && (apdu.compare(0, 2, "00") == 0 || apdu.compare(0, 2, "80") == 0))
                return true;
        }
        return false;
    }

    // ECB and CBC of the key against SM4 under the given key bytes, both ways.
    template <class Key>
    void RoundTrip(Key& key, const Bytes& sm4Key, const char* ins, bool extended) {
        Driver().SetFirmwareFlag(extended);
        const Bytes plain = Pattern(96);
        Bytes out(96), back(96), iv = kIv;
        m_token.ClearTrace();
        ASSERT_EQ(CKR_OK, key.EncryptECB(plain.data(), out.data(), 96));
        EXPECT_EQ(qvtest::OsslCipher(EVP_sm4_ecb(), sm4Key, nullptr, plain, true), out);
        ASSERT_EQ(CKR_OK, key.DecryptECB(out.data(), back.data(), 96));
        EXPECT_EQ(plain, back);
        ASSERT_EQ(CKR_OK, key.EncryptCBC(plain.data(), out.data(), 96, iv.data()));
        EXPECT_EQ(qvtest::OsslCipher(EVP_sm4_cbc(), sm4Key, kIv.data(), plain, true), out);
        iv = kIv;
        ASSERT_EQ(CKR_OK, key.DecryptCBC(out.data(), back.data(), 96, iv.data()));
        EXPECT_EQ(plain, back);
        EXPECT_FALSE(m_token.Apdus().empty());
        EXPECT_EQ(!extended, SentPlainCommands(ins));
    }
};

TEST_F(VendorKeyTest, Ssf33PlainAndExtended) {
    CSSF33KeyObj key(kSlotId);
    loadKey(key, kKey, CKM_SSF33_ECB);
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "extended channel" : "plain commands");
        RoundTrip(key, kKey, "40", extended);
    }
}

// An 8-byte SCB2 value is the key followed by eight zero bytes.
TEST_F(VendorKeyTest, Scb2PlainExtendedAndShortKey) {
    CSCB2KeyObj key(kSlotId);
    loadKey(key, kKey, CKM_SCB2_ECB);
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "extended channel" : "plain commands");
        RoundTrip(key, kKey, "42", extended);
    }
    CSCB2KeyObj shortKey(kSlotId);
    const Bytes eight(kKey.begin(), kKey.begin() + 8);
    loadKey(shortKey, eight, CKM_SCB2_ECB_PAD);
    Bytes padded = eight;
    padded.resize(16, 0);
    RoundTrip(shortKey, padded, "42", false);
}

// SCB2 ECB encryption takes whole blocks only and refuses others before the token is asked.
TEST_F(VendorKeyTest, Scb2EcbEncryptionTakesWholeBlocks) {
    CSCB2KeyObj key(kSlotId);
    loadKey(key, kKey, CKM_SCB2_ECB);
    Bytes data(32);
    m_token.ClearTrace();
    EXPECT_EQ(CKR_ARGUMENTS_BAD, key.EncryptECB(data.data(), data.data(), 20));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, key.EncryptECB(data.data(), data.data(), 0));
    EXPECT_TRUE(m_token.Apdus().empty());
}

}  // namespace
