/*
 * UDP and UDP-Lite over IPv6 tests: the IPv6 start-up of the datagram
 * tests with UDP's shared tables, sockets made and bound by address, UDP
 * datagrams built byte by byte with their checksums and handed to the
 * receive handlers, non-waiting reads and counter reads. Include once per
 * test program, after the system headers.
 */
#pragma once

#include "ip6_dgram_env.h"
#include <net/transp_v6.h>
#include <net/udp.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

namespace udp6t {
using namespace ip6t;

inline struct sockaddr_in6 sin6(const char *addr, u16 port, u32 scope = 0)
{
	struct sockaddr_in6 s = {};
	s.sin6_family = AF_INET6;
	s.sin6_port = htons(port);
	s.sin6_addr = kfib6_addr(addr);
	s.sin6_scope_id = scope;
	return s;
}

// How a built datagram's checksum field is filled.
enum class sum { good, zero, bad };

/* A UDP (or UDP-Lite) header and payload; len_field -1: the real length (UDP) or 0 (UDP-Lite). */
inline std::string udp_dgram(const char *src, const char *dst, u16 sport, u16 dport, const std::string &payload,
			     int len_field = -1, sum s = sum::good, u8 proto = 17)
{
	std::string u(8, '\0');
	put_unaligned_be16(sport, u.data());
	put_unaligned_be16(dport, u.data() + 2);
	unsigned int real = 8 + (unsigned int)payload.size();
	unsigned int field = len_field >= 0 ? (unsigned int)len_field : (proto == 17 ? real : 0);
	put_unaligned_be16((u16)field, u.data() + 4);
	u += payload;
	if (s != sum::zero) {
		struct in6_addr sa = kfib6_addr(src), da = kfib6_addr(dst);
		unsigned int cov = proto == 136 && field ? field : real;
		__sum16 c = csum_ipv6_magic(&sa, &da, real, proto, __csum_partial(u.data(), (int)cov, 0));
		if (c == 0)
			c = (__sum16)0xffff;
		memcpy(u.data() + 6, &c, 2);
		if (s == sum::bad)
			u[6] ^= 0x21;
	}
	return u;
}

inline std::string data_of(unsigned int n, unsigned int seed = 1)
{
	std::string d;
	for (unsigned int i = 0; i < n; i++)
		d += (char)(i * 13 + seed);
	return d;
}

struct udp6_env : dgram_env {
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		// Naming the UDP-Lite record links its start-up in ahead of the family's stand-in.
		ASSERT_STREQ(udplite6_prot.name, "UDPLITEv6");
		dgram_env::SetUpTestSuite();
		static bool once;
		if (!once) {
			once = true;
			inet_protosw_setup();
			inet_mibs_setup();
			udp_init();
			udplite4_register();
		}
	}
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
		socks.clear();
		rcu_test_end_grace_period();
		dgram_env::TearDown();
	}

	/* A socket bound to addr:port (port 0: no bind), released by TearDown. */
	struct socket *make(const char *addr = "::", u16 port = 5000, int proto = IPPROTO_UDP, bool reuse = false)
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(net, AF_INET6, SOCK_DGRAM, proto, &s, 1), 0);
		if (!s)
			return nullptr;
		socks.push_back(s);
		if (reuse)
			sock_set_reuseaddr(s->sk);
		if (port) {
			struct sockaddr_in6 a = sin6(addr, port);
			EXPECT_EQ(kernel_bind(s, (struct sockaddr *)&a, sizeof(a)), 0) << addr << " " << port;
		}
		return s;
	}
	/* Points the socket at a peer as a connect would, and rehashes nothing: the slot stays. */
	void set_peer(struct socket *s, const char *addr, u16 port)
	{
		s->sk->skc_v6_daddr = kfib6_addr(addr);
		s->sk->skc_dport = htons(port);
		s->sk->skc_state = SK_ST_ESTABLISHED;
	}

	/* Hands one IPv6 packet carrying udp to the receive handler of proto. */
	void deliver(const char *src, const char *dst, const std::string &udp, u8 proto = 17,
		     struct net_device *dev = nullptr)
	{
		struct sk_buff *skb = rx(packet(src, dst, proto, udp), dev ? dev : a);
		if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
			skb->pkt_type = PKT_TYPE_MULTICAST;
		if (proto == 17)
			udp6_rcv(skb);
		else
			udplite6_rcv(skb);
	}

	/* A non-waiting read into size bytes: the result, the data, the message flags and the source. */
	int recv(struct socket *s, size_t size, int flags = 0, std::string *data = nullptr,
		 unsigned int *mflags = nullptr, struct sockaddr_in6 *from = nullptr)
	{
		std::vector<char> buf(size ? size : 1);
		struct kvec vec = {buf.data(), size};
		struct msghdr msg = {};
		struct sockaddr_in6 sa = {};
		msg.msg_name = &sa;
		msg.msg_namelen = sizeof(sa);
		int rc = kernel_recvmsg(s, &msg, &vec, 1, size, flags | MSG_DONTWAIT);
		if (data && rc > 0)
			data->assign(buf.data(), std::min<size_t>((size_t)rc, size));
		if (mflags)
			*mflags = msg.msg_flags;
		if (from)
			*from = sa;
		return rc;
	}

	unsigned long udp6c(udp_mib f, bool lite = false)
	{
		return snmp_read(&(lite ? net->ipv6.mib6.udplite6 : net->ipv6.mib6.udp6)[udp6_mib_index(f)]);
	}
};

} // namespace udp6t
