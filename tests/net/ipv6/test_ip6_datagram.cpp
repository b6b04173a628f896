// The routines IPv6 datagram sockets share: connect (address forms,
// scopes, restoring the peer on failure), send control messages, receive
// ancillary data, the error queue with path-MTU notices, and the /proc
// socket line. Ancillary data are big-endian, as on the target.
#include <string>
#include <vector>

#include "ip6_dgram_env.h"
#include "support/kcred.h"
#include <net/ip6_route.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/scm.h>
#include <zelvo/net.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/socket.h>
#include <zelvo/kernel.h>
#include <zelvo/sprintf.h>
#include <uapi/errno.h>
#include <uapi/errqueue.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/socket_numbers.h>

using namespace ip6t;

namespace {

// One control message as it was produced or is to be parsed.
struct cmsg {
	int level, type;
	std::string data;
};

std::string be32(u32 v)
{
	std::string s(4, '\0');
	put_unaligned_be32(v, s.data());
	return s;
}

// Control messages laid end to end, each padded to 4 bytes.
std::string control(const std::vector<cmsg> &msgs)
{
	std::string out;
	for (const auto &m : msgs) {
		std::string h = be32(12 + (u32)m.data.size()) + be32((u32)m.level) + be32((u32)m.type) + m.data;
		h.resize((h.size() + 3) & ~3u, '\0');
		out += h;
	}
	return out;
}

std::vector<cmsg> parse(const u8 *p, size_t n)
{
	std::vector<cmsg> out;
	while (n >= 12) {
		u32 len = get_unaligned_be32(p);
		if (len < 12 || len > n)
			break;
		out.push_back({(int)get_unaligned_be32(p + 4), (int)get_unaligned_be32(p + 8),
			       std::string((const char *)p + 12, len - 12)});
		u32 step = (len + 3) & ~3u;
		if (step >= n)
			break;
		p += step;
		n -= step;
	}
	return out;
}

std::string pktinfo(const char *addr, int ifindex) { return addr_bytes(addr) + be32((u32)ifindex); }

struct ip6_datagram : dgram_env {
	std::vector<struct socket *> socks;
	u8 cbuf[512];

	void SetUp() override
	{
		dgram_env::SetUp();
		// Option calls take the routing-netlink lock themselves.
		rtnl_unlock();
	}
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
		socks.clear();
		rcu_test_end_grace_period();
		rtnl_lock();
		dgram_env::TearDown();
	}
	struct sock *raw()
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(net, AF_INET6, SOCK_RAW, 253, &s, 1), 0);
		socks.push_back(s);
		return s->sk;
	}
	struct ipv6_pinfo *np(struct sock *sk) { return inet_sk(sk)->pinet6; }
	static struct sockaddr_in6 sin6(const char *addr, u16 port = 7, u32 scope = 0)
	{
		struct sockaddr_in6 s = {};
		s.sin6_family = AF_INET6;
		s.sin6_addr = kfib6_addr(addr);
		s.sin6_port = htons(port);
		s.sin6_scope_id = scope;
		return s;
	}
	// A receive message whose control area is cbuf (kernel memory).
	struct msghdr rmsg(void *name = nullptr)
	{
		struct msghdr m = {};
		memset(cbuf, 0, sizeof(cbuf));
		m.msg_control = cbuf;
		m.msg_controllen = sizeof(cbuf);
		m.msg_name = name;
		return m;
	}
	std::vector<cmsg> produced(const struct msghdr &m) { return parse(cbuf, sizeof(cbuf) - m.msg_controllen); }
	int send_ctl(struct sock *sk, const std::string &ctl, struct flowi6 *fl6, struct ipcm6_cookie *ipc6)
	{
		struct msghdr m = {};
		m.msg_control = (void *)ctl.data();
		m.msg_controllen = (unsigned int)ctl.size();
		return ip6_datagram_send_ctl(net, sk, &m, fl6, ipc6);
	}
};

