// IPv6 policy rules: the header checks and tables, the two default rules,
// source selection for flows without a source, the reject actions on the
// route and result paths, suppression, port ranges and the flow-dissection
// count, the notifier replay order, and rule messages through the
// framework's request path (add, dump fill, delete).
#include <string>
#include <vector>

#include "support/kroute6.h"
#include "support/knetlink.h"
#include <net/fib_rules.h>
#include <net/fib_notifier.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/if_inet6.h>
#include <zelvo/skbuff.h>
#include <zelvo/errno.h>

namespace {

// Sent in the header flags of a source-prefix rule, it lets a flow that has no source yet be tried
// against that prefix with an address picked for it.
constexpr u32 FIND_SADDR = 0x10000;
// The one reject action here whose errors differ by path: -EACCES on the route path, -EINVAL on
// the result path.
constexpr u8 ACT_POLICY_FAILED = 12;

// Builds the body of a rule request: the fixed header first, then attributes in call order. The
// setters return the object so calls can be chained; add() supplies the priority and the outer
// message header.
struct rule6_msg {
	std::string payload;

	explicit rule6_msg(u8 action = FR_ACT_TO_TBL, u8 tos = 0, u32 flags = 0)
	{
		struct fib_rule_hdr h = {};
		h.family = AF_INET6;
		h.action = action;
		h.tos = tos;
		h.flags = flags;
		payload.assign((const char *)&h, sizeof h);
	}
	// The pointer goes into the string's buffer, so an appended attribute may move it. Fetch it
	// anew each time instead of keeping it across a setter.
	struct fib_rule_hdr *hdr() { return (struct fib_rule_hdr *)payload.data(); }
	rule6_msg &u32a(u16 type, u32 v)
	{
		payload += nl_attr(type, nl_u32(v));
		return *this;
	}
	rule6_msg &ports(u16 type, u16 start, u16 end)
	{
		// Both ends are in host byte order, unlike the ports in a flow, which the tests set with
		// htons().
		struct fib_rule_port_range r = {start, end};
		payload += nl_attr(type, std::string((const char *)&r, sizeof r));
		return *this;
	}
	rule6_msg &prefix(u16 type, const char *addr, u8 len)
	{
		// A prefix is split in two: the length goes into the header and the address into an
		// attribute. Every type other than ra_src sets the destination length.
		struct in6_addr a = kfib6_addr(addr);
		(type == ra_src ? hdr()->src_len : hdr()->dst_len) = len;
		payload += nl_attr(type, std::string((const char *)&a, sizeof a));
		return *this;
	}
};

struct fib6_rules_test : kroute6_env {
	struct sk_buff *skb = nullptr;
	// Complete request messages of the accepted rules, kept so that TearDown can delete each rule
	// by the same selectors that created it.
	std::vector<std::string> added;
	// Owned by the fixture: address() allocates them and TearDown unlinks and frees them.
	std::vector<struct inet6_ifaddr *> addrs;

	void SetUp() override
	{
		kroute6_env::SetUp();
		open_devices();
		ASSERT_TRUE(net->ipv6.fib6_rules_ops) << "the route start-up registers the rules";
		skb = alloc_skb(64, GFP_KERNEL);
		ASSERT_TRUE(skb);
		// The rule handlers get no namespace argument; the socket on this buffer is what ties a
		// request to init_net.
		skb->sk = init_net.rtnl_sock;
	}
	void TearDown() override
	{
		// Back to the two default rules for the next test.
		for (const std::string &bytes : added) {
			// Only the message type changes in this copy, so the delete names the same table,
			// prefixes, ports and priority as the add did.
			std::string del = bytes;
			((struct nlmsghdr *)del.data())->nlmsg_type = RTM_DELRULE;
			ack = {};
			EXPECT_EQ(fib_nl_delrule(skb, (struct nlmsghdr *)del.data(), &ack), 0) << msg();
		}
		EXPECT_EQ(rules().size(), 2u);
		EXPECT_EQ(net->ipv6.ip6_rules_need_dissect, 0) << "deletion gives the count back";
		for (struct inet6_ifaddr *ifp : addrs) {
			// Unlinked before it is freed, and before the base class tears down, so that no device
			// list is left pointing at freed memory.
			list_del(&ifp->if_list);
			kfree(ifp);
		}
		kfree_skb(skb);
		kroute6_env::TearDown();
	}

