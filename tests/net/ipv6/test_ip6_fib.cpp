// The IPv6 routing tree: insertion with its node splits and placeholders,
// the replace, append, create and multipath rules with their errors and
// warnings, deletion with the pruning of the tree, source-prefix subtrees,
// longest-prefix lookups, exact location and serial numbers.
#include "support/kfib6.h"
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/notifier.h>
#include <uapi/rtnetlink.h>
#include <net/dst.h>
#include <net/nexthop.h>
#include <zelvo/err.h>
#include <zelvo/sched.h>
#include <zelvo/user_namespace.h>

namespace {

using ip6_fib = kfib6_env;

// The top root is not counted among the nodes and is never removed: a default route takes the null
// entry's place as its leaf, and deletion puts the null entry back.
TEST_F(ip6_fib, default_route_takes_the_top_root_and_gives_it_back)
{
	unsigned int null_refs = refcount_read(&null_entry()->refcnt);
	struct fib6_info *def = route("::", 0, "fe80::1");
	ASSERT_EQ(add(def), 0);
	EXPECT_EQ(tb->root.leaf, def);
	EXPECT_EQ(def->node, &tb->root);
	EXPECT_EQ(refcount_read(&def->refcnt), 2u) << "the creator's and the list's";
	EXPECT_EQ(refcount_read(&null_entry()->refcnt), null_refs) << "the top root held no reference on it";
	EXPECT_EQ(stats().fib_nodes, 0u);
	EXPECT_EQ(stats().fib_rt_entries, 1u);
	EXPECT_EQ(stats().fib_route_nodes, 0u) << "the top root always counts as holding routes";
	EXPECT_EQ(lookup("2001:db8::1"), &tb->root);

	// The counter is compared with its former value, as it may already hold earlier deletions.
	unsigned int discarded = stats().fib_discarded_routes;
	ASSERT_EQ(del(def), 0);
	EXPECT_EQ(tb->root.leaf, null_entry());
	EXPECT_EQ(tb->root.flags, FIB6_NODE_TOP | FIB6_NODE_ROOT | FIB6_NODE_ROUTES);
	EXPECT_EQ(def->node, nullptr);
	EXPECT_EQ(stats().fib_rt_entries, 0u);
	EXPECT_EQ(stats().fib_discarded_routes, discarded + 1);
	// A route without a node is refused before anything is changed, so a second delete is
	// harmless; the null entry gets the same answer.
	EXPECT_EQ(del(def), -ENOENT) << "no longer in a tree";
	EXPECT_EQ(del(null_entry()), -ENOENT);
}

TEST_F(ip6_fib, prefixes_split_into_nodes_and_a_fork_with_a_placeholder)
{
	// The three prefixes make first a chain, then a fork. The /32 covers both /48s, and these
	// differ in the last bit of the third group, counted from 0 as bit 47.
	struct fib6_info *r32 = route("2001:db8::", 32), *r48 = route("2001:db8::", 48),
			 *r48b = route("2001:db8:1::", 48);
	ASSERT_EQ(add(r32), 0);
	ASSERT_EQ(add(r48), 0);
	struct fib6_node *n32 = r32->node, *n48 = r48->node;
	EXPECT_EQ(n32->bit, 32);
	EXPECT_EQ(n48->bit, 48);
	EXPECT_EQ(n48->parent, n32) << "the /48 hangs below the /32";
	EXPECT_EQ(stats().fib_nodes, 2u);

	ASSERT_EQ(add(r48b), 0);
	struct fib6_node *fork = r48b->node->parent;
	ASSERT_EQ(fork, n48->parent);
	EXPECT_EQ(fork->bit, 47) << "2001:db8:0:: and 2001:db8:1:: first differ in bit 47";
	// The fork carries no routes of its own, so it has the ROUTES flag clear and a borrowed leaf
	// that keeps a reference on the lender.
	EXPECT_FALSE(fork->flags & FIB6_NODE_ROUTES);
	EXPECT_EQ(fork->parent, n32);
	EXPECT_EQ(fork->left, n48);
	EXPECT_EQ(fork->right, r48b->node);
	EXPECT_EQ(fork->leaf, r48) << "the placeholder is the route the fork took the old node's place of";
	EXPECT_EQ(refcount_read(&r48->refcnt), 3u) << "creator, list and placeholder";
	// The /32, the fork and both /48 nodes; the fork is missing from the count of nodes with
	// routes.
	EXPECT_EQ(stats().fib_nodes, 4u);
	EXPECT_EQ(stats().fib_route_nodes, 3u);
	EXPECT_EQ(stats().fib_rt_entries, 3u);

	// Deleting the /48 that supplied the placeholder moves it to the other branch.
	ASSERT_EQ(del(r48), 0);
	EXPECT_EQ(r48b->node->parent, n32) << "a fork with one branch left goes";
	EXPECT_EQ(refcount_read(&r48->refcnt), 1u);
	EXPECT_EQ(stats().fib_nodes, 2u);
	EXPECT_EQ(stats().fib_route_nodes, 2u);

	// A shorter prefix goes between a node and its parent.
	struct fib6_info *r40 = route("2001:db8::", 40);
	ASSERT_EQ(add(r40), 0);
	EXPECT_EQ(r40->node->parent, n32);
	EXPECT_EQ(r48b->node->parent, r40->node);
	EXPECT_EQ(r40->node->left, r48b->node) << "bit 40 of 2001:db8:1:: is 0";
}

TEST_F(ip6_fib, deleting_the_last_route_below_a_fork_removes_both_nodes)
{
	ASSERT_EQ(add(route("2001:db8::", 32)), 0);
	// The fourth groups 1 and 2 first differ in bit 62, so a fork is made there below the /32.
	struct fib6_info *x = route("2001:db8:0:1::", 64), *y = route("2001:db8:0:2::", 64);
	ASSERT_EQ(add(x), 0);
	ASSERT_EQ(add(y), 0);
	ASSERT_EQ(x->node->parent, y->node->parent);
	struct fib6_node *fork = x->node->parent;
	EXPECT_FALSE(fork->flags & FIB6_NODE_ROUTES);
	EXPECT_EQ(stats().fib_nodes, 4u);

	// Removing y's node leaves the fork with one branch, so x moves up to the /32.
	ASSERT_EQ(del(y), 0);
	EXPECT_EQ(stats().fib_nodes, 2u) << "the /64 node and the fork";
	EXPECT_EQ(stats().fib_route_nodes, 2u);
	EXPECT_EQ(x->node->parent->bit, 32);
	ASSERT_EQ(del(x), 0);
	EXPECT_EQ(stats().fib_nodes, 1u);
}

TEST_F(ip6_fib, longest_prefix_lookup_backtracks)
{
	struct fib6_info *def = route("::", 0, "fe80::1"), *r32 = route("2001:db8::", 32),
			 *r64 = route("2001:db8:1:2::", 64), *h = route("2001:db8:1:2::5", 128),
			 *other = route("2001:db8:ff::", 48);
	// def is left out at first, so that addresses without a match end at the top root while it
	// still holds the null entry.
	for (struct fib6_info *rt : {r32, r64, h, other})
		ASSERT_EQ(add(rt), 0);
	struct {
		const char *daddr;
		struct fib6_info *want; // null: the root
	} cases[] = {
		{"2001:db8:1:2::5", h},
		{"2001:db8:1:2::6", r64},
		{"2001:db8:1:3::1", r32}, // below the /64's fork, then back up
		{"2001:db8:ff::1", other},
		{"2001:db8:fe::1", r32},
		{"2001:db9::1", nullptr},
		{"::", nullptr},
	};
	// Lookups answer with a node, not a route. An address outside the prefixes therefore gives the
	// root both before and after the default route is added; what differs is the root's leaf.
	for (auto &c : cases) {
		struct fib6_node *fn = lookup(c.daddr);
		EXPECT_EQ(fn, c.want ? c.want->node : &tb->root) << c.daddr;
	}
	ASSERT_EQ(add(def), 0);
	EXPECT_EQ(lookup("2001:db9::1"), &tb->root);
	EXPECT_EQ(tb->root.leaf, def);
}

// An exact search wants a node of just this prefix and length with routes on it, and gives null
// otherwise; a covering search gives the longest prefix that contains the one asked for.
TEST_F(ip6_fib, locate_exact_and_covering)
{
	struct fib6_info *r32 = route("2001:db8::", 32), *r64 = route("2001:db8:1:2::", 64);
	ASSERT_EQ(add(r32), 0);
	ASSERT_EQ(add(r64), 0);
	struct {
		const char *dst;
		int len;
		bool exact;
		struct fib6_info *want;
	} cases[] = {
		{"2001:db8::", 32, true, r32},	 {"2001:db8:1:2::", 64, true, r64}, {"2001:db8:1:2::", 64, false, r64},
		{"2001:db8:1::", 48, true, nullptr}, {"2001:db8:1::", 48, false, r32}, {"2001:db8:1:2::1", 128, false, r64},
		{"2001:db9::", 32, true, nullptr},
	};
	// fib6_locate walks RCU-protected pointers, so the node may be used only until the unlock
	// below.
	rcu_read_lock();
	for (auto &c : cases) {
		struct in6_addr d = kfib6_addr(c.dst);
		struct fib6_node *fn = fib6_locate(&tb->root, &d, c.len, nullptr, 0, c.exact);
		EXPECT_EQ(fn, c.want ? c.want->node : nullptr) << c.dst << "/" << c.len << " exact " << c.exact;
	}
	// Not covered by any route: the top root, holding the null entry, covers everything.
	struct in6_addr d = kfib6_addr("2001:db9::");
	EXPECT_EQ(fib6_locate(&tb->root, &d, 32, nullptr, 0, false), &tb->root);
	rcu_read_unlock();
}

TEST_F(ip6_fib, gateways_of_one_metric_form_a_multipath_ring)
{
	struct fib6_info *r1 = route("2001:db8::", 64, "fe80::1"), *r2 = route("2001:db8::", 64, "fe80::2"),
			 *r3 = route("2001:db8::", 64, "fe80::3", 1024, b);
	ASSERT_EQ(add(r1), 0);
	ASSERT_EQ(add(r2), 0);
	// nsiblings counts the other members, not the route itself: two routes show 1 and three show
	// 2.
	EXPECT_EQ(r1->nsiblings, 1u);
	EXPECT_EQ(r2->nsiblings, 1u);
	EXPECT_EQ(r1->siblings.next, &r2->siblings);
	ASSERT_EQ(add(r3), 0);
	// Membership goes by destination, metric and having a gateway; the output device may differ,
	// as r3 on b shows.
	for (struct fib6_info *rt : {r1, r2, r3})
		EXPECT_EQ(rt->nsiblings, 2u);
	EXPECT_EQ(routes_of(r1->node), (std::vector<struct fib6_info *>{r1, r2, r3}));

	// Routes learned by address configuration and routes without gateway never join.
	struct fib6_info *ac = route("2001:db8::", 64, "fe80::4"), *dev = route("2001:db8::", 64);
	// The flag has to be set before the insertion, since that is when the siblings are chosen.
	ac->flags |= RTF_ADDRCONF;
	ASSERT_EQ(add(ac), 0);
	ASSERT_EQ(add(dev), 0);
	EXPECT_EQ(ac->nsiblings, 0u);
	EXPECT_EQ(dev->nsiblings, 0u);
	EXPECT_EQ(r1->nsiblings, 2u);

	// Deleting a member shrinks the ring for the others.
	ASSERT_EQ(del(r2), 0);
	EXPECT_EQ(r1->nsiblings, 1u);
	EXPECT_EQ(r3->nsiblings, 1u);
	EXPECT_EQ(r2->nsiblings, 0u);
	// The deleted route's own link is reset as well, so it no longer points into the ring it left.
	EXPECT_TRUE(list_empty(&r2->siblings));
}

TEST_F(ip6_fib, duplicate_next_hop_is_refused_and_hands_over_its_expiry)
{
	// The old route starts with an expiry, because a route without one is not changed by a
	// duplicate. The cases therefore depend on their order: the first renews the expiry, the
	// second clears it.
	struct fib6_info *old = route("2001:db8::", 64, "fe80::1");
	old->flags |= RTF_EXPIRES;
	old->expires = jiffies + 100;
	ASSERT_EQ(add(old), 0);

	struct {
		bool new_expires;
		unsigned long expires;
		u32 mtu;
	} cases[] = {
		{true, 500, 1400},
		{false, 0, 0},
	};
	for (auto &c : cases) {
		struct fib6_info *dup = route("2001:db8::", 64, "fe80::1");
		if (c.new_expires) {
			dup->flags |= RTF_EXPIRES;
			dup->expires = jiffies + c.expires;
		}
		if (c.mtu)
			fib6_metric_set(dup, RTAX_MTU, c.mtu);
		EXPECT_EQ(add(dup), -EEXIST);
		EXPECT_EQ(dup->node, nullptr);
		EXPECT_EQ(!!(old->flags & RTF_EXPIRES), c.new_expires);
		// jiffies is read again here, so it must not advance between making the duplicate and this
		// check. The first case expects jiffies + 500, the second 0.
		EXPECT_EQ(old->expires, c.new_expires ? jiffies + c.expires : 0);
		if (c.mtu)
			EXPECT_EQ(old->metrics->metrics[RTAX_MTU - 1], c.mtu);
	}
	// Now without an expiry itself, the old route is left alone.
	struct fib6_info *dup = route("2001:db8::", 64, "fe80::1");
	dup->flags |= RTF_EXPIRES;
	dup->expires = jiffies + 7;
	EXPECT_EQ(add(dup), -EEXIST);
	EXPECT_FALSE(old->flags & RTF_EXPIRES);
	EXPECT_EQ(stats().fib_rt_entries, 1u);

	// An exclusive request refuses any route of the same metric.
	EXPECT_EQ(add(route("2001:db8::", 64, "fe80::9"), NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
	EXPECT_EQ(add(route("2001:db8::", 64, "fe80::9", 5), NLM_F_CREATE | NLM_F_EXCL), 0);
}

TEST_F(ip6_fib, request_flags_decide_between_create_and_replace)
{
	KlogCapture log;
	const std::string no_flags = "IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE",
			  create = "IPv6: NLM_F_CREATE should be set when creating new route";
	// Counts whole log lines equal to the text, so a longer message that merely contains it is not
	// counted.
	auto count = [&](const std::string &t) {
		int n = 0;
		for (auto &l : log.texts())
			n += l == t;
		return n;
	};

	// Replace without a match: nothing is created.
	EXPECT_EQ(add(route("2001:db8::", 64), NLM_F_REPLACE), -ENOENT);
	EXPECT_EQ(msg(), "Can not replace route - no match found");
	EXPECT_TRUE(log.contains("IPv6: Can't replace route, no match found"));
	EXPECT_EQ(stats().fib_nodes, 0u);
	EXPECT_EQ(add(route("2001:db8::", 64), NLM_F_REPLACE | NLM_F_CREATE), 0);

	// Neither flag: added all the same, with both warnings, the second twice for a new node.
	log.clear();
	// One creation warning comes from making the node and one from making the route. The next
	// route finds the node there, so just the second warning remains.
	ASSERT_EQ(add(route("2001:db8:1::", 64), 0), 0);
	EXPECT_EQ(count(no_flags), 1);
	EXPECT_EQ(count(create), 2) << log.joined();
	log.clear();
	ASSERT_EQ(add(route("2001:db8:1::", 64, nullptr, 7), 0), 0);
	EXPECT_EQ(count(create), 1) << "the node existed";

	// Replace on an existing node without a route of that kind but no create: ENOENT.
	log.clear();
	// The node holds routes of metrics 1024 and 7 but none of 9, so the search for a route to
	// replace fails although the node itself is found.
	struct fib6_info *gw = route("2001:db8:1::", 64, "fe80::1", 9);
	EXPECT_EQ(add(gw, NLM_F_REPLACE), -ENOENT);
	EXPECT_TRUE(log.contains("IPv6: NLM_F_REPLACE set, but no existing node found!"));
	EXPECT_EQ(gw->node, nullptr);
}

TEST_F(ip6_fib, replace_swaps_a_route_and_a_whole_ring)
{
	// The replacement differs in its device but shares prefix and metric, which is what picks the
	// route to replace.
	struct fib6_info *plain = route("2001:db8::", 64), *repl = route("2001:db8::", 64, nullptr, 1024, b);
	ASSERT_EQ(add(plain), 0);
	ASSERT_EQ(add(repl, NLM_F_REPLACE), 0);
	EXPECT_EQ(plain->node, nullptr);
	EXPECT_EQ(refcount_read(&plain->refcnt), 1u);
	EXPECT_EQ(repl->node->leaf, repl);
	EXPECT_EQ(stats().fib_rt_entries, 1u);

	struct fib6_info *m1 = route("2001:db8:5::", 64, "fe80::1"), *m2 = route("2001:db8:5::", 64, "fe80::2"),
			 *m3 = route("2001:db8:5::", 64, "fe80::3"), *keep = route("2001:db8:5::", 64),
			 *higher = route("2001:db8:5::", 64, "fe80::5", 2000);
	// keep goes in between the gateway routes, so the ring's members need not stand together for
	// the replace to find them.
	for (struct fib6_info *rt : {m1, m2, keep, m3, higher})
		ASSERT_EQ(add(rt), 0);
	ASSERT_EQ(m1->nsiblings, 2u);
	struct fib6_node *fn = m1->node;
	struct fib6_info *n = route("2001:db8:5::", 64, "fe80::9");
	ASSERT_EQ(add(n, NLM_F_REPLACE), 0);
	EXPECT_EQ(routes_of(fn), (std::vector<struct fib6_info *>{n, keep, higher}))
		<< "every multipath member of the metric goes; the device route and the higher metric stay";
	for (struct fib6_info *rt : {m1, m2, m3})
		EXPECT_EQ(rt->node, nullptr);
	EXPECT_EQ(n->nsiblings, 0u);
	// Of these five routes three go and one comes, which leaves three, and repl from the first
	// half makes four.
	EXPECT_EQ(stats().fib_rt_entries, 4u);
}

TEST_F(ip6_fib, source_routes_live_in_the_subtree)
{
	// A source-specific route goes into a second tree that hangs off its destination's node and is
	// keyed by the source prefix. That subtree has a root of its own, with the null entry as leaf.
	struct fib6_info *any = route("2001:db8::", 48), *src = from(route("2001:db8::", 48, "fe80::1"), "fd00::", 16);
	ASSERT_EQ(add(src), 0);
	struct fib6_node *sroot = src->node->parent, *dn = sroot->parent;
	EXPECT_EQ(src->node->bit, 16);
	EXPECT_EQ(sroot->flags, FIB6_NODE_ROOT);
	EXPECT_EQ(sroot->leaf, null_entry());
	EXPECT_EQ(dn->subtree, sroot);
	EXPECT_EQ(dn->bit, 48);
	EXPECT_EQ(dn->leaf, src) << "the destination node shows the route as its placeholder";
	EXPECT_FALSE(dn->flags & FIB6_NODE_ROUTES);
	// Counts routes with a source prefix in the namespace; it must return to 0 when the last one
	// goes.
	EXPECT_EQ(net->ipv6.fib6_routes_require_src, 1);

	EXPECT_EQ(lookup("2001:db8::1", "fd00::7"), src->node);
	EXPECT_EQ(lookup("2001:db8::1", "fd01::7"), &tb->root) << "no route for that source";
	EXPECT_EQ(lookup("2001:db8::1"), &tb->root);
	// Behind a subtree the search needs a source match, else it backtracks past the node.
	struct fib6_info *cover = route("2001:db8::", 32);
	ASSERT_EQ(add(any), 0);
	ASSERT_EQ(add(cover), 0);
	EXPECT_EQ(any->node, dn);
	// The search looks into the /48's subtree, finds no match for fd01::7 and goes on upwards. So
	// it ends at the /32, although any on the /48 would accept the address.
	EXPECT_EQ(lookup("2001:db8::1", "fd01::7"), cover->node);
	EXPECT_EQ(lookup("2001:db8::1", "fd00::7"), src->node);
	rcu_read_lock();
	struct in6_addr d = kfib6_addr("2001:db8::"), s = kfib6_addr("fd00::");
	// The same destination gives two nodes: with a source the one in the subtree, without one the
	// destination node itself.
	EXPECT_EQ(fib6_locate(&tb->root, &d, 48, &s, 16, true), src->node);
	EXPECT_EQ(fib6_locate(&tb->root, &d, 48, nullptr, 0, true), any->node);
	rcu_read_unlock();

	ASSERT_EQ(del(src), 0);
	EXPECT_EQ(net->ipv6.fib6_routes_require_src, 0);
	EXPECT_EQ(any->node->subtree, nullptr) << "the empty subtree goes";
	// The subtree's root and the source node are gone; the /32 and the /48 remain. With no subtree
	// in the way, fd01::7 now finds the /48.
	EXPECT_EQ(stats().fib_nodes, 2u);
	EXPECT_EQ(lookup("2001:db8::1", "fd01::7"), any->node);
}

int refuse_v6(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *info = (struct fib_event_info *)ptr;
	// A plain negative errno would not stop the chain, so the refusal is encoded with
	// notifier_from_errno. Events of other families or kinds pass.
	return info->family == AF_INET6 && event == FIB_EVENT_ENTRY_REPLACE ? notifier_from_errno(-EPERM) : NOTIFY_DONE;
}

TEST_F(ip6_fib, refused_notifier_event_leaves_the_list_as_it_was)
{
	struct fib6_info *first = route("2001:db8::", 64, nullptr, 10);
	ASSERT_EQ(add(first), 0);
	unsigned int seq = fib6_tables_seq_read(net);

	struct notifier_block nb = {};
	nb.notifier_call = refuse_v6;
	// Registering and unregistering run with the rtnl lock released, while changes to the tree
	// need it held.
	rtnl_unlock();
	ASSERT_EQ(register_fib_notifier(net, &nb, nullptr, nullptr), -EPERM) << "the replay of the first route is refused";
	// Registration replays the present routes, and a refusal there fails it. So an accepting
	// callback is registered and then exchanged for the refusing one while the block stays in
	// place.
	nb.notifier_call = [](struct notifier_block *, unsigned long, void *) { return NOTIFY_DONE; };
	ASSERT_EQ(register_fib_notifier(net, &nb, nullptr, nullptr), 0);
	nb.notifier_call = refuse_v6;
	rtnl_lock();

	struct fib6_info *front = route("2001:db8::", 64, nullptr, 5), *back = route("2001:db8::", 64, nullptr, 20);
	EXPECT_EQ(add(front), -EPERM) << "a new first route is announced and refused";
	EXPECT_EQ(routes_of(first->node), (std::vector<struct fib6_info *>{first}));
	EXPECT_EQ(add(back), 0) << "a route behind the first one is not announced";
	// The sequence number also rises for the refused event. front made one and back none; the next
	// refused route comes after this reading.
	EXPECT_EQ(fib6_tables_seq_read(net), seq + 1) << "one event tried";
	EXPECT_EQ(add(route("2001:db8:9::", 64)), -EPERM);
	// The node is made before the event goes out, so a refusal has to undo it; the /64 of first is
	// the one left.
	EXPECT_EQ(stats().fib_nodes, 1u) << "the node made for the refused route goes again";
	rtnl_unlock();
	EXPECT_EQ(unregister_fib_notifier(net, &nb), 0);
	rtnl_lock();
}

TEST_F(ip6_fib, serial_numbers_wrap_to_one_and_stamp_up_to_the_root)
{
	// Started one below the limit, the counter gives INT_MAX, then 1 and 2; 0 and negative values
	// are skipped on the way round.
	atomic_set(&net->ipv6.fib6_sernum, INT_MAX - 1);
	EXPECT_EQ(fib6_take_sernum(net), INT_MAX);
	EXPECT_EQ(fib6_take_sernum(net), 1);
	EXPECT_EQ(fib6_take_sernum(net), 2);

	struct fib6_info *r32 = route("2001:db8::", 32), *r64 = route("2001:db8::", 64);
	ASSERT_EQ(add(r32), 0);
	ASSERT_EQ(add(r64), 0);
	// The two additions take 3 and 4. The second stamps its own node and those above it, so the
	// /32 and the root show 4 too.
	int s = r64->node->sernum;
	EXPECT_EQ(s, 4);
	EXPECT_EQ(r32->node->sernum, s) << "the addition stamped every ancestor";
	EXPECT_EQ(tb->root.sernum, s);
	// Stamps with 5 from the /32's node up to the root; the /64 lies below and keeps 4.
	fib6_update_sernum(net, r32);
	EXPECT_EQ(r32->node->sernum, 5);
	EXPECT_EQ(r64->node->sernum, 4);
	// A flush takes one new number and gives it to every node in both tables, also where no route
	// changed.
	fib6_flush_trees(net);
	for (struct fib6_node *fn : {r32->node, r64->node, &tb->root, &net->ipv6.fib6_local_table->root})
		EXPECT_EQ(fn->sernum, 6);
}

TEST_F(ip6_fib, tables_by_id)
{
	// Id 0 stands for the main table. Asking for an unknown id makes nothing, whereas
	// fib6_new_table makes the table once and then returns the same one.
	EXPECT_EQ(fib6_get_table(net, 0), net->ipv6.fib6_main_table);
	EXPECT_EQ(fib6_get_table(net, RT_TABLE_LOCAL), net->ipv6.fib6_local_table);
	EXPECT_EQ(fib6_get_table(net, 1000), nullptr);
	struct fib6_table *t = fib6_new_table(net, 1000);
	ASSERT_TRUE(t);
	EXPECT_EQ(fib6_new_table(net, 1000), t);
	EXPECT_EQ(fib6_get_table(net, 1000), t);
	EXPECT_EQ(t->root.leaf, null_entry());
	EXPECT_EQ(t->root.flags, 7);
	struct fib6_info *rt = route("2001:db8::", 64);
	ASSERT_EQ(add(rt, -1, t), 0);
	EXPECT_EQ(rt->node->parent, &t->root);
}

} // namespace

namespace {

TEST_F(ip6_fib, each_namespace_gets_its_own_tables)
{
	// The lock is released around creating the namespace, as its setup needs rtnl itself, and
	// around the release below for the same reason.
	rtnl_unlock();
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	rtnl_lock();
	ASSERT_FALSE(IS_ERR(other));
	struct fib6_table *main = other->ipv6.fib6_main_table, *local = other->ipv6.fib6_local_table;
	ASSERT_TRUE(main && local);
	EXPECT_NE(main, tb);
	EXPECT_EQ(main->id, (u32)RT_TABLE_MAIN);
	EXPECT_EQ(local->id, (u32)RT_TABLE_LOCAL);
	EXPECT_EQ(fib6_get_table(other, 0), main);
	// The null entry belongs to its namespace, so the leaf of an empty table can be told from that
	// of another namespace.
	EXPECT_NE(other->ipv6.fib6_null_entry, null_entry());
	EXPECT_EQ(main->root.leaf, other->ipv6.fib6_null_entry);
	EXPECT_EQ(other->ipv6.fib6_null_entry->flags, RTF_REJECT | RTF_NONEXTHOP);
	EXPECT_EQ(other->ipv6.fib6_null_entry->metric, 0xffffffffu);
	EXPECT_EQ(other->ipv6.fib6_null_entry->type, RTN_UNREACHABLE);
	EXPECT_EQ(other->ipv6.fib_multipath_hash_fields, 7u);
	EXPECT_EQ(fib6_take_sernum(other), 2) << "the source starts at 1";
	EXPECT_EQ(other->ipv6.rt6_stats->fib_nodes, 0u);
	EXPECT_TRUE(list_empty(&other->ipv6.walkers));
	rtnl_unlock();
	// The teardown runs from the namespace work: tables, hash, statistics and the null entry go.
	net_release(other);
	// Order matters: the release queues the cleanup, running the work performs it, and the grace
	// period lets the frees deferred by RCU happen within this test.
	ktest_run_work();
	rcu_test_end_grace_period();
	rtnl_lock();
}

} // namespace

namespace {

// An event as seen by the notifier. The count is copied at that moment, because the route's own
// count changes with later additions and deletions.
struct fib6_event {
	unsigned long type;
	struct fib6_info *rt;
	unsigned int nsiblings;
};
std::vector<fib6_event> fib6_events;

int record_v6(struct notifier_block *, unsigned long event, void *ptr)
{
	// The replay also announces the family's policy rules, which carry no route.
	if (event == FIB_EVENT_RULE_ADD || event == FIB_EVENT_RULE_DEL)
		return NOTIFY_DONE;
	// The cast is valid for route events alone, so rule events have to be gone by here; the family
	// is then read from the common part.
	auto *info = (struct fib6_entry_notifier_info *)ptr;
	if (info->info.family == AF_INET6)
		fib6_events.push_back({event, info->rt, info->nsiblings});
	return NOTIFY_DONE;
}

TEST_F(ip6_fib, notifier_events_follow_the_first_route_of_a_node)
{
	struct notifier_block nb = {};
	nb.notifier_call = record_v6;
	rtnl_unlock();
	ASSERT_EQ(register_fib_notifier(net, &nb, nullptr, nullptr), 0);
	rtnl_lock();
	// Drops what the replay at registration reported, so the list starts with the first addition.
	fib6_events.clear();

	// m1 and m2 form a ring at metric 1024. front at 5 sorts before them and later at 2000 behind,
	// so just the changes that touch the first route or its ring are announced.
	struct fib6_info *m1 = route("2001:db8::", 64, "fe80::1"), *m2 = route("2001:db8::", 64, "fe80::2"),
			 *later = route("2001:db8::", 64, nullptr, 2000), *front = route("2001:db8::", 64, nullptr, 5);
	ASSERT_EQ(add(m1), 0);
	ASSERT_EQ(add(m2), 0);
	ASSERT_EQ(add(later), 0);
	ASSERT_EQ(add(front), 0);
	ASSERT_EQ(del(front), 0);
	ASSERT_EQ(del(m2), 0);
	ASSERT_EQ(del(later), 0);
	ASSERT_EQ(del(m1), 0);
	std::vector<fib6_event> want = {
		{FIB_EVENT_ENTRY_REPLACE, m1, 0},
		{FIB_EVENT_ENTRY_APPEND, m2, 1}, // a sibling of the first route; `later` goes behind it unannounced
		{FIB_EVENT_ENTRY_REPLACE, front, 0},
		{FIB_EVENT_ENTRY_REPLACE, m1, 1}, // front leaves: its successor is announced
		{FIB_EVENT_ENTRY_DEL, m2, 0},	  // a member of the first route's ring leaves; `later` goes unannounced
		{FIB_EVENT_ENTRY_DEL, m1, 0},	  // first and alone, nothing behind it
	};
	// A wrong count is reported without ending the test, so the loop goes to the shorter length
	// and does not read past either list.
	EXPECT_EQ(fib6_events.size(), want.size());
	for (size_t i = 0; i < std::min(want.size(), fib6_events.size()); i++) {
		EXPECT_EQ(fib6_events[i].type, want[i].type) << i;
		EXPECT_EQ(fib6_events[i].rt, want[i].rt) << i;
		EXPECT_EQ(fib6_events[i].nsiblings, want[i].nsiblings) << i;
	}
	rtnl_unlock();
	EXPECT_EQ(unregister_fib_notifier(net, &nb), 0);
	rtnl_lock();
}

TEST_F(ip6_fib, route_announcements_carry_the_request_flags)
{
	rtnl_unlock();
	host_user_reset();
	struct socket *mon = nl_open(0);
	ASSERT_TRUE(mon);
	// The bind mask has one bit per group, counted from 0, while group numbers start at 1.
	ASSERT_EQ(nl_bind(mon, 0, 1u << (RTNLGRP_IPV6_ROUTE - 1)), 0);
	rtnl_lock();
	// Reads until the socket has nothing more, splits each datagram into its messages and keeps
	// type and flags, so one call returns what was announced since the socket was bound.
	auto announced = [&] {
		std::vector<std::pair<u16, u16>> v;
		for (nl_received r = nl_recv(mon); r.ret > 0; r = nl_recv(mon))
			for (auto &m : nl_split(r.data))
				v.emplace_back(nl_hdr(m).nlmsg_type, nl_hdr(m).nlmsg_flags);
		return v;
	};
	// The metrics choose the expected flags: same shares 1024 with first and so is not exclusive,
	// appended opens 7, and repl then replaces it there.
	struct fib6_info *first = route("2001:db8::", 64), *same = route("2001:db8::", 64, nullptr, 1024, b),
			 *appended = route("2001:db8::", 64, nullptr, 7), *repl = route("2001:db8::", 64, nullptr, 7, b);
	ASSERT_EQ(add(first, NLM_F_CREATE), 0);
	ASSERT_EQ(add(same, NLM_F_CREATE), 0);
	ASSERT_EQ(add(appended, NLM_F_CREATE | NLM_F_APPEND), 0);
	ASSERT_EQ(add(repl, NLM_F_REPLACE), 0);
	ASSERT_EQ(del(first), 0);
	using ann = std::vector<std::pair<u16, u16>>;
	EXPECT_EQ(announced(), (ann{
				       {RTM_NEWROUTE, NLM_F_EXCL | NLM_F_CREATE}, // a new metric
				       {RTM_NEWROUTE, NLM_F_CREATE},		  // beside a route of its metric
				       {RTM_NEWROUTE, NLM_F_EXCL | NLM_F_CREATE | NLM_F_APPEND},
				       {RTM_NEWROUTE, NLM_F_REPLACE},
				       {RTM_DELROUTE, 0},
			       }));
	rtnl_unlock();
	sock_release(mon);
	rtnl_lock();
}

} // namespace

namespace {

TEST_F(ip6_fib, routes_through_a_nexthop_object)
{
	// An object built by hand: the route code's requests are not there yet.
	struct nexthop_info nhi = {};
	// The object lives on this function's stack, so the routes that point to it must be freed
	// before the test returns. Its count starts with the test's own reference.
	struct nexthop nh = {};
	nh.id = 9;
	refcount_set(&nh.refcnt, 1);
	INIT_LIST_HEAD(&nh.fi_list);
	INIT_LIST_HEAD(&nh.f6i_list);
	nh.nh_info = &nhi;
	nhi.nh_parent = &nh;
	nhi.family = AF_INET6;
	// The object has a gateway, so its routes would qualify for a ring if they carried the next
	// hop themselves.
	nhi.fib6_nh.common.nhc_family = AF_INET6;
	nhi.fib6_nh.common.nhc_gw_family = AF_INET6;
	nhi.fib6_nh.common.nhc_gw.ipv6 = kfib6_addr("fe80::9");

	auto with_object = [&](const char *dst) {
		struct fib6_info *rt = fib6_info_alloc(GFP_KERNEL, false);
		rt->table = tb;
		rt->dst.addr = kfib6_addr(dst);
		rt->dst.plen = 64;
		rt->metric = 1024;
		rt->nh = &nh;
		refcount_inc(&nh.refcnt); // the route's, dropped when it is freed
		// Recorded like the routes of the other tests, so the creator's reference can be dropped
		// through made.
		made.push_back(rt);
		return rt;
	};
	struct fib6_info *r = with_object("2001:db8::"), *dup = with_object("2001:db8::"),
			 *other = with_object("2001:db8:1::");
	ASSERT_EQ(add(r), 0);
	EXPECT_EQ(r->nsiblings, 0u) << "object routes never form rings";
	EXPECT_EQ(nh.f6i_list.next, &r->siblings) << "on the object's route list";
	EXPECT_EQ(add(dup), -EEXIST) << "the same object is the same next hop";
	ASSERT_EQ(add(other), 0);
	EXPECT_EQ(nh.f6i_list.next, &other->siblings) << "newest first";
	ASSERT_EQ(del(r), 0);
	ASSERT_EQ(del(other), 0);
	// For such routes the siblings link serves as the link into the object's list. dup was refused
	// and so was not on it.
	EXPECT_TRUE(list_empty(&nh.f6i_list)) << "purged routes leave the list";
	// Drops the creator's reference of all three routes, the refused one included. Clearing made
	// keeps the same routes from being released a second time later.
	for (struct fib6_info *rt : made)
		fib6_info_release(rt);
	made.clear();
	// Freed routes let go of the object after a grace period, so the count can be checked only
	// after it has ended.
	rcu_test_end_grace_period();
	EXPECT_EQ(refcount_read(&nh.refcnt), 1u) << "each freed route dropped its object reference";
}

} // namespace

namespace {

TEST_F(ip6_fib, refused_source_route_leaves_no_subtree_behind)
{
	struct fib6_info *dst = route("2001:db8::", 48);
	ASSERT_EQ(add(dst), 0);
	// Values from before the attempts; a leftover subtree would show as extra nodes and as an
	// extra reference on the null entry, which is the leaf of a new subtree root.
	unsigned int nodes = stats().fib_nodes, refs = refcount_read(&null_entry()->refcnt);

	// No source node to replace: the fresh subtree root goes at once.
	struct fib6_info *src = from(route("2001:db8::", 48, "fe80::1"), "fd00::", 16);
	// The destination node exists, so the insertion gets as far as making a subtree root before
	// the replace fails in it.
	EXPECT_EQ(add(src, NLM_F_REPLACE), -ENOENT);
	EXPECT_EQ(msg(), "Can not replace route - no match found");
	EXPECT_EQ(dst->node->subtree, nullptr);
	EXPECT_EQ(stats().fib_nodes, nodes);
	EXPECT_EQ(refcount_read(&null_entry()->refcnt), refs) << "its reference on the null entry went with it";
	EXPECT_EQ(dst->node->leaf, dst);

	// Nor is a destination node made for it.
	struct fib6_info *fresh = from(route("2001:db8:7::", 48, "fe80::1"), "fd00::", 16);
	EXPECT_EQ(add(fresh, NLM_F_REPLACE), -ENOENT);
	EXPECT_EQ(stats().fib_nodes, nodes);
	EXPECT_EQ(net->ipv6.fib6_routes_require_src, 0);
}

} // namespace
