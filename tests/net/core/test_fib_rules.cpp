// Policy rules of a test-only family: the lookup walk (order, goto, no-op,
// invert, device selectors that follow names, marks, suppression), rule
// messages (priorities chosen, matching deletes, refusals and their texts,
// the table byte, dumps of every family over several buffers) and the
// notifications and FIB-notifier events a change sends.
#include <map>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/krtnl.h"
#include "support/kcred.h"
#include "support/kuserns.h"
#include "support/rule_fixture.h"
#include <net/fib_rules.h>
#include <net/ip_tunnels.h>
#include <net/net_namespace.h>
#include <zelvo/err.h>
#include <zelvo/netdevice.h>

namespace {

// Drives policy rules through netlink requests and observes them by dumping, by running lookups,
// and by listening on the notification group or the FIB chain. Small builders turn values into
// attribute bytes; ask puts a request on socket s and returns its answer, while dump and rule_of
// turn messages back into plain structs for prios and flags_of. Each test starts with the fixture
// family registered, its three default rules present and tables 10 to 12 answering, so the results
// follow from the rules the test adds.
std::string frh(u8 action = FR_ACT_TO_TBL, u8 table = 0, u32 flags = 0, u8 family = RULE_FIXTURE_FAMILY)
{
	struct fib_rule_hdr h = {};
	h.family = family;
	h.table = table;
	h.action = action;
	h.flags = flags;
	return std::string((const char *)&h, sizeof(h));
}

std::string a_u32(u16 type, u32 v) { return nl_attr(type, nl_u32(v)); }
std::string a_u8(u16 type, u8 v) { return nl_attr(type, std::string(1, (char)v)); }
// The terminating zero belongs to the payload: "fra0" is sent as 5 bytes.
std::string a_str(u16 type, const std::string &s) { return nl_attr(type, s + std::string(1, '\0')); }
// Sends both ends as given, without ordering them, so that a reversed range such as 20 to 10 can
// reach the check that refuses it.
std::string a_range(u16 type, u16 a, u16 b)
{
	struct fib_rule_port_range r = {a, b};
	return nl_attr(type, std::string((const char *)&r, sizeof(r)));
}

// One dumped or notified rule.
struct seen_rule {
	int type;
	u8 family, table;
	u32 flags, prio, table_attr;
};

// The rule header follows the 16-byte netlink header, and its 12 bytes put the attributes at
// offset 28. An absent priority reads as 0, while an absent table attribute reads as all ones so
// that it differs from table 0.
seen_rule rule_of(const std::string &m)
{
	seen_rule r = {};
	struct fib_rule_hdr h;
	memcpy(&h, m.data() + 16, sizeof(h));
	r.type = nl_hdr(m).nlmsg_type;
	r.family = h.family;
	r.table = h.table;
	r.flags = h.flags;
	auto at = krtnl_attrs(m, 28);
	auto p = at.find(ra_priority);
	r.prio = p == at.end() ? 0 : krtnl_u32(p->second);
	auto t = at.find(ra_table);
	r.table_attr = t == at.end() ? ~0u : krtnl_u32(t->second);
	return r;
}

struct rule_listener {
	struct notifier_block nb = {};
	std::vector<std::pair<unsigned long, u32>> events; // event, rule priority
	int veto = 0;
};

// Finds its listener from the embedded notifier block, so a listener has to outlive its
// registration. The priority is copied out because the event keeps no hold on the rule. A non-zero
// veto goes back encoded as an errno.
int rule_listener_call(struct notifier_block *nb, unsigned long event, void *ptr)
{
	rule_listener *l = container_of(nb, rule_listener, nb);
	struct fib_rule_notifier_info *info = (struct fib_rule_notifier_info *)ptr;
	l->events.push_back({event, info->rule->prio});
	return l->veto ? notifier_from_errno(l->veto) : NOTIFY_DONE;
}

// Socket s carries requests and their answers and joins no group; mon joins the family's
// notification group, so notifications do not mix with answers. Devices made by device() are kept
// in devs for tear-down to destroy.
struct rules_test : ::testing::Test {
	struct socket *s = nullptr, *mon = nullptr;
	struct fib_rules_ops *ops = nullptr;
	std::vector<struct net_device *> devs;

