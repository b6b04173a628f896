// Connection set-up and subflow handshakes: the first subflow made once by
// bind, listen and connect, state refusals, SYN checks and their reset
// reasons, SYN-cookie requests, children that become connections, plain
// TCP or resets, the active side's SYN-ACK, join admission, and the receive
// mapping of subflow data.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include "support/klog.h"
#include "support/kboot.h"
#include "support/kcgroup_progs.h"
#include "support/krandom_chosen.h"
#include "support/ipv4_fixture.h"
#include "../../../net/mptcp/protocol.h"
#include <zelvo/net.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/printk.h>
#include <zelvo/checksum.h>
#include <zelvo/jiffies.h>
#include <zelvo/unaligned.h>
#include <zelvo/filter.h>
#include <net/inet_sock.h>
#include <net/inet_connection_sock.h>
#include <net/request_sock.h>
#include <net/tcp_ulp.h>
#include <uapi/fcntl.h>

namespace {

using bytes = std::vector<u8>;
// Drives MPTCP's connection set-up, handshakes and receive mapping with hand-built sockets and
// segments instead of a network peer. Byte builders make the TCP options, in() wraps them in a
// segment, and the fixtures stack up: a passive side with a listener and a request, then a
// prepared child, and an active side with a subflow that later gets queued data. Tests call the
// protocol entry points directly and then look at state, counters, reset reasons and captured
// packets. Much state is set by hand, so a test must undo references and links it made before the
// shared TearDown frees the sockets.
constexpr u8 SYN = TCPHDR_SYN, ACK = TCPHDR_ACK, FIN = TCPHDR_FIN;

// Network order: the first byte pushed is v >> 56 and the last is v >> 0, as keys, HMACs and data
// sequence numbers travel in options.
bytes be64(u64 v)
{
	bytes b;
	for (int i = 7; i >= 0; i--)
		b.push_back((u8)(v >> (8 * i)));
	return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// The second byte of each option is its whole length, so a builder whose body changes must change
// it too. The SYN form carries no key and is 4 bytes; the SYN-ACK adds one key, 4 + 8 = 12; the
// third ACK carries both, 4 + 8 + 8 = 20.
const bytes MPC_SYN = {TCPOPT_MPTCP, 4, 0x01, 0x01};
// Address id 5 and nonce 7 are fixed here, and the join tests expect them back as remote_id and
// remote_nonce. The token is written high byte first.
bytes mpj_syn(u32 token) { return cat({{TCPOPT_MPTCP, 12, 0x10, 5}, {(u8)(token >> 24), (u8)(token >> 16), (u8)(token >> 8), (u8)token}, {0, 0, 0, 7}}); }
bytes mpc_synack(u64 key) { return cat({{TCPOPT_MPTCP, 12, 0x01, 0x01}, be64(key)}); }
// The sender's key comes first and the echoed key of the receiver second, which is how the cookie
// test gets its local key from the second argument.
bytes mpc_ack(u64 sndr, u64 rcvr) { return cat({{TCPOPT_MPTCP, 20, 0x01, 0x01}, be64(sndr), be64(rcvr)}); }
// Reads 20 bytes from mac whatever the caller passes: a full 32-byte HMAC is cut to its first 20,
// and a string literal has to be at least that long.
bytes mpj_ack(const u8 *mac) { return cat({{TCPOPT_MPTCP, 24, 0x10, 0}, bytes(mac, mac + 20)}); }

// Owns what the helpers make: MPTCP sockets in socks, segments in skbs and bare TCP sockets in
// tcps. Anything handed out by mptcp_socket(), subflow() or in() is freed by TearDown, so a test
// that frees such an object itself must take it off its list first.
struct mptcp_subflow_fixture : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	std::vector<struct socket *> socks;
	std::vector<struct sk_buff *> skbs;
	std::vector<struct sock *> tcps;

	void TearDown() override
	{
		for (auto *skb : skbs)
			kfree_skb(skb);
		// The bare sockets are taken apart by hand, since their contexts did not come through the
		// normal attach path. The context is unhooked before it is freed and the state forced to
		// closed before sk_free. MPTCP sockets are released last, because the contexts point at
		// them.
		for (auto *sk : tcps) {
			skb_queue_purge(&sk->sk_receive_queue);
			if (struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(sk)) {
				inet_csk(sk)->icsk_ulp_data = nullptr;
				kfree(ctx);
			}
			tcp_sk(sk)->is_mptcp = false;
			sk->skc_state = SK_ST_CLOSE;
			sk_free(sk);
		}
		for (auto *s : socks)
			sock_release(s);
	}
	struct socket *mptcp_socket()
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_MPTCP, &s, 0), 0);
		if (s)
			socks.push_back(s);
		return s;
	}
	// A bare TCP socket with a subflow context bound to conn.
	struct sock *subflow(struct sock *conn)
	{
		struct sock *ssk = ktcp_sock();
		EXPECT_NE(ssk, nullptr);
		struct mptcp_subflow_context *ctx = mptcp_subflow_ctx_new(ssk, GFP_KERNEL);
		// No reference is taken on conn. This holds because TearDown frees the contexts before it
		// releases the MPTCP sockets; a test that moves the subflow into a connection's list has
		// to account for the references itself.
		ctx->conn = conn;
		ctx->tcp_state_change = ssk->sk_state_change;
		tcp_sk(ssk)->is_mptcp = true;
		tcps.push_back(ssk);
		return ssk;
	}
	// A received segment: header with opts, payload, sequence numbers.
	struct sk_buff *in(const bytes &opts, u8 flags, u32 seq, unsigned int payload = 0)
	{
		// The TCP data offset counts 32-bit words, so the options are padded with NOPs to a
		// multiple of 4. A 5-byte option, for example, becomes 8 bytes and gives a 28-byte header.
		bytes o = opts;
		while (o.size() % 4)
			o.push_back(TCPOPT_NOP);
		unsigned int hlen = 20 + (unsigned int)o.size();
		struct sk_buff *skb = alloc_skb(hlen + payload + 16, GFP_KERNEL);
		u8 *th = (u8 *)skb_put(skb, hlen + payload);
		memset(th, 0, hlen + payload);
		memcpy(th + 20, o.data(), o.size());
		put_unaligned_be32(seq, th + 4);
		// The header length in words sits in the top four bits and the flags in the low byte: a
		// 12-byte option makes hlen 32, so 8 << 12 is combined with the flags.
		put_unaligned_be16((u16)((hlen / 4) << 12 | flags), th + 12);
		skb_reset_transport_header(skb);
		TCP_SKB_CB(skb)->seq = seq;
		// SYN and FIN take up one sequence number: a bare SYN at 7000 ends at 7001, while a pure
		// ACK ends where it starts.
		TCP_SKB_CB(skb)->end_seq = seq + payload + ((flags & (SYN | FIN)) ? 1 : 0);
		TCP_SKB_CB(skb)->tcp_flags = flags;
		skbs.push_back(skb);
		return skb;
	}
	unsigned long count(enum mptcp_counter c) { return mptcp_counter_read(&init_net, c); }
	// Returns -1 when the segment has no MPTCP extension, so that the absence of a reason can be
	// told from a reason of 0.
	static int reason_on(const struct sk_buff *skb)
	{
		const struct mptcp_map_ext *ext = mptcp_get_ext(skb);
		return ext ? ext->reset_reason : -1;
	}
};

/* ---- Set-up entry points ---- */

TEST_F(mptcp_subflow_fixture, a_request_cache_that_cannot_be_made_stops_start_up)
{
	// Start-up runs again over the tables it fills, put back afterwards;
	// its first allocation, the IPv4 request cache, fails.
	struct request_sock_ops req4 = mptcp_subflow_request_ops_v4, req6 = mptcp_subflow_request_ops_v6;
	struct tcp_request_sock_ops hooks4 = mptcp_subflow_request_hooks_v4, hooks6 = mptcp_subflow_request_hooks_v6;
	struct inet_connection_sock_af_ops v4 = mptcp_subflow_af_ops_v4, v6 = mptcp_subflow_af_ops_v6,
					   v6m = mptcp_subflow_af_ops_v6m;
	std::string msg;
	{
		// The failure is limited to this block, so the allocations of the restore below and of
		// later tests succeed again.
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_TRUE(ktest_catch_panic([] { mptcp_subflow_setup(); }, &msg));
	}
	EXPECT_NE(msg.find("failed to init subflow v4 request sock ops"), std::string::npos) << msg;
	// The interrupted start-up may have left the tables partly refilled. They are global, and the
	// later tests in this program use them, so the saved copies go back whole.
	mptcp_subflow_request_ops_v4 = req4;
	mptcp_subflow_request_ops_v6 = req6;
	mptcp_subflow_request_hooks_v4 = hooks4;
	mptcp_subflow_request_hooks_v6 = hooks6;
	mptcp_subflow_af_ops_v4 = v4;
	mptcp_subflow_af_ops_v6 = v6;
	mptcp_subflow_af_ops_v6m = v6m;
}

TEST_F(mptcp_subflow_fixture, bind_and_listen_make_the_first_subflow_once)
{
	struct socket *s = mptcp_socket();
	ASSERT_NE(s, nullptr);
	struct mptcp_sock *msk = mptcp_sk(s->sk);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(45678);

	ASSERT_EQ(s->ops->bind(s, (struct sockaddr *)&sin, sizeof(sin)), 0);
	// Bind is what makes the first subflow here. Its pointer is kept to show that the refused
	// second bind and the two listens find this one instead of making another.
	struct sock *first = msk->first;
	ASSERT_NE(first, nullptr);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(first);
	ASSERT_NE(ctx, nullptr);
	EXPECT_TRUE(ctx->request_mptcp);
	EXPECT_EQ(ctx->subflow_id, 1u);
	EXPECT_EQ(ctx->local_id, 0);
	// The first subflow took id 1 and moved the connection's next id to 2. The same 2 after the
	// later calls shows that no further id was handed out.
	EXPECT_EQ(msk->subflow_id, 2u);
	EXPECT_EQ(ctx->conn, s->sk);
	EXPECT_EQ(first->sk_socket, s) << "the subflow hangs off the user's socket";
	EXPECT_TRUE(first->skc_net_refcnt) << "the subflow keeps its namespace alive";
	EXPECT_EQ(first->skc_prot, &mptcp_subflow_proto_v4);
	EXPECT_EQ(s->sk->skc_num, first->skc_num) << "the bound port is copied";
	EXPECT_NE(first->skc_num, 0);

	// Bound already: TCP refuses, but no second subflow is made.
	EXPECT_EQ(s->ops->bind(s, (struct sockaddr *)&sin, sizeof(sin)), -EINVAL);
	ASSERT_EQ(s->ops->listen(s, 4), 0);
	ASSERT_EQ(s->ops->listen(s, 8), 0) << "listening again only changes the backlog";
	EXPECT_EQ(msk->first, first);
	EXPECT_EQ(msk->subflow_id, 2u);
	EXPECT_TRUE(list_is_singular(&msk->conn_list));
	EXPECT_EQ(s->sk->skc_state, SK_ST_LISTEN);
	EXPECT_EQ(first->skc_state, SK_ST_LISTEN);
	EXPECT_EQ(first->sk_max_ack_backlog, 8u);

	// The listener's wake-up stays TCP's: accept waits on it.
	static int woken;
	// The counter is static because the replacement callback must be a plain function pointer,
	// which a lambda with captures cannot become. It is cleared here since a static keeps its
	// value when the test is repeated.
	woken = 0;
	void (*tcp_ready)(struct sock *) = ctx->tcp_data_ready;
	ctx->tcp_data_ready = [](struct sock *) { woken++; };
	first->sk_data_ready(first);
	EXPECT_EQ(woken, 1);
	ctx->tcp_data_ready = tcp_ready;
}

TEST_F(mptcp_subflow_fixture, set_up_refuses_outside_close_and_listen)
{
	struct socket *s = mptcp_socket();
	ASSERT_NE(s, nullptr);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;

	// A connection without its user socket makes no subflow socket.
	struct socket *made = nullptr;
	// The back pointer is cleared just for this call and restored at once, as the accept and bind
	// calls below go through the same socket.
	s->sk->sk_socket = nullptr;
	EXPECT_EQ(mptcp_subflow_new_socket(s->sk, AF_INET, &made), -EINVAL);
	EXPECT_EQ(made, nullptr);
	s->sk->sk_socket = s;

	EXPECT_EQ(s->ops->accept(s, nullptr, 0, false), -EINVAL) << "no first subflow to accept on";
	// The state is set without any handshake, so the refusal of bind comes from the state check
	// and no first subflow appears as a side effect.
	mptcp_set_state(s->sk, SK_ST_ESTABLISHED);
	EXPECT_EQ(s->ops->bind(s, (struct sockaddr *)&sin, sizeof(sin)), -EINVAL);
	EXPECT_EQ(mptcp_sk(s->sk)->first, nullptr);
	mptcp_set_state(s->sk, SK_ST_CLOSE);
	// A connected user socket may not listen.
	s->state = SS_CONNECTED;
	EXPECT_EQ(s->ops->listen(s, 1), -EINVAL);
	EXPECT_EQ(mptcp_sk(s->sk)->first, nullptr);
	s->state = SS_UNCONNECTED;
}

