/*
 * The IPv4 forwarding information base (net/ipv4/fib_frontend.cpp). So
 * far the answers an empty local table gives: no address is one of ours.
 */
#pragma once

#include <zelvo/types.h>

struct net_namespace;
struct sk_buff;

/* The route type of an address: broadcast, multicast, else what the local table says (ROUTE_TYPE_*). */
unsigned int inet_addr_type(struct net_namespace *net, __be32 addr);
/* The local address a received packet was sent to. */
__be32 fib_compute_spec_dst(struct sk_buff *skb);

struct in_ifaddr;
/* The local, broadcast and prefix routes of an address: added, removed (ifa being deleted, or none), re-prioritised. */
void fib_add_ifaddr(struct in_ifaddr *ifa);
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim);
void fib_modify_prefix_metric(struct in_ifaddr *ifa, u32 new_metric);
