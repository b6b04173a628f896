/*
 * Byte-exact frames for the flow dissector and what it must make of them,
 * shared by the host tests and the test image (which runs them on the
 * big-endian target): plain kernel code, no host library. Each frame is
 * dissected with every key requested, from raw bytes or from a socket
 * buffer holding them.
 */
#pragma once

#include <net/flow_dissector.h>
#include <zelvo/byteorder.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/gfp.h>

/* A target with every key record, so that one description requests them all. */
struct flow_all_keys {
	// flow_vector_run compares thoff and flags from this record for each vector, and the checks
	// read addr_type to see which address record was filled.
	struct flow_dissector_key_control control;
	struct flow_dissector_key_basic basic;
	struct flow_dissector_key_ipv4_addrs ipv4;
	struct flow_dissector_key_ipv6_addrs ipv6;
	struct flow_dissector_key_ports ports;
	// Filled along with ports: fv_tcp_ports expects the same two port numbers in both records.
	struct flow_dissector_key_ports_range ports_range;
	struct flow_dissector_key_icmp icmp;
	struct flow_dissector_key_eth_addrs eth;
	struct flow_dissector_key_tipc tipc;
	struct flow_dissector_key_arp arp;
	// Holds the outermost tag, whether it comes from the packet bytes or from the buffer's
	// accelerated tag; the second tag goes to cvlan.
	struct flow_dissector_key_vlan vlan;
	// Registered under the FLOW_LABEL key; the IPv6 vectors read the flow label from it.
	struct flow_dissector_key_tags tags;
	// Three records share this type, so only the offset in the key list tells the GRE key, the
	// MPLS entropy label and the enclosing tunnel's id apart.
	struct flow_dissector_key_keyid gre_keyid;
	struct flow_dissector_key_keyid mpls_entropy;
	struct flow_dissector_key_keyid enc_keyid;
	struct flow_dissector_key_ipv4_addrs enc_ipv4;
	struct flow_dissector_key_ipv6_addrs enc_ipv6;
	struct flow_dissector_key_control enc_control;
	struct flow_dissector_key_ports enc_ports;
	struct flow_dissector_key_mpls mpls;
	struct flow_dissector_key_tcp tcp;
	struct flow_dissector_key_ip ip;
	struct flow_dissector_key_vlan cvlan;
	struct flow_dissector_key_ip enc_ip;
	struct flow_dissector_key_enc_opts enc_opts;
	struct flow_dissector_key_meta meta;
	struct flow_dissector_key_ct ct;
	struct flow_dissector_key_hash hash;
	struct flow_dissector_key_num_of_vlans num_of_vlans;
	struct flow_dissector_key_pppoe pppoe;
	struct flow_dissector_key_l2tpv3 l2tpv3;
	struct flow_dissector_key_cfm cfm;
	struct flow_dissector_key_ipsec ipsec;
};

// Pairs a key id with the place of its record in the target. The dissector writes through that
// offset, so a wrong field name here would put one record on top of another.
#define FLOW_ALL_KEY(id, field) {FLOW_DISSECTOR_KEY_##id, offsetof(struct flow_all_keys, field)}
static const struct flow_dissector_key flow_all_keys_list[] = {
	FLOW_ALL_KEY(CONTROL, control),
	FLOW_ALL_KEY(BASIC, basic),
	FLOW_ALL_KEY(IPV4_ADDRS, ipv4),
	FLOW_ALL_KEY(IPV6_ADDRS, ipv6),
	FLOW_ALL_KEY(PORTS, ports),
	FLOW_ALL_KEY(PORTS_RANGE, ports_range),
	FLOW_ALL_KEY(ICMP, icmp),
	FLOW_ALL_KEY(ETH_ADDRS, eth),
	FLOW_ALL_KEY(TIPC, tipc),
	FLOW_ALL_KEY(ARP, arp),
	FLOW_ALL_KEY(VLAN, vlan),
	FLOW_ALL_KEY(FLOW_LABEL, tags),
	FLOW_ALL_KEY(GRE_KEYID, gre_keyid),
	FLOW_ALL_KEY(MPLS_ENTROPY, mpls_entropy),
	FLOW_ALL_KEY(ENC_KEYID, enc_keyid),
	FLOW_ALL_KEY(ENC_IPV4_ADDRS, enc_ipv4),
	FLOW_ALL_KEY(ENC_IPV6_ADDRS, enc_ipv6),
	FLOW_ALL_KEY(ENC_CONTROL, enc_control),
	FLOW_ALL_KEY(ENC_PORTS, enc_ports),
	FLOW_ALL_KEY(MPLS, mpls),
	FLOW_ALL_KEY(TCP, tcp),
	FLOW_ALL_KEY(IP, ip),
	FLOW_ALL_KEY(CVLAN, cvlan),
	FLOW_ALL_KEY(ENC_IP, enc_ip),
	FLOW_ALL_KEY(ENC_OPTS, enc_opts),
	FLOW_ALL_KEY(META, meta),
	FLOW_ALL_KEY(CT, ct),
	FLOW_ALL_KEY(HASH, hash),
	FLOW_ALL_KEY(NUM_OF_VLANS, num_of_vlans),
	FLOW_ALL_KEY(PPPOE, pppoe),
	FLOW_ALL_KEY(L2TPV3, l2tpv3),
	FLOW_ALL_KEY(CFM, cfm),
	FLOW_ALL_KEY(IPSEC, ipsec),
};
#undef FLOW_ALL_KEY
// Fails the build when a key id is added without an entry here. It compares only the count, so the
// list itself must name each id once.
static_assert(sizeof(flow_all_keys_list) / sizeof(flow_all_keys_list[0]) == FLOW_DISSECTOR_KEY_MAX);

