// SKF session keys of the product against the virtual token, with OpenSSL as the other side: the key objects
// SKF_SetSymmKey makes as PKCS#11 shows them, the replacement of SKF's earlier key (never a PKCS#11 caller's),
// keys exported under an OpenSSL RSA key, and keys imported from OpenSSL's RSA and SM2 wraps.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "pkcs11qv.h"
#include "skf.h"
#include "skf_rsa_oracle.h"
#include "skf_test.h"
#include "test_support/openssl_oracle.h"
#include "test_support/sm2_oracle.h"

namespace {

using skftest::Checks;
using skftest::FormattedTokenTest;
using skftest::InProcess;
using skftest::kUserPin;
using skftest::OpenApp;
using skftest::OpenSession;
using skftest::P11;
using skftest::S;
using Bytes = std::vector<uint8_t>;

// Adds nothing to its base, whose SetUp plugs a formatted token without applications before each
// test. The scenarios run in forked processes, so neither library state nor keys pass from one
// test to the next, and OpenApp makes the application on its first call.
class SkfSessionKeyTest : public FormattedTokenTest {};

// SkfKeyOf puts this number into the handles it builds, and the handles SKF returns are compared
// with it. OpenSession opens slot 1 by a literal of its own, so the two have to change together.
constexpr CK_SLOT_ID kSlot = 1;  // the slot of device 1's application

// A wrong result is recorded in the checks and the scenario goes on. The tests that make
// containers call this first; those that only set a plain key with SKF_SetSymmKey do without it.
void Login(Checks& c, HAPPLICATION app) {
    ULONG retries = 0;
    c.Rv(__LINE__, "login", SAR_OK, SKF_VerifyPIN(app, USER_TYPE, S(kUserPin), &retries));
}

// SKF handles are numbers carried in pointers, so the upper half of a 64-bit pointer is dropped
// here. The application handle goes through the same cut to give its PKCS#11 session.
uint32_t Low32(const void* handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}
// The PKCS#11 object of an SKF key handle, and the SKF handle of a PKCS#11 key.
CK_OBJECT_HANDLE ObjectOf(HANDLE key) {
    // Clears bits 16-23, where an SKF key handle carries the slot id: 0x6001FFF0 gives the object
    // 0x6000FFF0.
    return Low32(key) & ~0x00FF0000u;
}
// The reverse of ObjectOf for slot 1. The shift binds tighter than the OR, so 0x6000FFF0 becomes
// 0x6001FFF0. The round trip holds as long as the object handle has zeros in bits 16-23.
HANDLE SkfKeyOf(CK_OBJECT_HANDLE object) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(object | kSlot << 16));
}

// The attribute's value as the object has it; empty when it cannot be read (*rv says why).
Bytes Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) {
    // Two calls, as PKCS#11 has it: a null pValue asks for the length, then the same attribute is
    // read into a buffer of that length. An attribute of length zero also comes back as an empty
    // vector, so a caller that must tell it from a failed read passes rv.
    CK_ATTRIBUTE attr = {type, nullptr, 0};
    CK_RV result = P11()->C_GetAttributeValue(session, object, &attr, 1);
    Bytes value;
    if (result == CKR_OK) {
        value.resize(attr.ulValueLen);
        attr.pValue = value.data();
        result = P11()->C_GetAttributeValue(session, object, &attr, 1);
    }
    if (rv) *rv = result;
    return result == CKR_OK ? value : Bytes();
}
CK_ULONG Number(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    Bytes value = Attribute(session, object, type);
    CK_ULONG number = 0;
    // A value of another size, or one that could not be read, leaves 0. A comparison with an
    // expected length such as 8, 16 or 24 then fails instead of reading past the bytes.
    if (value.size() == sizeof number) std::memcpy(&number, value.data(), sizeof number);
    return number;
}

// The session secret keys of the slot, neither token nor private, as a search of the session finds them.
std::vector<CK_OBJECT_HANDLE> SessionSecretKeys(Checks& c, CK_SESSION_HANDLE session) {
    // SKF's keys and those of CallerKey both match this template, which is why the tests can count
    // them together. At most 16 handles are fetched, far above what a scenario makes.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &no, 1}};
    c.Rv(__LINE__, "find init", CKR_OK, P11()->C_FindObjectsInit(session, tmpl, 3));
    CK_OBJECT_HANDLE found[16];
    CK_ULONG count = 0;
    c.Rv(__LINE__, "find", CKR_OK, P11()->C_FindObjects(session, found, 16, &count));
    // The search has to be ended before the same session can start another; RefusalsKeep searches
    // one session once per case.
    P11()->C_FindObjectsFinal(session);
    return std::vector<CK_OBJECT_HANDLE>(found, found + count);
}

