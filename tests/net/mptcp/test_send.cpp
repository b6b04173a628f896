// The connection's send side: fragments filled by writes, the segment
// builder's mappings and the connection window, the default choice of a
// subflow with its pacing average, the push loop's end on a closing
// subflow, and the DATA_ACK trimming the queue.
#include "conn_fixture.h"
#include "support/kwarn.h"
#include <zelvo/mm.h>
#include <uapi/errno.h>

namespace {

// Drives the MPTCP send path step by step on a fixture connection. A write copies bytes into
// fragments on the retransmit queue, a push maps them onto a subflow's TCP segments, and a
// DATA_ACK trims them from the head. The helpers expose these stages separately, and tests often
// set the sequence fields by hand to stand for a stage they skip. Those fields must agree with
// each other: snd_una, snd_nxt and write_seq start at ISN, and first_pending names the first
// fragment not fully handed out. Tests that change global limits or leave odd socket state put
// them back before the fixture is torn down.
struct mptcp_send : mptcp_conn_fixture {
	// Sends len bytes through the socket's own sendmsg and returns the count or a negative errno.
	// The vector claims len bytes of a 4096-byte buffer, so len must not exceed that. The default
	// flags neither block nor raise a signal.
	int write(size_t len, int flags = MSG_DONTWAIT | MSG_NOSIGNAL)
	{
		static char buf[4096];
		struct msghdr msg = {};
		struct kvec v = {buf, len};
		memset(buf, 's', sizeof(buf));
		iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &v, 1, len);
		msg.msg_flags = (unsigned int)flags;
		return sk->skc_prot->sendmsg(sk, &msg, len);
	}
	// Takes a snapshot of the queue, sent and unsent fragments alike. The pointers go stale once
	// an acknowledgement frees a fragment, so tests call it again after a change.
	std::vector<struct mptcp_data_frag *> frags()
	{
		std::vector<struct mptcp_data_frag *> out;
		struct mptcp_data_frag *d;
		list_for_each_entry (d, &msk->rtx_queue, list)
			out.push_back(d);
		return out;
	}
	// One push of bytes [sent, limit) of dfrag on ssk.
	int frag(struct sock *ssk, struct mptcp_data_frag *dfrag, u16 sent, u16 limit)
	{
		struct mptcp_sendmsg_info info = {};
		info.sent = sent;
		info.limit = limit;
		return mptcp_sendmsg_frag(sk, ssk, dfrag, &info);
	}
};

TEST_F(mptcp_send, writes_extend_a_pending_fragment_and_start_one_after_all_was_handed_out)
{
	// No subflow: everything stays pending.
	EXPECT_EQ(write(100), 100);
	EXPECT_EQ(write(50), 50);
	auto f = frags();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0]->data_len, 150);
	EXPECT_EQ(f[0]->data_seq, ISN);
	EXPECT_EQ(msk->first_pending, f[0]);
	EXPECT_EQ(msk->write_seq, ISN + 150);

	// Plays a complete push by hand: the fragment is fully handed out, nothing is pending and
	// snd_nxt has caught up. The next write must then start a new fragment instead of growing this
	// one.
	f[0]->already_sent = 150;
	msk->first_pending = nullptr;
	msk->snd_nxt = msk->write_seq;
	EXPECT_EQ(write(10), 10);
	f = frags();
	ASSERT_EQ(f.size(), 2u);
	EXPECT_EQ(f[1]->data_seq, ISN + 150);
	EXPECT_EQ(msk->first_pending, f[1]);
	// The record sits in the page right after the earlier data. Those 150 bytes end two past a
	// multiple of 4, so padding is needed before the second record.
	EXPECT_EQ((uintptr_t)f[1] % 4, 0u) << "records are 4-byte aligned";
	EXPECT_EQ(f[1]->offset, (u16)((char *)f[1] - (char *)page_address(f[1]->page) + sizeof(struct mptcp_data_frag)));
	// Both the data, 150 + 10 bytes, and each fragment's overhead are charged to the socket.
	EXPECT_EQ(sk->sk_wmem_queued, 160 + f[0]->overhead + f[1]->overhead);
}

