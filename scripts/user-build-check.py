#!/usr/bin/env python3
"""Runs one compile or link of a user program (usr/) and checks that
nothing from a C library or the host's headers takes part in it.

    user-build-check.py --source SRC --build DIR compile -- clang ...
    user-build-check.py --source SRC --build DIR link -- ld.lld ...
    user-build-check.py --source SRC --build DIR elf FILE

Before the tool runs, its command line is checked: a freestanding compile
for the image's target (or a static link without default libraries), no
include, library or system-root option, and no path outside the user
source directories (usr/ of the source tree, and the usr/ directory of
each image-test folder under tests/qemu/, which holds that folder's
programs) and the build's user directory. After it has run, the evidence
is checked: the compiler's dependency record must name only files of the
user source directories, the project's user-ABI headers (include/uapi/)
and the compiler's own headers; a linked program must be a static executable for
this machine inside user space. On any failure the output is removed and
the build stops.
"""
import argparse
import os
import re
import subprocess
import sys

TARGET = "--target=powerpc-unknown-none-elf"
USER_LOW, USER_TOP = 0x10000000, 0xC0000000
PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
ET_EXEC, EM_PPC = 2, 20

# Options that would bring in headers, libraries or start files from
# elsewhere, with or without an attached value.
COMPILE_FORBIDDEN = ("-isystem", "-idirafter", "-iquote", "-iprefix", "-iwithprefix", "-include",
                     "-imacros", "--sysroot", "-isysroot", "-L", "-l", "-B", "--gcc-toolchain",
                     "-stdlib=", "-rtlib=", "-unwindlib=", "-fuse-ld", "-Wl,")
LINK_FORBIDDEN = ("-l", "-L", "--library", "--sysroot", "-dynamic-linker", "--dynamic-linker", "-shared",
                  "-pie", "--pie", "-Bdynamic", "-call_shared", "-dy", "--push-state")
# Options of the linker whose value is a word, not an input file.
LINK_VALUE_OPTIONS = ("-m", "-e", "-o", "-T", "-z")


class CheckError(Exception):
    pass


def inside(path, dirs):
    real = os.path.realpath(path)
    return any(real == d or real.startswith(d + os.sep) for d in dirs)


def check_paths(args, allowed, what):
    """Every absolute path on the line, alone or as an option's value, lies in an allowed directory."""
    for a in args:
        value = a.split("=", 1)[1] if a.startswith("-") and "=" in a else a
        if value.startswith("-I") or value.startswith("-T"):
            value = value[2:]
        if os.path.isabs(value) and not inside(value, allowed):
            raise CheckError(f"{what} names {value}, outside {' and '.join(allowed)}")


def check_options(what, tool, tool_pattern, args, forbidden, needed):
    """The tool is the one expected; no forbidden option, every needed one."""
    name = os.path.basename(tool)
    if not re.fullmatch(tool_pattern, name):
        raise CheckError(f"{what} runs {name}, not {tool_pattern}")
    for a in args:
        if a.startswith(forbidden):
            raise CheckError(f"{what} has {a}")
    for n in needed:
        if n not in args:
            raise CheckError(f"{what} lacks {n}")


def user_source_dirs(source):
    """usr/ of the tree, then every tests/qemu/.../usr/ directory."""
    dirs = [os.path.realpath(os.path.join(source, "usr"))]
    for top, subdirs, _ in os.walk(os.path.join(source, "tests", "qemu")):
        if "usr" in subdirs:
            dirs.append(os.path.realpath(os.path.join(top, "usr")))
    return dirs


def check_compile_line(tool, args, src_usr, user_dirs, build_usr):
    needed = [TARGET, "-ffreestanding", "-fno-pic"]
    if "-nostdinc" not in args:
        needed.append("-nostdlibinc")
    if os.path.basename(tool).startswith("clang++") or any(a.endswith((".cpp", ".cc")) for a in args):
        needed += ["-fno-exceptions", "-fno-rtti"]
    check_options("compile line", tool, r"clang(\+\+)?(-\d+)?", args, COMPILE_FORBIDDEN, needed)
    for i, a in enumerate(args):
        inc = a[2:] if a.startswith("-I") and len(a) > 2 else args[i + 1] if a == "-I" and i + 1 < len(args) else None
        if inc is not None and not inside(inc, [src_usr]):
            raise CheckError(f"include directory {inc} is not in {src_usr}")
    check_paths(args, user_dirs + [build_usr], "compile line")


