// The external SM2 commands against the token's own SM2 (OpenSSL): encryption on the token decrypted by the
// library's software SM2 and by OpenSSL, software encryption decrypted on the token, the digest of a message
// and its signature on the token checked by the software verifier and by OpenSSL's message verification,
// verification on the token of software signatures.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "model_token.h"
#include "share/SM2/sm2_soft.h"
#include "skf.h"

using namespace cmdtest;
using namespace vtoken::model;

namespace {

// Runs the external SM2 commands, where the caller passes the key itself, and cross-checks the
// results against software SM2 and OpenSSL. One generated key pair is held in three shapes:
// zero-padded blobs for the commands, raw bytes for the software functions and the key file for
// the OpenSSL helpers. A typical test builds a key, calls a command, compares the bytes recorded
// in t.sent and then converts the result to the other side's layout. Once something has been sent,
// ClearTrace must run before the command under test, or t.sent.at(0) would still show the earlier
// one.
struct Keys {
    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB prv{};
    uint8_t xy[64];  // software form of the public key
    uint8_t d[32];
    Sm2KeyFile file;
};

Keys NewKeys() {
    Keys k;
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(Sm2Generate(k.file));
    std::memcpy(k.d, k.file.d, 32);
    std::memcpy(k.xy, k.file.x, 32);
    std::memcpy(k.xy + 32, k.file.y, 32);
    k.pub.BitLen = 256;
    // The blob fields are wider than the 256-bit values, which sit right-aligned in them: the
    // value starts at offset 32 and the first 32 bytes stay zero from the {} initializer.
    std::memcpy(k.pub.XCoordinate + 32, k.file.x, 32);
    std::memcpy(k.pub.YCoordinate + 32, k.file.y, 32);
    k.prv.BitLen = 256;
    std::memcpy(k.prv.PrivateKey + 32, k.file.d, 32);
    return k;
}

// A cipher record of 32 cipher bytes (standard layout) as SM2ExtEncrypt leaves it.
struct CipherRec {
    // Offsets used below: X at 32, Y at 96, check value C3 at 128, cipher length at 160, cipher
    // bytes C2 at 164. Bytes 0-31 and 64-95 are the zero padding of X and Y.
    uint8_t bytes[164 + 32] = {};
    ECCCIPHERBLOB* blob() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes); }
    // C1 (with the 04 of the software form), C2, C3.
    std::vector<uint8_t> SoftForm() const {
        // The record stores C3 ahead of C2 while the software form wants C2 first, so the last two
        // inserts step back from 164 to 128. The result is 1 + 32 + 32 + 32 + 32 = 129 bytes.
        std::vector<uint8_t> c{0x04};
        c.insert(c.end(), bytes + 32, bytes + 64);
        c.insert(c.end(), bytes + 96, bytes + 128);
        c.insert(c.end(), bytes + 164, bytes + 196);
        c.insert(c.end(), bytes + 128, bytes + 160);
        return c;
    }
    // Inverse of SoftForm. It needs at least 129 bytes, since it reads up to c[128]; the leading
    // 04 at c[0] is skipped, and the padding keeps the zeros of the member initializer.
    static CipherRec FromSoftForm(const std::vector<uint8_t>& c) {
        CipherRec r;
        std::memcpy(r.bytes + 32, &c[1], 32);
        std::memcpy(r.bytes + 96, &c[33], 32);
        std::memcpy(r.bytes + 164, &c[65], 32);
        std::memcpy(r.bytes + 128, &c[97], 32);
        const uint32_t len = 32;
        // Copied as a native 32-bit integer, the same way the encryption test reads the length
        // back.
        std::memcpy(r.bytes + 160, &len, 4);
        return r;
    }
};

std::vector<uint8_t> Block(uint8_t seed) {
    std::vector<uint8_t> v(32);
    // The sum is cut to 8 bits, so it wraps: seed 0x5A gives 5A 67 74 and so on. As 13 is odd, the
    // 32 bytes are all different, which lets a comparison notice swapped or shifted bytes.
    for (size_t i = 0; i < 32; ++i) v[i] = uint8_t(seed + i * 13);
    return v;
}

