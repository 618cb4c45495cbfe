// A session over a slot of a virtual token, with the keys the session's cipher and signature tests use: each
// key is a session object of the slot, entered under a handle as the slot's object map holds it. OpenSSL is
// the reference: its own RSA and SM2 keys are used where OpenSSL must decrypt or verify what the session made.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <functional>
#include <memory>
#include <vector>

#include "../object/object_token_fixture.h"
#include "../object/object_values.h"
#include "object/obj_classes.h"
#include "pkcs11/session.h"
#include "test_support/der.h"
#include "test_support/openssl_oracle.h"

namespace p11test {

using objtest::Bytes;
using objtest::kSlotId;
using objtest::Pattern;

// RSA numbers of a key OpenSSL made, big-endian, with the key itself.
struct RsaRef {
    qvtest::Pkey pkey;
    Bytes n, e, d, p, q, dp, dq, qi;
    explicit RsaRef(unsigned bits) : pkey(EVP_RSA_gen(bits)) {
        const std::pair<const char*, Bytes*> parts[] = {
            {OSSL_PKEY_PARAM_RSA_N, &n},          {OSSL_PKEY_PARAM_RSA_E, &e},
            {OSSL_PKEY_PARAM_RSA_D, &d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &p},
            {OSSL_PKEY_PARAM_RSA_FACTOR2, &q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &dp},
            {OSSL_PKEY_PARAM_RSA_EXPONENT2, &dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &qi}};
        for (const auto& part : parts) {
            BIGNUM* bn = nullptr;
            EVP_PKEY_get_bn_param(pkey.get(), part.first, &bn);
            part.second->resize(size_t(BN_num_bytes(bn)));
            BN_bn2bin(bn, part.second->data());
            BN_clear_free(bn);
        }
    }
};

// An SM2 public key for OpenSSL from the point X || Y.
inline qvtest::Pkey Sm2PublicKey(const Bytes& point) {
    Bytes oct(1, 0x04);
    oct.insert(oct.end(), point.begin(), point.end());
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, oct.data(), oct.size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return qvtest::Pkey(key);
}

// A GM/T 0016 ECCCIPHERBLOB as OpenSSL's SM2 ciphertext: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3,
// OCTET STRING C2 }.
inline Bytes Sm2BlobToDer(const Bytes& blob) {
    uint32_t n = 0;
    std::memcpy(&n, blob.data() + 160, 4);
    const Bytes x(blob.begin() + 32, blob.begin() + 64), y(blob.begin() + 96, blob.begin() + 128);
    const Bytes c3(blob.begin() + 128, blob.begin() + 160), c2(blob.begin() + 164, blob.begin() + 164 + n);
    return qvtest::Tlv(0x30, qvtest::Concat({qvtest::DerInteger(x), qvtest::DerInteger(y), qvtest::Tlv(0x04, c3),
                                             qvtest::Tlv(0x04, c2)}));
}

class SessionTokenTest : public objtest::TokenSlotTest {
protected:
    static void SetUpTestSuite() {
        objtest::TokenSlotTest::SetUpTestSuite();
        // DES, RC2 and RC4 of the reference live in OpenSSL's legacy provider.
        s_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        s_default = OSSL_PROVIDER_load(nullptr, "default");
    }
    static void TearDownTestSuite() {
        if (s_legacy) OSSL_PROVIDER_unload(s_legacy);
        if (s_default) OSSL_PROVIDER_unload(s_default);
        s_legacy = s_default = nullptr;
        objtest::TokenSlotTest::TearDownTestSuite();
    }
    static inline OSSL_PROVIDER* s_legacy = nullptr;
    static inline OSSL_PROVIDER* s_default = nullptr;

    // Enters an object into the slot's map under the next session-object handle; the slot owns it.
    // Token objects take the handles of store object ids.
    CK_OBJECT_HANDLE Add(CP11ObjBase* obj) {
        const CK_OBJECT_HANDLE handle = obj->IsOnToken() ? m_nextTokenHandle++ : m_nextHandle++;
        EXPECT_EQ(CKR_OK, obj->SetObjId(handle));
        m_slot.GetObjMap()[handle] = obj;
        return handle;
    }
    // Deletes the object of a handle as a destruction in another session would.
    void Destroy(CK_OBJECT_HANDLE handle) {
        delete m_slot.GetObjMap()[handle];
        m_slot.GetObjMap().erase(handle);
    }
    static void Set(CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type, const Bytes& v) {
        ASSERT_EQ(CKR_OK, obj.SetAttr(type, v.data(), CK_ULONG(v.size())));
    }
    static void SetFlag(CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type, bool on) {
        const CK_BBOOL value = on ? CK_TRUE : CK_FALSE;
        ASSERT_EQ(CKR_OK, obj.SetAttr(type, &value, 1));
    }

