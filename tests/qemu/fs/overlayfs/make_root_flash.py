#!/usr/bin/env python3
"""The appliance's board flash: the firmware partition as make_pflash.py
left it (a kernel image, then the squashfs root), erased bytes up to the
data partition's offset, then the data partition's JFFS2 image. The runner
pads the file to the flash's size.

make_root_flash.py OUT FIRMWARE JFFS2 OFFSET
"""
import sys


def main():
    out, firmware, jffs2, offset = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4], 0)
    image = open(firmware, "rb").read()
    if len(image) > offset:
        sys.exit("firmware runs into the data partition")
    image += b"\xff" * (offset - len(image))
    image += open(jffs2, "rb").read()
    with open(out, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()
