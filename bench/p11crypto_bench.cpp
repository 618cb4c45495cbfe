// The sessions' cryptography: what the library adds to the token's work and to OpenSSL's own. The session,
// its slot and the token driver run as the PKCS#11 functions use them; the driver talks to the token model in
// this process (no USB, no daemon), so the model's own time can be told apart from the library's.
//   Sign/<key>                one signature; counters: apdus per signature, model_us (the model's own time per
//                             signature) and library_us (the rest: session, objects, driver, APDU building and
//                             parsing)
//   TokenEncrypt/<mech>       single-part encryption of 1 MiB by the token's cipher; apdus_per_MiB
//   Session encrypt <cipher>  the software ciphers at 64 KiB beside OpenSSL's EVP over the same bytes
//   Session digest <hash>     digests at 64 B and 1 MiB beside EVP; DigestCommands counts what a digest sends
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "object/obj_classes.h"
#include "object/obj_slot.h"
#include "pkcs11/session.h"
#include "pkcs11qv.h"
#include "qv_bench.h"
#include "slot/RealSlot.h"
#include "test_support/model_token.h"

namespace {

using Bytes = std::vector<CK_BYTE>;
constexpr CK_SLOT_ID kSlotId = 9;

// The model's answers timed: what the token itself costs, apart from the library. The driver takes it for an
// open bulk-only device, whose key files it numbers as they are.
class TimedModel : public cmdtest::ModelToken {
public:
    TimedModel() { m_hUsb = reinterpret_cast<usb_dev_handle*>(this); }
    ~TimedModel() override { m_hUsb = UsbClosedHandle(); }  // nothing was opened
    CK_RV UsbTransmit(const uint8_t* command, uint32_t len, uint8_t* answer, uint32_t* answerLen, uint32_t) override {
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<uint8_t> reply = model.Process(command, len);
        modelNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        ++apdus;
        if (reply.size() > *answerLen) return CKR_DEVICE_ERROR;
        if (!reply.empty()) std::memcpy(answer, reply.data(), reply.size());
        *answerLen = uint32_t(reply.size());
        return CKR_OK;
    }
    double modelNs = 0;
    uint64_t apdus = 0;
};

class BenchSlot : public CSlot {
public:
    BenchSlot() : CSlot(kSlotId, "bench") {}
    void LogIn() { m_loginState = kUserLoggedIn; }
};

// One token, slot and session for the whole program, with the keys the rows use.
struct Rig {
    TimedModel token;
    BenchSlot slot;
    CP11Session session{kSlotId};
    CK_OBJECT_HANDLE next = CSlot::kFirstSessionObjHandle;
    CK_OBJECT_HANDLE nextToken = 0x8001;
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");

    Rig() {
        obj_SetSlotFinder(&Find);
        cmdtest::SelectSampleApp(token);
        const char* pin = vtoken::model::kSampleUserPin;
        token.VerifyPin(1, 1, reinterpret_cast<const uint8_t*>(pin), uint32_t(std::strlen(pin)));
        slot.Initialize(&token);
        slot.LogIn();
    }
    // The providers stay loaded to the program's end: the rows' EVP contexts are freed after the rig.
    ~Rig() { obj_SetSlotFinder(nullptr); }
    static CSlot* Find(CK_SLOT_ID) { return &Get().slot; }
    static Rig& Get() {
        static Rig rig;
        return rig;
    }

    CK_OBJECT_HANDLE Add(CP11ObjBase* obj) {
        const CK_OBJECT_HANDLE h = obj->IsOnToken() ? nextToken++ : next++;
        obj->SetObjId(h);
        slot.GetObjMap()[h] = obj;
        return h;
    }
    template <class Key>
    CK_OBJECT_HANDLE Secret(size_t len) {
        Key* key = new Key(kSlotId);
        key->FillDefaultTemplate();
        const Bytes value(len, 0x5A);
        key->SetAttr(CKA_VALUE, value.data(), CK_ULONG(value.size()));
        return Add(key);
    }
    CK_OBJECT_HANDLE RsaTokenKey(CK_BYTE keyFile, CK_ULONG bits) {
        token.GenerateRSAKeyPair(keyFile, 0, bits, nullptr, 0, nullptr, nullptr);
        CK_BYTE n[256], e[8];
        uint32_t nLen = sizeof(n), eLen = sizeof(e);
        token.RSAReadPubKey(keyFile, n, &nLen, e, &eLen, 1);
        auto* key = new CP11Obj_RSAPrvKey(kSlotId, 0xFF);
        key->FillDefaultTemplate();
        const CK_BBOOL yes = CK_TRUE;
        const CK_ATTRIBUTE tmpl[] = {
            {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1}, {CKA_MODULUS, n, nLen}, {CKA_PUBLIC_EXPONENT, e, eLen}};
        key->ApplyTemplate(tmpl, 3);
        key->SetKeyIndex(keyFile);
        return Add(key);
    }
    CK_OBJECT_HANDLE Sm2TokenKey(CK_BYTE keyFile) {
        token.SM2GenKeyPair(keyFile, keyFile, 256, 0x19);
        auto* key = new CP11Obj_SM2PrvKey(kSlotId, 0xFF);
        key->FillDefaultTemplate();
        key->SetAttr(CKA_KEY_INDEX, &keyFile, 1);
        return Add(key);
    }
};

// ---------------------------------------------------------------------------------------------------------
// Signatures

void Sign(benchmark::State& state, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE (*key)(Rig&), size_t dataLen) {
    Rig& rig = Rig::Get();
    const CK_OBJECT_HANDLE handle = key(rig);
    const Bytes data(dataLen, 0x33);
    Bytes sig(256);
    CK_MECHANISM mech = {type, nullptr, 0};
    rig.token.modelNs = 0;
    rig.token.apdus = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        CK_ULONG len = CK_ULONG(sig.size());
        CK_RV rv = rig.session.SignInit(kSlotId, &mech, handle);
        if (rv == CKR_OK) rv = rig.session.Sign(kSlotId, data.data(), CK_ULONG(data.size()), sig.data(), &len);
        if (rv != CKR_OK) {
            state.SkipWithError(("sign failed: " + std::to_string(rv)).c_str());
            break;
        }
    }
    const double totalUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    const double calls = double(state.iterations());
    state.counters["apdus"] = double(rig.token.apdus) / calls;
    state.counters["model_us"] = rig.token.modelNs / 1000.0 / calls;
    state.counters["library_us"] = (totalUs - rig.token.modelNs / 1000.0) / calls;
}

