// Packet-data helpers of packet programs on random frames: a frame in a
// buffer laid out every way (linear, fragments, fragment list), private or
// cloned, with some checksum state and perhaps segmentation, put through
// a sequence of helper calls with random arguments.
//
// Input: three layout bytes; a set-up byte (bit 0 a clone, bits 1-2 the
// checksum state, bit 3 a segmentation packet, bit 4 UDP rather than TCP
// segmentation, bit 5 at traffic-control ingress); an operation count and
// per operation its helper number and four 32-bit arguments; then the
// frame. Invariants, after every call: the result is one the helpers
// document; the length is the bytes' length and the linear part lies
// between head and end; set header offsets lie inside the data area; the
// program's data pointers are those of the packet after every
// traffic-control form; a clone's bytes stay as they were; nothing leaks.
#include "fuzz.h"
#include "net/core/skb_env.h"

#include <net/filter_skb.h>
#include <zelvo/errno.h>
#include <zelvo/ethertype.h>
#include <zelvo/unaligned.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	skb_test_boot();
	return 0;
}

namespace {

using bytes = std::vector<u8>;

struct op {
	u8 kind;
	u32 a[4];
};

inline u64 P(const void *p) { return (u64)(unsigned long)p; }

bool allowed(s64 r)
{
	switch (r) {
	case 0: case 1: case -EINVAL: case -EFAULT: case -ENOMEM: case -ENOTSUPP: case -EALREADY: case -EACCES:
	case -EOPNOTSUPP:
		return true;
	default:
		// The level query and the checksum update answer with values of their own.
		return r > 0 && r <= 0xffffffffLL;
	}
}

void check_shape(const struct sk_buff *skb)
{
	fuzz_check(skb->head <= skb->data && skb->data <= skb->tail && skb->tail <= skb->end);
	fuzz_check(skb->len >= skb->data_len);
	fuzz_check((unsigned long)(skb->tail - skb->data) == skb->len - skb->data_len, "linear %u", skb->len);
	fuzz_check(skb_test_flat(skb).size() == skb->len);
	unsigned int area = (unsigned int)(skb->end - skb->head);
	if (skb->mac_header != SKB_HEADER_UNSET)
		fuzz_check(skb->mac_header <= area, "mac %u", skb->mac_header);
	fuzz_check(skb->network_header <= area, "net %u", skb->network_header);
	if (skb->transport_header != SKB_HEADER_UNSET)
		fuzz_check(skb->transport_header <= area, "transport %u", skb->transport_header);
}

bool pointers_fresh(const struct sk_buff *skb)
{
	return bpf_skb_cb(skb)->data_end == skb->data + skb_headlen(skb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 5)
		return 0;
	u8 set = data[3], n = data[4] % 12;
	size_t pos = 5;
	std::vector<op> ops;
	for (u8 i = 0; i < n && pos + 17 <= size; i++) {
		op o;
		o.kind = data[pos];
		for (int j = 0; j < 4; j++)
			o.a[j] = get_unaligned_be32(data + pos + 1 + 4 * j);
		ops.push_back(o);
		pos += 17;
	}
	fuzz::Bytes frame(data + pos, size - pos);
	if (frame.len < 14 || frame.len > 2000)
		return 0;
	skb_test_layout layout = skb_test_layout_of((unsigned int)frame.len, data[0], data[1], data[2]);
	// The classifier holds the link-layer header linear.
	if (layout.linear < 14)
		layout = skb_test_layout_of((unsigned int)frame.len, 0, 0, 0);

	struct sk_buff *skb = skb_test_build_bytes(layout, frame.data());
	fuzz_check(skb);
	u16 type = get_unaligned_be16(frame.data() + 12);
	skb->protocol = cpu_to_be16(type);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, 14);
	skb->mac_len = 14;
	unsigned int ip = type == ETHERTYPE_IPV6 ? 40 : 20;
	if (frame.len >= 14 + ip)
		skb_set_transport_header(skb, (int)(14 + ip));
	static const u8 summed[4] = {CSUM_NONE, CSUM_UNNECESSARY, CSUM_COMPLETE, CSUM_PARTIAL};
	skb->ip_summed = summed[(set >> 1) & 3];
	if (skb->ip_summed == CSUM_COMPLETE)
		skb->csum = __csum_partial(frame.data(), (int)frame.len, 0);
	if (skb->ip_summed == CSUM_PARTIAL) {
		skb->csum_start = (u16)(skb_headroom(skb) + 14);
		skb->csum_offset = 6;
	}
	if (set & 8) {
		skb_shinfo(skb)->gso_size = (u16)(600 + data[2]);
		skb_shinfo(skb)->gso_type = (set & 16) ? SKB_GSO_UDP_L4 : SKB_GSO_TCPV4;
	}
	skb->tc_at_ingress = (set >> 5) & 1;
	struct sk_buff *clone = (set & 1) ? skb_clone(skb, GFP_ATOMIC) : nullptr;
	const bytes clone_view = skb_test_flat(skb);
	static u8 buf[528];

