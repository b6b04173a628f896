/*
 * Packet classification (net/sched/filter.cpp): filter blocks with their
 * numbered chains, the filter instances on a chain, the table every
 * classifier kind fills in, the classification walk and the action lists
 * a kind attaches to its elements.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/refcount.h>
#include <zelvo/rwsem.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/workqueue.h>
#include <net/flow_offload.h>
#include <net/tc_codes.h>
#include <uapi/tc_filter.h>

struct Qdisc;
struct sk_buff;
struct nlattr;
struct netlink_ext_ack;
struct net_namespace;
struct tcmsg;
struct module;
struct tc_action;
struct tcf_proto;
struct tcf_chain;

/* What a filter chose: a class, or (goto chain) the first filter to go on with. */
struct tcf_result {
	union {
		struct {
			unsigned long class_ref;
			u32 classid;
		};
		const struct tcf_proto *goto_tp;
	};
};

/* A walk over a filter's elements; fn < 0 stops it. */
struct tcf_walker {
	int stop;
	int skip;
	int count;
	bool nonempty;
	unsigned long cookie;
	int (*fn)(struct tcf_proto *tp, void *arg, struct tcf_walker *walker);
};

/* The actions of one filter element. */
struct tcf_exts {
	u32 type;
	int nr_actions;
	struct tc_action **actions;
	struct net_namespace *net;
	void *miss_cookie_node;
	/* Attribute types, in the kind's own space, of the action list and of the old police form. */
	int action;
	int police;
};

/* The protocol of a filter that sees every packet (host order). */
#define TC_PROTO_ALL 0x0003

#define TCF_KIND_LEN 16

