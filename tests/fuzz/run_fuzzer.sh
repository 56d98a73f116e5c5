#!/bin/sh
# One bounded run of a fuzz target, as CTest starts it:
#   run_fuzzer.sh FUZZER SECONDS ARTIFACT_PREFIX CORPUS SEEDS -- [libFuzzer options]
# QUORVEL_FUZZ_SECONDS, when set, replaces SECONDS (for long runs). New inputs
# go into CORPUS, which stays in the build folder for the next run; a crash
# is written under ARTIFACT_PREFIX and fails the test.
set -eu
fuzzer=$1 seconds=$2 artifacts=$3 corpus=$4 seeds=$5
shift 5
[ "${1:-}" = "--" ] && shift
seconds=${QUORVEL_FUZZ_SECONDS:-$seconds}
mkdir -p "$corpus"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts" "$@" "$corpus" "$seeds"
