// The "mptcp_pm" family: endpoint and limit commands with their checks and
// exact messages, replies and dumps, privileges, and events that are only
// built for a subscriber.
#include "pm_env.h"
#include "support/kcred.h"
#include "support/kwarn.h"
#include <zelvo/fault_inject.h>

namespace {

struct pm_netlink : pm_env {};

TEST_F(pm_netlink, endpoint_add_checks_its_address_and_flags)
{
	const std::string v6_15(15, '\x01');
	struct {
		std::string attrs;
		int err;
		const char *msg;
	} cases[] = {
		{"", -EINVAL, "missing address info"},
		{pm_nest().addr4(pm_ip4(10, 0, 0, 1)).as(), -EINVAL, "missing family"},
		{pm_nest().family(3).addr4(pm_ip4(10, 0, 0, 1)).as(), -EINVAL, "unknown address family"},
		{pm_nest().family(AF_INET6).addr4(pm_ip4(10, 0, 0, 1)).as(), -EINVAL, "missing address data"},
		{pm_nest().family(AF_INET6).addr6(v6_15).as(), -ERANGE, "binary attribute size out of range"},
		{pm_nest().family(AF_INET).addr4(pm_ip4(10, 0, 0, 1)).port(8080).flags(ENDP_FLAG_SIGNAL | ENDP_FLAG_SUBFLOW).as(),
		 -EINVAL, "flags must have signal and not subflow when using port"},
		{pm_nest().family(AF_INET).addr4(pm_ip4(10, 0, 0, 1)).port(8080).flags(ENDP_FLAG_SUBFLOW).as(), -EINVAL,
		 "flags must have signal and not subflow when using port"},
		{pm_nest().family(AF_INET).addr4(pm_ip4(10, 0, 0, 1)).flags(ENDP_FLAG_SIGNAL | ENDP_FLAG_FULLMESH).as(),
		 -EINVAL, "flags mustn't have both signal and fullmesh"},
		{pm_nest().family(AF_INET).addr4(pm_ip4(10, 0, 0, 1)).flags(ENDP_FLAG_IMPLICIT).as(), -EINVAL,
		 "can't create IMPLICIT endpoint"},
	};
	for (auto &c : cases) {
		genl_answer a = ask(PMNL_CMD_ENDP_ADD, c.attrs);
		EXPECT_EQ(a.err, c.err) << c.msg;
		EXPECT_EQ(a.ext_msg, c.msg);
	}
	EXPECT_EQ(mptcp_pm_get_pernet(&init_net)->addrs, 0u) << "nothing was added";

	// A well-formed one is taken with the next id; flags beyond 8 bits are dropped.
	genl_answer ok = ask(PMNL_CMD_ENDP_ADD,
			     pm_nest().family(AF_INET).addr4(pm_ip4(10, 0, 0, 1)).flags(0x100 | ENDP_FLAG_SUBFLOW).as());
	EXPECT_EQ(ok.err, 0);
	struct mptcp_pm_endpoint *e = mptcp_pm_nl_lookup_by_id(mptcp_pm_get_pernet(&init_net), 1);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->flags, ENDP_FLAG_SUBFLOW);
	// The same address again: the append's error in the formatted message.
	genl_answer dup = ask(PMNL_CMD_ENDP_ADD, pm_nest().family(AF_INET).addr4(pm_ip4(10, 0, 0, 1)).as());
	EXPECT_EQ(dup.err, -EEXIST);
	EXPECT_EQ(dup.ext_msg, "too many addresses or duplicate one: -17");
	// An explicit id 0 is taken as given, and is no failure.
	genl_answer id0 = ask(PMNL_CMD_ENDP_ADD, pm_nest().family(AF_INET).id(0).addr4(pm_ip4(10, 0, 0, 2)).as());
	EXPECT_EQ(id0.err, 0);
	EXPECT_EQ(id0.ext_msg, "");
	EXPECT_TRUE(test_bit(0, mptcp_pm_get_pernet(&init_net)->id_bitmap));
}

