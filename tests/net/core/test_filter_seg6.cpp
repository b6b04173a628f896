// Segment-routing helpers of SRv6 local programs on received IPv6 packets
// with routing headers of one to three segments and TLVs, the state set as
// the End.BPF behaviour sets it; and the segment-routing push through the
// behaviours and the input programs' encapsulation helper. Route lookups
// are scripted: each one is recorded and answers with a forwarding route.
#include "ktest.h"
#include "net/ipv6/seg6_env.h"

#include <net/filter_fwd.h>
#include <net/gso.h>
#include <uapi/bpf_ctx.h>
#include <zelvo/checksum.h>

namespace {

// Filled by the two wrapped lookup functions below. Tests also use the count: an empty list proves
// that a refused action stopped before it asked for a route.
struct lookup_seen {
	struct in6_addr daddr;
	u32 table; // 0: the input lookup
	// Read from the flow only by the input lookup's wrapper. The table lookup's wrapper stores
	// false whatever the flow says.
	bool own_nexthop;
};
std::vector<lookup_seen> lookups;
struct dst_ops fwd_ops;
struct rt6_info fwd_rt;
struct fib6_table table100;

// The result of the hold is discarded, so callers get the same static route whether or not a
// reference was taken.
struct rt6_info *answer()
{
	(void)dst_hold_live(&fwd_rt.dst);
	return &fwd_rt;
}

} // namespace

// The linker's wrap option sends calls of the mangled symbol here. The name encodes the parameter
// types, so a changed signature of the wrapped function needs a new name here too; extern "C"
// keeps the compiler from mangling it a second time.
extern "C" struct rt6_info *__wrap__Z22ip6_route_input_lookupP13net_namespaceP10net_deviceP6flowi6PK7sk_buffi(
	struct net_namespace *, struct net_device *, struct flowi6 *fl6, const struct sk_buff *, int)
{
	lookups.push_back({fl6->daddr, 0, (fl6->common.flags & FLOW_FLAG_OWN_NEXTHOP) != 0});
	return answer();
}
extern "C" struct rt6_info *__wrap__Z13ip6_pol_routeP13net_namespaceP10fib6_tableiP6flowi6PK7sk_buffi(
	struct net_namespace *, struct fib6_table *t, int, struct flowi6 *fl6, const struct sk_buff *, int)
{
	// 1 stands for a table other than table100, not for the id that was asked for.
	lookups.push_back({fl6->daddr, t == &table100 ? 100u : 1u, false});
	return answer();
}
extern "C" struct fib6_table *__real__Z14fib6_get_tableP13net_namespacej(struct net_namespace *, u32);
extern "C" struct fib6_table *__wrap__Z14fib6_get_tableP13net_namespacej(struct net_namespace *net, u32 id)
{
	// Only id 100 is replaced; other ids still reach the real function.
	return id == 100 ? &table100 : __real__Z14fib6_get_tableP13net_namespacej(net, id);
}

namespace {

inline u64 P(const void *p) { return (u64)(unsigned long)p; }

// S1 is the destination that received() writes into the IPv6 header, so headers built for it put
// S1 at the index of the active segment.
const char *SRC = "2001:db8::1", *S0 = "2001:db8::10", *S1 = "2001:db8::11", *S2 = "2001:db8::12";
const std::string PAYLOAD = "payload!";

struct filter_seg6 : seg6_env {
	struct dst_entry sid = {};
	struct dst_ops sid_ops = {};
	std::vector<struct sk_buff *> skbs;
	// The state belongs to the CPU and outlives a test, which is why both SetUp and TearDown clear
	// it.
	struct seg6_bpf_srh_state *st = seg6_bpf_state_this_cpu();

