// The path-manager core: what reset samples from the limits, join
// admission, the ADD_ADDR and RM_ADDR signals handed to the option writer,
// peer announcements and removals turned into work, and stale counting.
#include "pm_env.h"

namespace {

// Drives the path manager's entry points directly on connections built by the inherited helpers,
// then reads the state back from msk->pm, the subflow contexts and the MIB counters. Endpoints and
// limits have to be set before conn(), because a connection takes its accept and work flags when
// it is made. Announcing and removing addresses happens under pm.lock, while the signal functions
// are called without it. No worker consumes the queued work here, so the tests clear status or
// addr_signal by hand before the next event.
struct pm_core : pm_env {};

TEST_F(pm_core, reset_samples_the_limits_once)
{
	// accept_subflow follows the subflow limit alone, while accept_addr needs both limits: accept
	// 1 with subflows 0 leaves it false. A subflow endpoint makes work only if a subflow is
	// allowed, a signal endpoint does so even with both limits at 0, and a backup flag alone makes
	// none.
	struct {
		u8 endpoint_flags; // 0: no endpoint
		unsigned int accept, subflows;
		bool work_pending, accept_addr, accept_subflow;
	} cases[] = {
		{0, 0, 0, false, false, false},
		{0, 1, 0, false, false, false},
		{0, 1, 2, false, true, true},
		{0, 0, 2, false, false, true},
		{ENDP_FLAG_SUBFLOW, 0, 0, false, false, false},
		{ENDP_FLAG_SUBFLOW, 0, 1, true, false, true},
		{ENDP_FLAG_SIGNAL, 0, 0, true, false, false},
		{ENDP_FLAG_BACKUP, 0, 0, false, false, false},
	};
	for (auto &c : cases) {
		// The id is not compared, only that adding the endpoint succeeded; ids start at 1.
		if (c.endpoint_flags)
			ASSERT_GE(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 1)), c.endpoint_flags), 1);
		limits(c.accept, c.subflows);
		struct mptcp_sock *msk = conn();
		SCOPED_TRACE(testing::Message() << "flags " << (int)c.endpoint_flags << " limits " << c.accept << ","
						<< c.subflows);
		EXPECT_EQ(msk->pm.work_pending, c.work_pending);
		EXPECT_EQ(msk->pm.accept_addr, c.accept_addr);
		EXPECT_EQ(msk->pm.accept_subflow, c.accept_subflow);
		// Asked last because a granted call takes a slot. With a limit of 1 that call reaches the
		// limit and clears accept_subflow, so the flag has to be read before it.
		EXPECT_EQ(mptcp_pm_allow_new_subflow(msk), c.accept_subflow);
		// Without the flush, the signal endpoint of one row would still be there for the backup
		// row and turn its work_pending true.
		mptcp_pm_nl_flush_endpoints(&init_net);
	}

	// Changing the limits later does not touch a running connection's flags.
	limits(0, 0);
	struct mptcp_sock *msk = conn();
	limits(0, 2);
	EXPECT_FALSE(msk->pm.accept_subflow);
	EXPECT_FALSE(mptcp_pm_allow_new_subflow(msk));
}

TEST_F(pm_core, subflow_limit_refuses_the_third_join_until_one_closes)
{
	// No limits() call is made, so this test rests on the fixture's starting limits allowing
	// exactly two extra subflows.
	struct mptcp_sock *msk = conn();
	EXPECT_TRUE(mptcp_pm_allow_new_subflow(msk));
	EXPECT_TRUE(msk->pm.accept_subflow);
	EXPECT_TRUE(mptcp_pm_allow_new_subflow(msk));
	EXPECT_FALSE(msk->pm.accept_subflow) << "cleared at the limit";
	EXPECT_FALSE(mptcp_pm_allow_new_subflow(msk));
	EXPECT_EQ(msk->pm.subflows, 2);
	// Forces the flag and the count to disagree: the flag says yes while subflows is already 2, so
	// a refusal can only come from the count.
	msk->pm.accept_subflow = true;
	EXPECT_FALSE(mptcp_pm_allow_new_subflow(msk)) << "the count decides under the lock";
	// Put back so that the check after the first subflow closes shows the flag was left alone, not
	// that it was still set from here.
	msk->pm.accept_subflow = false;

	// A closing first subflow does not count; a join does.
	struct sock *first = subflow(msk, false);
	mptcp_pm_subflow_check_next(msk, first, mptcp_subflow_ctx(first));
	EXPECT_EQ(msk->pm.subflows, 2);
	EXPECT_FALSE(msk->pm.accept_subflow);
	struct sock *join = subflow(msk, false);
	// The mark is what separates the two closings: with it the count goes from 2 to 1, which is
	// below the limit and opens joins again.
	mptcp_subflow_ctx(join)->mp_join = 1;
	mptcp_pm_subflow_check_next(msk, join, mptcp_subflow_ctx(join));
	EXPECT_EQ(msk->pm.subflows, 1);
	EXPECT_TRUE(msk->pm.accept_subflow);
	EXPECT_TRUE(mptcp_pm_allow_new_subflow(msk));
}

