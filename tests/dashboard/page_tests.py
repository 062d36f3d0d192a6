#!/usr/bin/env python3
"""The line's page in a real browser: Debian's headless Chromium through Selenium, against
firmware-update-dashboard on a loopback port and a PostgreSQL server started here, fed by
firmware-update --continuous --database runs against devsim's lines of units (and, for what no
bench can be made to write, rows put in with SQL). Each test has a cluster, a dashboard and a
browser of its own; screenshots are kept in the artefacts folder.
  page_tests.py --prefix INSTALLED_PREFIX --devsim DEVSIM --dashboard DASHBOARD --artefacts DIR
                [unittest options and test names]
  page_tests.py --list
"""
import argparse
import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "database"))
sys.path.append("/usr/lib/python3/dist-packages")  # Debian's python3-selenium

import database_tests as plant  # noqa: E402  the cluster, devsim lines and images of the database tests

try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # --list needs none of it
    webdriver = None

PREFIX = PROGRAM = DEVSIM = DASHBOARD = ARTEFACTS = None
BLOCK = 1024
WAIT_S = 60

TILE_SNAPSHOT = """
for (const t of document.querySelectorAll('.tile')) {
  if (t.dataset.host !== arguments[0] || t.dataset.port !== arguments[1]) continue;
  const text = (s) => t.querySelector(s).textContent;
  const bar = t.querySelector('progress.progress');
  return {state: t.dataset.state, block: t.dataset.block || null, words: text('.state'),
          bar: bar.hidden ? null : [bar.value, bar.max], bar_shown: bar.getClientRects().length > 0,
          today: text('.today'), last_outcome: text('.last-outcome'), unit: text('.unit')};
}
return null;
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url):
    """(status, JSON body) of one GET."""
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, json.loads(r.read().decode())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read().decode() or "null")


def local_midnight_sql():
    """The start of today where the dashboard runs (this machine), as a SQL literal."""
    midnight = datetime.datetime.now().astimezone().replace(hour=0, minute=0, second=0, microsecond=0)
    return "'%s'" % midnight.isoformat()


def yield_text(units, verified):
    return "–" if units == 0 else "%.1f\u00a0%%" % (round(1000.0 * verified / units) / 10)


def browser(env=None):
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1280,800", "--no-first-run", "--disable-extensions",
                     "--disable-background-networking", "--disable-component-update"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver_path, env=env), options=options)


class PageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="page_tests.")
        self.devices = []
        self.runs = []
        self.db = plant.Cluster()
        self.addCleanup(self.db.destroy)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        self.dashboard_log = open(os.path.join(self.tmp, "dashboard.log"), "w")
        self.dashboard = subprocess.Popen([DASHBOARD, "--database", self.db.connection(), "--listen",
                                           "127.0.0.1:%d" % self.port] + self.deadline(), stdout=self.dashboard_log,
                                          stderr=subprocess.STDOUT, env=self.db.environment())
        plant.wait_for(self.dashboard_answers, 30, "the dashboard's first answer")
        self.driver = browser()
        self.driver.set_window_size(1280, 800)

    def tearDown(self):
        try:
            self.keep_screenshot("end")
        finally:
            self.driver.quit()
            for run in self.runs:
                if run.proc.poll() is None:
                    os.killpg(run.proc.pid, 9)
                    run.proc.wait()
            for d in self.devices:
                d.stop()
            self.dashboard.terminate()
            # As the dashboard tests' stop: a stop under a loaded machine has been seen to take over
            # 10 s in the sanitizers' build (the leak checker's scan at exit), and is given room.
            self.dashboard.wait(120)
            self.dashboard_log.close()
            shutil.rmtree(self.tmp, ignore_errors=True)

    def dashboard_answers(self):
        if self.dashboard.poll() is not None:
            raise AssertionError("the dashboard ended: exit %s" % self.dashboard.returncode)
        try:
            return get(self.url + "api/fixtures")[0] == 200
        except OSError:
            return False

    def keep_screenshot(self, what):
        name = "%s.%s.png" % (self.id().split(".")[-1], what)
        os.makedirs(ARTEFACTS, exist_ok=True)
        # The whole page, not just the window: taller while the shot is taken.
        width = self.driver.get_window_size()["width"]
        height = self.driver.execute_script("return document.documentElement.scrollHeight")
        self.driver.set_window_size(width, max(800, min(height + 40, 4000)))
        self.driver.execute_script("window.scrollTo(0, 0)")
        path = os.path.join(ARTEFACTS, name)
        self.driver.save_screenshot(path)
        return path

    # --- the page ---

    def deadline(self):
        """A loaded machine's database is slow, not hung: the dashboard waits on it longer than its
        1.5 s default, but for the test of a database that stops answering."""
        hung = self._testMethodName == "test_a_hung_database_is_said_and_the_page_recovers"
        return [] if hung else ["--answer-deadline", "30"]

    def open_page(self):
        self.driver.get(self.url)
        self.until(lambda d: d.find_element(By.ID, "as-of").text.startswith("as of"), "the page's first fixtures")

    def until(self, condition, what, seconds=WAIT_S):
        def guarded(driver):
            try:
                return condition(driver)
            except StaleElementReferenceException:  # redrawn under us: look again
                return False
        try:
            return WebDriverWait(self.driver, seconds, poll_frequency=0.1).until(guarded)
        except TimeoutException:
            self.keep_screenshot("timeout")
            raise AssertionError("timed out waiting for " + what)

    def tile(self, host, port):
        for t in self.driver.find_elements(By.CSS_SELECTOR, ".tile"):
            if t.get_attribute("data-host") == host and t.get_attribute("data-port") == port:
                return t
        return None

    def tile_in_state(self, host, port, state):
        """What the tile shows, read at one moment (the page redraws between two reads of the
        driver's), when it shows `state`; else None."""
        shown = self.driver.execute_script(TILE_SNAPSHOT, host, port)
        return shown if shown is not None and shown["state"] == state else None

    def text(self, element, selector):
        return element.find_element(By.CSS_SELECTOR, selector).get_attribute("textContent")

    def assert_page_clean(self):
        """Nothing the page's policy refused, no script error, nothing fetched from elsewhere."""
        problems = [e["message"] for e in self.driver.get_log("browser")
                    if e["level"] == "SEVERE" and e.get("source") != "network"]
        self.assertEqual(problems, [])
        origins = self.driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => new URL(e.name).origin)"
            ".concat([location.origin])")
        self.assertEqual(set(origins), {self.url.rstrip("/")})

    # --- benches and rows ---

    def bench(self, *options):
        """A line of units with no end: the run's --units ends it, and the line never goes
        away under a unit still in (devsim ends its --units line 250 ms after the last unit,
        which a loaded machine can take for the adapter pulled)."""
        d = plant.Device(self.tmp, "port%d" % len(self.devices), ("--swap-ms", "600") + options)
        self.devices.append(d)
        return d

    def image(self, blocks):
        path = os.path.join(self.tmp, "app%d.bin" % blocks)
        with open(path, "wb") as f:
            f.write(plant.application(blocks * BLOCK))
        return path

    def start_run(self, units, image, devices, env=None):
        record = os.path.join(self.tmp, "units%d.jsonl" % len(self.runs))
        args = ["--image", image, "--continuous", "--units", str(units), "--record", record,
                "--database", self.db.connection()] + [d.link for d in devices]
        proc = subprocess.Popen([PROGRAM] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True, env=env)
        run = plant.Run(proc, args)
        self.runs.append(run)
        return run

    def finish(self, run, devices, seconds=120):
        """Waits for the run's end; one that does not end is stopped (SIGTERM: its summary)
        and fails the test with what it and the devices said."""
        try:
            run.out, run.err = run.proc.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            os.killpg(run.proc.pid, signal.SIGTERM)
            try:
                run.out, run.err = run.proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(run.proc.pid, signal.SIGKILL)
                run.out, run.err = run.proc.communicate()
            run.code = run.proc.returncode
            said = []
            for d in devices:
                with open(d.link + ".log", errors="replace") as f:
                    said.append("--- %s\n%s" % (d.link, f.read()[-3000:]))
            self.fail("the run did not end in %d s: %r\n%s" % (seconds, run, "\n".join(said)))
        run.code = run.proc.returncode

    def put_fixture(self, host, port, state, heard_ago_s=0, block=None, blocks=None, unit=1, usb_serial=None,
                    last_outcome=None, machine_id="", changed_ago_s=None):
        changed_ago_s = heard_ago_s if changed_ago_s is None else changed_ago_s
        self.db.query(
            "INSERT INTO fixtures (host, machine_id, port, usb_serial, state, block, blocks, unit, last_outcome, "
            "changed, heard) VALUES (%s, %s, %s, %s, %s, %s, %s, %d, %s, CURRENT_TIMESTAMP - interval '%d seconds', "
            "CURRENT_TIMESTAMP - interval '%d seconds') "
            "ON CONFLICT (host, machine_id, port) DO UPDATE SET state = EXCLUDED.state, block = EXCLUDED.block, "
            "blocks = EXCLUDED.blocks, changed = EXCLUDED.changed, heard = EXCLUDED.heard"
            % (sql(host), sql(machine_id), sql(port), sql(usb_serial), sql(state), sql(block), sql(blocks), unit,
               sql(last_outcome), changed_ago_s, heard_ago_s))

    def heard_now(self, host, port):
        """The fixture heard from again, as its bench's sender keeps it while it runs (a page slow
        to open on a loaded machine would otherwise find it silent past the 30 s limit)."""
        self.db.query("UPDATE fixtures SET heard = CURRENT_TIMESTAMP WHERE host = %s AND port = %s" % (sql(host), sql(port)))

    def put_unit(self, host, port, usb_serial, outcome, exit_code, message, unit=1):
        record_id = "%032x" % abs(hash((host, port, usb_serial, unit, message)))
        line = json.dumps({"host": host, "port": port, "usb_serial": usb_serial, "outcome": outcome})
        self.db.query(
            "INSERT INTO units (record_id, time, host, port, usb_serial, unit, attempts, outcome, exit_code, message, "
            "schema, line) VALUES (%s, CURRENT_TIMESTAMP, %s, %s, %s, %d, 1, %s, %d, %s, 1, %s)"
            % (sql(record_id[:32]), sql(host), sql(port), sql(usb_serial), unit, sql(outcome), exit_code,
               sql(message), sql(line)))
        return record_id[:32]

    def count_today(self, where):
        units, verified = self.db.query(
            "SELECT count(*) || '|' || count(*) FILTER (WHERE outcome = 'verified') FROM units "
            "WHERE time >= %s AND %s" % (local_midnight_sql(), where))[0].split("|")
        return int(units), int(verified)

    # --- the cases ---

    def test_tiles_follow_a_real_bench_and_its_counts_equal_the_database(self):
        """Two ports of a bench: one mid-update shows its block of the image's blocks with a
        progress bar, one with a failing unit shows failed; once the run ends both show
        stopped, and every count and yield on the page is the database's."""
        host = socket.gethostname()
        blocks = 32
        slow = self.bench("--program-ms", "300")
        failing = self.bench("--program-ms", "5", "--failing-units", "1", "--swap-ms", "4000")
        self.open_page()
        run = self.start_run(2, self.image(blocks), [slow, failing])

        mid = self.until(lambda d: self.tile_in_state(host, slow.link, "updating"), "the slow port updating")
        m = re.fullmatch(r"updating (\d+)/(\d+)", mid["words"])
        self.assertIsNotNone(m, mid)
        self.assertEqual(int(m.group(2)), blocks)
        self.assertTrue(1 <= int(m.group(1)) <= blocks, mid)
        self.assertEqual(mid["block"], m.group(1))
        self.assertEqual(mid["bar"], [int(m.group(1)), blocks])  # drawn from the same answer as the words
        self.assertTrue(mid["bar_shown"])

        failed = self.until(lambda d: self.tile_in_state(host, failing.link, "failed"), "the failing unit's failure")
        self.assertEqual((failed["words"], failed["last_outcome"], failed["bar"]), ("failed", "verify failed", None))
        self.keep_screenshot("running")
        # The failure's record reaches the failures table while the run goes on.
        self.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#failures tbody tr"), "the failures table")
        self.keep_screenshot("failure-listed")

        self.finish(run, [slow, failing])
        self.assertNotEqual(run.code, 0, run)  # the failing unit
        for d in (slow, failing):
            self.until(lambda drv, d=d: self.tile_in_state(host, d.link, "stopped"), "%s stopped" % d.link)
        self.assertEqual(int(self.db.query("SELECT count(*) FROM units")[0]), 4)

        # The counts the page shows are the database's, once its last answers are in.
        units, verified = self.count_today("host = %s" % sql(host))
        self.assertEqual(units, 4)
        bench = self.driver.find_element(By.CSS_SELECTOR, ".bench[data-host=%s]" % json.dumps(host))
        self.until(lambda d: bench.find_element(By.CSS_SELECTOR, ".bench-today").get_attribute("data-units") ==
                   str(units), "the bench's units today")
        self.assertEqual(self.text(bench, ".bench-today"), "%d units, yield %s" % (units, yield_text(units, verified)))
        for d in (slow, failing):
            port_units, port_verified = self.count_today("host = %s AND port = %s" % (sql(host), sql(d.link)))
            self.assertEqual(self.tile_in_state(host, d.link, "stopped")["today"],
                             "%d units, yield %s" % (port_units, yield_text(port_units, port_verified)))

        # The chart's hours: this hour's units and verified as the database counts them.
        hour_units, hour_verified = (int(x) for x in self.db.query(
            "SELECT count(*) || '|' || count(*) FILTER (WHERE outcome = 'verified') FROM units "
            "WHERE host = %s AND time >= date_trunc('hour', CURRENT_TIMESTAMP)" % sql(host))[0].split("|"))
        figure = self.until(lambda d: d.find_element(By.CSS_SELECTOR, ".chart[data-host=%s]" % json.dumps(host)),
                            "the bench's chart")
        self.until(lambda d: sum(int(c.get_attribute("textContent")) for c in
                                 figure.find_elements(By.CSS_SELECTOR, ".chart-table td.units")) == units,
                   "the chart's units")
        drawn = self.driver.execute_script(
            "const c = Chart.getChart(arguments[0].querySelector('canvas'));"
            "return [c.data.labels.length, c.data.datasets[0].data, c.data.datasets[1].data];", figure)
        self.assertEqual(drawn[0], 24)
        self.assertEqual(drawn[1][-1], hour_units)
        self.assertAlmostEqual(drawn[2][-1], round(1000.0 * hour_verified / hour_units) / 10)
        self.assertEqual(drawn[1][:-2], [0] * 22)  # the empty hours filled (the run may straddle an hour)

        # The failures table is the database's failures (on a loaded machine a unit silent after
        # its reset is one too), the failing unit's among them.
        failures = sorted(tuple(json.loads(r)) for r in self.db.query(
            "SELECT json_build_array(host, port, outcome, message) FROM units WHERE exit_code <> 0"))
        listed = []
        self.until(lambda d: listed.append(sorted(tuple(r) for r in d.execute_script(
            "return [...document.querySelectorAll('#failures tbody tr')].map(r => "
            "['host', 'port', 'outcome', 'message'].map(c => r.querySelector('.' + c).textContent))")))
            or listed[-1] == failures, "the failures table")
        self.assertIn((host, failing.link, "verify failed", "verify failed"), failures)
        self.assert_page_clean()

    def test_search_by_usb_serial_finds_the_unit(self):
        """Two adapters with serial numbers (a sysfs tree of our own), one unit each: the
        search by one serial lists that unit's record alone; a serial that no record has, another
        bench or a time range before the run lists none."""
        a, b = self.bench("--program-ms", "5"), self.bench("--program-ms", "5")
        root = fake_adapters(self.tmp, {a.link: "A50285BI", b.link: "B7700000"})
        run = self.start_run(1, self.image(4), [a, b], env=dict(os.environ, FIRMWARE_UPDATE_SYSFS_ROOT=root))
        self.finish(run, [a, b])
        self.assertEqual(run.code, 0, run)
        record_id = self.db.query("SELECT record_id FROM units WHERE usb_serial = 'A50285BI'")[0].strip()
        # As the database has them (a loaded machine may leave a reset unconfirmed).
        outcome = dict(r.split("|") for r in self.db.query("SELECT usb_serial || '|' || outcome FROM units"))
        self.open_page()
        hour_ago = (datetime.datetime.now() - datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%S")
        day_ago = (datetime.datetime.now() - datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%S")
        host = socket.gethostname()
        cases = [
            # (the form's fields, the records listed: (port, serial, outcome), the summary)
            (dict(serial_or_id="A50285BI"), [(a.link, "A50285BI", outcome["A50285BI"])], "1 record matches."),
            (dict(serial_or_id="B7700000"), [(b.link, "B7700000", outcome["B7700000"])], "1 record matches."),
            (dict(serial_or_id="A50285B"), [], "No record matches."),
            (dict(serial_or_id="B7700000", host=host, since=hour_ago), [(b.link, "B7700000", outcome["B7700000"])],
             "1 record matches."),
            (dict(host=host + "x"), [], "No record matches."),
            (dict(since=day_ago, until=hour_ago), [], "No record matches."),
        ]
        for fields, listed, summary in cases:
            with self.subTest(**fields):
                self.search(**fields)
                rows = self.driver.find_elements(By.CSS_SELECTOR, "#results tbody tr")
                self.assertEqual([tuple(self.text(r, "." + c) for c in ("port", "usb-serial", "outcome"))
                                  for r in rows], listed)
                self.assertEqual(self.driver.find_element(By.ID, "search-summary").text, summary)
        # Bench and time alone: both units, newest first.
        self.search(host=host, since=hour_ago)
        self.assertEqual(sorted(self.text(r, ".usb-serial")
                                for r in self.driver.find_elements(By.CSS_SELECTOR, "#results tbody tr")),
                         ["A50285BI", "B7700000"])
        self.search(serial_or_id="A50285BI")
        row = self.driver.find_element(By.CSS_SELECTOR, "#results tbody tr")
        self.assertEqual(row.get_attribute("data-record-id"), record_id)
        self.assertEqual(self.text(row, ".host"), socket.gethostname())
        self.assert_page_clean()

    def search(self, serial_or_id="", host="", since=None, until=None):
        for field, value in (("search-serial-or-id", serial_or_id), ("search-host", host)):
            e = self.driver.find_element(By.ID, field)
            e.clear()
            e.send_keys(value)
        for field, value in (("search-since", since), ("search-until", until)):
            # A datetime-local field takes its value as the page would read it.
            self.driver.execute_script("arguments[0].value = arguments[1]", self.driver.find_element(By.ID, field),
                                       value or "")
        summary = self.driver.find_element(By.ID, "search-summary")
        self.driver.execute_script("arguments[0].removeAttribute('data-outcome')", summary)
        self.driver.find_element(By.ID, "search-button").click()
        self.until(lambda d: summary.get_attribute("data-outcome") in ("found", "refused"), "the search's answer")
        return summary

    def test_search_refusals(self):
        """What the form refuses itself says why, and lists nothing."""
        self.put_unit("bench-1", "/dev/ttyUSB0", "FT1", "verified", 0, "ok")
        self.open_page()
        cases = [
            # (name, the form's fields, the summary)
            ("the range ends before it starts", dict(since="2026-12-13T10:00:00", until="2026-12-13T09:00:00"),
             '"To" is before "From": no record can lie between them.'),
        ]
        for name, fields, says in cases:
            with self.subTest(name):
                summary = self.search(**fields)
                self.assertEqual(summary.get_attribute("data-outcome"), "refused")
                self.assertEqual(summary.text, says)
                self.assertFalse(self.driver.find_element(By.ID, "results").is_displayed())

    def test_markup_and_script_from_the_database_are_shown_as_text(self):
        """A port name, a serial, a bench and a message that hold markup and script are shown as
        the characters they are, wherever they appear, and no script of theirs runs."""
        host = '<i>bench</i><img src=x onerror="window.__pwned=1">'
        port = '<script>window.__pwned=2</script>/dev/ttyUSB0'
        serial = '<b onmouseover="window.__pwned=3">FT</b>'
        message = '<img src=x onerror="window.__pwned=4"> the device\'s CRC & "its" <svg onload="window.__pwned=5">'
        self.put_fixture(host, port, "failed", usb_serial=serial, last_outcome='<u>verify failed</u>')
        self.put_unit(host, port, serial, "verify failed", 1, message)
        self.open_page()
        tile = self.until(lambda d: self.tile(host, port), "the tile")
        self.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#failures tbody tr"), "the failure")
        self.search(serial_or_id=serial)
        cases = [
            # (where, its selector, the text it shows)
            ("tile's port", ".tile .port", port),
            ("tile's serial", ".tile .usb-serial", serial),
            ("tile's last outcome", ".tile .last-outcome", "<u>verify failed</u>"),
            ("bench's name", ".bench .bench-name", host),
            ("failure's bench", "#failures tbody tr .host", host),
            ("failure's port", "#failures tbody tr .port", port),
            ("failure's serial", "#failures tbody tr .usb-serial", serial),
            ("failure's message", "#failures tbody tr .message", message),
            ("record's port", "#results tbody tr .port", port),
            ("record's message", "#results tbody tr .message", message),
            ("chart's caption", ".chart figcaption", host),
        ]
        # Read at one moment: the failures table is drawn anew every 10 s.
        texts = self.driver.execute_script("return arguments[0].map(s => document.querySelector(s).textContent)",
                                           [selector for _, selector, _ in cases])
        for (where, _, shown), text in zip(cases, texts):
            with self.subTest(where):
                self.assertEqual(text, shown)
        self.assertEqual(self.driver.execute_script(
            "return document.querySelectorAll('main script, main img, main svg, main i, main b, main u').length"), 0)
        # Hovered, in case a handler made it in; then given the page's next answers.
        self.driver.execute_script("arguments[0].dispatchEvent(new MouseEvent('mouseover', {bubbles: true}))",
                                   tile.find_element(By.CSS_SELECTOR, ".usb-serial"))
        as_of = self.driver.find_element(By.ID, "as-of").text
        self.until(lambda d: d.find_element(By.ID, "as-of").text != as_of, "a later answer")
        self.assertIsNone(self.driver.execute_script("return window.__pwned"))
        self.assert_page_clean()

    def test_a_fixture_not_heard_from_for_30_s_shows_so(self):
        """Rows last written long enough ago show as not heard from, with the state they last
        had; a fresh write brings the state back."""
        cases = [
            # (port, seconds since its row was last written, the tile's state)
            ("/dev/ttyUSB0", 45, "not-heard-from"),
            ("/dev/ttyUSB1", 3600, "not-heard-from"),
            ("/dev/ttyUSB2", 5, "updating"),
        ]
        for port, ago, _ in cases:
            self.put_fixture("bench-1", port, "updating", heard_ago_s=ago, block=3, blocks=9)
        self.open_page()
        for port, ago, state in cases:
            with self.subTest(port=port):
                shown = self.until(lambda d, port=port, state=state: (state != "not-heard-from" and
                                                                      self.heard_now("bench-1", port))
                                   or self.tile_in_state("bench-1", port, state), port)
                words = shown["words"]
                if state == "not-heard-from":
                    self.assertRegex(words, r"^not heard fromlast: updating 3/9, heard ")
                else:
                    self.assertEqual(words, "updating 3/9")
        self.put_fixture("bench-1", "/dev/ttyUSB0", "waiting", heard_ago_s=0)
        self.until(lambda d: self.tile_in_state("bench-1", "/dev/ttyUSB0", "waiting"), "the row written again")
        self.assert_page_clean()

    def open_page_with_one_tile(self):
        """The page showing one waiting fixture, marked so that a reload would show, and its banner
        (hidden)."""
        self.put_fixture("bench-1", "/dev/ttyUSB0", "waiting")
        self.open_page()
        self.until(lambda d: self.tile_in_state("bench-1", "/dev/ttyUSB0", "waiting"), "the tile")
        self.driver.execute_script("window.__sameLoad = 'yes'")
        banner = self.driver.find_element(By.ID, "status")
        self.assertFalse(banner.is_displayed())
        return banner

    def test_the_database_stopped_and_started_is_said_and_the_page_recovers(self):
        """With the database down the page says since when, as the API does, and keeps what it
        last showed; once it is back the page shows the rows again, with no reload."""
        banner = self.open_page_with_one_tile()

        self.db.stop_immediately()
        self.until(lambda d: banner.is_displayed(), "the banner")
        status, answer = get(self.url + "api/fixtures")
        self.assertEqual(status, 503)
        self.assertEqual(banner.text, answer["error"])
        self.assertRegex(banner.text, r"^database unreachable since \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
        self.assertEqual(banner.get_attribute("data-kind"), "database")
        self.assertIsNotNone(self.tile("bench-1", "/dev/ttyUSB0"))  # the last thing known stays
        self.keep_screenshot("unreachable")

        self.db.start()
        self.put_fixture("bench-1", "/dev/ttyUSB0", "updating", block=1, blocks=9)
        self.until(lambda d: not banner.is_displayed(), "the banner gone")
        self.until(lambda d: self.tile_in_state("bench-1", "/dev/ttyUSB0", "updating"), "the row after the restart")
        self.assertEqual(self.driver.execute_script("return window.__sameLoad"), "yes")
        self.assert_page_clean()

    def test_a_hung_database_is_said_and_the_page_recovers(self):
        """A database that stops answering (SIGSTOP, not refused) once left the page looking live:
        "as of" froze and the tiles looked current. Now the banner names it and what is
        stale greys; once the server goes on the page shows new rows with no reload."""
        banner = self.open_page_with_one_tile()
        plant.signal_server(self.db, signal.SIGSTOP)
        try:
            self.until(lambda d: banner.is_displayed(), "the banner")
            self.assertRegex(banner.text, r"database not answering since \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
            self.assertIn("stale", self.driver.find_element(By.ID, "benches").get_attribute("class"))
            self.assertIsNotNone(self.tile("bench-1", "/dev/ttyUSB0"))  # the last thing known stays
            self.keep_screenshot("hung-database")
        finally:
            plant.signal_server(self.db, signal.SIGCONT)
        self.put_fixture("bench-1", "/dev/ttyUSB0", "updating", block=1, blocks=9)
        self.until(lambda d: not banner.is_displayed(), "the banner gone")
        self.until(lambda d: self.tile_in_state("bench-1", "/dev/ttyUSB0", "updating"), "the row after SIGCONT")
        self.assertEqual(self.driver.execute_script("return window.__sameLoad"), "yes")
        self.assert_page_clean()

    def test_the_dashboard_stopped_and_started_is_said_and_the_page_recovers(self):
        """With the dashboard itself gone the page says since when it has not answered; a
        dashboard started again on the same address is taken up with no reload."""
        self.put_fixture("bench-1", "/dev/ttyUSB0", "waiting")
        self.open_page()
        self.until(lambda d: self.tile_in_state("bench-1", "/dev/ttyUSB0", "waiting"), "the tile")
        self.driver.execute_script("window.__sameLoad = 'yes'")
        banner = self.driver.find_element(By.ID, "status")
        self.dashboard.terminate()
        self.dashboard.wait(10)
        self.until(lambda d: banner.is_displayed(), "the banner")
        self.assertRegex(banner.text, r"^dashboard server unreachable since \d\d:\d\d:\d\d$")
        self.assertEqual(banner.get_attribute("data-kind"), "server")
        self.dashboard = subprocess.Popen([DASHBOARD, "--database", self.db.connection(), "--listen",
                                           "127.0.0.1:%d" % self.port] + self.deadline(), stdout=self.dashboard_log,
                                          stderr=subprocess.STDOUT, env=self.db.environment())
        self.put_fixture("bench-1", "/dev/ttyUSB0", "passed")
        self.until(lambda d: not banner.is_displayed(), "the banner gone")
        self.until(lambda d: self.tile_in_state("bench-1", "/dev/ttyUSB0", "passed"), "the row after the restart")
        self.assertEqual(self.driver.execute_script("return window.__sameLoad"), "yes")
        self.assert_page_clean()

    def test_two_benches_with_one_host_name_show_as_two(self):
        """Two machines both named bench-1, each with a port of one name: two benches on the page,
        each named with the start of its machine id and holding its own tile, where one bench
        with both machines' rows was shown before; bench-2, alone with its name, keeps it."""
        for machine in ("aaaaaaaa11112222", "bbbbbbbb33334444"):
            self.put_fixture("bench-1", "/dev/ttyUSB0", "waiting", machine_id=machine)
        self.put_fixture("bench-2", "/dev/ttyUSB0", "waiting", machine_id="cccccccc55556666")
        self.open_page()

        def benches(driver):
            found = [(e.find_element(By.CSS_SELECTOR, ".bench-name").text, len(e.find_elements(By.CSS_SELECTOR, ".tile")))
                     for e in driver.find_elements(By.CSS_SELECTOR, "#benches .bench")]
            return found if len(found) == 3 else False
        self.assertEqual(self.until(benches, "three benches"),
                         [("bench-1 (aaaaaaaa)", 1), ("bench-1 (bbbbbbbb)", 1), ("bench-2", 1)])
        self.assert_page_clean()

    def test_the_page_fits_a_wide_screen_and_a_phone(self):
        """At 1280x800 and at a phone's width every tile is on the page and nothing runs off its
        side."""
        for n in range(6):
            self.put_fixture("bench-%d" % (n // 3 + 1), "/dev/ttyUSB%d" % n, ["waiting", "updating", "passed"][n % 3],
                             block=5, blocks=9, usb_serial="FT%04d" % n)
        self.put_unit("bench-1", "/dev/ttyUSB0", "FT0000", "verify failed", 1, "the device's CRC is not the image's " * 4)
        self.open_page()
        for width, height in ((1280, 800), (390, 844)):
            with self.subTest(width=width):
                self.driver.set_window_size(width, height)
                self.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, ".tile")) == 6, "six tiles")
                self.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#failures tbody tr"), "the failure")
                inner = self.driver.execute_script("return document.documentElement.clientWidth")
                self.assertLessEqual(self.driver.execute_script("return document.documentElement.scrollWidth"), inner)
                for t in self.driver.find_elements(By.CSS_SELECTOR, ".tile"):
                    box = t.rect
                    self.assertGreaterEqual(box["x"], 0)
                    self.assertLessEqual(box["x"] + box["width"], inner)
                self.keep_screenshot("%dpx" % width)
        self.assert_page_clean()

    def test_the_strip_lists_who_needs_a_person_longest_waiting_first(self):
        """Catches a supervisor left to scan every tile: the failed, adapter-lost, paused and
        not-heard-from fixtures, and only they, are listed at the top with bench and port, the
        longest waiting first, each state a word and an icon of its own (readable without
        colour); a lost adapter's tile is filled, not a white tile with an orange edge."""
        cases = [
            # (bench, port, state, seconds since it changed, since it was heard, the strip's word)
            ("bench-1", "/dev/ttyUSB0", "failed", 300, 0, "failed"),
            ("bench-1", "/dev/ttyUSB1", "adapter lost", 600, 0, "adapter lost"),
            ("bench-2", "/dev/ttyUSB0", "paused", 100, 0, "paused"),
            ("bench-2", "/dev/ttyUSB1", "updating", 3600, 3600, "not heard from"),
            ("bench-2", "/dev/ttyUSB2", "failed", 7200, 60, "not heard from"),  # waiting since its failure
            ("bench-1", "/dev/ttyUSB2", "updating", 5, 0, None),
            ("bench-1", "/dev/ttyUSB3", "passed", 5, 0, None),
            ("bench-1", "/dev/ttyUSB4", "waiting", 5, 0, None),
            ("bench-2", "/dev/ttyUSB3", "stopped", 900, 900, None),  # a run ended on purpose
        ]
        for host, port, state, changed, heard, _ in cases:
            self.put_fixture(host, port, state, heard_ago_s=heard, changed_ago_s=changed, block=3, blocks=9)
        self.open_page()
        expected = sorted(((changed if word != "not heard from" or state == "failed" else heard), host, port, word)
                          for host, port, state, changed, heard, word in cases if word)
        expected = [(word, host, port) for _, host, port, word in reversed(expected)]
        read = """return Array.from(document.querySelectorAll('#needs-list .need')).map(e => [
            e.querySelector('.need-state').textContent, e.dataset.host, e.dataset.port,
            e.querySelector('.need-bench').textContent + ' ' + e.querySelector('.need-port').textContent,
            getComputedStyle(e.querySelector('.need-state'), '::before').content])"""
        # The fixtures heard a moment ago go on being heard.
        seen = [None]

        def strip(d):
            for host, port, _, _, heard, _ in cases:
                if heard == 0:
                    self.heard_now(host, port)
            seen[0] = [(word, host, port) for word, host, port, _, _ in d.execute_script(read)]
            return seen[0] == expected

        try:
            self.until(strip, "the strip's %d fixtures" % len(expected))
        except AssertionError:
            self.assertEqual(seen[0], expected)
            raise
        shown = self.driver.execute_script(read)
        self.assertEqual([(word, host, port) for word, host, port, _, _ in shown], expected)
        for word, host, port, where, _ in shown:
            self.assertEqual(where, host + " " + port)
        icons = {word: icon for word, _, _, _, icon in shown}
        self.assertEqual(len(set(icons.values())), 4, icons)
        self.assertNotIn("none", icons.values())
        backgrounds = self.driver.execute_script(
            "return ['adapter-lost', 'waiting'].map(s => getComputedStyle("
            "document.querySelector('.tile[data-state=\"' + s + '\"]')).backgroundColor)")
        self.assertNotEqual(backgrounds[0], backgrounds[1])
        self.keep_screenshot("strip")
        self.assert_page_clean()

    def test_an_8_fixture_bench_fits_one_row_and_three_benches_one_screen_at_1920(self):
        """Catches tiles too wide for a line's bench: at 1920x1080 each 8-fixture bench's tiles
        share one row and the third bench is above the fold."""
        for b in range(3):
            for n in range(8):
                self.put_fixture("bench-%d" % (b + 1), "/dev/ttyUSB%d" % n, ["waiting", "updating", "passed"][n % 3],
                                 block=5, blocks=9, usb_serial="FT%02d%02d" % (b, n))
        self.driver.set_window_size(1920, 1080)
        self.open_page()
        self.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, ".tile")) == 24, "24 tiles")
        boxes = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('.bench')).map(b => Array.from(b.querySelectorAll('.tile'))"
            ".map(t => { const r = t.getBoundingClientRect(); return [r.top, r.bottom, r.right]; }))")
        width, height = self.driver.execute_script("return [innerWidth, innerHeight]")
        self.assertGreaterEqual(width, 1900)
        for bench in boxes:
            self.assertEqual(len(bench), 8)
            self.assertEqual(len({round(top) for top, _, _ in bench}), 1, bench)
            self.assertLessEqual(max(right for _, _, right in bench), width)
        self.assertLessEqual(max(bottom for _, bottom, _ in boxes[2]), height)
        self.keep_screenshot("1920px")
        self.assert_page_clean()

    def test_a_fixture_not_heard_from_shows_no_progress_bar(self):
        """Catches a quiet fixture that looks live: its tile has no progress bar, while one
        heard from just now still has its bar."""
        self.put_fixture("bench-1", "/dev/ttyUSB0", "updating", heard_ago_s=45, block=3, blocks=9)
        self.put_fixture("bench-1", "/dev/ttyUSB1", "updating", heard_ago_s=0, block=3, blocks=9)
        self.open_page()
        quiet = self.until(lambda d: self.tile_in_state("bench-1", "/dev/ttyUSB0", "not-heard-from"), "the quiet tile")
        self.assertEqual((quiet["bar"], quiet["bar_shown"]), (None, False))
        live = self.until(lambda d: self.heard_now("bench-1", "/dev/ttyUSB1") or
                          self.tile_in_state("bench-1", "/dev/ttyUSB1", "updating"), "the live tile")
        self.assertEqual((live["bar"], live["bar_shown"]), ([3, 9], True))
        self.assert_page_clean()

    def test_times_are_the_viewers_zone_and_today_is_labelled_the_servers_day(self):
        """Catches times and "Today" in unnamed zones: a browser in Tokyo shows the failure's time
        in Tokyo time, says so, and says "Today" is the dashboard server's day."""
        self.driver.quit()
        self.driver = browser(dict(os.environ, TZ="Asia/Tokyo"))
        self.put_unit("bench-1", "/dev/ttyUSB0", "FT1", "verify failed", 1, "the device's CRC is not the image's")
        self.open_page()
        zone = self.driver.find_element(By.ID, "zone").text
        self.assertIn("Times in your zone, UTC+09:00 (Asia/Tokyo)", zone)
        self.assertIn('"Today" is the server\'s day', zone)
        row = self.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#failures tbody tr"), "the failure")[0]
        cell = row.find_element(By.CSS_SELECTOR, ".time")
        when = datetime.datetime.fromisoformat(cell.get_attribute("data-time").replace("Z", "+00:00"))
        tokyo = when.astimezone(datetime.timezone(datetime.timedelta(hours=9)))
        self.assertEqual(cell.text, tokyo.strftime("%Y-%m-%d %H:%M:%S"))
        self.assert_page_clean()

    def test_failures_on_a_phone_are_cards_with_the_why_first(self):
        """Catches Outcome and Message off the right edge of a phone: at 390 px each failure is a
        card, its outcome and message first and inside the screen."""
        self.put_unit("bench-1", "/dev/ttyUSB0", "FT0000", "verify failed", 1, "the device's CRC is not the image's " * 4)
        self.driver.set_window_size(390, 844)
        self.open_page()
        row = self.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#failures tbody tr"), "the failure")[0]
        inner = self.driver.execute_script("return document.documentElement.clientWidth")
        self.assertLessEqual(self.driver.execute_script("return document.documentElement.scrollWidth"), inner)
        self.assertFalse(self.driver.find_element(By.CSS_SELECTOR, "#failures thead").is_displayed())
        boxes = {name: row.find_element(By.CSS_SELECTOR, "." + name).rect for name in ("outcome", "message", "time")}
        for name in ("outcome", "message"):
            with self.subTest(name):
                self.assertTrue(row.find_element(By.CSS_SELECTOR, "." + name).is_displayed())
                self.assertGreaterEqual(boxes[name]["x"], 0)
                self.assertLessEqual(boxes[name]["x"] + boxes[name]["width"], inner)
                self.assertLess(boxes[name]["y"], boxes["time"]["y"])
        self.assertLess(boxes["outcome"]["y"], boxes["message"]["y"])
        self.keep_screenshot("phone-failures")
        self.assert_page_clean()

    def test_a_hung_dashboard_is_said_within_seconds_and_the_page_recovers(self):
        """Catches a fetch with no time limit (a hung server froze "as of" on tiles that looked
        current): with the dashboard stopped (SIGSTOP) the banner comes and the tiles grey, and
        after SIGCONT the page shows the rows again with no reload."""
        self.put_fixture("bench-1", "/dev/ttyUSB0", "waiting")
        self.open_page()
        self.until(lambda d: self.tile_in_state("bench-1", "/dev/ttyUSB0", "waiting"), "the tile")
        self.driver.execute_script("window.__sameLoad = 'yes'")
        banner = self.driver.find_element(By.ID, "status")
        os.kill(self.dashboard.pid, signal.SIGSTOP)
        try:
            stopped = time.monotonic()
            # The page's own bound is 5 s (a poll each 2 s, 3 s to answer); 10 s leaves a loaded
            # machine room, while a fetch with no limit never shows it.
            self.until(lambda d: banner.is_displayed(), "the banner", seconds=10)
            print("banner %.1f s after SIGSTOP" % (time.monotonic() - stopped), file=sys.stderr)
            self.assertRegex(banner.text, r"^dashboard server not answering \(no answer in 3 s\) since \d\d:\d\d:\d\d$")
            self.assertEqual(banner.get_attribute("data-kind"), "server")
            for part in ("benches", "needs-person", "charts-panel", "failures-panel"):
                self.assertIn("stale", self.driver.find_element(By.ID, part).get_attribute("class").split(), part)
            self.keep_screenshot("hung")
        finally:
            os.kill(self.dashboard.pid, signal.SIGCONT)
        self.put_fixture("bench-1", "/dev/ttyUSB0", "passed")
        self.until(lambda d: not banner.is_displayed(), "the banner gone")
        self.until(lambda d: self.tile_in_state("bench-1", "/dev/ttyUSB0", "passed"), "the row after SIGCONT")
        for part in ("benches", "needs-person"):
            self.assertNotIn("stale", self.driver.find_element(By.ID, part).get_attribute("class").split(), part)
        self.assertEqual(self.driver.execute_script("return window.__sameLoad"), "yes")
        self.assert_page_clean()

    def test_the_yield_axis_fits_the_data_and_the_current_hour_is_marked_partial(self):
        """Catches a 0-100 % yield axis on which 95 % reads flat, and the hour still filling read
        as a drop: with 19 of 20 units verified this hour the axis starts at 90 %, and this
        hour is said to be "so far" on the chart and in its table."""
        for unit in range(20):
            self.put_unit("bench-1", "/dev/ttyUSB0", "FT1", "verified" if unit else "verify failed", 0 if unit else 1,
                          "ok" if unit else "the device's CRC is not the image's", unit=unit + 1)
        self.open_page()
        read = """const c = document.querySelector('.chart canvas');
            const chart = window.Chart && window.Chart.getChart(c);
            const rows = document.querySelectorAll('.chart-table tbody tr');
            return chart && rows.length ? [chart.scales.yield.min, chart.scales.yield.max,
              chart.data.labels[chart.data.labels.length - 1],
              rows[rows.length - 1].cells[0].textContent, rows[rows.length - 1].querySelector('.yield').textContent]
              : null"""
        shown = self.until(lambda d: d.execute_script(read), "the chart")
        self.assertEqual(shown[0:2], [90, 100])
        self.assertEqual(shown[2][1], "so far")
        self.assertTrue(shown[3].endswith(" (so far)"), shown)
        self.assertEqual(shown[4], yield_text(20, 19))
        self.keep_screenshot("yield")
        self.assert_page_clean()

    def put_unit_id(self, record_id, unit_id, identity):
        self.db.query("UPDATE units SET unit_id = %s, identity = %s WHERE record_id = %s"
                      % (sql(unit_id), sql(identity), sql(record_id)))

    def results(self):
        """Each listed record: its id, its unit ID cell's text, and whether an identity word shows."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#results tbody tr')].map(r => [r.dataset.recordId,"
            " r.querySelector('.unit-id').textContent, [...r.querySelectorAll('.identity')]"
            ".map(e => e.getClientRects().length > 0 ? e.textContent : 'hidden')])")

    def test_a_unit_is_found_by_its_own_id_and_an_unconfirmed_one_says_so(self):
        """Catches a search field that takes only a USB serial, a results table without the unit's
        ID, an unconfirmed identity not said in words, and an ID with markup run as markup: the
        ID typed in any case lists that unit alone with its ID, a serial still finds its unit,
        and the markup of an ID is its characters."""
        confirmed = self.put_unit("bench-1", "/dev/ttyUSB0", "FT1", "verified", 0, "ok", unit=1)
        swapped = self.put_unit("bench-1", "/dev/ttyUSB1", "FT2", "verified", 0, "ok", unit=2)
        plain = self.put_unit("bench-1", "/dev/ttyUSB2", "FT3", "verified", 0, "ok", unit=3)
        marked = self.put_unit("bench-1", "/dev/ttyUSB3", "FT4", "verified", 0, "ok", unit=4)
        markup = '<img src=x onerror="window.__pwned=6">'
        self.put_unit_id(confirmed, "0a1b2c3d4e5f60718293a4b5", "confirmed")
        self.put_unit_id(swapped, "ffeeddccbbaa998877665544", "unconfirmed")
        self.put_unit_id(marked, markup, "unconfirmed")
        self.open_page()
        field = self.driver.find_element(By.ID, "search-serial-or-id")
        self.assertIn("unit ID", field.find_element(By.XPATH, "..").text)
        cases = [
            # (typed into the field, the records listed: (record id, its unit ID cell, identity words shown))
            ("0a1b2c3d4e5f60718293a4b5", [(confirmed, "0a1b2c3d4e5f60718293a4b5", [])]),
            ("0A1B2C3D4E5F60718293A4B5", [(confirmed, "0a1b2c3d4e5f60718293a4b5", [])]),
            ("FfEeDdCcBbAa998877665544", [(swapped, "ffeeddccbbaa998877665544 unconfirmed", ["unconfirmed"])]),
            ("FT1", [(confirmed, "0a1b2c3d4e5f60718293a4b5", [])]),  # the adapter's serial, as before
            ("FT3", [(plain, "–", [])]),  # no ID read
            ("0a1b2c3d4e5f60718293a4b", []),  # the start of an ID is not the ID
            (markup, [(marked, markup + " unconfirmed", ["unconfirmed"])]),
        ]
        for typed, listed in cases:
            with self.subTest(typed):
                summary = self.search(serial_or_id=typed)
                self.assertEqual(summary.get_attribute("data-outcome"), "found")
                self.assertEqual([tuple(r) for r in self.results()], listed)
        self.assertEqual(self.driver.execute_script("return document.querySelectorAll('main img').length"), 0)
        self.assertIsNone(self.driver.execute_script("return window.__pwned"))
        self.keep_screenshot("unit-id")
        self.assert_page_clean()

    def test_search_results_on_a_phone_keep_the_unit_id_and_outcome_on_screen(self):
        """Catches the search's wider table run off a phone's right edge: at 390 px each record is
        a card whose unit ID, identity word, outcome and message lie inside the screen."""
        record = self.put_unit("bench-1", "/dev/ttyUSB0", "FT1", "verify failed", 1,
                               "the device's CRC is not the image's " * 4)
        self.put_unit_id(record, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", "unconfirmed")
        self.driver.set_window_size(390, 844)
        self.open_page()
        self.search(serial_or_id="00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF")
        row = self.driver.find_element(By.CSS_SELECTOR, "#results tbody tr")
        inner = self.driver.execute_script("return document.documentElement.clientWidth")
        self.assertLessEqual(self.driver.execute_script("return document.documentElement.scrollWidth"), inner)
        for name in ("unit-id", "identity", "outcome", "message"):
            with self.subTest(name):
                e = row.find_element(By.CSS_SELECTOR, "." + name)
                self.assertTrue(e.is_displayed())
                box = e.rect
                self.assertGreaterEqual(box["x"], 0)
                self.assertLessEqual(box["x"] + box["width"], inner)
        self.assertFalse(self.driver.find_element(By.CSS_SELECTOR, "#results thead").is_displayed())
        self.keep_screenshot("phone-search")
        self.assert_page_clean()

    def put_serial(self, record_id, unit_serial, serial, unit_id=None):
        self.db.query("UPDATE units SET unit_serial = %s, serial = %s, unit_id = %s WHERE record_id = %s"
                      % (sql(unit_serial), sql(serial), sql(unit_id), sql(record_id)))

    def test_a_serial_shows_its_whole_history_and_one_written_twice_says_so(self):
        """Catches a search field that does not take a unit's serial, a history that leaves out a
        bench or is not newest first, a serial on two units not flagged in words (beside its
        history, on its records and in the strip), a unit back for rework (kept) flagged, and a
        serial's markup run as markup."""
        first = self.put_unit("bench-1", "/dev/ttyUSB0", "FT1", "verified", 0, "ok", unit=1)
        rework = self.put_unit("bench-2", "COM3", "FT9", "verify failed", 3, "rework", unit=1)
        one = self.put_unit("bench-1", "/dev/ttyUSB1", "FT2", "verified", 0, "ok", unit=2)
        other = self.put_unit("bench-2", "COM4", "FT8", "verified", 0, "ok", unit=2)
        marked = self.put_unit("bench-1", "/dev/ttyUSB2", "FT3", "verified", 0, "ok", unit=3)
        markup = '<img src=x onerror="window.__pwned=7">1002'
        self.put_serial(first, "1000", "new", "0a01")
        self.put_serial(rework, "1000", "kept", "0a01")
        self.put_serial(one, "1001", "new", "0b01")
        self.put_serial(other, "1001", "new", "0c01")
        self.put_serial(marked, markup, "new", "0d01")
        self.open_page()
        field = self.driver.find_element(By.ID, "search-serial-or-id")
        self.assertIn("serial", field.find_element(By.XPATH, "..").text.split("USB serial")[-1])
        # Written twice lately: the strip says so without a search.
        self.until(lambda d: [e.text for e in d.find_elements(By.CSS_SELECTOR, '.need[data-state="written-twice"]')
                              if "1001" in e.text], "the strip's serial written twice")
        history = """
return {shown: !document.getElementById('serial-history').hidden,
        title: document.getElementById('serial-history-title').textContent,
        alert: document.getElementById('serial-written-twice').hidden ? null
               : document.getElementById('serial-written-twice').textContent,
        rows: [...document.querySelectorAll('#serial-records tbody tr')].map(r => [r.dataset.recordId,
               ...['host', 'port', 'outcome', 'serial'].map(c => r.querySelector('.' + c).textContent)]),
        results: [...document.querySelectorAll('#results tbody tr')].map(r => [r.dataset.recordId,
               r.querySelector('.unit-serial').textContent]),
        strip: [...document.querySelectorAll('.need[data-state="written-twice"] .need-serial')]
               .map(e => e.textContent)};
"""
        cases = [
            # (typed, its history's rows: (record, bench, port, outcome, serial cell), written twice, results' serials)
            ("1000", [(rework, "bench-2", "COM3", "verify failed", "kept"),
                      (first, "bench-1", "/dev/ttyUSB0", "verified", "new")], False,
             [(rework, "1000 (kept)"), (first, "1000 (new)")]),
            ("1001", [(other, "bench-2", "COM4", "verified", "new written twice"),
                      (one, "bench-1", "/dev/ttyUSB1", "verified", "new written twice")], True,
             [(other, "1001 (new) written twice"), (one, "1001 (new) written twice")]),
            (markup, [(marked, "bench-1", "/dev/ttyUSB2", "verified", "new")], False, [(marked, markup + " (new)")]),
            ("100", [], False, []),
        ]
        for typed, rows, twice, results in cases:
            with self.subTest(typed):
                self.search(serial_or_id=typed)
                shown = self.driver.execute_script(history)
                self.assertEqual(shown["shown"], bool(rows))
                if rows:
                    self.assertEqual(shown["title"], "History of serial " + typed)
                self.assertEqual([tuple(r) for r in shown["rows"]], rows)
                self.assertEqual([tuple(r) for r in shown["results"]], results)
                self.assertEqual(shown["alert"] is not None, twice)
                if twice:
                    self.assertTrue(shown["alert"].startswith("Written twice"), shown["alert"])
                self.assertEqual(shown["strip"], ["1001"])
                if twice:
                    self.keep_screenshot("written-twice")
        self.assertEqual(self.driver.execute_script("return document.querySelectorAll('main img').length"), 0)
        self.assertIsNone(self.driver.execute_script("return window.__pwned"))
        self.assert_page_clean()


