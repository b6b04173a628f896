#!/usr/bin/env python3
"""Report what a boot costs, in guest instructions, up to the run image's
shell, booted from the RAM disk and from the board flash (as `make run`
boots): each boot runs under -icount shift=0 (one nanosecond of guest time
per instruction), and at the first prompt the shell prints the kernel's
uptime, which is then the instruction count. Also the count at the first
program ("Run /init as init process" or "Run /sbin/init as init process").

    shell_cost.py --ramdisk ARCHIVE --flash FLASH -- RUNNER_COMMAND...

RUNNER_COMMAND is the QEMU runner with its kernel, board tree and log; the
script adds the boot's own arguments. A figure, not a limit: the run fails
only when a boot fails or its lines are missing.
"""
import argparse
import re
import subprocess
import sys

STAMP = r"^\[ *(\d+)\.(\d{6})\] "
PROMPT = "zelvo:/# "


def one(cmd, what):
    run = subprocess.run(cmd + ["--clock=counted", "--rng-seed", "--send", f"{PROMPT}=>cat /proc/uptime\\n",
                                "--send", f"{PROMPT}=>exit\\n", "--expect", "reboot: Restarting system",
                                "--exit-status", "0"], capture_output=True, text=True)
    out = run.stdout
    init = re.search(STAMP + r"Run /(?:sbin/)?init as init process$", out, re.M)
    up = re.search(r"cat /proc/uptime\n(\d+)\.(\d\d) ", out)
    if run.returncode != 0 or not init or not up:
        sys.stdout.write(out + run.stderr)
        print(f"shell cost: the {what} boot failed or lacks its lines")
        return None
    return (int(init.group(1)) * 1000 + int(init.group(2)) / 1000, int(up.group(1)) * 1000 + int(up.group(2)) * 10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ramdisk", required=True)
    ap.add_argument("--flash", required=True)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    i = cmd.index("--bootargs") + 1
    flash_cmd = list(cmd)
    flash_cmd[i] += " root=/dev/mtdblock0 rootfstype=squashfs"
    ram = one(cmd + ["--initramfs", a.ramdisk], "RAM disk")
    flash = one(flash_cmd + ["--pflash", a.flash], "flash")
    if not ram or not flash:
        return 1
    for name, (init, shell) in (("RAM disk", ram), ("flash root", flash)):
        print(f"shell cost: {name}: {init:.1f} M instructions to the first program, {shell:.0f} M to the shell")
    return 0


if __name__ == "__main__":
    sys.exit(main())
