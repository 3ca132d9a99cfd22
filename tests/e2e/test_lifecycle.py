#!/usr/bin/env python3
"""Stopping the real service by signal: SIGTERM while idle and while a /certificates command is in flight runs
the whole shut-down (exit 0, "Stop server..." and "Stop time: ", no System V object left); a second signal during
shut-down ends the process at once. Runs in the HOME that tests/hermetic.sh makes."""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Cases, Service, exchange, log_text, parse, request, root_authorities, segments_of

WORK = tempfile.mkdtemp(prefix="lifecycle-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
CA = os.path.join(WORK, "ca.pem")
CONFIG_DIR = os.path.join(os.environ["XDG_CONFIG_HOME"], "Dravinet")
FIFO = os.path.join(WORK, "slow-certificate.pem")
CERT = os.path.join(WORK, "signer.crt")


def remove_key_files_objects():
    """Removes what a killed service left for its command: Qt's key files in TMPDIR and the System V objects
    their keys name (ftok with the project id "Q")."""
    tmp = os.environ["TMPDIR"]
    for name in os.listdir(tmp):
        if not name.startswith("qipc_"):
            continue
        path = os.path.join(tmp, name)
        info = os.stat(path)
        key = (info.st_ino & 0xFFFF) | ((info.st_dev & 0xFF) << 16) | (ord("Q") << 24)
        for option in ("-M", "-S"):
            subprocess.run(["ipcrm", option, str(key)], capture_output=True)
        os.remove(path)


def wait_for(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def register_slow_certificate():
    """A registered key file whose certificate is a FIFO: a listing blocks the GUI thread in reading it until
    the test writes the certificate."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Slow", "-days", "30",
                    "-keyout", os.path.join(WORK, "signer.key"), "-out", CERT], check=True, capture_output=True)
    os.mkfifo(FIFO)
    path = os.path.join(CONFIG_DIR, "Ternvik client.conf")
    text = open(path).read() if os.path.exists(path) else ""
    with open(path, "w") as conf:
        conf.write(text + "\n[SignDialog]\nCertificates\\1\\key_or_name=%s\nCertificates\\1\\cert_or_fingerprint=%s\n"
                   "Certificates\\1\\display_name=Slow\nCertificates\\1\\type=0\nCertificates\\size=1\n"
                   % (os.path.join(WORK, "signer.key"), FIFO))


def stop_lines_after(offset):
    text = log_text()[offset:]
    return "Stop server..." in text and "Stop time: " in text and text.index("Stop server...") < text.index(
        "Stop time: "), text


def sigterm_while_idle():
    offset = len(log_text())
    service = Service(site_policy="any")
    open(CA, "w").write(root_authorities()[0])
    status, _, _, _ = parse(exchange(CA, request("POST", "/certificates", b"{}")))
    assert status == b"HTTP/1.1 200 OK", status
    service.process.send_signal(signal.SIGTERM)
    assert service.process.wait(timeout=30) == 0, service.process.returncode
    service.stop()
    ok, text = stop_lines_after(offset)
    assert ok and "Quit on signal 15" in text, text
    assert not segments_of(service.process.pid)


def start_pending_listing():
    """Starts the service and a /certificates request that waits on the FIFO; returns the service, the thread
    and its result holder once the command has reached the GUI thread (it is handed over in memory)."""
    offset = len(log_text())
    service = Service(site_policy="any")
    result = {}

    def listing():
        try:
            result["status"] = parse(exchange(CA, request("POST", "/certificates", b"{}"), timeout=60))[0]
        except Exception as error:  # the service may end before it answers
            result["error"] = error

    client = threading.Thread(target=listing)
    client.start()
    assert wait_for(lambda: "POST /certificates" in log_text()[offset:]), "no command"
    time.sleep(1)  # the GUI thread has opened the FIFO by now
    return service, client, result


def sigterm_during_pending_command():
    offset = len(log_text())
    service, client, result = start_pending_listing()
    service.process.send_signal(signal.SIGTERM)
    # The GUI thread is still in the command; the stop waits for it.
    time.sleep(1)
    assert service.process.poll() is None, "ended during the command"
    with open(FIFO, "w") as fifo:
        fifo.write(open(CERT).read())
    assert service.process.wait(timeout=30) == 0, service.process.returncode
    client.join(60)
    service.stop()
    ok, text = stop_lines_after(offset)
    assert ok, text
    assert result.get("status") == b"HTTP/1.1 200 OK", result
    assert not segments_of(service.process.pid)
    assert not [name for name in os.listdir(os.environ["TMPDIR"]) if name.startswith("qipc_")]


def second_signal_ends_at_once():
    service, client, result = start_pending_listing()
    service.process.send_signal(signal.SIGTERM)
    time.sleep(0.5)
    service.process.send_signal(signal.SIGINT)
    assert service.process.wait(timeout=10) == -signal.SIGINT, service.process.returncode
    service.stop()
    client.join(60)
    remove_key_files_objects()
    # Nobody is left waiting on the FIFO.
    try:
        os.close(os.open(FIFO, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass


def main():
    cases = Cases()
    run = cases.run
    os.makedirs(CONFIG_DIR, exist_ok=True)
    run("SIGTERM while idle runs the whole shut-down", sigterm_while_idle)
    register_slow_certificate()
    run("SIGTERM during a pending /certificates command", sigterm_during_pending_command)
    run("a second signal during shut-down ends at once", second_signal_ends_at_once)
    return cases.exit_code()


if __name__ == "__main__":
    sys.exit(main())
