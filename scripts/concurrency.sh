#!/usr/bin/env bash
# A longer run of the concurrent model test: threads driving every handle
# export against their own models while another thread compacts, purges
# and switches the scramble mode, in the optimised and the ThreadSanitizer
# builds, each run with a seed of its own (printed; HMEM_SEED=... repeats
# each thread's sequence).
#   concurrency.sh [RUNS] [OPERATIONS] [THREADS]   default: 3 runs of
#                                                  200,000 operations on 8
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

runs="${1:-3}"
ops="${2:-200000}"
threads="${3:-8}"

./scripts/install-deps.sh --no-cross
for preset in release tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$hmem_jobs" --target concurrent_model_test
done
for run in $(seq "$runs"); do
  for preset in release tsan; do
    seed="${HMEM_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
    echo "=== ${preset}, run ${run} of ${runs}"
    HMEM_SEED="$seed" HMEM_THREADS="$threads" HMEM_CONCURRENT_OPS="$ops" \
      "./build/${preset}/tests/concurrent_model_test"
  done
done
echo "=== every run matched its models"
