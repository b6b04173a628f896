/*
 * IPv6 routing tables: each table keeps its routes in a binary radix tree
 * keyed by destination prefix, with a second tree per node for routes that
 * also match a source prefix (net/ipv6/ip6_fib.cpp). Resumable walkers
 * visit the trees for dumps, /proc/net/ipv6_route, the cleaner and gc.
 * The next hop embedded in a route and the special no-route entry belong
 * to the route code (net/ipv6/route.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>
#include <zelvo/atomic.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/rcupdate.h>
#include <uapi/in6.h>
#include <net/ip_fib.h>
#include <net/inetpeer.h>
#include <net/fib_notifier.h>

struct net_namespace;
struct nexthop;
struct rt6_info;
struct rt6_exc_bucket;
struct dst_metric_block;
struct notifier_block;
struct netlink_callback;
struct sk_buff;
struct seq_operations;

/* Route flags, shared by FIB entries, route entries and the route ioctls. */
#define RTF_UP 0x00000001U
#define RTF_GATEWAY 0x00000002U
#define RTF_DYNAMIC 0x00000010U
#define RTF_MODIFIED 0x00000020U
#define RTF_REJECT 0x00000200U
#define RTF_DEFAULT 0x00010000U
#define RTF_ADDRCONF 0x00040000U
#define RTF_PREFIX_RT 0x00080000U
#define RTF_ANYCAST 0x00100000U
#define RTF_NONEXTHOP 0x00200000U
#define RTF_EXPIRES 0x00400000U
#define RTF_CACHE 0x01000000U
#define RTF_PCPU 0x40000000U
#define RTF_LOCAL 0x80000000U

/* The IPv6 next hop: the shared part, the per-processor route copy and the exception table. */
struct fib6_nh {
	struct fib_nh_common common;
	struct rt6_info **cpu_routes;
	struct rt6_exc_bucket *exception_table;
};
static_assert(sizeof(struct fib6_nh) == 60);

/* An IPv6 prefix. */
struct rt6key {
	struct in6_addr addr;
	int plen;
};

struct fib6_node;
struct fib6_table;

/* One route. */
struct fib6_info {
	struct fib6_table *table;
	struct fib6_info *next;
	struct fib6_node *node;
	/* Own next hop: the other members of the multipath route; nexthop object: its route list. */
	struct list_head siblings;
	unsigned int nsiblings;
	refcount_t refcnt;
	unsigned long expires;
	struct dst_metric_block *metrics;
	struct rt6key dst;
	u32 flags;
	struct rt6key src;
	struct rt6key prefsrc;
	u32 metric;
	u8 protocol;
	u8 type;
	u8 offload;
	u8 trap;
	u8 offload_failed;
	u8 should_flush : 1;
	u8 dst_nocount : 1;
	u8 dst_nopolicy : 1;
	u8 destroying : 1;
	struct callback_head rcu;
	struct nexthop *nh;
	struct fib6_nh fib6_nh[];
};
static_assert(sizeof(struct fib6_info) == 124);
static_assert(sizeof(struct fib6_info) + sizeof(struct fib6_nh) == 184);

/* Node flags. */
#define FIB6_NODE_TOP 0x0001
#define FIB6_NODE_ROOT 0x0002
#define FIB6_NODE_ROUTES 0x0004

/* One node of a destination tree or a source subtree. */
struct fib6_node {
	struct fib6_node *parent;
	struct fib6_node *left;
	struct fib6_node *right;
	struct fib6_node *subtree;
	struct fib6_info *leaf;
	u16 bit;
	u16 flags;
	int sernum;
	struct fib6_info *rr_next;
	struct callback_head rcu;
};
static_assert(sizeof(struct fib6_node) == 40);

/* One routing table. */
struct fib6_table {
	struct hlist_node hlist;
	u32 id;
	spinlock_t lock;
	struct fib6_node root;
	struct inet_peer_base peers;
	u32 flags;
	u32 fib_seq;
};
static_assert(sizeof(struct fib6_table) == 72);
/* flags: the table holds a default route learned from a router. */
#define FIB6_TABLE_DEFAULT_ROUTER 0x1

#define FIB6_TABLE_HASHSZ 256

/* The namespace's route statistics. */
struct rt6_statistics {
	u32 fib_nodes;
	u32 fib_route_nodes;
	u32 fib_rt_entries;
	u32 fib_rt_cache;
	u32 fib_discarded_routes;
	atomic_t fib_rt_alloc;
};
static_assert(sizeof(struct rt6_statistics) == 24);