	// Returns the handler's own error. The message is taken by value, so the priority appended
	// here does not reach the caller's object.
	int add(rule6_msg m, u32 prio)
	{
		m.u32a(ra_priority, prio);
		std::string bytes = nl_msg(RTM_NEWRULE, NLM_F_IS_REQUEST | NLM_F_CREATE, 1, m.payload);
		ack = {};
		int err = fib_nl_newrule(skb, (struct nlmsghdr *)bytes.data(), &ack);
		// A refused rule must stay out of the list, or its delete in TearDown would fail the test.
		if (!err)
			added.push_back(bytes);
		return err;
	}
	// Gives the rules in list order, which is by priority: 0 comes first, 32766 last, and added
	// rules sit between. The tests index into this. A pointer holds only until its rule is
	// deleted.
	std::vector<struct fib_rule *> rules()
	{
		std::vector<struct fib_rule *> v;
		struct fib_rule *r;
		list_for_each_entry(r, &net->ipv6.fib6_rules_ops->rules, rule_link)
			v.push_back(r);
		return v;
	}
	void route_in(const char *dst, int plen, struct net_device *dev, u32 table)
	{
		struct fib6_route_request cfg = request(dst, plen, dev);
		cfg.table = table;
		ASSERT_EQ(add_route(cfg), 0) << msg();
	}
	void address(struct net_device *dev, const char *addr)
	{
		// Puts the address straight on the device's list. Nothing here adds a route for it, so the
		// tables hold just what a test puts there.
		auto *ifp = (struct inet6_ifaddr *)kzalloc(sizeof(struct inet6_ifaddr), GFP_KERNEL);
		ASSERT_TRUE(ifp);
		ifp->addr = kfib6_addr(addr);
		ifp->prefix_len = 64;
		ifp->idev = dev->ipv6_data;
		ifp->scope = (u16)(ipv6_addr_type(&ifp->addr) & IPV6_ADDR_SCOPE_MASK);
		list_add_tail(&ifp->if_list, &dev->ipv6_data->addr_list);
		addrs.push_back(ifp);
	}
	struct flowi6 flow(const char *dst, const char *src = nullptr)
	{
		// An omitted source stays all zero. A caller that gives one must also pass
		// RT6_LOOKUP_F_HAS_SADDR to the lookup, since nothing here sets it.
		struct flowi6 fl6 = {};
		fl6.daddr = kfib6_addr(dst);
		if (src)
			fl6.saddr = kfib6_addr(src);
		return fl6;
	}
	// The device the route path chose, or null for a special route; its error through *err.
	struct net_device *route_dev(struct flowi6 fl6, int flags, int *err = nullptr, struct rt6_info **special = nullptr,
				     struct in6_addr *saddr = nullptr)
	{
		rcu_read_lock();
		// The lookup works on this function's copy of the flow, so a source it fills in reaches
		// the caller only through saddr.
		struct rt6_info *rt = fib6_policy_lookup(net, &fl6, nullptr, flags, ip6_table_route_simple);
		rcu_read_unlock();
		EXPECT_TRUE(rt) << "the route path always answers";
		if (err)
			*err = rt->dst.error;
		if (special)
			*special = rt;
		if (saddr)
			*saddr = fl6.saddr;
		struct net_device *dev = rt->dst.error ? nullptr : rt->dst.dev;
		// The reference goes here, so *special is good for comparing with the namespace's fixed
		// entries and not for reading.
		dst_release(&rt->dst);
		return dev;
	}
	int result_of(struct flowi6 fl6, int flags, struct fib6_lookup_result *res)
	{
		// Callers read res->nh after this section has ended, which holds as long as no test
		// deletes a route in between.
		rcu_read_lock();
		int err = fib6_result_lookup(net, 0, &fl6, res, flags);
		rcu_read_unlock();
		return err;
	}
};

TEST_F(fib6_rules_test, defaults_header_checks_and_tables)
{
	auto r = rules();
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0]->prio, 0u);
	EXPECT_EQ(r[0]->table, (u32)RT_TABLE_LOCAL);
	EXPECT_EQ(r[1]->prio, 32766u);
	EXPECT_EQ(r[1]->table, (u32)RT_TABLE_MAIN);
	EXPECT_TRUE(fib6_rule_default(r[0]));
	EXPECT_TRUE(fib6_rule_default(r[1]));

	// Neither row names a table. That the first is still refused for its ECN bits shows that the
	// dsfield is checked before the table.
	struct {
		rule6_msg m;
		int err;
		const char *text;
	} refused[] = {
		{rule6_msg(FR_ACT_TO_TBL, 0x01), -EINVAL, "Invalid dsfield (tos): ECN bits must be 0"},
		{rule6_msg(FR_ACT_TO_TBL, 0x00), -EINVAL, "Invalid table"},
	};
	for (auto &c : refused) {
		EXPECT_EQ(add(c.m, 1000), c.err);
		EXPECT_EQ(msg(), c.text);
	}
	EXPECT_EQ(rules().size(), 2u);

	// Without this check the table found below might have been there before the rule.
	ASSERT_FALSE(fib6_get_table(net, 4000));
	// 0x20 leaves the two low ECN bits clear, so it passes the check that refused 0x01. Table 4000
	// does not fit the header's one-byte field and travels as an attribute.
	rule6_msg fresh(FR_ACT_TO_TBL, 0x20);
	ASSERT_EQ(add(fresh.u32a(ra_table, 4000), 1000), 0) << msg();
	EXPECT_TRUE(fib6_get_table(net, 4000)) << "a to-table rule creates its table";
	EXPECT_TRUE(net->ipv6.ip6_custom_rules_present);
	r = rules();
	ASSERT_EQ(r.size(), 3u);
	EXPECT_FALSE(fib6_rule_default(r[1])) << "a DSCP selector";
	rule6_msg sel;
	ASSERT_EQ(add(sel.prefix(ra_dst, "2001:db8:5::", 48).u32a(ra_table, RT_TABLE_MAIN), 1001), 0) << msg();
	EXPECT_FALSE(fib6_rule_default(rules()[2])) << "a prefix selector, though to the main table";
}