TEST_F(pm_netlink, endpoint_get_delete_and_dump_in_id_order)
{
	for (u8 id : {5, 1, 2})
		ASSERT_EQ(ask(PMNL_CMD_ENDP_ADD, pm_nest().family(AF_INET).id(id).addr4(pm_ip4(10, 0, 0, id)).flags(ENDP_FLAG_SIGNAL).as())
				  .err,
			  0);

	genl_answer got = ask(PMNL_CMD_ENDP_GET, pm_nest().id(2).as(), 0);
	ASSERT_EQ(got.msgs.size(), 1u);
	auto ep = endpoint_of(got.msgs[0]);
	EXPECT_EQ(nl_get_u16(ep[PMNL_ADDR_A_FAMILY]), AF_INET);
	EXPECT_EQ(ep[PMNL_ADDR_A_ID], pm_u8(2));
	EXPECT_EQ(nl_get_u32(ep[PMNL_ADDR_A_ADDR4]), pm_ip4(10, 0, 0, 2));
	EXPECT_EQ(nl_get_u32(ep[PMNL_ADDR_A_FLAGS]), (u32)ENDP_FLAG_SIGNAL);
	EXPECT_EQ(ep.count(PMNL_ADDR_A_IF_IDX), 0u) << "no interface, no attribute";

	genl_answer missing = ask(PMNL_CMD_ENDP_GET, pm_nest().id(3).as());
	EXPECT_EQ(missing.err, -EINVAL);
	EXPECT_EQ(missing.ext_msg, "address not found");

	// A dump: one multi-part message per endpoint, in id order.
	genl_answer dump = ask(PMNL_CMD_ENDP_GET, "", NLM_F_DUMP_REQ);
	ASSERT_EQ(dump.msgs.size(), 3u);
	std::vector<std::string> ids;
	for (auto &m : dump.msgs) {
		EXPECT_TRUE(nl_hdr(m).nlmsg_flags & NLM_F_MULTI_MSG);
		ids.push_back(endpoint_of(m)[PMNL_ADDR_A_ID]);
	}
	EXPECT_EQ(ids, (std::vector<std::string>{pm_u8(1), pm_u8(2), pm_u8(5)}));

	// Resumed after id 2, only id 5 comes.
	struct sk_buff *skb = alloc_skb(4096, GFP_KERNEL);
	struct socket *s = nl();
	skb->sk = s->sk;
	struct netlink_callback cb = {};
	struct nlmsghdr req = {};
	struct sk_buff *reqskb = alloc_skb(64, GFP_KERNEL);
	cb.request = reqskb;
	cb.request_hdr = &req;
	cb.words[0] = 2;
	const struct genl_small_op &op = mptcp_genl_family.small_op_array[PMNL_CMD_ENDP_GET - 1];
	op.dumpit(skb, &cb);
	int rem = (int)skb->len, n = 0;
	for (struct nlmsghdr *h = (struct nlmsghdr *)skb->data; nlmsg_ok(h, rem); h = nlmsg_next(h, &rem)) {
		std::string m((const char *)h, h->nlmsg_len);
		EXPECT_EQ(endpoint_of(m)[PMNL_ADDR_A_ID], pm_u8(5));
		n++;
	}
	EXPECT_EQ(n, 1);
	EXPECT_EQ(cb.words[0], 5) << "the cursor moved to the last id dumped";
	kfree_skb(skb);
	kfree_skb(reqskb);

	// The last id there is is dumped too.
	ASSERT_EQ(ask(PMNL_CMD_ENDP_ADD, pm_nest().family(AF_INET).id(255).addr4(pm_ip4(10, 0, 0, 255)).flags(ENDP_FLAG_SIGNAL).as()).err,
		  0);
	genl_answer all = ask(PMNL_CMD_ENDP_GET, "", NLM_F_DUMP_REQ);
	ASSERT_EQ(all.msgs.size(), 4u);
	EXPECT_EQ(endpoint_of(all.msgs[3])[PMNL_ADDR_A_ID], pm_u8(255));
	ASSERT_EQ(ask(PMNL_CMD_ENDP_DEL, pm_nest().id(255).as()).err, 0);

	// Delete: an id that is missing, one that is there, and id 0 that matches nobody.
	genl_answer gone = ask(PMNL_CMD_ENDP_DEL, pm_nest().id(3).as());
	EXPECT_EQ(gone.err, -EINVAL);
	EXPECT_EQ(gone.ext_msg, "address not found");
	EXPECT_EQ(ask(PMNL_CMD_ENDP_DEL, pm_nest().id(2).as()).err, 0);
	EXPECT_EQ(mptcp_pm_nl_lookup_by_id(mptcp_pm_get_pernet(&init_net), 2), nullptr);
	EXPECT_EQ(ask(PMNL_CMD_ENDP_DEL, pm_nest().id(0).family(AF_INET).addr4(pm_ip4(192, 0, 2, 9)).as()).err, 0);
	EXPECT_EQ(mptcp_pm_get_pernet(&init_net)->addrs, 2u);
}

