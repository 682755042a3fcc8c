#!/usr/bin/env bash
# Builds the server's Debian package (scripts/package-server.sh) and checks it:
# its contents and fields, the systemd unit (systemd-analyze verify), the
# maintainer scripts (run against a scratch root with the system commands they
# call recorded), and the extracted programs started with the packaged
# settings, serving a station run on the simulated bench in a network
# namespace of its own. A few minutes; CI runs it (.ci/run).
#   bash scripts/test-server-package.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
missing=()
command -v systemd-analyze >/dev/null 2>&1 || missing+=(systemd)
command -v shellcheck >/dev/null 2>&1 || missing+=(shellcheck)
command -v unshare >/dev/null 2>&1 || missing+=(util-linux)
command -v ip >/dev/null 2>&1 || missing+=(iproute2)
bash "$root/scripts/lib/install_packages.sh" ${missing[@]+"${missing[@]}"}

work="$(mktemp -d /tmp/qdts-package-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...: runs the command, a failure is recorded
    local what="$1"
    shift
    if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
lacks() {  # lacks FILE ERE: no line of FILE matches
    ! grep -Eq "$2" "$1"
}
mode_is() {  # mode_is PATH MODE
    [ "$(stat -c %a "$1")" = "$2" ]
}

echo "== building the package"
deb="$(bash "$root/scripts/package-server.sh" "$work/out")"
[ -f "$deb" ] || { echo "no package was made" >&2; exit 1; }

echo "== contents"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort >"$work/contents"
cat >"$work/expected" <<'LIST'
-rw-r--r-- root/root ./etc/qdts/qdts.conf
-rw-r--r-- root/root ./lib/systemd/system/qdts-server.service
-rw-r--r-- root/root ./usr/share/doc/qdts-server/README.md
-rw-r--r-- root/root ./usr/share/doc/qdts-server/examples/qdts-alerts.yml
-rwxr-xr-x root/root ./usr/bin/qdts-admin
-rwxr-xr-x root/root ./usr/bin/qdts-server
LIST
check "the package holds the programs, the unit, the settings, the README and the alert rules, owned by root" \
    diff <(grep -v '^d' "$work/contents") <(sort "$work/expected")
dpkg-deb -e "$deb" "$work/control"
check "the settings are a conffile (an upgrade keeps them as edited)" \
    diff <(echo /etc/qdts/qdts.conf) "$work/control/conffiles"
depends="$(dpkg-deb -f "$deb" Depends)"
for needed in libsqlite3-0 libpq5 libssl3 adduser; do
    check "it depends on $needed" grep -q "$needed" <<<"$depends"
done
for script in postinst prerm postrm; do
    check "$script is executable" test -x "$work/control/$script"
    check "$script is clean under shellcheck" shellcheck "$work/control/$script"
done

echo "== the extracted programs and the unit"
tree="$work/root"
dpkg -x "$deb" "$tree"
version="$(dpkg-deb -f "$deb" Version)"
check "qdts-server --version says the package's version" \
    grep -q "^qdts-server $version\$" <("$tree/usr/bin/qdts-server" --version)
check "qdts-admin --version says the storage schema" \
    grep -q "^storage schema: [0-9]" <("$tree/usr/bin/qdts-admin" --version)
# The unit as installed, its program at the extracted path (verify checks it exists).
mkdir -p "$work/unit"
sed "s|/usr/bin/qdts-server|$tree/usr/bin/qdts-server|" \
    "$tree/lib/systemd/system/qdts-server.service" >"$work/unit/qdts-server.service"
# It warns of unknown keys without failing: any output is a finding. It needs
# the system's /run (a container may have none).
if [ -d /run ]; then
    verify="$(systemd-analyze verify --man=no "$work/unit/qdts-server.service" 2>&1)" ||
        verify+=" (failed)"
    check "systemd-analyze verify finds nothing${verify:+: $verify}" test -z "$verify"
else
    echo "NOT CHECKED: systemd-analyze verify (this machine has no /run)"
fi
unit="$tree/lib/systemd/system/qdts-server.service"
for line in User=qdts StateDirectory=qdts Restart=on-failure NoNewPrivileges=yes \
    ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
    "ExecStart=/usr/bin/qdts-server --config /etc/qdts/qdts.conf --data /var/lib/qdts"; do
    check "the unit says $line" grep -qxF "$line" "$unit"
