// SKF SM2 key pairs of the product against the virtual token, with OpenSSL as the other side: generation in
// both roles and as the PKCS#11 objects show it, signatures of an SM3-with-Z digest, envelope imports in both
// forms and the refusals that keep the container as it was, and a pair generated in one process that another
// signs with.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "pkcs11qv.h"
#include "skf.h"
#include "skf_test.h"
#include "test_support/openssl_oracle.h"
#include "test_support/sm2_oracle.h"

namespace {

using skftest::Checks;
using skftest::InProcess;
using skftest::KeyObject;
using skftest::Keys;
using skftest::FormattedTokenTest;
using skftest::kUserPin;
using skftest::OpenApp;
using skftest::OpenSession;
using skftest::P11;
using skftest::BlobOf;
using skftest::Point;
using skftest::S;
using Bytes = std::vector<uint8_t>;

// The scenarios open the application, log in and work on named containers, then look at the
// outcome through SKF return codes, through the PKCS#11 objects and through OpenSSL. In the object
// names the middle part gives the role, 2 for signature and 1 for exchange, and the last part is E
// for SM2 and R for RSA. DigestWithZ produces the 32 bytes that SignAndVerify signs and checks.
// MakeEnvelope encrypts to a container's signature key, so that pair must be generated before an
// exchange pair can be imported.
class SkfEccTest : public FormattedTokenTest {};

// Called again wherever a test has cleared the secure state, as the login is lost with it.
void Login(Checks& c, HAPPLICATION app) {
    ULONG retries = 0;
    c.Rv(__LINE__, "login", SAR_OK, SKF_VerifyPIN(app, USER_TYPE, S(kUserPin), &retries));
}

// e = SM3(Z || M) through the SKF digest functions, with the default identity.
Bytes DigestWithZ(Checks& c, DEVHANDLE dev, ECCPUBLICKEYBLOB* pub, const Bytes& message) {
    HANDLE hash = nullptr;
    unsigned char id[] = "1234567812345678";
    // The length is 16 although the array has 17 bytes, which keeps the terminating zero out of Z.
    // Z also depends on pub, so it must be the key that the signature is later verified with.
    c.Rv(__LINE__, "digest init", SAR_OK, SKF_DigestInit(dev, SGD_SM3, pub, id, 16, &hash));
    c.Rv(__LINE__, "digest update", SAR_OK, SKF_DigestUpdate(hash, const_cast<BYTE*>(message.data()), ULONG(message.size())));
    Bytes e(32);
    ULONG size = 32;
    c.Rv(__LINE__, "digest final", SAR_OK, SKF_DigestFinal(hash, e.data(), &size));
    return e;
}

// Signs e in the container and checks the signature with OpenSSL and with SKF_ECCVerify, also flipped.
void SignAndVerify(Checks& c, DEVHANDLE dev, HCONTAINER ctn, ECCPUBLICKEYBLOB* pub, const Bytes& e) {
    ECCSIGNATUREBLOB sig;
    c.Rv(__LINE__, "sign", SAR_OK, SKF_ECCSignData(ctn, const_cast<BYTE*>(e.data()), 32, &sig));
    // r and s sit in the last 32 bytes of their 64-byte fields. The OpenSSL side takes them joined
    // as 64 bytes, r first.
    Bytes rs(sig.r + 32, sig.r + 64);
    rs.insert(rs.end(), sig.s + 32, sig.s + 64);
    qvtest::Pkey key = qvtest::Sm2PublicKey(Point(*pub));
    c.True(__LINE__, "OpenSSL accepts the signature", key && qvtest::Sm2VerifyDigest(key.get(), e, rs.data()));
    c.Rv(__LINE__, "verify", SAR_OK, SKF_ECCVerify(dev, pub, const_cast<BYTE*>(e.data()), 32, &sig));
    // Index 40 lies in the used half of the field, 32 to 63, so the flip changes the value of r
    // and not its padding.
    sig.r[40] ^= 0x04;
    c.Rv(__LINE__, "verify flipped", SAR_FAIL, SKF_ECCVerify(dev, pub, const_cast<BYTE*>(e.data()), 32, &sig));
}

TEST_F(SkfEccTest, GenerateSignVerify) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("generate and sign");
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = OpenApp(c, 5, &dev);
        Login(c, app);
        HCONTAINER ctn = nullptr, empty = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("C1"), &ctn));
        // C2 never gets a key and serves the refusal of a signature without one.
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("C2"), &empty));
        Bytes e(32, 0x42);
        ECCSIGNATUREBLOB sig;

        // Without a login neither generation nor signature runs.
        SKF_EXPECT_RV(c, SAR_OK, SKF_ClearSecureState(app));
        ECCPUBLICKEYBLOB sign = {};
        SKF_EXPECT_RV(c, SAR_USER_NOT_LOGGED_IN, SKF_GenECCKeyPair(ctn, SGD_SM2_1, &sign));
        SKF_EXPECT_RV(c, SAR_USER_NOT_LOGGED_IN, SKF_ECCSignData(ctn, e.data(), 32, &sig));
        Login(c, app);
        // Refused with the login in place, so it is the algorithm value that is turned down and
        // not the missing PIN.
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_GenECCKeyPair(ctn, SGD_SM2_2, &sign));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_GenECCKeyPair(nullptr, SGD_SM2_1, &sign));
        SKF_EXPECT_RV(c, SAR_OBJERR, SKF_ECCSignData(empty, e.data(), 32, &sig));

        // Both roles; the exchange pair without a blob.
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenECCKeyPair(ctn, SGD_SM2_1, &sign));
        // The first half of the X field must be zero padding, with the coordinate right-aligned
        // behind it.
        SKF_EXPECT(c, sign.BitLen == 256 && Bytes(sign.XCoordinate, sign.XCoordinate + 32) == Bytes(32, 0));
        // The blob is optional, and the lookup below finds this pair by its object name instead.
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenECCKeyPair(ctn, SGD_SM2_3, nullptr));
        ULONG type = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetContainerType(ctn, &type));
        SKF_EXPECT(c, type == SKF_CONTAINER_TYPE_ECC);
        CK_SESSION_HANDLE session = OpenSession(c, 0);
        std::vector<KeyObject> signKeys = Keys(c, session, CKO_PUBLIC_KEY, "C1<~2<~E");
        std::vector<KeyObject> exchangeKeys = Keys(c, session, CKO_PUBLIC_KEY, "C1<~1<~E");
        SKF_EXPECT(c, signKeys.size() == 1 && exchangeKeys.size() == 1);
        // For an SM2 key the modulus member carries the point, X followed by Y, so it can be
        // compared with the blob.
        SKF_EXPECT(c, !signKeys.empty() && signKeys[0].modulus == Point(sign));

        // The SM3-with-Z digest of the product equals OpenSSL's, and its signature verifies.
        const Bytes message = {'m', 'e', 's', 's', 'a', 'g', 'e'};
        e = DigestWithZ(c, dev, &sign, message);
        SKF_EXPECT(c, e == qvtest::Sm2E(Point(sign).data(), message));
        SignAndVerify(c, dev, ctn, &sign, e);
        // The input must be exactly 32 bytes, and one less or one more is refused with the length
        // error.
        SKF_EXPECT_RV(c, SAR_INDATALENERR, SKF_ECCSignData(ctn, e.data(), 31, &sig));
        SKF_EXPECT_RV(c, SAR_INDATALENERR, SKF_ECCSignData(ctn, e.data(), 33, &sig));

        // A new signature pair replaces the old objects; the exchange pair stays.
        ECCPUBLICKEYBLOB again = {};
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenECCKeyPair(ctn, SGD_SM2_1, &again));
        SKF_EXPECT(c, Point(again) != Point(sign));
        std::vector<KeyObject> now = Keys(c, session, CKO_PUBLIC_KEY, "C1<~2<~E");
        // A different handle shows that a new object took the place of the old one, and the count
        // of one shows that nothing was left beside it.
        SKF_EXPECT(c, now.size() == 1 && !signKeys.empty() && now[0].handle != signKeys[0].handle);
        SKF_EXPECT(c, Keys(c, session, CKO_PRIVATE_KEY, "C1<~2<~E").size() == 1);
        std::vector<KeyObject> exchangeNow = Keys(c, session, CKO_PUBLIC_KEY, "C1<~1<~E");
        SKF_EXPECT(c, exchangeNow.size() == 1 && !exchangeKeys.empty() && exchangeNow[0].handle == exchangeKeys[0].handle);
        // e still contains the Z of the earlier key. That does not matter here, since signing and
        // verifying both take the 32 bytes as they are.
        SignAndVerify(c, dev, ctn, &again, e);

        // A container whose key is RSA is refused before anything else, also with a null envelope.
        CK_SESSION_HANDLE rw = OpenSession(c, CKF_RW_SESSION);
        // The container is made through SKF, but its key comes in through PKCS#11: a public key
        // object carrying the container's name with the R ending is enough to make its type RSA.
        HCONTAINER rsa = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("R1"), &rsa));
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE kt = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        // The exponent bytes 01 00 01 are 65537. The modulus is 128 bytes of filler, as the test
        // never computes with this key.
        uint8_t modulus[128], exponent[3] = {1, 0, 1};
        std::memset(modulus, 0xC5, sizeof modulus);
        const char rsaName[] = "R1<~1<~R";
        CK_ATTRIBUTE rsaTmpl[] = {{CKA_CLASS, &cls, sizeof cls},          {CKA_KEY_TYPE, &kt, sizeof kt},
                                  {CKA_TOKEN, &yes, 1},                   {CKA_ENCRYPT, &yes, 1},
                                  {CKA_MODULUS, modulus, sizeof modulus}, {CKA_PUBLIC_EXPONENT, exponent, 3},
                                  {CKA_CONTAINER_NAME, const_cast<char*>(rsaName), sizeof rsaName}};
        CK_OBJECT_HANDLE rsaKey = 0;
        // The 7 is the number of entries in rsaTmpl and must change with it. The name attribute is
        // passed with its terminating zero, since sizeof counts it.
        SKF_EXPECT_RV(c, CKR_OK, P11()->C_CreateObject(rw, rsaTmpl, 7, &rsaKey));
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetContainerType(rsa, &type));
        SKF_EXPECT(c, type == SKF_CONTAINER_TYPE_RSA);
        // In an SM2 container SGD_SM2_2 and a null envelope both give SAR_INVALIDPARAMERR. The
        // different code here proves that the key type is checked before the arguments.
        SKF_EXPECT_RV(c, SAR_NOTSUPPORTYETERR, SKF_GenECCKeyPair(rsa, SGD_SM2_2, nullptr));
        SKF_EXPECT_RV(c, SAR_NOTSUPPORTYETERR, SKF_ImportECCKeyPair(rsa, nullptr));
        return c.Failures();
    }));
}