TEST_F(pm_netlink, limits_set_all_or_nothing_and_get)
{
	limits(1, 2);
	genl_answer a = ask(PMNL_CMD_LIMITS_SET, nl_attr(PMNL_A_SUBFLOWS, nl_u32(9)));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "limit greater than maximum");
	EXPECT_EQ(ask(PMNL_CMD_LIMITS_SET, nl_attr(PMNL_A_RCV_ADD_ADDRS, nl_u32(9)) + nl_attr(PMNL_A_SUBFLOWS, nl_u32(3))).err,
		  -EINVAL);
	unsigned int accept, subflows;
	mptcp_pm_nl_get_limits(&init_net, &accept, &subflows);
	EXPECT_EQ(accept, 1u);
	EXPECT_EQ(subflows, 2u) << "nothing changed";

	// 8 is the last value taken; an absent attribute keeps its value.
	EXPECT_EQ(ask(PMNL_CMD_LIMITS_SET, nl_attr(PMNL_A_RCV_ADD_ADDRS, nl_u32(8))).err, 0);
	mptcp_pm_nl_get_limits(&init_net, &accept, &subflows);
	EXPECT_EQ(accept, 8u);
	EXPECT_EQ(ask(PMNL_CMD_LIMITS_SET, nl_attr(PMNL_A_RCV_ADD_ADDRS, nl_u32(1))).err, 0);
	EXPECT_EQ(ask(PMNL_CMD_LIMITS_SET, nl_attr(PMNL_A_SUBFLOWS, nl_u32(8))).err, 0);
	genl_answer got = ask(PMNL_CMD_LIMITS_GET, "", 0);
	ASSERT_EQ(got.msgs.size(), 1u);
	auto attrs = nl_attr_map(genl_payload(got.msgs[0]));
	EXPECT_EQ(nl_get_u32(attrs[PMNL_A_RCV_ADD_ADDRS]), 1u);
	EXPECT_EQ(nl_get_u32(attrs[PMNL_A_SUBFLOWS]), 8u);
}

TEST_F(pm_netlink, unprivileged_senders_may_read_but_not_change)
{
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 7)), ENDP_FLAG_SUBFLOW), 1);
	struct socket *s = nl();
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(ask(PMNL_CMD_ENDP_ADD, pm_nest().family(AF_INET).addr4(pm_ip4(10, 0, 0, 8)).as(), NLM_F_WANT_ACK, s).err,
			  -EPERM);
		EXPECT_EQ(ask(PMNL_CMD_LIMITS_SET, nl_attr(PMNL_A_SUBFLOWS, nl_u32(1)), NLM_F_WANT_ACK, s).err, -EPERM);
		EXPECT_EQ(ask(PMNL_CMD_ENDP_FLUSH, "", NLM_F_WANT_ACK, s).err, -EPERM);
		EXPECT_EQ(ask(PMNL_CMD_LIMITS_GET, "", 0, s).msgs.size(), 1u);
		EXPECT_EQ(ask(PMNL_CMD_ENDP_GET, pm_nest().id(1).as(), 0, s).msgs.size(), 1u);
		EXPECT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, (int)mptcp_genl_family.first_group + MPTCP_PM_EV_GRP), -EPERM);
	}
	EXPECT_EQ(mptcp_pm_get_pernet(&init_net)->addrs, 1u);
}

