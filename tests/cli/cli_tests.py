#!/usr/bin/env python3
"""The installed firmware-update against devsim on pseudo-terminals: what an engineer, a
production bench and a CI job see of it (exit codes, summaries, JSON, progress lines) and what
the device ends up with. Small images (5 to 30 blocks) keep every update short.
  cli_tests.py --prefix INSTALLED_PREFIX --devsim DEVSIM [unittest options and test names]
"""
import argparse
import fcntl
import grp
import json
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

PREFIX = None
PROGRAM = None
DEVSIM = None
FLASH_BASE = 0x08004000
BLOCK = 1024


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def application(length, reset=FLASH_BASE + 0x201):
    """A raw image the vector-table check accepts: stack at the top of 20 KiB of SRAM, a Thumb
    reset vector inside the image, then a pattern."""
    body = bytes((i * 31 + 7) & 0xFF for i in range(length))
    return struct.pack("<II", 0x20005000, reset) + body[8:]


def zero_filled(image):
    return image + bytes(-len(image) % BLOCK)


def record(address, rtype, data):
    fields = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, rtype]) + data
    return ":" + (fields + bytes([-sum(fields) & 0xFF])).hex().upper()


def intel_hex(chunks, line_end="\n"):
    """Records for each (flash address, bytes), 16 data bytes a record, then end of file."""
    lines, upper = [], None
    for address, data in chunks:
        for at in range(0, len(data), 16):
            a = address + at
            if a >> 16 != upper:
                upper = a >> 16
                lines.append(record(0, 4, struct.pack(">H", upper)))
            lines.append(record(a & 0xFFFF, 0, data[at:at + 16]))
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


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class Device:
    """devsim on a new pseudo-terminal, linked at tmp/NAME; its report, log and flash once stopped."""

    def __init__(self, tmp, name, options, quiet):
        self.link = os.path.join(tmp, name)
        self.files = {k: self.link + "." + k for k in ("flash", "report", "log")}
        args = [DEVSIM, "--link", self.link, "--dump-flash", self.files["flash"]] + list(options)
        if quiet:
            args.append("--quiet")
        with open(self.files["report"], "w") as out, open(self.files["log"], "w") as err:
            self.proc = subprocess.Popen(args, stdout=out, stderr=err)
        wait_for(lambda: os.path.islink(self.link), 5, "devsim's port")
        self.report = self.log = ""
        self.flash = b""

    def log_so_far(self):
        with open(self.files["log"]) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        with open(self.files["report"]) as f:
            self.report = f.read()
        self.log = self.log_so_far()
        if os.path.exists(self.files["flash"]):
            with open(self.files["flash"], "rb") as f:
                self.flash = f.read()

    def crc(self):
        return int(re.search(r"flash crc 0x([0-9a-f]+)", self.report).group(1), 16)

    def seconds(self):
        return float(re.search(r"([\d.]+) s from first block to reset", self.report).group(1))

    def blocks(self):
        return int(re.search(r"blocks (\d+),", self.report).group(1))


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

    def device(self, *options, quiet=True):
        d = Device(self.tmp, "port%d" % len(self.devices), options, quiet)
        self.devices.append(d)
        return d

    def file(self, name, content):
        path = os.path.join(self.tmp, name)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        return path

    def run_tool(self, *args, timeout=60):
        start = time.monotonic()
        p = subprocess.run([PROGRAM] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=timeout)
        return Run(list(args), p.returncode, p.stdout, p.stderr, time.monotonic() - start)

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
        # From the first block sent to the reset acknowledged, against devsim's first block
        # received to reset received: the first block's 98.8 ms on the wire more, and little else.
        self.assertGreaterEqual(s["seconds"], d.seconds(), run)
        self.assertLess(s["seconds"], d.seconds() + 0.5, run)
        self.assertAlmostEqual(s["bytes_per_second"], 20480 / s["seconds"], delta=2)
        # Standard error is no terminal: plain lines, the trace among them.
        self.assertIsNone(re.search(r"[\x00-\x08\x0b-\x1f\x7f]", run.err), run)
        self.assertIn("waiting for the device", run.err)
        self.assertRegex(run.err, r"\n%s\s+100%%\s+20/20\s+blocks\s+\d+ B/s\s+[\d.]+ s  verified\n" % re.escape(d.link))
        self.assertIn("REMOTE DEVICE LINK ESTABLISHED\n", run.err)
        self.assertIn("Remote CRC %#x\nLocal  CRC %#x\nCRCs match\n" % (d.crc(), d.crc()), run.err)

    def test_updates_three_devices_at_once_in_about_the_time_of_one(self):
        image = application(30000)
        path = self.file("app.bin", image)
        solo_device = self.device("--program-ms", "5")
        solo = self.run_tool("--image", path, solo_device.link)
        solo_device.stop()
        self.assertEqual(solo.code, 0, solo)
        devices = [self.device("--program-ms", "5") for _ in range(3)]
        together = self.run_tool("--image", path, *[d.link for d in devices])
        for d in devices:
            d.stop()
        self.assertEqual(together.code, 0, together)
        for d in devices:
            self.assertEqual(d.flash, zero_filled(image))
            self.assert_summary(together, d, image, "verified")
        self.assertLessEqual(together.seconds, 1.3 * solo.seconds, "%r\nsolo: %r" % (together, solo))

    def test_shows_one_live_line_per_port_on_a_terminal(self):
        path = self.file("app.bin", application(5000))
        devices = [self.device() for _ in range(2)]
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 160, 0, 0))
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
            self.assertRegex(last, r"\r%s\s+100%%\s+5/5\s+blocks.*  verified\x1b\[K\r?\n" % re.escape(d.link))
            self.assertIn("%s: verified" % d.link, out)

    def test_exits_1_on_a_wrong_flash_and_0_when_a_retry_heals_it(self):
        image = application(15000)
        path = self.file("app.bin", image)
        cases = [
            ("a byte that never programs", ["--stuck-offset", "5000"], [], 1,
             "verify failed", r" \(the image's 0x%04x\)" % crc16(zero_filled(image))),
            ("a byte that programs after the first verify", ["--stuck-offset", "5000", "--stuck-once"],
             ["--retries", "1"], 0, "verified", ", 2 attempts"),
        ]
        for name, faults, options, code, outcome, extra in cases:
            with self.subTest(name):
                d = self.device(*faults)
                run = self.run_tool("--image", path, *options, d.link)
                d.stop()
                self.assertEqual(run.code, code, run)
                self.assert_summary(run, d, image, outcome, extra)
                self.assertEqual(d.crc() == crc16(zero_filled(image)), code == 0)

    def test_stops_at_its_time_limits(self):
        path = self.file("app.bin", application(15000))
        cases = [
            ("a device that never answers", ["--plug-in-delay", "3600000"], ["--wait", "3"],
             r"no answer from the device within 3 s", 3, 6),
            ("a device too slow for the whole update", ["--program-ms", "200"], ["--timeout", "1"],
             r"time limit of 1 s passed at block \d+ of 15 \(0x[0-9a-f]+\)", 1, 4),
        ]
        for name, faults, options, says, least, most in cases:
            with self.subTest(name):
                d = self.device(*faults)
                run = self.run_tool("--image", path, *options, d.link)
                d.stop()
                self.assertEqual(run.code, 4, run)
                self.assertRegex(run.out, r"^%s: %s" % (re.escape(d.link), says))
                self.assertTrue(least <= run.seconds < most, run)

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

    def test_ctrl_c_closes_the_port_and_says_where_it_stopped(self):
        path = self.file("app.bin", application(30000))
        d = self.device("--program-ms", "5", quiet=False)
        p = subprocess.Popen([PROGRAM, "--image", path, d.link], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, start_new_session=True)
        time.sleep(1.5)
        os.killpg(p.pid, signal.SIGINT)  # what Ctrl-C does: the whole foreground group gets it
        stopping = time.monotonic()
        out, err = p.communicate(timeout=10)
        stopped = time.monotonic() - stopping
        # devsim sees the hang-up on its next look at the line: give it that moment on a busy machine.
        deadline = time.monotonic() + 3
        while "the tool closed the port" not in d.log_so_far() and time.monotonic() < deadline:
            time.sleep(0.05)
        d.stop()
        self.assertEqual(p.returncode, 130, out + err)
        self.assertLess(stopped, 2.0)
        m = re.search(r"^%s: interrupted at block (\d+) of 30 \(0x[0-9a-f]+\), \d+ bytes" % re.escape(d.link), out, re.M)
        self.assertIsNotNone(m, out)
        self.assertIn(d.blocks(), (int(m.group(1)) - 1, int(m.group(1))))  # the one in flight may have arrived
        self.assertIn("the tool closed the port", d.log)

    def test_puts_the_port_back_as_it_found_it(self):
        master, slave = os.openpty()
        try:
            found = termios.tcgetattr(slave)
            found[4] = found[5] = termios.B9600
            found[3] |= termios.ICANON | termios.ECHO
            termios.tcsetattr(slave, termios.TCSANOW, found)
            found = termios.tcgetattr(slave)
            run = self.run_tool("--image", self.file("app.bin", application(5000)), "--wait", "0.5",
                                os.ttyname(slave))
            self.assertEqual(run.code, 4, run)
            self.assertEqual(termios.tcgetattr(slave), found)
        finally:
            os.close(slave)
            os.close(master)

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
        ]
        for name, file_name, content, options, code, says in other_cases:
            with self.subTest(name):
                path = self.file(file_name, content)
                run = self.run_tool("--image", path, *options, missing_port)
                self.assertEqual(run.code, code, run)
                self.assertIn(says, run.err)
        fifo = os.path.join(self.tmp, "fifo.hex")
        os.mkfifo(fifo)
        run = self.run_tool("--image", fifo, missing_port)  # no writer: it must not wait for one
        self.assertEqual((run.code, run.err), (2, "firmware-update: %s: not a regular file\n" % fifo), run)

    def test_updates_from_every_format_with_the_gaps_zero_filled(self):
        image = bytearray(application(15000))
        image[6000:9000] = bytes(3000)
        chunks = [(FLASH_BASE, bytes(image[:6000])), (FLASH_BASE + 9000, bytes(image[9000:]))]
        for name, content in (("app.hex", intel_hex(chunks, "\r\n")), ("firmware", intel_hex(chunks)),
                              ("app.srec", s_records(chunks)), ("app.elf", arm_elf(chunks))):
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
        for code in (0, 1, 2, 3, 4, 130):
            self.assertRegex(usage, r"\n  %d +\S" % code)
            self.assertRegex(page, r"\.B %d\n" % code)
        for args in ([], ["--wait", "soon", "/dev/null"], ["--retries", "-1", "/dev/null"], ["--bogus", "/dev/null"],
                     ["--list", "/dev/null"]):
            with self.subTest(args=args):
                run = self.run_tool(*args)
                self.assertEqual(run.code, 2, run)
                self.assertIn("firmware-update --help", run.err)


def main():
    global PREFIX, PROGRAM, DEVSIM
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--prefix", required=True)
    p.add_argument("--devsim", required=True)
    args, rest = p.parse_known_args()
    PREFIX = os.path.abspath(args.prefix)
    PROGRAM = os.path.join(PREFIX, "bin", "firmware-update")
    DEVSIM = os.path.abspath(args.devsim)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
