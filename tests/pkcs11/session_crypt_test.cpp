// Encryption and decryption in a session, over a slot of the virtual token, checked against OpenSSL: every
// mechanism in one part and in awkward parts (the IV chained and the DES feedback position kept across
// them), PKCS #1 and raw RSA with keys on the host and on the token, SM2 blobs, and the rules for arguments,
// keys, padding and the operation's life.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "pkcs11qv.h"
#include "session_fixture.h"

namespace {

using p11test::Bytes;
using p11test::kSlotId;
using p11test::Pattern;
using p11test::SizeQueryThenCall;

enum class Kind { Des, Des3, Rc2, Rc4, Aes, Ssf33, Scb2, Sms4 };

struct SymCase {
    const char* name;
    CK_MECHANISM_TYPE mech;
    Kind kind;
    size_t keyLen;
    size_t ivLen;  // the IV in the parameter (RC2: after its 32-bit effective-bits field)
    bool padded;
    size_t block;                      // whole blocks asked of unpadded data; 1 for the stream modes
    const EVP_CIPHER* (*reference)();  // null: DES OFB-8, which OpenSSL's EVP lacks
};

// SSF33 and SCB2 run on the token, whose model computes them as SM4: their reference is OpenSSL's SM4.
const SymCase kSymCases[] = {
    {"rc2 ecb", CKM_RC2_ECB, Kind::Rc2, 16, 0, false, 8, &EVP_rc2_ecb},
    {"rc2 cbc", CKM_RC2_CBC, Kind::Rc2, 16, 8, false, 8, &EVP_rc2_cbc},
    {"rc2 cbc pad", CKM_RC2_CBC_PAD, Kind::Rc2, 16, 8, true, 8, &EVP_rc2_cbc},
    {"rc4", CKM_RC4, Kind::Rc4, 16, 0, false, 1, &EVP_rc4},
    {"des ecb", CKM_DES_ECB, Kind::Des, 8, 0, false, 8, &EVP_des_ecb},
    {"des cbc", CKM_DES_CBC, Kind::Des, 8, 8, false, 8, &EVP_des_cbc},
    {"des cbc pad", CKM_DES_CBC_PAD, Kind::Des, 8, 8, true, 8, &EVP_des_cbc},
    {"des ecb pad", CKM_DES_ECB_PAD, Kind::Des, 8, 0, true, 8, &EVP_des_ecb},
    {"des3 ecb", CKM_DES3_ECB, Kind::Des3, 24, 0, false, 8, &EVP_des_ede3_ecb},
    {"des3 cbc", CKM_DES3_CBC, Kind::Des3, 24, 8, false, 8, &EVP_des_ede3_cbc},
    {"des3 cbc pad", CKM_DES3_CBC_PAD, Kind::Des3, 24, 8, true, 8, &EVP_des_ede3_cbc},
    {"des3 ecb pad", CKM_DES3_ECB_PAD, Kind::Des3, 24, 0, true, 8, &EVP_des_ede3_ecb},
    {"des ofb64", CKM_DES_OFB64, Kind::Des, 8, 8, false, 1, &EVP_des_ofb},
    {"des ofb8", CKM_DES_OFB8, Kind::Des, 8, 8, false, 1, nullptr},
    {"des cfb64", CKM_DES_CFB64, Kind::Des, 8, 8, false, 1, &EVP_des_cfb64},
    {"des cfb8", CKM_DES_CFB8, Kind::Des, 8, 8, false, 1, &EVP_des_cfb8},
    {"aes ecb pad", CKM_AES_ECB_PAD, Kind::Aes, 16, 0, true, 16, &EVP_aes_128_ecb},
    {"aes ecb", CKM_AES_ECB, Kind::Aes, 16, 0, false, 16, &EVP_aes_128_ecb},
    {"aes cbc", CKM_AES_CBC, Kind::Aes, 16, 16, false, 16, &EVP_aes_128_cbc},
    {"aes cbc pad", CKM_AES_CBC_PAD, Kind::Aes, 16, 16, true, 16, &EVP_aes_128_cbc},
    {"ssf33 cbc", CKM_SSF33_CBC, Kind::Ssf33, 16, 16, false, 16, &EVP_sm4_cbc},
    {"ssf33 ecb", CKM_SSF33_ECB, Kind::Ssf33, 16, 0, false, 16, &EVP_sm4_ecb},
    {"ssf33 cbc pad", CKM_SSF33_CBC_PAD, Kind::Ssf33, 16, 16, true, 16, &EVP_sm4_cbc},
    {"ssf33 ecb pad", CKM_SSF33_ECB_PAD, Kind::Ssf33, 16, 0, true, 16, &EVP_sm4_ecb},
    {"scb2 cbc", CKM_SCB2_CBC, Kind::Scb2, 16, 16, false, 16, &EVP_sm4_cbc},
    {"scb2 ecb", CKM_SCB2_ECB, Kind::Scb2, 16, 0, false, 16, &EVP_sm4_ecb},
    {"scb2 cbc pad", CKM_SCB2_CBC_PAD, Kind::Scb2, 16, 16, true, 16, &EVP_sm4_cbc},
    {"scb2 ecb pad", CKM_SCB2_ECB_PAD, Kind::Scb2, 16, 0, true, 16, &EVP_sm4_ecb},
    {"sm4 cbc", CKM_SMS4_CBC, Kind::Sms4, 16, 16, false, 16, &EVP_sm4_cbc},
    {"sm4 ecb", CKM_SMS4_ECB, Kind::Sms4, 16, 0, false, 16, &EVP_sm4_ecb},
    {"sm4 cbc pad", CKM_SMS4_CBC_PAD, Kind::Sms4, 16, 16, true, 16, &EVP_sm4_cbc},
    {"sm4 ecb pad", CKM_SMS4_ECB_PAD, Kind::Sms4, 16, 0, true, 16, &EVP_sm4_ecb},
};

constexpr uint32_t kRc2EffectiveBits = 64;  // less than the 128 bits of the key: the schedule must use it
// Part sizes that cross block edges; the aligned set ends on a block edge for the unpadded block modes.
const std::vector<size_t> kParts = {1, 15, 17, 4095, 4097};
const std::vector<size_t> kAlignedParts = {1, 15, 17, 4095, 4097, 15};

Bytes ParameterOf(const SymCase& c, const Bytes& iv) {
    Bytes param;
    if (c.kind == Kind::Rc2) {
        param.resize(4);
        std::memcpy(param.data(), &kRc2EffectiveBits, 4);
    }
    param.insert(param.end(), iv.begin(), iv.begin() + long(c.ivLen));
    return param;
}

// 8-bit output feedback from DES ECB: each step enciphers the register and feeds its first byte back.
Bytes DesOfb8(const Bytes& key, const Bytes& iv, const Bytes& data) {
    Bytes reg(iv.begin(), iv.begin() + 8), out(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        const Bytes o = qvtest::OsslCipher(EVP_des_ecb(), key, nullptr, reg, true);
        out[i] = CK_BYTE(data[i] ^ o[0]);
        reg.erase(reg.begin());
        reg.push_back(o[0]);
    }
    return out;
}

Bytes Reference(const SymCase& c, const Bytes& key, const Bytes& iv, const Bytes& data) {
    if (!c.reference) return DesOfb8(key, iv, data);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, c.reference(), nullptr, nullptr, nullptr, 1);
    if (c.kind == Kind::Rc2 || c.kind == Kind::Rc4) EVP_CIPHER_CTX_set_key_length(ctx, int(key.size()));
    if (c.kind == Kind::Rc2) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, int(kRc2EffectiveBits), nullptr);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), c.ivLen ? iv.data() : nullptr, 1);
    EVP_CIPHER_CTX_set_padding(ctx, c.padded ? 1 : 0);
    Bytes out(data.size() + 32);
    int l1 = 0, l2 = 0;
    EVP_CipherUpdate(ctx, out.data(), &l1, data.data(), int(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + l1, &l2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(l1 + l2));
    return out;
}

