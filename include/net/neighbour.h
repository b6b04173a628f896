/*
 * Neighbour tables (net/core/neighbour.cpp): per family, the link-layer
 * address of a next hop on a device, its reachability state, the packets
 * waiting for it to resolve and the link-layer header cached for it; the
 * parameter sets that tune probing per device; and the proxy entries a
 * family answers for on behalf of other hosts.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>
#include <zelvo/seqlock.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>
#include <zelvo/skbuff.h>
#include <zelvo/rcupdate.h>
#include <zelvo/jiffies.h>
#include <zelvo/irqflags.h>
#include <uapi/neighbour.h>

struct net_device;
struct net_namespace;
struct netlink_ext_ack;
struct neighbour;
struct neigh_table;
struct seq_file;

/* The largest cached link-layer header. */
#define HH_DATA_LEN 128
/* Headers are right-aligned in blocks of this size, ending where the packet data starts. */
#define HH_DATA_MOD 16

/* A cached link-layer header: its length, the sequence count guarding it, the data. */
struct hh_cache {
	unsigned int hdr_len;
	seqcount_t hdr_seq;
	u8 hdr_data[HH_DATA_LEN] __attribute__((aligned(8)));
};

/* State sets the state machine tests against. */
#define NUD_IN_TIMER (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)
/* Usable for output without starting resolution. */
#define NUD_SEND_READY (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)
/* Left alone by the periodic reclaim. */
#define NUD_GC_SKIP (NUD_IN_TIMER | NUD_PERMANENT)
static_assert(NUD_IN_TIMER == 0x1b && NUD_VALID == 0xde && NUD_CONNECTED == 0xc2 && NUD_SEND_READY == 0xda &&
	      NUD_GC_SKIP == 0x9b);

/* The managed flag as stored in an entry's flags: extended flags sit above the message's byte. */
#define NTF_EXT_SHIFT 8
#define NTF_MANAGED (NTF_EXT_MANAGED << NTF_EXT_SHIFT)

/* Flags of an update (neigh_update_core). */
#define NEIGH_UPDATE_F_OVERRIDE 0x01
#define NEIGH_UPDATE_F_WEAK_OVERRIDE 0x02
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x04
#define NEIGH_UPDATE_F_USE 0x08
#define NEIGH_UPDATE_F_MANAGED 0x10
#define NEIGH_UPDATE_F_EXT_LEARNED 0x20
#define NEIGH_UPDATE_F_ISROUTER 0x40
#define NEIGH_UPDATE_F_ADMIN 0x80

/* The tunable values of a parameter set, by index. */
enum {
	NEIGH_VAR_MCAST_SOLICIT,
	NEIGH_VAR_UCAST_SOLICIT,
	NEIGH_VAR_APP_SOLICIT,
	NEIGH_VAR_MCAST_RESOLICIT,
	NEIGH_VAR_RETRANS_TIME,
	NEIGH_VAR_BASE_REACHABLE_TIME,
	NEIGH_VAR_DELAY_FIRST_PROBE_TIME,
	NEIGH_VAR_INTERVAL_PROBE_TIME_MS,
	NEIGH_VAR_GC_STALE_TIME,
	NEIGH_VAR_UNRES_QLEN_BYTES,
	NEIGH_VAR_PROXY_QLEN,
	NEIGH_VAR_ANYCAST_DELAY,
	NEIGH_VAR_PROXY_DELAY,
	NEIGH_VAR_LOCKTIME,
	NEIGH_VAR_DATA_MAX,
};

struct neigh_parms {
	struct net_namespace *net;
	struct net_device *dev;
	struct list_head link;
	int (*neigh_setup)(struct neighbour *n);
	struct neigh_table *table;
	void *sysctl;
	int dead;
	refcount_t refcnt;
	struct callback_head rcu;
	int reachable_time;
	u32 proxy_backlog;
	int values[NEIGH_VAR_DATA_MAX];
	/* Bit i: value i was written on this set. */
	unsigned long values_set;
};

#define NEIGH_VAR(p, attr) ((p)->values[NEIGH_VAR_##attr])
/* Writes a value and marks it as the set's own. */
static inline void neigh_var_set(struct neigh_parms *p, int index, int val)
{
	__atomic_fetch_or(&p->values_set, 1UL << index, __ATOMIC_RELAXED);
	p->values[index] = val;
}
#define NEIGH_VAR_SET(p, attr, val) neigh_var_set(p, NEIGH_VAR_##attr, val)
/* Marks every value as the set's own: the table's defaults no longer reach it. */
static inline void neigh_parms_mark_all_set(struct neigh_parms *p) { p->values_set = (1UL << NEIGH_VAR_DATA_MAX) - 1; }

/* Counters, in this order. */
struct neigh_stats {
	unsigned long allocs;
	unsigned long destroys;
	unsigned long hash_grows;
	unsigned long res_failed;
	unsigned long lookups;
	unsigned long hits;
	unsigned long rcv_probes_mcast;
	unsigned long rcv_probes_ucast;
	unsigned long periodic_gc_runs;
	unsigned long forced_gc_runs;
	unsigned long unres_discards;
	unsigned long table_fulls;
};
static_assert(sizeof(struct neigh_stats) == 12 * sizeof(unsigned long));

