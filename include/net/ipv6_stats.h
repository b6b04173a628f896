/*
 * Counting IPv6 packets: each counter is increased on the IPv6 record of
 * the device concerned, when it has one with statistics, and on the
 * namespace. The layouts are in net/snmp.h.
 */
#pragma once

#include <net/snmp.h>
#include <net/if_inet6.h>
#include <net/net_namespace.h>

static inline struct ipstats6_mib *ip6_dev_stats(const struct inet6_dev *idev)
{
	return idev ? (struct ipstats6_mib *)idev->stats.ipv6 : nullptr;
}

static inline void ip6_stats_add(struct net_namespace *net, const struct inet6_dev *idev, ipv6_mib f, unsigned long n)
{
	struct ipstats6_mib *d = ip6_dev_stats(idev);

	if (d)
		snmp_add(&d->mibs[(int)f], n);
	snmp_add(&net->ipv6.mib6.ip6.mibs[(int)f], n);
}
static inline void ip6_stats_inc(struct net_namespace *net, const struct inet6_dev *idev, ipv6_mib f)
{
	ip6_stats_add(net, idev, f, 1);
}
static inline u64 ip6_stats_read(struct net_namespace *net, ipv6_mib f)
{
	return snmp_read(&net->ipv6.mib6.ip6.mibs[(int)f]);
}

/* A namespace IPv6 counter as /proc/net/snmp6 shows it (net/ipv6/proc.cpp). */
u64 snmp6_ip6_read(struct net_namespace *net, ipv6_mib f);

/* /proc/net/dev_snmp6/<device> (net/ipv6/proc.cpp). */
int snmp6_register_dev(struct inet6_dev *idev);
int snmp6_unregister_dev(struct inet6_dev *idev);