TEST_F(mptcp_send, a_data_ack_trims_the_head_by_exactly_its_bytes)
{
	ASSERT_EQ(write(150), 150);
	auto f = frags();
	ASSERT_EQ(f.size(), 1u);
	f[0]->already_sent = 150;
	msk->first_pending = nullptr;
	msk->snd_nxt = msk->write_seq;
	int queued = sk->sk_wmem_queued;
	u16 offset = f[0]->offset;

	// Acknowledges 30 of 150 bytes. The start and the page offset move up by 30, while both the
	// length and the sent count drop to 120. The overhead stays charged as long as the fragment
	// lives.
	msk->snd_una = ISN + 30;
	__mptcp_clean_una(sk);
	ASSERT_EQ(frags().size(), 1u);
	EXPECT_EQ(f[0]->data_seq, ISN + 30);
	EXPECT_EQ(f[0]->data_len, 120);
	EXPECT_EQ(f[0]->already_sent, 120);
	EXPECT_EQ(f[0]->offset, offset + 30);
	EXPECT_EQ(sk->sk_wmem_queued, queued - 30);
	EXPECT_TRUE(mptcp_rtx_timer_pending(sk)) << "data still unacknowledged";

	// Read before the next trim, because the record is freed together with its fragment.
	u16 overhead = f[0]->overhead;
	msk->snd_una = ISN + 150;
	__mptcp_clean_una(sk);
	EXPECT_TRUE(frags().empty());
	EXPECT_EQ(sk->sk_wmem_queued, queued - 150 - overhead);
	EXPECT_FALSE(mptcp_rtx_timer_pending(sk)) << "all acknowledged";
	EXPECT_EQ(msk->timer_ival, 0u);
	EXPECT_EQ(sk->sk_forward_alloc, 0) << "the one page charged goes back once all of it is free";
}

TEST_F(mptcp_send, a_write_after_an_error_or_shutdown_fails)
{
	sk->sk_shutdown = SK_SEND_SHUTDOWN;
	EXPECT_EQ(write(10), -EPIPE);
	sk->sk_shutdown = 0;
	// A pending socket error is returned negated by the write.
	sk->sk_err = ECONNRESET;
	EXPECT_EQ(write(10), -ECONNRESET);
	sk->sk_err = 0;
	EXPECT_TRUE(frags().empty());
	EXPECT_EQ(msk->write_seq, ISN);
}

TEST_F(mptcp_send, bytes_appended_to_an_unsent_segment_extend_its_mapping)
{
	ASSERT_EQ(write(200), 200);
	struct sock *ssk = subflow(true);
	auto f = frags();
	EXPECT_EQ(frag(ssk, f[0], 0, 100), 100);
	// The second piece continues the first in both sequence and page, so the tail segment grows:
	// one segment, one page reference, and a mapping of 100 + 100 bytes. The subflow's relative
	// sequence moves from 1 to 201.
	EXPECT_EQ(frag(ssk, f[0], 100, 200), 100);
	ASSERT_EQ(skb_queue_len(&ssk->sk_write_queue), 1u);
	struct sk_buff *skb = skb_peek(&ssk->sk_write_queue);
	struct mptcp_map_ext *ext = mptcp_get_ext(skb);
	ASSERT_NE(ext, nullptr);
	EXPECT_EQ(ext->data_seq, ISN);
	EXPECT_EQ(ext->data_len, 200);
	EXPECT_EQ(ext->subflow_seq, 1u);
	EXPECT_TRUE(ext->use_map && ext->dsn64);
	EXPECT_EQ(skb->len, 200u);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1) << "one page reference grown";
	EXPECT_EQ(skb_shinfo(skb)->frags[0].len, 200u);
	EXPECT_EQ(mptcp_subflow_ctx(ssk)->rel_write_seq, 201u);
}

