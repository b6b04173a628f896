// IPv4 policy rules: the TOS checks, the split of the local table the
// first rule causes, selection by source prefix, reject actions,
// suppression of default-route answers, fresh tables for rules without
// one, and the FIB notifier replay of rules and routes.
#include <string>
#include <vector>

#include "support/kfib.h"
#include "support/knetlink.h"
#include <arch/uaccess.h>
#include <net/fib_rules.h>
#include <net/fib_notifier.h>
#include <net/sock.h>
#include <zelvo/skbuff.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>

namespace {

// Builds the body of a rule request: a fib_rule_hdr followed by attributes. The setters return the
// message so that calls can be chained.
struct rule_msg {
	std::string payload;

	// The header must come first, since hdr() reads the start of the payload. Fields not set here
	// stay zero, which leaves both prefix lengths at 0.
	explicit rule_msg(u8 action = FR_ACT_TO_TBL, u8 tos = 0)
	{
		struct fib_rule_hdr h = {};
		h.family = AF_INET;
		h.action = action;
		h.tos = tos;
		payload.assign((const char *)&h, sizeof h);
	}
	// Points into the string, which an appended attribute may move, so fetch it anew for each use.
	struct fib_rule_hdr *hdr() { return (struct fib_rule_hdr *)payload.data(); }
	rule_msg &u32a(u16 type, u32 v)
	{
		payload += nl_attr(type, nl_u32(v));
		return *this;
	}
	// A prefix is split over two places: its length goes into the header and its address into an
	// attribute. The length is written before the append can move the header.
	rule_msg &src(__be32 a, u8 len)
	{
		hdr()->src_len = len;
		return u32a(ra_src, a);
	}
	rule_msg &dst(__be32 a, u8 len)
	{
		hdr()->dst_len = len;
		return u32a(ra_dst, a);
	}
};

// Sends rule requests to fib_nl_newrule directly and checks their effect through fib_lookup.
// TearDown rebuilds the default rules and empties the tables the tests added, so that one test's
// policy does not reach the next.
struct fib4_rules : kfib_env {
	struct sk_buff *skb = nullptr;

	void SetUp() override
	{
		kfib_env::SetUp();
		ASSERT_TRUE(init_net.ipv4.fib.rules_ops) << "the namespace's FIB set-up registers the rules";
		skb = alloc_skb(64, GFP_KERNEL);
		ASSERT_TRUE(skb);
		// fib_nl_newrule is handed no namespace, only this buffer; the socket set on it belongs to
		// init_net.
		skb->sk = init_net.rtnl_sock;
	}
	void TearDown() override
	{
		kfree_skb(skb);
		// The next test starts from the three default rules again.
		fib4_rules_exit(&init_net);
		EXPECT_EQ(fib4_rules_init(&init_net), 0);
		// A split gave the local table a record of its own; the tests' other tables empty with the devices.
		local_tb = fib_table_get(&init_net, RT_TABLE_LOCAL);
		// Forced unregistering marks the next hops on both devices dead, and the flush then
		// removes their routes from all tables, such as 100 and 200. Routes on another device are
		// not covered, so a test must remove those itself.
		fib_nh_sync_down_dev(a, NETDEV_UNREGISTER, true);
		fib_nh_sync_down_dev(b, NETDEV_UNREGISTER, true);
		fib_flush_all(&init_net);
		kfib_env::TearDown();
	}
	// The message is taken by value, so adding the priority does not change the caller's copy.
	int add(rule_msg m, u32 prio)
	{
		m.u32a(ra_priority, prio);
		std::string bytes = nl_msg(RTM_NEWRULE, NLM_F_IS_REQUEST | NLM_F_CREATE, 1, m.payload);
		// Cleared so that msg() afterwards reports on this request only.
		ack = {};
		return fib_nl_newrule(skb, (struct nlmsghdr *)bytes.data(), &ack);
	}
	// Creates the table if it does not exist yet. The device given replaces the one on_a filled
	// in.
	int route(__be32 dst, u8 len, struct net_device *dev, u32 table)
	{
		struct fib_config cfg = on_a(dst, len);
		cfg.fc_oif = dev->ifindex;
		cfg.fc_table = table;
		struct fib_table *tb = fib_new_table(&init_net, table);
		return tb ? insert(cfg, tb) : -ENOBUFS;
	}
	// Goes through the policy rules, unlike the base fixture's lookup, which asks one table
	// directly.
	int look(__be32 daddr, __be32 saddr, struct fib_result *res, u8 tos = 0)
	{
		struct flowi4 fl4 = {};
		fl4.daddr = daddr;
		fl4.saddr = saddr;
		fl4.flowi4_tos = tos;
		return fib_lookup(&init_net, &fl4, res, 0);
	}
	// Returns the rules in list order, which is by ascending priority value. The pointers are
	// borrowed and the list is a snapshot, so call it again after a change.
	std::vector<struct fib_rule *> rules()
	{
		std::vector<struct fib_rule *> v;
		struct fib_rule *r;
		list_for_each_entry(r, &init_net.ipv4.fib.rules_ops->rules, rule_link)
			v.push_back(r);
		return v;
	}
};

// Declared first: it needs a namespace whose local table still shares the main trie.
TEST_F(fib4_rules, first_rule_splits_local_and_defaults_stay_default)
{
	auto defaults = rules();
	ASSERT_EQ(defaults.size(), 3u);
	const u32 prios[] = {0, 32766, 32767}, tables[] = {RT_TABLE_LOCAL, RT_TABLE_MAIN, RT_TABLE_DEFAULT};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(defaults[i]->prio, prios[i]);
		EXPECT_EQ(defaults[i]->table, tables[i]);
		EXPECT_TRUE(fib4_rule_default(defaults[i]));
	}
	// Both table records point at one trie until the split, and the rest of the test depends on
	// starting there.
	ASSERT_EQ(local_tb->tb_data, main_tb->tb_data) << "not yet split";
	// A local address placed in the shared trie gives the split something to move out of main.
	struct fib_config loc = on_a(kfib_addr(10, 5, 0, 1), 32, RT_SCOPE_HOST);
	loc.fc_type = RTN_LOCAL;
	loc.fc_table = RT_TABLE_LOCAL;
	ASSERT_EQ(insert(loc, local_tb), 0);

