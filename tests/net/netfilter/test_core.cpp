// The hook core: arrays sorted by priority with the newest first among
// equals, the registration checks and limits, removal in place, and what
// each verdict does to a packet walking an array.
#include "nf_env.h"
#include "support/kwarn.h"
#include <zelvo/fault_inject.h>

namespace {

// The tests register hooks on init_net, walk packets through the resulting arrays and compare
// nf_calls, where each probe adds its id, with the expected order. Most walks go through run,
// which looks up the current array; those that call nf_hook_slow directly choose the array and the
// start index themselves. A registration that succeeds installs a new array, so comparing array
// pointers shows whether anything changed. Hooks are removed again by the end of a test, because
// init_net is shared and other tests expect empty points. SetUp clears nf_calls once, so a test
// that walks again clears it in between.
class nf_core : public nf_test {};

// Gives the array installed at this moment, or null for an empty point. A later change can replace
// it, so tests call this again after each one.
struct nf_hook_entries *ipv4_point(unsigned int hook) { return init_net.nf.hooks_ipv4[hook]; }

// Apart from the hook, the family and the namespace everything is null, which is enough because
// the probes ignore the state.
struct nf_hook_state ipv4_state(unsigned int hook)
{
	return {(u8)hook, NFPROTO_IPV4, nullptr, nullptr, nullptr, &init_net, nullptr};
}

// A result of 1 leaves skb with the caller, who can run it again or must free it. After any other
// result it must not be touched.
int run(unsigned int hook, struct sk_buff *skb)
{
	return nf_hook(NFPROTO_IPV4, hook, &init_net, nullptr, skb, nullptr, nullptr, nullptr);
}

} // namespace

TEST_F(nf_core, priority_order_with_the_newest_first_among_equals)
{
	nf_probe a{1, NF_VERDICT_ACCEPT}, b{2, NF_VERDICT_ACCEPT}, c{3, NF_VERDICT_ACCEPT};
	struct nf_hook_ops oa = nf_probe_ops(&a, NFPROTO_IPV4, NF_INET_LOCAL_IN, 10);
	struct nf_hook_ops ob = nf_probe_ops(&b, NFPROTO_IPV4, NF_INET_LOCAL_IN, -5);
	struct nf_hook_ops oc = nf_probe_ops(&c, NFPROTO_IPV4, NF_INET_LOCAL_IN, 10);

	// The -5 hook goes first although it is registered second. The two at 10 are ordered by age,
	// newest first, so c comes before a and the walk calls 2, 3, 1.
	ASSERT_EQ(nf_register_net_hook(&init_net, &oa), 0);
	ASSERT_EQ(nf_register_net_hook(&init_net, &ob), 0);
	ASSERT_EQ(nf_register_net_hook(&init_net, &oc), 0);
	struct sk_buff *skb = nf_test_skb();
	EXPECT_EQ(run(NF_INET_LOCAL_IN, skb), 1);
	EXPECT_EQ(nf_calls, (std::vector<int>{2, 3, 1}));
	// The walk touches only the pairs; the ops pointers follow them in the same order.
	const struct nf_hook_ops **ops = nf_hook_entries_ops(ipv4_point(NF_INET_LOCAL_IN));
	EXPECT_EQ(ops[0], &ob);
	EXPECT_EQ(ops[1], &oc);
	EXPECT_EQ(ops[2], &oa);

	// The removed hook sits in the middle, so this also shows that the entries on both sides keep
	// their order.
	nf_unregister_net_hook(&init_net, &oc);
	nf_calls.clear();
	EXPECT_EQ(run(NF_INET_LOCAL_IN, skb), 1);
	EXPECT_EQ(nf_calls, (std::vector<int>{2, 1}));
	EXPECT_EQ(nf_count(ipv4_point(NF_INET_LOCAL_IN)), 2u) << "the removed entry is gone after the shrink";
	nf_unregister_net_hook(&init_net, &ob);
	nf_unregister_net_hook(&init_net, &oa);
	EXPECT_EQ(ipv4_point(NF_INET_LOCAL_IN), nullptr) << "the last unregistration empties the point";
	kfree_skb(skb);
}

