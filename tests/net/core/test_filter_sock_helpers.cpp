// Socket helpers of networking programs: which kinds of socket each view
// and cast lets through, the TCP header-option search, store, reserve and
// load, callback flags, socket and namespace cookies, binding from a
// connect hook, raw and listener SYN cookies, and the socket kernel
// functions.
#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include <net/bpf_sock_helpers.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <zelvo/slab.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/sock_reuseport.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <zelvo/bpf.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/sched.h>
#include <zelvo/skbuff.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/ip.h>
#include <uapi/ipv6.h>
#include <uapi/socket_numbers.h>

namespace {

// The helpers take and return plain u64 values, so pointers are widened on the way in. S() turns a
// result back to signed, so that a negative error such as -EINVAL compares equal.
u64 P(const void *p) { return (u64)(unsigned long)p; }
s64 S(u64 v) { return (s64)v; }

// ---- Views ----

enum view_kind { TCP4_EST, TCP6_EST, TCP_LISTEN, TCP_TW, TCP_REQ, UDP4, UDP6, UNIX, RAW };

// Only the fields the views read: state, protocol, type, family and protocol operations.
struct fake_socks {
	// Indexed by view_kind, so the array needs one slot for each kind. A request socket comes from
	// req instead, because it is a type of its own.
	struct sock full[9] = {};
	struct request_sock req = {};
	// Each call writes the fields again from scratch, so calling of() once more undoes what a test
	// changed. The pointer for a kind stays the same.
	struct sock *of(view_kind k)
	{
		struct sock *sk = &full[k];
		struct proto *prot = &tcp_prot;
		u8 state = SK_ST_ESTABLISHED;
		u16 family = AF_INET, type = SOCK_STREAM, proto = IPPROTO_TCP;
		switch (k) {
		case TCP6_EST:
			family = AF_INET6;
			prot = &tcpv6_prot;
			break;
		case TCP_LISTEN:
			state = SK_ST_LISTEN;
			break;
		case TCP_TW:
			state = SK_ST_TIME_WAIT;
			break;
		case TCP_REQ:
			sk = req_to_sk(&req);
			state = SK_ST_NEW_SYN_RECV;
			break;
		case UDP4:
		case UDP6:
			family = k == UDP6 ? AF_INET6 : AF_INET;
			type = SOCK_DGRAM;
			proto = IPPROTO_UDP;
			prot = &udp_prot;
			state = SK_ST_CLOSE;
			break;
		case UNIX:
			family = AF_UNIX;
			proto = 0;
			prot = nullptr;
			break;
		case RAW:
			type = SOCK_RAW;
			proto = IPPROTO_RAW;
			prot = nullptr;
			break;
		default:
			break;
		}
		sk->skc_state = state;
		sk->skc_family = family;
		sk->skc_prot = prot;
		// Time-wait and request sockets carry only the common leading part of a socket. sk_type
		// and sk_protocol lie beyond it, so for a request socket these writes could land outside
		// req.
		if (k != TCP_TW && k != TCP_REQ) {
			sk->sk_type = type;
			sk->sk_protocol = proto;
		}
		return sk;
	}
};

TEST(filter_sock_helpers, views_and_casts_by_socket_kind)
{
	// Static storage keeps the nine full sockets off the stack.
	static fake_socks socks;
	typedef u64 (*view_fn)(u64, u64, u64, u64, u64);
	struct {
		const char *name;
		view_fn fn;
		std::vector<view_kind> pass;
	} views[] = {
		{"sk_fullsock", bpf_sk_fullsock, {TCP4_EST, TCP6_EST, TCP_LISTEN, UDP4, UDP6, UNIX, RAW}},
		{"tcp_sock", bpf_tcp_sock, {TCP4_EST, TCP6_EST, TCP_LISTEN}},
		{"skc_to_tcp_sock", bpf_skc_to_tcp_sock, {TCP4_EST, TCP6_EST, TCP_LISTEN}},
		{"skc_to_tcp6_sock", bpf_skc_to_tcp6_sock, {TCP6_EST}},
		{"skc_to_udp6_sock", bpf_skc_to_udp6_sock, {UDP6}},
		{"skc_to_unix_sock", bpf_skc_to_unix_sock, {UNIX}},
		{"skc_to_tcp_timewait_sock", bpf_skc_to_tcp_timewait_sock, {TCP_TW}},
		{"skc_to_tcp_request_sock", bpf_skc_to_tcp_request_sock, {TCP_REQ}},
	};
	// Each view meets every kind. It must hand back the very pointer it was given, or 0 when the
	// kind is not in its pass list.
	for (auto &v : views) {
		// The loop depends on TCP4_EST being the first enumerator and RAW the last. A new kind
		// belongs between them and also needs a larger full[].
		for (int k = TCP4_EST; k <= RAW; k++) {
			struct sock *sk = socks.of((view_kind)k);
			bool pass = false;
			for (view_kind p : v.pass)
				pass |= p == k;
			EXPECT_EQ(v.fn(P(sk), 0, 0, 0, 0), pass ? P(sk) : 0) << v.name << " kind " << k;
		}
	}
	// A time-wait socket of another protocol is not a TCP one.
	struct sock *tw = socks.of(TCP_TW);
	// The state is still time-wait, so only the protocol operations can make the cast refuse it.
	tw->skc_prot = &udp_prot;
	EXPECT_EQ(bpf_skc_to_tcp_timewait_sock(P(tw), 0, 0, 0, 0), 0u);
	// A UDP socket of the IPv6 family that is not a datagram socket.
	struct sock *u6 = socks.of(UDP6);
	// Family and protocol still say UDP over IPv6, which leaves the socket type as the one reason
	// to refuse.
	u6->sk_type = SOCK_RAW;
	EXPECT_EQ(bpf_skc_to_udp6_sock(P(u6), 0, 0, 0, 0), 0u);
	// These casts must accept a null pointer and answer 0 without reading through it.
	for (view_fn fn : {bpf_skc_to_tcp_sock, bpf_skc_to_tcp6_sock, bpf_skc_to_udp6_sock, bpf_skc_to_unix_sock,
			   bpf_skc_to_tcp_timewait_sock, bpf_skc_to_tcp_request_sock})
		EXPECT_EQ(fn(0, 0, 0, 0, 0), 0u);
}

// ---- TCP header options ----

TEST(filter_sock_helpers, option_search)
{
	// In the first case three one-byte NOPs lead to kind 8 at offset 3, whose length 10 ends
	// exactly at byte 13, the end of the buffer. "at" is the offset of the option found and is
	// compared only when the search succeeds.
	struct {
		const char *what;
		std::vector<u8> opts;
		u8 kind;
		std::vector<u8> magic;
		int want;
		int at;
		bool eol;
	} cases[] = {
		{"NOPs one byte each", {1, 1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0}, 8, {}, 0, 3, false},
		{"end of list ends the walk", {1, 0, 8, 2}, 8, {}, -ENOMSG, 0, true},
		{"reaching the end", {2, 4, 5, 0xb4}, 8, {}, -ENOMSG, 0, false},
		{"length 1", {2, 1, 8, 2}, 8, {}, -EFAULT, 0, false},
		{"length past the end", {2, 6, 5, 0xb4}, 8, {}, -EFAULT, 0, false},
		{"one byte left", {1, 2}, 8, {}, -EFAULT, 0, false},
		{"magic matches", {254, 4, 0x12, 0x34, 254, 4, 0xeb, 0x9f}, 254, {0xeb, 0x9f}, 0, 4, false},
		{"short payload gives up at once", {254, 3, 0xeb, 254, 4, 0xeb, 0x9f}, 254, {0xeb, 0x9f}, -ENOMSG, 0, false},
		{"payload of exactly the magic", {254, 4, 0xeb, 0x9f}, 254, {0xeb, 0x9f}, 0, 0, false},
	};
	for (auto &c : cases) {
		const u8 *found = nullptr;
		// Starts as true so that the search has to clear it itself; a result left untouched would
		// fail every case but the end-of-list one.
		bool eol = true;
		int err = bpf_search_tcp_opt(c.opts.data(), c.opts.data() + c.opts.size(), c.kind, c.magic.data(),
					     (u8)c.magic.size(), &eol, &found);
		EXPECT_EQ(err, c.want) << c.what;
		EXPECT_EQ(eol, c.eol) << c.what;
		if (!err)
			EXPECT_EQ(found, c.opts.data() + c.at) << c.what;
	}
}

// A segment being written: the 20-byte header, options already written, and room after them.
struct hdr_opt_ctx {
	// Holds the 20-byte TCP header and leaves 60 bytes for options, so the written and stored
	// options together must fit in that.
	u8 pkt[80] = {};
	struct sk_buff skb = {};
	struct bpf_sock_ops_kern ctx = {};
	hdr_opt_ctx(u8 op, std::vector<u8> written = {}, u8 remaining = 20)
	{
		memcpy(pkt + 20, written.data(), written.size());
		skb.data = pkt;
		ctx.op = op;
		ctx.skb = &skb;
		// This is the write position: a store appends here, moves it forward by the option's
		// length and takes the same amount off remaining_opt_len.
		ctx.skb_data_end = pkt + 20 + written.size();
		ctx.remaining_opt_len = remaining;
	}
	// A len of -1 passes the real size of from. Any other value tells the helper a different size,
	// such as 5 for an option whose own length byte says 6.
	s64 store(std::vector<u8> from, u64 flags = 0, int len = -1)
	{
		return S(bpf_sock_ops_store_hdr_opt(P(&ctx), P(from.data()), len < 0 ? from.size() : (u64)len, flags, 0));
	}
};

TEST(filter_sock_helpers, store_hdr_opt)
{
	// Experimental kind 254, length 6, the two-byte magic 0xeb 0x9f and two bytes of payload. The
	// duplicate check compares the magic as well as the kind.
	const std::vector<u8> exp = {254, 6, 0xeb, 0x9f, 1, 2};
	// A row's remaining and written are independent. After {1, 0} the store fails with -ENOSPC
	// although 20 bytes remain, because an option behind an end of list would not be read.
	struct {
		const char *what;
		u8 op;
		std::vector<u8> written;
		std::vector<u8> from;
		int len;
		u64 flags;
		u8 remaining;
		s64 want;
	} cases[] = {
		{"wrong op", BPF_SOCK_OPS_HDR_OPT_LEN_CB, {}, exp, -1, 0, 20, -EPERM},
		{"length 1", BPF_SOCK_OPS_WRITE_HDR_OPT_CB, {}, exp, 1, 0, 20, -EINVAL},
		{"flags", BPF_SOCK_OPS_WRITE_HDR_OPT_CB, {}, exp, -1, 1, 20, -EINVAL},
		{"kind length past the buffer", BPF_SOCK_OPS_WRITE_HDR_OPT_CB, {}, exp, 5, 0, 20, -EINVAL},
		{"end of list", BPF_SOCK_OPS_WRITE_HDR_OPT_CB, {}, {0, 2}, -1, 0, 20, -EINVAL},
		{"no-op", BPF_SOCK_OPS_WRITE_HDR_OPT_CB, {}, {1, 2}, -1, 0, 20, -EINVAL},
		{"kind length above what remains", BPF_SOCK_OPS_WRITE_HDR_OPT_CB, {}, exp, -1, 0, 5, -ENOSPC},
		{"experimental of length 3", BPF_SOCK_OPS_WRITE_HDR_OPT_CB, {}, {254, 3, 0xeb}, -1, 0, 20, -EINVAL},
		{"already present", BPF_SOCK_OPS_WRITE_HDR_OPT_CB, {1, 1, 254, 4, 0xeb, 0x9f}, exp, -1, 0, 20, -EEXIST},
		{"after an end of list", BPF_SOCK_OPS_WRITE_HDR_OPT_CB, {1, 0}, exp, -1, 0, 20, -ENOSPC},
		{"written area malformed", BPF_SOCK_OPS_WRITE_HDR_OPT_CB, {8, 1}, exp, -1, 0, 20, -EFAULT},
		{"another magic is no clash", BPF_SOCK_OPS_WRITE_HDR_OPT_CB, {254, 4, 0x12, 0x34}, exp, -1, 0, 20, 0},
		{"exactly what remains", BPF_SOCK_OPS_WRITE_HDR_OPT_CB, {}, exp, -1, 0, 6, 0},
	};
	// The shortest option: two bytes.
	{
		hdr_opt_ctx h(BPF_SOCK_OPS_WRITE_HDR_OPT_CB);
		EXPECT_EQ(h.store({30, 2}), 0);
		// 20 bytes of room less the 2 stored.
		EXPECT_EQ(h.ctx.remaining_opt_len, 18);
	}
	for (auto &c : cases) {
		hdr_opt_ctx h(c.op, c.written, c.remaining);
		void *end = h.ctx.skb_data_end;
		EXPECT_EQ(h.store(c.from, c.flags, c.len), c.want) << c.what;
		// A refused store must change neither the write position nor the room left, otherwise
		// later options would be misplaced.
		if (c.want) {
			EXPECT_EQ(h.ctx.skb_data_end, end) << c.what;
			EXPECT_EQ(h.ctx.remaining_opt_len, c.remaining) << c.what;
			continue;
		}
		// The table's successful cases all store exp, which is why the checks below can use a
		// plain 6.
		EXPECT_EQ(memcmp((u8 *)end, c.from.data(), c.from.size()), 0) << c.what;
		EXPECT_EQ(h.ctx.skb_data_end, (u8 *)end + 6) << c.what;
		EXPECT_EQ(h.ctx.remaining_opt_len, c.remaining - 6) << c.what;
	}
	// A second store of the same option meets the first.
	hdr_opt_ctx h(BPF_SOCK_OPS_WRITE_HDR_OPT_CB);
	EXPECT_EQ(h.store(exp), 0);
	// The refused duplicate costs no room: 20 - 6 - 4 leaves the 10 checked at the end.
	EXPECT_EQ(h.store(exp), -EEXIST);
	EXPECT_EQ(h.store({8, 4, 0, 0}), 0) << "another kind";
	EXPECT_EQ(h.ctx.remaining_opt_len, 10);
}

TEST(filter_sock_helpers, reserve_hdr_opt)
{
	// Reserving belongs to the length callback and storing to the later write callback, so the op
	// that suits one helper is refused by the other. "left" is the room expected afterwards,
	// starting from 12; a refusal leaves all 12.
	struct {
		const char *what;
		u8 op;
		u64 len, flags;
		s64 want;
		u8 left;
	} cases[] = {
		{"wrong op", BPF_SOCK_OPS_WRITE_HDR_OPT_CB, 4, 0, -EPERM, 12},
		{"flags", BPF_SOCK_OPS_HDR_OPT_LEN_CB, 4, 1, -EINVAL, 12},
		{"length 1", BPF_SOCK_OPS_HDR_OPT_LEN_CB, 1, 0, -EINVAL, 12},
		{"more than remains", BPF_SOCK_OPS_HDR_OPT_LEN_CB, 13, 0, -ENOSPC, 12},
		{"all that remains", BPF_SOCK_OPS_HDR_OPT_LEN_CB, 12, 0, 0, 0},
		{"length 2", BPF_SOCK_OPS_HDR_OPT_LEN_CB, 2, 0, 0, 10},
	};
	for (auto &c : cases) {
		hdr_opt_ctx h(c.op, {}, 12);
		EXPECT_EQ(S(bpf_sock_ops_reserve_hdr_opt(P(&h.ctx), c.len, c.flags, 0, 0)), c.want) << c.what;
		EXPECT_EQ(h.ctx.remaining_opt_len, c.left) << c.what;
	}
}

TEST(filter_sock_helpers, load_hdr_opt)
{
	// A NOP at offset 0, the experimental option of 6 bytes at offset 1, and kind 8 with 4 bytes
	// at offset 7.
	const std::vector<u8> opts = {1, 254, 6, 0xeb, 0x9f, 7, 7, 8, 4, 9, 9};
	struct {
		const char *what;
		// The buffer is both question and answer: it brings in the kind, the search length and
		// perhaps a magic, and the helper writes the option found over them.
		std::vector<u8> buf;
		u64 flags;
		u8 op;
		s64 want;
	} cases[] = {
		{"length 1", {8}, 0, BPF_SOCK_OPS_WRITE_HDR_OPT_CB, -EINVAL},
		{"unknown flag", {8, 0}, 2, BPF_SOCK_OPS_WRITE_HDR_OPT_CB, -EINVAL},
		{"search length past the buffer", {254, 4, 0xeb}, 0, BPF_SOCK_OPS_WRITE_HDR_OPT_CB, -EINVAL},
		{"no-op kind", {1, 0}, 0, BPF_SOCK_OPS_WRITE_HDR_OPT_CB, -EINVAL},
		{"experimental search length 5", {254, 5, 0xeb, 0x9f, 0, 0}, 0, BPF_SOCK_OPS_WRITE_HDR_OPT_CB, -EINVAL},
		{"plain kind with a magic", {8, 2, 0, 0}, 0, BPF_SOCK_OPS_WRITE_HDR_OPT_CB, -EINVAL},
		{"in the length callback", {8, 0, 0, 0}, 0, BPF_SOCK_OPS_HDR_OPT_LEN_CB, -EPERM},
		{"absent", {5, 0, 0, 0}, 0, BPF_SOCK_OPS_WRITE_HDR_OPT_CB, -ENOMSG},
		{"plain kind found", {8, 0, 0, 0}, 0, BPF_SOCK_OPS_WRITE_HDR_OPT_CB, 4},
		{"magic found", {254, 4, 0xeb, 0x9f, 0, 0, 0, 0}, 0, BPF_SOCK_OPS_WRITE_HDR_OPT_CB, 6},
		{"longer than the buffer", {254, 4, 0xeb, 0x9f}, 0, BPF_SOCK_OPS_WRITE_HDR_OPT_CB, -ENOSPC},
		{"longer than the least buffer", {8, 0}, 0, BPF_SOCK_OPS_WRITE_HDR_OPT_CB, -ENOSPC},
	};
	for (auto &c : cases) {
		hdr_opt_ctx h(c.op, opts);
		// A copy is used because the call overwrites it, while c.buf[0] is needed later to tell
		// which option was asked for.
		std::vector<u8> buf = c.buf;
		EXPECT_EQ(S(bpf_sock_ops_load_hdr_opt(P(&h.ctx), P(buf.data()), buf.size(), c.flags, 0)), c.want)
			<< c.what;
		// With -ENOSPC the part that fits is still copied. A 4-byte buffer asking for the 6-byte
		// option gets 254, 6, 0xeb, 0x9f, so its length byte changes from 4 to 6.
		if (c.want > 0 || c.want == -ENOSPC) {
			size_t n = c.want > 0 ? (size_t)c.want : buf.size();
			const u8 *at = c.buf[0] == 8 ? &opts[7] : &opts[1];
			EXPECT_EQ(memcmp(buf.data(), at, n), 0) << c.what;
		}
	}
	hdr_opt_ctx h(BPF_SOCK_OPS_WRITE_HDR_OPT_CB, opts);
	h.ctx.skb = nullptr;
	u8 buf[4] = {8, 0};
	EXPECT_EQ(S(bpf_sock_ops_load_hdr_opt(P(&h.ctx), P(buf), 4, 0, 0)), -EPERM) << "no current packet";
}

// Base for tests that need real TCP sockets. Sockets made through sock() are remembered and closed
// after the test, so tests must not close them themselves.
struct filter_sock_tcp : ::testing::Test {
	std::vector<struct sock *> socks;
	// The framework runs this once per test suite, and a derived fixture inherits it, so
	// ktcp_boot() can be called more than once in one process.
	static void SetUpTestSuite() { ktcp_boot(); }
	void TearDown() override
	{
		// Each socket leaves the lookup table and goes to CLOSE before it gives its port back, and
		// tcp_close() comes last. Without the port step, a port bound by one test, such as 4711,
		// could stay taken for the next.
		for (struct sock *sk : socks) {
			if (sk_hashed(sk))
				inet_unhash(sk);
			inet_sk_set_state(sk, SK_ST_CLOSE);
			if (inet_csk(sk)->icsk_bind_hash)
				inet_put_port(sk);
			sk->sk_socket = nullptr;
			tcp_close(sk, 0);
		}
	}
	struct sock *sock()
	{
		struct sock *sk = ktcp_sock(&init_net);
		socks.push_back(sk);
		return sk;
	}
};

TEST_F(filter_sock_tcp, load_hdr_opt_from_the_saved_syn)
{
	struct sock *sk = sock();
	static const u8 syn[] = {0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // IPv4
				 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0x02, 0, 0, 0, 0, 0, 0, // TCP, doff 6
				 254, 4, 0xeb, 0x9f};
	// The record and the saved bytes share one allocation. Its lengths 20 and 24 match the IPv4
	// and TCP headers in syn, which place the options at byte 40.
	auto *saved = (struct tcp_saved_syn *)kmalloc(sizeof(struct tcp_saved_syn) + sizeof(syn), GFP_KERNEL);
	*saved = {0, 20, 24};
	memcpy(saved->data, syn, sizeof(syn));
	tcp_sk(sk)->saved_syn = saved;

	// The current packet carries a different magic, so a result of 4 can only come from the saved
	// SYN.
	hdr_opt_ctx h(BPF_SOCK_OPS_WRITE_HDR_OPT_CB, {254, 4, 0x12, 0x34});
	h.ctx.sk = sk;
	u8 buf[4] = {254, 4, 0xeb, 0x9f};
	EXPECT_EQ(S(bpf_sock_ops_load_hdr_opt(P(&h.ctx), P(buf), 4, BPF_LOAD_HDR_OPT_TCP_SYN, 0)), 4);
	h.ctx.skb = nullptr;
	EXPECT_EQ(S(bpf_sock_ops_load_hdr_opt(P(&h.ctx), P(buf), 4, BPF_LOAD_HDR_OPT_TCP_SYN, 0)), 4)
		<< "the saved SYN needs no current packet";
	// The pointer is cleared before the free, so neither the next call nor the closing of the
	// socket touches freed memory.
	tcp_sk(sk)->saved_syn = nullptr;
	kfree(saved);
	EXPECT_EQ(S(bpf_sock_ops_load_hdr_opt(P(&h.ctx), P(buf), 4, BPF_LOAD_HDR_OPT_TCP_SYN, 0)), -ENOENT);
}

TEST_F(filter_sock_tcp, cb_flags_keep_the_known_bits_and_return_the_rest)
{
	struct sock *sk = sock();
	struct bpf_sock_ops_kern ctx = {};
	ctx.sk = sk;
	// Of 0xff the low seven bits, 0x7f, are stored, and the unknown bit 0x80 comes back to the
	// caller.
	EXPECT_EQ(S(bpf_sock_ops_cb_flags_set(P(&ctx), 0xff, 0, 0, 0)), 0x80);
	EXPECT_EQ(tcp_sk(sk)->bpf_sock_ops_cb_flags, 0x7f);
	// Setting replaces the old flags and does not add to them: 0x7f becomes 0x40.
	EXPECT_EQ(S(bpf_sock_ops_cb_flags_set(P(&ctx), 0x40, 0, 0, 0)), 0);
	EXPECT_EQ(tcp_sk(sk)->bpf_sock_ops_cb_flags, 0x40);

	// A request socket is not a full TCP socket and has no place for the flags, so the helper must
	// refuse it before writing.
	struct request_sock req = {};
	req_to_sk(&req)->skc_state = SK_ST_NEW_SYN_RECV;
	ctx.sk = req_to_sk(&req);
	EXPECT_EQ(S(bpf_sock_ops_cb_flags_set(P(&ctx), 1, 0, 0, 0)), -EINVAL);
}

TEST_F(filter_sock_tcp, cookies_of_sockets_and_namespaces)
{
	struct sock *sk = sock(), *other = sock();
	u64 cookie = sock_gen_cookie(sk);
	EXPECT_NE(cookie, 0u);
	EXPECT_NE(sock_gen_cookie(other), cookie);

	// Each context type keeps its socket pointer in its own place; all the helpers must reach the
	// same socket and so the same cookie.
	struct sk_buff skb = {};
	skb.sk = sk;
	struct bpf_sock_addr_kern sa = {};
	sa.sk = sk;
	struct bpf_sock_ops_kern so = {};
	so.sk = sk;
	EXPECT_EQ(bpf_get_socket_cookie(P(&skb), 0, 0, 0, 0), cookie);
	EXPECT_EQ(bpf_get_socket_cookie_sock(P(sk), 0, 0, 0, 0), cookie);
	EXPECT_EQ(bpf_get_socket_cookie_sock_addr(P(&sa), 0, 0, 0, 0), cookie);
	EXPECT_EQ(bpf_get_socket_cookie_sock_ops(P(&so), 0, 0, 0, 0), cookie);
	EXPECT_EQ(bpf_get_socket_ptr_cookie(P(sk), 0, 0, 0, 0), cookie);
	EXPECT_EQ(bpf_get_socket_ptr_cookie(0, 0, 0, 0, 0), 0u) << "no socket";
	skb.sk = nullptr;
	EXPECT_EQ(bpf_get_socket_cookie(P(&skb), 0, 0, 0, 0), 0u) << "a packet without a socket";

	u64 ns = sock_net(sk)->cookie;
	EXPECT_EQ(bpf_get_netns_cookie_sock(P(sk), 0, 0, 0, 0), ns);
	EXPECT_EQ(bpf_get_netns_cookie_sock_addr(P(&sa), 0, 0, 0, 0), ns);
	EXPECT_EQ(bpf_get_netns_cookie_sock_ops(P(&so), 0, 0, 0, 0), ns);
	// A null context does not give 0 here, as a missing socket does above, but the cookie of the
	// initial namespace.
	for (auto fn : {bpf_get_netns_cookie_sock, bpf_get_netns_cookie_sock_addr, bpf_get_netns_cookie_sock_ops,
			bpf_get_netns_cookie_sk_msg})
		EXPECT_EQ(fn(0, 0, 0, 0, 0), init_net.cookie) << "a null context";
}

TEST_F(filter_sock_tcp, bind_from_a_connect_hook)
{
	struct sock *sk = sock();
	struct bpf_sock_addr_kern ctx = {};
	ctx.sk = sk;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	struct sockaddr su = {};
	su.sa_family = AF_UNIX;

	// The lengths walk along the limits: 1 is too short even for the family field, 15 is one below
	// the 16 bytes of an IPv4 address, and 23 is one below the least IPv6 length of 24.
	EXPECT_EQ(S(bpf_bind(P(&ctx), P(&sin), 1, 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_bind(P(&ctx), P(&sin), 15, 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_bind(P(&ctx), P(&sin6), 20, 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_bind(P(&ctx), P(&sin6), 23, 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_bind(P(&ctx), P(&su), sizeof(su), 0, 0)), -EAFNOSUPPORT);

	// Port 0 binds the address alone: no port is taken now.
	EXPECT_EQ(S(bpf_bind(P(&ctx), P(&sin), 16, 0, 0)), 0);
	EXPECT_EQ(sk->skc_num, 0);
	EXPECT_EQ(inet_csk(sk)->icsk_bind_hash, nullptr);

	// A fresh socket, so the bind with a port starts from a socket that has not been bound.
	struct sock *other = sock();
	ctx.sk = other;
	sin.sin_port = htons(4711);
	EXPECT_EQ(S(bpf_bind(P(&ctx), P(&sin), 16, 0, 0)), 0);
	// skc_num is in host byte order, unlike sin_port.
	EXPECT_EQ(other->skc_num, 4711);
}

// ---- SYN cookies ----

struct seg4 {
	// The IP and TCP headers are separate objects, not one packet, because the helpers take a
	// pointer to each.
	struct ipv4_header ip = {};
	u8 tcp[24] = {};
	struct tcp_header *th() { return (struct tcp_header *)tcp; }
	seg4(u8 flags, bool mss = true)
	{
		ip.version = 4;
		ip.ihl = 5;
		ip.protocol = IPPROTO_TCP;
		ip.saddr = htonl(0x0a000009);
		ip.daddr = htonl(0x0a000001);
		th()->source = htons(40000);
		th()->dest = htons(80);
		th()->seq = htonl(1000);
		// The header length is counted in 32-bit words and sits in the top four bits: 6 words are
		// 24 bytes with the MSS option, 5 are 20 without it.
		unsigned int doff = mss ? 6 : 5;
		th()->doff_flags = htons((u16)(doff << 12 | flags));
		if (mss) {
			// Kind 2, length 4, value 0x05b4, which is an MSS of 1460.
			u8 opt[4] = {2, 4, 0x05, 0xb4};
			memcpy(tcp + 20, opt, 4);
		}
	}
	u32 th_len() { return tcp_hdrlen(th()); }
	// The peer's answer to a SYN-ACK carrying cookie.
	void ack(u32 cookie)
	{
		// A SYN uses up one sequence number, so the peer goes on from 1001 and acknowledges cookie
		// + 1. The check takes one off both to get back to the original values. The header length
		// drops to 20, so th_len() no longer counts the option.
		th()->seq = htonl(1001);
		th()->ack_seq = htonl(cookie + 1);
		th()->doff_flags = htons((u16)(5 << 12 | TCPHDR_ACK));
	}
};

TEST(filter_sock_helpers, raw_syn_cookies_round_trip)
{
	seg4 s(TCPHDR_SYN);
	// The header itself says 24 bytes; 20 is too short and 28 too long, and both are refused.
	EXPECT_EQ(S(bpf_tcp_raw_gen_syncookie_ipv4(P(&s.ip), P(s.th()), 20, 0, 0)), -EINVAL) << "length off the header";
	EXPECT_EQ(S(bpf_tcp_raw_gen_syncookie_ipv4(P(&s.ip), P(s.th()), 28, 0, 0)), -EINVAL);
	// The result packs two values: the MSS in the upper 32 bits and the cookie in the lower 32.
	u64 r = bpf_tcp_raw_gen_syncookie_ipv4(P(&s.ip), P(s.th()), s.th_len(), 0, 0);
	u32 mss = (u32)(r >> 32);
	// A cookie can encode only a few MSS sizes, so the result may be below the 1460 offered.
	// Anything above the default of 536 shows that the option was read.
	EXPECT_GT(mss, 536u);
	EXPECT_LE(mss, 1460u);
	seg4 none(TCPHDR_SYN, false);
	EXPECT_EQ(bpf_tcp_raw_gen_syncookie_ipv4(P(&none.ip), P(none.th()), 20, 0, 0) >> 32, 536u) << "default MSS";

	s.ack((u32)r);
	EXPECT_EQ(S(bpf_tcp_raw_check_syncookie_ipv4(P(&s.ip), P(s.th()), 0, 0, 0)), 0);
	s.ack((u32)r + 1);
	EXPECT_EQ(S(bpf_tcp_raw_check_syncookie_ipv4(P(&s.ip), P(s.th()), 0, 0, 0)), -EACCES);

	struct ipv6_header ip6 = {};
	ip6.vtc_flow = htonl(6U << 28);
	ip6.saddr.s6_addr[15] = 9;
	ip6.daddr.s6_addr[15] = 1;
	seg4 t(TCPHDR_SYN, false);
	u64 r6 = bpf_tcp_raw_gen_syncookie_ipv6(P(&ip6), P(t.th()), 20, 0, 0);
	// The least IPv6 MTU of 1280 less 40 bytes of IPv6 header and 20 of TCP header.
	EXPECT_EQ(r6 >> 32, 1220u) << "IPv6 default MSS";
	t.ack((u32)r6);
	EXPECT_EQ(S(bpf_tcp_raw_check_syncookie_ipv6(P(&ip6), P(t.th()), 0, 0, 0)), 0);
	// The cookie depends on the addresses, so the same ACK from another source no longer matches.
	ip6.saddr.s6_addr[15] = 8;
	EXPECT_EQ(S(bpf_tcp_raw_check_syncookie_ipv6(P(&ip6), P(t.th()), 0, 0, 0)), -EACCES);
}

// The syncookie setting belongs to the initial namespace, which other tests share, so it is saved
// before each test and put back afterwards.
struct filter_sock_syncookie : filter_sock_tcp {
	int saved_syncookies = 0;
	void SetUp() override { saved_syncookies = init_net.ipv4.sysctl_tcp_syncookies; }
	void TearDown() override
	{
		init_net.ipv4.sysctl_tcp_syncookies = saved_syncookies;
		filter_sock_tcp::TearDown();
	}
	struct sock *listener()
	{
		// Only the state is changed; no listen call is made, and the helpers get the socket by
		// pointer.
		struct sock *sk = sock();
		inet_sk_set_state(sk, SK_ST_LISTEN);
		return sk;
	}
	// iph_len is a parameter of its own so that a test can claim a length that does not fit the
	// header.
	static s64 check(struct sock *sk, seg4 &s, u32 iph_len = 20)
	{
		return S(bpf_tcp_check_syncookie(P(sk), P(&s.ip), iph_len, P(s.th()), s.th_len()));
	}
	static s64 gen(struct sock *sk, seg4 &s, u32 iph_len = 20)
	{
		return S(bpf_tcp_gen_syncookie(P(sk), P(&s.ip), iph_len, P(s.th()), s.th_len()));
	}
};

TEST_F(filter_sock_syncookie, generated_cookie_is_checked_within_the_overflow_window)
{
	struct sock *sk = listener();
	// With 2, cookies are given out without waiting for the queue to fill, so gen() works on an
	// idle listener.
	init_net.ipv4.sysctl_tcp_syncookies = 2;
	seg4 syn(TCPHDR_SYN);
	s64 r = gen(sk, syn);
	ASSERT_GT(r, 0);
	EXPECT_GT((u64)r >> 32, 0u);

	// The SYN flag given here does not last, as ack() replaces all flags. What matters is that
	// addresses, ports and sequence number match those of syn.
	seg4 ack(TCPHDR_SYN);
	ack.ack((u32)r);
	EXPECT_EQ(check(sk, ack), 0) << "gen noted an overflow just now";

	// The overflow stamp 50 ticks back: still recent.
	tcp_sk(sk)->rx_opt.ts_recent_stamp = (u32)jiffies - 50;
	EXPECT_EQ(check(sk, ack), 0);
	// Long past: even a correct cookie is refused.
	tcp_sk(sk)->rx_opt.ts_recent_stamp = (u32)jiffies - 12200;
	// The error is the same as for a wrong cookie, so a caller cannot tell the two apart.
	EXPECT_EQ(check(sk, ack), -ENOENT);
	// In a port-sharing group the group's overflow stamp counts.
	ASSERT_EQ(reuseport_alloc(sk, false), 0);
	// The socket's own stamp is still the old one, so a success here can only come from the
	// group's stamp.
	rcu_dereference(sk->sk_reuseport_cb)->synq_overflow_ts = (u32)jiffies - 50;
	EXPECT_EQ(check(sk, ack), 0);
	rcu_dereference(sk->sk_reuseport_cb)->synq_overflow_ts = (u32)jiffies - 12200;
	EXPECT_EQ(check(sk, ack), -ENOENT);
	reuseport_detach_sock(sk);
	// With the group gone and a fresh stamp, the next refusal is due to the cookie's value and not
	// to its age.
	tcp_sk(sk)->rx_opt.ts_recent_stamp = (u32)jiffies;

	seg4 bad(TCPHDR_SYN);
	bad.ack((u32)r + 7);
	EXPECT_EQ(check(sk, bad), -ENOENT) << "a wrong cookie";
}

TEST_F(filter_sock_syncookie, check_refusals)
{
	struct sock *sk = listener(), *plain = sock();
	// A recent overflow keeps the time window open, so the -ENOENT results below come from the
	// flags or the cookie itself.
	tcp_sk(sk)->rx_opt.ts_recent_stamp = (u32)jiffies;
	init_net.ipv4.sysctl_tcp_syncookies = 1;
	seg4 ack(0);
	ack.ack(12345);

	EXPECT_EQ(S(bpf_tcp_check_syncookie(0, P(&ack.ip), 20, P(ack.th()), 20)), -EINVAL) << "no socket";
	EXPECT_EQ(S(bpf_tcp_check_syncookie(P(sk), P(&ack.ip), 20, P(ack.th()), 19)), -EINVAL) << "short TCP header";
	EXPECT_EQ(check(plain, ack), -EINVAL) << "not listening";
	init_net.ipv4.sysctl_tcp_syncookies = 0;
	EXPECT_EQ(check(sk, ack), -EINVAL) << "cookies off";
	init_net.ipv4.sysctl_tcp_syncookies = 1;

	seg4 noack(TCPHDR_SYN);
	noack.th()->doff_flags = htons(5 << 12);
	EXPECT_EQ(check(sk, noack), -ENOENT) << "no ACK";
	noack.th()->doff_flags = htons(5 << 12 | TCPHDR_ACK | TCPHDR_RST);
	EXPECT_EQ(check(sk, noack), -ENOENT) << "RST";
	noack.th()->doff_flags = htons(5 << 12 | TCPHDR_ACK | TCPHDR_SYN);
	EXPECT_EQ(check(sk, noack), -ENOENT) << "SYN";
	EXPECT_EQ(check(sk, ack, 19), -EINVAL) << "short IP header";

	ack.ip.version = 5;
	EXPECT_EQ(check(sk, ack), -EPROTONOSUPPORT);
	// Only the version changes. The claimed length of 40 is enough for an IPv6 header, so the
	// mismatch with the socket's family is what gets refused.
	ack.ip.version = 6;
	EXPECT_EQ(check(sk, ack, 40), -EINVAL) << "IPv6 header on an IPv4 socket";
	ack.ip.version = 4;
	sk->skc_family = AF_INET6;
	sk->skc_ipv6only = 1;
	EXPECT_EQ(check(sk, ack), -EINVAL) << "IPv6-only socket";
	sk->skc_ipv6only = 0;
	// -ENOENT in place of -EINVAL shows that the packet passed the family check and got as far as
	// comparing the cookie.
	EXPECT_EQ(check(sk, ack), -ENOENT) << "a dual socket takes IPv4 (and the cookie is wrong)";
	// The family goes back to IPv4 before teardown, so the socket is closed as the kind it was
	// created as.
	sk->skc_family = AF_INET;
}

TEST_F(filter_sock_syncookie, gen_refusals)
{
	struct sock *sk = listener(), *plain = sock();
	init_net.ipv4.sysctl_tcp_syncookies = 2;
	seg4 syn(TCPHDR_SYN);
	EXPECT_EQ(S(bpf_tcp_gen_syncookie(P(sk), P(&syn.ip), 20, P(syn.th()), 20)), -EINVAL) << "length off";
	EXPECT_EQ(gen(plain, syn), -EINVAL) << "not listening";
	EXPECT_EQ(gen(sk, syn, 19), -EINVAL) << "short IP header";
	// A SYN mixed with any of these flags does not open a connection, so it earns no cookie.
	for (u8 extra : {TCPHDR_ACK, TCPHDR_RST, TCPHDR_FIN}) {
		seg4 s(TCPHDR_SYN | extra);
		EXPECT_EQ(gen(sk, s), -EINVAL) << (int)extra;
	}
	seg4 nosyn(0);
	EXPECT_EQ(gen(sk, nosyn), -EINVAL);
	syn.ip.version = 5;
	EXPECT_EQ(gen(sk, syn), -EPROTONOSUPPORT);
	syn.ip.version = 4;

	// An IPv6 header: only for an IPv6 listener, and whole.
	alignas(4) u8 v6[40 + 24] = {};
	// The top four bits hold version 6. The TCP header follows at offset 40, and the alignment of
	// 4 suits its 32-bit fields.
	v6[0] = 0x60;
	memcpy(v6 + 40, syn.tcp, 24);
	// sk is captured by reference, so the change of family below takes effect in later calls.
	auto gen6 = [&](u32 iph_len) { return S(bpf_tcp_gen_syncookie(P(sk), P(v6), iph_len, P(v6 + 40), 24)); };
	EXPECT_EQ(gen6(40), -EINVAL) << "IPv6 header on an IPv4 listener";
	sk->skc_family = AF_INET6;
	EXPECT_EQ(gen6(39), -EINVAL) << "short IPv6 header";
	s64 r6 = gen6(40);
	EXPECT_GT(r6, 0) << "IPv6 listener";
	syn.ip.version = 4;
	EXPECT_GT(gen(sk, syn), 0) << "IPv4 on a dual-stack IPv6 listener";
	sk->skc_ipv6only = 1;
	EXPECT_EQ(gen(sk, syn), -EINVAL) << "IPv4 on an IPv6-only listener";
	sk->skc_ipv6only = 0;
	sk->skc_family = AF_INET;

	init_net.ipv4.sysctl_tcp_syncookies = 0;
	EXPECT_EQ(gen(sk, syn), -ENOENT) << "cookies off";
	// On, but no flood: the queue has room, so no cookie is wanted.
	init_net.ipv4.sysctl_tcp_syncookies = 1;
	EXPECT_EQ(gen(sk, syn), -ENOENT);
}

// ---- Socket kernel functions ----

TEST_F(filter_sock_tcp, sock_destroy_by_protocol)
{
	static struct sock raw = {};
	static struct proto raw_prot = {};
	raw.skc_prot = &raw_prot;
	raw.sk_protocol = IPPROTO_RAW;
	EXPECT_EQ(bpf_sock_destroy(&raw), -EOPNOTSUPP) << "no destroy operation";
	// Having the operation is not enough: the protocol number is checked as well.
	raw_prot.diag_destroy = tcp_abort;
	EXPECT_EQ(bpf_sock_destroy(&raw), -EOPNOTSUPP) << "neither TCP nor UDP";

	// The program's hook holds the lock already: the abort must not take it
	// (it would wait for itself). The error report shows who owned it.
	struct sock *sk = sock();
	inet_sk_set_state(sk, SK_ST_LISTEN);
	struct sock *udp = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &udp_prot, 0);
	ASSERT_NE(udp, nullptr);
	sock_init_data(nullptr, udp);
	udp->sk_protocol = IPPROTO_UDP;
	udp->sk_type = SOCK_DGRAM;
	// Static, because a lambda that captures nothing can still write it, and only such a lambda
	// converts to the plain function pointer sk_error_report needs.
	static int owned_at_report;
	auto report = [](struct sock *s) { owned_at_report = sock_owned_by_user(s) ? 1 : 0; };
	int dummy;
	for (struct sock *peer : {sk, udp}) {
		// -1 marks "not reported yet", so reading 0 afterwards proves both that the report ran and
		// that the socket was not owned at the time.
		owned_at_report = -1;
		peer->sk_error_report = report;
		// A context set on the current task stands for a running program. It is cleared straight
		// after the call so that later socket calls take their locks as usual.
		current->bpf_ctx = &dummy;
		EXPECT_EQ(bpf_sock_destroy(peer), 0);
		current->bpf_ctx = nullptr;
		EXPECT_EQ(peer->sk_err, 103);
		EXPECT_EQ(owned_at_report, 0) << "the lock was taken again";
	}
	EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
	// This socket was not made through sock(), so teardown does not know of it.
	sk_free(udp);
}

TEST(filter_sock_helpers, set_sun_path)
{
	static struct sock sk = {};
	struct sockaddr_storage ss = {};
	struct bpf_sock_addr_kern ctx = {};
	ctx.sk = &sk;
	ctx.uaddr = (struct sockaddr *)&ss;
	// One byte more than the 108 a UNIX path can hold, to reach the first length that is refused.
	u8 path[109];
	memset(path, 'p', sizeof(path));

	sk.skc_family = AF_INET;
	EXPECT_EQ(bpf_sock_addr_set_sun_path(&ctx, path, 4), -EINVAL);
	sk.skc_family = AF_UNIX;
	EXPECT_EQ(bpf_sock_addr_set_sun_path(&ctx, path, 0), -EINVAL);
	EXPECT_EQ(bpf_sock_addr_set_sun_path(&ctx, path, 109), -EINVAL);
	// The refusals above must not have touched the address length.
	EXPECT_EQ(ctx.uaddrlen, 0u);
	EXPECT_EQ(bpf_sock_addr_set_sun_path(&ctx, path, 108), 0);
	// Two bytes of family plus 108 of path make 110, which puts the last path byte at index 109.
	EXPECT_EQ(ctx.uaddrlen, 110u);
	EXPECT_EQ(((u8 *)&ss)[109], 'p');
	EXPECT_EQ(bpf_sock_addr_set_sun_path(&ctx, path, 1), 0);
	// The length follows the latest call, 2 + 1, even though the longer path's bytes are still in
	// the storage behind it.
	EXPECT_EQ(ctx.uaddrlen, 3u);
}

TEST(filter_sock_helpers, iterator_set_filter)
{
	static struct bpf_prog prog = {};
	prog.expected_attach_type = BPF_TRACE_ITER;
	EXPECT_EQ(tracing_iter_filter(&prog, 0), 0);
	// Any other attach type is refused for id 0, which counts as one of the set's functions here.
	prog.expected_attach_type = BPF_TRACE_ITER + 1;
	EXPECT_EQ(tracing_iter_filter(&prog, 0), -EACCES);
	// The attach type is still the wrong one, but the filter judges only its own set and lets
	// other ids through.
	EXPECT_EQ(tracing_iter_filter(&prog, 77), 0) << "not the set's function";
}

} // namespace
