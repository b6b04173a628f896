// Socket options of an MPTCP connection: the sets each level takes, the
// fall-back pass-through, values copied to present subflows and caught up
// by later ones, the TCP-level settings, the integer write-back and the
// receive low-water mark.
#include "conn_fixture.h"
#include <arch/uaccess.h>
#include <net/tcp_cong.h>
#include <net/tcp_cubic.h>
#include <net/tcp_sockopt.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/socket.h>
#include <uapi/tcp.h>

namespace {

// A registered algorithm whose name is exactly as long as a name can be.
struct tcp_congestion_ops long_ca;
constexpr const char LONG_CA[] = "abcdefghijklmno";
static_assert(sizeof(LONG_CA) == TCP_CA_NAME_MAX);

struct mptcp_sockopt : mptcp_conn_fixture {
	static void SetUpTestSuite()
	{
		mptcp_conn_fixture::SetUpTestSuite();
		if (!long_ca.name[0]) {
			long_ca = tcp_reno;
			INIT_LIST_HEAD(&long_ca.list);
			memcpy(long_ca.name, LONG_CA, sizeof(LONG_CA));
			ASSERT_EQ(tcp_register_congestion_control(&long_ca), 0);
			ASSERT_EQ(tcp_cubic_register(), 0);
		}
	}
	void SetUp() override
	{
		mptcp_conn_fixture::SetUp();
		host_user_reset();
	}

