// Key generation of a slot against the virtual token: RSA pairs on the token and in software, SM2 pairs on the
// token, secret keys, the key files they take, and what is left after each way a generation can fail.
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "keygen_fixture.h"
#include "model/fs_model.h"
#include "object/obj_classes.h"
#include "pkcs11/session.h"
#include "test_support/hex.h"

using namespace storetest;
using namespace keygentest;
using vtoken::model::kSampleAppPath;

namespace {

CK_MECHANISM kRsaPairGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
CK_MECHANISM kSm2PairGen = {CKM_SM2_KEY_PAIR_GEN, nullptr, 0};

struct Pair {
    CK_RV rv = CKR_GENERAL_ERROR;
    CK_OBJECT_HANDLE pub = 0xEEEE, prv = 0xEEEE;
};

class KeygenTest : public slottest::SlotTest {
protected:
    KeygenTest() : m_session(kSlotId) { m_session.SetState(SessionStateWord::kRWUser); }

    // A token with the image's key files (three RSA, three SM2), a slot on it with the user logged in.
    void Open(const TokenState& state = StoreImage()) {
        SlotTest::Open(state);
        ASSERT_EQ(CKR_OK, LogInUser());
        Mark();
    }
    // What later checks look at begins here: the trace and the events.
    void Mark() {
        token().ClearTrace();
        m_mark = Events().size();
    }
    std::string KeyGenEvents() const { return EventCodes(Events(), m_mark, true); }
    std::string AllEvents() const { return EventCodes(Events(), m_mark, false); }

    // The cached object of the handle as its class, or null.
    template <class T = CP11ObjBase>
    T* Obj(CK_OBJECT_HANDLE handle) {
        return dynamic_cast<T*>(slot().GetObjectByHandle(handle));
    }

    // An attribute of a cached object; empty (and a failure) when no object has the handle.
    std::vector<uint8_t> Value(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
        const CP11ObjBase* obj = slot().GetObjectByHandle(handle);
        EXPECT_NE(nullptr, obj) << "no object " << handle;
        return obj ? ValueOf(*obj, type) : std::vector<uint8_t>();
    }

    Pair Generate(CK_MECHANISM* mechanism, Template& pub, Template& prv) {
        Pair p;
        p.rv = slot().GenerateKeyPair(mechanism, pub.data(), pub.size(), prv.data(), prv.size(), &p.pub, &p.prv,
                                      &m_session);
        return p;
    }
    Pair GenerateRsa(uint32_t bits = 512) {
        Template pub, prv;
        pub.Bool(CKA_TOKEN, true).U32(CKA_MODULUS_BITS, bits);
        return Generate(&kRsaPairGen, pub, prv);
    }
    Pair GenerateSm2() {
        Template pub, prv;
        return Generate(&kSm2PairGen, pub, prv);
    }

    // The failed generation left nothing: no handle, no cached object, no record on the token.
    void ExpectNothingLeft(const Pair& p) {
        EXPECT_EQ(0u, p.pub);
        EXPECT_EQ(0u, p.prv);
        EXPECT_TRUE(slot().GetObjMap().empty());
        const SavedStore saved = ReadSaved(Saved(token()));
        EXPECT_EQ("", saved.fault);
        EXPECT_TRUE(saved.records.empty());
    }

    CP11Session m_session;
    size_t m_mark = 0;
};

std::string Sha1Hex(const std::vector<uint8_t>& bytes) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(bytes.data(), bytes.size(), digest);
    return qvtest::ToHexDigits(digest, sizeof digest);
}

// ---------------------------------------------------------------------------------------------------------
// RSA pairs on the token

