#!/usr/bin/env python3
"""The installed firmware-update with --database against a real PostgreSQL server started here
(initdb and pg_ctl on a free port, as the postgres user when run as root) through unixODBC and
psqlODBC, with devsim playing the units. Each test has a cluster of its own.
  database_tests.py --prefix INSTALLED_PREFIX --devsim DEVSIM [unittest options and test names]
  database_tests.py --list
"""
import datetime
import fcntl
import glob
import hashlib
import json
import os
import pty
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "cli"))
import installed  # noqa: E402
import cli_tests  # noqa: E402 (its serial field and how devsim reports it)
from installed import FLASH_BASE, Device, application, wait_for  # noqa: E402,F401

PREFIX = PROGRAM = DEVSIM = SCHEMA = None  # set by installed.main()
PASSWORD = "bench-secret"


def pg_bin(name):
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name))
    return found[-1] if found else name


def template_data():
    """A data folder made by initdb once for every cluster of the machine's tests (under a lock:
    tests start at once), for each to copy: initdb costs a second of processor time, a copy a
    tenth. Keyed by the server's version and the options it was made with."""
    initdb = pg_bin("initdb")
    options = ["-U", "bench", "--auth=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8"]
    key = "%s %s %s" % (initdb, " ".join(options), PASSWORD)
    base = os.path.join(tempfile.gettempdir(), "plantdb-template-%d-%08x" % (
        os.geteuid(), zlib.crc32(key.encode())))
    data = os.path.join(base, "data")
    as_postgres = os.geteuid() == 0
    with open(base + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(data, "PG_VERSION")):
            shutil.rmtree(base, ignore_errors=True)
            os.makedirs(base)
            os.chmod(base, 0o755)
            password_file = os.path.join(base, "password")
            with open(password_file, "w") as f:
                f.write(PASSWORD + "\n")
            args = [initdb, "-D", data + ".new", "--pwfile=" + password_file] + options
            if as_postgres:
                shutil.chown(base, "postgres", "postgres")
                shutil.chown(password_file, "postgres", "postgres")
                args = ["runuser", "-u", "postgres", "--"] + args
            subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            os.rename(data + ".new", data)
    return data


