/*
 * IPv6 datagram tests: the whole IPv6 start-up run once (ICMPv6 with its
 * control socket among it), Ethernet-like devices with addresses added
 * without duplicate detection, packets built byte by byte, and what the
 * stack hands to local output captured as bytes by the test's link-time
 * wrap. Include after the system headers.
 */
#pragma once

#include <string>
#include <vector>
#include <cstring>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ksockfamily.h"
#include "support/kaddrconf.h"
#include <net/ipv6.h>
#include <net/icmpv6.h>
#include <net/ipv6_family.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_stats.h>
#include <net/net_sysctl.h>
#include <net/fib_rules.h>
#include <net/snmp.h>
#include <net/inetpeer.h>
#include <net/dst.h>
#include <zelvo/checksum.h>
#include <zelvo/skbuff.h>
#include <zelvo/unaligned.h>

namespace ip6t {

/* One frame as it left: its bytes (the fragment list joined) and the route's device. */
struct frame {
	std::string bytes;
	int ifindex;
};
inline std::vector<frame> sent;

inline frame take(struct sk_buff *skb)
{
	frame f;
	int off = skb_network_offset(skb);
	f.bytes.resize(skb->len - off);
	EXPECT_EQ(skb_copy_bits(skb, off, f.bytes.data(), (int)f.bytes.size()), 0);
	struct dst_entry *dst = skb_dst(skb);
	f.ifindex = dst && dst->dev ? dst->dev->ifindex : 0;
	return f;
}

inline std::string addr_bytes(const char *t)
{
	struct in6_addr a = kfib6_addr(t);
	return std::string((const char *)&a, 16);
}

/* An IPv6 packet: fixed header, then payload (extension headers included) as given. */
inline std::string packet(const char *src, const char *dst, u8 nexthdr, const std::string &payload, u8 hops = 64)
{
	std::string b(40, '\0');
	b[0] = 0x60;
	put_unaligned_be16((u16)payload.size(), b.data() + 4);
	b[6] = (char)nexthdr;
	b[7] = (char)hops;
	b.replace(8, 16, addr_bytes(src));
	b.replace(24, 16, addr_bytes(dst));
	return b + payload;
}

/* An ICMPv6 message summed over the pseudo-header of src and dst. */
inline std::string icmp6(const char *src, const char *dst, u8 type, u8 code, u32 rest, const std::string &data,
			 bool good_sum = true)
{
	std::string m(8, '\0');
	m[0] = (char)type;
	m[1] = (char)code;
	put_unaligned_be32(rest, m.data() + 4);
	m += data;
	struct in6_addr s = kfib6_addr(src), d = kfib6_addr(dst);
	__sum16 c = csum_ipv6_magic(&s, &d, (u32)m.size(), 58, __csum_partial(m.data(), (int)m.size(), 0));
	memcpy(m.data() + 2, &c, 2);
	if (!good_sum)
		m[2] ^= 0x55;
	return m;
}

/* Whether the ICMPv6 message inside an IPv6 packet sums to zero with its pseudo-header. */
inline bool icmp6_sum_ok(const std::string &pkt)
{
	const auto *h = (const struct ipv6_header *)pkt.data();
	u32 len = (u32)pkt.size() - 40;
	return csum_ipv6_magic(&h->saddr, &h->daddr, len, 58, __csum_partial(pkt.data() + 40, (int)len, 0)) == 0;
}

inline std::string udp(unsigned int data_len, u16 dport = 7777)
{
	std::string u(8, '\0');
	put_unaligned_be16(5555, u.data());
	put_unaligned_be16(dport, u.data() + 2);
	put_unaligned_be16((u16)(8 + data_len), u.data() + 4);
	for (unsigned int i = 0; i < data_len; i++)
		u += (char)(i * 7 + 3);
	return u;
}

struct dgram_env : kaddrconf_env {
	static void SetUpTestSuite()
	{
		static bool once;
		ktest_proc_boot();
		krtnl_boot();
		ksockfs_boot();
		if (!once) {
			once = true;
			ASSERT_EQ(net_sysctl_init(), 0);
			if (!blackhole_netdev)
				ASSERT_EQ(blackhole_netdev_init(), 0);
			ASSERT_EQ(fib_notifier_init(), 0);
			ASSERT_EQ(fib_rules_init(), 0);
			// The peer records behind both rate limits come with IPv4's start-up in the image.
			inet_peer_setup();
			ASSERT_EQ(inet6_init(), 0);
		}
	}

