#!/usr/bin/env bash
# Builds everything and runs the unit and end-to-end tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"
cd "$root/build"
status=0
ctest --output-on-failure -j "$(nproc)" "$@" || status=$?
# The test server's PostgreSQL cases need a PostgreSQL server (CI starts one).
if [ -z "${QDTS_TEST_PGHOST:-}" ]; then
    echo "note: no PostgreSQL server given (QDTS_TEST_PGHOST unset): the test server's" \
        "PostgreSQL cases were skipped; qdts/README.md (Tests) says how to run them"
fi
exit "$status"
