#!/usr/bin/env python3
"""Enrollment through the real service, dialogs answered on an X display by keys once armed: "/genkey" with a
request makes a key (files with a Russian password, a SoftHSM2 token) and answers a PKCS#10 request that openssl
verifies; a test authority (root and intermediate) issues the certificate with `openssl x509 -req`; "/install"
with it and the chain is confirmed in the dialog (after a service restart for the token) and puts it beside the
key; a following "/sign" verifies against the authority. A certificate of another key, text that is not PEM, a
chain of 1,000 certificates and a body of 100 MB are refused with no dialog and nothing written."""
import base64
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
from service import (CONFIG, PLATFORM, Cases, Display, Service, exchange, openssl, parse,  # noqa: E402
                     post_in_thread, request, root_authorities, settings, start_display)

WORK = tempfile.mkdtemp(prefix="xvfb-enroll-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
KEYS = os.path.join(os.environ["XDG_DATA_HOME"], "Dravinet", "Ternvik client", "TernvikSignServiceKeys")
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
GENKEY_TITLE = "Создание ключа и сертификата"
INSTALL_TITLE = r"Установить сертификат\?"  # a pattern: xdotool matches titles by regular expression
SIGN_TITLE = "Подписание сообщения"
PASSWORD = "Ключевой пароль"
PIN = "1234"
ARMED = 1.3  # a dialog takes its confirming key only a moment after it is shown
EXTENSIONS = """[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[user]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, timeout=120, **kwargs)


def path(name):
    return os.path.join(WORK, name)


def write(name, data):
    open(path(name), "wb").write(data if isinstance(data, bytes) else data.encode())
    return path(name)


def make_authority():
    """A root and an intermediate that issues, as real authorities are set up."""
    write("ext.cnf", EXTENSIONS)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("root.key"), "-out",
        path("root.crt"), "-subj", "/O=Enroll Test/CN=Enroll Root", "-days", "60",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", path("int.key"), "-out",
        path("int.csr"), "-subj", "/O=Enroll Test/CN=Enroll Issuing CA")
    run("openssl", "x509", "-req", "-in", path("int.csr"), "-CA", path("root.crt"), "-CAkey", path("root.key"),
        "-set_serial", "0x01", "-days", "50", "-sha256", "-extfile", path("ext.cnf"), "-extensions", "authority",
        "-out", path("int.crt"))


def issue(csr_pem, name):
    """The certificate the intermediate issues from a request; PEM text."""
    csr = write(name + ".csr", csr_pem)
    run("openssl", "x509", "-req", "-in", csr, "-CA", path("int.crt"), "-CAkey", path("int.key"),
        "-set_serial", "0x%s" % os.urandom(8).hex(), "-days", "30", "-sha256", "-extfile", path("ext.cnf"),
        "-extensions", "user", "-out", path(name + ".crt"))
    return open(path(name + ".crt")).read()


def sha1_of(pem):
    return hashlib.sha1(base64.b64decode("".join(pem.strip().splitlines()[1:-1]))).hexdigest()


def chain():
    return [open(path("int.crt")).read(), open(path("root.crt")).read()]


def genkey_body(common_name):
    return {"algorithm": "RSA", "hash": "sha256", "notBefore": "2025-01-01T00:00:00Z",
            "notAfter": "2035-01-01T00:00:00Z", "serial": 7, "request": True,
            "subject": {"CN": common_name, "O": "Тернвик Тест", "C": "RU"}}


def check_request(csr_pem, common_name):
    assert csr_pem.startswith("-----BEGIN CERTIFICATE REQUEST-----"), csr_pem
    # OpenSSL 3.0's "req -verify" exits with 0 whatever it found: its verdict is in its output.
    verified = openssl("req", "-verify", "-noout", input=csr_pem.encode())
    assert verified.returncode == 0 and b"verify OK" in verified.stdout + verified.stderr, verified
    subject = openssl("req", "-noout", "-subject", "-nameopt", "utf8,sep_comma_plus_space",
                      input=csr_pem.encode()).stdout.decode().strip()
    assert subject == "subject=C=RU, O=Тернвик Тест, CN=" + common_name, subject
    text = openssl("req", "-noout", "-text", input=csr_pem.encode()).stdout.decode()
    assert "rsaEncryption" in text and "sha256WithRSAEncryption" in text, text


def registered():
    return int(settings().get("SignDialog/Certificates\\size", "0"))


def waiting_count():
    return len({key.split("/", 1)[1].split("\\")[0] for key in settings() if key.startswith("waitingKeys/")})


def store_files(name):
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(PLATFORM, "stores", name, "*")))


def snapshot():
    """Everything an install may change: the settings, the key folders' files and the stores."""
    files = sorted(p for p in glob.glob(os.path.join(KEYS, "**"), recursive=True))
    return (open(CONFIG, encoding="utf-8").read(), files, store_files("CA"), store_files("MY"))


def install_visible():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % INSTALL_TITLE],
                           env=DISPLAY.env, capture_output=True, text=True)
    return found.stdout.split()


