// The cryptographic and key functions through the function list, against the virtual token: the codes of every
// function for missing pointers, unknown sessions and objects that are no keys for it; the login each signing
// function asks; key generation with the container the pair is linked into; a key destroyed by another session
// and by another process while an operation uses it.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "p11_token_fixture.h"
#include "pkcs11qv.h"
#include "test_support/openssl_oracle.h"

namespace {

using namespace p11test;

using Bytes = std::vector<CK_BYTE>;

CK_OBJECT_CLASS g_secretClass = CKO_SECRET_KEY;
CK_OBJECT_CLASS g_containerClass = CKO_CONTAINER;
CK_KEY_TYPE g_aesType = CKK_AES;
CK_BBOOL g_true = CK_TRUE, g_false = CK_FALSE;
CK_ULONG g_aesLen = 16;
CK_ULONG g_rsaBits = 1024;

// A generated AES key of 16 bytes, a session or a public token object.
CK_OBJECT_HANDLE AesKey(CK_SESSION_HANDLE s, bool onToken, CK_RV* rv = nullptr) {
    CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &g_secretClass, sizeof(g_secretClass)},
                           {CKA_KEY_TYPE, &g_aesType, sizeof(g_aesType)},
                           {CKA_TOKEN, onToken ? &g_true : &g_false, 1},
                           {CKA_PRIVATE, &g_false, 1},
                           {CKA_VALUE_LEN, &g_aesLen, sizeof(g_aesLen)}};
    CK_OBJECT_HANDLE h = 0;
    CK_RV r = P11()->C_GenerateKey(s, &gen, tmpl, 5, &h);
    if (rv) *rv = r;
    return r == CKR_OK ? h : 0;
}

struct Pair {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
};

// A key pair on the token; the public template names the container when a name is given.
Pair TokenPair(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE type, const std::string& container, CK_RV* rv) {
    CK_MECHANISM gen = {type, nullptr, 0};
    std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &g_true, 1}}, prv = {{CKA_TOKEN, &g_true, 1}};
    if (type == CKM_RSA_PKCS_KEY_PAIR_GEN) pub.push_back({CKA_MODULUS_BITS, &g_rsaBits, sizeof(g_rsaBits)});
    if (!container.empty())
        pub.push_back({CKA_CONTAINER_NAME, const_cast<char*>(container.data()), CK_ULONG(container.size())});
    Pair pair;
    *rv = P11()->C_GenerateKeyPair(s, &gen, pub.data(), CK_ULONG(pub.size()), prv.data(), CK_ULONG(prv.size()),
                                   &pair.pub, &pair.prv);
    return pair;
}

