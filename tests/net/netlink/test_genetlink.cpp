// Generic netlink through protocol-16 sockets: the registry's ids and
// group runs with its refusals, the dispatch checks in their order, the
// "nlctrl" answers, events and policy dumps, and the taps and socket
// listing of the netlink core.
#include "ktest.h"
#include "support/kcred.h"
#include "support/kfiles.h"
#include "support/klog.h"
#include "support/kmodule_requests.h"
#include "support/ktask.h"
#include "support/kgenl.h"
#include "fs/proc/proc_env.h"
#include "support/kwarn.h"
#include <zelvo/bpf.h>
#include <zelvo/user_namespace.h>
#include <uapi/fcntl.h>

namespace {

struct genl_test : files_test {
	// TearDown releases what is listed here. A test that releases a socket itself has to take the
	// entry out first, as the namespace test does, or the socket would be released twice.
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		kgenl_boot();
	}
	// The recorders are globals shared by all tests, so what an earlier test left in them is wiped
	// here. kgenl also holds the results the hooks are told to return: a leftover pre_result of
	// -EBUSY would make the next test's requests fail before they reach a handler.
	void SetUp() override
	{
		files_test::SetUp();
		ktest_module_requests.clear();
		kgenl = kgenl_calls{};
		kgenl_transmitted.clear();
	}
	void TearDown() override
	{
		// Sockets are released before the grace period is ended, so that work their release leaves
		// to RCU can finish while the base fixture is still standing.
		for (auto *s : socks)
			sock_release(s);
		socks.clear();
		rcu_test_end_grace_period();
		files_test::TearDown();
	}
	// Binding with port 0 lets the kernel choose the port, so several sockets can be open at once.
	// Extended acknowledgements are switched on because ack_text and ack_offset read attributes
	// that are sent only to sockets that asked for them.
	struct socket *open16(struct net_namespace *net = &init_net)
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s, 0), 0);
		socks.push_back(s);
		EXPECT_EQ(nl_bind(s, 0, 0), 0);
		EXPECT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
		return s;
	}
	static int reg(kgenl_family &f) { return f.reg(); }
	// Sends one request to the kernel and returns every message of the answer.
	std::vector<std::string> ask(struct socket *s, u16 type, u16 flags, const std::string &payload)
	{
		EXPECT_GT(nl_send(s, nl_msg(type, flags, 7, payload), true), 0);
		std::vector<std::string> all;
		// The kernel side handles the request during the send, so the answers are already queued
		// and the loop can simply read until a receive returns nothing or an error. One read may
		// carry several messages, as dumps do, hence the split. Draining also keeps old answers
		// out of the next request on the same socket.
		for (;;) {
			nl_received r = nl_recv(s);
			if (r.ret <= 0)
				break;
			for (auto &m : nl_split(r.data))
				all.push_back(m);
		}
		return all;
	}
	// The error of the acknowledgement among the answers (1 when there is none).
	static int ack_error(const std::vector<std::string> &msgs)
	{
		// The error code is the first field after the 16-byte message header: 0 acknowledges
		// success and a negative value is the failure. That leaves 1 free to mean that no
		// acknowledgement came, as after a dump or a successful request without the ack flag.
		for (auto &m : msgs)
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR)
				return nl_s32(m, 16);
		return 1;
	}
	static std::string ack_text(const std::vector<std::string> &msgs)
	{
		for (auto &m : msgs) {
			if (nl_hdr(m).nlmsg_type != NLMSG_TYPE_ERROR)
				continue;
			// The attributes follow the echoed request, whose size varies. After the 16-byte
			// header and the 4-byte error comes either the request's header alone when capped, 16
			// + 4 + 16 = 36, or the whole request, whose length is read from its own header at
			// byte 20. A 28-byte request puts the attributes at 48; the sum is then aligned to 4.
			size_t off = (nl_hdr(m).nlmsg_flags & NLM_F_ACK_CAPPED) ? 36 : 16 + 4 + nl_hdr(m.substr(20)).nlmsg_len;
			auto attrs = nl_attr_map(m.substr(NLMSG_ALIGN(off)));
			// Going through c_str() drops the terminating NUL that the attribute carries, so the
			// result compares equal to a plain literal.
			if (attrs.count(NLERR_ATTR_MSG))
				return attrs[NLERR_ATTR_MSG].c_str();
		}
		return "";
	}
	// Finds the attributes as ack_text does, but stops at the first error message. The result 0
	// covers both a missing offset and a missing acknowledgement, so it is no proof that an error
	// was reported.
	static u32 ack_offset(const std::vector<std::string> &msgs)
	{
		for (auto &m : msgs) {
			if (nl_hdr(m).nlmsg_type != NLMSG_TYPE_ERROR)
				continue;
			size_t off = (nl_hdr(m).nlmsg_flags & NLM_F_ACK_CAPPED) ? 36 : 16 + 4 + nl_hdr(m.substr(20)).nlmsg_len;
			auto attrs = nl_attr_map(m.substr(NLMSG_ALIGN(off)));
			return attrs.count(NLERR_ATTR_OFFSET) ? nl_get_u32(attrs[NLERR_ATTR_OFFSET]) : 0;
		}
		return 0;
	}
};

} // namespace