static inline struct flow_dissector *flow_all_keys_dissector(void)
{
	static struct flow_dissector d;
	// Built on the first call and reused afterwards. No lock guards the flag, so the first call
	// must not run alongside another.
	static bool built;
	if (!built) {
		skb_flow_dissector_init(&d, flow_all_keys_list, FLOW_DISSECTOR_KEY_MAX);
		built = true;
	}
	return &d;
}

/* ---- Frames ---------------------------------------------------------------------- */

/* IPv4 192.0.2.s -> 198.51.100.d, TTL 64; the checksum is not the dissector's business. */
#define FV_IP4(vihl, proto, frag0, frag1, s, d) \
	vihl, 0x00, 0x00, 0x28, 0x00, 0x01, frag0, frag1, 0x40, proto, 0x00, 0x00, 0xc0, 0x00, 0x02, s, 0xc6, 0x33, \
		0x64, d
/* TCP 1234 -> 80, SYN and ACK, 5 words. */
#define FV_TCP 0x04, 0xd2, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x12, 0x72, 0x10, 0, 0, 0, 0
/* UDP 12345 -> 53. */
#define FV_UDP 0x30, 0x39, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00
/* IPv6 2001:db8::1 -> 2001:db8::2 with the first word's low three bytes (traffic class and flow label). */
#define FV_IP6(nexthdr, w1, w2, w3) \
	0x60, w1, w2, w3, 0x00, 0x14, nexthdr, 0x40, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, \
		0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2
/* An MPLS label stack entry. */
#define FV_LSE(label, tc, bos, ttl) \
	(u8)((label) >> 12), (u8)((label) >> 4), (u8)(((label) & 0xf) << 4 | (tc) << 1 | (bos)), ttl

// The low half of 0x44 gives a header of 4 words, 16 bytes, which is below the IPv4 minimum of 20,
// so the dissection must fail.
static const u8 fv_ipv4_ihl4[] = {FV_IP4(0x44, 6, 0, 0, 1, 1), FV_TCP};
static const u8 fv_ipv4_tcp[] = {FV_IP4(0x45, 6, 0, 0, 1, 1), FV_TCP};
// The fragment field 0x00b9 is an offset of 185 units of 8 bytes, 1480, so the TCP bytes that
// follow are payload from the middle of a packet.
static const u8 fv_ipv4_later_frag[] = {FV_IP4(0x45, 6, 0x00, 0xb9, 1, 1), FV_TCP};
// 0x2000 is the more-fragments bit with offset 0: the first piece, which does hold the real TCP
// header.
static const u8 fv_ipv4_first_frag[] = {FV_IP4(0x45, 6, 0x20, 0x00, 1, 1), FV_TCP};
static const u8 fv_ipv6_label[] = {FV_IP6(6, 0x00, 0x00, 0x05), FV_TCP};
// A length byte counts units of 8 bytes beyond the first 8: 0 gives 8 bytes, 1 gives 16. TCP
// therefore starts at 40 + 8 + 16 = 64.
static const u8 fv_ipv6_exthdrs[] = {FV_IP6(0, 0, 0, 0),
				     43, 0, 0, 0, 0, 0, 0, 0,			  // hop-by-hop, 8 bytes
				     6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // routing, 16 bytes
				     FV_TCP};
// In the IPv6 fragment header the offset is the upper 13 bits: 0x00b9 is 23 units, 184 bytes, with
// the lowest bit saying that more fragments follow.
static const u8 fv_ipv6_later_frag[] = {FV_IP6(44, 0, 0, 0), 17, 0, 0x00, 0xb9, 0, 0, 0, 9, FV_UDP};
// 0x0001 has offset 0 and the more-fragments bit, so this is a first fragment.
static const u8 fv_ipv6_first_frag[] = {FV_IP6(44, 0, 0, 0), 17, 0, 0x00, 0x01, 0, 0, 0, 9, FV_UDP};
// Starts at the first tag's control word, because the type in front of it is passed as the
// vector's protocol. 0x6001 is priority 3 and VLAN 1; three tags of 4 bytes and the IPv4 header
// put TCP at 32.
static const u8 fv_three_tags[] = {0x60, 0x01, 0x81, 0x00, 0x00, 0x02, 0x81, 0x00, 0x00, 0x03, 0x08, 0x00,
				   FV_IP4(0x45, 6, 0, 0, 1, 1), FV_TCP};
