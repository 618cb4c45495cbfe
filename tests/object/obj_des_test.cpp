// DES and triple-DES keys in all six modes, checked against OpenSSL's triple DES (a triple-DES key of three
// equal keys is single DES, so single DES is checked the same way), the feedback positions and IVs carried
// from call to call, and the library's own triple-DES 8-bit output feedback.
#define OPENSSL_SUPPRESS_DEPRECATED  // the single-DES OFB-8 routine is the reference for equal keys

#include "object/obj_des.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "object_values.h"
#include "test_support/openssl_oracle.h"

namespace {

using objtest::Bytes;
using objtest::Pattern;

const Bytes kKey8 = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
// The three 8-byte parts differ, so using them in the wrong order, or one of them twice, changes
// the result.
const Bytes kKey24 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                      0x76, 0x54, 0x32, 0x10, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
const Bytes kIv = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

// Triple DES enciphers with the first key, deciphers with the second and enciphers with the third.
// With three equal keys the first two steps cancel out and one DES remains, which lets a
// triple-DES reference check a single-DES key.
Bytes thrice(const Bytes& k) {
    Bytes out;
    for (int i = 0; i < 3; ++i) out.insert(out.end(), k.begin(), k.end());
    return out;
}

// Returns a key ready for use. The order matters: the attributes must exist before the value is
// set, and the value must be in place before UpdateInternalKey makes the working key from it.
template <class Key>
std::unique_ptr<Key> loaded(const Bytes& value, CK_MECHANISM_TYPE type) {
    auto key = std::make_unique<Key>(1);
    EXPECT_EQ(CKR_OK, key->FillDefaultTemplate());
    EXPECT_EQ(CKR_OK, key->SetAttr(CKA_VALUE, value.data(), CK_ULONG(value.size())));
    CK_BYTE iv[8] = {0};
    CK_MECHANISM mech = {type, iv, 8};
    // ECB has no IV, so its mechanism carries a null parameter of length 0 in place of the 8 zero
    // bytes.
    if (type == CKM_DES_ECB || type == CKM_DES3_ECB) mech = {type, nullptr, 0};
    EXPECT_EQ(CKR_OK, key->UpdateInternalKey(&mech));
    return key;
}

// One mode of the interface, run over the whole input; the feedback modes start at position 0.
using Mode = std::function<void(CDESKeyInterface&, const CK_BYTE*, CK_BYTE*, CK_ULONG, CK_BYTE*)>;

TEST(DesKeys, EveryModeAgreesWithOpenSsl) {
    struct Case {
        const char* name;
        const EVP_CIPHER* reference;
        Mode encrypt, decrypt;
    };
    const Case cases[] = {
        {"ecb", EVP_des_ede3_ecb(),
         [](CDESKeyInterface& k, const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE*) { k.EncryptECB(i, o, n); },
         [](CDESKeyInterface& k, const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE*) { k.DecryptECB(i, o, n); }},
        {"cbc", EVP_des_ede3_cbc(),
         [](CDESKeyInterface& k, const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE* iv) { k.EncryptCBC(i, o, n, iv); },
         [](CDESKeyInterface& k, const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE* iv) { k.DecryptCBC(i, o, n, iv); }},
        {"cfb8", EVP_des_ede3_cfb8(),
         [](CDESKeyInterface& k, const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE* iv) { k.EncryptCFB8(i, o, n, iv); },
         [](CDESKeyInterface& k, const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE* iv) { k.DecryptCFB8(i, o, n, iv); }},
        {"cfb64", EVP_des_ede3_cfb64(),
         [](CDESKeyInterface& k, const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE* iv) {
             int pos = 0;
             k.EncryptCFB64(i, o, n, iv, &pos);
         },
         [](CDESKeyInterface& k, const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE* iv) {
             int pos = 0;
             k.DecryptCFB64(i, o, n, iv, &pos);
         }},
        {"ofb64", EVP_des_ede3_ofb(),
         [](CDESKeyInterface& k, const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE* iv) {
             int pos = 0;
             k.EncryptOFB64(i, o, n, iv, &pos);
         },
         [](CDESKeyInterface& k, const CK_BYTE* i, CK_BYTE* o, CK_ULONG n, CK_BYTE* iv) {
             int pos = 0;
             k.DecryptOFB64(i, o, n, iv, &pos);
         }},
    };
    // ECB and CBC run here without padding and need whole blocks; 48 bytes are six of them, and
    // the output is as long as the input in each mode.
    const Bytes plain = Pattern(48);
    // Both keys are set up with an ECB mechanism and then run in the other modes as well. That
    // works because each call brings its own IV and, where the mode needs one, its own position.
    auto des = loaded<CDESKeyObj>(kKey8, CKM_DES_ECB);
    auto des3 = loaded<C3DESKeyObj>(kKey24, CKM_DES3_ECB);
    struct KeyCase {
        const char* name;
        CDESKeyInterface* key;
        // The key for OpenSSL, 24 bytes in both rows: the single-DES key is repeated three times
        // to fit the triple-DES reference.
        Bytes reference;
    };
    for (const KeyCase& k : {KeyCase{"des", des.get(), thrice(kKey8)}, KeyCase{"des3", des3.get(), kKey24}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(k.name) + " " + c.name);
            // The modes take the IV as a writable buffer and may move it on, so each run works on
            // a copy and kIv stays as it is for the reference.
            Bytes out(plain.size()), back(plain.size()), iv = kIv;
            c.encrypt(*k.key, plain.data(), out.data(), CK_ULONG(plain.size()), iv.data());
            EXPECT_EQ(qvtest::OsslCipher(c.reference, k.reference, kIv.data(), plain, true), out);
            // Deciphering has to start from the IV that enciphering started from, not from the one
            // it left behind.
            iv = kIv;
            c.decrypt(*k.key, out.data(), back.data(), CK_ULONG(out.size()), iv.data());
            EXPECT_EQ(plain, back);
        }
    }
}

