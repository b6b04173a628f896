// TCP data for programs: sends queued into segments (size goal, pushes,
// corking, fragments, zero-copy, waits and their errors), reads with peek,
// urgent data, truncation and the end of stream, and the readiness mask
// and queue ioctls.
#include <cstring>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ksignal.h"
#include "support/ktcp_sender.h"
#include "support/ktcp_receiver.h"
#include <net/tcp.h>
#include <net/sock.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>
#include <zelvo/errno.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdev_features.h>
#include <zelvo/wait.h>
#include <uapi/socket_numbers.h>
#include <uapi/sockios.h>
#include <uapi/ioctls.h>
#include <uapi/termbits.h>
#include <uapi/poll.h>

namespace {

constexpr u32 MSS = 1000;

// Payload bytes of a captured segment.
size_t payload(const std::vector<unsigned char> &p) { return p.size() - (size_t)(p[12] >> 4) * 4; }
std::vector<size_t> sent()
{
	std::vector<size_t> v;
	for (auto &p : ktcp_captured().pkts)
		v.push_back(payload(p));
	return v;
}

// A message over a kernel buffer.
struct kmsg {
	std::vector<unsigned char> buf;
	struct kvec kv;
	struct msghdr msg = {};
	kmsg(size_t len, unsigned int dir, unsigned int flags = 0) : buf(len)
	{
		for (size_t i = 0; i < len; i++)
			buf[i] = (unsigned char)(i * 13 + 1);
		kv = {buf.data(), len};
		iov_iter_kvec(&msg.msg_iter, dir, &kv, 1, len);
		msg.msg_flags = flags;
	}
};

int send(struct sock *sk, size_t len, unsigned int flags = 0)
{
	kmsg m(len, ITER_SOURCE, flags);
	return tcp_sendmsg(sk, &m.msg, len);
}

// An established sender whose device takes one segment per packet (size goal = MSS).
struct tcp_send : ::testing::Test {
	ktcp_sender *s = nullptr;
	struct sock *sk = nullptr;
	struct tcp_sock *tp = nullptr;
	struct socket sock = {};

