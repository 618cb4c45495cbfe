// Main and table reporter of the benchmark programs (see qv_bench.h).
//
// A row with a reference is one benchmark whose iterations are rounds: each round times a batch of our calls and
// a batch of the reference's (about 2 ms each, the order alternating from round to round) in CPU time, and the
// benchmark reports the medians of the rounds: our time per call, the reference's and their ratio. So both sides
// always meet the same machine, however busy it is for part of the run. Plain benchmarks report their time per
// iteration as Google Benchmark measures it (CPU time; real time where they ask for real or manual time).
// Defaults, ahead of the command line (which can override any of them): 9 repetitions of at least 50 ms each, in
// random interleaving; the table shows the median of the repetitions. Colour marks the ratios against their goals
// only when the output is a terminal.
// Options of our own: --qv_header=false leaves out the heading and the column titles (scripts/bench prints one
// table for several programs). Given --benchmark_format, the program prints Google Benchmark's own report instead.
#include "qv_bench.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace qvbench {

namespace {

std::vector<RowSource>& Sources() {
    static std::vector<RowSource> sources;
    return sources;
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One figure of a row (seconds per call, or the ratio): the median aggregate, or with a single repetition the
// repetition itself.
struct Side {
    bool seen = false;
    bool failed = false;
    std::string error;
    double median = -1;
    std::vector<double> repetitions;
    double Value() const { return median >= 0 ? median : Median(repetitions); }
};

// A row of the table: one plain benchmark, or ours beside the reference.
struct TableRow {
    int64_t order = -1;  // registration order of the row's benchmark
    std::string operation, size, note;
    double goal = 0;
    bool pair = false;
    Side ours, reference, ratio;
};

// The rows registered through Table::Add, by benchmark name.
std::vector<TableRow>& PairRows() {
    static std::vector<TableRow> rows;
    return rows;
}
std::map<std::string, size_t>& PairNames() {
    static std::map<std::string, size_t> names;
    return names;
}

// The counters of a row with a reference; the reporter reads them and shows no other note for the row.
const char kOursCounter[] = "qv_ours";
const char kReferenceCounter[] = "qv_reference";
const char kRatioCounter[] = "qv_ratio";
constexpr double kRoundSeconds = 0.002;

double CpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Seconds per call over `calls` calls; negative when a call failed.
double TimeCalls(const std::function<bool()>& call, long calls) {
    bool ok = true;
    double start = CpuSeconds();
    for (long i = 0; i < calls; ++i) ok &= call();
    double seconds = CpuSeconds() - start;
    return ok ? seconds / double(calls) : -1;
}

// The number of calls that fills a round; negative when a call failed.
long CallsPerRound(const std::function<bool()>& call) {
    for (long calls = 1;; calls *= 4) {
        double perCall = TimeCalls(call, calls);
        if (perCall < 0) return -1;
        if (perCall * double(calls) >= kRoundSeconds / 8 || calls >= (1L << 40)) {
            long wanted = long(kRoundSeconds / (perCall > 0 ? perCall : 1e-9));
            return wanted > 0 ? wanted : 1;
        }
    }
}

void RegisterPair(const std::string& name, std::function<bool()> ours, std::function<bool()> reference) {
    benchmark::RegisterBenchmark(name.c_str(), [ours, reference](benchmark::State& state) {
        long oursCalls = CallsPerRound(ours), referenceCalls = CallsPerRound(reference);
        if (oursCalls < 0 || referenceCalls < 0) {
            state.SkipWithError(oursCalls < 0 ? "our call failed" : "the reference call failed");
            return;
        }
        std::vector<double> oursTimes, referenceTimes, ratios;
        bool referenceFirst = false;
        for (auto _ : state) {
            double o, r;
            if (referenceFirst) {
                r = TimeCalls(reference, referenceCalls);
                o = TimeCalls(ours, oursCalls);
            } else {
                o = TimeCalls(ours, oursCalls);
                r = TimeCalls(reference, referenceCalls);
            }
            referenceFirst = !referenceFirst;
            if (o <= 0 || r <= 0) {
                state.SkipWithError(o < 0 ? "our call failed" : "the reference call failed");
                break;
            }
            oursTimes.push_back(o);
            referenceTimes.push_back(r);
            ratios.push_back(r / o);
        }
        state.counters[kOursCounter] = Median(oursTimes);
        state.counters[kReferenceCounter] = Median(referenceTimes);
        state.counters[kRatioCounter] = Median(ratios);
    });
}

void RegisterSingle(const std::string& name, std::function<bool()> call) {
    benchmark::RegisterBenchmark(name.c_str(), [call](benchmark::State& state) {
        for (auto _ : state) {
            if (!call()) {
                state.SkipWithError("the call failed");
                break;
            }
        }
    });
}

double UnitSeconds(benchmark::TimeUnit unit) {
    switch (unit) {
    case benchmark::kNanosecond: return 1e-9;
    case benchmark::kMicrosecond: return 1e-6;
    case benchmark::kMillisecond: return 1e-3;
    default: return 1;
    }
}

std::string Duration(double seconds) {
    if (seconds < 0) return "-";
    char text[32];
    static const struct {
        double scale;
        const char* unit;
    } units[] = {{1e-9, "ns"}, {1e-6, "us"}, {1e-3, "ms"}, {1, "s"}};
    size_t u = 0;
    while (u + 1 < sizeof units / sizeof units[0] && seconds >= units[u + 1].scale) ++u;
    double v = seconds / units[u].scale;
    snprintf(text, sizeof text, v >= 100 ? "%.0f %s" : v >= 10 ? "%.1f %s" : "%.2f %s", v, units[u].unit);
    return text;
}

const char* ComplexityName(benchmark::BigO complexity) {
    switch (complexity) {
    case benchmark::o1: return "O(1)";
    case benchmark::oN: return "O(N)";
    case benchmark::oNSquared: return "O(N^2)";
    case benchmark::oNCubed: return "O(N^3)";
    case benchmark::oLogN: return "O(lg N)";
    case benchmark::oNLogN: return "O(N lg N)";
    default: return "O(f(N))";
    }
}

const char* Machine() {
#if defined(__x86_64__)
    return "x86-64";
#elif defined(__mips64) && defined(__MIPSEL__)
    return "mips64el";
#else
    return "this machine";
#endif
}

struct Settings {
    bool header = true;
    std::string repetitions = "9";
    bool interleaved = true;
};

class TableReporter : public benchmark::BenchmarkReporter {
public:
    explicit TableReporter(const Settings& settings) : m_settings(settings) {
        const char* term = getenv("TERM");
        m_colour = isatty(STDOUT_FILENO) && !getenv("NO_COLOR") && !(term && !strcmp(term, "dumb"));
    }

    bool ReportContext(const Context& context) override {
        if (!m_settings.header) return true;
        char line[256];
        snprintf(line, sizeof line,
                 "%s, %d CPUs: median of %s repetitions%s, CPU time per call; ours and OpenSSL in alternating "
                 "rounds, ratio = OpenSSL / ours (higher is faster)\n\n",
                 Machine(), context.cpu_info.num_cpus, m_settings.repetitions.c_str(),
                 m_settings.interleaved ? " in random order" : "");
        GetOutputStream() << line;
        PrintLine("operation", "size", "ours", "OpenSSL", "ratio", "goal", "");
        return true;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) Record(run);
    }

    // True when a benchmark stopped with an error.
    bool Failed() const { return m_failed; }

    void Finalize() override {
        std::vector<TableRow*> rows;
        for (TableRow& row : PairRows())
            if (row.ours.seen || row.reference.seen) rows.push_back(&row);
        for (auto& entry : m_plain) rows.push_back(&entry.second);
        std::stable_sort(rows.begin(), rows.end(),
                         [](const TableRow* a, const TableRow* b) { return a->order < b->order; });
        for (const TableRow* row : rows) PrintRow(*row);
        GetOutputStream().flush();
    }

private:
    void Record(const Run& run) {
        bool aggregate = run.run_type == Run::RT_Aggregate;
        if (aggregate && run.aggregate_name != "median" && !run.report_big_o && !run.report_rms) return;
        const std::string& function = run.run_name.function_name;
        bool realTime = !run.run_name.time_type.empty();
        double value = (realTime ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) * UnitSeconds(run.time_unit);
        int64_t order = run.family_index * 100000 + run.per_family_instance_index;

        TableRow* row;
        Side* side;
        auto pair = PairNames().find(function);
        if (pair != PairNames().end()) {
            row = &PairRows()[pair->second];
            row->order = order;
            if (!row->pair) {
                side = &row->ours;
            } else {
                // The row's figures are its counters, medians of its rounds.
                for (auto* part : {&row->ours, &row->reference, &row->ratio}) {
                    part->seen = true;
                    if (run.error_occurred) {
                        part->failed = true;
                        part->error = run.error_message;
                        m_failed = true;
                    }
                }
                if (run.error_occurred) return;
                const char* names[] = {kOursCounter, kReferenceCounter, kRatioCounter};
                Side* parts[] = {&row->ours, &row->reference, &row->ratio};
                for (int i = 0; i < 3; ++i) {
                    auto counter = run.counters.find(names[i]);
                    if (counter == run.counters.end()) continue;
                    if (aggregate) {
                        parts[i]->median = counter->second;
                    } else {
                        parts[i]->repetitions.push_back(counter->second);
                    }
                }
                return;
            }
        } else if (run.report_big_o || run.report_rms) {
            // One row for the family's growth: the coefficient and the fit's error.
            row = &m_plain[function + " growth"];
            row->operation = function;
            row->size = "growth";
            row->order = run.family_index * 100000 + 99999;
            if (run.report_big_o) {
                row->ours.seen = true;
                row->ours.median = value;
                row->note = std::string(ComplexityName(run.complexity)) + row->note;
            } else {
                char rms[48];
                snprintf(rms, sizeof rms, ", rms %.0f%%", run.GetAdjustedCPUTime() * 100);
                row->note += rms;
            }
            return;
        } else {
            row = &m_plain[run.run_name.str()];
            row->operation = function;
            row->size = run.run_name.args;
            row->order = order;
            side = &row->ours;
            row->note = Counters(run);
        }
        side->seen = true;
        if (run.error_occurred) {
            side->failed = true;
            side->error = run.error_message;
            m_failed = true;
        } else if (aggregate) {
            side->median = value;
        } else {
            side->repetitions.push_back(value);
        }
    }

    static std::string Counters(const Run& run) {
        std::string note;
        for (const auto& counter : run.counters) {
            char text[96];
            snprintf(text, sizeof text, "%s%s %.4g", note.empty() ? "" : ", ", counter.first.c_str(),
                     double(counter.second));
            note += text;
        }
        return note;
    }

    void PrintRow(const TableRow& row) {
        bool failed = row.ours.failed || row.reference.failed;
        std::string ours = row.ours.failed ? "FAILED" : Duration(row.ours.Value());
        std::string reference = !row.pair ? "-" : row.reference.failed ? "FAILED" : Duration(row.reference.Value());
        char ratio[32] = "-", goal[32] = "";
        double value = 0;
        if (row.pair && !failed && row.ratio.Value() > 0) {
            value = row.ratio.Value();
            snprintf(ratio, sizeof ratio, "%.2fx", value);
        }
        if (row.goal > 0) snprintf(goal, sizeof goal, ">= %gx", row.goal);
        std::string note = row.note;
        if (failed) note = row.ours.failed ? row.ours.error : row.reference.error;
        const char *on = "", *off = "";
        if (m_colour && row.goal > 0 && value > 0) {
            on = value >= row.goal ? "\033[32m" : "\033[31m";
            off = "\033[0m";
        }
        PrintLine(row.operation, row.size, ours, reference, std::string(on) + Pad(ratio, 7) + off, goal, note);
    }

    static std::string Pad(const std::string& text, size_t width) {
        return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
    }

    void PrintLine(const std::string& operation, const std::string& size, const std::string& ours,
                   const std::string& reference, const std::string& ratio, const std::string& goal,
                   const std::string& note) {
        char line[512];
        snprintf(line, sizeof line, "%-26s %-13s %10s %10s %7s  %-7s %s", operation.c_str(), size.c_str(),
                 ours.c_str(), reference.c_str(), ratio.c_str(), goal.c_str(), note.c_str());
        std::string text = line;
        text.erase(text.find_last_not_of(' ') + 1);
        GetOutputStream() << text << "\n";
        GetOutputStream().flush();
    }

    Settings m_settings;
    bool m_colour = false;
    bool m_failed = false;
    std::map<std::string, TableRow> m_plain;
};

}  // namespace

