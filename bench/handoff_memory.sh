#!/usr/bin/env bash
# Peak resident memory of the service for one large command body: a /certificates request with a
# body of SIZE MB through the hand-off, as the rise of the service's peak (VmHWM) over its resident
# memory before the request, in multiples of the body; the request's time is printed against
# `openssl dgst -sha256` over the same bytes in the same run.
#   bench/handoff_memory.sh [size in MB, default 100] [binary, default the build's]
# Run under the port lock: flock /tmp/port45678.lock bench/handoff_memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-100}
binary=$(realpath "${2:-${BUILD_DIR:-build}/src/app/TernvikSignService}")
[ -x "$binary" ] || { echo "build TernvikSignService first" >&2; exit 1; }
if python3 -c 'import socket; socket.create_connection(("127.0.0.1", 45678), 0.2).close()' 2>/dev/null; then
    echo "port 45678 is in use; stop the running service first" >&2
    exit 1
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/ternvik-bench.XXXXXX")
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/home" "$root/config" "$root/data" "$root/tmp" "$root/platform"
mkdir -m 0700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" XDG_RUNTIME_DIR="$root/runtime"
export TMPDIR="$root/tmp" TERNVIK_PLATFORM_DIR="$root/platform" QT_QPA_PLATFORM=offscreen

"$binary" >/dev/null 2>&1 &
pid=$!
until grep -qs "Server SUCCESSFULL started." "$root"/data/*/*/TernvikClient.log; do
    kill -0 "$pid" 2>/dev/null || { echo "service ended early" >&2; exit 1; }
    sleep 0.05
done
curl -sk https://127.0.0.1:45678/ >/dev/null

python3 -c "import os, sys; sys.stdout.buffer.write(os.urandom($size * 786432).hex().encode()[:$size * 1048576])" >"$root/body"
kb() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$pid/status"; }
before=$(kb VmRSS)
begin=$(date +%s.%N)
status=$(curl -sk -o /dev/null -w '%{http_code}' --data-binary @"$root/body" \
    -H 'Content-Type: application/json' https://127.0.0.1:45678/certificates)
end=$(date +%s.%N)
peak=$(kb VmHWM)
dgst_begin=$(date +%s.%N)
openssl dgst -sha256 "$root/body" >/dev/null
dgst_end=$(date +%s.%N)

echo "binary: $binary"
echo "HTTP status: $status"
awk -v b="$before" -v p="$peak" -v s="$size" -v t0="$begin" -v t1="$end" -v d0="$dgst_begin" -v d1="$dgst_end" 'BEGIN {
    printf "resident before: %.0f MB, peak: %.0f MB, rise: %.0f MB for a %d MB body (%.2f times the body)\n",
        b / 1024, p / 1024, (p - b) / 1024, s, (p - b) / 1024 / s
    printf "request %.2f s, openssl dgst -sha256 over the same bytes %.2f s (ratio %.1f)\n",
        t1 - t0, d1 - d0, (t1 - t0) / (d1 - d0)
}'
