// Digests, signatures and verification in a session, over a slot of the virtual token, checked against
// OpenSSL (MD2 against nettle): every digest, RSA signatures of keys on the host and on the token, SM2
// signatures of the token, recovery, and the rules for lengths, hashes and the operation's life.
#include <gtest/gtest.h>
#include <nettle/md2.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "pkcs11qv.h"
#include "session_fixture.h"

namespace {

using p11test::Bytes;
using p11test::kSlotId;
using p11test::Pattern;
using p11test::SizeQueryThenCall;

// Mechanism number that selects SM3 in DigestInit, written out as a literal; the table of digests
// and the digest with a signer both pass it.
constexpr CK_MECHANISM_TYPE kSm3 = 0x1;

// Gives the full MD2_DIGEST_SIZE bytes, so it serves both as an expected digest and as the value
// compared inside a recovered DigestInfo.
Bytes Md2(const Bytes& data) {
    md2_ctx ctx;
    md2_init(&ctx);
    md2_update(&ctx, data.size(), data.data());
    Bytes out(MD2_DIGEST_SIZE);
    md2_digest(&ctx, out.size(), out.data());
    return out;
}

// The buffer starts at the largest size OpenSSL can return and is cut to the length it reports,
// SHA-1 for example from 64 bytes to 20, so comparing two results compares their lengths as well.
Bytes EvpDigest(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    out.resize(len);
    return out;
}

// OpenSSL's check of a PKCS #1 v1.5 signature over a message with the named digest.
bool OpenSslVerifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The steps stop at the first that does not return 1; OpenSSL reports failure as 0 or a
    // negative number, hence the comparison with 1 and not a plain truth test. The pctx belongs to
    // ctx and goes with it, so it is not freed separately.
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

Bytes OpenSslSigns(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    Bytes sig(EVP_PKEY_get_size(key));
    // In and out: the capacity of the buffer on entry, the bytes written afterwards.
    // EVP_PKEY_get_size is an upper bound, so the vector is cut to the reported length at the end.
    size_t len = sig.size();
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, key);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
}

// An MD2 signature, which OpenSSL no longer makes or checks: the recovered block must be the type-1 padding
// of a DigestInfo naming MD2 with nettle's digest.
bool Md2SignatureHolds(const Bytes& n, const Bytes& e, const Bytes& msg, const Bytes& sig) {
    // The block is expected at the full width of the modulus with its leading zero kept; a result
    // stripped of zeros would fail the test of block[0].
    const Bytes block = qvtest::RsaPublicOperation(n, e, sig);
    if (block.size() < 11 || block[0] != 0 || block[1] != 1) return false;
    // Walks over the FF padding to the zero that ends it. With a 128-byte block and the 34-byte
    // DigestInfo of MD2 there are 91 bytes of FF, so the walk stops at 93 and the DER starts at
    // 94.
    size_t at = 2;
    while (at < block.size() && block[at] == 0xFF) ++at;
    if (at >= block.size() || block[at] != 0) return false;
    const unsigned char* der = block.data() + at + 1;
    // The parser moves the pointer it is given, so it gets the local der. It returns null when the
    // bytes do not parse, which counts as a signature that does not hold.
    X509_SIG* info = d2i_X509_SIG(nullptr, &der, long(block.size() - at - 1));
    if (!info) return false;
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* digest = nullptr;
    // The get0 calls lend pointers into info without passing ownership. The comparison below
    // therefore has to be finished before info is freed.
    X509_SIG_get0(info, &alg, &digest);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    const bool ok = OBJ_obj2nid(oid) == NID_md2 && Bytes(digest->data, digest->data + digest->length) == Md2(msg);
    X509_SIG_free(info);
    return ok;
}

// Wraps the init, update and final calls of the session so that a test can state key, data and
// expected result in one line. The signing helpers return the signature and the verifying ones the
// last return code, which lets a test expect a refusal.
class SessionSignTest : public p11test::SessionTokenTest {
protected:
    void SetUp() override {
        // The base sets up first, since the login works on its slot. The user is logged in before
        // each test because the token's key files are generated and used under that login.
        p11test::SessionTokenTest::SetUp();
        LogInUser();
    }