	void SetUp() override
	{
		seg6_env::SetUp();
		lookups.clear();
		// The route is static and shared by the tests; zeroing it wipes the ops and device too, so
		// they are set again afterwards.
		fwd_rt = {};
		fwd_ops = {};
		fwd_rt.dst.ops = &fwd_ops;
		fwd_rt.dst.dev = b;
		sid.dev = lo;
		sid.ops = &sid_ops;
		*st = {};
	}
	void TearDown() override
	{
		// Packets are freed before the base class tears down the environment they were built in.
		for (auto *skb : skbs)
			kfree_skb(skb);
		skbs.clear();
		*st = {};
		seg6_env::TearDown();
	}
	// A received packet to the active segment, its header recorded as End.BPF records it.
	struct sk_buff *received(const std::string &srh, const std::string &payload = PAYLOAD)
	{
		// The next header is 43 (routing) with a segment header and 59 (none) without. The payload
		// length counts the routing header and the payload, but not the fixed 40 bytes.
		std::string bytes = seg6_ip6(SRC, S1, srh.empty() ? 59 : 43, srh.size() + payload.size()) + srh + payload;
		struct sk_buff *skb = seg6_packet(bytes, a);
		// No reference is taken: the entry is a member of the fixture and must outlive the packet.
		skb_dst_set_noref(skb, &sid);
		skbs.push_back(skb);
		// Without a header the state is left as it is, so a test that builds a second packet has
		// to clear it first.
		if (!srh.empty()) {
			st->srh = (struct seg6_srh *)(skb->data + 40);
			// The field counts 8-byte units after the first 8 bytes. Two segments and an 8-byte
			// TLV give 5, so hdrlen is 40 and the whole header 48 bytes.
			st->hdrlen = (u16)(st->srh->hdrlen << 3);
			st->valid = true;
		}
		return skb;
	}
	// Two segments and an 8-byte TLV: the header spans packet bytes 40 to 88.
	struct sk_buff *two_segments() { return received(seg6_make_srh({S0, S1}, 1, 59, std::string("\x04\x06\0\0\0\0\0\0", 8))); }

	int store(struct sk_buff *skb, u32 off, const void *from, u32 len)
	{
		// Helpers return errors as negative numbers in a u64; the casts bring the sign back.
		return (int)(s64)bpf_lwt_seg6_store_bytes(P(skb), off, P(from), len, 0);
	}
	int adjust(struct sk_buff *skb, u32 off, s32 diff)
	{
		// Widening through s64 keeps the sign: -9 must arrive as a 64-bit -9, not as 4294967287.
		return (int)(s64)bpf_lwt_seg6_adjust_srh(P(skb), off, (u64)(s64)diff, 0, 0);
	}
	int action(struct sk_buff *skb, u32 act, const void *param, u32 len)
	{
		return (int)(s64)bpf_lwt_seg6_action(P(skb), act, P(param), len, 0);
	}
	static u16 payload_len(const struct sk_buff *skb) { return ntohs(ipv6_hdr(skb)->payload_len); }
	static bool pointers_fresh(const struct sk_buff *skb)
	{
		// A helper that moves the head must refresh the end pointer, or the program would go on
		// reading the old buffer.
		return bpf_skb_cb(skb)->data_end == skb->data + skb_headlen(skb);
	}
	// The state's header is the packet's routing header, wholly inside the packet.
	void expect_state_inside(const struct sk_buff *skb)
	{
		// The assertion returns from this function on null, before the pointer is used below.
		ASSERT_TRUE(st->srh);
		EXPECT_EQ((u8 *)st->srh, skb->data + 40);
		// hdrlen leaves out the first 8 bytes, so they are added back to find the end.
		EXPECT_LE((u8 *)st->srh + 8 + st->hdrlen, skb_tail_pointer(skb));
	}
};

std::string addr(const char *s)
{
	struct in6_addr a = kfib6_addr(s);
	return seg6_bytes(&a, 16);
}

} // namespace

TEST_F(filter_seg6, without_a_header_only_the_pushes_work)
{
	struct sk_buff *skb = received("");
	u8 byte = 0;
	u32 table = 100;
	std::string nh = addr(S2);

	// With no recorded header the byte helpers answer -EINVAL and the behaviours -EBADMSG.
	EXPECT_EQ(store(skb, 45, &byte, 1), -EINVAL);
	EXPECT_EQ(adjust(skb, 48, 8), -EINVAL);
	EXPECT_EQ(action(skb, SEG6L_END_X, nh.data(), 16), -EBADMSG);
	EXPECT_EQ(action(skb, SEG6L_END_T, &table, 4), -EBADMSG);
	EXPECT_EQ(action(skb, SEG6L_END_DT6, &table, 4), -EBADMSG);
	EXPECT_TRUE(lookups.empty());

	std::string policy = seg6_make_srh({"::", S2}, 1);
	EXPECT_EQ(action(skb, SEG6L_END_B6, policy.data(), (u32)policy.size()), 0);
	EXPECT_EQ(skb_network_header(skb)[6], 43) << "inserted inline";
	expect_state_inside(skb);
	EXPECT_TRUE(st->valid);
	// Two segments make a 40-byte header, so hdrlen is 32.
	EXPECT_EQ(st->hdrlen, policy.size() - 8);

	*st = {};
	struct sk_buff *other = received("");
	EXPECT_EQ(action(other, SEG6L_END_B6_ENCAPS, policy.data() + 0, 0), -EINVAL) << "an empty header";
	std::string encap = seg6_make_srh({S0, S2}, 1);
	EXPECT_EQ(action(other, SEG6L_END_B6_ENCAPS, encap.data(), (u32)encap.size()), 0);
	// Byte 40 is the next-header field of the pushed routing header; 41 means that an IPv6 packet
	// follows.
	EXPECT_EQ(skb_network_header(other)[40], 41) << "an outer header around the old packet";
	// One lookup for each of the two pushes that succeeded; the refused empty header added none.
	EXPECT_EQ(lookups.size(), 2u);
}

