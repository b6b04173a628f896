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

# The contents tree, kept beside the images so that the tests compare every
# byte read with its source: an empty directory, a directory of 3000 names
# (several metadata blocks and an index), a name of 256 bytes and files
# of every data layout (whole blocks only, fragment only, blocks and a
# fragment, a sparse block). "big" holds one 1 GiB file of 4096-byte blocks
# (262144 blocks), all but the last sparse.
TREE=$OUT/tree
python3 - "$TREE" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(309)
def data(n):
    # Compressible but not uniform: text lines with random numbers.
    out = bytearray()
    while len(out) < n:
        out += b"%08x block data %d\n" % (rnd.getrandbits(32), len(out))
    return bytes(out[:n])
def put(path, b):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(b)
os.makedirs(os.path.join(root, "empty"))
for i in range(3000):
    put("many/f%04d" % i, b"")
put("names/m1", b"m1\n")
put("names/m2", b"m2\n")
put("names/o1", b"o1\n")
# A UTF-8 name sorts after ASCII ones: lookups must compare bytes unsigned.
put("utf8/a", b"a\n")
put("utf8/z", b"z\n")
put("utf8/\u00e9t\u00e9", b"summer\n")
B = 131072
put("files/exact", data(2 * B))
put("files/small", data(5000))
put("files/tail", data(B + 7000))
put("files/sparse", data(B) + bytes(B) + data(3000))
put("files/fourth", data(3 * B + 100))
# Whole pages but no whole last block: without fragments its last block ends on a page boundary.
put("edge/pages", data(B + 8192))
os.symlink("files/small", os.path.join(root, "link"))
PY
find "$TREE" -exec touch -h -d @1700000000 {} +
# The host's file systems take no 256-byte name: that one comes from a pseudo file.
LONG=$(python3 -c 'print("n" * 256)')
tk() {
	name=$1
	shift
	"$MKSQ" "$TREE" "$OUT/$name.img" -noappend -no-progress -quiet -mkfs-time 1700000000 -comp xz -all-root \
		-no-xattrs -tailends -p "names/$LONG f 0644 0 0 echo long name" "$@" >/dev/null
}
tk tree
# Metadata and fragments stored uncompressed, so that tests can patch listings and block lists.
tk tree-plain -noI -noD -noF
tk tree-noexp -no-exports -no-fragments
# A directory of 150 names of 256 bytes, its listing stored uncompressed over
# five metadata blocks: the names its index entries hold have the full length.
LONGS=$OUT/longnames-src
mkdir -p "$LONGS"
python3 - "$OUT/longnames.pf" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("long d 0755 0 0\n")
    for i in range(150):
        f.write("long/%s%03d f 0644 0 0 true\n" % ("n" * 253, i))
PY
"$MKSQ" "$LONGS" "$OUT/longnames.img" -noappend -no-progress -quiet -mkfs-time 1700000000 -comp xz -all-root \
	-no-xattrs -noI -noD -pf "$OUT/longnames.pf" >/dev/null
rm -rf "$LONGS" "$OUT/longnames.pf"
BIG=$OUT/big-src
mkdir -p "$BIG"
truncate -s 1073741824 "$BIG/big"
python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek((1 << 30) - 4096); f.write(bytes((i * 7 + 1) & 255 for i in range(4096)))' "$BIG/big"
"$MKSQ" "$BIG" "$OUT/big.img" -noappend -no-progress -quiet -mkfs-time 1700000000 -comp xz -all-root -no-xattrs \
	-b 4096 >/dev/null
rm -rf "$BIG"
