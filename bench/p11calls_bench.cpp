// The cryptographic functions as an application calls them: the function list of the library, a session on a
// slot of the virtual token (the token model runs in the bus daemon, another process), each call with its
// lookup of session, device and slot and its device lock.
//   C_Sign/<key>        SignInit and Sign of one signature per call; apdus: commands per signature, from the
//                       token's trace
//   C_Encrypt <cipher>  single-part encryption in software beside OpenSSL's EVP over the same bytes
//   C_Digest <hash>     a digest beside EVP, at 64 B (the per-call cost of the function) and 1 MiB;
//                       C_DigestCommands counts what a digest sends (none)
// The library uses its System V names and pipes: the program runs in a namespace of its own
// (scripts/isolate -- build/bench/bench/bench_p11calls_bench).
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <string>
#include <vector>

#include "p11_token_fixture.h"
#include "pkcs11qv.h"
#include "qv_bench.h"

namespace {

using Bytes = std::vector<CK_BYTE>;
using p11test::P11;

// The bus, its token and a logged-in session with the keys of the rows, for the whole program.
struct Rig {
    vtoken::VirtualBus bus;
    vtoken::VToken token;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE sm2 = 0, rsa1024 = 0, rsa2048 = 0, des3 = 0;
    bool ready = false;

    Rig() {
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        if (!bus.Start()) return;
        token = bus.PlugImage(p11test::StoreToken("bench"));
        if (!token.Valid() || p11test::StartLibrary() != CKR_OK) return;
        session = p11test::OpenSession(p11test::kSlot);
        if (!session || p11test::Login(session, CKU_USER, p11test::kUserPin) != CKR_OK) return;
        sm2 = Pair(CKM_SM2_KEY_PAIR_GEN, 0);
        rsa1024 = Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024);
        rsa2048 = Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, 2048);
        des3 = Secret();
        ready = sm2 && rsa1024 && rsa2048 && des3;
    }
    ~Rig() {
        if (session) P11()->C_CloseSession(session);
        P11()->C_Finalize(nullptr);
    }
    static Rig& Get() {
        static Rig rig;
        return rig;
    }

    // The private key of a pair on the token.
    CK_OBJECT_HANDLE Pair(CK_MECHANISM_TYPE type, CK_ULONG bits) {
        CK_MECHANISM gen = {type, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, 1}}, prv = {{CKA_TOKEN, &yes, 1}};
        if (bits) pub.push_back({CKA_MODULUS_BITS, &bits, sizeof(bits)});
        CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
        CK_RV rv = P11()->C_GenerateKeyPair(session, &gen, pub.data(), CK_ULONG(pub.size()), prv.data(),
                                            CK_ULONG(prv.size()), &hPub, &hPrv);
        return rv == CKR_OK ? hPrv : 0;
    }
    // A session triple-DES key whose value the reference uses as well.
    CK_OBJECT_HANDLE Secret() {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_DES3;
        CK_BBOOL no = CK_FALSE;
        Bytes value = DesKey();
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},
                               {CKA_KEY_TYPE, &type, sizeof(type)},
                               {CKA_TOKEN, &no, 1},
                               {CKA_VALUE, value.data(), CK_ULONG(value.size())}};
        CK_OBJECT_HANDLE h = 0;
        return P11()->C_CreateObject(session, tmpl, 4, &h) == CKR_OK ? h : 0;
    }
    static Bytes DesKey() { return Bytes(24, 0x5A); }
};

// ---------------------------------------------------------------------------------------------------------
// Signatures

void C_Sign(benchmark::State& state, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE Rig::*key, size_t dataLen) {
    Rig& rig = Rig::Get();
    if (!rig.ready) {
        state.SkipWithError("no token, session or key");
        return;
    }
    const Bytes data(dataLen, 0x33);
    Bytes sig(256);
    CK_MECHANISM mech = {type, nullptr, 0};
    rig.token.ClearTrace();
    for (auto _ : state) {
        CK_ULONG len = CK_ULONG(sig.size());
        CK_RV rv = P11()->C_SignInit(rig.session, &mech, rig.*key);
        if (rv == CKR_OK) rv = P11()->C_Sign(rig.session, const_cast<CK_BYTE*>(data.data()), CK_ULONG(data.size()),
                                             sig.data(), &len);
        if (rv != CKR_OK) {
            state.SkipWithError(("sign failed: " + std::to_string(rv)).c_str());
            break;
        }
    }
    state.counters["apdus"] = double(rig.token.Apdus().size()) / double(state.iterations());
}

