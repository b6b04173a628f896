/*
 * Fragment queues (net/ipv4/inet_fragment.cpp): the datagrams that arrive
 * in pieces, held per family and namespace until every piece is there.
 * The engine knows nothing of IP headers; each family fills one
 * `inet_frags` record and each namespace has one `fqdir` per family, a
 * hash table of queues keyed by the family's key.
 *
 * A queue keeps its fragments in a red-black tree of runs: a run is a
 * chain of exactly adjacent fragments, only its head is a tree node and
 * the others hang off `next_frag`. Fragments that arrive in order join
 * the last run without touching the tree.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/completion.h>
#include <zelvo/llist.h>
#include <zelvo/rbtree.h>
#include <zelvo/refcount.h>
#include <zelvo/rhashtable.h>
#include <zelvo/skbuff.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>
#include <net/drop_reasons.h>

struct net_namespace;
struct kmem_cache;

struct fqdir;
struct inet_frag_queue;

struct inet_frags {
	unsigned int queue_size;
	void (*constructor)(struct inet_frag_queue *q, const void *arg);
	void (*destructor)(struct inet_frag_queue *q);
	void (*expire)(struct timer_list *t);
	struct kmem_cache *cache;
	const char *cache_name;
	struct rhashtable_params hash_params;
	refcount_t users;
	struct completion users_gone;
};

struct fqdir {
	long high_thresh;
	long low_thresh;
	int timeout;
	int max_dist;
	struct inet_frags *family;
	struct net_namespace *net;
	bool dead;
	struct rhashtable table;
	atomic_t mem;
	struct work_struct destroy_work;
	struct llist_node release_link;
};

/* Queue flags: the first two are the family user's, the rest the engine's too. */
enum {
	FRAG_FIRST_IN = 1,
	FRAG_LAST_IN = 2,
	FRAG_COMPLETE = 4,
	FRAG_HASH_DEAD = 8,
	FRAG_DROP = 16,
};

/* Room for the largest family key: two 16-byte addresses and three words. */
#define INET_FRAG_KEY_LEN 44

struct inet_frag_queue {
	struct rhash_head node;
	union {
		u8 key[INET_FRAG_KEY_LEN];
		u32 key_words[INET_FRAG_KEY_LEN / 4];
	};
	struct timer_list timer;
	spinlock_t lock;
	refcount_t refcnt;
	struct rb_root fragments;
	struct sk_buff *tail;
	struct sk_buff *last_run_head;
	s64 stamp;
	int len;
	int received;
	u8 mono_delivery_time;
	u8 flags;
	u16 max_size;
	struct fqdir *dir;
	struct callback_head rcu;
};
static_assert(offsetof(struct inet_frag_queue, key) == sizeof(struct rhash_head));
static_assert(sizeof(((struct inet_frag_queue *)nullptr)->key) == 44);

/*
 * A queued fragment's control block: the network protocol's receive
 * parameters stay in the first 24 bytes, the queue's fields follow.
 */
#define FRAG_CB_PROTO_BYTES 24

struct frag_cb {
	u8 proto[FRAG_CB_PROTO_BYTES];
	struct sk_buff *next_frag;
	int run_len;
	int offset;
};
static_assert(offsetof(struct frag_cb, next_frag) == FRAG_CB_PROTO_BYTES);
static_assert(sizeof(struct frag_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));
static_assert(sizeof(((struct sk_buff *)nullptr)->cb) == 48);

static inline struct frag_cb *FRAG_CB(struct sk_buff *skb) { return (struct frag_cb *)skb->cb; }

/* Results of inserting a fragment. */
enum {
	FRAG_INSERT_OK = 0,
	FRAG_INSERT_DUP = 1,
	FRAG_INSERT_OVERLAP = 2,
};

/* The workqueue the directories are torn down on; made at the pure level. */
extern struct workqueue_struct *inet_frag_wq;
int inet_frag_wq_setup(void);

/* 0, or -ENOMEM when the queue cache cannot be made. */
[[nodiscard]] int inet_frags_init(struct inet_frags *f);
void inet_frags_fini(struct inet_frags *f);

/* 0, -ENOMEM, or the table's error. The caller fills the four settings. */
[[nodiscard]] int fqdir_init(struct fqdir **fqdirp, struct inet_frags *f, struct net_namespace *net);
/* Run after the owner wrote high_thresh 0 and dead true. */
void fqdir_exit(struct fqdir *fqdir);

/* The queue of a key, found or made, with one reference for the caller; null when refused. */
struct inet_frag_queue *inet_frag_find(struct fqdir *fqdir, const void *key);
int inet_frag_queue_insert(struct inet_frag_queue *q, struct sk_buff *skb, int offset, int end);
/* The link the remaining fragments are chained at, or null. */
void *inet_frag_reasm_prepare(struct inet_frag_queue *q, struct sk_buff *skb, struct sk_buff *parent);
void inet_frag_reasm_finish(struct inet_frag_queue *q, struct sk_buff *head, void *reasm_data, bool try_coalesce);
struct sk_buff *inet_frag_pull_head(struct inet_frag_queue *q);
void inet_frag_kill(struct inet_frag_queue *q);
void inet_frag_destroy(struct inet_frag_queue *q);
/* Frees every queued buffer with the reason; the sum of their true sizes. */
unsigned int inet_frag_rbtree_purge(struct rb_root *root, enum skb_drop_reason reason);

/* Drops a reference; the last one destroys the queue. */
static inline void inet_frag_put(struct inet_frag_queue *q)
{
	if (refcount_dec_and_test(&q->refcnt))
		inet_frag_destroy(q);
}

/*
 * What to do with a reassembled header's ECN bits, by the OR over the
 * fragments of 1 << codepoint: 0xff drop, 3 set CE, 0 leave them.
 */
#define IPFRAG_ECN_NOT_ECT 0x01
#define IPFRAG_ECN_ECT_1 0x02
#define IPFRAG_ECN_ECT_0 0x04
#define IPFRAG_ECN_CE 0x08

extern const u8 ip_frag_ecn_table[16];

/* The IPv4 family's start-up: its queue cache and settings. */
void ip_frag_setup(void);
extern struct inet_frags ip4_frags;