Bytes Pattern(size_t n, uint8_t start) {
    Bytes bytes(n);
    // The sum wraps modulo 256. Two patterns with neighbouring starts differ in each byte: start 1
    // gives 1, 6, 11 and start 2 gives 2, 7, 12, so a mixed-up key cannot pass for the right one.
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(start + i * 5);
    return bytes;
}

// A PKCS#11 caller's session secret key of the template's extra attributes (SM4 unless it says otherwise).
CK_OBJECT_HANDLE CallerKey(Checks& c, CK_SESSION_HANDLE session, CK_KEY_TYPE type, const Bytes& value,
                           std::vector<CK_ATTRIBUTE> extra = {}) {
    static CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    static CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &cls, sizeof cls},
                                      {CKA_KEY_TYPE, &type, sizeof type},
                                      {CKA_TOKEN, &no, 1},
                                      {CKA_PRIVATE, &no, 1},
                                      {CKA_ENCRYPT, &yes, 1},
                                      {CKA_VALUE, const_cast<uint8_t*>(value.data()), CK_ULONG(value.size())}};
    // The extras follow the common attributes, so a case can add CKA_SENSITIVE or CKA_EXTRACTABLE
    // without a template of its own. The template holds pointers to the arguments, which need to
    // live just until C_CreateObject returns.
    tmpl.insert(tmpl.end(), extra.begin(), extra.end());
    CK_OBJECT_HANDLE key = 0;
    // The new key is a session object, so it goes when the session passed here closes. On a
    // failure the check is recorded and the handle stays 0.
    c.Rv(__LINE__, "caller's key", CKR_OK, P11()->C_CreateObject(session, tmpl.data(), CK_ULONG(tmpl.size()), &key));
    return key;
}

// The key an OpenSSL decryption (PKCS#1 v1.5) finds in a wrapped block.
Bytes Unwrap(EVP_PKEY* key, const Bytes& wrapped) {
    return skfrsa::OsslPkcs1(key, skfrsa::Op::kDecrypt, wrapped);
}

// Each accepted algorithm id is set through SKF and the resulting object is read back through a
// separate PKCS#11 session, so the two interfaces are checked against each other. The argument
// errors come after the table.
TEST_F(SkfSessionKeyTest, SetSymmKeyObjectPerAlgorithm) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("objects per algorithm");
        DEVHANDLE dev = nullptr;
        OpenApp(c, 5, &dev);
        CK_SESSION_HANDLE session = OpenSession(c, 0);
        // SKF_SetSymmKey is given no length and takes as many bytes as the algorithm needs, so the
        // buffer has to cover the longest key in the table, 24 bytes. The surplus shows that a
        // shorter key is cut from the front.
        Bytes key = Pattern(32, 0x21);
        // type and length count in the rows that expect SAR_OK; the refused rows carry zeros
        // there, which are not read.
        struct AlgCase {
            const char* name;
            ULONG algId;
            ULONG sar;
            CK_KEY_TYPE type;
            CK_ULONG length;
        };
        const AlgCase cases[] = {
            {"SM4 CBC", SGD_SMS4_CBC, SAR_OK, CKK_SMS4, 16},
            {"SM1 ECB", SGD_SM1_ECB, SAR_OK, CKK_SCB2, 16},
            {"SSF33 MAC", SGD_SSF33_MAC, SAR_OK, CKK_SSF33, 16},
            {"DES ECB", 0x1001, SAR_OK, CKK_DES, 8},
            {"triple DES ECB", 0x2001, SAR_OK, CKK_DES3, 24},
            {"AES OFB of the third group", 0x10008, SAR_OK, CKK_AES, 16},
            {"AES MAC 0x8010", 0x8010, SAR_INVALIDPARAMERR, 0, 0},
            {"AES MAC 0x10010", 0x10010, SAR_INVALIDPARAMERR, 0, 0},
            {"DES CFB", 0x1004, SAR_INVALIDPARAMERR, 0, 0},
            {"0", 0, SAR_INVALIDPARAMERR, 0, 0},
        };
        for (const AlgCase& a : cases) {
            HANDLE made = nullptr;
            c.Rv(__LINE__, a.name, a.sar, SKF_SetSymmKey(dev, key.data(), a.algId, &made));
            // A refused id has made no object, so there is nothing to look up.
            if (a.sar != SAR_OK) continue;
            const std::string name = a.name;
            c.True(__LINE__, name + ": slot id in bits 16-23", (Low32(made) >> 16 & 0xFF) == kSlot);
            const CK_OBJECT_HANDLE object = ObjectOf(made);
            // The label is 40 bytes: the algorithm id in the first four, low byte first, and zeros
            // after it. For 0x1001 that is 01 10 00 00 and 36 zeros.
            Bytes label(40, 0);
            std::memcpy(label.data(), &a.algId, 4);  // little-endian on the targets
            c.True(__LINE__, name + ": label", Attribute(session, object, CKA_LABEL) == label);
            c.True(__LINE__, name + ": key type", Number(session, object, CKA_KEY_TYPE) == a.type);
            c.True(__LINE__, name + ": value length", Number(session, object, CKA_VALUE_LEN) == a.length);
            // For DES these are the first 8 of the 32 bytes handed in, for triple DES the first
            // 24.
            c.True(__LINE__, name + ": the first bytes of the key",
                   Attribute(session, object, CKA_VALUE) == Bytes(key.begin(), key.begin() + a.length));
            c.True(__LINE__, name + ": a session object", Attribute(session, object, CKA_TOKEN) == Bytes{CK_FALSE});
        }
        // Six rows made a key and each replaced the one before, so one is left. The refused rows
        // come last in the table, so the count also shows that a refusal neither adds a key nor
        // removes the current one.
        c.True(__LINE__, "one SKF key left", SessionSecretKeys(c, session).size() == 1);

        HANDLE made = nullptr;
        // A pointer that is not null but was never returned by SKF_ConnectDev. It is expected to
        // give the same error as a null device.
        int notADevice = 0;
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_SetSymmKey(nullptr, key.data(), SGD_SMS4_ECB, &made));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_SetSymmKey(dev, nullptr, SGD_SMS4_ECB, &made));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_SetSymmKey(dev, key.data(), SGD_SMS4_ECB, nullptr));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_SetSymmKey(&notADevice, key.data(), SGD_SMS4_ECB, &made));
        return c.Failures();
    }));
}