	// Bad TOS values are refused before anything changes.
	struct {
		u8 tos;
		int err;
		const char *text;
	} cases[] = {
		{0x20, -EINVAL, "Invalid tos"},
		{0x01, -EINVAL, "Invalid dsfield (tos): ECN bits must be 0"},
		{0x10, 0, ""},
	};
	for (auto &c : cases) {
		// Only the refused rows run here. The accepted value, 0x10, is sent after the loop because
		// it splits the tables for good.
		if (c.err) {
			rule_msg m(FR_ACT_TO_TBL, c.tos);
			EXPECT_EQ(add(m.u32a(ra_table, 100), 1000), c.err) << (int)c.tos;
			EXPECT_EQ(msg(), c.text);
			// A refused rule must leave no effect: the custom-rule mark stays clear and the trie
			// is still shared.
			EXPECT_FALSE(init_net.ipv4.fib.fib_has_custom_rules);
			EXPECT_EQ(fib_table_get(&init_net, RT_TABLE_LOCAL)->tb_data, main_tb->tb_data);
		}
	}
	rule_msg ok(FR_ACT_TO_TBL, 0x10);
	ASSERT_EQ(add(ok.u32a(ra_table, 100), 1000), 0) << msg();
	EXPECT_TRUE(init_net.ipv4.fib.fib_has_custom_rules);

	struct fib_table *split = fib_table_get(&init_net, RT_TABLE_LOCAL);
	ASSERT_NE(split->tb_data, main_tb->tb_data);
	struct fib_result res = {};
	// The same call would have found the address before the split; -EAGAIN means that the table
	// has no match.
	EXPECT_EQ(lookup(kfib_addr(10, 5, 0, 1), &res), -EAGAIN) << "main no longer holds local routes";
	ASSERT_EQ(lookup(kfib_addr(10, 5, 0, 1), &res, 0, 0, split), 0);
	EXPECT_EQ(res.type, RTN_LOCAL);
	// Through the rules, the local rule answers first.
	ASSERT_EQ(look(kfib_addr(10, 5, 0, 1), 0, &res), 0);
	EXPECT_EQ(res.type, RTN_LOCAL);

	// The list now holds four rules, and the added one must not count as a default. Sorted by
	// priority it is 0, 1000, 32766, 32767, so the new rule is at index 1.
	int defaults_left = 0;
	for (auto *r : rules())
		defaults_left += fib4_rule_default(r);
	EXPECT_EQ(defaults_left, 3);
	EXPECT_FALSE(fib4_rule_default(rules()[1])) << "the TOS rule at 1000";
	// The route must be removed through the new record, as it no longer lives in the trie that
	// local_tb was fetched with.
	ASSERT_EQ(remove(loc, split), 0);
}

