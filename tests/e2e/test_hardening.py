#!/usr/bin/env python3
"""The service against other accounts of the machine: owner-only files under any umask (watched with
inotify for the server key in a readable file) and connections from another uid refused while the
user's own are served. Runs in the HOME that tests/hermetic.sh makes, as root."""
import ctypes
import os
import socket
import ssl
import stat
import struct
import subprocess
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import CONFIG, PLATFORM, PORT, Service, log_text, parse, request, response_complete

CONFIG_DIR = os.path.dirname(CONFIG)
LOG_DIR = os.path.join(os.environ["XDG_DATA_HOME"], "Dravinet", "Ternvik client")

IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE = 0x2, 0x4, 0x8, 0x80, 0x100
WATCHED = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE


class KeyWatcher(threading.Thread):
    """Looks at every file of the settings folder whenever inotify reports a change there, and records
    each time the server key stands in a file that group or others may read."""

    def __init__(self):
        super().__init__(daemon=True)
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK)
        assert self.fd >= 0
        self.watched = set()
        self.exposed = []
        self.events = 0
        self.done = threading.Event()
        self.watch(os.environ["XDG_CONFIG_HOME"])
        self.watch(CONFIG_DIR)

    def watch(self, path):
        if path not in self.watched and os.path.isdir(path):
            if self.libc.inotify_add_watch(self.fd, path.encode(), WATCHED) >= 0:
                self.watched.add(path)

    def look(self):
        self.watch(CONFIG_DIR)
        if not os.path.isdir(CONFIG_DIR):
            return
        for name in os.listdir(CONFIG_DIR):
            path = os.path.join(CONFIG_DIR, name)
            try:
                mode = os.stat(path).st_mode
                if stat.S_ISREG(mode) and mode & 0o077 and b"p2=" in open(path, "rb").read():
                    self.exposed.append((name, oct(mode & 0o777)))
            except OSError:
                pass

    def run(self):
        # Only what changes from now on counts: a test may have left a readable file on purpose.
        while not self.done.is_set():
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                time.sleep(0.001)
                continue
            offset = 0
            while offset + 16 <= len(data):
                _, _, _, length = struct.unpack_from("iIII", data, offset)
                offset += 16 + length
                self.events += 1
            self.look()

    def stop(self):
        self.done.set()
        self.join()
        os.close(self.fd)


def modes():
    paths = [("settings folder", CONFIG_DIR), ("settings file", CONFIG), ("log folder", LOG_DIR),
             ("platform root", PLATFORM)]
    paths += [("log file " + name, os.path.join(LOG_DIR, name)) for name in sorted(os.listdir(LOG_DIR))]
    return [(label, oct(os.stat(path).st_mode & 0o777)) for label, path in paths]


def check_modes(title):
    table = modes()
    print("%s:" % title)
    for label, mode in table:
        print("  %-34s %s" % (label, mode))
    wrong = [(label, mode) for label, mode in table
             if mode != ("0o700" if "folder" in label or "root" in label else "0o600")]
    assert not wrong, wrong


def start_under_umask(mask):
    watcher = KeyWatcher()
    watcher.start()
    old = os.umask(mask)
    try:
        with Service():
            assert "p2=" in open(CONFIG).read()
    finally:
        os.umask(old)
        watcher.stop()
    assert watcher.events > 0, "the watcher saw nothing"
    assert not watcher.exposed, watcher.exposed


def first_start_under_umask_022():
    start_under_umask(0o022)
    check_modes("after a first start under umask 022")


def start_over_readable_files():
    for folder in (CONFIG_DIR, LOG_DIR, PLATFORM):
        os.chmod(folder, 0o755)
    os.chmod(CONFIG, 0o644)
    for name in os.listdir(LOG_DIR):
        os.chmod(os.path.join(LOG_DIR, name), 0o644)
    start_under_umask(0o022)
    check_modes("after a start over files made 0644")


def curl(*prefix):
    return subprocess.run([*prefix, "curl", "-sS", "-k", "--max-time", "20", "https://127.0.0.1:45678/"],
                          capture_output=True, timeout=60, env=dict(os.environ, HOME="/"))


def other_uid_refused():
    assert os.geteuid() == 0, "needs root to run a client as another user"
    with Service():
        own = curl()
        assert own.returncode == 0 and own.stdout == b"Hi Ternvik!", own
        before = log_text().count("Refused a connection from uid 65534")
        foreign = curl("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        print("  nobody's curl: exit %d, %s" % (foreign.returncode, foreign.stderr.decode().strip()))
        assert foreign.returncode != 0 and b"Hi Ternvik!" not in foreign.stdout, foreign
        deadline = time.monotonic() + 10
        while log_text().count("Refused a connection from uid 65534") == before and time.monotonic() < deadline:
            time.sleep(0.1)
        assert log_text().count("Refused a connection from uid 65534") == before + 1, log_text()[-2000:]
        # A flood of refusals within the minute adds no line.
        flood = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
             "import socket\nfor _ in range(200):\n"
             "    s = socket.create_connection(('127.0.0.1', %d), timeout=5)\n    s.recv(1)\n    s.close()" % PORT],
            capture_output=True, timeout=120)
        assert flood.returncode == 0, flood.stderr
        # The refusal holds no handler: the user's own client is still served.
        again = curl()
        assert again.returncode == 0 and again.stdout == b"Hi Ternvik!", again
        assert log_text().count("Refused a connection from uid 65534") == before + 1, log_text()[-2000:]


def raw_exchange(data):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as raw:
        with context.wrap_socket(raw) as tls:
            tls.sendall(data)
            received = b""
            while not response_complete(received):
                chunk = tls.recv(65536)
                if not chunk:
                    break
                received += chunk
            return received


def preflight_origin():
    with Service():
        cases = [("http://127.0.0.1:8080", b"http://127.0.0.1:8080"),
                 ("https://a.example\nX-Injected: 1", b"*"),
                 ("https://a.example\x0bb", b"*"),
                 ("https://a.example\x00", b"*")]
        for origin, expected in cases:
            status, headers, _, lines = parse(raw_exchange(request("OPTIONS", "/sign", headers=["Origin: " + origin])))
            assert status == b"HTTP/1.1 200 OK", status
            assert headers["Access-Control-Allow-Origin"] == expected, (origin, headers)
            assert not any(line.startswith(b"X-Injected") for line in lines), lines


def core_dumps_off():
    with Service() as service:
        limits = open("/proc/%d/limits" % service.process.pid).read()
        core = [line for line in limits.splitlines() if line.startswith("Max core file size")][0]
        assert core.split()[4:6] == ["0", "0"], core


def main():
    failures = []

    def run(name, function):
        try:
            started = time.monotonic()
            function()
            print("PASS %s (%.1fs)" % (name, time.monotonic() - started), flush=True)
        except Exception:
            failures.append(name)
            print("FAIL %s\n%s" % (name, traceback.format_exc()), flush=True)

    run("first start under umask 022: owner-only files, p2 never readable", first_start_under_umask_022)
    run("start over 0644 files: modes restored before p2 is written", start_over_readable_files)
    run("a client of another uid is refused, the user's own is served", other_uid_refused)
    run("no core dumps in server mode", core_dumps_off)
    run("the preflight reflects only an origin free of control characters", preflight_origin)
    if failures:
        print("FAILED: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
