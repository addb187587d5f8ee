#!/usr/bin/env bash
# Runs a Windows program under Wine, in the Wine prefix of the build tree the
# program belongs to (HMEM_WINEPREFIX, set by the tests), quietly.
set -euo pipefail
export WINEPREFIX="${HMEM_WINEPREFIX:-${WINEPREFIX:-$HOME/.wine}}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
