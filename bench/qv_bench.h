// The benchmark programs' shared part: every bench/*.cpp is a Google Benchmark program of its own, linked with the
// main and the table reporter of qv_bench.cpp, which run the benchmarks in repetitions in random interleaving and
// print one compact table: operation, size, ours, OpenSSL, ratio, goal (and counters as a note).
//
// A source adds benchmarks either as plain Google Benchmark functions (BENCHMARK(BM_...)), each a row of its own,
// or as rows of ours beside a reference (OpenSSL 3.0): such a row is one benchmark, "<operation> <size>", that
// times both sides in alternating rounds, and the table shows their medians side by side with the ratio
// reference / ours (higher is faster) and the goal that ratio should reach.
//
//   static void Rows(qvbench::Table& table) {
//       auto fixture = std::make_shared<Fixture>();
//       table.Add({"SM2 sign", "32 B", [fixture] { return Sm2SoftSign(...) == 64; },
//                  [fixture] { return EVP_PKEY_sign(...) == 1; }, 6.0});
//   }
//   QV_BENCH_ROWS(Rows)
//
// A call returns false when the operation failed; the benchmark then stops with an error and the row says so.
#ifndef QV_BENCH_H
#define QV_BENCH_H

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace qvbench {

struct Row {
    std::string operation;             // what is measured, e.g. "SM2 verify"
    std::string size;                  // the input size as the user reads it, e.g. "32 B", or ""
    std::function<bool()> ours;        // one call of our code
    std::function<bool()> reference;   // the same call of the reference; empty when there is none
    double goal = 0;                   // the ratio the row should reach; 0 for none
};

// Registers each row's benchmarks as it is added.
class Table {
public:
    void Add(Row row);
};

using RowSource = void (*)(Table&);

// Registers a function that adds rows; main calls it once, before the benchmarks run, so fixtures are built
// only in the program that runs them.
struct RegisterRows {
    explicit RegisterRows(RowSource source);
};

}  // namespace qvbench

#define QV_BENCH_CONCAT2(a, b) a##b
#define QV_BENCH_CONCAT(a, b) QV_BENCH_CONCAT2(a, b)
#define QV_BENCH_ROWS(fn) static const qvbench::RegisterRows QV_BENCH_CONCAT(qvBenchRows, __LINE__)(fn);

#endif