/* ---- Registry ---- */

TEST_F(genl_test, group_runs_skip_reserved_numbers_and_grow_the_bitmap)
{
	kgenl_family one("kt_one", 1), fifteen("kt_fifteen", 15);
	one.ops.push_back(kgenl_full(1));
	fifteen.ops.push_back(kgenl_full(1));
	ASSERT_EQ(reg(one), 0);
	EXPECT_GE(one.f.id, GENL_FIRST_FREE_ID);
	EXPECT_EQ(one.f.first_group, 2u);
	// A family's groups form one contiguous run. Fifteen numbers starting at 3 would end at 17 and
	// cross the occupied 16 to 18, so the first gap that is long enough starts at 19.
	ASSERT_EQ(reg(fifteen), 0);
	EXPECT_EQ(fifteen.f.first_group, 19u) << "2..16 meets the reserved 16, 17 and 18 are taken";
	// The run 19 to 33 ends past 32, the number of groups one 32-bit word can describe, so the
	// table's group count has to grow to the next multiple, 64.
	EXPECT_EQ(nl_table[NETLINK_GENERIC].groups, 64u) << "a second bitmap word";
	EXPECT_EQ(fifteen.f.id, one.f.id + 1) << "ids are handed out cyclically";

	// Freed numbers are found again.
	ASSERT_EQ(one.unreg(), 0);
	// The fifteen-group family still holds 19 to 33 at this point. Getting 2 back therefore shows
	// that the search starts from the low end and not behind the last run handed out.
	kgenl_family again("kt_again", 1);
	again.ops.push_back(kgenl_full(1));
	ASSERT_EQ(reg(again), 0);
	EXPECT_EQ(again.f.first_group, 2u);
}

TEST_F(genl_test, registrations_refused)
{
	ktest_expect_warning("net/netlink/genetlink.cpp:");
	kgenl_family first("kt_dup");
	first.ops.push_back(kgenl_full(1));
	ASSERT_EQ(reg(first), 0);

	// The first family is still registered and the commands differ, so the name is the one thing
	// that collides.
	kgenl_family dup("kt_dup");
	dup.ops.push_back(kgenl_full(2));
	EXPECT_EQ(dup.reg(), -EEXIST);

	// Command 5 is described twice, once as a full operation and once as a split one, and a
	// command may have one description.
	kgenl_family twice("kt_twice");
	twice.ops.push_back(kgenl_full(5));
	twice.split.push_back(kgenl_split(5, GENL_OP_DO));
	EXPECT_EQ(twice.reg(), -EINVAL);

	kgenl_family longname("kt_grp");
	longname.ops.push_back(kgenl_full(1));
	longname.groups.push_back({});
	// Filling the whole array leaves no room for a terminating NUL, which is what makes the group
	// name invalid.
	memset(longname.groups[0].name, 'x', GENL_NAME_SIZE);
	{
		KlogCapture log;
		EXPECT_EQ(longname.reg(), -EINVAL);
	}
	EXPECT_EQ(genl_family_by_name("kt_grp"), nullptr) << "the id is released";

	// Split operations have to be listed in ascending command order; 4 before 3 breaks it.
	kgenl_family unordered("kt_order");
	unordered.split.push_back(kgenl_split(4, GENL_OP_DO));
	unordered.split.push_back(kgenl_split(3, GENL_OP_DO));
	{
		KlogCapture log;
		EXPECT_EQ(unordered.reg(), -EINVAL);
	}

	kgenl_family never("kt_never");
	// The id is set by hand and was never handed out, so unregistering has to look the family up
	// and find nothing, not trust the field.
	never.f.id = 300;
	EXPECT_EQ(genl_unregister_family(&never.f), -ENOENT);
}

TEST_F(genl_test, unregistration_waits_for_releasing_sockets)
{
	kgenl_family f("kt_wait", 1);
	f.ops.push_back(kgenl_full(1));
	ASSERT_EQ(f.reg(), 0);

	// Raising the count by hand plays the part of a socket in the middle of its release.
	// Unregistration may not finish while the count is above zero.
	atomic_inc(&genl_closing_count);
	bool done = false;
	// Unregistering blocks here, so it gets a task of its own; called directly it would block the
	// test that has to lower the count.
	struct task_struct *t = ktest_task_create("unreg", [&] {
		EXPECT_EQ(f.unreg(), 0);
		done = true;
	});
	ktest_run_tasks();
	EXPECT_FALSE(done);
	EXPECT_EQ(genl_family_by_name("kt_wait"), nullptr) << "gone from the registry already";
	// The count is lowered before the wake-up. In the other order the waiter could look again,
	// still see a nonzero count and go back to sleep with nobody left to wake it.
	if (atomic_dec_return(&genl_closing_count) == 0)
		wake_up(&genl_closing_wait);
	EXPECT_TRUE(ktest_run_until_done(t));
	EXPECT_TRUE(done);
	ktest_task_put(t);
}

