#!/usr/bin/env python3
"""Writes the files of the UBI squashfs test's tree: each argument
NAME:SIZE:SEED makes DIR/NAME of SIZE bytes, the byte sequence of a 32-bit
linear congruential generator started at SEED (the program that checks the
mounted files computes the same), so the data does not compress and reads
take whole blocks off the flash."""
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for spec in sys.argv[2:]:
    name, size, seed = spec.split(":")
    x = int(seed)
    data = bytearray(int(size))
    for i in range(len(data)):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        data[i] = (x >> 16) & 0xFF
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