// What the templates make of a token pair: the role (and so the name's marker), where the name comes from,
// and the refusals that come before anything is sent.
TEST_F(KeygenTest, RsaTokenPairTemplates) {
    struct Case {
        const char* name;
        std::function<void(Template& pub, Template& prv)> fill;
        CK_RV rv;
        const char* marker;  // of the default name; null: the template's name stays
    };
    const Case cases[] = {
        {"default private key: exchange pair",
         [](Template& pub, Template&) { pub.Bool(CKA_TOKEN, true).U32(CKA_MODULUS_BITS, 512); }, CKR_OK, "<~1<~R"},
        {"decryption off: signing pair",
         [](Template& pub, Template& prv) {
             pub.Bool(CKA_TOKEN, true).U32(CKA_MODULUS_BITS, 512).Bool(CKA_ENCRYPT, false);
             prv.Bool(CKA_DECRYPT, false);
         },
         CKR_OK, "<~2<~R"},
        {"only the private template asks for the token",
         [](Template& pub, Template& prv) {
             pub.U32(CKA_MODULUS_BITS, 512);
             prv.Bool(CKA_TOKEN, true);
         },
         CKR_OK, "<~1<~R"},
        {"names from the templates",
         [](Template& pub, Template& prv) {
             pub.Bool(CKA_TOKEN, true).U32(CKA_MODULUS_BITS, 512).Text(CKA_CONTAINER_NAME, "holder<~1<~R");
             prv.Text(CKA_CONTAINER_NAME, "holder<~1<~R");
         },
         CKR_OK, nullptr},
        {"private key of type SM2",
         [](Template& pub, Template& prv) {
             pub.Bool(CKA_TOKEN, true).U32(CKA_MODULUS_BITS, 512);
             prv.U32(CKA_KEY_TYPE, CKK_SM2);
         },
         CKR_TEMPLATE_INCONSISTENT, nullptr},
        {"neither signing nor decryption",
         [](Template& pub, Template& prv) {
             pub.Bool(CKA_TOKEN, true).U32(CKA_MODULUS_BITS, 512);
             prv.Bool(CKA_SIGN, false).Bool(CKA_DECRYPT, false);
         },
         CKR_TEMPLATE_INCONSISTENT, nullptr},
        {"no modulus size", [](Template& pub, Template&) { pub.Bool(CKA_TOKEN, true); }, CKR_TEMPLATE_INCONSISTENT,
         nullptr},
        {"256 bits", [](Template& pub, Template&) { pub.Bool(CKA_TOKEN, true).U32(CKA_MODULUS_BITS, 256); },
         CKR_KEY_SIZE_RANGE, nullptr},
        {"4096 bits", [](Template& pub, Template&) { pub.Bool(CKA_TOKEN, true).U32(CKA_MODULUS_BITS, 4096); },
         CKR_KEY_SIZE_RANGE, nullptr},
        {"2^32 - 1 bits", [](Template& pub, Template&) { pub.Bool(CKA_TOKEN, true).U32(CKA_MODULUS_BITS, 0xFFFFFFFFu); },
         CKR_KEY_SIZE_RANGE, nullptr},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mark();
        Template pub, prv;
        c.fill(pub, prv);
        const size_t cached = slot().GetObjMap().size();  // the containers of the cases before
        const Pair p = Generate(&kRsaPairGen, pub, prv);
        ASSERT_EQ(c.rv, p.rv);
        if (c.rv != CKR_OK) {
            EXPECT_EQ(0u, p.pub + p.prv);
            EXPECT_TRUE(GenerationApdus(token()).empty());
            EXPECT_EQ("", KeyGenEvents());
            EXPECT_EQ(cached, slot().GetObjMap().size());
            continue;
        }
        EXPECT_EQ("262 263", KeyGenEvents());
        ASSERT_NE(nullptr, Obj(p.pub));
        ASSERT_NE(nullptr, Obj(p.prv));
        const CP11ObjBase& pubKey = *Obj(p.pub);
        const CP11ObjBase& prvKey = *Obj(p.prv);
        EXPECT_TRUE(pubKey.IsOnToken());
        EXPECT_TRUE(prvKey.IsOnToken());
        const std::vector<uint8_t> modulus = ValueOf(pubKey, CKA_MODULUS);
        EXPECT_EQ(64u, modulus.size());
        EXPECT_EQ(modulus, ValueOf(prvKey, CKA_MODULUS));
        EXPECT_EQ(ValueOf(pubKey, CKA_KEY_INDEX), ValueOf(prvKey, CKA_KEY_INDEX));
        EXPECT_EQ(std::vector<uint8_t>{1}, ValueOf(pubKey, CKA_LOCAL));
        const std::string name = c.marker ? Sha1Hex(modulus) + c.marker : "holder<~1<~R";
        EXPECT_EQ(name, TextOf(pubKey, CKA_CONTAINER_NAME));
        EXPECT_EQ(name, TextOf(prvKey, CKA_CONTAINER_NAME));
        // Both keys sit in the container the name names, in the entries of their role.
        CP11Obj_Container* container = slot().GetContainer(name, false);
        ASSERT_NE(nullptr, container);
        const bool signing = std::string(c.marker ? c.marker : "") == "<~2<~R";
        EXPECT_EQ(p.pub, container->GetCtnObjID(signing ? 4 : 1));
        EXPECT_EQ(p.prv, container->GetCtnObjID(signing ? 5 : 2));
        // The key file goes back for the next case.
        ASSERT_EQ(CKR_OK, slot().DestroyObject(p.pub, &m_session));
        ASSERT_EQ(CKR_OK, slot().DestroyObject(p.prv, &m_session));
    }
}