def option_value(args, option):
    for i, a in enumerate(args):
        if a == option and i + 1 < len(args):
            return args[i + 1]
    raise CheckError(f"the line has no {option}")


def read_depfile(path):
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    _, _, prereqs = text.partition(": ")
    files = []
    for tok in re.split(r"(?<!\\)\s+", prereqs.strip()):
        if tok:
            files.append(tok.replace("\\ ", " "))
    return files


def check_depfile(tool, args, source, user_dirs):
    resource = subprocess.run([tool, "-print-resource-dir"], check=True, capture_output=True,
                              text=True).stdout.strip()
    allowed = user_dirs + [os.path.realpath(os.path.join(source, "include", "uapi")),
                           os.path.realpath(os.path.join(resource, "include"))]
    for f in read_depfile(option_value(args, "-MF")):
        if not inside(f, allowed):
            raise CheckError(f"the compile read {f}, which is neither usr/, include/uapi/ nor the compiler's own")


def check_link_line(tool, args, src_usr, user_dirs, build_usr):
    check_options("link line", tool, r"ld\.lld(-\d+)?", args, LINK_FORBIDDEN,
                  ("-static", "-nostdlib", "--no-undefined"))
    if option_value(args, "-e") != "_start":
        raise CheckError("link line does not enter at _start")
    if not inside(option_value(args, "-T"), [src_usr]):
        raise CheckError("link line has no linker script of usr/")
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in LINK_VALUE_OPTIONS:
            skip = True
            continue
        if not a.startswith("-") and not inside(a, [build_usr]):
            raise CheckError(f"link input {a} is not a user object of this build")
    check_paths(args, user_dirs + [build_usr], "link line")


def check_elf(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 2:
        raise CheckError(f"{path}: not a 32-bit big-endian ELF file")
    u16 = lambda o: int.from_bytes(data[o:o + 2], "big")
    u32 = lambda o: int.from_bytes(data[o:o + 4], "big")
    if u16(16) != ET_EXEC or u16(18) != EM_PPC:
        raise CheckError(f"{path}: not a PowerPC executable (type {u16(16)}, machine {u16(18)})")
    entry, phoff, phnum = u32(24), u32(28), u16(44)
    loads = []
    for i in range(phnum):
        ph = phoff + 32 * i
        ptype, vaddr, memsz, flags = u32(ph), u32(ph + 8), u32(ph + 20), u32(ph + 24)
        if ptype in (PT_INTERP, PT_DYNAMIC):
            raise CheckError(f"{path}: not static (program header type {ptype})")
        if ptype == PT_LOAD:
            if vaddr < USER_LOW or vaddr + memsz > USER_TOP:
                raise CheckError(f"{path}: segment at {vaddr:#x}+{memsz:#x} outside user space")
            loads.append((vaddr, memsz, flags))
    if not any(v <= entry < v + m and f & 1 for v, m, f in loads):
        raise CheckError(f"{path}: entry {entry:#x} is in no executable segment")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True, help="the source tree")
    ap.add_argument("--build", required=True, help="the build's user directory")
    ap.add_argument("mode", choices=["compile", "link", "elf"])
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not cmd:
        ap.error("no command")
    user_dirs = user_source_dirs(a.source)
    src_usr = user_dirs[0]
    build_usr = os.path.realpath(a.build)
    out = None
    try:
        if a.mode == "elf":
            check_elf(cmd[0])
            return 0
        tool, args = cmd[0], cmd[1:]
        out = option_value(args, "-o")
        if a.mode == "compile":
            check_compile_line(tool, args, src_usr, user_dirs, build_usr)
        else:
            check_link_line(tool, args, src_usr, user_dirs, build_usr)
        rc = subprocess.run(cmd).returncode
        if rc:
            return rc
        if a.mode == "compile":
            check_depfile(tool, args, a.source, user_dirs)
        else:
            check_elf(out)
    except CheckError as e:
        print(f"user build check: {e}", file=sys.stderr)
        if out and os.path.exists(out):
            os.remove(out)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
