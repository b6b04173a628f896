#!/usr/bin/env python3
"""The QEMU runner's temporary folder: gone after every run, passed, failed,
timed out or stopped before QEMU started; kept and named only for a failing
run that asks for it (--keep or ZELVO_QEMU_KEEP). Kernel warning reports on
the console fail a run unless an expected line or an allowed warning names
them. QEMU's own messages stay out of the console, and guest time counts
instructions unless a run asks otherwise; an interactive run (make run's)
waits idle time out on the host's clock, with the console on the terminal
and the board's devices and clock as it names them. A stand-in for QEMU
prints a few lines, so each run takes a moment."""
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


class RunnerCase(unittest.TestCase):
    """Runs the runner with a stand-in QEMU in a folder of its own."""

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


class TemporaryFolder(RunnerCase):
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


# A machine with a console and a flash: each boot prints its number (the
# flash's first byte, counted up), echoes what is typed, and writes before
# it "hangs" (a loop of writes the power cut must stop).
FLASH_QEMU = """#!/usr/bin/env python3
import os, sys, time
drive = next(a for a in sys.argv if a.startswith("if=pflash")).split("file=")[1]
with open(drive, "r+b") as f:
    boot = f.read(1)[0] % 255 + 1
    f.seek(0)
    f.write(bytes([boot]))
print(f"boot {boot}", flush=True)
line = sys.stdin.readline() if not sys.stdin.isatty() else ""
print(f"typed {line.strip()}", flush=True)
print("writing", flush=True)
time.sleep(30)
print("never reached", flush=True)
"""


class FlashBoots(RunnerCase):
    def setUp(self):
        super().setUp()
        with open(self.qemu, "w") as f:
            f.write(FLASH_QEMU)
        self.flash = os.path.join(self.tmp.name, "flash.bin")
        with open(self.flash, "wb") as f:
            f.write(b"\x00" + b"\xff" * (8 * 1024 * 1024 - 1))

    def test_a_cut_ends_each_boot_and_sends_go_to_their_boot(self):
        r = self.run_runner("--pflash", self.flash, "--pflash-in-place",
                            "--send", "boot=>all\\n", "--send", "2:boot=>second\\n",
                            "--expect", "boot 1", "--expect", "typed all", "--expect", "cut:writing",
                            "--next-boot", "--expect", "boot 2", "--expect", "typed all", "--expect", "cut:writing")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("never reached", r.stdout)
        self.assertNotIn("second", r.stdout.split("QEMU TEST: boot 2")[0], "typed in boot 2 only")
        with open(self.flash, "rb") as f:
            self.assertEqual(f.read(1), b"\x02", "the boots wrote the named file itself")
        self.assertEqual(self.left(), [])

    def test_a_copied_flash_stays_as_it_was_and_a_line_before_the_cut_is_still_asked(self):
        r = self.run_runner("--pflash", self.flash, "--expect", "never printed", "--expect", "cut:writing")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("expected line not seen: 'never printed'", r.stdout)
        with open(self.flash, "rb") as f:
            self.assertEqual(f.read(1), b"\x00")

    def test_in_place_needs_the_whole_flash(self):
        with open(self.flash, "wb") as f:
            f.write(b"\xff" * 100)
        r = self.run_runner("--pflash", self.flash, "--pflash-in-place", "--expect", "boot")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("--pflash-in-place needs a --pflash file", r.stdout + r.stderr)


# A console that shows the lines of the file FAKE_CONSOLE names, then ends.
CONSOLE_QEMU = """#!/bin/sh
cat "$FAKE_CONSOLE"
exit 0
"""

WARN_REPORT = """[    1.000000] ------------[ cut here ]------------
[    1.000000] planted warning
[    1.000000] WARNING: CPU: 0 PID: 1 at fs/planted.cpp:12 planted_fn+0x10/0x20
[    1.000000] Call Trace:
[    1.000000] [c0a1bde0] [c0012345] planted_fn+0x10/0x20
[    1.000000] ---[ end trace 0000000000000000 ]---
"""

FAULT_OOPS = """[    1.000000] BUG: Unable to handle kernel data access on read at 0x00000000
[    1.000000] Faulting instruction address: 0xc0001000
[    1.000000] Oops: Kernel access of bad area, sig: 11 [#1]
[    1.000000] Kernel panic - not syncing: Fatal exception
"""