// The commands of a token generation, the name and numbers the pair takes from the token's answer, and a
// signature made on the token that OpenSSL accepts under the key read back.
TEST_F(KeygenTest, RsaTokenPairSignsForOpenSSL) {
    Open();
    const Pair p = GenerateRsa(1024);
    ASSERT_EQ(CKR_OK, p.rv);
    EXPECT_EQ((std::vector<std::string>{"00 22 01 B8 04 83 02 01 2A", "00 46 00 00 02 04 00", "80 E6 2A 01 00"}),
              GenerationApdus(token()));
    EXPECT_EQ("262 263", KeyGenEvents());

    ASSERT_NE(nullptr, Obj<CP11Obj_RSAPubKey>(p.pub));
    ASSERT_NE(nullptr, Obj<CP11Obj_RSAPrvKey>(p.prv));
    CP11Obj_RSAPubKey& pub = *Obj<CP11Obj_RSAPubKey>(p.pub);
    CP11Obj_RSAPrvKey& prv = *Obj<CP11Obj_RSAPrvKey>(p.prv);
    const std::vector<uint8_t> n = ValueOf(pub, CKA_MODULUS), e = ValueOf(pub, CKA_PUBLIC_EXPONENT);
    ASSERT_EQ(128u, n.size());
    EXPECT_EQ(qvtest::FromHex("01 00 01"), e);
    EXPECT_EQ(e, ValueOf(prv, CKA_PUBLIC_EXPONENT));
    EXPECT_EQ(std::vector<uint8_t>{1}, ValueOf(prv, CKA_KEY_INDEX));
    // 40 upper-case hex digits and the marker, without terminator.
    const std::vector<uint8_t> name = ValueOf(prv, CKA_CONTAINER_NAME);
    EXPECT_EQ(46u, name.size());
    EXPECT_EQ(Sha1Hex(n) + "<~1<~R", std::string(name.begin(), name.end()));

    const std::vector<uint8_t> data = qvtest::FromHex("30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14 A9 99 3E 36");
    std::vector<uint8_t> sig(128);
    CK_ULONG sigLen = CK_ULONG(sig.size());
    ASSERT_TRUE(prv.SignPKCS1(data.data(), CK_ULONG(data.size()), sig.data(), &sigLen));
    sig.resize(sigLen);
    EXPECT_TRUE(RsaSignatureVerifies(n, e, data, sig));
    sig[5] ^= 1;
    EXPECT_FALSE(RsaSignatureVerifies(n, e, data, sig));

    // The pair is on the token for every process: a fresh slot loads both keys.
    std::unique_ptr<SlotView> other = OtherProcess();
    ASSERT_EQ(CKR_OK, other->slot().RefreshObj(true));
    ASSERT_NE(nullptr, other->slot().GetObjectByHandle(p.pub));
    ASSERT_NE(nullptr, other->slot().GetObjectByHandle(p.prv));
    EXPECT_EQ(n, ValueOf(*other->slot().GetObjectByHandle(p.prv), CKA_MODULUS));
}

// ---------------------------------------------------------------------------------------------------------
// RSA pairs in software

bool SameBn(const BIGNUM* a, const BIGNUM* b) { return BN_cmp(a, b) == 0; }

