#!/usr/bin/env python3
"""Key generation through the real service, the dialog answered on an X display with xdotool as a person does:
key files (twice for one name: the plain folder and the one with 1), a SoftHSM2 token (a wrong PIN first), the
store with a provider, and Cancel. Each answer is checked with openssl; the files, "MY" and the registry hold the
results, and a following "/sign" with the new certificate verifies."""
import base64
import datetime
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
from service import (CONFIG, PLATFORM, Service, openssl, post_in_thread,  # noqa: E402
                     root_authorities, settings, start_display)

WORK = tempfile.mkdtemp(prefix="xvfb-genkey-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
KEYS = os.path.join(os.environ["XDG_DATA_HOME"], "Dravinet", "Ternvik client", "TernvikSignServiceKeys")
TODAY = datetime.date.today().strftime("%y%m%d")
GENKEY_TITLE = "Создание ключа и сертификата"
SIGN_TITLE = "Подписание сообщения"
WARNING_TITLE = "Создание ключа"
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
PASSWORD = "key-pass-1"
PIN = "1234"


class Display:
    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)

    def xdotool(self, *args, timeout=60):
        return subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True, text=True,
                              timeout=timeout).stdout

    def focus(self, title):
        window = self.xdotool("search", "--sync", "--onlyvisible", "--name", "^%s$" % title).split()[0]
        self.xdotool("windowfocus", "--sync", window)
        self.focused = time.monotonic()
        return window

    def create(self):
        """Return on Create, once it is armed: 1.3 s after the dialog was focused."""
        time.sleep(max(0.0, self.focused + 1.3 - time.monotonic()))
        self.keys("Return")

    def keys(self, *keys):
        for key in keys:
            self.xdotool("key", key)

    def type(self, text):
        self.xdotool("type", "--delay", "20", text)


def genkey_body(common_name, serial):
    return {"algorithm": "RSA", "hash": "sha256", "notBefore": "2025-01-01T00:00:00Z",
            "notAfter": "2035-01-01T00:00:00Z", "serial": serial,
            "subject": {"CN": common_name, "O": "Ternvik Test", "C": "RU"}}


def x509(pem, *args):
    result = openssl("x509", "-noout", "-nameopt", "utf8,sep_comma_plus_space", *args, input=pem.encode())
    assert result.returncode == 0, result.stderr
    return result.stdout.decode().strip()


def fingerprint(pem):
    return x509(pem, "-fingerprint", "-sha1").split("=", 1)[1].replace(":", "").lower()


def check_certificate(pem, common_name, serial, in_store=True):
    assert pem.startswith("-----BEGIN CERTIFICATE-----"), pem
    assert x509(pem, "-subject") == "subject=C=RU, O=Ternvik Test, CN=" + common_name, x509(pem, "-subject")
    assert x509(pem, "-serial") == "serial=%X" % serial, x509(pem, "-serial")
    sha1 = fingerprint(pem)
    assert os.path.exists(os.path.join(PLATFORM, "stores", "MY", sha1 + ".der")) == in_store, "MY: " + sha1
    return sha1


def registry_text():
    return open(CONFIG, encoding="utf-8").read()


def registered():
    """The number of registered certificates."""
    return int(settings().get("SignDialog/Certificates\\size", "0"))


def key_folders():
    return sorted(os.listdir(KEYS)) if os.path.isdir(KEYS) else []


def sign_with(display, ca, pem, method, password):
    """A "/sign" with the new certificate, confirmed in the sign dialog; returns the signature bytes."""
    message = "Подпись новым ключом"
    wait = post_in_thread(ca, "/sign?r=1", {"command": "sign", "hashAlg": "sha256",
                                  "data": [{"data": message, "method": method, "encoding": 0, "cert": pem}]})
    display.focus(SIGN_TITLE)
    if password:
        display.type(password)
    time.sleep(1.2)  # Sign is armed a second after the dialog is shown and focused
    display.keys("Return")
    items = wait()
    assert len(items) == 1, items
    return message, base64.b64decode(items[0]["signature"])


def write(name, data):
    path = os.path.join(WORK, name)
    open(path, "wb").write(data)
    return path