TEST_F(ip6_datagram, connect_fills_the_peer_route_and_source)
{
	struct sock *sk = raw();
	np(sk)->send_flowinfo = 1;
	struct sockaddr_in6 to = sin6("2001:db8:1::5", 9);
	to.sin6_flowinfo = htonl(0xf2312345);
	ASSERT_EQ(ip6_datagram_connect(sk, (struct sockaddr *)&to, 24), 0) << "24 bytes: no scope id needed";
	EXPECT_EQ(sk->skc_state, SK_ST_ESTABLISHED);
	EXPECT_TRUE(ipv6_addr_same(&sk->skc_v6_daddr, &to.sin6_addr));
	EXPECT_EQ(sk->skc_dport, htons(9));
	EXPECT_EQ(np(sk)->flowinfo_out, htonl(0x02312345)) << "class and label, no version";
	EXPECT_NE(sk->sk_txhash, 0u);
	struct in6_addr src = kfib6_addr("2001:db8:1::1");
	EXPECT_TRUE(ipv6_addr_same(&np(sk)->src_addr, &src));
	EXPECT_TRUE(ipv6_addr_same(&sk->skc_v6_rcv_saddr, &src));
	EXPECT_EQ(sk->skc_rcv_saddr, htonl(IPV6_BOUND_V4_MARKER));
	ASSERT_TRUE(sk->sk_dst_cache);
	EXPECT_EQ(sk->sk_dst_cache->dev, a);

	// A route lookup that fails leaves the previous peer.
	struct sockaddr_in6 nowhere = sin6("2001:db8:99::1", 11);
	EXPECT_NE(ip6_datagram_connect(sk, (struct sockaddr *)&nowhere, sizeof(nowhere)), 0);
	EXPECT_TRUE(ipv6_addr_same(&sk->skc_v6_daddr, &to.sin6_addr));
	EXPECT_EQ(sk->skc_dport, htons(9));
	EXPECT_EQ(np(sk)->flowinfo_out, htonl(0x02312345));
}

TEST_F(ip6_datagram, connect_address_forms_and_scopes)
{
	struct sock *sk = raw();
	struct sockaddr_in6 to = sin6("2001:db8:1::5");
	EXPECT_EQ(ip6_datagram_connect(sk, (struct sockaddr *)&to, 23), -EINVAL);
	to.sin6_family = AF_UNIX;
	EXPECT_EQ(ip6_datagram_connect(sk, (struct sockaddr *)&to, sizeof(to)), -EAFNOSUPPORT);

	// The unspecified address means this host: ::1, or ::ffff:7f00:1 for a socket bound IPv4-mapped.
	struct sockaddr_in6 self = sin6("::");
	ip6_datagram_connect(sk, (struct sockaddr *)&self, sizeof(self));
	struct in6_addr want = kfib6_addr("::1");
	EXPECT_TRUE(ipv6_addr_same(&self.sin6_addr, &want));
	struct sock *mapped = raw();
	mapped->skc_v6_rcv_saddr = kfib6_addr("::ffff:0:0");
	// IPv6-only as well, so the IPv4 connect is not reached here: the rewrite comes first.
	mapped->skc_ipv6only = 1;
	self = sin6("::");
	EXPECT_EQ(ip6_datagram_connect(mapped, (struct sockaddr *)&self, sizeof(self)), -ENETUNREACH);
	want = kfib6_addr("::ffff:7f00:1");
	EXPECT_TRUE(ipv6_addr_same(&self.sin6_addr, &want));

	// An IPv6-only socket refuses IPv4 peers in both spellings.
	struct sock *only = raw();
	only->skc_ipv6only = 1;
	struct sockaddr_in6 v4m = sin6("::ffff:c000:201");
	EXPECT_EQ(ip6_datagram_connect(only, (struct sockaddr *)&v4m, sizeof(v4m)), -ENETUNREACH);
	struct sockaddr_in v4 = {};
	v4.sin_family = AF_INET;
	EXPECT_EQ(ip6_datagram_connect(only, (struct sockaddr *)&v4, sizeof(v4)), -EAFNOSUPPORT);
	EXPECT_EQ(ip6_datagram_connect_v6_only(sk, (struct sockaddr *)&v4, sizeof(v4)), -EAFNOSUPPORT);

	// Link-scoped peers need a link: the scope id, which the socket then is bound to.
	struct sock *ll = raw();
	struct sockaddr_in6 link = sin6("fe80::1");
	EXPECT_EQ(ip6_datagram_connect(ll, (struct sockaddr *)&link, sizeof(link)), -EINVAL);
	link.sin6_scope_id = (u32)b->ifindex;
	ip6_datagram_connect(ll, (struct sockaddr *)&link, sizeof(link));
	EXPECT_EQ(ll->skc_bound_dev_if, b->ifindex);
	link.sin6_scope_id = (u32)a->ifindex;
	EXPECT_EQ(ip6_datagram_connect(ll, (struct sockaddr *)&link, sizeof(link)), -EINVAL) << "bound elsewhere";
	// A link-scoped group without a scope id takes the multicast interface.
	struct sock *mc = raw();
	np(mc)->mc_oif = a->ifindex;
	struct sockaddr_in6 group = sin6("ff02::1");
	ip6_datagram_connect(mc, (struct sockaddr *)&group, sizeof(group));
	EXPECT_EQ(mc->skc_bound_dev_if, a->ifindex);
}

