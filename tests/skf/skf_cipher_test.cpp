// SKF encryption and decryption with session keys against the virtual token, with OpenSSL's EVP ciphers the
// other side: every algorithm family in ECB and CBC, with and without padding, in one call and in parts;
// the refusals at init; size queries, short buffers and bad padding; the operation's life across inits and
// key handles; and a session key as the PKCS#11 functions of the same library see it.
//
// The virtual token computes SSF33 and SM1 as SM4, so those rows have SM4 as their reference.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11qv.h"
#include "skf.h"
#include "cipher_helpers.h"
#include "skf_test.h"

namespace {

using skftest::Checks;
using skftest::FormattedTokenTest;
using skftest::InProcess;
using skftest::OpenApp;
using namespace ciphertest;

class SkfCipherTest : public FormattedTokenTest {};

// One direction of the functions, so that a check runs the same way for both.
struct Direction {
    const char* name;
    ULONG (*init)(HANDLE, BLOCKCIPHERPARAM);
    ULONG (*whole)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
    ULONG (*update)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
    ULONG (*final)(HANDLE, BYTE*, ULONG*);
};
const Direction kEncrypt = {"encrypt", SKF_EncryptInit, SKF_Encrypt, SKF_EncryptUpdate, SKF_EncryptFinal};
const Direction kDecrypt = {"decrypt", SKF_DecryptInit, SKF_Decrypt, SKF_DecryptUpdate, SKF_DecryptFinal};

Bytes OneShot(Checks& c, const Direction& d, HANDLE hKey, const BLOCKCIPHERPARAM& param, const Bytes& in) {
    c.Rv(__LINE__, std::string(d.name) + " init", SAR_OK, d.init(hKey, param));
    Bytes out(in.size() + 32);
    ULONG outLen = ULONG(out.size());
    c.Rv(__LINE__, std::string(d.name) + " one-shot", SAR_OK,
         d.whole(hKey, const_cast<BYTE*>(in.data()), ULONG(in.size()), out.data(), &outLen));
    out.resize(outLen <= out.size() ? outLen : 0);
    return out;
}

// The data in pieces of part bytes (the last one shorter), then the final step.
Bytes InParts(Checks& c, const Direction& d, HANDLE hKey, const BLOCKCIPHERPARAM& param, const Bytes& in, size_t part) {
    c.Rv(__LINE__, std::string(d.name) + " init", SAR_OK, d.init(hKey, param));
    Bytes out;
    for (size_t at = 0; at < in.size(); at += part) {
        const size_t n = std::min(part, in.size() - at);
        Bytes piece(n + 32);
        ULONG pieceLen = ULONG(piece.size());
        c.Rv(__LINE__, std::string(d.name) + " update " + std::to_string(part), SAR_OK,
             d.update(hKey, const_cast<BYTE*>(in.data() + at), ULONG(n), piece.data(), &pieceLen));
        c.True(__LINE__, "update output in whole blocks", pieceLen <= n + 16);
        out.insert(out.end(), piece.begin(), piece.begin() + std::min<size_t>(pieceLen, piece.size()));
    }
    Bytes last(32);
    ULONG lastLen = ULONG(last.size());
    c.Rv(__LINE__, std::string(d.name) + " final " + std::to_string(part), SAR_OK,
         d.final(hKey, last.data(), &lastLen));
    out.insert(out.end(), last.begin(), last.begin() + std::min<size_t>(lastLen, last.size()));
    return out;
}

struct CipherCase {
    const char* name;
    ULONG algId;
    size_t keyLen;
    size_t ivLen;  // 0: ECB
    const EVP_CIPHER* (*reference)();
};
const CipherCase kCiphers[] = {
    {"SM4 ECB", SGD_SMS4_ECB, 16, 0, &EVP_sm4_ecb},
    {"SM4 CBC", SGD_SMS4_CBC, 16, 16, &EVP_sm4_cbc},
    {"DES ECB", 0x1001, 8, 0, &EVP_des_ecb},
    {"DES CBC", 0x1002, 8, 8, &EVP_des_cbc},
    {"triple DES ECB", 0x2001, 24, 0, &EVP_des_ede3_ecb},
    {"triple DES CBC", 0x2002, 24, 8, &EVP_des_ede3_cbc},
    {"AES ECB", 0x4001, 16, 0, &EVP_aes_128_ecb},
    {"AES CBC", 0x4002, 16, 16, &EVP_aes_128_cbc},
    {"SSF33 ECB", SGD_SSF33_ECB, 16, 0, &EVP_sm4_ecb},
    {"SSF33 CBC", SGD_SSF33_CBC, 16, 16, &EVP_sm4_cbc},
    {"SM1 ECB", SGD_SM1_ECB, 16, 0, &EVP_sm4_ecb},
    {"SM1 CBC", SGD_SM1_CBC, 16, 16, &EVP_sm4_cbc},
    {"SM1 MAC id in CBC", SGD_SM1_MAC, 16, 16, &EVP_sm4_cbc},
};
const size_t kParts[] = {1, 15, 16, 17};

TEST_F(SkfCipherTest, EveryAlgorithmEqualsOpenSslInOneCallAndInParts) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("ciphers");
        LoadReferenceProviders();
        DEVHANDLE dev = nullptr;
        OpenApp(c, 5, &dev);
        for (const CipherCase& k : kCiphers) {
            const Bytes key = Pattern(k.keyLen, uint8_t(k.algId)), iv = Pattern(k.ivLen, 0x5A);
            HANDLE hKey = SetKey(c, dev, key, k.algId);
            for (ULONG padding : {SKF_PADDING_NONE, SKF_PADDING_PKCS5}) {
                const std::string what = std::string(k.name) + (padding ? " padded" : "");
                const BLOCKCIPHERPARAM param = Param(iv, padding);
                const Bytes plain = Pattern(padding ? 37 : 48, 0x11);
                const Bytes cipher = Reference(k.reference(), key, iv, plain, padding != 0, true);
                c.True(__LINE__, what + ": reference", !cipher.empty());
                c.True(__LINE__, what + ": encrypt", OneShot(c, kEncrypt, hKey, param, plain) == cipher);
                c.True(__LINE__, what + ": decrypt", OneShot(c, kDecrypt, hKey, param, cipher) == plain);
                for (size_t part : kParts) {
                    const std::string parts = what + " in parts of " + std::to_string(part);
                    c.True(__LINE__, parts + ": encrypt", InParts(c, kEncrypt, hKey, param, plain, part) == cipher);
                    c.True(__LINE__, parts + ": decrypt", InParts(c, kDecrypt, hKey, param, cipher, part) == plain);
                }
            }
        }
        return c.Failures();
    }));
}

