#!/usr/bin/env bash
# Builds the station and the simulated bench, starts the bench with a scenario,
# runs one station build against it in this terminal, then stops the bench.
# bash scripts/demo.sh --help lists the options and the ready scenarios.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
scenarios="$root/sim/scenarios"

usage() {
    cat <<EOF
usage: bash scripts/demo.sh [--calibration|--functional|--k6] [--scenario NAME|FILE]
                            [--fast] [--keep-flash] [--real-server]

Runs a station program against the simulated bench (unit, meter, test server)
in this terminal, as an operator would see it, then stops the bench.

  --calibration   run qdtest-calibration (calibration station, 32 tests)
  --functional    run qdtest-functional (functional-test station, 21 tests)
  --k6            run qdtest-k6 (K6 calibration station, 2 tests)
                  Without one of these the scenario's own station runs
                  (its "station = ..." line); good-unit's is qdtest-calibration.
  --scenario S    the bench: a ready scenario by name (below) or a scenario file
                  (keys in sim/scenarios/README.md); default good-unit, or
                  good-functional / good-k6 with --functional / --k6
  --fast          every wait of the station 20 times shorter (QDTEST_TIME_SCALE=20)
  --keep-flash    keep the unit's flash from the previous demo (build/bench-run/flash.bin),
                  so that this run sees what the last one wrote
  --real-server   serve the station with the production test server (qdts-server) and
                  its data kept in build/bench-run/qdts-data across demos, instead of
                  the simulated one (whose scripted faults then do not apply)
  -h, --help      this text

Ready scenarios (sim/scenarios/):
EOF
    local f name station summary
    for f in "$scenarios"/*.scn; do
        name="$(basename "$f" .scn)"
        station="$(scenario_station "$f")"
        echo "  $name${station:+ (runs $station)}"
        # The file's opening comment, up to its first full stop.
        summary="$(sed -n '/^#/!q; s/^#[[:space:]]*//p' "$f" | tr '\n' ' ' |
            sed 's/\([.]\) .*/\1/; s/[[:space:]]*$//')"
        echo "$summary" | fold -s -w 72 | sed 's/[[:space:]]*$//; s/^/      /'
    done
    cat <<EOF

The station's console, with its clock-divider lines and the results table, is
explained in docs/station-setup.md; every code a report row can show is in
docs/operator-errors.md.
EOF
}

# The station a scenario file is meant for: its "station = NAME" line, if any.
scenario_station() {
    sed -n 's/^[[:space:]]*station[[:space:]]*=[[:space:]]*\([A-Za-z0-9_-]*\).*/\1/p' "$1" | tail -n 1
}

program=""
scenario_arg=""
keep=0
real=0
while [ $# -gt 0 ]; do
    case "$1" in
        --calibration) program=qdtest-calibration ;;
        --functional) program=qdtest-functional ;;
        --k6) program=qdtest-k6 ;;
        --fast) export QDTEST_TIME_SCALE=20 ;;
        --scenario)
            if [ $# -lt 2 ]; then
                echo "--scenario needs a scenario name or file (see --help)" >&2
                exit 2
            fi
            shift
            scenario_arg="$1"
            ;;
        --scenario=*) scenario_arg="${1#--scenario=}" ;;
        --keep-flash) keep=1 ;;
        --real-server) real=1 ;;
        -h | --help) usage; exit 0 ;;
        *) echo "unknown option: $1 (bash scripts/demo.sh --help lists the options)" >&2; exit 2 ;;
    esac
    shift
done

# The scenario: a file as given, else a ready scenario by name.
if [ -z "$scenario_arg" ]; then
    case "$program" in
        qdtest-k6) scenario_arg=good-k6 ;;
        qdtest-functional) scenario_arg=good-functional ;;
        *) scenario_arg=good-unit ;;
    esac
fi
if [ -f "$scenario_arg" ]; then
    scenario="$(cd "$(dirname "$scenario_arg")" && pwd)/$(basename "$scenario_arg")"
elif [ -f "$scenarios/$scenario_arg.scn" ]; then
    scenario="$scenarios/$scenario_arg.scn"
elif [ -f "$scenarios/$scenario_arg" ]; then
    scenario="$scenarios/$scenario_arg"
