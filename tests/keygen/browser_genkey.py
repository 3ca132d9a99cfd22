#!/usr/bin/env python3
"""A page of another origin asks for a new key with TernvikClient.genkey in headless Chromium; this test answers
the key generation dialog under Xvfb as a person would (key files, a password typed twice). The certificate the
page receives carries the request's subject and serial, and is the one in the dated key folder."""
import datetime
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
import test_browser  # noqa: E402
from service import Service, openssl, root_authorities, start_display  # noqa: E402

TITLE = "Создание ключа и сертификата"
PASSWORD = "page-key-1"
KEYS = os.path.join(os.environ["XDG_DATA_HOME"], "Dravinet", "Ternvik client", "TernvikSignServiceKeys")

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><script src="https://localhost:45678/api.js"></script></head>
<body><pre id="out">waiting</pre><script>
var out = document.getElementById("out");
function fail(text) { out.textContent = "ERROR\\n" + text; }
if (typeof TernvikClient === "undefined") { fail("no client script"); }
else {
  TernvikClient.genkey({algorithm: "RSA", hash: "sha256", notBefore: "2025-01-01T00:00:00Z",
                        notAfter: "2030-01-01T00:00:00Z", serial: 4294967295,
                        subject: {CN: "Ключ со страницы", O: "Ternvik Test", C: "RU"}},
    function (answer) { out.textContent = "DONE\\n" + JSON.stringify(answer); }, fail);
}
</script></body></html>
"""


def answer_dialog(display, done):
    env = dict(os.environ, DISPLAY=display)

    def xdotool(*args):
        return subprocess.run(["xdotool", *args], env=env, check=True, capture_output=True, text=True,
                              timeout=120).stdout
    try:
        # Only a mapped window can take the focus; a window found by name before it is mapped cannot.
        window = xdotool("search", "--sync", "--onlyvisible", "--name", "^%s$" % TITLE).split()[0]
        xdotool("windowfocus", "--sync", window)  # the save place has the focus; key files come first
        xdotool("key", "Tab")
        xdotool("type", "--delay", "20", PASSWORD)
        xdotool("key", "Tab")
        xdotool("type", "--delay", "20", PASSWORD)
        time.sleep(1.3)  # Create is armed a second after the dialog is shown and focused
        xdotool("key", "Return")
        done.set()
    except subprocess.SubprocessError as error:
        print("dialog not answered: %r" % (error,), flush=True)


def main():
    xvfb, display = start_display()
    try:
        with Service(env=dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb"), site_policy="any"):
            assert len(root_authorities()) == 1
            answered = threading.Event()
            threading.Thread(target=answer_dialog, args=(display, answered), daemon=True).start()
            test_browser.PAGE = PAGE
            site = test_browser.serve_page()
            try:
                dom, errors = test_browser.chromium("http://127.0.0.1:%d/index.html" % site.server_address[1])
            finally:
                site.shutdown()
    finally:
        xvfb.terminate()
        xvfb.wait()
    text = dom[dom.find('<pre id="out">') + len('<pre id="out">'):dom.find("</pre>")]
    text = text.replace("&quot;", '"').replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">")
    status, payload = text.split("\n", 1)
    assert status == "DONE", (text, errors[-2000:])
    assert answered.is_set(), "the dialog was not answered"
    pem = json.loads(payload)["certificate"]
    subject = openssl("x509", "-noout", "-subject", "-serial", "-nameopt", "utf8,sep_comma_plus_space",
                      input=pem.encode()).stdout.decode().split("\n")
    assert subject[0] == "subject=C=RU, O=Ternvik Test, CN=Ключ со страницы", subject
    assert subject[1] == "serial=FFFFFFFF", subject
    folder = "Ключ со страницы_" + datetime.date.today().strftime("%y%m%d")
    written = open(os.path.join(KEYS, folder, folder + "_certificate.pem")).read()
    assert written.strip() == pem.strip()
    print("PASS a page made a key through TernvikClient.genkey")
    return 0


if __name__ == "__main__":
    sys.exit(main())