// Holds just the inner tag, VLAN 7; the vector using it puts the outer one in the buffer's tag
// fields.
static const u8 fv_tagged_ipv4[] = {0x00, 0x07, 0x08, 0x00, FV_IP4(0x45, 6, 0, 0, 1, 1), FV_TCP};
// Label 7 is the entropy label indicator, so the entry after it, 0x12345, is the entropy label.
// Nine entries are more than the record keeps, and only the last has the bottom-of-stack bit.
static const u8 fv_mpls9[] = {FV_LSE(100, 5, 0, 64), FV_LSE(7, 0, 0, 64),   FV_LSE(0x12345, 0, 0, 64),
			      FV_LSE(200, 0, 0, 64), FV_LSE(201, 0, 0, 64), FV_LSE(202, 0, 0, 64),
			      FV_LSE(203, 0, 0, 64), FV_LSE(204, 0, 0, 64), FV_LSE(205, 0, 1, 64)};
// 0x2000 marks a key, which adds 4 bytes to the GRE header. The inner TCP is at 20 + 8 + 20 = 48.
// The inner addresses differ from the outer ones, so a check can tell which header was recorded.
static const u8 fv_gre_key[] = {FV_IP4(0x45, 47, 0, 0, 1, 1), 0x20, 0x00, 0x08, 0x00, 0xde, 0xad, 0xbe, 0xef,
				FV_IP4(0x45, 6, 0, 0, 9, 8), FV_TCP};
// Type 0x6558 says that an Ethernet frame follows the 4-byte GRE header, so the inner TCP is at 20
// + 4 + 14 + 20 = 58.
static const u8 fv_gre_teb[] = {FV_IP4(0x45, 47, 0, 0, 1, 1),
				0x00, 0x00, 0x65, 0x58,
				2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00,
				FV_IP4(0x45, 6, 0, 0, 9, 8),
				FV_TCP};
static const u8 fv_gre_teb_tagged[] = {FV_IP4(0x45, 47, 0, 0, 1, 1),
				       0x00, 0x00, 0x65, 0x58,
				       2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x81, 0x00,
				       0x00, 0x09, 0x08, 0x00,
				       FV_IP4(0x45, 6, 0, 0, 9, 8),
				       FV_TCP};
// Version 1 without the key bit: the walk ends well but does not enter the tunnel, so thoff stays
// at the GRE header, 20.
static const u8 fv_gre_v1_nokey[] = {FV_IP4(0x45, 47, 0, 0, 1, 1), 0x00, 0x01, 0x88, 0x0b, 0, 0, 0, 0};
// The flags announce key, sequence and acknowledgement, 4 bytes each. The key word is split into a
// payload length, 0x002c = 44, and the call id 0x1234. With the 4-byte PPP header, TCP is at 20 +
// 16 + 4 + 20 = 60.
static const u8 fv_gre_pptp[] = {FV_IP4(0x45, 47, 0, 0, 1, 1),
				 0x30, 0x81, 0x88, 0x0b, 0x00, 0x2c, 0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0,
				 0xff, 0x03, 0x00, 0x21,
				 FV_IP4(0x45, 6, 0, 0, 9, 8),
				 FV_TCP};
// 0x4000 is the routing bit. A good IPv4 packet follows, but the walk must stop at the GRE header
// instead of entering it.
static const u8 fv_gre_routing[] = {FV_IP4(0x45, 47, 0, 0, 1, 1), 0x40, 0x00, 0x08, 0x00, 0, 0, 0, 0,
				    FV_IP4(0x45, 6, 0, 0, 9, 8), FV_TCP};
// The length 0x2a = 42 covers the 2-byte PPP protocol and 40 bytes of IPv4 and TCP. TCP starts at
// 6 + 2 + 20 = 28.
static const u8 fv_pppoe[] = {0x11, 0x00, 0x12, 0x34, 0x00, 0x2a, 0x00, 0x21, FV_IP4(0x45, 6, 0, 0, 1, 1), FV_TCP};
// The protocol is sent as the single byte 0x21, whose set lowest bit marks it as the last one.
// Length and TCP offset are therefore one less than in fv_pppoe, 41 and 27.
static const u8 fv_pppoe_compressed[] = {0x11, 0x00, 0x12, 0x34, 0x00, 0x29, 0x21, FV_IP4(0x45, 6, 0, 0, 1, 1),
					 FV_TCP};
static const u8 fv_arp[] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01, 0x02, 0, 0, 0, 0, 0x01, 0xc0, 0x00,
			    0x02, 0x01, 0, 0, 0, 0, 0, 0, 0xc0, 0x00, 0x02, 0x02};
static const u8 fv_tipc[] = {0x50, 0x00, 0x00, 0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd};
// Differs from fv_tipc only in its first two bytes; the last word, which the plain message yields
// as its key, is the same.
static const u8 fv_tipc_keepalive[] = {0x5e, 0x08, 0x00, 0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd};
// The identifier is 0 and the sequence number 1; the checksum 0xf7fe is right for these 8 bytes.
static const u8 fv_icmp_echo0[] = {FV_IP4(0x45, 1, 0, 0, 1, 1), 8, 0, 0xf7, 0xfe, 0x00, 0x00, 0x00, 0x01};