// With the application closed, SKF_SetSymmKey opens the slot's application session itself, and the key
// functions then find it there.
TEST_F(SkfSessionKeyTest, SetSymmKeyOpensTheApplicationSession) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("application session");
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = OpenApp(c, 5, &dev);
        // OpenApp has to come first, because it creates the application on the empty token.
        // Closing it leaves dev connected while its application session is gone.
        SKF_EXPECT_RV(c, SAR_OK, SKF_CloseApplication(app));
        Bytes key = Pattern(16, 0x40);
        HANDLE made = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_SetSymmKey(dev, key.data(), SGD_SMS4_ECB, &made));
        skfrsa::OsslRsa rsa = skfrsa::OsslGenerate(1024);
        RSAPUBLICKEYBLOB blob = skfrsa::BlobOf(rsa.n);
        // A wrap is as long as the modulus: 1024 bits are 128 bytes.
        Bytes wrapped(128);
        ULONG len = ULONG(wrapped.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_RSAExportSessionKeyEx(made, &blob, wrapped.data(), &len));
        // OpenSSL holds the private half, so the comparison proves that the handle led to the
        // right key object and that exactly its 16 bytes were wrapped.
        SKF_EXPECT(c, Unwrap(rsa.key.get(), wrapped) == key);
        return c.Failures();
    }));
}

