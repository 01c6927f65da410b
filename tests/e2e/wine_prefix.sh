#!/usr/bin/env bash
# The Wine tests' own prefix: made once under the build folder (never
# ~/.wine), its wineserver kept up while the tests run and stopped after.
#
#   wine_prefix.sh setup PREFIX    make the prefix if need be, start its server
#   wine_prefix.sh stop PREFIX     stop its server
set -eu
what=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
unset DISPLAY

case $what in
setup)
  if [ ! -f "$WINEPREFIX/system.reg" ] || [ ! -d "$WINEPREFIX/drive_c/windows/syswow64" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    # A 64-bit prefix, as on the Windows machines modders have: a 32-bit
    # program there sees the registry's 32-bit view.
    WINEARCH=win64 wineboot -i >/dev/null 2>&1
    # wineboot returns before the prefix is written out
    wineserver -w
  fi
  test -f "$WINEPREFIX/system.reg"
  # Persistent until stopped, so that each test's program starts quickly.
  # The server and Wine's own helper processes outlive this script: they get
  # none of its standard handles, or whoever reads this script's output
  # would wait for them.
  wineserver -p </dev/null >/dev/null 2>&1 || true  # one may run already
  wine cmd /c exit </dev/null >/dev/null 2>&1
  ;;
stop)
  wineserver -k 2>/dev/null || true
  ;;
*)
  echo "usage: $0 setup|stop PREFIX" >&2
  exit 2
  ;;
esac