/* ---- Dispatch ---- */

TEST_F(genl_test, dispatch_checks_in_order)
{
	kgenl_family f("kt_disp", 2);
	// Commands from 4 up are checked strictly, those below leniently. Commands 1 and 4 lie on
	// either side of this border, so the rows below can send the same oddity to both and expect
	// different results.
	f.f.strict_start_cmd = 4;
	f.f.pre_do = kgenl_pre;
	f.f.post_do = kgenl_post;
	// Only the second group is restricted. The first stays open, so the same unprivileged user can
	// be refused one and admitted to the other.
	f.groups[1].flags = GENL_GRP_NS_ADMIN;
	for (u8 cmd : {1, 4})
		f.ops.push_back(kgenl_full(cmd));
	f.ops.push_back(kgenl_full(5, GENL_OP_ADMIN));
	f.ops.push_back(kgenl_full(6, GENL_OP_NS_ADMIN));
	ASSERT_EQ(reg(f), 0);
	u16 id = (u16)f.f.id;
	struct socket *s = open16();
	std::string attr = nl_attr(KT_ATTR_U32, nl_u32(1));

	// One request with its expected outcome. An err of 1 means that no error message is in the
	// answer, as ack_error returns it, and an empty seen list means that the request was turned
	// away before the pre-do hook. Failures are reported without the ack flag too, while a success
	// is visible only with it, so the rows expecting 0 set it.
	struct row {
		u16 type, flags;
		std::string payload;
		int err;
		const char *text;
		std::vector<std::string> seen;
	} rows[] = {
		{ 999, NLM_F_IS_REQUEST, genl_hdr(1), -ENOENT, "", {} },
		{ id, NLM_F_IS_REQUEST, "", -EINVAL, "", {} },
		{ id, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, genl_hdr(4, 1, 1), -EINVAL, "genlmsghdr.reserved field is not 0", {} },
		{ id, 0x101, genl_hdr(4), -EINVAL, "ambiguous or reserved bits set in nlmsg_flags", {} },
		{ id, 0x301, genl_hdr(4), 1, "", { "dump" } },
		{ id, 0x101 | NLM_F_WANT_ACK, genl_hdr(1, 1, 1), 0, "", { "pre", "do 1", "post" } },
		{ id, NLM_F_IS_REQUEST, genl_hdr(9), -EOPNOTSUPP, "", {} },
		// No policy: at and above the strict start an attribute is refused, below it ignored.
		{ id, NLM_F_IS_REQUEST, genl_hdr(4) + attr, -EINVAL, "Attribute failed policy validation", {} },
		{ id, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, genl_hdr(1) + attr, 0, "", { "pre", "do 1", "post" } },
	};
	// The hooks append to kgenl.seen, so it is emptied for each row. In the flag rows, 0x101
	// carries one of the two bits that together, as 0x301, ask for a dump: the strict command 4
	// refuses the half-set pair, the lenient command 1 ignores it and runs as an ordinary request.
	for (auto &r : rows) {
		kgenl.seen.clear();
		auto answer = ask(s, r.type, r.flags, r.payload);
		EXPECT_EQ(ack_error(answer), r.err) << "type " << r.type << " flags " << r.flags;
		EXPECT_EQ(ack_text(answer), r.text) << "flags " << r.flags;
		EXPECT_EQ(kgenl.seen, r.seen) << "flags " << r.flags;
	}

	// A failing pre-do hook skips the handler; the post-do hook runs after a failing handler.
	kgenl.seen.clear();
	// The trace then holds "pre" alone: the post-do hook is left out together with the handler.
	kgenl.pre_result = -EBUSY;
	EXPECT_EQ(ack_error(ask(s, id, NLM_F_IS_REQUEST, genl_hdr(1))), -EBUSY);
	EXPECT_EQ(kgenl.seen, (std::vector<std::string>{ "pre" }));
	kgenl.seen.clear();
	// The pre-do result has to go back to 0 first, or the handler whose failure is tested here
	// would not be reached.
	kgenl.pre_result = 0;
	kgenl.do_result = -EIO;
	EXPECT_EQ(ack_error(ask(s, id, NLM_F_IS_REQUEST, genl_hdr(1))), -EIO);
	EXPECT_EQ(kgenl.seen, (std::vector<std::string>{ "pre", "do 1", "post" }));
	kgenl.do_result = 0;

	// Capabilities: administration commands and the administration group.
	{
		// The socket was opened with full rights and is refused all the same, so the sender's
		// rights at the time of the call count. The lowered rights last until the closing brace.
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(ack_error(ask(s, id, NLM_F_IS_REQUEST, genl_hdr(5))), -EPERM);
		EXPECT_EQ(ack_error(ask(s, id, NLM_F_IS_REQUEST, genl_hdr(6))), -EPERM);
		EXPECT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, (int)f.f.first_group + 1), -EPERM);
		EXPECT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, (int)f.f.first_group), 0) << "an ordinary group";
	}
	// The same socket and the same requests succeed once the user is restored, which pins the
	// refusals above on the missing rights.
	EXPECT_EQ(ack_error(ask(s, id, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, genl_hdr(5))), 0);
	EXPECT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, (int)f.f.first_group + 1), 0);
}

