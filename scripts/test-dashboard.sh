#!/usr/bin/env bash
# The dashboard in a real browser: fills a fresh test server database with
# station runs against the simulated bench, starts qdts-server on it and runs
# e2e/dashboard_browser_test.py in headless Chromium; then again with a user
# and HTTPS (a certificate made here): the login page, a wrong and a right
# password, the cookie, logout. Everything runs in a private network namespace
# (the bench and the server use fixed ports) and within a time limit.
#   bash scripts/test-dashboard.sh [--screenshot PNG [--login-screenshot PNG]]
#       [--screenshots DIR]
# With --screenshot, the logged-in overview is also saved there, and with
# --login-screenshot the login page; with --screenshots each page (overview,
# unit, stations, live, measurements, measurement) as DIR/dashboard-PAGE.png
# (the README's pictures: bash scripts/test-dashboard.sh --screenshot
# qdts/dashboard-overview.png --login-screenshot qdts/dashboard-login.png
# --screenshots qdts/doc).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
screenshot=""
login_screenshot=""
screenshots=""
while [ $# -gt 0 ]; do
    if [ "$1" = "--screenshot" ] && [ -n "${2:-}" ]; then
        screenshot="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
    elif [ "$1" = "--login-screenshot" ] && [ -n "${2:-}" ]; then
        login_screenshot="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
    elif [ "$1" = "--screenshots" ] && [ -n "${2:-}" ]; then
        mkdir -p "$2"
        screenshots="$(cd "$2" && pwd)"
    else
        echo "usage: bash scripts/test-dashboard.sh [--screenshot PNG] [--login-screenshot PNG]" \
            "[--screenshots DIR]" >&2
        exit 2
    fi
    shift 2
done

# Debian's Python, where python3-selenium installs.
missing=()
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
command -v chromedriver >/dev/null 2>&1 || missing+=(chromium-driver)
/usr/bin/python3 -c "import selenium" >/dev/null 2>&1 || missing+=(python3-selenium)
command -v unshare >/dev/null 2>&1 || missing+=(util-linux)
command -v ip >/dev/null 2>&1 || missing+=(iproute2)
command -v openssl >/dev/null 2>&1 || missing+=(openssl)
bash "$root/scripts/lib/install_packages.sh" ${missing[@]+"${missing[@]}"}

if [ -f "$root/build/CMakeCache.txt" ]; then
    cmake --build "$root/build" -j "$(nproc)" --target qdts-server qdts-admin qdtest-dashboard-fill
else
    bash "$root/scripts/build.sh"
fi

work="$(mktemp -d /tmp/qdts-dashboard.XXXXXX)"
trap 'rm -rf "$work"' EXIT
# Station time runs 25 times faster (the end-to-end tests use 50; a loaded CI
# machine keeps up with this more surely).
export QDTEST_TIME_SCALE=25 ROOT="$root" WORK="$work" SCREENSHOT="$screenshot" \
    LOGIN_SCREENSHOT="$login_screenshot" SCREENSHOTS="$screenshots"
# The whole run (fourteen station runs, the server, the browser) is bounded.
timeout 900 unshare -n bash -c '
    set -euo pipefail
    ip link set lo up
    "$ROOT/build/qdtest-dashboard-fill" "$WORK/data"
    "$ROOT/build/qdts-server" --data "$WORK/data" --listen 127.0.0.1:5001 \
        --dashboard 127.0.0.1:5080 >"$WORK/server.log" 2>&1 &
    server=$!
    trap "kill \$server 2>/dev/null; wait \$server 2>/dev/null || true" EXIT
    started() {
        for _ in $(seq 100); do
            grep -q "dashboard on" "$WORK/server.log" && return 0
            kill -0 $server || { cat "$WORK/server.log"; return 1; }
            sleep 0.1
        done
        return 1
    }
    started
    shots=()
    [ -n "$SCREENSHOTS" ] && shots=(--screenshot-dir "$SCREENSHOTS")
    /usr/bin/python3 "$ROOT/e2e/dashboard_browser_test.py" http://127.0.0.1:5080 \
        "$WORK/data/qdts.sqlite" ${shots[@]+"${shots[@]}"}
    kill $server
    wait $server || true

    # With a user and HTTPS.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
        -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
    printf "line-pass\n" | "$ROOT/build/qdts-admin" hash-password operator >"$WORK/user.conf"
    : >"$WORK/server.log"
    "$ROOT/build/qdts-server" --data "$WORK/data" --listen 127.0.0.1:5001 \
        --dashboard 127.0.0.1:5443 --dashboard-certificate "$WORK/cert.pem" \
        --dashboard-key "$WORK/key.pem" \
        --dashboard-user "$(sed "s/^dashboard_user = //" "$WORK/user.conf")" \
        >"$WORK/server.log" 2>&1 &
    server=$!
    started
    args=(https://127.0.0.1:5443 "$WORK/data/qdts.sqlite" --login operator:line-pass
          --cafile "$WORK/cert.pem")
    [ -n "$SCREENSHOT" ] && args+=(--screenshot "$SCREENSHOT")
    [ -n "$LOGIN_SCREENSHOT" ] && args+=(--login-screenshot "$LOGIN_SCREENSHOT")
    /usr/bin/python3 "$ROOT/e2e/dashboard_browser_test.py" "${args[@]}"
'
