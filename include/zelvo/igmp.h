/*
 * IGMP's device operations (net/ipv4/igmp.cpp), called by the IPv4
 * device code under RTNL. Least forms until multicast groups are built:
 * a device has no groups, so there is nothing to start, stop or remap.
 */
#pragma once

#include <zelvo/types.h>

struct in_device;
struct in_ifaddr;
struct net_namespace;

void ip_mc_init_dev(struct in_device *in_dev);
void ip_mc_up(struct in_device *in_dev);
void ip_mc_down(struct in_device *in_dev);
void ip_mc_destroy_dev(struct in_device *in_dev);
void ip_mc_unmap(struct in_device *in_dev);
void ip_mc_remap(struct in_device *in_dev);
/* Joins (or leaves) the group of a multicast address through the namespace's auto-join socket. */
int ip_mc_autojoin_config(struct net_namespace *net, bool join, const struct in_ifaddr *ifa);
