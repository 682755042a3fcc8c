#!/usr/bin/env bash
# Checks that every layer links on its own with only the layers it declares:
# each layer is built as a shared library linked with --no-undefined (in
# build-layer-links/), so a function or object taken from a layer that the
# folder's CMakeLists.txt does not declare fails the link, naming the symbol.
# (Which folders a layer may include is checked by every build.)
#   bash scripts/check-layer-links.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-layer-links"
configure=(cmake -S "$root" -B "$build" -DQDTEST_LAYER_LINK_CHECK=ON -DQDTEST_BUILD_TESTS=OFF
           -DQDTEST_BUILD_BENCHMARKS=OFF -DQDTEST_WERROR=ON)
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    configure+=(-G Ninja)
fi
mkdir -p "$build"
"${configure[@]}" >"$build/configure.log" 2>&1 || {
    cat "$build/configure.log" >&2
    echo "configuring build-layer-links/ failed (the messages above are in its configure.log)" >&2
    exit 1
}
if ! cmake --build "$build" -j "$(nproc)" --target qdtest_layer_libraries; then
    echo "a layer does not link with only the layers it declares (undefined references above):" \
         "declare the layer it uses in its CMakeLists.txt, or move the code" >&2
    exit 1
fi
echo "every layer links with only the layers it declares"
