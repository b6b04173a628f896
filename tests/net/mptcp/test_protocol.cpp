// The MPTCP connection socket: creation with the namespace's settings,
// state accounting, the readable and out-queue ioctls, poll, the port
// rule, and the "mptcp" upper-layer protocol's refusal of user sockets.
#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include "support/klog.h"
#include "support/kboot.h"
#include "../../../net/mptcp/protocol.h"
#include "support/kwarn.h"
#include <net/tcp_ulp.h>
#include <zelvo/net.h>
#include <zelvo/bug.h>
#include <zelvo/slab.h>
#include <zelvo/fault_inject.h>
#include <uapi/poll.h>
#include <uapi/ioctls.h>
#include <uapi/termbits.h>
#include <uapi/sockios.h>

namespace {

// Drives MPTCP connection sockets and their TCP subflows by calling the protocol's handlers
// directly and then reading the sockets' fields. Tests take connection sockets from make(), which
// records them so that TearDown releases them. Where a subflow is needed, a test either gives a
// kernel TCP socket the "mptcp" upper layer or hooks a context from its own stack into a bare test
// sock, and then unhooks it before freeing that sock. The namespace init_net is shared by the
// tests, so one that swaps a setting or the counters puts the old value back.
struct mptcp_protocol : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	// Sockets still owned by the test. A test that releases one itself must also clear this list,
	// or TearDown would release it a second time.
	std::vector<struct socket *> socks;
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
	}
	// Returns null when creation fails, and only sockets that were really made are recorded for
	// release. If given, err is written on success too, with 0, so one variable can serve several
	// calls.
	struct socket *make(int family = AF_INET, int *err = nullptr, bool kern = false)
	{
		struct socket *s = nullptr;
		int rc = __sock_create(&init_net, family, SOCK_STREAM, IPPROTO_MPTCP, &s, kern);
		if (err)
			*err = rc;
		if (rc)
			return nullptr;
		socks.push_back(s);
		return s;
	}
};

u8 *enabled_byte()
{
	// The namespace's own record, as the sysctl writes it.
	return (u8 *)&((struct mptcp_net_settings *)net_generic_ptr(&init_net, *mptcp_net_settings_ops.id))->enabled;
}

TEST_F(mptcp_protocol, a_disabled_namespace_refuses_the_socket)
{
	*enabled_byte() = 0;
	int err = 0;
	EXPECT_EQ(make(AF_INET, &err), nullptr);
	EXPECT_EQ(err, -ENOPROTOOPT);
	*enabled_byte() = 1;
	// Creating a socket again after the byte is restored shows that the refusal came from the
	// setting alone and left nothing behind.
	ASSERT_NE(make(AF_INET, &err), nullptr) << err;
}

TEST_F(mptcp_protocol, no_memory_for_the_counters_fails_the_socket)
{
	struct socket *s = make();
	ASSERT_NE(s, nullptr);
	// With the counters taken away, the next init has to allocate them again. The socket is made
	// before this point, so its own allocations cannot use up the injected failure.
	unsigned long *saved = init_net.ipv4.mib.mptcp_statistics;
	init_net.ipv4.mib.mptcp_statistics = nullptr;
	int before = atomic_read(&mptcp_sockets_allocated);
	// The counters are the first thing set-up allocates.
	alloc_fault_inject_nth(1);
	// init is called directly on the finished socket, so the failing allocation falls inside
	// set-up and not in the socket layer's creation of the sock.
	EXPECT_EQ(s->sk->skc_prot->init(s->sk), -ENOMEM);
	alloc_fault_inject_reset();
	EXPECT_EQ(init_net.ipv4.mib.mptcp_statistics, nullptr);
	// A failed init must not count the socket, as the count is expected to move only with sockets
	// that exist.
	EXPECT_EQ(atomic_read(&mptcp_sockets_allocated), before);
	init_net.ipv4.mib.mptcp_statistics = saved;
}

TEST_F(mptcp_protocol, a_new_socket_takes_the_namespace_defaults)
{
	unsigned long *saved = init_net.ipv4.mib.mptcp_statistics;
	init_net.ipv4.mib.mptcp_statistics = nullptr;
	int before = atomic_read(&mptcp_sockets_allocated);
	struct socket *s = make();
	ASSERT_NE(s, nullptr);
	EXPECT_NE(init_net.ipv4.mib.mptcp_statistics, nullptr) << "the first socket allocates the counters";
	// These counters were allocated for this test only. They are freed before the saved pointer
	// goes back, since nothing would refer to them afterwards.
	kfree(init_net.ipv4.mib.mptcp_statistics);
	init_net.ipv4.mib.mptcp_statistics = saved;

	struct sock *sk = s->sk;
	struct mptcp_sock *msk = mptcp_sk(sk);
	EXPECT_EQ(sk->sk_protocol, IPPROTO_MPTCP);
	EXPECT_EQ(sk->skc_prot, &mptcp_prot);
	ASSERT_NE(msk->sched, nullptr);
	EXPECT_STREQ(msk->sched->name, "default");
	EXPECT_STREQ(msk->ca_name, init_net.ipv4.tcp_congestion_control->name);
	// The connection keeps just the name of the congestion control, with no ops of its own.
	EXPECT_EQ(inet_csk(sk)->icsk_ca_ops, nullptr);
	EXPECT_EQ(sk->sk_rcvbuf, init_net.ipv4.sysctl_tcp_rmem[1]);
	EXPECT_EQ(sk->sk_sndbuf, init_net.ipv4.sysctl_tcp_wmem[1]);
	EXPECT_EQ(msk->subflow_id, 1u);
	EXPECT_EQ(msk->timer_ival, 20u);
	EXPECT_EQ(msk->scaling_ratio, 128);
	EXPECT_TRUE(msk->allow_subflows && msk->allow_infinite_fallback);
	EXPECT_TRUE(test_bit(SOCK_CUSTOM_SOCKOPT, &s->flags));
	EXPECT_EQ(atomic_read(&mptcp_sockets_allocated), before + 1);
	EXPECT_EQ(inet_csk(sk)->icsk_sync_mss(sk, 1500), 0u) << "no segments of its own";
	sock_release(s);
	// The socket was released by hand to see the count fall, so the list must forget it before
	// TearDown runs.
	socks.clear();
	EXPECT_EQ(atomic_read(&mptcp_sockets_allocated), before);

	// A namespace default that can't be had gives what TCP falls back to.
	const struct tcp_congestion_ops *ca = init_net.ipv4.tcp_congestion_control;
	// The default is missing only while make() runs. It is put back before the assertion, so a
	// failed creation cannot leave the shared namespace without a congestion control.
	init_net.ipv4.tcp_congestion_control = nullptr;
	s = make();
	init_net.ipv4.tcp_congestion_control = ca;
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(mptcp_sk(s->sk)->ca_name, "reno");
	EXPECT_EQ(inet_csk(s->sk)->icsk_ca_ops, nullptr);
}

