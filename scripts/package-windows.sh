#!/usr/bin/env bash
# Builds the Windows station and packs the release for the bench PC:
# build-windows/qdtest-windows.zip with the three programs, an example
# QDTestK5.cfg, the bench PC's README and BUILD-INFO.txt (version, server
# address). QDTEST_SERVER_ADDRESS sets the test server's address built in
# (default 127.0.0.1); a changed address reconfigures the Windows build.
#   [QDTEST_SERVER_ADDRESS=a.b.c.d] bash scripts/package-windows.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-windows"
address="${QDTEST_SERVER_ADDRESS:-127.0.0.1}"
programs=(qdtest-functional qdtest-calibration qdtest-k6)
bash "$root/scripts/build-windows.sh" "${programs[@]}"
if [ "$(sed -n 's/^QDTEST_SERVER_ADDRESS:STRING=//p' "$out/CMakeCache.txt")" != "$address" ]; then
    cmake "$out" -DQDTEST_SERVER_ADDRESS="$address" >/dev/null
    cmake --build "$out" -j "$(nproc)" --target "${programs[@]}"
fi

stage="$out/package/qdtest-windows"
rm -rf "$out/package"
mkdir -p "$stage"
for p in "${programs[@]}"; do cp "$out/$p.exe" "$stage/"; done
cp "$root/packaging/QDTestK5.cfg" "$stage/"
# The bench PC's editors expect CR LF.
sed 's/$/\r/' "$root/packaging/README-bench-pc.txt" >"$stage/README-bench-pc.txt"
{
    echo "QDTest for Windows (x86-64), built $(date -u +%Y-%m-%d)"
    echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    echo "test server: $address, port 5001"
} | sed 's/$/\r/' >"$stage/BUILD-INFO.txt"
rm -f "$out/qdtest-windows.zip"
(cd "$out/package" && zip -q -r -X "$out/qdtest-windows.zip" qdtest-windows)
echo "$out/qdtest-windows.zip"
unzip -l "$out/qdtest-windows.zip"