TEST_F(mptcp_subflow_fixture, a_failed_connect_drops_the_token_and_closes)
{
	struct socket *s = mptcp_socket();
	ASSERT_NE(s, nullptr);
	struct sock *sk = s->sk;
	struct sockaddr_in sin = {};
	// An IPv6 family in an IPv4 address makes the subflow's TCP connect fail after MPTCP has
	// already prepared its key and token. That is the path on which the token has to be taken
	// back.
	sin.sin_family = AF_INET6;
	unsigned long syntx = count(MPTCP_CNT_MPCapableSYNTX);

	// The protocol's connect is called directly, below the socket layer that would otherwise take
	// the lock, so the test holds it across the call.
	lock_sock(sk);
	int err = sk->skc_prot->connect(sk, (struct sockaddr *)&sin, sizeof(sin));
	release_sock(sk);
	EXPECT_LT(err, 0);
	EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
	struct mptcp_sock *msk = mptcp_sk(sk);
	ASSERT_NE(msk->first, nullptr);
	EXPECT_EQ(msk->write_seq, mptcp_subflow_ctx(msk->first)->idsn);
	EXPECT_EQ(mptcp_token_get_sock(&init_net, msk->token), nullptr) << "the token went with the error";
	// Counted although TCP refused the connect: the attempt is recorded before TCP's answer is
	// known.
	EXPECT_EQ(count(MPTCP_CNT_MPCapableSYNTX), syntx + 1);
	// Connecting again reuses the first subflow.
	struct sock *first = msk->first;
	lock_sock(sk);
	// The result is not looked at; this second attempt fails on the same address, and what matters
	// is that the subflow list still has one entry.
	sk->skc_prot->connect(sk, (struct sockaddr *)&sin, sizeof(sin));
	release_sock(sk);
	EXPECT_EQ(msk->first, first);
	EXPECT_TRUE(list_is_singular(&msk->conn_list));
}

// A connect program: notes the socket it ran for, turns the peer into an
// IPv6 one (which IPv4 TCP's connect refuses) and answers connect_answer.
u32 connect_answer;
// Shared between connect_prog and the test because a program is a plain function without a place
// for test state. The test clears both before attaching it.
int connect_calls;
struct sock *connect_sk;
u32 connect_prog(const void *ctx, const struct bpf_insn *)
{
	auto *k = (const struct bpf_sock_addr_kern *)ctx;
	connect_calls++;
	connect_sk = k->sk;
	k->uaddr->sa_family = AF_INET6;
	return connect_answer;
}

TEST_F(mptcp_subflow_fixture, connect_programs_run_for_the_first_subflow)
{
	struct socket *s = mptcp_socket();
	ASSERT_NE(s, nullptr);
	struct sock *sk = s->sk;
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct sockaddr_in sin = {};
	auto connect = [&] {
		// The address is filled in again for each call because connect_prog overwrites the family
		// in the very structure it is given.
		sin.sin_family = AF_INET;
		sin.sin_port = htons(80);
		sin.sin_addr.s_addr = htonl(0xc0000201);
		lock_sock(sk);
		int err = sk->skc_prot->connect(sk, (struct sockaddr *)&sin, sizeof(sin));
		release_sock(sk);
		return err;
	};
	connect_calls = 0;
	connect_sk = nullptr;
	{
		// The program stays attached until the end of this block. That is why the calls after it
		// can expect the count to stand still.
		kcgroup_progs progs(sk, cg_connect4, {connect_prog});
		connect_answer = 0;
		EXPECT_EQ(connect(), -EPERM);
		EXPECT_EQ(connect_calls, 1);
		ASSERT_NE(msk->first, nullptr);
		EXPECT_EQ(connect_sk, msk->first) << "the subflow's connect is the one checked";
		EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
		EXPECT_EQ(msk->token, 0u) << "the refusal drops the token";
		// Allowed: the subflow connects to the address the program left.
		connect_answer = 1;
		// The program answered 1, so the connect went on, but with the family it had changed to
		// IPv6. TCP's own family check then gives this error, which proves the changed address was
		// used.
		EXPECT_EQ(connect(), -EAFNOSUPPORT);
		EXPECT_EQ(connect_calls, 2);
	}
	{
		kcgroup_progs other(sk, cg_connect6, {connect_prog});
		EXPECT_EQ(connect(), -ENETUNREACH) << "an IPv4 subflow runs no IPv6 programs: no route to the peer";
		EXPECT_EQ(connect_calls, 2);
	}
	EXPECT_EQ(connect(), -ENETUNREACH);
	EXPECT_EQ(connect_calls, 2) << "nothing attached: nothing run";
	EXPECT_TRUE(list_is_singular(&msk->conn_list));
}

TEST_F(mptcp_subflow_fixture, a_connect_that_fast_open_defers_marks_the_connection)
{
	// A route to the peer; Fast Open without a cookie defers the SYN to the first send.
	ipv4_fixture fx;
	ASSERT_EQ(ipv4_fixture_setup(&fx), 0);
	int saved = init_net.ipv4.sysctl_tcp_fastopen;
	init_net.ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_CLIENT_NO_COOKIE;
	struct socket *s = mptcp_socket();
	ASSERT_NE(s, nullptr);
	struct sock *sk = s->sk;
	lock_sock(sk);
	// Made ahead of connect so that the Fast Open flag can be set on the subflow itself. The
	// helper needs the connection locked, and connect then finds this first subflow and uses it.
	struct sock *first = __mptcp_nmpc_sk(mptcp_sk(sk));
	ASSERT_FALSE(IS_ERR(first));
	tcp_sk(first)->fastopen_connect = 1;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(80);
	sin.sin_addr.s_addr = ipv4_fx_addr(10, 1, 0, 9);
	// Success is returned although no SYN has gone out: both sockets carry the deferred flag and
	// the connection already stands in SYN_SENT.
	EXPECT_EQ(sk->skc_prot->connect(sk, (struct sockaddr *)&sin, sizeof(sin)), 0);
	release_sock(sk);
	EXPECT_TRUE(inet_test_bit(INET_FLAGS_DEFER_CONNECT, first));
	EXPECT_TRUE(inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk)) << "the connection waits for the first send too";
	EXPECT_EQ(sk->skc_state, SK_ST_SYN_SENT);
	init_net.ipv4.sysctl_tcp_fastopen = saved;
	// The subflow's route holds the fixture's device: the socket goes first.
	sk_dst_reset(first);
	// Taken off the list before the release, or TearDown would release the same socket a second
	// time. It is the last entry, since this test made just one.
	socks.pop_back();
	sock_release(s);
	// Frees put off to a grace period or to the work queue are run now, so that nothing still
	// refers to the fixture's device when it is torn down.
	rcu_test_end_grace_period();
	ktest_run_work();
	ipv4_fixture_teardown(&fx);
}

/* ---- The passive side's SYN ---- */

struct mptcp_request_fixture : mptcp_subflow_fixture {
	struct socket *lsock = nullptr;
	struct sock *listener = nullptr;
	struct mptcp_subflow_request *req = nullptr;
	// The listener is a bare TCP socket bound to lsock, not lsock's own first subflow. It is never
	// hashed or put in a listening state; the request checks are called on it directly, and
	// request_mptcp marks it as one that answers MPTCP.
	void SetUp() override
	{
		lsock = mptcp_socket();
		ASSERT_NE(lsock, nullptr);
		listener = subflow(lsock->sk);
		mptcp_subflow_ctx(listener)->request_mptcp = 1;
		req = new_req();
	}
	// Order matters: the request leaves the token table while its memory is still valid, then the
	// reference it holds on a join's connection is dropped, then it is freed. The base TearDown
	// comes last because it releases the sockets.
	void TearDown() override
	{
		mptcp_token_remove_request((struct request_sock *)req);
		if (req->msk)
			sock_put((struct sock *)req->msk);
		free(req);
		mptcp_subflow_fixture::TearDown();
	}
	// Zeroed memory from calloc and not from the request cache, so it is released with free(). A
	// zeroed request has no namespace or operations; tests that reach code using them fill those
	// in.
	static struct mptcp_subflow_request *new_req()
	{
		return (struct mptcp_subflow_request *)calloc(1, sizeof(struct mptcp_subflow_request));
	}
	int check(struct sk_buff *skb) { return mptcp_subflow_check_request((struct request_sock *)req, listener, skb); }
};

TEST_F(mptcp_request_fixture, syn_checks_decide_mptcp_plain_or_refused)
{
	struct {
		const char *name;
		bytes opts;
		bool pm_listener;
		int want;
		bool capable;
		int reason;
		enum mptcp_counter counted;
	} cases[] = {
		{"MP_CAPABLE", MPC_SYN, false, 0, true, -1, MPTCP_CNT_MPCapableSYNRX},
		{"both options: plain TCP", cat({MPC_SYN, mpj_syn(1)}), false, 0, false, -1, MPTCP_CNT_MPCapableSYNRX},
		{"no option", {}, false, 0, false, -1, MPTCP_CNT_NONE},
		{"MP_CAPABLE to an endpoint listener", MPC_SYN, true, -EPERM, false, 3, MPTCP_CNT_MPCapableEndpAttempt},
		{"nothing to an endpoint listener", {}, true, -EPERM, false, 3, MPTCP_CNT_MPCapableEndpAttempt},
		{"join to an unknown token", mpj_syn(0x0badf00d), false, -EPERM, false, 1, MPTCP_CNT_MPJoinNoTokenFound},
	};
	for (const auto &c : cases) {
		// A case that accepted MP_CAPABLE left the request linked in the token table. Unlinking
		// has to come before the memset, which would wipe the node and leave the table pointing at
		// a cleared entry.
		mptcp_token_remove_request((struct request_sock *)req);
		memset(req, 0, sizeof(*req));
		mptcp_subflow_ctx(listener)->pm_listener = c.pm_listener;
		unsigned long before = c.counted ? count(c.counted) : 0;
		struct sk_buff *skb = in(c.opts, SYN, 7000);
		EXPECT_EQ(check(skb), c.want) << c.name;
		EXPECT_EQ(req->mp_capable, c.capable) << c.name;
		EXPECT_EQ(reason_on(skb), c.reason) << c.name;
		if (c.counted)
			EXPECT_EQ(count(c.counted), before + 1) << c.name;
	}
	// The last endpoint-listener flag must not reach the checks below, which would then be refused
	// with -EPERM.
	mptcp_subflow_ctx(listener)->pm_listener = 0;

	// An accepted MP_CAPABLE: a non-zero key whose token is in the table, the peer's ISN kept.
	mptcp_token_remove_request((struct request_sock *)req);
	memset(req, 0, sizeof(*req));
	ASSERT_EQ(check(in(MPC_SYN, SYN, 7000)), 0);
	EXPECT_NE(req->local_key, 0u);
	u32 token;
	u64 idsn;
	// The token and the initial data sequence number both come from the key, so computing them
	// again from local_key checks that the request is consistent in itself.
	mptcp_key_digest(req->local_key, &token, &idsn);
	EXPECT_EQ(req->token, token);
	EXPECT_EQ(req->idsn, idsn);
	// The SYN's own sequence number is kept, so the first payload byte at 7001 is byte 1 of the
	// subflow.
	EXPECT_EQ(req->ssn_offset, 7000u);
	EXPECT_FALSE(hlist_unhashed(&req->token_node));

	// A listener that does not ask for MPTCP answers as plain TCP.
	mptcp_token_remove_request((struct request_sock *)req);
	memset(req, 0, sizeof(*req));
	mptcp_subflow_ctx(listener)->request_mptcp = 0;
	EXPECT_EQ(check(in(MPC_SYN, SYN, 7000)), 0);
	EXPECT_FALSE(req->mp_capable);
}