// A 64-bit feedback run split at odd places continues where it stopped: the caller keeps IV and position.
TEST(DesKeys, FeedbackPositionCarriesOver) {
    auto des3 = loaded<C3DESKeyObj>(kKey24, CKM_DES3_ECB);
    // 29 bytes are three blocks and 5 bytes, so a run that starts at position 0 ends at 29 mod 8 =
    // 5. The split run stops at 5 inside the first block; its second call uses up the 3 bytes left
    // there, then two whole blocks, then 5 bytes of another, 24 in all.
    const Bytes plain = Pattern(29);
    for (bool ofb : {false, true}) {
        SCOPED_TRACE(ofb ? "ofb64" : "cfb64");
        Bytes whole(29), split(29), iv = kIv, iv2 = kIv;
        int pos = 0, pos2 = 0;
        if (ofb) {
            des3->EncryptOFB64(plain.data(), whole.data(), 29, iv.data(), &pos);
            des3->EncryptOFB64(plain.data(), split.data(), 5, iv2.data(), &pos2);
            des3->EncryptOFB64(plain.data() + 5, split.data() + 5, 24, iv2.data(), &pos2);
        } else {
            des3->EncryptCFB64(plain.data(), whole.data(), 29, iv.data(), &pos);
            des3->EncryptCFB64(plain.data(), split.data(), 5, iv2.data(), &pos2);
            des3->EncryptCFB64(plain.data() + 5, split.data() + 5, 24, iv2.data(), &pos2);
        }
        EXPECT_EQ(whole, split);
        // Equal output is not enough: the registers must agree too, or a further call would go on
        // differently after the split run.
        EXPECT_EQ(iv, iv2);
        EXPECT_EQ(5, pos2);
    }
}

TEST(DesKeys, TripleDesOfEqualKeysIsSingleDes) {
    auto des = loaded<CDESKeyObj>(kKey8, CKM_DES_ECB);
    auto des3 = loaded<C3DESKeyObj>(thrice(kKey8), CKM_DES3_ECB);
    const Bytes plain = Pattern(24);
    Bytes single(24), triple(24);
    des->EncryptECB(plain.data(), single.data(), 24);
    des3->EncryptECB(plain.data(), triple.data(), 24);
    EXPECT_EQ(single, triple);

    // OpenSSL's EVP interface has no triple-DES cipher with 8-bit output feedback, so the
    // triple-DES routine is compared with single DES under equal keys here, and with
    // ofb8ByDefinition under different keys below.
    Bytes iv1 = kIv, iv3 = kIv;
    des->EncryptOFB8(plain.data(), single.data(), 24, iv1.data());
    des3->EncryptOFB8(plain.data(), triple.data(), 24, iv3.data());
    EXPECT_EQ(single, triple);
    EXPECT_EQ(iv1, iv3);
}