struct neigh_ops {
	int family;
	void (*solicit)(struct neighbour *n, struct sk_buff *skb);
	void (*error_report)(struct neighbour *n, struct sk_buff *skb);
	int (*output)(struct neighbour *n, struct sk_buff *skb);
	int (*connected_output)(struct neighbour *n, struct sk_buff *skb);
};

struct neighbour {
	struct neighbour *next;
	struct neigh_table *tbl;
	struct neigh_parms *parms;
	unsigned long confirmed_at;
	unsigned long updated_at;
	refcount_t refcnt;
	unsigned int pending_bytes;
	/* Aligned as a packet is: the queue head doubles as a list node. */
	struct sk_buff_head pending __attribute__((aligned(8)));
	struct timer_list timer;
	unsigned long used_at;
	atomic_t probes;
	u8 state;
	u8 type;
	u8 dead;
	u8 protocol;
	u32 flags;
	seqcount_t ha_seq;
	u8 ha[32] __attribute__((aligned(8)));
	/* hdr_len, hdr_seq and hdr_data: the cached link-layer header. */
	struct hh_cache hh;
	int (*output)(struct neighbour *n, struct sk_buff *skb);
	const struct neigh_ops *ops;
	struct list_head gc_link;
	struct list_head managed_link;
	struct callback_head rcu;
	struct net_device *dev;
	u8 key[] __attribute__((aligned(4)));
};

struct neigh_hashtab {
	struct neighbour **buckets;
	u32 shift;
	u32 rnd[4];
	struct callback_head rcu;
};

/* A proxy entry: answered for on one device, or on every device when dev is null. */
struct pneigh_node {
	struct pneigh_node *next;
	struct net_namespace *net;
	struct net_device *dev;
	u32 flags;
	u8 protocol;
	u8 permanent;
	u8 key[] __attribute__((aligned(4)));
};

#define PNEIGH_HASHMASK 0xF

struct neigh_table {
	int family;
	u32 entry_size;
	u32 key_len;
	__be16 protocol;
	u32 (*hash)(const void *key, const struct net_device *dev, u32 *rnd);
	bool (*key_eq)(const struct neighbour *n, const void *key);
	int (*constructor)(struct neighbour *n);
	int (*proxy_constructor)(struct pneigh_node *n);
	void (*proxy_destructor)(struct pneigh_node *n);
	void (*proxy_redo)(struct sk_buff *skb);
	int (*key_is_multicast)(const void *key);
	bool (*may_add)(const struct net_device *dev, struct netlink_ext_ack *extack);
	const char *name;
	struct neigh_parms parms;
	struct list_head parms_head;
	int gc_interval;
	int gc_thresh1;
	int gc_thresh2;
	int gc_thresh3;
	unsigned long last_flush;
	struct delayed_work gc_work;
	struct delayed_work managed_work;
	struct timer_list proxy_timer;
	struct sk_buff_head proxy_queue __attribute__((aligned(8)));
	atomic_t entry_count;
	atomic_t gc_count;
	struct list_head gc_head;
	struct list_head managed_head;
	unsigned long last_reach_refresh;
	struct neigh_stats *stats;
	struct neigh_hashtab *hashtab;
	struct pneigh_node **proxy_buckets;
};

/* The driver's private area right behind the entry. */
static inline void *neighbour_priv(const struct neighbour *n) { return (char *)n + n->tbl->entry_size; }

/* Registry slots; index 3 of neigh_xmit means "link layer, no table". */
enum {
	NEIGH_ARP_TABLE = 0,
	NEIGH_ND_TABLE = 1,
	NEIGH_NR_TABLES = 3,
	NEIGH_LINK_TABLE = NEIGH_NR_TABLES,
};
extern struct neigh_table *neigh_tables[NEIGH_NR_TABLES];

/* What a packet in the proxy queue carries in its control area. */
struct neigh_packet_cb {
	unsigned long due_at;
	u32 flags;
};
#define LOCALLY_ENQUEUED 0x1
#define NEIGH_CB(skb) ((struct neigh_packet_cb *)(skb)->cb)

/* Per-processor counters are bumped with interrupts disabled. */
#define NEIGH_STAT_INC(tbl, field)                     \
	do {                                           \
		unsigned long __nsf;                   \
		local_irq_save(__nsf);                 \
		(tbl)->stats->field++;                 \
		local_irq_restore(__nsf);              \
	} while (0)

/*
 * The IPv4 table's hash: the key (0 on loopback and point-to-point
 * devices, whose entries are one per device) mixed with the device
 * record's address.
 */
static inline u32 neigh_ipv4_hash(u32 key, const struct net_device *dev, u32 rnd0)
{
	return (key ^ (u32)(unsigned long)dev) * rnd0;
}

/* Tables and entries. */
void neigh_table_init(int index, struct neigh_table *tbl);
int neigh_table_clear(int index, struct neigh_table *tbl);
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref);
struct neighbour *neigh_create_entry(struct neigh_table *tbl, const void *pkey, struct net_device *dev, u32 flags,
				     bool exempt_from_gc, bool want_ref);
