"""The records dashboard in headless Chromium: krt700 dashboard over a store of
made-up records (tests/pages/make_dashboard_records.cpp) for two stations and
twelve days. The chart is drawn, the search finds a probe's history (also with
\\xNN escapes), serial numbers and causes holding markup show as text and run
nothing, the store's file is unchanged, and Ctrl-C ends the dashboard.

    /usr/bin/python3 tests/browser/test_dashboard.py [--build DIR] [--screenshot PNG]

scripts/browser_test.sh runs it with KRT700 (the build's krt700, whose build
folder also holds make_dashboard_records) and KRT_SCREENSHOTS (where
dashboard.png goes).
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import krt_browser  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARGS = argparse.Namespace(
    build=(os.path.dirname(os.path.dirname(os.environ["KRT700"])) if os.environ.get("KRT700")
           else os.path.join(ROOT, "build", "dev")),
    screenshot=(os.path.join(os.environ["KRT_SCREENSHOTS"], "dashboard.png")
                if os.environ.get("KRT_SCREENSHOTS") else None))

HOSTILE_SERIAL = "<script>window.krtPwned=1</script>"
HOSTILE_CAUSE = '<img src=x onerror="window.krtPwned=2">'
# As the page shows it: bytes that are no printable ASCII as \xNN.
HOSTILE_IMG_SERIAL = "<img src=x onerror=window.krtPwned=3>\\x01\\xfe"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class DashboardInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = os.path.join(ARGS.build, "cli", "krt700")
        cls.maker = os.path.join(ARGS.build, "tests", "pages", "make_dashboard_records")
        for program in (cls.tool, cls.maker):
            if not os.access(program, os.X_OK):
                raise AssertionError("%s is not built" % program)
        cls.folder = tempfile.mkdtemp(prefix="krt-dashboard-")
        cls.store = os.path.join(cls.folder, "records.sqlite3")
        cls.processes = krt_browser.Processes()
        maker = cls.processes.start("make_dashboard_records", [cls.maker, "sqlite:" + cls.store])
        if cls.processes.wait(maker) != 0:
            raise AssertionError("make_dashboard_records failed\n" + cls.processes.report())
        cls.store_digest = digest(cls.store)
        cls.port = free_port()
        cls.url = "http://127.0.0.1:%d/" % cls.port
        cls.dashboard = cls.processes.start(
            "dashboard", [cls.tool, "--records", "sqlite:" + cls.store, "dashboard",
                          "--http", "127.0.0.1:%d" % cls.port])
        krt_browser.wait_for_url(cls.url, process=cls.dashboard)
        cls.driver = krt_browser.start_browser(1280, 1720)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.quit()
        finally:
            cls.processes.stop_all()
            shutil.rmtree(cls.folder, ignore_errors=True)

    def open_page(self):
        self.driver.get(self.url)
        krt_browser.wait_in_browser(
            self.driver, "the latest probes",
            lambda d: len(d.find_elements(By.CSS_SELECTOR, "#latest-table tbody td.serial")) > 0)

    def assert_nothing_ran(self):
        self.assertIsNone(self.driver.execute_script("return window.krtPwned"))
        # Only the page's own script; no element made from a record's text.
        self.assertEqual(self.driver.execute_script("return document.scripts.length"), 1)
        self.assertEqual(self.driver.execute_script(
            "return document.querySelectorAll('main img, main script').length"), 0)

    def search(self, text):
        box = self.driver.find_element(By.ID, "serial")
        box.clear()
        box.send_keys(text)
        self.driver.find_element(By.CSS_SELECTOR, "#search button[type=submit]").click()

    # The page redraws its tables every few seconds: they are read in one
    # go, in the page, never element by element.
    def texts(self, selector):
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll(arguments[0]))"
            ".map(e => e.textContent)", selector)

    def rows(self, table):
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll(arguments[0] + ' tbody tr'))"
            ".map(r => Array.from(r.cells).map(c => c.textContent))", table)

    def history_rows(self):
        def rows(d):
            if d.execute_script("return document.getElementById('history-table').hidden"):
                return None
            return self.rows("#history-table")
        return rows

    def test_1_chart_and_table_are_drawn(self):
        self.open_page()
        bars = krt_browser.wait_in_browser(
            self.driver, "the chart's bars",
            lambda d: d.find_elements(By.CSS_SELECTOR, "#chart svg rect.bar"))
        # Two stations over twelve days: a bar each that tried anything.
        self.assertGreaterEqual(len(bars), 10)
        legend = self.texts("#chart .legend text")
        self.assertEqual(legend, ["line-1", "line-2"])
        # The same numbers as a table (inside a closed details element, so
        # read through textContent).
        rows = self.rows("#yield-table")
        self.assertGreaterEqual(len(rows), 10)
        for row in rows:
            self.assertIn(row[1], ("line-1", "line-2"))
            self.assertRegex(row[7], r"^\d+\.\d %$")
        totals = self.driver.find_element(By.ID, "totals").text
        self.assertRegex(totals, r"\d+ probes, \d+ passed, \d+ failed")
        causes = [r[0] for r in self.rows("#causes-table")]
        self.assertGreaterEqual(len(causes), 4)
        self.assertIn(HOSTILE_CAUSE, causes)

    def test_2_search_finds_a_probes_history(self):
        self.open_page()
        self.search("70A0042")
        rows = krt_browser.wait_in_browser(self.driver, "70A0042's history", self.history_rows())
        self.assertEqual([r[3] for r in rows], ["passed", "failed", "failed"])
        self.assertEqual({r[1] for r in rows}, {"line-1"})
        self.assertIn("Firmware update failed!", rows[1][4])
        caption = self.texts("#history-caption")[0]
        self.assertIn("70A0042", caption)
        self.assertIn("3 attempts", caption)
        if ARGS.screenshot:
            self.driver.execute_script("window.scrollTo(0, 0)")
            krt_browser.screenshot(self.driver, ARGS.screenshot)
        # A serial number that is not there is said so.
        self.search("70A9999")
        krt_browser.wait_in_browser(
            self.driver, "the not-found line",
            lambda d: "No probe" in d.find_element(By.ID, "search-state").text)
        self.assertIsNone(self.history_rows()(self.driver))

    def test_3_markup_in_records_shows_as_text_and_runs_nothing(self):
        self.open_page()
        serials = self.texts("#latest-table td.serial")
        self.assertIn(HOSTILE_SERIAL, serials)
        self.assertIn(HOSTILE_IMG_SERIAL, serials)
        self.assert_nothing_ran()
        # The escaped serial number, typed as the page shows it, finds its
        # probe; a click on a serial number in the latest probes does too.
        self.search(HOSTILE_IMG_SERIAL)
        rows = krt_browser.wait_in_browser(self.driver, "the hostile probe's history",
                                           self.history_rows())
        self.assertEqual(len(rows), 1)
        self.assertIn(HOSTILE_IMG_SERIAL, self.texts("#history-caption")[0])
        self.driver.execute_script(
            "for (const b of document.querySelectorAll('#latest-table td.serial button'))"
            "  if (b.textContent === arguments[0]) { b.click(); break; }", HOSTILE_SERIAL)
        krt_browser.wait_in_browser(
            self.driver, "the script serial's history",
            lambda d: HOSTILE_SERIAL in self.texts("#history-caption")[0])
        rows = krt_browser.wait_in_browser(self.driver, "its row", self.history_rows())
        self.assertEqual(rows[0][4], HOSTILE_CAUSE)
        self.assert_nothing_ran()
        # A search text that is no valid escape is refused with a line, not a crash.
        self.search("\\x4")
        krt_browser.wait_in_browser(
            self.driver, "the refusal",
            lambda d: "Cannot search" in d.find_element(By.ID, "search-state").text)
        krt_browser.fetch(self.url + "api/latest")  # still answering

    def test_4_the_store_is_unchanged_and_ctrl_c_ends_the_dashboard(self):
        out, _ = self.processes.output(self.dashboard)
        self.assertIn("dashboard: %s" % self.url, out)
        self.assertNotIn("network", out)
        report = self.processes.report()
        status = self.processes.stop(self.dashboard, signal.SIGINT)
        self.assertEqual(status, 130, "status %s\n%s" % (status, report))
        self.assertEqual(digest(self.store), self.store_digest)


class DashboardCommand(unittest.TestCase):
    """What krt700 dashboard says when it starts, or cannot."""

    def setUp(self):
        self.tool = os.path.join(ARGS.build, "cli", "krt700")
        if not os.access(self.tool, os.X_OK):
            raise AssertionError("%s is not built" % self.tool)
        self.folder = tempfile.mkdtemp(prefix="krt-dashboard-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_a_missing_store_is_an_error_and_is_not_made(self):
        missing = os.path.join(self.folder, "none.sqlite3")
        for location, status in (("sqlite:" + missing, 1), ("mysql://x/y", 2)):
            run = subprocess.run([self.tool, "--records", location, "dashboard", "--http",
                                  "127.0.0.1:%d" % free_port()], capture_output=True, timeout=60)
            self.assertEqual(run.returncode, status, run.stderr)
            self.assertTrue(run.stderr.startswith(b"krt700: "), run.stderr)
        self.assertFalse(os.path.exists(missing))

    def test_an_address_beyond_this_machine_is_said_so(self):
        store = os.path.join(self.folder, "records.sqlite3")
        with krt_browser.Processes() as processes:
            maker = processes.start("make", [os.path.join(ARGS.build, "tests", "pages",
                                                          "make_dashboard_records"),
                                             "sqlite:" + store])
            self.assertEqual(processes.wait(maker), 0)
            port = free_port()
            dashboard = processes.start("dashboard", [self.tool, "--records", "sqlite:" + store,
                                                      "dashboard", "--http", "0.0.0.0:%d" % port])
            krt_browser.wait_for_url("http://127.0.0.1:%d/" % port, process=dashboard)
            krt_browser.wait_until("the network line",
                                   lambda: "read from the network" in processes.output(dashboard)[0])
            self.assertEqual(processes.stop(dashboard, signal.SIGINT), 130)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=ARGS.build)
    parser.add_argument("--screenshot", default=ARGS.screenshot)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