TEST_F(nf_core, a_bpf_kind_needs_a_priority_of_its_own)
{
	nf_probe p{1, NF_VERDICT_ACCEPT};
	struct nf_hook_ops first = nf_probe_ops(&p, NFPROTO_IPV4, NF_INET_FORWARD, 50);
	struct nf_hook_ops bpf_same = nf_probe_ops(&p, NFPROTO_IPV4, NF_INET_FORWARD, 50, nullptr, NF_HOOK_KIND_BPF);
	struct nf_hook_ops plain_same = nf_probe_ops(&p, NFPROTO_IPV4, NF_INET_FORWARD, 50);
	struct nf_hook_ops bpf_other = nf_probe_ops(&p, NFPROTO_IPV4, NF_INET_FORWARD, 51, nullptr, NF_HOOK_KIND_BPF);

	ASSERT_EQ(nf_register_net_hook(&init_net, &first), 0);
	struct nf_hook_entries *before = ipv4_point(NF_INET_FORWARD);
	// Priority 50 is taken, and a BPF-kind hook may not share one. The ordinary hook below may,
	// and the BPF one gets in at 51.
	EXPECT_EQ(nf_register_net_hook(&init_net, &bpf_same), -EBUSY);
	EXPECT_EQ(ipv4_point(NF_INET_FORWARD), before) << "a refused registration changes nothing";
	EXPECT_EQ(nf_register_net_hook(&init_net, &plain_same), 0);
	EXPECT_EQ(nf_register_net_hook(&init_net, &bpf_other), 0);
	EXPECT_EQ(nf_count(ipv4_point(NF_INET_FORWARD)), 3u);
	nf_unregister_net_hook(&init_net, &first);
	nf_unregister_net_hook(&init_net, &plain_same);
	nf_unregister_net_hook(&init_net, &bpf_other);
	EXPECT_EQ(ipv4_point(NF_INET_FORWARD), nullptr);
}

TEST_F(nf_core, at_most_1024_entries_at_a_point)
{
	nf_probe p{1, NF_VERDICT_ACCEPT};
	// The vector gets its full size at once because the arrays keep pointers to its elements,
	// which a reallocation would leave dangling. The one extra element is for the refused
	// registration.
	std::vector<struct nf_hook_ops> ops(NF_MAX_HOOK_ENTRIES + 1);
	for (unsigned int i = 0; i < ops.size(); i++)
		ops[i] = nf_probe_ops(&p, NFPROTO_BRIDGE, NF_INET_POST_ROUTING, (int)i);

	for (unsigned int i = 0; i < NF_MAX_HOOK_ENTRIES; i++) {
		ASSERT_EQ(nf_register_net_hook(&init_net, &ops[i]), 0) << i;
		// Each registration replaces the array, and the old one is freed only after a grace
		// period. Ending one every 64 rounds keeps up to a thousand growing arrays from piling up.
		if (i % 64 == 0)
			rcu_test_end_grace_period();
	}
	EXPECT_EQ(nf_register_net_hook(&init_net, &ops[NF_MAX_HOOK_ENTRIES]), -E2BIG);
	// The refused registration must leave the full array as it was.
	EXPECT_EQ(nf_count(init_net.nf.hooks_bridge[NF_INET_POST_ROUTING]), (unsigned int)NF_MAX_HOOK_ENTRIES);
	for (unsigned int i = 0; i < NF_MAX_HOOK_ENTRIES; i++) {
		nf_unregister_net_hook(&init_net, &ops[i]);
		if (i % 64 == 0)
			rcu_test_end_grace_period();
	}
	EXPECT_EQ(init_net.nf.hooks_bridge[NF_INET_POST_ROUTING], nullptr);
}

