/*
 * IPv6 multicast routing's fuzz targets share one fixed daemon: IPv6 set
 * up whole, table 254 with interface 0 on lo and interface 1 as the
 * register interface (both static, added by a capable raw ICMPv6 socket
 * that is not the daemon's), the daemon's raw ICMPv6 socket attached, and
 * a routing-netlink socket of the test's own. ip6mr_restore() puts that
 * state back after each input.
 */
#pragma once

#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include "support/ksockfamily.h"
#include "support/knetlink.h"

#include <zelvo/mroute6.h>
#include <net/ipv6.h>
#include <net/ipv6_family.h>
#include <net/ipv6_sock.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/net_sysctl.h>
#include <net/net_namespace.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/ukptr.h>
#include <arch/uaccess.h>
#include <net/udp.h>
#include "support/ktcp.h"

namespace ip6mrf {

inline struct socket *ctl, *admin, *user;
inline struct net_device *reg_dev;

inline struct socket *raw6()
{
	struct socket *s = nullptr;
	if (__sock_create(&init_net, AF_INET6, SOCK_RAW, 58, &s, 1))
		abort();
	return s;
}

inline int opt(struct socket *s, int name, const void *val, unsigned int len)
{
	return ip6_mroute_setsockopt(s->sk, name, ukptr_kernel((void *)val), len);
}

inline struct mr_table *table(u32 id = IP6MR_TABLE_DEFAULT) { return ip6mr_find_table(&init_net, id); }

inline void ip6mr_restore()
{
	rtnl_lock();
	for (u32 id : {(u32)IP6MR_TABLE_DEFAULT, 5u}) {
		struct mr_table *mrt = table(id);
		if (!mrt)
			continue;
		ip6mr_flush(mrt, IP6_MR_FLUSH_ROUTES | IP6_MR_FLUSH_STATIC_ROUTES | IP6_MR_FLUSH_IFS);
		mrt->do_assert = mrt->do_pim = mrt->do_wrvifwhole = false;
	}
	bool attached = rcu_access_pointer(table()->ctl_sk) == ctl->sk;
	rtnl_unlock();
	((struct raw6_socket *)ctl->sk)->ip6mr_table = 0;
	((struct raw6_socket *)admin->sk)->ip6mr_table = 0;
	int one = 1;
	if (!attached && opt(ctl, IP6_MR_OPT_INIT, &one, 4))
		abort();
	skb_queue_purge(&ctl->sk->sk_receive_queue);
	while (nl_recv(user).ret > 0) {
	}
}

inline void ip6mr_fuzz_boot()
{
	ktest_proc_boot();
	krtnl_boot();
	ksockfs_boot();
	host_user_reset();
	// IPv4's TCP and UDP start first on a booted system: IPv6 shares their tables.
	ktcp_boot();
	udp_init();
	udplite4_register();
	if (net_sysctl_init() || fib_notifier_init() || blackhole_netdev_init() || fib_rules_init() || inet6_init())
		abort();
	ctl = raw6();
	admin = raw6();
	user = nl_open(0);
	if (!user || nl_bind(user, 0, 0))
		abort();
	int one = 1;
	if (opt(ctl, IP6_MR_OPT_INIT, &one, 4))
		abort();
	struct ip6_mr_if_request lo = {}, reg = {};
	lo.slot = 0;
	lo.threshold = 1;
	lo.ifindex = (u16)init_net.loopback->ifindex;
	reg.slot = 1;
	reg.flags = IP6_MR_IF_REGISTER;
	reg.threshold = 1;
	if (opt(admin, IP6_MR_OPT_ADD_IF, &lo, sizeof(lo)) || opt(admin, IP6_MR_OPT_ADD_IF, &reg, sizeof(reg)))
		abort();
	reg_dev = rcu_access_pointer(table()->vifs[1].dev);
	rtnl_lock();
	if (IS_ERR_OR_NULL(ip6mr_create_table(&init_net, 5)))
		abort();
	rtnl_unlock();
	rcu_test_end_grace_period();
}

} // namespace ip6mrf