// OpenSSL's SM2 verification of a message with the default user ID (it hashes Z || M itself).
bool OpenSslVerifiesMessage(const uint8_t xy[64], const std::vector<uint8_t>& msg, const uint8_t rs[64]) {
    // OpenSSL takes the public key as an uncompressed point: 04, X, Y. The initializer sets the 04
    // and the copy fills the other 64 bytes.
    uint8_t point[65] = {0x04};
    std::memcpy(point + 1, xy, 64);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string("pub", point, sizeof(point)), OSSL_PARAM_construct_end()};
    bool ok = pctx && EVP_PKEY_fromdata_init(pctx) == 1 && EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(pctx);
    if (!ok) return false;
    // DER form of r, s.
    auto integer = [](std::vector<uint8_t>& out, const uint8_t* v) {
        size_t i = 0;
        while (i < 31 && v[i] == 0) ++i;
        // DER integers are signed, so a set top bit needs a 00 in front. A value starting 9A gets
        // length 33 and the extra 00; one starting 00 9A loses its zero, gains the pad and has
        // length 32.
        const bool pad = v[i] & 0x80;
        out.push_back(0x02);
        out.push_back(uint8_t(32 - i + pad));
        if (pad) out.push_back(0);
        out.insert(out.end(), v + i, v + 32);
    };
    std::vector<uint8_t> body;
    integer(body, rs);
    integer(body, rs + 32);
    // One length byte is enough: each integer takes at most 2 + 33 = 35 bytes, so the body is at
    // most 70, below the 128 where DER switches to the long form.
    std::vector<uint8_t> der{0x30, uint8_t(body.size())};
    der.insert(der.end(), body.begin(), body.end());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(key, nullptr);
    // The user ID goes into Z, which is hashed ahead of the message, so it has to be set and the
    // context attached before EVP_DigestVerifyInit.
    ok = md && vctx && EVP_PKEY_CTX_set1_id(vctx, "1234567812345678", 16) == 1;
    if (ok) EVP_MD_CTX_set_pkey_ctx(md, vctx);
    ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md, der.data(), der.size(), msg.data(), msg.size()) == 1;
    // The digest context does not own a key context attached with EVP_MD_CTX_set_pkey_ctx, so vctx
    // is freed separately. These free functions accept null, which covers the failed paths.
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

TEST(TokenSm2External, EncryptOnTheTokenDecryptInSoftwareAndWithOpenSsl) {
    ModelToken t;
    const Keys k = NewKeys();
    for (uint8_t seed : {0x00, 0x5A, 0xFF}) {
        SCOPED_TRACE(int(seed));
        const std::vector<uint8_t> plain = Block(seed);
        CipherRec rec;
        // Filled with a non-zero pattern so that the zero padding checked below must have been
        // written by the command.
        std::memset(rec.bytes, 0xEE, sizeof(rec.bytes));
        t.ClearTrace();
        ASSERT_EQ(CKR_OK, t.SM2ExtEncrypt(&k.pub, plain.data(), 32, rec.blob()));
        // Lc 60 is 96 bytes: X, Y and the 32 bytes of plaintext, sent without the blobs' padding.
        EXPECT_EQ("80 75 00 00 60 " + Hex(k.file.x, 32) + " " + Hex(k.file.y, 32) + " " + Hex(plain), t.sent.at(0));
        EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(rec.bytes, rec.bytes + 32));
        uint32_t len = 0;
        std::memcpy(&len, rec.bytes + 160, 4);
        EXPECT_EQ(32u, len);

        const std::vector<uint8_t> soft = rec.SoftForm();
        uint8_t out[32] = {0};
        ASSERT_EQ(32, Sm2SoftDecrypt(k.d, soft.data(), uint32_t(soft.size()), out));
        EXPECT_EQ(plain, std::vector<uint8_t>(out, out + 32));
        std::vector<uint8_t> viaOpenSsl;
        // The token order has no leading 04, hence one byte further on and one byte less.
        ASSERT_TRUE(Sm2DecryptTokenOrder(k.file, soft.data() + 1, soft.size() - 1, viaOpenSsl));
        EXPECT_EQ(plain, viaOpenSsl);

        // And back through the token's decryption.
        uint8_t back[32] = {0};
        uint32_t backLen = sizeof(back);
        ASSERT_EQ(CKR_OK, t.SM2ExtDecrypt(&k.prv, rec.blob(), back, &backLen));
        EXPECT_EQ(32u, backLen);
        EXPECT_EQ(plain, std::vector<uint8_t>(back, back + 32));
    }
    // Data of another length gives a ciphertext of another length: not a 32-byte record.
    CipherRec rec;
    const uint8_t four[4] = {1, 2, 3, 4};
    // Four bytes would make 64 + 4 + 32 = 100 bytes of answer instead of the 128 that fill a
    // record.
    EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2ExtEncrypt(&k.pub, four, 4, rec.blob()));
    // A point off the curve is refused by the token.
    ECCPUBLICKEYBLOB bad = k.pub;
    // Byte 63 is the last byte of Y, so X stays as it was. The same four bytes now give
    // CKR_DEVICE_ERROR: the token's refusal is reported rather than the answer's length.
    bad.YCoordinate[63] ^= 1;
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtEncrypt(&bad, four, 4, rec.blob()));
}