TEST_F(pm_core, one_announcement_and_one_echo_at_a_time)
{
	struct mptcp_sock *msk = conn();
	// Different ids let the checks below tell which address ended up in which slot.
	struct mptcp_addr_info a = pm_addr4(pm_ip4(10, 0, 0, 1), 1), b = pm_addr4(pm_ip4(10, 0, 0, 2), 2);
	// Counters are compared with a starting value, so whatever was counted earlier does not
	// matter.
	unsigned long drop = count(MPTCP_CNT_AddAddrTxDrop), echo_drop = count(MPTCP_CNT_EchoAddTxDrop);

	spin_lock_bh(&msk->pm.lock);
	EXPECT_EQ(mptcp_pm_announce_addr(msk, &a, false), 0);
	EXPECT_EQ(mptcp_pm_announce_addr(msk, &b, false), -EINVAL);
	EXPECT_EQ(mptcp_pm_announce_addr(msk, &b, true), 0) << "an echo is a separate slot";
	EXPECT_EQ(mptcp_pm_announce_addr(msk, &a, true), -EINVAL);
	spin_unlock_bh(&msk->pm.lock);
	EXPECT_EQ(count(MPTCP_CNT_AddAddrTxDrop), drop + 1);
	EXPECT_EQ(count(MPTCP_CNT_EchoAddTxDrop), echo_drop + 1);
	EXPECT_EQ(msk->pm.local.id, 1) << "the first announcement stays";
	EXPECT_EQ(msk->pm.remote.id, 2);

	// A removal waits while anything is pending, and counts its ids.
	struct mptcp_rm_list rm = {{1, 2, 3}, 3};
	unsigned long rm_drop = count(MPTCP_CNT_RmAddrTxDrop);
	spin_lock_bh(&msk->pm.lock);
	// Both the announcement and the echo queued above are still unsent, which is what refuses this
	// removal.
	EXPECT_EQ(mptcp_pm_remove_addr(msk, &rm), -EINVAL);
	spin_unlock_bh(&msk->pm.lock);
	// One refused call with three ids adds 3, not 1.
	EXPECT_EQ(count(MPTCP_CNT_RmAddrTxDrop), rm_drop + 3);
}

