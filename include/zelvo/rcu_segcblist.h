/*
 * Segmented RCU callback lists (kernel/rcu/rcu_segcblist.cpp): one singly
 * linked list cut by four tails into done, wait, next-ready and next
 * segments. The two middle segments remember the grace-period sequence at
 * whose end they are done. Callers hold their queue's lock (interrupts off).
 */
#pragma once

#include <zelvo/types.h>

#define RCU_DONE_TAIL 0
#define RCU_WAIT_TAIL 1
#define RCU_NEXT_READY_TAIL 2
#define RCU_NEXT_TAIL 3
#define RCU_CBLIST_NSEGS 4

#define SEGCBLIST_ENABLED 0x1

struct rcu_segcblist {
	struct callback_head *first;
	struct callback_head **seg_tails[RCU_CBLIST_NSEGS];
	u32 seg_gp_seq[RCU_CBLIST_NSEGS];
	s32 count;
	s32 seg_count[RCU_CBLIST_NSEGS];
	u8 flags;
};

/* A plain list of callbacks taken off a segmented list for invoking. */
struct cb_plain_list {
	struct callback_head *first;
	struct callback_head **tail;
	s32 count;
};

static inline void cb_plain_list_init(struct cb_plain_list *l)
{
	l->first = nullptr;
	l->tail = &l->first;
	l->count = 0;
}
struct callback_head *cb_plain_list_take(struct cb_plain_list *l);

void segcb_init(struct rcu_segcblist *l);
void segcb_disable(struct rcu_segcblist *l);
static inline bool segcb_is_enabled(const struct rcu_segcblist *l) { return l->flags & SEGCBLIST_ENABLED; }
static inline bool segcb_empty(const struct rcu_segcblist *l) { return !l->first; }
static inline s32 segcb_n_cbs(const struct rcu_segcblist *l) { return l->count; }
bool segcb_has_done(const struct rcu_segcblist *l);
bool segcb_has_pending(const struct rcu_segcblist *l);
void segcb_enqueue(struct rcu_segcblist *l, struct callback_head *head);
bool segcb_entrain(struct rcu_segcblist *l, struct callback_head *head);
void segcb_take_done(struct rcu_segcblist *l, struct cb_plain_list *out);
void segcb_add_count(struct rcu_segcblist *l, s32 delta);
void segcb_advance(struct rcu_segcblist *l, u32 seq);
bool segcb_accelerate(struct rcu_segcblist *l, u32 seq);
