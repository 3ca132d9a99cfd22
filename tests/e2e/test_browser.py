#!/usr/bin/env python3
"""A page of another origin (a local http://127.0.0.1 page) uses the client script that the service serves:
headless Chromium trusts the service's authority only through the NSS database in this HOME, lists the
certificates and signs in both item forms while this test answers the site's approval question and the sign
dialog under Xvfb. The signatures are checked with openssl. A second page uses the rest of the script (the
deprecated sign in both argument forms, genkey with its dialog cancelled, the error callback, the console
lines, two commands at once). A page of a site the user refuses gets empty lists and errors; with
sitePolicy=any nothing is asked. Also: a client that goes away while its command waits in the dialog."""
import base64
import functools
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import PORT, Service, exchange, log_text, parse, request, root_authorities, set_setting

WORK = tempfile.mkdtemp(prefix="browser-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
PASSWORD = "k3y-pass"
CONFIG_DIR = os.path.join(os.environ["XDG_CONFIG_HOME"], "Dravinet")

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><script src="https://localhost:45678/api.js"></script></head>
<body><pre id="out">waiting</pre><script>
var out = document.getElementById("out");
function done(name, value) { out.textContent = name + "\\n" + JSON.stringify(value); }
function fail(text) { out.textContent = "ERROR\\n" + text; }
if (typeof TernvikClient === "undefined") { fail("no client script"); }
else {
  TernvikClient.setHash("SHA256");
  TernvikClient.certificates(function (list) {
    var listed = list;
    TernvikClient.signArray([["first message", TernvikClient.Method.OpenSSL, TernvikClient.Encoding.Raw],
                             ["second message", TernvikClient.Method.ANY, TernvikClient.Encoding.Raw]],
      function (arrayAnswer) {
        TernvikClient.signArray([{data: "third message", method: TernvikClient.Method.OpenSSL,
                                  encoding: TernvikClient.Encoding.Raw},
                                 {data: btoa("fourth message"), method: 1, encoding: TernvikClient.Encoding.Base64}],
          function (objectAnswer) {
            done("DONE", {version: TernvikClient.version(), certificates: listed, array: arrayAnswer,
                          object: objectAnswer});
          }, fail);
      }, fail);
  }, fail);
}
</script></body></html>
"""


# The rest of the client script: both argument forms of the deprecated sign, genkey, the error callback's text,
# the console lines, isReady, apiVersion, the features and the CAdES method, and two commands started at once
# from one page.
CLIENT_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><script src="https://localhost:45678/api.js"></script></head>
<body><pre id="out">waiting</pre><script>
var out = document.getElementById("out");
var logged = [];
var consoleLog = console.log;
console.log = function (text) { logged.push(String(text)); consoleLog.apply(console, arguments); };
function fail(text) { out.textContent = "ERROR\\n" + text; }
if (typeof TernvikClient === "undefined") { fail("no client script"); }
else {
  var result = {ready: TernvikClient.isReady(), apiVersion: TernvikClient.apiVersion,
                features: TernvikClient.features, cades: TernvikClient.Method.CAdES};
  TernvikClient.setHash("sha512");
  TernvikClient.setHash("SHA256");
  var pending = 2;
  var listed = function (name) {
    return function (list) { result[name] = list.length; if (--pending === 0) { signBothForms(); } };
  };
  TernvikClient.certificates(listed("first"), fail);
  TernvikClient.certificates(listed("second"), fail);
  function signBothForms() {
    TernvikClient.sign(TernvikClient.Method.OpenSSL, "plain message", function (sign, params) {
      result.fourArguments = sign;
      TernvikClient.sign([["array message", TernvikClient.Method.OpenSSL, TernvikClient.Encoding.Raw]],
        function (sign, params) {
          result.threeArguments = sign;
          result.params = params;
          TernvikClient.signArray(["not an item"], function () { fail("no error"); }, function (text) {
            result.errorText = text;
            TernvikClient.genkey({algorithm: "RSA", hash: "sha256", subject: {CN: "Page"}, serial: 7},
              function (answer) {
                result.genkey = answer;
                result.console = logged;
                out.textContent = "DONE\\n" + JSON.stringify(result);
              }, fail);
          });
        }, fail);
    }, fail);
  }
}
</script></body></html>
"""


# A page of a site the user refuses: two listings at once (one question for both), then a signing.
REFUSED_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><script src="https://localhost:45678/api.js"></script></head>
<body><pre id="out">waiting</pre><script>
var out = document.getElementById("out");
function fail(text) { out.textContent = "ERROR\\n" + text; }
if (typeof TernvikClient === "undefined") { fail("no client script"); }
else {
  var result = {};
  var pending = 2;
  var listed = function (name) {
    return function (list) {
      result[name] = list;
      if (--pending === 0) {
        TernvikClient.signArray([["refused", TernvikClient.Method.OpenSSL, TernvikClient.Encoding.Raw]],
          function () { fail("signed"); },
          function (text) { result.signError = text; out.textContent = "DONE\\n" + JSON.stringify(result); });
      }
    };
  };
  TernvikClient.certificates(listed("first"), fail);
  TernvikClient.certificates(listed("second"), fail);
}
</script></body></html>
"""

LIST_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><script src="https://localhost:45678/api.js"></script></head>
<body><pre id="out">waiting</pre><script>
var out = document.getElementById("out");
TernvikClient.certificates(function (list) { out.textContent = "DONE\\n" + JSON.stringify(list); },
                           function (text) { out.textContent = "ERROR\\n" + text; });
</script></body></html>
"""

QUESTION_LINE = "Ask site approval:"
QUESTION_TITLE = "Внимание"
GENKEY_TITLE = "Создание ключа и сертификата"


def page_result(dom):
    text = dom[dom.find('<pre id="out">') + len('<pre id="out">'):dom.find("</pre>")]
    text = text.replace("&quot;", '"').replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">")
    status, _, payload = text.partition("\n")
    return status, payload


