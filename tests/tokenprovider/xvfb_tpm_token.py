#!/usr/bin/env python3
"""A token of a second, independent module through the real service on an X display: Debian's TPM 2.0 PKCS#11
module over a software TPM (swtpm behind the tpm2-abrmd broker on a private session bus), the key made inside the
TPM with tpm2_ptool and its certificate written with pkcs11-tool, the module registered in the user's p11-kit
configuration. /certificates lists it; /sign confirmed in the sign dialog with the PIN typed returns a raw
signature that verifies with `openssl dgst -verify` and a detached PKCS#7 that verifies with `openssl cms
-verify` and GnuTLS's `certtool --p7-verify`; after a wrong PIN the dialog asks again, and the right
one then signs.

p11-kit reads no user configuration in a program running as root, so the TPM, the broker, the bus, the tools and
the service run as `nobody`, in folders of their own under /tmp (the test's own folders are closed to other
users)."""
import base64
import encodings.idna  # noqa: F401 (loaded before the checks run as nobody, who may not reach the interpreter)
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
MODULES = "/var/cache/ternvik-test/libtpm2-pkcs11-1/usr/lib/*/libtpm2_pkcs11.so.1"
LABEL = "TpmToken"
PIN = "4321"
KEY_ID = "7470"  # tpm2_ptool stores the text's bytes: CKA_ID 37343730
MESSAGE = "Платёжное поручение № 8"
# Encoded here: the checks run as nobody, who may not reach the interpreter's codec modules.
SIGNED_BYTES = MESSAGE.encode("cp1251")

BASE = tempfile.mkdtemp(prefix="tpm-token-", dir="/tmp")
os.chmod(BASE, 0o755)
USER = os.path.join(BASE, "user")
HOME = os.path.join(USER, "home")
for folder in ("home/.config/pkcs11/modules", "data", "tmp", "platform", "tpm", "store", "certs"):
    os.makedirs(os.path.join(USER, folder))
os.mkdir(os.path.join(USER, "runtime"), 0o700)
BUS = os.path.join(USER, "bus")
os.environ.update({
    "HOME": HOME, "XDG_CONFIG_HOME": os.path.join(HOME, ".config"), "XDG_DATA_HOME": os.path.join(USER, "data"),
    "XDG_RUNTIME_DIR": os.path.join(USER, "runtime"), "TMPDIR": os.path.join(USER, "tmp"),
    "TERNVIK_PLATFORM_DIR": os.path.join(USER, "platform"),
    "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + BUS,
    "TPM2TOOLS_TCTI": "tabrmd:bus_type=session", "TPM2_PKCS11_TCTI": "tabrmd:bus_type=session",
    "TPM2_PKCS11_STORE": os.path.join(USER, "store"), "TPM2_PKCS11_LOG_LEVEL": "0",
})
os.environ.pop("TERNVIK_PKCS11_MODULES", None)

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import token_certs  # noqa: E402
from service import Service, root_authorities, set_setting, start_display  # noqa: E402
from token_service import listed, run, sign, verifies_cms, verifies_p7_gnutls, verifies_raw  # noqa: E402


def free_port_pair():
    """A free TCP port P on loopback with P+1 free too (the TPM and its control channel)."""
    for _ in range(50):
        with socket.socket() as first, socket.socket() as second:
            first.bind(("127.0.0.1", 0))
            port = first.getsockname()[1]
            try:
                second.bind(("127.0.0.1", port + 1))
            except OSError:
                continue
            return port
    raise RuntimeError("no two free ports in a row")


def wait_for(what, check, timeout=60):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise RuntimeError("%s not ready after %ss" % (what, timeout))
        time.sleep(0.1)


def succeeds(*args):
    return subprocess.run([*NOBODY, *args], capture_output=True, timeout=60).returncode == 0


class Processes:
    """Background processes run as nobody; stopped by pid and reaped, the last started first."""

    def __init__(self):
        self.running = []

    def start(self, name, *args):
        log = open(os.path.join(USER, name + ".log"), "wb")
        self.running.append((subprocess.Popen([*NOBODY, *args], stdout=log, stderr=subprocess.STDOUT), log))

    def stop(self):
        for process, log in reversed(self.running):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            log.close()
        self.running = []