TEST_F(mptcp_send, no_send_memory_is_enomem_and_adds_nothing)
{
	ASSERT_EQ(write(200), 200);
	struct sock *ssk = subflow(true);
	auto f = frags();
	// TCP's memory over its hard limit, the socket past its guaranteed minimum.
	long saved[3];
	memcpy(saved, sysctl_tcp_mem, sizeof(saved));
	int queued = ssk->sk_wmem_queued, fwd = ssk->sk_forward_alloc;
	// Makes every new charge fail: limits of -1 are exceeded by any usage, the queue already
	// stands at the guaranteed minimum, and no prepaid memory is left. The real values are saved
	// first for feed to restore.
	auto starve = [&] {
		sysctl_tcp_mem[0] = sysctl_tcp_mem[1] = sysctl_tcp_mem[2] = -1;
		ssk->sk_userlocks |= SK_USERLOCK_SNDBUF;
		queued = ssk->sk_wmem_queued;
		fwd = ssk->sk_forward_alloc;
		ssk->sk_wmem_queued = init_net.ipv4.sysctl_tcp_wmem[0];
		ssk->sk_forward_alloc = 0;
	};
	// Undoes starve. It has to run before the socket is used normally or freed, or the memory
	// accounting would not match what is really queued.
	auto feed = [&] {
		memcpy(sysctl_tcp_mem, saved, sizeof(saved));
		ssk->sk_wmem_queued = queued;
		ssk->sk_forward_alloc = fwd;
		ssk->sk_userlocks = 0;
	};
	starve();
	EXPECT_EQ(frag(ssk, f[0], 0, 100), -ENOMEM) << "no segment";
	EXPECT_TRUE(skb_queue_empty(&ssk->sk_write_queue));
	feed();

	ASSERT_EQ(frag(ssk, f[0], 0, 100), 100);
	struct sk_buff *skb = skb_peek(&ssk->sk_write_queue);
	// This time a tail segment exists, so the failure comes while charging the added bytes. The
	// segment and its mapping must both stay at 100, or the mapping would cover bytes that are not
	// there.
	starve();
	EXPECT_EQ(frag(ssk, f[0], 100, 200), -ENOMEM) << "no memory for the bytes";
	EXPECT_EQ(skb->len, 100u);
	EXPECT_EQ(mptcp_get_ext(skb)->data_len, 100);
	EXPECT_EQ(skb_queue_len(&ssk->sk_write_queue), 1u);
	feed();
}

TEST_F(mptcp_send, the_connection_window_bounds_what_a_subflow_takes)
{
	ASSERT_EQ(write(200), 200);
	struct sock *ssk = subflow(true);
	auto f = frags();
	msk->wnd_end = ISN;
	EXPECT_EQ(frag(ssk, f[0], 0, 200), 0) << "closed window";
	EXPECT_TRUE(skb_queue_empty(&ssk->sk_write_queue)) << "the empty segment is gone";

	unsigned long shared = count(MPTCP_CNT_SndWndShared);
	tcp_sk(ssk)->snd_wnd = 1;
	// The window ends 7 bytes past the start, so 7 of the 200 requested bytes go. The subflow's
	// own window of 1 is raised to 7, and the counter records it.
	msk->wnd_end = ISN + 7;
	EXPECT_EQ(frag(ssk, f[0], 0, 200), 7);
	EXPECT_EQ(tcp_sk(ssk)->snd_wnd, 7u) << "the subflow may send what the connection may";
	EXPECT_EQ(count(MPTCP_CNT_SndWndShared), shared + 1);

	// A fallen-back connection has only TCP's window.
	set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	// The connection window still ends at ISN + 7, yet the remaining 200 - 7 = 193 bytes are taken
	// because it no longer counts.
	EXPECT_EQ(frag(ssk, f[0], 7, 200), 193);
}

TEST_F(mptcp_send, only_established_and_close_wait_subflows_take_data)
{
	ASSERT_EQ(write(10), 10);
	struct sock *ssk = subflow(true);
	auto f = frags();
	struct {
		int state;
		int want;
	} cases[] = {
		{SK_ST_FIN_WAIT1, -EAGAIN}, {SK_ST_SYN_SENT, -EAGAIN}, {SK_ST_CLOSE, -EAGAIN},
		{SK_ST_CLOSE_WAIT, 10},
	};
	// The refused states come first and leave the fragment untouched, so the last case can still
	// send the same ten bytes.
	for (auto &c : cases) {
		ssk->skc_state = (u8)c.state;
		EXPECT_EQ(frag(ssk, f[0], 0, 10), c.want) << c.state;
	}
}

