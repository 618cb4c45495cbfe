// SM2 keys: host encryption and verification with the public point, checked against OpenSSL's SM2, the
// GM/T 0016 blobs they write and read, and signing and decryption on the token (through the virtual token)
// with their checks on the caller's blob.
#include "object/obj_sm2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/fs_model.h"
#include "object_token_fixture.h"
#include "object_values.h"

namespace {

using objtest::kSlotId;
using vtoken::model::Sm2KeyFile;
using objtest::Bytes;
using objtest::Pattern;

// Joins x and y, 32 bytes each, into the 64-byte form in which these tests store a public point
// under CKA_MODULUS.
Bytes pointOf(const Sm2KeyFile& key) {
    Bytes p(key.x, key.x + 32);
    p.insert(p.end(), key.y, key.y + 32);
    return p;
}

// A failed ASSERT here returns only from this helper: the failure is recorded, but the calling
// test runs on with the attribute unset.
void setAttr(CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type, const Bytes& v) {
    ASSERT_EQ(CKR_OK, obj.SetAttr(type, v.data(), CK_ULONG(v.size())));
}

// A signature blob: r and s right-aligned in two 64-byte fields.
Bytes signatureBlob(const CK_BYTE rs[64]) {
    // The zero fill supplies the padding in front of each number. A field is 64 bytes and a value
    // 32, so r starts at 64 - 32 = 32 and s at 64 + 32 = 96.
    Bytes blob(128, 0);
    std::memcpy(blob.data() + 32, rs, 32);
    std::memcpy(blob.data() + 96, rs + 32, 32);
    return blob;
}

// The blob's ciphertext in the order OpenSSL's side of the tests reads: X, Y, C2, C3.
Bytes tokenOrder(const Bytes& blob) {
    // The ciphertext length is the four bytes at offset 160, copied out in host byte order. The
    // blob must hold at least 164 + n bytes, as nothing here checks it.
    uint32_t n;
    std::memcpy(&n, blob.data() + 160, 4);
    Bytes c(blob.begin() + 32, blob.begin() + 64);
    // Y skips its 32 zero bytes at 64. The hash C3 sits at 128, before the length and C2, so it
    // has to be appended last to give C2 before C3.
    c.insert(c.end(), blob.begin() + 96, blob.begin() + 128);
    c.insert(c.end(), blob.begin() + 164, blob.begin() + 164 + n);
    c.insert(c.end(), blob.begin() + 128, blob.begin() + 160);
    return c;
}

// Each test gets a freshly generated key pair: m_ref keeps both halves for the OpenSSL side, while
// m_pub receives only the point. Agreement between the two therefore shows that the object derives
// everything from CKA_MODULUS.
class Sm2KeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vtoken::model::Sm2Generate(m_ref));
        ASSERT_EQ(CKR_OK, m_pub.FillDefaultTemplate());
        setAttr(m_pub, CKA_MODULUS, pointOf(m_ref));
    }
    Sm2KeyFile m_ref;
    CP11Obj_SM2PubKey m_pub{kSlotId, 0xFF};
};

TEST_F(Sm2KeyTest, EncryptionOpenSslDecrypts) {
    const Bytes data = Pattern(16, 1);
    // The 0xEE fill makes the checks below meaningful: the zero padding must have been written by
    // Encrypt, and a write past the end would show.
    Bytes blob(200, 0xEE);
    CK_ULONG len = 0;
    ASSERT_EQ(CKR_OK, m_pub.Encrypt(data.data(), 16, blob.data(), &len));
    // 160 bytes of point and hash fields, 4 of length and 16 of ciphertext make 180.
    EXPECT_EQ(180u, len);
    EXPECT_EQ((Bytes{0x10, 0x00, 0x00, 0x00}), Bytes(blob.begin() + 160, blob.begin() + 164));
    EXPECT_EQ(Bytes(32, 0), Bytes(blob.begin(), blob.begin() + 32));
    EXPECT_EQ(Bytes(32, 0), Bytes(blob.begin() + 64, blob.begin() + 96));
    EXPECT_EQ(0xEE, blob[180]);  // nothing written past the blob
    Bytes plain;
    const Bytes c = tokenOrder(blob);
    ASSERT_TRUE(vtoken::model::Sm2DecryptTokenOrder(m_ref, c.data(), c.size(), plain));
    EXPECT_EQ(data, plain);
}

