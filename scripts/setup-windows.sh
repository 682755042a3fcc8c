#!/usr/bin/env bash
# Installs what the Windows build and its runs under wine need when missing
# (Debian packages): mingw-w64's C++ compiler with the posix thread model,
# wine (64-bit) and GoogleTest's source, which the build compiles with the
# cross compiler. About 1.1 GB installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null 2>&1 || missing+=(wine wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
command -v zip >/dev/null 2>&1 || missing+=(zip)
# --no-install-recommends: wine's recommendations (fonts, sound, 32-bit parts)
# are not needed for console programs and double the download.
if [ ${#missing[@]} -gt 0 ]; then
    QDTEST_APT_OPTIONS="--no-install-recommends" \
        bash "$root/scripts/lib/install_packages.sh" "${missing[@]}"
fi
