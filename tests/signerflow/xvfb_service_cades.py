#!/usr/bin/env python3
"""CAdES-BES signatures (method 5) through the real service from every kind of key, each request confirmed in the
sign dialog on an X display with the password or PIN pasted: RSA and EC key files, GOST R 34.10-2012 256 and 512
key files, an RSA and a GOST store key, RSA and EC keys on SoftHSM2 tokens. Every certificate comes from a test
authority through an intermediate, which reaches the service as users have it: after the certificate in its file,
in the chain of an imported PKCS#12, as a certificate object on the token.
Each signature (a Russian text, signed as its Windows-1251 bytes, and bytes sent as Base64) must verify with
`openssl cms -verify` against the root alone (so it carries the intermediate), and GnuTLS's certtool must accept
the RSA and EC ones; `openssl cms -cmsout -print` must show exactly the signed attributes contentType,
messageDigest, signingTime and signingCertificateV2 whose hash is the signer certificate's SHA-256 (Streebog-256
for GOST keys). A request naming md5 or sha1 is signed with sha256 and its answer says so; a GOST key signs with
its own Streebog. An unknown method code still gives a raw signature."""
import base64
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
from service import (CONFIG, Display, Service, exchange, log_text, openssl, parse, post_in_thread,  # noqa: E402
                     request, root_authorities, start_display)

WORK = tempfile.mkdtemp(prefix="xvfb-cades-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
STORE_TOOL = os.path.join(os.environ.get("TERNVIK_BINARY_DIR", "build"), "src", "platform", "ternvik-store")
MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TITLE = "Подписание сообщения"
PASSWORD = "Пароль подписи"
PIN = "4321"
STORE_PIN = "store-PIN-2712"  # a container's PIN goes to the provider as Latin-1
GOST = ["-engine", "gost"]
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
TEXT = "Договор поставки № 15: сумма 1 250 000,00 руб."
BYTES = b"\x00\x01\xfe\xff binary document \x80"
ATTRIBUTES = ["contentType", "id-smime-aa-signingCertificateV2", "messageDigest", "signingTime"]


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, timeout=120, **kwargs)


def path(name):
    return os.path.join(WORK, name)


def make_key(name, algorithm):
    """An unencrypted private key: "rsa", "ec" or a GOST algorithm."""
    if algorithm == "rsa":
        run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path(name))
    elif algorithm == "ec":
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
            path(name))
    else:
        run("openssl", "genpkey", *GOST, "-algorithm", algorithm, "-pkeyopt", "paramset:A", "-out", path(name))
    return path(name)