TEST_F(mptcp_protocol, current_established_counts_entering_and_leaving)
{
	struct socket *s = make();
	ASSERT_NE(s, nullptr);
	struct sock *sk = s->sk;
	// The gauge belongs to the namespace and not to this socket, so the checks compare with a
	// starting value instead of with 0.
	auto estab = [] { return (long)mptcp_counter_read(&init_net, MPTCP_CNT_MPCurrEstab); };
	long base = estab();
	mptcp_set_state(sk, SK_ST_ESTABLISHED);
	EXPECT_EQ(estab(), base + 1);
	// Entering ESTABLISHED a second time is no change of state and must not count twice. The
	// following move to CLOSE_WAIT keeps the socket counted, and LAST_ACK is what takes it out.
	mptcp_set_state(sk, SK_ST_ESTABLISHED);
	EXPECT_EQ(estab(), base + 1);
	mptcp_set_state(sk, SK_ST_CLOSE_WAIT);
	EXPECT_EQ(estab(), base + 1);
	mptcp_set_state(sk, SK_ST_LAST_ACK);
	EXPECT_EQ(estab(), base);
	mptcp_set_state(sk, SK_ST_ESTABLISHED);
	mptcp_set_state(sk, SK_ST_FIN_WAIT1);
	EXPECT_EQ(estab(), base);
	EXPECT_EQ(sk->skc_state, SK_ST_FIN_WAIT1);
	// CLOSE_WAIT keeps a count but does not start one: reached from FIN_WAIT1, which is not
	// counted, it adds nothing.
	mptcp_set_state(sk, SK_ST_CLOSE_WAIT);
	EXPECT_EQ(estab(), base);
	mptcp_set_state(sk, SK_ST_CLOSE);
}

TEST_F(mptcp_protocol, ioctls_follow_the_state)
{
	struct socket *s = make();
	ASSERT_NE(s, nullptr);
	struct sock *sk = s->sk;
	struct mptcp_sock *msk = mptcp_sk(sk);
	int v = -1;
	// Closed and empty: the peer is done, a read returns at once.
	ASSERT_EQ(sk->skc_prot->ioctl(sk, (int)FIONREAD, &v), 0);
	EXPECT_EQ(v, 1);
	// The state is written straight into the field here, which bypasses mptcp_set_state and so
	// leaves the established gauge alone. The test puts CLOSE back at its end in the same way.
	sk->skc_state = SK_ST_ESTABLISHED;
	ASSERT_EQ(sk->skc_prot->ioctl(sk, (int)FIONREAD, &v), 0);
	EXPECT_EQ(v, 0);
	sk->sk_shutdown = SK_RCV_SHUTDOWN;
	ASSERT_EQ(sk->skc_prot->ioctl(sk, (int)FIONREAD, &v), 0);
	EXPECT_EQ(v, 1);
	sk->sk_shutdown = 0;
	// A queued buffer: what lies between it and the next expected byte.
	struct sk_buff *skb = alloc_skb(16, GFP_KERNEL);
	MPTCP_SKB_CB(skb)->map_seq = 1000;
	__skb_queue_tail(&msk->receive_queue, skb);
	// The answer is ack_seq less the first buffer's map_seq: 1500 - 1000 = 500. The buffer holds
	// no bytes, which shows that the sequence numbers are used and not the buffer's length.
	msk->ack_seq = 1500;
	ASSERT_EQ(sk->skc_prot->ioctl(sk, (int)FIONREAD, &v), 0);
	EXPECT_EQ(v, 500);
	// The distance is now 2^32, whose low 32 bits are all zero. Cutting it to an int would report
	// 0, so the result has to be capped at 2147483647 instead.
	msk->ack_seq = 1000 + (1ull << 32);
	ASSERT_EQ(sk->skc_prot->ioctl(sk, (int)FIONREAD, &v), 0);
	EXPECT_EQ(v, 2147483647);
	// The buffer leaves the queue before it is freed, as the connection's teardown comes later and
	// must not find a dangling entry.
	__skb_unlink(skb, &msk->receive_queue);
	kfree_skb(skb);

	// TIOCOUTQ counts what the peer has not acknowledged, write_seq - snd_una = 5000 - 4000 =
	// 1000. SIOCOUTQNSD counts what has not been sent yet, write_seq - snd_nxt = 5000 - 4500 =
	// 500.
	msk->write_seq = 5000;
	msk->snd_una = 4000;
	msk->snd_nxt = 4500;
	ASSERT_EQ(sk->skc_prot->ioctl(sk, (int)TIOCOUTQ, &v), 0);
	EXPECT_EQ(v, 1000);
	ASSERT_EQ(sk->skc_prot->ioctl(sk, SIOCOUTQNSD, &v), 0);
	EXPECT_EQ(v, 500);
	// The two sides of the cap: a difference of 2147483647 still fits an int and is reported
	// exactly, while one byte more must stay at that value and not turn negative.
	msk->write_seq = 4000 + 2147483647ull;
	ASSERT_EQ(sk->skc_prot->ioctl(sk, (int)TIOCOUTQ, &v), 0);
	EXPECT_EQ(v, 2147483647);
	msk->write_seq = 4000 + 2147483648ull;
	ASSERT_EQ(sk->skc_prot->ioctl(sk, (int)TIOCOUTQ, &v), 0);
	EXPECT_EQ(v, 2147483647);
	// write_seq is still far ahead of snd_una and snd_nxt, so the zeros come from the handshake
	// states and not from an empty queue.
	for (int st : {SK_ST_SYN_SENT, SK_ST_SYN_RECV}) {
		sk->skc_state = (u8)st;
		ASSERT_EQ(sk->skc_prot->ioctl(sk, (int)TIOCOUTQ, &v), 0);
		EXPECT_EQ(v, 0);
		ASSERT_EQ(sk->skc_prot->ioctl(sk, SIOCOUTQNSD, &v), 0);
		EXPECT_EQ(v, 0);
	}
	sk->skc_state = SK_ST_LISTEN;
	for (unsigned int cmd : {FIONREAD, (unsigned int)TIOCOUTQ, (unsigned int)SIOCOUTQNSD})
		EXPECT_EQ(sk->skc_prot->ioctl(sk, (int)cmd, &v), -EINVAL) << cmd;
	sk->skc_state = SK_ST_ESTABLISHED;
	// An unknown command gives -ENOIOCTLCMD, which differs from the -EINVAL of a known command
	// asked in the wrong state.
	EXPECT_EQ(sk->skc_prot->ioctl(sk, 0x5401, &v), -ENOIOCTLCMD);
	sk->skc_state = SK_ST_CLOSE;
}

