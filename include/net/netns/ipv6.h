/*
 * IPv6's part of a namespace: the routing tables with their statistics,
 * walkers and gc timer, the special FIB entry that stands for no route,
 * and the route settings the tree code reads.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/atomic.h>
#include <zelvo/timer.h>
#include <zelvo/spinlock_types.h>
#include <net/snmp.h>

struct fib6_info;
struct fib6_table;
struct rt6_statistics;
struct fib_notifier_ops;
struct hlist_head;
struct rt6_info;
struct inet_peer_base;
struct ipv6_devconf;
struct dst_ops;
struct ctl_table;
struct ctl_table_header;
struct fqdir;
struct fib_rules_ops;
struct proc_dir_entry;

struct net_ipv6_state {
	/* The leaf of every empty tree and the no-route result; built by the route code's set-up. */
	struct fib6_info *fib6_null_entry;
	struct rt6_statistics *rt6_stats;
	/* FIB6_TABLE_HASHSZ heads; table id lives in bucket id & 0xff. */
	struct hlist_head *fib6_table_hash;
	struct fib6_table *fib6_main_table;
	struct fib6_table *fib6_local_table;
	/* Walkers that may be suspended; the tree code moves them on changes. */
	struct list_head walkers;
	rwlock_t walker_lock;
	struct timer_list fib6_gc_timer;
	/* Serial-number source: 1..INT_MAX, never 0. */
	atomic_t fib6_sernum;
	/* Routes with a source prefix, in all tables. */
	int fib6_routes_require_src;
	u32 fib_multipath_hash_fields;
	/* Route settings the tree and gc read (jiffies). */
	int gc_interval;
	unsigned long last_gc;
	struct fib_notifier_ops *fib6_notify_ops;
	/* ---- Route entries (net/ipv6/route.cpp) ---- */
	/* The namespace's copy of the entries' operations, with its own entry count. */
	struct dst_ops *ip6_route_entry_ops;
	struct rt6_info *ip6_entry_noroute;
	struct rt6_info *ip6_entry_prohibit;
	struct rt6_info *ip6_entry_policy_failed;
	struct rt6_info *ip6_entry_blackhole;
	struct inet_peer_base *peers;
	/* Advanced when every cached route must be revalidated. */
	atomic_t route_generation;
	/* Route setting "min_adv_mss". */
	int ip6_rt_min_advmss;
	bool ip6_custom_rules_present;
	int ip6_rules_need_dissect;
	u8 fib_multipath_hash_policy;
	/* The "all" settings; null until the address code brings them (a host then). */
	struct ipv6_devconf *devconf_all;
	/* ---- end of route entries ---- */
	/* ---- Route settings under net/ipv6/route (jiffies where a time) ---- */
	int ip6_rt_max_size;
	int ip6_rt_flush_value;
	int ip6_rt_gc_min_interval;
	int ip6_rt_gc_timeout;
	int ip6_rt_gc_elasticity;
	int ip6_rt_mtu_expires;
	u8 skip_notify_on_dev_down;
	/* Whether offload-flag changes of routes are announced (1), or only failures (2). */
	u8 fib_notify_on_flag_change;
	/* The collection pace of allocation-triggered gc. */
	atomic_t ip6_rt_gc_pace;
	struct ctl_table *route_settings;
	/* ---- end of route settings ---- */
	/* ---- Reassembly (net/ipv6/reassembly.cpp) ---- */
	struct fqdir *fqdir;
	struct ctl_table_header *frags_hdr;
	/* ---- Policy rules (net/ipv6/fib6_rules.cpp) ---- */
	struct fib_rules_ops *fib6_rules_ops;
	/* ---- IPv6 statistics and the net/ipv6 settings (net/ipv6/af_inet6.cpp, sysctl_net_ipv6.cpp) ---- */
	/* The IPv6, ICMPv6 and UDP-over-IPv6 counters by their own indexes. */
	struct netns_mib6 mib6;
	/* The directory of the per-device statistics files; null when it could not be made. */
	struct proc_dir_entry *proc_dev_snmp6;
	struct ipv6_ns_settings {
		u8 bindv6only;
		u8 anycast_src_echo_reply;
		u8 flowlabel_consistency;
		u8 auto_flowlabels;
		u8 fwmark_reflect;
		u8 flowlabel_state_ranges;
		u8 ip_nonlocal_bind;
		int idgen_retries;
		/* Jiffies. */
		int idgen_delay;
		int flowlabel_reflect;
		int max_dst_opts_cnt;
		int max_hbh_opts_cnt;
		int max_dst_opts_len;
		int max_hbh_opts_len;
		int seg6_flowlabel;
		u32 ioam6_id;
		u64 ioam6_id_wide;
		/* net/ipv6/icmp: the rate limit in jiffies and which types it applies to. */
		int icmpv6_time;
		u8 icmpv6_echo_ignore_all;
		u8 icmpv6_echo_ignore_multicast;
		u8 icmpv6_echo_ignore_anycast;
		u8 icmpv6_error_anycast_as_unicast;
		unsigned long icmpv6_ratemask[256 / (8 * sizeof(unsigned long))];
		/* What the "ratemask" entry points at: the bitmap above. */
		unsigned long *icmpv6_ratemask_ptr;
		struct ctl_table_header *hdr;
		struct ctl_table_header *route_hdr;
		struct ctl_table_header *icmp_hdr;
	} sysctl;
	/* ---- MLD (net/ipv6/mcast.cpp) ---- */
	/* Every MLD message is charged to this raw ICMPv6 socket (hop limit 1). */
	struct sock *igmp_sk;
	/* Groups of addresses added with auto-join are joined on this socket's list. */
	struct sock *mc_autojoin_sk;
};
