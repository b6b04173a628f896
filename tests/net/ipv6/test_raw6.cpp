// Raw IPv6 sockets: delivery by next header with the ICMPv6 type filter,
// the checksum option and the checksum written on send, header-included
// sends, binding, failed checksums on reading and the queue ioctls.
#include "udp6_env.h"
#include <arch/uaccess.h>
#include <zelvo/uaccess.h>

using namespace udp6t;

namespace {
// Filled by both send hooks below, so a test finds its packet here whether the stack built the
// header or the caller supplied it.
std::vector<std::string> out;
} // namespace

// Takes the packet over and reports success. test_ping6.cpp defines the same external symbol, so
// the two files cannot be linked into one test program.
extern "C" int __wrap__Z13ip6_local_outP13net_namespaceP4sockP7sk_buff(struct net_namespace *, struct sock *,
									  struct sk_buff *skb)
{
	out.push_back(take(skb).bytes);
	kfree_skb(skb);
	return 0;
}

// Header-included packets leave through the route's output after the local-out hook.
extern "C" int __wrap__Z10dst_outputP13net_namespaceP4sockP7sk_buff(struct net_namespace *, struct sock *,
								       struct sk_buff *skb)
{
	out.push_back(take(skb).bytes);
	kfree_skb(skb);
	return 0;
}

namespace {

constexpr const char *LOCAL = "2001:db8:1::1";
constexpr const char *PEER = "2001:db8:1::9";
constexpr int ICMPV6_FILTER_OPT = 1, CHECKSUM_OPT = 7, HDRINCL_OPT = 36, SOL_RAW6 = 255;

struct raw6 : udp6_env {
	void SetUp() override
	{
		udp6_env::SetUp();
		out.clear();
		// Option values pass through (simulated) user memory.
		host_user_reset();
	}
	struct socket *raw(int proto)
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(net, AF_INET6, SOCK_RAW, proto, &s, 1), 0);
		if (s)
			socks.push_back(s);
		return s;
	}
	// The value is copied into simulated user memory while access is open, and access is closed
	// again before the handler runs, so the handler has to open it for itself. val must hold at
	// least len bytes; a len of 2 hands over half an int.
	static int setopt(struct socket *s, int level, int name, const void *val, unsigned int len)
	{
		allow_user_access();
		memcpy((void *)HOST_USER_START, val, len);
		prevent_user_access();
		return s->ops->setsockopt(s, level, name, (void *)HOST_USER_START, len);
	}
	static int setopt_int(struct socket *s, int level, int name, int v) { return setopt(s, level, name, &v, 4); }
	// Length and value share the simulated user area, 16 bytes apart so that neither overwrites
	// the other. *v is filled even when the call fails and then holds whatever lay there before,
	// so check the return value first.
	static int getopt_int(struct socket *s, int level, int name, int *v)
	{
		allow_user_access();
		int *ulen = (int *)HOST_USER_START;
		int *uval = (int *)(HOST_USER_START + 16);
		*ulen = 4;
		prevent_user_access();
		int rc = s->ops->getsockopt(s, level, name, (char *)uval, ulen);
		allow_user_access();
		*v = *uval;
		prevent_user_access();
		return rc;
	}
	/* A packet of next header nh as local delivery offers it to raw sockets; whether any took it. */
	bool offer(u8 nh, const std::string &payload, const char *src = PEER, const char *dst = LOCAL)
	{
		struct sk_buff *skb = rx(packet(src, dst, nh, payload), a);
		bool taken = raw6_local_deliver(skb, nh);
		// The caller's reference is dropped here, yet tests read the payload later: a socket that
		// takes the packet needs a reference or copy of its own.
		kfree_skb(skb);
		return taken;
	}
	// Returns the length or a negative errno; without blocking, an empty queue gives -EAGAIN. data
	// is written only for a positive length, so it keeps its old content after a failure. Messages
	// beyond 2048 bytes would not fit the buffer.
	int read(struct socket *s, std::string *data = nullptr, int flags = MSG_DONTWAIT)
	{
		char buf[2048];
		struct kvec vec = {buf, sizeof(buf)};
		struct msghdr msg = {};
		struct sockaddr_in6 from = {};
		msg.msg_name = &from;
		msg.msg_namelen = sizeof(from);
		int rc = kernel_recvmsg(s, &msg, &vec, 1, sizeof(buf), flags);
		if (data && rc > 0)
			data->assign(buf, (size_t)rc);
		return rc;
	}
	// For a raw socket the port field of the address is no port: it can name the next header, and
	// 0 leaves the choice to the socket's protocol.
	int send_to(struct socket *s, const std::string &data, const char *dst, u16 port = 0)
	{
		struct sockaddr_in6 to = sin6(dst, port);
		struct msghdr msg = {};
		msg.msg_name = &to;
		msg.msg_namelen = sizeof(to);
		struct kvec v = {(void *)data.data(), data.size()};
		return kernel_sendmsg(s, &msg, &v, 1, data.size());
	}
};

