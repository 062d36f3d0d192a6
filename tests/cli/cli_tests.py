#!/usr/bin/env python3
"""The installed firmware-update against devsim on pseudo-terminals: what an engineer, a
production bench and a CI job see of it (exit codes, summaries, JSON, progress lines) and what
the device ends up with. Small images (5 to 30 blocks) keep every update short.
  cli_tests.py --prefix INSTALLED_PREFIX --devsim DEVSIM [unittest options and test names]
"""
import datetime
import fcntl
import grp
import hashlib
import json
import os
import pty
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installed  # noqa: E402
from installed import FLASH_BASE, Device, application, wait_for  # noqa: E402,F401

PREFIX = None  # set by installed.main()
PROGRAM = None
DEVSIM = None
BLOCK = 1024


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def zero_filled(image):
    return image + bytes(-len(image) % BLOCK)


def record(address, rtype, data):
    fields = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, rtype]) + data
    return ":" + (fields + bytes([-sum(fields) & 0xFF])).hex().upper()


def intel_hex(chunks, line_end="\n", per_record=16):
    """Records for each (flash address, bytes), 16 data bytes a record unless told, then end of file."""
    lines, upper = [], None
    for address, data in chunks:
        for at in range(0, len(data), per_record):
            a = address + at
            if a >> 16 != upper:
                upper = a >> 16
                lines.append(record(0, 4, struct.pack(">H", upper)))
            lines.append(record(a & 0xFFFF, 0, data[at:at + per_record]))
    lines.append(record(0, 1, b""))
    return line_end.join(lines) + line_end


def s_records(chunks):
    """S3 records for each (flash address, bytes), 16 data bytes a record, then an S7 end."""
    def srec(rtype, address, data):
        fields = bytes([4 + len(data) + 1]) + struct.pack(">I", address) + data
        return "S%d" % rtype + (fields + bytes([~sum(fields) & 0xFF])).hex().upper()
    lines = [srec(3, address + at, data[at:at + 16]) for address, data in chunks for at in range(0, len(data), 16)]
    return "\n".join(lines + [srec(7, FLASH_BASE, b"")]) + "\n"


def arm_elf(chunks, machine=40, order=1):
    """A 32-bit ELF program with one loadable segment for each (load address, bytes), and a .bss
    segment with no file bytes."""
    segments = list(chunks) + [(0x20000000, b"")]
    header_size, table = 52, 32 * len(segments)
    end = "<" if order == 1 else ">"
    elf = bytearray(b"\x7fELF" + bytes([1, order, 1]) + bytes(9))
    elf += struct.pack(end + "HHIIIIIHHHHHH", 2, machine, 1, FLASH_BASE | 1, header_size, 0, 0x5000000,
                       header_size, 32, len(segments), 40, 0, 0)
    offset = header_size + table
    for address, data in segments:
        elf += struct.pack(end + "8I", 1, offset, address, address, len(data), max(len(data), 0x100), 7, 4)
        offset += len(data)
    for _, data in segments:
        elf += data
    return bytes(elf)


def read_text(path):
    """The file's text, or "" when there is no such file."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def record_lock_waiter(record):
    """The process that waits for the record's lock, or None."""
    inode = os.stat(record).st_ino
    for line in read_text("/proc/locks").splitlines():
        m = re.match(r"\d+: -> FLOCK\s+\w+\s+WRITE\s+(\d+)\s+[0-9a-f]+:[0-9a-f]+:(\d+)\s", line)
        if m and int(m.group(2)) == inode:
            return int(m.group(1))
    return None


class ScriptedDevice:
    """A bootloader played by this test on a pseudo-terminal of its own, for the answers devsim
    does not give: `verify` is "crc" (the flash's CRC), "exception" (an exception frame, too
    short to hold a CRC); `reset` is "ack" or "none" (never acknowledged)."""

    def __init__(self, tmp, name, verify="crc", reset="ack"):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.link = os.path.join(tmp, name)
        os.symlink(os.ttyname(self.slave), self.link)
        self.verify, self.reset = verify, reset
        self.flash = bytearray()
        self.resets = 0
        self.stopped = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @staticmethod
    def frame(body):
        c = crc16(body)
        return bytes(body) + bytes([c & 0xFF, c >> 8])

    def answer(self, request):
        mei = request[2]
        if mei == 0xF5:
            address, n = struct.unpack(">IH", request[3:9])
            at = address - FLASH_BASE
            self.flash[len(self.flash):] = bytes(max(0, at + n - len(self.flash)))
            self.flash[at:at + n] = request[9:9 + n]
            return self.frame(request[:9])
        if mei == 0xF6:
            length = struct.unpack(">I", request[7:11])[0]
            if length == 4:  # the contact probe
                return self.frame(request[:3] + bytes(4))
            if self.verify == "exception":
                return self.frame(bytes([4, 0x2B | 0x80, 0x04]))
            c = crc16(bytes(self.flash[:length]))
            return self.frame(request[:11] + bytes([c >> 8, c & 0xFF]))
        self.resets += 1
        return self.frame(request[:3]) if self.reset == "ack" else b""

    def serve(self):
        pending = b""
        while not self.stopped:
            if not select.select([self.master], [], [], 0.05)[0]:
                # A request comes in one write: bytes left after 50 ms of quiet are no request
                # (two requests read as one on a busy machine, or the tail of a run that ended),
                # and would spoil every request after them.
                pending = b""
                continue
            try:
                pending += os.read(self.master, 4096)
            except OSError:
                continue
            if len(pending) >= 5 and crc16(pending[:-2]) == pending[-2] | pending[-1] << 8:
                reply = self.answer(pending)
                pending = b""
                if reply:
                    os.write(self.master, reply)

    def stop(self):
        if not self.stopped:
            self.stopped = True
            self.thread.join(5)
            os.close(self.slave)
            os.close(self.master)


