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
	/* The namespace's IPv6 packet counters, named as the IPv4 ones. */
	u64 ip6_mib[(int)ip_mib::Count];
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
	/* Extension-header limits "max_hbh_opts_number", "max_hbh_length", "max_dst_opts_number", "max_dst_opts_length". */
	int max_hbh_opts_cnt;
	int max_hbh_opts_len;
	int max_dst_opts_cnt;
	int max_dst_opts_len;
	/* Set once the four limits hold their values (the compiled ones are filled in on first use). */
	u8 exthdr_limits_set;
	/* ---- Reassembly (net/ipv6/reassembly.cpp) ---- */
	struct fqdir *fqdir;
	struct ctl_table_header *frags_hdr;
	/* ---- Policy rules (net/ipv6/fib6_rules.cpp) ---- */
	struct fib_rules_ops *fib6_rules_ops;
};
