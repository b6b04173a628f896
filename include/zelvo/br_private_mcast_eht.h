// Host tracking records of a port group: which host asked for which
// source. Only ports with fast leave keep them; forwarding never reads them.
#pragma once

#include <zelvo/br_private.h>
#include <zelvo/rbtree.h>

/* An IPv4 address in the first 4 bytes and zeros, or an IPv6 address; compared byte-wise. */
union net_bridge_eht_addr {
	__be32 ip4;
	struct in6_addr ip6;
};
static_assert(sizeof(union net_bridge_eht_addr) == 16);



/* Sources one host is tracked for at most, the all-sources entry not counted. */
#define PG_SRC_EHT_LIMIT 32

struct net_bridge_group_eht_host {
	struct rb_node rb_node;
	union net_bridge_eht_addr h_addr;
	struct hlist_head set_entries;
	unsigned int num_entries;
	unsigned char filter_mode;
	struct net_bridge_port_group *pg;
};

struct net_bridge_group_eht_set;

struct net_bridge_group_eht_set_entry {
	struct rb_node rb_node;
	struct hlist_node host_list;
	union net_bridge_eht_addr h_addr;
	struct timer_list timer;
	struct net_bridge *br;
	struct net_bridge_group_eht_set *eht_set;
	struct net_bridge_group_eht_host *h_parent;
	struct net_bridge_mcast_gc mcast_gc;
};

struct net_bridge_group_eht_set {
	struct rb_node rb_node;
	union net_bridge_eht_addr src_addr;
	struct rb_root entry_tree;
	struct timer_list timer;
	struct net_bridge_port_group *pg;
	struct net_bridge *br;
	struct net_bridge_mcast_gc mcast_gc;
};

struct net_bridge_group_eht_host *br_multicast_eht_host_lookup(struct net_bridge_port_group *pg,
								 const union net_bridge_eht_addr *h_addr);
struct net_bridge_group_eht_set *br_multicast_eht_set_lookup(struct net_bridge_port_group *pg,
							       const union net_bridge_eht_addr *src_addr);
