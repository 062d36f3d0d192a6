#!/usr/bin/env python3
"""A record the disk cuts short, on Windows under Wine: the file is cut back to its last whole
line, as on Linux. A file size limit (RLIMIT_FSIZE, SIGXFSZ ignored) plays the full disk: Wine's
WriteFile then writes what fits and fails on the rest.

record_short_write_tests.py --helper record_append_helper.exe (in the Wine prefix of WINEPREFIX)"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile
import unittest

HELPER = None
LINE = "gamma 0 " + "g" * (2000 - len("gamma 0 "))  # what the helper appends as "gamma", 1 line

# name, the file before, the room the limit leaves beyond it, exit code, a piece of the reason, the file after
ROWS = [
    ("a whole line cut short", '{"unit":1}\n', 100, 1,
     "only 100 of 2001 bytes were written (", '{"unit":1}\n'),
    ("a torn last line and the line after it cut short", '{"unit":1}\n{"uni', 100, 1,
     "only 100 of 2002 bytes were written (", '{"unit":1}\n{"uni'),
    ("a file at its limit", '{"unit":1}\n', 0, 1, "cannot write the record r.jsonl: ", '{"unit":1}\n'),
    ("room for the line", '{"unit":1}\n', 2001, 0, None, '{"unit":1}\n' + LINE + "\n"),
]


class ShortWriteTest(unittest.TestCase):
    def test_a_write_the_disk_cuts_short_is_taken_back_to_the_last_whole_line(self):
        # The wineserver runs without the limit: a server this test's first program started would
        # inherit it and fail to save the prefix.
        subprocess.run(["wineserver", "-p10"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        for name, before, room, code, says, after in ROWS:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "r.jsonl")
                with open(path, "w", newline="") as f:
                    f.write(before)
                limit = len(before) + room

                def limited():
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                p = subprocess.run(["wine", HELPER, "r.jsonl", "gamma", "1"], cwd=folder, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, timeout=120, preexec_fn=limited)
                self.assertEqual(p.returncode, code, p.stderr)
                if says is not None:
                    self.assertIn(says, p.stderr)
                    self.assertEqual(p.stderr.count("\n"), 1, p.stderr)
                    self.assertEqual("; they were taken back" in p.stderr, says.startswith("only"), p.stderr)
                with open(path, newline="") as f:
                    self.assertEqual(f.read(), after)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    args, rest = parser.parse_known_args()
    HELPER = args.helper
    unittest.main(argv=[sys.argv[0]] + rest)
