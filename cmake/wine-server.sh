#!/bin/sh
# Starts or stops the wineserver that the Windows build's tests share (CTest and the browser tests
# set WINEPREFIX). The server and the processes it starts must not keep the caller's output pipes
# open.
case "$1" in
start)
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  # The first start of a new prefix sets it up; do it here rather than inside a timed test.
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1
  # A new prefix links the wine user's Desktop, Documents, Downloads and the like to the Linux home
  # folder. Folders of the prefix take their place, so that what the tests receive stays inside it.
  for link in "$WINEPREFIX"/drive_c/users/*/*; do
    if [ -L "$link" ]; then
      rm -f "$link" && mkdir "$link" || exit 1
    fi
  done
  exit 0
  ;;
stop)
  wineserver -k </dev/null >/dev/null 2>&1
  exit 0
  ;;
esac
exit 2
