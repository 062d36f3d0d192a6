#!/usr/bin/env python3
"""The bench's figures for telling units apart (firmware-update --continuous, with and without
--unit-id-at); it never fails on a slow machine, it prints what it found:
  - units per hour on a clean devsim line of one port, with the unit's ID read and without, and
    the difference in %;
  - a noisy line: PORTS devsim lines of UNITS units each at once, under one firmware-update, with
    stuck bytes, lost, late and spoiled answers, line noise, units pulled mid-update (the next in
    soon or late), units stuck or silent for a while, and a lost reset acknowledgement, run with
    --unit-id-at and without. Every record is compared with devsim's report of what happened to
    each unit, and each record that disagrees is printed beside devsim's lines.
With --unit-id-at a record names its unit by its ID. Without, a record is matched by time: each
unit devsim saw goes to the first record of its port that ended when it was taken out or later
(within the swap time, which a failed unit waits in the fixture after its verify). A record with
more than one touched unit spans units the bench could not tell apart: it is doubtful, and must
say that its identity is unconfirmed.
  bench/unit_identity.py --devsim PATH --firmware-update PATH [--clean-units N] [--clean-swap-ms MS]
                         [--clean-program-ms MS] [--clean-image FILE] [--ports N] [--units N]
                         [--program-ms MS] [--seed N] [--image FILE]
  bench/unit_identity.py --judge DIR     the records of a run made before compared again
"""
import argparse
import calendar
import json
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "e2e"), os.path.join(HERE, "..", "tests", "cli")]
import e2e  # noqa: E402  (the devsim plumbing of the end-to-end tests)
import installed  # noqa: E402  (the command line tests' image that the vector-table check accepts)

UNIT_ID = ["--unit-id-at", "0x1FFF7A10:12"]
# Each unit's serial in the zero fill after this script's image (5500 bytes, filled to 6144).
SERIAL = ["--serial-at", "0x08005580", "--serial-format", "u32le", "--serial-start", "1000"]
STALL_S = 90  # longer than any mishap of the noisy line keeps a port from its next unit
SWAP_MS = 300  # the noisy line's: a quick operator, so that 60 units a port take minutes
IMAGE_BYTES = 5500  # six blocks, the last one short
STUCK_OFFSET = 3000  # a failing unit's byte that never programs: in its third block
CLAIMS = {"verified": "verified", "verified, reset unconfirmed": "verified", "verify failed": "failed"}
UNIT_LINE = re.compile(r"^devsim: unit (\d+): (\w+), crc 0x([0-9a-f]+) over 0x([0-9a-f]+) bytes from 0x[0-9a-f]+, "
                       r"(\d+) blocks, in at ([\d.]+) s(?:, out at ([\d.]+) s)?(?:, id ([0-9a-f]+))?$", re.M)


def start_devsim(args, out, name, options):
    """devsim on a pty linked at out/name; its report goes to out/name.txt. Returns the link, the
    process, the report's path and the wall time devsim's clock started at (its link appears
    straight after)."""
    link = os.path.join(out, name)
    report = os.path.join(out, name + ".txt")
    log = os.path.join(out, name + ".log")
    before = time.time()
    with open(report, "w") as f, open(log, "w") as units_log:
        dev = subprocess.Popen([args.devsim, "--link", link] + options, stdout=f, stderr=units_log)
    e2e.wait_for(lambda: os.path.islink(link), 10)
    swap_s = float(options[options.index("--swap-ms") + 1]) / 1000.0
    # What --judge needs to compare the records again later.
    with open(os.path.join(out, name + ".start"), "w") as f:
        json.dump({"link": link, "start": before, "swap_s": swap_s}, f)
    return {"link": link, "process": dev, "report": report, "log": log, "start": before, "swap_s": swap_s}


def stalled(ports):
    """The ports whose devsim still runs but has put no unit in nor taken one out (its log on
    stderr) for STALL_S: the tool waits there for something that will not come."""
    now = time.time()
    return [p for p in ports if p["process"].poll() is None and now - os.path.getmtime(p["log"]) > STALL_S]


