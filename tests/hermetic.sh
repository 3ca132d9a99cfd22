#!/usr/bin/env bash
# Runs one test with its own HOME, XDG folders, TMPDIR and platform root, removed afterwards.
set -u
root=$(mktemp -d "${TMPDIR:-/tmp}/ternvik-test.XXXXXX")
mkdir -p "$root/home" "$root/config" "$root/data" "$root/tmp" "$root/platform"
mkdir -m 0700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data"
export XDG_RUNTIME_DIR="$root/runtime" TMPDIR="$root/tmp" TERNVIK_PLATFORM_DIR="$root/platform"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export TERNVIK_TEST_ROOT="$root"
# Leak checks of sanitizer builds: Qt's offscreen platform and libdbus never free some objects.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$(dirname "$(readlink -f "$0")")/support/lsan-qt-offscreen.supp:fast_unwind_on_malloc=0}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$(dirname "$(readlink -f "$0")")/support/tsan-qt.supp}"
"$@"
rc=$?
if [ "${TERNVIK_KEEP_TEST_ROOT:-}" = "" ]; then rm -rf "$root"; else echo "kept $root" >&2; fi
exit $rc
