#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only loopback up, so
# that the programs under test can take their fixed ports; as a user other
# than root inside a user namespace of its own as well.
set -euo pipefail
flags=(-n)
[ "$(id -u)" -ne 0 ] && flags=(-r -n)
exec unshare "${flags[@]}" -- bash -c 'ip link set lo up && exec "$@"' in_namespace "$@"