TEST_F(ip6_datagram, send_control_messages)
{
	struct sock *sk = raw();
	struct {
		const char *what;
		std::vector<cmsg> msgs;
		int err;
	} refused[] = {
		{"routing header", {{SOL_IPV6, IPV6_RTHDR, std::string(24, '\0')}}, -EINVAL},
		{"RFC 2292 routing header", {{SOL_IPV6, IPV6_RFC2292_RTHDR, std::string(24, '\0')}}, -EINVAL},
		{"hop limit 256", {{SOL_IPV6, IPV6_CMSG_HOPLIMIT, be32(256)}}, -EINVAL},
		{"hop limit -2", {{SOL_IPV6, IPV6_CMSG_HOPLIMIT, be32((u32)-2)}}, -EINVAL},
		// The range is checked on the whole word: 64 in its low half is no excuse.
		{"hop limit 0x00010040", {{SOL_IPV6, IPV6_CMSG_HOPLIMIT, be32(0x00010040)}}, -EINVAL},
		{"old-style hop limit 0x00010040", {{SOL_IPV6, IPV6_RFC2292_HOPLIMIT, be32(0x00010040)}}, -EINVAL},
		{"hop limit of 3 bytes", {{SOL_IPV6, IPV6_CMSG_HOPLIMIT, std::string(3, '\0')}}, -EINVAL},
		{"class 256", {{SOL_IPV6, IPV6_TCLASS, be32(256)}}, -EINVAL},
		{"don't-fragment 2", {{SOL_IPV6, IPV6_DONTFRAG, be32(2)}}, -EINVAL},
		{"unknown type", {{SOL_IPV6, 99, be32(0)}}, -EINVAL},
		{"short packet info", {{SOL_IPV6, IPV6_PKTINFO, std::string(19, '\0')}}, -EINVAL},
		{"link-local source without an interface", {{SOL_IPV6, IPV6_PKTINFO, pktinfo("fe80::1", 0)}}, -EINVAL},
		{"source not of this host", {{SOL_IPV6, IPV6_PKTINFO, pktinfo("2001:db8:1::77", 0)}}, -EINVAL},
		{"missing interface", {{SOL_IPV6, IPV6_PKTINFO, pktinfo("::", 9999)}}, -ENODEV},
		{"header longer than its message", {{SOL_IPV6, IPV6_DSTOPTS, std::string("\0\1", 2) + std::string(6, '\0')}},
		 -EINVAL},
		{"two hop-by-hop headers",
		 {{SOL_IPV6, IPV6_HOPOPTS, std::string(8, '\0')}, {SOL_IPV6, IPV6_RFC2292_HOPOPTS, std::string(8, '\0')}},
		 -EINVAL},
		{"RFC 2292 options after trailing ones",
		 {{SOL_IPV6, IPV6_DSTOPTS, std::string(8, '\0')}, {SOL_IPV6, IPV6_RFC2292_DSTOPTS, std::string(8, '\0')}},
		 -EINVAL},
	};
	for (const auto &c : refused) {
		struct flowi6 fl6 = {};
		struct ipcm6_cookie ipc6;
		struct ipv6_txoptions opt = {};
		ipcm6_init(&ipc6);
		ipc6.opt = &opt;
		EXPECT_EQ(send_ctl(sk, control(c.msgs), &fl6, &ipc6), c.err) << c.what;
	}

	// Malformed framing: a length below the header, a length past the buffer; a short buffer is nothing.
	struct flowi6 fl6 = {};
	struct ipcm6_cookie ipc6;
	ipcm6_init(&ipc6);
	std::string bad = control({{SOL_IPV6, IPV6_TCLASS, be32(1)}});
	put_unaligned_be32(11, bad.data());
	EXPECT_EQ(send_ctl(sk, bad, &fl6, &ipc6), -EINVAL);
	put_unaligned_be32(17, bad.data());
	EXPECT_EQ(send_ctl(sk, bad, &fl6, &ipc6), -EINVAL);
	EXPECT_EQ(send_ctl(sk, bad.substr(0, 11), &fl6, &ipc6), 0);

	// Accepted values land in the send parameters and the flow; other levels are skipped.
	struct ipv6_txoptions opt = {};
	ipc6.opt = &opt;
	std::string hop = std::string("\0\0", 2) + std::string("\1\4", 2) + std::string(4, '\0');
	std::string dst8(8, '\0'), dst16 = std::string("\0\1", 2) + std::string(14, '\0');
	std::string ctl = control({{SOL_IPV6, IPV6_CMSG_HOPLIMIT, be32((u32)-1)},
				   {SOL_IPV6, IPV6_TCLASS, be32(0x2e)},
				   {SOL_IPV6, IPV6_DONTFRAG, be32(1)},
				   {SOL_IP, 1, be32(9)},
				   {SOL_IPV6, IPV6_PKTINFO, pktinfo("2001:db8:1::1", a->ifindex)},
				   {SOL_IPV6, IPV6_HOPOPTS, hop},
				   {SOL_IPV6, IPV6_DSTOPTS, dst8},
				   {SOL_IPV6, IPV6_DSTOPTS, dst16}});
	ASSERT_EQ(send_ctl(sk, ctl, &fl6, &ipc6), 0);
	EXPECT_EQ(ipc6.hlimit, -1) << "-1 keeps the default";
	EXPECT_EQ(ipc6.tclass, 0x2e);
	EXPECT_EQ(ipc6.dontfrag, 1);
	EXPECT_EQ(fl6.common.oif, a->ifindex);
	struct in6_addr src = kfib6_addr("2001:db8:1::1");
	EXPECT_TRUE(ipv6_addr_same(&fl6.saddr, &src));
	ASSERT_TRUE(opt.hopopt);
	EXPECT_EQ((const char *)opt.hopopt, ctl.data() + 4 * 16 + 32 + 12) << "the header stays in the caller's buffer";
	EXPECT_EQ(opt.opt_nflen, 8);
	EXPECT_EQ(opt.opt_flen, 16) << "the second trailing header replaced the first";
	ASSERT_TRUE(opt.dst1opt);
	EXPECT_EQ(opt.dst1opt->hdrlen, 1);

	// Flow information: the version nibble must agree with what the flow carries.
	fl6.flowlabel = htonl(0x000abcde);
	EXPECT_EQ(send_ctl(sk, control({{SOL_IPV6, IPV6_FLOW_INFO, be32(0x10012345)}}), &fl6, &ipc6), -EINVAL);
	EXPECT_EQ(fl6.flowlabel, htonl(0x000abcde));
	ASSERT_EQ(send_ctl(sk, control({{SOL_IPV6, IPV6_FLOW_INFO, be32(0x02012345)}}), &fl6, &ipc6), 0);
	EXPECT_EQ(fl6.flowlabel, htonl(0x02012345));
	fl6.flowlabel = 0;
	ASSERT_EQ(send_ctl(sk, control({{SOL_IPV6, IPV6_FLOW_INFO, be32(0x6f012345)}}), &fl6, &ipc6), 0);
	EXPECT_EQ(fl6.flowlabel, htonl(0x0f012345)) << "masked to class and label";

	// A source not of this host is fine for a free-binding socket; headers need the raw capability.
	struct flowi6 fl2 = {};
	inet_set_bit(INET_FLAGS_FREEBIND, sk);
	EXPECT_EQ(send_ctl(sk, control({{SOL_IPV6, IPV6_PKTINFO, pktinfo("2001:db8:1::77", 0)}}), &fl2, &ipc6), 0);
	inet_clear_bit(INET_FLAGS_FREEBIND, sk);
	struct ipv6_txoptions opt2 = {};
	ipc6.opt = &opt2;
	as_user nobody(1000, 1000, 0);
	EXPECT_EQ(send_ctl(sk, control({{SOL_IPV6, IPV6_HOPOPTS, hop}}), &fl2, &ipc6), -EPERM);
	EXPECT_EQ(opt2.hopopt, nullptr);
}