class SessionCryptTest : public p11test::SessionTokenTest {
protected:
    void SetUp() override {
        p11test::SessionTokenTest::SetUp();
        LogInUser();
    }

    CK_OBJECT_HANDLE KeyOf(Kind kind, const Bytes& value) {
        switch (kind) {
        case Kind::Des:
            return SecretKey<CDESKeyObj>(value);
        case Kind::Des3:
            return SecretKey<C3DESKeyObj>(value);
        case Kind::Rc2:
            return SecretKey<CRC2KeyObj>(value);
        case Kind::Rc4:
            return SecretKey<CRC4KeyObj>(value);
        case Kind::Aes:
            return SecretKey<CAESKeyObj>(value);
        case Kind::Ssf33:
            return SecretKey<CSSF33KeyObj>(value);
        case Kind::Scb2:
            return SecretKey<CSCB2KeyObj>(value);
        case Kind::Sms4:
            return SecretKey<CSMS4KeyObj>(value);
        }
        return 0;
    }

    // The whole operation in one call.
    Bytes Once(bool encrypt, CK_MECHANISM* mech, CK_OBJECT_HANDLE key, const Bytes& in) {
        EXPECT_EQ(CKR_OK,
                  encrypt ? m_session.EncryptInit(kSlotId, mech, key) : m_session.DecryptInit(kSlotId, mech, key));
        Bytes out(in.size() + 600);
        CK_ULONG len = CK_ULONG(out.size());
        EXPECT_EQ(CKR_OK, encrypt ? m_session.Encrypt(kSlotId, in.data(), CK_ULONG(in.size()), out.data(), &len)
                                  : m_session.Decrypt(kSlotId, in.data(), CK_ULONG(in.size()), out.data(), &len));
        out.resize(len);
        return out;
    }

