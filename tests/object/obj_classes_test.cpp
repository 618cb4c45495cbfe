// Every object class: its default attributes from birth, its records written and read back through the
// class's own loader, a malformed record of each refused, and what the certificate and key loaders add to
// the common load (trusted flag, key index, the public part read from the token's key file).
#include "object/obj_classes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "object_token_fixture.h"
#include "object_values.h"

namespace {

using objtest::kSlotId;
using objtest::Bytes;
using objtest::ValueOf;

struct ClassCase {
    const char* name;
    ObjClassId cls;
    std::function<CP11ObjBase*()> make;
    CK_OBJECT_CLASS objClass;
    CK_KEY_TYPE keyType;  // ~0 for objects without one
};

constexpr CK_KEY_TYPE kNoKeyType = ~CK_KEY_TYPE(0);

const std::vector<ClassCase>& Classes() {
    static const std::vector<ClassCase> cases = {
        {"container", ObjClassId::Container, [] { return new CP11Obj_Container(kSlotId); }, CKO_CONTAINER, kNoKeyType},
        {"certificate", ObjClassId::Cert, [] { return new CP11Obj_Cert(kSlotId); }, CKO_CERTIFICATE, kNoKeyType},
        {"data", ObjClassId::Data, [] { return new CP11Obj_Data(kSlotId); }, CKO_DATA, kNoKeyType},
        {"mechanism", ObjClassId::Mech, [] { return new CP11Obj_Mech(kSlotId); }, ~CK_OBJECT_CLASS(0), kNoKeyType},
        {"aes", ObjClassId::AESKey, [] { return new CAESKeyObj(kSlotId); }, CKO_SECRET_KEY, CKK_AES},
        {"ssf33", ObjClassId::SSF33Key, [] { return new CSSF33KeyObj(kSlotId); }, CKO_SECRET_KEY, CKK_SSF33},
        {"scb2", ObjClassId::SCB2Key, [] { return new CSCB2KeyObj(kSlotId); }, CKO_SECRET_KEY, CKK_SCB2},
        {"sms4", ObjClassId::SMS4Key, [] { return new CSMS4KeyObj(kSlotId); }, CKO_SECRET_KEY, CKK_SMS4},
        {"rc2", ObjClassId::RC2Key, [] { return new CRC2KeyObj(kSlotId); }, CKO_SECRET_KEY, CKK_RC2},
        {"rc4", ObjClassId::RC4Key, [] { return new CRC4KeyObj(kSlotId); }, CKO_SECRET_KEY, CKK_RC4},
        {"generic", ObjClassId::GenericSecretKey, [] { return new CGenericSKObj(kSlotId); }, CKO_SECRET_KEY,
         CKK_GENERIC_SECRET},
        {"des", ObjClassId::DESKey, [] { return new CDESKeyObj(kSlotId); }, CKO_SECRET_KEY, CKK_DES},
        {"des3", ObjClassId::DES3Key, [] { return new C3DESKeyObj(kSlotId); }, CKO_SECRET_KEY, CKK_DES3},
        {"rsa public", ObjClassId::RSAPubKey, [] { return new CP11Obj_RSAPubKey(kSlotId, 0xFF); }, CKO_PUBLIC_KEY,
         CKK_RSA},
        {"rsa private", ObjClassId::RSAPrvKey, [] { return new CP11Obj_RSAPrvKey(kSlotId, 0xFF); },
         CKO_PRIVATE_KEY, CKK_RSA},
        {"sm2 public", ObjClassId::SM2PubKey, [] { return new CP11Obj_SM2PubKey(kSlotId, 0xFF); }, CKO_PUBLIC_KEY,
         CKK_SM2},
        {"sm2 private", ObjClassId::SM2PrvKey, [] { return new CP11Obj_SM2PrvKey(kSlotId, 0xFF); },
         CKO_PRIVATE_KEY, CKK_SM2},
    };
    return cases;
}

Bytes bytesOf(const char* text) { return Bytes(text, text + std::strlen(text)); }

// A record exactly as long as its bytes, on the heap, so the sanitizers see a read past its end.
CK_RV load(CP11ObjBase& obj, const Bytes& record, bool fromPublicArea) {
    std::unique_ptr<CK_BYTE[]> copy(new CK_BYTE[record.size()]);
    std::memcpy(copy.get(), record.data(), record.size());
    return obj.LoadUpdateObject(fromPublicArea, copy.get(), CK_ULONG(record.size()));
}

Bytes recordOf(CP11ObjBase& obj) {
    CK_BYTE* block = nullptr;
    CK_ULONG len = 0;
    if (!obj.GetObjBlock(&block, &len, 0)) return Bytes();
    return Bytes(block, block + len);
}

void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(CK_BYTE(v >> (8 * i)));
}

