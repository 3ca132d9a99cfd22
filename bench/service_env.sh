# shellcheck shell=bash
# Sourced by the service benchmarks: the service binary, a private home, settings, data and temporary
# folder under $root (removed at exit with any service still running), and helpers to start and stop
# the service and to read wrk's figures. Sets: binary, root, pid.
#   BUILD_DIR picks the build folder (default build); BENCH_BINARY names another binary.

# shellcheck source=bench/listening.sh
source "$(dirname "${BASH_SOURCE[0]}")/listening.sh"

binary=${BENCH_BINARY:-${BUILD_DIR:-build}/src/app/TernvikSignService}
[ -x "$binary" ] || { echo "build TernvikSignService first (scripts/build.sh TernvikSignService)" >&2; exit 1; }
binary=$(realpath "$binary")
if listening 45678; then
    echo "port 45678 is in use; stop the running service first" >&2
    exit 1
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/ternvik-bench.XXXXXX")
pid=
bench_cleanup_hooks=()
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    for hook in "${bench_cleanup_hooks[@]}"; do "$hook" || true; done
    rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/home" "$root/config/Dravinet" "$root/data" "$root/tmp" "$root/platform"
mkdir -m 0700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" XDG_RUNTIME_DIR="$root/runtime"
export TMPDIR="$root/tmp" TERNVIK_PLATFORM_DIR="$root/platform" QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
settings_file="$XDG_CONFIG_HOME/Dravinet/Ternvik client.conf"
# The benchmarks call the API the way curl and wrk do, without a site to approve: every caller is
# served, as a deployment without the site question has it.
printf '[General]\nsitePolicy=any\n\n' > "$settings_file"

# Starts the service and sets $elapsed to the seconds until it listens; the service runs on in $pid.
# The service prints its serving line once the listener is up: waiting for that line takes no CPU
# from the start, where polling the port (a process every few milliseconds) took a share of the cores
# that the first start's key generation uses.
start_service() {
    local begin end line fifo="$root/serving.fifo" serving
    rm -f "$fifo"
    mkfifo "$fifo"
    begin=$(date +%s.%N)
    "$binary" >"$fifo" 2>/dev/null &
    pid=$!
    exec {serving}<"$fifo"
    if ! IFS= read -r line <&"$serving" || [[ $line != Serving* ]]; then
        exec {serving}<&-
        echo "service ended early${line:+: $line}" >&2
        exit 1
    fi
    end=$(date +%s.%N)
    # Whatever the service writes later is read and dropped, so that its output never blocks.
    cat <&"$serving" >/dev/null &
    exec {serving}<&-
    listening 45678 || { echo "service says it serves, but nothing listens on 45678" >&2; exit 1; }
    # shellcheck disable=SC2034 # read by the scripts that source this one
    elapsed=$(echo "$end - $begin" | bc -l)
}
# What the service reads from files (store listings, registered certificates, settings) is reused
# only once the files are two seconds old; the steady-state measurements wait until the files written
# at start have settled.
settle() { sleep 3; }
stop_service() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=; }

# Makes an unencrypted RSA key and a certificate "Bench signer" under $root/keys and registers them.
register_bench_signer() {
    mkdir -p "$root/keys"
    openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Bench signer" -days 30 \
        -keyout "$root/keys/key.pem" -out "$root/keys/cert.pem" 2>/dev/null
    register_key_file "$root/keys/key.pem" "$root/keys/cert.pem" "Bench signer"
}

# Registers one key-file pair as the current signing certificate (once per run).
#   register_key_file <key file> <certificate file> <display name>
register_key_file() {
    cat >> "$settings_file" <<INI
[SignDialog]
CurrentCerrificate=$2
RememberPassword=false
RememberPasswordTime=0
Certificates\\1\\key_or_name=$1
Certificates\\1\\cert_or_fingerprint=$2
Certificates\\1\\display_name=$3
Certificates\\1\\type=0
Certificates\\size=1
INI
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Counts the system calls of every thread of the running service (strace -f -c) over `count` requests
# to `path` made by curl on one keep-alive connection, after one to warm up; leaves "<calls> <name>"
# lines and a "<calls> total" line in `out`.
#   trace_requests <out> <count> <path> <curl argument>...
trace_requests() {
    local out=$1 count=$2 target=$3
    shift 3
    curl -sk -o /dev/null "$@" "https://127.0.0.1:45678/$target"
    strace -f -c -U calls,name -o "$out" -p "$pid" 2>/dev/null &
    local tracer=$!
    sleep 1
    local urls=()
    for _ in $(seq "$count"); do urls+=(-o /dev/null "https://127.0.0.1:45678/$target"); done
    curl -sk "$@" "${urls[@]}"
    sleep 0.5
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
}

# Prints "<median ms> <p99 ms> <requests/s>" of one wrk run over keep-alive TLS.
run_wrk() {
    wrk -t 2 -c 4 -d "${duration:-10}s" --latency "$@" | awk '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) } $1 == "Requests/sec:" { rps = $2 }
        END { printf "%.3f %.3f %.0f\n", p50, p99, rps }'
}

# A wrk script that posts `body` as JSON.
#   post_script <file> <body>
post_script() {
    local body=${2//\\/\\\\}
    body=${body//\"/\\\"}
    cat > "$1" <<LUA
wrk.method = "POST"
wrk.body = "$body"
wrk.headers["Content-Type"] = "application/json; charset=utf-8"
LUA
}
