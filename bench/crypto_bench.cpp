// Software cryptography beside OpenSSL's EVP implementation of the same algorithm, in the same run: SM3 bytes
// per second (16 B to 16 KiB messages), SM4 blocks per second (key schedule once), SM2 signatures and
// verifications per second. After the runs, one line per algorithm gives the ratio ours / OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/sm3.h"
#include "crypto/sm4.h"
#include "share/SM2/sm2_soft.h"
#include "test_support/openssl_oracle.h"

namespace {

const int64_t kSm3Sizes[] = {16, 64, 256, 1024, 4096, 16384};
const int kSm4Blocks = 256;  // 4 KiB per iteration

void BM_Sm3_Ours(benchmark::State& state) {
    std::vector<uint8_t> msg(size_t(state.range(0)), 0xA5);
    uint8_t out[32];
    for (auto _ : state) {
        Sm3Context ctx;
        Sm3Init(&ctx, 256);
        Sm3Update(&ctx, msg.data(), uint32_t(msg.size()));
        Sm3Final(out, &ctx);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sm3_OpenSSL(benchmark::State& state) {
    std::vector<uint8_t> msg(size_t(state.range(0)), 0xA5);
    uint8_t out[32];
    unsigned int len;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, msg.data(), msg.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sm4_Ours(benchmark::State& state) {
    uint8_t key[16], buf[16 * kSm4Blocks];
    RAND_bytes(key, sizeof key);
    RAND_bytes(buf, sizeof buf);
    uint32_t rk[32];
    Sms4SetKey(key, rk, 0);
    for (auto _ : state) {
        for (int b = 0; b < kSm4Blocks; ++b) Sms4CryptBlock(buf + 16 * b, buf + 16 * b, rk);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSm4Blocks);
}

void BM_Sm4_OpenSSL(benchmark::State& state) {
    uint8_t key[16], buf[16 * kSm4Blocks];
    RAND_bytes(key, sizeof key);
    RAND_bytes(buf, sizeof buf);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, buf, &len, buf, sizeof buf);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetItemsProcessed(state.iterations() * kSm4Blocks);
}

struct Sm2Fixture : qvtest::Sm2RefKey {
    uint8_t e[32], sig[64];
    std::vector<uint8_t> der;
    Sm2Fixture() {
        RAND_bytes(e, sizeof e);
        Sm2SoftSign(d, e, 32, sig);
        der = qvtest::Sm2SignatureDer(sig);
    }
};

Sm2Fixture& Fixture() {
    static Sm2Fixture f;
    return f;
}

void BM_Sm2Sign_Ours(benchmark::State& state) {
    auto& f = Fixture();
    uint8_t sig[64];
    for (auto _ : state) {
        if (Sm2SoftSign(f.d, f.e, 32, sig) != 64) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Sm2Sign_OpenSSL(benchmark::State& state) {
    auto& f = Fixture();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    uint8_t sig[80];
    for (auto _ : state) {
        size_t len = sizeof sig;
        if (EVP_PKEY_sign(ctx, sig, &len, f.e, 32) != 1) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

void BM_Sm2Verify_Ours(benchmark::State& state) {
    auto& f = Fixture();
    for (auto _ : state) {
        if (Sm2SoftVerify(f.pub, f.e, 32, f.sig) != 1) state.SkipWithError("verify failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Sm2Verify_OpenSSL(benchmark::State& state) {
    auto& f = Fixture();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
    EVP_PKEY_verify_init(ctx);
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx, f.der.data(), f.der.size(), f.e, 32) != 1) state.SkipWithError("verify failed");
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

// Collects the rate of every run so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median is used; it arrives after the single runs and replaces them.
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rate[r.run_name.str()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double Ratio(const std::string& ours, const std::string& theirs) const {
        auto a = rate.find(ours), b = rate.find(theirs);
        return a != rate.end() && b != rate.end() && b->second > 0 ? a->second / b->second : 0;
    }
};

}  // namespace

BENCHMARK(BM_Sm3_Ours)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(BM_Sm3_OpenSSL)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(BM_Sm4_Ours);
BENCHMARK(BM_Sm4_OpenSSL);
BENCHMARK(BM_Sm2Sign_Ours);
BENCHMARK(BM_Sm2Sign_OpenSSL);
BENCHMARK(BM_Sm2Verify_Ours);
BENCHMARK(BM_Sm2Verify_OpenSSL);

int main(int argc, char** argv) {
    // The machine may be shared: by default each benchmark runs five times, interleaved at random, and the
    // ratios use the medians. Flags given on the command line take precedence.
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {repetitions, interleave, aggregatesOnly});
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nRatios ours / OpenSSL 3.0 EVP (higher is faster):\n");
    double worst = 0;
    bool first = true;
    for (int64_t size : kSm3Sizes) {
        std::string arg = "/" + std::to_string(size);
        double r = reporter.Ratio("BM_Sm3_Ours" + arg, "BM_Sm3_OpenSSL" + arg);
        if (r == 0) continue;
        printf("  SM3 %6lld-byte messages: %.2fx\n", (long long)size, r);
        if (first || r < worst) worst = r;
        first = false;
    }
    if (!first) printf("SM3 ratio (lowest over sizes): %.2fx (goal 1.0x)\n", worst);
    double r = reporter.Ratio("BM_Sm4_Ours", "BM_Sm4_OpenSSL");
    if (r) printf("SM4 ratio: %.2fx (goal 1.0x)\n", r);
    r = reporter.Ratio("BM_Sm2Sign_Ours", "BM_Sm2Sign_OpenSSL");
    if (r) printf("SM2 sign ratio: %.2fx (goal 1.5x)\n", r);
    r = reporter.Ratio("BM_Sm2Verify_Ours", "BM_Sm2Verify_OpenSSL");
    if (r) printf("SM2 verify ratio: %.2fx (goal 1.0x)\n", r);
    benchmark::Shutdown();
    return 0;
}
