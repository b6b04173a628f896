// Inexact policies: where a selector lands in its bin, node re-labelling
// and merging, the flow lookup's choice between exact and inexact
// candidates, the selector match, threshold rebuilds, and a randomised
// comparison of the lookup with a linear scan.
#include <algorithm>
#include <random>

#include "xfrm_fixture.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/rbtree.h>

namespace {

// The destination comes first here, while xt_flow4() and candidates() take the source first.
// Mixing them up still compiles, as both are plain addresses.
xt_pol sel(__be32 d, u8 pd, __be32 s, u8 ps, u32 prio = 0)
{
	xt_pol p;
	p.daddr = d;
	p.plen_d = pd;
	p.saddr = s;
	p.plen_s = ps;
	p.priority = prio;
	return p;
}

// A null head gives an empty vector, so a missing list and an empty one look the same here. Where
// the difference matters the tests compare the head itself with nullptr.
std::vector<struct xfrm_policy *> list_of(struct hlist_head *h)
{
	std::vector<struct xfrm_policy *> v;
	struct xfrm_policy *p;
	if (!h)
		return v;
	hlist_for_each_entry(p, h, bydst)
		v.push_back(p);
	return v;
}

// Counts the nodes of the given tree alone. The source subtrees hanging off its nodes need a call
// of their own.
unsigned tree_size(const struct rb_root *r)
{
	unsigned n = 0;
	for (struct rb_node *rn = rb_first(r); rn; rn = rb_next(rn))
		n++;
	return n;
}

// Shows what the trees offer before any selector is compared, so the lists may hold policies that
// do not match the two addresses in full. The default direction 1 is outbound, the same as that of
// the plain lookups in these tests.
struct xfrm_policy_candidates candidates(struct net_namespace *net, __be32 s, __be32 d, u8 dir = 1)
{
	struct xfrm_policy_candidates c;
	union xfrm_address sa = {}, da = {};
	sa.a4 = s;
	da.a4 = d;
	struct xfrm_policy_bin *bin = xfrm_policy_bin_lookup(net, 0, 2, dir, 0);
	EXPECT_NE(bin, nullptr);
	EXPECT_TRUE(xfrm_policy_find_candidates(&c, bin, &sa, &da));
	return c;
}

using polv = std::vector<struct xfrm_policy *>;

} // namespace

TEST_F(xfrm_test, selectors_land_in_the_bin_list_their_prefixes_choose)
{
	const __be32 d24 = xt_ip4(10, 1, 1, 0), s24 = xt_ip4(10, 2, 2, 0);
	// The priorities are all 0, so a choice between two matches falls to the rank. For IPv4 a
	// prefix of 16 bits or more gets a tree node and a shorter one counts as wildcard: /15 on both
	// sides lands in the any list, and /8 to /32 in the source list.
	struct xfrm_policy *both = add(sel(d24, 24, s24, 24));
	struct xfrm_policy *src = add(sel(xt_ip4(10, 0, 0, 0), 8, xt_ip4(10, 3, 3, 3), 32));
	struct xfrm_policy *any = add(sel(xt_ip4(10, 0, 0, 0), 15, xt_ip4(10, 0, 0, 0), 15));
	struct xfrm_policy *dst = add(sel(d24, 24, 0, 0));
	// A /16 is fixed; an address of all zeros is wildcard whatever its length.
	struct xfrm_policy *dst16 = add(sel(xt_ip4(10, 7, 0, 0), 16, 0, 32));

	struct xfrm_policy_candidates c = candidates(net, xt_ip4(10, 2, 2, 9), xt_ip4(10, 1, 1, 7));
	EXPECT_EQ(list_of(c.lists[XFRM_CAND_BOTH]), polv{both});
	EXPECT_EQ(list_of(c.lists[XFRM_CAND_DST]), polv{dst});
	EXPECT_EQ(c.lists[XFRM_CAND_SRC], nullptr);
	EXPECT_EQ(list_of(c.lists[XFRM_CAND_ANY]), polv{any});

	c = candidates(net, xt_ip4(10, 3, 3, 3), xt_ip4(10, 7, 1, 1));
	EXPECT_EQ(list_of(c.lists[XFRM_CAND_SRC]), polv{src});
	EXPECT_EQ(list_of(c.lists[XFRM_CAND_DST]), polv{dst16});
	EXPECT_EQ(c.lists[XFRM_CAND_BOTH], nullptr);

	// Each is found by the flow lookup through its own list.
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 2, 2, 9), xt_ip4(10, 1, 1, 7))), both);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 3, 3, 3), xt_ip4(10, 200, 0, 1))), src);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 1, 5, 5), xt_ip4(10, 1, 0, 1))), any);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 9, 0, 1), xt_ip4(10, 1, 1, 1))), dst);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 9, 0, 1), xt_ip4(11, 1, 1, 1))), nullptr);
	// pos ranks the direction's inexact policies in list order.
	EXPECT_EQ(net->xfrm.policy_count[1], 5u);
	u32 i = 0;
	struct xfrm_policy *p;
	hlist_for_each_entry(p, &net->xfrm.inexact[1], inexact_link)
		EXPECT_EQ(p->pos, i++);
}

