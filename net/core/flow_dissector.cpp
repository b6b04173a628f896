// The flow dissector: one walk over a packet's headers into the key
// records a caller asked for, and the flow hash built on it.
#include <net/flow_dissector.h>
#include <net/sock.h>
#include <net/flow.h>
#include <net/net_namespace.h>
#include <net/dsa.h>
#include <net/dst_metadata.h>
#include <zelvo/bpf.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/ethertype.h>
#include <zelvo/init.h>
#include <zelvo/minmax.h>
#include <zelvo/netdevice.h>
#include <zelvo/once.h>
#include <zelvo/random.h>
#include <zelvo/rcupdate.h>
#include <zelvo/siphash.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

namespace {

// Network protocols the walk tells apart (host order).
enum : u16 {
	P_IPV4 = 0x0800,
	P_ARP = 0x0806,
	P_VLAN = 0x8100,
	P_RARP = 0x8035,
	P_IPV6 = 0x86dd,
	P_PPP_SES = 0x8864,
	P_MPLS_UC = 0x8847,
	P_MPLS_MC = 0x8848,
	P_QINQ = 0x88a8,
	P_TIPC = 0x88ca,
	P_BATMAN = 0x4305,
	P_HSR = 0x892f,
	P_PRP = 0x88fb,
	P_PTP = 0x88f7,
	P_FCOE = 0x8906,
	P_CFM = 0x8902,
	P_TEB = 0x6558,
	P_PPTP = 0x880b,
};

// Transport protocols.
enum : u8 {
	PROTO_HOPOPTS = 0,
	PROTO_ICMP = 1,
	PROTO_IGMP = 2,
	PROTO_IPIP = 4,
	PROTO_TCP = 6,
	PROTO_UDP = 17,
	PROTO_DCCP = 33,
	PROTO_IPV6 = 41,
	PROTO_ROUTING = 43,
	PROTO_FRAGMENT = 44,
	PROTO_GRE = 47,
	PROTO_ESP = 50,
	PROTO_AH = 51,
	PROTO_ICMPV6 = 58,
	PROTO_DSTOPTS = 60,
	PROTO_L2TP = 115,
	PROTO_SCTP = 132,
	PROTO_UDPLITE = 136,
	PROTO_MPLS = 137,
};

// GRE flag word bits.
constexpr u16 GRE_CSUM = 0x8000, GRE_ROUTING = 0x4000, GRE_KEY = 0x2000, GRE_SEQ = 0x1000, GRE_ACK = 0x0080;
// The version sits in the low three bits of the flag word, split over two masks. Any bit of 0x0006
// means version 2 to 7; once that is ruled out, 0x0001 tells version 1 from version 0.
constexpr u16 GRE_VERSION_ABOVE_1 = 0x0006, GRE_VERSION_1 = 0x0001;

// PPP protocols carried in PPPoE sessions and PPTP.
constexpr u16 PPP_IP = 0x21, PPP_IPV6 = 0x57, PPP_MPLS_UC = 0x281, PPP_MPLS_MC = 0x283;

// How a step ends: stop with success or failure, re-enter the network or the transport step, or go on.
enum walk_result { OUT_GOOD, OUT_BAD, PROTO_AGAIN, IPPROTO_AGAIN, GO_ON };

// How many tag levels the walk has assigned. The first tag goes to the outer record and the second
// to the inner one; at VLAN_INNER further tags are stepped over without a record.
enum vlan_level { VLAN_NONE, VLAN_OUTER, VLAN_INNER };

inline __be16 be16_of(u16 v) { return cpu_to_be16(v); }

// A header of len bytes at offset: in place when the linear bytes hold it, else copied out of the packet.
const u8 *header_at(const struct sk_buff *skb, int offset, int len, const void *data, int hlen, void *buffer)
{
	// A negative offset would pass the length test below and yield a pointer in front of data.
	if (offset < 0)
		return nullptr;
	// Either source may be missing: with no data everything is copied, and with no packet a header
	// past hlen is reported absent. With hlen 34, a 20-byte header at 34 ends at 54 and has to be
	// copied. The result may point into buffer, so the next read into the same buffer overwrites
	// it, and it may be unaligned, hence the get_unaligned and memcpy reads in the steps.
	if (data && offset + len <= hlen)
		return (const u8 *)data + offset;
	if (skb && skb_copy_bits(skb, offset, buffer, len) == 0)
		return (const u8 *)buffer;
	return nullptr;
}

// T is not checked against id, so a mismatch writes the record with the wrong layout. Ask
// dissector_uses_key first: an id that was not registered keeps offset 0, which is no record of
// its own.
template <typename T>
T *target_of(const struct flow_dissector *d, enum flow_dissector_key_id id, void *target)
{
	return (T *)skb_flow_dissector_target(d, id, target);
}

// The state of one walk, so that each step reads as its table row.
struct walk {
	const struct sk_buff *skb;
	struct flow_dissector *d;
	void *target;
	const void *data;
	// Bytes readable in place from data, which can be fewer than the packet holds. dissect_gre
	// lowers it during the walk.
	int hlen;
	unsigned int flags;
	// Names the header at nhoff for the network step. An IP step leaves it at its own protocol,
	// and the transport step relies on that to recognise IPv6 extension headers.
	__be16 proto;
	// Offset from data of the next unread header. Whatever it is when the walk ends becomes the
	// caller's thoff, so each step decides by its moves where a stop points.
	int nhoff;
	u8 ip_proto;
	// The caller's own control record. The walk only ORs bits into its flags and clears none, so
	// the container has to arrive zeroed.
	struct flow_dissector_key_control *control;
	int mpls_index;
	bool mpls_entropy_next;
	vlan_level vlan;