def start_xvfb():
    read_end, write_end = os.pipe()
    process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                               pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    display = b""
    while not display.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        display += chunk
    os.close(read_end)
    return process, ":" + display.decode().strip()


class DialogAnswerer(threading.Thread):
    """Types the password into every sign dialog of the service and confirms it, answers each site's approval
    question as `approve` says for the site (Yes when True), and cancels the key generation dialog."""

    def __init__(self, pid, display, approve):
        super().__init__(daemon=True)
        self.pid, self.env = pid, dict(os.environ, DISPLAY=display)
        self.answered, self.stopped = 0, threading.Event()
        self.approve, self.questions, self.genkeys = approve, [], 0
        self.screenshot = os.path.join(WORK, "approval-question.png")

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=10)

    def dialogs(self):
        """Visible top-level windows of the service that carry a title."""
        windows = self.xdotool("search", "--onlyvisible", "--pid", str(self.pid)).stdout.split()
        return [w for w in windows if self.xdotool("getwindowname", w).stdout.strip()]

    def titled(self, title):
        return [w for w in self.xdotool("search", "--onlyvisible", "--pid", str(self.pid)).stdout.split()
                if self.xdotool("getwindowname", w).stdout.strip() == title]

    def answer_question(self):
        """Answers the next approval question the log names; the site in it is the one the log line gives."""
        asked = re.findall(re.escape(QUESTION_LINE) + r" (\S+)", log_text())
        if len(asked) <= len(self.questions):
            return
        site = asked[len(self.questions)]
        deadline = time.monotonic() + 10
        while not self.titled(QUESTION_TITLE) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not self.titled(QUESTION_TITLE):
            return
        window = self.titled(QUESTION_TITLE)[0]
        time.sleep(0.3)
        if not os.path.exists(self.screenshot):
            subprocess.run(["import", "-window", "root", self.screenshot], env=self.env, capture_output=True,
                           timeout=30)
        self.xdotool("windowfocus", "--sync", window)
        time.sleep(1.3)  # the question is armed a second after it is shown and focused
        # No has the focus; Tab moves it to Yes.
        self.xdotool("key", *(["Tab", "Return"] if self.approve(site) else ["Return"]))
        answered = "The site %s is %s." % (site, "approved" if self.approve(site) else "refused")
        deadline = time.monotonic() + 5
        while answered not in log_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.questions.append(site)

    def cancel_genkey(self):
        for window in self.titled(GENKEY_TITLE):
            time.sleep(0.3)
            self.xdotool("windowfocus", "--sync", window)
            self.xdotool("key", "Escape")
            deadline = time.monotonic() + 5
            while self.titled(GENKEY_TITLE) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.genkeys += 1

    def run(self):
        # Each dialog writes "Show signing GUI" to the log and, once confirmed, "Signing has been
        # confirmed"; the log, not a window id (X may reuse one), tells a new dialog from one answered.
        # Keys go through XTEST to the focused window, so none can be left queued for a window that is gone.
        while not self.stopped.is_set():
            self.answer_question()
            self.cancel_genkey()
            if log_text().count("Show signing GUI") > self.answered:
                for window in reversed(self.dialogs()):
                    time.sleep(0.3)  # let the dialog finish showing before keys arrive
                    self.xdotool("windowfocus", "--sync", window)
                    self.xdotool("key", "ctrl+a")
                    self.xdotool("type", "--delay", "20", PASSWORD)
                    time.sleep(1.2)  # Sign is armed a second after the dialog is shown and focused
                    self.xdotool("key", "Return")
                    deadline = time.monotonic() + 3
                    while (log_text().count("Signing has been confirmed") <= self.answered
                           and time.monotonic() < deadline):
                        time.sleep(0.05)
                    if log_text().count("Signing has been confirmed") > self.answered:
                        self.answered += 1
                        break
            time.sleep(0.1)