    // One SignInit serves up to three Sign calls: the size query, the buffer one byte short and
    // the call with room. The same data is passed each time. The init uses EXPECT because gtest's
    // ASSERT cannot be used in a function that returns a value.
    Bytes SignOnce(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data) {
        CK_MECHANISM mech = {type, nullptr, 0};
        EXPECT_EQ(CKR_OK, m_session.SignInit(kSlotId, &mech, key));
        return SizeQueryThenCall([&](CK_BYTE* out, CK_ULONG* len) {
            return m_session.Sign(kSlotId, data.data(), CK_ULONG(data.size()), out, len);
        });
    }
    // Splits the data at cut, which must not exceed its size, or the length of the second part
    // would wrap around. SignFinal is then called several times, so the finished hash has to
    // survive a size query and a short buffer.
    Bytes SignInParts(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, size_t cut) {
        CK_MECHANISM mech = {type, nullptr, 0};
        EXPECT_EQ(CKR_OK, m_session.SignInit(kSlotId, &mech, key));
        EXPECT_EQ(CKR_OK, m_session.SignUpdate(data.data(), CK_ULONG(cut)));
        EXPECT_EQ(CKR_OK, m_session.SignUpdate(data.data() + cut, CK_ULONG(data.size() - cut)));
        return SizeQueryThenCall([&](CK_BYTE* out, CK_ULONG* len) { return m_session.SignFinal(out, len); });
    }
    // A failing init is reported here as a test failure; only the code of Verify itself goes back
    // to the caller. The operation is over after the call, whatever the result, so the helper can
    // be called again on the same session.
    CK_RV VerifyOnce(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig) {
        CK_MECHANISM mech = {type, nullptr, 0};
        EXPECT_EQ(CKR_OK, m_session.VerifyInit(kSlotId, &mech, key));
        return m_session.Verify(kSlotId, data.data(), CK_ULONG(data.size()), sig.data(), CK_ULONG(sig.size()));
    }
    // Both updates must succeed even when the signature is bad, since the signature is first seen
    // by VerifyFinal. As with signing, cut must lie within the data.
    CK_RV VerifyInParts(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, size_t cut, const Bytes& sig) {
        CK_MECHANISM mech = {type, nullptr, 0};
        EXPECT_EQ(CKR_OK, m_session.VerifyInit(kSlotId, &mech, key));
        EXPECT_EQ(CKR_OK, m_session.VerifyUpdate(data.data(), CK_ULONG(cut)));
        EXPECT_EQ(CKR_OK, m_session.VerifyUpdate(data.data() + cut, CK_ULONG(data.size() - cut)));
        return m_session.VerifyFinal(sig.data(), CK_ULONG(sig.size()));
    }
};