CK_OBJECT_HANDLE Sm2Key(Rig& rig) {
    static const CK_OBJECT_HANDLE h = rig.Sm2TokenKey(5);
    return h;
}
CK_OBJECT_HANDLE Rsa1024Key(Rig& rig) {
    static const CK_OBJECT_HANDLE h = rig.RsaTokenKey(2, 1024);
    return h;
}
CK_OBJECT_HANDLE Rsa2048Key(Rig& rig) {
    static const CK_OBJECT_HANDLE h = rig.RsaTokenKey(3, 2048);
    return h;
}

BENCHMARK_CAPTURE(Sign, sm2, CKM_SM2_SIGN, &Sm2Key, 32)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Sign, rsa1024_sha256, CKM_SHA256_RSA_PKCS, &Rsa1024Key, 64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Sign, rsa2048_sha256, CKM_SHA256_RSA_PKCS, &Rsa2048Key, 64)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------------------
// Encryption

struct CipherRow {
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE (*key)(Rig&);
    const EVP_CIPHER* (*evp)();  // null for the token's ciphers
};

template <class Key, size_t Len>
CK_OBJECT_HANDLE KeyOf(Rig& rig) {
    static const CK_OBJECT_HANDLE h = rig.Secret<Key>(Len);
    return h;
}

Bytes IvFor(CK_MECHANISM_TYPE type) {
    const bool des = type == CKM_DES_CBC || type == CKM_DES3_CBC;
    const bool block16 = type == CKM_SMS4_CBC || type == CKM_AES_CBC || type == CKM_SSF33_CBC || type == CKM_SCB2_CBC;
    return Bytes(des ? 8 : block16 ? 16 : 0, 0x01);
}

// One single-part encryption of the data through the session.
bool SessionEncrypt(Rig& rig, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& plain, Bytes& iv,
                    Bytes& out) {
    CK_MECHANISM mech = {type, iv.empty() ? nullptr : iv.data(), CK_ULONG(iv.size())};
    CK_ULONG len = CK_ULONG(out.size());
    return rig.session.EncryptInit(kSlotId, &mech, key) == CKR_OK &&
           rig.session.Encrypt(kSlotId, plain.data(), CK_ULONG(plain.size()), out.data(), &len) == CKR_OK;
}

// The token's ciphers: one command per largest piece the driver sends, counted per MiB.
void TokenEncrypt(benchmark::State& state, CipherRow row) {
    Rig& rig = Rig::Get();
    const CK_OBJECT_HANDLE key = row.key(rig);
    const size_t size = size_t(state.range(0));
    const Bytes plain(size, 0x11);
    Bytes out(size + 32), iv = IvFor(row.mech);
    rig.token.apdus = 0;
    for (auto _ : state) {
        if (!SessionEncrypt(rig, row.mech, key, plain, iv, out)) {
            state.SkipWithError("encrypt failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.counters["apdus_per_MiB"] = double(rig.token.apdus) / double(state.iterations()) * (1 << 20) / double(size);
}

BENCHMARK_CAPTURE(TokenEncrypt, aes_cbc_token, (CipherRow{CKM_AES_CBC, &KeyOf<CAESKeyObj, 16>, nullptr}))
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TokenEncrypt, ssf33_cbc_token, (CipherRow{CKM_SSF33_CBC, &KeyOf<CSSF33KeyObj, 16>, nullptr}))
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TokenEncrypt, scb2_ecb_token, (CipherRow{CKM_SCB2_ECB, &KeyOf<CSCB2KeyObj, 16>, nullptr}))
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

// OpenSSL's EVP over the same bytes with the same key bytes (no padding, as the session's mechanisms).
struct EvpCipher {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~EvpCipher() { EVP_CIPHER_CTX_free(ctx); }
    bool Encrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& plain, Bytes& out) {
        int l1 = 0, l2 = 0;
        return EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()) == 1 &&
               EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
               EVP_EncryptUpdate(ctx, out.data(), &l1, plain.data(), int(plain.size())) == 1 &&
               EVP_EncryptFinal_ex(ctx, out.data() + l1, &l2) == 1;
    }
};

