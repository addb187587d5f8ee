#!/usr/bin/env bash
# Builds the library and runs the example host, which loads it at run time
# and drives it through its function table and exports.
#   run-example.sh           libhmem.so on Linux (x86_64, optimised)
#   run-example.sh --win32   hmem.dll, with the host built by mingw-w64 and
#                            run under Wine
#   run-example.sh --win64   the same for 64-bit Windows, under wine64
#   run-example.sh --stale-pointer
#                            a stale-pointer bug that hides, then is caught
#                            by the diagnostics' scramble mode
#   run-example.sh --heap-map
#                            a fragmented heap, described by HmDescribeHeap
#                            and drawn by tools/hmem-heapmap into
#                            build/release/heap-map.svg
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--win32" ] || [ "${1:-}" = "--win64" ]; then
  preset="${1#--}"
  ./scripts/install-deps.sh
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$hmem_jobs" --target hmem_host hmem
  export HMEM_WINEPREFIX="$PWD/build/$preset/wineprefix"
  cp "build/$preset/src/hmem.dll" "build/$preset/examples/"
  exec ./cmake/wine-run.sh "--wine${preset#win}" "build/$preset/examples/hmem_host.exe" hmem.dll
fi

./scripts/install-deps.sh --no-cross
cmake --preset release >/dev/null
if [ "${1:-}" = "--heap-map" ]; then
  cmake --build --preset release -j "$hmem_jobs" --target hmem_heap_map
  ./build/release/examples/hmem_heap_map build/release/heap-map.jsonl
  ./tools/hmem-heapmap build/release/heap-map.jsonl -o build/release/heap-map.svg
  echo "drawn: build/release/heap-map.svg"
  exit 0
fi
if [ "${1:-}" = "--stale-pointer" ]; then
  cmake --build --preset release -j "$hmem_jobs" --target hmem_stale_pointer
  exec ./build/release/examples/hmem_stale_pointer
fi
cmake --build --preset release -j "$hmem_jobs" --target hmem_host hmem
./build/release/examples/hmem_host ./build/release/src/libhmem.so
