#!/usr/bin/env python3
"""A record layout changed on purpose fails the layout check's compile.

    ulib_layout_changes.py --source SRC --compile-commands BUILD/compile_commands.json

The build's own command for tests/usr/ulib_layout_check.cpp is run again
(syntax only) on copies of usr/include/, include/uapi/ and the run image
tools' scripts/userland/include/ that come first on the include path: unchanged copies must compile; each change of the table
below, to a user record or to a kernel one, must fail with its message.
Some changes keep every offset and size a header asserts for itself, so
only the comparison of the two sides catches them.
"""
import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

CHECK = "tests/usr/ulib_layout_check.cpp"

# (what, file under the copied tree, text, replacement, message the compile must print)
CHANGES = [
    ("a user port widened", "usr/include/ulib/in.h", "uint16_t sin_port;", "uint32_t sin_port;",
     "sockaddr_in layout"),
    ("two user header fields swapped", "usr/include/ulib/socket.h",
     "\tvoid *msg_control;\n\tunsigned int msg_controllen;",
     "\tunsigned int msg_controllen;\n\tvoid *msg_control;", "msghdr layout"),
    ("a user union member widened, sizes and offsets kept", "usr/include/ulib/if.h", "\t\tint ifr_mtu;",
     "\t\tlong long ifr_mtu;", "ulib ifreq.ifr_mtu differs from the kernel's"),
    ("a kernel group mask narrowed, its own figures kept", "include/uapi/netlink.h", "__u32 nl_groups;",
     "__u16 nl_groups;", "ulib netlink_sockaddr.nl_groups differs from the kernel's"),
    ("a kernel control-message length widened with its figures", "include/uapi/socket.h",
     "\tu32 cmsg_len;\n\tint cmsg_level;\n\tint cmsg_type;\n};\nstatic_assert(sizeof(struct cmsghdr) == 12);\n"
     "static_assert(offsetof(struct cmsghdr, cmsg_level) == 4);\n"
     "static_assert(offsetof(struct cmsghdr, cmsg_type) == 8);",
     "\tu64 cmsg_len;\n\tint cmsg_level;\n\tint cmsg_type;\n};\nstatic_assert(sizeof(struct cmsghdr) == 16);\n"
     "static_assert(offsetof(struct cmsghdr, cmsg_level) == 8);\n"
     "static_assert(offsetof(struct cmsghdr, cmsg_type) == 12);",
     "ulib cmsghdr has another size than the kernel's"),
    ("a network tool's record field widened", "scripts/userland/include/linux/neighbour.h",
     "\t__u16 ndm_state;", "\t__u32 ndm_state;", "network tools' ndmsg has another size than the kernel's"),
    ("a network tool's number the kernel spells alike changed", "scripts/userland/include/linux/neighbour.h",
     "#define NUD_STALE 0x04", "#define NUD_STALE 0x03", "'NUD_STALE' macro redefined"),
    ("a network tool's number the kernel names otherwise changed", "scripts/userland/include/linux/if_link.h",
     "#define IFLA_MASTER 10", "#define IFLA_MASTER 11", "network tools' link attributes differ from the kernel's"),
]


def check_command(compile_commands, source):
    with open(compile_commands) as f:
        entries = json.load(f)
    target = os.path.realpath(os.path.join(source, CHECK))
    for e in entries:
        if os.path.realpath(os.path.join(e["directory"], e["file"])) == target:
            args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
            return e["directory"], args
    raise SystemExit(f"{compile_commands}: no command for {CHECK}")


def syntax_only(args, tree):
    """The build's command without its outputs and launcher, the copies first."""
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        out.append(a)
    if os.path.basename(out[0]) == "ccache":
        out = out[1:]
    return out[:1] + ["-I" + os.path.join(tree, "usr", "include"), "-I" + os.path.join(tree, "include"),
                      "-I" + os.path.join(tree, "scripts", "userland", "include"), "-fsyntax-only"] + out[1:]


def copy_tree(source, tree):
    shutil.copytree(os.path.join(source, "usr", "include"), os.path.join(tree, "usr", "include"))
    shutil.copytree(os.path.join(source, "include", "uapi"), os.path.join(tree, "include", "uapi"))
    shutil.copytree(os.path.join(source, "scripts", "userland", "include"),
                    os.path.join(tree, "scripts", "userland", "include"))


def run(directory, cmd):
    return subprocess.run(cmd, cwd=directory, capture_output=True, text=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--compile-commands", required=True)
    a = ap.parse_args()
    directory, args = check_command(a.compile_commands, a.source)
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.join(tmp, "unchanged")
        copy_tree(a.source, base)
        r = run(directory, syntax_only(args, base))
        if r.returncode:
            print(f"unchanged copies do not compile:\n{r.stderr}")
            return 1
        print("unchanged: compiles")
        for i, (what, path, text, replacement, message) in enumerate(CHANGES):
            tree = os.path.join(tmp, f"change{i}")
            copy_tree(a.source, tree)
            name = os.path.join(tree, path)
            with open(name) as f:
                body = f.read()
            if body.count(text) != 1:
                print(f"{what}: {path} no longer holds the text to change once")
                failures += 1
                continue
            with open(name, "w") as f:
                f.write(body.replace(text, replacement))
            r = run(directory, syntax_only(args, tree))
            if r.returncode == 0:
                print(f"{what}: compiled, but must fail")
                failures += 1
            elif message not in r.stderr:
                print(f"{what}: failed without {message!r}:\n{r.stderr}")
                failures += 1
            else:
                print(f"{what}: fails with {message!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
