#!/bin/sh
# Starts or stops the wineserver that the Windows build's tests share (CTest sets WINEPREFIX).
# The server and the processes it starts must not keep CTest's output pipes open.
case "$1" in
start)
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  # The first start of a new prefix sets it up; do it here rather than inside a timed test.
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1
  exit 0
  ;;
stop)
  wineserver -k </dev/null >/dev/null 2>&1
  exit 0
  ;;
esac
exit 2