    // The operation over parts of those sizes, the rest of the input as a last part, then the final step.
    Bytes InParts(bool encrypt, CK_MECHANISM* mech, CK_OBJECT_HANDLE key, const Bytes& in,
                  const std::vector<size_t>& parts) {
        EXPECT_EQ(CKR_OK,
                  encrypt ? m_session.EncryptInit(kSlotId, mech, key) : m_session.DecryptInit(kSlotId, mech, key));
        Bytes out;
        size_t at = 0;
        std::vector<size_t> sizes = parts;
        const size_t given = std::accumulate(parts.begin(), parts.end(), size_t(0));
        if (given < in.size()) sizes.push_back(in.size() - given);
        for (size_t size : sizes) {
            Bytes piece(size + 64);
            CK_ULONG len = CK_ULONG(piece.size());
            const CK_BYTE* part = in.data() + at;
            EXPECT_EQ(CKR_OK, encrypt ? m_session.EncryptUpdate(part, CK_ULONG(size), piece.data(), &len)
                                      : m_session.DecryptUpdate(part, CK_ULONG(size), piece.data(), &len));
            out.insert(out.end(), piece.begin(), piece.begin() + long(len));
            at += size;
        }
        Bytes last(64);
        CK_ULONG len = CK_ULONG(last.size());
        EXPECT_EQ(CKR_OK,
                  encrypt ? m_session.EncryptFinal(last.data(), &len) : m_session.DecryptFinal(last.data(), &len));
        out.insert(out.end(), last.begin(), last.begin() + long(len));
        return out;
    }
};

TEST_F(SessionCryptTest, EveryMechanismAgainstOpenSsl) {
    const Bytes iv = Pattern(16, 0x51);
    for (const SymCase& c : kSymCases) {
        SCOPED_TRACE(c.name);
        const Bytes keyValue = Pattern(c.keyLen, 0x21);
        const CK_OBJECT_HANDLE key = KeyOf(c.kind, keyValue);
        const std::vector<size_t>& parts = (!c.padded && c.block > 1) ? kAlignedParts : kParts;
        const Bytes plain = Pattern(std::accumulate(parts.begin(), parts.end(), size_t(0)), 3);
        const Bytes expected = Reference(c, keyValue, iv, plain);
        ASSERT_FALSE(expected.empty());
        Bytes param = ParameterOf(c, iv);
        CK_MECHANISM mech = {c.mech, param.empty() ? nullptr : param.data(), CK_ULONG(param.size())};

        EXPECT_EQ(expected, Once(true, &mech, key, plain));
        EXPECT_EQ(plain, Once(false, &mech, key, expected));
        EXPECT_EQ(expected, InParts(true, &mech, key, plain, parts));
        EXPECT_EQ(plain, InParts(false, &mech, key, expected, parts));
        EXPECT_EQ(Bytes(param), ParameterOf(c, iv)) << "the caller's IV is never written";
    }
}

// PKCS #1 v1.5 and raw RSA with a key OpenSSL made (computed on the host) and with a key of the token.
TEST_F(SessionCryptTest, RsaAgainstOpenSsl) {
    p11test::RsaRef ref(1024);
    CK_OBJECT_HANDLE pub, prv, tokenPub, tokenPrv;
    SoftRsa(ref, &pub, &prv);
    Bytes n, e;
    TokenRsa(2, &tokenPub, &tokenPrv, n, e);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0}, raw = {CKM_RSA_X_509, nullptr, 0};

    // 200 bytes go as 117 + 83 in two blocks; OpenSSL takes each block back.
    const Bytes data = Pattern(200, 4);
    ASSERT_EQ(CKR_OK, m_session.EncryptInit(kSlotId, &pkcs, pub));
    const Bytes cipher = SizeQueryThenCall(
        [&](CK_BYTE* out, CK_ULONG* len) { return m_session.Encrypt(kSlotId, data.data(), 200, out, len); });
    ASSERT_EQ(256u, cipher.size());
    Bytes joined;
    for (size_t at = 0; at < 256; at += 128) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ref.pkey.get(), nullptr);
        ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        Bytes plain(128);
        size_t plainLen = plain.size();
        EXPECT_EQ(1, EVP_PKEY_decrypt(ctx, plain.data(), &plainLen, cipher.data() + at, 128));
        EVP_PKEY_CTX_free(ctx);
        joined.insert(joined.end(), plain.begin(), plain.begin() + long(plainLen));
    }
    EXPECT_EQ(data, joined);
    EXPECT_EQ(data, Once(false, &pkcs, prv, cipher));

    // The token's key decrypts what the session enciphered with its public half.
    const Bytes tokenCipher = Once(true, &pkcs, tokenPub, data);
    ASSERT_EQ(256u, tokenCipher.size());
    EXPECT_EQ(data, Once(false, &pkcs, tokenPrv, tokenCipher));

    // Raw RSA is s^e mod n of each block as it stands.
    const Bytes block = Pattern(128, 0x05);
    const Bytes rawCipher = Once(true, &raw, tokenPub, block);
    EXPECT_EQ(qvtest::RsaPublicOperation(n, e, block), rawCipher);
    EXPECT_EQ(block, Once(false, &raw, tokenPrv, rawCipher));
    EXPECT_EQ(block, Once(false, &raw, prv, Once(true, &raw, pub, block)));

    // RSA has no parts: no unpadded block reaches the key, and the operation stays for its single call.
    for (CK_MECHANISM* mech : {&pkcs, &raw}) {
        CP11Session encrypting(kSlotId), decrypting(kSlotId);
        ASSERT_EQ(CKR_OK, encrypting.EncryptInit(kSlotId, mech, pub));
        ASSERT_EQ(CKR_OK, decrypting.DecryptInit(kSlotId, mech, prv));
        Bytes out(256);
        CK_ULONG len = 256;
        EXPECT_EQ(CKR_MECHANISM_INVALID, encrypting.EncryptUpdate(block.data(), 128, out.data(), &len));
        EXPECT_EQ(CKR_MECHANISM_INVALID, encrypting.EncryptFinal(out.data(), &len));
        EXPECT_EQ(CKR_MECHANISM_INVALID, decrypting.DecryptUpdate(cipher.data(), 128, out.data(), &len));
        EXPECT_EQ(CKR_MECHANISM_INVALID, decrypting.DecryptFinal(out.data(), &len));
        len = 256;
        EXPECT_EQ(CKR_OK, encrypting.Encrypt(kSlotId, block.data(), 128, out.data(), &len));
        len = 256;
        EXPECT_EQ(CKR_OK, decrypting.Decrypt(kSlotId, out.data(), 128, out.data() + 128, &len));
    }
}

