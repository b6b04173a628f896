#!/usr/bin/env python3
"""Runs the libFuzzer targets of a fuzz build (make fuzz, and make test's
short run of every target).

Each target fuzzes for --seconds over a working corpus under --work (the
build by default; seeded from tests/fuzz/corpus/<name>/, so that later runs
go on from earlier ones, unless --fresh empties it first), at low
priority, --jobs targets at a time. A crashing, leaking or hanging input is
kept under tests/fuzz/crashes/<name>/ and the end of the target's log,
which says what failed where, is printed; once the fault is fixed the
input becomes a regression case, moved into the target's corpus as
regress-<what>. The exit status is 1 when any target found something.
"""
import argparse
import collections
import concurrent.futures
import os
import pathlib
import re
import shutil
import subprocess
import sys

SRC = pathlib.Path(__file__).resolve().parent.parent

# Longest input per target; the default (4096) is short for device trees,
# and for the partition readers' disks (a flags byte and 64 sectors: the
# alternate GPT header and extended records sit past the first 4096 bytes).
MAX_LEN = {"fdt": 65536, "asn1": 8192, "nlattr": 8192, "lzo1x": 16384, "mpi": 4200,
           "gpt_read_table": 32769, "mbr_read_table": 32769}


# Where a libFuzzer log starts telling what went wrong.
FINDING = re.compile(r"==\d+==\s*(ERROR|WARNING): |runtime error: |invariant failed|^ALARM: |"
                     r"ERROR: libFuzzer|^SUMMARY: |^harness leak: ")


def report(log, lines=60):
    """The part of a log that tells what was found: from the first line
    that names the fault, else the log's last lines."""
    # Read line by line: a chatty target's log runs to hundreds of MiB, and
    # the memory high-water mark of this process is inherited by the
    # fuzzers it starts afterwards, which would take it for their own.
    tail = collections.deque(maxlen=30)
    found = []
    try:
        with open(log, errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                if found or FINDING.search(line):
                    found.append(line)
                    if len(found) == lines:
                        break
                else:
                    tail.append(line)
    except OSError:
        return []
    return found or list(tail)


def run(build, work_root, fresh, name, seconds, timeout):
    exe = build / f"fuzz_{name}"
    work = work_root / "corpus" / name
    crashes = SRC / "tests" / "fuzz" / "crashes" / name
    if fresh:
        shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True, exist_ok=True)
    crashes.mkdir(parents=True, exist_ok=True)
    log = work_root / f"fuzz_{name}.log"
    args = [
        "nice", "-n", "19", str(exe),
        f"-max_total_time={seconds}",
        f"-timeout={timeout}",
        f"-max_len={MAX_LEN.get(name, 4096)}",
        "-rss_limit_mb=2560",
        # The kernel's console writes to stdout: keep it out of the way.
        "-close_fd_mask=1",
        "-print_final_stats=1",
        f"-artifact_prefix={crashes}/",
    ]
    dictionary = SRC / "tests" / "fuzz" / f"{name}.dict"
    if dictionary.exists():
        args.append(f"-dict={dictionary}")
    args += [str(work), str(SRC / "tests" / "fuzz" / "corpus" / name)]
    before = set(os.listdir(crashes))
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    with open(log, "w") as out:
        rc = subprocess.call(args, stdout=out, stderr=subprocess.STDOUT, env=env)
    found = sorted(set(os.listdir(crashes)) - before)
    return name, rc, found, log


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True, type=pathlib.Path)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--timeout", type=int, default=10, help="seconds one input may take")
    ap.add_argument("--work", type=pathlib.Path, help="where working corpora and logs go (default: the build)")
    ap.add_argument("--fresh", action="store_true", help="start from the seed corpora alone")
    ap.add_argument("targets", nargs="*", help="names (fdt, lzo1x, ...); all when none given")
    a = ap.parse_args()

    build = a.build.resolve()
    work_root = (a.work or a.build).resolve()
    names = a.targets or sorted(p.stem[len("fuzz_"):] for p in (SRC / "tests" / "fuzz").glob("fuzz_*.cpp"))
    missing = [n for n in names if not (build / f"fuzz_{n}").exists()]
    if missing:
        sys.exit(f"fuzz: not built: {', '.join(missing)}")

    print(f"fuzz: {len(names)} targets, {a.seconds} s each, {a.jobs} at a time")
    failed = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        jobs = [pool.submit(run, build, work_root, a.fresh, n, a.seconds, a.timeout) for n in names]
        for job in concurrent.futures.as_completed(jobs):
            name, rc, found, log = job.result()
            if rc == 0 and not found:
                print(f"  {name}: nothing found")
                continue
            failed = True
            print(f"  {name}: found a fault (exit {rc}); log {log}")
            for f in found:
                print(f"    kept tests/fuzz/crashes/{name}/{f}")
            for line in report(log):
                print(f"    | {line}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