TEST_F(filter_seg6, store_bytes_reaches_only_flags_tag_and_tlvs)
{
	// Offsets count from the IPv6 header: the routing header starts at 40, the first segment at
	// 48, the last at 64, the TLV at 80, and the header ends at 88.
	struct row {
		const char *what;
		u32 off, len;
		int err;
		bool stays_valid;
	} rows[] = {
		{"the last entry index", 44, 1, -EFAULT, true},
		{"the flags", 45, 1, 0, true},
		{"the tag", 46, 2, 0, true},
		{"the tag and the first segment", 46, 4, -EFAULT, true},
		{"the first segment", 48, 4, -EFAULT, true},
		{"the second half of the first segment", 56, 8, -EFAULT, true},
		{"the first half of the last segment", 64, 8, -EFAULT, true},
		{"the last 8 bytes of the last segment", 72, 8, 0, false},
		{"the TLV area", 80, 8, 0, false},
		{"one byte past the header", 80, 9, -EFAULT, true},
	};
	for (const row &r : rows) {
		// A new packet for each row also sets valid back to true.
		struct sk_buff *skb = two_segments();
		std::string before = seg6_net_bytes(skb);
		u8 from[16];
		memset(from, 0xab, sizeof(from));
		EXPECT_EQ(store(skb, r.off, from, r.len), r.err) << r.what;
		EXPECT_EQ(st->valid, r.stays_valid) << r.what;
		std::string want = before;
		if (!r.err)
			memset(&want[r.off], 0xab, r.len);
		// The whole packet is compared, so a refused write that changed bytes before failing would
		// show.
		EXPECT_EQ(seg6_net_bytes(skb), want) << r.what;
		expect_state_inside(skb);
	}
}

TEST_F(filter_seg6, store_bytes_follows_a_moved_head)
{
	struct sk_buff *skb = two_segments();
	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	__be16 tag = htons(0xab);

	// The clone shares the head: the write unshares it and the state follows.
	ASSERT_EQ(store(skb, 46, &tag, 2), 0);
	expect_state_inside(skb);
	EXPECT_EQ(st->srh->tag, tag);
	EXPECT_TRUE(pointers_fresh(skb));
	EXPECT_EQ(((struct seg6_srh *)(clone->data + 40))->tag, 0) << "the clone keeps its bytes";
	// The clone is not in skbs, so TearDown would not free it.
	kfree_skb(clone);
}

TEST_F(filter_seg6, adjust_grows_and_shrinks_the_tlv_area)
{
	std::string nh = addr(S2);
	struct sk_buff *skb = two_segments();

	// The adjust form starts after the segment list.
	EXPECT_EQ(adjust(skb, 72, 8), -EFAULT);
	EXPECT_EQ(adjust(skb, 89, 8), -EFAULT) << "past the header end";
	// Only 8 bytes lie between offset 80 and the header's end at 88; taking 9 would cut into the
	// payload.
	EXPECT_EQ(adjust(skb, 80, -9), -EFAULT) << "a shrink past the header end";
	EXPECT_TRUE(st->valid);

	// 88 is the header's end itself, the last offset accepted, so this appends.
	ASSERT_EQ(adjust(skb, 88, 8), 0);
	EXPECT_EQ(payload_len(skb), skb->len - 40);
	EXPECT_EQ(st->hdrlen, 48);
	// The new bytes are unchecked, and the cleared flag makes the next behaviour check the header
	// before it uses it.
	EXPECT_FALSE(st->valid);
	EXPECT_TRUE(pointers_fresh(skb));
	expect_state_inside(skb);
	EXPECT_EQ(seg6_net_bytes(skb).substr(88, 8), std::string(8, '\0')) << "zero bytes inserted at the offset";
	EXPECT_EQ(seg6_net_bytes(skb).substr(96), PAYLOAD);
	// A pad TLV fills the new bytes; the next behaviour checks the header again and fixes its length.
	u8 pad[8] = {4, 6};
	ASSERT_EQ(store(skb, 88, pad, 8), 0);
	ASSERT_EQ(action(skb, SEG6L_END_X, nh.data(), 16), 0);
	EXPECT_TRUE(st->valid);
	// 48 bytes after the first 8 are 6 units.
	EXPECT_EQ(st->srh->hdrlen, 6);
	ASSERT_EQ(lookups.size(), 1u);
	EXPECT_EQ(seg6_bytes(&lookups[0].daddr, 16), nh);
	EXPECT_TRUE(lookups[0].own_nexthop);

	// Back down by the TLV: the packet is the one received.
	ASSERT_EQ(adjust(skb, 80, -16), 0);
	// 48 - 16 leaves the 32 bytes of the two segments.
	EXPECT_EQ(st->hdrlen, 32);
	EXPECT_EQ(payload_len(skb), skb->len - 40);
	EXPECT_EQ(seg6_net_bytes(skb).substr(80), PAYLOAD);
}

