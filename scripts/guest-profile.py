#!/usr/bin/env python3
"""Where a QEMU test's guest instructions go, function by function.

    guest-profile.py --build build/ppc --test qemu.ipv4_ipfwd \\
        --after ipfwd_image_bench --start __dev_queue_xmit --stop _printk \\
        [--per 1000] [--top 20]

Runs the test's own command (from ctest) with QEMU logging each block of
guest code it translates and each block it executes (-d in_asm,exec,nochain)
into a file it reads as it grows, and counts, between the first execution of the --start
function and the next execution of the --stop function after it, the
instructions run in each function of the test's image (user-mode addresses
count as "(user)"; a block cut short by an exception counts whole).
--start NAME@N starts at the N-th execution, and with --after, executions
count only from the first of that function on. --windows K counts K
windows, each opening at the next start after the last one closed; with
--start and --stop naming the same function, its executions open and close
windows in turn (bench_lo marks each timed span with two getppid calls:
--start sys_getppid --stop sys_getppid --windows 10 profiles its ten cases
in one run). --per N divides every count by N (a packet's share of N
packets). Nothing is checked: it prints a table per window, costliest
first. Under the trace a run is many times slower; the test's time-out is
stretched by --slow.
"""
import argparse
import bisect
import collections
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE = 1, 2


def test_command(build, test):
    out = subprocess.run(["ctest", "--show-only=json-v1", "-R", f"^{re.escape(test)}$"], cwd=build,
                         check=True, capture_output=True, text=True).stdout
    tests = json.loads(out)["tests"]
    if len(tests) != 1:
        raise SystemExit(f"{build}: no test named {test}")
    return tests[0]["command"]


def function_table(nm, image):
    """Sorted start addresses and their names (demangled, arguments dropped)."""
    out = subprocess.run([nm, "-C", "-n", image], check=True, capture_output=True, text=True).stdout
    starts, names = [], []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            starts.append(int(parts[0], 16))
            # A function of an anonymous namespace keeps its own name.
            names.append(parts[2].replace("(anonymous namespace)::", "").split("(")[0])
    return starts, names


def address_of(starts, names, want):
    for a, n in zip(starts, names):
        if n == want:
            return a
    raise SystemExit(f"no function {want} in the image")


