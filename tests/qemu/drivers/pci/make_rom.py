#!/usr/bin/env python3
"""Writes an expansion ROM of two images for QEMU's pci-testdev: a
512-byte image, then a 1024-byte image marked last (1536 bytes)."""
import struct
import sys


def image(length_units, last):
    img = bytearray(512 * length_units)
    img[0:2] = b"\x55\xaa"
    pcir = 0x1c
    struct.pack_into("<H", img, 24, pcir)
    # "PCIR", vendor, device, VPD pointer, structure length, revision,
    # class, image length in 512-byte units, code revision, code type,
    # indicator (bit 7: last image).
    struct.pack_into("<4sHHHHB3sHHBB", img, pcir, b"PCIR", 0x1b36, 0x0005, 0, 0x18, 0, b"\x00\xff\x00",
                     length_units, 0, 0, 0x80 if last else 0)
    return bytes(img)


with open(sys.argv[1], "wb") as f:
    f.write(image(1, False) + image(2, True))