    // A public (CKA_PRIVATE false) secret key of the class with the value.
    template <class Key>
    CK_OBJECT_HANDLE SecretKey(const Bytes& value) {
        Key* key = new Key(kSlotId);
        EXPECT_EQ(CKR_OK, key->FillDefaultTemplate());
        Set(*key, CKA_VALUE, value);
        SetFlag(*key, CKA_PRIVATE, false);
        return Add(key);
    }
    // An RSA key pair known in full (computed on the host): its public and private handles.
    void SoftRsa(const RsaRef& ref, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv) {
        auto* pubKey = new CP11Obj_RSAPubKey(kSlotId, 0xFF);
        EXPECT_EQ(CKR_OK, pubKey->FillDefaultTemplate());
        Set(*pubKey, CKA_MODULUS, ref.n);
        Set(*pubKey, CKA_PUBLIC_EXPONENT, ref.e);
        *pub = Add(pubKey);
        auto* prvKey = new CP11Obj_RSAPrvKey(kSlotId, 0xFF);
        EXPECT_EQ(CKR_OK, prvKey->FillDefaultTemplate());
        const std::pair<CK_ATTRIBUTE_TYPE, const Bytes*> numbers[] = {
            {CKA_MODULUS, &ref.n},     {CKA_PUBLIC_EXPONENT, &ref.e}, {CKA_PRIVATE_EXPONENT, &ref.d},
            {CKA_PRIME_1, &ref.p},     {CKA_PRIME_2, &ref.q},         {CKA_EXPONENT_1, &ref.dp},
            {CKA_EXPONENT_2, &ref.dq}, {CKA_COEFFICIENT, &ref.qi}};
        for (const auto& number : numbers) Set(*prvKey, number.first, *number.second);
        SetFlag(*prvKey, CKA_PRIVATE, false);
        *prv = Add(prvKey);
    }
    // An RSA pair in the token's key file of that number (the user logged in): public handle, private handle,
    // modulus and exponent.
    void TokenRsa(CK_BYTE keyFile, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv, Bytes& n, Bytes& e) {
        GenerateRsaKeyFile(keyFile, n, e);
        auto* pubKey = new CP11Obj_RSAPubKey(kSlotId, 0xFF);
        EXPECT_EQ(CKR_OK, pubKey->FillDefaultTemplate());
        Set(*pubKey, CKA_MODULUS, n);
        Set(*pubKey, CKA_PUBLIC_EXPONENT, e);
        *pub = Add(pubKey);
        auto* prvKey = new CP11Obj_RSAPrvKey(kSlotId, 0xFF);
        EXPECT_EQ(CKR_OK, prvKey->FillDefaultTemplate());
        const CK_BBOOL yes = CK_TRUE;
        const CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                                     {CKA_MODULUS, n.data(), CK_ULONG(n.size())},
                                     {CKA_PUBLIC_EXPONENT, e.data(), CK_ULONG(e.size())}};
        EXPECT_EQ(CKR_OK, prvKey->ApplyTemplate(tmpl, 3));
        prvKey->SetKeyIndex(keyFile);
        *prv = Add(prvKey);
    }
    // An SM2 pair in the token's key file (the user logged in): public and private handles and the point.
    void TokenSm2(CK_BYTE keyFile, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv, Bytes& point) {
        GenerateSm2KeyFile(keyFile, point);
        *pub = Sm2Public(point);
        auto* prvKey = new CP11Obj_SM2PrvKey(kSlotId, 0xFF);
        EXPECT_EQ(CKR_OK, prvKey->FillDefaultTemplate());
        Set(*prvKey, CKA_KEY_INDEX, Bytes{keyFile});
        Set(*prvKey, CKA_MODULUS, point);
        *prv = Add(prvKey);
    }
    CK_OBJECT_HANDLE Sm2Public(const Bytes& point) {
        auto* pubKey = new CP11Obj_SM2PubKey(kSlotId, 0xFF);
        EXPECT_EQ(CKR_OK, pubKey->FillDefaultTemplate());
        Set(*pubKey, CKA_MODULUS, point);
        return Add(pubKey);
    }
    CK_OBJECT_HANDLE DataObject() {
        auto* data = new CP11Obj_Data(kSlotId);
        EXPECT_EQ(CKR_OK, data->FillDefaultTemplate());
        return Add(data);
    }

    CK_OBJECT_HANDLE m_nextHandle = CSlot::kFirstSessionObjHandle;
    CK_OBJECT_HANDLE m_nextTokenHandle = 0x8001;
    CP11Session m_session{kSlotId};
};

// One call of an operation that hands out bytes, given the output buffer and length word.
using OutputCall = std::function<CK_RV(CK_BYTE* out, CK_ULONG* outLen)>;

// The PKCS#11 output rule on a running operation: a size query gives the length and keeps the operation, a
// buffer one byte short gives CKR_BUFFER_TOO_SMALL and the length and keeps it, and the next call with room
// succeeds. The bytes of that call.
inline Bytes SizeQueryThenCall(const OutputCall& call) {
    CK_ULONG needed = 0;
    EXPECT_EQ(CKR_OK, call(nullptr, &needed));
    Bytes out(needed + 1);
    if (needed > 0) {
        CK_ULONG shortLen = needed - 1;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, call(out.data(), &shortLen));
        EXPECT_EQ(needed, shortLen);
    }
    CK_ULONG len = CK_ULONG(out.size());
    EXPECT_EQ(CKR_OK, call(out.data(), &len));
    out.resize(len);
    return out;
}

}  // namespace p11test