TEST_F(pm_netlink, set_flags_through_the_family)
{
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 3)), ENDP_FLAG_SIGNAL), 1);
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 4)), ENDP_FLAG_SUBFLOW), 2);
	EXPECT_EQ(ask(PMNL_CMD_ENDP_SET_FLAGS, pm_nest().id(1).flags(ENDP_FLAG_FULLMESH).as()).err, -EINVAL);
	EXPECT_EQ(ask(PMNL_CMD_ENDP_SET_FLAGS, pm_nest().id(0).flags(ENDP_FLAG_BACKUP).as()).err, -EOPNOTSUPP);
	EXPECT_EQ(ask(PMNL_CMD_ENDP_SET_FLAGS, pm_nest().id(9).flags(ENDP_FLAG_BACKUP).as()).err, -EINVAL);
	EXPECT_EQ(ask(PMNL_CMD_ENDP_SET_FLAGS,
		      pm_nest().family(AF_INET).addr4(pm_ip4(10, 0, 0, 4)).flags(ENDP_FLAG_BACKUP | ENDP_FLAG_FULLMESH).as())
			  .err,
		  0);
	EXPECT_EQ(mptcp_pm_nl_lookup_by_id(mptcp_pm_get_pernet(&init_net), 2)->flags,
		  ENDP_FLAG_SUBFLOW | ENDP_FLAG_BACKUP | ENDP_FLAG_FULLMESH)
		<< "only backup and fullmesh move";
	// A remote address narrows the MP_PRIO to its subflows; the endpoint changes all the same.
	EXPECT_EQ(ask(PMNL_CMD_ENDP_SET_FLAGS,
		      pm_nest().id(2).flags(ENDP_FLAG_FULLMESH).as() +
			      pm_nest().family(AF_INET).addr4(pm_ip4(10, 0, 0, 1)).as(PMNL_A_ADDR_REMOTE))
			  .err,
		  0);
	EXPECT_EQ(mptcp_pm_nl_lookup_by_id(mptcp_pm_get_pernet(&init_net), 2)->flags,
		  ENDP_FLAG_SUBFLOW | ENDP_FLAG_FULLMESH);
	EXPECT_EQ(ask(PMNL_CMD_ENDP_SET_FLAGS, pm_nest().id(2).as() + nl_attr(PMNL_A_TOKEN, nl_u32(1))).err, -EINVAL)
		<< "a token is the user-space manager's, and no connection has this one";
}

