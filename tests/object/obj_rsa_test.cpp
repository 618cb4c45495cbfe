// RSA keys: software key generation and its exponent rules, the public-key verifications and recoveries,
// the private-key operations on the host and on the token (through the virtual token), all checked with
// OpenSSL's RSA public operation.
#include "object/obj_rsa.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "object/obj_container.h"
#include "object_token_fixture.h"
#include "object_values.h"
#include "test_support/openssl_oracle.h"

namespace {

using objtest::kSlotId;
using objtest::Bytes;
using objtest::Pattern;
using objtest::ValueOf;

const Bytes kF4 = {0x01, 0x00, 0x01};

// A PKCS#1 v1.5 block of type 1 over the data, as a signature recovers to.
Bytes type1Block(size_t k, const Bytes& data) {
    // Filled with FF first, so only the fixed bytes and the data are written after it. With k =
    // 128 and 20 bytes of data: 00 01 at 0 and 1, FF from 2 to 106, 00 at 107, data from 108 on.
    // The data must leave room for three bytes, or the indexes go wrong.
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[k - data.size() - 1] = 0x00;
    std::memcpy(block.data() + (k - data.size()), data.data(), data.size());
    return block;
}

// Encrypts with OpenSSL alone, to give the private-key tests a ciphertext from outside the tested
// classes. The padding is random, so two calls differ and a test can compare only what decryption
// gives back. The result is empty if encryption fails.
Bytes opensslEncryptPkcs1(const Bytes& n, const Bytes& e, const Bytes& data) {
    qvtest::Pkey key = qvtest::RsaPublicKey(n, e);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    Bytes out(n.size());
    size_t outLen = out.size();
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    if (EVP_PKEY_encrypt(ctx, out.data(), &outLen, data.data(), data.size()) != 1) out.clear();
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// One 1024-bit software key for the suite, its numbers in a public and a private key object of a slot with a
// driver (the private-key operations need both to exist, though a software key computes on the host).
class RsaKeyTest : public ::testing::Test {
protected:
    struct Numbers {
        Bytes n, e, d, p, q, dp, dq, qi;
    };

    static void SetUpTestSuite() {
        CP11Obj_RSAPrvKey generator(kSlotId, 0xFF);
        ASSERT_TRUE(generator.GenerateRSAKey(1024, kF4.data(), CK_ULONG(kF4.size())));
        s_numbers = new Numbers;
        Numbers& k = *s_numbers;
        using Getter = bool (CP11Obj_RSAPrvKey::*)(CK_BYTE**, CK_ULONG*) const;
        const std::pair<Getter, Bytes*> parts[] = {
            {&CP11Obj_RSAPrvKey::GetModulus, &k.n},     {&CP11Obj_RSAPrvKey::GetPublicExponent, &k.e},
            {&CP11Obj_RSAPrvKey::GetPrivateExponent, &k.d}, {&CP11Obj_RSAPrvKey::GetPrime1, &k.p},
            {&CP11Obj_RSAPrvKey::GetPrime2, &k.q},      {&CP11Obj_RSAPrvKey::GetExponent1, &k.dp},
            {&CP11Obj_RSAPrvKey::GetExponent2, &k.dq},  {&CP11Obj_RSAPrvKey::GetCoefficient, &k.qi}};
        for (const auto& part : parts) {
            CK_BYTE* buf = nullptr;
            CK_ULONG len = 0;
            // The getter allocates the buffer and hands it to the caller, so the bytes are copied
            // out and the buffer is freed with delete[] in each round.
            ASSERT_TRUE((generator.*part.first)(&buf, &len));
            part.second->assign(buf, buf + len);
            delete[] buf;
        }
    }
    static void TearDownTestSuite() { delete s_numbers; }

    RsaKeyTest() : m_driver("objtest-unopened:001"), m_pub(kSlotId, 0xFF), m_prv(kSlotId, 0xFF) {
        m_slot.Initialize(&m_driver);
        m_registry.Add(m_slot);
    }
    ~RsaKeyTest() override { m_slot.Initialize(nullptr); }

    // New objects for each test, so flags and indexes that one test sets do not reach another. The
    // order matters: the default template, then the numbers over it, then UpdateInternalKey, which
    // works from the attributes set so far.
    void SetUp() override {
        const Numbers& k = *s_numbers;
        ASSERT_EQ(CKR_OK, m_pub.FillDefaultTemplate());
        set(m_pub, CKA_MODULUS, k.n);
        set(m_pub, CKA_PUBLIC_EXPONENT, k.e);
        ASSERT_EQ(CKR_OK, m_prv.FillDefaultTemplate());
        const std::pair<CK_ATTRIBUTE_TYPE, const Bytes*> numbers[] = {
            {CKA_MODULUS, &k.n},  {CKA_PUBLIC_EXPONENT, &k.e}, {CKA_PRIVATE_EXPONENT, &k.d},
            {CKA_PRIME_1, &k.p},  {CKA_PRIME_2, &k.q},         {CKA_EXPONENT_1, &k.dp},
            {CKA_EXPONENT_2, &k.dq}, {CKA_COEFFICIENT, &k.qi}};
        for (const auto& entry : numbers) set(m_prv, entry.first, *entry.second);
        CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(CKR_OK, m_pub.UpdateInternalKey(&mech));
        ASSERT_EQ(CKR_OK, m_prv.UpdateInternalKey(&mech));
    }

    static void set(CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type, const Bytes& v) {
        ASSERT_EQ(CKR_OK, obj.SetAttr(type, v.data(), CK_ULONG(v.size())));
    }

    // 128 is the modulus length in bytes (1024 / 8); len goes in as the room available and comes
    // back as the length written. A failed signature is recorded but does not stop the test.
    Bytes Sign(const Bytes& data, bool pkcs1 = true) {
        Bytes sig(128);
        CK_ULONG len = CK_ULONG(sig.size());
        const bool ok = pkcs1 ? m_prv.SignPKCS1(data.data(), CK_ULONG(data.size()), sig.data(), &len)
                              : m_prv.SignRaw(data.data(), CK_ULONG(data.size()), sig.data(), &len);
        EXPECT_TRUE(ok);
        sig.resize(len);
        return sig;
    }

    static inline Numbers* s_numbers = nullptr;
    objtest::TestDriver m_driver;
    objtest::SlotRegistry m_registry;
    objtest::TestSlot m_slot;
    CP11Obj_RSAPubKey m_pub;
    CP11Obj_RSAPrvKey m_prv;
};

TEST_F(RsaKeyTest, HostSignaturesAreOpenSsls) {
    const Numbers& k = *s_numbers;
    // OpenSSL's public operation undoes the signature, so the whole padded block is compared and
    // not just a yes or no from the class under test.
    const Bytes data = Pattern(20, 1);
    EXPECT_EQ(128u, m_pub.GetSize());
    EXPECT_EQ(type1Block(128, data), qvtest::RsaPublicOperation(k.n, k.e, Sign(data)));

    // A raw signature is the data right-aligned in a zeroed block of the modulus length.
    Bytes block(108, 0);
    block.insert(block.end(), data.begin(), data.end());
    EXPECT_EQ(block, qvtest::RsaPublicOperation(k.n, k.e, Sign(data, false)));
    Bytes tooLong(129, 1);
    Bytes out(128);
    CK_ULONG outLen = 128;
    EXPECT_FALSE(m_prv.SignRaw(tooLong.data(), 129, out.data(), &outLen));
    outLen = 127;  // no room for the signature
    EXPECT_FALSE(m_prv.SignRaw(data.data(), 20, out.data(), &outLen));
}

TEST_F(RsaKeyTest, Verifications) {
    const Bytes data = Pattern(20, 2);
    const Bytes sig = Sign(data);
    Bytes wrong = data;
    // Flips one bit and keeps the length, so this data can fail only on content, while the 19-byte
    // call below fails on length though its bytes all match.
    wrong[19] ^= 1;
    EXPECT_EQ(CKR_OK, m_pub.VerifyPKCS1(sig.data(), 128, data.data(), 20));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, m_pub.VerifyPKCS1(sig.data(), 128, data.data(), 19));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, m_pub.VerifyPKCS1(sig.data(), 128, wrong.data(), 20));
    const Bytes raw = Sign(data, false);
    EXPECT_EQ(CKR_GENERAL_ERROR, m_pub.VerifyPKCS1(raw.data(), 128, data.data(), 20));  // not of type 1