def sql(value):
    if value is None:
        return "NULL"
    if isinstance(value, int):
        return str(value)
    return "'" + str(value).replace("'", "''") + "'"


def fake_adapters(tmp, serials):
    """A sysfs tree and /dev/serial/by-id names for FTDI adapters whose ttys are the
    pseudo-terminals behind the given links, each with its serial number."""
    root = os.path.join(tmp, "sysfs")
    for n, (link, serial) in enumerate(sorted(serials.items())):
        usb = os.path.join(root, "sys/devices/pci0000:00/0000:00:14.0/usb1/1-%d" % (n + 2))
        tty_device = os.path.join(usb, "1-%d:1.0/ttyUSB%d" % (n + 2, n))
        os.makedirs(tty_device)
        for name, value in (("idVendor", "0403"), ("idProduct", "6001"), ("serial", serial)):
            with open(os.path.join(usb, name), "w") as f:
                f.write(value + "\n")
        with open(os.path.join(tty_device, "latency_timer"), "w") as f:
            f.write("1\n")
        tty_class = os.path.join(root, "sys/class/tty", os.path.basename(os.path.realpath(link)))
        os.makedirs(tty_class)
        os.symlink(tty_device, os.path.join(tty_class, "device"))
        by_id = os.path.join(root, "dev/serial/by-id")
        os.makedirs(by_id, exist_ok=True)
        os.symlink(os.path.realpath(link), os.path.join(by_id, "usb-FTDI_FT232R_USB_UART_%s-if00-port0" % serial))
    return root


