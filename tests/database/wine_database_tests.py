#!/usr/bin/env python3
"""firmware-update.exe with --database under Wine against a real PostgreSQL server started here:
the program's ODBC calls go through Wine's odbc32 to the host's unixODBC and psqlODBC
("Driver={PostgreSQL Unicode}" from /etc/odbcinst.ini). devsim plays the units on
pseudo-terminals mapped to COM ports of the prefix. Each test has a cluster of its own; the
tests share one Wine prefix, one at a time.
  wine_database_tests.py --exe EXE --devsim DEVSIM --schema SCHEMA --prefix WINEPREFIX --out DIR
                         [unittest options and test names]
"""
import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import database_tests  # noqa: E402
import e2e  # noqa: E402

EXE = DEVSIM = OUT = PREFIX = None
WINE = None
# A swap must outlast the 0.5 s of silence that tells the tool a unit has left.
BENCH = ("--program-ms", "5", "--swap-ms", "1000")


def setUpModule():
    global WINE
    WINE = e2e.Wine(PREFIX, None, windows=False)
    WINE.prepare()


def tearDownModule():
    WINE.unmap_all_ports()
    WINE.stop()


class WineDatabaseTest(unittest.TestCase):
    assert_rows_are_the_records = database_tests.DatabaseTest.assert_rows_are_the_records

    def setUp(self):
        self.out = os.path.join(OUT, self.id().rsplit(".", 1)[-1])
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        self.devices = []
        self.clusters = []
        with open(self.file("app.bin"), "wb") as f:
            f.write(database_tests.application(5000))

    def tearDown(self):
        for d in self.devices:
            d.stop()
        for c in self.clusters:
            c.destroy()
        WINE.unmap_all_ports()

    def file(self, name):
        return os.path.join(self.out, name)

    def windows_path(self, name):
        return "Z:" + self.file(name).replace("/", "\\")

    def cluster(self, schema=True):
        c = database_tests.Cluster(schema)
        self.clusters.append(c)
        return c

    def bench(self, com, units, failing=None):
        options = list(BENCH) + ["--units", str(units)]
        if failing:
            options += ["--failing-units", failing]
        d = e2e.Devsim(DEVSIM, WINE, com, self.out, *options)
        self.devices.append(d)
        return d

    def run_tool(self, *args, timeout=180):
        """The program to its end: exit code, standard output and error (line ends as Linux's)."""
        p = WINE.run("wine", EXE, *args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                     timeout=timeout)
        out = p.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        err = p.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        with open(self.file("stderr.txt"), "a") as f:
            f.write("--- %s: exit %d\n%s" % (" ".join(args), p.returncode, err))
        return p.returncode, out, err

    def lines(self, path):
        with open(path) as f:
            return [json.loads(line) for line in f]

    def test_a_continuous_run_puts_each_record_in_the_database_once(self):
        db = self.cluster()
        self.bench(5, 3)
        self.bench(6, 3, failing="2")
        code, out, err = self.run_tool("--image", self.windows_path("app.bin"), "--continuous", "--units", "3",
                                       "--record", self.windows_path("units.jsonl"), "--database", db.connection(),
                                       "COM5", "COM6")
        self.assertEqual(code, 1, err)  # the failing unit
        records = self.lines(self.file("units.jsonl"))
        self.assertEqual(len(records), 6)
        self.assertEqual(sorted((r["port"], r["unit"], r["outcome"]) for r in records),
                         [("COM5", 1, "verified"), ("COM5", 2, "verified"), ("COM5", 3, "verified"),
                          ("COM6", 1, "verified"), ("COM6", 2, "verify failed"), ("COM6", 3, "verified")])
        self.assertIn("database: every record of %s is in the database" % self.windows_path("units.jsonl"), err)
        self.assertNotIn("cannot connect", err)
        self.assert_rows_are_the_records(db, records)
        self.assertEqual(db.query("SELECT port, unit FROM failures"), ["COM6|2"])
        # The mark (written with MoveFileEx) is past every line.
        with open(self.file("units.jsonl.sent")) as f:
            self.assertEqual(int(f.read().split()[0]), os.path.getsize(self.file("units.jsonl")))

    def test_the_ports_states_reach_the_table_fixtures(self):
        """firmware-update.exe writes each port's row too: updating with block N of M, failed
        while the failing unit is still in, stopped at the end; no by-id name on Windows, no USB
        serial on a COM port that is a pseudo-terminal."""
        db = self.cluster()
        db.keep_fixture_history()
        self.bench(5, 2)
        self.bench(6, 2, failing="1")
        code, out, err = self.run_tool("--image", self.windows_path("app.bin"), "--continuous", "--units", "2",
                                       "--record", self.windows_path("units.jsonl"), "--database", db.connection(),
                                       "COM5", "COM6")
        self.assertEqual(code, 1, err)  # the failing unit
        records = self.lines(self.file("units.jsonl"))
        rows = db.fixtures()
        self.assertEqual(sorted(rows), ["COM5", "COM6"])
        for port, last in (("COM5", "verified"), ("COM6", "verified")):
            row = rows[port]
            self.assertEqual((row["host"], row["state"], row["unit"], row["last_outcome"], row["port_by_id"],
                              row["usb_serial"], row["block"]),
                             (records[0]["host"], "stopped", 2, last, None, None, None))
        history = db.fixture_history("COM6")
        updating = [(r["unit"], r["block"], r["blocks"]) for r in history if r["state"] == "updating"]
        self.assertTrue(updating, history)
        self.assertTrue(all(unit in (1, 2) and 1 <= block <= blocks == 5 for unit, block, blocks in updating),
                        updating)
        self.assertIn(("failed", 1, "verify failed"), [(r["state"], r["unit"], r["last_outcome"]) for r in history])

    def test_send_records_sends_what_the_database_lacks_and_names_lines_that_are_not_records(self):
        db = self.cluster()
        self.bench(5, 3)
        code, out, err = self.run_tool("--image", self.windows_path("app.bin"), "--continuous", "--units", "3",
                                       "--record", self.windows_path("made.jsonl"), "COM5")
        self.assertEqual(code, 0, err)
        with open(self.file("made.jsonl")) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 3)
        # An older record without its record_id, a line that is not JSON, a torn last line.
        older = json.loads(lines[1])
        del older["record_id"]
        with open(self.file("units.jsonl"), "w") as f:
            f.write("\n".join([lines[0], json.dumps(older), "this is not JSON", lines[2], lines[2][:40]]))
        record = self.windows_path("units.jsonl")
        code, out, err = self.run_tool("--send-records", record, "--database", db.connection())
        self.assertEqual(code, 7, err)
        self.assertIn("units.jsonl line 3: not a record", err)
        self.assertIn("units.jsonl line 5: not a record (a torn last line", err)
        self.assertEqual(out, "%s: 3 sent, 0 already in the database, 2 not records\n" % record)
        self.assertEqual(db.count(), 3)
        derived = db.query("SELECT record_id FROM units WHERE unit = %d" % older["unit"])
        self.assertEqual(len(derived), 1)
        # Sent again: the same ids, nothing twice.
        code, out, err = self.run_tool("--send-records", record, "--database", db.connection())
        self.assertEqual(code, 7, err)
        self.assertEqual(out, "%s: 0 sent, 3 already in the database, 2 not records\n" % record)
        self.assertEqual(db.query("SELECT record_id FROM units WHERE unit = %d" % older["unit"]), derived)
        # The program's own file: every record in, exit 0, each field as the line has it.
        code, out, err = self.run_tool("--send-records", self.windows_path("made.jsonl"), "--database",
                                       db.connection())
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "%s: 1 sent, 2 already in the database, 0 not records\n" % self.windows_path("made.jsonl"))
        self.assertEqual(db.count(), 4)  # the older line's derived id is a row of its own

    def test_a_refused_record_is_named_with_its_sqlstate_and_kept_beside_the_file(self):
        """Through Wine's odbc32: a record a trigger refuses is named with the database's SQLSTATE
        (read before the statement is closed) and kept in FILE.refused; the others go in."""
        db = self.cluster()
        db.query("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'not unit 2'; END $$ "
                 "LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT ON units FOR EACH ROW WHEN (NEW.unit = 2) "
                 "EXECUTE FUNCTION refuse()")
        self.bench(5, 3)
        code, out, err = self.run_tool("--image", self.windows_path("app.bin"), "--continuous", "--units", "3",
                                       "--record", self.windows_path("units.jsonl"), "COM5")
        self.assertEqual(code, 0, err)
        with open(self.file("units.jsonl")) as f:
            lines = f.read().splitlines()
        record = self.windows_path("units.jsonl")
        code, out, err = self.run_tool("--send-records", record, "--database", db.connection())
        self.assertEqual(code, 7, err)
        self.assertEqual(out, "%s: 2 sent, 0 already in the database, 0 not records, 1 refused by the database\n"
                         % record)
        self.assertRegex(err, r"database: %s line 2: refused by the database: .*not unit 2.*\(SQLSTATE P0001\); "
                              r"kept in %s\.refused\n" % (re.escape(record), re.escape(record)))
        with open(self.file("units.jsonl.refused")) as f:
            self.assertEqual(f.read().splitlines(), [lines[1]])
        self.assert_rows_are_the_records(db, [json.loads(lines[0]), json.loads(lines[2])])

    def test_database_without_record_keeps_its_file_in_local_app_data(self):
        db = self.cluster()
        for old in glob.glob(os.path.join(PREFIX, "drive_c", "users", "*", "AppData", "Local", "firmware-update")):
            shutil.rmtree(old)
        self.bench(5, 2)
        code, out, err = self.run_tool("--image", self.windows_path("app.bin"), "--continuous", "--units", "2",
                                       "--database", db.connection(), "COM5")
        self.assertEqual(code, 0, err)
        self.assertRegex(err, r"firmware-update: records go to C:\\users\\[^\\]+\\AppData\\Local\\firmware-update"
                              r"\\units\.jsonl, and from there to the database\n")
        files = glob.glob(os.path.join(PREFIX, "drive_c", "users", "*", "AppData", "Local", "firmware-update",
                                       "units.jsonl"))
        self.assertEqual(len(files), 1, files)
        records = self.lines(files[0])
        self.assertEqual([(r["port"], r["unit"]) for r in records], [("COM5", 1), ("COM5", 2)])
        self.assertRegex(err, r"database: every record of C:\\.*\\units\.jsonl is in the database")
        self.assert_rows_are_the_records(db, records)

    # The machine beside the host name.

    def test_records_and_fixtures_carry_the_machine_guid(self):
        """firmware-update.exe names its machine by the MachineGuid Windows (here the prefix) made,
        read from the 64-bit registry view: in each record and in the port's fixtures row."""
        with open(os.path.join(PREFIX, "system.reg"), encoding="utf-8", errors="replace") as f:
            guid = re.search(r'\[Software\\\\Microsoft\\\\Cryptography\][^\[]*"MachineGuid"="([^"]+)"', f.read(),
                             re.IGNORECASE).group(1).lower()
        db = self.cluster()
        self.bench(5, 1)
        code, out, err = self.run_tool("--image", self.windows_path("app.bin"), "--continuous", "--units", "1",
                                       "--record", self.windows_path("units.jsonl"), "--database", db.connection(),
                                       "COM5")
        self.assertEqual(code, 0, err)
        self.assertNotIn("no machine id", err)
        self.assertEqual([r["machine_id"] for r in self.lines(self.file("units.jsonl"))], [guid])
        self.assertEqual(db.query("SELECT machine_id FROM units"), [guid])
        self.assertEqual(db.query("SELECT machine_id, port FROM fixtures"), ["%s|COM5" % guid])


    # The sender's life under Windows: its connection down a pipe, its notices with their causes.

    def test_a_stopped_server_is_said_with_its_sqlstate_and_run_sender_is_no_users(self):
        """A server that is down: the run's notice and --send-records's say the driver's SQLSTATE
        (Wine's odbc32 once gave "the driver gave no reason"); the sender's internal argument,
        which takes the connection from the command's pipe, is refused from a user (exit 2)."""
        db = self.cluster()
        db.stop_immediately()
        self.bench(5, 1)
        code, out, err = self.run_tool("--image", self.windows_path("app.bin"), "--continuous", "--units", "1",
                                       "--record", self.windows_path("units.jsonl"), "--database", db.connection(),
                                       "COM5")
        self.assertEqual(code, 0, err)
        self.assertRegex(err, r"database: cannot connect: .*\(SQLSTATE [0-9A-Z]{5}\); \d+ records wait in ")
        self.assertNotIn("the driver gave no reason", err)
        code, out, err = self.run_tool("--send-records", self.windows_path("units.jsonl"), "--database",
                                       db.connection())
        self.assertEqual(code, 7, err)
        self.assertRegex(err, r"database: cannot connect: .*\(SQLSTATE [0-9A-Z]{5}\)")
        self.assertNotIn("the driver gave no reason", err)
        # A server that hangs (SIGSTOP): the login time-out, with its SQLSTATE too.
        db.start()
        database_tests.signal_server(db, signal.SIGSTOP)
        try:
            code, out, err = self.run_tool("--send-records", self.windows_path("units.jsonl"), "--database",
                                           db.connection(), timeout=60)
        finally:
            database_tests.signal_server(db, signal.SIGCONT)
        self.assertEqual(code, 7, err)
        self.assertRegex(err, r"database: cannot connect: .*\(SQLSTATE [0-9A-Z]{5}\)")
        self.assertNotIn("the driver gave no reason", err)
        # --run-sender is the command's own: a user's handle is no pipe of the command's.
        code, out, err = self.run_tool("--run-sender", "1234", self.windows_path("units.jsonl"))
        self.assertEqual(code, 2, err)
        self.assertIn("--run-sender is the command's own", err)


def main():
    global EXE, DEVSIM, OUT, PREFIX
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--exe", required=True)
    p.add_argument("--devsim", required=True)
    p.add_argument("--schema", required=True)
    p.add_argument("--prefix", required=True)
    p.add_argument("--out", required=True)
    args, rest = p.parse_known_args()
    EXE, DEVSIM, OUT, PREFIX = (os.path.abspath(v) for v in (args.exe, args.devsim, args.out, args.prefix))
    database_tests.SCHEMA = os.path.abspath(args.schema)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
