#!/usr/bin/env python3
"""Lists the key of every inode, data and entry node in the main area of a
mkfs.ubifs image, from the format alone, as a C header for test code that
looks each one up through the index.

list_keys.py IMAGE LEB_SIZE OUT.h
"""
import struct
import sys

MAGIC = 0x06101831
PAD = 5


def main():
    img = open(sys.argv[1], "rb").read()
    leb = int(sys.argv[2])
    log_lebs, lpt_lebs, orph_lebs = struct.unpack_from("<III", img, 56)
    main_first = 3 + log_lebs + lpt_lebs + orph_lebs
    keys = []
    for lnum in range(main_first, len(img) // leb):
        d = img[lnum * leb:(lnum + 1) * leb]
        offs = 0
        while offs + 24 <= len(d) and struct.unpack_from("<I", d, offs)[0] == MAGIC:
            length, ntype = struct.unpack_from("<IB", d, offs + 16)
            if ntype == PAD:
                offs += length + struct.unpack_from("<I", d, offs + 24)[0]
                continue
            if ntype <= 3:
                keys.append(struct.unpack_from("<II", d, offs + 24))
            offs += (length + 7) & ~7
    with open(sys.argv[3], "w") as out:
        out.write("#define UBIFS_LISTED_KEYS %d\n" % len(keys))
        out.write("static const unsigned int ubifs_listed_keys[][2] = {\n")
        for a, b in keys:
            out.write("\t{%#x, %#x},\n" % (a, b))
        out.write("};\n")


if __name__ == "__main__":
    main()
