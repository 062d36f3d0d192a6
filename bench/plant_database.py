#!/usr/bin/env python3
"""The plant database's figures, against a PostgreSQL server started here (as the tests do):
how long after a unit's end its row is committed, with the server up (goal: under 1 s), and
how long --send-records takes for a backlog of 10,000 records (goal: under 10 s), and how many
rows a second it puts in when one record in 100 is refused (its bytes beyond an integer's), and the table
fixtures' statements a second from a bench of 8 ports, with a unit's update time with
--database and without, and the time from SIGCONT of a server that hung to every waiting record
in. With
--windows-exe, the same figures for firmware-update.exe under Wine (its ODBC through Wine's
odbc32 and the host's unixODBC), devsim on a COM port of a prefix of its own.
  plant_database.py --prefix INSTALLED_PREFIX --devsim DEVSIM [--units N] [--backlog N] [--fixture-ports N]
                    [--windows-exe EXE --wine-prefix PREFIX]
"""
import argparse
import datetime
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "database"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import database_tests as t  # noqa: E402
import e2e  # noqa: E402


class Native:
    """The installed command, its files by their own paths."""
    swap_ms = 600

    def __init__(self, program):
        self.command, self.env = [program], None

    def path(self, p):
        return p

    def device(self, tmp, options):
        d = t.Device(tmp, "port", options)
        return d, d.link


class UnderWine:
    """firmware-update.exe in a Wine prefix, its files as Z: paths, the device on COM5."""
    swap_ms = 1000  # a swap must outlast the 0.5 s of silence that tells the tool a unit has left

    def __init__(self, exe, prefix):
        self.wine = e2e.Wine(os.path.abspath(prefix), None, windows=False)
        self.wine.prepare()
        self.command, self.env = ["wine", os.path.abspath(exe)], self.wine.env

    def path(self, p):
        return "Z:" + p.replace("/", "\\")

    def device(self, tmp, options):
        return e2e.Devsim(t.DEVSIM, self.wine, 5, tmp, *options), "COM5"


def unit_to_row(cluster, tool, tmp, units):
    image = os.path.join(tmp, "app.bin")
    with open(image, "wb") as f:
        f.write(t.application(5000))
    device, port = tool.device(tmp, ["--program-ms", "5", "--swap-ms", str(tool.swap_ms), "--units", str(units)])
    record = os.path.join(tmp, "units.jsonl")
    proc = subprocess.Popen(tool.command + ["--image", tool.path(image), "--continuous", "--units", str(units),
                                            "--record", tool.path(record), "--database", cluster.connection(), port],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=tool.env)
    seen = {}
    while proc.poll() is None or len(seen) < units:
        ids = cluster.query("SELECT record_id FROM units")
        now = datetime.datetime.now(datetime.timezone.utc)  # an upper bound: psql's own time counts too
        for r in ids:
            seen.setdefault(r, now)
        if proc.poll() is not None and len(seen) < units and time.monotonic() > deadline_after(proc):
            break
        time.sleep(0.01)
    device.stop()
    with open(record) as f:
        ends = {r["record_id"]: t.utc(r["time"]) for r in map(json.loads, f)}
    return [(seen[i] - ends[i]).total_seconds() for i in ends if i in seen]


_ended = {}


def deadline_after(proc):
    return _ended.setdefault(proc.pid, time.monotonic() + 10)


