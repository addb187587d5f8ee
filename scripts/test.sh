#!/usr/bin/env bash
# Builds and runs every test suite:
#   dev      x86_64 Linux, debug, AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     x86_64 Linux, ThreadSanitizer
#   release  x86_64 Linux, optimised
#   valgrind x86_64 Linux, blocks described to Valgrind's memcheck
#   linux32  32-bit Linux, AddressSanitizer + UndefinedBehaviorSanitizer
#   release32 32-bit Linux, optimised
#   win32    the 32-bit Windows DLL, its tests run under Wine
#   win64    the 64-bit Windows DLL, its tests run under 64-bit Wine
#   fuzz     the libFuzzer target (clang): its corpus replayed, then a short
#            run from a fixed seed (scripts/fuzz.sh runs it for longer)
# and last the style check (scripts/style.sh: clang-format, clang-tidy).
# Installs what the machine lacks first. HMEM_JOBS=N runs N build and test
# jobs at a time (default: one per processor).
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

for preset in dev tsan release valgrind linux32 release32 win32 win64; do
  echo "=== ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${hmem_jobs}"
  echo "=== ${preset}: test"
  ctest --preset "${preset}" -j "${hmem_jobs}"
done
echo "=== fuzz: configure and build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${hmem_jobs}"
echo "=== fuzz: corpus, then a short run"
# Into a scratch corpus, so the short run's new inputs stay out of the tree.
fuzz_corpus="$(mktemp -d)"
trap 'rm -rf "${fuzz_corpus}"' EXIT
cp fuzz/corpus/* "${fuzz_corpus}/"
mkdir -p build/fuzz/artifacts
./build/fuzz/fuzz/fuzz_target -seed=1 -runs=10000 -artifact_prefix=build/fuzz/artifacts/ \
  "${fuzz_corpus}" fuzz/regressions
echo "=== style"
./scripts/style.sh
echo "=== all test suites passed"