TEST_F(SessionSignTest, EveryDigestAgainstTheReference) {
    const Bytes data = Pattern(1000, 21);
    struct DigestCase {
        const char* name;
        CK_MECHANISM_TYPE mech;
        Bytes expected;
    };
    const DigestCase cases[] = {
        {"md2", CKM_MD2, Md2(data)},
        {"md5", CKM_MD5, EvpDigest(EVP_md5(), data)},
        {"sha-1", CKM_SHA_1, EvpDigest(EVP_sha1(), data)},
        {"sha-224", CKM_SHA224, EvpDigest(EVP_sha224(), data)},
        {"sha-256", CKM_SHA256, EvpDigest(EVP_sha256(), data)},
        {"sha-384", CKM_SHA384, EvpDigest(EVP_sha384(), data)},
        {"sha-512", CKM_SHA512, EvpDigest(EVP_sha512(), data)},
        {"sm3", kSm3, qvtest::Sm3(data)},
    };
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(c.name);
        CK_MECHANISM mech = {c.mech, nullptr, 0};
        // The same session runs every row twice, in one call and then in parts. Each DigestInit
        // succeeds only because the successful call before it ended the previous digest.
        ASSERT_EQ(CKR_OK, m_session.DigestInit(&mech));
        EXPECT_EQ(c.expected, SizeQueryThenCall([&](CK_BYTE* out, CK_ULONG* len) {
                      return m_session.Digest(data.data(), CK_ULONG(data.size()), out, len);
                  }));
        ASSERT_EQ(CKR_OK, m_session.DigestInit(&mech));
        // The parts grow as 1, 63, 249 and 807, and the last is clipped to the 687 bytes left of
        // 1000. The first two together fill exactly 64 bytes, the block of MD5, SHA-1, SHA-256 and
        // SM3, so the splits meet a block both unfinished and just completed.
        for (size_t at = 0, part = 1; at < data.size(); at += part, part = part * 3 + 60) {
            const size_t n = std::min(part, data.size() - at);
            ASSERT_EQ(CKR_OK, m_session.DigestUpdate(data.data() + at, CK_ULONG(n)));
        }
        EXPECT_EQ(c.expected,
                  SizeQueryThenCall([&](CK_BYTE* out, CK_ULONG* len) { return m_session.DigestFinal(out, len); }));
        // 64 bytes hold the longest digest of the table, so the refusal below comes from the ended
        // operation and not from lack of room.
        CK_ULONG len = 64;
        Bytes out(64);
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_session.DigestFinal(out.data(), &len));
    }

    // SM3 with a signer begins with the signer's Z value; a signer without key or id is refused.
    qvtest::Sm2RefKey signer;
    // Public key blob of 4 + 64 + 64 bytes. Each coordinate sits in the last 32 bytes of its
    // 64-byte field, which puts X at 4 + 32 = 36 and Y at 68 + 32 = 100.
    Bytes blob(132, 0);
    std::memcpy(blob.data() + 36, signer.pub, 32);
    std::memcpy(blob.data() + 100, signer.pub + 32, 32);
    const std::string id = "signer@example";
    CK_MECHANISM sm3 = {kSm3, nullptr, 0};
    ASSERT_EQ(CKR_OK, m_session.DigestInit(&sm3, kSlotId, blob.data(), reinterpret_cast<const CK_BYTE*>(id.data()),
                                           CK_ULONG(id.size())));
    EXPECT_EQ(qvtest::Sm2E(signer.pub, data, id), SizeQueryThenCall([&](CK_BYTE* out, CK_ULONG* len) {
                  return m_session.Digest(data.data(), CK_ULONG(data.size()), out, len);
              }));
    // A missing id with a nonzero length and an id of 33 bytes are both refused. In the second
    // call blob merely supplies enough readable bytes for the id.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_session.DigestInit(&sm3, kSlotId, blob.data(), nullptr, 4));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_session.DigestInit(&sm3, kSlotId, blob.data(), blob.data(), 33));
    // An HMAC is built on a hash but is not a digest mechanism, so DigestInit must not accept it
    // as SHA-512.
    CK_MECHANISM unknown = {CKM_SHA512_HMAC, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, m_session.DigestInit(&unknown));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_session.DigestInit(nullptr));
}