TEST_F(mptcp_protocol, poll_of_a_listener_and_of_a_shut_down_reader)
{
	ktest_expect_warning("net/mptcp/protocol.cpp:");
	struct socket *s = make();
	ASSERT_NE(s, nullptr);
	struct sock *sk = s->sk;
	struct mptcp_sock *msk = mptcp_sk(sk);

	// A listener without its subflow is an internal fault.
	sk->skc_state = SK_ST_LISTEN;
	// A warning that fires once per place stays silent if an earlier test already hit it, so the
	// marks are cleared before the fault is provoked.
	bug_clear_once_marks();
	EXPECT_EQ(mptcp_poll(nullptr, s, nullptr), 0u);
	struct sock *first = ktcp_sock();
	msk->first = first;
	EXPECT_EQ(mptcp_poll(nullptr, s, nullptr), 0u);
	// Only the accept queue's head being non-null matters to poll, so a zeroed request is enough.
	// It lives on the stack and is taken off the queue again before the subflow is freed.
	struct request_sock pending = {};
	inet_csk(first)->icsk_accept_queue.rskq_accept_head = &pending;
	EXPECT_EQ(mptcp_poll(nullptr, s, nullptr), (__poll_t)(EPOLLIN | EPOLLRDNORM));
	inet_csk(first)->icsk_accept_queue.rskq_accept_head = nullptr;
	msk->first = nullptr;
	sk_free(first);

	sk->skc_state = SK_ST_ESTABLISHED;
	EXPECT_EQ(mptcp_poll(nullptr, s, nullptr), (__poll_t)(EPOLLOUT | EPOLLWRNORM));
	// A reader that has been shut down counts as readable, because a read returns at once with end
	// of stream. Shutting down the sending side as well adds EPOLLHUP.
	sk->sk_shutdown = SK_RCV_SHUTDOWN;
	EXPECT_EQ(mptcp_poll(nullptr, s, nullptr), (__poll_t)(EPOLLIN | EPOLLRDNORM | EPOLLRDHUP | EPOLLOUT | EPOLLWRNORM));
	sk->sk_shutdown = SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN;
	EXPECT_EQ(mptcp_poll(nullptr, s, nullptr),
		  (__poll_t)(EPOLLHUP | EPOLLIN | EPOLLRDNORM | EPOLLRDHUP | EPOLLOUT | EPOLLWRNORM));
	sk->sk_shutdown = 0;
	// Readable once bytes are in and reach the low-water mark.
	msk->bytes_received = 10;
	// Ten bytes are waiting, so a mark of 11 is not reached and a mark of 10 is. Once
	// bytes_consumed also stands at 10, received less consumed is 0 and the socket is no longer
	// readable.
	sk->sk_rcvlowat = 11;
	EXPECT_FALSE(mptcp_poll(nullptr, s, nullptr) & EPOLLIN);
	sk->sk_rcvlowat = 10;
	EXPECT_TRUE(mptcp_poll(nullptr, s, nullptr) & EPOLLIN);
	msk->bytes_consumed = 10;
	EXPECT_FALSE(mptcp_poll(nullptr, s, nullptr) & EPOLLIN);
	// No send space: not writable, and the writer is told to wait.
	sk->sk_wmem_queued = sk->sk_sndbuf;
	// Queued memory equal to the send buffer leaves no room. The poll itself sets both no-space
	// bits, which is how a later write-space event knows that a writer waits.
	EXPECT_FALSE(mptcp_poll(nullptr, s, nullptr) & EPOLLOUT);
	EXPECT_TRUE(test_bit(MPTCP_NOSPACE, &msk->flags));
	EXPECT_TRUE(test_bit(SOCK_NOSPACE, &s->flags));
	sk->sk_wmem_queued = 0;
	// During the handshake nothing is readable or writable.
	sk->skc_state = SK_ST_SYN_SENT;
	EXPECT_EQ(mptcp_poll(nullptr, s, nullptr), 0u);
	sk->sk_err = 104;
	EXPECT_EQ(mptcp_poll(nullptr, s, nullptr), (__poll_t)EPOLLERR);
	sk->sk_err = 0;
	sk->skc_state = SK_ST_CLOSE;
	EXPECT_TRUE(mptcp_poll(nullptr, s, nullptr) & EPOLLHUP);
}