// A second key destroys the first: its handle is void, an encryption that runs with it has ended, and the
// PKCS#11 caller's own session key stays.
TEST_F(SkfSessionKeyTest, SecondKeyReplacesOnlySkfKeys) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("replacement");
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = OpenApp(c, 5, &dev);
        CK_SESSION_HANDLE rw = OpenSession(c, CKF_RW_SESSION);
        const CK_SESSION_HANDLE appSession = Low32(app);  // the application is a PKCS#11 session
        Bytes first = Pattern(16, 1), second = Pattern(16, 2), callers = Pattern(16, 3);
        HANDLE h1 = nullptr, h2 = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_SetSymmKey(dev, first.data(), SGD_SMS4_ECB, &h1));
        // Made between the two SKF keys, so it is there to be destroyed by mistake when the second
        // one arrives.
        const CK_OBJECT_HANDLE callerKey = CallerKey(c, rw, CKK_SMS4, callers);
        CK_MECHANISM ecb = {CKM_SMS4_ECB, nullptr, 0};
        // The key is put to work in two sessions, the application's own and a PKCS#11 caller's,
        // because the replacement shows differently in each: the first has its operation ended,
        // the second fails at its next call.
        SKF_EXPECT_RV(c, CKR_OK, P11()->C_EncryptInit(appSession, &ecb, ObjectOf(h1)));
        SKF_EXPECT_RV(c, CKR_OK, P11()->C_EncryptInit(rw, &ecb, ObjectOf(h1)));

        SKF_EXPECT_RV(c, SAR_OK, SKF_SetSymmKey(dev, second.data(), SGD_SMS4_ECB, &h2));
        CK_RV rv = CKR_OK;
        // The value is of no interest here, just the return code that tells that the object is
        // gone.
        Attribute(rw, ObjectOf(h1), CKA_VALUE, &rv);
        SKF_EXPECT_RV(c, CKR_OBJECT_HANDLE_INVALID, rv);
        SKF_EXPECT(c, Attribute(rw, callerKey, CKA_VALUE) == callers);
        // With the caller's key this makes the two session keys that the search below counts.
        SKF_EXPECT(c, Attribute(rw, ObjectOf(h2), CKA_VALUE) == second);
        // A search of its own: a session that encrypts does not search.
        SKF_EXPECT(c, SessionSecretKeys(c, OpenSession(c, 0)).size() == 2);

        Bytes block(16, 0x5A), out(16);
        CK_ULONG outLen = CK_ULONG(out.size());
        SKF_EXPECT_RV(c, CKR_OPERATION_NOT_INITIALIZED,
                      P11()->C_Encrypt(appSession, block.data(), 16, out.data(), &outLen));
        // Set again because the call before may have changed it.
        outLen = CK_ULONG(out.size());
        // The other session's encryption finds its key gone.
        SKF_EXPECT_RV(c, CKR_KEY_HANDLE_INVALID, P11()->C_Encrypt(rw, block.data(), 16, out.data(), &outLen));
        // The modulus is filler and belongs to no key pair. The void key handle is expected to be
        // refused even for a size query, so nothing is wrapped with it.
        RSAPUBLICKEYBLOB blob = skfrsa::BlobOf(Bytes(128, 0xC3));
        ULONG len = 0;
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_RSAExportSessionKeyEx(h1, &blob, nullptr, &len));
        return c.Failures();
    }));
}

