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
struct dst_entry;
struct flowi;

/* What the IPv6 code lends netfilter; null until it sets it. */
struct nf_ipv6_ops {
	/* The input route of a received packet: 0, or the route's error. */
	int (*route_input)(struct sk_buff *skb);
	/* Fragments to output, each fragment in turn: 0 or an error. */
	int (*fragment)(struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
			int (*output)(struct net_namespace *, struct sock *, struct sk_buff *));
	int (*reroute)(struct sk_buff *skb, const struct nf_queue_entry *entry);
};
extern const struct nf_ipv6_ops *nf_ipv6_ops;

/* Gives a locally sent IPv4 packet the route its current header asks for: 0 or an error. */
int ip_route_me_harder(struct net_namespace *net, struct sock *sk, struct sk_buff *skb, unsigned int addr_type);

/*
 * The output route of a flow of the given family, stored in *dst with a
 * reference: 0 or the lookup's error; 0 with nothing stored for families
 * without routes. strict asks that the route leave by the flow's device.
 */
int nf_route(struct net_namespace *net, struct dst_entry **dst, struct flowi *fl, bool strict, unsigned short family);
int nf_ip_route(struct net_namespace *net, struct dst_entry **dst, struct flowi *fl, bool strict);
/* IPv6's lookup for netfilter (net/ipv6). */
int __nf_ip6_route(struct net_namespace *net, struct dst_entry **dst, struct flowi *fl, bool strict);