/* A classifier kind: a static table, 24 slots in this order. */
struct tcf_proto_ops {
	struct list_head head;
	char kind[TCF_KIND_LEN];
	int (*classify)(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
	int (*init)(struct tcf_proto *tp);
	void (*destroy)(struct tcf_proto *tp, bool rtnl_held, struct netlink_ext_ack *extack);
	void *(*get)(struct tcf_proto *tp, u32 handle);
	void (*put)(struct tcf_proto *tp, void *f);
	int (*change)(struct net_namespace *net, struct sk_buff *in_skb, struct tcf_proto *tp, unsigned long base,
		      u32 handle, struct nlattr **tca, void **arg, u32 flags, struct netlink_ext_ack *extack);
	int (*del)(struct tcf_proto *tp, void *arg, bool *last, bool rtnl_held, struct netlink_ext_ack *extack);
	bool (*delete_empty)(struct tcf_proto *tp);
	void (*walk)(struct tcf_proto *tp, struct tcf_walker *arg, bool rtnl_held);
	int (*reoffload)(struct tcf_proto *tp, bool add, flow_setup_cb_t *cb, void *cb_priv,
			 struct netlink_ext_ack *extack);
	void (*hw_add)(struct tcf_proto *tp, void *type_data);
	void (*hw_del)(struct tcf_proto *tp, void *type_data);
	void (*bind_class)(void *f, u32 classid, unsigned long cl, void *q, unsigned long base);
	void *(*tmplt_create)(struct net_namespace *net, struct tcf_chain *chain, struct nlattr **tca,
			      struct netlink_ext_ack *extack);
	void (*tmplt_destroy)(void *tmplt_priv);
	void (*tmplt_reoffload)(struct tcf_chain *chain, bool add, flow_setup_cb_t *cb, void *cb_priv);
	struct tcf_exts *(*get_exts)(const struct tcf_proto *tp, u32 handle);
	int (*dump)(struct net_namespace *net, struct tcf_proto *tp, void *fh, struct sk_buff *skb, struct tcmsg *t,
		    bool rtnl_held);
	int (*terse_dump)(struct net_namespace *net, struct tcf_proto *tp, void *fh, struct sk_buff *skb,
			  struct tcmsg *t, bool rtnl_held);
	int (*tmplt_dump)(struct sk_buff *skb, struct net_namespace *net, void *tmplt_priv);
	struct module *owner;
	int flags;
};
static_assert(sizeof(struct tcf_proto_ops) == 28 * sizeof(long));
/* The kind's change and delete may run without RTNL. */
#define TCF_PROTO_OPS_DOIT_UNLOCKED 1

/* One filter instance: one kind at one priority and protocol on a chain. */
struct tcf_proto {
	struct tcf_proto *next;
	void *root;
	int (*classify)(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
	/* Network order; 0x0003 (all) matches every packet. */
	u16 protocol;
	/* The priority in the upper 16 bits. */
	u32 prio;
	void *data;
	const struct tcf_proto_ops *ops;
	struct tcf_chain *chain;
	spinlock_t lock;
	bool deleting;
	refcount_t refcnt;
	struct callback_head rcu;
	struct hlist_node destroy_ht_node;
};

struct tcf_chain {
	struct mutex filter_chain_lock;
	struct tcf_proto *filter_chain;
	struct list_head list;
	struct tcf_block *block;
	u32 index;
	/* All references; those of actions also count in action_refcnt. */
	unsigned int refcnt;
	unsigned int action_refcnt;
	bool explicitly_created;
	bool flushing;
	const struct tcf_proto_ops *tmplt_ops;
	void *tmplt_priv;
	struct callback_head rcu;
};

enum tcf_block_binder_type {
	TCF_BLOCK_BINDER_TYPE_UNSPEC,
	TCF_BLOCK_BINDER_TYPE_CLSACT_INGRESS,
	TCF_BLOCK_BINDER_TYPE_CLSACT_EGRESS,
	TCF_BLOCK_BINDER_TYPE_RED_EARLY_DROP,
	TCF_BLOCK_BINDER_TYPE_RED_MARK,
};

/* What each binder of a block supplies. */
struct tcf_block_ext_info {
	enum tcf_block_binder_type binder_type;
	void (*chain_head_change)(struct tcf_proto *tp_head, void *priv);
	void *chain_head_change_priv;
	/* 0: a private block. */
	u32 block_index;
};

#define TCF_DESTROY_HT_BITS 7

struct tcf_block {
	struct mutex lock;
	struct list_head chain_list;
	u32 index;
	u32 classid;
	refcount_t refcnt;
	struct net_namespace *net;
	struct Qdisc *q;
	struct rw_semaphore cb_lock;
	struct flow_block flow_block;
	struct list_head owner_list;
	bool keep_dst;
	atomic_t offloadcnt;
	unsigned int nooffloaddevcnt;
	unsigned int lockeddevcnt;
	struct {
		struct tcf_chain *chain;
		struct list_head filter_chain_list;
	} chain0;
	struct callback_head rcu;
	struct hlist_head proto_destroy_ht[1 << TCF_DESTROY_HT_BITS];
	struct mutex proto_destroy_lock;
};

/* Blocks. */
int tcf_block_get_ext(struct tcf_block **p_block, struct Qdisc *q, struct tcf_block_ext_info *ei,
		      struct netlink_ext_ack *extack);
/* A private block whose chain-0 head is stored into *p_filter_chain. */
int tcf_block_get(struct tcf_block **p_block, struct tcf_proto **p_filter_chain, struct Qdisc *q,
		  struct netlink_ext_ack *extack);
void tcf_block_put_ext(struct tcf_block *block, struct Qdisc *q, struct tcf_block_ext_info *ei);
void tcf_block_put(struct tcf_block *block);
void tcf_block_netif_keep_dst(struct tcf_block *block);
/* The shared block with that index in net, or none (no reference taken). */
struct tcf_block *tcf_block_lookup(struct net_namespace *net, u32 block_index);

/* Chains. */
struct tcf_chain *tcf_chain_get_by_act(struct tcf_block *block, u32 chain_index);
void tcf_chain_put_by_act(struct tcf_chain *chain);
/* A chain reference of a request: found or created, visible. */
struct tcf_chain *tcf_chain_get(struct tcf_block *block, u32 chain_index, bool create);
void tcf_chain_put(struct tcf_chain *chain);
struct tcf_chain *tcf_get_next_chain(struct tcf_block *block, struct tcf_chain *chain);
struct tcf_proto *tcf_get_next_proto(struct tcf_chain *chain, struct tcf_proto *tp);

/* Filter instances. */
/* A new instance of kind on chain, or an error pointer (-11: a kind module was loaded, replay). */
struct tcf_proto *tcf_proto_create(const char *kind, u16 protocol, u32 prio, struct tcf_chain *chain,
				   bool rtnl_held, struct netlink_ext_ack *extack);
/* Links tp at its place; the instance there already (referenced), tp itself, or -11. */
struct tcf_proto *tcf_chain_tp_insert_unique(struct tcf_chain *chain, struct tcf_proto *tp, u16 protocol, u32 prio,
					     bool rtnl_held);
/* Unlinks tp when its kind says it holds nothing any more. */
void tcf_chain_tp_delete_empty(struct tcf_chain *chain, struct tcf_proto *tp, bool rtnl_held,
			       struct netlink_ext_ack *extack);
void tcf_proto_put(struct tcf_proto *tp, bool rtnl_held, struct netlink_ext_ack *extack);
/* Drops every filter of the chain. */
void tcf_chain_flush(struct tcf_chain *chain, bool rtnl_held);

/* The classifier-kind registry. */
int register_tcf_proto_ops(struct tcf_proto_ops *ops);
int unregister_tcf_proto_ops(struct tcf_proto_ops *ops);
/* The kind with a module reference, or an error pointer (-2 unknown, -11 loaded meanwhile: replay). */
const struct tcf_proto_ops *tcf_proto_lookup_ops(const char *kind, bool rtnl_held, struct netlink_ext_ack *extack);
/* Frees a kind's element after a grace period, on the filter workqueue. */
bool tcf_queue_work(struct rcu_work *rwork, work_func_t func);

/* Classification: a control code, TC_ACT_UNSPEC when no filter decided. */
int tcf_classify(struct sk_buff *skb, const struct tcf_block *block, const struct tcf_proto *tp,
		 struct tcf_result *res, bool compat_mode);

/* Filter extensions. */
int tcf_exts_init_ex(struct tcf_exts *exts, struct net_namespace *net, int action, int police, struct tcf_proto *tp,
		     u32 handle, bool use_action_miss);
static inline int tcf_exts_init(struct tcf_exts *exts, struct net_namespace *net, int action, int police)
{
	return tcf_exts_init_ex(exts, net, action, police, nullptr, 0, false);
}
void tcf_exts_destroy(struct tcf_exts *exts);
void tcf_exts_change(struct tcf_exts *dst, struct tcf_exts *src);
int tcf_exts_validate_ex(struct net_namespace *net, struct tcf_proto *tp, struct nlattr **tb, struct nlattr *rate_tlv,
			 struct tcf_exts *exts, u32 flags, u32 fl_flags, struct netlink_ext_ack *extack);
int tcf_exts_validate(struct net_namespace *net, struct tcf_proto *tp, struct nlattr **tb, struct nlattr *rate_tlv,
		      struct tcf_exts *exts, u32 flags, struct netlink_ext_ack *extack);
int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts);
int tcf_exts_terse_dump(struct sk_buff *skb, struct tcf_exts *exts);
int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts);
int tcf_exts_num_actions(struct tcf_exts *exts);

/* The switch packets' classification extension hangs on: a plain count of users. */
extern int tc_skb_ext_tc;
void tc_skb_ext_tc_enable(void);
void tc_skb_ext_tc_disable(void);

/* Start-up (subsys level): the filter workqueue, block index spaces, the request handlers. */
int tc_filter_init(void);