TEST_F(mptcp_request_fixture, cookie_acks_rebuild_the_request_from_the_echoed_key)
{
	auto init = [&](const bytes &opts) {
		mptcp_token_remove_request((struct request_sock *)req);
		memset(req, 0, sizeof(*req));
		// The namespace is set again after each memset, because the zeroed request would otherwise
		// leave the cookie path without one.
		req_to_sk((struct request_sock *)req)->skc_net = &init_net;
		return mptcp_subflow_init_cookie_req((struct request_sock *)req, listener, in(opts, ACK, 9001));
	};
	EXPECT_EQ(init(mpc_ack(0, 0x55)), -EINVAL) << "a zero sender key";
	EXPECT_EQ(init({}), 0);
	EXPECT_FALSE(req->mp_capable);
	ASSERT_EQ(init(mpc_ack(0x1234, 0x5678)), 0);
	EXPECT_TRUE(req->mp_capable);
	EXPECT_EQ(req->local_key, 0x5678u);
	// The request is rebuilt from the third ACK, not from the SYN. That ACK is one past the SYN,
	// so 9001 - 1 gives the offset the SYN would have set.
	EXPECT_EQ(req->ssn_offset, 9000u);
	// A join cookie that was never saved.
	EXPECT_EQ(init(mpj_ack((const u8 *)"01234567890123456789")), -EINVAL);
}

TEST_F(mptcp_request_fixture, an_mp_capable_request_tries_five_keys_then_goes_on_as_plain_tcp)
{
	// Connections already holding the tokens of the first keys.
	const u64 keys[] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666};
	std::vector<struct mptcp_sock *> holders;
	// Makes a token taken: a temporary request turns the key into a token and enters it in the
	// table, then the entry moves to a made-up connection. That connection has just the fields set
	// here, and stays in the table until the end of the case.
	auto hold = [&](u64 key) {
		struct mptcp_subflow_request r = {};
		r.local_key = key;
		ASSERT_EQ(mptcp_token_insert_request((struct request_sock *)&r), 0);
		auto *m = (struct mptcp_sock *)calloc(1, sizeof(struct mptcp_sock));
		m->skc_net = &init_net;
		m->skc_prot = &tcp_prot;
		refcount_set(&m->skc_refcnt, 1);
		m->token = r.token;
		mptcp_token_move_to_connection((struct request_sock *)&r, (struct sock *)m);
		holders.push_back(m);
	};
	// With four keys in use the fifth try gets 0x5555 and MPTCP goes on; with five in use the last
	// try collides as well and the request falls back. Both limits are run with and without a SYN
	// cookie.
	const struct {
		bool cookie;
		unsigned int in_use; // of the first keys
		bool capable;
	} cases[] = {{true, 4, true}, {true, 5, false}, {false, 4, true}, {false, 5, false}};
	for (const auto &c : cases) {
		mptcp_token_remove_request((struct request_sock *)req);
		memset(req, 0, sizeof(*req));
		for (unsigned int i = 0; i < c.in_use; i++)
			hold(keys[i]);
		((struct request_sock *)req)->syncookie = c.cookie;
		// A zero key is drawn again without counting as a try.
		krandom_chosen &chosen = krandom_chosen_values();
		chosen.clear();
		// The zero comes first, so with five real keys drawn after it six values are taken in all,
		// whether or not the fifth key succeeds.
		chosen.add<u64>(0);
		for (u64 k : keys)
			chosen.add(k);
		unsigned long fallbacks = count(MPTCP_CNT_MPFallbackTokenInit);
		EXPECT_EQ(check(in(MPC_SYN, SYN, 7000)), 0);
		EXPECT_EQ(chosen.taken, 6u) << c.cookie << c.in_use << ": the zero key and five more";
		chosen.clear();
		EXPECT_EQ(req->mp_capable, c.capable) << c.cookie << c.in_use;
		EXPECT_EQ(count(MPTCP_CNT_MPFallbackTokenInit), fallbacks + (c.capable ? 0 : 1)) << c.cookie << c.in_use;
		if (c.capable) {
			EXPECT_EQ(req->local_key, keys[4]);
			u32 token;
			mptcp_key_digest(keys[4], &token, nullptr);
			EXPECT_EQ(req->token, token);
			// A cookie request keeps no state between the SYN and the ACK, so its token is checked
			// for being free but not entered in the table.
			EXPECT_EQ(hlist_unhashed(&req->token_node), c.cookie) << "only a request without a cookie is kept";
		}
		// Each holder leaves the table before its memory is freed, and the next case starts with
		// the same keys unused.
		for (auto *m : holders) {
			mptcp_token_remove_connection(m);
			free(m);
		}
		holders.clear();
	}
}

/* ---- Children ---- */

// The listener's TCP child maker: hands out the prepared child with the request's context.
struct sock *g_child;
struct sock *fake_syn_recv_sock(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req)
{
	(void)sk, (void)skb, (void)dst, (void)req_unhash;
	*own_req = true;
	// Gives the child its context from the request, as TCP's real child creation would through the
	// upper-layer hook. The child travels in a global because this function has a fixed signature.
	mptcp_subflow_ulp_clone_req(req, g_child, GFP_KERNEL);
	return g_child;
}

// Lets mptcp_subflow_create_child run without a real TCP handshake. The listener's context is
// pointed at a private copy of the IPv4 operations in which syn_recv_sock hands out g_child. A
// test can swap that hook in ops without touching ipv4_specific. The child is on the tcps list, so
// TearDown frees it unless its references say otherwise.
struct mptcp_child_fixture : mptcp_request_fixture {
	struct inet_connection_sock_af_ops ops;
	void SetUp() override
	{
		mptcp_request_fixture::SetUp();
		ops = ipv4_specific;
		ops.syn_recv_sock = fake_syn_recv_sock;
		mptcp_subflow_ctx(listener)->icsk_af_ops = &ops;
		g_child = ktcp_sock();
		tcp_sk(g_child)->is_mptcp = true;
		ktcp_capture_on(g_child);
		tcps.push_back(g_child);
		req->is_mptcp = true;
		((struct request_sock *)req)->rsk_ops = &mptcp_subflow_request_ops_v4;
	}
	// For the usual case of a child that belongs to this call. Tests of a missing or unowned child
	// call the create function directly, because own is expected to be true here.
	struct sock *make_child(struct sk_buff *skb)
	{
		bool own = false;
		struct sock *child = mptcp_subflow_create_child(listener, skb, (struct request_sock *)req, nullptr,
								nullptr, &own);
		EXPECT_TRUE(own);
		return child;
	}
};

TEST_F(mptcp_child_fixture, a_third_ack_without_mp_capable_gives_a_plain_child)
{
	req->mp_capable = 1;
	unsigned long before = count(MPTCP_CNT_MPCapableFallbackACK);
	struct sock *child = make_child(in({}, ACK, 7001));
	EXPECT_EQ(child, g_child);
	// The fallback takes the context away as well as the flag, so later TCP code sees no trace of
	// MPTCP on the child.
	EXPECT_EQ(mptcp_subflow_ctx(child), nullptr);
	EXPECT_FALSE(tcp_sk(child)->is_mptcp);
	EXPECT_EQ(count(MPTCP_CNT_MPCapableFallbackACK), before + 1);

	// A request that never was MPTCP ends the same way.
	req->is_mptcp = false;
	// The first child was turned into plain TCP, which cleared this flag on the shared g_child. It
	// is set again so that the second round has something to clear.
	tcp_sk(g_child)->is_mptcp = true;
	make_child(in({}, ACK, 7001));
	EXPECT_EQ(count(MPTCP_CNT_MPCapableFallbackACK), before + 2);
	EXPECT_EQ(mptcp_subflow_ctx(g_child), nullptr);
	EXPECT_FALSE(tcp_sk(g_child)->is_mptcp);
}

// TCP's child maker when it made no child, or made one for a request another call owns.
struct sock *no_child_syn_recv_sock(const struct sock *, struct sk_buff *, struct request_sock *, struct dst_entry *,
				    struct request_sock *, bool *own_req)
{
	*own_req = true;
	return nullptr;
}
struct sock *unowned_syn_recv_sock(const struct sock *, struct sk_buff *, struct request_sock *req, struct dst_entry *,
				   struct request_sock *, bool *own_req)
{
	*own_req = false;
	// The child has its context but the call is told that the request is not its own. This
	// separates having a context from being allowed to build a connection on it.
	mptcp_subflow_ulp_clone_req(req, g_child, GFP_KERNEL);
	return g_child;
}

TEST_F(mptcp_child_fixture, only_a_child_made_for_this_call_becomes_a_connection)
{
	req->mp_capable = 1;
	req->local_key = 0x5678;
	// Set beforehand as a marker. The create function would write this field for a child it
	// handles, so finding it still set proves that neither the missing nor the unowned child got
	// that far.
	tcp_rsk((struct request_sock *)req)->drop_req = 1;
	unsigned long fallbacks = count(MPTCP_CNT_MPCapableFallbackACK);
	ops.syn_recv_sock = no_child_syn_recv_sock;
	bool own = false;
	EXPECT_EQ(mptcp_subflow_create_child(listener, in(mpc_ack(0x1234, 0x5678), ACK, 7001),
					     (struct request_sock *)req, nullptr, nullptr, &own),
		  nullptr);
	EXPECT_TRUE(tcp_rsk((struct request_sock *)req)->drop_req) << "no child: the request is left as it was";

	ops.syn_recv_sock = unowned_syn_recv_sock;
	struct sock *child = mptcp_subflow_create_child(listener, in(mpc_ack(0x1234, 0x5678), ACK, 7001),
							 (struct request_sock *)req, nullptr, nullptr, &own);
	EXPECT_FALSE(own);
	ASSERT_EQ(child, g_child);
	ASSERT_NE(mptcp_subflow_ctx(child), nullptr);
	EXPECT_EQ(mptcp_subflow_ctx(child)->conn, nullptr) << "another call's request makes no connection here";
	EXPECT_TRUE(tcp_rsk((struct request_sock *)req)->drop_req);
	EXPECT_EQ(count(MPTCP_CNT_MPCapableFallbackACK), fallbacks);
}

TEST_F(mptcp_child_fixture, a_join_third_ack_with_a_wrong_hmac_is_reset_with_reason_3)
{
	struct socket *owner = mptcp_socket();
	ASSERT_NE(owner, nullptr);
	// The request owns one reference on the connection named in req->msk. TearDown gives it back
	// if the field is still set then.
	sock_hold(owner->sk);
	req->mp_join = 1;
	req->msk = mptcp_sk(owner->sk);
	unsigned long before = count(MPTCP_CNT_MPJoinAckHMacFailure);
	struct sk_buff *skb = in(mpj_ack((const u8 *)"not the right hmac!!"), ACK, 7001);
	// The references of TCP's caller, which releases each refused child.
	sock_hold(g_child);
	sock_hold(g_child);
	struct sock *child = make_child(skb);
	EXPECT_EQ(child, g_child) << "still returned for the caller to release";
	EXPECT_EQ(count(MPTCP_CNT_MPJoinAckHMacFailure), before + 1);
	EXPECT_EQ(reason_on(skb), 3);
	EXPECT_TRUE(req->drop_req);
	EXPECT_EQ(child->skc_state, SK_ST_CLOSE);
	EXPECT_EQ(mptcp_subflow_ctx(child), nullptr);
	// The missing third-ACK option on a join is fatal too, with reason 1.
	g_child->skc_state = SK_ST_ESTABLISHED;
	tcp_sk(g_child)->is_mptcp = true;
	skb = in({}, ACK, 7001);
	make_child(skb);
	EXPECT_EQ(reason_on(skb), 1);
}

TEST_F(mptcp_child_fixture, a_join_third_ack_joins_only_on_the_connection_port_or_an_announced_one)
{
	struct socket *owner = mptcp_socket();
	ASSERT_NE(owner, nullptr);
	struct mptcp_sock *msk = mptcp_sk(owner->sk);
	mptcp_set_state(owner->sk, SK_ST_ESTABLISHED);
	msk->fully_established = true;
	msk->local_key = 0x1234;
	msk->remote_key = 0x5678;
	req->mp_join = 1;
	req->local_nonce = 11;
	req->remote_nonce = 22;
	// The message is the peer's nonce 22 followed by this side's 11, each in four bytes, and the
	// peer's key comes first. That is the order in which the peer computes the HMAC for its third
	// ACK.
	u8 msg[8] = {0, 0, 0, 22, 0, 0, 0, 11}, mac[32];
	mptcp_hmac_sha256(msk->remote_key, msk->local_key, msg, 8, mac);

	struct {
		u16 listener_port;
		bool joined;
	} cases[] = {{6000, true}, {6001, false}};
	for (auto &c : cases) {
		inet_sk(owner->sk)->inet_sport = htons(6000);
		inet_sk(listener)->inet_sport = htons(c.listener_port);
		// One reference per case for req->msk: a child that joins keeps it through its context,
		// and a refused one gives it back.
		sock_hold(owner->sk);
		req->msk = msk;
		g_child->skc_state = SK_ST_ESTABLISHED;
		tcp_sk(g_child)->is_mptcp = true;
		unsigned long ack = count(MPTCP_CNT_MPJoinAckRx), mismatch = count(MPTCP_CNT_MismatchPortAckRx);
		// A refused child is released by TCP's caller.
		if (!c.joined)
			sock_hold(g_child);
		struct sock *child = make_child(in(mpj_ack(mac), ACK, 7001));
		// The booleans count as 0 or 1: on port 6000 the join counter moves and the mismatch
		// counter does not, and on 6001 the other way round. The HMAC is right both times, so the
		// port alone decides.
		EXPECT_EQ(count(MPTCP_CNT_MPJoinAckRx), ack + c.joined) << c.listener_port;
		EXPECT_EQ(count(MPTCP_CNT_MismatchPortAckRx), mismatch + !c.joined) << c.listener_port;
		if (c.joined) {
			struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(child);
			ASSERT_NE(ctx, nullptr);
			EXPECT_EQ(ctx->conn, owner->sk);
			EXPECT_EQ(msk->pm.subflows, 1) << "the join counts against the limit";
			// Undoes the join so that g_child can serve the next case: the node leaves the
			// connection's list, the reference the list held on the child goes, and so does the
			// one the context held on the connection. The context is unhooked before it is freed,
			// or the next case and TearDown would find a dangling pointer.
			list_del_init(&ctx->node);
			sock_put(child);
			sock_put(owner->sk);
			inet_csk(child)->icsk_ulp_data = nullptr;
			kfree(ctx);
		}
	}
	mptcp_set_state(owner->sk, SK_ST_CLOSE);
}