TEST_F(xfrm_test, a_shorter_prefix_relabels_a_node_and_merges_the_others_it_covers)
{
	struct xfrm_policy *a = add(sel(xt_ip4(10, 1, 1, 0), 24, 0, 0, 5));
	struct xfrm_policy *a2 = add(sel(xt_ip4(10, 1, 1, 0), 24, xt_ip4(10, 9, 0, 0), 16, 1));
	struct xfrm_policy *b = add(sel(xt_ip4(10, 1, 2, 0), 24, 0, 0, 3));
	struct xfrm_policy *b2 = add(sel(xt_ip4(10, 1, 2, 0), 24, xt_ip4(10, 9, 0, 0), 16, 2));
	struct xfrm_policy *far = add(sel(xt_ip4(10, 2, 0, 0), 24, 0, 0, 9));
	struct xfrm_policy_bin *bin = xfrm_policy_bin_lookup(net, 0, 2, 1, 0);
	ASSERT_NE(bin, nullptr);
	EXPECT_EQ(tree_size(&bin->dst_tree), 3u);

	struct xfrm_policy *c = add(sel(xt_ip4(10, 1, 0, 0), 16, 0, 0, 4));
	EXPECT_EQ(tree_size(&bin->dst_tree), 2u);
	struct xfrm_policy_candidates cand = candidates(net, xt_ip4(10, 9, 1, 1), xt_ip4(10, 1, 200, 1));
	EXPECT_EQ(list_of(cand.lists[XFRM_CAND_DST]), (polv{b, c, a}));
	// The subtrees merged too: one source node holding both, by priority.
	EXPECT_EQ(list_of(cand.lists[XFRM_CAND_BOTH]), (polv{a2, b2}));
	struct xfrm_policy_node *n = rb_entry(rb_first(&bin->dst_tree), struct xfrm_policy_node, node);
	EXPECT_EQ(n->prefixlen, 16);
	EXPECT_EQ(n->addr.a4, xt_ip4(10, 1, 0, 0));
	EXPECT_EQ(tree_size(&n->subtree), 1u);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 9, 1, 1), xt_ip4(10, 1, 2, 1))), b2);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 9, 1, 1), xt_ip4(10, 1, 1, 1))), a2);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(1, 1, 1, 1), xt_ip4(10, 1, 2, 1))), b);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(1, 1, 1, 1), xt_ip4(10, 1, 7, 1))), c);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(1, 1, 1, 1), xt_ip4(10, 2, 0, 1))), far);

	// Deleting everything and flushing prunes the nodes and the bin.
	EXPECT_EQ(xfrm_policy_flush(net, 0, true), 0);
	EXPECT_EQ(xfrm_policy_bin_lookup(net, 0, 2, 1, 0), nullptr);
	EXPECT_TRUE(list_empty(&net->xfrm.bins));
}

TEST_F(xfrm_test, merging_keeps_priority_then_rank_order)
{
	// Equal priorities: the re-inserted policies keep their rank among the
	// direction's inexact list.
	struct xfrm_policy *x1 = add(sel(xt_ip4(10, 1, 1, 0), 24, 0, 0, 5));
	struct xfrm_policy *y1 = add(sel(xt_ip4(10, 1, 2, 0), 24, 0, 0, 5));
	struct xfrm_policy *x2 = add(sel(xt_ip4(10, 1, 1, 0), 25, 0, 0, 5));
	struct xfrm_policy *y0 = add(sel(xt_ip4(10, 1, 2, 0), 25, 0, 0, 4));
	struct xfrm_policy *c = add(sel(xt_ip4(10, 1, 0, 0), 16, 0, 0, 5));
	struct xfrm_policy_candidates cand = candidates(net, 0, xt_ip4(10, 1, 0, 1));
	EXPECT_EQ(list_of(cand.lists[XFRM_CAND_DST]), (polv{y0, x1, y1, x2, c}));
}

