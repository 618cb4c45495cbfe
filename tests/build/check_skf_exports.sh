#!/bin/sh
# The product exports exactly the SKF functions of the library's list: the checker (run under the emulator,
# if any) looks each one up and prints the list, which must equal the SKF_ symbols the library defines.
#   check_skf_exports.sh NM LIB [EMULATOR...] CHECKER
set -eu
nm=$1; lib=$2; shift 2
listed=$("$@" "$lib" | sort)
defined=$("$nm" -D --defined-only "$lib" | awk '{print $NF}' | grep '^SKF_' | sort)
if [ "$listed" != "$defined" ]; then
    echo "SKF exports differ from the function list (< listed only, > exported only):"
    work=$(mktemp -d "${TMPDIR:-/tmp}/qv-skf-exports.XXXXXX")
    printf '%s\n' "$listed" >"$work/listed"
    printf '%s\n' "$defined" >"$work/defined"
    diff "$work/listed" "$work/defined" || true
    rm -rf "$work"
    exit 1
fi
echo "SKF exports: $(printf '%s\n' "$listed" | wc -l) functions"
