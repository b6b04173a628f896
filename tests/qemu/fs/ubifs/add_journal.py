#!/usr/bin/env python3
"""Adds a journal to a mkfs.ubifs image, as a file system leaves one between
two commits: a reference node for the base head after the commit-start
node of the log head, and in the first empty LEB of the main area a new
regular file's inode node, its one data block and its entry "replayed" in
the root directory, each with a sequence number above every node of the
image. Writes the inode number, the bud LEB and the nodes' offsets as a C
header for the test code that replays the journal.

add_journal.py IMAGE LEB_SIZE OUT.h
"""
import struct
import sys
import zlib

MAGIC = 0x06101831
NAME = b"replayed"
DATA = bytes(range(100))


def crc(body):
    return zlib.crc32(body) ^ 0xFFFFFFFF


def node(ntype, sqnum, body):
    length = 24 + len(body)
    rest = struct.pack("<QIBBxx", sqnum, length, ntype, 0) + body
    n = struct.pack("<II", MAGIC, crc(rest)) + rest
    return n + bytes(-len(n) % 8)


def key(inum, ktype, low):
    return struct.pack("<II8x", inum, ktype << 29 | low)


def r5_hash(name):
    a = 0
    for b in name:
        b = b - 256 if b > 127 else b
        a = (a + (b << 4) + (b >> 4)) & 0xFFFFFFFF
        a = (a * 11) & 0xFFFFFFFF
    a &= 0x1FFFFFFF
    return a + 3 if a <= 2 else a


def nodes_of(leb):
    offs = 0
    while offs + 24 <= len(leb):
        magic, _crc, sqnum, length, ntype = struct.unpack_from("<IIQIB", leb, offs)
        if magic != MAGIC:
            if leb[offs] == 0xCE:
                offs += 8
                continue
            return
        yield offs, sqnum, length, ntype
        offs += (length + 7) & ~7


def main():
    path, leb_size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    img = bytearray(open(path, "rb").read())
    log_lebs, lpt_lebs, orph_lebs = struct.unpack_from("<III", img, 56)
    lpt_first = 3 + log_lebs
    main_first = lpt_first + lpt_lebs + orph_lebs
    lebs = len(img) // leb_size
    leb = lambda n: img[n * leb_size:(n + 1) * leb_size]

    top = 0
    for lnum in range(1, lebs):
        if lpt_first <= lnum < lpt_first + lpt_lebs:
            continue
        for _offs, sqnum, _len, _t in nodes_of(leb(lnum)):
            top = max(top, sqnum)
    highest_inum, _cmt_no, _flags, log_lnum = struct.unpack_from("<QQII", img, leb_size + 24)
    bud = next(n for n in range(main_first, lebs) if leb(n) == b"\xff" * leb_size)
    log_end = max((o + ((ln + 7) & ~7) for o, _s, ln, _t in nodes_of(leb(log_lnum))), default=0)

    inum = highest_inum + 1
    ref = node(8, top + 1, struct.pack("<III28x", bud, 0, 1))
    ino = node(0, top + 2, key(inum, 0, 0) + struct.pack("<QQ", top + 2, len(DATA)) + bytes(36) +
               struct.pack("<IIII", 1, 0, 0, 0o100644) + bytes(160 - 24 - 16 - 16 - 36 - 16))
    data = node(1, top + 3, key(inum, 1, 0) + struct.pack("<IHH", len(DATA), 0, 0) + DATA)
    dent = node(2, top + 4, key(1, 2, r5_hash(NAME)) + struct.pack("<QBBHI", inum, 0, 0, len(NAME), 0) + NAME + b"\0")
    assert len(ino) == 160
    img[log_lnum * leb_size + log_end:log_lnum * leb_size + log_end + len(ref)] = ref
    journal = ino + data + dent
    img[bud * leb_size:bud * leb_size + len(journal)] = journal
    open(path, "wb").write(img)
    with open(out, "w") as f:
        f.write("#define UBIFS_JOURNAL_INUM %d\n#define UBIFS_JOURNAL_BUD %d\n" % (inum, bud))
        f.write("#define UBIFS_JOURNAL_INO_OFFS 0\n#define UBIFS_JOURNAL_DATA_OFFS %d\n" % len(ino))
        f.write("#define UBIFS_JOURNAL_DENT_OFFS %d\n#define UBIFS_JOURNAL_END %d\n" % (len(ino) + len(data), len(journal)))
        f.write("#define UBIFS_JOURNAL_NAME \"%s\"\n#define UBIFS_JOURNAL_SQNUM %d\n" % (NAME.decode(), top + 4))


main()