TEST_F(mptcp_send, the_default_choice_prefers_active_non_backup_subflows)
{
	struct sock *backup = subflow(true, true);
	struct sock *plain = subflow();
	plain->sk_wmem_queued = 5000; // a longer linger than the backup's
	// The backup would drain sooner, but it is considered only when no other subflow can send, as
	// the next steps show.
	EXPECT_EQ(mptcp_subflow_get_send(msk), plain);
	EXPECT_EQ(msk->timer_ival, 20u) << "no TCP timer pending";
	plain->skc_state = SK_ST_FIN_WAIT1;
	EXPECT_EQ(mptcp_subflow_get_send(msk), backup);
	backup->skc_state = SK_ST_CLOSE;
	EXPECT_EQ(mptcp_subflow_get_send(msk), nullptr);
	backup->skc_state = SK_ST_ESTABLISHED;
	// A full send buffer rules out even the only active subflow.
	backup->sk_wmem_queued = backup->sk_sndbuf;
	EXPECT_EQ(mptcp_subflow_get_send(msk), nullptr) << "no send memory";
	plain->sk_wmem_queued = 0;
	backup->sk_wmem_queued = 0;
	plain->skc_state = SK_ST_ESTABLISHED;
	// Among equal lingers the first listed keeps the pick.
	struct sock *second = subflow();
	// Both were given empty queues, and plain was listed before second.
	EXPECT_EQ(mptcp_subflow_get_send(msk), plain);
	second->skc_state = SK_ST_CLOSE;
}

TEST_F(mptcp_send, the_burst_updates_the_pacing_average_only_when_positive)
{
	struct sock *ssk = subflow(true);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
	ssk->sk_wmem_queued = 100;
	// The new average weights the old rate of 500 by the 100 queued bytes and the rate of 1000000
	// by the burst. For a window of 100 that is (50000 + 100000000) / 200 = 500250. The burst is
	// the open window capped at 65428, so the last two cases agree.
	struct {
		s64 wnd;
		unsigned long avg;
		int burst;
	} cases[] = {
		{-10, 500, 77}, // window end behind snd_nxt: no division, nothing changes
		{0, 500, 77},
		{100, (500 * 100 + 1000000ul * 100) / 200, 100},
		{65428, (500 * 100 + 1000000ull * 65428) / 65528, 65428},
		{65429, (500 * 100 + 1000000ull * 65428) / 65528, 65428},
	};
	for (auto &c : cases) {
		// The pick writes both the average and the burst, so each round starts again from known
		// values. A burst still at 77 shows that nothing was updated.
		ctx->avg_pacing_rate = 500;
		msk->snd_burst = 77;
		msk->snd_nxt = ISN + 100;
		msk->wnd_end = msk->snd_nxt + c.wnd;
		EXPECT_EQ(mptcp_subflow_get_send(msk), ssk) << c.wnd;
		EXPECT_EQ(ctx->avg_pacing_rate, c.avg) << c.wnd;
		EXPECT_EQ(msk->snd_burst, c.burst) << c.wnd;
	}
	ssk->sk_wmem_queued = 0;
	msk->snd_nxt = ISN;
}

TEST_F(mptcp_send, a_deferred_connect_without_a_first_subflow_is_einval)
{
	mptcp_set_state(sk, SK_ST_CLOSE);
	// A closed socket with a deferred connect has to connect during the write. There is no first
	// subflow to do it with, so the write fails and queues nothing.
	inet_set_bit(INET_FLAGS_DEFER_CONNECT, sk);
	EXPECT_EQ(write(10), -EINVAL);
	EXPECT_EQ(msk->first, nullptr);
	EXPECT_TRUE(frags().empty());
	inet_clear_bit(INET_FLAGS_DEFER_CONNECT, sk);
}

