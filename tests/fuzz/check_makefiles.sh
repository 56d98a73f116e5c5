#!/bin/sh
# Configures this source folder with CMake's default generator (Unix
# Makefiles) and counts the targets whose rules make the fuzz archive and
# compile its objects:
#   check_makefiles.sh SOURCE_DIR SCRATCH_DIR
# It must be one. A rule that several targets carry runs once in each of
# them, in parallel under make -j, and a link then reads a half-written
# archive.
set -eu
source=$1 scratch=$2
rm -rf "$scratch"
cmake -S "$source" -B "$scratch" -G "Unix Makefiles" >/dev/null 2>&1
rules=$scratch/tests/fuzz/CMakeFiles
archives=$(grep -l ' qcs .*libquorvel-fuzz\.a' "$rules"/*/build.make | wc -l)
compiles=$(grep -l 'clang++-16 .* -c .*/src/core/json\.cpp ' "$rules"/*/build.make | wc -l)
rm -rf "$scratch"
echo "targets that make the archive: $archives, that compile src/core/json.cpp: $compiles"
[ "$archives" -eq 1 ] && [ "$compiles" -eq 1 ]
