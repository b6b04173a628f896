// Segmented callback lists. Segment i is empty when its tail equals the
// one before it; everything from segment i on is empty when the next field
// its tail points to is null. Sequence values compare wrap-aware.
#include <zelvo/rcu_segcblist.h>
#include <zelvo/bug.h>
#include <zelvo/compiler.h>

static inline bool seq_before(u32 a, u32 b) { return (s32)(a - b) < 0; }

struct callback_head *cb_plain_list_take(struct cb_plain_list *l)
{
	struct callback_head *head = l->first;
	if (!head)
		return nullptr;
	l->count--;
	l->first = head->next;
	if (!l->first)
		l->tail = &l->first;
	return head;
}

void segcb_init(struct rcu_segcblist *l)
{
	l->first = nullptr;
	for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
		l->seg_tails[i] = &l->first;
		l->seg_gp_seq[i] = 0;
		l->seg_count[i] = 0;
	}
	l->count = 0;
	l->flags = SEGCBLIST_ENABLED;
}

void segcb_disable(struct rcu_segcblist *l)
{
	WARN_ON_ONCE(l->first);
	WARN_ON_ONCE(l->count);
	l->flags &= (u8)~SEGCBLIST_ENABLED;
}

static inline bool segcb_seg_empty(const struct rcu_segcblist *l, int seg)
{
	if (seg == RCU_DONE_TAIL)
		return l->seg_tails[RCU_DONE_TAIL] == &l->first;
	return l->seg_tails[seg] == l->seg_tails[seg - 1];
}

// No callback after the end of segment seg.
static inline bool segcb_nothing_after(const struct rcu_segcblist *l, int seg) { return !*l->seg_tails[seg]; }

bool segcb_has_done(const struct rcu_segcblist *l) { return segcb_is_enabled(l) && !segcb_seg_empty(l, RCU_DONE_TAIL); }

bool segcb_has_pending(const struct rcu_segcblist *l)
{
	return segcb_is_enabled(l) && !segcb_nothing_after(l, RCU_DONE_TAIL);
}

void segcb_enqueue(struct rcu_segcblist *l, struct callback_head *head)
{
	l->count++;
	l->seg_count[RCU_NEXT_TAIL]++;
	head->next = nullptr;
	*l->seg_tails[RCU_NEXT_TAIL] = head;
	l->seg_tails[RCU_NEXT_TAIL] = &head->next;
}

// Queues head behind every callback already queued, in the highest
// non-empty segment, so that it is done no earlier than they are.
bool segcb_entrain(struct rcu_segcblist *l, struct callback_head *head)
{
	if (!l->count)
		return false;
	l->count++;
	head->next = nullptr;
	int i;
	for (i = RCU_NEXT_TAIL; i > RCU_DONE_TAIL; i--)
		if (!segcb_seg_empty(l, i))
			break;
	l->seg_count[i]++;
	*l->seg_tails[i] = head;
	for (int j = i; j < RCU_CBLIST_NSEGS; j++)
		l->seg_tails[j] = &head->next;
	return true;
}

void segcb_take_done(struct rcu_segcblist *l, struct cb_plain_list *out)
{
	if (!segcb_has_done(l))
		return;
	struct callback_head **done_tail = l->seg_tails[RCU_DONE_TAIL];
	out->count = l->seg_count[RCU_DONE_TAIL];
	*out->tail = l->first;
	l->first = *done_tail;
	*done_tail = nullptr;
	out->tail = done_tail;
	for (int i = RCU_NEXT_TAIL; i >= RCU_DONE_TAIL; i--)
		if (l->seg_tails[i] == done_tail)
			l->seg_tails[i] = &l->first;
	l->seg_count[RCU_DONE_TAIL] = 0;
}

void segcb_add_count(struct rcu_segcblist *l, s32 delta) { l->count += delta; }

// Grace period seq has ended: the middle segments waiting for it are done.
void segcb_advance(struct rcu_segcblist *l, u32 seq)
{
	WARN_ON_ONCE(!segcb_is_enabled(l));
	if (segcb_nothing_after(l, RCU_DONE_TAIL))
		return;

	int i;
	for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
		if (seq_before(seq, l->seg_gp_seq[i]))
			break;
		l->seg_tails[RCU_DONE_TAIL] = l->seg_tails[i];
		l->seg_count[RCU_DONE_TAIL] += l->seg_count[i];
		l->seg_count[i] = 0;
	}
	if (i == RCU_WAIT_TAIL)
		return;

	for (int j = RCU_WAIT_TAIL; j < i; j++)
		l->seg_tails[j] = l->seg_tails[RCU_DONE_TAIL];

	// Move what still waits down into the freed segments.
	for (int j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
		if (l->seg_tails[j] == l->seg_tails[RCU_NEXT_TAIL])
			break;
		l->seg_tails[j] = l->seg_tails[i];
		l->seg_count[j] = l->seg_count[i];
		if (j != i)
			l->seg_count[i] = 0;
		l->seg_gp_seq[j] = l->seg_gp_seq[i];
	}
}

// Assigns the new callbacks, and those waiting for seq or later, to seq.
bool segcb_accelerate(struct rcu_segcblist *l, u32 seq)
{
	WARN_ON_ONCE(!segcb_is_enabled(l));
	if (segcb_nothing_after(l, RCU_DONE_TAIL))
		return false;

	int i;
	for (i = RCU_NEXT_READY_TAIL; i > RCU_DONE_TAIL; i--)
		if (!segcb_seg_empty(l, i) && seq_before(l->seg_gp_seq[i], seq))
			break;

	if (segcb_nothing_after(l, i) || ++i >= RCU_NEXT_TAIL)
		return false;

	for (int k = i + 1; k < RCU_CBLIST_NSEGS; k++) {
		l->seg_count[i] += l->seg_count[k];
		l->seg_count[k] = 0;
	}
	for (int k = i; k < RCU_NEXT_TAIL; k++) {
		l->seg_tails[k] = l->seg_tails[RCU_NEXT_TAIL];
		l->seg_gp_seq[k] = seq;
	}
	return true;
}
