/*
 * Queueing disciplines: the kind record, the class operations, the
 * instance record and the transmit engine that moves packets from an
 * instance to the driver (net/sched/sch_generic.cpp); the kind registry
 * (net/sched/qdisc_registry.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/bitops.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>
#include <zelvo/seqlock.h>
#include <zelvo/skbuff.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/netdevice.h>
#include <net/gen_stats.h>
#include <uapi/tc_qdisc.h>

struct Qdisc;
struct nlattr;
struct nlmsghdr;
struct net_namespace;
struct netlink_ext_ack;
struct tcmsg;
struct gnet_dump;
struct module;
struct tcf_block;
struct tcf_proto;
struct qdisc_size_table;
struct net_rate_estimator;
struct netlink_callback;

/* Results of a kind's enqueue and of the transmit entry. */
#define QDISC_XMIT_SUCCESS 0x00
#define QDISC_XMIT_DROP 0x01
#define QDISC_XMIT_CN 0x02
/* The part of a code that callers above the qdisc see. */
#define QDISC_XMIT_MASK 0x0F
/* Consumed by an action: not a drop. */
#define QDISC_XMIT_STOLEN 0x10000
/* Count the packet as dropped by this instance. */
#define QDISC_XMIT_BYPASS 0x20000

/* Driver codes through dev_hard_start_xmit; a negative one means the driver consumed the packet. */
#define DRV_TX_OK ((int)NETDEV_TX_OK)
#define DRV_TX_BUSY ((int)NETDEV_TX_BUSY)
static_assert(DRV_TX_OK == 0 && DRV_TX_BUSY == 0x10);

/* The driver took the packets: OK, any negative error, or a stacked device's qdisc result. */
static inline bool xmit_code_complete(int code) { return code < QDISC_XMIT_MASK; }

/* Instance flag bits (`flags`; `static_flags` of a kind uses the same bits). */
#define QF_BUILTIN 0x1
#define QF_INGRESS 0x2
#define QF_CAN_BYPASS 0x4
#define QDISC_CLASS_OPS_DOIT_UNLOCKED 0x1
#define QF_MQ_ROOT 0x8
#define QF_ONE_TXQ 0x10
#define QF_PERCPU_STATS 0x20
#define QF_NO_PARENT 0x40
#define QF_INVISIBLE 0x80
#define QF_LOCKLESS 0x100
#define QF_OFFLOADED 0x200
#define QF_WARNED_NONWC 0x10000

/* Instance state (`state`, bit numbers, atomic bit operations). */
enum qdisc_state_bit {
	QS_SCHED = 0,
	QS_DEACTIVATED = 1,
	QS_MISSED = 2,
	QS_DRAINING = 3,
};
/* `state2`, bit numbers, changed only under the instance's queue lock. */
enum qdisc_state2_bit {
	QS2_RUNNING = 0,
};