	static void SetUpTestSuite()
	{
		krtnl_boot();
		// Guards the one-time initialisation when the suite is set up again in the same process,
		// as a repeated run does.
		static bool done;
		if (!done) {
			ASSERT_EQ(fib_notifier_init(), 0);
			ASSERT_EQ(fib_rules_init(), 0);
			done = true;
		}
	}
	void SetUp() override
	{
		host_user_reset();
		ops = rule_fixture_register(&init_net);
		ASSERT_FALSE(IS_ERR(ops));
		// Tables 10 to 12 answer; the defaults' tables do not, so their rules pass on.
		for (auto &t : rule_fixture_tables)
			t = {};
		// Each entry pairs a table number with the prefix length of its answer. Table 12 answers
		// with length 0, which the suppression test needs.
		rule_fixture_tables[0] = {10, 24};
		rule_fixture_tables[1] = {11, 24};
		rule_fixture_tables[2] = {12, 0};
		rule_fixture_delete_refusal = 0;
		s = nl_open(0);
		ASSERT_EQ(nl_bind(s, 0, 0), 0);
		ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
		mon = nl_open(0);
		// Groups count from 1 and the bind mask has one bit for each, so group n is bit n - 1.
		ASSERT_EQ(nl_bind(mon, 0, 1u << (RULE_FIXTURE_GROUP - 1)), 0);
	}
	void TearDown() override
	{
		rule_fixture_unregister(ops);
		for (auto *d : devs)
			krtnl_dev_destroy(d);
		sock_release(s);
		sock_release(mon);
		// Waits for callbacks already queued, so none from this test is still pending when the
		// next one registers the family again.
		rcu_barrier();
	}
	// Each request's answer is read before the next request goes out, so one fixed sequence number
	// is enough.
	krtnl_answer ask(u16 type, u16 flags, const std::string &payload)
	{
		EXPECT_GT(nl_send(s, nl_msg(type, flags | NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 7, payload), true), 0);
		return krtnl_read_answer(s);
	}
	int add(const std::string &attrs, u8 action = FR_ACT_TO_TBL, u32 flags = 0, u16 nlflags = 0)
	{
		return ask(RTM_NEWRULE, nlflags, frh(action, 0, flags) + attrs).err;
	}
	// The header's action defaults to 0, which leaves the action out of the match: a rule added
	// with FR_ACT_TO_TBL is still found.
	int del(const std::string &attrs, u8 action = 0) { return ask(RTM_DELRULE, 0, frh(action) + attrs).err; }
	// Every rule of a dump request, from a socket that reads in size-byte buffers.
	std::vector<seen_rule> dump(u8 family = RULE_FIXTURE_FAMILY, size_t size = 65536, int *buffers = nullptr)
	{
		// A socket of its own keeps the dump apart from answers on s and from options set there,
		// such as strict checking.
		struct socket *d = nl_open(0);
		EXPECT_EQ(nl_bind(d, 0, 0), 0);
		std::vector<seen_rule> out;
		EXPECT_GT(nl_send(d, nl_msg(RTM_GETRULE, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 9, frh(0, 0, 0, family)), true), 0);
		// The cap ends the loop even if no done message comes.
		for (int i = 0; i < 1000; i++) {
			nl_received r = nl_recv(d, size);
			if (r.ret <= 0)
				break;
			if (buffers)
				++*buffers;
			bool done = false;
			for (auto &m : nl_split(r.data)) {
				if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_DONE) {
					// The done message carries the dump's status straight after its 16-byte
					// header.
					EXPECT_EQ(nl_s32(m, 16), 0);
					done = true;
				} else {
					out.push_back(rule_of(m));
				}
			}
			if (done)
				break;
		}
		sock_release(d);
		return out;
	}
	std::vector<u32> prios()
	{
		std::vector<u32> p;
		for (auto &r : dump())
			p.push_back(r.prio);
		return p;
	}
	// Takes the first dumped rule of that priority. All ones means there is none, so a lost rule
	// cannot pass for one with flags 0.
	u32 flags_of(u32 prio)
	{
		for (auto &r : dump())
			if (r.prio == prio)
				return r.flags;
		return ~0u;
	}
	// Folds the outcome into one number: a negative errno when the lookup fails, otherwise the
	// table that answered.
	int lookup(int iif = 0, u32 mark = 0, u32 *table = nullptr)
	{
		struct rule_fixture_flow fl = {};
		fl.common.iif = iif;
		fl.common.mark = mark;
		u32 t = 0;
		int err = rule_fixture_lookup(ops, &fl, &t);
		if (table)
			*table = t;
		return err ? err : (int)t;
	}
	struct net_device *device(const char *name)
	{
		struct net_device *d = krtnl_dev_create(name);
		EXPECT_TRUE(d);
		devs.push_back(d);
		return d;
	}
};