def register_key():
    key = os.path.join(WORK, "signer.key")
    cert = os.path.join(WORK, "signer.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-subj", "/CN=Browser signer", "-days", "30",
                    "-keyout", key, "-out", cert, "-passout", "pass:" + PASSWORD], check=True, capture_output=True)
    os.makedirs(CONFIG_DIR, exist_ok=True)
    with open(os.path.join(CONFIG_DIR, "Ternvik client.conf"), "w") as conf:
        conf.write("[SignDialog]\nCurrentCerrificate=%s\nCertificates\\1\\key_or_name=%s\n"
                   "Certificates\\1\\cert_or_fingerprint=%s\nCertificates\\1\\display_name=Browser signer\n"
                   "Certificates\\1\\type=0\nCertificates\\size=1\n" % (cert, key, cert))
    return cert


def serve_page(address="127.0.0.1"):
    """Serves the test pages from a loopback address; each address is a site of its own."""
    folder = os.path.join(WORK, "site")
    os.makedirs(folder, exist_ok=True)
    for name, text in (("index.html", PAGE), ("client.html", CLIENT_PAGE), ("refused.html", REFUSED_PAGE),
                       ("list.html", LIST_PAGE)):
        open(os.path.join(folder, name), "w").write(text)
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer((address, 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def chromium(url):
    profile = os.path.join(WORK, "chromium-profile")
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    result = subprocess.run([binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--user-data-dir=" + profile, "--virtual-time-budget=60000", "--dump-dom", url],
                            capture_output=True, text=True, timeout=240)
    return result.stdout, result.stderr


def verify(cert, message, signature):
    public = os.path.join(WORK, "signer.pub")
    subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout", "-out", public], check=True)
    sig, data = os.path.join(WORK, "sig.bin"), os.path.join(WORK, "msg.bin")
    open(sig, "wb").write(base64.b64decode(signature))
    open(data, "wb").write(message)
    result = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public, "-signature", sig, data],
                            capture_output=True, text=True)
    return result.returncode == 0 and "Verified OK" in result.stdout


def main():
    cert = register_key()
    cert_pem = open(cert).read()
    xvfb, display = start_xvfb()
    failures = []
    try:
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        with Service(env=env) as service:
            assert len(root_authorities()) == 1
            # The pages of 127.0.0.1 are approved, those of 127.0.0.2 refused.
            answerer = DialogAnswerer(service.process.pid, display, lambda site: site.startswith("http://127.0.0.1:"))
            answerer.start()
            site = serve_page()
            refused_site = serve_page("127.0.0.2")
            origin = "http://127.0.0.1:%d" % site.server_address[1]
            refused_origin = "http://127.0.0.2:%d" % refused_site.server_address[1]
            try:
                dom, errors = chromium(origin + "/index.html")
                first_page_answered = answerer.answered
                first_page_questions = list(answerer.questions)
                started = time.monotonic()
                client_dom, client_errors = chromium(origin + "/client.html")
                client_seconds = time.monotonic() - started
                client_questions, client_genkeys = list(answerer.questions), answerer.genkeys
                refused_dom, refused_errors = chromium(refused_origin + "/refused.html")
                again_dom, _ = chromium(refused_origin + "/list.html")
            finally:
                site.shutdown()
                refused_site.shutdown()
            try:
                status, payload = page_result(dom)
                assert status == "DONE", (status, payload, errors[-2000:])
                answer = json.loads(payload)
                assert answer["version"] == "2.0 build 202101191227"
                assert [c.strip() for c in answer["certificates"]] == [cert_pem.strip()], answer["certificates"]
                array = answer["array"]
                assert set(array) == {"sign", "params"} and len(array["sign"]) == 2, array
                assert all(isinstance(v, str) for v in array["params"].values()), array["params"]
                for message, signature in zip((b"first message", b"second message"), array["sign"]):
                    assert verify(cert, message, signature), message
                objects = answer["object"]
                assert [set(o) for o in objects] == [{"signature", "cert"}] * 2, objects
                for message, item in zip((b"third message", b"fourth message"), objects):
                    assert verify(cert, message, item["signature"]), message
                    assert item["cert"].strip() == cert_pem.strip()
                assert first_page_answered == 2, first_page_answered
                # One question for the page's listing and signings, naming the site.
                assert first_page_questions == [origin], first_page_questions
                assert log_text().count("The site %s is approved." % origin) == 1
                print("PASS browser lists and signs in both item forms after one approval", flush=True)
            except Exception as error:
                failures.append("browser")
                print("FAIL browser: %r" % (error,), flush=True)

            try:
                status, payload = page_result(client_dom)
                assert status == "DONE", (status, payload, client_errors[-2000:])
                result = json.loads(payload)
                assert result["ready"] is True and result["apiVersion"] == 4, result
                assert result["features"] == ["cades"] and result["cades"] == 5, result
                # Both listings answered although the second started while the first was under way.
                assert result["first"] == 1 and result["second"] == 1, result
                assert len(result["fourArguments"]) == 1 and verify(cert, b"plain message", result["fourArguments"][0])
                assert len(result["threeArguments"]) == 1 and verify(cert, b"array message",
                                                                     result["threeArguments"][0])
                assert result["params"]["cert_body"].strip() == cert_pem.strip(), result["params"]
                assert result["errorText"] == "Http connection error.\n Code[500] INTERNAL_SERVER_ERROR", result
                assert result["genkey"] == {"certificate": ""}, result["genkey"]
                lines = result["console"]
                expected = ["Error: unknown hash algorithm 'sha512'.", "Selected hash alg: ''",
                            "Selected hash alg: 'sha256'"]
                assert lines[:3] == expected, lines
                assert "SIGN  =" + json.dumps(result["fourArguments"], separators=(",", ":")) in lines, lines
                assert any(line.startswith("PARAMS={") for line in lines), lines
                assert answerer.answered == 4, answerer.answered
                # The approved site is asked nothing more; the key dialog named it and was cancelled at once.
                assert client_questions == [origin], client_questions
                assert client_genkeys == 1, client_genkeys
                assert client_seconds < 60, client_seconds
                print("PASS client script: sign in both forms, genkey, errors, console, two commands at once",
                      flush=True)
            except Exception as error:
                failures.append("client script")
                print("FAIL client script: %r" % (error,), flush=True)

            # The refused site: one question for its two listings at once, empty lists, the error callback, and
            # no question again until the service restarts.
            try:
                status, payload = page_result(refused_dom)
                assert status == "DONE", (status, payload, refused_errors[-2000:])
                result = json.loads(payload)
                assert result["first"] == [] and result["second"] == [], result
                assert result["signError"] == "Http connection error.\n Code[500] INTERNAL_SERVER_ERROR", result
                status, payload = page_result(again_dom)
                assert (status, json.loads(payload)) == ("DONE", []), (status, payload)
                assert answerer.questions == [origin, refused_origin], answerer.questions
                assert log_text().count("Show signing GUI") == answerer.answered == 4
                print("PASS refused site: empty lists and an error, asked once", flush=True)
            except Exception as error:
                failures.append("refused site")
                print("FAIL refused site: %r" % (error,), flush=True)

            # A client that leaves while its command waits in the dialog: the answer goes nowhere, the
            # service keeps serving and leaves nothing behind.
            try:
                tmp_before = sorted(os.listdir(os.environ["TMPDIR"]))
                context = ssl.create_default_context(cafile=write_ca())
                before = answerer.answered
                shown = log_text().count("Show signing GUI")
                signed = log_text().count("EVP_SignFinal")
                with socket.create_connection(("127.0.0.1", PORT), timeout=10) as raw:
                    tls = context.wrap_socket(raw, server_hostname="localhost")
                    tls.sendall(request("POST", "/sign", b'{"hashAlg":"sha256","data":[["gone",1,0]]}',
                                        ["Origin: " + origin]))
                    deadline = time.monotonic() + 30
                    while log_text().count("Show signing GUI") == shown and time.monotonic() < deadline:
                        time.sleep(0.01)
                    tls.close()
                assert log_text().count("Show signing GUI") == shown + 1, "no dialog"
                deadline = time.monotonic() + 30
                while answerer.answered == before and time.monotonic() < deadline:
                    time.sleep(0.05)
                assert answerer.answered == before + 1, "dialog not confirmed"
                deadline = time.monotonic() + 10
                while log_text().count("EVP_SignFinal") < signed + 1 and time.monotonic() < deadline:
                    time.sleep(0.05)
                assert log_text().count("EVP_SignFinal") == signed + 1, "not signed"
                time.sleep(1)
                status, _, body, _ = parse(exchange(os.path.join(WORK, "ca.pem"), request("GET", "/")))
                assert status == b"HTTP/1.1 200 Alive" and body == b"Hi Ternvik!", status
                assert service.process.poll() is None
                assert sorted(os.listdir(os.environ["TMPDIR"])) == tmp_before
                print("PASS client leaving during the dialog", flush=True)
            except Exception as error:
                failures.append("leaving client")
                print("FAIL leaving client: %r" % (error,), flush=True)
            answerer.stopped.set()

        # Every site served unasked where the setting says so.
        try:
            set_setting("sitePolicy", "any")
            with Service(env=env) as service:
                answerer = DialogAnswerer(service.process.pid, display, lambda site: False)
                answerer.start()
                any_site = serve_page("127.0.0.3")
                try:
                    any_dom, any_errors = chromium("http://127.0.0.3:%d/list.html" % any_site.server_address[1])
                finally:
                    any_site.shutdown()
                answerer.stopped.set()
                status, payload = page_result(any_dom)
                assert status == "DONE", (status, payload, any_errors[-2000:])
                assert [c.strip() for c in json.loads(payload)] == [cert_pem.strip()], payload
                assert answerer.questions == [] and log_text().count(QUESTION_LINE) == 2, answerer.questions
            print("PASS sitePolicy=any: listed without a question", flush=True)
        except Exception as error:
            failures.append("policy any")
            print("FAIL policy any: %r" % (error,), flush=True)
    finally:
        xvfb.terminate()
        xvfb.wait()
    return 1 if failures else 0


def write_ca():
    path = os.path.join(WORK, "ca.pem")
    open(path, "w").write(root_authorities()[0])
    return path


if __name__ == "__main__":
    sys.exit(main())
