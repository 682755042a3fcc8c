#!/usr/bin/env bash
# Installs what the build needs when it is missing (Debian packages).
set -euo pipefail

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
# A plain Modbus/TCP client and server, the device-access benchmark's peer.
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
[ -f /usr/include/modbus/modbus.h ] || missing+=(libmodbus-dev)
# The fuzz targets' input reader, for replaying their corpora as tests.
compgen -G '/usr/lib/llvm-*/lib/clang/*/include/fuzzer/FuzzedDataProvider.h' >/dev/null ||
    missing+=(libclang-rt-dev)

bash "$(dirname "$0")/install_packages.sh" ${missing[@]+"${missing[@]}"}
