#!/usr/bin/env bash
# Cross-builds the Windows program with mingw-w64 and runs it under wine.
set -euo pipefail
source_dir=$1
build_dir=$2
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_WINDOWS_TESTS=ON \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build_dir" --target quorvel-messenger unit_tests_windows
exe="$build_dir/quorvel-messenger.exe"
test -s "$exe"

export WINEPREFIX="$build_dir/wineprefix" WINEDEBUG=-all
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
[ -d "$WINEPREFIX" ] || timeout 120 "$wine" wineboot -i >/dev/null 2>&1 || true

check() {  # expected status, expected stdout, expected stderr substring, args...
  local want_status=$1 want_out=$2 want_err=$3
  shift 3
  set +e
  out=$(timeout 60 "$wine" "$exe" "$@" 2>"$build_dir/stderr.txt" | tr -d '\r')
  status=${PIPESTATUS[0]}
  set -e
  err=$(tr -d '\r' <"$build_dir/stderr.txt")
  if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ] || [[ "$err" != *"$want_err"* ]]; then
    echo "FAIL: $* -> status $status, stdout [$out], stderr [$err]" >&2
    exit 1
  fi
  echo "ok: $*"
}

check 0 "" "Lokale Adresse statt Browserstart anzeigen" -h
check 2 "" "flag provided but not defined: -nope" -nope
# Wine keeps no access lists, so a correct profile check refuses the profile.
check 0 "Geräteschlüssel im privaten Profil nicht verfügbar." "" -headless

# The platform-neutral unit tests, Windows sockets and the SSH engine among
# them, as a Windows program.
timeout 600 "$wine" "$build_dir/tests/windows/unit_tests_windows.exe" --gtest_brief=1
echo "ok: unit tests under wine"
