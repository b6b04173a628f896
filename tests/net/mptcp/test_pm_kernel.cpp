// The in-kernel path manager: the endpoint table with its ids and checks,
// implicit endpoints, flush and flag changes; and the connection work:
// announcing, opening subflows within the limits, peer announcements and
// removals, ADD_ADDR retransmission and stale subflows.
#include "pm_env.h"
#include "support/kwarn.h"
#include <zelvo/user_namespace.h>
#include <zelvo/err.h>
#include <zelvo/jiffies.h>

// A closed subflow other than the first leaves the connection's list and
// its context goes with it: look for the socket on the list instead.
static bool on_conn_list(struct mptcp_sock *msk, const struct sock *ssk)
{
	// Only the pointer value of ssk is compared and nothing behind it is read, so a test may ask
	// about a socket after the close path has dropped its context. Going through
	// mptcp_subflow_ctx() instead could touch memory that is already freed.
	struct mptcp_subflow_context *sf;
	list_for_each_entry (sf, &msk->conn_list, node)
		if (sf->tcp_sock == ssk)
			return true;
	return false;
}

namespace {

// Fixture for the endpoint table alone. Its helpers read the table of init_net, the same namespace
// that the flush, delete and flag calls of these tests name, so what a test adds through
// pm_endpoint() can be looked up here.
struct pm_kernel : pm_env {
	struct mptcp_pm_pernet *pernet() { return mptcp_pm_get_pernet(&init_net); }
	// An id without an endpoint gives null, as the deletion test further down checks. Dereference
	// the result only for an id the test has just seen added.
	struct mptcp_pm_endpoint *by_id(unsigned int id) { return mptcp_pm_nl_lookup_by_id(pernet(), id); }
};

TEST_F(pm_kernel, a_fresh_namespace_allows_two_joins_and_no_peer_address)
{
	// Network namespaces are charged to the user namespace, so its ceiling has to leave room for
	// one more or copy_net_ns() fails before anything about the path manager is tested.
	init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	// Both start at 9, a value that neither default has, so a getter that left an output unwritten
	// would fail the checks instead of passing by luck.
	unsigned int accept = 9, subflows = 9;
	mptcp_pm_nl_get_limits(other, &accept, &subflows);
	EXPECT_EQ(accept, 0u);
	EXPECT_EQ(subflows, 2u);
	struct mptcp_pm_pernet *p = mptcp_pm_get_pernet(other);
	EXPECT_EQ(p->next_id, 1u);
	EXPECT_EQ(p->addrs, 0u);
	EXPECT_TRUE(list_empty(&p->endpoints));
	// Drops the reference that copy_net_ns() returned; the pernet pointer p must not be used after
	// this.
	net_release(other);
}

TEST_F(pm_kernel, append_checks_room_ids_and_duplicates)
{
	// Ids are handed out from 1 upwards, so on a table that starts empty the returned id equals
	// the loop counter. This fills the eight places for subflow endpoints before the ninth is
	// refused.
	for (u8 i = 1; i <= 8; i++)
		ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, i)), ENDP_FLAG_SUBFLOW), i);
	EXPECT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 9)), ENDP_FLAG_SUBFLOW), -ERANGE) << "the ninth";
	EXPECT_EQ(pernet()->local_addr_max, 8u);
	mptcp_pm_nl_flush_endpoints(&init_net);

	// With false as the last argument the id in the address is taken as given, even 0; without it
	// the table picks one. The three additions that follow differ in one property each: a taken id
	// on a new address gives -EBUSY, a taken address without an id gives -EEXIST.
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 1), 7), ENDP_FLAG_SIGNAL, false), 7);
	EXPECT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 2), 7), ENDP_FLAG_SIGNAL, false), -EBUSY) << "id in use";
	EXPECT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 1)), ENDP_FLAG_SUBFLOW), -EEXIST) << "address in use";
	EXPECT_EQ(pernet()->next_id, 7u) << "an id above the cursor moves it";
	// The search for a free id begins at the cursor, which is 7. That id is taken, so the next
	// one, 8, is used although 1 to 6 are free.
	EXPECT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 2)), ENDP_FLAG_SUBFLOW), 8);
	// Each maximum counts the endpoints that carry its flag: endpoint 7 is the one with signal,
	// endpoint 8 the one with subflow. The total in addrs covers both.
	EXPECT_EQ(pernet()->add_addr_signal_max, 1u);
	EXPECT_EQ(pernet()->local_addr_max, 1u);
	EXPECT_EQ(pernet()->addrs, 2u);

	// An endpoint of id 0 answers for its address as it is.
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 3), 0), ENDP_FLAG_SIGNAL, false), 0);
	// Looks the address up as a connection would when it needs a local id. Id 0 is a valid answer
	// here, so the lookup must tell "found with id 0" from "not found"; otherwise it would add an
	// implicit endpoint and addrs would reach 4.
	struct mptcp_addr_info a = pm_addr4(pm_ip4(10, 0, 0, 3));
	EXPECT_EQ(mptcp_pm_nl_get_local_id(conn(), &a), 0);
	EXPECT_EQ(pernet()->addrs, 3u) << "no implicit endpoint beside it";
}

TEST_F(pm_kernel, ports_stay_only_on_signal_only_endpoints_and_go_first)
{
	// Each row gives the flags and the port expected to remain after 8080 was asked for. Any flag
	// beside signal, or signal missing, leaves port 0.
	struct {
		u8 flags;
		u16 port;
	} cases[] = {
		{ENDP_FLAG_SIGNAL, 8080},
		{ENDP_FLAG_SIGNAL | ENDP_FLAG_SUBFLOW, 0},
		{ENDP_FLAG_SUBFLOW, 0},
		{ENDP_FLAG_BACKUP, 0},
	};
	u8 a = 1;
	for (auto &c : cases) {
		int id = pm_endpoint(pm_addr4(pm_ip4(10, 0, 1, a++), 0, 8080), c.flags);
		ASSERT_GT(id, 0);
		EXPECT_EQ(ntohs(by_id((unsigned int)id)->addr.port), c.port) << "flags " << (int)c.flags;
	}
	// The port tells two signal-only endpoints of one address apart, and puts them at the head.
	int other_port = pm_endpoint(pm_addr4(pm_ip4(10, 0, 1, 1), 0, 8081), ENDP_FLAG_SIGNAL);
	EXPECT_GT(other_port, 0);
	EXPECT_GT(pm_endpoint(pm_addr4(pm_ip4(10, 0, 1, 1)), ENDP_FLAG_SIGNAL), 0) << "with a port on one side only";
	EXPECT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 1, 2), 0, 9000), ENDP_FLAG_SUBFLOW), -EEXIST)
		<< "dropped before the duplicate check";
	// The 8081 endpoint is expected in front of the earlier 8080 one, and the endpoint without a
	// port, though added last, must not have displaced it.
	struct mptcp_pm_endpoint *head = list_first_entry(&pernet()->endpoints, struct mptcp_pm_endpoint, list);
	EXPECT_EQ(head->addr.id, other_port);
}