/* 20 IPv4 headers, each carrying the next (header i from 192.0.2.i), then TCP. */
#define FV_IPIP_DEPTH 20
// Writes 20 * 20 + 20 = 420 bytes and returns that length; the caller's buffer must have room for
// them.
static inline unsigned int fv_build_ipip(u8 *buf)
{
	static const u8 hdr[] = {FV_IP4(0x45, 4, 0, 0, 0, 1)};
	static const u8 tcp[] = {FV_TCP};
	unsigned int len = 0;
	for (int i = 0; i < FV_IPIP_DEPTH; i++) {
		memcpy(buf + len, hdr, sizeof(hdr));
		// Byte 15 is the last octet of the source address. Numbering the headers shows in the
		// result which of them was read last.
		buf[len + 15] = (u8)i;
		// Byte 9 is the protocol: the innermost header announces TCP, the others another IPv4
		// header.
		if (i == FV_IPIP_DEPTH - 1)
			buf[len + 9] = 6;
		len += sizeof(hdr);
	}
	memcpy(buf + len, tcp, sizeof(tcp));
	return len + sizeof(tcp);
}

/* ---- The table ------------------------------------------------------------------- */

enum flow_vector_input { FV_RAW, FV_SKB };

// One row of the table: an input, how to feed it in and the expected result. The frame comes
// either from bytes and len or, when build is set, from build, which then overrides both.
struct flow_vector {
	const char *name;
	const u8 *bytes;
	unsigned int len;
	unsigned int (*build)(u8 *buf);
	// Passed along with raw bytes only; a vector fed as a buffer uses skb_proto in its place.
	u16 proto;
	unsigned int flags;
	enum flow_vector_input input;
	/* With a buffer: an accelerated tag (protocol 0: none) and the buffer's own protocol. */
	u16 meta_proto, meta_tci, skb_proto;
	/* The result, the basic record, thoff and the control flags. */
	bool ok;
	// This and the fields after it are compared even when ok is false, so a failing vector also
	// fixes how far the walk got.
	u16 n_proto;
	u8 ip_proto;
	u16 thoff;
	u32 control_flags;
	/* Further records: null, or the first expectation that failed. */
	const char *(*check)(const struct flow_all_keys *k);
};

// Fills bytes, len and build at once. The argument must be the array itself, since sizeof on a
// pointer would give the wrong length.
#define FV_FRAME(a) a, sizeof(a), nullptr
// Returns the text of the failed condition from the enclosing function, so it belongs only in
// functions that return a string and end with nullptr.
#define FV_EXPECT(cond) \
	do { \
		if (!(cond)) \
			return #cond; \
	} while (0)

static inline u32 fv_be32(__be32 v) { return be32_to_cpu(v); }
static inline u16 fv_be16(__be16 v) { return be16_to_cpu(v); }

static inline const char *fv_tcp_ports(const struct flow_all_keys *k)
{
	FV_EXPECT(fv_be16(k->ports.src) == 1234 && fv_be16(k->ports.dst) == 80);
	// Compares both ports as one 32-bit word.
	FV_EXPECT(k->ports_range.word.ports == k->ports.ports);
	return nullptr;
}