TEST_F(nf_core, an_inet_hook_lands_on_ipv4_and_ipv6_or_on_neither)
{
	nf_probe p{1, NF_VERDICT_ACCEPT};
	struct nf_hook_ops both = nf_probe_ops(&p, NFPROTO_INET, NF_INET_LOCAL_OUT, 0);

	ASSERT_EQ(nf_register_net_hook(&init_net, &both), 0);
	EXPECT_EQ(nf_count(init_net.nf.hooks_ipv4[NF_INET_LOCAL_OUT]), 1u);
	EXPECT_EQ(nf_count(init_net.nf.hooks_ipv6[NF_INET_LOCAL_OUT]), 1u);
	// One ops stands behind two entries here, so a single unregistration has to clear both
	// families.
	nf_unregister_net_hook(&init_net, &both);
	EXPECT_EQ(init_net.nf.hooks_ipv4[NF_INET_LOCAL_OUT], nullptr);
	EXPECT_EQ(init_net.nf.hooks_ipv6[NF_INET_LOCAL_OUT], nullptr);

	// IPv6 refuses a BPF-kind hook at a priority it has: IPv4's registration is undone.
	struct nf_hook_ops v6 = nf_probe_ops(&p, NFPROTO_IPV6, NF_INET_LOCAL_OUT, 7);
	struct nf_hook_ops bpf = nf_probe_ops(&p, NFPROTO_INET, NF_INET_LOCAL_OUT, 7, nullptr, NF_HOOK_KIND_BPF);
	// This blocks priority 7 for IPv6 only. The BPF hook therefore gets past IPv4 and fails on the
	// second half, which is the case that needs undoing.
	ASSERT_EQ(nf_register_net_hook(&init_net, &v6), 0);
	EXPECT_EQ(nf_register_net_hook(&init_net, &bpf), -EBUSY);
	EXPECT_EQ(init_net.nf.hooks_ipv4[NF_INET_LOCAL_OUT], nullptr);
	// The entry left is the v6 hook itself: the undo must not remove anything the failed call did
	// not add.
	EXPECT_EQ(nf_count(init_net.nf.hooks_ipv6[NF_INET_LOCAL_OUT]), 1u);
	nf_unregister_net_hook(&init_net, &v6);
}

TEST_F(nf_core, device_hooks_need_a_device_of_the_namespace)
{
	struct net_device *dev = alloc_netdev(0, "nft%d", NAME_ENUM, ether_setup);
	struct net_device *foreign = alloc_netdev(0, "nfx%d", NAME_ENUM, ether_setup);
	ASSERT_TRUE(dev && foreign);
	// Only the address matters: it differs from &init_net, which makes the device foreign.
	static struct net_namespace elsewhere;
	foreign->nd_net = &elsewhere;
	nf_probe p{1, NF_VERDICT_ACCEPT};

	// The rows cover a hook number the netdev family does not have, a missing device, and a device
	// that belongs to another namespace. The inet family's ingress hook has the same need for a
	// device.
	struct {
		u8 pf;
		unsigned int hooknum;
		struct net_device *dev;
	} refused[] = {
		{NFPROTO_NETDEV, 2, dev},
		{NFPROTO_NETDEV, NF_NETDEV_INGRESS, nullptr},
		{NFPROTO_NETDEV, NF_NETDEV_EGRESS, foreign},
		{NFPROTO_INET, NF_INET_INGRESS, nullptr},
		{NFPROTO_INET, NF_INET_INGRESS, foreign},
	};
	for (auto &c : refused) {
		struct nf_hook_ops ops = nf_probe_ops(&p, c.pf, c.hooknum, 0, c.dev);
		EXPECT_EQ(nf_register_net_hook(&init_net, &ops), -EINVAL) << (int)c.pf << " " << c.hooknum;
	}
	EXPECT_EQ(foreign->nf_egress_hooks, nullptr);

	// Ingress and egress switch the device layer's hook calls on while they have hooks.
	int ingress = static_key_count(&ingress_needed_key), egress = static_key_count(&egress_needed_key);
	// The key counts read above are a baseline, since the keys are global and need not start at
	// zero.
	struct nf_hook_ops in = nf_probe_ops(&p, NFPROTO_NETDEV, NF_NETDEV_INGRESS, 0, dev);
	struct nf_hook_ops inet_in = nf_probe_ops(&p, NFPROTO_INET, NF_INET_INGRESS, 1, dev);
	struct nf_hook_ops out = nf_probe_ops(&p, NFPROTO_NETDEV, NF_NETDEV_EGRESS, 0, dev);
	ASSERT_EQ(nf_register_net_hook(&init_net, &in), 0);
	ASSERT_EQ(nf_register_net_hook(&init_net, &inet_in), 0);
	ASSERT_EQ(nf_register_net_hook(&init_net, &out), 0);
	// The netdev and inet forms of ingress land in the same array of the device, so it holds two
	// entries. The keys count hooks, not devices: two more for ingress, one more for egress.
	EXPECT_EQ(nf_count(dev->nf_ingress_hooks), 2u);
	EXPECT_EQ(nf_count(dev->nf_egress_hooks), 1u);
	EXPECT_EQ(static_key_count(&ingress_needed_key), ingress + 2);
	EXPECT_EQ(static_key_count(&egress_needed_key), egress + 1);
	nf_unregister_net_hook(&init_net, &in);
	nf_unregister_net_hook(&init_net, &inet_in);
	nf_unregister_net_hook(&init_net, &out);
	EXPECT_EQ(dev->nf_ingress_hooks, nullptr);
	EXPECT_EQ(dev->nf_egress_hooks, nullptr);
	EXPECT_EQ(static_key_count(&ingress_needed_key), ingress);
	EXPECT_EQ(static_key_count(&egress_needed_key), egress);
	// The device goes back to a real namespace before it is freed, because elsewhere is a zeroed
	// object that was never set up.
	foreign->nd_net = &init_net;
	free_netdev(dev);
	free_netdev(foreign);
}

