#!/usr/bin/env bash
# Starts or stops the Wine server for the test run, so each test does not
# pay for starting one, and no test's output pipe is inherited by it.
#   wine-server.sh start|stop <prefix>
set -euo pipefail
export WINEPREFIX="$2"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
case "$1" in
  start)
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    # Creating the prefix takes a while once; do it here, not in a test.
    wineboot -i </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
