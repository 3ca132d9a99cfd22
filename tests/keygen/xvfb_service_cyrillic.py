#!/usr/bin/env python3
"""Russian text through the real service, answered on an X display as a person does, the Cyrillic passwords pasted
from the clipboard: a key file that openssl encrypted with the UTF-8 bytes of a Cyrillic password signs, and a wrong
one is refused; "/genkey" with an organisation and a common name longer than OpenSSL's table allows gives a
certificate that holds both whole, whose key files open with the same password (the PEM key as its Windows-1251
bytes, the bundle through ternvik-store typed in UTF-8); a country of three letters is refused naming the field."""
import base64
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
from service import CONFIG, log_text, openssl, post_in_thread, run_display_cases  # noqa: E402

WORK = tempfile.mkdtemp(prefix="xvfb-cyrillic-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
KEYS = os.path.join(os.environ["XDG_DATA_HOME"], "Dravinet", "Ternvik client", "TernvikSignServiceKeys")
STORE_TOOL = os.path.join(os.environ.get("TERNVIK_BINARY_DIR", "build"), "src", "platform", "ternvik-store")
SIGN_TITLE = "Подписание сообщения"
GENKEY_TITLE = "Создание ключа и сертификата"
WARNING_TITLE = "Создание ключа"
ERROR_TITLE = "Ошибка подписи"
PASSWORD = "Пароль1"
ORGANISATION = "Общество с ограниченной ответственностью Северо-западная торговая компания Нарвал"
COMMON_NAME = "Константинопольская Александра Владимировна, главный бухгалтер филиала Тернвика"
ARMED = 1.3  # a dialog takes its confirming key only a moment after it is shown


def write(name, data):
    path = os.path.join(WORK, name)
    open(path, "wb").write(data)
    return path


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, timeout=60, **kwargs)


def register(key, cert, name):
    """The registry as the configuration dialog leaves it: one key file pair, the current one."""
    os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
    with open(CONFIG, "w", encoding="utf-8") as f:
        f.write("[General]\nsitePolicy=any\n[SignDialog]\nCurrentCerrificate=%s\nRememberPassword=false\n"
                "RememberPasswordTime=0\nCertificates\\1\\key_or_name=%s\nCertificates\\1\\cert_or_fingerprint=%s\n"
                "Certificates\\1\\display_name=%s\nCertificates\\1\\type=0\nCertificates\\size=1\n"
                % (cert, key, cert, name))


def sign(display, ca, pem, password, message):
    """A "/sign" confirmed in the dialog with the password pasted; returns the answer's items."""
    wait = post_in_thread(ca, "/sign?r=1", {"command": "sign", "hashAlg": "sha256",
                                  "data": [{"data": message, "method": 1, "encoding": 0, "cert": pem}]})
    display.focus(SIGN_TITLE)
    display.paste(password)
    time.sleep(ARMED)
    display.keys("Return")
    return wait()


def verifies(pem, message, signature):
    public = write("verify.pub", openssl("x509", "-pubkey", "-noout", input=pem.encode()).stdout)
    result = openssl("dgst", "-sha256", "-verify", public, "-signature", write("verify.sig", signature),
                     write("verify.msg", message.encode("cp1251")))
    return result.returncode == 0 and b"Verified OK" in result.stdout


def key_file_with_utf8_password(display, ca):
    key, cert = os.path.join(WORK, "utf8.key"), os.path.join(WORK, "utf8.crt")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", os.path.join(WORK, "plain.key"),
        "-out", cert, "-subj", "/CN=Ключ с паролем UTF-8", "-days", "30")
    # As a user makes it in a UTF-8 terminal.
    run("openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", os.path.join(WORK, "plain.key"), "-out", key,
        "-passout", "file:" + write("utf8.pw", PASSWORD.encode() + b"\n"))
    pem = open(cert).read()
    message = "Платёжное поручение № 5"
    items = sign(display, ca, pem, PASSWORD, message)
    assert len(items) == 1 and "signature" in items[0], items
    assert verifies(pem, message, base64.b64decode(items[0]["signature"])), "signature does not verify"

    # Three wrong passwords end with the wrong-password text, in a box the user closes.
    wait = post_in_thread(ca, "/sign?r=2", {"command": "sign", "hashAlg": "sha256",
                                  "data": [{"data": message, "method": 1, "encoding": 0, "cert": pem}]},
                b"HTTP/1.1 500 INTERNAL_SERVER_ERROR")
    window = None
    for _ in range(3):
        window = display.focus(SIGN_TITLE, other_than=window)
        display.paste("Пароль2")
        time.sleep(ARMED)
        display.keys("Return")
    display.focus(ERROR_TITLE)
    assert "OpenSSL: неверный пароль" in log_text(), log_text()[-2000:]
    display.keys("Return")
    assert wait() is None
    assert PASSWORD not in log_text() and "Пароль2" not in log_text(), "a password reached the log"