TEST_F(mptcp_protocol, get_port_needs_the_first_subflow)
{
	struct socket *s = make();
	ASSERT_NE(s, nullptr);
	// The port request is expected to log its warning, which it would not do if the once mark were
	// still set.
	bug_clear_once_marks();
	KlogCapture log;
	EXPECT_EQ(s->sk->skc_prot->get_port(s->sk, 0), -EINVAL);
	EXPECT_TRUE(log.contains("net/mptcp/protocol.cpp")) << log.joined();
}

TEST_F(mptcp_protocol, mptcp_upper_layer_refuses_a_user_tcp_socket)
{
	struct socket *t = nullptr;
	ASSERT_EQ(__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &t, 0), 0);
	EXPECT_EQ(tcp_set_ulp(t->sk, "mptcp"), -EOPNOTSUPP);
	EXPECT_EQ(inet_csk(t->sk)->icsk_ulp_data, nullptr);
	sock_release(t);
	// A kernel socket takes it and gets a context with no local id yet, memory permitting.
	ASSERT_EQ(__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &t, 1), 0);
	lock_sock(t->sk);
	{
		// The injected failure is confined to this block, so the next attempt on the same socket
		// can succeed. In between, the socket must look untouched, with neither a context nor the
		// MPTCP flag.
		ScopedAllocFailure fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(tcp_set_ulp(t->sk, "mptcp"), -ENOMEM);
	}
	EXPECT_EQ(inet_csk(t->sk)->icsk_ulp_data, nullptr);
	EXPECT_FALSE(tcp_sk(t->sk)->is_mptcp);
	EXPECT_EQ(tcp_set_ulp(t->sk, "mptcp"), 0);
	release_sock(t->sk);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(t->sk);
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(ctx->local_id, -1);
	EXPECT_EQ(ctx->tcp_sock, t->sk);
	EXPECT_TRUE(tcp_sk(t->sk)->is_mptcp);
	EXPECT_EQ(inet_csk(t->sk)->icsk_af_ops, &mptcp_subflow_af_ops_v4);
	EXPECT_EQ(ctx->icsk_af_ops, &ipv4_specific) << "TCP's own saved for the way back";
	sock_release(t);
}

} // namespace

namespace {

TEST_F(mptcp_protocol, a_subflow_window_comes_from_the_connection_buffer)
{
	struct socket *s = make();
	ASSERT_NE(s, nullptr);
	struct sock *sk = s->sk;
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct sock *ssk = ktcp_sock();
	struct mptcp_subflow_context ctx = {};
	ctx.conn = sk;
	int space = -1, full = -1;
	// Not a subflow: TCP's own values stay.
	mptcp_subflow_rcv_space(ssk, &space, &full);
	EXPECT_EQ(space, -1);
	inet_csk(ssk)->icsk_ulp_data = &ctx;

	sk->sk_rcvbuf = 100000;
	atomic_set(&sk->sk_backlog.rmem_alloc, 30000);
	msk->rmem_released = 10000;
	msk->scaling_ratio = 128;
	mptcp_subflow_rcv_space(ssk, &space, &full);
	// Memory in use is 30000 - 10000 = 20000, as released bytes no longer count. The space is
	// (100000 - 20000) * 128 / 256 = 40000, and the full window is 100000 * 128 / 256 = 50000.
	EXPECT_EQ(space, 40000);
	EXPECT_EQ(full, 50000);
	msk->scaling_ratio = 255;
	mptcp_subflow_rcv_space(ssk, &space, &full);
	// Fractions are dropped: 80000 * 255 / 256 is 79687.5 and 100000 * 255 / 256 is 99609.375.
	EXPECT_EQ(space, 79687);
	EXPECT_EQ(full, 99609);
	// More in use than the buffer: a negative space, not a wrapped one.
	atomic_set(&sk->sk_backlog.rmem_alloc, 200000);
	msk->rmem_released = 0;
	mptcp_subflow_rcv_space(ssk, &space, &full);
	// The space is (100000 - 200000) * 255 / 256 = -99609.375, rounded down to -99610. A plain C
	// division would round toward zero and give -99609.
	EXPECT_EQ(space, -99610);
	atomic_set(&sk->sk_backlog.rmem_alloc, 0);
	// The context is on this function's stack, so the sock must let go of it before it is freed.
	inet_csk(ssk)->icsk_ulp_data = nullptr;
	sk_free(ssk);
}

} // namespace