TEST_F(genl_test, families_not_namespace_aware_answer_only_the_first_namespace)
{
	kgenl_family local("kt_local");
	local.f.ns_aware = 0;
	local.ops.push_back(kgenl_full(1));
	ASSERT_EQ(reg(local), 0);

	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	// A new namespace needs a kernel socket of its own for protocol 16; without it the requests
	// below would have no receiver, and the refusals would prove nothing about the family.
	ASSERT_NE(other->genetlink_sock, nullptr);
	struct socket *s = open16(other);
	EXPECT_EQ(ack_error(ask(s, (u16)local.f.id, NLM_F_IS_REQUEST, genl_hdr(1))), -ENOENT);
	// nlctrl does not show it there either.
	auto answer = ask(s, GENL_CTRL_ID, NLM_F_IS_REQUEST, genl_hdr(NLCTRL_CMD_GETFAMILY) +
					 nl_attr(NLCTRL_ATTR_FAMILY_NAME, nl_str("kt_local")));
	EXPECT_EQ(ack_error(answer), -ENOENT);
	struct socket *mine = open16();
	EXPECT_EQ(ack_error(ask(mine, (u16)local.f.id, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, genl_hdr(1))), 0);

	// The socket lives in the other namespace, so it is released before that namespace is given
	// up. It was opened first, which makes begin() its entry; the socket called mine stays listed
	// for TearDown. Swapping the two open16 calls would erase the wrong one.
	sock_release(s);
	socks.erase(socks.begin());
	settle();
	net_release(other);
	// Taking a namespace down alternates between queued work and grace periods, and one can start
	// the other, so both are run several times.
	for (int round = 0; round < 3; round++) {
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
}

/* ---- nlctrl ---- */

TEST_F(genl_test, nlctrl_describes_itself)
{
	struct socket *s = open16();
	auto answer = ask(s, GENL_CTRL_ID, NLM_F_IS_REQUEST,
			  genl_hdr(NLCTRL_CMD_GETFAMILY) + nl_attr(NLCTRL_ATTR_FAMILY_NAME, nl_str("nlctrl")));
	ASSERT_EQ(answer.size(), 1u);
	EXPECT_EQ(nl_hdr(answer[0]).nlmsg_type, GENL_CTRL_ID);
	// The generic header follows the 16-byte message header: the command is at byte 16 and the
	// version at byte 17.
	EXPECT_EQ((u8)answer[0][16], NLCTRL_CMD_NEWFAMILY);
	EXPECT_EQ((u8)answer[0][17], 2);
	auto attrs = nl_attrs(genl_payload(answer[0]));
	// nl_attr_map sorts by attribute type, so the order on the wire has to be taken from the plain
	// list. It shows the name (2) sent ahead of the id (1).
	std::vector<int> order;
	for (auto &a : attrs)
		order.push_back(a.first);
	EXPECT_EQ(order, (std::vector<int>{ 2, 1, 3, 4, 5, 6, 7 }));
	auto m = nl_attr_map(genl_payload(answer[0]));
	EXPECT_STREQ(m[NLCTRL_ATTR_FAMILY_NAME].c_str(), "nlctrl");
	EXPECT_EQ(nl_get_u16(m[NLCTRL_ATTR_FAMILY_ID]), 16);
	EXPECT_EQ(nl_get_u32(m[NLCTRL_ATTR_VERSION]), 2u);
	EXPECT_EQ(nl_get_u32(m[NLCTRL_ATTR_HDRSIZE]), 0u);
	EXPECT_EQ(nl_get_u32(m[NLCTRL_ATTR_MAXATTR]), 0u);
	std::vector<std::pair<u32, u32>> ops;
	// The nested entries are numbered by position from 1, not by command: command 3 is entry 1 and
	// command 10 is entry 2.
	int n = 1;
	for (auto &[num, op] : nl_attrs(m[NLCTRL_ATTR_OPS])) {
		EXPECT_EQ(num, n++);
		auto o = nl_attr_map(op);
		ops.emplace_back(nl_get_u32(o[NLCTRL_NEST_OP_COMMAND]), nl_get_u32(o[NLCTRL_NEST_OP_FLAGS]));
	}
	// The flag words differ in the bit of value 2, which marks a command that answers single
	// requests. Command 3 does so besides dumping; command 10 is served as a dump alone.
	EXPECT_EQ(ops, (std::vector<std::pair<u32, u32>>{ { 3, 0xe }, { 10, 0xc } }));
	auto groups = nl_attrs(m[NLCTRL_ATTR_MCAST_GROUPS]);
	ASSERT_EQ(groups.size(), 1u);
	auto g = nl_attrs(groups[0].second);
	ASSERT_EQ(g.size(), 2u);
	EXPECT_EQ(g[0].first, NLCTRL_NEST_GROUP_NUMBER) << "the number comes before the name";
	EXPECT_EQ(nl_get_u32(g[0].second), 16u);
	EXPECT_STREQ(g[1].second.c_str(), "notify");
}

TEST_F(genl_test, nlctrl_get_family_by_id_and_name)
{
	struct socket *s = open16();
	auto get = [&](const std::string &attrs) { return ask(s, GENL_CTRL_ID, NLM_F_IS_REQUEST, genl_hdr(3) + attrs); };

	// No family has the id 1234, so an answer can only come from the name. Were the id used, the
	// result would be the -ENOENT of the next request.
	auto both = get(nl_attr(NLCTRL_ATTR_FAMILY_ID, nl_u16(1234)) + nl_attr(NLCTRL_ATTR_FAMILY_NAME, nl_str("nlctrl")));
	ASSERT_EQ(both.size(), 1u) << "the name wins";
	EXPECT_EQ(nl_get_u16(nl_attr_map(genl_payload(both[0]))[NLCTRL_ATTR_FAMILY_ID]), 16);
	EXPECT_EQ(ack_error(get(nl_attr(NLCTRL_ATTR_FAMILY_ID, nl_u16(1234)))), -ENOENT);
	EXPECT_EQ(ack_error(get("")), -EINVAL);
	// Neither the unknown id nor the empty request asks for a module; only a name that is not
	// found does, as the next two lines show.
	EXPECT_TRUE(ktest_module_requests.empty());
	EXPECT_EQ(ack_error(get(nl_attr(NLCTRL_ATTR_FAMILY_NAME, nl_str("kt_absent")))), -ENOENT);
	EXPECT_EQ(ktest_module_requests, (std::vector<std::string>{ "net-pf-16-proto-16-family-kt_absent" }));

	// The dump lists every family once, across as many reads as it takes.
	kgenl_family f("kt_listed");
	f.ops.push_back(kgenl_full(1));
	ASSERT_EQ(reg(f), 0);
	std::vector<std::string> names;
	// The message that ends the dump has another type and is filtered out here.
	for (auto &m : ask(s, GENL_CTRL_ID, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, genl_hdr(3)))
		if (nl_hdr(m).nlmsg_type == GENL_CTRL_ID)
			names.push_back(nl_attr_map(genl_payload(m))[NLCTRL_ATTR_FAMILY_NAME].c_str());
	// The exact list also shows that families of earlier tests have left the registry.
	EXPECT_EQ(names, (std::vector<std::string>{ "nlctrl", "kt_listed" }));
}

TEST_F(genl_test, nlctrl_events_reach_notify_members)
{
	struct socket *s = open16();
	// The group is joined before the family is registered, since events are not kept for later
	// members. Number 16 is the "notify" group that nlctrl reports for itself.
	ASSERT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, 16), 0);
	kgenl_family f("kt_events", 2);
	f.ops.push_back(kgenl_full(1));
	ASSERT_EQ(reg(f), 0);
	std::vector<std::string> seen;
	for (;;) {
		nl_received r = nl_recv(s);
		if (r.ret <= 0)
			break;
		auto m = nl_attr_map(genl_payload(r.data));
		// Byte 16 is the command: 1 announces a family, 7 a single group.
		std::string e = std::to_string((u8)r.data[16]) + " " + m[NLCTRL_ATTR_FAMILY_NAME].c_str();
		if (m.count(NLCTRL_ATTR_MCAST_GROUPS)) {
			// Only the first group of the nest is noted, so the family message shows g0 although
			// it carries both groups. The second group is seen through its own event.
			auto g = nl_attr_map(nl_attrs(m[NLCTRL_ATTR_MCAST_GROUPS])[0].second);
			e += " " + std::to_string(nl_get_u32(g[NLCTRL_NEST_GROUP_NUMBER])) + " " +
			     g[NLCTRL_NEST_GROUP_NAME].c_str();
		}
		seen.push_back(e);
	}
	std::string g0 = std::to_string(f.f.first_group), g1 = std::to_string(f.f.first_group + 1);
	// The new-family message is the whole family information, groups included.
	EXPECT_EQ(seen, (std::vector<std::string>{ "1 kt_events " + g0 + " g0", "7 kt_events " + g0 + " g0",
						   "7 kt_events " + g1 + " g1" }));
}