	bool uses(enum flow_dissector_key_id id) const { return dissector_uses_key(d, id); }
	template <typename T> T *rec(enum flow_dissector_key_id id) const { return target_of<T>(d, id, target); }
	const u8 *hdr(int offset, int len, void *buffer) const { return header_at(skb, offset, len, data, hlen, buffer); }
	// Call this once proto and nhoff already describe the inner header, so that a stop here
	// reports the inner one. FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP is tested by the transport step
	// instead, before anything moves or the encapsulation bit is set.
	walk_result encapsulated()
	{
		control->flags |= FLOW_DIS_ENCAPSULATION;
		return (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) ? OUT_GOOD : PROTO_AGAIN;
	}
};

walk_result dissect_ipv4(walk &w)
{
	u8 buf[20];
	const u8 *iph = w.hdr(w.nhoff, 20, buf);
	// The low four bits give the header length in 32-bit words: 5 is the plain 20 bytes, and 6
	// makes 24, which skips one word of options. Less than 5 would place the next header inside
	// this one.
	if (!iph || (iph[0] & 0xf) < 5)
		return OUT_BAD;
	w.nhoff += (iph[0] & 0xf) * 4;
	w.ip_proto = iph[9];
	if (w.uses(FLOW_DISSECTOR_KEY_IPV4_ADDRS)) {
		// Source and destination lie side by side at bytes 12 to 19, so one copy fills both
		// fields. Inside a tunnel the inner pair overwrites the outer one.
		memcpy(w.rec<struct flow_dissector_key_ipv4_addrs>(FLOW_DISSECTOR_KEY_IPV4_ADDRS), iph + 12, 8);
		w.control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
	}
	if (w.uses(FLOW_DISSECTOR_KEY_IP)) {
		auto *ip = w.rec<struct flow_dissector_key_ip>(FLOW_DISSECTOR_KEY_IP);
		ip->tos = iph[1];
		ip->ttl = iph[8];
	}
	u16 frag = get_unaligned_be16(iph + 6);
	// 0x3fff joins the more-fragments bit 0x2000 and the 13-bit offset. 0x2000 is a first
	// fragment, 0x00b9 a last one at 185 * 8 = 1480 bytes, and 0x4000 (don't fragment) counts as a
	// whole packet. A non-zero offset ends the walk because no transport header follows.
	if (frag & 0x3fff) {
		w.control->flags |= FLOW_DIS_IS_FRAGMENT;
		if (frag & 0x1fff)
			return OUT_GOOD;
		w.control->flags |= FLOW_DIS_FIRST_FRAG;
		if (!(w.flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG))
			return OUT_GOOD;
	}
	return GO_ON;
}

walk_result dissect_ipv6(walk &w)
{
	u8 buf[40];
	const u8 *iph = w.hdr(w.nhoff, 40, buf);
	if (!iph)
		return OUT_BAD;
	w.ip_proto = iph[6];
	w.nhoff += 40;
	if (w.uses(FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
		memcpy(w.rec<struct flow_dissector_key_ipv6_addrs>(FLOW_DISSECTOR_KEY_IPV6_ADDRS), iph + 8, 32);
		w.control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
	}
	u32 first = get_unaligned_be32(iph);
	u32 label = first & 0xfffff;
	// Label 0 means unlabelled, so it neither fills the record nor stops the walk. A stop here
	// comes before the tos and ttl record and before the ports, which then stay unfilled, while
	// ip_proto and nhoff have already moved on.
	if ((w.uses(FLOW_DISSECTOR_KEY_FLOW_LABEL) || (w.flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL)) && label) {
		if (w.uses(FLOW_DISSECTOR_KEY_FLOW_LABEL))
			w.rec<struct flow_dissector_key_tags>(FLOW_DISSECTOR_KEY_FLOW_LABEL)->flow_label = label;
		if (w.flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL)
			return OUT_GOOD;
	}
	if (w.uses(FLOW_DISSECTOR_KEY_IP)) {
		auto *ip = w.rec<struct flow_dissector_key_ip>(FLOW_DISSECTOR_KEY_IP);
		// The first word holds 4 bits of version, 8 of traffic class and 20 of label. 0x60212345
		// shifted by 20 is 0x602; the cast drops the version and leaves class 0x02, next to label
		// 0x12345.
		ip->tos = (u8)(first >> 20);
		ip->ttl = iph[7];
	}
	return GO_ON;
}

walk_result dissect_vlan(walk &w)
{
	// Saved now because proto is about to become the type behind the tag, while the record wants
	// both.
	__be16 tpid = w.proto;
	u16 tci;

	// Only the first tag can come from the packet's metadata. The level leaves VLAN_NONE below, so
	// a second tag is read from header bytes instead of the same metadata being taken again.
	if (w.vlan == VLAN_NONE && w.skb && skb_vlan_tag_in_meta(w.skb)) {
		// The device took the outer tag off: it costs no header bytes.
		tci = w.skb->vlan_tci;
		w.proto = w.skb->protocol;
	} else {
		u8 buf[4];
		const u8 *tag = w.hdr(w.nhoff, 4, buf);
		if (!tag)
			return OUT_BAD;
		// The tag's own type lies before nhoff, so the four bytes here are the control word
		// followed by the next protocol.
		tci = get_unaligned_be16(tag);
		memcpy(&w.proto, tag + 2, 2);
		w.nhoff += 4;
	}
	// Tags behind a tunnel are not counted. Counting comes before the level is chosen, so a third
	// or later tag still adds to the number although it gets no record.
	if (w.uses(FLOW_DISSECTOR_KEY_NUM_OF_VLANS) && !(w.control->flags & FLOW_DIS_ENCAPSULATION))
		w.rec<struct flow_dissector_key_num_of_vlans>(FLOW_DISSECTOR_KEY_NUM_OF_VLANS)->num_of_vlans++;

	enum flow_dissector_key_id key;
	if (w.vlan == VLAN_NONE) {
		w.vlan = VLAN_OUTER;
		key = FLOW_DISSECTOR_KEY_VLAN;
	} else if (w.vlan == VLAN_OUTER) {
		w.vlan = VLAN_INNER;
		key = FLOW_DISSECTOR_KEY_CVLAN;
	} else {
		return PROTO_AGAIN;
	}
	if (w.uses(key)) {
		auto *v = w.rec<struct flow_dissector_key_vlan>(key);
		// A control word of 0x6064 gives id 0x064 = 100 and priority 3. Bit 12 lies between the
		// two fields and goes into neither.
		flow_vlan_set_id(v, tci & 0xfff);
		flow_vlan_set_priority(v, (u8)(tci >> 13));
		v->vlan_tpid = tpid;
		v->vlan_eth_type = w.proto;
	}
	return PROTO_AGAIN;
}

walk_result dissect_mpls_entry(walk &w)
{
	bool want_stack = w.uses(FLOW_DISSECTOR_KEY_MPLS), want_entropy = w.uses(FLOW_DISSECTOR_KEY_MPLS_ENTROPY);
	// With no MPLS key asked for, the walk ends well at the stack without reading it. The index
	// limit has the same result and keeps ls[] within its bounds on a deep stack.
	if ((!want_stack && !want_entropy) || w.mpls_index >= FLOW_DIS_MPLS_MAX)
		return OUT_GOOD;

	u8 buf[4];
	const u8 *hdr = w.hdr(w.nhoff, 4, buf);
	if (!hdr)
		return OUT_BAD;
	u32 entry = get_unaligned_be32(hdr);
	u32 label = entry >> 12;
	u32 bos = (entry >> 8) & 1, tc = (entry >> 9) & 7, ttl = entry & 0xff;
	if (want_stack) {
		auto *m = w.rec<struct flow_dissector_key_mpls>(FLOW_DISSECTOR_KEY_MPLS);
		// The wire order is label, class, bottom bit, ttl from the top; the record packs them the
		// other way round. Entry 0x00064140 is label 100, class 0, bottom 1, ttl 64, and is stored
		// as 0x40800064.
		m->ls[w.mpls_index].bits = ttl << 24 | bos << 23 | tc << 20 | label;
		m->used_lses |= (u8)(1u << w.mpls_index);
	}
	// Label 7 announces that the next label carries the flow's entropy.
	if (w.mpls_entropy_next && want_entropy)
		w.rec<struct flow_dissector_key_keyid>(FLOW_DISSECTOR_KEY_MPLS_ENTROPY)->keyid = cpu_to_be32(label);
	// Set only after it was tested above, so the flag always speaks of the previous entry. It
	// lives in the walk because each entry is a separate pass through dissect_network.
	w.mpls_entropy_next = label == 7;
	// Nothing in the bottom entry names the payload's protocol, so the walk ends there.
	return bos ? OUT_GOOD : PROTO_AGAIN;
}

walk_result dissect_pppoe(walk &w)
{
	u8 buf[8];
	const u8 *hdr = w.hdr(w.nhoff, 8, buf);
	// Only version 1, type 1 and code 0, which is session data, carry a PPP payload.
	if (!hdr || hdr[0] != 0x11 || hdr[1] != 0)
		return OUT_BAD;
	// The eight bytes are six of PPPoE header and two of PPP protocol. Bytes 0x21 0x45 read as
	// 0x2145: bit 0x0100 is set, so the protocol is 0x21 (IPv4) and only seven bytes are consumed,
	// as 0x45 already starts the IP header.
	u16 ppp_proto = get_unaligned_be16(hdr + 6);
	// A compressed protocol field is one byte with its low bit set.
	if (ppp_proto & 0x0100) {
		ppp_proto >>= 8;
		w.nhoff += 7;
	} else {
		w.nhoff += 8;
	}
	walk_result ret = PROTO_AGAIN;
	switch (ppp_proto) {
	case PPP_IP: w.proto = be16_of(P_IPV4); break;
	case PPP_IPV6: w.proto = be16_of(P_IPV6); break;
	case PPP_MPLS_UC: w.proto = be16_of(P_MPLS_UC); break;
	case PPP_MPLS_MC: w.proto = be16_of(P_MPLS_MC); break;
	// A well-formed PPP protocol has an odd low byte and an even high byte. 0xc021 therefore ends
	// the walk well without being followed, and 0x0020 fails it.
	default: ret = (ppp_proto & 0x101) == 1 ? OUT_GOOD : OUT_BAD; break;
	}
	// A valid protocol is recorded even when the walk cannot follow it, so a caller can still
	// match on the session id.
	if (ret != OUT_BAD && w.uses(FLOW_DISSECTOR_KEY_PPPOE)) {
		auto *p = w.rec<struct flow_dissector_key_pppoe>(FLOW_DISSECTOR_KEY_PPPOE);
		memcpy(&p->session_id, hdr + 2, 2);
		p->ppp_proto = be16_of(ppp_proto);
		p->type = be16_of(P_PPP_SES);
	}
	return ret;
}

walk_result dissect_arp(walk &w)
{
	if (!w.uses(FLOW_DISSECTOR_KEY_ARP))
		return OUT_GOOD;
	u8 buf[8], body_buf[20];
	const u8 *arp = w.hdr(w.nhoff, 8, buf);
	// Hardware type 1 with address lengths 6 and 4 is ARP for IPv4 over Ethernet. These values fix
	// the 20-byte body, so the copies below may use constant offsets.
	if (!arp || get_unaligned_be16(arp) != 1 || get_unaligned_be16(arp + 2) != P_IPV4 || arp[4] != 6 ||
	    arp[5] != 4)
		return OUT_BAD;
	u16 op = get_unaligned_be16(arp + 6);
	// Only request and reply are taken, which is also why the operation fits the record's single
	// byte.
	if (op != 1 && op != 2)
		return OUT_BAD;
	const u8 *body = w.hdr(w.nhoff + 8, 20, body_buf);
	if (!body)
		return OUT_BAD;
	auto *k = w.rec<struct flow_dissector_key_arp>(FLOW_DISSECTOR_KEY_ARP);
	memcpy(k->sha, body, 6);
	memcpy(&k->sip, body + 6, 4);
	memcpy(k->tha, body + 10, 6);
	memcpy(&k->tip, body + 16, 4);
	k->op = (u8)op;
	return OUT_GOOD;
}

walk_result dissect_tipc(walk &w)
{
	u8 buf[16];
	const u8 *hdr = w.hdr(w.nhoff, 16, buf);
	if (!hdr)
		return OUT_BAD;
	if (w.uses(FLOW_DISSECTOR_KEY_TIPC)) {
		auto *k = w.rec<struct flow_dissector_key_tipc>(FLOW_DISSECTOR_KEY_TIPC);
		// Keepalives of one link would otherwise all land on one queue.
		if ((get_unaligned_be32(hdr) & 0x0e080000) == 0x0e080000)
			k->key = (__be32)get_random_u32();
		else
			memcpy(&k->key, hdr + 12, 4);
		// Tells flow_keys_hash_length and flow_get_u32_src which of the address records is filled.
		w.control->addr_type = FLOW_DISSECTOR_KEY_TIPC;
	}
	return OUT_GOOD;
}

// Handles one header per call. Only the two IP cases can return GO_ON, so they are the sole way
// from here into the transport step.
walk_result dissect_network(walk &w)
{
	switch (be16_to_cpu(w.proto)) {
	case P_IPV4: return dissect_ipv4(w);
	case P_IPV6: return dissect_ipv6(w);
	case P_VLAN:
	case P_QINQ: return dissect_vlan(w);
	case P_MPLS_UC:
	case P_MPLS_MC: {
		walk_result ret = dissect_mpls_entry(w);
		// Moves past the entry whatever the result, so a stop at the bottom of the stack leaves
		// nhoff at the payload. The index rises only after the entry has been stored under it.
		w.nhoff += 4;
		w.mpls_index++;
		return ret;
	}
	case P_PPP_SES: return dissect_pppoe(w);
	case P_ARP:
	case P_RARP: return dissect_arp(w);
	case P_TIPC: return dissect_tipc(w);
	case P_BATMAN: {
		// The unicast header, then the inner Ethernet header.
		u8 buf[24];
		const u8 *hdr = w.hdr(w.nhoff, 24, buf);
		if (!hdr || hdr[0] != 0x40 || hdr[1] != 15)
			return OUT_BAD;
		// An Ethernet header is 14 bytes, so it starts at byte 10 of the 24 and its type field is
		// at 10 + 12 = 22.
		memcpy(&w.proto, hdr + 22, 2);
		w.nhoff += 24;
		return w.encapsulated();
	}
	case P_HSR:
	case P_PRP: {
		u8 buf[6];
		const u8 *tag = w.hdr(w.nhoff, 6, buf);
		if (!tag)
			return OUT_BAD;
		memcpy(&w.proto, tag + 4, 2);
		w.nhoff += 6;
		return PROTO_AGAIN;
	}
	case P_PTP: {
		u8 buf[34];
		// Fetched only to prove that the whole header is present; none of its bytes are recorded.
		if (!w.hdr(w.nhoff, 34, buf))
			return OUT_BAD;
		w.nhoff += 34;
		return OUT_GOOD;
	}
	case P_FCOE:
		if (w.hlen - w.nhoff < 38)
			return OUT_BAD;
		w.nhoff += 38;
		return OUT_GOOD;
	case P_CFM: {
		if (!w.uses(FLOW_DISSECTOR_KEY_CFM))
			return OUT_GOOD;
		u8 buf[2];
		const u8 *hdr = w.hdr(w.nhoff, 2, buf);
		if (!hdr)
			return OUT_BAD;
		auto *k = w.rec<struct flow_dissector_key_cfm>(FLOW_DISSECTOR_KEY_CFM);
		k->mdl_ver = hdr[0];
		k->opcode = hdr[1];
		return OUT_GOOD;
	}
	// An unfollowed protocol fails the walk, yet __skb_flow_dissect still reports n_proto and the
	// offset reached, so a caller can see where it stopped.
	default: return OUT_BAD;
	}
}

walk_result dissect_gre(walk &w)
{
	// Sized for the largest read, the inner Ethernet header, and reused by each read. hdr may
	// point into it, so the flags and the protocol have to be taken out before the key is fetched.
	u8 buf[14];
	const u8 *hdr = w.hdr(w.nhoff, 4, buf);
	if (!hdr)
		return OUT_BAD;
	u16 gflags = get_unaligned_be16(hdr);
	// Ends well in front of the GRE header, with proto still naming the outer network protocol.
	if (gflags & (GRE_ROUTING | GRE_VERSION_ABOVE_1))
		return OUT_GOOD;
	memcpy(&w.proto, hdr + 2, 2);
	bool pptp = gflags & GRE_VERSION_1;
	// Version 1 is followed only as PPTP, which must carry a key; anything else of that version
	// ends the walk here.
	if (pptp && (w.proto != be16_of(P_PPTP) || !(gflags & GRE_KEY)))
		return OUT_GOOD;

	// Grows in wire order: checksum, key, sequence, then acknowledgement. Flags 0x3000 (key and
	// sequence) put the key at 4 and the payload at 4 + 4 + 4 = 12; with a checksum as well the
	// key moves to 8.
	int len = 4;
	if (gflags & GRE_CSUM)
		len += 4;
	if (gflags & GRE_KEY) {
		const u8 *key = w.hdr(w.nhoff + len, 4, buf);
		if (!key)
			return OUT_BAD;
		if (w.uses(FLOW_DISSECTOR_KEY_GRE_KEYID)) {
			__be32 keyid;
			memcpy(&keyid, key, 4);
			// A PPTP key holds the payload length above the call id.
			if (pptp)
				keyid &= cpu_to_be32(0xffff);
			w.rec<struct flow_dissector_key_keyid>(FLOW_DISSECTOR_KEY_GRE_KEYID)->keyid = keyid;
		}
		len += 4;
	}
	if (gflags & GRE_SEQ)
		len += 4;
	if (!pptp) {
		if (w.proto == be16_of(P_TEB)) {
			const u8 *eth = w.hdr(w.nhoff + len, 14, buf);
			if (!eth)
				return OUT_BAD;
			memcpy(&w.proto, eth + 12, 2);
			len += 14;
			// The inner headers are read by copying: the linear bytes stop here for them.
			w.hlen = w.nhoff + len;
		}
	} else {
		// Only version 1 has this field. With key, sequence and acknowledgement the PPP header
		// starts at 4 + 4 + 4 + 4 = 16, and the payload at 20.
		if (gflags & GRE_ACK)
			len += 4;
		const u8 *ppp = w.hdr(w.nhoff + len, 4, buf);
		if (!ppp)
			return OUT_BAD;
		// The PPP protocol is in the last two of the four bytes. Any other payload leaves P_PPTP
		// in proto, which dissect_network rejects if the walk goes on.
		switch (get_unaligned_be16(ppp + 2)) {
		case PPP_IP: w.proto = be16_of(P_IPV4); break;
		case PPP_IPV6: w.proto = be16_of(P_IPV6); break;
		default: break;
		}
		len += 4;
	}
	w.nhoff += len;
	return w.encapsulated();
}

walk_result dissect_transport(walk &w)
{
	// The extension-header numbers have that meaning only behind IPv6. Behind IPv4 the same values
	// are treated as plain final protocols.
	bool under_ipv6 = w.proto == be16_of(P_IPV6);
	u8 buf[20];

	switch (w.ip_proto) {
	case PROTO_GRE:
		if (w.flags & FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP)
			return OUT_GOOD;
		return dissect_gre(w);
	case PROTO_HOPOPTS:
	case PROTO_ROUTING:
	case PROTO_DSTOPTS: {
		if (!under_ipv6)
			return GO_ON;
		const u8 *opt = w.hdr(w.nhoff, 2, buf);
		if (!opt)
			return OUT_BAD;
		w.ip_proto = opt[0];
		// The length byte counts 8-byte units beyond the first: 0 skips 8 bytes and 2 skips 24.
		// The step is therefore at least 8, and the walk moves forward on each extension header.
		w.nhoff += (opt[1] + 1) * 8;
		return IPPROTO_AGAIN;
	}
	case PROTO_FRAGMENT: {
		if (!under_ipv6)
			return GO_ON;
		const u8 *fh = w.hdr(w.nhoff, 8, buf);
		if (!fh)
			return OUT_BAD;
		w.control->flags |= FLOW_DIS_IS_FRAGMENT;
		w.nhoff += 8;
		w.ip_proto = fh[0];
		// The offset is in the bits above the low three, so any value over 7 is a later fragment.
		// 0x0001 is a first fragment with more to come, and 0x05a9 lies at 0x05a8 = 1448 bytes. A
		// value of 0 is marked as fragment and first fragment too.
		if (get_unaligned_be16(fh + 2) > 7)
			return OUT_GOOD;
		w.control->flags |= FLOW_DIS_FIRST_FRAG;
		return (w.flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG) ? IPPROTO_AGAIN : OUT_GOOD;
	}
	case PROTO_IPIP:
	case PROTO_IPV6:
		if (w.flags & FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP)
			return OUT_GOOD;
		// nhoff needs no change: the outer IP step has already moved it to the inner header.
		w.proto = be16_of(w.ip_proto == PROTO_IPIP ? P_IPV4 : P_IPV6);
		return w.encapsulated();
	case PROTO_MPLS:
		w.proto = be16_of(P_MPLS_UC);
		// Unlike the IP-in-IP cases this neither sets the encapsulation bit nor obeys the
		// encapsulation stop flags.
		return PROTO_AGAIN;
	case PROTO_TCP:
		if (w.uses(FLOW_DISSECTOR_KEY_TCP)) {
			const u8 *th = w.hdr(w.nhoff, 20, buf);
			// A missing header or a data offset below five words leaves the record alone but does
			// not fail the walk. The L2TP and IPsec cases below treat a missing header the same
			// way.
			if (th && (th[12] >> 4) >= 5) {
				__be16 word;
				memcpy(&word, th + 12, 2);
				// The mask drops the data offset in the top four bits: bytes 0x50 0x12 are stored
				// as 0x012, which is SYN and ACK. The value stays in network order.
				w.rec<struct flow_dissector_key_tcp>(FLOW_DISSECTOR_KEY_TCP)->flags =
					word & cpu_to_be16(0x0fff);
			}
		}
		return GO_ON;
	case PROTO_ICMP:
	case PROTO_ICMPV6:
		if (w.uses(FLOW_DISSECTOR_KEY_ICMP))
			skb_flow_get_icmp_tci(w.skb, w.rec<struct flow_dissector_key_icmp>(FLOW_DISSECTOR_KEY_ICMP),
					      w.data, w.nhoff, w.hlen);
		return GO_ON;
	case PROTO_L2TP:
		if (w.uses(FLOW_DISSECTOR_KEY_L2TPV3)) {
			const u8 *h = w.hdr(w.nhoff, 4, buf);
			if (h)
				memcpy(&w.rec<struct flow_dissector_key_l2tpv3>(FLOW_DISSECTOR_KEY_L2TPV3)->session_id,
				       h, 4);
		}
		return GO_ON;
	case PROTO_ESP:
	case PROTO_AH:
		if (w.uses(FLOW_DISSECTOR_KEY_IPSEC)) {
			// ESP begins with its SPI, while AH has four bytes in front of it.
			// __skb_flow_get_ports makes the same distinction.
			bool ah = w.ip_proto == PROTO_AH;
			const u8 *h = w.hdr(w.nhoff, ah ? 12 : 8, buf);
			if (h)
				memcpy(&w.rec<struct flow_dissector_key_ipsec>(FLOW_DISSECTOR_KEY_IPSEC)->spi,
				       h + (ah ? 4 : 0), 4);
		}
		return GO_ON;
	default: return GO_ON;
	}
}

void store_ports(walk &w)
{
	bool ports = w.uses(FLOW_DISSECTOR_KEY_PORTS), range = w.uses(FLOW_DISSECTOR_KEY_PORTS_RANGE);
	if (!ports && !range)
		return;
	// One read serves both records. A protocol without ports yields 0, and that is stored as well,
	// so each transport pass replaces what an outer one left: GRE writes 0 and the TCP inside it
	// then writes its own pair.
	__be32 word = __skb_flow_get_ports(w.skb, w.nhoff, w.ip_proto, w.data, w.hlen);
	if (ports)
		w.rec<struct flow_dissector_key_ports>(FLOW_DISSECTOR_KEY_PORTS)->ports = word;
	if (range)
		w.rec<struct flow_dissector_key_ports_range>(FLOW_DISSECTOR_KEY_PORTS_RANGE)->word.ports = word;
}

// The built-in walk, from the network header on: true when it ended cleanly.
bool dissect_headers(walk &w)
{
	walk_result ret;
	int headers = 0;

network:
	ret = dissect_network(w);
	if (ret == PROTO_AGAIN) {
		// Network and transport re-entries share one budget, which bounds the work a long chain of
		// nested headers can cause. Running out counts as success, with the records gathered so
		// far.
		if (++headers <= FLOW_DISSECTOR_MAX_HDRS)
			goto network;
		return true;
	}
	if (ret != GO_ON)
		return ret == OUT_GOOD;

transport:
	ret = dissect_transport(w);
	// Runs after each transport pass and before its result is followed, so a walk that stops here
	// still has its ports. A fragment is skipped even when it is the first and its transport
	// header was parsed, because only that piece could show them.
	if (!(w.control->flags & FLOW_DIS_IS_FRAGMENT))
		store_ports(w);
	switch (ret) {
	case PROTO_AGAIN:
		if (++headers <= FLOW_DISSECTOR_MAX_HDRS)
			goto network;
		return true;
	case IPPROTO_AGAIN:
		if (++headers <= FLOW_DISSECTOR_MAX_HDRS)
			goto transport;
		return true;
	case OUT_BAD: return false;
	default: return true;
	}
}

// What a flow-dissector program left in its keys, moved into the caller's records.
void program_keys_to_target(const struct bpf_flow_keys *fk, struct flow_dissector *d, void *target)
{
	// Only records that the program's keys can supply are filled. Others the caller asked for,
	// such as a VLAN tag or a GRE key, stay as the caller left them.
	auto *control = target_of<struct flow_dissector_key_control>(d, FLOW_DISSECTOR_KEY_CONTROL, target);
	auto *basic = target_of<struct flow_dissector_key_basic>(d, FLOW_DISSECTOR_KEY_BASIC, target);

	control->thoff = fk->thoff;
	if (fk->is_frag)
		control->flags |= FLOW_DIS_IS_FRAGMENT;
	if (fk->is_first_frag)
		control->flags |= FLOW_DIS_FIRST_FRAG;
	if (fk->is_encap)
		control->flags |= FLOW_DIS_ENCAPSULATION;
	basic->n_proto = fk->n_proto;
	basic->ip_proto = fk->ip_proto;

	// addr_type is set only together with an address record, so it does not point a reader at
	// addresses the caller gave no room for.
	if (fk->addr_proto == cpu_to_be16(P_IPV4) && dissector_uses_key(d, FLOW_DISSECTOR_KEY_IPV4_ADDRS)) {
		auto *a = target_of<struct flow_dissector_key_ipv4_addrs>(d, FLOW_DISSECTOR_KEY_IPV4_ADDRS, target);
		a->src = fk->ipv4_src;
		a->dst = fk->ipv4_dst;
		control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
	} else if (fk->addr_proto == cpu_to_be16(P_IPV6) && dissector_uses_key(d, FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
		auto *a = target_of<struct flow_dissector_key_ipv6_addrs>(d, FLOW_DISSECTOR_KEY_IPV6_ADDRS, target);
		memcpy(&a->src, fk->ipv6_src, 16);
		memcpy(&a->dst, fk->ipv6_dst, 16);
		control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
	}
	struct flow_dissector_key_ports word;
	word.src = fk->sport;
	word.dst = fk->dport;
	if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_PORTS))
		*target_of<struct flow_dissector_key_ports>(d, FLOW_DISSECTOR_KEY_PORTS, target) = word;
	if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_PORTS_RANGE))
		target_of<struct flow_dissector_key_ports_range>(d, FLOW_DISSECTOR_KEY_PORTS_RANGE, target)->word = word;
	if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_FLOW_LABEL))
		target_of<struct flow_dissector_key_tags>(d, FLOW_DISSECTOR_KEY_FLOW_LABEL, target)->flow_label =
			be32_to_cpu(fk->flow_label);
}