// Keys on the host and on the token sign; OpenSSL checks each signature (MD2 through its DigestInfo).
TEST_F(SessionSignTest, RsaSignaturesOpenSslAccepts) {
    p11test::RsaRef ref(1024);
    CK_OBJECT_HANDLE softPub, softPrv, tokenPub, tokenPrv;
    SoftRsa(ref, &softPub, &softPrv);
    Bytes n, e;
    TokenRsa(3, &tokenPub, &tokenPrv, n, e);
    // TokenRsa hands back only the modulus and exponent, so OpenSSL gets a public key built from
    // those two numbers, enough for checking.
    const qvtest::Pkey tokenKey = qvtest::RsaPublicKey(n, e);
    const Bytes msg = Pattern(300, 22);
    struct SignCase {
        const char* name;
        CK_MECHANISM_TYPE mech;
        // Null marks the MD2 row and sends its signature to Md2SignatureHolds instead of OpenSSL.
        const EVP_MD* md;
    };
    const SignCase cases[] = {{"md2", CKM_MD2_RSA_PKCS, nullptr},
                              {"md5", CKM_MD5_RSA_PKCS, EVP_md5()},
                              {"sha-1", CKM_SHA1_RSA_PKCS, EVP_sha1()},
                              {"sha-256", CKM_SHA256_RSA_PKCS, EVP_sha256()}};
    // Rows borrow: key is a raw pointer and n and e are references, so ref, tokenKey and the local
    // n and e have to outlive the table.
    const struct {
        const char* name;
        CK_OBJECT_HANDLE pub, prv;
        EVP_PKEY* key;
        const Bytes &n, &e;
    } keys[] = {{"host key", softPub, softPrv, ref.pkey.get(), ref.n, ref.e},
                {"token key", tokenPub, tokenPrv, tokenKey.get(), n, e}};
    for (const auto& k : keys) {
        for (const SignCase& c : cases) {
            SCOPED_TRACE(std::string(k.name) + " " + c.name);
            const Bytes sig = SignOnce(c.mech, k.prv, msg);
            ASSERT_EQ(128u, sig.size());
            EXPECT_TRUE(c.md ? OpenSslVerifies(k.key, c.md, msg, sig) : Md2SignatureHolds(k.n, k.e, msg, sig));
            // A cut at 77 is no multiple of the 64-byte block, so the second update starts with a
            // partly filled block.
            EXPECT_EQ(sig, SignInParts(c.mech, k.prv, msg, 77)) << "PKCS #1 v1.5 signatures are deterministic";
            EXPECT_EQ(CKR_OK, VerifyOnce(c.mech, k.pub, msg, sig));
            EXPECT_EQ(CKR_OK, VerifyInParts(c.mech, k.pub, msg, 200, sig));
            Bytes forged = sig;
            forged[5] ^= 1;
            // Only success is ruled out, because the changed signature opens to an unrelated block
            // and the exact code is not what matters. The inits that follow on this session also
            // show that a refused signature ends the verification.
            EXPECT_NE(CKR_OK, VerifyOnce(c.mech, k.pub, msg, forged));
        }
        SCOPED_TRACE(k.name);
        // Plain PKCS #1 signs the data as the DigestInfo would be signed; raw RSA the data right-aligned.
        const Bytes digest = EvpDigest(EVP_sha1(), msg);
        const Bytes sig = SignOnce(CKM_RSA_PKCS, k.prv, digest);
        EXPECT_EQ(CKR_OK, VerifyOnce(CKM_RSA_PKCS, k.pub, digest, sig));
        const Bytes raw = SignOnce(CKM_RSA_X_509, k.prv, Pattern(100, 23));
        // The modulus has 128 bytes, so 100 bytes of data are preceded by 28 zeros. The public
        // operation must give back exactly this block, with no padding bytes.
        Bytes aligned(28, 0);
        const Bytes data100 = Pattern(100, 23);
        aligned.insert(aligned.end(), data100.begin(), data100.end());
        EXPECT_EQ(aligned, qvtest::RsaPublicOperation(k.n, k.e, raw));
        EXPECT_EQ(CKR_OK, VerifyOnce(CKM_RSA_X_509, k.pub, data100, raw));
    }

    // SHA-384 and SHA-512 signatures are verified only: OpenSSL's verify in one call and in parts.
    for (const auto& hash :
         {std::make_pair(CKM_SHA384_RSA_PKCS, EVP_sha384()), std::make_pair(CKM_SHA512_RSA_PKCS, EVP_sha512())}) {
        // OpenSSL has to supply the signature, since the session refuses these two mechanisms for
        // signing, as the SignInit below shows.
        const Bytes sig = OpenSslSigns(ref.pkey.get(), hash.second, msg);
        EXPECT_EQ(CKR_OK, VerifyOnce(hash.first, softPub, msg, sig));
        EXPECT_EQ(CKR_OK, VerifyInParts(hash.first, softPub, msg, 1, sig));
        CK_MECHANISM mech = {hash.first, nullptr, 0};
        EXPECT_EQ(CKR_MECHANISM_INVALID, m_session.SignInit(kSlotId, &mech, softPrv));
    }
}

