#!/usr/bin/env python3
"""The run image's clock as a person at the console meets it: the QEMU
runner started as `make run` starts it (--interactive, its clock), on a
pseudo-terminal of its own, with commands typed at the shell's prompt.
After an idle pause a loopback ping must average under a millisecond (its
round trip is tens of microseconds of the guest's work), and `sleep 3`
must take three seconds both of the guest's uptime and of the host's
wall clock; then `exit` ends the run with QEMU's status 0.

    interactive_clock.py [--idle S] -- RUNNER_COMMAND...

RUNNER_COMMAND is the interactive run's command line, without a clock of
its own. Every wait is bounded: a run whose prompt, answer or exit does
not come fails when its own wait ends, with the console so far.
"""
import argparse
import os
import pty
import re
import select
import signal
import sys
import time

PROMPT = rb"zelvo:/# $"


class Console:
    """The runner on a pseudo-terminal: what it prints, what is typed."""

    def __init__(self, cmd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execvp(cmd[0], cmd)
            finally:
                os._exit(127)
        self.seen = b""
        self.pos = 0
        self.status = None

    def wait_for(self, pattern, seconds, what):
        """The match of pattern in what was printed since the last match,
        and the host's time when it came; a failure when it does not come
        within the given seconds."""
        rx = re.compile(pattern, re.M)
        end = time.monotonic() + seconds
        while True:
            m = rx.search(self.seen.replace(b"\r", b""), self.pos)
            if m:
                self.pos = m.end()
                return m, time.monotonic()
            left = end - time.monotonic()
            if left <= 0:
                raise Failure(f"{what}: not seen within {seconds:.0f} s")
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:  # the runner has ended and its terminal is gone
                    chunk = b""
                if not chunk:
                    raise Failure(f"{what}: the run ended first")
                self.seen += chunk

    def type(self, line):
        os.write(self.fd, line.encode() + b"\r")

    def prompt(self, seconds=20):
        self.wait_for(PROMPT, seconds, "the shell's prompt")

    def end(self, seconds):
        """QEMU's exit status, waiting at most the given seconds."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            # Drain the terminal, so a runner still printing does not block.
            r, _, _ = select.select([self.fd], [], [], 0.2)
            if r:
                try:
                    self.seen += os.read(self.fd, 65536)
                except OSError:
                    pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                return self.status
        return None

    def kill(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGTERM)
            if self.end(5) is None:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
        os.close(self.fd)


class Failure(Exception):
    pass


def uptime_pair(con, tag):
    """The uptime on the guest's line "TAG SECONDS" (the typed line spells
    the tag in two halves, so that its echo does not match) and the host
    time it came; the whole line, not a number cut short where the
    terminal's read ended."""
    m, t = con.wait_for(rb"^" + tag + rb" ([\d.]+)\n", 20, f"the uptime line {tag.decode()}")
    return float(m.group(1)), t


def session(con, idle):
    con.wait_for(PROMPT, 180, "the first prompt after the boot")
    print(f"interactive clock: idle {idle:.0f} s at the prompt", flush=True)
    time.sleep(idle)
    con.type("ping -c 5 127.0.0.1")
    m, _ = con.wait_for(rb"^round-trip min/avg/max = ([\d.]+)/([\d.]+)/([\d.]+) ms$", 30, "ping's summary")
    low, avg, high = (float(x) for x in m.groups())
    con.prompt()
    con.type("echo be""fore $(cut -d' ' -f1 /proc/uptime) && sleep 3 && echo af""ter $(cut -d' ' -f1 /proc/uptime)")
    up0, wall0 = uptime_pair(con, b"before")
    up1, wall1 = uptime_pair(con, b"after")
    con.prompt()
    con.type("exit")
    con.wait_for(rb"^.*reboot: Restarting system$", 30, "the reset after exit")
    status = con.end(30)

    print(f"interactive clock: ping round trip min {low:.3f} avg {avg:.3f} max {high:.3f} ms")
    print(f"interactive clock: sleep 3 took {up1 - up0:.3f} s of uptime, {wall1 - wall0:.3f} s of wall time")
    failures = []
    if avg >= 1.0:
        failures.append(f"the loopback ping averaged {avg:.3f} ms, not under 1 ms")
    # The uptime counts the sleep and two small commands (their
    # instructions, a few milliseconds); the wall time also the host's
    # scheduling, which a busy host stretches.
    if not 2.9 <= up1 - up0 <= 3.25:
        failures.append(f"sleep 3 took {up1 - up0:.3f} s of the guest's uptime")
    if not 2.9 <= wall1 - wall0 <= 6.0:
        failures.append(f"sleep 3 took {wall1 - wall0:.3f} s of the host's wall time")
    if status is None:
        failures.append("QEMU did not exit within 30 s of the reset")
    elif status != 0:
        failures.append(f"the run ended with status {status}, not 0")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--idle", type=float, default=5, help="seconds idle at the prompt before the ping")
    ap.add_argument("--log", help="where to keep the console")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    con = Console(cmd)
    try:
        failures = session(con, a.idle)
    except Failure as e:
        failures = [str(e)]
    finally:
        con.kill()
    text = con.seen.decode("utf-8", "replace").replace("\r", "")
    if a.log:
        os.makedirs(os.path.dirname(a.log), exist_ok=True)
        with open(a.log, "w") as f:
            f.write(text)
    if failures:
        sys.stdout.write(text)
        for f in failures:
            print(f"interactive clock: FAILED: {f}")
        return 1
    print("interactive clock: PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
