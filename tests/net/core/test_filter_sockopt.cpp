// Socket options from programs: the allow-lists and length rules of each
// level, the options only programs set, the congestion-control guards,
// the buffer a getter leaves behind (zeros after failures and short
// results), and the SYN header options of socket-operations programs.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include <net/bpf_sock_helpers.h>
#include <net/inet_connection_sock.h>
#include <net/ipv6_service.h>
#include <net/request_sock.h>
#include <net/tcp.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <uapi/in.h>

namespace {

int I(int v) { return v; }

// Each test gets its own TCP socket, and the set and get wrappers call the program-side option
// functions on it directly. A test that attaches a saved SYN must allocate it with kmalloc and
// leave it on the socket, because TearDown takes over the job of freeing it.
struct filter_sockopt : ::testing::Test {
	struct sock *sk = nullptr;
	static void SetUpTestSuite() { ktcp_boot(); }
	void SetUp() override { sk = ktcp_sock(&init_net); }
	void TearDown() override
	{
		// The SYN goes before the socket is closed, and the pointer is cleared so that tcp_close
		// cannot meet freed memory.
		if (tcp_sk(sk)->saved_syn) {
			kfree(tcp_sk(sk)->saved_syn);
			tcp_sk(sk)->saved_syn = nullptr;
		}
		sk->sk_socket = nullptr;
		tcp_close(sk, 0);
	}
	// The value is one int, so a len above 4 would read past it. Length-8 cases therefore pass a
	// two-int array of their own instead.
	int set(int level, int opt, int val, int len = 4) { return __bpf_setsockopt(sk, level, opt, &val, len); }
	// The size is passed without a terminator, so "c" arrives as length 1 and "cdg" as length 3.
	int set_str(int opt, const std::string &s) { return __bpf_setsockopt(sk, 6, opt, s.data(), (int)s.size()); }
	// The getter's result, with the buffer it left (pre-filled with 0xaa).
	int get(int level, int opt, std::vector<u8> &buf, struct sock *on = nullptr)
	{
		// A non-zero fill gives the later zero checks their meaning: a byte the getter left alone
		// would still be 0xaa and fail them.
		memset(buf.data(), 0xaa, buf.size());
		return __bpf_getsockopt(on ? on : sk, level, opt, buf.data(), (int)buf.size());
	}
	// A from at or past the end gives true, since nothing is left to check.
	static bool zero_from(const std::vector<u8> &b, size_t from)
	{
		for (size_t i = from; i < b.size(); i++)
			if (b[i])
				return false;
		return true;
	}
};

TEST_F(filter_sockopt, setter_allow_lists_and_lengths)
{
	struct {
		const char *what;
		int level, opt, len;
		int want;
	} cases[] = {
		{"send buffer, length 8", 1, 7, 8, -EINVAL},
		{"send buffer, length 3", 1, 7, 3, -EINVAL},
		{"send buffer", 1, 7, 4, 0},
		{"keepalive", 1, 9, 4, 0},
		{"not on the list", 1, 3, 4, -EINVAL},
		{"IPv4 type of service", 0, 1, 4, 0},
		{"IPv4 other option", 0, 2, 4, -EINVAL},
		{"IPv4 type of service, length 2", 0, 1, 2, -EINVAL},
		{"IPv6 option on an IPv4 socket", 41, 67, 4, -EINVAL},
		{"TCP no delay", 6, 1, 4, 0},
		{"TCP no delay, length 8", 6, 1, 8, -EINVAL},
		{"TCP option not on the list", 6, 3, 4, -EINVAL},
		{"initial window, length 8", 6, 1001, 8, -EINVAL},
		{"other level", 99, 1, 4, -EINVAL},
	};
	for (auto &c : cases) {
		// Two ints keep the length-8 rows inside initialised memory, so what those rows test is
		// the length rule.
		int v[2] = {1, 0};
		EXPECT_EQ(__bpf_setsockopt(sk, c.level, c.opt, v, c.len), c.want) << c.what;
	}
	// This runs after the whole table, so the refused TCP rows that follow the accepted one must
	// also have left the bit alone.
	EXPECT_EQ(tcp_sk(sk)->nonagle & 1, 1) << "no delay reached TCP";

	std::vector<u8> b(4);
	ASSERT_EQ(set(0, 1, 0x20), 0);
	EXPECT_EQ(get(0, 1, b), 0);
	int v;
	memcpy(&v, b.data(), 4);
	EXPECT_EQ(v, 0x20);
}

// The IPv6 services as a recorder: the calls that reached them.
struct v6_call {
	int level, opt, val;
	unsigned int len;
	bool operator==(const v6_call &) const = default;
};
std::vector<v6_call> v6_calls;
int v6_set(struct sock *, int level, int opt, struct ukptr val, unsigned int len)
{
	int v = 0;
	// The value comes from kernel memory, so the pointer must be marked as such before
	// copy_from_ukptr reads it.
	EXPECT_TRUE(val.is_kernel);
	EXPECT_EQ(copy_from_ukptr(&v, val, sizeof(v)), 0);
	v6_calls.push_back({level, opt, v, len});
	return 0;
}
int v6_get(struct sock *, int opt, int *val)
{
	// Level -1 marks a getter call, which keeps it apart from a setter call for the same option in
	// one recorded list.
	v6_calls.push_back({-1, opt, 0, 0});
	*val = 0x5a;
	return 0;
}

TEST_F(filter_sockopt, ipv6_options_reach_the_ipv6_services_within_their_rules)
{
	static const struct ipv6_bpf_stub stub = {
		.inet6_bind = nullptr, .udp6_lib_lookup = nullptr, .ipv6_dev_get_saddr = nullptr,
		.ipv6_setsockopt = v6_set, .ipv6_getsockopt_int = v6_get,
	};
	// The stub pointer is global, so the old value has to be put back at the end. The checks here
	// are EXPECTs, which do not return early and so cannot skip that.
	const struct ipv6_bpf_stub *saved = ipv6_bpf_stub;
	ipv6_bpf_stub = &stub;
	v6_calls.clear();
	// The test changes just the family of an otherwise IPv4 socket, and sets it back before
	// TearDown closes it.
	sk->skc_family = AF_INET6;
	struct {
		int opt, len, want;
	} cases[] = {
		{67, 4, 0}, {70, 4, 0}, {67, 8, -EINVAL}, {67, 3, -EINVAL}, {66, 4, -EINVAL}, {71, 4, -EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.opt << "/" << c.len);
		v6_calls.clear();
		int v[2] = {3, 0};
		EXPECT_EQ(__bpf_setsockopt(sk, 41, c.opt, v, c.len), c.want);
		std::vector<u8> b((size_t)c.len);
		EXPECT_EQ(get(41, c.opt, b), c.want);
		if (c.want) {
			EXPECT_TRUE(v6_calls.empty()) << "refused before the IPv6 code";
			EXPECT_TRUE(zero_from(b, 0));
			continue;
		}
		// An accepted row leaves exactly two records in call order. For option 67 these are {41,
		// 67, 3, 4} from the setter and {-1, 67, 0, 0} from the getter.
		EXPECT_EQ(v6_calls, (std::vector<v6_call>{{41, c.opt, 3, 4}, {-1, c.opt, 0, 0}}));
		int got;
		memcpy(&got, b.data(), 4);
		EXPECT_EQ(got, 0x5a);
	}
	// The same options on an IPv4 socket, or with IPv6 not started, go nowhere.
	v6_calls.clear();
	std::vector<u8> b(4);
	sk->skc_family = AF_INET;
	EXPECT_EQ(set(41, 67, 3), -EINVAL);
	EXPECT_EQ(get(41, 67, b), -EINVAL);
	sk->skc_family = AF_INET6;
	// With no stub installed the family is right again, so these refusals come from the missing
	// services.
	ipv6_bpf_stub = nullptr;
	EXPECT_EQ(set(41, 67, 3), -EINVAL);
	EXPECT_EQ(get(41, 67, b), -EINVAL);
	EXPECT_TRUE(v6_calls.empty());
	ipv6_bpf_stub = saved;
	sk->skc_family = AF_INET;
}

TEST_F(filter_sockopt, sockets_a_program_may_not_change)
{
	// These are bare struct sock objects with no TCP state behind them, so the TCP option on the
	// UDP socket has to be refused before TCP fields are touched.
	static struct sock tw = {}, udp = {}, v6 = {};
	tw.skc_state = SK_ST_TIME_WAIT;
	udp.skc_state = SK_ST_CLOSE;
	udp.skc_family = AF_INET;
	udp.sk_protocol = IPPROTO_UDP;
	v6.skc_state = SK_ST_CLOSE;
	v6.skc_family = AF_INET6;
	v6.sk_protocol = IPPROTO_TCP;
	int val = 1;
	std::vector<u8> b(4);
	// The options used here succeed with length 4 on the fixture's own socket, so the refusals
	// below are due to the kind of socket.
	EXPECT_EQ(__bpf_setsockopt(&tw, 1, 7, &val, 4), -EINVAL) << "time-wait";
	EXPECT_EQ(get(1, 7, b, &tw), -EINVAL) << "time-wait";
	EXPECT_TRUE(zero_from(b, 0));
	EXPECT_EQ(__bpf_setsockopt(&udp, 6, 1, &val, 4), -EINVAL) << "TCP option on UDP";
	EXPECT_EQ(get(6, 1, b, &udp), -EINVAL) << "TCP option on UDP";
	EXPECT_EQ(__bpf_setsockopt(&v6, 0, 1, &val, 4), -EINVAL) << "IPv4 option on IPv6";
}

TEST_F(filter_sockopt, congestion_control_name)
{
	EXPECT_EQ(set_str(13, "c"), -EINVAL) << "length 1";
	EXPECT_EQ(set_str(13, "xy"), -ENOENT) << "length 2 reaches TCP";
	EXPECT_EQ(set_str(13, "cdg"), -ENOTSUPP);
	// The explicit length keeps the embedded zero, where a plain literal would stop at it. The
	// name ends at that zero, so "cdg\0zz" is still cdg, while "cdgx" is a different name.
	EXPECT_EQ(set_str(13, std::string("cdg\0", 4)), -ENOTSUPP);
	EXPECT_EQ(set_str(13, std::string("cdg\0zz", 6)), -ENOTSUPP);
	EXPECT_NE(set_str(13, "cdgx"), -ENOTSUPP) << "another name goes to TCP";
	EXPECT_EQ(set_str(13, "cdgx"), -ENOENT);
	EXPECT_EQ(set_str(13, "reno"), 0);
	EXPECT_EQ(tcp_sk(sk)->bpf_chg_cc_inprogress, 0) << "the guard is dropped again";

	// Raising the guard by hand imitates a change already under way. It must be lowered again by
	// hand, as the refused call does not own it.
	tcp_sk(sk)->bpf_chg_cc_inprogress = 1;
	EXPECT_EQ(set_str(13, "reno"), -EBUSY);
	tcp_sk(sk)->bpf_chg_cc_inprogress = 0;

	std::vector<u8> b(16);
	EXPECT_EQ(get(6, 13, b), 0);
	EXPECT_EQ(std::string((const char *)b.data()), "reno");
	EXPECT_TRUE(zero_from(b, 4)) << "the tail after the name";
	// Three bytes hold two characters and the terminator, so "reno" is cut to "re". One byte is
	// refused outright.
	std::vector<u8> tiny(3);
	EXPECT_EQ(get(6, 13, tiny), 0);
	EXPECT_EQ(tiny[0], 'r');
	EXPECT_EQ(tiny[1], 'e');
	EXPECT_EQ(tiny[2], 0) << "always terminated";
	std::vector<u8> one(1);
	EXPECT_EQ(get(6, 13, one), -EINVAL);
}

TEST_F(filter_sockopt, options_only_programs_set)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	EXPECT_EQ(set(6, 1001, 0), -EINVAL);
	EXPECT_EQ(set(6, 1001, 7), 0);
	EXPECT_EQ(tcp_snd_cwnd(tp), 7u);
	// With syn_data at 1, one segment sent counts as no data yet and the window may change. A
	// second segment exceeds that allowance and the same option is refused.
	tp->data_segs_out = 1;
	tp->syn_data = 1;
	EXPECT_EQ(set(6, 1001, 8), 0) << "the SYN's own data does not count";
	tp->data_segs_out = 2;
	EXPECT_EQ(set(6, 1001, 9), -EINVAL) << "after data";
	// The window still holds the 8 from the last accepted call, so the refused 9 changed nothing.
	EXPECT_EQ(tcp_snd_cwnd(tp), 8u);

