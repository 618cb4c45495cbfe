// SKF operations with keys the caller holds, against OpenSSL: SM2 encryption, decryption, signature and
// verification of the product beside OpenSSL's, RSA key generation and the public and private operations,
// and malformed blobs. The SM2 functions run under a device handle of the virtual token.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "skf.h"
#include "skf_test.h"
#include "test_support/cert_fixtures.h"
#include "test_support/openssl_oracle.h"
#include "test_support/sm2_oracle.h"

namespace {

using skftest::Checks;
using skftest::ConnectWhenThere;
using skftest::DeviceName;
using skftest::FormattedTokenTest;
using skftest::InProcess;
using Bytes = std::vector<uint8_t>;

// Runs the SM2 and RSA functions that take key blobs straight from the caller and checks their
// results against OpenSSL in both directions. The helpers turn raw key, ciphertext and signature
// bytes into SKF blobs and back; the blobs keep each number right-aligned in a wider, zero-padded
// field. The SM2 scenarios run inside InProcess, connect a device first and return the failures
// gathered in a Checks object. The RSA tests pass a null device, so they do without the token
// fixture.
class SkfExtKeyTest : public FormattedTokenTest {};

// xy is 64 bytes, X then Y, without the 0x04 prefix. Each coordinate field is 64 bytes wide, so a
// 32-byte value goes to offset 32; the zeros before it are part of the format, hence the memset.
ECCPUBLICKEYBLOB PublicBlob(const uint8_t* xy) {
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, xy, 32);
    std::memcpy(blob.YCoordinate + 32, xy + 32, 32);
    return blob;
}

ECCPRIVATEKEYBLOB PrivateBlob(const uint8_t* d) {
    ECCPRIVATEKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    blob.BitLen = 256;
    std::memcpy(blob.PrivateKey + 32, d, 32);
    return blob;
}

// Room for a cipher blob of up to 256 message bytes.
struct CipherRoom {
    // The ciphertext runs on past the declared end of ECCCIPHERBLOB, so the extra 256 bytes belong
    // to it. A byte array alone would have alignment 1, and the blob's length word needs more.
    alignas(8) uint8_t bytes[sizeof(ECCCIPHERBLOB) + 256];
    ECCCIPHERBLOB* blob() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes); }
};

// Builds 0x04, X, Y, ciphertext, hash: for a 16-byte message 1 + 32 + 32 + 16 + 32 = 113 bytes.
// CipherLen is used unchecked, so the blob must come from a call that succeeded.
Bytes C1C2C3(ECCCIPHERBLOB* blob) {
    Bytes out{0x04};
    out.insert(out.end(), blob->XCoordinate + 32, blob->XCoordinate + 64);
    out.insert(out.end(), blob->YCoordinate + 32, blob->YCoordinate + 64);
    out.insert(out.end(), blob->Cipher, blob->Cipher + blob->CipherLen);
    out.insert(out.end(), blob->HASH, blob->HASH + 32);
    return out;
}

// The reverse of C1C2C3. The fixed part is 1 + 64 + 32 = 97 bytes, so a shorter c would make the
// subtraction wrap. A 147-byte input gives CipherLen 50 and a hash at offset 115. The caller
// provides the room behind the struct for the ciphertext.
void PutC1C2C3(const Bytes& c, ECCCIPHERBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    std::memcpy(blob->XCoordinate + 32, c.data() + 1, 32);
    std::memcpy(blob->YCoordinate + 32, c.data() + 33, 32);
    blob->CipherLen = ULONG(c.size() - 97);
    std::memcpy(blob->Cipher, c.data() + 65, blob->CipherLen);
    std::memcpy(blob->HASH, c.data() + c.size() - 32, 32);
}

Bytes Rs(const ECCSIGNATUREBLOB& sig) {
    Bytes rs(sig.r + 32, sig.r + 64);
    rs.insert(rs.end(), sig.s + 32, sig.s + 64);
    return rs;
}

DEVHANDLE Device(Checks& c) {
    DEVHANDLE dev = nullptr;
    c.Rv(__LINE__, "connect", SAR_OK, ConnectWhenThere(DeviceName(1), &dev));
    return dev;
}