TEST_F(mptcp_child_fixture, an_mp_capable_third_ack_makes_a_new_connection)
{
	// This gives lsock a first subflow of its own, apart from the bare listener used to make the
	// child. The new connection is made from a connection that is really listening.
	ASSERT_EQ(lsock->ops->listen(lsock, 4), 0) << "the listener connection";
	// Runs the SYN step for real, so that the request has a key, a token in the table and a data
	// sequence number for the third ACK to be matched with.
	ASSERT_EQ(mptcp_subflow_check_request((struct request_sock *)req, listener, in(MPC_SYN, SYN, 7000)), 0);
	ASSERT_TRUE(req->mp_capable);
	g_child->skc_state = SK_ST_ESTABLISHED;
	tcp_sk(g_child)->snd_wnd = 1000;
	struct sock *child = make_child(in(mpc_ack(0xabcdef, req->local_key), ACK, 7001));
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(child);
	ASSERT_NE(ctx, nullptr);
	ASSERT_NE(ctx->conn, nullptr);
	struct sock *nsk = ctx->conn;
	struct mptcp_sock *msk = mptcp_sk(nsk);
	EXPECT_NE(nsk, lsock->sk);
	EXPECT_EQ(nsk->skc_state, SK_ST_ESTABLISHED);
	EXPECT_TRUE(msk->in_accept_queue);
	EXPECT_EQ(msk->first, child);
	EXPECT_EQ(msk->subflow_id, 2u);
	EXPECT_EQ(ctx->subflow_id, 1u);
	EXPECT_EQ(msk->token, req->token);
	EXPECT_EQ(msk->local_key, req->local_key);
	EXPECT_EQ(msk->write_seq, req->idsn + 1);
	// The peer's window of 1000 is counted from the first data byte, idsn + 1. One number before
	// it is taken up by the MP_CAPABLE handshake, as a SYN takes one in TCP.
	EXPECT_EQ(msk->wnd_end, req->idsn + 1 + 1000);
	EXPECT_TRUE(msk->pm.server_side);
	EXPECT_TRUE(ctx->fully_established && msk->fully_established) << "the third ACK carried the key";
	EXPECT_EQ(msk->remote_key, 0xabcdefu);
	EXPECT_TRUE(ctx->pm_notified);
	EXPECT_EQ(mptcp_token_get_sock(&init_net, req->token), msk) << "the token moved to the connection";
	// Gives back the reference that the token lookup above took.
	sock_put(nsk);
}

// An MP_CAPABLE child waiting on the listener's first subflow, accepted with
// its first subflow in the given state; the connection's state after accept.
struct mptcp_accept_fixture : mptcp_child_fixture {
	// Makes a connection through the third ACK, puts its subflow in child_state, queues it on the
	// listener and accepts it. Returns the connection's state right after accept, or -1 if no
	// connection was made. The child is open while the connection is being built and changes state
	// afterwards, as if the peer had closed it while it waited.
	int accept_in_state(int child_state)
	{
		EXPECT_EQ(lsock->ops->listen(lsock, 4), 0);
		EXPECT_EQ(mptcp_subflow_check_request((struct request_sock *)req, listener, in(MPC_SYN, SYN, 7000)), 0);
		g_child->skc_state = SK_ST_ESTABLISHED;
		struct sock *child = make_child(in(mpc_ack(0xabcdef, req->local_key), ACK, 7001));
		struct sock *nsk = mptcp_subflow_ctx(child) ? mptcp_subflow_ctx(child)->conn : nullptr;
		EXPECT_NE(nsk, nullptr);
		if (!nsk)
			return -1;
		child->skc_state = child_state;
		// Accept looks at the queue of lsock's own first subflow, not at the bare listener, so the
		// child is moved over by queueing it there under a plain TCP request.
		struct sock *first = mptcp_sk(lsock->sk)->first;
		struct request_sock *r = inet_reqsk_alloc(&tcp_v4_request_ops, first, true);
		refcount_set(&r->rsk_refcnt, 1);
		EXPECT_EQ(inet_csk_reqsk_queue_add(first, r, child), child);
		struct socket *newsock = nullptr;
		EXPECT_EQ(sock_create_lite(AF_INET, SOCK_STREAM, 0, &newsock), 0);
		newsock->ops = lsock->ops;
		EXPECT_EQ(lsock->ops->accept(lsock, newsock, O_NONBLOCK, false), 0);
		EXPECT_EQ(newsock->sk, nsk);
		EXPECT_FALSE(mptcp_sk(nsk)->in_accept_queue);
		// Read before the clean-up below, which stops the timer, unhooks both sockets and drops
		// the connection.
		int state = nsk->skc_state;
		// Taken apart by hand: the test frees the child, the connection goes with its last reference.
		mptcp_stop_tout_timer(nsk);
		// Neither socket may keep pointing at newsock, which is released next. newsock loses its
		// ops and sk as well, so that its release does not close a connection this function takes
		// apart itself.
		nsk->sk_socket = nullptr;
		nsk->sk_wq = nullptr;
		child->sk_socket = nullptr;
		child->sk_wq = nullptr;
		newsock->ops = nullptr;
		newsock->sk = nullptr;
		sock_release(newsock);
		child->skc_state = SK_ST_CLOSE;
		sock_put(nsk);
		return state;
	}
};

TEST_F(mptcp_accept_fixture, a_connection_whose_only_subflow_closed_before_accept_is_given_closed)
{
	// The closed child is the connection's last subflow, so accept still succeeds but what it
	// gives out is closed already.
	EXPECT_EQ(accept_in_state(SK_ST_CLOSE), SK_ST_CLOSE);
}

TEST_F(mptcp_accept_fixture, a_connection_whose_first_subflow_is_open_is_given_open)
{
	EXPECT_EQ(accept_in_state(SK_ST_ESTABLISHED), SK_ST_ESTABLISHED);
}

TEST_F(mptcp_child_fixture, a_join_child_refused_after_taking_its_connection_gives_the_reference_back)
{
	struct socket *owner = mptcp_socket();
	ASSERT_NE(owner, nullptr);
	struct mptcp_sock *msk = mptcp_sk(owner->sk);
	mptcp_set_state(owner->sk, SK_ST_ESTABLISHED);
	msk->fully_established = true;
	msk->local_key = 0x1234;
	msk->remote_key = 0x5678;
	req->mp_join = 1;
	req->local_nonce = 11;
	req->remote_nonce = 22;
	u8 msg[8] = {0, 0, 0, 22, 0, 0, 0, 11}, mac[32];
	mptcp_hmac_sha256(msk->remote_key, msk->local_key, msg, 8, mac);
	// Refused on the port, after the request's reference moved to the child.
	inet_sk(owner->sk)->inet_sport = htons(6000);
	inet_sk(listener)->inet_sport = htons(6001);
	// Counted before the request takes its reference. If the refused child returns the one it was
	// given, the count ends at this value again; one too many would be a leak and one too few an
	// early free.
	unsigned int refs = refcount_read(&owner->sk->skc_refcnt);
	sock_hold(owner->sk);
	req->msk = msk;
	// TCP's clone leaves the child with the listener's upper layer.
	inet_csk(g_child)->icsk_ulp_ops = &mptcp_subflow_ulp_ops;
	g_child->skc_state = SK_ST_ESTABLISHED;
	tcp_sk(g_child)->is_mptcp = true;
	// The reference of TCP's caller, which releases the refused child.
	sock_hold(g_child);
	struct sock *child = make_child(in(mpj_ack(mac), ACK, 7001));
	EXPECT_EQ(child->skc_state, SK_ST_CLOSE);
	EXPECT_EQ(refcount_read(&owner->sk->skc_refcnt), refs);
	EXPECT_EQ(mptcp_subflow_ctx(child), nullptr);
	EXPECT_EQ(inet_csk(child)->icsk_ulp_ops, nullptr);
	EXPECT_FALSE(tcp_sk(child)->is_mptcp);
	// Leaving MPTCP also means restoring TCP's callbacks and protocol table. A callback left
	// behind would look for a context that is gone.
	EXPECT_EQ(child->sk_data_ready, sk_default_data_ready);
	EXPECT_EQ(child->sk_write_space, sk_stream_write_space);
	EXPECT_EQ(child->skc_prot, &tcp_prot);
	mptcp_set_state(owner->sk, SK_ST_CLOSE);
}

TEST_F(mptcp_child_fixture, a_closing_listener_force_closes_connections_never_accepted)
{
	ASSERT_EQ(lsock->ops->listen(lsock, 4), 0);
	ASSERT_EQ(mptcp_subflow_check_request((struct request_sock *)req, listener, in(MPC_SYN, SYN, 7000)), 0);
	inet_csk(g_child)->icsk_ulp_ops = &mptcp_subflow_ulp_ops;
	g_child->skc_state = SK_ST_ESTABLISHED;
	struct sock *child = make_child(in(mpc_ack(0xabcdef, req->local_key), ACK, 7001));
	ASSERT_NE(mptcp_subflow_ctx(child), nullptr);
	struct sock *nsk = mptcp_subflow_ctx(child)->conn;
	ASSERT_NE(nsk, nullptr);
	ASSERT_TRUE(mptcp_sk(nsk)->in_accept_queue);
	// Kept alive past its destruction, to be looked at.
	sock_hold(nsk);
	// Queued before it and passed over: a plain TCP child, and an MPTCP one without a connection.
	struct sock *plain = ktcp_sock(), *lone = ktcp_sock();
	tcps.push_back(plain);
	tcps.push_back(lone);
	tcp_sk(lone)->is_mptcp = true;
	mptcp_subflow_ctx_new(lone, GFP_KERNEL);
	// These requests only serve as links in the accept queue. They are made with calloc, are put
	// in no table, and are freed by the test itself.
	struct mptcp_subflow_request *plain_req = new_req(), *lone_req = new_req();
	struct request_sock *r0 = (struct request_sock *)plain_req, *r1 = (struct request_sock *)lone_req;
	struct request_sock *r2 = (struct request_sock *)req;
	r0->sk = plain;
	// The queue reads plain, lone, child. The connection sits last, so the walk has to pass over
	// both others to reach it.
	r0->dl_next = r1;
	r1->sk = lone;
	r1->dl_next = r2;
	r2->sk = child;
	r2->dl_next = nullptr;
	struct request_sock_queue *queue = &inet_csk(listener)->icsk_accept_queue;
	queue->rskq_accept_head = r0;
	queue->rskq_accept_tail = r2;

	// The flush is called with the listener locked, and the check after it shows that it must
	// still be locked on return.
	lock_sock(listener);
	mptcp_subflow_flush_accept_queue(lsock->sk, listener);
	EXPECT_TRUE(sock_owned_by_user(listener)) << "given back locked";
	release_sock(listener);
	// Flushing closes the MPTCP connections but leaves the links as they were, because TCP walks
	// the same queue afterwards to get rid of the child sockets.
	EXPECT_EQ(queue->rskq_accept_head, r0) << "TCP disposes of the children itself";
	EXPECT_NE(mptcp_subflow_ctx(lone), nullptr);
	EXPECT_EQ(queue->rskq_accept_tail, r2);
	EXPECT_EQ(nsk->skc_state, SK_ST_CLOSE);
	EXPECT_TRUE(sock_flag(nsk, SK_FLAG_DEAD));
	EXPECT_EQ(mptcp_sk(nsk)->first, nullptr);
	EXPECT_TRUE(list_empty(&mptcp_sk(nsk)->conn_list));
	// The connection has lost its token, its subflow and its place with the listener, so the
	// reference taken above is what keeps it readable here.
	EXPECT_EQ(refcount_read(&nsk->skc_refcnt), 1u) << "only the test's reference is left";
	EXPECT_EQ(mptcp_subflow_ctx(child), nullptr) << "the child goes on as plain TCP";
	EXPECT_FALSE(tcp_sk(child)->is_mptcp);
	EXPECT_EQ(mptcp_token_get_sock(&init_net, req->token), nullptr);
	// Emptied by hand: the requests are freed below or in TearDown and the children are on the
	// tcps list, so the listener must not find them when it goes.
	queue->rskq_accept_head = queue->rskq_accept_tail = nullptr;
	sock_put(nsk);
	free(plain_req);
	free(lone_req);
}

