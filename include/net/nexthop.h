/*
 * Nexthop objects: next hops configured on their own, named by an id and
 * shared by routes (net/ipv4/nexthop.cpp). An object is a single nexthop
 * (gateway and/or device, a blackhole, or an FDB nexthop for the bridge) or
 * a weighted group of singles, hash-threshold or resilient (a fixed table
 * of buckets, each owned by one member). Drivers follow objects and
 * buckets through the namespace's notifier chain.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/refcount.h>
#include <zelvo/atomic.h>
#include <zelvo/workqueue.h>
#include <uapi/in6.h>
#include <uapi/nexthop.h>
#include <net/ip_fib.h>
#include <net/ip6_fib.h>

struct nexthop_group;
struct nexthop_group_entry;
struct notifier_block;

/* A single nexthop. */
struct nexthop_info {
	struct hlist_node dev_hash;
	struct nexthop *nh_parent;
	u8 family;
	bool reject_nh;
	bool fdb_nh;
	union {
		struct fib_nh_common fib_nhc;
		struct fib_nh fib_nh;
		struct fib6_nh fib6_nh;
	};
};

struct nexthop {
	struct rb_node rb_node;
	/* Users: IPv4 attribute blocks, IPv6 routes, bridge forwarding entries. */
	struct list_head fi_list;
	struct list_head f6i_list;
	struct list_head fdb_list;
	/* The group entries through which groups hold this object. */
	struct list_head grp_list;
	struct net_namespace *net;
	u32 id;
	u8 protocol;
	u8 nh_flags;
	bool is_group;
	refcount_t refcnt;
	struct callback_head rcu;
	/* Published with release semantics; is_group says which. */
	union {
		struct nexthop_info *nh_info;
		struct nexthop_group *nh_grp;
	};
};

/* One member of a group. */
struct nexthop_group_entry {
	struct nexthop *nh;
	u8 weight;
	union {
		/* Hash-threshold: the largest hash this member takes. */
		atomic_t upper_bound;
		/* Resilient: the link on the under-weight list and the bucket counts. */
		struct {
			struct list_head uw_link;
			u16 count_buckets;
			u16 wants_buckets;
		} res;
	};
	struct list_head nh_list;
	struct nexthop *nh_parent;
};

/* One bucket of a resilient group. */
struct nexthop_res_bucket {
	struct nexthop_group_entry *nh_entry;
	atomic_long_t used_time;
	unsigned long migrated_time;
	bool occupied;
	u8 nh_flags;
};

/* The buckets of a resilient group, shared by its member list and spare. */
struct nexthop_res_table {
	struct net_namespace *net;
	u32 nhg_id;
	struct delayed_work upkeep_dw;
	struct list_head uw_entries;
	unsigned long unbalanced_since;
	u32 idle_timer;
	u32 unbalanced_timer;
	u16 num_nh_buckets;
	struct nexthop_res_bucket nh_buckets[];
};

/* Resilient defaults, in ticks. */
#define NEXTHOP_RES_DEFAULT_IDLE_TIMER (120 * HZ)
#define NEXTHOP_RES_DEFAULT_UNBALANCED_TIMER 0
/* The upkeep never comes back sooner than this. */
#define NEXTHOP_RES_UPKEEP_MIN_DELAY (HZ / 2)

struct nexthop_group {
	/* Same capacity, allocated with this one: member removal builds the new list there. */
	struct nexthop_group *spare;
	u16 num_nh;
	bool is_multipath;
	bool hash_threshold;
	bool resilient;
	bool fdb_nh;
	bool has_v4;
	struct nexthop_res_table *res_table;
	struct nexthop_group_entry nh_entries[];
};

/* ---- The notifier chain ---- */

enum nexthop_event_type {
	NEXTHOP_EV_DELETE = 0,
	/* Also creation. */
	NEXTHOP_EV_REPLACE = 1,
	NEXTHOP_EV_RES_TABLE_PRE_REPLACE = 2,
	NEXTHOP_EV_BUCKET_REPLACE = 3,
};

enum nexthop_desc_kind {
	NEXTHOP_DESC_SINGLE = 0,
	NEXTHOP_DESC_GROUP = 1,
	NEXTHOP_DESC_RES_TABLE = 2,
	NEXTHOP_DESC_BUCKET = 3,
};

struct nexthop_single_desc {
	struct net_device *dev;
	u8 gw_family;
	union {
		__be32 ipv4;
		struct in6_addr ipv6;
	};
	u8 is_reject : 1;
	u8 is_fdb : 1;
	u8 has_encap : 1;
};