class Cluster:
    """A PostgreSQL cluster of its own in a temporary folder, listening on 127.0.0.1 with a
    password (scram-sha-256) for the user bench; the table units made from the package's
    schema unless `schema` is false."""

    def __init__(self, schema=True):
        self.dir = tempfile.mkdtemp(prefix="plantdb.")
        os.chmod(self.dir, 0o755)
        self.as_postgres = os.geteuid() == 0
        if self.as_postgres:
            shutil.chown(self.dir, "postgres", "postgres")
        self.data = os.path.join(self.dir, "data")
        # cp -a keeps the owner: the server's user when run as root.
        subprocess.run(["cp", "-a", template_data(), self.data], check=True)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.start()
        if schema:
            self.psql_file(SCHEMA)

    def run(self, *args):
        if self.as_postgres:
            args = ("runuser", "-u", "postgres", "--") + args
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def start(self):
        self.run(pg_bin("pg_ctl"), "-D", self.data, "-l", os.path.join(self.dir, "log"), "-w", "-o",
                 "-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off" % (self.port, self.dir), "start")

    def stop_immediately(self):
        self.run(pg_bin("pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop")

    def destroy(self):
        subprocess.run((("runuser", "-u", "postgres", "--") if self.as_postgres else ()) +
                       (pg_bin("pg_ctl"), "-D", self.data, "-m", "immediate", "stop"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def environment(self):
        env = dict(os.environ, PGHOST="127.0.0.1", PGPORT=str(self.port), PGUSER="bench", PGPASSWORD=PASSWORD,
                   PGDATABASE="postgres")
        return env

    def psql_file(self, path):
        subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", "-f", path], env=self.environment(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def query(self, sql):
        out = subprocess.run(["psql", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql], env=self.environment(), check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout
        return [line for line in out.split("\n") if line]

    def rows(self):
        """Every row of units, typed columns and all, as psql's JSON of it."""
        return [json.loads(r) for r in self.query("SELECT row_to_json(u) FROM units u ORDER BY time, record_id")]

    def count(self):
        return int(self.query("SELECT count(*) FROM units")[0])

    def fixtures(self):
        """Every row of fixtures, by port."""
        return {r["port"]: r for r in (json.loads(line) for line in
                                      self.query("SELECT row_to_json(f) FROM fixtures f ORDER BY port"))}

    def keep_fixture_history(self):
        """Every row written into fixtures, in order, kept by a trigger: fixture_history."""
        self.query("CREATE TABLE fixture_history (LIKE fixtures, written bigserial); "
                   "CREATE FUNCTION keep_fixture() RETURNS trigger AS $$ BEGIN "
                   "INSERT INTO fixture_history SELECT (NEW).*; RETURN NEW; END $$ LANGUAGE plpgsql; "
                   "CREATE TRIGGER keep AFTER INSERT OR UPDATE ON fixtures FOR EACH ROW EXECUTE FUNCTION keep_fixture()")

    def fixture_history(self, port):
        return [json.loads(line) for line in self.query(
            "SELECT row_to_json(h) FROM fixture_history h WHERE port = '%s' ORDER BY written" % port)]

    def connection(self, password=PASSWORD, driver="PostgreSQL Unicode", user="bench"):
        return "Driver={%s};Server=127.0.0.1;Port=%d;Database=postgres;Uid=%s;Pwd=%s" % (
            driver, self.port, user, password)


class Run:
    def __init__(self, proc, args):
        self.proc, self.args = proc, args
        self.code = self.out = self.err = None

    def wait(self, timeout=120):
        try:
            self.out, self.err = self.proc.communicate(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, 9)
        self.code = self.proc.returncode
        return self

    def __repr__(self):
        return "firmware-update %s: exit %s\n--- stdout\n%s--- stderr\n%s" % (
            " ".join(self.args), self.code, self.out, (self.err or "")[-4000:])


# The record's fields and how the table holds them.
TEXT = ("host", "port", "port_by_id", "usb_vendor", "usb_product", "usb_serial", "image", "image_sha256",
        "image_crc", "tool_version", "outcome", "message", "device_crc", "record_id", "unit_id", "identity",
        "unit_serial", "serial")
WHOLE = ("schema", "image_bytes", "unit", "attempts", "exit_code", "bytes")
REAL = ("seconds", "bytes_per_second")


def utc(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


class DatabaseTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="database_tests.")
        self.devices = []
        self.clusters = []
        self.image = os.path.join(self.tmp, "app.bin")
        with open(self.image, "wb") as f:
            f.write(application(5000))

    def tearDown(self):
        for d in self.devices:
            d.stop()
        for c in self.clusters:
            c.destroy()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def cluster(self, schema=True):
        c = Cluster(schema)
        self.clusters.append(c)
        return c

    def device(self, *options):
        d = Device(self.tmp, "port%d" % len(self.devices), options)
        self.devices.append(d)
        return d

    def bench(self, units, failing=None):
        """A fixture that plays `units` units, one after the other."""
        options = ["--program-ms", "5", "--swap-ms", "600", "--units", str(units)]
        if failing:
            options += ["--failing-units", failing]
        return self.device(*options)

    def start(self, *args, env=None):
        proc = subprocess.Popen([PROGRAM] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True, env=env)
        return Run(proc, list(args))

    def run_tool(self, *args, env=None, timeout=120):
        return self.start(*args, env=env).wait(timeout)

    def lines(self, record):
        with open(record) as f:
            return [json.loads(line) for line in f]

    def assert_rows_are_the_records(self, cluster, records):
        """One row per record, each field as the record has it, the whole line as jsonb."""
        rows = {r["record_id"].strip(): r for r in cluster.rows()}
        self.assertEqual(cluster.count(), len(records))
        self.assertEqual(sorted(rows), sorted(r["record_id"] for r in records))
        for record in records:
            row = rows[record["record_id"]]
            with self.subTest(record=record["record_id"]):
                self.assertEqual(row["line"], record)
                for field in TEXT + WHOLE:
                    self.assertEqual(row[field], record[field], field)
                for field in REAL:
                    if record[field] is None:
                        self.assertIsNone(row[field])
                    else:
                        self.assertAlmostEqual(row[field], record[field], places=6)
                self.assertEqual(utc(row["time"]), utc(record["time"]))

    def model_records(self, count):
        """`count` records like a real unit's (one run without a database makes the first), each
        with its own record_id and unit number."""
        if not hasattr(self, "model"):
            record = os.path.join(self.tmp, "model.jsonl")
            run = self.run_tool("--image", self.image, "--continuous", "--units", "1", "--record", record,
                                self.bench(1).link)
            self.assertEqual(run.code, 0, run)
            self.model = self.lines(record)[0]
        return [dict(self.model, record_id=os.urandom(16).hex(), unit=n) for n in range(1, count + 1)]

    @staticmethod
    def record_text(record, raw=None):
        """The record as one line; `raw` gives fields as JSON text as it stands (1e400, which
        Python would not write)."""
        record = dict(record)
        for field in raw or {}:
            record[field] = "@%s@" % field
        text = json.dumps(record, separators=(",", ":"))
        for field, value in (raw or {}).items():
            text = text.replace('"@%s@"' % field, value)
        return text

    @staticmethod
    def write_lines(path, lines, mode="w"):
        with open(path, mode) as f:
            f.write("".join(line + "\n" for line in lines))

    @staticmethod
    def read_text(path):
        with open(path) as f:
            return f.read()

    def test_a_continuous_run_puts_each_record_in_the_database_once(self):
        db = self.cluster()
        a, b = self.bench(3), self.bench(3, failing="2")
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.run_tool("--image", self.image, "--continuous", "--units", "3", "--record", record,
                            "--database", db.connection(), a.link, b.link)
        self.assertEqual(run.code, 1, run)  # the failing unit
        records = self.lines(record)
        self.assertEqual(len(records), 6)
        self.assertEqual(sorted(r["outcome"] for r in records), ["verified"] * 5 + ["verify failed"])
        self.assertEqual(len({r["record_id"] for r in records}), 6)
        self.assertRegex(run.err, r"database: every record of .*units.jsonl is in the database")
        self.assertNotIn("cannot connect", run.err)
        self.assert_rows_are_the_records(db, records)
        self.assertEqual(db.query("SELECT host, units, verified FROM yield_by_host_hour"),
                         ["%s|6|5" % records[0]["host"]])
        self.assertEqual(db.query("SELECT port, unit FROM failures"), ["%s|2" % b.link])

    def test_records_wait_while_the_server_is_down_and_arrive_once_it_is_back(self):
        db = self.cluster()
        a, b = self.bench(40), self.bench(40)
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.start("--image", self.image, "--continuous", "--units", "40", "--record", record,
                         "--database", db.connection(), a.link, b.link)
        wait_for(lambda: db.count() >= 1, 60, "a first row")
        db.stop_immediately()
        count = len(self.lines(record))
        # The updates go on: two more units end while the server is down.
        wait_for(lambda: len(self.lines(record)) >= count + 2, 60, "units while the server is down")
        db.start()
        # A unit that ends once the server is back, then Ctrl-C: the run finishes its units and
        # ends, so its end never comes while the server is still starting.
        back = len(self.lines(record))
        wait_for(lambda: len(self.lines(record)) >= back + 1, 60, "a unit after the server is back")
        os.killpg(run.proc.pid, signal.SIGINT)
        run.wait()
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.err.count("database: cannot connect:"), 1, run)
        self.assertRegex(run.err, r"records? waits? in .*units\.jsonl")
        records = self.lines(record)
        self.assertGreaterEqual(len(records), count + 3)
        self.assert_rows_are_the_records(db, records)

    def test_a_sender_killed_between_commit_and_mark_leaves_no_duplicate(self):
        db = self.cluster()
        a = self.bench(2)
        record = os.path.join(self.tmp, "units.jsonl")
        env = dict(os.environ, FIRMWARE_UPDATE_TEST_DIE_AFTER_COMMIT="1")
        run = self.run_tool("--image", self.image, "--continuous", "--units", "2", "--record", record,
                            "--database", db.connection(), a.link, env=env)
        self.assertEqual(run.code, 0, run)
        self.assertGreaterEqual(db.count(), 1)
        self.assertFalse(os.path.exists(record + ".sent"))  # committed, never marked
        # The next run sends the file again from its start: the rows already in stay once.
        b = self.bench(1)
        run = self.run_tool("--image", self.image, "--continuous", "--units", "1", "--record", record,
                            "--database", db.connection(), b.link)
        self.assertEqual(run.code, 0, run)
        self.assertRegex(run.err, r"database: every record of .*units.jsonl is in the database")
        records = self.lines(record)
        self.assertEqual(len(records), 3)
        self.assert_rows_are_the_records(db, records)
        with open(record + ".sent") as f:
            self.assertEqual(os.path.getsize(record), int(f.read().split()[0]))

    def test_two_benches_and_two_processes_sharing_a_file_into_one_database(self):
        db = self.cluster()
        first, second, shared = (os.path.join(self.tmp, n) for n in ("bench1.jsonl", "bench2.jsonl", "shared.jsonl"))
        runs = [self.start("--image", self.image, "--continuous", "--units", "2", "--record", path,
                           "--database", db.connection(), self.bench(2).link)
                for path in (first, second, shared, shared)]
        for run in runs:
            run.wait()
            self.assertEqual(run.code, 0, run)
        records = [r for path in (first, second, shared) for r in self.lines(path)]
        self.assertEqual(len(records), 8)
        self.assert_rows_are_the_records(db, records)

    def test_send_records_sends_what_the_database_lacks_and_names_lines_that_are_not_records(self):
        db = self.cluster()
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.run_tool("--image", self.image, "--continuous", "--units", "3", "--record", record,
                            self.bench(3).link)
        self.assertEqual(run.code, 0, run)
        with open(record) as f:
            lines = f.read().splitlines()
        # An older record without its record_id, a line that is not JSON, a torn last line.
        older = json.loads(lines[1])
        del older["record_id"]
        text = "\n".join([lines[0], json.dumps(older), "this is not JSON", lines[2], lines[2][:40]])
        with open(record, "w") as f:
            f.write(text)
        run = self.run_tool("--send-records", record, "--database", db.connection())
        self.assertEqual(run.code, 7, run)
        self.assertIn("units.jsonl line 3: not a record", run.err)
        self.assertIn("units.jsonl line 5: not a record (a torn last line", run.err)
        self.assertEqual(run.out, "%s: 3 sent, 0 already in the database, 2 not records\n" % record)
        self.assertEqual(db.count(), 3)
        derived = db.query("SELECT record_id FROM units WHERE unit = %d" % older["unit"])
        self.assertEqual(len(derived), 1)
        # Sent again: the same ids, nothing twice.
        run = self.run_tool("--send-records", record, "--database", db.connection())
        self.assertEqual(run.out, "%s: 0 sent, 3 already in the database, 2 not records\n" % record)
        self.assertEqual(db.query("SELECT record_id FROM units WHERE unit = %d" % older["unit"]), derived)
        # A file of records only: all in, exit 0.
        with open(record, "w") as f:
            f.write("\n".join([lines[0], json.dumps(older), lines[2]]) + "\n")
        run = self.run_tool("--send-records", record, "--database", db.connection())
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.out, "%s: 0 sent, 3 already in the database, 0 not records\n" % record)

    def test_the_live_view_counts_the_records_that_wait(self):
        """On a terminal, --database adds a row below the ports: how many records of the file wait
        for the database, 0 before any unit; without --database there is no such row. The
        sender's notices come out between the live lines, never into them."""
        db = self.cluster()
        cases = [
            # (name, --database or None, the row in the last redraw: a pattern, or None for none,
            #  a notice of the sender's)
            ("the database refuses", db.connection(password="wrong"), r"2 records wait for the database",
             "database: cannot connect: "),
            ("the database up", db.connection(), r"\d+ records? waits? for the database", None),
            # A record an earlier run's database refused is counted too: the row must not hide
            # what waits for a person beside the file.
            ("a record refused before", db.connection(),
             r"\d+ records? waits? for the database; 1 refused by it, kept in [^\x1b]*", None),
            ("no database", None, None, None),
        ]
        for name, connection, last_row, notice in cases:
            with self.subTest(name):
                record = os.path.join(self.tmp, name.replace(" ", "_") + ".jsonl")
                if name == "a record refused before":
                    with open(record + ".refused", "w") as kept:
                        kept.write('{"unit": 9}\n')
                args = [PROGRAM, "--image", self.image, "--continuous", "--units", "2", "--record", record]
                if connection is not None:
                    args += ["--database", connection]
                master, slave = pty.openpty()
                fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
                p = subprocess.Popen(args + [self.bench(2).link], stdout=subprocess.PIPE, stderr=slave,
                                     start_new_session=True, env=dict(os.environ, TERM="xterm"))
                os.close(slave)
                screen = b""
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # EIO: the program and its sender have closed the terminal
                        break
                    if not chunk:
                        break
                    screen += chunk
                os.close(master)
                out = p.communicate(timeout=60)[0].decode()
                self.assertEqual(p.returncode, 0, out)
                text = screen.decode()
                redraws = text.split("\x1b[3A")  # the port's row, the totals and the count redrawn
                if last_row is None:
                    self.assertNotIn("for the database", text)
                    continue
                self.assertRegex(redraws[0] + redraws[1], r"\r0 records wait for the database(; 1 refused[^\x1b]*)?\x1b\[K")
                self.assertRegex(redraws[-1], r"\r%s\x1b\[K" % last_row)
                if notice is not None:
                    # On a line of its own, the live lines taken off above it and drawn anew below.
                    self.assertEqual(text.count(notice), 1, text)
                    self.assertRegex(text, r"(\x1b\[J|^|\n)%s[^\x1b\r\n]*\r\n\r[^\x1b]" % re.escape(notice))
                self.assertEqual(len(self.lines(record)), 2)

    def test_a_line_that_is_not_a_record_is_named_once(self):
        """A line of the record file that is not a record is named once, however often the
        sender tries its batch again (here the table is missing), and the sender goes on past
        it, even past one longer than its buffer."""
        db = self.cluster()
        no_table = self.cluster(schema=False)
        cases = [
            # (name, cluster, the line ahead of the records, what standard error says once, rows sent)
            ("not JSON, the table missing", no_table, "this is not JSON", r"line 1: not a record \(", False),
            ("longer than 1 MiB, the database up", db, "x" * (2 << 20),
             r"line 1: not a record \(a line longer than 1 MiB\)", True),
        ]
        for name, cluster, junk, says, sent in cases:
            with self.subTest(name):
                record = os.path.join(self.tmp, name.replace(" ", "_").replace(",", "") + ".jsonl")
                run = self.run_tool("--image", self.image, "--continuous", "--units", "1", "--record", record,
                                    self.bench(1).link)
                self.assertEqual(run.code, 0, run)
                with open(record) as f:
                    first = f.read()
                with open(record, "w") as f:
                    f.write(junk + "\n" + first)
                run = self.run_tool("--image", self.image, "--continuous", "--units", "1", "--record", record,
                                    "--database", cluster.connection(), self.bench(1).link)
                self.assertEqual(run.code, 0, run)
                self.assertEqual(len(re.findall(says, run.err)), 1, run)
                with open(record) as f:
                    records = [json.loads(line) for line in f.read().splitlines()[1:]]
                self.assertEqual(len(records), 2)
                if sent:
                    self.assert_rows_are_the_records(cluster, records)
                else:
                    self.assertIn("database: the table units is missing", run.err)
                    self.assertRegex(run.err, r"database: \d+ records? waits? in ")

    def test_refusals(self):
        """A connection string that cannot be one stops the run before anything opens; a
        database that refuses (a wrong password, no table, no such driver) never stops an
        update: one notice, the record waits in the file, the exit code stands; --send-records
        of that file then exits 7."""
        db = self.cluster()
        no_table = self.cluster(schema=False)
        usage = "firmware-update: --database takes an ODBC connection string: "
        cases = [
            # (name, connection, exit code of a run, what standard error says: a pattern)
            ("empty", "", 2, re.escape(usage + "an empty connection string")),
            ("unbalanced brace", "Driver={PostgreSQL Unicode;Server=x", 2,
             re.escape(usage + "the brace at character 8 is never closed")),
            ("no equals sign", "Driver={PostgreSQL Unicode};Server", 2,
             re.escape(usage + "the part 'Server' at character 29 has no '='")),
            ("no key", "=plant", 2, re.escape(usage + "the part at character 1 has no key")),
            ("text after a brace", "Driver={PostgreSQL Unicode}x;DSN=a", 2,
             re.escape(usage + "text after the closing brace")),
            ("wrong password", db.connection(password="wrong"), 0,
             r"database: cannot connect: .*password authentication failed.*; \d records? waits? in "),
            ("missing table", no_table.connection(), 0,
             r"database: the table units is missing \(.*\): create it with\n  psql -d DATABASE -f " +
             re.escape(SCHEMA)),
            ("missing driver", db.connection(driver="No Such Driver"), 0,
             r"database: cannot connect: .*No Such Driver.*; \d records? waits? in "),
        ]
        for name, connection, code, says in cases:
            with self.subTest(name):
                record = os.path.join(self.tmp, name.replace(" ", "_") + ".jsonl")
                d = self.bench(1)
                run = self.run_tool("--image", self.image, "--continuous", "--units", "1", "--record", record,
                                    "--database", connection, d.link)
                self.assertEqual(run.code, code, run)
                self.assertRegex(run.err, says)
                if code == 2:
                    self.assertFalse(os.path.exists(record), run)  # nothing opened, nothing sent
                    continue
                self.assertEqual(len(self.lines(record)), 1)
                self.assertRegex(run.err, r"database: 1 record waits in .*\.jsonl", run)
                self.assertEqual(db.count(), 0)
                run = self.run_tool("--send-records", record, "--database", connection)
                self.assertEqual(run.code, 7, run)
                self.assertEqual(run.out, "%s: 0 sent, 0 already in the database, 0 not records, 1 line not sent\n"
                                 % record)

    def test_a_refused_record_is_kept_beside_the_file_and_holds_back_no_other(self):
        """One record among twenty that the database refuses (a trigger, a value a column cannot
        take): the others go in (some eight at a time once the batch was refused), the refused line is named once with its SQLSTATE and kept
        as it was in FILE.refused, its reason in FILE.refused.why; sending the file again keeps
        it once; once the table is mended, sending FILE.refused puts it in. Catches a refusal
        that lost every later record and its reason (the diagnostics read after the close)."""
        trigger = ("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN "
                   "RAISE EXCEPTION 'unit 3 is not wanted' USING ERRCODE = '%s'; END $$ LANGUAGE plpgsql; "
                   "CREATE TRIGGER refuse BEFORE INSERT ON units FOR EACH ROW WHEN (NEW.unit = 3) "
                   "EXECUTE FUNCTION refuse()")
        drop = "DROP TRIGGER refuse ON units"
        cases = [
            # (name, SQL that makes the table refuse record 3 or None, record 3's fields as JSON text,
            #  the SQLSTATE, SQL that mends the table or None when no table takes the value)
            ("a trigger's exception", trigger % "P0001", {}, "P0001", drop),
            ("a trigger's check_violation", trigger % "23514", {}, "23514", drop),
            ("a trigger's disk_full", trigger % "53100", {}, "53100", drop),
            ("bytes 2^31", None, {"bytes": "2147483648"}, "22003", "ALTER TABLE units ALTER bytes TYPE bigint"),
            ("seconds 1e400", None, {"seconds": "1e400"}, "22003", None),
            ("a time on 30 February", None, {"time": '"2026-02-30T12:00:00.000Z"'}, "22008", None),
            ("the year 0000", None, {"time": '"0000-01-01T00:00:00.000Z"'}, "22008", None),
            ("an image_sha256 of 65 characters", None, {"image_sha256": '"%s"' % ("a" * 65)}, "22001",
             "DROP VIEW units_by_image, failures; ALTER TABLE units ALTER image_sha256 TYPE text"),
            ("bytes in a smallint column", "ALTER TABLE units ALTER bytes TYPE smallint", {"bytes": "40000"},
             "22003", "ALTER TABLE units ALTER bytes TYPE integer"),
        ]
        for name, setup, raw, state, mend in cases:
            with self.subTest(name):
                db = self.cluster()
                if setup:
                    db.query(setup)
                records = self.model_records(20)
                lines = [self.record_text(r, raw if r["unit"] == 3 else None) for r in records]
                record = os.path.join(self.tmp, name.replace(" ", "_").replace("'", "") + ".jsonl")
                self.write_lines(record, lines)
                run = self.run_tool("--send-records", record, "--database", db.connection())
                self.assertEqual(run.code, 7, run)
                self.assertEqual(run.out, "%s: 19 sent, 0 already in the database, 0 not records, "
                                 "1 refused by the database\n" % record, run)
                named = re.findall(r"database: %s line (\d+): refused by the database: .*\(SQLSTATE %s\); kept in "
                                   "%s\.refused\n" % (re.escape(record), state, re.escape(record)), run.err)
                self.assertEqual(named, ["3"], run)
                self.assertNotIn("cannot", run.err)
                self.assert_rows_are_the_records(db, [r for r in records if r["unit"] != 3])
                self.assertEqual(self.read_text(record + ".refused"), lines[2] + "\n")
                why = self.read_text(record + ".refused.why").splitlines()
                self.assertEqual(len(why), 1, why)
                self.assertRegex(why[0], r"^%s line 3, record %s: .*\(SQLSTATE %s\)$" % (
                    re.escape(record), records[2]["record_id"], state))
                # Sent again: the others in already, the refused line kept once. (Alone, a refusal
                # that is not of its data, disk_full, waits: the table may refuse every row.)
                run = self.run_tool("--send-records", record, "--database", db.connection())
                self.assertEqual(run.code, 7, run)
                self.assertEqual(db.count(), 19)
                self.assertEqual(self.read_text(record + ".refused"), lines[2] + "\n")
                self.assertEqual(len(self.read_text(record + ".refused.why").splitlines()), 1)
                if mend is None:
                    continue
                db.query(mend)
                run = self.run_tool("--send-records", record + ".refused", "--database", db.connection())
                self.assertEqual(run.code, 0, run)
                self.assertEqual(db.count(), 20)
                self.assertEqual(db.query("SELECT line->>'unit' FROM units WHERE record_id = '%s'"
                                          % records[2]["record_id"]), ["3"])

    def test_a_run_keeps_the_record_the_database_refuses_and_sends_the_rest(self):
        """The live sender: the second unit's record refused by a trigger (alone in its batch) is
        named once and kept in FILE.refused; the first and third go in, and the end says so."""
        db = self.cluster()
        db.query("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'not unit 2'; END $$ "
                 "LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT ON units FOR EACH ROW WHEN (NEW.unit = 2) "
                 "EXECUTE FUNCTION refuse()")
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.run_tool("--image", self.image, "--continuous", "--units", "3", "--record", record,
                            "--database", db.connection(), self.bench(3).link)
        self.assertEqual(run.code, 0, run)
        records = self.lines(record)
        self.assertEqual(len(re.findall(r"line 2: refused by the database: .*not unit 2.*\(SQLSTATE P0001\); kept in ", run.err)),
                         1, run)
        self.assertNotIn("cannot connect", run.err)
        self.assertRegex(run.err, r"database: every other record of .*units\.jsonl is in the database")
        self.assertEqual(json.loads(self.read_text(record + ".refused")), records[1])
        self.assert_rows_are_the_records(db, [records[0], records[2]])

    def test_a_table_that_refuses_every_record_stops_the_sender_with_its_reason(self):
        """Connected, but every record refused alike (no permission, read-only, a time limit, a
        column missing or of another type): a notice in its own words with the SQLSTATE, never
        "cannot connect"; no record refused one by one: all wait in the file."""
        db = self.cluster()
        db.query("CREATE ROLE reader LOGIN PASSWORD '%s'; GRANT SELECT ON units, fixtures TO reader; "
                 "CREATE ROLE keeper LOGIN PASSWORD '%s'; GRANT ALL ON units, fixtures TO keeper; "
                 "ALTER ROLE keeper SET default_transaction_read_only = on; "
                 "CREATE ROLE slow LOGIN PASSWORD '%s'; GRANT ALL ON units, fixtures TO slow; "
                 "ALTER ROLE slow SET statement_timeout = '200ms'; "
                 "CREATE FUNCTION dawdle() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(2); RETURN NEW; END $$ "
                 "LANGUAGE plpgsql; CREATE TRIGGER dawdle BEFORE INSERT ON units FOR EACH ROW "
                 "WHEN (current_user = 'slow') EXECUTE FUNCTION dawdle()" % (PASSWORD, PASSWORD, PASSWORD))
        no_column, other_type = self.cluster(), self.cluster()
        views = "DROP VIEW yield_by_host_hour, units_by_image, failures, serials; "
        no_column.query(views + "ALTER TABLE units DROP COLUMN device_crc")
        # The view serials cannot be made over an integer host: one that stands in for it keeps its
        # upgrade, and that upgrade's own notice, out of this case.
        other_type.query(views + "ALTER TABLE units ALTER host TYPE integer USING 0; CREATE VIEW serials AS "
                         "SELECT CAST(NULL AS text) AS serial, false AS written_twice")
        cases = [
            # (name, connection, the notice's words, the SQLSTATE)
            ("a user that may only read", db.connection(user="reader"),
             "connected, but the database does not let this user write the table units", "42501"),
            ("a read-only database", db.connection(user="keeper"),
             "connected, but the database is read-only: it takes no rows", "25006"),
            ("a statement time limit", db.connection(user="slow"),
             "connected, but the database cancelled the statement at its time limit (statement_timeout)", "57014"),
            ("a column missing", no_column.connection(),
             "connected, but the table units does not fit the records (a column missing or of another type)",
             "42703"),
            ("a column of another type", other_type.connection(),
             "connected, but the database refuses every record", "22P02"),
        ]
        lines = [self.record_text(r) for r in self.model_records(3)]
        for name, connection, words, state in cases:
            with self.subTest(name):
                record = os.path.join(self.tmp, name.replace(" ", "_") + ".jsonl")
                self.write_lines(record, lines)
                run = self.run_tool("--send-records", record, "--database", connection)
                self.assertEqual(run.code, 7, run)
                self.assertRegex(run.err, r"^database: %s: .*\(SQLSTATE %s\)\n$" % (re.escape(words), state))
                self.assertEqual(run.out, "%s: 0 sent, 0 already in the database, 0 not records, 3 lines not sent\n"
                                 % record)
                self.assertFalse(os.path.exists(record + ".refused"))
        self.assertEqual(db.count() + no_column.count() + other_type.count(), 0)
        # The live sender says the same, once, in a run whose record then waits.
        record = os.path.join(self.tmp, "run.jsonl")
        run = self.run_tool("--image", self.image, "--continuous", "--units", "1", "--record", record,
                            "--database", db.connection(user="keeper"), self.bench(1).link)
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.err.count("database: connected, but the database is read-only: it takes no rows: "), 1,
                         run)
        self.assertNotIn("cannot connect", run.err)
        self.assertRegex(run.err, r"database: 1 record waits in .*run\.jsonl")

    def test_a_record_id_with_other_values_is_a_conflict_kept_beside_the_file(self):
        """A line whose record_id the database holds with other values is named as a conflict,
        kept in FILE.refused and counted, never counted as already in; the same line again is."""
        first, second = self.model_records(2)
        other = dict(first, outcome="verify failed", exit_code=1)
        cases = [
            # (name, lines sent before, lines of the file, what the second send's counts say)
            ("in the table already", [first, second], [first, second, other],
             "0 sent, 2 already in the database, 0 not records, 1 in conflict with the database"),
            ("earlier in the same file", [], [first, second, other],
             "2 sent, 0 already in the database, 0 not records, 1 in conflict with the database"),
        ]
        for name, before, lines, counts in cases:
            with self.subTest(name):
                db = self.cluster()
                record = os.path.join(self.tmp, name.replace(" ", "_") + ".jsonl")
                if before:
                    self.write_lines(record, [self.record_text(r) for r in before])
                    self.assertEqual(self.run_tool("--send-records", record, "--database", db.connection()).code, 0)
                self.write_lines(record, [self.record_text(r) for r in lines])
                run = self.run_tool("--send-records", record, "--database", db.connection())
                self.assertEqual(run.code, 7, run)
                self.assertEqual(run.out, "%s: %s\n" % (record, counts), run)
                self.assertEqual(len(re.findall(r"line 3: record %s conflicts with the record already in the database"
                                                % first["record_id"], run.err)), 1, run)
                self.assertEqual(self.read_text(record + ".refused"), self.record_text(other) + "\n")
                self.assertIn("conflicts with the record already in the database",
                              self.read_text(record + ".refused.why"))
                self.assert_rows_are_the_records(db, [first, second])
        # The same record twice is the same record: in already, no conflict.
        db = self.cluster()
        record = os.path.join(self.tmp, "twice.jsonl")
        self.write_lines(record, [self.record_text(r) for r in (first, second, first)])
        run = self.run_tool("--send-records", record, "--database", db.connection())
        self.assertEqual((run.code, run.out), (0, "%s: 2 sent, 1 already in the database, 0 not records\n" % record),
                         run)

    def test_a_rotated_record_file_or_a_corrupted_mark_skips_no_record(self):
        """The mark belongs to its file: after copy-truncate or move-and-create rotation, or with
        the mark's offset edited (to a later line's start, mid-line, past the end), records
        appended meanwhile all go in, each once, and the end says every record is in. Catches a
        mark trusted for another file's bytes, which skipped records and said all were in."""
        def copy_truncate(record, mark):
            shutil.copy(record, record + ".1")
            with open(record, "r+") as f:
                f.truncate(0)

        def move_and_create(record, mark):
            os.rename(record, record + ".1")
            open(record, "w").close()

        def offset_to(where):
            def edit(record, mark):
                with open(record, "rb") as f:
                    text = f.read()
                starts = [0] + [i + 1 for i, b in enumerate(text) if b == ord("\n")]
                offset = {"a later line's start": starts[-2], "mid-line": starts[-3] + 10,
                          "past the end": len(text) + 100}[where]
                fields = mark.split()
                self.assertEqual(len(fields), 4, mark)  # offset, volume, file, hash
                with open(record + ".sent", "w") as f:
                    f.write(" ".join([str(offset)] + fields[1:]) + "\n")
            return edit

        cases = [
            # (name, what happens to the file or its mark after the first run, before the appends)
            ("copy-truncate", copy_truncate, False),
            ("move-and-create", move_and_create, False),
            ("mark moved to a later line's start", offset_to("a later line's start"), True),
            ("mark moved mid-line", offset_to("mid-line"), True),
            ("mark moved past the end", offset_to("past the end"), True),
        ]
        for name, change, after_appends in cases:
            with self.subTest(name):
                db = self.cluster()
                record = os.path.join(self.tmp, name.replace(" ", "_").replace("'", "") + ".jsonl")
                run = self.run_tool("--image", self.image, "--continuous", "--units", "2", "--record", record,
                                    "--database", db.connection(), self.bench(2).link)
                self.assertEqual(run.code, 0, run)
                mark = self.read_text(record + ".sent")
                if not after_appends:
                    change(record, mark)
                # Three records appended while the database was out of reach: more bytes than
                # the mark's offset.
                self.write_lines(record, [self.record_text(r) for r in self.model_records(3)], "a")
                if after_appends:
                    change(record, mark)
                run = self.run_tool("--image", self.image, "--continuous", "--units", "1", "--record", record,
                                    "--database", db.connection(), self.bench(1).link)
                self.assertEqual(run.code, 0, run)
                self.assertRegex(run.err, r"database: every record of .*\.jsonl is in the database")
                rotated = self.lines(record + ".1") if os.path.exists(record + ".1") else []
                self.assert_rows_are_the_records(db, rotated + self.lines(record))

    # The table fixtures: each port's state as it is now, one row a port.

    def fixture_steps(self, history):
        """The history of one port's row as its steps: (state, unit, last_outcome), a step
        written again (a block that moved, a refresh) counted once."""
        steps = []
        for row in history:
            step = (row["state"], row["unit"], row["last_outcome"])
            if not steps or steps[-1] != step:
                steps.append(step)
        return steps

    def test_fixtures_follow_each_port_from_unit_to_unit_and_stop_at_the_end(self):
        """A row per port: updating with block N of M while a unit is updated (seen live, then in
        every row written), passed or waiting after a unit that verified, failed while a unit
        that failed is still in, stopped at the end; host as the records name it, no by-id name
        or USB serial on devsim's pseudo-terminal, the units numbered as the records number them."""
        db = self.cluster()
        db.keep_fixture_history()
        blocks = 60
        with open(self.image, "wb") as f:
            f.write(application(blocks * 1024))
        slow = ["--program-ms", "40", "--swap-ms", "1500", "--units", "3"]
        a, b = self.device(*slow), self.device(*(slow + ["--failing-units", "2"]))
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.start("--image", self.image, "--continuous", "--units", "3", "--record", record,
                         "--database", db.connection(), a.link, b.link)
        live = []
        wait_for(lambda: live.append(db.fixtures().get(a.link)) or (live[-1] or {}).get("state") == "updating",
                 60, "port a updating")
        row = live[-1]
        self.assertEqual(row["blocks"], blocks)
        self.assertTrue(1 <= row["block"] <= blocks, row)
        self.assertIn(row["unit"], (1, 2, 3))
        run.wait()
        self.assertEqual(run.code, 1, run)  # b's second unit
        records = self.lines(record)
        self.assertEqual(len(records), 6)
        final = db.fixtures()
        self.assertEqual(sorted(final), sorted([a.link, b.link]))
        for d, outcomes in ((a, ["verified"] * 3), (b, ["verified", "verify failed", "verified"])):
            with self.subTest(port=d.link):
                history = db.fixture_history(d.link)
                for row in history:
                    self.assertEqual(row["host"], records[0]["host"])
                    self.assertIsNone(row["port_by_id"])
                    self.assertIsNone(row["usb_serial"])
                    if row["state"] == "updating":
                        self.assertEqual(row["blocks"], blocks, row)
                        self.assertTrue(1 <= row["block"] <= blocks, row)
                    else:
                        self.assertIsNone(row["block"], row)
                        self.assertIsNone(row["blocks"], row)
                self.assertEqual([r["outcome"] for r in self.lines(record) if r["port"] == d.link], outcomes)
                steps = self.fixture_steps(history)
                # The first unit may answer before the sender's connection is up: only the latest
                # state of a port waits for it.
                self.assertIn(steps[0], [("waiting", 0, None), ("updating", 1, None)], steps)
                self.assertEqual(steps[-1], ("stopped", 3, outcomes[-1]), steps)
                # Each unit: updating, then what its end left the fixture in.
                for unit, outcome in enumerate(outcomes, 1):
                    updating = steps.index(("updating", unit, outcomes[unit - 2] if unit > 1 else None))
                    after = steps[updating + 1]
                    if outcome == "verified":
                        self.assertIn(after, [("passed", unit, outcome), ("waiting", unit, outcome),
                                              ("stopped", unit, outcome)], steps)
                    else:
                        self.assertEqual(after, ("failed", unit, outcome), steps)
                # A block that moved is written again, its change's time kept; the blocks of a
                # unit only go forward.
                for unit in (1, 2, 3):
                    rows = [r for r in history if r["state"] == "updating" and r["unit"] == unit]
                    self.assertEqual(len({r["changed"] for r in rows}), 1, rows)
                    self.assertEqual([r["block"] for r in rows], sorted(r["block"] for r in rows))
                self.assertGreater(max(len([r for r in history if r["state"] == "updating" and r["unit"] == u])
                                       for u in (1, 2, 3)), 1, "no block written after a unit's first")
                row = final[d.link]
                self.assertEqual((row["state"], row["unit"], row["last_outcome"], row["block"], row["blocks"]),
                                 ("stopped", 3, "verified", None, None))
                self.assertLessEqual(utc(history[0]["changed"]), utc(row["changed"]))

    def test_heard_advances_while_nothing_changes(self):
        """A port that waits for a unit that never comes: its row is written again at least
        every 10 s, heard moving on and changed kept; the end stops it."""
        db = self.cluster()
        d = self.device("--no-device")
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.start("--continuous", "--record", record, "--database", db.connection(), d.link)
        wait_for(lambda: d.link in db.fixtures(), 30, "the port's row")
        first = db.fixtures()[d.link]
        self.assertEqual((first["state"], first["unit"], first["last_outcome"]), ("waiting", 0, None))
        wait_for(lambda: utc(db.fixtures()[d.link]["heard"]) > utc(first["heard"]), 25, "heard to move on")
        again = db.fixtures()[d.link]
        self.assertEqual((again["state"], again["changed"]), ("waiting", first["changed"]))
        os.killpg(run.proc.pid, 2)  # Ctrl-C: no unit to finish, the run ends
        run.wait()
        self.assertEqual(run.code, 0, run)
        row = db.fixtures()[d.link]
        self.assertEqual((row["state"], row["unit"]), ("stopped", 0))
        self.assertGreater(utc(row["changed"]), utc(first["changed"]))

    def test_fixtures_wait_while_the_server_is_down_and_appear_once_it_is_up(self):
        """The server down at the start: the units go on (exit code and records as ever, one
        notice), the ports' rows wait and are written once the server is up."""
        db = self.cluster()
        db.stop_immediately()
        a, b = self.bench(40), self.bench(40)
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.start("--image", self.image, "--continuous", "--units", "40", "--record", record,
                         "--database", db.connection(), a.link, b.link)
        wait_for(lambda: os.path.exists(record) and len(self.lines(record)) >= 2, 60, "units with the server down")
        db.start()
        # A unit that ends once the server is up, then Ctrl-C: the run finishes its units and
        # ends, so its end never comes while the server is still starting.
        up = len(self.lines(record))
        wait_for(lambda: len(self.lines(record)) >= up + 1, 60, "a unit after the server is up")
        os.killpg(run.proc.pid, signal.SIGINT)
        run.wait()
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.err.count("database: cannot connect:"), 1, run)
        self.assertNotIn("fixture", run.err)
        records = self.lines(record)
        self.assert_rows_are_the_records(db, records)
        rows = db.fixtures()
        self.assertEqual(sorted(rows), sorted([a.link, b.link]))
        for port, row in rows.items():
            units = [r["unit"] for r in records if r["port"] == port]
            self.assertEqual((row["state"], row["unit"], row["last_outcome"]), ("stopped", max(units), "verified"))

    def test_a_database_without_the_table_fixtures_still_takes_the_records(self):
        """A database made by an older schema: one notice naming the schema, the records all in."""
        db = self.cluster()
        db.query("DROP TABLE fixtures")
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.run_tool("--image", self.image, "--continuous", "--units", "2", "--record", record,
                            "--database", db.connection(), self.bench(2).link, self.bench(2).link)
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.err.count("database: the table fixtures is missing"), 1, run)
        self.assertIn("psql -d DATABASE -f " + SCHEMA, run.err)
        self.assert_rows_are_the_records(db, self.lines(record))
        self.assertRegex(run.err, r"database: every record of .*units.jsonl is in the database")

    # The machine beside the host name, and the tables upgraded in place.

    def in_namespace(self, host, machine_id, ports, args):
        """firmware-update in UTS and mount namespaces of its own: its host name `host`, a file
        holding `machine_id` bind-mounted over /etc/machine-id and D-Bus's copy (none: an empty
        one), and the folder `ports` (links to devsim's ports) mounted on tmp/ports, so that two
        benches can name their ports alike."""
        if not shutil.which("unshare") or subprocess.run(["unshare", "-um", "true"]).returncode != 0:
            self.skipTest("needs unshare -um (root)")
        shared = os.path.join(self.tmp, "ports")
        os.makedirs(shared, exist_ok=True)
        identity = os.path.join(self.tmp, "machine-id.%s.%d" % (host, len(os.listdir(self.tmp))))
        with open(identity, "w") as f:
            f.write(machine_id + "\n" if machine_id else "")
        # D-Bus's copy too, which the command reads when /etc/machine-id holds none.
        script = ('mount --bind "$1" /etc/machine-id && { [ ! -e /var/lib/dbus/machine-id ] || '
                  'mount --bind "$1" /var/lib/dbus/machine-id; } && mount --bind "$2" "$3" && hostname "$4" && '
                  'shift 4 && exec "$@"')
        proc = subprocess.Popen(["unshare", "-um", "sh", "-c", script, "sh", identity, ports, shared, host, PROGRAM] +
                                list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        return Run(proc, list(args))

    def bench_ports(self, name, count, units):
        """A folder of `count` links port0, port1... to devsim fixtures that play `units` units."""
        folder = os.path.join(self.tmp, name)
        os.makedirs(folder)
        for i in range(count):
            os.symlink(self.bench(units).link, os.path.join(folder, "port%d" % i))
        return folder

    def test_two_benches_with_one_host_name_keep_their_own_fixture_rows_and_records(self):
        """Two machines both named bench, each with its own /etc/machine-id and the same port
        names: a fixtures row for each machine's port (not one row both write), each record
        with its machine's id; a machine without an id says so once and goes in with ''."""
        db = self.cluster()
        shared = os.path.join(self.tmp, "ports")
        machines = ["0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210", ""]
        runs = []
        for i, machine in enumerate(machines):
            ports = self.bench_ports("bench%d" % i, 2, 2)
            record = os.path.join(self.tmp, "units%d.jsonl" % i)
            runs.append((machine, record, self.in_namespace(
                "bench", machine, ports, ["--image", self.image, "--continuous", "--units", "2", "--record", record,
                                          "--database", db.connection(), shared + "/port0", shared + "/port1"])))
        for machine, record, run in runs:
            run.wait()
            self.assertEqual(run.code, 0, run)
            self.assertEqual(run.err.count("firmware-update: no machine id ("), 0 if machine else 1, run)
            if not machine:
                self.assertIn("/etc/machine-id holds no machine id", run.err)
            self.assertEqual([(r["host"], r["machine_id"]) for r in self.lines(record)], [("bench", machine or None)] * 4)
        rows = db.query("SELECT host, machine_id, port, state, unit FROM fixtures ORDER BY machine_id, port")
        self.assertEqual(rows, ["bench|%s|%s/port%d|stopped|2" % (m, shared, p) for m in sorted(machines) for p in (0, 1)])
        self.assertEqual(sorted(db.query("SELECT coalesce(machine_id, '-') || ' ' || count(*) FROM units "
                                         "GROUP BY machine_id")),
                         sorted("%s 4" % (m or "-") for m in machines))

    def test_two_commands_on_one_host_still_share_their_fixture_rows(self):
        """One machine: a second command on the port name the first used writes the first's row
        (the same host, machine and port), not a row of its own; both commands' ports are one
        bench's."""
        db = self.cluster()
        station = os.path.join(self.tmp, "station")
        for i, units in enumerate((1, 2)):
            if os.path.lexists(station):
                os.remove(station)
            os.symlink(self.bench(units).link, station)
            ports = [station] + ([self.bench(2).link] if i == 1 else [])
            run = self.run_tool("--image", self.image, "--continuous", "--units", str(units), "--database",
                                db.connection(), "--record", os.path.join(self.tmp, "units.jsonl"), *ports)
            self.assertEqual(run.code, 0, run)
        record = self.lines(os.path.join(self.tmp, "units.jsonl"))[0]
        self.assertRegex(record["machine_id"], r"^[0-9a-f-]{8,64}$")
        self.assertEqual(db.query("SELECT host, machine_id, port, unit FROM fixtures ORDER BY port"),
                         ["%s|%s|%s|%d" % (record["host"], record["machine_id"], port, unit)
                          for port, unit in sorted([(station, 2), (self.devices[-1].link, 2)])])

    # What the schema of the version before machine ids made: the tables as benches filled them.
    OLD_TABLES = """
        CREATE TABLE units (record_id char(32) PRIMARY KEY, time timestamp with time zone NOT NULL,
            host text NOT NULL, port text NOT NULL, port_by_id text, usb_vendor text, usb_product text,
            usb_serial text, image text, image_bytes integer, image_sha256 char(64), image_crc text,
            tool_version text, unit integer, attempts integer, outcome text NOT NULL, exit_code integer NOT NULL,
            message text, bytes integer, seconds double precision, bytes_per_second double precision,
            device_crc text, schema integer NOT NULL, line jsonb NOT NULL);
        CREATE TABLE fixtures (host text NOT NULL, port text NOT NULL, port_by_id text, usb_serial text,
            state text NOT NULL, block integer, blocks integer, unit integer, last_outcome text,
            changed timestamp with time zone NOT NULL, heard timestamp with time zone NOT NULL,
            PRIMARY KEY (host, port));
        INSERT INTO units (record_id, time, host, port, outcome, exit_code, schema, line) VALUES
            ('00000000000000000000000000000001', '2026-12-01T10:00:00Z', 'old-bench', '/dev/ttyUSB0', 'verified', 0,
             1, '{}');
        """

    def old_database(self):
        """A database made by the schema before machine ids, a record from then in it."""
        db = self.cluster(schema=False)
        db.query(self.OLD_TABLES)
        return db

    def test_a_database_made_by_the_older_schema_is_upgraded_in_place(self):
        """The sender as it connects, or schema.sql run again: the new columns and key added, the
        rows kept, the new records in with their machine id; this machine's own row from before
        taken over (no second row beside it), another bench's left as it was."""
        for how in ("the sender", "schema.sql run again"):
            with self.subTest(how):
                db = self.old_database()
                d = self.bench(1)
                host = socket.gethostname()
                db.query("INSERT INTO fixtures (host, port, state, unit, changed, heard) VALUES "
                         "('%s', '%s', 'stopped', 4, now(), now()), ('old-bench', '/dev/ttyUSB0', 'stopped', 9, "
                         "now(), now())" % (host, d.link))
                if how != "the sender":
                    db.psql_file(SCHEMA)
                    db.psql_file(SCHEMA)  # again: nothing changes, nothing fails
                record = os.path.join(self.tmp, how.replace(" ", "_") + ".jsonl")
                run = self.run_tool("--image", self.image, "--continuous", "--units", "1", "--record", record,
                                    "--database", db.connection(), d.link)
                self.assertEqual(run.code, 0, run)
                self.assertNotIn("could not be added", run.err)
                self.assertRegex(run.err, r"database: every record of .*\.jsonl is in the database")
                self.assertEqual(sorted(db.query("SELECT table_name || '.' || column_name FROM "
                                                 "information_schema.columns WHERE column_name = 'machine_id'")),
                                 ["fixtures.machine_id", "units.machine_id"])
                new = self.lines(record)[0]
                self.assertEqual(db.query("SELECT host, machine_id FROM units ORDER BY time"),
                                 ["old-bench|", "%s|%s" % (host, new["machine_id"])])
                self.assertEqual(db.query("SELECT host, machine_id, port, state, unit FROM fixtures ORDER BY host"),
                                 sorted(["old-bench||/dev/ttyUSB0|stopped|9",
                                         "%s|%s|%s|stopped|1" % (host, new["machine_id"], d.link)]))
                # The key is the host, machine and port: another machine's row beside this one's.
                db.query("INSERT INTO fixtures (host, machine_id, port, state, unit, changed, heard) VALUES "
                         "('%s', 'ffff0000', '%s', 'waiting', 0, now(), now())" % (host, d.link))
                with self.assertRaises(subprocess.CalledProcessError):
                    db.query("INSERT INTO fixtures (host, machine_id, port, state, unit, changed, heard) VALUES "
                             "('%s', 'ffff0000', '%s', 'waiting', 0, now(), now())" % (host, d.link))

    def test_a_user_who_may_not_alter_the_tables_is_told_once_and_the_records_still_go_in(self):
        """An older database that this bench's user may write but not alter: one notice per
        table naming the fix, the records in without the column, the ports' rows by host and
        port as before."""
        db = self.old_database()
        db.query("CREATE ROLE line LOGIN PASSWORD '%s'; GRANT SELECT, INSERT, UPDATE ON units, fixtures TO line"
                 % PASSWORD)
        connection = db.connection().replace("Uid=bench", "Uid=line")
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.run_tool("--image", self.image, "--continuous", "--units", "2", "--record", record,
                            "--database", connection, self.bench(2).link)
        self.assertEqual(run.code, 0, run)
        for table, going_on in (("units", "the records go in"), ("fixtures", "the ports' states are written")):
            says = (r"database: the table %s has no column machine_id, and it could not be added \(.*must be owner.*"
                    r"\): %s without it; its owner adds it with\n  psql -d DATABASE -f %s" % (table, going_on,
                                                                                                 re.escape(SCHEMA)))
            self.assertEqual(len(re.findall(says, run.err)), 1, run)
        self.assertRegex(run.err, r"database: every record of .*units.jsonl is in the database")
        self.assertEqual(db.count(), 3)
        self.assertEqual(db.query("SELECT port, state, unit FROM fixtures"), ["%s|stopped|2" % self.devices[0].link])

    # The sender's life: started again when it dies, time limits against a server that stops
    # answering, and the connection kept off every command line.

    def test_a_sender_killed_mid_run_is_started_again_and_every_record_arrives(self):
        """kill -9 of the sender after the first row: said once, started again, every record in
        by the end, the port's row stopped (the sender was once never reported nor started
        again: 3 of 4 records lost)."""
        db = self.cluster()
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.start("--image", self.image, "--continuous", "--units", "4", "--record", record,
                         "--database", db.connection(), self.bench(4).link)
        wait_for(lambda: db.count() >= 1, 60, "a first row")
        sender = wait_for_sender(run.proc.pid, db, 30)
        os.kill(sender, signal.SIGKILL)
        run.wait()
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.err.count("database: the sender ended by signal 9"), 1, run)
        self.assertRegex(run.err, r"database: every record of .*units.jsonl is in the database")
        records = self.lines(record)
        self.assertEqual(len(records), 4)
        self.assert_rows_are_the_records(db, records)
        # The new sender is told the port's state anew: its row is stopped at the end.
        row = db.fixtures()[records[0]["port"]]
        self.assertEqual((row["state"], row["unit"], row["last_outcome"]), ("stopped", 4, "verified"))

    def test_a_server_that_stops_answering_is_said_and_every_end_keeps_its_limit(self):
        """The server stopped by SIGSTOP mid-run: one notice as for a server that is down, the
        run's end within its limit saying how many records wait, --send-records too; after
        SIGCONT every record once (the run's end once waited 30 s and said no count, and
        --send-records waited for ever)."""
        db = self.cluster()
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.start("--image", self.image, "--continuous", "--units", "100", "--record", record,
                         "--database", db.connection(), self.bench(100).link)
        wait_for(lambda: db.count() >= 1, 60, "a first row")
        sender = wait_for_sender(run.proc.pid, db, 30)
        signal_server(db, signal.SIGSTOP)
        try:
            # The sender that waits on the server is ended by its limit (and started again).
            wait_for(lambda: not os.path.exists("/proc/%d" % sender), 60, "the hung sender to end")
            os.killpg(run.proc.pid, signal.SIGINT)
            run.wait(timeout=90)
            self.assertEqual(run.code, 0, run)
            self.assertEqual(run.err.count("database: cannot connect:"), 1, run)
            self.assertRegex(run.err, r"database: cannot connect: no answer from the database in 10 s; \d+ records "
                                      r"wait in .*units\.jsonl\n")
            last = [line for line in run.err.splitlines() if line.startswith("database:")][-1]
            waiting = re.search(r"(\d+) records wait in .*units\.jsonl", last)
            self.assertIsNotNone(waiting, run)
            sent = self.run_tool("--send-records", record, "--database", db.connection(), timeout=60)
            self.assertEqual(sent.code, 7, sent)
            # The server hangs from the start: no connection is made, and the notice says so.
            self.assertRegex(sent.err, r"database: cannot connect: .*\(SQLSTATE 08001\)", sent)
        finally:
            signal_server(db, signal.SIGCONT)
        self.assertEqual(int(waiting.group(1)), len(self.lines(record)) - db.count(), run)
        sent = self.run_tool("--send-records", record, "--database", db.connection())
        self.assertEqual(sent.code, 0, sent)
        self.assert_rows_are_the_records(db, self.lines(record))

    def test_send_records_to_a_server_that_hangs_mid_send_ends_within_its_limit(self):
        """--send-records of a backlog, the server stopped by SIGSTOP once its first batch is in:
        it ends (exit 7) saying how many records wait, where it once waited for ever; after
        SIGCONT the rest goes, each record once."""
        db = self.cluster()
        record = os.path.join(self.tmp, "backlog.jsonl")
        line = {"schema": 1, "time": "2026-01-31T12:00:00.000Z", "host": "bench", "port": "/dev/ttyUSB0",
                "port_by_id": None, "usb_vendor": "0403", "usb_product": "6001", "usb_serial": "FT0001",
                "image": "built-in", "image_bytes": 114688, "image_sha256": "ab" * 32, "image_crc": "0x0e57",
                "tool_version": "1.0.0", "attempts": 1, "outcome": "verified", "exit_code": 0,
                "message": "verified", "bytes": 114688, "seconds": 12.08, "bytes_per_second": 9494,
                "device_crc": "0x0e57"}
        count = 30000
        with open(record, "w") as f:
            for n in range(count):
                f.write(json.dumps(dict(line, record_id="%032x" % (n + 1), unit=n + 1)) + "\n")
        run = self.start("--send-records", record, "--database", db.connection())
        wait_for(lambda: db.count() >= 1, 60, "the first batch")
        signal_server(db, signal.SIGSTOP)
        try:
            run.wait(timeout=60)
        finally:
            signal_server(db, signal.SIGCONT)
        self.assertEqual(run.code, 7, run)
        waiting = re.search(r"database: cannot send: no answer from the database in 10 s; (\d+) records wait in "
                            + re.escape(record), run.err)
        self.assertIsNotNone(waiting, run)
        self.assertEqual(int(waiting.group(1)), count - db.count(), run)
        self.assertGreater(int(waiting.group(1)), 0)
        sent = self.run_tool("--send-records", record, "--database", db.connection())
        self.assertEqual(sent.code, 0, sent)
        self.assertEqual(db.query("SELECT count(*), count(DISTINCT record_id) FROM units"), ["%d|%d" % (count, count)])

    def test_the_password_is_on_no_command_line(self):
        """With the connection in the environment or on the command line, no process of the run
        (the command, its ports' processes, its sender) shows the password in /proc/PID/cmdline."""
        db = self.cluster()
        cases = [
            ("in the environment", [], dict(os.environ, FIRMWARE_UPDATE_DATABASE=db.connection())),
            ("on the command line", ["--database", db.connection()], None),
            ("on the command line, with =", ["--database=" + db.connection()], None),
        ]
        for name, args, env in cases:
            with self.subTest(name):
                record = os.path.join(self.tmp, name.replace(" ", "_").replace(",", "") + ".jsonl")
                before = db.count()
                run = self.start("--image", self.image, "--continuous", "--units", "2", "--record", record,
                                 *(args + [self.bench(2).link, self.bench(2).link]), env=env)
                wait_for(lambda: db.count() > before, 60, "a first row")
                seen = 0
                for pid in os.listdir("/proc"):
                    try:
                        if not pid.isdigit() or os.getsid(int(pid)) != run.proc.pid:
                            continue
                        with open("/proc/%s/cmdline" % pid, "rb") as f:
                            line = f.read()
                    except OSError:
                        continue
                    seen += 1
                    self.assertNotIn(PASSWORD.encode(), line, line)
                self.assertGreaterEqual(seen, 4)  # the command, two ports' processes, the sender
                run.wait()
                self.assertEqual(run.code, 0, run)
                self.assertRegex(run.err, r"database: every record of .*\.jsonl is in the database")

    def test_refusals_that_name_no_password_and_the_drivers_installed(self):
        """A connection string whose password holds an unbraced ';' is refused without any part of
        the password; a mistyped driver is named with the drivers installed and Debian's package;
        --follow-run, once the sender's own, is refused as any unknown option."""
        record = os.path.join(self.tmp, "units.jsonl")
        with open(record, "w") as f:
            f.write("{}\n")
        split = "Driver={PostgreSQL Unicode};Server=127.0.0.1;Uid=bench;Pwd=Secret1;Secret2x"
        cases = [
            # (name, arguments, environment, exit code, what standard error says, what it must not say)
            ("an unbraced ';' in the password", ["--send-records", record, "--database", split], {}, 2,
             "firmware-update: --database takes an ODBC connection string: the part at character 68 has no '='",
             "Secret"),
            ("the same in the environment", ["--send-records", record], {"FIRMWARE_UPDATE_DATABASE": split}, 2,
             "firmware-update: FIRMWARE_UPDATE_DATABASE holds no ODBC connection string: the part at character 68",
             "Secret"),
            ("a mistyped driver", ["--send-records", record, "--database",
                                   "Driver={PostgreSQL};Server=127.0.0.1;Uid=bench;Pwd=Secret1"], {}, 7,
             "database: cannot connect: no ODBC driver 'PostgreSQL' is installed (installed: ", "Secret"),
            ("--follow-run from a user", ["--send-records", record, "--database", "DSN=plant", "--follow-run"], {},
             2, "firmware-update: unrecognized option '--follow-run'", None),
        ]
        for name, args, env, code, says, hidden in cases:
            with self.subTest(name):
                run = self.run_tool(*args, env=dict(os.environ, **env))
                self.assertEqual(run.code, code, run)
                self.assertIn(says, run.err)
                if hidden is not None:
                    self.assertNotIn(hidden, run.err + run.out)
                if name == "a mistyped driver":
                    self.assertIn("PostgreSQL Unicode", run.err)
                    self.assertIn("odbc-postgresql", run.err)

    def test_a_units_id_and_identity_go_in_their_columns_on_an_upgraded_database(self):
        """A database from before the unit IDs gets the columns as the sender connects; each
        record's unit_id and identity land in them, the row as the record has it."""
        db = self.old_database()
        d = self.bench(2)
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.run_tool("--image", self.image, "--continuous", "--units", "2", "--unit-id-at", "0x1FFF7A10:12",
                            "--record", record, "--database", db.connection(), d.link)
        self.assertEqual(run.code, 0, run)
        self.assertNotIn("could not be added", run.err)
        self.assertRegex(run.err, r"database: every record of .*units.jsonl is in the database")
        records = self.lines(record)
        self.assertEqual(sorted(db.query("SELECT column_name FROM information_schema.columns WHERE table_name = "
                                         "'units' AND column_name IN ('unit_id', 'identity')")), ["identity", "unit_id"])
        self.assertEqual(db.query("SELECT unit, unit_id, identity FROM units WHERE unit_id IS NOT NULL ORDER BY unit"),
                         ["%d|%s|%s" % (r["unit"], r["unit_id"], r["identity"]) for r in records])
        self.assertEqual([r["identity"] for r in records], ["confirmed"] * 2)
        self.assertEqual(len({r["unit_id"] for r in records}), 2, records)  # two units, two IDs


    # The hourly counts (unit_hours) that the dashboard reads: kept by a trigger as units arrive.

    HOURLY_BY_UNITS = ("SELECT date_trunc('hour', time AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', host, "
                       "coalesce(machine_id, ''), port, outcome, count(*) FROM units GROUP BY 1, 2, 3, 4, 5")

    def assert_hourly_counts_are_the_units(self, db):
        """unit_hours holds exactly what a GROUP BY over every unit gives, row for row."""
        self.assertEqual(db.query("(%s EXCEPT ALL SELECT * FROM unit_hours) UNION ALL "
                                  "(SELECT * FROM unit_hours EXCEPT ALL %s)" % (self.HOURLY_BY_UNITS,
                                                                                 self.HOURLY_BY_UNITS)), [])
        self.assertEqual(db.query("SELECT coalesce(sum(units), 0) FROM unit_hours"), [str(db.count())])

    def random_records(self, count, seed):
        """Records of several benches, machines (and none), ports, outcomes and hours of the last day."""
        rng = random.Random(seed)
        now = datetime.datetime.now(datetime.timezone.utc)
        records = []
        for r in self.model_records(count):
            t = now - datetime.timedelta(seconds=rng.randrange(30 * 3600))
            outcome = rng.choice(["verified", "verified", "verify failed", "adapter lost"])
            records.append(dict(r, host=rng.choice(["bench-a", "bench-b", "bench-c"]),
                                machine_id=rng.choice([None, "aaaa1111", "bbbb2222"]),
                                port=rng.choice(["/dev/ttyUSB0", "/dev/ttyUSB1", "COM7"]), outcome=outcome,
                                exit_code=0 if outcome == "verified" else 3,
                                time=t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)))
        return records

    def record_file(self, records, name):
        path = os.path.join(self.tmp, name + ".jsonl")
        self.write_lines(path, [self.record_text(r) for r in records])
        return path

    def send(self, db, records, name):
        record = self.record_file(records, name)
        run = self.run_tool("--send-records", record, "--database", db.connection())
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.out, "%s: %d sent, 0 already in the database, 0 not records\n" % (record, len(records)))
        self.assertNotIn("could not be", run.err)

    def test_the_hourly_counts_equal_the_units_after_random_sends_updates_and_deletes(self):
        """Catches a trigger that misses or double counts a row: several hundred random records
        sent by --send-records in batches (two senders at once for the last two), then rows moved
        to another machine, deleted, and the table emptied."""
        db = self.cluster()
        records = self.random_records(400, seed=32)
        self.send(db, records[:150], "first")
        senders = [self.start("--send-records", self.record_file(records[150 + 125 * k:275 + 125 * k], str(k)),
                              "--database", db.connection()) for k in range(2)]
        for sender in senders:
            run = sender.wait(120)
            self.assertEqual(run.code, 0, run)
        self.assertEqual(db.count(), 400)
        self.assert_hourly_counts_are_the_units(db)
        db.query("UPDATE units SET machine_id = 'cccc3333', outcome = 'verified' WHERE host = 'bench-b'")
        db.query("UPDATE units SET time = time - interval '90 minutes' WHERE port = 'COM7'")
        db.query("DELETE FROM units WHERE host = 'bench-c' AND outcome <> 'verified'")
        self.assert_hourly_counts_are_the_units(db)
        db.query("TRUNCATE units")
        self.assertEqual(db.query("SELECT count(*) FROM unit_hours"), ["0"])

    def test_a_batch_the_database_gives_up_in_a_deadlock_goes_in_again(self):
        """Catches a sender that gives up (exit 7, the records left waiting) when the database ends
        its batch as a deadlock's victim. Two benches' batches count the same hours in other orders
        (the trigger behind unit_hours locks each hour's row): here a session holds the later hour's
        row while the sender's batch holds the earlier one and waits, then asks for the earlier one.
        The database ends whichever of the two looks first: the round is played again (new hours)
        until that is the sender."""
        db = self.cluster()
        now = datetime.datetime.now(datetime.timezone.utc)
        hour = "UPDATE unit_hours SET units = units WHERE hour = date_trunc('hour', '%s'::timestamptz)"
        sent = 0
        for attempt in range(5):
            records = self.random_records(4, seed=attempt)
            times = [now - datetime.timedelta(hours=3 + 2 * attempt + k % 2) for k in range(4)]
            for r, t in zip(records, times):  # hours: earlier, later, earlier, later
                r.update(host="bench-a", machine_id=None, port="/dev/ttyUSB0", outcome="verified", exit_code=0,
                         time=t.strftime("%Y-%m-%dT%H:%M:%S.000Z"))
            self.send(db, records[:2], "first%d" % attempt)  # each hour has its row
            with Session(db) as holder:
                holder.run("BEGIN; " + hour % times[1].isoformat())
                # Asked for the earlier hour as soon as the sender waits: the database's own loop.
                holder.send("DO $$ BEGIN WHILE NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE "
                            "wait_event_type = 'Lock' AND pid <> pg_backend_pid()) LOOP PERFORM pg_sleep(0.005); "
                            "PERFORM pg_stat_clear_snapshot(); END LOOP; %s; END $$" % (hour % times[0].isoformat()))
                second = self.record_file(records[2:], "second%d" % attempt)
                sender = self.start("--send-records", second, "--database", db.connection())
                sender_ended = holder.wait_idle("END $$") == "idle in transaction"
                holder.run("COMMIT")
            run = sender.wait(120)
            self.assertEqual((run.code, run.out), (0, "%s: 2 sent, 0 already in the database, 0 not records\n" %
                                                   second), run)
            sent += 4
            if sender_ended:
                break
        else:
            self.fail("the database ended the session's transaction, not the sender's, 5 times")
        self.assertEqual(db.count(), sent)
        self.assert_hourly_counts_are_the_units(db)

    def test_an_upgrade_that_waits_longer_than_a_statement_may_is_waited_for(self):
        """Catches a watchdog that takes the schema's upgrade for a hung server: the hourly counts
        are filled under a lock that waits for every writer (and reads every unit), longer than one
        statement may wait. Here a session holds the table for 11 s of the database's own clock."""
        with open(SCHEMA) as f:
            schema = f.read()
        db = self.cluster(schema=False)
        db.query(schema[:schema.index("\nBEGIN;\n")])  # the schema before the hourly counts
        records = self.random_records(3, seed=11)
        with Session(db) as holder:
            holder.run("BEGIN; LOCK TABLE units IN ROW EXCLUSIVE MODE")
            sender = self.start("--send-records", self.record_file(records, "late"), "--database", db.connection())
            wait_for(lambda: db.query("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                                      "now() - query_start > interval '11 s'") == ["1"], 90, "the upgrade waiting 11 s")
            holder.run("COMMIT")
        run = sender.wait(120)
        self.assertEqual(run.code, 0, run)
        self.assertEqual(db.count(), 3)
        self.assert_hourly_counts_are_the_units(db)

    def test_a_database_of_an_older_schema_with_units_gets_the_hourly_counts_of_them_all(self):
        """Catches a migration that loses, misses or double counts the units already there: a
        database made by the schema before the hourly counts (and one from before machine ids),
        filled with units, upgraded by the sender as it connects or by schema.sql run twice; then
        more units sent."""
        with open(SCHEMA) as f:
            schema = f.read()
        previous = schema[:schema.index("\nBEGIN;\n")]  # this schema before the hourly counts
        records = self.random_records(300, seed=7)
        for made, how in (("previous", "the sender"), ("previous", "schema.sql"), ("before machine ids", "the sender"),
                          ("before machine ids", "schema.sql")):
            with self.subTest(made=made, how=how):
                db = self.cluster(schema=False)
                db.query(previous if made == "previous" else self.OLD_TABLES)
                self.assertEqual(db.query("SELECT to_regclass('unit_hours') IS NULL"), ["t"])
                db.query("INSERT INTO units (record_id, time, host, port, outcome, exit_code, schema, line) SELECT "
                         "lpad(to_hex(i), 32, '0'), now() - i * interval '17 minutes', 'old-' || (i % 3), "
                         "'/dev/ttyUSB' || (i % 2), CASE WHEN i % 4 = 0 THEN 'verify failed' ELSE 'verified' END, "
                         "0, 1, '{}' FROM generate_series(2, 200) i")
                if how == "schema.sql":
                    db.psql_file(SCHEMA)
                    db.psql_file(SCHEMA)  # again: nothing counted twice
                self.send(db, records[:100], "after")
                self.assertEqual(db.count(), 199 + 100 + (made != "previous"))  # OLD_TABLES holds a unit
                self.assert_hourly_counts_are_the_units(db)
                self.assertEqual(db.query("SELECT indexname FROM pg_indexes WHERE indexname = 'units_usb_serial_time'"),
                                 ["units_usb_serial_time"])

    # Serial numbers leased from the plant database (--serial-lease).

    SERIAL_AT = cli_tests.CommandLineTest.SERIAL_AT
    LEASING = ["--serial-at", "%#x" % SERIAL_AT, "--serial-format", "u32le", "--serial-start", "1000"]

    def serial_devices(self, count, units):
        return [self.device("--units", str(units), "--swap-ms", "300", "--program-ms", "5", "--serial-at",
                            "%#x:4" % self.SERIAL_AT) for _ in range(count)]

    def leasing_bench(self, db, host, name, units):
        """Bench `host` (a machine of its own, in_namespace) with 2 ports of `units` units each,
        numbers leased 4 at a time, its record file tmp/HOST.jsonl, its standard error followed.
        Returns the run and its devices."""
        folder = os.path.join(self.tmp, name)
        os.makedirs(folder)
        devices = self.serial_devices(2, units)
        for i, d in enumerate(devices):
            os.symlink(d.link, os.path.join(folder, "port%d" % i))
        shared = os.path.join(self.tmp, "ports")
        record = os.path.join(self.tmp, host + ".jsonl")
        run = self.in_namespace(host, self.machine_of(host), folder,
                                ["--image", self.image, "--continuous", "--units", str(units), "--record", record,
                                 "--database", db.connection(), *self.LEASING, "--serial-lease", "4",
                                 shared + "/port0", shared + "/port1"])
        return self.followed(run), devices

    @staticmethod
    def machine_of(host):
        return hashlib.md5(host.encode()).hexdigest()

    def followed(self, run):
        """The run, its standard error read line by line as it comes (run.lines); killed at the
        test's end if it is still running then (a test that failed while it waited)."""
        self.addCleanup(lambda: run.proc.poll() is not None or os.killpg(run.proc.pid, signal.SIGKILL))
        run.lines = []
        run.reader = threading.Thread(target=lambda: run.lines.extend(iter(run.proc.stderr.readline, "")), daemon=True)
        run.reader.start()
        return run

    @staticmethod
    def finish(run):
        try:
            run.proc.wait(180)
        finally:
            if run.proc.poll() is None:
                os.killpg(run.proc.pid, 9)
        run.reader.join(10)
        run.out, run.err, run.code = run.proc.stdout.read(), "".join(run.lines), run.proc.returncode
        run.proc.stdout.close()
        run.proc.stderr.close()
        return run

    def written_serials(self, run, devices):
        """The serials devsim's units hold, each checked against its record (verified, new)."""
        records = {(r["port"].rsplit("/", 1)[1], r["unit"]): r for r in self.lines(run.args[run.args.index("--record") + 1])}
        numbers = []
        for i, d in enumerate(devices):
            d.stop()
            for unit, number in cli_tests.CommandLineTest.serials_of(self, d).items():
                r = records.get(("port%d" % i, unit))
                self.assertIsNotNone(r, (d.report, run))
                self.assertEqual((r["outcome"], r["unit_serial"], r["serial"]), ("verified", str(number), "new"), r)
                numbers.append(number)
        return numbers

    @staticmethod
    def leased(path):
        """The numbers a local lease file holds."""
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [n for line in f for n in range(int(line.split()[1]), int(line.split()[3]) + 1)]

    def test_two_benches_leasing_serials_from_one_database_never_write_one_twice(self):
        """Two benches (machines of their own) with 2 ports of 3 units each, 4 numbers a lease:
        every number written once; the leases table names which bench took which range, and
        the ranges follow each other from --serial-start; both started again with the
        database down, they use their leases' numbers left first, pause saying why once those
        are used up, and go on when it is back, never writing a number twice."""
        db = self.cluster()
        hosts = ("bench-a", "bench-b")
        written = {h: [] for h in hosts}
        left = {}
        for phase, units in ((1, 3), (2, 4)):
            if phase == 2:
                db.stop_immediately()
            benches = {h: self.leasing_bench(db, h, "%s-%d" % (h, phase), units) for h in hosts}
            if phase == 2:
                # Their leases' numbers are fewer than 8 (at most 6 left): each bench runs out.
                for h, (run, _) in benches.items():
                    wait_for(lambda: any("no serial number for the unit: no serial number left in %s.serial-lease, "
                                         "and the plant database gives none: " % os.path.join(self.tmp, h + ".jsonl") in e
                                         for e in run.lines), 120, "%s's pause" % h)
                db.start()
            for h, (run, devices) in benches.items():
                self.finish(run)
                self.assertEqual(run.code, 0, run)
                numbers = self.written_serials(run, devices)
                self.assertEqual(len(numbers), 2 * units, run)
                if phase == 2:
                    self.assertLessEqual(set(left[h]), set(numbers), run)
                written[h] += numbers
                left[h] = self.leased(os.path.join(self.tmp, h + ".jsonl.serial-lease"))
        everything = written["bench-a"] + written["bench-b"]
        self.assertEqual(len(everything), 28)
        self.assertEqual(len(set(everything)), 28, written)
        leases = [(int(first), int(last), host, machine) for first, last, host, machine in (
            row.split("|") for row in db.query("SELECT first_serial, last_serial, host, machine FROM serial_leases "
                                               "ORDER BY first_serial"))]
        self.assertEqual(leases[0][0], 1000)
        for (_, last, _, _), (first, _, _, _) in zip(leases, leases[1:]):
            self.assertEqual(first, last + 1, leases)
        self.assertEqual(db.query("SELECT next_serial FROM serial_ranges"), [str(leases[-1][1] + 1)])
        for h in hosts:
            self.assertTrue(all(m == self.machine_of(h) for _, _, host, m in leases if host == h), leases)
            mine = [(first, last) for first, last, host, _ in leases if host == h]
            for n in written[h] + left[h]:
                self.assertTrue(any(first <= n <= last for first, last in mine), (h, n, leases))

    def test_a_port_waits_for_a_lease_no_longer_than_its_limit_and_goes_on_once_it_comes(self):
        """A database that takes the lease's statement and never answers (its row locked by
        another session): the port whose numbers are used up pauses after its limit, saying
        so, and the lease the database gives once the lock goes is the next unit's."""
        db = self.cluster()
        record = os.path.join(self.tmp, "hung.jsonl")
        with open(record + ".serial-lease", "w") as f:
            f.write("next 500 last 500\n")
        d = self.serial_devices(1, 2)[0]
        with Session(db) as holder:
            holder.run("BEGIN; LOCK TABLE serial_ranges IN ACCESS EXCLUSIVE MODE")
            run = self.followed(self.start("--image", self.image, "--continuous", "--units", "2", "--record", record,
                                           "--database", db.connection(), *self.LEASING, "--serial-lease", "2",
                                           d.link))
            wait_for(lambda: any("no serial number for the unit: no serial number left in %s.serial-lease, and the "
                                 "plant database has not answered in 20 s" % record in e for e in run.lines), 120,
                     "the pause")
            holder.run("COMMIT")
        self.finish(run)
        self.assertEqual(run.code, 0, run)
        self.assertEqual(sorted(self.written_serials(run, [d])), [500, 1000], run)
        self.assertEqual(db.query("SELECT first_serial, last_serial FROM serial_leases ORDER BY first_serial")[0],
                         "1000|1001")

    def test_a_bench_that_can_lease_no_serial_is_refused_at_start_saying_why(self):
        """Before anything is sent (exit 2): the plant's numbers used up to --serial-end, and a
        local lease that is not one (no number is handed out from it); the database is left
        as it was."""
        db = self.cluster()
        db.query("INSERT INTO serial_ranges VALUES ('unit_serial', 2001)")
        for name, local, more, message in [
                ("the plant's numbers used up", None, ["--serial-end", "2000"],
                 "every serial number to 2000 was handed out by the plant database"),
                ("a local lease that is not one", "next 5 last 4\n", [],
                 "the serial lease %s does not hold lines 'next A last B'")]:
            with self.subTest(name):
                record = os.path.join(self.tmp, name.replace(" ", "_").replace("'", "") + ".jsonl")
                if local is not None:
                    with open(record + ".serial-lease", "w") as f:
                        f.write(local)
                run = self.run_tool("--image", self.image, "--record", record, "--database", db.connection(),
                                    *self.LEASING, "--serial-lease", "4", *more, "/dev/null")
                self.assertEqual(run.code, 2, run)
                self.assertIn("firmware-update: " + message.replace("%s", record + ".serial-lease"), run.err)
        self.assertEqual(db.query("SELECT next_serial FROM serial_ranges"), ["2001"])
        self.assertEqual(db.query("SELECT count(*) FROM serial_leases"), ["0"])


class Session:
    """A psql session of the test's own, kept open: its statements run one at a time, each waited
    for until the session is idle again (in a transaction or not). A failed statement leaves the
    transaction aborted, to be ended with COMMIT or ROLLBACK."""

    def __init__(self, cluster):
        self.cluster = cluster
        self.proc = subprocess.Popen(["psql", "-X", "-q"], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     env=dict(cluster.environment(), PGAPPNAME="test-session"))

    def send(self, sql):
        self.proc.stdin.write(sql + ";\n")
        self.proc.stdin.flush()

    def wait_idle(self, tail):
        """The session's state once idle after a statement that ends with `tail`: "idle", "idle in
        transaction", or "idle in transaction (aborted)" after a failure."""
        states = []
        tail = tail.replace("'", "''")
        wait_for(lambda: states.append(self.cluster.query(
            "SELECT state FROM pg_stat_activity WHERE application_name = 'test-session' AND state LIKE 'idle%%' "
            "AND query LIKE '%%%s%%'" % tail)) or states[-1] or self.proc.poll() is not None, 60, tail)
        if self.proc.poll() is not None:
            raise AssertionError("%s: %s" % (tail, self.proc.stderr.read()))
        return states[-1][0]

    def run(self, sql):
        """Runs a statement that must not fail."""
        self.send(sql)
        state = self.wait_idle(sql[-20:])
        if state.endswith("(aborted)"):
            raise AssertionError("%s: the session's transaction failed" % sql)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
        self.proc.stderr.close()


def signal_server(cluster, sig):
    """Sends `sig` to the server and every process of it (a server that hangs, not one that
    refuses: SIGSTOP leaves its sockets open, answered by its kernel). The server itself is
    stopped first and its children listed only once it is: a backend it forked while they were
    being listed would go on answering."""
    with open(os.path.join(cluster.data, "postmaster.pid")) as f:
        master = int(f.readline())
    os.kill(master, sig)
    if sig == signal.SIGSTOP:
        def stopped():
            with open("/proc/%d/stat" % master) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "T"
        wait_for(stopped, 10, "the server to stop")
    children = subprocess.run(["pgrep", "-P", str(master)], stdout=subprocess.PIPE, text=True).stdout.split()
    for pid in children:
        try:
            os.kill(int(pid), sig)
        except ProcessLookupError:  # a backend that ended meanwhile
            pass


def sender_of(command, cluster):
    """The process of the command `command` that holds a connection to the server: its sender
    (with None, any process but psql's: Wine's processes are no children of the command's)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[2].split(":")[1], 16) == cluster.port:
                    inodes.add("socket:[%s]" % fields[9])
    if command is not None:
        pids = subprocess.run(["pgrep", "-P", str(command)], stdout=subprocess.PIPE, text=True).stdout.split()
    else:
        pids = [p for p in os.listdir("/proc") if p.isdigit() and p != str(os.getpid())]
    for pid in pids:
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() in ("psql", "postgres"):
                    continue
            links = [os.readlink("/proc/%s/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%s/fd" % pid)]
        except OSError:
            continue
        if inodes.intersection(links):
            return int(pid)
    return None


def wait_for_sender(command, cluster, seconds):
    """The pid of the command's sender (sender_of), once it holds its connection."""
    found = []
    wait_for(lambda: found.append(sender_of(command, cluster)) or found[-1] is not None, seconds,
             "the sender's connection")
    return found[-1]


def take_schema(prefix):
    global SCHEMA
    SCHEMA = os.path.join(prefix, "share", "firmware-update", "schema.sql")


if __name__ == "__main__":
    installed.main(sys.modules[__name__], take_schema)
