#!/usr/bin/env python3
"""Token keys through the real service on an X display: SoftHSM2 tokens prepared with pkcs11-tool are listed by
/certificates; /sign confirmed in the sign dialog with the token PIN returns a raw signature (RSA and EC P-256)
that verifies with `openssl dgst -verify` and a detached PKCS#7 (method 4) that verifies with `openssl cms
-verify`; a wrong PIN shows the error box and answers 500 after one login attempt; a token created while the
service runs signs without a restart."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import token_certs  # noqa: E402
from service import (Service, exchange, openssl, parse, request, root_authorities,  # noqa: E402
                     start_display)

WORK = tempfile.mkdtemp(prefix="xvfb-token-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "4321"
TITLE = "Подписание сообщения"
ERROR_TITLE = "Ошибка подписи"
CONF = os.path.join(WORK, "softhsm2.conf")


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, timeout=120, **kwargs)


def tool(token, *args):
    return run("pkcs11-tool", "--module", MODULE, "--token-label", token, *args)


def make_token(label, key_type, key_id):
    """A token with a key pair and a self-signed certificate for it; returns the PEM path."""
    run("softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "87654321", "--pin", PIN)
    return token_certs.make(MODULE, label, PIN, key_type, key_id, WORK)


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), check=True,
                          capture_output=True, timeout=60).stdout


def answer_dialog(display, pin):
    window = xdotool(display, "search", "--sync", "--onlyvisible", "--name", "^%s$" % TITLE).split()[0]
    xdotool(display, "windowfocus", "--sync", window)
    xdotool(display, "type", "--delay", "5", pin)
    time.sleep(1.2)  # Sign is armed a second after the dialog is shown and focused
    xdotool(display, "key", "Return")


def dismiss_error(display):
    window = xdotool(display, "search", "--sync", "--onlyvisible", "--name", "^%s$" % ERROR_TITLE).split()[0]
    xdotool(display, "windowfocus", "--sync", window)
    xdotool(display, "key", "Return")


def sign(display, ca, cert_pem, message, method, pin, expect_error=False):
    """One /sign with the certificate named, confirmed in the dialog; returns (status line, items)."""
    body = json.dumps({"command": "sign", "hashAlg": "SHA256",
                       "data": [{"data": message, "method": method, "encoding": 0, "cert": cert_pem}]}).encode()
    answer = {}
    worker = threading.Thread(target=lambda: answer.update(
        response=exchange(ca, request("POST", "/sign", body, ["Content-Type: application/json"]), timeout=120)))
    worker.start()
    answer_dialog(display, pin)
    if expect_error:
        dismiss_error(display)
    worker.join(120)
    assert not worker.is_alive(), "no answer after the dialog"
    status, _, payload, _ = parse(answer["response"])
    return status, (json.loads(payload) if status.startswith(b"HTTP/1.1 200") else payload)


def verifies_raw(cert, message, signature):
    sig, msg = os.path.join(WORK, "sig.bin"), os.path.join(WORK, "msg.bin")
    open(sig, "wb").write(signature)
    open(msg, "wb").write(message)
    pub = cert + ".verify.pub"
    run("openssl", "x509", "-in", cert, "-pubkey", "-noout", "-out", pub)
    return openssl("dgst", "-sha256", "-verify", pub, "-signature", sig, msg).returncode == 0


def verifies_cms(cert, message, signature):
    sig, msg = os.path.join(WORK, "sig.p7s"), os.path.join(WORK, "msg.bin")
    open(sig, "wb").write(signature)
    open(msg, "wb").write(message)
    return openssl("cms", "-verify", "-inform", "DER", "-binary", "-in", sig, "-content", msg, "-noverify",
                   "-certfile", cert, "-out", "/dev/null").returncode == 0


def listed(ca):
    status, _, payload, _ = parse(exchange(ca, request("POST", "/certificates", b"{}",
                                                       ["Content-Type: application/json"])))
    assert status == b"HTTP/1.1 200 OK", status
    return [pem.strip() for pem in json.loads(payload)]


def main():
    os.makedirs(os.path.join(WORK, "tokens"))
    open(CONF, "w").write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                          % os.path.join(WORK, "tokens"))
    os.environ["SOFTHSM2_CONF"] = CONF
    rsa = make_token("Alpha", "rsa:2048", "a1")
    ec = make_token("Beta", "EC:prime256v1", "b2")
    xvfb, display = start_display()
    try:
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                   TERNVIK_PKCS11_MODULES="rtPKCS11.dll=" + MODULE)
        with Service(env=env, site_policy="any"):
            ca = os.path.join(WORK, "ca.pem")
            open(ca, "w").write(root_authorities()[0])
            pems = {name: open(path).read().strip() for name, path in (("rsa", rsa), ("ec", ec))}
            certificates = listed(ca)
            assert pems["rsa"] in certificates and pems["ec"] in certificates, certificates

            message = "Платёжное поручение № 7"
            status, items = sign(display, ca, pems["rsa"], message, 1, PIN)
            assert status == b"HTTP/1.1 200 OK", (status, items)
            assert verifies_raw(rsa, message.encode("cp1251"), base64.b64decode(items[0]["signature"])), items
            print("RSA token: raw signature verifies")

            status, items = sign(display, ca, pems["rsa"], "detached text", 4, PIN)
            assert status == b"HTTP/1.1 200 OK", (status, items)
            assert verifies_cms(rsa, b"detached text", base64.b64decode(items[0]["signature"])), items
            print("RSA token: detached PKCS#7 verifies")

            status, items = sign(display, ca, pems["ec"], message, 1, PIN)
            assert status == b"HTTP/1.1 200 OK", (status, items)
            assert verifies_raw(ec, message.encode("cp1251"), base64.b64decode(items[0]["signature"])), items
            print("EC P-256 token: raw signature verifies")

            status, payload = sign(display, ca, pems["rsa"], message, 1, "0000", expect_error=True)
            assert status.startswith(b"HTTP/1.1 500"), (status, payload)
            flags = tool("Alpha", "--show-info").stdout.decode()
            assert "locked" not in flags, flags
            print("wrong PIN: error box and 500, PIN not locked")

            # A token inserted while the service runs.
            gamma = make_token("Gamma", "rsa:2048", "c3")
            gamma_pem = open(gamma).read().strip()
            # A software store is read afresh at most once a second: a token made within that second
            # shows at a later listing.
            deadline = time.monotonic() + 5
            while gamma_pem not in listed(ca):
                assert time.monotonic() < deadline, "the new token is not listed"
                time.sleep(0.3)
            status, items = sign(display, ca, gamma_pem, message, 1, PIN)
            assert status == b"HTTP/1.1 200 OK", (status, items)
            assert verifies_raw(gamma, message.encode("cp1251"), base64.b64decode(items[0]["signature"])), items
            print("token inserted while running: listed and signs")
    finally:
        xvfb.terminate()
        xvfb.wait()
    print("token signing through the service verifies")


if __name__ == "__main__":
    main()