	void SetUp() override
	{
		s = new ktcp_sender();
		sk = s->sk;
		tp = s->tp;
		ktcp_capture_on(sk);
		ktcp_captured().clear();
		sock.sk = sk;
		init_waitqueue_head(&sock.wq.wait);
		sk->sk_socket = &sock;
		sk->sk_wq = &sock.wq;
		sk->sk_gso_max_size = 65536;
		sk->sk_gso_max_segs = 1;
		sk->sk_route_caps |= NETDEV_FEAT_TX_SG;
		tcp_snd_cwnd_set(tp, 100);
		tp->snd_up = tp->snd_una;
		tp->tcp_header_len = 20;
		tp->lsndtime = tcp_jiffies32();
	}
	void TearDown() override
	{
		sk->sk_socket = nullptr;
		sk->sk_wq = nullptr;
		delete s;
	}
	std::vector<struct sk_buff *> write_queue() const
	{
		std::vector<struct sk_buff *> v;
		for (struct sk_buff *skb = sk->sk_write_queue.next; skb != (struct sk_buff *)&sk->sk_write_queue;
		     skb = skb->next)
			v.push_back(skb);
		return v;
	}
};

TEST_F(tcp_send, full_buffers_go_as_they_fill_and_more_data_corks_the_tail)
{
	struct row {
		unsigned int flags;
		std::vector<size_t> want_sent;
		bool tail_queued;
	} rows[] = {
		{0, {MSS, MSS, 500}, false},
		{MSG_MORE, {MSS, MSS}, true},
	};
	for (const auto &r : rows) {
		TearDown();
		SetUp();
		u32 pushed = tp->pushed_seq;
		ASSERT_EQ(tcp_effective_mss(sk), MSS);
		EXPECT_EQ(send(sk, 2 * MSS + 500, r.flags), (int)(2 * MSS + 500));
		EXPECT_EQ(sent(), r.want_sent) << r.flags;
		auto q = write_queue();
		if (r.tail_queued) {
			ASSERT_EQ(q.size(), 1u);
			EXPECT_EQ(q[0]->len, 500u);
			// More data follows: no PSH and no push mark moved.
			EXPECT_FALSE(TCP_SKB_CB(q[0])->tcp_flags & TCPHDR_PSH);
			EXPECT_EQ(tp->pushed_seq, pushed);
		} else {
			EXPECT_TRUE(q.empty());
			EXPECT_TRUE(ktcp_captured().pkts.back()[13] & TCPHDR_PSH);
		}
		EXPECT_EQ(tp->write_seq, ktcp_sender::isn + 2 * MSS + 500);
	}
}

TEST_F(tcp_send, a_tail_with_all_its_fragments_starts_a_new_segment)
{
	sk->sk_gso_max_segs = 64;
	tp->nonagle = TCP_NAGLE_CORK;
	// A tail of 17 separate pages, 10 bytes each, far below the size goal.
	struct sk_buff *old = tcp_alloc_send_skb(sk, GFP_KERNEL, true);
	ASSERT_NE(old, nullptr);
	tcp_skb_entail(sk, old);
	for (int i = 0; i < 17; i++) {
		skb_fill_page_desc(old, i, alloc_page(GFP_KERNEL), 0, 10);
		old->len += 10;
		old->data_len += 10;
	}
	TCP_SKB_CB(old)->end_seq += 170;
	tp->write_seq += 170;

	u32 old_end = TCP_SKB_CB(old)->end_seq;
	EXPECT_EQ(send(sk, 100, MSG_MORE), 100);
	// The old tail, no longer last, leaves even corked, with PSH; the new bytes wait.
	EXPECT_EQ(sent(), std::vector<size_t>{170});
	EXPECT_TRUE(ktcp_captured().pkts[0][13] & TCPHDR_PSH);
	auto q = write_queue();
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(q[0]->len, 100u);
	EXPECT_EQ(TCP_SKB_CB(q[0])->seq, old_end);
}

// A queued buffer gives its clones the header room; its data area and the
// pages of its fragments go with whichever of it and its sent clone is
// freed last.
TEST_F(tcp_send, a_queued_buffer_and_its_clone_free_the_data_together)
{
	for (bool clone_first : {true, false}) {
		SCOPED_TRACE(clone_first ? "clone freed first" : "queued buffer freed first");
		unsigned long areas = ktest_slab_cache_objects(skbuff_small_head_cache);
		struct sk_buff *skb = tcp_alloc_send_skb(sk, GFP_KERNEL, true);
		ASSERT_NE(skb, nullptr);
		tcp_skb_entail(sk, skb);
		struct page *page = alloc_page(GFP_KERNEL);
		skb_fill_page_desc(skb, 0, page, 0, 100);
		skb->len += 100;
		skb->data_len += 100;
		get_page(page);

		struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
		ASSERT_NE(clone, nullptr);
		EXPECT_FALSE(skb_header_cloned(clone)) << "the clone may write its headers in place";
		__skb_unlink(skb, &sk->sk_write_queue);
		struct sk_buff *order[2] = {clone_first ? clone : skb, clone_first ? skb : clone};
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(page_ref_count(page), 2);
			if (order[i] == skb)
				tcp_wmem_free_skb(sk, skb);
			else
				kfree_skb(clone);
		}
		EXPECT_EQ(page_ref_count(page), 1) << "the fragment's reference went with the data";
		EXPECT_EQ(ktest_slab_cache_objects(skbuff_small_head_cache), areas);
		put_page(page);
	}
}