def key_files(display, ca):
    name = "Тестовый Ключ"
    folders = []
    for round_ in range(2):
        count = registered()
        wait = post_in_thread(ca, "/genkey?r=0.1", genkey_body(name, 4294967295))
        display.focus(GENKEY_TITLE)  # the save place has the focus; key files are the first place
        display.keys("Tab")
        display.type(PASSWORD)
        display.keys("Tab")
        display.type(PASSWORD)
        display.create()
        pem = wait()["certificate"]
        # Key files sign from their files: "MY" is left alone.
        sha1 = check_certificate(pem, name, 4294967295, in_store=False)
        folder = os.path.join(KEYS, "%s_%s%s" % (name, TODAY, "1" if round_ else ""))
        base = os.path.join(folder, os.path.basename(folder))
        assert open(base + "_certificate.pem").read().strip() == pem.strip()
        assert os.path.exists(base + "_private_key.pem") and os.path.exists(base + "_certificate.pfx")
        assert registered() == count + 1, "not registered"
        shown = settings().get("SignDialog/Certificates\\%d\\display_name" % (count + 1), "")
        # The settings file writes other than Latin-1 characters as \xHHHH.
        shown = re.sub(r"\\x([0-9a-fA-F]{1,4})", lambda m: chr(int(m.group(1), 16)), shown)
        assert shown == name, shown
        assert sha1
        folders.append(folder)
    assert key_folders() == sorted(os.path.basename(f) for f in folders), key_folders()

    # The new key signs at once; the signature verifies with the certificate's public key.
    message, signature = sign_with(display, ca, pem, 1, PASSWORD)
    public = write("files.pub", openssl("x509", "-pubkey", "-noout", input=pem.encode()).stdout)
    verified = openssl("dgst", "-sha256", "-verify", public, "-signature", write("files.sig", signature),
                       write("files.msg", message.encode("cp1251")))
    assert verified.returncode == 0, verified.stderr


def cancel(display, ca):
    before, config = key_folders(), registry_text()
    wait = post_in_thread(ca, "/genkey?r=0.2", genkey_body("Отмена", 5))
    display.focus(GENKEY_TITLE)
    display.keys("Escape")
    assert wait() == {"certificate": ""}
    assert key_folders() == before and registry_text() == config


def bad_input(display, ca):
    """Hostile requests: the dialog still asks, and nothing lands outside the keys folder."""
    for body in ({"subject": "CN=x", "serial": -1}, {"subject": {"CN": "../../x", "O": {"a": 1}}, "serial": 1.5,
                 "notBefore": "yesterday"}, {"subject": {"CN": "n" * 100000}, "serial": 4294967296}):
        before = set(os.listdir(os.environ["XDG_DATA_HOME"]))
        wait = post_in_thread(ca, "/genkey?r=0.3", body)
        display.focus(GENKEY_TITLE)
        display.keys("Tab")
        display.type("p")
        display.keys("Tab")
        display.type("p")
        display.create()
        pem = wait()["certificate"]
        assert pem.startswith("-----BEGIN CERTIFICATE-----"), pem
        if len(json.dumps(body)) > 1000:
            # A name beyond any usual bound is still kept whole.
            assert x509(pem, "-subject") == "subject=CN=" + body["subject"]["CN"], len(x509(pem, "-subject"))
        assert set(os.listdir(os.environ["XDG_DATA_HOME"])) == before
        assert not os.path.exists(os.path.join(os.environ["TERNVIK_TEST_ROOT"], "x"))
    assert all(os.path.dirname(p) == KEYS for p in glob.glob(os.path.join(KEYS, "*")))
    assert "______x_" + TODAY in key_folders(), key_folders()


def token_position(label):
    """Where the token is among the module's initialised tokens, which the save places list after the two fixed
    ones (a blank token is no save place)."""
    listing = subprocess.run(["pkcs11-tool", "--module", SOFTHSM, "-L"], capture_output=True, text=True,
                             check=True).stdout
    labels = []  # one per slot; an uninitialised token has none
    for line in listing.splitlines():
        if line.startswith("Slot "):
            labels.append(None)
        elif line.strip().startswith("token label"):
            labels[-1] = line.split(":", 1)[1].strip()
    return [found for found in labels if found is not None].index(label)


