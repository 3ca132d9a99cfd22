#!/usr/bin/env bash
# The browser API under load: /certificates (a command through the hand-off to the GUI thread) against
# the alive page (answered on the connection thread), both with wrk over keep-alive TLS in the same run,
# with a registered key-file certificate; and the time from start to listening with a stored server pair
# against the time with generation of a new authority and pair.
#   bench/api.sh [seconds per wrk run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
binary=${BUILD_DIR:-build}/src/app/TernvikSignService
[ -x "$binary" ] || { echo "build TernvikSignService first (scripts/build.sh TernvikSignService)" >&2; exit 1; }
binary=$(realpath "$binary")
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
mkdir -p "$root/home" "$root/config/Dravinet" "$root/data" "$root/tmp" "$root/platform" "$root/keys"
mkdir -m 0700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" XDG_RUNTIME_DIR="$root/runtime"
export TMPDIR="$root/tmp" TERNVIK_PLATFORM_DIR="$root/platform" QT_QPA_PLATFORM=offscreen

# Sets $elapsed to the seconds from start until the port accepts a connection; leaves the service
# running in $pid.
start_service() {
    local begin end
    begin=$(date +%s.%N)
    "$binary" >/dev/null 2>&1 &
    pid=$!
    until (exec 3<>/dev/tcp/127.0.0.1/45678) 2>/dev/null; do
        kill -0 "$pid" 2>/dev/null || { echo "service ended early" >&2; exit 1; }
        sleep 0.005
    done
    end=$(date +%s.%N)
    elapsed=$(echo "$end - $begin" | bc -l)
}
stop_service() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A registered key-file certificate for /certificates to list.
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Bench signer" -days 30 \
    -keyout "$root/keys/key.pem" -out "$root/keys/cert.pem" 2>/dev/null
cat > "$XDG_CONFIG_HOME/Dravinet/Ternvik client.conf" <<INI
[SignDialog]
CurrentCerrificate=$root/keys/cert.pem
Certificates\\1\\key_or_name=$root/keys/key.pem
Certificates\\1\\cert_or_fingerprint=$root/keys/cert.pem
Certificates\\1\\display_name=Bench signer
Certificates\\1\\type=0
Certificates\\size=1
INI

start_service
generation=$elapsed
stop_service
times=()
for _ in 1 2 3 4 5; do start_service; times+=("$elapsed"); stop_service; done
stored=$(printf '%s\n' "${times[@]}" | median)

start_service
listed=$(curl -sk -X POST -d '{}' https://localhost:45678/certificates)
grep -q "BEGIN CERTIFICATE" <<<"$listed" || { echo "/certificates lists no certificate: $listed" >&2; exit 1; }

cat > "$root/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json; charset=utf-8"
LUA
sed 's/wrk.body = "{}"/wrk.body = "{\\"data\\":[1]}"/' "$root/post.lua" > "$root/refused.lua"
# Prints "<median ms> <p99 ms> <requests/s>" of one wrk run.
run_wrk() {
    wrk -t 2 -c 4 -d "${duration}s" --latency "$@" | awk '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) } $1 == "Requests/sec:" { rps = $2 }
        END { printf "%.3f %.3f %.0f\n", p50, p99, rps }'
}
read -r alive50 alive99 alivers < <(run_wrk https://localhost:45678/)
read -r cmd50 cmd99 cmdrs < <(run_wrk -s "$root/post.lua" https://localhost:45678/certificates)
# The hand-off alone: a sign request refused at once for its malformed item (answered 500).
read -r hand50 hand99 handrs < <(run_wrk -s "$root/refused.lua" https://localhost:45678/sign)
stop_service

printf 'alive page     median %8.3f ms  p99 %8.3f ms  %6s req/s\n' "$alive50" "$alive99" "$alivers"
printf '/certificates  median %8.3f ms  p99 %8.3f ms  %6s req/s\n' "$cmd50" "$cmd99" "$cmdrs"
printf '/sign refused  median %8.3f ms  p99 %8.3f ms  %6s req/s  (hand-off only)\n' "$hand50" "$hand99" "$handrs"
printf 'ratio /sign refused : alive   median %.2f  p99 %.2f\n' \
    "$(echo "$hand50 / $alive50" | bc -l)" "$(echo "$hand99 / $alive99" | bc -l)"
printf 'ratio /certificates : alive   median %.2f  p99 %.2f  (aim: median at most 2)\n' \
    "$(echo "$cmd50 / $alive50" | bc -l)" "$(echo "$cmd99 / $alive99" | bc -l)"
printf 'start to listening: stored pair %.3f s, with generation %.3f s, ratio %.1f (aim: stored under 0.5 s)\n' \
    "$stored" "$generation" "$(echo "$generation / $stored" | bc -l)"