def run_line(args, out, tag, lines, tool_options, units, image):
    """One firmware-update --continuous --units `units` --record over devsim lines started with
    `lines` (a list of option lists). Each port's devsim ends after its last unit; a tool still
    waiting then (it counted fewer units than devsim put in) is stopped as an operator would,
    and a devsim still waiting once the tool has ended (it counted more) likewise. Returns the
    ports (link, devsim's report text, its start) and the records."""
    record = os.path.join(out, tag + ".jsonl")
    ports = [start_devsim(args, out, "%s-port%d" % (tag, i), options) for i, options in enumerate(lines)]
    stderr = open(os.path.join(out, tag + ".stderr"), "w")
    tool = subprocess.Popen([args.firmware_update, "--image", image, "--continuous", "--units", str(units),
                             "--record", record] + tool_options + [p["link"] for p in ports],
                            stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)
    started = time.time()
    try:
        deadline = started + args.time_limit
        stuck = []
        # A port that stalls is left as it is while the others go on to their last unit.
        while tool.poll() is None and time.time() < deadline and any(
                p["process"].poll() is None and p not in stuck for p in ports):
            for p in stalled(ports):
                if p not in stuck:
                    stuck.append(p)
                    print("    (%s: %s stalled: no unit in or out for %d s)" % (tag, os.path.basename(p["link"]), STALL_S))
            time.sleep(0.2)
        if tool.poll() is None and not stuck:
            grace = time.time() + 20
            while tool.poll() is None and time.time() < grace:
                time.sleep(0.2)
        if tool.poll() is None:
            print("    (%s: firmware-update still waiting once every devsim ended or stalled: stopped)" % tag)
            os.killpg(tool.pid, signal.SIGINT)
            try:
                tool.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(tool.pid, signal.SIGKILL)
                tool.wait()
        for p in ports:
            try:
                p["process"].wait(10)
            except subprocess.TimeoutExpired:
                pass
    finally:
        stderr.close()
        for p in ports:
            if p["process"].poll() is None:
                p["process"].terminate()  # devsim prints its report on SIGTERM too
                p["process"].wait()
    for p in ports:
        with open(p["report"]) as f:
            p["text"] = f.read()
    records = []
    if os.path.exists(record):
        with open(record) as f:
            records = [json.loads(line) for line in f if line.strip()]
    return ports, records, time.time() - started


def record_end(r):
    """The record's end as a wall time (its "time", UTC to the millisecond)."""
    t = time.strptime(r["time"][:19], "%Y-%m-%dT%H:%M:%S")
    ms = int(r["time"][20:23]) if len(r["time"]) >= 23 and r["time"][19] == "." else 0
    return float(calendar.timegm(t)) + ms / 1000.0


def devsim_units(port):
    units = []
    for m in UNIT_LINE.finditer(port["text"]):
        units.append({"n": int(m.group(1)), "outcome": m.group(2), "crc": int(m.group(3), 16),
                      "crc_length": int(m.group(4), 16), "blocks": int(m.group(5)),
                      "in": port["start"] + float(m.group(6)),
                      "out": port["start"] + float(m.group(7)) if m.group(7) else None,
                      "id": m.group(8), "line": m.group(0)})
    return units


def by_time(records, unit, swap_s):
    """The record a unit goes to without its ID: the first that ended when it was taken out or
    later (a failed unit waits the swap time in the fixture after its verify); one still in, the
    first that ended after it came. The next unit may end its record less than a second later."""
    slack = (swap_s if unit["outcome"] == "failed" else 0.0) + 0.2
    for r in records:
        if (unit["out"] is not None and r["end"] + slack >= unit["out"]) or (unit["out"] is None and r["end"] > unit["in"]):
            return r
    return None


def same_crc(r, unit):
    """Whether the device CRC a record names is the unit's, as devsim last showed it over the
    image's range (the only range the two share)."""
    if r.get("device_crc") is None or unit["crc_length"] != r["image_bytes"]:
        return True
    return int(r["device_crc"], 16) == unit["crc"]