def post_install(ca, certificate, authorities):
    return post_in_thread(ca, "/install", {"certificate": certificate, "chain": authorities})


def sign_with(ca, pem, secret, paste):
    """A "/sign" with the certificate, confirmed in the sign dialog; the signature bytes and the message."""
    message = "Подпись выпущенным сертификатом"
    wait = post_in_thread(ca, "/sign?r=1", {"command": "sign", "hashAlg": "sha256",
                                          "data": [{"data": message, "method": 1, "encoding": 0, "cert": pem}]})
    DISPLAY.focus(SIGN_TITLE)
    if paste:
        DISPLAY.paste(secret)
    else:
        DISPLAY.xdotool("type", "--delay", "20", secret)
    time.sleep(ARMED)
    DISPLAY.keys("Return")
    items = wait()
    assert len(items) == 1, items
    return message.encode("cp1251"), base64.b64decode(items[0]["signature"])


def verify_against_authority(pem, message, signature, name):
    cert = write(name + ".issued.pem", pem)
    verified = openssl("verify", "-CAfile", path("root.crt"), "-untrusted", path("int.crt"), cert)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    public = write(name + ".pub", openssl("x509", "-pubkey", "-noout", "-in", cert).stdout)
    checked = openssl("dgst", "-sha256", "-verify", public, "-signature", write(name + ".sig", signature),
                      write(name + ".msg", message))
    assert checked.returncode == 0, checked.stdout + checked.stderr


def answer_genkey(downs, secret, confirm):
    DISPLAY.focus(GENKEY_TITLE)  # the save place has the focus
    focused = time.monotonic()
    DISPLAY.keys(*downs)
    DISPLAY.keys("Tab")
    if confirm:
        DISPLAY.paste(secret)
        DISPLAY.keys("Tab")
        DISPLAY.paste(secret)
    else:
        DISPLAY.xdotool("type", "--delay", "20", secret)
    time.sleep(max(0.0, focused + ARMED - time.monotonic()))
    DISPLAY.keys("Return")


def answer_install(secret, paste, early_return=False):
    """Confirms the install dialog: the password field has the focus. With early_return a Return comes first,
    before the dialog is armed, and must do nothing."""
    window = DISPLAY.focus(INSTALL_TITLE)
    focused = time.monotonic()
    if paste:
        DISPLAY.paste(secret)
    else:
        DISPLAY.xdotool("type", "--delay", "20", secret)
    if early_return:
        DISPLAY.keys("Return")
        time.sleep(0.3)
        assert install_visible(), "the install dialog acted before it was armed"
    time.sleep(max(0.0, focused + ARMED - time.monotonic()))
    time.sleep(0.6)  # quiet after the early key
    DISPLAY.keys("Return")
    return window


