// SKF encryption and MACs with SM4 session keys, beside OpenSSL's EVP SM4 over the same data.
//   SKF_Encrypt SM4 ECB / CBC   one message per call: SKF_EncryptInit and the one-shot SKF_Encrypt, without
//                               padding, at 16 B (the per-call cost of the layer), 4 KiB and 64 KiB; beside
//                               an EVP init, update and final on a context made once; goal at 64 KiB: 80% of
//                               OpenSSL's throughput
//   SKF_Mac SM4                 SKF_MacInit and SKF_Mac over 32 B and 4 KiB, beside the EVP SM4-CBC
//                               encryption whose last block the MAC is
//
// A session key replaces the earlier ones of its slot, so the ECB and the CBC key live on two tokens, each
// with an application.
// The library uses its System V names and pipes: the program runs in a namespace of its own
// (scripts/isolate -- build/host/bench/bench_skf_cipher_bench).
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/images.h"
#include "qv_bench.h"
#include "skf.h"
#include "test_support/fork_helpers.h"
#include "vtoken_fixture.h"

namespace {

constexpr size_t kMaxData = 64 * 1024;

struct Fixture {
    vtoken::VirtualBus bus;
    HANDLE ecbKey = nullptr;
    HANDLE cbcKey = nullptr;
    BLOCKCIPHERPARAM param = {};
    uint8_t key[16];
    std::vector<uint8_t> in = std::vector<uint8_t>(kMaxData);
    std::vector<uint8_t> out = std::vector<uint8_t>(kMaxData + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* sm4Ecb = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
    EVP_CIPHER* sm4Cbc = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    bool ready = false;

    ~Fixture() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(sm4Ecb);
        EVP_CIPHER_free(sm4Cbc);
    }
};

// A session key of the id in the application of device number.
bool SessionKey(int number, uint8_t* key, ULONG algId, HANDLE* hKey) {
    std::string name = "QV7700GM RUR " + std::to_string(number);
    DEVHANDLE dev = nullptr;
    if (!testfork::WaitFor([&] { return SKF_ConnectDev(&name[0], &dev) == SAR_OK; }, 60000)) {
        std::fprintf(stderr, "skf_cipher_bench: no %s\n", name.c_str());
        return false;
    }
    HAPPLICATION app = nullptr;
    char appName[] = "APP1";
    ULONG sar = SKF_OpenApplication(dev, appName, &app);
    if (sar == SAR_OK) sar = SKF_SetSymmKey(dev, key, algId, hKey);
    if (sar != SAR_OK) std::fprintf(stderr, "skf_cipher_bench: %s: 0x%08X\n", name.c_str(), unsigned(sar));
    return sar == SAR_OK;
}

bool SetUp(Fixture& f) {
    if (!f.ctx || !f.sm4Ecb || !f.sm4Cbc || !f.bus.Start()) return false;
    for (const char* serial : {"VT00000000000001", "VT00000000000002"}) {
        vtoken::model::ImageLayout layout;
        layout.serial = serial;
        vtoken::model::AppEntrySpec app;
        app.name = "APP1";
        layout.apps.push_back(app);
        if (!f.bus.PlugImage(vtoken::model::PreparedImage(layout)).Valid()) return false;
    }
    for (size_t i = 0; i < sizeof f.key; ++i) f.key[i] = uint8_t(0x30 + i);
    for (size_t i = 0; i < f.in.size(); ++i) f.in[i] = uint8_t(i * 13);
    f.param.IVLen = 16;
    for (size_t i = 0; i < 16; ++i) f.param.IV[i] = uint8_t(0xA0 + i);
    f.ready = SessionKey(1, f.key, SGD_SMS4_ECB, &f.ecbKey) && SessionKey(2, f.key, SGD_SMS4_CBC, &f.cbcKey);
    return f.ready;
}

bool SkfEncrypt(Fixture& f, HANDLE hKey, size_t n) {
    ULONG outLen = ULONG(f.out.size());
    return f.ready && SKF_EncryptInit(hKey, f.param) == SAR_OK &&
           SKF_Encrypt(hKey, f.in.data(), ULONG(n), f.out.data(), &outLen) == SAR_OK && outLen == n;
}

bool SkfMac(Fixture& f, size_t n) {
    HANDLE mac = nullptr;
    ULONG macLen = 16;
    return f.ready && SKF_MacInit(f.cbcKey, &f.param, &mac) == SAR_OK &&
           SKF_Mac(mac, f.in.data(), ULONG(n), f.out.data(), &macLen) == SAR_OK && macLen == 16;
}

bool EvpEncrypt(Fixture& f, const EVP_CIPHER* cipher, size_t n) {
    int l1 = 0, l2 = 0;
    return EVP_EncryptInit_ex(f.ctx, cipher, nullptr, f.key, f.param.IV) == 1 &&
           EVP_CIPHER_CTX_set_padding(f.ctx, 0) == 1 &&
           EVP_EncryptUpdate(f.ctx, f.out.data(), &l1, f.in.data(), int(n)) == 1 &&
           EVP_EncryptFinal_ex(f.ctx, f.out.data() + l1, &l2) == 1 && size_t(l1 + l2) == n;
}

struct Size {
    const char* label;
    size_t bytes;
    double goal;
};
const Size kSizes[] = {{"16 B", 16, 0}, {"4 KiB", 4096, 0}, {"64 KiB", kMaxData, 0.8}};

void Rows(qvbench::Table& table) {
    auto f = std::make_shared<Fixture>();
    SetUp(*f);
    for (const Size& s : kSizes) {
        const size_t n = s.bytes;
        table.Add({"SKF_Encrypt SM4 ECB", s.label, [f, n] { return SkfEncrypt(*f, f->ecbKey, n); },
                   [f, n] { return EvpEncrypt(*f, f->sm4Ecb, n); }, s.goal});
        table.Add({"SKF_Encrypt SM4 CBC", s.label, [f, n] { return SkfEncrypt(*f, f->cbcKey, n); },
                   [f, n] { return EvpEncrypt(*f, f->sm4Cbc, n); }, s.goal});
    }
    for (size_t n : {size_t(32), size_t(4096)}) {
        table.Add({"SKF_Mac SM4", n == 32 ? "32 B" : "4 KiB", [f, n] { return SkfMac(*f, n); },
                   [f, n] { return EvpEncrypt(*f, f->sm4Cbc, n); }, 0});
    }
}
QV_BENCH_ROWS(Rows)

}  // namespace