/* The qdisc's part of a packet's control block. */
struct qdisc_skb_cb {
	/* The queueing length backlog counters add and subtract. */
	u32 pkt_len;
	u32 reserved;
	/* Kind-private bytes. */
	alignas(8) u8 data[24];
};
static_assert(sizeof(struct qdisc_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline struct qdisc_skb_cb *qdisc_skb_cb(const struct sk_buff *skb) { return (struct qdisc_skb_cb *)skb->cb; }
static inline unsigned int qdisc_pkt_len(const struct sk_buff *skb) { return qdisc_skb_cb(skb)->pkt_len; }
/* The packet count a packet adds to the sent totals. */
static inline unsigned int qdisc_pkt_segs(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
}

/* A class walk: classes before skip are passed over; fn < 0 stops it for good. */
struct qdisc_walker {
	int stop;
	int skip;
	int count;
	int (*fn)(struct Qdisc *sch, unsigned long cl, struct qdisc_walker *walker);
};

/* A classful kind's class operations, 14 words in this order; a class reference is opaque. */
struct Qdisc_class_ops {
	/* QDISC_CLASS_OPS_DOIT_UNLOCKED: filter requests on its blocks may run without RTNL. */
	unsigned int flags;
	struct netdev_queue *(*select_queue)(struct Qdisc *sch, struct tcmsg *tcm);
	int (*graft)(struct Qdisc *sch, unsigned long cl, struct Qdisc *child, struct Qdisc **old,
		     struct netlink_ext_ack *extack);
	struct Qdisc *(*leaf)(struct Qdisc *sch, unsigned long cl);
	/* The child of the class became empty. */
	void (*qlen_notify)(struct Qdisc *sch, unsigned long cl);
	/* 0 when there is no such class. */
	unsigned long (*find)(struct Qdisc *sch, u32 classid);
	int (*change)(struct Qdisc *sch, u32 classid, u32 parentid, struct nlattr **tca, unsigned long *cl,
		      struct netlink_ext_ack *extack);
	int (*del)(struct Qdisc *sch, unsigned long cl, struct netlink_ext_ack *extack);
	void (*walk)(struct Qdisc *sch, struct qdisc_walker *walker);
	struct tcf_block *(*tcf_block)(struct Qdisc *sch, unsigned long cl, struct netlink_ext_ack *extack);
	unsigned long (*bind_tcf)(struct Qdisc *sch, unsigned long parent, u32 classid);
	void (*unbind_tcf)(struct Qdisc *sch, unsigned long cl);
	int (*dump)(struct Qdisc *sch, unsigned long cl, struct sk_buff *skb, struct tcmsg *tcm);
	int (*dump_stats)(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d);
};
static_assert(sizeof(struct Qdisc_class_ops) == 14 * sizeof(long));

#define QDISC_ID_LEN 16

/* One qdisc kind: a static record, 22 slots (25 words) in this order. */
struct Qdisc_ops {
	struct Qdisc_ops *next;
	const struct Qdisc_class_ops *cl_ops;
	char id[QDISC_ID_LEN];
	int priv_size;
	unsigned int static_flags;
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free);
	struct sk_buff *(*dequeue)(struct Qdisc *sch);
	struct sk_buff *(*peek)(struct Qdisc *sch);
	int (*init)(struct Qdisc *sch, struct nlattr *opt, struct netlink_ext_ack *extack);
	void (*reset)(struct Qdisc *sch);
	void (*destroy)(struct Qdisc *sch);
	int (*change)(struct Qdisc *sch, struct nlattr *opt, struct netlink_ext_ack *extack);
	void (*attach)(struct Qdisc *sch);
	int (*change_tx_queue_len)(struct Qdisc *sch, unsigned int new_len);
	void (*change_real_num_tx)(struct Qdisc *sch, unsigned int new_real_tx);
	/* The message length, or -1 when the message is full. */
	int (*dump)(struct Qdisc *sch, struct sk_buff *skb);
	int (*dump_stats)(struct Qdisc *sch, struct gnet_dump *d);
	void (*ingress_block_set)(struct Qdisc *sch, u32 block_index);
	void (*egress_block_set)(struct Qdisc *sch, u32 block_index);
	u32 (*ingress_block_get)(struct Qdisc *sch);
	u32 (*egress_block_get)(struct Qdisc *sch);
	struct module *owner;
};
static_assert(sizeof(struct Qdisc_ops) == 25 * sizeof(long));
static_assert(offsetof(struct Qdisc_ops, priv_size) == 6 * sizeof(long));

/* The packet list of simple kinds, linked through the packets' next. */
struct qdisc_skb_head {
	struct sk_buff *head;
	struct sk_buff *tail;
	u32 qlen;
};

/* The processor's cache line: the private area starts on one. */
#define QDISC_PRIV_ALIGN 32

/* One instance; the kind's private area follows it, zeroed and cache-line aligned. */
struct alignas(QDISC_PRIV_ALIGN) Qdisc {
	/* None means the device sends without queueing ("noqueue"). */
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free);
	struct sk_buff *(*dequeue)(struct Qdisc *sch);
	unsigned int flags;
	u32 limit;
	const struct Qdisc_ops *ops;
	struct qdisc_size_table *stab;
	struct hlist_node hash;
	u32 handle;
	u32 parent;
	struct netdev_queue *dev_queue;
	struct net_rate_estimator *rate_est;
	struct gnet_stats_basic_sync *cpu_bstats;
	struct gnet_stats_queue *cpu_qstats;
	refcount_t refcnt;
	/* Packets the driver handed back, sent first on the next run (8-aligned like a packet: list code treats the head as one). */
	alignas(8) struct sk_buff_head gso_skb;
	struct qdisc_skb_head q;
	struct gnet_stats_basic_sync bstats;
	struct gnet_stats_queue qstats;
	unsigned long state;
	unsigned long state2;
	/* Link in the transmit softirq's list. */
	struct Qdisc *next_sched;
	/* Packets dequeued for another transmit queue that was stopped. */
	alignas(8) struct sk_buff_head skb_bad_txq;
	spinlock_t busylock;
	spinlock_t seqlock;
	spinlock_t queue_lock;
	struct callback_head rcu;
	/* Bytes between the allocation's start and the instance. */
	u16 alloc_pad;
};
static_assert(sizeof(struct Qdisc) % QDISC_PRIV_ALIGN == 0);

