/*
 * The forwarding information base's part of a namespace's IPv4 state:
 * its tables and the settings that route lookups read.
 */
#pragma once

#include <zelvo/types.h>

struct hlist_head;
struct fib_table;
struct sock;

#define FIB_TABLE_HASHSZ 256

struct netns_fib {
	/* Table id t lives in bucket t & 255. */
	struct hlist_head *fib_table_hash;
	struct fib_table *fib_main;
	struct fib_table *fib_default;
	/* Rules other than the defaults exist: lookups go through them, the local table has its own trie. */
	bool fib_has_custom_rules;
	bool fib_has_custom_local_routes;
	/* Next hops with a traffic class id. */
	int fib_num_tclassid_users;
	struct sock *fibnl;
	u32 sysctl_fib_multipath_hash_fields;
	u8 sysctl_fib_multipath_use_neigh;
	u8 sysctl_fib_multipath_hash_policy;
	/* Routes through nexthop objects also list the objects' paths in messages. */
	u8 sysctl_nexthop_compat_mode;
};

struct ip_ra_chain;

/*
 * The IP packet road's switches (files under /proc/sys/net/ipv4; their
 * values at namespace creation are set by the IPv4 family) and the
 * namespace's router-alert sockets.
 */
struct netns_ip_road {
	u8 sysctl_ip_early_demux;
	u8 sysctl_tcp_early_demux;
	u8 sysctl_udp_early_demux;
	u8 sysctl_ip_fwd_use_pmtu;
	u8 sysctl_ip_fwd_update_priority;
	u8 sysctl_ip_default_ttl;
	/* Written under ra_mutex, read under RCU. */
	struct ip_ra_chain *ra_chain;
};