TEST_F(SkfExtKeyTest, Sm2EncryptionBothWaysWithOpenSsl) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("sm2 encryption");
        DEVHANDLE dev = Device(c);
        qvtest::Sm2RefKey key;
        ECCPUBLICKEYBLOB pub = PublicBlob(key.pub);
        ECCPRIVATEKEYBLOB prv = PrivateBlob(key.d);

        // Ours to OpenSSL: 16 bytes give CipherLen 16 and OpenSSL recovers them.
        Bytes message(16);
        for (size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 7 + 1);
        CipherRoom room;
        SKF_EXPECT_RV(c, SAR_OK, SKF_ExtECCEncrypt(dev, &pub, message.data(), ULONG(message.size()), room.blob()));
        SKF_EXPECT(c, room.blob()->CipherLen == 16);
        // C1C2C3 skips these upper bytes, so the decryption below would not notice if they were
        // not zero.
        SKF_EXPECT(c, Bytes(room.blob()->XCoordinate, room.blob()->XCoordinate + 32) == Bytes(32, 0));
        SKF_EXPECT(c, qvtest::Sm2Decrypt(key.pkey, C1C2C3(room.blob())) == message);

        // OpenSSL's to ours, with the size query (which decrypts too) and a buffer one byte short.
        Bytes longer(50, 0x5A);
        PutC1C2C3(qvtest::Sm2Encrypt(key.pkey, longer), room.blob());
        ULONG size = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_ExtECCDecrypt(dev, &prv, room.blob(), nullptr, &size));
        SKF_EXPECT(c, size == 50);
        Bytes plain(64, 0);
        // 49 is one less than the plaintext. The call must refuse and put the needed 50 into size,
        // so size is set again before the next try.
        size = 49;
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL, SKF_ExtECCDecrypt(dev, &prv, room.blob(), plain.data(), &size));
        SKF_EXPECT(c, size == 50);
        size = ULONG(plain.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_ExtECCDecrypt(dev, &prv, room.blob(), plain.data(), &size));
        SKF_EXPECT(c, size == 50 && Bytes(plain.begin(), plain.begin() + 50) == longer);

        // A changed check value, and lengths that no ciphertext has.
        room.blob()->HASH[5] ^= 0x01;
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_ExtECCDecrypt(dev, &prv, room.blob(), plain.data(), &size));
        // The hash is still wrong in these rounds, yet a length error is expected, so the length
        // has to be judged first. The big values catch 32-bit sums: 0xFFFFFFA0 plus the fixed 97
        // bytes wraps to 1, which would look like a tiny ciphertext.
        for (ULONG bad : {0u, 0xFFFFFFFFu, 0xFFFFFFA0u}) {
            room.blob()->CipherLen = bad;
            SKF_EXPECT_RV(c, SAR_INDATALENERR, SKF_ExtECCDecrypt(dev, &prv, room.blob(), plain.data(), &size));
        }
        // message holds only 16 bytes, so this length must be refused before the data is read;
        // 0xFFFFFFC0 + 97 wraps to 33 in 32 bits. A length of zero is refused too, but with
        // SAR_FAIL.
        SKF_EXPECT_RV(c, SAR_INDATALENERR, SKF_ExtECCEncrypt(dev, &pub, message.data(), 0xFFFFFFC0u, room.blob()));
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_ExtECCEncrypt(dev, &pub, message.data(), 0, room.blob()));
        return c.Failures();
    }));
}

