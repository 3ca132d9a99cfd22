#!/usr/bin/env bash
# Fails when a tracked C++ file differs from clang-format's output, and names the files.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || bash scripts/setup.sh
drift=$(git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run 2>&1 | grep -oE '^[^: ]+\.(cpp|h):[0-9]+:[0-9]+: ' | cut -d: -f1 | sort -u || true)
if [ -n "$drift" ]; then
    echo "check-format: these files differ from clang-format's output:" >&2
    echo "$drift" >&2
    exit 1
fi
echo "check-format: every tracked C++ file is formatted"