// The program attached to the initial namespace overrides every namespace's own.
struct bpf_prog *attached_program(struct net_namespace *net)
{
	// The caller has to hold the RCU read lock and may use the returned program only until it is
	// released. Only the first entry of the array is run.
	struct bpf_prog_array *run_array = rcu_dereference(init_net.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR]);
	if (!run_array)
		run_array = rcu_dereference(net->bpf.run_array[NETNS_BPF_FLOW_DISSECTOR]);
	return run_array ? run_array->items[0].prog : nullptr;
}

} // namespace

// Turns a table of key ids and record offsets into the bitmap and offset array the walk consults.
// Offsets count from the start of the container later passed as target. A wrong table is a
// programming error and stops at a BUG_ON instead of returning a failure.
void skb_flow_dissector_init(struct flow_dissector *flow_dissector, const struct flow_dissector_key *key,
			     unsigned int key_count)
{
	memset(flow_dissector, 0, sizeof(*flow_dissector));
	for (unsigned int i = 0; i < key_count; i++, key++) {
		// Has to come first: the id is used below as a shift count and as an array index.
		BUG_ON(key->key_id >= FLOW_DISSECTOR_KEY_MAX);
		// Record offsets are stored in 16 bits.
		BUG_ON(key->offset > 0xffff);
		BUG_ON(dissector_uses_key(flow_dissector, (enum flow_dissector_key_id)key->key_id));
		flow_dissector->used_keys |= 1ULL << key->key_id;
		flow_dissector->offset[key->key_id] = (u16)key->offset;
	}
	// Every walk writes these two, whatever else was asked.
	BUG_ON(!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_CONTROL));
	BUG_ON(!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_BASIC));
}