TEST_F(fib4_rules, source_prefix_selects_a_table_and_absent_tables_fall_through)
{
	ASSERT_EQ(route(kfib_addr(10, 20, 0, 0), 16, a, RT_TABLE_MAIN), 0);
	rule_msg m;
	// The flow value is the class id the lookup reports when this rule answers, which lets the
	// checks below tell which rule was used.
	ASSERT_EQ(add(m.src(kfib_addr(10, 0, 0, 0), 8).u32a(ra_table, 100).u32a(ra_flow, 0x00050003), 100), 0) << msg();

	struct fib_result res = {};
	// The source matches the rule at 100, but its table does not exist yet, so the search moves on
	// to main rather than failing.
	ASSERT_EQ(look(kfib_addr(10, 20, 0, 5), kfib_addr(10, 1, 2, 3), &res), 0) << "table 100 absent: main answers";
	EXPECT_EQ(res.nhc->nhc_dev, a);
	EXPECT_EQ(res.tclassid, 0u) << "the main rule answered";

	// The same prefix on the other device: from here on the device in the result shows which table
	// answered.
	ASSERT_EQ(route(kfib_addr(10, 20, 0, 0), 16, b, 100), 0);
	ASSERT_EQ(look(kfib_addr(10, 20, 0, 5), kfib_addr(10, 1, 2, 3), &res), 0);
	EXPECT_EQ(res.nhc->nhc_dev, b);
	EXPECT_EQ(res.tclassid, 0x00050003u);
	ASSERT_EQ(look(kfib_addr(10, 20, 0, 5), kfib_addr(11, 0, 0, 1), &res), 0);
	EXPECT_EQ(res.nhc->nhc_dev, a) << "another source skips the rule";
}

TEST_F(fib4_rules, a_local_route_in_a_table_a_rule_chooses_is_this_hosts)
{
	// A whole /16 of local type on the loopback device, placed in table 100 rather than in the
	// local table.
	struct fib_config loc = on_a(kfib_addr(10, 79, 0, 0), 16, RT_SCOPE_HOST);
	loc.fc_type = RTN_LOCAL;
	loc.fc_table = 100;
	loc.fc_oif = init_net.loopback->ifindex;
	struct fib_table *t100 = fib_new_table(&init_net, 100);
	ASSERT_TRUE(t100);
	ASSERT_EQ(insert(loc, t100), 0) << msg();
	rcu_read_lock();
	// The route exists already, but without a rule leading to table 100 the address does not count
	// as this host's. With false as the last argument no device reference is taken, so the result
	// is used inside the RCU section.
	EXPECT_EQ(__ip_dev_find(&init_net, kfib_addr(10, 79, 2, 3), false), nullptr) << "no rule reaches table 100";
	rcu_read_unlock();
	rule_msg m;
	ASSERT_EQ(add(m.dst(kfib_addr(10, 79, 0, 0), 16).u32a(ra_table, 100), 100), 0) << msg();
	rcu_read_lock();
	EXPECT_EQ(__ip_dev_find(&init_net, kfib_addr(10, 79, 2, 3), false), init_net.loopback);
	EXPECT_EQ(__ip_dev_find(&init_net, kfib_addr(10, 80, 2, 3), false), nullptr);
	rcu_read_unlock();
	// This route is on loopback, which the device flush in TearDown does not touch.
	ASSERT_EQ(remove(loc, t100), 0);
}

TEST_F(fib4_rules, reject_actions_and_no_answer)
{
	rule_msg pro(FR_ACT_PROHIBIT), unr(FR_ACT_UNREACHABLE);
	ASSERT_EQ(add(pro.dst(kfib_addr(10, 30, 0, 0), 16), 50), 0) << msg();
	ASSERT_EQ(add(unr.dst(kfib_addr(10, 31, 0, 0), 16), 51), 0) << msg();
	// Main has a route covering 10.30 and 10.31 too, so the errors below show that the rules at 50
	// and 51 are tried before it.
	ASSERT_EQ(route(kfib_addr(10, 0, 0, 0), 8, a, RT_TABLE_MAIN), 0);

	struct fib_result res = {};
	EXPECT_EQ(look(kfib_addr(10, 30, 1, 1), 0, &res), -EACCES);
	EXPECT_EQ(look(kfib_addr(10, 31, 1, 1), 0, &res), -ENETUNREACH);
	EXPECT_EQ(look(kfib_addr(10, 32, 1, 1), 0, &res), 0);
	// A single table reports -EAGAIN for no match; once the rules are exhausted, the caller gets
	// -ENETUNREACH instead.
	EXPECT_EQ(look(kfib_addr(99, 0, 0, 1), 0, &res), -ENETUNREACH) << "no rule answers";
}

