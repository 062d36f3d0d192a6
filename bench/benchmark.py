#!/usr/bin/env python3
"""Measures an update of the default image three ways over the 115200 8E1 line model of devsim,
with the same programming time per block, and prints the figures (it never fails on a slow
machine: it only reports):
  - the real executable under Wine, driven through its window, and the command line for Windows,
    firmware-update.exe, under Wine on the same device;
  - the command line, firmware-update, natively on a pseudo-terminal; and again behind an
    adapter whose latency timer holds each answer until its next tick, at 16 ms (an FTDI
    adapter's default) and at 1 ms (what firmware-update asks the driver for);
  - the same update in virtual time (engine, device model and line model with a fake clock);
  - the wire floor: every byte of every request and reply at 11 bits a byte; for one block,
    the stop-and-wait floor: the block frame and its acknowledgement on the wire, and the
    device's programming time between them.
Times run from the first block to the reset's acknowledgement, as the device sees them. Also:
start-up time to " - Idle - " with 998 ports probed, and the CPU the tool uses while probing
for a device that never answers. For a production bench (firmware-update --continuous): for a
unit, the tool's time from its first answered probe to its first block, and from its reset
acknowledgement to "ready for the next unit" (a device of this script's on a pty, answering at
once, so that the times are the tool's); for a port, units per hour with devsim's line of units
at --swap-ms 2000 (the cycle from one unit's arrival to the next's, as devsim saw it); and a
line of units over 4 ports, clean and noisy (drop, corrupt and noise at 2 % each): units per
hour, and whether the records match devsim's truth for every unit.
  bench/benchmark.py --build-native DIR --build-release DIR --build-windows DIR [--program-ms MS]
                     [--together N] [--no-wine] [--bench-units N] [--line-units N]
"""
import argparse
import json
import os
import re
import select
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e  # noqa: E402  (the Wine, devsim and window driver plumbing of the end-to-end tests)


def device_timing(report):
    m = re.search(r"([\d.]+) s from first block to reset", report)
    g = re.search(r"ms between blocks: min ([\d.]+), median ([\d.]+), p90 ([\d.]+), max ([\d.]+)", report)
    return (float(m.group(1)) if m else None), (tuple(float(x) for x in g.groups()) if g else None)