// Two session templates: the pair is made on the host, without a word to the token, and OpenSSL finds its
// numbers consistent.
TEST_F(KeygenTest, SoftwareRsaPairIsConsistent) {
    Open();
    struct Case {
        const char* name;
        std::vector<uint8_t> exponent;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"exponent left empty", {}, {0x01, 0x00, 0x01}},
        {"exponent 3", {0x03}, {0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mark();
        Template pub, prv;
        pub.U32(CKA_MODULUS_BITS, 1024).Bytes(CKA_PUBLIC_EXPONENT, c.exponent);
        const Pair p = Generate(&kRsaPairGen, pub, prv);
        ASSERT_EQ(CKR_OK, p.rv);
        EXPECT_TRUE(token().Apdus().empty());
        EXPECT_EQ("", AllEvents());
        EXPECT_GE(p.pub, CSlot::kFirstSessionObjHandle);
        EXPECT_GE(p.prv, CSlot::kFirstSessionObjHandle);
        ASSERT_NE(nullptr, Obj(p.pub));
        ASSERT_NE(nullptr, Obj(p.prv));
        const CP11ObjBase& pubKey = *Obj(p.pub);
        const CP11ObjBase& prvKey = *Obj(p.prv);
        EXPECT_FALSE(pubKey.IsOnToken());
        EXPECT_EQ(m_session.GetHandle(), prvKey.GetSessionHandle());
        EXPECT_EQ(c.expected, ValueOf(pubKey, CKA_PUBLIC_EXPONENT));

        BN_CTX* ctx = BN_CTX_new();
        auto bn = [&](const CP11ObjBase& key, CK_ATTRIBUTE_TYPE type) {
            const std::vector<uint8_t> v = ValueOf(key, type);
            return BN_bin2bn(v.data(), int(v.size()), BN_CTX_get(ctx));
        };
        BN_CTX_start(ctx);
        BIGNUM *n = bn(pubKey, CKA_MODULUS), *e = bn(pubKey, CKA_PUBLIC_EXPONENT);
        BIGNUM *d = bn(prvKey, CKA_PRIVATE_EXPONENT), *p1 = bn(prvKey, CKA_PRIME_1), *q = bn(prvKey, CKA_PRIME_2);
        BIGNUM *dp = bn(prvKey, CKA_EXPONENT_1), *dq = bn(prvKey, CKA_EXPONENT_2), *qinv = bn(prvKey, CKA_COEFFICIENT);
        BIGNUM *t = BN_CTX_get(ctx), *pm1 = BN_CTX_get(ctx), *qm1 = BN_CTX_get(ctx);
        EXPECT_EQ(1024, BN_num_bits(n));
        EXPECT_EQ(ValueOf(pubKey, CKA_MODULUS), ValueOf(prvKey, CKA_MODULUS));
        BN_mul(t, p1, q, ctx);
        EXPECT_TRUE(SameBn(n, t));
        BN_sub(pm1, p1, BN_value_one());
        BN_sub(qm1, q, BN_value_one());
        BN_mod(t, d, pm1, ctx);
        EXPECT_TRUE(SameBn(dp, t));
        BN_mod(t, d, qm1, ctx);
        EXPECT_TRUE(SameBn(dq, t));
        BN_mod_mul(t, e, dp, pm1, ctx);
        EXPECT_TRUE(BN_is_one(t));
        BN_mod_mul(t, e, dq, qm1, ctx);
        EXPECT_TRUE(BN_is_one(t));
        BN_mod_mul(t, qinv, q, p1, ctx);
        EXPECT_TRUE(BN_is_one(t));
        BN_CTX_end(ctx);
        BN_CTX_free(ctx);
    }
    // The software pair keeps to the sizes the token makes.
    Template pub, prv;
    pub.U32(CKA_MODULUS_BITS, 100);
    const Pair small = Generate(&kRsaPairGen, pub, prv);
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, small.rv);
    EXPECT_EQ(0u, small.pub + small.prv);
}

// ---------------------------------------------------------------------------------------------------------
// SM2 pairs

// The usage byte from the flags, the commands that carry it with the key file, and the point that both keys
// take from the token.
TEST_F(KeygenTest, Sm2PairUsageAndPoint) {
    struct Case {
        const char* name;
        std::function<void(Template& prv)> fill;
        const char* usage;
    };
    const Case cases[] = {
        {"default: signing", [](Template&) {}, "19"},
        {"signing off: encryption", [](Template& prv) { prv.Bool(CKA_SIGN, false); }, "1A"},
        {"neither", [](Template& prv) { prv.Bool(CKA_SIGN, false).Bool(CKA_DECRYPT, false); }, "18"},
    };
    Open();
    uint8_t keyFile = 4;  // the image's SM2 key files are 4, 5 and 6
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mark();
        Template pub, prv;
        c.fill(prv);
        const Pair p = Generate(&kSm2PairGen, pub, prv);
        ASSERT_EQ(CKR_OK, p.rv);
        const std::string file = qvtest::ToHex(&keyFile, 1);
        EXPECT_EQ((std::vector<std::string>{"00 22 01 B8 04 83 02 " + file + " " + c.usage, "00 46 00 01 02 01 00",
                                            "80 E6 " + std::string(c.usage) + " " + file + " 40"}),
                  GenerationApdus(token()));
        EXPECT_EQ("262 263", KeyGenEvents());
        vtoken::model::Sm2KeyFile key;
        ASSERT_TRUE(vtoken::model::LoadSm2Key(Saved(token()), kSampleAppPath, keyFile, key));
        std::vector<uint8_t> point(key.x, key.x + 32);
        point.insert(point.end(), key.y, key.y + 32);
        EXPECT_EQ(point, Value(p.pub, CKA_MODULUS));
        EXPECT_EQ(point, Value(p.prv, CKA_MODULUS));
        EXPECT_EQ(std::vector<uint8_t>{keyFile}, Value(p.prv, CKA_KEY_INDEX));
        // No name is made for an SM2 pair.
        EXPECT_TRUE(Value(p.pub, CKA_CONTAINER_NAME).empty());
        ++keyFile;
    }
}

