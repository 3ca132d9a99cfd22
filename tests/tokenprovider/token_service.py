"""Talking to the real service about token keys on an X display: listing, signing confirmed in the sign dialog
with the PIN typed (after the dialog is armed), and checking signatures with the openssl command line (and GnuTLS's certtool)."""
import json
import os
import subprocess
import threading
import time

from service import Display, exchange, openssl, parse, request

TITLE = "Подписание сообщения"
ERROR_TITLE = "Ошибка подписи"


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, timeout=120, **kwargs)


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), check=True,
                          capture_output=True, timeout=60).stdout


def answer_dialog(display, pin, shown_before=None):
    """Types the PIN into the sign dialog (a new one, when shown_before names the last) and confirms it once
    armed; returns the dialog's window id."""
    window = Display(display).focus(TITLE, other_than=shown_before, timeout=60)
    xdotool(display, "type", "--delay", "5", pin)
    time.sleep(1.3)  # Sign is armed a second after the dialog is shown and focused
    xdotool(display, "key", "Return")
    return window


def dismiss_error(display):
    window = xdotool(display, "search", "--sync", "--onlyvisible", "--name", "^%s$" % ERROR_TITLE).split()[0]
    xdotool(display, "windowfocus", "--sync", window)
    xdotool(display, "key", "Return")


def sign(display, ca, cert_pem, message, method, pin, expect_error=False):
    """One /sign with the certificate named, confirmed in the dialog; returns (status line, items). pin may be a
    list: each after the first goes into the dialog shown again after a refused PIN."""
    body = json.dumps({"command": "sign", "hashAlg": "SHA256",
                       "data": [{"data": message, "method": method, "encoding": 0, "cert": cert_pem}]}).encode()
    answer = {}
    worker = threading.Thread(target=lambda: answer.update(
        response=exchange(ca, request("POST", "/sign", body, ["Content-Type: application/json"]), timeout=120)))
    worker.start()
    window = None
    for each in [pin] if isinstance(pin, str) else pin:
        window = answer_dialog(display, each, window)
    if expect_error:
        dismiss_error(display)
    worker.join(120)
    assert not worker.is_alive(), "no answer after the dialog"
    status, _, payload, _ = parse(answer["response"])
    return status, (json.loads(payload) if status.startswith(b"HTTP/1.1 200") else payload)


def verifies_raw(work, cert, message, signature):
    sig, msg = os.path.join(work, "sig.bin"), os.path.join(work, "msg.bin")
    open(sig, "wb").write(signature)
    open(msg, "wb").write(message)
    pub = cert + ".verify.pub"
    run("openssl", "x509", "-in", cert, "-pubkey", "-noout", "-out", pub)
    return openssl("dgst", "-sha256", "-verify", pub, "-signature", sig, msg).returncode == 0


def verifies_cms(work, cert, message, signature):
    sig, msg = os.path.join(work, "sig.p7s"), os.path.join(work, "msg.bin")
    open(sig, "wb").write(signature)
    open(msg, "wb").write(message)
    return openssl("cms", "-verify", "-inform", "DER", "-binary", "-in", sig, "-content", msg, "-noverify",
                   "-certfile", cert, "-out", "/dev/null").returncode == 0


def verifies_p7_gnutls(work, cert, message, signature):
    """The detached PKCS#7 checked by a second implementation, GnuTLS's certtool."""
    sig, msg = os.path.join(work, "sig.p7s"), os.path.join(work, "msg.bin")
    open(sig, "wb").write(signature)
    open(msg, "wb").write(message)
    return subprocess.run(["certtool", "--p7-verify", "--inder", "--infile", sig, "--load-data", msg,
                           "--load-certificate", cert], capture_output=True, timeout=60).returncode == 0


def listed(ca):
    status, _, payload, _ = parse(exchange(ca, request("POST", "/certificates", b"{}",
                                                       ["Content-Type: application/json"])))
    assert status == b"HTTP/1.1 200 OK", status
    return [pem.strip() for pem in json.loads(payload)]
