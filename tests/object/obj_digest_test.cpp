// Digest objects against the standard test vectors, split updates against one-shot hashing, and SM3 with the
// signer value Z against an independent computation over OpenSSL's SM2 curve and SM3.
#include "object/obj_digest.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support/hex.h"
#include "test_support/openssl_oracle.h"

namespace {

using Bytes = std::vector<CK_BYTE>;

using qvtest::HexDigitsOf;
using qvtest::ToHexDigits;

// Hashes one message from Init to Final and can be called again on the same object. Init, Update
// and Final answer 1 for success and 0 for failure.
Bytes digestOf(CDigestObj& d, const std::string& msg) {
    // A signer object reports length 0 until Init has run, so the buffer starts at 64 bytes, the
    // longest digest here, and gets its real size after Init. Final is given no buffer length, so
    // the size must be right before it is called.
    Bytes out(d.GetDigestLen() ? d.GetDigestLen() : 64);
    EXPECT_EQ(1, d.Init());
    out.resize(d.GetDigestLen());
    EXPECT_EQ(1, d.Update(reinterpret_cast<const CK_BYTE*>(msg.data()), CK_ULONG(msg.size())));
    EXPECT_EQ(1, d.Final(out.data()));
    return out;
}

struct Algo {
    const char* name;
    // A factory and not an object, so that a test can have two independent digests of the same
    // kind side by side.
    std::function<std::unique_ptr<CDigestObj>()> make;
    CK_ULONG len;
    const char* empty;  // digest of ""
    const char* abc;    // digest of "abc"
};

// These 56 characters no longer leave room for the padding in one 64-byte block: 56 + 1 marker
// byte + 8 length bytes = 65. The digest therefore needs a second block.
const std::string kLong = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

std::vector<Algo> algos() {
    return {
        {"MD2", [] { return std::make_unique<CMD2Obj>(); }, 16, "8350e5a3e24c153df2275c9f80692773",
         "da853b0d3f88d99b30283a69e6ded6bb"},
        {"MD5", [] { return std::make_unique<CMD5Obj>(); }, 16, "d41d8cd98f00b204e9800998ecf8427e",
         "900150983cd24fb0d6963f7d28e17f72"},
        {"SHA-1", [] { return std::make_unique<CSHA1Obj>(); }, 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA-224", [] { return std::make_unique<CSHA224Obj>(); }, 28,
         "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
         "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"SHA-256", [] { return std::make_unique<CSHA256Obj>(); }, 32,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA-384", [] { return std::make_unique<CSHA384Obj>(); }, 48,
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"SHA-512", [] { return std::make_unique<CSHA512Obj>(); }, 64,
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
         "63b931bd47417a81a538327af927da3e",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {"SM3", [] { return std::make_unique<CSM3Obj>(); }, 32,
         "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b",
         "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    };
}

TEST(Digest, StandardVectors) {
    for (const Algo& a : algos()) {
        SCOPED_TRACE(a.name);
        auto d = a.make();
        EXPECT_EQ(HexDigitsOf(a.empty), ToHexDigits(digestOf(*d, "")));
        EXPECT_EQ(HexDigitsOf(a.abc), ToHexDigits(digestOf(*d, "abc")));  // the same object again after a new Init
        EXPECT_EQ(a.len, d->GetDigestLen());
        EXPECT_EQ(a.len, d->GetDigestSize());
        // The digest is already finished here, and Final with a null output must answer 0 and
        // write nothing.
        EXPECT_EQ(0, d->Final(nullptr));
    }
    // The 64-byte SM3 example of the standard and the 448-bit SHA message.
    CSM3Obj sm3;
    std::string abcd;
    // Sixteen times four characters fill one 64-byte block exactly, so the padding gets a block of
    // its own.
    for (int i = 0; i < 16; ++i) abcd += "abcd";
    EXPECT_EQ(HexDigitsOf("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"),
              ToHexDigits(digestOf(sm3, abcd)));
    CSHA256Obj sha256;
    EXPECT_EQ(HexDigitsOf("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"),
              ToHexDigits(digestOf(sha256, kLong)));
    CMD2Obj md2;
    EXPECT_EQ(HexDigitsOf("ab4f496bfb2a530b219ff33031fe06b0"), ToHexDigits(digestOf(md2, "message digest")));
}

TEST(Digest, SplitUpdatesMatchOneShot) {
    Bytes msg(1000);
    // The pattern repeats only after 256 bytes, so neighbouring blocks of 64 or 128 bytes differ
    // and a lost or swapped block changes the digest.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = CK_BYTE(i * 7 + 3);
    // The lengths lie around the block sizes of 64 and 128 bytes, where buffering of partial
    // blocks tends to go wrong, and 0 checks that an empty update changes nothing.
    const size_t pieces[] = {0, 1, 63, 64, 65, 127, 128, 129, 3};
    for (const Algo& a : algos()) {
        SCOPED_TRACE(a.name);
        auto whole = a.make();
        whole->Init();
        whole->Update(msg.data(), CK_ULONG(msg.size()));
        Bytes expect(whole->GetDigestLen());
        whole->Final(expect.data());

        auto split = a.make();
        split->Init();
        size_t pos = 0;
        for (size_t i = 0; pos < msg.size(); ++i) {
            // The 9 is the number of entries in pieces. One round takes 580 bytes; the second goes
            // on with 0, 1, 63, 64, 65 and 127, which makes 900, and the next piece of 128 is cut
            // to the 100 bytes that are left.
            size_t n = std::min(pieces[i % 9], msg.size() - pos);
            EXPECT_EQ(1, split->Update(msg.data() + pos, CK_ULONG(n)));
            pos += n;
        }
        Bytes got(split->GetDigestLen());
        split->Final(got.data());
        EXPECT_EQ(ToHexDigits(expect), ToHexDigits(got));
        // A null pointer with a length above 0 is refused, while the empty pieces above, with a
        // valid pointer, were accepted.
        EXPECT_EQ(0, split->Update(nullptr, 4));
    }
}

// The padded conversion keeps leading zero bytes. Without it a coordinate below 2^248 would come
// out shorter than 32 bytes, and everything after it would shift.
Bytes bn32(const BIGNUM* bn) {
    Bytes out(32);
    EXPECT_EQ(32, BN_bn2binpad(bn, out.data(), 32));
    return out;
}

// The same public key in two forms: the blob that CSM3Obj takes, and x followed by y, 64 bytes,
// for the reference computation.
struct SignerKey {
    CK_BYTE blob[CSM3Obj::kPubKeyBlobLen];
    Bytes xy;
};

// A public key of the SM2 curve: the point 7·G, stored in a GM/T 0016 blob.
SignerKey makeSignerKey() {
    SignerKey key;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *x = BN_new(), *y = BN_new(), *k = BN_new();
    EC_POINT* pub = EC_POINT_new(group);
    BN_set_word(k, 7);
    // With no second point given, this multiplies the group's generator by k.
    EC_POINT_mul(group, pub, k, nullptr, nullptr, ctx);
    EC_POINT_get_affine_coordinates(group, pub, x, y, ctx);
    key.xy = bn32(x);
    Bytes by = bn32(y);
    key.xy.insert(key.xy.end(), by.begin(), by.end());
    std::memset(key.blob, 0, sizeof key.blob);
    key.blob[0] = 0x00;
    key.blob[1] = 0x01;  // bit length 256, little-endian u32
    // Each coordinate has a field of 64 bytes and stands at its right end, after 32 zero bytes
    // from the memset. The x field starts at 4, after the bit length, so its value is at 4 + 32 =
    // 36; the y field starts at 68, so its value is at 100.
    std::memcpy(key.blob + 36, key.xy.data(), 32);
    std::memcpy(key.blob + 100, key.xy.data() + 32, 32);
    EC_POINT_free(pub);
    BN_free(x);
    BN_free(y);
    BN_free(k);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    return key;
}

TEST(Digest, SM3WithSignerValue) {
    SignerKey key = makeSignerKey();
    const std::string id = "1234567812345678";
    // An independent Z: the curve's parameters from OpenSSL's SM2 group, hashed with OpenSSL's SM3.
    Bytes z = qvtest::Sm2Z(key.xy.data(), id);

    CK_BYTE ours[40];
    // The length is the buffer's capacity, 40, on the way in and the size of Z, 32, on the way
    // out.
    CK_ULONG oursLen = sizeof ours;
    ASSERT_EQ(CKR_OK, CSM3Obj::ComputeZ(key.blob, reinterpret_cast<const CK_BYTE*>(id.data()), CK_ULONG(id.size()),
                                        ours, &oursLen));
    EXPECT_EQ(32u, oursLen);
    EXPECT_EQ(ToHexDigits(z), ToHexDigits(Bytes(ours, ours + 32)));

    // The signer object hashes Z first: SM3(Z || message).
    CSM3Obj signer(key.blob, reinterpret_cast<const CK_BYTE*>(id.data()), CK_ULONG(id.size()));
    // Before Init the length is still 0; after the digest below it is 32.
    EXPECT_EQ(0u, signer.GetDigestLen());
    const std::string msg = "message digest";
    Bytes withZ = z;
    withZ.insert(withZ.end(), msg.begin(), msg.end());
    EXPECT_EQ(ToHexDigits(qvtest::Sm3(withZ)), ToHexDigits(digestOf(signer, msg)));
    EXPECT_EQ(32u, signer.GetDigestLen());

    // A short output buffer gets nothing and the failure is reported.
    CK_BYTE small[31];
    std::memset(small, 0xEE, sizeof small);
    CK_ULONG smallLen = sizeof small;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, CSM3Obj::ComputeZ(key.blob, reinterpret_cast<const CK_BYTE*>(id.data()),
                                                      CK_ULONG(id.size()), small, &smallLen));
    EXPECT_EQ(32u, smallLen);
    for (CK_BYTE c : small) EXPECT_EQ(0xEE, c);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CSM3Obj::ComputeZ(nullptr, ours, 4, ours, &oursLen));
    // Z begins with the id's length in bits as a 16-bit number. 8192 bytes are 65536 bits, one
    // more than fits, while 8191 bytes would give 65528. The buffer behind the pointer has only 40
    // bytes, so the refusal must come before the id is read.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CSM3Obj::ComputeZ(key.blob, ours, 8192, ours, &oursLen));

    // An id longer than the object's 32-byte field is refused, not clipped.
    const Bytes longId(33, 'i');
    // A constructor returns no result, so the refusal shows in the calls that follow: Init, Update
    // and Final each answer 0.
    CSM3Obj refused(key.blob, longId.data(), CK_ULONG(longId.size()));
    EXPECT_EQ(0, refused.Init());
    EXPECT_EQ(0, refused.Update(reinterpret_cast<const CK_BYTE*>("abc"), 3));
    CK_BYTE out[32];
    EXPECT_EQ(0, refused.Final(out));
    // The longest id that is still accepted, one byte below the refused one.
    const Bytes maxId(32, 'i');
    CSM3Obj longest(key.blob, maxId.data(), CK_ULONG(maxId.size()));
    EXPECT_EQ(1, longest.Init());
}

}  // namespace