TEST_F(nf_core, unknown_ops_warn_once_and_change_nothing)
{
	ktest_expect_warning("net/netfilter/core.cpp:");
	nf_probe p{1, NF_VERDICT_ACCEPT}, q{2, NF_VERDICT_ACCEPT};
	struct nf_hook_ops reg = nf_probe_ops(&p, NFPROTO_IPV4, NF_INET_POST_ROUTING, 0);
	// This one has the same family, point and priority as reg but was never registered. A lookup
	// by those values alone would remove the wrong hook.
	struct nf_hook_ops never = nf_probe_ops(&q, NFPROTO_IPV4, NF_INET_POST_ROUTING, 0);
	ASSERT_EQ(nf_register_net_hook(&init_net, &reg), 0);
	struct nf_hook_entries *before = ipv4_point(NF_INET_POST_ROUTING);

	KlogCapture log;
	nf_unregister_net_hook(&init_net, &never);
	nf_unregister_net_hook(&init_net, &never);
	std::string text = log.joined();
	// The numbers are the family, 2 for IPv4, and the hook, 4 for post-routing. The next search
	// starts one character further on to look for a second warning.
	size_t at = text.find("hook not found, pf 2 num 4");
	EXPECT_NE(at, std::string::npos) << text;
	EXPECT_EQ(text.find("hook not found", at + 1), std::string::npos) << "warned once only";
	EXPECT_EQ(ipv4_point(NF_INET_POST_ROUTING), before);
	nf_unregister_net_hook(&init_net, &reg);
}

TEST_F(nf_core, registering_a_set_undoes_it_on_the_first_error)
{
	ktest_expect_warning("net/netfilter/core.cpp:");
	nf_probe p{1, NF_VERDICT_ACCEPT};
	// The third hook number equals the number of ARP hooks, so it is one past the last valid
	// index. The set fails there after two registrations have succeeded.
	struct nf_hook_ops set[] = {
		nf_probe_ops(&p, NFPROTO_IPV4, NF_INET_PRE_ROUTING, 0),
		nf_probe_ops(&p, NFPROTO_ARP, 1, 0),
		nf_probe_ops(&p, NFPROTO_ARP, NF_ARP_NUMHOOKS, 0),
	};
	// An empty set succeeds without registering anything.
	EXPECT_EQ(nf_register_net_hooks(&init_net, set, 0), 0);
	EXPECT_EQ(nf_register_net_hooks(&init_net, set, 3), -EINVAL);
	EXPECT_EQ(ipv4_point(NF_INET_PRE_ROUTING), nullptr);
	EXPECT_EQ(init_net.nf.hooks_arp[1], nullptr);
	// Without the bad element the same ops register normally, so the undo left them reusable.
	ASSERT_EQ(nf_register_net_hooks(&init_net, set, 2), 0);
	EXPECT_EQ(nf_count(init_net.nf.hooks_arp[1]), 1u);
	nf_unregister_net_hooks(&init_net, set, 2);
	EXPECT_EQ(init_net.nf.hooks_arp[1], nullptr);
}

