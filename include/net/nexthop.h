/*
 * Nexthop objects: next hops configured on their own and shared by
 * routes by id (net/ipv4/nexthop.cpp). So far the least form the IPv4
 * routes need: the object record, its single or group member, lookup by
 * id among the objects registered in a namespace, path choice and the
 * scope check of a route that points at one.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <net/ip_fib.h>

struct nexthop_group;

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
	};
};

struct nexthop {
	struct rb_node rb_node;
	struct list_head fi_list;
	struct list_head f6i_list;
	struct list_head fdb_list;
	struct list_head grp_list;
	struct net_namespace *net;
	u32 id;
	u8 protocol;
	u8 nh_flags;
	bool is_group;
	refcount_t refcnt;
	struct callback_head rcu;
	union {
		struct nexthop_info *nh_info;
		struct nexthop_group *nh_grp;
	};
};

struct nh_grp_entry {
	struct nexthop *nh;
	u8 weight;
	atomic_t upper_bound;
	struct list_head nh_list;
	struct nexthop *nh_parent;
};

struct nexthop_group {
	struct nexthop_group *spare;
	u16 num_nh;
	bool is_multipath;
	bool hash_threshold;
	bool resilient;
	bool fdb_nh;
	bool has_v4;
	struct nh_grp_entry nh_entries[];
};

/* The object with that id in the namespace, or null. */
struct nexthop *nexthop_find_by_id(struct net_namespace *net, u32 id);
/* Makes an object findable by its id (the objects' configuration interface calls it). */
int nexthop_register(struct net_namespace *net, struct nexthop *nh);
void nexthop_unregister(struct nexthop *nh);
/* The single nexthop that a flow of that hash takes. */
struct nexthop *nexthop_select_path(struct nexthop *nh, int hash);
/* 0 when a route of that scope may point at the object, else -EINVAL with a message. */
int nexthop_check_ipv4_route(struct nexthop *nh, u8 scope, struct netlink_ext_ack *extack);

static inline bool nexthop_get(struct nexthop *nh) { return refcount_inc_not_zero(&nh->refcnt); }
void nexthop_put(struct nexthop *nh);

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
