// IPv6 services for netfilter and the bridge: routing a changed packet again,
// re-routing a packet given back by a queue handler, the published
// operations record, and the decisions of bridged-packet fragmentation. The
// fragment builders are stood in for by recording builders here, so that
// what br_ip6_fragment decides (drop, which path, which sizes, time stamps,
// errors) is seen on its own.
#include <vector>
#include <cstring>

#include "support/kroute6.h"
#include <net/dst.h>
#include <net/ipv6.h>
#include <net/ipv6_frag.h>
#include <net/ipv6_startup.h>
#include <net/ipv6_stats.h>
#include <net/ip.h>
#include <net/netfilter_ipv6.h>
#include <net/nf_queue.h>
#include <net/nf_route.h>
#include <zelvo/br_private.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/netfilter.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <uapi/rtnetlink.h>

namespace {

struct builder_log {
	int fraglist_inits = 0, prepares = 0, frag_inits = 0;
	unsigned int mtu = 0, hlen = 0;
	int hroom = -1;
	__be32 frag_id = 0;
	u8 nexthdr = 0;
} builders;

} // namespace

// Recording builders in place of the IPv6 output path's: the fragment list is
// handed out member by member, and the copying walk cuts mtu-byte pieces.
int ip6_fraglist_init(struct sk_buff *skb, unsigned int hlen, u8 *, u8 nexthdr, __be32 frag_id,
		      struct ip6_fraglist_iter *iter)
{
	builders.fraglist_inits++;
	builders.hlen = hlen;
	builders.frag_id = frag_id;
	builders.nexthdr = nexthdr;
	memset(iter, 0, sizeof(*iter));
	iter->tmp_hdr = (struct ipv6_header *)kmalloc(hlen, GFP_ATOMIC);
	iter->frag = skb_shinfo(skb)->frag_list;
	skb_shinfo(skb)->frag_list = nullptr;
	// The head becomes the first fragment on its own.
	skb->len -= skb->data_len;
	skb->data_len = 0;
	iter->hlen = hlen;
	iter->frag_id = frag_id;
	iter->nexthdr = nexthdr;
	return 0;
}
void ip6_fraglist_prepare(struct sk_buff *, struct ip6_fraglist_iter *) { builders.prepares++; }
void ip6_frag_init(struct sk_buff *skb, unsigned int hlen, unsigned int mtu, unsigned short needed_tailroom,
		   int hdr_room, u8 *prevhdr, u8 nexthdr, __be32 frag_id, struct ip6_frag_state *state)
{
	builders.frag_inits++;
	builders.mtu = mtu;
	builders.hlen = hlen;
	builders.hroom = hdr_room;
	builders.frag_id = frag_id;
	builders.nexthdr = nexthdr;
	memset(state, 0, sizeof(*state));
	state->prevhdr = prevhdr;
	state->hlen = hlen;
	state->mtu = mtu;
	state->left = skb->len - hlen;
	state->ptr = (int)hlen;
	state->hroom = hdr_room;
	state->troom = needed_tailroom;
}
struct sk_buff *ip6_frag_next(struct sk_buff *skb, struct ip6_frag_state *state)
{
	unsigned int len = state->left < state->mtu ? state->left : state->mtu;
	struct sk_buff *frag = alloc_skb(state->hlen + 8 + len, GFP_ATOMIC);
	if (!frag)
		return (struct sk_buff *)ERR_PTR(-ENOMEM);
	u8 *p = (u8 *)skb_put(frag, state->hlen + 8 + len);
	memcpy(p, skb->data, state->hlen);
	EXPECT_EQ(skb_copy_bits(skb, state->ptr, p + state->hlen + 8, (int)len), 0);
	state->ptr += (int)len;
	state->left -= len;
	return frag;
}

namespace {

struct sent_fragment {
	unsigned int len;
	s64 tstamp;
	bool mono;
};
std::vector<sent_fragment> sent;
int fail_at = -1; // the output's error on this fragment (0-based), -1 never

int capture(struct net_namespace *, struct sock *, const struct nf_bridge_frag_data *, struct sk_buff *skb)
{
	int n = (int)sent.size();
	sent.push_back({skb->len, skb->tstamp, (bool)skb->mono_delivery_time});
	kfree_skb(skb);
	return n == fail_at ? -ENOBUFS : 0;
}

struct ip6_netfilter : kroute6_env {
	struct ipv6_devconf all = {};