    // Leading zero bytes of both sides do not count.
    const Bytes shortData = {0x01, 0x02};
    // The public operation gives 126 zero bytes, then 01 02. Without its zeros 00 00 01 02
    // matches; 00 01 03 has the same two-byte length but another value, hence
    // CKR_SIGNATURE_INVALID; the 20 bytes differ in length, hence CKR_DATA_LEN_RANGE.
    const Bytes rawShort = Sign(shortData, false);
    const Bytes zeroed = {0x00, 0x00, 0x01, 0x02};
    EXPECT_EQ(CKR_OK, m_pub.VerifyRaw(rawShort.data(), 128, zeroed.data(), 4));
    const Bytes other = {0x00, 0x01, 0x03};
    EXPECT_EQ(CKR_SIGNATURE_INVALID, m_pub.VerifyRaw(rawShort.data(), 128, other.data(), 3));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, m_pub.VerifyRaw(rawShort.data(), 128, data.data(), 20));
}

TEST_F(RsaKeyTest, Recoveries) {
    const Bytes data = Pattern(20, 3);
    const Bytes sig = Sign(data);
    CK_ULONG len = 0;
    // A null buffer asks for the length only. With a buffer, len goes in as its capacity, so it
    // must be set again before each call.
    EXPECT_EQ(CKR_OK, m_pub.VerifyRecoverPKCS1(sig.data(), 128, nullptr, &len));
    EXPECT_EQ(20u, len);
    CK_BYTE one[1];
    len = 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, m_pub.VerifyRecoverPKCS1(sig.data(), 128, one, &len));
    Bytes out(20);
    len = 20;
    ASSERT_EQ(CKR_OK, m_pub.VerifyRecoverPKCS1(sig.data(), 128, out.data(), &len));
    EXPECT_EQ(data, out);

    // Recovery drops leading zeros, so the 3 bytes signed come back as 2 and a caller cannot tell
    // how many zeros the data began with.
    const Bytes rawSig = Sign(Bytes{0x00, 0x07, 0x08}, false);
    Bytes rawOut(128);
    len = 128;
    ASSERT_EQ(CKR_OK, m_pub.VerifyRecoverRaw(rawSig.data(), 128, rawOut.data(), &len));
    EXPECT_EQ((Bytes{0x07, 0x08}), Bytes(rawOut.begin(), rawOut.begin() + len));
    const Bytes garbage(128, 0xFF);  // above the modulus
    EXPECT_EQ(CKR_SIGNATURE_INVALID, m_pub.VerifyRecoverPKCS1(garbage.data(), 128, out.data(), &len));
}