TEST_F(pm_netlink, events_are_built_only_for_a_subscriber)
{
	ktest_expect_warning("net/mptcp/pm_netlink.cpp:");
	struct mptcp_sock *msk = conn();
	struct sock *ssk = subflow(msk);
	msk->token = 0x01020304;
	ssk->skc_daddr = pm_ip4(10, 0, 0, 9);

	// Without a subscriber no message is built at all, so an impossible one never warns.
	ssk->skc_family = 3;
	mptcp_pm_event(PMNL_EV_CREATED, msk, ssk, GFP_KERNEL);
	ssk->skc_family = AF_INET;

	struct socket *sub = nl();
	ASSERT_EQ(nl_setopt(sub, NLSO_JOIN_GROUP, (int)mptcp_genl_family.first_group + MPTCP_PM_EV_GRP), 0);
	EXPECT_TRUE(mptcp_pm_userspace_active(msk));

	mptcp_pm_fully_established(msk, ssk);
	mptcp_pm_fully_established(msk, ssk);
	struct mptcp_addr_info ann = pm_addr4(pm_ip4(10, 0, 0, 20), 4);
	mptcp_pm_event_addr_announced(ssk, &ann);
	struct mptcp_rm_list rm = {{4}, 1};
	mptcp_pm_rm_addr_received(msk, &rm);
	genl_answer ev = genl_read_all(sub, (u16)mptcp_genl_family.id);
	ASSERT_EQ(ev.msgs.size(), 3u) << "ESTABLISHED once, ANNOUNCED, one REMOVED per id";

	auto cmd = [](const std::string &m) { return (int)(u8)m[NLMSG_HDRLEN]; };
	EXPECT_EQ(cmd(ev.msgs[0]), PMNL_EV_ESTABLISHED);
	auto est = nl_attr_map(genl_payload(ev.msgs[0]));
	EXPECT_EQ(nl_get_u32(est[PMNL_EA_TOKEN]), 0x01020304u);
	EXPECT_EQ(est[PMNL_EA_SERVER_SIDE], pm_u8(0));
	EXPECT_EQ(est.count(PMNL_EA_FLAGS), 0u) << "only a peer that denies id 0 sets flags";
	EXPECT_EQ(nl_get_u32(est[PMNL_EA_DADDR4]), pm_ip4(10, 0, 0, 9));
	EXPECT_EQ(nl_hdr(ev.msgs[0]).nlmsg_seq, 0u);

	EXPECT_EQ(cmd(ev.msgs[1]), PMNL_EV_ANNOUNCED);
	auto an = nl_attr_map(genl_payload(ev.msgs[1]));
	EXPECT_EQ(an[PMNL_EA_REM_ID], pm_u8(4));
	EXPECT_EQ(an[PMNL_EA_DPORT], pm_u16(ssk->skc_dport)) << "no port announced: the subflow's";
	EXPECT_EQ(nl_get_u32(an[PMNL_EA_DADDR4]), pm_ip4(10, 0, 0, 20));
	EXPECT_EQ(cmd(ev.msgs[2]), PMNL_EV_REMOVED);

	// A subflow of neither family, or without its context, gives no message.
	ssk->skc_family = 3;
	mptcp_pm_event(PMNL_EV_SUB_ESTABLISHED, msk, ssk, GFP_KERNEL);
	ssk->skc_family = AF_INET;
	struct sock *bare = ktcp_sock();
	mptcp_pm_event(PMNL_EV_SUB_ESTABLISHED, msk, bare, GFP_KERNEL);
	sk_free(bare);
	EXPECT_EQ(genl_read_all(sub, (u16)mptcp_genl_family.id).msgs.size(), 0u);

	// A subflow's pending error is reported only on an established connection.
	ssk->sk_err = 104;
	mptcp_pm_event(PMNL_EV_SUB_ESTABLISHED, msk, ssk, GFP_KERNEL);
	mptcp_set_state((struct sock *)msk, SK_ST_ESTABLISHED);
	mptcp_pm_event(PMNL_EV_SUB_ESTABLISHED, msk, ssk, GFP_KERNEL);
	mptcp_set_state((struct sock *)msk, SK_ST_CLOSE);
	ssk->sk_err = 0;
	genl_answer subs = genl_read_all(sub, (u16)mptcp_genl_family.id);
	ASSERT_EQ(subs.msgs.size(), 2u);
	EXPECT_EQ(nl_attr_map(genl_payload(subs.msgs[0])).count(PMNL_EA_ERROR), 0u);
	EXPECT_EQ(nl_attr_map(genl_payload(subs.msgs[1]))[PMNL_EA_ERROR], pm_u8(104));
	// The interface index goes only with a subflow bound to one.
	EXPECT_EQ(nl_attr_map(genl_payload(subs.msgs[0])).count(PMNL_EA_IF_IDX), 0u);
	ssk->skc_bound_dev_if = 5;
	mptcp_pm_event(PMNL_EV_SUB_ESTABLISHED, msk, ssk, GFP_KERNEL);
	ssk->skc_bound_dev_if = 0;
	subs = genl_read_all(sub, (u16)mptcp_genl_family.id);
	ASSERT_EQ(subs.msgs.size(), 1u);
	EXPECT_EQ(nl_get_u32(nl_attr_map(genl_payload(subs.msgs[0]))[PMNL_EA_IF_IDX]), 5u);

	// A user-space manager exists exactly while someone listens: joins are counted then.
	msk->pm.pm_type = PM_TYPE_USERSPACE;
	EXPECT_TRUE(mptcp_pm_allow_new_subflow(msk));
	EXPECT_EQ(msk->pm.subflows, 1);
	ASSERT_EQ(nl_setopt(sub, NLSO_LEAVE_GROUP, (int)mptcp_genl_family.first_group + MPTCP_PM_EV_GRP), 0);
	EXPECT_FALSE(mptcp_pm_allow_new_subflow(msk));
	EXPECT_EQ(msk->pm.subflows, 1);
	msk->pm.pm_type = PM_TYPE_KERNEL;
}