	void SetUp() override
	{
		kroute6_env::SetUp();
		open_devices();
		net->ipv6.devconf_all = &all;
		sent.clear();
		fail_at = -1;
		builders = {};
	}
	void TearDown() override
	{
		net->ipv6.devconf_all = nullptr;
		kroute6_env::TearDown();
	}

	// An IPv6 packet of len bytes (fixed header included) from src to dst, next header 17.
	struct sk_buff *packet(unsigned int len, const char *dst = "2001:db8:1::9", const char *src = "2001:db8::1")
	{
		struct sk_buff *skb = alloc_skb(len + 128, GFP_KERNEL);
		skb_reserve(skb, 96);
		skb_reset_network_header(skb);
		u8 *p = (u8 *)skb_put(skb, len);
		memset(p, 0x5a, len);
		memset(p, 0, 40);
		p[0] = 0x60;
		p[4] = (u8)((len - 40) >> 8);
		p[5] = (u8)(len - 40);
		p[6] = 17;
		p[7] = 64;
		struct in6_addr s = kfib6_addr(src), d = kfib6_addr(dst);
		memcpy(p + 8, &s, 16);
		memcpy(p + 24, &d, 16);
		skb->protocol = htons(0x86DD);
		skb->dev = a;
		return skb;
	}
	// The output route of daddr, with a reference.
	struct dst_entry *route_to(const char *daddr)
	{
		struct flowi6 fl6 = {};
		fl6.daddr = kfib6_addr(daddr);
		return &ip6_route_output_flags(net, nullptr, &fl6, 0)->dst;
	}
};

TEST_F(ip6_netfilter, route_me_harder_routes_by_the_current_header)
{
	ASSERT_EQ(add_route(request("2001:db8:1::", 64, a)), 0);
	ASSERT_EQ(add_route(request("2001:db8:2::", 64, b)), 0);
	struct sk_buff *skb = packet(100, "2001:db8:2::7");
	skb_dst_set(skb, route_to("2001:db8:2::7"));
	ASSERT_EQ(skb_dst(skb)->dev, b);
	// A hook rewrote the destination: the packet now leaves by a.
	struct in6_addr d = kfib6_addr("2001:db8:1::9");
	memcpy(&ipv6_hdr(skb)->daddr, &d, 16);
	EXPECT_EQ(ip6_route_me_harder(net, nullptr, skb), 0);
	ASSERT_TRUE(skb_dst(skb));
	EXPECT_EQ(skb_dst(skb)->dev, a);
	EXPECT_EQ(skb_dst(skb)->error, 0);
	kfree_skb(skb);
}

TEST_F(ip6_netfilter, a_route_lookup_keeps_to_the_flows_device_only_when_strict)
{
	ASSERT_EQ(add_route(request("2001:db8:1::", 64, a)), 0);
	// With a source given, the lookup adds no device rule of its own.
	struct flowi fl = {};
	fl.u.ip6.daddr = kfib6_addr("2001:db8:1::9");
	fl.u.ip6.saddr = kfib6_addr("2001:db8::1");
	fl.u.ip6.common.oif = b->ifindex;
	struct dst_entry *dst = nullptr;
	ASSERT_EQ(__nf_ip6_route(net, &dst, &fl, false), 0);
	ASSERT_TRUE(dst);
	EXPECT_EQ(dst->dev, a) << "not strict: the flow's device is only a preference";
	dst_release(dst);
	dst = nullptr;
	EXPECT_EQ(__nf_ip6_route(net, &dst, &fl, true), -ENETUNREACH) << "strict: only b may carry it";
	EXPECT_EQ(dst, nullptr);
}

TEST_F(ip6_netfilter, failed_lookup_counts_no_route_and_returns_its_error)
{
	ASSERT_EQ(add_route(request("2001:db8:1::", 64, a)), 0);
	struct sk_buff *skb = packet(100, "2001:db8:1::9");
	struct dst_entry *old = route_to("2001:db8:1::9");
	skb_dst_set(skb, old);
	struct in6_addr far = kfib6_addr("2001:db9::1");
	memcpy(&ipv6_hdr(skb)->daddr, &far, 16);
	u64 before = ip6_stats_read(net, ipv6_mib::OutNoRoutes);
	EXPECT_EQ(ip6_route_me_harder(net, nullptr, skb), -ENETUNREACH);
	EXPECT_EQ(ip6_stats_read(net, ipv6_mib::OutNoRoutes), before + 1) << "Ip6OutNoRoutes";
	EXPECT_EQ(skb_dst(skb), old) << "the packet keeps its route on failure";
	kfree_skb(skb);
}

// A queue entry for skb as the queueing code saves it at hook.
struct queued {
	struct nf_queue_entry entry = {};
	struct nf_queue_route_key6 key = {};
};
void save_route_key(queued &q, struct sk_buff *skb, struct net_namespace *net, unsigned int hook)
{
	q.entry.skb = skb;
	q.entry.state.hook = (u8)hook;
	q.entry.state.pf = NFPROTO_IPV6;
	q.entry.state.net = net;
	memcpy(&q.key.daddr, &ipv6_hdr(skb)->daddr, 16);
	memcpy(&q.key.saddr, &ipv6_hdr(skb)->saddr, 16);
	q.key.mark = skb->mark;
}
static_assert(offsetof(queued, key) == sizeof(struct nf_queue_entry), "the key follows the entry");

TEST_F(ip6_netfilter, reinjected_packet_is_rerouted_only_when_changed_at_local_out)
{
	ASSERT_EQ(add_route(request("2001:db8:1::", 64, a)), 0);
	ASSERT_EQ(add_route(request("2001:db8:2::", 64, b)), 0);
	ASSERT_EQ(ipv6_nf_ops_publish(), 0);
	struct {
		const char *name;
		unsigned int hook;
		bool change_mark;
		bool rerouted;
	} cases[] = {
		{"unchanged at local-out keeps its route", NF_INET_LOCAL_OUT, false, false},
		{"mark changed at local-out routes again", NF_INET_LOCAL_OUT, true, true},
		{"mark changed at post-routing is left alone", NF_INET_POST_ROUTING, true, false},
	};
	for (const auto &c : cases) {
		// The packet carries a route that no longer matches its header, to see whether it is replaced.
		struct sk_buff *skb = packet(100, "2001:db8:1::9");
		struct dst_entry *stale = route_to("2001:db8:2::1");
		skb_dst_set(skb, stale);
		queued q;
		save_route_key(q, skb, net, c.hook);
		if (c.change_mark)
			skb->mark = 7;
		EXPECT_EQ(nf_reroute(skb, &q.entry), 0) << c.name;
		EXPECT_EQ(skb_dst(skb) != stale, c.rerouted) << c.name;
		if (c.rerouted)
			EXPECT_EQ(skb_dst(skb)->dev, a) << c.name;
		kfree_skb(skb);
	}
	ipv6_nf_ops_withdraw();
	EXPECT_EQ(nf_ipv6_ops, nullptr);
}

TEST_F(ip6_netfilter, published_record_holds_input_route_fragment_and_reroute)
{
	ASSERT_EQ(ipv6_nf_ops_publish(), 0);
	ASSERT_TRUE(nf_ipv6_ops);
	EXPECT_EQ(nf_ipv6_ops->route_input, &ipv6_route_input);
	EXPECT_EQ(nf_ipv6_ops->fragment, &ip6_fragment);
	EXPECT_EQ(nf_ipv6_ops->reroute, &ipv6_nf_reroute);
	ipv6_nf_ops_withdraw();
	EXPECT_EQ(nf_ipv6_ops, nullptr);
}

/* ---- Bridged-packet fragmentation ---- */

constexpr s64 STAMP = 123456789;

struct br_frag : ip6_netfilter {
	struct nf_bridge_frag_data data = {};