// The recovered block must be the DigestInfo exactly: bytes after it would let a forger choose a block.
TEST_F(RsaKeyTest, DigestInfoChecks) {
    const Bytes msg = Pattern(50, 4);
    CK_BYTE digest[20];
    SHA1(msg.data(), msg.size(), digest);
    Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    info.insert(info.end(), digest, digest + 20);
    EXPECT_EQ(CKR_OK, m_pub.VerifySHA1WithRSA(Sign(info).data(), 128, msg.data(), CK_ULONG(msg.size())));
    // Still a well-formed type 1 block with the right digest in the right place: only the two
    // extra bytes at its end can give it away.
    Bytes trailing = info;
    trailing.push_back(0xDE);
    trailing.push_back(0xAD);
    EXPECT_EQ(CKR_SIGNATURE_INVALID,
              m_pub.VerifySHA1WithRSA(Sign(trailing).data(), 128, msg.data(), CK_ULONG(msg.size())));
    // A good SHA-1 signature must not pass as MD5 over the same message. The MD2 line signs raw,
    // so it gets the answer of a block that is not of type 1.
    EXPECT_EQ(CKR_SIGNATURE_INVALID, m_pub.VerifyMD5WithRSA(Sign(info).data(), 128, msg.data(), CK_ULONG(msg.size())));
    EXPECT_EQ(CKR_GENERAL_ERROR, m_pub.VerifyMD2WithRSA(Sign(info, false).data(), 128, msg.data(), 50));
}