TEST_F(fib6_rules_test, find_source_address_applies_only_inside_the_prefix)
{
	// The same prefix leads to a in table 100 and to b in main, so the device returned tells which
	// table answered.
	route_in("2001:db8:99::", 64, a, 100);
	route_in("2001:db8:99::", 64, b, RT_TABLE_MAIN);
	rule6_msg m(FR_ACT_TO_TBL, 0, FIND_SADDR);
	ASSERT_EQ(add(m.prefix(ra_src, "2001:db8:1::", 48).u32a(ra_table, 100), 100), 0) << msg();

	// A flow with a source outside the prefix never matches.
	EXPECT_EQ(route_dev(flow("2001:db8:99::7", "2001:db8:2::1"), RT6_LOOKUP_F_HAS_SADDR), b);

	// Without a source: a's only address lies outside the prefix, so the rule gives way.
	address(a, "2001:db8:2::5");
	EXPECT_EQ(route_dev(flow("2001:db8:99::7"), 0), b);

	// With a source inside the prefix the rule applies and the flow keeps the source.
	address(a, "2001:db8:1::5");
	// address() appends at the tail; this puts the matching address ahead of 2001:db8:2::5, which
	// is still on the list.
	list_move(&addrs.back()->if_list, &a->ipv6_data->addr_list);
	struct in6_addr chosen = {};
	EXPECT_EQ(route_dev(flow("2001:db8:99::7"), 0, nullptr, nullptr, &chosen), a);
	struct in6_addr want = kfib6_addr("2001:db8:1::5");
	EXPECT_TRUE(ipv6_addr_same(&chosen, &want));

	struct fib6_lookup_result res = {};
	ASSERT_EQ(result_of(flow("2001:db8:99::7"), 0, &res), 0);
	EXPECT_EQ(res.nh->common.nhc_dev, a) << "the result path selects the same way";
}

