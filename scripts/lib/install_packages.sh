#!/usr/bin/env bash
# Installs the Debian packages named (as root, or through sudo); nothing when
# none are named. The other scripts decide what is missing and call this.
# QDTEST_APT_OPTIONS adds options to the install (e.g. --no-install-recommends).
#   bash scripts/lib/install_packages.sh PACKAGE...
set -euo pipefail
[ $# -gt 0 ] || exit 0
echo "Installing: $*"
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
$SUDO apt-get update -q
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q ${QDTEST_APT_OPTIONS:-} "$@"