TEST_F(SkfCipherTest, InitRefusals) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("init refusals");
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = OpenApp(c, 5, &dev);
        const Bytes key = Pattern(24, 3), iv = Pattern(16, 9);
        // The feedback modes have keys but no mechanism here, whatever the padding type.
        for (ULONG algId : {SGD_SMS4_CFB, SGD_SMS4_OFB, SGD_SM1_CFB, SGD_SSF33_OFB, 0x2004u, 0x4004u, 0x8008u}) {
            HANDLE hKey = SetKey(c, dev, key, algId);
            for (ULONG padding : {0u, 1u, 2u}) {
                const std::string what = std::to_string(algId) + " padding " + std::to_string(padding);
                c.Rv(__LINE__, what + " encrypt", SAR_NOTSUPPORTYETERR, SKF_EncryptInit(hKey, Param(iv, padding)));
                c.Rv(__LINE__, what + " decrypt", SAR_NOTSUPPORTYETERR, SKF_DecryptInit(hKey, Param(iv, padding)));
            }
        }
        HANDLE hKey = SetKey(c, dev, key, SGD_SMS4_CBC);
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_EncryptInit(hKey, Param(iv, 2)));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_DecryptInit(hKey, Param(iv, 2)));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_EncryptInit(nullptr, Param(iv, 0)));
        // An IV the cipher refuses, and an IVLen beyond the IV field; neither leaves an operation open.
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_EncryptInit(hKey, Param(Pattern(8, 1), 0)));
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_DecryptInit(hKey, Param(Pattern(8, 1), 0)));
        BLOCKCIPHERPARAM longIv = Param(iv, 0);
        longIv.IVLen = MAX_IV_LEN + 1;
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_EncryptInit(hKey, longIv));
        longIv.IVLen = 0xFFFFFFFFu;
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_DecryptInit(hKey, longIv));
        Bytes out(64);
        ULONG outLen = ULONG(out.size());
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_Encrypt(hKey, out.data(), 16, out.data(), &outLen));
        // An ECB key takes no IV, so its length is not looked at.
        HANDLE ecb = SetKey(c, dev, key, SGD_SMS4_ECB);
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptInit(ecb, longIv));

        // Handles whose object is no secret key: a container's, and one of no object.
        ULONG retries = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_VerifyPIN(app, USER_TYPE, skftest::S(skftest::kUserPin), &retries));
        HCONTAINER ctn = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, skftest::S("box"), &ctn));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_DecryptInit(ctn, Param(iv, 0)));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_EncryptInit(ctn, Param(iv, 0)));
        HANDLE none = HandleWithObject(ecb, 0x7FF0);
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_EncryptInit(none, Param(iv, 0)));
        // The disconnection ends the application session, and the operations with it.
        SKF_EXPECT_RV(c, SAR_OK, SKF_DisConnectDev(dev));
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_EncryptInit(ecb, Param(iv, 0)));
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_Encrypt(ecb, out.data(), 16, out.data(), &outLen));
        return c.Failures();
    }));
}