	EXPECT_EQ(set(6, 1002, 0), -EINVAL);
	EXPECT_EQ(set(6, 1002, 33), 0);
	EXPECT_EQ(tp->snd_cwnd_clamp, 33u);
	// Setting the clamp to 33 also brings the slow-start threshold to 33.
	EXPECT_EQ(tp->snd_ssthresh, 33u);

	// One tick is 10000 microseconds: 2 to 20 ticks are accepted.
	struct {
		int usecs;
		int want;
		u32 ticks;
	} bounds[] = {{1, -EINVAL, 0}, {10000, -EINVAL, 0}, {10001, 0, 2}, {200000, 0, 20}, {200001, -EINVAL, 0}};
	// Microseconds round up to ticks: 10000 is 1 tick and too few, 10001 becomes 2, 200000 is 20,
	// and 200001 would be 21.
	for (int opt : {1003, 1004}) {
		for (auto &b : bounds) {
			// 99 lies outside the accepted 2 to 20 ticks, so finding it afterwards proves that a
			// refused call stored nothing.
			icsk->icsk_delack_max = icsk->icsk_rto_min = 99;
			EXPECT_EQ(set(6, opt, b.usecs), b.want) << opt << " " << b.usecs;
			u32 got = opt == 1003 ? icsk->icsk_delack_max : icsk->icsk_rto_min;
			EXPECT_EQ(got, b.want ? 99u : b.ticks) << opt << " " << b.usecs;
		}
	}
	std::vector<u8> buf(4);
	for (int opt : {1001, 1002, 1003, 1004}) {
		EXPECT_EQ(get(6, opt, buf), -EINVAL) << opt;
		EXPECT_TRUE(zero_from(buf, 0));
	}
}

