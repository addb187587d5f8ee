#!/usr/bin/env bash
# Builds and runs every test suite: the debug build under AddressSanitizer and
# UndefinedBehaviorSanitizer, the ThreadSanitizer build, and the optimised
# build. Installs what the machine lacks first.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs="$(nproc 2>/dev/null || echo 2)"
for preset in dev tsan release; do
  echo "=== ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "=== ${preset}: test"
  ctest --preset "${preset}" -j "${jobs}"
done
echo "=== all test suites passed"