struct nexthop_member_desc {
	u32 id;
	u8 weight;
	struct nexthop_single_desc nh;
};

struct nexthop_group_desc {
	u16 num_nh;
	u8 is_fdb;
	struct nexthop_member_desc nh_entries[];
};

struct nexthop_table_desc {
	u16 num_nh_buckets;
	struct nexthop_single_desc nhs[];
};

struct nexthop_bucket_desc {
	u16 bucket_index;
	u32 idle_timer_ms;
	bool force;
	struct nexthop_single_desc old_nh;
	struct nexthop_single_desc new_nh;
};

/* What a listener receives; built for one call and freed after it. */
struct nexthop_notifier_info {
	struct net_namespace *net;
	struct netlink_ext_ack *extack;
	u32 id;
	enum nexthop_desc_kind type;
	union {
		struct nexthop_single_desc *nh;
		struct nexthop_group_desc *nh_grp;
		struct nexthop_table_desc *nh_res_table;
		struct nexthop_bucket_desc *nh_res_bucket;
	};
};

/* ---- For the route code and drivers (RCU readers unless said) ---- */

/* The object with that id in the namespace, or null. */
struct nexthop *nexthop_find_by_id(struct net_namespace *net, u32 id);
/* Links a built object into the namespace's id tree: 0 or -EEXIST. Under RTNL. */
int nexthop_register(struct net_namespace *net, struct nexthop *nh);
void nexthop_unregister(struct nexthop *nh);
/* The single nexthop that a flow of that (31-bit) hash takes, or null. */
struct nexthop *nexthop_select_path(struct nexthop *nh, int hash);
/* 0 when a route of that scope may point at the object, else -EINVAL with a message. */
int nexthop_check_ipv4_route(struct nexthop *nh, u8 scope, struct netlink_ext_ack *extack);
/* 0 when an IPv6 route with that source address (or none) may use the object, else -EINVAL. */
int fib6_check_nexthop(struct nexthop *nh, const struct in6_addr *route_src, struct netlink_ext_ack *extack);
/* Calls cb with the IPv6 nexthop of the single or of each member; the first non-zero result. */
int nexthop_for_each_fib6_nh(struct nexthop *nh, int (*cb)(struct fib6_nh *nh, void *arg), void *arg);
void nexthop_set_hw_flags(struct net_namespace *net, u32 id, bool offload, bool trap);
void nexthop_bucket_set_hw_flags(struct net_namespace *net, u32 id, u16 bucket_index, bool offload, bool trap);
/* Bit i of word i / 32 marks bucket i as used now. */
void nexthop_res_grp_activity_update(struct net_namespace *net, u32 id, u16 num_buckets, const unsigned long *activity);
/* Under RTNL: replays every object to nb, then adds it. */
int register_nexthop_notifier(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack);
int unregister_nexthop_notifier(struct net_namespace *net, struct notifier_block *nb);
void nexthop_free_rcu(struct callback_head *head);

static inline bool nexthop_get(struct nexthop *nh) { return refcount_inc_not_zero(&nh->refcnt); }
void nexthop_put(struct nexthop *nh);

/* ---- Routing netlink (under RTNL) ---- */

int nexthop_new_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int nexthop_delete_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int nexthop_get_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int nexthop_dump(struct sk_buff *skb, struct netlink_callback *cb);
int nexthop_get_bucket(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int nexthop_dump_buckets(struct sk_buff *skb, struct netlink_callback *cb);
int nexthop_fill(struct sk_buff *skb, struct nexthop *nh, int event, u32 portid, u32 seq, unsigned int nlflags);

/* Start-up: namespace state, the device listener and the message handlers. */
int nexthop_subsys_start(void);

/* ---- Inline readers ---- */

static inline bool nexthop_is_multipath(const struct nexthop *nh)
{
	return nh->is_group && nh->nh_grp->is_multipath;
}

static inline unsigned int nexthop_num_path(const struct nexthop *nh)
{
	return nh->is_group ? nh->nh_grp->num_nh : 1;
}

/* A single blackhole, or a group of at most one member that is one. */
static inline bool nexthop_is_blackhole(const struct nexthop *nh)
{
	if (nh->is_group) {
		if (nh->nh_grp->num_nh > 1)
			return false;
		nh = nh->nh_grp->nh_entries[0].nh;
	}
	return nh->nh_info->reject_nh;
}

/* The shared part of the nexthop of a single object. */
static inline struct fib_nh_common *nexthop_fib_nhc(struct nexthop *nh, int nhsel)
{
	if (nh->is_group)
		nh = nh->nh_grp->nh_entries[nhsel].nh;
	return &nh->nh_info->fib_nhc;
}
