#!/usr/bin/env python3
"""Builds the initial RAM file system archive (newc cpio) from a list.

    initramfs-archive.py --list LIST... --from DIR... --output ARCHIVE [--verify]

Several lists are read as one, in the order given (so a list made by a
build step, such as the links of a multi-call program, can follow a
written one). Each line of a list names one entry, in the order the archive holds them
(a directory before what it contains); '#' starts a comment:

    # path          type   mode  uid gid  what
    /dev            dir    0755  0   0
    /dev/console    char   0600  0   0    5:1
    /bin/hello      file   0755  0   0    hello
    /init           link   0777  0   0    /bin/hello

"what" is a device's major:minor (char, block), a file's source (unless
absolute, found in the first --from directory holding it) or a link's
target. Nothing is added that the
list does not name. Device nodes are written as records, so no privilege
is needed. Times are 0 and inode numbers count from 1, so the same inputs
always give the same archive.

With --verify the archive is read back with the cpio tool: its listing
must hold exactly the entries asked, in order, with their types, modes,
owners, device numbers, link targets and file contents.
"""
import argparse
import os
import re
import stat
import subprocess
import sys

TYPES = {
    "dir": stat.S_IFDIR,
    "file": stat.S_IFREG,
    "char": stat.S_IFCHR,
    "block": stat.S_IFBLK,
    "link": stat.S_IFLNK,
}
LISTING_TYPE = {"dir": "d", "file": "-", "char": "c", "block": "b", "link": "l"}
U32_MAX = 0xFFFFFFFF


class ListError(Exception):
    pass


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def find_source(what, source_dirs):
    if os.path.isabs(what):
        return what
    for d in source_dirs:
        if os.path.isfile(os.path.join(d, what)):
            return os.path.join(d, what)
    return os.path.join(source_dirs[0], what)


def numbered_lines(paths):
    for path in paths:
        with open(path) as f:
            for n, raw in enumerate(f.readlines(), 1):
                yield f"{path}:{n}", raw


def parse_list(paths, source_dirs):
    """Entries of the lists (a path or several), sources found in source_dirs (one or several)."""
    paths = [paths] if isinstance(paths, str) else list(paths)
    source_dirs = [source_dirs] if isinstance(source_dirs, str) else list(source_dirs)
    entries, seen = [], {}
    for where, raw in numbered_lines(paths):
        line = raw.split("#", 1)[0].split()
        if not line:
            continue
        if len(line) not in (5, 6):
            raise ListError(f"{where}: want path, type, mode, uid, gid and what the type needs")
        name, kind, mode, uid, gid = line[:5]
        what = line[5] if len(line) == 6 else None
        if kind not in TYPES:
            raise ListError(f"{where}: unknown type {kind!r}")
        if not name.startswith("/") or name == "/" or any(p in ("", ".", "..") for p in name[1:].split("/")):
            raise ListError(f"{where}: {name!r} is not an absolute path of named parts")
        if name in seen:
            raise ListError(f"{where}: {name} is listed twice (first at {seen[name]})")
        parent = name.rsplit("/", 1)[0]
        if parent and not any(e["name"] == parent and e["type"] == "dir" for e in entries):
            raise ListError(f"{where}: {name} comes before a directory {parent}")
        if not re.fullmatch(r"0?[0-7]{1,4}", mode):
            raise ListError(f"{where}: mode {mode!r} is not octal permission bits")
        for v in (uid, gid):
            if not v.isdigit() or int(v) > U32_MAX:
                raise ListError(f"{where}: owner {v!r} is not a number")
        e = {"name": name, "type": kind, "mode": int(mode, 8), "uid": int(uid), "gid": int(gid),
             "rdev": (0, 0), "data": b"", "target": None}
        if kind == "dir" and what is not None:
            raise ListError(f"{where}: a directory takes nothing more")
        if kind in ("char", "block"):
            m = re.fullmatch(r"(\d+):(\d+)", what or "")
            if not m or int(m[1]) > U32_MAX or int(m[2]) > U32_MAX:
                raise ListError(f"{where}: a device needs major:minor")
            e["rdev"] = (int(m[1]), int(m[2]))
        elif kind == "file":
            if what is None:
                raise ListError(f"{where}: a file needs its source")
            src = find_source(what, source_dirs)
            if not os.path.isfile(src):
                raise ListError(f"{where}: no file {src}")
            e["source"] = src
            e["data"] = read_bytes(src)
        elif kind == "link":
            if what is None:
                raise ListError(f"{where}: a link needs its target")
            e["target"] = what
            e["data"] = what.encode()
        seen[name] = where
        entries.append(e)
    if not entries:
        raise ListError(f"{', '.join(paths)}: no entries")
    return entries


