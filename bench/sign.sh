#!/usr/bin/env bash
# Signs 2,000 Raw messages with one OpenSSLSigner per message (RSA-2048, encrypted PKCS#8 key), as one
# sign request does, and compares the rate with `openssl speed`'s RSA-2048 sign rate measured now.
#   bench/sign.sh [count]
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-2000}
scripts/build.sh sign_bench >/dev/null
bin=${BUILD_DIR:-build}/bench/sign_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/plain.key" 2>/dev/null
openssl pkcs8 -topk8 -in "$work/plain.key" -out "$work/key.pem" -passout pass:bench-secret
rm "$work/plain.key"

reference=$(openssl speed -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ { print $6 }')
scoped=$("$bin" "$work/key.pem" bench-secret "$count")
unscoped=$("$bin" "$work/key.pem" bench-secret "$count" --no-scope)

echo "openssl speed rsa2048 sign/s:       $reference"
echo "messages/s, one request (scoped):   $scoped"
echo "messages/s, key read per message:   $unscoped"
awk -v s="$scoped" -v u="$unscoped" -v r="$reference" 'BEGIN {
    printf "ratio (one request / openssl):    %.2f\n", s / r
    printf "ratio (key read per message):     %.2f\n", u / r
}'
