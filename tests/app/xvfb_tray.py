#!/usr/bin/env python3
"""The service as a person meets it on a desktop: an X display with a tray host (trayer), the icon in it at once on the first start (while the certificates are made), a click
that opens the configuration (a second click opens nothing more), the menu, the log folder handed to the desktop's
file manager (a stand-in registered for inode/directory), the trusted-site question (once for twenty commands of a
page, four of which wait for it; Yes records the site, No records nothing), the approved site listed in the configuration and removed there (the
page's next command asks again), a second start that ends at once while the running service opens its
configuration, and quit from the menu.
SCREENSHOT_DIR=... keeps pictures of the icon while the first start prepares its certificate, the menu, the configuration dialog (also with the approved site) and the
question there."""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
from service import (BINARY, PLATFORM, Service, exchange, log_text, parse, request, root_authorities,  # noqa: E402
                     start_display, wait_for)

WORK = tempfile.mkdtemp(prefix="xvfb-tray-", dir=os.environ.get("TERNVIK_TEST_ROOT"))
LOG_DIR = os.path.join(os.environ["XDG_DATA_HOME"], "Dravinet", "Ternvik client")
OPENED = os.path.join(WORK, "file-manager-opened")
ZONE_MAP = os.path.join(PLATFORM, "registry", "HKEY_CURRENT_USER.ini")
CONFIGURATION = "Настройка"  # the Russian titles the service shows
QUESTION = "Внимание"
PAGE_AGENT = "ZoneBrowser/1.0"  # names none of opera, chrome, safari


