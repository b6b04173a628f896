/*
 * Network devices, in the least form the namespace code needs so far: a
 * device's name, index, private flags, namespace, its place in the
 * namespace's device list and its upper and lower neighbours. The fields
 * keep the order of the full record, which grows in place with the device
 * core (net/core/dev.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>
#include <zelvo/rcupdate.h>

struct net_namespace;
struct sk_buff;
struct sock;
struct dst_entry;
struct flowi6;
struct net_device;

#define IFNAMSIZ 16

/* Private flags (priv_flags). */
#define PRIV_L3MDEV_MASTER (1ULL << 18)
#define PRIV_L3MDEV_SLAVE (1ULL << 21)
static_assert(PRIV_L3MDEV_MASTER == 0x40000 && PRIV_L3MDEV_SLAVE == 0x200000);

/* What a layer-3 master device (one that owns a routing table) does for its domain. */
struct l3mdev_master_ops {
	u32 (*fib_table)(const struct net_device *dev);
	struct sk_buff *(*l3_receive)(struct net_device *dev, struct sk_buff *skb, u16 proto);
	struct sk_buff *(*l3_output)(struct net_device *dev, struct sock *sk, struct sk_buff *skb, u16 proto);
	struct dst_entry *(*link_scope_lookup)(const struct net_device *dev, struct flowi6 *fl6);
};

struct net_device {
	char name[IFNAMSIZ];
	/* In the namespace's dev_list. */
	struct list_head ns_link;
	/* adjacency records of the direct upper and lower devices; a master heads the upper list. */
	struct list_head upper_adjacent;
	struct list_head lower_adjacent;
	unsigned int flags;
	u64 priv_flags;
	int ifindex;
	const struct l3mdev_master_ops *l3_master_ops;
	refcount_t refcnt;
	struct net_namespace *nd_net;
};

/* One direct neighbour of a device, in its upper or lower list. */
struct adjacency {
	struct net_device *adj_dev;
	bool is_master;
	bool ignored;
	u16 use_count;
	void *private_data;
	struct list_head adj_link;
	struct callback_head free_rcu;
};

static inline struct net_namespace *dev_net(const struct net_device *dev) { return dev->nd_net; }

static inline void netdev_ref_hold(struct net_device *dev) { refcount_inc(&dev->refcnt); }
static inline void netdev_ref_put(struct net_device *dev) { refcount_dec(&dev->refcnt); }

static inline bool netif_is_l3_master(const struct net_device *dev) { return dev->priv_flags & PRIV_L3MDEV_MASTER; }
static inline bool netif_is_l3_slave(const struct net_device *dev) { return dev->priv_flags & PRIV_L3MDEV_SLAVE; }

/* Lookups in a namespace: null when nothing matches. */
struct net_device *dev_get_by_name_rcu(struct net_namespace *net, const char *name);
/* Referenced. */
struct net_device *dev_get_by_name(struct net_namespace *net, const char *name);
struct net_device *dev_get_by_index_rcu(struct net_namespace *net, int ifindex);
/* The device's master (the head of its upper list when marked so), or null; an RCU reader. */
struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev);

/* Adds the device to its namespace's device list and removes it (RTNL held). */
void list_netdevice(struct net_device *dev);
void unlist_netdevice(struct net_device *dev);
/* Unregisters the devices queued on the list in one batch (RTNL held). */
void unregister_netdevice_many(struct list_head *head);
/* The device to-do step run when RTNL is released; it ends by releasing it. */
void netdev_run_todo(void);
