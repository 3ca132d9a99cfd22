#!/usr/bin/env python3
"""Certificates issued through an intermediate authority, as real authorities issue them, listed by the real
service: each case is its own root -> intermediate -> user PKI made with the openssl command line, whose
intermediate reaches the service one way (the chain of an imported PKCS#12, the rest of a registered certificate
file, the "CA" store, a certificate object on the token that holds the key) and whose root is trusted through
"ROOT" or not at all. /certificates over HTTPS must offer exactly the user certificates whose chain reaches a
trusted root; importing a PKCS#12 must not make its own root trusted."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import CONFIG, Service, exchange, parse, request, root_authorities  # noqa: E402

WORK = tempfile.mkdtemp(prefix="chains-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
BINARY_DIR = os.environ.get("TERNVIK_BINARY_DIR", "build")
STORE_TOOL = os.path.join(BINARY_DIR, "src", "platform", "ternvik-store")
MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "4321"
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

# name, where the intermediate is, whether the root is added to "ROOT", whether the user certificate is offered
CASES = [
    ("p12", "pkcs12 chain", True, True),
    ("fullchain", "certificate file", True, True),
    ("castore", "CA store", True, True),
    ("noroot", "certificate file", False, False),
    ("noroot-ca", "CA store", False, False),
    ("file-alone", "nowhere (key file)", True, False),
    ("token", "token", True, True),
    ("token-noid", "token, without CKA_ID", True, True),
    ("token-alone", "nowhere (token)", True, False),
]


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, timeout=120, **kwargs)


def store_tool(*args, input=None):
    return subprocess.run([STORE_TOOL, *args], input=input, capture_output=True, timeout=120)


def path(case, name):
    return os.path.join(WORK, "%s-%s" % (case, name))


def make_pki(case):
    """root -> intermediate -> user, each with its key; the user key unencrypted."""
    ext = os.path.join(WORK, "extensions.cnf")
    open(ext, "w").write(EXTENSIONS)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path(case, "root.key"),
        "-out", path(case, "root.crt"), "-subj", "/O=Holdings/CN=Holdings Root %s" % case, "-days", "60",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, issuer, subject, section in (("int", "root", "Issuing CA %s" % case, "authority"),
                                            ("user", "int", "User %s" % case, "user")):
        run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", path(case, name + ".key"),
            "-out", path(case, name + ".csr"), "-subj", "/CN=" + subject)
        run("openssl", "x509", "-req", "-in", path(case, name + ".csr"), "-CA", path(case, issuer + ".crt"),
            "-CAkey", path(case, issuer + ".key"), "-set_serial", "0x%s" % os.urandom(8).hex(), "-days", "30",
            "-sha256", "-extfile", ext, "-extensions", section, "-out", path(case, name + ".crt"))
    run("openssl", "verify", "-CAfile", path(case, "root.crt"), "-untrusted", path(case, "int.crt"),
        path(case, "user.crt"))


def pem(file):
    return open(file).read().strip()


def fingerprint(file):
    out = run("openssl", "x509", "-in", file, "-noout", "-fingerprint", "-sha1").stdout.decode()
    return out.strip().split("=", 1)[1].replace(":", "").lower()


def der(file):
    out = file + ".der"
    run("openssl", "x509", "-in", file, "-outform", "DER", "-out", out)
    return out


def register(entries):
    """Key-file entries in the settings store, as the configuration dialog saves them."""
    os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
    lines = ["[SignDialog]", "CurrentCerrificate=%s" % entries[0][1]]
    for index, (key, cert, name) in enumerate(entries, 1):
        lines += ["Certificates\\%d\\key_or_name=%s" % (index, key),
                  "Certificates\\%d\\cert_or_fingerprint=%s" % (index, cert),
                  "Certificates\\%d\\display_name=%s" % (index, name), "Certificates\\%d\\type=0" % index]
    lines.append("Certificates\\size=%d" % len(entries))
    open(CONFIG, "w").write("\n".join(lines) + "\n")


def token_tool(label, *args):
    return run("pkcs11-tool", "--module", MODULE, "--token-label", label, "--login", "--pin", PIN, *args)


def put_on_token(case, intermediate):
    """The user's key pair and certificate written onto a token of their own, as users put existing keys there;
    with the intermediate certificate beside them (`intermediate` "with id", "without id" or None)."""
    conf = os.environ["SOFTHSM2_CONF"]
    assert conf
    label = "Chain " + case
    run("softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "87654321", "--pin", PIN)
    key_der = path(case, "user.key.der")
    run("openssl", "pkey", "-in", path(case, "user.key"), "-outform", "DER", "-out", key_der)
    public_der = path(case, "user.pub.der")
    run("openssl", "pkey", "-in", path(case, "user.key"), "-pubout", "-outform", "DER", "-out", public_der)
    token_tool(label, "--write-object", key_der, "--type", "privkey", "--id", "e1")
    token_tool(label, "--write-object", public_der, "--type", "pubkey", "--id", "e1")
    token_tool(label, "--write-object", der(path(case, "user.crt")), "--type", "cert", "--id", "e1")
    if intermediate:
        token_tool(label, "--write-object", der(path(case, "int.crt")), "--type", "cert", "--label", "Issuing CA",
                   *(["--id", "ca01"] if intermediate == "with id" else []))


def listed(ca):
    status, _, payload, _ = parse(exchange(ca, request("POST", "/certificates", b"{}",
                                                       ["Content-Type: application/json"])))
    assert status == b"HTTP/1.1 200 OK", status
    return [text.strip() for text in json.loads(payload)]


def main():
    os.makedirs(os.path.join(WORK, "tokens"))
    conf = os.path.join(WORK, "softhsm2.conf")
    open(conf, "w").write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                          % os.path.join(WORK, "tokens"))
    os.environ["SOFTHSM2_CONF"] = conf

    entries = []
    for case, where, root_trusted, _ in CASES:
        make_pki(case)
        if where == "pkcs12 chain":
            chain = path(case, "chain.pem")
            open(chain, "w").write(pem(path(case, "int.crt")) + "\n" + pem(path(case, "root.crt")) + "\n")
            run("openssl", "pkcs12", "-export", "-inkey", path(case, "user.key"), "-in", path(case, "user.crt"),
                "-certfile", chain, "-out", path(case, "user.p12"), "-passout", "pass:secret")
            imported = store_tool("import", path(case, "user.p12"), input=b"secret\n")
            assert imported.returncode == 0, imported.stderr
            # The chain went to "CA", never to "ROOT": importing a file trusts nothing.
            ca_store = store_tool("list", "--store", "CA").stdout.decode()
            root_store = store_tool("list", "--store", "ROOT").stdout.decode()
            for name in ("int", "root"):
                assert fingerprint(path(case, name + ".crt")) in ca_store, ca_store
                assert fingerprint(path(case, name + ".crt")) not in root_store, root_store
        elif where == "certificate file":
            full = path(case, "fullchain.pem")
            open(full, "w").write(pem(path(case, "user.crt")) + "\n" + pem(path(case, "int.crt")) + "\n")
            entries.append((path(case, "user.key"), full, "User " + case))
        elif where == "CA store":
            added = store_tool("add-ca", path(case, "int.crt"))
            assert added.returncode == 0, added.stderr
            entries.append((path(case, "user.key"), path(case, "user.crt"), "User " + case))
        elif where == "nowhere (key file)":
            entries.append((path(case, "user.key"), path(case, "user.crt"), "User " + case))
        else:
            put_on_token(case, {"token": "with id", "token, without CKA_ID": "without id"}.get(where))
        if root_trusted:
            added = store_tool("add-root", path(case, "root.crt"))
            assert added.returncode == 0, added.stderr
    register(entries)

    env = dict(os.environ, TERNVIK_PKCS11_MODULES="rtPKCS11.dll=" + MODULE)
    with Service(env=env, site_policy="any"):
        ca = os.path.join(WORK, "service-ca.crt")
        open(ca, "w").write(authority_pem())
        certificates = listed(ca)
        failures = []
        for case, where, _, offered in CASES:
            user = pem(path(case, "user.crt"))
            if (user in certificates) != offered:
                failures.append("%s (intermediate: %s): %s" % (case, where, "offered" if not offered else
                                                                "not offered"))
            # A full-chain file offers its first certificate only; an authority is never offered.
            for name in ("int", "root"):
                if pem(path(case, name + ".crt")) in certificates:
                    failures.append("%s: the %s authority is offered" % (case, name))
        assert not failures, "\n".join(failures) + "\nlisted:\n" + "\n".join(certificates)

        # Trusting the root later offers the certificate at the next listing, without a restart.
        assert store_tool("add-root", path("noroot", "root.crt")).returncode == 0
        assert pem(path("noroot", "user.crt")) in listed(ca)
        # Removing the intermediate from "CA" takes the certificate away again.
        removed = store_tool("remove-ca", fingerprint(path("castore", "int.crt")))
        assert removed.returncode == 0, removed.stderr
        assert pem(path("castore", "user.crt")) not in listed(ca)
    print("chains: %d cases through /certificates" % len(CASES))


def authority_pem():
    """The service's own authority ("Ternvik Client CA") from "ROOT", for TLS to it."""
    found = root_authorities()
    assert found, "the service installed no authority"
    return found[0]


if __name__ == "__main__":
    main()
