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

# One token, 20 key pairs, each with a certificate (CKA_ID shared with its key pair).
softhsm2-util --init-token --free --label Bench --so-pin 87654321 --pin 1234 >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Bench CA" -days 30 \
    -keyout "$root/certs/ca.key" -out "$root/certs/ca.crt" 2>/dev/null
p11() { pkcs11-tool --module "$module" --token-label Bench --login --pin 1234 "$@" >/dev/null 2>&1; }
for i in $(seq -w 1 20); do
    p11 --keypairgen --key-type EC:prime256v1 --id "$i"
    pkcs11-tool --module "$module" --token-label Bench --read-object --type pubkey --id "$i" \
        -o "$root/certs/$i.pub.der" >/dev/null 2>&1
    openssl pkey -pubin -inform DER -in "$root/certs/$i.pub.der" -out "$root/certs/$i.pub"
    openssl req -new -newkey rsa:2048 -nodes -keyout "$root/certs/$i.throw" -subj "/CN=Bench $i" \
        -out "$root/certs/$i.csr" 2>/dev/null
    openssl x509 -req -in "$root/certs/$i.csr" -CA "$root/certs/ca.crt" -CAkey "$root/certs/ca.key" \
        -force_pubkey "$root/certs/$i.pub" -days 30 -outform DER -out "$root/certs/$i.der" 2>/dev/null
    p11 --write-object "$root/certs/$i.der" --type cert --id "$i"
done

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
