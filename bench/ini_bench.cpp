// Cost of the two INI readers as their input grows; both are meant to grow linearly.
//   BM_ReplaceAll_Ours/N        a value of N backslashes unescaped to one (every step forms a new pair)
//   BM_ReplaceAll_Restarting/N  the same by replacing the first pair and searching again from the start
//   BM_IniLoad/N                CIniFile::Load of a file with N entries in N/100 sections
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "share/source/ini_file.h"
#include "share/source/multilang/inifile.h"

namespace {

void BM_ReplaceAll_Ours(benchmark::State& state) {
    const std::string input(size_t(state.range(0)), '\\');
    for (auto _ : state) {
        std::string text = input;
        tarvo::ReplaceAll(text, "\\\\", "\\");
        benchmark::DoNotOptimize(text);
    }
    state.SetComplexityN(state.range(0));
}

void BM_ReplaceAll_Restarting(benchmark::State& state) {
    const std::string input(size_t(state.range(0)), '\\');
    for (auto _ : state) {
        std::string text = input;
        size_t pos;
        while ((pos = text.find("\\\\")) != std::string::npos) text.replace(pos, 2, "\\");
        benchmark::DoNotOptimize(text);
    }
    state.SetComplexityN(state.range(0));
}

void BM_IniLoad(benchmark::State& state) {
    char path[] = "/tmp/qv_ini_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        for (int64_t i = 0; i < state.range(0); ++i) {
            if (i % 100 == 0) out << "[Section" << i / 100 << "]\n";
            out << "Entry" << i << "=value " << i << "\n";
        }
    }
    for (auto _ : state) {
        CIniFile ini(path);
        benchmark::DoNotOptimize(ini.Load());
    }
    unlink(path);
    state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_ReplaceAll_Ours)->RangeMultiplier(4)->Range(1024, 65536)->Complexity();
BENCHMARK(BM_ReplaceAll_Restarting)->RangeMultiplier(4)->Range(1024, 16384)->Complexity();
BENCHMARK(BM_IniLoad)->RangeMultiplier(4)->Range(1024, 65536)->Complexity();
