#!/usr/bin/env python3
"""Token keys through the real service on an X display: SoftHSM2 tokens prepared with pkcs11-tool are listed by
/certificates; /sign confirmed in the sign dialog with the token PIN returns a raw signature (RSA and EC P-256)
that verifies with `openssl dgst -verify` and a detached PKCS#7 (method 4) that verifies with `openssl cms
-verify`; a key pair written as objects (the private key hidden until login, no public key) is listed and signs,
and a certificate with no key on the token shows its error and answers 500; three wrong PINs, each asked for
again in the dialog, end with the error box and 500 and leave the PIN unlocked; a token created while the service runs signs without a restart."""
import base64
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import token_certs  # noqa: E402
from service import Service, log_text, root_authorities, start_display  # noqa: E402
from token_service import listed, run, sign, verifies_cms, verifies_p7_gnutls, verifies_raw  # noqa: E402

WORK = tempfile.mkdtemp(prefix="xvfb-token-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "4321"
CONF = os.path.join(WORK, "softhsm2.conf")


def tool(token, *args):
    return run("pkcs11-tool", "--module", MODULE, "--token-label", token, *args)


def make_token(label, key_type, key_id):
    """A token with a key pair and a self-signed certificate for it; returns the PEM path."""
    init_token(label)
    return token_certs.make(MODULE, label, PIN, key_type, key_id, WORK)


def init_token(label):
    run("softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "87654321", "--pin", PIN)


def make_hidden_key_token(label, with_key):
    """A token holding a self-signed certificate written as an object and, with `with_key`, its private key
    written the same way (no public key object: the key stays hidden until login); returns the PEM path."""
    init_token(label)
    base = os.path.join(WORK, label)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-subj",
        "/CN=Hidden key %s" % label, "-days", "30", "-out", base + ".crt")
    run("openssl", "x509", "-in", base + ".crt", "-outform", "DER", "-out", base + ".der")
    if with_key:
        tool(label, "--login", "--pin", PIN, "--write-object", base + ".key", "--type", "privkey", "--id", "d4")
    tool(label, "--login", "--pin", PIN, "--write-object", base + ".der", "--type", "cert", "--id", "d4")
    objects = tool(label, "--list-objects").stdout.decode()
    assert "Public Key Object" not in objects and "Private Key Object" not in objects, objects
    return base + ".crt"


def main():
    os.makedirs(os.path.join(WORK, "tokens"))
    open(CONF, "w").write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                          % os.path.join(WORK, "tokens"))
    os.environ["SOFTHSM2_CONF"] = CONF
    rsa = make_token("Alpha", "rsa:2048", "a1")
    ec = make_token("Beta", "EC:prime256v1", "b2")
    hidden = make_hidden_key_token("Hidden", with_key=True)
    keyless = make_hidden_key_token("Keyless", with_key=False)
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
            assert verifies_raw(WORK, rsa, message.encode("cp1251"), base64.b64decode(items[0]["signature"])), items
            print("RSA token: raw signature verifies")

            status, items = sign(display, ca, pems["rsa"], "detached text", 4, PIN)
            assert status == b"HTTP/1.1 200 OK", (status, items)
            assert verifies_cms(WORK, rsa, b"detached text", base64.b64decode(items[0]["signature"])), items
            print("RSA token: detached PKCS#7 verifies")

            status, items = sign(display, ca, pems["ec"], message, 1, PIN)
            assert status == b"HTTP/1.1 200 OK", (status, items)
            assert verifies_raw(WORK, ec, message.encode("cp1251"), base64.b64decode(items[0]["signature"])), items
            print("EC P-256 token: raw signature verifies")

            # Key and certificate written as objects: the key shows only after login.
            pems["hidden"], pems["keyless"] = (open(path).read().strip() for path in (hidden, keyless))
            assert pems["hidden"] in certificates and pems["keyless"] in certificates, certificates
            status, items = sign(display, ca, pems["hidden"], message, 1, PIN)
            assert status == b"HTTP/1.1 200 OK", (status, items)
            assert verifies_raw(WORK, hidden, message.encode("cp1251"), base64.b64decode(items[0]["signature"]))
            status, items = sign(display, ca, pems["hidden"], "detached text", 4, PIN)
            assert status == b"HTTP/1.1 200 OK", (status, items)
            assert verifies_cms(WORK, hidden, b"detached text", base64.b64decode(items[0]["signature"])), items
            assert verifies_p7_gnutls(WORK, hidden, b"detached text", base64.b64decode(items[0]["signature"]))
            print("key hidden until login: listed, raw and detached PKCS#7 signatures verify")
            for method in (1, 4):
                status, payload = sign(display, ca, pems["keyless"], message, method, PIN, expect_error=True)
                assert status.startswith(b"HTTP/1.1 500"), (status, payload)
            assert log_text().count("Закрытый ключ сертификата не найден на токене") >= 2, log_text()[-3000:]
            print("certificate without a key on the token: the error box names it, 500")

            status, payload = sign(display, ca, pems["rsa"], message, 1, ["0000", "0001", "0002"], expect_error=True)
            assert status.startswith(b"HTTP/1.1 500"), (status, payload)
            flags = tool("Alpha", "--show-info").stdout.decode()
            assert "locked" not in flags, flags
            print("three wrong PINs: error box and 500, PIN not locked")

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
            assert verifies_raw(WORK, gamma, message.encode("cp1251"), base64.b64decode(items[0]["signature"])), items
            print("token inserted while running: listed and signs")
    finally:
        xvfb.terminate()
        xvfb.wait()
    print("token signing through the service verifies")


if __name__ == "__main__":
    main()