TEST_F(tcp_send, zero_copy_without_scatter_gather_copies_and_completes)
{
	sk->sk_route_caps &= ~NETDEV_FEAT_TX_SG;
	sock_set_flag(sk, SK_FLAG_ZEROCOPY);
	EXPECT_EQ(send(sk, 300, MSG_ZEROCOPY), 300);
	EXPECT_EQ(sent(), std::vector<size_t>{300});
	// The only hold left was the call's: the record completed, reporting a copy.
	struct sk_buff *n = skb_peek(&sk->sk_error_queue);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(SKB_EXT_ERR(n)->ee.ee_origin, SO_EE_ORIGIN_ZEROCOPY);
	EXPECT_EQ(SKB_EXT_ERR(n)->ee.ee_code, SO_EE_CODE_ZEROCOPY_COPIED);
	skb_queue_purge(&sk->sk_error_queue);
}

int write_space_calls;
void count_write_space(struct sock *) { write_space_calls++; }

TEST_F(tcp_send, errors_before_any_byte)
{
	// Not yet connected and not waiting: -EAGAIN, and writers hear the queues are empty.
	sk->skc_state = SK_ST_SYN_SENT;
	write_space_calls = 0;
	auto saved = sk->sk_write_space;
	sk->sk_write_space = count_write_space;
	EXPECT_EQ(send(sk, 100, MSG_DONTWAIT), -EAGAIN);
	EXPECT_EQ(write_space_calls, 1);
	sk->sk_write_space = saved;
	sk->skc_state = SK_ST_ESTABLISHED;

	// A shut sending direction: -EPIPE, without the signal when asked.
	sk->sk_shutdown |= SK_SEND_SHUTDOWN;
	EXPECT_EQ(send(sk, 100, MSG_NOSIGNAL), -EPIPE);
	sk->sk_shutdown = 0;
	EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
	EXPECT_EQ(tp->write_seq, ktcp_sender::isn);
}

TEST_F(tcp_send, a_wait_interrupted_after_some_bytes_returns_them)
{
	tp->snd_wnd = 0;
	sk->sk_sndbuf = 6000;
	sk->sk_userlocks |= SK_USERLOCK_SNDBUF;
	ktest_signal_at::raise_now();
	int n = send(sk, 20 * MSS);
	ktest_signal_at::clear();
	EXPECT_GT(n, 0);
	EXPECT_LT(n, (int)(20 * MSS));
	EXPECT_EQ(tp->write_seq, ktcp_sender::isn + (u32)n);
	// The next call reports nothing lost: the bytes are queued.
	u32 queued = 0;
	for (struct sk_buff *skb : write_queue())
		queued += skb->len;
	EXPECT_EQ(queued, (u32)n);
}

TEST_F(tcp_send, idle_restart_halves_the_window_per_idle_rto)
{
	struct {
		u32 idle;
		u32 want;
		u8 slow_start_after_idle = 1;
	} rows[] = {{100, 40}, {150, 20}, {350, 10}, {350, 40, 0}};
	for (auto r : rows) {
		TearDown();
		SetUp();
		init_net.ipv4.sysctl_tcp_slow_start_after_idle = r.slow_start_after_idle;
		inet_csk(sk)->icsk_rto = 100;
		tcp_snd_cwnd_set(tp, 40);
		tp->lsndtime = tcp_jiffies32() - r.idle;
		struct sk_buff *skb = tcp_alloc_send_skb(sk, GFP_KERNEL, true);
		ASSERT_NE(skb, nullptr);
		tcp_skb_entail(sk, skb);
		EXPECT_EQ(tcp_snd_cwnd(tp), r.want) << r.idle;
	}
	init_net.ipv4.sysctl_tcp_slow_start_after_idle = 1;
}

// An established receiver; reads through tcp_recvmsg into a kernel buffer.
struct tcp_read : ::testing::Test {
	ktcp_receiver *r = nullptr;
	struct sock *sk = nullptr;
	struct tcp_sock *tp = nullptr;
	static constexpr u32 S = ktcp_receiver::irs;

	void SetUp() override
	{
		r = new ktcp_receiver();
		sk = r->sk;
		tp = r->tp;
	}
	void TearDown() override { delete r; }

