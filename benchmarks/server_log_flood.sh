#!/usr/bin/env bash
# Counts the log lines qdts-server writes while one address guesses passwords
# and another keeps opening connections over its limit, for SECONDS (default 5).
# Binds 127.0.0.1:5001, so run it in a network namespace of its own:
#   unshare --net bash -c 'ip link set lo up; bash benchmarks/server_log_flood.sh build/qdts-server'
set -euo pipefail
server="$(realpath "${1:?usage: server_log_flood.sh QDTS_SERVER [SECONDS]}")"
seconds="${2:-5}"
dir="$(mktemp -d /tmp/qdts-flood.XXXXXX)"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
"$server" --data "$dir" --listen 127.0.0.1:5001 --dashboard off \
    --max-connections-per-address 1 >"$dir/out" 2>"$dir/log" &
pid=$!
for _ in $(seq 100); do grep -q listening "$dir/out" 2>/dev/null && break; sleep 0.1; done
attempts="$(python3 - "$seconds" <<'PY'
import socket, sys, time
end = time.time() + float(sys.argv[1])
holder = socket.create_connection(("127.0.0.1", 5001), source_address=("127.0.0.3", 0))
n = 0
while time.time() < end:
    # A wrong password word from one address, a connection over the limit from another.
    s = socket.create_connection(("127.0.0.1", 5001), source_address=("127.0.0.4", 0))
    s.sendall(b"ID QDTestK5 0.65 QDTJ:00001702 PW:%08X\r\n" % n)
    s.recv(64)
    s.close()
    r = socket.create_connection(("127.0.0.1", 5001), source_address=("127.0.0.3", 0))
    r.recv(64)
    r.close()
    n += 1
print(n)
PY
)"
kill -TERM "$pid"
wait "$pid" || true
echo "refused hellos and refused connections: $attempts each in $seconds s"
echo "log lines: $(wc -l <"$dir/log")"
echo "of them suppressed-lines summaries: $(grep -c suppressed "$dir/log" || true)"