def start_tpm(processes):
    port = free_port_pair()
    processes.start("swtpm", "swtpm", "socket", "--tpm2", "--server", "type=tcp,port=%d" % port, "--ctrl",
                    "type=tcp,port=%d" % (port + 1), "--flags", "not-need-init,startup-clear", "--tpmstate",
                    "dir=" + os.path.join(USER, "tpm"))
    processes.start("dbus", "dbus-daemon", "--session", "--nofork", "--address=unix:path=" + BUS)
    wait_for("the session bus", lambda: os.path.exists(BUS))
    # The broker: the module's direct swtpm transport runs out of object contexts.
    processes.start("abrmd", "tpm2-abrmd", "--session", "--tcti=swtpm:port=%d" % port)
    wait_for("the TPM broker", lambda: succeeds("tpm2_getrandom", "4"))


def make_token():
    """The token, a key pair made inside the TPM and a self-signed certificate for it; returns the PEM path."""
    ptool = [*NOBODY, "tpm2_ptool"]
    run(*ptool, "init")
    run(*ptool, "addtoken", "--pid=1", "--label=" + LABEL, "--sopin=87654321", "--userpin=" + PIN)
    run(*ptool, "addkey", "--algorithm=rsa2048", "--label=" + LABEL, "--userpin=" + PIN, "--key-label=signer",
        "--id=" + KEY_ID)
    return token_certs.certify(module(), LABEL, PIN, "rsa:2048", KEY_ID.encode().hex(),
                               os.path.join(USER, "certs"), as_user=NOBODY)


def module():
    found = glob.glob(MODULES)
    assert found, "the TPM module is not unpacked: run scripts/setup.sh"
    return found[0]


def register_module():
    """The TPM module in the user's p11-kit configuration; the modules the system registers are switched off
    for the user by files of the same names."""
    folder = os.path.join(HOME, ".config", "pkcs11", "modules")
    open(os.path.join(folder, "ternvik-test-tpm2.module"), "w").write("module: %s\n" % module())
    for system_module in glob.glob("/usr/share/p11-kit/modules/*.module"):
        open(os.path.join(folder, os.path.basename(system_module)), "w").write("enable-in: no-such-program\n")


def check_service(display, cert, pem):
    """Lists and signs through the service; runs as nobody, since the service serves only its own user."""
    work = os.path.dirname(cert)
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
    with Service(env=env):
        ca = os.path.join(work, "ca.pem")
        open(ca, "w").write(root_authorities()[0])
        certificates = listed(ca)
        assert pem in certificates, certificates
        print("TPM token certificate listed", flush=True)

        status, items = sign(display, ca, pem, MESSAGE, 1, PIN)
        assert status == b"HTTP/1.1 200 OK", (status, items)
        assert verifies_raw(work, cert, SIGNED_BYTES, base64.b64decode(items[0]["signature"]))
        print("TPM token: raw signature verifies", flush=True)

        status, items = sign(display, ca, pem, "detached text", 4, PIN)
        assert status == b"HTTP/1.1 200 OK", (status, items)
        assert verifies_cms(work, cert, b"detached text", base64.b64decode(items[0]["signature"])), items
        assert verifies_p7_gnutls(work, cert, b"detached text", base64.b64decode(items[0]["signature"])), items
        print("TPM token: detached PKCS#7 verifies", flush=True)

        status, items = sign(display, ca, pem, MESSAGE, 1, ["0000", PIN])
        assert status == b"HTTP/1.1 200 OK", (status, items)
        assert verifies_raw(work, cert, SIGNED_BYTES, base64.b64decode(items[0]["signature"]))
        print("TPM token: after a wrong PIN the dialog asks again and the right one signs", flush=True)


def as_nobody(function, *args):
    """Runs the function in a child process as nobody; its exit code."""
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            function(*args)
            code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def main():
    register_module()
    set_setting("sitePolicy", "any")
    run("chown", "-R", "65534:65534", USER)
    processes = Processes()
    xvfb, display = start_display()
    try:
        started = time.monotonic()
        start_tpm(processes)
        cert = make_token()
        print("TPM token with key and certificate in %.1fs" % (time.monotonic() - started), flush=True)
        code = as_nobody(check_service, display, cert, open(cert).read().strip())
        assert code == 0, "the checks as nobody failed"
    finally:
        xvfb.terminate()
        xvfb.wait()
        processes.stop()
        shutil.rmtree(BASE, ignore_errors=True)
    print("TPM token signing through the service verifies")


if __name__ == "__main__":
    main()
