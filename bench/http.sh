#!/usr/bin/env bash
# The embedded HTTP server against nginx from Debian, both over TLS (RSA-2048 test certificate,
# TLS 1.2 or later) on loopback, both answering every GET with the same 11 bytes.
#   keep-alive: wrk, 16 connections, <seconds> each (default 10), alternating twice;
#   new connections: wrk with "Connection: close", one request per TLS connection, alternating twice.
# Prints requests/s and p99 latency of both and the ratios (this server : nginx).
#   bench/http.sh [seconds per keep-alive run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/listening.sh
source bench/listening.sh
duration=${1:-10}
build=${BUILD_DIR:-build}
[ -x "$build/bench/httpbench" ] || scripts/build.sh httpbench >/dev/null
server_binary=$(realpath "$build/bench/httpbench")
nginx_binary=$(command -v nginx || echo /usr/sbin/nginx)
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh installs it)" >&2; exit 1; }
[ -x "$nginx_binary" ] || { echo "nginx is missing (scripts/setup.sh installs nginx-light)" >&2; exit 1; }

root=$(mktemp -d "${TMPDIR:-/tmp}/ternvik-httpbench.XXXXXX")
server_pid=
nginx_pid=
cleanup() {
    for p in $server_pid $nginx_pid; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$root"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
wait_for_port() {
    local port=$1 pid=$2
    for _ in $(seq 1 500); do
        listening "$port" && return 0
        kill -0 "$pid" 2>/dev/null || { echo "server on port $port ended early" >&2; return 1; }
        sleep 0.01
    done
    echo "server on port $port did not start" >&2
    return 1
}

openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=localhost" -days 2 \
    -keyout "$root/key.pem" -out "$root/cert.pem" 2>/dev/null
openssl rsa -in "$root/key.pem" -traditional -out "$root/rsa.pem" 2>/dev/null

server_port=$(free_port)
HOME=$root TMPDIR=$root "$server_binary" "$server_port" "$root/cert.pem" "$root/rsa.pem" 2>"$root/server.log" &
server_pid=$!
wait_for_port "$server_port" "$server_pid"

nginx_port=$(free_port)
nginx_full_port=$(free_port)
mkdir -p "$root/nginx/logs"
cat > "$root/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $root/nginx/nginx.pid;
error_log $root/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    client_body_temp_path $root/nginx/body;
    proxy_temp_path $root/nginx/proxy;
    fastcgi_temp_path $root/nginx/fastcgi;
    uwsgi_temp_path $root/nginx/uwsgi;
    scgi_temp_path $root/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port ssl;
        ssl_certificate $root/cert.pem;
        ssl_certificate_key $root/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        location / {
            default_type text/plain;
            return 200 "Hello world";
        }
    }
    # The same without TLS session resumption, which wrk uses when the server offers it.
    server {
        listen 127.0.0.1:$nginx_full_port ssl;
        ssl_certificate $root/cert.pem;
        ssl_certificate_key $root/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_tickets off;
        ssl_session_cache off;
        location / {
            default_type text/plain;
            return 200 "Hello world";
        }
    }
}
CONF
"$nginx_binary" -p "$root/nginx" -c "$root/nginx/nginx.conf" -e "$root/nginx/logs/error.log" &
nginx_pid=$!
wait_for_port "$nginx_port" "$nginx_pid"
wait_for_port "$nginx_full_port" "$nginx_pid"

# Both must send the same body over TLS 1.2 or later.
for port in "$server_port" "$nginx_port" "$nginx_full_port"; do
    body=$(curl -sk --tlsv1.2 "https://127.0.0.1:$port/")
    [ "$body" = "Hello world" ] || { echo "port $port answered '$body'" >&2; exit 1; }
done

# Prints "<requests/s> <p99 ms>" of one wrk run.
run_wrk() {
    wrk -t 2 --latency "$@" | awk '
        /^ +99%/ { v = $2; if (v ~ /us$/) p99 = v / 1000; else if (v ~ /ms$/) p99 = v + 0; else p99 = v * 1000 }
        /^Requests\/sec:/ { rps = $2 }
        END { printf "%.0f %.3f\n", rps, p99 }'
}
mean() { awk '{ s += $1; n++ } END { printf "%.3f\n", s / n }'; }

