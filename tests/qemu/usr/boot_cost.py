#!/usr/bin/env python3
"""Report what a boot costs, in guest instructions, up to the first program.

Runs the QEMU test command given after "--" (a boot under -icount
shift=0, so the log's time stamps count instructions: "[    0.041000]" is
41 M) three times: as `make run` boots, with the boot loader's "rng-seed"
(the command plus --rng-seed) and its command line without
"initcall_debug"; the same without the seed; and seeded with
"initcall_debug", where the command has the shell print the kernel log's
initcall lines. The report gives the instructions run before "Run /init as
init process" in the first two boots, and the costliest start-up calls of
the third by name (the image prints code addresses; its symbol file names
them). The third boot is not the figure: recording each call costs
instructions of its own.

A call's cost is the distance between the time stamps of its "calling" and
"initcall ... returned" lines. The "after N usecs" of the returned line is
not used: until the clock source switch it counts whole 10 ms ticks.

A figure, not a limit: the run fails only when a boot test itself fails or
the lines the figures come from are missing.
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from initcall_check import symbols  # noqa: E402

STAMP = r"^\[ *(\d+)\.(\d{6})\] "


def stamp(m):
    """The time stamp of a match of STAMP, in thousands of instructions."""
    return int(m.group(1)) * 1_000_000 + int(m.group(2))


def boot(cmd):
    """(console log, error text or None) of one boot."""
    run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode != 0:
        return None, run.stdout + run.stderr
    return run.stdout, None


def to_init(log):
    m = re.search(STAMP + r"Run /init as init process$", log, re.M)
    return stamp(m) if m else None


def call_costs(log, code):
    """[(cost, name)] of every start-up call whose two lines the log holds."""
    started = {}
    calls = []
    for m in re.finditer(STAMP + r"(?:calling  0x([0-9a-f]{8}) @|initcall 0x([0-9a-f]{8}) returned)", log, re.M):
        if m.group(3):
            started[int(m.group(3), 16)] = stamp(m)
            continue
        addr = int(m.group(4), 16)
        if addr in started:
            calls.append((stamp(m) - started.pop(addr), code.get(addr, f"0x{addr:08x}")))
    return calls


def log_path(cmd, suffix):
    """cmd with its --log file renamed by suffix, so every boot keeps its own."""
    out = list(cmd)
    if "--log" in out:
        i = out.index("--log") + 1
        root, ext = os.path.splitext(out[i])
        out[i] = root + suffix + ext
    return out


def as_make_run(cmd):
    """cmd with "initcall_debug" taken off its command line."""
    out = list(cmd)
    i = out.index("--bootargs") + 1
    out[i] = " ".join(w for w in out[i].split() if w != "initcall_debug")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", default="llvm-nm")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--top", type=int, default=5)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command

    if "initcall_debug" not in cmd[cmd.index("--bootargs") + 1].split():
        print("boot cost: the command line has no initcall_debug")
        return 1
    logs = []
    for run in (as_make_run(cmd) + ["--rng-seed"], log_path(as_make_run(cmd), "-noseed"),
                log_path(cmd, "-calls") + ["--rng-seed"]):
        log, err = boot(run)
        if err is not None:
            sys.stdout.write(err)
            return 1
        logs.append(log)
    figures = [to_init(logs[0]), to_init(logs[1])]
    if None in figures:
        print('boot cost: no "Run /init as init process" line')
        return 1
    code, _ = symbols(a.nm, a.kernel)
    calls = call_costs(logs[2], code)
    if not calls:
        print("boot cost: no initcall_debug lines")
        return 1
    calls.sort(reverse=True)
    print(f'boot cost: {figures[0] / 1000:.1f} M instructions to "Run /init as init process" '
          f"with the boot loader's rng-seed, as make run boots ({figures[1] / 1000:.1f} M without one); "
          f"start-up calls {sum(c for c, _ in calls) / 1000:.1f} M in all, recorded by initcall_debug")
    for cost, name in calls[:a.top]:
        print(f"boot cost: {cost / 1000:8.1f} M  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
