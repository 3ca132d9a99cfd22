#!/usr/bin/env python3
"""The site question of the real service on an X display, as a hostile page would have the user meet it:
- left a second, a click on Yes approves (which also tells where Yes is on the screen);
- a page whose button sits where the question opens: a click 0.2 s after the question appears does not approve, nor
  does Return pressed every 50 ms for 2 s, nor the key д (the letter of Yes in the Russian layout);
- then Tab and Return approve.
SCREENSHOT_DIR=... keeps a picture of the question."""
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("TERNVIK_SOURCE_DIR", "."), "tests", "e2e"))
from service import (Service, exchange, log_text, parse, request, root_authorities, screenshot,  # noqa: E402
                     start_display)

QUESTION = "Внимание"
AGENT = "Mozilla/5.0 Chrome/120.0"  # a browser that does not follow the Windows zones: only the approval question


class Desktop:
    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)

    def x(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True, text=True,
                              timeout=60).stdout

    def question(self):
        """The question's window, as soon as it is mapped."""
        return self.x("search", "--sync", "--onlyvisible", "--name", "^%s$" % QUESTION).split()[0]

    def open_questions(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % QUESTION], env=self.env,
                               capture_output=True, text=True, timeout=30)
        return found.stdout.split()

    def buttons(self, window):
        """Screen rectangles (left, top, right, bottom) of the question's buttons, left to right: the runs of the
        window's lowest rows that differ from its background."""
        info = subprocess.run(["xwininfo", "-id", window], env=self.env, capture_output=True, text=True,
                              check=True, timeout=30).stdout
        left, top, width, height = (int(re.search(r"%s:\s+(-?\d+)" % name, info).group(1)) for name in
                                    ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
        pixels = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"], env=self.env,
                                capture_output=True, check=True, timeout=30).stdout
        assert len(pixels) == width * height * 3, (len(pixels), width, height)

        def pixel(x, y):
            at = (y * width + x) * 3
            return pixels[at:at + 3]
        background = pixel(2, height - 2)
        rows = {}
        for y in range(height - 1, height // 2, -1):
            runs, start = [], None
            for x in range(width + 1):
                differs = x < width and pixel(x, y) != background
                if differs and start is None:
                    start = x
                elif not differs and start is not None:
                    if x - start >= 40:
                        runs.append((start, x))
                    start = None
            if len(runs) == 2:
                rows[y] = runs
        assert rows, "no row with two buttons in the question"
        ys = sorted(rows)
        # The band of rows that cross both buttons, nearest the bottom.
        bottom = ys[-1]
        band = [y for y in ys if bottom - y < 60 and all(abs(a[0] - b[0]) <= 3 for a, b in zip(rows[y], rows[bottom]))]
        first, last = min(band), max(band)
        return [(left + x0, top + first, left + x1, top + last) for x0, x1 in rows[bottom]]

    def shot(self, name):
        screenshot(self.env, name)


def centre(rect):
    return (rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2


def inside(point, rect):
    return rect[0] <= point[0] <= rect[2] and rect[1] <= point[1] <= rect[3]


def certificates_async(ca, origin):
    """/certificates of a page; the answer (status, body) comes when the question is answered."""
    result = {}
    headers = ["Origin: " + origin, "User-Agent: " + AGENT]
    worker = threading.Thread(target=lambda: result.update(answer=parse(exchange(
        ca, request("POST", "/certificates", b"{}", headers), timeout=120))[:3:2]))
    worker.start()
    return worker, result


def verdict(origin):
    """"approved" or "refused" once the log names the answer for the site, else None."""
    found = re.search(r"The site %s is (approved|refused)\." % re.escape(origin), log_text())
    return found.group(1) if found else None


def answered(worker, result, origin):
    worker.join(60)
    assert not worker.is_alive(), "no answer for " + origin
    return result["answer"], verdict(origin)


def main():
    xvfb, display = start_display()
    desktop = Desktop(display)
    results = []
    try:
        env = dict(desktop.env, QT_QPA_PLATFORM="xcb")
        with Service(env=env):
            ca = os.path.join(os.environ["TERNVIK_TEST_ROOT"], "ca.pem")
            open(ca, "w").write(root_authorities()[0])

            # 1. Left to arm, a click on Yes approves.
            first = "https://alpha.example"
            worker, result = certificates_async(ca, first)
            window = desktop.question()
            yes, no = desktop.buttons(window)
            desktop.shot("site-question.png")
            desktop.x("windowfocus", "--sync", window)
            time.sleep(1.3)
            desktop.x("mousemove", *map(str, centre(yes)), "click", "1")
            answer, said = answered(worker, result, first)
            assert said == "approved" and answer[0] == b"HTTP/1.1 200 OK", (answer, said)
            results.append("a click on Yes after a second approves")

            # 2. The question opens under the pointer of a user who double-clicks a page's button.
            second = "https://omega.example"
            desktop.x("mousemove", *map(str, centre(yes)))
            worker, result = certificates_async(ca, second)
            window = desktop.question()
            appeared = time.monotonic()
            time.sleep(max(0.0, appeared + 0.15 - time.monotonic()))
            clicking = time.monotonic() - appeared
            desktop.x("click", "1")
            clicked = time.monotonic() - appeared
            assert clicked < 0.6, "the click came %.2fs after the question" % clicked
            # At once a stream of Returns, as a held key or a page's script gives (No has the focus: a Return that
            # acted would refuse the site).
            try:
                desktop.x("windowfocus", "--sync", window)
            except subprocess.CalledProcessError:
                pass  # the click closed the question: told below
            started = time.monotonic() - appeared
            desktop.x("key", "--delay", "50", *["Return"] * 40)
            streamed = time.monotonic() - appeared
            time.sleep(0.3)
            assert desktop.open_questions() and verdict(second) is None, "the click or a Return answered: %s" % (
                verdict(second))
            # The click was on Yes: the question of this page has its buttons where the first one had them.
            yes_now, _ = desktop.buttons(window)
            assert inside(centre(yes), yes_now), (centre(yes), yes_now)
            results.append("a click %.2fs to %.2fs after the question appeared did not approve" % (clicking, clicked))
            results.append("40 Returns 50 ms apart (%.2fs to %.2fs) did not answer" % (started, streamed))

            desktop.x("key", "Cyrillic_de")
            time.sleep(0.7)
            assert desktop.open_questions() and verdict(second) is None, "д answered: %s" % verdict(second)
            results.append("д did not approve")

            desktop.x("key", "Tab", "Return")
            answer, said = answered(worker, result, second)
            assert said == "approved" and answer[0] == b"HTTP/1.1 200 OK", (answer, said)
            results.append("Tab, Return approved")
    finally:
        xvfb.terminate()
        xvfb.wait()
    for line in results:
        print("ok:", line)


if __name__ == "__main__":
    main()