// A blob the session makes is OpenSSL's ciphertext once converted; the token decrypts with its key file.
TEST_F(SessionCryptTest, Sm2Blobs) {
    qvtest::Sm2RefKey ref;
    const CK_OBJECT_HANDLE refPub = Sm2Public(Bytes(ref.pub, ref.pub + 64));
    CK_MECHANISM enc = {CKM_SM2_ENCRYPT, nullptr, 0}, dec = {CKM_SM2_DECRYPT, nullptr, 0};
    const Bytes data = Pattern(40, 6);
    ASSERT_EQ(CKR_OK, m_session.EncryptInit(kSlotId, &enc, refPub));
    const Bytes blob = SizeQueryThenCall(
        [&](CK_BYTE* out, CK_ULONG* len) { return m_session.Encrypt(kSlotId, data.data(), 40, out, len); });
    ASSERT_EQ(164u + 40u, blob.size());
    const Bytes der = p11test::Sm2BlobToDer(blob);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ref.pkey, nullptr);
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
    Bytes plain(64);
    size_t plainLen = plain.size();
    EXPECT_EQ(1, EVP_PKEY_decrypt(ctx, plain.data(), &plainLen, der.data(), der.size()));
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(data, Bytes(plain.begin(), plain.begin() + long(plainLen)));

    CK_OBJECT_HANDLE pub, prv;
    Bytes point;
    TokenSm2(6, &pub, &prv, point);
    const Bytes tokenBlob = Once(true, &enc, pub, data);
    ASSERT_EQ(CKR_OK, m_session.DecryptInit(kSlotId, &dec, prv));
    EXPECT_EQ(data, SizeQueryThenCall([&](CK_BYTE* out, CK_ULONG* len) {
                  return m_session.Decrypt(kSlotId, tokenBlob.data(), CK_ULONG(tokenBlob.size()), out, len);
              }));

    // A blob shorter than its fixed part, or whose CipherLen disagrees with its length, is no ciphertext.
    Bytes lying = tokenBlob;
    const uint32_t claimed = 41;
    std::memcpy(lying.data() + 160, &claimed, 4);
    const std::pair<const char*, Bytes> bad[] = {{"short", Bytes(tokenBlob.begin(), tokenBlob.begin() + 163)},
                                                 {"cipher length", lying}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.first);
        m_token.ClearTrace();
        ASSERT_EQ(CKR_OK, m_session.DecryptInit(kSlotId, &dec, prv));
        Bytes out(64);
        CK_ULONG len = 64;
        EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID,
                  m_session.Decrypt(kSlotId, b.second.data(), CK_ULONG(b.second.size()), out.data(), &len));
        EXPECT_TRUE(m_token.Apdus().empty());
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                  m_session.Decrypt(kSlotId, tokenBlob.data(), CK_ULONG(tokenBlob.size()), out.data(), &len));
    }
}

