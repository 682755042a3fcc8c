#!/bin/sh
# Runs a command in a network namespace of its own with its loopback up: as
# root directly, otherwise as root of a user namespace of its own.
set -e
if [ "$(id -u)" = 0 ]; then
    exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec unshare --user --map-root-user --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