TEST_F(pm_core, add_addr_signal_fits_the_option_space)
{
	struct mptcp_sock *msk = conn();
	struct mptcp_addr_info out = {};
	bool echo, drop;

	// The sizes come from 4 bytes of header plus the address, 4 bytes for IPv4 or 16 for IPv6. A
	// non-echo adds an 8-byte HMAC and a port takes 4 with its padding. The last row is 4 + 16 + 8
	// + 4 = 32, the first just 4 + 4 = 8.
	struct {
		struct mptcp_addr_info addr;
		bool echo;
		unsigned int needed;
	} cases[] = {
		{pm_addr4(pm_ip4(10, 0, 0, 1), 1), true, 8},
		{pm_addr4(pm_ip4(10, 0, 0, 1), 1), false, 16},
		{pm_addr4(pm_ip4(10, 0, 0, 1), 1, 80), false, 20},
		{pm_addr6(1, 1), true, 20},
		{pm_addr6(1, 1, 80), false, 32},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "needs " << c.needed);
		spin_lock_bh(&msk->pm.lock);
		ASSERT_EQ(mptcp_pm_announce_addr(msk, &c.addr, c.echo), 0);
		spin_unlock_bh(&msk->pm.lock);
		// Starts as the opposite of the expected value, so the comparison below passes only if the
		// call wrote it.
		echo = !c.echo;
		drop = false;
		// One byte short must refuse without losing the announcement, since the next call has to
		// find it again with exactly enough room.
		EXPECT_FALSE(mptcp_pm_add_addr_signal(msk, nullptr, 0, c.needed - 1, &out, &echo, &drop));
		EXPECT_NE(msk->pm.addr_signal, 0) << "kept pending";
		EXPECT_TRUE(mptcp_pm_add_addr_signal(msk, nullptr, 0, c.needed, &out, &echo, &drop));
		EXPECT_EQ(echo, c.echo);
		EXPECT_FALSE(drop);
		EXPECT_TRUE(mptcp_addresses_equal(&out, &c.addr, true));
		// The next row depends on this too: its announcement would get -EINVAL if the slot were
		// still taken.
		EXPECT_EQ(msk->pm.addr_signal, 0);
	}
	// 40 bytes is the whole TCP option space, so lack of room cannot explain the refusal.
	EXPECT_FALSE(mptcp_pm_add_addr_signal(msk, nullptr, 0, 40, &out, &echo, &drop)) << "nothing pending";

	// A pure ACK lends the address the bytes of the other options, which it drops.
	struct mptcp_addr_info v6 = pm_addr6(1, 1, 80);
	spin_lock_bh(&msk->pm.lock);
	mptcp_pm_announce_addr(msk, &v6, false);
	spin_unlock_bh(&msk->pm.lock);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	unsigned int truesize = skb->truesize;
	// This address needs 32 bytes and 12 are left, so an ordinary packet cannot carry it. On a
	// pure ACK the 20 bytes already used by other options count as well, and 20 + 12 = 32 just
	// fits.
	EXPECT_FALSE(mptcp_pm_add_addr_signal(msk, skb, 20, 12, &out, &echo, &drop)) << "not a pure ACK";
	EXPECT_FALSE(drop);
	// A truesize of 2 is how the TCP stack marks a pure ACK; the buffer itself is unchanged.
	skb->truesize = 2;
	EXPECT_TRUE(mptcp_pm_add_addr_signal(msk, skb, 20, 12, &out, &echo, &drop));
	EXPECT_TRUE(drop);
	// Restored before the free, so the buffer is released with its real size.
	skb->truesize = truesize;
	kfree_skb(skb);
	// Echoes go first.
	spin_lock_bh(&msk->pm.lock);
	struct mptcp_addr_info a = pm_addr4(pm_ip4(10, 0, 0, 5), 5), b = pm_addr4(pm_ip4(10, 0, 0, 6), 6);
	mptcp_pm_announce_addr(msk, &a, false);
	// Queued after the plain announcement, so getting id 6 out first shows that the order of
	// queueing does not decide.
	mptcp_pm_announce_addr(msk, &b, true);
	spin_unlock_bh(&msk->pm.lock);
	ASSERT_TRUE(mptcp_pm_add_addr_signal(msk, nullptr, 0, 40, &out, &echo, &drop));
	EXPECT_TRUE(echo);
	EXPECT_EQ(out.id, 6);
}

TEST_F(pm_core, rm_addr_signal_length_by_id_count)
{
	struct mptcp_sock *msk = conn();
	struct mptcp_rm_list out = {};
	// The length is 3 bytes plus one per id, rounded up to a multiple of 4: 5 ids give 8 exactly,
	// while 6 give 9 and so 12.
	struct {
		u8 nr;
		unsigned int needed;
	} cases[] = {{1, 4}, {2, 8}, {5, 8}, {6, 12}, {8, 12}};
	for (auto &c : cases) {
		// The array holds eight ids in each row; nr alone says how many of them count.
		struct mptcp_rm_list rm = {{1, 2, 3, 4, 5, 6, 7, 8}, c.nr};
		spin_lock_bh(&msk->pm.lock);
		ASSERT_EQ(mptcp_pm_remove_addr(msk, &rm), 0);
		spin_unlock_bh(&msk->pm.lock);
		EXPECT_FALSE(mptcp_pm_rm_addr_signal(msk, c.needed - 1, &out)) << (int)c.nr;
		EXPECT_TRUE(mptcp_pm_rm_addr_signal(msk, c.needed, &out)) << (int)c.nr;
		EXPECT_EQ(out.nr, c.nr);
		EXPECT_EQ(msk->pm.addr_signal, 0);
	}
	// No ids: dropped without being sent.
	struct mptcp_rm_list none = {{0}, 0};
	spin_lock_bh(&msk->pm.lock);
	ASSERT_EQ(mptcp_pm_remove_addr(msk, &none), 0);
	spin_unlock_bh(&msk->pm.lock);
	EXPECT_FALSE(mptcp_pm_rm_addr_signal(msk, 40, &out));
	// The empty removal must still release its bit, because a pending signal makes a later removal
	// fail.
	EXPECT_EQ(msk->pm.addr_signal, 0);
}