TEST_F(xfrm_test, the_lookup_prefers_the_smaller_priority_then_the_smaller_rank)
{
	const __be32 s = xt_ip4(10, 2, 2, 2), d = xt_ip4(10, 1, 1, 1);
	struct xfrm_policy *ex = add(sel(d, 32, s, 32, 5));
	struct xfrm_policy *in3 = add(sel(xt_ip4(10, 1, 1, 0), 24, 0, 0, 3));
	EXPECT_EQ(lookup(xt_flow4(s, d)), in3);
	EXPECT_EQ(xfrm_policy_delete(in3, 1), 0);
	EXPECT_EQ(lookup(xt_flow4(s, d)), ex);

	// Equal priority: an inexact candidate wins only with the best's rank (0 here).
	struct xfrm_policy *in5 = add(sel(xt_ip4(10, 1, 1, 0), 24, 0, 0, 5));
	EXPECT_EQ(in5->pos, 0u);
	EXPECT_EQ(lookup(xt_flow4(s, d)), in5);
	// Does not match the flow at all. With priority 1 it goes to the front of the inexact list and
	// pushes in5 to rank 1, and that alone hands the tie to the exact policy.
	struct xfrm_policy *first = add(sel(xt_ip4(10, 5, 0, 0), 16, 0, 0, 1));
	EXPECT_EQ(in5->pos, 1u);
	EXPECT_EQ(lookup(xt_flow4(s, d)), ex);
	// Among inexact lists the first match of each list competes the same way.
	struct xfrm_policy *any5 = add(sel(0, 0, 0, 0, 5));
	EXPECT_EQ(lookup(xt_flow4(s, d)), ex);
	struct xfrm_policy *any4 = add(sel(0, 0, 0, 0, 4));
	EXPECT_EQ(lookup(xt_flow4(s, d)), any4);
	(void)first;
	(void)any5;
	// Another direction, if_id or family finds nothing.
	EXPECT_EQ(lookup(xt_flow4(s, d), XFRM_POLICY_IN), nullptr);
	EXPECT_EQ(lookup(xt_flow4(s, d), XFRM_POLICY_OUT, 2, 1), nullptr);
	EXPECT_EQ(lookup(xt_flow4(s, d), XFRM_POLICY_OUT, 10), nullptr);
}

TEST_F(xfrm_test, an_offload_policy_in_the_exact_bucket_ends_the_search)
{
	const __be32 s = xt_ip4(10, 2, 2, 2), d = xt_ip4(10, 1, 1, 1);
	xt_pol o = sel(d, 32, s, 32, 9);
	o.offload = true;
	struct xfrm_policy *off = add(o);
	// Matches every flow and has the better priority, 1 against 9. It would win over an ordinary
	// exact policy, so the result shows that the inexact lists were not consulted.
	add(sel(0, 0, 0, 0, 1));
	EXPECT_EQ(lookup(xt_flow4(s, d)), off);
}

TEST_F(xfrm_test, marks_compare_reduced_values)
{
	xt_pol m1 = sel(0, 0, 0, 0, 1);
	m1.mark_v = 0x10;
	m1.mark_m = 0xf0;
	xt_pol m2 = sel(0, 0, 0, 0, 0);
	// 0x10 & 0x0f is 0, so this policy matches marks whose low four bits are clear. Mark 0x11
	// fails it (low bits 1) but gives 0x10 under the other's mask 0xf0; 0x20 does the reverse;
	// 0x21 fails both.
	m2.mark_v = 0x10;
	m2.mark_m = 0x0f;
	struct xfrm_policy *p1 = add(m1);
	struct xfrm_policy *p2 = add(m2);
	EXPECT_EQ(p2->mark.v, 0u) << "reduced to v & m";
	EXPECT_EQ(lookup(xt_flow4(1, 2, 0, 0, 0, 0x11)), p1);
	EXPECT_EQ(lookup(xt_flow4(1, 2, 0, 0, 0, 0x20)), p2);
	EXPECT_EQ(lookup(xt_flow4(1, 2, 0, 0, 0, 0x21)), nullptr);
}