BENCHMARK_CAPTURE(C_Sign, sm2, CKM_SM2_SIGN, &Rig::sm2, 32)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(C_Sign, rsa1024_sha256, CKM_SHA256_RSA_PKCS, &Rig::rsa1024, 64)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(C_Sign, rsa2048_sha256, CKM_SHA256_RSA_PKCS, &Rig::rsa2048, 64)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Digests send nothing to the token.
void C_DigestCommands(benchmark::State& state) {
    Rig& rig = Rig::Get();
    Bytes data(64, 0x22);
    CK_BYTE out[64];
    CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
    rig.token.ClearTrace();
    for (auto _ : state) {
        CK_ULONG len = sizeof(out);
        if (P11()->C_DigestInit(rig.session, &mech) != CKR_OK ||
            P11()->C_Digest(rig.session, data.data(), CK_ULONG(data.size()), out, &len) != CKR_OK) {
            state.SkipWithError("digest failed");
            break;
        }
    }
    state.counters["apdus"] = double(rig.token.Apdus().size());
}
BENCHMARK(C_DigestCommands)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------------------
// Software ciphers and digests beside EVP

void Rows(qvbench::Table& table) {
    Rig& rig = Rig::Get();
    const size_t cipherBytes = 64 << 10;
    auto plain = std::make_shared<Bytes>(cipherBytes, 0x11);
    auto out = std::make_shared<Bytes>(cipherBytes + 32);
    auto iv = std::make_shared<Bytes>(8, 0x01);
    auto key = std::make_shared<Bytes>(Rig::DesKey());
    auto ctx = std::shared_ptr<EVP_CIPHER_CTX>(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    table.Add({"C_Encrypt 3DES-CBC", "64 KiB",
               [&rig, plain, out, iv] {
                   CK_MECHANISM mech = {CKM_DES3_CBC, iv->data(), CK_ULONG(iv->size())};
                   CK_ULONG len = CK_ULONG(out->size());
                   return P11()->C_EncryptInit(rig.session, &mech, rig.des3) == CKR_OK &&
                          P11()->C_Encrypt(rig.session, plain->data(), CK_ULONG(plain->size()), out->data(), &len) ==
                              CKR_OK;
               },
               [ctx, key, iv, plain, out] {
                   int l1 = 0, l2 = 0;
                   return EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key->data(), iv->data()) == 1 &&
                          EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                          EVP_EncryptUpdate(ctx.get(), out->data(), &l1, plain->data(), int(plain->size())) == 1 &&
                          EVP_EncryptFinal_ex(ctx.get(), out->data() + l1, &l2) == 1;
               },
               1 / 1.5});
    for (size_t size : {size_t(64), size_t(1) << 20}) {
        auto data = std::make_shared<Bytes>(size, 0x22);
        table.Add({"C_Digest SHA-256", size == 64 ? "64 B" : "1 MiB",
                   [&rig, data] {
                       CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
                       CK_BYTE digest[32];
                       CK_ULONG len = sizeof(digest);
                       return P11()->C_DigestInit(rig.session, &mech) == CKR_OK &&
                              P11()->C_Digest(rig.session, data->data(), CK_ULONG(data->size()), digest, &len) ==
                                  CKR_OK;
                   },
                   [data] {
                       unsigned char digest[32];
                       unsigned int len = 0;
                       return EVP_Digest(data->data(), data->size(), digest, &len, EVP_sha256(), nullptr) == 1;
                   },
                   size == 64 ? 0.0 : 0.9});
    }
}
QV_BENCH_ROWS(Rows)

}  // namespace