/* ---- The active side's SYN-ACK ---- */

struct mptcp_active_fixture : mptcp_subflow_fixture {
	struct socket *s = nullptr;
	struct sock *ssk = nullptr;
	struct mptcp_subflow_context *ctx = nullptr;
	// Stands at the moment just before the SYN-ACK is handled: TCP is already established on the
	// subflow while the connection is still in SYN_SENT. Packets that the subflow sends are
	// captured, and the capture is emptied so that counts start from zero.
	void SetUp() override
	{
		s = mptcp_socket();
		ASSERT_NE(s, nullptr);
		ssk = subflow(s->sk);
		ctx = mptcp_subflow_ctx(ssk);
		ctx->icsk_af_ops = &ipv4_specific;
		ctx->local_key = 0x1111;
		ssk->skc_state = SK_ST_ESTABLISHED;
		mptcp_set_state(s->sk, SK_ST_SYN_SENT);
		mptcp_sk(s->sk)->first = ssk;
		ktcp_capture_on(ssk);
		ktcp_captured().clear();
	}
	void TearDown() override
	{
		// The connection's first pointer was set without a reference. It is cleared before the
		// base TearDown frees the subflow, because the connection is released after it and would
		// otherwise reach freed memory.
		mptcp_sk(s->sk)->first = nullptr;
		mptcp_subflow_fixture::TearDown();
	}
};

TEST_F(mptcp_active_fixture, an_mp_capable_synack_finishes_the_connect)
{
	ctx->request_mptcp = 1;
	unsigned long before = count(MPTCP_CNT_MPCapableSYNACKRX);
	mptcp_subflow_synack_received(ssk, in(mpc_synack(0x2222), SYN | ACK, 300));
	struct mptcp_sock *msk = mptcp_sk(s->sk);
	EXPECT_TRUE(ctx->mp_capable && ctx->conn_finished);
	EXPECT_EQ(ctx->ssn_offset, 300u);
	EXPECT_EQ(count(MPTCP_CNT_MPCapableSYNACKRX), before + 1);
	EXPECT_EQ(msk->local_key, 0x1111u);
	EXPECT_EQ(msk->remote_key, 0x2222u);
	u64 idsn;
	mptcp_key_digest(0x2222, nullptr, &idsn);
	// The peer's key gives its initial data sequence number. Its first data byte is one past that,
	// and both the subflow's mapping and the connection's acknowledgement start there.
	EXPECT_EQ(ctx->map_seq, idsn + 1);
	EXPECT_EQ(msk->ack_seq, idsn + 1);
	EXPECT_EQ(s->sk->skc_state, SK_ST_ESTABLISHED);
	EXPECT_FALSE(mptcp_is_fallen_back(msk));
	// Only the first SYN-ACK counts.
	mptcp_subflow_synack_received(ssk, in(mpc_synack(0x3333), SYN | ACK, 300));
	// conn_finished was set by the first SYN-ACK, so the different key 0x3333 in the second is
	// ignored, and neither the counter nor remote_key moves.
	EXPECT_EQ(count(MPTCP_CNT_MPCapableSYNACKRX), before + 1);
	EXPECT_EQ(msk->remote_key, 0x2222u);
}

TEST_F(mptcp_active_fixture, a_synack_without_mp_capable_falls_back_or_resets)
{
	ctx->request_mptcp = 1;
	unsigned long before = count(MPTCP_CNT_MPCapableFallbackSYNACK);
	mptcp_subflow_synack_received(ssk, in({}, SYN | ACK, 300));
	struct mptcp_sock *msk = mptcp_sk(s->sk);
	EXPECT_TRUE(mptcp_is_fallen_back(msk));
	EXPECT_FALSE(msk->allow_subflows);
	EXPECT_EQ(count(MPTCP_CNT_MPCapableFallbackSYNACK), before + 1);
	EXPECT_EQ(s->sk->skc_state, SK_ST_ESTABLISHED);

	// Not allowed to fall back any more: the subflow is reset.
	clear_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	// Together with the cleared bit and conn_finished, this takes the connection back to before
	// the SYN-ACK, but with fallback ruled out. The same segment that was harmless above now ends
	// in a reset.
	msk->allow_infinite_fallback = false;
	ctx->conn_finished = 0;
	ktcp_captured().clear();
	mptcp_subflow_synack_received(ssk, in({}, SYN | ACK, 300));
	EXPECT_FALSE(mptcp_is_fallen_back(msk));
	EXPECT_EQ(ssk->skc_state, SK_ST_CLOSE);
	EXPECT_EQ(ktcp_captured().pkts.size(), 1u);
}

TEST_F(mptcp_active_fixture, a_join_synack_with_a_wrong_truncated_hmac_is_reset_with_reason_1)
{
	ctx->request_join = 1;
	ctx->remote_key = 0x2222;
	unsigned long before = count(MPTCP_CNT_MPJoinAckHMacFailure);
	// The SYN-ACK form of a join is 4 + 8 + 4 = 16 bytes: the head, a truncated 8-byte HMAC and
	// the peer's nonce 9. The HMAC is an arbitrary value that does not match the keys set here.
	bytes synack = cat({{TCPOPT_MPTCP, 16, 0x10, 1}, be64(0x0102030405060708ull), {0, 0, 0, 9}});
	mptcp_subflow_synack_received(ssk, in(synack, SYN | ACK, 300));
	EXPECT_EQ(count(MPTCP_CNT_MPJoinAckHMacFailure), before + 1);
	EXPECT_EQ(ctx->reset_reason, 1);
	EXPECT_EQ(ssk->skc_state, SK_ST_CLOSE);
	EXPECT_FALSE(ctx->mp_join);
}

TEST_F(mptcp_subflow_fixture, a_simultaneous_open_falls_back)
{
	struct socket *s = mptcp_socket();
	ASSERT_NE(s, nullptr);
	struct mptcp_sock *msk = mptcp_sk(s->sk);
	// Making the first subflow needs the connection locked. The lock is given back before the
	// state change is run, so that callback finds the connection free.
	lock_sock(s->sk);
	struct sock *ssk = __mptcp_nmpc_sk(msk);
	release_sock(s->sk);
	ASSERT_FALSE(IS_ERR(ssk));
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
	mptcp_set_state(s->sk, SK_ST_SYN_SENT);
	// Established without MPTCP having seen a SYN-ACK.
	ssk->skc_state = SK_ST_ESTABLISHED;
	// Calls the state callback installed on the subflow, not TCP's own. It finds the subflow
	// established with conn_finished still 0, which is how it recognises an open without a
	// SYN-ACK.
	ssk->sk_state_change(ssk);
	EXPECT_TRUE(ctx->conn_finished);
	EXPECT_TRUE(mptcp_is_fallen_back(msk));
	EXPECT_EQ(s->sk->skc_state, SK_ST_ESTABLISHED);
	// A SYN-ACK seen first: nothing happens.
	clear_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	// conn_finished is set from the first call, so this one must not fall back again. The bit was
	// cleared to make such a second fallback visible.
	ssk->sk_state_change(ssk);
	EXPECT_FALSE(mptcp_is_fallen_back(msk));
	ssk->skc_state = SK_ST_CLOSE;
}

/* ---- Join admission ---- */

TEST_F(mptcp_active_fixture, joins_need_full_establishment_and_wait_for_the_owner)
{
	struct mptcp_sock *msk = mptcp_sk(s->sk);
	struct sock *join = subflow(s->sk);
	struct mptcp_subflow_context *jctx = mptcp_subflow_ctx(join);

	mptcp_set_state(s->sk, SK_ST_ESTABLISHED);
	// The connection is established but not yet fully, so a join is refused whatever its own
	// state.
	EXPECT_FALSE(mptcp_finish_join(join));
	EXPECT_EQ(jctx->reset_reason, 1);

	msk->fully_established = true;
	msk->ack_seq = 777;
	msk->subflow_id = 2;
	jctx->reset_reason = 0;
	// Holding the lock makes the connection owned by a user. The join cannot touch conn_list then
	// and waits on join_list; release_sock runs the deferred work that attaches it.
	lock_sock(s->sk);
	EXPECT_TRUE(mptcp_finish_join(join));
	EXPECT_FALSE(list_empty(&msk->join_list)) << "the owner holds it: parked";
	EXPECT_TRUE(list_empty(&msk->conn_list));
	release_sock(s->sk);
	EXPECT_TRUE(list_empty(&msk->join_list));
	ASSERT_FALSE(list_empty(&msk->conn_list)) << "attached at release";
	EXPECT_EQ(list_first_entry(&msk->conn_list, struct mptcp_subflow_context, node), jctx);
	// A new subflow starts its mapping at the connection's current data acknowledgement, 777,
	// since it has no data sequence of its own yet.
	EXPECT_EQ(jctx->map_seq, 777u);
	EXPECT_EQ(jctx->subflow_id, 2u);
	// With a second subflow the data of one no longer equals the whole stream, so the one-to-one
	// mapping is ruled out from here on.
	EXPECT_FALSE(msk->allow_infinite_fallback);
	// Detached by hand, with the reference that went with its place on the list. Without this,
	// TearDown would free a socket that the connection still lists.
	list_del_init(&jctx->node);
	sock_put(join);

	// Not owned: attached at once; a connection that no longer allows subflows refuses with reason 3.
	struct sock *join2 = subflow(s->sk);
	EXPECT_TRUE(mptcp_finish_join(join2));
	EXPECT_EQ(mptcp_subflow_ctx(join2)->subflow_id, 3u);
	list_del_init(&mptcp_subflow_ctx(join2)->node);
	sock_put(join2);
	msk->allow_subflows = false;
	struct sock *join3 = subflow(s->sk);
	EXPECT_FALSE(mptcp_finish_join(join3));
	EXPECT_EQ(mptcp_subflow_ctx(join3)->reset_reason, 3);
}

/* ---- The receive mapping ---- */

struct mptcp_mapping_fixture : mptcp_active_fixture {
	struct mptcp_sock *msk = nullptr;
	void SetUp() override
	{
		mptcp_active_fixture::SetUp();
		msk = mptcp_sk(s->sk);
		mptcp_set_state(s->sk, SK_ST_ESTABLISHED);
		ctx->mp_capable = 1;
		ctx->fully_established = 1;
		// With the offset at 1000 and copied_seq at 1001 the next unread byte is subflow byte 1.
		// The tests build on this: a segment at sequence 1021 starts at subflow byte 21.
		ctx->ssn_offset = 1000;
		tcp_sk(ssk)->copied_seq = 1001;
		msk->can_ack = true;
		msk->csum_enabled = false;
	}
	// A queued segment of the subflow: payload bytes at subflow sequence seq, with a mapping or not.
	struct mptcp_map_ext *queue(u32 seq, unsigned int len, u8 flags = ACK, bool mapped = true)
	{
		struct sk_buff *skb = alloc_skb(len + 16, GFP_KERNEL);
		u8 *p = (u8 *)skb_put(skb, len);
		for (unsigned int i = 0; i < len; i++)
			p[i] = (u8)(seq + i);
		TCP_SKB_CB(skb)->seq = seq;
		TCP_SKB_CB(skb)->end_seq = seq + len + ((flags & FIN) ? 1 : 0);
		TCP_SKB_CB(skb)->tcp_flags = flags;
		struct mptcp_map_ext *ext = nullptr;
		if (mapped) {
			ext = (struct mptcp_map_ext *)skb_ext_add(skb, SKB_EXT_MPTCP);
			// The memory of a new extension is not cleared by the add, and a stray flag such as
			// data_fin would change the result of a test.
			memset(ext, 0, sizeof(*ext));
			ext->use_map = 1;
			ext->dsn64 = 1;
		}
		__skb_queue_tail(&ssk->sk_receive_queue, skb);
		return ext;
	}
	unsigned int queued() { return skb_queue_len(&ssk->sk_receive_queue); }
};

