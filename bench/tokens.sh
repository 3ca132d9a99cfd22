#!/usr/bin/env bash
# /certificates with one SoftHSM2 token holding 20 certificates with their key pairs (read live from the
# token at every request) against the alive page, both with wrk over keep-alive TLS in the same run.
#   bench/tokens.sh [seconds per wrk run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
binary=${BUILD_DIR:-build}/src/app/TernvikSignService
[ -x "$binary" ] || { echo "build TernvikSignService first (scripts/build.sh TernvikSignService)" >&2; exit 1; }
binary=$(realpath "$binary")
module=/usr/lib/softhsm/libsofthsm2.so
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
mkdir -p "$root/home" "$root/config" "$root/data" "$root/tmp" "$root/platform" "$root/tokens" "$root/certs"
mkdir -m 0700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" XDG_RUNTIME_DIR="$root/runtime"
export TMPDIR="$root/tmp" TERNVIK_PLATFORM_DIR="$root/platform" QT_QPA_PLATFORM=offscreen
export SOFTHSM2_CONF="$root/softhsm2.conf" TERNVIK_PKCS11_MODULES="rtPKCS11.dll=$module"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$root/tokens" > "$SOFTHSM2_CONF"

# One token, 20 key pairs, each with a self-signed certificate (CKA_ID shared with its key pair).
softhsm2-util --init-token --free --label Bench --so-pin 87654321 --pin 1234 >/dev/null
python3 - "$module" "$root/certs" <<'PY'
import sys
sys.path.insert(0, "tests/tokenprovider")
import token_certs
for i in range(1, 21):
    token_certs.make(sys.argv[1], "Bench", "1234", "EC:prime256v1", "%02d" % i, sys.argv[2])
PY

"$binary" >/dev/null 2>&1 &
pid=$!
until (exec 3<>/dev/tcp/127.0.0.1/45678) 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "service ended early" >&2; exit 1; }
    sleep 0.01
done
count=$(curl -sk -X POST -d '{}' https://localhost:45678/certificates | grep -c "BEGIN CERTIFICATE" || true)
[ "$count" -eq 20 ] || { echo "/certificates lists $count certificates, not 20" >&2; exit 1; }

cat > "$root/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json; charset=utf-8"
LUA
# Prints "<median ms> <p99 ms> <requests/s>" of one wrk run.
run_wrk() {
    wrk -t 2 -c 4 -d "${duration}s" --latency "$@" | awk '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) } $1 == "Requests/sec:" { rps = $2 }
        END { printf "%.3f %.3f %.0f\n", p50, p99, rps }'
}
read -r alive50 alive99 alivers < <(run_wrk https://localhost:45678/)
read -r cmd50 cmd99 cmdrs < <(run_wrk -s "$root/post.lua" https://localhost:45678/certificates)

printf 'alive page                  median %8.3f ms  p99 %8.3f ms  %6s req/s\n' "$alive50" "$alive99" "$alivers"
printf '/certificates (20 on token) median %8.3f ms  p99 %8.3f ms  %6s req/s\n' "$cmd50" "$cmd99" "$cmdrs"
printf 'ratio /certificates with a token of 20 : alive   median %.2f  p99 %.2f\n' \
    "$(echo "$cmd50 / $alive50" | bc -l)" "$(echo "$cmd99 / $alive99" | bc -l)"