// A signature of the token's private key that OpenSSL's SM2 accepts, and data enciphered with the public key
// object that the token deciphers.
TEST_F(KeygenTest, Sm2PairSignsAndDeciphersOnTheToken) {
    Open();
    const Pair p = GenerateSm2();
    ASSERT_EQ(CKR_OK, p.rv);
    ASSERT_NE(nullptr, Obj<CP11Obj_SM2PubKey>(p.pub));
    ASSERT_NE(nullptr, Obj<CP11Obj_SM2PrvKey>(p.prv));
    CP11Obj_SM2PubKey& pub = *Obj<CP11Obj_SM2PubKey>(p.pub);
    CP11Obj_SM2PrvKey& prv = *Obj<CP11Obj_SM2PrvKey>(p.prv);
    const std::vector<uint8_t> point = ValueOf(pub, CKA_MODULUS);
    ASSERT_EQ(64u, point.size());

    const std::vector<uint8_t> message = qvtest::FromHex("6D 65 73 73 61 67 65 20 64 69 67 65 73 74");
    const std::vector<uint8_t> e = qvtest::Sm2E(point.data(), message);
    uint8_t blob[128];
    CK_ULONG blobLen = sizeof blob;
    ASSERT_TRUE(prv.Sign(e.data(), CK_ULONG(e.size()), blob, &blobLen));
    EXPECT_EQ(128u, blobLen);
    uint8_t rs[64];
    std::memcpy(rs, blob + 32, 32);
    std::memcpy(rs + 32, blob + 96, 32);
    EXPECT_TRUE(vtoken::model::Sm2VerifyDigest(point.data(), point.data() + 32, e.data(), e.size(), rs));

    const std::vector<uint8_t> secret = qvtest::FromHex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 42");
    std::vector<uint8_t> cipher(CP11Obj_SM2PubKey::kCipherBlobHeader + secret.size());
    CK_ULONG cipherLen = CK_ULONG(cipher.size());
    ASSERT_EQ(CKR_OK, pub.Encrypt(secret.data(), CK_ULONG(secret.size()), cipher.data(), &cipherLen));
    std::vector<uint8_t> plain(64);
    CK_ULONG plainLen = CK_ULONG(plain.size());
    ASSERT_EQ(CKR_OK, prv.Decrypt(cipher.data(), cipherLen, plain.data(), &plainLen));
    plain.resize(plainLen);
    EXPECT_EQ(secret, plain);
}

TEST_F(KeygenTest, Sm2Refusals) {
    struct Case {
        const char* name;
        std::function<void(Template& pub, Template& prv)> fill;
        CK_RV rv;
    };
    const Case cases[] = {
        {"session public key", [](Template& pub, Template&) { pub.Bool(CKA_TOKEN, false); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"session private key", [](Template&, Template& prv) { prv.Bool(CKA_TOKEN, false); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"private key of type RSA", [](Template&, Template& prv) { prv.U32(CKA_KEY_TYPE, CKK_RSA); },
         CKR_TEMPLATE_INCONSISTENT},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Template pub, prv;
        c.fill(pub, prv);
        const Pair p = Generate(&kSm2PairGen, pub, prv);
        EXPECT_EQ(c.rv, p.rv);
        EXPECT_EQ(0u, p.pub + p.prv);
    }
    CK_MECHANISM other = {CKM_RSA_PKCS, nullptr, 0};
    Template pub, prv;
    EXPECT_EQ(CKR_MECHANISM_INVALID, Generate(&other, pub, prv).rv);
    EXPECT_TRUE(token().Apdus().empty());
    EXPECT_EQ("", AllEvents());
    EXPECT_TRUE(slot().GetObjMap().empty());
}

// ---------------------------------------------------------------------------------------------------------
// Failures

// A 512-bit RSA key pair as the token stores it (DER RSAPrivateKey), made by OpenSSL.
std::vector<uint8_t> SmallRsaKeyDer() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(512));
    unsigned char* der = nullptr;
    const int n = key ? i2d_PrivateKey(key, &der) : 0;
    std::vector<uint8_t> out;
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return out;
}

// The public key's record and directory are written; the private key's record is not.
void RefuseSecondRecord(vtoken::VToken& token) {
    vtoken::FaultSpec refuse;
    refuse.value = 0x6A84;
    refuse.match = "80 D6";
    refuse.skip = 2;
    token.Inject(refuse);
}

