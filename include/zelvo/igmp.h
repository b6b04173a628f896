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
struct notifier_block;
struct pernet_operations;

void ip_mc_init_dev(struct in_device *in_dev);
void ip_mc_up(struct in_device *in_dev);
void ip_mc_down(struct in_device *in_dev);
void ip_mc_destroy_dev(struct in_device *in_dev);
void ip_mc_unmap(struct in_device *in_dev);
void ip_mc_remap(struct in_device *in_dev);
/* Joins (or leaves) the group of a multicast address through the namespace's auto-join socket. */
int ip_mc_autojoin_config(struct net_namespace *net, bool join, const struct in_ifaddr *ifa);

/* Per-namespace set-up and device events, registered by the IP layer's start-up. */
int igmp_pernet_init(struct net_namespace *net);
void igmp_pernet_exit(struct net_namespace *net);
int igmp_dev_event(struct notifier_block *nb, unsigned long event, void *ptr);
extern struct pernet_operations igmp_net_ops;
extern struct notifier_block igmp_notifier;