def pad4(n):
    return (4 - n % 4) % 4


def newc_record(ino, mode, uid, gid, nlink, data, rdev, name):
    fields = [ino, mode, uid, gid, nlink, 0, len(data), 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
    head = b"070701" + b"".join(b"%08X" % f for f in fields) + name.encode() + b"\0"
    return head + b"\0" * pad4(len(head)) + data + b"\0" * pad4(len(data))


def archive(entries):
    out = bytearray()
    for ino, e in enumerate(entries, 1):
        nlink = 2 if e["type"] == "dir" else 1
        out += newc_record(ino, TYPES[e["type"]] | e["mode"], e["uid"], e["gid"], nlink, e["data"], e["rdev"],
                           e["name"][1:])
    out += newc_record(0, 0, 0, 0, 1, b"", (0, 0), "TRAILER!!!")
    return bytes(out)


# One line of `cpio -tv --numeric-uid-gid`: type and permissions, links,
# owner, group, size or major, minor, the date, the name, a link's target.
LISTING = re.compile(r"^(\S)(\S{9})\s+\d+\s+(\d+)\s+(\d+)\s+(?:(\d+),\s*(\d+)|(\d+))\s+"
                     r"\S+\s+\d+\s+\S+\s(.*?)(?: -> (.*))?$")


def cpio(args, archive_path):
    with open(archive_path, "rb") as f:
        r = subprocess.run(["cpio", "--quiet"] + args, stdin=f, capture_output=True)
    if r.returncode:
        raise ListError(f"cpio {' '.join(args)}: {r.stderr.decode(errors='replace').strip()}")
    return r.stdout


def verify(entries, archive_path):
    names = cpio(["-t"], archive_path).decode().splitlines()
    want = [e["name"][1:] for e in entries]
    if names != want:
        raise ListError(f"cpio -t lists {names}, not {want}")
    lines = cpio(["-tv", "--numeric-uid-gid"], archive_path).decode().splitlines()
    for e, line in zip(entries, lines):
        m = LISTING.match(line)
        if not m:
            raise ListError(f"unreadable cpio -tv line {line!r}")
        kind, perms, uid, gid, major, minor, size, name, target = m.groups()
        perm_bits = stat.filemode(TYPES[e["type"]] | e["mode"])[1:]
        if (kind, perms, int(uid), int(gid), name) != (LISTING_TYPE[e["type"]], perm_bits, e["uid"], e["gid"],
                                                       e["name"][1:]):
            raise ListError(f"cpio -tv shows {line!r} for {e['name']}")
        if e["type"] in ("char", "block"):
            if (major, minor) == (None, None) or (int(major), int(minor)) != e["rdev"]:
                raise ListError(f"cpio -tv shows {line!r}, not device {e['rdev'][0]}:{e['rdev'][1]}")
        elif e["type"] == "link":
            if target != e["target"]:
                raise ListError(f"cpio -tv shows {line!r}, not a link to {e['target']}")
        elif e["type"] == "file":
            if int(size) != len(e["data"]) or cpio(["-i", "--to-stdout", e["name"][1:]], archive_path) != e["data"]:
                raise ListError(f"{e['name']} in the archive differs from {e['source']}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="append", required=True, help="a list of entries; several are read in turn")
    ap.add_argument("--from", dest="source_dirs", action="append",
                    help="where relative file sources lie; several are searched in turn (default: .)")
    ap.add_argument("--output", required=True)
    ap.add_argument("--verify", action="store_true", help="read the archive back with cpio and compare")
    a = ap.parse_args()
    try:
        entries = parse_list(a.list, a.source_dirs or ["."])
        tmp = a.output + ".tmp"
        with open(tmp, "wb") as f:
            f.write(archive(entries))
        if a.verify:
            verify(entries, tmp)
        os.replace(tmp, a.output)
    except ListError as e:
        print(f"initramfs: {e}", file=sys.stderr)
        if os.path.exists(a.output + ".tmp"):
            os.remove(a.output + ".tmp")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