TEST_F(xfrm_test, selector_match_reads_the_port_values_of_each_protocol)
{
	// The flow's port union holds the destination port first: 0x00500401 means destination 0x0050,
	// source 0x0401. A GRE key reads the other way round, with the upper half as source and the
	// lower as destination, and for ICMP the first byte, the type, is the source. The port fields
	// here are in host order and converted in the loop.
	struct case_ {
		u8 proto;
		u32 uli; // the flow's port union as bytes in order
		__be16 dport, dmask, sport, smask;
		u8 sel_proto;
		int ifindex, oif;
		bool match;
	};
	const case_ cases[] = {
		{6, 0x00500401, 0x0050, 0xffff, 0x0401, 0xffff, 6, 0, 0, true},
		{6, 0x00500401, 0x0051, 0xffff, 0x0401, 0xffff, 6, 0, 0, false},
		{6, 0x00500401, 0x0050, 0xffff, 0x0402, 0xffff, 0, 0, 0, false},
		{17, 0x00350000, 0x0035, 0xffff, 0, 0, 17, 0, 0, true},
		{6, 0x00350000, 0x0035, 0xffff, 0, 0, 17, 0, 0, false},
		{132, 0x00350007, 0x0030, 0xfff0, 0x0007, 0x000f, 0, 0, 0, true},
		{136, 0x00350007, 0x0035, 0xffff, 0x0007, 0xffff, 0, 0, 0, true},
		// ICMP: type 8, code 0 -> source 8, destination 0.
		{1, 0x08000000, 0x0000, 0xffff, 0x0008, 0xffff, 1, 0, 0, true},
		{1, 0x08000000, 0x0008, 0xffff, 0, 0, 1, 0, 0, false},
		{58, 0x80010000, 0x0001, 0xffff, 0x0080, 0xffff, 0, 0, 0, true},
		// GRE key 0x10002: source 1, destination 2.
		{47, 0x00010002, 0x0002, 0xffff, 0x0001, 0xffff, 47, 0, 0, true},
		{47, 0x00010002, 0x0001, 0xffff, 0x0002, 0xffff, 47, 0, 0, false},
		// Mobility header: source = message type.
		{135, 0x05000000, 0, 0xffff, 0x0005, 0xffff, 0, 0, 0, true},
		// DCCP and others: 0 and 0 whatever the flow says.
		{33, 0x00500401, 0, 0xffff, 0, 0xffff, 0, 0, 0, true},
		{33, 0x00500401, 0x0050, 0xffff, 0, 0, 0, 0, 0, false},
		// Interface.
		{6, 0, 0, 0, 0, 0, 0, 3, 3, true},
		{6, 0, 0, 0, 0, 0, 0, 3, 4, false},
		{6, 0, 0, 0, 0, 0, 0, 0, 4, true},
	};
	for (const auto &k : cases) {
		// Address prefixes are left at length 0 and match anything, so each case turns on
		// protocol, ports and interface alone. A selector protocol, port mask or interface of 0
		// accepts all values, as in the SCTP case: 0x0035 & 0xfff0 = 0x0030 with protocol 0.
		struct xfrm_selector s = {};
		s.family = 2;
		s.dport = cpu_to_be16(k.dport);
		s.dport_mask = cpu_to_be16(k.dmask);
		s.sport = cpu_to_be16(k.sport);
		s.sport_mask = cpu_to_be16(k.smask);
		s.proto = k.sel_proto;
		s.ifindex = k.ifindex;
		struct flowi fl = {};
		fl.u.ip4.flowi4_proto = k.proto;
		fl.u.ip4.flowi4_oif = k.oif;
		__be32 raw = cpu_to_be32(k.uli);
		memcpy(&fl.u.ip4.uli, &raw, 4);
		EXPECT_EQ(xfrm_selector_match(&s, &fl, 2), k.match) << (int)k.proto << " " << std::hex << k.uli;
		// The same ports in an IPv6 flow.
		struct flowi fl6 = {};
		s.family = 10;
		fl6.u.ip6.common.proto = k.proto;
		fl6.u.ip6.common.oif = k.oif;
		// Four bytes are copied starting at the destination port, so they fill the source port
		// behind it as well; the IPv6 flow thus has the same layout as the IPv4 union.
		memcpy(&fl6.u.ip6.dport, &raw, 4);
		EXPECT_EQ(xfrm_selector_match(&s, &fl6, 10), k.match) << "v6 " << (int)k.proto;
	}
	struct xfrm_selector s = {};
	struct flowi fl = {};
	EXPECT_FALSE(xfrm_selector_match(&s, &fl, 0)) << "other families never match";
}

