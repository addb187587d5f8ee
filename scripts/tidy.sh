#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the library's sources:
# the Linux ones with the dev preset's compile database, and the Windows
# binding's with the win32 preset's, turned into clang's terms (the mingw-w64
# target, the cross compiler's C++ headers, no GCC-only options).
#   tidy.sh            every source of the library
#   tidy.sh FILE...    just these (paths from the repository's root)
# Exits non-zero when any check finds something.
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

command -v clang-tidy >/dev/null || {
  echo "tidy.sh: clang-tidy is not installed" >&2
  exit 2
}
[ -f build/dev/compile_commands.json ] || cmake --preset dev >/dev/null
[ -f build/win32/compile_commands.json ] || cmake --preset win32 >/dev/null

# The Windows database: each entry's command for clang, with the include
# directories the cross compiler itself searches for C++ headers.
windb=build/win32/tidy
mkdir -p "$windb"
cxx=$(sed -n 's/.*"command": "\([^ ]*\) .*/\1/p' build/win32/compile_commands.json | head -1)
mapfile -t cxxdirs < <(echo | "$cxx" -E -x c++ - -v 2>&1 |
  sed -n '/#include <...>/,/End of search/p' | sed -n 's/^ \(.*c++.*\)$/\1/p')
python3 - "$windb/compile_commands.json" "${cxxdirs[@]}" <<'EOF'
import json, shlex, sys
out, dirs = sys.argv[1], sys.argv[2:]
entries = []
for e in json.load(open("build/win32/compile_commands.json")):
    if "/win32/" not in e["file"] or not e["file"].endswith(".cpp"):
        continue
    args = shlex.split(e["command"])[1:]
    args = [a for a in args if a != "-fno-keep-inline-dllexport"]
    head = ["clang++", "--target=i686-w64-mingw32"]
    for d in dirs:
        head += ["-isystem", d]
    entries.append({"directory": e["directory"], "file": e["file"],
                    "command": shlex.join(head + args)})
json.dump(entries, open(out, "w"), indent=1)
EOF

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cpp')
fi
linux=() windows=()
for f in "${files[@]}"; do
  case "$f" in
    */win32/*) windows+=("$f") ;;
    *) linux+=("$f") ;;
  esac
done

status=0
tidy() {
  local db=$1
  shift
  [ "$#" -gt 0 ] || return 0
  # clang-tidy counts the warnings it kept quiet on stderr: those lines go.
  printf '%s\n' "$@" | xargs -P "$hmem_jobs" -n 4 clang-tidy --quiet -p "$db" \
    2> >(grep -v 'warnings\? generated\.$' >&2) || status=1
}
tidy build/dev "${linux[@]}"
tidy "$windb" "${windows[@]}"
exit "$status"
