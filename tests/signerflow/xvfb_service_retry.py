#!/usr/bin/env python3
"""A wrong key password typed into the real sign dialog of the real service: the dialog asks again and says
"Неверный пароль", the right password then signs in the same request (the signature verifies with openssl), and
three wrong ones end the request with 500 and the error box. Passwords are Russian and pasted, as a user with a
Russian layout types them. SCREENSHOT_DIR=... also saves the dialog that shows the wrong password."""
import base64
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
from service import CONFIG, log_text, openssl, post_in_thread, run_display_cases, screenshot  # noqa: E402

WORK = tempfile.mkdtemp(prefix="xvfb-retry-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
KEY, CERT, PUB = (os.path.join(WORK, n) for n in ("signer.key", "signer.crt", "signer.pub"))
PASSWORD = "Верный пароль"
SIGN_TITLE = "Подписание сообщения"
ERROR_TITLE = "Ошибка подписи"
ARMED = 1.3  # a dialog takes its confirming key only a moment after it is shown
MESSAGE = "Платёжное поручение № 17"


def write(name, data):
    path = os.path.join(WORK, name)
    open(path, "wb").write(data)
    return path


def run(*args):
    return subprocess.run(list(args), check=True, capture_output=True, timeout=60)


def make_key_pair():
    plain = os.path.join(WORK, "plain.key")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", plain, "-out", CERT, "-subj",
        "/CN=Подписант", "-utf8", "-days", "30")
    run("openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", plain, "-out", KEY, "-passout",
        "file:" + write("password", PASSWORD.encode() + b"\n"))
    run("openssl", "x509", "-pubkey", "-noout", "-in", CERT, "-out", PUB)
    os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
    with open(CONFIG, "w", encoding="utf-8") as f:
        f.write("[General]\nsitePolicy=any\n[SignDialog]\nCurrentCerrificate=%s\nRememberPassword=false\n"
                "RememberPasswordTime=0\nCertificates\\1\\key_or_name=%s\nCertificates\\1\\cert_or_fingerprint=%s\n"
                "Certificates\\1\\display_name=Signer\nCertificates\\1\\type=0\nCertificates\\size=1\n"
                % (CERT, KEY, CERT))


def post_sign(ca, status_line=b"HTTP/1.1 200 OK"):
    return post_in_thread(ca, "/sign?r=3", {"command": "sign", "hashAlg": "sha256",
                                            "data": [{"data": MESSAGE, "method": 1, "encoding": 0}]}, status_line)


def answer(display, password, shown_before=None):
    """Types the password into the sign dialog (a new one when shown_before names the last) once it is armed
    and presses Return; returns the dialog's window id."""
    window = display.focus(SIGN_TITLE, other_than=shown_before)
    display.paste(password)
    time.sleep(ARMED)
    display.keys("Return")
    return window


def wrong_then_right(display, ca):
    wait = post_sign(ca)
    first = answer(display, "Неверный")
    window = display.focus(SIGN_TITLE, other_than=first)
    screenshot(display.env, "retry.png")
    answer(display, PASSWORD, first)
    items = wait()
    assert len(items) == 1, items
    signature = write("message.sig", base64.b64decode(items[0]["signature"]))
    verified = openssl("dgst", "-sha256", "-verify", PUB, "-signature", signature,
                       write("message.txt", MESSAGE.encode("cp1251")))
    assert verified.returncode == 0 and b"Verified OK" in verified.stdout, verified
    assert window != first
    assert log_text().count("Get exception:  OpenSSL: неверный пароль") == 1, log_text()[-2000:]


def three_wrong(display, ca):
    wait = post_sign(ca, b"HTTP/1.1 500 INTERNAL_SERVER_ERROR")
    window = None
    for password in ("Неверный", "Тоже неверный", "Снова неверный"):
        window = answer(display, password, window)
    display.focus(ERROR_TITLE)
    time.sleep(ARMED)
    display.keys("Return")
    assert wait() is None
    assert "Неверный" not in log_text() and PASSWORD not in log_text(), "a password reached the log"


def main():
    make_key_pair()
    run_display_cases(os.path.join(WORK, "ca.pem"), [
        ("a wrong password, then the right one, signs", wrong_then_right),
        ("three wrong passwords end the request", three_wrong)])


if __name__ == "__main__":
    main()
