#!/bin/sh
# Starts or stops the wineserver that the Windows build's tests share (WINEPREFIX is set by CTest).
set -e
case "$1" in
start)
  mkdir -p "$WINEPREFIX"
  wineserver -p
  # The first start of a new prefix sets it up; do it here rather than inside a timed test.
  wine cmd /c exit 0 >/dev/null 2>&1 || true
  ;;
stop)
  wineserver -k || true
  ;;
esac