TEST_F(fib6_rules_test, reject_actions_on_both_paths)
{
	// The /48 covers every destination below, so a lookup without a device can only come from a
	// rule and not from a missing route.
	route_in("2001:db8:99::", 48, a, RT_TABLE_MAIN);
	rule6_msg unr(FR_ACT_UNREACHABLE), pol(ACT_POLICY_FAILED), pro(FR_ACT_PROHIBIT), bh(FR_ACT_BLACKHOLE);
	ASSERT_EQ(add(unr.prefix(ra_dst, "2001:db8:99:1::", 64), 10), 0) << msg();
	ASSERT_EQ(add(pol.prefix(ra_dst, "2001:db8:99:2::", 64), 11), 0) << msg();
	ASSERT_EQ(add(pro.prefix(ra_dst, "2001:db8:99:3::", 64), 12), 0) << msg();
	ASSERT_EQ(add(bh.prefix(ra_dst, "2001:db8:99:4::", 64), 13), 0) << msg();

	struct {
		const char *dst;
		struct rt6_info *route;
		int route_err;
		int result_err;
	} cases[] = {
		{"2001:db8:99:1::1", net->ipv6.ip6_entry_noroute, -ENETUNREACH, -ENETUNREACH},
		{"2001:db8:99:2::1", net->ipv6.ip6_entry_policy_failed, -EACCES, -EINVAL},
		{"2001:db8:99:3::1", net->ipv6.ip6_entry_prohibit, -EACCES, -EACCES},
		{"2001:db8:99:4::1", net->ipv6.ip6_entry_blackhole, -EINVAL, -EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.dst);
		int err = 0;
		struct rt6_info *rt = nullptr;
		EXPECT_EQ(route_dev(flow(c.dst), 0, &err, &rt), nullptr);
		// Policy-failed and prohibit both give -EACCES on the route path; only the identity of the
		// entry tells them apart.
		EXPECT_EQ(rt, c.route);
		EXPECT_EQ(err, c.route_err);
		struct fib6_lookup_result res = {};
		EXPECT_EQ(result_of(flow(c.dst), 0, &res), c.result_err);
	}
	EXPECT_EQ(route_dev(flow("2001:db8:99:5::1"), 0), a) << "other destinations reach the main table";
}

TEST_F(fib6_rules_test, suppressed_default_route_moves_on)
{
	route_in("::", 0, a, 200);
	route_in("2001:db8:99::", 64, b, RT_TABLE_MAIN);
	rule6_msg m;
	// A suppress length of 0 discards answers whose prefix length is 0 or less, which means just
	// the default route. For 2001:db8:99::1, table 200 offers ::/0 through a, that is thrown away,
	// and main's /64 through b answers.
	ASSERT_EQ(add(m.u32a(ra_table, 200).u32a(ra_suppress_prefixlen, 0), 100), 0) << msg();
	EXPECT_EQ(route_dev(flow("2001:db8:99::1"), 0), b) << "the default answer is ignored";
	struct fib6_lookup_result res = {};
	ASSERT_EQ(result_of(flow("2001:db8:99::1"), 0, &res), 0);
	EXPECT_EQ(res.nh->common.nhc_dev, b);
	EXPECT_EQ(route_dev(flow("2001:db8:77::1"), 0), nullptr) << "the default stays ignored where main has nothing";
}

TEST_F(fib6_rules_test, port_ranges_and_the_dissection_count)
{
	route_in("2001:db8:99::", 64, a, 300);
	route_in("2001:db8:99::", 64, b, RT_TABLE_MAIN);
	rule6_msg full;
	ASSERT_EQ(add(full.ports(ra_dport_range, 10, 20).u32a(ra_table, 300), 50), 0) << msg();
	EXPECT_EQ(net->ipv6.ip6_rules_need_dissect, 1);
	// Input from loopback never needs the transport fields dissected.
	rule6_msg lo_in;
	// The length of 3 takes in the terminating NUL of the name.
	lo_in.payload += nl_attr(ra_iifname, std::string("lo", 3));
	ASSERT_EQ(lo->ifindex, 1);
	// It has a port range and a table like the first rule, so only the input device can explain
	// why the count stays at 1.
	ASSERT_EQ(add(lo_in.ports(ra_sport_range, 1, 2).u32a(ra_table, 300), 51), 0) << msg();
	EXPECT_EQ(net->ipv6.ip6_rules_need_dissect, 1);

	struct flowi6 fl6 = flow("2001:db8:99::1");
	fl6.dport = htons(15);
	EXPECT_EQ(route_dev(fl6, 0), a) << "inside the range, the ends included";
	fl6.dport = htons(20);
	EXPECT_EQ(route_dev(fl6, 0), a);
	fl6.dport = htons(5000);
	EXPECT_EQ(route_dev(fl6, 0), b);

	// A range with one end 0 is no selector at all.
	struct fib_rule *r = rules()[1];
	ASSERT_EQ(r->prio, 50u);
	// The flow still has port 5000. With 0 to 20 the range counts as unset and the rule matches;
	// with 10 to 20 it is in force and 5000 falls outside.
	r->dport_range.start = 0;
	EXPECT_EQ(net->ipv6.fib6_rules_ops->match(r, &fl6.common, 0), 1);
	// Putting the 10 back also lets TearDown's delete, which names 10 to 20, find the rule.
	r->dport_range.start = 10;
	EXPECT_EQ(net->ipv6.fib6_rules_ops->match(r, &fl6.common, 0), 0);
}

