#!/usr/bin/env python3
"""The way into the settings on a desktop without a tray host: an X display with a session bus and a real
notification service (dunst), but nothing that hosts tray icons. The first start says on standard output where it
serves and tells through a notification that the settings open from the menu entry; a second start opens the running
service's configuration (a visible window), which keeps serving, and ends with 0; "--settings" raises the open one;
"--settings" with no service running starts one that serves and shows the configuration (and shows no notification
when no notification service runs); another user's process is refused; a port held by another program is named, with its process, on standard error.
SCREENSHOT_DIR=... keeps a picture of the configuration opened by the second start."""
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
from service import BINARY, PORT, Service, log_text, root_authorities, start_display, wait_for  # noqa: E402

WORK = tempfile.mkdtemp(prefix="xvfb-settings-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
LOG = os.path.join(os.environ["XDG_DATA_HOME"], "Dravinet", "Ternvik client", "TernvikClient.log")
CONFIGURATION = "Настройка"  # the configuration dialog's title


def read_output(service, pattern, timeout=30):
    """Reads the service's standard output until a line matches `pattern`; returns the match."""
    out = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = re.search(pattern, out.decode(errors="replace"), re.M)
        if found:
            return found
        ready, _, _ = select.select([service.process.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(service.process.stdout.fileno(), 4096)
            if not chunk:
                break
            out += chunk
    raise AssertionError("no %r on standard output (%s): %r" % (pattern, service.process.poll(), out))


class Desktop:
    def __init__(self, env):
        self.env = env

    def run(self, *args, check=True, timeout=60):
        return subprocess.run(list(args), env=self.env, check=check, capture_output=True, timeout=timeout)

    def configurations(self, timeout=30):
        """Ids of the visible configuration windows, waiting up to `timeout` for the first."""
        found = self.run("timeout", str(timeout), "xdotool", "search", "--sync", "--onlyvisible", "--name",
                         "^%s$" % CONFIGURATION, check=False, timeout=timeout + 10)
        return found.stdout.split()

    def visible_configurations(self):
        return self.run("xdotool", "search", "--onlyvisible", "--name", "^%s$" % CONFIGURATION,
                        check=False).stdout.split()

    def close(self, window):
        self.run("xdotool", "windowfocus", "--sync", window)
        self.run("xdotool", "key", "Escape")
        deadline = time.monotonic() + 15
        while self.visible_configurations():
            assert time.monotonic() < deadline, "the configuration stays open"
            time.sleep(0.1)

    def screenshot(self, name):
        shots = os.environ.get("SCREENSHOT_DIR")
        if shots:
            os.makedirs(shots, exist_ok=True)
            self.run("import", "-window", "root", os.path.join(shots, name))


def alive(ca):
    """The page the service answers at its root, fetched as a browser's user would."""
    got = subprocess.run(["curl", "-sS", "--max-time", "20", "--cacert", ca, "https://localhost:%d/" % PORT],
                         capture_output=True, timeout=30)
    return got.stdout.decode(errors="replace")


def notifications(env):
    """(summary, body) of every notification the notification service received."""
    history = subprocess.run(["dunstctl", "history"], env=env, capture_output=True, timeout=30, check=True)
    entries = json.loads(history.stdout)["data"][0]
    return [(entry["summary"]["data"], entry["body"]["data"]) for entry in entries]


def serving_line(service):
    found = read_output(service, r"^Serving (\S+) \(log: (.*)\)$")
    assert found.group(1) == "https://localhost:%d/" % PORT and found.group(2) == LOG, found.group(0)


def running_service(desktop, env):
    ca = os.path.join(WORK, "ca.pem")
    started = Service(env=env, keep_stdout=True)
    try:
        serving_line(started)
        open(ca, "w").write(root_authorities()[0])
        assert alive(ca) == "Hi Ternvik!", alive(ca)
        assert "No system tray available" in log_text()

        def told():
            """the notification naming the menu entry"""
            return [n for n in notifications(env) if "«Настройки подписи»" in n[1]]
        summary, body = wait_for(told)[0]
        assert summary == "Сервис подписи Ternvik" and "«Сервис подписи Ternvik»" in body, (summary, body)
        assert len(notifications(env)) == 1, notifications(env)

        # A second start: the running service opens its configuration, the second ends with 0.
        before = len(log_text())
        second = subprocess.run([BINARY], env=env, capture_output=True, timeout=60)
        assert second.returncode == 0, second
        assert "The service already runs: process %d" % started.process.pid in log_text()[before:]
        windows = desktop.configurations()
        assert len(windows) == 1, windows
        desktop.screenshot("settings-second-start.png")
        assert started.process.poll() is None and alive(ca) == "Hi Ternvik!", "the first service stopped serving"

        # "--settings" while it is open raises the same one; nothing more opens.
        again = subprocess.run([BINARY, "--settings"], env=env, capture_output=True, timeout=60)
        assert again.returncode == 0, again
        time.sleep(2)
        assert desktop.visible_configurations() == windows, desktop.visible_configurations()
        assert log_text()[before:].count("Show configuration GUI") == 1, log_text()[before:]
        assert log_text()[before:].count("Another start asks for the configuration") == 2, log_text()[before:]
        desktop.close(windows[0])
        assert len(notifications(env)) == 1, "a second start notified again: %r" % notifications(env)
        another_user_is_refused(desktop)
    finally:
        started.stop()
        assert started.process.returncode == 0, started.process.returncode
    return ca


def another_user_is_refused(desktop):
    """A process of another user that gets to the socket (its folders opened for the test) is refused unanswered."""
    runtime = os.environ["XDG_RUNTIME_DIR"]
    socket_path = os.path.join(runtime, "TernvikSignService.socket")
    assert os.stat(socket_path).st_mode & 0o077 == 0, oct(os.stat(socket_path).st_mode)
    opened = [(path, os.stat(path).st_mode & 0o7777) for path in (os.environ["TERNVIK_TEST_ROOT"], runtime, socket_path)]
    before = len(log_text())
    try:
        for path, _ in opened:
            os.chmod(path, 0o777)
        client = ("import socket\ns = socket.socket(socket.AF_UNIX)\ns.connect(%r)\n"
                  "try:\n    s.sendall(b'configuration\\n')\n    print(repr(s.recv(16)))\n"
                  "except (BrokenPipeError, ConnectionResetError):\n    print('reset')\n" % socket_path)
        nobody = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                 "-c", client], capture_output=True, timeout=30)
    finally:
        for path, mode in opened:
            os.chmod(path, mode)
    assert nobody.stdout.strip() in (b"reset", b"b''"), (nobody.stdout, nobody.stderr)
    def refused():
        """the refusal in the log"""
        return "Refused a local connection from uid 65534" in log_text()[before:]
    wait_for(refused, 10)
    time.sleep(1)
    assert not desktop.visible_configurations()


def settings_starts_the_service(desktop, env, ca):
    """"--settings" with no service running: it starts, serves and shows the configuration."""
    before = len(log_text())
    started = Service(env=env, args=["--settings"], keep_stdout=True)
    try:
        serving_line(started)
        windows = desktop.configurations()
        assert len(windows) == 1, windows
        assert alive(ca) == "Hi Ternvik!"
        # No notification service runs now: the start goes on and says nothing on screen.
        assert re.search(r"Desktop notification not shown: ", log_text()[before:]), log_text()[before:]
        desktop.close(windows[0])
        assert started.process.poll() is None
    finally:
        started.stop()
        assert started.process.returncode == 0, started.process.returncode


def held_port(env):
    """Another program listens on the port: the service names it on standard error and ends with -1."""
    holder = subprocess.Popen(
        [sys.executable, "-c", "import socket, sys, time\n"
         "s = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "s.bind(('127.0.0.1', %d))\ns.listen()\nprint('listening', flush=True)\ntime.sleep(120)\n" % PORT],
        stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"listening\n"
        before = len(log_text())
        run = subprocess.run([BINARY], env=env, capture_output=True, timeout=120)
        assert run.returncode == 255, run
        err = run.stderr.decode(errors="replace")
        expected = "127.0.0.1:%d is held by another program: process %d (python3)" % (PORT, holder.pid)
        assert expected in err, err
        assert b"Serving" not in run.stdout, run.stdout
        assert "Server FAILED to start." in log_text()[before:], log_text()[before:]
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()


def session_bus(name):
    """A session bus of this test's own that starts no services on demand; returns the process and its address."""
    config = os.path.join(WORK, name + ".conf")
    folder = os.path.join(WORK, name)
    os.makedirs(folder)
    with open(config, "w") as f:
        f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:dir=%s</listen>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n" % folder)
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = bus.stdout.readline().decode().strip()
    bus.stdout.close()
    assert address, "no session bus"
    return bus, address


def main():
    xvfb, display = start_display()
    processes = [xvfb]
    try:
        # One bus with a notification service, one without any.
        bus, address = session_bus("bus-with-notifications")
        processes.append(bus)
        quiet_bus, quiet_address = session_bus("bus-without-notifications")
        processes.append(quiet_bus)
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", DBUS_SESSION_BUS_ADDRESS=address)
        processes.append(subprocess.Popen(["dunst"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        probe = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                 "/org/freedesktop/Notifications", "org.freedesktop.Notifications.GetServerInformation"]

        def notification_service():
            """the notification service on the bus"""
            return subprocess.run(probe, env=env, capture_output=True).returncode == 0
        wait_for(notification_service)
        desktop = Desktop(env)
        ca = running_service(desktop, env)
        quiet = dict(env, DBUS_SESSION_BUS_ADDRESS=quiet_address)
        settings_starts_the_service(Desktop(quiet), quiet, ca)
        held_port(quiet)
    finally:
        for process in reversed(processes):
            process.terminate()
            process.wait()
    print("without a tray: the notification, the configuration from a second start and from --settings, the serving "
          "line and the holder of a taken port")


if __name__ == "__main__":
    main()