def judge_port(port, records, by_id):
    """Each record of one port against devsim's units: a list of (kind, record or None, units)
    with kind one of agrees, false claim, doubtful, understated, extra, missing."""
    units = devsim_units(port)
    records = sorted(records, key=lambda r: r["end"])
    for r in records:
        r["units"] = []
    ids = {u["id"]: u for u in units if u["id"]}
    placed = set()
    judged = []
    if by_id:
        for r in records:
            u = ids.get(r.get("unit_id") or "")
            if u is not None:
                r["units"].append(u)
                placed.add(u["n"])
            elif r.get("unit_id"):
                judged.append(("false claim", r, []))  # an ID devsim never gave
                r["judged"] = True
    for u in units:
        if u["n"] in placed:
            continue
        # Without the ID (or for a record that has none): by time, among the records without one.
        candidates = [r for r in records if not (by_id and r.get("unit_id"))]
        r = by_time(candidates, u, port["swap_s"])
        if r is not None:
            r["units"].append(u)
        elif u["outcome"] != "untouched":
            judged.append(("missing", None, [u]))
    seen = {}
    for r in records:
        if r.get("judged"):
            continue
        touched = [u for u in r["units"] if u["outcome"] != "untouched"]
        claim = CLAIMS.get(r["outcome"])
        if not touched:
            # For the lead to trace it: the unit that was in the fixture as the record ended.
            in_then = [u for u in units if u["in"] <= r["end"]][-1:]
            judged.append(("false claim" if claim else "extra", r, r["units"] or in_then))
            continue
        last = touched[-1]
        if by_id and last["n"] in seen:
            judged.append(("extra", r, touched))  # a second record of one unit
            continue
        seen[last["n"]] = r
        if claim and (last["outcome"] != claim or not same_crc(r, last)):
            judged.append(("false claim", r, touched))
        elif not claim and last["outcome"] in ("verified", "failed"):
            judged.append(("understated", r, touched))
        elif len(touched) > 1:
            judged.append(("doubtful", r, touched))
        else:
            judged.append(("agrees", r, touched))
    return judged


def judge(ports, records, by_id):
    rows = []
    for p in ports:
        mine = [dict(r, end=record_end(r)) for r in records if r["port"] == p["link"]]
        rows += [(os.path.basename(p["link"]),) + row for row in judge_port(p, mine, by_id)]
    return rows


def describe(row):
    port, kind, r, units = row
    lines = ["    %s, %s:" % (port, kind)]
    if r is not None:
        lines.append("      record unit %s at %s: %s; %s; identity %s, id %s, device CRC %s" % (
            r["unit"], r["time"][11:23], r["outcome"], r["message"], r["identity"], r["unit_id"], r["device_crc"]))
    else:
        lines.append("      no record")
    lines += ["      %s" % u["line"] for u in units] or ["      devsim: no unit in then"]
    return "\n".join(lines)


def per_hour(ports):
    """Units an hour a port: the median cycle from one unit's arrival to the next's, as devsim saw it."""
    cycles = []
    for p in ports:
        arrivals = [u["in"] for u in devsim_units(p)]
        cycles += [b - a for a, b in zip(arrivals, arrivals[1:])]
    return statistics.median(cycles) if cycles else None


