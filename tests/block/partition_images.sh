#!/bin/sh
# The partition tests' disk images, as the partitioning tools write them.
# Usage: partition_images.sh OUTDIR SFDISK SGDISK
#   mbr_chain.img    8 MiB, sfdisk: two primaries around an extended
#                    partition whose chain holds three logical ones
#   gpt_named.img    8 MiB, sfdisk: a GPT with fixed GUIDs and named entries
#   gpt_grown.img    8 MiB, sgdisk wrote its table on 4 MiB: the disk grew
#   gpt_damaged.img  8 MiB, sgdisk: one byte of the primary header flipped
set -eu
out=$1
sfdisk=$2
sgdisk=$3
mkdir -p "$out"

blank() {
	rm -f "$1"
	truncate -s "$2" "$1"
}

blank "$out/mbr_chain.img" 8M
"$sfdisk" -q "$out/mbr_chain.img" <<EOF
label: dos
label-id: 0x1234abcd
unit: sectors

x1 : start=2048, size=2048, type=83
x2 : start=4096, size=8192, type=5
x3 : start=12288, size=2048, type=83
x5 : start=5120, size=1024, type=83
x6 : start=7168, size=1024, type=fd
x7 : start=9216, size=1024, type=83
EOF

blank "$out/gpt_named.img" 8M
"$sfdisk" -q "$out/gpt_named.img" <<EOF
label: gpt
label-id: 6B0E4C2A-0D5F-4C7E-9A3B-1F2E3D4C5B6A
unit: sectors

start=2048, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=00112233-4455-6677-8899-AABBCCDDEEFF, name=boot
start=4096, size=4096, type=A19D880F-05FC-4D3B-A006-743F0F84911E, uuid=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0, name=rootfs
EOF

blank "$out/gpt_grown.img" 4M
"$sgdisk" -o -n 1:2048:4095 -c 1:data "$out/gpt_grown.img" >/dev/null
truncate -s 8M "$out/gpt_grown.img"

blank "$out/gpt_damaged.img" 8M
"$sgdisk" -o -n 1:2048:6143 -c 1:data "$out/gpt_damaged.img" >/dev/null
# The primary header's first-usable field: its CRC no longer matches.
printf '\377' | dd of="$out/gpt_damaged.img" bs=1 seek=553 conv=notrunc status=none