namespace {
// One policy dump's messages: the op messages as (command, do, dump) and the descriptions by policy index.
struct policy_dump {
	// Starts at 1, the same "no acknowledgement" value that ack_error uses.
	int err = 1;
	u32 offset = 0;
	// A form that the command lacks is stored as 99, because 0 is a valid policy index.
	std::vector<std::vector<u32>> ops;
	// Looked up as policies[policy index][attribute type][description attribute], which gives the
	// raw bytes of the value.
	std::map<u32, std::map<u32, std::map<int, std::string>>> policies;
};
} // namespace

// Sorts the messages of a dump into two tables. A message either maps a command to the policy
// indexes of its forms or describes one attribute of one policy, so the descriptions of a policy
// are gathered over several messages.
static policy_dump read_policy_dump(const std::vector<std::string> &msgs)
{
	policy_dump d;
	for (auto &m : msgs) {
		if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR)
			d.err = nl_s32(m, 16);
		if (nl_hdr(m).nlmsg_type != GENL_CTRL_ID)
			continue;
		EXPECT_EQ((u8)m[16], NLCTRL_CMD_GETPOLICY);
		auto top = nl_attr_map(genl_payload(m));
		if (top.count(NLCTRL_ATTR_OP_POLICY)) {
			auto cmd = nl_attrs(top[NLCTRL_ATTR_OP_POLICY]);
			auto forms = nl_attr_map(cmd[0].second);
			// Form 1 is the single request and form 2 the dump. The row { 3, 0, 99 } means that
			// command 3 uses policy 0 for requests and has no dump.
			d.ops.push_back({ (u32)cmd[0].first,
					  forms.count(1) ? nl_get_u32(forms[1]) : 99u,
					  forms.count(2) ? nl_get_u32(forms[2]) : 99u });
		}
		if (top.count(NLCTRL_ATTR_POLICY)) {
			auto idx = nl_attrs(top[NLCTRL_ATTR_POLICY]);
			auto attr = nl_attrs(idx[0].second);
			d.policies[(u32)idx[0].first][(u32)attr[0].first] = nl_attr_map(attr[0].second);
		}
	}
	return d;
}

