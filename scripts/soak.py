#!/usr/bin/env python3
"""Soak the run image: boot it on the 256 MiB board as `make run` does and
run a mixed load for a while, then say what each part of the load did.

    soak.py --kernel vmzelvo --dts BOARD --dts-extra RUN_BOARD \\
        --initramfs run-soak.cpio --flash run-flash.bin --out DIR [--seconds N]

The RAM disk is the run image's with the soak script (/bin/soak); the
board's flash is a fresh copy of the run flash (DIR/flash.bin), so that
the JFFS2 workers write real flash. At the prompt the script types
`soak -t SECONDS` and the soak's workers run side by side for that long by
the guest's uptime (tests/qemu/usr/soak/soak names them); then `exit`
resets the board. The host's bound (--bound) only stops a soak that hangs.

The report: a table of the workers with their operations and failures
(the first failure's message, and the later ones logged), memory at the
start, at the end, at its lowest and once the load is gone, and every
kernel warning report, oops, BUG, panic or other sign of trouble the
console showed. The console log is DIR/console.log, written as it comes.
Exit status 1 on any failure, warning, missing result or time-out.

The guest's clock is --clock, one of the QEMU runner's (scripts/qemu-test.py);
the default is the one `make run` uses, so that sleeps take their time on
the wall clock as the soak's load expects.
"""
import argparse
import importlib.util
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("qemu_test", os.path.join(HERE, "qemu-test.py"))
runner = importlib.util.module_from_spec(spec)
spec.loader.exec_module(runner)

# `make run`'s clock: the runner's default for --interactive.
RUN_CLOCK = "sleeping"
PROMPT = "zelvo:/# "

RESULT = re.compile(r"soak: result (\S+) ops=(\d+) failures=(\d+)(?P<late> \(did not stop[^)]*\))?(?: first: (?P<first>.*))?$")
END = re.compile(r"soak: end after (\d+) s: (\d+) operations, (\d+) failures")
MEMORY = re.compile(r"soak: memory (at the start|at the end|at its lowest|with the workers gone[^:]*): (.*)$")
# Kernel records that mean trouble besides the warning reports the runner
# knows: the OOM killer, failed allocations, hung or stalled tasks, user
# programs killed by faults.
TROUBLE = re.compile(r"Out of memory|oom-kill|invoked oom-killer|page allocation failure|blocked for more than"
                     r"|soft lockup|hard LOCKUP|rcu.*stall|Unable to handle kernel|unhandled signal"
                     r"|Kernel panic|BUG|WARNING|Oops")