static inline void *qdisc_priv(struct Qdisc *q) { return (char *)q + sizeof(struct Qdisc); }
static inline spinlock_t *qdisc_lock(struct Qdisc *q) { return &q->queue_lock; }
static inline struct net_device *qdisc_dev(const struct Qdisc *q) { return q->dev_queue->dev; }
static inline bool qdisc_is_percpu_stats(const struct Qdisc *q) { return q->flags & QF_PERCPU_STATS; }

/* Packet count and backlog: the per-processor ones for QF_PERCPU_STATS kinds. */
static inline u32 qdisc_qlen(const struct Qdisc *q) { return q->q.qlen; }
static inline u32 qdisc_qlen_sum(const struct Qdisc *q)
{
	return qdisc_is_percpu_stats(q) ? q->cpu_qstats->qlen : q->q.qlen;
}
static inline void qdisc_qlen_inc(struct Qdisc *q)
{
	if (qdisc_is_percpu_stats(q))
		q->cpu_qstats->qlen++;
	else
		q->q.qlen++;
}
static inline void qdisc_qlen_dec(struct Qdisc *q)
{
	if (qdisc_is_percpu_stats(q))
		q->cpu_qstats->qlen--;
	else
		q->q.qlen--;
}
static inline struct gnet_stats_queue *qdisc_qstats(struct Qdisc *q)
{
	return qdisc_is_percpu_stats(q) ? q->cpu_qstats : &q->qstats;
}
static inline void qdisc_backlog_inc(struct Qdisc *q, const struct sk_buff *skb)
{
	qdisc_qstats(q)->backlog += qdisc_pkt_len(skb);
}
static inline void qdisc_backlog_dec(struct Qdisc *q, const struct sk_buff *skb)
{
	qdisc_qstats(q)->backlog -= qdisc_pkt_len(skb);
}
static inline void qdisc_qstats_drop(struct Qdisc *q) { qdisc_qstats(q)->drops++; }
static inline void qdisc_qstats_overlimit(struct Qdisc *q) { q->qstats.overlimits++; }
/* Counts a sent packet (its segment count) and its queueing length. */
static inline void qdisc_bstats_update(struct Qdisc *q, const struct sk_buff *skb)
{
	gnet_stats_basic_update(qdisc_is_percpu_stats(q) ? q->cpu_bstats : &q->bstats, qdisc_pkt_len(skb),
				qdisc_pkt_segs(skb));
}

/* Whether the transmit entry may treat the instance as holding nothing. */
static inline bool qdisc_is_empty(const struct Qdisc *q)
{
	if (q->flags & QF_LOCKLESS)
		return !(READ_ONCE(q->state) & ((1UL << QS_MISSED) | (1UL << QS_DRAINING))) && !qdisc_qlen_sum(q);
	return !qdisc_qlen_sum(q);
}

/* A packet is put on the caller's drop list (freed by the caller with reason "QDISC_DROP"). */
static inline void qdisc_drop_list_add(struct sk_buff *skb, struct sk_buff **to_free)
{
	skb->next = *to_free;
	*to_free = skb;
}

/* The shared instance every unconfigured or deactivated queue points at. */
extern struct Qdisc noop_qdisc;
extern struct Qdisc_ops noop_qdisc_ops;
extern struct Qdisc_ops noqueue_qdisc_ops;
extern struct Qdisc_ops pfifo_fast_ops;
extern struct Qdisc_ops mq_qdisc_ops;
/* The kind a queue gets by default. */
extern const struct Qdisc_ops *default_qdisc_ops;

/* Instances (net/sched/sch_generic.cpp). */
/* An instance or an error pointer: -22 without a queue, -105 when memory runs out. */
struct Qdisc *qdisc_alloc_instance(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops,
				   struct netlink_ext_ack *extack);
/* An initialised instance or none; never an error. */
struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops, unsigned int parentid,
				struct netlink_ext_ack *extack);