def key_files(ca):
    name = "Заявка на файлы"
    count, ca_before = registered(), store_files("CA")
    wait = post_in_thread(ca, "/genkey?r=1", genkey_body(name))
    answer_genkey([], PASSWORD, confirm=True)
    answer = wait()
    assert answer["certificate"] == "", answer
    check_request(answer["request"], name)
    folders = [f for f in os.listdir(KEYS) if f.startswith(name)]
    assert len(folders) == 1, folders
    folder = os.path.join(KEYS, folders[0])
    base = os.path.join(folder, folders[0])
    # The key waits: no certificate yet, none registered, the request beside the key.
    assert sorted(os.listdir(folder)) == sorted(
        [folders[0] + "_private_key.pem", folders[0] + "_request.pem"]), os.listdir(folder)
    assert open(base + "_request.pem").read().strip() == answer["request"].strip()
    assert registered() == count and waiting_count() == 1, (registered(), waiting_count())

    issued = issue(answer["request"], "files")
    before = snapshot()
    assert not install_visible()
    refused_without_dialog(ca, issue(other_request(), "other"), "another key's certificate")
    refused_without_dialog(ca, "это не PEM", "text that is not PEM")
    refused_without_dialog(ca, issued.replace("CERTIFICATE", "X509 CRL"), "a PEM block of another kind")
    refused_without_dialog(ca, issued, "a chain of 11", authorities=chain() * 5 + [chain()[0]])
    refused_without_dialog(ca, issued, "a chain that is no list", authorities="not a list")
    refused_without_dialog(ca, issued, "a user certificate in the chain", authorities=[issued])
    too_large(ca, json.dumps({"certificate": issued, "chain": [chain()[0]] * 1000}).encode(), "1,000 certificates")
    too_large(ca, b'{"certificate": "' + b"A" * (100 * 1024 * 1024) + b'"}', "a body of 100 MB")
    assert snapshot() == before, "a refused install changed something"

    # Declined: nothing written, the key still waits.
    wait = post_install(ca, issued, chain())
    DISPLAY.focus(INSTALL_TITLE)
    DISPLAY.keys("Escape")
    assert wait()["installed"] is False
    assert snapshot() == before and waiting_count() == 1

    # A wrong password is asked for again in the same dialog; then the right one installs.
    wait = post_install(ca, issued, chain())
    answer_install("не тот пароль", paste=True)
    time.sleep(0.5)  # the dialog is shown again, its field emptied, with the error
    answer_install(PASSWORD, paste=True)
    assert wait() == {"installed": True}
    assert open(base + "_certificate.pem").read().strip() == issued.strip()
    bundle = openssl("pkcs12", "-in", base + "_certificate.pfx", "-nokeys", "-clcerts",
                     "-passin", "file:" + write("cp1251.pw", PASSWORD.encode("cp1251") + b"\n"))
    assert bundle.returncode == 0, bundle.stderr
    assert issued.split("-----BEGIN CERTIFICATE-----")[1].strip() in bundle.stdout.decode()
    assert registered() == count + 1 and waiting_count() == 0, (registered(), waiting_count())
    added = {f for f in set(store_files("CA")) - set(ca_before) if f.endswith(".der")}
    assert added == {sha1_of(pem) + ".der" for pem in chain()}, added

    # Installed once: the same certificate again matches no waiting key.
    refused_without_dialog(ca, issued, "a certificate installed already")

    message, signature = sign_with(ca, issued, PASSWORD, paste=True)
    verify_against_authority(issued, message, signature, "files")


def other_request():
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", path("other.key"), "-out",
        path("other.csr"), "-subj", "/CN=Someone Else")
    return open(path("other.csr")).read()


def refused_without_dialog(ca, certificate, what, authorities=None):
    started = time.monotonic()
    answer = post_install(ca, certificate, chain() if authorities is None else authorities)()
    assert answer["installed"] is False and answer["error"], (what, answer)
    assert not install_visible(), what + ": a dialog was shown"
    assert time.monotonic() - started < 10, what + ": slow"
    print("  refused:", what, "-", answer["error"], flush=True)


