#!/usr/bin/env python3
"""The user build check: it lets a freestanding compile and a static link of
usr/ through and stops every line or result that brings in anything else."""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "user-build-check.py")
TOOLS = {}

GOOD_C = '#include <stdint.h>\n#include "ok.h"\nuint32_t value = OK;\nvoid _start(void) { for (;;) ; }\n'
LDS = "ENTRY(_start)\nSECTIONS { . = 0x10000000 + SIZEOF_HEADERS; .text : { *(.text*) } .data : { *(.data*) } }\n"


class BuildCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        cls.src = os.path.join(root, "src")
        cls.usr = os.path.join(cls.src, "usr")
        cls.out = os.path.join(root, "build", "usr")
        for d in (cls.usr, cls.out, os.path.join(cls.src, "include", "zelvo"), os.path.join(cls.src, "include", "uapi"),
                  os.path.join(cls.src, "tests", "qemu", "fs", "usr")):
            os.makedirs(d)
        files = {
            "usr/ok.h": '#include "../include/uapi/nums.h"\n#define OK NUM\n',
            "include/uapi/nums.h": "#define NUM 7\n",
            "include/zelvo/kernel.h": "#define KERNEL 1\n",
            "usr/good.c": GOOD_C,
            "usr/kernel_header.c": '#include "../include/zelvo/kernel.h"\nint k = KERNEL;\n',
            "usr/host_header.c": "#include <stdio.h>\n",
            "usr/user.lds": LDS,
            "other.c": "int x;\n",
            "tests/qemu/fs/usr/folder_prog.c": GOOD_C,
            "tests/qemu/fs/image_code.c": "int y;\n",
        }
        for name, text in files.items():
            with open(os.path.join(cls.src, name), "w") as f:
                f.write(text)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_check(self, mode, cmd):
        return subprocess.run([sys.executable, CHECK, "--source", self.src, "--build", self.out, mode, "--"] + cmd,
                              capture_output=True, text=True)

    def compile_cmd(self, src, obj, extra=(), drop=()):
        flags = ["--target=powerpc-unknown-none-elf", "-mcpu=e500", "-msoft-float", "-ffreestanding", "-nostdlibinc",
                 "-fno-pic", "-O2", "-I" + self.usr]
        flags = [f for f in flags if f not in drop] + list(extra)
        obj = os.path.join(self.out, obj)
        return [TOOLS["cc"]] + flags + ["-MD", "-MF", obj + ".d", "-c", src, "-o", obj], obj

    def link_cmd(self, objs, out, extra=(), drop=()):
        flags = ["-m", "elf32ppc", "-static", "-nostdlib", "--no-undefined", "-e", "_start", "-T",
                 os.path.join(self.usr, "user.lds")]
        flags = [f for f in flags if f not in drop] + list(extra)
        out = os.path.join(self.out, out)
        return [TOOLS["ld"]] + flags + objs + ["-o", out], out

    def good_program(self):
        cmd, obj = self.compile_cmd(os.path.join(self.usr, "good.c"), "good.o")
        r = self.run_check("compile", cmd)
        self.assertEqual(r.returncode, 0, r.stderr)
        cmd, prog = self.link_cmd([obj], "good")
        r = self.run_check("link", cmd)
        self.assertEqual(r.returncode, 0, r.stderr)
        return prog

    def test_a_freestanding_compile_and_static_link_pass(self):
        self.assertTrue(os.path.isfile(self.good_program()))

    def test_an_image_test_folders_own_program_passes(self):
        cmd, obj = self.compile_cmd(os.path.join(self.src, "tests", "qemu", "fs", "usr", "folder_prog.c"), "folder.o")
        r = self.run_check("compile", cmd)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(obj))

    def test_compile_lines_and_reads_outside_usr_are_stopped(self):
        good = os.path.join(self.usr, "good.c")
        cases = [
            ("host include directory", good, ["-I/usr/include"], (), "include directory /usr/include"),
            ("system include", good, ["-isystem", "/usr/include"], (), "has -isystem"),
            ("forced include", good, ["-include", "/usr/include/stdio.h"], (), "has -include"),
            ("system root", good, ["--sysroot=/"], (), "has --sysroot"),
            ("library", good, ["-lc"], (), "has -lc"),
            ("hosted", good, [], ["-ffreestanding"], "lacks -ffreestanding"),
            ("default include directories", good, [], ["-nostdlibinc"], "lacks -nostdlibinc"),
            ("another target", good, ["--target=i686-linux-gnu"], ["--target=powerpc-unknown-none-elf"],
             "lacks --target=powerpc-unknown-none-elf"),
            ("source outside usr/", os.path.join(self.src, "other.c"), [], (), "outside"),
            ("image-test code beside a folder's usr/", os.path.join(self.src, "tests", "qemu", "fs", "image_code.c"),
             [], (), "outside"),
            ("a kernel header read", os.path.join(self.usr, "kernel_header.c"), [], (), "include/zelvo/kernel.h"),
        ]
        for what, src, extra, drop, message in cases:
            with self.subTest(what):
                cmd, obj = self.compile_cmd(src, "case.o", extra, drop)
                r = self.run_check("compile", cmd)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(obj))

    def test_host_headers_are_not_found_at_all(self):
        cmd, obj = self.compile_cmd(os.path.join(self.usr, "host_header.c"), "host.o")
        r = self.run_check("compile", cmd)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("'stdio.h' file not found", r.stderr)

    def test_link_lines_are_stopped(self):
        obj = os.path.join(self.out, "good.o")
        self.good_program()
        cases = [
            ("C library", [obj], ["-lc"], (), "has -lc"),
            ("library directory", [obj], ["-L/usr/lib"], (), "has -L/usr/lib"),
            ("host start file", [obj, "/usr/lib/crt1.o"], [], (), "is not a user object"),
            ("dynamic", [obj], ["-dynamic-linker", "/lib/ld.so.1"], (), "has -dynamic-linker"),
            ("shared", [obj], ["-shared"], (), "has -shared"),
            ("not static", [obj], [], ["-static"], "lacks -static"),
            ("default libraries", [obj], [], ["-nostdlib"], "lacks -nostdlib"),
        ]
        for what, objs, extra, drop, message in cases:
            with self.subTest(what):
                cmd, out = self.link_cmd(objs, "case", extra, drop)
                r = self.run_check("link", cmd)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out))

    def test_programs_must_be_static_user_executables(self):
        with open(self.good_program(), "rb") as f:
            good = bytearray(f.read())
        # The link script above gives PT_PHDR first, then the first PT_LOAD.
        phoff = int.from_bytes(good[28:32], "big")

        def patched(offset, value):
            data = bytearray(good)
            data[offset:offset + 4] = value.to_bytes(4, "big")
            return data

        cases = [
            ("interpreter", patched(phoff, 3), "not static"),
            ("below user programs", patched(phoff + 32 + 8, 0x1000), "outside user space"),
            ("entry elsewhere", patched(24, 0x20000000), "in no executable segment"),
            ("a relocatable object", bytearray(good[:16]) + b"\x00\x01" + good[18:], "not a PowerPC executable"),
        ]
        for what, data, message in cases:
            with self.subTest(what):
                path = os.path.join(self.out, "patched")
                with open(path, "wb") as f:
                    f.write(data)
                r = self.run_check("elf", [path])
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--cc", default="clang")
    ap.add_argument("--ld", default="ld.lld")
    args, rest = ap.parse_known_args()
    TOOLS.update(cc=args.cc, ld=args.ld)
    unittest.main(argv=[sys.argv[0]] + rest)