TEST_F(xfrm_test, selector_match_compares_prefixes_bit_by_bit)
{
	struct xfrm_selector s = {};
	s.family = 2;
	s.daddr.a4 = xt_ip4(192, 168, 0, 0);
	s.prefixlen_d = 23;
	s.saddr.a4 = xt_ip4(10, 0, 0, 1);
	s.prefixlen_s = 32;
	EXPECT_TRUE(xfrm_selector_match(&s, &(const struct flowi &)xt_flow4(xt_ip4(10, 0, 0, 1), xt_ip4(192, 168, 1, 255)), 2));
	EXPECT_FALSE(xfrm_selector_match(&s, &(const struct flowi &)xt_flow4(xt_ip4(10, 0, 0, 1), xt_ip4(192, 168, 2, 0)), 2));
	EXPECT_FALSE(xfrm_selector_match(&s, &(const struct flowi &)xt_flow4(xt_ip4(10, 0, 0, 0), xt_ip4(192, 168, 1, 0)), 2));

	// IPv6: whole words, then the masked partial word.
	struct xfrm_selector s6 = {};
	s6.family = 10;
	// 40 bits are the whole first word and the top 8 bits of the second, 0xab. 0xabffffff agrees
	// in those bits, and 0xaaffffff differs in the last bit that counts. The final case restores
	// the second word and breaks the first.
	s6.prefixlen_d = 40;
	s6.daddr.a6[0] = cpu_to_be32(0x20010db8);
	s6.daddr.a6[1] = cpu_to_be32(0xab000000);
	struct flowi fl = {};
	fl.u.ip6.daddr.s6_addr32[0] = cpu_to_be32(0x20010db8);
	fl.u.ip6.daddr.s6_addr32[1] = cpu_to_be32(0xabffffff);
	EXPECT_TRUE(xfrm_selector_match(&s6, &fl, 10));
	fl.u.ip6.daddr.s6_addr32[1] = cpu_to_be32(0xaaffffff);
	EXPECT_FALSE(xfrm_selector_match(&s6, &fl, 10));
	fl.u.ip6.daddr.s6_addr32[1] = cpu_to_be32(0xabffffff);
	fl.u.ip6.daddr.s6_addr32[0] = cpu_to_be32(0x20010db9);
	EXPECT_FALSE(xfrm_selector_match(&s6, &fl, 10));
}

TEST_F(xfrm_test, a_rebuild_to_24_bits_moves_slash_24_selectors_into_the_exact_tables)
{
	const __be32 s = xt_ip4(10, 2, 2, 2), d = xt_ip4(10, 1, 1, 1);
	struct xfrm_policy *p24 = add(sel(xt_ip4(10, 1, 1, 0), 24, xt_ip4(10, 2, 2, 0), 24, 2));
	struct xfrm_policy *p32 = add(sel(d, 32, s, 32, 1));
	struct xfrm_policy *p16 = add(sel(xt_ip4(10, 1, 0, 0), 16, 0, 0, 3));
	add(sel(xt_ip4(10, 1, 1, 0), 24, xt_ip4(10, 2, 2, 0), 24, 9), XFRM_POLICY_IN);
	// No bucket is returned while the thresholds ask for longer prefixes than /24, which is how
	// the tests tell an inexact selector from an exact one.
	EXPECT_EQ(xfrm_policy_hash_bysel(net, &p24->selector, 2, 1), nullptr);

	// The thresholds change under the sequence lock so that a reader sees both values or neither.
	// The rebuild call just queues the work, so the tables stay as they are until ktest_run_work()
	// runs it.
	write_seqlock_bh(&net->xfrm.thresholds.lock);
	net->xfrm.thresholds.lbits4 = 24;
	net->xfrm.thresholds.rbits4 = 24;
	write_sequnlock_bh(&net->xfrm.thresholds.lock);
	xfrm_policy_hash_rebuild(net);
	ktest_run_work();

	EXPECT_EQ(net->xfrm.exact[1].dbits4, 24);
	EXPECT_EQ(net->xfrm.exact[0].sbits4, 24);
	EXPECT_EQ(net->xfrm.exact[1].dbits6, 128);
	struct hlist_head *h = xfrm_policy_hash_bysel(net, &p24->selector, 2, 1);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(list_of(h), (polv{p32, p24})) << "same /24 bucket, by priority";
	// The inbound bin held one policy, which has moved to the exact table, so the emptied bin must
	// be gone and not left behind without policies.
	EXPECT_EQ(xfrm_policy_bin_lookup(net, 0, 2, XFRM_POLICY_IN, 0), nullptr) << "pruned";
	struct xfrm_policy_bin *bin = xfrm_policy_bin_lookup(net, 0, 2, XFRM_POLICY_OUT, 0);
	ASSERT_NE(bin, nullptr);
	EXPECT_EQ(tree_size(&bin->dst_tree), 1u) << "only the /16 is left";
	EXPECT_EQ(lookup(xt_flow4(s, d)), p32);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 2, 2, 9), xt_ip4(10, 1, 1, 9))), p24);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 3, 2, 9), xt_ip4(10, 1, 1, 9))), p16);
}