	/* Reads up to len bytes: the result and the bytes. */
	int read(size_t len, int flags, std::vector<unsigned char> *out = nullptr)
	{
		kmsg m(len, ITER_DEST);
		std::fill(m.buf.begin(), m.buf.end(), 0xEE);
		int n = tcp_recvmsg(sk, &m.msg, len, flags | MSG_DONTWAIT, nullptr);
		if (out)
			out->assign(m.buf.begin(), m.buf.begin() + (n > 0 ? n : 0));
		return n;
	}
	static std::vector<unsigned char> bytes(u32 from, u32 n)
	{
		std::vector<unsigned char> v;
		for (u32 i = 0; i < n; i++)
			v.push_back(ktcp_receiver::byte_at(from + i));
		return v;
	}
};

TEST_F(tcp_read, peek_keeps_the_data_for_the_next_read)
{
	r->data(S, 10);
	std::vector<unsigned char> a, b;
	EXPECT_EQ(read(100, MSG_PEEK, &a), 10);
	EXPECT_EQ(tp->copied_seq, S);
	EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
	EXPECT_EQ(read(100, 0, &b), 10);
	EXPECT_EQ(a, b);
	EXPECT_EQ(b, bytes(S, 10));
	EXPECT_EQ(tp->copied_seq, S + 10);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
	EXPECT_EQ(read(100, 0), -EAGAIN);
}

TEST_F(tcp_read, urgent_byte_out_of_line)
{
	r->data(S, 10);
	tp->urg_seq = S + 5;
	tp->urg_data = TCP_URG_VALID | ktcp_receiver::byte_at(S + 5);
	std::vector<unsigned char> a, b;
	// Reads stop at the mark, then go on past the byte.
	EXPECT_EQ(read(100, 0, &a), 5);
	EXPECT_EQ(a, bytes(S, 5));
	int ans;
	ASSERT_EQ(tcp_ioctl(sk, SIOCATMARK, &ans), 0);
	EXPECT_EQ(ans, 1);

	// The byte itself once out of band, then never again.
	std::vector<unsigned char> oob;
	EXPECT_EQ(read(1, MSG_OOB, &oob), 1);
	EXPECT_EQ(oob, bytes(S + 5, 1));
	EXPECT_EQ(read(1, MSG_OOB), -EINVAL);

	EXPECT_EQ(read(100, 0, &b), 4);
	EXPECT_EQ(b, bytes(S + 6, 4));
	EXPECT_EQ(tp->urg_data, 0);
	ASSERT_EQ(tcp_ioctl(sk, SIOCATMARK, &ans), 0);
	EXPECT_EQ(ans, 0);
}

TEST_F(tcp_read, an_urgent_byte_alone_reads_as_nothing)
{
	struct {
		u32 after;
		int want;
	} rows[] = {{3, 3}, {0, -EAGAIN}};
	for (auto row : rows) {
		TearDown();
		SetUp();
		r->data(S, 1);
		if (row.after)
			r->data(S + 1, row.after);
		tp->urg_seq = S;
		tp->urg_data = TCP_URG_VALID | ktcp_receiver::byte_at(S);
		std::vector<unsigned char> b;
		EXPECT_EQ(read(100, 0, &b), row.want);
		EXPECT_EQ(b, bytes(S + 1, row.after));
		EXPECT_EQ(tp->copied_seq, S + 1 + row.after);
	}
}

TEST_F(tcp_read, truncate_consumes_without_copying)
{
	r->data(S, 10);
	std::vector<unsigned char> b;
	EXPECT_EQ(read(4, MSG_TRUNC, &b), 4);
	EXPECT_EQ(b, std::vector<unsigned char>(4, 0xEE));
	EXPECT_EQ(tp->copied_seq, S + 4);
	EXPECT_EQ(read(100, 0, &b), 6);
	EXPECT_EQ(b, bytes(S + 4, 6));
}