TEST_F(Sm2KeyTest, VerificationOfOpenSslSignatures) {
    const Bytes digest = Pattern(32, 2);
    CK_BYTE rs[64];
    ASSERT_TRUE(vtoken::model::Sm2SignDigest(m_ref, digest.data(), 32, rs));
    const Bytes blob = signatureBlob(rs);
    EXPECT_EQ(CKR_OK, m_pub.Verify(blob.data(), 128, digest.data(), 32));
    Bytes wrong = digest;
    wrong[0] ^= 1;
    EXPECT_EQ(CKR_GENERAL_ERROR, m_pub.Verify(blob.data(), 128, wrong.data(), 32));
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, m_pub.Verify(blob.data(), 127, digest.data(), 32));

    // Loading a template with only CKA_CLASS, instead of filling the defaults, leaves the key
    // without a point. Using it then gives CKR_KEY_HANDLE_INVALID, but preparing it for a
    // mechanism gives CKR_GENERAL_ERROR.
    CP11Obj_SM2PubKey noPoint(kSlotId, 0xFF);
    const CK_ATTRIBUTE classOnly = {CKA_CLASS, nullptr, 0};
    ASSERT_EQ(CKR_OK, noPoint.LoadTemplate(&classOnly, 1));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, noPoint.Verify(blob.data(), 128, digest.data(), 32));
    CK_ULONG len = 0;
    Bytes out(200);
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, noPoint.Encrypt(digest.data(), 32, out.data(), &len));
    CK_MECHANISM encrypt = {CKM_SM2_ENCRYPT, nullptr, 0};
    EXPECT_EQ(CKR_GENERAL_ERROR, noPoint.UpdateInternalKey(&encrypt));
}

TEST_F(Sm2KeyTest, MechanismsAndBlockSize) {
    CP11Obj_SM2PrvKey prv(kSlotId, 0xFF);
    ASSERT_EQ(CKR_OK, prv.FillDefaultTemplate());
    CK_MECHANISM encrypt = {CKM_SM2_ENCRYPT, nullptr, 0}, decrypt = {CKM_SM2_DECRYPT, nullptr, 0};
    EXPECT_EQ(CKR_OK, m_pub.UpdateInternalKey(&encrypt));
    EXPECT_EQ(CKR_MECHANISM_INVALID, m_pub.UpdateInternalKey(&decrypt));
    EXPECT_EQ(CKR_OK, prv.UpdateInternalKey(&decrypt));
    EXPECT_EQ(CKR_MECHANISM_INVALID, prv.UpdateInternalKey(&encrypt));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, prv.UpdateInternalKey(nullptr));
    // Starts at a non-zero value so that the 0 expected below must come from GetBlockSize.
    CK_ULONG size = 99;
    EXPECT_EQ(CKR_OK, prv.GetBlockSize(&decrypt, &size));
    EXPECT_EQ(0u, size);

    CP11Obj_SM2PrvKey noIndex(kSlotId, 0xFF);
    const CK_ATTRIBUTE classOnly = {CKA_CLASS, nullptr, 0};
    ASSERT_EQ(CKR_OK, noIndex.LoadTemplate(&classOnly, 1));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, noIndex.UpdateInternalKey(&decrypt));
    CK_BYTE out[128];
    CK_ULONG len = 128;
    // Sign reports only success or failure, so the cause is not visible here, whereas Decrypt
    // returns a code. A missing index gives CKR_TEMPLATE_INCONSISTENT, unlike an index of 0xFF,
    // which a later test expects to give CKR_KEY_HANDLE_INVALID.
    EXPECT_FALSE(noIndex.Sign(out, 32, out, &len));
    const Bytes blob(200, 0);
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, noIndex.Decrypt(blob.data(), 200, out, &len));
}