namespace {

// Plays a hook that takes the packet over. It belongs only with verdicts after which the core
// leaves the packet alone; with a drop it would be freed twice.
void free_it(nf_probe *, struct sk_buff *skb) { kfree_skb(skb); }

} // namespace

TEST_F(nf_core, verdicts)
{
	// Accept goes on to the second hook, and so does a queue verdict with the bypass flag when no
	// handler exists. Without the flag the packet is dropped but the result is 0. A drop returns
	// the error packed into its verdict, or -EPERM when that is 0. Stolen and stop end the walk
	// with 0 and leave freeing to the hook.
	struct {
		const char *what;
		unsigned int verdict;
		bool hook_frees;
		int result;
		std::vector<int> calls;
	} cases[] = {
		{"accept", NF_VERDICT_ACCEPT, false, 1, {1, 2}},
		{"drop", nf_drop_verdict(0), false, -EPERM, {1}},
		{"drop with an error", nf_drop_verdict(-113), false, -113, {1}},
		{"stolen", NF_VERDICT_STOLEN, true, 0, {1}},
		{"stop", NF_VERDICT_STOP, true, 0, {1}},
		{"queue, no handler, bypass", nf_queue_verdict(3) | NF_VERDICT_BYPASS, false, 1, {1, 2}},
		{"queue, no handler", nf_queue_verdict(3), false, 0, {1}},
	};
	for (auto &c : cases) {
		// The first probe gets the lower priority and so runs first. The second only shows whether
		// the walk went on.
		nf_probe first{1, c.verdict}, second{2, NF_VERDICT_ACCEPT};
		if (c.hook_frees)
			first.act = free_it;
		struct nf_hook_ops o1 = nf_probe_ops(&first, NFPROTO_IPV4, NF_INET_PRE_ROUTING, 0);
		struct nf_hook_ops o2 = nf_probe_ops(&second, NFPROTO_IPV4, NF_INET_PRE_ROUTING, 1);
		ASSERT_EQ(nf_register_net_hook(&init_net, &o1), 0);
		ASSERT_EQ(nf_register_net_hook(&init_net, &o2), 0);
		nf_calls.clear();
		struct sk_buff *skb = nf_test_skb();
		int ret = run(NF_INET_PRE_ROUTING, skb);
		EXPECT_EQ(ret, c.result) << c.what;
		EXPECT_EQ(nf_calls, c.calls) << c.what;
		// Only 1 leaves the packet with the caller; ASan sees any other path leak or double free.
		if (ret == 1)
			kfree_skb(skb);
		nf_unregister_net_hook(&init_net, &o1);
		nf_unregister_net_hook(&init_net, &o2);
	}
}

TEST_F(nf_core, a_start_index_at_the_count_runs_nothing)
{
	nf_probe p{1, nf_drop_verdict(0)};
	struct nf_hook_ops ops = nf_probe_ops(&p, NFPROTO_IPV4, NF_INET_LOCAL_IN, 0);
	ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
	struct nf_hook_state state = ipv4_state(NF_INET_LOCAL_IN);
	struct sk_buff *skb = nf_test_skb();

	// The array has one entry, so index 1 is already its end. That hook would drop the packet, so
	// running it would show in the result as well as in nf_calls.
	EXPECT_EQ(nf_hook_slow(skb, &state, ipv4_point(NF_INET_LOCAL_IN), 1), 1);
	EXPECT_TRUE(nf_calls.empty());
	kfree_skb(skb);
	nf_unregister_net_hook(&init_net, &ops);
}