TEST_F(fib4_rules, suppressed_default_route_moves_on)
{
	ASSERT_EQ(route(0, 0, b, 200), 0);
	ASSERT_EQ(route(kfib_addr(10, 40, 0, 0), 16, b, 200), 0);
	ASSERT_EQ(route(0, 0, a, RT_TABLE_MAIN), 0);
	rule_msg m;
	// A limit of 0 discards answers whose prefix length is 0 or less, that is, the default route
	// alone.
	ASSERT_EQ(add(m.u32a(ra_table, 200).u32a(ra_suppress_prefixlen, 0), 10), 0) << msg();

	struct fib_result res = {};
	ASSERT_EQ(look(kfib_addr(10, 40, 0, 1), 0, &res), 0);
	EXPECT_EQ(res.nhc->nhc_dev, b) << "a /16 is longer than the limit";
	// Table 200 offers only its default route for 10.41.0.1. That answer is dropped, the search
	// goes on to main, and main's default route on a is used.
	ASSERT_EQ(look(kfib_addr(10, 41, 0, 1), 0, &res), 0);
	EXPECT_EQ(res.nhc->nhc_dev, a) << "table 200's default route is passed over";
	EXPECT_EQ(res.prefixlen, 0);
}

TEST_F(fib4_rules, rules_without_a_table_get_the_lowest_free_id)
{
	// Occupying id 2 leaves a gap, so the two rules must get 1 and then 3.
	ASSERT_TRUE(fib_new_table(&init_net, 2));
	rule_msg m1, m2;
	ASSERT_EQ(add(m1.src(kfib_addr(10, 1, 0, 0), 16), 300), 0) << msg();
	ASSERT_EQ(add(m2.src(kfib_addr(10, 2, 0, 0), 16), 301), 0) << msg();
	std::vector<u32> got;
	// The list is ordered by priority, so rule 300's table comes before rule 301's.
	for (auto *r : rules())
		if (r->prio == 300 || r->prio == 301)
			got.push_back(r->table);
	EXPECT_EQ(got, (std::vector<u32>{1, 3}));
	// The ids are not merely reserved: the tables exist as soon as the rules do.
	EXPECT_TRUE(fib_table_get(&init_net, 1) && fib_table_get(&init_net, 3));
}

// Records the events it gets as text. The notifier block is embedded so that the callback can get
// back to its listener from the pointer it is passed.
struct replay_listener {
	struct notifier_block nb = {};
	std::vector<std::string> seen;
	// The number of events accepted before refusing; a negative value accepts them all.
	int veto_after = -1;
};

int replay_call(struct notifier_block *nb, unsigned long event, void *ptr)
{
	replay_listener *l = container_of(nb, replay_listener, nb);
	struct fib_event_info *info = (struct fib_event_info *)ptr;
	// Tested before recording, so a refused event does not appear in the list. With a limit of 4,
	// the fifth call returns the error and four entries remain.
	if (l->veto_after >= 0 && (int)l->seen.size() >= l->veto_after)
		return notifier_from_errno(-ENOSPC);
	std::string s = info->family == AF_INET ? "inet " : "? ";
	if (event == FIB_EVENT_RULE_ADD) {
		s += "rule " + std::to_string(((struct fib_rule_notifier_info *)ptr)->rule->prio);
	} else if (event == FIB_EVENT_ENTRY_REPLACE) {
		auto *e = (struct fib_entry_notifier_info *)ptr;
		s += "route " + std::to_string(e->dst >> 24) + "." + std::to_string((e->dst >> 16) & 255) + "/" +
		     std::to_string(e->dst_len) + " table " + std::to_string(e->tb_id) + " prio " +
		     std::to_string(e->fi->fib_priority);
	}
	l->seen.push_back(s);
	return NOTIFY_DONE;
}

