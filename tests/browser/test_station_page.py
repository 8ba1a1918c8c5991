"""The station's page in a real browser (headless Chromium): krt700 station
--http over simulated probes (krt700-sim --probes), the tiles following
probes that pass, fail, are done before and leave; hostile serial numbers and
station names shown as text; the station stopping; the connection lost and
found again.

    KRT700=... KRT700_SIM=... KRT_IMAGES=DIR [KRT_SCREENSHOTS=DIR] \\
        /usr/bin/python3 tests/browser/test_station_page.py

KRT_IMAGES holds the update images (tests/fixtures/make_fixtures.sh
--images-only); with KRT_SCREENSHOTS the pictures of the page are written
there (station-page.png). scripts/browser_test.sh sets all of them.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import krt_browser  # noqa: E402
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402

KRT700 = os.environ.get("KRT700", "build/dev/cli/krt700")
KRT700_SIM = os.environ.get("KRT700_SIM", "build/dev/sim/krt700-sim")
IMAGES = os.environ.get("KRT_IMAGES", "")
SCREENSHOTS = os.environ.get("KRT_SCREENSHOTS", "")

# What every tile shows, read from the page as the operator sees it.
TILES_JS = """
return Array.from(document.querySelectorAll('#slots .tile')).map(t => ({
  state: t.className.replace('tile', '').trim(),
  port: t.querySelector('.port').textContent,
  serial: t.querySelector('.serial').textContent,
  step: t.querySelector('.step').textContent,
  outcome: t.querySelector('.outcome').textContent,
  cause: t.querySelector('.cause').textContent,
  bar_shown: !t.querySelector('.bar').classList.contains('hidden'),
  percent: Number(t.querySelector('[role=progressbar]').getAttribute('aria-valuenow')),
}));
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StationPageTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(IMAGES and os.path.isdir(IMAGES), "KRT_IMAGES: the update images")
        self.dir = tempfile.mkdtemp(prefix="krt-")
        self.processes = krt_browser.Processes()
        self.addCleanup(self.processes.stop_all)
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                        XDG_DATA_HOME=os.path.join(self.dir, "data"), NO_COLOR="1")
        self.browser = krt_browser.start_browser()
        self.addCleanup(self.browser.quit)
        self.lines = []

    def fail_report(self):
        return self.processes.report()

    def line(self, name, probes=None, extra=()):
        """A simulated line: a bench of probes (the probes file's lines), or
        with none a line where no probe ever answers."""
        link = os.path.join(self.dir, name)
        args = [KRT700_SIM, "--link", link, "--stdin-lifetime"]
        if probes is None:
            args += ["--fault", "silent:code=probe"]
        else:
            path = os.path.join(self.dir, name + ".probes")
            with open(path, "w") as f:
                f.write("".join(p + "\n" for p in probes))
            args += ["--probes", path]
        args += list(extra)
        sim = self.processes.start("sim-" + name, args, env=self.env, stdin=subprocess.PIPE)
        krt_browser.wait_until("line %s" % name, lambda: os.path.exists(link), timeout=30)
        self.lines.append(link)
        return link

    def station(self, port, extra=(), records="records.sqlite3"):
        args = [KRT700, "--records", "sqlite:" + os.path.join(self.dir, records), "--images",
                IMAGES, "--speed", "9600"]
        for link in self.lines:
            args += ["--port", link]
        args += ["station", "--ip-pool", "10.7.0.10-10.7.0.250", "--http", "127.0.0.1:%d" % port]
        args += list(extra)
        station = self.processes.start("station-%d" % len(self.processes.children), args,
                                       env=self.env)
        krt_browser.wait_for_url("http://127.0.0.1:%d/state.json" % port, process=station)
        return station

    def tiles(self):
        return self.browser.execute_script(TILES_JS)

    def wait_tiles(self, what, condition, timeout=krt_browser.DEFAULT_WAIT_S):
        def check():
            tiles = self.tiles()
            return tiles if tiles and condition(tiles) else None
        try:
            return krt_browser.wait_until(what, check, timeout=timeout)
        except AssertionError as error:
            raise AssertionError("%s\ntiles: %s\n%s" % (error, json.dumps(self.tiles(), indent=1),
                                                        self.fail_report()))

    def until(self, what, condition, timeout=krt_browser.DEFAULT_WAIT_S):
        """wait_until, with the page's banner and the programs' output in the
        message of a wait that runs out."""
        try:
            return krt_browser.wait_until(what, condition, timeout=timeout)
        except AssertionError as error:
            raise AssertionError("%s\nbanner: %s\n%s" % (error, self.banner(),
                                                          self.fail_report()))

    def banner(self):
        return self.browser.execute_script(
            "const b = document.getElementById('banner');"
            "return [b.className, b.textContent];")

    def test_tiles_follow_probes_that_pass_fail_leave_and_the_station_stopping(self):
        # Four slots: one probe that passes and comes back (done before), one
        # whose programming fails, one slow probe on a line paced at 9600
        # bit/s that is taken off in the middle of its update (about 70 s of
        # line time), and a line where no probe answers.
        self.line("ttyUSB0", ["K7000001 1 5", "K7000001 1 5"], ["--swap-ms", "25000"])
        self.line("ttyUSB1", ["K7000002 1 5 status:at=2,code=104 leave-ms=8000"])
        self.line("ttyUSB2", ["K7000003 1 5 leave-ms=40000"], ["--pace", "--max-rate", "9600"])
        self.line("ttyUSB3")
        port = free_port()
        station = self.station(port, ["--count", "4", "--station", "line-3"])
        self.browser.get("http://127.0.0.1:%d/" % port)

        # Each tile carries its state in text as well as in colour.
        mid = self.wait_tiles(
            "a PASS, a FAIL with its cause, one in progress and one waiting",
            lambda t: len(t) == 4 and t[0]["outcome"] == "PASS" and t[1]["outcome"] == "FAIL"
            and t[2]["bar_shown"] and t[2]["percent"] >= 20)
        self.assertEqual([t["state"] for t in mid], ["passed", "failed", "working", "waiting"])
        self.assertEqual(mid[0]["serial"], "K7000001")
        self.assertEqual(mid[1]["serial"], "K7000002")
        self.assertEqual(mid[1]["cause"], "Firmware update failed!")
        self.assertEqual(mid[2]["serial"], "K7000003")
        self.assertEqual(mid[3]["outcome"], "waiting for a probe")
        self.assertEqual(mid[3]["serial"], "-")
        for tile, link in zip(mid, self.lines):
            self.assertEqual(tile["port"], link)
        counts = self.browser.find_element("id", "counts").text
        self.assertIn("1 passed, 1 failed, 0 skipped, first-pass yield 50.0 %", counts)
        self.assertIn("line-3", self.browser.find_element("id", "station-name").text)
        if SCREENSHOTS:
            krt_browser.screenshot(self.browser, os.path.join(SCREENSHOTS, "station-page.png"))

        # The probes taken off the line keep their outcome until the next one.
        self.wait_tiles("the passed and the failed probe taken off the line",
                        lambda t: t[0]["step"] == "probe taken off the line"
                        and t[1]["step"] == "probe taken off the line")
        # The probe that passed comes back: done before; the slow one is
        # taken off: it fails; that is the fourth probe of --count 4, and the
        # station stops.
        end = self.wait_tiles("the probe put back done before, the slow one failed",
                              lambda t: t[0]["outcome"] == "done before"
                              and t[2]["outcome"] == "FAIL", timeout=120)
        self.assertEqual(end[0]["state"], "skipped")
        self.assertEqual(end[2]["state"], "failed")
        self.assertNotEqual(end[2]["cause"], "")
        # Outcomes that came while the page was open were announced to screen
        # readers (those it found on loading are not news).
        announced = self.browser.find_element("id", "announcements").get_attribute("textContent")
        self.assertIn("ttyUSB0: K7000001 done before", announced)
        self.assertIn("ttyUSB2: K7000003 FAIL: " + end[2]["cause"], announced)
        self.until("the banner saying the station stopped",
                               lambda: "stopped" in self.banner()[0], timeout=90)
        self.assertIn("The station has stopped", self.banner()[1])
        self.processes.wait(station, timeout=120)
        counts = self.browser.find_element("id", "counts").text
        self.assertIn("1 passed, 2 failed, 1 skipped", counts)
        # The page no longer tries to reach the station it knows has ended.
        self.assertNotIn("reconnecting", self.banner()[1])

    def test_hostile_serial_numbers_and_names_show_as_text_and_run_nothing(self):
        # Serial numbers are 8 or 10 bytes: markup that fits, and bytes that
        # are no text; the station's name and the pool carry longer markup.
        self.line("A", ["<script> 1 5 leave-ms=60000"])
        self.line("B", ["<img\\x20src=x 1 5 leave-ms=60000"])
        self.line("C", ["\\xff\\x01\\x1b<b>\\x22\\x5c 1 5 leave-ms=60000"])
        port = free_port()
        name = "<img src=x onerror=window.krtPwned=1><script>window.krtPwned=2</script>"
        self.station(port, ["--station", name])
        self.browser.get("http://127.0.0.1:%d/" % port)
        tiles = self.wait_tiles("three probes done",
                                lambda t: all(x["outcome"] == "PASS" for x in t))
        self.assertEqual(tiles[0]["serial"], "<script>")
        self.assertEqual(tiles[1]["serial"], "<img src=x")
        self.assertEqual(tiles[2]["serial"], "\\xff\\x01\\x1b<b>\"\\\\")
        self.assertEqual(self.browser.find_element("id", "station-name").text, "Station " + name)
        # Nothing ran: no alert, no script of the names, no element made of them.
        with self.assertRaises(NoAlertPresentException):
            self.browser.switch_to.alert.text
        self.assertIsNone(self.browser.execute_script("return window.krtPwned;"))
        self.assertEqual(self.browser.execute_script(
            "return document.querySelectorAll('img, b, #slots script, header script').length;"),
            0)
        self.assertEqual(self.browser.execute_script(
            "return Array.from(document.scripts).map(s => s.getAttribute('src'));"),
            ["station.js"])

    def test_a_lost_connection_says_reconnecting_and_comes_back(self):
        self.line("A")
        port = free_port()
        station = self.station(port, ["--station", "first"])
        self.browser.get("http://127.0.0.1:%d/" % port)
        self.wait_tiles("the waiting slot", lambda t: t[0]["outcome"] == "waiting for a probe")
        self.assertEqual(self.banner()[0], "banner hidden")

        # The station dies as on a crash: no end message comes.
        self.processes.kill(station)
        self.until("the banner saying the connection is lost",
                               lambda: "reconnecting" in self.banner()[1], timeout=30)
        self.assertIn("lost", self.banner()[0])

        # A station on the same address again: the page finds it by itself.
        self.station(port, ["--station", "second"], records="records2.sqlite3")
        self.until(
            "the page to follow the new station",
            lambda: self.browser.find_element("id", "station-name").text == "Station second",
            timeout=60)
        self.until("the banner to go", lambda: self.banner()[0] == "banner hidden",
                               timeout=30)


if __name__ == "__main__":
    unittest.main(verbosity=2)