// ---- envelopes ----

Bytes Sm4Ecb(const Bytes& key, const Bytes& data) {
    // ECB uses no IV, hence the null pointer. MakeEnvelope copies as many bytes out as it put in,
    // 32 or 64.
    return qvtest::OsslCipher(EVP_sm4_ecb(), key, nullptr, data, true);
}

// The 64 bytes behind the struct leave room for the ciphertext written at its end, and the
// alignment lets the raw bytes be used as a blob.
struct Envelope {
    alignas(8) uint8_t bytes[sizeof(ENVELOPEDKEYBLOB) + 64];
    ENVELOPEDKEYBLOB* blob() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(bytes); }
};

// Where d lies in the 64-byte key field. kKeyFirst puts E(d) in bytes 0 to 31 and kKeyLast in 32
// to 63, with the other half left as plain zeros. kStandard encrypts the whole field of 32 zeros
// followed by d.
enum class Form { kKeyFirst, kKeyLast, kStandard };

// The pair (d, point) enveloped for the holder of the signature key: the session key SM2-encrypted to it,
// d under SM4 ECB with that session key in the form asked for.
void MakeEnvelope(const ECCPUBLICKEYBLOB& signKey, const uint8_t* d, const uint8_t* point, Form form,
                  Envelope* out) {
    // Both short forms and the upper halves of the coordinates rely on these zeros, as nothing
    // writes them later.
    std::memset(out->bytes, 0, sizeof out->bytes);
    ENVELOPEDKEYBLOB* env = out->blob();
    env->Version = 1;
    env->ulSymmAlgID = SGD_SMS4_ECB;
    env->ulBits = 256;
    Bytes sessionKey(16);
    // A fixed session key, 0x30, 0x33 and so on up to 0x5D, keeps the encrypted key field
    // repeatable for a given d.
    for (size_t i = 0; i < 16; ++i) sessionKey[i] = uint8_t(0x30 + i * 3);
    const Bytes dBytes(d, d + 32);
    if (form == Form::kStandard) {
        // ECB enciphers blocks independently, so the last 32 bytes equal those of kKeyLast. The
        // two forms differ only in the first half, which here is the encryption of zeros.
        Bytes field(32, 0);
        field.insert(field.end(), dBytes.begin(), dBytes.end());
        Bytes enc = Sm4Ecb(sessionKey, field);
        std::memcpy(env->cbEncryptedPriKey, enc.data(), 64);
    } else {
        Bytes enc = Sm4Ecb(sessionKey, dBytes);
        std::memcpy(env->cbEncryptedPriKey + (form == Form::kKeyFirst ? 0 : 32), enc.data(), 32);
    }
    env->PubKey = BlobOf(point);
    // Encrypting to the signature key ties the envelope to one container: after a new signature
    // pair is generated, the envelope has to be built again.
    qvtest::Pkey holder = qvtest::Sm2PublicKey(Point(signKey));
    Bytes c = qvtest::Sm2Encrypt(holder.get(), sessionKey);
    ECCCIPHERBLOB* cipher = &env->ECCCipherBlob;
    // The SM2 ciphertext is one leading byte, X at 1, Y at 33, the 16 enciphered bytes at 65 and
    // the 32-byte hash at 81, 113 bytes in all. The coordinates go right-aligned into their
    // 64-byte fields.
    std::memcpy(cipher->XCoordinate + 32, c.data() + 1, 32);
    std::memcpy(cipher->YCoordinate + 32, c.data() + 33, 32);
    cipher->CipherLen = 16;
    std::memcpy(cipher->Cipher, c.data() + 65, 16);
    std::memcpy(cipher->HASH, c.data() + 81, 32);
}

