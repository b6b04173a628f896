#!/usr/bin/env python3
"""Boot the kernel image under QEMU and check what the serial console prints.

The board tree is rebuilt for each run: the command line goes into /chosen
"bootargs", and when an initial RAM file system is given it is placed with
QEMU's generic loader at an address clear of the image and the tree, which
/chosen then names ("zelvo,initrd-start", "zelvo,initrd-end").

Expected lines must appear in order; one written "re:<pattern>" is a regular
expression, and one written "any:<text>" may appear anywhere in the boot's
console (a line of an activity that runs independently of the others, whose
place among them is a matter of timing). A panic line, a kernel warning
report, a time-out, or an unexpected QEMU exit status fails the run; the
console log is kept. A warning report is a WARN or BUG site's (from its
"cut here" line to its end marker), an oops, or a "BUG:", "refcount_t:" or
"usercopy:" report; the failure shows its lines. A panic line or a report
that an expected line names (any line of the report) is part of what the
test expects and does not fail it, nor does a report one of whose lines
contains an --allow-warning text. A line containing a --reject text fails
the run.

With --expect-no-output the run instead passes when the console stays empty
until the time-out while QEMU keeps running (a machine that stops before it
has a console); any output or an exit of QEMU fails it. --root-compatible
replaces the root node's "compatible" for the run.
With --executed SYMBOL the run also checks that the instruction at the
kernel symbol was executed: QEMU logs the code it translates near each such
address (-d in_asm with -dfilter), and code is translated only when the
processor reaches it.

With --next-boot a run is several boots in sequence: the expected lines
before the first --next-boot are the first boot's, those after each one
the next boot's. Every boot starts the same image over the flash as the
boot before left it (a board restarted, or its power cut), and each must
pass as a run of one boot does (its lines, its exit status, no failure
line); the log holds every boot's console, each after a line
"QEMU TEST: boot N". The time-out is each boot's.

Every run has the board's NOR flash: an 8 MiB pflash drive of 0xFF bytes,
or the contents --pflash names (padded with 0xFF), copied into the run's
folder so that the guest's writes never reach the test's own file; with
--pflash-in-place QEMU writes the named file itself (`make run`'s flash,
kept from run to run), which must then be the flash's full size.

An expected line written "cut:<text>" cuts the power once the console has
shown it: QEMU is killed at once, and the boot has passed when every line
before it was seen (its exit status is not asked); the next boot, if any,
starts over the flash as the cut left it. A --send written "N:TRIGGER=>TEXT"
is typed in boot N only (counting from 1); without the prefix, in every
boot.

Guest time counts the instructions run (--clock, CLOCKS below): a checked
run's timing does not depend on the host's load, and no timer of the
guest's is ever left waiting on the host. QEMU's own messages (its warnings
and errors, on its standard error) are not the guest's console: they are
not matched, and the log shows them after the console.

Each run works in a temporary folder of its own (the board tree, QEMU's
code log, the flash), removed when the run ends; with --keep (or ZELVO_QEMU_KEEP set
to a non-empty value) a failing run keeps it and names it.
"""
import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

FAIL_PATTERNS = [
    re.compile(r"Kernel panic - not syncing"),
]

CUT_HERE = "------------[ cut here ]------------"
# The first lines of the kernel's warning reports, after the record's time
# stamp: a WARN or BUG site's report (cut line, WARNING line, the BUG's
# line), a "BUG:" line (a subsystem's prefix allowed), a refcount or
# user-copy report, an oops.
HEADLINE = re.compile(r"^(?:WARNING: CPU: |kernel BUG at |Kernel BUG at |refcount_t: |usercopy: Kernel memory "
                      r"|Oops: |BUG[: ]|[^\s:]+: BUG: )")
# A record's prefix on the console: its time stamp, after the syslog level
# when the console shows that too.
TIMESTAMP = re.compile(r"^(?:<\d+>)?\[\s*\d+\.\d+\] ")


def record_text(line):
    """A console line without its level and time stamp."""
    return TIMESTAMP.sub("", line, count=1)


