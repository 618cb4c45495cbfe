// Secret keys: which mechanisms, parameters and key values each class takes when the session loads it, the
// block sizes it answers, and what the classes that need the token answer without one.
#include "object/obj_classes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "object_slot_fixture.h"

namespace {

using objtest::kSlotId;
using Bytes = std::vector<CK_BYTE>;

// One attempt to load a key and the answer it must give. The absence marker leaves a length of 0
// as a case of its own: an RC2 value of 0 bytes answers CKR_KEY_SIZE_RANGE, no value at all
// CKR_TEMPLATE_INCOMPLETE.
struct KeyCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;  // ~0: no mechanism at all
    CK_ULONG paramLen;            // ~0: no parameter
    CK_ULONG valueLen;            // ~0: no CKA_VALUE
    CK_RV rv;
};
constexpr CK_ULONG kNone = ~CK_ULONG(0);

// Holds a factory instead of a key, because each case starts from a new object: attributes left by
// one case could change the answer of the next. The pointer that make returns belongs to the
// caller, which puts it in a unique_ptr.
struct ClassTable {
    const char* name;
    std::function<CKeyObject*()> make;
    std::vector<KeyCase> cases;
};

// Loads the key for the case's mechanism and parameter from a key object built with its defaults and, unless
// the case says none, a CKA_VALUE of that length.
CK_RV updateKey(CKeyObject& key, const KeyCase& c) {
    // This branch skips the default template, so the object holds a CKA_CLASS row of length 0 and
    // nothing else; the refusal then comes from the absent value, not from one of the wrong size.
    if (c.valueLen == kNone) {
        key.ClearAttrs();
        const CK_ATTRIBUTE classOnly = {CKA_CLASS, nullptr, 0};
        EXPECT_EQ(CKR_OK, key.InsertAttrs(&classOnly, 1));
    } else {
        EXPECT_EQ(CKR_OK, key.FillDefaultTemplate());
        // The byte 0x5A has four bits set, so the DES rows that expect CKR_OK also hold that even
        // parity is accepted, and the triple-DES rows that three equal 8-byte parts are.
        const Bytes value(c.valueLen, 0x5A);
        EXPECT_EQ(CKR_OK, key.SetAttr(CKA_VALUE, value.data(), c.valueLen));
    }
    // One buffer serves as IV and as RC2 parameter. The first byte is 40 and the rest zero, so its
    // first four bytes read as 40 in little-endian order. The longest parameter in the tables is
    // 16 bytes; one above 32 would need a larger buffer.
    CK_BYTE param[32] = {40};  // RC2: 40 effective bits
    CK_MECHANISM mech = {c.mechanism, c.paramLen == kNone ? nullptr : param, c.paramLen == kNone ? 0 : c.paramLen};
    return key.UpdateInternalKey(c.mechanism == kNone ? nullptr : &mech);
}

// Rows shared by AES, SSF33 and SMS4, which differ here in their mechanism codes alone. A missing
// or short IV answers CKR_MECHANISM_INVALID, where the DES and RC2 tables expect
// CKR_MECHANISM_PARAM_INVALID. The 24-byte row is refused for AES too. SCB2 has its own table: it
// takes an 8-byte key and answers a 12-byte one with another code.
std::vector<KeyCase> sixteenByteCipher(CK_MECHANISM_TYPE ecb, CK_MECHANISM_TYPE ecbPad, CK_MECHANISM_TYPE cbc,
                                       CK_MECHANISM_TYPE cbcPad) {
    return {
        {"ecb", ecb, kNone, 16, CKR_OK},
        {"ecb padded", ecbPad, kNone, 16, CKR_OK},
        {"cbc", cbc, 16, 16, CKR_OK},
        {"cbc padded", cbcPad, 16, 16, CKR_OK},
        {"cbc with an 8-byte IV", cbc, 8, 16, CKR_MECHANISM_INVALID},
        {"cbc without IV", cbcPad, kNone, 16, CKR_MECHANISM_INVALID},
        {"other mechanism", CKM_DES_ECB, kNone, 16, CKR_MECHANISM_INVALID},
        {"no mechanism", kNone, kNone, 16, CKR_ARGUMENTS_BAD},
        {"no value", ecb, kNone, kNone, CKR_TEMPLATE_INCOMPLETE},
        {"15-byte key", ecb, kNone, 15, CKR_KEY_SIZE_RANGE},
        {"24-byte key", cbc, 16, 24, CKR_KEY_SIZE_RANGE},
    };
}

