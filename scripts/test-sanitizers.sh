#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs the unit tests and one end-to-end run there. Any
# sanitizer report fails the test that caused it.
#   QDTEST_SANITIZER_E2E  ctest -R pattern of the end-to-end run (default: a good
#                         unit on the calibration station, the fullest run; the run
#                         without a unit when that test is not there)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-asan"
e2e="${QDTEST_SANITIZER_E2E:-}"
bash "$root/scripts/setup.sh"

# The compiler must be able to link a sanitized program.
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'int main() { return 0; }' >"$probe/probe.cpp"
if ! c++ -fsanitize=address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/err"; then
    echo "the compiler cannot build with -fsanitize=address,undefined:" >&2
    cat "$probe/err" >&2
    exit 1
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" "${generator[@]}" -DQDTEST_WERROR=ON \
        -DQDTEST_SANITIZE=address,undefined -DQDTEST_BUILD_BENCHMARKS=OFF
fi
cmake --build "$build" -j "$(nproc)"

# Stop at the first report, with a stack, and make UBSan reports fatal too.
export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
cd "$build"
ctest --output-on-failure -j "$(nproc)" -LE e2e
# The end-to-end run must exist: a pattern that matches nothing would pass silently.
matching() { ctest -N -L e2e -R "$1" | sed -n 's/^Total Tests: *//p'; }
if [ -z "$e2e" ]; then
    e2e="GoodUnitTest.CalibrationStation"
    [ "$(matching "$e2e")" != 0 ] || e2e="NoUnitEndsTheRunAtOpenDravlek"
fi
if [ "$(matching "$e2e")" = 0 ]; then
    echo "no end-to-end test matches $e2e" >&2
    exit 1
fi
ctest --output-on-failure -L e2e -R "$e2e"