TEST_F(pm_kernel, ids_wrap_at_255_and_find_freed_ones)
{
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 1)), ENDP_FLAG_SUBFLOW), 1);
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 2)), ENDP_FLAG_SUBFLOW), 2);
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 3)), ENDP_FLAG_SUBFLOW), 3);
	// A nonzero id is enough to name the endpoint to delete; the address stays zeroed. For id 0
	// the address decides instead, as a later test shows.
	struct mptcp_pm_endpoint del = {};
	del.addr.id = 2;
	ASSERT_EQ(mptcp_pm_nl_del_endpoint(&init_net, &del, nullptr), 0);
	// Id 2 is free again, but the cursor stands at 3 after the third endpoint, so the search goes
	// 3, 4 and stops there. The freed id is found only after the wrap below.
	EXPECT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 4)), ENDP_FLAG_SUBFLOW), 4) << "the search starts at the cursor";
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 5), 254), ENDP_FLAG_SUBFLOW, false), 254);
	// The explicit 254 moved the cursor to 254. Searching from there skips the taken 254 and finds
	// 255, the highest id, which leaves the cursor at 255 for the next addition.
	EXPECT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 6)), ENDP_FLAG_SUBFLOW), 255) << "254 is not yet the wrap";
	// With the cursor at 255 the search begins again at 1: that id is taken, 2 was freed above, so
	// 2 is the answer.
	EXPECT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 7)), ENDP_FLAG_SUBFLOW), 2) << "at 255 it starts over at 1";
	mptcp_pm_nl_flush_endpoints(&init_net);
	// 255 taken and the cursor below it: the search runs off the end and starts over.
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 2, 255), 255), ENDP_FLAG_SUBFLOW, false), 255);
	// The order of these two additions matters. With 254 added second the cursor ends at 254 while
	// both top ids are taken; the other way round it would end at 255 and repeat the plain wrap
	// already checked above.
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 2, 254), 254), ENDP_FLAG_SUBFLOW, false), 254);
	EXPECT_EQ(pernet()->next_id, 254u);
	EXPECT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 2, 1)), ENDP_FLAG_SUBFLOW), 1);

	// After a flush the limits stay and ids start over.
	limits(3, 5);
	// Limits are changed from their defaults before the flush, so finding 3 and 5 afterwards shows
	// that a flush clears endpoints and the id cursor but not the settings.
	mptcp_pm_nl_flush_endpoints(&init_net);
	unsigned int accept, subflows;
	mptcp_pm_nl_get_limits(&init_net, &accept, &subflows);
	EXPECT_EQ(accept, 3u);
	EXPECT_EQ(subflows, 5u);
	EXPECT_EQ(pernet()->addrs, 0u);
	EXPECT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 7)), ENDP_FLAG_SUBFLOW), 1);
	EXPECT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 3, 255), 255), ENDP_FLAG_SUBFLOW, false), 255) << "all ids were freed";
}

TEST_F(pm_kernel, implicit_endpoints_are_replaced_keeping_their_id)
{
	struct mptcp_sock *msk = conn();
	// The source port is part of the address a connection asks about, yet the endpoint made from
	// it is stored with port 0. That is why a second lookup with port 4000 finds the same entry.
	struct mptcp_addr_info used = pm_addr4(pm_ip4(10, 0, 0, 5), 0, 4000);
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 1)), ENDP_FLAG_SUBFLOW), 1);
	// The address is not in the table, so the lookup itself adds an implicit endpoint and gives it
	// the next free id, 2 after the explicit 1. Asking for a local id can therefore change the
	// table.
	EXPECT_EQ(mptcp_pm_nl_get_local_id(msk, &used), 2);
	EXPECT_EQ(mptcp_pm_nl_get_local_id(msk, &used), 2) << "found again, not added twice";
	struct mptcp_pm_endpoint *imp = by_id(2);
	ASSERT_NE(imp, nullptr);
	EXPECT_EQ(imp->flags, ENDP_FLAG_IMPLICIT);
	EXPECT_EQ(imp->addr.port, 0);
	EXPECT_EQ(pernet()->local_addr_max, 1u) << "in neither limit";

	EXPECT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 5), 9), ENDP_FLAG_SIGNAL, false), -EINVAL)
		<< "no explicit id over an implicit one";
	// Adding the same address without an id takes the place of the implicit entry and inherits its
	// id 2, so connections already using that id stay correct. The count remains at 2 because one
	// entry replaces another, while the signal maximum now includes it.
	EXPECT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 5)), ENDP_FLAG_SIGNAL), 2);
	EXPECT_EQ(by_id(2)->flags, ENDP_FLAG_SIGNAL);
	EXPECT_EQ(pernet()->addrs, 2u);
	EXPECT_EQ(pernet()->add_addr_signal_max, 1u);

	// Fullmesh is refused on signal and implicit endpoints; backup moves freely.
	EXPECT_EQ(mptcp_pm_nl_get_local_id(msk, &used), 2);
	struct mptcp_addr_info other = pm_addr4(pm_ip4(10, 0, 0, 6));
	ASSERT_EQ(mptcp_pm_nl_get_local_id(msk, &other), 3);
	// Id 2 is by now the explicit signal endpoint and id 3 the implicit one just created, so the
	// loop covers both kinds that refuse fullmesh.
	for (unsigned int id : {2u, 3u}) {
		struct mptcp_pm_endpoint req = {};
		req.addr.id = (u8)id;
		req.flags = ENDP_FLAG_FULLMESH;
		EXPECT_EQ(mptcp_pm_nl_set_flags(&init_net, &req, 0), -EINVAL) << id;
	}
	struct mptcp_pm_endpoint req = {};
	req.addr.id = 1;
	req.flags = ENDP_FLAG_BACKUP;
	EXPECT_EQ(mptcp_pm_nl_set_flags(&init_net, &req, 1), 0);
	EXPECT_TRUE(mptcp_pm_addr_is_backup(msk, &by_id(1)->addr));
}

// Connections in ESTABLISHED that may open joins: binds to addresses the
// host does not have succeed, and connects fail for want of a route, so
// each attempt shows as one subflow id used and its count given back.
struct pm_work : pm_kernel {
	// Null until established() has run. peer_subflow() and attempts() both use it, so a test calls
	// established() before either of them.
	struct mptcp_sock *msk = nullptr;
	struct sock *first = nullptr;
	u8 saved_nonlocal = 0;

	void SetUp() override
	{
		pm_kernel::SetUp();
		// The setting belongs to init_net, which outlives a single test. It is saved before being
		// changed and put back in TearDown(), or tests run later would see nonlocal binds succeed.
		saved_nonlocal = init_net.ipv4.inet.sysctl_ip_nonlocal_bind;
		init_net.ipv4.inet.sysctl_ip_nonlocal_bind = 1;
	}
	void TearDown() override
	{
		init_net.ipv4.inet.sysctl_ip_nonlocal_bind = saved_nonlocal;
		pm_kernel::TearDown();
	}
	// The connection 10.0.0.9:4000 -> 10.0.0.1:5000 with its first subflow.
	void established()
	{
		// Every call takes a new connection from conn() and replaces msk and first, so a test may
		// loop over cases and start each with fresh path manager state. msk has to be set before
		// peer_subflow() is called, since that attaches the new socket to it.
		msk = conn();
		struct sock *sk = (struct sock *)msk;
		sk->skc_rcv_saddr = pm_ip4(10, 0, 0, 9);
		inet_sk(sk)->inet_sport = htons(4000);
		sk->skc_daddr = pm_ip4(10, 0, 0, 1);
		sk->skc_dport = htons(5000);
		first = peer_subflow(pm_ip4(10, 0, 0, 1), 0);
		first->skc_rcv_saddr = pm_ip4(10, 0, 0, 9);
		msk->first = first;
		mptcp_set_state(sk, SK_ST_ESTABLISHED);
		msk->fully_established = true;
		// Derives the connection's path manager state, work_pending among it, from the endpoints
		// and limits as they stand now. Tests that expect pending work add their endpoints and set
		// limits before calling established().
		mptcp_pm_data_reset(msk);
	}
	// A subflow towards a peer address with its id.
	struct sock *peer_subflow(u32 daddr, u8 remote_id)
	{
		// The context's remote id names the peer address this subflow goes to. Fullmesh picks its
		// targets by it and a peer's removal finds its subflows by it. The subflow is not charged
		// to pm.subflows, so that count stays at 0 for attempts().
		struct sock *ssk = subflow(msk);
		ssk->skc_daddr = daddr;
		ssk->skc_dport = htons(5000);
		mptcp_subflow_ctx(ssk)->remote_id = remote_id;
		return ssk;
	}
	// Runs one path manager step under pm.lock and returns how many subflows it tried to open. The
	// connects fail, so success cannot be counted; instead each attempt uses up one subflow id and
	// the growth of msk->subflow_id is the result. Since the count must be 0 afterwards, call it
	// only with pm.subflows at 0 beforehand.
	unsigned int attempts(void (*step)(struct mptcp_sock *))
	{
		u32 before = msk->subflow_id;
		spin_lock_bh(&msk->pm.lock);
		step(msk);
		spin_unlock_bh(&msk->pm.lock);
		EXPECT_EQ(msk->pm.subflows, 0) << "failed attempts give their count back";
		return msk->subflow_id - before;
	}
};