class ReportScanner:
    """Groups console lines into the kernel's warning reports, as the host
    tests' check does (tests/support/kwarn.cpp). A cut line opens a report
    that runs to its end marker ("---[ end ..."), taking in its own
    headlines; a report opened by another headline ends at the next one,
    except that it takes in an oops and, right after its first line, a cut
    line (a user-copy report's BUG), which it then runs on with."""

    def __init__(self):
        self.cur = None
        self.cut = False

    def feed(self, line):
        """Takes the next console line: the reports it closed."""
        text = record_text(line)
        closed = []
        if self.cur is not None:
            if text.startswith("---[ end "):
                self.cur.append(line)
                closed.append(self.cur)
                self.cur = None
                return closed
            if CUT_HERE in text:
                if not self.cut and len(self.cur) == 1:
                    self.cur.append(line)
                    self.cut = True
                    return closed
                closed.append(self.cur)
                self.cur = None
            elif not self.cut and HEADLINE.search(text) and not text.startswith("Oops: "):
                closed.append(self.cur)
                self.cur = None
            else:
                self.cur.append(line)
                return closed
        if CUT_HERE in text or HEADLINE.search(text):
            self.cur = [line]
            self.cut = CUT_HERE in text
        return closed

    def finish(self):
        """The report still open when the console ended."""
        rest, self.cur = ([self.cur] if self.cur else []), None
        return rest


def warning_reports(lines):
    """Every warning report among console lines, each as its lines."""
    scanner = ReportScanner()
    out = []
    for line in lines:
        out += scanner.feed(line)
    return out + scanner.finish()


SITE = re.compile(r"^(?:WARNING: CPU: |kernel BUG at |Kernel BUG at )")


def naming_lines(report):
    """The lines that name a report: a WARN or BUG site's message and site
    line (from its cut line to its WARNING or BUG line), and its headlines
    (an oops, a "BUG:" line); never the lines every report has (the call
    trace, the registers, the modules) nor what followed the report."""
    out = []
    head = False
    for line in report:
        text = record_text(line)
        if CUT_HERE in text:
            head = True
        elif head:
            out.append(line)
            head = not SITE.search(text)
        elif HEADLINE.search(text):
            out.append(line)
    return out


def report_named(report, expects, allowed):
    """Whether an expected line or an allowed warning's text names the report."""
    lines = naming_lines(report)
    return any(expect_matches(e, line) for line in lines for e in expects) or \
        any(a in line for line in lines for a in allowed)


def unnamed_report(report, expects, allowed):
    """The failure a report makes, or None when the test names it."""
    if report_named(report, expects, allowed):
        return None
    return "console shows a kernel warning report that no expected line names:" + show_report(report)


def show_report(report):
    """The report's lines for the failure message: its call trace left out."""
    shown = [line for line in report if not re.match(r"^\[[0-9a-f]{8}\] \[", record_text(line))]
    lines = shown[:12] + ([f"({len(shown) - 12} more lines)"] if len(shown) > 12 else [])
    return "".join(f"\n    {line.strip()}" for line in lines)

# Guest time. Under the host's clock this QEMU's processor and main loop
# run apart, and a timer the processor arms (the decrementer's next event)
# is now and then left unnoticed by the main loop until something else wakes
# it: the guest then waits with its interrupt due, for minutes or for ever.
# Counting instructions runs the guest's timers on the processor's own
# thread, so none is lost. Both counting clocks count 1 ns per instruction
# run, so that what the guest measures of its own work (a round trip, a
# system call) is its instruction count: "counted" (-icount
# shift=0,sleep=off) lets idle time pass at once, so a run's timing is the
# same however loaded the host is; "sleeping" (-icount shift=0, QEMU's
# sleep=on) waits idle time out on the host's clock, as a person at the
# console expects of a sleep. A rate adapted to the host's (shift=auto)
# would turn the instructions after an idle spell into milliseconds each.
CLOCKS = {
    "counted": ["-icount", "shift=0,sleep=off"],
    "sleeping": ["-icount", "shift=0"],
    "host": [],
}

# Where --next-boot stands in the list of expected lines.
NEXT_BOOT = object()

RAM_SIZE = 256 * 1024 * 1024
# QEMU maps a pflash drive of this size at 0xff800000 (the board tree's flash node).
PFLASH_SIZE = 8 * 1024 * 1024


