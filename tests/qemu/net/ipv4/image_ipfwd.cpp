// Test image: the IPv4 packet road between the two ports of a tp pair,
// both without ARP. tp0 holds 10.1.0.1/24 and tp1 10.2.0.1/24 with their
// connected and local routes, and forwarding is on. Frames sent on tp1
// arrive on tp0 through its NAPI context as if from 10.1.0.9: ten to
// 10.2.0.9 with TTL 5 are forwarded out of tp1 with TTL 4 and a right
// checksum; one with TTL 1 is answered with time exceeded out of tp0;
// five to 10.1.0.1 for protocol 253 reach its handler; one with a bad
// checksum moves InHdrErrors and InCsumErrors. A post-routing hook takes
// every packet that would leave, so none comes back round the pair.
#include <zelvo/init.h>
#include <zelvo/netdevice.h>
#include <zelvo/etherdevice.h>
#include <zelvo/delay.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/checksum.h>
#include <zelvo/netfilter.h>
#include <zelvo/netlink.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/protocol.h>
#include <net/in_device.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include "tp_pair.h"

#define ADDR(a, b, c, d) htonl((u32)(a) << 24 | (u32)(b) << 16 | (u32)(c) << 8 | (d))

static int ipfwd_fail;
static int ipfwd_out_tp1, ipfwd_out_tp1_good, ipfwd_time_exceeded_tp0, ipfwd_delivered;

#define CHECK(cond)                                                              \
	do {                                                                     \
		if (!(cond)) {                                                   \
			pr_info("ipfwd: FAILED: %s (line %d)\n", #cond, __LINE__); \
			ipfwd_fail++;                                            \
		}                                                                \
	} while (0)

static unsigned int ipfwd_leaving(void *, struct sk_buff *skb, const struct nf_hook_state *state)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);

	if (state->out == tp_device(1)) {
		ipfwd_out_tp1++;
		if (iph->ttl == 4 && ip_fast_csum(iph, iph->ihl) == 0 && iph->daddr == ADDR(10, 2, 0, 9))
			ipfwd_out_tp1_good++;
	} else if (state->out == tp_device(0) && iph->protocol == 1 &&
		   skb_transport_header(skb)[0] == 11 && iph->daddr == ADDR(10, 1, 0, 9)) {
		ipfwd_time_exceeded_tp0++;
	}
	kfree_skb(skb);
	return NF_VERDICT_STOLEN;
}

static const struct nf_hook_ops ipfwd_hook = {
	.hook = ipfwd_leaving,
	.pf = NFPROTO_IPV4,
	.hooknum = NF_INET_POST_ROUTING,
	.priority = 0,
};

static int ipfwd_rcv253(struct sk_buff *skb)
{
	ipfwd_delivered++;
	consume_skb(skb);
	return 0;
}
static const struct net_protocol ipfwd_proto = {ipfwd_rcv253, nullptr, NET_PROTO_NO_POLICY};

static int ipfwd_addr(struct net_device *dev, __be32 addr)
{
	struct in_ifaddr *ifa = inet_alloc_ifa(__in_dev_get_rtnl(dev));
	if (!ifa)
		return -ENOMEM;
	ifa->ifa_local = ifa->ifa_address = addr;
	ifa->ifa_prefixlen = 24;
	ifa->ifa_mask = inet_make_mask(24);
	strscpy(ifa->ifa_label, dev->name, sizeof(ifa->ifa_label));
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	return __inet_insert_ifa(ifa, nullptr, 0, nullptr);
}

// One Ethernet frame for tp0 sent from tp1, carrying an IPv4 datagram.
static void ipfwd_send(__be32 daddr, u8 protocol, u8 ttl, bool bad_check)
{
	struct net_device *from = tp_device(1), *to = tp_device(0);
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb) {
		CHECK(skb);
		return;
	}
	u8 *eth = (u8 *)skb_put_zero(skb, 14 + 20 + 26);
	memcpy(eth, to->dev_addr, ETH_ADDR_LEN);
	memcpy(eth + ETH_ADDR_LEN, from->dev_addr, ETH_ADDR_LEN);
	eth[12] = 0x08;
	eth[13] = 0x00;
	auto *iph = (struct ipv4_header *)(eth + 14);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons(46);
	iph->ttl = ttl;
	iph->protocol = protocol;
	iph->saddr = ADDR(10, 1, 0, 9);
	iph->daddr = daddr;
	iph->check = ip_fast_csum(iph, 5);
	if (bad_check)
		iph->check ^= 0x0101;
	skb->dev = from;
	skb_reset_mac_header(skb);
	CHECK(dev_queue_xmit(skb) == 0);
}

