/*
 * Exercises signing, verification and key agreement on EC_KEY objects, using the standard's worked
 * example, OpenSSL's own SM2 and deliberate failures. Small helpers build the group, the keys and
 * the digest e, which the signature functions take in place of the message. OpenSSL objects are
 * held as raw pointers, so each test frees what it created. Failures are read from OpenSSL's error
 * queue, which keeps entries until they are taken, so tests clear or drain it around the calls
 * they check.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // the modules work on EC_KEY objects
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <string>
#include <vector>

#include "share/SM2/SM2DSA/sm2dsa.h"
#include "share/SM2/SM2KEP/sm2kep.h"
#include "test_support/openssl_oracle.h"

namespace {

using Bytes = std::vector<unsigned char>;

// BN_hex2bn allocates a number when the pointer it gets is null, so bn has to start as null. The
// caller frees the result.
BIGNUM* BnFromHex(const char* hex) {
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, hex);
    return bn;
}

// Gives uppercase digits, as in the literals the tests compare with. The string from BN_bn2hex is
// OpenSSL's allocation and is released here after copying.
std::string BnToHex(const BIGNUM* bn) {
    char* s = BN_bn2hex(bn);
    std::string out(s);
    OPENSSL_free(s);
    return out;
}

// Writes the number big-endian, padded with zeros on the left to exactly len bytes. len must be
// large enough for the value.
Bytes Fixed(const BIGNUM* bn, int len) {
    Bytes out(static_cast<size_t>(len));
    BN_bn2binpad(bn, out.data(), len);
    return out;
}

// The GB/T 32918 example curve over a 256-bit prime.
EC_GROUP* ExampleGroup() {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = BnFromHex("8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3");
    BIGNUM* a = BnFromHex("787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498");
    BIGNUM* b = BnFromHex("63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A");
    BIGNUM* x = BnFromHex("421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D");
    BIGNUM* y = BnFromHex("0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2");
    BIGNUM* n = BnFromHex("8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7");
    EC_GROUP* group = EC_GROUP_new_curve_GFp(p, a, b, ctx);
    EC_POINT* g = EC_POINT_new(group);
    EC_POINT_set_affine_coordinates(group, g, x, y, ctx);
    // The group takes its own copies of the generator and the order, so the point and all the
    // numbers can be freed below. The caller owns the returned group.
    EC_GROUP_set_generator(group, g, n, BN_value_one());
    EC_POINT_free(g);
    for (BIGNUM* v : {p, a, b, x, y, n}) BN_free(v);
    BN_CTX_free(ctx);
    return group;
}

// Builds a full key from d alone. Setting the private key does not derive the public one, so d
// times G is computed and set explicitly. The setters copy, so the caller still owns d and group.
EC_KEY* KeyFromPrivate(const EC_GROUP* group, const BIGNUM* d) {
    EC_KEY* key = EC_KEY_new();
    EC_KEY_set_group(key, group);
    EC_KEY_set_private_key(key, d);
    EC_POINT* pub = EC_POINT_new(group);
    EC_POINT_mul(group, pub, d, nullptr, nullptr, nullptr);
    EC_KEY_set_public_key(key, pub);
    EC_POINT_free(pub);
    return key;
}

EC_KEY* NewSm2Key() {
    EC_KEY* key = EC_KEY_new_by_curve_name(NID_sm2);
    EC_KEY_generate_key(key);
    return key;
}

// e = SM3(Z || M) over the key's own group.
Bytes DigestE(const EC_KEY* key, const std::string& id, const std::string& msg) {
    const EC_GROUP* group = EC_KEY_get0_group(key);
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(group, EC_KEY_get0_public_key(key), x, y, nullptr);
    // Each coordinate is padded to 32 bytes; otherwise a leading zero byte in x would shift y and
    // change Z. The group is passed on as well, because Z also covers the curve's parameters.
    Bytes pub = Fixed(x, 32);
    Bytes fy = Fixed(y, 32);
    pub.insert(pub.end(), fy.begin(), fy.end());
    BN_free(x);
    BN_free(y);
    return qvtest::Sm2E(pub.data(), Bytes(msg.begin(), msg.end()), id, group);
}

// The key as an OpenSSL SM2 key, to check our signatures against OpenSSL's own SM2.
EVP_PKEY* AsOpensslSm2(const EC_KEY* key) {
    unsigned char* pub = nullptr;
    size_t pubLen = EC_KEY_key2buf(key, POINT_CONVERSION_UNCOMPRESSED, &pub, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pubLen);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, EC_KEY_get0_private_key(key));
    // The builder may keep just pointers to pushed data until this call, so pub must stay alive up
    // to here and is freed at the end.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // On failure pkey stays null, so the caller checks the result before using it. The caller also
    // frees it.
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    OPENSSL_free(pub);
    return pkey;
}

// Takes every entry off the queue, oldest first, and returns the newest, or 0 if there was none.
// The queue is empty afterwards, so the next check sees its own errors only.
unsigned long LastError() {
    unsigned long err = 0, e;
    while ((e = ERR_get_error()) != 0) err = e;
    return err;
}

TEST(Sm2Dsa, StandardExampleWithGivenK) {
    EC_GROUP* group = ExampleGroup();
    BIGNUM* d = BnFromHex("128B2FA8BD433C6C068C8D803DFF79792A519A55171B1B650C23661D15897263");
    EC_KEY* key = KeyFromPrivate(group, d);
    Bytes e = DigestE(key, "ALICE123@YAHOO.COM", "message digest");
    BIGNUM* eBn = BN_bin2bn(e.data(), int(e.size()), nullptr);
    // The digest is checked first, so a wrong Z or hash shows up here and not as a wrong r and s
    // below.
    EXPECT_EQ("B524F552CD82B8B028476E005C377FB19A87E6FC682D48BB5D42E3D9B9EFFE76", BnToHex(eBn));

    BIGNUM* k = BnFromHex("6CB28D99385C175C94F94E934817663FC176D925DD72B727260DBAAE1FB2F96F");
    // With k given, the signature is fixed and can be compared digit by digit with the standard's.
    // The null after it means that no precomputed r value is supplied.
    SM2DSA_SIG* sig = SM2DSA_do_sign_ex(e.data(), int(e.size()), k, nullptr, key);
    ASSERT_NE(nullptr, sig);
    EXPECT_EQ("40F1EC59F793D9F49E09DCEF49130D4194F79FB1EED2CAA55BACDB49C4E755D1", BnToHex(sig->r));
    EXPECT_EQ("6FC6DAC32C5D5CF10C77DFB20F7C2EB667A457872FB09EC56327A67EC7DEEBE7", BnToHex(sig->s));
    EXPECT_EQ(1, SM2DSA_do_verify(e.data(), int(e.size()), sig, key));

    // Same k through the DER entry point.
    Bytes der(size_t(SM2DSA_size(key)));
    unsigned int derLen = 0;
    ASSERT_EQ(1, SM2DSA_sign_ex(0, e.data(), int(e.size()), der.data(), &derLen, k, nullptr, key));
    unsigned char* expected = nullptr;
    // i2d_SM2DSA_SIG allocates the buffer because expected is null, hence the OPENSSL_free below.
    int expectedLen = i2d_SM2DSA_SIG(sig, &expected);
    ASSERT_EQ(unsigned(expectedLen), derLen);
    EXPECT_EQ(0, memcmp(expected, der.data(), derLen));
    OPENSSL_free(expected);

    SM2DSA_SIG_free(sig);
    for (BIGNUM* v : {d, eBn, k}) BN_free(v);
    EC_KEY_free(key);
    EC_GROUP_free(group);
}

TEST(Sm2Dsa, DerSignaturesAgreeWithOpenssl) {
    EC_KEY* key = NewSm2Key();
    EVP_PKEY* pkey = AsOpensslSm2(key);
    ASSERT_NE(nullptr, pkey);
    Bytes e = DigestE(key, "1234567812345678", "abc");
    // The longest DER form: each INTEGER may need 33 bytes plus a 2-byte header, and the SEQUENCE
    // adds 2 more, so 2 * 35 + 2 = 72.
    EXPECT_EQ(72, SM2DSA_size(key));

    Bytes der(72);
    unsigned int derLen = 0;
    ASSERT_EQ(1, SM2DSA_sign(0, e.data(), int(e.size()), der.data(), &derLen, key));
    EXPECT_EQ(1, SM2DSA_verify(0, e.data(), int(e.size()), der.data(), int(derLen), key));

    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pkey, nullptr);
    ASSERT_EQ(1, EVP_PKEY_verify_init(vctx));
    // EVP_PKEY_verify takes the digest as it is, without adding Z or hashing, so both sides work
    // on the same e.
    EXPECT_EQ(1, EVP_PKEY_verify(vctx, der.data(), derLen, e.data(), e.size()));
    EVP_PKEY_CTX_free(vctx);

    // And OpenSSL's signature verifies with ours.
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(pkey, nullptr);
    ASSERT_EQ(1, EVP_PKEY_sign_init(sctx));
    Bytes theirs(80);
    size_t theirsLen = theirs.size();
    ASSERT_EQ(1, EVP_PKEY_sign(sctx, theirs.data(), &theirsLen, e.data(), e.size()));
    EVP_PKEY_CTX_free(sctx);
    EXPECT_EQ(1, SM2DSA_verify(0, e.data(), int(e.size()), theirs.data(), int(theirsLen), key));

    Bytes changed = e;
    changed[5] ^= 1;
    EXPECT_EQ(0, SM2DSA_verify(0, changed.data(), int(changed.size()), der.data(), int(derLen), key));
    // The results differ by cause: 1 is valid, 0 is well-formed but wrong, and -1 is DER that does
    // not parse, as with the last byte cut off.
    EXPECT_EQ(-1, SM2DSA_verify(0, e.data(), int(e.size()), der.data(), int(derLen) - 1, key));
    Bytes trailing(der.begin(), der.begin() + derLen);
    // A complete signature followed by an extra byte must fail as well, so that a signature has no
    // second accepted length.
    trailing.push_back(0);
    EXPECT_EQ(-1, SM2DSA_verify(0, e.data(), int(e.size()), trailing.data(), int(trailing.size()), key));
    ERR_clear_error();

    EVP_PKEY_free(pkey);
    EC_KEY_free(key);
}

TEST(Sm2Dsa, ErrorsAndLimits) {
    ERR_clear_error();
    EC_KEY* key = NewSm2Key();
    // One byte more than the 32-byte order of the curve, the smallest digest that is too long.
    Bytes longDigest(33, 0x11);
    EXPECT_EQ(nullptr, SM2DSA_do_sign(longDigest.data(), int(longDigest.size()), key));
    const char* func = nullptr;
    // Takes the oldest entry together with the name of the function that raised it, which
    // LastError does not return.
    unsigned long err = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
    EXPECT_EQ(42, ERR_GET_LIB(err));
    EXPECT_EQ(SM2DSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE, ERR_GET_REASON(err));
    EXPECT_STREQ("SM2DSA_do_sign", func);
    EXPECT_STREQ("data too large for key size", ERR_reason_error_string(err));
    ERR_clear_error();

    // Precomputed values that give s = 0 are refused instead of drawing a new k: k = (r + e) d mod n.
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const BIGNUM* n = EC_GROUP_get0_order(group);
    Bytes e(32, 0x42);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* r = BN_new();
    BN_set_word(r, 5);
    BIGNUM* eBn = BN_bin2bn(e.data(), 32, nullptr);
    BIGNUM* rPrime = BN_new();
    BN_mod_add(rPrime, r, eBn, n, ctx);
    BIGNUM* k = BN_new();
    // The signature has s = (k - r'd) / (1 + d) mod n with r' = (5 + e) mod n. Choosing k = r'd
    // makes the numerator 0. Since k and r come from the caller, signing cannot draw others and
    // must fail.
    BN_mod_mul(k, rPrime, EC_KEY_get0_private_key(key), n, ctx);
    EXPECT_EQ(nullptr, SM2DSA_do_sign_ex(e.data(), 32, k, r, key));
    EXPECT_EQ(SM2DSA_R_NEED_NEW_SETUP_VALUES, ERR_GET_REASON(LastError()));
    for (BIGNUM* v : {r, eBn, rPrime, k}) BN_free(v);
    BN_CTX_free(ctx);

    EC_KEY* bare = EC_KEY_new();
    EXPECT_EQ(0, SM2DSA_size(bare));
    EXPECT_EQ(nullptr, SM2DSA_do_sign(e.data(), 32, bare));
    EXPECT_EQ(ERR_GET_REASON(ERR_R_PASSED_NULL_PARAMETER), ERR_GET_REASON(LastError()));
    EC_KEY_free(bare);

    // Signature values out of range are not valid signatures.
    SM2DSA_SIG* sig = SM2DSA_SIG_new();
    // n is the first value above the allowed range 1 to n - 1, while s = 1 is in range, so r alone
    // causes the refusal. The result is 0, not -1, with the reason left in the queue.
    BN_copy(sig->r, n);
    BN_one(sig->s);
    EXPECT_EQ(0, SM2DSA_do_verify(e.data(), 32, sig, key));
    EXPECT_EQ(SM2DSA_R_BAD_SIGNATURE, ERR_GET_REASON(LastError()));
    SM2DSA_SIG_free(sig);
    EC_KEY_free(key);
}

int g_freed = 0;
// Adds argl, the 1 given when the index was registered, for a freed key that holds data at this
// index. Keys without data pass a null ptr and are not counted.
void CountFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long argl, void*) {
    if (ptr) g_freed += int(argl);
}

SM2DSA_SIG* RefuseSign(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) { return nullptr; }

TEST(Sm2Dsa, MethodsAndApplicationData) {
    EXPECT_STREQ("GUOMI SM2DSA method", SM2DSA_get_default_method()->name);
    EXPECT_STREQ("GUOMI SM2KEP method", SM2KEP_get_default_method()->name);
    int idx = SM2DSA_get_ex_new_index(1, nullptr, nullptr, nullptr, CountFree);
    ASSERT_GE(idx, 0);
    EC_KEY* key = NewSm2Key();
    static int marker;
    ASSERT_EQ(1, SM2DSA_set_ex_data(key, idx, &marker));
    EXPECT_EQ(&marker, SM2DSA_get_ex_data(key, idx));
    EC_KEY* copy = EC_KEY_dup(key);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(nullptr, SM2DSA_get_ex_data(copy, idx));  // a copy gets a fresh record
    // Reset just before the free, so the count of 1 belongs to this key alone.
    g_freed = 0;
    EC_KEY_free(key);
    EXPECT_EQ(1, g_freed);

    // Changes a copy of the method table, so the built-in one keeps working for other keys. The
    // copy lives until the key using it has been freed.
    SM2DSA_METHOD refusing = *SM2DSA_builtin_method();
    refusing.name = "refusing";
    refusing.sm2dsa_do_sign = RefuseSign;
    ASSERT_EQ(1, SM2DSA_set_method(copy, &refusing));
    Bytes e(32, 1);
    // The digest and key are valid, so a null result shows that the call went through the key's
    // own method.
    EXPECT_EQ(nullptr, SM2DSA_do_sign(e.data(), 32, copy));
    EC_KEY_free(copy);
    EXPECT_EQ(0, SM2DSA_set_method(nullptr, &refusing));
}

Bytes Agree(EC_KEY* own, const EC_POINT* peerPub, const EC_POINT* peerR, const BIGNUM* t, size_t len,
            int* result) {
    // At least one byte is allocated, so data() is a real address even for len 0. A failed
    // exchange gives an empty result, with the code left in *result.
    Bytes out(len ? len : 1);
    *result = SM2KEP_compute_key(out.data(), len, peerPub, peerR, own, t, nullptr);
    out.resize(*result > 0 ? size_t(*result) : 0);
    return out;
}

// outlen carries the capacity in and the bytes written out. In the test below the capacity is 32
// and 16 comes back, which means the exchange passed in 32 bytes.
void* HalfKdf(const void* in, size_t inlen, void* out, size_t* outlen) {
    size_t n = *outlen < inlen / 2 ? *outlen : inlen / 2;
    memcpy(out, in, n);
    *outlen = n;
    return out;
}
void* FailingKdf(const void*, size_t, void*, size_t*) { return nullptr; }

TEST(Sm2Kep, BothPartiesAgree) {
    EC_KEY* a = NewSm2Key();
    EC_KEY* b = NewSm2Key();
    const EC_GROUP* group = EC_KEY_get0_group(a);
    EC_POINT* ra = EC_POINT_new(group);
    EC_POINT* rb = EC_POINT_new(group);
    BIGNUM* ta = BN_new();
    BIGNUM* tb = BN_new();
    ASSERT_EQ(1, SM2KEP_generate_ephemeral(a, ra, ta));
    ASSERT_EQ(1, SM2KEP_generate_ephemeral(b, rb, tb));
    int resA = 0, resB = 0;
    // Each side combines its own key and ephemeral secret with the other's public key and
    // ephemeral point. Without a KDF the key ends at 32 bytes, so asking for 48 still returns 32.
    Bytes ka = Agree(a, EC_KEY_get0_public_key(b), rb, ta, 48, &resA);
    Bytes kb = Agree(b, EC_KEY_get0_public_key(a), ra, tb, 48, &resB);
    EXPECT_EQ(32, resA);
    EXPECT_EQ(32, resB);
    EXPECT_EQ(ka, kb);
    Bytes shortA = Agree(a, EC_KEY_get0_public_key(b), rb, ta, 16, &resA);
    EXPECT_EQ(16, resA);
    EXPECT_EQ(Bytes(ka.begin(), ka.begin() + 16), shortA);

    unsigned char out[32];
    EXPECT_EQ(16, SM2KEP_compute_key(out, sizeof(out), EC_KEY_get0_public_key(b), rb, a, ta, HalfKdf));
    // The KDF copied the start of its input, so this shows that it receives the same bytes that
    // are returned when no KDF is given.
    EXPECT_EQ(0, memcmp(out, ka.data(), 16));
    ERR_clear_error();
    EXPECT_EQ(-1, SM2KEP_compute_key(out, sizeof(out), EC_KEY_get0_public_key(b), rb, a, ta, FailingKdf));
    unsigned long err = LastError();
    EXPECT_EQ(43, ERR_GET_LIB(err));
    EXPECT_EQ(SM2KEP_R_KDF_FAILED, ERR_GET_REASON(err));
    // A length of 2^31 does not fit the int result. out has just 32 bytes, so the refusal must
    // come before anything is written.
    EXPECT_EQ(-1, SM2KEP_compute_key(out, size_t(1) << 31, EC_KEY_get0_public_key(b), rb, a, ta, nullptr));
    EXPECT_EQ(ERR_GET_REASON(ERR_R_MALLOC_FAILURE), ERR_GET_REASON(LastError()));
    EXPECT_EQ(-1, SM2KEP_compute_key(out, sizeof(out), nullptr, rb, a, ta, nullptr));

    // Without a private key there is no exchange.
    EC_KEY* pubOnly = EC_KEY_new_by_curve_name(NID_sm2);
    EC_KEY_set_public_key(pubOnly, EC_KEY_get0_public_key(a));
    // Failure is reported in two ways: generating the ephemeral pair returns 0, while computing
    // the key returns -1.
    EXPECT_EQ(0, SM2KEP_generate_ephemeral(pubOnly, ra, ta));
    EXPECT_EQ(-1, SM2KEP_compute_key(out, sizeof(out), EC_KEY_get0_public_key(b), rb, pubOnly, ta, nullptr));
    EXPECT_EQ(SM2KEP_R_NO_PRIVATE_VALUE, ERR_GET_REASON(LastError()));
    EC_KEY_free(pubOnly);

    EC_POINT_free(ra);
    EC_POINT_free(rb);
    BN_free(ta);
    BN_free(tb);
    EC_KEY_free(a);
    EC_KEY_free(b);
}

}  // namespace
