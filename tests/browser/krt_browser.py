"""Helpers for the page tests in a real browser: headless Chromium through
chromedriver (Debian's chromium, chromium-driver and python3-selenium), child
processes that are always stopped, bounded waits and screenshots.

Run the tests with /usr/bin/python3: python3-selenium is Debian's package.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

# Bounds on waits: far above what a loaded machine needs, so that only a fault
# reaches them.
DEFAULT_WAIT_S = 60.0
WINDOW_SIZE = (1280, 800)

# A run started in the background by a shell without job control ignores
# SIGINT, and a child inherits an ignored signal; krt700 leaves an ignored
# SIGINT ignored, as a program started in the background should. These tests
# send their children SIGINT as the operator's Ctrl-C, so the children must
# start with the default: with a handler of its own here (Python's), exec
# gives each child the default disposition.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def find_program(*names):
    """The first of names found on PATH or as a path; None without one."""
    for name in names:
        if os.path.sep in name and os.access(name, os.X_OK):
            return name
        found = shutil.which(name)
        if found:
            return found
    return None


def start_browser(width=WINDOW_SIZE[0], height=WINDOW_SIZE[1]):
    """Headless Chromium at a fixed window size, driven through chromedriver.
    As root Chromium runs only without its sandbox."""
    options = Options()
    chromium = find_program("/usr/bin/chromium", "chromium", "chromium-browser")
    if chromium:
        options.binary_location = chromium
    options.add_argument("--headless=new")
    options.add_argument("--window-size=%d,%d" % (width, height))
    options.add_argument("--hide-scrollbars")
    options.add_argument("--disable-gpu")
    options.add_argument("--disable-dev-shm-usage")
    options.add_argument("--no-first-run")
    options.add_argument("--disable-extensions")
    options.add_argument("--force-device-scale-factor=1")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # The browser's console, for tests that look for scripts that ran.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver_path = find_program("/usr/bin/chromedriver", "chromedriver")
    service = Service(executable_path=driver_path) if driver_path else Service()
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_window_size(width, height)
    driver.set_page_load_timeout(DEFAULT_WAIT_S)
    return driver


def wait_until(what, condition, timeout=DEFAULT_WAIT_S, interval=0.1):
    """Calls condition until it returns something true and returns that;
    raises AssertionError naming what after timeout seconds. Exceptions the
    condition raises meanwhile count as not yet."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # noqa: BLE001 - not yet
            last_error = error
        if time.monotonic() >= deadline:
            raise AssertionError(
                "waited %.0f s for %s%s" % (timeout, what, "" if last_error is None else
                                             " (last error: %r)" % (last_error,)))
        time.sleep(interval)


def wait_in_browser(driver, what, condition, timeout=DEFAULT_WAIT_S):
    """As wait_until, with condition(driver), through Selenium's own wait."""
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.1).until(condition)
    except Exception as error:
        raise AssertionError("waited %.0f s in the browser for %s: %r" % (timeout, what, error))


def fetch(url, timeout=5.0):
    """The body of a GET, as bytes; raises on an error answer."""
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.read()


def wait_for_url(url, timeout=DEFAULT_WAIT_S, process=None):
    """Waits until url answers a GET; fails early when process has ended."""
    def answered():
        if process is not None and process.poll() is not None:
            raise AssertionError("%s ended (status %s) before %s answered" %
                                 (process.args[0], process.returncode, url))
        try:
            fetch(url, timeout=2.0)
            return True
        except (urllib.error.URLError, OSError):
            return False
    deadline = time.monotonic() + timeout
    while not answered():
        if time.monotonic() >= deadline:
            raise AssertionError("waited %.0f s for %s to answer" % (timeout, url))
        time.sleep(0.1)


def screenshot(driver, path):
    """Writes the window's picture to path (PNG), making its folder."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    if not driver.save_screenshot(path):
        raise AssertionError("no screenshot written to %s" % path)
    return path


class Processes:
    """Child processes started for a test, stopped at the end whatever
    happens (use as a context manager). Their output goes to files in a
    temporary folder, shown when a test fails."""

    def __init__(self):
        self.children = []
        self.folder = tempfile.mkdtemp(prefix="krt-browser-")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop_all()
        return False

    def start(self, name, args, env=None, stdin=subprocess.DEVNULL):
        out = open(os.path.join(self.folder, name + ".out"), "wb")
        err = open(os.path.join(self.folder, name + ".err"), "wb")
        process = subprocess.Popen(args, stdin=stdin, stdout=out, stderr=err, env=env,
                                   start_new_session=True)
        process.krt_name = name
        process.krt_files = (out, err)
        self.children.append(process)
        return process

    def output(self, process):
        """What process wrote so far: (standard output, standard error)."""
        texts = []
        for f in process.krt_files:
            f.flush()
            with open(f.name, "rb") as r:
                texts.append(r.read().decode("utf-8", "replace"))
        return tuple(texts)

    def stop(self, process, sig=signal.SIGTERM, timeout=20.0):
        """Signals process's group, waits for it (SIGKILL after timeout) and
        returns its exit status."""
        if process.poll() is None:
            try:
                os.killpg(process.pid, sig)
            except ProcessLookupError:
                pass
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()
        if process.stdin is not None and not process.stdin.closed:
            process.stdin.close()
        for f in process.krt_files:
            if not f.closed:
                f.close()
        return process.returncode

    def kill(self, process):
        """Ends process and its group at once, as a crash would."""
        return self.stop(process, signal.SIGKILL)

    def wait(self, process, timeout=DEFAULT_WAIT_S):
        """Waits for process to end by itself; its status."""
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("waited %.0f s for %s to end" % (timeout, process.krt_name))

    def stop_all(self):
        for process in reversed(self.children):
            self.stop(process)

    def report(self):
        """Every child's output, for a failed test's message."""
        parts = []
        for process in self.children:
            out, err = self.output(process)
            parts.append("--- %s (status %s)\n%s%s" % (process.krt_name, process.poll(),
                                                         out[-4000:], err[-4000:]))
        return "\n".join(parts)
