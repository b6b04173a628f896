#!/usr/bin/env python3
"""The board flash's "firmware" partition as a boot loader leaves it: a
kernel image behind its 64-byte header, then, on the next 64 KiB block,
a squashfs root file system. The runner pads the file to the flash's size.

make_pflash.py OUT SQUASHFS
"""
import struct
import sys

BLOCK = 0x10000
KERNEL = bytes((i * 13) & 0xFF for i in range(1000))


def main():
    out, squashfs = sys.argv[1], sys.argv[2]
    header = struct.pack(">7I4B32s", 0x27051956, 0, 0, len(KERNEL), 0, 0, 0, 5, 20, 2, 0, b"zelvo test kernel")
    image = header + KERNEL
    image += b"\xff" * (-len(image) % BLOCK)
    image += open(squashfs, "rb").read()
    with open(out, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()
