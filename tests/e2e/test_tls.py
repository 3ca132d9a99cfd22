#!/usr/bin/env python3
"""The endpoint's TLS and its local authority against the real service: identities stored by an earlier
release (an authority without restrictions is replaced, a key under the old built-in pass phrase moves to
the identity secret), the suites a client can negotiate (openssl s_client per suite), session resumption
within one server's life and what testssl.sh finds offered and resumed. Runs in the HOME that
tests/hermetic.sh makes."""
import base64
import csv
import os
import re
import stat
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import (CONFIG, PORT, Cases, Service, log_text, nss_authorities, openssl, root_authorities,
                     set_setting, settings)

WORK = tempfile.mkdtemp(prefix="tls-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
STORE_TOOL = os.path.join(os.environ.get("TERNVIK_BINARY_DIR", "build"), "src", "platform", "ternvik-store")
SECRET = os.path.join(os.path.dirname(CONFIG), "Ternvik client.secret")
OLD_PHRASE = "quenvardo"
LOCALHOST_ONLY = ["X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0\n",
                  "X509v3 Name Constraints: critical\n                Permitted:\n                  DNS:localhost\n"
                  "                  IP:127.0.0.0/255.0.0.0\n"
                  "                  IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF\n"]

CONFIG_TEMPLATE = """[req]
distinguished_name = dn
prompt = no
[dn]
C = RU
O = Dravinet
CN = Ternvik Client CA
OU = Root
[authority]
basicConstraints = critical,CA:TRUE{pathlen}
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
{names}
[server]
subjectAltName = DNS:localhost,IP:127.0.0.1
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
keyUsage = digitalSignature,keyEncipherment
"""


def run(*args, input=None):
    result = subprocess.run(list(args), input=input, capture_output=True, timeout=120)
    assert result.returncode == 0, (args, result.stderr.decode(errors="replace"))
    return result.stdout


def stored_value(pem):
    """p1 and p2 as the settings store keeps them: Base64, then percent-encoded."""
    return urllib.parse.quote(base64.b64encode(pem).decode(), safe="")


def stored_pem(value):
    return base64.b64decode(urllib.parse.unquote(value))


def remove_authorities():
    for pem in root_authorities():
        fingerprint = openssl("x509", "-noout", "-fingerprint", "-sha1", input=pem.encode()).stdout.decode()
        run(STORE_TOOL, "remove-root", fingerprint.split("=", 1)[1].strip().replace(":", "").lower())
    assert root_authorities() == [] and nss_authorities() == []


def store_earlier_identity(name, restricted):
    """An authority made with openssl (with or without the localhost restrictions) installed as the service
    installs its own, and a server pair stored as releases before the identity secret stored it: the key
    encrypted with the built-in pass phrase. Returns the authority's and the server's PEM."""
    folder = os.path.join(WORK, name)
    os.makedirs(folder)
    config = os.path.join(folder, "openssl.cnf")
    open(config, "w").write(CONFIG_TEMPLATE.format(
        pathlen=",pathlen:0" if restricted else "",
        names="nameConstraints = critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
              "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" if restricted else ""))
    path = lambda file: os.path.join(folder, file)
    run("openssl", "req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"),
        "-out", path("ca.pem"), "-days", "30", "-config", config, "-extensions", "authority")
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", path("server.key"),
        "-out", path("server.csr"), "-config", config, "-subj", "/C=RU/O=Dravinet/CN=localhost/OU=Server")
    run("openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
        "-CAcreateserial", "-days", "30", "-extfile", config, "-extensions", "server", "-out", path("server.pem"))
    key = run("openssl", "rsa", "-in", path("server.key"), "-des3", "-traditional", "-passout", "pass:" + OLD_PHRASE)
    authority = open(path("ca.pem"), "rb").read()
    server = open(path("server.pem"), "rb").read()

    remove_authorities()
    run(STORE_TOOL, "add-root", path("ca.pem"))
    assert root_authorities() == nss_authorities() == [authority.decode()]
    if os.path.exists(SECRET):
        os.remove(SECRET)
    set_setting("version", "2")
    set_setting("p1", stored_value(server))
    set_setting("p2", stored_value(key))
    return authority.decode(), server.decode()


def served_certificate():
    result = openssl("s_client", "-connect", "127.0.0.1:%d" % PORT, "-servername", "localhost", input=b"")
    return openssl("x509", input=result.stdout).stdout.decode()


def key_opens_with(phrase):
    pem = stored_pem(settings()["p2"])
    return openssl("pkey", "-noout", "-passin", "pass:" + phrase, input=pem).returncode == 0


def check_secret():
    mode = os.lstat(SECRET).st_mode
    assert stat.S_ISREG(mode) and stat.S_IMODE(mode) == 0o600, oct(mode)
    secret = open(SECRET).read().strip()
    assert len(secret) >= 43, len(secret)
    assert key_opens_with(secret) and not key_opens_with(OLD_PHRASE)
    return secret


