#!/usr/bin/env python3
"""The installed firmware-update-dashboard over real HTTP on a loopback port, against a real
PostgreSQL server each test starts for itself (tests/database/database_tests.py's Cluster),
through unixODBC and psqlODBC.
  dashboard_tests.py --prefix INSTALLED_PREFIX --probe READ_ONLY_PROBE [unittest options and names]
  dashboard_tests.py --list
"""
import argparse
import datetime
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import zoneinfo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "database"))
import database_tests as db  # noqa: E402

PROGRAM = PROBE = None
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"
UTC = datetime.timezone.utc


def iso(t):
    return t.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def local_midnight():
    return datetime.datetime.now().astimezone().replace(hour=0, minute=0, second=0, microsecond=0)


class Dashboard:
    """The dashboard on a free loopback port (it names the port it took); its standard error
    gathered as it comes."""

    def __init__(self, *args, env=None):
        # A loaded machine's database is slow, not hung: the tests wait on it longer than the 1.5 s
        # default, but those of a database that stops answering, which give their own.
        if not any(a.startswith("--answer-deadline") for a in args):
            args = list(args) + ["--answer-deadline", "30"]
        self.proc = subprocess.Popen([PROGRAM, "--listen", "127.0.0.1:0"] + list(args), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self.seen = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        line = self.wait_line(r"listening on http://127\.0\.0\.1:(\d+)/")
        self.port = int(re.search(r":(\d+)/", line).group(1))

    def _read(self):
        for line in self.proc.stderr:
            with self.seen:
                self.lines.append(line)
                self.seen.notify_all()
        with self.seen:
            self.lines.append(None)  # the end
            self.seen.notify_all()

    def wait_line(self, pattern, seconds=60):
        with self.seen:
            deadline = time.monotonic() + seconds
            while True:
                for line in self.lines:
                    if line is None:
                        raise AssertionError("the dashboard ended before saying %r: %s" % (pattern, self.output()))
                    if re.search(pattern, line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("the dashboard never said %r: %s" % (pattern, self.output()))
                self.seen.wait(left)

    def output(self):
        return "".join(line for line in self.lines if line is not None)

    def get(self, path):
        """(status, headers, body bytes) of GET path."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path), timeout=60) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def api(self, path):
        status, headers, body = self.get(path)
        assert headers.get("Content-Type") == "application/json; charset=utf-8", (path, status, headers, body)
        return status, json.loads(body)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            # A stop under a loaded machine has been seen to take over 30 s (the leak checker's
            # scan at exit, or a thread not yet found): given room here, to be traced.
            self.proc.wait(120)
        self.reader.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


class DashboardTest(unittest.TestCase):
    def setUp(self):
        self.clusters = []
        self.dashboards = []

    def tearDown(self):
        for d in self.dashboards:
            d.stop()
        for c in self.clusters:
            c.destroy()

    def cluster(self):
        c = db.Cluster()
        self.clusters.append(c)
        return c

    def dashboard(self, cluster, *args, env=None):
        d = Dashboard("--database", cluster.connection(), *args, env=env) if cluster else Dashboard(*args, env=env)
        self.dashboards.append(d)
        return d

    def units(self, cluster, rows):
        """Inserts units: each row (record_id, time, host, port, usb_serial, outcome, exit_code)."""
        values = []
        for i, (rid, t, host, port, serial, outcome, code) in enumerate(rows):
            values.append("('%s', '%s', '%s', '%s', %s, %s, 1, '%s', %d, 'message %d', 1.25, 1, '{}')" % (
                rid, t.isoformat(), host, port, "NULL" if serial is None else "'%s'" % serial, i + 1, outcome,
                code, i))
        cluster.query("INSERT INTO units (record_id, time, host, port, usb_serial, unit, attempts, outcome, "
                      "exit_code, message, seconds, schema, line) VALUES " + ", ".join(values))

    def fixture(self, cluster, host, port, state, heard="CURRENT_TIMESTAMP", serial=None, block=None, blocks=None,
                unit=0, last=None):
        cluster.query("INSERT INTO fixtures (host, port, port_by_id, usb_serial, state, block, blocks, unit, "
                      "last_outcome, changed, heard) VALUES ('%s', '%s', %s, %s, '%s', %s, %s, %d, %s, "
                      "CURRENT_TIMESTAMP, %s)" % (
                          host, port, "'usb-FTDI_%s'" % serial if serial else "NULL",
                          "'%s'" % serial if serial else "NULL", state, "NULL" if block is None else block,
                          "NULL" if blocks is None else blocks, unit, "'%s'" % last if last else "NULL", heard))

    def assertNoSecret(self, text):
        self.assertNotIn(db.PASSWORD, text)
        self.assertNotIn("Pwd=", text)
        self.assertNotIn("Driver=", text)

    # ---- the API's answers

    def test_fixtures_by_bench_and_port_with_todays_counts(self):
        c = self.cluster()
        midnight = local_midnight()
        now = datetime.datetime.now().astimezone()
        today = midnight + (now - midnight) / 2
        yesterday = midnight - datetime.timedelta(hours=1)
        self.fixture(c, "bench-2", "/dev/ttyUSB1", "waiting", unit=0)
        self.fixture(c, "bench-2", "/dev/ttyUSB0", "updating", serial="FT0", block=12, blocks=121, unit=7,
                     last="verified")
        self.fixture(c, "bench-1", "/dev/ttyUSB0", "passed", heard="CURRENT_TIMESTAMP - interval '40 seconds'",
                     unit=3, last="verified")
        rows = []
        for i, (host, port, outcome, code, t) in enumerate([
                ("bench-2", "/dev/ttyUSB0", "verified", 0, today), ("bench-2", "/dev/ttyUSB0", "verified", 0, today),
                ("bench-2", "/dev/ttyUSB0", "verify failed", 3, today),
                ("bench-2", "/dev/ttyUSB0", "verified", 0, yesterday),
                ("bench-1", "/dev/ttyUSB0", "verified", 0, yesterday),
                ("bench-3", "/dev/ttyACM0", "verified", 0, today)]):  # a bench with records and no fixtures
            rows.append(("%032x" % (i + 1), t, host, port, None, outcome, code))
        self.units(c, rows)
        d = self.dashboard(c)
        status, headers, body = d.get("/api/fixtures")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("Content-Security-Policy"), "default-src 'self'")
        self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")
        answer = json.loads(body)
        self.assertRegex(answer["now"], "^" + STAMP + "$")
        self.assertEqual([b["host"] for b in answer["benches"]], ["bench-1", "bench-2", "bench-3"])
        b1, b2, b3 = answer["benches"]
        # The counts are the database's own count of the units since local midnight.
        for bench in answer["benches"]:
            count = int(c.query("SELECT count(*) FROM units WHERE host = '%s' AND time >= '%s'" % (
                bench["host"], midnight.isoformat()))[0])
            self.assertEqual(bench["units_today"], count, bench)
        self.assertEqual((b1["units_today"], b1["verified_today"], b1["yield_today"]), (0, 0, None))
        self.assertEqual((b2["units_today"], b2["verified_today"], b2["yield_today"]), (3, 2, 66.7))
        self.assertEqual((b3["units_today"], b3["fixtures"]), (1, []))
        self.assertEqual([f["port"] for f in b2["fixtures"]], ["/dev/ttyUSB0", "/dev/ttyUSB1"])
        busy, idle = b2["fixtures"]
        self.assertEqual({k: busy[k] for k in ("port_by_id", "usb_serial", "state", "block", "blocks", "unit",
                                                "last_outcome", "not_heard_from", "units_today", "verified_today",
                                                "yield_today")},
                         {"port_by_id": "usb-FTDI_FT0", "usb_serial": "FT0", "state": "updating", "block": 12,
                          "blocks": 121, "unit": 7, "last_outcome": "verified", "not_heard_from": False,
                          "units_today": 3, "verified_today": 2, "yield_today": 66.7})
        self.assertRegex(busy["changed"], "^" + STAMP + "$")
        self.assertRegex(busy["heard"], "^" + STAMP + "$")
        self.assertEqual((idle["state"], idle["block"], idle["last_outcome"], idle["units_today"],
                          idle["yield_today"]), ("waiting", None, None, 0, None))
        self.assertTrue(b1["fixtures"][0]["not_heard_from"])  # heard 40 s ago
        self.assertNoSecret(body.decode() + d.output())

    def test_units_searched_newest_first(self):
        c = self.cluster()
        base = datetime.datetime(2026, 12, 10, 8, 0, tzinfo=UTC)
        rows = []
        for i in range(30):
            host = "bench-%d" % (i % 3)
            rows.append(("%032x" % (i + 1), base + datetime.timedelta(minutes=10 * i), host, "/dev/ttyUSB%d" % (i % 2),
                         "FT%d" % (i % 5), "verified" if i % 4 else "verify failed", 0 if i % 4 else 3))
        self.units(c, rows)
        d = self.dashboard(c)

        def sql_ids(where, limit):
            return c.query("SELECT record_id FROM units WHERE %s ORDER BY time DESC, record_id DESC LIMIT %d" % (
                where, limit))

        at = lambda minutes: (base + datetime.timedelta(minutes=minutes)).isoformat()  # noqa: E731
        cases = [
            # (query, limit the answer says, the same search in SQL)
            ("", 100, "TRUE"),
            ("?limit=5", 5, "TRUE"),
            ("?limit=", 100, "TRUE"),  # an empty value is an absent one
            ("?limit=100000", 1000, "TRUE"),  # capped
            ("?limit=99999999999999999999999", 1000, "TRUE"),
            ("?host=bench-1", 100, "host = 'bench-1'"),
            ("?usb_serial=FT3", 100, "usb_serial = 'FT3'"),
            ("?host=bench-2&usb_serial=FT2&limit=2", 2, "host = 'bench-2' AND usb_serial = 'FT2'"),
            ("?since=2026-12-10T10:00:00Z", 100, "time >= '%s'" % at(120)),
            ("?since=2026-12-10T11:00:00%2B01:00", 100, "time >= '%s'" % at(120)),  # an offset
            ("?since=2026-12-10T11:00:00+01:00", 100, "time >= '%s'" % at(120)),  # its + read as a space
            ("?since=2026-12-10T10:00", 100, "time >= '%s'" % at(120)),  # no zone: UTC
            ("?since=2026-12-10T05:30-0430", 100, "time >= '%s'" % at(120)),
            ("?since=2026-12-10T11:00%2B01", 100, "time >= '%s'" % at(120)),
            ("?until=2026-12-10T09:00:00.000Z", 100, "time < '%s'" % at(60)),
            ("?since=2026-12-10&until=2026-12-11", 100, "TRUE"),
            ("?since=2026-12-11", 100, "FALSE"),
            ("?host=nobody", 100, "FALSE"),
            ("?host=x'%20OR%20'1'%3D'1", 100, "FALSE"),  # SQL text in a value is a value
            ("?host=%27%3B%20DROP%20TABLE%20units%3B%20--", 100, "FALSE"),
        ]
        for query, limit, where in cases:
            with self.subTest(query=query):
                status, answer = d.api("/api/units" + query)
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["limit"], limit)
                self.assertEqual([u["record_id"] for u in answer["units"]], sql_ids(where, limit))
        self.assertEqual(c.count(), 30)
        status, answer = d.api("/api/units?limit=1")
        self.assertEqual(answer["units"], [{
            "record_id": "%032x" % 30, "time": iso(base + datetime.timedelta(minutes=290)), "host": "bench-2",
            "port": "/dev/ttyUSB1", "port_by_id": None, "usb_serial": "FT4", "unit": 30, "attempts": 1,
            "outcome": "verified", "exit_code": 0, "message": "message 29", "device_crc": None, "image_crc": None,
            "seconds": 1.25, "unit_id": None, "identity": None, "unit_serial": None, "serial": None}])

    def test_failures_newest_first(self):
        c = self.cluster()
        base = datetime.datetime(2026, 12, 12, 8, 0, tzinfo=UTC)
        self.units(c, [("%032x" % (i + 1), base + datetime.timedelta(minutes=i), "bench-1", "/dev/ttyUSB0", None,
                        "verified" if i % 3 else "no answer", 0 if i % 3 else 4) for i in range(20)])
        d = self.dashboard(c)
        for query, limit in (("", 50), ("?limit=2", 2), ("?limit=5000", 1000)):
            with self.subTest(query=query):
                status, answer = d.api("/api/failures" + query)
                self.assertEqual(status, 200, answer)
                want = c.query("SELECT record_id FROM units WHERE exit_code <> 0 ORDER BY time DESC LIMIT %d" % limit)
                self.assertEqual([f["record_id"] for f in answer["failures"]], want)
                self.assertTrue(all(f["outcome"] == "no answer" and f["exit_code"] == 4 for f in answer["failures"]))
        self.assertEqual(sorted(answer["failures"][0]), sorted(["time", "host", "port", "port_by_id", "usb_serial",
                                                                "unit", "outcome", "exit_code", "message",
                                                                "record_id"]))

    def test_yield_by_bench_and_hour(self):
        c = self.cluster()
        hour = datetime.datetime.now(UTC).replace(minute=0, second=0, microsecond=0)
        rows = []
        # (hours before the current one, host, good, not); none 2 hours back on bench-a. A QA
        # station's checks count as its good units when they hold the image.
        for back, host, good, bad in ((0, "bench-a", 2, 1), (1, "bench-a", 1, 0), (3, "bench-a", 4, 4),
                                      (30, "bench-a", 5, 0), (1, "bench-b", 0, 2), (200, "bench-b", 1, 0),
                                      (2, "qa-1", 3, 1)):
            outcomes = ("holds the image", "differs") if host.startswith("qa") else ("verified", "verify failed")
            for k in range(good + bad):
                t = hour - datetime.timedelta(hours=back) + datetime.timedelta(seconds=k)
                rows.append(("%032x" % (len(rows) + 1), t, host, "/dev/ttyUSB0", None,
                             outcomes[0] if k < good else outcomes[1], 0 if k < good else 1))
        self.units(c, rows)
        d = self.dashboard(c)
        for query, hours in (("", 24), ("?hours=1", 1), ("?hours=4", 4), ("?hours=168", 168)):
            with self.subTest(query=query):
                for _ in range(2):  # once more if the hour turned meanwhile
                    before = datetime.datetime.now(UTC).replace(minute=0, second=0, microsecond=0)
                    status, answer = d.api("/api/yield" + query)
                    if datetime.datetime.now(UTC).replace(minute=0, second=0, microsecond=0) == before:
                        break
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["hours"], hours)
                first = before - datetime.timedelta(hours=hours - 1)
                want = c.query(
                    "SELECT host, to_char(date_trunc('hour', time AT TIME ZONE 'UTC'), "
                    "'YYYY-MM-DD\"T\"HH24:00:00\"Z\"'), count(*), count(*) FILTER (WHERE outcome IN "
                    "('verified', 'holds the image')) FROM units WHERE time >= '%s' GROUP BY 1, 2 ORDER BY 1, 2"
                    % first.isoformat())
                got = ["%s|%s|%d|%d" % (b["host"], h["hour"], h["units"], h["verified"])
                       for b in answer["benches"] for h in b["hours"]]
                self.assertEqual(got, want)
                self.assertTrue(all(b["hours"] for b in answer["benches"]))
        status, answer = d.api("/api/yield?hours=4")
        self.assertEqual([(b["host"], [(h["units"], h["verified"]) for h in b["hours"]]) for b in answer["benches"]],
                         [("bench-a", [(8, 4), (1, 1), (3, 2)]), ("bench-b", [(2, 0)]), ("qa-1", [(4, 3)])])

    def test_refusals(self):
        c = self.cluster()
        self.units(c, [("%032x" % 1, datetime.datetime.now(UTC), "bench-1", "/dev/ttyUSB0", None, "verified", 0)])
        d = self.dashboard(c)
        long_text = "b" * 201
        cases = [
            # (path, the parameter the one-line error names)
            ("/api/units?limit=0", "limit"),
            ("/api/units?limit=-5", "limit"),
            ("/api/units?limit=%2B5", "limit"),
            ("/api/units?limit=abc", "limit"),
            ("/api/units?limit=1.5", "limit"),
            ("/api/units?limit=1e3", "limit"),
            ("/api/units?limit=10%3BDROP%20TABLE%20units", "limit"),
            ("/api/units?limit=1&limit=2", "limit"),
            ("/api/units?since=yesterday", "since"),
            ("/api/units?since=2026-13-01", "since"),
            ("/api/units?since=2026-02-30", "since"),
            ("/api/units?since=2026-12-10T24:00", "since"),
            ("/api/units?since=2026-12-10T10:61", "since"),
            ("/api/units?since=2026-12-10T10:00:00%2B15:00", "since"),
            ("/api/units?since=2026-12-10T10:00:00X", "since"),
            ("/api/units?since=2026-12-10T10:00:00%2B01:", "since"),
            ("/api/units?since=1899-12-31", "since"),
            ("/api/units?since=2026-12-10%27%20OR%201%3D1", "since"),
            ("/api/units?until=2026-12-10T10:00:00.1234567890Z", "until"),
            ("/api/units?until=20261210", "until"),
            ("/api/units?host=" + long_text, "host"),
            ("/api/units?usb_serial=" + long_text, "usb_serial"),
            ("/api/units?host=a%00b", "host"),
            ("/api/units?host=a%0Ab", "host"),
            ("/api/units?host=%FF%FE", "host"),
            ("/api/units?hours=24", "hours"),
            ("/api/units?HOST=bench-1", "HOST"),
            ("/api/units?" + "x" * 300 + "=1", "xxxx"),
            ("/api/failures?limit=0", "limit"),
            ("/api/failures?limit=many", "limit"),
            ("/api/failures?host=bench-1", "host"),
            ("/api/yield?hours=0", "hours"),
            ("/api/yield?hours=169", "hours"),
            ("/api/yield?hours=-1", "hours"),
            ("/api/yield?hours=24h", "hours"),
            ("/api/yield?hours=99999999999999999999", "hours"),
            ("/api/yield?hours=24%20OR%201%3D1", "hours"),
            ("/api/yield?since=2026-12-10", "since"),
            ("/api/fixtures?host=bench-1", "host"),
            ("/api/units?unit_serial=" + long_text, "unit_serial"),
            ("/api/units?unit_serial=a%00b", "unit_serial"),
            ("/api/units?unit_serial=a%09b", "unit_serial"),
            ("/api/units?unit_serial=%C3", "unit_serial"),
            ("/api/units?unit_serial=a&unit_serial=b", "unit_serial"),
            ("/api/serials?serial=" + long_text, "serial"),
            ("/api/serials?serial=a%00b", "serial"),
            ("/api/serials?serial=a%0Db", "serial"),
            ("/api/serials?serial=a&serial=b", "serial"),
            ("/api/serials?unit_serial=a", "unit_serial"),
        ]
        for path, names in cases:
            with self.subTest(path=path):
                status, headers, body = d.get(path)
                self.assertEqual(status, 400, body)
                self.assertEqual(headers.get("Content-Type"), "application/json; charset=utf-8")
                answer = json.loads(body)
                self.assertEqual(list(answer), ["error"])
                self.assertIn(names, answer["error"])
                self.assertNotIn("\n", answer["error"])
                self.assertLess(len(answer["error"]), 300)
                self.assertNotRegex(answer["error"], r"(?i)select|sqlstate|syntax")
        self.assertEqual(c.count(), 1)
        status, answer = d.api("/api/nothing")
        self.assertEqual(status, 404)
        self.assertIn("/api/fixtures", answer["error"])
        self.assertNoSecret(d.output())

    # ---- the page

    def test_page_and_its_files(self):
        c = self.cluster()
        d = self.dashboard(c)
        page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dashboard", "page")
        files = sorted(os.path.relpath(os.path.join(root, f), page).replace(os.sep, "/")
                       for root, _, names in os.walk(page) for f in names)
        self.assertIn("index.html", files)
        with open(os.path.join(page, "index.html"), "rb") as f:
            index = f.read()
        status, headers, body = d.get("/")
        self.assertEqual((status, body), (200, index))
        self.assertEqual(headers.get("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(headers.get("Content-Security-Policy"), "default-src 'self'")
        self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")
        types = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png",
                 ".json": "application/json; charset=utf-8"}
        for name in files:  # every file of the page, byte for byte, at /static/<its path>
            with self.subTest(name=name):
                with open(os.path.join(page, name), "rb") as f:
                    want = f.read()
                status, headers, body = d.get("/static/" + urllib.parse.quote(name))
                self.assertEqual((status, body), (200, want))
                ext = os.path.splitext(name)[1]
                if ext in types:
                    self.assertEqual(headers.get("Content-Type"), types[ext])
                self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")
        for path in ("/static/", "/static/nothing.js", "/static/../api/fixtures", "/static/%2e%2e/CMakeLists.txt",
                     "/index.html", "/etc/passwd"):
            with self.subTest(path=path):
                status, headers, body = d.get(path)
                self.assertEqual(status, 404, body)
                self.assertEqual(headers.get("Content-Security-Policy"), "default-src 'self'")

    # ---- the database: read-only, gone and back, secrets kept

    def test_the_connection_cannot_write_and_no_endpoint_writes(self):
        c = self.cluster()
        self.units(c, [("%032x" % 1, datetime.datetime.now(UTC), "bench-1", "/dev/ttyUSB0", None, "verified", 0)])
        for sql in ("INSERT INTO units (record_id, time, host, port, outcome, exit_code, schema, line) VALUES "
                    "('%032x', now(), 'h', 'p', 'verified', 0, 1, '{}')" % 2, "DELETE FROM units",
                    "CREATE TABLE intruder (x integer)"):
            with self.subTest(sql=sql):
                probe = subprocess.run([PROBE, c.connection(), sql], stdout=subprocess.PIPE, text=True)
                self.assertEqual(probe.returncode, 1, probe.stdout)
                self.assertIn("read-only transaction", probe.stdout)
                self.assertIn("25006", probe.stdout)
        self.assertEqual(c.count(), 1)
        probe = subprocess.run([PROBE, c.connection(), "SELECT 1"], stdout=subprocess.PIPE, text=True)
        self.assertEqual((probe.returncode, probe.stdout), (0, "ran\n"))
        # Every endpoint, and the database's count of writes is what it was.
        writes = ("SELECT coalesce(sum(n_tup_ins + n_tup_upd + n_tup_del), 0) FROM pg_stat_user_tables")
        before = c.query(writes)
        d = self.dashboard(c)
        for path in ("/api/fixtures", "/api/units", "/api/units?host=bench-1", "/api/yield", "/api/failures", "/"):
            self.assertEqual(d.get(path)[0], 200, path)
        self.assertEqual(c.query(writes), before)
        self.assertEqual(c.count(), 1)

    def test_database_stopped_and_started_again(self):
        c = self.cluster()
        self.fixture(c, "bench-1", "/dev/ttyUSB0", "waiting")
        d = self.dashboard(c)
        d.wait_line("database connected")
        self.assertEqual(d.api("/api/fixtures")[0], 200)
        c.stop_immediately()
        status, answer = d.api("/api/fixtures")
        self.assertEqual(status, 503, answer)
        self.assertRegex(answer["unreachable_since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(answer, {"error": "database unreachable since " + answer["unreachable_since"],
                                  "unreachable_since": answer["unreachable_since"]})
        d.wait_line("database unreachable since " + answer["unreachable_since"])
        for path in ("/api/units", "/api/yield", "/api/failures", "/api/fixtures"):
            self.assertEqual(d.api(path), (503, answer), path)  # the time it went down, kept
        self.assertEqual(d.get("/")[0], 200)  # the page itself does not need the database
        c.start()
        deadline = time.monotonic() + 60
        while True:
            status, answer = d.api("/api/fixtures")
            if status == 200 or time.monotonic() > deadline:
                break
            self.assertEqual(status, 503, answer)
            time.sleep(0.2)
        self.assertEqual(status, 200, answer)
        self.assertEqual([b["host"] for b in answer["benches"]], ["bench-1"])
        d.wait_line("database reachable again")
        self.assertIsNone(d.proc.poll())
        self.assertNoSecret(d.output())

    def test_connection_string_and_password_never_shown(self):
        c = self.cluster()
        cases = [
            # (how the connection is given, what the dashboard then answers)
            ("a wrong password", ["--database", c.connection(password="wrong-" + db.PASSWORD)], None, 503),
            ("the environment", [], {"FIRMWARE_UPDATE_DATABASE": c.connection()}, 200),
            ("no such driver", ["--database", c.connection(driver="No Such Driver")], None, 503),
        ]
        for name, args, env, status in cases:
            with self.subTest(name):
                d = Dashboard(*args, env=dict(os.environ, **(env or {})))
                self.dashboards.append(d)
                got, headers, body = d.get("/api/fixtures")
                self.assertEqual(got, status, body)
                self.assertEqual(d.stop(), 0)
                self.assertNoSecret(body.decode() + str(headers) + d.output())
                if status == 503:
                    self.assertRegex(d.output(), "database unreachable since .*: .+")
        # The environment's connection is not on the command line ps shows.
        d = Dashboard(env=dict(os.environ, FIRMWARE_UPDATE_DATABASE=c.connection()))
        self.dashboards.append(d)
        with open("/proc/%d/cmdline" % d.proc.pid, "rb") as f:
            self.assertNoSecret(f.read().decode())

    # ---- the command line

    def test_command_line_refusals(self):
        c = self.cluster()
        connection = c.connection()
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            busy = taken.getsockname()[1]
            cases = [
                # (arguments, exit code, what the one line says)
                (["--listen", "127.0.0.1:%d" % busy], 1, "cannot listen on 127.0.0.1:%d: Address already in use" % busy),
                (["--listen", "192.0.2.1:8080"], 1, "cannot listen on 192.0.2.1:8080: "),
                (["--listen", "127.0.0.1"], 2, "--listen takes ADDRESS:PORT"),
                (["--listen", "127.0.0.1:65536"], 2, "--listen: the port must be"),
                (["--listen", "127.0.0.1:http"], 2, "--listen: the port must be"),
                (["--listen", "127.0.0.1:-1"], 2, "--listen: the port must be"),
                (["--listen", "plant.example:8080"], 2, "--listen: 'plant.example' is not an IPv4 address"),
                (["--listen", "300.1.1.1:8080"], 2, "--listen: '300.1.1.1' is not an IPv4 address"),
                (["--listen", ":8080"], 2, "--listen: give the address"),
                (["--listen", "::1:8080"], 2, "--listen: '::1' is not an IPv4 address"),
                (["--listen"], 2, "--listen needs a value"),
                (["--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"], 2, "--listen is given twice"),
                (["--port", "80"], 2, "unknown option '--port'"),
                (["--answer-deadline", "0.05"], 2, "--answer-deadline takes seconds from 0.1 to 60"),
                (["--answer-deadline", "61"], 2, "--answer-deadline takes seconds from 0.1 to 60"),
                (["--answer-deadline", "-1"], 2, "--answer-deadline takes seconds from 0.1 to 60"),
                (["--answer-deadline", "1e1"], 2, "--answer-deadline takes seconds from 0.1 to 60"),
                (["--answer-deadline", "nan"], 2, "--answer-deadline takes seconds from 0.1 to 60"),
                (["--answer-deadline"], 2, "--answer-deadline needs a value"),
                (["extra"], 2, "unexpected argument"),
            ]
            for args, code, says in cases:
                with self.subTest(args=args):
                    run = subprocess.run([PROGRAM, "--database", connection] + args, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, timeout=60)
                    self.assertEqual(run.returncode, code, run)
                    self.assertTrue(run.stderr.startswith("firmware-update-dashboard: " + says), run.stderr)
                    self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                    self.assertNoSecret(run.stderr + run.stdout)
        env = dict(os.environ)
        env.pop("FIRMWARE_UPDATE_DATABASE", None)
        for args, says in (([], "no database"), (["--database", "Pwd=" + db.PASSWORD + ";oops"], "--database is not a connection string"),
                           (["--database", "Pwd={" + db.PASSWORD], "--database is not a connection string"),
                           (["--database"], "--database needs a value")):
            with self.subTest(args=args):
                run = subprocess.run([PROGRAM] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env, timeout=60)
                self.assertEqual(run.returncode, 2, run)
                self.assertTrue(run.stderr.startswith("firmware-update-dashboard: " + says), run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertNotIn(db.PASSWORD, run.stderr + run.stdout)
        run = subprocess.run([PROGRAM, "--version"], stdout=subprocess.PIPE, text=True)
        self.assertEqual(run.returncode, 0)
        self.assertRegex(run.stdout, r"^firmware-update-dashboard \d+\.\d+\.\d+\n$")
        run = subprocess.run([PROGRAM, "--help"], stdout=subprocess.PIPE, text=True)
        self.assertEqual(run.returncode, 0)
        self.assertIn("--listen ADDRESS:PORT", run.stdout)

    # ---- two benches with one host name

    def test_two_benches_with_one_host_name_are_told_apart(self):
        """Two machines named bench (and a record of bench from before machine ids): a bench each
        in /api/fixtures, named with the start of its machine id, with its own ports and units;
        a host name of one machine keeps its plain name. A database not yet upgraded answers by
        host, and once a sender (here schema.sql) upgrades it the same dashboard tells them apart."""
        today = datetime.datetime.now().astimezone()
        first, second = "aaaaaaaa11112222333344445555666f", "bbbbbbbb-1111-2222-3333-444455556666"
        for upgraded in (True, False):
            with self.subTest(upgraded=upgraded):
                c = db.Cluster(schema=upgraded)
                self.clusters.append(c)
                if not upgraded:
                    c.query(db.DatabaseTest.OLD_TABLES + "; DELETE FROM units")
                    c.query("INSERT INTO fixtures (host, port, state, unit, changed, heard) VALUES "
                            "('bench', '/dev/ttyUSB0', 'waiting', 0, now(), now())")
                    d = self.dashboard(c)
                    status, answer = d.api("/api/fixtures")
                    self.assertEqual(status, 200, answer)
                    self.assertEqual([(b["host"], b["machine_id"], b["name"]) for b in answer["benches"]],
                                     [("bench", None, "bench")])
                    c.psql_file(db.SCHEMA)
                    c.query("UPDATE fixtures SET machine_id = '%s'" % first)
                self.units(c, [("%032x" % 1, today, "bench", "/dev/ttyUSB0", None, "verified", 0)])
                c.query("UPDATE units SET machine_id = NULL")  # a record from before machine ids
                self.units(c, [("%032x" % (i + 2), today, "bench", "/dev/ttyUSB0", None, "verified", 0)
                               for i in range(3)] + [("%032x" % 9, today, "other", "/dev/ttyUSB0", None, "verified", 0)])
                c.query("UPDATE units SET machine_id = CASE WHEN record_id <= '%032x' THEN '%s' ELSE '%s' END "
                        "WHERE host = 'bench' AND record_id > '%032x'" % (3, first, second, 1))
                c.query("INSERT INTO fixtures (host, machine_id, port, state, unit, changed, heard) VALUES " +
                        ", ".join("('%s', '%s', '/dev/ttyUSB0', 'waiting', 0, now(), now())" % row for row in
                                  ([] if not upgraded else [("bench", first)]) + [("bench", second), ("other", "")]))
                d = self.dashboard(c) if upgraded else d
                status, answer = d.api("/api/fixtures")
                self.assertEqual(status, 200, answer)
                self.assertEqual([(b["host"], b["machine_id"], b["name"], b["units_today"],
                                   [f["port"] for f in b["fixtures"]]) for b in answer["benches"]],
                                 [("bench", None, "bench (no machine id)", 1, []),
                                  ("bench", first, "bench (aaaaaaaa)", 2, ["/dev/ttyUSB0"]),
                                  ("bench", second, "bench (bbbbbbbb)", 1, ["/dev/ttyUSB0"]),
                                  ("other", None, "other", 1, ["/dev/ttyUSB0"])])
                self.assertEqual([f["units_today"] for b in answer["benches"] for f in b["fixtures"]], [2, 1, 1])

    def test_a_mistyped_driver_is_named_at_the_start_with_the_installed_ones(self):
        """The dashboard once said "listening" and answered 503 for ever, without the cause."""
        c = self.cluster()
        d = Dashboard("--database", c.connection(driver="PostgreSQL"))
        self.dashboards.append(d)
        d.wait_line(re.escape("database unreachable since ") + r".*: no ODBC driver 'PostgreSQL' is installed "
                    r"\(installed: .*PostgreSQL Unicode.*; Debian's package odbc-postgresql brings PostgreSQL Unicode\)")
        got, headers, body = d.get("/api/fixtures")
        self.assertEqual(got, 503, body)
        self.assertEqual(d.stop(), 0)
        self.assertNoSecret(d.output())

    # ---- a hostile network and a hung database

    @staticmethod
    def responses(got):
        """The status of each whole response in `got`, in order."""
        statuses = []
        while b"\r\n\r\n" in got:
            head, rest = got.split(b"\r\n\r\n", 1)
            length = re.search(rb"\r\nContent-Length: *(\d+)", head, re.I)
            length = int(length.group(1)) if length else 0
            if len(rest) < length:
                break
            statuses.append(int(head.split(b" ", 2)[1]))
            got = rest[length:]
        return statuses

    def raw(self, d, chunks, seconds=30):
        """Sends the byte chunks on one connection from a thread of its own (stopping where the
        server closes it) while reading the answers until the server closes the connection (a
        connection left open fails on the time-out): (each whole answer's status, the bytes)."""
        with socket.create_connection(("127.0.0.1", d.port), timeout=seconds) as s:
            def send():
                try:
                    for chunk in chunks:
                        s.sendall(chunk)
                except OSError:
                    pass
            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            got = b""
            try:
                while len(got) < 64 * 1024 * 1024:
                    part = s.recv(65536)
                    if not part:
                        break
                    got += part
            except ConnectionResetError:
                pass
            s.shutdown(socket.SHUT_RDWR)
        sender.join(seconds)
        return self.responses(got), got

    def memory_kb(self, d):
        with open("/proc/%d/status" % d.proc.pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])

    def test_hostile_requests_are_refused_within_bounded_memory(self):
        """Each request that once took the server's memory or a worker (a huge head, a body,
        thousands of ranges, a rebound host name) is refused or answered plainly, and the
        server's peak memory stays under 100 MB."""
        c = self.cluster()
        d = self.dashboard(c, "--allow-host", "dashboard.plant.example")
        d.wait_line("database connected")
        chart = os.path.getsize(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dashboard",
                                             "page", "vendor", "chart.umd.js"))
        head = b"GET /static/style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        megabyte = b"X-Filler: " + b"a" * 1000 + b"\r\n"
        cases = [
            # (what it is, the bytes sent, the statuses expected)
            ("a 20 KB request line", [b"GET /api/units?host=" + b"a" * 20000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"],
             [414]),
            ("10,000 headers", [head + b"".join(b"X-%d: 1\r\n" % i for i in range(10000)) + b"\r\n"], [431]),
            ("a 100 MB header block", [head] + [megabyte * 1000] * 100, [431]),
            ("a 100 MB body by Content-Length", [b"POST /api/fixtures HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                 b"Content-Length: 104857600\r\n\r\n"] + [b"x" * 1048576] * 100,
             [413]),
            ("a chunked body", [b"POST /api/fixtures HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"]
             + [b"100000\r\n" + b"x" * 1048576 + b"\r\n"] * 100, [413]),
            ("a GET with a body", [b"GET /api/fixtures HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"],
             [413]),
            ("another method", [b"DELETE /api/fixtures HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"],
             [405]),
            ("a rebound host name", [b"GET /api/fixtures HTTP/1.1\r\nHost: attacker.example:%d\r\n"
                                     b"Connection: close\r\n\r\n" % d.port], [421]),
            ("an allowed host name", [b"GET /api/fixtures HTTP/1.1\r\nHost: Dashboard.Plant.Example:%d\r\n"
                                      b"Connection: close\r\n\r\n" % d.port], [200]),
            # The first answered, then the connection closed: never an answer to the wrong request.
            ("two pipelined requests", [b"GET /api/fixtures HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                        b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"],
             [200]),
        ]
        for name, chunks, statuses in cases:
            with self.subTest(name):
                got, _ = self.raw(d, chunks)
                self.assertEqual(got, statuses)
        # 2,700 ranges: the whole file, once, never a multipart answer built in memory; four at once.
        ranges = b"GET /static/vendor/chart.umd.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" \
                 b"Range: bytes=" + b",".join([b"0-"] * 2700) + b"\r\n\r\n"
        answers = [None] * 4
        threads = [threading.Thread(target=lambda i=i: answers.__setitem__(i, self.raw(d, [ranges])))
                   for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for got, body in answers:
            self.assertEqual(got, [200])
            self.assertEqual(len(body.split(b"\r\n\r\n", 1)[1]), chart)
        rss, peak = self.memory_kb(d)
        self.assertLess(peak, 100 * 1024, "peak memory %d kB" % peak)
        self.assertEqual(d.get("/static/style.css")[0], 200)

    def test_a_hung_database_leaves_answers_quick_and_says_so(self):
        """A database server stopped (SIGSTOP) mid-way: /api/fixtures answers within 2 s from its
        snapshot, saying since when the database does not answer, a search is 503, the page's
        files come at once; after SIGCONT the answers are fresh again."""
        c = self.cluster()
        self.fixture(c, "bench-1", "/dev/ttyUSB0", "waiting")
        d = self.dashboard(c, "--answer-deadline", "1.5")
        d.wait_line("database connected")
        # A loaded machine's first queries may overrun 1.5 s themselves: the hang starts once an
        # answer came fresh from the database.
        fresh = []
        db.wait_for(lambda: fresh.append(d.api("/api/fixtures")) or
                 (fresh[-1][0] == 200 and fresh[-1][1].get("stale_since", "") is None), 60, "a fresh answer")
        self.assertLess(fresh[-1][1]["age_s"], 5)
        db.signal_server(c, signal.SIGSTOP)
        try:
            for path in ("/api/fixtures", "/static/style.css", "/api/units", "/api/fixtures"):
                start = time.monotonic()
                status, headers, body = d.get(path)
                # 1.5 s and the answer's way: 2 s on an idle machine, more room on a loaded one.
                self.assertLess(time.monotonic() - start, 4.0, path)
                if path == "/static/style.css":
                    self.assertEqual(status, 200)
                elif path == "/api/units":
                    self.assertEqual(status, 503, body)
                    self.assertIn(b"database not answering since", body)
            answer = json.loads(body)
            self.assertEqual(status, 200, answer)
            self.assertEqual([b["host"] for b in answer["benches"]], ["bench-1"])
            self.assertRegex(answer["stale_since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertEqual(answer["warning"], "database not answering since " + answer["stale_since"])
        finally:
            db.signal_server(c, signal.SIGCONT)
        d.wait_line("database answering again", 60)
        self.fixture(c, "bench-2", "/dev/ttyUSB0", "waiting")
        status, answer = d.api("/api/fixtures")
        self.assertEqual((status, answer["stale_since"]), (200, None))
        self.assertEqual([b["host"] for b in answer["benches"]], ["bench-1", "bench-2"])

    def test_a_new_viewer_is_answered_beside_50_pollers_and_50_slow_connections(self):
        """50 keep-alive pollers and 50 connections that send their head a byte at a time once
        held every worker: a fresh client's page, file and API are still answered."""
        c = self.cluster()
        d = self.dashboard(c)
        d.wait_line("database connected")
        stop = threading.Event()

        def poll():
            with socket.create_connection(("127.0.0.1", d.port), timeout=30) as s:
                for _ in range(1000):
                    if stop.is_set():
                        return
                    s.sendall(b"GET /api/fixtures HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    got = b""
                    while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < int(
                            re.search(rb"Content-Length: (\d+)", got, re.I).group(1) if re.search(
                                rb"Content-Length: (\d+)", got, re.I) else b"0"):
                        part = s.recv(65536)
                        if not part:
                            return
                        got += part

        def dribble():
            with socket.create_connection(("127.0.0.1", d.port), timeout=30) as s:
                for byte in b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 1000:
                    if stop.wait(0.5):
                        return
                    try:
                        s.sendall(bytes([byte]))
                    except OSError:
                        return

        clients = [threading.Thread(target=poll) for _ in range(50)] + [threading.Thread(target=dribble)
                                                                       for _ in range(50)]
        for t in clients:
            t.start()
        try:
            for path in ("/", "/static/app.js", "/api/fixtures", "/api/failures", "/api/units?limit=5") * 3:
                with self.subTest(path):
                    self.assertEqual(d.get(path)[0], 200)  # answered
        finally:
            stop.set()
            for t in clients:
                t.join(60)

    def test_host_names_answered_and_refused(self):
        """Only a Host that is an address, localhost or an --allow-host name is answered: a page
        served from another name (DNS rebinding) gets 421; bad --allow-host values are refused."""
        c = self.cluster()
        d = self.dashboard(c, "--allow-host", "line.example", "--allow-host=other.example")
        cases = [
            ("127.0.0.1:%d" % d.port, 200), ("127.0.0.1", 200), ("localhost:%d" % d.port, 200), ("LOCALHOST", 200),
            ("[::1]:%d" % d.port, 200), ("line.example", 200), ("other.example:80", 200),
            ("127.0.0.1.attacker.example", 421), ("attacker.example", 421), ("line.example.attacker.example", 421),
            ("127.0.0.1:http", 421), ("127.0.0.1:", 421), ("[::1", 421), ("", 421),
        ]
        for host, status in cases:
            with self.subTest(host):
                got, _ = self.raw(d, [b"GET /api/fixtures HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                                      % host.encode()])
                self.assertEqual(got, [status])
        for value, says in (("", "--allow-host takes a host name"), ("a/b", "--allow-host takes a host name"),
                            ("x" * 254, "--allow-host takes a host name")):
            with self.subTest(value=value[:20]):
                run = subprocess.run([PROGRAM, "--database", c.connection(), "--allow-host", value],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(run.returncode, 2)
                self.assertIn(says, run.stderr)
        run = subprocess.run([PROGRAM, "--database", c.connection()] + ["--allow-host", "a.example"] * 9,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(run.returncode, 2)
        self.assertIn("--allow-host is given more than 8 times", run.stderr)


    def test_units_found_by_their_own_id(self):
        """?unit_id= finds every record of one unit, typed in either case, and nothing of a
        unit without an ID; a value that is not text it takes is refused."""
        c = self.cluster()
        base = datetime.datetime(2026, 12, 10, 8, 0, tzinfo=UTC)
        self.units(c, [("%032x" % (i + 1), base + datetime.timedelta(minutes=i), "bench", "/dev/ttyUSB0", None,
                        "verified", 0) for i in range(4)])
        c.query("UPDATE units SET unit_id = CASE WHEN unit IN (1, 3) THEN '0a1b2c3d4e5f60718293a4b5' "
                "WHEN unit = 2 THEN '00000000000000000000ffff' END")
        d = self.dashboard(c)
        for query, want in (("0a1b2c3d4e5f60718293a4b5", ["%032x" % 3, "%032x" % 1]),
                            ("0A1B2C3D4E5F60718293A4B5", ["%032x" % 3, "%032x" % 1]),
                            ("00000000000000000000ffff", ["%032x" % 2]), ("ffff", [])):
            with self.subTest(query):
                status, answer = d.api("/api/units?unit_id=" + query)
                self.assertEqual(status, 200, answer)
                self.assertEqual([u["record_id"] for u in answer["units"]], want)
        status, answer = d.api("/api/units?unit_id=a%00b")
        self.assertEqual(status, 400, answer)


    def test_counts_from_the_hourly_counts_answer_as_the_units_do(self):
        """Catches counts read from unit_hours that differ from the units', around a local midnight
        that is no whole UTC hour (Asia/Kolkata) too: the answers equal those of a dashboard whose
        user may not read unit_hours (it counts the units themselves), and equal SQL over the
        units; and a count changed in unit_hours alone shows (the page reads them)."""
        c = self.cluster()
        c.query("CREATE ROLE plain LOGIN PASSWORD '%s'; GRANT SELECT ON units, fixtures TO plain" % db.PASSWORD)
        rng = random.Random(32)
        now = datetime.datetime.now(UTC)
        kolkata = now.astimezone(zoneinfo.ZoneInfo("Asia/Kolkata")).replace(hour=0, minute=0, second=0,
                                                                            microsecond=0)
        times = [now - datetime.timedelta(seconds=rng.randrange(50 * 3600)) for _ in range(150)]
        times += [kolkata + datetime.timedelta(minutes=m) for m in (-31, -29, -1, 0, 1, 29, 31)]
        rows = [("%032x" % (i + 1), t, rng.choice(["bench-1", "bench-2"]), rng.choice(["/dev/ttyUSB0", "COM3"]),
                 None, outcome, 0 if outcome == "verified" else 3)
                for i, (t, outcome) in enumerate((t, rng.choice(["verified", "verified", "verify failed"]))
                                                 for t in times if t <= now)]
        self.units(c, rows)
        c.query("UPDATE units SET machine_id = 'aaaa1111' WHERE record_id <= '%032x'" % 40)
        self.fixture(c, "bench-1", "/dev/ttyUSB0", "waiting")
        self.fixture(c, "bench-2", "COM3", "waiting")

        def answers(d):
            for _ in range(3):  # once more if the hour turned meanwhile
                before = datetime.datetime.now(UTC).replace(minute=0, second=0, microsecond=0)
                got = []
                for path in ("/api/fixtures", "/api/yield?hours=48", "/api/yield?hours=1"):
                    status, answer = d.api(path)
                    self.assertEqual(status, 200, answer)
                    answer.pop("now", None)
                    got.append(answer)
                if datetime.datetime.now(UTC).replace(minute=0, second=0, microsecond=0) == before:
                    return got
            self.fail("the hour kept turning")

        for zone in ("UTC", "Asia/Kolkata"):
            with self.subTest(zone=zone):
                env = dict(os.environ, TZ=zone)
                hourly = self.dashboard(c, env=env)
                plain = Dashboard("--database", c.connection(user="plain"), env=env)
                self.dashboards.append(plain)
                got = answers(hourly)
                self.assertEqual(got, answers(plain))
                midnight = now.astimezone(zoneinfo.ZoneInfo(zone)).replace(hour=0, minute=0, second=0, microsecond=0)
                for bench in got[0]["benches"]:
                    self.assertEqual(bench["units_today"], int(c.query(
                        "SELECT count(*) FROM units WHERE host = '%s' AND coalesce(machine_id, '') = '%s' AND "
                        "time >= '%s'" % (bench["host"], bench["machine_id"] or "", midnight.isoformat()))[0]), bench)
        c.query("INSERT INTO unit_hours VALUES (date_trunc('hour', now() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', "
                "'bench-3', '', 'COM1', 'verified', 10)")
        hourly, plain = answers(hourly), answers(plain)
        self.assertEqual([b["host"] for b in hourly[2]["benches"]][-1], "bench-3")
        self.assertNotIn("bench-3", [b["host"] for b in plain[2]["benches"]])

    def test_units_carry_their_own_id_and_identity(self):
        """Catches a unit's ID or identity left out of /api/units, written unescaped, or a null
        read as text; a search by ID in any letter case finding another unit; and a database not
        yet upgraded to unit IDs failing its searches instead of answering null."""
        c = self.cluster()
        base = datetime.datetime(2026, 12, 10, 8, 0, tzinfo=UTC)
        self.units(c, [("%032x" % (i + 1), base + datetime.timedelta(minutes=i), "bench", "/dev/ttyUSB0", None,
                        "verified", 0) for i in range(4)])
        marked = '<img src=x onerror="a()">\\ \t'
        c.query("UPDATE units SET unit_id = CASE unit WHEN 1 THEN '0a1b2c3d4e5f60718293a4b5' "
                "WHEN 2 THEN '0a1b2c3d4e5f60718293a4b6' WHEN 3 THEN %s END, "
                "identity = CASE unit WHEN 1 THEN 'unconfirmed' WHEN 2 THEN 'confirmed' WHEN 3 THEN 'confirmed' END"
                % ("E'" + marked.replace("\\", "\\\\").replace("'", "''") + "'"))
        d = self.dashboard(c)
        status, answer = d.api("/api/units")
        self.assertEqual(status, 200, answer)
        self.assertEqual([(u["record_id"], u["unit_id"], u["identity"]) for u in answer["units"]],
                         [("%032x" % 4, None, None), ("%032x" % 3, marked, "confirmed"),
                          ("%032x" % 2, "0a1b2c3d4e5f60718293a4b6", "confirmed"),
                          ("%032x" % 1, "0a1b2c3d4e5f60718293a4b5", "unconfirmed")])
        for query, want in (("0a1b2c3d4e5f60718293a4b5", ["%032x" % 1]), ("0A1B2C3D4E5F60718293A4B6", ["%032x" % 2]),
                            ("0a1B2c3D4e5F60718293A4b5", ["%032x" % 1]), ("0a1b2c3d4e5f60718293a4b", [])):
            with self.subTest(query):
                status, answer = d.api("/api/units?unit_id=" + query)
                self.assertEqual(status, 200, answer)
                self.assertEqual([(u["record_id"], u["unit_id"]) for u in answer["units"]],
                                 [(r, "0a1b2c3d4e5f60718293a4b" + ("5" if r == "%032x" % 1 else "6")) for r in want])
        old = db.Cluster(schema=False)
        self.clusters.append(old)
        old.query(db.DatabaseTest.OLD_TABLES)
        d = self.dashboard(old)
        for path, key, want in (("/api/units", "units", [("%032x" % 1, None, None)]),
                                ("/api/units?unit_id=0a1b", "units", []), ("/api/failures", "failures", [])):
            with self.subTest(path):
                status, answer = d.api(path)
                self.assertEqual(status, 200, answer)
                self.assertEqual([(u["record_id"], u.get("unit_id"), u.get("identity")) for u in answer[key]], want)

    def test_units_carry_their_serial_and_the_view_flags_a_serial_written_twice(self):
        """Catches a unit's serial left out of /api/units or a null read as text; a search by serial
        that is not exact, or finds another serial's units; a serial written new twice (or carried
        by two units) not flagged, or a unit back for rework (kept) flagged; a view whose rows are
        not the units'; the recent serials written twice missing one or listing an old one; and a
        database without the columns answering 503 instead of null."""
        c = self.cluster()
        now = datetime.datetime.now(UTC).replace(microsecond=0)
        marked = '<b onmouseover="a()">SN\\"x\'</b>'
        rows = [
            # (record id, minutes ago, bench, port, unit_serial, serial, unit_id)
            (1, 120, "bench-1", "/dev/ttyUSB0", "SN-1000", "new", "0a01"),
            (2, 60, "bench-2", "COM3", "SN-1000", "kept", "0a01"),  # back for rework, on another bench
            (3, 50, "bench-1", "/dev/ttyUSB1", "SN-1001", "new", "0b01"),
            (4, 40, "bench-2", "COM3", "SN-1001", "new", "0c01"),  # one number on two units
            (5, 30, "bench-1", "/dev/ttyUSB0", "SN-1002", "spent, unconfirmed", None),
            (6, 20, "bench-1", "/dev/ttyUSB0", None, None, None),
            (7, 10, "bench-1", "/dev/ttyUSB1", marked, "new", "0d01"),
            (8, 4 * 24 * 60, "bench-1", "/dev/ttyUSB0", "SN-0999", "new", None),  # written twice days ago
            (9, 4 * 24 * 60 - 1, "bench-2", "COM3", "SN-0999", "new", None),
            (10, 9, "bench-2", "COM3", "SN-1003", "kept", "0e01"),  # kept on two units: two units, one number
            (11, 8, "bench-2", "COM4", "SN-1003", "kept", "0e02"),
        ]
        rid = lambda n: "%032x" % n  # noqa: E731
        self.units(c, [(rid(n), now - datetime.timedelta(minutes=ago), host, port, None, "verified", 0)
                       for n, ago, host, port, _, _, _ in rows])
        for n, _, _, _, unit_serial, serial, unit_id in rows:
            c.query("UPDATE units SET unit_serial = %s, serial = %s, unit_id = %s WHERE record_id = '%s'" % (tuple(
                "NULL" if v is None else "E'" + v.replace("\\", "\\\\").replace("'", "''") + "'"
                for v in (unit_serial, serial, unit_id)) + (rid(n),)))
        d = self.dashboard(c)
        status, answer = d.api("/api/units")
        self.assertEqual(status, 200, answer)
        by_time = sorted(rows, key=lambda r: r[1])
        self.assertEqual([(u["record_id"], u["unit_serial"], u["serial"]) for u in answer["units"]],
                         [(rid(n), unit_serial, serial) for n, _, _, _, unit_serial, serial, _ in by_time])
        cases = [
            # (the serial asked for, the records found newest first)
            ("SN-1000", [2, 1]),
            ("SN-1001", [4, 3]),
            ("SN-1002", [5]),
            (marked, [7]),
            ("sn-1000", []),  # exact: a serial's case is its own
            ("SN-100", []),  # the start of a serial is not the serial
            ("SN-1000 ", []),
            ("SN-1000' OR '1'='1", []),
        ]
        for serial, want in cases:
            with self.subTest(serial=serial):
                status, answer = d.api("/api/units?unit_serial=" + urllib.parse.quote(serial, safe=""))
                self.assertEqual(status, 200, answer)
                self.assertEqual([u["record_id"] for u in answer["units"]], [rid(n) for n in want])
                self.assertTrue(all(u["unit_serial"] == serial for u in answer["units"]))
        status, answer = d.api("/api/serials?serial=SN-1000")
        self.assertEqual(answer, {"serials": [{
            "serial": "SN-1000", "records": 2, "units": 1, "written_new": 1, "kept": 1, "spent": 0,
            "first": iso(now - datetime.timedelta(minutes=120)), "last": iso(now - datetime.timedelta(minutes=60)),
            "benches": "bench-1, bench-2", "written_twice": False}]})
        # The view, row by row, against SQL over the units written here.
        columns = "serial, records, units, written_new, kept, spent, first, last, benches, written_twice"
        view = c.query("SELECT %s FROM serials ORDER BY serial COLLATE \"C\"" % columns)
        self.assertEqual(view, c.query(
            "SELECT unit_serial, count(*), count(DISTINCT unit_id), sum((serial = 'new')::int), "
            "sum((serial = 'kept')::int), sum((serial = 'spent, unconfirmed')::int), min(time), max(time), "
            "string_agg(DISTINCT host, ', ' ORDER BY host), "
            "sum((serial <> 'kept')::int) > 1 OR count(DISTINCT unit_id) > 1 "
            "FROM units WHERE unit_serial IS NOT NULL GROUP BY unit_serial ORDER BY unit_serial COLLATE \"C\""))
        self.assertEqual([r.split("|")[0] for r in view if r.endswith("|t")], ["SN-0999", "SN-1001", "SN-1003"])
        for serial, twice in (("SN-1000", False), ("SN-1001", True), ("SN-1002", False), ("SN-0999", True),
                              ("SN-1003", True), (marked, False), ("nobody", None)):
            with self.subTest(serial=serial):
                status, answer = d.api("/api/serials?serial=" + urllib.parse.quote(serial, safe=""))
                self.assertEqual(status, 200, answer)
                self.assertEqual([(s["serial"], s["written_twice"]) for s in answer["serials"]],
                                 [] if twice is None else [(serial, twice)])
        # What the page polls: the serials written twice that a bench wrote in the last day.
        status, answer = d.api("/api/serials")
        self.assertEqual(status, 200, answer)
        self.assertEqual((answer["hours"], answer["limit"]), (24, 50))
        self.assertEqual([(s["serial"], s["records"], s["units"], s["written_new"], s["benches"])
                          for s in answer["serials"]],
                         [("SN-1003", 2, 2, 0, "bench-2"), ("SN-1001", 2, 2, 2, "bench-1, bench-2")])
        # A database that has the units' IDs but not yet their serials, nor the view.
        old = self.cluster()
        old.query("DROP VIEW serials; ALTER TABLE units DROP COLUMN unit_serial, DROP COLUMN serial")
        self.units(old, [(rid(1), now, "bench-1", "/dev/ttyUSB0", None, "verified", 0)])
        d = self.dashboard(old)
        for path, key, want in (("/api/units", "units", [(rid(1), None, None)]),
                                ("/api/units?unit_serial=SN-1000", "units", []),
                                ("/api/serials?serial=SN-1000", "serials", []), ("/api/serials", "serials", [])):
            with self.subTest(path):
                status, answer = d.api(path)
                self.assertEqual(status, 200, answer)
                self.assertEqual([(u.get("record_id"), u.get("unit_serial"), u.get("serial")) for u in answer[key]],
                                 want)


def main():
    global PROGRAM, PROBE
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--list", action="store_true", help="print the test names, one a line, and exit")
    p.add_argument("--prefix")
    p.add_argument("--probe")
    args, rest = p.parse_known_args()
    if args.list:
        db.installed.list_cases(sys.modules[__name__])
        return
    if not args.prefix or not args.probe:
        p.error("--prefix and --probe are required")
    prefix = os.path.abspath(args.prefix)
    PROGRAM = os.path.join(prefix, "bin", "firmware-update-dashboard")
    PROBE = os.path.abspath(args.probe)
    db.SCHEMA = os.path.join(prefix, "share", "firmware-update", "schema.sql")
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
