#!/usr/bin/env bash
# Cross-builds the Linux ARM64 program and its unit tests with Debian's
# aarch64 toolchain, with the settings of the native build (an initial cache).
set -euo pipefail
source_dir=$1
build_dir=$2
settings=$3
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_ARM64_TESTS=ON -C "$settings" \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/aarch64-linux-gnu.cmake" >/dev/null
cmake --build "$build_dir" --target quorvel-messenger unit_tests_arm64
test -s "$build_dir/quorvel-messenger"
test -s "$build_dir/unit_tests_arm64"