static void ipfwd_settle(void)
{
	struct tp_counters c;
	u64 seen = ~0ull;

	for (int quiet = 0, tries = 0; quiet < 5 && tries < 200; tries++) {
		msleep(10);
		tp_counters_read(tp_device(0), &c);
		quiet = c.rx_frames == seen ? quiet + 1 : 0;
		seen = c.rx_frames;
	}
}

static int ipfwd_init(void)
{
	CHECK(tp_pair_create(1) == 0);
	struct net_device *tp0 = tp_device(0), *tp1 = tp_device(1);
	if (!tp0 || !tp1)
		return 0;
	rtnl_lock();
	tp0->flags |= IFFLAG_NOARP;
	tp1->flags |= IFFLAG_NOARP;
	CHECK(dev_open(tp0, nullptr) == 0);
	CHECK(dev_open(tp1, nullptr) == 0);
	CHECK(ipfwd_addr(tp0, ADDR(10, 1, 0, 1)) == 0);
	CHECK(ipfwd_addr(tp1, ADDR(10, 2, 0, 1)) == 0);
	// The addresses bring their local, broadcast and prefix routes with them.
	ipv4_devconf_set(init_net.ipv4.devconf_all, IN4CONF_FORWARDING, 1);
	ipv4_devconf_set(&__in_dev_get_rtnl(tp0)->cnf, IN4CONF_FORWARDING, 1);
	ipv4_devconf_set(&__in_dev_get_rtnl(tp1)->cnf, IN4CONF_FORWARDING, 1);
	rtnl_unlock();
	rt_cache_flush(&init_net);
	CHECK(nf_register_net_hook(&init_net, &ipfwd_hook) == 0);
	CHECK(inet_add_protocol(&ipfwd_proto, 253) == 0);

	for (int i = 0; i < 10; i++)
		ipfwd_send(ADDR(10, 2, 0, 9), 17, 5, false);
	ipfwd_settle();
	if (ipfwd_out_tp1 == 10 && ipfwd_out_tp1_good == 10)
		pr_info("ipfwd: 10 forwarded ttl 4 csum ok\n");
	else
		pr_info("ipfwd: %d forwarded, %d with ttl 4 and a right checksum\n", ipfwd_out_tp1, ipfwd_out_tp1_good);

	ipfwd_send(ADDR(10, 2, 0, 9), 17, 1, false);
	ipfwd_settle();
	if (ipfwd_time_exceeded_tp0 == 1)
		pr_info("ipfwd: time exceeded back on tp0\n");
	else
		pr_info("ipfwd: %d time exceeded back on tp0\n", ipfwd_time_exceeded_tp0);

	for (int i = 0; i < 5; i++)
		ipfwd_send(ADDR(10, 1, 0, 1), 253, 64, false);
	ipfwd_settle();
	pr_info("ipfwd: %d delivered\n", ipfwd_delivered);

	u64 hdr = ip_stats_read(&init_net, ip_mib::InHdrErrors), csum = ip_stats_read(&init_net, ip_mib::InCsumErrors);
	ipfwd_send(ADDR(10, 2, 0, 9), 17, 5, true);
	ipfwd_settle();
	pr_info("ipfwd: InHdrErrors +%llu InCsumErrors +%llu\n",
		(unsigned long long)(ip_stats_read(&init_net, ip_mib::InHdrErrors) - hdr),
		(unsigned long long)(ip_stats_read(&init_net, ip_mib::InCsumErrors) - csum));
	pr_info("ipfwd: %s\n", ipfwd_fail ? "FAILED" : "done");
	return 0;
}
late_initcall(ipfwd_init);