/* ---- Lookup ---- */

TEST_F(rules_test, order_goto_and_their_repair)
{
	EXPECT_EQ(lookup(), -ESRCH) << "the defaults' tables do not answer";
	ASSERT_EQ(add(a_u32(ra_priority, 100) + a_u32(ra_table, 10)), 0);
	ASSERT_EQ(add(a_u32(ra_priority, 100) + a_u32(ra_table, 11)), 0);
	EXPECT_EQ(lookup(), 10) << "equal priorities in insertion order";
	EXPECT_EQ(prios(), (std::vector<u32>{0, 100, 100, 32766, 32767}));

	// A goto to a missing priority is skipped and reported unresolved.
	ASSERT_EQ(add(a_u32(ra_priority, 50) + a_u32(ra_goto, 200), FR_ACT_GOTO), 0);
	EXPECT_EQ(lookup(), 10);
	EXPECT_EQ(flags_of(50), FIB_RULE_UNRESOLVED);
	ASSERT_EQ(add(a_u32(ra_priority, 200) + a_u32(ra_table, 12)), 0);
	// Both rules share priority 200, with table 12 first. The goto binds to that one, and this
	// rule takes over as target once the first is deleted.
	ASSERT_EQ(add(a_u32(ra_priority, 200) + a_u32(ra_table, 11)), 0);
	EXPECT_EQ(flags_of(50), 0u);
	EXPECT_EQ(lookup(), 12) << "the goto jumps over 100";
	// The target goes: the next rule of its priority takes over, then none.
	EXPECT_EQ(del(a_u32(ra_priority, 200) + a_u32(ra_table, 12)), 0);
	EXPECT_EQ(lookup(), 11);
	EXPECT_EQ(del(a_u32(ra_priority, 200)), 0);
	EXPECT_EQ(flags_of(50), FIB_RULE_UNRESOLVED);
	EXPECT_EQ(lookup(), 10);
	// A no-op passes on; the actions that refuse answer with their errors.
	ASSERT_EQ(add(a_u32(ra_priority, 20), FR_ACT_NOP), 0);
	EXPECT_EQ(lookup(), 10);
	// Priority 30 comes after the no-op at 20 and before the goto at 50, so the walk ends here
	// without reaching table 10.
	ASSERT_EQ(add(a_u32(ra_priority, 30), FR_ACT_UNREACHABLE), 0);
	EXPECT_EQ(lookup(), -ENETUNREACH);
}

