#!/usr/bin/env bash
# Builds the optimised library and runs the benchmarks against glibc in the
# same process; prints the ratio table at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --no-cross
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target hmem_bench
./build/release/bench/hmem_bench "$@"