declare -a ours_rps ours_p99 nginx_rps nginx_p99
for round in 1 2; do
    read -r r p < <(run_wrk -c 16 -d "${duration}s" "https://127.0.0.1:$server_port/")
    ours_rps+=("$r"); ours_p99+=("$p")
    read -r r p < <(run_wrk -c 16 -d "${duration}s" "https://127.0.0.1:$nginx_port/")
    nginx_rps+=("$r"); nginx_p99+=("$p")
    printf 'keep-alive round %d: this server %7s req/s p99 %8s ms | nginx %7s req/s p99 %8s ms\n' \
        "$round" "${ours_rps[-1]}" "${ours_p99[-1]}" "${nginx_rps[-1]}" "${nginx_p99[-1]}"
done

# New connections, alternating twice like keep-alive: wrk resumes the TLS session where the server
# offers it (this server and the first nginx do).
new_seconds=$(( duration / 2 > 2 ? duration / 2 : 2 ))
declare -a ours_new_rps ours_new_p99s nginx_new_rps nginx_new_p99s full_new_rps full_new_p99s
for round in 1 2; do
    read -r r p < <(run_wrk -c 16 -d "${new_seconds}s" -H "Connection: close" "https://127.0.0.1:$server_port/")
    ours_new_rps+=("$r"); ours_new_p99s+=("$p")
    read -r r p < <(run_wrk -c 16 -d "${new_seconds}s" -H "Connection: close" "https://127.0.0.1:$nginx_port/")
    nginx_new_rps+=("$r"); nginx_new_p99s+=("$p")
    read -r r p < <(run_wrk -c 16 -d "${new_seconds}s" -H "Connection: close" "https://127.0.0.1:$nginx_full_port/")
    full_new_rps+=("$r"); full_new_p99s+=("$p")
    printf 'new connections round %d: this server %5s conn/s | nginx %5s conn/s | nginx without resumption %5s conn/s\n' \
        "$round" "${ours_new_rps[-1]}" "${nginx_new_rps[-1]}" "${full_new_rps[-1]}"
done
ours_new=$(printf '%s\n' "${ours_new_rps[@]}" | mean); ours_new_p99=$(printf '%s\n' "${ours_new_p99s[@]}" | mean)
nginx_new=$(printf '%s\n' "${nginx_new_rps[@]}" | mean); nginx_new_p99=$(printf '%s\n' "${nginx_new_p99s[@]}" | mean)
full_new=$(printf '%s\n' "${full_new_rps[@]}" | mean); full_new_p99=$(printf '%s\n' "${full_new_p99s[@]}" | mean)

o_rps=$(printf '%s\n' "${ours_rps[@]}" | mean); n_rps=$(printf '%s\n' "${nginx_rps[@]}" | mean)
o_p99=$(printf '%s\n' "${ours_p99[@]}" | mean); n_p99=$(printf '%s\n' "${nginx_p99[@]}" | mean)
printf 'keep-alive, 16 connections: this server %.0f req/s p99 %.3f ms, nginx %.0f req/s p99 %.3f ms\n' \
    "$o_rps" "$o_p99" "$n_rps" "$n_p99"
printf 'ratio throughput %.2f (aim: at least 0.5), ratio p99 %.2f\n' \
    "$(echo "$o_rps / $n_rps" | bc -l)" "$(echo "$o_p99 / $n_p99" | bc -l)"
printf 'new TLS connection per request: this server %.0f conn/s p99 %.3f ms, nginx %.0f conn/s p99 %.3f ms, ratio %.2f\n' \
    "$ours_new" "$ours_new_p99" "$nginx_new" "$nginx_new_p99" "$(echo "$ours_new / $nginx_new" | bc -l)"
printf 'ratio new connections this server : nginx with session resumption %.2f (aim: at least 0.8); load average: %s\n' \
    "$(echo "$ours_new / $nginx_new" | bc -l)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  against nginx without session resumption: nginx %.0f conn/s p99 %.3f ms, ratio %.2f\n' \
    "$full_new" "$full_new_p99" "$(echo "$ours_new / $full_new" | bc -l)"
