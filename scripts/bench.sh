#!/usr/bin/env bash
# Builds the optimised library and runs the benchmark suite: every workload
# against its glibc peer in the same process, rounds interleaved, medians of
# 9 rounds; each program ends with a table of ratios. Then the same programs
# once with mimalloc and once with jemalloc preloaded (the library never
# calls malloc, so only the peer's side changes), and a last table of hmem
# against each peer beside glibc.
#   bench.sh [Google Benchmark flags, e.g. --benchmark_filter=W1]
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --no-cross
cmake --preset release >/dev/null
cmake --build --preset release -j "$hmem_jobs" --target hmem_bench hmem_internal_bench hmem_footprint
bin=./build/release/bench
libdir=/usr/lib/$(gcc -print-multiarch)
tables=$(mktemp -d)
trap 'rm -rf "$tables"' EXIT

HMEM_BENCH_TABLE=$tables/glibc "$bin/hmem_bench" "$@"
HMEM_BENCH_TABLE=$tables/glibc "$bin/hmem_internal_bench" "$@"
# W9 is resident memory, not time: each program in a child process of its own.
"$bin/hmem_footprint"

for peer in mimalloc jemalloc; do
  case $peer in
    mimalloc) lib=$libdir/libmimalloc.so.2 ;;
    jemalloc) lib=$libdir/libjemalloc.so.2 ;;
  esac
  echo
  echo "== with $peer preloaded"
  LD_PRELOAD=$lib HMEM_BENCH_TABLE=$tables/$peer "$bin/hmem_bench" "$@" >/dev/null
  LD_PRELOAD=$lib HMEM_BENCH_TABLE=$tables/$peer "$bin/hmem_internal_bench" "$@" >/dev/null
done

# Rows by workload: hmem's time over each peer's, from the peer's own run.
echo
awk -F '\t' '
  FNR == 1 { file++ }
  { key = $1; if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    ratio[key, file] = $3 > 0 ? sprintf("%.2fx", $2 / $3) : "-" }
  END {
    printf "%-44s %10s %10s %10s\n", "workload (hmem over the peer)", "glibc", "mimalloc", "jemalloc"
    for (i = 1; i <= n; i++) {
      k = order[i]
      printf "%-44s %10s %10s %10s\n", k, ratio[k, 1], ratio[k, 2], ratio[k, 3]
    }
  }' "$tables/glibc" "$tables/mimalloc" "$tables/jemalloc"