TEST_F(filter_sockopt, getter_rules_and_buffers)
{
	std::vector<u8> b4(4), b8(8);
	EXPECT_EQ(get(1, 25, b4), -EINVAL) << "device name is set-only";
	EXPECT_TRUE(zero_from(b4, 0));
	EXPECT_EQ(get(1, 7, b8), -EINVAL) << "length 8";
	EXPECT_TRUE(zero_from(b8, 0));
	EXPECT_EQ(get(1, 7, b4), 0);
	int v;
	memcpy(&v, b4.data(), 4);
	EXPECT_EQ(v, sk->sk_sndbuf);
	EXPECT_EQ(get(6, 1, b4), 0);

	// The saved SYN: at most its length, from its start.
	std::vector<u8> syn(10);
	EXPECT_EQ(get(6, 28, syn), -EINVAL) << "none saved";
	// The 12 data bytes match the three header lengths, 2 + 4 + 6. Asking for 1 or 12 bytes works,
	// while 13 is more than was saved.
	auto *saved = (struct tcp_saved_syn *)kmalloc(sizeof(struct tcp_saved_syn) + 12, GFP_KERNEL);
	*saved = {2, 4, 6};
	for (int i = 0; i < 12; i++)
		saved->data[i] = (u8)(i + 1);
	tcp_sk(sk)->saved_syn = saved;
	std::vector<u8> one(1), all(12), more(13);
	EXPECT_EQ(get(6, 28, one), 0) << "one byte";
	EXPECT_EQ(one[0], 1);
	EXPECT_EQ(get(6, 28, all), 0);
	EXPECT_EQ(all[0], 1);
	EXPECT_EQ(all[11], 12);
	EXPECT_EQ(get(6, 28, more), -EINVAL);
	EXPECT_TRUE(zero_from(more, 0));
}