void qdisc_put(struct Qdisc *q);
/* For callers without RTNL: the last reference is dropped with RTNL taken. */
void qdisc_put_unlocked(struct Qdisc *q);
/* Tears down now (creation failed half-way). */
void qdisc_destroy_instance(struct Qdisc *q);
/* Frees an instance that was never initialised or made visible, dropping its device reference. */
void qdisc_free_instance(struct Qdisc *q);
static inline void qdisc_refcount_inc(struct Qdisc *q)
{
	if (!(q->flags & QF_BUILTIN))
		refcount_inc(&q->refcnt);
}
void qdisc_reset(struct Qdisc *q);
/* The previous sleeping qdisc; the active one becomes noop_qdisc until activation. */
struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc);
void qdisc_hash_add(struct Qdisc *q, bool invisible);
void qdisc_hash_del(struct Qdisc *q);
/* The device hash bucket of a handle. */
static inline unsigned int qdisc_hash_bucket(u32 handle) { return (handle * 0x61C88647U) >> 28; }
/* The latest non-zero transmit start time over the device's queues. */
unsigned long dev_trans_start(struct net_device *dev);

/* Device activation. */
void dev_qdisc_resize_real_tx(struct net_device *dev, unsigned int new_real_tx);
int dev_qdisc_apply_tx_queue_len(struct net_device *dev);
void mq_change_real_num_tx(struct Qdisc *sch, unsigned int new_real_tx);

/* The system default kind ("default qdisc" setting). */
void qdisc_get_default_name(char *name, size_t len);
/* 0, -1 without the network-administration capability, -2 for an unknown kind. */
int qdisc_default_set(const char *name);

/* The transmit engine. */
/* Marks a run started: false when another context runs the instance. */
bool qdisc_try_start_run(struct Qdisc *q);
void qdisc_finish_run(struct Qdisc *q);
/* Runs until the quota is used, the instance is empty or the driver stops taking packets. */
void __qdisc_run(struct Qdisc *q);
void qdisc_run_if_idle(struct Qdisc *q);
/* Sends a dequeued chain; false means it was requeued and the caller must stop. */
bool sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq,
		     spinlock_t *root_lock, bool validate);
/* The engine found txq frozen or stopped. */
void qdisc_settle_missed(struct Qdisc *q, struct netdev_queue *txq);

/* Transmit queues and the watchdog. */
void netif_tx_lock(struct net_device *dev);
void netif_tx_unlock(struct net_device *dev);
void __netdev_watchdog_up(struct net_device *dev);
/* A down-up pair the carrier bit did not show. */
void netif_carrier_event(struct net_device *dev);

/* The kind registry (net/sched/qdisc_registry.cpp). */
/* 0, -17 when the id is taken, -22 for an inconsistent record. */
int register_qdisc(struct Qdisc_ops *ops);
int unregister_qdisc(struct Qdisc_ops *ops);
/* The kind with that id with a module reference taken, or none. */
const struct Qdisc_ops *qdisc_lookup_ops(const char *id);
/* The same for a kind attribute; none without one. */
const struct Qdisc_ops *qdisc_kind_find(struct nlattr *kind);
/* The instance of the device with that handle (RTNL held), or none. */
struct Qdisc *qdisc_find(struct net_device *dev, u32 handle);
/* -40 when p is below q or q's tree is deeper than 7 levels. */
int qdisc_check_loop(struct Qdisc *q, struct Qdisc *p, int depth);
/* The child of class classid of parent, none, or an error pointer. */
struct Qdisc *qdisc_class_leaf(struct Qdisc *parent, u32 classid, struct netlink_ext_ack *extack);

/* The request handlers of qdiscs and classes (routing netlink). */
int tc_qdisc_modify(struct sk_buff *skb, struct nlmsghdr *n, struct netlink_ext_ack *extack);
int tc_qdisc_get(struct sk_buff *skb, struct nlmsghdr *n, struct netlink_ext_ack *extack);
int tc_qdisc_dump(struct sk_buff *skb, struct netlink_callback *cb);
int tc_class_ctl(struct sk_buff *skb, struct nlmsghdr *n, struct netlink_ext_ack *extack);
int tc_class_dump(struct sk_buff *skb, struct netlink_callback *cb);
/* The message size notifications start with. */
#define TC_NOTIFY_SIZE 3840
/* The attributes of qdisc, class, filter and chain requests, by type. */
#define TCA_MAX_TYPE TCA_EXT_WARN_MSG
/* Parses a traffic-control request: "Invalid header length" and -22 when shorter than its header. */
int tc_parse_request(const struct nlmsghdr *n, struct nlattr **tca, struct netlink_ext_ack *extack);
/* A notification is worth building: the request asked for an echo, or someone listens to the group. */
bool tc_notify_wanted(struct net_namespace *net, const struct nlmsghdr *n);

