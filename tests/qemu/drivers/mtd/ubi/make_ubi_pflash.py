#!/usr/bin/env python3
"""The board flash with a UBI image at the start of the partition the
test's tree fragment names "ubi" or "data" (offset 0x600000); the rest
stays erased. The runner pads the file to the flash's size.

make_ubi_pflash.py OUT UBI_IMAGE
"""
import sys

OFFSET = 0x600000


def main():
    out, image = sys.argv[1], sys.argv[2]
    with open(out, "wb") as f:
        f.write(b"\xff" * OFFSET + open(image, "rb").read())


if __name__ == "__main__":
    main()
