#!/bin/sh
# One bounded run of a fuzz target, as CTest starts it:
#   run_fuzzer.sh FUZZER SECONDS ARTIFACT_PREFIX CORPUS SEEDS -- [libFuzzer options]
# QUORVEL_FUZZ_SECONDS, when set, replaces SECONDS (for long runs). New inputs
# go into CORPUS, which stays in the build folder for the next run; a crash
# is written under ARTIFACT_PREFIX and fails the test.
#
# One input that runs longer than QUORVEL_FUZZ_UNIT_SECONDS (60 by default)
# counts as a hang. Every input ends within a few seconds when the machine
# is idle; the margin is for a machine that other work stalls.
set -eu
fuzzer=$1 seconds=$2 artifacts=$3 corpus=$4 seeds=$5
shift 5
[ "${1:-}" = "--" ] && shift
seconds=${QUORVEL_FUZZ_SECONDS:-$seconds}
unit_seconds=${QUORVEL_FUZZ_UNIT_SECONDS:-60}
# Crash reports with file and line when a symbolizer is installed.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for symbolizer in /usr/lib/llvm-16/bin/llvm-symbolizer /usr/bin/llvm-symbolizer; do
    if [ -x "$symbolizer" ]; then
      export ASAN_SYMBOLIZER_PATH="$symbolizer"
      break
    fi
  done
fi
mkdir -p "$corpus"
exec "$fuzzer" -max_total_time="$seconds" -timeout="$unit_seconds" -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts" "$@" "$corpus" "$seeds"
