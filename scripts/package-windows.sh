#!/usr/bin/env bash
# Builds the Windows station and packs the release for the bench PC:
# qdtest-windows.zip with the three programs, an example QDTestK5.cfg, the bench
# PC's README, the operator's error table, the bench-PC part of the set-up guide
# and BUILD-INFO.txt (version, server address, device library, every file).
# QDTEST_SERVER_ADDRESS sets the test server's address built in (default
# 127.0.0.1); a changed address reconfigures the Windows build.
# QDTEST_DEVICE_LIBRARY=DIR builds against the maker's library in DIR
# (build-windows-devlib/); the package then carries no device library: the
# maker's installer provides DravlekM.dll.
#   [QDTEST_SERVER_ADDRESS=a.b.c.d] [QDTEST_DEVICE_LIBRARY=DIR] bash scripts/package-windows.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-windows"
[ -n "${QDTEST_DEVICE_LIBRARY:-}" ] && out="$root/build-windows-devlib"
address="${QDTEST_SERVER_ADDRESS:-127.0.0.1}"
programs=(qdtest-functional qdtest-calibration qdtest-k6)
bash "$root/scripts/build-windows.sh" "${programs[@]}"
if [ "$(sed -n 's/^QDTEST_SERVER_ADDRESS:STRING=//p' "$out/CMakeCache.txt")" != "$address" ]; then
    cmake "$out" -DQDTEST_SERVER_ADDRESS="$address" >/dev/null
    cmake --build "$out" -j "$(nproc)" --target "${programs[@]}"
fi

# What the programs reach the unit through, for the README and BUILD-INFO.txt.
if [ -n "${QDTEST_DEVICE_LIBRARY:-}" ]; then
    library="the device maker's DravlekM library (DravlekM.dll, not in this package)"
    library_text="The programs use the device maker's DravlekM library: they need
DravlekM.dll, which the maker's driver installer puts on the PC (or copy
it beside the .exe files). Without it Windows does not start the program
and names the missing DravlekM.dll. The unit is reached on USB through the
maker's driver."
else
    library="the project's stand-in, built into the programs (Modbus/TCP; USB = the endpoint in QDM_USB_ENDPOINT)"
    library_text="The programs carry the project's device library stand-in, built in (no
DLL). It has no USB driver: its \"USB\" unit is the Modbus/TCP endpoint
named by the environment variable QDM_USB_ENDPOINT (host:port, e.g. a
Modbus/TCP gateway in front of the unit); unset, Open Dravlek reports
\"No Dravleks found (1227)\". A package for real units on USB is built
against the maker's library:
    QDTEST_DEVICE_LIBRARY=/path/to/maker/sdk bash scripts/package-windows.sh"
fi

stage="$out/package/qdtest-windows"
rm -rf "$out/package"
mkdir -p "$stage"
crlf() { sed 's/$/\r/'; }  # the bench PC's editors expect CR LF
for p in "${programs[@]}"; do cp "$out/$p.exe" "$stage/"; done
crlf <"$root/packaging/QDTestK5.cfg" >"$stage/QDTestK5.cfg"
awk -v text="$library_text" '$0 == "@DEVICE_LIBRARY@" { print text; next } { print }' \
    "$root/packaging/README-bench-pc.txt" | crlf >"$stage/README-bench-pc.txt"
crlf <"$root/docs/operator-errors.md" >"$stage/operator-errors.txt"
# The set-up guide's parts that concern a Windows bench PC.
awk '/^## / { keep = ($0 ~ /^## (Installing|The working|The meter|The unit|The test server|Running the station|What the operator)/); skip = 0 }
     /^### / { skip = ($0 ~ /^### (Linux|Using the maker)/) }
     keep && !skip' "$root/docs/station-setup.md" | crlf >"$stage/station-setup.txt"
{
    echo "QDTest for Windows (x86-64), built $(date -u +%Y-%m-%d)"
    echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    echo "test server: $address, port 5001"
    echo "device library: $library"
    echo "files:"
    (cd "$stage" && for f in *; do printf '  %-24s %9d bytes\n' "$f" "$(stat -c %s "$f")"; done)
    echo "  BUILD-INFO.txt           this file"
} | crlf >"$out/package/BUILD-INFO.txt"
mv "$out/package/BUILD-INFO.txt" "$stage/"
rm -f "$out/qdtest-windows.zip"
(cd "$out/package" && zip -q -r -X "$out/qdtest-windows.zip" qdtest-windows)
echo "$out/qdtest-windows.zip"
unzip -l "$out/qdtest-windows.zip"