TEST_F(RsaKeyTest, EncryptionRoundTrips) {
    const Numbers& k = *s_numbers;
    const Bytes data = Pattern(16, 5);
    Bytes cipher(128), plain(128);
    CK_ULONG cipherLen = 0, plainLen = 128;
    // cipherLen is 0 on entry and the call must still succeed, so it does not state the room: the
    // caller has to bring a buffer of 128 bytes.
    ASSERT_TRUE(m_pub.EncryptPKCS1(data.data(), 16, cipher.data(), &cipherLen));
    ASSERT_EQ(128u, cipherLen);
    ASSERT_TRUE(m_prv.DecryptPKCS1(cipher.data(), 128, plain.data(), &plainLen));
    EXPECT_EQ(data, Bytes(plain.begin(), plain.begin() + plainLen));

    // The round trip above would also pass if both sides shared a padding mistake, so the private
    // key must read OpenSSL's padding too.
    const Bytes fromOpenSsl = opensslEncryptPkcs1(k.n, k.e, data);
    plainLen = 128;
    ASSERT_TRUE(m_prv.DecryptPKCS1(fromOpenSsl.data(), 128, plain.data(), &plainLen));
    EXPECT_EQ(data, Bytes(plain.begin(), plain.begin() + plainLen));

    Bytes block = Pattern(128, 6);
    // A zero top byte keeps the block below the 1024-bit modulus, as a raw operation requires.
    // Without padding the ciphertext is the same each time, so it can be compared with OpenSSL's.
    block[0] = 0;
    ASSERT_TRUE(m_pub.Encrypt(block.data(), 128, cipher.data(), &cipherLen));
    EXPECT_EQ(qvtest::RsaPublicOperation(k.n, k.e, block), cipher);
    plainLen = 128;
    ASSERT_TRUE(m_prv.DecryptRaw(cipher.data(), 128, plain.data(), &plainLen));
    // DecryptRaw keeps the leading zero and returns all 128 bytes, where VerifyRecoverRaw strips
    // it.
    EXPECT_EQ(block, plain);
    EXPECT_FALSE(m_pub.EncryptRaw(block.data(), 100, cipher.data(), &cipherLen));  // not one block
    EXPECT_FALSE(m_pub.EncryptRaw(block.data(), 128, cipher.data(), nullptr));
}

// A key known by its modulus and exponents alone (no factors) computes with d.
TEST_F(RsaKeyTest, KeyWithoutFactors) {
    const Numbers& k = *s_numbers;
    CP11Obj_RSAPrvKey bare(kSlotId, 0xFF);
    ASSERT_EQ(CKR_OK, bare.FillDefaultTemplate());
    set(bare, CKA_MODULUS, k.n);
    set(bare, CKA_PUBLIC_EXPONENT, k.e);
    set(bare, CKA_PRIVATE_EXPONENT, k.d);
    // Loaded for CKM_RSA_X_509 and then used for a PKCS#1 signature: the mechanism given at load
    // does not fix the padding of later calls.
    CK_MECHANISM mech = {CKM_RSA_X_509, nullptr, 0};
    ASSERT_EQ(CKR_OK, bare.UpdateInternalKey(&mech));
    const Bytes data = Pattern(20, 7);
    Bytes sig(128);
    CK_ULONG len = 128;
    ASSERT_TRUE(bare.SignPKCS1(data.data(), 20, sig.data(), &len));
    EXPECT_EQ(type1Block(128, data), qvtest::RsaPublicOperation(k.n, k.e, sig));

    // Without a private exponent nothing is signed.
    CP11Obj_RSAPrvKey empty(kSlotId, 0xFF);
    ASSERT_EQ(CKR_OK, empty.FillDefaultTemplate());
    set(empty, CKA_MODULUS, k.n);
    set(empty, CKA_PUBLIC_EXPONENT, k.e);
    // Loading succeeds without a private exponent; the lack shows only when the key is asked to
    // sign.
    ASSERT_EQ(CKR_OK, empty.UpdateInternalKey(&mech));
    len = 128;
    EXPECT_FALSE(empty.SignPKCS1(data.data(), 20, sig.data(), &len));
}