// SKF_RSAExportSessionKey makes a key and wraps it in one call, while SKF_RSAExportSessionKeyEx
// wraps a key that already exists. The test compares both with the value PKCS#11 shows and with
// what OpenSSL unwraps, then goes through the refusals.
TEST_F(SkfSessionKeyTest, ExportsOpenWithOpenSsl) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("exports");
        HAPPLICATION app = OpenApp(c);
        Login(c, app);
        HCONTAINER ctn = nullptr;
        // SKF_RSAExportSessionKey takes a container, unlike the Ex form, which works from the key
        // handle and the public key.
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("X"), &ctn));
        CK_SESSION_HANDLE rw = OpenSession(c, CKF_RW_SESSION);
        skfrsa::OsslRsa rsa = skfrsa::OsslGenerate(1024);
        RSAPUBLICKEYBLOB blob = skfrsa::BlobOf(rsa.n);

        // The size query makes a key too; the call with a buffer makes another, the one it returns.
        HANDLE asked = nullptr, made = nullptr;
        ULONG len = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_RSAExportSessionKey(ctn, 0x2001, &blob, nullptr, &len, &asked));
        SKF_EXPECT(c, len == 128 && asked != nullptr);
        Bytes wrapped(128);
        len = ULONG(wrapped.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_RSAExportSessionKey(ctn, 0x2001, &blob, wrapped.data(), &len, &made));
        SKF_EXPECT(c, len == 128 && made != asked);
        CK_RV rv = CKR_OK;
        // The key of the size query was replaced by the second call, so its handle no longer names
        // an object. A caller has to keep the handle that came with the wrapped bytes.
        Attribute(rw, ObjectOf(asked), CKA_VALUE, &rv);
        SKF_EXPECT_RV(c, CKR_OBJECT_HANDLE_INVALID, rv);
        const Bytes value = Attribute(rw, ObjectOf(made), CKA_VALUE);
        // The value read through PKCS#11 and the one OpenSSL unwraps come by separate ways. 0x2001
        // asks for a key of 24 bytes.
        SKF_EXPECT(c, value.size() == 24 && Unwrap(rsa.key.get(), wrapped) == value);

        // The same key again, by handle; the buffer rule first.
        len = 127;
        // One byte under the 128 needed. The refusal has to write the needed size back into len,
        // which the next check reads.
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL, SKF_RSAExportSessionKeyEx(made, &blob, wrapped.data(), &len));
        SKF_EXPECT(c, len == 128);
        len = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_RSAExportSessionKeyEx(made, &blob, nullptr, &len));
        SKF_EXPECT(c, len == 128);
        // The buffer still holds the first wrap of this same key, which would unwrap to the right
        // value even if the next call wrote nothing.
        std::fill(wrapped.begin(), wrapped.end(), 0);
        SKF_EXPECT_RV(c, SAR_OK, SKF_RSAExportSessionKeyEx(made, &blob, wrapped.data(), &len));
        SKF_EXPECT(c, Unwrap(rsa.key.get(), wrapped) == value);

        // A wrapping that fails keeps the new key.
        RSAPUBLICKEYBLOB bad = blob;
        // A public key of zero bits lets the key be made first and then fails its wrapping.
        bad.BitLen = 0;
        HANDLE kept = nullptr;
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_RSAExportSessionKey(ctn, SGD_SMS4_ECB, &bad, wrapped.data(), &len, &kept));
        // The error still came with a handle in kept. Reading a length of CK_ULONG size from it
        // shows that the object exists.
        SKF_EXPECT(c, Attribute(rw, ObjectOf(kept), CKA_VALUE_LEN).size() == sizeof(CK_ULONG));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_RSAExportSessionKey(ctn, 0x8010, &blob, wrapped.data(), &len, &kept));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_RSAExportSessionKey(nullptr, SGD_SMS4_ECB, &blob, wrapped.data(), &len, &kept));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_RSAExportSessionKey(ctn, SGD_SMS4_ECB, &blob, wrapped.data(), &len, nullptr));

        // Keys whose value must not leave, and handles of no secret key.
        static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        // A handle of the right form whose object is not a secret key, so the class has to be
        // checked and not just the object's existence.
        CK_ATTRIBUTE dataTmpl[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &no, 1}};
        CK_OBJECT_HANDLE data = 0;
        SKF_EXPECT_RV(c, CKR_OK, P11()->C_CreateObject(rw, dataTmpl, 2, &data));
        struct Refusal {
            const char* name;
            HANDLE key;
            ULONG sar;
        };
        // The keys are made while the table is built and stay side by side, since SKF replaces
        // none of a PKCS#11 caller's keys. The 40-byte value would fit the RSA block, which takes
        // 128 - 11 = 117 bytes, so its refusal comes from SKF's own limit of 32 bytes.
        const Refusal refusals[] = {
            {"sensitive", SkfKeyOf(CallerKey(c, rw, CKK_SMS4, Pattern(16, 7), {{CKA_SENSITIVE, &yes, 1}})),
             SAR_NOTEXPORTERR},
            {"not extractable", SkfKeyOf(CallerKey(c, rw, CKK_SMS4, Pattern(16, 8), {{CKA_EXTRACTABLE, &no, 1}})),
             SAR_NOTEXPORTERR},
            {"a value of 40 bytes", SkfKeyOf(CallerKey(c, rw, CKK_GENERIC_SECRET, Pattern(40, 9))), SAR_NOTEXPORTERR},
            {"a data object", SkfKeyOf(data), SAR_INVALIDHANDLEERR},
            {"no object", SkfKeyOf(0x6000FFF0u), SAR_INVALIDHANDLEERR},
            {"the container", ctn, SAR_INVALIDHANDLEERR},
        };
        for (const Refusal& r : refusals) {
            // Set for each case, so that a length left by the call before cannot turn the expected
            // refusal into a buffer error.
            len = ULONG(wrapped.size());
            c.Rv(__LINE__, r.name, r.sar, SKF_RSAExportSessionKeyEx(r.key, &blob, wrapped.data(), &len));
        }
        // A PKCS#11 caller's key that may leave goes like SKF's own.
        const Bytes callers = Pattern(32, 10);
        len = ULONG(wrapped.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_RSAExportSessionKeyEx(SkfKeyOf(CallerKey(c, rw, CKK_GENERIC_SECRET, callers)),
                                                           &blob, wrapped.data(), &len));
        SKF_EXPECT(c, Unwrap(rsa.key.get(), wrapped) == callers);
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_RSAExportSessionKeyEx(nullptr, &blob, wrapped.data(), &len));
        // By now made has been replaced by the key in kept. The expected parameter error rather
        // than a handle error means that null arguments are refused before the key handle is
        // looked up.
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_RSAExportSessionKeyEx(made, nullptr, wrapped.data(), &len));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_RSAExportSessionKeyEx(made, &blob, wrapped.data(), nullptr));
        return c.Failures();
    }));
}

// ---- imports ----

