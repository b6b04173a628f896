// Software segmentation: segments by copy with their payload sums, by page
// reference with scatter-gather, partial segmentation, list members as
// segments, the fragment limit, the socket's write charge, and splitting a
// chain of whole packets.
#include "ktest.h"
#include "skb_env.h"
#include "skb_fixture.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <net/gso.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <zelvo/err.h>
#include <zelvo/ratelimit.h>
#include <zelvo/inet.h>

namespace {

class skb_segment_test : public skb_leak_checked {};

constexpr unsigned int HDR = 54; // Ethernet, IPv4 and TCP headers
constexpr unsigned int TYPE_TCPV4 = 0x1; // the kind a "tx-tcp-segmentation" device cuts itself
constexpr netdev_features_t SG = NETDEV_FEAT_TX_SG, CSUM = NETDEV_FEAT_TX_CSUM_IPV4;

std::vector<u8> header_bytes()
{
	std::vector<u8> h(HDR);
	for (unsigned int i = 0; i < HDR; i++)
		h[i] = (u8)(0xa0 + i);
	h[12] = 0x08;
	h[13] = 0x00;
	return h;
}

// Puts the headers in front of what the layout holds after them and leaves data at the payload.
void make_tcp(struct sk_buff *skb, unsigned int mss, unsigned int type = TYPE_TCPV4)
{
	std::vector<u8> h = header_bytes();
	memcpy(skb->data, h.data(), HDR);
	skb->protocol = cpu_to_be16(ETHERTYPE_IPV4);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HDR_LEN);
	skb_set_transport_header(skb, ETH_HDR_LEN + 20);
	skb_update_mac_len(skb);
	skb_segment_cb_of(skb)->mac_offset = skb->mac_header;
	skb_shinfo(skb)->gso_size = (u16)mss;
	skb_shinfo(skb)->gso_type = type;
	skb_pull(skb, HDR);
}

// A buffer of the headers and payload bytes laid out as given (the linear part counts the headers).
struct sk_buff *tcp_buffer(skb_test_layout l, unsigned int mss)
{
	struct sk_buff *skb = skb_test_build(l, 1);
	make_tcp(skb, mss);
	return skb;
}

std::vector<u8> payload_of(const struct sk_buff *skb, unsigned int skip)
{
	std::vector<u8> all = skb_test_flat(skb);
	return std::vector<u8>(all.begin() + skip, all.end());
}

std::vector<struct sk_buff *> segments(struct sk_buff *segs)
{
	std::vector<struct sk_buff *> v;
	for (; segs; segs = segs->next)
		v.push_back(segs);
	return v;
}

// Each segment starts with the headers; the payloads concatenate to the original.
void expect_cut(const std::vector<struct sk_buff *> &segs, const std::vector<u8> &payload,
		const std::vector<unsigned int> &lengths)
{
	std::vector<u8> joined, h = header_bytes();
	std::vector<unsigned int> got;
	for (auto *s : segs) {
		std::vector<u8> flat = skb_test_flat(s);
		EXPECT_EQ(std::vector<u8>(flat.begin(), flat.begin() + HDR), h);
		EXPECT_EQ(s->data, skb_mac_header(s)) << "data at the MAC header";
		EXPECT_EQ(s->mac_len, ETH_HDR_LEN);
		joined.insert(joined.end(), flat.begin() + HDR, flat.end());
		got.push_back(s->len - HDR);
	}
	EXPECT_EQ(got, lengths);
	EXPECT_EQ(joined, payload);
}

// A page-fragment-headed member of len linear bytes, as receive offload chains them.
struct sk_buff *frag_member(unsigned int len, u8 first)
{
	unsigned int size = skb_align(len + 64) + SKB_SHINFO_SIZE;
	struct sk_buff *m = build_skb(__netdev_alloc_frag_align(size, ~0u), size);
	skb_reserve(m, 64);
	std::vector<u8> b = skb_test_pattern(len, first);
	skb_put_data(m, b.data(), len);
	return m;
}

// A member of n fragments of len bytes and no linear part.
struct sk_buff *paged(unsigned int n, unsigned int len)
{
	skb_test_layout l;
	l.frags.assign(n, len);
	return skb_test_build(l, 0x33);
}