TEST_F(fib4_rules, notifier_replay_gives_rules_then_first_route_of_each_prefix)
{
	ASSERT_TRUE(init_net.ipv4.fib.notifier_ops);
	struct fib_config p1 = on_a(kfib_addr(10, 50, 0, 0), 16), p2 = p1;
	p2.fc_priority = 5;
	// Append lets a second route with the same prefix join the first instead of replacing it.
	p2.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	ASSERT_EQ(insert(p1), 0);
	ASSERT_EQ(insert(p2), 0);
	ASSERT_EQ(route(kfib_addr(10, 51, 0, 0), 16, b, 100), 0);

	replay_listener l;
	l.nb.notifier_call = replay_call;
	EXPECT_EQ(init_net.ipv4.fib.notifier_ops->replay_state(&init_net, &l.nb, nullptr), 0);
	std::vector<std::string> want = {"inet rule 0", "inet rule 32766", "inet rule 32767",
					 "inet route 10.51/16 table 100 prio 0", "inet route 10.50/16 table 254 prio 0"};
	EXPECT_EQ(l.seen, want) << "table 100 is in bucket 100, main in 254; the priority-5 route is not in use";

	replay_listener v;
	v.nb.notifier_call = replay_call;
	// Three rules and one route pass, then the second route is refused, so the error arrives in
	// the middle of the routes.
	v.veto_after = 4;
	EXPECT_EQ(init_net.ipv4.fib.notifier_ops->replay_state(&init_net, &v.nb, nullptr), -ENOSPC);
	EXPECT_EQ(v.seen.size(), 4u) << "the refusal stops the replay";

	// Each announced change moves the sequence on.
	unsigned int seq = init_net.ipv4.fib.notifier_ops->read_change_seq(&init_net);
	// Removing the route in use for a prefix that still has another one is a change listeners hear
	// about, so the sequence must grow.
	ASSERT_EQ(remove(p1), 0);
	EXPECT_GT(init_net.ipv4.fib.notifier_ops->read_change_seq(&init_net), seq);
}

TEST_F(fib4_rules, offload_flags_are_announced_by_setting)
{
	struct fib_config c = on_a(kfib_addr(10, 60, 0, 0), 16);
	ASSERT_EQ(insert(c), 0);
	struct fib_result res = {};
	ASSERT_EQ(lookup(kfib_addr(10, 60, 0, 1), &res), 0);
	// The netlink socket calls below run without RTNL; it is taken again at the end because
	// TearDown expects it.
	rtnl_unlock();
	host_user_reset();
	struct socket *mon = nl_open(0);
	ASSERT_TRUE(mon);
	// Groups are numbered from 1 but the mask starts at bit 0, hence the minus one.
	ASSERT_EQ(nl_bind(mon, 0, 1u << (RTNLGRP_IPV4_ROUTE - 1)), 0);
	// Reads until the socket is empty and counts the new-route messages, so each step starts with
	// nothing left over from the one before.
	auto announced = [&] {
		int n = 0;
		for (nl_received r = nl_recv(mon); r.ret > 0; r = nl_recv(mon))
			for (auto &m : nl_split(r.data))
				n += nl_hdr(m).nlmsg_type == RTM_NEWROUTE;
		return n;
	};
	// Table, prefix, length, type and block together pick out the one route whose flags are to be
	// set.
	struct fib_rt_info fri = {};
	fri.fi = res.fi;
	fri.tb_id = RT_TABLE_MAIN;
	fri.dst = kfib_addr(10, 60, 0, 0);
	fri.dst_len = 16;
	fri.type = RTN_UNICAST;
	struct fib_alias *fa = hlist_entry(res.fa_head->first, struct fib_alias, fa_list);

	// Setting, flag changed, announcements expected.
	struct {
		// Setting 0 announces nothing and 1 announces a change in any flag: step three changes
		// trap, step four repeats the same flags. Setting 2 looks at the failed flag only, so step
		// five, which clears offload, is silent and step six, which clears failed, is announced.
		u8 mode, offload, trap, failed;
		int announced;
	} steps[] = {
		{0, 1, 0, 0, 0}, {0, 1, 0, 1, 0}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 0},
		{2, 0, 1, 1, 0}, {2, 0, 1, 0, 1},
	};
	for (auto &st : steps) {
		init_net.ipv4.fib.sysctl_fib_notify_on_flag_change = st.mode;
		fri.offload = st.offload;
		fri.trap = st.trap;
		fri.offload_failed = st.failed;
		fib_alias_hw_flags_set(&init_net, &fri);
		EXPECT_EQ(announced(), st.announced) << (int)st.mode;
		EXPECT_EQ(fa->offload, st.offload);
		EXPECT_EQ(fa->trap, st.trap);
		EXPECT_EQ(fa->offload_failed, st.failed);
	}
	// A route that does not exist is left alone.
	fri.dst_len = 24;
	fri.offload = 0;
	fib_alias_hw_flags_set(&init_net, &fri);
	EXPECT_EQ(fa->offload, 0) << "unchanged from the last step";
	// The setting belongs to the namespace the tests share, so it goes back to 0.
	init_net.ipv4.fib.sysctl_fib_notify_on_flag_change = 0;
	sock_release(mon);
	rtnl_lock();
}

} // namespace
