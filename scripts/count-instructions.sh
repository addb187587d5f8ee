#!/usr/bin/env bash
# Instructions per create+dispose pair under callgrind, hmem against glibc,
# for the W1 (handles, calloc+free) and W6 (pointers, malloc+free) churns
# with 10k live blocks. A run with no steps is subtracted, so the figures
# are the steps' own.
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

printf "%-10s %-6s %14s\n" "churn" "side" "instr/pair"
for kind in handles pointers; do
  for side in hmem glibc; do
    total=$(count "$kind" "$side" 10000 "$steps")
    base=$(count "$kind" "$side" 10000 0)
    printf "%-10s %-6s %14d\n" "$kind" "$side" "$(( (total - base) / steps ))"
  done
done