TEST_F(pm_core, established_is_scheduled_and_reported_once)
{
	ASSERT_EQ(pm_endpoint(pm_addr4(pm_ip4(10, 0, 0, 1)), ENDP_FLAG_SUBFLOW), 1);
	struct mptcp_sock *msk = conn();
	struct sock *ssk = subflow(msk);
	// The subflow-established step further down is recorded only while this holds, so the endpoint
	// above is a precondition for it.
	ASSERT_TRUE(msk->pm.work_pending);
	mptcp_pm_fully_established(msk, ssk);
	EXPECT_EQ(msk->pm.status, (1u << PM_ST_ESTABLISHED) | (1u << PM_ST_ALREADY_ESTABLISHED));
	// Stands in for the worker taking the event. The other bit stays behind and is what stops a
	// second scheduling.
	msk->pm.status &= (u8) ~(1u << PM_ST_ESTABLISHED);
	mptcp_pm_fully_established(msk, ssk);
	EXPECT_EQ(msk->pm.status, 1u << PM_ST_ALREADY_ESTABLISHED) << "not scheduled again";

	// Subflow establishment only matters while work is pending.
	mptcp_pm_subflow_established(msk);
	EXPECT_TRUE(msk->pm.status & (1u << PM_ST_SUBFLOW_ESTABLISHED));
	msk->pm.status = 0;
	msk->pm.work_pending = false;
	mptcp_pm_subflow_established(msk);
	EXPECT_EQ(msk->pm.status, 0);
}

TEST_F(pm_core, peer_announcements_acted_upon_or_only_echoed)
{
	// Both limits must be non-zero and set before conn(), or accept_addr would be false and
	// nothing would be acted upon.
	limits(2, 2);
	struct mptcp_sock *msk = conn();
	struct sock *ssk = subflow(msk);
	struct sock *sk = (struct sock *)msk;
	sk->skc_daddr = pm_ip4(10, 0, 0, 9);
	sk->skc_dport = htons(5000);
	ASSERT_TRUE(msk->pm.accept_addr);

	// Id 0 at the peer's initial address, without a port: acted upon.
	struct mptcp_addr_info init = pm_addr4(pm_ip4(10, 0, 0, 9), 0);
	mptcp_pm_add_addr_received(ssk, &init);
	EXPECT_EQ(msk->pm.status, 1u << PM_ST_ADD_ADDR_RECEIVED);
	EXPECT_TRUE(mptcp_addresses_equal(&msk->pm.remote, &init, true));
	// Acting on an address queues no echo at this point; that is left to the handling of the
	// scheduled work.
	EXPECT_EQ(msk->pm.addr_signal, 0);

	// Another while that one waits: dropped and counted.
	unsigned long drop = count(MPTCP_CNT_AddAddrDrop);
	struct mptcp_addr_info other = pm_addr4(pm_ip4(10, 0, 0, 10), 3);
	mptcp_pm_add_addr_received(ssk, &other);
	EXPECT_EQ(count(MPTCP_CNT_AddAddrDrop), drop + 1);
	// Frees the pending event by hand; otherwise the announcements below would be dropped like the
	// one above.
	msk->pm.status = 0;

	// Id 0 elsewhere, or at the initial address but another port: only echoed.
	struct {
		struct mptcp_addr_info addr;
	} echoed[] = {{pm_addr4(pm_ip4(10, 0, 0, 10), 0)}, {pm_addr4(pm_ip4(10, 0, 0, 9), 0, 5001)}};
	for (auto &c : echoed) {
		mptcp_pm_add_addr_received(ssk, &c.addr);
		EXPECT_EQ(msk->pm.status, 1u << PM_ST_ADD_ADDR_SEND_ACK);
		EXPECT_EQ(msk->pm.addr_signal, 1u << PM_SIG_ADD_ADDR_ECHO);
		EXPECT_TRUE(mptcp_addresses_equal(&msk->pm.remote, &c.addr, true));
		msk->pm.status = 0;
		// The echo slot holds one address, so the second row could not queue its echo if this bit
		// stayed set.
		msk->pm.addr_signal = 0;
	}
	// At the initial address with its own port: acted upon.
	struct mptcp_addr_info same_port = pm_addr4(pm_ip4(10, 0, 0, 9), 0, 5000);
	mptcp_pm_add_addr_received(ssk, &same_port);
	EXPECT_EQ(msk->pm.status, 1u << PM_ST_ADD_ADDR_RECEIVED);
	msk->pm.status = 0;

	// A non-zero id while addresses are no longer accepted: only echoed.
	msk->pm.accept_addr = false;
	// The same address was dropped earlier because another was waiting. Now status is clear, so
	// the closed accept_addr is what decides.
	mptcp_pm_add_addr_received(ssk, &other);
	EXPECT_EQ(msk->pm.status, 1u << PM_ST_ADD_ADDR_SEND_ACK);
}