TEST_F(pm_netlink, a_port_endpoint_gets_its_listener)
{
	std::string ep = pm_nest().family(AF_INET).addr4(pm_ip4(10, 0, 0, 1)).port(8080).flags(ENDP_FLAG_SIGNAL).as();
	EXPECT_EQ(ask(PMNL_CMD_ENDP_ADD, ep).err, 0);
	struct mptcp_pm_endpoint *e = mptcp_pm_nl_lookup_by_id(mptcp_pm_get_pernet(&init_net), 1);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(ntohs(e->addr.port), 8080);
	ASSERT_NE(e->lsk, nullptr);
	struct mptcp_sock *lmsk = mptcp_sk(e->lsk->sk);
	EXPECT_EQ(e->lsk->sk->skc_state, SK_ST_LISTEN);
	ASSERT_NE(lmsk->first, nullptr);
	EXPECT_EQ(lmsk->first->skc_state, SK_ST_LISTEN);
	EXPECT_TRUE(mptcp_subflow_ctx(lmsk->first)->pm_listener);
	EXPECT_EQ(inet_sk(lmsk->first)->inet_sport, htons(8080));

	// The port is taken now: the second listener fails and nothing is added.
	genl_answer refused = ask(PMNL_CMD_ENDP_ADD, ep);
	EXPECT_EQ(refused.err, -EADDRINUSE);
	EXPECT_EQ(refused.ext_msg, "create listen socket error: -98");
	EXPECT_EQ(mptcp_pm_get_pernet(&init_net)->addrs, 1u);

	// A flush closes the listener with its first subflow: the port is free again.
	EXPECT_EQ(ask(PMNL_CMD_ENDP_FLUSH, "").err, 0);
	EXPECT_EQ(mptcp_pm_get_pernet(&init_net)->addrs, 0u);
	EXPECT_EQ(ask(PMNL_CMD_ENDP_ADD, ep).err, 0);
	EXPECT_EQ(mptcp_pm_get_pernet(&init_net)->addrs, 1u);
}

TEST_F(pm_netlink, ipv6_endpoints_round_trip)
{
	struct mptcp_addr_info v6 = pm_addr6(9);
	std::string bytes((const char *)&v6.addr6, 16);
	ASSERT_EQ(ask(PMNL_CMD_ENDP_ADD, pm_nest().family(AF_INET6).addr6(bytes).flags(ENDP_FLAG_SUBFLOW).as()).err, 0);
	struct mptcp_pm_endpoint *e = mptcp_pm_nl_lookup_by_id(mptcp_pm_get_pernet(&init_net), 1);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->addr.family, AF_INET6);
	EXPECT_EQ(memcmp(&e->addr.addr6, &v6.addr6, 16), 0);
	genl_answer got = ask(PMNL_CMD_ENDP_GET, pm_nest().id(1).as(), 0);
	ASSERT_EQ(got.msgs.size(), 1u);
	auto ep = endpoint_of(got.msgs[0]);
	EXPECT_EQ(ep[PMNL_ADDR_A_ADDR6], bytes);
	EXPECT_EQ(ep.count(PMNL_ADDR_A_ADDR4), 0u);
}