void add_member(struct sk_buff *skb, struct sk_buff *m)
{
	struct sk_buff **link = &skb_shinfo(skb)->frag_list;
	while (*link)
		link = &(*link)->next;
	*link = m;
	skb->len += m->len;
	skb->data_len += m->len;
	skb->truesize += m->truesize;
}

} // namespace

TEST_F(skb_segment_test, copied_segments_carry_their_payload_sums)
{
	skb_test_layout l;
	l.linear = HDR + 1000;
	l.frags = {1500, 1500};
	l.frag_offset = 3;
	struct sk_buff *skb = tcp_buffer(l, 1448);
	std::vector<u8> payload = payload_of(skb, 0);
	ASSERT_EQ(payload.size(), 4000u);

	struct sk_buff *segs = skb_segment(skb, 0);
	ASSERT_FALSE(IS_ERR(segs));
	auto v = segments(segs);
	ASSERT_EQ(v.size(), 3u);
	EXPECT_EQ(segs->prev, v.back());
	expect_cut(v, payload, {1448, 1448, 1104});
	unsigned int at = 0;
	for (auto *s : v) {
		EXPECT_FALSE(skb_is_nonlinear(s));
		EXPECT_EQ(s->ip_summed, CSUM_NONE);
		unsigned int n = s->len - HDR;
		EXPECT_EQ(skb_test_folded(skb_segment_cb_of(s)->csum),
			  skb_test_folded(__csum_partial(payload.data() + at, (int)n, 0)));
		EXPECT_EQ(skb_segment_cb_of(s)->csum_start, skb_headroom(s) + HDR);
		EXPECT_EQ(s->network_header - s->mac_header, ETH_HDR_LEN);
		EXPECT_EQ(skb_shinfo(s)->gso_size, 0) << "no partial segments";
		at += n;
	}
	kfree_skb_list(segs);
	kfree_skb(skb);
}

TEST_F(skb_segment_test, scatter_gather_segments_reference_the_pages)
{
	skb_test_layout l;
	l.linear = HDR;
	l.frags = {3000, 1000};
	struct sk_buff *skb = tcp_buffer(l, 1448);
	std::vector<u8> payload = payload_of(skb, 0);
	struct page *p0 = skb_shinfo(skb)->frags[0].page, *p1 = skb_shinfo(skb)->frags[1].page;

	// With the device's checksum: no payload byte is copied or summed.
	struct sk_buff *segs = skb_segment(skb, SG | CSUM);
	ASSERT_FALSE(IS_ERR(segs));
	auto v = segments(segs);
	expect_cut(v, payload, {1448, 1448, 1104});
	for (auto *s : v)
		EXPECT_EQ(skb_headlen(s), HDR) << "only the headers are linear";
	EXPECT_EQ(page_ref_count(p0), 4) << "the head's and three segments'";
	EXPECT_EQ(page_ref_count(p1), 2);
	ASSERT_EQ(skb_shinfo(v[2])->nr_frags, 2);
	EXPECT_EQ(skb_shinfo(v[2])->frags[0].offset, 2896u);
	kfree_skb_list(segs);
	EXPECT_EQ(page_ref_count(p0), 1);

	// Without it the segments still share the pages and carry the sums. (Segmentation left data at the MAC header.)
	skb_pull(skb, HDR);
	segs = skb_segment(skb, SG);
	ASSERT_FALSE(IS_ERR(segs));
	v = segments(segs);
	expect_cut(v, payload, {1448, 1448, 1104});
	EXPECT_EQ(page_ref_count(p0), 4);
	EXPECT_EQ(skb_test_folded(skb_segment_cb_of(v[1])->csum),
		  skb_test_folded(__csum_partial(payload.data() + 1448, 1448, 0)));
	kfree_skb_list(segs);
	kfree_skb(skb);
}