TEST_F(pm_core, removals_are_queued_for_the_worker_once)
{
	struct mptcp_sock *msk = conn();
	struct mptcp_rm_list rm = {{4, 5}, 2};
	mptcp_pm_rm_addr_received(msk, &rm);
	EXPECT_EQ(msk->pm.status, 1u << PM_ST_RM_ADDR_RECEIVED);
	EXPECT_EQ(msk->pm.rm_list_rx.nr, 2);
	EXPECT_EQ(msk->pm.rm_list_rx.ids[1], 5);
	unsigned long drop = count(MPTCP_CNT_RmAddrDrop);
	struct mptcp_rm_list again = {{6}, 1};
	mptcp_pm_rm_addr_received(msk, &again);
	// The refused list has a single id, so this does not show whether drops are counted per list
	// or per id.
	EXPECT_EQ(count(MPTCP_CNT_RmAddrDrop), drop + 1);
	EXPECT_EQ(msk->pm.rm_list_rx.ids[0], 4) << "the pending list stays";
}

TEST_F(pm_core, local_ids_of_the_initial_address_and_of_the_user_space_manager)
{
	struct mptcp_sock *msk = conn();
	struct sock *ssk = subflow(msk);
	((struct sock *)msk)->skc_rcv_saddr = pm_ip4(10, 0, 0, 9);
	ssk->skc_rcv_saddr = pm_ip4(10, 0, 0, 9);
	// The connection's address matches but this port is arbitrary, which shows that the port plays
	// no part in recognising id 0.
	inet_sk(ssk)->inet_sport = htons(7);
	EXPECT_EQ(mptcp_pm_get_local_id(msk, ssk), 0) << "the initial address, whatever the port";
	// No endpoint was configured for this address, so the lookup has to create one and gives it
	// the first free id, 1.
	ssk->skc_rcv_saddr = pm_ip4(10, 0, 0, 8);
	EXPECT_EQ(mptcp_pm_get_local_id(msk, ssk), 1) << "an implicit endpoint";
	// The user-space manager answers from the connection's own list, once per address.
	msk->pm.pm_type = PM_TYPE_USERSPACE;
	EXPECT_EQ(mptcp_pm_get_local_id(msk, ssk), 1);
	EXPECT_EQ(mptcp_pm_get_local_id(msk, ssk), 1);
	// Two lookups of one address leave the count at 1: the second found the entry the first had
	// added.
	EXPECT_EQ(msk->pm.local_addr_used, 1);
	EXPECT_FALSE(mptcp_pm_is_backup(msk, ssk));
}

TEST_F(pm_core, mp_prio_sets_the_backup_mark_both_ways)
{
	struct mptcp_sock *msk = conn();
	struct sock *ssk = subflow(msk);
	mptcp_pm_mp_prio_received(ssk, 1);
	EXPECT_EQ(mptcp_subflow_ctx(ssk)->backup, 1u);
	mptcp_pm_mp_prio_received(ssk, 0);
	EXPECT_EQ(mptcp_subflow_ctx(ssk)->backup, 0u);
}