TEST_F(genl_test, nlctrl_policy_dump_of_its_get_command)
{
	struct socket *s = open16();
	// Naming a command narrows the dump to it, so command 10 is missing from the result. Both
	// forms of command 3 point to policy 0, which is why one policy is described and not two.
	auto d = read_policy_dump(ask(s, GENL_CTRL_ID, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ,
				      genl_hdr(10) + nl_attr(NLCTRL_ATTR_FAMILY_NAME, nl_str("nlctrl")) +
					      nl_attr(NLCTRL_ATTR_OP, nl_u32(3))));
	EXPECT_EQ(d.ops, (std::vector<std::vector<u32>>{ { 3, 0, 0 } }));
	ASSERT_EQ(d.policies.size(), 1u);
	auto &p = d.policies[0];
	ASSERT_EQ(p.size(), 2u) << "attribute 0 is not described";
	EXPECT_EQ(nl_get_u32(p[1][NLPOL_ATTR_TYPE]), (u32)NLPOL_TYPE_U16);
	EXPECT_EQ(nl_get_u64(p[1][NLPOL_ATTR_MIN_U]), 0u);
	EXPECT_EQ(nl_get_u64(p[1][NLPOL_ATTR_MAX_U]), 65535u);
	EXPECT_EQ(nl_get_u32(p[2][NLPOL_ATTR_TYPE]), (u32)NLPOL_TYPE_NUL_STRING);
	EXPECT_EQ(nl_get_u32(p[2][NLPOL_ATTR_MAX_LEN]), 15u);

	// A command the family lacks: -2 pointing at the attribute that names it.
	std::string req = genl_hdr(10) + nl_attr(NLCTRL_ATTR_FAMILY_ID, nl_u16(16)) + nl_attr(NLCTRL_ATTR_OP, nl_u32(99));
	auto bad = ask(s, GENL_CTRL_ID, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, req);
	EXPECT_EQ(ack_error(bad), -ENOENT);
	// The offset counts from the start of the request. The id attribute has 4 bytes of header and
	// 2 of value, padded to 8, so the command attribute begins at 16 + 4 + 8 = 28.
	EXPECT_EQ(ack_offset(bad), 16u + 4 + 8) << "header, generic header, the id attribute";
	EXPECT_EQ(ack_error(ask(s, GENL_CTRL_ID, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, genl_hdr(10))), -EINVAL);
}

