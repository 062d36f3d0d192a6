#!/usr/bin/env python3
"""firmware-update.exe, the console program, under Wine against devsim on pseudo-terminals
mapped to COM ports of the prefix.

  console_tests.py --exe EXE --console-helper HELPER --devsim DEVSIM --prefix PREFIX --out DIR [CASE...]

Prints one line a case and "N passed, N failed"; exit 1 on any failure.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
import e2e  # noqa: E402
from e2e import Failure, check, zero_filled  # noqa: E402
from installed import application  # noqa: E402

BUILT_IN = os.path.join(ROOT, "resources", "firmware.bin")
SMALL_SIZE = 15000  # 15 blocks, the last zero-filled: quick updates


class Case:
    def __init__(self, args, wine, name):
        self.args, self.wine, self.name = args, wine, name
        # The cases share one prefix and run at once: each has COM numbers of its own, ten from
        # 15 on for the first case, 25 on for the second, and so on.
        self.port_base = 10 * (list(CASES).index(name) + 1)
        self.out = os.path.join(args.out, name)
        os.makedirs(self.out, exist_ok=True)
        for f in os.listdir(self.out):
            os.unlink(os.path.join(self.out, f))
        self.devsims = []

    def devsim(self, port, *options):
        d = e2e.Devsim(self.args.devsim, self.wine, port, self.out, *options)
        self.devsims.append(d)
        return d

    def number(self, port):
        """This case's COM number for the port a case's text calls `port` (5 to 9)."""
        return self.port_base + port

    def com(self, port):
        return "COM%d" % self.number(port)

    def file(self, name):
        return os.path.join(self.out, name)

    def windows_path(self, name):
        return "Z:" + self.file(name).replace("/", "\\")

    def small_image(self):
        with open(BUILT_IN, "rb") as f:
            data = f.read()[:SMALL_SIZE]
        with open(self.file("small.bin"), "wb") as f:
            f.write(data)
        return data

    def run(self, *options, timeout=120, exe=None, cwd=None):
        """The program to its end: exit code, standard output and error (line ends as Linux's)."""
        p = self.wine.run("wine", exe or self.args.exe, *options, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, cwd=cwd)
        out = p.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        err = p.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        with open(self.file("stdout.txt"), "a", encoding="utf-8") as f:
            f.write(out)
        with open(self.file("stderr.txt"), "a", encoding="utf-8") as f:
            f.write(err)
        return p.returncode, out, err

    def finish(self):
        for d in self.devsims:
            d.stop()
            if os.path.lexists(d.link):  # its own ports only: other cases' are in use
                os.unlink(d.link)


def check_code(got, want, err):
    check(got == want, "exit code %d, expected %d; stderr: %s" % (got, want, err.strip()[-400:]))


def case_one_update(c):
    """The built-in image (the window tool's BINFILE) on one port: exit 0, the flash is the image."""
    dev = c.devsim(c.number(5))
    code, out, err = c.run(c.com(5))
    check_code(code, 0, err)
    dev.stop()
    with open(BUILT_IN, "rb") as f:
        image = f.read()
    e2e.check_flash(dev, image)
    check(c.com(5) in out and "verified" in out, "summary names the port and its outcome: %r" % out)
    check(all(ord(ch) < 128 for ch in out + err), "ASCII only")


def case_help(c):
    """--help speaks of Windows: COM ports and the console's stops, no Linux paths or signals."""
    code, out, err = c.run("--help")
    check_code(code, 0, err)
    for text in ("COM7", "\\\\.\\COM12", "Ctrl-Break", "the console closed", "USB serial number"):
        check(text in out, "%r in the usage: %r" % (text, out))
    for text in ("/dev/", "SIGTERM", "SIGHUP", "by-id"):
        check(text not in out, "%r in the usage: %r" % (text, out))
    check(all(len(line) <= 90 for line in out.split("\n")), "lines fit a console")


def case_refusals(c):
    """Exit codes 2, 3 and 4, each with one line saying why."""
    bad_hex = c.file("bad.hex")
    with open(bad_hex, "w") as f:
        f.write(":020000040800F2\n:10400000ZZ\n:00000001FF\n")
    with open(c.file("past_flash.hex"), "w") as f:  # one byte at 0x08084000, past 512 KiB
        f.write(":020000040800F2\n:04400000005000204C\n:020000040808EA\n:01400000AA15\n:00000001FF\n")
    dev = c.devsim(c.number(6), "--no-device")
    rows = [
        # (options, exit code, text in stderr)
        (["--image", c.windows_path("bad.hex"), c.com(6)], 2, "bad.hex"),
        (["--image", c.windows_path("missing.bin"), c.com(6)], 2, "missing.bin"),
        (["--image", c.windows_path("past_flash.hex"), c.com(6)], 2,
         "line 4: data at 0x08084000..0x08084000 lies past the end of the flash at 0x08084000 (512 KiB"),
        (["--flash-size", "lots", c.com(6)], 2, "--flash-size takes whole kilobytes from 1K to 16M"),
        ([c.com(6), c.com(6).lower()], 2, "same port"),
        (["COM0"], 2, "not a COM port"),
        (["--wait", "1"], 2, "no PORT"),
        ([c.com(8)], 3, c.com(8)),
        (["--wait", "1.5", c.com(6)], 4, "no answer from the device within 1.5 s"),
    ]
    for options, want, text in rows:
        started = time.time()
        code, out, err = c.run(*options)
        check_code(code, want, err)
        check(text in err or text in out, "%s: %r not said: %r" % (options, text, err))
        if want == 4:
            elapsed = time.time() - started
            check(1.5 <= elapsed < 10, "--wait 1.5 gave up after %.1f s" % elapsed)
    dev.stop()


def case_json(c):
    """--json: every line of standard output is one JSON object."""
    image = c.small_image()
    dev = c.devsim(c.number(5))
    code, out, err = c.run("--json", "--no-image-check", "--image", c.windows_path("small.bin"), c.com(5))
    check_code(code, 0, err)
    lines = [line for line in out.split("\n") if line]
    check(len(lines) == 1, "one line a port: %r" % out)
    for line in lines:
        obj = json.loads(line)
        check(obj.get("exit_code") == 0, "exit_code in %r" % obj)
    dev.stop()
    e2e.check_flash(dev, image)


def case_three_ports(c):
    """Three ports at once, one process each: every device gets the image."""
    image = c.small_image()
    devs = [c.devsim(c.number(p)) for p in (5, 6, 7)]
    code, out, err = c.run("--no-image-check", "--image", c.windows_path("small.bin"), c.com(5), c.com(6).lower(),
                           "\\\\.\\" + c.com(7))
    check_code(code, 0, err)
    for d in devs:
        d.stop()
        e2e.check_flash(d, image)
    check(out.count("verified") == 3, "three verified lines: %r" % out)


def case_continuous_records(c):
    """--continuous --units 2 on two ports with --record: four records, all verified."""
    c.small_image()
    # A swap must outlast the 0.5 s of silence that tells the tool a unit has left: at 500 ms
    # the next unit can answer first, and is taken for the one just updated.
    devs = [c.devsim(c.number(p), "--swap-ms", "1000", "--units", "2") for p in (5, 6)]
    record = c.file("units.jsonl")
    code, out, err = c.run("--continuous", "--units", "2", "--record", c.windows_path("units.jsonl"),
                           "--no-image-check", "--image", c.windows_path("small.bin"), c.com(5), c.com(6), timeout=180)
    check_code(code, 0, err)
    for d in devs:
        d.stop()
    with open(record) as f:
        records = [json.loads(line) for line in f.read().splitlines() if line]
    check(len(records) == 4, "four records: %d" % len(records))
    check(sorted((r["port"], r["unit"]) for r in records) == [(c.com(5), 1), (c.com(5), 2), (c.com(6), 1), (c.com(6), 2)],
          "each port's units 1 and 2: %r" % [(r["port"], r["unit"]) for r in records])
    check(all(r["outcome"] == "verified" for r in records), "all verified")


def case_ctrl_c(c):
    """Ctrl-C on the console mid-update: exit 130, the port's line says where it stopped."""
    dev = c.devsim(c.number(5))
    trace = c.file("trace.txt")
    p = c.wine.run("wine", c.args.console_helper, "Z:" + trace.replace("/", "\\"), "PROG ADDR", c.args.exe,
                   "--trace", c.com(5), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                   timeout=120)
    err = p.stderr.decode("ascii", "replace")
    check_code(p.returncode, 130, err)
    with open(trace, "rb") as f:
        out = f.read().decode("ascii", "replace")
    check(c.com(5) + ": interrupted at block" in out, "the summary says where it stopped: %r" % out[-400:])
    dev.stop()
    check(len(dev.flash()) < len(zero_filled(open(BUILT_IN, "rb").read())), "the update did not go on")


def case_ctrl_c_continuous(c):
    """--continuous: the first Ctrl-C lets the unit in progress finish and starts no other."""
    image = c.small_image()
    dev = c.devsim(c.number(5), "--swap-ms", "300")
    trace = c.file("trace.txt")
    p = c.wine.run("wine", c.args.console_helper, "Z:" + trace.replace("/", "\\"), "PROG ADDR", c.args.exe,
                   "--continuous", "--trace", "--no-image-check", "--image", c.windows_path("small.bin"), c.com(5),
                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    err = p.stderr.decode("ascii", "replace")
    check_code(p.returncode, 0, err)
    with open(trace, "rb") as f:
        out = f.read().decode("ascii", "replace")
    check(c.com(5) + ": unit 1: verified" in out, "the unit in progress finished: %r" % out[-600:])
    check("1 unit: 1 verified, 0 failed" in out, "no second unit: %r" % out[-600:])
    # The program may end within the swap's 300 ms: the next unit is in before devsim stops.
    check(e2e.wait_for(lambda: "unit 2 put in" in dev.log(), 30), "the next unit was never put in")
    dev.stop()
    report = dev.report()
    check("unit 1: verified, crc 0x%04x" % e2e.crc16(zero_filled(image)) in report, "the device's unit 1: %r" % report)
    check("unit 2: untouched" in report, "the next unit untouched: %r" % report)


def case_adapter_lost(c):
    """The adapter pulled out mid-update: exit 3, the line says at which block."""
    c.small_image()
    dev = c.devsim(c.number(5), "--unplug-after-blocks", "3", "--replug-after-ms", "60000")
    code, out, err = c.run("--stall", "20", "--no-image-check", "--image", c.windows_path("small.bin"), c.com(5))
    check_code(code, 3, err)
    check(re.search(r"^%s: the adapter went away at block [34] of 15 " % c.com(5), out, re.M), "where it went away: %r" % out)
    dev.stop()


def case_echo_adapter(c):
    """An adapter that echoes every byte it sends, and stalls 40 ms inside each block's echo: each
    read ends on the answer behind the echo, not on the echo (itself a whole frame) nor inside
    it, so no block waits out a resend."""
    image = c.small_image()
    dev = c.devsim(c.number(5), "--echo", "--echo-hold-ms", "40")
    code, out, err = c.run("--trace", "--no-image-check", "--image", c.windows_path("small.bin"), c.com(5))
    check_code(code, 0, err)
    dev.stop()
    e2e.check_flash(dev, image)
    check("TIMEOUT" not in out, "no read ran out: %r" % out[-600:])
    check("blocks 15, rewrites 0" in dev.report(), "no block sent twice: %r" % dev.report())
    # The worker sends its trace up a poll at a time: every block's line whole, in order.
    blocks = re.findall(r"^PROG ADDR (0x[0-9a-f]+), LEN 0x400, FROM 0x[0-9a-f]+\.\.\. - SENT - - OK$",
                        out.replace("FROM 0...", "FROM 0x0..."), re.M)
    check(blocks == ["0x%x" % (0x8004000 + 0x400 * k) for k in range(15)], "one whole line a block: %r" % blocks)


def case_continuous_adapter_back(c):
    """--continuous: an adapter pulled mid-update is reopened when it comes back, and the unit
    still in the fixture is updated then."""
    image = c.small_image()
    dev = c.devsim(c.number(5), "--program-ms", "5", "--swap-ms", "1500", "--units", "2", "--unplug-after-blocks", "3",
                   "--replug-after-ms", "800")
    code, out, err = c.run("--continuous", "--units", "2", "--json", "--record", c.windows_path("units.jsonl"),
                           "--no-image-check", "--image", c.windows_path("small.bin"), c.com(5), timeout=180)
    check_code(code, 1, err)
    lines = [json.loads(line) for line in out.split("\n") if line]
    units = [(u["unit"], u["outcome"]) for u in lines if "unit" in u]
    check(units == [(1, "adapter lost"), (2, "verified")], "the lost unit, then the same unit verified: %r" % units)
    lost = next(u for u in lines if u.get("unit") == 1)
    check(re.match(r"^adapter lost at block 3 of 15 ", lost["message"]), "where it was lost: %r" % lost)
    with open(c.file("units.jsonl")) as f:
        records = [json.loads(line) for line in f.read().splitlines() if line]
    check([(r["unit"], r["outcome"]) for r in records] == units, "the record holds both: %r" % records)
    dev.stop()
    check(re.search(r"^devsim: unit 1: verified, crc 0x%04x .* 18 blocks" % e2e.crc16(zero_filled(image)),
                    dev.report(), re.M), "three blocks, then the whole image: %r" % dev.report())
    e2e.check_flash(dev, image)


def case_live_lines(c):
    """On a console: one live line a port, redrawn in place, ASCII only; the summary on stdout."""
    image = c.small_image()
    devs = [c.devsim(c.number(p)) for p in (5, 6)]
    summary = c.file("summary.txt")
    p = c.wine.run("wine", c.args.console_helper, "--screen", "Z:" + summary.replace("/", "\\"), c.args.exe,
                   "--no-image-check", "--image", c.windows_path("small.bin"), c.com(5), c.com(6),
                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    screen = p.stdout.decode("ascii", "replace").replace("\r\n", "\n")
    with open(c.file("screen.txt"), "w") as f:
        f.write(screen)
    check_code(p.returncode, 0, p.stderr.decode("ascii", "replace"))
    rows = screen.split("\n")
    for port in (c.com(5), c.com(6)):
        mine = [r for r in rows if r.startswith(port + " ")]
        check(len(mine) == 1, "one row for %s on the console, redrawn in place: %r" % (port, screen))
        check("100%" in mine[0] and "15/15" in mine[0], "its last state: %r" % mine[0])
    check(all(ord(ch) < 128 and (ch >= " " or ch == "\n") for ch in screen), "plain ASCII on the console")
    for d in devs:
        d.stop()
        e2e.check_flash(d, image)
    with open(summary) as f:
        check(f.read().count("verified") == 2, "the summary on standard output")


def records_of(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().splitlines() if line]


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def elf_image(data):
    """A 32-bit little-endian Arm ELF with one loadable segment: `data` at 0x08004000."""
    header = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    header += struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, 0x08004001, 52, 0, 0x05000200, 52, 32, 1, 40, 0, 0)
    segment = struct.pack("<8I", 1, 84, 0x08004000, 0x08004000, len(data), len(data), 5, 4)
    return header + segment + data


def hex_image(data):
    """Intel HEX of `data` at 0x08004000 (within one 64 KiB segment)."""
    def record(kind, address, payload):
        body = bytes([len(payload), address >> 8, address & 0xFF, kind]) + payload
        return ":%s%02X\r\n" % (body.hex().upper(), -sum(body) & 0xFF)
    text = record(4, 0, b"\x08\x00")
    for at in range(0, len(data), 16):
        text += record(0, 0x4000 + at, data[at:at + 16])
    return (text + record(1, 0, b"")).encode("ascii")


def case_image_replaced(c):
    """The image file replaced right after the banner: every port's process was handed the bytes the
    command read, and every record names those bytes."""
    image = c.small_image()
    other = bytearray(image)
    for at in range(0x400, len(other), 97):
        other[at] ^= 0x5A
    with open(c.file("other.bin"), "wb") as f:
        f.write(other)
    devs = [c.devsim(c.number(p)) for p in (5, 6, 7)]
    p = subprocess.Popen(["wine", c.args.exe, "--no-image-check", "--image", c.windows_path("small.bin"), "--record",
                          c.windows_path("units.jsonl"), c.com(5), c.com(6), c.com(7)], env=c.wine.env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    banner = p.stderr.readline().decode("utf-8", "replace")
    os.replace(c.file("other.bin"), c.file("small.bin"))
    out, err = p.communicate(timeout=120)
    err = banner + err.decode("utf-8", "replace")
    check("small.bin" in banner, "the banner first: %r" % banner)
    check_code(p.returncode, 0, err)
    filled = zero_filled(image)
    for d in devs:
        d.stop()
        e2e.check_flash(d, image)
    records = records_of(c.file("units.jsonl"))
    check(len(records) == 3, "a record a port: %r" % records)
    for r in records:
        check(r["image_sha256"] == sha256_hex(filled) and r["image_crc"] == "0x%04x" % e2e.crc16(filled),
              "%s: the record names the bytes sent: %r" % (r["port"], r))


def case_log_is_record(c):
    """A log and a record that are one file, by whatever names: exit 2, nothing sent, neither made."""
    dev = c.devsim(c.number(5))
    rows = [
        # (log, record, made before)
        (".\\same.log", "same.log", False),
        ("same.log", "SAME.LOG", False),
        ("Same.Log", c.windows_path("same.log"), False),
        ("sub\\same.log", ".\\sub\\..\\sub\\SAME.log", False),
        ("same.log", "SAME.LOG", True),
    ]
    os.makedirs(c.file("sub"), exist_ok=True)
    try:
        refuse_each(c, rows)
    finally:
        shutil.rmtree(c.file("sub"))
    dev.stop()
    check(dev.flash() == b"", "nothing sent to the device")


def refuse_each(c, rows):
    """Each (log, record, made before) row refused, and no file made or touched."""
    for log, record, made in rows:
        for name in ("same.log", os.path.join("sub", "same.log")):
            if os.path.exists(c.file(name)):
                os.unlink(c.file(name))
        if made:
            with open(c.file("same.log"), "w") as f:
                f.write("kept\n")
        code, out, err = c.run("--log", log, "--record", record, c.com(5), cwd=c.out)
        check_code(code, 2, err)
        check("the record %s is the log %s: give each a file of its own" % (record, log) in err,
              "%s and %s: said why: %r" % (log, record, err))
        if made:
            with open(c.file("same.log")) as f:
                check(f.read() == "kept\n", "%s: the file untouched" % log)
        else:
            check(not os.path.exists(c.file("same.log")) and not os.path.exists(c.file("sub/same.log")),
                  "%s and %s: no file made" % (log, record))


def case_non_ascii_names(c):
    """Names in Chinese, Cyrillic and Latin-1 through --image, --record and --log: each file found,
    made and named whole, in UTF-8 in the record."""
    data = c.small_image()
    rows = [
        # (image, its content, record, log)
        ("固件.elf", elf_image(data), "记录.jsonl", "日志.log"),
        ("прошивка.bin", data, "записи.jsonl", "журнал.log"),
        ("Prüfstand-é.hex", hex_image(data), "Protokoll-ä.jsonl", "Ablauf-ñ.log"),
    ]
    for image, content, record, log in rows:
        with open(c.file(image), "wb") as f:
            f.write(content)
        dev = c.devsim(c.number(5))
        code, out, err = c.run("--no-image-check", "--image", c.windows_path(image), "--record",
                               c.windows_path(record), "--log", c.windows_path(log), c.com(5))
        check_code(code, 0, err)
        dev.stop()
        e2e.check_flash(dev, data)
        records = records_of(c.file(record))
        check(len(records) == 1 and records[0]["image"] == c.windows_path(image),
              "%s: the record names the image whole: %r" % (image, records))
        with open(c.file(log), encoding="utf-8") as f:
            check("REMOTE DEVICE LINK ESTABLISHED" in f.read(), "%s: the log holds the trace" % log)


def case_log_every_line(c):
    """The log holds every line so far while the update goes on, not only when it ends."""
    image = c.small_image()
    dev = c.devsim(c.number(5))
    p = subprocess.Popen(["wine", c.args.exe, "--trace", "--log", c.windows_path("trace.log"), "--no-image-check",
                          "--image", c.windows_path("small.bin"), c.com(5)], env=c.wine.env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = ""
    try:
        for raw in p.stdout:
            line = raw.decode("ascii", "replace").rstrip("\r\n")
            if line.startswith("PROG ADDR 0x8005000"):
                seen = line
                break
        check(seen, "the trace reached block 5")
        with open(c.file("trace.log"), "rb") as f:
            log = f.read().decode("ascii", "replace").replace("\r\n", "\n")
        check("\n" + seen + "\n" in log, "the log already holds block 5's line: %r" % log[-300:])
        p.stdout.read()
    finally:
        p.wait(timeout=120)
    check_code(p.returncode, 0, "")
    dev.stop()
    e2e.check_flash(dev, image)


def command_process(port):
    """The pid of the Linux process that runs firmware-update.exe as the command on `port` (Wine's
    loader, the program's path, its arguments), not a port's process, nor another case's command."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().decode("utf-8", "replace").split("\0")
        except OSError:
            continue
        if (any(a.lower().endswith("firmware-update.exe") for a in args[:2]) and "--port-worker" not in args
                and port in args):
            return int(pid)
    return None


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def case_finishing_waits(c):
    """--continuous after a first Ctrl-C: while the unit in progress finishes, the command waits on
    its ports' pipes instead of spinning: its CPU time stays a small part of the time. (The prefix's
    wineserver serves the other cases running beside this one, so its share is not counted.)"""
    c.small_image()
    dev = c.devsim(c.number(5), "--program-ms", "150")
    trace = c.file("trace.txt")
    p = subprocess.Popen(["wine", c.args.console_helper, "Z:" + trace.replace("/", "\\"), "PROG ADDR 0x8004400",
                          c.args.exe, "--continuous", "--trace", "--no-image-check", "--image",
                          c.windows_path("small.bin"), c.com(5)], env=c.wine.env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def trace_holds(text):
        with open(trace, "rb") as f:
            return text in f.read().decode("ascii", "replace")

    try:
        # The helper presses Ctrl-C once block 2 is under way; the command says it is finishing.
        check(e2e.wait_for(lambda: os.path.exists(trace) and trace_holds("PROG ADDR 0x8004c00"), 60),
              "block 4 under way")
        pid = command_process(c.com(5))
        check(pid is not None, "the command's process found")
        cpu_before, wall_before = cpu_seconds(pid), time.time()
        check(e2e.wait_for(lambda: trace_holds("PROG ADDR 0x8007000"), 60), "block 13 under way")
        cpu, wall = cpu_seconds(pid) - cpu_before, time.time() - wall_before
    finally:
        out, err = p.communicate(timeout=120)
    check_code(p.returncode, 0, err.decode("ascii", "replace"))
    check(trace_holds("1 unit: 1 verified"), "the unit finished, no other started")
    # Measured, the command alone: 0.39 s in 2.19 s spinning, 0.07 s in 2.03 s waiting.
    check(cpu < 0.10 * wall, "the command used %.2f s of CPU in %.2f s while finishing" % (cpu, wall))
    dev.stop()


def case_port_messages(c):
    """Port names refused before any port's process starts (exit 2), the DOS form c.com(5) + ":" taken,
    reasons without the port's name doubled, the usage under the name the program was started by,
    and the record's host as the DNS host name."""
    dev = c.devsim(c.number(5))
    rows = [
        # (options, exit code, text said, text never said)
        (["COM0"], 2, "port COM0: not a COM port", "firmware-update 1.0"),
        (["/dev/ttyUSB0"], 2, "not a COM port", "firmware-update 1.0"),
        ([c.com(5), "COM0"], 2, "not a COM port", "firmware-update 1.0"),
        ([c.com(5), c.com(5) + ":"], 2, "same port", "firmware-update 1.0"),
        ([c.com(8)], 3, c.com(8) + ": no such port", "%s: %s" % (c.com(8), c.com(8))),
        (["--json", c.com(8)], 3, '"message": "no such port"', "%s: %s" % (c.com(8), c.com(8))),
    ]
    for options, want, said, unsaid in rows:
        code, out, err = c.run(*options)
        check_code(code, want, err)
        check(said in out + err, "%s: %r said: %r %r" % (options, said, out, err))
        check(unsaid not in out + err, "%s: %r not said: %r %r" % (options, unsaid, out, err))
    c.small_image()
    code, out, err = c.run("--no-image-check", "--image", c.windows_path("small.bin"), "--record",
                           c.windows_path("units.jsonl"), c.com(5) + ":")
    check_code(code, 0, err)
    records = records_of(c.file("units.jsonl"))
    check(records[0]["host"] == socket.gethostname(), "host %r, Linux says %r" % (records[0]["host"],
                                                                                   socket.gethostname()))
    dev.stop()
    released = c.file("firmware-update-console-1.2.0.exe")
    shutil.copy(c.args.exe, released)
    code, out, err = c.run("--help", exe=released)
    check_code(code, 0, err)
    check(out.startswith("usage: firmware-update-console-1.2.0.exe [options] PORT...\n"
                         "       firmware-update-console-1.2.0.exe --list\n"), "the usage's name: %r" % out[:200])
    code, out, err = c.run("--wait", "1", exe=released)
    check("Try 'firmware-update-console-1.2.0.exe --help'" in err, "the hint's name: %r" % err)


UNIT_ID = ["--unit-id-at", "0x1FFF7A10:12"]


def units_as_devsim_saw_them(c, rows):
    """Each row plays a line of units with devsim (beside --units 3) and compares the records of
    --continuous with devsim's report unit by unit: outcome, message, identity and the ID of
    devsim's unit the record carries (None: no unit_id)."""
    with open(c.file("app.bin"), "wb") as f:
        f.write(application(5000))
    for name, line, options, units, records, outcomes in rows:
        dev = c.devsim(c.number(5), "--units", "3", *line)
        record = "units-%d.jsonl" % len(c.devsims)
        # The trace (in stdout.txt) shows which answer a wrong record was made of.
        code, out, err = c.run("--continuous", "--trace", "--units", str(units), "--record", c.windows_path(record),
                               *options, "--image", c.windows_path("app.bin"), c.com(5), timeout=180)
        dev.stop()
        report = dev.report()
        got = records_of(c.file(record))
        seen = "%s: exit code %d, records %r, devsim %r" % (name, code, got, report)
        check([r["outcome"] for r in got] == [r[0] for r in records], seen)
        ids = dict(re.findall(r"^devsim: unit (\d+): .*, id ([0-9a-f]+)$", report, re.M))
        for n, (r, (_, message, identity, unit)) in enumerate(zip(got, records)):
            check(message is None or r["message"] == message, "record %d's message: %s" % (n + 1, seen))
            check(identity is None or r["identity"] == identity, "record %d's identity: %s" % (n + 1, seen))
            check("unit_id" in r and r["unit_id"] == (ids[str(unit)] if unit is not None else None),
                  "record %d's unit_id: %s" % (n + 1, seen))
        check(re.findall(r"^devsim: unit \d+: (\w+), crc", report, re.M) == outcomes, "devsim's units: " + seen)
        check("does not answer at 0x1fff7a10 (--unit-id-at)" not in err, "%s: the ID was read: %r" % (name, err))


def case_unit_id_stuck_byte(c):
    """A unit whose flash does not take a byte and whose acknowledgement comes late: three units
    recorded, verified, verify failed, verified, none taken for "another unit" nor updated twice."""
    line = ["--program-ms", "40", "--swap-ms", "1500", "--failing-units", "2", "--late", "0.1", "--seed", "7"]
    v, vf = "verified", "verify failed"
    units_as_devsim_saw_them(c, [
        ("with the ID", line, UNIT_ID, 3, [(v, v, "confirmed", 1), (vf, vf, "confirmed", 2), (v, v, "confirmed", 3)],
         ["verified", "failed", "verified"]),
        ("without", line, [], 3, [(v, None, None, None), (vf, None, None, None), (v, None, None, None)],
         ["verified", "failed", "verified"]),
    ])


def case_unit_id_pulled_unit(c):
    """A unit pulled at block 1 and the next put in 0.3 s later, which takes the resend: the pulled
    unit recorded interrupted, each record with its own unit's ID."""
    line = ["--program-ms", "5", "--swap-ms", "300", "--pull-unit", "1", "--pull-at-blocks", "1",
            "--pull-next-ms", "300"]
    v, i = "verified", "interrupted"
    pulled = "interrupted at block 1 of 5 (0x8004000): another unit was put in"
    units_as_devsim_saw_them(c, [
        ("with the ID", line, UNIT_ID, 3, [(i, pulled, "confirmed", 1), (v, v, "confirmed", 2), (v, v, "confirmed", 3)],
         ["interrupted", "verified", "verified"]),
    ])


def case_serial_counter(c):
    """--serial-at with --serial-start: three units get 1000, 1001, 1002, each once; devsim's flash
    of each holds its record's serial, and the counter beside the record file says next 1003."""
    with open(c.file("app.bin"), "wb") as f:
        f.write(application(5000))
    at = 0x08004000 + 5004  # in the zero fill after the image
    dev = c.devsim(c.number(5), "--units", "3", "--swap-ms", "300", "--program-ms", "5", "--serial-at", "%#x:4" % at)
    code, out, err = c.run("--continuous", "--units", "3", "--record", c.windows_path("serials.jsonl"), "--serial-at",
                           "%#x" % at, "--serial-format", "u32le", "--serial-start", "1000", "--image",
                           c.windows_path("app.bin"), c.com(5), timeout=180)
    dev.stop()
    report = dev.report()
    got = records_of(c.file("serials.jsonl"))
    seen = "exit code %d, records %r, devsim %r, stderr %r" % (code, got, report, err)
    check(code == 0, seen)
    check([(r["unit_serial"], r["serial"]) for r in got] == [("1000", "new"), ("1001", "new"), ("1002", "new")], seen)
    flash = {int(n): struct.unpack("<I", bytes.fromhex(h))[0]
             for n, h in re.findall(r"^devsim: unit (\d+): .*, serial ([0-9a-f]{8})$", report, re.M)}
    check(flash == {1: 1000, 2: 1001, 3: 1002}, "devsim's flash: " + seen)
    with open(c.file("serials.jsonl.serial"), "rb") as f:
        check(f.read() == b"next 1003\n", "the counter: " + seen)


FTDI_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+CT1234A\\0000\\Device Parameters"
SERIALCOMM = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM"


def case_list_latency(c):
    """--list: the ports of SERIALCOMM; an FTDI adapter's latency above 1 ms gets its notice."""
    w = c.wine
    try:
        w.run("wine", "reg", "add", SERIALCOMM, "/v", "ConsoleTest5", "/t", "REG_SZ", "/d", c.com(5), "/f",
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        w.run("wine", "reg", "add", FTDI_KEY, "/v", "PortName", "/t", "REG_SZ", "/d", c.com(5), "/f",
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        w.run("wine", "reg", "add", FTDI_KEY, "/v", "LatencyTimer", "/t", "REG_DWORD", "/d", "16", "/f",
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        code, out, err = c.run("--list")
        check_code(code, 0, err)
        check(any(line.startswith(c.com(5)) for line in out.split("\n")), "%s listed: %r" % (c.com(5), out))
        check("latency timer 16 ms" in out, "its latency shown: %r" % out)
        check(c.com(5) in err and "Device Manager" in err, "the latency notice: %r" % err)
        image = c.small_image()
        dev = c.devsim(c.number(5))
        code, out, err = c.run("--no-image-check", "--image", c.windows_path("small.bin"), c.com(5))
        check_code(code, 0, err)
        check("Device Manager" in err, "the notice when the port opens: %r" % err)
        dev.stop()
        e2e.check_flash(dev, image)
    finally:
        w.run("wine", "reg", "delete", "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+CT1234A",
              "/f", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        w.run("wine", "reg", "delete", SERIALCOMM, "/v", "ConsoleTest5", "/f", stdout=subprocess.DEVNULL,
              stderr=subprocess.DEVNULL)


CASES = {
    "one_update": case_one_update,
    "help": case_help,
    "refusals": case_refusals,
    "json": case_json,
    "three_ports": case_three_ports,
    "continuous_records": case_continuous_records,
    "list_latency": case_list_latency,
    "ctrl_c": case_ctrl_c,
    "ctrl_c_continuous": case_ctrl_c_continuous,
    "live_lines": case_live_lines,
    "adapter_lost": case_adapter_lost,
    "echo_adapter": case_echo_adapter,
    "continuous_adapter_back": case_continuous_adapter_back,
    "image_replaced": case_image_replaced,
    "log_is_record": case_log_is_record,
    "non_ascii_names": case_non_ascii_names,
    "log_every_line": case_log_every_line,
    "finishing_waits": case_finishing_waits,
    "port_messages": case_port_messages,
    "unit_id_stuck_byte": case_unit_id_stuck_byte,
    "unit_id_pulled_unit": case_unit_id_pulled_unit,
    "serial_counter": case_serial_counter,
}


def session_file(prefix):
    return prefix + ".session"


def start_session(args):
    """The prefix made ready, its wineserver kept alive and an X display of its own, for the
    cases that then run at once (ctest's fixture); what they need is left in a file."""
    wine = e2e.Wine(args.prefix, None, windows=True)
    # The display outlives this command: its own session, no pipe of ours held open.
    wine.prepare()
    with open(session_file(args.prefix), "w") as f:
        json.dump({"display": wine.env["DISPLAY"], "xvfb": wine.xvfb.pid}, f)
    return 0


def stop_session(args):
    e2e.Wine(args.prefix, None, windows=False).run("wineserver", "-k", stderr=subprocess.DEVNULL)
    try:
        with open(session_file(args.prefix)) as f:
            session = json.load(f)
        os.unlink(session_file(args.prefix))
        os.kill(session["xvfb"], signal.SIGTERM)
    except (OSError, ValueError, KeyError):
        pass
    return 0


def started_session(args):
    """The display of a session start_session left running, or None."""
    try:
        with open(session_file(args.prefix)) as f:
            session = json.load(f)
        os.kill(session["xvfb"], 0)
        return session["display"]
    except (OSError, ValueError, KeyError):
        return None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("cases", nargs="*")
    p.add_argument("--list", action="store_true", help="print the case names, one a line, and exit")
    p.add_argument("--start", action="store_true", help="make the prefix, its server and display ready, and exit")
    p.add_argument("--stop", action="store_true", help="stop what --start left running")
    p.add_argument("--exe")
    p.add_argument("--console-helper")
    p.add_argument("--devsim")
    p.add_argument("--prefix")
    p.add_argument("--out")
    args = p.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    needed = ("prefix",) if args.start or args.stop else ("exe", "console_helper", "devsim", "prefix", "out")
    for name in needed:
        if not getattr(args, name):
            p.error("--%s is required" % name.replace("_", "-"))
        setattr(args, name, os.path.abspath(getattr(args, name)))
    if args.start:
        return start_session(args)
    if args.stop:
        return stop_session(args)
    # A display: Wine gives a console a screen buffer only in a window of its own. Within a
    # started session the prefix, server and display are shared, and left running.
    display = started_session(args)
    wine = e2e.Wine(args.prefix, display, windows=True)
    if not display:
        wine.prepare()
    passed = failed = 0
    try:
        for name in args.cases or list(CASES):
            c = Case(args, wine, name)
            started = time.time()
            try:
                CASES[name](c)
                passed += 1
                print("PASS %-20s %5.1f s" % (name, time.time() - started), flush=True)
            except (Failure, subprocess.TimeoutExpired, ValueError, KeyError) as e:
                failed += 1
                print("FAIL %-20s %5.1f s  %s (files in %s)" % (name, time.time() - started, e, c.out), flush=True)
            finally:
                c.finish()
    finally:
        if not display:
            wine.stop()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(main())
