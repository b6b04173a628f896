/*
 * The forwarding information base's part of a namespace's IPv4 state:
 * its tables and the settings that route lookups read.
 */
#pragma once

#include <zelvo/types.h>

struct hlist_head;
struct fib_table;
struct sock;
struct fib_rules_ops;
struct fib_notifier_ops;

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
	/* Policy rules and FIB notifiers. */
	struct fib_rules_ops *rules_ops;
	/* Rules that select on the IP protocol or ports: the reverse-path check dissects then. */
	int fib_rules_require_fldissect;
	struct fib_notifier_ops *notifier_ops;
	/* Grows with every route change announced to the FIB notifiers. */
	unsigned int fib_seq;
	/* 0: offload flags stored silently; 1: every change announced; 2: only offload failures. */
	u8 sysctl_fib_notify_on_flag_change;
};

/* ---- IPv4 sockets' part of a namespace: bind, ports, UDP ---- */

#include <zelvo/seqlock.h>
#include <zelvo/uidgid.h>

struct udp_table;
struct ctl_table_header;

struct netns_inet {
	/* "ip_local_port_range": low, high; written under the lock, read under its sequence. */
	seqlock_t ip_local_ports_lock;
	int ip_local_ports_range[2];
	bool ip_local_ports_warned;
	/* "ip_unprivileged_port_start". */
	int sysctl_ip_prot_sock;
	/* "ping_group_range": the groups allowed ping sockets, under their sequence lock. */
	seqlock_t ping_group_range_lock;
	kgid_t ping_group_range[2];
	/* One bit per port the ephemeral search skips ("ip_local_reserved_ports"). */
	unsigned long *sysctl_local_reserved_ports;
	u8 sysctl_ip_default_ttl;
	u8 sysctl_ip_nonlocal_bind;
	u8 sysctl_ip_no_pmtu_disc;
	u8 sysctl_ip_dynaddr;
	u8 sysctl_ip_early_demux;
	u8 sysctl_udp_early_demux;
	u8 sysctl_tcp_early_demux;
	u8 sysctl_ip_fwd_update_priority;
	u8 sysctl_ip_fwd_use_pmtu;
	u8 sysctl_ip_autobind_reuse;
	u8 sysctl_fwmark_reflect;
	u8 sysctl_raw_l3mdev_accept;
	u8 sysctl_udp_l3mdev_accept;
	u8 sysctl_tcp_l3mdev_accept;
	u8 sysctl_fib_notify_on_flag_change;
	u8 sysctl_igmp_llm_reports;
	int sysctl_igmp_max_memberships;
	int sysctl_igmp_max_msf;
	int sysctl_igmp_qrv;
	/* The namespace's UDP table: the global one or its own. */
	struct udp_table *udp_table;
	unsigned int sysctl_udp_child_hash_entries;
	int sysctl_udp_rmem_min;
	int sysctl_udp_wmem_min;
	struct ctl_table_header *ipv4_hdr;
	/* ICMP: what is answered, and how often errors may leave (set by icmp_sk_init). */
	u8 sysctl_icmp_echo_ignore_all;
	u8 sysctl_icmp_echo_enable_probe;
	u8 sysctl_icmp_echo_ignore_broadcasts;
	u8 sysctl_icmp_ignore_bogus_error_responses;
	u8 sysctl_icmp_errors_use_inbound_ifaddr;
	int sysctl_icmp_ratelimit;
	int sysctl_icmp_ratemask;
};

struct ip_ra_chain;

/* The namespace's router-alert sockets. */
struct netns_ip_road {
	/* Written under ra_mutex, read under RCU. */
	struct ip_ra_chain *ra_chain;
};
