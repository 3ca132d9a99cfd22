"""Starting, stopping and talking to the real service binary in a test's own HOME (tests/hermetic.sh)."""
import glob
import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import traceback

PORT = 45678
BINARY = os.path.join(os.environ.get("TERNVIK_BINARY_DIR", "build"), "src", "app", "TernvikSignService")
SOURCE = os.environ.get("TERNVIK_SOURCE_DIR", ".")
PLATFORM = os.environ["TERNVIK_PLATFORM_DIR"]
CONFIG = os.path.join(os.environ["XDG_CONFIG_HOME"], "Dravinet", "Ternvik client.conf")
CA_NAME = "Ternvik Client CA"


class Service:
    """The service in server mode; stop() ends it by its pid and reaps it."""

    def __init__(self, env=None, timeout=90, site_policy=None, args=(), keep_stdout=False):
        # site_policy "any" serves every site unasked, for tests about something other than site approval.
        if site_policy is not None:
            set_setting("sitePolicy", site_policy)
        # The port is fixed; another test run outside this one's resource lock may hold it for a while.
        free_by = time.monotonic() + 120
        while True:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=0.5).close()
            except OSError:
                break
            if time.monotonic() > free_by:
                raise RuntimeError("port %d is taken by another process" % PORT)
            time.sleep(0.5)
        # Listening is read from this process's own log, not from the port, which another program could
        # take in the meantime.
        starts = log_text().count("Server SUCCESSFULL started.")
        self.started = time.monotonic()
        self.process = subprocess.Popen([BINARY, *args], env=env, stderr=subprocess.PIPE,
                                        stdout=subprocess.PIPE if keep_stdout else subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("service ended with %s: %s" % (self.process.returncode,
                                                                  self.process.stderr.read().decode(errors="replace")))
            if log_text().count("Server SUCCESSFULL started.") > starts:
                self.listening_after = time.monotonic() - self.started
                return
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("service not listening after %ss" % timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()
        if self.process.stdout:
            self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def log_text():
    data = os.environ["XDG_DATA_HOME"]
    files = glob.glob(os.path.join(data, "**", "TernvikClient.log"), recursive=True)
    return "".join(open(f, encoding="utf-8", errors="replace").read() for f in files)


def segments_of(pid):
    """Ids of the System V shared-memory segments that process `pid` created (other tests on the machine make
    their own)."""
    with open("/proc/sysvipc/shm") as table:
        header = next(table).split()
        rows = [line.split() for line in table if line.strip()]
    shmid, cpid = header.index("shmid"), header.index("cpid")
    return {row[shmid] for row in rows if row[cpid] == str(pid)}


def inotify_names(fd, stop):
    """Reads the inotify descriptor `fd` (non-blocking) until the event `stop` is set, and yields after each read
    the names of the events read (empty for events on the watched folder itself)."""
    while not stop.is_set():
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            time.sleep(0.001)
            continue
        names, offset = [], 0
        while offset + 16 <= len(data):
            length = struct.unpack_from("iIII", data, offset)[3]
            names.append(data[offset + 16:offset + 16 + length].rstrip(b"\0").decode(errors="replace"))
            offset += 16 + length
        yield names


def openssl(*args, input=b""):
    return subprocess.run(["openssl", *args], input=input, capture_output=True, timeout=60)


def root_authorities():
    """PEM texts of the "Ternvik Client CA" certificates in the ROOT stand-in."""
    found = []
    for path in sorted(glob.glob(os.path.join(PLATFORM, "stores", "ROOT", "*"))):
        result = openssl("x509", "-inform", "DER", "-in", path, "-subject", "-noout")
        if result.returncode == 0 and ("CN = " + CA_NAME) in result.stdout.decode():
            found.append(openssl("x509", "-inform", "DER", "-in", path).stdout.decode())
    return found


def nss_authorities():
    """PEM texts of the "Ternvik Client CA" certificates in the browsers' NSS database of this HOME."""
    nssdb = "sql:" + os.path.join(os.environ["HOME"], ".pki", "nssdb")
    listing = subprocess.run(["certutil", "-L", "-d", nssdb], capture_output=True, text=True).stdout
    found = []
    for line in listing.splitlines():
        if line.startswith("Ternvik Client CA"):
            nickname = line.rsplit(None, 1)[0].strip()
            pem = subprocess.run(["certutil", "-L", "-d", nssdb, "-n", nickname, "-a"], capture_output=True).stdout
            found.append(openssl("x509", input=pem).stdout.decode())
    return found


def settings():
    values = {}
    if os.path.exists(CONFIG):
        group = ""
        for line in open(CONFIG, encoding="utf-8"):
            line = line.rstrip("\n")
            if line.startswith("["):
                group = line.strip("[]")
            elif "=" in line:
                key, value = line.split("=", 1)
                values[(group + "/" if group != "General" else "") + key] = value
    return values


def set_setting(key, value):
    """Sets a top-level key of the settings store (the service must not be running)."""
    os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
    lines = open(CONFIG, encoding="utf-8").read().split("\n") if os.path.exists(CONFIG) else []
    out, in_general, done = [], False, False
    for line in lines:
        if line.startswith("["):
            in_general = line == "[General]"
        if in_general and line.startswith(key + "="):
            line, done = key + "=" + value, True
        out.append(line)
    if not done and "[General]" in out:
        out.insert(out.index("[General]") + 1, key + "=" + value)
    elif not done:
        out = ["[General]", key + "=" + value] + out
    open(CONFIG, "w", encoding="utf-8").write("\n".join(out))


def tls_context(cafile):
    context = ssl.create_default_context(cafile=cafile)
    return context


def exchange(cafile, request, host="localhost", timeout=30):
    """Sends raw request bytes over TLS and returns everything the service sends until it closes."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as raw:
        with tls_context(cafile).wrap_socket(raw, server_hostname=host) as tls:
            tls.sendall(request)
            chunks = []
            while True:
                try:
                    data = tls.recv(65536)
                except (ssl.SSLEOFError, ConnectionResetError):
                    break
                if not data:
                    break
                chunks.append(data)
                if response_complete(b"".join(chunks)):
                    break
            return b"".join(chunks)


def response_complete(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value.strip())
    return False


def parse(response):
    head, _, body = response.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.decode("latin-1")] = value.strip()
    return lines[0], headers, body, lines[1:]


def request(method, path, body=None, headers=()):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: localhost:%d" % PORT, "Connection: close"]
    lines += list(headers)
    data = b"" if body is None else body
    if body is not None:
        lines.append("Content-Length: %d" % len(data))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + data


def wait_for(what, timeout=30, interval=0.1):
    """What `what()` returns once it is true; fails, naming `what` by its doc string, after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = what()
        if found:
            return found
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + (what.__doc__ or "a condition"))


def post_in_thread(cafile, path, body, status_line=b"HTTP/1.1 200 OK", timeout=200):
    """Sends a JSON command from a thread, for commands that wait for a dialog; returns a function that waits
    for the answer, checks its status line and returns its JSON (None for an empty body)."""
    answer = {}
    worker = threading.Thread(target=lambda: answer.update(response=exchange(
        cafile, request("POST", path, json.dumps(body).encode(), ["Content-Type: application/json"]),
        timeout=timeout)))
    worker.start()

    def wait():
        worker.join(timeout)
        assert not worker.is_alive(), "no answer to " + path
        status, _, payload, _ = parse(answer["response"])
        assert status == status_line, (status, payload)
        return json.loads(payload) if payload else None
    return wait
def screenshot(env, name):
    """A picture of the whole screen of env's DISPLAY into SCREENSHOT_DIR, when that is set."""
    shots = os.environ.get("SCREENSHOT_DIR")
    if shots:
        os.makedirs(shots, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(shots, name)], env=env, check=True, timeout=30)