TEST_F(skb_segment_test, partial_segmentation_cuts_multiples_of_mss)
{
	struct {
		unsigned int payload, mss;
		std::vector<unsigned int> lengths;
		std::vector<unsigned int> segs, sizes;
	} cases[] = {
		{10000, 1000, {10000}, {10}, {1000}},
		// 9 whole segments in the first, the rest in a second of 2 segments.
		{10500, 1000, {10000, 500}, {10, 10}, {1000, 0}},
		{20500, 1000, {20000, 500}, {20, 20}, {1000, 0}},
		{70000, 1000, {65000, 5000}, {65, 5}, {1000, 1000}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.payload);
		skb_test_layout l;
		l.linear = HDR;
		for (unsigned int left = c.payload; left;) {
			unsigned int n = std::min(left, 16384u);
			l.frags.push_back(n);
			left -= n;
		}
		struct sk_buff *skb = tcp_buffer(l, c.mss);
		skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
		std::vector<u8> payload = payload_of(skb, 0);
		struct sk_buff *segs = skb_segment(skb, SG | CSUM | NETDEV_FEAT_TX_GSO_PARTIAL);
		ASSERT_FALSE(IS_ERR(segs));
		auto v = segments(segs);
		expect_cut(v, payload, c.lengths);
		std::vector<unsigned int> gsegs, sizes;
		for (auto *s : v) {
			gsegs.push_back(skb_shinfo(s)->gso_segs);
			sizes.push_back(skb_shinfo(s)->gso_size);
			EXPECT_EQ(skb_shinfo(s)->gso_type, TYPE_TCPV4 | SKB_GSO_PARTIAL) << "dodgy no more";
			EXPECT_EQ(skb_segment_cb_of(s)->data_offset, (int)(skb_headroom(s) + HDR));
		}
		EXPECT_EQ(gsegs, c.segs);
		EXPECT_EQ(sizes, c.sizes);
		kfree_skb_list(segs);
		kfree_skb(skb);
	}
}

TEST_F(skb_segment_test, list_members_become_segments)
{
	// The head's own share and each member are one segment long: the members are reused.
	skb_test_layout l;
	l.linear = HDR + 1000;
	struct sk_buff *skb = tcp_buffer(l, 1000);
	struct sk_buff *m[3];
	for (unsigned int i = 0; i < 3; i++) {
		m[i] = frag_member(i < 2 ? 1000 : 700, (u8)(i * 50));
		add_member(skb, m[i]);
	}
	std::vector<u8> payload = payload_of(skb, 0);
	netdev_features_t features = SG | CSUM | ((netdev_features_t)TYPE_TCPV4 << NETDEV_FEAT_GSO_SHIFT);
	struct sk_buff *segs = skb_segment(skb, features);
	ASSERT_FALSE(IS_ERR(segs));
	auto v = segments(segs);
	expect_cut(v, payload, {1000, 1000, 1000, 700});
	for (unsigned int i = 0; i < 3; i++)
		EXPECT_EQ(refcount_read(&m[i]->users), 1) << "a clone, not the member itself";
	kfree_skb_list(segs);
	kfree_skb(skb);

	// Cutting at the members' boundaries, with and without scatter-gather.
	for (netdev_features_t f : {SG | CSUM, (netdev_features_t)0}) {
		SCOPED_TRACE(f);
		l.linear = HDR;
		skb = tcp_buffer(l, SKB_GSO_BY_FRAGS);
		add_member(skb, frag_member(300, 1));
		add_member(skb, paged(2, 250));
		add_member(skb, frag_member(77, 9));
		payload = payload_of(skb, 0);
		segs = skb_segment(skb, f);
		ASSERT_FALSE(IS_ERR(segs));
		expect_cut(segments(segs), payload, {300, 500, 77});
		kfree_skb_list(segs);
		kfree_skb(skb);
	}

	// Copied past a member, the cut never takes that member for a later segment of its linear length.
	l.linear = HDR + 1000;
	skb_test_layout a, b;
	a.linear = 400;
	a.frags = {600};
	b.linear = 400;
	l.members = {a, b};
	skb = tcp_buffer(l, 1000);
	payload = payload_of(skb, 0);
	segs = skb_segment(skb, 0);
	ASSERT_FALSE(IS_ERR(segs));
	expect_cut(segments(segs), payload, {1000, 1000, 400});
	kfree_skb_list(segs);
	kfree_skb(skb);
}

