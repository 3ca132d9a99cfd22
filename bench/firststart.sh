#!/usr/bin/env bash
# The first start: the time from start to listening with no stored server pair (a new authority and
# server pair of RSA-4096 are made, the authority installed) against `openssl genpkey` making two
# RSA-4096 keys one after the other, in the same run. RSA key generation varies a lot from key to key,
# so both sides take the median of several runs (alternating), and the ratio's spread over resamples
# of those runs is printed too.
#   bench/firststart.sh [runs, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
# shellcheck source=bench/service_env.sh
source bench/service_env.sh

# Everything a start keeps goes, so the next start is a first start again.
forget_first_start() {
    rm -rf "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$TERNVIK_PLATFORM_DIR"
    mkdir -p "$XDG_CONFIG_HOME/Dravinet" "$XDG_DATA_HOME" "$TERNVIK_PLATFORM_DIR"
    printf '[General]\nsitePolicy=any\n\n' > "$settings_file"
}

two_keys() {
    local begin end
    begin=$(date +%s.%N)
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$root/a.key" 2>/dev/null
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$root/b.key" 2>/dev/null
    end=$(date +%s.%N)
    echo "$end - $begin" | bc -l
}

starts=() references=()
for _ in $(seq "$runs"); do
    forget_first_start
    start_service
    starts+=("$elapsed")
    stop_service
    grep -q "Start generate server certificate" "$XDG_DATA_HOME/Dravinet/Ternvik client/TernvikClient.log" \
        || { echo "the start made no new pair" >&2; exit 1; }
    references+=("$(two_keys)")
done

first=$(printf '%s\n' "${starts[@]}" | median)
reference=$(printf '%s\n' "${references[@]}" | median)
echo "runs: $runs; load average: $(cut -d' ' -f1-3 /proc/loadavg); cores: $(nproc)"
printf 'first start to listening (s): %s\n' "$(printf '%.3f ' "${starts[@]}")"
printf 'openssl genpkey, two RSA-4096 one after the other (s): %s\n' "$(printf '%.3f ' "${references[@]}")"
printf 'median first start %.3f s, median two keys %.3f s, ratio %.2f (aim: at most 0.6)\n' \
    "$first" "$reference" "$(echo "$first / $reference" | bc -l)"
# How far the ratio moves with the key times drawn: the ratio of medians over 2,000 resamples of both
# sides (drawn with replacement), its 10th and 90th percentiles.
printf '%s\n' "${starts[@]}" "--" "${references[@]}" | awk '
    function median(a, n,    i, j, t) {
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j > 0 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
        return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $1 == "--" { side = 1; next }
    { if (side) r[++nr] = $1; else s[++ns] = $1 }
    END {
        srand(28)
        for (b = 1; b <= 2000; b++) {
            for (i = 1; i <= ns; i++) x[i] = s[int(rand() * ns) + 1]
            for (i = 1; i <= nr; i++) y[i] = r[int(rand() * nr) + 1]
            print median(x, ns) / median(y, nr)
        }
    }' | sort -g | awk 'NR == 200 { low = $1 } NR == 1800 { high = $1 }
    END { printf "ratio over 2000 resamples: 10th percentile %.2f, 90th percentile %.2f\n", low, high }'