TEST_F(SkfEccTest, EnvelopeImportBothFormsAndRefusalsThatKeepThePair) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("envelopes");
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = OpenApp(c, 5, &dev);
        Login(c, app);
        HCONTAINER ctn = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("EV"), &ctn));
        ECCPUBLICKEYBLOB sign = {};
        // The import needs this pair to decipher the session key, and what it creates is the
        // exchange pair.
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenECCKeyPair(ctn, SGD_SM2_1, &sign));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ImportECCKeyPair(ctn, nullptr));
        CK_SESSION_HANDLE session = OpenSession(c, 0);

        // Each form: the token accepts the key field only when it deciphers to d beside 32 zero bytes with d
        // matching PubKey, and the exchange public object then carries PubKey's point.
        struct FormCase {
            const char* name;
            Form form;
        };
        const FormCase forms[] = {{"E(d) || 0", Form::kKeyFirst}, {"0 || E(d)", Form::kKeyLast},
                                  {"E(0 || d)", Form::kStandard}};
        for (const FormCase& f : forms) {
            qvtest::Sm2RefKey pair;
            Envelope env;
            MakeEnvelope(sign, pair.d, pair.pub, f.form, &env);
            c.Rv(__LINE__, f.name, SAR_OK, SKF_ImportECCKeyPair(ctn, env.blob()));
            // Finding one object after every round shows that an import replaces the earlier
            // exchange key and does not add a second one.
            std::vector<KeyObject> exchange = Keys(c, session, CKO_PUBLIC_KEY, "EV<~1<~E");
            c.True(__LINE__, std::string(f.name) + ": one exchange public key with PubKey's point",
                   exchange.size() == 1 && exchange[0].modulus == Bytes(pair.pub, pair.pub + 64));
        }
        // The pair of the last form is the reference that each refusal below must leave in place.
        const std::vector<KeyObject> kept = Keys(c, session, CKO_PUBLIC_KEY, "EV<~1<~E");

        // Refusals leave the exchange pair as it was.
        qvtest::Sm2RefKey pair, other;
        // A case takes a good envelope and damages one thing in it through spoil. The second
        // argument is the public point of an unrelated pair, used by the last case alone.
        struct Refusal {
            const char* name;
            Form form;
            void (*spoil)(ENVELOPEDKEYBLOB*, const uint8_t* otherPoint);
            ULONG sar;
        };
        // The expected codes tell the causes apart. 0xFFFFFFF0 is there for length sums, as adding
        // 16 to it in 32 bits wraps to 0. The flipped hash bit makes the SM2 decryption fail its
        // own check, as a wrong recipient key would.
        const Refusal refusals[] = {
            {"CipherLen 160", Form::kStandard, [](ENVELOPEDKEYBLOB* e, const uint8_t*) { e->ECCCipherBlob.CipherLen = 160; }, SAR_FAIL},
            {"CipherLen 0", Form::kKeyFirst, [](ENVELOPEDKEYBLOB* e, const uint8_t*) { e->ECCCipherBlob.CipherLen = 0; }, SAR_FAIL},
            {"CipherLen near 2^32", Form::kKeyFirst, [](ENVELOPEDKEYBLOB* e, const uint8_t*) { e->ECCCipherBlob.CipherLen = 0xFFFFFFF0u; }, SAR_FAIL},
            {"another symmetric algorithm", Form::kKeyFirst, [](ENVELOPEDKEYBLOB* e, const uint8_t*) { e->ulSymmAlgID = 0x999; }, SAR_KEYINFOTYPEERR},
            {"session key not for this signature key", Form::kKeyLast, [](ENVELOPEDKEYBLOB* e, const uint8_t*) { e->ECCCipherBlob.HASH[0] ^= 1; }, SAR_DECRYPTPADERR},
            {"PubKey of another pair", Form::kStandard, [](ENVELOPEDKEYBLOB* e, const uint8_t* p) { e->PubKey = BlobOf(p); }, SAR_FAIL},
        };
        for (const Refusal& r : refusals) {
            Envelope env;
            // Built afresh for each case, so the damage of one does not carry over into the next.
            MakeEnvelope(sign, pair.d, pair.pub, r.form, &env);
            r.spoil(env.blob(), other.pub);
            c.Rv(__LINE__, r.name, r.sar, SKF_ImportECCKeyPair(ctn, env.blob()));
            std::vector<KeyObject> now = Keys(c, session, CKO_PUBLIC_KEY, "EV<~1<~E");
            // The same handle and the same point together mean that the object was neither
            // replaced nor rewritten.
            c.True(__LINE__, std::string(r.name) + ": pair kept",
                   now.size() == 1 && kept.size() == 1 && now[0].handle == kept[0].handle && now[0].modulus == kept[0].modulus);
        }

        // The regeneration needs the login.
        Envelope env;
        // This form was accepted above and the envelope is undamaged, so the cleared login is what
        // makes the import fail. The import reports it as SAR_UNKNOWNERR, not with the login error
        // that generation and signing give.
        MakeEnvelope(sign, pair.d, pair.pub, Form::kStandard, &env);
        SKF_EXPECT_RV(c, SAR_OK, SKF_ClearSecureState(app));
        SKF_EXPECT_RV(c, SAR_UNKNOWNERR, SKF_ImportECCKeyPair(ctn, env.blob()));
        return c.Failures();
    }));
}

