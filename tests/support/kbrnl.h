// A bridge "fzbr0" with ports fzp0 and fzp1, made afresh for each input
// of the bridge netlink fuzz targets and taken down after it, so that
// whatever an input added must be gone once the bridge is: what is still
// allocated then is a leak.
#pragma once

#include "fs/proc/proc_env.h"
#include "support/krtnl.h"

#include <zelvo/br_private.h>
#include <zelvo/device.h>
#include <zelvo/etherdevice.h>
#include <zelvo/if_vlan.h>
#include <zelvo/kobject.h>
#include <zelvo/radix-tree.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>

struct kbrnl {
	struct net_device *br = nullptr;
	struct net_device *ports[2] = {};
};

inline netdev_tx_t kbrnl_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
inline void kbrnl_rx_mode(struct net_device *) {}
inline const struct net_device_ops kbrnl_port_ops = {.ndo_start_xmit = kbrnl_xmit, .ndo_set_rx_mode = kbrnl_rx_mode};
inline void kbrnl_port_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &kbrnl_port_ops;
	dev->priv_flags |= PRIV_NO_QUEUE;
	dev->tx_queue_len = 0;
}

inline void kbrnl_warm_up();

// Start-up of what the bridge's netlink needs, once.
inline void kbrnl_boot()
{
	proc_test_boot();
	device_model_init();
	krtnl_boot();
	host_user_reset();
	uevent_helper[0] = '\0';
	if (br_fdb_cache_init() || br_netlink_init())
		abort();
	// The first bridge and devices fill caches that stay: made and taken down once here.
	kbrnl_warm_up();
}

// Objects in use, without the nodes of the id trees that sysfs grows and shrinks.
inline unsigned long kbrnl_live_objects()
{
	return ktest_slab_held_objects() - ktest_slab_cache_objects(radix_tree_node_cachep);
}

inline void kbrnl_settle()
{
	for (int i = 0; i < 3; i++) {
		rcu_test_end_grace_period();
		ktest_run_work();
	}
	rcu_barrier();
}

inline kbrnl kbrnl_create()
{
	kbrnl f;
	rtnl_lock();
	if (br_bridge_add(&init_net, "fzbr0"))
		abort();
	f.br = __dev_get_by_name(&init_net, "fzbr0");
	rtnl_unlock();
	for (int i = 0; i < 2; i++) {
		char name[IFNAMSIZ] = "fzp0";
		name[3] = (char)('0' + i);
		struct net_device *dev = alloc_netdev(0, name, NAME_USER, kbrnl_port_setup);
		const u8 addr[6] = {0x02, 0, 0, 0, 0x7a, (u8)(i + 1)};
		dev_addr_set(dev, addr);
		if (register_netdev(dev))
			abort();
		rtnl_lock();
		if (dev_open(dev, nullptr) || br_port_add((struct net_bridge *)netdev_priv(f.br), dev, nullptr))
			abort();
		rtnl_unlock();
		f.ports[i] = dev;
	}
	return f;
}

inline void kbrnl_destroy(kbrnl &f)
{
	rtnl_lock();
	LIST_HEAD(kill);
	br_bridge_delete(f.br, &kill);
	unregister_netdevice_many(&kill);
	rtnl_unlock();
	for (auto *dev : f.ports) {
		unregister_netdev(dev);
		free_netdev(dev);
	}
	kbrnl_settle();
}

inline void kbrnl_warm_up()
{
	kbrnl f = kbrnl_create();
	// Every VLAN on every device once: the per-CPU allocator keeps a spare
	// chunk after the largest use it has seen, so a wide VLAN range must
	// not be the first to grow it.
	rtnl_lock();
	struct net_bridge *br = (struct net_bridge *)netdev_priv(f.br);
	for (u16 vid = 1; vid < VLAN_VID_MASK; vid++) {
		bool changed = false;
		if (br_vlan_bridge_add(br, vid, VLINFO_BRENTRY, &changed, nullptr))
			abort();
		for (auto *pd : f.ports)
			if (br_vlan_port_add(br_port_get_rtnl(pd), vid, 0, &changed, nullptr))
				abort();
	}
	rtnl_unlock();
	kbrnl_destroy(f);
}