// A request as the dispatch hands it over, with the top-level attributes given.
struct pm_request {
	struct nlattr *attrs[PMNL_A_MAX + 1] = {};
	struct genlmsghdr ghdr = {};
	struct netlink_ext_ack extack = {};
	struct genl_info info = {};
	explicit pm_request(u8 cmd)
	{
		ghdr.cmd = cmd;
		info.family = &mptcp_genl_family;
		info.ghdr = &ghdr;
		info.attrs = attrs;
		info.net = &init_net;
		info.extack = &extack;
	}
	std::string msg() const { return extack._msg ? extack._msg : ""; }
};

TEST_F(pm_netlink, a_request_without_memory_answers_enomem_and_keeps_the_table)
{
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 7)), ENDP_FLAG_SUBFLOW), 1);
	const std::string get = pm_nest().id(1).as(),
			  add = pm_nest().family(AF_INET).addr4(pm_ip4(10, 0, 0, 8)).flags(ENDP_FLAG_SUBFLOW).as();
	struct {
		u8 cmd;
		const std::string *addr;
		const char *msg;
	} cases[] = {
		{PMNL_CMD_ENDP_GET, &get, ""},
		{PMNL_CMD_LIMITS_GET, nullptr, ""},
		{PMNL_CMD_ENDP_ADD, &add, "can't allocate addr"},
	};
	for (const auto &c : cases) {
		const struct genl_small_op *op = nullptr;
		for (unsigned int i = 0; i < mptcp_genl_family.small_op_count; i++)
			if (mptcp_genl_family.small_op_array[i].cmd == c.cmd)
				op = &mptcp_genl_family.small_op_array[i];
		ASSERT_NE(op, nullptr);
		pm_request req(c.cmd);
		if (c.addr)
			req.attrs[PMNL_A_ADDR] = (struct nlattr *)c.addr->data();
		// The reply or the endpoint is the handler's first allocation.
		alloc_fault_inject_nth(1);
		EXPECT_EQ(op->doit(nullptr, &req.info), -ENOMEM) << +c.cmd;
		alloc_fault_inject_reset();
		EXPECT_EQ(req.msg(), c.msg) << +c.cmd;
	}
	EXPECT_EQ(mptcp_pm_get_pernet(&init_net)->addrs, 1u);
}

TEST_F(pm_netlink, a_bare_address_needs_its_family_and_starts_from_zero)
{
	const std::string if_idx = nl_attr(PMNL_ADDR_A_IF_IDX, nl_u32(3));
	pm_nest no_family = pm_nest().id(4).port(80);
	no_family.attrs += if_idx;
	std::string attr = no_family.as();
	pm_request req(PMNL_CMD_ANNOUNCE);
	struct mptcp_addr_info a;
	memset(&a, 0xa5, sizeof(a));
	EXPECT_EQ(mptcp_pm_parse_addr((struct nlattr *)attr.data(), &req.info, &a), -EINVAL);
	EXPECT_EQ(req.msg(), "missing family");
	EXPECT_EQ(a.id, 4);
	EXPECT_EQ(a.port, 0) << "the record was zeroed and the port not reached";

	pm_nest full = pm_nest().family(AF_INET).id(4).addr4(pm_ip4(10, 0, 0, 4)).port(80);
	full.attrs += if_idx;
	attr = full.as();
	ASSERT_EQ(mptcp_pm_parse_addr((struct nlattr *)attr.data(), &req.info, &a), 0);
	EXPECT_EQ(a.family, AF_INET);
	EXPECT_EQ(a.addr.s_addr, pm_ip4(10, 0, 0, 4));
	EXPECT_EQ(a.port, htons(80));
}

} // namespace