def elf_load_end(path):
    """Highest physical address the ELF's loadable segments occupy."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 2:
        raise SystemExit(f"{path}: not a 32-bit big-endian ELF")
    phoff = int.from_bytes(data[28:32], "big")
    phentsize = int.from_bytes(data[42:44], "big")
    phnum = int.from_bytes(data[44:46], "big")
    end = 0
    for i in range(phnum):
        ph = data[phoff + i * phentsize: phoff + (i + 1) * phentsize]
        if int.from_bytes(ph[0:4], "big") != 1:  # PT_LOAD
            continue
        paddr = int.from_bytes(ph[12:16], "big")
        memsz = int.from_bytes(ph[20:24], "big")
        end = max(end, paddr + memsz)
    return end


def make_dts(src, bootargs, initrd_range, root_compatible=None):
    text = open(src).read()
    if root_compatible is not None:
        # The root's own property: the first one at one tab's indentation.
        quoted_compat = root_compatible.replace("\\", "\\\\").replace('"', '\\"')
        text, n = re.subn(r'(?m)^\tcompatible = "[^"]*";', f'\tcompatible = "{quoted_compat}";', text, count=1)
        if n != 1:
            raise SystemExit(f"{src}: no root compatible line")
    quoted = bootargs.replace("\\", "\\\\").replace('"', '\\"')
    text, n = re.subn(r'bootargs = "[^"]*";', f'bootargs = "{quoted}";', text, count=1)
    if n != 1:
        raise SystemExit(f"{src}: no bootargs line in /chosen")
    if initrd_range:
        start, end = initrd_range
        props = (f'bootargs = "{quoted}";\n\t\tzelvo,initrd-start = <0x{start:x}>;\n'
                 f'\t\tzelvo,initrd-end = <0x{end:x}>;')
        text = text.replace(f'bootargs = "{quoted}";', props, 1)
    return text


def expect_matches(expect, line):
    """Whether an expected line names this console line (an empty match does not)."""
    if expect.startswith(("any:", "cut:")):
        expect = expect[4:]
    if expect.startswith("re:"):
        m = re.search(expect[3:], line)
        return m is not None and m.end() > m.start()
    return expect in line


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", default="qemu-system-ppc")
    ap.add_argument("--dtc", default="dtc")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dts", required=True)
    ap.add_argument("--initramfs")
    ap.add_argument("--bootargs", default="console=ttyS0,115200")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--next-boot", dest="expect", action="append_const", const=NEXT_BOOT,
                    help="the expected lines after it are the next boot's, over the same flash")
    ap.add_argument("--reject", action="append", default=[],
                    help="a line containing this text fails the run (what must not be printed)")
    ap.add_argument("--allow-warning", action="append", default=[],
                    help="a kernel warning report with a line containing this text does not fail the run "
                         "(one the test provokes; it need not come)")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--exit-status", type=int, default=None)
    ap.add_argument("--log")
    ap.add_argument("--root-compatible")
    ap.add_argument("--clock", choices=sorted(CLOCKS),
                    help="how guest time runs: 'counted' (the default) by the instructions run, idle time "
                         "passing at once; 'sleeping' (the default with --interactive) by the instructions run, "
                         "idle time waited out on the host's clock; 'host' by the host's clock")
    ap.add_argument("--dts-extra", action="append", default=[],
                    help="a tree fragment appended to the board tree (nodes and overrides by label)")
    ap.add_argument("--expect-no-output", action="store_true",
                    help="pass when nothing is printed before the time-out")
    ap.add_argument("--executed", action="append", default=[],
                    help="kernel symbol whose instruction must have run")
    ap.add_argument("--nm", default="llvm-nm")
    ap.add_argument("--device", action="append", default=[],
                    help="a QEMU -device to add (a PCI card behind the host bridge)")
    ap.add_argument("--rng-seed", action="store_true",
                    help='put a fresh 64-byte "rng-seed" in /chosen, as a boot loader does')
    ap.add_argument("--send", action="append", default=[],
                    help="TRIGGER=>TEXT: once the console has shown TRIGGER, type TEXT on the serial "
                         "port (\\r, \\n and \\xNN escapes, so \\x03 is Ctrl-C); each in turn, after "
                         "the previous one was sent")
    ap.add_argument("--pflash",
                    help="the board's NOR flash contents (padded with 0xFF to 8 MiB); default all 0xFF")
    ap.add_argument("--pflash-out",
                    help="where to copy the flash as the run left it (a later run's --pflash)")
    ap.add_argument("--pflash-in-place", action="store_true",
                    help="QEMU writes the --pflash file itself (it must be the flash's full size)")
    ap.add_argument("--qemu-arg", action="append", default=[],
                    help="one more word of QEMU's command line (scripts/guest-profile.py adds its trace so)")
    ap.add_argument("--interactive", action="store_true",
                    help="console on this terminal, no checks")
    ap.add_argument("--keep", action="store_true", default=bool(os.environ.get("ZELVO_QEMU_KEEP")),
                    help="keep the run's temporary folder when the run fails (also ZELVO_QEMU_KEEP=1)")
    args = ap.parse_args()

    # A run stopped from outside (a test's time limit) still cleans up.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    work = tempfile.mkdtemp(prefix="zelvo-qemu-")
    rc = 1
    try:
        rc = run(args, work)
        if args.pflash_out:
            shutil.copyfile(os.path.join(work, "pflash.bin"), args.pflash_out)
    finally:
        if rc != 0 and args.keep:
            print(f"QEMU TEST: temporary folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return rc


def run(args, work):
    """The run in its temporary folder: 0 when it passed."""
    initrd_range = None
    qemu_extra = []
    if args.initramfs:
        size = os.path.getsize(args.initramfs)
        # Well above the image (bss included) and QEMU's placement of the
        # tree just past it; page aligned.
        start = (elf_load_end(args.kernel) + 0x800000 + 0xFFFFF) & ~0xFFFFF
        if start + size > 64 * 1024 * 1024:
            raise SystemExit("initramfs does not fit in the first 64 MiB")
        initrd_range = (start, start + size)
        qemu_extra += ["-device", f"loader,file={args.initramfs},addr=0x{start:x},force-raw=on"]

    dts = os.path.join(work, "board.dts")
    dtb = os.path.join(work, "board.dtb")
    with open(dts, "w") as f:
        f.write(make_dts(args.dts, args.bootargs, initrd_range, args.root_compatible))
        for extra in args.dts_extra:
            f.write("\n" + open(extra).read())
        if args.rng_seed:
            seed = " ".join(f"{b:02x}" for b in os.urandom(64))
            f.write(f"\n/ {{\n\tchosen {{\n\t\trng-seed = [{seed}];\n\t}};\n}};\n")
    subprocess.run([args.dtc, "-q", "-I", "dts", "-O", "dtb", "-o", dtb, dts], check=True)

    # Every boot has the board's flash; QEMU writes to the file, so the run
    # works on a copy and a test's own contents stay as they were.
    flash = os.path.join(work, "pflash.bin")
    if args.pflash_in_place:
        if not args.pflash or os.path.getsize(args.pflash) != PFLASH_SIZE:
            raise SystemExit(f"--pflash-in-place needs a --pflash file of {PFLASH_SIZE} bytes")
        flash = os.path.abspath(args.pflash)
    else:
        contents = open(args.pflash, "rb").read() if args.pflash else b""
        if len(contents) > PFLASH_SIZE:
            raise SystemExit(f"{args.pflash}: larger than the board's {PFLASH_SIZE} bytes of flash")
        with open(flash, "wb") as f:
            f.write(contents + b"\xff" * (PFLASH_SIZE - len(contents)))
    qemu_extra += ["-drive", f"if=pflash,format=raw,file={flash}"]

    # The monitor answers only at a time-out: where the processor stood then.
    args.monitor = None if args.interactive else os.path.join(work, "monitor.sock")
    monitor = f"unix:{args.monitor},server=on,wait=off" if args.monitor else "none"
    cmd = [args.qemu, "-M", "mpc8544ds", "-cpu", "e500v2", "-m", str(RAM_SIZE // (1024 * 1024)),
           "-nographic", "-no-reboot", "-nic", "none", "-monitor", monitor,
           "-kernel", args.kernel, "-dtb", dtb] + qemu_extra
    for d in args.device:
        cmd += ["-device", d]
    cmd += CLOCKS[args.clock or ("sleeping" if args.interactive else "counted")]
    cmd += args.qemu_arg
    if args.interactive:
        # The console on this terminal: Ctrl-C and Ctrl-Z go to the guest
        # (signal=off), Ctrl-a x still ends QEMU (mux=on).
        at = cmd.index("-nographic")
        cmd[at:at + 1] = ["-display", "none", "-chardev", "stdio,id=console,mux=on,signal=off",
                          "-serial", "chardev:console"]
        # QEMU owns the terminal until it ends; the folder goes afterwards.
        return subprocess.run(cmd).returncode

    executed = {}
    if args.executed:
        syms = {}
        out = subprocess.run([args.nm, args.kernel], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3:
                syms[parts[2]] = int(parts[0], 16)
        for name in args.executed:
            if name not in syms:
                raise SystemExit(f"{args.kernel}: no symbol {name}")
            executed[name] = syms[name]
        # A block holding the address starts at most a few instructions before it.
        ranges = ",".join(f"0x{a - 0x80:x}+0x84" for a in executed.values())
        code_log = os.path.join(work, "in_asm.log")
        cmd += ["-d", "in_asm", "-D", code_log, "-dfilter", ranges]

    at = cmd.index("-nographic")
    cmd[at:at + 1] = ["-display", "none", "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console"]
    sends = []
    for item in args.send:
        boot = None
        m = re.match(r"(\d+):(?=.*=>)", item)
        if m:
            boot, item = int(m.group(1)), item[m.end():]
        trigger, sep, typed = item.partition("=>")
        if not sep:
            raise SystemExit(f"--send {item!r}: no '=>'")
        typed = re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), typed)
        sends.append((boot, trigger, typed.replace("\\r", "\r").replace("\\n", "\n").encode()))
    boots = [[]]
    for e in args.expect:
        if e is NEXT_BOOT:
            boots.append([])
        else:
            boots[-1].append(e)
    texts = []
    failure = None
    for number, expects in enumerate(boots, 1):
        # Each boot types its answers afresh.
        own = [(t, x) for b, t, x in sends if b is None or b == number]
        # QEMU's own messages (its warnings, its errors) are not the
        # guest's console: they are kept apart and shown after it.
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if own else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        said = []
        reader = threading.Thread(target=lambda: said.append(proc.stderr.read()), daemon=True)
        reader.start()
        try:
            failure, text = watch(args, proc, own, expects, executed, code_log if executed else None)
        finally:
            # However the boot ends, QEMU ends with it.
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        reader.join(5)
        qemu_said = b"".join(said).decode("utf-8", "replace").replace("\r", "").strip()
        if qemu_said:
            text += f"\nQEMU TEST: QEMU's own messages\n{qemu_said}\n"
        if len(boots) > 1:
            text = f"QEMU TEST: boot {number}\n" + text
            if failure:
                failure = f"boot {number}: {failure}"
        texts.append(text)
        if failure:
            break
    text = "".join(texts)

    if args.log:
        os.makedirs(os.path.dirname(args.log), exist_ok=True)
        with open(args.log, "w") as f:
            f.write(text)
    sys.stdout.write(text)
    if failure:
        print(f"\nQEMU TEST FAILED: {failure}" + (f" (log: {args.log})" if args.log else ""))
        return 1
    print("\nQEMU TEST PASSED")
    return 0


def processor_state(args):
    """The registers QEMU's monitor shows, with the kernel functions the
    instruction pointer and the link register lie in: what a hung boot was
    doing. Empty when the monitor cannot be asked."""
    import socket
    if not args.monitor:
        return ""
    answer = b""
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(2)
            s.connect(args.monitor)
            s.sendall(b"info registers\n")
            end = time.monotonic() + 2
            while answer.count(b"(qemu)") < 2 and time.monotonic() < end:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError as e:
        return f"(monitor: {e})\n"
    text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", answer.decode("utf-8", "replace")).replace("\r", "")
    # From the first register line to the next prompt: not the typed command's echo.
    if "NIP" in text:
        text = text[text.rfind("\n", 0, text.find("NIP")) + 1:]
        text = text[:text.find("(qemu)")] if "(qemu)" in text else text
    try:
        out = subprocess.run([args.nm, "-n", "-C", args.kernel], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return text
    syms = []
    for line in out.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) == 3 and parts[1] in "tTwW":
            syms.append((int(parts[0], 16), parts[2]))
    for reg in ("NIP", "LR"):
        m = re.search(rf"\b{reg}\s+([0-9a-fA-F]{{8}})", text)
        if m:
            addr = int(m.group(1), 16)
            near = [sym for sym in syms if sym[0] <= addr]
            if near:
                text += f"{reg} {addr:08x} is {near[-1][1]}+0x{addr - near[-1][0]:x}\n"
    return text


def watch(args, proc, sends, expects, executed, code_log):
    """Reads one boot's console until the boot is decided, then checks it: the
    failure (None when it passed) and the console text."""
    sent_upto = 0
    stuck = None
    deadline = time.monotonic() + args.timeout
    output = b""
    failure = None
    cut_at = next((e[4:] for e in expects if e.startswith("cut:")), None)
    cut = False
    # Warning reports are judged once closed; the lines already fed to the scanner.
    scanner = ReportScanner()
    scanned = 0
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            if not args.expect_no_output:
                failure = f"time-out after {args.timeout:.0f} s"
                stuck = processor_state(args)
            break
        r, _, _ = select.select([proc.stdout], [], [], min(remaining, 0.5))
        if r:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                # The console closed: QEMU is on its way out (its own
                # messages may still come); it has until the time-out.
                try:
                    proc.wait(max(0.0, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    pass
                break
            output += chunk
            text = output.decode("utf-8", "replace").replace("\r", "")
            # Type the next answer once its prompt has been shown.
            while sends and text.find(sends[0][0], sent_upto) >= 0:
                sent_upto = text.find(sends[0][0], sent_upto) + len(sends[0][0])
                proc.stdin.write(sends.pop(0)[1])
                proc.stdin.flush()
            # Whole lines only: an expected panic line may arrive in pieces.
            complete = text[:text.rfind("\n") + 1].splitlines()
            for line in complete[scanned:]:
                for report in scanner.feed(line):
                    failure = failure or unnamed_report(report, expects, args.allow_warning)
                if failure:
                    break
                if any(expect_matches(e, line) for e in expects):
                    continue
                for pat in FAIL_PATTERNS:
                    if pat.search(line):
                        failure = f"console shows failure: {line.strip()}"
                        break
                for r in args.reject:
                    if r in line:
                        failure = f"console shows a rejected line: {line.strip()}"
                        break
                if failure:
                    break
            scanned = len(complete)
            if failure:
                break
            # The power goes at once: nothing after this line reaches the flash.
            if cut_at is not None and cut_at in text:
                proc.kill()
                cut = True
                break
        elif proc.poll() is not None:
            break
    still_running = proc.poll() is None
    if still_running and not cut:
        # Asked to end, QEMU writes out what it logs (-D files) first.
        proc.terminate()
        try:
            proc.wait(2)
        except subprocess.TimeoutExpired:
            pass
    if proc.poll() is None:
        proc.kill()
    status = proc.wait()
    rest = proc.stdout.read()
    if rest:
        output += rest
    text = output.decode("utf-8", "replace").replace("\r", "")
    # The reports the console ended in, or that the boot's last lines closed.
    if not failure:
        for line in text.splitlines()[scanned:]:
            for report in scanner.feed(line):
                failure = failure or unnamed_report(report, expects, args.allow_warning)
        for report in scanner.finish():
            failure = failure or unnamed_report(report, expects, args.allow_warning)
    if stuck:
        text += "\nQEMU TEST: processor state at the time-out\n" + stuck

    if args.expect_no_output and not failure:
        if text.strip():
            failure = "console output where none was expected"
        elif not still_running:
            failure = f"QEMU exited with status {status} before the time-out"
        else:
            print("no output")
    pos = 0
    for e in expects:
        if e.startswith("any:"):
            if text.find(e[4:]) < 0:
                failure = failure or f"expected line not seen: {e[4:]!r}"
                break
            continue
        if e.startswith("cut:"):
            e = e[4:]
        if e.startswith("re:"):
            m = re.compile(e[3:], re.M).search(text, pos)
            i, end = (m.start(), m.end()) if m else (-1, -1)
        else:
            i = text.find(e, pos)
            end = i + len(e)
        if i < 0:
            failure = failure or f"expected line not seen: {e!r}"
            break
        pos = end
    if not failure and not cut and not args.expect_no_output and args.exit_status is not None and status != args.exit_status:
        failure = f"QEMU exited with status {status}, expected {args.exit_status}"
    if executed and not failure:
        code = open(code_log).read() if os.path.exists(code_log) else ""
        for name, addr in executed.items():
            if not re.search(rf"^0x{addr:08x}:", code, re.M):
                failure = f"code at {name} (0x{addr:08x}) never ran"
                break
    return failure, text


if __name__ == "__main__":
    sys.exit(main())