TEST_F(genl_test, policy_dump_reaches_nested_policies_once_and_leaves_out_undescribed_types)
{
	kgenl_family f("kt_policy");
	f.f.policy = kt_policy;
	f.f.maxattr = KT_ATTR_MAX;
	f.ops.push_back(kgenl_full(1));
	f.ops.push_back(kgenl_full(2));
	// Without a dump callback the command has no dump form, which is the 99 expected below.
	struct genl_full_op nodump = kgenl_full(3);
	nodump.dumpit = nullptr;
	f.ops.push_back(nodump);
	ASSERT_EQ(reg(f), 0);
	struct socket *s = open16();
	auto d = read_policy_dump(ask(s, GENL_CTRL_ID, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ,
				      genl_hdr(10) + nl_attr(NLCTRL_ATTR_FAMILY_ID, nl_u16((u16)f.f.id))));
	EXPECT_EQ(d.ops, (std::vector<std::vector<u32>>{ { 1, 0, 0 }, { 2, 0, 0 }, { 3, 0, 99 } }));
	// Three commands share the family's policy, and each policy is still sent once. Indexes are
	// given in the order of discovery: attribute 2 of the top level leads to index 1, whose
	// attribute 2 leads to index 2.
	ASSERT_EQ(d.policies.size(), 3u) << "top level, inner and deep, each once";
	std::vector<u32> top;
	for (auto &[t, desc] : d.policies[0])
		top.push_back(t);
	EXPECT_EQ(top, (std::vector<u32>{ 1, 2 })) << "the rejected type 3 is left out";
	EXPECT_EQ(nl_get_u32(d.policies[0][2][NLPOL_ATTR_POLICY_IDX]), 1u);
	EXPECT_EQ(nl_get_u32(d.policies[0][2][NLPOL_ATTR_POLICY_MAXTYPE]), 2u);
	// Signed ranges travel in attributes of their own, as 64-bit values, so they are converted to
	// s64 before the comparison.
	EXPECT_EQ((s64)nl_get_u64(d.policies[1][1][NLPOL_ATTR_MIN_S]), -128);
	EXPECT_EQ((s64)nl_get_u64(d.policies[1][1][NLPOL_ATTR_MAX_S]), 127);
	EXPECT_EQ(nl_get_u32(d.policies[1][2][NLPOL_ATTR_POLICY_IDX]), 2u);
	EXPECT_EQ(nl_get_u32(d.policies[2][1][NLPOL_ATTR_TYPE]), (u32)NLPOL_TYPE_FLAG);

	// Nothing to describe.
	kgenl_family none("kt_nopolicy");
	// The strict start above command 1 keeps that command lenient. It has no policy and does not
	// refuse attributes either, so the dump ends in an error and not in an empty list.
	none.f.strict_start_cmd = 2;
	none.ops.push_back(kgenl_full(1));
	ASSERT_EQ(reg(none), 0);
	auto nothing = ask(s, GENL_CTRL_ID, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ,
			   genl_hdr(10) + nl_attr(NLCTRL_ATTR_FAMILY_ID, nl_u16((u16)none.f.id)));
	EXPECT_EQ(ack_error(nothing), -ENODATA);
}

TEST_F(genl_test, ack_describes_the_policy_of_the_offending_attribute)
{
	kgenl_family f("kt_ackpol");
	f.f.policy = kt_policy;
	f.f.maxattr = KT_ATTR_MAX;
	f.ops.push_back(kgenl_full(1));
	ASSERT_EQ(reg(f), 0);
	struct socket *s = open16();
	// The value has 2 bytes where the policy wants 4, which is what makes this attribute the
	// offending one.
	auto answer = ask(s, (u16)f.f.id, NLM_F_IS_REQUEST, genl_hdr(1) + nl_attr(KT_ATTR_U32, nl_u16(1)));
	ASSERT_EQ(ack_error(answer), -EINVAL);
	const std::string &m = answer[0];
	// This request is echoed whole, so the attributes start behind all of it: 16 + 4 + 28 = 48 for
	// a 28-byte request.
	size_t off = NLMSG_ALIGN(16 + 4 + nl_hdr(m.substr(20)).nlmsg_len);
	auto attrs = nl_attr_map(m.substr(off));
	ASSERT_TRUE(attrs.count(NLERR_ATTR_POLICY));
	auto pol = nl_attr_map(attrs[NLERR_ATTR_POLICY]);
	EXPECT_EQ(nl_get_u32(pol[NLPOL_ATTR_TYPE]), (u32)NLPOL_TYPE_U32);
	EXPECT_EQ(nl_get_u64(pol[NLPOL_ATTR_MAX_U]), 0xffffffffu);
}

/* ---- Taps and the listing ---- */

namespace {
// Owns a registered and opened device and a tap that points to it. Adding the tap is left to the
// test, which also has to remove it before this object goes, because the tap keeps pointing at the
// device freed here.
struct tap_dev {
	struct net_device *dev = nullptr;
	struct nl_tap tap = {};
	explicit tap_dev(u16 type = NL_TAP_DEV_TYPE)
	{
		dev = alloc_netdev(0, "nlmon%d", NAME_ENUM, kgenl_tap_setup);
		dev->type = type;
		EXPECT_EQ(register_netdev(dev), 0);
		// Opening a device needs the rtnl lock held by the caller, while register_netdev takes it
		// by itself, so the lock is taken only between the two.
		rtnl_lock();
		EXPECT_EQ(dev_open(dev, nullptr), 0);
		rtnl_unlock();
		tap.dev = dev;
	}
	~tap_dev()
	{
		unregister_netdev(dev);
		free_netdev(dev);
	}
};
} // namespace

