/*
 * The IPv4 socket family for fuzz targets: the routing core, the family
 * and UDP, with lo up and 127.0.0.1 in the local table. Include after
 * fuzz.h.
 */
#pragma once

#include "support/krtnl.h"
#include "support/ksockfamily.h"
#include <net/arp.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/in_device.h>
#include <net/inet_sock.h>
#include <net/ip_fib.h>
#include <net/net_sysctl.h>
#include <net/route.h>
#include <net/udp.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <arch/uaccess.h>

int sysctl_ipv4_init(void);

static inline void inet_fuzz_boot()
{
	krtnl_boot();
	ksockfs_boot();
	host_user_reset();
	if (net_sysctl_init())
		abort();
	// What the FIB's namespace set-up registers with (subsystem level in the image).
	if (fib_notifier_init() || fib_rules_init())
		abort();
	arp_init();
	// The address code and the FIB start with the route layer, as in the image.
	if (ip_route_setup() || inet_family_register())
		abort();
	inet_protosw_setup();
	inet_mibs_setup();
	inet_transports_setup();
	inet_pernet_setup();
	rtnl_lock();
	if (dev_open(init_net.loopback, nullptr))
		abort();
	// lo coming up brings 127.0.0.1/8 and its local routes.
	rtnl_unlock();
	rcu_test_end_grace_period();
}