def boot_files(args, work):
    """The board tree (with the RAM disk's place) and the QEMU command."""
    size = os.path.getsize(args.initramfs)
    # Clear of the image and of the tree QEMU puts past it, as the runner places it.
    start = (runner.elf_load_end(args.kernel) + 0x800000 + 0xFFFFF) & ~0xFFFFF
    if start + size > 64 * 1024 * 1024:
        raise SystemExit("the RAM disk does not fit in the first 64 MiB")
    dts, dtb = os.path.join(work, "board.dts"), os.path.join(work, "board.dtb")
    with open(dts, "w") as f:
        f.write(runner.make_dts(args.dts, args.bootargs, (start, start + size)))
        for extra in args.dts_extra:
            f.write("\n" + open(extra).read())
        # A boot loader's seed, as make run hands one.
        seed = " ".join(f"{b:02x}" for b in os.urandom(64))
        f.write(f"\n/ {{\n\tchosen {{\n\t\trng-seed = [{seed}];\n\t}};\n}};\n")
    subprocess.run([args.dtc, "-q", "-I", "dts", "-O", "dtb", "-o", dtb, dts], check=True)
    return [args.qemu, "-M", "mpc8544ds", "-cpu", "e500v2", "-m", str(runner.RAM_SIZE // (1024 * 1024)),
            "-display", "none", "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
            "-no-reboot", "-nic", "none", "-monitor", "none", "-kernel", args.kernel, "-dtb", dtb,
            "-device", f"loader,file={args.initramfs},addr=0x{start:x},force-raw=on",
            "-drive", f"if=pflash,format=raw,file={args.flash_copy}"] + runner.CLOCKS[args.clock] + \
        [a for d in args.device for a in ("-device", d)] + args.qemu_arg


class Stopped(Exception):
    """The soak was stopped from outside (Ctrl-C, a signal)."""


def stop(signum, _frame):
    raise Stopped(f"stopped from outside (signal {signum})")


def run_guest(args, cmd, log):
    """Boots, types the soak and `exit`, and keeps the console: its text,
    and how the run ended when it did not end by itself (None when it did)."""
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    said = []
    text = ""
    shown = 0
    stage = "boot"
    deadline = time.monotonic() + args.boot_bound
    problem = None
    typed = f"soak -t {args.seconds}" + (f" {args.soak_opts}" if args.soak_opts else "")
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                problem = {"boot": f"no prompt within {args.boot_bound:.0f} s",
                           "soak": f"the soak did not end within {args.bound:.0f} s",
                           "exit": "QEMU did not end within 120 s of `exit`"}[stage]
                break
            r, _, _ = select.select([proc.stdout, proc.stderr], [], [], min(left, 1.0))
            if proc.stderr in r:
                chunk = os.read(proc.stderr.fileno(), 65536)
                if chunk:
                    said.append(chunk)
            if proc.stdout not in r:
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                proc.wait()
                break
            piece = chunk.decode("utf-8", "replace").replace("\r", "")
            log.write(piece)
            log.flush()
            text += piece
            # The guest's own progress lines, as they come.
            lines = text[shown:].split("\n")
            for line in lines[:-1]:
                if re.match(r"soak: (workers|at \d+ s|memory at the start)", line) or "cut here" in line:
                    print(line, flush=True)
            shown = len(text) - len(lines[-1])
            if stage == "boot" and text.endswith(PROMPT):
                proc.stdin.write((typed + "\n").encode())
                proc.stdin.flush()
                stage = "soak"
                typed_at = len(text)
                deadline = time.monotonic() + args.bound
            elif stage == "soak" and text.endswith(PROMPT) and "soak: workers:" not in text[typed_at:]:
                # The shell is back without a soak: the command was refused.
                said_back = text[typed_at:].strip().split("\n")[1:-1]
                problem = "the soak did not start: " + " / ".join(said_back)
                break
            elif stage == "soak" and END.search(text) and text.endswith(PROMPT):
                proc.stdin.write(b"exit\n")
                proc.stdin.flush()
                stage = "exit"
                deadline = time.monotonic() + 120
    except Stopped as e:
        problem = str(e)
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    rest = proc.stderr.read()
    if rest:
        said.append(rest)
    qemu_said = b"".join(said).decode("utf-8", "replace").strip()
    if qemu_said:
        log.write(f"\nSOAK: QEMU's own messages\n{qemu_said}\n")
    if problem is None and stage != "exit":
        problem = f"QEMU ended with status {proc.returncode} before the soak was over"
    elif problem is None and proc.returncode != 0:
        problem = f"QEMU ended with status {proc.returncode}"
    return text, problem


def kernel_trouble(lines):
    """The warning reports (each as its shown lines), and the other kernel
    records that mean trouble, after the first program started."""
    reports = [runner.show_report(r).strip("\n") for r in runner.warning_reports(lines)]
    in_report = set()
    for r in runner.warning_reports(lines):
        in_report.update(r)
    other = []
    started = False
    for line in lines:
        if "Run /init as init process" in line:
            started = True
        if line in in_report:
            continue
        if runner.TIMESTAMP.match(line) and TROUBLE.search(line) and (started or "panic" in line):
            other.append(line.strip())
        elif any(p.search(line) for p in runner.FAIL_PATTERNS):
            other.append(line.strip())
    return reports, other


def report(args, text, problem):
    lines = text.split("\n")
    workers = []
    for line in lines:
        m = re.search(r"soak: workers: (.*)$", line)
        if m:
            workers = m.group(1).split()
            break
    results, notes, failures, stderr, memory = {}, {}, {}, {}, {}
    end = None
    for line in lines:
        m = RESULT.search(line)
        if m:
            results[m.group(1)] = (int(m.group(2)), int(m.group(3)), (m.group("late") or "").strip(),
                                   m.group("first") or "")
        m = re.search(r"soak: note (\S+): (.*)$", line)
        if m:
            notes[m.group(1)] = m.group(2)
        m = re.search(r"soak: failure (\S+) (.*)$", line)
        if m:
            failures.setdefault(m.group(1), []).append(m.group(2))
        m = re.search(r"soak: stderr (\S+): (.*)$", line)
        if m:
            stderr.setdefault(m.group(1), []).append(m.group(2))
        m = MEMORY.search(line)
        if m:
            memory[m.group(1)] = m.group(2)
        m = END.search(line)
        if m:
            end = m
    bad = []
    if problem:
        bad.append(problem)

    print(f"\nSOAK: {args.seconds} s asked, clock '{args.clock}'" +
          (f", {end.group(1)} s run by the guest's uptime" if end else ""))
    width = max([len(w) for w in workers] + [6])
    print(f"{'worker':<{width}}  {'operations':>10}  {'failures':>8}  first failure")
    for w in workers:
        if w not in results:
            print(f"{w:<{width}}  {'-':>10}  {'-':>8}  no result")
            bad.append(f"{w}: no result")
            continue
        ops, fails, late, first = results[w]
        print(f"{w:<{width}}  {ops:>10}  {fails:>8}  {(late + ' ' if late else '') + first}")
        if fails:
            bad.append(f"{w}: {fails} failures")
        elif ops == 0:
            bad.append(f"{w}: no operation done")
    for w in workers:
        for note in [notes.get(w)] if w in notes else []:
            print(f"  {w}: {note}")
        for f in failures.get(w, []):
            print(f"  {w} failed {f}")
        for e in stderr.get(w, []):
            print(f"  {w} error output: {e}")
    print("memory:")
    for key in ("at the start", "at the end", "at its lowest"):
        print(f"  {key:<14} {memory.get(key, '(not shown)')}")
    for key, value in memory.items():
        if key.startswith("with the workers gone"):
            print(f"  load gone      {value}")

    reports, other = kernel_trouble(lines)
    if reports or other:
        print(f"kernel warnings: {len(reports)} reports, {len(other)} other lines")
        for r in reports:
            print("  report:\n" + r)
        for line in other:
            print(f"  {line}")
        bad.append("kernel warnings on the console")
    else:
        print("kernel warnings: none")
    if end is None and not problem:
        bad.append("no closing line from the soak")
    print(f"console log: {args.log}")
    if bad:
        print("SOAK FAILED: " + "; ".join(bad))
        return 1
    print("SOAK PASSED")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qemu", default="qemu-system-ppc")
    ap.add_argument("--dtc", default="dtc")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dts", required=True)
    ap.add_argument("--dts-extra", action="append", default=[])
    ap.add_argument("--device", action="append", default=[],
                    help="a QEMU -device to add, as the run board's clock (the runner's option)")
    ap.add_argument("--qemu-arg", action="append", default=[], help="a further QEMU argument (the runner's option)")
    ap.add_argument("--initramfs", required=True, help="the run image's RAM disk with the soak script")
    ap.add_argument("--flash", required=True, help="the run flash, copied afresh for each soak")
    ap.add_argument("--out", required=True, help="folder of the console log and the flash copy")
    ap.add_argument("--bootargs", default="console=ttyS0,115200")
    ap.add_argument("--seconds", type=int, default=900, help="how long the load runs, by the guest's uptime")
    ap.add_argument("--soak-opts", default="",
                    help="more words for the soak command: its options and workers (tests/qemu/usr/soak/soak)")
    ap.add_argument("--clock", choices=sorted(runner.CLOCKS), default=RUN_CLOCK,
                    help=f"how guest time runs (scripts/qemu-test.py); default '{RUN_CLOCK}', make run's")
    ap.add_argument("--bound", type=float,
                    help="host seconds the soak may take from the prompt on before it is stopped "
                         "(default three times --seconds, plus 600; ten times on the counted clock, "
                         "whose guest seconds are instructions and take longer on a busy host)")
    ap.add_argument("--boot-bound", type=float, default=300, help="host seconds until the prompt")
    args = ap.parse_args()
    if args.bound is None:
        args.bound = (10 if args.clock == "counted" else 3) * args.seconds + 600

    os.makedirs(args.out, exist_ok=True)
    args.log = os.path.join(args.out, "console.log")
    args.flash_copy = os.path.join(args.out, "flash.bin")
    contents = open(args.flash, "rb").read()
    if len(contents) > runner.PFLASH_SIZE:
        raise SystemExit(f"{args.flash}: larger than the board's flash")
    with open(args.flash_copy, "wb") as f:
        f.write(contents + b"\xff" * (runner.PFLASH_SIZE - len(contents)))
    print(f"SOAK: {args.seconds} s of load, clock '{args.clock}'; console log: {args.log}", flush=True)
    # Stopped early, the soak still reports what the guest said so far.
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    work = tempfile.mkdtemp(prefix="zelvo-soak-")
    try:
        cmd = boot_files(args, work)
        with open(args.log, "w") as log:
            text, problem = run_guest(args, cmd, log)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report(args, text, problem)


if __name__ == "__main__":
    sys.exit(main())