TEST_F(Sm2KeyTest, ContainerIndexAndUsage) {
    CP11Obj_SM2PrvKey prv(kSlotId, 0xFF);
    ASSERT_EQ(CKR_OK, prv.FillDefaultTemplate());
    struct Case {
        const char* name;
        CP11AsymKeyObj* key;
        CK_BYTE exchange, sign;  // CKA_ENCRYPT / CKA_VERIFY, or CKA_DECRYPT / CKA_SIGN
        CK_ULONG index;
        CK_BYTE usage;
    };
    // In these rows the usage is 0x1A for exchange alone, 0x19 whenever signing is allowed and
    // 0x18 for neither. The index depends on the key's side too: signing alone gives 4 for the
    // public key and 5 for the private one, and a public key with both uses falls back to 0.
    const Case cases[] = {
        {"public, encrypt only", &m_pub, 1, 0, 1, 0x1A}, {"public, both", &m_pub, 1, 1, 0, 0x19},
        {"public, verify only", &m_pub, 0, 1, 4, 0x19},  {"public, neither", &m_pub, 0, 0, 0, 0x18},
        {"private, decrypt only", &prv, 1, 0, 2, 0x1A},  {"private, sign only", &prv, 0, 1, 5, 0x19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool isPublic = c.key == &m_pub;
        // The rows share two key objects, so both attributes are written every time; otherwise a
        // value from the previous row would carry over.
        setAttr(*c.key, isPublic ? CKA_ENCRYPT : CKA_DECRYPT, Bytes{c.exchange});
        setAttr(*c.key, isPublic ? CKA_VERIFY : CKA_SIGN, Bytes{c.sign});
        EXPECT_EQ(c.index, c.key->GetObjIndexInCtn());
        EXPECT_EQ(c.usage, obj_SM2KeyUsage(*c.key));
    }
}

// The key's slot does the token work: without the slot, or without its token, nothing is signed.
TEST_F(Sm2KeyTest, PrivateKeyNeedsItsSlotAndToken) {
    objtest::SlotRegistry registry;
    objtest::TestSlot driverless;
    registry.Add(driverless);
    const Bytes blob(180, 0);
    CK_BYTE out[128];
    // The registry holds a single slot, so the two ids cover a slot without a token and an id with
    // no slot behind it. Both must end in the same result.
    for (CK_SLOT_ID slotId : {kSlotId, kSlotId + 1}) {
        SCOPED_TRACE(slotId);
        CP11Obj_SM2PrvKey prv(slotId, 0xFF);
        ASSERT_EQ(CKR_OK, prv.FillDefaultTemplate());
        // With an index set, the refusal can only be due to the slot or token, not to a missing
        // key file. The all-zero blob claims 0 cipher bytes, so its 180 bytes also satisfy the
        // length check.
        setAttr(prv, CKA_KEY_INDEX, Bytes{3});
        CK_ULONG len = 128;
        EXPECT_FALSE(prv.Sign(out, 32, out, &len));
        EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, prv.Decrypt(blob.data(), 180, out, &len));
    }
    uint32_t len = 128;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, driverless.SM2Sign(3, out, 32, out));
    const auto* cipher = reinterpret_cast<const ECCCIPHERBLOB*>(blob.data());
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, driverless.SM2Decrypt(3, cipher, out, &len));
}