TEST_F(SkfEccTest, OneProcessGeneratesAnotherSigns) {
    // The shared mapping is made before either process starts, so the public key one writes is
    // seen by the other. Ordinary memory would keep the generator's write to itself.
    uint8_t* shared = static_cast<uint8_t*>(
        mmap(nullptr, sizeof(ECCPUBLICKEYBLOB), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    // mmap reports failure with MAP_FAILED and not with a null pointer.
    ASSERT_NE(MAP_FAILED, static_cast<void*>(shared));
    ECCPUBLICKEYBLOB* pub = reinterpret_cast<ECCPUBLICKEYBLOB*>(shared);
    SKF_EXPECT_SCENARIO(InProcess([pub] {
        Checks c("generator");
        HAPPLICATION app = OpenApp(c);
        Login(c, app);
        HCONTAINER ctn = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("shared"), &ctn));
        // The public key is written straight into the shared mapping.
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenECCKeyPair(ctn, SGD_SM2_1, pub));
        return c.Failures();
    }));
    // This scenario comes after the generator's, so the key is in place when it reads pub. It logs
    // in for itself and opens the container by name instead of creating it.
    SKF_EXPECT_SCENARIO(InProcess([pub] {
        Checks c("signer");
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = OpenApp(c, 5, &dev);
        Login(c, app);
        HCONTAINER ctn = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_OpenContainer(app, S("shared"), &ctn));
        // Verifying against the shared public key shows that the private key found in the
        // container belongs to the pair that the other process generated.
        SignAndVerify(c, dev, ctn, pub, DigestWithZ(c, dev, pub, Bytes(100, 0x77)));
        return c.Failures();
    }));
    munmap(shared, sizeof(ECCPUBLICKEYBLOB));
}

}  // namespace
