#!/usr/bin/env bash
# The browser API under load: /certificates (a command through the hand-off to the GUI thread) against
# the alive page (answered on the connection thread), both with wrk over keep-alive TLS in the same run,
# with a registered key-file certificate and no token module; the system calls of the whole service per
# round trip of each (strace -f -c over 20 requests on one keep-alive connection); the three one request
# at a time; and the time from start to listening with a stored server pair against the time with
# generation of a new authority and pair.
#   bench/api.sh [seconds per wrk run, default 10] [rounds, default 3]
# Each round runs the three wrk runs one after the other; the medians printed are the medians of the rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
rounds=${2:-3}
# shellcheck source=bench/service_env.sh
source bench/service_env.sh

# A registered key-file certificate for /certificates to list.
register_bench_signer

start_service
generation=$elapsed
stop_service
times=()
for _ in 1 2 3 4 5; do start_service; times+=("$elapsed"); stop_service; done
stored=$(printf '%s\n' "${times[@]}" | median)

start_service
listed=$(curl -sk -X POST -d '{}' https://localhost:45678/certificates)
grep -q "BEGIN CERTIFICATE" <<<"$listed" || { echo "/certificates lists no certificate: $listed" >&2; exit 1; }
# The first listing makes the store folders that were missing.
settle

post_script "$root/post.lua" '{}'
post_script "$root/refused.lua" '{"data":[1]}'
a50=() a99=() ars=() c50=() c99=() crs=() h50=() h99=() hrs=()
for _ in $(seq "$rounds"); do
    read -r v50 v99 vrs < <(run_wrk https://localhost:45678/)
    a50+=("$v50") a99+=("$v99") ars+=("$vrs")
    read -r v50 v99 vrs < <(run_wrk -s "$root/post.lua" https://localhost:45678/certificates)
    c50+=("$v50") c99+=("$v99") crs+=("$vrs")
    # The hand-off alone: a sign request refused at once for its malformed item (answered 500).
    read -r v50 v99 vrs < <(run_wrk -s "$root/refused.lua" https://localhost:45678/sign)
    h50+=("$v50") h99+=("$v99") hrs+=("$vrs")
done
of() { printf '%s\n' "$@" | median; }
alive50=$(of "${a50[@]}") alive99=$(of "${a99[@]}") alivers=$(of "${ars[@]}")
cmd50=$(of "${c50[@]}") cmd99=$(of "${c99[@]}") cmdrs=$(of "${crs[@]}")
hand50=$(of "${h50[@]}") hand99=$(of "${h99[@]}") handrs=$(of "${hrs[@]}")
# One request at a time (what a page waits for): here the GUI thread never has a queue.
read -r alone_alive50 _ _ < <(run_wrk -t 1 -c 1 https://localhost:45678/)
read -r alone_cmd50 _ _ < <(run_wrk -s "$root/post.lua" -t 1 -c 1 https://localhost:45678/certificates)
read -r alone_hand50 _ _ < <(run_wrk -s "$root/refused.lua" -t 1 -c 1 https://localhost:45678/sign)
echo "rounds: $rounds; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "/certificates median per round (ms): ${c50[*]}; alive page: ${a50[*]}"

# System calls of every thread of the service per round trip of 20 requests to `path`.
#   syscalls_per_trip <path> <curl argument>...
syscalls_per_trip() {
    local target=$1 count=20
    shift
    trace_requests "$root/strace.out" "$count" "$target" "$@"
    awk -v n="$count" '$2 == "total" { printf "%.1f\n", $1 / n }' "$root/strace.out"
}
calls_alive=$(syscalls_per_trip "")
calls_cmd=$(syscalls_per_trip certificates -X POST -d '{}' -H 'Content-Type: application/json')
stop_service

printf 'alive page     median %8.3f ms  p99 %8.3f ms  %6s req/s\n' "$alive50" "$alive99" "$alivers"
printf '/certificates  median %8.3f ms  p99 %8.3f ms  %6s req/s\n' "$cmd50" "$cmd99" "$cmdrs"
printf '/sign refused  median %8.3f ms  p99 %8.3f ms  %6s req/s  (hand-off only)\n' "$hand50" "$hand99" "$handrs"
printf 'ratio /sign refused : alive   median %.2f  p99 %.2f\n' \
    "$(echo "$hand50 / $alive50" | bc -l)" "$(echo "$hand99 / $alive99" | bc -l)"
printf 'ratio /certificates : alive   median %.2f  p99 %.2f  (aim: median at most 2, no token)\n' \
    "$(echo "$cmd50 / $alive50" | bc -l)" "$(echo "$cmd99 / $alive99" | bc -l)"
printf 'one at a time: alive %.3f ms, /sign refused %.3f ms, /certificates %.3f ms; ratio /certificates : alive %.2f\n' \
    "$alone_alive50" "$alone_hand50" "$alone_cmd50" "$(echo "$alone_cmd50 / $alone_alive50" | bc -l)"
printf 'system calls per round trip: /certificates %s, alive page %s\n' "$calls_cmd" "$calls_alive"
printf 'start to listening: stored pair %.3f s, with generation %.3f s, ratio %.1f (aim: stored under 0.5 s)\n' \
    "$stored" "$generation" "$(echo "$generation / $stored" | bc -l)"
