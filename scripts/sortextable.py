#!/usr/bin/env python3
"""Sorts the exception table of a linked 32-bit big-endian PowerPC image in
place, by instruction address, so that start-up need not. Each entry is two
32-bit offsets, each relative to its own field: moving an entry changes them.
"""
import struct
import sys


def main(path):
    with open(path, 'r+b') as f:
        data = bytearray(f.read())
        if data[:4] != b'\x7fELF' or data[4] != 1 or data[5] != 2:
            sys.exit(f'{path}: not a 32-bit big-endian ELF file')
        shoff, = struct.unpack_from('>I', data, 0x20)
        shentsize, shnum = struct.unpack_from('>HH', data, 0x2e)
        sections = [struct.unpack_from('>IIIIIIIIII', data, shoff + i * shentsize) for i in range(shnum)]
        bounds = {}
        for sh in sections:
            if sh[1] != 2:  # SHT_SYMTAB
                continue
            strtab = sections[sh[6]]
            for off in range(sh[4], sh[4] + sh[5], 16):
                name_off, value = struct.unpack_from('>II', data, off)
                start = strtab[4] + name_off
                name = bytes(data[start:data.index(0, start)]).decode()
                if name in ('__start___ex_table', '__stop___ex_table'):
                    bounds[name] = value
        if len(bounds) != 2:
            sys.exit(f'{path}: no exception table bounds')
        start, stop = bounds['__start___ex_table'], bounds['__stop___ex_table']
        if stop <= start:
            return
        holder = [sh for sh in sections if sh[1] == 1 and sh[3] <= start and stop <= sh[3] + sh[5]]
        if not holder:
            sys.exit(f'{path}: the exception table lies in no loaded section')
        base = holder[0][4] + (start - holder[0][3])
        count = (stop - start) // 8
        entries = []
        for i in range(count):
            insn, fixup = struct.unpack_from('>ii', data, base + 8 * i)
            addr = start + 8 * i
            entries.append(((addr + insn) & 0xffffffff, (addr + 4 + fixup) & 0xffffffff))
        entries.sort(key=lambda e: e[0])
        for i, (insn, fixup) in enumerate(entries):
            addr = start + 8 * i
            rel_insn = ((insn - addr + 0x80000000) & 0xffffffff) - 0x80000000
            rel_fixup = ((fixup - addr - 4 + 0x80000000) & 0xffffffff) - 0x80000000
            struct.pack_into('>ii', data, base + 8 * i, rel_insn, rel_fixup)
        f.seek(0)
        f.write(data)


if __name__ == '__main__':
    main(sys.argv[1])