Bytes Attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (P11()->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return {};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    if (P11()->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return {};
    return v;
}

class CryptoFunctionTest : public TokenTest {};

// Codes only: each function with a pointer missing and with a session that is none, each initialisation with
// an object that is no key for it. A refused call leaves a running operation alone.
TEST_F(CryptoFunctionTest, PointersSessionsAndObjects) {
    Plug();
    EXPECT_EQ(0, InProcess([] {
        Checks c("codes");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_SESSION_HANDLE s = OpenSession(kSlot);
        P11_EXPECT_RV(c, CKR_OK, Login(s, CKU_USER, kUserPin));
        const CK_OBJECT_HANDLE data = CreateData(s, "not a key", false, false);
        const CK_OBJECT_HANDLE aes = AesKey(s, false);
        P11_EXPECT(c, data != 0 && aes != 0);
        CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0}, sha = {CKM_SHA_1, nullptr, 0};
        CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
        CK_BYTE buf[64] = {0};
        CK_ULONG len = sizeof(buf);
        const CK_SESSION_HANDLE none = 0x0BAD0BADu;
        CK_FUNCTION_LIST* f = P11();

        struct Row {
            const char* name;
            std::function<CK_RV(CK_SESSION_HANDLE)> call;
            CK_RV rv;  // in the session
        };
        using H = CK_SESSION_HANDLE;
        const std::vector<Row> rows = {
            {"EncryptInit null mechanism", [&](H h) { return f->C_EncryptInit(h, nullptr, aes); }, CKR_ARGUMENTS_BAD},
            {"EncryptInit data object", [&](H h) { return f->C_EncryptInit(h, &ecb, data); }, CKR_KEY_HANDLE_INVALID},
            {"Encrypt null length", [&](H h) { return f->C_Encrypt(h, buf, 16, buf, nullptr); }, CKR_ARGUMENTS_BAD},
            {"EncryptUpdate null part", [&](H h) { return f->C_EncryptUpdate(h, nullptr, 16, buf, &len); },
             CKR_ARGUMENTS_BAD},
            {"EncryptFinal null length", [&](H h) { return f->C_EncryptFinal(h, buf, nullptr); }, CKR_ARGUMENTS_BAD},
            {"DecryptInit null mechanism", [&](H h) { return f->C_DecryptInit(h, nullptr, aes); }, CKR_ARGUMENTS_BAD},
            {"DecryptInit data object", [&](H h) { return f->C_DecryptInit(h, &ecb, data); }, CKR_KEY_HANDLE_INVALID},
            {"Decrypt null data", [&](H h) { return f->C_Decrypt(h, nullptr, 16, buf, &len); }, CKR_ARGUMENTS_BAD},
            {"DecryptUpdate null length", [&](H h) { return f->C_DecryptUpdate(h, buf, 16, buf, nullptr); },
             CKR_ARGUMENTS_BAD},
            {"DecryptFinal null length", [&](H h) { return f->C_DecryptFinal(h, buf, nullptr); }, CKR_ARGUMENTS_BAD},
            {"DigestInit null mechanism", [&](H h) { return f->C_DigestInit(h, nullptr); }, CKR_ARGUMENTS_BAD},
            {"Digest null length", [&](H h) { return f->C_Digest(h, buf, 16, buf, nullptr); }, CKR_ARGUMENTS_BAD},
            {"DigestUpdate null part", [&](H h) { return f->C_DigestUpdate(h, nullptr, 5); }, CKR_ARGUMENTS_BAD},
            {"DigestFinal null length", [&](H h) { return f->C_DigestFinal(h, buf, nullptr); }, CKR_ARGUMENTS_BAD},
            {"SignInit null mechanism", [&](H h) { return f->C_SignInit(h, nullptr, aes); }, CKR_ARGUMENTS_BAD},
            {"SignInit data object", [&](H h) { return f->C_SignInit(h, &rsa, data); }, CKR_KEY_HANDLE_INVALID},
            {"SignInit secret key", [&](H h) { return f->C_SignInit(h, &rsa, aes); }, CKR_KEY_TYPE_INCONSISTENT},
            {"Sign null length", [&](H h) { return f->C_Sign(h, buf, 16, buf, nullptr); }, CKR_ARGUMENTS_BAD},
            {"SignUpdate null part", [&](H h) { return f->C_SignUpdate(h, nullptr, 5); }, CKR_ARGUMENTS_BAD},
            {"SignFinal null length", [&](H h) { return f->C_SignFinal(h, buf, nullptr); }, CKR_ARGUMENTS_BAD},
            {"SignRecoverInit null mechanism", [&](H h) { return f->C_SignRecoverInit(h, nullptr, aes); },
             CKR_ARGUMENTS_BAD},
            {"SignRecoverInit data object", [&](H h) { return f->C_SignRecoverInit(h, &rsa, data); },
             CKR_KEY_HANDLE_INVALID},
            {"SignRecover null length", [&](H h) { return f->C_SignRecover(h, buf, 16, buf, nullptr); },
             CKR_ARGUMENTS_BAD},
            {"VerifyInit null mechanism", [&](H h) { return f->C_VerifyInit(h, nullptr, aes); }, CKR_ARGUMENTS_BAD},
            {"VerifyInit data object", [&](H h) { return f->C_VerifyInit(h, &rsa, data); }, CKR_KEY_HANDLE_INVALID},
            {"Verify null signature", [&](H h) { return f->C_Verify(h, buf, 16, nullptr, 128); }, CKR_ARGUMENTS_BAD},
            {"VerifyUpdate null part", [&](H h) { return f->C_VerifyUpdate(h, nullptr, 5); }, CKR_ARGUMENTS_BAD},
            {"VerifyFinal null signature", [&](H h) { return f->C_VerifyFinal(h, nullptr, 128); }, CKR_ARGUMENTS_BAD},
            {"VerifyRecoverInit null mechanism", [&](H h) { return f->C_VerifyRecoverInit(h, nullptr, aes); },
             CKR_ARGUMENTS_BAD},
            {"VerifyRecoverInit secret key", [&](H h) { return f->C_VerifyRecoverInit(h, &rsa, aes); },
             CKR_KEY_TYPE_INCONSISTENT},
            {"VerifyRecover null length", [&](H h) { return f->C_VerifyRecover(h, buf, 128, buf, nullptr); },
             CKR_ARGUMENTS_BAD},
            {"GenerateKey null handle", [&](H h) { return f->C_GenerateKey(h, &ecb, nullptr, 0, nullptr); },
             CKR_ARGUMENTS_BAD},
            {"GenerateKeyPair null handles",
             [&](H h) { return f->C_GenerateKeyPair(h, &ecb, nullptr, 0, nullptr, 0, nullptr, nullptr); },
             CKR_ARGUMENTS_BAD},
        };
        for (const Row& row : rows) {
            c.Rv(__LINE__, row.name, row.rv, row.call(s));
            c.Rv(__LINE__, std::string(row.name) + " without a session", CKR_SESSION_HANDLE_INVALID, row.call(none));
        }
        // Neither is offered, whatever the arguments.
        P11_EXPECT_RV(c, CKR_FUNCTION_NOT_SUPPORTED, f->C_DigestKey(none, aes));
        P11_EXPECT_RV(c, CKR_FUNCTION_NOT_SUPPORTED, f->C_WrapKey(none, nullptr, aes, aes, nullptr, nullptr));
        P11_EXPECT_RV(c, CKR_FUNCTION_NOT_SUPPORTED,
                      f->C_UnwrapKey(none, nullptr, aes, nullptr, 0, nullptr, 0, nullptr));

        // An operation that was refused its arguments goes on.
        P11_EXPECT_RV(c, CKR_OK, f->C_DigestInit(s, &sha));
        P11_EXPECT_RV(c, CKR_ARGUMENTS_BAD, f->C_Digest(s, nullptr, 3, buf, &len));
        len = sizeof(buf);
        P11_EXPECT_RV(c, CKR_OK, f->C_Digest(s, buf, 3, buf, &len));
        P11_EXPECT(c, len == 20);
        return c.Failures();
    }));
}

