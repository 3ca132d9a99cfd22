#!/usr/bin/env bash
# Runs a window test under the weston compositor, once as a native Wayland client
# (QT_QPA_PLATFORM=wayland) and once as an X client of weston's XWayland server (xcb).
# Weston runs in an Xvfb display of its own through its X11 backend: its headless backend has no
# seat, so no window would ever get the keyboard there. The test types into weston's window on
# that display (INPUT_DISPLAY), which weston delivers to the client it gave the keyboard.
# Usage: weston_front.sh TEST_BINARY [TEST ARGUMENTS...]; exits 77 (skipped) without weston.
set -euo pipefail
command -v weston >/dev/null && command -v Xwayland >/dev/null || {
    echo "weston or Xwayland is not installed"
    exit 77
}
work=$(mktemp -d "${TMPDIR:-/tmp}/weston-front.XXXXXX")
runtime="$work/runtime"
mkdir -m 0700 "$runtime"
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[$i]}" 2>/dev/null || true
        wait "${pids[$i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
input_display=":$(head -n1 "$work/display")"

XDG_RUNTIME_DIR="$runtime" DISPLAY="$input_display" weston --backend=x11-backend.so --use-pixman \
    --width=1200 --height=850 --xwayland --socket=wayland-ternvik --idle-time=0 \
    --log="$work/weston.log" &
pids+=($!)
for _ in $(seq 200); do
    [ -S "$runtime/wayland-ternvik" ] && grep -q "listening on display" "$work/weston.log" && break
    sleep 0.05
done
xwayland_display=$(grep -o "listening on display :[0-9]*" "$work/weston.log" | grep -o ":[0-9]*" || true)
[ -n "$xwayland_display" ] || { echo "weston did not start"; cat "$work/weston.log"; exit 1; }

status=0
for platform in wayland xcb; do
    echo "=== QT_QPA_PLATFORM=$platform"
    XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY=wayland-ternvik DISPLAY="$xwayland_display" \
        INPUT_DISPLAY="$input_display" QT_QPA_PLATFORM="$platform" "$@" || status=1
done
[ "$status" -eq 0 ] || { echo "--- weston log"; cat "$work/weston.log"; }
exit "$status"
