#!/usr/bin/env python3
"""A small file tree for the flash file system's images: directories,
files of a few sizes (empty, inline-small, several 4 KiB blocks,
compressible and not), a symbolic link, a hard link and names with bytes
of 0x80 and above. The contents follow from a fixed seed.

A second tree, for the index (gen_tree.py OUTDIR index): 400 files in one
directory, so that a fanout of 8 gives an index of three levels or more,
files with holes and short blocks, and two names with one R5 hash found by
a search here. It holds no symbolic link, so mkfs.ubifs can give every
file an inode-number attribute.

A third tree, for the read-only mount (gen_tree.py OUTDIR ro): the first
tree's files plus a file with a hole and a short last block, a 4097-byte
file, 40 blocks to read in bulk, a directory of 300 entries, two names
with one hash, a 4095-byte link target, a FIFO and a directory for the
device node the device table adds.

gen_tree.py OUTDIR [index|ro]
"""
import os
import random
import sys


def r5(name):
    """The R5 name hash (ASCII names, so signed and unsigned bytes agree)."""
    a = 0
    for b in name:
        a = (a + (b << 4) + (b >> 4)) & 0xFFFFFFFF
        a = (a * 11) & 0xFFFFFFFF
    a &= 0x1FFFFFFF
    return a + 3 if a <= 2 else a


def colliding_names():
    """Random lower-case names until two share a hash (a birthday search)."""
    rng = random.Random(5)
    seen = {}
    while True:
        name = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(8))
        h = r5(name)
        if h in seen and seen[h] != name:
            return seen[h], name
        seen[h] = name


def index_tree(out):
    many = os.path.join(out, "many")
    os.makedirs(many)
    for i in range(400):
        with open(os.path.join(many, "f%03d" % i), "wb") as f:
            f.write(bytes([i % 251]) * (i % 7 * 100))
    os.makedirs(os.path.join(out, "sub", "inner"))
    # Blocks 0, 1, 5 and 6 hold data; 2 to 4 are a hole; the last block is
    # short. Compressible, so that the four nodes lie together in one LEB.
    def blocks(first, count, tail=0):
        data = b"".join((b"hole file block %d\n" % i * 250)[:4096] for i in range(first, first + count))
        return data + (b"t" * tail)
    with open(os.path.join(out, "sub", "holes"), "wb") as f:
        f.write(blocks(0, 2))
        f.seek(5 * 4096)
        f.write(blocks(5, 1, 300))
    # 40 compressible blocks, beyond the 32 one bulk read covers, small
    # enough together to lie one after the other in one LEB.
    with open(os.path.join(out, "sub", "long"), "wb") as f:
        for i in range(40):
            f.write((b"block %04d of long\n" % i * 250)[:4096])
    a, b = colliding_names()
    for name in (a, b):
        with open(os.path.join(out.encode(), b"sub", name), "wb") as f:
            f.write(name)


def ro_tree(out):
    os.makedirs(os.path.join(out, "dir300"))
    for i in range(300):
        with open(os.path.join(out, "dir300", "entry%03d" % i), "wb") as f:
            f.write(b"entry %d\n" % i * (i % 5))
    os.makedirs(os.path.join(out, "empty"))
    os.makedirs(os.path.join(out, "dev"))
    with open(os.path.join(out, "holes"), "wb") as f:
        f.write(b"".join((b"block %d\n" % i * 600)[:4096] for i in range(2)))
        f.seek(5 * 4096)
        f.write(b"tail of the file with a hole\n" * 20)
    rng = random.Random(77)
    with open(os.path.join(out, "f4097"), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(2048)) + b"z" * 2049)
    with open(os.path.join(out, "long"), "wb") as f:
        for i in range(40):
            f.write((b"block %04d of long\n" % i * 250)[:4096])
    a, b = colliding_names()
    for name in (a, b):
        with open(os.path.join(out.encode(), name), "wb") as f:
            f.write(name)
    os.symlink("t" * 4094 + "x", os.path.join(out, "link4095"))
    os.mkfifo(os.path.join(out, "fifo"))


def main():
    out = sys.argv[1]
    if len(sys.argv) > 2 and sys.argv[2] == "index":
        index_tree(out)
        return
    if len(sys.argv) > 2 and sys.argv[2] == "ro":
        ro_tree(out)
    rng = random.Random(321)
    os.makedirs(os.path.join(out, "etc"), exist_ok=True)
    os.makedirs(os.path.join(out, "var", "log"), exist_ok=True)
    os.makedirs(os.path.join(out, "data"), exist_ok=True)
    with open(os.path.join(out, "etc", "hostname"), "w") as f:
        f.write("zelvo\n")
    open(os.path.join(out, "var", "log", "empty"), "w").close()
    with open(os.path.join(out, "data", "text"), "w") as f:
        f.write("flash file system text line\n" * 1200)
    with open(os.path.join(out, "data", "noise"), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(3 * 4096 + 123)))
    with open(os.path.join(out.encode(), b"data", "caf\xc3\xa9-\xff".encode("latin-1")), "wb") as f:
        f.write(b"name with high bytes\n")
    os.symlink("../etc/hostname", os.path.join(out, "data", "link"))
    os.link(os.path.join(out, "etc", "hostname"), os.path.join(out, "data", "hard"))


if __name__ == "__main__":
    main()
