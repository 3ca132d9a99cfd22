#!/usr/bin/env python3
"""Firefox ESR as a user has it: the profile is the one Firefox makes for itself on its first start (under
$XDG_CONFIG_HOME/mozilla/firefox), before the service ever ran. A page of another loopback origin loads the
client script from https://localhost:45678/ and lists the certificates; the page posts what it got back to
this test's server. A second Firefox installation (the flatpak's place) makes its profile while the service
runs: that profile does not trust the service until the next start adds the authority to it."""
import functools
import glob
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service, log_text, root_authorities, set_setting

WORK = tempfile.mkdtemp(prefix="firefox-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
HOME = os.environ["HOME"]
CONFIG_HOME = os.environ["XDG_CONFIG_HOME"]
# Where the flatpak of Firefox keeps its configuration: its XDG_CONFIG_HOME.
FLATPAK_CONFIG_HOME = os.path.join(HOME, ".var", "app", "org.mozilla.firefox", "config")
FIREFOX = shutil.which("firefox-esr") or shutil.which("firefox")
ADDED_LINE = "CA certificate added to the NSS database"

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><script src="https://localhost:45678/api.js"></script></head>
<body><script>
function report(status, value) {
  fetch("/result", {method: "POST", body: JSON.stringify({status: status, value: value})});
}
if (typeof TernvikClient === "undefined") { report("ERROR", "no client script"); }
else {
  TernvikClient.certificates(function (list) { report("DONE", list); },
                             function (text) { report("ERROR", text); });
}
</script></body></html>
"""


class PageServer:
    """Serves the page from 127.0.0.2 (another origin than the service's) and takes the results it posts."""

    def __init__(self):
        folder = os.path.join(WORK, "site")
        os.makedirs(folder, exist_ok=True)
        open(os.path.join(folder, "index.html"), "w").write(PAGE)
        results, arrived = [], threading.Event()

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                results.append(json.loads(body))
                self.send_response(204)
                self.end_headers()
                arrived.set()

        self.results, self.arrived = results, arrived
        self.server = http.server.ThreadingHTTPServer(("127.0.0.2", 0),
                                                      functools.partial(Handler, directory=folder))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.2:%d/index.html" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def firefox_env(config_home):
    return dict(os.environ, HOME=HOME, XDG_CONFIG_HOME=config_home, MOZ_CRASHREPORTER_DISABLE="1")


def end_firefox(process):
    """Ends a Firefox started in a session of its own: the main process by its pid, then whatever of its
    process group is left."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def first_start(config_home):
    """Firefox's first start with this configuration folder; returns the profiles it made with a database."""
    process = subprocess.Popen([FIREFOX, "--headless", "--screenshot", os.path.join(WORK, "first.png"), "about:blank"],
                               env=firefox_env(config_home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        process.wait(timeout=120)
    except subprocess.TimeoutExpired:
        pass
    end_firefox(process)
    return sorted(os.path.dirname(p) for p in glob.glob(os.path.join(config_home, "mozilla", "firefox", "*",
                                                                     "cert9.db")))


def load_page(config_home, pages, timeout=90):
    """Opens the page in headless Firefox with the default profile of `config_home`; returns what the page
    posted, or None when it posted nothing in time."""
    pages.arrived.clear()
    count = len(pages.results)
    process = subprocess.Popen([FIREFOX, "--headless", "--no-remote", pages.url], env=firefox_env(config_home),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + timeout
        while len(pages.results) == count and time.monotonic() < deadline and process.poll() is None:
            pages.arrived.wait(0.2)
    finally:
        end_firefox(process)
    return pages.results[count] if len(pages.results) > count else None


def authority_nickname():
    """The nickname the service keeps its authority under in NSS databases: its name and fingerprint prefix."""
    authorities = root_authorities()
    assert len(authorities) == 1, authorities
    return "Ternvik Client CA " + hashlib.sha1(ssl.PEM_cert_to_DER_cert(authorities[0])).hexdigest()[:16]


def trust_in(profile, nickname):
    """certutil's trust flags of the nickname in the profile's database; None when it is not there."""
    listed = subprocess.run(["certutil", "-L", "-d", "sql:" + profile], capture_output=True, text=True).stdout
    for line in listed.splitlines():
        if line.startswith(nickname + " "):
            return line[len(nickname):].strip()
    return None


def register_key():
    key, cert = os.path.join(WORK, "signer.key"), os.path.join(WORK, "signer.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-subj", "/CN=Firefox signer", "-days", "30",
                    "-keyout", key, "-out", cert, "-passout", "pass:k3y-pass"], check=True, capture_output=True)
    config = os.path.join(CONFIG_HOME, "Dravinet")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "Ternvik client.conf"), "w") as conf:
        conf.write("[SignDialog]\nCurrentCerrificate=%s\nCertificates\\1\\key_or_name=%s\n"
                   "Certificates\\1\\cert_or_fingerprint=%s\nCertificates\\1\\display_name=Firefox signer\n"
                   "Certificates\\1\\type=0\nCertificates\\size=1\n" % (cert, key, cert))
    return open(cert).read().strip()


def main():
    failures = []

    def check(name, test):
        try:
            test()
            print("PASS " + name, flush=True)
        except Exception as error:
            failures.append(name)
            print("FAIL %s: %r" % (name, error), flush=True)

    cert_pem = register_key()
    # The sites are not what this test is about: every site is served unasked.
    set_setting("sitePolicy", "any")
    profiles = first_start(CONFIG_HOME)
    assert len(profiles) == 1, profiles
    profile = profiles[0]
    assert not os.path.exists(os.path.join(HOME, ".mozilla")), "Firefox made ~/.mozilla"
    pages = PageServer()
    try:
        with Service():
            nickname = authority_nickname()

            def first_profile():
                assert trust_in(profile, nickname) == "C,,", (profile, trust_in(profile, nickname))
                result = load_page(CONFIG_HOME, pages)
                assert result is not None, "the page posted nothing"
                assert result["status"] == "DONE", result
                assert [c.strip() for c in result["value"]] == [cert_pem], result
            check("the profile Firefox made before the first start lists certificates", first_profile)

            # A second Firefox installation makes its own profile while the service runs.
            later = first_start(FLATPAK_CONFIG_HOME)
            assert len(later) == 1, later
            second = later[0]

            def not_yet():
                assert trust_in(second, nickname) is None
                result = load_page(FLATPAK_CONFIG_HOME, pages)
                assert result == {"status": "ERROR", "value": "no client script"}, result
            check("a profile made after the start does not trust the service yet", not_yet)

        added_before = log_text().count(ADDED_LINE)
        with Service():
            def next_start():
                assert authority_nickname() == nickname, "the authority was made again"
                deadline = time.monotonic() + 30
                while trust_in(second, nickname) is None and time.monotonic() < deadline:
                    time.sleep(0.2)
                assert trust_in(second, nickname) == "C,,", trust_in(second, nickname)
                deadline = time.monotonic() + 10
                while log_text().count(ADDED_LINE) == added_before and time.monotonic() < deadline:
                    time.sleep(0.1)
                lines = [line for line in log_text().splitlines() if ADDED_LINE in line][added_before:]
                assert len(lines) == 1 and re.search(re.escape(second) + r": " + re.escape(nickname) + "$",
                                                     lines[0]), lines
                result = load_page(FLATPAK_CONFIG_HOME, pages)
                assert result is not None and result["status"] == "DONE", result
                assert [c.strip() for c in result["value"]] == [cert_pem], result
                # The first profile already had it: nothing added there.
                assert trust_in(profile, nickname) == "C,,"
            check("the next start adds the authority to the later profile", next_start)
    finally:
        pages.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