// An ECCCIPHERBLOB of OpenSSL's SM2 encryption of the message, as the bytes a caller hands in.
Bytes Sm2Wrap(const ECCPUBLICKEYBLOB& to, const Bytes& message) {
    qvtest::Pkey key = qvtest::Sm2PublicKey(skftest::Point(to));
    const Bytes c1c2c3 = qvtest::Sm2Encrypt(key.get(), message);
    const size_t header = offsetof(ECCCIPHERBLOB, Cipher);
    // The size is counted up to Cipher and not by sizeof, since the ciphertext starts in that
    // member and runs on past the struct.
    Bytes blob(header + message.size(), 0);
    // OpenSSL's form is one leading byte, 32 bytes of X, 32 of Y, the ciphertext and a 32-byte
    // hash, so 97 bytes more than the message. Any other size returns a zeroed blob, which keeps
    // the copies below within bounds and fails the import that uses it.
    if (c1c2c3.size() != 97 + message.size()) return blob;
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    // The coordinate fields are 64 bytes wide and hold the number at their end, so the first 32
    // bytes stay zero.
    std::memcpy(cipher->XCoordinate + 32, c1c2c3.data() + 1, 32);
    std::memcpy(cipher->YCoordinate + 32, c1c2c3.data() + 33, 32);
    cipher->CipherLen = ULONG(message.size());
    std::memcpy(blob.data() + header, c1c2c3.data() + 65, message.size());
    // The hash moves from behind the ciphertext into the blob's header. For a 24-byte key it is
    // read from offset 65 + 24 = 89 up to the end at 121.
    std::memcpy(cipher->HASH, c1c2c3.data() + 65 + message.size(), 32);
    return blob;
}

// wrapped is held by value, so a row can be built from a temporary and keeps its bytes until the
// loop reaches it.
struct ImportRefusal {
    const char* name;
    ULONG algId;
    Bytes wrapped;
    ULONG sar;
};

// Each refusal leaves the earlier key alone and makes none.
void RefusalsKeep(Checks& c, CK_SESSION_HANDLE session, HCONTAINER ctn, HANDLE earlier,
                  const std::vector<ImportRefusal>& refusals) {
    // Read before the first refusal, so that a key changed in place is noticed as well as a
    // missing one. The slot must hold no other session secret key when this is called, because the
    // check in the loop expects exactly one.
    const Bytes value = Attribute(session, ObjectOf(earlier), CKA_VALUE);
    for (const ImportRefusal& r : refusals) {
        HANDLE made = nullptr;
        // A copy, because the rows are const and SKF_ImportSessionKey takes a pointer to bytes it
        // could write.
        Bytes wrapped = r.wrapped;
        c.Rv(__LINE__, r.name, r.sar,
             SKF_ImportSessionKey(ctn, r.algId, wrapped.data(), ULONG(wrapped.size()), &made));
        const std::vector<CK_OBJECT_HANDLE> keys = SessionSecretKeys(c, session);
        c.True(__LINE__, std::string(r.name) + ": the earlier key alone",
               keys.size() == 1 && keys[0] == ObjectOf(earlier) &&
                   Attribute(session, ObjectOf(earlier), CKA_VALUE) == value);
    }
}

