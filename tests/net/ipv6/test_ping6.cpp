// ICMPv6 ping sockets sending echoes, and UDP-Lite over IPv6 sockets:
// the once-only deprecation notice and their own table.
#include "udp6_env.h"
#include "support/klog.h"
#include <net/ping.h>
#include <net/icmpv6.h>

using namespace udp6t;

namespace {
// Byte copies of the packets sent, in order, filled by the wrapped ip6_local_out below and emptied
// in SetUp. Each starts at the IPv6 header, so index 6 is the next header and index 40 the ICMPv6
// type.
std::vector<std::string> out;
} // namespace

// The linker's wrap option redirects calls of ip6_local_out here by mangled name, so a changed
// signature there needs a changed name here. The stub owns the packet it is given: it copies the
// bytes, frees the buffer and returns 0, which the sender takes as a successful send.
extern "C" int __wrap__Z13ip6_local_outP13net_namespaceP4sockP7sk_buff(struct net_namespace *, struct sock *,
									  struct sk_buff *skb)
{
	out.push_back(take(skb).bytes);
	kfree_skb(skb);
	return 0;
}

namespace {

constexpr const char *PEER = "2001:db8:1::9";

struct ping6 : udp6_env {
	static void SetUpTestSuite()
	{
		// Naming the record links the ping start-up in ahead of the family's stand-in.
		ASSERT_STREQ(ping6_prot.name, "PINGv6");
		udp6_env::SetUpTestSuite();
	}
	void SetUp() override
	{
		udp6_env::SetUp();
		out.clear();
		// Every group may ping.
		net->ipv4.inet.ping_group_range[0] = 0;
		net->ipv4.inet.ping_group_range[1] = 0x7fffffff;
	}
	struct socket *ping_sock()
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(net, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, &s, 1), 0);
		if (s)
			socks.push_back(s);
		return s;
	}
	// Writes just type 128 at byte 0 and the sequence number at bytes 6 and 7; code, checksum and
	// identifier stay zero for the socket to fill in. Returns kernel_sendmsg's result, so a
	// success with the default data is 8 + 5 = 13.
	int echo(struct socket *s, const char *dst, u32 scope = 0, u16 seq = 1, const std::string &data = "hello")
	{
		std::string m(8, '\0');
		m[0] = (char)128;
		put_unaligned_be16(seq, m.data() + 6);
		m += data;
		struct sockaddr_in6 to = sin6(dst, 0, scope);
		struct msghdr msg = {};
		msg.msg_name = &to;
		msg.msg_namelen = sizeof(to);
		struct kvec v = {m.data(), m.size()};
		return kernel_sendmsg(s, &msg, &v, 1, m.size());
	}
};

TEST_F(ping6, echo_requests_carry_the_socket_identifier_and_a_valid_sum)
{
	struct socket *s = ping_sock();
	ASSERT_TRUE(s);
	EXPECT_EQ(s->sk->skc_prot, &ping6_prot);
	ASSERT_EQ(echo(s, PEER, 0, 7), 13);
	ASSERT_EQ(out.size(), 1u);
	const std::string &p = out[0];
	EXPECT_EQ((u8)p[6], 58);
	EXPECT_EQ((u8)p[40], 128);
	// The identifier lies at 40 + 4 and left echo() as zero, so a match shows the send path wrote
	// it. The sequence number at 40 + 6 must survive as the caller set it.
	EXPECT_EQ(get_unaligned_be16(p.data() + 44), ntohs(inet_sk(s->sk)->inet_sport)) << "identifier";
	EXPECT_NE(inet_sk(s->sk)->inet_sport, 0);
	EXPECT_EQ(get_unaligned_be16(p.data() + 46), 7);
	EXPECT_EQ(p.substr(48), "hello");
	EXPECT_TRUE(icmp6_sum_ok(p));
}

TEST_F(ping6, replies_reach_the_socket_of_their_identifier)
{
	struct socket *s = ping_sock();
	ASSERT_TRUE(s);
	ASSERT_EQ(echo(s, PEER, 0, 3), 13);
	// Read after the send, because the socket was never bound and gets its identifier on the way
	// out.
	u16 ident = ntohs(inet_sk(s->sk)->inet_sport);
	// Returns 0 when ping_rcv reports no drop reason and -1 otherwise. The pull of 8 steps over
	// the ICMPv6 header before the call, and the buffer is still freed here afterwards, so
	// ping_rcv must leave the caller's reference alone.
	auto reply = [&](u16 id) {
		std::string m(8, '\0');
		m[0] = (char)129;
		put_unaligned_be16(id, m.data() + 4);
		put_unaligned_be16(3, m.data() + 6);
		m += "hello";
		struct sk_buff *skb = rx(packet(PEER, "2001:db8:1::1", 58, m), a);
		skb_pull(skb, 8);
		int reason = ping_rcv(skb);
		kfree_skb(skb);
		return reason == 0 ? 0 : -1;
	};
	// Another identifier finds no socket.
	EXPECT_EQ(reply((u16)(ident + 1)), -1);
	EXPECT_EQ(recv(s, 64), -EAGAIN);
	ASSERT_EQ(reply(ident), 0);
	std::string data;
	struct sockaddr_in6 from = {};
	// 13 counts the 8 header bytes too: a reader gets the whole ICMPv6 message, with the data from
	// byte 8 on.
	ASSERT_EQ(recv(s, 64, 0, &data, nullptr, &from), 13);
	EXPECT_EQ((u8)data[0], 129);
	EXPECT_EQ(data.substr(8), "hello");
	EXPECT_EQ(from.sin6_family, AF_INET6);
	struct in6_addr peer = kfib6_addr(PEER);
	EXPECT_TRUE(ipv6_addr_same(&from.sin6_addr, &peer));
	EXPECT_EQ(from.sin6_scope_id, 0u) << "a global peer has no scope";
}

