#!/usr/bin/env python3
"""The QEMU runner's temporary folder: gone after every run, passed, failed,
timed out or stopped before QEMU started; kept and named only for a failing
run that asks for it (--keep or ZELVO_QEMU_KEEP). A stand-in for QEMU prints
one line, so each run takes a moment."""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "qemu-test.py")
DTS = os.path.join(HERE, "..", "arch", "powerpc", "boot", "dts", "qemu-mpc8544ds.dts")
DTC = "dtc"

FAKE_QEMU = """#!/bin/sh
echo "the machine says hello"
[ -n "$FAKE_QEMU_HANG" ] && exec sleep 30
exit 0
"""


class TemporaryFolder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.qemu = os.path.join(self.tmp.name, "qemu")
        with open(self.qemu, "w") as f:
            f.write(FAKE_QEMU)
        os.chmod(self.qemu, 0o755)
        # The runner's own folders go here and nowhere else.
        self.tmpdir = os.path.join(self.tmp.name, "runs")
        os.mkdir(self.tmpdir)

    def tearDown(self):
        self.tmp.cleanup()

    def run_runner(self, *extra, dts=DTS, env=None):
        environ = {k: v for k, v in os.environ.items() if k != "ZELVO_QEMU_KEEP"}
        environ.update(TMPDIR=self.tmpdir, **(env or {}))
        cmd = [sys.executable, RUNNER, "--qemu", self.qemu, "--dtc", DTC, "--kernel", "unused",
               "--dts", dts, "--timeout", "5"] + list(extra)
        return subprocess.run(cmd, capture_output=True, text=True, env=environ)

    def left(self):
        return sorted(os.listdir(self.tmpdir))

    def test_every_ending_removes_the_folder(self):
        bad_dts = os.path.join(self.tmp.name, "no-bootargs.dts")
        with open(bad_dts, "w") as f:
            f.write("/dts-v1/;\n/ {\n};\n")
        cases = [
            ("passed", ["--expect", "says hello"], {}, 0, "QEMU TEST PASSED"),
            ("expected line missing", ["--expect", "never printed"], {}, 1, "expected line not seen"),
            ("timed out", ["--expect", "never printed", "--timeout", "1"], {"FAKE_QEMU_HANG": "1"}, 1, "time-out"),
            ("passed with --keep", ["--keep", "--expect", "says hello"], {}, 0, "QEMU TEST PASSED"),
        ]
        for name, extra, env, rc, shown in cases:
            with self.subTest(name):
                r = self.run_runner(*extra, env=env)
                self.assertEqual(r.returncode, rc, r.stdout + r.stderr)
                self.assertIn(shown, r.stdout)
                self.assertEqual(self.left(), [])
        with self.subTest("stopped before QEMU started"):
            r = self.run_runner("--expect", "says hello", dts=bad_dts)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("no bootargs line", r.stdout + r.stderr)
            self.assertEqual(self.left(), [])

    def test_a_failing_run_asked_to_keep_names_its_folder(self):
        for name, extra, env in (("--keep", ["--keep"], {}), ("ZELVO_QEMU_KEEP", [], {"ZELVO_QEMU_KEEP": "1"})):
            with self.subTest(name):
                r = self.run_runner("--expect", "never printed", *extra, env=env)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                kept = self.left()
                self.assertEqual(len(kept), 1, kept)
                folder = os.path.join(self.tmpdir, kept[0])
                self.assertIn(f"temporary folder kept: {folder}", r.stdout)
                self.assertTrue(os.path.exists(os.path.join(folder, "board.dtb")))
                subprocess.run(["rm", "-rf", folder], check=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--dtc", default=DTC)
    args, rest = ap.parse_known_args()
    DTC = args.dtc
    unittest.main(argv=[sys.argv[0]] + rest)
