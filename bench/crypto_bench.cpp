// Software cryptography beside OpenSSL's EVP implementation of the same algorithm: SM3 digests of 16 B to
// 16 KiB, SM4 on 4 KiB in ECB and CBC (key schedule once), and SM2 sign, verify, encrypt and decrypt of 32 bytes
// (key set up once on both sides; sign and verify take the digest e, already hashed).
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/sm3.h"
#include "crypto/sm4.h"
#include "qv_bench.h"
#include "share/SM2/sm2_soft.h"
#include "test_support/openssl_oracle.h"

namespace {

const size_t kSm4Bytes = 4096;

std::string SizeText(size_t bytes) {
    return bytes >= 1024 && bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " B";
}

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
                       qvbench::Keep(out);
                       return true;
                   },
                   [msg, evp] {
                       uint8_t out[32];
                       unsigned int len;
                       bool ok = EVP_DigestInit_ex(evp->ctx, evp->md, nullptr) == 1 &&
                                 EVP_DigestUpdate(evp->ctx, msg->data(), msg->size()) == 1 &&
                                 EVP_DigestFinal_ex(evp->ctx, out, &len) == 1;
                       qvbench::Keep(out);
                       return ok;
                   },
                   1.0});
    }
}

// One key and one 4 KiB buffer for both sides of an SM4 row.
struct Sm4Fixture {
    uint8_t key[16], iv[16];
    std::vector<uint8_t> buf = std::vector<uint8_t>(kSm4Bytes);
    uint32_t encryptKeys[32], decryptKeys[32];
    EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Sm4Fixture(const char* name, bool encrypt) {
        RAND_bytes(key, sizeof key);
        RAND_bytes(iv, sizeof iv);
        RAND_bytes(buf.data(), int(buf.size()));
        Sms4SetKey(key, encryptKeys, 0);
        Sms4SetKey(key, decryptKeys, 1);
        cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    ~Sm4Fixture() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    bool Evp() {
        int len = 0;
        bool ok = EVP_CipherUpdate(ctx, buf.data(), &len, buf.data(), int(buf.size())) == 1;
        qvbench::Keep(buf[0]);
        return ok && len == int(buf.size());
    }
};

void AddSm4(qvbench::Table& table) {
    auto ecb = std::make_shared<Sm4Fixture>("SM4-ECB", true);
    table.Add({"SM4 ECB encrypt", SizeText(kSm4Bytes),
               [ecb] {
                   for (size_t b = 0; b < kSm4Bytes; b += 16) Sms4CryptBlock(&ecb->buf[b], &ecb->buf[b], ecb->encryptKeys);
                   qvbench::Keep(ecb->buf[0]);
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
                       memcpy(chain, block, 16);
                   }
                   qvbench::Keep(cbcEnc->buf[0]);
                   return true;
               },
               [cbcEnc] { return cbcEnc->Evp(); }, 1.0});
    auto cbcDec = std::make_shared<Sm4Fixture>("SM4-CBC", false);
    table.Add({"SM4 CBC decrypt", SizeText(kSm4Bytes),
               [cbcDec] {
                   uint8_t chain[16], next[16];
                   memcpy(chain, cbcDec->iv, 16);
                   for (size_t b = 0; b < kSm4Bytes; b += 16) {
                       uint8_t* block = &cbcDec->buf[b];
                       memcpy(next, block, 16);
                       Sms4CryptBlock(block, block, cbcDec->decryptKeys);
                       for (int i = 0; i < 16; ++i) block[i] ^= chain[i];
                       memcpy(chain, next, 16);
                   }
                   qvbench::Keep(cbcDec->buf[0]);
                   return true;
               },
               [cbcDec] { return cbcDec->Evp(); }, 1.0});
}

// One OpenSSL key pair, used by both sides; contexts set up once.
struct Sm2Fixture : qvtest::Sm2RefKey {
    uint8_t e[32], sig[64], plain[32];
    std::vector<uint8_t> der, ours, theirs;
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
        size_t theirsLen = theirs.size();
        ready = EVP_PKEY_sign_init(signCtx) == 1 && EVP_PKEY_verify_init(verifyCtx) == 1 &&
                EVP_PKEY_encrypt_init(encryptCtx) == 1 && EVP_PKEY_decrypt_init(decryptCtx) == 1 &&
                Sm2SoftEncrypt(pub, plain, 32, ours.data()) == int(ours.size()) &&
                EVP_PKEY_encrypt(encryptCtx, theirs.data(), &theirsLen, plain, 32) == 1;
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
    if (!f->ready) {
        table.Add({"SM2 (OpenSSL key set-up)", "", [] { return false; }, {}, 0});
        return;
    }
    table.Add({"SM2 sign", "32 B",
               [f] {
                   uint8_t sig[64];
                   bool ok = Sm2SoftSign(f->d, f->e, 32, sig) == 64;
                   qvbench::Keep(sig);
                   return ok;
               },
               [f] {
                   uint8_t sig[80];
                   size_t len = sizeof sig;
                   bool ok = EVP_PKEY_sign(f->signCtx, sig, &len, f->e, 32) == 1;
                   qvbench::Keep(sig);
                   return ok;
               },
               6.0});
    table.Add({"SM2 verify", "32 B", [f] { return Sm2SoftVerify(f->pub, f->e, 32, f->sig) == 1; },
               [f] { return EVP_PKEY_verify(f->verifyCtx, f->der.data(), f->der.size(), f->e, 32) == 1; }, 5.5});
    table.Add({"SM2 encrypt", "32 B",
               [f] {
                   uint8_t ct[32 + SM2_CIPHERTEXT_OVERHEAD];
                   bool ok = Sm2SoftEncrypt(f->pub, f->plain, 32, ct) == int(sizeof ct);
                   qvbench::Keep(ct);
                   return ok;
               },
               [f] {
                   uint8_t ct[256];
                   size_t len = sizeof ct;
                   bool ok = EVP_PKEY_encrypt(f->encryptCtx, ct, &len, f->plain, 32) == 1;
                   qvbench::Keep(ct);
                   return ok;
               },
               10.0});
    table.Add({"SM2 decrypt", "32 B",
               [f] {
                   uint8_t out[32];
                   bool ok = Sm2SoftDecrypt(f->d, f->ours.data(), uint32_t(f->ours.size()), out) == 32;
                   qvbench::Keep(out);
                   return ok;
               },
               [f] {
                   uint8_t out[64];
                   size_t len = sizeof out;
                   bool ok = EVP_PKEY_decrypt(f->decryptCtx, out, &len, f->theirs.data(), f->theirs.size()) == 1;
                   qvbench::Keep(out);
                   return ok && len == 32;
               },
               6.5});
}

void CryptoRows(qvbench::Table& table) {
    AddSm3(table);
    AddSm4(table);
    AddSm2(table);
}

}  // namespace

QV_BENCH_ROWS(CryptoRows)