TEST_F(SkfCipherTest, OutputBuffersAndLengths) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("output buffers");
        DEVHANDLE dev = nullptr;
        OpenApp(c, 5, &dev);
        const Bytes key = Pattern(16, 0x21), iv = Pattern(16, 0x42), plain = Pattern(20, 0x63);
        HANDLE hKey = SetKey(c, dev, key, SGD_SMS4_CBC);
        const Bytes cipher = Reference(EVP_sm4_cbc(), key, iv, plain, true, true);
        BYTE* in = const_cast<BYTE*>(plain.data());

        // A size query, then a buffer one byte short, then room: one operation throughout.
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptInit(hKey, Param(iv, 1)));
        ULONG outLen = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_Encrypt(hKey, in, 20, nullptr, &outLen));
        SKF_EXPECT(c, outLen == 32);
        Bytes out(32);
        outLen = 31;
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_Encrypt(hKey, in, 20, out.data(), &outLen));
        SKF_EXPECT(c, outLen == 32);
        SKF_EXPECT_RV(c, SAR_OK, SKF_Encrypt(hKey, in, 20, out.data(), &outLen));
        SKF_EXPECT(c, outLen == 32 && out == cipher);
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_Encrypt(hKey, in, 20, out.data(), &outLen));  // ended

        // The same on the way back, and a final step asked for its size first.
        SKF_EXPECT_RV(c, SAR_OK, SKF_DecryptInit(hKey, Param(iv, 1)));
        outLen = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_Decrypt(hKey, out.data(), 32, nullptr, &outLen));
        SKF_EXPECT(c, outLen >= 20);
        Bytes back(32);
        outLen = 19;
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_Decrypt(hKey, out.data(), 32, back.data(), &outLen));
        SKF_EXPECT(c, outLen == 20);
        SKF_EXPECT_RV(c, SAR_OK, SKF_Decrypt(hKey, out.data(), 32, back.data(), &outLen));
        SKF_EXPECT(c, outLen == 20 && Bytes(back.begin(), back.begin() + 20) == plain);
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptInit(hKey, Param(iv, 1)));
        outLen = ULONG(out.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptUpdate(hKey, in, 20, out.data(), &outLen));
        SKF_EXPECT(c, outLen == 16);
        ULONG lastLen = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptFinal(hKey, nullptr, &lastLen));
        SKF_EXPECT(c, lastLen == 16);
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptFinal(hKey, out.data() + 16, &lastLen));
        SKF_EXPECT(c, lastLen == 16 && out == cipher);

        // Without padding the data must be whole blocks; with it, 20 bytes become 32.
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptInit(hKey, Param(iv, 0)));
        outLen = ULONG(out.size());
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_Encrypt(hKey, in, 20, out.data(), &outLen));
        outLen = ULONG(out.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptUpdate(hKey, in, 20, out.data(), &outLen));
        outLen = ULONG(out.size());
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_EncryptFinal(hKey, out.data(), &outLen));  // 4 bytes left
        outLen = ULONG(out.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptUpdate(hKey, in, 12, out.data(), &outLen));
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptFinal(hKey, out.data(), &outLen));

        // A last block whose padding byte is 0 does not unpad. The decryption stays open, as after a short
        // buffer: a new init is refused, and the right data completes it.
        const Bytes zeros(16, 0);
        const Bytes badPad = Reference(EVP_sm4_cbc(), key, iv, zeros, false, true);
        SKF_EXPECT_RV(c, SAR_OK, SKF_DecryptInit(hKey, Param(iv, 1)));
        outLen = ULONG(back.size());
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_Decrypt(hKey, const_cast<BYTE*>(badPad.data()), 16, back.data(), &outLen));
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_DecryptInit(hKey, Param(iv, 1)));
        outLen = ULONG(back.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_Decrypt(hKey, const_cast<BYTE*>(cipher.data()), 32, back.data(), &outLen));
        SKF_EXPECT(c, outLen == 20 && Bytes(back.begin(), back.begin() + 20) == plain);
        SKF_EXPECT_RV(c, SAR_OK, SKF_DecryptInit(hKey, Param(iv, 1)));
        outLen = ULONG(back.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_DecryptUpdate(hKey, const_cast<BYTE*>(badPad.data()), 16, back.data(), &outLen));
        outLen = ULONG(back.size());
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_DecryptFinal(hKey, back.data(), &outLen));

        // Null arguments and a zero handle.
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_Encrypt(nullptr, in, 16, out.data(), &outLen));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_Encrypt(hKey, nullptr, 16, out.data(), &outLen));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_Encrypt(hKey, in, 16, out.data(), nullptr));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_EncryptUpdate(hKey, nullptr, 0, out.data(), &outLen));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_EncryptUpdate(hKey, in, 16, out.data(), nullptr));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_EncryptFinal(nullptr, out.data(), &outLen));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_EncryptFinal(hKey, out.data(), nullptr));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_Decrypt(hKey, nullptr, 16, out.data(), &outLen));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_Decrypt(hKey, in, 16, out.data(), nullptr));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_DecryptUpdate(nullptr, in, 16, out.data(), &outLen));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_DecryptFinal(hKey, out.data(), nullptr));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_DecryptInit(nullptr, Param(iv, 0)));
        return c.Failures();
    }));
}

