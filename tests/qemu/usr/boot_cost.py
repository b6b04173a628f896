#!/usr/bin/env python3
"""Report what a boot costs, in guest instructions, up to the first program.

Runs the QEMU test command given after "--" (a boot under -icount shift=0
with "initcall_debug", so that the log's time stamps count instructions:
"[    0.041000]" is 41 M) and prints the instructions run before
"Run /init as init process" and the costliest start-up calls by name (the
image prints code addresses; its symbol file names them). A figure, not a
limit: the run fails only when the boot test itself fails or the lines the
figure comes from are missing.
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from initcall_check import symbols  # noqa: E402

STAMP = r"^\[ *(\d+)\.(\d{6})\] "


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", default="llvm-nm")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--top", type=int, default=5)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    run = subprocess.run(cmd, capture_output=True, text=True)
    log = run.stdout
    if run.returncode != 0:
        sys.stdout.write(log + run.stderr)
        return 1

    m = re.search(STAMP + r"Run /init as init process$", log, re.M)
    if not m:
        print('boot cost: no "Run /init as init process" line')
        return 1
    to_init = int(m.group(1)) * 1_000_000 + int(m.group(2))
    code, _ = symbols(a.nm, a.kernel)
    calls = []
    for c in re.finditer(r"initcall 0x([0-9a-f]{8}) returned -?\d+ after (\d+) usecs", log):
        addr, usecs = int(c.group(1), 16), int(c.group(2))
        calls.append((usecs, code.get(addr, f"0x{addr:08x}")))
    if not calls:
        print("boot cost: no initcall_debug lines")
        return 1
    calls.sort(reverse=True)
    print(f'boot cost: {to_init / 1000:.1f} M instructions to "Run /init as init process"; '
          f"start-up calls {sum(u for u, _ in calls) / 1000:.1f} M in all")
    for usecs, name in calls[:a.top]:
        print(f"boot cost: {usecs / 1000:8.1f} M  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