// Every way the token can let a generation down: the failure reaches the caller after the failure event,
// nothing of the pair is left, and the next generation works.
TEST_F(KeygenTest, GenerationFailuresLeaveNothing) {
    struct Case {
        const char* name;
        CK_MECHANISM* mechanism;
        std::function<void(vtoken::VToken&)> fault;
        const char* events;
    };
    const Case cases[] = {
        {"RSA generation refused", &kRsaPairGen, [](vtoken::VToken& t) { t.AnswerNext(0x6A84, "00 46"); },
         "262 264"},
        {"RSA read-back cut short", &kRsaPairGen, [](vtoken::VToken& t) { t.ShortReply(1, "80 E6"); }, "262 264"},
        {"RSA read-back of a modulus of another size", &kRsaPairGen,
         [](vtoken::VToken& t) {
             // The token answers the generation without making a pair, and its key file holds a 512-bit key.
             t.SetRecord("rsa/" + std::string(kSampleAppPath) + "/01", SmallRsaKeyDer());
             t.AnswerNext(0x9000, "00 46");
         },
         "262 264"},
        {"SM2 generation refused", &kSm2PairGen, [](vtoken::VToken& t) { t.AnswerNext(0x6A80, "00 46"); },
         "262 264"},
        {"SM2 read-back cut short", &kSm2PairGen, [](vtoken::VToken& t) { t.ShortReply(1, "80 E6"); }, "262 264"},
        {"SM2 point with bytes too many", &kSm2PairGen, [](vtoken::VToken& t) { t.OverlongReply(8, "80 E6"); },
         "262 264"},
        {"store refuses the private RSA key's record after the public one's", &kRsaPairGen, RefuseSecondRecord,
         "262 263"},
        {"store refuses the private SM2 key's record after the public one's", &kSm2PairGen, RefuseSecondRecord,
         "262 263"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        c.fault(token());
        Template pub, prv;
        if (c.mechanism == &kRsaPairGen) pub.Bool(CKA_TOKEN, true).U32(CKA_MODULUS_BITS, 768);
        const Pair p = Generate(c.mechanism, pub, prv);
        EXPECT_NE(CKR_OK, p.rv);
        EXPECT_EQ(c.events, KeyGenEvents());
        ExpectNothingLeft(p);
        token().ClearFaults();
        const Pair again = Generate(c.mechanism, pub, prv);
        EXPECT_EQ(CKR_OK, again.rv);
    }
}

// A store write that fails after the token made the pair: the store's own failure follows the success of the
// generation, and its result is the caller's.
TEST_F(KeygenTest, StoreWriteFailureIsTheResult) {
    Open();
    token().AnswerNext(0x6A84, "80 D6");
    const Pair p = GenerateSm2();
    EXPECT_EQ(CKR_DEVICE_MEMORY, p.rv);
    EXPECT_EQ("262 263 259 261", AllEvents());
    ExpectNothingLeft(p);
    EXPECT_EQ(CKR_OK, GenerateSm2().rv);
}

// The token goes mid-generation: the failure event, no pair; back on the bus, the next generation works.
TEST_F(KeygenTest, TokenPulledMidGeneration) {
    Open();
    token().PullMidExchange("00 46");
    const Pair p = GenerateRsa();
    EXPECT_NE(CKR_OK, p.rv);
    EXPECT_EQ("262 264", KeyGenEvents());
    EXPECT_EQ(0u, p.pub + p.prv);
    EXPECT_TRUE(slot().GetObjMap().empty());
    const TokenState left = Saved(token());
    EXPECT_TRUE(ReadSaved(left).records.empty());

    Open(left);
    EXPECT_EQ(CKR_OK, GenerateRsa().rv);
}

// ---------------------------------------------------------------------------------------------------------
// Key files

TEST_F(KeygenTest, NoFreeKeyFileStopsBeforeTheToken) {
    TokenState state = StoreImage();
    state.records["cfg/key-file-list"] = {};
    Open(state);
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, GenerateRsa().rv);
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, GenerateSm2().rv);
    CK_BYTE index = 0xEE;
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, slot().GetKeyIndexByTag(&index, 0x19));
    EXPECT_EQ(0xEE, index);
    EXPECT_TRUE(GenerationApdus(token()).empty());
    EXPECT_EQ("", AllEvents());

    // A slot bound to the token without a store (as a device's default slot) has no key files at all.
    CSlot bare(kSlotId + 1, "bare");
    ASSERT_EQ(CKR_OK, bare.Initialize(&driver()));
    Template pub, prv;
    pub.Bool(CKA_TOKEN, true).U32(CKA_MODULUS_BITS, 512);
    CK_OBJECT_HANDLE hPub = 1, hPrv = 1;
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, bare.GenerateKeyPair(&kRsaPairGen, pub.data(), pub.size(), prv.data(),
                                                             prv.size(), &hPub, &hPrv, &m_session));
    EXPECT_EQ(0u, hPub + hPrv);
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, bare.GetFreeSM2KeyIndex(&index, 0x19));
    EXPECT_EQ(CKR_OK, bare.GetKeyIndexByTag(&index, 0x19));
    EXPECT_EQ(0x1F, index);
    CK_MECHANISM aes = {CKM_AES_KEY_GEN, nullptr, 0};
    Template onToken;
    onToken.Bool(CKA_TOKEN, true);
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, bare.GenerateKey(&aes, onToken.data(), onToken.size(), &key, &m_session));
    EXPECT_TRUE(GenerationApdus(token()).empty());
    bare.Initialize(nullptr);
}