// Lengths, empty data and the end of each operation.
TEST_F(SessionSignTest, LengthsAndTheOperationsEnd) {
    p11test::RsaRef ref(1024);
    CK_OBJECT_HANDLE pub, prv;
    SoftRsa(ref, &pub, &prv);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0}, sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes out(256);
    CK_ULONG len = 256;

    // A 1024-bit key signs up to 117 bytes with PKCS #1.
    EXPECT_EQ(128u, SignOnce(CKM_RSA_PKCS, prv, Pattern(117, 24)).size());
    // 118 bytes is one over the limit of 128 - 11 = 117. The init accepts the key, and the length
    // is judged only when the data arrives.
    ASSERT_EQ(CKR_OK, m_session.SignInit(kSlotId, &pkcs, prv));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, m_session.Sign(kSlotId, Pattern(118, 24).data(), 118, out.data(), &len));
    // One byte is a valid length, so this code can only mean that the length error before it ended
    // the operation. A caller has to start again with SignInit.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_session.Sign(kSlotId, out.data(), 1, out.data(), &len));

    // Without a part, the signature and the verification are over the hash of empty data.
    ASSERT_EQ(CKR_OK, m_session.SignInit(kSlotId, &sha256, prv));
    // SignFinal follows SignInit with no update between them, and OpenSSL confirms below that the
    // result signs the hash of zero bytes.
    const Bytes empty = SizeQueryThenCall([&](CK_BYTE* o, CK_ULONG* l) { return m_session.SignFinal(o, l); });
    EXPECT_TRUE(OpenSslVerifies(ref.pkey.get(), EVP_sha256(), Bytes(), empty));
    ASSERT_EQ(CKR_OK, m_session.VerifyInit(kSlotId, &sha256, pub));
    EXPECT_EQ(CKR_OK, m_session.VerifyFinal(empty.data(), CK_ULONG(empty.size())));

    // A signature one byte short is refused by its length, and the verification ends.
    const Bytes msg = Pattern(50, 25);
    const Bytes sig = SignOnce(CKM_SHA256_RSA_PKCS, prv, msg);
    ASSERT_EQ(CKR_OK, m_session.VerifyInit(kSlotId, &sha256, pub));
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, m_session.Verify(kSlotId, msg.data(), 50, sig.data(), 127));
    // The full signature is correct and would verify if the operation were still running, so this
    // separates an ended operation from a bad signature.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_session.Verify(kSlotId, msg.data(), 50, sig.data(), 128));

    // Recovery with a token that makes its own RSA keys signs only with its key files. PKCS #1 refuses data
    // over k - 11; the recovering verification answers its size query and a short buffer and goes on.
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, m_session.SignRecoverInit(kSlotId, &pkcs, prv));
    Bytes n, e;
    // From here pub and prv name the token's pair. The host keys stay in the slot's map under
    // their old handles.
    TokenRsa(5, &pub, &prv, n, e);
    ASSERT_EQ(CKR_OK, m_session.SignRecoverInit(kSlotId, &pkcs, prv));
    len = 256;
    EXPECT_EQ(CKR_DATA_LEN_RANGE, m_session.SignRecover(kSlotId, Pattern(118, 26).data(), 118, out.data(), &len));
    const Bytes data = Pattern(60, 27);
    // The init succeeds again without any cleanup because the length error ended the previous
    // recovery operation.
    ASSERT_EQ(CKR_OK, m_session.SignRecoverInit(kSlotId, &pkcs, prv));
    const Bytes recoverable = SizeQueryThenCall(
        [&](CK_BYTE* o, CK_ULONG* l) { return m_session.SignRecover(kSlotId, data.data(), 60, o, l); });
    ASSERT_EQ(CKR_OK, m_session.VerifyRecoverInit(kSlotId, &pkcs, pub));
    // Recovery returns the signed data itself: the 128-byte block loses its padding and the 60
    // bytes given to SignRecover come back.
    EXPECT_EQ(data, SizeQueryThenCall([&](CK_BYTE* o, CK_ULONG* l) {
                  return m_session.VerifyRecover(kSlotId, recoverable.data(), 128, o, l);
              }));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
              m_session.VerifyRecover(kSlotId, recoverable.data(), 128, out.data(), &len));
    ASSERT_EQ(CKR_OK, m_session.VerifyRecoverInit(kSlotId, &pkcs, pub));
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, m_session.VerifyRecover(kSlotId, recoverable.data(), 127, out.data(), &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
              m_session.VerifyRecover(kSlotId, recoverable.data(), 128, out.data(), &len));

    // A private key signs with recovery only for a logged-in user; the operation waits for the login.
    SetFlag(*m_slot.GetObjectByHandle(prv), CKA_PRIVATE, true);
    // The init runs while the user is logged in; the login state changes only afterwards, so the
    // refusal below shows that the signing step checks it again.
    ASSERT_EQ(CKR_OK, m_session.SignRecoverInit(kSlotId, &pkcs, prv));
    m_slot.SetLoginState(CSlot::kNobodyLoggedIn);
    len = 256;
    // Unlike a wrong length, a missing login keeps the operation. The last call succeeds with no
    // new SignRecoverInit.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, m_session.SignRecover(kSlotId, data.data(), 60, out.data(), &len));
    m_slot.SetLoginState(CSlot::kUserLoggedIn);
    EXPECT_EQ(CKR_OK, m_session.SignRecover(kSlotId, data.data(), 60, out.data(), &len));
}

