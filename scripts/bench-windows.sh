#!/usr/bin/env bash
# The Windows station under wine next to the native one, in one run against
# the native simulated bench: a feedback round trip of the device layer, and a
# whole calibration-station run on a good unit at time scale 50. Prints both
# and the ratio wine / native. The bench binds the test server's fixed port.
#   bash scripts/bench-windows.sh [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-2000}"
bash "$root/scripts/build.sh" >/dev/null
bash "$root/scripts/build-windows.sh" feedback_round_trip qdtest-calibration >/dev/null
out="$root/build-windows"
# shellcheck source=scripts/lib/wine-prefix.sh
source "$root/scripts/lib/wine-prefix.sh"
export QDTEST_TIME_SCALE=50
run="$out/bench-run"
bench=""

stop_bench() {
    if [ -n "$bench" ]; then
        kill -TERM "$bench" 2>/dev/null || true
        wait "$bench" 2>/dev/null || true
    fi
    bench=""
}
finish() {
    stop_bench
    wineserver -k >/dev/null 2>&1 || true
}
trap finish EXIT

# Starts a fresh bench on the good unit and takes up its environment.
start_bench() {
    stop_bench
    rm -rf "$run"
    mkdir -p "$run"
    "$root/build/qdtest-bench" --scenario "$root/sim/scenarios/good-unit.scn" \
        --workdir "$run/work" --flash "$run/flash.bin" --uploads "$run/uploads.log" \
        --env-file "$run/env" >"$run/bench.log" 2>&1 &
    bench=$!
    for _ in $(seq 1 200); do
        [ -f "$run/env" ] && break
        sleep 0.1
    done
    [ -f "$run/env" ] || { echo "the simulated bench did not start" >&2; cat "$run/bench.log" >&2; exit 1; }
    set -a
    # shellcheck disable=SC1091
    source "$run/env"
    set +a
}

# Seconds a calibration-station run takes, and its overall result; run in a
# subshell, so it stops the bench it started itself.
time_station() {
    start_bench
    local began ended result
    began=$(date +%s.%N)
    (cd "$run/work" && "$@" </dev/null >"$run/console.txt" 2>&1) || true
    ended=$(date +%s.%N)
    stop_bench
    result=$(grep -a -o 'Overall Result: *\*\* [A-Za-z]* \*\*' "$run/console.txt" | tail -1 |
        sed 's/Overall Result: *//')
    echo "$(awk "BEGIN { printf \"%.1f\", $ended - $began }") ${result:-no report}"
}

start_bench
native_rt=$("$root/build/feedback_round_trip" "$rounds")
wine_rt=$(wine "$out/feedback_round_trip.exe" "$rounds" | tr -d '\r')
# Each calibration run has a bench of its own (started in the timing's subshell).
stop_bench
native_cal=$(time_station "$root/build/qdtest-calibration")
wine_cal=$(time_station "$root/scripts/lib/wine-station.sh" "$out/qdtest-calibration.exe")

median() { sed -n 's/.*median \([0-9.]*\) us.*/\1/p' <<<"$1"; }
echo "feedback round trip (median of $rounds)"
echo "  native: $native_rt"
echo "  wine:   $wine_rt"
ratio() { awk "BEGIN { printf \"  ratio wine/native: %.2f\\n\", $1 / $2 }"; }
ratio "$(median "$wine_rt")" "$(median "$native_rt")"
echo "calibration-station run, good unit, time scale 50"
echo "  native: ${native_cal%% *} s, ${native_cal#* }"
echo "  wine:   ${wine_cal%% *} s, ${wine_cal#* }"
ratio "${wine_cal%% *}" "${native_cal%% *}"