// Answers vary by class, so a row cannot simply be copied between tables: RC4 loads even for
// CKM_AES_ECB but needs some mechanism, while the generic key loads without one and refuses
// CKM_AES_ECB. Where a limit matters, rows sit on its edge: RC4 takes 256 bytes and refuses 257.
const std::vector<ClassTable>& Tables() {
    static const std::vector<ClassTable> tables = {
        {"aes", [] { return new CAESKeyObj(kSlotId); },
         sixteenByteCipher(CKM_AES_ECB, CKM_AES_ECB_PAD, CKM_AES_CBC, CKM_AES_CBC_PAD)},
        {"ssf33", [] { return new CSSF33KeyObj(kSlotId); },
         sixteenByteCipher(CKM_SSF33_ECB, CKM_SSF33_ECB_PAD, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD)},
        {"sms4", [] { return new CSMS4KeyObj(kSlotId); },
         sixteenByteCipher(CKM_SMS4_ECB, CKM_SMS4_ECB_PAD, CKM_SMS4_CBC, CKM_SMS4_CBC_PAD)},
        {"scb2", [] { return new CSCB2KeyObj(kSlotId); },
         {
             {"ecb", CKM_SCB2_ECB, kNone, 16, CKR_OK},
             {"ecb padded, short key", CKM_SCB2_ECB_PAD, kNone, 8, CKR_OK},
             {"cbc", CKM_SCB2_CBC, 16, 16, CKR_OK},
             {"cbc padded with a 12-byte IV", CKM_SCB2_CBC_PAD, 12, 16, CKR_MECHANISM_INVALID},
             {"12-byte key", CKM_SCB2_ECB, kNone, 12, CKR_MECHANISM_PARAM_INVALID},
             {"no value", CKM_SCB2_ECB, kNone, kNone, CKR_TEMPLATE_INCOMPLETE},
             {"other mechanism", CKM_SSF33_ECB, kNone, 16, CKR_MECHANISM_INVALID},
         }},
        {"rc2", [] { return new CRC2KeyObj(kSlotId); },
         {
             {"ecb with the bits", CKM_RC2_ECB, 4, 16, CKR_OK},
             {"ecb with a short parameter", CKM_RC2_ECB, 3, 16, CKR_MECHANISM_PARAM_INVALID},
             {"cbc with its 12-byte parameter", CKM_RC2_CBC, 12, 16, CKR_OK},
             {"cbc padded with a 16-byte parameter", CKM_RC2_CBC_PAD, 16, 16, CKR_MECHANISM_PARAM_INVALID},
             {"no parameter", CKM_RC2_CBC, kNone, 16, CKR_MECHANISM_PARAM_INVALID},
             {"other mechanism", CKM_RC4, 4, 16, CKR_MECHANISM_INVALID},
             {"no value", CKM_RC2_ECB, 4, kNone, CKR_TEMPLATE_INCOMPLETE},
             {"empty key", CKM_RC2_ECB, 4, 0, CKR_KEY_SIZE_RANGE},
             {"129-byte key", CKM_RC2_ECB, 4, 129, CKR_KEY_SIZE_RANGE},
             {"no mechanism", kNone, kNone, 16, CKR_ARGUMENTS_BAD},
         }},
        {"rc4", [] { return new CRC4KeyObj(kSlotId); },
         {
             {"any mechanism", CKM_AES_ECB, kNone, 5, CKR_OK},
             {"256-byte key", CKM_RC4, kNone, 256, CKR_OK},
             {"empty key", CKM_RC4, kNone, 0, CKR_KEY_SIZE_RANGE},
             {"257-byte key", CKM_RC4, kNone, 257, CKR_KEY_SIZE_RANGE},
             {"no value", CKM_RC4, kNone, kNone, CKR_TEMPLATE_INCOMPLETE},
             {"no mechanism", kNone, kNone, 5, CKR_ARGUMENTS_BAD},
         }},
        {"generic", [] { return new CGenericSKObj(kSlotId); },
         {
             {"no mechanism", kNone, kNone, 16, CKR_OK},
             {"any mechanism", CKM_AES_ECB, kNone, 16, CKR_ARGUMENTS_BAD},
             {"no value", kNone, kNone, kNone, CKR_TEMPLATE_INCOMPLETE},
         }},
        {"des", [] { return new CDESKeyObj(kSlotId); },
         {
             {"ecb", CKM_DES_ECB, kNone, 8, CKR_OK},
             {"ecb padded", CKM_DES_ECB_PAD, kNone, 8, CKR_OK},
             {"cbc", CKM_DES_CBC, 8, 8, CKR_OK},
             {"cfb8", CKM_DES_CFB8, 8, 8, CKR_OK},
             {"ofb64", CKM_DES_OFB64, 8, 8, CKR_OK},
             {"cfb8 without IV", CKM_DES_CFB8, kNone, 8, CKR_MECHANISM_PARAM_INVALID},
             {"cbc padded with a 16-byte IV", CKM_DES_CBC_PAD, 16, 8, CKR_MECHANISM_PARAM_INVALID},
             {"a triple-DES mechanism", CKM_DES3_ECB, kNone, 8, CKR_MECHANISM_INVALID},
             {"no value", CKM_DES_ECB, kNone, kNone, CKR_TEMPLATE_INCOMPLETE},
             {"16-byte key", CKM_DES_ECB, kNone, 16, CKR_KEY_SIZE_RANGE},
             {"no mechanism", kNone, kNone, 8, CKR_ARGUMENTS_BAD},
         }},
        {"des3", [] { return new C3DESKeyObj(kSlotId); },
         {
             {"ecb", CKM_DES3_ECB, kNone, 24, CKR_OK},
             {"ecb padded", CKM_DES3_ECB_PAD, kNone, 24, CKR_OK},
             {"cbc padded", CKM_DES3_CBC_PAD, 8, 24, CKR_OK},
             {"cbc without IV", CKM_DES3_CBC, kNone, 24, CKR_MECHANISM_PARAM_INVALID},
             {"a feedback mode", CKM_DES_OFB64, 8, 24, CKR_MECHANISM_INVALID},
             {"two-key value", CKM_DES3_ECB, kNone, 16, CKR_KEY_SIZE_RANGE},
             {"no value", CKM_DES3_ECB, kNone, kNone, CKR_TEMPLATE_INCOMPLETE},
         }},
    };
    return tables;
}

