/*
 * IPv6 services lent to netfilter and the bridge (net/ipv6/netfilter.cpp):
 * routing a locally sent packet again after a hook changed it, re-routing
 * one given back by a queue handler, and fragmenting a bridged packet.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/etherdevice.h>

struct net_namespace;
struct sock;
struct sk_buff;
struct nf_queue_entry;

/* What the bridge keeps of a frame's link layer while its IPv6 packet is fragmented. */
struct nf_bridge_frag_data {
	char mac[ETH_HDR_LEN];
	bool vlan_present;
	u16 vlan_tci;
	__be16 vlan_proto;
	unsigned int encap_size;
};

/* Routes a locally generated packet again from its current header: 0 or a negative error. */
int ip6_route_me_harder(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
/* A packet given back by a queue handler: routed again when queued at local-out with changed inputs. */
int ipv6_nf_reroute(struct sk_buff *skb, const struct nf_queue_entry *entry);

typedef int (*br_ip6_frag_output_t)(struct net_namespace *net, struct sock *sk, const struct nf_bridge_frag_data *data,
				    struct sk_buff *skb);
/*
 * Fragments a packet leaving a bridge port to the size in its bridge
 * control block, each fragment to output: 0 (the packet is consumed or
 * dropped) or the first error of output on the fragment-list path.
 */
int br_ip6_fragment(struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
		    const struct nf_bridge_frag_data *data, br_ip6_frag_output_t output);