TEST_F(SkfCipherTest, OperationLifeAcrossInitsAndHandles) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("operation life");
        DEVHANDLE dev = nullptr;
        OpenApp(c, 5, &dev);
        const Bytes key = Pattern(16, 0x31), iv1 = Pattern(16, 1), iv2 = Pattern(16, 2), plain = Pattern(32, 0x70);
        HANDLE hKey = SetKey(c, dev, key, SGD_SMS4_CBC);
        BYTE* in = const_cast<BYTE*>(plain.data());
        Bytes out(64);
        ULONG outLen = ULONG(out.size());

        // A second encryption init replaces the running one, with its own IV and no bytes left over.
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptInit(hKey, Param(iv1, 0)));
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptUpdate(hKey, in, 5, out.data(), &outLen));
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptInit(hKey, Param(iv2, 0)));
        outLen = ULONG(out.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_Encrypt(hKey, in, 32, out.data(), &outLen));
        const Bytes fresh = Reference(EVP_sm4_cbc(), key, iv2, plain, false, true);
        SKF_EXPECT(c, Bytes(out.begin(), out.begin() + outLen) == fresh);

        // A decryption does not start beside a running decryption or encryption.
        SKF_EXPECT_RV(c, SAR_OK, SKF_DecryptInit(hKey, Param(iv1, 0)));
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_DecryptInit(hKey, Param(iv1, 0)));
        outLen = ULONG(out.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_Decrypt(hKey, in, 32, out.data(), &outLen));
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptInit(hKey, Param(iv1, 0)));
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_DecryptInit(hKey, Param(iv1, 0)));

        // The steps take the operation of the handle's application: another object handle of the slot
        // continues it.
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptInit(hKey, Param(iv1, 0)));
        outLen = ULONG(out.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptUpdate(hKey, in, 20, out.data(), &outLen));
        SKF_EXPECT(c, outLen == 16);
        HANDLE other = HandleWithObject(hKey, 0x7FF0);
        ULONG restLen = ULONG(out.size()) - 16;
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptUpdate(other, in + 20, 12, out.data() + 16, &restLen));
        SKF_EXPECT(c, restLen == 16);
        ULONG lastLen = 16;
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptFinal(other, out.data() + 32, &lastLen));
        const Bytes continued = Reference(EVP_sm4_cbc(), key, iv1, plain, false, true);
        SKF_EXPECT(c, lastLen == 0 && Bytes(out.begin(), out.begin() + 32) == continued);

        // A new session key replaces the old one and ends what ran with it.
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptInit(hKey, Param(iv1, 0)));
        HANDLE next = SetKey(c, dev, key, SGD_SMS4_CBC);
        outLen = ULONG(out.size());
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_EncryptUpdate(next, in, 16, out.data(), &outLen));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_EncryptInit(hKey, Param(iv1, 0)));
        return c.Failures();
    }));
}

