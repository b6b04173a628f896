#!/usr/bin/env python3
"""Run boot tests over and over on a busy machine, and report every run
that failed or timed out, with its console log.

A boot test that passes on an idle machine may still depend on timing:
on a wait the host's load stretches, or on an order of events that only
shows now and then. This runs the selected tests of a built tree (by
default every boot test) --runs times: each round is the whole selection,
--jobs runs at a time side by side (so `-R '^qemu.ubi_user$' --runs 1000
--jobs 12` is one test a thousand times, twelve at once), while --busy
extra processes spin on the processors (as many as there are by default).

Tests tied by ctest's fixtures or dependencies (a boot that leaves a
flash image, the next boot that reads it) run as one unit, in their
order, and one unit never runs beside another round of itself: they share
their files. A set-up that fails fails the tests that needed it.

Each run is the test's own command from ctest, with its console log and
the QEMU runner's temporary folder under --out; a passing run's log is
removed, a failing run's is kept. The summary names each test that
failed, how often and how (a time-out, an expected line not seen, ...),
and the log of each failing run. Exit status 1 when any run failed.

The boot tests count guest time in instructions, idle time passing at
once (the QEMU runner's clock "counted"); --clock runs them under another
of its clocks: "sleeping", `make run`'s, which waits idle time out on the
host's clock, or "host". Under the host's clock this QEMU now and then
leaves a timer the guest armed unnoticed; to see it, with the
decrementer's events and their host times in each failing run's trace:

    boot-stress.py -R '^qemu.ubi_user$' --runs 2000 --jobs 12 \
        --clock=host --runner-arg=--timeout=20 \
        --runner-arg=--qemu-arg=-msg --runner-arg=--qemu-arg=timestamp=on \
        --runner-arg=--qemu-arg=-trace '--runner-arg=--qemu-arg=ppc_decr_*' \
        --runner-arg=--qemu-arg=-trace --runner-arg=--qemu-arg=ppc_irq_set_exit \
        --runner-arg=--qemu-arg=-D '--runner-arg=--qemu-arg={run}.trace'
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time


class Test:
    """One ctest test: its command and what decides its verdict."""

    def __init__(self, record, build):
        self.name = record["name"]
        self.command = record["command"]
        self.cwd = build
        self.env = {}
        self.pass_patterns = []
        self.will_fail = False
        self.timeout = None
        self.setup = set()
        self.required = set()
        self.depends = set()
        for prop in record.get("properties", []):
            name, value = prop["name"], prop["value"]
            if name == "WORKING_DIRECTORY":
                self.cwd = value
            elif name == "ENVIRONMENT":
                for item in value:
                    key, _, val = item.partition("=")
                    self.env[key] = val
            elif name == "PASS_REGULAR_EXPRESSION":
                self.pass_patterns = [re.compile(p) for p in value]
            elif name == "WILL_FAIL":
                self.will_fail = bool(value)
            elif name == "TIMEOUT":
                self.timeout = float(value)
            elif name == "FIXTURES_SETUP":
                self.setup = set(value)
            elif name == "FIXTURES_REQUIRED":
                self.required = set(value)
            elif name == "DEPENDS":
                self.depends = set(value)

    @property
    def boots(self):
        """Whether the command runs the QEMU runner (so takes its arguments)."""
        return any(w.endswith("qemu-test.py") for w in self.command)

    def verdict(self, status, output):
        """How the run failed, or None when it passed, as ctest would judge it."""
        if self.pass_patterns:
            if any(p.search(output) for p in self.pass_patterns):
                return None
            return failure_of(output, status) + " (output does not match its pass pattern)"
        failed = status != 0
        if failed == self.will_fail:
            return None
        return "passed where it should fail" if self.will_fail else failure_of(output, status)


def tests_of(build):
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                         capture_output=True, text=True).stdout
    return [Test(t, build) for t in json.loads(out).get("tests", []) if t.get("command")]


def units_of(tests, regex):
    """The selected tests, with the set-ups their fixtures need, grouped
    into units: tests joined by a fixture or a dependency, in the order
    they must run."""
    by_name = {t.name: t for t in tests}
    providers = {}
    for t in tests:
        for f in t.setup:
            providers.setdefault(f, []).append(t)
    chosen = [t for t in tests if re.search(regex, t.name)]
    # What a chosen test needs is chosen too, as ctest does.
    todo = list(chosen)
    seen = {t.name for t in chosen}
    while todo:
        t = todo.pop()
        for need in [p for f in t.required for p in providers.get(f, [])] + \
                [by_name[d] for d in t.depends if d in by_name]:
            if need.name not in seen:
                seen.add(need.name)
                chosen.append(need)
                todo.append(need)
    # Units: the connected parts of the fixture and dependency links.
    parent = {t.name: t.name for t in chosen}

    def root(n):
        while parent[n] != n:
            parent[n] = parent[parent[n]]
            n = parent[n]
        return n

    for t in chosen:
        for need in [p for f in t.required for p in providers.get(f, [])] + \
                [by_name[d] for d in t.depends if d in by_name]:
            if need.name in parent:
                parent[root(t.name)] = root(need.name)
    groups = {}
    for t in chosen:
        groups.setdefault(root(t.name), []).append(t)
    units = []
    for members in groups.values():
        # Set-ups and dependencies before the tests that need them.
        ordered, placed = [], set()
        while len(ordered) < len(members):
            for t in members:
                if t.name in placed:
                    continue
                needs = {p.name for f in t.required for p in providers.get(f, [])} | t.depends
                if all(n in placed or n not in parent for n in needs):
                    ordered.append(t)
                    placed.add(t.name)
                    break
            else:
                raise SystemExit(f"boot-stress: a cycle among {[t.name for t in members]}")
        units.append(ordered)
    units.sort(key=lambda u: u[0].name)
    return units


def with_log(command, log):
    """The command with its console log moved to the given file."""
    command = list(command)
    if "--log" in command:
        command[command.index("--log") + 1] = log
    return command


FAILED = re.compile(r"^QEMU TEST FAILED: (.*?)(?: \(log: .*\))?$", re.M)


def failure_of(output, status):
    """How a run failed, from the runner's own verdict line."""
    m = FAILED.search(output)
    if m:
        return m.group(1)
    return f"exit status {status}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/ppc", help="the built tree whose tests run (default build/ppc)")
    ap.add_argument("-R", "--tests", default=r"^qemu\.", help="ctest's pattern of test names (default every boot test)")
    ap.add_argument("--runs", type=int, default=1, help="rounds of the selection (default 1)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count(), help="runs side by side (default one per processor)")
    ap.add_argument("--busy", type=int, default=os.cpu_count(),
                    help="extra processes spinning meanwhile (default one per processor)")
    ap.add_argument("--out", help="where runs keep their logs (default BUILD/stress)")
    ap.add_argument("--runner-arg", action="append", default=[],
                    help="one more word for each boot test's runner (e.g. --runner-arg=--qemu-arg=-d); "
                         "{run} in it stands for the run's own path under --out, without an extension "
                         "(so --runner-arg=--qemu-arg=-D --runner-arg=--qemu-arg={run}.trace keeps "
                         "each failing run's QEMU log)")
    ap.add_argument("--clock", help="the QEMU runner's clock for every boot test (counted, sleeping, host; "
                                    "default each test's own)")
    ap.add_argument("--stop-after", type=int, default=0, help="stop starting runs after this many failures")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out or os.path.join(build, "stress"))
    units = units_of(tests_of(build), args.tests)
    if not units:
        raise SystemExit(f"boot-stress: no test of {build} matches {args.tests!r}")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)

    queue = [(r, u) for r in range(1, args.runs + 1) for u in units]
    total = sum(len(u) for _, u in queue)
    lock = threading.Lock()
    # A unit's files are its own: no two rounds of it at once.
    unit_locks = {id(u): threading.Lock() for u in units}
    results = {}  # name -> [runs, [(round, failure, log)]]
    done = [0]
    stop = threading.Event()

    def record(test, round_no, failure, log):
        with lock:
            entry = results.setdefault(test.name, [0, []])
            entry[0] += 1
            done[0] += 1
            if failure:
                entry[1].append((round_no, failure, log))
                print(f"boot-stress: FAILED {test.name} (round {round_no}): {failure}; log {log}", flush=True)
                if args.stop_after and sum(len(e[1]) for e in results.values()) >= args.stop_after:
                    stop.set()
            if done[0] % max(1, total // 20) == 0:
                print(f"boot-stress: {done[0]} of {total} runs done", flush=True)

    def one(round_no, test):
        stem = os.path.join(out, re.sub(r"[^\w.-]", "_", test.name), str(round_no))
        os.makedirs(os.path.dirname(stem), exist_ok=True)
        tmp = stem + ".tmp"
        os.makedirs(tmp)
        env = dict(os.environ, **test.env, TMPDIR=tmp)
        cmd = with_log(test.command, stem + ".log")
        if test.boots:
            cmd += ([f"--clock={args.clock}"] if args.clock else []) + \
                [a.replace("{run}", stem) for a in args.runner_arg]
        try:
            proc = subprocess.run(cmd, cwd=test.cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=test.timeout)
            text = proc.stdout.decode("utf-8", "replace")
            failure = test.verdict(proc.returncode, text)
        except subprocess.TimeoutExpired as e:
            text = (e.stdout or b"").decode("utf-8", "replace")
            failure = f"time-out of the test itself ({test.timeout:.0f} s)"
        shutil.rmtree(tmp, ignore_errors=True)
        if failure:
            # The runner's own output holds the console and, at a time-out, the processor's state.
            with open(stem + ".out", "w") as f:
                f.write(text)
        else:
            # A passing run keeps nothing: its log and whatever its runner arguments wrote there.
            base = os.path.basename(stem) + "."
            for f in os.listdir(os.path.dirname(stem)):
                if f.startswith(base):
                    os.remove(os.path.join(os.path.dirname(stem), f))
        record(test, round_no, failure, stem + ".out")
        return failure is None

    def worker():
        while not stop.is_set():
            with lock:
                # The first unit waiting whose earlier round is not running.
                pick = next((i for i, (_, u) in enumerate(queue) if not unit_locks[id(u)].locked()), None)
                if pick is None:
                    if not queue:
                        return
                    item = None
                else:
                    item = queue.pop(pick)
                    unit_locks[id(item[1])].acquire()
            if item is None:
                time.sleep(0.2)
                continue
            round_no, unit = item
            try:
                failed_setups = set()
                for test in unit:
                    if test.required & failed_setups:
                        record(test, round_no, "its fixture's set-up failed", "-")
                        continue
                    if not one(round_no, test):
                        failed_setups |= test.setup
            finally:
                unit_locks[id(unit)].release()

    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.busy)]
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    start = time.monotonic()
    try:
        workers = [threading.Thread(target=worker, daemon=True) for _ in range(max(1, args.jobs))]
        for w in workers:
            w.start()
        for w in workers:
            while w.is_alive():
                w.join(1)
    finally:
        for p in busy:
            p.kill()
            p.wait()

    failed = 0
    print(f"\nboot-stress: {done[0]} runs of {sum(len(u) for u in units)} test(s) in "
          f"{time.monotonic() - start:.0f} s, {args.jobs} side by side, {args.busy} busy loops")
    for name in sorted(results):
        runs, failures = results[name]
        if not failures:
            continue
        failed += len(failures)
        kinds = {}
        for _, failure, _ in failures:
            kind = "time-out" if failure.startswith("time-out") else failure
            kinds[kind] = kinds.get(kind, 0) + 1
        print(f"  {name}: {len(failures)} of {runs} runs failed")
        for kind, count in sorted(kinds.items(), key=lambda kv: -kv[1]):
            print(f"    {count} x {kind}")
        for round_no, _, log in failures:
            print(f"    round {round_no}: {log}")
    print(f"boot-stress: {failed} failed run(s)" if failed else "boot-stress: no run failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
