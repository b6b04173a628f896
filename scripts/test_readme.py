#!/usr/bin/env python3
"""README.md stays a five-minute read that points at real things: at most
200 lines, at most 40 of them in "What it does not do yet", and every path
of the tree it names in inline code exists."""
import argparse
import os
import re
import sys
import tempfile
import unittest

MAX_LINES = 200
MAX_LIMITS_LINES = 40
LIMITS_HEADING = "## What it does not do yet"
# A file of the tree named without a folder: known by its extension.
FILE_SUFFIXES = (".txt", ".md", ".py", ".sh", ".cmake", ".dts", ".config", ".patch", ".cpp", ".h", ".list")

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def limits_lines(lines):
    """The lines of the section of limits, its heading excluded; None without one."""
    if LIMITS_HEADING not in lines:
        return None
    start = lines.index(LIMITS_HEADING) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start:end]


def named_paths(text):
    """Paths of the tree in inline code outside fenced blocks: relative, with
    a folder or a known file suffix. Paths in the image (/proc) and in the
    home folder (~/.cache) are not the tree's."""
    prose = re.sub(r"(?ms)^```.*?^```$", "", text)
    paths = []
    for span in re.findall(r"`([^`\n]+)`", prose):
        for token in span.split():
            token = token.rstrip(".,;:)")
            if not re.fullmatch(r"[A-Za-z_][\w.+-]*(/[\w.+-]*)*", token):
                continue
            if "/" in token or token.endswith(FILE_SUFFIXES):
                paths.append(token)
    return paths


def problems(text, source, build):
    """What is wrong with a README text, as messages (none when it holds)."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    found = []
    if len(lines) > MAX_LINES:
        found.append(f"{len(lines)} lines, more than {MAX_LINES}")
    limits = limits_lines(lines)
    if limits is None:
        found.append(f'no section "{LIMITS_HEADING}"')
    elif len(limits) > MAX_LIMITS_LINES:
        found.append(f"{len(limits)} lines of limits, more than {MAX_LIMITS_LINES}")
    for path in named_paths(text):
        # The build's folders are made by the build, the rest is the tree's.
        base, rest = (build, path[len("build/"):]) if path.startswith("build/") else (source, path)
        if not os.path.exists(os.path.join(base, rest)):
            found.append(f"names a path that does not exist: {path}")
    return found


class Readme(unittest.TestCase):
    def test_the_readme_holds(self):
        text = open(os.path.join(SOURCE, "README.md")).read()
        self.assertEqual(problems(text, SOURCE, BUILD), [])
        # The path check reads what it should: the layout's folders at least.
        self.assertGreater(len(named_paths(text)), 20)

    def test_the_check_refuses_each_fault(self):
        tree = tempfile.TemporaryDirectory()
        self.addCleanup(tree.cleanup)
        os.makedirs(os.path.join(tree.name, "scripts"))
        good_limits = "\n".join(f"- limit {i}" for i in range(MAX_LIMITS_LINES))
        good = f"# T\n`scripts/` and `/proc` and `~/.cache/x`\n```\nls not/checked\n```\n{LIMITS_HEADING}\n{good_limits}\n"
        cases = [
            ("holds", good, []),
            ("too long", good + "## End\n" + "\n" * (MAX_LINES - good.count("\n") + 1),
             [f"{MAX_LINES + 2} lines, more than {MAX_LINES}"]),
            ("limits too long", good + "- one more\n", [f"{MAX_LIMITS_LINES + 1} lines of limits, more than 40"]),
            ("limits end at the next section", good + "## Next\n- not a limit\n", []),
            ("no limits", "# T\n", [f'no section "{LIMITS_HEADING}"']),
            ("missing path", good + "## Next\nsee `scripts/gone.py`, `notes.md`\n",
             ["names a path that does not exist: scripts/gone.py", "names a path that does not exist: notes.md"]),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(problems(text, tree.name, tree.name), want)


BUILD = os.path.join(SOURCE, "build")

if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", default=SOURCE)
    ap.add_argument("--build", help="the folder holding the build's trees (default: build/ of the source)")
    args, rest = ap.parse_known_args()
    SOURCE = args.source
    BUILD = args.build or os.path.join(SOURCE, "build")
    unittest.main(argv=[sys.argv[0]] + rest)