namespace {

TEST_F(mptcp_protocol, fast_open_data_is_mapped_before_the_key_and_shifted_after)
{
	struct socket *s = make();
	ASSERT_NE(s, nullptr);
	struct sock *sk = s->sk;
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct sock *ssk = ktcp_sock();
	struct mptcp_subflow_context ctx = {};
	ctx.conn = sk;
	ctx.tcp_sock = ssk;
	ctx.ssn_offset = 7000;
	// One past ssn_offset, so the first unread byte is the first byte of data after the SYN.
	tcp_sk(ssk)->copied_seq = 7001;

	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_put(skb, 100);
	skb_set_owner_r(skb, ssk);
	__skb_queue_tail(&ssk->sk_receive_queue, skb);

	mptcp_fastopen_synack_prepare(&ctx, nullptr);
	EXPECT_EQ(ctx.is_mptfo, 1u);
	EXPECT_TRUE(skb_queue_empty(&ssk->sk_receive_queue));
	ASSERT_EQ(skb_peek(&msk->receive_queue), skb);
	EXPECT_EQ(skb->sk, sk);
	// The peer's key is not known yet, so the 100 bytes are mapped to end at 0 and start at -100.
	// On the subflow they count as read: copied_seq goes from 7001 to 7101 and ssn_offset from
	// 7000 to 7100.
	EXPECT_EQ((s64)MPTCP_SKB_CB(skb)->map_seq, -100);
	EXPECT_EQ(MPTCP_SKB_CB(skb)->end_seq, 0u);
	EXPECT_EQ(MPTCP_SKB_CB(skb)->offset, 0u);
	EXPECT_EQ(tcp_sk(ssk)->copied_seq, 7101u);
	EXPECT_EQ(ctx.ssn_offset, 7100u);
	EXPECT_EQ(msk->bytes_received, 100u);

	msk->ack_seq = 5000000;
	mptcp_fastopen_shift_early_data(msk);
	// With ack_seq known, the mapping moves so that the early data ends exactly there: start
	// 5000000 - 100 = 4999900, end 5000000.
	EXPECT_EQ(MPTCP_SKB_CB(skb)->map_seq, 5000000u - 100);
	EXPECT_EQ(MPTCP_SKB_CB(skb)->end_seq, 5000000u);

	__skb_unlink(skb, &msk->receive_queue);
	kfree_skb(skb);
	sk_free(ssk);
}

} // namespace

namespace {

} // namespace

namespace {

struct diag_attr {
	u16 type;
	std::vector<u8> value;
};

// The attributes of the one nest at the buffer's start.
std::vector<diag_attr> diag_attrs(const struct sk_buff *skb, u16 *nest_type)
{
	// Each attribute is a 16-bit length, a 16-bit type and then the value. The length covers the
	// 4-byte header but not the padding, so a one-byte value has length 5.
	std::vector<diag_attr> out;
	const u8 *p = skb->data;
	u16 nlen, ntype;
	memcpy(&nlen, p, 2);
	memcpy(&ntype, p + 2, 2);
	*nest_type = ntype;
	for (unsigned int off = 4; off + 4 <= nlen;) {
		u16 len, type;
		memcpy(&len, p + off, 2);
		memcpy(&type, p + off + 2, 2);
		out.push_back({type, std::vector<u8>(p + off + 4, p + off + len)});
		// Attributes start on 4-byte boundaries: one of length 5 takes 8 bytes, one of length 12
		// takes 12.
		off += (len + 3u) & ~3u;
	}
	return out;
}

TEST_F(mptcp_protocol, subflow_diagnostics_nest)
{
	struct sock *ssk = ktcp_sock();
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	// The nest header takes 4 bytes, nine attributes take 8 each with their padding, and the one
	// with a 64-bit value takes 12: 4 + 72 + 12 = 88.
	ASSERT_EQ(mptcp_subflow_diag_size(ssk), 88u);

	ssk->skc_state = SK_ST_LISTEN;
	EXPECT_EQ(mptcp_subflow_diag_fill(ssk, skb), 0);
	EXPECT_EQ(skb->len, 0u) << "a listener reports nothing";
	ssk->skc_state = SK_ST_ESTABLISHED;
	EXPECT_EQ(mptcp_subflow_diag_fill(ssk, skb), 0);
	EXPECT_EQ(skb->len, 0u) << "no context: the nest goes again";

	struct mptcp_subflow_context ctx = {};
	ctx.remote_token = 0x11111111;
	ctx.token = 0x22222222;
	ctx.rel_write_seq = 3;
	ctx.map_seq = 0x0102030405060708ull;
	ctx.map_subflow_seq = 5;
	ctx.ssn_offset = 6;
	ctx.map_data_len = 7;
	ctx.mp_capable = ctx.fully_established = ctx.map_valid = 1;
	ctx.remote_id = 9;
	ctx.local_id = -1;
	inet_csk(ssk)->icsk_ulp_data = &ctx;
	ASSERT_EQ(mptcp_subflow_diag_fill(ssk, skb), 0);
	u16 nest_type = 0;
	auto attrs = diag_attrs(skb, &nest_type);
	// The top two bits of a netlink attribute type are flags, so they are masked off before the
	// comparison.
	EXPECT_EQ(nest_type & 0x3fff, 3);
	ASSERT_EQ(attrs.size(), 10u);
	// The attributes come in type order from 1 to 10, which lets the checks below pick them by
	// index.
	for (u16 i = 0; i < 10; i++)
		EXPECT_EQ(attrs[i].type, i + 1);
	auto u32_of = [](const diag_attr &a) {
		u32 v;
		memcpy(&v, a.value.data(), 4);
		return v;
	};
	EXPECT_EQ(u32_of(attrs[0]), 0x11111111u);
	EXPECT_EQ(u32_of(attrs[1]), 0x22222222u);
	EXPECT_EQ(u32_of(attrs[2]), 3u);
	ASSERT_EQ(attrs[3].value.size(), 8u);
	u64 seq;
	memcpy(&seq, attrs[3].value.data(), 8);
	EXPECT_EQ(seq, 0x0102030405060708ull);
	EXPECT_EQ(u32_of(attrs[4]), 5u);
	EXPECT_EQ(u32_of(attrs[5]), 6u);
	EXPECT_EQ(attrs[6].value.size(), 2u);
	EXPECT_EQ(u32_of(attrs[7]), 0x1u | 0x40u | 0x100u);
	EXPECT_EQ(attrs[8].value, std::vector<u8>{9});
	EXPECT_EQ(attrs[9].value, std::vector<u8>{0}) << "an unassigned local id shows as 0";

	// No room: -EMSGSIZE and the buffer as it was.
	struct sk_buff *small = alloc_skb(40, GFP_KERNEL);
	// Uses up the tail room until exactly 40 bytes are left, whatever size the allocation was
	// rounded up to. The nest header and the first four attributes need 4 + 8 + 8 + 8 + 12 = 40,
	// so the fill fails with part of the nest written and has to take it back.
	skb_put(small, skb_tailroom(small) - 40);
	unsigned int before = small->len;
	EXPECT_EQ(mptcp_subflow_diag_fill(ssk, small), -EMSGSIZE);
	EXPECT_EQ(small->len, before);

	inet_csk(ssk)->icsk_ulp_data = nullptr;
	kfree_skb(small);
	kfree_skb(skb);
	sk_free(ssk);
}

} // namespace