TEST_F(tcp_read, data_then_end_of_stream)
{
	r->data(S, 10, TCPHDR_ACK | TCPHDR_FIN);
	int ans;
	ASSERT_EQ(tcp_ioctl(sk, FIONREAD, &ans), 0);
	EXPECT_EQ(ans, 10);
	std::vector<unsigned char> b;
	EXPECT_EQ(read(100, 0, &b), 10);
	EXPECT_EQ(b, bytes(S, 10));
	// Only the FIN is left: nothing to read, and every read says so.
	ASSERT_EQ(tcp_ioctl(sk, FIONREAD, &ans), 0);
	EXPECT_EQ(ans, 0);
	EXPECT_EQ(read(100, 0), 0);
	EXPECT_EQ(read(100, 0), 0);
	EXPECT_EQ(tp->copied_seq, S + 11);
}

TEST_F(tcp_read, argument_and_state_errors)
{
	int state = sk->skc_state;
	sk->skc_state = SK_ST_LISTEN;
	EXPECT_EQ(read(10, 0), -ENOTCONN);
	sk->skc_state = state;

	// Urgent data never announced.
	EXPECT_EQ(read(1, MSG_OOB), -EINVAL);

	struct socket sock = {};
	sock.sk = sk;
	loff_t pos = 1;
	EXPECT_EQ(tcp_splice_read(&sock, &pos, nullptr, 10, 0), -ESPIPE);
}

// An in-kernel reader taking at most four bytes per call.
struct four_reader {
	std::vector<unsigned char> got;
	static int actor(struct read_descriptor *desc, struct sk_buff *skb, unsigned int offset, size_t len)
	{
		four_reader *r = (four_reader *)desc->arg.data;
		size_t n = len < 4 ? len : 4;
		size_t at = r->got.size();
		r->got.resize(at + n);
		EXPECT_EQ(skb_copy_bits(skb, (int)offset, r->got.data() + at, (int)n), 0);
		desc->count -= n;
		return (int)n;
	}
};

TEST_F(tcp_read, in_kernel_readers_consume_through_the_fin)
{
	r->data(S, 10);
	r->data(S + 10, 5, TCPHDR_ACK | TCPHDR_FIN);
	four_reader fr;
	struct read_descriptor desc = {};
	desc.arg.data = &fr;
	desc.count = 100;
	EXPECT_EQ(tcp_read_sock(sk, &desc, four_reader::actor), 15);
	EXPECT_EQ(fr.got, bytes(S, 15));
	EXPECT_EQ(tp->copied_seq, S + 16);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
	// Only the FIN was left: the hint still says there is something to read (the end).
	EXPECT_EQ(tcp_recv_inq_hint(sk), 1);
}

TEST_F(tcp_read, read_done_frees_only_finished_buffers)
{
	r->data(S, 10);
	EXPECT_EQ(tcp_recv_inq_hint(sk), 10);
	tcp_read_done(sk, 4);
	EXPECT_EQ(tp->copied_seq, S + 4);
	EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
	tcp_read_done(sk, 6);
	EXPECT_EQ(tp->copied_seq, S + 10);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
}

TEST_F(tcp_read, a_read_acknowledges_pushed_data_unless_interactive)
{
	struct {
		u8 pending;
		u8 pingpong;
		int copied;
		size_t acks;
	} rows[] = {
		{ICSK_ACK_SCHED | ICSK_ACK_PUSHED, 0, 10, 1},
		{ICSK_ACK_SCHED | ICSK_ACK_PUSHED, 1, 10, 0},
		{ICSK_ACK_SCHED | ICSK_ACK_PUSHED2, 1, 10, 1},
		{ICSK_ACK_SCHED | ICSK_ACK_PUSHED, 0, 0, 0},
		{0, 0, 10, 0},
	};
	for (auto row : rows) {
		TearDown();
		SetUp();
		inet_csk(sk)->icsk_ack.pending = row.pending;
		inet_csk(sk)->icsk_ack.pingpong = row.pingpong;
		ktcp_captured().clear();
		__tcp_cleanup_rbuf(sk, row.copied);
		EXPECT_EQ(r->acks(), row.acks) << (int)row.pending << " " << (int)row.pingpong << " " << row.copied;
	}
}

