#!/usr/bin/env bash
# Sets up the machine, builds everything in build/ and runs every test. Exits non-zero on any
# failure. Extra arguments go to ctest (for example -L unit or -R httpserver).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
bash scripts/build.sh
cd build
ctest --output-on-failure --timeout 900 "$@"
