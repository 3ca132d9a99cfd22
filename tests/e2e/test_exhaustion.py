#!/usr/bin/env python3
"""A page the user has not approved cannot exhaust the service: six 200 MB bodies (three of them multipart) from
an unapproved site keep the resident memory within 100 MB of idle and put no file into the temporary folder;
four requests wait for the site's question, the fifth and sixth are answered 503 at once, and the question,
left unanswered, closes by itself after 108 s as No. Commands pass between the threads in memory: no System V
segment and no file in the temporary folder while they run. Runs in the HOME that tests/hermetic.sh makes."""
import concurrent.futures
import ctypes
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import (PORT, Cases, Service, exchange, inotify_names, log_text, parse, request, root_authorities,
                     segments_of)

TMP = os.environ["TMPDIR"]
WORK = os.path.join(os.environ["HOME"], "exhaustion")
CA = os.path.join(WORK, "ca.pem")
IN_CREATE, IN_MOVED_TO = 0x100, 0x80
MB = 1024 * 1024


class TempWatcher(threading.Thread):
    """Records every name that appears in the temporary folder (inotify), however briefly."""

    def __init__(self):
        super().__init__(daemon=True)
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK)
        assert self.fd >= 0 and self.libc.inotify_add_watch(self.fd, TMP.encode(), IN_CREATE | IN_MOVED_TO) >= 0
        self.names = []
        self.done = threading.Event()

    def run(self):
        for names in inotify_names(self.fd, self.done):
            self.names += names

    def stop(self):
        self.done.set()
        self.join()
        os.close(self.fd)
        return self.names


def memory_kb(pid, field):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(field)


def ipcs_segments(pid):
    """The segments `ipcs -m -p` lists as made by `pid`."""
    out = subprocess.run(["ipcs", "-m", "-p"], capture_output=True, text=True, check=True).stdout
    return [line.split()[0] for line in out.splitlines() if len(line.split()) >= 3 and line.split()[2] == str(pid)]


def write_ca():
    authorities = root_authorities()
    assert len(authorities) == 1, "authorities in ROOT: %d" % len(authorities)
    open(CA, "w").write(authorities[0])


def big_post(size, multipart, origin):
    """Streams a POST /sign of `size` body bytes from `origin`; returns the status line, or what ended it."""
    if multipart:
        boundary = "b0undary"
        head_part = ('--%s\r\nContent-Disposition: form-data; name="f"; filename="x.bin"\r\n'
                     'Content-Type: application/octet-stream\r\n\r\n' % boundary).encode()
        tail_part = ("\r\n--%s--\r\n" % boundary).encode()
        content_type = "multipart/form-data; boundary=" + boundary
    else:
        head_part, tail_part, content_type = b'{"data":[["', b'",1,0]]}', "application/json"
    filler = size - len(head_part) - len(tail_part)
    head = ("POST /sign HTTP/1.1\r\nHost: localhost:%d\r\nConnection: close\r\nOrigin: %s\r\n"
            "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
            "Content-Type: %s\r\nContent-Length: %d\r\n\r\n" % (PORT, origin, content_type, size)).encode()
    chunk = b"A" * MB
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=300) as raw:
            with ssl.create_default_context(cafile=CA).wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(head + head_part)
                sent = 0
                while sent < filler:
                    piece = chunk[:min(MB, filler - sent)]
                    tls.sendall(piece)
                    sent += len(piece)
                tls.sendall(tail_part)
                answer = b""
                while b"\r\n" not in answer:
                    data = tls.recv(4096)
                    if not data:
                        break
                    answer += data
                return answer.split(b"\r\n")[0]
    except (OSError, ssl.SSLError) as error:
        # The service may answer 503 and close before the whole body went out.
        return ("ended: %s" % error).encode()


def unapproved_bodies():
    with Service(site_policy="ask") as service:
        pid = service.process.pid
        time.sleep(1)
        idle = memory_kb(pid, "VmRSS")
        watcher = TempWatcher()
        watcher.start()
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            futures = [pool.submit(big_post, 200 * MB, i % 2 == 1, "https://evil.example") for i in range(6)]
            statuses = [future.result() for future in futures]
        waited = time.monotonic() - started
        peak = memory_kb(pid, "VmHWM")
        names = watcher.stop()
        print("  idle %d kB, peak %d kB (+%d MB); statuses %s; %.0f s" % (
            idle, peak, (peak - idle) // 1024, sorted(statuses), waited), flush=True)
        assert sorted(statuses) == [b"HTTP/1.1 500 INTERNAL_SERVER_ERROR"] * 4 + [b"HTTP/1.1 503 SERVICE_UNAVAILABLE"] * 2, \
            statuses
        assert peak - idle < 100 * 1024, (idle, peak)
        assert names == [] and os.listdir(TMP) == [], (names, os.listdir(TMP))
        log = log_text()
        assert log.count("Ask site approval: https://evil.example") == 1, log[-3000:]
        assert log.count("Too many requests of the site https://evil.example wait for its question") == 2
        assert "The question about the site https://evil.example was not answered" in log
        # The question closed by itself after 108 s; nothing was remembered.
        assert 105 < waited < 160, waited


def handoff_in_memory():
    """Commands while an inotify watcher looks at the temporary folder and `ipcs` at the segments."""
    with Service(site_policy="any") as service:
        pid = service.process.pid
        watcher = TempWatcher()
        watcher.start()
        seen = set()
        sign = b'{"data":[1]}'  # refused by the command at once: the hand-off alone
        for round_ in range(20):
            status, _, body, _ = parse(exchange(CA, request("POST", "/certificates", b"{}")))
            assert status == b"HTTP/1.1 200 OK" and body == b"[\n]\n", (status, body)
            status, _, _, _ = parse(exchange(CA, request("POST", "/sign", sign)))
            assert status == b"HTTP/1.1 500 INTERNAL_SERVER_ERROR", status
            seen.update(ipcs_segments(pid))
            seen.update(segments_of(pid))
        names = watcher.stop()
        assert names == [] and os.listdir(TMP) == [], (names, os.listdir(TMP))
        assert seen == set(), seen


def main():
    os.makedirs(WORK, exist_ok=True)
    cases = Cases()
    # The first start makes the authority the client trusts.
    with Service(site_policy="ask"):
        write_ca()
    cases.run("commands pass in memory: no System V segment, no temporary file", handoff_in_memory)
    cases.run("six 200 MB bodies of an unapproved site: bounded memory, no temporary file, 503 past four",
              unapproved_bodies)
    return cases.exit_code()


if __name__ == "__main__":
    sys.exit(main())