void skb_flow_get_icmp_tci(const struct sk_buff *skb, struct flow_dissector_key_icmp *key_icmp, const void *data,
			   int thoff, int hlen)
{
	u8 buf[8];
	const u8 *ih = header_at(skb, thoff, 8, data, hlen, buf);
	// A truncated message leaves the record as the caller had it, so it should have been zeroed.
	if (!ih)
		return;
	key_icmp->type = ih[0];
	key_icmp->code = ih[1];
	switch (ih[0]) {
	// 0, 8, 13 and 14 are ICMP echo and timestamp types, 128 and 129 the ICMPv6 echo pair. One
	// list serves both protocols because this function is not told which it has.
	case 0:
	case 8:
	case 13:
	case 14:
	case 128:
	case 129: {
		// Echo and timestamp messages carry an id; 0 is kept free for "none".
		u16 id = get_unaligned_be16(ih + 4);
		key_icmp->id = id ? id : 1;
		break;
	}
	default: key_icmp->id = 0; break;
	}
}

// Returns the source and destination ports as one word in network order, or 0 if the protocol has
// none or the bytes are missing. For ESP and AH the word is the SPI, which tells IPsec flows apart
// where ports cannot.
__be32 __skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto, const void *data, int hlen)
{
	int poff;
	switch (ip_proto) {
	case PROTO_TCP:
	case PROTO_UDP:
	case PROTO_DCCP:
	case PROTO_ESP:
	case PROTO_SCTP:
	case PROTO_UDPLITE: poff = 0; break;
	case PROTO_AH: poff = 4; break;
	default: return 0;
	}
	u8 buf[4];
	const u8 *p = header_at(skb, thoff + poff, 4, data, hlen, buf);
	if (!p)
		return 0;
	__be32 word;
	memcpy(&word, p, 4);
	return word;
}