TEST_F(fib6_rules_test, notifier_replay_gives_rules_then_routes)
{
	route_in("2001:db8:99::", 64, a, RT_TABLE_MAIN);
	// Static because the callback is a plain function pointer, so its lambda cannot capture a
	// local.
	static std::vector<std::string> seen;
	seen.clear();
	struct notifier_block nb = {};
	// Records each event as family and kind, 10 being AF_INET6; whatever is not a rule addition is
	// written down as a route. Returning 0 reports no error to the replay.
	nb.notifier_call = [](struct notifier_block *, unsigned long event, void *ptr) {
		auto *info = (struct fib_event_info *)ptr;
		seen.push_back(std::to_string(info->family) + (event == FIB_EVENT_RULE_ADD ? " rule" : " route"));
		return 0;
	};
	struct fib_notifier_ops *ops = net->ipv6.fib6_notify_ops;
	ASSERT_TRUE(ops);
	EXPECT_EQ(ops->replay_state(net, &nb, nullptr), 0);
	// Two default rules and at least the route added above.
	ASSERT_GE(seen.size(), 3u);
	EXPECT_EQ(seen[0], "10 rule");
	EXPECT_EQ(seen[1], "10 rule");
	for (size_t i = 2; i < seen.size(); i++)
		EXPECT_EQ(seen[i], "10 route");

	unsigned int seq = ops->read_change_seq(net);
	rule6_msg m;
	ASSERT_EQ(add(m.u32a(ra_table, RT_TABLE_MAIN), 100), 0);
	EXPECT_GT(ops->read_change_seq(net), seq) << "a rule change moves the family's counter";
}

TEST_F(fib6_rules_test, dump_fills_prefixes_and_delete_matches_them)
{
	rule6_msg m(FR_ACT_TO_TBL, 0x10);
	ASSERT_EQ(add(m.prefix(ra_src, "2001:db8:1::", 48).prefix(ra_dst, "2001:db8:2::", 56).u32a(ra_table, 100), 100),
		  0);
	struct fib_rule *r = rules()[1];
	struct sk_buff *out = alloc_skb(256, GFP_KERNEL);
	ASSERT_TRUE(out);
	struct fib_rule_hdr frh = {};
	ASSERT_EQ(net->ipv6.fib6_rules_ops->fill(r, out, &frh), 0);
	EXPECT_EQ(frh.src_len, 48);
	EXPECT_EQ(frh.dst_len, 56);
	EXPECT_EQ(frh.tos, 0x10);
	// Each attribute is a 4-byte header and a 16-byte address, 20 bytes without padding, so two
	// make 40. The size estimate below has to agree with what fill really wrote.
	EXPECT_EQ(out->len, 2 * (4u + 16u)) << "both prefixes as attributes";
	EXPECT_EQ(net->ipv6.fib6_rules_ops->nlmsg_payload(r), 40u);
	kfree_skb(out);

	// A delete naming another destination prefix finds nothing.
	rule6_msg other(FR_ACT_TO_TBL, 0x10);
	// Only the third group of the destination differs from the existing rule, so nothing else can
	// explain the miss. The priority is written out because this message does not pass through
	// add().
	other.prefix(ra_src, "2001:db8:1::", 48).prefix(ra_dst, "2001:db8:3::", 56).u32a(ra_table, 100).u32a(ra_priority,
													  100);
	std::string bytes = nl_msg(RTM_DELRULE, NLM_F_IS_REQUEST, 2, other.payload);
	ack = {};
	EXPECT_EQ(fib_nl_delrule(skb, (struct nlmsghdr *)bytes.data(), &ack), -ENOENT);
	// The two defaults and the untouched rule, which TearDown still has to find.
	EXPECT_EQ(rules().size(), 3u);
}

} // namespace
