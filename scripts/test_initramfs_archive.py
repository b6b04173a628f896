#!/usr/bin/env python3
"""The archive builder: what cpio reads back from its archives, the lists it
refuses, and the read-back check catching an archive that differs."""
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "initramfs-archive.py")
spec = importlib.util.spec_from_file_location("initramfs_archive", SCRIPT)
builder = importlib.util.module_from_spec(spec)
spec.loader.exec_module(builder)

GOOD = """\
# a comment line
/dev            dir    0755  0   0
/dev/console    char   0600  0   0    5:1
/dev/mtdblock0  block  0640  0   6    31:0
/bin            dir    0755  0   0
/bin/hello      file   0755  0   0    hello      # trailing comment
/bin/odd        file   0644  1000 100 odd
/bin/empty      file   0644  0   0    empty
/sbin           dir    0755  0   0
/sbin/init      link   0777  0   0    /bin/hello
/init           file   0755  0   0    hello
/tmp            dir    1777  0   0
"""


class Archive(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        for name, data in (("hello", b"\x7fELF" + bytes(range(200))), ("odd", b"abcde"), ("empty", b"")):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)

    def tearDown(self):
        self.tmp.cleanup()

    def build(self, text, out="a.cpio"):
        lst = os.path.join(self.dir, "list")
        with open(lst, "w") as f:
            f.write(text)
        out = os.path.join(self.dir, out)
        r = subprocess.run([sys.executable, SCRIPT, "--list", lst, "--from", self.dir, "--output", out, "--verify"],
                           capture_output=True, text=True)
        return r, out

    def cpio(self, args, path):
        with open(path, "rb") as f:
            return subprocess.run(["cpio", "--quiet"] + args, stdin=f, capture_output=True, check=True).stdout

    def test_cpio_lists_exactly_the_entries_asked(self):
        r, out = self.build(GOOD)
        self.assertEqual(r.returncode, 0, r.stderr)
        names = self.cpio(["-t"], out).decode().splitlines()
        self.assertEqual(names, ["dev", "dev/console", "dev/mtdblock0", "bin", "bin/hello", "bin/odd", "bin/empty",
                                 "sbin", "sbin/init", "init", "tmp"])
        listing = self.cpio(["-tv", "--numeric-uid-gid"], out).decode().splitlines()
        self.assertRegex(listing[1], r"^crw------- +1 0 +0 +5, +1 .* dev/console$")
        self.assertRegex(listing[2], r"^brw-r----- +1 0 +6 +31, +0 .* dev/mtdblock0$")
        self.assertRegex(listing[5], r"^-rw-r--r-- +1 1000 +100 +5 .* bin/odd$")
        self.assertRegex(listing[8], r"^lrwxrwxrwx .* sbin/init -> /bin/hello$")
        self.assertRegex(listing[10], r"^drwxrwxrwt .* tmp$")
        self.assertEqual(self.cpio(["-i", "--to-stdout", "init"], out), b"\x7fELF" + bytes(range(200)))
        self.assertEqual(self.cpio(["-i", "--to-stdout", "bin/odd"], out), b"abcde")

    def test_same_inputs_same_archive(self):
        _, a = self.build(GOOD, "a.cpio")
        _, b = self.build(GOOD, "b.cpio")
        self.assertEqual(builder.read_bytes(a), builder.read_bytes(b))

    def test_bad_lists_are_refused_and_leave_no_archive(self):
        cases = [
            ("/dev/console char 0600 0 0 5:1\n", "before a directory /dev"),
            ("/bin dir 0755 0 0\n/bin dir 0755 0 0\n", "listed twice"),
            ("/x fifo 0600 0 0\n", "unknown type"),
            ("/x dir 0855 0 0\n", "not octal"),
            ("/x dir 0755 root 0\n", "not a number"),
            ("/x char 0600 0 0 5\n", "major:minor"),
            ("/x file 0755 0 0 missing\n", "no file"),
            ("/x file 0755 0 0\n", "needs its source"),
            ("x dir 0755 0 0\n", "not an absolute path"),
            ("/a/../b dir 0755 0 0\n", "not an absolute path"),
            ("/ dir 0755 0 0\n", "not an absolute path"),
            ("/x dir 0755 0\n", "want path"),
            ("# nothing\n", "no entries"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                r, out = self.build(text)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out) or os.path.exists(out + ".tmp"))

    def test_lists_read_in_turn_and_sources_found_in_each_directory(self):
        # A written list, then a made one (a multi-call program's links); the
        # program lies in a second directory, the init in the first.
        other = os.path.join(self.dir, "other")
        os.mkdir(other)
        with open(os.path.join(other, "multi"), "wb") as f:
            f.write(b"multi-call")
        first, made = os.path.join(self.dir, "first"), os.path.join(self.dir, "made")
        with open(first, "w") as f:
            f.write("/bin dir 0755 0 0\n/bin/multi file 0755 0 0 multi\n/init file 0755 0 0 hello\n")
        with open(made, "w") as f:
            f.write("/bin/ls link 0777 0 0 /bin/multi\n/bin/init link 0777 0 0 /bin/multi\n")
        out = os.path.join(self.dir, "two.cpio")
        r = subprocess.run([sys.executable, SCRIPT, "--list", first, "--list", made, "--from", self.dir,
                            "--from", other, "--output", out, "--verify"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.cpio(["-t"], out).decode().splitlines(), ["bin", "bin/multi", "init", "bin/ls", "bin/init"])
        self.assertEqual(self.cpio(["-i", "--to-stdout", "bin/multi"], out), b"multi-call")
        # A name in both lists is refused, naming both places.
        with open(made, "a") as f:
            f.write("/init link 0777 0 0 /bin/multi\n")
        r = subprocess.run([sys.executable, SCRIPT, "--list", first, "--list", made, "--from", self.dir,
                            "--from", other, "--output", out], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"{made}:3: /init is listed twice (first at {first}:3)", r.stderr)

    def test_read_back_catches_a_differing_archive(self):
        lst = os.path.join(self.dir, "list")
        with open(lst, "w") as f:
            f.write(GOOD)
        entries = builder.parse_list(lst, self.dir)
        path = os.path.join(self.dir, "a.cpio")
        with open(path, "wb") as f:
            f.write(builder.archive(entries))
        builder.verify(entries, path)
        changes = [
            (1, "rdev", (5, 2), "not device 5:2"),
            (4, "data", b"other", "differs"),
            (8, "target", "/bin/other", "not a link"),
            (0, "mode", 0o700, "cpio -tv shows"),
        ]
        for index, field, value, message in changes:
            with self.subTest(field=field):
                changed = [dict(e) for e in entries]
                changed[index][field] = value
                with self.assertRaisesRegex(builder.ListError, message):
                    builder.verify(changed, path)
        with self.assertRaisesRegex(builder.ListError, "cpio -t lists"):
            builder.verify(entries[:-1], path)


if __name__ == "__main__":
    unittest.main()
