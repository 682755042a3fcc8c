# Sourced by the scripts that run the Windows build under wine: sets the
# environment for headless runs and makes a fresh prefix of this run's own in
# build-windows/wine-prefix, whose COM1 is the stable link
# build-windows/com1 (scripts/lib/wine-station.sh points it at the bench's meter).
# Then starts one persistent wine server with its services, stopped on exit:
# services started by a test program would hold the test runner's output pipe.
out="${out:?}"
export WINEPREFIX="$out/wine-prefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export QDTEST_WINE_COM1_LINK="$out/com1"
unset DISPLAY WAYLAND_DISPLAY

rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$QDTEST_WINE_COM1_LINK" /f >/dev/null 2>&1
# The port map is read when the services start: restart them.
wineserver -k >/dev/null 2>&1 || true
wineserver -w
wineserver -p >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine cmd /c exit >/dev/null 2>&1