	static char *U(unsigned int off = 0) { return (char *)HOST_USER_START + off; }
	static void put(unsigned int off, const void *v, size_t n)
	{
		allow_user_access();
		memcpy(U(off), v, n);
		prevent_user_access();
	}
	static void take(unsigned int off, void *v, size_t n)
	{
		allow_user_access();
		memcpy(v, U(off), n);
		prevent_user_access();
	}
	int set(int level, int opt, const void *v, unsigned int len)
	{
		put(0, v, len);
		return sk->skc_prot->setsockopt(sk, level, opt, U(0), len);
	}
	int set_int(int level, int opt, int v) { return set(level, opt, &v, sizeof(v)); }
	// A read with a length of len: the answer, the length written back and the first bytes.
	int get(int level, int opt, int *len, void *out = nullptr, size_t outsz = 0)
	{
		put(1024, len, sizeof(*len));
		int r = sk->skc_prot->getsockopt(sk, level, opt, U(0), (int *)U(1024));
		take(1024, len, sizeof(*len));
		if (out)
			take(0, out, outsz);
		return r;
	}
	int get_int(int level, int opt)
	{
		int v = -12345, len = sizeof(v);
		EXPECT_EQ(get(level, opt, &len, &v, sizeof(v)), 0);
		EXPECT_EQ(len, 4);
		return v;
	}
};

TEST_F(mptcp_sockopt, options_outside_a_level_set_or_unhandled_are_refused)
{
	struct sock *ssk = subflow(true);
	struct {
		int level, opt;
		unsigned int len;
		int err;
	} cases[] = {
		{SOL_TCP, 14, 4, -ENOPROTOOPT},	   // not in TCP's set
		{SOL_TCP, TCP_SO_MAXSEG, 2, -EINVAL}, // supported: its value is read first
		{SOL_TCP, TCP_SO_MAXSEG, 4, -ENOPROTOOPT},
		{SOL_IP, IP_MTU, 4, -ENOPROTOOPT},
		{SOL_IP, IP_TTL, 4, -EOPNOTSUPP}, // supported, no handling of its own
		{SOL_IPV6, 1, 4, -ENOPROTOOPT},
		{SOL_IPV6, 16, 4, -EOPNOTSUPP},
		{284, 1, 4, -ENOPROTOOPT},
		{SOL_SOCKET, SO_ATTACH_FILTER, 8, -EOPNOTSUPP},
		{SOL_SOCKET, SO_PEEK_OFF, 4, -EOPNOTSUPP},
		{SOL_SOCKET, SO_BROADCAST, 4, 0}, // accepted without effect
		{SOL_SOCKET, SO_NOFCS, 0, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(set(c.level, c.opt, "\1\0\0\0\0\0\0\0", c.len), c.err)
			<< c.level << "/" << c.opt << " len " << c.len;
	EXPECT_EQ(msk->setsockopt_seq, 0u) << "nothing reached the subflows";
	EXPECT_FALSE(sock_flag(ssk, SK_FLAG_BROADCAST));

	// Refused before anything is locked: a release would have run the pending push.
	msk->cb_flags |= 1ul << MPTCP_PUSH_PENDING;
	EXPECT_EQ(set_int(SOL_TCP, 14, 1), -ENOPROTOOPT);
	EXPECT_TRUE(msk->cb_flags & (1ul << MPTCP_PUSH_PENDING));
	EXPECT_EQ(set_int(SOL_TCP, TCP_SO_RECV_INQ, 0), 0);
	EXPECT_FALSE(msk->cb_flags & (1ul << MPTCP_PUSH_PENDING)) << "a handled option locks and releases";
	// Reads of options the connection does not answer.
	int len = 4;
	EXPECT_EQ(get(SOL_TCP, TCP_SO_MAXSEG, &len), -EOPNOTSUPP);
	EXPECT_EQ(get(SOL_IP, IP_TTL, &len), -EOPNOTSUPP);
	EXPECT_EQ(get(SOL_IPV6, 16, &len), -EOPNOTSUPP);
	EXPECT_EQ(get(SOL_SOCKET + 2, 1, &len), -EOPNOTSUPP);

	// A fault on an integer's bytes.
	host_user_set_pages(HOST_USER_START, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(sk->skc_prot->setsockopt(sk, SOL_TCP, TCP_SO_NODELAY, U(0), 4), -EFAULT);
}

TEST_F(mptcp_sockopt, a_fallen_back_connection_hands_every_level_to_its_subflow)
{
	struct sock *ssk = subflow(true);
	set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	EXPECT_EQ(set_int(SOL_TCP, TCP_SO_KEEPCNT, 9), 0);
	EXPECT_EQ(tcp_sk(ssk)->keepalive_probes, 9);
	EXPECT_EQ(msk->keepalive_cnt, 0) << "the connection keeps nothing";
	EXPECT_EQ(get_int(SOL_TCP, TCP_SO_KEEPCNT), 9);
	// TCP's own refusal, not the connection's.
	EXPECT_EQ(set_int(SOL_TCP, TCP_SO_KEEPCNT, 0), -EINVAL);
}

TEST_F(mptcp_sockopt, nodelay_on_and_cork_off_push_pending_data)
{
	static char buf[100];
	struct sock *ssk = subflow(true);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
	// Data left pending at the connection (written while it had no subflow), then the option.
	auto pushes = [&](int opt, int val) {
		struct msghdr m = {};
		struct kvec v = {buf, sizeof(buf)};
		iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, sizeof(buf));
		m.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
		list_del_init(&ctx->node);
		EXPECT_EQ(sk->skc_prot->sendmsg(sk, &m, sizeof(buf)), 100);
		list_add_tail(&ctx->node, &msk->conn_list);
		EXPECT_NE(msk->first_pending, nullptr);
		EXPECT_EQ(set_int(SOL_TCP, opt, val), 0);
		// Handed to the subflow; whether TCP sends it at once is TCP's own rule.
		bool pushed = msk->first_pending == nullptr;
		__mptcp_push_pending(sk, 0);
		return pushed;
	};
	EXPECT_FALSE(pushes(TCP_SO_NODELAY, 0));
	EXPECT_FALSE(pushes(TCP_SO_CORK, 1));
	EXPECT_TRUE(tcp_sk(ssk)->nonagle & TCP_NAGLE_CORK);
	EXPECT_TRUE(pushes(TCP_SO_CORK, 0));
	EXPECT_TRUE(pushes(TCP_SO_NODELAY, 1));
	EXPECT_TRUE(tcp_sk(ssk)->nonagle & TCP_NAGLE_OFF);
	EXPECT_EQ(get_int(SOL_TCP, TCP_SO_NODELAY), 1);
	EXPECT_EQ(get_int(SOL_TCP, TCP_SO_CORK), 0);
}

TEST_F(mptcp_sockopt, a_congestion_control_name_is_cut_to_15_bytes_and_the_first_error_wins)
{
	struct sock *a = subflow(true), *b = subflow();
	EXPECT_EQ(set(SOL_TCP, TCP_SO_CONGESTION, "abcdefghijklmnoXYZWV", 20), 0);
	EXPECT_STREQ(msk->ca_name, LONG_CA);
	EXPECT_STREQ(inet_csk(a)->icsk_ca_ops->name, LONG_CA);
	EXPECT_STREQ(inet_csk(b)->icsk_ca_ops->name, LONG_CA);
	EXPECT_EQ(mptcp_subflow_ctx(b)->setsockopt_seq, msk->setsockopt_seq);

	EXPECT_EQ(set(SOL_TCP, TCP_SO_CONGESTION, "nosuch", 6), -ENOENT);
	EXPECT_STREQ(msk->ca_name, LONG_CA) << "a refused name is not kept";
	EXPECT_EQ(set(SOL_TCP, TCP_SO_CONGESTION, "", 0), -EINVAL);
	EXPECT_EQ(set(SOL_TCP, TCP_SO_CONGESTION, "x", 1), -ENOENT) << "one byte is a name";
	// A read goes to the first subflow even on a connected socket.
	char name[16] = {};
	int len = 16;
	EXPECT_EQ(get(SOL_TCP, TCP_SO_CONGESTION, &len, name, sizeof(name)), 0);
	EXPECT_STREQ(name, LONG_CA);

	// A later subflow on another algorithm takes the connection's when it is brought up to date.
	EXPECT_EQ(set(SOL_TCP, TCP_SO_CONGESTION, "cubic", 5), 0);
	struct sock *c = subflow();
	ASSERT_EQ(tcp_set_congestion_control(c, "reno", false, true), 0);
	mptcp_sockopt_sync(msk, c);
	EXPECT_STREQ(inet_csk(c)->icsk_ca_ops->name, "cubic");
}

TEST_F(mptcp_sockopt, keepalive_values_reach_subflows_and_default_to_the_namespace)
{
	struct sock *ssk = subflow(true);
	int saved = init_net.ipv4.sysctl_tcp_keepalive_time;
	init_net.ipv4.sysctl_tcp_keepalive_time = 7200 * HZ + 99;
	EXPECT_EQ(get_int(SOL_TCP, TCP_SO_KEEPIDLE), 7200) << "ticks / 100";
	init_net.ipv4.sysctl_tcp_keepalive_time = saved;
	EXPECT_EQ(get_int(SOL_TCP, TCP_SO_KEEPCNT), init_net.ipv4.sysctl_tcp_keepalive_probes);

	struct {
		int opt, val, err;
	} cases[] = {
		{TCP_SO_KEEPIDLE, 0, -EINVAL},	 {TCP_SO_KEEPIDLE, 1, 0},     {TCP_SO_KEEPIDLE, 32767, 0},
		{TCP_SO_KEEPIDLE, 32768, -EINVAL}, {TCP_SO_KEEPINTVL, 32767, 0}, {TCP_SO_KEEPINTVL, 32768, -EINVAL},
		{TCP_SO_KEEPCNT, 127, 0},		 {TCP_SO_KEEPCNT, 128, -EINVAL},
	};
	for (auto &c : cases) {
		u32 seq = msk->setsockopt_seq;
		EXPECT_EQ(set_int(SOL_TCP, c.opt, c.val), c.err) << c.opt << "=" << c.val;
		if (!c.err)
			EXPECT_EQ(get_int(SOL_TCP, c.opt), c.val);
		EXPECT_EQ(msk->setsockopt_seq != seq, c.err == 0) << "only a taken value moves the sequence";
	}
	EXPECT_EQ(tcp_sk(ssk)->keepalive_time, 32767u * HZ);
	EXPECT_EQ(tcp_sk(ssk)->keepalive_intvl, 32767u * HZ);
	EXPECT_EQ(tcp_sk(ssk)->keepalive_probes, 127);
	// The queued-bytes report takes 0 and 1 only.
	EXPECT_EQ(set_int(SOL_TCP, TCP_SO_RECV_INQ, 2), -EINVAL);
	EXPECT_EQ(set_int(SOL_TCP, TCP_SO_RECV_INQ, 1), 0);
	EXPECT_EQ(get_int(SOL_TCP, TCP_SO_RECV_INQ), 1);
}

TEST_F(mptcp_sockopt, integers_are_written_back_in_the_room_given)
{
	EXPECT_EQ(set_int(SOL_TCP, TCP_SO_NODELAY, 1), 0);
	struct {
		int len, want_len, ret;
	} cases[] = {{2, 1, 0}, {1, 1, 0}, {3, 1, 0}, {4, 4, 0}, {9, 4, 0}, {0, 0, 0}, {-1, -1, -EINVAL}};
	for (auto &c : cases) {
		u8 out[4] = {0xee, 0xee, 0xee, 0xee};
		put(0, out, 4);
		int len = c.len;
		EXPECT_EQ(get(SOL_TCP, TCP_SO_NODELAY, &len, out, 4), c.ret) << c.len;
		EXPECT_EQ(len, c.want_len) << c.len;
		if (c.want_len == 1) {
			EXPECT_EQ(out[0], 1);
			EXPECT_EQ(out[1], 0xee) << "one byte only";
		}
	}
	// A value above 255 in a short buffer: as many bytes of the int as asked for.
	int len = 2;
	put(1024, &len, 4);
	EXPECT_EQ(mptcp_put_int_option(U(0), (int *)U(1024), 0x12345), 0);
	take(1024, &len, 4);
	EXPECT_EQ(len, 2);
}

TEST_F(mptcp_sockopt, socket_level_values_reach_present_and_later_subflows)
{
	struct sock *now = subflow(true);
	EXPECT_EQ(set_int(SOL_SOCKET, SO_MARK, 7), 0);
	EXPECT_EQ(sk->sk_mark, 7u);
	EXPECT_EQ(now->sk_mark, 7u);
	// State in the top byte, changes counted below it.
	EXPECT_EQ(msk->setsockopt_seq, ((u32)SK_ST_ESTABLISHED << 24) + 1);
	EXPECT_EQ(mptcp_subflow_ctx(now)->setsockopt_seq, msk->setsockopt_seq);
	EXPECT_EQ(set_int(SOL_SOCKET, SO_PRIORITY, 3), 0);
	EXPECT_EQ(now->sk_priority, 3u);
	EXPECT_EQ(set_int(SOL_SOCKET, SO_KEEPALIVE, 1), 0);
	EXPECT_TRUE(sock_flag(now, SK_FLAG_KEEPOPEN));
	EXPECT_TRUE(timer_pending(&now->sk_timer)) << "TCP's keep-alive hook armed the timer";

	struct sock *later = subflow();
	EXPECT_EQ(later->sk_mark, 0u);
	mptcp_sockopt_sync(msk, later);
	EXPECT_EQ(later->sk_mark, 7u) << "a lagging sequence brings it up to date";
	EXPECT_EQ(later->sk_priority, 3u);
	EXPECT_TRUE(sock_flag(later, SK_FLAG_KEEPOPEN));
	EXPECT_EQ(mptcp_subflow_ctx(later)->setsockopt_seq, msk->setsockopt_seq);
	// An up-to-date subflow is left alone.
	later->sk_mark = 99;
	mptcp_sockopt_sync(msk, later);
	EXPECT_EQ(later->sk_mark, 99u);
	// An incoming join: the low-water mark is cleared whatever the sequence.
	later->sk_rcvlowat = 5;
	mptcp_sockopt_sync_locked(msk, later);
	EXPECT_EQ(later->sk_rcvlowat, 0);

	EXPECT_EQ(set_int(SOL_SOCKET, SO_KEEPALIVE, 0), 0);
	EXPECT_FALSE(timer_pending(&now->sk_timer));
	EXPECT_FALSE(sock_flag(now, SK_FLAG_KEEPOPEN));

	// Timestamp requests reach the subflows as on or off.
	EXPECT_EQ(set_int(SOL_SOCKET, SO_TIMESTAMP_NEW, 5), 0);
	EXPECT_TRUE(sock_flag(now, SK_FLAG_RCVTSTAMP));
	EXPECT_EQ(set_int(SOL_SOCKET, SO_TIMESTAMP_NEW, 0), 0);
	EXPECT_FALSE(sock_flag(now, SK_FLAG_RCVTSTAMP));
	sock_disable_timestamp_flag(sk, SK_FLAG_TIMESTAMP);
	sock_disable_timestamp_flag(now, SK_FLAG_TIMESTAMP);

	// Buffer sizes lock the subflows' too.
	EXPECT_EQ(set_int(SOL_SOCKET, SO_SNDBUF, 20000), 0);
	EXPECT_EQ(now->sk_sndbuf, sk->sk_sndbuf);
	EXPECT_EQ(mptcp_subflow_ctx(now)->cached_sndbuf, sk->sk_sndbuf);
	EXPECT_TRUE(now->sk_userlocks & SK_USERLOCK_SNDBUF);
	EXPECT_EQ(set_int(SOL_SOCKET, SO_RCVBUF, 1), 0);
	EXPECT_TRUE(now->sk_userlocks & SK_USERLOCK_RCVBUF);
	EXPECT_EQ(now->sk_rcvbuf, sk->sk_rcvbuf);
	EXPECT_EQ(set(SOL_SOCKET, SO_MARK, "\1\0", 2), -EINVAL) << "integers take 4 bytes";
}

TEST_F(mptcp_sockopt, record_options_check_their_lengths)
{
	struct sock *ssk = subflow(true);
	struct linger l = {1, 30};
	EXPECT_EQ(set(SOL_SOCKET, SO_LINGER, &l, 4), -EINVAL);
	EXPECT_EQ(set(SOL_SOCKET, SO_LINGER, &l, 7), -EINVAL);
	EXPECT_EQ(set(SOL_SOCKET, SO_LINGER, &l, 8), 0);
	EXPECT_TRUE(sock_flag(ssk, SK_FLAG_LINGER));
	EXPECT_EQ(ssk->sk_lingertime, sk->sk_lingertime);
	l.l_onoff = 0;
	EXPECT_EQ(set(SOL_SOCKET, SO_LINGER, &l, 8), 0);
	EXPECT_FALSE(sock_flag(ssk, SK_FLAG_LINGER));

	struct so_timestamping ts = {SOF_TIMESTAMPING_RX_SOFTWARE, 0};
	u8 room[16] = {};
	memcpy(room, &ts, sizeof(ts));
	for (unsigned int len : {0u, 3u, 5u, 6u, 7u, 9u})
		EXPECT_EQ(set(SOL_SOCKET, SO_TIMESTAMPING_NEW, room, len), -EINVAL) << len;
	EXPECT_EQ(set(SOL_SOCKET, SO_TIMESTAMPING_NEW, &ts, 4), 0);
	EXPECT_EQ(ssk->sk_tsflags, (u32)SOF_TIMESTAMPING_RX_SOFTWARE);
	ts.flags = 0;
	EXPECT_EQ(set(SOL_SOCKET, SO_TIMESTAMPING_NEW, &ts, 8), 0);
	EXPECT_EQ(ssk->sk_tsflags, 0u);
	sock_disable_timestamp_flag(sk, SK_FLAG_TIMESTAMPING_RX_SOFTWARE);
	host_user_set_pages(HOST_USER_START, 4096, HOST_USER_ABSENT);
	for (unsigned int len : {4u, 8u})
		EXPECT_EQ(sk->skc_prot->setsockopt(sk, SOL_SOCKET, SO_TIMESTAMPING_NEW, U(0), len), -EFAULT) << len;
	EXPECT_EQ(sk->skc_prot->setsockopt(sk, SOL_SOCKET, SO_LINGER, U(0), 8), -EFAULT);
}

TEST_F(mptcp_sockopt, type_of_service_reaches_every_subflow)
{
	struct sock *a = subflow(true), *b = subflow();
	EXPECT_EQ(set_int(SOL_IP, IP_TOS, 0x28), 0);
	EXPECT_EQ(inet_sk(a)->tos, 0x28);
	EXPECT_EQ(inet_sk(b)->tos, 0x28);
	EXPECT_EQ(get_int(SOL_IP, IP_TOS), 0x28);
	// Free bind belongs to a first subflow that can still be made: not on a connected socket.
	EXPECT_EQ(set_int(SOL_IP, IP_FREEBIND, 1), -EINVAL);
}

TEST_F(mptcp_sockopt, the_low_water_mark_grows_the_receive_buffers)
{
	struct sock *ssk = subflow(true);
	sk->sk_rcvbuf = 1000;
	msk->scaling_ratio = 128;
	EXPECT_EQ(mptcp_set_rcvlowat(sk, 4000), 0);
	EXPECT_EQ(sk->sk_rcvlowat, 4000);
	EXPECT_EQ(sk->sk_rcvbuf, 8000) << "4000 * 256 / 128";
	EXPECT_EQ(ssk->sk_rcvbuf, 8000);
	EXPECT_EQ(tcp_sk(ssk)->window_clamp, 4000u);
	// Never shrunk.
	EXPECT_EQ(mptcp_set_rcvlowat(sk, 0), 0);
	EXPECT_EQ(sk->sk_rcvlowat, 1);
	EXPECT_EQ(sk->sk_rcvbuf, 8000);
	// A locked buffer caps the mark at its half and is left as it is.
	sk->sk_userlocks |= SK_USERLOCK_RCVBUF;
	EXPECT_EQ(mptcp_set_rcvlowat(sk, 1 << 20), 0);
	EXPECT_EQ(sk->sk_rcvlowat, 4000);
	EXPECT_EQ(sk->sk_rcvbuf, 8000);
	sk->sk_userlocks &= ~SK_USERLOCK_RCVBUF;
	EXPECT_EQ(mptcp_set_rcvlowat(sk, 1 << 30), 0);
	EXPECT_EQ(sk->sk_rcvlowat, init_net.ipv4.sysctl_tcp_rmem[2] >> 1);

	sk->sk_protocol = IPPROTO_TCP;
	EXPECT_EQ(mptcp_set_rcvlowat(sk, 10), -EINVAL) << "an accepted plain TCP socket";
	sk->sk_protocol = IPPROTO_MPTCP;
}

} // namespace

namespace {

// A connection that has no subflow yet: the options that need one make it, and it starts up to date.
TEST_F(mptcp_sockopt, the_first_subflow_made_for_an_option_carries_earlier_ones)
{
	struct socket *c = nullptr;
	ASSERT_EQ(__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_MPTCP, &c, 0), 0);
	struct sock *csk = c->sk;
	struct mptcp_sock *cmsk = mptcp_sk(csk);
	auto cset = [&](int level, int opt, int v) {
		put(0, &v, sizeof(v));
		return csk->skc_prot->setsockopt(csk, level, opt, U(0), sizeof(v));
	};
	ASSERT_EQ(cmsk->first, nullptr);
	EXPECT_EQ(cset(SOL_SOCKET, SO_MARK, 9), 0);
	EXPECT_EQ(cmsk->setsockopt_seq, ((u32)SK_ST_CLOSE << 24) + 1);
	EXPECT_EQ(cmsk->first, nullptr) << "a mark needs no subflow";

	EXPECT_EQ(cset(SOL_SOCKET, SO_REUSEADDR, 1), 0);
	struct sock *first = cmsk->first;
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->sk_mark, 9u) << "made after the mark, synchronised when attached";
	EXPECT_EQ(mptcp_subflow_ctx(first)->setsockopt_seq, cmsk->setsockopt_seq);
	EXPECT_EQ(first->skc_reuse, 1);
	EXPECT_EQ(csk->skc_reuse, 1) << "copied back to the connection";

	EXPECT_EQ(cset(SOL_IP, IP_FREEBIND, 1), 0);
	EXPECT_TRUE(inet_test_bit(INET_FLAGS_FREEBIND, first));
	// An IPv4 subflow has no IPv6 options: its answer is returned.
	EXPECT_EQ(cset(SOL_IPV6, IPV6_V6ONLY, 1), -ENOPROTOOPT);
	EXPECT_EQ(first, cmsk->first) << "made once";
	sock_release(c);
}

} // namespace