TEST_F(xfrm_test, a_rebuild_that_cannot_allocate_warns_once_and_leaves_the_policy_unfound)
{
	ktest_expect_warning("net/xfrm/xfrm_policy_inexact.cpp:");
	const __be32 s = xt_ip4(10, 2, 2, 2), d = xt_ip4(10, 1, 1, 1);
	// Queues a rebuild without running it, so that the caller can choose the conditions under
	// which the work runs.
	auto set_bits = [&](u8 bits) {
		write_seqlock_bh(&net->xfrm.thresholds.lock);
		net->xfrm.thresholds.lbits4 = bits;
		net->xfrm.thresholds.rbits4 = bits;
		write_sequnlock_bh(&net->xfrm.thresholds.lock);
		xfrm_policy_hash_rebuild(net);
	};
	set_bits(24);
	ktest_run_work();
	struct xfrm_policy *a = add(sel(xt_ip4(10, 1, 1, 0), 24, xt_ip4(10, 2, 2, 0), 24, 2));
	struct xfrm_policy *b = add(sel(xt_ip4(10, 3, 1, 0), 24, xt_ip4(10, 2, 2, 0), 24, 2));
	ASSERT_NE(xfrm_policy_hash_bysel(net, &a->selector, 2, 1), nullptr);

	// Back to 32: both need a bin again, and none can be allocated.
	KlogCapture log;
	set_bits(32);
	{
		// The failure covers the work alone: the rebuild was queued before this block, and the
		// block ends before the log text is put together. Neither can then fail for want of
		// memory.
		auto fail = ScopedAllocFailure::with_flags(GFP_ATOMIC);
		ktest_run_work();
	}
	std::string text = log.joined();
	// -12 is ENOMEM. Two policies fail to be put back, so a warning given per policy would show up
	// as a second match.
	size_t first = text.find("reinsert: -12");
	EXPECT_NE(first, std::string::npos) << text;
	EXPECT_EQ(text.find("reinsert: -12", first + 1), std::string::npos) << "once";
	EXPECT_EQ(lookup(xt_flow4(s, d)), nullptr);
	EXPECT_EQ(net->xfrm.policy_count[1], 2u) << "still in the database";

	// The next rebuild puts them back.
	set_bits(32);
	// The policies were still in the database, so a rebuild with unchanged thresholds is enough to
	// file them again. The deletion then shows that the links are in order after the failure.
	ktest_run_work();
	EXPECT_EQ(lookup(xt_flow4(s, d)), a);
	EXPECT_EQ(lookup(xt_flow4(s, xt_ip4(10, 3, 1, 1))), b);
	EXPECT_EQ(xfrm_policy_delete(a, 1), 0);
}

