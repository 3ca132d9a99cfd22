#!/usr/bin/env bash
# Runs an X11 window test on its own Xvfb display.
# Usage: xvfb_front.sh TEST_BINARY [TEST ARGUMENTS...]
# WINDOW_MANAGER=openbox (for one) runs that window manager on the display first.
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/xvfb-front.XXXXXX")
xvfb_pid=
wm_pid=
cleanup() {
    if [ -n "$wm_pid" ]; then
        kill "$wm_pid" 2>/dev/null || true
        wait "$wm_pid" 2>/dev/null || true
    fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")" QT_QPA_PLATFORM=xcb
if [ -n "${WINDOW_MANAGER:-}" ]; then
    "$WINDOW_MANAGER" >"$work/wm.log" 2>&1 &
    wm_pid=$!
    # The window manager has taken the display once it owns the screen's manager selection.
    for _ in $(seq 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
        sleep 0.05
    done
fi
"$@"