TEST_F(mptcp_send, a_fast_open_send_that_cannot_start_disconnects_the_socket)
{
	mptcp_set_state(sk, SK_ST_CLOSE);
	int saved = init_net.ipv4.sysctl_tcp_fastopen;
	// With fast open switched off the connect attempt fails with -EOPNOTSUPP, which leads into the
	// cleanup path checked below.
	init_net.ipv4.sysctl_tcp_fastopen = 0;
	int disconnects = sk->sk_disconnects;
	// Starts from a different state, so that the return to SS_UNCONNECTED is visible.
	s->state = SS_CONNECTING;
	// Blocking: only a handshake in progress would wait for the connect.
	EXPECT_EQ(write(10, MSG_FASTOPEN | MSG_NOSIGNAL), -EOPNOTSUPP);
	EXPECT_NE(msk->first, nullptr) << "the first subflow was made for it";
	EXPECT_EQ(sk->sk_disconnects, disconnects + 1);
	EXPECT_EQ(s->state, SS_UNCONNECTED);
	EXPECT_FALSE(inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk));
	EXPECT_FALSE(msk->fastopening);
	EXPECT_TRUE(frags().empty());
	init_net.ipv4.sysctl_tcp_fastopen = saved;
}

int g_picks;
// Marks every subflow for the first three calls and fails on the fourth. A count of 4 therefore
// means that the push loop did not stop by itself.
int mark_all(struct mptcp_sock *m, struct mptcp_sched_data *data)
{
	struct mptcp_subflow_context *subflow;
	(void)data;
	// Gives up after a few rounds, so a loop that should have stopped shows as extra picks.
	if (++g_picks > 3)
		return -EINVAL;
	list_for_each_entry (subflow, &m->conn_list, node)
		mptcp_subflow_mark_scheduled(subflow, true);
	return 0;
}

TEST_F(mptcp_send, a_closing_subflow_gets_no_data_and_ends_the_push)
{
	static struct mptcp_scheduler sched;
	sched.get_subflow = mark_all;
	strscpy(sched.name, "test_mark_all", sizeof(sched.name));
	if (!mptcp_sched_lookup(sched.name))
		ASSERT_EQ(mptcp_sched_register(&sched), 0);
	// The connection already has a scheduler from the fixture, which is released before this one
	// is attached.
	mptcp_sched_detach(msk);
	ASSERT_EQ(mptcp_sched_attach(msk, &sched), 0);

	ASSERT_EQ(write(4000), 4000);
	// The page fragment no longer continues the tail: the next write starts a fragment.
	sk->sk_frag.offset = (u16)(sk->sk_frag.offset + 4);
	ASSERT_EQ(write(4000), 4000);
	ASSERT_EQ(frags().size(), 2u);
	struct sock *ssk = subflow(true);
	// Nothing goes: a closing subflow's -EAGAIN and a closed window end the loop; another
	// subflow's -EAGAIN keeps it going until the scheduler gives up.
	struct {
		int state;
		u64 wnd;
		int picks;
	} cases[] = {
		{SK_ST_FIN_WAIT1, 1 << 20, 1}, {SK_ST_FIN_WAIT2, 1 << 20, 1}, {SK_ST_CLOSE, 1 << 20, 1},
		{SK_ST_SYN_SENT, 1 << 20, 4},  {SK_ST_ESTABLISHED, 0, 1},
	};
	for (auto &c : cases) {
		ssk->skc_state = (u8)c.state;
		// A window of 1 << 20 is far above the 8000 queued bytes, so in those cases only the
		// subflow's state can stop the push. The established case has a closed window instead.
		msk->wnd_end = ISN + c.wnd;
		g_picks = 0;
		__mptcp_push_pending(sk, 0);
		EXPECT_EQ(g_picks, c.picks) << c.state;
		EXPECT_TRUE(skb_queue_empty(&ssk->sk_write_queue)) << c.state;
		EXPECT_EQ(msk->snd_nxt, ISN);
	}
	// The softirq push on a subflow that cannot send asks the scheduler nothing more.
	g_picks = 0;
	// The subflow is still established with the closed window of the last case. Passing true tells
	// the push that this subflow is already chosen, so the scheduler is not asked; with false it
	// is asked once.
	__mptcp_subflow_push_pending(sk, ssk, true);
	EXPECT_EQ(g_picks, 0);
	g_picks = 0;
	__mptcp_subflow_push_pending(sk, ssk, false);
	EXPECT_EQ(g_picks, 1) << "nothing sent on the chosen subflow ends the push";

	// Each round ends with the fragment that used up the burst: two fragments, two rounds.
	ssk->skc_state = SK_ST_ESTABLISHED;
	msk->wnd_end = ISN + (1 << 20);
	g_picks = 0;
	__mptcp_push_pending(sk, 0);
	EXPECT_EQ(g_picks, 2);
	// All 4000 + 4000 bytes went out, so snd_nxt and the byte count both advance by 8000 and
	// nothing is pending.
	EXPECT_EQ(msk->snd_nxt, ISN + 8000);
	EXPECT_EQ(msk->bytes_sent, 8000u);
	EXPECT_EQ(msk->first_pending, nullptr);
	EXPECT_FALSE(ktcp_captured().pkts.empty()) << "the subflow pushed its segments";
	mptcp_sched_detach(msk);
}