TEST_F(skb_segment_test, an_eighteenth_fragment_is_refused)
{
	net_ratelimit_state.begin = 0;
	net_ratelimit_state.printed = net_ratelimit_state.missed = 0;
	// The second segment would need 16 of the head's fragments and two of the member's.
	skb_test_layout l;
	l.linear = HDR;
	l.frags = {1000};
	l.frags.insert(l.frags.end(), 16, 10);
	skb_test_layout member;
	member.frags = {10, 10, 500};
	l.members = {member};
	struct sk_buff *skb = tcp_buffer(l, 1000);

	KlogCapture log;
	struct sk_buff *segs = skb_segment(skb, SG | CSUM);
	ASSERT_TRUE(IS_ERR(segs));
	EXPECT_EQ(PTR_ERR(segs), -EINVAL);
	EXPECT_TRUE(log.contains("skbuff: skb_segment: too many frags: 1224 1000")) << log.joined();
	for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		EXPECT_EQ(page_ref_count(skb_shinfo(skb)->frags[i].page), 1) << "the built segment went";
	kfree_skb(skb);
}

TEST_F(skb_segment_test, the_write_charge_goes_with_the_last_segment)
{
	// A sock with the default callbacks, holding its own write unit.
	struct sock sk = {};
	sk.skc_net = &init_net;
	sock_init_data(nullptr, &sk);
	refcount_set(&sk.sk_wmem_alloc, 1);
	skb_test_layout l;
	l.linear = HDR + 3000;
	struct sk_buff *skb = tcp_buffer(l, 1000);
	skb_set_owner_w(skb, &sk);
	unsigned int charge = skb->truesize;
	ASSERT_EQ(refcount_read(&sk.sk_wmem_alloc), (int)charge + 1);

	struct sk_buff *segs = skb_segment(skb, 0);
	ASSERT_FALSE(IS_ERR(segs));
	auto v = segments(segs);
	ASSERT_EQ(v.size(), 3u);
	EXPECT_EQ(v[2]->sk, &sk);
	EXPECT_EQ(v[2]->truesize, charge);
	EXPECT_EQ(skb->sk, nullptr);
	EXPECT_EQ(skb->destructor, nullptr);
	consume_skb(skb);
	consume_skb(v[0]);
	consume_skb(v[1]);
	EXPECT_EQ(refcount_read(&sk.sk_wmem_alloc), (int)charge + 1) << "still in flight";
	consume_skb(v[2]);
	EXPECT_EQ(refcount_read(&sk.sk_wmem_alloc), 1);
}

TEST_F(skb_segment_test, a_chain_of_packets_splits_back)
{
	// The head and three members, each a whole packet with headers of its own.
	skb_test_layout l;
	l.linear = HDR + 100;
	struct sk_buff *skb = skb_test_build(l, 1);
	make_tcp(skb, 100, SKB_GSO_FRAGLIST);
	unsigned int head_len = skb->len;
	std::vector<struct sk_buff *> members;
	for (unsigned int i = 0; i < 3; i++) {
		skb_test_layout ml;
		ml.linear = HDR + 60;
		ml.frags = {40};
		struct sk_buff *m = skb_test_build(ml, (u8)(0x10 * i));
		make_tcp(m, 0, 0);
		memset(skb_mac_header(m), 0x77, ETH_HDR_LEN);
		members.push_back(m);
		add_member(skb, m);
	}
	unsigned int truesize = skb->truesize;

	// Each packet from its MAC header on: the head's MAC header goes in front of every member.
	struct sk_buff *res = skb_segment_list(skb, SG, ETH_HDR_LEN);
	ASSERT_EQ(res, skb);
	EXPECT_EQ(refcount_read(&skb->users), 2) << "an extra reference on the head";
	EXPECT_EQ(skb->len, head_len + HDR);
	EXPECT_EQ(skb->data, skb_mac_header(skb));
	EXPECT_EQ(skb_shinfo(skb)->frag_list, nullptr);
	EXPECT_EQ(skb_shinfo(skb)->gso_size, 0);
	EXPECT_EQ(skb_shinfo(skb)->gso_type, 0u);
	auto v = segments(skb);
	ASSERT_EQ(v.size(), 4u);
	EXPECT_EQ(skb->prev, v[3]);
	std::vector<u8> h = header_bytes();
	unsigned int member_truesize = 0;
	for (unsigned int i = 0; i < 3; i++) {
		struct sk_buff *s = v[i + 1];
		EXPECT_EQ(s, members[i]);
		member_truesize += s->truesize;
		EXPECT_EQ(s->len, HDR + 100);
		EXPECT_EQ(s->data, skb_mac_header(s));
		EXPECT_EQ(s->network_header - s->mac_header, ETH_HDR_LEN);
		std::vector<u8> flat = skb_test_flat(s);
		EXPECT_EQ(std::vector<u8>(flat.begin(), flat.begin() + HDR), h);
		EXPECT_EQ(skb_shinfo(s)->nr_frags, 1) << "the device takes fragments";
	}
	EXPECT_EQ(skb->truesize, truesize - member_truesize);
	kfree_skb(skb);
	kfree_skb_list(skb);

	// Without scatter-gather the members are made linear.
	skb = skb_test_build(l, 1);
	make_tcp(skb, 100, SKB_GSO_FRAGLIST);
	skb_test_layout ml;
	ml.linear = HDR + 10;
	ml.frags = {40};
	struct sk_buff *m = skb_test_build(ml, 3);
	make_tcp(m, 0, 0);
	add_member(skb, m);
	res = skb_segment_list(skb, 0, ETH_HDR_LEN);
	ASSERT_EQ(res, skb);
	EXPECT_FALSE(skb_is_nonlinear(m));
	EXPECT_EQ(m->len, HDR + 50);
	kfree_skb(skb);
	kfree_skb_list(skb);
}