def backlog(cluster, tool, tmp, count, refuse_every=0):
    """The seconds --send-records takes for `count` records; with `refuse_every`, one record in
    that many holds bytes no integer column takes, each kept in FILE.refused."""
    line = {"schema": 1, "time": "2026-01-31T12:00:00.000Z", "host": "bench", "port": "/dev/ttyUSB0",
            "port_by_id": None, "usb_vendor": "0403", "usb_product": "6001", "usb_serial": "FT0001",
            "image": "built-in", "image_bytes": 114688, "image_sha256": "ab" * 32, "image_crc": "0x0e57",
            "tool_version": "1.0.0", "unit": 1, "attempts": 1, "outcome": "verified", "exit_code": 0,
            "message": "verified", "bytes": 114688, "seconds": 12.08, "bytes_per_second": 9494,
            "device_crc": "0x0e57"}
    record = os.path.join(tmp, "backlog%d.jsonl" % refuse_every)
    with open(record, "w") as f:
        for n in range(count):
            line["record_id"] = "%08x%024x" % (refuse_every, n + 1)
            line["unit"] = n + 1
            refused = refuse_every > 0 and n % refuse_every == refuse_every - 1
            line["bytes"] = 2 ** 31 if refused else 114688
            f.write(json.dumps(line) + "\n")
    start = time.monotonic()
    subprocess.run(tool.command + ["--send-records", tool.path(record), "--database", cluster.connection()],
                   check=refuse_every == 0, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=tool.env)
    seconds = time.monotonic() - start
    if refuse_every > 0:
        with open(record + ".refused") as f:
            kept = len(f.readlines())
        if kept != count // refuse_every:
            raise SystemExit("%d records kept in %s.refused, not %d" % (kept, record, count // refuse_every))
    return seconds


def back_from_a_hang(cluster, tool, tmp):
    """A bench whose server stops answering (SIGSTOP) past the sender's watchdog and for three units
    at least: the seconds from SIGCONT to every record that waited in the database (the sender
    ended by its watchdog and started again, its connect tried again after its pause)."""
    image = os.path.join(tmp, "app.bin")
    with open(image, "wb") as f:
        f.write(t.application(5000))
    device, port = tool.device(tmp, ["--program-ms", "5", "--swap-ms", str(tool.swap_ms), "--units", "1000"])
    record = os.path.join(tmp, "hang.jsonl")
    proc = subprocess.Popen(tool.command + ["--image", tool.path(image), "--continuous", "--record", tool.path(record),
                                            "--database", cluster.connection(), port],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=tool.env, start_new_session=True)

    def ids():
        if not os.path.exists(record):
            return []
        with open(record) as f:
            return [json.loads(line)["record_id"] for line in f if line.endswith("\n")]
    try:
        rows = cluster.count()  # the earlier figures' rows
        t.wait_for(lambda: cluster.count() > rows, 120, "the run's first row")
        sender = t.wait_for_sender(None if isinstance(tool, UnderWine) else proc.pid, cluster, 60)
        t.signal_server(cluster, signal.SIGSTOP)
        before = len(ids())
        try:
            # Past the watchdog: the hung sender ended, another waiting for the server.
            t.wait_for(lambda: not os.path.exists("/proc/%d" % sender), 120, "the hung sender to end")
            t.wait_for(lambda: len(ids()) >= before + 3, 120, "three units while the server hangs")
        finally:
            t.signal_server(cluster, signal.SIGCONT)
        start = time.monotonic()
        waiting = set(ids())
        t.wait_for(lambda: waiting <= set(cluster.query("SELECT record_id FROM units")), 300, "every record in")
        return time.monotonic() - start, len(waiting) - before
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        device.stop()


def bench_of_ports(program, tmp, name, ports, units, database):
    """A bench of `ports` ports updating the built-in image, `units` units each: the run's
    seconds and each unit's update time (first block to the end, from the records)."""
    # devsim plays units for as long as the run lasts: the command ends each port after `units`.
    devices = [t.Device(tmp, "%s%d" % (name, i), ["--swap-ms", "600"]) for i in range(ports)]
    record = os.path.join(tmp, name + ".jsonl")
    args = [program, "--continuous", "--units", str(units), "--record", record]
    if database is not None:
        args += ["--database", database]
    start = time.monotonic()
    # Any exit code: a loaded machine may lose a reset's acknowledgement (5); the figures stand.
    subprocess.run(args + [d.link for d in devices], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    for d in devices:
        d.stop()
    with open(record) as f:
        return seconds, [r["seconds"] for r in map(json.loads, f)]


def fixture_statements(cluster, program, tmp, ports, units):
    """The table fixtures' load: statements a second from a bench of `ports` ports during its
    updates (every UPDATE, and the UPDATE and INSERT of each port's first row), transactions a
    second (the records' too), and the units' update time with --database and without."""
    def counters():
        (row,) = cluster.query("SELECT s.n_tup_upd, s.n_tup_ins, d.xact_commit FROM pg_stat_user_tables s, "
                               "pg_stat_database d WHERE s.relname = 'fixtures' AND d.datname = current_database()")
        return [int(v) for v in row.split("|")]

    without, alone = bench_of_ports(program, tmp, "plain", ports, units, None)
    before = counters()
    seconds, with_db = bench_of_ports(program, tmp, "db", ports, units, cluster.connection())
    after = counters()
    while True:  # the server's statistics come in within a second or so of the run's end
        time.sleep(0.5)
        latest = counters()
        if latest[:2] == after[:2]:
            break
        after = latest
    updated, inserted, commits = (a - b for a, b in zip(after, before))
    return ((updated + 2 * inserted) / seconds, (commits - 2) / seconds, statistics.median(alone),
            statistics.median(with_db), seconds, without)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--prefix", required=True)
    p.add_argument("--devsim", required=True)
    p.add_argument("--units", type=int, default=6)
    p.add_argument("--backlog", type=int, default=10000)
    p.add_argument("--fixture-ports", type=int, default=8)
    p.add_argument("--windows-exe")
    p.add_argument("--wine-prefix", default="build/windows/database-prefix")
    args = p.parse_args()
    program = os.path.join(os.path.abspath(args.prefix), "bin", "firmware-update")
    t.DEVSIM = t.installed.DEVSIM = os.path.abspath(args.devsim)  # the devices are installed.py's
    t.SCHEMA = os.path.join(os.path.abspath(args.prefix), "share", "firmware-update", "schema.sql")
    tools = [("", Native(program))]
    if args.windows_exe:
        tools.append((" (firmware-update.exe under Wine)", UnderWine(args.windows_exe, args.wine_prefix)))
    try:
        for name, tool in tools:
            tmp = tempfile.mkdtemp(prefix="plant_database_bench.")
            cluster = t.Cluster()
            try:
                delays = unit_to_row(cluster, tool, tmp, args.units)
                print("plant database%s: a unit's end to its row committed: median %.3f s, longest %.3f s over %d "
                      "units (goal < 1 s)" % (name, statistics.median(delays), max(delays), len(delays)))
                seconds = backlog(cluster, tool, tmp, args.backlog)
                print("plant database%s: --send-records of a backlog of %d records: %.2f s (goal < 10 s)"
                      % (name, args.backlog, seconds))
                seconds = backlog(cluster, tool, tmp, args.backlog, 100)
                print("plant database%s: --send-records of a backlog of %d records, one in 100 refused and kept in "
                      "FILE.refused: %.2f s, %.0f rows a second" % (name, args.backlog, seconds,
                                                                   args.backlog * 0.99 / seconds))
                seconds, hung = back_from_a_hang(cluster, tool, tmp)
                print("plant database%s: a server that stopped answering (SIGSTOP) past the sender's 10 s limit, "
                      "%d units meanwhile: every record in %.2f s after SIGCONT" % (name, hung, seconds))
                if isinstance(tool, Native) and args.fixture_ports > 0:
                    statements, commits, alone, with_db, run_s, plain_s = fixture_statements(
                        cluster, program, tmp, args.fixture_ports, 2)
                    print("plant database: fixtures of a bench of %d ports updating the built-in image: %.1f "
                          "statements a second (%.1f transactions a second, records included) over %.1f s; a "
                          "unit's update %.2f s median with --database, %.2f s without (runs of %.1f s and %.1f s)"
                          % (args.fixture_ports, statements, commits, run_s, with_db, alone, run_s, plain_s))
            finally:
                cluster.destroy()
    finally:
        for _, tool in tools:
            if isinstance(tool, UnderWine):
                tool.wine.unmap_all_ports()
                tool.wine.stop()


if __name__ == "__main__":
    main()