/*
 * The mini qdisc pair of ingress kinds: two records the classifier path
 * reads, one active at a time, swapped after a grace period.
 */
struct mini_Qdisc {
	struct tcf_proto *filter_list;
	struct tcf_block *block;
	struct gnet_stats_basic_sync *cpu_bstats;
	struct gnet_stats_queue *cpu_qstats;
	unsigned long rcu_state;
};
struct mini_Qdisc_pair {
	struct mini_Qdisc miniq1;
	struct mini_Qdisc miniq2;
	struct mini_Qdisc **p_miniq;
};
void mini_qdisc_pair_init(struct mini_Qdisc_pair *miniqp, struct Qdisc *qdisc, struct mini_Qdisc **p_miniq);
void mini_qdisc_pair_block_init(struct mini_Qdisc_pair *miniqp, struct tcf_block *block);
void mini_qdisc_pair_swap(struct mini_Qdisc_pair *miniqp, struct tcf_proto *tp_head);
/* Start-up: registers the built-in kinds (subsys level). */
int pktsched_init(void);

/*
 * Helpers kinds share (net/sched/qdisc_registry.cpp): rate and size
 * tables, the watchdog timer, the class hash, drop propagation, the
 * tree lock and the driver offload calls.
 */
#include <zelvo/hrtimer.h>

/* A rate attribute's transmission times, shared by every ask with equal settings. */
struct qdisc_rate_table {
	struct tc_rate_spec rate;
	u32 data[256];
	struct qdisc_rate_table *next;
	int refcnt;
};

/* mult / 2^shift nanoseconds per byte. */
struct psched_ratecfg {
	u64 rate_bytes_ps;
	u32 mult;
	u16 overhead;
	u16 mpu;
	u8 linklayer;
	u8 shift;
};
/* mult / 2^shift nanoseconds per packet. */
struct psched_pktrate {
	u64 rate_pkts_ps;
	u32 mult;
	u8 shift;
};

/* Shared, freed after a grace period: the transmit path reads it under RCU. */
struct qdisc_size_table {
	struct callback_head rcu;
	struct list_head list;
	struct tc_size_spec szopts;
	int refcnt;
	u16 data[];
};

struct qdisc_watchdog {
	struct hrtimer timer;
	struct Qdisc *qdisc;
};

/* The header every class of a classful kind embeds. */
struct Qdisc_class_common {
	u32 classid;
	unsigned int filter_cnt;
	struct hlist_node hnode;
};
struct Qdisc_class_hash {
	struct hlist_head *hash;
	unsigned int hashsize;
	unsigned int hashmask;
	unsigned int hashelems;
};

struct qdisc_rate_table *qdisc_get_rtab(struct tc_rate_spec *r, struct nlattr *tab, struct netlink_ext_ack *extack);
void qdisc_put_rtab(struct qdisc_rate_table *tab);
void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_rate_spec *conf, u64 rate64);
void psched_ppscfg_precompute(struct psched_pktrate *r, u64 pktrate64);

/* A table or an error pointer. */
struct qdisc_size_table *qdisc_size_table_get(struct nlattr *opt, struct netlink_ext_ack *extack);
void qdisc_put_stab(struct qdisc_size_table *tab);
void qdisc_size_table_apply(struct sk_buff *skb, const struct qdisc_size_table *stab);

void qdisc_watchdog_init_clockid(struct qdisc_watchdog *wd, struct Qdisc *qdisc, clockid_t clockid);
void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc);
void qdisc_watchdog_schedule_range_ns(struct qdisc_watchdog *wd, u64 expires, u64 delta_ns);
void qdisc_watchdog_cancel(struct qdisc_watchdog *wd);

