// The benchmark table: every bench/*.cpp adds rows, and one program measures them and prints one table.
//
// A row is one operation of ours, optionally beside the same operation of a reference (OpenSSL 3.0). Both
// sides run in alternating rounds (ours first in one round, the reference first in the next), each round long
// enough for the clock; the table shows the median time per call of each side and the median of the
// per-round ratios reference / ours (higher is faster), so a machine that is busy for part of the run moves
// both sides alike.
//
//   static void Rows(qvbench::Table& table) {
//       auto fixture = std::make_shared<Fixture>();
//       table.Add({"SM2 sign", "32 B", [fixture] { return Sm2SoftSign(...) == 64; },
//                  [fixture] { return EVP_PKEY_sign(...) == 1; }, 6.0});
//   }
//   QV_BENCH_ROWS(Rows)
//
// A call returns false when the operation failed; the row then reports the failure instead of a figure.
#ifndef QV_BENCH_H
#define QV_BENCH_H

#include <functional>
#include <string>
#include <vector>

namespace qvbench {

struct Row {
    std::string operation;             // what is measured, e.g. "SM2 verify"
    std::string size;                  // the input size as the user reads it, e.g. "32 B", or ""
    std::function<bool()> ours;        // one call of our code
    std::function<bool()> reference;   // the same call of the reference; empty when there is none
    double goal = 0;                   // the ratio the row should reach; 0 for none
};

class Table {
public:
    void Add(Row row) { m_rows.push_back(std::move(row)); }
    std::vector<Row>& rows() { return m_rows; }

private:
    std::vector<Row> m_rows;
};

using RowSource = void (*)(Table&);

// Registers a function that adds rows; the program calls it once, before measuring.
struct RegisterRows {
    explicit RegisterRows(RowSource source);
};

// Keeps the compiler from dropping a computation whose result is otherwise unused.
template <class T>
inline void Keep(const T& value) {
    __asm__ __volatile__("" : : "r"(&value) : "memory");
}

}  // namespace qvbench

#define QV_BENCH_CONCAT2(a, b) a##b
#define QV_BENCH_CONCAT(a, b) QV_BENCH_CONCAT2(a, b)
#define QV_BENCH_ROWS(fn) static const qvbench::RegisterRows QV_BENCH_CONCAT(qvBenchRows, __LINE__)(fn);

#endif