def gathered(path, finished, size=1 << 22):
    """The log file's data in blocks of about size bytes, as QEMU appends
    it, until QEMU has finished. QEMU writes its log a line at a time,
    which a pipe turns into a wake-up of the reader per line; a file takes
    the lines at memory speed, and the blocks read are punched out of it
    again, so that it never holds more than a few blocks on disk."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong]
    fd = os.open(path, os.O_RDWR)
    offset = 0
    try:
        while True:
            last = finished.is_set()
            part = os.pread(fd, size, offset)
            if part:
                offset += len(part)
                yield part
                # Keep the size, give the blocks back.
                libc.fallocate(fd, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, 0, offset & ~0xFFFF)
            elif last:
                break
            else:
                time.sleep(0.01)
    finally:
        os.close(fd)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/ppc")
    ap.add_argument("--test", required=True, help="the ctest name, e.g. qemu.ipv4_ipfwd")
    ap.add_argument("--nm", default="llvm-nm")
    ap.add_argument("--start", required=True, help="NAME or NAME@N: the window opens at its N-th execution")
    ap.add_argument("--stop", required=True, help="NAME: the window closes at its next execution")
    ap.add_argument("--after", help="NAME: count executions of the start only once this one has run")
    ap.add_argument("--windows", type=int, default=1,
                    help="windows to count: each after the first opens at the next start after the last closed")
    ap.add_argument("--per", type=int, default=1)
    ap.add_argument("--top", type=int, default=25)
    ap.add_argument("--slow", type=float, default=40, help="the test's time-out times this (default 40)")
    args = ap.parse_args()

    cmd = test_command(args.build, args.test)
    image = cmd[cmd.index("--kernel") + 1]
    at = cmd.index("--timeout")
    cmd[at + 1] = str(float(cmd[at + 1]) * args.slow)
    starts, names = function_table(args.nm, image)
    start_name, _, nth = args.start.partition("@")
    start_at = address_of(starts, names, start_name)
    stop_at = address_of(starts, names, args.stop)
    hits_needed = int(nth or 1)
    after_at = address_of(starts, names, args.after) if args.after else None

    work = tempfile.mkdtemp(prefix="zelvo-profile-")
    trace = os.path.join(work, "exec.log")
    open(trace, "wb").close()
    finished = threading.Event()
    at = cmd.index("--log")
    cmd[at + 1] = os.path.join(work, "console.log")
    cmd += ["--qemu-arg=-d", "--qemu-arg=in_asm,exec,nochain", "--qemu-arg=-D", f"--qemu-arg={trace}"]

    windows = []
    state = {"open": False}
    # A translated block: "IN:" and one line per guest instruction; an
    # executed one: its host address and its guest address.
    block_re = re.compile(rb"^IN:[^\n]*\n((?:0x[0-9a-f]+:[^\n]*\n)+)", re.M)
    event_re = re.compile(rb"^IN:[^\n]*\n((?:0x[0-9a-f]+:[^\n]*\n)+)|^Trace \d+: (0x[0-9a-f]+) \[[0-9a-f]+/([0-9a-f]+)/",
                          re.M)
    insn_re = re.compile(rb"^0x([0-9a-f]+):", re.M)
    # Guest addresses of the instructions of the newest translation at each
    # block address, and of the block each host address holds.
    newest = {}
    fresh = {}
    held = {}

    def translated(body):
        pcs = [int(a, 16) for a in insn_re.findall(body)]
        newest[pcs[0]] = fresh[pcs[0]] = pcs

    def reader():
        start_mark = f"/{start_at:08x}/".encode()
        stop_mark = f"/{stop_at:08x}/".encode()
        after_mark = f"/{after_at:08x}/".encode() if after_at is not None else None
        hits = 0
        window = None
        rest = b""

        def count(data, a, b):
            for m in event_re.finditer(data, a, b):
                if m.group(1):
                    translated(m.group(1))
                    continue
                host, pc = m.group(2), int(m.group(3), 16)
                if pc in fresh:
                    held[host] = fresh.pop(pc)
                window.update(held.get(host) or newest.get(pc, (pc,)))

        for chunk in gathered(trace, finished):
            data = rest + chunk
            # Whole lines, and no translation cut short.
            cut = data.rfind(b"\n") + 1
            block = data.rfind(b"----------------\n", 0, cut)
            if block >= 0 and data.find(b"\n\n", block) < 0:
                cut = block
            data, rest = data[:cut], data[cut:]
            pos = 0
            while pos < len(data):
                if window is None:
                    mark = after_mark or (start_mark if len(windows) < args.windows else None)
                    i = data.find(mark, pos) if mark else -1
                    end = len(data) if i < 0 else data.rfind(b"\n", 0, i) + 1
                    for m in block_re.finditer(data, pos, end):
                        translated(m.group(1))
                    if i < 0:
                        break
                    line_end = data.find(b"\n", i) + 1
                    pos = line_end
                    if mark is after_mark:
                        after_mark = None
                        continue
                    hits += 1
                    if hits < hits_needed:
                        continue
                    window = collections.Counter()
                    windows.append(window)
                    state["open"] = True
                    # The start's own block opens the window.
                    count(data, end, line_end)
                    continue
                i = data.find(stop_mark, pos)
                end = len(data) if i < 0 else data.rfind(b"\n", 0, i) + 1
                count(data, pos, end)
                if i < 0:
                    break
                # The stop's own block closes the window and belongs to none.
                window = None
                state["open"] = False
                pos = data.find(b"\n", i) + 1

    t = threading.Thread(target=reader)
    t.start()
    # Once the last window has closed the rest of the run is not wanted
    # (a boot ends in a second's busy wait before the restart): it is
    # stopped there.
    run = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    while run.poll() is None:
        if len(windows) == args.windows and not state["open"]:
            os.killpg(run.pid, signal.SIGKILL)
            break
        time.sleep(0.2)
    out = run.communicate()[0]
    finished.set()
    t.join()
    shutil.rmtree(work, ignore_errors=True)
    if run.returncode and not (len(windows) == args.windows and not state["open"]):
        sys.stderr.write(out[-4000:])
        sys.stderr.write("guest-profile: the test failed under the trace\n")
    if not windows or state["open"]:
        raise SystemExit("guest-profile: the window never closed")

    for k, counts in enumerate(windows):
        per_function = collections.Counter()
        for a, n in counts.items():
            if a < 0xC0000000:
                per_function["(user)"] += n
                continue
            i = bisect.bisect_right(starts, a) - 1
            per_function[names[i] if i >= 0 else "?"] += n
        total = sum(per_function.values())
        per = f"{total / args.per:.0f} per {args.per}" if args.per > 1 else ""
        print(f"window {k + 1}: {total} instructions {per}")
        for name, n in per_function.most_common(args.top):
            print(f"{n / args.per:10.0f} {100.0 * n / total:5.1f}%  {name}")
        print()


if __name__ == "__main__":
    main()
