#!/usr/bin/env bash
# The Windows build under wine: builds the Windows station (build-windows/) and
# the native bench (build/), makes a wine prefix of this run's own, then runs
# the unit tests of the Windows build through ctest (wine as the emulator) and
# end-to-end runs of the Windows .exe files against the native simulated
# bench: a good unit on each station, no unit, the server refusing, no meter.
# The end-to-end runs bind the test server's fixed port 5001: they run in a
# network namespace of their own where one can be made (wine_e2e).
#   bash scripts/test-windows.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
start=$(date +%s)
bash "$root/scripts/build-windows.sh"
bash "$root/scripts/build.sh"
echo "Windows and native builds: $(($(date +%s) - start)) s"

out="$root/build-windows"
# shellcheck source=scripts/lib/wine-prefix.sh
source "$root/scripts/lib/wine-prefix.sh"
echo "wine prefix ready: $(($(date +%s) - start)) s"

# A test program that wine fails to start (seen once, failing in 0.01 s with no
# output) is started once more; a test that fails twice fails the run.
(cd "$out" && ctest --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2)
echo "unit tests under wine: $(($(date +%s) - start)) s"

# Time scale 10, not the native runs' 50: the simulated meter answers "READ?"
# after its integration time on the bench's scaled clock, and under wine the
# station's flush of stale input after sending "READ?" comes late enough that
# at 50 it can take a fresh reply for stale bytes on a loaded machine.
QDTEST_STATION_DIR="$out" QDTEST_STATION_LAUNCHER="$root/scripts/lib/wine-station.sh" \
    QDTEST_TIME_SCALE=10 wine_e2e "$root/build/e2e/qdtest_e2e_tests" --gtest_brief=1 \
    --gtest_filter='GoodUnitTest.*:K6StationTest.CalibratesAGoodUnit:BenchRunTest.NoUnit*:*ServerRefusesConnections*:*NoMeter*'
echo "end-to-end runs under wine: $(($(date +%s) - start)) s"