def command_line_run(args, out, count=1, line=()):
    """firmware-update updating `count` devices at once, devsim given the options `line`; each
    device's timing."""
    links, devs, reports = [], [], []
    try:
        for i in range(count):
            links.append(os.path.join(out, "cli-port-%d" % i))
            reports.append(os.path.join(out, "cli-devsim-%d-of-%d%s.txt" % (i, count, "".join(line))))
            with open(reports[-1], "w") as report:
                devs.append(subprocess.Popen([args.devsim, "--link", links[-1], "--program-ms", str(args.program_ms),
                                              "--plug-in-delay", "300", "--quiet"] + list(line), stdout=report))
            e2e.wait_for(lambda: os.path.islink(links[-1]), 5)
        subprocess.run([args.firmware_update, "--image", args.image] + links, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
    finally:
        for dev in devs:
            dev.terminate()
            dev.wait()
    timings = []
    for path in reports:
        with open(path) as f:
            timings.append(device_timing(f.read()))
    return timings


def frame(body):
    c = e2e.crc16(body)
    return bytes(body) + bytes([c & 0xFF, c >> 8])


class UnitLine:
    """A line of units on a pty, answering at once: after a unit's reset acknowledgement the
    line is silent for `swap_ms`, then a new unit with blank flash answers. It notes, for each
    unit, when it answered its first probe, when the first block arrived and when it
    acknowledged the reset (time.monotonic)."""

    def __init__(self, link, swap_ms):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.symlink(os.ttyname(self.slave), link)
        self.swap_s = swap_ms / 1000.0
        self.unit, self.back_at, self.flash, self.stopped = 1, 0.0, bytearray(), False
        self.times = {}
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @staticmethod
    def request_length(pending):
        if len(pending) < 9:
            return 0
        mei = pending[2]
        return {0xF6: 13, 0xF7: 5}.get(mei, 11 + struct.unpack(">H", pending[7:9])[0])

    def answer(self, request, now):
        t = self.times.setdefault(self.unit, {})
        mei = request[2]
        if mei == 0xF5:
            t.setdefault("first_block", now)
            address, n = struct.unpack(">IH", request[3:9])
            at = address - 0x08004000
            self.flash[len(self.flash):] = bytes(max(0, at + n - len(self.flash)))
            self.flash[at:at + n] = request[9:9 + n]
            return frame(request[:9])
        if mei == 0xF6:
            length = struct.unpack(">I", request[7:11])[0]
            if length == 4:
                return frame(request[:3] + bytes(4))
            c = e2e.crc16(bytes(self.flash[:length]))
            return frame(request[:11] + bytes([c >> 8, c & 0xFF]))
        return frame(request[:3])

    def serve(self):
        pending = b""
        while not self.stopped:
            if not select.select([self.master], [], [], 0.01)[0]:
                continue
            try:
                pending += os.read(self.master, 4096)
            except OSError:
                continue
            now = time.monotonic()
            n = self.request_length(pending)
            if n == 0 or len(pending) < n:
                continue
            request, pending = pending[:n], pending[n:]
            if now < self.back_at:
                continue  # between two units: nobody hears it
            reply = self.answer(request, now)
            os.write(self.master, reply)
            t = self.times[self.unit]
            if request[2] == 0xF6 and len(request) == 13 and struct.unpack(">I", request[7:11])[0] == 4:
                t.setdefault("first_answer", time.monotonic())
            if request[2] == 0xF7:
                t["reset_ack"] = time.monotonic()
                self.unit, self.flash, self.back_at = self.unit + 1, bytearray(), time.monotonic() + self.swap_s

    def stop(self):
        self.stopped = True
        self.thread.join(5)
        os.close(self.slave)
        os.close(self.master)


def unit_times(args, out, units):
    """For each unit of firmware-update --continuous: ms from its first answered probe to its
    first block, and from its reset acknowledgement to the tool's "ready for the next unit"."""
    link = os.path.join(out, "line-port")
    line = UnitLine(link, 2000)
    ready = {}
    try:
        # One unit more: the port ends straight after its last unit, without waiting for it to leave.
        with subprocess.Popen([args.firmware_update, "--image", args.image, "--continuous", "--units", str(units + 1),
                               "--trace", link], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) as p:
            for text in p.stdout:
                m = re.match(r" \. Unit (\d+) taken out: ready for the next unit", text)
                if m:
                    ready[int(m.group(1))] = time.monotonic()
    finally:
        line.stop()
    rows = []
    for unit in range(1, units + 1):
        t = line.times.get(unit, {})
        first = (t["first_block"] - t["first_answer"]) * 1000 if "first_block" in t and "first_answer" in t else None
        after = (ready[unit] - t["reset_ack"]) * 1000 if unit in ready and "reset_ack" in t else None
        rows.append((unit, first, after))
    return rows


def units_per_hour(args, out, units):
    """firmware-update --continuous on devsim's line of `units` units at --swap-ms 2000: the
    median cycle from one unit's arrival to the next's, as devsim saw it, and units an hour."""
    link = os.path.join(out, "units-port")
    report = os.path.join(out, "units-devsim.txt")
    with open(report, "w") as f:
        dev = subprocess.Popen([args.devsim, "--link", link, "--program-ms", str(args.program_ms), "--swap-ms", "2000",
                                "--units", str(units), "--quiet"], stdout=f)
    try:
        e2e.wait_for(lambda: os.path.islink(link), 5)
        subprocess.run([args.firmware_update, "--image", args.image, "--continuous", "--units", str(units), link],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        dev.wait(30)
    finally:
        if dev.poll() is None:
            dev.terminate()
            dev.wait()
    with open(report) as f:
        arrivals = [float(m.group(1)) for m in re.finditer(r"^devsim: unit \d+: verified, .* in at ([\d.]+) s", f.read(), re.M)]
    cycles = [b - a for a, b in zip(arrivals, arrivals[1:])]
    if not cycles:
        return None, None
    cycle = statistics.median(cycles)
    return cycle, 3600 / cycle


def wine_run(args, wine, out):
    ns = argparse.Namespace(devsim=args.devsim, tool=args.tool, small_tool=args.tool, driver=args.driver, out=out)
    s = e2e.Scenario(ns, wine, "benchmark-update")
    try:
        dev = s.devsim(5, "--program-ms", str(args.program_ms), "--plug-in-delay", "300")
        tool = s.start_tool()
        tool.wait_idle()
        tool.must("select", dev.name)
        tool.must("press")
        tool.watch("Programming Completed", 120)
        tool.must("close")
        tool.wait_exit()
        dev.stop()
        return device_timing(dev.report())
    finally:
        s.finish()


def console_run(args, wine, out):
    """firmware-update.exe, the command line for Windows, updating one device under Wine."""
    ns = argparse.Namespace(devsim=args.devsim, tool=args.tool, small_tool=args.tool, driver=args.driver, out=out)
    s = e2e.Scenario(ns, wine, "benchmark-console")
    try:
        dev = s.devsim(6, "--program-ms", str(args.program_ms), "--plug-in-delay", "300")
        wine.run("wine", args.console, "COM6", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600,
                 cwd=out)
        dev.stop()
        return device_timing(dev.report())
    finally:
        s.finish()


def startup_and_idle_cpu(args, wine, out):
    ns = argparse.Namespace(devsim=args.devsim, tool=args.tool, small_tool=args.tool, driver=args.driver, out=out)
    starts = []
    for _ in range(3):
        s = e2e.Scenario(ns, wine, "benchmark-startup")
        try:
            starts.append(s.start_tool().wait_idle())
            s.tool.must("close")
            s.tool.wait_exit()
        finally:
            s.finish()
    s = e2e.Scenario(ns, wine, "benchmark-probing")
    try:
        dev = s.devsim(5, "--plug-in-delay", "3600000")  # never answers
        tool = s.start_tool()
        tool.wait_idle()
        tool.must("select", dev.name)
        tool.must("press")
        time.sleep(2)
        before, since = tool.cpu_seconds(), time.time()
        time.sleep(30)
        per_minute = (tool.cpu_seconds() - before) / (time.time() - since) * 60
        tool.must("close")
        tool.wait_exit()
    finally:
        s.finish()
    return statistics.median(starts), per_minute


def together(args, wine, out, count):
    """`count` tools updating `count` devices at once in one Wine session, each timed by its
    device, beside the same update alone."""
    ns = argparse.Namespace(devsim=args.devsim, tool=args.tool, small_tool=args.tool, driver=args.driver, out=out)
    s = e2e.Scenario(ns, wine, "benchmark-together")
    try:
        devs = [s.devsim(5 + i, "--program-ms", str(args.program_ms), "--plug-in-delay", "300", "--quiet")
                for i in range(count)]
        tools, known = [], set()
        for i in range(count):
            tool = e2e.Tool(wine, args.tool, args.driver, s.out, name="trace-%d" % i)
            e2e.wait_for(lambda: len(set(tool.must("list").split()) - known) > 0, 30)
            tool.hwnd = sorted(set(tool.must("list").split()) - known)[0]
            known.add(tool.hwnd)
            tool.wait_idle()
            tool.must("select", devs[i].name)
            tools.append(tool)
        for tool in tools:
            tool.must("press")
        pending = set(range(count))
        deadline = time.time() + 600
        while pending and time.time() < deadline:
            for i in sorted(pending):
                if tools[i].status() == "Programming Completed":
                    pending.discard(i)
            time.sleep(1)
        for tool in tools:
            tool.must("close")
            tool.wait_exit()
            tool.kill()
        for d in devs:
            d.stop()
        return [device_timing(d.report())[0] for d in devs]
    finally:
        s.finish()


def record_truth(devsim_report, records):
    """How many of devsim's units have exactly one record with the outcome they had, and the units
    that do not (number, devsim's outcome, the records' outcomes)."""
    same = {"verified": ("verified", "verified, reset unconfirmed"), "failed": ("verify failed",),
            "interrupted": ("interrupted", "adapter lost"), "untouched": ()}
    seen = {int(m.group(1)): m.group(2) for m in re.finditer(r"^devsim: unit (\d+): (\w+),", devsim_report, re.M)}
    by_unit = {}
    for r in records:
        by_unit.setdefault(r["unit"], []).append(r["outcome"])
    wrong = []
    for unit, outcome in sorted(seen.items()):
        told = by_unit.pop(unit, [])
        if (not same[outcome] and told) or (same[outcome] and (len(told) != 1 or told[0] not in same[outcome])):
            wrong.append((unit, outcome, told))
    wrong += [(unit, None, told) for unit, told in sorted(by_unit.items())]
    return len(seen) - sum(1 for w in wrong if w[1] is not None), len(seen), wrong


def noisy_bench(args, out, units, ports, rates):
    """firmware-update --continuous on `ports` devsim lines of units at --swap-ms 2000, `units` in
    all, each answer dropped, corrupted or preceded by noise at `rates` (0: a clean line): units an
    hour a port (the median cycle from one unit's arrival to the next's), and whether the records
    match what devsim saw of every unit."""
    per_port = max(1, units // ports)
    tag = "noisy" if rates else "clean"
    record = os.path.join(out, "%s-units.jsonl" % tag)
    devices, reports = [], []
    try:
        for i in range(ports):
            link = os.path.join(out, "%s-port%d" % (tag, i))
            reports.append(os.path.join(out, "%s-devsim%d.txt" % (tag, i)))
            faults = ["--drop", str(rates), "--corrupt", str(rates), "--noise", str(rates)] if rates else []
            with open(reports[-1], "w") as f:
                devices.append((link, subprocess.Popen(
                    [args.devsim, "--link", link, "--program-ms", str(args.program_ms), "--swap-ms", "2000",
                     "--units", str(per_port), "--seed", str(i + 1), "--quiet"] + faults, stdout=f)))
        for link, _ in devices:
            e2e.wait_for(lambda: os.path.islink(link), 5)
        # A port that waits for good (a unit that never leaves) must not hang the benchmark.
        tool = subprocess.Popen([args.firmware_update, "--image", args.image, "--continuous", "--units", str(per_port),
                                 "--record", record] + [link for link, _ in devices],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            tool.wait(per_port * 300)
        except subprocess.TimeoutExpired:
            os.killpg(tool.pid, signal.SIGKILL)
            tool.wait()
        for _, dev in devices:
            dev.wait(30)
    finally:
        for _, dev in devices:
            if dev.poll() is None:
                dev.terminate()
                dev.wait()
    with open(record) as f:
        records = [json.loads(line) for line in f]
    right = total = 0
    wrong = []
    cycles = []
    for (link, _), report in zip(devices, reports):
        with open(report) as f:
            text = f.read()
        r, t, w = record_truth(text, [x for x in records if x["port"] == link])
        right, total = right + r, total + t
        wrong += [(link,) + x for x in w]
        arrivals = [float(m.group(1)) for m in re.finditer(r"^devsim: unit \d+: \w+, .* in at ([\d.]+) s", text, re.M)]
        cycles += [b - a for a, b in zip(arrivals, arrivals[1:])]
    cycle = statistics.median(cycles) if cycles else None
    return (3600 / cycle if cycle else None), right, total, wrong


def read_and_check(args, out, image):
    """firmware-update --read of 4096 bytes and --check of the image, against a unit that holds the
    image: the seconds from the first query to the end, as its JSON says, and the whole run's."""
    flash = os.path.join(out, "read-flash.bin")
    with open(flash, "wb") as f:
        f.write(image)
    link = os.path.join(out, "read-port")
    with open(os.path.join(out, "read-devsim.txt"), "w") as report:
        dev = subprocess.Popen([args.devsim, "--link", link, "--flash-file", flash, "--quiet"], stdout=report)
    figures = []
    try:
        e2e.wait_for(lambda: os.path.islink(link), 5)
        for what in (["--read", "0x08004000:4096"], ["--check", "--image", args.image]):
            start = time.monotonic()
            run = subprocess.run([args.firmware_update, "--json"] + what + [link], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
            wall = time.monotonic() - start
            s = json.loads(run.stdout) if run.stdout.strip() else {}
            figures.append((s.get("outcome"), s.get("seconds"), wall))
    finally:
        dev.terminate()
        dev.wait()
    return figures


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-native", required=True, help="devsim and the virtual-time runs")
    p.add_argument("--build-release", required=True, help="firmware-update as packaged")
    p.add_argument("--build-windows", required=True)
    p.add_argument("--program-ms", type=float, default=5.0)
    p.add_argument("--image", default=os.path.join(e2e.ROOT, "resources", "firmware.bin"))
    p.add_argument("--together", type=int, default=0, help="also N devices at once, by N tools and by one command")
    p.add_argument("--no-wine", action="store_true", help="leave out the Windows tool")
    p.add_argument("--bench-units", type=int, default=3, help="units a port updates for the bench figures (0: none)")
    p.add_argument("--line-units", type=int, default=100,
                   help="units over 4 ports for the clean and the noisy line (0: neither)")
    args = p.parse_args()
    nat, win = os.path.abspath(args.build_native), os.path.abspath(args.build_windows)
    args.devsim = os.path.join(nat, "devsim", "devsim")
    args.firmware_update = os.path.join(os.path.abspath(args.build_release), "cli", "firmware-update")
    args.tool = os.path.join(win, "ui", "firmware_update.exe")
    args.console = os.path.join(win, "cli", "firmware-update.exe")
    args.driver = os.path.join(win, "tests", "e2e", "window_driver.exe")
    image = open(args.image, "rb").read()
    size = len(e2e.zero_filled(image))
    out = tempfile.mkdtemp(prefix="benchmark.")

    virtual = subprocess.run([os.path.join(nat, "bench", "virtual_runs"), "bench", args.image, str(args.program_ms)],
                             stdout=subprocess.PIPE, check=True).stdout.decode()
    floor = float(re.search(r"wire floor\s+([\d.]+) s", virtual).group(1))
    virtual_s = float(re.search(r"reset acknowledged\s+([\d.]+) s", virtual).group(1))
    vgaps = tuple(float(x) for x in re.search(
        r"per block ms: min ([\d.]+)\s+median ([\d.]+)\s+p90 ([\d.]+)\s+max ([\d.]+)", virtual).groups())

    cli_s, cgaps = command_line_run(args, out)[0]
    # An FTDI adapter's latency timer holds every acknowledgement until its next tick: the
    # default 16 ms, and the 1 ms that firmware-update asks the driver for.
    latency = [(ms, command_line_run(args, out, 1, ("--latency-ms", str(ms)))[0]) for ms in (16, 1)]
    cli_at_once = command_line_run(args, out, args.together) if args.together else []
    wine_s = wgaps = console_s = congaps = None
    at_once = []
    if not args.no_wine:
        wine = e2e.Wine(os.path.join(win, "wine-prefix"), None)
        try:
            wine.prepare()
            wine_s, wgaps = wine_run(args, wine, out)
            console_s, congaps = console_run(args, wine, out)
            startup, cpu_per_minute = startup_and_idle_cpu(args, wine, out)
            at_once = together(args, wine, out, args.together) if args.together else []
        finally:
            wine.stop()

    # One block, stop and wait: its frame and its acknowledgement at 11 bits a byte, and the
    # programming in between; the whole update the same way.
    block_wire = (1024 + 11 + 11) * 11 / 115.2
    block_floor = block_wire + args.program_ms
    stop_and_wait = floor + size // 1024 * args.program_ms / 1000
    print("Update of %d bytes (%d blocks), %.1f ms programming a block, 115200 8E1" % (size, size // 1024,
                                                                                     args.program_ms))
    print("%-31s %8s %9s %10s %9s   %-36s %s" % ("run", "seconds", "x floor", "x virtual", "bytes/s",
                                                 "ms a block: min / median / p90 / max", "median x block floor"))
    rows = [("wire floor", floor, (block_wire,) * 4), ("stop-and-wait floor", stop_and_wait, (block_floor,) * 4),
            ("virtual time", virtual_s, vgaps),
            ("command line on a pty", cli_s, cgaps)]
    rows += [("  adapter latency %d ms" % ms, t, g) for ms, (t, g) in latency]
    rows += [("executable under Wine", wine_s, wgaps), ("firmware-update.exe under Wine", console_s, congaps)]
    for name, seconds, gaps in rows:
        if seconds is None:
            print("%-31s no figure" % name)
            continue
        print("%-31s %8.2f %9.2f %10s %9.0f   %-36s %.3f" % (
            name, seconds, seconds / floor, "%.2f" % (seconds / virtual_s) if "floor" not in name and name != "virtual time" else "",
            size / seconds, " / ".join("%.1f" % g for g in gaps) if gaps else "", gaps[1] / block_floor if gaps else 0))
    if not args.no_wine:
        print("start-up to ' - Idle - ' (998 ports probed), median of 3: %.2f s" % startup)
        print("CPU while probing for a silent device: %.2f s a minute" % cpu_per_minute)
    if at_once:
        print("%d tools updating %d devices at once (solo under Wine: %.2f s):" % (len(at_once), len(at_once), wine_s))
        for i, t in enumerate(at_once):
            print("  tool %d on \\\\.\\com%d: %s" % (i + 1, 5 + i, "%.2f s (%.2fx solo)" % (t, t / wine_s) if t else "no figure"))
    if cli_at_once:
        print("one firmware-update updating %d devices at once (solo: %.2f s):" % (len(cli_at_once), cli_s))
        for i, (t, g) in enumerate(cli_at_once):
            print("  port %d: %s" % (i + 1, "%.2f s (%.2fx solo), median %.1f ms a block" % (t, t / cli_s, g[1]) if t else "no figure"))
    if args.bench_units > 0:
        print("production bench, firmware-update --continuous:")
        for unit, first, after in unit_times(args, out, args.bench_units):
            print("  unit %d: first answered probe to first block %s; reset acknowledged to ready for the next unit %s" % (
                unit, "%.1f ms" % first if first is not None else "no figure",
                "%.1f ms" % after if after is not None else "no figure"))
        cycle, per_hour = units_per_hour(args, out, args.bench_units + 1)
        if cycle:
            print("  a port at --swap-ms 2000: %.2f s a unit (update and swap), %.0f units per hour" % (cycle, per_hour))
        else:
            print("  a port at --swap-ms 2000: no figure")
    (read_outcome, read_s, read_wall), (check_outcome, check_s, check_wall) = read_and_check(
        args, out, e2e.zero_filled(image))
    print("firmware-update --read 0x08004000:4096 (%s): %s from the first query, %.2f s in all" % (
        read_outcome, "%.2f s, %.0f bytes/s" % (read_s, 4096 / read_s) if read_s else "no figure", read_wall))
    print("firmware-update --check of the image, %d blocks (%s): %s from the first query, %.2f s in all" % (
        size // 1024, check_outcome, "%.2f s" % check_s if check_s else "no figure", check_wall))
    if args.line_units > 0:
        print("a line of %d units over 4 ports at --swap-ms 2000, firmware-update --continuous --record:" %
              args.line_units)
        for name, rates in (("clean", 0), ("noisy (drop, corrupt, noise 2 %% each)", 0.02)):
            per_hour, right, total, wrong = noisy_bench(args, out, args.line_units, 4, rates)
            print("  %-40s %s units per hour a port; records true to devsim for %d of %d units" % (
                name, "%.0f" % per_hour if per_hour else "no figure", right, total))
            for w in wrong[:10]:
                print("    %s unit %s: devsim %s, records %s" % w)
    print("(files in %s)" % out)


if __name__ == "__main__":
    main()