// SSF33 and SCB2 keys need their slot's token; the other classes load without one.
class SecretKeyTest : public ::testing::Test {
protected:
    SecretKeyTest() : m_driver("objtest-unopened:001") {
        // The driver goes in before the registry takes the slot, so a lookup by slot id meets a
        // slot that already has one.
        m_slot.Initialize(&m_driver);
        m_registry.Add(m_slot);
    }
    // Runs before the members are destroyed, so the slot lets go of the driver while both still
    // exist.
    ~SecretKeyTest() override { m_slot.Initialize(nullptr); }

    objtest::TestDriver m_driver;
    objtest::SlotRegistry m_registry;
    objtest::TestSlot m_slot;
};

TEST_F(SecretKeyTest, MechanismsParametersAndKeyValues) {
    for (const ClassTable& table : Tables()) {
        for (const KeyCase& c : table.cases) {
            SCOPED_TRACE(std::string(table.name) + ": " + c.name);
            std::unique_ptr<CKeyObject> key(table.make());
            EXPECT_EQ(c.rv, updateKey(*key, c));
        }
    }
}

// The keys here get no template, value or internal key, so the size follows from the class and the
// mechanism alone.
TEST_F(SecretKeyTest, BlockSizes) {
    struct Case {
        const char* name;
        std::function<CKeyObject*()> make;
        CK_MECHANISM_TYPE mechanism;
        CK_RV rv;
        // Where rv is an error, 0 is also what size starts with in the loop, so a refused call
        // must leave no size behind.
        CK_ULONG size;
    };
    // Single DES chooses by mechanism: 8 for padded CBC, 1 for the feedback modes, even the 64-bit
    // one, and an error for a foreign mechanism. Triple DES answers 8 even for CKM_AES_ECB.
    const Case cases[] = {
        {"aes", [] { return new CAESKeyObj(kSlotId); }, CKM_AES_CBC, CKR_OK, 16},
        {"ssf33", [] { return new CSSF33KeyObj(kSlotId); }, CKM_SSF33_ECB, CKR_OK, 16},
        {"scb2", [] { return new CSCB2KeyObj(kSlotId); }, CKM_SCB2_ECB, CKR_OK, 16},
        {"sms4", [] { return new CSMS4KeyObj(kSlotId); }, CKM_SMS4_ECB, CKR_OK, 16},
        {"rc2", [] { return new CRC2KeyObj(kSlotId); }, CKM_RC2_CBC, CKR_OK, 8},
        {"rc4", [] { return new CRC4KeyObj(kSlotId); }, CKM_RC4, CKR_OK, 1},
        {"generic", [] { return new CGenericSKObj(kSlotId); }, CKM_AES_ECB, CKR_GENERAL_ERROR, 0},
        {"des cbc padded", [] { return new CDESKeyObj(kSlotId); }, CKM_DES_CBC_PAD, CKR_OK, 8},
        {"des ofb8", [] { return new CDESKeyObj(kSlotId); }, CKM_DES_OFB8, CKR_OK, 1},
        {"des cfb64", [] { return new CDESKeyObj(kSlotId); }, CKM_DES_CFB64, CKR_OK, 1},
        {"des, other mechanism", [] { return new CDESKeyObj(kSlotId); }, CKM_AES_ECB, CKR_MECHANISM_INVALID, 0},
        {"des3, any mechanism", [] { return new C3DESKeyObj(kSlotId); }, CKM_AES_ECB, CKR_OK, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CKeyObject> key(c.make());
        CK_MECHANISM mech = {c.mechanism, nullptr, 0};
        CK_ULONG size = 0;
        EXPECT_EQ(c.rv, key->GetBlockSize(&mech, &size));
        EXPECT_EQ(c.size, size);
    }
    CDESKeyObj des(kSlotId);
    CK_ULONG size = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, des.GetBlockSize(nullptr, &size));
}

