#!/usr/bin/env bash
# Builds the station and runs one station program in the terminal.
#   --functional   run qdtest-functional (the default for now)
#   --calibration  run qdtest-calibration
#   --fast         shorten every wait 50 times (QDTEST_TIME_SCALE=50)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program=qdtest-functional
for arg in "$@"; do
    case "$arg" in
        --functional) program=qdtest-functional ;;
        --calibration) program=qdtest-calibration ;;
        --fast) export QDTEST_TIME_SCALE=50 ;;
        *) echo "unknown option: $arg" >&2; exit 2 ;;
    esac
done
bash "$root/scripts/build.sh" >/dev/null
mkdir -p "$root/build/station-run"
cd "$root/build/station-run"
"$root/build/$program"
echo
