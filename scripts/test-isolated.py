#!/usr/bin/env python3
"""Runs every test of every host test program on its own (make test-isolated).

ctest runs each GoogleTest program of the host tree once, its tests one
after another in one process: a test that only passes after another has
left something behind (a rate limit spent, a peer record, a mapping of
simulated user memory) passes there and fails here. Each program named
in the tree's ctest list with a --gtest option lists its tests, and each
test then runs in a process of its own (--gtest_filter), with ctest's
environment and working directory, --jobs processes side by side at low
priority. A test that fails, crashes or runs past --timeout seconds is
named with the part of its output that says what went wrong, and its
whole output is kept under <build>/isolated/. The exit status is 1 when
any test failed.
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Where a test's output starts telling what went wrong.
FINDING = re.compile(r"^\[  FAILED  \]|Failure$|==\d+==\s*ERROR: |runtime error: |"
                     r"^SUMMARY: |Assertion .* failed|^\S+\.cpp:\d+: ")


def ctest_programs(build):
    """(name, command, environment, working directory) of each GoogleTest
    program ctest runs in the tree."""
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                         capture_output=True, text=True).stdout
    programs = []
    for t in json.loads(out)["tests"]:
        cmd = t.get("command") or []
        if not any(a.startswith("--gtest") for a in cmd[1:]):
            continue
        env, cwd = {}, str(build)
        for p in t.get("properties", []):
            if p["name"] == "ENVIRONMENT":
                env.update(v.split("=", 1) for v in p["value"])
            elif p["name"] == "WORKING_DIRECTORY":
                cwd = p["value"]
        programs.append((t["name"], cmd, env, cwd))
    return programs


def list_tests(cmd, env, cwd):
    """The full names of a program's tests, disabled ones left out."""
    r = subprocess.run([cmd[0], "--gtest_list_tests"], cwd=cwd, env=env, capture_output=True,
                       text=True, errors="replace", timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[0]} --gtest_list_tests: exit {r.returncode}\n{r.stderr[-2000:]}")
    names, suite = [], None
    for line in r.stdout.splitlines():
        text = line.split("#", 1)[0].rstrip()
        if not text:
            continue
        if not line.startswith(" "):
            # A suite line ends with its dot; the kernel's boot log may come first.
            suite = text if text.endswith(".") and " " not in text else None
        elif suite:
            name = text.strip()
            if "DISABLED_" not in suite and not name.startswith("DISABLED_"):
                names.append(suite + name)
    return names


def report(text, lines=25):
    """The part of a test's output that tells what failed: from the first
    line that names it, else its last lines."""
    rows = text.splitlines()
    start = next((i for i, l in enumerate(rows) if FINDING.search(l)), max(0, len(rows) - lines))
    return rows[start:start + lines]


# The tests running now, each the leader of a process group of its own:
# ended with the script, however it ends.
running = set()
stopping = False


def stop_running(*_):
    global stopping
    stopping = True
    for proc in list(running):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    sys.exit(1)


def run_one(program, test, cmd, env, cwd, timeout, scratch):
    """(verdict, output) of one test alone: passed, skipped, failed or timed out."""
    if stopping:
        return "not run: stopped", ""
    log = scratch / f"{program}.{test.replace('/', '_')}.log"
    args = cmd + [f"--gtest_filter={test}"]
    with open(log, "w+b") as out:
        proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        running.add(proc)
        if stopping:
            os.killpg(proc.pid, signal.SIGKILL)
        try:
            rc = proc.wait(timeout=timeout)
            verdict = None
        except subprocess.TimeoutExpired:
            # The whole group: a test may have started children of its own.
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            rc, verdict = -1, f"still running after {timeout} s"
        finally:
            running.discard(proc)
        out.seek(0)
        text = out.read().decode(errors="replace")
    log.unlink()
    if verdict is None:
        if rc != 0:
            verdict = f"exit status {rc}" if rc > 0 else f"killed by signal {-rc}"
        elif "[  PASSED  ] 1 test." in text:
            return "passed", text
        elif "[  SKIPPED ] 1 test" in text:
            return "skipped", text
        else:
            verdict = "the filter ran no test"
    return verdict, text


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build/host", type=pathlib.Path)
    ap.add_argument("--jobs", type=int, default=6, help="tests run side by side")
    ap.add_argument("--timeout", type=int, default=300, help="seconds one test may take")
    ap.add_argument("--programs", default="", help="only programs whose name matches this regex")
    args = ap.parse_args()
    # Low priority whoever starts it: the machine is shared.
    os.nice(max(0, 10 - os.nice(0)))
    signal.signal(signal.SIGTERM, stop_running)
    signal.signal(signal.SIGINT, stop_running)

    build = args.build.resolve()
    started = time.monotonic()
    programs = [p for p in ctest_programs(build) if re.search(args.programs, p[0])]
    if not programs:
        print(f"test-isolated: no GoogleTest program in {build}", file=sys.stderr)
        return 1

    failures, counts = [], {"passed": 0, "skipped": 0}
    logs = build / "isolated"
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir(parents=True)
    with tempfile.TemporaryDirectory(prefix="test-isolated-") as tmp, \
            concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        scratch = pathlib.Path(tmp)
        lists = {}
        for (name, cmd, env, cwd), fut in [(p, pool.submit(list_tests, p[1], {**os.environ, **p[2]}, p[3]))
                                           for p in programs]:
            try:
                lists[name] = fut.result()
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                failures.append((name, "--gtest_list_tests", "cannot list its tests", str(e)))
        total = sum(len(v) for v in lists.values())
        print(f"test-isolated: {total} tests of {len(lists)} programs, {args.jobs} at a time", flush=True)
        jobs = {}
        for name, cmd, env, cwd in programs:
            for test in lists.get(name, []):
                fut = pool.submit(run_one, name, test, cmd, {**os.environ, **env}, cwd, args.timeout, scratch)
                jobs[fut] = (name, test)
        done = 0
        for fut in concurrent.futures.as_completed(jobs):
            name, test = jobs[fut]
            verdict, text = fut.result()
            done += 1
            if verdict in counts:
                counts[verdict] += 1
            else:
                failures.append((name, test, verdict, text))
                keep = logs / f"{name}.{test.replace('/', '_')}.log"
                keep.write_text(text)
                print(f"FAILED alone: {name} --gtest_filter={test} ({verdict}; {keep})", flush=True)
            if done % 1000 == 0:
                print(f"test-isolated: {done}/{total} run, {len(failures)} failed, "
                      f"{time.monotonic() - started:.0f} s", flush=True)

    for name, test, verdict, text in sorted(failures):
        print(f"\n==== {name} --gtest_filter={test}: {verdict}")
        for line in report(text):
            print("    " + line)
    minutes = (time.monotonic() - started) / 60
    print(f"\ntest-isolated: {counts['passed']} passed, {counts['skipped']} skipped, "
          f"{len(failures)} failed alone, in {minutes:.1f} min")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
