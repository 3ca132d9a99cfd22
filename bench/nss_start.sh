#!/usr/bin/env bash
# What the start's check of the browsers' NSS databases costs: the time from start to the first
# answered /certificates (a command of the GUI thread, which also follows the certutil runs) with no
# Firefox profile, against ten profiles that lack the authority (ten listings and ten additions), ten
# that hold it but are not in the record of databases found complete (ten listings), and ten that
# the record holds (no listing: a start with nothing new), with ~/.pki/nssdb in all cases.
#   bench/nss_start.sh [starts per case, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
# shellcheck source=bench/service_env.sh
source bench/service_env.sh
command -v certutil >/dev/null || { echo "certutil is not installed" >&2; exit 1; }
register_bench_signer

# Sets $answered to the seconds from start until /certificates answers; the service runs on in $pid.
start_until_answer() {
    local begin end
    begin=$(date +%s.%N)
    "$binary" >/dev/null 2>&1 &
    pid=$!
    until curl -skf -o /dev/null -X POST -d '{}' https://localhost:45678/certificates; do
        kill -0 "$pid" 2>/dev/null || { echo "service ended early" >&2; exit 1; }
        sleep 0.005
    done
    end=$(date +%s.%N)
    answered=$(echo "$end - $begin" | bc -l)
}

# The first start makes the authority; the following ones measure.
start_service
stop_service
firefox="$XDG_CONFIG_HOME/mozilla/firefox"
nickname=$(certutil -L -d "sql:$HOME/.pki/nssdb" | sed -n 's/^\(Ternvik Client CA [0-9a-f]\{16\}\) .*/\1/p')
[ -n "$nickname" ] || { echo "the authority is not in ~/.pki/nssdb" >&2; exit 1; }

measure() { # <prepare function>; sets $measured to the median
    local times=()
    for _ in $(seq "$runs"); do
        "$1"
        start_until_answer
        times+=("$answered")
        sleep 2 # the checks end before the service does
        stop_service
    done
    measured=$(printf '%s\n' "${times[@]}" | median)
}
nothing() { :; }
measure nothing
none=$measured
mkdir -p "$firefox"
: > "$firefox/profiles.ini"
for i in $(seq 0 9); do
    mkdir -p "$firefox/p$i.default-esr"
    certutil -N -d "sql:$firefox/p$i.default-esr" --empty-password
    printf '[Profile%d]\nName=p%d\nIsRelative=1\nPath=p%d.default-esr\n\n' "$i" "$i" "$i" >> "$firefox/profiles.ini"
done
remove_from_profiles() {
    for i in $(seq 0 9); do certutil -D -d "sql:$firefox/p$i.default-esr" -n "$nickname" 2>/dev/null || true; done
}
measure remove_from_profiles
lacking=$measured
forget_record() { rm -f "$TERNVIK_PLATFORM_DIR/nss-checked"; }
measure forget_record
listed=$measured
sleep 3 # the databases settle, and the next start records them
for i in $(seq 0 9); do
    certutil -L -d "sql:$firefox/p$i.default-esr" -n "$nickname" >/dev/null || { echo "p$i lacks the authority" >&2; exit 1; }
done
measure nothing
holding=$measured

echo "starts per case: $runs; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
ms() { echo "$1 * 1000" | bc -l; }
printf 'start to first /certificates answer (median): no profile %.0f ms; ten profiles: lacking %.0f ms, holding and listed %.0f ms, recorded %.0f ms\n' \
    "$(ms "$none")" "$(ms "$lacking")" "$(ms "$listed")" "$(ms "$holding")"
for case in lacking listed holding; do
    printf 'cost of ten profiles, %-8s %+6.0f ms (ratio %.2f)\n' "$case:" "$(ms "(${!case} - $none)")" \
        "$(echo "${!case} / $none" | bc -l)"
done
echo "(aim: a start with nothing new, the recorded case, at most 50 ms more)"