namespace {

// Adds a zeroed connection request, so each kind flag starts clear and a test sets just the ones
// it means.
struct mptcp_subflow_fx : mptcp_protocol {
	struct mptcp_subflow_request *req = nullptr;
	void SetUp() override
	{
		req = (struct mptcp_subflow_request *)calloc(1, sizeof(struct mptcp_subflow_request));
	}
	void TearDown() override
	{
		free(req);
		// Overriding TearDown hides the base one, so it must be called here or the sockets from
		// make() would never be released.
		mptcp_protocol::TearDown();
	}
};

TEST_F(mptcp_subflow_fx, clone_gives_children_their_context_by_request_kind)
{
	struct sock *child = ktcp_sock();
	// Not an MPTCP request: plain TCP, no context.
	mptcp_subflow_ulp_clone_req((struct request_sock *)req, child, GFP_KERNEL);
	EXPECT_EQ(mptcp_subflow_ctx(child), nullptr);
	EXPECT_EQ(inet_csk(child)->icsk_ulp_ops, nullptr);
	EXPECT_FALSE(tcp_sk(child)->is_mptcp);
	// MPTCP but neither handshake kind: the same.
	req->is_mptcp = true;
	mptcp_subflow_ulp_clone_req((struct request_sock *)req, child, GFP_KERNEL);
	EXPECT_EQ(mptcp_subflow_ctx(child), nullptr);

	req->mp_capable = 1;
	req->local_key = 0x1234;
	req->token = 77;
	req->idsn = 99;
	req->ssn_offset = 5;
	req->local_id = 8;
	// The request says local id 8, yet the child of an MP_CAPABLE handshake must come out with id
	// 0. The join further down uses the same request value and keeps it.
	mptcp_subflow_ulp_clone_req((struct request_sock *)req, child, GFP_KERNEL);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(child);
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(ctx->local_id, 0) << "the first subflow is on id 0";
	EXPECT_TRUE(ctx->mp_capable && ctx->conn_finished);
	EXPECT_EQ(ctx->local_key, 0x1234u);
	EXPECT_EQ(ctx->token, 77u);
	EXPECT_EQ(ctx->idsn, 99u);
	EXPECT_EQ(ctx->rel_write_seq, 1u);
	EXPECT_EQ(ctx->tcp_sock, child);
	kfree(ctx);

	req->mp_capable = 0;
	req->mp_join = 1;
	req->remote_id = 3;
	req->backup = 1;
	req->thmac = 0xabc;
	// The first context is already freed, so its pointer is cleared and the lookup after the
	// second clone can find only a new one.
	inet_csk(child)->icsk_ulp_data = nullptr;
	mptcp_subflow_ulp_clone_req((struct request_sock *)req, child, GFP_KERNEL);
	ctx = mptcp_subflow_ctx(child);
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(ctx->local_id, 8) << "a join keeps the request's id";
	EXPECT_TRUE(ctx->mp_join && ctx->fully_established && ctx->remote_key_valid && ctx->backup);
	EXPECT_EQ(ctx->remote_id, 3);
	EXPECT_EQ(ctx->thmac, 0xabcu);
	EXPECT_FALSE(ctx->mp_capable);
	kfree(ctx);
	inet_csk(child)->icsk_ulp_data = nullptr;
	sk_free(child);
}

TEST_F(mptcp_subflow_fx, detaching_a_linked_subflow_keeps_its_context_and_asks_for_close_once)
{
	struct socket *s = make();
	ASSERT_NE(s, nullptr);
	struct sock *sk = s->sk;
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct socket *t[2] = {};
	struct mptcp_subflow_context *ctx[2];
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &t[i], 1), 0);
		lock_sock(t[i]->sk);
		ASSERT_EQ(tcp_set_ulp(t[i]->sk, "mptcp"), 0);
		release_sock(t[i]->sk);
		ctx[i] = mptcp_subflow_ctx(t[i]->sk);
		// The context's conn pointer owns a reference to the connection, so one is taken for each
		// subflow. Releasing the upper layer gives it back.
		sock_hold(sk);
		ctx[i]->conn = sk;
		list_add_tail(&ctx[i]->node, &msk->conn_list);
	}
	sk->skc_state = SK_ST_ESTABLISHED;
	// Read after both holds. The first release drops one reference but the scheduled work takes
	// one, giving refs. The second only drops one, as the close is already pending, giving refs -
	// 1. Cancelling the work returns its own, giving refs - 2.
	unsigned int refs = refcount_read(&sk->skc_refcnt);
	mptcp_subflow_ulp_ops.release(t[0]->sk);
	// The release hook was called by hand, so the ops are cleared to keep sock_release from
	// running it again on the same subflow.
	inet_csk(t[0]->sk)->icsk_ulp_ops = nullptr;
	EXPECT_TRUE(test_bit(MPTCP_WORK_CLOSE_SUBFLOW, &msk->flags));
	// The work holds one reference, the subflow's went.
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs);
	EXPECT_EQ(ctx[0]->node.next, &ctx[1]->node) << "kept for the close path";
	mptcp_subflow_ulp_ops.release(t[1]->sk);
	inet_csk(t[1]->sk)->icsk_ulp_ops = nullptr;
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs - 1) << "no second scheduling";
	mptcp_cancel_work(sk);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs - 2);
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(mptcp_subflow_ctx(t[i]->sk), ctx[i]) << "the close path finds it on the socket";
		EXPECT_FALSE(tcp_sk(t[i]->sk)->is_mptcp);
		EXPECT_EQ(t[i]->sk->skc_prot, &tcp_prot);
		// Detached already: dropping it takes no second connection reference.
		mptcp_subflow_ctx_drop(t[i]->sk);
		EXPECT_EQ(mptcp_subflow_ctx(t[i]->sk), nullptr);
		sock_release(t[i]);
	}
	EXPECT_TRUE(list_empty(&msk->conn_list));
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs - 2);
	// Ends an RCU grace period so that anything the drops put off is done before the test
	// finishes.
	rcu_test_end_grace_period();
	sk->skc_state = SK_ST_CLOSE;
}