def genkey_body(country, serial):
    return {"algorithm": "RSA", "hash": "sha256", "notBefore": "2025-01-01T00:00:00Z",
            "notAfter": "2035-01-01T00:00:00Z", "serial": serial,
            "subject": {"C": country, "O": ORGANISATION, "CN": COMMON_NAME}}


def answer_genkey(display):
    display.focus(GENKEY_TITLE)  # the save place has the focus; key files are the first place
    display.keys("Tab")
    display.paste(PASSWORD)
    display.keys("Tab")
    display.paste(PASSWORD)
    time.sleep(ARMED)
    display.keys("Return")


def long_names(display, ca):
    letters = [sum(1 for c in text if "\u0400" <= c <= "\u04ff") for text in (ORGANISATION, COMMON_NAME)]
    assert letters == [73, 72], letters
    wait = post_in_thread(ca, "/genkey?r=3", genkey_body("RU", 73))
    answer_genkey(display)
    pem = wait()["certificate"]
    assert pem.startswith("-----BEGIN CERTIFICATE-----"), pem
    subject = openssl("x509", "-noout", "-subject", "-nameopt", "utf8", input=pem.encode()).stdout.decode().strip()
    assert subject == "subject=C=RU, O=%s, CN=%s" % (ORGANISATION, COMMON_NAME), subject

    # The new key signs with the pasted password.
    message = "Акт сверки"
    items = sign(display, ca, pem, PASSWORD, message)
    assert verifies(pem, message, base64.b64decode(items[0]["signature"])), "signature does not verify"

    # Its files carry the Windows-1251 bytes of the password: openssl opens the key with them, and
    # ternvik-store imports the bundle with the password typed in UTF-8.
    folders = [os.path.join(KEYS, name) for name in os.listdir(KEYS)]
    assert len(folders) == 1, folders
    base = os.path.join(folders[0], os.path.basename(folders[0]))
    opened = openssl("pkey", "-in", base + "_private_key.pem", "-noout",
                     "-passin", "file:" + write("cp1251.pw", PASSWORD.encode("cp1251") + b"\n"))
    assert opened.returncode == 0, opened.stderr
    imported = subprocess.run([STORE_TOOL, "import", base + "_certificate.pfx"], input=PASSWORD.encode() + b"\n",
                              capture_output=True, timeout=60)
    assert imported.returncode == 0, imported.stderr
    fingerprint = openssl("x509", "-noout", "-fingerprint", "-sha1", input=pem.encode()).stdout.decode()
    assert imported.stdout.decode().startswith(fingerprint.split("=")[1].strip().replace(":", "").lower()), \
        imported.stdout


def country_of_three_letters(display, ca):
    before = sorted(os.listdir(KEYS))
    wait = post_in_thread(ca, "/genkey?r=4", genkey_body("RUS", 74))
    answer_genkey(display)
    display.focus(WARNING_TITLE)
    time.sleep(ARMED)
    display.keys("Return")
    assert wait() == {"certificate": ""}
    assert "Error create name X509: field C" in log_text(), log_text()[-2000:]
    assert sorted(os.listdir(KEYS)) == before, "a folder was left behind"


def main():
    register(os.path.join(WORK, "utf8.key"), os.path.join(WORK, "utf8.crt"), "Ключ с паролем UTF-8")
    run_display_cases(os.path.join(WORK, "ca.pem"), [
        ("key file with a UTF-8 Cyrillic password", key_file_with_utf8_password),
        ("long Cyrillic names kept whole", long_names),
        ("country of three letters refused", country_of_three_letters)])


if __name__ == "__main__":
    main()
