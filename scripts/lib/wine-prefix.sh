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

# Runs an end-to-end command (the native qdtest_e2e_tests with a wine station)
# in a network namespace of its own, so that its fixed ports (the test server's
# 127.0.0.1:5001) meet no other run. Wine makes a program's sockets in its wine
# server, so a wine server of the prefix is started inside that network, and
# the tests stay in it (QDTEST_E2E_NETWORK=shared) rather than make one more.
# The persistent server outside is started again afterwards. Where no
# namespace can be made, the command runs in the machine's network (the tests
# then end at once if the port is held, naming what holds it).
#   wine_e2e COMMAND [ARG...]
wine_e2e() {
    local enter=()
    if unshare --net true 2>/dev/null; then
        enter=(unshare --net)
    elif unshare --user --map-root-user --net true 2>/dev/null; then
        enter=(unshare --user --map-root-user --net)
    else
        "$@"
        return
    fi
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w
    local status=0
    QDTEST_E2E_NETWORK=shared "${enter[@]}" bash -c '
        ip link set lo up || exit 1
        wineserver -p >/dev/null 2>&1
        wine cmd /c exit >/dev/null 2>&1
        status=0
        "$@" || status=$?
        wineserver -k >/dev/null 2>&1 || true
        wineserver -w
        exit "$status"' wine-e2e "$@" || status=$?
    wineserver -p >/dev/null 2>&1
    wine cmd /c exit >/dev/null 2>&1
    return "$status"
}