def too_large(ca, body, what):
    started = time.monotonic()
    response = exchange(ca, request("POST", "/install", body, ["Content-Type: application/json"]), timeout=120)
    status = parse(response)[0]
    assert status.startswith(b"HTTP/1.1 413"), (what, status)
    assert not install_visible(), what + ": a dialog was shown"
    print("  refused: %s - %s (%.1fs)" % (what, status.decode(), time.monotonic() - started), flush=True)


def token_position(label):
    listing = run("pkcs11-tool", "--module", SOFTHSM, "-L").stdout.decode()
    labels = []
    for line in listing.splitlines():
        if line.startswith("Slot "):
            labels.append(None)
        elif line.strip().startswith("token label"):
            labels[-1] = line.split(":", 1)[1].strip()
    return [found for found in labels if found is not None].index(label)


def token_objects():
    return run("pkcs11-tool", "--module", SOFTHSM, "--token-label", "Keys", "--login", "--pin", PIN,
               "--list-objects").stdout.decode()


def token(ca, env):
    name = "Заявка на токен"
    count = registered()
    wait = post_in_thread(ca, "/genkey?r=2", genkey_body(name))
    answer_genkey(["Down"] * (2 + token_position("Keys")), PIN, confirm=False)
    answer = wait()
    assert answer["certificate"] == "", answer
    check_request(answer["request"], name)
    objects = token_objects()
    assert "Private Key Object" in objects and "Certificate Object" not in objects, objects
    key_id = re.search(r"Private Key Object.*?ID:\s*([0-9a-f]+)", objects, re.S).group(1)
    assert registered() == count and waiting_count() == 1

    issued = issue(answer["request"], "token")
    # The key waits across a restart of the service.
    SERVICE[0].stop()
    SERVICE[0] = Service(env=env)
    wait = post_install(ca, issued, chain())
    answer_install(PIN, paste=False, early_return=True)
    assert wait() == {"installed": True}
    objects = token_objects()
    certificate = re.search(r"Certificate Object.*?ID:\s*([0-9a-f]+)", objects, re.S)
    assert certificate and certificate.group(1) == key_id, objects
    assert sha1_of(issued) in open(CONFIG, encoding="utf-8").read() and registered() == count + 1, "not registered"
    assert waiting_count() == 0

    message, signature = sign_with(ca, issued, PIN, paste=False)
    verify_against_authority(issued, message, signature, "token")


def provider_position(name):
    """Where a provider is in the key generation dialog's list: the provider list key's children, sorted."""
    providers = []
    for ini in glob.glob(os.path.join(PLATFORM, "registry", "*.ini")):
        for line in open(ini, encoding="utf-8"):
            if "\\Defaults\\Provider\\" in line and "\\Type=" in line:
                providers.append(urllib.parse.unquote(line.split("\\Provider\\", 1)[1].split("\\Type=")[0]))
    return sorted(providers).index(name)


def store(ca):
    """A key in a provider's container: the request signed in the container, the certificate into "MY" with it,
    no secret asked; a detached PKCS#7 with it (which carries no certificate) verifies against the authority."""
    name = "Заявка в хранилище"
    count, my_before = registered(), store_files("MY")
    wait = post_in_thread(ca, "/genkey?r=3", genkey_body(name))
    DISPLAY.focus(GENKEY_TITLE)
    focused = time.monotonic()
    DISPLAY.keys("Down", "Tab")  # the store, then its providers
    DISPLAY.keys(*(["Down"] * provider_position("Microsoft Enhanced RSA and AES Cryptographic Provider")))
    time.sleep(max(0.0, focused + ARMED - time.monotonic()))
    DISPLAY.keys("Return")
    answer = wait()
    assert answer["certificate"] == "", answer
    check_request(answer["request"], name)
    assert store_files("MY") == my_before and registered() == count and waiting_count() == 1

    issued = issue(answer["request"], "store")
    wait = post_install(ca, issued, chain())
    DISPLAY.focus(INSTALL_TITLE)  # no secret: Install has the focus
    time.sleep(ARMED)
    DISPLAY.keys("Return")
    installed = wait()
    assert installed == {"installed": True}, installed
    assert sha1_of(issued) + ".der" in store_files("MY") and registered() == count + 1
    assert waiting_count() == 0

    message = "Подпись ключом хранилища"
    sign = post_in_thread(ca, "/sign?r=3", {"command": "sign", "hashAlg": "sha256",
                                          "data": [{"data": message, "method": 4, "encoding": 0, "cert": issued}]})
    DISPLAY.focus(SIGN_TITLE)
    time.sleep(ARMED)
    DISPLAY.keys("Return")
    items = sign()
    verified = openssl("cms", "-verify", "-inform", "DER", "-binary", "-in",
                       write("store.p7s", base64.b64decode(items[0]["signature"])),
                       "-content", write("store.msg", message.encode()), "-noverify",
                       "-certfile", write("store.issued.pem", issued), "-out", "/dev/null")
    assert verified.returncode == 0, verified.stderr
    chained = openssl("verify", "-CAfile", path("root.crt"), "-untrusted", path("int.crt"), path("store.issued.pem"))
    assert chained.returncode == 0, chained.stdout + chained.stderr


