/*
 * Traffic-control actions: the record of one action, the table an action
 * kind fills in, and the per-namespace index space of a kind. Kinds embed
 * tc_action at the start of their own record and register at run time;
 * none is built in.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/idr.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/rcupdate.h>
#include <zelvo/refcount.h>
#include <zelvo/spinlock_types.h>
#include <net/gen_stats.h>
#include <uapi/tc_filter.h>

struct sk_buff;
struct nlattr;
struct netlink_ext_ack;
struct netlink_callback;
struct net_namespace;
struct net_device;
struct tcf_proto;
struct tcf_chain;
struct tcf_result;
struct module;
struct tc_action;

/* The index space of one kind in one namespace: index (1 and up) to action. */
struct tcf_idrinfo {
	struct mutex lock;
	struct idr action_idr;
	struct net_namespace *net;
};

/* An opaque user value carried with an action and echoed in dumps. */
struct tcf_action_cookie {
	u8 *data;
	u32 len;
	struct callback_head rcu;
};

/* Times in jiffies. */
struct tcf_t {
	u64 install;
	u64 lastuse;
	u64 expires;
	u64 firstuse;
};

struct tc_action {
	const struct tc_action_ops *ops;
	/* TCA_OLD_COMPAT for an action made from a filter's old police attribute. */
	u32 type;
	struct tcf_idrinfo *idrinfo;
	u32 index;
	refcount_t refcnt;
	/* The references filters hold. */
	atomic_t bindcnt;
	int ctrlact;
	struct tcf_t tm;
	struct gnet_stats_basic_sync bstats;
	struct gnet_stats_basic_sync bstats_hw;
	struct gnet_stats_queue qstats;
	struct net_rate_estimator *rate_est;
	spinlock_t lock;
	struct gnet_stats_basic_sync *cpu_bstats;
	struct gnet_stats_basic_sync *cpu_bstats_hw;
	struct gnet_stats_queue *cpu_qstats;
	struct tcf_action_cookie *user_cookie;
	struct tcf_chain *goto_chain;
	u32 act_flags;
	u8 hw_stats;
	u8 used_hw_stats;
	bool used_hw_stats_valid;
	u32 in_hw_count;
};

/* An action kind: one static table, 17 slots in this order. */
struct tc_action_ops {
	struct list_head head;
	char kind[16];
	int id;
	unsigned int net_id;
	size_t size;
	struct module *owner;
	int (*act)(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *res);
	int (*dump)(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
	void (*cleanup)(struct tc_action *a);
	int (*lookup)(struct net_namespace *net, struct tc_action **a, u32 index);
	int (*init)(struct net_namespace *net, struct nlattr *nla, struct nlattr *est, struct tc_action **a,
		    struct tcf_proto *tp, u32 flags, struct netlink_ext_ack *extack);
	int (*walk)(struct net_namespace *net, struct sk_buff *skb, struct netlink_callback *cb, int type,
		    const struct tc_action_ops *ops, struct netlink_ext_ack *extack);
	void (*stats_update)(struct tc_action *a, u64 bytes, u64 packets, u64 drops, u64 lastuse, bool hw);
	size_t (*get_fill_size)(const struct tc_action *a);
	struct net_device *(*get_dev)(const struct tc_action *a, void (**destructor)(void *priv));
	void *(*get_psample_group)(const struct tc_action *a, void (**destructor)(void *priv));
	int (*offload_act_setup)(struct tc_action *a, void *entry_data, u32 *index_inc, bool bind,
				 struct netlink_ext_ack *extack);
};

/* One kind's state in one namespace, in the namespace's slot net_id of the kind. */
struct tc_action_net {
	struct tcf_idrinfo *idrinfo;
	const struct tc_action_ops *ops;
};

/* Per-namespace set-up and teardown a kind calls for its tc_action_net. */
int tc_action_net_init(struct net_namespace *net, struct tc_action_net *tn, const struct tc_action_ops *ops);
void tc_action_net_exit(struct tc_action_net *tn);
