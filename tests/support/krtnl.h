/*
 * Routing netlink for the tests: netlink booted with the routing socket
 * of every namespace, and plain registered devices (Ethernet-like: a
 * six-byte address, MTU 1500) to describe. Include after the system
 * headers.
 */
#pragma once

#include "support/knetlink.h"
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>

inline void krtnl_boot()
{
	static bool done;
	knetlink_boot();
	if (done)
		return;
	done = true;
	ASSERT_EQ(rtnetlink_init(), 0);
	ASSERT_TRUE(init_net.rtnl_sock);
}

inline const struct net_device_ops krtnl_dev_ops = {};

inline void krtnl_dev_setup(struct net_device *dev)
{
	dev->device_ops = &krtnl_dev_ops;
	dev->type = 1;
	dev->addr_len = 6;
	dev->mtu = 1500;
	dev->tx_queue_len = 1000;
}

/* Allocated and registered under a name or "%d" pattern; null on failure. */
inline struct net_device *krtnl_dev_create(const char *name)
{
	struct net_device *dev = alloc_netdev_mqs(0, name, NAME_USER, krtnl_dev_setup, 1, 1);
	if (dev && register_netdev(dev)) {
		free_netdev(dev);
		dev = nullptr;
	}
	return dev;
}

inline void krtnl_dev_destroy(struct net_device *dev)
{
	unregister_netdev(dev);
	free_netdev(dev);
}
