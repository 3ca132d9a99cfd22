#!/usr/bin/env python3
"""A page's sign request to the real service, confirmed by a person in the real sign dialog on an X display:
the window is found by its title, the key password typed and Return pressed; the answer's signatures verify with
openssl, and the certificate left empty in the request comes back as the one that signed. The list form's answer
names the certificate's algorithm and the digest, and that digest verifies its signature.
An argument gost2012_256 or gost2012_512 makes the key a GOST key, which signs with its own Streebog hash.
SCREENSHOT_DIR=... also saves a picture of the dialog there."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
from service import (CONFIG, Service, exchange, openssl, parse, request, root_authorities,  # noqa: E402
                     start_display)

WORK = tempfile.mkdtemp(prefix="xvfb-service-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
KEY, CERT, PUB = (os.path.join(WORK, n) for n in ("signer.key", "signer.crt", "signer.pub"))
PASSWORD = "service-secret"
KEY_ALG = sys.argv[1] if len(sys.argv) > 1 else "rsa"
GOST = KEY_ALG.startswith("gost")
ENGINE = ["-engine", "gost"] if GOST else []
DIGEST = {"gost2012_256": "-md_gost12_256", "gost2012_512": "-md_gost12_512"}.get(KEY_ALG, "-sha256")
ALGORITHM = {"gost2012_256": "1.2.643.7.1.1.3.2", "gost2012_512": "1.2.643.7.1.1.3.3"}.get(
    KEY_ALG, "1.2.840.113549.1.1.11")
TITLE = "Подписание сообщения"  # the service shows its Russian texts


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, timeout=60, **kwargs)


def make_key_pair():
    plain = os.path.join(WORK, "plain.key")
    if GOST:
        run("openssl", "genpkey", *ENGINE, "-algorithm", KEY_ALG, "-pkeyopt", "paramset:A", "-out", plain)
    else:
        run("openssl", "genpkey", "-algorithm", "RSA", "-out", plain)
    run("openssl", "req", *ENGINE, "-x509", "-new", "-key", plain, "-out", CERT, "-subj", "/CN=Service Signer",
        "-days", "30")
    run("openssl", "pkcs8", *ENGINE, "-topk8", "-v2", "aes-256-cbc", "-in", plain, "-out", KEY, "-passout",
        "pass:" + PASSWORD)
    run("openssl", "x509", *ENGINE, "-pubkey", "-noout", "-in", CERT, "-out", PUB)


def register_key_pair():
    """The registry as the configuration dialog leaves it: one key file pair, the current one."""
    os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
    with open(CONFIG, "w", encoding="utf-8") as f:
        f.write("[SignDialog]\n"
                "CurrentCerrificate=%s\n"
                "RememberPassword=false\n"
                "RememberPasswordTime=0\n"
                "Certificates\\1\\key_or_name=%s\n"
                "Certificates\\1\\cert_or_fingerprint=%s\n"
                "Certificates\\1\\display_name=Service Signer\n"
                "Certificates\\1\\type=0\n"
                "Certificates\\size=1\n" % (CERT, KEY, CERT))


def confirm_in_window(display):
    env = dict(os.environ, DISPLAY=display)
    window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^%s$" % TITLE], env=env, check=True,
                            capture_output=True, timeout=30).stdout.split()[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True, timeout=30)
    shots = os.environ.get("SCREENSHOT_DIR")
    if shots:
        os.makedirs(shots, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(shots, "service-sign-dialog.png")], env=env,
                       check=True, timeout=30)
    subprocess.run(["xdotool", "type", "--delay", "5", PASSWORD], env=env, check=True, timeout=30)
    time.sleep(1.2)  # Sign is armed a second after the dialog is shown and focused
    subprocess.run(["xdotool", "key", "Return"], env=env, check=True, timeout=30)


def verifies(message, signature, digest=DIGEST):
    sig = os.path.join(WORK, "sig.bin")
    msg = os.path.join(WORK, "msg.bin")
    open(sig, "wb").write(signature)
    open(msg, "wb").write(message)
    return openssl("dgst", *ENGINE, digest, "-verify", PUB, "-signature", sig, msg).returncode == 0


def signed_through_window(ca, display, body):
    answer = {}
    worker = threading.Thread(target=lambda: answer.update(
        response=exchange(ca, request("POST", "/sign?r=0.5", body, ["Content-Type: application/json"]))))
    worker.start()
    confirm_in_window(display)
    worker.join(60)
    assert not worker.is_alive(), "no answer after the dialog was confirmed"
    status, _, payload, _ = parse(answer["response"])
    assert status == b"HTTP/1.1 200 OK", (status, payload)
    return json.loads(payload)


def main():
    make_key_pair()
    register_key_pair()
    xvfb, display = start_display()
    try:
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        with Service(env=env, site_policy="any"):
            ca = os.path.join(WORK, "ca.pem")
            open(ca, "w").write(root_authorities()[0])
            # A text signed as its Windows-1251 bytes, and bytes sent as Base64.
            messages = ["Платёжное поручение № 42".encode("cp1251"), b"\x00\x01\xfe\xff second message"]
            data = [{"data": messages[0].decode("cp1251"), "method": 1, "encoding": 0},
                    {"data": base64.b64encode(messages[1]).decode(), "method": 1, "encoding": 1}]
            body = json.dumps({"command": "sign", "hashAlg": "SHA256", "data": data}).encode()
            items = signed_through_window(ca, display, body)
            assert len(items) == 2, items
            pem = open(CERT).read()
            for message, item in zip(messages, items):
                assert verifies(message, base64.b64decode(item["signature"])), item
                assert item["cert"].strip() == pem.strip(), item["cert"]
            # The list form: the answer's params tell a page how to verify.
            text = "Подписываю договор № 7"
            body = json.dumps({"command": "sign", "hashAlg": "SHA256", "data": [[text, 1, 0]]}).encode()
            answer = signed_through_window(ca, display, body)
            params = answer["params"]
            assert params["algorithm"] == ALGORITHM and params["hash"] == DIGEST[1:], params
            assert params["provider"] == "OpenSSL" and params["cert_body"].strip() == pem.strip(), params
            assert verifies(text.encode("cp1251"), base64.b64decode(answer["sign"][0]), "-" + params["hash"]), answer
    finally:
        xvfb.terminate()
        xvfb.wait()
    print("service signature (%s) confirmed through the window verifies" % KEY_ALG)


if __name__ == "__main__":
    main()
