#!/usr/bin/env bash
# Builds the Debian package of the production test server:
#   bash scripts/package-server.sh [OUTDIR]
# Builds only qdts-server and qdts-admin (in build-server/; no station,
# simulator, tests or benchmarks) and writes
# OUTDIR/qdts-server_VERSION_ARCH.deb (default OUTDIR: build-server/) from the
# files in packaging/server/. Prints the package's path.
# QDTEST_SERVER_BUILD_DIR chooses another build directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QDTEST_SERVER_BUILD_DIR:-$root/build-server}"
out="${1:-$build}"
files="$root/packaging/server"

bash "$root/scripts/setup.sh"
missing=()
command -v dpkg-shlibdeps >/dev/null 2>&1 || missing+=(dpkg-dev)
bash "$root/scripts/lib/install_packages.sh" ${missing[@]+"${missing[@]}"}

configure=(cmake -S "$root" -B "$build" -DQDTEST_SERVER_ONLY=ON -DQDTEST_WERROR=ON)
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    configure+=(-G Ninja)
fi
mkdir -p "$build"
"${configure[@]}" >"$build/configure.log" 2>&1 || {
    cat "$build/configure.log" >&2
    exit 1
}
cmake --build "$build" -j "$(nproc)" --target qdts-server qdts-admin >&2

version="$("$build/qdts-server" --version | head -n 1 | cut -d ' ' -f 2)"
arch="$(dpkg --print-architecture)"
stage="$(mktemp -d /tmp/qdts-package.XXXXXX)"
trap 'rm -rf "$stage"' EXIT
pkg="$stage/root"
install -d -m 0755 "$pkg/DEBIAN"
for program in qdts-server qdts-admin; do
    install -D -m 0755 "$build/$program" "$pkg/usr/bin/$program"
    strip --strip-unneeded "$pkg/usr/bin/$program"
done
install -D -m 0644 "$files/qdts-server.service" "$pkg/lib/systemd/system/qdts-server.service"
install -D -m 0644 "$files/qdts.conf" "$pkg/etc/qdts/qdts.conf"
install -D -m 0644 "$root/qdts/README.md" "$pkg/usr/share/doc/qdts-server/README.md"
install -D -m 0644 "$files/qdts-alerts.yml" \
    "$pkg/usr/share/doc/qdts-server/examples/qdts-alerts.yml"
for script in postinst prerm postrm; do
    install -m 0755 "$files/$script" "$pkg/DEBIAN/$script"
done
echo /etc/qdts/qdts.conf >"$pkg/DEBIAN/conffiles"

# The shared libraries' packages, as the system's tool finds them.
mkdir -p "$stage/debian"
printf 'Source: qdts-server\n\nPackage: qdts-server\nArchitecture: any\n' >"$stage/debian/control"
depends="$(cd "$stage" && dpkg-shlibdeps -O "-e$pkg/usr/bin/qdts-server" \
    "-e$pkg/usr/bin/qdts-admin" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size="$(du -sk --exclude=DEBIAN "$pkg" | cut -f 1)"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@SIZE@/$size/" "$files/control.in" >"$pkg/DEBIAN/control"

# The same sources give the same package: file times from the last commit.
if SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null)"; then
    export SOURCE_DATE_EPOCH
fi
mkdir -p "$out"
deb="$out/qdts-server_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >&2
echo "$deb"
