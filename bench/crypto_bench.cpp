// Software cryptography beside OpenSSL's EVP implementation of the same algorithm: SM3 digests of 16 B to
// 16 KiB, SM4 on 4 KiB in ECB and CBC (key schedule once), and SM2 sign, verify, encrypt and decrypt of 32 bytes
// (key set up once on both sides; sign and verify take the digest e, already hashed). The SM2 rows end with the
// parts that bound them, beside OpenSSL's generic code for the same curve: one field multiplication (a chain of
// dependent products), one [k]G and one [k]P with the affine result.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/sm3.h"
#include "crypto/sm4.h"
#include "qv_bench.h"
#include "share/SM2/sm2_point.h"
#include "share/SM2/sm2_soft.h"
#include "test_support/openssl_oracle.h"

namespace {

// Builds a table of paired measurements: a row holds a name, a size text and two closures, one
// running the project's code and one running OpenSSL's, and a closure returns false when its step
// fails. Keys, contexts and input buffers live in fixtures built before a row is added, so the
// closures leave that work out of what they run. The closures hold the fixtures by shared_ptr,
// which keeps them alive after the Add functions return. Several fixtures change from run to run,
// because SM4 buffers and field operands are overwritten in place. The SM2 fixtures carry a ready
// flag that must be checked before their rows are added.
const size_t kSm4Bytes = 4096;

// Only whole multiples of 1024 are shown in KiB, so no size is rounded: 4096 gives "4 KiB", 256
// gives "256 B" and 1536 would give "1536 B".
std::string SizeText(size_t bytes) {
    return bytes >= 1024 && bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " B";
}

// Fetches the algorithm and allocates the context once per row, so that neither lookup nor
// allocation is part of a digest. It owns two raw pointers, so a copy would free them twice; share
// it through a pointer, as AddSm3 does.
struct EvpDigest {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~EvpDigest() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
};

void AddSm3(qvbench::Table& table) {
    for (size_t size : {16, 64, 256, 1024, 4096, 16384}) {
        auto msg = std::make_shared<std::vector<uint8_t>>(size, 0xA5);
        auto evp = std::make_shared<EvpDigest>();
        table.Add({"SM3", SizeText(size),
                   [msg] {
                       uint8_t out[32];
                       Sm3Context ctx;
                       Sm3Init(&ctx, 256);
                       Sm3Update(&ctx, msg->data(), uint32_t(msg->size()));
                       Sm3Final(out, &ctx);
                       // Marks the digest as used; without this the compiler could drop work whose
                       // result nobody reads.
                       benchmark::DoNotOptimize(out);
                       return true;
                   },
                   [msg, evp] {
                       uint8_t out[32];
                       unsigned int len;
                       // Initialising again resets the reused context, so each run hashes the
                       // message from the start. The chain stops at the first call that does not
                       // return 1 and the row reports false.
                       bool ok = EVP_DigestInit_ex(evp->ctx, evp->md, nullptr) == 1 &&
                                 EVP_DigestUpdate(evp->ctx, msg->data(), msg->size()) == 1 &&
                                 EVP_DigestFinal_ex(evp->ctx, out, &len) == 1;
                       benchmark::DoNotOptimize(out);
                       return ok;
                   },
                   1.0});
    }
}

// One key and one 4 KiB buffer for both sides of an SM4 row.
struct Sm4Fixture {
    uint8_t key[16], iv[16];
    // The size goes in parentheses because braces would select the vector's list constructor. Both
    // sides transform this buffer in place, so each run takes the output of the run before as its
    // input.
    std::vector<uint8_t> buf = std::vector<uint8_t>(kSm4Bytes);
    uint32_t encryptKeys[32], decryptKeys[32];
    EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Sm4Fixture(const char* name, bool encrypt) {
        RAND_bytes(key, sizeof key);
        RAND_bytes(iv, sizeof iv);
        RAND_bytes(buf.data(), int(buf.size()));
        // Both schedules are built whatever the direction of the row; the last argument, 0 or 1,
        // selects which one, and the block function then takes the matching array.
        Sms4SetKey(key, encryptKeys, 0);
        Sms4SetKey(key, decryptKeys, 1);
        cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
        // Evp() calls only Update and never Final. With padding on, decryption would hold back the
        // last block, so the first 4096-byte call would deliver 4080 bytes and fail the length
        // check there.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    ~Sm4Fixture() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    // One Update over the whole buffer, in place. The context is not initialised again, so in CBC
    // the chaining value carries over from one run to the next, while our CBC closures restart
    // from iv.
    bool Evp() {
        int len = 0;
        bool ok = EVP_CipherUpdate(ctx, buf.data(), &len, buf.data(), int(buf.size())) == 1;
        benchmark::DoNotOptimize(buf[0]);
        return ok && len == int(buf.size());
    }
};

void AddSm4(qvbench::Table& table) {
    auto ecb = std::make_shared<Sm4Fixture>("SM4-ECB", true);
    table.Add({"SM4 ECB encrypt", SizeText(kSm4Bytes),
               [ecb] {
                   // ECB blocks do not depend on each other, so this is 4096 / 16 = 256 separate
                   // in-place calls.
                   for (size_t b = 0; b < kSm4Bytes; b += 16) Sms4CryptBlock(&ecb->buf[b], &ecb->buf[b], ecb->encryptKeys);
                   benchmark::DoNotOptimize(ecb->buf[0]);
                   return true;
               },
               [ecb] { return ecb->Evp(); }, 1.0});
    // CBC on our block function: chaining is the caller's, as the key objects do it.
    auto cbcEnc = std::make_shared<Sm4Fixture>("SM4-CBC", true);
    table.Add({"SM4 CBC encrypt", SizeText(kSm4Bytes),
               [cbcEnc] {
                   uint8_t chain[16];
                   memcpy(chain, cbcEnc->iv, 16);
                   for (size_t b = 0; b < kSm4Bytes; b += 16) {
                       uint8_t* block = &cbcEnc->buf[b];
                       for (int i = 0; i < 16; ++i) block[i] ^= chain[i];
                       Sms4CryptBlock(block, block, cbcEnc->encryptKeys);
                       // The block now holds ciphertext, which is what the next block must be
                       // XORed with before it is encrypted.
                       memcpy(chain, block, 16);
                   }
                   benchmark::DoNotOptimize(cbcEnc->buf[0]);
                   return true;
               },
               [cbcEnc] { return cbcEnc->Evp(); }, 1.0});
    // The buffer is random bytes, not the output of an encryption. That is enough here, since any
    // 16-byte block can be decrypted and there is no padding to check.
    auto cbcDec = std::make_shared<Sm4Fixture>("SM4-CBC", false);
    table.Add({"SM4 CBC decrypt", SizeText(kSm4Bytes),
               [cbcDec] {
                   uint8_t chain[16], next[16];
                   memcpy(chain, cbcDec->iv, 16);
                   for (size_t b = 0; b < kSm4Bytes; b += 16) {
                       uint8_t* block = &cbcDec->buf[b];
                       // Decryption overwrites the block in place, so its ciphertext is saved
                       // first; the next block needs it as its chaining value.
                       memcpy(next, block, 16);
                       Sms4CryptBlock(block, block, cbcDec->decryptKeys);
                       for (int i = 0; i < 16; ++i) block[i] ^= chain[i];
                       memcpy(chain, next, 16);
                   }
                   benchmark::DoNotOptimize(cbcDec->buf[0]);
                   return true;
               },
               [cbcDec] { return cbcDec->Evp(); }, 1.0});
}

// One OpenSSL key pair, used by both sides; contexts set up once.
struct Sm2Fixture : qvtest::Sm2RefKey {
    uint8_t e[32], sig[64], plain[32];
    // der is sig in the encoding EVP_PKEY_verify expects. ours and theirs are ciphertexts of the
    // same plain, each made and later decrypted by its own side.
    std::vector<uint8_t> der, ours, theirs;
    // The base class is constructed before these members, so pkey already exists here. Each
    // operation has its own context because an init call ties a context to one operation.
    EVP_PKEY_CTX* signCtx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_CTX* verifyCtx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_CTX* encryptCtx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_CTX* decryptCtx = EVP_PKEY_CTX_new(pkey, nullptr);
    bool ready = false;
    Sm2Fixture() {
        RAND_bytes(e, sizeof e);
        RAND_bytes(plain, sizeof plain);
        Sm2SoftSign(d, e, 32, sig);
        der = qvtest::Sm2SignatureDer(sig);
        ours.resize(32 + SM2_CIPHERTEXT_OVERHEAD);
        theirs.resize(256);
        // In and out value: the capacity of 256 bytes goes in, the real ciphertext length comes
        // back.
        size_t theirsLen = theirs.size();
        // The init calls come first because EVP_PKEY_encrypt at the end needs an initialised
        // context. Any failure leaves ready false.
        ready = EVP_PKEY_sign_init(signCtx) == 1 && EVP_PKEY_verify_init(verifyCtx) == 1 &&
                EVP_PKEY_encrypt_init(encryptCtx) == 1 && EVP_PKEY_decrypt_init(decryptCtx) == 1 &&
                Sm2SoftEncrypt(pub, plain, 32, ours.data()) == int(ours.size()) &&
                EVP_PKEY_encrypt(encryptCtx, theirs.data(), &theirsLen, plain, 32) == 1;
        // The decrypt row passes theirs.size() as the input length, so the unused tail has to go.
        theirs.resize(theirsLen);
    }
    ~Sm2Fixture() {
        EVP_PKEY_CTX_free(signCtx);
        EVP_PKEY_CTX_free(verifyCtx);
        EVP_PKEY_CTX_free(encryptCtx);
        EVP_PKEY_CTX_free(decryptCtx);
    }
};

void AddSm2(qvbench::Table& table) {
    auto f = std::make_shared<Sm2Fixture>();
    // If set-up failed, a single row whose closure returns false takes the place of the four SM2
    // rows.
    if (!f->ready) {
        table.Add({"SM2 (OpenSSL key set-up)", "", [] { return false; }, {}, 0});
        return;
    }
    table.Add({"SM2 sign", "32 B",
               [f] {
                   uint8_t sig[64];
                   bool ok = Sm2SoftSign(f->d, f->e, 32, sig) == 64;
                   benchmark::DoNotOptimize(sig);
                   return ok;
               },
               [f] {
                   // OpenSSL writes the signature in DER, whose length varies. Two 32-byte
                   // integers take at most 2 + 2 * (2 + 33) = 72 bytes, so 80 is enough, where our
                   // raw form takes exactly 64.
                   uint8_t sig[80];
                   size_t len = sizeof sig;
                   bool ok = EVP_PKEY_sign(f->signCtx, sig, &len, f->e, 32) == 1;
                   benchmark::DoNotOptimize(sig);
                   return ok;
               },
               6.0});
    // Both sides check the same signature over the same e: ours reads the 64 raw bytes, OpenSSL
    // the DER form.
    table.Add({"SM2 verify", "32 B", [f] { return Sm2SoftVerify(f->pub, f->e, 32, f->sig) == 1; },
               [f] { return EVP_PKEY_verify(f->verifyCtx, f->der.data(), f->der.size(), f->e, 32) == 1; }, 5.5});
    table.Add({"SM2 encrypt", "32 B",
               [f] {
                   uint8_t ct[32 + SM2_CIPHERTEXT_OVERHEAD];
                   bool ok = Sm2SoftEncrypt(f->pub, f->plain, 32, ct) == int(sizeof ct);
                   benchmark::DoNotOptimize(ct);
                   return ok;
               },
               [f] {
                   uint8_t ct[256];
                   // Set again on every run, because the call replaces the capacity with the
                   // length it wrote.
                   size_t len = sizeof ct;
                   bool ok = EVP_PKEY_encrypt(f->encryptCtx, ct, &len, f->plain, 32) == 1;
                   benchmark::DoNotOptimize(ct);
                   return ok;
               },
               10.0});
    table.Add({"SM2 decrypt", "32 B",
               [f] {
                   uint8_t out[32];
                   bool ok = Sm2SoftDecrypt(f->d, f->ours.data(), uint32_t(f->ours.size()), out) == 32;
                   benchmark::DoNotOptimize(out);
                   return ok;
               },
               [f] {
                   uint8_t out[64];
                   size_t len = sizeof out;
                   bool ok = EVP_PKEY_decrypt(f->decryptCtx, out, &len, f->theirs.data(), f->theirs.size()) == 1;
                   benchmark::DoNotOptimize(out);
                   return ok && len == 32;
               },
               6.5});
}

// The curve in OpenSSL's generic code and in ours, with one scalar and one point for both.
struct CurveFixture {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    BIGNUM *k = BN_new(), *x = BN_new(), *y = BN_new(), *a = BN_new(), *b = BN_new();
    // Members are initialised in the order they are declared, so group must stay above the points
    // created from it.
    EC_POINT *point = EC_POINT_new(group), *result = EC_POINT_new(group);
    qvsm2::Sc scalar;
    qvsm2::APoint ours;
    qvsm2::Fe fa = qvsm2::kFeGx, fb = qvsm2::kFeGy;
    bool ready = false;
    CurveFixture() {
        BIGNUM* p = BN_new();
        uint8_t bytes[32], xy[65];
        // The order matters: p must be known before the Montgomery context and the operands, and k
        // before the point, which is k*G. An uncompressed point is one tag byte and two 32-byte
        // coordinates, 65 bytes in all, and xy + 1 skips the tag. If k came out as 0, the point at
        // infinity would encode to a single byte, the length test would fail and ready would stay
        // false.
        ready = EC_GROUP_get_curve(group, p, nullptr, nullptr, ctx) == 1 && BN_MONT_CTX_set(mont, p, ctx) == 1 &&
                BN_rand_range(k, EC_GROUP_get0_order(group)) == 1 && BN_bn2binpad(k, bytes, 32) == 32 &&
                EC_POINT_mul(group, point, k, nullptr, nullptr, ctx) == 1 &&
                EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, xy, sizeof xy, ctx) == sizeof xy &&
                qvsm2::PointFromBytes(ours, xy + 1) != 0 && BN_rand_range(a, p) == 1 && BN_rand_range(b, p) == 1 &&
                BN_to_montgomery(a, a, mont, ctx) == 1 && BN_to_montgomery(b, b, mont, ctx) == 1;
        // The same k for our code, from its 32 big-endian bytes, so both sides multiply by an
        // equal scalar.
        qvsm2::ScFromBytes(scalar, bytes);
        BN_free(p);
    }
    ~CurveFixture() {
        for (BIGNUM* v : {k, x, y, a, b}) BN_free(v);
        EC_POINT_free(point);
        EC_POINT_free(result);
        BN_MONT_CTX_free(mont);
        BN_CTX_free(ctx);
        EC_GROUP_free(group);
    }
    // Finishes our k*G and k*P rows with the conversion to affine form, as TheirsAffine does for
    // OpenSSL, so that both sides deliver the same kind of result.
    bool OursAffine(const qvsm2::JPoint& r) {
        qvsm2::APoint out;
        bool ok = qvsm2::PointToAffine(out, r) != 0;
        benchmark::DoNotOptimize(out);
        return ok;
    }
    bool TheirsAffine() { return EC_POINT_get_affine_coordinates(group, result, x, y, ctx) == 1; }
};

void AddSm2Parts(qvbench::Table& table) {
    auto f = std::make_shared<CurveFixture>();
    if (!f->ready) {
        table.Add({"SM2 parts (OpenSSL set-up)", "", [] { return false; }, {}, 0});
        return;
    }
    table.Add({"SM2 field multiply", "",
               [f] {
                   // The product is written back into its own operand, so the next run cannot
                   // begin its multiplication until this one is done. OpenSSL's side does the same
                   // with a, which the fixture has already put into Montgomery form.
                   qvsm2::FeMul(f->fa, f->fa, f->fb);
                   benchmark::DoNotOptimize(f->fa);
                   return true;
               },
               [f] { return BN_mod_mul_montgomery(f->a, f->a, f->b, f->mont, f->ctx) == 1; }, 0});
    // EC_POINT_mul takes the generator's scalar as its third argument and another point with its
    // scalar after that. This row fills only the first, the k*P row only the second.
    table.Add({"SM2 k*G", "",
               [f] {
                   qvsm2::JPoint r;
                   qvsm2::MulBase(r, f->scalar);
                   return f->OursAffine(r);
               },
               [f] { return EC_POINT_mul(f->group, f->result, f->k, nullptr, nullptr, f->ctx) == 1 && f->TheirsAffine(); },
               0});
    table.Add({"SM2 k*P", "",
               [f] {
                   qvsm2::JPoint r;
                   // The point is itself k*G from the fixture, brought over through its encoding,
                   // so both sides multiply the same point by the same scalar.
                   qvsm2::MulPoint(r, f->scalar, f->ours);
                   return f->OursAffine(r);
               },
               [f] { return EC_POINT_mul(f->group, f->result, nullptr, f->point, f->k, f->ctx) == 1 && f->TheirsAffine(); },
               0});
}

void CryptoRows(qvbench::Table& table) {
    AddSm3(table);
    AddSm4(table);
    AddSm2(table);
    AddSm2Parts(table);
}

}  // namespace

QV_BENCH_ROWS(CryptoRows)
