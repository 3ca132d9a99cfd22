#!/usr/bin/env bash
# Signs 2,000 Raw messages with one OpenSSLSigner per message (RSA-2048, encrypted PKCS#8 key), as one
# sign request does (logging into a file as the service does), and compares the rate with `openssl speed`'s RSA-2048 sign rate measured now.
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

# `openssl speed` divides by user CPU time, so the ratio uses the benchmark's user CPU time too; the
# wall-clock rate is printed as well (it drops when other work shares the cores).
reference=$(openssl speed -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ { print $6 }')
# The signer's log lines go to a log file through the service's logger, as in the service.
read -r scoped_wall scoped_cpu < <("$bin" "$work/key.pem" bench-secret "$count" --log "$work")
read -r unscoped_wall unscoped_cpu < <("$bin" "$work/key.pem" bench-secret "$count" --no-scope --log "$work")

echo "openssl speed rsa2048 sign/s (user CPU):        $reference"
echo "one request of $count messages, msg/s (user CPU): $scoped_cpu (wall clock: $scoped_wall)"
echo "key read for every message, msg/s (user CPU):   $unscoped_cpu (wall clock: $unscoped_wall)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v s="$scoped_cpu" -v u="$unscoped_cpu" -v r="$reference" 'BEGIN {
    printf "ratio one request / openssl speed:   %.2f (aim: at least 0.9)\n", s / r
    printf "ratio key read per message / openssl: %.2f\n", u / r
}'