TEST_F(rules_test, device_selectors_follow_names)
{
	struct net_device *a = device("fra0");
	ASSERT_EQ(add(a_u32(ra_priority, 10) + a_u32(ra_table, 10) + a_str(ra_iifname, "fra0"), FR_ACT_TO_TBL,
		      FIB_RULE_INVERT),
		  0);
	// The inverted selector skips fra0's own traffic, and the default rules behind it find no
	// answer.
	EXPECT_EQ(lookup(a->ifindex), -ESRCH);
	EXPECT_EQ(lookup(a->ifindex + 100), 10) << "inverted: every other device";

	EXPECT_EQ(del(a_u32(ra_priority, 10)), 0);

	// A name no device has: stored detached, matching nothing until the device comes.
	ASSERT_EQ(add(a_u32(ra_priority, 20) + a_u32(ra_table, 11) + a_str(ra_iifname, "frlate")), 0);
	EXPECT_EQ(flags_of(20), FIB_RULE_IIF_DETACHED);
	ASSERT_EQ(add(a_u32(ra_priority, 21) + a_u32(ra_table, 12) + a_str(ra_oifname, "frlate")), 0);
	EXPECT_EQ(flags_of(21), FIB_RULE_OIF_DETACHED);
	struct net_device *late = device("frlate");
	EXPECT_EQ(flags_of(20), 0u);
	EXPECT_EQ(lookup(late->ifindex), 11);
	// The rename runs under the RTNL lock. The rule is tied to the name and not to the device, so
	// it detaches although the interface index stays the same.
	rtnl_lock();
	ASSERT_EQ(dev_change_name(late, "frother"), 0);
	rtnl_unlock();
	EXPECT_EQ(flags_of(20), FIB_RULE_IIF_DETACHED);
	EXPECT_EQ(lookup(late->ifindex), -ESRCH);
}

TEST_F(rules_test, marks_and_suppression)
{
	// A mark of 0 with no mask compares nothing; a mark alone compares all 32 bits.
	ASSERT_EQ(add(a_u32(ra_priority, 10) + a_u32(ra_table, 11) + a_u32(ra_fwmark, 5)), 0);
	ASSERT_EQ(add(a_u32(ra_priority, 20) + a_u32(ra_table, 10) + a_u32(ra_fwmark, 0)), 0);
	EXPECT_EQ(lookup(0, 5), 11);
	// 0x105 and 5 differ in bit 8. With all 32 bits compared the rule at 10 does not match, and
	// the one at 20, which compares nothing, answers.
	EXPECT_EQ(lookup(0, 0x105), 10);
	EXPECT_EQ(lookup(0, 0), 10);
	ASSERT_EQ(add(a_u32(ra_priority, 5) + a_u32(ra_table, 12) + a_u32(ra_fwmark, 0x100) + a_u32(ra_fwmask, 0xf00)),
		  0);
	// 0x1ff & 0xf00 is 0x100, so the rule at 5 matches whatever the low byte holds.
	EXPECT_EQ(lookup(0, 0x1ff), 12);
	// Table 12's answer (a default route) is not longer than 0 bits: passed on.
	ASSERT_EQ(add(a_u32(ra_priority, 1) + a_u32(ra_table, 12) + a_u32(ra_suppress_prefixlen, 0)), 0);
	// Rule 1 finds table 12 but suppresses its answer; mark 0 then fails the rules at 5 and 10,
	// and the one at 20 leads to table 10.
	EXPECT_EQ(lookup(0, 0), 10);
}

/* ---- Messages ---- */