TEST_F(mptcp_send, a_push_that_sends_all_but_a_pending_data_fin_schedules_the_worker)
{
	ASSERT_EQ(write(100), 100);
	struct sock *ssk = subflow(true);
	msk->snd_data_fin_enable = true;
	// With 100 data bytes, write_seq now stands at ISN + 101. Once all data is out, snd_nxt is at
	// ISN + 100, exactly one short, and that remaining number belongs to the DATA_FIN.
	msk->write_seq++; // the DATA_FIN's own sequence number
	// Only half may go: data is left, the DATA_FIN waits for it.
	msk->wnd_end = ISN + 50;
	__mptcp_subflow_push_pending(sk, ssk, true);
	EXPECT_EQ(msk->snd_nxt, ISN + 50);
	EXPECT_FALSE(work_pending(&msk->work));
	msk->wnd_end = ISN + 1000000;
	__mptcp_subflow_push_pending(sk, ssk, true);
	EXPECT_EQ(msk->snd_nxt, ISN + 100);
	EXPECT_TRUE(work_pending(&msk->work)) << "all data out: the DATA_FIN can go";
	// The queued work refers to this connection, so it is cancelled before the fixture goes away.
	mptcp_cancel_work(sk);
	msk->snd_data_fin_enable = false;
	msk->write_seq--;
}

TEST_F(mptcp_send, a_tail_segment_takes_another_page_piece_only_below_the_fragment_limit)
{
	int saved = sysctl_max_skb_frags;
	// With a limit of 1 the second piece needs a segment of its own, giving two segments. With a
	// limit of 2 it joins the tail as a second page reference.
	for (int max : {1, 2}) {
		sysctl_max_skb_frags = max;
		ASSERT_EQ(write(200), 200);
		// The page fragment no longer continues the tail: the next write is another piece of it.
		sk->sk_frag.offset = (u16)(sk->sk_frag.offset + 4);
		ASSERT_EQ(write(200), 200);
		struct sock *ssk = subflow(true);
		auto f = frags();
		ASSERT_EQ(f.size(), 2u);
		EXPECT_EQ(frag(ssk, f[0], 0, 200), 200);
		EXPECT_EQ(frag(ssk, f[1], 0, 200), 200);
		EXPECT_EQ(skb_queue_len(&ssk->sk_write_queue), max == 1 ? 2u : 1u) << max;
		if (max == 2)
			EXPECT_EQ(skb_shinfo(skb_peek(&ssk->sk_write_queue))->nr_frags, 2);
		// Start the next round from an empty connection.
		TearDown();
		// The last round also ends with a fresh connection, which the regular teardown then takes
		// down.
		SetUp();
	}
	sysctl_max_skb_frags = saved;
}