// A record: the id, then (type, length, value) attribute records.
Bytes recordWith(uint16_t id, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& attrs) {
    Bytes b = {CK_BYTE(id), CK_BYTE(id >> 8)};
    for (const auto& a : attrs) {
        put32(b, a.first);
        put32(b, uint32_t(a.second.size()));
        b.insert(b.end(), a.second.begin(), a.second.end());
    }
    return b;
}

// A slot with a driver that is never opened: enough for loaders that only need the slot and its token to
// exist.
class ClassesTest : public ::testing::Test {
protected:
    ClassesTest() : m_driver("objtest-unopened:001") {
        m_slot.Initialize(&m_driver);
        m_registry.Add(m_slot);
    }
    ~ClassesTest() override { m_slot.Initialize(nullptr); }

    objtest::TestDriver m_driver;
    objtest::SlotRegistry m_registry;
    objtest::TestSlot m_slot;
};

TEST_F(ClassesTest, DefaultsOfEveryClass) {
    for (const ClassCase& c : Classes()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CP11ObjBase> obj(c.make());
        ASSERT_EQ(CKR_OK, obj->FillDefaultTemplate());
        EXPECT_EQ(obj_DefaultTemplate(c.cls).count, obj->AttrCount());
        if (c.objClass != ~CK_OBJECT_CLASS(0)) {
            EXPECT_EQ(c.objClass, obj->GetAttr(CKA_CLASS)->GetULong());
        }
        if (c.keyType != kNoKeyType) {
            EXPECT_EQ(c.keyType, obj->GetAttr(CKA_KEY_TYPE)->GetULong());
        }
        // The defaults go in once.
        EXPECT_EQ(CKR_GENERAL_ERROR, obj->FillDefaultTemplate());
        // Extra attributes stay out of sight.
        CK_ULONG category = 0;
        CK_ATTRIBUTE ask = {CKA_CERTIFICATE_CATEGORY, &category, sizeof(category)};
        EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, obj->GetAttributeValue(&ask, 1));
    }

    CP11Obj_Cert cert(kSlotId);
    ASSERT_NE(nullptr, cert.GetExtAttr(CKA_CERTIFICATE_CATEGORY));
    CAESKeyObj aes(kSlotId);
    EXPECT_NE(nullptr, aes.GetExtAttr(CKA_WRAP_WITH_TRUSTED));
    CP11Obj_RSAPrvKey prv(kSlotId, 0xFF);
    EXPECT_NE(nullptr, prv.GetExtAttr(CKA_ALWAYS_AUTHENTICATE));
    ASSERT_EQ(CKR_OK, prv.FillDefaultTemplate());
    CK_BYTE buf[8];
    CK_ATTRIBUTE asks[] = {{CKA_MODULUS, buf, sizeof(buf)}, {CKA_PRIVATE_EXPONENT, buf, sizeof(buf)}};
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, prv.GetAttributeValue(asks, 2));
    EXPECT_EQ(0u, asks[0].ulValueLen);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, asks[1].ulValueLen);
    EXPECT_EQ(0xFF, prv.GetKeyIndex());
}

