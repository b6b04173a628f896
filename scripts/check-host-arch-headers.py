#!/usr/bin/env python3
"""One architecture per build: checks the host tree for PowerPC headers.

The host build's objects may reach architecture headers only in
arch/host/include. The exceptions are the processor layer's own C++ that
runs on the host over simulated registers (arch/powerpc/..., listed in
arch/powerpc/host-testable.cmake) and its tests (tests/arch/...): they see
arch/powerpc/include after every other directory.

The evidence is the compiler's dependency record of every object, as Ninja
keeps it after the build (`ninja -t deps`), so an include through another
header or by a relative path counts as well; and the compile lines
(compile_commands.json), on which no other object may even search
arch/powerpc/include. Besides, code outside arch/
must not name the shared e500 definitions (include/e500/) itself: it reaches
them through the <arch/...> interface headers.
"""
import argparse
import json
import shlex
import os
import re
import subprocess
import sys

# Sources that may see arch/powerpc headers, relative to the source tree.
PROCESSOR_LAYER = ("arch/powerpc/", "tests/arch/")
SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".S")
E500_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]e500/', re.M)


def read_deps(ninja, build):
    out = subprocess.run([ninja, "-C", build, "-t", "deps"], check=True,
                         capture_output=True, text=True).stdout
    deps, obj = {}, None
    for line in out.splitlines():
        if not line.strip():
            obj = None
        elif not line[0].isspace():
            obj = line.split(": #deps", 1)[0]
            deps[obj] = []
        elif obj is not None:
            deps[obj].append(line.strip())
    return deps


def object_source(obj, source):
    """The source of a CMake object file, relative to the tree, or None when outside it."""
    m = re.match(r"(?:.*/)?CMakeFiles/[^/]+\.dir/(.+)\.o(?:bj)?$", obj)
    if not m:
        return None
    rel = m.group(1)
    return rel if os.path.isfile(os.path.join(source, rel)) else None


def check_objects(deps, source, build):
    ppc = os.path.join(source, "arch", "powerpc") + os.sep
    errors, checked, kernel_dirs = [], 0, set()
    for obj, headers in sorted(deps.items()):
        if not obj.endswith((".o", ".obj")):
            continue
        rel = object_source(obj, source)
        if rel and rel.startswith(PROCESSOR_LAYER):
            continue
        checked += 1
        if rel and "/zelvo_kernel_objects.dir/" in "/" + obj:
            parts = rel.split("/")
            kernel_dirs.add("/".join(parts[:2]) if parts[0] == "arch" else parts[0])
        for h in headers:
            path = os.path.realpath(os.path.join(build, h))
            if path.startswith(ppc):
                errors.append("%s includes %s" % (rel or obj, os.path.relpath(path, source)))
    return errors, checked, kernel_dirs


INCLUDE_FLAGS = ("-I", "-isystem", "-idirafter", "-iquote")


def include_dirs(args):
    """The directories a compile line adds to the include search, with their flags."""
    for i, a in enumerate(args):
        for flag in INCLUDE_FLAGS:
            if a == flag and i + 1 < len(args):
                yield flag, args[i + 1]
            elif a.startswith(flag) and a != flag:
                yield flag, a[len(flag):]


def check_compile_lines(source, build):
    """Objects outside the processor layer whose compile line searches arch/powerpc/include."""
    path = os.path.join(build, "compile_commands.json")
    if not os.path.exists(path):
        return ["no compile_commands.json in %s: configure with CMAKE_EXPORT_COMPILE_COMMANDS" % build]
    ppc_include = os.path.join(source, "arch", "powerpc", "include")
    errors = []
    with open(path) as fh:
        entries = json.load(fh)
    for e in entries:
        rel = os.path.relpath(os.path.realpath(e["file"]), source)
        if rel.startswith(PROCESSOR_LAYER):
            continue
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        for flag, d in include_dirs(args):
            if os.path.realpath(os.path.join(e.get("directory", build), d)) == ppc_include:
                errors.append("%s (%s) is compiled with %s arch/powerpc/include" % (rel, e.get("output", "?"), flag))
    return errors


def check_sources(source, build):
    errors = []
    skip = {os.path.realpath(build), os.path.realpath(os.path.join(source, ".git"))}
    for root, dirs, files in os.walk(source):
        rel_root = os.path.relpath(root, source)
        dirs[:] = [d for d in dirs
                   if os.path.realpath(os.path.join(root, d)) not in skip
                   and not os.path.exists(os.path.join(root, d, "CMakeCache.txt"))
                   and not (rel_root == "." and d == "arch")
                   and not (rel_root == "tests" and d == "arch")
                   and not (rel_root == "include" and d == "e500")]
        for f in files:
            if not f.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, f)
            with open(path, errors="replace") as fh:
                if E500_INCLUDE.search(fh.read()):
                    errors.append("%s includes an e500/ header: use the <arch/...> one"
                                  % os.path.relpath(path, source))
    return errors


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--ninja", default="ninja")
    args = ap.parse_args()
    source = os.path.realpath(args.source)

    errors, checked, kernel_dirs = check_objects(read_deps(args.ninja, args.build), source,
                                                 args.build)
    # A check that saw nothing proves nothing: the build must have recorded
    # the kernel library's portable objects and arch/host's.
    for need in ("lib", "kernel", "arch/host"):
        if need not in kernel_dirs:
            errors.append("no dependency record of the kernel library's %s/ objects: "
                          "build the host tree first" % need)
    errors += check_compile_lines(source, args.build)
    errors += check_sources(source, args.build)
    for e in errors:
        print("host-arch-headers: " + e)
    if errors:
        return 1
    print("host-arch-headers: %d objects use only arch/host headers" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