// A pair's key file stays taken while either key names it; once both are gone it is handed out again.
TEST_F(KeygenTest, KeyFileOfADestroyedPair) {
    Open();
    const Pair first = GenerateRsa();
    ASSERT_EQ(CKR_OK, first.rv);
    EXPECT_EQ(std::vector<uint8_t>{1}, Value(first.prv, CKA_KEY_INDEX));
    ASSERT_EQ(CKR_OK, slot().DestroyObject(first.prv, &m_session));
    const Pair second = GenerateRsa();
    ASSERT_EQ(CKR_OK, second.rv);
    EXPECT_EQ(std::vector<uint8_t>{2}, Value(second.prv, CKA_KEY_INDEX));
    ASSERT_EQ(CKR_OK, slot().DestroyObject(first.pub, &m_session));
    const Pair third = GenerateRsa();
    ASSERT_EQ(CKR_OK, third.rv);
    EXPECT_EQ(std::vector<uint8_t>{1}, Value(third.prv, CKA_KEY_INDEX));
}

// ---------------------------------------------------------------------------------------------------------
// Secret keys

CK_RV GenerateSecret(CSlot& slot, CK_MECHANISM_TYPE type, Template& tmpl, CP11Session* session, CK_OBJECT_HANDLE* key) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    return slot.GenerateKey(&mechanism, tmpl.data(), tmpl.size(), key, session);
}

TEST_F(KeygenTest, SecretKeyTypesAndLengths) {
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        size_t length;
    };
    const Case defaults[] = {
        {CKM_RC2_KEY_GEN, CKK_RC2, 8},      {CKM_RC4_KEY_GEN, CKK_RC4, 8},
        {CKM_DES_KEY_GEN, CKK_DES, 8},      {CKM_DES3_KEY_GEN, CKK_DES3, 24},
        {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 8}, {CKM_AES_KEY_GEN, CKK_AES, 16},
        {CKM_SSF33_KEY_GEN, CKK_SSF33, 16}, {CKM_SCB2_KEY_GEN, CKK_SCB2, 16},
        {CKM_SMS4_KEY_GEN, CKK_SMS4, 16},
    };
    Open();
    for (const Case& c : defaults) {
        SCOPED_TRACE(c.mechanism);
        Template none;
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(CKR_OK, GenerateSecret(slot(), c.mechanism, none, &m_session, &handle));
        EXPECT_GE(handle, CSlot::kFirstSessionObjHandle);
        ASSERT_NE(nullptr, Obj(handle));
        const CP11ObjBase& key = *Obj(handle);
        EXPECT_EQ(c.length, ValueOf(key, CKA_VALUE).size());
        EXPECT_EQ(c.keyType, key.GetAttr(CKA_KEY_TYPE)->GetULong());
        EXPECT_EQ(CK_ULONG(CKO_SECRET_KEY), key.GetAttr(CKA_CLASS)->GetULong());
    }

    const Case asked[] = {
        {CKM_AES_KEY_GEN, CKK_AES, 32}, {CKM_AES_KEY_GEN, CKK_AES, 24}, {CKM_GENERIC_SECRET_KEY_GEN, 0, 256},
        {CKM_RC4_KEY_GEN, 0, 1},
    };
    for (const Case& c : asked) {
        SCOPED_TRACE(c.length);
        Template tmpl;
        tmpl.U32(CKA_VALUE_LEN, uint32_t(c.length));
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(CKR_OK, GenerateSecret(slot(), c.mechanism, tmpl, &m_session, &handle));
        EXPECT_EQ(c.length, Value(handle, CKA_VALUE).size());
    }

    // Refused before a key is made: nothing is listed.
    struct Refusal {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        int64_t length;  // -1: no CKA_VALUE_LEN
        CK_RV rv;
    };
    const Refusal refusals[] = {
        {"AES of 0 bytes", CKM_AES_KEY_GEN, 0, CKR_KEY_SIZE_RANGE},
        {"AES of 20 bytes", CKM_AES_KEY_GEN, 20, CKR_KEY_SIZE_RANGE},
        {"DES of 16 bytes", CKM_DES_KEY_GEN, 16, CKR_KEY_SIZE_RANGE},
        {"triple DES of 16 bytes", CKM_DES3_KEY_GEN, 16, CKR_KEY_SIZE_RANGE},
        {"SMS4 of 32 bytes", CKM_SMS4_KEY_GEN, 32, CKR_KEY_SIZE_RANGE},
        {"generic of 257 bytes", CKM_GENERIC_SECRET_KEY_GEN, 257, CKR_KEY_SIZE_RANGE},
        {"RC4 of 2^32 - 1 bytes", CKM_RC4_KEY_GEN, 0xFFFFFFFF, CKR_KEY_SIZE_RANGE},
        {"two-key triple DES", CKM_DES2_KEY_GEN, -1, CKR_ATTRIBUTE_TYPE_INVALID},
        {"RSA mechanism", CKM_RSA_PKCS_KEY_PAIR_GEN, -1, CKR_MECHANISM_INVALID},
    };
    const size_t listed = slot().GetObjMap().size();
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        Template tmpl;
        if (r.length >= 0) tmpl.U32(CKA_VALUE_LEN, uint32_t(r.length));
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(r.rv, GenerateSecret(slot(), r.mechanism, tmpl, &m_session, &handle));
        EXPECT_EQ(0u, handle);
    }
    CK_OBJECT_HANDLE handle = 0;
    Template none;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, slot().GenerateKey(nullptr, none.data(), none.size(), &handle, &m_session));
    EXPECT_EQ(listed, slot().GetObjMap().size());
    EXPECT_TRUE(token().Apdus().empty());
}

