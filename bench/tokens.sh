#!/usr/bin/env bash
# /certificates with one SoftHSM2 token holding 20 certificates with their key pairs (read live from the
# token at every request) against the alive page, both with wrk over keep-alive TLS in the same run; and
# one request at a time (what a page waits for) against `pkcs11-tool --list-objects --type cert` of the
# same token as a whole process (loading the module too), the median of 15 runs, in the same run.
#   bench/tokens.sh [seconds per wrk run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
module=/usr/lib/softhsm/libsofthsm2.so
# shellcheck source=bench/service_env.sh
source bench/service_env.sh
mkdir -p "$root/tokens" "$root/certs"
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

start_service
count=$(curl -sk -X POST -d '{}' https://localhost:45678/certificates | grep -c "BEGIN CERTIFICATE" || true)
[ "$count" -eq 20 ] || { echo "/certificates lists $count certificates, not 20" >&2; exit 1; }

post_script "$root/post.lua" '{}'
read -r alive50 alive99 alivers < <(run_wrk https://localhost:45678/)
read -r cmd50 cmd99 cmdrs < <(run_wrk -s "$root/post.lua" https://localhost:45678/certificates)

tool_runs=()
for _ in $(seq 15); do
    begin=$(date +%s.%N)
    pkcs11-tool --module "$module" --list-objects --type cert >/dev/null 2>&1
    end=$(date +%s.%N)
    tool_runs+=("$(echo "($end - $begin) * 1000" | bc -l)")
done
tool50=$(printf '%s\n' "${tool_runs[@]}" | median)
read -r one50 one99 oners < <(run_wrk -s "$root/post.lua" -t 1 -c 1 https://localhost:45678/certificates)

printf 'alive page                  median %8.3f ms  p99 %8.3f ms  %6s req/s\n' "$alive50" "$alive99" "$alivers"
printf '/certificates (20 on token) median %8.3f ms  p99 %8.3f ms  %6s req/s\n' "$cmd50" "$cmd99" "$cmdrs"
printf 'ratio /certificates with a token of 20 : alive   median %.2f  p99 %.2f\n' \
    "$(echo "$cmd50 / $alive50" | bc -l)" "$(echo "$cmd99 / $alive99" | bc -l)"
printf '/certificates one at a time   median %8.3f ms  p99 %8.3f ms  %6s req/s\n' "$one50" "$one99" "$oners"
printf 'pkcs11-tool --list-objects --type cert, whole process: median %.3f ms of 15\n' "$tool50"
printf 'ratio /certificates one at a time : pkcs11-tool   median %.2f (aim: at most 0.65); load average: %s\n' \
    "$(echo "$one50 / $tool50" | bc -l)" "$(cut -d' ' -f1-3 /proc/loadavg)"