// A final step that fails once its hash is finished ends the signature; the token's refusal is the failure.
TEST_F(SessionSignTest, FailedSignFinalEndsTheOperation) {
    CK_OBJECT_HANDLE pub, prv;
    Bytes n, e;
    TokenRsa(4, &pub, &prv, n, e);
    CK_MECHANISM sha1 = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, m_session.SignInit(kSlotId, &sha1, prv));
    ASSERT_EQ(CKR_OK, m_session.SignUpdate(n.data(), 10));
    // Armed after SignInit and SignUpdate, so that the error status meets the command SignFinal
    // sends. Set any earlier, it could be used up by another step.
    m_token.AnswerNext(0x6A80, "00 2A");
    Bytes out(128);
    CK_ULONG len = 128;
    // 128 bytes are enough for the signature, which excludes CKR_BUFFER_TOO_SMALL, the failure
    // that would keep the operation. With the hash already finished, a retry has nothing to
    // continue from and is refused as not initialized.
    EXPECT_EQ(CKR_GENERAL_ERROR, m_session.SignFinal(out.data(), &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_session.SignFinal(out.data(), &len));
    EXPECT_EQ(0u, m_session.GetOpFlags() & SessionOpFlags::kSign);
}

// A digest and a signature that run at once (beside an encryption) each hash their own data.
TEST_F(SessionSignTest, EachOperationOwnsItsHash) {
    p11test::RsaRef ref(1024);
    CK_OBJECT_HANDLE pub, prv;
    SoftRsa(ref, &pub, &prv);
    const CK_OBJECT_HANDLE aes = SecretKey<CAESKeyObj>(Pattern(16, 0x31));
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0}, sha1 = {CKM_SHA_1, nullptr, 0};
    CK_MECHANISM sign = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    // Two different inputs of the same length, so a hash that took the other operation's data
    // would show in the result.
    const Bytes forDigest = Pattern(40, 28), forSignature = Pattern(40, 29);
    // Made while nothing else runs on the session. PKCS #1 v1.5 signatures repeat exactly, so the
    // signature made beside the other operations can be compared with it byte for byte.
    const Bytes expectedSig = SignOnce(CKM_SHA1_RSA_PKCS, prv, forSignature);

    ASSERT_EQ(CKR_OK, m_session.EncryptInit(kSlotId, &ecb, aes));
    ASSERT_EQ(CKR_OK, m_session.DigestInit(&sha1));
    ASSERT_EQ(CKR_OK, m_session.SignInit(kSlotId, &sign, prv));
    // Both updates come before either final step. With one hash shared in the session, the second
    // 40 bytes would be added to the first and both results would be wrong.
    ASSERT_EQ(CKR_OK, m_session.DigestUpdate(forDigest.data(), 40));
    ASSERT_EQ(CKR_OK, m_session.SignUpdate(forSignature.data(), 40));
    Bytes out(128);
    CK_ULONG len = 128;
    ASSERT_EQ(CKR_OK, m_session.DigestFinal(out.data(), &len));
    EXPECT_EQ(EvpDigest(EVP_sha1(), forDigest), Bytes(out.begin(), out.begin() + long(len)));
    // DigestFinal left 20 in len. Without the reset SignFinal would be offered 20 bytes for a
    // 128-byte signature and answer that the buffer is too small.
    len = 128;
    ASSERT_EQ(CKR_OK, m_session.SignFinal(out.data(), &len));
    EXPECT_EQ(expectedSig, out);
}