class WarningReports(RunnerCase):
    def setUp(self):
        super().setUp()
        with open(self.qemu, "w") as f:
            f.write(CONSOLE_QEMU)

    def console(self, text, *extra, done=True):
        """A run over a console of text, between a first line and, when done, a last one the run expects."""
        path = os.path.join(self.tmp.name, "console.txt")
        with open(path, "w") as f:
            f.write("[    0.000000] booting\n" + text + ("[    2.000000] all done\n" if done else ""))
        return self.run_runner(*extra, *(["--expect", "all done"] if done else []), env={"FAKE_CONSOLE": path})

    def test_a_report_fails_the_run_unless_named(self):
        cases = [
            ("a warning", WARN_REPORT, [], 1),
            ("named by its site", WARN_REPORT, ["--expect", "at fs/planted.cpp:12"], 0),
            ("named by its message", WARN_REPORT, ["--expect", "re:^.*planted warning$"], 0),
            ("allowed", WARN_REPORT, ["--allow-warning", "planted_fn"], 0),
            ("allowed by another name", WARN_REPORT, ["--allow-warning", "other_fn"], 1),
            ("expected by a line every report has", WARN_REPORT, ["--expect", "Call Trace:"], 1),
            ("a BUG line", "[    1.000000] BUG: Bad page state in process init  pfn:00123\n", [], 1),
            ("a BUG line named by what follows it", "[    1.000000] BUG: Bad page state in process init  pfn:00123\n"
             "[    1.000000] page dumped because: planted\n", ["--allow-warning", "planted"], 1),
            ("a prefixed BUG line", "[    1.000000] IPv6: BUG: Address ::1 on device lo is missing its host route.\n",
             [], 1),
            ("a refcount report", "[    1.000000] refcount_t: saturated; leaking memory.\n", [], 1),
            ("a user-copy report", "[    1.000000] usercopy: Kernel memory exposure attempt detected from SLUB "
             "object 'k' (offset 0, size 9)!\n", [], 1),
            ("a fault's oops, expected with its panic", FAULT_OOPS,
             ["--expect", "Oops: Kernel access of bad area", "--expect", "Kernel panic - not syncing"], 0),
            ("a message that only looks alike", "[    1.000000] WARNING: Flushing system-wide workqueues will be "
             "prohibited in near future.\n", [], 0),
        ]
        for name, text, extra, rc in cases:
            with self.subTest(name):
                r = self.console(text, *extra)
                self.assertEqual(r.returncode, rc, r.stdout + r.stderr)
                if rc:
                    self.assertIn("QEMU TEST FAILED: console shows a kernel warning report", r.stdout)
        with self.subTest("the console ends inside it"):
            r = self.console("".join(WARN_REPORT.splitlines(True)[:-1]), done=False)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("QEMU TEST FAILED: console shows a kernel warning report", r.stdout)

    def test_the_failure_shows_the_report_without_its_trace(self):
        r = self.console(WARN_REPORT + "[    1.500000] not part of it\n")
        failure = r.stdout[r.stdout.index("QEMU TEST FAILED"):]
        for shown in ("cut here", "planted warning", "WARNING: CPU: 0 PID: 1 at fs/planted.cpp:12", "end trace"):
            self.assertIn(shown, failure)
        self.assertNotIn("[c0a1bde0]", failure)
        self.assertNotIn("not part of it", failure)


# A machine that names its command line on the console and warns on its own
# output for messages, as QEMU does.
ARGV_QEMU = """#!/bin/sh
echo "the machine says hello"
echo "machine args: $*"
echo "qemu: warning: said on the side" >&2
exit 0
"""


class QemuItself(RunnerCase):
    def setUp(self):
        super().setUp()
        with open(self.qemu, "w") as f:
            f.write(ARGV_QEMU)

    def test_qemu_s_own_messages_are_shown_after_the_console_but_not_part_of_it(self):
        log = os.path.join(self.tmp.name, "console.log")
        r = self.run_runner("--expect", "says hello", "--reject", "said on the side", "--log", log)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        kept = open(log).read()
        self.assertIn("QEMU TEST: QEMU's own messages\nqemu: warning: said on the side", kept)
        self.assertLess(kept.index("says hello"), kept.index("QEMU's own messages"))
        r = self.run_runner("--expect", "said on the side")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("expected line not seen: 'said on the side'", r.stdout)

    def machine_args(self, r):
        """The words of QEMU's command line, as the stand-in printed them."""
        line = next(l for l in r.stdout.splitlines() if l.startswith("machine args: "))
        return line[len("machine args: "):].split()

    def value_of(self, words, option):
        """The word after each use of the option."""
        return [words[i + 1] for i, w in enumerate(words) if w == option]

    def test_guest_time_counts_instructions_unless_asked_otherwise(self):
        cases = [
            ("checked runs count", [], ["shift=0,sleep=off"]),
            ("counted", ["--clock", "counted"], ["shift=0,sleep=off"]),
            ("sleeping", ["--clock", "sleeping"], ["shift=0"]),
            ("the host's clock", ["--clock", "host"], []),
            ("a person at the console counts and sleeps", ["--interactive"], ["shift=0"]),
            ("an interactive run may ask for another", ["--interactive", "--clock", "counted"],
             ["shift=0,sleep=off"]),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                r = self.run_runner("--expect", "machine args", *extra)
                if "--interactive" not in extra:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(self.value_of(self.machine_args(r), "-icount"), want)

    def test_the_command_line_of_interactive_and_checked_runs(self):
        # make run's board: the CMOS clock's devices and the host's UTC time.
        board = ["--device", "i82378,addr=0x12", "--device", "mc146818rtc,base_year=0",
                 "--qemu-arg=-rtc", "--qemu-arg=base=utc"]
        cases = [
            ("checked", [], "stdio,id=console,signal=off", "-icount shift=0,sleep=off", True),
            ("interactive", ["--interactive"], "stdio,id=console,mux=on,signal=off", "-icount shift=0", False),
        ]
        for name, extra, chardev, clock, monitor in cases:
            with self.subTest(name):
                r = self.run_runner("--expect", "machine args", *extra, *board)
                words = self.machine_args(r)
                self.assertEqual(self.value_of(words, "-M"), ["mpc8544ds"])
                self.assertEqual(self.value_of(words, "-chardev"), [chardev])
                self.assertEqual(self.value_of(words, "-serial"), ["chardev:console"])
                self.assertNotIn("-nographic", words)
                self.assertEqual(self.value_of(words, "-device")[-2:], ["i82378,addr=0x12", "mc146818rtc,base_year=0"])
                self.assertEqual(self.value_of(words, "-rtc"), ["base=utc"])
                self.assertIn(clock, " ".join(words))
                self.assertEqual(words.count("-icount"), 1)
                # Only a checked run has a monitor, which it asks at a time-out.
                self.assertEqual(self.value_of(words, "-monitor")[0].startswith("unix:"), monitor)
                self.assertEqual(self.value_of(words, "-monitor")[0] == "none", not monitor)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--dtc", default=DTC)
    args, rest = ap.parse_known_args()
    DTC = args.dtc
    unittest.main(argv=[sys.argv[0]] + rest)
