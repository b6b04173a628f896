#!/usr/bin/env python3
"""Writes the partition test's 8 MiB disk: an MBR with disk signature
5a17e0c1, a 2 MiB primary partition at sector 2048 and an extended
partition at sector 6144 whose one record holds a 1 MiB logical
partition at sector 8192."""
import struct
import sys

SECTOR = 512
SECTORS = 16384


def table(entries, signature=0):
    """A table sector: (type, start, length) entries, the 0x55 0xAA mark."""
    s = bytearray(SECTOR)
    struct.pack_into("<I", s, 440, signature)
    for i, (kind, start, length) in enumerate(entries):
        struct.pack_into("<B3xB3xII", s, 446 + 16 * i, 0, kind, start, length)
    s[510:512] = b"\x55\xaa"
    return bytes(s)


def main():
    disk = bytearray(SECTORS * SECTOR)
    disk[0:SECTOR] = table([(0x83, 2048, 4096), (0x05, 6144, 4096)], 0x5A17E0C1)
    # The logical partition's start counts from its own record.
    disk[6144 * SECTOR:6145 * SECTOR] = table([(0x83, 2048, 2048)])
    with open(sys.argv[1], "wb") as f:
        f.write(disk)


if __name__ == "__main__":
    main()