def restricted_authority_is_kept():
    authority, server = store_earlier_identity("restricted", restricted=True)
    generations = log_text().count("Start generate server certificate...")
    with Service():
        assert log_text().count("Start generate server certificate...") == generations, log_text()[-3000:]
        assert log_text().count("Stored server key moved to the identity secret") == 1
        assert served_certificate() == server
        assert root_authorities() == [authority]
        secret = check_secret()
    with Service():
        assert log_text().count("Stored server key moved to the identity secret") == 1, "moved again"
        assert served_certificate() == server
        assert open(SECRET).read().strip() == secret


def unrestricted_authority_is_replaced():
    old, old_server = store_earlier_identity("unrestricted", restricted=False)
    generations = log_text().count("Start generate server certificate...")
    removals = log_text().count("Remove old CA certificate: 'Ternvik Client CA'")
    with Service():
        text = log_text()
        assert text.count("The CA certificate is not limited to this computer, replacing it") == 1, text[-3000:]
        assert text.count("Start generate server certificate...") == generations + 1
        assert text.count("Remove old CA certificate: 'Ternvik Client CA'") == removals + 1
        authorities = root_authorities()
        assert len(authorities) == 1 and authorities[0] != old, len(authorities)
        new = authorities[0]
        assert nss_authorities() == [new], len(nss_authorities())
        described = openssl("x509", "-noout", "-text", input=new.encode()).stdout.decode()
        for lines in LOCALHOST_ONLY:
            assert lines in described, described
        ca = os.path.join(WORK, "new-ca.pem")
        open(ca, "w").write(new)
        server = served_certificate()
        assert server != old_server
        served = os.path.join(WORK, "served.pem")
        open(served, "w").write(server)
        verify = openssl("verify", "-CAfile", ca, "-purpose", "sslserver", "-verify_hostname", "localhost",
                         "-verify_ip", "127.0.0.1", served)
        assert verify.returncode == 0, verify.stdout + verify.stderr
        for url in ("https://localhost:%d/" % PORT, "https://127.0.0.1:%d/" % PORT):
            result = subprocess.run(["curl", "-sS", "--cacert", ca, url], capture_output=True, timeout=30)
            assert result.returncode == 0 and result.stdout == b"Hi Ternvik!", (url, result.stderr)
        check_secret()


# TLS 1.2 suites by OpenSSL name (or cipher string) and whether the service must agree to them.
TLS12_SUITES = [
    ("ECDHE-RSA-AES128-GCM-SHA256", True),
    ("ECDHE-RSA-AES256-GCM-SHA384", True),
    ("ECDHE-RSA-CHACHA20-POLY1305", True),
    ("AES128-GCM-SHA256", False),              # static RSA: no forward secrecy
    ("AES256-GCM-SHA384", False),
    ("AES128-SHA", False),                     # static RSA with CBC
    ("AES256-SHA256", False),
    ("ECDHE-RSA-AES128-SHA", False),           # CBC (LUCKY13)
    ("ECDHE-RSA-AES256-SHA", False),
    ("ECDHE-RSA-AES128-SHA256", False),
    ("ECDHE-RSA-AES256-SHA384", False),
    ("DHE-RSA-AES128-GCM-SHA256", False),      # finite-field Diffie-Hellman
    ("DHE-RSA-CHACHA20-POLY1305", False),
    ("AES128-CCM", False),
    ("ARIA256-GCM-SHA384", False),
    ("CAMELLIA256-SHA", False),
    ("kRSA:@SECLEVEL=0", False),
    ("ALL:!AESGCM:!CHACHA20:@SECLEVEL=0", False),
]


def tls12_suites():
    wrong = []
    for suite, served in TLS12_SUITES:
        result = openssl("s_client", "-connect", "127.0.0.1:%d" % PORT, "-servername", "localhost", "-tls1_2",
                         "-cipher", suite, input=b"")
        out = result.stdout.decode(errors="replace")
        agreed = result.returncode == 0 and ("Cipher is " + suite) in out
        if agreed != served:
            wrong.append((suite, served, out[-300:]))
    assert not wrong, wrong
    for suite in ("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"):
        result = openssl("s_client", "-connect", "127.0.0.1:%d" % PORT, "-servername", "localhost", "-tls1_3",
                         "-ciphersuites", suite, input=b"")
        assert result.returncode == 0 and ("Cipher is " + suite) in result.stdout.decode(), suite


# Session resumption cases: protocol option, whether the client asks for a ticket.
RESUMPTION = [("-tls1_2", True), ("-tls1_2", False), ("-tls1_3", True)]