TEST(TokenSm2External, SoftwareEncryptionDecryptedOnTheToken) {
    ModelToken t;
    const Keys k = NewKeys();
    const std::vector<uint8_t> plain = Block(0x21);
    // Software encryption adds 97 bytes to the plaintext: 65 for C1 with its 04 and 32 for C3.
    std::vector<uint8_t> c(32 + 97);
    ASSERT_EQ(int(c.size()), Sm2SoftEncrypt(k.xy, plain.data(), 32, c.data()));
    CipherRec rec = CipherRec::FromSoftForm(c);

    t.ClearTrace();
    uint8_t out[32] = {0};
    uint32_t outLen = sizeof(out);
    ASSERT_EQ(CKR_OK, t.SM2ExtDecrypt(&k.prv, rec.blob(), out, &outLen));
    // X, Y, C2, C3 of the record, then the private value.
    EXPECT_EQ("80 75 01 00 A0 " + Hex(&c[1], 64) + " " + Hex(&c[65], 32) + " " + Hex(&c[97], 32) + " " +
                  Hex(k.d, 32),
              t.sent.at(0));
    EXPECT_EQ(plain, std::vector<uint8_t>(out, out + 32));

    // Here len is the length word expected after the call. A null buffer reports 32, while a
    // capacity of 31 fails and leaves the word at 31.
    struct Case { const char* name; uint32_t capacity; bool buffer; CK_RV rv; uint32_t len; };
    const Case cases[] = {
        {"length only", 0, false, CKR_OK, 32},
        {"buffer too small", 31, true, CKR_BUFFER_TOO_SMALL, 31},
        {"exact buffer", 32, true, CKR_OK, 32},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        uint32_t len = cs.capacity;
        EXPECT_EQ(cs.rv, t.SM2ExtDecrypt(&k.prv, rec.blob(), cs.buffer ? out : nullptr, &len));
        EXPECT_EQ(cs.len, len);
    }

    // A changed check value, or another private key: the token refuses.
    CipherRec tampered = rec;
    // Byte 140 lies within C3 (128 to 159), so point and cipher bytes stay intact and just the
    // check fails.
    tampered.bytes[140] ^= 0x01;
    outLen = sizeof(out);
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtDecrypt(&k.prv, tampered.blob(), out, &outLen));
    const Keys other = NewKeys();
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtDecrypt(&other.prv, rec.blob(), out, &outLen));
    ECCPRIVATEKEYBLOB zero{};
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2ExtDecrypt(&zero, rec.blob(), out, &outLen));
}

TEST(TokenSm2External, DigestAndSignatureOnTheTokenVerifiedElsewhere) {
    ModelToken t;
    const Keys k = NewKeys();
    // An empty message, a short one and one of 150 bytes, which spans more than two 64-byte SM3
    // blocks.
    const std::vector<uint8_t> messages[] = {{}, {0x61, 0x62, 0x63}, std::vector<uint8_t>(150, 0x3C)};
    for (const auto& msg : messages) {
        SCOPED_TRACE(msg.size());
        uint8_t e[32];
        uint32_t eLen = sizeof(e);
        // The public key is passed because the digest covers Z, which depends on it. OpenSSL can
        // accept the signature below only if the token derived the same Z, with the default user
        // ID.
        ASSERT_EQ(CKR_OK, t.SM2ExtOperation(&k.pub, msg.data(), uint32_t(msg.size()), e, &eLen));
        ASSERT_EQ(32u, eLen);

        ECCSIGNATUREBLOB sig;
        std::memset(&sig, 0xAA, sizeof(sig));
        t.ClearTrace();
        ASSERT_EQ(CKR_OK, t.SM2ExtSign(&k.prv, e, 32, &sig));
        EXPECT_EQ("80 74 00 00 40 " + Hex(k.d, 32) + " " + Hex(e, 32), t.sent.at(0));
        EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(sig.r, sig.r + 32));
        EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(sig.s, sig.s + 32));
        uint8_t rs[64];
        // The raw signature is r then s, 32 bytes each, taken from the right-aligned halves of the
        // blob fields.
        std::memcpy(rs, sig.r + 32, 32);
        std::memcpy(rs + 32, sig.s + 32, 32);
        EXPECT_EQ(1, Sm2SoftVerify(k.xy, e, 32, rs));            // the library's software SM2
        EXPECT_TRUE(OpenSslVerifiesMessage(k.xy, msg, rs));       // OpenSSL, hashing Z || M itself
        // Negative control: one added zero byte must make OpenSSL reject the signature, which
        // shows that the message content counts.
        std::vector<uint8_t> other = msg;
        other.push_back(0x00);
        EXPECT_FALSE(OpenSslVerifiesMessage(k.xy, other, rs));
        EXPECT_EQ(CKR_OK, t.SM2ExtVerify(&k.pub, e, 32, &sig));   // and the token
        e[5] ^= 0x40;
        EXPECT_EQ(0, Sm2SoftVerify(k.xy, e, 32, rs));
    }
    uint8_t small[8];
    uint32_t smallLen = sizeof(small);
    // A null message of length zero is valid input, so the error comes from the 8-byte buffer; the
    // length word is left as it was.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, t.SM2ExtOperation(&k.pub, nullptr, 0, small, &smallLen));
    EXPECT_EQ(8u, smallLen);
}

