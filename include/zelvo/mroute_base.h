/*
 * Multicast routing tables shared by the address families: the table
 * with its interface slots, cache hash, cache list and unresolved queue,
 * the forwarding-cache entry that each family follows with its own key,
 * and the functions over them (net/ipv4/ipmr_base.cpp): allocation,
 * slot set-up, the cache lookups, the route fill and dumps, the replay to
 * FIB notifiers and the iterators behind the /proc files.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rhashtable.h>
#include <zelvo/skbuff.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/netdevice.h>
#include <zelvo/proc_fs.h>
#include <net/fib_notifier.h>
#include <uapi/mroute.h>

struct net_namespace;
struct sock;
struct rtmsg;
struct netlink_callback;
struct fib_dump_filter;
struct notifier_block;
struct netlink_ext_ack;

/* A threshold that never forwards. */
#define MR_TTL_NEVER 255
/* The parent of an unresolved entry. */
#define MR_PARENT_UNRESOLVED 0xFFFF

/* One interface slot. */
struct vif_device {
	/* Published under RCU; none marks an unused slot. */
	struct net_device *dev;
	unsigned long bytes_in, bytes_out;
	unsigned long pkt_in, pkt_out;
	/* Stored for the daemon, not used for forwarding. */
	unsigned long rate_limit;
	u8 threshold;
	u16 flags;
	/* Output route lookups leave through this interface index. */
	int link;
	/* The switch the device's port belongs to (length 0: none). */
	struct netdev_phys_item_id switch_id;
	__be32 local, remote;
};

/* A family's hash parameters and its all-zero key, which (*, *) entries use. */
struct mr_table_keys {
	const struct rhashtable_params *rht_params;
	const void *any_key;
};

struct mr_table {
	struct list_head list;
	struct net_namespace *net;
	struct mr_table_keys keys;
	u32 id;
	/* The daemon's socket, published under RCU. */
	struct sock *ctl_sk;
	struct timer_list expiry_timer;
	/* Unresolved entries, newest first (under the family's unresolved-queue lock). */
	struct list_head unres_queue;
	struct vif_device vifs[MR_MAX_VIFS];
	struct rhltable cache_hash;
	/* Resolved entries in insertion order. */
	struct list_head cache_list;
	/* One past the highest used slot. */
	int vif_count;
	atomic_t unres_count;
	bool do_assert;
	bool do_pim;
	bool do_wrvifwhole;
	/* The register interface's slot, -1 when none. */
	int reg_vif;
};

/* Entry flags. */
#define MR_ENTRY_STATIC 0x1
#define MR_ENTRY_OFFLOAD 0x2

/* A forwarding-cache entry; the family's key follows it. */
struct mr_mfc {
	struct rhlist_head hash_link;
	u16 parent;
	u16 flags;
	union {
		struct {
			unsigned long expires;
			/* Waiting packets (route-get requests have IP version 0). */
			struct sk_buff_head waiting;
		} unres;
		struct {
			unsigned long assert_time;
			int oif_lo;
			int oif_hi;
			unsigned long bytes;
			unsigned long packets;
			unsigned long wrong_if_count;
			unsigned long last_used;
			u8 ttls[MR_MAX_VIFS];
			refcount_t refcount;
		} res;
	} u;
	struct list_head list;
	struct callback_head rcu;
	void (*free)(struct callback_head *head);
};

static inline void mr_entry_hold(struct mr_mfc *c) { refcount_inc(&c->u.res.refcount); }
static inline void mr_entry_put(struct mr_mfc *c)
{
	if (refcount_dec_and_test(&c->u.res.refcount))
		call_rcu(&c->rcu, c->free);
}

/* FIB-notifier records of the interface and entry events. */
struct mr_vif_event_info {
	struct fib_event_info info;
	struct net_device *dev;
	unsigned short vif_index;
	unsigned short vif_flags;
	u32 tb_id;
};
struct mr_entry_event_info {
	struct fib_event_info info;
	struct mr_mfc *entry;
	u32 tb_id;
};

/* The /proc iterators' state; the namespace part comes first. */
struct mr_vif_seq_state {
	struct seq_netns_state p;
	struct mr_table *mrt;
	int ct;
};
struct mr_entry_seq_state {
	struct seq_netns_state p;
	struct mr_table *mrt;
	/* The list being walked (cache list or unresolved queue), null when none. */
	struct list_head *cache;
	/* Taken while walking the unresolved queue. */
	spinlock_t *lock;
};

/* What the dumps keep between calls (inside the callback's context). */
struct mr_dump_state {
	unsigned int table_idx;
	unsigned int entry_idx;
};

/* A whole table, or an error pointer (-ENOMEM, or the hash's error). */
struct mr_table *mr_table_alloc(struct net_namespace *net, u32 id, const struct mr_table_keys *ops,
				void (*expire_func)(struct timer_list *t),
				void (*table_set)(struct mr_table *mrt, struct net_namespace *net));

void vif_device_init(struct vif_device *v, struct net_device *dev, unsigned long rate_limit, unsigned char threshold,
		     unsigned short flags, unsigned short link_mask);

/* Cache lookups under RCU. */
void *mr_mfc_find_parent(struct mr_table *mrt, const void *key, int parent);
void *mr_mfc_find_any_parent(struct mr_table *mrt, int vifi);
void *mr_mfc_find_any(struct mr_table *mrt, int vifi, const void *key);

/* 1, -ENOENT for an unresolved entry (flag 0x20 set), or -EMSGSIZE. */
int mr_fill_mroute(struct mr_table *mrt, struct sk_buff *skb, struct mr_mfc *c, struct rtmsg *rtm);

typedef int (*mr_fill_func)(struct mr_table *mrt, struct sk_buff *skb, u32 portid, u32 seq, struct mr_mfc *c,
			    int cmd, int flags);
typedef struct mr_table *(*mr_iter_func)(struct net_namespace *net, struct mr_table *mrt);

int mr_table_dump(struct mr_table *mrt, struct sk_buff *skb, struct netlink_callback *cb, mr_fill_func fill,
		  spinlock_t *lock, struct fib_dump_filter *filter);
int mr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb, mr_iter_func iter, mr_fill_func fill,
		     spinlock_t *lock, struct fib_dump_filter *filter);
int mr_dump(struct net_namespace *net, struct notifier_block *nb, int family,
	    int (*rules_dump)(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack),
	    mr_iter_func iter, struct netlink_ext_ack *extack);

void *mr_vif_seq_idx(struct net_namespace *net, struct mr_vif_seq_state *iter, loff_t pos);
void *mr_vif_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void *mr_mfc_seq_idx(struct net_namespace *net, struct mr_entry_seq_state *it, loff_t pos);
void *mr_mfc_seq_next(struct seq_file *seq, void *v, loff_t *pos);
/* Ends whichever section the iterator still holds. */
void mr_mfc_seq_stop(struct seq_file *seq, void *v);

static inline bool mr_vif_used(const struct vif_device *v) { return rcu_access_pointer(v->dev) != nullptr; }