def handshake(version, ticket, session_out=None, session_in=None):
    """One s_client connection with a request, read to the end (a TLS 1.3 ticket comes after the handshake);
    returns "New" or "Reused"."""
    args = ["s_client", "-ign_eof", "-connect", "127.0.0.1:%d" % PORT, "-servername", "localhost", version]
    if not ticket:
        args.append("-no_ticket")
    if session_out:
        args += ["-sess_out", session_out]
    if session_in:
        args += ["-sess_in", session_in]
    result = openssl(*args, input=b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    out = result.stdout.decode(errors="replace")
    found = re.search(r"^(New|Reused), TLSv1\.[23]", out, re.M)
    assert found, (out[-1500:], result.stderr.decode(errors="replace")[-1500:])
    return found.group(1)


def sessions_resume():
    """Each kind of session (TLS 1.2 ticket, TLS 1.2 session ID, TLS 1.3 ticket) is resumed on a later
    connection, several times over (later connections go to other connection threads)."""
    wrong = []
    for version, ticket in RESUMPTION:
        session = os.path.join(WORK, "session%s%s" % (version, "-ticket" if ticket else "-id"))
        first = handshake(version, ticket, session_out=session)
        later = [handshake(version, ticket, session_in=session) for _ in range(3)]
        if first != "New" or later != ["Reused"] * 3:
            wrong.append((version, ticket, first, later))
    assert not wrong, wrong


def sessions_end_with_the_server():
    """A session of the previous server is not resumed: its ticket key and session cache were in memory only."""
    for version, ticket in RESUMPTION:
        session = os.path.join(WORK, "session%s%s" % (version, "-ticket" if ticket else "-id"))
        assert handshake(version, ticket, session_in=session) == "New", (version, ticket)


def testssl_report():
    """testssl.sh over every cipher of every protocol (-E) and the server defaults (-S), which hold its
    session resumption checks; the rows of its CSV report."""
    report = os.path.join(WORK, "testssl.csv")
    result = subprocess.run(["testssl", "--quiet", "--color", "0", "--warnings", "off", "--ip", "127.0.0.1", "-E",
                             "-S", "--csvfile", report, "https://localhost:%d" % PORT], capture_output=True,
                            timeout=1500)
    with open(report, newline="") as table:
        return result.stdout.decode(errors="replace"), list(csv.DictReader(table))


def testssl_finds_only_forward_secret_aead(output, rows):
    offered = [(row["id"], row["finding"]) for row in rows if row["id"].startswith("cipher-")]
    print("  testssl offered:\n    " + "\n    ".join(finding for _, finding in offered))
    protocols = {re.match(r"cipher-([a-z]+[0-9](_[0-9])?)", name).group(1) for name, _ in offered}
    assert protocols == {"tls1_2", "tls1_3"}, (protocols, output[-3000:])
    for name, finding in offered:
        columns = finding.split()
        # protocol, version, hexcode, OpenSSL name, key exchange, its size, encryption, ...
        assert columns[4] == "ECDH" and columns[6] in ("AESGCM", "ChaCha20"), (name, finding)
        assert "PSK" not in columns[3] and "CBC" not in finding, (name, finding)
    tls12 = sorted(finding.split()[3] for name, finding in offered if name.startswith("cipher-tls1_2"))
    assert tls12 == ["ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"], tls12


def testssl_finds_session_resumption(output, rows):
    findings = {row["id"]: row["finding"] for row in rows}
    for check in ("sessionresumption_ticket", "sessionresumption_ID"):
        assert findings.get(check) == "supported", (check, findings.get(check), output[-3000:])


def main():
    cases = Cases()
    if sys.argv[1:] == ["--testssl"]:
        # Minutes long: a test of its own, so that the checks above stay quick to run. The first start
        # makes two 4096-bit keys, which a busy machine takes its time over.
        with Service(timeout=600):
            output, rows = testssl_report()
        cases.run("testssl.sh: only forward-secret AEAD suites offered", testssl_finds_only_forward_secret_aead,
                  output, rows)
        cases.run("testssl.sh: sessions resume by ticket and by session ID", testssl_finds_session_resumption,
                  output, rows)
        return cases.exit_code()
    cases.run("a restricted authority is kept, its key moves to the identity secret", restricted_authority_is_kept)
    cases.run("an authority without restrictions is replaced everywhere", unrestricted_authority_is_replaced)
    with Service():
        cases.run("TLS 1.2 agrees to ECDHE with AES-GCM or ChaCha20-Poly1305 only; TLS 1.3 as ever",
                  tls12_suites)
        cases.run("TLS 1.2 and 1.3 sessions are resumed on later connections", sessions_resume)
    with Service():
        cases.run("sessions of the previous server are not resumed after a restart", sessions_end_with_the_server)
    return cases.exit_code()


if __name__ == "__main__":
    sys.exit(main())