TEST_F(RsaKeyTest, MechanismsAndKeyChecks) {
    CK_MECHANISM aes = {CKM_AES_ECB, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, m_pub.UpdateInternalKey(&aes));
    EXPECT_EQ(CKR_MECHANISM_INVALID, m_prv.UpdateInternalKey(&aes));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_pub.UpdateInternalKey(nullptr));
    CK_ULONG size = 0;
    // The block size is the modulus length even for the AES mechanism that loading has just
    // refused.
    EXPECT_EQ(CKR_OK, m_prv.GetBlockSize(&aes, &size));
    EXPECT_EQ(128u, size);

    // A public key held on the token must carry its exponent.
    CP11Obj_RSAPubKey noExponent(kSlotId, 0xFF);
    ASSERT_EQ(CKR_OK, noExponent.FillDefaultTemplate());
    const CK_BBOOL yes = CK_TRUE;
    // The token row comes first so that tmpl + 1 can pass the modulus alone: the session key lacks
    // the exponent as well, yet is accepted because it is not held on the token.
    const CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                                 {CKA_MODULUS, s_numbers->n.data(), CK_ULONG(s_numbers->n.size())}};
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, noExponent.ApplyTemplate(tmpl, 2));
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, noExponent.CheckKeyValue());
    CP11Obj_RSAPubKey session(kSlotId, 0xFF);
    ASSERT_EQ(CKR_OK, session.FillDefaultTemplate());
    EXPECT_EQ(CKR_OK, session.ApplyTemplate(tmpl + 1, 1));
    EXPECT_EQ(CKR_OK, m_prv.CheckKeyValue());
}

TEST_F(RsaKeyTest, KeyIndex) {
    m_prv.SetKeyIndex(3);
    EXPECT_EQ(3, m_prv.GetKeyIndex());
    EXPECT_EQ(Bytes{3}, ValueOf(m_prv, CKA_KEY_INDEX));
    m_prv.SetKeyIndex(5);
    EXPECT_EQ(5, m_prv.GetKeyIndex());
    EXPECT_EQ(Bytes{3}, ValueOf(m_prv, CKA_KEY_INDEX));  // set once, from "none"
}

