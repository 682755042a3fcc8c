#!/usr/bin/env bash
# Builds the project, starts the simulated bench with a scenario, runs one
# station build against it in this terminal, then stops the bench.
#   --calibration  run qdtest-calibration (the default)
#   --functional   run qdtest-functional
#   --k6           run qdtest-k6
#   --fast         shorten every wait 20 times (QDTEST_TIME_SCALE=20)
#   --scenario F   bench scenario file (default sim/scenarios/good-unit.scn; for
#                  the functional station good-functional.scn, for the K6 good-k6.scn)
#   --keep-flash   keep the unit's flash from the previous run (a second run on the same unit)
#   --real-server  serve the station with the production test server (qdts-server) and
#                  its data kept in build/bench-run/qdts-data across demos, instead of
#                  the simulated one (whose scripted faults then do not apply)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program=qdtest-calibration
scenario=""
keep=0
real=0
while [ $# -gt 0 ]; do
    case "$1" in
        --calibration) program=qdtest-calibration ;;
        --functional) program=qdtest-functional ;;
        --k6) program=qdtest-k6 ;;
        --fast) export QDTEST_TIME_SCALE=20 ;;
        --scenario) shift; scenario="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")" ;;
        --keep-flash) keep=1 ;;
        --real-server) real=1 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done

if [ -z "$scenario" ]; then
    case "$program" in
        qdtest-k6) scenario="$root/sim/scenarios/good-k6.scn" ;;
        qdtest-functional) scenario="$root/sim/scenarios/good-functional.scn" ;;
        *) scenario="$root/sim/scenarios/good-unit.scn" ;;
    esac
fi

bash "$root/scripts/build.sh" >/dev/null
if [ ! -x "$root/build/$program" ]; then
    echo "$program is not built" >&2
    exit 1
fi

run="$root/build/bench-run"
mkdir -p "$run"
rm -rf "$run/work" "$run/env" "$run/uploads.log"
[ "$keep" = 1 ] || rm -f "$run/flash.bin"

server=()
[ "$real" = 0 ] || server=(--real-server "$run/qdts-data")
"$root/build/qdtest-bench" --scenario "$scenario" --workdir "$run/work" \
    --flash "$run/flash.bin" --uploads "$run/uploads.log" --env-file "$run/env" \
    ${server[@]+"${server[@]}"} >"$run/bench.log" 2>&1 &
bench=$!
stop_bench() {
    kill -TERM "$bench" 2>/dev/null || true
    wait "$bench" 2>/dev/null || true
}
trap stop_bench EXIT

for _ in $(seq 1 200); do
    [ -f "$run/env" ] && break
    if ! kill -0 "$bench" 2>/dev/null; then
        echo "the simulated bench did not start:" >&2
        cat "$run/bench.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ ! -f "$run/env" ]; then
    echo "the simulated bench did not come up in 20 s" >&2
    exit 1
fi
# shellcheck disable=SC1091
source "$run/env"

cd "$run/work"
if [ -t 0 ]; then
    "$root/build/$program" || true
else
    "$root/build/$program" </dev/null || true
fi
echo
if [ "$real" = 1 ]; then
    echo "Kept by the test server in $run/qdts-data (log: qdts-server.log there):"
    echo "  $root/build/qdts-admin --data $run/qdts-data unit SERIAL"
    echo "  $root/build/qdts-admin --data $run/qdts-data export $(date -u +%F) $(date -u -d tomorrow +%F)"
else
    echo "Uploads received by the simulated test server: $run/uploads.log"
fi