void Table::Add(Row row) {
    TableRow entry;
    entry.operation = row.operation;
    entry.size = row.size;
    entry.goal = row.goal;
    entry.pair = bool(row.reference);
    PairRows().push_back(entry);
    std::string name = row.operation + (row.size.empty() ? "" : " " + row.size);
    PairNames()[name] = PairRows().size() - 1;
    if (row.reference) {
        RegisterPair(name, row.ours, row.reference);
    } else {
        RegisterSingle(name, row.ours);
    }
}

RegisterRows::RegisterRows(RowSource source) { Sources().push_back(source); }

}  // namespace qvbench

int main(int argc, char** argv) {
    using namespace qvbench;
    // Our defaults first; the command line comes after them and wins.
    std::vector<std::string> args = {argv[0], "--benchmark_repetitions=9",
                                     "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.05"};
    Settings settings;
    bool ownReport = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--qv_header=false") {
            settings.header = false;
            continue;
        }
        if (a.rfind("--benchmark_format=", 0) == 0) ownReport = false;
        if (a.rfind("--benchmark_repetitions=", 0) == 0) settings.repetitions = a.substr(24);
        if (a.rfind("--benchmark_enable_random_interleaving=", 0) == 0) settings.interleaved = a.substr(39) == "true";
        args.push_back(a);
    }
    std::vector<char*> argvOut;
    for (std::string& a : args) argvOut.push_back(&a[0]);
    argvOut.push_back(nullptr);
    int count = int(argvOut.size() - 1);

    Table table;
    for (RowSource source : Sources()) source(table);
    benchmark::Initialize(&count, argvOut.data());
    if (benchmark::ReportUnrecognizedArguments(count, argvOut.data())) return 2;
    bool failed = false;
    if (ownReport) {
        TableReporter reporter(settings);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        failed = reporter.Failed();
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return failed ? 1 : 0;
}