TEST_F(rules_test, priorities_chosen_and_matching_deletes)
{
	ASSERT_EQ(add(a_u32(ra_table, 10)), 0);
	// No priority was sent, so the rule gets one less than the second rule in the list: 32766 - 1
	// = 32765.
	EXPECT_EQ(prios(), (std::vector<u32>{0, 32765, 32766, 32767}));
	// Again: just before the second rule, now 32765.
	ASSERT_EQ(add(a_u32(ra_table, 12)), 0);
	EXPECT_EQ(prios(), (std::vector<u32>{0, 32764, 32765, 32766, 32767}));
	EXPECT_EQ(del(a_u32(ra_priority, 32764)), 0);
	ASSERT_EQ(add(a_u32(ra_priority, 32765) + a_u32(ra_table, 11)), 0);
	EXPECT_EQ(prios(), (std::vector<u32>{0, 32765, 32765, 32766, 32767}));
	// By priority only: the first of that priority.
	EXPECT_EQ(del(a_u32(ra_priority, 32765)), 0);
	// Table 11 answering shows that the older rule, for table 10, was the one deleted.
	EXPECT_EQ(lookup(), 11);
	// The priority fits the remaining rule but the table does not: a delete needs all its given
	// selectors to match.
	EXPECT_EQ(del(a_u32(ra_priority, 32765) + a_u32(ra_table, 10)), -ENOENT);
	EXPECT_EQ(del(a_u32(ra_priority, 32765)), 0);
	EXPECT_EQ(del(a_u32(ra_priority, 32766)), 0);
	EXPECT_EQ(del(a_u32(ra_priority, 32767)), 0);
	// One rule left (priority 0): a new one takes 0 too, after it.
	ASSERT_EQ(add(a_u32(ra_table, 10), FR_ACT_TO_TBL, FIB_RULE_PERMANENT), 0);
	EXPECT_EQ(prios(), (std::vector<u32>{0, 0}));
	// No selectors: the first rule; then the permanent one refuses.
	EXPECT_EQ(del(""), 0);
	EXPECT_EQ(del(""), -EPERM);
	EXPECT_EQ(prios(), (std::vector<u32>{0}));
	// The family's own refusal.
	ASSERT_EQ(add(a_u32(ra_priority, 5) + a_u32(ra_table, 11)), 0);
	rule_fixture_delete_refusal = -EBUSY;
	EXPECT_EQ(del(a_u32(ra_priority, 5)), -EBUSY);
	rule_fixture_delete_refusal = 0;
	EXPECT_EQ(prios(), (std::vector<u32>{0, 5}));
}

TEST_F(rules_test, refusals_and_their_texts)
{
	struct fib_rule_uid_range uids = {10, 5};
	const struct {
		u8 action;
		std::string attrs;
		int err;
		const char *text;
	} cases[] = {
		{FR_ACT_TO_TBL, a_u32(ra_goto, 100), -EINVAL, "Unexpected goto"},
		{FR_ACT_GOTO, a_u32(ra_priority, 100) + a_u32(ra_goto, 100), -EINVAL, "Backward goto not supported"},
		{FR_ACT_GOTO, a_u32(ra_priority, 100), -EINVAL, "Missing goto target for action goto"},
		{FR_ACT_TO_TBL, a_u8(ra_l3mdev, 1) + a_u32(ra_table, 5), -EINVAL, "l3mdev and table are mutually exclusive"},
		{FR_ACT_TO_TBL, a_u8(ra_l3mdev, 2), -EINVAL, "Invalid l3mdev attribute"},
		{FR_ACT_TO_TBL, a_range(ra_sport_range, 0, 10), -EINVAL, "Invalid sport range"},
		{FR_ACT_TO_TBL, a_range(ra_sport_range, 10, 65535), -EINVAL, "Invalid sport range"},
		{FR_ACT_TO_TBL, a_range(ra_dport_range, 20, 10), -EINVAL, "Invalid dport range"},
		{FR_ACT_TO_TBL, nl_attr(ra_uid_range, std::string((char *)&uids, sizeof(uids))), -EINVAL, "Invalid uid range"},
	};
	for (const auto &c : cases) {
		krtnl_answer a = ask(RTM_NEWRULE, 0, frh(c.action) + c.attrs);
		// The cases share one error number, so it is the text that tells which check refused.
		EXPECT_EQ(a.err, c.err) << c.text;
		EXPECT_EQ(a.text, c.text);
	}
	EXPECT_EQ(prios().size(), 3u) << "nothing added";
	// The widest range accepted runs from 1 to 65534, since 0 and 65535 were refused as ends
	// above. One rule may carry both ranges.
	EXPECT_EQ(add(a_range(ra_sport_range, 10, 20) + a_range(ra_dport_range, 1, 65534) + a_u32(ra_table, 10)), 0);

	krtnl_answer a = ask(RTM_NEWRULE, 0, frh(FR_ACT_TO_TBL, 0, 0, 77));
	EXPECT_EQ(a.err, -EAFNOSUPPORT);
	EXPECT_EQ(a.text, "Rule family not supported");
	// Eight bytes are fewer than the 12 of the rule header, so the length is refused before any
	// field is read.
	a = ask(RTM_NEWRULE, 0, std::string(8, '\0'));
	EXPECT_EQ(a.text, "Invalid msg length");
	struct fib_rule_hdr h = {};
	h.family = RULE_FIXTURE_FAMILY;
	h.src_len = 24;
	a = ask(RTM_NEWRULE, 0, std::string((char *)&h, sizeof(h)));
	EXPECT_EQ(a.text, "Invalid source address");

	// A user-id range only from the namespace's own user namespace.
	mapped_ns child(100000);
	struct user_namespace *owner = init_net.owner_user_ns;
	init_net.owner_user_ns = &child.ns;
	// The range is now in order, leaving the user namespace as the reason to refuse.
	uids = {1, 2};
	a = ask(RTM_NEWRULE, 0, frh() + nl_attr(ra_uid_range, std::string((char *)&uids, sizeof(uids))));
	// Put back before child goes out of scope, or init_net would keep a pointer into this stack
	// frame.
	init_net.owner_user_ns = owner;
	EXPECT_EQ(a.err, -EPERM);
	EXPECT_EQ(a.text, "No permission to set uid");
}