TEST_F(filter_seg6, a_length_off_the_eight_byte_grid_fails_the_next_behaviour)
{
	std::string nh = addr(S2);
	struct sk_buff *skb = two_segments();

	// hdrlen becomes 44, which the header's field cannot express: 44 >> 3 is 5, or 40 bytes.
	ASSERT_EQ(adjust(skb, 88, 4), 0);
	EXPECT_EQ(action(skb, SEG6L_END_X, nh.data(), 16), -EBADMSG);
	// A binding SID checks the header it has before pushing another.
	std::string policy = seg6_make_srh({"::", S2}, 1);
	std::string before = seg6_net_bytes(skb);
	EXPECT_EQ(action(skb, SEG6L_END_B6, policy.data(), (u32)policy.size()), -EBADMSG);
	EXPECT_EQ(action(skb, SEG6L_END_B6_ENCAPS, policy.data(), (u32)policy.size()), -EBADMSG);
	EXPECT_EQ(seg6_net_bytes(skb), before);
	EXPECT_TRUE(lookups.empty());
}

TEST_F(filter_seg6, behaviour_parameters)
{
	std::string nh = addr(S2);
	u32 table = 100;
	// The header is valid, so the refusals below come from the parameters alone.
	struct sk_buff *skb = received(seg6_make_srh({S0, S1, S2}, 1));

	EXPECT_EQ(action(skb, SEG6L_END_X, nh.data(), 4), -EINVAL);
	EXPECT_EQ(action(skb, SEG6L_END_T, &table, 16), -EINVAL);
	EXPECT_EQ(action(skb, SEG6L_END_DT6, &table, 2), -EINVAL);
	// 4 and 8 are action numbers that the helper does not accept.
	EXPECT_EQ(action(skb, 4, &table, 4), -EINVAL);
	EXPECT_EQ(action(skb, 8, &table, 4), -EINVAL);
	EXPECT_TRUE(lookups.empty());
	ASSERT_EQ(action(skb, SEG6L_END_T, &table, 4), 0);
	ASSERT_EQ(lookups.size(), 1u);
	EXPECT_EQ(lookups[0].table, 100u);
	EXPECT_FALSE(lookups[0].own_nexthop);
}

TEST_F(filter_seg6, decapsulation_leaves_the_inner_packet_at_the_data)
{
	std::string inner = seg6_ip6(SRC, "2001:db8::99", 59, PAYLOAD.size()) + PAYLOAD;
	std::string srh = seg6_make_srh({S0}, 0, 41);
	struct sk_buff *skb = received(srh, inner);
	u32 table = 100;

	skb->encapsulation = 1;
	skb->ip_summed = CSUM_COMPLETE;
	// The sum covers the outer headers too, so decapsulation has to subtract them.
	skb->csum = __csum_partial(skb->data, skb->len, 0);
	ASSERT_EQ(action(skb, SEG6L_END_DT6, &table, 4), 0);
	EXPECT_EQ(std::string((const char *)skb->data, skb->len), inner);
	EXPECT_EQ(skb_network_header(skb), skb->data);
	EXPECT_EQ(skb_transport_header(skb), skb->data);
	EXPECT_EQ(skb->encapsulation, 0);
	// Both sides are folded because equal checksums can have different 32-bit partial sums.
	EXPECT_EQ(csum_fold(skb->csum), csum_fold(__csum_partial(skb->data, skb->len, 0))) << "the outer bytes left the sum";
	EXPECT_TRUE(pointers_fresh(skb));
	EXPECT_EQ(st->srh, nullptr) << "the inner packet has no routing header";
	ASSERT_EQ(lookups.size(), 1u);
	EXPECT_EQ(lookups[0].table, 100u);

	// No inner IPv6 header to find.
	struct sk_buff *plain = two_segments();
	// The routing header of this packet names 59 as its next header, not 41.
	EXPECT_EQ(action(plain, SEG6L_END_DT6, &table, 4), -EBADMSG);
}