// The vendor ciphers exist only on the token: without one their keys refuse at once. SMS4 computes on the
// host and needs neither slot nor token.
TEST(SecretKeyWithoutToken, VendorCiphersNeedTheToken) {
    objtest::SlotRegistry registry;
    // Never initialised with a driver, so the registry lists a slot that has no token behind it.
    objtest::TestSlot driverless;
    registry.Add(driverless);
    const Bytes value(16, 0x11);
    CK_BYTE block[16] = {0}, iv[16] = {0};
    for (CK_SLOT_ID slotId : {kSlotId, kSlotId + 1}) {  // a slot without token, then no slot at all
        SCOPED_TRACE(slotId);
        CSSF33KeyObj ssf33(slotId);
        CSCB2KeyObj scb2(slotId);
        CSMS4KeyObj sms4(slotId);
        // The value is set before the load, so CKR_DEVICE_REMOVED below cannot stem from a missing
        // or badly sized value.
        for (CSecretKeyObj* key : {static_cast<CSecretKeyObj*>(&ssf33), static_cast<CSecretKeyObj*>(&scb2),
                                   static_cast<CSecretKeyObj*>(&sms4)}) {
            ASSERT_EQ(CKR_OK, key->FillDefaultTemplate());
            ASSERT_EQ(CKR_OK, key->SetAttr(CKA_VALUE, value.data(), 16));
        }
        // Each key gets a mechanism that its table above accepts with a 16-byte value, which
        // leaves the absent token as the reason to refuse.
        CK_MECHANISM ssf33Ecb = {CKM_SSF33_ECB, nullptr, 0}, scb2Ecb = {CKM_SCB2_ECB, nullptr, 0},
                     sms4Ecb = {CKM_SMS4_ECB, nullptr, 0};
        EXPECT_EQ(CKR_DEVICE_REMOVED, ssf33.UpdateInternalKey(&ssf33Ecb));
        EXPECT_EQ(CKR_DEVICE_REMOVED, scb2.UpdateInternalKey(&scb2Ecb));
        EXPECT_EQ(CKR_OK, sms4.UpdateInternalKey(&sms4Ecb));
        // A cipher call after the failed load must give the same code as the load, so a caller
        // learns of the absent token at either step.
        EXPECT_EQ(CKR_DEVICE_REMOVED, ssf33.EncryptECB(block, block, 16));
        EXPECT_EQ(CKR_DEVICE_REMOVED, ssf33.DecryptCBC(block, block, 16, iv));
        EXPECT_EQ(CKR_DEVICE_REMOVED, scb2.EncryptECB(block, block, 16));
        EXPECT_EQ(CKR_DEVICE_REMOVED, scb2.EncryptCBC(block, block, 16, iv));
        EXPECT_EQ(CKR_OK, sms4.EncryptECB(block, block, 16));
    }
}

}  // namespace