TEST_F(SkfExtKeyTest, Sm2SignatureBothWaysWithOpenSsl) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("sm2 signature");
        DEVHANDLE dev = Device(c);
        qvtest::Sm2RefKey key;
        ECCPUBLICKEYBLOB pub = PublicBlob(key.pub);
        ECCPRIVATEKEYBLOB prv = PrivateBlob(key.d);
        Bytes e = qvtest::Sm2E(key.pub, Bytes{'a', 'b', 'c'});

        // Until an r with a leading zero byte has come by: it stays right-aligned, and OpenSSL accepts each.
        ECCSIGNATUREBLOB sig;
        bool leadingZero = false;
        // About one r in 256 starts with a zero byte, so some 256 rounds are usual. With 4096
        // rounds the chance of meeting none is about e^-16, roughly one in nine million.
        for (int i = 0; i < 4096 && !leadingZero; ++i) {
            // The 0xEE fill makes sure that the zeros checked below were written by the call, not
            // left from before.
            std::memset(&sig, 0xEE, sizeof sig);
            c.Rv(__LINE__, "sign", SAR_OK, SKF_ExtECCSign(dev, &prv, e.data(), 32, &sig));
            c.True(__LINE__, "padding zero", Bytes(sig.r, sig.r + 32) == Bytes(32, 0) &&
                                                 Bytes(sig.s, sig.s + 32) == Bytes(32, 0));
            const Bytes rs = Rs(sig);
            if (!qvtest::Sm2VerifyDigest(key.pkey, e, rs.data())) {
                c.True(__LINE__, "OpenSSL accepts the signature", false);
                break;
            }
            leadingZero = sig.r[32] == 0;
        }
        SKF_EXPECT(c, leadingZero);

        // OpenSSL's signature verifies with both of ours; a flipped bit in either half does not.
        Bytes theirs = qvtest::Sm2SignDigest(key.pkey, e);
        SKF_EXPECT(c, theirs.size() == 64);
        std::memset(&sig, 0, sizeof sig);
        std::memcpy(sig.r + 32, theirs.data(), 32);
        std::memcpy(sig.s + 32, theirs.data() + 32, 32);
        SKF_EXPECT_RV(c, SAR_OK, SKF_ExtECCVerify(dev, &pub, e.data(), 32, &sig));
        SKF_EXPECT_RV(c, SAR_OK, SKF_ECCVerify(dev, &pub, e.data(), 32, &sig));
        sig.s[63] ^= 0x01;
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_ExtECCVerify(dev, &pub, e.data(), 32, &sig));
        // Undoes the flip, so that the next refusal can come only from the changed digest.
        sig.s[63] ^= 0x01;
        e[0] ^= 0x80;
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_ECCVerify(dev, &pub, e.data(), 32, &sig));

        SKF_EXPECT_RV(c, SAR_INDATALENERR, SKF_ExtECCSign(dev, &prv, e.data(), 20, &sig));
        SKF_EXPECT_RV(c, SAR_INDATALENERR, SKF_ExtECCSign(dev, &prv, e.data(), 33, &sig));

        // Device handles: none, and none of the library's devices; after disconnecting the device still
        // serves these functions (they do not ask for the connection).
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ExtECCSign(nullptr, &prv, e.data(), 32, &sig));
        int notADevice = 0;
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ExtECCVerify(&notADevice, &pub, e.data(), 32, &sig));
        SKF_EXPECT_RV(c, SAR_OK, SKF_DisConnectDev(dev));
        SKF_EXPECT_RV(c, SAR_OK, SKF_ExtECCSign(dev, &prv, e.data(), 32, &sig));
        return c.Failures();
    }));
}

// ---- RSA: no device is needed ----

Bytes Field(const BYTE* field, size_t size, size_t used) {
    // Takes the last bytes of a right-aligned field: size 256 and used 128 give bytes 128 to 255.
    // used must not exceed size.
    return Bytes(field + size - used, field + size);
}

// Builds an OpenSSL key pair from all eight numbers of the blob, none of them derived here. For
// 1024 bits k is 128 and h, the length of the primes and CRT values, is 64. The key stays null if
// OpenSSL refuses the numbers, so the caller has to test it.
qvtest::Pkey PrivateKeyOf(const RSAPRIVATEKEYBLOB& blob) {
    const size_t k = blob.BitLen / 8, h = k / 2;
    std::vector<Bytes> values = {Field(blob.Modulus, 256, k),        Field(blob.PublicExponent, 4, 4),
                                 Field(blob.PrivateExponent, 256, k), Field(blob.Prime1, 128, h),
                                 Field(blob.Prime2, 128, h),          Field(blob.Prime1Exponent, 128, h),
                                 Field(blob.Prime2Exponent, 128, h),  Field(blob.Coefficient, 128, h)};
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps only pointers to the BIGNUMs until OSSL_PARAM_BLD_to_param copies them, so
    // they are collected here and freed last.
    std::vector<BIGNUM*> bns;
    for (size_t i = 0; i < values.size(); ++i) {
        bns.push_back(BN_bin2bn(values[i].data(), int(values[i].size()), nullptr));
        OSSL_PARAM_BLD_push_BN(bld, names[i], bns.back());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* bn : bns) BN_free(bn);
    return qvtest::Pkey(key);
}