TEST_F(filter_seg6, encapsulation_adds_an_outer_header)
{
	struct sk_buff *skb = two_segments();
	std::string old = seg6_net_bytes(skb);
	std::string policy = seg6_make_srh({S0, S2}, 1);

	ASSERT_EQ(action(skb, SEG6L_END_B6_ENCAPS, policy.data(), (u32)policy.size()), 0);
	std::string now = seg6_net_bytes(skb);
	EXPECT_EQ(now[6], 43);
	EXPECT_EQ(now[40], 41) << "the inner protocol";
	// The old packet follows 40 bytes of IPv6 header and 40 of routing header, so it starts at
	// byte 80.
	EXPECT_EQ(now.substr(40 + policy.size()), old);
	EXPECT_TRUE(skb->encapsulation);
	EXPECT_EQ(skb_inner_network_header(skb), skb_network_header(skb) + 40 + policy.size());
	EXPECT_EQ(skb_transport_header(skb), skb->data + 40);
	EXPECT_TRUE(pointers_fresh(skb));
	expect_state_inside(skb);
	EXPECT_TRUE(st->valid);
	EXPECT_EQ(st->hdrlen, policy.size() - 8);
}

TEST_F(filter_seg6, push_refusals)
{
	std::string good = seg6_make_srh({"::", S2}, 1);
	std::string bad_type = good;
	// Byte 2 is the routing type, which is 4 for segment routing.
	bad_type[2] = 2;
	std::string bad_len = good;
	// Byte 1 is the length: 2 claims 24 bytes where 40 are passed.
	bad_len[1] = 2;

	struct sk_buff *skb = received("");
	// Cleared so that the later check of fresh pointers can pass only if the push set them.
	bpf_skb_cb(skb)->data_end = nullptr;
	EXPECT_EQ(bpf_push_seg6_encap(skb, BPF_LWT_ENCAP_SEG6_INLINE, bad_type.data(), (u32)bad_type.size()), -EINVAL);
	EXPECT_EQ(bpf_push_seg6_encap(skb, BPF_LWT_ENCAP_SEG6_INLINE, bad_len.data(), (u32)bad_len.size()), -EINVAL);
	// 7 bytes are fewer than the fixed part of the header.
	EXPECT_EQ(bpf_push_seg6_encap(skb, BPF_LWT_ENCAP_SEG6_INLINE, good.data(), 7), -EINVAL);
	EXPECT_EQ(bpf_push_seg6_encap(skb, 2, good.data(), (u32)good.size()), -EINVAL);
	EXPECT_EQ((s64)bpf_lwt_in_push_encap(P(skb), 2, P(good.data()), good.size(), 0), -EINVAL);
	EXPECT_EQ((s64)bpf_lwt_in_push_encap(P(skb), 1ULL << 32 | 2, P(good.data()), good.size(), 0), -EINVAL);

	// An insertion that fails still leaves the program fresh pointers.
	skb_dst_drop(skb);
	EXPECT_EQ(bpf_push_seg6_encap(skb, BPF_LWT_ENCAP_SEG6_INLINE, good.data(), (u32)good.size()), -EINVAL);
	EXPECT_TRUE(pointers_fresh(skb));

	struct sk_buff *v4 = received("");
	// The header passes its own checks; the packet's protocol is what gets it refused.
	v4->protocol = htons(ETHERTYPE_IPV4);
	EXPECT_EQ(bpf_push_seg6_encap(v4, BPF_LWT_ENCAP_SEG6_INLINE, good.data(), (u32)good.size()), -EBADMSG);
	EXPECT_TRUE(lookups.empty());

	// The input variant pushes through the same path; the upper half of the type is ignored.
	struct sk_buff *ok = received("");
	EXPECT_EQ((s64)bpf_lwt_in_push_encap(P(ok), 1ULL << 32 | BPF_LWT_ENCAP_SEG6_INLINE, P(good.data()), good.size(), 0), 0);
	EXPECT_EQ(skb_network_header(ok)[6], 43);
	EXPECT_EQ(skb_transport_header(ok), ok->data + 40);
	EXPECT_EQ(lookups.size(), 1u);
}
