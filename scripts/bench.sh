#!/usr/bin/env bash
# Builds the optimised library and runs the benchmark suite: every workload
# against its glibc peer in the same process, rounds interleaved, medians of
# 9 rounds; each program ends with a table of ratios.
#   bench.sh [Google Benchmark flags, e.g. --benchmark_filter=W1]
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --no-cross
cmake --preset release >/dev/null
cmake --build --preset release -j "$hmem_jobs" --target hmem_bench hmem_internal_bench hmem_footprint
./build/release/bench/hmem_bench "$@"
./build/release/bench/hmem_internal_bench "$@"
# W9 is resident memory, not time: each program in a child process of its own.
./build/release/bench/hmem_footprint