// A socket-operations context whose socket saved a SYN of mac/net/tcp header bytes.
struct syn_ctx {
	struct bpf_sock_ops_kern ctx = {};
	std::vector<u8> buf;
	// The buffer is replaced on each call, so buf shows the latest result. The signed return is a
	// byte count or a negative error, and ctx.sk must be set first.
	s64 get(int opt, size_t len)
	{
		buf.assign(len, 0xaa);
		return (s64)bpf_sock_ops_getsockopt((u64)(unsigned long)&ctx, 6, (u64)opt, (u64)(unsigned long)buf.data(),
						    len);
	}
};

TEST_F(filter_sockopt, syn_header_options)
{
	syn_ctx s;
	s.ctx.sk = sk;
	EXPECT_EQ(s.get(TCP_BPF_SYN, 8), -ENOENT);
	EXPECT_TRUE(zero_from(s.buf, 0));

	// The lengths 0 + 20 + 40 cover the 60 bytes, and each byte holds its own offset, so the first
	// byte returned tells where the copy began.
	auto *saved = (struct tcp_saved_syn *)kmalloc(sizeof(struct tcp_saved_syn) + 60, GFP_KERNEL);
	*saved = {0, 20, 40};
	for (int i = 0; i < 60; i++)
		saved->data[i] = (u8)i;
	tcp_sk(sk)->saved_syn = saved;
	EXPECT_EQ(s.get(TCP_BPF_SYN_MAC, 8), -ENOENT) << "no link-layer header saved";
	EXPECT_TRUE(zero_from(s.buf, 0));
	// The TCP header starts after the 20 network bytes and is 40 long, so byte 0 reads 20 and the
	// last 8 of the 48 are zeroed.
	EXPECT_EQ(s.get(TCP_BPF_SYN, 48), 40);
	EXPECT_EQ(s.buf[0], 20);
	EXPECT_TRUE(zero_from(s.buf, 40));
	// Too small a buffer still gets what fits: bytes 0 to 39 are copied although the call reports
	// an error.
	EXPECT_EQ(s.get(TCP_BPF_SYN_IP, 40), -ENOSPC) << "60 bytes into 40";
	EXPECT_EQ(s.buf[0], 0);
	EXPECT_EQ(s.buf[39], 39);
	// The same 60 bytes are now split 4 + 16 + 40. From the link layer all 60 come back, and from
	// the network header 56 do, starting at offset 4.
	saved->mac_hdrlen = 4;
	saved->network_hdrlen = 16;
	EXPECT_EQ(s.get(TCP_BPF_SYN_MAC, 60), 60);
	EXPECT_EQ(s.get(TCP_BPF_SYN_IP, 60), 56);
	EXPECT_EQ(s.buf[0], 4);

	// During the handshake the SYN itself is at hand.
	alignas(4) u8 pkt[80] = {};
	pkt[36 + 12] = 0x60; // data offset 6: 24 bytes
	struct sk_buff skb = {};
	skb.head = pkt;
	skb.data = pkt + 36;
	skb.mac_header = 2;
	skb.network_header = 16;
	skb.transport_header = 36;
	// The saved SYN is still attached, so getting 24 instead of 40 shows that the packet takes
	// precedence. The TCP header ends at 36 + 24 = 60, which gives 60 - 16 = 44 from the network
	// header and 60 - 2 = 58 from the link layer.
	s.ctx.syn_skb = &skb;
	EXPECT_EQ(s.get(TCP_BPF_SYN, 30), 24);
	EXPECT_EQ(s.get(TCP_BPF_SYN_IP, 50), 44);
	EXPECT_EQ(s.get(TCP_BPF_SYN_MAC, 60), 58);
	// The packet lives on the stack, so the context must let go of it. The last check then uses
	// the saved SYN again.
	s.ctx.syn_skb = nullptr;

	// Other options go to the getter.
	EXPECT_EQ(s.get(1, 4), 0);
	EXPECT_EQ(s.get(1, 8), -EINVAL);
	EXPECT_EQ(I((int)s.get(TCP_BPF_SYN, 0)), -ENOSPC) << "a zero-length buffer";
}

} // namespace
