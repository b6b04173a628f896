// Outgoing buffers of any bytes and layout through the network-protocol
// walk behind VLAN tags and the start of a driver's segmentation walk.
//
// Input: a protocol choice byte (0x8100, 0x88a8, 0x6558 or 0x0800), a MAC
// length byte (0-31), a linear length byte, a fragment length byte, a
// segmentation-type byte (bit 0 TCP over IPv4, bit 1 TCP over IPv6) and
// the frame bytes. Invariants: the walk gives 0 or a type whose depth lies
// within the buffer and is linear afterwards, and never changes the bytes;
// the segmentation walk's first piece lies inside the buffer's linear part
// or its first fragment.
#include "fuzz.h"
#include "net/core/skb_env.h"

#include <net/gso.h>
#include <zelvo/ethertype.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	skb_test_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	static const u16 protos[] = {ETHERTYPE_8021Q, ETHERTYPE_8021AD, ETHERTYPE_TEB, ETHERTYPE_IPV4};
	u16 proto = protos[in.u8() % 4];
	unsigned int mac_len = in.u8() % 32;
	unsigned int linear = in.u8();
	unsigned int frag = in.u8();
	u8 gso = in.u8();
	size_t rest;
	const u8 *bytes = in.remaining(&rest);
	std::vector<u8> frame(linear + frag);
	for (size_t i = 0; i < frame.size(); i++)
		frame[i] = i < rest ? bytes[i] : (u8)i;

	fuzz::NoLeaks no_leaks;
	skb_test_layout l;
	l.linear = linear;
	if (frag)
		l.frags = {frag};
	struct sk_buff *skb = skb_test_build_bytes(l, frame.data());
	fuzz_check(skb);
	skb->protocol = cpu_to_be16(proto);
	skb->mac_len = (u16)mac_len;
	skb_reset_mac_header(skb);

	int depth = -1;
	__be16 type = skb_network_protocol(skb, &depth);
	if (type) {
		fuzz_check(depth >= 0 && (unsigned int)depth <= skb->len, "depth %d of %u", depth, skb->len);
		fuzz_check((unsigned int)depth <= skb_headlen(skb), "depth %d, linear %u", depth, skb_headlen(skb));
	}
	std::vector<u8> after(skb->len);
	fuzz_check(skb_copy_bits(skb, 0, after.data(), (int)skb->len) == 0);
	fuzz_check(after == frame, "the walk changed the bytes");

	// The driver walk needs its headers linear: IPv4 at 14, TCP at 34.
	skb_set_network_header(skb, ETH_HDR_LEN);
	skb_set_transport_header(skb, ETH_HDR_LEN + 20);
	skb_shinfo(skb)->gso_type = (gso & 1 ? SKB_GSO_TCPV4 : 0) | (gso & 2 ? SKB_GSO_TCPV6 : 0);
	bool tcp = gso & 3;
	if (skb_headlen(skb) >= ETH_HDR_LEN + 20 + 20 &&
	    (!tcp || skb_headlen(skb) >= ETH_HDR_LEN + 20 + (unsigned int)(skb->data[ETH_HDR_LEN + 20 + 12] >> 4) * 4)) {
		struct tso_state t;
		int hdr = tso_start(skb, &t);
		fuzz_check(hdr >= ETH_HDR_LEN + 20 && (unsigned int)hdr <= skb_headlen(skb), "header %d", hdr);
		const u8 *p = (const u8 *)t.chunk_data;
		if (t.next_frag == 0) {
			fuzz_check(p == skb->data + hdr && t.chunk_len == (int)skb_headlen(skb) - hdr);
		} else {
			const struct skb_frag *f = &skb_shinfo(skb)->frags[0];
			fuzz_check(p == skb_frag_address(f) && t.chunk_len == (int)skb_frag_size(f));
		}
	}
	kfree_skb(skb);
	return 0;
}
