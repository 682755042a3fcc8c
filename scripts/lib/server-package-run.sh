#!/usr/bin/env bash
# Part of scripts/test-server-package.sh, run in a network namespace of its own
# (unshare --net): starts the extracted qdts-server with the packaged settings
# file and its data in a scratch directory, runs the calibration station on the
# simulated bench against it (the bench's own simulated server moved aside to
# port 5002) and checks with the extracted qdts-admin what was stored.
# Reads tree (the extracted package), work (a scratch directory) and root.
set -euo pipefail
: "${tree:?}" "${work:?}" "${root:?}"
ip link set lo up
data="$work/run/data"
mkdir -p "$data" "$work/run/work"
server=("$tree/usr/bin/qdts-server" --config "$tree/etc/qdts/qdts.conf" --data "$data")
admin=("$tree/usr/bin/qdts-admin" --config "$tree/etc/qdts/qdts.conf" --data "$data")
"${server[@]}" >"$work/run/server.out" 2>"$work/run/server.log" &
server_pid=$!
bench_pid=""
stop() {
    [ -z "$bench_pid" ] || kill -TERM "$bench_pid" 2>/dev/null || true
    kill -TERM "$server_pid" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap stop EXIT
show_logs() {
    echo "--- qdts-server's log" >&2
    tail -n 40 "$work/run/server.log" >&2
    [ ! -f "$work/run/bench.log" ] || { echo "--- the bench's log" >&2; tail -n 20 "$work/run/bench.log" >&2; }
}
for _ in $(seq 100); do
    grep -q "listening on 0.0.0.0:5001" "$work/run/server.out" 2>/dev/null && break
    sleep 0.1
done
grep -q "listening on 0.0.0.0:5001" "$work/run/server.out" || {
    echo "the packaged server did not start with the packaged settings" >&2
    show_logs
    exit 1
}
# Bench and station go by one clock, 20 times faster than real time.
export QDTEST_TIME_SCALE=20
"$root/build/qdtest-bench" --scenario "$root/sim/scenarios/good-unit.scn" \
    --workdir "$work/run/work" --env-file "$work/run/env" --server-port 5002 \
    >"$work/run/bench.log" 2>&1 &
bench_pid=$!
for _ in $(seq 200); do [ -f "$work/run/env" ] && break; sleep 0.1; done
[ -f "$work/run/env" ] || { echo "the simulated bench did not start" >&2; show_logs; exit 1; }
# shellcheck disable=SC1091
source "$work/run/env"
(cd "$work/run/work" && "$root/build/qdtest-calibration" </dev/null >"$work/run/station.out" 2>&1) || true

ok=1
expect() {  # expect DESCRIPTION FILE PATTERN
    if grep -q "$3" "$2"; then echo "ok: $1"; else echo "FAILED: $1" >&2; ok=0; fi
}
"${admin[@]}" unit 450010002 >"$work/run/unit.txt" 2>&1 || true
"${admin[@]}" export "$(date -u +%F)" "$(date -u -d tomorrow +%F)" csv >"$work/run/export.csv" 2>&1 || true
expect "the station was admitted (the packaged settings' station)" "$work/run/server.log" "INFO .*admitted QDTestK5 0.65"
expect "it was handed serial 450010002" "$work/run/server.log" "serial 450010002 allocated"
expect "its MAC address was handed out" "$work/run/server.log" "mac 0x5A1D40002001 allocated"
expect "the unit's serial was reported by its upload" "$work/run/unit.txt" "state reported"
expect "its results upload was stored" "$work/run/unit.txt" "^  test upload #"
expect "its calibration upload was stored" "$work/run/unit.txt" "^  cal upload #"
expect "qdts-admin exports its rows" "$work/run/export.csv" "^[0-9]*,[^,]*,450010002,test,127.0.0.1,QDTestK5,0.65,00001702,[0-9]*,.*,Passed,"
[ -f "$data/qdts.sqlite" ] || { echo "FAILED: no database in $data" >&2; ok=0; }
# Health and metrics on the dashboard's port, as a monitor would read them.
fetch() {  # fetch PATH OUTFILE: the status line's code on stdout
    python3 - "$1" "$2" <<'PY'
import sys, urllib.request, urllib.error
try:
    with urllib.request.urlopen("http://127.0.0.1:5080" + sys.argv[1], timeout=10) as r:
        status, body = r.status, r.read()
except urllib.error.HTTPError as e:
    status, body = e.code, e.read()
open(sys.argv[2], "wb").write(body)
print(status)
PY
}
[ "$(fetch /healthz "$work/run/healthz.txt")" = 200 ] || { echo "FAILED: /healthz is not 200" >&2; ok=0; }
fetch /metrics "$work/run/metrics.txt" >/dev/null || ok=0
expect "/metrics counts the serial handed out" "$work/run/metrics.txt" '^qdts_requests_total{kind="serial",status="200"} 1$'
expect "/metrics counts the results upload" "$work/run/metrics.txt" '^qdts_requests_total{kind="test",status="200"} 1$'
expect "/metrics counts the calibration upload" "$work/run/metrics.txt" '^qdts_requests_total{kind="cal",status="200"} 1$'
expect "/metrics says what is left of the serial block" "$work/run/metrics.txt" '^qdts_values_left{kind="serial",line="",first="450010002",last="460010000"} 9999998$'
expect "/metrics has the station's last upload" "$work/run/metrics.txt" '^qdts_last_upload_time_seconds{address="127.0.0.1",program="QDTestK5"} '
stop
trap - EXIT
expect "the server stopped on SIGTERM and said so" "$work/run/server.log" "INFO stopped"
[ "$ok" = 1 ] || { show_logs; echo "--- the station" >&2; tail -n 20 "$work/run/station.out" >&2; exit 1; }
