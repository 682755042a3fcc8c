#!/usr/bin/env bash
# A throwaway PostgreSQL server for the test server's tests, listening only on a
# unix socket in DIR (no TCP port). As root it runs as the unprivileged user
# qdtspg (created when missing), since PostgreSQL refuses to run as root.
#   eval "$(bash qdts/test_postgres.sh start DIR)"   # prints the tests' variables
#   bash qdts/test_postgres.sh stop DIR
#   bash qdts/test_postgres.sh restart DIR     # immediate: like a crash of the database
set -euo pipefail
action="${1:-}"
dir="${2:-}"
if [ -z "$action" ] || [ -z "$dir" ]; then
    echo "usage: $0 start|stop|restart DIR" >&2
    exit 2
fi
bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "PostgreSQL server not installed (Debian package postgresql; scripts/setup.sh)" >&2
    exit 1
fi
as_owner=()
if [ "$(id -u)" = 0 ]; then
    id qdtspg >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin qdtspg
    as_owner=(runuser -u qdtspg --)
fi
case "$action" in
start)
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
    [ "$(id -u)" = 0 ] && chown qdtspg "$dir"
    # The server's user may not be able to read the caller's working directory.
    cd "$dir"
    "${as_owner[@]}" "$bin/initdb" -D "$dir/data" -U qdts --auth=trust --encoding=UTF8 \
        --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
        -o "-k $dir -c listen_addresses='' -c fsync=on -c max_connections=200" start >/dev/null ||
        { cat "$dir/server.log" >&2; exit 1; }
    echo "export QDTS_TEST_PGHOST=$dir QDTS_TEST_PGUSER=qdts"
    ;;
restart)
    dir="$(cd "$dir" && pwd)"
    cd "$dir"
    # Immediate mode ends every backend at once without a shutdown checkpoint,
    # as a crash would; the server then recovers from its log.
    "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m immediate -w \
        -o "-k $dir -c listen_addresses='' -c fsync=on -c max_connections=200" restart >/dev/null ||
        { cat "$dir/server.log" >&2; exit 1; }
    ;;
stop)
    dir="$(cd "$dir" && pwd)"
    cd /
    "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || true
    rm -rf "$dir"
    ;;
*)
    echo "usage: $0 start|stop|restart DIR" >&2
    exit 2
    ;;
esac
