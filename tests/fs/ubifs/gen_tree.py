#!/usr/bin/env python3
"""A small file tree for the flash file system's images: directories,
files of a few sizes (empty, inline-small, several 4 KiB blocks,
compressible and not), a symbolic link, a hard link and names with bytes
of 0x80 and above. The contents follow from a fixed seed.

gen_tree.py OUTDIR
"""
import os
import random
import sys


def main():
    out = sys.argv[1]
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