// The block and padding rules on the mechanisms of the list: results, lengths, and what keeps the operation.
TEST_F(SessionCryptTest, BlocksPaddingAndLengths) {
    const Bytes aesKey = Pattern(16, 0x61);
    const CK_OBJECT_HANDLE aes = SecretKey<CAESKeyObj>(aesKey);
    Bytes iv = Pattern(16, 0x71);
    CK_MECHANISM cbc = {CKM_AES_CBC, iv.data(), 16}, cbcPad = {CKM_AES_CBC_PAD, iv.data(), 16};
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0}, ecbPad = {CKM_AES_ECB_PAD, nullptr, 0};

    // 32 bytes padded take a whole block of sixteen 0x10 bytes.
    const Bytes plain32 = Pattern(32, 8);
    const Bytes padded = Once(true, &cbcPad, aes, plain32);
    ASSERT_EQ(48u, padded.size());
    const Bytes unpadded = Once(false, &cbc, aes, padded);
    EXPECT_EQ(Bytes(16, 0x10), Bytes(unpadded.begin() + 32, unpadded.end()));
    EXPECT_EQ(plain32, Once(false, &cbcPad, aes, padded));

    // 15 bytes are no block: nothing out, and the operation waits for whole blocks.
    ASSERT_EQ(CKR_OK, m_session.EncryptInit(kSlotId, &cbc, aes));
    Bytes out(64);
    CK_ULONG len = 64;
    EXPECT_EQ(CKR_DATA_LEN_RANGE, m_session.Encrypt(kSlotId, plain32.data(), 15, out.data(), &len));
    EXPECT_EQ(0u, len);
    len = 64;
    EXPECT_EQ(CKR_OK, m_session.Encrypt(kSlotId, plain32.data(), 32, out.data(), &len));

    // Parts of 10, 10 and 12 bytes give 0, 16 and 16 bytes and an empty final: the one-part result.
    ASSERT_EQ(CKR_OK, m_session.EncryptInit(kSlotId, &cbc, aes));
    Bytes multi;
    CK_ULONG given = 0;
    const CK_ULONG kGives[] = {0, 16, 16};
    for (int i = 0; i < 3; ++i) {
        const CK_ULONG part = i == 2 ? 12 : 10;
        len = 64;
        ASSERT_EQ(CKR_OK, m_session.EncryptUpdate(plain32.data() + given, part, out.data(), &len));
        EXPECT_EQ(kGives[i], len);
        multi.insert(multi.end(), out.begin(), out.begin() + long(len));
        given += part;
    }
    len = 64;
    EXPECT_EQ(CKR_OK, m_session.EncryptFinal(out.data(), &len));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(Once(true, &cbc, aes, plain32), multi);

    // Padded decryption keeps the last block for the final step, and the final's size query says a block.
    const Bytes plain20 = Pattern(20, 9);
    const Bytes cipher32 = Once(true, &cbcPad, aes, plain20);
    ASSERT_EQ(CKR_OK, m_session.DecryptInit(kSlotId, &cbcPad, aes));
    len = 64;
    ASSERT_EQ(CKR_OK, m_session.DecryptUpdate(cipher32.data(), 32, out.data(), &len));
    EXPECT_EQ(16u, len);
    CK_ULONG query = 0;
    EXPECT_EQ(CKR_OK, m_session.DecryptFinal(nullptr, &query));
    EXPECT_EQ(16u, query);
    len = 64;
    ASSERT_EQ(CKR_OK, m_session.DecryptFinal(out.data() + 16, &len));
    EXPECT_EQ(4u, len);
    EXPECT_EQ(plain20, Bytes(out.begin(), out.begin() + 20));

    // ECB padding from the single call comes off in one call and in parts.
    const CK_OBJECT_HANDLE des = SecretKey<CDESKeyObj>(Pattern(8, 0x13));
    CK_MECHANISM desPad = {CKM_DES_ECB_PAD, nullptr, 0};
    const Bytes desCipher = Once(true, &desPad, des, plain20);
    EXPECT_EQ(plain20, Once(false, &desPad, des, desCipher));
    EXPECT_EQ(plain20, InParts(false, &desPad, des, desCipher, {7}));

    // Every padding byte is checked: a last byte of 0 or above the block, or a wrong byte before it, is
    // refused, and the operation stays.
    struct PadCase {
        const char* name;
        int at;  // from the end of the block
        CK_BYTE value;
    };
    const PadCase kBadPads[] = {{"zero", 1, 0x00}, {"above the block", 1, 0x11}, {"inner byte", 3, 0x05}};
    for (const PadCase& c : kBadPads) {
        SCOPED_TRACE(c.name);
        Bytes block(16, 0x04);
        block[16 - c.at] = c.value;
        const Bytes enciphered = Once(true, &ecb, aes, block);
        const Bytes good = Once(true, &ecbPad, aes, plain20);
        CP11Session session(kSlotId);
        ASSERT_EQ(CKR_OK, session.DecryptInit(kSlotId, &ecbPad, aes));
        len = 64;
        EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, session.Decrypt(kSlotId, enciphered.data(), 16, out.data(), &len));
        len = 64;
        EXPECT_EQ(CKR_OK, session.Decrypt(kSlotId, good.data(), 32, out.data(), &len));
        ASSERT_EQ(CKR_OK, session.DecryptInit(kSlotId, &ecbPad, aes));
        len = 64;
        ASSERT_EQ(CKR_OK, session.DecryptUpdate(enciphered.data(), 16, out.data(), &len));
        EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, session.DecryptFinal(out.data(), &len));
    }

    // Lengths past the pending buffer's signed 32-bit offsets are refused before a byte is read.
    const CK_ULONG huge = 0x80000000u;
    CP11Session encrypting(kSlotId), decrypting(kSlotId);
    ASSERT_EQ(CKR_OK, encrypting.EncryptInit(kSlotId, &ecb, aes));
    ASSERT_EQ(CKR_OK, decrypting.DecryptInit(kSlotId, &ecb, aes));
    len = 64;
    EXPECT_EQ(CKR_DATA_LEN_RANGE, encrypting.Encrypt(kSlotId, plain32.data(), huge, out.data(), &len));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, encrypting.EncryptUpdate(plain32.data(), huge, out.data(), &len));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, decrypting.Decrypt(kSlotId, plain32.data(), huge, out.data(), &len));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, decrypting.DecryptUpdate(plain32.data(), huge, out.data(), &len));
}