class Authority:
    """root -> intermediate, RSA or GOST R 34.10-2012 256; issues user certificates through the intermediate."""

    def __init__(self, name, gost):
        self.name, self.engine = name, GOST if gost else []
        self.digest = "-md_gost12_256" if gost else "-sha256"
        algorithm = "gost2012_256" if gost else "rsa"
        open(path("extensions.cnf"), "w").write(EXTENSIONS)
        self.root, self.root_key = path(name + "-root.crt"), make_key(name + "-root.key", algorithm)
        run("openssl", "req", *self.engine, "-x509", "-new", "-key", self.root_key, self.digest, "-out", self.root,
            "-subj", "/O=Test Authority/CN=%s Root" % name, "-days", "60",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.intermediate, self.intermediate_key = path(name + "-int.crt"), make_key(name + "-int.key", algorithm)
        self.issue(self.intermediate, self.intermediate_key, "%s Issuing CA" % name, "authority", self.root,
                   self.root_key)

    def issue(self, out, key, subject, section="user", issuer=None, issuer_key=None, public=None):
        """A certificate for the key (or, with `public`, for that public key instead) signed by the intermediate."""
        csr = out + ".csr"
        run("openssl", "req", *self.engine, "-new", "-key", key, "-subj", "/CN=" + subject, "-out", csr)
        forced = ["-force_pubkey", public] if public else []
        run("openssl", "x509", *self.engine, "-req", "-in", csr, "-CA", issuer or self.intermediate,
            "-CAkey", issuer_key or self.intermediate_key, "-set_serial", "0x" + os.urandom(8).hex(), "-days", "30",
            self.digest, "-extfile", path("extensions.cnf"), "-extensions", section, *forced, "-out", out)
        return out


def pem(file):
    return open(file).read().strip()


def der_of(file):
    return run("openssl", "x509", "-in", file, "-outform", "DER").stdout


def file_key(authority, name, algorithm):
    """An encrypted key file with the certificate file as users get it: the certificate, then the intermediate."""
    plain = make_key(name + ".plain", algorithm)
    cert = authority.issue(path(name + ".crt"), plain, "Signer " + name)
    key = path(name + ".key")
    run("openssl", "pkcs8", *authority.engine, "-topk8", "-v2", "aes-256-cbc", "-in", plain, "-out", key,
        "-passout", "file:" + write(name + ".pw", PASSWORD.encode() + b"\n"))
    chain = path(name + ".fullchain.pem")
    open(chain, "w").write(pem(cert) + "\n" + pem(authority.intermediate) + "\n")
    return {"key": key, "cert_file": chain, "cert": cert, "secret": PASSWORD}


def store_key(authority, name, algorithm):
    """A key imported into the store from a PKCS#12 that carries the chain, with a PIN."""
    plain = make_key(name + ".plain", algorithm)
    cert = authority.issue(path(name + ".crt"), plain, "Signer " + name)
    chain = write(name + ".chain.pem", (pem(authority.intermediate) + "\n" + pem(authority.root) + "\n").encode())
    p12 = path(name + ".p12")
    run("openssl", "pkcs12", *authority.engine, "-export", "-inkey", plain, "-in", cert, "-certfile", chain,
        "-out", p12, "-passout", "pass:p12")
    imported = subprocess.run([STORE_TOOL, "import", p12, "--pin"], input=("p12\n%s\n" % STORE_PIN).encode(),
                              capture_output=True, timeout=120)
    assert imported.returncode == 0, imported.stderr
    return {"cert": cert, "secret": STORE_PIN}


def token_key(authority, label, key_type, key_id):
    """A key pair made on a SoftHSM2 token, its certificate and the intermediate written beside it."""
    run("softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "87654321", "--pin", PIN)
    token = ["pkcs11-tool", "--module", MODULE, "--token-label", label]
    run(*token, "--login", "--pin", PIN, "--keypairgen", "--key-type", key_type, "--id", key_id)
    run(*token, "--read-object", "--type", "pubkey", "--id", key_id, "-o", path(label + ".pub.der"))
    run("openssl", "pkey", "-pubin", "-inform", "DER", "-in", path(label + ".pub.der"), "-out", path(label + ".pub"))
    requester = make_key(label + ".requester", "ec" if key_type.startswith("EC") else "rsa")
    cert = authority.issue(path(label + ".crt"), requester, "Token signer " + label, public=path(label + ".pub"))
    for file, object_id, extra in ((cert, key_id, []), (authority.intermediate, "ca01", ["--label", "Issuing CA"])):
        write(label + ".object.der", der_of(file))
        run(*token, "--login", "--pin", PIN, "--write-object", path(label + ".object.der"), "--type", "cert",
            "--id", object_id, *extra)
    return {"cert": cert, "secret": PIN}


def write(name, data):
    open(path(name), "wb").write(data)
    return path(name)


def register(entries):
    """The key files in the settings store, as the configuration dialog saves them."""
    os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
    lines = ["[General]", "sitePolicy=any", "[SignDialog]", "CurrentCerrificate=%s" % entries[0]["cert_file"]]
    for index, entry in enumerate(entries, 1):
        lines += ["Certificates\\%d\\key_or_name=%s" % (index, entry["key"]),
                  "Certificates\\%d\\cert_or_fingerprint=%s" % (index, entry["cert_file"]),
                  "Certificates\\%d\\display_name=%s" % (index, os.path.basename(entry["key"])),
                  "Certificates\\%d\\type=0" % index]
    lines.append("Certificates\\size=%d" % len(entries))
    open(CONFIG, "w", encoding="utf-8").write("\n".join(lines) + "\n")


def sign(display, ca, key, hash_alg, items):
    """One list-form /sign of items (text, method, encoding) with the key's certificate, confirmed in the dialog
    with its secret pasted; returns the answer."""
    certificate = pem(key["cert"])
    wait = post_in_thread(ca, "/sign?r=0.27", {"command": "sign", "hashAlg": hash_alg,
                                               "data": [[*item, certificate] for item in items]})
    display.focus(TITLE)
    display.paste(key["secret"])
    time.sleep(1.3)  # Sign is armed a moment after the dialog is shown
    display.keys("Return")
    try:
        return wait()
    except AssertionError as refused:
        raise AssertionError("%s; the service's log ends:\n%s" % (refused, log_text()[-3000:])) from None


def streebog256(data):
    return run("openssl", "dgst", *GOST, "-md_gost12_256", "-binary", input=data).stdout


def check_cades(name, key, authority, message, signature, gost):
    """Verifies one CAdES-BES signature; returns a list of what is wrong."""
    problems = []
    engine = GOST if gost else []
    sig, msg = write(name + ".p7s", signature), write(name + ".msg", message)
    # -cades: OpenSSL also checks the signingCertificateV2 attribute against the signer's certificate.
    verified = openssl("cms", *engine, "-verify", "-cades", "-inform", "DER", "-binary", "-in", sig, "-content",
                       msg, "-CAfile", authority.root, "-out", "/dev/null")
    if verified.returncode != 0:
        problems.append("openssl cms -verify: " + verified.stderr.decode(errors="replace"))
    if not gost:
        gnutls = subprocess.run(["certtool", "--p7-verify", "--inder", "--infile", sig, "--load-data", msg,
                                 "--load-ca-certificate", authority.root], capture_output=True, timeout=60)
        if gnutls.returncode != 0:
            problems.append("certtool --p7-verify: " + (gnutls.stdout + gnutls.stderr).decode(errors="replace"))

    printed = openssl("cms", *engine, "-cmsout", "-print", "-inform", "DER", "-in", sig).stdout.decode()
    signed_part = printed.split("signedAttrs:", 1)[-1].split("signatureAlgorithm:", 1)[0]
    names = sorted(re.findall(r"object: (\S+) \(", signed_part))
    if names != ATTRIBUTES:
        problems.append("signed attributes %s, not %s" % (names, ATTRIBUTES))
    if "eContent: <ABSENT>" not in printed:
        problems.append("the content is not detached")
    # The ESS attribute's ESSCertIDv2 as the print parses it: the hash algorithm (absent for the default
    # SHA-256), the hash of the signer's certificate, then its issuer and serial.
    ess = signed_part.split("id-smime-aa-signingCertificateV2", 1)[-1].split("object:", 1)[0]
    before_hash, _, after_hash = ess.partition("[HEX DUMP]:")
    certificate = der_of(key["cert"])
    expected = streebog256(certificate) if gost else hashlib.sha256(certificate).digest()
    if after_hash.split()[:1] != [expected.hex().upper()]:
        problems.append("signingCertificateV2 does not hold the certificate's hash %s: %s" % (expected.hex(), ess))
    algorithm = re.findall(r"OBJECT\s+:(.*\S)", before_hash)
    if algorithm != (["GOST R 34.11-2012 with 256 bit hash"] if gost else []):
        problems.append("signingCertificateV2 names the hash algorithm %s" % algorithm)
    serial = run("openssl", "x509", "-in", key["cert"], "-noout", "-serial").stdout.decode().strip().split("=")[1]
    if [int(value, 16) for value in re.findall(r"INTEGER\s+:(\w+)", after_hash)] != [int(serial, 16)]:
        problems.append("signingCertificateV2 does not name the certificate's serial %s: %s" % (serial, ess))
    when = re.search(r"UTCTIME:(\w+ +\d+ [\d:]+ \d+) GMT", signed_part)
    if not when or abs((datetime.datetime.strptime(when.group(1), "%b %d %H:%M:%S %Y")
                        - datetime.datetime.utcnow()).total_seconds()) > 600:
        problems.append("signingTime is not now: %s" % (when.group(0) if when else signed_part))

    # The signer's certificate and the intermediate, never the root.
    subjects = run("openssl", "pkcs7", "-inform", "DER", "-in", sig, "-print_certs", "-noout").stdout.decode()
    carried = sorted(re.findall(r"^subject=.*CN = (.*)$", subjects, re.M))
    wanted = sorted([run("openssl", "x509", "-in", f, "-noout", "-subject", "-nameopt", "oneline,-esc_msb")
                     .stdout.decode().rsplit("CN = ", 1)[1].strip() for f in (key["cert"], authority.intermediate)])
    if carried != wanted:
        problems.append("carries %s, not %s" % (carried, wanted))
    return problems


def raw_verifies(cert, message, signature, digest):
    public = write("raw.pub", run("openssl", "x509", "-in", cert, "-pubkey", "-noout").stdout)
    return openssl("dgst", "-" + digest, "-verify", public, "-signature", write("raw.sig", signature),
                   write("raw.msg", message)).returncode == 0


def listed(ca):
    status, _, payload, _ = parse(exchange(ca, request("POST", "/certificates", b"{}",
                                                       ["Content-Type: application/json"])))
    assert status == b"HTTP/1.1 200 OK", status
    return json.loads(payload)


def main():
    os.makedirs(path("tokens"))
    open(path("softhsm2.conf"), "w").write("directories.tokendir = %s\nobjectstore.backend = file\n"
                                           "log.level = ERROR\n" % path("tokens"))
    os.environ["SOFTHSM2_CONF"] = path("softhsm2.conf")
    rsa_ca, gost_ca = Authority("RSA", gost=False), Authority("GOST", gost=True)
    files = {"rsa-file": file_key(rsa_ca, "rsa-file", "rsa"), "ec-file": file_key(rsa_ca, "ec-file", "ec"),
             "gost256-file": file_key(gost_ca, "gost256-file", "gost2012_256"),
             "gost512-file": file_key(gost_ca, "gost512-file", "gost2012_512")}
    register(list(files.values()))
    # name, key, authority, requested hash, the hash the answer must name, GOST
    cases = [
        ("rsa-file", files["rsa-file"], rsa_ca, "sha1", "sha256", False),
        ("ec-file", files["ec-file"], rsa_ca, "sha256", "sha256", False),
        ("gost256-file", files["gost256-file"], gost_ca, "sha256", "md_gost12_256", True),
        ("gost512-file", files["gost512-file"], gost_ca, "sha1", "md_gost12_512", True),
        ("rsa-store", store_key(rsa_ca, "rsa-store", "rsa"), rsa_ca, "md5", "sha256", False),
        ("gost-store", store_key(gost_ca, "gost-store", "gost2012_256"), gost_ca, "sha256", "md_gost12_256", True),
        ("rsa-token", token_key(rsa_ca, "Alpha", "rsa:2048", "a1"), rsa_ca, "sha256", "sha256", False),
        ("ec-token", token_key(rsa_ca, "Beta", "EC:prime256v1", "b2"), rsa_ca, "sha256", "sha256", False),
    ]

    xvfb, name = start_display()
    display = Display(name)
    failures = []
    try:
        env = dict(os.environ, DISPLAY=name, QT_QPA_PLATFORM="xcb", TERNVIK_PKCS11_MODULES="rtPKCS11.dll=" + MODULE)
        with Service(env=env):
            ca = write("service-ca.pem", root_authorities()[0].encode())
            listed(ca)  # as a page does first; the tokens' authority certificates are read with it
            for case, key, authority, hash_alg, answer_hash, gost in cases:
                items = [(TEXT, 5, 0), (base64.b64encode(BYTES).decode(), 5, 1)]
                answer = sign(display, ca, key, hash_alg, items)
                if answer["params"]["hash"] != answer_hash:
                    failures.append("%s: the answer names hash %s, not %s" % (case, answer["params"]["hash"],
                                                                              answer_hash))
                problems = []
                for message, signature in zip((TEXT.encode("cp1251"), BYTES), answer["sign"]):
                    problems += check_cades(case, key, authority, message, base64.b64decode(signature), gost)
                print("%s: %s" % (case, "\n  ".join(["FAIL"] + problems) if problems else "PASS"), flush=True)
                failures += ["%s: %s" % (case, problem) for problem in problems]

            # A method code the service does not know signs as before: a raw signature.
            answer = sign(display, ca, files["rsa-file"], "sha256", [(TEXT, 6, 0)])
            if not raw_verifies(files["rsa-file"]["cert"], TEXT.encode("cp1251"), base64.b64decode(answer["sign"][0]),
                                "sha256"):
                failures.append("method 6 did not give a raw signature")
    finally:
        xvfb.terminate()
        xvfb.wait()
    assert not failures, "\n".join(failures)
    print("CAdES-BES from %d kinds of key verifies" % len(cases))


if __name__ == "__main__":
    main()
