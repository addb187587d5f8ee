#!/usr/bin/env bash
# Builds the library (optimised) and runs the example host.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target handles_demo
./build/release/examples/handles_demo