TEST(TokenSm2External, TokenVerifiesSoftwareSignatures) {
    ModelToken t;
    const Keys k = NewKeys();
    const std::vector<uint8_t> e = Block(0x77);
    uint8_t rs[64];
    ASSERT_EQ(64, Sm2SoftSign(k.d, e.data(), 32, rs));
    ECCSIGNATUREBLOB sig{};
    std::memcpy(sig.r + 32, rs, 32);
    std::memcpy(sig.s + 32, rs + 32, 32);
    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.SM2ExtVerify(&k.pub, e.data(), 32, &sig));
    // Lc A0 is 160 bytes: 64 for the point, 64 for r and s, 32 for the digest.
    EXPECT_EQ("80 74 01 00 A0 " + Hex(k.xy, 64) + " " + Hex(rs, 64) + " " + Hex(e), t.sent.at(0));

    struct Case { const char* name; int at; };  // byte flipped: in r, in s, in e
    for (const Case& c : {Case{"r", 3}, Case{"s", 40}, Case{"digest", 64 + 7}}) {
        SCOPED_TRACE(c.name);
        ECCSIGNATUREBLOB bad = sig;
        std::vector<uint8_t> digest = e;
        // Offsets run over r, s and digest in a row. 3 changes r[35]; 40 changes s[40], where the
        // offset already includes the 32 bytes of padding; 71 changes digest[7].
        if (c.at < 32) bad.r[32 + c.at] ^= 1;
        else if (c.at < 64) bad.s[c.at] ^= 1;
        else digest[size_t(c.at - 64)] ^= 1;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2ExtVerify(&k.pub, digest.data(), 32, &bad));
    }
    const Keys other = NewKeys();
    EXPECT_EQ(CKR_SIGNATURE_INVALID, t.SM2ExtVerify(&other.pub, e.data(), 32, &sig));
}

TEST(TokenSm2External, GetDataListsTheKeyFilesOfTheDirectory) {
    ModelToken t;
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    SetVerified(t.model, "sec.user", kSampleAppPath);
    ASSERT_EQ(CKR_OK, t.SM2GenKeyPair(0x05, 0x05, 256, 0x19));
    t.ClearTrace();
    uint8_t answer[159];
    uint32_t len = sizeof(answer);
    ASSERT_EQ(CKR_OK, t.SM2GetData(answer, &len));
    EXPECT_EQ("80 44 00 00 00", t.sent.at(0));
    // One byte per key file: 05 was generated above, while 1F was not created by this test.
    EXPECT_EQ("05 1F", Hex(answer, len));
    len = 0;
    ASSERT_EQ(CKR_OK, t.SM2GetData(nullptr, &len));
    EXPECT_EQ(2u, len);
    len = 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, t.SM2GetData(answer, &len));
    EXPECT_EQ(1u, len);
    EXPECT_EQ(CKR_OK, t.SM2GetData(nullptr, nullptr));
    t.AnswerNext(0x6A86, "80 44");
    // len is still 1 here, yet the forced status gives CKR_DEVICE_ERROR, not CKR_BUFFER_TOO_SMALL.
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SM2GetData(answer, &len));
}
