#!/usr/bin/env python3
"""Where a QEMU test's guest instructions go, function by function.

    guest-profile.py --build build/ppc --test qemu.ipv4_ipfwd \\
        --after ipfwd_image_bench --start __dev_queue_xmit --stop msleep \\
        [--per 1000] [--top 20]

Runs the test's own command (from ctest) with QEMU stepping one guest
instruction at a time and logging each one it executes (-singlestep -d
exec,nochain) into a pipe, and counts, between the first execution of the
--start function and the next execution of the --stop function after it,
the instructions run in each function of the test's image (user-mode
addresses count as "(user)"). --start NAME@N starts at the N-th execution,
and with --after, executions count only from the first of that function on.
--windows K counts K windows, each opening at the next start after the
last one closed; with --start and --stop naming the same function, its
executions open and close windows in turn (bench_lo marks each timed span
with two getppid calls: --start sys_getppid --stop sys_getppid --windows 10
profiles its ten cases in one run). --per N divides every count by N (a
packet's share of N packets). Nothing is checked: it prints a table per
window, costliest first. Under the trace a run is some thirty times slower;
the test's time-out is stretched by --slow.
"""
import argparse
import bisect
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading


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
            names.append(parts[2].split("(")[0])
    return starts, names


def address_of(starts, names, want):
    for a, n in zip(starts, names):
        if n == want:
            return a
    raise SystemExit(f"no function {want} in the image")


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
    fifo = os.path.join(work, "exec.log")
    os.mkfifo(fifo)
    at = cmd.index("--log")
    cmd[at + 1] = os.path.join(work, "console.log")
    cmd += ["--qemu-arg=-singlestep", "--qemu-arg=-d", "--qemu-arg=exec,nochain", "--qemu-arg=-D",
            f"--qemu-arg={fifo}"]

    windows = []
    state = {"open": False}
    line_pc = re.compile(rb"\[[0-9a-f]{8}/([0-9a-f]{8})/")

    def reader():
        start_mark = f"/{start_at:08x}/".encode()
        stop_mark = f"/{stop_at:08x}/".encode()
        after_mark = f"/{after_at:08x}/".encode() if after_at is not None else None
        hits = 0
        window = None
        rest = b""
        with open(fifo, "rb") as f:
            while True:
                chunk = f.read(1 << 22)
                if not chunk:
                    break
                data = rest + chunk
                cut = data.rfind(b"\n") + 1
                data, rest = data[:cut], data[cut:]
                pos = 0
                while pos < len(data) and (window is not None or len(windows) < args.windows):
                    if after_mark:
                        i = data.find(after_mark, pos)
                        if i < 0:
                            break
                        pos = data.find(b"\n", i) + 1
                        after_mark = None
                    elif window is None:
                        i = data.find(start_mark, pos)
                        if i < 0:
                            break
                        hits += 1
                        pos = data.find(b"\n", i) + 1
                        if hits >= hits_needed:
                            # The window holds the start's own instruction.
                            window = collections.Counter(line_pc.findall(data, data.rfind(b"\n", 0, i) + 1, pos))
                            windows.append(window)
                            state["open"] = True
                    else:
                        i = data.find(stop_mark, pos)
                        end = len(data) if i < 0 else data.rfind(b"\n", 0, i) + 1
                        window.update(line_pc.findall(data, pos, end))
                        if i < 0:
                            break
                        # The stop's own instruction closes the window and belongs to none.
                        window = None
                        state["open"] = False
                        pos = data.find(b"\n", i) + 1

    t = threading.Thread(target=reader)
    t.start()
    run = subprocess.run(cmd, capture_output=True, text=True)
    t.join()
    shutil.rmtree(work, ignore_errors=True)
    if run.returncode:
        sys.stderr.write(run.stdout[-4000:])
        sys.stderr.write("guest-profile: the test failed under the trace\n")
    if not windows or state["open"]:
        raise SystemExit("guest-profile: the window never closed")

    for k, counts in enumerate(windows):
        per_function = collections.Counter()
        for pc, n in counts.items():
            a = int(pc, 16)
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