TEST_F(genl_test, taps_copy_requests_and_answers_of_copied_protocols)
{
	struct socket *s = open16();
	EXPECT_EQ(ack_error(ask(s, GENL_CTRL_ID, NLM_F_IS_REQUEST | NLM_F_WANT_ACK,
				genl_hdr(3) + nl_attr(1, nl_u16(16)))), 0);
	EXPECT_TRUE(kgenl_transmitted.empty()) << "no tap, no copies";

	// Same device set-up with another type: the type alone decides that it cannot carry a tap.
	tap_dev wrong(1);
	EXPECT_EQ(netlink_add_tap(&wrong.tap), -EINVAL);
	tap_dev t;
	ASSERT_EQ(netlink_add_tap(&t.tap), 0);
	// Command 1 is not among those nlctrl serves, so exactly one message comes back, the error
	// acknowledgement. With the request that makes two copies. The bytes are kept to compare them
	// with what the tap received, which is why ask is not used.
	std::string req = nl_msg(GENL_CTRL_ID, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 2, genl_hdr(1));
	nl_send(s, req, true);
	nl_received r = nl_recv(s);
	ASSERT_EQ(kgenl_transmitted.size(), 2u);
	EXPECT_EQ(kgenl_transmitted[0].pkt_type, 7) << "the request, queued to the kernel socket";
	EXPECT_EQ(kgenl_transmitted[0].protocol, htons(16));
	EXPECT_EQ(kgenl_transmitted[0].data, req);
	EXPECT_EQ(kgenl_transmitted[1].pkt_type, 6) << "the ack, queued to the user socket";
	EXPECT_EQ(kgenl_transmitted[1].data, r.data);

	// Traffic of a protocol that is not copied: a kernel socket of uevents (15) and a user of it.
	kgenl_transmitted.clear();
	struct netlink_kernel_cfg cfg = {};
	cfg.input = [](struct sk_buff *) {};
	struct sock *uevents = netlink_kernel_create(&init_net, 15, &cfg);
	ASSERT_NE(uevents, nullptr);
	struct socket *u = nullptr;
	ASSERT_EQ(__sock_create(&init_net, AF_NETLINK, SOCK_RAW, 15, &u, 0), 0);
	ASSERT_EQ(nl_bind(u, 0, 1), 0);
	EXPECT_GT(nl_send(u, nl_msg(20, NLM_F_IS_REQUEST, 1), true), 0);
	// Together with the send above this covers both paths of an uncopied protocol, a message to
	// the kernel socket and a broadcast to group 1, which u is bound to. The tap is still in
	// place, so the silence comes from the protocol.
	EXPECT_EQ(netlink_broadcast(uevents, alloc_skb(64, GFP_KERNEL), 0, 1, GFP_KERNEL), 0);
	EXPECT_TRUE(kgenl_transmitted.empty());
	sock_release(u);
	netlink_kernel_release(uevents);

	EXPECT_EQ(netlink_remove_tap(&t.tap), 0);
	// Capturing starts after the successful removal, so the log can only hold the message of the
	// second one. That one finds no such tap in the list.
	KlogCapture log;
	EXPECT_EQ(netlink_remove_tap(&t.tap), -ENODEV);
	char want[64];
	snprintf(want, sizeof(want), "__netlink_remove_tap: %p not found", (void *)&t.tap);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	kgenl_transmitted.clear();
	nl_send(s, req, true);
	nl_recv(s);
	EXPECT_TRUE(kgenl_transmitted.empty());
}

TEST_F(genl_test, proc_net_netlink_lists_sockets_in_port_hashes)
{
	struct vfsmount *proc = proc_test_mount();
	ASSERT_FALSE(IS_ERR(proc));
	// Reads the whole listing in a task of its own. A failed open gives the text "ERR", which
	// cannot match the header line checked first.
	auto read = [&] {
		std::string text;
		struct task_struct *t = ktest_task_create("reader", [&] {
			struct file *f = proc_test_open(proc, "net/netlink", O_RDONLY);
			if (IS_ERR(f)) {
				text = "ERR";
				return;
			}
			loff_t pos = 0;
			ssize_t n;
			// Small reads: the walk resumes by position.
			while ((n = vfs_read(f, user(0x1000), 100, &pos)) > 0)
				text += get_user_bytes(0x1000, (size_t)n);
			proc_test_close(f);
		});
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		return text;
	};
	// Opened by hand and not through open16, which would bind it: the socket has to be seen once
	// before and once after it gets its port.
	struct socket *s = nullptr;
	ASSERT_EQ(__sock_create(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s, 0), 0);
	socks.push_back(s);
	// Counts the places where the needle starts. Stepping on by one character keeps overlapping
	// matches in the count.
	auto lines_with = [](const std::string &text, const std::string &needle) {
		int n = 0;
		for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p++)
			n++;
		return n;
	};
	std::string before = read();
	EXPECT_EQ(before.substr(0, before.find('\n') + 1),
		  "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n");
	EXPECT_EQ(lines_with(before, " 4242      "), 0);
	EXPECT_GE(lines_with(before, " 16  0          00000000"), 1) << "the kernel socket of protocol 16";
	ASSERT_EQ(nl_bind(s, 4242, 0), 0);
	std::string after = read();
	// Exactly one line, although the text was pieced together from 100-byte reads: a walk that
	// resumed at the wrong place would skip the socket or show it twice.
	EXPECT_EQ(lines_with(after, " 16  4242       00000000 "), 1) << after;
	proc_test_umount(proc);
}

TEST_F(genl_test, start_up_registrations_are_recorded)
{
	// The test registers nothing itself; the iterator target has to be there from start-up.
	const struct bpf_iter_reg *it = bpf_iter_target_find("netlink");
	ASSERT_NE(it, nullptr);
	EXPECT_EQ(it->ctx_arg_info_size, 1u);
	EXPECT_EQ(it->seq_info->seq_priv_size, 44u);
}