// The initialisers go by position, so the fields of flow_vector cannot be reordered without
// rewriting the rows. Expected values are in host order, except where a check converts them
// itself.
static const struct flow_vector flow_vectors[] = {
	{"ipv4 header length 4", FV_FRAME(fv_ipv4_ihl4), 0x0800, 0, FV_RAW, 0, 0, 0,
	 false, 0x0800, 0, 0, 0, [](const struct flow_all_keys *k) -> const char * {
		 // The header is refused before any address is recorded; only the protocol given for the
		 // frame is in the result.
		 FV_EXPECT(k->control.addr_type == 0 && k->ports.ports == 0);
		 return nullptr;
	 }},
	{"ipv4 tcp", FV_FRAME(fv_ipv4_tcp), 0x0800, 0, FV_RAW, 0, 0, 0,
	 true, 0x0800, 6, 20, 0, [](const struct flow_all_keys *k) -> const char * {
		 FV_EXPECT(k->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS);
		 FV_EXPECT(fv_be32(k->ipv4.src) == 0xc0000201 && fv_be32(k->ipv4.dst) == 0xc6336401);
		 // 0x012 is ACK, 0x10, and SYN, 0x02.
		 FV_EXPECT(fv_be16(k->tcp.flags) == 0x012 && k->ip.ttl == 64 && k->ip.tos == 0);
		 return fv_tcp_ports(k);
	 }},
	{"ipv4 later fragment", FV_FRAME(fv_ipv4_later_frag), 0x0800, 0, FV_RAW, 0, 0, 0,
	 true, 0x0800, 6, 20, FLOW_DIS_IS_FRAGMENT, [](const struct flow_all_keys *k) -> const char * {
		 // TCP bytes do follow the header, but in a later fragment they must not be taken for
		 // ports or flags.
		 FV_EXPECT(k->ports.ports == 0 && k->tcp.flags == 0);
		 return nullptr;
	 }},
	{"ipv4 first fragment", FV_FRAME(fv_ipv4_first_frag), 0x0800, 0, FV_RAW, 0, 0, 0,
	 true, 0x0800, 6, 20, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG,
	 [](const struct flow_all_keys *k) -> const char * {
		 // Even the first fragment is not read past its IP header unless the caller asks for it;
		 // the next vector does, with the same bytes.
		 FV_EXPECT(k->ports.ports == 0 && k->tcp.flags == 0);
		 return nullptr;
	 }},
	{"ipv4 first fragment parsed", FV_FRAME(fv_ipv4_first_frag), 0x0800, FLOW_DISSECTOR_F_PARSE_1ST_FRAG, FV_RAW,
	 0, 0, 0, true, 0x0800, 6, 20, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG,
	 [](const struct flow_all_keys *k) -> const char * {
		 // The transport step runs; ports stay out of a fragment.
		 FV_EXPECT(fv_be16(k->tcp.flags) == 0x012 && k->ports.ports == 0);
		 return nullptr;
	 }},
	{"ipv6 flow label stop", FV_FRAME(fv_ipv6_label), 0x86dd, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL, FV_RAW, 0, 0, 0,
	 true, 0x86dd, 6, 40, 0, [](const struct flow_all_keys *k) -> const char * {
		 // The walk ends at the nonzero label, with thoff already at 40 but the TCP header unread.
		 FV_EXPECT(k->tags.flow_label == 5 && k->ports.ports == 0 && k->tcp.flags == 0);
		 FV_EXPECT(k->control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS && k->ipv6.dst.s6_addr[15] == 2);
		 return nullptr;
	 }},
	{"ipv6 flow label read on", FV_FRAME(fv_ipv6_label), 0x86dd, 0, FV_RAW, 0, 0, 0,
	 true, 0x86dd, 6, 40, 0, [](const struct flow_all_keys *k) -> const char * {
		 FV_EXPECT(k->tags.flow_label == 5 && k->ip.ttl == 64);
		 return fv_tcp_ports(k);
	 }},
	{"ipv6 hop-by-hop and routing", FV_FRAME(fv_ipv6_exthdrs), 0x86dd, 0, FV_RAW, 0, 0, 0,
	 true, 0x86dd, 6, 64, 0, fv_tcp_ports},
	{"ipv6 later fragment", FV_FRAME(fv_ipv6_later_frag), 0x86dd, 0, FV_RAW, 0, 0, 0,
	 true, 0x86dd, 17, 48, FLOW_DIS_IS_FRAGMENT, [](const struct flow_all_keys *k) -> const char * {
		 FV_EXPECT(k->ports.ports == 0);
		 return nullptr;
	 }},
	{"ipv6 first fragment parsed", FV_FRAME(fv_ipv6_first_frag), 0x86dd, FLOW_DISSECTOR_F_PARSE_1ST_FRAG, FV_RAW, 0,
	 0, 0, true, 0x86dd, 17, 48, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG, nullptr},
	{"three vlan tags", FV_FRAME(fv_three_tags), 0x88a8, 0, FV_RAW, 0, 0, 0,
	 true, 0x0800, 6, 32, 0, [](const struct flow_all_keys *k) -> const char * {
		 FV_EXPECT(flow_vlan_id(&k->vlan) == 1 && flow_vlan_priority(&k->vlan) == 3);
		 // The tag's own type is the protocol passed in, and the type it carries is that of the
		 // second tag.
		 FV_EXPECT(fv_be16(k->vlan.vlan_tpid) == 0x88a8 && fv_be16(k->vlan.vlan_eth_type) == 0x8100);
		 FV_EXPECT(flow_vlan_id(&k->cvlan) == 2 && flow_vlan_priority(&k->cvlan) == 0);
		 FV_EXPECT(fv_be16(k->cvlan.vlan_tpid) == 0x8100 && fv_be16(k->cvlan.vlan_eth_type) == 0x8100);
		 // The third tag is counted but has no record of its own: cvlan still shows VLAN 2.
		 FV_EXPECT(k->num_of_vlans.num_of_vlans == 3);
		 return fv_tcp_ports(k);
	 }},
	{"accelerated tag", FV_FRAME(fv_ipv4_tcp), 0, 0, FV_SKB, 0x8100, 0x2005, 0x0800,
	 true, 0x0800, 6, 20, 0, [](const struct flow_all_keys *k) -> const char * {
		 // 0x2005 is priority 1 in the top three bits and VLAN 5 in the low twelve.
		 FV_EXPECT(flow_vlan_id(&k->vlan) == 5 && flow_vlan_priority(&k->vlan) == 1);
		 // The packet bytes hold no tag, so the carried type comes from the buffer's protocol.
		 FV_EXPECT(fv_be16(k->vlan.vlan_tpid) == 0x8100 && fv_be16(k->vlan.vlan_eth_type) == 0x0800);
		 FV_EXPECT(k->cvlan.vlan_bits == 0 && k->num_of_vlans.num_of_vlans == 1);
		 return fv_tcp_ports(k);
	 }},
	{"accelerated tag then a tag in the packet", FV_FRAME(fv_tagged_ipv4), 0, 0, FV_SKB, 0x88a8, 0x0005, 0x8100,
	 true, 0x0800, 6, 24, 0, [](const struct flow_all_keys *k) -> const char * {
		 FV_EXPECT(flow_vlan_id(&k->vlan) == 5 && fv_be16(k->vlan.vlan_tpid) == 0x88a8);
		 FV_EXPECT(fv_be16(k->vlan.vlan_eth_type) == 0x8100);
		 // The tag found in the packet is the second one here, because the accelerated tag counts
		 // as the outer.
		 FV_EXPECT(flow_vlan_id(&k->cvlan) == 7 && fv_be16(k->cvlan.vlan_eth_type) == 0x0800);
		 FV_EXPECT(k->num_of_vlans.num_of_vlans == 2);
		 return nullptr;
	 }},
	{"mpls stack of 9 with an entropy label", FV_FRAME(fv_mpls9), 0x8847, 0, FV_RAW, 0, 0, 0,
	 true, 0x8847, 0, 32, 0, [](const struct flow_all_keys *k) -> const char * {
		 // Seven bits for seven stored entries. The expected thoff of 32 is eight entries of 4
		 // bytes, so the ninth is never reached.
		 FV_EXPECT(k->mpls.used_lses == 0x7f);
		 FV_EXPECT(flow_mpls_label(&k->mpls.ls[0]) == 100 && flow_mpls_tc(&k->mpls.ls[0]) == 5);
		 FV_EXPECT(flow_mpls_ttl(&k->mpls.ls[0]) == 64 && flow_mpls_bos(&k->mpls.ls[0]) == 0);
		 // Index 6 is the last entry kept; 204 and 205 have no place in the record.
		 FV_EXPECT(flow_mpls_label(&k->mpls.ls[6]) == 203);
		 FV_EXPECT(fv_be32(k->mpls_entropy.keyid) == 0x12345);
		 return nullptr;
	 }},
	{"gre key", FV_FRAME(fv_gre_key), 0x0800, 0, FV_RAW, 0, 0, 0,
	 true, 0x0800, 6, 48, FLOW_DIS_ENCAPSULATION, [](const struct flow_all_keys *k) -> const char * {
		 FV_EXPECT(fv_be32(k->gre_keyid.keyid) == 0xdeadbeef);
		 FV_EXPECT(fv_be32(k->ipv4.src) == 0xc0000209 && fv_be32(k->ipv4.dst) == 0xc6336408);
		 return fv_tcp_ports(k);
	 }},
	{"gre transparent bridging", FV_FRAME(fv_gre_teb), 0, 0, FV_SKB, 0, 0, 0x0800,
	 true, 0x0800, 6, 58, FLOW_DIS_ENCAPSULATION, [](const struct flow_all_keys *k) -> const char * {
		 FV_EXPECT(fv_be32(k->ipv4.src) == 0xc0000209);
		 return fv_tcp_ports(k);
	 }},
	// Past the inner Ethernet header, headers are only copied out of a packet; raw bytes have none.
	{"gre transparent bridging, raw bytes", FV_FRAME(fv_gre_teb), 0x0800, 0, FV_RAW, 0, 0, 0,
	 false, 0x0800, 47, 38, FLOW_DIS_ENCAPSULATION, nullptr},
	// Tags inside a tunnel are recorded but not counted.
	{"vlan tag inside gre transparent bridging", FV_FRAME(fv_gre_teb_tagged), 0, 0, FV_SKB, 0, 0, 0x0800,
	 true, 0x0800, 6, 62, FLOW_DIS_ENCAPSULATION, [](const struct flow_all_keys *k) -> const char * {
		 FV_EXPECT(flow_vlan_id(&k->vlan) == 9 && fv_be16(k->vlan.vlan_eth_type) == 0x0800);
		 FV_EXPECT(k->num_of_vlans.num_of_vlans == 0);
		 return fv_tcp_ports(k);
	 }},
	{"gre version 1 without key", FV_FRAME(fv_gre_v1_nokey), 0x0800, 0, FV_RAW, 0, 0, 0,
	 true, 0x880b, 47, 20, 0, nullptr},
	{"gre version 1 (pptp)", FV_FRAME(fv_gre_pptp), 0x0800, 0, FV_RAW, 0, 0, 0,
	 true, 0x0800, 6, 60, FLOW_DIS_ENCAPSULATION, [](const struct flow_all_keys *k) -> const char * {
		 // Only the call id is kept; the payload length in the upper half of the key word is
		 // masked out.
		 FV_EXPECT(fv_be32(k->gre_keyid.keyid) == 0x1234);
		 return fv_tcp_ports(k);
	 }},
	{"gre routing", FV_FRAME(fv_gre_routing), 0x0800, 0, FV_RAW, 0, 0, 0,
	 true, 0x0800, 47, 20, 0, nullptr},
	{"gre stopped before encapsulation", FV_FRAME(fv_gre_key), 0x0800, FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP, FV_RAW, 0,
	 0, 0, true, 0x0800, 47, 20, 0, nullptr},
	{"gre stopped at encapsulation", FV_FRAME(fv_gre_key), 0x0800, FLOW_DISSECTOR_F_STOP_AT_ENCAP, FV_RAW, 0, 0, 0,
	 true, 0x0800, 47, 28, FLOW_DIS_ENCAPSULATION, nullptr},
	{"20 nested ip-in-ip", nullptr, 0, fv_build_ipip, 0x0800, 0, FV_RAW, 0, 0, 0,
	 true, 0x0800, 4, 16 * 20, FLOW_DIS_ENCAPSULATION, [](const struct flow_all_keys *k) -> const char * {
		 // The first pass and 15 re-entries: the 16th header is the last one read.
		 FV_EXPECT(fv_be32(k->ipv4.src) == 0xc000020f);
		 return nullptr;
	 }},
	{"pppoe ipv4", FV_FRAME(fv_pppoe), 0x8864, 0, FV_RAW, 0, 0, 0,
	 true, 0x0800, 6, 28, 0, [](const struct flow_all_keys *k) -> const char * {
		 FV_EXPECT(fv_be16(k->pppoe.session_id) == 0x1234 && fv_be16(k->pppoe.ppp_proto) == 0x21);
		 // The type is the one the frame came with, while the basic record already shows the inner
		 // 0x0800.
		 FV_EXPECT(fv_be16(k->pppoe.type) == 0x8864);
		 return fv_tcp_ports(k);
	 }},
	{"pppoe compressed protocol", FV_FRAME(fv_pppoe_compressed), 0x8864, 0, FV_RAW, 0, 0, 0,
	 true, 0x0800, 6, 27, 0, [](const struct flow_all_keys *k) -> const char * {
		 // The one-byte protocol is widened, so it reads the same as the two-byte form.
		 FV_EXPECT(fv_be16(k->pppoe.ppp_proto) == 0x21);
		 return fv_tcp_ports(k);
	 }},
	{"arp request", FV_FRAME(fv_arp), 0x0806, 0, FV_RAW, 0, 0, 0,
	 true, 0x0806, 0, 0, 0, [](const struct flow_all_keys *k) -> const char * {
		 // op is compared as a plain number, while the addresses are converted from network order.
		 FV_EXPECT(k->arp.op == 1 && fv_be32(k->arp.sip) == 0xc0000201 && fv_be32(k->arp.tip) == 0xc0000202);
		 FV_EXPECT(k->arp.sha[0] == 2 && k->arp.sha[5] == 1 && k->arp.tha[5] == 0);
		 return nullptr;
	 }},
	{"tipc", FV_FRAME(fv_tipc), 0x88ca, 0, FV_RAW, 0, 0, 0,
	 true, 0x88ca, 0, 0, 0, [](const struct flow_all_keys *k) -> const char * {
		 FV_EXPECT(k->control.addr_type == FLOW_DISSECTOR_KEY_TIPC && fv_be32(k->tipc.key) == 0xaabbccdd);
		 return nullptr;
	 }},
	{"tipc keepalive", FV_FRAME(fv_tipc_keepalive), 0x88ca, 0, FV_RAW, 0, 0, 0,
	 true, 0x88ca, 0, 0, 0, [](const struct flow_all_keys *k) -> const char * {
		 // A fresh random key, not the header's word (equal by chance once in 2^32).
		 FV_EXPECT(k->control.addr_type == FLOW_DISSECTOR_KEY_TIPC && fv_be32(k->tipc.key) != 0xaabbccdd);
		 return nullptr;
	 }},
	{"icmp echo with id 0", FV_FRAME(fv_icmp_echo0), 0x0800, 0, FV_RAW, 0, 0, 0,
	 true, 0x0800, 1, 20, 0, [](const struct flow_all_keys *k) -> const char * {
		 // An echo identifier of 0 is recorded as 1, so it can be told from a packet that has no
		 // identifier.
		 FV_EXPECT(k->icmp.type == 8 && k->icmp.code == 0 && k->icmp.id == 1 && k->ports.ports == 0);
		 return nullptr;
	 }},
};
#define FLOW_VECTOR_COUNT (sizeof(flow_vectors) / sizeof(flow_vectors[0]))