TEST_F(SkfSessionKeyTest, ImportOfOpenSslRsaWraps) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("RSA wraps");
        HAPPLICATION app = OpenApp(c);
        Login(c, app);
        HCONTAINER ctn = nullptr, empty = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("RC"), &ctn));
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("none"), &empty));
        CK_SESSION_HANDLE rw = OpenSession(c, CKF_RW_SESSION);
        RSAPUBLICKEYBLOB sign = {};
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenRSAKeyPair(ctn, 1024, &sign));
        // The OpenSSL key is built from the blob the token returned, so OpenSSL wraps to the
        // container's own pair and the private half stays on the token.
        qvtest::Pkey pub = skfrsa::KeyOf(sign);
        SKF_EXPECT(c, pub != nullptr);

        const Bytes key = Pattern(16, 0x31);
        Bytes wrapped = skfrsa::OsslPkcs1(pub.get(), skfrsa::Op::kEncrypt, key);
        HANDLE made = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_ImportSessionKey(ctn, SGD_SMS4_CBC, wrapped.data(), ULONG(wrapped.size()), &made));
        SKF_EXPECT(c, Attribute(rw, ObjectOf(made), CKA_VALUE) == key);
        SKF_EXPECT(c, Number(rw, ObjectOf(made), CKA_KEY_TYPE) == CKK_SMS4);

        // A block of type 1 (00 01 FF .. FF 00 key) deciphers, but is no wrapped key.
        Bytes type1(128, 0xFF);
        type1[0] = 0x00;
        type1[1] = 0x01;
        type1[128 - 17] = 0x00;
        std::copy(key.begin(), key.end(), type1.end() - 16);
        // The type 1 block goes through the bare public operation, because OpenSSL's padded
        // encryption would make a block of type 2. The 8-byte wrap opens properly, so its refusal
        // rests on the key length alone. 257 bytes is one more than a 2048-bit modulus has, and is
        // expected to give a length error where 100 bytes give a plain failure.
        RefusalsKeep(c, rw, ctn, made,
                     {{"type 1 block", SGD_SMS4_ECB,
                       qvtest::RsaPublicOperation(skfrsa::Modulus(sign), skfrsa::Exponent(sign), type1), SAR_FAIL},
                      {"8 bytes for a 16-byte key", SGD_SMS4_ECB,
                       skfrsa::OsslPkcs1(pub.get(), skfrsa::Op::kEncrypt, Pattern(8, 1)), SAR_INDATALENERR},
                      {"shorter than the modulus", SGD_SMS4_ECB, Bytes(100, 1), SAR_FAIL},
                      {"longer than any modulus", SGD_SMS4_ECB, Bytes(257, 1), SAR_INDATALENERR},
                      {"algorithm 0x8010", 0x8010, wrapped, SAR_INVALIDPARAMERR}});

        HANDLE other = nullptr;
        // This container was created without a key pair, so there is no private key to open the
        // wrap.
        SKF_EXPECT_RV(c, SAR_OBJERR, SKF_ImportSessionKey(empty, SGD_SMS4_ECB, wrapped.data(), 128, &other));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ImportSessionKey(nullptr, SGD_SMS4_ECB, wrapped.data(), 128, &other));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ImportSessionKey(ctn, SGD_SMS4_ECB, nullptr, 128, &other));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ImportSessionKey(ctn, SGD_SMS4_ECB, wrapped.data(), 128, nullptr));
        // Kept for the end, since the calls before it need the login. The same wrap was imported
        // at the start, so the lost login is what makes the next call fail.
        SKF_EXPECT_RV(c, SAR_OK, SKF_ClearSecureState(app));
        SKF_EXPECT_RV(c, SAR_USER_NOT_LOGGED_IN, SKF_ImportSessionKey(ctn, SGD_SMS4_ECB, wrapped.data(), 128, &other));
        return c.Failures();
    }));
}

TEST_F(SkfSessionKeyTest, ImportOfOpenSslSm2Wraps) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("SM2 wraps");
        HAPPLICATION app = OpenApp(c);
        Login(c, app);
        HCONTAINER ctn = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("SC"), &ctn));
        ECCPUBLICKEYBLOB sign = {};
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenECCKeyPair(ctn, SGD_SM2_1, &sign));
        CK_SESSION_HANDLE session = OpenSession(c, 0);

        // Triple DES takes all 24 bytes; the blob may be longer than its cipher.
        const Bytes key = Pattern(24, 0x52);
        Bytes wrapped = Sm2Wrap(sign, key);
        // The tail is not zero, so an import that went by the blob's length instead of CipherLen
        // would take foreign bytes into the ciphertext.
        wrapped.resize(wrapped.size() + 7, 0xEE);
        HANDLE made = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_ImportSessionKey(ctn, 0x2002, wrapped.data(), ULONG(wrapped.size()), &made));
        SKF_EXPECT(c, Attribute(session, ObjectOf(made), CKA_VALUE) == key);

        const Bytes exact = Sm2Wrap(sign, key);
        Bytes huge = exact;
        // Added to the header size in 32 bits this wraps round to the header size less 16, which
        // is below the blob's real length. A length check done with such a sum would let the blob
        // through.
        const ULONG near32 = 0xFFFFFFF0u;
        if (huge.size() >= offsetof(ECCCIPHERBLOB, Cipher))
            std::memcpy(huge.data() + offsetof(ECCCIPHERBLOB, CipherLen), &near32, sizeof near32);
        Bytes badHash = exact;
        // One flipped bit in the hash leaves point and ciphertext intact, so the decryption yields
        // the right key and the hash comparison alone can refuse it.
        badHash[offsetof(ECCCIPHERBLOB, HASH)] ^= 1;
        RefusalsKeep(c, session, ctn, made,
                     {{"one byte short of CipherLen", 0x2002, Bytes(exact.begin(), exact.end() - 1), SAR_INDATALENERR},
                      {"CipherLen near 2^32", 0x2002, huge, SAR_INDATALENERR},
                      {"shorter than the blob header", 0x2002, Bytes(exact.begin(), exact.begin() + 100),
                       SAR_INDATALENERR},
                      {"16 bytes for a 24-byte key", 0x2002, Sm2Wrap(sign, Pattern(16, 3)), SAR_INDATALENERR},
                      {"hash of another plaintext", 0x2002, badHash, SAR_UNKNOWNERR}});
        return c.Failures();
    }));
}

}  // namespace