TEST_F(pm_work, a_signal_and_subflow_endpoint_is_announced_then_joined)
{
	limits(0, 2);
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 2)), ENDP_FLAG_SIGNAL | ENDP_FLAG_SUBFLOW), 1);
	established();
	ASSERT_TRUE(msk->pm.work_pending);
	// One call does both halves for the same endpoint: it queues the announcement and opens the
	// subflow. The id bit is cleared and local_addr_used charged once, so the second call below
	// has nothing left to take.
	EXPECT_EQ(attempts(mptcp_pm_create_subflow_or_signal_addr), 1u) << "one subflow to the initial address";
	EXPECT_EQ(msk->pm.addr_signal, 1u << PM_SIG_ADD_ADDR);
	EXPECT_EQ(msk->pm.local.id, 1);
	EXPECT_EQ(msk->pm.local.addr.s_addr, pm_ip4(10, 0, 0, 2));
	EXPECT_EQ(msk->pm.add_addr_signaled, 1);
	EXPECT_EQ(msk->pm.local_addr_used, 1);
	EXPECT_NE(mptcp_pm_lookup_anno(msk, &msk->pm.local), nullptr);
	EXPECT_FALSE(test_bit(1, msk->pm.id_avail_bitmap));
	EXPECT_FALSE(msk->pm.work_pending) << "no endpoint left";
	EXPECT_TRUE(msk->pm.status & (1u << PM_ST_MPC_ENDPOINT_ACCOUNTED));
	// Nothing more to do: no second announcement, no second subflow.
	EXPECT_EQ(attempts(mptcp_pm_create_subflow_or_signal_addr), 0u);
	EXPECT_EQ(msk->pm.add_addr_signaled, 1);
}

TEST_F(pm_work, joins_need_a_fully_established_connection)
{
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 2)), ENDP_FLAG_SUBFLOW), 1);
	established();
	// Undone after established(), so the state is ESTABLISHED and the missing flag alone holds the
	// joins back.
	msk->fully_established = false;
	EXPECT_EQ(attempts(mptcp_pm_create_subflow_or_signal_addr), 0u);
	EXPECT_TRUE(msk->pm.accept_subflow);
	struct mptcp_addr_info loc = pm_addr4(pm_ip4(10, 0, 0, 2), 1), rem = pm_addr4(pm_ip4(10, 0, 0, 1));
	// Charged by hand, as the endpoint walk does before it connects. mptcp_subflow_join_connect()
	// gives the place back when it fails, so calling it without a charge would take the count
	// below zero.
	msk->pm.subflows = 1;
	EXPECT_EQ(mptcp_subflow_join_connect((struct sock *)msk, &loc, &rem), -ENOTCONN);
	EXPECT_EQ(msk->pm.subflows, 0) << "given back";
	// Given back above the limit (lowered meanwhile), joins stay refused.
	msk->pm.subflows = 3;
	msk->pm.accept_subflow = false;
	EXPECT_EQ(mptcp_subflow_join_connect((struct sock *)msk, &loc, &rem), -ENOTCONN);
	// Three less one leaves 2, which is not below the limit, so accept_subflow must stay false.
	// Giving a place back reopens acceptance only when there is room afterwards.
	EXPECT_EQ(msk->pm.subflows, 2);
	EXPECT_FALSE(msk->pm.accept_subflow);
	msk->fully_established = true;
	// Now the flag is set but the state is wrong, which tests the other half of the condition: a
	// join needs both ESTABLISHED and fully_established.
	mptcp_set_state((struct sock *)msk, SK_ST_CLOSE_WAIT);
	msk->pm.subflows = 1;
	EXPECT_EQ(mptcp_subflow_join_connect((struct sock *)msk, &loc, &rem), -ENOTCONN);
	mptcp_set_state((struct sock *)msk, SK_ST_ESTABLISHED);
}

TEST_F(pm_work, the_initial_address_endpoint_maps_to_id_0)
{
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 9)), ENDP_FLAG_SUBFLOW | ENDP_FLAG_BACKUP), 1);
	established();
	EXPECT_EQ(attempts(mptcp_pm_create_subflow_or_signal_addr), 0u) << "the first subflow uses it already";
	EXPECT_EQ(msk->mpc_endpoint_id, 1);
	EXPECT_FALSE(msk->pm.work_pending);
	EXPECT_TRUE(mptcp_subflow_ctx(first)->send_mp_prio) << "a backup endpoint marks the first subflow";
	EXPECT_TRUE(mptcp_subflow_ctx(first)->request_bkup);

	// An endpoint that later turns out to be the initial address goes out as id 0, uncounted.
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 2)), ENDP_FLAG_SUBFLOW), 2);
	// Set by hand to make endpoint 2 pass for the initial address without a matching source
	// address. The subflow is still tried, but as id 0, and so local_addr_used does not grow.
	msk->mpc_endpoint_id = 2;
	msk->pm.work_pending = true;
	EXPECT_EQ(attempts(mptcp_pm_create_subflow_or_signal_addr), 1u);
	EXPECT_EQ(msk->pm.local_addr_used, 0);
	// The bitmap is kept by endpoint id, not by the id sent: bit 2 is cleared although the subflow
	// goes out as id 0. Handing id 0 back has to undo the same mapping, or endpoint 2 would stay
	// taken.
	EXPECT_FALSE(test_bit(2, msk->pm.id_avail_bitmap));
	// Handing id 0 back returns the initial subflow's endpoint id.
	mptcp_pm_mark_endpoint_available(msk, 0);
	EXPECT_TRUE(test_bit(2, msk->pm.id_avail_bitmap));
	EXPECT_EQ(msk->pm.local_addr_used, 0);
}

TEST_F(pm_work, fullmesh_opens_one_subflow_per_remote_id_up_to_the_limit)
{
	// The peer is reached on remote ids 0, 1 and 2. Fullmesh gives min(3, limit) subflows, one
	// fewer when joins to id 0 are denied: 3, 2 and 2. Without fullmesh the initial address is the
	// sole target, hence 1, or 0 when it is denied.
	struct {
		bool fullmesh, deny_id0;
		unsigned int subflows_max, expected;
	} cases[] = {
		{true, false, 8, 3}, {true, false, 2, 2}, {true, true, 8, 2}, {false, false, 8, 1}, {false, true, 8, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "fullmesh " << c.fullmesh << " deny " << c.deny_id0 << " max "
						<< c.subflows_max);
		limits(0, c.subflows_max);
		ASSERT_GE(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 2)),
				      (u8)(ENDP_FLAG_SUBFLOW | (c.fullmesh ? ENDP_FLAG_FULLMESH : 0))),
			  1);
		established();
		// Two announced peer addresses already reached, plus a second subflow to id 1.
		peer_subflow(pm_ip4(10, 0, 0, 11), 1);
		peer_subflow(pm_ip4(10, 0, 0, 12), 2);
		// A second subflow to id 1 must not add a target; if it did, the first row would give 4
		// instead of 3.
		peer_subflow(pm_ip4(10, 0, 0, 11), 1);
		msk->pm.remote_deny_join_id0 = c.deny_id0;
		EXPECT_EQ(attempts(mptcp_pm_create_subflow_or_signal_addr), c.expected);
		mptcp_pm_nl_flush_endpoints(&init_net);
	}
}

