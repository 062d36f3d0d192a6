#!/usr/bin/env python3
"""The dashboard's answer times, against a PostgreSQL server started here (as the tests do)
holding 100,000 units' records over the last 7 days (--units, --days) and 200 fixtures (20
benches of 10 ports):
the median and 95th percentile of /api/fixtures and /api/yield?hours=24, and of /api/units and
/api/failures (goal: under 100 ms each), over real HTTP on a loopback port; then the same for a
fresh client (and the page and a file) while POLLERS keep-alive clients poll /api/fixtures every
second and SLOW connections send their request head a byte a second, and the server's peak memory.
With --no-hourly, the hourly counts (unit_hours and its trigger) and the index units_usb_serial_time
are dropped before the units go in, and the dashboard counts from the units themselves, as before it
had them: the figure to compare.
  dashboard.py --prefix INSTALLED_PREFIX [--units N] [--days D] [--benches N] [--ports N] [--requests N]
               [--pollers N] [--slow N] [--no-hourly]
"""
import argparse
import os
import re
import socket
import statistics
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "database"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "dashboard"))
import database_tests as t  # noqa: E402
import dashboard_tests as d  # noqa: E402

PATHS = ("/api/fixtures", "/api/yield?hours=24", "/api/yield?hours=168", "/api/units", "/api/units?usb_serial=FT5",
         "/api/failures")


def fill(cluster, units, benches, ports, days, hourly):
    """generate_series inserts: fixtures for each bench's ports, units spread evenly over the last
    `days` days across them, 1 in 20 failed. With the hourly counts, the units go in with their
    trigger off and the counts are made from them after, as the schema's upgrade makes them: the
    same rows, without ten million trigger calls."""
    cluster.query(
        "INSERT INTO fixtures (host, port, port_by_id, usb_serial, state, block, blocks, unit, last_outcome, "
        "changed, heard) SELECT 'bench-' || b, '/dev/ttyUSB' || p, 'usb-FTDI_FT' || b || '_' || p, "
        "'FT' || b || '_' || p, 'updating', 12, 121, 7, 'verified', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP "
        "FROM generate_series(1, %d) b, generate_series(0, %d) p" % (benches, ports - 1))
    if hourly:
        cluster.query("ALTER TABLE units DISABLE TRIGGER unit_hours_count")
    cluster.query(
        "INSERT INTO units (record_id, time, host, port, port_by_id, usb_serial, image, image_bytes, unit, attempts, "
        "outcome, exit_code, message, seconds, device_crc, image_crc, schema, line) "
        "SELECT lpad(to_hex(i), 32, '0'), CURRENT_TIMESTAMP - i * interval '%f seconds', "
        "'bench-' || (1 + i %% %d), '/dev/ttyUSB' || ((i / %d) %% %d), 'usb-FTDI', 'FT' || (i %% 97), 'built-in', "
        "114688, 1 + i / %d, 1, CASE WHEN i %% 20 = 0 THEN 'verify failed' ELSE 'verified' END, "
        "CASE WHEN i %% 20 = 0 THEN 3 ELSE 0 END, CASE WHEN i %% 20 = 0 THEN 'the CRC did not match' END, 12.1, "
        "'0x0e57', '0x0e57', 1, '{}' FROM generate_series(1, %d) i" % (
            days * 86400.0 / units, benches, benches, ports, benches * ports, units))
    if hourly:
        cluster.query("INSERT INTO unit_hours SELECT date_trunc('hour', time AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', "
                      "host, coalesce(machine_id, ''), port, outcome, count(*) FROM units GROUP BY 1, 2, 3, 4, 5; "
                      "ALTER TABLE units ENABLE TRIGGER unit_hours_count")
    cluster.query("ANALYZE")


def measure(dash, path, requests):
    dash.get(path)  # the first answer warms the connection and the server's caches
    times = []
    size = 0
    for _ in range(requests):
        start = time.perf_counter()
        status, _, body = dash.get(path)
        times.append((time.perf_counter() - start) * 1000)
        assert status == 200, (path, status, body[:300])
        size = len(body)
    times.sort()
    return statistics.median(times), times[max(0, int(round(0.95 * len(times))) - 1)], size


