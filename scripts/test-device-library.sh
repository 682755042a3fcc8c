#!/usr/bin/env bash
# Builds and tests the station through QDTEST_DEVICE_LIBRARY, the setting that
# takes the maker's device library, with the stand-in itself built as a shared
# library in the maker's folder shape (target dravlekm-sdk: QDM.h and the
# library). Linux: the station programs and the device-library tests against
# libDravlekM.so (build-devlib/), then end-to-end runs of those programs.
# Windows: DravlekM.dll with its import library, the three .exe linked to it
# (build-windows-devlib/), end-to-end runs under wine with the DLL beside them,
# and one run without it, which Windows refuses to start.
# The end-to-end runs bind the test server's fixed port 5001: they run in a
# network namespace of their own where one can be made.
#   bash scripts/test-device-library.sh [linux|windows]   (default: both)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
which="${1:-both}"
start=$(date +%s)
programs=(qdtest-functional qdtest-calibration qdtest-k6)
# Each of the three programs once, and a run without a unit.
e2e_filter='GoodUnitTest.FunctionalStationPassesACalibratedUnit:K6StationTest.CalibratesAGoodUnit:BenchRunTest.NoUnit*'
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

# The native bench and end-to-end runner, and the stand-in in the maker's shape.
bash "$root/scripts/build.sh" qdtest_e2e_tests dravlekm-sdk
e2e="$root/build/e2e/qdtest_e2e_tests"

# No copy of the stand-in may be in a program built against the library.
check_no_standin() {
    if grep -q ' qdm::' <<<"$(nm -C "$1")"; then
        echo "$1 carries the stand-in's code" >&2
        exit 1
    fi
}

if [ "$which" != windows ]; then
    out="$root/build-devlib"
    cmake -S "$root" -B "$out" "${generator[@]}" -DQDTEST_WERROR=ON -DQDTEST_BUILD_BENCHMARKS=OFF \
        -DQDTEST_DEVICE_LIBRARY="$root/build/dravlekm-sdk" >/dev/null
    cmake --build "$out" -j "$(nproc)" --target "${programs[@]}" qdtest_device_library_tests
    for p in "${programs[@]}"; do
        grep -q 'NEEDED.*libDravlekM\.so' <<<"$(readelf -d "$out/$p")" || {
            echo "$p does not load libDravlekM.so" >&2
            exit 1
        }
        check_no_standin "$out/$p"
    done
    "$out/qdtest_device_library_tests" --gtest_brief=1
    QDTEST_STATION_DIR="$out" QDTEST_TIME_SCALE=50 "$e2e" --gtest_brief=1 --gtest_filter="$e2e_filter"
    echo "device library on Linux: $(($(date +%s) - start)) s"
fi

if [ "$which" != linux ]; then
    bash "$root/scripts/setup-windows.sh"
    sdk_build="$root/build-windows-sdk"
    cmake -S "$root" -B "$sdk_build" "${generator[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DQDTEST_WERROR=ON \
        -DQDTEST_BUILD_TESTS=OFF -DQDTEST_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$sdk_build" -j "$(nproc)" --target dravlekm-sdk
    sdk="$sdk_build/dravlekm-sdk"
    # The DLL exports exactly the twelve operations, by their plain C names.
    exports=$(x86_64-w64-mingw32-objdump -p "$sdk/DravlekM.dll" |
        sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\]/ && !/Table/ {print $NF}' | sort)
    expected=$(sed -n 's/^    \(QDM_[A-Za-z]*\)$/\1/p' "$root/dravlekm/DravlekM.def" | sort)
    if [ "$exports" != "$expected" ]; then
        printf 'DravlekM.dll exports:\n%s\nexpected:\n%s\n' "$exports" "$expected" >&2
        exit 1
    fi
    QDTEST_DEVICE_LIBRARY="$sdk" bash "$root/scripts/build-windows.sh" "${programs[@]}"
    out="$root/build-windows-devlib"
    for p in "${programs[@]}"; do
        grep -q 'DLL Name: DravlekM.dll' <<<"$(x86_64-w64-mingw32-objdump -p "$out/$p.exe")" || {
            echo "$p.exe does not import DravlekM.dll" >&2
            exit 1
        }
        check_no_standin "$out/$p.exe"
    done
    echo "Windows builds against DravlekM.dll: $(($(date +%s) - start)) s"
    # shellcheck source=scripts/lib/wine-prefix.sh
    source "$root/scripts/lib/wine-prefix.sh"
    # Time scale 5 under wine: at 10 (scripts/test-windows.sh explains why not 50) a
    # loaded machine let the unit's stream buffer overflow (1239) in the Ethernet test.
    QDTEST_STATION_DIR="$out" QDTEST_STATION_LAUNCHER="$root/scripts/lib/wine-station.sh" \
        QDTEST_TIME_SCALE=5 wine_e2e "$e2e" --gtest_brief=1 --gtest_filter="$e2e_filter"
    # Without the DLL the loader refuses the program before it prints anything;
    # wine's loader says why on its "module" channel.
    mv "$out/DravlekM.dll" "$out/DravlekM.dll.away"
    set +e
    message=$(cd "$out" && WINEDEBUG=err+module wine qdtest-functional.exe </dev/null 2>&1)
    status=$?
    set -e
    mv "$out/DravlekM.dll.away" "$out/DravlekM.dll"
    printf 'without DravlekM.dll (exit status %s):\n%s\n' "$status" "$message"
    if [ "$status" = 0 ] || ! grep -qi 'DravlekM.dll' <<<"$message"; then
        echo "the run without DravlekM.dll did not fail naming the DLL" >&2
        exit 1
    fi
    echo "device library under wine: $(($(date +%s) - start)) s"
fi
