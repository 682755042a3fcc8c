#!/usr/bin/env bash
# The dashboard in a real browser: fills a fresh test server database with
# station runs against the simulated bench, starts qdts-server on it and runs
# e2e/dashboard_browser_test.py in headless Chromium. Everything runs in a
# private network namespace (the bench and the server use fixed ports) and
# within a time limit.
#   bash scripts/test-dashboard.sh [--screenshot PNG]
# With --screenshot, the overview is also saved there (the README's picture:
# bash scripts/test-dashboard.sh --screenshot qdts/dashboard-overview.png).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
screenshot=""
if [ "${1:-}" = "--screenshot" ] && [ -n "${2:-}" ]; then
    screenshot="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
elif [ $# -gt 0 ]; then
    echo "usage: bash scripts/test-dashboard.sh [--screenshot PNG]" >&2
    exit 2
fi

# Debian's Python, where python3-selenium installs.
missing=()
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
command -v chromedriver >/dev/null 2>&1 || missing+=(chromium-driver)
/usr/bin/python3 -c "import selenium" >/dev/null 2>&1 || missing+=(python3-selenium)
command -v unshare >/dev/null 2>&1 || missing+=(util-linux)
command -v ip >/dev/null 2>&1 || missing+=(iproute2)
bash "$root/scripts/lib/install_packages.sh" ${missing[@]+"${missing[@]}"}

if [ -f "$root/build/CMakeCache.txt" ]; then
    cmake --build "$root/build" -j "$(nproc)" --target qdts-server qdtest-dashboard-fill
else
    bash "$root/scripts/build.sh"
fi

work="$(mktemp -d /tmp/qdts-dashboard.XXXXXX)"
trap 'rm -rf "$work"' EXIT
# Station time runs 25 times faster (the end-to-end tests use 50; a loaded CI
# machine keeps up with this more surely).
export QDTEST_TIME_SCALE=25 ROOT="$root" WORK="$work" SCREENSHOT="$screenshot"
# The whole run (eight station runs, the server, the browser) is bounded.
timeout 600 unshare -n bash -c '
    set -euo pipefail
    ip link set lo up
    "$ROOT/build/qdtest-dashboard-fill" "$WORK/data"
    "$ROOT/build/qdts-server" --data "$WORK/data" --listen 127.0.0.1:5001 \
        --dashboard 127.0.0.1:5080 >"$WORK/server.log" 2>&1 &
    server=$!
    trap "kill $server 2>/dev/null; wait $server 2>/dev/null || true" EXIT
    for _ in $(seq 100); do
        grep -q "dashboard on" "$WORK/server.log" && break
        kill -0 $server || { cat "$WORK/server.log"; exit 1; }
        sleep 0.1
    done
    args=(http://127.0.0.1:5080 "$WORK/data/qdts.sqlite")
    [ -n "$SCREENSHOT" ] && args+=(--screenshot "$SCREENSHOT")
    /usr/bin/python3 "$ROOT/e2e/dashboard_browser_test.py" "${args[@]}"
'