TEST_F(ip6_datagram, receive_ancillary_data_in_order)
{
	struct sock *sk = raw();
	// Hop-by-hop (8), destination options (8), routing (24), then UDP.
	std::string hbh = std::string("\x3c\0\1\4", 4) + std::string(4, '\0');
	std::string dst = std::string("\x2b\0\1\4", 4) + std::string(4, '\0');
	std::string rt = std::string("\x11\2\0\0", 4) + std::string(20, '\0');
	std::string pkt = packet("2001:db8:9::2", "2001:db8:1::1", NEXTHDR_HOP, hbh + dst + rt + udp(4, 4242));
	put_unaligned_be32(0x6ab12345, pkt.data());
	struct sk_buff *skb = rx(pkt, a, 80);
	IP6CB(skb)->flags |= IP6SKB_HOPBYHOP;
	IP6CB(skb)->lastopt = 56;
	IP6CB(skb)->dst0 = 48;
	IP6CB(skb)->srcrt = 56;
	IP6CB(skb)->frag_max_size = 1200;

	np(sk)->rx_opts = IPV6_RX_PKTINFO | IPV6_RX_HOPLIMIT | IPV6_RX_TCLASS | IPV6_RX_FLOWINFO | IPV6_RX_HOPOPTS |
			  IPV6_RX_DSTOPTS | IPV6_RX_RTHDR | IPV6_RX_HOPLIMIT_2292 | IPV6_RX_RTHDR_2292 | IPV6_RX_ORIGDST |
			  IPV6_RX_FRAGSIZE;
	struct msghdr m = rmsg();
	ip6_datagram_recv_ctl(sk, &m, skb);
	auto got = produced(m);
	std::vector<int> types;
	for (auto &c : got) {
		EXPECT_EQ(c.level, SOL_IPV6);
		types.push_back(c.type);
	}
	EXPECT_EQ(types, (std::vector<int>{IPV6_PKTINFO, IPV6_CMSG_HOPLIMIT, IPV6_TCLASS, IPV6_FLOW_INFO, IPV6_HOPOPTS,
					   IPV6_DSTOPTS, IPV6_RTHDR, IPV6_RFC2292_HOPLIMIT, IPV6_RFC2292_RTHDR,
					   IPV6_RECV_ORIG_DST, IPV6_RECV_FRAG_SIZE}));
	ASSERT_EQ(got.size(), 11u);
	EXPECT_EQ(got[0].data, pktinfo("2001:db8:1::1", a->ifindex));
	EXPECT_EQ(got[1].data, be32(64));
	EXPECT_EQ(got[2].data, be32(0xab));
	EXPECT_EQ(got[3].data, be32(0x0ab12345));
	EXPECT_EQ(got[4].data, hbh);
	EXPECT_EQ(got[5].data, dst);
	EXPECT_EQ(got[6].data, rt);
	EXPECT_EQ(got[8].data, rt);
	ASSERT_EQ(got[9].data.size(), 28u);
	EXPECT_EQ(get_unaligned_be16(got[9].data.data()), AF_INET6);
	EXPECT_EQ(get_unaligned_be16(got[9].data.data() + 2), 4242) << "the destination port";
	EXPECT_EQ(got[9].data.substr(8, 16), addr_bytes("2001:db8:1::1"));
	EXPECT_EQ(got[10].data, be32(1200));
	kfree_skb(skb);

	// Zero flow information gives no type 11; nothing is produced without the flags.
	std::string plain = packet("2001:db8:9::2", "2001:db8:1::1", NEXTHDR_UDP, udp(4));
	skb = rx(plain, a);
	np(sk)->rx_opts = IPV6_RX_FLOWINFO;
	m = rmsg();
	ip6_datagram_recv_ctl(sk, &m, skb);
	EXPECT_TRUE(produced(m).empty());
	np(sk)->rx_opts = 0;
	IP6CB(skb)->flags |= IP6SKB_HOPBYHOP;
	m = rmsg();
	ip6_datagram_recv_ctl(sk, &m, skb);
	EXPECT_TRUE(produced(m).empty());
	kfree_skb(skb);
}