/* Walker states. */
enum fib6_walk_state {
	FIB6_WALK_SUBTREE = 0,
	FIB6_WALK_LEFT = 1,
	FIB6_WALK_RIGHT = 2,
	FIB6_WALK_CURRENT = 3,
	FIB6_WALK_UP = 4,
};

/* A resumable post-order visit of a tree. */
struct fib6_walker {
	struct list_head link;
	struct fib6_node *root;
	struct fib6_node *node;
	struct fib6_info *leaf;
	int state;
	int skip;
	int count;
	int skip_in_node;
	int (*func)(struct fib6_walker *w);
	void *args;
};
static_assert(sizeof(struct fib6_walker) == 44);

/* What gc's ageing is given and counts. */
struct fib6_gc_args {
	int timeout;
	int more;
};

/* What a route dump writes with. */
struct fib6_route_dump_state {
	struct sk_buff *skb;
	struct netlink_callback *cb;
	struct net_namespace *net;
	struct fib_dump_filter filter;
};

/* Routes. */
struct fib6_info *fib6_info_alloc(gfp_t gfp_flags, bool with_fib6_nh);
void fib6_info_destroy_rcu(struct callback_head *head);
static inline void fib6_info_hold(struct fib6_info *f6i) { refcount_inc(&f6i->refcnt); }
static inline void fib6_info_release(struct fib6_info *f6i)
{
	if (f6i && refcount_dec_and_test(&f6i->refcnt))
		call_rcu(&f6i->rcu, fib6_info_destroy_rcu);
}
void fib6_metric_set(struct fib6_info *f6i, int metric, u32 val);
/* Multipath capable: not learned by address configuration, no object, a gateway. */
bool fib6_ecmp_capable(const struct fib6_info *f6i);

/* Registry of tables. */
struct fib6_table *fib6_get_table(struct net_namespace *net, u32 id);
struct fib6_table *fib6_new_table(struct net_namespace *net, u32 id);

/* Tree operations; the caller holds the table's lock. */
int fib6_add(struct fib6_node *root, struct fib6_info *rt, struct nl_info *info, struct netlink_ext_ack *extack);
int fib6_del(struct fib6_info *rt, struct nl_info *info);
struct fib6_node *fib6_node_lookup(struct fib6_node *root, const struct in6_addr *daddr,
				   const struct in6_addr *saddr);
struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
			      const struct in6_addr *saddr, int src_len, bool exact);

/* Serial numbers. */
int fib6_take_sernum(struct net_namespace *net);
void fib6_update_sernum(struct net_namespace *net, struct fib6_info *rt);
void fib6_update_sernum_upto_root(struct net_namespace *net, struct fib6_info *rt);
void fib6_update_sernum_locked(struct net_namespace *net, struct fib6_info *rt);
void fib6_flush_trees(struct net_namespace *net);
/* The flush of every cached route after a policy-rule change; set at start-up. */
extern void (*fib6_rules_flush_trees)(struct net_namespace *net);

/* FIB notifier events for one route; each counts in the table's fib_seq. */
int call_fib6_entry_notifiers(struct net_namespace *net, enum fib_event_type event_type, struct fib6_info *rt,
			      struct netlink_ext_ack *extack);
int call_fib6_multipath_entry_notifiers(struct net_namespace *net, enum fib_event_type event_type,
					struct fib6_info *rt, unsigned int nsiblings, struct netlink_ext_ack *extack);
int call_fib6_entry_notifiers_replace(struct net_namespace *net, struct fib6_info *rt);
/* What a route event tells a FIB notifier. */
struct fib6_entry_notifier_info {
	struct fib_event_info info;
	struct fib6_info *rt;
	unsigned int nsiblings;
};

/* Walkers. */
int fib6_walk(struct net_namespace *net, struct fib6_walker *w);
int fib6_walk_resume(struct fib6_walker *w);
void fib6_walker_link(struct net_namespace *net, struct fib6_walker *w);
void fib6_walker_unlink(struct net_namespace *net, struct fib6_walker *w);
void fib6_clean_tables(struct net_namespace *net, int (*func)(struct fib6_info *, void *arg), int sernum,
		       void *arg, bool skip_notify);
