#!/bin/sh
# Makes the squashfs test images with mksquashfs from a small source tree:
# make-images.sh MKSQUASHFS OUTDIR. Every image is xz-compressed unless its
# name says otherwise; "plain" keeps its metadata uncompressed so that a
# test can patch inode records in place.
set -eu
MKSQ=$1
OUT=$2
SRC=$OUT/root
rm -rf "$OUT"
mkdir -p "$SRC/dir/sub"
: > "$SRC/empty"
printf x > "$SRC/one"
i=0
while [ $i -lt 4000 ]; do
	echo "line $i of a file that spans several data blocks"
	i=$((i + 1))
done > "$SRC/data"
echo nested > "$SRC/dir/sub/file"
ln -s dir/sub/file "$SRC/link"
mkfifo "$SRC/fifo"
# A user attribute, where the build folder's file system takes one.
python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.zelvo", b"1")' "$SRC/one" 2>/dev/null || true
# Fixed times, so that the images do not change between builds.
find "$SRC" -exec touch -h -d @1700000000 {} +

# Major 0x56, minor 0x1234: the minor's high bits take the split encoding.
CHR='chr C 1700000000 0640 1000 100 86 4660'
mk() {
	name=$1
	shift
	"$MKSQ" "$SRC" "$OUT/$name.img" -noappend -no-progress -quiet -mkfs-time 1700000000 -p "$CHR" "$@" >/dev/null
}
mk base -comp xz -all-root -no-xattrs
mk plain -comp xz -all-root -no-xattrs -noI -noId -noD -noF
mk owners -comp xz -no-xattrs -p 'pfifo I 1700000000 0600 1001 101 f'
mk b4096 -comp xz -all-root -no-xattrs -b 4096
mk b1m -comp xz -all-root -no-xattrs -b 1048576
mk xattrs -comp xz -all-root -xattrs
mk nofrag -comp xz -all-root -no-xattrs -no-fragments
mk gzip -comp gzip -all-root -no-xattrs
mk dict75 -comp xz -all-root -no-xattrs -Xdict-size 75%
mk bcj -comp xz -all-root -no-xattrs -Xbcj powerpc
rm -rf "$SRC"