RSAPUBLICKEYBLOB PublicOf(const RSAPRIVATEKEYBLOB& prv) {
    RSAPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    pub.AlgID = prv.AlgID;
    pub.BitLen = prv.BitLen;
    std::memcpy(pub.Modulus, prv.Modulus, sizeof pub.Modulus);
    std::memcpy(pub.PublicExponent, prv.PublicExponent, sizeof pub.PublicExponent);
    return pub;
}

TEST(SkfExtRsa, GeneratedKeyLoadsIntoOpenSslAndBothOperationsAgree) {
    RSAPRIVATEKEYBLOB prv;
    ASSERT_EQ(SAR_OK, SKF_GenExtRSAKey(nullptr, 1024, &prv));
    EXPECT_EQ(SGD_RSA, prv.AlgID);
    EXPECT_EQ(1024u, prv.BitLen);
    EXPECT_EQ((Bytes{0, 1, 0, 1}), Bytes(prv.PublicExponent, prv.PublicExponent + 4));
    EXPECT_EQ(Bytes(128, 0), Bytes(prv.Modulus, prv.Modulus + 128));  // right-aligned
    qvtest::Pkey key = PrivateKeyOf(prv);
    ASSERT_TRUE(key);
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key.get(), nullptr);
    // Checks that the primes, exponents and coefficient fit together, which the public operation
    // alone would not show.
    EXPECT_EQ(1, EVP_PKEY_check(check));
    EVP_PKEY_CTX_free(check);

    RSAPUBLICKEYBLOB pub = PublicOf(prv);
    const ULONG k = 128;
    ULONG size = 0;
    // A 1024-bit modulus starts with a byte of at least 0x80, so a block of 0x33 is below it, as
    // raw RSA requires.
    Bytes input(k, 0x33);
    EXPECT_EQ(SAR_OK, SKF_ExtRSAPubKeyOperation(nullptr, &pub, input.data(), k, nullptr, &size));
    EXPECT_EQ(k, size);

    // A whole block goes raw, as OpenSSL computes it; a shorter input is padded and comes back whole from
    // the private operation and from OpenSSL's decryption.
    Bytes out(k);
    size = k;
    ASSERT_EQ(SAR_OK, SKF_ExtRSAPubKeyOperation(nullptr, &pub, input.data(), k, out.data(), &size));
    EXPECT_EQ(qvtest::RsaPublicOperation(Field(prv.Modulus, 256, k), Bytes{0, 1, 0, 1}, input), out);

    Bytes hundred(100);
    for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = uint8_t(i);
    size = k;
    // The padding is random and the output differs from call to call, so it is judged by
    // decrypting it and not by comparing bytes.
    ASSERT_EQ(SAR_OK, SKF_ExtRSAPubKeyOperation(nullptr, &pub, hundred.data(), 100, out.data(), &size));
    EXPECT_EQ(k, size);
    Bytes back(k);
    ULONG backLen = k;
    ASSERT_EQ(SAR_OK, SKF_ExtRSAPriKeyOperation(nullptr, &prv, out.data(), k, back.data(), &backLen));
    EXPECT_EQ(hundred, Bytes(back.begin(), back.begin() + backLen));
    EVP_PKEY_CTX* dec = EVP_PKEY_CTX_new(key.get(), nullptr);
    EVP_PKEY_decrypt_init(dec);
    EVP_PKEY_CTX_set_rsa_padding(dec, RSA_PKCS1_PADDING);
    size_t theirLen = back.size();
    EXPECT_EQ(1, EVP_PKEY_decrypt(dec, back.data(), &theirLen, out.data(), k));
    EXPECT_EQ(hundred, Bytes(back.begin(), back.begin() + theirLen));
    EVP_PKEY_CTX_free(dec);

    // PKCS #1 v1.5 needs 11 bytes of its own: k - 10 to k - 1 bytes, and more than k, fail.
    Bytes big(k + 1, 0x11);
    // With k 128 the loop runs from 118 to 129. The longest input that can be padded is 117, and
    // 128 is left out because a whole block goes raw.
    for (ULONG len = k - 10; len <= k + 1; ++len) {
        if (len == k) continue;
        SCOPED_TRACE(len);
        size = k;
        EXPECT_EQ(SAR_INDATAERR, SKF_ExtRSAPubKeyOperation(nullptr, &pub, big.data(), len, out.data(), &size));
    }
    // The public operation leaves size at 10 when the room is short, while the private one below
    // reports 128.
    size = 10;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_ExtRSAPubKeyOperation(nullptr, &pub, input.data(), k, out.data(), &size));
    EXPECT_EQ(10u, size);

    // The private operation takes whole blocks only, and wants room for one although its result is shorter.
    backLen = k;
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ExtRSAPriKeyOperation(nullptr, &prv, out.data(), k - 1, back.data(), &backLen));
    // 100 bytes would hold the message sent above, so the refusal shows that room is measured
    // against the block.
    backLen = 100;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_ExtRSAPriKeyOperation(nullptr, &prv, out.data(), k, back.data(), &backLen));
    EXPECT_EQ(k, backLen);
    backLen = k;
    EXPECT_EQ(SAR_INDATAERR, SKF_ExtRSAPriKeyOperation(nullptr, &prv, input.data(), k, back.data(), &backLen));
}