// A token pulled while a session key works: the key's calls fail and nothing crashes. After the token comes
// back, the new slot hands out session handles from the start again, so a PKCS#11 caller's key can take the
// handle the pulled key had; the next SKF key must not take it for its own and destroy it.
TEST_F(SkfSessionKeyTest, PulledTokenLeavesNoKeyToReplace) {
    // The shared page has to exist before the fork so that both processes see it. Step 1 says that
    // an encryption is under way, 2 that the token is out, 3 that the calls without it have
    // failed, 4 that a token is back.
    skftest::Stage* stage = skftest::Stage::Make();
    ASSERT_NE(nullptr, stage);
    pid_t app = skftest::Start([stage] {
        Checks c("pulled");
        DEVHANDLE dev = nullptr;
        OpenApp(c, 5, &dev);
        Bytes first = Pattern(16, 1), block(16, 0x5A), out(16);
        HANDLE h1 = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_SetSymmKey(dev, first.data(), SGD_SMS4_ECB, &h1));
        BLOCKCIPHERPARAM ecb = {};
        // The operation has to be started before the pull, so that the later SKF_Encrypt meets a
        // key already in use.
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptInit(h1, ecb));
        stage->Set(1);
        SKF_EXPECT(c, stage->WaitFor(2));
        // Waits until the library has taken the device out of use; until then the calls below
        // could meet a token that has merely stopped answering.
        SKF_EXPECT(c, skftest::GoneWithin(skftest::DeviceName(1)));
        ULONG outLen = ULONG(out.size());
        SKF_EXPECT(c, SKF_Encrypt(h1, block.data(), 16, out.data(), &outLen) != SAR_OK);
        // h1 is also the output here, and the check after the replug compares the caller's key
        // with it. That comparison relies on the failed call leaving h1 as it was.
        SKF_EXPECT(c, SKF_SetSymmKey(dev, first.data(), SGD_SMS4_ECB, &h1) != SAR_OK);
        stage->Set(3);
        SKF_EXPECT(c, stage->WaitFor(4));

        // Connects anew, because the handle in dev belonged to the pulled device.
        OpenApp(c, 5, &dev);
        CK_SESSION_HANDLE rw = OpenSession(c, CKF_RW_SESSION);
        const Bytes callers = Pattern(16, 3);
        Bytes second = Pattern(16, 2);
        // Made before any SKF key on the new slot, so that it receives the first handle. The check
        // after it confirms the collision; without it the rest of the scenario would prove
        // nothing.
        const CK_OBJECT_HANDLE callerKey = CallerKey(c, rw, CKK_SMS4, callers);
        SKF_EXPECT(c, callerKey == ObjectOf(h1));  // the handle the pulled key had
        HANDLE h2 = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_SetSymmKey(dev, second.data(), SGD_SMS4_ECB, &h2));
        // The caller's value survives although its handle equals that of SKF's earlier key, so the
        // pull must have cleared what SKF remembered.
        SKF_EXPECT(c, Attribute(rw, callerKey, CKA_VALUE) == callers);
        SKF_EXPECT(c, Attribute(rw, ObjectOf(h2), CKA_VALUE) == second);
        return c.Failures();
    });
    ASSERT_TRUE(stage->WaitFor(1));
    ASSERT_TRUE(tok().Unplug());
    stage->Set(2);
    ASSERT_TRUE(stage->WaitFor(3));
    // Back with the application already on it: this process made its one application before.
    vtoken::model::ImageLayout layout;
    vtoken::model::AppEntrySpec entry;
    // OpenApp looks for this name, so in the waiting process it opens the application and does not
    // go on to create one.
    entry.name = skftest::kAppName;
    layout.apps.push_back(entry);
    ASSERT_TRUE(bus().PlugImage(vtoken::model::PreparedImage(layout)).Valid());
    // Given after the plug. The application may still have to wait for the library to notice the
    // token, which ConnectWhenThere inside OpenApp does by trying again.
    stage->Set(4);
    // Waits for the process to end and takes its failed checks as the result, so what went wrong
    // in there fails this test too.
    SKF_EXPECT_SCENARIO(skftest::Finish(app));
}