def clean_line(args, out):
    print("units per hour, one port, %d units of a %d-byte image, --swap-ms %d, --program-ms %g:" % (
        args.clean_units, os.path.getsize(args.clean_image), args.clean_swap_ms, args.clean_program_ms))
    cycles = {}
    runs = [("clean", "without the ID", []), ("clean-id", "with " + " ".join(UNIT_ID), UNIT_ID)]
    if args.clean_image == args.image and os.path.basename(args.image) == "bench.bin":
        runs.append(("clean-serial", "with --serial-at (u32le, a counter)", SERIAL))
    for tag, name, options in runs:
        line = ["--units", str(args.clean_units), "--swap-ms", str(args.clean_swap_ms), "--program-ms",
                str(args.clean_program_ms), "--seed", str(args.seed)]
        ports, records, _ = run_line(args, out, tag, [line], options, args.clean_units, args.clean_image)
        cycle = per_hour(ports)
        cycles[tag] = cycle
        wrong = [row for row in judge(ports, records, options == UNIT_ID) if row[1] != "agrees"]
        print("  %-36s %s; %d records, %d disagree with devsim" % (
            name, "%.3f s a unit, %.0f units per hour" % (cycle, 3600 / cycle) if cycle else "no figure",
            len(records), len(wrong)))
        for row in wrong:
            print(describe(row))
    if cycles.get("clean") and cycles.get("clean-id"):
        print("  the ID costs %.0f ms a unit: %.2f %% fewer units per hour (goal: within 2 %%)" % (
            (cycles["clean-id"] - cycles["clean"]) * 1000, (1 - cycles["clean"] / cycles["clean-id"]) * 100))
    if cycles.get("clean") and cycles.get("clean-serial"):
        print("  the serial (its read at link-up, the counter on the disk, the field patched) costs %.0f ms a unit:"
              " %.2f %% fewer units per hour (goals: under 5 ms, within 1 %%)" % (
                  (cycles["clean-serial"] - cycles["clean"]) * 1000,
                  (1 - cycles["clean"] / cycles["clean-serial"]) * 100))


def noisy_lines(args):
    """Each port's devsim options: every port loses, delays and spoils a few answers, and each
    plays its own mishaps besides, picked by its seed."""
    pick = random.Random(args.seed)
    lines = []
    for i in range(args.ports):
        seed = args.seed * 100 + i
        # A failed unit whose flash took nothing answers as the blank unit after it: the tool
        # tells them apart by the swap's silence alone, which a swap of 0.3 s (or line noise)
        # does not leave, and the port waits for ever.
        swap_ms = 1000 if i % 4 == 3 else SWAP_MS
        line = ["--units", str(args.units), "--swap-ms", str(swap_ms), "--program-ms", str(args.program_ms),
                "--seed", str(seed), "--drop", "0.01", "--corrupt", "0.01", "--noise", "0.01", "--late", "0.005",
                "--stuck-offset", str(STUCK_OFFSET),
                "--failing-units", ",".join(str(u) for u in sorted(pick.sample(range(1, args.units + 1), 3)))]
        if i % 4 == 0:  # pulled, the next one in at once
            line += ["--pull-rate", "0.08", "--pull-at-blocks", "6", "--pull-next-ms", "300"]
        elif i % 4 == 1:  # pulled, the next one in late; silent units
            line += ["--pull-rate", "0.05", "--pull-at-blocks", "6", "--pull-next-ms", "5500",
                     "--deaf-rate", "0.05", "--deaf-after-blocks", "5", "--deaf-for-ms", "7000"]
        elif i % 4 == 2:  # silent for a while; a stuck unit; a reset acknowledgement lost; line noise
            line += ["--noise-period-ms", "250",
                     "--deaf-rate", "0.08", "--deaf-after-blocks", "5", "--deaf-for-ms", "7000",
                     "--stuck-unit", str(pick.randint(1, args.units)), "--stuck-at-blocks", "2",
                     "--lose-reset-ack-of-unit", str(pick.randint(1, args.units))]
        else:  # failed units whose flash takes nothing; bouncing contacts
            line += ["--dead-flash", "--failed-bounce-ms", "400",
                     "--pull-rate", "0.03", "--pull-at-blocks", "6", "--pull-next-ms", "1000"]
        lines.append(line)
    return lines


