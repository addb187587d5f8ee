#!/usr/bin/env bash
# Checks the sources against the house style: the layout of .clang-format on
# every C and C++ file in the tree, then the checks of .clang-tidy over the
# library's sources (scripts/tidy.sh). Exits non-zero, naming the files, on
# any departure. The test command runs it after its builds, whose compile
# databases clang-tidy reads.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v clang-format >/dev/null || {
  echo "style.sh: clang-format is not installed" >&2
  exit 2
}
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
echo "clang-format: ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"
echo "clang-tidy: the library's sources"
./scripts/tidy.sh
