#!/usr/bin/env bash
# /certificates with one SoftHSM2 token holding 20 certificates with their key pairs (read live from the
# token at every request) against the alive page, both with wrk over keep-alive TLS in the same run; and
# one request at a time (what a page waits for) against `pkcs11-tool --list-objects --type cert` of the
# same token as a whole process (loading the module too), the median of 15 runs, in the same run; and
# against the in-process scan of the module (bench/token_scan: loaded once, the median of 15 scans).
# Then the same one request at a time with two modules at once, SoftHSM2 and the test shim over a copy
# of SoftHSM2's library, against the sum of the two modules' in-process scans.
#   bench/tokens.sh [seconds per wrk run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
module=/usr/lib/softhsm/libsofthsm2.so
# shellcheck source=bench/service_env.sh
source bench/service_env.sh
scan_tool=${BUILD_DIR:-build}/bench/token_scan
shim=${BUILD_DIR:-build}/tests/tokenprovider/libtest_token_shim.so
for program in "$scan_tool" "$shim"; do
    [ -e "$program" ] || { echo "build token_scan and test_token_shim first ($program is missing)" >&2; exit 1; }
done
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

# Fails unless /certificates lists the 20 certificates.
expect_20() {
    local count
    count=$(curl -sk -X POST -d '{}' https://localhost:45678/certificates | grep -c "BEGIN CERTIFICATE" || true)
    [ "$count" -eq 20 ] || { echo "/certificates lists $count certificates, not 20" >&2; exit 1; }
}
# Prints the median milliseconds of 15 in-process scans of a module; fails unless they read 20
# certificates.
#   scan_median <module path>
scan_median() {
    local median count
    read -r median count < <("$scan_tool" "$1" 15) || true
    if [ "${count:-0}" -ne 20 ]; then
        echo "token_scan of $1 did not read the 20 certificates" >&2
        exit 1
    fi
    echo "$median"
}

start_service
expect_20
# The first listing makes the store folders that were missing.
settle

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
scan50=$(scan_median "$module")

printf 'alive page                  median %8.3f ms  p99 %8.3f ms  %6s req/s\n' "$alive50" "$alive99" "$alivers"
printf '/certificates (20 on token) median %8.3f ms  p99 %8.3f ms  %6s req/s\n' "$cmd50" "$cmd99" "$cmdrs"
printf 'ratio /certificates with a token of 20 : alive   median %.2f  p99 %.2f\n' \
    "$(echo "$cmd50 / $alive50" | bc -l)" "$(echo "$cmd99 / $alive99" | bc -l)"
printf '/certificates one at a time   median %8.3f ms  p99 %8.3f ms  %6s req/s\n' "$one50" "$one99" "$oners"
printf 'pkcs11-tool --list-objects --type cert, whole process: median %.3f ms of 15\n' "$tool50"
printf 'ratio /certificates one at a time : pkcs11-tool   median %.2f (aim: at most 0.65); load average: %s\n' \
    "$(echo "$one50 / $tool50" | bc -l)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'in-process scan of the module (token_scan): median %.3f ms of 15\n' "$scan50"
printf 'ratio /certificates one at a time : in-process scan   median %.2f\n' "$(echo "$one50 / $scan50" | bc -l)"

# Two modules at once: SoftHSM2 and the test shim over a copy of SoftHSM2's library (another path is
# another instance of the module; the same path would be the one instance already loaded). Both
# instances read the same $SOFTHSM2_CONF and so show the same token of 20 certificates; the service
# lists them once.
stop_service
cp "$module" "$root/softhsm2-copy.so"
: > "$root/shim.control"
export TOKEN_SHIM_REAL="$root/softhsm2-copy.so" TOKEN_SHIM_CONTROL="$root/shim.control"
shim=$(realpath "$shim")
export TERNVIK_PKCS11_MODULES="rtPKCS11.dll=$module;etpkcs11.dll=$shim"
start_service
expect_20
settle
read -r two50 two99 twors < <(run_wrk -s "$root/post.lua" -t 1 -c 1 https://localhost:45678/certificates)
direct50=$(scan_median "$module")
shim50=$(scan_median "$shim")
sum50=$(echo "$direct50 + $shim50" | bc -l)
printf '/certificates two modules one at a time   median %8.3f ms  p99 %8.3f ms  %6s req/s\n' "$two50" "$two99" "$twors"
printf 'in-process scans: SoftHSM2 %.3f ms + shim %.3f ms = %.3f ms (medians of 15)\n' "$direct50" "$shim50" "$sum50"
printf 'ratio /certificates with two modules : sum of in-process scans  median %.2f (aim: at most 1.3); load average: %s\n' \
    "$(echo "$two50 / $sum50" | bc -l)" "$(cut -d' ' -f1-3 /proc/loadavg)"