def command_line(env):
    """The same through the command-line mode: the body in a shared block, the answer in the key's file."""
    helper = os.path.join(os.environ["TERNVIK_BINARY_DIR"], "tests", "e2e", "cmdblock")
    binary = os.path.join(os.environ["TERNVIK_BINARY_DIR"], "src", "app", "TernvikSignService")

    def start(command, body):
        return subprocess.Popen([helper, write("cli-body.json", json.dumps(body)), binary, command], env=env,
                                stdout=subprocess.PIPE, text=True)

    def answer_of(process):
        out, _ = process.communicate(timeout=200)
        key, status = out.split()
        assert status == "0", out
        answer_file = os.path.join(os.environ["TMPDIR"], key)
        answer = json.load(open(answer_file, encoding="utf-8"))
        os.remove(answer_file)
        return answer

    name = "Заявка из командной строки"
    process = start("/genkey", genkey_body(name))
    answer_genkey([], PASSWORD, confirm=True)
    answer = answer_of(process)
    assert answer["certificate"] == "", answer
    check_request(answer["request"], name)
    issued = issue(answer["request"], "cli")

    assert answer_of(start("/install", {"certificate": issue(other_request(), "cli-other"), "chain": []})) \
        ["installed"] is False
    assert not install_visible()
    process = start("/install", {"certificate": issued, "chain": chain()})
    answer_install(PASSWORD, paste=True)
    assert answer_of(process) == {"installed": True}
    folder = [f for f in os.listdir(KEYS) if f.startswith(name)][0]
    assert open(os.path.join(KEYS, folder, folder + "_certificate.pem")).read().strip() == issued.strip()


DISPLAY = None
SERVICE = [None]


def main():
    global DISPLAY
    conf = write("softhsm2.conf", "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                 % path("tokens"))
    os.makedirs(path("tokens"))
    os.environ["SOFTHSM2_CONF"] = conf
    run("softhsm2-util", "--init-token", "--free", "--label", "Keys", "--so-pin", "87654321", "--pin", PIN)
    make_authority()
    cases = Cases()
    xvfb, display_name = start_display()
    DISPLAY = Display(display_name)
    env = dict(os.environ, DISPLAY=display_name, QT_QPA_PLATFORM="xcb",
               TERNVIK_PKCS11_MODULES="jcPKCS11-2.dll=" + SOFTHSM)
    try:
        SERVICE[0] = Service(env=env, site_policy="any")
        ca = write("service-ca.pem", root_authorities()[0])
        cases.run("key files", key_files, ca)
        cases.run("token", token, ca, env)
        cases.run("store", store, ca)
        cases.run("command line", command_line, env)
    finally:
        if SERVICE[0]:
            SERVICE[0].stop()
        xvfb.terminate()
        xvfb.wait()
    sys.exit(cases.exit_code())


if __name__ == "__main__":
    main()