// 8-bit output feedback by its definition: each step enciphers the register, takes the first byte of the
// result, and shifts that byte into the register.
Bytes ofb8ByDefinition(const Bytes& key24, const Bytes& iv, const Bytes& in) {
    Bytes reg = iv, out;
    for (CK_BYTE b : in) {
        // The register is exactly one block, and a whole block is enciphered for each input byte
        // although only its first byte is used: 16 bytes of input cost 16 block operations.
        const Bytes e = qvtest::OsslCipher(EVP_des_ede3_ecb(), key24, nullptr, reg, true);
        out.push_back(CK_BYTE(b ^ e[0]));
        reg.erase(reg.begin());
        // The byte fed back is the key stream byte e[0], not the output b ^ e[0]. Feeding back the
        // output would make this 8-bit cipher feedback, a different mode.
        reg.push_back(e[0]);
    }
    return out;
}

TEST(DesKeys, TripleDesOfb8) {
    auto des3 = loaded<C3DESKeyObj>(kKey24, CKM_DES3_ECB);
    const Bytes plain = Pattern(16);
    Bytes whole(16), split(16), iv = kIv, iv2 = kIv;
    des3->EncryptOFB8(plain.data(), whole.data(), 16, iv.data());
    EXPECT_EQ(ofb8ByDefinition(kKey24, kIv, plain), whole);
    // There is no position to carry in this mode: each byte starts from a full register, so the IV
    // alone holds the state between the two calls.
    des3->EncryptOFB8(plain.data(), split.data(), 8, iv2.data());
    des3->EncryptOFB8(plain.data() + 8, split.data() + 8, 8, iv2.data());
    EXPECT_EQ(whole, split);
    EXPECT_EQ(iv, iv2);
    Bytes back(16);
    iv = kIv;
    // Output feedback deciphers by adding the same key stream again, so the register has to start
    // from kIv once more.
    des3->DecryptOFB8(whole.data(), back.data(), 16, iv.data());
    EXPECT_EQ(plain, back);
}

TEST(DesKeys, Des3OfbStepWidths) {
    DES_key_schedule k1, k2, k3;
    // The unchecked variant is needed because the last part of kKey24 lacks odd parity: 0x0F has
    // four bits set, and DES_set_key_checked would refuse it. The casts only satisfy OpenSSL's
    // parameter type; the key bytes are read, not written.
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(const_cast<CK_BYTE*>(kKey24.data())), &k1);
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(const_cast<CK_BYTE*>(kKey24.data() + 8)), &k2);
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(const_cast<CK_BYTE*>(kKey24.data() + 16)), &k3);
    const Bytes plain = Pattern(32);

    // Whole blocks of feedback are OpenSSL's 64-bit OFB.
    Bytes out(32), iv = kIv;
    // The third argument is the feedback width in bits and the fourth the number of steps: 4 steps
    // of 64 bits cover the 32 bytes.
    EXPECT_EQ(0, Des3OfbEncrypt(plain.data(), out.data(), 64, 4, &k1, &k2, &k3, iv.data()));
    EXPECT_EQ(qvtest::OsslCipher(EVP_des_ede3_ofb(), kKey24, kIv.data(), plain, true), out);

    // Widths outside 1..64 write nothing and keep the IV.
    for (int r : {65, 0, -8}) {
        SCOPED_TRACE(r);
        Bytes untouched(32, 0xEE);
        iv = kIv;
        // The call returns 0 here just as it does for a valid width, so the result cannot show the
        // refusal. The untouched 0xEE bytes and the unchanged IV are the evidence.
        EXPECT_EQ(0, Des3OfbEncrypt(plain.data(), untouched.data(), r, 4, &k1, &k2, &k3, iv.data()));
        EXPECT_EQ(Bytes(32, 0xEE), untouched);
        EXPECT_EQ(kIv, iv);
    }
}

}  // namespace
