#!/usr/bin/env python3
"""scripts/flash-image.py lays the flash out as the run board's tree
partitions it, writes the layout's record, keeps what the user changed when
only the root changes, and refuses a flash of another layout (saying what to
do) without touching it.

    test_flash_image.py [--dtc DTC]
"""
import argparse
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DTS = os.path.join(HERE, "..", "arch", "powerpc", "boot", "dts")
DTC = "dtc"

spec = importlib.util.spec_from_file_location("flash_image", os.path.join(HERE, "flash-image.py"))
fi = importlib.util.module_from_spec(spec)
spec.loader.exec_module(fi)


def board_partitions():
    """(label, start, size) of the run board's flash partitions, in tree order."""
    text = open(os.path.join(DTS, "qemu-mpc8544ds.dts")).read() + open(os.path.join(DTS, "qemu-mpc8544ds-run.dtsi")).read()
    out = subprocess.run([DTC, "-q", "-I", "dts", "-O", "dts"], input=text, capture_output=True, text=True,
                         check=True).stdout
    flash = out[out.index("flash@ff800000"):]
    flash = flash[:flash.index("\n\t\t};")]
    return [(label, int(start, 16), int(size, 16)) for label, start, size in
            re.findall(r'label = "([^"]+)";\s*reg = <0x([0-9a-f]+) 0x([0-9a-f]+)>;', flash)]


class FlashImage(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.flash = os.path.join(self.dir, "flash.bin")
        self.root = os.path.join(self.dir, "root.sqfs")
        self.set_root(b"hsqs" + b"r" * 1000)

    def set_root(self, data):
        with open(self.root, "wb") as f:
            f.write(data)

    def run_tool(self, *extra):
        return subprocess.run([sys.executable, os.path.join(HERE, "flash-image.py"), "--squashfs", self.root,
                               "--flash", self.flash, *extra], capture_output=True, text=True)

    def read(self):
        return open(self.flash, "rb").read()

    def write(self, data):
        with open(self.flash, "wb") as f:
            f.write(data)

    def test_the_layout_is_the_run_boards(self):
        self.assertEqual(board_partitions(), fi.LAYOUT)
        # Back to back over the whole flash, scratch room for UBIFS: its 17
        # LEBs and the 4 blocks UBI keeps.
        ends = [start + size for _, start, size in fi.LAYOUT]
        self.assertEqual([start for _, start, _ in fi.LAYOUT], [0] + ends[:-1])
        self.assertEqual(ends[-1], fi.FLASH_SIZE)
        self.assertGreaterEqual(fi.PARTS["scratch"][1] - fi.PARTS["scratch"][0], (17 + 4) * 0x10000)

    def test_a_new_flash(self):
        r = self.run_tool()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("a new flash, its writable layer and scratch erased", r.stdout)
        flash = self.read()
        self.assertEqual(len(flash), fi.FLASH_SIZE)
        root = open(self.root, "rb").read()
        self.assertEqual(flash[:len(root)], root)
        boot = fi.PARTS["boot"][0]
        self.assertEqual(flash[boot:boot + len(fi.LAYOUT_RECORD)], fi.LAYOUT_RECORD)
        self.assertEqual(flash[len(root):boot], b"\xff" * (boot - len(root)))
        self.assertEqual(flash[boot + len(fi.LAYOUT_RECORD):], b"\xff" * (fi.FLASH_SIZE - boot - len(fi.LAYOUT_RECORD)))

    def test_a_new_root_keeps_the_users_parts(self):
        self.run_tool()
        flash = bytearray(self.read())
        for part in ("scratch", "config"):
            start, end = fi.PARTS[part]
            flash[start:end] = part.encode() * ((end - start) // len(part)) + b"\xff" * ((end - start) % len(part))
        self.write(flash)
        same = self.run_tool()
        self.assertEqual((same.returncode, same.stdout), (0, ""))
        self.assertEqual(self.read(), flash)
        self.set_root(b"hsqs" + b"n" * 500)
        r = self.run_tool()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("the root rewritten, the writable layer and scratch kept", r.stdout)
        new = self.read()
        self.assertEqual(new[:504], b"hsqs" + b"n" * 500)
        self.assertEqual(new[504:fi.FIRMWARE[1]], b"\xff" * (fi.FIRMWARE[1] - 504))
        self.assertEqual(new[fi.FIRMWARE[1]:], flash[fi.FIRMWARE[1]:])

    def test_a_flash_of_another_layout_is_refused_untouched(self):
        boot = fi.PARTS["boot"][0]
        earlier = bytearray(b"\xff" * fi.FLASH_SIZE)
        earlier[:5] = b"hsqs!"
        earlier[0x700000:0x700004] = b"\x19\x85\x20\x03"  # the earlier layout's writable layer
        other = bytearray(earlier)
        other[boot:boot + 24] = b"zelvo flash layout: boot"
        cases = [("earlier", earlier, "was made for the earlier flash layout"),
                 ("another", other, "was made for another flash layout"),
                 # One byte of the record differs.
                 ("record changed", bytearray(earlier[:boot]) + fi.LAYOUT_RECORD[:-2] + b"X\n" +
                  earlier[boot + len(fi.LAYOUT_RECORD):], "was made for another flash layout")]
        for name, data, found in cases:
            with self.subTest(name):
                self.write(data)
                r = self.run_tool()
                self.assertEqual(r.returncode, 1)
                self.assertIn(found, r.stderr)
                self.assertIn("make run-fresh", r.stderr)
                self.assertIn(f"move {self.flash} away", r.stderr)
                self.assertEqual(self.read(), data)
        # --fresh makes it anew, in the board's layout.
        r = self.run_tool("--fresh")
        self.assertEqual(r.returncode, 0, r.stderr)
        flash = self.read()
        self.assertEqual(flash[boot:boot + len(fi.LAYOUT_RECORD)], fi.LAYOUT_RECORD)
        self.assertEqual(flash[0x700000:0x700004], b"\xff" * 4)

    def test_sizes(self):
        # A flash of another size is made afresh; a root of the firmware
        # partition's size fits, one byte more does not.
        self.write(b"\x00" * 1000)
        r = self.run_tool()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("is not 8388608 bytes: making it afresh", r.stdout)
        self.assertEqual(len(self.read()), fi.FLASH_SIZE)
        size = fi.FIRMWARE[1] - fi.FIRMWARE[0]
        self.set_root(b"f" * size)
        self.assertEqual(self.run_tool("--fresh").returncode, 0)
        self.assertEqual(self.read()[:size], b"f" * size)
        self.set_root(b"f" * (size + 1))
        r = self.run_tool("--fresh")
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"does not fit the firmware partition ({size} bytes)", r.stderr)
        self.assertEqual(self.read()[:size], b"f" * size)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--dtc", default="dtc")
    args, rest = ap.parse_known_args()
    DTC = args.dtc
    unittest.main(argv=[sys.argv[0]] + rest)
