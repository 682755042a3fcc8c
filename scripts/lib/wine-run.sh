#!/usr/bin/env bash
# Runs a Windows program under wine, headless: the build's emulator for the
# unit tests. The prefix is $WINEPREFIX (scripts/test-windows.sh makes one per
# run); the program's CR LF line ends become LF, as test runners expect.
set -euo pipefail
export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
wine "$@" 2>&1 | tr -d '\r'