u32 bpf_flow_dissect(struct bpf_prog *prog, struct bpf_flow_dissector *ctx, __be16 proto, int nhoff, int hlen,
		     unsigned int flags)
{
	struct bpf_flow_keys *fk = ctx->flow_keys;

	memset(fk, 0, sizeof(*fk));
	// Both offsets start at the network header, so a program that sets neither still reports a
	// usable position.
	fk->nhoff = (u16)nhoff;
	fk->thoff = (u16)nhoff;
	fk->n_proto = proto;
	fk->flags = flags;
	u32 result = bpf_prog_run(prog, ctx);
	// Whatever the program wrote, the offsets stay within the bytes it was given.
	fk->nhoff = (u16)min_t(int, max_t(int, fk->nhoff, nhoff), hlen);
	// nhoff is limited first because it is the lower bound here. Started at 14 with hlen 60, a
	// program that writes nhoff 0 and thoff 200 ends up with 14 and 60.
	fk->thoff = (u16)min_t(int, max_t(int, fk->thoff, fk->nhoff), hlen);
	return result;
}

// With data null, the packet supplies data, proto, nhoff and hlen, and the values passed for the
// last three are ignored; with data given, skb may be null. The container should be zeroed, as
// records are filled only when their header is found. On false, the control and basic records
// still show how far the dissection got.
bool __skb_flow_dissect(struct net_namespace *net, const struct sk_buff *skb, struct flow_dissector *flow_dissector,
			void *target_container, const void *data, __be16 proto, int nhoff, int hlen,
			unsigned int flags)
{
	if (!data) {
		data = skb->data;
		// Starting from the tag's type sends the first network step into dissect_vlan, which then
		// takes the tag from the metadata.
		proto = skb_vlan_tag_in_meta(skb) ? skb->vlan_proto : skb->protocol;
		nhoff = skb_network_offset(skb);
		hlen = (int)skb_headlen(skb);
		const struct metadata_dst *md = skb_metadata_dst(skb);
		bool port_mux = md && md->type == METADATA_HW_PORT_MUX;
		// On a switch conduit the protocol names the switch's own tag, so the real protocol and
		// the shift of the headers must come from the tagger.
		if (skb->dev && dev_is_switch_conduit(skb->dev) && proto == cpu_to_be16(ETH_P_SWITCH_TAG) && !port_mux) {
			const struct dsa_device_ops *ops = dev_switch_tagger(skb->dev);
			if (ops && ops->needed_headroom) {
				int offset = 0;
				if (ops->flow_dissect) {
					ops->flow_dissect(skb, &proto, &offset);
				} else {
					u8 buf[2];
					offset = (int)ops->needed_headroom;
					// Without a hook of its own, a tag is taken to end in the real protocol. With
					// a headroom of 8 that is bytes 6 and 7.
					const u8 *p = header_at(skb, offset - 2, 2, data, hlen, buf);
					if (p)
						memcpy(&proto, p, 2);
				}
				hlen -= offset;
				nhoff += offset;
			}
		}
	}

	auto *control = target_of<struct flow_dissector_key_control>(flow_dissector, FLOW_DISSECTOR_KEY_CONTROL,
								     target_container);
	auto *basic = target_of<struct flow_dissector_key_basic>(flow_dissector, FLOW_DISSECTOR_KEY_BASIC,
								 target_container);

	// The device decides the namespace before the socket does. With neither, no program is looked
	// up and the built-in walk runs.
	if (skb && !net) {
		if (skb->dev)
			net = dev_net(skb->dev);
		else if (skb->sk)
			net = sock_net(skb->sk);
	}
	if (net) {
		// Held until the program has run and its keys are copied out, since the program pointer is
		// valid only under this lock.
		rcu_read_lock();
		struct bpf_prog *prog = attached_program(net);
		if (prog) {
			struct bpf_flow_keys flow_keys;
			struct bpf_flow_dissector ctx = {
				.flow_keys = &flow_keys,
				.skb = skb,
				.data = data,
				.data_end = (const u8 *)data + hlen,
			};
			// The packet's own protocol is passed instead of proto, which may name a VLAN tag that
			// is no longer in the bytes.
			u32 result = bpf_flow_dissect(prog, &ctx, skb ? skb->protocol : proto, nhoff, hlen, flags);
			// FLOW_DISSECTOR_PROG_CONTINUE hands the packet to the built-in walk. Any other
			// verdict is final: the keys are copied out even for a refusal, but only
			// FLOW_DISSECTOR_PROG_OK returns true.
			if (result != FLOW_DISSECTOR_PROG_CONTINUE) {
				program_keys_to_target(&flow_keys, flow_dissector, target_container);
				rcu_read_unlock();
				return result == FLOW_DISSECTOR_PROG_OK;
			}
		}
		rcu_read_unlock();
	}

	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ETH_ADDRS) && skb && skb_has_mac_header(skb))
		memcpy(target_of<struct flow_dissector_key_eth_addrs>(flow_dissector, FLOW_DISSECTOR_KEY_ETH_ADDRS,
								     target_container),
		       skb_mac_header(skb), sizeof(struct flow_dissector_key_eth_addrs));
	// dissect_vlan only increments this count, so it has to start from 0.
	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_NUM_OF_VLANS))
		target_of<struct flow_dissector_key_num_of_vlans>(flow_dissector, FLOW_DISSECTOR_KEY_NUM_OF_VLANS,
								  target_container)
			->num_of_vlans = 0;

	walk w = {
		.skb = skb,
		.d = flow_dissector,
		.target = target_container,
		.data = data,
		.hlen = hlen,
		.flags = flags,
		.proto = proto,
		.nhoff = nhoff,
		.ip_proto = 0,
		.control = control,
		.mpls_index = 0,
		.mpls_entropy_next = false,
		.vlan = VLAN_NONE,
	};
	bool good = dissect_headers(w);

	u16 limit = (u16)(skb ? skb->len : (unsigned int)w.hlen);
	control->thoff = min_t(u16, (u16)w.nhoff, limit);
	basic->n_proto = w.proto;
	basic->ip_proto = w.ip_proto;
	return good;
}

