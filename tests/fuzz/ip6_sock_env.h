/*
 * IPv6 started once for the socket-level fuzz targets, with a test device
 * and raw IPv6 sockets made on demand. Include after the system headers.
 */
#pragma once

// The test support headers bring C++ library headers, which must come before the kernel's.
#include <gtest/gtest.h>
#include "fuzz.h"
#include "support/krtnl.h"
#include "support/ksockfamily.h"

#include <net/ipv6.h>
#include <net/ipv6_family.h>
#include <net/ipv6_sock.h>
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <net/mld.h>
#include <zelvo/workqueue.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/inetpeer.h>
#include <net/net_sysctl.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <arch/uaccess.h>
#include <net/udp.h>
#include "support/ktcp.h"

namespace ip6fuzz {

inline struct net_device *dev_test;

inline void boot()
{
	ktest_proc_boot();
	krtnl_boot();
	ksockfs_boot();
	host_user_reset();
	if (net_sysctl_init() || fib_notifier_init() || blackhole_netdev_init() || fib_rules_init())
		abort();
	inet_peer_setup();
	// IPv4's TCP and UDP start first on a booted system: IPv6 shares their tables.
	ktcp_boot();
	udp_init();
	udplite4_register();
	if (inet6_init())
		abort();
	dev_test = krtnl_dev_create("f6s");
	fuzz_check(dev_test, "device");
	rtnl_lock();
	fuzz_check(dev_open(dev_test, nullptr) == 0, "open");
	netif_carrier_on(dev_test);
	rtnl_unlock();
}

/*
 * A second passes: the reports of the groups sockets left go out, and the
 * records a device keeps of left groups until then with them (with the
 * clock standing still they would pile up, one for each group ever left).
 * What is kept then is checked to be a handful at most.
 */
inline void settle_groups()
{
	ktest_tick(HZ);
	flush_workqueue(mld_wq ? mld_wq : system_wq);
	for (struct net_device *dev : {dev_test, init_net.loopback}) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		int left = 0;
		for (struct ifmcaddr6 *m = idev ? idev->mc_tomb : nullptr; m; m = m->next)
			left++;
		fuzz_check(left <= 16, "%s keeps %d records of left groups", dev->name, left);
	}
}

/* A raw IPv6 socket of the given protocol, made by the kernel. */
inline struct socket *raw_socket(int protocol)
{
	struct socket *s = nullptr;
	fuzz_check(__sock_create(&init_net, AF_INET6, SOCK_RAW, protocol, &s, 1) == 0, "socket");
	return s;
}

} // namespace ip6fuzz