TEST_F(pm_core, stale_count_saturates_and_progress_clears_it)
{
	struct mptcp_sock *msk = conn();
	struct sock *ssk = subflow(msk);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
	// The timestamp stays at 100 through all the checks up to the saturation test, which is what
	// makes each of them count as no progress.
	tcp_sk(ssk)->rcv_tstamp = 100;
	mptcp_pm_subflow_chk_stale(msk, ssk);
	EXPECT_EQ(ctx->stale_count, 1);
	for (int i = 0; i < 300; i++)
		mptcp_pm_subflow_chk_stale(msk, ssk);
	// 1 + 300 checks would be 301, which an 8-bit counter would wrap to 45; it has to stop at 255
	// instead.
	EXPECT_EQ(ctx->stale_count, 255);
	EXPECT_FALSE(ctx->stale) << "the only subflow is never marked";
	// Set by hand, since the checks never mark a lone subflow, so that the moved timestamp has a
	// mark to clear.
	ctx->stale = 1;
	tcp_sk(ssk)->rcv_tstamp = 101;
	mptcp_pm_subflow_chk_stale(msk, ssk);
	EXPECT_EQ(ctx->stale_count, 0);
	EXPECT_FALSE(ctx->stale);
}

TEST_F(pm_core, addresses_compare_across_mapped_forms)
{
	struct mptcp_addr_info v4 = pm_addr4(pm_ip4(10, 0, 0, 1), 0, 80), mapped = {};
	// Builds ::ffff:10.0.0.1. The first two words stay zero from the initialiser, and pm_ip4()
	// already yields network order, so only the prefix needs htonl().
	mapped.family = AF_INET6;
	((u32 *)&mapped.addr6)[2] = htonl(0x0000ffff);
	((u32 *)&mapped.addr6)[3] = pm_ip4(10, 0, 0, 1);
	mapped.port = htons(80);
	EXPECT_TRUE(mptcp_addresses_equal(&v4, &mapped, true));
	// Tried both ways round because either argument may be the mapped one.
	EXPECT_TRUE(mptcp_addresses_equal(&mapped, &v4, true));
	mapped.port = htons(81);
	EXPECT_FALSE(mptcp_addresses_equal(&v4, &mapped, true));
	EXPECT_TRUE(mptcp_addresses_equal(&v4, &mapped, false));
	((u32 *)&mapped.addr6)[2] = 0;
	// The ports still differ, but the last argument leaves them out, so the missing ffff prefix
	// alone causes the mismatch.
	EXPECT_FALSE(mptcp_addresses_equal(&v4, &mapped, false)) << "not the mapped prefix";
	EXPECT_FALSE(mptcp_addresses_equal(&mapped, &v4, false)) << "not the mapped prefix";

	// Families of a pair against the connection's family.
	struct mptcp_sock *msk = conn();
	struct mptcp_addr_info v6 = pm_addr6(1);
	EXPECT_TRUE(mptcp_pm_addr_families_match((struct sock *)msk, &v4, &v4));
	EXPECT_FALSE(mptcp_pm_addr_families_match((struct sock *)msk, &v4, &v6));
	EXPECT_FALSE(mptcp_pm_addr_families_match((struct sock *)msk, &v6, &v4));

	// An IPv6 socket's own and peer addresses; IPv4 pairs only match when it is not IPv6-only.
	// (A TCP socket with the family switched: only the common part is read.)
	struct sock *sk6 = ktcp_sock();
	ASSERT_NE(sk6, nullptr);
	sk6->skc_family = AF_INET6;
	sk6->skc_v6_rcv_saddr = pm_addr6(1).addr6;
	sk6->skc_v6_daddr = pm_addr6(2).addr6;
	sk6->skc_dport = htons(443);
	struct mptcp_addr_info loc = {}, rem = {};
	mptcp_local_address(sk6, &loc);
	mptcp_remote_address(sk6, &rem);
	struct mptcp_addr_info want_loc = pm_addr6(1), want_rem = pm_addr6(2, 0, 443);
	// The local port was not set on this socket, so only the address is compared; the remote side
	// includes port 443.
	EXPECT_TRUE(mptcp_addresses_equal(&loc, &want_loc, false));
	EXPECT_TRUE(mptcp_addresses_equal(&rem, &want_rem, true));
	EXPECT_TRUE(mptcp_pm_addr_families_match(sk6, &v4, &v4));
	EXPECT_TRUE(mptcp_pm_addr_families_match(sk6, &v6, &v6));
	EXPECT_FALSE(mptcp_pm_addr_families_match(sk6, &v4, &v6));
	sk6->skc_ipv6only = 1;
	EXPECT_FALSE(mptcp_pm_addr_families_match(sk6, &v4, &v4));
	EXPECT_TRUE(mptcp_pm_addr_families_match(sk6, &v6, &v6));
	// The socket was created as IPv4, so its family is switched back before it is released.
	sk6->skc_family = AF_INET;
	sk_free(sk6);
}

} // namespace