TEST_F(pm_work, a_peer_address_already_reached_is_only_echoed)
{
	limits(2, 2);
	established();
	first->skc_state = SK_ST_ESTABLISHED;
	// Close is the only state sends are skipped in: keep the pure ACK off the wire.
	ktcp_capture_on(first);
	ktcp_captured().clear();
	// The address equals the peer address of the first subflow, though it comes with id 3. It is
	// the address that marks it as reached, so no subflow is tried and no accepted address is
	// counted.
	msk->pm.remote = pm_addr4(pm_ip4(10, 0, 0, 1), 3);
	EXPECT_EQ(attempts(mptcp_pm_nl_add_addr_received), 0u);
	EXPECT_EQ(msk->pm.addr_signal, 1u << PM_SIG_ADD_ADDR_ECHO);
	EXPECT_EQ(msk->pm.add_addr_accepted, 0);
	EXPECT_TRUE(msk->pm.accept_addr);
	first->skc_state = SK_ST_CLOSE;

	// A new one is tried from the wildcard address; the failure leaves the counts.
	msk->pm.addr_signal = 0;
	msk->pm.remote = pm_addr4(pm_ip4(10, 0, 0, 30), 3);
	EXPECT_EQ(attempts(mptcp_pm_nl_add_addr_received), 1u);
	EXPECT_EQ(msk->pm.add_addr_accepted, 0);
}

TEST_F(pm_work, removals_count_per_id_even_without_a_subflow)
{
	established();
	// The subflow belongs to remote id 2 but is already closing. Id 5 in the list below has no
	// subflow at all, so neither id leads to a close, and the counter still has to rise by 2.
	struct sock *two = peer_subflow(pm_ip4(10, 0, 0, 12), 2);
	two->skc_state = SK_ST_FIN_WAIT1;
	unsigned long rm = count(MPTCP_CNT_RmAddr);
	struct mptcp_rm_list list = {{5, 2}, 2};
	spin_lock_bh(&msk->pm.lock);
	mptcp_pm_nl_rm_addr_or_subflow(msk, &list, MPTCP_RM_PEER_ADDR);
	spin_unlock_bh(&msk->pm.lock);
	EXPECT_EQ(count(MPTCP_CNT_RmAddr), rm + 2);
	EXPECT_FALSE(list_empty(&mptcp_subflow_ctx(two)->node)) << "a closing subflow is left alone";
}

TEST_F(pm_work, an_unechoed_announcement_is_sent_four_times)
{
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 2)), ENDP_FLAG_SIGNAL), 1);
	established();
	unsigned int timeout = mptcp_net_add_addr_timeout(&init_net);
	spin_lock_bh(&msk->pm.lock);
	mptcp_pm_create_subflow_or_signal_addr(msk);
	spin_unlock_bh(&msk->pm.lock);
	struct mptcp_pm_anno *anno = mptcp_pm_lookup_anno(msk, &msk->pm.local);
	ASSERT_NE(anno, nullptr);
	ASSERT_TRUE(timer_pending(&anno->anno_timer));
	// Exact equality holds as long as jiffies stands still between arming the timer and this
	// check; the same goes for the later checks of expires.
	EXPECT_EQ(anno->anno_timer.expires, jiffies + timeout);

	// Expiry as the wheel does it: the pending timer's reference goes to the run.
	auto fire = [&] {
		// A pending timer owns a reference on the connection, and its handler drops one. When
		// del_timer() finds nothing pending there is no such reference, so one is taken to keep
		// the balance.
		if (!del_timer(&anno->anno_timer))
			sock_hold((struct sock *)msk);
		anno->anno_timer.function(&anno->anno_timer);
	};
	// Still pending when the timer fires: only looked at again 1500 ticks later.
	fire();
	// The announcement bit is still set in addr_signal, so nothing has been sent that could go
	// unanswered. This expiry must not use up one of the three retries.
	EXPECT_EQ(anno->retrans_times, 0);
	EXPECT_EQ(anno->anno_timer.expires, jiffies + 1500);

	// Starts at 1 for the first announcement. Each of the three expiries below adds one if it
	// queues the announcement again, giving 1 + 3 = 4.
	int sent = 1;
	msk->pm.work_pending = true;
	for (int i = 1; i <= 3; i++) {
		msk->pm.addr_signal = 0; // the writer took it
		// Cleared in each round so that the check below sees which expiry set it. Rounds 1 and 2
		// rearm the timer and leave the bit alone; round 3 sets it and arms no further timer, so
		// waiting work can go on.
		msk->pm.status &= (u8) ~(1u << PM_ST_SUBFLOW_ESTABLISHED);
		fire();
		sent += msk->pm.addr_signal == (1u << PM_SIG_ADD_ADDR);
		EXPECT_EQ(anno->retrans_times, i);
		EXPECT_EQ(!!(msk->pm.status & (1u << PM_ST_SUBFLOW_ESTABLISHED)), i == 3) << "given up only after the last";
		EXPECT_EQ(timer_pending(&anno->anno_timer), i < 3) << i;
		if (i < 3)
			EXPECT_EQ(anno->anno_timer.expires, jiffies + timeout);
	}
	EXPECT_EQ(sent, 4);

	// The record of id 0 is never sent again.
	struct mptcp_addr_info zero = pm_addr4(pm_ip4(10, 0, 0, 9), 0);
	spin_lock_bh(&msk->pm.lock);
	ASSERT_TRUE(mptcp_pm_alloc_anno(msk, &zero));
	spin_unlock_bh(&msk->pm.lock);
	struct mptcp_pm_anno *z = mptcp_pm_lookup_anno(msk, &zero);
	msk->pm.addr_signal = 0;
	// The same expiry by hand as in fire(), which is tied to the other record. Here the handler
	// must return without queuing an announcement, counting a retry or rearming the timer.
	if (!del_timer(&z->anno_timer))
		sock_hold((struct sock *)msk);
	z->anno_timer.function(&z->anno_timer);
	EXPECT_EQ(msk->pm.addr_signal, 0);
	EXPECT_EQ(z->retrans_times, 0);
	EXPECT_FALSE(timer_pending(&z->anno_timer));

	// An echo stops the timer and keeps the record.
	struct mptcp_addr_info echoed = msk->pm.local;
	// With true the call acts for a received echo: it checks the id, stops the timer and leaves
	// the record listed. The record has to stay so that the address still counts as announced.
	EXPECT_EQ(mptcp_pm_del_add_timer(msk, &echoed, true), anno);
	EXPECT_EQ(mptcp_pm_lookup_anno(msk, &echoed), anno);
}

