#!/usr/bin/env bash
# Peak resident memory of the service for one large command body of SIZE MB through the hand-off, as
# the rise of the service's peak (VmHWM) over its resident memory before the request, in multiples of
# the body.
#   certificates  a /certificates request with the body; its time is printed against
#                 `openssl dgst -sha256` over the same bytes.
#   sign          a /sign request with one Base64 message that fills the body, confirmed in the real
#                 sign dialog on an Xvfb display (password typed, Return pressed); the time from the
#                 confirmation to the answer is printed against `openssl dgst -sha256` over the signed
#                 bytes, and the signature is verified.
#   sign-text     the same with one text message (encoding 0) that fills the body.
#   bench/handoff_memory.sh [size in MB, default 100] [certificates|sign|sign-text, default certificates]
# Run under the port lock: flock /tmp/port45678.lock bench/handoff_memory.sh
# RSS_TRACE=<file> writes the service's resident memory every 50 ms of a sign request into the file.
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-100}
command=${2:-certificates}
case "$command" in certificates | sign | sign-text) ;; *) echo "unknown command $command" >&2; exit 2 ;; esac
[ "$command" = certificates ] || export QT_QPA_PLATFORM=xcb
# shellcheck source=bench/service_env.sh
source bench/service_env.sh

kb() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$pid/status"; }
now() { date +%s.%N; }
dgst_time() {
    local begin end
    begin=$(now)
    openssl dgst -sha256 "$1" >/dev/null
    end=$(now)
    echo "$end - $begin" | bc -l
}
report_memory() {
    awk -v b="$1" -v p="$2" -v s="$size" 'BEGIN {
        printf "resident before: %.0f MB, peak: %.0f MB, rise: %.0f MB for a %d MB body (%.2f times the body)\n",
            b / 1024, p / 1024, (p - b) / 1024, s, (p - b) / 1024 / s }'
}

if [ "$command" = certificates ]; then
    start_service
    curl -sk https://127.0.0.1:45678/ >/dev/null
    python3 -c "import os, sys; sys.stdout.buffer.write(os.urandom($size * 786432).hex().encode()[:$size * 1048576])" >"$root/body"
    before=$(kb VmRSS)
    begin=$(now)
    status=$(curl -sk -o /dev/null -w '%{http_code}' --data-binary @"$root/body" \
        -H 'Content-Type: application/json' https://127.0.0.1:45678/certificates)
    end=$(now)
    peak=$(kb VmHWM)
    dgst=$(dgst_time "$root/body")
    echo "binary: $binary"
    echo "HTTP status: $status"
    report_memory "$before" "$peak"
    awk -v t="$(echo "$end - $begin" | bc -l)" -v d="$dgst" 'BEGIN {
        printf "request %.2f s, openssl dgst -sha256 over the same bytes %.2f s (ratio %.1f)\n", t, d, t / d }'
    exit 0
fi

# A sign request confirmed by a person: an encrypted key file registered as the current certificate.
password=bench-secret
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$root/plain.key" 2>/dev/null
openssl req -x509 -new -key "$root/plain.key" -subj "/CN=Bench signer" -days 30 -out "$root/cert.pem"
openssl pkcs8 -topk8 -v2 aes-256-cbc -in "$root/plain.key" -out "$root/key.pem" -passout "pass:$password"
openssl x509 -pubkey -noout -in "$root/cert.pem" -out "$root/pub.pem"
register_key_file "$root/key.pem" "$root/cert.pem" "Bench signer"

# The message fills the body: Base64 of random bytes, or printable ASCII text.
python3 - "$size" "$command" "$root/message" "$root/body" <<'PY'
import base64, json, os, sys
size, command, message_file, body_file = int(sys.argv[1]) * 1048576, sys.argv[2], sys.argv[3], sys.argv[4]
head = b'{"hashAlg":"sha256","data":[{"method":1,"encoding":%d,"data":"' % (1 if command == "sign" else 0)
tail = b'"}]}'
room = size - len(head) - len(tail)
if command == "sign":
    message = os.urandom(room // 4 * 3)
    text = base64.b64encode(message)
else:
    message = os.urandom(room // 2).hex().encode()[:room]
    text = message
open(message_file, "wb").write(message)
with open(body_file, "wb") as f:
    f.write(head + text + tail)
PY

Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$root/display" 2>/dev/null &
xvfb=$!
until [ -s "$root/display" ]; do kill -0 "$xvfb" || { echo "Xvfb did not start" >&2; exit 1; }; sleep 0.05; done
display=$(head -1 "$root/display")
stop_xvfb() { kill "$xvfb" 2>/dev/null; }
bench_cleanup_hooks+=(stop_xvfb)
export DISPLAY=":$display"

start_service
curl -sk https://127.0.0.1:45678/ >/dev/null
before=$(kb VmRSS)
curl -sk -o "$root/answer" -w '%{http_code}\n' --data-binary @"$root/body" \
    -H 'Content-Type: application/json' -H 'Origin: https://bench.example' \
    https://127.0.0.1:45678/sign >"$root/status" &
client=$!
if [ -n "${RSS_TRACE:-}" ]; then
    (while kill -0 "$client" 2>/dev/null; do echo "$(date +%s.%N) $(kb VmRSS)"; sleep 0.05; done) >"$RSS_TRACE" &
fi
window=$(xdotool search --sync --name '^Подписание сообщения$' | head -1)
xdotool windowfocus --sync "$window"
xdotool type --delay 5 "$password"
sleep 1.2 # the Sign button is armed a second after the dialog is shown
confirmed=$(now)
xdotool key Return
wait "$client"
answered=$(now)
peak=$(kb VmHWM)
status=$(cat "$root/status")
dgst=$(dgst_time "$root/message")

python3 - "$root/answer" "$root/signature" <<'PY'
import base64, json, sys
items = json.load(open(sys.argv[1]))
open(sys.argv[2], "wb").write(base64.b64decode(items[0]["signature"]))
PY
verified=$(openssl dgst -sha256 -verify "$root/pub.pem" -signature "$root/signature" "$root/message")

echo "binary: $binary"
echo "HTTP status: $status; signature: $verified; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
report_memory "$before" "$peak"
awk -v t="$(echo "$answered - $confirmed" | bc -l)" -v d="$dgst" -v m="$(stat -c %s "$root/message")" 'BEGIN {
    printf "confirmation to answer %.2f s, openssl dgst -sha256 over the %.0f MB signed %.2f s (ratio %.1f)\n",
        t, m / 1048576, d, t / d }'