namespace {

// The first hook takes the second (and itself) away while the packet is between them.
void remove_others(nf_probe *self, struct sk_buff *)
{
	auto *victims = (struct nf_hook_ops *)self->arg;
	// The order matters. This removal overwrites the entry in the very array being walked and then
	// installs a shorter one. Had victims[0] gone first, this one would change only the shorter
	// array, and the walk would still meet the dropping hook in the old one.
	nf_unregister_net_hook(&init_net, &victims[1]);
	nf_unregister_net_hook(&init_net, &victims[0]);
}

} // namespace

TEST_F(nf_core, a_walk_during_removal_sees_the_old_hook_or_accept)
{
	nf_probe a{1, NF_VERDICT_ACCEPT}, b{2, nf_drop_verdict(0)}, c{3, NF_VERDICT_ACCEPT};
	struct nf_hook_ops ops[] = {
		nf_probe_ops(&a, NFPROTO_IPV6, NF_INET_FORWARD, 0),
		nf_probe_ops(&b, NFPROTO_IPV6, NF_INET_FORWARD, 1),
		nf_probe_ops(&c, NFPROTO_IPV6, NF_INET_FORWARD, 2),
	};
	a.act = remove_others;
	a.arg = ops;
	ASSERT_EQ(nf_register_net_hooks(&init_net, ops, 3), 0);
	// The walk uses this array to its end, even after the point holds a shorter one.
	struct nf_hook_entries *walked = init_net.nf.hooks_ipv6[NF_INET_FORWARD];
	struct nf_hook_state state = {NF_INET_FORWARD, NFPROTO_IPV6, nullptr, nullptr, nullptr, &init_net, nullptr};
	struct sk_buff *skb = nf_test_skb();

	// No grace period passes during the walk: the replaced array stays readable (ASan checks it).
	EXPECT_EQ(nf_hook_slow(skb, &state, walked, 0), 1) << "the dropping hook became an accepting dummy";
	EXPECT_EQ(nf_calls, (std::vector<int>{1, 3}));
	// Two removals shrank the point from three entries to one, and c is what remains.
	EXPECT_EQ(nf_count(init_net.nf.hooks_ipv6[NF_INET_FORWARD]), 1u);
	kfree_skb(skb);
	// The walk is over, so the replaced arrays can now be freed.
	rcu_test_end_grace_period();
	nf_unregister_net_hook(&init_net, &ops[2]);
}

namespace {

// The probe calls this before it reads its verdict, so the choice holds for the packet at hand. A
// verdict of 0 is a drop.
void drop_marked(nf_probe *self, struct sk_buff *skb) { self->verdict = skb->mark ? 0u : NF_VERDICT_ACCEPT; }

} // namespace

TEST_F(nf_core, a_list_keeps_its_survivors_in_order)
{
	nf_probe p{1, NF_VERDICT_ACCEPT};
	p.act = drop_marked;
	struct nf_hook_ops ops = nf_probe_ops(&p, NFPROTO_IPV4, NF_INET_PRE_ROUTING, 0);
	ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
	LIST_HEAD(list);
	struct sk_buff *skbs[4];
	for (int i = 0; i < 4; i++) {
		skbs[i] = nf_test_skb();
		// The two dropped packets are neighbours in the middle, so the list has to be joined
		// across both of them.
		skbs[i]->mark = i == 1 || i == 2;
		list_add_tail(&skbs[i]->list, &list);
	}
	struct nf_hook_state state = ipv4_state(NF_INET_PRE_ROUTING);

	// The core frees what it drops, so skbs[1] and skbs[2] dangle from here on and may only be
	// left alone.
	nf_hook_slow_list(&list, &state, ipv4_point(NF_INET_PRE_ROUTING));
	std::vector<struct sk_buff *> left;
	struct sk_buff *skb, *next;
	// Each survivor is unlinked as it is visited, which needs the iterator that fetches the next
	// one first. Off the list, a packet can be freed without leaving its neighbours pointing at
	// it.
	list_for_each_entry_safe(skb, next, &list, list) {
		left.push_back(skb);
		skb_list_del_init(skb);
	}
	EXPECT_EQ(left, (std::vector<struct sk_buff *>{skbs[0], skbs[3]}));
	for (auto *s : left)
		kfree_skb(s);
	nf_unregister_net_hook(&init_net, &ops);
}