// Each output step of a running operation: a size query and a short buffer keep it, the next call works.
TEST_F(SessionCryptTest, SizeQueriesKeepTheOperation) {
    const CK_OBJECT_HANDLE aes = SecretKey<CAESKeyObj>(Pattern(16, 0x62));
    Bytes iv = Pattern(16, 0x72);
    CK_MECHANISM cbcPad = {CKM_AES_CBC_PAD, iv.data(), 16};
    const Bytes plain = Pattern(40, 10);
    const Bytes expected = Once(true, &cbcPad, aes, plain);

    ASSERT_EQ(CKR_OK, m_session.EncryptInit(kSlotId, &cbcPad, aes));
    Bytes multi = SizeQueryThenCall(
        [&](CK_BYTE* out, CK_ULONG* len) { return m_session.EncryptUpdate(plain.data(), 40, out, len); });
    const Bytes last = SizeQueryThenCall([&](CK_BYTE* out, CK_ULONG* len) { return m_session.EncryptFinal(out, len); });
    multi.insert(multi.end(), last.begin(), last.end());
    EXPECT_EQ(expected, multi);

    ASSERT_EQ(CKR_OK, m_session.DecryptInit(kSlotId, &cbcPad, aes));
    Bytes back = SizeQueryThenCall(
        [&](CK_BYTE* out, CK_ULONG* len) { return m_session.DecryptUpdate(expected.data(), 48, out, len); });
    ASSERT_EQ(32u, back.size());
    // The final's size query says a block; the short buffer is measured against the plaintext.
    Bytes tail(16);
    CK_ULONG len = 7;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, m_session.DecryptFinal(tail.data(), &len));
    EXPECT_EQ(8u, len);
    len = 16;
    ASSERT_EQ(CKR_OK, m_session.DecryptFinal(tail.data(), &len));
    back.insert(back.end(), tail.begin(), tail.begin() + long(len));
    EXPECT_EQ(plain, back);

    ASSERT_EQ(CKR_OK, m_session.DecryptInit(kSlotId, &cbcPad, aes));
    CK_ULONG bound = 0;
    EXPECT_EQ(CKR_OK, m_session.Decrypt(kSlotId, expected.data(), 48, nullptr, &bound));
    EXPECT_EQ(48u, bound) << "the input length bounds the plaintext";
    Bytes out(48);
    len = 39;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, m_session.Decrypt(kSlotId, expected.data(), 48, out.data(), &len));
    EXPECT_EQ(40u, len);
    EXPECT_EQ(CKR_OK, m_session.Decrypt(kSlotId, expected.data(), 48, out.data(), &len));
    EXPECT_EQ(plain, Bytes(out.begin(), out.begin() + 40));
}

