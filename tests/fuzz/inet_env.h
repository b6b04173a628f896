/*
 * The IPv4 socket family for fuzz targets: the routing core, the family
 * and UDP, with lo up and 127.0.0.1 in the local table. Include after
 * fuzz.h.
 */
#pragma once

#include "support/krtnl.h"
#include "support/ksockfamily.h"
#include <net/arp.h>
#include <net/in_device.h>
#include <net/inet_sock.h>
#include <net/ip_fib.h>
#include <net/fib_rules.h>
#include <net/fib_notifier.h>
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
	// The FIB's notifier and rule registries start before the FIB, as in the image.
	if (net_sysctl_init() || fib_notifier_init() || fib_rules_init())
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
	struct fib_table *local = fib_new_table(&init_net, RT_TABLE_LOCAL);
	struct fib_config cfg = {};
	cfg.fc_dst = htonl(0x7f000001);
	cfg.fc_dst_len = 32;
	cfg.fc_table = RT_TABLE_LOCAL;
	cfg.fc_type = RTN_LOCAL;
	cfg.fc_scope = RT_SCOPE_HOST;
	cfg.fc_protocol = RTPROT_STATIC;
	cfg.fc_nlflags = NLM_F_CREATE;
	cfg.fc_oif = init_net.loopback->ifindex;
	cfg.fc_nlinfo.nl_net = &init_net;
	struct netlink_ext_ack ack = {};
	if (!local || fib_table_insert(&init_net, local, &cfg, &ack))
		abort();
	rtnl_unlock();
	rcu_test_end_grace_period();
}
