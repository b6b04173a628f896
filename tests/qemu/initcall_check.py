#!/usr/bin/env python3
"""Check the initcalls a boot with "initcall_debug" ran against a list.

Runs the QEMU test command given after "--", then reads its console: each
"calling  0x%08x @ %d" and "initcall 0x%08x returned %d after %lld usecs"
pair names a function by its code address, which the image's own symbol
file resolves (the image prints code addresses as numbers). The image's
initcall array, read from the ELF between the level bounds, gives each
function's level.

The list holds one initcall a line under a "[level]" heading (early, pure,
core, postcore, arch, subsys, fs, device, late), in the order the level runs
them; a number after the name is the result expected on this board when it
is not 0. "#" starts a comment. The run fails when a listed call is missing
from its level, did not run, ran twice, returned something else or ran out
of the listed order, and when the image runs an initcall the list lacks.
"""
import argparse
import re
import subprocess
import sys

LEVELS = ["early", "pure", "core", "postcore", "arch", "subsys", "fs", "device", "late"]
BOUNDS = ["__initcall_start"] + [f"__initcall{i}_start" for i in range(8)] + ["__initcall_end"]


def read_list(path):
    """{level: [(name, expected result, line number)]} in the file's order."""
    levels = {lvl: [] for lvl in LEVELS}
    level = None
    errors = []
    for n, raw in enumerate(open(path), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"\[(\w+)\]", line)
        if m:
            level = m.group(1)
            if level not in levels:
                errors.append(f"{path}:{n}: unknown level [{level}]")
                level = None
            continue
        m = re.fullmatch(r"([A-Za-z_]\w*)(?:\s+(-?\d+))?", line)
        if not m or level is None:
            errors.append(f"{path}:{n}: not an initcall under a level heading: {line!r}")
            continue
        levels[level].append((m.group(1), int(m.group(2) or 0), n))
    return levels, errors


def symbols(nm, kernel):
    """Code address -> plain function name, and every symbol's address."""
    out = subprocess.run([nm, "-C", kernel], check=True, capture_output=True, text=True).stdout
    code, addr = {}, {}
    for line in out.splitlines():
        m = re.match(r"([0-9a-f]{8}) (\w) (.+)$", line)
        if not m:
            continue
        value, kind, name = int(m.group(1), 16), m.group(2), m.group(3)
        addr[name] = value
        if kind in "tT":
            # "uid_cache_init()" -> "uid_cache_init"; the plain name is what the list holds.
            plain = re.sub(r"\(.*\)( const)?$", "", name)
            code.setdefault(value, plain)
    return code, addr


def read_words(kernel, start, end):
    """The big-endian words of the image between two virtual addresses."""
    data = open(kernel, "rb").read()
    phoff = int.from_bytes(data[28:32], "big")
    phentsize = int.from_bytes(data[42:44], "big")
    phnum = int.from_bytes(data[44:46], "big")
    for i in range(phnum):
        ph = data[phoff + i * phentsize: phoff + (i + 1) * phentsize]
        if int.from_bytes(ph[0:4], "big") != 1:  # PT_LOAD
            continue
        offset = int.from_bytes(ph[4:8], "big")
        vaddr = int.from_bytes(ph[8:12], "big")
        filesz = int.from_bytes(ph[16:20], "big")
        if vaddr <= start and end <= vaddr + filesz:
            base = offset + start - vaddr
            return [int.from_bytes(data[base + j: base + j + 4], "big") for j in range(0, end - start, 4)]
    raise SystemExit(f"{kernel}: the initcall array [{start:#x}, {end:#x}) is in no loaded segment")


def image_levels(kernel, code, addr):
    """{function name: level} from the image's initcall array."""
    missing = [b for b in BOUNDS if b not in addr]
    if missing:
        raise SystemExit(f"{kernel}: no symbol {missing[0]}")
    level_of = {}
    for i, lvl in enumerate(LEVELS):
        for fn in read_words(kernel, addr[BOUNDS[i]], addr[BOUNDS[i + 1]]):
            level_of.setdefault(code.get(fn, f"0x{fn:08x}"), lvl)
    return level_of


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", default="llvm-nm")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--list", required=True)
    ap.add_argument("command", nargs=argparse.REMAINDER, help="-- the QEMU test command")
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(run.stdout)
    if run.returncode:
        print("\nINITCALL CHECK FAILED: the boot itself failed")
        return 1

    listed, errors = read_list(args.list)
    code, addr = symbols(args.nm, args.kernel)
    level_of = image_levels(args.kernel, code, addr)

    # The calls in the order they ran, with their results.
    ran = []
    pending = {}
    for line in run.stdout.splitlines():
        m = re.search(r"calling  0x([0-9a-f]{8}) @ \d+$", line)
        if m:
            pending[int(m.group(1), 16)] = len(ran)
            ran.append([int(m.group(1), 16), None])
            continue
        m = re.search(r"initcall 0x([0-9a-f]{8}) returned (-?\d+) after -?\d+ usecs$", line)
        if m and int(m.group(1), 16) in pending:
            ran[pending.pop(int(m.group(1), 16))][1] = int(m.group(2))
    if not ran:
        errors.append("the console shows no initcall: was \"initcall_debug\" given, with the debug level shown?")
    names = [code.get(a, f"0x{a:08x}") for a, _ in ran]
    results = {}
    for name, (_, ret) in zip(names, ran):
        if name in results:
            errors.append(f"{name} ran twice")
        results[name] = ret

    in_list = set()
    for lvl in LEVELS:
        order = [n for n in names if level_of.get(n) == lvl]
        pos = 0
        for name, want, line in listed[lvl]:
            where = f"{args.list}:{line}: {name}"
            if name in in_list:
                errors.append(f"{where}: listed twice")
            in_list.add(name)
            if level_of.get(name) != lvl:
                found = level_of.get(name)
                errors.append(f"{where}: not an initcall of [{lvl}]" + (f" but of [{found}]" if found else ""))
                continue
            if name not in results:
                errors.append(f"{where}: did not run")
                continue
            if results[name] is None:
                errors.append(f"{where}: never returned")
            elif results[name] != want:
                errors.append(f"{where}: returned {results[name]}, not {want}")
            if pos is None:
                continue
            if name in order[pos:]:
                pos = order.index(name, pos) + 1
            else:
                # Once one call is out of place the rest of the level says nothing new.
                errors.append(f"{where}: ran out of the listed order; [{lvl}] ran " + " ".join(order))
                pos = None
    for name, lvl in sorted(level_of.items(), key=lambda kv: LEVELS.index(kv[1])):
        if name not in in_list:
            errors.append(f"{name} is an initcall of [{lvl}] that the list lacks")

    if errors:
        print("\nINITCALL CHECK FAILED:\n  " + "\n  ".join(errors))
        return 1
    print(f"\nINITCALL CHECK PASSED: {sum(len(v) for v in listed.values())} initcalls, each ran once")
    return 0


if __name__ == "__main__":
    sys.exit(main())