TEST_F(nf_core, destroying_a_tracking_entry_without_a_tracker_warns_every_time)
{
	ktest_expect_warning("net/netfilter/core.cpp:");
	struct nf_conntrack ct = {};
	KlogCapture log;
	nf_conntrack_destroy(&ct);
	nf_conntrack_destroy(&ct);
	std::string text = log.joined();
	size_t first = text.find("WARNING");
	ASSERT_NE(first, std::string::npos) << text;
	EXPECT_NE(text.find("WARNING", first + 1), std::string::npos) << text;
	// With no tracker there is nothing to ask, so the answer is false and the null arguments are
	// never used.
	EXPECT_FALSE(nf_ct_get_tuple_skb(nullptr, nullptr));
}

TEST_F(nf_core, without_memory_a_removed_entry_stays_an_accepting_dummy)
{
	nf_probe a{1, NF_VERDICT_ACCEPT}, b{2, nf_drop_verdict(0)}, c{3, NF_VERDICT_ACCEPT};
	struct nf_hook_ops oa = nf_probe_ops(&a, NFPROTO_IPV4, NF_INET_LOCAL_IN, 0);
	struct nf_hook_ops ob = nf_probe_ops(&b, NFPROTO_IPV4, NF_INET_LOCAL_IN, 1);
	struct nf_hook_ops oc = nf_probe_ops(&c, NFPROTO_IPV4, NF_INET_LOCAL_IN, 2);
	ASSERT_EQ(nf_register_net_hook(&init_net, &oa), 0);
	ASSERT_EQ(nf_register_net_hook(&init_net, &ob), 0);
	struct nf_hook_entries *before = ipv4_point(NF_INET_LOCAL_IN);

	// The next allocation fails. Registration needs a new array, so it reports the error and the
	// old array stays in place.
	alloc_fault_inject_nth(1);
	EXPECT_EQ(nf_register_net_hook(&init_net, &oc), -ENOMEM);
	EXPECT_EQ(ipv4_point(NF_INET_LOCAL_IN), before);
	// Unregistering cannot report a failure. It first turns the entry into an accepting dummy in
	// place, which needs no memory, and only then tries to allocate the shorter array.
	alloc_fault_inject_nth(1);
	nf_unregister_net_hook(&init_net, &ob);
	// This has to come before nf_test_skb, which allocates too.
	alloc_fault_inject_reset();
	EXPECT_EQ(ipv4_point(NF_INET_LOCAL_IN), before) << "the shrink failed";
	// The count still includes the dummy. The walk passes it without a recorded call, and b's drop
	// no longer happens.
	EXPECT_EQ(nf_count(before), 2u);
	struct sk_buff *skb = nf_test_skb();
	EXPECT_EQ(run(NF_INET_LOCAL_IN, skb), 1);
	EXPECT_EQ(nf_calls, (std::vector<int>{1}));

	// The next change drops the dummy.
	ASSERT_EQ(nf_register_net_hook(&init_net, &oc), 0);
	// The old array held a and the dummy. The new one takes a and c, so the count is 2 and not 3.
	EXPECT_EQ(nf_count(ipv4_point(NF_INET_LOCAL_IN)), 2u);
	nf_calls.clear();
	EXPECT_EQ(run(NF_INET_LOCAL_IN, skb), 1);
	EXPECT_EQ(nf_calls, (std::vector<int>{1, 3}));
	kfree_skb(skb);
	nf_unregister_net_hook(&init_net, &oa);
	nf_unregister_net_hook(&init_net, &oc);
}