// The token's SM2 key signs a digest of at most 32 bytes; OpenSSL and the session verify the blob.
TEST_F(SessionSignTest, Sm2SignaturesOfTheToken) {
    CK_OBJECT_HANDLE pub, prv;
    Bytes point;
    TokenSm2(7, &pub, &prv, point);
    CK_MECHANISM sign = {CKM_SM2_SIGN, nullptr, 0}, verify = {CKM_SM2_VERIFY, nullptr, 0};
    const Bytes digest = Pattern(32, 30);
    Bytes out(128);
    CK_ULONG len = 128;
    ASSERT_EQ(CKR_OK, m_session.SignInit(kSlotId, &sign, prv));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, m_session.Sign(kSlotId, Pattern(33, 30).data(), 33, out.data(), &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_session.Sign(kSlotId, digest.data(), 32, out.data(), &len));

    const Bytes blob = SignOnce(CKM_SM2_SIGN, prv, digest);
    ASSERT_EQ(128u, blob.size());
    CK_BYTE rs[64];
    // The blob holds two 64-byte fields with each number in the last 32 bytes: r at 32 and s at 64
    // + 32 = 96. Joined they form the 64 bytes that are turned into the DER form OpenSSL reads.
    std::memcpy(rs, blob.data() + 32, 32);
    std::memcpy(rs + 32, blob.data() + 96, 32);
    const Bytes der = qvtest::Sm2SignatureDer(rs);
    const qvtest::Pkey key = p11test::Sm2PublicKey(point);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_verify_init(ctx));
    // EVP_PKEY_verify takes the 32 bytes as the finished digest and hashes nothing, which matches
    // a token that signs the digest as given.
    EXPECT_EQ(1, EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()));
    EVP_PKEY_CTX_free(ctx);

    EXPECT_EQ(CKR_OK, VerifyOnce(CKM_SM2_VERIFY, pub, digest, blob));
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, VerifyOnce(CKM_SM2_VERIFY, pub, digest, Bytes(blob.begin(), blob.end() - 1)));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, VerifyOnce(CKM_SM2_VERIFY, pub, Pattern(33, 31), blob));
    Bytes forged = blob;
    // Byte 40 lies within r, at 32 to 63, so the flip changes the signature's value and not the
    // unused front of a field.
    forged[40] ^= 1;
    EXPECT_NE(CKR_OK, VerifyOnce(CKM_SM2_VERIFY, pub, digest, forged));
    ASSERT_EQ(CKR_OK, m_session.VerifyInit(kSlotId, &verify, pub));
    EXPECT_EQ(CKR_MECHANISM_INVALID, m_session.VerifyUpdate(digest.data(), 32)) << "SM2 has no parts";
}

