#!/usr/bin/env bash
# Runs a Windows station program under wine for an end-to-end run against the
# native simulated bench: the prefix maps COM1 to the stable link
# $QDTEST_WINE_COM1_LINK, which is pointed at the bench's meter
# pseudo-terminal ($QDTEST_COM1) first. The console's bytes pass unchanged.
#   bash scripts/lib/wine-station.sh PROGRAM.exe
set -euo pipefail
export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
if [ -n "${QDTEST_WINE_COM1_LINK:-}" ] && [ -n "${QDTEST_COM1:-}" ]; then
    ln -sfn "$QDTEST_COM1" "$QDTEST_WINE_COM1_LINK"
fi
exec wine "$@"