// The SKF key as the PKCS#11 functions see it in a session of the same slot: found by its class and label,
// it encrypts as SKF_Encrypt does; a PKCS#11 key without an SKF label has no SKF mechanism.
TEST_F(SkfCipherTest, SessionKeySeenThroughPkcs11) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("pkcs11");
        DEVHANDLE dev = nullptr;
        OpenApp(c, 5, &dev);
        const Bytes key = Pattern(16, 0x44), iv = Pattern(16, 0x55), plain = Pattern(48, 0x66);
        HANDLE hKey = SetKey(c, dev, key, SGD_SMS4_CBC);
        Bytes skfOut(48);
        ULONG skfLen = ULONG(skfOut.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptInit(hKey, Param(iv, 0)));
        SKF_EXPECT_RV(c, SAR_OK, SKF_Encrypt(hKey, const_cast<BYTE*>(plain.data()), 48, skfOut.data(), &skfLen));

        CK_FUNCTION_LIST* p11 = skftest::P11();
        const CK_SESSION_HANDLE session = skftest::OpenSession(c, 0);
        const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        uint8_t label[40] = {0x02, 0x04};  // the algorithm id, little-endian, then zeros
        CK_ATTRIBUTE find[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&secret), sizeof secret},
                               {CKA_LABEL, label, sizeof label}};
        SKF_EXPECT_RV(c, CKR_OK, p11->C_FindObjectsInit(session, find, 2));
        CK_OBJECT_HANDLE found[4] = {};
        CK_ULONG count = 0;
        SKF_EXPECT_RV(c, CKR_OK, p11->C_FindObjects(session, found, 4, &count));
        SKF_EXPECT_RV(c, CKR_OK, p11->C_FindObjectsFinal(session));
        SKF_EXPECT(c, count == 1 && found[0] == (HandleValue(hKey) & ~0x00FF0000u));

        CK_MECHANISM mechanism = {CKM_SMS4_CBC, const_cast<uint8_t*>(iv.data()), CK_ULONG(iv.size())};
        SKF_EXPECT_RV(c, CKR_OK, p11->C_EncryptInit(session, &mechanism, found[0]));
        Bytes p11Out(48);
        CK_ULONG p11Len = CK_ULONG(p11Out.size());
        SKF_EXPECT_RV(c, CKR_OK,
                      p11->C_Encrypt(session, const_cast<uint8_t*>(plain.data()), 48, p11Out.data(), &p11Len));
        SKF_EXPECT(c, p11Len == 48 && skfLen == 48 && p11Out == skfOut);
        SKF_EXPECT(c, skfOut == Reference(EVP_sm4_cbc(), key, iv, plain, false, true));

        const CK_KEY_TYPE sms4 = CKK_SMS4;
        const CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&secret), sizeof secret},
                               {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&sms4), sizeof sms4},
                               {CKA_ENCRYPT, const_cast<CK_BBOOL*>(&yes), 1},
                               {CKA_VALUE, const_cast<uint8_t*>(key.data()), 16}};
        CK_OBJECT_HANDLE own = 0;
        SKF_EXPECT_RV(c, CKR_OK, p11->C_CreateObject(session, tmpl, 4, &own));
        HANDLE ownAsSkf = HandleWithObject(hKey, own);
        SKF_EXPECT_RV(c, SAR_NOTSUPPORTYETERR, SKF_EncryptInit(ownAsSkf, Param(iv, 0)));
        return c.Failures();
    }));
}

}  // namespace
