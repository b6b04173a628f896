// Received ARP packets from the input into arp_rcv on a recording
// Ethernet device with 10.0.0.1/24: up to four packets, each a packet
// class byte, a settings byte (arp_ignore, arp_accept, arp_filter,
// proxy_arp, forwarding) and the packet's bytes as they come.
//
// Invariants: every frame the host sends is an ARP packet of 42 bytes
// whose operation is a request or a reply; once the device's entries are
// flushed and the proxy queue is empty, no entry, timer or buffer is left.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kfib.h"
#include "support/kneigh.h"
#include <net/arp.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/route.h>
#include <net/inetpeer.h>
#include <zelvo/rtnetlink.h>

int blackhole_netdev_init(void);

namespace {

struct neigh_eth *eth;

void add_route(struct fib_table *tb, struct fib_config cfg)
{
	struct netlink_ext_ack ack = {};
	if (fib_table_insert(&init_net, tb, &cfg, &ack))
		abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	neigh_fixture_boot();
	if (net_sysctl_init())
		abort();
	// What the FIB's namespace set-up registers with (subsystem level in the image).
	if (fib_notifier_init() || fib_rules_init())
		abort();
	arp_init();
	if (ip_route_setup() || blackhole_netdev_init())
		abort();
	inet_peer_setup();
	eth = neigh_eth_create("fz0", 1);
	if (!eth)
		abort();
	rtnl_lock();
	struct fib_table *main_tb = fib_new_table(&init_net, RT_TABLE_MAIN);
	struct fib_table *local_tb = fib_new_table(&init_net, RT_TABLE_LOCAL);
	struct in_ifaddr *ifa = inet_alloc_ifa(__in_dev_get_rtnl(eth->dev));
	const __be32 addr = kfib_addr(10, 0, 0, 1);
	ifa->ifa_local = ifa->ifa_address = addr;
	ifa->ifa_prefixlen = 24;
	ifa->ifa_mask = inet_make_mask(24);
	memcpy(ifa->ifa_label, "fz0", 4);
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	if (__inet_insert_ifa(ifa, nullptr, 0, nullptr))
		abort();
	struct fib_config local = kfib_route(addr, 32, RT_TABLE_LOCAL);
	local.fc_type = RTN_LOCAL;
	local.fc_scope = RT_SCOPE_HOST;
	local.fc_oif = eth->dev->ifindex;
	add_route(local_tb, local);
	struct fib_config net = kfib_route(kfib_addr(10, 0, 0, 0), 24);
	net.fc_oif = eth->dev->ifindex;
	net.fc_scope = RT_SCOPE_LINK;
	add_route(main_tb, net);
	rtnl_unlock();
	// What the first packets set up once (the routes cached on the next hops) is not a leak of any input;
	// the second round filters by route (arp_filter), which caches the output route back to the sender.
	static const u8 prime[][2] = {{10, 1}, {10, 77}};
	struct in_device *idev = __in_dev_get_rtnl(eth->dev);
	for (int filter = 0; filter < 2; filter++) {
		ipv4_devconf_set(&idev->cnf, IN4CONF_ARPFILTER, filter);
		for (auto &tip : prime) {
			u8 p[28] = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0xaa, 0, 0, 0, 9, 10, 0, 0, 9};
			p[24] = 10;
			p[27] = tip[1];
			struct sk_buff *skb = alloc_skb(96, GFP_KERNEL);
			skb_reserve(skb, 32);
			memcpy(skb_put(skb, 28), p, 28);
			skb->dev = eth->dev;
			skb->pkt_type = PKT_TYPE_BROADCAST;
			rcu_read_lock();
			arp_rcv(skb, eth->dev, nullptr, eth->dev);
			rcu_read_unlock();
		}
	}
	ipv4_devconf_set(&idev->cnf, IN4CONF_ARPFILTER, 0);
	eth->frames.clear();
	neigh_ifdown(&arp_tbl, eth->dev);
	rcu_test_end_grace_period();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	struct in_device *idev = __in_dev_get_rtnl(eth->dev);
	{
		fuzz::NoLeaks no_leaks;
		for (int n = 0; n < 4 && in.n; n++) {
			u8 cls = in.u8() % 6;
			u8 set = in.u8();
			ipv4_devconf_set(&idev->cnf, IN4CONF_ARP_IGNORE, set & 7);
			ipv4_devconf_set(&idev->cnf, IN4CONF_ARP_ACCEPT, (set >> 3) & 3);
			ipv4_devconf_set(&idev->cnf, IN4CONF_ARPFILTER, (set >> 5) & 1);
			ipv4_devconf_set(&idev->cnf, IN4CONF_PROXY_ARP, (set >> 6) & 1);
			ipv4_devconf_set(&idev->cnf, IN4CONF_FORWARDING, (set >> 7) & 1);
			u16 len = in.u8();
			std::vector<u8> bytes;
			for (u16 i = 0; i < len && in.n; i++)
				bytes.push_back(in.u8());
			struct sk_buff *skb = alloc_skb(64 + (unsigned)bytes.size(), GFP_KERNEL);
			if (!skb)
				abort();
			skb_reserve(skb, 32);
			if (!bytes.empty())
				memcpy(skb_put(skb, (unsigned)bytes.size()), bytes.data(), bytes.size());
			skb->dev = eth->dev;
			skb->protocol = htons(0x0806);
			skb->pkt_type = cls;
			rcu_read_lock();
			arp_rcv(skb, eth->dev, nullptr, eth->dev);
			rcu_read_unlock();
			// The proxy delay runs out.
			ktest_tick(100);
		}
		for (auto &f : eth->frames) {
			fuzz_check(f.size() == 42 && f[12] == 0x08 && f[13] == 0x06, "a frame of %zu bytes", f.size());
			fuzz_check(f[20] == 0 && (f[21] == 1 || f[21] == 2), "operation %u", f[21]);
		}
		eth->frames.clear();
		neigh_ifdown(&arp_tbl, eth->dev);
		fuzz_check(atomic_read(&arp_tbl.entry_count) == 0, "%d entries left", atomic_read(&arp_tbl.entry_count));
		fuzz_check(skb_queue_empty(&arp_tbl.proxy_queue), "a packet left in the proxy queue");
		rcu_test_end_grace_period();
	}
	return 0;
}