void skb_flow_dissect_meta(const struct sk_buff *skb, struct flow_dissector *flow_dissector, void *target_container)
{
	if (!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_META))
		return;
	target_of<struct flow_dissector_key_meta>(flow_dissector, FLOW_DISSECTOR_KEY_META, target_container)
		->ingress_ifindex = skb->skb_iif;
}

// Copies the hash the packet already has; none is computed here.
void skb_flow_dissect_hash(const struct sk_buff *skb, struct flow_dissector *flow_dissector, void *target_container)
{
	if (!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_HASH))
		return;
	target_of<struct flow_dissector_key_hash>(flow_dissector, FLOW_DISSECTOR_KEY_HASH, target_container)->hash =
		skb->hash;
}

void skb_flow_dissect_ct(const struct sk_buff *skb, struct flow_dissector *flow_dissector, void *target_container,
			 const u16 *, size_t, bool post_ct, u16 zone)
{
	if (!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_CT))
		return;
	// Connection-tracking entries carry no zone, mark or labels here yet; a packet with one is left alone.
	if (skb->nfct & ~7ul)
		return;
	// Before tracking, a packet without an entry has simply not been looked up yet, so the record
	// stays empty.
	if (!post_ct)
		return;
	auto *ct = target_of<struct flow_dissector_key_ct>(flow_dissector, FLOW_DISSECTOR_KEY_CT, target_container);
	// Tracked and invalid: the packet went through tracking that kept no entry.
	ct->ct_state = 8 | 16;
	ct->ct_zone = zone;
}

