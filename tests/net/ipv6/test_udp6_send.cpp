// UDP and UDP-Lite over IPv6 sending: destination checks, the IPv4 path
// for mapped peers, segmentation-offload limits, checksums as sent, the
// corked datagram and the confirm-probe shortcut.
#include "udp6_env.h"
#include "support/kcgroup_progs.h"
#include <zelvo/filter.h>
#include <net/ip6_route.h>

using namespace udp6t;

namespace {
// Captures what the send path emits so each test can compare it byte for byte. A test sends
// through the fixture, the datagram ends either in the wrapped ip6_local_out, which adds one of
// these records to out, or in the wrapped udp_sendmsg, which adds to v4_calls. Both lists are
// globals shared by the tests, so the fixture clears them before each one, and a check that a list
// is empty proves that path was not reached.
struct out_frame {
	std::string bytes;
	unsigned int gso_size, gso_segs;
};
std::vector<out_frame> out;
struct v4_call {
	__be32 daddr;
	__be16 port;
	size_t len;
};
std::vector<v4_call> v4_calls;
} // namespace

// Takes the place of the real function through the linker's wrapping of the mangled name. The name
// spells out the parameter types, so a changed signature of ip6_local_out needs a new name here
// too.
extern "C" int __wrap__Z13ip6_local_outP13net_namespaceP4sockP7sk_buff(struct net_namespace *, struct sock *,
									  struct sk_buff *skb)
{
	// The bytes and the offload fields are copied out before the packet is freed; the wrapper owns
	// the packet, as the real output would.
	out.push_back({take(skb).bytes, skb_shinfo(skb)->gso_size, skb_shinfo(skb)->gso_segs});
	kfree_skb(skb);
	return 0;
}

// The IPv4 send itself is UDP over IPv4's: only the address it is handed is watched.
extern "C" int __wrap__Z11udp_sendmsgP4sockP6msghdrj(struct sock *, struct msghdr *msg, size_t len)
{
	// A send without an address is recorded as address 0 and port 0. Returning the full length
	// makes the caller see a complete send.
	const struct sockaddr_in *sin = (const struct sockaddr_in *)msg->msg_name;
	v4_calls.push_back({sin ? sin->sin_addr.s_addr : 0, sin ? sin->sin_port : (__be16)0, len});
	return (int)len;
}