TEST_F(skb_segment_test, network_protocol_behind_vlan_tags)
{
	ktest_expect_warning("net/core/gso.cpp:");
	struct {
		const char *name;
		unsigned int tags, mac_len, frame_len;
		u16 want;
		int depth;
	} cases[] = {
		{"untagged", 0, 14, 60, ETHERTYPE_IPV4, 14},
		{"one tag, counted in the MAC length", 1, 18, 60, ETHERTYPE_IPV4, 18},
		{"one tag, no MAC length", 1, 0, 60, ETHERTYPE_IPV4, 18},
		{"seven tags", 7, 0, 60, ETHERTYPE_IPV4, 42},
		{"an eighth tag", 8, 0, 60, 0, -1},
		{"a truncated tag", 1, 0, 16, 0, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<u8> frame(c.frame_len, 0x11);
		unsigned int at = 12;
		for (unsigned int t = 0; t < c.tags && at + 4 <= frame.size(); t++, at += 4) {
			frame[at] = 0x81;
			frame[at + 1] = 0x00;
			if (at + 6 <= frame.size()) {
				frame[at + 4] = 0x88;
				frame[at + 5] = 0xa8;
			}
		}
		if (at + 2 <= frame.size()) {
			frame[at] = 0x08;
			frame[at + 1] = 0x00;
		}
		skb_test_layout l;
		l.linear = 14;
		l.frags = {c.frame_len - 14};
		struct sk_buff *skb = skb_test_build_bytes(l, frame.data());
		skb->protocol = c.tags ? cpu_to_be16(ETHERTYPE_8021Q) : cpu_to_be16(ETHERTYPE_IPV4);
		skb->mac_len = (u16)c.mac_len;
		int depth = -1;
		EXPECT_EQ(be16_to_cpu(skb_network_protocol(skb, &depth)), c.want);
		EXPECT_EQ(depth, c.depth);
		if (c.want)
			EXPECT_GE(skb_headlen(skb), (unsigned int)c.depth) << "the tags made linear";
		kfree_skb(skb);
	}

	// A MAC length too short for the tag it claims is a warning, and no protocol.
	skb_test_layout l;
	l.linear = 60;
	struct sk_buff *skb = skb_test_build(l);
	skb->protocol = cpu_to_be16(ETHERTYPE_8021AD);
	skb->mac_len = 2;
	EXPECT_EQ(skb_network_protocol(skb, nullptr), 0);
	kfree_skb(skb);

	// Segmentation refuses a packet whose protocol it cannot find: tags all through its headers.
	l.linear = HDR + 100;
	skb = tcp_buffer(l, 50);
	skb->protocol = cpu_to_be16(ETHERTYPE_8021Q);
	skb->mac_len = 0;
	for (u8 *p = skb->data - HDR + 12; p < skb->data; p += 2)
		p[0] = 0x81, p[1] = 0x00;
	struct sk_buff *segs = skb_segment(skb, SG | CSUM);
	EXPECT_EQ(PTR_ERR(segs), -EINVAL);
	kfree_skb(skb);
}
