#!/usr/bin/env python3
"""The flash benchmark's inputs.

make_flash.py tree DIR        DIR/big: the 1 MiB text usr/flash_bench.c writes
make_flash.py flash OUT UBI JFFS2 SQFS
                              the board flash: the UBI image at 0, the squashfs
                              image at 4 MiB, the JFFS2 image at 6 MiB,
                              erased (0xFF) bytes between and after
"""
import os
import sys

WORDS = [b"interface", b"address", b"route", b"the", b"of", b"firewall", b"0", b"192.168.1.1", b"option",
         b"config", b"enabled", b"lan", b"wan", b"dhcp", b"timeout", b"255"]
SIZE = 1 << 20
FLASH = 8 << 20


def text():
    """usr/flash_bench.c's make_text, byte for byte."""
    out = bytearray()
    x, col = 2027, 0
    while len(out) < SIZE:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        w = WORDS[(x >> 16) & 15]
        out += w
        col += len(w)
        out += b"\n" if col >= 64 else b" "
        col = 0 if col >= 64 else col + 1
    return bytes(out[:SIZE])


def flash(out, parts):
    image = bytearray(b"\xff" * FLASH)
    for offset, path in parts:
        data = open(path, "rb").read()
        if offset + len(data) > FLASH:
            raise SystemExit(f"{path}: {len(data)} bytes do not fit at {offset:#x}")
        image[offset:offset + len(data)] = data
    with open(out, "wb") as f:
        f.write(image)


def main():
    if sys.argv[1] == "tree":
        os.makedirs(sys.argv[2], exist_ok=True)
        with open(os.path.join(sys.argv[2], "big"), "wb") as f:
            f.write(text())
    else:
        out, ubi, jffs2, sqfs = sys.argv[2:6]
        flash(out, [(0, ubi), (4 << 20, sqfs), (6 << 20, jffs2)])


if __name__ == "__main__":
    main()