// A plain signature asks the slot's login after the device steps; a signature with recovery asks the session's
// own state first. An SM3 digest through the function list hashes the data alone.
TEST_F(CryptoFunctionTest, LoginsOfTheSigningFunctions) {
    Plug();
    EXPECT_EQ(0, InProcess([] {
        Checks c("logins");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_FUNCTION_LIST* f = P11();
        CK_SESSION_HANDLE pub = OpenSession(kSlot), other = OpenSession(kSlot);
        CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
        CK_BYTE buf[128] = {0};
        CK_ULONG len = sizeof(buf);
        P11_EXPECT_RV(c, CKR_USER_NOT_LOGGED_IN, f->C_SignInit(pub, &rsa, 0x1234));
        P11_EXPECT_RV(c, CKR_USER_NOT_LOGGED_IN, f->C_SignRecoverInit(pub, &rsa, 0x1234));
        P11_EXPECT_RV(c, CKR_USER_NOT_LOGGED_IN, f->C_SignRecover(pub, buf, 16, buf, &len));

        P11_EXPECT_RV(c, CKR_OK, Login(other, CKU_SO, kSoPin));
        P11_EXPECT_RV(c, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, f->C_SignRecoverInit(other, &rsa, 0x1234));
        P11_EXPECT_RV(c, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, f->C_SignRecover(other, buf, 16, buf, &len));
        P11_EXPECT_RV(c, CKR_OK, f->C_Logout(other));

        // Once another session of the slot logged the user in, the key's own question is the answer.
        P11_EXPECT_RV(c, CKR_OK, Login(other, CKU_USER, kUserPin));
        P11_EXPECT_RV(c, CKR_OBJECT_HANDLE_INVALID, f->C_SignInit(pub, &rsa, 0x1234));
        P11_EXPECT_RV(c, CKR_OPERATION_NOT_INITIALIZED, f->C_SignRecover(pub, buf, 16, buf, &len));

        CK_MECHANISM sm3 = {1, nullptr, 0};  // the session's value for SM3
        const Bytes message = {'a', 'b', 'c'};
        len = sizeof(buf);
        P11_EXPECT_RV(c, CKR_OK, f->C_DigestInit(pub, &sm3));
        P11_EXPECT_RV(c, CKR_OK, f->C_Digest(pub, const_cast<CK_BYTE*>(message.data()), 3, buf, &len));
        P11_EXPECT(c, Bytes(buf, buf + len) == qvtest::Sm3(message));
        return c.Failures();
    }));
}

