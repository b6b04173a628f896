/*
 * UDP sockets over a fixture device a (10.1.0.2/24, broadcast
 * 10.1.0.255) for the UDP tests: sockets made and bound, crafted datagrams
 * handed to the receive handler, non-waiting reads and counter snapshots.
 * Include once per test program, after the system headers.
 */
#pragma once
#include <string>
#include <vector>
#include <cstring>

#include "support/kfib.h"
#include "support/kipv4.h"
#include "support/ksockfamily.h"
#include <zelvo/fs.h>
#include <net/inet_sock.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <net/route.h>
#include <net/snmp.h>
#include <zelvo/checksum.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <uapi/errqueue.h>
#include <net/sock.h>
#include <uapi/in.h>
#include <uapi/poll.h>
#include <uapi/socket_numbers.h>

int sysctl_ipv4_init(void);

namespace {

constexpr int SIOCINQ = 0x4004667f, SIOCOUTQ = 0x40047473;

constexpr __be32 A_ADDR = kfib_addr(10, 1, 0, 2);
constexpr __be32 A_BCAST = kfib_addr(10, 1, 0, 255);
constexpr __be32 PEER = kfib_addr(10, 1, 0, 9);

// How a crafted datagram's checksum field is filled.
enum class csum { good, zero, bad };

struct pkt {
	int proto = IPPROTO_UDP;
	__be32 daddr = A_ADDR;
	u16 dport = 5000;
	unsigned int payload = 20;
	int len_field = -1;  // -1: the UDP length (UDP) or 0 (UDP-Lite, full coverage)
	unsigned int extra = 0; // bytes past the length field (UDP)
	csum sum = csum::good;
	int corrupt = -1; // payload byte flipped after the checksum
	__be32 saddr = PEER;
	u16 sport = 6000;
};

struct udp_receive : kfib_env {
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		kfib_env::SetUpTestSuite();
		ksockfs_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(inet_family_register(), 0);
			inet_protosw_setup();
			inet_mibs_setup();
			inet_transports_setup();
			inet_pernet_setup();
			ASSERT_EQ(sysctl_ipv4_init(), 0);
		}
	}
	void SetUp() override
	{
		kfib_env::SetUp();
		struct in_ifaddr *ifa = inet_alloc_ifa(__in_dev_get_rtnl(a));
		ASSERT_TRUE(ifa);
		ifa->ifa_local = ifa->ifa_address = A_ADDR;
		ifa->ifa_prefixlen = 24;
		ifa->ifa_mask = inet_make_mask(24);
		ifa->ifa_broadcast = A_BCAST;
		memcpy(ifa->ifa_label, "fiba", 5);
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		ASSERT_EQ(__inet_insert_ifa(ifa, nullptr, 0, nullptr), 0);
		ASSERT_EQ(insert(on_a(kfib_addr(10, 1, 0, 0), 24)), 0);
		ASSERT_EQ(insert(local(A_ADDR, RTN_LOCAL, RT_SCOPE_HOST), local_tb), 0);
		ASSERT_EQ(insert(local(A_BCAST, RTN_BROADCAST, RT_SCOPE_LINK), local_tb), 0);
		rtnl_unlock();
	}
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
		rcu_test_end_grace_period();
		rtnl_lock();
		kfib_env::TearDown();
	}
	struct fib_config local(__be32 dst, u8 type, u8 scope)
	{
		struct fib_config cfg = kfib_route(dst, 32, RT_TABLE_LOCAL);
		cfg.fc_type = type;
		cfg.fc_scope = scope;
		cfg.fc_oif = ifa();
		cfg.fc_prefsrc = A_ADDR;
		return cfg;
	}
	struct socket *make(int protocol = IPPROTO_UDP, u16 port = 5000, __be32 addr = 0)
	{
		struct socket *s = nullptr;
		if (__sock_create(&init_net, AF_INET, SOCK_DGRAM, protocol, &s, 1))
			return nullptr;
		socks.push_back(s);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port);
		sin.sin_addr.s_addr = addr;
		EXPECT_EQ(kernel_bind(s, (struct sockaddr *)&sin, sizeof(sin)), 0);
		return s;
	}
	void close(struct socket *s)
	{
		std::erase(socks, s);
		sock_release(s);
	}

	// An IPv4 datagram from p's source as local delivery hands it on: data at the transport header, routed.
	struct sk_buff *build(const pkt &p)
	{
		unsigned int ulen = 8 + p.payload;
		unsigned int total = 20 + ulen + p.extra;
		struct sk_buff *skb = alloc_skb(total + 64, GFP_KERNEL);
		skb_reserve(skb, 32);
		u8 *d = (u8 *)skb_put(skb, total);
		memset(d, 0, total);
		struct ipv4_header *iph = (struct ipv4_header *)d;
		iph->ihl = 5;
		iph->version = 4;
		iph->ttl = 64;
		iph->protocol = (u8)p.proto;
		iph->tot_len = htons((u16)total);
		iph->saddr = p.saddr;
		iph->daddr = p.daddr;
		iph->check = ip_fast_csum(iph, 5);
		struct udphdr *uh = (struct udphdr *)(d + 20);
		uh->source = htons(p.sport);
		uh->dest = htons(p.dport);
		for (unsigned int i = 0; i < p.payload + p.extra; i++)
			d[28 + i] = (u8)(i * 7 + 1);
		bool lite = p.proto == IPPROTO_UDPLITE;
		int field = p.len_field >= 0 ? p.len_field : (lite ? 0 : (int)ulen);
		uh->len = htons((u16)field);
		if (p.sum == csum::good) {
			unsigned int cov = lite ? (field ? (unsigned int)field : ulen + p.extra) : ulen;
			unsigned int plen = lite ? ulen + p.extra : ulen;
			if (cov > plen)
				cov = plen;
			__sum16 c = csum_ipv4_pseudo_header(p.saddr, p.daddr, plen, (u8)p.proto, __csum_partial(uh, (int)cov, 0));
			uh->check = c ? c : 0xFFFF;
		} else if (p.sum == csum::bad) {
			uh->check = htons(0x1234);
		}
		if (p.corrupt >= 0)
			d[28 + p.corrupt] ^= 0x40;
		skb->dev = a;
		skb->pkt_type = PKT_TYPE_HOST;
		skb_reset_network_header(skb);
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		if (p.daddr == A_BCAST) {
			// What the input route of a broadcast says; the route code's own tests cover finding it.
			static struct ipv4_route bcast;
			bcast.rt_flags = IPV4_RT_BROADCAST | IPV4_RT_LOCAL;
			skb_dst_set_noref(skb, &bcast.dst);
			return skb;
		}
		rcu_read_lock();
		EXPECT_EQ(ip_route_input_noref(skb, p.daddr, p.saddr, 0, a), 0);
		rcu_read_unlock();
		return skb;
	}
	int deliver(const pkt &p, struct sk_buff *skb = nullptr)
	{
		if (!skb)
			skb = build(p);
		rcu_read_lock();
		int rc = p.proto == IPPROTO_UDPLITE ? udplite_rcv(skb) : udp_rcv(skb);
		rcu_read_unlock();
		return rc;
	}
	// A read without waiting: the result, the message flags in *mflags.
	int recv(struct socket *s, size_t size, int flags = 0, std::string *data = nullptr, unsigned int *mflags = nullptr,
		 struct sockaddr_in *from = nullptr)
	{
		std::vector<char> buf(size ? size : 1);
		struct kvec vec = {buf.data(), size};
		struct msghdr msg = {};
		struct sockaddr_in sin = {};
		msg.msg_name = &sin;
		msg.msg_namelen = sizeof(sin);
		int rc = kernel_recvmsg(s, &msg, &vec, 1, size, flags | MSG_DONTWAIT);
		if (data && rc > 0)
			data->assign(buf.data(), std::min<size_t>((size_t)rc, size));
		if (mflags)
			*mflags = msg.msg_flags;
		if (from)
			*from = sin;
		return rc;
	}
	// A read without waiting into 200 bytes, with its control messages taken apart (headers in the target's order).
	struct cmsg_item {
		int level, type;
		std::string data;
	};
	struct cmsgs {
		int rc;
		unsigned int flags;
		struct sockaddr_in from;
		std::vector<cmsg_item> list;
	};
	cmsgs recv_cmsgs(struct socket *s, int flags)
	{
		cmsgs r = {};
		char buf[200];
		u8 ctl[256];
		struct kvec vec = {buf, sizeof(buf)};
		struct msghdr msg = {};
		msg.msg_name = &r.from;
		msg.msg_namelen = sizeof(r.from);
		msg.msg_control = ctl;
		msg.msg_controllen = sizeof(ctl);
		r.rc = kernel_recvmsg(s, &msg, &vec, 1, sizeof(buf), flags | MSG_DONTWAIT);
		r.flags = msg.msg_flags;
		unsigned int used = (unsigned int)sizeof(ctl) - msg.msg_controllen;
		for (unsigned int off = 0; off + 12 <= used;) {
			u32 len = get_unaligned_be32(ctl + off);
			if (len < 12 || off + len > used)
				break;
			r.list.push_back({(int)get_unaligned_be32(ctl + off + 4), (int)get_unaligned_be32(ctl + off + 8),
					  std::string((const char *)ctl + off + 12, len - 12)});
			off += (len + 3) & ~3u;
		}
		return r;
	}
};

struct counters {
	unsigned long v[(int)udp_mib::Count];
	explicit counters(bool lite = false)
	{
		memcpy(v, lite ? init_net.ipv4.mib.udplite : init_net.ipv4.mib.udp, sizeof(v));
	}
	unsigned long operator[](udp_mib f) const { return v[(int)f]; }
};

} // namespace