TEST_F(ip6_datagram, error_queue_holds_local_and_icmp_errors)
{
	struct sock *sk = raw();
	struct flowi6 fl6 = {};
	fl6.daddr = kfib6_addr("2001:db8:1::5");
	fl6.dport = htons(53);
	ipv6_local_error(sk, EMSGSIZE, &fl6, 1400);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue)) << "not asked for";
	struct msghdr m = rmsg();
	EXPECT_EQ(ipv6_recv_error_queue(sk, &m, 100, nullptr), -EAGAIN);

	ASSERT_EQ(ipv6_setsockopt(sk, SOL_IPV6, IPV6_ERROR_QUEUE, ukptr_kernel((void *)"\1\0\0\0"), 4), 0);
	ipv6_local_error(sk, EMSGSIZE, &fl6, 1400);
	struct sockaddr_in6 from = {};
	int alen = 0;
	m = rmsg(&from);
	EXPECT_EQ(ipv6_recv_error_queue(sk, &m, 100, &alen), 0);
	EXPECT_TRUE(m.msg_flags & MSG_ERRQUEUE);
	EXPECT_EQ(alen, 28);
	EXPECT_TRUE(ipv6_addr_same(&from.sin6_addr, &fl6.daddr));
	EXPECT_EQ(from.sin6_port, htons(53));
	auto got = produced(m);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].type, IPV6_ERROR_QUEUE);
	ASSERT_EQ(got[0].data.size(), 44u);
	EXPECT_EQ(get_unaligned_be32(got[0].data.data()), (u32)EMSGSIZE);
	EXPECT_EQ(got[0].data[4], SO_EE_ORIGIN_LOCAL);
	EXPECT_EQ(get_unaligned_be32(got[0].data.data() + 8), 1400u);
	EXPECT_EQ(got[0].data.substr(16), std::string(28, '\0')) << "a local error has no offender";

	// An ICMPv6 error quoting our datagram: origin 3, the type and code, the sender as offender.
	std::string quoted = packet("2001:db8:1::1", "2001:db8:1::5", NEXTHDR_UDP, udp(8, 53));
	std::string icmp = icmp6("2001:db8:1::9", "2001:db8:1::1", ICMPV6_DEST_UNREACH, 4, 0, quoted);
	struct sk_buff *skb = rx(packet("2001:db8:1::9", "2001:db8:1::1", NEXTHDR_ICMP, icmp), a);
	ipv6_icmp_error(sk, skb, ECONNREFUSED, htons(53), 0, skb->data + 8 + 40);
	kfree_skb(skb);
	np(sk)->rx_opts = IPV6_RX_PKTINFO;
	memset(&from, 0, sizeof(from));
	m = rmsg(&from);
	EXPECT_EQ(ipv6_recv_error_queue(sk, &m, 100, &alen), 16) << "the quoted UDP datagram";
	EXPECT_TRUE(ipv6_addr_same(&from.sin6_addr, &fl6.daddr));
	got = produced(m);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].type, IPV6_PKTINFO);
	EXPECT_EQ(got[1].type, IPV6_ERROR_QUEUE);
	ASSERT_EQ(got[1].data.size(), 44u);
	const std::string &e = got[1].data;
	EXPECT_EQ(get_unaligned_be32(e.data()), (u32)ECONNREFUSED);
	EXPECT_EQ(e[4], SO_EE_ORIGIN_ICMP6);
	EXPECT_EQ(e[5], ICMPV6_DEST_UNREACH);
	EXPECT_EQ(e[6], 4);
	EXPECT_EQ(get_unaligned_be16(e.data() + 16), AF_INET6);
	EXPECT_EQ(e.substr(24, 16), addr_bytes("2001:db8:1::9"));

	// Turning the queue off empties it.
	skb = rx(packet("2001:db8:1::9", "2001:db8:1::1", NEXTHDR_ICMP, icmp), a);
	ipv6_icmp_error(sk, skb, ECONNREFUSED, htons(53), 0, skb->data + 48);
	kfree_skb(skb);
	EXPECT_FALSE(skb_queue_empty(&sk->sk_error_queue));
	ASSERT_EQ(ipv6_setsockopt(sk, SOL_IPV6, IPV6_ERROR_QUEUE, ukptr_kernel((void *)"\0\0\0\0"), 4), 0);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
	skb = rx(packet("2001:db8:1::9", "2001:db8:1::1", NEXTHDR_ICMP, icmp), a);
	ipv6_icmp_error(sk, skb, ECONNREFUSED, htons(53), 0, skb->data + 48);
	kfree_skb(skb);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
}