void skb_flow_dissect_tunnel_info(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
				  void *target_container)
{
	const u64 enc_keys = 1ULL << FLOW_DISSECTOR_KEY_ENC_KEYID | 1ULL << FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS |
			     1ULL << FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS | 1ULL << FLOW_DISSECTOR_KEY_ENC_CONTROL |
			     1ULL << FLOW_DISSECTOR_KEY_ENC_PORTS | 1ULL << FLOW_DISSECTOR_KEY_ENC_IP |
			     1ULL << FLOW_DISSECTOR_KEY_ENC_OPTS;
	// With no tunnel key requested, the packet's tunnel metadata is not even looked up.
	if (!(flow_dissector->used_keys & enc_keys))
		return;
	const struct ip_tunnel_info *info = skb_tunnel_info(skb);
	if (!info)
		return;
	const struct ip_tunnel_key *key = &info->key;
	struct flow_dissector *d = flow_dissector;
	void *t = target_container;

	u16 addr_type;
	// The address kind is reported with the plain IPv4 and IPv6 ids, not the ENC ones, and it goes
	// into the tunnel's control record even if the caller asked for no addresses.
	if (info->mode & IP_TUNNEL_INFO_IPV6) {
		addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
		if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS)) {
			auto *a = target_of<struct flow_dissector_key_ipv6_addrs>(d, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS, t);
			a->src = key->u.ipv6.src;
			a->dst = key->u.ipv6.dst;
		}
	} else {
		addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
		if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS)) {
			auto *a = target_of<struct flow_dissector_key_ipv4_addrs>(d, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS, t);
			a->src = key->u.ipv4.src;
			a->dst = key->u.ipv4.dst;
		}
	}
	if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_CONTROL))
		target_of<struct flow_dissector_key_control>(d, FLOW_DISSECTOR_KEY_ENC_CONTROL, t)->addr_type = addr_type;
	// The record holds 32 bits, so only the low half of the tunnel id is kept: 0x100000005 is
	// stored as 5.
	if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_KEYID))
		target_of<struct flow_dissector_key_keyid>(d, FLOW_DISSECTOR_KEY_ENC_KEYID, t)->keyid =
			cpu_to_be32((u32)be64_to_cpu(key->tun_id));
	if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_PORTS)) {
		auto *p = target_of<struct flow_dissector_key_ports>(d, FLOW_DISSECTOR_KEY_ENC_PORTS, t);
		p->src = key->tp_src;
		p->dst = key->tp_dst;
	}
	if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_IP)) {
		auto *ip = target_of<struct flow_dissector_key_ip>(d, FLOW_DISSECTOR_KEY_ENC_IP, t);
		ip->tos = key->tos;
		ip->ttl = key->ttl;
	}
	if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_OPTS) && info->options_len) {
		auto *o = target_of<struct flow_dissector_key_enc_opts>(d, FLOW_DISSECTOR_KEY_ENC_OPTS, t);
		o->len = info->options_len;
		memcpy(o->data, ip_tunnel_info_opts(info), info->options_len);
		o->dst_opt_type = key->tun_flags & TUNNEL_OPTIONS_PRESENT;
	}
}

// Gives the offset of the payload behind the transport header, from keys an earlier dissection
// filled. Where no header can be skipped, thoff itself is returned.
u32 __skb_get_poff(const struct sk_buff *skb, const void *data, const struct flow_keys *keys, int hlen)
{
	u32 poff = keys->control.thoff;

	// A later fragment starts straight with payload, so there is no transport header to add.
	if ((keys->control.flags & FLOW_DIS_IS_FRAGMENT) && !(keys->control.flags & FLOW_DIS_FIRST_FRAG))
		return poff;
	switch (keys->basic.ip_proto) {
	case PROTO_TCP: {
		u8 buf[1];
		const u8 *doff = header_at(skb, (int)poff + 12, 1, data, hlen, buf);
		if (!doff)
			return poff;
		// The high four bits count 32-bit words; masking and shifting right by 2 gives bytes
		// directly: 0x50 becomes 20 and 0x80 becomes 32. A smaller count is raised to the minimum
		// header of 20.
		return poff + max_t(u32, 20, (doff[0] & 0xf0) >> 2);
	}
	case PROTO_UDP:
	case PROTO_UDPLITE:
	case PROTO_ICMP:
	case PROTO_ICMPV6:
	case PROTO_IGMP: return poff + 8;
	case PROTO_DCCP:
	case PROTO_SCTP: return poff + 12;
	default: return poff;
	}
}

// Returns 0 when the dissection fails. The basic description is enough, as __skb_get_poff needs
// only the offset, the fragment flags and the transport protocol.
u32 skb_get_poff(const struct sk_buff *skb)
{
	struct flow_keys keys;

	memset(&keys, 0, sizeof(keys));
	if (!__skb_flow_dissect(nullptr, skb, &flow_keys_basic_dissector, &keys, nullptr, 0, 0, 0, 0))
		return 0;
	return __skb_get_poff(skb, skb->data, &keys, (int)skb_headlen(skb));
}

// Only checks and attaches nothing: 0 allows the attachment and -EEXIST refuses it. Both
// directions are covered, so a program in the initial namespace and one in any other cannot be
// accepted side by side.
int flow_dissector_bpf_prog_attach_check(struct net_namespace *net, struct bpf_prog *)
{
	if (net == &init_net) {
		// A program for every namespace would silently override theirs.
		struct net_namespace *ns;
		int ret = 0;
		rcu_read_lock();
		list_for_each_entry_rcu(ns, &net_namespace_list, ns_list_link) {
			if (ns == &init_net)
				continue;
			if (rcu_dereference(ns->bpf.run_array[NETNS_BPF_FLOW_DISSECTOR])) {
				ret = -EEXIST;
				break;
			}
		}
		rcu_read_unlock();
		return ret;
	}
	// The initial namespace's program would hide this one.
	if (rcu_access_pointer(init_net.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR]))
		return -EEXIST;
	return 0;
}

// Folds the source into one word. An IPv6 address becomes the XOR of its four words, so different
// addresses can give the same value. A TIPC key counts as a source only; flow_get_u32_dst returns
// 0 for it.
__be32 flow_get_u32_src(const struct flow_keys *flow)
{
	switch (flow->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS: return flow->addrs.v4addrs.src;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS: {
		const __be32 *a = flow->addrs.v6addrs.src.s6_addr32;
		return a[0] ^ a[1] ^ a[2] ^ a[3];
	}
	case FLOW_DISSECTOR_KEY_TIPC: return flow->addrs.tipckey.key;
	default: return 0;
	}
}

__be32 flow_get_u32_dst(const struct flow_keys *flow)
{
	switch (flow->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS: return flow->addrs.v4addrs.dst;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS: {
		const __be32 *a = flow->addrs.v6addrs.dst.s6_addr32;
		return a[0] ^ a[1] ^ a[2] ^ a[3];
	}
	default: return 0;
	}
}

void make_flow_keys_digest(struct flow_keys_digest *digest, const struct flow_keys *flow)
{
	// Byte 3 is not written below, so it must be cleared for equal flows to give equal digests.
	memset(digest, 0, sizeof(*digest));
	u8 *p = digest->data;
	memcpy(p, &flow->basic.n_proto, 2);
	p[2] = flow->basic.ip_proto;
	memcpy(p + 4, &flow->ports.ports, 4);
	// These are copied from the IPv4 record whatever addr_type says.
	memcpy(p + 8, &flow->addrs.v4addrs.src, 4);
	memcpy(p + 12, &flow->addrs.v4addrs.dst, 4);
}

/* ---- Hashing ------------------------------------------------------------------------- */

namespace {

// One secret shared by every caller that brings no key of its own, so equal keys give equal hashes
// across those callers.
siphash_key_t flow_hash_secret __attribute__((aligned(16)));

void flow_hash_secret_init(void) { DO_ONCE_SLEEPABLE(get_random_bytes, &flow_hash_secret, sizeof(flow_hash_secret)); }

// The bytes the hash covers, from the basic record on, by the kind of address filled.
size_t flow_keys_hash_length(const struct flow_keys *flow)
{
	// The address kind decides the length: IPv4 adds 8 bytes and IPv6 adds 32. A new address type
	// needs a case here, or its addresses will not influence the hash.
	size_t len = offsetof(struct flow_keys, addrs) - FLOW_KEYS_HASH_OFFSET;
	switch (flow->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS: len += sizeof(flow->addrs.v4addrs); break;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS: len += sizeof(flow->addrs.v6addrs); break;
	case FLOW_DISSECTOR_KEY_TIPC: len += sizeof(flow->addrs.tipckey); break;
	default: break;
	}
	// One more word past the address record: zero, as callers zero the keys.
	return len + 4;
}

// The byte order of two IPv6 addresses compared a word at a time: a word
// read in network order ranks as its four bytes would.
bool ipv6_addr_before(const struct in6_addr *a, const struct in6_addr *b)
{
	for (int i = 0; i < 4; i++) {
		u32 x = be32_to_cpu(a->s6_addr32[i]), y = be32_to_cpu(b->s6_addr32[i]);

		if (x != y)
			return x < y;
	}
	return false;
}

// Both directions of a connection come out alike: addresses and ports ordered, each pair on its own.
void flow_keys_canonicalise(struct flow_keys *keys)
{
	bool order_ports = false;
	switch (keys->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS: {
		auto &a = keys->addrs.v4addrs;
		// The words are compared as stored, in network order. On a little-endian machine that is
		// not numeric order, but both directions agree on it, which is all the hash needs.
		if ((u32)a.dst < (u32)a.src) {
			__be32 t = a.src;
			a.src = a.dst;
			a.dst = t;
		}
		order_ports = true;
		break;
	}
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS: {
		auto &a = keys->addrs.v6addrs;
		if (ipv6_addr_before(&a.dst, &a.src)) {
			for (int i = 0; i < 4; i++) {
				__be32 t = a.src.s6_addr32[i];
				a.src.s6_addr32[i] = a.dst.s6_addr32[i];
				a.dst.s6_addr32[i] = t;
			}
		}
		order_ports = true;
		break;
	}
	default: break;
	}
	if (order_ports && (u16)keys->ports.dst < (u16)keys->ports.src) {
		__be16 t = keys->ports.src;
		keys->ports.src = keys->ports.dst;
		keys->ports.dst = t;
	}
}

// Reorders the caller's keys in place, so source and destination may have changed sides
// afterwards. A hash of 0 is returned as 1, so callers never see 0 from a computed hash.
u32 hash_keys(struct flow_keys *keys, const siphash_key_t *key)
{
	flow_keys_canonicalise(keys);
	u32 hash = (u32)__siphash_unaligned((const u8 *)keys + FLOW_KEYS_HASH_OFFSET, flow_keys_hash_length(keys),
					    key);
	return hash ? hash : 1;
}

} // namespace

