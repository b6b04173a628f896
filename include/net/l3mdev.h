/*
 * Layer-3 master devices (net/l3mdev/l3mdev.cpp): which master, and so
 * which routing table, a device or interface index belongs to, and the
 * flow adjustments that steer route and rule lookups into that table.
 * The lookups are RCU readers and take no references.
 */
#pragma once

#include <zelvo/types.h>

struct net_device;
struct net_namespace;
struct flowi_common;
struct flowi6;
struct dst_entry;
struct rule_lookup_arg;

/* The kinds of master device that register a table lookup. */
enum l3mdev_type {
	L3MDEV_TYPE_UNSPEC,
	L3MDEV_TYPE_ROUTE_DOMAIN,
	__L3MDEV_TYPE_MAX,
};

/* The master's interface index of the device that uses table_id. */
typedef int (*l3mdev_lookup_by_table_id_t)(struct net_namespace *net, u32 table_id);

/* 0, -EINVAL for an unknown type, -EBUSY when one is registered. */
int l3mdev_table_lookup_register(enum l3mdev_type type, l3mdev_lookup_by_table_id_t fn);
void l3mdev_table_lookup_unregister(enum l3mdev_type type, l3mdev_lookup_by_table_id_t fn);
/* The registered function's answer, or -EINVAL. */
int l3mdev_ifindex_lookup_by_table_id(enum l3mdev_type type, struct net_namespace *net, u32 table_id);

/* The device's own index when it is a master, its master's when it is a slave, else 0. */
int l3mdev_master_ifindex_rcu(const struct net_device *dev);
/* The first master met walking up from the device with that index, or 0. */
int l3mdev_master_upper_ifindex_by_index_rcu(struct net_namespace *net, int ifindex);
/* The table of the device's domain, or 0. */
u32 l3mdev_fib_table_rcu(const struct net_device *dev);
u32 l3mdev_fib_table_by_index(struct net_namespace *net, int ifindex);
/* The master's link-scope route for the flow, or null. */
struct dst_entry *l3mdev_link_scope_lookup(struct net_namespace *net, struct flowi6 *fl6);
/* Before a route or rule lookup: the flow's master index set, a master's output interface cleared. */
void l3mdev_update_flow(struct net_namespace *net, struct flowi_common *fl);
/* 1 with arg->table set when the flow's master index names a master with a table, else 0. */
int l3mdev_rule_match(struct net_namespace *net, struct flowi_common *fl, struct rule_lookup_arg *arg);
