#!/usr/bin/env bash
# Static analysis of the product's code (the station's layers, the simulated
# bench in sim/ and the test server in qdts/, with their unit tests):
# cppcheck (options below, suppressions in .cppcheck-suppressions) and
# clang-tidy (checks in .clang-tidy) on the normal build's
# compile_commands.json. Fails on any finding. The path-sensitive static
# analyzer (clang-analyzer-*) runs on the product's sources; on the unit tests
# the other checks run without it: through GoogleTest's macros it took a minute
# for one test file (station/reporting_test.cpp: 62 s, 4.4 s without it) and
# made the lint the longest step of CI.
#   bash scripts/lint.sh [FILE...]   (default: every source of those directories)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
dirs=(base platform dravlekm device run meter firmware calibration station k5 k6 sequencer sim qdts)

bash "$root/scripts/setup.sh"
missing=()
for tool in cppcheck clang-tidy; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
bash "$root/scripts/lib/install_packages.sh" ${missing[@]+"${missing[@]}"}

# The normal build's compile commands (configured when missing; nothing is built).
if [ ! -f build/compile_commands.json ]; then
    generator=()
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    cmake -S . -B build "${generator[@]}" -DQDTEST_WERROR=ON >/dev/null
fi

if [ $# -gt 0 ]; then
    files=("$@")
else
    # The Windows side of the platform seam (*_win32.cpp) is left out: the
    # Linux build has no compile commands and no Windows headers for it; the
    # mingw build compiles it with the same warnings as errors.
    mapfile -t files < <(find "${dirs[@]}" -maxdepth 1 -name '*.cpp' ! -name '*_win32.cpp' | sort)
fi

status=0
echo "cppcheck: ${#files[@]} files"
if ! cppcheck --std=c++17 --language=c++ -I . --library=googletest --library=posix \
    --enable=warning,performance,portability --inline-suppr \
    --suppressions-list=.cppcheck-suppressions --error-exitcode=1 --quiet \
    --template='{file}:{line}: {severity} ({id}): {message}' -j "$(nproc)" "${files[@]}"; then
    status=1
fi

echo "clang-tidy: ${#files[@]} files"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# One process per file, $(nproc) at a time; a file's findings are errors
# (WarningsAsErrors in .clang-tidy), so any failing process fails the lint.
tidy() { # FILE: the unit tests without the static analyzer
    case "$1" in
    *_test.cpp) clang-tidy -p build --quiet --checks='-clang-analyzer-*' "$1" ;;
    *) clang-tidy -p build --quiet "$1" ;;
    esac
}
export -f tidy
if ! printf '%s\n' "${files[@]}" |
    xargs -P "$(nproc)" -I{} bash -c 'tidy "$1"' _ {} >"$log" 2>&1; then
    grep -E ': (warning|error):' "$log" | sort -u || cat "$log"
    status=1
fi
[ "$status" = 0 ] && echo "lint: clean"
exit "$status"
