#!/usr/bin/env python3
"""How long a fixture's change in the database takes to show on the line's page: a PostgreSQL
server and firmware-update-dashboard started here, the page in headless Chromium, and N changes
of a fixture's row (its block), each at a random moment of the page's 2 s polling. A change's
time is the database's clock as the UPDATE ran (clock_timestamp(), the same machine's clock);
the page's is the moment the tile's new block was drawn, caught by a MutationObserver.
  python3 bench/dashboard_page.py --prefix build/native/cli-installed [--changes 40]
"""
import argparse
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "dashboard"))

import page_tests as page  # noqa: E402  the browser, the cluster and the dashboard the page's tests use

BENCHES, PORTS = 2, 4

# Records, for each tile, when each block was first drawn (this browser's clock, in ms since 1970).
OBSERVER = """
window.__drawn = {};
const note = () => {
  const now = performance.timeOrigin + performance.now();
  for (const t of document.querySelectorAll('.tile[data-block]')) {
    const key = t.dataset.host + ' ' + t.dataset.port + ' ' + t.dataset.block;
    if (!(key in window.__drawn)) window.__drawn[key] = now;
  }
};
new MutationObserver(note).observe(document.getElementById('benches'),
  {subtree: true, childList: true, attributes: true, attributeFilter: ['data-block']});
note();
"""


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--prefix", required=True, help="where firmware-update and its dashboard are installed")
    p.add_argument("--dashboard", help="firmware-update-dashboard (default: PREFIX/bin's)")
    p.add_argument("--changes", type=int, default=40)
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    prefix = os.path.abspath(args.prefix)
    page.plant.SCHEMA = os.path.join(prefix, "share", "firmware-update", "schema.sql")
    dashboard = os.path.abspath(args.dashboard or os.path.join(prefix, "bin", "firmware-update-dashboard"))
    rng = random.Random(args.seed)

    db = page.plant.Cluster()
    server = driver = None
    try:
        port = page.free_port()
        url = "http://127.0.0.1:%d/" % port
        log = open(os.devnull, "w")
        server = page.subprocess.Popen([dashboard, "--database", db.connection(), "--listen", "127.0.0.1:%d" % port],
                                       stdout=log, stderr=log)
        page.plant.wait_for(lambda: answers(url), 30, "the dashboard")
        fixtures = [("bench-%d" % (b + 1), "/dev/ttyUSB%d" % n) for b in range(BENCHES) for n in range(PORTS)]
        for host, name in fixtures:
            db.query("INSERT INTO fixtures (host, port, state, block, blocks, unit, changed, heard) VALUES "
                     "(%s, %s, 'updating', 1, 1000, 1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)"
                     % (page.sql(host), page.sql(name)))
        driver = page.browser()
        driver.get(url)
        page.plant.wait_for(lambda: len(driver.find_elements(page.By.CSS_SELECTOR, ".tile")) == len(fixtures), 30,
                            "the tiles")
        driver.execute_script(OBSERVER)
        delays = []
        for i in range(args.changes):
            time.sleep(rng.uniform(0, 2.0))  # a random phase of the page's polling
            host, name = rng.choice(fixtures)
            block = i + 2
            changed = float(db.query(
                "UPDATE fixtures SET block = %d, changed = CURRENT_TIMESTAMP, heard = CURRENT_TIMESTAMP "
                "WHERE host = %s AND port = %s RETURNING extract(epoch FROM clock_timestamp())"
                % (block, page.sql(host), page.sql(name)))[0])
            key = "%s %s %d" % (host, name, block)
            drawn = []
            page.plant.wait_for(lambda: drawn.append(driver.execute_script("return window.__drawn[arguments[0]]", key))
                                or drawn[-1] is not None, 30, "block %d on the page" % block)
            delays.append(drawn[-1] / 1000.0 - changed)
        delays.sort()
        print("dashboard page: %d changes of a fixture's row, %d tiles, the page polling every 2 s" %
              (len(delays), len(fixtures)))
        print("  seconds from the row's change to the page showing it: min %.2f, median %.2f, p90 %.2f, max %.2f"
              % (delays[0], statistics.median(delays), delays[int(0.9 * (len(delays) - 1))], delays[-1]))
        print("  under 3 s: %d of %d" % (sum(1 for d in delays if d < 3.0), len(delays)))
    finally:
        if driver is not None:
            driver.quit()
        if server is not None:
            server.terminate()
            server.wait(10)
        db.destroy()


def answers(url):
    try:
        return page.get(url + "api/fixtures")[0] == 200
    except OSError:
        return False


if __name__ == "__main__":
    main()