TEST_F(raw6, icmp_type_filter_hides_types_but_still_takes_the_packet)
{
	struct socket *s = raw(IPPROTO_ICMPV6);
	std::string echo = icmp6(PEER, LOCAL, 128, 0, 0x00010001, "ping");
	std::string reply = icmp6(PEER, LOCAL, 129, 0, 0x00010001, "pong");
	EXPECT_TRUE(offer(58, echo));
	std::string got;
	EXPECT_EQ(read(s, &got), (int)echo.size());
	EXPECT_EQ(got, echo) << "readers get the message from its header on";

	u32 filter[8] = {};
	// A set bit hides its type. Type 128 is word 128 / 32 = 4, bit 0; type 129 is bit 1 of the
	// same word and stays clear, so the reply below still arrives.
	filter[128 / 32] = 1u << (128 % 32);
	ASSERT_EQ(setopt(s, 58, ICMPV6_FILTER_OPT, filter, sizeof(filter)), 0);
	EXPECT_TRUE(offer(58, echo)) << "a filtered socket still counts as a taker";
	EXPECT_EQ(read(s), -EAGAIN);
	EXPECT_TRUE(offer(58, reply));
	EXPECT_EQ(read(s), (int)reply.size());

	memset(filter, 0xff, sizeof(filter));
	ASSERT_EQ(setopt(s, 58, ICMPV6_FILTER_OPT, filter, sizeof(filter)), 0);
	EXPECT_TRUE(offer(58, reply));
	EXPECT_TRUE(offer(58, echo));
	EXPECT_EQ(read(s), -EAGAIN);

	// Only ICMPv6 sockets have a filter; other protocols see nothing of 58.
	struct socket *other = raw(200);
	EXPECT_EQ(setopt(other, 58, ICMPV6_FILTER_OPT, filter, sizeof(filter)), -EOPNOTSUPP);
	EXPECT_EQ(setopt(s, 58, 2, filter, sizeof(filter)), -ENOPROTOOPT);
	EXPECT_FALSE(offer(201, "x"));
	EXPECT_TRUE(offer(200, "abc"));
	EXPECT_EQ(read(other), 3);
}

TEST_F(raw6, checksum_option_by_level_and_value)
{
	struct socket *icmp = raw(IPPROTO_ICMPV6), *udp = raw(IPPROTO_UDP);
	int v = 0;
	// ICMPv6 sockets start with the checksum at offset 2, its place in the ICMPv6 header; for
	// others -1 means switched off.
	ASSERT_EQ(getopt_int(icmp, SOL_IPV6, CHECKSUM_OPT, &v), 0);
	EXPECT_EQ(v, 2);
	ASSERT_EQ(getopt_int(udp, SOL_IPV6, CHECKSUM_OPT, &v), 0);
	EXPECT_EQ(v, -1);

	// The rows run in order on the same two sockets, so "after" depends on the rows above: a
	// refused value must leave the previous one standing. Odd offsets are refused, and an ICMPv6
	// socket takes a change only at the raw level, not at SOL_IPV6.
	struct row {
		struct socket *s;
		int level, value, rc, after;
	} rows[] = {
		{udp, SOL_IPV6, 1, -EINVAL, -1},
		{udp, SOL_IPV6, 3, -EINVAL, -1},
		{udp, SOL_IPV6, 0, 0, 0},
		{udp, SOL_IPV6, 6, 0, 6},
		{udp, SOL_IPV6, -1, 0, -1},
		{icmp, SOL_IPV6, 4, -EINVAL, 2},
		{icmp, SOL_RAW6, 4, 0, 4},
		{icmp, SOL_RAW6, 0, 0, 0},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(setopt_int(r.s, r.level, CHECKSUM_OPT, r.value), r.rc) << r.level << " " << r.value;
		// Read back at the raw level whichever level wrote it, which shows that both reach one
		// stored value.
		ASSERT_EQ(getopt_int(r.s, SOL_RAW6, CHECKSUM_OPT, &v), 0);
		EXPECT_EQ(v, r.after) << r.level << " " << r.value;
	}
	EXPECT_EQ(setopt(udp, SOL_IPV6, CHECKSUM_OPT, &v, 2), -EINVAL) << "shorter than an int";
	EXPECT_EQ(setopt_int(udp, SOL_RAW6, 99, 1), -ENOPROTOOPT);
}