TEST_F(mptcp_subflow_fx, write_space_folds_a_changed_send_buffer_and_wakes_writers)
{
	struct socket *s = make();
	ASSERT_NE(s, nullptr);
	struct sock *sk = s->sk;
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct socket *t = nullptr;
	ASSERT_EQ(__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &t, 1), 0);
	struct sock *ssk = t->sk;
	lock_sock(ssk);
	ASSERT_EQ(tcp_set_ulp(ssk, "mptcp"), 0);
	release_sock(ssk);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
	// Not yet given to a connection: nothing to wake.
	ssk->sk_write_space(ssk);
	EXPECT_EQ(ctx->delegated_status, 0ul);
	sock_hold(sk);
	ctx->conn = sk;
	list_add_tail(&ctx->node, &msk->conn_list);

	// Unchanged: nothing for the delegated run.
	ctx->cached_sndbuf = ssk->sk_sndbuf;
	int sndbuf = sk->sk_sndbuf;
	// The bit stands for a waiting writer. If the write-space call clears it although the buffer
	// size is unchanged, waking does not depend on a new size.
	set_bit(MPTCP_NOSPACE, &msk->flags);
	ssk->sk_write_space(ssk);
	EXPECT_EQ(sk->sk_sndbuf, sndbuf);
	EXPECT_FALSE(test_bit(MPTCP_NOSPACE, &msk->flags)) << "the connection has room: writers woken";

	// Changed: the delegated run folds it into the connection's buffer.
	ssk->sk_sndbuf = ctx->cached_sndbuf + 4096;
	ssk->sk_write_space(ssk);
	EXPECT_EQ(ctx->delegated_status, 0ul) << "run when bottom halves came back";
	EXPECT_EQ(ctx->cached_sndbuf, ssk->sk_sndbuf);
	// The connection's send buffer is rebuilt as the namespace minimum plus the buffers of its
	// subflows, of which there is one here.
	EXPECT_EQ(sk->sk_sndbuf, init_net.ipv4.sysctl_tcp_wmem[0] + ssk->sk_sndbuf);

	list_del_init(&ctx->node);
	mptcp_subflow_ctx_drop(ssk);
	rcu_test_end_grace_period();
	sock_release(t);
}

TEST_F(mptcp_subflow_fx, the_peer_key_sets_the_data_sequence_space_once)
{
	struct socket *s = make();
	ASSERT_NE(s, nullptr);
	struct mptcp_sock *msk = mptcp_sk(s->sk);
	struct mptcp_subflow_context ctx = {};
	struct mptcp_rx_options opt = {};
	opt.sndr_key = 0x0102030405060708ull;
	u64 idsn;
	mptcp_key_digest(opt.sndr_key, nullptr, &idsn);
	mptcp_subflow_fully_established(msk, &ctx, &opt);
	EXPECT_EQ(msk->remote_key, opt.sndr_key);
	// The initial data sequence number itself is taken by the handshake, so the first byte
	// expected from the peer is one past it. The announced window edge starts at the same place.
	EXPECT_EQ(msk->ack_seq, idsn + 1);
	EXPECT_EQ((u64)atomic64_read(&msk->rcv_wnd_sent), idsn + 1);
	EXPECT_TRUE(msk->can_ack && msk->fully_established && ctx.fully_established && ctx.remote_key_valid);
	u64 iasn;
	// The context keeps the peer's starting sequence in the first eight bytes of hmac, in host
	// order, so it is read from there.
	memcpy(&iasn, ctx.hmac, 8);
	EXPECT_EQ(iasn, idsn + 1);
	opt.sndr_key = 5;
	// A different key is offered on purpose: if it were taken, ack_seq would move to the sequence
	// derived from it.
	mptcp_subflow_set_remote_key(msk, &ctx, &opt);
	EXPECT_EQ(msk->ack_seq, idsn + 1) << "recorded once";
}

