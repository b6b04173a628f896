#!/usr/bin/env python3
"""The board flash with a file-system image in one partition: erased (0xFF)
bytes up to the partition's offset, then the image. The runner pads the
file to the flash's size.

make_data_flash.py OUT IMAGE OFFSET
"""
import sys


def main():
    out, image, offset = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
    with open(out, "wb") as f:
        f.write(b"\xff" * offset)
        f.write(open(image, "rb").read())


if __name__ == "__main__":
    main()
