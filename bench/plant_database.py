#!/usr/bin/env python3
"""The plant database's figures, against a PostgreSQL server started here (as the tests do):
how long after a unit's end its row is committed, with the server up (goal: under 1 s), and
how long --send-records takes for a backlog of 10,000 records (goal: under 10 s).
  plant_database.py --prefix INSTALLED_PREFIX --devsim DEVSIM [--units N] [--backlog N]
"""
import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "database"))
import database_tests as t  # noqa: E402


def unit_to_row(cluster, program, tmp, units):
    image = os.path.join(tmp, "app.bin")
    with open(image, "wb") as f:
        f.write(t.application(5000))
    device = t.Device(tmp, "port", ["--program-ms", "5", "--swap-ms", "600", "--units", str(units)])
    record = os.path.join(tmp, "units.jsonl")
    proc = subprocess.Popen([program, "--image", image, "--continuous", "--units", str(units), "--record", record,
                             "--database", cluster.connection(), device.link],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


def backlog(cluster, program, tmp, count):
    line = {"schema": 1, "time": "2026-01-31T12:00:00.000Z", "host": "bench", "port": "/dev/ttyUSB0",
            "port_by_id": None, "usb_vendor": "0403", "usb_product": "6001", "usb_serial": "FT0001",
            "image": "built-in", "image_bytes": 114688, "image_sha256": "ab" * 32, "image_crc": "0x0e57",
            "tool_version": "1.0.0", "unit": 1, "attempts": 1, "outcome": "verified", "exit_code": 0,
            "message": "verified", "bytes": 114688, "seconds": 12.08, "bytes_per_second": 9494,
            "device_crc": "0x0e57"}
    record = os.path.join(tmp, "backlog.jsonl")
    with open(record, "w") as f:
        for n in range(count):
            line["record_id"] = "%032x" % (n + 1)
            line["unit"] = n + 1
            f.write(json.dumps(line) + "\n")
    start = time.monotonic()
    subprocess.run([program, "--send-records", record, "--database", cluster.connection()], check=True,
                   stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--prefix", required=True)
    p.add_argument("--devsim", required=True)
    p.add_argument("--units", type=int, default=6)
    p.add_argument("--backlog", type=int, default=10000)
    args = p.parse_args()
    program = os.path.join(os.path.abspath(args.prefix), "bin", "firmware-update")
    t.DEVSIM = os.path.abspath(args.devsim)
    t.SCHEMA = os.path.join(os.path.abspath(args.prefix), "share", "firmware-update", "schema.sql")
    tmp = tempfile.mkdtemp(prefix="plant_database_bench.")
    cluster = t.Cluster()
    try:
        delays = unit_to_row(cluster, program, tmp, args.units)
        print("plant database: a unit's end to its row committed: median %.3f s, longest %.3f s over %d units"
              " (goal < 1 s)" % (statistics.median(delays), max(delays), len(delays)))
        seconds = backlog(cluster, program, tmp, args.backlog)
        print("plant database: --send-records of a backlog of %d records: %.2f s (goal < 10 s)"
              % (args.backlog, seconds))
    finally:
        cluster.destroy()


if __name__ == "__main__":
    main()
