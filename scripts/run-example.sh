#!/usr/bin/env bash
# Builds the library and runs the example host, which loads it at run time
# and drives it through its function table and exports.
#   run-example.sh           libhmem.so on Linux (x86_64, optimised)
#   run-example.sh --win32   hmem.dll, with the host built by mingw-w64 and
#                            run under Wine
#   run-example.sh --stale-pointer
#                            a stale-pointer bug that hides, then is caught
#                            by the diagnostics' scramble mode
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc 2>/dev/null || echo 2)"
if [ "${1:-}" = "--win32" ]; then
  ./scripts/install-deps.sh
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 -j "$jobs" --target hmem_host hmem
  export HMEM_WINEPREFIX="$PWD/build/win32/wineprefix"
  cp build/win32/src/hmem.dll build/win32/examples/
  exec ./cmake/wine-run.sh build/win32/examples/hmem_host.exe hmem.dll
fi

./scripts/install-deps.sh --no-cross
cmake --preset release >/dev/null
if [ "${1:-}" = "--stale-pointer" ]; then
  cmake --build --preset release -j "$jobs" --target hmem_stale_pointer
  exec ./build/release/examples/hmem_stale_pointer
fi
cmake --build --preset release -j "$jobs" --target hmem_host hmem
./build/release/examples/hmem_host ./build/release/src/libhmem.so