TEST_F(ip6_datagram, only_the_newest_path_mtu_notice_is_kept)
{
	struct sock *sk = raw();
	struct flowi6 fl6 = {};
	fl6.daddr = kfib6_addr("2001:db8:1::5");
	fl6.common.oif = a->ifindex;
	ipv6_local_rxpmtu(sk, &fl6, 1400);
	EXPECT_EQ(np(sk)->pmtu_notice, nullptr) << "not asked for";

	np(sk)->rx_opts = IPV6_RX_PMTU;
	ipv6_local_rxpmtu(sk, &fl6, 1400);
	ipv6_local_rxpmtu(sk, &fl6, 1300);
	struct sockaddr_in6 from = {};
	int alen = 0;
	struct msghdr m = rmsg(&from);
	EXPECT_EQ(ipv6_recv_pmtu_notice(sk, &m, 100, &alen), 0);
	EXPECT_EQ(alen, 28);
	EXPECT_EQ(from.sin6_scope_id, (u32)a->ifindex);
	auto got = produced(m);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].type, IPV6_PATHMTU);
	ASSERT_EQ(got[0].data.size(), 32u);
	EXPECT_EQ(get_unaligned_be16(got[0].data.data()), AF_INET6);
	EXPECT_EQ(got[0].data.substr(8, 16), addr_bytes("2001:db8:1::5"));
	EXPECT_EQ(get_unaligned_be32(got[0].data.data() + 24), (u32)a->ifindex);
	EXPECT_EQ(get_unaligned_be32(got[0].data.data() + 28), 1300u) << "the second notice";
	m = rmsg();
	EXPECT_EQ(ipv6_recv_pmtu_notice(sk, &m, 100, nullptr), -EAGAIN) << "then ordinary data again";
}

