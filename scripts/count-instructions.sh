#!/usr/bin/env bash
# Instructions per create+dispose pair under callgrind, hmem against glibc:
# W1 (handles, calloc+free) at 1k, 10k and 100k live, W1's floor (glibc with
# a handle record beside each block), W6 (pointers, malloc+free) and W7 (a
# lone handle, calloc+free). A run with no steps is subtracted, so the
# figures are the steps' own.
#   count-instructions.sh                 the table
#   count-instructions.sh --by-function   and, for W1 at 10k and 100k and
#                                         for W7, hmem's pair by function
#                                         (a release build with line tables
#                                         in build/profile)
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --no-cross
cmake --preset release >/dev/null
cmake --build --preset release -j "$hmem_jobs" --target hmem_count_pairs
bin=./build/release/bench/hmem_count_pairs
steps=100000

count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin" "$@" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

row() {
  local total base
  total=$(count "$1" "$2" "$3" "$steps")
  base=$(count "$1" "$2" "$3" 0)
  printf "%-10s %-6s %8s %14d\n" "$1" "$2" "$3" "$(((total - base) / steps))"
}

printf "%-10s %-6s %8s %14s\n" "churn" "side" "live" "instr/pair"
for live in 1000 10000 100000; do row handles hmem "$live"; done
row handles floor 10000
row handles glibc 10000
row pointers hmem 10000
row pointers glibc 10000
row lone hmem 1
row lone glibc 1

if [ "${1:-}" = "--by-function" ]; then
  cmake --preset release -B build/profile -DCMAKE_CXX_FLAGS=-g -DCMAKE_C_FLAGS=-g >/dev/null
  cmake --build build/profile -j "$hmem_jobs" --target hmem_count_pairs
  for args in "handles hmem 10000" "handles hmem 100000" "lone hmem 1"; do
    echo
    echo "== $args"
    # shellcheck disable=SC2086  # the words are the program's arguments
    python3 scripts/instruction-breakdown.py build/profile/bench/hmem_count_pairs "$steps" $args
  done
fi
