#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# the machine lacks. Does nothing when everything is already there.
#   install-deps.sh [--no-cross] [--fuzz]
#     --no-cross: skip the Windows and 32-bit toolchains and the checks the
#                 full test run ends with (enough for the Linux builds)
#     --fuzz:     with --no-cross, still the fuzz target's clang
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"

cross=1
fuzz=0
for arg in "$@"; do
  case "$arg" in
    --no-cross) cross=0 ;;
    --fuzz) fuzz=1 ;;
    *)
      echo "install-deps.sh: unknown option $arg" >&2
      exit 2
      ;;
  esac
done

missing=()
need_cmd() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need_file() { [ -e "$1" ] || missing+=("$2"); }
need_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" || missing+=("$1"); }

need_cmd cmake cmake
need_cmd ninja ninja-build
need_cmd g++ g++
need_cmd gcc gcc
need_cmd pkg-config pkg-config
need_cmd valgrind valgrind
need_file /usr/src/googletest/CMakeLists.txt googletest
need_file /usr/include/benchmark/benchmark.h libbenchmark-dev
# The API reference and the packages: doxygen; dpkg-shlibdeps and file for
# the .deb files' dependencies; lintian and man for their tests.
need_cmd doxygen doxygen
need_cmd dpkg-shlibdeps dpkg-dev
need_cmd file file
need_cmd lintian lintian
need_cmd man man-db
# The heap map (tools/hmem-heapmap) and its tests: Python, xmllint, rsvg-convert.
need_cmd python3 python3
need_cmd xmllint libxml2-utils
need_cmd rsvg-convert librsvg2-bin
# The allocators the benchmarks are run against besides glibc (preloaded).
need_pkg libmimalloc2.0
need_pkg libjemalloc2
if [ "$cross" -eq 1 ]; then
  # The 32-bit and 64-bit Windows DLLs and their tests under 32-bit and
  # 64-bit Wine; the 32-bit Linux leg.
  need_cmd i686-w64-mingw32-g++-posix g++-mingw-w64-i686
  need_cmd x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
  need_cmd wine wine
  need_pkg wine32:i386
  need_pkg wine64
  need_pkg g++-multilib
  # The MSVC-format import library, and the host built as Visual C++ builds
  # it (clang-cl, lld-link) that the tests run against the DLLs.
  need_cmd llvm-dlltool llvm
  need_cmd lld-link lld
  need_cmd clang clang
  # The style check the test command ends with.
  need_cmd clang-format clang-format
  need_cmd clang-tidy clang-tidy
  fuzz=1
fi
if [ "$fuzz" -eq 1 ]; then
  # The fuzz target (run briefly by the test command, longer by fuzz.sh):
  # clang 14 and its libFuzzer and sanitizer runtimes.
  need_cmd clang++-14 clang-14
  need_file /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
for p in "${missing[@]}"; do
  if [[ "$p" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
done
as_root apt-get update
as_root apt-get install -y --no-install-recommends "${missing[@]}"