TEST_F(raw6, send_writes_the_checksum_at_the_offset)
{
	struct socket *s = raw(IPPROTO_UDP);
	ASSERT_EQ(setopt_int(s, SOL_IPV6, CHECKSUM_OPT, 6), 0);
	// The datagram goes out with an empty checksum field at bytes 6 and 7. It must arrive equal to
	// the one udp_dgram builds with its checksum filled in.
	std::string u = udp_dgram(LOCAL, PEER, 1000, 2000, "data!", -1, sum::zero);
	ASSERT_EQ(send_to(s, u, PEER), (int)u.size());
	ASSERT_EQ(out.size(), 1u);
	const std::string &p = out[0];
	EXPECT_EQ((u8)p[6], 17);
	EXPECT_EQ(p.substr(40), udp_dgram(LOCAL, PEER, 1000, 2000, "data!"));

	// Data summing to zero carries 0xFFFF at the offset.
	std::string z(8, '\0');
	put_unaligned_be16(8, z.data() + 4);
	struct in6_addr sa = kfib6_addr(LOCAL), da = kfib6_addr(PEER);
	// c is the complement of the sum over pseudo-header and data. Stored in the first two bytes it
	// brings the total to 0xffff, whose complement is 0, so the send path computes exactly the
	// value it has to replace. The field at offset 6 lands at 40 + 6 = 46.
	__sum16 c = csum_ipv6_magic(&sa, &da, 8, 17, __csum_partial(z.data(), 8, 0));
	memcpy(z.data(), &c, 2);
	ASSERT_EQ(send_to(s, z, PEER), 8);
	ASSERT_EQ(out.size(), 2u);
	EXPECT_EQ(get_unaligned_be16(out[1].data() + 46), 0xffff);

	// The offset must leave room for two bytes: offset 8 on 8 bytes is refused.
	ASSERT_EQ(setopt_int(s, SOL_IPV6, CHECKSUM_OPT, 8), 0);
	EXPECT_EQ(send_to(s, z, PEER), -EINVAL);
	EXPECT_EQ(out.size(), 2u);
}

TEST_F(raw6, next_header_from_the_address_port)
{
	struct socket *icmp = raw(IPPROTO_ICMPV6), *any = raw(IPPROTO_RAW);
	std::string m = icmp6(LOCAL, PEER, 128, 0, 1, "x");
	// 17 contradicts the socket's own protocol 58, and 300 does not fit the one-byte next header
	// field.
	EXPECT_EQ(send_to(icmp, m, PEER, 17), -EINVAL);
	EXPECT_EQ(send_to(icmp, m, PEER, 300), -EINVAL);
	// Protocol 255 starts header-included; without that it names the next header per send.
	ASSERT_EQ(setopt_int(any, SOL_IPV6, HDRINCL_OPT, 0), 0);
	ASSERT_EQ(send_to(any, "abcdefgh", PEER, 17), 8);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ((u8)out[0][6], 17);
	EXPECT_EQ(out[0].substr(40), "abcdefgh") << "no checksum without the option";
}