TEST_F(pm_work, a_stalled_subflow_goes_stale_only_beside_an_active_one)
{
	established();
	struct sock *other = peer_subflow(pm_ip4(10, 0, 0, 12), 2);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(first);
	// Makes it look as if 100 bytes were written to the first subflow but not yet sent, so that it
	// has data stuck on it.
	tcp_sk(first)->write_seq = tcp_sk(first)->snd_nxt + 100;
	unsigned long stale = count(MPTCP_CNT_SubflowStale);
	// Exactly at the setting, which is not enough: the count must exceed it. With a setting of 4,
	// for instance, the subflow can go stale from 5 on.
	ctx->stale_count = (u8)mptcp_net_stale_loss_cnt(&init_net);
	mptcp_pm_nl_subflow_chk_stale(msk, first);
	other->skc_state = SK_ST_ESTABLISHED;
	mptcp_pm_nl_subflow_chk_stale(msk, first);
	EXPECT_FALSE(ctx->stale) << "not above the setting";
	ctx->stale_count++;
	other->skc_state = SK_ST_CLOSE;
	mptcp_pm_nl_subflow_chk_stale(msk, first);
	EXPECT_FALSE(ctx->stale) << "no other active subflow";
	other->skc_state = SK_ST_ESTABLISHED;
	// The other one is itself nearly stale: below the setting less one it counts as active.
	mptcp_subflow_ctx(other)->stale_count = (u8)(mptcp_net_stale_loss_cnt(&init_net) - 1);
	mptcp_pm_nl_subflow_chk_stale(msk, first);
	EXPECT_FALSE(ctx->stale);
	// Continuing with a setting of 4: the other subflow at 3 was too close to stale itself to
	// count as an alternative, and at 2 it does. Now both conditions hold and the first subflow is
	// marked.
	mptcp_subflow_ctx(other)->stale_count--;
	mptcp_pm_nl_subflow_chk_stale(msk, first);
	EXPECT_TRUE(ctx->stale);
	EXPECT_EQ(count(MPTCP_CNT_SubflowStale), stale + 1);
	other->skc_state = SK_ST_CLOSE;
}

TEST_F(pm_work, mp_prio_goes_to_the_subflow_on_the_address)
{
	established();
	ktcp_capture_on(first);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(first);
	// The local address selects the subflow. A remote address narrows the choice, while a null or
	// all-zero one matches any peer.
	struct mptcp_addr_info local = pm_addr4(pm_ip4(10, 0, 0, 9)), remote = pm_addr4(pm_ip4(10, 0, 0, 1));
	struct mptcp_addr_info elsewhere = pm_addr4(pm_ip4(10, 0, 0, 7));
	EXPECT_EQ(mptcp_pm_nl_mp_prio_send_ack(msk, &elsewhere, nullptr, 1), -EINVAL);
	EXPECT_EQ(mptcp_pm_nl_mp_prio_send_ack(msk, &local, &elsewhere, 1), -EINVAL) << "the remote must match too";
	EXPECT_FALSE(ctx->send_mp_prio);
	first->skc_state = SK_ST_CLOSE;
	EXPECT_EQ(mptcp_pm_nl_mp_prio_send_ack(msk, &local, nullptr, 0), 0) << "any remote";
	struct mptcp_addr_info unspecified = {};
	EXPECT_EQ(mptcp_pm_nl_mp_prio_send_ack(msk, &local, &unspecified, 0), 0);
	// The priority request is recorded on the context in each state, but the ACK that carries it
	// is sent only while the subflow can still send. CLOSE therefore returns 0 with both flags set
	// and no packet captured.
	for (int state : {SK_ST_ESTABLISHED, SK_ST_CLOSE_WAIT, SK_ST_CLOSE}) {
		first->skc_state = (u8)state;
		ctx->send_mp_prio = 0;
		ktcp_captured().clear();
		EXPECT_EQ(mptcp_pm_nl_mp_prio_send_ack(msk, &local, &remote, 1), 0);
		EXPECT_TRUE(ctx->send_mp_prio && ctx->request_bkup);
		EXPECT_EQ(ktcp_captured().pkts.size(), state == SK_ST_CLOSE ? 0u : 1u) << state;
	}
}

TEST_F(pm_work, a_mapped_peer_address_is_reached_from_the_ipv4_wildcard)
{
	limits(2, 2);
	established();
	struct mptcp_addr_info mapped = {};
	mapped.family = AF_INET6;
	mapped.id = 3;
	((u32 *)&mapped.addr6)[2] = htonl(0x0000ffff);
	((u32 *)&mapped.addr6)[3] = pm_ip4(10, 0, 0, 30);
	msk->pm.remote = mapped;
	EXPECT_EQ(attempts(mptcp_pm_nl_add_addr_received), 1u);
	msk->pm.addr_signal = 0;
	msk->pm.remote = pm_addr6(30, 3);
	EXPECT_EQ(attempts(mptcp_pm_nl_add_addr_received), 0u) << "an IPv6 peer of an IPv4 connection";
}

TEST_F(pm_work, subflows_stop_at_the_local_endpoint_limit)
{
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 2)), ENDP_FLAG_SUBFLOW), 1);
	established();
	// The limit for local addresses is the number of subflow endpoints, here 1. Marking one as
	// used leaves no room, even though endpoint 1 itself is still free in the bitmap.
	msk->pm.local_addr_used = 1;
	EXPECT_EQ(attempts(mptcp_pm_create_subflow_or_signal_addr), 0u) << "one endpoint, one already used";
	msk->pm.local_addr_used = 0;
	msk->pm.work_pending = true;
	EXPECT_EQ(attempts(mptcp_pm_create_subflow_or_signal_addr), 1u);
	EXPECT_EQ(msk->pm.local_addr_used, 1);

	// Handing an id back: its bit returns and the count drops, once.
	mptcp_pm_mark_endpoint_available(msk, 1);
	EXPECT_TRUE(test_bit(1, msk->pm.id_avail_bitmap));
	EXPECT_EQ(msk->pm.local_addr_used, 0);
	// The bit is already set, so this second call must leave the count alone; dropping it again
	// would take it below zero.
	mptcp_pm_mark_endpoint_available(msk, 1);
	EXPECT_EQ(msk->pm.local_addr_used, 0);
}

TEST_F(pm_work, fullmesh_endpoints_answer_an_announcement_up_to_the_subflow_limit)
{
	for (u8 i = 2; i <= 4; i++)
		ASSERT_GE(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, i)), ENDP_FLAG_SUBFLOW | ENDP_FLAG_FULLMESH), 1);
	limits(2, 2);
	established();
	msk->pm.remote = pm_addr4(pm_ip4(10, 0, 0, 30), 3);
	// Three endpoints could answer, but the limit of 2 ends the round. Each started attempt holds
	// its place until the round is over, which is why failures do not let the third one in.
	EXPECT_EQ(attempts(mptcp_pm_nl_add_addr_received), 2u) << "one per fullmesh endpoint, two at most";
	msk->pm.addr_signal = 0;
	limits(2, 8);
	EXPECT_EQ(attempts(mptcp_pm_nl_add_addr_received), 3u);
}