// Readiness of sockets in the states a poller meets.
struct tcp_poll_ioctl : ::testing::Test {
	struct socket sock = {};
	__poll_t poll(struct sock *sk)
	{
		sock.sk = sk;
		sk->sk_socket = &sock;
		__poll_t m = tcp_poll(nullptr, &sock, nullptr);
		sk->sk_socket = nullptr;
		return m;
	}
};

TEST_F(tcp_poll_ioctl, listener_and_fresh_socket)
{
	ktcp_boot();
	struct sock *sk = ktcp_sock();
	ASSERT_NE(sk, nullptr);
	// Unconnected: hung up, but an empty socket is writable.
	EXPECT_EQ(poll(sk), 0x114u);

	sk->skc_state = SK_ST_LISTEN;
	EXPECT_EQ(poll(sk), 0u);
	struct request_sock *fake = (struct request_sock *)0x1000;
	inet_csk(sk)->icsk_accept_queue.rskq_accept_head = fake;
	EXPECT_EQ(poll(sk), 0x41u);
	inet_csk(sk)->icsk_accept_queue.rskq_accept_head = nullptr;
	int ans;
	for (int code : {(int)FIONREAD, (int)TIOCOUTQ, (int)SIOCOUTQNSD})
		EXPECT_EQ(tcp_ioctl(sk, code, &ans), -EINVAL) << code;
	EXPECT_EQ(tcp_ioctl(sk, 0x89F0, &ans), -ENOIOCTLCMD);
	sk->skc_state = SK_ST_CLOSE;
	tcp_close(sk, 0);
}

TEST_F(tcp_poll_ioctl, peer_shutdown_and_low_water)
{
	ktcp_receiver r;
	const u32 S = ktcp_receiver::irs;
	// 50 bytes against a mark of 100: not readable while the window is open.
	r.sk->sk_rcvlowat = 100;
	r.data(S, 50);
	EXPECT_EQ(poll(r.sk) & 0x41u, 0u);
	// The window shrunk to one MSS: the rest may never come, so readers are woken.
	r.tp->rcv_wnd = r.tp->rcv_nxt - r.tp->rcv_wup + ktcp_receiver::mss;
	EXPECT_EQ(poll(r.sk) & 0x41u, 0x41u);
	r.tp->rcv_wnd = 65535;

	// The peer's FIN with data unread.
	r.data(S + 50, 0, TCPHDR_ACK | TCPHDR_FIN);
	EXPECT_EQ(poll(r.sk), 0x2041u | 0x104u);
}

TEST_F(tcp_poll_ioctl, queue_sizes)
{
	ktcp_sender s;
	int ans;
	s.add_run(2);
	s.tp->write_seq += 500;
	ASSERT_EQ(tcp_ioctl(s.sk, TIOCOUTQ, &ans), 0);
	EXPECT_EQ(ans, 2500);
	ASSERT_EQ(tcp_ioctl(s.sk, SIOCOUTQNSD, &ans), 0);
	EXPECT_EQ(ans, 500);
	s.sk->skc_state = SK_ST_SYN_SENT;
	ASSERT_EQ(tcp_ioctl(s.sk, TIOCOUTQ, &ans), 0);
	EXPECT_EQ(ans, 0);
	s.sk->skc_state = SK_ST_ESTABLISHED;
	s.tp->write_seq -= 500;
}

TEST_F(tcp_poll_ioctl, receive_low_water_mark)
{
	ktcp_receiver r;
	int half = init_net.ipv4.sysctl_tcp_rmem[2] / 2;
	struct {
		int set, want;
	} rows[] = {{0, 1}, {100, 100}, {half + 1, half}};
	for (auto row : rows) {
		EXPECT_EQ(tcp_set_rcvlowat(r.sk, row.set), 0);
		EXPECT_EQ(r.sk->sk_rcvlowat, row.want) << row.set;
	}
}

} // namespace