// Key pairs on the token: a template without a container name is extended, one with a name keeps it; an
// unsupported mechanism makes nothing. The pairs sign and verify through the function list, and OpenSSL
// accepts the RSA signature.
TEST_F(CryptoFunctionTest, KeyPairsSignAndVerify) {
    Plug();
    EXPECT_EQ(0, InProcess([] {
        Checks c("pairs");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_FUNCTION_LIST* f = P11();
        CK_SESSION_HANDLE s = OpenSession(kSlot);
        P11_EXPECT_RV(c, CKR_OK, Login(s, CKU_USER, kUserPin));
        const size_t before = FindAll(s, {}).size();
        CK_RV rv = CKR_OK;
        TokenPair(s, CKM_DES_KEY_GEN, "", &rv);
        P11_EXPECT(c, rv == CKR_MECHANISM_INVALID);
        P11_EXPECT(c, FindAll(s, {}).size() == before);

        const Pair rsa = TokenPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "", &rv);
        P11_EXPECT(c, rv == CKR_OK && rsa.pub != 0 && rsa.prv != 0);
        const std::string named = "named box";
        const Pair sm2 = TokenPair(s, CKM_SM2_KEY_PAIR_GEN, named, &rv);
        P11_EXPECT(c, rv == CKR_OK && sm2.pub != 0 && sm2.prv != 0);
        // The named pair keeps its name; the RSA pair, named by nobody, gets the slot's names.
        const Bytes name = Attribute(s, sm2.pub, CKA_CONTAINER_NAME);
        P11_EXPECT(c, name.size() >= named.size() && std::memcmp(name.data(), named.data(), named.size()) == 0);
        for (CK_OBJECT_HANDLE key : {rsa.pub, rsa.prv}) {
            const Bytes given = Attribute(s, key, CKA_CONTAINER_NAME);
            P11_EXPECT(c, !given.empty() && given[0] != 0);
        }
        CK_ATTRIBUTE ofContainers = {CKA_CLASS, &g_containerClass, sizeof(g_containerClass)};
        P11_EXPECT(c, FindAll(s, {ofContainers}).size() >= 2);

        // RSA: a size query and a short buffer keep the operation; OpenSSL checks the signature.
        CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes message(100, 0x5C), sig(128);
        CK_ULONG len = 0;
        P11_EXPECT_RV(c, CKR_OK, f->C_SignInit(s, &sha256, rsa.prv));
        P11_EXPECT_RV(c, CKR_OK, f->C_Sign(s, message.data(), CK_ULONG(message.size()), nullptr, &len));
        P11_EXPECT(c, len == 128);
        len = 10;
        P11_EXPECT_RV(c, CKR_BUFFER_TOO_SMALL, f->C_Sign(s, message.data(), CK_ULONG(message.size()), sig.data(), &len));
        len = CK_ULONG(sig.size());
        P11_EXPECT_RV(c, CKR_OK, f->C_Sign(s, message.data(), CK_ULONG(message.size()), sig.data(), &len));
        qvtest::Pkey key = qvtest::RsaPublicKey(Attribute(s, rsa.pub, CKA_MODULUS),
                                                Attribute(s, rsa.pub, CKA_PUBLIC_EXPONENT));
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        const bool accepted = key && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                              EVP_DigestVerify(md, sig.data(), len, message.data(), message.size()) == 1;
        EVP_MD_CTX_free(md);
        P11_EXPECT(c, accepted);
        P11_EXPECT_RV(c, CKR_OK, f->C_VerifyInit(s, &sha256, rsa.pub));
        P11_EXPECT_RV(c, CKR_OK, f->C_Verify(s, message.data(), CK_ULONG(message.size()), sig.data(), len));

        // SM2 over a 32-byte digest, in parts for the verification.
        CK_MECHANISM sm2Sign = {CKM_SM2_SIGN, nullptr, 0}, sm2Verify = {CKM_SM2_VERIFY, nullptr, 0};
        Bytes digest(32, 0x21);
        len = CK_ULONG(sig.size());
        P11_EXPECT_RV(c, CKR_OK, f->C_SignInit(s, &sm2Sign, sm2.prv));
        P11_EXPECT_RV(c, CKR_OK, f->C_Sign(s, digest.data(), 32, sig.data(), &len));
        P11_EXPECT(c, len == 128);
        P11_EXPECT_RV(c, CKR_OK, f->C_VerifyInit(s, &sm2Verify, sm2.pub));
        P11_EXPECT_RV(c, CKR_OK, f->C_Verify(s, digest.data(), 32, sig.data(), len));
        digest[0] ^= 1;
        P11_EXPECT_RV(c, CKR_OK, f->C_VerifyInit(s, &sm2Verify, sm2.pub));
        // The key object answers a signature that does not hold with CKR_GENERAL_ERROR.
        P11_EXPECT_RV(c, CKR_GENERAL_ERROR, f->C_Verify(s, digest.data(), 32, sig.data(), len));
        return c.Failures();
    }));
}