class Display:
    """Keys, clipboard and window focus on an X display, through xdotool and xclip."""

    def __init__(self, name):
        self.env = dict(os.environ, DISPLAY=name)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True, text=True,
                              timeout=60).stdout

    def focus(self, title, other_than=None, timeout=30):
        """Focuses the visible window of the title (one other than the given window id, when a dialog is
        shown anew in place of it) and returns its id."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                found = self.xdotool("search", "--sync", "--onlyvisible", "--name", "^%s$" % title).split()
            except subprocess.CalledProcessError:
                # A window that goes away while xdotool looks at it (the dialog being replaced) fails
                # the search: look again.
                found = []
            fresh = [w for w in found if w != other_than]
            if fresh:
                break
            assert time.monotonic() < deadline, "no new window " + title
            time.sleep(0.1)
        self.xdotool("windowfocus", "--sync", fresh[0])
        return fresh[0]

    def keys(self, *keys):
        for key in keys:
            self.xdotool("key", key)

    def paste(self, text):
        """Puts the text on the clipboard and pastes it into the focused field; the US key map has no Cyrillic."""
        clip = subprocess.Popen(["xclip", "-selection", "clipboard", "-loops", "1", "-in"], env=self.env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        clip.stdin.write(text.encode())
        clip.stdin.close()
        try:
            time.sleep(0.2)  # xclip owns the selection
            self.keys("ctrl+v")
            clip.wait(timeout=10)  # it ends once the paste took the text
        finally:
            if clip.poll() is None:
                clip.kill()
                clip.wait()
        assert clip.returncode == 0, "the clipboard was not pasted"


def start_display():
    """A fresh Xvfb on a free display number; returns the process and the display name (":N")."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as pipe:
        number = pipe.readline().strip()
    if not number:
        xvfb.kill()
        xvfb.wait()
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number


class Cases:
    """Runs named checks, printing PASS or FAIL with the traceback for each, and collects the failures."""

    def __init__(self):
        self.failures = []

    def run(self, name, function, *args):
        try:
            started = time.monotonic()
            value = function(*args)
            print("PASS %s (%.1fs)" % (name, time.monotonic() - started), flush=True)
            return value
        except Exception:
            self.failures.append(name)
            print("FAIL %s\n%s" % (name, traceback.format_exc()), flush=True)
            return None

    def exit_code(self):
        if self.failures:
            print("FAILED: " + ", ".join(self.failures))
            return 1
        return 0


def run_display_cases(ca_path, checks):
    """Runs named checks, each called with the Display and the path of the service's authority, against the
    service on a fresh Xvfb; exits with the result."""
    cases = Cases()
    xvfb, name = start_display()
    display = Display(name)
    try:
        with Service(env=dict(os.environ, DISPLAY=name, QT_QPA_PLATFORM="xcb")):
            with open(ca_path, "w") as f:
                f.write(root_authorities()[0])
            for check_name, function in checks:
                cases.run(check_name, function, display, ca_path)
    finally:
        xvfb.terminate()
        xvfb.wait()
    sys.exit(cases.exit_code())