class Desktop:
    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)

    def run(self, *args, check=True):
        return subprocess.run(list(args), env=self.env, check=check, capture_output=True, timeout=60)

    def windows(self):
        """(id, name, class, width, height, absolute x, absolute y, depth) of every window, from xwininfo."""
        tree = self.run("xwininfo", "-root", "-tree").stdout.decode(errors="replace")
        found = []
        for line in tree.splitlines():
            m = re.match(r'^(\s*)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((.*?)\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+'
                         r'\+(-?\d+)\+(-?\d+)', line)
            if m:
                found.append((m.group(2), m.group(3) or "", m.group(4), int(m.group(5)), int(m.group(6)),
                              int(m.group(7)), int(m.group(8)), len(m.group(1))))
        return found

    def wait_for(self, what, timeout=30):
        return wait_for(what, timeout)

    def titled(self, title):
        return self.run("xdotool", "search", "--onlyvisible", "--name", "^%s$" % title, check=False).stdout.split()

    def screenshot(self, name):
        shots = os.environ.get("SCREENSHOT_DIR")
        if shots:
            os.makedirs(shots, exist_ok=True)
            self.run("import", "-window", "root", os.path.join(shots, name))

    def click(self, x, y, button):
        self.run("xdotool", "mousemove", str(x), str(y), "click", str(button))

    def keys(self, *keys):
        self.run("xdotool", "key", "--delay", "100", *keys)

    def first_list_entry(self, window):
        """Screen position of the first entry in the window's list: the list is the window's one wide white area,
        its entry the first dark text in it. None without such an entry."""
        info = self.run("xwininfo", "-id", window).stdout.decode()
        left, top, width, height = (int(re.search(r"%s:\s+(-?\d+)" % name, info).group(1)) for name in
                                    ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
        pixels = self.run("import", "-window", window, "-depth", "8", "rgb:-").stdout
        assert len(pixels) == width * height * 3, (len(pixels), width, height)
        white = re.compile(rb"(?:\xff\xff\xff){300,}")
        area = None
        for y in range(height):
            row = pixels[y * width * 3:(y + 1) * width * 3]
            if area is None:
                m = white.search(row)
                if m:
                    area = ((m.start() + 2) // 3, m.end() // 3)
                continue
            inside = row[area[0] * 3 + 9:area[1] * 3 - 9]
            if all(b == 0xff for b in inside):
                continue
            if any(max(inside[i:i + 3]) < 0x80 for i in range(0, len(inside), 3)):
                return left + area[0] + 30, top + y + 3
            return None  # the white area ends without an entry in it
        return None


def register_file_manager():
    """A stand-in file manager for folders in this test's XDG folders; it notes what it was asked to open."""
    handler = os.path.join(WORK, "file-manager")
    with open(handler, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> '%s'\n" % OPENED)
    os.chmod(handler, 0o755)
    applications = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "stand-in-file-manager.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Stand-in file manager\nExec=%s %%u\n"
                "MimeType=inode/directory;\n" % handler)
    os.makedirs(os.environ["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\ninode/directory=stand-in-file-manager.desktop\n")


def zone_map_ranges():
    """{range: {value: text}} of the zone map stand-in."""
    ranges = {}
    if os.path.exists(ZONE_MAP):
        for line in open(ZONE_MAP, encoding="utf-8"):
            m = re.search(r"ZoneMap\\Ranges\\([^\\]+)\\([^=]+)=(.*)$", line.strip())
            if m:
                ranges.setdefault(m.group(1), {})[m.group(2).replace("%3A", ":")] = m.group(3)
    return ranges


def page_requests(ca, headers, count, method="GET", path="/"):
    """`count` requests of a page, a few at a time (beyond 16 connections the listener refuses); every one must
    be answered while a question may be open."""
    with concurrent.futures.ThreadPoolExecutor(5) as pool:
        answers = list(pool.map(lambda _: exchange(ca, request(method, path, b"{}" if method == "POST" else None,
                                                               headers=headers), timeout=20), range(count)))
    return [parse(answer)[0] for answer in answers]


def ask_twenty(desktop, ca, host, shot=None):
    """Twenty commands of an untrusted page: one question; four of them wait for it, the other sixteen are turned
    away at once. Returns the question's window and the four waiting commands."""
    pool = concurrent.futures.ThreadPoolExecutor(5)
    headers = ["Origin: https://%s" % host, "User-Agent: " + PAGE_AGENT]
    commands = [pool.submit(exchange, ca, request("POST", "/certificates", b"{}", headers=headers), timeout=120)
                for _ in range(20)]
    pool.shutdown(wait=False)
    desktop.wait_for(lambda: desktop.titled(QUESTION), 30)
    desktop.wait_for(lambda: sum(c.done() for c in commands) >= 16 or None, 60)
    time.sleep(1.5)  # no further question and no further answer come
    assert len(desktop.titled(QUESTION)) == 1, "questions on screen: %d" % len(desktop.titled(QUESTION))
    turned_away = [parse(c.result())[0] for c in commands if c.done()]
    assert turned_away == [b"HTTP/1.1 503 SERVICE_UNAVAILABLE"] * 16, turned_away
    if shot:
        desktop.screenshot(shot)
    return desktop.titled(QUESTION)[0], [c for c in commands if not c.done()]


def answered(waiting):
    """What the commands that waited for the question got."""
    return [parse(c.result())[:3:2] for c in waiting]


def approved_sites():
    """(scheme, host) of every site the zone map stand-in trusts."""
    return {(scheme, values[":Range"]) for values in zone_map_ranges().values() if ":Range" in values
            for scheme in values if scheme != ":Range"}


def answer(desktop, window, *keys):
    desktop.run("xdotool", "windowfocus", "--sync", window)
    time.sleep(1.3)  # the question is armed a second after it is shown and focused
    desktop.keys(*keys)
    desktop.wait_for(lambda: not desktop.titled(QUESTION) or None, 10)


def main():
    register_file_manager()
    xvfb, display = start_display()
    desktop = Desktop(display)
    trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                               "--height", "24", "--transparent", "false"], env=desktop.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def panel():
            """the tray host's panel"""
            return [w for w in desktop.windows() if w[1] == "panel"]
        desktop.wait_for(panel)
        env = dict(desktop.env, QT_QPA_PLATFORM="xcb")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # the tray host here speaks the X11 protocol
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            starting = pool.submit(Service, env=env)
            try:
                icon_while_preparing(desktop)
            finally:
                service = starting.result()
        try:
            run_desktop(desktop, service, env)
        finally:
            service.stop()
    finally:
        trayer.terminate()
        trayer.wait()
        xvfb.terminate()
        xvfb.wait()
    print("tray, configuration, log folder, trusted-site question, approved-site removal, second start and quit work "
          "on a display")


def tray_icon(desktop):
    """The tray icon embedded in the tray host."""
    return [w for w in desktop.windows() if '"TernvikSignService"' in w[2] and w[7] > 8 and w[3] <= 64]


def icon_while_preparing(desktop):
    """The first start shows its icon while it still makes its certificates, so its event loop runs meanwhile."""
    def preparing():
        """the icon while the certificates are made"""
        return tray_icon(desktop) and "Start generate server certificate..." in log_text()
    desktop.wait_for(preparing, 60)
    assert "Server SUCCESSFULL started." not in log_text(), log_text()
    icon = tray_icon(desktop)[0]
    desktop.run("xdotool", "mousemove", str(icon[5] + icon[3] // 2), str(icon[6] + icon[4] // 2))
    time.sleep(1.5)
    desktop.screenshot("tray-preparing.png")  # with the tooltip
    desktop.run("xdotool", "mousemove", "10", "500")


def run_desktop(desktop, service, env):
    ca = os.path.join(WORK, "ca.pem")
    open(ca, "w").write(root_authorities()[0])
    assert "No system tray" not in log_text(), log_text()

    icon = desktop.wait_for(lambda: tray_icon(desktop))[0]
    x, y = icon[5] + icon[3] // 2, icon[6] + icon[4] // 2

    # A plain click opens the configuration; a second one while it is open opens nothing more.
    desktop.click(x, y, 1)
    desktop.wait_for(lambda: desktop.titled(CONFIGURATION), 30)
    time.sleep(0.5)
    desktop.screenshot("tray-configuration.png")
    desktop.click(x, y, 1)
    time.sleep(1.5)
    assert len(desktop.titled(CONFIGURATION)) == 1, desktop.titled(CONFIGURATION)
    assert log_text().count("Show configuration GUI") == 1, log_text()
    desktop.run("xdotool", "windowfocus", "--sync", desktop.titled(CONFIGURATION)[0])
    desktop.keys("Escape")
    desktop.wait_for(lambda: not desktop.titled(CONFIGURATION) or None, 10)

    # The context click shows the menu; its second enabled entry hands the log folder to the file manager.
    def menu():
        """the tray menu"""
        return [w for w in desktop.windows() if '"TernvikSignService"' in w[2] and w[7] <= 8 and w[4] > 40]
    desktop.click(x, y, 3)
    desktop.wait_for(menu)
    time.sleep(0.5)
    desktop.screenshot("tray-menu.png")
    desktop.keys("Down", "Down", "Return")

    def opened():
        """the stand-in file manager"""
        return os.path.exists(OPENED) and open(OPENED).read()
    shown = desktop.wait_for(opened, 20).strip()
    assert shown in (LOG_DIR, "file://" + LOG_DIR.replace(" ", "%20")), shown
    assert "Open log path: " + LOG_DIR in log_text(), log_text()

    # Twenty commands of an untrusted page: one question; Yes records the site and serves the four that waited.
    window, waiting = ask_twenty(desktop, ca, "bank.example", "trusted-site-question.png")
    answer(desktop, window, "Tab", "Return")  # No has the focus, Tab moves it to Yes
    assert answered(waiting) == [(b"HTTP/1.1 200 OK", b"[\n]\n")] * 4, answered(waiting)
    ranges = zone_map_ranges()
    assert ranges == {"Range1": {":Range": "bank.example", "https": "2"}}, ranges
    before = len(log_text())
    statuses = page_requests(ca, ["Origin: https://BANK.example", "User-Agent: " + PAGE_AGENT], 3, "POST",
                             "/certificates")
    assert statuses == [b"HTTP/1.1 200 OK"] * 3, statuses
    time.sleep(1)
    assert not desktop.titled(QUESTION) and "not in trusted IE zone" not in log_text()[before:]

    # The configuration lists the approved site; removed there and confirmed, the site is no longer trusted and
    # its next command asks again.
    remove_approved_site(desktop, x, y)
    assert approved_sites() == set(), zone_map_ranges()
    assert "The site https://bank.example is no longer approved." in log_text()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        command = pool.submit(exchange, ca, request("POST", "/certificates", b"{}", headers=[
            "Origin: https://bank.example", "User-Agent: " + PAGE_AGENT]), timeout=60)
        desktop.wait_for(lambda: desktop.titled(QUESTION), 30)
        time.sleep(0.5)
        assert len(desktop.titled(QUESTION)) == 1 and not command.done(), "the command did not wait for the question"
        answer(desktop, desktop.titled(QUESTION)[0], "Tab", "Return")
        status, _, body, _ = parse(command.result())
    assert (status, body) == (b"HTTP/1.1 200 OK", b"[\n]\n"), (status, body)
    assert approved_sites() == {("https", "bank.example")}, zone_map_ranges()
    ranges = zone_map_ranges()

    # No records nothing.
    window, waiting = ask_twenty(desktop, ca, "shop.example")
    answer(desktop, window, "Escape")
    assert answered(waiting) == [(b"HTTP/1.1 200 OK", b"[\n]\n")] * 4, answered(waiting)
    assert zone_map_ranges() == ranges, zone_map_ranges()

    # Bad referers: answered, at most one question, the service lives on.
    for headers in (["Referer: not a url at all", "User-Agent: " + PAGE_AGENT],
                    ["Referer: https://[::1/", "User-Agent: " + PAGE_AGENT],
                    ["Referer: https://long.example/" + "a" * 100000, "User-Agent: " + PAGE_AGENT]):
        status, _, _, _ = parse(exchange(ca, request("GET", "/", headers=headers), timeout=20))
        assert status.startswith(b"HTTP/1.1 "), (headers[0][:40], status)
    time.sleep(1)
    assert len(desktop.titled(QUESTION)) <= 1
    for window in desktop.titled(QUESTION):
        answer(desktop, window, "Escape")
    assert service.process.poll() is None, "the service ended"

    # A second start while this one runs ends at once with 0; the running one opens its configuration.
    before = len(log_text())
    second = subprocess.run([BINARY], env=env, capture_output=True, timeout=60)
    assert second.returncode == 0, second
    assert "The service already runs: process %d" % service.process.pid in log_text()[before:], log_text()[before:]
    assert len(tray_icon(desktop)) == 1, tray_icon(desktop)
    window = desktop.wait_for(lambda: desktop.titled(CONFIGURATION), 30)
    assert len(window) == 1, window
    desktop.run("xdotool", "windowfocus", "--sync", window[0])
    desktop.keys("Escape")
    desktop.wait_for(lambda: not desktop.titled(CONFIGURATION) or None, 10)

    # Quit, the menu's last entry, ends the service with 0 after its whole shut-down.
    desktop.click(x, y, 3)
    desktop.wait_for(menu)
    desktop.keys("Down", "Down", "Down", "Return")
    assert service.process.wait(timeout=30) == 0, service.process.returncode
    last = log_text().rstrip("\n").split("\n")[-1]
    assert re.search(r"\[I\] '0x[0-9a-f]+' Stop time:  \S", last), last


def remove_approved_site(desktop, x, y):
    """Opens the configuration from the tray, removes its one approved site and confirms."""
    desktop.click(x, y, 1)
    window = desktop.wait_for(lambda: desktop.titled(CONFIGURATION), 30)[0]
    time.sleep(0.5)
    desktop.screenshot("tray-configuration-site.png")
    entry = desktop.wait_for(lambda: desktop.first_list_entry(window), 10)
    desktop.run("xdotool", "windowfocus", "--sync", window)
    desktop.click(*entry, 1)  # selects the entry; the list has the focus
    desktop.keys("Tab", "space")  # the focus moves on to Remove, which removes the selected entry
    # The list is empty now: no entry, Remove disabled, and the focus moved on to Confirm.
    time.sleep(0.5)
    assert desktop.first_list_entry(window) is None, "the entry is still listed"
    desktop.keys("Return")
    desktop.wait_for(lambda: not desktop.titled(CONFIGURATION) or None, 10)


if __name__ == "__main__":
    main()
