#!/usr/bin/env bash
# Builds the library (optimised) and runs the example host, which loads it
# at run time and drives it through its function table and exports.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target hmem_host hmem
./build/release/examples/hmem_host ./build/release/src/libhmem.so
