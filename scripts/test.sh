#!/usr/bin/env bash
# Builds everything and runs the unit and end-to-end tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"
cd "$root/build"
status=0
failed="Testing/Temporary/LastTestsFailed.log"
rm -f "$failed"
ctest --output-on-failure -j "$(nproc)" "$@" || status=$?
# The end-to-end runs keep real time limits, shortened 50 times; on a machine
# busy with other work a meter or device reply can miss one. Failed tests are
# run once more, one at a time: a fault fails again, and a test that passes the
# second time is named, so that it is looked at rather than forgotten.
if [ "$status" != 0 ] && [ -s "$failed" ]; then
    echo "== run again, one at a time:"
    sed 's/^[0-9]*:/    /' "$failed"
    retried="$(sed 's/^[0-9]*:/    /' "$failed")"
    if ctest --output-on-failure --rerun-failed "$@"; then
        echo "WARNING: these tests failed once and passed when run again (time limits on a" \
            "busy machine?):"
        echo "$retried"
        status=0
    fi
fi
# The test server's PostgreSQL cases need a PostgreSQL server (CI starts one).
if [ -z "${QDTS_TEST_PGHOST:-}" ]; then
    echo "note: no PostgreSQL server given (QDTS_TEST_PGHOST unset): the test server's" \
        "PostgreSQL cases were skipped; qdts/README.md (Tests) says how to run them"
fi
exit "$status"
