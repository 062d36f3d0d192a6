#!/usr/bin/env python3
"""The README's picture of the line's page (docs/dashboard.png): a plant as a supervisor sees it,
not a test's. A PostgreSQL server and firmware-update-dashboard started here, three benches of
eight fixtures on /dev/ttyUSB0..7 in the states a shift shows (most updating or passed, a failed
unit, a lost adapter, a paused record, a quiet fixture), a day of units at about 97 % yield with
their failures, the page in headless Chromium at 1920 x 1080.
  python3 bench/page_picture.py --prefix build/native/cli-installed [--out docs/dashboard.png]
"""
import argparse
import datetime
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "dashboard"))

import page_tests as page  # noqa: E402  the browser, the cluster and the dashboard the page's tests use

BENCHES = ("line1-bench-a", "line1-bench-b", "line2-bench-a")
PORTS = 8
BLOCKS = 113
# The odd ones out: (bench, port, state, seconds since it changed, seconds since heard).
ODD = {(0, 3): ("failed", 240, 0), (1, 6): ("adapter lost", 95, 0), (2, 1): ("paused", 60, 0),
       (2, 5): ("updating", 300, 300)}
WHY = ("the device's CRC 0x51c3 is not the image's 0x0e57", "interrupted at block 41 of 113 (0x800e400): "
       "the unit stopped answering", "adapter lost at block 77 of 113 (0x801b400)")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--prefix", required=True, help="where firmware-update-dashboard and schema.sql are installed")
    p.add_argument("--out", default=os.path.join(HERE, "..", "docs", "dashboard.png"))
    p.add_argument("--seed", type=int, default=7)
    args = p.parse_args()
    prefix = os.path.abspath(args.prefix)
    page.plant.SCHEMA = os.path.join(prefix, "share", "firmware-update", "schema.sql")
    dashboard = os.path.join(prefix, "bin", "firmware-update-dashboard")
    rng = random.Random(args.seed)
    db = page.plant.Cluster()
    server = driver = None
    try:
        port = page.free_port()
        url = "http://127.0.0.1:%d/" % port
        log = open(os.devnull, "w")
        server = page.subprocess.Popen([dashboard, "--database", db.connection(), "--listen", "127.0.0.1:%d" % port],
                                       stdout=log, stderr=log)
        for b, host in enumerate(BENCHES):
            for n in range(PORTS):
                state, changed, heard = ODD.get((b, n), (rng.choice(["updating", "updating", "passed", "waiting"]),
                                                          rng.randrange(5, 50), 0))
                block = rng.randrange(1, BLOCKS) if state in ("updating", "adapter lost") else None
                db.query("INSERT INTO fixtures (host, port, port_by_id, usb_serial, state, block, blocks, unit, "
                         "last_outcome, changed, heard) VALUES (%s, %s, %s, %s, %s, %s, %d, %d, %s, "
                         "CURRENT_TIMESTAMP - interval '%d seconds', CURRENT_TIMESTAMP - interval '%d seconds')"
                         % (page.sql(host), page.sql("/dev/ttyUSB%d" % n),
                            page.sql("usb-FTDI_FT232R_USB_UART_A%d%02d-if00-port0" % (b + 1, n)),
                            page.sql("A%d%02d" % (b + 1, n)), page.sql(state), page.sql(block), BLOCKS,
                            rng.randrange(60, 140), page.sql("verify failed" if state == "failed" else "verified"),
                            changed, heard))
        # A day of units, a unit a port every 75 s or so: about 97 % verified.
        now = datetime.datetime.now(datetime.timezone.utc)
        rows = []
        for i in range(3 * PORTS * 1100):
            b, n = i % 3, (i // 3) % PORTS
            t = now - datetime.timedelta(seconds=rng.randrange(24 * 3600))
            good = rng.random() < 0.97
            rows.append("(%s, %s, %s, %s, %s, 1, %s, %d, %s, 'built-in', 114688, 1, '{}')" % (
                page.sql("%032x" % (i + 1)), page.sql(t.isoformat()), page.sql(BENCHES[b]),
                page.sql("/dev/ttyUSB%d" % n), page.sql("A%d%02d" % (b + 1, n)),
                page.sql("verified" if good else rng.choice(["verify failed", "interrupted", "adapter lost"])),
                0 if good else 1, page.sql(None if good else rng.choice(WHY))))
        for k in range(0, len(rows), 400):
            db.query("INSERT INTO units (record_id, time, host, port, usb_serial, unit, outcome, exit_code, message, "
                     "image, image_bytes, schema, line) VALUES " + ", ".join(rows[k:k + 400]))
        driver = page.browser()
        driver.set_window_size(1920, 1080)
        driver.get(url)
        page.plant.wait_for(lambda: len(driver.find_elements(page.By.CSS_SELECTOR, ".tile")) == len(BENCHES) * PORTS
                            and driver.find_elements(page.By.CSS_SELECTOR, "#failures tbody tr"), 60, "the page")
        page.plant.wait_for(lambda: driver.execute_script(
            "return document.querySelectorAll('canvas').length > 0"), 30, "the charts")
        time.sleep(1.5)  # the charts' own animation: a picture, not a test
        driver.save_screenshot(os.path.abspath(args.out))
        print("page_picture: %s" % os.path.abspath(args.out))
    finally:
        if driver is not None:
            driver.quit()
        if server is not None:
            server.terminate()
            server.wait()
        db.destroy()


if __name__ == "__main__":
    main()
