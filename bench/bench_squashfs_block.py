#!/usr/bin/env python3
"""Writes the squashfs benchmarks' data: bench_squashfs_block.py OUT [SIZE]
writes SIZE bytes (128 KiB by default) of 128 KiB blocks, each half prose,
half program-like words, from a fixed seed, so that every build times the
same."""
import random
import struct
import sys

rng = random.Random(1)
size = int(sys.argv[2]) if len(sys.argv) > 2 else 131072
words = [b"the ", b"kernel ", b"mounts ", b"a ", b"compressed ", b"root ", b"image ", b"and ", b"reads ",
         b"blocks, ", b"which ", b"are ", b"cached.\n"]
ops = [0x7c0802a6, 0x9421fff0, 0x38600000, 0x4e800020, 0x80010014, 0x7c631b78, 0x48000001, 0x3d20c000]
data = bytearray()
while len(data) < size:
    out = bytearray()
    while len(out) < 65536:
        out += rng.choice(words)
    del out[65536:]
    while len(out) < 131072:
        w = rng.choice(ops) | (rng.getrandbits(16) if rng.random() < 0.25 else 0)
        out += struct.pack(">I", w)
    data += out[:131072]
with open(sys.argv[1], "wb") as f:
    f.write(bytes(data[:size]))
