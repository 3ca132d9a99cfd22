#!/usr/bin/env python3
"""The real service end to end: its local authority, TLS, the answers byte for byte, the connection limit,
the command-line mode and bad input. Runs in the HOME that tests/hermetic.sh makes."""
import concurrent.futures
import glob
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import (PLATFORM, PORT, SOURCE, BINARY, Cases, Service, exchange, log_text, nss_authorities,
                     openssl, parse, request, root_authorities, segments_of, set_setting, settings)

CORS = {
    "Access-Control-Allow-Origin": b"*",
    "Access-Control-Allow-Credentials": b"true",
    "P3P": b'CP="ALL IND DSP COR ADM CONo CUR CUSo IVAo IVDo PSA PSD TAI TELo OUR SAMo CNT COM INT NAV ONL PHY PRE '
           b'PUR UNI"',
    "Access-Control-Request-Method": b"POST, GET, OPTIONS",
    "Access-Control-Allow-Headers": b"X-PINGOTHER, Content-Type",
}
WORK = tempfile.mkdtemp(prefix="e2e-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
CA = os.path.join(WORK, "ca.pem")
TMP = os.environ["TMPDIR"]


def write_ca():
    authorities = root_authorities()
    assert len(authorities) == 1, "authorities in ROOT: %d" % len(authorities)
    open(CA, "w").write(authorities[0])
    return authorities[0]


def serial(pem):
    return openssl("x509", "-noout", "-serial", input=pem.encode()).stdout.strip()


def served_certificate(host="localhost"):
    context = ssl.create_default_context(cafile=CA)
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as raw:
        with context.wrap_socket(raw, server_hostname=host) as tls:
            return ssl.DER_cert_to_PEM_cert(tls.getpeercert(binary_form=True))


def check_cors(headers, origin=b"*"):
    expected = dict(CORS, **{"Access-Control-Allow-Origin": origin})
    for name, value in expected.items():
        assert headers.get(name) == value, "%s: %r" % (name, headers.get(name))


# ---------------------------------------------------------------------------------------------------------
# Start-up with the local authority

def first_start():
    with Service() as service:
        authority = write_ca()
        text = log_text()
        assert text.count("Start generate server certificate...") == 1, text
        assert "New CA cert sha1:" in text and "Server SUCCESSFULL started." in text
        stored = settings()
        assert stored.get("version") == "2", stored
        assert stored.get("p1") and stored.get("p2")
        for key, value in [("host", "127.0.0.1"), ("port", "45678"), ("maxThreads", "16"),
                           ("maxRequestSize", "524288000")]:
            assert stored.get("listener/" + key) == value, (key, stored.get("listener/" + key))
        server = served_certificate()
        assert serial(server) != serial(authority)
        # The browsers' NSS database in this HOME trusts it as a server authority.
        nssdb = "sql:" + os.path.join(os.environ["HOME"], ".pki", "nssdb")
        listing = subprocess.run(["certutil", "-L", "-d", nssdb], capture_output=True, text=True).stdout
        assert "Ternvik Client CA" in listing and "C,," in listing, listing
        for url in ("https://localhost:45678/", "https://127.0.0.1:45678/"):
            result = subprocess.run(["curl", "-sS", "--cacert", CA, url], capture_output=True, timeout=30)
            assert result.returncode == 0 and result.stdout == b"Hi Ternvik!", (url, result.stderr)
        return service.listening_after


def tls_versions():
    for version, works in (("-tls1_1", False), ("-tls1_2", True), ("-tls1_3", True)):
        result = openssl("s_client", "-connect", "127.0.0.1:%d" % PORT, version, "-CAfile", CA,
                         "-verify_return_error", "-servername", "localhost", input=b"")
        out = result.stdout.decode(errors="replace")
        assert (result.returncode == 0 and "Verify return code: 0 (ok)" in out) == works, (version, out[-600:])


def answers():
    status, headers, body, _ = parse(exchange(CA, request("GET", "/anything")))
    assert status == b"HTTP/1.1 200 Alive" and body == b"Hi Ternvik!", status
    assert headers["Content-Type"] == b"text/html; charset=utf-8"
    check_cors(headers)

    status, headers, body, _ = parse(exchange(CA, request("GET", "/sign")))
    assert status == b"HTTP/1.1 200 Alive" and body == b"Hi Ternvik!", status

    status, headers, body, _ = parse(exchange(CA, request("GET", "/api.js?r=0.5")))
    assert status.startswith(b"HTTP/1.1 200"), status
    assert headers["Content-Type"] == b"script/javascript; charset=utf-8"
    assert body == open(os.path.join(SOURCE, "resources", "static", "api.js"), "rb").read()
    check_cors(headers)

    status, headers, body, _ = parse(exchange(CA, request("GET", "/favicon.ico")))
    assert status.startswith(b"HTTP/1.1 200") and headers["Content-Type"] == b"image/x-icon"
    assert body == open(os.path.join(SOURCE, "resources", "ternvik.ico"), "rb").read()

    status, headers, body, _ = parse(exchange(CA, request("OPTIONS", "/sign", headers=[
        "Origin: http://127.0.0.1:8080", "Access-Control-Request-Method: POST"])))
    assert status == b"HTTP/1.1 200 OK" and body == b"OK", status
    check_cors(headers, b"http://127.0.0.1:8080")
    assert headers["Access-Control-Max-Age"] == b"600"
    _, headers, _, _ = parse(exchange(CA, request("OPTIONS", "/sign")))
    check_cors(headers, b"")

    status, headers, body, _ = parse(exchange(CA, request("POST", "/Sign", b"{}")))
    assert status == b"HTTP/1.1 415 Path '/Sign' is not acceptable" and body == b"", status
    check_cors(headers)
    assert headers["Content-Type"] == b"text/plain"

    for body_sent in (b'{"hashAlg":"sha256","data":["a string"]}', b"not json", b""):
        status, headers, body, _ = parse(exchange(CA, request("POST", "/sign?r=0.1", body_sent)))
        assert status == b"HTTP/1.1 500 INTERNAL_SERVER_ERROR" and body == b"", (body_sent, status)
        check_cors(headers)

    status, headers, body, _ = parse(exchange(CA, request("POST", "/certificates?r=0.2", b"{}", headers=[
        "Content-Type: application/json; charset=utf-8"])))
    assert status == b"HTTP/1.1 200 OK" and headers["Content-Type"] == b"application/json; charset=utf-8", status
    assert body == b"[\n]\n", body
    check_cors(headers)


def request_data_cannot_forge_log_lines():
    before = log_text()
    status, headers, _, lines = parse(exchange(CA, request("POST", "/x%0D%0AInjected:%20yes%0A12:00:00.000%20forged")))
    assert status.startswith(b"HTTP/1.1 415"), status
    assert not any(line.startswith(b"Injected") for line in lines), lines
    added = log_text()[len(before):]
    assert "/x%0D%0AInjected: yes%0A12:00:00.000 forged" in added, added
    assert not re.search(r"^12:00:00.000 forged", added, re.M)


def host_check():
    """A caller outside the trusted zone is named once per request and still served; a browser that ignores
    the zones, and a caller without a referer or origin (a script), raise nothing."""
    cases = [
        (["Referer: https://bank.example/page", "User-Agent: ZoneBrowser/1.0"], "bank.example"),
        (["Origin: https://origin.example", "User-Agent: ZoneBrowser/1.0"], "origin.example"),
        (["Referer: https://chrome.example/", "User-Agent: Mozilla/5.0 Chrome/120.0"], None),
        (["User-Agent: curl/8.0"], None),
        (["Referer: ", "Origin: ", "User-Agent: ZoneBrowser/1.0"], None),
    ]
    for headers, host in cases:
        before = log_text()
        status, _, _, _ = parse(exchange(CA, request("GET", "/", headers=headers)))
        assert status == b"HTTP/1.1 200 Alive", status
        deadline = time.monotonic() + (2 if host else 0.5)
        while time.monotonic() < deadline and "not in trusted IE zone" not in log_text()[len(before):]:
            time.sleep(0.05)
        added = log_text()[len(before):]
        warned = re.findall(r"Site\s+(\S*)\s+not in trusted IE zone", added)
        assert warned == ([host] if host else []), (headers, warned)


def origins_that_name_no_site():
    """Origins and referers that name no site get the empty list and an error for signing, with no question to
    the user: nothing in them reaches the screen, and the service lives on."""
    before = len(log_text())
    cases = [["Origin: null", "Referer: https://bank.example/"], ["Origin: not a url"], ["Referer: bank.example"],
             ["Origin: https://bank.example\x7f"], ["Origin: https://bank.example/\x01"],
             ["Origin: javascript:alert(1)"], ["Origin: https://" + "a" * 60000 + ".example"],
             ["Origin: https://bank.example", "Origin: https://shop.example"]]
    for headers in cases:
        status, _, body, _ = parse(exchange(CA, request("POST", "/certificates", b"{}", headers=headers)))
        assert (status, body) == (b"HTTP/1.1 200 OK", b"[\n]\n"), (headers[0][:40], status, body)
        status, _, _, _ = parse(exchange(CA, request("POST", "/sign", b'{"data":[["x",1,0]]}', headers=headers)))
        assert status == b"HTTP/1.1 500 INTERNAL_SERVER_ERROR", (headers[0][:40], status)
    added = log_text()[before:]
    assert "Ask site approval" not in added and "Show signing GUI" not in added, added[-2000:]


def connection_limit():
    context = ssl.create_default_context(cafile=CA)
    held = []
    try:
        for _ in range(16):
            raw = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            held.append(context.wrap_socket(raw, server_hostname="localhost"))
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as extra:
            data = b""
            while True:
                chunk = extra.recv(4096)
                if not chunk:
                    break
                data += chunk
        assert data == b"HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n", data
    finally:
        for connection in held:
            connection.close()
    # Freed handlers serve again.
    deadline = time.monotonic() + 10
    while True:
        try:
            status, _, _, _ = parse(exchange(CA, request("GET", "/")))
            if status == b"HTTP/1.1 200 Alive":
                break
        except (OSError, ssl.SSLError):
            pass
        assert time.monotonic() < deadline, "not serving after the held connections closed"
        time.sleep(0.1)


def bad_input(pid):
    before = sorted(os.listdir(TMP))
    segments_before = segments_of(pid)
    big = b"a" * (200 * 1024 * 1024)
    status, _, _, _ = parse(exchange(CA, request("POST", "/sign", big), timeout=300))
    assert status == b"HTTP/1.1 500 INTERNAL_SERVER_ERROR", status
    nested = b'{"data":' + b"[" * 100000 + b"]" * 100000 + b"}"
    many = b'{"data":[' + b'["a",1],' * 100000 + b'"last"]}'
    for body in (nested, many, b'{"data":[["\xff\xfe",3,0]]}'):
        status, _, _, _ = parse(exchange(CA, request("POST", "/sign", body)))
        assert status == b"HTTP/1.1 500 INTERNAL_SERVER_ERROR", status
    status, _, _, _ = parse(exchange(CA, request("GET", "/no/such/path")))
    assert status == b"HTTP/1.1 200 Alive"
    # Many commands at once, each through its own block and file.
    with concurrent.futures.ThreadPoolExecutor(12) as pool:
        results = list(pool.map(lambda _: parse(exchange(CA, request("POST", "/certificates", b"{}")))[0], range(200)))
    assert results == [b"HTTP/1.1 200 OK"] * 200, set(results)
    assert sorted(os.listdir(TMP)) == before, (before, os.listdir(TMP))
    assert segments_of(pid) <= segments_before, segments_of(pid) - segments_before


def command_line_mode():
    helper = os.path.join(os.environ["TERNVIK_BINARY_DIR"], "tests", "e2e", "cmdblock")
    body = os.path.join(WORK, "body.json")
    open(body, "w").write("{}")
    before = set(os.listdir(TMP))
    out = subprocess.run([helper, body, BINARY, "/certificates"], capture_output=True, text=True, timeout=120)
    key, status = out.stdout.split()
    assert status == "0", out
    answer_file = os.path.join(TMP, key)
    assert open(answer_file, "rb").read() == b"[\n]\n"
    assert os.stat(answer_file).st_mode & 0o077 == 0, oct(os.stat(answer_file).st_mode)
    os.remove(answer_file)
    assert set(os.listdir(TMP)) == before, set(os.listdir(TMP)) ^ before

    out = subprocess.run([helper, "--no-block", body, BINARY, "/certificates"], capture_output=True, text=True,
                         timeout=120)
    key, status = out.stdout.split()
    assert status == "254", out
    assert not os.path.exists(os.path.join(TMP, key))
    # A key that is no key of the hand-off names no file either.
    result = subprocess.run([BINARY, "/certificates", "../escape"], capture_output=True, timeout=60)
    assert result.returncode == 254 and not os.path.exists(os.path.join(TMP, "..", "escape"))


# ---------------------------------------------------------------------------------------------------------

def main():
    cases = Cases()
    run = cases.run

    generation_start = run("first start generates and installs one authority", first_start)
    authority = root_authorities()[0] if len(root_authorities()) == 1 else None

    with Service() as service:
        stored_start = service.listening_after

        def second_start():
            assert log_text().count("Start generate server certificate...") == 1, "generated again"
            assert root_authorities() == [authority], "authority changed"

        run("second start generates nothing", second_start)
        run("TLS 1.1 refused, 1.2 and 1.3 served", tls_versions)
        run("answers byte for byte", answers)
        run("request data cannot forge log or header lines", request_data_cannot_forge_log_lines)
        run("trusted-zone check of the calling site", host_check)
        run("origins that name no site: refused unasked", origins_that_name_no_site)
        run("17th connection gets the 503 answer", connection_limit)
        run("bad input", lambda: bad_input(service.process.pid))
    run("command-line mode", command_line_mode)

    def version_one_regenerates():
        old_p1 = settings()["p1"]
        set_setting("version", "1")
        with Service():
            assert log_text().count("Start generate server certificate...") == 2
            new_authority = write_ca()
            assert new_authority != authority
            # The older authority leaves ROOT with its log line, and the browsers' databases with it.
            assert log_text().count("Remove old CA certificate: 'Ternvik Client CA'") == 1, log_text()
            assert nss_authorities() == [new_authority], len(nss_authorities())
            assert settings()["version"] == "2" and settings()["p1"] != old_p1
            assert serial(served_certificate("127.0.0.1")) != serial(new_authority)
            result = subprocess.run(["curl", "-sS", "--cacert", CA, "https://localhost:45678/"], capture_output=True)
            assert result.stdout == b"Hi Ternvik!", result.stderr

    run("stored version 1 regenerates", version_one_regenerates)

    def authority_removed_by_hand_regenerates():
        before = root_authorities()
        assert len(before) == 1 and nss_authorities() == before, (len(before), len(nss_authorities()))
        old_p1 = settings()["p1"]
        generations = log_text().count("Start generate server certificate...")
        removals = log_text().count("Remove old CA certificate: 'Ternvik Client CA'")
        for path in glob.glob(os.path.join(PLATFORM, "stores", "ROOT", "*")):
            os.remove(path)
        with Service():
            assert log_text().count("Start generate server certificate...") == generations + 1
            # Nothing was left in ROOT to remove; the browsers' databases lose the old authority all the same.
            assert log_text().count("Remove old CA certificate: 'Ternvik Client CA'") == removals
            new_authority = write_ca()
            assert new_authority != before[0] and settings()["p1"] != old_p1
            assert nss_authorities() == [new_authority], len(nss_authorities())
            result = subprocess.run(["curl", "-sS", "--cacert", CA, "https://localhost:45678/"], capture_output=True)
            assert result.stdout == b"Hi Ternvik!", result.stderr

    run("an authority removed from ROOT by hand makes a new pair", authority_removed_by_hand_regenerates)
    if generation_start is not None:
        print("start to listening: %.2fs with generation, %.2fs with a stored pair" % (generation_start, stored_start))
    return cases.exit_code()


if __name__ == "__main__":
    sys.exit(main())
