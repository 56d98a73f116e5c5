#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only loopback up, so
# that the programs under test can take their fixed ports (needs root).
set -euo pipefail
exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' in_namespace "$@"