TEST_F(mptcp_send, an_ack_past_what_the_head_handed_out_trims_it_only_in_recovery)
{
	// The round outside recovery is expected to warn, because the acknowledgement covers bytes the
	// head never handed out.
	ktest_expect_warning("net/mptcp/send.cpp:");
	for (bool recovery : {false, true}) {
		ASSERT_EQ(write(100), 100);
		auto f = frags();
		ASSERT_EQ(f.size(), 1u);
		// Only 40 bytes count as handed out, yet 60 are acknowledged. In recovery the head is
		// trimmed to 100 - 60 = 40 bytes and the sent count stops at 0 instead of going to -20.
		// Otherwise the fragment stays as it was.
		f[0]->already_sent = 40;
		msk->snd_nxt = ISN + 100;
		msk->recovery = recovery;
		msk->recovery_snd_nxt = ISN + 100;
		msk->snd_una = ISN + 60;
		__mptcp_clean_una(sk);
		EXPECT_EQ(f[0]->data_seq, recovery ? ISN + 60 : ISN) << recovery;
		EXPECT_EQ(f[0]->data_len, recovery ? 40 : 100) << recovery;
		EXPECT_EQ(f[0]->already_sent, recovery ? 0 : 40) << recovery;
		// Back to an empty queue for the next round.
		msk->recovery = true;
		// Acknowledging everything written frees the fragment whatever its sent count, since
		// recovery is switched on for this call.
		msk->snd_una = msk->snd_nxt = msk->write_seq;
		__mptcp_clean_una(sk);
		ASSERT_TRUE(frags().empty());
		msk->first_pending = nullptr;
		msk->recovery = false;
		msk->write_seq = msk->snd_nxt = msk->snd_una = ISN;
	}
}

TEST_F(mptcp_send, all_acknowledged_stops_only_a_running_timer_and_not_for_a_data_fin)
{
	struct {
		bool pending, data_fin, still_pending;
		unsigned long ival;
	} cases[] = {
		{false, false, false, 20},
		{true, false, false, 0},
		{true, true, true, 20},
	};
	// Stopping the timer also zeroes the interval. An interval still at 20 thus shows that no stop
	// took place, either because the timer was not running or because a DATA_FIN still needs it.
	for (auto &c : cases) {
		msk->timer_ival = 20;
		msk->snd_data_fin_enable = c.data_fin;
		if (c.pending)
			mptcp_reset_rtx_timer(sk);
		__mptcp_clean_una(sk);
		EXPECT_EQ(mptcp_rtx_timer_pending(sk), c.still_pending) << c.pending << c.data_fin;
		EXPECT_EQ(msk->timer_ival, c.ival) << c.pending << c.data_fin;
		mptcp_stop_rtx_timer(sk);
	}
	msk->snd_data_fin_enable = false;
	// All that was sent is acknowledged but more is queued: the timer runs.
	msk->write_seq = ISN + 100;
	__mptcp_clean_una(sk);
	EXPECT_TRUE(mptcp_rtx_timer_pending(sk));
	msk->write_seq = ISN;
}

TEST_F(mptcp_send, a_push_outside_the_fragment_adds_nothing)
{
	ktest_expect_warning("net/mptcp/send.cpp:");
	struct sock *ssk = subflow(true);
	ASSERT_EQ(write(100), 100);
	struct mptcp_data_frag *d = frags()[0];
	// One range ends before it starts, and the next ends one byte past the 100-byte fragment. Both
	// are refused with a warning, and no segment is left behind.
	EXPECT_EQ(frag(ssk, d, 10, 5), 0);
	EXPECT_EQ(frag(ssk, d, 0, 101), 0);
	EXPECT_TRUE(skb_queue_empty(&ssk->sk_write_queue));
	EXPECT_EQ(frag(ssk, d, 0, 100), 100) << "the whole fragment fits";
}

TEST_F(mptcp_send, without_a_tcp_timer_pending_the_interval_is_the_minimum)
{
	subflow(true);
	// Cleared first, so the 20 must come from the call itself.
	msk->timer_ival = 0;
	mptcp_set_timeout(sk);
	EXPECT_EQ(msk->timer_ival, 20u);
}

} // namespace
