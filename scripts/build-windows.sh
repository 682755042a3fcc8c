#!/usr/bin/env bash
# Cross-builds the station for 64-bit Windows into build-windows/ (warnings are
# errors): qdtest-functional.exe, qdtest-calibration.exe and qdtest-k6.exe,
# linked statically with the device library stand-in (no DLLs needed), and the
# unit tests, with GoogleTest compiled from Debian's source by the same toolchain.
# With QDTEST_DEVICE_LIBRARY=DIR (the maker's library: QDM.h, DravlekM.lib or
# libDravlekM.dll.a, DravlekM.dll) the programs go to build-windows-devlib/,
# linked to DravlekM.dll, which is copied beside them; no unit tests there.
#   [QDTEST_DEVICE_LIBRARY=DIR] bash scripts/build-windows.sh [TARGET...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup-windows.sh"
out="$root/build-windows"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if command -v ccache >/dev/null 2>&1; then
    export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
    export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
fi

targets=()
for t in "$@"; do targets+=(--target "$t"); done
if [ -n "${QDTEST_DEVICE_LIBRARY:-}" ]; then
    out="$root/build-windows-devlib"
    cmake -S "$root" -B "$out" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DQDTEST_WERROR=ON -DQDTEST_BUILD_BENCHMARKS=OFF -DQDTEST_BUILD_TESTS=OFF \
        -DQDTEST_DEVICE_LIBRARY="$(cd "$QDTEST_DEVICE_LIBRARY" && pwd)" >/dev/null
    cmake --build "$out" -j "$(nproc)" ${targets[@]+"${targets[@]}"}
    exit 0
fi

gtest="$out/googletest"
if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$gtest/build" "${generator[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$gtest/install" -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$gtest/build" -j "$(nproc)"
    cmake --install "$gtest/build" >/dev/null
fi

if [ ! -f "$out/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$out" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DQDTEST_WERROR=ON -DQDTEST_BUILD_BENCHMARKS=OFF \
        -DGTest_DIR="$gtest/install/lib/cmake/GTest"
fi
cmake --build "$out" -j "$(nproc)" ${targets[@]+"${targets[@]}"}