// What each initialisation answers for arguments and for objects that are not keys for it: a secret key
// keeps its own answer, an RSA or SM2 key serves only its family's mechanisms in its own role.
TEST_F(SessionCryptTest, InitialisationArgumentsAndKeys) {
    p11test::RsaRef ref(1024);
    CK_OBJECT_HANDLE rsaPub, rsaPrv;
    SoftRsa(ref, &rsaPub, &rsaPrv);
    const CK_OBJECT_HANDLE aes = SecretKey<CAESKeyObj>(Pattern(16, 0x63));
    const CK_OBJECT_HANDLE rc4 = SecretKey<CRC4KeyObj>(Pattern(16, 0x64));
    const CK_OBJECT_HANDLE sm2Pub = Sm2Public(Pattern(64, 0x65));
    const CK_OBJECT_HANDLE data = DataObject();
    Bytes big(81), iv(16), shortIv(8);
    CK_MECHANISM aesEcb = {CKM_AES_ECB, nullptr, 0};

    struct InitCase {
        const char* name;
        bool encrypt;
        CK_MECHANISM mech;
        bool nullMech;
        CK_OBJECT_HANDLE key;
        CK_RV rv;
    };
    const InitCase cases[] = {
        {"null mechanism", true, {}, true, aes, CKR_ARGUMENTS_BAD},
        {"null parameter with a length", true, {CKM_AES_CBC, nullptr, 16}, false, aes, CKR_ARGUMENTS_BAD},
        {"parameter over the area", false, {CKM_AES_CBC, big.data(), 81}, false, aes, CKR_MECHANISM_PARAM_INVALID},
        {"no object", true, aesEcb, false, 0x7FFF0000u, CKR_OBJECT_HANDLE_INVALID},
        {"data object", false, aesEcb, false, data, CKR_KEY_HANDLE_INVALID},
        {"private key encrypts", true, {CKM_RSA_PKCS, nullptr, 0}, false, rsaPrv, CKR_KEY_TYPE_INCONSISTENT},
        {"public key decrypts", false, {CKM_RSA_PKCS, nullptr, 0}, false, rsaPub, CKR_KEY_TYPE_INCONSISTENT},
        {"rsa key for aes", true, aesEcb, false, rsaPub, CKR_KEY_TYPE_INCONSISTENT},
        {"sm2 public key decrypts", false, {CKM_SM2_DECRYPT, nullptr, 0}, false, sm2Pub, CKR_KEY_TYPE_INCONSISTENT},
        {"rc4 key for aes", true, aesEcb, false, rc4, CKR_KEY_TYPE_INCONSISTENT},
        {"aes key for des", true, {CKM_DES_ECB, nullptr, 0}, false, aes, CKR_MECHANISM_INVALID},
        {"aes cbc with an 8-byte iv", true, {CKM_AES_CBC, shortIv.data(), 8}, false, aes, CKR_MECHANISM_INVALID},
        {"aes cbc", false, {CKM_AES_CBC, iv.data(), 16}, false, aes, CKR_OK},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        CP11Session session(kSlotId);
        CK_MECHANISM mech = c.mech;
        CK_MECHANISM* m = c.nullMech ? nullptr : &mech;
        EXPECT_EQ(c.rv, c.encrypt ? session.EncryptInit(kSlotId, m, c.key) : session.DecryptInit(kSlotId, m, c.key));
        const uint32_t flag = c.encrypt ? SessionOpFlags::kEncrypt : SessionOpFlags::kDecrypt;
        EXPECT_EQ(c.rv == CKR_OK, (session.GetOpFlags() & flag) != 0);
    }

    // Null pointers are refused and the operation goes on.
    ASSERT_EQ(CKR_OK, m_session.EncryptInit(kSlotId, &aesEcb, aes));
    Bytes out(32);
    CK_ULONG len = 32;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_session.Encrypt(kSlotId, out.data(), 16, out.data(), nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_session.Encrypt(kSlotId, nullptr, 16, out.data(), &len));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_session.EncryptUpdate(nullptr, 16, out.data(), &len));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_session.EncryptFinal(out.data(), nullptr));
    EXPECT_EQ(CKR_OK, m_session.Encrypt(kSlotId, out.data(), 16, out.data() + 16, &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_session.Encrypt(kSlotId, out.data(), 16, out.data(), &len));
}

// The operation holds its key by handle: a key destroyed, or rebuilt under its handle, ends it.
TEST_F(SessionCryptTest, KeyGoneEndsTheOperation) {
    Bytes iv = Pattern(8, 0x73);
    CK_MECHANISM cbc = {CKM_DES_CBC, iv.data(), 8};
    const Bytes value = Pattern(8, 0x14), plain = Pattern(24, 11);
    Bytes out(64);
    for (bool rebuilt : {false, true}) {
        SCOPED_TRACE(rebuilt ? "rebuilt" : "destroyed");
        const CK_OBJECT_HANDLE key = SecretKey<CDESKeyObj>(value);
        ASSERT_EQ(CKR_OK, m_session.EncryptInit(kSlotId, &cbc, key));
        CK_ULONG len = 64;
        ASSERT_EQ(CKR_OK, m_session.EncryptUpdate(plain.data(), 12, out.data(), &len));
        Destroy(key);
        if (rebuilt) {
            auto* again = new CDESKeyObj(kSlotId);
            ASSERT_EQ(CKR_OK, again->FillDefaultTemplate());
            Set(*again, CKA_VALUE, value);
            ASSERT_EQ(CKR_OK, again->SetObjId(key));
            m_slot.GetObjMap()[key] = again;
        }
        len = 64;
        EXPECT_EQ(CKR_KEY_HANDLE_INVALID, m_session.EncryptUpdate(plain.data() + 12, 12, out.data(), &len));
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_session.EncryptFinal(out.data(), &len));
        EXPECT_EQ(0u, m_session.GetOpFlags());
    }
}

