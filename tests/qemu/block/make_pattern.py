#!/usr/bin/env python3
"""A disk medium for the block-device read test: SKIP bytes of 0xFF (the
flash before the partition read), then LENGTH bytes whose byte i is
(7 i + 13 (i >> 10)) mod 256, counted from the start of the read device.

make_pattern.py OUT SKIP LENGTH
"""
import sys


def main():
    out, skip, length = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3], 0)
    data = bytes((7 * i + 13 * (i >> 10)) & 0xFF for i in range(length))
    with open(out, "wb") as f:
        f.write(b"\xff" * skip + data)


if __name__ == "__main__":
    main()
