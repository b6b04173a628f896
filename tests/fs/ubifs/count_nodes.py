#!/usr/bin/env python3
"""Counts the nodes of an image that mkfs.ubifs made, LEB by LEB, from the
node format alone: common headers with their magic, CRC-checked; padding
nodes and padding bytes skipped; a LEB ends at its erased space. The LEB
properties area (named by the superblock) holds bit-packed nodes of
another kind and is left out; of LEB 0 only the superblock node counts
(it is read as one node, never scanned: mkfs.ubifs leaves a node after it
that a reader refuses). The count is what the scanning tests
compare the kernel's scan with.

count_nodes.py IMAGE LEB_SIZE OUT
"""
import struct
import sys
import zlib

MAGIC = 0x06101831
PAD = 5


def count_leb(leb):
    offs, nodes = 0, 0
    while len(leb) - offs >= 8:
        (magic,) = struct.unpack_from("<I", leb, offs)
        if magic == 0xFFFFFFFF:
            break
        if magic != MAGIC:
            n = 0
            while n < 28 and offs + n < len(leb) and leb[offs + n] == 0xCE:
                n += 1
            if n == 0 or n % 8:
                raise SystemExit("garbage at %d" % offs)
            offs += n
            continue
        crc, _sq, length, ntype = struct.unpack_from("<IQIB", leb, offs + 4)
        body = leb[offs + 8:offs + length]
        if (zlib.crc32(body) ^ 0xFFFFFFFF) != crc:
            raise SystemExit("bad CRC at %d" % offs)
        if ntype == PAD:
            (pad_len,) = struct.unpack_from("<I", leb, offs + 24)
            offs += length + pad_len
            continue
        nodes += 1
        offs += (length + 7) & ~7
    if any(b != 0xFF for b in leb[offs:]):
        raise SystemExit("data after the end")
    return nodes


def main():
    image, leb_size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    data = open(image, "rb").read()
    log_lebs, lpt_lebs = struct.unpack_from("<II", data, 56)
    lpt_first = 3 + log_lebs
    lpt = range(lpt_first, lpt_first + lpt_lebs)
    total = 1 + sum(count_leb(data[i:i + leb_size]) for i in range(leb_size, len(data), leb_size)
                    if i // leb_size not in lpt)
    with open(out, "w") as f:
        f.write("%d\n" % total)


if __name__ == "__main__":
    main()
