#!/usr/bin/env bash
# A longer coverage-guided run of the model-checking fuzz target (libFuzzer,
# clang, AddressSanitizer + UndefinedBehaviorSanitizer).
#   fuzz.sh [SECONDS] [extra libFuzzer flags...]      default: 600 seconds
# New inputs collect in build/fuzz/corpus (seeded from fuzz/corpus); a crash
# or divergence leaves its input in build/fuzz/artifacts. Commit such an
# input to fuzz/regressions/ with the fix: the test suite replays every file
# there.
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

seconds="${1:-600}"
shift || true

./scripts/install-deps.sh --no-cross --fuzz

cmake --preset fuzz >/dev/null
# Only the fuzz target: the shared library is not linked against the
# sanitizers' runtime in this preset, so it is not built here.
cmake --build --preset fuzz -j "$hmem_jobs" --target fuzz_target
mkdir -p build/fuzz/corpus build/fuzz/artifacts
cp -n fuzz/corpus/* build/fuzz/corpus/ 2>/dev/null || true
./build/fuzz/fuzz/fuzz_target -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix=build/fuzz/artifacts/ "$@" build/fuzz/corpus fuzz/regressions