// Each class's record goes through its own loader; the loaders of certificates and keys need the object's
// slot and, for keys, its token.
TEST_F(ClassesTest, RecordsOfEveryClassRoundTrip) {
    const CK_BBOOL yes = CK_TRUE;
    for (const ClassCase& c : Classes()) {
        if (c.cls == ObjClassId::Mech) continue;  // has no CKA_TOKEN: never a token object
        SCOPED_TRACE(c.name);
        std::unique_ptr<CP11ObjBase> obj(c.make());
        ASSERT_EQ(CKR_OK, obj->FillDefaultTemplate());
        ASSERT_EQ(CKR_OK, obj->SetAttr(CKA_TOKEN, &yes, 1));
        ASSERT_EQ(CKR_OK, obj->SetAttr(CKA_PRIVATE, &yes, 1));
        if (obj->GetAttr(CKA_LABEL)) {
            ASSERT_EQ(CKR_OK, obj->SetAttr(CKA_LABEL, "stored", 6));
        }
        if (obj->GetAttr(CKA_MODULUS)) {
            ASSERT_EQ(CKR_OK, obj->SetAttr(CKA_MODULUS, "\x01\x02\x03\x04", 4));
        }
        if (obj->GetAttr(CKA_CONTAINER_NAME)) {
            ASSERT_EQ(CKR_OK, obj->SetAttr(CKA_CONTAINER_NAME, "c1", 3));
        }
        if (obj->GetAttr(CKA_KEY_INDEX)) {
            ASSERT_EQ(CKR_OK, obj->SetAttr(CKA_KEY_INDEX, "\x03", 1));
        }
        ASSERT_EQ(CKR_OK, obj->SetObjId(0x8005));
        const Bytes record = recordOf(*obj);
        ASSERT_FALSE(record.empty());

        std::unique_ptr<CP11ObjBase> loaded(c.make());
        ASSERT_EQ(CKR_OK, loaded->FillDefaultTemplate());
        ASSERT_EQ(CKR_OK, load(*loaded, record, false));
        EXPECT_EQ(0x8005u, loaded->GetHandle());
        EXPECT_TRUE(loaded->IsOnToken());
        EXPECT_TRUE(loaded->IsPrivate());
        ASSERT_EQ(obj->AttrCount(), loaded->AttrCount());
        for (const auto& entry : obj->Attrs()) {
            SCOPED_TRACE(entry.first);
            EXPECT_EQ(ValueOf(*obj, entry.first), ValueOf(*loaded, entry.first));
        }
        if (auto* key = dynamic_cast<CP11AsymKeyObj*>(loaded.get())) {
            EXPECT_EQ(3, key->GetKeyIndex());
        }

        // The last attribute claims more bytes than remain: the record is refused and the object gets no id.
        Bytes broken = record;
        broken.pop_back();
        std::unique_ptr<CP11ObjBase> refused(c.make());
        ASSERT_EQ(CKR_OK, refused->FillDefaultTemplate());
        EXPECT_NE(CKR_OK, load(*refused, broken, true));
        EXPECT_EQ(0u, refused->GetHandle());
    }
}

TEST_F(ClassesTest, StoredCertificateIsTrusted) {
    CP11Obj_Cert cert(kSlotId);
    ASSERT_EQ(CKR_OK, cert.FillDefaultTemplate());
    const Bytes record = recordWith(0x0010, {{CKA_LABEL, bytesOf("cert")},
                                             {CKA_TRUSTED, Bytes{0}},
                                             {CKA_START_DATE, bytesOf("20240101")}});
    ASSERT_EQ(CKR_OK, load(cert, record, true));
    EXPECT_EQ(Bytes{1}, ValueOf(cert, CKA_TRUSTED));
    EXPECT_EQ(bytesOf("20240101"), ValueOf(cert, CKA_START_DATE));
    EXPECT_FALSE(cert.IsPrivate());
}

