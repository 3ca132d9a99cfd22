#!/usr/bin/env bash
# Configures and builds the project with two parallel jobs.
#   scripts/build.sh [target...]      build everything, or only the named targets
# BUILD_DIR (default build) picks the folder, CMAKE_ARGS adds configure options for a new folder,
# for example BUILD_DIR=build-asan CMAKE_ARGS=-DTERNVIK_SANITIZE=address.
# A lock per folder keeps two builds from running in one folder at once.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
mkdir -p "$dir"
exec 9>"$dir/.build.lock"
flock 9
if [ ! -f "$dir/CMakeCache.txt" ]; then
    # shellcheck disable=SC2086
    cmake -S . -B "$dir" -G Ninja ${CMAKE_ARGS:-}
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j 2 "${targets[@]}"
