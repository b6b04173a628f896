#!/usr/bin/env python3
"""The source tree of the squashfs walk test, and the line the test image
must print for it: make_tree.py OUTDIR prints "N entries, crc XXXXXXXX".

The walk visits every entry below the root in listing order (names in byte
order), depth first, and feeds CRC-32 with the entry's path, a NUL, then a
regular file's contents or a link's target.
"""
import os
import random
import shutil
import sys
import zlib


def make(root):
    shutil.rmtree(root, ignore_errors=True)
    rnd = random.Random(225)

    def data(n):
        out = bytearray()
        while len(out) < n:
            out += b"%08x walk %d\n" % (rnd.getrandbits(32), len(out))
        return bytes(out[:n])

    def put(path, b):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(b)

    os.makedirs(os.path.join(root, "empty"))
    # Enough names for several metadata blocks and a directory index.
    for i in range(900):
        put("many/entry-%04d" % i, b"%d\n" % i)
    B = 131072
    put("data/blocks", data(2 * B))
    put("data/fragment", data(3000))
    put("data/both", data(B + 5000))
    put("data/sparse", data(B) + bytes(2 * B) + data(100))
    put("deep/a/b/c/leaf", b"leaf\n")
    os.symlink("data/fragment", os.path.join(root, "link"))


def walk(root):
    crc = 0
    count = 0

    def visit(rel):
        nonlocal crc, count
        full = os.path.join(root, rel) if rel else root
        for name in sorted(os.listdir(os.fsencode(full))):
            path = (os.fsencode(rel) + b"/" + name) if rel else name
            count += 1
            crc = zlib.crc32(path + b"\0", crc)
            p = os.path.join(os.fsencode(root), path)
            if os.path.islink(p):
                crc = zlib.crc32(os.readlink(p), crc)
            elif os.path.isdir(p):
                visit(os.fsdecode(path))
            else:
                with open(p, "rb") as f:
                    crc = zlib.crc32(f.read(), crc)

    visit("")
    return count, crc


def main():
    root = sys.argv[1]
    make(root)
    count, crc = walk(root)
    sys.stdout.write("%u entries, crc %08x" % (count, crc))


if __name__ == "__main__":
    main()
