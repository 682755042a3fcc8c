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
[ -f /usr/include/modbus/modbus.h ] || missing+=(libmodbus-dev)
# The test server's storage and exports, and the PostgreSQL server its tests start.
[ -f /usr/include/sqlite3.h ] || missing+=(libsqlite3-dev)
[ -f /usr/include/postgresql/libpq-fe.h ] || missing+=(libpq-dev)
[ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
# The test server's dashboard (HTTP).
[ -f /usr/include/httplib.h ] || missing+=(libcpp-httplib-dev)
# Its password hashes, session ids and HTTPS; the openssl command makes the
# tests' certificates.
[ -f /usr/include/openssl/ssl.h ] || missing+=(libssl-dev)
command -v openssl >/dev/null 2>&1 || missing+=(openssl)
# The zone database: the server's local days and hours (setting timezone) and its tests.
[ -f /usr/share/zoneinfo/Europe/Berlin ] || missing+=(tzdata)
compgen -G '/usr/lib/postgresql/*/bin/initdb' >/dev/null || missing+=(postgresql)
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
# The check of the server's example alert rules (YAML).
python3 -c 'import yaml' >/dev/null 2>&1 || missing+=(python3-yaml)
# The chaos runs' test runs in a network namespace of its own.
command -v unshare >/dev/null 2>&1 || missing+=(util-linux)
command -v ip >/dev/null 2>&1 || missing+=(iproute2)
# The fuzz targets' input reader, for replaying their corpora as tests.
compgen -G '/usr/lib/llvm-*/lib/clang/*/include/fuzzer/FuzzedDataProvider.h' >/dev/null ||
    missing+=(libclang-rt-dev)

bash "$(dirname "$0")/lib/install_packages.sh" ${missing[@]+"${missing[@]}"}
