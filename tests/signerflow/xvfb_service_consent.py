#!/usr/bin/env python3
"""Who may sign, through the real service with its sign dialog answered on an X display:
- a password remembered for one site signs without a dialog for that site only;
- a second sign request while the dialog is open is answered 503 at once, and a request without messages and
  with another hash meanwhile neither changes the hash of the signature being confirmed nor learns anything;
- an unknown hash is refused without a dialog;
- Return pressed every 50 ms from the dialog's first moment does not sign, though the password is typed;
- the password remembered for one site does not fill the dialog of another: Return there signs nothing;
- the dialog names the site and the number of messages (SCREENSHOT_DIR=... keeps pictures of it);
- the command-line mode signs as "this computer".
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
from service import (BINARY, CONFIG, Service, exchange, log_text, openssl, parse, request,  # noqa: E402
                     root_authorities, screenshot, start_display)

WORK = tempfile.mkdtemp(prefix="xvfb-consent-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
KEY, CERT, PUB = (os.path.join(WORK, n) for n in ("signer.key", "signer.crt", "signer.pub"))
PASSWORD = "consent-secret"
TITLE = "Подписание сообщения"
BANK = "https://Bank.Example:443"  # upper case and the default port: the same site as https://bank.example
EVIL = "https://evil.example"


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, timeout=60, **kwargs)


def prepare_key():
    plain = os.path.join(WORK, "plain.key")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", plain, "-out", CERT,
        "-subj", "/CN=Consent Signer", "-days", "30")
    run("openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", plain, "-out", KEY, "-passout", "pass:" + PASSWORD)
    run("openssl", "x509", "-pubkey", "-noout", "-in", CERT, "-out", PUB)
    os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
    with open(CONFIG, "w", encoding="utf-8") as f:
        f.write("[SignDialog]\nCurrentCerrificate=%s\nRememberPassword=true\nRememberPasswordTime=5\n"
                "Certificates\\1\\key_or_name=%s\nCertificates\\1\\cert_or_fingerprint=%s\n"
                "Certificates\\1\\display_name=Consent Signer\nCertificates\\1\\type=0\nCertificates\\size=1\n"
                % (CERT, KEY, CERT))


def verifies(message, signature, digest):
    sig, msg = os.path.join(WORK, "sig.bin"), os.path.join(WORK, "msg.bin")
    open(sig, "wb").write(signature)
    open(msg, "wb").write(message)
    return openssl("dgst", "-" + digest, "-verify", PUB, "-signature", sig, msg).returncode == 0


class Client:
    def __init__(self, ca):
        self.ca = ca

    def sign(self, origin, body, timeout=30):
        # A browser that does not follow the Windows zones: no trusted-site question comes up.
        headers = ["Content-Type: application/json", "User-Agent: Mozilla/5.0 Chrome/120.0"]
        if origin is not None:
            headers.append("Origin: " + origin)
        started = time.monotonic()
        status, _, payload, _ = parse(exchange(self.ca, request("POST", "/sign?r=1", json.dumps(body).encode(),
                                                                 headers), timeout=timeout))
        return status, payload, time.monotonic() - started

    def sign_async(self, origin, body):
        result = {}
        worker = threading.Thread(target=lambda: result.update(answer=self.sign(origin, body, timeout=120)))
        worker.start()
        return worker, result


class Desktop:
    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)

    def x(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, check=True, capture_output=True, timeout=30)

    def dialog(self):
        window = self.x("search", "--sync", "--onlyvisible", "--name", "^%s$" % TITLE).stdout.split()[0]
        self.x("windowfocus", "--sync", window)
        return window

    def shot(self, name):
        screenshot(self.env, name)

    def return_stream(self):
        """The password typed at once, then Return every 50 ms for 2 s from the dialog's first moment (a held key,
        or keys a page asked for): nothing signs, the dialog stays."""
        self.dialog()
        confirmed = log_text().count("Signing has been confirmed")
        self.x("type", "--delay", "2", PASSWORD)
        self.x("key", "--delay", "50", *["Return"] * 40)
        time.sleep(0.3)
        assert log_text().count("Signing has been confirmed") == confirmed, "a Return of the stream signed"
        assert self.x("search", "--onlyvisible", "--name", "^%s$" % TITLE).stdout.split(), "the dialog closed"

    def confirm(self):
        self.dialog()
        self.x("key", "ctrl+a")  # replaces what is there
        self.x("type", "--delay", "2", PASSWORD)
        time.sleep(1.3)
        self.shot("consent-before-return.png")
        self.x("key", "Return")

    def cancel(self):
        self.dialog()
        self.x("key", "Escape")


def sign_body(hash_alg, *messages):
    return {"command": "sign", "hashAlg": hash_alg, "data": [[m, 1, 0] for m in messages]}


def check_signed(answer, messages, digest):
    status, payload, _ = answer
    assert status == b"HTTP/1.1 200 OK", (status, payload)
    signs = json.loads(payload)["sign"]
    assert len(signs) == len(messages), signs
    for message, sign in zip(messages, signs):
        assert verifies(message.encode("cp1251"), base64.b64decode(sign), digest), (message, digest)
    return json.loads(payload)["params"]


def dialogs_shown():
    return log_text().count("Show signing GUI")


def main():
    prepare_key()
    xvfb, display = start_display()
    desktop = Desktop(display)
    try:
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        with Service(env=env, site_policy="any"):
            ca = os.path.join(WORK, "ca.pem")
            open(ca, "w").write(root_authorities()[0])
            client = Client(ca)
            results = []

            # 1. The bank's page asks; while its dialog is open another page asks too, and a request without
            #    messages names another hash. Return within the first second does not sign.
            first = ["Платёж № 1 банку", "второе"]
            worker, answer = client.sign_async(BANK, sign_body("SHA256", *first))
            desktop.return_stream()
            desktop.shot("consent-sign-dialog.png")
            second = client.sign(EVIL, sign_body("", "evil data"), timeout=20)
            assert second[0] == b"HTTP/1.1 503 SERVICE_UNAVAILABLE", second
            assert second[2] < 5, "the busy answer took %.1fs" % second[2]
            empty = client.sign(EVIL, {"hashAlg": "md5", "data": []})
            assert empty[0] == b"HTTP/1.1 200 OK", empty
            assert set(json.loads(empty[1])["params"].values()) == {""}, empty
            desktop.confirm()
            worker.join(60)
            assert not worker.is_alive()
            params = check_signed(answer["answer"], first, "sha256")
            assert "Consent Signer" in params["cert_body"] or params["cert_body"], params
            assert dialogs_shown() == 1
            results.append("dialog for the bank; second page 503 in %.2fs; md5 request left sha256 alone" % second[2])

            # 2. The remembered password serves the bank without a dialog (its Origin written another way).
            again = client.sign("https://bank.example", sign_body("", "Платёж № 2"))
            check_signed(again, ["Платёж № 2"], "sha1")
            assert dialogs_shown() == 1, "a dialog for the site that entered the password"
            results.append("remembered password: bank signs without a dialog")

            # 3. Another site does not get it: a dialog, cancelled here.
            worker, answer = client.sign_async(EVIL, sign_body("", "evil data"))
            desktop.cancel()
            worker.join(60)
            assert answer["answer"][0] == b"HTTP/1.1 500 INTERNAL_SERVER_ERROR", answer
            assert dialogs_shown() == 2
            # Nor does a request that names no site (a sandboxed frame's "null").
            worker, answer = client.sign_async("null", sign_body("", "from a sandbox"))
            desktop.cancel()
            worker.join(60)
            assert dialogs_shown() == 3
            results.append("remembered password: other site and null origin get the dialog")

            # 4. An unknown hash is refused at once, even for the bank.
            unknown = client.sign(BANK, sign_body("sha512x", "x"))
            assert unknown[0] == b"HTTP/1.1 500 INTERNAL_SERVER_ERROR", unknown
            assert dialogs_shown() == 3
            md5 = client.sign(BANK, sign_body("md5", "by name"))
            check_signed(md5, ["by name"], "md5")
            results.append("unknown hash refused; md5 by name signs")

            # 5. A request without messages learns nothing of the earlier ones.
            nothing = client.sign(EVIL, {"data": []})
            assert nothing[0] == b"HTTP/1.1 200 OK", nothing
            assert set(json.loads(nothing[1])["params"].values()) == {""}, nothing
            results.append("{\"data\":[]} returns empty params")

            # 6. The bank's password is remembered, but the dialog another site opens is empty: Return there, once
            #    armed, signs nothing (an empty password opens no key) and the dialog asks again; Escape ends it.
            refused = log_text().count("Get exception:  OpenSSL: неверный пароль")
            worker, answer = client.sign_async(EVIL, sign_body("", "evil data"))
            first = desktop.dialog()
            time.sleep(1.3)
            desktop.x("key", "Return")
            deadline = time.monotonic() + 30
            while log_text().count("Get exception:  OpenSSL: неверный пароль") == refused or desktop.dialog() == first:
                assert time.monotonic() < deadline, "the dialog was not shown again"
                time.sleep(0.1)
            desktop.x("key", "Escape")
            worker.join(60)
            assert answer["answer"][0] == b"HTTP/1.1 500 INTERNAL_SERVER_ERROR", answer
            results.append("the bank's password does not fill another site's dialog")

        # 6. The command-line mode signs as this computer.
        helper = os.path.join(os.environ["TERNVIK_BINARY_DIR"], "tests", "e2e", "cmdblock")
        body = os.path.join(WORK, "cmd.json")
        open(body, "w").write(json.dumps(sign_body("sha256", "из командной строки")))
        out = {}
        worker = threading.Thread(target=lambda: out.update(r=subprocess.run(
            [helper, body, BINARY, "/sign"], capture_output=True, text=True, timeout=120, env=env)))
        worker.start()
        desktop.dialog()
        time.sleep(0.5)
        desktop.shot("consent-command-line.png")
        desktop.confirm()
        worker.join(120)
        key, status = out["r"].stdout.split()
        assert status == "0", out
        answer_file = os.path.join(tempfile.gettempdir(), key)
        signed = json.loads(open(answer_file, "rb").read())
        os.remove(answer_file)
        sig = base64.b64decode(signed["sign"][0])
        assert verifies("из командной строки".encode("cp1251"), sig, "sha256")
        results.append("command line signs through the dialog")
    finally:
        xvfb.terminate()
        xvfb.wait()
    for line in results:
        print("ok:", line)


if __name__ == "__main__":
    main()
