#!/bin/sh
# Checks that a fuzz target sees the code it tests, not only its own harness.
#   fuzz_coverage.sh TARGET HARNESS RUNS MIN_PERCENT [SEEDS]
# TARGET is the fuzz target with its code under test instrumented, HARNESS the same harness linked against the
# uninstrumented code. Both run the seed corpus and RUNS mutations of it with the same random seed; the check
# fails unless TARGET covers at least MIN_PERCENT per cent of the edges that HARNESS covers.
set -eu
target=$1 harness=$2 runs=$3 percent=$4
seeds=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-fuzzcov.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Edges covered at the end of a run: the last "cov: N" that libFuzzer prints.
coverage() {
    mkdir "$work/$2"
    "$1" -seed=1 -runs="$runs" -rss_limit_mb=2048 "$work/$2" $seeds >"$work/$2.log" 2>&1 || {
        cat "$work/$2.log" >&2
        echo "fuzz_coverage: $1 failed" >&2
        exit 1
    }
    sed -n 's/.* cov: \([0-9][0-9]*\) .*/\1/p' "$work/$2.log" | tail -n 1
}

full=$(coverage "$target" target)
alone=$(coverage "$harness" harness)
echo "coverage: $full edges with the code under test instrumented, $alone with the harness alone"
if [ -z "$full" ] || [ -z "$alone" ] || [ $((100 * full)) -lt $((percent * alone)) ]; then
    echo "fuzz_coverage: $(basename "$target") does not see its code under test" >&2
    exit 1
fi
