#!/usr/bin/env bash
# Configures and builds the project into build/ (warnings are errors).
#   bash scripts/build.sh [-DNAME=VALUE...] [TARGET...]
# -D settings go to CMake and stay in build/CMakeCache.txt for later builds,
# e.g. -DQDTEST_SERVER_ADDRESS=10.20.0.5 (the test server's address). The
# environment variable QDTEST_SERVER_ADDRESS does the same. The build is
# reconfigured on every call, so a changed setting always takes effect.
# Without TARGETs everything is built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
settings=()
targets=()
for arg in "$@"; do
    case "$arg" in
        -D*) settings+=("$arg") ;;
        -*) echo "usage: $0 [-DNAME=VALUE...] [TARGET...]" >&2; exit 2 ;;
        *) targets+=("$arg") ;;
    esac
done
if [ -n "${QDTEST_SERVER_ADDRESS:-}" ]; then
    settings+=("-DQDTEST_SERVER_ADDRESS=$QDTEST_SERVER_ADDRESS")
fi

bash "$root/scripts/setup.sh"
configure=(cmake -S "$root" -B "$root/build")
if [ ! -f "$root/build/CMakeCache.txt" ]; then
    # The generator is chosen once, when build/ is made.
    command -v ninja >/dev/null 2>&1 && configure+=(-G Ninja)
    configure+=(-DQDTEST_WERROR=ON)
fi
mkdir -p "$root/build"
"${configure[@]}" ${settings[@]+"${settings[@]}"} >"$root/build/configure.log" 2>&1 || {
    cat "$root/build/configure.log" >&2
    echo "configuring build/ failed (the messages above are in build/configure.log)" >&2
    exit 1
}
if [ "${#targets[@]}" -gt 0 ]; then
    cmake --build "$root/build" -j "$(nproc)" --target "${targets[@]}"
else
    cmake --build "$root/build" -j "$(nproc)"
fi
