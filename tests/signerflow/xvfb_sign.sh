#!/usr/bin/env bash
# The sign dialog on a real X display: a person finds the window by its title, types the key
# password and presses Return; the signature must verify with openssl.
# Usage: xvfb_sign.sh DRIVER   (SCREENSHOT_DIR=... also saves the Russian sign and configuration
# dialogs as PNG files there)
set -euo pipefail
driver=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/xvfb-sign.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/plain.key" -out "$work/signer.crt" \
    -subj "/CN=Xvfb Signer/O=Ternvik test" -days 30 2>/dev/null
openssl pkcs8 -topk8 -v2 aes-256-cbc -in "$work/plain.key" -out "$work/signer.key" -passout pass:xvfb-secret
openssl x509 -pubkey -noout -in "$work/signer.crt" -out "$work/signer.pub"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")" QT_QPA_PLATFORM=xcb

# Signs one message through the window; $1 is the title to look for, $2 the language.
sign_through_window() {
    local title=$1 language=$2 message=$3 shot=${4:-}
    TERNVIK_TEST_LANGUAGE=$language "$driver" sign "$work/signer.key" "$work/signer.crt" "$message" \
        "$work/sig.b64" &
    local pid=$!
    pids+=($pid)
    local win
    # Only a mapped window takes the focus: xdotool fails with BadMatch on one not shown yet.
    win=$(timeout 20 xdotool search --sync --onlyvisible --name "^${title}\$" | head -n1)
    xdotool windowfocus --sync "$win"
    if [ -n "$shot" ]; then sleep 0.3; import -window root "$shot"; fi
    xdotool type --delay 5 "xvfb-secret"
    sleep 1.2 # Sign is armed a second after the dialog is shown and focused
    xdotool key Return
    wait "$pid"
    base64 -d "$work/sig.b64" >"$work/sig.bin"
    printf '%s' "$message" >"$work/msg.bin"
    openssl dgst -sha1 -verify "$work/signer.pub" -signature "$work/sig.bin" "$work/msg.bin"
}

sign_through_window "Sign message" "" "Payment order 17 from the Xvfb test"

if [ -n "${SCREENSHOT_DIR:-}" ]; then
    mkdir -p "$SCREENSHOT_DIR"
    sign_through_window "Подписание сообщения" ru "Russian window" "$SCREENSHOT_DIR/sign-dialog-ru.png"
    for dialog in config:Настройка "keyfile:Добавить ключ и сертификат OpenSSL"; do
        TERNVIK_TEST_LANGUAGE=ru "$driver" "${dialog%%:*}" "$work/signer.key" "$work/signer.crt" &
        pid=$!
        pids+=($pid)
        win=$(timeout 20 xdotool search --sync --onlyvisible --name "^${dialog#*:}\$" | head -n1)
        xdotool windowfocus --sync "$win"
        sleep 0.3
        import -window root "$SCREENSHOT_DIR/${dialog%%:*}-dialog-ru.png"
        xdotool key Escape
        wait "$pid" || true
    done
fi
echo "signature made through the window verifies"
