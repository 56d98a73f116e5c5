#!/usr/bin/env bash
# Cross-builds the Windows programs of the tests with mingw-w64: the release
# program, the one with the stand-in security layer (pinned to the test
# mailbox server when its settings are given) and the unit tests, with the
# libsodium for Windows that the native build made (argument 5).
set -euo pipefail
source_dir=$1
build_dir=$2
mailbox_settings=${3:-}
mailbox_endpoint=${4:-}
sodium=${5:-$build_dir/libsodium-mingw}
# The native build's settings (argument 6), so that the release archives
# reuse these programs as they are.
settings=()
[ -n "${6:-}" ] && settings=(-C "$6")
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_WINDOWS_TESTS=ON "${settings[@]}" \
  -DQUORVEL_SODIUM_MINGW="$sodium" \
  -DQUORVEL_TEST_MAILBOX_SETTINGS="$mailbox_settings" -DQUORVEL_TEST_MAILBOX_ENDPOINT="$mailbox_endpoint" \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build_dir" --target quorvel-messenger quorvel-messenger-standin unit_tests_windows
test -s "$build_dir/quorvel-messenger.exe"
test -s "$build_dir/quorvel-messenger-standin.exe"