def main():
    global PREFIX, PROGRAM, DEVSIM, DASHBOARD, ARTEFACTS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--list", action="store_true", help="print the test names, one a line, and exit")
    p.add_argument("--prefix")
    p.add_argument("--devsim")
    p.add_argument("--dashboard", help="firmware-update-dashboard (default: PREFIX/bin's)")
    p.add_argument("--artefacts", help="where the screenshots go (default: a folder in the temporary folder)")
    args, rest = p.parse_known_args()
    if args.list:
        plant.installed.list_cases(sys.modules[__name__])
        return
    if not args.prefix or not args.devsim:
        p.error("--prefix and --devsim are required")
    if webdriver is None:
        p.error("python3-selenium is missing (scripts/setup.sh installs it)")
    PREFIX = os.path.abspath(args.prefix)
    PROGRAM = os.path.join(PREFIX, "bin", "firmware-update")
    DEVSIM = os.path.abspath(args.devsim)
    DASHBOARD = os.path.abspath(args.dashboard or os.path.join(PREFIX, "bin", "firmware-update-dashboard"))
    ARTEFACTS = os.path.abspath(args.artefacts or os.path.join(tempfile.gettempdir(), "dashboard-page"))
    # The database suite's cluster and devsim lines, and the helpers they share with the
    # command line's suite, take the same programs.
    for module in (plant, plant.installed):
        module.PREFIX, module.PROGRAM, module.DEVSIM = PREFIX, PROGRAM, DEVSIM
    plant.take_schema(PREFIX)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