u32 flow_hash_from_keys_keyed(struct flow_keys *keys, const siphash_key_t *key) { return hash_keys(keys, key); }

u32 flow_hash_from_keys(struct flow_keys *keys)
{
	flow_hash_secret_init();
	return hash_keys(keys, &flow_hash_secret);
}

namespace {

// The keys of a packet's own hash: the standard description, stopping at an IPv6 flow label.
void dissect_for_hash(const struct sk_buff *skb, struct flow_keys *keys)
{
	// The hash covers records the walk may leave unfilled, so stale stack bytes would give one
	// flow different hashes.
	memset(keys, 0, sizeof(*keys));
	// The result is ignored on purpose: a failed walk still leaves the keys gathered up to that
	// point, and those are hashed.
	__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, keys, nullptr, 0, 0, 0,
			   FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
}

} // namespace

void __skb_get_hash(struct sk_buff *skb)
{
	struct flow_keys keys;

	dissect_for_hash(skb, &keys);
	u32 hash = flow_hash_from_keys(&keys);
	skb->hash = hash;
	// Reading the ports after hashing is fine, as swapping the pair does not change whether the
	// word is zero. A flow label counts like ports because the walk stops at it without reaching
	// them.
	skb->l4_hash = keys.ports.ports || keys.tags.flow_label;
	skb->sw_hash = 1;
}

// Uses a description without VLAN tag, flow label or GRE key, which can differ between the two
// directions. No stop flag is passed, so a labelled IPv6 packet is followed to its ports. The
// result is returned and not stored in the packet.
u32 __skb_get_hash_symmetric(const struct sk_buff *skb)
{
	struct flow_keys keys;

	memset(&keys, 0, sizeof(keys));
	__skb_flow_dissect(nullptr, skb, &flow_keys_dissector_symmetric, &keys, nullptr, 0, 0, 0, 0);
	return flow_hash_from_keys(&keys);
}

// Hashes with the caller's key and leaves the packet's stored hash alone, so a caller can change
// its key to spread the same flows differently.
u32 skb_get_hash_perturb(const struct sk_buff *skb, const siphash_key_t *perturb)
{
	struct flow_keys keys;

	dissect_for_hash(skb, &keys);
	return hash_keys(&keys, perturb);
}

// Builds the keys from a route lookup's flow instead of a packet. They come back as hashed, so the
// addresses and the ports may each be swapped, and n_proto stays 0.
u32 __get_hash_from_flowi6(const struct flowi6 *fl6, struct flow_keys *keys)
{
	memset(keys, 0, sizeof(*keys));
	keys->addrs.v6addrs.src = fl6->saddr;
	keys->addrs.v6addrs.dst = fl6->daddr;
	keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
	keys->ports.src = fl6->sport;
	keys->ports.dst = fl6->dport;
	// The key of a GRE flow shares its word with the port pair.
	memcpy(&keys->keyid.keyid, &fl6->dport, sizeof(keys->keyid.keyid));
	// Keeps the 20 label bits and drops the traffic class above them.
	keys->tags.flow_label = be32_to_cpu(fl6->flowlabel) & 0xfffff;
	keys->basic.ip_proto = fl6->common.proto;
	return flow_hash_from_keys(keys);
}

/* ---- The built-in descriptions ------------------------------------------------------------ */

struct flow_dissector flow_keys_dissector;
struct flow_dissector flow_keys_dissector_symmetric;
struct flow_dissector flow_keys_basic_dissector;

namespace {

const struct flow_dissector_key flow_keys_dissector_keys[] = {
	{FLOW_DISSECTOR_KEY_CONTROL, offsetof(struct flow_keys, control)},
	{FLOW_DISSECTOR_KEY_BASIC, offsetof(struct flow_keys, basic)},
	{FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(struct flow_keys, addrs.v4addrs)},
	{FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(struct flow_keys, addrs.v6addrs)},
	{FLOW_DISSECTOR_KEY_TIPC, offsetof(struct flow_keys, addrs.tipckey)},
	{FLOW_DISSECTOR_KEY_PORTS, offsetof(struct flow_keys, ports)},
	{FLOW_DISSECTOR_KEY_VLAN, offsetof(struct flow_keys, vlan)},
	{FLOW_DISSECTOR_KEY_FLOW_LABEL, offsetof(struct flow_keys, tags)},
	{FLOW_DISSECTOR_KEY_GRE_KEYID, offsetof(struct flow_keys, keyid)},
};

// A key added here must have the same value in both directions or be ordered by
// flow_keys_canonicalise; otherwise __skb_get_hash_symmetric stops being symmetric.
const struct flow_dissector_key flow_keys_dissector_symmetric_keys[] = {
	{FLOW_DISSECTOR_KEY_CONTROL, offsetof(struct flow_keys, control)},
	{FLOW_DISSECTOR_KEY_BASIC, offsetof(struct flow_keys, basic)},
	{FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(struct flow_keys, addrs.v4addrs)},
	{FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(struct flow_keys, addrs.v6addrs)},
	{FLOW_DISSECTOR_KEY_PORTS, offsetof(struct flow_keys, ports)},
};

// The smallest table skb_flow_dissector_init accepts.
const struct flow_dissector_key flow_keys_basic_dissector_keys[] = {
	{FLOW_DISSECTOR_KEY_CONTROL, offsetof(struct flow_keys, control)},
	{FLOW_DISSECTOR_KEY_BASIC, offsetof(struct flow_keys, basic)},
};

} // namespace

// Has to run before the first dissection with these descriptions. Until then their offsets are all
// 0, so the control and basic records would land on each other.
int __init flow_dissector_descriptions_init(void)
{
	skb_flow_dissector_init(&flow_keys_dissector, flow_keys_dissector_keys, ARRAY_SIZE(flow_keys_dissector_keys));
	skb_flow_dissector_init(&flow_keys_dissector_symmetric, flow_keys_dissector_symmetric_keys,
				ARRAY_SIZE(flow_keys_dissector_symmetric_keys));
	skb_flow_dissector_init(&flow_keys_basic_dissector, flow_keys_basic_dissector_keys,
				ARRAY_SIZE(flow_keys_basic_dissector_keys));
	return 0;
}
core_initcall(flow_dissector_descriptions_init);