// The key of a running encryption destroyed through another session, and by another process (started from
// the test, not from the scenario, so it begins as a new application): the next step gives
// CKR_KEY_HANDLE_INVALID and the operation is over.
TEST_F(CryptoFunctionTest, KeyDestroyedElsewhere) {
    Plug();
    int keyPipe[2], goPipe[2];
    ASSERT_EQ(0, pipe(keyPipe));
    ASSERT_EQ(0, pipe(goPipe));
    Children children;
    const pid_t user = children.Spawn([&] {
        Checks c("destroyed");
        P11_EXPECT_RV(c, CKR_OK, StartLibrary());
        CK_FUNCTION_LIST* f = P11();
        CK_SESSION_HANDLE s = OpenSession(kSlot), other = OpenSession(kSlot);
        CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
        Bytes data(32, 0x44), out(64);
        CK_ULONG len = CK_ULONG(out.size());

        const CK_OBJECT_HANDLE sessionKey = AesKey(s, false);
        P11_EXPECT_RV(c, CKR_OK, f->C_EncryptInit(s, &ecb, sessionKey));
        P11_EXPECT_RV(c, CKR_OK, f->C_EncryptUpdate(s, data.data(), 16, out.data(), &len));
        P11_EXPECT_RV(c, CKR_OK, f->C_DestroyObject(other, sessionKey));
        len = CK_ULONG(out.size());
        P11_EXPECT_RV(c, CKR_KEY_HANDLE_INVALID, f->C_EncryptUpdate(s, data.data(), 16, out.data(), &len));
        P11_EXPECT_RV(c, CKR_OPERATION_NOT_INITIALIZED, f->C_EncryptFinal(s, out.data(), &len));

        CK_RV rv = CKR_OK;
        P11_EXPECT_RV(c, CKR_OK, Login(s, CKU_USER, kUserPin));
        const CK_OBJECT_HANDLE tokenKey = AesKey(s, true, &rv);
        P11_EXPECT_RV(c, CKR_OK, rv);
        P11_EXPECT_RV(c, CKR_OK, f->C_EncryptInit(s, &ecb, tokenKey));
        len = CK_ULONG(out.size());
        P11_EXPECT_RV(c, CKR_OK, f->C_EncryptUpdate(s, data.data(), 16, out.data(), &len));
        char go = 0;
        P11_EXPECT(c, write(keyPipe[1], &tokenKey, sizeof(tokenKey)) == ssize_t(sizeof(tokenKey)));
        P11_EXPECT(c, read(goPipe[0], &go, 1) == 1 && go == 'y');
        len = CK_ULONG(out.size());
        P11_EXPECT_RV(c, CKR_KEY_HANDLE_INVALID, f->C_EncryptUpdate(s, data.data(), 16, out.data(), &len));
        P11_EXPECT_RV(c, CKR_OPERATION_NOT_INITIALIZED, f->C_EncryptFinal(s, out.data(), &len));
        return c.Failures();
    });
    // Only the scenario writes the key and reads the go-ahead: its end closes the pipe for the test.
    close(keyPipe[1]);
    close(goPipe[0]);
    CK_OBJECT_HANDLE tokenKey = 0;
    ASSERT_EQ(ssize_t(sizeof(tokenKey)), read(keyPipe[0], &tokenKey, sizeof(tokenKey)));
    EXPECT_EQ(0, InProcess([tokenKey] {
        Checks k("other process");
        P11_EXPECT_RV(k, CKR_OK, StartLibrary());
        const CK_SESSION_HANDLE there = OpenSession(kSlot);
        P11_EXPECT_RV(k, CKR_OK, Login(there, CKU_USER, kUserPin));
        P11_EXPECT_RV(k, CKR_OK, P11()->C_DestroyObject(there, tokenKey));
        return k.Failures();
    }));
    const char go = 'y';
    ASSERT_EQ(1, write(goPipe[1], &go, 1));
    EXPECT_EQ(0, children.Wait(user));
    close(keyPipe[0]);
    close(goPipe[1]);
}

}  // namespace