void fib6_clean_all(struct net_namespace *net, int (*func)(struct fib6_info *, void *arg), void *arg);
void fib6_clean_all_skip_notify(struct net_namespace *net, int (*func)(struct fib6_info *, void *arg), void *arg);
void fib6_run_gc(unsigned long expires, struct net_namespace *net, bool force);
void fib6_force_start_gc(struct net_namespace *net);
int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb);
int fib6_tables_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack);
unsigned int fib6_tables_seq_read(struct net_namespace *net);
extern const struct seq_operations ipv6_route_seq_ops;
/* The /proc/net/ipv6_route iterator's private state. */
unsigned int ipv6_route_reader_size(void);
/* The BPF iterator target "ipv6_route" over the same walk. */
int ipv6_route_bpf_iter_register(void);
void ipv6_route_bpf_iter_remove(void);

/* Start-up and the namespace operations. */
int fib6_setup(void);
void fib6_cleanup(void);
int fib6_net_init(struct net_namespace *net);
void fib6_net_exit(struct net_namespace *net);

/* The FIB notifier glue of the family (net/ipv6/fib6_notifier.cpp): events carry family 10. */
int fib6_notify_one(struct notifier_block *nb, enum fib_event_type event_type, struct fib_event_info *info);
int fib6_notify_all(struct net_namespace *net, enum fib_event_type event_type, struct fib_event_info *info);
/* 0 or the registration's error. */
int fib6_notifier_setup(struct net_namespace *net);
void fib6_notifier_teardown(struct net_namespace *net);
/* The names the table code calls them by. */
static inline int call_fib6_notifier(struct notifier_block *nb, enum fib_event_type event_type,
				     struct fib_event_info *info)
{
	return fib6_notify_one(nb, event_type, info);
}
static inline int call_fib6_notifiers(struct net_namespace *net, enum fib_event_type event_type,
				      struct fib_event_info *info)
{
	return fib6_notify_all(net, event_type, info);
}
static inline int fib6_notifier_init(struct net_namespace *net) { return fib6_notifier_setup(net); }
static inline void fib6_notifier_exit(struct net_namespace *net) { fib6_notifier_teardown(net); }

/* ---- Policy rules (net/ipv6/fib6_rules.cpp) ---- */

struct fib_rule;
struct flowi6;
struct fib6_lookup_result;
/* Per-namespace rule operations with the two default rules; 0 or an error with nothing registered. */
int fib6_rules_setup(void);
void fib6_rules_teardown(void);
/* Whether a rule is one of the default rules in substance. */
bool fib6_rule_default(const struct fib_rule *rule);
/* The rules' side of the notifier chain. */
int fib6_rules_replay(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack);
unsigned int fib6_rules_change_count(struct net_namespace *net);
/* The route lookup through the rules: always a route, the null route when none applied. */
struct rt6_info *fib6_policy_lookup(struct net_namespace *net, struct flowi6 *fl6, const struct sk_buff *skb,
				    int flags,
				    struct rt6_info *(*lookup)(struct net_namespace *net, struct fib6_table *table,
							       struct flowi6 *fl6, const struct sk_buff *skb,
							       int flags));
/* A FIB result through the rules without route references: 0 or a negative error. */
int fib6_result_lookup(struct net_namespace *net, int oif, struct flowi6 *fl6, struct fib6_lookup_result *res,
		       int flags);

/* ---- From the route code (net/ipv6/route.cpp) ---- */

/* The no-route entry every namespace copies. */
extern const struct fib6_info fib6_null_entry_template;
void fib6_nh_release(struct fib6_nh *fib6_nh);
/* Cuts the next hop's per-processor copies made from rt off rt. */
void fib6_nh_drop_cached_routes(struct fib6_nh *nh, const struct fib6_info *rt);
/* Writes one route of a dump: negative when complete, else the items written before the message filled. */
int rt6_dump_route(struct fib6_info *f6i, void *p_arg, unsigned int skip);
/* Announces a route change to group RTNLGRP_IPV6_ROUTE. */
void inet6_rt_notify(int event, struct fib6_info *rt, struct nl_info *info, unsigned int nlm_flags);
void rt6_multipath_rebalance(struct fib6_info *rt);
void rt6_flush_exceptions(struct fib6_info *f6i);
void rt6_age_exceptions(struct fib6_info *f6i, struct fib6_gc_args *gc_args, unsigned long now);
/* Start-up of the route code; its namespace set-up builds the no-route entry. */
int ipv6_route_setup(void);