TEST_F(RsaKeyTest, ContainerIndexByUsage) {
    struct Case {
        const char* name;
        CP11AsymKeyObj* key;
        CK_ATTRIBUTE_TYPE flag;
        Bytes value;
        CK_ULONG index;
    };
    // Each row overwrites the flag on the fixture's key, so the rows do not depend on their order.
    // A set flag gives 1 for the public and 2 for the private key; a cleared one gives 3 more, 4
    // and 5. The two-byte flag gives 0 although its first byte is 1.
    const Case cases[] = {
        {"public, encrypt", &m_pub, CKA_ENCRYPT, Bytes{1}, 1},
        {"public, no encrypt", &m_pub, CKA_ENCRYPT, Bytes{0}, 4},
        {"public, flag of 2 bytes", &m_pub, CKA_ENCRYPT, Bytes{1, 0}, 0},
        {"private, decrypt", &m_prv, CKA_DECRYPT, Bytes{1}, 2},
        {"private, no decrypt", &m_prv, CKA_DECRYPT, Bytes{0}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set(*c.key, c.flag, c.value);
        EXPECT_EQ(c.index, c.key->GetObjIndexInCtn());
    }
}

// Exponents that are even, below 3 or wider than 8 bytes are refused; the key keeps an RSA structure.
TEST_F(RsaKeyTest, GenerationRefusesBadExponents) {
    struct Case {
        const char* name;
        Bytes exponent;
    };
    // 01 00 00 is 65536, wide enough but even. The nine-byte value is 2^64 + 1, odd and above 3,
    // so only its width can be the reason to refuse it.
    const Case cases[] = {
        {"even", Bytes{0x01, 0x00, 0x00}}, {"one", Bytes{0x01}}, {"zero", Bytes{0x00}},
        {"nine bytes", Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}}, {"empty", Bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CP11Obj_RSAPrvKey key(kSlotId, 0xFF);
        EXPECT_FALSE(key.GenerateRSAKey(1024, c.exponent.data(), CK_ULONG(c.exponent.size())));
        EXPECT_NE(nullptr, key.GetRSA());
        CK_BYTE* n = nullptr;
        CK_ULONG len = 0;
        EXPECT_FALSE(key.GetModulus(&n, &len));
    }
    CP11Obj_RSAPrvKey three(kSlotId, 0xFF);
    const CK_BYTE e3 = 3;
    EXPECT_TRUE(three.GenerateRSAKey(512, &e3, 1));
}

TEST_F(RsaKeyTest, PrivateOperationsNeedTheSlot) {
    // kSlotId + 1 is not in the registry. Loading still answers CKR_OK, with no slot and no
    // numbers set, so the failure shows only in the operations.
    CP11Obj_RSAPrvKey lost(kSlotId + 1, 0xFF);
    ASSERT_EQ(CKR_OK, lost.FillDefaultTemplate());
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(CKR_OK, lost.UpdateInternalKey(&mech));
    const Bytes data = Pattern(20, 8);
    Bytes out(128);
    CK_ULONG len = 128;
    EXPECT_FALSE(lost.SignPKCS1(data.data(), 20, out.data(), &len));
    EXPECT_FALSE(lost.SignRaw(data.data(), 20, out.data(), &len));
    EXPECT_FALSE(lost.DecryptRaw(data.data(), 20, out.data(), &len));
    EXPECT_FALSE(lost.ImportWrappedKey(CKK_SSF33, out.data(), 128));
}

// A key held in a token key file computes there.
class RsaTokenKeyTest : public objtest::TokenSlotTest {};

TEST_F(RsaTokenKeyTest, PrivateOperationsOnTheToken) {
    LogInUser();
    Bytes n, e;
    // Makes the key pair in key file 2 and gives back its public half, which is all the test has
    // for checking the results.
    GenerateRsaKeyFile(2, n, e);

    CP11Obj_RSAPrvKey key(objtest::kSlotId, 0xFF);
    ASSERT_EQ(CKR_OK, key.FillDefaultTemplate());
    const CK_BBOOL yes = CK_TRUE;
    // Of the key's numbers only the modulus is set. A host key without a private exponent signs
    // nothing, as KeyWithoutFactors shows, so a good signature below must come from the token.
    const CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                                 {CKA_MODULUS, const_cast<CK_BYTE*>(n.data()), CK_ULONG(n.size())}};
    ASSERT_EQ(CKR_OK, key.ApplyTemplate(tmpl, 2));
    // Must name the key file generated above and be set before the operations, since it ties the
    // object to its key on the token.
    key.SetKeyIndex(2);
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, key.UpdateInternalKey(&mech));

    const Bytes data = Pattern(20, 9);
    Bytes sig(128);
    CK_ULONG len = 128;
    ASSERT_TRUE(key.SignPKCS1(data.data(), 20, sig.data(), &len));
    ASSERT_EQ(128u, len);
    EXPECT_EQ(type1Block(128, data), qvtest::RsaPublicOperation(n, e, sig));
    len = 128;
    ASSERT_TRUE(key.SignRaw(data.data(), 20, sig.data(), &len));
    Bytes block(108, 0);
    block.insert(block.end(), data.begin(), data.end());
    EXPECT_EQ(block, qvtest::RsaPublicOperation(n, e, sig));

    const Bytes secret = Pattern(16, 10);
    const Bytes wrapped = opensslEncryptPkcs1(n, e, secret);
    Bytes plain(128);
    len = 128;
    ASSERT_TRUE(key.DecryptPKCS1(wrapped.data(), 128, plain.data(), &len));
    EXPECT_EQ(secret, Bytes(plain.begin(), plain.begin() + len));
    len = 128;
    ASSERT_TRUE(key.DecryptRaw(wrapped.data(), 128, plain.data(), &len));
    // DecryptRaw returns the padded block; the public operation must turn it back into the wrapped
    // bytes, which checks it without knowing the random padding.
    EXPECT_EQ(wrapped, qvtest::RsaPublicOperation(n, e, Bytes(plain.begin(), plain.begin() + len)));

    // The same wrapped secret goes in twice and only the key type differs, so the refusal of
    // CKK_AES comes from the type.
    EXPECT_TRUE(key.ImportWrappedKey(CKK_SSF33, wrapped.data(), 128));
    EXPECT_FALSE(key.ImportWrappedKey(CKK_AES, wrapped.data(), 128));
}

}  // namespace