TEST_F(mptcp_mapping_fixture, empty_segments_a_bare_fin_silently_others_warned_once)
{
	queue(1001, 0, FIN | ACK, false);
	KlogCapture log;
	EXPECT_FALSE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(queued(), 0u);
	EXPECT_FALSE(log.contains("0len"));
	// Two equal empty segments without a FIN follow. Both are dropped, but just the first writes a
	// log line; the 10 in that line is the ACK flag in hexadecimal.
	queue(1001, 0, ACK, false);
	EXPECT_FALSE(mptcp_subflow_has_data(ssk));
	queue(1001, 0, ACK, false);
	EXPECT_FALSE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(queued(), 0u);
	printk(KERN_INFO "end\n");
	int warned = 0;
	for (const auto &t : log.texts())
		warned += t.find("0len seq 1001:1001 flags 10") != std::string::npos;
	EXPECT_EQ(warned, 1);
}

TEST_F(mptcp_mapping_fixture, a_data_fin_mapping_of_length_one_is_recorded_once)
{
	struct mptcp_map_ext *ext = queue(1001, 0);
	ext->data_fin = 1;
	// A DATA_FIN takes one data sequence number, so a length of 1 means that the mapping holds
	// nothing else. The recorded position is then data_seq itself.
	ext->data_len = 1;
	ext->data_seq = 0x5000;
	EXPECT_FALSE(mptcp_subflow_has_data(ssk));
	EXPECT_TRUE(msk->rcv_data_fin);
	EXPECT_EQ(msk->rcv_data_fin_seq, 0x5000u);
	// Overwritten with a value the mapping cannot give. A second recording would bring 0x5000
	// back.
	msk->rcv_data_fin_seq = 1;
	EXPECT_FALSE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(msk->rcv_data_fin_seq, 1u) << "once";
}

TEST_F(mptcp_mapping_fixture, a_32_bit_mapping_after_a_wrap_lands_in_the_next_block)
{
	// The upper half is 1 and the lower half is close to its end, so that a 32-bit number just
	// after it belongs to the next block.
	msk->ack_seq = 0x1fffffff0ull;
	struct mptcp_map_ext *ext = queue(1001, 100);
	ext->dsn64 = 0;
	ext->data_seq = 0xfffffff0u;
	ext->subflow_seq = 1;
	ext->data_len = 100;
	// 0xfffffff0 is the ack itself, in its own block.
	ASSERT_TRUE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(ctx->map_seq, 0x1fffffff0ull);
	EXPECT_FALSE(msk->use_64bit_ack);

	skb_queue_purge(&ssk->sk_receive_queue);
	// The first mapping is forgotten so that the next call reads the new segment instead of going
	// on with the old state.
	ctx->map_valid = 0;
	ctx->data_avail = 0;
	ext = queue(1001, 100);
	ext->dsn64 = 0;
	ext->data_seq = 0x10;
	ext->subflow_seq = 1;
	ext->data_len = 100;
	msk->ack_seq = 0x1fffffff8ull;
	EXPECT_TRUE(mptcp_subflow_has_data(ssk));
	// 0x10 in the current block would be 0x100000010, almost 4 GiB behind the ack at 0x1fffffff8.
	// In the next block it is 0x18 ahead of it, and the nearer place is chosen.
	EXPECT_EQ(ctx->map_seq, 0x200000010ull) << "widened upward past the wrap";
}

TEST_F(mptcp_mapping_fixture, duplicate_bytes_are_discarded_up_to_the_first_new_one)
{
	// Data bytes 5000-5049 lie at subflow bytes 1-50, and the first 30 are already received. The
	// first segment holds 20 of them and the second 10, so copied_seq moves 30 on, from 1001 to
	// 1031.
	msk->ack_seq = 5030;
	struct mptcp_map_ext *ext = queue(1001, 20);
	ext->data_seq = 5000;
	ext->subflow_seq = 1;
	ext->data_len = 50;
	queue(1021, 30, ACK, false);
	unsigned long before = count(MPTCP_CNT_DuplicateData);
	ASSERT_TRUE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(tcp_sk(ssk)->copied_seq, 1031u) << "the first new byte";
	EXPECT_EQ(queued(), 1u) << "the wholly old segment is gone";
	// Counted once for each segment that had old bytes: the whole first one and the front of the
	// second.
	EXPECT_EQ(count(MPTCP_CNT_DuplicateData), before + 2);
	EXPECT_TRUE(ctx->map_valid);
}

TEST_F(mptcp_mapping_fixture, mapping_errors_fall_back_while_allowed_and_reset_after)
{
	// Data without a mapping on a fresh subflow: fall back to a one-to-one mapping.
	msk->ack_seq = 9000;
	queue(1001, 40, ACK, false);
	ASSERT_TRUE(mptcp_subflow_has_data(ssk));
	EXPECT_TRUE(mptcp_is_fallen_back(msk));
	// The made-up mapping puts the next subflow byte at the connection's ack and covers just this
	// segment, 40 bytes from subflow byte 1.
	EXPECT_EQ(ctx->map_seq, 9000u);
	EXPECT_EQ(ctx->map_data_len, 40u);
	EXPECT_EQ(ctx->map_subflow_seq, 1u);

	// A mapping that does not cover the next byte, when falling back is no longer allowed.
	skb_queue_purge(&ssk->sk_receive_queue);
	clear_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	msk->allow_infinite_fallback = false;
	ctx->map_valid = ctx->data_avail = 0;
	struct mptcp_map_ext *ext = queue(1001, 40);
	ext->data_seq = 9000;
	// The next byte to be read is subflow byte 1, but this mapping starts at 50. Nothing tells
	// where the bytes before it belong, which is an error and not a gap to wait for.
	ext->subflow_seq = 50;
	ext->data_len = 40;
	unsigned long before = count(MPTCP_CNT_DSSNoMatchTCP);
	EXPECT_FALSE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(count(MPTCP_CNT_DSSNoMatchTCP), before + 1);
	EXPECT_EQ(ssk->skc_state, SK_ST_CLOSE);
	EXPECT_EQ(ssk->sk_err, EBADMSG);
	EXPECT_EQ(ctx->reset_reason, 1);
	EXPECT_EQ(queued(), 0u);
	ASSERT_EQ(ktcp_captured().pkts.size(), 1u);
	// The captured packet starts with the TCP header, whose byte 13 holds the flags.
	EXPECT_TRUE(ktcp_captured().pkts[0][13] & TCPHDR_RST);
}

struct mptcp_csum_fixture : mptcp_mapping_fixture {
	void SetUp() override
	{
		mptcp_mapping_fixture::SetUp();
		msk->csum_enabled = true;
		msk->ack_seq = 7000;
	}
	// The DSS checksum a sender puts for the bytes queue() writes at seq..seq+len.
	static __sum16 csum_for(u64 dsn, u32 sseq, u32 seq, u16 len)
	{
		std::vector<u8> d(len);
		for (u16 i = 0; i < len; i++)
			d[i] = (u8)(seq + i);
		return mptcp_map_csum(dsn, sseq, len, __csum_partial(d.data(), len, 0));
	}
	// The mapping starts at data 7000 and subflow byte 1 whatever seq is. Segments after the first
	// thus repeat the same mapping, which is how one mapping is spread over several of them.
	struct mptcp_map_ext *mapped(u32 seq, unsigned int len, u16 map_len, __sum16 csum)
	{
		struct mptcp_map_ext *ext = queue(seq, len);
		ext->data_seq = 7000;
		ext->subflow_seq = 1;
		ext->data_len = map_len;
		ext->csum_reqd = 1;
		ext->csum = csum;
		return ext;
	}
};

TEST_F(mptcp_csum_fixture, a_mapping_over_three_segments_is_usable_after_the_third)
{
	// Odd pieces exercise the byte rotation of partial sums.
	ssk->skc_state = SK_ST_ESTABLISHED;
	// The pieces are 11, 9 and 11 bytes, together the 31 of the mapping. The checksum can be
	// judged when the last has come, so the first two calls report no data.
	__sum16 c = csum_for(7000, 1, 1001, 31);
	mapped(1001, 11, 31, c);
	EXPECT_FALSE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(queued(), 1u) << "the start of the mapping waits for the rest";
	mapped(1012, 9, 31, c);
	EXPECT_FALSE(mptcp_subflow_has_data(ssk));
	mapped(1021, 11, 31, c);
	EXPECT_TRUE(mptcp_subflow_has_data(ssk));
	EXPECT_TRUE(ctx->valid_csum_seen);
	EXPECT_FALSE(mptcp_is_fallen_back(msk));

	// A closed subflow never brings the rest: what it holds of a mapping goes.
	skb_queue_purge(&ssk->sk_receive_queue);
	ctx->map_valid = ctx->data_avail = 0;
	// On a closed subflow no further segment can arrive, so the same first piece that waited above
	// is now thrown away instead of held for good.
	ssk->skc_state = SK_ST_CLOSE;
	mapped(1001, 11, 31, c);
	EXPECT_FALSE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(queued(), 0u);
}

TEST_F(mptcp_csum_fixture, a_bad_checksum_after_a_good_one_sends_mp_fail_on_the_first_subflow)
{
	// A good checksum seen earlier tells that the peer's checksums are right in general, so this
	// one failure means damaged data. The mismatch is made by flipping one bit of the correct sum.
	ctx->valid_csum_seen = 1;
	msk->first = ssk;
	unsigned long before = count(MPTCP_CNT_DataCsumErr);
	mapped(1001, 20, 20, (__sum16)(csum_for(7000, 1, 1001, 20) ^ 1));
	unsigned long now = jiffies;
	// The data is still passed on: this is the sole subflow, and after MP_FAIL the connection
	// continues without further joins.
	EXPECT_TRUE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(count(MPTCP_CNT_DataCsumErr), before + 1);
	EXPECT_FALSE(msk->allow_subflows);
	// The deadline is 12000 ticks after the moment of failure. Time may move during the call, so
	// it is checked against the clock read before it and again after it.
	EXPECT_GE(ctx->fail_tout, now + 12000);
	EXPECT_LE(ctx->fail_tout, jiffies + 12000);
	// The ACK carries MP_FAIL (kind 30, length 12, subtype 6) with the mapping's sequence.
	ASSERT_EQ(ktcp_captured().pkts.size(), 1u);
	const auto &p = ktcp_captured().pkts[0];
	bool mp_fail = false;
	for (size_t i = 20; i + 12 <= p.size(); i++)
		mp_fail |= p[i] == TCPOPT_MPTCP && p[i + 1] == 12 && p[i + 2] == 0x60 && get_unaligned_be64(&p[i + 4]) == 7000;
	EXPECT_TRUE(mp_fail);
	EXPECT_FALSE(ctx->send_mp_fail) << "sent once";
	EXPECT_NE(ssk->skc_state, SK_ST_CLOSE);
}

TEST_F(mptcp_csum_fixture, a_bad_checksum_on_a_join_resets_with_reason_6)
{
	// A joined subflow cannot turn into a one-to-one stream, as its bytes are only part of the
	// data. The bad checksum therefore closes it and the data is not delivered.
	ctx->mp_capable = 0;
	ctx->mp_join = 1;
	msk->allow_infinite_fallback = false;
	mapped(1001, 20, 20, (__sum16)(csum_for(7000, 1, 1001, 20) ^ 1));
	EXPECT_FALSE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(ctx->reset_reason, 6);
	EXPECT_EQ(ssk->skc_state, SK_ST_CLOSE);
	EXPECT_EQ(ssk->sk_err, EBADMSG);
}

} // namespace