class Run:
    def __init__(self, args, code, out, err, seconds):
        self.args, self.code, self.out, self.err, self.seconds = args, code, out, err, seconds

    def __repr__(self):
        return "firmware-update %s: exit %s after %.2f s\n--- stdout\n%s--- stderr\n%s" % (
            " ".join(self.args), self.code, self.seconds, self.out, self.err[-3000:])


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="cli_tests.")
        self.devices = []

    def tearDown(self):
        for d in self.devices:
            d.stop()
        shutil.rmtree(self.tmp)

    def assert_holds(self, condition, seconds, what):
        """`condition` stays true for `seconds`, looked at every 20 ms: fails at once when it does not."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertTrue(condition(), what)
            time.sleep(0.02)
        self.assertTrue(condition(), what)

    def device(self, *options, quiet=True, name=None):
        d = Device(self.tmp, name or "port%d" % len(self.devices), options, quiet)
        self.devices.append(d)
        return d

    def scripted_device(self, **answers):
        d = ScriptedDevice(self.tmp, "scripted%d" % len(self.devices), **answers)
        self.devices.append(d)
        return d

    def file(self, name, content):
        path = os.path.join(self.tmp, name)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        return path

    def run_tool(self, *args, timeout=60):
        start = time.monotonic()
        with subprocess.Popen([PROGRAM] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              start_new_session=True) as p:
            try:
                out, err = p.communicate(timeout=timeout)
            finally:
                if p.poll() is None:  # its port processes too, so that none outlives a failed test
                    os.killpg(p.pid, signal.SIGKILL)
        return Run(list(args), p.returncode, out, err, time.monotonic() - start)

    @staticmethod
    def read_both(p):
        """Lists that fill with the lines of `p`'s standard output and error as they come, and the
        threads that fill them."""
        out, err, threads = [], [], []
        for stream, lines in ((p.stdout, out), (p.stderr, err)):
            threads.append(threading.Thread(target=lambda s=stream, l=lines: l.extend(iter(s.readline, "")),
                                            daemon=True))
            threads[-1].start()
        return out, err, threads

    @staticmethod
    def joined(p, out, err, threads):
        """Once `p` has ended: all it wrote, each stream as one text."""
        for thread in threads:
            thread.join(10)
        p.stdout.close()
        p.stderr.close()
        return "".join(out), "".join(err)

    def assert_summary(self, run, device, image, outcome, extra=""):
        """The text summary line of `device` says `outcome` and what devsim saw."""
        m = re.search(r"^%s: %s, (\d+) bytes in ([\d.]+) s \((\d+) bytes/s\), device CRC 0x([0-9a-f]{4})%s$" % (
            re.escape(device.link), outcome, extra), run.out, re.M)
        self.assertIsNotNone(m, run)
        self.assertEqual(int(m.group(1)), len(zero_filled(image)), run)
        self.assertEqual(int(m.group(4), 16), device.crc(), run)
        return float(m.group(2))

    def test_updates_a_device_and_reports_what_the_device_saw(self):
        image = application(20000)
        path = self.file("app.bin", image)
        d = self.device("--program-ms", "5")
        run = self.run_tool("--image", path, "--json", "--trace", d.link)
        d.stop()
        self.assertEqual(run.code, 0, run)
        self.assertEqual(d.flash, zero_filled(image), run)
        self.assertEqual(d.crc(), crc16(zero_filled(image)))
        lines = run.out.splitlines()
        self.assertEqual(len(lines), 1, run)  # standard output holds the JSON alone
        s = json.loads(lines[0])
        self.assertEqual((s["port"], s["outcome"], s["exit_code"], s["attempts"]), (d.link, "verified", 0, 1))
        self.assertEqual((s["image_bytes"], s["bytes"]), (20480, 20480))
        self.assertEqual((s["device_crc"], s["image_crc"]), ("0x%04x" % d.crc(), "0x%04x" % d.crc()))
        # From the first block sent to the reset acknowledged: it holds devsim's first block
        # received to reset received.
        self.assertGreaterEqual(s["seconds"], d.seconds(), run)
        self.assertIs(s["reset_confirmed"], True)
        self.assertAlmostEqual(s["bytes_per_second"], 20480 / s["seconds"], delta=2)
        # Standard error is no terminal: plain lines, the trace among them.
        self.assertIsNone(re.search(r"[\x00-\x08\x0b-\x1f\x7f]", run.err), run)
        self.assertIn("waiting for the device", run.err)
        self.assertRegex(run.err, r"\n%s\s+100%%\s+20/20\s+blocks\s+\d+ B/s\s+[\d.]+ s  verified\n" % re.escape(d.link))
        self.assertIn("REMOTE DEVICE LINK ESTABLISHED\n", run.err)
        self.assertIn("Remote CRC %#x\nLocal  CRC %#x\nCRCs match\n" % (d.crc(), d.crc()), run.err)

    def test_updates_three_devices_at_once(self):
        image = application(30000)
        path = self.file("app.bin", image)
        devices = [self.device("--program-ms", "5") for _ in range(3)]
        together = self.run_tool("--image", path, "--trace", *[d.link for d in devices])
        for d in devices:
            d.stop()
        self.assertEqual(together.code, 0, together)
        for d in devices:
            self.assertEqual(d.flash, zero_filled(image))
            self.assert_summary(together, d, image, "verified")
        # At once, not one after another: every link is up before any device's verify.
        lines = together.out.splitlines()
        linked = [lines.index("[%s] REMOTE DEVICE LINK ESTABLISHED" % d.link) for d in devices]
        verified = [lines.index("[%s] CRCs match" % d.link) for d in devices]
        self.assertLess(max(linked), min(verified), together)

    def test_shows_one_live_line_per_port_on_a_terminal(self):
        # A name as long as a /dev/serial/by-id one does not fit 80 columns with the rest of
        # the line: the line shows the device it leads to, the summary the name given.
        by_id = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"
        cases = [("160 columns, the names given", 160, ["port0", "port1"], lambda d: d.link),
                 ("80 columns, a by-id name", 80, [by_id, "port1"],
                  lambda d: os.path.realpath(d.link)[len("/dev/"):])]
        path = self.file("app.bin", application(5000))
        for name, columns, names, shown in cases:
            with self.subTest(name):
                devices = [self.device(name="%s-%d" % (n, columns)) for n in names]
                master, slave = pty.openpty()
                fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, columns, 0, 0))
                p = subprocess.Popen([PROGRAM, "--image", path] + [d.link for d in devices], stdout=subprocess.PIPE,
                                     stderr=slave, env=dict(os.environ, TERM="xterm"))
                os.close(slave)
                screen = b""
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # EIO: the program has closed the terminal
                        break
                    if not chunk:
                        break
                    screen += chunk
                os.close(master)
                out = p.communicate(timeout=30)[0].decode()
                self.assertEqual(p.returncode, 0, out)
                text = screen.decode()
                self.assertIn("\x1b[2A", text)  # the two lines are redrawn in place
                last = text[text.rindex("\x1b[2A"):]
                for d in devices:
                    self.assertRegex(last, r"\r%s\s+100%%\s+5/5\s+blocks\s+\d+ B/s\s+[\d.]+ s  verified\x1b\[K\r?\n"
                                     % re.escape(shown(d)))
                    self.assertIn("%s: verified" % d.link, out)
                for line in re.split(r"\r|\n", re.sub(r"\x1b\[[0-9]*[AJK]", "", text)):
                    if " blocks " in line:  # a live line: it must not wrap
                        self.assertLess(len(line), columns, line)

    def test_continuous_live_lines_keep_the_state_readable(self):
        """--continuous on a terminal of 80 and of 40 columns: no line wraps, the state shows
        (the port's name is cut first), no unit 0 is named, and once a stop is done nothing
        says it is still finishing."""
        path = self.file("app.bin", application(5000))
        cases = [("80 columns", 80, False), ("40 columns", 40, False), ("40 columns, Ctrl-C once", 40, True)]
        for name, columns, stopped in cases:
            with self.subTest(name):
                stop = stopped
                d = self.device("--program-ms", "20", "--swap-ms", "600", "--units", "2",
                                name="usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0-%d-%d" % (columns, stop))
                master, slave = pty.openpty()
                fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, columns, 0, 0))
                p = subprocess.Popen([PROGRAM, "--image", path, "--continuous", "--units", "2", d.link],
                                     stdout=subprocess.PIPE, stderr=slave, env=dict(os.environ, TERM="xterm"),
                                     start_new_session=True)
                os.close(slave)
                screen = b""
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # EIO: the program has closed the terminal
                        break
                    if not chunk:
                        break
                    screen += chunk
                    if stop and b"programming" in screen:
                        stop = False
                        os.killpg(p.pid, signal.SIGINT)
                os.close(master)
                out = p.communicate(timeout=60)[0].decode()
                self.assertEqual(p.returncode, 0, out)
                text = screen.decode()
                lines = re.findall(r"\r([^\r\n]*)\x1b\[K", text)  # the live rows, each drawn as \r ROW, erase
                self.assertTrue(lines, text)
                for line in lines:
                    self.assertLess(len(line), columns, line)
                self.assertNotIn("unit 0", text)
                self.assertTrue(any(re.search(r"unit 1 +\d+% .*programming 0x800", line) for line in lines), text)
                # Stopped, unit 1 is the last: the port is done once it is verified.
                self.assertEqual(any("unit 1 verified" in line for line in lines), not stopped, text)
                last = text[text.rindex("\x1b[2A"):]
                self.assertIn(" done", last)
                finished = re.findall(r"all ports: \d+ units?, \d+ passed, \d+ failed[^\r\n\x1b]*", last)
                self.assertEqual(len(finished), 1, last)
                self.assertNotIn("finishing", finished[0])

    def test_exits_1_on_a_wrong_flash_and_0_when_a_retry_heals_it(self):
        image = application(15000)
        path = self.file("app.bin", image)
        cases = [
            ("a byte that never programs", ["--stuck-offset", "5000"], [], 1,
             "verify failed", r" \(the image's 0x%04x\)" % crc16(zero_filled(image))),
            ("a byte that programs after the first verify", ["--stuck-offset", "5000", "--stuck-once"],
             ["--retries", "1"], 0, "verified", ", 2 attempts"),
            # An adapter that echoes every byte: its echoes alone never pass for the device's answers.
            ("an echo adapter, the device powered", ["--echo", "--program-ms", "5"], [], 0, "verified", ""),
            # The link comes up on the probe's own echo, but no block passes for acknowledged on
            # its echo: the first block waits, resent, for the device, and the update completes.
            ("an echo adapter, the device powered after the press", ["--echo", "--plug-in-delay", "3000",
                                                                      "--program-ms", "5"], [], 0, "verified", ""),
            ("the same, with a retry allowed", ["--echo", "--plug-in-delay", "3000", "--program-ms", "5"],
             ["--retries", "1"], 0, "verified", ""),
        ]
        for name, faults, options, code, outcome, extra in cases:
            with self.subTest(name):
                d = self.device(*faults)
                run = self.run_tool("--image", path, *options, d.link)
                d.stop()
                self.assertEqual(run.code, code, run)
                self.assert_summary(run, d, image, outcome, extra)
                self.assertEqual(d.crc() == crc16(zero_filled(image)), code == 0)

    def test_a_pause_inside_a_frame_costs_no_resend(self):
        """Pauses longer than the 20 ms gap inside a frame under way (a stalled adapter, a busy
        machine): the read waits the frame out, and no part of it spoils the next read."""
        image = application(15000)
        path = self.file("app.bin", image)
        cases = [
            ("an echo adapter stalling 40 ms inside each block's echo", ["--echo", "--echo-hold-ms", "40"]),
            ("answers arriving 6 bytes at a time, 30 ms apart", ["--chunk-bytes", "6", "--chunk-gap-ms", "30"]),
        ]
        for name, faults in cases:
            with self.subTest(name):
                d = self.device("--program-ms", "5", *faults)
                run = self.run_tool("--image", path, "--trace", d.link)
                d.stop()
                self.assertEqual(run.code, 0, run)
                self.assertEqual(d.crc(), crc16(zero_filled(image)))
                self.assertIn("blocks 15, rewrites 0", d.report)
                self.assertNotIn("TIMEOUT", run.out)

    def test_hears_a_reset_acknowledged_with_its_own_bytes_through_noise_on_its_own_clock(self):
        """devsim acknowledges the reset with the reset's own five bytes; a noise byte every 200 ms
        exactly fell into the read's wait behind such a copy (for an echoing adapter's answer),
        spoiled it, and the resends locked to the noise: about half the updates lost every
        acknowledgement, and where the machine's timing broke the lock the reset went out a dozen
        times first. Twenty updates (four ports at once, five times), each at its own moment of
        the noise, all hear it, and at once: a noise byte inside the five bytes themselves is the
        only loss left, one reset in hundreds."""
        image = application(5000)
        path = self.file("app.bin", image)
        devices = [self.device("--noise-every-ms", "200") for _ in range(4)]
        for n in range(5):
            run = self.run_tool("--image", path, "--json", *[d.link for d in devices])
            self.assertEqual(run.code, 0, "run %d: %r" % (n + 1, run))
            summaries = [json.loads(line) for line in run.out.splitlines()]
            self.assertEqual(sorted((s["port"], s["outcome"], s["reset_confirmed"]) for s in summaries),
                             sorted((d.link, "verified", True) for d in devices), run)
        for d in devices:
            d.stop()
            self.assertEqual(d.crc(), crc16(zero_filled(image)))
            self.assertGreater(int(re.search(r"line noise (\d+) bytes", d.report).group(1)), 0, d.report)
            self.assertLessEqual(int(re.search(r"resets (\d+),", d.report).group(1)), 2 * 5, d.report)

    def test_an_echoing_adapter_makes_no_unit_of_its_own(self):
        """A unit exists from the device's first answer that is not a copy of a request: an
        echoing adapter with nothing behind it is waited on, and ends as no answer (--wait) or
        makes no unit (--continuous, stopped once the first block was sent again)."""
        image = application(5000)
        path = self.file("app.bin", image)
        good = crc16(zero_filled(image))
        # devsim options, the tool's, the trace line after which one Ctrl-C ends the run, exit code,
        # the port's JSON summary (a subset), the records (unit, outcome, exit code, device CRC),
        # devsim's units (unit: outcome)
        cases = [
            ("no device behind it, one update", ["--echo", "--no-device"], ["--wait", "2"], None, 4,
             {"outcome": "time limit", "message": "no answer from the device within 2 s", "seconds": None,
              "reset_confirmed": None}, [(1, "time limit", 4, None)], {1: "untouched"}),
            ("no device behind it, a production bench", ["--echo", "--no-device"],
             ["--continuous", "--stall", "1"], "TIMEOUT", 0, {"units": 0, "verified": 0, "failed": 0}, [],
             {1: "untouched"}),
            ("a device that restarts without acknowledging the reset", ["--echo", "--no-reset-ack", "--program-ms", "5"],
             ["--stall", "2"], None, 5,
             {"outcome": "verified, reset unconfirmed", "reset_confirmed": False, "device_crc": "0x%04x" % good,
              "message": "verified; reset unconfirmed: no acknowledgement for 2 s"},
             [(1, "verified, reset unconfirmed", 5, "0x%04x" % good)], None),
            ("a device powered after the press", ["--echo", "--plug-in-delay", "3000", "--program-ms", "5"], [],
             None, 0, {"outcome": "verified", "reset_confirmed": True, "device_crc": "0x%04x" % good, "attempts": 1},
             [(1, "verified", 0, "0x%04x" % good)], {1: "verified"}),
        ]
        for name, faults, options, stop_after, code, summary, records, units in cases:
            with self.subTest(name):
                d = self.device(*faults)
                record = os.path.join(self.tmp, "units-%d.jsonl" % len(self.devices))
                p = subprocess.Popen([PROGRAM, "--image", path, "--json", "--trace", "--record", record] + options +
                                     [d.link], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)
                out, err, readers = self.read_both(p)
                try:
                    if stop_after:  # the trace is on standard error with --json
                        wait_for(lambda: stop_after in "".join(err) or p.poll() is not None, 30, stop_after)
                        os.killpg(p.pid, signal.SIGINT)
                    p.wait(60)
                finally:
                    if p.poll() is None:
                        os.killpg(p.pid, signal.SIGKILL)
                        p.wait()
                out, err = self.joined(p, out, err, readers)
                d.stop()
                self.assertEqual(p.returncode, code, out + err)
                lines = [json.loads(line) for line in out.splitlines()]
                self.assertEqual([u for u in lines if "unit" in u], [], out)  # no unit line but a record's
                port = lines[-1]
                self.assertEqual({k: port[k] for k in summary}, summary, out)
                self.assertEqual([(r["unit"], r["outcome"], r["exit_code"], r["device_crc"])
                                  for r in (self.read_records(record) if os.path.getsize(record) else [])],
                                 records, err)
                if units is not None:
                    self.assertEqual({n: u[0] for n, u in self.devsim_units(d).items()}, units, d.report)
                self.assertEqual(d.flash, zero_filled(image) if records and records[0][3] else b"")

    def test_ends_a_port_that_cannot_go_on(self):
        """Limits, stalls and a vanished adapter: each port ends with its exit code and says where.
        Times are asserted only where a time is the behaviour, and generously."""
        path = self.file("app.bin", application(15000))
        never = ["--plug-in-delay", "3600000"]
        cases = [
            ("a device that never answers", lambda: self.device(*never), ["--wait", "3"], 4,
             r"no answer from the device within 3 s$", (3, 10)),
            ("a device too slow for the whole update", lambda: self.device("--program-ms", "200"), ["--timeout", "1"], 4,
             r"time limit of 1 s passed at block \d+ of 15 \(0x[0-9a-f]+\)", (1, 10)),
            ("a device that stops answering mid-update", lambda: self.device("--late", "1", "--late-ms", "3600000"),
             ["--stall", "2"], 4, r"no progress for 2 s at block 1 of 15 \(0x8004000\)", (2, 15)),
            ("a device that answers the verify with an exception", lambda: self.scripted_device(verify="exception"),
             ["--stall", "2"], 4, r"no progress for 2 s while verifying, every block sent", (2, 15)),
            ("a device that never acknowledges the reset", lambda: self.scripted_device(reset="none"),
             ["--stall", "2"], 5, r"verified; reset unconfirmed: no acknowledgement for 2 s, 15360 bytes", None),
            ("the same under --timeout", lambda: self.scripted_device(reset="none"), ["--timeout", "4"], 5,
             r"verified; reset unconfirmed: no acknowledgement within the time limit of 4 s", None),
            ("an adapter pulled out", lambda: self.device("--unplug-after-blocks", "3"), [], 3,
             r"the adapter went away at block [34] of 15 \(0x[0-9a-f]+\)", None),
            ("another program reading the port", lambda: self.device(*never), ["--wait", "1"], 4,
             r"no answer from the device within 1 s; the port is also open in sleep \(pid (\d+)\)$", None),
        ]
        for name, make, options, code, says, seconds in cases:
            with self.subTest(name):
                d = make()
                other = None
                if name == "another program reading the port":
                    with open(d.link, "rb", buffering=0) as port:
                        other = subprocess.Popen(["sleep", "60"], stdin=port)
                try:
                    run = self.run_tool("--image", path, *options, d.link)
                    summary = self.run_tool("--image", path, "--json", *options, d.link) if code == 5 else None
                finally:
                    if other:
                        other.kill()
                        other.wait()
                d.stop()
                self.assertEqual(run.code, code, run)
                m = re.search(r"^%s: %s" % (re.escape(d.link), says), run.out, re.M)
                self.assertIsNotNone(m, run)
                if other:
                    self.assertEqual(int(m.group(1)), other.pid)
                if seconds:
                    self.assertTrue(seconds[0] <= run.seconds < seconds[1], run)
                if summary:
                    s = json.loads(summary.out)
                    self.assertEqual((s["outcome"], s["exit_code"], s["reset_confirmed"]),
                                     ("verified, reset unconfirmed", 5, False), summary)
                    self.assertEqual(s["device_crc"], s["image_crc"])
                    self.assertGreater(d.resets, 1)

    def test_says_why_a_port_cannot_be_used(self):
        path = self.file("app.bin", application(5000))
        held = self.device("--plug-in-delay", "3600000", quiet=False)
        first = subprocess.Popen([PROGRAM, "--image", path, held.link], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: "the tool opened the port" in held.log_so_far(), 10, "the first instance")
            cases = [("missing", os.path.join(self.tmp, "no-such-port"), "no such port"),
                     ("no serial port", "/dev/null", "not a serial port"),
                     ("held by another firmware-update", held.link, "busy: another firmware-update")]
            for name, port, says in cases:
                with self.subTest(name):
                    run = self.run_tool("--image", path, port)
                    self.assertEqual(run.code, 3, run)
                    self.assertIn("%s: %s" % (port, says), run.out)
                    self.assertIn(says, run.err)
            # The busy port names its holder: the first instance's process for that port.
            holder = re.search(r"^%s: busy: another firmware-update \(or a program that locks ports\) is using it: "
                               r"firmware-update \(pid (\d+)\)$" % re.escape(held.link), run.out, re.M)
            self.assertIsNotNone(holder, run)
            self.assertRegex(read_text("/proc/%s/stat" % holder.group(1)), r"\) \w %d " % first.pid)
        finally:
            first.terminate()
            out, _ = first.communicate(timeout=10)
        self.assertEqual(first.returncode, 130, out)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to play another user")
    def test_tells_a_user_without_access_to_join_the_dialout_group(self):
        path = self.file("app.bin", application(5000))
        os.chmod(self.tmp, 0o755)
        os.chmod(path, 0o644)
        d = self.device()
        port = os.path.realpath(d.link)
        os.chown(port, -1, grp.getgrnam("dialout").gr_gid)  # as udev leaves a USB adapter
        os.chmod(port, 0o660)
        p = subprocess.run(["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups", PROGRAM,
                            "--image", path, port], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=30)
        self.assertEqual(p.returncode, 3, p)
        self.assertIn("%s: permission denied: add the user to the dialout group (sudo usermod -aG dialout" % port,
                      p.stdout)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to play another user")
    def test_a_port_it_cannot_open_says_what_to_do_and_shows_only_its_failure(self):
        """As a user without root meets each refusal: exit 3, the exact line, and on standard error only
        that failure (no 0/0 blocks line before it). The advice follows the permissions, not the owner:
        a group that may only write (a terminal's tty) is never named; a busy port names its holder."""
        as_nobody = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]
        os.chmod(self.tmp, 0o755)
        after_denied = "which only root may read and write; a USB adapter can be given to the dialout group by a " \
                       "udev rule (man firmware-update)"
        cases = [
            ("a terminal's group may only write", 0o620, "tty", False,
             "permission denied: it is crw--w---- root:tty, " + after_denied),
            ("the group may only read", 0o640, "dialout", False,
             "permission denied: it is crw-r----- root:dialout, " + after_denied),
            ("the group may read and write", 0o660, "dialout", False,
             "permission denied: add the user to the dialout group (sudo usermod -aG dialout $USER) and log in again"),
            ("held open exclusively by another program", 0o666, "tty", True,
             "busy: another program holds it open exclusively: sleep (pid {pid})"),
            ("not there", None, None, False, "no such port"),
        ]
        for name, mode, group, held, says in cases:
            with self.subTest(name):
                master, slave = os.openpty()
                holder = None
                try:
                    port = os.ttyname(slave) if mode is not None else os.path.join(self.tmp, "no-such-port")
                    if mode is not None:
                        os.chown(port, 0, grp.getgrnam(group).gr_gid)
                        os.chmod(port, mode)
                    if held:
                        fcntl.ioctl(slave, termios.TIOCEXCL)
                        holder = subprocess.Popen(as_nobody + ["sleep", "60"], stdin=slave)
                        wait_for(lambda: read_text("/proc/%d/comm" % holder.pid) == "sleep\n", 10, "sleep")
                        says = says.format(pid=holder.pid)
                    p = subprocess.run(as_nobody + [PROGRAM, port], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True, timeout=30)
                finally:
                    if holder:
                        holder.kill()
                        holder.wait()
                    os.close(slave)
                    os.close(master)
                self.assertEqual(p.returncode, 3, p)
                self.assertEqual(p.stdout, "%s: %s\n" % (port, says), p)
                self.assertEqual(p.stderr.splitlines()[1:], ["%s  %s" % (port, says)], p)

    def start_and_wait_for_blocks(self, d, blocks, *options):
        """firmware-update on `d` in a session of its own, returned once its trace on standard
        output showed `blocks` acknowledged blocks; and the trace read so far."""
        path = self.file("app.bin", application(30000))
        p = subprocess.Popen([PROGRAM, "--image", path, "--trace"] + list(options) + [d.link], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
        seen = ""
        while seen.count("- OK\n") < blocks:
            line = p.stdout.readline()
            if not line:
                p.kill()
                self.fail("the trace ended early:\n" + seen + p.communicate()[1])
            seen += line
        return p, seen

    def test_a_signal_closes_the_port_and_says_where_it_stopped(self):
        # Ctrl-C reaches the whole foreground group; SIGTERM comes from a service manager, SIGHUP
        # from a closed terminal or ssh session: both to the command alone.
        cases = [("Ctrl-C", lambda p: os.killpg(p.pid, signal.SIGINT)),
                 ("SIGTERM", lambda p: p.send_signal(signal.SIGTERM)),
                 ("SIGHUP", lambda p: p.send_signal(signal.SIGHUP))]
        for name, send in cases:
            with self.subTest(name):
                d = self.device("--program-ms", "5", quiet=False)
                log = os.path.join(self.tmp, "trace.log")
                p, seen = self.start_and_wait_for_blocks(d, 5, "--log", log)
                try:
                    # The log is written line by line: it holds what the trace showed so far.
                    with open(log) as f:
                        self.assertGreaterEqual(f.read().count("- OK\n"), 5)
                    send(p)
                    out, err = p.communicate(timeout=20)
                finally:
                    if p.poll() is None:
                        os.killpg(p.pid, signal.SIGKILL)
                wait_for(lambda: "the tool closed the port" in d.log_so_far(), 10, "the port's closing")
                d.stop()
                self.assertEqual(p.returncode, 130, seen + out + err)
                m = re.search(r"^%s: interrupted at block (\d+) of 30 \(0x[0-9a-f]+\), \d+ bytes" % re.escape(d.link),
                              out, re.M)
                self.assertIsNotNone(m, out)
                self.assertGreaterEqual(int(m.group(1)), 6)
                self.assertIn(d.blocks(), (int(m.group(1)) - 1, int(m.group(1))))  # the one in flight may have arrived
                with open(log) as f:
                    self.assertIn("PROG ADDR %#x" % (FLASH_BASE + (int(m.group(1)) - 1) * BLOCK), f.read())

    def devsim_units(self, d):
        """devsim's list of units: number -> (outcome, flash CRC, blocks accepted)."""
        return {int(m.group(1)): (m.group(2), int(m.group(3), 16), int(m.group(4))) for m in re.finditer(
            r"^devsim: unit (\d+): (\w+), crc 0x([0-9a-f]+) over 0x[0-9a-f]+ bytes from 0x[0-9a-f]+, (\d+) blocks",
            d.report, re.M)}

    def test_continuous_ends_at_its_last_unit_even_when_its_adapter_went_away(self):
        """--units N: the port's last unit ends when its adapter goes and never comes back; the
        command ends with that unit's record rather than waiting for the adapter. With a unit
        still to go, the adapter is waited for, and the next unit is updated once it is back."""
        path = self.file("app.bin", application(5000))
        # devsim's line, the command's --units, the records (unit, outcome), the exit code
        cases = [("the last unit's adapter pulled for good", ["--replug-after-ms", "600000"], 1,
                  [(1, "adapter lost")], 1),
                 ("a unit to go: the adapter waited for", ["--replug-after-ms", "800"], 2,
                  [(1, "adapter lost"), (2, "verified")], 1)]
        for name, line, units, records, code in cases:
            with self.subTest(name):
                d = self.device("--program-ms", "5", "--swap-ms", "600", "--unplug-after-blocks", "2", *line)
                record = os.path.join(self.tmp, "units-%d.jsonl" % len(self.devices))
                run = self.run_tool("--image", path, "--continuous", "--units", str(units), "--record", record,
                                    d.link, timeout=60)
                d.stop()
                self.assertEqual(run.code, code, run)
                self.assertEqual([(r["unit"], r["outcome"]) for r in self.read_records(record)], records, run)

    def test_continuous_updates_unit_after_unit_on_three_ports(self):
        """A bench of three fixtures, four units each: one unit fails its verify and is left
        alone until taken out; one adapter is pulled mid-update and plugged back."""
        image = application(5000)
        path = self.file("app.bin", image)
        good = crc16(zero_filled(image))
        line = ["--program-ms", "5", "--swap-ms", "1500"]
        plain = self.device(*line, "--units", "4")
        failing = self.device(*line, "--units", "4", "--failing-units", "2")
        # The unit whose adapter was pulled is still in the fixture when it comes back: devsim
        # counts it once, the tool twice (adapter lost, then verified).
        pulled = self.device(*line, "--units", "3", "--unplug-after-blocks", "2", "--replug-after-ms", "800")
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.run_tool("--image", path, "--continuous", "--units", "4", "--json", "--record", record,
                            plain.link, failing.link, pulled.link, timeout=120)
        for d in self.devices:
            d.stop()
        self.assertEqual(run.code, 1, run)
        # The record holds exactly the units, each with its outcome, one whole JSON line each.
        with open(record) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual(sorted((r["port"], r["unit"], r["outcome"], r["exit_code"]) for r in records), sorted(
            [(plain.link, n, "verified", 0) for n in (1, 2, 3, 4)] +
            [(failing.link, n, "verified" if n != 2 else "verify failed", 0 if n != 2 else 1) for n in (1, 2, 3, 4)] +
            [(pulled.link, n, "verified" if n != 1 else "adapter lost", 0 if n != 1 else 1) for n in (1, 2, 3, 4)]))
        lines = [json.loads(t) for t in run.out.splitlines()]
        units = {d.link: [(u["unit"], u["outcome"]) for u in lines if u["port"] == d.link and "unit" in u]
                 for d in self.devices}
        v = "verified"
        self.assertEqual(units[plain.link], [(1, v), (2, v), (3, v), (4, v)], run)
        self.assertEqual(units[failing.link], [(1, v), (2, "verify failed"), (3, v), (4, v)], run)
        self.assertEqual(units[pulled.link], [(1, "adapter lost"), (2, v), (3, v), (4, v)], run)
        lost = next(u for u in lines if u["port"] == pulled.link and u.get("unit") == 1)
        self.assertRegex(lost["message"], r"^adapter lost at block 2 of 5 \(0x8004400\)$")
        self.assertEqual(lost["exit_code"], 1)
        totals = [(u["port"], u["units"], u["verified"], u["failed"]) for u in lines if "units" in u]
        self.assertEqual(totals, [(plain.link, 4, 4, 0), (failing.link, 4, 3, 1), (pulled.link, 4, 3, 1)], run)
        # What the devices saw: every verified unit holds the image; the failed one got its
        # five blocks once, was never updated again, and its CRC is the one reported.
        seen = {d.link: self.devsim_units(d) for d in self.devices}
        self.assertEqual(seen[plain.link], {n: (v, good, 5) for n in (1, 2, 3, 4)}, plain.report)
        self.assertEqual(seen[failing.link][2][0::2], ("failed", 5), failing.report)
        failed = next(u for u in lines if u["port"] == failing.link and u.get("unit") == 2)
        self.assertEqual(failed["device_crc"], "0x%04x" % seen[failing.link][2][1])
        self.assertNotEqual(seen[failing.link][2][1], good)
        self.assertEqual({n: seen[failing.link][n] for n in (1, 3, 4)}, {n: (v, good, 5) for n in (1, 3, 4)})
        # Two blocks before the adapter went, the whole image again once it was back.
        self.assertEqual(seen[pulled.link], {1: (v, good, 7), 2: (v, good, 5), 3: (v, good, 5)}, pulled.report)
        for d in self.devices:
            self.assertEqual(d.flash, zero_filled(image), d.link)

    def test_continuous_tells_one_unit_from_the_next_by_its_flash(self):
        """Each row plays a bench's case with devsim: every unit that came in has exactly one
        record, with the outcome devsim saw, and none got the image twice."""
        image = application(5000)
        path = self.file("app.bin", image)
        good = crc16(zero_filled(image))
        v, rv, vf, i = "verified", "verified, reset unconfirmed", "verify failed", "interrupted"
        # devsim's options beside --program-ms 5 and --units 3, the tool's extra options, the
        # records (outcome, message) of units 1 to 3 and what devsim saw of each (outcome, blocks)
        cases = [
            ("a lost reset acknowledgement, the next unit in 0.2 s later",
             ["--swap-ms", "200", "--lose-reset-ack-of-unit", "1"], [],
             [(rv, "verified; reset unconfirmed: another unit answered after the reset"), (v, v), (v, v)],
             [("verified", 5), ("verified", 5), ("verified", 5)]),
            ("a lost reset acknowledgement, the unit silent until the next is in",
             ["--swap-ms", "1500", "--lose-reset-ack-of-unit", "2"], [],
             [(v, v), (rv, "verified; reset unconfirmed: the unit was silent after its reset"), (v, v)],
             [("verified", 5), ("verified", 5), ("verified", 5)]),
            ("a unit pulled at block 3, the next in 1 s later",
             ["--swap-ms", "200", "--pull-unit", "1", "--pull-at-blocks", "3", "--pull-next-ms", "1000"],
             ["--retries", "1"],
             [(i, "interrupted at block 3 of 5 (0x8004800): another unit answered"), (v, v), (v, v)],
             [("interrupted", 3), ("verified", 5), ("verified", 5)]),
            ("a swap of 0.2 s", ["--swap-ms", "200"], [], [(v, v)] * 3, [("verified", 5)] * 3),
            ("a unit that answers its CRC check but takes no block after its second",
             ["--swap-ms", "6000", "--stuck-unit", "1", "--stuck-at-blocks", "2"], [],
             [(i, "interrupted: no progress for 18 s at block 3 of 5 (0x8004800), though the unit answers"), (v, v),
              (v, v)], [("interrupted", 2), ("verified", 5), ("verified", 5)]),
            ("a failed unit that bounces for 0.3 s",
             ["--swap-ms", "1500", "--failing-units", "1", "--failed-bounce-ms", "300"], [],
             [(vf, vf), (v, v), (v, v)], [("failed", 5), ("verified", 5), ("verified", 5)]),
            ("a failed unit silent for 0.8 s, longer than a unit takes to leave",
             ["--swap-ms", "2000", "--failing-units", "2", "--failed-bounce-ms", "800"], [],
             [(v, v), (vf, vf), (v, v)], [("verified", 5), ("failed", 5), ("verified", 5)]),
            ("a failed unit whose adapter drops for 0.3 s",
             ["--swap-ms", "1500", "--failing-units", "1", "--unplug-when-failed", "--replug-after-ms", "300"], [],
             [(vf, vf), (v, v), (v, v)], [("failed", 5), ("verified", 5), ("verified", 5)]),
            ("a stray byte 2 ms ahead of each answer", ["--swap-ms", "200", "--stray-before-ms", "2"], [],
             [(v, v)] * 3, [("verified", 5)] * 3),
            ("a stray byte 10 ms ahead of each answer", ["--swap-ms", "200", "--stray-before-ms", "10"], [],
             [(v, v)] * 3, [("verified", 5)] * 3),
            ("a stray byte 40 ms ahead of each answer, the probe's too",
             ["--swap-ms", "200", "--stray-before-ms", "40", "--stray-before-probe"], [],
             [(v, v)] * 3, [("verified", 5)] * 3),
        ]
        for name, line, options, records, units in cases:
            with self.subTest(name):
                d = self.device("--program-ms", "5", "--units", "3", *line)
                record = os.path.join(self.tmp, "units-%d.jsonl" % len(self.devices))
                run = self.run_tool("--image", path, "--continuous", "--units", "3", "--json", "--record", record,
                                    *options, d.link, timeout=120)
                d.stop()
                self.assertEqual([(r["unit"], r["outcome"], r["message"]) for r in self.read_records(record)],
                                 [(n + 1, o, m) for n, (o, m) in enumerate(records)], run)
                seen = self.devsim_units(d)
                self.assertEqual({n: (u[0], u[2]) for n, u in seen.items()},
                                 {n + 1: u for n, u in enumerate(units)}, d.report)
                self.assertIn("rewrites 0,", d.report)  # no block went twice to one unit
                # The device CRC recorded is the one the unit holds.
                for r in self.read_records(record):
                    if r["device_crc"] is not None:
                        self.assertEqual(r["device_crc"], "0x%04x" % seen[r["unit"]][1], r)
                    if r["outcome"] in (v, rv):
                        self.assertEqual(seen[r["unit"]][1], good, d.report)
                self.assertEqual(run.code, max({v: 0, rv: 5, vf: 1, i: 1}[o] for o, _ in records), run)

    def test_continuous_pauses_a_port_whose_record_cannot_be_written(self):
        """No unit is updated without its record: while unit 1's record cannot be written (its
        folder gone, as a pulled USB stick), the port starts no unit; once it can, it goes on."""
        d = self.device("--program-ms", "5", "--swap-ms", "1000", "--units", "2", quiet=False)
        path = self.file("app.bin", application(5000))
        folder = os.path.join(self.tmp, "stick")
        os.mkdir(folder)
        record = os.path.join(folder, "units.jsonl")
        p = subprocess.Popen([PROGRAM, "--image", path, "--continuous", "--units", "2", "--trace", "--record",
                              record, d.link], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        out, err = [], []
        for stream, lines in ((p.stdout, out), (p.stderr, err)):
            threading.Thread(target=lambda s=stream, l=lines: l.extend(iter(s.readline, "")), daemon=True).start()
        try:
            # Unit 1 is being updated: the stick is pulled.
            wait_for(lambda: any(line.startswith("PROG ADDR") for line in out), 30, "unit 1's first block")
            os.rename(folder, folder + ".out")
            wait_for(lambda: any("no unit starts on this port until it is written" in e for e in err), 30,
                     "the pause")
            # The next unit is in the fixture and answers: a port that did not pause would send it
            # a block within a probe cycle (0.1 s) of finding it, and it probes at least every 1 s.
            wait_for(lambda: "unit 2 put in" in d.log_so_far(), 30, "the next unit")
            self.assert_holds(lambda: sum(line.startswith("PROG ADDR") for line in out) == 5, 2,
                              "no block while the record is unwritten")
            blocks_while_paused = sum(line.startswith("PROG ADDR") for line in out)
            os.rename(folder + ".out", folder)
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        d.stop()
        p.stdout.close()
        p.stderr.close()
        trace = "".join(out)
        self.assertEqual(p.returncode, 0, trace + "".join(err))
        self.assertEqual(blocks_while_paused, 5, trace)  # unit 1's five blocks, none of unit 2's
        with open(record) as f:
            self.assertEqual([(r["unit"], r["outcome"]) for r in map(json.loads, f)], [(1, "verified"), (2, "verified")])
        self.assertEqual(trace.count("PROG ADDR"), 10, trace)

    def test_continuous_records_only_the_unit_a_killed_port_process_was_updating(self):
        """A port's process killed with SIGKILL: the unit it was updating gets its line and record
        (interrupted, exit 6, no device CRC); killed between units, there is no unit to record,
        and the port's end is said on standard error and in its summary."""
        image = application(15000)
        path = self.file("app.bin", image)
        good = "0x%04x" % crc16(zero_filled(image))
        died = "the port's process ended by signal 9 (Killed)"

        # devsim's swap, when to kill (trace so far, record file), the records (unit, outcome, exit
        # code, device CRC), the port's summary (units, verified, failed), what standard error
        # says, devsim's units
        cases = [
            ("during the swap after unit 1", "600000", lambda err, record: read_text(record).count("}\n") >= 1,
             [(1, "verified", 0, good)], (1, 1, 0), "%s; no unit was in progress" % died, {1: "verified"}),
            ("mid-update of unit 2", "1000", lambda err, record: "".join(err).count("- OK\n") >= 17,
             [(1, "verified", 0, good), (2, "interrupted", 6, None)], (2, 1, 1), "%s during unit 2" % died,
             {1: "verified", 2: "interrupted"}),
        ]
        for name, swap_ms, kill_when, records, counts, says, units in cases:
            with self.subTest(name):
                d = self.device("--program-ms", "5", "--swap-ms", swap_ms)
                record = os.path.join(self.tmp, "units-%d.jsonl" % len(self.devices))
                p = subprocess.Popen([PROGRAM, "--image", path, "--continuous", "--json", "--trace", "--record", record,
                                      d.link], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)
                out, err, readers = self.read_both(p)
                try:
                    children = []
                    wait_for(lambda: children.extend(read_text("/proc/%d/task/%d/children" % (p.pid, p.pid)).split())
                             or children, 10, "the port's process")
                    wait_for(lambda: kill_when(err, record), 60, "the moment to kill")
                    os.kill(int(children[0]), signal.SIGKILL)
                    p.wait(30)
                finally:
                    if p.poll() is None:
                        os.killpg(p.pid, signal.SIGKILL)
                        p.wait()
                out, err = self.joined(p, out, err, readers)
                d.stop()
                self.assertEqual(p.returncode, 6, out + err)
                self.assertEqual([(r["unit"], r["outcome"], r["exit_code"], r["device_crc"])
                                  for r in self.read_records(record)], records, err)
                lines = [json.loads(line) for line in out.splitlines()]
                self.assertEqual([(u["unit"], u["outcome"], u["exit_code"], u["device_crc"]) for u in lines
                                  if "unit" in u], records, out)
                port = lines[-1]
                self.assertEqual((port["units"], port["verified"], port["failed"], port["exit_code"], port["message"]),
                                 counts + (6, died), out)
                self.assertIn("firmware-update: %s: %s\n" % (d.link, says), err)
                self.assertEqual({n: u[0] for n, u in self.devsim_units(d).items() if n in units}, units, d.report)

    def test_continuous_reports_a_unit_that_stops_answering_mid_update_as_interrupted(self):
        d = self.device("--deaf-after-blocks", "2")  # taken out after its second block
        path = self.file("app.bin", application(5000))
        run = self.run_tool("--image", path, "--continuous", "--units", "1", "--stall", "1", "--json", d.link)
        d.stop()
        self.assertEqual(run.code, 1, run)
        unit, port = [json.loads(t) for t in run.out.splitlines()]
        self.assertEqual((unit["unit"], unit["outcome"], unit["exit_code"], unit["bytes"]), (1, "interrupted", 1, 2048))
        self.assertEqual(unit["message"], "interrupted: the unit stopped answering at block 3 of 5 (0x8004800)")
        self.assertEqual((port["units"], port["verified"], port["failed"]), (1, 0, 1))

    def test_continuous_ctrl_c_once_finishes_the_unit_and_twice_stops_it(self):
        # A SIGTERM to the whole group (timeout, pkill, a service manager) reaches each port's
        # process too: it finishes its unit, as the command asks.
        cases = [("once", signal.SIGINT, 1, 0, "verified", "verified"),
                 ("twice", signal.SIGINT, 2, 130, r"interrupted at block \d+ of 59 \(0x[0-9a-f]+\)", "interrupted"),
                 ("SIGTERM to the whole group", signal.SIGTERM, 1, 0, "verified", "verified")]
        for name, stop, presses, code, says, device_says in cases:
            with self.subTest(name):
                d = self.device("--program-ms", "5", "--swap-ms", "1500")
                path = self.file("app.bin", application(60000))
                p = subprocess.Popen([PROGRAM, "--image", path, "--continuous", "--trace", d.link],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
                err = []
                reader = threading.Thread(target=lambda: err.extend(iter(p.stderr.readline, "")), daemon=True)
                reader.start()
                try:
                    seen = ""
                    while seen.count("- OK\n") < 3:
                        line = p.stdout.readline()
                        self.assertTrue(line, seen + "".join(err))
                        seen += line
                    os.killpg(p.pid, stop)
                    wait_for(lambda: any("finishing: press Ctrl-C again to stop now" in e for e in err), 20,
                             "the finishing line")
                    if presses == 2:
                        os.killpg(p.pid, stop)
                    out = seen + p.stdout.read()
                    p.wait(30)
                    reader.join(10)
                finally:
                    if p.poll() is None:
                        os.killpg(p.pid, signal.SIGKILL)
                        p.wait(10)
                    p.stdout.close()
                    p.stderr.close()
                d.stop()
                self.assertEqual(p.returncode, code, out + "".join(err))
                self.assertRegex(out, r"(?m)^%s: unit 1: %s, " % (re.escape(d.link), says))
                self.assertRegex(out, r"(?m)^%s: 1 unit: %d verified, %d failed$" % (
                    re.escape(d.link), presses == 1, presses == 2))
                self.assertEqual(self.devsim_units(d)[1][0], device_says, d.report)
                self.devices.remove(d)

    def test_a_port_is_let_go_when_a_process_dies(self):
        """The command killed: its port's process puts the port back at once, and the next run
        gets it. A port's process killed: the command says so, with its own exit code."""
        def port_process(p):
            children = []
            wait_for(lambda: children.extend(open("/proc/%d/task/%d/children" % (p.pid, p.pid)).read().split())
                     or children, 10, "the port's process")
            return int(children[0])
        path = self.file("app.bin", application(5000))
        cases = [("the command", lambda p: p.pid, None),
                 ("the port's process", lambda p: child, 6)]
        for name, victim, code in cases:
            with self.subTest(name):
                d = self.device("--plug-in-delay", "3600000", quiet=False)
                p = subprocess.Popen([PROGRAM, "--image", path, "--json", "--trace", d.link], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)
                child = port_process(p)
                try:
                    # The second probe: the port's process has settled into probing, with nothing
                    # more to report up its pipe.
                    probes = 0
                    while probes < 2:
                        line = p.stderr.readline()
                        self.assertTrue(line, "the trace ended early")
                        probes += line == "CONTACTING...\n"
                    os.kill(victim(p), signal.SIGKILL)
                    out, err = p.communicate(timeout=20)
                    wait_for(lambda: "the tool closed the port" in d.log_so_far(), 10, "the port's closing")
                finally:
                    if p.poll() is None:
                        os.killpg(p.pid, signal.SIGKILL)
                    try:  # a port's process left behind by a failure
                        with open("/proc/%d/cmdline" % child, "rb") as f:
                            if f.read().startswith(PROGRAM.encode()):
                                os.kill(child, signal.SIGKILL)
                    except (FileNotFoundError, ProcessLookupError):
                        pass
                if code is None:
                    self.assertEqual(p.returncode, -signal.SIGKILL)
                    again = self.run_tool("--image", path, "--wait", "0.5", d.link)
                    self.assertEqual(again.code, 4, again)  # not 3, "busy"
                else:
                    self.assertEqual(p.returncode, code, out + err)
                    s = json.loads(out)
                    self.assertEqual((s["outcome"], s["exit_code"], s["attempts"]), ("port process ended", 6, 1), out)
                    self.assertEqual(s["message"], "the port's process ended by signal 9 (Killed)")
                d.stop()

    def test_puts_the_port_back_as_it_found_it(self):
        def canonical_9600(a):
            a[4] = a[5] = termios.B9600
            a[3] |= termios.ICANON | termios.ECHO

        def left_by_a_killed_run(a):  # raw at 115200 8E1, of which the pty kept all but the parity
            a[0], a[1], a[3] = 0, 0, 0
            a[2] = a[2] & ~termios.CSIZE | termios.CS8 | termios.PARENB | termios.CLOCAL | termios.CREAD
            a[4] = a[5] = termios.B115200
            a[6][termios.VMIN], a[6][termios.VTIME] = 0, 0

        def kill_the_port_process(slave, found):
            p = subprocess.Popen([PROGRAM, "--image", self.file("app.bin", application(5000)), "--wait", "30",
                                  os.ttyname(slave)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                 start_new_session=True)
            try:
                wait_for(lambda: termios.tcgetattr(slave) != found, 10, "the port's opening")
                children = read_text("/proc/%d/task/%d/children" % (p.pid, p.pid)).split()
                os.kill(int(children[0]), signal.SIGKILL)
                p.wait(20)
            finally:
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
                p.stderr.close()
            return p.returncode

        def time_limit(slave, found):
            run = self.run_tool("--image", self.file("app.bin", application(5000)), "--wait", "0.5", os.ttyname(slave))
            return run.code

        # how the port was found, how the run ends, its exit code
        for name, settings, end, code in [("9600, canonical", canonical_9600, time_limit, 4),
                                          ("left in 8E1", left_by_a_killed_run, time_limit, 4),
                                          ("9600, canonical, the port's process killed", canonical_9600,
                                           kill_the_port_process, 6)]:
            with self.subTest(name):
                master, slave = os.openpty()
                try:
                    found = termios.tcgetattr(slave)
                    settings(found)
                    termios.tcsetattr(slave, termios.TCSANOW, found)
                    found = termios.tcgetattr(slave)
                    self.assertEqual(end(slave, found), code)
                    self.assertEqual(termios.tcgetattr(slave), found)
                finally:
                    os.close(slave)
                    os.close(master)

    def test_refuses_arguments_that_clash_before_opening_anything(self):
        image = application(5000)
        d = self.device(quiet=False)
        same = self.file("same.bin", image)
        new_file = os.path.join(self.tmp, "new.jsonl")
        new_file_too = os.path.join(self.tmp, ".", "new.jsonl")
        missing = os.path.join(self.tmp, "no-such-port")
        cases = [
            ("the log is the image", ["--log", same, "--image", same, d.link],
             "the log %s is the image %s" % (same, same)),
            ("the log is the port", ["--log", d.link, d.link], "the log %s is the port %s" % (d.link, d.link)),
            ("the record is the image", ["--record", same, "--image", same, d.link],
             "the record %s is the image %s" % (same, same)),
            ("the record is the port", ["--record", d.link, d.link], "the record %s is the port %s" % (d.link, d.link)),
            ("the record is the log", ["--record", same, "--log", same, d.link],
             "the record %s is the log %s" % (same, same)),
            ("the record is the log, neither made yet", ["--record", new_file, "--log", new_file_too, d.link],
             "the record %s is the log %s" % (new_file, new_file_too)),
            ("the same port twice", [d.link, d.link], "%s and %s are the same port" % (d.link, d.link)),
            ("a port that is not there, twice", [missing, missing], "%s and %s are the same port" % (missing, missing)),
            ("a link and its target", [d.link, os.path.realpath(d.link)],
             "%s and %s are the same port" % (d.link, os.path.realpath(d.link))),
        ]
        for name, args, says in cases:
            with self.subTest(name):
                run = self.run_tool(*args)
                self.assertEqual(run.code, 2, run)
                self.assertTrue(run.err.startswith("firmware-update: " + says), run)
                with open(same, "rb") as f:
                    self.assertEqual(f.read(), image)
                self.assertFalse(os.path.exists(new_file))
        d.stop()
        self.assertNotIn("the tool opened the port", d.log)

    def test_says_when_its_output_cannot_be_written(self):
        """An unwritable summary, trace or log: one line on standard error, exit 7, and the
        device updated all the same. A closed standard output: refused, nothing sent."""
        image = application(5000)
        path = self.file("app.bin", image)

        def broken_pipe():
            r, w = os.pipe()
            os.close(r)
            return w
        cases = [
            ("--json on a full disk", ["--json"], lambda: os.open("/dev/full", os.O_WRONLY), 7,
             "cannot write the summary on standard output: No space left on device"),
            ("--log on a full disk", ["--log", "/dev/full"], None, 7,
             "cannot write the log /dev/full: No space left on device"),
            ("--trace into a broken pipe", ["--trace"], broken_pipe, 7,
             "cannot write the trace on standard output: Broken pipe"),
            ("--continuous, its units' lines into a broken pipe", ["--continuous", "--units", "1"], broken_pipe, 7,
             "cannot write the summary on standard output: Broken pipe"),
            ("standard output closed", [], "closed", 2, "standard output is closed"),
        ]
        for name, options, stdout, code, says in cases:
            with self.subTest(name):
                d = self.device()
                fd = stdout() if callable(stdout) else None
                args = [PROGRAM, "--image", path] + options + [d.link]
                if stdout == "closed":
                    p = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh"] + args, stderr=subprocess.PIPE, text=True,
                                       timeout=60)
                else:
                    p = subprocess.run(args, stdout=fd if fd is not None else subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, text=True, timeout=60)
                if fd is not None:
                    os.close(fd)
                d.stop()
                self.assertEqual(p.returncode, code, p)
                self.assertIn("firmware-update: " + says, p.stderr)
                self.assertLessEqual(p.stderr.count("standard output"), 1, p.stderr)  # said once
                self.assertEqual(d.flash, zero_filled(image) if code == 7 else b"")

    def test_help_version_and_list_say_when_their_output_cannot_be_written(self):
        listed = self.run_tool("--list")
        for option in ("--help", "--version", "--list"):
            with self.subTest(option):
                if option == "--list" and not listed.out:
                    self.skipTest("no serial port here for --list to print")
                with open("/dev/full", "w") as full:
                    p = subprocess.run([PROGRAM, option], stdout=full, stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual((p.returncode, p.stderr),
                                 (7, "firmware-update: cannot write on standard output: No space left on device\n"))

    def read_records(self, path):
        """Every line of the record file, parsed: a line that is not whole JSON fails the test."""
        with open(path) as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"), text)
        return [json.loads(line) for line in text.splitlines()]

    def test_records_each_port_that_ended_with_its_outcome(self):
        image = application(5000)
        path = self.file("app.bin", image)
        sent = zero_filled(image)
        ok, stuck = self.device(), self.device("--stuck-offset", "3000")
        missing = os.path.join(self.tmp, "no-such-port")
        record = os.path.join(self.tmp, "units.jsonl")
        run = self.run_tool("--image", path, "--record", record, ok.link, stuck.link, missing)
        for d in (ok, stuck):
            d.stop()
        self.assertEqual(run.code, 3, run)
        version = self.run_tool("--version").out.split()[1]
        rows = {r["port"]: r for r in self.read_records(record)}
        self.assertEqual(sorted(rows), sorted([ok.link, stuck.link, missing]), run)
        # port, outcome, exit code, message, bytes, the device's CRC
        cases = [(ok.link, "verified", 0, "verified", len(sent), "0x%04x" % crc16(sent)),
                 (stuck.link, "verify failed", 1, "verify failed", len(sent), "0x%04x" % stuck.crc()),
                 (missing, "port error", 3, "no such port", 0, None)]
        for port, outcome, code, message, sent_bytes, device_crc in cases:
            with self.subTest(outcome):
                r = rows[port]
                self.assertEqual((r["outcome"], r["exit_code"], r["message"], r["bytes"], r["device_crc"]),
                                 (outcome, code, message, sent_bytes, device_crc), r)
                self.assertEqual((r["schema"], r["host"], r["tool_version"], r["unit"], r["attempts"]),
                                 (1, socket.gethostname(), version, 1, 1), r)
                self.assertEqual((r["image"], r["image_bytes"], r["image_sha256"], r["image_crc"]),
                                 (path, len(sent), hashlib.sha256(sent).hexdigest(), "0x%04x" % crc16(sent)), r)
                self.assertRegex(r["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                # A pseudo-terminal has no USB adapter behind it.
                self.assertEqual([r[k] for k in ("port_by_id", "usb_vendor", "usb_product", "usb_serial")], [None] * 4)
                if code == 3:
                    self.assertEqual((r["seconds"], r["bytes_per_second"]), (None, None), r)
                else:
                    self.assertGreater(r["seconds"], 0, r)
                    self.assertAlmostEqual(r["bytes_per_second"], sent_bytes / r["seconds"], delta=2)
        self.assertNotEqual(rows[stuck.link]["device_crc"], rows[ok.link]["device_crc"])

    def test_a_stop_while_another_process_holds_the_record_lock_still_writes_the_record(self):
        """Ctrl-C while the record waits for the lock another program holds (a bench's other
        firmware-update): the record lands in the file once the lock is free; it neither goes to
        standard error nor pauses the port."""
        path = self.file("app.bin", application(5000))
        holder = ("import fcntl, sys\nf = open(sys.argv[1], 'a')\nfcntl.flock(f, fcntl.LOCK_EX)\n"
                  "print('locked', flush=True)\nsys.stdin.readline()\n")

        lock_waiter = record_lock_waiter

        def signal_taken(pid, number):
            pending = re.findall(r"^(?:SigPnd|ShdPnd):\s*([0-9a-f]+)$", read_text("/proc/%d/status" % pid), re.M)
            return all(not int(mask, 16) >> (number - 1) & 1 for mask in pending)
        # the tool's options, who waits for the lock and takes the stop, the exit code
        cases = [("one update: its port's process writes the record", [], signal.SIGINT, None, 130),
                 ("--continuous: the port's process writes it, told to finish", ["--continuous", "--units", "1"],
                  signal.SIGUSR1, "finishing: press Ctrl-C again to stop now", 0)]
        for name, options, taken, told, code in cases:
            with self.subTest(name):
                # The unit answers 3 s after the port opens: the lock is held before its record is
                # due, however slowly the holder starts on a loaded machine.
                d = self.device("--program-ms", "5", "--plug-in-delay", "3000")
                record = os.path.join(self.tmp, "units-%d.jsonl" % len(self.devices))
                p = subprocess.Popen([PROGRAM, "--image", path, "--trace", "--record", record] + options + [d.link],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
                out, err, readers = self.read_both(p)
                lock = None
                try:
                    # Past the record's first opening: the ports are being updated.
                    wait_for(lambda: "CONTACTING...\n" in out, 30, "the first probe")
                    lock = subprocess.Popen([sys.executable, "-c", holder, record], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, text=True)
                    self.assertEqual(lock.stdout.readline(), "locked\n")
                    waiter = []
                    wait_for(lambda: waiter.append(lock_waiter(record)) or waiter[-1], 60, "the record's lock")
                    os.killpg(p.pid, signal.SIGINT)
                    if told:
                        wait_for(lambda: told in "".join(err), 20, told)
                    wait_for(lambda: signal_taken(waiter[-1], taken), 20, "the stop")
                    self.assertEqual(lock_waiter(record), waiter[-1])  # still waiting for the lock
                    lock.stdin.write("\n")
                    lock.stdin.flush()
                    lock.wait(10)
                    p.wait(30)
                finally:
                    if lock and lock.poll() is None:
                        lock.kill()
                    if lock:
                        lock.wait()
                        lock.stdin.close()
                        lock.stdout.close()
                    if p.poll() is None:
                        os.killpg(p.pid, signal.SIGKILL)
                        p.wait()
                out, err = self.joined(p, out, err, readers)
                d.stop()
                self.assertEqual(p.returncode, code, out + err)
                self.assertEqual([(r["port"], r["unit"], r["outcome"]) for r in self.read_records(record)],
                                 [(d.link, 1, "verified")], err)
                self.assertNotIn("record", err)
                self.assertNotIn("paused", err)

    def test_a_units_record_survives_whatever_dies(self):
        """Each row kills or stops something while a unit's record is not yet in the file: the
        record still lands there, or on standard error with exit status 7; none is lost."""
        path = self.file("app.bin", application(5000))
        holder = ("import fcntl, sys\nf = open(sys.argv[1], 'a')\nfcntl.flock(f, fcntl.LOCK_EX)\n"
                  "print('locked', flush=True)\nsys.stdin.readline()\n")

        def port_process(p):
            children = []
            wait_for(lambda: children.extend(read_text("/proc/%d/task/%d/children" % (p.pid, p.pid)).split())
                     or children, 10, "the port's process")
            return int(children[0])

        def unit_1_ended(out):
            wait_for(lambda: any(": unit 1: verified" in line for line in out), 60, "unit 1's line")

        def kill_during_lock_wait(p, out, err, record, state):
            # Another command on the bench holds the record's lock as unit 1 ends.
            state["lock"] = lock = subprocess.Popen([sys.executable, "-c", holder, record], stdin=subprocess.PIPE,
                                                    stdout=subprocess.PIPE, text=True)
            self.assertEqual(lock.stdout.readline(), "locked\n")
            unit_1_ended(out)
            ended = time.monotonic()
            worker = port_process(p)
            wait_for(lambda: record_lock_waiter(record) == worker, 20, "the port's process at the lock")
            os.kill(worker, signal.SIGKILL)
            wait_for(lambda: "during unit" in "".join(err) or "no unit was in progress" in "".join(err), 20,
                     "the port's process's end")
            time.sleep(max(0.0, 1.5 - (time.monotonic() - ended)))
            lock.stdin.write("\n")
            lock.stdin.flush()

        def pull_the_stick(record):
            os.rename(os.path.dirname(record), os.path.dirname(record) + ".out")

        def pause_a_while(p, out, err, record, state):
            pull_the_stick(record)
            wait_for(lambda: "no unit starts on this port until it is written" in "".join(err), 30, "the pause")
            time.sleep(1.5)  # the record is then written a second and more after its unit ended
            os.rename(os.path.dirname(record) + ".out", os.path.dirname(record))

        def kill_during_pause(p, out, err, record, state):
            pull_the_stick(record)
            wait_for(lambda: "no unit starts on this port until it is written" in "".join(err), 30, "the pause")
            os.kill(port_process(p), signal.SIGKILL)

        def ctrl_c_twice_during_pause(p, out, err, record, state):
            pull_the_stick(record)
            wait_for(lambda: "no unit starts on this port until it is written" in "".join(err), 30, "the pause")
            os.killpg(p.pid, signal.SIGINT)
            wait_for(lambda: "finishing" in "".join(err), 20, "the finishing line")
            os.killpg(p.pid, signal.SIGINT)

        def kill_the_command_mid_update(p, out, err, record, state):
            wait_for(lambda: "".join(out).count("- OK\n") >= 2, 30, "two blocks")
            os.kill(p.pid, signal.SIGKILL)

        continuous = ["--continuous", "--units", "2"]
        lost = "the record that was not written:\n"
        # the tool's options, devsim's, what happens, the exit code, the records in the file (unit,
        # outcome, exit code), whether standard error holds a record, whether the file's record
        # was written a second or more after its unit ended (None: not told)
        cases = [
            # The first unit answers 3 s late, so that the lock is held before its record is due.
            ("the port's process killed while its record waits for the lock", continuous,
             ["--swap-ms", "3000", "--plug-in-delay", "3000"],
             kill_during_lock_wait, 6, [(1, "verified", 0)], False, None),
            ("the record written after a pause", continuous, ["--swap-ms", "1000"],
             pause_a_while, 0, [(1, "verified", 0), (2, "verified", 0)], False, True),
            ("the port's process killed while its record cannot be written", continuous, ["--swap-ms", "3000"],
             kill_during_pause, 7, [], True, False),
            ("a second Ctrl-C while the record cannot be written", continuous, ["--swap-ms", "3000"],
             ctrl_c_twice_during_pause, 7, [], True, False),
            ("one update, the command killed mid-update", [], ["--program-ms", "20"],
             kill_the_command_mid_update, -9, [(1, "interrupted", 130)], False, False),
        ]
        for name, options, line, act, code, records, on_stderr, late in cases:
            with self.subTest(name):
                d = self.device("--program-ms", "5", *line)
                folder = os.path.join(self.tmp, "stick-%d" % len(self.devices))
                os.mkdir(folder)
                record = os.path.join(folder, "units.jsonl")
                p = subprocess.Popen([PROGRAM, "--image", path, "--trace", "--record", record] + options + [d.link],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
                out, err, readers = self.read_both(p)
                state = {}
                try:
                    wait_for(lambda: "CONTACTING...\n" in out, 30, "the first probe")
                    act(p, out, err, record, state)
                    p.wait(30)
                    # The port's process outlives a killed command only as long as its record takes.
                    wait_for(lambda: "the tool closed the port" in d.log_so_far() or not os.path.exists(record) or
                             read_text(record).count("\n") >= len(records), 20, "the record")
                finally:
                    if "lock" in state:
                        state["lock"].kill()
                        state["lock"].wait()
                        state["lock"].stdin.close()
                        state["lock"].stdout.close()
                    if p.poll() is None:
                        os.killpg(p.pid, signal.SIGKILL)
                        p.wait()
                out, err = self.joined(p, out, err, readers)
                d.stop()
                self.assertEqual(p.returncode, code, out + err)
                if os.path.exists(folder + ".out"):
                    os.rename(folder + ".out", folder)
                written = self.read_records(record) if records else []
                self.assertEqual([(r["unit"], r["outcome"], r["exit_code"]) for r in written], records, err)
                if on_stderr:
                    self.assertEqual(err.count(lost), 1, err)
                    kept = json.loads(err.split(lost)[1].splitlines()[0])
                    self.assertEqual((kept["port"], kept["unit"], kept["outcome"]), (d.link, 1, "verified"), err)
                else:
                    self.assertNotIn(lost, err)
                for r in written:
                    self.assertGreater(r["bytes"], 0, r)
                    if late and r["unit"] == 1:
                        ended = datetime.datetime.fromisoformat(r["time"].replace("Z", "+00:00"))
                        self.assertIn("written", r, err)
                        written_at = datetime.datetime.fromisoformat(r["written"].replace("Z", "+00:00"))
                        self.assertGreaterEqual((written_at - ended).total_seconds(), 1.0, r)
                    elif late is not None:
                        self.assertNotIn("written", r)

    def test_a_record_the_disk_cuts_short_leaves_no_fragment(self):
        """The disk fills up in the middle of a record (a file size limit plays it): the file is
        cut back to its last whole line, the record goes to standard error, exit status 7."""
        path = self.file("app.bin", application(5000))
        before = '{"schema": 1, "unit": 1}\n{"schema": 1, "unit": 2}\n'
        record = self.file("units.jsonl", before)
        d = self.device("--program-ms", "5")

        def room_for_100_bytes():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 100, len(before) + 100))
        p = subprocess.run([PROGRAM, "--image", path, "--record", record, d.link], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=60, preexec_fn=room_for_100_bytes)
        d.stop()
        self.assertEqual(p.returncode, 7, p)
        self.assertEqual(read_text(record), before)
        self.assertIn("only 100 of ", p.stderr)
        kept = json.loads(p.stderr.split("the record that was not written:\n")[1].splitlines()[0])
        self.assertEqual((kept["port"], kept["outcome"]), (d.link, "verified"))

    def test_processes_sharing_a_record_file_leave_every_line_whole(self):
        path = self.file("app.bin", application(5000))
        record = os.path.join(self.tmp, "units.jsonl")
        groups = [[self.device("--program-ms", "1") for _ in range(4)] for _ in range(2)]
        tools = [subprocess.Popen([PROGRAM, "--image", path, "--record", record] + [d.link for d in group],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
                 for group in groups]
        for p in tools:
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, out + err)
        rows = self.read_records(record)
        self.assertEqual(sorted(r["port"] for r in rows), sorted(d.link for g in groups for d in g))
        self.assertEqual({r["outcome"] for r in rows}, {"verified"})

    def test_a_record_waits_for_the_lock_another_process_holds(self):
        """Another writer holds the record file's flock: the command's record waits for it, and
        goes in whole once it is let go, after what the other process wrote under the lock."""
        path = self.file("app.bin", application(5000))
        record = self.file("units.jsonl", "")
        d = self.device()
        holder = open(record, "a")
        fcntl.flock(holder, fcntl.LOCK_EX)
        p = subprocess.Popen([PROGRAM, "--image", path, "--record", record, d.link], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            # The kernel's list of locks shows the command waiting on this file's lock.
            inode = ":%d " % os.stat(record).st_ino

            def waiting():
                with open("/proc/locks") as f:
                    return any(" -> FLOCK " in line and inode in line for line in f)
            wait_for(waiting, 60, "the command to wait for the record's lock")
            self.assertIsNone(p.poll())
            with open(record) as f:
                self.assertEqual(f.read(), "")
            holder.write('{"schema": 1, "from": "the other writer"}\n')
            holder.flush()
            fcntl.flock(holder, fcntl.LOCK_UN)
            out, err = p.communicate(timeout=60)
        finally:
            holder.close()
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.assertEqual(p.returncode, 0, out + err)
        rows = self.read_records(record)
        self.assertEqual(rows[0], {"schema": 1, "from": "the other writer"})
        self.assertEqual([(r["port"], r["outcome"]) for r in rows[1:]], [(d.link, "verified")])

    def test_a_killed_run_leaves_whole_records_and_the_next_starts_on_a_fresh_line(self):
        path = self.file("app.bin", application(5000))
        record = os.path.join(self.tmp, "units.jsonl")
        done, waiting = self.device(), self.device("--plug-in-delay", "3600000")
        p = subprocess.Popen([PROGRAM, "--image", path, "--record", record, done.link, waiting.link],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            def first_record():
                if not os.path.exists(record):  # made as the command starts
                    return False
                with open(record) as f:
                    return f.read().endswith("}\n")
            wait_for(first_record, 30, "the first port's record")
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate(timeout=20)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
        rows = self.read_records(record)
        self.assertEqual([(r["port"], r["outcome"]) for r in rows], [(done.link, "verified")])
        # A power cut in the middle of a record: the next run closes the torn line and writes on
        # a fresh one.
        torn = '{"schema": 1, "time": "2026-'
        with open(record, "a") as f:
            f.write(torn)
        again = self.device()
        run = self.run_tool("--image", path, "--record", record, again.link)
        self.assertEqual(run.code, 0, run)
        with open(record) as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[1:], [torn, lines[2], ""])
        self.assertEqual([json.loads(line)["port"] for line in (lines[0], lines[2])], [done.link, again.link])

    def test_refuses_a_record_that_cannot_be_written_and_reports_one_that_failed(self):
        """Refused before any port opens (exit 2); a record that fails after the update (a file
        at its size limit, as a full disk): one line, the record on standard error, exit 7."""
        image = application(5000)
        path = self.file("app.bin", image)
        folder = os.path.join(self.tmp, "folder")
        os.mkdir(folder)
        at_limit = self.file("at-limit.jsonl", '{"schema": 1}\n')
        read_only = self.file("read-only.jsonl", "")
        os.chmod(read_only, 0o444)
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(at_limit),) * 2)  # noqa: E731
        cases = [
            ("a folder", folder, None, 2, "firmware-update: cannot write the record %s: Is a directory" % folder),
            ("a device", "/dev/full", None, 2,
             "firmware-update: the record /dev/full is not a regular file: records are appended to a file"),
            ("a missing folder", os.path.join(folder, "no", "units.jsonl"), None, 2,
             "firmware-update: cannot write the record %s/no/units.jsonl: No such file or directory" % folder),
            ("a file at its size limit", at_limit, limit, 7, None),
        ]
        if os.geteuid() != 0:  # root writes a read-only file all the same
            cases.append(("a read-only file", read_only, None, 2,
                          "firmware-update: cannot write the record %s: Permission denied" % read_only))
        for name, record, preexec, code, says in cases:
            with self.subTest(name):
                d = self.device(quiet=False)
                p = subprocess.run([PROGRAM, "--image", path, "--record", record, d.link], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, timeout=60, preexec_fn=preexec)
                d.stop()
                self.assertEqual(p.returncode, code, p)
                if code == 2:
                    self.assertEqual(p.stderr, says + "\n")
                    self.assertNotIn("the tool opened the port", d.log)
                    continue
                self.assertEqual(d.flash, zero_filled(image))
                m = re.search(r"^firmware-update: %s: cannot write the record %s: File too large; the record that was "
                              r"not written:\n(.*)\n" % (re.escape(d.link), re.escape(record)), p.stderr, re.M)
                self.assertIsNotNone(m, p.stderr)
                self.assertEqual((json.loads(m.group(1))["port"], json.loads(m.group(1))["outcome"]),
                                 (d.link, "verified"))
                with open(record) as f:
                    self.assertEqual(f.read(), '{"schema": 1}\n')

    def fake_ftdi_adapter(self, port, latency_ms):
        """A sysfs tree and /dev/serial/by-id name, under a folder of their own, for an FTDI
        adapter whose tty is the pseudo-terminal behind `port`."""
        root = os.path.join(self.tmp, "sysfs-%d" % latency_ms)
        usb = os.path.join(root, "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2")
        tty_device = os.path.join(usb, "1-2:1.0/ttyUSB0")
        os.makedirs(tty_device)
        for name, value in (("idVendor", "0403"), ("idProduct", "6001"), ("serial", "A50285BI")):
            with open(os.path.join(usb, name), "w") as f:
                f.write(value + "\n")
        with open(os.path.join(tty_device, "latency_timer"), "w") as f:
            f.write("%d\n" % latency_ms)
        tty_class = os.path.join(root, "sys/class/tty", os.path.basename(os.path.realpath(port)))
        os.makedirs(tty_class)
        os.symlink(tty_device, os.path.join(tty_class, "device"))
        by_id = os.path.join(root, "dev/serial/by-id")
        os.makedirs(by_id)
        os.symlink(os.path.realpath(port), os.path.join(by_id, "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"))
        return root

    def test_names_an_ftdi_latency_timer_above_1_ms_and_records_the_adapter(self):
        path = self.file("app.bin", application(5000))
        notice = ("firmware-update: %s: the adapter's latency timer is 16 ms, which each answer may wait: set it to "
                  "1 ms with 'echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer', or for good with a "
                  "udev rule (man firmware-update)\n")
        for latency_ms, says in ((16, notice), (1, None)):
            with self.subTest(latency_ms=latency_ms):
                d = self.device()
                record = os.path.join(self.tmp, "units-%d.jsonl" % latency_ms)
                env = dict(os.environ, FIRMWARE_UPDATE_SYSFS_ROOT=self.fake_ftdi_adapter(d.link, latency_ms))
                p = subprocess.run([PROGRAM, "--image", path, "--record", record, d.link], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, timeout=60, env=env)
                self.assertEqual(p.returncode, 0, p)
                if says:
                    self.assertEqual(p.stderr.count(says % d.link), 1, p.stderr)
                else:
                    self.assertNotIn("latency", p.stderr)
                r = self.read_records(record)[0]
                self.assertEqual([r[k] for k in ("port", "port_by_id", "usb_vendor", "usb_product", "usb_serial")],
                                 [d.link, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "0403",
                                  "6001", "A50285BI"], r)

    def test_continuous_records_the_adapter_found_at_each_reopening(self):
        """The adapter pulled mid-update and another one plugged in at the same path: the units
        after it are recorded with the new adapter's serial number, not the old one's."""
        path = self.file("app.bin", application(5000))
        d = self.device("--program-ms", "5", "--swap-ms", "1000", "--units", "2", "--unplug-after-blocks", "2",
                        "--replug-after-ms", "800", quiet=False)
        root = os.path.join(self.tmp, "sysfs")
        usb = os.path.join(root, "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2")
        tty_device = os.path.join(usb, "1-2:1.0/ttyUSB0")
        os.makedirs(tty_device)
        for name, value in (("idVendor", "0403"), ("idProduct", "6001"), ("serial", "A50285BI")):
            with open(os.path.join(usb, name), "w") as f:
                f.write(value + "\n")
        # Whichever pseudo-terminal the adapter comes back as leads to the same USB device folder.
        for n in range(1024):
            os.makedirs(os.path.join(root, "sys/class/tty", str(n)))
            os.symlink(tty_device, os.path.join(root, "sys/class/tty", str(n), "device"))
        record = os.path.join(self.tmp, "units.jsonl")
        p = subprocess.Popen([PROGRAM, "--image", path, "--continuous", "--units", "2", "--record", record, d.link],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                             env=dict(os.environ, FIRMWARE_UPDATE_SYSFS_ROOT=root))
        out, err, readers = self.read_both(p)
        try:
            wait_for(lambda: "adapter pulled" in d.log_so_far(), 30, "the adapter's pull")
            with open(os.path.join(usb, "serial"), "w") as f:
                f.write("B7700000\n")  # another adapter, at the same path
            p.wait(60)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        out, err = self.joined(p, out, err, readers)
        d.stop()
        self.assertIn("adapter plugged back in", d.log)
        self.assertEqual([(r["unit"], r["outcome"], r["usb_serial"]) for r in self.read_records(record)],
                         [(1, "adapter lost", "A50285BI"), (2, "verified", "B7700000")], out + err)

    def test_json_names_ports_in_utf8_and_counts_an_attempt_at_a_port_error(self):
        image = application(5000)
        path = self.file("app.bin", image)
        d = self.device(name="pørt€")
        missing = os.path.join(self.tmp, "pørt€-missing")
        run = self.run_tool("--image", path, "--json", d.link, missing)
        d.stop()
        self.assertEqual(run.code, 3, run)
        rows = [json.loads(line) for line in run.out.splitlines()]
        self.assertEqual([(r["port"], r["outcome"], r["attempts"]) for r in rows],
                         [(d.link, "verified", 1), (missing, "port error", 1)], run)

    def test_refuses_bad_images_and_says_where(self):
        vectors = application(64)
        base = record(0, 4, b"\x08\x00")
        good = record(0x4000, 0, vectors[:16])
        end = record(0, 1, b"")
        bad_sum = good[:-2] + "%02X" % ((int(good[-2:], 16) + 1) & 0xFF)
        hex_cases = [
            ("a bad checksum", [base, bad_sum, end], 2, "checksum 0x"),
            ("a byte count the record does not hold", [base, ":10400000" + vectors[:4].hex() + "00", end], 2,
             "the byte count says 16 data bytes, the record holds 4"),
            ("a letter that is no hex digit", [base, good[:9] + "G" + good[10:], end], 2, "'G' is not a hex digit"),
            ("a line without its colon", [base[1:], good, end], 1,
             "a record should start with ':', this line starts with '0'"),
            ("an odd number of digits", [base, good + "0", end], 2, "an odd number of hex digits"),
            ("an unknown record type", [base, record(0x4000, 6, b"\x00"), end], 2, "unknown record type 0x06"),
            ("an address record of 4 bytes", [record(0, 4, b"\x08\x00\x00\x00"), good, end], 1,
             "an address record holds 2 data bytes, this one 4"),
            ("data below the flash base", [base, good, record(0x0000, 0, b"\x01"), end], 3,
             "data at 0x08000000 lies below the flash base 0x08004000"),
            ("data far beyond it", [base, good, record(0, 4, b"\x09\x00"), record(0x4000, 0, b"\x01"), end], 4,
             "data at 0x09004000..0x09004000 would make the image span more than 16 MiB"),
            ("a lowest address above the base", [base, record(0x4010, 0, vectors[:16]), end], 2,
             "the lowest address is 0x08004010, not the flash base 0x08004000"),
            ("a record repeated, byte for byte", [base, good, good, end], 3,
             "address 0x08004000 is also written by line 2"),
            ("no end-of-file record", [base, good], 2, "the file ends without an end-of-file record"),
            ("a record after the end-of-file record", [base, good, end, good], 4,
             "a record after the end-of-file record"),
            ("a record longer than any", [base, ":00400000" + "00" * 257, end], 2,
             "longer than any record (255 data bytes, 260 bytes in all, at most)"),
            ("an extended linear address after an extended segment address", [record(0, 2, b"\0\0"), base, good, end],
             2, "an extended linear address record (type 04) after the extended segment address record of line 1"),
            ("a non-zero extended segment address", [record(0, 2, b"\x04\x00"), base, good, end], 1,
             "extended segment address 0x0400 (type 02) cannot reach the flash base 0x08004000"),
            ("a byte just past the flash", [base, good, record(0, 4, b"\x08\x08"), record(0x4000, 0, b"\x01"), end], 4,
             "data at 0x08084000..0x08084000 lies past the end of the flash at 0x08084000 (512 KiB from 0x08004000)"),
        ]
        missing_port = os.path.join(self.tmp, "no-such-port")  # exit 2, not 3: the image is refused first
        for name, lines, line, says in hex_cases:
            with self.subTest(name):
                path = self.file("bad.hex", "\n".join(lines) + "\n")
                run = self.run_tool("--image", path, missing_port)
                self.assertEqual(run.code, 2, run)
                self.assertTrue(run.err.startswith("firmware-update: %s: line %d: %s" % (path, line, says)), run)
                self.assertEqual(run.out, "")
        image = application(5000)
        other_cases = [
            ("linked for 0x08000000", "bad.bin", application(5000, reset=0x08000201), [], 2,
             "reset vector 0x08000201 is outside the image"),
            ("empty", "bad.bin", b"", [], 2, "the image is empty"),
            ("linked for 0x08000000, sent anyway", "bad.bin", application(5000, reset=0x08000201),
             ["--no-image-check"], 3, "no such port"),
            ("a binary whose first byte is ':', sent unchecked", "odd.bin", b":" + image[1:], ["--no-image-check"], 3,
             "no such port"),
            ("HEX text named .bin", "app.bin", intel_hex([(FLASH_BASE, image)]), [], 2,
             "named .bin (raw binary), but the file is plainly Intel HEX text"),
            ("S-records without an end record", "bad.srec", s_records([(FLASH_BASE, image)]).rsplit("S7", 1)[0], [],
             2, "the file ends without an end record (S7, S8 or S9)"),
            ("an S-record repeated", "bad.s19",
             s_records([(FLASH_BASE, image[:32]), (FLASH_BASE + 16, image[16:32])]), [], 2,
             "line 3: address 0x08004010 is also written by line 2"),
            ("a 32-bit x86 ELF at the flash base", "x86.elf", arm_elf([(FLASH_BASE, image)], machine=3), [], 2,
             "not a 32-bit little-endian Arm ELF: it is a 32-bit little-endian x86 ELF"),
            ("a big-endian Arm ELF", "be.elf", arm_elf([(FLASH_BASE, image)], order=2), [], 2,
             "not a 32-bit little-endian Arm ELF: it is a 32-bit big-endian Arm ELF"),
            ("ELF segments writing one address twice", "twice.elf",
             arm_elf([(FLASH_BASE, image), (FLASH_BASE + 4096, image[:64])]), [], 2,
             "segment 1: address 0x08005000 is also written by segment 0"),
            # HEX text or S-records are never sent as firmware, whatever their first line.
            ("HEX text behind a byte-order mark, named .bin, sent unchecked", "bom.bin",
             b"\xef\xbb\xbf" + intel_hex([(FLASH_BASE, image)]).encode(), ["--no-image-check"], 2,
             "named .bin (raw binary), but the file is plainly Intel HEX text"),
            ("HEX text behind a comment, named .bin, sent unchecked", "commented.bin",
             "; app 1.2, built by make\n" + intel_hex([(FLASH_BASE, image)]), ["--no-image-check"], 2,
             "named .bin (raw binary), but the file is plainly Intel HEX text"),
            ("S-records behind a comment, named .bin, sent unchecked", "commented_srec.bin",
             "# app 1.2\n" + s_records([(FLASH_BASE, image)]), ["--no-image-check"], 2,
             "named .bin (raw binary), but the file is plainly S-record text"),
            ("a byte just past 512 KiB with --flash-size 1M", "far.hex",
             intel_hex([(FLASH_BASE, image), (FLASH_BASE + 0x80000, b"\x01")]), ["--flash-size", "1M"], 3,
             "no such port"),
            ("an image larger than --flash-size 4K", "app.bin", image, ["--flash-size", "4K"], 2,
             "app.bin: the image is 5000 bytes, more than the flash's 4 KiB from 0x08004000"),
            ("the built-in image larger than --flash-size 1K", None, None, ["--flash-size", "0x400"], 2,
             "bytes, more than the flash's 1 KiB from 0x08004000"),
        ]
        for name, file_name, content, options, code, says in other_cases:
            with self.subTest(name):
                image_args = ["--image", self.file(file_name, content)] if file_name else []
                run = self.run_tool(*image_args, *options, missing_port)
                self.assertEqual(run.code, code, run)
                self.assertIn(says, run.err)
        # Neither waits: a FIFO with no writer, a link that leads back to itself.
        not_files = [("fifo.hex", os.mkfifo, "not a regular file"),
                     ("loop.hex", lambda path: os.symlink(os.path.basename(path), path),
                      "Too many levels of symbolic links")]
        for name, make, says in not_files:
            with self.subTest(name):
                path = os.path.join(self.tmp, name)
                make(path)
                run = self.run_tool("--image", path, missing_port)
                self.assertEqual((run.code, run.err), (2, "firmware-update: %s: %s\n" % (path, says)), run)

    def test_updates_from_every_format_with_the_gaps_zero_filled(self):
        image = bytearray(application(15000))
        image[6000:9000] = bytes(3000)
        chunks = [(FLASH_BASE, bytes(image[:6000])), (FLASH_BASE + 9000, bytes(image[9000:]))]
        for name, content in (("app.hex", intel_hex(chunks, "\r\n")), ("firmware", intel_hex(chunks)),
                              ("app.srec", s_records(chunks)), ("app.elf", arm_elf(chunks)),
                              # The longest HEX records there are, as objcopy and srec_cat read them.
                              ("app252.hex", intel_hex(chunks, per_record=252)),
                              ("app255.hex", intel_hex(chunks, per_record=255))):
            with self.subTest(name):
                d = self.device()
                run = self.run_tool("--image", self.file(name, content), d.link)
                d.stop()
                self.assertEqual(run.code, 0, run)
                self.assertEqual(d.flash, zero_filled(bytes(image)))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make a name in /dev/serial/by-id")
    def test_lists_a_port_under_its_stable_name(self):
        d = self.device()
        by_id = "/dev/serial/by-id"
        made = [p for p in ("/dev/serial", by_id) if not os.path.isdir(p)]
        for p in made:
            os.mkdir(p)
        alias = os.path.join(by_id, "usb-Test_Adapter_cli%d-if00-port0" % os.getpid())
        os.symlink(d.link, alias)
        try:
            run = self.run_tool("--list")
        finally:
            os.unlink(alias)
            for p in reversed(made):
                os.rmdir(p)
        self.assertEqual(run.code, 0, run)
        self.assertIn("%s  %s" % (os.path.realpath(d.link), alias), run.out.splitlines())

    def test_installs_the_program_and_its_manual_and_documents_its_exit_codes(self):
        version = self.run_tool("--version")
        self.assertEqual(version.code, 0)
        self.assertRegex(version.out, r"^firmware-update \d+\.\d+\.\d+\n$")
        manual = os.path.join(PREFIX, "share", "man", "man1", "firmware-update.1")
        with open(manual) as f:
            page = f.read()
        self.assertIn('"%s"' % version.out.strip(), page.splitlines()[0])
        if shutil.which("groff"):
            lint = subprocess.run(["groff", "-man", "-ww", "-z", manual], stderr=subprocess.PIPE, text=True)
            self.assertEqual(lint.stderr, "")
        usage = self.run_tool("--help").out
        for code in (0, 1, 2, 3, 4, 5, 6, 7, 130):
            self.assertRegex(usage, r"\n  %d +\S" % code)
            self.assertRegex(page, r"\.B %d\n" % code)
        seconds = "a number of seconds from 0.001 to 1000000"
        cases = [
            ([], "no PORT given"),
            (["--wait", "soon", "/dev/null"], "--wait takes " + seconds),
            # A limit that would round to 0 ms, which means none, or beyond the largest.
            (["--wait", "0.0004", "/dev/null"], "--wait takes %s, not '0.0004'" % seconds),
            (["--timeout", "0.0004", "/dev/null"], "--timeout takes %s, not '0.0004'" % seconds),
            (["--stall", "0.0004", "/dev/null"], "--stall takes %s, not '0.0004'" % seconds),
            (["--wait", "1e9", "/dev/null"], "--wait takes %s, not '1e9'" % seconds),
            (["--retries", "-1", "/dev/null"], "--retries takes a whole number"),
            (["--flash-size", "12", "/dev/null"], "--flash-size takes whole kilobytes from 1K to 16M"),
            (["--flash-size", "1.5K", "/dev/null"], "--flash-size takes whole kilobytes from 1K to 16M"),
            (["--flash-size", "17M", "/dev/null"], "--flash-size takes whole kilobytes from 1K to 16M"),
            (["--flash-size", "lots", "/dev/null"], "--flash-size takes whole kilobytes from 1K to 16M"),
            (["--bogus", "/dev/null"], "unrecognized option '--bogus'"),  # getopt's, under the program's name
            (["--list", "/dev/null"], "--list takes no ports"),
            (["--units", "4", "/dev/null"], "--units counts the units of --continuous"),
            (["--continuous", "--units", "0", "/dev/null"], "--units takes a whole number from 1 to 1000000"),
            (["--continuous", "--wait", "3", "/dev/null"], "--wait does not go with --continuous"),
            (["--continuous", "--timeout", "3", "/dev/null"], "--timeout does not go with --continuous"),
            # The run's sender is a fork: its old option is no user's.
            (["--send-records", "x.jsonl", "--database", "DSN=a", "--follow-run"], "unrecognized option '--follow-run'"),
            (["--send-records", "x.jsonl"],
             "--send-records sends to the database of --database CONNECTION (or FIRMWARE_UPDATE_DATABASE)"),
            # A ';' inside a password splits it: the part after it is not shown.
            (["--database", "Uid=a;Pwd=Secret1;Secret2x", "/dev/null"],
             "--database takes an ODBC connection string: the part at character 19 has no '=': parts are KEY=VALUE, "
             "and a value with ';' goes in braces, as Pwd={...}\n"),
            (["--database", "DSN=" + "x" * 5000, "/dev/null"], "--database takes an ODBC connection string of at most "
             "4095 bytes"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                run = self.run_tool(*args)
                self.assertEqual(run.code, 2, run)
                self.assertTrue(run.err.startswith("firmware-update: " + says), run)
                self.assertIn("firmware-update --help", run.err)


    def devsim_unit_id(self, d):
        return bytes.fromhex(re.search(r"^devsim: unit 1: .*, id ([0-9a-f]{24})$", d.report, re.M).group(1))

    def assert_only_queries(self, d, run):
        """The unit was sent no block and no reset: a read writes nothing."""
        self.assertRegex(d.report, r"probes \d+, blocks 0, rewrites 0, queries \d+, resets 0,", run)
        self.assertNotIn("PROG ADDR", run.out + run.err, run)
        self.assertNotIn("Resetting", run.out + run.err, run)

    def test_read_gives_the_bytes_of_the_flash_and_of_the_unit_id_exactly(self):
        # Catches a wrong inverse of the CRC, a pair misplaced, the odd last byte lost, and a
        # read bound to the flash (the ID is outside it).
        flash = bytes((i * 73 + 5) & 0xFF for i in range(4096))
        d = self.device("--seed", "9", "--flash-file", self.file("flash.bin", flash))
        run = self.run_tool("--read", "0x%x:45" % (FLASH_BASE + 0x105), d.link)
        self.assertEqual(run.code, 0, run)
        lines = run.out.splitlines()
        self.assertEqual(lines[0], "%s: read 45 bytes at %#x" % (d.link, FLASH_BASE + 0x105), run)
        dumped = b"".join(bytes.fromhex(line[10:]) for line in lines[1:])
        self.assertEqual(dumped, flash[0x105:0x105 + 45], run)
        self.assertEqual(lines[1][:8], "%08x" % (FLASH_BASE + 0x105))
        run_id = self.run_tool("--json", "--read", "0x1FFF7A10:12", d.link)
        self.assertEqual(run_id.code, 0, run_id)
        s = json.loads(run_id.out)
        d.stop()
        self.assertEqual((s["port"], s["outcome"], s["address"], s["length"]), (d.link, "read", "0x1fff7a10", 12))
        self.assertEqual(bytes.fromhex(s["bytes"]), self.devsim_unit_id(d), run_id)
        self.assert_only_queries(d, run)

    def test_read_where_the_unit_does_not_answer_exits_4(self):
        # Catches a read that waits for ever, or passes off what it did not read.
        d = self.device("--no-unit-id")
        cases = (("no ID", 0x1FFF7A10, 0x1FFF7A10, 0), ("past the flash", FLASH_BASE + 0x80000 - 2, FLASH_BASE + 0x80000, 2))
        for name, address, unanswered, read in cases:
            with self.subTest(name):
                run = self.run_tool("--json", "--trace", "--read", "0x%x:8" % address, d.link)
                self.assertEqual(run.code, 4, run)
                s = json.loads(run.out)
                self.assertEqual((s["outcome"], s["bytes"]), ("time limit", None), run)
                self.assertEqual(s["message"], "no answer to a CRC query at %#x (%d of 8 bytes read): the unit does "
                                 "not answer there" % (unanswered, read), run)
        d.stop()
        self.assert_only_queries(d, run)

    def test_check_tells_a_unit_holding_the_image_a_blank_one_and_one_differing_in_two_blocks(self):
        image = zero_filled(application(20000))
        path = self.file("app.bin", image)
        changed = bytearray(image)
        for block in (3, 17):  # numbered from 1
            changed[(block - 1) * BLOCK + 100] ^= 0x5A
        holding = self.device("--flash-file", path)
        blank = self.device()
        differing = self.device("--flash-file", self.file("changed.bin", bytes(changed)))
        record = os.path.join(self.tmp, "checks.jsonl")
        run = self.run_tool("--check", "--image", path, "--json", "--trace", "--record", record,
                            holding.link, blank.link, differing.link)
        self.assertEqual(run.code, 1, run)
        results = {s["port"]: s for s in map(json.loads, run.out.splitlines())}
        expected = {holding.link: ("holds the image", 0, False, []), blank.link: ("differs", 1, True, list(range(1, 21))),
                    differing.link: ("differs", 1, False, [3, 17])}
        for port, (outcome, code, is_blank, blocks) in expected.items():
            s = results[port]
            self.assertEqual((s["outcome"], s["exit_code"], s["blank"], s["differing_blocks"], s["blocks"]),
                             (outcome, code, is_blank, blocks, 20), run)
        self.assertEqual(results[differing.link]["message"], "differs in 2 of 20 blocks: 3, 17")
        self.assertEqual(results[holding.link]["device_crc"], "0x%04x" % crc16(image))
        records = {r["port"]: r for r in self.read_records(record)}
        self.assertEqual([records[p]["outcome"] for p in (holding.link, blank.link, differing.link)],
                         ["holds the image", "differs", "differs"])
        self.assertIn("3, 17", records[differing.link]["message"])
        text = self.run_tool("--check", "--image", path, holding.link, blank.link, differing.link)
        self.assertIn("%s: holds the image\n" % holding.link, text.out)
        self.assertIn("%s: blank: all 20 blocks are erased flash\n" % blank.link, text.out)
        self.assertIn("%s: differs in 2 of 20 blocks: 3, 17\n" % differing.link, text.out)
        for d in (holding, blank, differing):
            d.stop()
            self.assert_only_queries(d, run)

    def test_refuses_bad_read_ranges(self):
        says = "--read takes ADDRESS:LENGTH"
        cases = [
            ("no length", ["--read", "0x08004000"], says),
            ("empty length", ["--read", "0x08004000:"], says),
            ("no address", ["--read", ":4"], says),
            ("not a number", ["--read", "flash:4"], says),
            ("length 0", ["--read", "0x08004000:0"], says),
            ("too long", ["--read", "0x08004000:4097"], says),
            ("negative length", ["--read", "0x08004000:-2"], says),
            ("past 32 bits", ["--read", "0xFFFFFFFF:2"], says),
            ("address too big", ["--read", "0x100000000:2"], says),
            ("trailing text", ["--read", "0x08004000:4x"], says),
            ("with --check", ["--check", "--read", "0x08004000:4"], "--read and --check are two things"),
            ("with --image", ["--image", "/dev/null", "--read", "0x08004000:4"], "--read reads the unit: it takes no --image"),
            ("with --record", ["--record", "/tmp/r.jsonl", "--read", "0x08004000:4"], "--read updates nothing to record"),
            ("with --continuous", ["--continuous", "--read", "0x08004000:4"], "--read reads one unit a port"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                run = self.run_tool(*args, "/dev/null")
                self.assertEqual(run.code, 2, run)
                self.assertTrue(run.err.startswith("firmware-update: " + message), run)
                self.assertIn("firmware-update --help", run.err)


    def test_continuous_unit_id_decides_which_unit_is_in_and_records_say_what_was_not_seen(self):
        """Each row plays a line of units with devsim, and compares its units with the records
        unit by unit: the outcome, the message, whether the identity is confirmed and (with
        --unit-id-at) the unit's ID. Without the ID a swap the bench cannot see is recorded as
        unconfirmed; with it, the ID decides."""
        path = self.file("app.bin", application(5000))
        v, vf, i = "verified", "verify failed", "interrupted"
        by_id = ["--unit-id-at", "0x1FFF7A10:12"]
        pulled_at_1 = "interrupted at block 1 of 5 (0x8004000): another unit was put in"
        unconfirmed = "verified; identity unconfirmed: a lost answer was checked by the flash alone"
        f1 = ["--program-ms", "40", "--swap-ms", "1500", "--failing-units", "2", "--late", "0.1", "--seed", "7"]
        f4 = ["--program-ms", "5", "--swap-ms", "300", "--pull-unit", "1", "--pull-at-blocks", "1"]
        f5_lost = ["--program-ms", "5", "--swap-ms", "300", "--failing-units", "1", "--lose-verify-of-unit", "1"]
        lost_in_verify = "interrupted while verifying, every block sent: another unit %s"
        # devsim's line (beside --units 3), the tool's options and units, the records (outcome,
        # message, identity, devsim's unit whose ID it carries), devsim's outcome of each unit
        cases = [
            # F1: a byte that did not take and a lost acknowledgement made "another unit" of it.
            ("a stuck byte and a late acknowledgement, with the ID", f1, by_id, 3,
             [(v, v, "confirmed", 1), (vf, vf, "confirmed", 2), (v, v, "confirmed", 3)],
             ["verified", "failed", "verified"]),
            ("a stuck byte and a late acknowledgement, without", f1, [], 3,
             [(v, None, None, None), (vf, None, None, None), (v, None, None, None)],
             ["verified", "failed", "verified"]),
            # F4: a unit pulled at block 1, the next in 0.3 s later, took its resend.
            ("pulled at block 1, the next in 0.3 s, with the ID", f4 + ["--pull-next-ms", "300"], by_id, 3,
             [(i, pulled_at_1, "confirmed", 1), (v, v, "confirmed", 2), (v, v, "confirmed", 3)],
             ["interrupted", "verified", "verified"]),
            ("pulled at block 1, the next in 0.3 s, without", f4 + ["--pull-next-ms", "300"], [], 2,
             [(v, unconfirmed, "unconfirmed", None), (v, v, "confirmed", None)],
             ["interrupted", "verified", "verified"]),
            # F3: the next unit in 5.5 s later answered the first one's query and was taken for it.
            ("pulled at block 1, the next in 5.5 s, with the ID", f4 + ["--pull-next-ms", "5500"], by_id, 3,
             [(i, pulled_at_1, "confirmed", 1), (v, v, "confirmed", 2), (v, v, "confirmed", 3)],
             ["interrupted", "verified", "verified"]),
            # F2: a unit that stays in but is silent for 7 s after block 3 ended "stopped
            # answering" and was updated again as the next unit; its ID resumes it.
            ("silent for 7 s after block 3, with the ID",
             ["--program-ms", "5", "--swap-ms", "300", "--deaf-after-blocks", "3", "--deaf-for-ms", "7000"], by_id, 3,
             [(v, v, "confirmed", 1), (v, v, "confirmed", 2), (v, v, "confirmed", 3)],
             ["verified", "verified", "verified"]),
            # Without the ID its flash, which holds the blocks written, resumes it: one record,
            # whose identity only the flash confirmed.
            ("silent for 7 s after block 3, without",
             ["--program-ms", "5", "--swap-ms", "300", "--deaf-after-blocks", "3", "--deaf-for-ms", "7000"], [], 3,
             [(v, unconfirmed, "unconfirmed", None), (v, v, "confirmed", None), (v, v, "confirmed", None)],
             ["verified", "verified", "verified"]),
            # F5: a failed unit whose flash took nothing answers as every blank unit does: the
            # next units were taken for it, the port blocked.
            ("a failed unit whose flash took nothing",
             ["--program-ms", "5", "--swap-ms", "1500", "--failing-units", "1", "--dead-flash"], [], 3,
             [(vf, vf, "confirmed", None), (v, v, "confirmed", None), (v, v, "confirmed", None)],
             ["failed", "verified", "verified"]),
            # ...and swapped quickly: only the ID tells the blank unit put in from the failed one,
            # which waited to be taken out for ever.
            ("a failed unit whose flash took nothing, swapped in 0.3 s, with the ID",
             ["--program-ms", "5", "--swap-ms", "300", "--failing-units", "1", "--dead-flash"], by_id, 3,
             [(vf, vf, "confirmed", 1), (v, v, "confirmed", 2), (v, v, "confirmed", 3)],
             ["failed", "verified", "verified"]),
            # A failed unit's verify answer lost, the unit swapped meanwhile for a blank one: the
            # blank unit's answer was recorded as the failed unit's verify, and the port stuck.
            ("a failed unit's verify answer lost and a blank unit in, with the ID", f5_lost, by_id, 3,
             [(i, lost_in_verify % "was put in", "confirmed", 1), (v, v, "confirmed", 2), (v, v, "confirmed", 3)],
             ["failed", "verified", "verified"]),
            ("a failed unit's verify answer lost and a blank unit in, without", f5_lost, [], 3,
             [(i, lost_in_verify % "answered", "confirmed", None), (v, v, "confirmed", None),
              (v, v, "confirmed", None)],
             ["failed", "verified", "verified"]),
            ("units without an ID, --unit-id-at given", ["--program-ms", "5", "--swap-ms", "300", "--no-unit-id"],
             by_id, 3, [(v, v, "confirmed", None)] * 3, ["verified"] * 3),
        ]
        for name, line, options, units, records, outcomes in cases:
            with self.subTest(name):
                d = self.device("--units", "3", *line)
                record = os.path.join(self.tmp, "units-%d.jsonl" % len(self.devices))
                run = self.run_tool("--image", path, "--continuous", "--units", str(units), "--record", record,
                                    *options, d.link, timeout=180)
                d.stop()
                got = self.read_records(record)
                self.assertEqual([r["outcome"] for r in got], [r[0] for r in records], run)
                ids = dict(re.findall(r"^devsim: unit (\d+): .*, id ([0-9a-f]+)$", d.report, re.M))
                for n, (r, (_, message, identity, unit)) in enumerate(zip(got, records)):
                    if message is not None:
                        self.assertEqual(r["message"], message, (n + 1, run))
                    if identity is not None:
                        self.assertEqual(r["identity"], identity, (n + 1, run))
                    self.assertEqual(r["unit_id"], ids[str(unit)] if unit is not None else None, (n + 1, d.report))
                self.assertEqual([u[0] for _, u in sorted(self.devsim_units(d).items())], outcomes, d.report)
                said = run.err.count("does not answer at 0x1fff7a10 (--unit-id-at)")
                self.assertEqual(said, 1 if "--no-unit-id" in line else 0, run)

    def test_refuses_bad_unit_id_ranges(self):
        cases = [
            ("no length", ["--continuous", "--unit-id-at", "0x1FFF7A10"], "--unit-id-at takes ADDRESS:LENGTH"),
            ("length 0", ["--continuous", "--unit-id-at", "0x1FFF7A10:0"], "--unit-id-at takes ADDRESS:LENGTH"),
            ("longer than 32", ["--continuous", "--unit-id-at", "0x1FFF7A10:33"], "--unit-id-at takes ADDRESS:LENGTH"),
            ("past 32 bits", ["--continuous", "--unit-id-at", "0xFFFFFFFF:2"], "--unit-id-at takes ADDRESS:LENGTH"),
            ("without --continuous", ["--unit-id-at", "0x1FFF7A10:12"], "--unit-id-at tells the units of --continuous"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                run = self.run_tool(*args, "/dev/null")
                self.assertEqual(run.code, 2, run)
                self.assertTrue(run.err.startswith("firmware-update: " + message), run)

    def test_check_continuous_checks_unit_after_unit_and_writes_none(self):
        """A QA station: --check --continuous checks each unit as it comes (one holding the
        image, a blank one, another holding it) and records each, with its ID when asked; no
        block, no reset goes out (devsim: every unit untouched, 0 blocks)."""
        image = zero_filled(application(5000))
        path = self.file("app.bin", image)
        holds, blank = "holds the image", "blank: all 5 blocks are erased flash"
        # The ID's read takes 6 queries of its own ahead of the check's 6.
        for name, options, queries in (("without the ID", [], 6), ("with the ID", ["--unit-id-at", "0x1FFF7A10:12"], 12)):
            with self.subTest(name):
                d = self.device("--units", "3", "--swap-ms", "1000", "--flash-file", path, "--blank-units", "2",
                                "--out-after-queries", str(queries))
                record = os.path.join(self.tmp, "checks-%d.jsonl" % len(self.devices))
                run = self.run_tool("--check", "--image", path, "--continuous", "--units", "3", "--record", record,
                                    "--trace", *options, d.link, timeout=120)
                d.stop()
                self.assertEqual(run.code, 1, run)
                got = self.read_records(record)
                self.assertEqual([(r["unit"], r["outcome"], r["message"]) for r in got],
                                 [(1, "holds the image", holds), (2, "differs", blank), (3, "holds the image", holds)], run)
                self.assertIn("%s: 3 units: 2 hold the image, 1 do not" % d.link, run.out)
                self.assertNotIn("PROG ADDR", run.out)
                self.assertNotIn("Resetting target", run.out)
                self.assertEqual([u[0] for _, u in sorted(self.devsim_units(d).items())], ["untouched"] * 3, d.report)
                self.assertEqual([u[2] for _, u in sorted(self.devsim_units(d).items())], [0] * 3, d.report)
                ids = dict(re.findall(r"^devsim: unit (\d+): .*, id ([0-9a-f]+)$", d.report, re.M))
                self.assertEqual([r["unit_id"] for r in got], [ids[str(n)] for n in (1, 2, 3)] if options else [None] * 3)

    # The serial field of these tests: in the zero fill after application(5000), block 5.
    SERIAL_AT = FLASH_BASE + 5004

    def serials_of(self, d):
        """devsim's units and the u32le serial each one's flash holds: number -> serial."""
        return {int(n): struct.unpack("<I", bytes.fromhex(h))[0] for n, h in re.findall(
            r"^devsim: unit (\d+): .*, serial ([0-9a-f]{8})$", d.report, re.M)}

    def test_refuses_a_serial_field_or_numbers_that_could_overwrite_code_or_repeat(self):
        """Every refusal of the serial options, before anything is sent (exit 2): the options
        themselves, then the field against the image (outside it, misaligned, in the vector
        table, over code) and a counter whose numbers are used up."""
        path = self.file("app.bin", application(5000))
        record = os.path.join(self.tmp, "serial-refusals.jsonl")
        with open(record + ".serial", "w") as f:
            f.write("next 2001\n")
        at = "%#x" % self.SERIAL_AT
        base = ["--image", path, "--record", record, "--serial-format", "u32le", "--serial-start", "1000"]
        cases = [
            ("no format", ["--serial-at", at, "--serial-start", "1", "--record", record],
             "a unit's serial needs both --serial-at ADDRESS and --serial-format FORMAT"),
            ("no address", ["--serial-format", "u32le"], "a unit's serial needs both --serial-at"),
            ("a bad format", ["--serial-at", at, "--serial-format", "u16le"], "--serial-format: the serial format is"),
            ("a template without its number", ["--serial-at", at, "--serial-format", "ascii:8:SN"],
             "--serial-format: the template 'SN' holds no %u for the number"),
            ("a bad address", base + ["--serial-at", "0x1FFFFFFFF"], "--serial-at takes a 32-bit address"),
            ("no numbers", ["--record", record, "--serial-at", at, "--serial-format", "u32le"],
             "--serial-at needs the serials to write: --serial-start N (and --serial-end M), or --serials FILE"),
            ("numbers and a list", base + ["--serial-at", at, "--serials", path],
             "--serial-at needs the serials to write"),
            ("a list and an end", ["--record", record, "--serial-at", at, "--serial-format", "u32le", "--serials", path,
                                   "--serial-end", "5"], "--serial-end bounds --serial-start's numbers"),
            ("no record file", ["--serial-at", at, "--serial-format", "u32le", "--serial-start", "1"],
             "--serial-start keeps its place beside the record file, under its lock: give --record FILE"),
            ("with --check", base + ["--serial-at", at, "--check"], "--check writes nothing: it takes no serial"),
            ("an end before the start", base + ["--serial-at", at, "--serial-end", "999"],
             "--serial-end 999 is before --serial-start 1000"),
            ("a number that does not fit", ["--image", path, "--record", record, "--serial-at", at, "--serial-format",
                                            "ascii:4", "--serial-start", "1", "--serial-end", "10000"],
             "the serial number 10000 does not fit ascii:4 (at most 9999)"),
            ("a placeholder of another length", base + ["--serial-at", at, "--serial-placeholder", "ffff"],
             "--serial-placeholder 'ffff' is 2 bytes; the field of u32le is 4"),
            ("outside the image", base + ["--serial-at", "%#x" % (FLASH_BASE + 5120)],
             "the serial field at 0x8005400 (4 bytes) lies outside the image (0x8004000 to 0x80053ff)"),
            ("misaligned", base + ["--serial-at", "%#x" % (self.SERIAL_AT + 2)],
             "the serial field at 0x800538e is not aligned for its 4-byte integer"),
            ("in the vector table", base + ["--serial-at", "%#x" % (FLASH_BASE + 4)],
             "the serial field at 0x8004004 lies inside the vector table"),
            ("over code", base + ["--serial-at", "%#x" % (FLASH_BASE + 0x400)],
             "the serial field at 0x8004400 holds"),
            ("every number used up", base + ["--serial-at", at, "--serial-end", "2000"],
             "every serial number to 2000 was handed out (%s.serial holds next 2001)" % record),
            ("a lease of no numbers", base + ["--serial-at", at, "--serial-lease", "0"],
             "--serial-lease takes how many numbers a lease holds, 1 to 1000000, not '0'"),
            ("a lease without a database", base + ["--serial-at", at, "--serial-lease", "4"],
             "--serial-lease takes its numbers from the plant database: give --database CONN"),
            ("no leased number and no database to lease more",
             base + ["--serial-at", at, "--serial-lease", "4", "--database",
                     "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=none"],
             "no serial number left in %s.serial-lease, and the plant database gives none: " % record),
            ("a lease and a list", ["--image", path, "--record", record, "--serial-at", at, "--serial-format", "ascii:8",
                                    "--serials", os.path.join(self.tmp, "leased.txt"), "--serial-lease", "4"],
             "--serial-lease leases numbers from --serial-start, not from a list"),
        ]
        listed = ["--image", path, "--record", record, "--serial-at", at, "--serial-format", "ascii:8"]
        for name, lines, message in [
                ("a list that is missing", None, "cannot read the serial list"),
                ("a serial longer than the field", ["A1", "B123456789"],
                 "line 2 of the serial list %s: 'B123456789' is longer than the field's 8 characters"),
                ("a serial twice", ["A1", "B2", "A1"], "the serial list %s holds 'A1' twice"),
                ("an empty line", ["A1", "", "B2"], "line 2 of the serial list %s: '' is empty"),
                ("a list handed out", ["A1"], "every serial of the list %s was handed out (1 lines)")]:
            list_path = os.path.join(self.tmp, "serials-%d.txt" % len(cases))
            cases.append((name, listed + ["--serials", list_path], message.replace("%s", list_path)))
            if lines is not None:
                with open(list_path, "w") as f:
                    f.write("".join(line + "\n" for line in lines))
            if name == "a list handed out":
                with open(list_path + ".next", "w") as f:
                    f.write("next 2\nlast A1\n")
        for name, args, message in cases:
            with self.subTest(name):
                run = self.run_tool(*args, "/dev/null")
                self.assertEqual(run.code, 2, run)
                self.assertTrue(run.err.startswith("firmware-update: " + message), run)
        with open(record + ".serial") as f:
            self.assertEqual(f.read(), "next 2001\n")

    def test_serials_go_to_each_unit_once_across_ports_and_commands(self):
        """Two commands on one bench sharing a record file (so its counter), one with two ports:
        9 units get 1000..1008, each once; devsim's flash of each unit holds its record's serial;
        the counter ends at 1009; a unit pulled as its field's block went out is recorded as
        "spent, unconfirmed" and its number is never handed out again."""
        path = self.file("app.bin", application(5000))
        record = os.path.join(self.tmp, "serials.jsonl")
        serial = ["--serial-at", "%#x" % self.SERIAL_AT, "--serial-format", "u32le", "--serial-start", "1000"]
        devices = [self.device("--units", "3", "--swap-ms", "300", "--program-ms", "5",
                               "--serial-at", "%#x:4" % self.SERIAL_AT) for _ in range(3)]
        pulled = self.device("--units", "2", "--swap-ms", "300", "--program-ms", "5", "--pull-unit", "1",
                             "--pull-at-blocks", "5", "--pull-next-ms", "300", "--serial-at", "%#x:4" % self.SERIAL_AT)
        commands = [[devices[0].link, devices[1].link], [devices[2].link]]
        runs = [None, None]

        def run(k):
            runs[k] = self.run_tool("--image", path, "--continuous", "--units", "3", "--record", record, *serial,
                                    *commands[k], timeout=180)
        threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in runs:
            self.assertEqual(r.code, 0, r)
        third = self.run_tool("--image", path, "--continuous", "--units", "2", "--record", record, *serial,
                              pulled.link, timeout=180)
        for d in devices + [pulled]:
            d.stop()
        records = self.read_records(record)
        by_port = {}
        for r in records:
            by_port.setdefault(r["port"], {})[r["unit"]] = r
        written = []
        for d in devices:
            flash = self.serials_of(d)
            self.assertEqual(sorted(flash), [1, 2, 3], d.report)
            for unit, number in flash.items():
                r = by_port[d.link][unit]
                self.assertEqual((r["outcome"], r["unit_serial"], r["serial"]), ("verified", str(number), "new"), r)
                written.append(number)
        self.assertEqual(sorted(written), list(range(1000, 1009)))
        self.assertEqual(third.code, 1, third)
        self.assertEqual([(r["outcome"], r["unit_serial"], r["serial"]) for _, r in sorted(by_port[pulled.link].items())],
                         [("interrupted", "1009", "spent, unconfirmed"), ("verified", "1010", "new")], third)
        self.assertEqual(self.serials_of(pulled)[2], 1010, pulled.report)
        with open(record + ".serial") as f:
            self.assertEqual(f.read(), "next 1011\n")

    def test_a_bench_whose_serials_are_used_up_pauses_and_says_why(self):
        """--serial-end reached: the next unit waits at its field's block, nothing of the field
        sent, and the port's line and standard error say why; a stop ends it without a serial."""
        path = self.file("app.bin", application(5000))
        record = os.path.join(self.tmp, "used-up.jsonl")
        d = self.device("--units", "3", "--swap-ms", "300", "--program-ms", "5", "--serial-at", "%#x:4" % self.SERIAL_AT)
        p = subprocess.Popen([PROGRAM, "--image", path, "--continuous", "--units", "3", "--record", record, "--serial-at",
                              "%#x" % self.SERIAL_AT, "--serial-format", "u32be", "--serial-start", "7",
                              "--serial-end", "8", d.link],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        err = []
        reader = threading.Thread(target=lambda: err.extend(iter(p.stderr.readline, "")), daemon=True)
        reader.start()
        try:
            wait_for(lambda: any("no serial number for the unit: every serial number to 8 was handed out" in e
                                 for e in err), 120, "the pause")
            os.killpg(p.pid, signal.SIGINT)
            wait_for(lambda: any("finishing: press Ctrl-C again" in e for e in err), 20, "the finishing line")
            os.killpg(p.pid, signal.SIGINT)
            out = p.stdout.read()
            p.wait(30)
            reader.join(10)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(10)
            p.stdout.close()
            p.stderr.close()
        d.stop()
        self.assertEqual(p.returncode, 130, out + "".join(err))
        records = self.read_records(record)
        self.assertEqual([(r["outcome"], r["unit_serial"], r["serial"]) for r in records],
                         [("verified", "7", "new"), ("verified", "8", "new"), ("interrupted", None, None)])
        units = self.devsim_units(d)
        self.assertEqual(units[3][2], 4, d.report)  # the blocks before the field's, no more

    def test_a_unit_back_for_rework_keeps_its_serial_unless_told_otherwise(self):
        """The field is read at link-up: a unit that holds a serial (unit 2, 12345) keeps it and
        its record says kept, no number taken for it; with --new-serial it gets a new one. Blank
        units get the next numbers."""
        path = self.file("app.bin", application(5000))
        cases = [("kept", [], [(1000, "new"), (12345, "kept"), (1001, "new")], "next 1002\n"),
                 ("--new-serial", ["--new-serial"], [(1000, "new"), (1001, "new"), (1002, "new")], "next 1003\n")]
        for name, options, expected, counter in cases:
            with self.subTest(name):
                record = os.path.join(self.tmp, "rework-%d.jsonl" % len(self.devices))
                d = self.device("--units", "3", "--swap-ms", "300", "--program-ms", "5", "--serial-at",
                                "%#x:4" % self.SERIAL_AT, "--rework-units", "2", "--rework-serial", "39300000")
                run = self.run_tool("--image", path, "--continuous", "--units", "3", "--record", record, "--serial-at",
                                    "%#x" % self.SERIAL_AT, "--serial-format", "u32le", "--serial-start", "1000",
                                    *options, d.link, timeout=120)
                d.stop()
                self.assertEqual(run.code, 0, run)
                records = self.read_records(record)
                self.assertEqual([(r["outcome"], r["unit_serial"], r["serial"]) for r in records],
                                 [("verified", str(n), how) for n, how in expected])
                self.assertEqual(self.serials_of(d), {k + 1: n for k, (n, _) in enumerate(expected)}, d.report)
                with open(record + ".serial") as f:
                    self.assertEqual(f.read(), counter)

    def test_serials_from_a_list_go_in_order_and_a_list_changed_above_its_place_is_refused(self):
        """--serials FILE: two ports take the list's serials in order, each once; its place is
        kept beside it (FILE.next) so that the next run goes on from there; a list edited above
        that place is refused rather than trusted."""
        path = self.file("app.bin", application(5000))
        record = os.path.join(self.tmp, "listed.jsonl")
        list_path = self.file("serials.txt", b"SN-A001\r\nSN-A002\nSN-A003\nSN-A004\nSN-A005\n")
        options = ["--image", path, "--continuous", "--units", "2", "--record", record, "--serial-at",
                   "%#x" % self.SERIAL_AT, "--serial-format", "ascii:8", "--serials", list_path]
        devices = [self.device("--units", "2", "--swap-ms", "300", "--program-ms", "5", "--serial-at",
                               "%#x:8" % self.SERIAL_AT) for _ in range(2)]
        run = self.run_tool(*options, devices[0].link, devices[1].link, timeout=120)
        for d in devices:
            d.stop()
        self.assertEqual(run.code, 0, run)
        written = sorted(r["unit_serial"] for r in self.read_records(record))
        self.assertEqual(written, ["SN-A001", "SN-A002", "SN-A003", "SN-A004"])
        for d in devices:
            for unit, field in re.findall(r"^devsim: unit (\d+): .*, serial ([0-9a-f]{16})$", d.report, re.M):
                r = [r for r in self.read_records(record) if r["port"] == d.link and r["unit"] == int(unit)][0]
                self.assertEqual(bytes.fromhex(field).rstrip(b"\0").decode(), r["unit_serial"])
        with open(list_path + ".next") as f:
            self.assertEqual(f.read(), "next 5\nlast SN-A004\n")
        d = self.device("--units", "1", "--swap-ms", "300", "--program-ms", "5")
        options[4] = "1"
        again = self.run_tool(*options, d.link, timeout=120)
        d.stop()
        self.assertEqual(again.code, 0, again)
        self.assertEqual(self.read_records(record)[-1]["unit_serial"], "SN-A005")
        with open(list_path, "w") as f:
            f.write("SN-A001\nSN-B002\nSN-A003\nSN-A004\nSN-B005\nSN-A006\n")
        changed = self.run_tool(*options, "/dev/null")
        self.assertEqual(changed.code, 2, changed)
        self.assertTrue(changed.err.startswith(
            "firmware-update: the serial list %s changed: line 5 is no longer 'SN-A005', handed out last" % list_path),
            changed)

    def test_a_serial_spent_before_a_crash_is_never_handed_out_again(self):
        """The port's process killed (kill -9) once its unit's serial went out with the field's
        block, before any record: the command records the unit with that serial "spent,
        unconfirmed", and the next run gives the next unit the next number, not that one."""
        path = self.file("app.bin", application(5000))
        record = os.path.join(self.tmp, "crash.jsonl")
        serial = ["--record", record, "--serial-at", "%#x" % self.SERIAL_AT, "--serial-format", "u32le",
                  "--serial-start", "1000"]
        # The field's block is acknowledged late, long after it went out: room for the kill.
        d = self.device("--program-ms", "5", "--deaf-after-blocks", "4", "--deaf-for-ms", "60000")
        p = subprocess.Popen([PROGRAM, "--image", path, "--trace", *serial, d.link], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
        out, err, threads = self.read_both(p)
        try:
            wait_for(lambda: any(" . Serial 1000 at 0x800538c" in line for line in out) and
                     any("PROG ADDR 0x8005000" in line for line in out), 60, "the field's block")
            children = read_text("/proc/%d/task/%d/children" % (p.pid, p.pid)).split()
            os.kill(int(children[0]), signal.SIGKILL)
            p.wait(30)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(10)
        text, errors = self.joined(p, out, err, threads)
        d.stop()
        self.assertEqual(p.returncode, 6, text + errors)
        self.assertEqual([(r["exit_code"], r["unit_serial"], r["serial"]) for r in self.read_records(record)],
                         [(6, "1000", "spent, unconfirmed")])
        again = self.device("--program-ms", "5", "--serial-at", "%#x:4" % self.SERIAL_AT)
        run = self.run_tool("--image", path, *serial, again.link)
        again.stop()
        self.assertEqual(run.code, 0, run)
        self.assertEqual([(r["unit_serial"], r["serial"]) for r in self.read_records(record)][1:], [("1001", "new")])
        self.assertEqual(self.serials_of(again), {1: 1001}, again.report)


    def test_help_fits_80_columns_with_each_option_in_its_group(self):
        """--help wider than a terminal wraps into a wall; an option outside its group is not found."""
        run = self.run_tool("--help")
        self.assertEqual(run.code, 0, run)
        self.assertEqual([line for line in run.out.splitlines() if len(line) > 80], [], run.out)
        groups = [
            ("Updating:", ["--image", "--no-image-check", "--flash-size", "--wait", "--timeout", "--stall",
                           "--retries", "--trace", "--log", "--json"]),
            ("Bench (a fixture on each port, unit after unit):",
             ["--continuous", "--units", "--unit-id-at", "--serial-at", "--serial-start", "--serials",
              "--serial-placeholder", "--keep-serial"]),
            ("Records and database:", ["--record", "--database", "--send-records"]),
            ("Reading a unit (nothing is written):", ["--read", "--check"]),
            ("Other:", ["--list", "--version", "-h, --help"]),
        ]
        headings = [heading for heading, _ in groups] + ["Exit status"]
        at = [run.out.find("\n" + heading) for heading in headings]
        self.assertEqual(at, sorted(at), "the groups in this order: %s\n%s" % (headings, run.out))
        self.assertNotIn(-1, at, run.out)
        for (heading, options), start, end in zip(groups, at, at[1:]):
            for option in options:
                self.assertRegex(run.out[start:end], r"\n  %s[ \n]" % re.escape(option), heading)

    def test_the_try_it_yourself_recipe_updates_the_simulated_device(self):
        """The one sh block of docs/command-line.md, run as written with the installed program and
        devsim on PATH: a recipe that no longer works, or no longer checks the device, fails here."""
        guide = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "command-line.md")
        with open(guide) as f:
            blocks = re.findall(r"^```sh\n(.*?)^```$", f.read(), re.S | re.M)
        self.assertEqual(len(blocks), 1, "the guide's sh blocks: %r" % blocks)
        path = os.pathsep.join([os.path.dirname(PROGRAM), os.path.dirname(DEVSIM), os.environ.get("PATH", "")])
        with subprocess.Popen(["sh", "-c", blocks[0]], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, PATH=path, TMPDIR=self.tmp), start_new_session=True) as p:
            try:
                out, err = p.communicate(timeout=120)
            finally:
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGKILL)
        self.assertEqual(p.returncode, 0, out + err)
        # The update's summary and devsim's report agree on the flash the unit ended with.
        summary = re.search(r"^\S+/port: verified, (\d+) bytes in [\d.]+ s \(\d+ bytes/s\), device CRC 0x([0-9a-f]{4})$",
                            out, re.M)
        self.assertIsNotNone(summary, out + err)
        report = re.search(r"^devsim: flash crc 0x([0-9a-f]{4}) over 0x([0-9a-f]+) bytes from 0x8004000$", out, re.M)
        self.assertIsNotNone(report, out)
        self.assertEqual((report.group(1), int(report.group(2), 16)), (summary.group(2), int(summary.group(1))), out)
        self.assertRegex(out, r"\ndevsim: units 1: 1 verified, 0 failed")


if __name__ == "__main__":
    installed.main(sys.modules[__name__])