/* A socket buffer holding len bytes at its network header, protocol and tag as given. */
static inline struct sk_buff *fv_skb(const u8 *bytes, unsigned int len, u16 proto, u16 meta_proto, u16 meta_tci)
{
	struct sk_buff *skb = alloc_skb(64 + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	// The headroom must be reserved before data is added, while the buffer is still empty.
	skb_reserve(skb, 64);
	skb_put_data(skb, bytes, len);
	// Offsets in the result count from the network header; setting it at the first byte makes them
	// match those for raw bytes.
	skb_reset_network_header(skb);
	skb->protocol = cpu_to_be16(proto);
	// Without a tag protocol the tag fields are left as allocated, and meta_tci is ignored.
	if (meta_proto) {
		skb->vlan_proto = cpu_to_be16(meta_proto);
		skb->vlan_tci = meta_tci;
	}
	return skb;
}

/* Runs one vector: null when every expectation held, else the first that failed. */
static inline const char *flow_vector_run(const struct flow_vector *v)
{
	// One static buffer serves the built frames, so two runs must not overlap. Its 1024 bytes are
	// ample for the 420 of fv_build_ipip.
	static u8 frame[1024];
	struct flow_all_keys k;
	const u8 *bytes = v->bytes;
	unsigned int len = v->len;
	bool ok;

	if (v->build) {
		len = v->build(frame);
		bytes = frame;
	}
	// Records that the walk does not reach keep these zeros, and the checks that expect ports or
	// flags of 0 depend on it.
	memset(&k, 0, sizeof(k));
	if (v->input == FV_SKB) {
		struct sk_buff *skb = fv_skb(bytes, len, v->skb_proto, v->meta_proto, v->meta_tci);
		if (!skb)
			return "no memory for the buffer";
		// With a buffer, data, protocol, offset and length are passed as null and 0, so they are
		// taken from the buffer itself.
		ok = __skb_flow_dissect(nullptr, skb, flow_all_keys_dissector(), &k, nullptr, 0, 0, 0, v->flags);
		kfree_skb(skb);
	} else {
		ok = __skb_flow_dissect(nullptr, nullptr, flow_all_keys_dissector(), &k, bytes, cpu_to_be16(v->proto),
					0, (int)len, v->flags);
	}
	// Names what happened, not what was expected: a vector meant to succeed reports a failed walk,
	// and the other way round.
	if (ok != v->ok)
		return v->ok ? "the walk failed" : "the walk succeeded";
	if (fv_be16(k.basic.n_proto) != v->n_proto)
		return "n_proto";
	if (k.basic.ip_proto != v->ip_proto)
		return "ip_proto";
	if (k.control.thoff != v->thoff)
		return "thoff";
	if (k.control.flags != v->control_flags)
		return "control flags";
	return v->check ? v->check(&k) : nullptr;
}

/* ---- The hash of fixed flows ---------------------------------------------------------- */

/* Key bytes 00 01 .. 0f, as SipHash reads them (little-endian words) on either byte order. */
static inline siphash_key_t fv_test_key(void)
{
	siphash_key_t key = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
	return key;
}

/*
 * IPv4 TCP 192.0.2.1:80 -> 198.51.100.1:1234: already in the hash's order
 * on either byte order, and every hashed byte in network order, so its
 * hash under the test key is one value on the host and on the target
 * (libsodium's SipHash-2-4 of the same 48 bytes gives it).
 */
static const u8 fv_ipv4_tcp_ordered[] = {FV_IP4(0x45, 6, 0, 0, 1, 1), 0x00, 0x50, 0x04, 0xd2, 0, 0, 0, 1, 0, 0, 0,
					 0, 0x50, 0x12, 0x72, 0x10, 0, 0, 0, 0};
// Belongs to exactly this frame, this key and the hashed layout of flow_keys; a change to one of
// them calls for a new value.
#define FV_ORDERED_FLOW_HASH 0xaa5f0968u

/* The same flow with a GRE key and ICMP type under which SipHash's low word is 0 (found by search). */
static const u8 fv_zero_hash_keyid[4] = {0x72, 0x2e, 0x47, 0x0e};

static inline void fv_zero_hash_keys(struct flow_keys *k)
{
	memset(k, 0, sizeof(*k));
	// The result is not looked at here; flow_hash_vector_run has dissected the same frame
	// successfully before it calls this.
	__skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, k, fv_ipv4_tcp_ordered, cpu_to_be16(0x0800), 0,
			   sizeof(fv_ipv4_tcp_ordered), 0);
	// Copied as bytes, so the hash sees the same input on either byte order. Both overwritten
	// fields go with this one flow and key: another frame would no longer give a low word of 0.
	memcpy(&k->keyid, fv_zero_hash_keyid, 4);
	k->icmp.type = 1;
}

static inline const char *flow_hash_vector_run(void)
{
	const siphash_key_t key = fv_test_key();
	struct flow_keys k;

	// Fields that the frame does not fill are hashed too, so stale bytes would change the result.
	memset(&k, 0, sizeof(k));
	if (!__skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, &k, fv_ipv4_tcp_ordered, cpu_to_be16(0x0800),
				0, sizeof(fv_ipv4_tcp_ordered), 0))
		return "the ordered flow did not dissect";
	if (flow_hash_from_keys_keyed(&k, &key) != FV_ORDERED_FLOW_HASH)
		return "the ordered flow's hash";
	// Clears k and fills it again, so nothing is left over from the first hash.
	fv_zero_hash_keys(&k);
	if (flow_hash_from_keys_keyed(&k, &key) != 1)
		return "a low word of 0 did not become 1";
	return nullptr;
}
