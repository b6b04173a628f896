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