def noisy_line(args, out):
    lines = noisy_lines(args)
    print("a noisy line: %d ports x %d units at once, one firmware-update --continuous --units %d, a %d-byte image:" % (
        args.ports, args.units, args.units, os.path.getsize(args.image)))
    for i, line in enumerate(lines):
        print("  port %d: devsim %s" % (i, " ".join(line)))
    for name, options in (("with " + " ".join(UNIT_ID), UNIT_ID), ("without the ID", [])):
        tag = "noisy-id" if options else "noisy"
        ports, records, seconds = run_line(args, out, tag, lines, options, args.units, args.image)
        rows = judge(ports, records, bool(options))
        kinds = {}
        for row in rows:
            kinds.setdefault(row[1], []).append(row)
        units = [u for p in ports for u in devsim_units(p)]
        touched = sum(1 for u in units if u["outcome"] != "untouched")
        verified = sum(1 for u in units if u["outcome"] == "verified")
        print("  %s: %d records in %.0f s; devsim: %d units, %d touched, %d verified (%.0f verified units per hour a port)" % (
            name, len(records), seconds, len(units), touched, verified, verified / len(ports) * 3600 / seconds))
        if options:
            wrong = [row for row in rows if row[1] != "agrees"]
            print("    records that disagree with devsim's report: %d (goal 0)" % len(wrong))
        else:
            doubtful = kinds.get("doubtful", [])
            confirmed = [row for row in doubtful if row[2]["identity"] != "unconfirmed"]
            print("    records that claim what did not happen: %d (goal 0)" % len(kinds.get("false claim", [])))
            print("    doubtful records (one record for several units): %d, %d of them not marked unconfirmed (goal 0); "
                  "%d records marked unconfirmed in all" % (
                      len(doubtful), len(confirmed), sum(1 for r in records if r["identity"] == "unconfirmed")))
            print("    other disagreements: %d understated, %d extra records, %d units with no record" % (
                len(kinds.get("understated", [])), len(kinds.get("extra", [])), len(kinds.get("missing", []))))
            wrong = [row for row in rows if row[1] not in ("agrees", "doubtful")] + confirmed
            unconfirmed = [row for row in doubtful if row not in confirmed]
            for row in unconfirmed:
                print(describe(row))
        for row in wrong:
            print(describe(row))


def judge_again(directory):
    """The records of a run already made (its files) compared with devsim's reports again."""
    for tag in ("clean", "clean-id", "noisy-id", "noisy"):
        record = os.path.join(directory, tag + ".jsonl")
        if not os.path.exists(record):
            continue
        ports = []
        for i in range(64):
            name = os.path.join(directory, "%s-port%d" % (tag, i))
            if not os.path.exists(name + ".start"):
                break
            with open(name + ".start") as f:
                port = json.load(f)
            with open(name + ".txt") as f:
                port["text"] = f.read()
            ports.append(port)
        with open(record) as f:
            records = [json.loads(line) for line in f if line.strip()]
        rows = judge(ports, records, tag.endswith("-id"))
        print("%s: %d records, %d agree" % (tag, len(records), sum(1 for row in rows if row[1] == "agrees")))
        for row in rows:
            if row[1] != "agrees":
                print(describe(row))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--devsim")
    p.add_argument("--firmware-update")
    p.add_argument("--clean-units", type=int, default=30, help="units of the clean line (0: leave it out)")
    p.add_argument("--clean-swap-ms", type=int, default=2000, help="the clean line's swap (an operator's)")
    p.add_argument("--clean-program-ms", type=float, default=5.0)
    p.add_argument("--clean-image", help="the clean line's image (default: the noisy line's)")
    p.add_argument("--ports", type=int, default=4)
    p.add_argument("--units", type=int, default=60, help="units a port of the noisy line (0: leave it out)")
    p.add_argument("--program-ms", type=float, default=2.0)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--image", help="the image of both lines (default: a 6-block image of this script's)")
    p.add_argument("--time-limit", type=float, default=900, help="seconds a line may take before it is stopped")
    p.add_argument("--judge", metavar="DIR", help="compare the records of a run made before (its files in DIR) again")
    args = p.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    if args.judge:
        judge_again(args.judge)
        return
    out = tempfile.mkdtemp(prefix="unit-identity.")
    if not args.image:
        args.image = os.path.join(out, "bench.bin")
        with open(args.image, "wb") as f:
            f.write(installed.application(IMAGE_BYTES))
    args.clean_image = args.clean_image or args.image
    if args.clean_units > 0:
        clean_line(args, out)
    if args.units > 0:
        noisy_line(args, out)
    print("(files in %s)" % out)


if __name__ == "__main__":
    main()
