// The user-space path manager: the connection's local list and its ids,
// the common checks of the four commands, announce and remove with their
// signals, subflow create and destroy with their address checks, and flag
// changes by token.
#include "pm_env.h"

namespace {

struct pm_userspace : pm_env {
	struct mptcp_sock *msk = nullptr;
	struct sock *first = nullptr;

	// A user-space connection 10.0.0.9:4000 -> 10.0.0.1:5000 known by its token.
	void userspace_conn(bool userspace = true)
	{
		msk = conn();
		struct sock *sk = (struct sock *)msk;
		sk->skc_rcv_saddr = pm_ip4(10, 0, 0, 9);
		inet_sk(sk)->inet_sport = htons(4000);
		first = subflow(msk);
		ASSERT_EQ(mptcp_token_insert_connection(first), 0);
		msk->pm.pm_type = userspace ? PM_TYPE_USERSPACE : PM_TYPE_KERNEL;
	}
	void TearDown() override
	{
		if (msk)
			mptcp_token_remove_connection(msk);
		pm_env::TearDown();
	}
	std::string token() const { return nl_attr(PMNL_A_TOKEN, nl_u32(msk->token)); }
	static std::string v4(u8 last, u16 port = 0, int id = -1, u32 flags = 0)
	{
		pm_nest n;
		n.family(AF_INET).addr4(pm_ip4(10, 0, 0, last));
		if (port)
			n.port(port);
		if (id >= 0)
			n.id((u8)id);
		if (flags)
			n.flags(flags);
		return n.attrs;
	}
	static std::string loc(const std::string &nest) { return nl_attr(PMNL_A_ADDR | NLA_F_NESTED, nest); }
	static std::string rem(const std::string &nest) { return nl_attr(PMNL_A_ADDR_REMOTE | NLA_F_NESTED, nest); }
	size_t records() const
	{
		size_t n = 0;
		struct mptcp_pm_endpoint *e;
		list_for_each_entry (e, &msk->pm.local_addr_list, list)
			n++;
		return n;
	}
};

TEST_F(pm_userspace, local_ids_are_the_lowest_free_and_address_and_id_must_agree)
{
	userspace_conn();
	auto entry = [](u8 last, u8 id, u16 port = 0) {
		struct mptcp_pm_endpoint e = {};
		e.addr = pm_addr4(pm_ip4(10, 0, 0, last), id, port);
		return e;
	};
	auto e1 = entry(1, 0), e2 = entry(2, 0), e3 = entry(3, 0);
	EXPECT_EQ(mptcp_userspace_pm_append(msk, &e1, true), 1);
	EXPECT_EQ(mptcp_userspace_pm_append(msk, &e2, true), 2);
	auto again = entry(1, 0);
	EXPECT_EQ(mptcp_userspace_pm_append(msk, &again, true), 1) << "the same address takes its id";
	auto other_port = entry(1, 0, 80);
	EXPECT_EQ(mptcp_userspace_pm_append(msk, &other_port, true), 3) << "ports are compared";
	auto taken = entry(4, 2);
	EXPECT_EQ(mptcp_userspace_pm_append(msk, &taken, false), -EINVAL);
	auto moved = entry(2, 7);
	EXPECT_EQ(mptcp_userspace_pm_append(msk, &moved, false), -EINVAL);
	EXPECT_EQ(msk->pm.local_addr_used, 3);

	spin_lock_bh(&msk->pm.lock);
	struct mptcp_addr_info any_port = pm_addr4(pm_ip4(10, 0, 0, 1), 0, 999);
	mptcp_userspace_pm_delete(msk, &any_port);
	spin_unlock_bh(&msk->pm.lock);
	EXPECT_EQ(msk->pm.local_addr_used, 2);
	EXPECT_EQ(mptcp_userspace_pm_append(msk, &e3, true), 1) << "the freed id is the lowest again";

	// Every id in use: none is left to give, and 256 never wraps to 0.
	int saved = sysctl_optmem_max;
	sysctl_optmem_max = 1 << 20;
	for (unsigned int id = 4; id <= 254; id++) {
		auto e = entry((u8)(id % 250), (u8)id, (u16)(1000 + id));
		ASSERT_EQ(mptcp_userspace_pm_append(msk, &e, false), (int)id);
	}
	auto id255 = entry(252, 0);
	EXPECT_EQ(mptcp_userspace_pm_append(msk, &id255, true), 255) << "the last id is given";
	auto last = entry(251, 0);
	EXPECT_EQ(mptcp_userspace_pm_append(msk, &last, true), -EINVAL);
	sysctl_optmem_max = saved;
	// Charged to option memory: the limit refuses a record with -ENOMEM.
	EXPECT_EQ(mptcp_userspace_pm_append(msk, &last, false), -ENOMEM);
}

TEST_F(pm_userspace, the_core_asks_the_connection_list_for_ids_backup_and_flags)
{
	userspace_conn();
	struct mptcp_addr_info own = pm_addr4(pm_ip4(10, 0, 0, 5), 0, 4000);
	EXPECT_EQ(mptcp_pm_addr_local_id(msk, &own), 1) << "an implicit record";
	struct mptcp_pm_endpoint *e = list_first_entry(&msk->pm.local_addr_list, struct mptcp_pm_endpoint, list);
	EXPECT_EQ(e->flags, ENDP_FLAG_IMPLICIT);
	EXPECT_EQ(e->addr.port, 0) << "the connection's own port is implied";
	EXPECT_FALSE(mptcp_pm_addr_is_backup(msk, &own));
	e->flags |= ENDP_FLAG_BACKUP;
	e->ifindex = 3;
	EXPECT_TRUE(mptcp_pm_addr_is_backup(msk, &own));
	u8 flags;
	int ifindex;
	EXPECT_EQ(mptcp_pm_get_flags_and_ifindex_by_id(msk, 1, &flags, &ifindex), 0);
	EXPECT_EQ(flags, ENDP_FLAG_IMPLICIT | ENDP_FLAG_BACKUP);
	EXPECT_EQ(ifindex, 3);
	EXPECT_EQ(mptcp_pm_get_flags_and_ifindex_by_id(msk, 2, &flags, &ifindex), 0);
	EXPECT_EQ(flags, 0);
	EXPECT_EQ(ifindex, 0);

	// A record with id 0 (the initial address, on the connection's own port) answers as it is.
	struct mptcp_pm_endpoint initial = {};
	initial.addr = pm_addr4(pm_ip4(10, 0, 0, 6), 0, ntohs(inet_sk((struct sock *)msk)->inet_sport));
	ASSERT_EQ(mptcp_userspace_pm_append(msk, &initial, false), 0);
	size_t before = records();
	EXPECT_EQ(mptcp_pm_addr_local_id(msk, &initial.addr), 0);
	EXPECT_EQ(records(), before) << "no implicit record beside it";
}

TEST_F(pm_userspace, every_command_needs_its_inputs_a_known_token_and_this_manager)
{
	userspace_conn(false);
	struct {
		u8 cmd;
		std::string full;
	} cmds[] = {
		{PMNL_CMD_ANNOUNCE, loc(v4(2, 0, 5, ENDP_FLAG_SIGNAL))},
		{PMNL_CMD_REMOVE, nl_attr(PMNL_A_LOC_ID, pm_u8(5))},
		{PMNL_CMD_SUBFLOW_CREATE, loc(v4(2)) + rem(v4(1, 5000))},
		{PMNL_CMD_SUBFLOW_DESTROY, loc(v4(2, 4001)) + rem(v4(1, 5000))},
	};
	for (auto &c : cmds) {
		genl_answer missing = ask(c.cmd, token());
		EXPECT_EQ(missing.err, -EINVAL);
		EXPECT_EQ(missing.ext_msg, "missing required inputs") << (int)c.cmd;
		genl_answer no_token = ask(c.cmd, c.full);
		EXPECT_EQ(no_token.ext_msg, "missing required inputs") << (int)c.cmd;
		genl_answer unknown = ask(c.cmd, c.full + nl_attr(PMNL_A_TOKEN, nl_u32(msk->token ^ 1)));
		EXPECT_EQ(unknown.err, -EINVAL);
		EXPECT_EQ(unknown.ext_msg, "invalid token") << (int)c.cmd;
		genl_answer kernel = ask(c.cmd, c.full + token());
		EXPECT_EQ(kernel.err, -EINVAL);
		EXPECT_EQ(kernel.ext_msg, "invalid request; userspace PM not selected") << (int)c.cmd;
	}
	EXPECT_EQ(records(), 0u);
	EXPECT_EQ(refcount_read(&((struct sock *)msk)->skc_refcnt), 1u) << "every reference was dropped";
}

TEST_F(pm_userspace, announce_keeps_one_record_per_address_and_id)
{
	userspace_conn();
	struct {
		std::string addr;
		int err;
		const char *msg;
	} refused[] = {
		{v4(2, 0, 0, ENDP_FLAG_SIGNAL), -EINVAL, "invalid addr id or flags"},
		{v4(2, 0, 5, ENDP_FLAG_SUBFLOW), -EINVAL, "invalid addr id or flags"},
		{pm_nest().addr4(pm_ip4(10, 0, 0, 2)).id(5).attrs, -EINVAL, "error parsing local address"},
	};
	for (auto &c : refused) {
		genl_answer a = ask(PMNL_CMD_ANNOUNCE, token() + loc(c.addr));
		EXPECT_EQ(a.err, c.err) << c.msg;
		EXPECT_EQ(a.ext_msg, c.msg);
	}
	EXPECT_EQ(records(), 0u);

	EXPECT_EQ(ask(PMNL_CMD_ANNOUNCE, token() + loc(v4(2, 0, 5, ENDP_FLAG_SIGNAL))).err, 0);
	EXPECT_EQ(records(), 1u);
	EXPECT_EQ(msk->pm.add_addr_signaled, 1);
	EXPECT_EQ(msk->pm.addr_signal, 1u << PM_SIG_ADD_ADDR) << "waits for a segment to carry it";
	EXPECT_EQ(msk->pm.local.id, 5);
	struct mptcp_addr_info a2 = pm_addr4(pm_ip4(10, 0, 0, 2), 5);
	EXPECT_NE(mptcp_pm_lookup_anno(msk, &a2), nullptr);

	msk->pm.addr_signal = 0;
	EXPECT_EQ(ask(PMNL_CMD_ANNOUNCE, token() + loc(v4(2, 0, 5, ENDP_FLAG_SIGNAL))).err, 0);
	EXPECT_EQ(records(), 1u) << "the same address and id: one record";
	EXPECT_EQ(msk->pm.add_addr_signaled, 1) << "and no second address counted";
	EXPECT_EQ(msk->pm.addr_signal, 1u << PM_SIG_ADD_ADDR) << "but sent again";
	msk->pm.addr_signal = 0;
	for (auto &other : {v4(2, 0, 6, ENDP_FLAG_SIGNAL), v4(3, 0, 5, ENDP_FLAG_SIGNAL)}) {
		genl_answer a = ask(PMNL_CMD_ANNOUNCE, token() + loc(other));
		EXPECT_EQ(a.err, -EINVAL);
		EXPECT_EQ(a.ext_msg, "did not match address and id");
	}
	EXPECT_EQ(records(), 1u);
}

TEST_F(pm_userspace, remove_withdraws_an_announced_id_or_the_initial_address)
{
	userspace_conn();
	genl_answer none0 = ask(PMNL_CMD_REMOVE, token() + nl_attr(PMNL_A_LOC_ID, pm_u8(0)));
	EXPECT_EQ(none0.err, -EINVAL);
	EXPECT_EQ(none0.ext_msg, "address with id 0 not found") << "no subflow is on id 0";
	mptcp_subflow_ctx(first)->local_id = 0;
	EXPECT_EQ(ask(PMNL_CMD_REMOVE, token() + nl_attr(PMNL_A_LOC_ID, pm_u8(0))).err, 0);
	EXPECT_EQ(msk->pm.addr_signal, 1u << PM_SIG_RM_ADDR);
	EXPECT_EQ(msk->pm.rm_list_tx.nr, 1);
	EXPECT_EQ(msk->pm.rm_list_tx.ids[0], 0);
	msk->pm.addr_signal = 0;

	genl_answer unknown = ask(PMNL_CMD_REMOVE, token() + nl_attr(PMNL_A_LOC_ID, pm_u8(9)));
	EXPECT_EQ(unknown.err, -EINVAL);
	EXPECT_EQ(unknown.ext_msg, "address with specified id not found");

	ASSERT_EQ(ask(PMNL_CMD_ANNOUNCE, token() + loc(v4(2, 0, 5, ENDP_FLAG_SIGNAL))).err, 0);
	msk->pm.addr_signal = 0;
	EXPECT_EQ(ask(PMNL_CMD_REMOVE, token() + nl_attr(PMNL_A_LOC_ID, pm_u8(5))).err, 0);
	EXPECT_EQ(records(), 0u);
	EXPECT_EQ(msk->pm.add_addr_signaled, 0);
	struct mptcp_addr_info a2 = pm_addr4(pm_ip4(10, 0, 0, 2), 5);
	EXPECT_EQ(mptcp_pm_lookup_anno(msk, &a2), nullptr);
	EXPECT_EQ(msk->pm.rm_list_tx.ids[0], 5);
	EXPECT_EQ(msk->pm.local_addr_used, 1) << "the command leaves the count";

	// Not announced: an RM_ADDR only when a subflow uses the address; the record goes either way.
	struct mptcp_pm_endpoint used = {}, idle = {};
	used.addr = pm_addr4(pm_ip4(10, 0, 0, 9), 7);
	idle.addr = pm_addr4(pm_ip4(10, 0, 0, 6), 8);
	first->skc_rcv_saddr = pm_ip4(10, 0, 0, 9);
	ASSERT_EQ(mptcp_userspace_pm_append(msk, &used, false), 7);
	ASSERT_EQ(mptcp_userspace_pm_append(msk, &idle, false), 8);
	msk->pm.addr_signal = 0;
	EXPECT_EQ(ask(PMNL_CMD_REMOVE, token() + nl_attr(PMNL_A_LOC_ID, pm_u8(8))).err, 0);
	EXPECT_EQ(msk->pm.addr_signal, 0);
	EXPECT_EQ(ask(PMNL_CMD_REMOVE, token() + nl_attr(PMNL_A_LOC_ID, pm_u8(7))).err, 0);
	EXPECT_EQ(msk->pm.addr_signal, 1u << PM_SIG_RM_ADDR);
	EXPECT_EQ(msk->pm.rm_list_tx.ids[0], 7);
	EXPECT_EQ(records(), 0u);
}

TEST_F(pm_userspace, one_rm_addr_withdraws_at_most_eight_ids)
{
	userspace_conn();
	first->skc_rcv_saddr = pm_ip4(10, 0, 0, 9);
	struct mptcp_pm_endpoint recs[9] = {};
	LIST_HEAD(list);
	for (u8 i = 0; i < 9; i++) {
		recs[i].addr = pm_addr4(pm_ip4(10, 0, 0, 9), (u8)(i + 1));
		list_add_tail(&recs[i].list, &list);
	}
	lock_sock((struct sock *)msk);
	mptcp_pm_remove_addrs(msk, &list);
	release_sock((struct sock *)msk);
	EXPECT_EQ(msk->pm.rm_list_tx.nr, MPTCP_RM_IDS_MAX);
	EXPECT_EQ(msk->pm.rm_list_tx.ids[7], 8);
}

TEST_F(pm_userspace, a_subflow_create_that_fails_leaves_no_record)
{
	userspace_conn();
	struct {
		std::string attrs;
		const char *msg;
	} refused[] = {
		{loc(pm_nest().addr4(1).attrs) + rem(v4(1, 5000)), "error parsing local addr"},
		{loc(v4(2)) + rem(pm_nest().family(3).attrs), "error parsing remote addr"},
		{loc(v4(2)) + rem(pm_nest().family(AF_INET6).addr6(std::string(15, '\0') + "\1").port(5000).attrs),
		 "families mismatch"},
	};
	for (auto &c : refused) {
		genl_answer a = ask(PMNL_CMD_SUBFLOW_CREATE, token() + c.attrs);
		EXPECT_EQ(a.err, -EINVAL) << c.msg;
		EXPECT_EQ(a.ext_msg, c.msg);
	}
	// The connection is not established: the connect fails and the record goes again.
	EXPECT_EQ(ask(PMNL_CMD_SUBFLOW_CREATE, token() + loc(v4(2, 0, 3)) + rem(v4(1, 5000))).err, -ENOTCONN);
	EXPECT_EQ(records(), 0u);
	EXPECT_EQ(ask(PMNL_CMD_SUBFLOW_CREATE, token() + loc(v4(2)) + rem(v4(1, 5000))).err, -ENOTCONN)
		<< "a local address without an id is recorded with id 0";
	EXPECT_EQ(records(), 0u);
	EXPECT_EQ(msk->pm.local_addr_used, 0);
	EXPECT_EQ(msk->pm.subflows, 0) << "the failed connect's count came back, without wrapping";
}

TEST_F(pm_userspace, subflow_destroy_matches_addresses_and_ports_in_either_notation)
{
	userspace_conn();
	// An IPv6 subflow between IPv4-mapped addresses: ::ffff:10.0.0.9:4001 -> ::ffff:10.0.0.1:5000.
	auto mapped = [](u8 last) {
		struct in6_addr a = {};
		((u8 *)&a)[10] = ((u8 *)&a)[11] = 0xff;
		((u8 *)&a)[12] = 10;
		((u8 *)&a)[15] = last;
		return a;
	};
	first->skc_family = AF_INET6;
	first->skc_v6_rcv_saddr = mapped(9);
	first->skc_v6_daddr = mapped(1);
	inet_sk(first)->inet_sport = htons(4001);
	first->skc_dport = htons(5000);
	first->skc_state = SK_ST_ESTABLISHED;
	msk->first = first;
	sock_hold(first); // the reference the connection's list holds
	struct mptcp_pm_endpoint rec = {};
	rec.addr = pm_addr4(pm_ip4(10, 0, 0, 9), 4);
	ASSERT_EQ(mptcp_userspace_pm_append(msk, &rec, false), 4);

	std::string mapped_remote = rem(pm_nest().family(AF_INET6).addr6(std::string((const char *)&first->skc_v6_daddr, 16)).port(5000).attrs);
	struct {
		std::string attrs;
		int err;
		const char *msg;
	} refused[] = {
		{loc(v4(9, 4001)) + rem(pm_nest().family(AF_INET6).addr6(std::string(15, '\0') + "\1").port(5000).attrs),
		 -EINVAL, "address families do not match"},
		{loc(v4(9, 0)) + mapped_remote, -EINVAL, "missing local or remote port"},
		{loc(v4(9, 4001)) + rem(pm_nest().family(AF_INET6).addr6(std::string((const char *)&first->skc_v6_daddr, 16)).attrs),
		 -EINVAL, "missing local or remote port"},
		{loc(v4(9, 4002)) + mapped_remote, -ESRCH, ""},
		{loc(v4(8, 4001)) + mapped_remote, -ESRCH, ""},
		{loc(v4(9, 4001)) + rem(v4(1, 5000)), -ESRCH, ""}, // both IPv4: not the IPv6 subflow
		{loc(v4(8, 4003)) + rem(v4(1, 5000)), -ESRCH, ""}, // the IPv4 subflow has another source
		{loc(v4(7, 4003)) + rem(v4(2, 5000)), -ESRCH, ""}, // and another destination
	};
	struct sock *v4sf = subflow(msk);
	inet_sk(v4sf)->inet_saddr = pm_ip4(10, 0, 0, 7);
	v4sf->skc_daddr = pm_ip4(10, 0, 0, 1);
	inet_sk(v4sf)->inet_sport = htons(4003);
	v4sf->skc_dport = htons(5000);
	unsigned long rm = count(MPTCP_CNT_RmSubflow);
	for (auto &c : refused) {
		genl_answer a = ask(PMNL_CMD_SUBFLOW_DESTROY, token() + c.attrs);
		EXPECT_EQ(a.err, c.err) << c.msg;
		EXPECT_EQ(a.ext_msg, c.msg);
	}
	EXPECT_EQ(records(), 1u);
	EXPECT_EQ(ask(PMNL_CMD_SUBFLOW_DESTROY, token() + loc(v4(9, 4001)) + mapped_remote).err, 0);
	EXPECT_EQ(count(MPTCP_CNT_RmSubflow), rm + 1);
	EXPECT_EQ(records(), 0u) << "the local address's record goes with it";
	EXPECT_NE(first->skc_state, SK_ST_ESTABLISHED) << "shut down and closed";
	msk->first = nullptr;
}

TEST_F(pm_userspace, set_flags_by_token_marks_the_record_and_sends_mp_prio)
{
	userspace_conn();
	struct mptcp_pm_endpoint rec = {};
	rec.addr = pm_addr4(pm_ip4(10, 0, 0, 9), 4);
	ASSERT_EQ(mptcp_userspace_pm_append(msk, &rec, false), 4);
	std::string remote = rem(v4(1));
	// No subflow between those addresses yet: the record changes, the answer is -EINVAL.
	EXPECT_EQ(ask(PMNL_CMD_ENDP_SET_FLAGS, token() + loc(v4(9, 0, -1, ENDP_FLAG_BACKUP)) + remote).err, -EINVAL);
	struct mptcp_pm_endpoint *e = list_first_entry(&msk->pm.local_addr_list, struct mptcp_pm_endpoint, list);
	EXPECT_EQ(e->flags, ENDP_FLAG_BACKUP);

	first->skc_rcv_saddr = pm_ip4(10, 0, 0, 9);
	first->skc_daddr = pm_ip4(10, 0, 0, 1);
	EXPECT_EQ(ask(PMNL_CMD_ENDP_SET_FLAGS, token() + loc(v4(9)) + remote).err, 0);
	EXPECT_EQ(e->flags, 0);
	EXPECT_TRUE(mptcp_subflow_ctx(first)->send_mp_prio);
	EXPECT_FALSE(mptcp_subflow_ctx(first)->request_bkup);
	EXPECT_EQ(ask(PMNL_CMD_ENDP_SET_FLAGS, token() + loc(v4(9))).err, -EINVAL) << "the remote is required";
}

} // namespace