// Without the object's slot, or without the slot's token, a stored certificate or key cannot be completed.
TEST_F(ClassesTest, LoadersNeedTheirSlot) {
    const Bytes record = recordWith(0x0011, {{CKA_LABEL, bytesOf("x")}, {CKA_MODULUS, Bytes{1, 2}}});
    struct Case {
        const char* name;
        std::function<CP11ObjBase*(CK_SLOT_ID)> make;
    };
    const Case cases[] = {
        {"certificate", [](CK_SLOT_ID s) { return new CP11Obj_Cert(s); }},
        {"rsa public", [](CK_SLOT_ID s) { return new CP11Obj_RSAPubKey(s, 0xFF); }},
        {"rsa private", [](CK_SLOT_ID s) { return new CP11Obj_RSAPrvKey(s, 0xFF); }},
        {"sm2 public", [](CK_SLOT_ID s) { return new CP11Obj_SM2PubKey(s, 0xFF); }},
        {"sm2 private", [](CK_SLOT_ID s) { return new CP11Obj_SM2PrvKey(s, 0xFF); }},
    };
    objtest::TestSlot driverless(kSlotId + 1);
    m_registry.Add(driverless);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CP11ObjBase> unknownSlot(c.make(kSlotId + 2));
        ASSERT_EQ(CKR_OK, unknownSlot->FillDefaultTemplate());
        EXPECT_EQ(CKR_DEVICE_REMOVED, load(*unknownSlot, record, true));
        std::unique_ptr<CP11ObjBase> noToken(c.make(kSlotId + 1));
        ASSERT_EQ(CKR_OK, noToken->FillDefaultTemplate());
        const bool isCert = c.name == std::string("certificate");
        EXPECT_EQ(isCert ? CKR_OK : CKR_DEVICE_REMOVED, load(*noToken, record, true));
    }
    m_registry.Remove(driverless);
}

// Records that stand for a key file of the token carry no public part: the loader reads it from the token.
class TokenKeyLoadTest : public objtest::TokenSlotTest {};

TEST_F(TokenKeyLoadTest, PublicPartReadFromTheKeyFile) {
    LogInUser();
    Bytes n, e, point;
    GenerateRsaKeyFile(1, n, e);
    GenerateSm2KeyFile(5, point);
    m_token.ClearTrace();

    CP11Obj_RSAPrvKey rsa(kSlotId, 0xFF);
    ASSERT_EQ(CKR_OK, rsa.FillDefaultTemplate());
    ASSERT_EQ(CKR_OK, load(rsa, recordWith(0x8001, {{CKA_KEY_INDEX, Bytes{1}}}), false));
    EXPECT_EQ(1, rsa.GetKeyIndex());
    EXPECT_EQ(n, ValueOf(rsa, CKA_MODULUS));
    EXPECT_TRUE(ValueOf(rsa, CKA_PUBLIC_EXPONENT).empty());  // the exponent is not kept

    // The SM2 key file is read under the usage its flags give: a signing key answers to 0x19.
    CP11Obj_SM2PrvKey sm2(kSlotId, 0xFF);
    ASSERT_EQ(CKR_OK, sm2.FillDefaultTemplate());
    m_token.ClearTrace();
    ASSERT_EQ(CKR_OK, load(sm2, recordWith(0x8002, {{CKA_KEY_INDEX, Bytes{5}}}), false));
    EXPECT_EQ(point, ValueOf(sm2, CKA_MODULUS));
    ASSERT_FALSE(m_token.Apdus().empty());
    EXPECT_EQ("80 E6 19 05 40", m_token.Apdus().back());

    // A key that names an empty key file is not kept.
    CP11Obj_RSAPubKey missing(kSlotId, 0xFF);
    ASSERT_EQ(CKR_OK, missing.FillDefaultTemplate());
    EXPECT_NE(CKR_OK, load(missing, recordWith(0x0003, {{CKA_KEY_INDEX, Bytes{4}}}), true));

    // A record with its modulus asks the token nothing.
    m_token.ClearTrace();
    CP11Obj_RSAPubKey complete(kSlotId, 0xFF);
    ASSERT_EQ(CKR_OK, complete.FillDefaultTemplate());
    ASSERT_EQ(CKR_OK, load(complete, recordWith(0x0004, {{CKA_MODULUS, n}}), true));
    EXPECT_TRUE(m_token.Apdus().empty());
}

}  // namespace