TEST_F(ip6_datagram, proc_line_of_a_socket)
{
	struct sock *sk = raw();
	struct sockaddr_in6 to = sin6("2001:db8:1::5", 9);
	ASSERT_EQ(ip6_datagram_connect(sk, (struct sockaddr *)&to, sizeof(to)), 0);
	char buf[512];
	struct seq_file seq = {};
	seq.buf = buf;
	seq.size = sizeof(buf);
	ip6_dgram_sock_seq_line(&seq, sk, 253, 9, 77, 5);
	std::string line(buf, seq.count);

	// The address words are printed as the numbers they are in memory.
	auto words = [](const char *t) {
		struct in6_addr x = kfib6_addr(t);
		char w[40];
		snprintf(w, sizeof(w), "%08X%08X%08X%08X", x.s6_addr32[0], x.s6_addr32[1], x.s6_addr32[2],
			 x.s6_addr32[3]);
		return std::string(w);
	};
	char ptr[32];
	scnprintf(ptr, sizeof(ptr), "%pK", sk);
	char tail[160];
	snprintf(tail, sizeof(tail), " %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %s %u\n",
		 sk_wmem_alloc_get(sk), 77, 0, 0UL, 0, 0u, 0, sock_i_ino(sk), (int)refcount_read(&sk->skc_refcnt), ptr, 0u);
	EXPECT_EQ(line, "    5: " + words("2001:db8:1::1") + ":00FD " + words("2001:db8:1::5") + ":0009 01" + tail);
}

} // namespace