TEST_F(rules_test, table_byte_exclusive_adds_and_notifications)
{
	ASSERT_EQ(add(a_u32(ra_priority, 10) + a_u32(ra_table, 1000)), 0);
	std::vector<std::string> notes;
	// Reads until nothing is left, and splits each buffer because one may hold several messages.
	for (nl_received r = nl_recv(mon); r.ret > 0; r = nl_recv(mon))
		for (auto &m : nl_split(r.data))
			notes.push_back(m);
	ASSERT_EQ(notes.size(), 1u);
	seen_rule n = rule_of(notes[0]);
	EXPECT_EQ(n.type, RTM_NEWRULE);
	// Table 1000 does not fit the header's 8-bit field, which holds the compat value instead; the
	// attribute carries the whole number.
	EXPECT_EQ(n.table, FIB_RULE_TABLE_COMPAT);
	EXPECT_EQ(n.table_attr, 1000u);
	EXPECT_EQ(n.prio, 10u);

	EXPECT_EQ(add(a_u32(ra_priority, 20) + a_u32(ra_table, 10), FR_ACT_TO_TBL, 0, NLM_F_EXCL), 0);
	EXPECT_EQ(add(a_u32(ra_priority, 20) + a_u32(ra_table, 10), FR_ACT_TO_TBL, 0, NLM_F_EXCL), -EEXIST);
	// Without NLM_F_EXCL the same rule is accepted again, which is why priority 20 is listed twice
	// below.
	EXPECT_EQ(add(a_u32(ra_priority, 20) + a_u32(ra_table, 10)), 0);
	EXPECT_EQ(prios(), (std::vector<u32>{0, 10, 20, 20, 32766, 32767}));

	EXPECT_EQ(del(a_u32(ra_priority, 10)), 0);
	notes.clear();
	for (nl_received r = nl_recv(mon); r.ret > 0; r = nl_recv(mon))
		for (auto &m : nl_split(r.data))
			notes.push_back(m);
	// Two adds (the refused one sends nothing), then the delete.
	ASSERT_EQ(notes.size(), 3u);
	EXPECT_EQ(rule_of(notes.back()).type, RTM_DELRULE);

	// Tunnel ids make the tunnel code keep metadata while such a rule exists.
	u64 id = 0x0100000000000000ull;
	EXPECT_FALSE(ip_tunnel_metadata_needed());
	ASSERT_EQ(add(a_u32(ra_priority, 30) + nl_attr(ra_tun_id, std::string((char *)&id, 8))), 0);
	EXPECT_TRUE(ip_tunnel_metadata_needed());
	EXPECT_EQ(del(a_u32(ra_priority, 30)), 0);
	EXPECT_FALSE(ip_tunnel_metadata_needed());
}