TEST_F(ping6, bind_takes_a_local_address_and_an_identifier)
{
	struct {
		const char *addr;
		u32 scope;
		int err;
	} refused[] = {
		{"2001:db8:7::1", 0, -EADDRNOTAVAIL}, // not this host's
		{"::ffff:7f00:1", 0, -EADDRNOTAVAIL}, // IPv4-mapped
		{"ff02::1", 0, -EADDRNOTAVAIL},
		{"fe80::1", 0, -EINVAL}, // link-local without an interface
	};
	for (auto &c : refused) {
		struct socket *s = ping_sock();
		ASSERT_TRUE(s);
		auto at = sin6(c.addr, 77, c.scope);
		EXPECT_EQ(kernel_bind(s, (struct sockaddr *)&at, sizeof(at)), c.err) << c.addr;
		// A refused bind must not leave identifier 77 on the socket, since these sockets are still
		// open when the last one below asks for it.
		EXPECT_EQ(s->sk->skc_num, 0u) << c.addr;
	}
	struct socket *s = ping_sock();
	auto at = sin6("2001:db8:1::1", 77);
	ASSERT_EQ(kernel_bind(s, (struct sockaddr *)&at, sizeof(at)), 0);
	EXPECT_EQ(ntohs(inet_sk(s->sk)->inet_sport), 77);
	struct in6_addr local = kfib6_addr("2001:db8:1::1");
	EXPECT_TRUE(ipv6_addr_same(&s->sk->skc_v6_rcv_saddr, &local));
	// Bound once: a second bind is refused.
	EXPECT_EQ(kernel_bind(s, (struct sockaddr *)&at, sizeof(at)), -EINVAL);
}

TEST_F(ping6, scoped_and_mapped_destinations_are_refused)
{
	struct socket *s = ping_sock();
	ASSERT_TRUE(s);
	EXPECT_EQ(echo(s, "::ffff:a00:1"), -EINVAL);
	EXPECT_EQ(echo(s, "fe80::1"), -EINVAL) << "no interface for a link-local destination";
	// Bound to one device, a send through another is refused.
	s->sk->skc_bound_dev_if = b->ifindex;
	EXPECT_EQ(echo(s, "fe80::1", (u32)a->ifindex), -EINVAL);
	EXPECT_TRUE(out.empty());
	// Only echo requests (code 0) may be sent.
	s->sk->skc_bound_dev_if = 0;
	// Built by hand because echo() can only write type 128.
	std::string m(8, '\0');
	m[0] = (char)129;
	struct sockaddr_in6 to = sin6(PEER, 0);
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	struct kvec v = {m.data(), m.size()};
	EXPECT_EQ(kernel_sendmsg(s, &msg, &v, 1, m.size()), -EINVAL);
	// One byte less than the 28 of a sockaddr_in6. The type goes back to 128 so that the address
	// length is the one thing left to refuse.
	msg.msg_namelen = 27;
	m[0] = (char)128;
	EXPECT_EQ(kernel_sendmsg(s, &msg, &v, 1, m.size()), -EINVAL) << "short address";
}

TEST_F(ping6, udplite_sockets_warn_once_and_keep_their_own_table)
{
	// Capturing starts before the first socket is made, as the notice comes with creation. These
	// must also be the first UDP-Lite sockets to set it off, or the count would be 0.
	KlogCapture log;
	struct socket *l1 = make("::", 0, IPPROTO_UDPLITE), *l2 = make("::", 0, IPPROTO_UDPLITE);
	ASSERT_TRUE(l1 && l2);
	EXPECT_EQ(l1->sk->skc_prot, &udplite6_prot);
	int warnings = 0;
	for (auto &t : log.texts())
		warnings += t.rfind("UDPLite6: ", 0) == 0 && t.find("deprecated") != std::string::npos &&
			    t.find("2025") != std::string::npos;
	EXPECT_EQ(warnings, 1) << "once, not per socket";

	// The same port is free in UDP's table.
	struct socket *lite = make("::", 7800, IPPROTO_UDPLITE);
	struct socket *udp = make("::", 7800);
	EXPECT_TRUE(lite && udp);
}

} // namespace
