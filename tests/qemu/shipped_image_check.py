#!/usr/bin/env python3
"""Checks that a kernel image holds no test code.

    shipped_image_check.py --nm llvm-nm --image vmzelvo --map vmzelvo.map \
        [--forbid-symbol REGEX ...]

Two kinds of evidence: the linker's map names every object file the image
was linked from, and none may come from the test tree (a path with a
tests/ component); and the image's symbol table may hold no name
(demangled) that a --forbid-symbol pattern matches (the test-only devices'
own names). Each
finding is printed; the status is 1 when there is any, 0 otherwise.
"""
import argparse
import re
import subprocess
import sys

# "<vma> <lma> <size> <align>         <object>:(<section>)"
MAP_INPUT = re.compile(r"^\s*[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+\d+\s+(\S.*?):\(")


def test_objects(map_path):
    found = set()
    with open(map_path) as f:
        for line in f:
            m = MAP_INPUT.match(line)
            if not m:
                continue
            obj = m.group(1)
            parts = re.split(r"[\\/]", obj.split("(")[0])
            if "tests" in parts:
                found.add(obj)
    return sorted(found)


def forbidden_symbols(nm, image, patterns):
    # Demangled, so that a pattern sees a C++ function's own name first.
    out = subprocess.run([nm, "--defined-only", "--demangle", image], check=True, capture_output=True,
                         text=True).stdout
    found = set()
    for line in out.splitlines():
        fields = line.split(None, 2)
        if len(fields) < 3:
            continue
        name = fields[2]
        if any(p.search(name) for p in patterns):
            found.add(name)
    return sorted(found)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--map", required=True)
    ap.add_argument("--forbid-symbol", action="append", default=[])
    a = ap.parse_args()
    findings = [f"linked from test code: {o}" for o in test_objects(a.map)]
    patterns = [re.compile(p) for p in a.forbid_symbol]
    findings += [f"test-only symbol: {s}" for s in forbidden_symbols(a.nm, a.image, patterns)]
    for f in findings:
        print(f"{a.image}: {f}")
    if findings:
        return 1
    print(f"{a.image}: no test code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