static inline struct neighbour *neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	return __neigh_create(tbl, pkey, dev, true);
}
void neigh_destroy(struct neighbour *n);
static inline void neigh_hold(struct neighbour *n) { refcount_inc(&n->refcnt); }
static inline void neigh_release(struct neighbour *n)
{
	if (refcount_dec_and_test(&n->refcnt))
		neigh_destroy(n);
}
struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl);
void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms);
unsigned long neigh_rand_reach_time(unsigned long base);
int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev);
/* Takes an entry out of the table when the caller's reference is the only one left: whether it went. */
bool neigh_remove_one(struct neighbour *ndel, struct neigh_table *tbl);
int neigh_carrier_down(struct neigh_table *tbl, struct net_device *dev);
void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev);
void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie);
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *));
int neigh_discard_output(struct neighbour *n, struct sk_buff *skb);

/* The state machine and output. */
int __neigh_event_send(struct neighbour *n, struct sk_buff *skb, bool immediate_ok);
/* The send check: 0 when the caller may transmit now. */
static inline int neigh_event_send_probe(struct neighbour *n, struct sk_buff *skb, bool immediate_ok)
{
	unsigned long now = jiffies;

	if (READ_ONCE(n->used_at) != now)
		WRITE_ONCE(n->used_at, now);
	if (!(READ_ONCE(n->state) & NUD_SEND_READY))
		return __neigh_event_send(n, skb, immediate_ok);
	return 0;
}
static inline int neigh_event_send(struct neighbour *n, struct sk_buff *skb)
{
	return neigh_event_send_probe(n, skb, true);
}
int neigh_resolve_output(struct neighbour *n, struct sk_buff *skb);
int neigh_connected_output(struct neighbour *n, struct sk_buff *skb);
int neigh_direct_output(struct neighbour *n, struct sk_buff *skb);
/*
 * Sends skb through a cached link-layer header, copied in front in whole
 * 16-byte blocks: the transmit result, or 1 (dropped, freed, warned once)
 * when the headroom is short (net/core/filter_redirect.cpp).
 */
int neigh_hh_output(const struct hh_cache *hh, struct sk_buff *skb);
int neigh_update(struct neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid);
int neigh_update_core(struct neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
		      struct netlink_ext_ack *extack);
void __neigh_set_probe_once(struct neighbour *n);
struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr, struct net_device *dev);
int neigh_xmit(int index, struct net_device *dev, const void *addr, struct sk_buff *skb);

/* Proxy entries and the proxy queue. */
struct pneigh_node *__pneigh_lookup(struct neigh_table *tbl, struct net_namespace *net, const void *key,
				    struct net_device *dev);
struct pneigh_node *pneigh_lookup(struct neigh_table *tbl, struct net_namespace *net, const void *key,
				  struct net_device *dev, int creat);
int pneigh_delete(struct neigh_table *tbl, struct net_namespace *net, const void *key, struct net_device *dev);
void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb);

/* Routing-netlink messages: announcements on the neighbour group, and message building. */
void neigh_send_event(struct neighbour *n, int type, int flags, u32 pid);
/* Tells user space that a solicitation is wanted. */
void neigh_app_ns(struct neighbour *n);
int neigh_fill_msg(struct sk_buff *skb, struct neighbour *n, u32 pid, u32 seq, int type, unsigned int flags);
int pneigh_fill_msg(struct sk_buff *skb, struct pneigh_node *pn, u32 pid, u32 seq, unsigned int flags,
		    struct neigh_table *tbl);
/* The entry and table request handlers, registered at start-up. */
int neigh_netlink_init(void);
struct nla_policy;
extern const struct nla_policy neigh_msg_policy[NA_MAX + 1];

/* Sysctl directories "net/ipv4/neigh/<set>" and "net/ipv6/neigh/<set>" of parameter sets. */
struct ctl_table;
typedef int proc_handler_t(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p, proc_handler_t *handler);
void neigh_sysctl_unregister(struct neigh_parms *p);
/* The plain, seconds and milliseconds handlers, followed by the write hook (for families' own handlers). */
int neigh_proc_dointvec(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_jiffies(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_ms_jiffies(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* A listing walk's state, the private record of the family's listing file (zero-filled). */
struct neigh_iter_state {
	struct net_namespace *net;
	struct neigh_table *table;
	struct neigh_hashtab *hashtab;
	void *(*sub_iter)(struct neigh_iter_state *state, struct neighbour *n, loff_t *pos);
	u32 bucket;
	u32 flags;
};
/* Walk flags: neighbour entries only; in the proxy phase (internal); skip entries with no state beyond noarp. */
#define NEIGH_SEQ_NEIGH_ONLY 0x1
#define NEIGH_SEQ_IS_PNEIGH 0x2
#define NEIGH_SEQ_SKIP_NOARP 0x4
void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int neigh_seq_flags);
void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(struct seq_file *seq, void *v);
