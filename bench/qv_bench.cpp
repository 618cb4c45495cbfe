// The benchmark program: collects the rows of every bench/*.cpp, measures them in alternating rounds and prints
// one table. Options: --filter=TEXT (rows whose operation contains TEXT, any case), --rounds=N, --round-ms=MS,
// --list. Colour marks the ratios against their goals only when the output is a terminal.
#include "qv_bench.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

namespace qvbench {

namespace {

std::vector<RowSource>& Sources() {
    static std::vector<RowSource> sources;
    return sources;
}

struct Options {
    std::string filter;
    int rounds = 11;
    double roundSeconds = 0.04;
    bool list = false;
};

using Clock = std::chrono::steady_clock;

// Seconds per call over `calls` calls; negative when a call failed.
double TimeCalls(const std::function<bool()>& call, long calls) {
    bool ok = true;
    Clock::time_point start = Clock::now();
    for (long i = 0; i < calls; ++i) ok &= call();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? seconds / double(calls) : -1;
}

// The number of calls that fills one round.
long Calibrate(const std::function<bool()>& call, double roundSeconds) {
    long calls = 1;
    for (;;) {
        double perCall = TimeCalls(call, calls);
        if (perCall < 0) return -1;
        double spent = perCall * double(calls);
        if (spent >= roundSeconds / 8 || calls >= (1L << 40)) {
            long wanted = long(roundSeconds / (perCall > 0 ? perCall : 1e-9));
            return wanted > 0 ? wanted : 1;
        }
        calls *= 4;
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Result {
    bool failed = false;
    double ours = 0, reference = 0, ratio = 0;  // seconds per call; reference / ours
};

Result Measure(const Row& row, const Options& options) {
    Result result;
    long oursCalls = Calibrate(row.ours, options.roundSeconds);
    long refCalls = row.reference ? Calibrate(row.reference, options.roundSeconds) : 0;
    if (oursCalls < 0 || refCalls < 0) {
        result.failed = true;
        return result;
    }
    std::vector<double> ours, reference, ratios;
    for (int round = 0; round < options.rounds; ++round) {
        double o = 0, r = 0;
        // Alternate which side goes first, so neither always runs on a warmer (or busier) machine.
        if (row.reference && round % 2) r = TimeCalls(row.reference, refCalls);
        o = TimeCalls(row.ours, oursCalls);
        if (row.reference && round % 2 == 0) r = TimeCalls(row.reference, refCalls);
        if (o < 0 || r < 0) {
            result.failed = true;
            return result;
        }
        ours.push_back(o);
        if (row.reference) {
            reference.push_back(r);
            ratios.push_back(o > 0 ? r / o : 0);
        }
    }
    result.ours = Median(ours);
    if (row.reference) {
        result.reference = Median(reference);
        result.ratio = Median(ratios);
    }
    return result;
}

std::string Duration(double seconds) {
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

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!strncmp(a, "--filter=", 9)) {
            options.filter = Lower(a + 9);
        } else if (!strncmp(a, "--rounds=", 9) && atoi(a + 9) > 0) {
            options.rounds = atoi(a + 9);
        } else if (!strncmp(a, "--round-ms=", 11) && atof(a + 11) > 0) {
            options.roundSeconds = atof(a + 11) / 1000;
        } else if (!strcmp(a, "--list")) {
            options.list = true;
        } else {
            fprintf(stderr,
                    "usage: %s [--filter=TEXT] [--rounds=N] [--round-ms=MS] [--list]\n"
                    "  --filter   only rows whose operation contains TEXT (any case)\n"
                    "  --rounds   alternating rounds per row (default 11)\n"
                    "  --round-ms length of one side's round in milliseconds (default 40)\n",
                    argv[0]);
            return false;
        }
    }
    return true;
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

}  // namespace

RegisterRows::RegisterRows(RowSource source) { Sources().push_back(source); }

}  // namespace qvbench

int main(int argc, char** argv) {
    using namespace qvbench;
    Options options;
    if (!ParseOptions(argc, argv, options)) return 2;
    Table table;
    for (RowSource source : Sources()) source(table);
    std::vector<Row> rows;
    for (Row& row : table.rows())
        if (options.filter.empty() || Lower(row.operation).find(options.filter) != std::string::npos)
            rows.push_back(std::move(row));
    if (options.list) {
        for (const Row& row : rows) printf("%s\t%s\n", row.operation.c_str(), row.size.c_str());
        return 0;
    }
    const bool colour = isatty(STDOUT_FILENO) && !getenv("NO_COLOR");
    printf("%s: %d alternating rounds of about %.0f ms per side; ratio = OpenSSL / ours, median of the rounds "
           "(higher is faster)\n\n",
           Machine(), options.rounds, options.roundSeconds * 1000);
    size_t opWidth = strlen("operation"), sizeWidth = strlen("size");
    for (const Row& row : rows) {
        opWidth = std::max(opWidth, row.operation.size());
        sizeWidth = std::max(sizeWidth, row.size.size());
    }
    printf("%-*s  %-*s  %10s  %10s  %7s  %s\n", int(opWidth), "operation", int(sizeWidth), "size", "ours", "OpenSSL",
           "ratio", "goal");
    fflush(stdout);
    int failures = 0;
    for (const Row& row : rows) {
        Result r = Measure(row, options);
        std::string ours = r.failed ? "FAILED" : Duration(r.ours);
        std::string ref = r.failed || !row.reference ? "-" : Duration(r.reference);
        char ratio[32] = "-", goal[32] = "";
        if (!r.failed && row.reference) snprintf(ratio, sizeof ratio, "%.2fx", r.ratio);
        if (row.goal > 0) snprintf(goal, sizeof goal, ">= %gx", row.goal);
        const char *on = "", *off = "";
        if (colour && row.goal > 0 && !r.failed) {
            on = r.ratio >= row.goal ? "\033[32m" : "\033[31m";
            off = "\033[0m";
        }
        printf("%-*s  %-*s  %10s  %10s  %s%7s%s  %s\n", int(opWidth), row.operation.c_str(), int(sizeWidth),
               row.size.c_str(), ours.c_str(), ref.c_str(), on, ratio, off, goal);
        fflush(stdout);
        failures += r.failed;
    }
    return failures ? 1 : 0;
}
