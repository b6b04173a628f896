/*
 * The socket-buffer benchmarks' start: the memory core over 64 MiB, the
 * socket-buffer caches and the device core's packet-path state, once per
 * program.
 */
#pragma once

#include "bench_memory.h"
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>

static inline void bench_boot_skb(void)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	bench_boot_memory(64UL << 20);
	skb_init();
	netdev_core_init();
}

// The benchmarks' one device, "bench0", named but not registered.
static inline struct net_device *bench_netdev(void (*setup)(struct net_device *))
{
	bench_boot_skb();
	struct net_device *dev = alloc_netdev(0, "bench0", NAME_USER, setup);
	if (!dev)
		__builtin_abort();
	return dev;
}
