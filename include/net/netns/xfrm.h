/*
 * A namespace's IPsec state: the policy database (exact tables per
 * direction, inexact bins, the index table and the list of all policies),
 * the settings under /proc/sys/net/core and the locks that guard them.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/seqlock.h>
#include <zelvo/spinlock.h>
#include <zelvo/workqueue.h>

struct ctl_table_header;
struct sock;

/* One direction's exact table with the prefix lengths a selector must reach. */
struct xfrm_policy_exact_table {
	struct hlist_head *table;
	unsigned int hmask;
	u8 dbits4;
	u8 sbits4;
	u8 dbits6;
	u8 sbits6;
};

/* Local and remote prefix thresholds, read under the sequence lock; a change rebuilds the tables. */
struct xfrm_policy_thresholds {
	struct work_struct work;
	seqlock_t lock;
	u8 lbits4;
	u8 rbits4;
	u8 lbits6;
	u8 rbits6;
};

struct netns_xfrm_settings {
	u32 aevent_etime;
	u32 aevent_rseqth;
	int larval_drop;
	int acq_expires;
	struct ctl_table_header *header;
};

struct netns_xfrm {
	/* Main and socket policies, newest first, walk entries mixed in. */
	struct list_head policy_all;
	struct hlist_head *index_table;
	unsigned int index_hmask;
	/* Advanced by 8 for every generated index. */
	unsigned int index_next;
	struct hlist_head inexact[3];
	struct xfrm_policy_exact_table exact[3];
	/* Main policies of directions 0-2, then socket policies. */
	unsigned int policy_count[6];
	struct work_struct resize_work;
	struct xfrm_policy_thresholds thresholds;
	struct list_head bins;
	/* Per direction: 1 blocks traffic no policy covers; anything else lets it pass. */
	u8 policy_default[3];
	/* Odd while a resize or rebuild moves policies between exact chains. */
	seqcount_t hash_generation;
	spinlock_t policy_lock;
	/* SAs, newest first, walk cursors mixed in; four tables of one size. */
	struct list_head sa_all;
	struct hlist_head *sa_bydst;
	struct hlist_head *sa_bysrc;
	struct hlist_head *sa_byspi;
	struct hlist_head *sa_byseq;
	unsigned int sa_hmask;
	unsigned int sa_count;
	struct work_struct sa_resize_work;
	/* Odd while the SA tables are rebuilt. */
	seqcount_t sa_hash_generation;
	spinlock_t state_lock;
	struct mutex cfg_mutex;
	struct netns_xfrm_settings settings;
	/* The IPsec netlink socket a key-manager module creates; null without one. */
	struct sock *nlsk;
};
