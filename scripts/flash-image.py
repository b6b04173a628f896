#!/usr/bin/env python3
"""Makes the root of `make run`'s board flash, and makes or updates that
flash (8 MiB, as the run board's tree arch/powerpc/boot/dts/qemu-mpc8544ds-run.dtsi
partitions it):

    firmware  0x000000-0x200000  the root file system, a squashfs (xz)
    scratch   0x200000-0x400000  left to the user (flash tools, UBI)
    config    0x400000-0x780000  the writable layer, JFFS2 (made by the
                                 kernel on first use: the part starts erased)
    boot      0x780000-0x800000  the boot loader's: a record of this layout
                                 (LAYOUT_RECORD), the rest erased

    flash-image.py --list LIST... --from DIR... --squashfs ROOT [--mksquashfs PROG]
    flash-image.py --squashfs ROOT --flash FLASH [--fresh]

The first form makes ROOT from the same lists as the RAM disk
(scripts/initramfs-archive.py's format): directories, files and links are
staged in a folder, device nodes, modes and owners go to mksquashfs as
pseudo entries, and all times are 0, so the same lists give the same root.
The second puts ROOT into FLASH: when FLASH exists its firmware part is
rewritten only if it differs, and everything else (what the user changed)
is kept; --fresh, or a FLASH that does not exist, makes the whole flash
afresh (its writable layer and scratch erased). It says which it did. A
FLASH whose boot part does not hold this layout's record (one made for an
earlier layout) is refused, with what to do: booted, its writable layer
would be read from the wrong place.
"""
import argparse
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile

FLASH_SIZE = 8 << 20
# (name, start, size): the run board's partitions, in their order.
LAYOUT = [("firmware", 0x000000, 0x200000), ("scratch", 0x200000, 0x200000),
          ("config", 0x400000, 0x380000), ("boot", 0x780000, 0x080000)]
PARTS = {name: (start, start + size) for name, start, size in LAYOUT}
FIRMWARE = PARTS["firmware"]
BOOT = PARTS["boot"]
# At the start of "boot", which the kernel keeps read-only.
LAYOUT_RECORD = ("zelvo flash layout: " + " ".join(f"{n} 0x{a:x}+0x{z:x}" for n, a, z in LAYOUT) + "\n").encode()

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("initramfs_archive", os.path.join(HERE, "initramfs-archive.py"))
archive = importlib.util.module_from_spec(spec)
spec.loader.exec_module(archive)


def stage(entries, tree, pseudo):
    """Stages the entries in tree; modes, owners and device nodes go to the pseudo file."""
    with open(pseudo, "w") as pf:
        for e in entries:
            path = e["name"].lstrip("/")
            dest = os.path.join(tree, path)
            if e["type"] == "dir":
                os.makedirs(dest, exist_ok=True)
            elif e["type"] == "file":
                shutil.copyfile(e["source"], dest)
            elif e["type"] == "link":
                os.symlink(e["target"], dest)
                continue
            else:
                kind = "c" if e["type"] == "char" else "b"
                pf.write(f"{path} {kind} {e['mode']:o} {e['uid']} {e['gid']} {e['rdev'][0]} {e['rdev'][1]}\n")
                continue
            pf.write(f"{path} m {e['mode']:o} {e['uid']} {e['gid']}\n")


def make_root(args):
    entries = archive.parse_list(args.list, args.source_dirs)
    with tempfile.TemporaryDirectory() as work:
        tree, pseudo = os.path.join(work, "root"), os.path.join(work, "pseudo")
        os.mkdir(tree)
        stage(entries, tree, pseudo)
        new = args.squashfs + ".new"
        subprocess.run([args.mksquashfs, tree, new, "-comp", "xz", "-b", "131072", "-noappend", "-all-root",
                        "-no-xattrs", "-quiet", "-no-progress", "-mkfs-time", "0", "-all-time", "0", "-pf", pseudo],
                       check=True)
        os.replace(new, args.squashfs)


def mib(n):
    return f"{n / (1 << 20):g} MiB" if n >= 1 << 20 else f"{n >> 10} KiB"


def layout_refusal(flash, old):
    """Why FLASH cannot be booted with this layout, and what to do."""
    record = bytes(old[BOOT[0]:BOOT[0] + len(LAYOUT_RECORD)])
    if record == b"\xff" * len(record):
        found = "was made for the earlier flash layout (a 6 MiB firmware partition, the writable layer at 7 MiB)"
    else:
        found = "was made for another flash layout"
    now = ", ".join(f"{n} {mib(z)}" for n, a, z in LAYOUT)
    return (f"flash-image: {flash} {found}; the board's partitions are now {now}, "
            "so its writable layer would be read from the wrong place.\n"
            "flash-image: to start it afresh (the writable layer and scratch erased): make run-fresh; "
            f"to keep the old one, move {flash} away first")


def make_flash(args):
    root = open(args.squashfs, "rb").read()
    if len(root) > FIRMWARE[1] - FIRMWARE[0]:
        sys.exit(f"flash-image: the root ({len(root)} bytes) does not fit the firmware partition "
                 f"({FIRMWARE[1] - FIRMWARE[0]} bytes)")
    firmware = root + b"\xff" * (FIRMWARE[1] - FIRMWARE[0] - len(root))
    old = None
    if os.path.exists(args.flash) and not args.fresh:
        old = bytearray(open(args.flash, "rb").read())
        if len(old) != FLASH_SIZE:
            print(f"flash-image: {args.flash} is not {FLASH_SIZE} bytes: making it afresh")
            old = None
        elif old[BOOT[0]:BOOT[0] + len(LAYOUT_RECORD)] != LAYOUT_RECORD:
            sys.exit(layout_refusal(args.flash, old))
    if old is None:
        flash = bytearray(b"\xff" * FLASH_SIZE)
        flash[FIRMWARE[0]:FIRMWARE[1]] = firmware
        flash[BOOT[0]:BOOT[0] + len(LAYOUT_RECORD)] = LAYOUT_RECORD
        what = "a new flash, its writable layer and scratch erased"
    elif old[FIRMWARE[0]:FIRMWARE[1]] != firmware:
        flash = old
        flash[FIRMWARE[0]:FIRMWARE[1]] = firmware
        what = "the root rewritten, the writable layer and scratch kept"
    else:
        return
    tmp = args.flash + ".tmp"
    with open(tmp, "wb") as f:
        f.write(flash)
    os.replace(tmp, args.flash)
    print(f"flash-image: {args.flash}: {what}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="append", default=[])
    ap.add_argument("--from", dest="source_dirs", action="append", default=[])
    ap.add_argument("--squashfs", required=True)
    ap.add_argument("--flash")
    ap.add_argument("--fresh", action="store_true")
    ap.add_argument("--mksquashfs", default="mksquashfs")
    args = ap.parse_args()
    if args.list:
        make_root(args)
    if args.flash:
        make_flash(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