// An encryption may start while a decryption runs; each keeps its own key, mechanism and pending bytes.
TEST_F(SessionCryptTest, EncryptionBesideADecryption) {
    const CK_OBJECT_HANDLE aes = SecretKey<CAESKeyObj>(Pattern(16, 0x66));
    const CK_OBJECT_HANDLE des = SecretKey<CDESKeyObj>(Pattern(8, 0x15));
    Bytes aesIv = Pattern(16, 0x74), desIv = Pattern(8, 0x75);
    CK_MECHANISM aesCbc = {CKM_AES_CBC_PAD, aesIv.data(), 16}, desCbc = {CKM_DES_CBC_PAD, desIv.data(), 8};
    const Bytes plain = Pattern(40, 12);
    const Bytes aesCipher = Once(true, &aesCbc, aes, plain);
    const Bytes desCipher = Once(true, &desCbc, des, plain);

    Bytes out(64), back;
    CK_ULONG len = 64;
    ASSERT_EQ(CKR_OK, m_session.DecryptInit(kSlotId, &aesCbc, aes));
    ASSERT_EQ(CKR_OK, m_session.DecryptUpdate(aesCipher.data(), 20, out.data(), &len));
    back.insert(back.end(), out.begin(), out.begin() + long(len));
    ASSERT_EQ(CKR_OK, m_session.EncryptInit(kSlotId, &desCbc, des));
    len = 64;
    ASSERT_EQ(CKR_OK, m_session.Encrypt(kSlotId, plain.data(), 40, out.data(), &len));
    EXPECT_EQ(desCipher, Bytes(out.begin(), out.begin() + long(len)));
    len = 64;
    ASSERT_EQ(CKR_OK, m_session.DecryptUpdate(aesCipher.data() + 20, 28, out.data(), &len));
    back.insert(back.end(), out.begin(), out.begin() + long(len));
    len = 64;
    ASSERT_EQ(CKR_OK, m_session.DecryptFinal(out.data(), &len));
    back.insert(back.end(), out.begin(), out.begin() + long(len));
    EXPECT_EQ(plain, back);

    // Ending one of them leaves the other running.
    ASSERT_EQ(CKR_OK, m_session.DecryptInit(kSlotId, &aesCbc, aes));
    ASSERT_EQ(CKR_OK, m_session.EncryptInit(kSlotId, &desCbc, des));
    EXPECT_EQ(CKR_OK, m_session.EndOperations(SessionOpFlags::kEncrypt));
    len = 64;
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_session.Encrypt(kSlotId, plain.data(), 40, out.data(), &len));
    EXPECT_EQ(CKR_OK, m_session.Decrypt(kSlotId, aesCipher.data(), 48, out.data(), &len));
}

// The start rules, through the initialisations themselves: which operation may start beside which.
TEST_F(SessionCryptTest, StartRules) {
    p11test::RsaRef ref(1024);
    CK_OBJECT_HANDLE pub, prv;
    SoftRsa(ref, &pub, &prv);
    const CK_OBJECT_HANDLE aes = SecretKey<CAESKeyObj>(Pattern(16, 0x67));
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0}, sha = {CKM_SHA_1, nullptr, 0};
    CK_MECHANISM sign = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    enum Op { None, Encrypt, Decrypt, Digest, Sign, Verify };
    auto start = [&](CP11Session& s, Op op) -> CK_RV {
        switch (op) {
        case Encrypt:
            return s.EncryptInit(kSlotId, &ecb, aes);
        case Decrypt:
            return s.DecryptInit(kSlotId, &ecb, aes);
        case Digest:
            return s.DigestInit(&sha);
        case Sign:
            return s.SignInit(kSlotId, &sign, prv);
        case Verify:
            return s.VerifyInit(kSlotId, &sign, pub);
        case None:
            break;
        }
        return CKR_OK;
    };
    const char* names[] = {"nothing", "encryption", "decryption", "digest", "signature", "verification"};
    const CK_RV A = CKR_OPERATION_ACTIVE, O = CKR_OK;
    // Rows: the operation running; columns: the one starting (encrypt, decrypt, digest, sign, verify).
    const CK_RV expected[6][5] = {
        {O, O, O, O, O},  // nothing
        {O, A, O, O, A},  // encryption
        {O, A, O, A, O},  // decryption
        {O, O, A, A, A},  // digest
        {O, A, A, A, A},  // signature
        {O, O, A, A, A},  // verification
    };
    for (int running = None; running <= Verify; ++running) {
        for (int starting = Encrypt; starting <= Verify; ++starting) {
            SCOPED_TRACE(std::string(names[starting]) + " beside " + names[running]);
            CP11Session s(kSlotId);
            ASSERT_EQ(CKR_OK, start(s, Op(running)));
            EXPECT_EQ(expected[running][starting - 1], start(s, Op(starting)));
        }
    }
}

}  // namespace
