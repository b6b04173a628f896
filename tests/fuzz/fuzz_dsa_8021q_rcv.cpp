// Frames from the input through the VLAN-based tag's receive step.
//
// Input: a settings byte (bit 0: the tag travels beside the frame, the
// next two bytes being its TCI; bit 1: the frame's buffer is a clone),
// then the frame from its destination address on.
// Invariants: the port, switch and bridge numbers are those of the TCI's
// VID bits (in-band: the two bytes after the addresses and the type, when
// the frame holds a whole tag); a tag beside the frame is gone afterwards
// and the frame keeps its length; an in-band tag leaves it 4 bytes
// shorter; the priority is the TCI's top 3 bits; nothing leaks.
#include <gtest/gtest.h>
#include "fuzz.h"
#include <net/dsa_8021q.h>
#include <zelvo/ethertype.h>
#include <zelvo/if_vlan.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	skb_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 2048)
		return 0;
	u8 settings = data[0];
	bool meta = settings & 1, clone = settings & 2;
	data++;
	size--;
	u16 meta_tci = 0;
	if (meta) {
		if (size < 2)
			return 0;
		meta_tci = get_unaligned_be16(data);
		data += 2;
		size -= 2;
	}
	// The receive step starts after the Ethernet header.
	if (size < ETH_HDR_LEN)
		return 0;
	fuzz::NoLeaks no_leaks;
	struct sk_buff *skb = alloc_skb(size + 64, GFP_KERNEL);
	skb_reserve(skb, 32);
	memcpy(skb_put(skb, (unsigned int)size), data, size);
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HDR_LEN);
	if (meta) {
		skb->vlan_proto = cpu_to_be16(ETHERTYPE_8021Q);
		skb->vlan_tci = meta_tci;
	}
	struct sk_buff *orig = nullptr;
	if (clone) {
		orig = skb;
		skb = skb_clone(orig, GFP_KERNEL);
	}
	unsigned int len_before = skb->len;
	bool whole_tag = size >= VLAN_ETH_HDR_LEN;
	u16 tci = meta ? meta_tci : whole_tag ? get_unaligned_be16(data + 14) : 0;
	int port = -1, sw = -1, vbid = -1;
	dsa_8021q_rcv(skb, &port, &sw, &vbid);
	if (meta || whole_tag) {
		u16 vid = tci & 0xfff;
		fuzz_check(port == dsa_8021q_rx_source_port(vid), "port %d for vid %#x", port, vid);
		fuzz_check(sw == dsa_8021q_rx_switch_id(vid), "switch %d for vid %#x", sw, vid);
		fuzz_check(vbid == dsa_tag_8021q_rx_vbid(vid), "bridge %d for vid %#x", vbid, vid);
		fuzz_check(skb->priority == (u32)(tci >> 13), "priority %u for tci %#x", skb->priority, tci);
	}
	if (meta)
		fuzz_check(!skb_vlan_tag_present(skb) && skb->len == len_before, "meta tag: len %u of %u", skb->len,
			   len_before);
	else if (whole_tag)
		fuzz_check(skb->len + VLAN_HDR_LEN == len_before, "in-band tag: len %u of %u", skb->len, len_before);
	if (orig)
		fuzz_check(!memcmp(orig->data - ETH_HDR_LEN, data, size), "the clone's original changed");
	kfree_skb(skb);
	kfree_skb(orig);
	return 0;
}