namespace {

TEST_F(mptcp_subflow_fixture, a_stopped_listener_closes_its_subflow)
{
	struct socket *s = mptcp_socket();
	ASSERT_NE(s, nullptr);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(45679);
	ASSERT_EQ(s->ops->bind(s, (struct sockaddr *)&sin, sizeof(sin)), 0);
	struct sock *first = mptcp_sk(s->sk)->first;
	// Not listening: nothing to stop.
	mptcp_check_listen_stop(s->sk);
	EXPECT_EQ(first->skc_state, SK_ST_CLOSE);
	ASSERT_EQ(s->ops->listen(s, 4), 0);
	mptcp_check_listen_stop(s->sk);
	EXPECT_EQ(first->skc_state, SK_ST_CLOSE);
	// Stopping closed the subflow but the connection itself still says it listens, so its state is
	// set here before the release.
	mptcp_set_state(s->sk, SK_ST_CLOSE);
}

TEST_F(mptcp_request_fixture, a_join_for_a_known_token_takes_its_connection_unless_the_port_differs)
{
	struct socket *owner = mptcp_socket();
	ASSERT_NE(owner, nullptr);
	struct sock *ossk = subflow(owner->sk);
	// Enters owner in the token table through its subflow's context. The keys are overwritten
	// afterwards with known ones, which is harmless here: the join is found by the token and the
	// keys are used just for the HMAC.
	ASSERT_EQ(mptcp_token_insert_connection(ossk), 0);
	struct mptcp_sock *msk = mptcp_sk(owner->sk);
	msk->local_key = 0x1111;
	msk->remote_key = 0x2222;
	inet_sk(owner->sk)->inet_sport = htons(1000);
	inet_sk(listener)->inet_sport = htons(1000);
	// Drops the connection reference a successful check left in the request before clearing it.
	// The operations are set again, since the memset removes them too.
	auto reset = [&] {
		if (req->msk)
			sock_put((struct sock *)req->msk);
		memset(req, 0, sizeof(*req));
		((struct request_sock *)req)->rsk_ops = &mptcp_subflow_request_ops_v4;
	};

	reset();
	unsigned long rx = count(MPTCP_CNT_MPJoinSynRx);
	ASSERT_EQ(check(in(mpj_syn(msk->token), SYN, 7000)), 0);
	EXPECT_EQ(count(MPTCP_CNT_MPJoinSynRx), rx + 1);
	EXPECT_EQ(req->msk, msk);
	EXPECT_TRUE(req->mp_join);
	EXPECT_EQ(req->local_id, 0);
	EXPECT_EQ(req->remote_id, 5);
	EXPECT_EQ(req->remote_nonce, 7u);
	u8 msg[8], mac[32];
	// The answer to a join is signed the other way round from the peer's ACK: this side's nonce
	// and key come first. thmac is the first 8 of the 32 bytes.
	put_unaligned_be32(req->local_nonce, msg);
	put_unaligned_be32(7, msg + 4);
	mptcp_hmac_sha256(0x1111, 0x2222, msg, 8, mac);
	EXPECT_EQ(req->thmac, get_unaligned_be64(mac));

	// Another port of this side was never announced.
	reset();
	inet_sk(listener)->inet_sport = htons(2000);
	unsigned long mismatch = count(MPTCP_CNT_MismatchPortSynRx);
	// The listener is now on 2000 while the connection uses 1000, and no announcement named 2000.
	// The token is valid, so the port is what refuses the join.
	EXPECT_EQ(check(in(mpj_syn(msk->token), SYN, 7000)), -EPERM);
	EXPECT_EQ(count(MPTCP_CNT_MismatchPortSynRx), mismatch + 1);
	// Once announced, the port takes joins.
	reset();
	struct mptcp_addr_info announced = {};
	announced.family = AF_INET;
	announced.port = htons(2000);
	// The list of announcements is guarded by pm.lock, which the caller has to hold while adding
	// to it.
	spin_lock_bh(&msk->pm.lock);
	ASSERT_TRUE(mptcp_pm_alloc_anno(msk, &announced));
	spin_unlock_bh(&msk->pm.lock);
	unsigned long port_rx = count(MPTCP_CNT_MPJoinPortSynRx);
	EXPECT_EQ(check(in(mpj_syn(msk->token), SYN, 7000)), 0);
	EXPECT_EQ(count(MPTCP_CNT_MPJoinPortSynRx), port_rx + 1);
	// An announcement has a retransmission timer. Freeing the list here stops it before the
	// connection goes.
	mptcp_pm_free_anno_list(msk);
	reset();
	mptcp_token_remove_connection(msk);
}

TEST_F(mptcp_active_fixture, an_unknown_local_address_gets_an_implicit_endpoint_id)
{
	// -1 stands for an id not chosen yet. The subflow's address differs from the connection's, so
	// it cannot take id 0, and rebuilding the header is where the lookup happens.
	ctx->local_id = -1;
	s->sk->skc_rcv_saddr = htonl(0x0a000001);
	ssk->skc_rcv_saddr = htonl(0x0a000002);
	mptcp_subflow_af_ops_v4.rebuild_header(ssk);
	EXPECT_EQ(ctx->local_id, 1) << "the first free endpoint id";
	struct mptcp_pm_endpoint *e = mptcp_pm_nl_lookup_by_id(mptcp_pm_get_pernet(&init_net), 1);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->flags, ENDP_FLAG_IMPLICIT);
	// Taken out of the table directly: connections other tests left behind are not walked.
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(&init_net);
	list_del(&e->list);
	// The id, the address count and the next-id hint go back along with the entry. Otherwise the
	// append below would work on counts that no longer match the list.
	__clear_bit(1, pernet->id_bitmap);
	pernet->addrs--;
	pernet->next_id = 1;
	kfree(e);

	// The highest id is a valid one.
	auto *top = (struct mptcp_pm_endpoint *)kzalloc(sizeof(struct mptcp_pm_endpoint), GFP_KERNEL);
	top->addr.family = AF_INET;
	top->addr.addr.s_addr = htonl(0x0a000002);
	top->addr.id = 255;
	top->flags = ENDP_FLAG_SUBFLOW;
	ASSERT_EQ(mptcp_pm_nl_append_endpoint(pernet, top, false, false), 255);
	ctx->local_id = -1;
	// 255 is the largest id and must fit the field without being taken for -1. The warning count
	// would move if the lookup treated it as out of range.
	unsigned int warnings = ktest_warning_count();
	mptcp_subflow_af_ops_v4.rebuild_header(ssk);
	EXPECT_EQ(ctx->local_id, 255);
	EXPECT_EQ(ktest_warning_count(), warnings);
	list_del(&top->list);
	__clear_bit(255, pernet->id_bitmap);
	pernet->addrs--;
	// An endpoint with the subflow flag also raised this limit when it was added, which the
	// implicit one above did not need to undo.
	pernet->local_addr_max--;
	pernet->next_id = 1;
	kfree(top);
}

TEST_F(mptcp_mapping_fixture, an_announcement_is_taken_only_with_its_hmac)
{
	msk->local_key = 0x1111;
	msk->remote_key = 0x2222;
	struct mptcp_addr_info addr = {};
	addr.family = AF_INET;
	addr.id = 4;
	addr.addr.s_addr = htonl(0x0a000004);
	// The peer signs its announcement with its own key first, so the receiving side passes
	// remote_key before local_key.
	u64 good = mptcp_add_addr_hmac(msk->remote_key, msk->local_key, &addr);
	for (u64 hmac : {good ^ 1, good}) {
		unsigned long before = count(MPTCP_CNT_AddAddr);
		// Cleared at the start of each pass. The wrong HMAC runs first and has to leave the signal
		// at 0, and the right one asks for an echo.
		msk->pm.addr_signal = 0;
		bytes opt = cat({{TCPOPT_MPTCP, 16, 0x30, 4, 10, 0, 0, 4}, be64(hmac)});
		EXPECT_TRUE(mptcp_incoming_options(ssk, in(opt, ACK, 1001)));
		EXPECT_EQ(count(MPTCP_CNT_AddAddr), before + (hmac == good));
		// Not acted upon with the accept limit at 0, but echoed.
		EXPECT_EQ(msk->pm.addr_signal, hmac == good ? 1u << PM_SIG_ADD_ADDR_ECHO : 0u);
	}
	msk->pm.addr_signal = 0;
}

TEST_F(mptcp_mapping_fixture, an_echo_stops_its_own_retransmission_and_a_removal_reaches_the_worker)
{
	struct mptcp_addr_info addr = {};
	addr.family = AF_INET;
	addr.id = 4;
	addr.addr.s_addr = htonl(0x0a000004);
	spin_lock_bh(&msk->pm.lock);
	ASSERT_TRUE(mptcp_pm_alloc_anno(msk, &addr));
	spin_unlock_bh(&msk->pm.lock);
	struct mptcp_pm_anno *anno = mptcp_pm_lookup_anno(msk, &addr);
	ASSERT_NE(anno, nullptr);
	ASSERT_TRUE(timer_pending(&anno->anno_timer));
	// Marked as having work left, so that the echo has a reason to wake the path manager for the
	// next announcement.
	msk->pm.work_pending = true;

	// An echo of the same address under another id leaves the timer running.
	unsigned long echoes = count(MPTCP_CNT_EchoAdd);
	// The option carries id 5 while the record has id 4. The address alone is not enough for a
	// match.
	EXPECT_TRUE(mptcp_incoming_options(ssk, in({TCPOPT_MPTCP, 8, 0x31, 5, 10, 0, 0, 4}, ACK, 1001)));
	EXPECT_EQ(count(MPTCP_CNT_EchoAdd), echoes + 1);
	EXPECT_TRUE(timer_pending(&anno->anno_timer));
	EXPECT_EQ(anno->retrans_times, 0);
	msk->pm.status = 0;
	EXPECT_TRUE(mptcp_incoming_options(ssk, in({TCPOPT_MPTCP, 8, 0x31, 4, 10, 0, 0, 4}, ACK, 1001)));
	EXPECT_EQ(count(MPTCP_CNT_EchoAdd), echoes + 2);
	EXPECT_FALSE(timer_pending(&anno->anno_timer));
	// Set straight to 3 from 0 by the echo, so the record counts as fully retransmitted and is not
	// sent again.
	EXPECT_EQ(anno->retrans_times, 3);
	EXPECT_EQ(msk->pm.status, 1u << PM_ST_SUBFLOW_ESTABLISHED) << "the next announcement may go";
	EXPECT_NE(mptcp_pm_lookup_anno(msk, &addr), nullptr) << "the record stays until withdrawn";
	mptcp_pm_free_anno_list(msk);

	// The peer's removal is queued whole for the worker; a second one waits for nothing.
	msk->pm.status = 0;
	unsigned long dropped = count(MPTCP_CNT_RmAddrDrop);
	// Two ids, 2 and 7, follow the head, which makes the length 5. Both are stored for the worker
	// in the order received.
	EXPECT_TRUE(mptcp_incoming_options(ssk, in({TCPOPT_MPTCP, 5, 0x40, 2, 7}, ACK, 1001)));
	EXPECT_EQ(msk->pm.status, 1u << PM_ST_RM_ADDR_RECEIVED);
	ASSERT_EQ(msk->pm.rm_list_rx.nr, 2);
	EXPECT_EQ(msk->pm.rm_list_rx.ids[0], 2);
	EXPECT_EQ(msk->pm.rm_list_rx.ids[1], 7);
	// The worker has not run yet, so the first list is still waiting. This removal finds the place
	// taken and is dropped and counted, and the earlier ids remain.
	EXPECT_TRUE(mptcp_incoming_options(ssk, in({TCPOPT_MPTCP, 4, 0x40, 9}, ACK, 1001)));
	EXPECT_EQ(msk->pm.rm_list_rx.nr, 2);
	EXPECT_EQ(count(MPTCP_CNT_RmAddrDrop), dropped + 1);
	msk->pm.status = 0;
	msk->pm.rm_list_rx.nr = 0;
}

TEST_F(mptcp_mapping_fixture, data_without_a_mapping_on_a_join_is_reset_with_reason_1)
{
	ctx->mp_capable = 0;
	ctx->mp_join = 1;
	// A joined subflow has no one-to-one reading of its bytes, so unmapped data leaves nothing but
	// a reset.
	msk->allow_infinite_fallback = false;
	queue(1001, 20, ACK, false);
	EXPECT_FALSE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(ctx->reset_reason, 1);
	EXPECT_EQ(ssk->skc_state, SK_ST_CLOSE);
}

TEST_F(mptcp_mapping_fixture, a_mapping_repeated_on_each_segment_is_read_through)
{
	msk->ack_seq = 5000;
	// Both segments carry one and the same mapping, data 5000-5039 at subflow bytes 1-40, as a
	// sender may repeat it.
	for (u32 i = 0; i < 2; i++) {
		struct mptcp_map_ext *ext = queue(1001 + 20 * i, 20);
		ext->data_seq = 5000;
		ext->subflow_seq = 1;
		ext->data_len = 40;
	}
	unsigned long before = count(MPTCP_CNT_DSSNotMatching);
	ASSERT_TRUE(mptcp_subflow_has_data(ssk));
	// The reader takes the first segment.
	tcp_sk(ssk)->copied_seq = 1021;
	msk->ack_seq = 5020;
	tcp_eat_recv_skb(ssk, skb_peek(&ssk->sk_receive_queue));
	ctx->data_avail = 0;
	EXPECT_TRUE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(count(MPTCP_CNT_DSSNotMatching), before);
	EXPECT_FALSE(mptcp_is_fallen_back(msk));
	// Still the start of the mapping and not 5020: the repeated mapping is recognised as the
	// current one, which goes on unchanged.
	EXPECT_EQ(ctx->map_seq, 5000u);
}