TEST_F(pm_work, stopping_a_retransmission_needs_the_record_and_its_id)
{
	ktest_expect_warning("net/mptcp/pm_kernel.cpp:");
	established();
	struct mptcp_addr_info a = pm_addr4(pm_ip4(10, 0, 0, 2), 1);
	EXPECT_EQ(mptcp_pm_del_add_timer(msk, &a, false), nullptr) << "nothing announced";
	spin_lock_bh(&msk->pm.lock);
	ASSERT_TRUE(mptcp_pm_alloc_anno(msk, &a));
	EXPECT_FALSE(mptcp_pm_alloc_anno(msk, &a)) << "announced twice";
	spin_unlock_bh(&msk->pm.lock);
	struct mptcp_pm_anno *anno = mptcp_pm_lookup_anno(msk, &a);
	ASSERT_NE(anno, nullptr);
	// Same address, different id. The record is found by address, so it is returned in either
	// case, but an echo must also match the id before the timer is stopped.
	struct mptcp_addr_info other_id = a;
	other_id.id = 2;
	EXPECT_EQ(mptcp_pm_del_add_timer(msk, &other_id, true), anno);
	EXPECT_TRUE(timer_pending(&anno->anno_timer)) << "an echo of another id does not stop it";
	EXPECT_EQ(anno->retrans_times, 0);
	// Withdrawn: the record leaves the list and the caller frees it.
	EXPECT_EQ(mptcp_pm_del_add_timer(msk, &a, false), anno);
	EXPECT_FALSE(timer_pending(&anno->anno_timer));
	EXPECT_EQ(mptcp_pm_lookup_anno(msk, &a), nullptr);
	// Taken off the list by the withdrawal, the record belongs to the caller from then on and
	// nothing else will free it.
	kfree(anno);
}

TEST_F(pm_work, deleting_id_0_withdraws_the_initial_address_of_matching_connections)
{
	established();
	// Deletion has to find running connections in the namespace, so this one must be in the token
	// table. The test takes it out again at the end.
	ASSERT_EQ(mptcp_token_insert_connection(first), 0);
	first->skc_state = SK_ST_ESTABLISHED;
	ktcp_capture_on(first);
	ktcp_captured().clear();
	mptcp_subflow_ctx(first)->local_id = 0;
	sock_hold(first); // the reference the connection's list holds
	// Marks id 0 as in use, so that the check at the end can see the withdrawal give it back.
	__clear_bit(0, msk->pm.id_avail_bitmap);

	// The id stays 0, which names no single endpoint: the address then decides which connections
	// are affected. No endpoint was added, and the call still returns 0 both with and without a
	// matching connection.
	struct mptcp_pm_endpoint req = {};
	req.addr = pm_addr4(pm_ip4(10, 0, 0, 8));
	ASSERT_EQ(mptcp_pm_nl_del_endpoint(&init_net, &req, nullptr), 0);
	EXPECT_EQ(msk->pm.addr_signal, 0) << "another address: untouched";
	EXPECT_FALSE(list_empty(&msk->conn_list));

	req.addr = pm_addr4(pm_ip4(10, 0, 0, 9));
	unsigned long rm_tx = count(MPTCP_CNT_RmAddrTx);
	ASSERT_EQ(mptcp_pm_nl_del_endpoint(&init_net, &req, nullptr), 0);
	EXPECT_EQ(count(MPTCP_CNT_RmAddrTx), rm_tx + 1) << "sent at once on a pure ACK";
	// The bit is clear because the removal has already gone out, not because nothing happened: the
	// counter rose by one, a packet was captured, and the list in rm_list_tx still shows what was
	// sent.
	EXPECT_EQ(msk->pm.addr_signal, 0);
	EXPECT_FALSE(ktcp_captured().pkts.empty());
	EXPECT_EQ(msk->pm.rm_list_tx.nr, 1);
	EXPECT_EQ(msk->pm.rm_list_tx.ids[0], 0);
	// The first subflow is closed but stays on the list for a later connect.
	ASSERT_TRUE(list_is_singular(&msk->conn_list));
	EXPECT_NE(first->skc_state, SK_ST_ESTABLISHED) << "the subflow on id 0 is closed";
	EXPECT_TRUE(test_bit(0, msk->pm.id_avail_bitmap));
	msk->first = nullptr;
	mptcp_token_remove_connection(msk);
}

TEST_F(pm_work, deleting_an_endpoint_withdraws_it_from_running_connections)
{
	// The fixture's subflows carry no upper-layer operations: the close path
	// takes them for sockets TCP destroyed already and warns they are not dead.
	ktest_allow_warning("net/mptcp/close.cpp:");
	established();
	ASSERT_EQ(mptcp_token_insert_connection(first), 0);
	first->skc_state = SK_ST_ESTABLISHED;
	ktcp_capture_on(first);
	// The initial subflow carries the removals on pure ACKs.
	mptcp_subflow_ctx(first)->fully_established = 1;
	// Without a subflow able to carry an ACK, the removals would stay queued and the RmAddrTx
	// counter would not move.
	msk->can_ack = true;
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 2)), ENDP_FLAG_SUBFLOW), 1);

	// A subflow opened from endpoint 1.
	struct sock *join = peer_subflow(pm_ip4(10, 0, 0, 1), 0);
	join->skc_rcv_saddr = pm_ip4(10, 0, 0, 2);
	join->skc_state = SK_ST_ESTABLISHED;
	ktcp_capture_on(join);
	// local_id 1 ties this subflow to endpoint 1, which is how the deletion finds it. Together
	// with the cleared bit and the used count of 1 below, the connection looks as if the path
	// manager had opened the subflow itself.
	mptcp_subflow_ctx(join)->local_id = 1;
	mptcp_subflow_ctx(join)->request_join = 1;
	sock_hold(join);
	__clear_bit(1, msk->pm.id_avail_bitmap);
	msk->pm.local_addr_used = 1;

	struct mptcp_pm_endpoint req = {};
	req.addr.id = 1;
	unsigned long rm_tx = count(MPTCP_CNT_RmAddrTx), rm_subflow = count(MPTCP_CNT_RmSubflow);
	ASSERT_EQ(mptcp_pm_nl_del_endpoint(&init_net, &req, nullptr), 0);
	EXPECT_EQ(count(MPTCP_CNT_RmAddrTx), rm_tx + 1);
	EXPECT_EQ(msk->pm.rm_list_tx.nr, 1);
	EXPECT_EQ(msk->pm.rm_list_tx.ids[0], 1);
	EXPECT_FALSE(on_conn_list(msk, join)) << "the subflow on it is closed";
	EXPECT_EQ(count(MPTCP_CNT_RmSubflow), rm_subflow + 1);
	EXPECT_TRUE(test_bit(1, msk->pm.id_avail_bitmap));
	EXPECT_EQ(msk->pm.local_addr_used, 0);

	// An announced endpoint that is the initial subflow's own goes out as id 0.
	// Freed ids are taken again: endpoint 1 comes back on another address.
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 3)), ENDP_FLAG_SIGNAL), 1);
	struct mptcp_addr_info announced = pm_addr4(pm_ip4(10, 0, 0, 3), 1);
	spin_lock_bh(&msk->pm.lock);
	ASSERT_TRUE(mptcp_pm_alloc_anno(msk, &announced));
	spin_unlock_bh(&msk->pm.lock);
	__clear_bit(1, msk->pm.id_avail_bitmap);
	msk->pm.add_addr_signaled = 1;
	// Makes endpoint 1 the one behind the initial subflow. The peer knows that address as id 0, so
	// the removal must carry 0, while the bitmap and the announcement record are still cleaned up
	// under the endpoint's own id.
	msk->mpc_endpoint_id = 1;
	ASSERT_EQ(mptcp_pm_nl_del_endpoint(&init_net, &req, nullptr), 0);
	EXPECT_EQ(count(MPTCP_CNT_RmAddrTx), rm_tx + 2);
	EXPECT_EQ(msk->pm.rm_list_tx.ids[0], 0);
	EXPECT_EQ(mptcp_pm_lookup_anno(msk, &announced), nullptr);
	EXPECT_EQ(msk->pm.add_addr_signaled, 0);
	EXPECT_TRUE(test_bit(1, msk->pm.id_avail_bitmap)) << "the endpoint's own id, not the one sent";
	EXPECT_EQ(msk->mpc_endpoint_id, 0);
	EXPECT_FALSE(list_empty(&msk->conn_list)) << "the initial subflow is on another address";

	// A subflow endpoint that no subflow uses and that was never announced: nothing to withdraw.
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 4), 2), ENDP_FLAG_SUBFLOW, false), 2);
	// The endpoint leaves the table, but the peer never heard of id 2, so the counter and the last
	// queued removal must be the same as before.
	req.addr.id = 2;
	ASSERT_EQ(mptcp_pm_nl_del_endpoint(&init_net, &req, nullptr), 0);
	EXPECT_EQ(count(MPTCP_CNT_RmAddrTx), rm_tx + 2) << "no RM_ADDR";
	EXPECT_EQ(msk->pm.rm_list_tx.ids[0], 0) << "the last removal stays the one queued";
	EXPECT_EQ(mptcp_pm_nl_lookup_by_id(pernet(), 2), nullptr);
	msk->first = nullptr;
	mptcp_token_remove_connection(msk);
}

