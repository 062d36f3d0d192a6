#!/usr/bin/env python3
"""The dashboard's answer times, against a PostgreSQL server started here (as the tests do)
holding 100,000 units' records over the last 7 days and 200 fixtures (20 benches of 10 ports):
the median and 95th percentile of /api/fixtures and /api/yield?hours=24, and of /api/units and
/api/failures (goal: under 100 ms each), over real HTTP on a loopback port.
  dashboard.py --prefix INSTALLED_PREFIX [--units N] [--benches N] [--ports N] [--requests N]
"""
import argparse
import os
import statistics
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "database"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "dashboard"))
import database_tests as t  # noqa: E402
import dashboard_tests as d  # noqa: E402

PATHS = ("/api/fixtures", "/api/yield?hours=24", "/api/units", "/api/failures")


def fill(cluster, units, benches, ports):
    """generate_series inserts: fixtures for each bench's ports, units spread evenly over the last
    7 days across them, 1 in 20 failed."""
    cluster.query(
        "INSERT INTO fixtures (host, port, port_by_id, usb_serial, state, block, blocks, unit, last_outcome, "
        "changed, heard) SELECT 'bench-' || b, '/dev/ttyUSB' || p, 'usb-FTDI_FT' || b || '_' || p, "
        "'FT' || b || '_' || p, 'updating', 12, 121, 7, 'verified', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP "
        "FROM generate_series(1, %d) b, generate_series(0, %d) p" % (benches, ports - 1))
    cluster.query(
        "INSERT INTO units (record_id, time, host, port, port_by_id, usb_serial, image, image_bytes, unit, attempts, "
        "outcome, exit_code, message, seconds, device_crc, image_crc, schema, line) "
        "SELECT lpad(to_hex(i), 32, '0'), CURRENT_TIMESTAMP - i * interval '%f seconds', "
        "'bench-' || (1 + i %% %d), '/dev/ttyUSB' || ((i / %d) %% %d), 'usb-FTDI', 'FT' || (i %% 97), 'built-in', "
        "114688, 1 + i / %d, 1, CASE WHEN i %% 20 = 0 THEN 'verify failed' ELSE 'verified' END, "
        "CASE WHEN i %% 20 = 0 THEN 3 ELSE 0 END, CASE WHEN i %% 20 = 0 THEN 'the CRC did not match' END, 12.1, "
        "'0x0e57', '0x0e57', 1, '{}' FROM generate_series(1, %d) i" % (
            7 * 86400.0 / units, benches, benches, ports, benches * ports, units))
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


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--prefix", required=True, help="where firmware-update-dashboard and schema.sql are installed")
    p.add_argument("--units", type=int, default=100000)
    p.add_argument("--benches", type=int, default=20)
    p.add_argument("--ports", type=int, default=10)
    p.add_argument("--requests", type=int, default=50)
    args = p.parse_args()
    prefix = os.path.abspath(args.prefix)
    d.PROGRAM = os.path.join(prefix, "bin", "firmware-update-dashboard")
    t.SCHEMA = os.path.join(prefix, "share", "firmware-update", "schema.sql")
    cluster = t.Cluster()
    dash = None
    try:
        start = time.monotonic()
        fill(cluster, args.units, args.benches, args.ports)
        print("dashboard: %d units and %d fixtures inserted in %.1f s" % (
            cluster.count(), args.benches * args.ports, time.monotonic() - start))
        dash = d.Dashboard("--database", cluster.connection())
        for path in PATHS:
            median, p95, size = measure(dash, path, args.requests)
            verdict = "within" if p95 < 100 else "OVER"
            print("dashboard: %-20s median %6.1f ms, p95 %6.1f ms over %d answers of %d bytes (%s the 100 ms goal)"
                  % (path, median, p95, args.requests, size, verdict))
    finally:
        if dash is not None:
            dash.stop()
        cluster.destroy()


if __name__ == "__main__":
    main()