// Software ciphers at 64 KiB beside EVP (goal: within 1.5 times), and digests at 64 B and 1 MiB beside EVP
// (goal: within 10% at 1 MiB; the 64-byte row shows the per-call overhead).
void Rows(qvbench::Table& table) {
    Rig& rig = Rig::Get();
    struct Soft {
        const char* name;
        CK_MECHANISM_TYPE mech;
        CK_OBJECT_HANDLE (*key)(Rig&);
        size_t keyLen;
        const EVP_CIPHER* (*evp)();
    };
    const Soft ciphers[] = {
        {"DES-CBC", CKM_DES_CBC, &KeyOf<CDESKeyObj, 8>, 8, &EVP_des_cbc},
        {"3DES-CBC", CKM_DES3_CBC, &KeyOf<C3DESKeyObj, 24>, 24, &EVP_des_ede3_cbc},
        {"RC4", CKM_RC4, &KeyOf<CRC4KeyObj, 16>, 16, &EVP_rc4},
        {"SM4-CBC", CKM_SMS4_CBC, &KeyOf<CSMS4KeyObj, 16>, 16, &EVP_sm4_cbc},
    };
    const size_t cipherBytes = 64 << 10;
    for (const Soft& c : ciphers) {
        const CK_OBJECT_HANDLE key = c.key(rig);
        auto plain = std::make_shared<Bytes>(cipherBytes, 0x11);
        auto out = std::make_shared<Bytes>(cipherBytes + 32);
        auto iv = std::make_shared<Bytes>(IvFor(c.mech));
        auto evp = std::make_shared<EvpCipher>();
        auto keyBytes = std::make_shared<Bytes>(c.keyLen, 0x5A);
        const EVP_CIPHER* cipher = c.evp();
        const CK_MECHANISM_TYPE mech = c.mech;
        table.Add({std::string("Session encrypt ") + c.name, "64 KiB",
                   [&rig, mech, key, plain, iv, out] { return SessionEncrypt(rig, mech, key, *plain, *iv, *out); },
                   [evp, cipher, keyBytes, iv, plain, out] { return evp->Encrypt(cipher, *keyBytes, *iv, *plain, *out); },
                   1 / 1.5});
    }

    struct Hash {
        const char* name;
        CK_MECHANISM_TYPE mech;
        const EVP_MD* (*md)();
    };
    const Hash digests[] = {{"SHA-1", CKM_SHA_1, &EVP_sha1},
                            {"SHA-256", CKM_SHA256, &EVP_sha256},
                            {"SHA-512", CKM_SHA512, &EVP_sha512},
                            {"MD5", CKM_MD5, &EVP_md5}};
    for (const Hash& d : digests) {
        for (size_t size : {size_t(64), size_t(1) << 20}) {
            auto data = std::make_shared<Bytes>(size, 0x22);
            const CK_MECHANISM_TYPE type = d.mech;
            const EVP_MD* md = d.md();
            table.Add({std::string("Session digest ") + d.name, size == 64 ? "64 B" : "1 MiB",
                       [&rig, type, data] {
                           CK_MECHANISM mech = {type, nullptr, 0};
                           CK_BYTE out[64];
                           CK_ULONG len = sizeof(out);
                           return rig.session.DigestInit(&mech) == CKR_OK &&
                                  rig.session.Digest(data->data(), CK_ULONG(data->size()), out, &len) == CKR_OK;
                       },
                       [md, data] {
                           unsigned char out[64];
                           unsigned int len = 0;
                           return EVP_Digest(data->data(), data->size(), out, &len, md, nullptr) == 1;
                       },
                       size == 64 ? 0.0 : 0.9});
        }
    }
}
QV_BENCH_ROWS(Rows)

// Digests send nothing to the token.
void DigestCommands(benchmark::State& state) {
    Rig& rig = Rig::Get();
    const Bytes data(1 << 20, 0x22);
    CK_BYTE out[64];
    CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
    rig.token.apdus = 0;
    for (auto _ : state) {
        CK_ULONG len = sizeof(out);
        if (rig.session.DigestInit(&mech) != CKR_OK ||
            rig.session.Digest(data.data(), CK_ULONG(data.size()), out, &len) != CKR_OK) {
            state.SkipWithError("digest failed");
            break;
        }
    }
    state.counters["apdus"] = double(rig.token.apdus);
}
BENCHMARK(DigestCommands)->Unit(benchmark::kMillisecond);

}  // namespace