	struct net_device *a = nullptr, *b = nullptr;

	void SetUp() override
	{
		kaddrconf_env::SetUp();
		a = add_dev("dga");
		b = add_dev("dgb");
		ASSERT_EQ(add(a, "2001:db8:1::1", 64, IFA_F_NODAD), 0);
		ASSERT_EQ(add(b, "2001:db8:2::1", 64, IFA_F_NODAD), 0);
		sent.clear();
		// Most tests watch single messages: nothing limited.
		ratemask(false);
		net->ipv6.sysctl.icmpv6_time = HZ / 10;
		net->ipv6.sysctl.icmpv6_echo_ignore_all = 0;
		net->ipv6.sysctl.icmpv6_echo_ignore_multicast = 0;
		net->ipv6.sysctl.icmpv6_error_anycast_as_unicast = 0;
		// Full buckets: the global one and those of any peer met before.
		ktest_tick(10 * HZ);
	}
	void TearDown() override
	{
		sent.clear();
		kaddrconf_env::TearDown();
	}

	/* A route of main to dst/plen through dev (a by default). */
	int add_route_to(const char *dst, int plen, struct net_device *dev = nullptr)
	{
		struct fib6_route_request cfg = {};
		cfg.table = RT_TABLE_MAIN;
		cfg.metric = 1024;
		cfg.dst = kfib6_addr(dst);
		cfg.dst_len = plen;
		cfg.ifindex = (dev ? dev : a)->ifindex;
		cfg.flags = RTF_UP;
		cfg.request_info.nl_net = net;
		ack = {};
		return ip6_route_add(&cfg, GFP_KERNEL, &ack);
	}

	/* The default mask (types 0-127 but 2) or none. */
	void ratemask(bool on)
	{
		unsigned long *m = net->ipv6.sysctl.icmpv6_ratemask;
		memset(m, 0, 32);
		if (on)
			memcpy(m, icmpv6_ratemask_default.w, sizeof(icmpv6_ratemask_default.w));
	}

	/* A received packet as local delivery hands it on: data at the upper-layer header. */
	struct sk_buff *rx(const std::string &pkt, struct net_device *dev, unsigned int l4off = 40,
			   u8 pkt_type = PKT_TYPE_HOST)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)pkt.size() + 128, GFP_KERNEL);
		EXPECT_TRUE(skb);
		skb_reserve(skb, 64);
		memcpy(skb_put(skb, (unsigned int)pkt.size()), pkt.data(), pkt.size());
		skb_reset_network_header(skb);
		skb_pull(skb, l4off);
		skb_reset_transport_header(skb);
		skb->dev = dev;
		skb->pkt_type = pkt_type;
		skb->protocol = htons(0x86DD);
		IP6CB(skb)->iif = dev->ifindex;
		return skb;
	}

	u64 ip6c(ipv6_mib f) { return snmp6_ip6_read(net, f); }
	unsigned long icmp6c(icmpv6_mib f) { return snmp_read(&net->ipv6.mib6.icmp6.mibs[(int)f]); }
	unsigned long in_type(u8 t) { return snmp_read(&net->ipv6.mib6.icmp6msg.mibs[t]); }
	unsigned long out_type(u8 t) { return snmp_read(&net->ipv6.mib6.icmp6msg.mibs[256 + t]); }
};

} // namespace ip6t