TEST_F(pm_kernel, socket_addresses_follow_the_socket_family)
{
	struct sockaddr_storage ss;
	struct mptcp_addr_info v4 = pm_addr4(pm_ip4(10, 0, 0, 1), 0, 80), v6 = pm_addr6(7, 0, 81);
	mptcp_addr_to_sockaddr(&v4, &ss, AF_INET);
	// Points into ss, which each call overwrites. in and in6 are two views of the same storage, so
	// a check is meaningful only for the family asked for in the latest conversion.
	auto *in = (struct sockaddr_in *)&ss;
	EXPECT_EQ(in->sin_family, AF_INET);
	EXPECT_EQ(in->sin_addr.s_addr, pm_ip4(10, 0, 0, 1));
	EXPECT_EQ(in->sin_port, htons(80));

	mptcp_addr_to_sockaddr(&v4, &ss, AF_INET6);
	auto *in6 = (struct sockaddr_in6 *)&ss;
	EXPECT_EQ(in6->sin6_family, AF_INET6);
	EXPECT_EQ(((u32 *)&in6->sin6_addr)[2], htonl(0x0000ffff)) << "the mapped form";
	EXPECT_EQ(((u32 *)&in6->sin6_addr)[3], pm_ip4(10, 0, 0, 1));

	mptcp_addr_to_sockaddr(&v6, &ss, AF_INET6);
	EXPECT_EQ(memcmp(&in6->sin6_addr, &v6.addr6, 16), 0);
	EXPECT_EQ(in6->sin6_port, htons(81));

	// A mapped IPv6 address on an IPv4 socket gives its low word.
	struct mptcp_addr_info mapped = {};
	mapped.family = AF_INET6;
	((u32 *)&mapped.addr6)[2] = htonl(0x0000ffff);
	((u32 *)&mapped.addr6)[3] = pm_ip4(10, 0, 0, 5);
	mptcp_addr_to_sockaddr(&mapped, &ss, AF_INET);
	EXPECT_EQ(in->sin_addr.s_addr, pm_ip4(10, 0, 0, 5));
}

TEST_F(pm_work, the_worker_serves_each_pending_bit_once)
{
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 2)), ENDP_FLAG_SIGNAL), 1);
	established();
	unsigned long rm = count(MPTCP_CNT_RmAddr);
	// One removed peer id, 5, is waiting. No subflow uses it, so the counter is the one visible
	// effect of serving the bit.
	msk->pm.rm_list_rx = {{5}, 1};
	msk->pm.status = (1u << PM_ST_RM_ADDR_RECEIVED) | (1u << PM_ST_ESTABLISHED) | (1u << PM_ST_ALREADY_ESTABLISHED);
	mptcp_pm_nl_work(msk);
	EXPECT_EQ(count(MPTCP_CNT_RmAddr), rm + 1);
	EXPECT_EQ(msk->pm.addr_signal, 1u << PM_SIG_ADD_ADDR) << "the endpoint announced";
	// The pass also sets the accounted bit, since serving the established bit runs the endpoint
	// walk. The second call finds no work bit left and must not count the removal again.
	EXPECT_EQ(msk->pm.status, (1u << PM_ST_ALREADY_ESTABLISHED) | (1u << PM_ST_MPC_ENDPOINT_ACCOUNTED))
		<< "the work bits are served, the others stay";
	mptcp_pm_nl_work(msk);
	EXPECT_EQ(count(MPTCP_CNT_RmAddr), rm + 1);

	// A listener has no peer addresses to drop.
	mptcp_set_state((struct sock *)msk, SK_ST_LISTEN);
	msk->pm.status = 1u << PM_ST_RM_ADDR_RECEIVED;
	mptcp_pm_nl_work(msk);
	EXPECT_EQ(count(MPTCP_CNT_RmAddr), rm + 1);
	// The bit is consumed even though the listener counted nothing; left set, it would be looked
	// at again on each run of the worker.
	EXPECT_EQ(msk->pm.status, 0);
	mptcp_set_state((struct sock *)msk, SK_ST_ESTABLISHED);
	// The announcement made by the first pass left a record with a running timer, which is
	// released here.
	mptcp_pm_free_anno_list(msk);
}

TEST_F(pm_work, the_subflow_limit_ends_the_endpoint_walk)
{
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 2)), ENDP_FLAG_SUBFLOW), 1);
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 3)), ENDP_FLAG_SUBFLOW), 2);
	// One place for two endpoints. Both are still tried in a single call, because each failed
	// connect returns the place that the next endpoint then takes.
	limits(0, 1);
	established();
	// The first attempt fails only after the walk: its count is still charged meanwhile.
	EXPECT_EQ(attempts(mptcp_pm_create_subflow_or_signal_addr), 2u) << "each failure frees its place again";
	msk->pm.subflows = 1;
	msk->pm.work_pending = true;
	// Gives all ids from 0 to MPTCP_PM_MAX_ADDR_ID back, and the used count is zeroed next. The
	// subflow limit is then the one thing that can stop the walk.
	bitmap_fill(msk->pm.id_avail_bitmap, MPTCP_PM_MAX_ADDR_ID + 1);
	msk->pm.local_addr_used = 0;
	// attempts() is not used here because it requires pm.subflows to be 0 afterwards, and this
	// case holds the count at 1 on purpose.
	u32 before = msk->subflow_id;
	spin_lock_bh(&msk->pm.lock);
	mptcp_pm_create_subflow_or_signal_addr(msk);
	spin_unlock_bh(&msk->pm.lock);
	EXPECT_EQ(msk->subflow_id, before) << "at the limit nothing is tried";
	EXPECT_EQ(msk->pm.subflows, 1);
}

TEST_F(pm_work, removing_an_accepted_peer_address_reopens_acceptance_below_the_limit)
{
	// The fixture's subflows carry no upper-layer operations: the close path
	// takes them for sockets TCP destroyed already and warns they are not dead.
	ktest_allow_warning("net/mptcp/close.cpp:");
	established();
	struct sock *two = peer_subflow(pm_ip4(10, 0, 0, 12), 2);
	two->skc_state = SK_ST_ESTABLISHED;
	ktcp_capture_on(two);
	mptcp_subflow_ctx(two)->request_join = 1;
	sock_hold(two); // the connection list's reference
	limits(1, 2);
	// Two accepted addresses against a limit of 1. Removing one leaves 1, which is not below 1, so
	// accept_addr has to stay false; a plain "one removed, so reopen" would be wrong here.
	msk->pm.add_addr_accepted = 2; // the limit was lowered meanwhile
	msk->pm.accept_addr = false;
	struct mptcp_rm_list list = {{2}, 1};
	spin_lock_bh(&msk->pm.lock);
	mptcp_pm_nl_rm_addr_or_subflow(msk, &list, MPTCP_RM_PEER_ADDR);
	spin_unlock_bh(&msk->pm.lock);
	EXPECT_FALSE(on_conn_list(msk, two)) << "closed";
	EXPECT_EQ(msk->pm.add_addr_accepted, 1);
	EXPECT_FALSE(msk->pm.accept_addr) << "still at the limit";
}