def poll(port, stop):
    """A page's keep-alive connection asking for /api/fixtures every second, made again when the
    server closes it."""
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                while not stop.is_set():
                    s.sendall(b"GET /api/fixtures HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    got = b""
                    while True:
                        head, _, body = got.partition(b"\r\n\r\n")
                        length = re.search(rb"Content-Length: *(\d+)", head, re.I)
                        if length and len(body) >= int(length.group(1)):
                            break
                        part = s.recv(65536)
                        if not part:
                            raise OSError("closed")
                        got += part
                    stop.wait(1)
        except OSError:
            stop.wait(0.1)


def dribble(port, stop):
    """A slow client: its request head a byte a second, again when the server closes it."""
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                for byte in b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100000:
                    if stop.wait(1):
                        return
                    s.sendall(bytes([byte]))
        except OSError:
            stop.wait(0.1)


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmHWM:\s*(\d+)", f.read()).group(1))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--prefix", required=True, help="where firmware-update-dashboard and schema.sql are installed")
    p.add_argument("--units", type=int, default=100000)
    p.add_argument("--days", type=float, default=7, help="the units spread over this many days up to now")
    p.add_argument("--benches", type=int, default=20)
    p.add_argument("--ports", type=int, default=10)
    p.add_argument("--requests", type=int, default=50)
    p.add_argument("--pollers", type=int, default=200)
    p.add_argument("--slow", type=int, default=300)
    p.add_argument("--no-hourly", action="store_true",
                   help="without unit_hours nor the index of adapters and times: as before them")
    args = p.parse_args()
    prefix = os.path.abspath(args.prefix)
    d.PROGRAM = os.path.join(prefix, "bin", "firmware-update-dashboard")
    t.SCHEMA = os.path.join(prefix, "share", "firmware-update", "schema.sql")
    cluster = t.Cluster()
    dash = None
    try:
        if args.no_hourly:
            cluster.query("DROP TRIGGER unit_hours_count ON units; DROP TRIGGER unit_hours_empty ON units; "
                          "DROP TABLE unit_hours; DROP INDEX units_usb_serial_time")
        start = time.monotonic()
        fill(cluster, args.units, args.benches, args.ports, args.days, not args.no_hourly)
        print("dashboard: %d units over %g days and %d fixtures inserted in %.1f s (%s)" % (
            cluster.count(), args.days, args.benches * args.ports, time.monotonic() - start,
            "no hourly counts: counted from the units" if args.no_hourly else "the hourly counts kept by trigger"))
        dash = d.Dashboard("--database", cluster.connection())
        for path in PATHS:
            median, p95, size = measure(dash, path, args.requests)
            verdict = "within" if p95 < 100 else "OVER"
            print("dashboard: %-26s median %6.1f ms, p95 %6.1f ms over %d answers of %d bytes (%s the 100 ms goal)"
                  % (path, median, p95, args.requests, size, verdict))
        stop = threading.Event()
        clients = [threading.Thread(target=poll, args=(dash.port, stop), daemon=True) for _ in range(args.pollers)]
        clients += [threading.Thread(target=dribble, args=(dash.port, stop), daemon=True) for _ in range(args.slow)]
        for c in clients:
            c.start()
        try:
            time.sleep(3)  # every client connected and polling
            for path in ("/", "/static/app.js") + PATHS:
                median, p95, size = measure(dash, path, args.requests)
                print("dashboard: beside %d pollers and %d slow connections, a fresh client's %-26s median %6.1f ms,"
                      " p95 %6.1f ms" % (args.pollers, args.slow, path, median, p95))
        finally:
            stop.set()
            for c in clients:
                c.join(5)
        print("dashboard: the server's peak memory (VmHWM) %.1f MB" % (peak_kb(dash.proc.pid) / 1024.0))
    finally:
        if dash is not None:
            dash.stop()
        cluster.destroy()


if __name__ == "__main__":
    main()