TEST_F(xfrm_test, the_lookup_agrees_with_a_linear_scan)
{
	// The fixed seed repeats the same sequence of operations on the same build, so a failing round
	// can be reached again. The vector holds one reference per policy, the one from xt_make, and
	// keeps the pointers readable after the database has dropped its own.
	std::mt19937 rng(1234);
	std::vector<struct xfrm_policy *> live;
	auto rnd = [&](unsigned n) { return (unsigned)(rng() % n); };
	// Few distinct values, so that selectors overlap and priorities tie.
	auto addr = [&]() { return xt_ip4(10, rnd(3), rnd(3), rnd(3)); };
	// The lengths lie on both sides of the 16-bit limit between wildcard and tree node, at byte
	// borders and off them, so selectors nest, overlap and fall between the storage kinds.
	const u8 plens[] = {0, 8, 15, 16, 17, 23, 24, 30, 32};

	// The oldest exact policy of the smallest priority, then the inexact
	// one of the smallest (priority, rank), which wins a tie of ranks.
	auto linear = [&](const struct flowi &fl, u8 dir) {
		struct xfrm_policy *best = nullptr, *inexact = nullptr;
		for (auto *p : live) {
			if (xfrm_policy_id2dir(p->index) != dir || !xfrm_policy_match_flow(p, &fl, 2, 0))
				continue;
			// A policy outside the inexact list is exact. The vector is in insertion order and the
			// comparison is strict, so the oldest policy of the smallest priority is kept.
			if (hlist_unhashed(&p->inexact_link)) {
				if (!best || p->priority < best->priority)
					best = p;
			} else if (!inexact || p->priority < inexact->priority ||
				   (p->priority == inexact->priority && p->pos < inexact->pos)) {
				inexact = p;
			}
		}
		if (inexact && (!best || inexact->priority < best->priority ||
				(inexact->priority == best->priority && inexact->pos <= best->pos)))
			best = inexact;
		return best;
	};

	for (int round = 0; round < 1500; round++) {
		unsigned op = rnd(100);
		// The test for an empty set keeps the later branches from running on nothing: the deletion
		// would take a remainder by zero, and a flush without policies returns -ESRCH and not 0.
		if (op < 55 || live.empty()) {
			xt_pol d = sel(addr(), plens[rnd(9)], addr(), plens[rnd(9)], rnd(4));
			u8 dir = (u8)rnd(2);
			struct xfrm_policy *p = xt_make(net, d);
			ASSERT_EQ(xfrm_policy_insert(dir, p, 0), 0);
			// A replaced twin leaves the live set.
			for (size_t i = 0; i < live.size(); i++) {
				// The insert may have replaced a policy with the same selector. Its dead flag can
				// still be read because the vector's reference keeps it in memory. The index steps
				// back after the erase; from 0 it wraps around and the loop's increment brings it
				// back to 0.
				if (live[i]->walk.dead) {
					xfrm_pol_put(live[i]);
					live.erase(live.begin() + (long)i--);
				}
			}
			live.push_back(p);
		} else if (op < 85) {
			size_t i = rnd((unsigned)live.size());
			struct xfrm_policy *p = live[i];
			live.erase(live.begin() + (long)i);
			// The direction is read from the index before the put, which may free the policy.
			EXPECT_EQ(xfrm_policy_delete(p, xfrm_policy_id2dir(p->index)), 0);
			xfrm_pol_put(p);
		} else if (op < 88) {
			EXPECT_EQ(xfrm_policy_flush(net, 0, true), 0);
			for (auto *p : live)
				xfrm_pol_put(p);
			live.clear();
		} else if (op < 95) {
			// Between 16 and 32 bits for either side, chosen independently, so policies move in
			// both directions between the exact tables and the trees.
			u8 l = (u8)(16 + rnd(17)), r = (u8)(16 + rnd(17));
			write_seqlock_bh(&net->xfrm.thresholds.lock);
			net->xfrm.thresholds.lbits4 = l;
			net->xfrm.thresholds.rbits4 = r;
			write_sequnlock_bh(&net->xfrm.thresholds.lock);
			xfrm_policy_hash_rebuild(net);
			ktest_run_work();
		} else {
			ktest_run_work();
		}
		// Queries draw on the same 27 addresses as the selectors, so many of them hit. Comparing
		// after each operation ties a mismatch to the round that caused it.
		for (int q = 0; q < 6; q++) {
			struct flowi fl = xt_flow4(addr(), addr());
			u8 dir = (u8)rnd(2);
			struct xfrm_policy *want = linear(fl, dir);
			struct xfrm_policy *got = lookup(fl, dir);
			ASSERT_EQ(got, want) << "round " << round;
		}
	}
	for (auto *p : live)
		xfrm_pol_put(p);
}

TEST_F(xfrm_test, outbound_selectors_take_the_remote_threshold_for_their_destination)
{
	write_seqlock_bh(&net->xfrm.thresholds.lock);
	net->xfrm.thresholds.lbits4 = 24;
	net->xfrm.thresholds.rbits4 = 16;
	net->xfrm.thresholds.lbits6 = 64;
	net->xfrm.thresholds.rbits6 = 48;
	write_sequnlock_bh(&net->xfrm.thresholds.lock);
	// An outbound /16 -> /24 selector becomes exact; the same inbound stays inexact.
	struct xfrm_policy *out = add(sel(xt_ip4(10, 1, 0, 0), 16, xt_ip4(10, 2, 2, 0), 24, 1), XFRM_POLICY_OUT);
	struct xfrm_policy *in = add(sel(xt_ip4(10, 1, 0, 0), 16, xt_ip4(10, 2, 2, 0), 24, 1), XFRM_POLICY_IN);
	xfrm_policy_hash_rebuild(net);
	ktest_run_work();
	// Forwarding follows the inbound assignment, with the local limits for the destination;
	// outbound is the one direction that swaps them.
	for (int d = 0; d < 3; d++) {
		bool o = d == XFRM_POLICY_OUT;
		EXPECT_EQ(net->xfrm.exact[d].dbits4, o ? 16 : 24) << d;
		EXPECT_EQ(net->xfrm.exact[d].sbits4, o ? 24 : 16) << d;
		EXPECT_EQ(net->xfrm.exact[d].dbits6, o ? 48 : 64) << d;
		EXPECT_EQ(net->xfrm.exact[d].sbits6, o ? 64 : 48) << d;
	}
	EXPECT_NE(xfrm_policy_hash_bysel(net, &out->selector, 2, XFRM_POLICY_OUT), nullptr);
	EXPECT_EQ(xfrm_policy_hash_bysel(net, &in->selector, 2, XFRM_POLICY_IN), nullptr);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 2, 2, 1), xt_ip4(10, 1, 9, 9))), out);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 2, 2, 1), xt_ip4(10, 1, 9, 9)), XFRM_POLICY_IN), in);
}