// A key file of the token signs and decrypts; a key without one, or a blob that claims more cipher bytes
// than it has, sends nothing.
class Sm2TokenKeyTest : public objtest::TokenSlotTest {
protected:
    void SetUp() override {
        objtest::TokenSlotTest::SetUp();
        LogInUser();
        GenerateSm2KeyFile(kKeyFile, m_point);
        ASSERT_EQ(CKR_OK, m_prv.FillDefaultTemplate());
        setAttr(m_prv, CKA_KEY_INDEX, Bytes{kKeyFile});
        setAttr(m_prv, CKA_MODULUS, m_point);
        ASSERT_EQ(CKR_OK, m_pub.FillDefaultTemplate());
        setAttr(m_pub, CKA_MODULUS, m_point);
        // Cleared last, so that commands sent by the login and key generation don't count in a
        // test's trace.
        m_token.ClearTrace();
    }
    static constexpr CK_BYTE kKeyFile = 6;
    Bytes m_point;
    CP11Obj_SM2PrvKey m_prv{kSlotId, 0xFF};
    CP11Obj_SM2PubKey m_pub{kSlotId, 0xFF};
};

TEST_F(Sm2TokenKeyTest, SignsAndDecryptsOnTheToken) {
    const Bytes digest = Pattern(32, 3);
    Bytes blob(128);
    CK_ULONG len = 0;
    ASSERT_TRUE(m_prv.Sign(digest.data(), 32, blob.data(), &len));
    EXPECT_EQ(128u, len);
    CK_BYTE rs[64];
    // Undoes the padding done by signatureBlob, since the model takes r and s as 64 contiguous
    // bytes.
    std::memcpy(rs, blob.data() + 32, 32);
    std::memcpy(rs + 32, blob.data() + 96, 32);
    EXPECT_TRUE(vtoken::model::Sm2VerifyDigest(m_point.data(), m_point.data() + 32, digest.data(), 32, rs));
    EXPECT_EQ(CKR_OK, m_pub.Verify(blob.data(), 128, digest.data(), 32));

    const Bytes data = Pattern(40, 4);
    Bytes cipher(300);
    ASSERT_EQ(CKR_OK, m_pub.Encrypt(data.data(), 40, cipher.data(), &len));
    Bytes plain(64);
    // Holds the buffer's capacity going in and the plaintext length coming out, which trims the
    // comparison below to 40 bytes.
    CK_ULONG plainLen = 64;
    ASSERT_EQ(CKR_OK, m_prv.Decrypt(cipher.data(), len, plain.data(), &plainLen));
    EXPECT_EQ(data, Bytes(plain.begin(), plain.begin() + plainLen));
}

TEST_F(Sm2TokenKeyTest, RefusedBeforeTheTokenIsAsked) {
    const Bytes data = Pattern(40, 5);
    Bytes cipher(300);
    CK_ULONG len = 0;
    ASSERT_EQ(CKR_OK, m_pub.Encrypt(data.data(), 40, cipher.data(), &len));
    m_token.ClearTrace();
    Bytes plain(64);
    CK_ULONG plainLen = 64;
    // The fixed part takes 164 bytes, so 163 cannot even hold the length field. The next call
    // passes 203 of 204 bytes: the field says 40, but only 39 follow.
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, m_prv.Decrypt(cipher.data(), 163, plain.data(), &plainLen));
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, m_prv.Decrypt(cipher.data(), len - 1, plain.data(), &plainLen));
    // Read as a signed number this is -256, and -256 + 164 = -92 would pass as shorter than the
    // blob, so the comparison must treat the claimed length as unsigned.
    const uint32_t claimed = 0xFFFFFF00u;
    std::memcpy(cipher.data() + 160, &claimed, 4);
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, m_prv.Decrypt(cipher.data(), len, plain.data(), &plainLen));

    // The blob still carries the oversized length, so expecting CKR_KEY_HANDLE_INVALID also fixes
    // the order: the key index is checked before the blob.
    setAttr(m_prv, CKA_KEY_INDEX, Bytes{0xFF});
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, m_prv.Decrypt(cipher.data(), len, plain.data(), &plainLen));
    const Bytes digest = Pattern(32, 6);
    Bytes blob(128);
    EXPECT_FALSE(m_prv.Sign(digest.data(), 32, blob.data(), &len));
    // Covers every refusal since the trace was cleared, for Decrypt and Sign alike.
    EXPECT_TRUE(m_token.Apdus().empty());
}

}  // namespace