TEST_F(KeygenTest, SecretKeyValuesDiffer) {
    Open();
    std::set<std::vector<uint8_t>> values;
    for (int i = 0; i < 8; ++i) {
        Template none;
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(CKR_OK, GenerateSecret(slot(), CKM_AES_KEY_GEN, none, &m_session, &handle));
        values.insert(Value(handle, CKA_VALUE));
    }
    EXPECT_EQ(8u, values.size());
}

// A token key is written only in a session that may write it; one that is written is there for a fresh slot.
TEST_F(KeygenTest, TokenSecretKeyAndTheSessionsRights) {
    Open();
    struct Case {
        const char* name;
        uint64_t state;
        CK_RV rv;
    };
    const Case cases[] = {
        {"read-only session", SessionStateWord::kROUser, CKR_SESSION_READ_ONLY},
        {"no user login", SessionStateWord::kRWPublic, CKR_USER_NOT_LOGGED_IN},
        {"security officer", SessionStateWord::kSO, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CP11Session session(kSlotId);
        session.SetState(c.state);
        Template tmpl;
        tmpl.Bool(CKA_TOKEN, true);
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(c.rv, GenerateSecret(slot(), CKM_AES_KEY_GEN, tmpl, &session, &handle));
        EXPECT_EQ(0u, handle);
    }
    EXPECT_TRUE(slot().GetObjMap().empty());
    EXPECT_TRUE(ReadSaved(Saved(token())).records.empty());

    Template tmpl;
    tmpl.Bool(CKA_TOKEN, true).U32(CKA_VALUE_LEN, 32);
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(CKR_OK, GenerateSecret(slot(), CKM_AES_KEY_GEN, tmpl, &m_session, &handle));
    EXPECT_LT(handle, CSlot::kFirstSessionObjHandle);
    const std::vector<uint8_t> value = Value(handle, CKA_VALUE);
    std::unique_ptr<SlotView> other = OtherProcess();
    ASSERT_EQ(CKR_OK, other->slot().RefreshObj(true));
    ASSERT_NE(nullptr, other->slot().GetObjectByHandle(handle));
    EXPECT_EQ(value, ValueOf(*other->slot().GetObjectByHandle(handle), CKA_VALUE));
}

// Key material handed to the token through a pair's private key needs that key.
TEST_F(KeygenTest, ImportsNeedAKey) {
    Open();
    const uint8_t data[128] = {0};
    CK_BYTE out[256];
    CK_ULONG outLen = sizeof out;
    EXPECT_FALSE(slot().ImportSelf(nullptr, 0xD5, data, sizeof data, out, &outLen));
    EXPECT_FALSE(slot().ImportWrappedKey(nullptr, CKK_SMS4, data, sizeof data));
    EXPECT_TRUE(token().Apdus().empty());
}

}  // namespace