TEST_F(pm_work, flush_and_fullmesh_changes_reach_running_connections)
{
	// The fixture's subflows carry no upper-layer operations: the close path
	// takes them for sockets TCP destroyed already and warns they are not dead.
	ktest_allow_warning("net/mptcp/close.cpp:");
	established();
	ASSERT_EQ(mptcp_token_insert_connection(first), 0);
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 2)), ENDP_FLAG_SUBFLOW), 1);
	// A subflow on that endpoint, open from this side.
	struct sock *join = peer_subflow(pm_ip4(10, 0, 0, 1), 0);
	join->skc_rcv_saddr = pm_ip4(10, 0, 0, 2);
	join->skc_state = SK_ST_ESTABLISHED;
	ktcp_capture_on(join);
	mptcp_subflow_ctx(join)->local_id = 1;
	mptcp_subflow_ctx(join)->request_join = 1;
	sock_hold(join);
	__clear_bit(1, msk->pm.id_avail_bitmap);
	msk->pm.local_addr_used = 1;

	// Fullmesh switched on: the subflow goes and the endpoint is free for the new mode.
	struct mptcp_pm_endpoint req = {};
	req.addr.id = 1;
	req.flags = ENDP_FLAG_FULLMESH;
	// Switching fullmesh changes which peers the endpoint connects to, so the subflow opened under
	// the old mode is closed rather than kept.
	ASSERT_EQ(mptcp_pm_nl_set_flags(&init_net, &req, 0), 0);
	EXPECT_FALSE(on_conn_list(msk, join));

	__clear_bit(1, msk->pm.id_avail_bitmap);
	// 255 is the top id. Clearing it checks that a flush gives back the whole bitmap up to its
	// last bit, not just the ids that had endpoints.
	__clear_bit(255, msk->pm.id_avail_bitmap);
	msk->pm.local_addr_used = 1;
	mptcp_pm_nl_flush_endpoints(&init_net);
	EXPECT_TRUE(test_bit(1, msk->pm.id_avail_bitmap));
	EXPECT_TRUE(test_bit(255, msk->pm.id_avail_bitmap));
	EXPECT_EQ(msk->pm.local_addr_used, 0);
	msk->first = nullptr;
	mptcp_token_remove_connection(msk);
}

} // namespace

TEST_F(pm_work, closing_a_subflow_reports_sub_closed_only_on_an_established_connection)
{
	// The fixture's subflows carry no upper-layer operations: the close path
	// takes them for sockets TCP destroyed already and warns they are not dead.
	ktest_allow_warning("net/mptcp/close.cpp:");
	established();
	ASSERT_EQ(mptcp_token_insert_connection(first), 0);
	struct socket *sub = nl();
	// Event groups are numbered from the family's first group. The socket has to join before the
	// subflow is closed, since an event sent to a group reaches only those already in it.
	ASSERT_EQ(nl_setopt(sub, NLSO_JOIN_GROUP, (int)mptcp_genl_family.first_group + MPTCP_PM_EV_GRP), 0);

	struct sock *join = peer_subflow(pm_ip4(10, 0, 0, 12), 2);
	join->skc_state = SK_ST_ESTABLISHED;
	mptcp_subflow_ctx(join)->request_join = 1;
	sock_hold(join); // the connection list's reference
	mptcp_close_ssk((struct sock *)msk, join, mptcp_subflow_ctx(join));
	genl_answer ev = genl_read_all(sub, (u16)mptcp_genl_family.id);
	ASSERT_EQ(ev.msgs.size(), 1u);
	// The generic netlink header follows the netlink header, and its first byte is the command,
	// here the event type.
	EXPECT_EQ((int)(u8)ev.msgs[0][NLMSG_HDRLEN], PMNL_EV_SUB_CLOSED);

	struct sock *late = peer_subflow(pm_ip4(10, 0, 0, 13), 3);
	late->skc_state = SK_ST_ESTABLISHED;
	mptcp_subflow_ctx(late)->request_join = 1;
	sock_hold(late);
	// Changed before the close: the second subflow is set up like the first, so the connection's
	// state is what keeps the event from being sent.
	mptcp_set_state((struct sock *)msk, SK_ST_FIN_WAIT1);
	mptcp_close_ssk((struct sock *)msk, late, mptcp_subflow_ctx(late));
	EXPECT_EQ(genl_read_all(sub, (u16)mptcp_genl_family.id).msgs.size(), 0u) << "the connection is closing";
	msk->first = nullptr;
	mptcp_token_remove_connection(msk);
}

/* ---- Endpoints of IPv6 addresses ---- */

#include "../ipv6/ip6_dgram_env.h"

namespace {

// The IPv6 start-up over TCP and MPTCP, as the image brings it.
struct pm_kernel6 : ip6t::dgram_env {
	// This static function hides the base suite's one of the same name, so the base has to be
	// called explicitly. Generic netlink and TCP are brought up first, then the IPv6 environment
	// on top.
	static void SetUpTestSuite()
	{
		kgenl_boot();
		ktcp_boot();
		ip6t::dgram_env::SetUpTestSuite();
	}
};

TEST_F(pm_kernel6, a_signal_endpoint_with_a_port_listens_on_its_ipv6_address)
{
	// 2001:db8::1 is not set up on the host here, so the bind needs nonlocal binds allowed. The
	// old value is restored at the end of the test.
	u8 saved = net->ipv6.sysctl.ip_nonlocal_bind;
	net->ipv6.sysctl.ip_nonlocal_bind = 1;
	struct mptcp_pm_endpoint e = {};
	e.addr.family = AF_INET6;
	e.addr.addr6 = kfib6_addr("2001:db8::1");
	e.addr.port = htons(8080);
	e.flags = ENDP_FLAG_SIGNAL;
	// A plain socket that the call takes as its context; the listener itself is a separate socket,
	// stored in e.lsk.
	struct sock *any = ktcp_sock();
	ASSERT_NE(any, nullptr);
	ASSERT_EQ(mptcp_pm_nl_create_listen_socket(any, &e), 0);
	ASSERT_NE(e.lsk, nullptr);
	struct sock *lsk = e.lsk->sk;
	EXPECT_EQ(lsk->skc_family, AF_INET6);
	EXPECT_EQ(lsk->skc_state, SK_ST_LISTEN);
	// The MPTCP socket listens through its first TCP subflow, so both must be in LISTEN.
	// pm_listener marks that subflow as opened by the path manager, and the port and address are
	// checked on it because it is the one that was bound.
	struct sock *first = mptcp_sk(lsk)->first;
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->skc_state, SK_ST_LISTEN);
	EXPECT_TRUE(mptcp_subflow_ctx(first)->pm_listener);
	EXPECT_EQ(inet_sk(first)->inet_sport, htons(8080));
	EXPECT_EQ(text(first->skc_v6_rcv_saddr), "2001:db8::1") << "bound with the whole IPv6 address";
	// The endpoint was never added to a table, so nothing else releases its listener. The grace
	// period at the end lets the frees deferred through RCU finish within this test.
	sock_release(e.lsk);
	sk_free(any);
	net->ipv6.sysctl.ip_nonlocal_bind = saved;
	rcu_test_end_grace_period();
}

} // namespace
