// IGMP and MLD frames on a port of a running, querying bridge with three
// fixture ports, through the port's receive handler and so through
// snooping: reports, leaves and queries change the group database, router
// ports and the querier.
//
// Input: a byte choosing the ingress port (bits 0-1), multicast-to-unicast
// (bit 2), fast leave (bit 3), IGMP version 3 (bit 4), MLD version 2
// (bit 5); then an IPv4 (bit 6 clear) or IPv6 packet, behind an Ethernet
// header the target writes.
// Invariants: the handler consumes or passes the frame; every frame is
// freed once; after the database is emptied nothing leaks.
#include <gtest/gtest.h>
#include "fuzz.h"
#include "fs/proc/proc_env.h"
#include "support/krtnl.h"
#include <zelvo/br_private.h>
#include <net/br_admin.h>
#include <zelvo/device.h>
#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/switchdev.h>

namespace {

struct net_device *br;
struct net_device *ports[3];

netdev_tx_t port_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
void port_rx_mode(struct net_device *) {}
const struct net_device_ops port_ops = {.ndo_start_xmit = port_xmit, .ndo_set_rx_mode = port_rx_mode};
void port_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &port_ops;
	dev->priv_flags |= PRIV_NO_QUEUE | PRIV_UNICAST_FLT;
	dev->tx_queue_len = 0;
}

struct net_bridge *bridge() { return (struct net_bridge *)netdev_priv(br); }

// Every membership and router port goes, and their records are destroyed.
void empty_database()
{
	struct net_bridge *b = bridge();
	spin_lock_bh(&b->multicast_lock);
	struct net_bridge_mdb_entry *mp;
	struct hlist_node *tmp;
	hlist_for_each_entry_safe(mp, tmp, &b->mdb_list, mdb_node) {
		while (mp->ports)
			br_multicast_del_pg(mp, mp->ports, &mp->ports);
		mp->host_joined = false;
		br_multicast_del_mdb_entry(mp);
	}
	spin_unlock_bh(&b->multicast_lock);
	for (auto *d : ports)
		br_multicast_set_port_router(br_port_get_rtnl(d), 1);
	struct br_fdb_flush_desc d = {};
	d.flags_mask = (1UL << BR_FDB_FLAG_LOCAL) | (1UL << BR_FDB_FLAG_STATIC);
	br_fdb_flush_matching(b, &d);
	// Router and snooping announcements to switch drivers wait in the deferred queue.
	rtnl_lock();
	switchdev_deferred_process();
	rtnl_unlock();
	ktest_run_work();
	flush_work(&b->mcast_gc_work);
	rcu_test_end_grace_period();
	rcu_test_end_grace_period();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	proc_test_boot();
	device_model_init();
	krtnl_boot();
	if (br_fdb_cache_init())
		abort();
	rtnl_lock();
	if (br_bridge_add(&init_net, "fzbr0"))
		abort();
	br = __dev_get_by_name(&init_net, "fzbr0");
	for (int i = 0; i < 3; i++) {
		ports[i] = alloc_netdev(0, "fzp%d", NAME_ENUM, port_setup);
		u8 a[6] = {0x02, 0, 0, 0, 0, (u8)(i + 1)};
		dev_addr_set(ports[i], a);
		if (register_netdevice(ports[i]) || dev_open(ports[i], nullptr) ||
		    br_port_add(bridge(), ports[i], nullptr))
			abort();
	}
	if (dev_open(br, nullptr))
		abort();
	rtnl_unlock();
	bridge()->options |= 1UL << BR_OPTION_MULTICAST_STATS_ENABLED;
	br_multicast_set_querier(bridge(), 1);
	// The first destruction brings up the long-running workqueue's worker for good.
	queue_work(system_long_wq, &bridge()->mcast_gc_work);
	empty_database();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 sel = in.u8();
	if (in.n > 1500)
		return 0;
	struct net_device *dev = ports[(sel & 3) % 3];
	struct net_bridge_port *p = br_port_get_rtnl(dev);
	struct net_bridge *b = bridge();
	p->flags = BR_PORT_DEFAULT_FLAGS | (p->flags & BR_PORT_PROMISC);
	if (sel & 0x04)
		p->flags |= BR_MULTICAST_TO_UNICAST;
	if (sel & 0x08)
		p->flags |= BR_MULTICAST_FAST_LEAVE;
	b->multicast_ctx.multicast_igmp_version = (sel & 0x10) ? 3 : 2;
	b->multicast_ctx.multicast_mld_version = (sel & 0x20) ? 2 : 1;
	bool v6 = sel & 0x40;
	if (!br_opt_get(b, BR_OPTION_MULTICAST_ENABLED))
		b->options |= 1UL << BR_OPTION_MULTICAST_ENABLED;
	{
		fuzz::NoLeaks no_leaks;
		struct sk_buff *skb = alloc_skb((unsigned int)in.n + 14 + 64, GFP_KERNEL);
		skb_reserve(skb, 34);
		u8 *eth = (u8 *)skb_put(skb, 14);
		const u8 hdr4[14] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00};
		const u8 hdr6[14] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x86, 0xdd};
		memcpy(eth, v6 ? hdr6 : hdr4, 14);
		memcpy(skb_put(skb, (unsigned int)in.n), in.p, in.n);
		skb->protocol = eth_type_trans(skb, dev);
		rcu_read_lock();
		int r = dev->rx_handler(&skb);
		rcu_read_unlock();
		fuzz_check(r == RX_HANDLER_CONSUMED || r == RX_HANDLER_PASS, "result %d", r);
		if (r == RX_HANDLER_PASS)
			kfree_skb(skb);
		ktest_run_work();
		empty_database();
	}
	return 0;
}