TEST_F(rules_test, fib_notifier_replay_and_veto)
{
	rule_listener l;
	l.nb.notifier_call = rule_listener_call;
	ASSERT_EQ(register_fib_notifier(&init_net, &l.nb, nullptr, nullptr), 0);
	// Event 4 stands for an added rule and 5 for a deleted one, as the add and delete below show.
	// Registration replays the three defaults as adds.
	EXPECT_EQ(l.events, (std::vector<std::pair<unsigned long, u32>>{{4, 0}, {4, 32766}, {4, 32767}}));
	l.events.clear();
	ASSERT_EQ(add(a_u32(ra_priority, 10) + a_u32(ra_table, 10)), 0);
	EXPECT_EQ(del(a_u32(ra_priority, 10)), 0);
	EXPECT_EQ(l.events, (std::vector<std::pair<unsigned long, u32>>{{4, 10}, {5, 10}}));
	rtnl_lock();
	// One add and one delete make 2: the default rules are not counted. A family nobody registered
	// reads as 0.
	EXPECT_EQ(fib_rules_seq_read(&init_net, RULE_FIXTURE_FAMILY), 2u);
	EXPECT_EQ(fib_rules_seq_read(&init_net, 77), 0u);
	rtnl_unlock();
	// A listener's refusal refuses the rule.
	l.veto = -EOPNOTSUPP;
	EXPECT_EQ(add(a_u32(ra_priority, 11) + a_u32(ra_table, 10)), -EOPNOTSUPP);
	EXPECT_EQ(prios().size(), 3u);
	// The listener lives in this stack frame, so it has to leave the chain before the test
	// returns.
	unregister_fib_notifier(&init_net, &l.nb);
	EXPECT_EQ(fib_rules_dump(&init_net, &l.nb, 77, nullptr), -EAFNOSUPPORT);
}

TEST_F(rules_test, dumps_resume_at_family_and_rule)
{
	struct fib_rules_ops *other = rule_fixture_register(&init_net, RULE_FIXTURE_FAMILY - 1);
	ASSERT_FALSE(IS_ERR(other));
	EXPECT_EQ(PTR_ERR(rule_fixture_register(&init_net, RULE_FIXTURE_FAMILY - 1)), -EEXIST);
	// Sixty rules and three defaults in each of two families make 126 messages, too many for one
	// 4096-byte buffer, so the dump has to resume part-way.
	for (u32 p = 1; p <= 60; p++) {
		ASSERT_EQ(add(a_u32(ra_priority, p) + a_u32(ra_table, 10)), 0);
		ASSERT_EQ(ask(RTM_NEWRULE, 0, frh(FR_ACT_TO_TBL, 0, 0, RULE_FIXTURE_FAMILY - 1) + a_u32(ra_priority, p)).err, 0);
	}
	int buffers = 0;
	std::vector<seen_rule> all = dump(0, 4096, &buffers);
	EXPECT_GE(buffers, 2);
	std::vector<std::pair<int, u32>> got, want;
	for (auto &r : all)
		got.push_back({r.family, r.prio});
	// Families come in the order they were registered, the fixture's own first, and each lists its
	// rules by priority.
	for (int f : {RULE_FIXTURE_FAMILY, RULE_FIXTURE_FAMILY - 1}) {
		want.push_back({f, 0});
		for (u32 p = 1; p <= 60; p++)
			want.push_back({f, p});
		want.push_back({f, 32766});
		want.push_back({f, 32767});
	}
	EXPECT_EQ(got, want);
	rule_fixture_unregister(other);

	// Strict checking makes a dump request fail for a short header, for a non-zero header field
	// such as the action, and for attributes after the header.
	ASSERT_EQ(nl_setopt(s, NLSO_STRICT_GET, 1), 0);
	const struct {
		std::string payload;
		const char *text;
	} strict[] = {
		{std::string(4, '\0'), "Invalid header for fib rule dump request"},
		{frh(FR_ACT_TO_TBL), "Invalid values in header for fib rule dump request"},
		{frh(0) + a_u32(ra_priority, 1), "Invalid data after header in fib rule dump request"},
	};
	for (const auto &c : strict) {
		EXPECT_GT(nl_send(s, nl_msg(RTM_GETRULE, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 9, c.payload), true), 0);
		krtnl_answer a = krtnl_read_answer(s);
		EXPECT_EQ(a.err, -EINVAL);
		EXPECT_EQ(a.text, c.text);
	}
}

} // namespace
