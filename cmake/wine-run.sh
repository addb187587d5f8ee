#!/usr/bin/env bash
# Runs a Windows program under Wine, in the Wine prefix of the build tree the
# program belongs to (HMEM_WINEPREFIX, set by the tests), quietly.
#   wine-run.sh [--wine32|--wine64] program.exe [arguments]
# --wine64 runs it with the 64-bit loader (wine64), --wine32 (the default)
# with the one `wine` starts.
set -euo pipefail
export WINEPREFIX="${HMEM_WINEPREFIX:-${WINEPREFIX:-$HOME/.wine}}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
loader=wine
case "${1:-}" in
  --wine32) shift ;;
  --wine64)
    shift
    # Debian keeps the 64-bit loader out of PATH.
    loader="$(command -v wine64 || echo /usr/lib/wine/wine64)"
    ;;
esac
exec "$loader" "$@"