namespace {

constexpr const char *LOCAL = "2001:db8:1::1";
constexpr const char *PEER = "2001:db8:1::9";

struct udp6_send : udp6_env {
	void SetUp() override
	{
		udp6_env::SetUp();
		out.clear();
		v4_calls.clear();
	}
	// Sends len bytes of generated data. real, when not 0, is the size of the buffer actually
	// built, so a row can claim 2147483640 bytes while only 10 exist. A null to leaves msg_name
	// unset, as for a connected or corked socket.
	int send(struct socket *s, const struct sockaddr_in6 *to, size_t len, int flags = 0, size_t real = 0,
		 int addr_len = sizeof(struct sockaddr_in6))
	{
		std::string d = data_of((unsigned int)(real ? real : len));
		struct kvec vec = {d.data(), d.size()};
		struct msghdr msg = {};
		// The callee gets a copy through the writable msg_name, so a caller can reuse its address
		// after programs have rewritten the destination.
		struct sockaddr_in6 copy;
		if (to) {
			copy = *to;
			msg.msg_name = &copy;
			msg.msg_namelen = addr_len;
		}
		msg.msg_flags = flags;
		return kernel_sendmsg(s, &msg, &vec, 1, len);
	}
	// Offset 44 is the 40-byte IPv6 header plus 4, the UDP length field; the checksum follows at
	// 46. Both hold only for frames without extension headers.
	static u16 ulen(const out_frame &f) { return get_unaligned_be16(f.bytes.data() + 44); }
	static u16 usum(const out_frame &f) { return get_unaligned_be16(f.bytes.data() + 46); }
	// Sums the pseudo-header and the whole datagram with its checksum field included: a correct
	// checksum folds to 0. It assumes protocol 17 and full coverage, so partly covered UDP-Lite
	// frames need their own sum.
	static bool sum_ok(const out_frame &f)
	{
		const auto *h = (const struct ipv6_header *)f.bytes.data();
		u32 len = (u32)f.bytes.size() - 40;
		return csum_ipv6_magic(&h->saddr, &h->daddr, len, 17, __csum_partial(f.bytes.data() + 40, (int)len, 0)) == 0;
	}
};

TEST_F(udp6_send, destination_checks)
{
	struct socket *s = make(LOCAL, 5000);
	auto to = sin6(PEER, 6000);
	// Each row must fail before anything is built. The 23-byte address is one short of family,
	// port, flow info and address (2 + 2 + 4 + 16 = 24). The oversized length plus the 8-byte UDP
	// header is 2147483648, one more than an int can hold.
	struct row {
		const char *what;
		struct sockaddr_in6 addr;
		bool with_addr;
		int addr_len;
		size_t len;
		int rc;
	} rows[] = {
		{"unconnected without an address", {}, false, 0, 10, -EDESTADDRREQ},
		{"port 0", sin6(PEER, 0), true, sizeof(struct sockaddr_in6), 10, -EINVAL},
		{"address shorter than 24 bytes", to, true, 23, 10, -EINVAL},
		{"unknown family", {.sin6_family = 99}, true, sizeof(struct sockaddr_in6), 10, -EINVAL},
		{"larger than any datagram", to, true, sizeof(struct sockaddr_in6), 2147483640u, -EMSGSIZE},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(send(s, r.with_addr ? &r.addr : nullptr, r.len, 0, 10, r.addr_len), r.rc) << r.what;
	}
	EXPECT_TRUE(out.empty());
	EXPECT_TRUE(v4_calls.empty());

	// An IPv6-only socket has no IPv4 path.
	struct socket *v6only = make(LOCAL, 5001);
	v6only->sk->skc_ipv6only = 1;
	// The low 32 bits, 0a00:0001, are 10.0.0.1.
	auto mapped = sin6("::ffff:a00:1", 7000);
	EXPECT_EQ(send(v6only, &mapped, 10), -ENETUNREACH);
	EXPECT_TRUE(v4_calls.empty());
}

TEST_F(udp6_send, mapped_destinations_take_the_ipv4_path)
{
	struct socket *s = make("::", 0);
	auto mapped = sin6("::ffff:a00:1", 7000);
	EXPECT_EQ(send(s, &mapped, 10), 10);
	ASSERT_EQ(v4_calls.size(), 1u);
	EXPECT_EQ(v4_calls[0].daddr, htonl(0x0a000001));
	EXPECT_EQ(v4_calls[0].port, htons(7000));

	// :: on a socket bound to the mapped wildcard is the IPv4 loopback.
	struct socket *m = make("::ffff:0:0", 5002);
	auto any = sin6("::", 7001);
	EXPECT_EQ(send(m, &any, 10), 10);
	ASSERT_EQ(v4_calls.size(), 2u);
	EXPECT_EQ(v4_calls[1].daddr, htonl(0x7f000001));
	EXPECT_TRUE(out.empty());
}

TEST_F(udp6_send, an_ordinary_datagram_and_its_checksum)
{
	struct socket *s = make(LOCAL, 5000);
	auto to = sin6(PEER, 6000);
	ASSERT_EQ(send(s, &to, 30), 30);
	ASSERT_EQ(out.size(), 1u);
	const out_frame &f = out[0];
	// 40 bytes of IPv6 header, 8 of UDP header and 30 of data; byte 6 is the next header field.
	EXPECT_EQ(f.bytes.size(), 40u + 38u);
	EXPECT_EQ((u8)f.bytes[6], 17);
	EXPECT_EQ(get_unaligned_be16(f.bytes.data() + 40), 5000);
	EXPECT_EQ(get_unaligned_be16(f.bytes.data() + 42), 6000);
	EXPECT_EQ(ulen(f), 38);
	EXPECT_EQ(f.bytes.substr(48), data_of(30));
	EXPECT_TRUE(sum_ok(f));
	EXPECT_NE(usum(f), 0);

	// A last data word that cancels the sum: it computes to 0 and goes out as 0xFFFF.
	std::string d = data_of(30) + std::string(2, '\0');
	// Rebuilds the UDP header exactly as it will be sent, with length 8 + 32 = 40 and a zero
	// checksum, so that the sum over header and data can be known beforehand.
	std::string hdr(8, '\0');
	put_unaligned_be16(5000, hdr.data());
	put_unaligned_be16(6000, hdr.data() + 2);
	put_unaligned_be16(40, hdr.data() + 4);
	std::string whole = hdr + d;
	struct in6_addr sa = kfib6_addr(LOCAL), da = kfib6_addr(PEER);
	__sum16 c = csum_ipv6_magic(&sa, &da, 40, 17, __csum_partial(whole.data(), 40, 0));
	// Storing the complement of the sum as the last data word brings the total to 0xFFFF, whose
	// complement is 0. Data offset 30 is datagram offset 38, an even position, so the two bytes
	// form one whole checksum word.
	memcpy(d.data() + 30, &c, 2);
	struct kvec vec = {d.data(), d.size()};
	struct msghdr msg = {};
	struct sockaddr_in6 copy = to;
	msg.msg_name = &copy;
	msg.msg_namelen = sizeof(copy);
	ASSERT_EQ(kernel_sendmsg(s, &msg, &vec, 1, d.size()), 32);
	ASSERT_EQ(out.size(), 2u);
	EXPECT_TRUE(sum_ok(out[1]));
	EXPECT_EQ(usum(out[1]), 0xffff);

	// Zero checksums on request.
	set_bit(UDP_FLAGS_NO_CHECK6_TX, &udp_sk(s->sk)->udp_flags);
	ASSERT_EQ(send(s, &to, 30), 30);
	ASSERT_EQ(out.size(), 3u);
	EXPECT_EQ(usum(out[2]), 0);
}

TEST_F(udp6_send, flow_labels_are_the_sockets_own)
{
	struct socket *s = make(LOCAL, 5000);
	// Without this flag the label in sin6_flowinfo would not be looked at.
	inet6_sk(s->sk)->send_flowinfo = 1;
	struct ipv6_flowlabel_request r = {};
	r.dst = kfib6_addr(PEER);
	r.label = htonl(0x1234);
	r.action = IPV6_FL_A_TAKE;
	r.share = IPV6_FL_S_SOLE;
	r.flags = IPV6_FL_F_NEW;
	ASSERT_EQ(ipv6_setsockopt(s->sk, SOL_IPV6, IPV6_FLOWLABEL_REQUEST, ukptr_kernel(&r), sizeof(r)), 0);

	auto to = sin6(PEER, 6000);
	to.sin6_flowinfo = htonl(0x1234);
	ASSERT_EQ(send(s, &to, 10), 10);
	ASSERT_EQ(out.size(), 1u);
	// The flow label is the low 20 bits of the header's first 32-bit word, below version and
	// traffic class.
	EXPECT_EQ(get_unaligned_be32(out[0].bytes.data()) & 0xfffff, 0x1234u);
	// While exclusive labels exist, a label the socket does not hold is refused.
	to.sin6_flowinfo = htonl(0x4321);
	EXPECT_EQ(send(s, &to, 10), -EINVAL);
	EXPECT_EQ(out.size(), 1u);
}

TEST_F(udp6_send, segmentation_offload_limits)
{
	struct socket *s = make(LOCAL, 5000);
	auto to = sin6(PEER, 6000);
	// 60000 bytes in segments of 400 make 150 segments, over the limit of 128.
	udp_sk(s->sk)->gso_size = 400;
	EXPECT_EQ(send(s, &to, 60000), -EINVAL) << "more than 128 segments";
	udp_sk(s->sk)->gso_size = 1000;
	// 1500 bytes at 1000 each make two segments but leave as one frame, whose UDP length still
	// counts the whole 1500 + 8. 800 bytes fit one segment, so no offload fields are set.
	ASSERT_EQ(send(s, &to, 1500), 1500);
	ASSERT_EQ(send(s, &to, 800), 800);
	ASSERT_EQ(out.size(), 2u);
	EXPECT_EQ(out[0].gso_size, 1000u);
	EXPECT_EQ(out[0].gso_segs, 2u);
	EXPECT_EQ(ulen(out[0]), 1508);
	EXPECT_EQ(out[1].gso_size, 0u) << "one segment is an ordinary datagram";
	EXPECT_EQ(ulen(out[1]), 808);

	set_bit(UDP_FLAGS_NO_CHECK6_TX, &udp_sk(s->sk)->udp_flags);
	EXPECT_EQ(send(s, &to, 1500), -EINVAL) << "segments need checksums";

	struct socket *lite = make(LOCAL, 5001, IPPROTO_UDPLITE);
	udp_sk(lite->sk)->gso_size = 1000;
	EXPECT_EQ(send(lite, &to, 1500), -EIO);
	EXPECT_EQ(out.size(), 2u);
}

TEST_F(udp6_send, more_data_sends_build_one_datagram)
{
	struct socket *s = make(LOCAL, 5000);
	auto to = sin6(PEER, 6000);
	// Counters run on between sends, so only the difference is checked; three calls must count as
	// one datagram.
	unsigned long sent_before = udp6c(udp_mib::OutDatagrams);
	EXPECT_EQ(send(s, &to, 10, MSG_MORE), 10);
	EXPECT_EQ(udp_sk(s->sk)->pending, AF_INET6);
	EXPECT_EQ(send(s, nullptr, 20, MSG_MORE), 20) << "the corked datagram needs no address";
	EXPECT_TRUE(out.empty());
	// The send without MSG_MORE closes the datagram: 10 + 20 + 5 = 35 bytes of data, and pending
	// falls back to 0.
	EXPECT_EQ(send(s, nullptr, 5), 5);
	EXPECT_EQ(udp_sk(s->sk)->pending, 0);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(ulen(out[0]), 8 + 35);
	EXPECT_EQ(udp6c(udp_mib::OutDatagrams) - sent_before, 1u);
	EXPECT_EQ(out[0].bytes.size(), 40u + 43u);
	EXPECT_TRUE(sum_ok(out[0]));
}

TEST_F(udp6_send, confirm_and_probe_of_nothing_sends_nothing)
{
	struct socket *s = make(LOCAL, 5000);
	auto to = sin6(PEER, 6000);
	EXPECT_EQ(send(s, &to, 0, MSG_CONFIRM | MSG_PROBE), 0);
	EXPECT_TRUE(out.empty());
}

TEST_F(udp6_send, udplite_coverage_is_carried_in_the_length_field)
{
	struct socket *s = make(LOCAL, 5000, IPPROTO_UDPLITE);
	auto to = sin6(PEER, 6000);
	unsigned long lite_before = udp6c(udp_mib::OutDatagrams, true);
	ASSERT_EQ(send(s, &to, 40), 40);
	struct udp_sock *up = udp_sk(s->sk);
	// Coverage is set directly on the socket. 20 bytes cover the 8-byte header and the first 12 of
	// the 40 data bytes, while the pseudo-header still carries the full length of 48.
	set_bit(UDP_FLAGS_UDPLITE_SEND_CC, &up->udp_flags);
	up->pcslen = 20;
	ASSERT_EQ(send(s, &to, 40), 40);
	ASSERT_EQ(out.size(), 2u);
	EXPECT_EQ((u8)out[0].bytes[6], 136);
	EXPECT_EQ(ulen(out[0]), 48) << "full coverage";
	EXPECT_EQ(ulen(out[1]), 20);
	// The sum covers the first 20 bytes only.
	const auto *h = (const struct ipv6_header *)out[1].bytes.data();
	EXPECT_EQ(csum_ipv6_magic(&h->saddr, &h->daddr, 48, 136, __csum_partial(out[1].bytes.data() + 40, 20, 0)), 0);
	EXPECT_EQ(udp6c(udp_mib::OutDatagrams, true) - lite_before, 2u);
}

} // namespace