static inline unsigned int qdisc_class_hash_bucket(u32 id, unsigned int mask)
{
	id ^= id >> 8;
	id ^= id >> 4;
	return id & mask;
}
int qdisc_class_hash_init(struct Qdisc_class_hash *clhash);
void qdisc_class_hash_insert(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl);
void qdisc_class_hash_remove(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl);
void qdisc_class_hash_grow(struct Qdisc *sch, struct Qdisc_class_hash *clhash);
void qdisc_class_hash_destroy(struct Qdisc_class_hash *clhash);
struct Qdisc_class_common *qdisc_class_find(const struct Qdisc_class_hash *clhash, u32 id);

/* Tells the parents that n packets of len bytes left this instance's subtree. */
void qdisc_tree_reduce_backlog(struct Qdisc *sch, int n, int len);
void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc);

/* The instance of the device with that handle, or none (RCU readers). */
struct Qdisc *qdisc_find_rcu(struct net_device *dev, u32 handle);

/* The lock that settings changes and statistics reads of an instance take. */
spinlock_t *qdisc_tree_lock_of(struct Qdisc *sch);
void sch_tree_lock(struct Qdisc *sch);
void sch_tree_unlock(struct Qdisc *sch);

/* Driver offload of a qdisc (the device's setup operation). */
int qdisc_offload_dump_helper(struct Qdisc *sch, int type, void *type_data);
void qdisc_offload_graft_helper(struct net_device *dev, struct Qdisc *sch, struct Qdisc *new_q, struct Qdisc *old,
				int type, void *type_data, struct netlink_ext_ack *extack);
void qdisc_offload_query_caps(struct net_device *dev, int type, void *caps, size_t caps_len);
/* The capability query record passed with setup type 0. */
struct tc_query_caps_base {
	int type;
	void *caps;
};
#define TC_QUERY_CAPS 0

/* Start-up: makes "fq_codel" every queue's default (fs level, after it registers). */
int default_qdisc_init(void);
extern struct Qdisc_ops fq_codel_qdisc_ops;
/* fq_codel's statistics records; a class outside 1..flows_cnt gives false and empty qs. */
void fq_codel_stats_read(struct Qdisc *sch, struct tc_fq_codel_stats *st);
bool fq_codel_class_stats_read(struct Qdisc *sch, unsigned long cl, struct gnet_stats_queue *qs,
			       struct tc_fq_codel_stats *st);

/* Setup types of the driver's offload operation used by the built-in kinds. */
#define TC_SETUP_QDISC_MQ 10
#define TC_SETUP_ROOT_QDISC 12
#define TC_SETUP_QDISC_FIFO 18

/* A FIFO offered to the driver: command 0 replace, 1 destroy, 2 statistics. */
enum tc_fifo_command { TC_FIFO_REPLACE, TC_FIFO_DESTROY, TC_FIFO_STATS };
struct tc_qopt_offload_stats {
	struct gnet_stats_basic_sync *bstats;
	struct gnet_stats_queue *qstats;
};
struct tc_fifo_qopt_offload {
	enum tc_fifo_command command;
	u32 handle;
	u32 parent;
	struct tc_qopt_offload_stats stats;
};

/* "mq" offered to the driver: 0 create, 1 destroy, 2 statistics, 3 graft. */
enum tc_mq_command { TC_MQ_CREATE, TC_MQ_DESTROY, TC_MQ_STATS, TC_MQ_GRAFT };
struct tc_mq_opt_offload_graft_params {
	unsigned long queue;
	u32 child_handle;
};
struct tc_mq_qopt_offload {
	enum tc_mq_command command;
	u32 handle;
	union {
		struct tc_qopt_offload_stats stats;
		struct tc_mq_opt_offload_graft_params graft_params;
	};
};

/* A root graft offered to the driver. */
enum tc_root_command { TC_ROOT_GRAFT };
struct tc_root_qopt_offload {
	enum tc_root_command command;
	u32 handle;
	bool ingress;
};

/* The FIFO kinds (net/sched/sch_fifo.cpp) and "blackhole". */
extern struct Qdisc_ops pfifo_qdisc_ops;
extern struct Qdisc_ops bfifo_qdisc_ops;
extern struct Qdisc_ops pfifo_head_drop_qdisc_ops;
extern struct Qdisc_ops blackhole_qdisc_ops;
/* Sets a FIFO child's limit; any other kind is left alone (0). */
int fifo_set_limit(struct Qdisc *q, unsigned int limit);
/* A FIFO child of sch with that limit, or an error pointer. */
struct Qdisc *fifo_create_dflt(struct Qdisc *sch, const struct Qdisc_ops *ops, unsigned int limit,
			       struct netlink_ext_ack *extack);
