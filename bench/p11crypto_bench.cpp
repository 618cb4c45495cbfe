// The sessions' cryptography: what the library adds to the token's work and to OpenSSL's own.
//   BM_Sign/<key>             one signature through a session whose slot's driver talks to the token model in
//                             this process (no USB, no daemon); counters: apdus per signature, model_us (the
//                             model's own time per signature) and library_us (the rest: session, objects,
//                             driver, APDU building and parsing)
//   BM_Encrypt/<mech>/<size>  single-part encryption through a session; software ciphers beside
//   BM_EvpEncrypt/<mech>/...  OpenSSL's EVP over the same bytes; the token's ciphers with apdus_per_MiB
//   BM_Digest/<alg>/<size>    a digest through a session beside BM_EvpDigest/<alg>/<size>; apdus (none)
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
    ~Rig() {
        obj_SetSlotFinder(nullptr);
        OSSL_PROVIDER_unload(legacy);
        OSSL_PROVIDER_unload(deflt);
    }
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

void Encrypt(benchmark::State& state, CipherRow row) {
    Rig& rig = Rig::Get();
    const CK_OBJECT_HANDLE key = row.key(rig);
    const size_t size = size_t(state.range(0));
    const Bytes plain(size, 0x11);
    Bytes out(size + 32);
    Bytes iv(16, 0x01);
    CK_MECHANISM mech = {row.mech, iv.data(), 0};
    if (row.mech == CKM_DES_CBC || row.mech == CKM_DES3_CBC) mech.ulParameterLen = 8;
    if (row.mech == CKM_SMS4_CBC || row.mech == CKM_AES_CBC || row.mech == CKM_SSF33_CBC || row.mech == CKM_SCB2_CBC)
        mech.ulParameterLen = 16;
    rig.token.apdus = 0;
    for (auto _ : state) {
        CK_ULONG len = CK_ULONG(out.size());
        if (rig.session.EncryptInit(kSlotId, &mech, key) != CKR_OK ||
            rig.session.Encrypt(kSlotId, plain.data(), CK_ULONG(size), out.data(), &len) != CKR_OK) {
            state.SkipWithError("encrypt failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    if (!row.evp)
        state.counters["apdus_per_MiB"] =
            double(rig.token.apdus) / double(state.iterations()) * (1 << 20) / double(size);
}

void EvpEncrypt(benchmark::State& state, CipherRow row) {
    const size_t size = size_t(state.range(0));
    const Bytes plain(size, 0x11), key(24, 0x5A), iv(16, 0x01);
    Bytes out(size + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int l1 = 0, l2 = 0;
        EVP_EncryptInit_ex(ctx, row.evp(), nullptr, key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &l1, plain.data(), int(size));
        EVP_EncryptFinal_ex(ctx, out.data() + l1, &l2);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

const CipherRow kDesCbc = {CKM_DES_CBC, &KeyOf<CDESKeyObj, 8>, &EVP_des_cbc};
const CipherRow kDes3Cbc = {CKM_DES3_CBC, &KeyOf<C3DESKeyObj, 24>, &EVP_des_ede3_cbc};
const CipherRow kRc4 = {CKM_RC4, &KeyOf<CRC4KeyObj, 16>, &EVP_rc4};
const CipherRow kSm4Cbc = {CKM_SMS4_CBC, &KeyOf<CSMS4KeyObj, 16>, &EVP_sm4_cbc};
const CipherRow kAesCbc = {CKM_AES_CBC, &KeyOf<CAESKeyObj, 16>, nullptr};
const CipherRow kSsf33Cbc = {CKM_SSF33_CBC, &KeyOf<CSSF33KeyObj, 16>, nullptr};
const CipherRow kScb2Ecb = {CKM_SCB2_ECB, &KeyOf<CSCB2KeyObj, 16>, nullptr};

#define QV_CIPHER_PAIR(name, row)                                                        \
    BENCHMARK_CAPTURE(Encrypt, name, row)->Arg(64 << 10)->Unit(benchmark::kMicrosecond); \
    BENCHMARK_CAPTURE(EvpEncrypt, name, row)->Arg(64 << 10)->Unit(benchmark::kMicrosecond)
QV_CIPHER_PAIR(des_cbc, kDesCbc);
QV_CIPHER_PAIR(des3_cbc, kDes3Cbc);
QV_CIPHER_PAIR(rc4, kRc4);
QV_CIPHER_PAIR(sm4_cbc, kSm4Cbc);
BENCHMARK_CAPTURE(Encrypt, aes_cbc_token, kAesCbc)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encrypt, ssf33_cbc_token, kSsf33Cbc)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encrypt, scb2_ecb_token, kScb2Ecb)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------------------
// Digests

void Digest(benchmark::State& state, CK_MECHANISM_TYPE type, const EVP_MD* (*)()) {
    Rig& rig = Rig::Get();
    const Bytes data(size_t(state.range(0)), 0x22);
    CK_BYTE out[64];
    CK_MECHANISM mech = {type, nullptr, 0};
    rig.token.apdus = 0;
    for (auto _ : state) {
        CK_ULONG len = sizeof(out);
        if (rig.session.DigestInit(&mech) != CKR_OK ||
            rig.session.Digest(data.data(), CK_ULONG(data.size()), out, &len) != CKR_OK) {
            state.SkipWithError("digest failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["apdus"] = double(rig.token.apdus);
}

void EvpDigest(benchmark::State& state, CK_MECHANISM_TYPE, const EVP_MD* (*md)()) {
    const Bytes data(size_t(state.range(0)), 0x22);
    unsigned char out[64];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), out, &len, md(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

#define QV_DIGEST_PAIR(name, type, md)                                \
    BENCHMARK_CAPTURE(Digest, name, type, md)->Arg(64)->Arg(1 << 20); \
    BENCHMARK_CAPTURE(EvpDigest, name, type, md)->Arg(64)->Arg(1 << 20)
QV_DIGEST_PAIR(sha1, CKM_SHA_1, &EVP_sha1);
QV_DIGEST_PAIR(sha256, CKM_SHA256, &EVP_sha256);
QV_DIGEST_PAIR(sha512, CKM_SHA512, &EVP_sha512);
QV_DIGEST_PAIR(md5, CKM_MD5, &EVP_md5);

}  // namespace