done
check "the unit opens no writable path beside its data directory" \
    lacks "$unit" "^(ReadWritePaths|LogsDirectory|CacheDirectory|RuntimeDirectory)="
echo "systemd-analyze security: $(systemd-analyze security --offline=yes "$work/unit/qdts-server.service" 2>/dev/null |
    grep -o 'Overall exposure level.*' || echo 'not available')"

echo "== maintainer scripts, in a scratch root"
# The system commands they call are recorded, not run.
stubs="$work/stubs"
mkdir -p "$stubs"
for cmd in adduser chown chgrp systemctl; do
    # shellcheck disable=SC2016  # expanded by the stub
    printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$cmd" >"$stubs/$cmd"
done
# The user exists when the scratch root's marker says so.
# shellcheck disable=SC2016
printf '#!/bin/sh\n[ "$1 $2" = "passwd qdts" ] && [ -f "$DPKG_ROOT/user-exists" ]\n' >"$stubs/getent"
chmod +x "$stubs"/*
scratch="$work/scratch"
maint() {  # maint SCRIPT ARGS...: runs a maintainer script against the scratch root
    local script="$1"
    shift
    DPKG_ROOT="$scratch" CALLS="$work/calls" PATH="$stubs:$PATH" sh "$work/control/$script" "$@"
}
mkdir -p "$scratch/etc/qdts" "$scratch/run/systemd/system"
cp "$tree/etc/qdts/qdts.conf" "$scratch/etc/qdts/"
: >"$work/calls"
check "postinst configure (first install) succeeds" maint postinst configure ""
check "a first install creates the user qdts" grep -q '^adduser --system .* qdts$' "$work/calls"
check "a first install enables the service" \
    grep -qx "systemctl enable qdts-server.service" "$work/calls"
check "a first install does not start the service (the settings come first)" \
    lacks "$work/calls" "start"
check "the data directory is made, mode 0750" mode_is "$scratch/var/lib/qdts" 750
check "the data directory is owned by qdts" \
    grep -qx "chown qdts:qdts $scratch/var/lib/qdts" "$work/calls"
check "the settings are readable to root and the group qdts only" \
    mode_is "$scratch/etc/qdts/qdts.conf" 640
check "the settings' group is qdts" grep -q "^chgrp qdts " "$work/calls"
# An upgrade over a line's data and edited settings.
touch "$scratch/user-exists"
echo "stored data" >"$scratch/var/lib/qdts/qdts.sqlite"
echo "serials = 1-100" >>"$scratch/etc/qdts/qdts.conf"
cp -a "$scratch/var/lib/qdts" "$work/data-before"
cp "$scratch/etc/qdts/qdts.conf" "$work/conf-before"
: >"$work/calls"
check "prerm upgrade succeeds" maint prerm upgrade "$version"
check "postinst configure OLDVERSION succeeds" maint postinst configure 0.9.0
check "an upgrade creates no user" lacks "$work/calls" "^adduser"
check "an upgrade restarts the service only if it ran" \
    grep -qx "systemctl try-restart qdts-server.service" "$work/calls"
check "an upgrade keeps the data" diff -r "$work/data-before" "$scratch/var/lib/qdts"
check "an upgrade keeps the edited settings" diff "$work/conf-before" "$scratch/etc/qdts/qdts.conf"
: >"$work/calls"
check "prerm remove succeeds" maint prerm remove
check "prerm remove stops the service" grep -qx "systemctl stop qdts-server.service" "$work/calls"
check "postrm purge succeeds" maint postrm purge
check "postrm purge disables the service" grep -q "^systemctl disable" "$work/calls"
check "postrm purge keeps the data" diff -r "$work/data-before" "$scratch/var/lib/qdts"
if maint postinst frobnicate 2>/dev/null; then fail "postinst took an unknown action"; fi

echo "== the extracted server with the packaged settings serves a station run"
for program in qdtest-bench qdtest-calibration; do
    [ -x "$root/build/$program" ] || bash "$root/scripts/build.sh" qdtest-bench qdtest-calibration >&2
done
export tree work root
if unshare --net bash "$root/scripts/lib/server-package-run.sh"; then
    echo "ok: the packaged server served a station run"
else
    fail "the packaged server did not serve a station run (log: above)"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) of the server package failed" >&2
    exit 1
fi
echo "the server package passed every check"