else
    echo "no scenario \"$scenario_arg\": neither a file nor one of the ready scenarios:" >&2
    for f in "$scenarios"/*.scn; do echo "  $(basename "$f" .scn)" >&2; done
    exit 2
fi
scenario_name="$(basename "$scenario" .scn)"

# The station: as asked, else the one the scenario names, else the calibration station.
meant="$(scenario_station "$scenario")"
case "$meant" in
    "" | qdtest-calibration | qdtest-functional | qdtest-k6) ;;
    *)
        echo "scenario $scenario_name names an unknown station \"$meant\"" \
            "(qdtest-calibration, qdtest-functional or qdtest-k6)" >&2
        exit 2
        ;;
esac
if [ -z "$program" ]; then
    program="${meant:-qdtest-calibration}"
elif [ -n "$meant" ] && [ "$meant" != "$program" ]; then
    echo "note: scenario $scenario_name is meant for $meant; running $program as asked" >&2
fi

# Build what the demo runs; the first build takes a few minutes.
targets=("$program" qdtest-bench)
[ "$real" = 0 ] || targets=()  # the production test server's programs too: everything
if [ -f "$root/build/CMakeCache.txt" ]; then
    echo "Building $program and the simulated bench in build/ ..."
else
    echo "Building $program and the simulated bench in build/ (the first build takes a few minutes) ..."
fi
if ! bash "$root/scripts/build.sh" ${targets[@]+"${targets[@]}"}; then
    echo "The build failed (messages above); nothing was run." >&2
    exit 1
fi
if [ ! -x "$root/build/$program" ] || [ ! -x "$root/build/qdtest-bench" ]; then
    echo "the build did not make build/$program and build/qdtest-bench" >&2
    exit 1
fi

run="$root/build/bench-run"
mkdir -p "$run"
rm -rf "$run/work" "$run/env" "$run/uploads.log"
[ "$keep" = 1 ] || rm -f "$run/flash.bin"

echo "Starting the simulated bench: scenario $scenario_name, station $program" \
    "(bench log: build/bench-run/bench.log)"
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

bench_failed() {
    echo "The simulated bench did not start ($1). Its messages:" >&2
    sed 's/^/  /' "$run/bench.log" >&2
    if grep -q 'in use' "$run/bench.log"; then
        echo "Another bench or program holds its ports (USB endpoint, 127.0.0.1:5001):" \
            "stop it, or run the demo in its own network namespace:" >&2
        echo "  unshare -rn sh -c 'ip link set lo up && bash scripts/demo.sh ...'" >&2
    fi
    exit 1
}
for _ in $(seq 1 200); do
    [ -f "$run/env" ] && break
    kill -0 "$bench" 2>/dev/null || bench_failed "it stopped"
    sleep 0.1
done
[ -f "$run/env" ] || bench_failed "not ready within 20 s"
# shellcheck disable=SC1091
source "$run/env"

cd "$run/work"
if [ -t 0 ]; then
    "$root/build/$program" || true
else
    "$root/build/$program" </dev/null || true
fi

# What the run left behind: the test server's uploads and the unit's flash.
flash_u32() {  # flash_u32 ADDRESS: the little-endian word there
    od -An -tu4 -j "$1" -N4 "$run/flash.bin" 2>/dev/null | tr -d ' '
}
flash_byte() {  # flash_byte ADDRESS: the byte there
    od -An -tu1 -j "$1" -N1 "$run/flash.bin" 2>/dev/null | tr -d ' '
}
describe_flash() {
    if [ ! -s "$run/flash.bin" ]; then
        echo "no flash file was kept"
        return
    fi
    if [ "$program" = qdtest-k6 ]; then
        if [ "$(flash_u32 $((0x627000)))" = "$((0x29C0851B))" ]; then
            echo "the K6 calibration image at 0x627000"
        else
            echo "no K6 calibration image at 0x627000"
        fi
        return
    fi
    local held=() serial
    serial="$(flash_u32 $((0x3C3008)))"
    if [ "$(flash_u32 $((0x3C3000)))" = "$((0x7DE1BE08))" ]; then
        held+=("serial number $serial in its identity record")
    fi
    [ "$(flash_byte $((0x3C4000)))" = 255 ] || held+=("a calibration record")
    [ "$(flash_byte $((0x3C6000)))" = 255 ] || held+=("a manufacturing record")
    [ "$(flash_byte $((0x3C7000)))" = 255 ] || held+=("a calibration log")
    if [ "${#held[@]}" -eq 0 ]; then
        echo "no identity, calibration or manufacturing record"
    else
        local text
        text="$(printf '%s, ' "${held[@]}")"
        echo "${text%, }"
    fi
}

echo; echo
echo "The unit's flash (8 MiB, as this run left it): $run/flash.bin: $(describe_flash);" \
    "--keep-flash runs the next demo on it."
if [ "$program" = qdtest-k6 ]; then
    echo "The K6 station reports to no test server: this run uploaded nothing."
elif [ "$real" = 1 ]; then
    echo "Kept by the test server in $run/qdts-data (log: qdts-server.log there):"
    echo "  $root/build/qdts-admin --data $run/qdts-data unit SERIAL"
    echo "  $root/build/qdts-admin --data $run/qdts-data export $(date -u +%F) $(date -u -d tomorrow +%F)"
elif [ -s "$run/uploads.log" ]; then
    results="$(grep -c -E '^q?test ' "$run/uploads.log" || true)"
    cal="$(grep -c '^cal ' "$run/uploads.log" || true)"
    received="$results results upload(s) (one line per test, as in the report)"
    [ "$cal" = 0 ] || received="$received and $cal calibration upload(s) (43 constants and the meter's identity)"
    echo "Uploads received by the simulated test server: $run/uploads.log: $received."
else
    echo "The simulated test server received no uploads ($run/uploads.log is empty):" \
        "the run ended before its reporting test, or could not reach the server."
fi