TEST(SkfExtRsa, MalformedLengthsAreRefusedBeforeAnyKeyBytes) {
    struct Case {
        const char* name;
        ULONG bits;
        ULONG pub, prv, gen;
    };
    // 1001 is no multiple of 8. 1000 bits are 125 bytes, which cannot be split into two equal
    // prime fields, so the private side refuses the length while the public one is expected to
    // report bad data. 4096 bits are 512 bytes against a 256-byte modulus field.
    const Case cases[] = {
        {"zero", 0, SAR_INVALIDPARAMERR, SAR_INVALIDPARAMERR, SAR_INVALIDPARAMERR},
        {"not whole bytes", 1001, SAR_INVALIDPARAMERR, SAR_INVALIDPARAMERR, SAR_INVALIDPARAMERR},
        {"odd bytes", 1000, SAR_INDATAERR, SAR_INVALIDPARAMERR, SAR_INVALIDPARAMERR},
        {"beyond the fields", 4096, SAR_INVALIDPARAMERR, SAR_INVALIDPARAMERR, SAR_INVALIDPARAMERR},
        {"below 512", 256, SAR_INDATAERR, SAR_INDATAERR, SAR_INVALIDPARAMERR},
    };
    Bytes input(512, 0x01), out(512);
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        RSAPUBLICKEYBLOB pub;
        std::memset(&pub, 0, sizeof pub);
        pub.BitLen = t.bits;
        pub.PublicExponent[3] = 3;
        ULONG size = ULONG(out.size());
        EXPECT_EQ(t.pub, SKF_ExtRSAPubKeyOperation(nullptr, &pub, input.data(), t.bits / 8, out.data(), &size));
        RSAPRIVATEKEYBLOB prv;
        std::memset(&prv, 0, sizeof prv);
        prv.BitLen = t.bits;
        size = ULONG(out.size());
        EXPECT_EQ(t.prv, SKF_ExtRSAPriKeyOperation(nullptr, &prv, input.data(), t.bits / 8, out.data(), &size));
        RSAPRIVATEKEYBLOB untouched;
        // A refused length must leave the caller's blob alone; the fill would show a write at its
        // start.
        std::memset(&untouched, 0xA5, sizeof untouched);
        EXPECT_EQ(t.gen, SKF_GenExtRSAKey(nullptr, t.bits, &untouched));
        EXPECT_EQ(0xA5, untouched.Modulus[0]);
    }
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenExtRSAKey(nullptr, 1024, nullptr));
}

}  // namespace
