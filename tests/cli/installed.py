"""What the suites that run the installed firmware-update against devsim share
(tests/cli/cli_tests.py, tests/database/database_tests.py): their options, an image the vector
table check accepts, waiting for a condition, and devsim on a pseudo-terminal."""
import argparse
import os
import re
import struct
import subprocess
import sys
import time
import unittest

FLASH_BASE = 0x08004000
PREFIX = PROGRAM = DEVSIM = None  # set by main()


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def application(length, reset=FLASH_BASE + 0x201):
    """A raw image the vector-table check accepts: stack at the top of 20 KiB of SRAM, a Thumb
    reset vector inside the image, then a pattern."""
    body = bytes((i * 31 + 7) & 0xFF for i in range(length))
    return struct.pack("<II", 0x20005000, reset) + body[8:]


class Device:
    """devsim on a new pseudo-terminal, linked at tmp/NAME; its report, log and flash once stopped."""

    def __init__(self, tmp, name, options, quiet=True):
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


def list_cases(suite):
    """The test names of the unittest module `suite`, one a line, as --list prints them."""
    for test in unittest.defaultTestLoader.loadTestsFromModule(suite):
        for case in test:
            print(case.id().split(".", 1)[1])


def main(suite, more=None):
    """Runs the unittest module `suite` on the installed prefix and devsim the options name, or
    with --list prints its test names, one a line: what the build registers as one ctest each,
    so that the updates' waits overlap. `more(prefix)` sets what else the suite takes from it."""
    global PREFIX, PROGRAM, DEVSIM
    p = argparse.ArgumentParser(description=suite.__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--list", action="store_true", help="print the test names, one a line, and exit")
    p.add_argument("--prefix")
    p.add_argument("--devsim")
    args, rest = p.parse_known_args()
    if args.list:
        list_cases(suite)
        return
    if not args.prefix or not args.devsim:
        p.error("--prefix and --devsim are required")
    PREFIX = os.path.abspath(args.prefix)
    PROGRAM = os.path.join(PREFIX, "bin", "firmware-update")
    DEVSIM = os.path.abspath(args.devsim)
    suite.PREFIX, suite.PROGRAM, suite.DEVSIM = PREFIX, PROGRAM, DEVSIM
    if more:
        more(PREFIX)
    unittest.main(module=suite, argv=[sys.argv[0], "-v"] + rest)
