#!/bin/bash
# Regenerates the seed corpora under tests/fuzz/corpus/ from real tools:
# dtc-made trees (the project's board trees and the device-tree fixtures),
# liblzo2-made streams, DER from openssl, attribute streams from the
# kernel's own netlink builders (through the host build's fuzz_nlattr), and
# hand-written texts for the text parsers. The corpora are committed; run
# this only to renew them: ./tests/fuzz/make-corpus.sh [HOST_BUILD_DIR].
# A fuzzer's find, once fixed, joins its target's corpus as regress-<what>.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
host=${1:-$src/build/host}
out=$src/tests/fuzz/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Inputs named regress-* are regression cases of faults the fuzzers found;
# they stay.
fresh() {
	mkdir -p "$out/$1"
	find "${out:?}/$1" -type f ! -name 'regress-*' -delete
}
# seed TARGET NAME: the file's bytes come from stdin.
seed() { cat > "$out/$1/$2"; }

# Device trees.
fresh fdt
for dts in "$src"/arch/powerpc/boot/dts/*.dts "$src"/tests/drivers/of/*.dts "$src"/tests/lib/*.dts; do
	dtc -q -I dts -O dtb -o "$out/fdt/$(basename "${dts%.dts}").dtb" "$dts"
done

# LZO1X streams.
fresh lzo1x
cc -O1 -m32 -o "$tmp/lzo1x_streams" "$src/tests/fuzz/seeds/lzo1x_streams.c" -llzo2
"$tmp/lzo1x_streams" "$out/lzo1x"
# The round-trip modes (1: LZO1X-1, 3: LZO-RLE) take plain data.
printf '\001\000\000hello hello hello hello hello' | seed lzo1x roundtrip-plain
{ printf '\003\000\000'; head -c 600 /dev/zero; printf 'tail'; } | seed lzo1x roundtrip-rle

# DER: RSA keys and a certificate, each behind its grammar's selector byte.
fresh asn1
openssl genrsa -out "$tmp/key.pem" 1024 2>/dev/null
openssl rsa -in "$tmp/key.pem" -pubout -outform DER -out "$tmp/spki.der" 2>/dev/null
openssl rsa -in "$tmp/key.pem" -RSAPublicKey_out -outform DER -out "$tmp/rsapub.der" 2>/dev/null
openssl rsa -in "$tmp/key.pem" -traditional -outform DER -out "$tmp/rsapriv.der" 2>/dev/null
openssl req -x509 -key "$tmp/key.pem" -subj /CN=zelvo -days 1 -outform DER -out "$tmp/cert.der" 2>/dev/null
{ printf '\000'; cat "$tmp/spki.der"; } | seed asn1 spki
{ printf '\001'; cat "$tmp/rsapub.der"; } | seed asn1 rsa-public
{ printf '\002'; cat "$tmp/rsapriv.der"; } | seed asn1 rsa-private
{ printf '\003'; cat "$tmp/cert.der"; } | seed asn1 certificate
# A program carried in the input (RSAPublicKey's), then its data.
{ printf '\200\013\000\060\002\002\000\002\002\001\044\002\035'; cat "$tmp/rsapub.der"; } | seed asn1 own-program

# Big numbers: the key's modulus raw (cut into pieces), prefixed and as text.
fresh mpi
openssl rsa -in "$tmp/key.pem" -modulus -noout | sed 's/^Modulus=//' > "$tmp/modulus.hex"
xxd -r -p "$tmp/modulus.hex" > "$tmp/modulus.bin"
{ printf '\000\003\020\100\001'; cat "$tmp/modulus.bin"; } | seed mpi raw-modulus
{ printf '\000\000'; printf '\000\000\001\377'; } | seed mpi raw-leading-zeros
{ printf '\001\000\004\000'; cat "$tmp/modulus.bin"; } | seed mpi prefixed-modulus
{ printf '\002\000'; cat "$tmp/modulus.hex"; } | seed mpi hex-modulus
printf '\002\000-0x1F' | seed mpi hex-negative

# Netlink attribute streams from the kernel's builders.
fresh nlattr
"$host/fuzz_nlattr" --write-seeds "$out/nlattr"

# Command lines and option lists: option, newline, text.
fresh cmdline
printf 'console\nconsole=ttyS0,115200 root=/dev/mtdblock2 rootfstype=squashfs,jffs2 init=/sbin/init' | seed cmdline boot
printf 'bar\nfoo="bar baz" next  quiet loglevel=7 "whole token" mem=64M@0x1000000' | seed cmdline quotes
printf 'x\n1,3-5,9,-7,0x10,010' | seed cmdline integer-list
printf 'b\n  ls   -l\t/tmp  ' | seed cmdline words
printf '\037\213\n\037\213 gzip magic' | seed cmdline magic

# Numbers, options, wildcards, addresses: base choice, pattern, newline, text.
fresh parser
printf '\000*.c\n0x1f' | seed parser hex
printf '\001a?c\n18446744073709551615' | seed parser u64-max
printf '\000*\n-9223372036854775808' | seed parser s64-min
printf '\002\n0X\n' | seed parser prefix-only
printf '\000size=*\nsize=12' | seed parser option
printf '\000uid*\nuid=0,gid=100' | seed parser two-options
printf '\000\n00:11:22:aa:BB:cc trailing' | seed parser mac
printf '\000\n00112233-4455-6677-8899-aabbccddeeff' | seed parser uuid
printf '\000\nyes' | seed parser bool

# Scanning: format, NUL, text.
fresh vsscanf
printf '%%d %%d\000 12 34' | seed vsscanf two-ints
printf '%%2[^:]:%%2[^:]\00000:0a' | seed vsscanf sets
printf '%%i %%x %%o %%u\0000x1f 1f 17 4294967295' | seed vsscanf bases
printf '%%hhx%%hd%%lld%%zu%%n\000ff -5 123456789012 7' | seed vsscanf qualifiers
printf '%%*d %%s %%3c%%%%\0001 word abc%%' | seed vsscanf strings

# Binary printf: output size, buffer words, directive choices, 0xff, argument bytes.
fresh bstr_printf
printf '\100\040\004\043\000\044\377\005\000\000\000\200ab\000' | seed bstr_printf ints-and-strings
printf '\010\002\034\035\051\052\377\001\002\003\004\005\006\007\010' | seed bstr_printf small-buffers
printf '\200\060\054\060\070\072\075\377\012\000\000\300\250\001\001' | seed bstr_printf pointers
printf '\377\077\037\047\041\042\377\202\003\000\000\000\201xyz\000' | seed bstr_printf widths

# Bitmaps: mode (bit 0: range list), size in bits (little endian), text.
fresh bitmap
printf '\001\020\0000-3,5,7-15:2/4' | seed bitmap ranges
printf '\001\100\000all' | seed bitmap all
printf '\001\020\000N,0-9:2/5\n2' | seed bitmap patterns
printf '\000\100\0001,00000000' | seed bitmap mask
printf '\000\050\000ff,ffffffff\n1' | seed bitmap mask-lines
printf '\002\000\004ffffffff,0,1' | seed bitmap mask-no-limit

# QUICC Engine microcode images from the kernel's CRC (through the host build's fuzz_qe_firmware).
fresh qe_firmware
"$host/fuzz_qe_firmware" --write-seeds "$out/qe_firmware"

# Module objects: the loader tests' objects as the host build made them
# with clang for the target, and a few cut short.
fresh module
for o in "$host"/tests/arch/objects/mod_*.o; do
	cp "$o" "$out/module/$(basename "$o")"
done
head -c 52 "$host/tests/arch/objects/mod_hello.o" | seed module header-only
head -c 400 "$host/tests/arch/objects/mod_hello.o" | seed module cut

# Program files: a static program of usr/ as ld.lld linked it for the
# image, cut short, with x86-64's machine number, with 129 program
# headers, and with its table cut off.
fresh elf
prog="$src/build/ppc/usr/bin/args"
cp "$prog" "$out/elf/static-ppc"
head -c 40 "$prog" | seed elf cut-header
python3 - "$prog" "$out/elf" <<'PY'
import sys
b = open(sys.argv[1], 'rb').read()
open(sys.argv[2] + '/machine-62', 'wb').write(b[:18] + bytes([0, 62]) + b[20:])
open(sys.argv[2] + '/phnum-129', 'wb').write(b[:44] + bytes([0, 129]) + b[46:])
open(sys.argv[2] + '/table-past-end', 'wb').write(b[:200])
PY

# Address texts: Python's ipaddress module writes the forms (compressed,
# exploded, mapped, with scopes), behind the targets' choice bytes.
fresh inet_pton
fresh inet_pton_scope
python3 - "$out" <<'PY'
import ipaddress, sys
out = sys.argv[1]
def seed(target, name, data):
    open(f"{out}/{target}/{name}", "wb").write(data)
addrs = [ipaddress.ip_address(a) for a in
         ("192.168.1.10", "10.0.0.1", "0.0.0.0", "255.255.255.255", "::", "::1", "fe80::1",
          "2001:db8::8:800:200c:417a", "::ffff:192.0.2.33", "1:2:3:4:5:6:7:8")]
for i, a in enumerate(addrs):
    # Delimiter -1 (choice 0), text up to its NUL (length choice 0xff).
    seed("inet_pton", f"compressed-{i}", b"\x00\xff" + a.compressed.encode())
    seed("inet_pton", f"exploded-{i}", b"\x00\xff" + a.exploded.encode())
    # Newline delimiter (choice 2), length cutting the text.
    text = a.compressed.encode() + b"\n"
    seed("inet_pton", f"cut-{i}", b"\x02" + bytes([len(text) - 2]) + text)
    # Family 0 (choice 0) with a port after the NUL.
    seed("inet_pton_scope", f"any-{i}", b"\x00" + a.compressed.encode() + b"\x00" + b"8080")
ll = ipaddress.ip_address("fe80::21b:21ff:fe3a:5c1")
seed("inet_pton", "scoped", b"\x03\xff" + ll.compressed.encode() + b"%eth0")
seed("inet_pton_scope", "scope-device", b"\x02" + ll.compressed.encode() + b"%eth0")
seed("inet_pton_scope", "scope-number", b"\x02" + ll.compressed.encode() + b"%7\x000x50")
seed("inet_pton_scope", "v4-port", b"\x01" + b"10.0.0.1\n\x0065535")
PY

# Packets and frames for the socket-buffer targets, built field by field
# with Python's struct: IPv4 and IPv6 headers (options, extension chains,
# fragments) behind fuzz_skb_checksum_setup's flag and layout bytes, and
# Ethernet frames (plain, tagged, double-tagged, MPLS, 802.3 framings)
# behind fuzz_skb_vlan_mpls's set-up and operation bytes.
fresh skb_checksum_setup
fresh skb_vlan_mpls
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def seed(target, name, data):
    open(f"{out}/{target}/{name}", "wb").write(data)

src4, dst4 = bytes([192, 0, 2, 1]), bytes([198, 51, 100, 7])
src6 = bytes(range(0x20, 0x30))
dst6 = bytes(range(0xf0, 0xe0, -1))
def l4(proto, payload):
    if proto == 6:
        return struct.pack("!HHIIBBHHH", 1024, 80, 1, 0, 5 << 4, 0x18, 8192, 0, 0) + payload
    return struct.pack("!HHHH", 53, 53, 8 + len(payload), 0) + payload
def ipv4(proto, payload, frag=0, options=b""):
    body = l4(proto, payload)
    ihl = 5 + len(options) // 4
    hdr = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, ihl * 4 + len(body), 1, frag, 64, proto, 0, src4, dst4)
    return hdr + options + body
def ipv6(proto, payload, ext=()):
    chain, types = b"", [t for t, _ in ext] + [proto]
    for (t, body), nxt in zip(ext, types[1:]):
        chain += bytes([nxt]) + body
    body = chain + l4(proto, payload)
    return struct.pack("!IHBB", 0x60000000, len(body), types[0], 64) + src6 + dst6 + body

data = bytes(range(64))
packets = {
    "v4-tcp": (0, ipv4(6, data)),
    "v4-udp": (0, ipv4(17, data)),
    "v4-options": (0, ipv4(6, data, options=b"\x01\x01\x01\x00")),
    "v4-fragment": (0, ipv4(17, data, frag=0x2000)),
    "v4-icmp": (0, ipv4(1, data)),
    "v6-tcp": (1, ipv6(6, data)),
    "v6-hop-dst-udp": (1, ipv6(17, data, ((0, b"\x00" + bytes(6)), (60, b"\x01" + bytes(14))))),
    "v6-auth-tcp": (1, ipv6(6, data, ((51, b"\x01" + bytes(10)),))),
    "v6-atomic-fragment": (1, ipv6(6, data, ((44, b"\x00" + bytes(6)),))),
    "v6-fragment": (1, ipv6(6, data, ((44, b"\x00\x00\x01" + bytes(4)),))),
    "arp": (2, bytes(28)),
}
# Flags: recalculate, protocol choice, clone; layouts: linear, split, many fragments, list.
layouts = {"linear": (0, 0, 0), "split": (1, 10, 0), "frags": (2, 30, 0x87), "list": (3, 20, 9)}
for name, (proto, pkt) in packets.items():
    for lname, (kind, split, cut) in layouts.items():
        for recalc in (0, 1):
            flags = recalc | proto << 1 | (8 if lname == "split" else 0)
            seed("skb_checksum_setup", f"{name}-{lname}-{recalc}", bytes([flags, kind, split, cut]) + pkt)

dmac, smac = bytes([2, 0, 0, 0, 0, 1]), bytes([2, 0, 0, 0, 0, 2])
def eth(type_, rest):
    return dmac + smac + struct.pack("!H", type_) + rest
ip = ipv4(17, data)
frames = {
    "plain": eth(0x0800, ip),
    "tagged": eth(0x8100, struct.pack("!HH", 0x0064, 0x0800) + ip),
    "qinq": eth(0x88a8, struct.pack("!HHHH", 0x0010, 0x8100, 0x0020, 0x0800) + ip),
    "mpls": eth(0x8847, struct.pack("!II", 0x00064040, 0x000c8140) + ip),
    "raw-8023": eth(0x8100, struct.pack("!HHH", 5, 0x0040, 0xffff) + bytes(60)),
    "llc": eth(0x0040, b"\xaa\xaa\x03" + bytes(61)),
}
# Operations: number, then a 16-bit argument (little-endian, as the target reads it).
def ops(*seq):
    return bytes([len(seq)]) + b"".join(bytes([k]) + struct.pack("<H", a) for k, a in seq)
sequences = {
    "push-pop": ops((0, 0x0123), (0, 0x0456), (1, 0), (1, 0)),
    "pop-inner": ops((2, 0), (2, 0), (0, 0x0001)),
    "untag": ops((3, 0), (3, 0), (0, 7)),
    "eth": ops((5, 0), (4, 0x0102), (5, 0)),
    "mpls": ops((6, 0x0abc), (9, 0), (8, 0x1234), (7, 0x0800), (7, 0x0800)),
    "mpls-ttl": ops((9, 0), (9, 0), (6, 0x0003), (9, 0)),
}
setups = {"linear-complete": (0, 0, 0, 0x02), "frags-clone": (2, 14, 0x81, 0x03),
          "list-meta": (3, 16, 4, 0x0a), "receive": (1, 14, 0, 0x12), "partial": (0, 0, 0, 0x06)}
for fname, frame in frames.items():
    for qname, seq in sequences.items():
        for sname, (kind, split, cut, flags) in setups.items():
            seed("skb_vlan_mpls", f"{fname}-{qname}-{sname}",
                 bytes([kind, split, cut, flags]) + struct.pack("<H", 0x0bad) + seq + frame)

# Segmentation geometries behind fuzz_skb_segment's mode byte: copied and
# page-referencing cuts, partial segments, list members reused whole or cut
# at, a tagged dodgy buffer with slab-headed members, and the fragment
# limit. Sizes are written as the target reads them (mss = 32 + value).
fresh skb_segment
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
SG, CSUM, GENERIC, PARTIAL, KIND = 0x08, 0x10, 0x20, 0x40, 0x80
BY_MEMBERS, TAGGED, DODGY = 0x01, 0x02, 0x04
def cut(mode, mss, linear, frags, members):
    b = bytes([mode]) + struct.pack("<HH", mss - 32, linear) + bytes([len(frags)])
    for length, off in frags:
        b += struct.pack("<HB", length - 1, off)
    return b + members_of(members)
def members_of(members):
    b = bytes([len(members)])
    for length, share, kind in members:
        b += struct.pack("<HHB", length, share, kind)
    return b
def by_members(mode, members):
    return bytes([mode | BY_MEMBERS]) + members_of([(l - 1, s, k) for l, s, k in members])
seeds = {
    "copied": cut(0, 1448, 1000, [(1500, 3), (1500, 0x85)], []),
    "sg-csum": cut(SG | CSUM, 1448, 0, [(3000, 0), (1000, 1)], []),
    "sg-no-csum": cut(SG, 1448, 100, [(2000, 7), (1900, 0x90)], []),
    "partial": cut(SG | CSUM | PARTIAL | DODGY, 1000, 0, [(4000, 0)] * 3, []),
    "members-reused": cut(SG | CSUM | KIND, 1000, 1000, [], [(0, 1000, 0), (0, 1000, 0), (699, 700, 0)]),
    "members-straddled": cut(SG | GENERIC, 700, 1000, [(50, 2)], [(0, 300, 1), (0, 0, 2), (400, 100, 3)]),
    "by-members-sg": by_members(SG | CSUM, [(300, 300, 0), (500, 0, 1), (77, 77, 0)]),
    "by-members-copy": by_members(0, [(300, 300, 0), (500, 100, 1), (77, 77, 0)]),
    "tagged-dodgy-slab": cut(SG | CSUM | TAGGED | DODGY, 1000, 500, [(500, 0)], [(0, 400, 0x80), (300, 200, 0x81)]),
    "too-many-frags": cut(SG | CSUM, 1999, 0, [(10, 0)] * 17, [(30, 0, 3)]),
}
for name, data in seeds.items():
    open(f"{out}/skb_segment/{name}", "wb").write(data)
PY

# IPv4 options: scapy (Debian's python3-scapy, hence the system Python)
# builds the headers; the options behind each header's fixed part follow
# the target's mode byte (bit 0 a user's, bit 1 unprivileged, bit 2 a
# local route on the packet).
fresh ip_options
/usr/bin/python3 - "$out/ip_options" <<'PY'
import sys
from scapy.all import (IP, IPOption, IPOption_EOL, IPOption_LSRR, IPOption_NOP, IPOption_Router_Alert,
                       IPOption_RR, IPOption_SSRR, IPOption_Timestamp, raw)
out = sys.argv[1]
def seed(name, mode, *opts):
    b = raw(IP(src="198.51.100.7", dst="192.0.2.9", options=list(opts)))
    open(f"{out}/{name}", "wb").write(bytes([mode]) + b[20:(b[0] & 15) * 4])
hops = ["10.0.0.1", "10.0.0.2", "10.0.0.3"]
cipso = IPOption(copy_flag=1, optclass=0, option=6, length=10, value=b"\x00\x00\x00\x03\x01\x04\x00\x01")
seed("rr-empty", 4, IPOption_RR(routers=["0.0.0.0"] * 3))
seed("rr-full", 4, IPOption_RR(routers=hops[:1], pointer=8))
seed("lsrr", 0, IPOption_LSRR(routers=hops[:2]))
seed("lsrr-used", 4, IPOption_LSRR(routers=hops, pointer=16))
seed("ssrr", 4, IPOption_SSRR(routers=hops[:1], pointer=8))
seed("ts-times", 0, IPOption_Timestamp(flg=0, pointer=5))
seed("ts-addr-time", 4, IPOption_Timestamp(flg=1, pointer=5))
seed("ts-preset-address", 4, IPOption_Timestamp(flg=3, pointer=5, internet_address="10.0.0.1"))
seed("ts-overflow", 0, IPOption_Timestamp(flg=0, oflw=14, pointer=13))
seed("ra-nop-eol", 0, IPOption_Router_Alert(), IPOption_NOP(), IPOption_EOL())
seed("cipso", 0, cipso)
seed("mixed", 4, IPOption_Router_Alert(), IPOption_RR(routers=["0.0.0.0"]), IPOption_Timestamp(flg=1, pointer=5))
seed("user-lsrr", 1, IPOption_LSRR(routers=hops))
seed("user-rr-ts", 1, IPOption_RR(routers=["0.0.0.0"] * 2), IPOption_Timestamp(flg=0, pointer=5))
seed("user-cipso-unprivileged", 3, cipso)
PY

# Frames for the flow dissector behind fuzz_flow_dissect's protocol, split
# and flag bytes: one of each header family the walk tells apart.
fresh flow_dissect
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def ip4(proto, s=1, frag=0, ihl=5):
    return struct.pack(">BBHHHBBH4s4s", 0x40 | ihl, 0, 40, 1, frag, 64, proto, 0,
                       bytes([192, 0, 2, s]), bytes([198, 51, 100, 1]))
def ip6(nh, label=0):
    return struct.pack(">IHBB", 0x60000000 | label, 20, nh, 64) + bytes(15) + b"\x01" + bytes(15) + b"\x02"
tcp = struct.pack(">HHIIHHHH", 1234, 80, 1, 0, 0x5012, 0x7210, 0, 0)
udp = struct.pack(">HHHH", 12345, 53, 8, 0)
def lse(label, bos):
    return struct.pack(">I", label << 12 | bos << 8 | 64)
frames = {
    "ipv4-tcp": (0x0800, ip4(6) + tcp),
    "ipv4-first-fragment": (0x0800, ip4(6, frag=0x2000) + tcp),
    "ipv6-exthdrs": (0x86dd, ip6(0) + bytes([43, 0]) + bytes(6) + bytes([44, 0]) + bytes(6) + bytes([17, 0, 0, 1]) + bytes(4) + udp),
    "ipv6-label": (0x86dd, ip6(6, 5) + tcp),
    "vlan3": (0x8100, bytes([0x60, 1, 0x81, 0, 0, 2, 0x88, 0xa8, 0, 3, 0x08, 0]) + ip4(6) + tcp),
    "mpls-entropy": (0x8847, lse(100, 0) + lse(7, 0) + lse(0x12345, 0) + lse(9, 1) + ip4(17) + udp),
    "gre-key": (0x0800, ip4(47) + bytes([0x20, 0, 0x08, 0, 0xde, 0xad, 0xbe, 0xef]) + ip4(6, 9) + tcp),
    "gre-teb": (0x0800, ip4(47) + bytes([0, 0, 0x65, 0x58]) + bytes(12) + b"\x86\xdd" + ip6(6) + tcp),
    "gre-pptp": (0x0800, ip4(47) + bytes([0x30, 0x81, 0x88, 0x0b, 0, 0x2c, 0x12, 0x34]) + bytes(8) + bytes([0xff, 3, 0, 0x57]) + ip6(58) + bytes([128, 0, 0, 0, 0, 0, 0, 1])),
    "ipip": (0x0800, ip4(4) + ip4(41) + ip6(6) + tcp),
    "pppoe": (0x8864, bytes([0x11, 0, 0x12, 0x34, 0, 0x29, 0x21]) + ip4(6) + tcp),
    "arp": (0x0806, bytes([0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 1, 192, 0, 2, 1]) + bytes(6) + bytes([192, 0, 2, 2])),
    "tipc": (0x88ca, bytes([0x5e, 0x08, 0, 0x28]) + bytes(8) + bytes([0xaa, 0xbb, 0xcc, 0xdd])),
    "batman": (0x4305, bytes([0x40, 15]) + bytes(20) + b"\x08\x00" + ip4(6) + tcp),
    "fcoe": (0x8906, bytes(40)),
    "ah-esp": (0x0800, ip4(51) + bytes([50, 4]) + bytes(2) + bytes([0, 0, 0, 7]) + bytes(8)),
}
for i, (name, (proto, frame)) in enumerate(sorted(frames.items())):
    split = (i * 13) % 64
    flags = (0, 1, 2, 4, 8)[i % 5]
    open(f"{out}/flow_dissect/{name}", "wb").write(struct.pack(">HBB", proto, split, flags) + frame)
PY

# fq_codel options (fuzz_fq_codel_change: a mode byte, then the attributes)
# and size tables (fuzz_qdisc_stab: the nested attributes).
fresh fq_codel_change
fresh qdisc_stab
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def attr(t, payload):
    a = struct.pack("<HH", 4 + len(payload), t) + payload
    return a + bytes((-len(a)) % 4)
def u32(t, v): return attr(t, struct.pack("<I", v))
def u8(t, v): return attr(t, bytes([v]))
opts = {
    "init-defaults": (1, b""),
    "init-flows": (1, u32(5, 16) + u32(2, 100) + u32(6, 300)),
    "init-flows-zero": (1, u32(5, 0)),
    "change-target-interval": (0x0a, u32(1, 5000) + u32(3, 100000) + u32(4, 0)),
    "change-limit-drain": (0x1e, u32(2, 3) + u32(9, 1000)),
    "change-quantum-too-big": (0x04, u32(6, 2000000)),
    "change-ce-threshold": (0x06, u32(7, 1000) + u8(10, 0x20) + u8(11, 0xfc) + u32(8, 0)),
    "change-flows-live": (0x02, u32(5, 64)),
}
for name, (mode, payload) in opts.items():
    open(f"{out}/fq_codel_change/{name}", "wb").write(bytes([mode]) + payload)
def size_hdr(cell_log=0, size_log=0, cell_align=0, overhead=0, linklayer=0, mpu=0, mtu=0, tsize=0):
    return struct.pack("<BBhiIIII", cell_log, size_log, cell_align, overhead, linklayer, mpu, mtu, tsize)
stabs = {
    "overhead-only": attr(1, size_hdr(overhead=24)),
    "four-entries": attr(1, size_hdr(tsize=4)) + attr(2, struct.pack("<4H", 10, 20, 30, 40)),
    "atm-cells": attr(1, size_hdr(cell_log=5, size_log=2, cell_align=-1, overhead=8, linklayer=2, tsize=8)) + attr(2, struct.pack("<8H", *range(1, 9))),
    "data-missing": attr(1, size_hdr(tsize=2)),
    "short-base": attr(1, bytes(12)),
    "bad-log": attr(1, size_hdr(cell_log=31, tsize=1)) + attr(2, struct.pack("<H", 1)),
}
for name, payload in stabs.items():
    open(f"{out}/qdisc_stab/{name}", "wb").write(payload)
PY

# ACK processing over a sender's retransmit tree: setup byte, segments, then events.
fresh tcp_sack
printf '\001\005\000\000\000\000\000\000\000\000\000\377\377\002\350\003\270\013\240\017\210\023\000' | seed tcp_sack sack-two-blocks
printf '\000\005\000\000\000\000\000\000\000\000\000\000\377\377\000\000\000\000\000\377\377\000\000\000\000\000\377\377\000\000\010\006\377\377\000\000' | seed tcp_sack reno-three-duplicates
printf '\001\003\000\000\000\000\000\000\005\006\010\004\377\377\000\000' | seed tcp_sack timeout-then-ack
printf '\003\003\010\000\000\000\002\003\010\002\377\377\001\000\000\350\003\000' | seed tcp_sack dsack-in-recovery

# Ethtool netlink requests (fuzz_ethnl_request: an acknowledgement-option
# byte, then messages whose type the target sets to the family's id),
# bit-set nests (fuzz_ethnl_bitset: a map byte, the map before, then the
# nest's content) and ethtool ioctl records (fuzz_dev_ethtool: an option
# byte, the driver's answers, its 100-byte link settings, then the
# record), built field by field with Python's struct in this machine's
# order.
fresh ethnl_request
fresh ethnl_bitset
fresh dev_ethtool
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def seed(target, name, data):
    open(f"{out}/{target}/{name}", "wb").write(data)
def attr(t, payload):
    a = struct.pack("<HH", 4 + len(payload), t) + payload
    return a + b"\0" * (-len(a) % 4)
def nest(t, payload): return attr(t | 0x8000, payload)
def u32(t, v): return attr(t, struct.pack("<I", v))
def strz(t, s): return attr(t, s.encode() + b"\0")
def msg(cmd, payload, flags=0x5, seq=1, reserved=0):
    body = struct.pack("<BBH", cmd, 1, reserved) + payload
    return struct.pack("<IHHII", 16 + len(body), 0, flags, seq, 0) + body + b"\0" * (-len(body) % 4)
def header(index=None, name=None, flags=None, t=1):
    p = b""
    if index is not None: p += u32(1, index)
    if name is not None: p += strz(2, name)
    if flags is not None: p += u32(3, flags)
    return nest(t, p)
def sets(*ids): return nest(2, b"".join(nest(1, u32(1, i)) for i in ids))
def u8(t, v): return attr(t, struct.pack("<B", v))
def words(*w): return struct.pack(f"<{len(w)}I", *w)
def bit(index=None, name=None, value=False):
    p = b""
    if index is not None: p += u32(1, index)
    if name is not None: p += strz(2, name)
    if value: p += attr(3, b"")
    return nest(1, p)
DUMP = 0x300 | 0x1
fz1 = header(name="fz1")
reqs = {
    "strset-all": msg(1, header()),
    "strset-link-modes": msg(1, header() + sets(9)),
    "strset-counts-only": msg(1, header() + attr(3, b"")),
    "strset-device": msg(1, header(name="fz1")),
    "strset-device-phy-stats": msg(1, header(name="fz1") + sets(0, 7, 10)),
    "strset-per-device-without-one": msg(1, header() + sets(0)),
    "strset-unknown-id": msg(1, header() + sets(21)),
    "strset-obsolete": msg(1, header() + sets(3)),
    "strset-no-id": msg(1, header() + nest(2, nest(1, b""))),
    "strset-dump": msg(1, b"", flags=DUMP),
    "header-mismatch": msg(1, header(index=2, name="fz1")),
    "header-stats-flag": msg(6, header(name="fz0", flags=4)),
    "header-not-nested": msg(1, attr(1, u32(2, 2))),
    "set-without-record": msg(8, header(name="fz0")),
    "strict-reserved": msg(35, header(name="fz0"), reserved=1),
    "statistics-header": msg(32, header(name="fz0", t=2)),
    "get-then-dump": msg(1, header(name="fz0"), seq=1) + msg(1, b"", flags=DUMP, seq=2),
    "linkinfo-get": msg(2, fz1),
    "linkinfo-dump": msg(2, b"", flags=DUMP),
    "linkinfo-set-port": msg(3, fz1 + u8(2, 0xff) + u8(5, 1)),
    "linkinfo-set-mdix-state": msg(3, fz1 + u8(4, 1)),
    "linkinfo-set-no-driver": msg(3, header(name="fz0") + u8(3, 2)),
    "linkmodes-get-compact": msg(4, header(name="fz1", flags=1)),
    "linkmodes-get-verbose": msg(4, fz1),
    "linkmodes-set-speed": msg(5, fz1 + u32(5, 100)),
    "linkmodes-set-duplex-lanes": msg(5, fz1 + u8(6, 0) + u32(9, 2)),
    "linkmodes-set-ours-compact": msg(5, fz1 + nest(3, u32(2, 102) + attr(4, words(0x20, 0, 0, 0x20)) +
                                                  attr(5, words(0x21, 0, 0, 0x20)))),
    "linkmodes-set-ours-names": msg(5, fz1 + nest(3, attr(1, b"") + nest(3, bit(name="1000baseT/Full") +
                                                                     bit(name="Pause")))),
    "linkmodes-set-lanes-invalid": msg(5, fz1 + u32(9, 3)),
    "linkmodes-set-master-slave": msg(5, fz1 + u8(7, 4)),
    "linkmodes-set-master-slave-invalid": msg(5, fz1 + u8(7, 1)),
    "linkmodes-set-fixed-refused": msg(5, fz1 + u8(2, 0) + u32(5, 10)),
    "linkstate-get-stats": msg(6, header(name="fz1", flags=4)),
    "linkstate-dump": msg(6, b"", flags=DUMP),
    "module-eeprom-page0": msg(31, fz1 + u32(2, 0) + u32(3, 128) + u8(4, 0) + u8(6, 0x50)),
    "module-eeprom-page3-bank": msg(31, fz1 + u32(2, 128) + u32(3, 64) + u8(4, 3) + u8(5, 1) + u8(6, 0x51)),
    "module-eeprom-legacy": msg(31, fz1 + u32(2, 130) + u32(3, 16) + u8(4, 7) + u8(6, 0x51)),
    "module-eeprom-cross-half": msg(31, fz1 + u32(2, 100) + u32(3, 40) + u8(4, 0) + u8(6, 0x50)),
    "module-eeprom-missing-page": msg(31, fz1 + u32(2, 0) + u32(3, 8) + u8(6, 0x50)),
    "module-eeprom-dump": msg(31, u32(2, 0) + u32(3, 8) + u8(4, 0) + u8(6, 0x50), flags=DUMP),
    "module-get": msg(34, fz1),
    "module-set-policy": msg(35, fz1 + u8(2, 1)),
    "module-set-same": msg(35, fz1 + u8(2, 2)),
    "tunnel-get": msg(28, fz1),
    "tunnel-get-compact": msg(28, header(name="fz1", flags=1)),
    "tunnel-dump": msg(28, b"", flags=DUMP),
    "fec-get-stats": msg(29, header(name="fz1", flags=4)),
    "fec-set-none": msg(30, fz1 + nest(2, attr(1, b"") + u32(2, 102) + attr(4, words(0, 1 << 17, 0, 0))) + u8(3, 0)),
    "fec-set-names": msg(30, fz1 + nest(2, attr(1, b"") + nest(3, bit(name="RS") + bit(name="1000baseT/Full")))),
}
for name, data in reqs.items():
    seed("ethnl_request", name, b"\x01" + data)

before = words(0x5, 0x80000000, 0, 0x20)
bitsets = {
    "compact-list": (0, attr(1, b"") + u32(2, 102) + attr(4, words(0xff, 0, 0, 0x3f))),
    "compact-mask": (0, u32(2, 64) + attr(4, words(2, 0)) + attr(5, words(3, 0x80000000))),
    "compact-size-0": (0, attr(1, b"") + u32(2, 0) + attr(4, b"")),
    "compact-past-the-kernel": (0, attr(1, b"") + u32(2, 128) + attr(4, words(0, 0, 0, 1 << 14))),
    "compact-mask-in-list": (1, attr(1, b"") + u32(2, 15) + attr(4, words(1)) + attr(5, words(1))),
    "verbose-names": (0, attr(1, b"") + u32(2, 102) + nest(3, bit(name="10baseT/Half") + bit(name="Pause"))),
    "verbose-mask": (1, u32(2, 15) + nest(3, bit(1, value=True) + bit(2) + bit(name="wol", value=True))),
    "verbose-mismatch": (1, u32(2, 15) + nest(3, bit(14, "hw", True))),
    "verbose-nameless-map": (2 | (20 << 3), u32(2, 80) + nest(3, bit(79, "any", True) + bit(3))),
    "not-nested": (4, u32(2, 15) + attr(4, words(1))),
}
for name, (mode, content) in bitsets.items():
    seed("ethnl_bitset", name, bytes([mode]) + before + content)

# The driver's link settings: 1000 full, autonegotiating, a few modes (101 among them).
def modes(*bits):
    w = [0, 0, 0, 0]
    for b in bits: w[b // 32] |= 1 << (b % 32)
    return words(*w)
base = struct.pack("<IIBBBBBBBbBBBB7I", 0, 1000, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, *([0] * 7))
ks = base + modes(5, 6, 13, 101) + modes(5, 13) + modes(5) + struct.pack("<I", 1)
assert len(ks) == 100
def link_rec(cmd, nwords=4, speed=0, cfg=0, state=0, adv=modes()):
    b = struct.pack("<IIBBBBBBBbBBBB7I", cmd, speed, 1, 0, 0, 1, 0, 0, 0, nwords, 0, cfg, state, 0, *([0] * 7))
    return b + modes() + adv + modes()
def legacy(cmd, speed=0, maxtx=0):
    return struct.pack("<IIIHBBBBBBIIHBBI2I", cmd, 0x2f, 0x2f, speed & 0xffff, 1, 0, 0, 0, 1, 0, maxtx, 0,
                       speed >> 16, 0, 0, 0, 0, 0)
NOBODY, DETACHED, AT_END, RUNNING, NO_DEVICE = 1, 2, 4, 8, 16
FAIL_GET, FAIL_SET, FAIL_BEGIN, FAIL_RESET, FAIL_FLASH, LINK_UP, NO_EXT, TIMED_ID = (1 << i for i in range(8))
records = {
    "drvinfo": (0, 0, struct.pack("<I", 3) + bytes(192)),
    "legacy-get": (0, 0, legacy(1)),
    "legacy-set-100000": (0, 0, legacy(2, 100000)),
    "legacy-set-obsolete": (0, 0, legacy(2, 1000, maxtx=1)),
    "link-get-handshake": (0, 0, link_rec(0x4c, nwords=0)[:48]),
    "link-get": (0, 0, link_rec(0x4c)),
    "link-get-driver-fails": (0, FAIL_GET, link_rec(0x4c)),
    "link-set": (0, 0, link_rec(0x4d, speed=2500, adv=modes(5, 101))),
    "link-set-master-slave": (0, 0, link_rec(0x4d, cfg=1)),
    "link-set-short": (AT_END, 0, link_rec(0x4d)[:48]),
    "link-set-refused": (0, FAIL_SET, link_rec(0x4d, speed=10)),
    "link-set-unprivileged": (NOBODY, 0, link_rec(0x4d)),
    "perm-addr": (0, 0, struct.pack("<II", 0x20, 6) + bytes(6)),
    "perm-addr-small": (0, 0, struct.pack("<II", 0x20, 0)),
    "ts-info": (0, 0, struct.pack("<I", 0x41) + bytes(40)),
    "link-running": (RUNNING, LINK_UP, struct.pack("<II", 0x0a, 0)),
    "link-detached": (DETACHED | NOBODY, 0, struct.pack("<II", 0x0a, 0)),
    "no-device": (NO_DEVICE, 0, struct.pack("<II", 0x0a, 0)),
    "nway": (0, 0, struct.pack("<I", 0x09)),
    "begin-fails": (0, FAIL_BEGIN, struct.pack("<I", 0x09)),
    "identify-timed": (0, TIMED_ID, struct.pack("<II", 0x1c, 1)),
    "identify-refused": (0, 0, struct.pack("<II", 0x1c, 0)),
    "reset": (0, 0, struct.pack("<II", 0x34, 0xffffffff)),
    "reset-fails": (0, FAIL_RESET, struct.pack("<II", 0x34, 1)),
    "flash-unterminated": (0, 0, struct.pack("<II", 0x33, 0) + b"f" * 128),
    "flash-short": (AT_END, FAIL_FLASH, struct.pack("<II", 0x33, 0) + b"fw.bin\0"),
    "self-test": (0, 0, struct.pack("<IIII", 0x1a, 1, 0, 0) + bytes(16)),
    "per-queue-get": (NOBODY, 0, struct.pack("<II", 0x4b, 0x0e) + bytes(16)),
    "per-queue-set": (NOBODY, 0, struct.pack("<II", 0x4b, 0x0f) + bytes(16)),
    "per-queue-short": (AT_END, 0, struct.pack("<I", 0x4b)),
    "no-command": (0, 0, struct.pack("<I", 0x52)),
    "later-group": (0, 0, struct.pack("<II", 0x07, 0)),
    "regs": (0, 0, struct.pack("<III", 0x04, 0, 100) + bytes(64)),
    "eeprom-read": (0, 0, struct.pack("<IIII", 0x0b, 0, 8, 56) + bytes(56)),
    "eeprom-read-nothing": (0, FAIL_FLASH, struct.pack("<IIII", 0x0b, 0, 0, 16) + bytes(16)),
    "eeprom-read-wraps": (0, 0, struct.pack("<IIII", 0x0b, 0, 0xfffffff0, 0x20)),
    "eeprom-write": (0, 0, struct.pack("<IIII", 0x0c, 0, 60, 4) + b"abcd"),
    "eeprom-write-short": (AT_END, 0, struct.pack("<IIII", 0x0c, 0, 0, 64) + b"ab"),
    "module-info": (0, 0, struct.pack("<I", 0x42) + bytes(40)),
    "module-eeprom": (0, 0, struct.pack("<IIII", 0x43, 0, 200, 56) + bytes(56)),
    "strings-stats": (0, 0, struct.pack("<III", 0x1b, 1, 0) + bytes(96)),
    "strings-features": (0, 0, struct.pack("<III", 0x1b, 4, 0) + bytes(64)),
    "sset-info": (0, 0, struct.pack("<IIQ", 0x37, 0, 0x8000000000000093) + bytes(16)),
    "stats": (0, 0, struct.pack("<II", 0x1d, 0) + bytes(24)),
    "phy-stats": (0, 0, struct.pack("<II", 0x4a, 0) + bytes(8)),
    "dump-data": (0, 0, struct.pack("<IIII", 0x40, 0, 0, 100) + bytes(100)),
    "dump-flag": (0, 0, struct.pack("<IIII", 0x3f, 0, 0, 0)),
    "dump-set-unprivileged": (NOBODY, 0, struct.pack("<IIII", 0x3e, 0, 1, 0)),
}
for name, (opts, results, rec) in records.items():
    seed("dev_ethtool", name, bytes([opts, results]) + ks + rec)
PY

# Flash file system nodes and LEBs, from an image of the independent
# mkfs.ubifs (NOR geometry): the superblock, master, an index and an inode
# node alone; the log LEB and the first main LEB's head for the scan, each
# after a flags byte (minimal unit 8, loud).
fresh ubifs_node
fresh ubifs_scan
mkdir -p "$tmp/ubifs"
python3 "$src/tests/fs/ubifs/gen_tree.py" "$tmp/ubifs/tree"
mkfs.ubifs -m 1 -e 65408 -c 64 -r "$tmp/ubifs/tree" -o "$tmp/ubifs/nor.ubifs"
python3 - "$tmp/ubifs/nor.ubifs" "$out" <<'PY'
import struct, sys
img, out = open(sys.argv[1], "rb").read(), sys.argv[2]
leb = 65408
def nodes(lnum):
    offs, d = 0, img[lnum * leb:(lnum + 1) * leb]
    while offs + 24 <= len(d) and struct.unpack_from("<I", d, offs)[0] == 0x06101831:
        length, ntype = struct.unpack_from("<IB", d, offs + 16)
        yield offs, ntype, d[offs:offs + length]
        offs += (length + 7) & ~7
        if ntype == 5:
            offs += struct.unpack_from("<I", d, offs - 4 - ((length + 7) & ~7) + 24)[0]
log_lebs, lpt_lebs, orph_lebs = struct.unpack_from("<III", img, 56)
main_first = 3 + log_lebs + lpt_lebs + orph_lebs
wanted = {0: "superblock", 7: "master", 9: "index", 1: "data"}
found = {}
for lnum in [0, 1] + list(range(main_first, len(img) // leb)):
    for offs, ntype, body in nodes(lnum):
        if ntype in wanted and wanted[ntype] not in found:
            found[wanted[ntype]] = body
        if ntype == 6:
            found.setdefault("superblock", body)
found.pop("superblock", None)
found["superblock"] = img[:4096]
for name, body in found.items():
    open(f"{out}/ubifs_node/{name}", "wb").write(body)
open(f"{out}/ubifs_scan/log", "wb").write(b"\x00" + img[3 * leb:3 * leb + 4096])
open(f"{out}/ubifs_scan/main", "wb").write(b"\x00" + img[main_first * leb:main_first * leb + 8192])
PY

# Recovery of the same image's LEBs: the first main LEB's head as the
# base head's last bud, whole and cut inside a node with garbage after the
# cut (flags byte, start byte, LEB); the master LEBs with LEB 1 one slot
# ahead of LEB 2, and LEB 1 erased (flags byte with slot sealing, start
# byte, LEB 1 and LEB 2 half each).
fresh ubifs_recover
python3 - "$tmp/ubifs/nor.ubifs" "$out" <<'PY'
import struct, sys
img, out = open(sys.argv[1], "rb").read(), sys.argv[2]
leb = 65408
log_lebs, lpt_lebs, orph_lebs = struct.unpack_from("<III", img, 56)
main_first = 3 + log_lebs + lpt_lebs + orph_lebs
head = img[main_first * leb:main_first * leb + 8192]
open(f"{out}/ubifs_recover/bud", "wb").write(b"\x04\x00" + head)
open(f"{out}/ubifs_recover/cut", "wb").write(b"\x04\x00" + head[:700] + b"\x55" * 40)
mst = img[leb:leb + 512]
ff = b"\xff" * 512
open(f"{out}/ubifs_recover/master_ahead", "wb").write(b"\x21\x00" + mst + mst + mst + ff)
open(f"{out}/ubifs_recover/master_leb1_erased", "wb").write(b"\x23\x00" + ff + ff + mst + mst)
PY

# The LEB properties area of the same NOR geometry, small model (-c 64) and
# big model (-c 20000): the first LPT LEB up to the LPT head, after a flags
# byte (bit 0: big) and the root, ltab and lsave offsets from the master.
fresh ubifs_lpt
mkfs.ubifs -m 1 -e 65408 -c 20000 -r "$tmp/ubifs/tree" -o "$tmp/ubifs/norbig.ubifs"
python3 - "$tmp/ubifs/nor.ubifs" "$tmp/ubifs/norbig.ubifs" "$out" <<'PY'
import struct, sys
leb = 65408
for flag, path, name in ((0, sys.argv[1], "small"), (1, sys.argv[2], "big")):
    img = open(path, "rb").read()
    lpt_first = 3 + struct.unpack_from("<I", img, 56)[0]
    lpt_lnum, lpt_offs, nhead_lnum, nhead_offs, ltab_lnum, ltab_offs, lsave_lnum, lsave_offs = \
        struct.unpack_from("<8I", img, leb + 120)
    assert lpt_lnum == ltab_lnum == nhead_lnum == lpt_first
    head = struct.pack("<BHHH", flag, lpt_offs, ltab_offs, lsave_offs)
    body = img[lpt_first * leb:lpt_first * leb + nhead_offs]
    open(f"{sys.argv[3]}/ubifs_lpt/{name}", "wb").write(head + body)
PY

# mkfs.ubifs of the index tree (fanout 8, inode-number attributes): a
# level-0 and an upper index node for the znode loading; a directory entry
# and an attribute entry, each after its flags byte, for the entry cache.
fresh ubifs_znode
fresh ubifs_entry
python3 "$src/tests/fs/ubifs/gen_tree.py" "$tmp/ubifs/index" index
mkfs.ubifs -a -f 8 -m 1 -e 65408 -c 64 -r "$tmp/ubifs/index" -o "$tmp/ubifs/index.ubifs"
python3 - "$tmp/ubifs/index.ubifs" "$out" <<'PY'
import struct, sys
img, out = open(sys.argv[1], "rb").read(), sys.argv[2]
leb = 65408
log_lebs, lpt_lebs, orph_lebs = struct.unpack_from("<III", img, 56)
main_first = 3 + log_lebs + lpt_lebs + orph_lebs
found = {}
for lnum in range(main_first, len(img) // leb):
    offs, d = 0, img[lnum * leb:(lnum + 1) * leb]
    while offs + 24 <= len(d) and struct.unpack_from("<I", d, offs)[0] == 0x06101831:
        length, ntype = struct.unpack_from("<IB", d, offs + 16)
        body = d[offs:offs + length]
        if ntype == 9:
            level = struct.unpack_from("<H", body, 26)[0]
            found.setdefault("ubifs_znode/level0" if level == 0 else "ubifs_znode/upper", body)
        elif ntype == 2:
            found.setdefault("ubifs_entry/dent", b"\x00" + body)
        elif ntype == 3:
            found.setdefault("ubifs_entry/xent", b"\x01" + body)
        offs += (length + 7) & ~7
# mkfs.ubifs 2.1.5 writes no attribute entries: the target retypes a directory entry.
found.setdefault("ubifs_entry/xent", b"\x01" + found["ubifs_entry/dent"][1:])
for name, body in found.items():
    open(f"{out}/{name}", "wb").write(body)
PY

# Questions about index positions: op byte, pick (le16), level (le16), key
# words, LEB, offset. A real node's own key and level, its position with a
# made-up key, dirtying it, a leaf question, and a negative level.
fresh ubifs_index_pos
q() { printf "$1"; head -c 20 /dev/zero; }
q '\003' | seed ubifs_index_pos real-node
q '\001' | seed ubifs_index_pos real-position
q '\007' | seed ubifs_index_pos dirty-real-node
q '\010' | seed ubifs_index_pos leaf
{ printf '\000\005\000\377\377'; head -c 16 /dev/zero; } | seed ubifs_index_pos negative-level

# Master areas: the slot-count byte, then the NOR image's master node.
fresh ubifs_master
for m in '\000:one-slot' '\003:four-slots' '\005:one-fewer'; do
	{ printf "${m%%:*}"; dd if="$tmp/ubifs/nor.ubifs" bs=1 skip=65408 count=512 2>/dev/null; } | seed ubifs_master "${m#*:}"
done

# Superblocks, whole nodes: the NOR image's and an empty file system's.
fresh ubifs_sb
dd if="$tmp/ubifs/nor.ubifs" bs=4096 count=1 2>/dev/null | seed ubifs_sb nor
mkfs.ubifs -m 1 -e 65408 -c 64 -o "$tmp/ubifs/empty.ubifs"
dd if="$tmp/ubifs/empty.ubifs" bs=4096 count=1 2>/dev/null | seed ubifs_sb empty

# Orphan areas as records (count, type, commit number, inode numbers), the
# mode byte first: one commit; two LEBs, the second out of date; an older
# node after the last one of a commit; a foreign node type.
fresh ubifs_orphan
python3 - "$out/ubifs_orphan" <<'PY'
import struct, sys
last = 1 << 63
def rec(cmt, inos, typ=0):
    return bytes([len(inos), typ]) + struct.pack("<Q", cmt) + b"".join(struct.pack("<Q", i) for i in inos)
seeds = {
    "one-commit": b"\x00" + rec(7 | last, [0, 1, 2]),
    "out-of-date": b"\x01" + rec(5 | last, [0, 2]) + rec(3 | last, [4]),
    "out-of-order": b"\x00" + rec(5 | last, [0]) + rec(3, [2]),
    "foreign-node": b"\x00" + rec(2, [6]) + rec(2 | last, [8], 0x80),
}
for name, body in seeds.items():
    open(f"{sys.argv[1]}/{name}", "wb").write(body)
PY

echo "corpora written to $out"