// The objects the initialisations accept: only a key of the mechanism's family, in its role.
TEST_F(SessionSignTest, InitialisationKeys) {
    p11test::RsaRef ref(1024);
    CK_OBJECT_HANDLE rsaPub, rsaPrv;
    SoftRsa(ref, &rsaPub, &rsaPrv);
    // Pattern bytes stand in for a point here, since the test stops at the init and never computes
    // with this key.
    const CK_OBJECT_HANDLE sm2Pub = Sm2Public(Pattern(64, 0x41));
    const CK_OBJECT_HANDLE aes = SecretKey<CAESKeyObj>(Pattern(16, 0x42));
    const CK_OBJECT_HANDLE data = DataObject();
    enum Step { Sign, SignRecover, Verify, VerifyRecover };
    struct KeyCase {
        const char* name;
        Step step;
        CK_MECHANISM_TYPE mech;
        CK_OBJECT_HANDLE key;
        CK_RV rv;
    };
    // The codes tell the causes apart: no object under the handle, an object that is no key, a key
    // of the wrong family or role, and a mechanism the step does not offer. A mechanism can be
    // refused although the key would fit, as with CKM_SM2_SIGN for verification. The last row
    // succeeds, so the check of the flags sees both outcomes.
    const KeyCase cases[] = {
        {"no object", Sign, CKM_RSA_PKCS, 0x7FFF0000u, CKR_OBJECT_HANDLE_INVALID},
        {"data object", Sign, CKM_RSA_PKCS, data, CKR_KEY_HANDLE_INVALID},
        {"public key signs", Sign, CKM_SHA1_RSA_PKCS, rsaPub, CKR_KEY_TYPE_INCONSISTENT},
        {"secret key signs", Sign, CKM_RSA_PKCS, aes, CKR_KEY_TYPE_INCONSISTENT},
        {"rsa key signs sm2", Sign, CKM_SM2_SIGN, rsaPrv, CKR_KEY_TYPE_INCONSISTENT},
        {"public key recovers a signature", SignRecover, CKM_RSA_PKCS, rsaPub, CKR_KEY_TYPE_INCONSISTENT},
        {"hash mechanism with recovery", SignRecover, CKM_SHA1_RSA_PKCS, rsaPrv, CKR_MECHANISM_INVALID},
        {"private key verifies", Verify, CKM_RSA_PKCS, rsaPrv, CKR_KEY_TYPE_INCONSISTENT},
        {"sm2 key verifies rsa", Verify, CKM_SHA256_RSA_PKCS, sm2Pub, CKR_KEY_TYPE_INCONSISTENT},
        {"rsa key verifies sm2", Verify, CKM_SM2_VERIFY, rsaPub, CKR_KEY_TYPE_INCONSISTENT},
        {"data object recovers", VerifyRecover, CKM_RSA_X_509, data, CKR_KEY_HANDLE_INVALID},
        {"sign mechanism verifies", Verify, CKM_SM2_SIGN, sm2Pub, CKR_MECHANISM_INVALID},
        {"rsa public key verifies", VerifyRecover, CKM_RSA_X_509, rsaPub, CKR_OK},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each row keeps an operation started by one row from affecting the init
        // or the flags of another.
        CP11Session s(kSlotId);
        CK_MECHANISM mech = {c.mech, nullptr, 0};
        CK_RV rv = c.step == Sign          ? s.SignInit(kSlotId, &mech, c.key)
                   : c.step == SignRecover ? s.SignRecoverInit(kSlotId, &mech, c.key)
                   : c.step == Verify      ? s.VerifyInit(kSlotId, &mech, c.key)
                                           : s.VerifyRecoverInit(kSlotId, &mech, c.key);
        EXPECT_EQ(c.rv, rv);
        // Checks both directions: a refused init leaves no operation flag behind, and an accepted
        // one sets a flag.
        EXPECT_EQ(c.rv == CKR_OK, s.GetOpFlags() != 0);
    }
}

// The key of a running signature or verification destroyed: the next step answers for it and the
// operation is over.
TEST_F(SessionSignTest, KeyGoneEndsTheOperation) {
    p11test::RsaRef ref(1024);
    CK_OBJECT_HANDLE pub, prv;
    SoftRsa(ref, &pub, &prv);
    CK_MECHANISM sha1 = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    // Two sessions on one slot find the same keys, because the objects live in the slot's map and
    // not in a session.
    CP11Session signing(kSlotId), verifying(kSlotId);
    ASSERT_EQ(CKR_OK, signing.SignInit(kSlotId, &sha1, prv));
    ASSERT_EQ(CKR_OK, verifying.VerifyInit(kSlotId, &sha1, pub));
    const Bytes part = Pattern(8, 32);
    ASSERT_EQ(CKR_OK, signing.SignUpdate(part.data(), 8));
    // The objects are deleted, not just hidden, so a step must look its handle up again; a pointer
    // kept since the init would now lead to freed memory.
    Destroy(prv);
    Destroy(pub);
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, signing.SignUpdate(part.data(), 8));
    // The verification has hashed nothing yet, while the signature had already taken 8 bytes. The
    // missing key ends the operation in both states and leaves all flags at zero.
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, verifying.VerifyUpdate(part.data(), 8));
    EXPECT_EQ(0u, signing.GetOpFlags());
    EXPECT_EQ(0u, verifying.GetOpFlags());
}

}  // namespace