	struct sk_buff *bridged(unsigned int len, unsigned int frag_size)
	{
		struct sk_buff *skb = packet(len);
		memset(skb->cb, 0, sizeof(skb->cb));
		BR_INPUT_SKB_CB(skb)->max_frag_size = (u16)frag_size;
		skb->tstamp = STAMP;
		skb->mono_delivery_time = 1;
		return skb;
	}
	// A packet of a 40 + 100-byte head and members of the given sizes on its fragment list.
	struct sk_buff *with_members(std::vector<unsigned int> sizes, unsigned int frag_size, unsigned int headroom = 96)
	{
		struct sk_buff *skb = bridged(140, frag_size);
		struct sk_buff **tail = &skb_shinfo(skb)->frag_list;
		for (unsigned int n : sizes) {
			struct sk_buff *m = alloc_skb(n + headroom, GFP_KERNEL);
			skb_reserve(m, (int)headroom);
			memset(skb_put(m, n), 0x33, n);
			*tail = m;
			tail = &m->next;
			skb->len += n;
			skb->data_len += n;
			skb->truesize += m->truesize;
		}
		return skb;
	}
	int run(struct sk_buff *skb) { return br_ip6_fragment(net, nullptr, skb, &data, capture); }
};

TEST_F(br_frag, sizes_outside_1280_to_mtu_drop_the_packet)
{
	a->mtu = 1500;
	for (unsigned int size : {1279u, 1501u, 0u}) {
		sent.clear();
		EXPECT_EQ(run(bridged(3000, size)), 0) << size;
		EXPECT_TRUE(sent.empty()) << size << ": dropped, not fragmented";
		EXPECT_EQ(builders.frag_inits + builders.fraglist_inits, 0) << size;
	}
}

TEST_F(br_frag, copying_path_cuts_to_the_size_and_restores_time_stamps)
{
	a->mtu = 1500;
	for (unsigned int size : {1280u, 1500u}) {
		sent.clear();
		builders = {};
		struct sk_buff *skb = bridged(3000, size);
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = skb->network_header + 40;
		skb->csum_offset = 6;
		EXPECT_EQ(run(skb), 0);
		unsigned int per = size - 48;
		EXPECT_EQ(builders.frag_inits, 1);
		EXPECT_EQ(builders.mtu, per) << "payload per fragment: size - (unfragmentable + 8)";
		EXPECT_EQ(builders.hlen, 40u);
		EXPECT_EQ(builders.nexthdr, 17);
		EXPECT_NE(builders.frag_id, 0u);
		EXPECT_EQ(builders.hroom, (int)LL_RESERVED_SPACE(a));
		ASSERT_EQ(sent.size(), (size_t)DIV_ROUND_UP(2960u, per)) << size;
		for (const sent_fragment &f : sent) {
			EXPECT_EQ(f.tstamp, STAMP);
			EXPECT_TRUE(f.mono);
		}
	}
}

TEST_F(br_frag, fragment_list_is_sent_in_place_when_every_member_fits)
{
	a->mtu = 1500;
	struct sk_buff *skb = with_members({1232, 1232, 500}, 1280);
	EXPECT_EQ(run(skb), 0);
	EXPECT_EQ(builders.fraglist_inits, 1);
	EXPECT_EQ(builders.frag_inits, 0);
	EXPECT_EQ(builders.prepares, 3);
	ASSERT_EQ(sent.size(), 4u);
	const unsigned int lens[] = {140, 1232, 1232, 500};
	for (size_t i = 0; i < 4; i++) {
		EXPECT_EQ(sent[i].len, lens[i]) << i;
		EXPECT_EQ(sent[i].tstamp, STAMP) << i;
	}
}

TEST_F(br_frag, fragment_list_members_decide_drop_or_copy)
{
	a->mtu = 1500;
	{
		SCOPED_TRACE("a member longer than a fragment's payload drops");
		EXPECT_EQ(run(with_members({1232, 1233}, 1280)), 0);
		EXPECT_TRUE(sent.empty());
		EXPECT_EQ(builders.fraglist_inits + builders.frag_inits, 0);
	}
	{
		SCOPED_TRACE("a shared member is copied instead");
		builders = {};
		struct sk_buff *skb = with_members({1000, 1000}, 1280);
		struct sk_buff *m = skb_get(skb_shinfo(skb)->frag_list);
		EXPECT_EQ(run(skb), 0);
		EXPECT_EQ(builders.fraglist_inits, 0);
		EXPECT_EQ(builders.frag_inits, 1);
		EXPECT_EQ(sent.size(), 2u) << "100 + 2000 bytes at 1232 a fragment";
		kfree_skb(m);
	}
	{
		SCOPED_TRACE("a member without headroom for the headers is copied instead");
		builders = {};
		sent.clear();
		EXPECT_EQ(run(with_members({1000}, 1280, 16)), 0);
		EXPECT_EQ(builders.fraglist_inits, 0);
		EXPECT_EQ(builders.frag_inits, 1);
		EXPECT_EQ(sent.size(), 1u);
	}
}

TEST_F(br_frag, output_errors)
{
	a->mtu = 1500;
	// In place: the first error is returned and the rest of the list freed.
	fail_at = 1;
	EXPECT_EQ(run(with_members({1000, 1000, 1000}, 1280)), -ENOBUFS);
	EXPECT_EQ(sent.size(), 2u);
	// Copying: an error drops the packet and reports nothing.
	sent.clear();
	fail_at = 0;
	EXPECT_EQ(run(bridged(3000, 1280)), 0);
	EXPECT_EQ(sent.size(), 1u);
}

} // namespace
