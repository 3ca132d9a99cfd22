#!/usr/bin/env bash
# System calls of the service per request: COUNT /certificates requests and COUNT alive-page requests
# over one keep-alive TLS connection each, with `strace -f -c` attached to every thread of the running
# service, with a registered key-file certificate. Prints the calls per request by kind for both and
# their difference (the command's own cost: hand-off, certificate listing, answer).
#   bench/handoff_syscalls.sh [count, default 20]
# Run under the port lock: flock /tmp/port45678.lock bench/handoff_syscalls.sh
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-20}
command -v strace >/dev/null || { echo "strace is missing (scripts/setup.sh installs it)" >&2; exit 1; }
# shellcheck source=bench/service_env.sh
source bench/service_env.sh

register_bench_signer
start_service
settle

# Prints "<calls> <name>" per system call of `count` requests to `path` made by curl with the given
# arguments.
#   trace <label> <path> <curl argument>...
trace() {
    local out=$root/strace.$1 target=$2
    shift 2
    trace_requests "$out" "$count" "$target" "$@"
    awk '$1 ~ /^[0-9]+$/ && $2 != "total" { print $1, $2 }' "$out"
}
trace command certificates -X POST -d '{}' -H 'Content-Type: application/json' >"$root/command.txt"
trace alive "" >"$root/alive.txt"

awk -v n="$count" '
    FNR == NR { cmd[$2] = $1; next }
    { alive[$2] = $1 }
    END {
        for (k in cmd) names[k]; for (k in alive) names[k]
        printf "%-18s %10s %10s %10s\n", "per request", "/certif.", "alive", "difference"
        for (k in names) {
            c = cmd[k] / n; a = alive[k] / n; tc += c; ta += a
            printf "%-18s %10.1f %10.1f %10.1f\n", k, c, a, c - a | "sort -k4 -g -r"
        }
        close("sort -k4 -g -r")
        printf "%-18s %10.1f %10.1f %10.1f\n", "total", tc, ta, tc - ta
    }' "$root/command.txt" "$root/alive.txt"