TEST_F(raw6, header_included_sends_are_bounded)
{
	struct socket *s = raw(IPPROTO_RAW);
	int v = 0;
	ASSERT_EQ(getopt_int(s, SOL_RAW6, HDRINCL_OPT, &v), 0);
	EXPECT_EQ(v, 1);
	std::string pkt = packet(LOCAL, PEER, 59, std::string(20, 'p'));
	// 39 bytes are one short of an IPv6 header. The next send has mtu bytes of payload plus that
	// header, 40 over the limit, and is refused rather than fragmented.
	EXPECT_EQ(send_to(s, pkt.substr(0, 39), PEER), -EINVAL);
	EXPECT_EQ(send_to(s, packet(LOCAL, PEER, 59, std::string(a->mtu, 'p')), PEER), -EMSGSIZE);
	EXPECT_TRUE(out.empty());
	ASSERT_EQ(send_to(s, pkt, PEER), (int)pkt.size());
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0], pkt) << "sent as written";
}

TEST_F(raw6, bind_refuses_mapped_and_unscoped_addresses)
{
	struct socket *s = raw(IPPROTO_ICMPV6);
	struct row {
		const char *addr;
		u32 scope;
		int len, rc;
	} rows[] = {
		{"::ffff:a00:1", 0, 28, -EADDRNOTAVAIL},
		{"fe80::1", 0, 28, -EINVAL},
		{"2001:db8:1::1", 0, 23, -EINVAL},
		{"2001:db8:7::1", 0, 28, -EADDRNOTAVAIL},
		{"fe80::1", 999, 28, -ENODEV},
	};
	for (const auto &r : rows) {
		struct sockaddr_in6 a6 = sin6(r.addr, 0, r.scope);
		// Calls the protocol's bind directly so that the row's length reaches it as given: 28 is a
		// full sockaddr_in6, 23 too short.
		EXPECT_EQ(s->sk->skc_prot->bind(s->sk, (struct sockaddr *)&a6, r.len), r.rc) << r.addr;
		// The scope of one row's address must not stay behind as the bound device and decide the
		// next row.
		s->sk->skc_bound_dev_if = 0;
	}
	struct sockaddr_in6 a6 = sin6(LOCAL, 0);
	EXPECT_EQ(s->sk->skc_prot->bind(s->sk, (struct sockaddr *)&a6, 28), 0);
	// Bound to LOCAL: a packet to the other address is not this socket's.
	EXPECT_FALSE(offer(58, icmp6(PEER, "2001:db8:2::1", 128, 0, 1, "x"), PEER, "2001:db8:2::1"));
	EXPECT_TRUE(offer(58, icmp6(PEER, LOCAL, 128, 0, 1, "x")));
}

TEST_F(raw6, a_failed_checksum_never_reaches_the_queue)
{
	struct socket *s = raw(IPPROTO_ICMPV6);
	std::string bad = icmp6(PEER, LOCAL, 128, 0, 1, std::string(300, 'q'), false);
	std::string good = icmp6(PEER, LOCAL, 128, 0, 1, "ok");
	int drops = atomic_read(&s->sk->sk_drops);
	EXPECT_TRUE(offer(58, bad));
	EXPECT_TRUE(offer(58, good));
	// Counted before anything is read, so the bad packet was already dropped during delivery,
	// although offer() reported it as taken.
	EXPECT_EQ(atomic_read(&s->sk->sk_drops) - drops, 1);
	std::string got;
	EXPECT_EQ(read(s, &got), (int)good.size());
	EXPECT_EQ(got, good);
	EXPECT_EQ(read(s), -EAGAIN);

	// Without the checksum option nothing is checked.
	struct socket *plain = raw(200);
	EXPECT_TRUE(offer(200, "any bytes"));
	EXPECT_EQ(read(plain), 9);
}

TEST_F(raw6, queue_ioctls)
{
	struct socket *s = raw(200);
	// Starts at -1 so that an answer of 0 differs from a variable never written.
	int n = -1;
	EXPECT_EQ(s->sk->skc_prot->ioctl(s->sk, 0x4004667f, &n), 0);
	EXPECT_EQ(n, 0);
	offer(200, std::string(30, 'z'));
	offer(200, std::string(10, 'z'));
	EXPECT_EQ(s->sk->skc_prot->ioctl(s->sk, 0x4004667f, &n), 0);
	// Two packets of 30 and 10 bytes are queued; the answer is the size of the next one to read,
	// not the sum of 40.
	EXPECT_EQ(n, 30) << "the first packet, from its upper-layer header";
	EXPECT_EQ(s->sk->skc_prot->ioctl(s->sk, 0x40047473, &n), 0);
	EXPECT_EQ(n, 0);
}

} // namespace
