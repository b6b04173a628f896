// The segment-routing helpers of SRv6 local programs on random received
// packets: an IPv6 header, a routing header of one to three segments with
// a TLV area, and an inner IPv6 packet or plain payload, the state set as
// the End.BPF behaviour sets it; then random stores, adjustments and
// behaviours (the next-hop lookup is scripted: it answers 0).
//
// Input: a set-up byte (bits 0-1 segments - 1, bits 2-3 TLV units of 8
// bytes, bit 4 an inner IPv6 packet, bit 5 a cloned head), a segments-left
// byte, the segment and TLV bytes, then records of an operation byte
// (0 store, 1 adjust, 2 behaviour), an offset byte counted from the
// routing header, a length or difference byte, a behaviour byte and a
// length-prefixed parameter.
//
// Invariants: no access outside the packet or the parameter (the
// sanitizer's); after every call the state's header lies inside the
// packet's linear data, and the IPv6 payload length at the data matches
// the packet.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/filter_fwd.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/seg6.h>
#include <zelvo/ethertype.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

extern "C" int __wrap__Z19seg6_lookup_nexthopP7sk_buffP8in6_addrj(struct sk_buff *, struct in6_addr *, u32)
{
	return 0;
}

namespace {

struct dst_ops ops;
struct dst_entry sid;

struct reader {
	const uint8_t *p;
	size_t n;
	bool take(size_t k, const uint8_t **out)
	{
		if (n < k)
			return false;
		*out = p;
		p += k, n -= k;
		return true;
	}
	int byte()
	{
		const uint8_t *b;
		return take(1, &b) ? *b : -1;
	}
};

void put_ip6(u8 *h, u8 nexthdr, size_t payload, u8 last)
{
	memset(h, 0, 40);
	h[0] = 0x60;
	h[4] = (u8)(payload >> 8), h[5] = (u8)payload;
	h[6] = nexthdr;
	h[7] = 64;
	h[8] = 0x20, h[9] = 0x01, h[23] = 1;
	h[24] = 0x20, h[25] = 0x01, h[39] = last;
}

void check_state(const struct sk_buff *skb)
{
	const struct seg6_bpf_srh_state *st = seg6_bpf_state_this_cpu();
	if (st->srh) {
		const u8 *h = (const u8 *)st->srh;
		fuzz_check(h >= skb->data && h + 8 <= skb_tail_pointer(skb), "header outside the packet");
		fuzz_check(h + 8 + st->hdrlen <= skb_tail_pointer(skb), "header length %u past the packet", st->hdrlen);
	}
	// Bytewise: an odd adjustment leaves the headers unaligned until the next one.
	if (skb->len >= 40 && skb_network_header(skb) == skb->data) {
		unsigned int plen = (unsigned int)skb->data[4] << 8 | skb->data[5];
		fuzz_check(plen == skb->len - 40, "payload length %u for %u bytes", plen, skb->len);
	}
}

bool expected(s64 err)
{
	return err == 0 || err == -EINVAL || err == -EFAULT || err == -EBADMSG || err == -ENOMEM;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	krtnl_boot();
	ktest_skb_boot();
	sid.ops = &ops;
	sid.dev = init_net.loopback;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 2048)
		return 0;
	fuzz::NoLeaks no_leaks;
	reader in{data, size};
	int setup = in.byte(), left = in.byte();
	unsigned int segs = 1 + (setup & 3), tlv = 8 * ((setup >> 2) & 3);
	bool inner = setup & 0x10;
	const uint8_t *body;
	if (!in.take(16 * segs + tlv, &body))
		return 0;

	// The outer header, the routing header, then an inner packet or payload.
	unsigned int srh_len = 8 + 16 * segs + tlv, rest = inner ? 48 : 8;
	std::vector<u8> pkt(40 + srh_len + rest);
	u8 *srh = &pkt[40];
	put_ip6(pkt.data(), 43, srh_len + rest, 1);
	srh[0] = inner ? 41 : 59;
	srh[1] = (u8)(srh_len / 8 - 1);
	srh[2] = 4;
	srh[3] = (u8)left;
	srh[4] = (u8)(segs - 1);
	memcpy(srh + 8, body, 16 * segs + tlv);
	if (inner)
		put_ip6(srh + srh_len, 59, 8, 2);

	struct sk_buff *skb = alloc_skb((unsigned int)pkt.size() + 128, GFP_KERNEL);
	skb_reserve(skb, 64);
	skb_put_data(skb, pkt.data(), (unsigned int)pkt.size());
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 40);
	skb->protocol = htons(ETHERTYPE_IPV6);
	skb->dev = init_net.loopback;
	skb_dst_set_noref(skb, &sid);
	struct sk_buff *clone = (setup & 0x20) ? skb_clone(skb, GFP_KERNEL) : nullptr;

	struct seg6_bpf_srh_state *st = seg6_bpf_state_this_cpu();
	st->srh = (struct seg6_srh *)(skb->data + 40);
	st->hdrlen = (u16)(srh_len - 8);
	st->valid = true;

	for (int op; (op = in.byte()) >= 0;) {
		int off = in.byte(), len = in.byte(), action = in.byte(), plen = in.byte();
		const uint8_t *param;
		if (off < 0 || len < 0 || action < 0 || plen < 0 || !in.take((size_t)plen, &param))
			break;
		fuzz::Bytes arg(param, (size_t)plen);
		u64 skb_arg = (u64)(unsigned long)skb, at = 40 + (u64)off - 8;
		s64 r;
		switch (op % 3) {
		case 0:
			// The source is the parameter: the verifier proves it has len bytes.
			r = (s64)bpf_lwt_seg6_store_bytes(skb_arg, at, (u64)(unsigned long)arg.data(),
							  (u32)min(len, plen), 0);
			break;
		case 1:
			r = (s64)bpf_lwt_seg6_adjust_srh(skb_arg, at, (u64)(s64)(s8)len, 0, 0);
			break;
		default:
			r = (s64)bpf_lwt_seg6_action(skb_arg, (u32)action % 12, (u64)(unsigned long)arg.data(), (u32)plen,
						     0);
			break;
		}
		fuzz_check(expected(r), "operation %d gave %lld", op % 3, (long long)r);
		check_state(skb);
	}
	st->srh = nullptr;
	kfree_skb(clone);
	kfree_skb(skb);
	return 0;
}