	for (const op &o : ops) {
		u64 skbp = P(skb), a0 = o.a[0], a1 = o.a[1], a2 = o.a[2], a3 = o.a[3];
		u32 len = o.a[1] % 257;
		u64 r = 0;
		bool tc_form = true;
		switch (o.kind % 20) {
		case 0:
			r = bpf_skb_load_bytes(skbp, a0 % 4096, P(buf), len, 0);
			tc_form = false;
			break;
		case 1:
			r = bpf_skb_load_bytes_relative(skbp, a0 % 4096, P(buf), len, a2 % 3);
			tc_form = false;
			break;
		case 2:
			memset(buf, (u8)a2, len);
			r = bpf_skb_store_bytes(skbp, a0 % 4096, P(buf), len, a3 % 5);
			tc_form = r != (u64)-EINVAL;
			break;
		case 3:
			r = bpf_skb_pull_data(skbp, a0 % 4096, 0, 0, 0);
			break;
		case 4:
			r = bpf_l3_csum_replace(skbp, a0 % 4096, a1, a2, a3 % 18);
			tc_form = r == 0 || (a3 % 18 <= 15 && !(a0 & 1));
			break;
		case 5:
			r = bpf_l4_csum_replace(skbp, a0 % 4096, a1 & 0xffff, a2, a3 & 0x1ff);
			tc_form = r == 0 || (!(a3 & 0x100) && !(a0 & 1));
			break;
		case 6:
			r = bpf_csum_update(skbp, a0, 0, 0, 0);
			tc_form = false;
			break;
		case 7:
			r = bpf_csum_level(skbp, a0 % 5, 0, 0, 0);
			tc_form = false;
			break;
		case 8:
			r = bpf_skb_change_head(skbp, a0 % 300, a1 % 4 == 0 ? 0 : 1, 0, 0);
			break;
		case 9:
			r = bpf_skb_change_tail(skbp, a0 % 3000, a1 % 4 == 0 ? 0 : 1, 0, 0);
			break;
		case 10:
		case 11: {
			s32 d = (s32)(a0 % 300) - 150;
			u64 flags = (u64)(a2 & 0x1ff) | ((u64)(a3 & 0xff) << 56);
			r = bpf_skb_adjust_room(skbp, (u64)(s64)d, a1 % 3, flags, 0);
			// Refusals of the arguments come before anything is touched.
			tc_form = r == 0 || (r != (u64)-EINVAL && r != (u64)-EFAULT && r != (u64)-ENOTSUPP);
			break;
		}
		case 12:
			r = bpf_skb_change_proto(skbp, (a0 & 1) ? cpu_to_be16(ETHERTYPE_IPV6) : cpu_to_be16(ETHERTYPE_IPV4),
						 a1 % 4 == 0 ? 0 : 1, 0, 0);
			break;
		case 13:
			r = bpf_skb_change_type(skbp, a0 % 6, 0, 0, 0);
			tc_form = false;
			break;
		case 14:
			r = bpf_skb_vlan_push(skbp, (a0 & 1) ? cpu_to_be16(ETHERTYPE_8021AD) : (u16)a0, a1 & 0xffff, 0, 0);
			break;
		case 15:
			r = bpf_skb_vlan_pop(skbp, 0, 0, 0, 0);
			break;
		case 16:
			r = bpf_skb_ecn_set_ce(skbp, 0, 0, 0, 0);
			tc_form = false;
			break;
		case 17:
			r = bpf_set_hash(skbp, a0, 0, 0, 0);
			tc_form = false;
			break;
		case 18:
			r = bpf_skb_set_tstamp(skbp, a0, a1 % 3, 0, 0);
			tc_form = false;
			break;
		default:
			r = bpf_csum_diff(P(buf), (a0 % 132) * 4, P(buf), (a1 % 132) * 4, a2);
			tc_form = false;
			if ((s64)r < 0)
				fuzz_check((s64)r == -EINVAL);
			else
				fuzz_check(r <= 0xffffffffu);
			break;
		}
		if (o.kind % 20 < 19)
			fuzz_check(allowed((s64)r), "helper %u gave %lld", o.kind % 20, (long long)(s64)r);
		check_shape(skb);
		if (tc_form)
			fuzz_check(pointers_fresh(skb), "helper %u left stale data pointers", o.kind % 20);
		if (clone)
			fuzz_check(skb_test_flat(clone) == clone_view, "a clone's bytes changed");
	}
	if (clone)
		kfree_skb(clone);
	kfree_skb(skb);
	return 0;
}
