"""A self-signed certificate for a key pair on a token, made with the openssl and pkcs11-tool command lines: the
certificate's to-be-signed part comes from openssl, its signature from the token key (so a page accepts it as a
self-signed certificate), and pkcs11-tool writes it next to the key pair."""
import hashlib
import os
import subprocess


def run(*args):
    return subprocess.run(list(args), check=True, capture_output=True, timeout=120)


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def read_tlv(data, at):
    """(start, end) of the TLV at `at`."""
    length = data[at + 1]
    head = 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[at + 2:at + 2 + count], "big")
        head += count
    return at, at + head + length


def make(module, label, pin, key_type, key_id, folder):
    """Generates the key pair on the token, writes the certificate onto it; returns the PEM path."""
    run("pkcs11-tool", "--module", module, "--token-label", label, "--login", "--pin", pin, "--keypairgen",
        "--key-type", key_type, "--id", key_id)
    return certify(module, label, pin, key_type, key_id, folder)


def certify(module, label, pin, key_type, key_id, folder, as_user=()):
    """Writes a self-signed certificate for the key pair `key_id` (hex) already on the token; returns the PEM
    path. `as_user` prefixes the pkcs11-tool commands (to run them as the token's owner)."""
    token = [*as_user, "pkcs11-tool", "--module", module, "--token-label", label]
    base = os.path.join(folder, "%s-%s" % (label, key_id))
    run(*token, "--read-object", "--type", "pubkey", "--id", key_id, "-o", base + ".pub.der")
    run("openssl", "pkey", "-pubin", "-inform", "DER", "-in", base + ".pub.der", "-out", base + ".pub")
    ec = key_type.lower().startswith("ec")
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"] if ec else ["-newkey", "rsa:2048"]
    subject = "/CN=Token %s %s" % (label, key_id)
    # An issuer of the same name and key type: its certificate's to-be-signed part is the one wanted.
    run("openssl", "req", "-x509", *new_key, "-nodes", "-keyout", base + ".issuer.key", "-out", base + ".issuer",
        "-subj", subject, "-days", "30")
    run("openssl", "req", "-new", *new_key, "-nodes", "-keyout", base + ".req.key", "-subj", subject,
        "-out", base + ".csr")
    run("openssl", "x509", "-req", "-in", base + ".csr", "-CA", base + ".issuer", "-CAkey", base + ".issuer.key",
        "-force_pubkey", base + ".pub", "-days", "30", "-sha256", "-outform", "DER", "-out", base + ".tmp")
    issued = open(base + ".tmp", "rb").read()
    body_start = 2 + (issued[1] & 0x7F if issued[1] & 0x80 else 0)
    tbs_start, tbs_end = read_tlv(issued, body_start)
    alg_start, alg_end = read_tlv(issued, tbs_end)
    tbs, algorithm = issued[tbs_start:tbs_end], issued[alg_start:alg_end]
    open(base + ".tbs", "wb").write(tbs)
    if ec:
        open(base + ".digest", "wb").write(hashlib.sha256(tbs).digest())
        run(*token, "--login", "--pin", pin, "--sign", "--id", key_id, "-m", "ECDSA", "--signature-format",
            "openssl", "-i", base + ".digest", "-o", base + ".sig")
    else:
        run(*token, "--login", "--pin", pin, "--sign", "--id", key_id, "-m", "SHA256-RSA-PKCS",
            "-i", base + ".tbs", "-o", base + ".sig")
    signature = b"\x00" + open(base + ".sig", "rb").read()
    body = tbs + algorithm + b"\x03" + der_length(len(signature)) + signature
    certificate = b"\x30" + der_length(len(body)) + body
    open(base + ".der", "wb").write(certificate)
    run("openssl", "x509", "-inform", "DER", "-in", base + ".der", "-out", base + ".crt")
    run("openssl", "verify", "-CAfile", base + ".crt", base + ".crt")
    run(*token, "--login", "--pin", pin, "--write-object", base + ".der", "--type", "cert", "--id", key_id)
    return base + ".crt"