/* ---- Control-group programs ---- */

namespace {

// Address programs: answer ans, rewrite the port (unless -1) and the address (when set); note the source they see.
u32 ans;
int new_port;
const char *new_addr;
struct in6_addr src_seen;
int prog_calls;
// Runs in place of a real program: 1 lets the call go on, 0 refuses it. A new_port of 0 is a real
// rewrite, which is why -1 means leave it alone. t_ctx may be null, and then src_seen keeps its
// old value.
u32 addr_prog6(const void *ctx, const struct bpf_insn *)
{
	auto *k = (struct bpf_sock_addr_kern *)ctx;
	auto *sin = (struct sockaddr_in6 *)k->uaddr;
	prog_calls++;
	if (new_port >= 0)
		sin->sin6_port = htons((u16)new_port);
	if (new_addr)
		sin->sin6_addr = kfib6_addr(new_addr);
	if (k->t_ctx)
		src_seen = *(const struct in6_addr *)k->t_ctx;
	return ans;
}

TEST_F(udp6_send, group_programs_rewrite_the_destination)
{
	struct socket *s = make(LOCAL, 5000);
	auto to = sin6(PEER, 6000);
	struct {
		const char *what;
		u32 answer;
		int port;
		const char *addr;
		int rc;
	} rows[] = {
		{"rewritten port", 1, 6001, nullptr, 10},
		{"refused", 0, -1, nullptr, -EPERM},
		{"port 0", 1, 0, nullptr, -EINVAL},
		{"mapped after the programs", 1, 6002, "::ffff:a00:1", -ENOTSUPP},
	};
	const struct in6_addr local = kfib6_addr(LOCAL);
	{
		kcgroup_progs send6(s->sk, cg_sendmsg6, {addr_prog6});
		for (const auto &r : rows) {
			SCOPED_TRACE(r.what);
			// Output and the seen source are reset for each row, so the source check passes only
			// if the program ran in this send, even when the send is then refused.
			out.clear();
			ans = r.answer;
			new_port = r.port;
			new_addr = r.addr;
			src_seen = {};
			EXPECT_EQ(send(s, &to, 10), r.rc);
			EXPECT_TRUE(ipv6_addr_same(&src_seen, &local)) << "the flow's source";
			ASSERT_EQ(out.size(), r.rc > 0 ? 1u : 0u);
			if (r.rc > 0)
				EXPECT_EQ(get_unaligned_be16(out[0].bytes.data() + 42), r.port);
		}
		EXPECT_TRUE(v4_calls.empty());

		// Connected sends are not asked.
		set_peer(s, PEER, 6000);
		prog_calls = 0;
		out.clear();
		EXPECT_EQ(send(s, nullptr, 10), 10);
		EXPECT_EQ(prog_calls, 0);
		// Undoes set_peer by hand, so that the connect below starts from an unconnected socket and
		// the final state check means something.
		s->sk->skc_state = SK_ST_CLOSE;
	}

	// Connect programs of the family run for datagram sockets too, after the length check.
	ans = 0;
	new_port = -1;
	new_addr = nullptr;
	prog_calls = 0;
	kcgroup_progs conn6(s->sk, cg_connect6, {addr_prog6});
	// 23 bytes fail before the program is asked; the second call reaches it and is refused, so one
	// program call in total is expected.
	EXPECT_EQ(kernel_connect(s, (struct sockaddr *)&to, 23, 0), -EINVAL);
	EXPECT_EQ(kernel_connect(s, (struct sockaddr *)&to, sizeof(to), 0), -EPERM);
	EXPECT_EQ(prog_calls, 1);
	EXPECT_EQ(s->sk->skc_state, SK_ST_CLOSE);
}

TEST_F(udp6_send, group_programs_rewrite_the_received_source)
{
	struct socket *s = make(LOCAL, 5000);
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 5000, data_of(10)));
	// The datagram is already queued; the program only changes the address reported to the reader,
	// here the port from 6000 to 9.
	ans = 1;
	new_port = 9;
	new_addr = nullptr;
	struct sockaddr_in6 from = {};
	{
		kcgroup_progs recv6(s->sk, cg_recvmsg6, {addr_prog6});
		EXPECT_EQ(recv(s, 100, 0, nullptr, nullptr, &from), 10);
	}
	const struct in6_addr peer = kfib6_addr(PEER);
	EXPECT_TRUE(ipv6_addr_same(&from.sin6_addr, &peer));
	EXPECT_EQ(ntohs(from.sin6_port), 9);
}

} // namespace