TEST_F(mptcp_mapping_fixture, a_wholly_old_mapping_goes_and_the_next_one_is_read_from_its_start)
{
	// The first mapping ends at data byte 899 and is wholly below the ack, so it is skipped in one
	// call and the second, starting exactly at 1000, is taken up.
	msk->ack_seq = 1000;
	struct mptcp_map_ext *ext = queue(1001, 100);
	ext->data_seq = 800;
	ext->subflow_seq = 1;
	ext->data_len = 100;
	ext = queue(1101, 100);
	ext->data_seq = 1000;
	ext->subflow_seq = 101;
	ext->data_len = 100;
	unsigned long dups = count(MPTCP_CNT_DuplicateData);
	ASSERT_TRUE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(count(MPTCP_CNT_DuplicateData), dups + 1);
	EXPECT_EQ(queued(), 1u);
	EXPECT_EQ(tcp_sk(ssk)->copied_seq, 1101u);
	EXPECT_EQ(ctx->map_seq, 1000u);
	EXPECT_EQ(ctx->map_subflow_seq, 101u);
	EXPECT_EQ(ctx->map_data_len, 100u);
	EXPECT_FALSE(mptcp_is_fallen_back(msk));
}

TEST_F(mptcp_mapping_fixture, another_mapping_inside_the_current_one_is_refused)
{
	// The current mapping covers subflow bytes 1-40; 20 of them are read.
	const struct {
		unsigned int len; // of the segment with the other mapping, at subflow byte 21
		bool refused;
	} cases[] = {{20, true}, {21, false}};
	for (const auto &c : cases) {
		skb_queue_purge(&ssk->sk_receive_queue);
		clear_bit(MPTCP_FALLBACK_DONE, &msk->flags);
		// The fallback in the first case turned this off, so it is set again along with the
		// cleared bit to give the second case the same start.
		msk->allow_subflows = true;
		ctx->map_valid = ctx->data_avail = 0;
		tcp_sk(ssk)->copied_seq = 1001;
		msk->ack_seq = 5000;
		struct mptcp_map_ext *ext = queue(1001, 20);
		ext->data_seq = 5000;
		ext->subflow_seq = 1;
		ext->data_len = 40;
		ASSERT_TRUE(mptcp_subflow_has_data(ssk));
		tcp_sk(ssk)->copied_seq = 1021;
		msk->ack_seq = 5020;
		tcp_eat_recv_skb(ssk, skb_peek(&ssk->sk_receive_queue));
		ctx->data_avail = 0;
		ext = queue(1021, c.len);
		ext->data_seq = 6000;
		ext->subflow_seq = 21;
		ext->data_len = (u16)c.len;
		unsigned long not_matching = count(MPTCP_CNT_DSSNotMatching);
		// True in both cases: after a refusal the data is delivered through the fallback mapping,
		// so the counter and the fallback state are what tell them apart.
		EXPECT_TRUE(mptcp_subflow_has_data(ssk)) << c.len;
		EXPECT_EQ(count(MPTCP_CNT_DSSNotMatching), not_matching + (c.refused ? 1 : 0)) << c.len;
		EXPECT_EQ(mptcp_is_fallen_back(msk), c.refused) << c.len << ": a refused mapping falls back";
		if (!c.refused)
			EXPECT_EQ(ctx->map_seq, 5000u) << "the current mapping goes on";
	}
}

TEST_F(mptcp_csum_fixture, a_whole_mapping_already_queued_is_summed_in_one_call)
{
	__sum16 c = csum_for(7000, 1, 1001, 31);
	mapped(1001, 11, 31, c);
	mapped(1012, 9, 31, c);
	mapped(1021, 11, 31, c);
	// All 31 bytes are there before the first call, so it has to walk all three segments itself
	// rather than wait for another arrival.
	EXPECT_TRUE(mptcp_subflow_has_data(ssk));
}

} // namespace

namespace {

TEST_F(mptcp_mapping_fixture, an_old_segment_with_a_fin_goes_whole)
{
	// The data bytes 5000-5019 are all below 5020. The segment ends at 1001 + 20 + 1 = 1022
	// because of the FIN; stopping at 1021 would leave the FIN unread in the queue.
	msk->ack_seq = 5020;
	struct mptcp_map_ext *ext = queue(1001, 20, ACK | FIN);
	ext->data_seq = 5000;
	ext->subflow_seq = 1;
	ext->data_len = 20;
	EXPECT_FALSE(mptcp_subflow_has_data(ssk));
	EXPECT_EQ(queued(), 0u);
	EXPECT_EQ(tcp_sk(ssk)->copied_seq, 1022u) << "the FIN too";
	EXPECT_FALSE(mptcp_is_fallen_back(msk));
}

} // namespace

namespace {

TEST_F(mptcp_subflow_fixture, a_plain_tcp_child_is_accepted_as_a_tcp_socket)
{
	struct socket *s = mptcp_socket();
	ASSERT_NE(s, nullptr);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(45680);
	ASSERT_EQ(s->ops->bind(s, (struct sockaddr *)&sin, sizeof(sin)), 0);
	ASSERT_EQ(s->ops->listen(s, 4), 0);
	struct sock *first = mptcp_sk(s->sk)->first;

	// A child of a peer that spoke no MPTCP, waiting on the listener subflow.
	struct sock *child = ktcp_sock();
	ASSERT_NE(child, nullptr);
	child->skc_state = SK_ST_ESTABLISHED;
	// The child needs a request to be queued under. Its reference count is set to 1 by hand since
	// no handshake did so.
	struct request_sock *req = inet_reqsk_alloc(&tcp_v4_request_ops, first, true);
	ASSERT_NE(req, nullptr);
	refcount_set(&req->rsk_refcnt, 1);
	ASSERT_EQ(inet_csk_reqsk_queue_add(first, req, child), child);

	struct socket *newsock = nullptr;
	ASSERT_EQ(sock_create_lite(AF_INET, SOCK_STREAM, 0, &newsock), 0);
	newsock->ops = s->ops;
	unsigned long ackrx = count(MPTCP_CNT_MPCapableACKRX);
	ASSERT_EQ(s->ops->accept(s, newsock, O_NONBLOCK, false), 0);
	EXPECT_EQ(newsock->sk, child);
	EXPECT_EQ(newsock->ops, &inet_stream_ops) << "further calls bypass MPTCP";
	EXPECT_EQ(count(MPTCP_CNT_MPCapableACKRX), ackrx) << "not an MPTCP connection";
	// Nothing more waits.
	struct socket *again = nullptr;
	ASSERT_EQ(sock_create_lite(AF_INET, SOCK_STREAM, 0, &again), 0);
	// The queue is empty, and with O_NONBLOCK accept returns at once instead of waiting. The
	// socket is still bare and can simply be released.
	EXPECT_EQ(s->ops->accept(s, again, O_NONBLOCK, false), -EAGAIN);
	sock_release(again);
	child->skc_state = SK_ST_CLOSE;
	// The child is detached from newsock before either is released, so that releasing newsock does
	// not close it and it is freed exactly once below.
	newsock->ops = nullptr;
	newsock->sk = nullptr;
	sock_release(newsock);
	sock_orphan(child);
	sk_free(child);
	mptcp_check_listen_stop(s->sk);
	mptcp_set_state(s->sk, SK_ST_CLOSE);
}

} // namespace

namespace {

/* ---- The subflow's operations and callbacks ---- */

TEST_F(mptcp_subflow_fixture, a_subflow_runs_the_override_operations_until_its_context_goes)
{
	// IPv6's start-up makes its record; this program never starts IPv6.
	if (!mptcp_subflow_proto_v6.release_cb)
		mptcp_subflow_prot_setup(&mptcp_subflow_proto_v6, &tcpv6_prot);
	for (int family : {AF_INET, AF_INET6}) {
		struct sock *sk = ktcp_sock();
		ASSERT_NE(sk, nullptr);
		void (*data_ready)(struct sock *) = sk->sk_data_ready;
		void (*write_space)(struct sock *) = sk->sk_write_space;
		// Marked as a kernel socket before the upper layer is attached, as MPTCP makes its
		// subflows itself and not at a user's request.
		sk->sk_kern_sock = 1;
		// Just the family field changes; the socket is an IPv4 one underneath. It is enough to
		// make the attach choose the IPv6 table, and it is set back before the socket is freed.
		sk->skc_family = (u16)family;
		lock_sock(sk);
		ASSERT_EQ(tcp_set_ulp(sk, "mptcp"), 0);
		release_sock(sk);
		EXPECT_EQ(sk->skc_prot, family == AF_INET ? &mptcp_subflow_proto_v4 : &mptcp_subflow_proto_v6);
		EXPECT_EQ(sk->skc_prot->release_cb, tcp_release_cb_override);
		EXPECT_EQ(sk->skc_prot->diag_destroy, tcp_abort_override);
		EXPECT_NE(sk->sk_data_ready, data_ready);
		EXPECT_EQ(sk->sk_error_report, subflow_error_report);

		// Dropping the context must bring back the callbacks saved above and the protocol table of
		// the socket's family, or later events would run MPTCP code without a context.
		mptcp_subflow_ctx_drop(sk);
		EXPECT_EQ(sk->skc_prot, family == AF_INET ? &tcp_prot : &tcpv6_prot) << family;
		EXPECT_EQ(sk->sk_data_ready, data_ready);
		EXPECT_EQ(sk->sk_write_space, write_space);
		// The context is freed after a grace period, so one is ended here before the socket goes.
		rcu_test_end_grace_period();
		sk->skc_family = AF_INET;
		sk->skc_prot = &tcp_prot;
		sk->skc_state = SK_ST_CLOSE;
		sk_free(sk);
	}
}

} // namespace

TEST_F(mptcp_subflow_fixture, a_child_takes_its_own_copy_of_the_listeners_ipv6_options)
{
	struct sock *lsk = ktcp_sock(), *child = ktcp_sock();
	ASSERT_TRUE(lsk && child);
	tcps.push_back(lsk);
	tcps.push_back(child);
	// Both records live on the stack. The sockets' pointers to them are cleared at the end of the
	// test, since TearDown frees the sockets after this function has returned.
	struct ipv6_pinfo lnp = {}, cnp = {};
	inet_sk(lsk)->pinet6 = &lnp;
	inet_sk(child)->pinet6 = &cnp;
	lsk->skc_family = child->skc_family = AF_INET6;
	// One 8-byte hop-by-hop header behind the block, and an IPv4 option record.
	int len = (int)sizeof(struct ipv6_txoptions) + 8;
	auto *opt = (struct ipv6_txoptions *)sock_kmalloc(lsk, len, GFP_KERNEL);
	ASSERT_NE(opt, nullptr);
	memset(opt, 0, len);
	opt->tot_len = len;
	refcount_set(&opt->refcnt, 1);
	// Points into the same allocation, just behind the options block. A plain copy of the bytes
	// would still point into the listener's memory, so the copy has to move this pointer along.
	opt->hopopt = (struct ipv6_opt_hdr *)(opt + 1);
	opt->opt_nflen = 8;
	lnp.sticky_opts = opt;
	auto *v4 = (struct ip_options_record *)sock_kmalloc(lsk, sizeof(struct ip_options_record), GFP_KERNEL);
	ASSERT_NE(v4, nullptr);
	memset(v4, 0, sizeof(*v4));
	inet_sk(lsk)->inet_opt = v4;
	// What the clone's copy of the listener leaves in the child.
	cnp.sticky_opts = opt;
	inet_sk(child)->inet_opt = v4;

	mptcp_copy_ip6_options(child, lsk);
	struct ipv6_txoptions *copy = cnp.sticky_opts;
	ASSERT_NE(copy, nullptr);
	EXPECT_NE(copy, opt);
	EXPECT_EQ(copy->tot_len, len);
	EXPECT_EQ(copy->opt_nflen, 8);
	EXPECT_EQ(copy->hopopt, (struct ipv6_opt_hdr *)(copy + 1)) << "the header pointer moves with the block";
	EXPECT_EQ(inet_sk(child)->inet_opt, nullptr) << "the listener's IPv4 record is not shared";
	// The copy was made for the child, so it is released against the child; the original stays
	// with the listener until the end of the test.
	ipv6_txopt_release(child, copy);

	// A listener without options leaves the child none.
	lnp.sticky_opts = nullptr;
	// The stale pointer is put back, to show that it is cleared even when there is nothing to
	// copy.
	cnp.sticky_opts = opt;
	mptcp_copy_ip6_options(child, lsk);
	EXPECT_EQ(cnp.sticky_opts, nullptr);

	ipv6_txopt_release(lsk, opt);
	sock_kfree_s(lsk, v4, sizeof(*v4));
	inet_sk(lsk)->inet_opt = nullptr;
	inet_sk(lsk)->pinet6 = nullptr;
	inet_sk(child)->pinet6 = nullptr;
	lsk->skc_family = child->skc_family = AF_INET;
	// Waits for frees that were put off by RCU, so none is outstanding when TearDown frees the
	// sockets.
	rcu_barrier();
}