TEST_F(mptcp_subflow_fx, the_first_subflow_moves_a_connecting_socket_to_its_state)
{
	struct socket *s = make();
	ASSERT_NE(s, nullptr);
	struct sock *sk = s->sk;
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct sock *ssk = ktcp_sock();
	struct mptcp_subflow_context ctx = {};
	ctx.idsn = 1000;
	ctx.conn = sk;
	inet_csk(ssk)->icsk_ulp_data = &ctx;
	tcp_sk(ssk)->snd_wnd = 300;
	ssk->skc_state = SK_ST_ESTABLISHED;
	msk->first = ssk;
	sk->skc_state = SK_ST_SYN_SENT;
	struct mptcp_rx_options opt = {};
	opt.sndr_key = 42;
	long estab = (long)mptcp_counter_read(&init_net, MPTCP_CNT_MPCurrEstab);
	mptcp_subflow_propagate_state(msk, ssk, &ctx, &opt);
	EXPECT_EQ(msk->snd_una, 1001u);
	// The send space starts one past idsn, at 1001, and the subflow's window of 300 puts its end
	// at 1301.
	EXPECT_EQ(msk->wnd_end, 1301u);
	EXPECT_EQ(msk->write_seq, 1001u);
	EXPECT_EQ(msk->snd_nxt, 1001u);
	EXPECT_EQ(sk->skc_state, SK_ST_ESTABLISHED);
	EXPECT_EQ((long)mptcp_counter_read(&init_net, MPTCP_CNT_MPCurrEstab), estab + 1);
	EXPECT_TRUE(ctx.remote_key_valid);

	// A first subflow whose send buffer changed: the connection's is the sum again.
	ctx.tcp_sock = ssk;
	list_add_tail(&ctx.node, &msk->conn_list);
	ssk->sk_sndbuf = 50000;
	mptcp_sync_conn_state(msk, SK_ST_ESTABLISHED);
	EXPECT_EQ(sk->sk_sndbuf, init_net.ipv4.sysctl_tcp_wmem[0] + 50000);
	EXPECT_EQ(ctx.cached_sndbuf, 50000);
	// Unchanged since: left as it is.
	sk->sk_sndbuf = 12345;
	mptcp_sync_conn_state(msk, SK_ST_ESTABLISHED);
	EXPECT_EQ(sk->sk_sndbuf, 12345);
	// Past SYN_SENT a subflow's state no longer moves the connection or its sequence.
	msk->write_seq = msk->snd_nxt = 5000;
	mptcp_sync_conn_state(msk, SK_ST_CLOSE_WAIT);
	EXPECT_EQ(sk->skc_state, SK_ST_ESTABLISHED);
	EXPECT_EQ(msk->write_seq, 5000u);
	EXPECT_EQ(msk->snd_nxt, 5000u);
	list_del_init(&ctx.node);

	// Owned by a task: the state waits for the owner.
	lock_sock(sk);
	ssk->skc_state = SK_ST_CLOSE_WAIT;
	mptcp_subflow_propagate_state(msk, ssk, &ctx, nullptr);
	EXPECT_EQ(msk->pending_state, SK_ST_CLOSE_WAIT);
	EXPECT_TRUE(test_bit(MPTCP_SYNC_STATE, &msk->cb_flags));
	release_sock(sk);
	mptcp_set_state(sk, SK_ST_CLOSE);
	// The connection outlives this bare subflow, so its pointer is cleared before the subflow is
	// freed.
	msk->first = nullptr;
	inet_csk(ssk)->icsk_ulp_data = nullptr;
	sk_free(ssk);
}

} // namespace

namespace {

TEST_F(mptcp_protocol, mapped_switch_saves_and_installs_once)
{
	struct sock *ssk = ktcp_sock();
	struct mptcp_subflow_context ctx = {};
	const struct inet_connection_sock_af_ops *tcp_ops = inet_csk(ssk)->icsk_af_ops;
	// Not a subflow: nothing changes.
	mptcpv6_handle_mapped(ssk, true);
	EXPECT_EQ(inet_csk(ssk)->icsk_af_ops, tcp_ops);
	inet_csk(ssk)->icsk_ulp_data = &ctx;
	tcp_sk(ssk)->is_mptcp = true;
	inet_csk(ssk)->icsk_af_ops = &mptcp_subflow_af_ops_v6;

	mptcpv6_handle_mapped(ssk, true);
	EXPECT_EQ(inet_csk(ssk)->icsk_af_ops, &mptcp_subflow_af_ops_v6m);
	EXPECT_EQ(ctx.icsk_af_ops, &mptcp_subflow_af_ops_v6);
	// Emptied so that a second save would show. A repeated switch that stored the current table
	// again would overwrite the saved IPv6 one with the mapped one, and the way back would be
	// lost.
	ctx.icsk_af_ops = nullptr;
	mptcpv6_handle_mapped(ssk, true);
	EXPECT_EQ(inet_csk(ssk)->icsk_af_ops, &mptcp_subflow_af_ops_v6m);
	EXPECT_EQ(ctx.icsk_af_ops, nullptr) << "the second call changes nothing";
	mptcpv6_handle_mapped(ssk, false);
	EXPECT_EQ(inet_csk(ssk)->icsk_af_ops, &mptcp_subflow_af_ops_v6);
	// Each real switch saves the table it replaces, so going back leaves the mapped one in the
	// context.
	EXPECT_EQ(ctx.icsk_af_ops, &mptcp_subflow_af_ops_v6m);

	// The mapped table sends as IPv4, the rest as IPv6.
	EXPECT_EQ(mptcp_subflow_af_ops_v6m.queue_xmit, ipv4_specific.queue_xmit);
	EXPECT_EQ(mptcp_subflow_af_ops_v6m.net_header_len, ipv4_specific.net_header_len);
	// Both IPv4 forms settle the endpoint id first, then rebuild as IPv4.
	EXPECT_EQ(mptcp_subflow_af_ops_v6m.rebuild_header, mptcp_subflow_af_ops_v4.rebuild_header);
	EXPECT_NE(mptcp_subflow_af_ops_v4.rebuild_header, ipv4_specific.rebuild_header);
	EXPECT_EQ(mptcp_subflow_af_ops_v6m.addr2sockaddr, tcp_v6_af_ops.addr2sockaddr);
	EXPECT_EQ(mptcp_subflow_af_ops_v4.queue_xmit, ipv4_specific.queue_xmit);

	// The sock gets its original table back and loses its MPTCP marks, so it is freed as the plain
	// TCP sock it began as.
	inet_csk(ssk)->icsk_af_ops = tcp_ops;
	tcp_sk(ssk)->is_mptcp = false;
	inet_csk(ssk)->icsk_ulp_data = nullptr;
	sk_free(ssk);
}

} // namespace
