/*
 * Re-routing for netfilter: a packet whose routing inputs a hook or a
 * queue handler changed gets a new route (net/netfilter/nf_route.cpp,
 * net/ipv4/nf_reroute.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/skbuff.h>

struct net_namespace;
struct sock;
struct nf_queue_entry;

/* What the IPv6 code lends netfilter; null until it sets it. */
struct nf_ipv6_ops {
	int (*reroute)(struct sk_buff *skb, const struct nf_queue_entry *entry);
};
extern const struct nf_ipv6_ops *nf_ipv6_ops;

/* Gives a locally sent IPv4 packet the route its current header asks for: 0 or an error. */
int ip_route_me_harder(struct net_namespace *net, struct sock *sk, struct sk_buff *skb, unsigned int addr_type);