def token(display, ca):
    name = "Ключ на токене"
    position = token_position("Keys")
    downs = ["Down"] * (2 + position)

    # A wrong PIN: the translated message, an empty answer, and the token still opens with its PIN.
    wait = post_in_thread(ca, "/genkey?r=0.4", genkey_body(name, 77))
    display.focus(GENKEY_TITLE)
    display.keys(*downs)
    display.keys("Tab")
    display.type("0000")
    display.create()
    display.focus(WARNING_TITLE)
    display.keys("Return")
    assert wait() == {"certificate": ""}
    login = subprocess.run(["pkcs11-tool", "--module", SOFTHSM, "--token-label", "Keys", "--login", "--pin", PIN,
                            "--list-objects"], capture_output=True, text=True)
    assert login.returncode == 0 and "Private Key Object" not in login.stdout, login

    count = registered()
    wait = post_in_thread(ca, "/genkey?r=0.5", genkey_body(name, 4294967295))
    display.focus(GENKEY_TITLE)
    display.keys(*downs)
    display.keys("Tab")
    display.type(PIN)
    display.create()
    pem = wait()["certificate"]
    sha1 = check_certificate(pem, name, 4294967295)
    folder = os.path.join(KEYS, "%s_%s" % (name, TODAY))
    assert os.listdir(folder) == [os.path.basename(folder) + "_certificate.pem"], os.listdir(folder)
    objects = subprocess.run(["pkcs11-tool", "--module", SOFTHSM, "--token-label", "Keys", "--login", "--pin", PIN,
                              "--list-objects"], capture_output=True, text=True, check=True).stdout
    assert "Private Key Object" in objects and "Certificate Object" in objects, objects
    assert sha1 in registry_text() and registered() == count + 1, "not registered"


def provider_position(name):
    """Where a provider is in the dialog's list: the provider list key's child keys, in sorted order."""
    providers = []
    for path in glob.glob(os.path.join(PLATFORM, "registry", "*.ini")):
        for line in open(path, encoding="utf-8"):
            if "\\Defaults\\Provider\\" in line and "\\Type=" in line:
                providers.append(urllib.parse.unquote(line.split("\\Provider\\", 1)[1].split("\\Type=")[0]))
    return sorted(providers).index(name)


def store(display, ca):
    name = "Ключ в хранилище"
    count = registered()
    wait = post_in_thread(ca, "/genkey?r=0.6", genkey_body(name, 4294967295))
    display.focus(GENKEY_TITLE)
    display.keys("Down", "Tab")  # the store, then its providers
    display.keys(*(["Down"] * provider_position("Microsoft Enhanced RSA and AES Cryptographic Provider")))
    display.create()
    pem = wait()["certificate"]
    sha1 = check_certificate(pem, name, 4294967295)
    assert sha1 in registry_text() and registered() == count + 1, "not registered"
    message, signature = sign_with(display, ca, pem, 4, "")
    verified = openssl("cms", "-verify", "-inform", "DER", "-binary", "-in", write("store.sig", signature),
                       "-content", write("store.msg", message.encode()), "-noverify",
                       "-certfile", write("store.pem", pem.encode()), "-out", "/dev/null")
    assert verified.returncode == 0, verified.stderr


def main():
    conf = os.path.join(WORK, "softhsm2.conf")
    os.makedirs(os.path.join(WORK, "tokens"))
    open(conf, "w").write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                          % os.path.join(WORK, "tokens"))
    os.environ["SOFTHSM2_CONF"] = conf
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "Keys", "--so-pin", "87654321",
                    "--pin", PIN], check=True, capture_output=True)
    xvfb, display_name = start_display()
    display = Display(display_name)
    failures = []
    try:
        env = dict(os.environ, DISPLAY=display_name, QT_QPA_PLATFORM="xcb",
                   TERNVIK_PKCS11_MODULES="jcPKCS11-2.dll=" + SOFTHSM)
        with Service(env=env, site_policy="any"):
            ca = write("ca.pem", root_authorities()[0].encode())
            for name, step in (("key files", key_files), ("cancel", cancel), ("bad input", bad_input),
                               ("token", token), ("store", store)):
                try:
                    step(display, ca)
                    print("PASS", name, flush=True)
                except Exception as error:  # noqa: BLE001 - report every step
                    import traceback
                    traceback.print_exc()
                    failures.append((name, error))
                    print("FAIL", name, flush=True)
                    break
    finally:
        xvfb.terminate()
        xvfb.wait()
    if failures:
        sys.exit(1)
    print("key generation through the dialog works for files, tokens and the store")


if __name__ == "__main__":
    main()
