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
echo "=== all test suites passed"
