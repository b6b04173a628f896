#!/usr/bin/env python3
"""The soak's report (scripts/soak.py): a soak passes only when every worker
named on its workers line has a result with operations and no failure, the
soak's closing line came, the run ended by itself and the console shows no
kernel warning report or other kernel record of trouble once /init ran."""
import argparse
import contextlib
import importlib.util
import io
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("soak", os.path.join(HERE, "soak.py"))
soak = importlib.util.module_from_spec(spec)
spec.loader.exec_module(soak)

BOOT = """[    0.000000] Booting the kernel
[    1.200000] Run /init as init process
zelvo:/# soak -t 10
soak: workers: fill ping4
soak: memory at the start: MemFree 231096 kB, MemAvailable 228284 kB
soak: memory at the end: MemFree 216052 kB, MemAvailable 213744 kB
soak: memory at its lowest: MemFree 91664 kB (at 8 s), MemAvailable 89384 kB (at 8 s)
"""
FILL = "soak: result fill ops=3 failures=0\nsoak: note fill: space still counted after rm: 0 times\n"
PING = "soak: result ping4 ops=500 failures=0\n"
END = """soak: memory with the workers gone and their file systems unmounted: MemFree 230212 kB, MemAvailable 227524 kB
soak: end after 10 s: 503 operations, 0 failures
zelvo:/# """
WARNING = """[   12.000000] ------------[ cut here ]------------
[   12.000000] WARNING: CPU: 0 PID: 77 at mm/shmem.cpp:230 0x1234
[   12.000000] ---[ end trace 0000000000000000 ]---
"""


def run(text, problem=None):
    args = argparse.Namespace(seconds=10, clock="sleeping", log="console.log")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = soak.report(args, text, problem)
    return status, out.getvalue()


class Report(unittest.TestCase):
    def test_a_clean_soak_passes_with_its_table(self):
        status, out = run(BOOT + FILL + PING + END)
        self.assertEqual(status, 0, out)
        self.assertIn("SOAK PASSED", out)
        self.assertRegex(out, r"fill +3 +0")
        self.assertRegex(out, r"ping4 +500 +0")
        self.assertIn("at its lowest  MemFree 91664 kB (at 8 s)", out)
        self.assertIn("load gone      MemFree 230212 kB", out)
        self.assertIn("fill: space still counted after rm: 0 times", out)
        self.assertIn("kernel warnings: none", out)

    def test_each_fault_fails_the_soak_and_says_which(self):
        cases = [
            ("a worker's failures", BOOT + "soak: result fill ops=3 failures=2 first: at 4 s: dd: No space left\n"
             + PING + END, None, "fill: 2 failures"),
            ("a worker without a result", BOOT + FILL + END, None, "ping4: no result"),
            ("a worker that did nothing", BOOT + FILL + "soak: result ping4 ops=0 failures=0\n" + END, None,
             "ping4: no operation done"),
            ("a warning report", BOOT + WARNING + FILL + PING + END, None, "kernel warnings on the console"),
            ("the OOM killer", BOOT + "[   13.000000] soak invoked oom-killer: gfp_mask=0xcc0\n" + FILL + PING + END,
             None, "kernel warnings on the console"),
            ("no closing line", BOOT + FILL + PING, None, "no closing line from the soak"),
            ("a run that did not end", BOOT + FILL + PING + END, "the soak did not end within 40 s",
             "the soak did not end within 40 s"),
        ]
        for what, text, problem, why in cases:
            with self.subTest(what):
                status, out = run(text, problem)
                self.assertEqual(status, 1, out)
                self.assertIn("SOAK FAILED", out)
                self.assertIn(why, out)

    def test_trouble_before_init_is_the_boot_s_own(self):
        # Records of the early boot are the boot tests' to judge, not the soak's.
        text = BOOT.replace("[    1.200000] Run /init", "[    0.500000] blocked for more than 1 s\n"
                            "[    1.200000] Run /init") + FILL + PING + END
        status, out = run(text)
        self.assertEqual(status, 0, out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
