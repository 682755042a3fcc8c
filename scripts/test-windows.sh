#!/usr/bin/env bash
# The Windows build under wine: builds the Windows station (build-windows/) and
# the native bench (build/), makes a wine prefix of this run's own, then runs
# the unit tests of the Windows build through ctest (wine as the emulator) and
# end-to-end runs of the Windows .exe files against the native simulated
# bench: a good unit on each station, no unit, the server refusing, no meter.
# The end-to-end runs bind the test server's fixed port 5001.
#   bash scripts/test-windows.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
start=$(date +%s)
bash "$root/scripts/build-windows.sh"
bash "$root/scripts/build.sh"
echo "Windows and native builds: $(($(date +%s) - start)) s"

out="$root/build-windows"
export WINEPREFIX="$out/wine-prefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export QDTEST_WINE_COM1_LINK="$out/com1"

# A fresh prefix whose COM1 is the stable link; the wine server's services
# read the port map when they start, so the server is restarted after it.
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$QDTEST_WINE_COM1_LINK" /f >/dev/null 2>&1
wineserver -k >/dev/null 2>&1 || true
wineserver -w
# One persistent server for the whole run, with its services started here:
# services started by the first test would keep ctest's output pipe open.
wineserver -p >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine cmd /c exit >/dev/null 2>&1
echo "wine prefix ready: $(($(date +%s) - start)) s"

(cd "$out" && ctest --output-on-failure -j "$(nproc)" --timeout 300)
echo "unit tests under wine: $(($(date +%s) - start)) s"

QDTEST_STATION_DIR="$out" QDTEST_STATION_LAUNCHER="$root/scripts/wine-station.sh" \
    QDTEST_TIME_SCALE=50 "$roo./build/e2e/qdtest_e2e_tests" --gtest_brief=1 \
    --gtest_filter='GoodUnitTest.*:K6StationTest.CalibratesAGoodUnit:BenchRunTest.NoUnit*:*ServerRefusesConnections*:*NoMeter*'
echo "end-to-end runs under wine: $(($(date +%s) - start)) s"
