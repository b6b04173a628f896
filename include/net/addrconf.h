/*
 * IPv6 device addresses and groups as other subsystems use them
 * (net/ipv6/addrconf.cpp, net/ipv6/mcast.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/in6.h>

struct net_device;
struct net_namespace;

/* The source address for daddr on dev: 0, or an error when none is usable. */
int ipv6_dev_get_saddr(struct net_namespace *net, const struct net_device *dev, const struct in6_addr *daddr,
		       unsigned int prefs, struct in6_addr *saddr);
/* Joins or leaves a group on the device: 0 or an error. */
int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr);
int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr);