TEST_F(xfrm_test, ipv6_inexact_selectors_compare_partial_words)
{
	xt_pol d;
	d.family = 10;
	d.plen_d = 40;
	struct xfrm_policy *p = xt_make(net, d);
	// The addresses are written after xt_make because the description carries 32-bit IPv4 ones,
	// and before the insert, because the insert files the policy by them.
	p->selector.daddr.a6[0] = cpu_to_be32(0x20010db8);
	p->selector.daddr.a6[1] = cpu_to_be32(0xab000000);
	ASSERT_EQ(xfrm_policy_insert(1, p, 0), 0);
	xfrm_pol_put(p);
	xt_pol d2 = d;
	d2.plen_d = 48;
	struct xfrm_policy *q = xt_make(net, d2);
	q->selector.daddr.a6[0] = cpu_to_be32(0x20010db8);
	q->selector.daddr.a6[1] = cpu_to_be32(0xac010000);
	ASSERT_EQ(xfrm_policy_insert(1, q, 0), 0);
	xfrm_pol_put(q);
	struct flowi fl = {};
	fl.u.ip6.daddr.s6_addr32[0] = cpu_to_be32(0x20010db8);
	// The /40 covers the first word and 0xab, so the lower 24 bits are free. The /48 needs 0xac01
	// in the upper half of the second word: 0xac01ef01 fits, 0xac02ef01 does not. The last query
	// has a good second word behind a wrong first one.
	fl.u.ip6.daddr.s6_addr32[1] = cpu_to_be32(0xabcdef01);
	EXPECT_EQ(lookup(fl, 1, 10), p);
	fl.u.ip6.daddr.s6_addr32[1] = cpu_to_be32(0xac01ef01);
	EXPECT_EQ(lookup(fl, 1, 10), q);
	fl.u.ip6.daddr.s6_addr32[1] = cpu_to_be32(0xac02ef01);
	EXPECT_EQ(lookup(fl, 1, 10), nullptr);
	fl.u.ip6.daddr.s6_addr32[0] = cpu_to_be32(0x20010db9);
	fl.u.ip6.daddr.s6_addr32[1] = cpu_to_be32(0xabcdef01);
	EXPECT_EQ(lookup(fl, 1, 10), nullptr);
}

TEST_F(xfrm_test, merged_source_subtrees_fold_every_covered_node)
{
	// The destination node met first is the one kept: the /24 holding two source nodes.
	struct xfrm_policy *b = add(sel(xt_ip4(10, 1, 2, 0), 24, xt_ip4(10, 9, 1, 0), 24, 3));
	struct xfrm_policy *c2 = add(sel(xt_ip4(10, 1, 2, 0), 24, xt_ip4(10, 9, 2, 0), 24, 4));
	struct xfrm_policy *a = add(sel(xt_ip4(10, 1, 1, 0), 24, xt_ip4(10, 9, 0, 0), 16, 5));
	add(sel(xt_ip4(10, 1, 0, 0), 16, 0, 0, 9));
	struct xfrm_policy_bin *bin = xfrm_policy_bin_lookup(net, 0, 2, 1, 0);
	ASSERT_NE(bin, nullptr);
	ASSERT_EQ(tree_size(&bin->dst_tree), 1u);
	struct xfrm_policy_node *n = rb_entry(rb_first(&bin->dst_tree), struct xfrm_policy_node, node);
	EXPECT_EQ(tree_size(&n->subtree), 1u) << "the /16 source covers both /24 nodes";
	struct xfrm_policy_candidates cand = candidates(net, xt_ip4(10, 9, 2, 5), xt_ip4(10, 1, 2, 7));
	EXPECT_EQ(list_of(cand.lists[XFRM_CAND_BOTH]), (polv{b, c2, a}));
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 9, 2, 5), xt_ip4(10, 1, 2, 7))), c2);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 9, 1, 5), xt_ip4(10, 1, 2, 7))), b);
	EXPECT_EQ(lookup(xt_flow4(xt_ip4(10, 9, 7, 5), xt_ip4(10, 1, 1, 7))), a);
}
