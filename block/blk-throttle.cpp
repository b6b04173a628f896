// Throttling of block I/O by control group. Each group and direction has
// a budget per 10-jiffy slice from its byte and I/O limits; a bio over it
// waits in its group, first in first out, and the group sits in its parent
// service queue's tree by the time it may go next. Pending timers move
// released bios up one level at a time; at the top the work on "kthrotld"
// submits them without a second check.
#include "blk-throttle.h"
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernfs.h>
#include <zelvo/math64.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>

// A submitted bio comes in through blk_throtl_bio; if a rule applies, __blk_throtl_bio charges it
// level by level and parks it at the first group that has a backlog or lacks budget.
// tg_update_disptime then keys that group in its parent's tree, and throtl_schedule_next_dispatch
// arms the timer whose function releases bios through throtl_select_dispatch. Submission and timer
// share the slices, queues and trees under the queue lock. The limit files call
// tg_update_carryover before a change and tg_conf_updated after it. q->td must be set before a
// group is initialised, since throtl_pd_init copies it.
static struct workqueue_struct *kthrotld_workqueue;

#define THROTL_READ 0
#define THROTL_WRITE 1

// The low bit of the operation is the array index: even operations count as reads, odd ones as
// writes.
static int bio_dir(const struct bio *bio) { return bio_op(bio) & 1; }

static bool throtl_on_dfl(void) { return io_cgrp_subsys_on_dfl_key > 0; }

// The group whose own service queue sq is; null for a disk's top level.
static struct throtl_grp *sq_to_tg(struct throtl_service_queue *sq)
{
	// throtl_pd_init gives each group's queue a parent, while the one inside throtl_data keeps the
	// null from kzalloc. That null is the sole mark of the top level; container_of on the top
	// queue would give a pointer to no group.
	if (sq && sq->parent_sq)
		return container_of(sq, struct throtl_grp, service_queue);
	return nullptr;
}

static struct throtl_data *sq_to_td(struct throtl_service_queue *sq)
{
	struct throtl_grp *tg = sq_to_tg(sq);

	// A group's queue leads to the disk's data by pointer; the top queue sits inside that data.
	return tg ? tg->td : container_of(sq, struct throtl_data, service_queue);
}

// The root cgroup's groups on the unified hierarchy are never limited.
static u64 tg_bps_limit(struct throtl_grp *tg, int rw)
{
	struct blkcg_gq *blkg = tg_to_blkg(tg);

	if (throtl_on_dfl() && !blkg->parent)
		return THROTL_BPS_UNLIMITED;
	return tg->bps[rw];
}

static u32 tg_iops_limit(struct throtl_grp *tg, int rw)
{
	struct blkcg_gq *blkg = tg_to_blkg(tg);

	if (throtl_on_dfl() && !blkg->parent)
		return THROTL_IOPS_UNLIMITED;
	return tg->iops[rw];
}

u64 calculate_bytes_allowed(u64 bps_limit, unsigned long jiffy_elapsed)
{
	// Past 70 bits the product divided by HZ may not fit: as good as unlimited.
	if (fls64(bps_limit) + fls64(jiffy_elapsed) > 70)
		return THROTL_BPS_UNLIMITED;
	// With HZ at 100, 1000 bytes per second over 10 jiffies allow 1000 * 10 / 100 = 100 bytes. The
	// helper keeps the full product, which can pass 64 bits although the quotient fits.
	return mul_u64_u64_div_u64(bps_limit, jiffy_elapsed, HZ);
}

u32 calculate_io_allowed(u32 iops_limit, unsigned long jiffy_elapsed)
{
	// With HZ at 100, 50 I/Os per second over 10 jiffies allow 5. The division rounds down, so 5
	// per second allow 0 in the same time.
	u64 allowed = (u64)iops_limit * jiffy_elapsed / HZ;

	return allowed > THROTL_IOPS_UNLIMITED ? THROTL_IOPS_UNLIMITED : (u32)allowed;
}

// Budgets are signed once carryovers join them; an unlimited one stays the largest.
static s64 throtl_bytes_budget(u64 allowed) { return allowed > (u64)S64_MAX ? S64_MAX : (s64)allowed; }

static u32 throtl_bio_data_size(const struct bio *bio)
{
	// A discard carries no data, so it is charged a fixed amount and not the size of the range it
	// names.
	if (bio_op(bio) == BIO_OP_DISCARD)
		return THROTL_DISCARD_BYTES;
	return bio->cursor.size;
}

/* ---- Queue nodes and service queues ---- */

static void throtl_qnode_init(struct throtl_qnode *qn, struct throtl_grp *tg)
{
	INIT_LIST_HEAD(&qn->node);
	bio_queue_init(&qn->bios);
	qn->tg = tg;
}

// A qnode on a list holds a reference on its group.
static void throtl_qnode_add_bio(struct bio *bio, struct throtl_qnode *qn, struct list_head *queued)
{
	bio_queue_add(&qn->bios, bio);
	// An unlinked node means that the qnode was idle: it joins the tail and takes its reference.
	// One already listed just grows, so a single reference covers all its bios.
	if (list_empty(&qn->node)) {
		list_add_tail(&qn->node, queued);
		blkg_get(tg_to_blkg(qn->tg));
	}
}

static struct bio *throtl_peek_queued(struct list_head *queued)
{
	struct throtl_qnode *qn;

	if (list_empty(queued))
		return nullptr;
	qn = list_first_entry(queued, struct throtl_qnode, node);
	// A listed qnode holds at least one bio, because throtl_pop_queued unlinks it when the last
	// one leaves.
	WARN_ON_ONCE(!qn->bios.head);
	return qn->bios.head;
}

// The first bio of the first qnode; a qnode that keeps bios goes to the
// tail, so that the groups take turns. The emptied qnode's group reference
// is dropped, or handed to the caller through tg_to_put.
static struct bio *throtl_pop_queued(struct list_head *queued, struct throtl_grp **tg_to_put)
{
	struct throtl_qnode *qn;
	struct bio *bio;

	if (list_empty(queued))
		return nullptr;
	qn = list_first_entry(queued, struct throtl_qnode, node);
	bio = bio_queue_pop(&qn->bios);
	WARN_ON_ONCE(!bio);
	if (bio_queue_empty(&qn->bios)) {
		list_del_init(&qn->node);
		if (tg_to_put)
			*tg_to_put = qn->tg;
		else
			blkg_put(tg_to_blkg(qn->tg));
	} else {
		// With qnode A holding a1 and a2 and qnode B holding b1, successive pops give a1, b1, a2.
		list_move_tail(&qn->node, queued);
	}
	return bio;
}

static void throtl_pending_timer_fn(struct timer_list *t);

static void throtl_service_queue_init(struct throtl_service_queue *sq)
{
	INIT_LIST_HEAD(&sq->queued[THROTL_READ]);
	INIT_LIST_HEAD(&sq->queued[THROTL_WRITE]);
	sq->pending_tree = RB_ROOT_CACHED;
	// Groups and disks share one timer function, which finds out from the queue which of the two
	// it serves. The timer is not armed here.
	timer_setup(&sq->pending_timer, throtl_pending_timer_fn, 0);
}

// Equal times go right: after the groups already waiting for that time.
static void tg_service_queue_add(struct throtl_grp *tg)
{
	struct throtl_service_queue *parent_sq = tg->service_queue.parent_sq;
	struct rb_node **node = &parent_sq->pending_tree.root.node;
	struct rb_node *parent = nullptr;
	// Stays true only if the walk never turns right, in which case this node is the new cached
	// first. A wrong value would make throtl_rb_first return a group that is not the earliest.
	bool leftmost = true;

	while (*node) {
		struct throtl_grp *other = rb_entry(*node, struct throtl_grp, rb_node);

		parent = *node;
		// time_before works on the signed difference, so the order survives a wrap of jiffies.
		if (time_before(tg->disptime, other->disptime)) {
			node = &parent->left;
		} else {
			node = &parent->right;
			leftmost = false;
		}
	}
	rb_link_node(&tg->rb_node, parent, node);
	rb_insert_color_cached(&tg->rb_node, &parent_sq->pending_tree, leftmost);
}

// THROTL_TG_PENDING mirrors the group's presence in the parent's tree. Testing it here and in
// throtl_dequeue_tg makes repeated calls harmless: no node is linked or erased twice and
// nr_pending stays equal to the number of groups in the tree.
static void throtl_enqueue_tg(struct throtl_grp *tg)
{
	if (tg->flags & THROTL_TG_PENDING)
		return;
	tg_service_queue_add(tg);
	tg->flags |= THROTL_TG_PENDING;
	tg->service_queue.parent_sq->nr_pending++;
}

static void throtl_dequeue_tg(struct throtl_grp *tg)
{
	struct throtl_service_queue *parent_sq = tg->service_queue.parent_sq;

	if (!(tg->flags & THROTL_TG_PENDING))
		return;
	rb_erase_cached(&tg->rb_node, &parent_sq->pending_tree);
	RB_CLEAR_NODE(&tg->rb_node);
	parent_sq->nr_pending--;
	tg->flags &= ~THROTL_TG_PENDING;
}

static struct throtl_grp *throtl_rb_first(struct throtl_service_queue *sq)
{
	struct rb_node *n = rb_first_cached(&sq->pending_tree);

	return n ? rb_entry(n, struct throtl_grp, rb_node) : nullptr;
}

static void throtl_schedule_pending_timer(struct throtl_service_queue *sq, unsigned long expires)
{
	// The delay is capped at THROTL_MAX_WAIT_SLICES slices. A timer that fires before its group is
	// due finds nothing to dispatch and is armed again, so the cap costs extra wake-ups but
	// releases nothing early.
	unsigned long max_expire = jiffies + THROTL_MAX_WAIT_SLICES * sq_to_td(sq)->throtl_slice;

	if (time_after(expires, max_expire))
		expires = max_expire;
	mod_timer(&sq->pending_timer, expires);
}

// True when nothing is to be done now (the timer is armed, or nothing
// waits); false when the caller must dispatch at once.
static bool throtl_schedule_next_dispatch(struct throtl_service_queue *sq, bool force)
{
	if (!sq->nr_pending)
		return true;
	// With force the timer is armed even for a time already reached, for callers that do not
	// dispatch themselves. Without it, false sends the timer function round its loop again.
	sq->first_pending_disptime = throtl_rb_first(sq)->disptime;
	if (force || time_after(sq->first_pending_disptime, jiffies)) {
		throtl_schedule_pending_timer(sq, sq->first_pending_disptime);
		return true;
	}
	return false;
}

/* ---- Slices ---- */

static unsigned long throtl_slice_len(struct throtl_grp *tg) { return tg->td->throtl_slice; }

// Slices need not be a power of two.
static unsigned long throtl_roundup(unsigned long x, unsigned long y) { return (x + y - 1) / y * y; }

static bool throtl_slice_used(struct throtl_grp *tg, int rw)
{
	// time_in_range includes both ends, so a slice still counts as running in the jiffy equal to
	// slice_end.
	return !time_in_range(jiffies, tg->slice_start[rw], tg->slice_end[rw]);
}

// Opens a slice at the present jiffy with nothing dispatched. tg_conf_updated passes false for
// clear_carryover, because the balance just worked out under the old limit has to last into the
// new slice.
static void throtl_start_new_slice(struct throtl_grp *tg, int rw, bool clear_carryover)
{
	tg->bytes_disp[rw] = 0;
	tg->io_disp[rw] = 0;
	if (clear_carryover) {
		tg->carryover_bytes[rw] = 0;
		tg->carryover_ios[rw] = 0;
	}
	tg->slice_start[rw] = jiffies;
	tg->slice_end[rw] = jiffies + throtl_slice_len(tg);
}

// Opens a parent's slice when a child's bio arrives after the parent's own slice ran out. A child
// slice that began 20 jiffies ago gives the parent a start 20 jiffies back, and so that much
// budget at once; the parent's start is not moved backwards for it.
static void throtl_start_new_slice_with_credit(struct throtl_grp *tg, int rw, unsigned long start)
{
	tg->bytes_disp[rw] = 0;
	tg->io_disp[rw] = 0;
	tg->carryover_bytes[rw] = 0;
	tg->carryover_ios[rw] = 0;
	// The child waited through part of this time already.
	if (time_after(start, tg->slice_start[rw]))
		tg->slice_start[rw] = start;
	tg->slice_end[rw] = jiffies + throtl_slice_len(tg);
}

static void throtl_extend_slice(struct throtl_grp *tg, int rw, unsigned long jiffy_end)
{
	// The rounding is on the absolute jiffy: with a slice of 10, an end of 1003 becomes 1010 and
	// 1010 stays.
	tg->slice_end[rw] = throtl_roundup(jiffy_end, throtl_slice_len(tg));
}

// Whole slices that have passed leave the budget, with what they allowed.
static void throtl_trim_slice(struct throtl_grp *tg, int rw)
{
	unsigned long slice = throtl_slice_len(tg), time_elapsed;
	s64 bytes_trim, io_trim;

	BUG_ON(time_before(tg->slice_end[rw], tg->slice_start[rw]));
	// A slice that has run out is left alone here; tg_may_dispatch replaces or extends it when the
	// next bio asks.
	if (throtl_slice_used(tg, rw))
		return;
	throtl_extend_slice(tg, rw, jiffies + slice);
	// At 25 jiffies into a slice of 10 this gives 20. With 1000 bytes per second, HZ at 100 and no
	// carryover, 200 bytes are deducted, so 230 dispatched become 30 and the start moves on by 20.
	// The 5 jiffies of the unfinished slice stay.
	time_elapsed = (jiffies - tg->slice_start[rw]) / slice * slice;
	if (!time_elapsed)
		return;
	bytes_trim = throtl_bytes_budget(calculate_bytes_allowed(tg_bps_limit(tg, rw), time_elapsed)) +
		     tg->carryover_bytes[rw];
	io_trim = (s64)calculate_io_allowed(tg_iops_limit(tg, rw), time_elapsed) + tg->carryover_ios[rw];
	// When neither budget yields a whole unit, the start stays where it is and the time goes on
	// counting; moving it would throw that time away.
	if (bytes_trim <= 0 && io_trim <= 0)
		return;
	tg->carryover_bytes[rw] = 0;
	tg->carryover_ios[rw] = 0;
	if (bytes_trim > 0 && (u64)bytes_trim < tg->bytes_disp[rw])
		tg->bytes_disp[rw] -= (u64)bytes_trim;
	else if (bytes_trim > 0)
		tg->bytes_disp[rw] = 0;
	if (io_trim > 0 && (u64)io_trim < tg->io_disp[rw])
		tg->io_disp[rw] -= (u32)io_trim;
	else if (io_trim > 0)
		tg->io_disp[rw] = 0;
	tg->slice_start[rw] += time_elapsed;
}

// Returns 0 if the bio fits the budget of the slices begun so far, otherwise the jiffies to wait.
// Take 1000 bytes per second, HZ 100, a slice of 10 and 3 jiffies elapsed: the budget is 100, and
// with 80 dispatched a 50-byte bio is 30 over. Those 30 take 3 jiffies, and the 7 left of the
// current slice are added because its budget is already counted in full, which makes 10.
static unsigned long tg_within_bps_limit(struct throtl_grp *tg, struct bio *bio, u64 bps_limit)
{
	int rw = bio_dir(bio);
	unsigned long slice = throtl_slice_len(tg), jiffy_elapsed, jiffy_elapsed_rnd, jiffy_wait;
	u64 bio_size = throtl_bio_data_size(bio);
	s64 bytes_allowed, extra;

	if (bps_limit == THROTL_BPS_UNLIMITED || bio_flagged(bio, BIO_STATE_BPS_THROTTLED))
		return 0;
	jiffy_elapsed = jiffy_elapsed_rnd = jiffies - tg->slice_start[rw];
	// A new slice gets a whole one's budget.
	if (!jiffy_elapsed_rnd)
		jiffy_elapsed_rnd = slice;
	jiffy_elapsed_rnd = throtl_roundup(jiffy_elapsed_rnd, slice);
	bytes_allowed = throtl_bytes_budget(calculate_bytes_allowed(bps_limit, jiffy_elapsed_rnd)) +
			tg->carryover_bytes[rw];
	// The sign is tested first: a negative budget, left by a carryover, would turn into a huge
	// number when cast to u64 and let the bio through.
	if (bytes_allowed > 0 && tg->bytes_disp[rw] + bio_size <= (u64)bytes_allowed)
		return 0;
	extra = (s64)(tg->bytes_disp[rw] + bio_size) - bytes_allowed;
	jiffy_wait = (unsigned long)mul_u64_u64_div_u64((u64)extra, HZ, bps_limit);
	// A shortfall worth less than a jiffy divides to 0, which the caller would take for permission
	// to go.
	if (!jiffy_wait)
		jiffy_wait = 1;
	return jiffy_wait + (jiffy_elapsed_rnd - jiffy_elapsed);
}

static unsigned long tg_within_iops_limit(struct throtl_grp *tg, struct bio *bio, u32 iops_limit)
{
	int rw = bio_dir(bio);
	unsigned long jiffy_elapsed, jiffy_elapsed_rnd;
	s64 io_allowed;

	if (iops_limit == THROTL_IOPS_UNLIMITED)
		return 0;
	jiffy_elapsed = jiffies - tg->slice_start[rw];
	// The + 1 brings in the next slice at its very first jiffy: with a slice of 10 and 10 elapsed
	// this gives 20, where the byte check still has 10. It also makes the wait returned below at
	// least 1.
	jiffy_elapsed_rnd = throtl_roundup(jiffy_elapsed + 1, throtl_slice_len(tg));
	io_allowed = (s64)calculate_io_allowed(iops_limit, jiffy_elapsed_rnd) + tg->carryover_ios[rw];
	if (io_allowed > 0 && (s64)tg->io_disp[rw] + 1 <= io_allowed)
		return 0;
	// The wait runs to the end of the slice, when the budget of the next one joins. If that is
	// still too little, the check made then gives a further wait.
	return jiffy_elapsed_rnd - jiffy_elapsed;
}

// Whether the bio may go now; otherwise *wait gets the jiffies to wait.
static bool tg_may_dispatch(struct throtl_grp *tg, struct bio *bio, unsigned long *wait)
{
	// This is more than a question: on the way it may open a new slice or lengthen the present
	// one. Callers that need no waiting time pass null for wait.
	int rw = bio_dir(bio);
	unsigned long slice = throtl_slice_len(tg), bps_wait, iops_wait, max_wait;
	u64 bps_limit = tg_bps_limit(tg, rw);
	u32 iops_limit = tg_iops_limit(tg, rw);

	// Only the first bio of a backlogged direction may be asked about.
	BUG_ON(tg->service_queue.nr_queued[rw] && bio != throtl_peek_queued(&tg->service_queue.queued[rw]));
	if ((bps_limit == THROTL_BPS_UNLIMITED && iops_limit == THROTL_IOPS_UNLIMITED) ||
	    (tg->flags & THROTL_TG_CANCELING)) {
		if (wait)
			*wait = 0;
		return true;
	}
	// A slice that has run out is replaced only when nothing waits in this direction. With a
	// backlog it is stretched, so that the time already waited goes on earning budget; if it were
	// restarted at each check, a bio larger than one slice's budget might not get through.
	if (throtl_slice_used(tg, rw) && !tg->service_queue.nr_queued[rw])
		throtl_start_new_slice(tg, rw, true);
	else if (time_before(tg->slice_end[rw], jiffies + slice))
		throtl_extend_slice(tg, rw, jiffies + slice);

	bps_wait = tg_within_bps_limit(tg, bio, bps_limit);
	iops_wait = tg_within_iops_limit(tg, bio, iops_limit);
	if (!bps_wait && !iops_wait) {
		if (wait)
			*wait = 0;
		return true;
	}
	max_wait = bps_wait > iops_wait ? bps_wait : iops_wait;
	if (wait)
		*wait = max_wait;
	// Both budgets must allow the bio, so the longer wait counts. The slice has to last until
	// then, or it would have run out before the bio's turn.
	if (time_before(tg->slice_end[rw], jiffies + max_wait))
		throtl_extend_slice(tg, rw, jiffies + max_wait);
	return false;
}

static void throtl_charge_bio(struct throtl_grp *tg, struct bio *bio)
{
	int rw = bio_dir(bio);

	// The flag marks a bio that has been through the byte limits up to the top level. If it comes
	// by again its bytes are not charged twice, but it counts as one more I/O.
	if (!bio_flagged(bio, BIO_STATE_BPS_THROTTLED))
		tg->bytes_disp[rw] += throtl_bio_data_size(bio);
	tg->io_disp[rw]++;
}

/* ---- Queueing and dispatch ---- */

static void throtl_add_bio_tg(struct bio *bio, struct throtl_qnode *qn, struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	int rw = bio_dir(bio);

	// A null qn means that the bio was issued in this group itself; one from below comes with the
	// child's qnode_on_parent. Separate qnodes are what lets throtl_pop_queued take turns between
	// the group and its children.
	if (!qn)
		qn = &tg->qnode_on_self[rw];
	// Tested before the count goes up. The flag tells the caller that this direction had no bio
	// waiting, so the group's time must be worked out afresh; tg_update_disptime clears it.
	if (!sq->nr_queued[rw])
		tg->flags |= THROTL_TG_WAS_EMPTY;
	throtl_qnode_add_bio(bio, qn, &sq->queued[rw]);
	sq->nr_queued[rw]++;
	// A group not yet in the tree goes in under its old disptime. The callers put that right with
	// tg_update_disptime when they see the flag set above.
	throtl_enqueue_tg(tg);
}

static void tg_update_disptime(struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	// The largest value stands for a direction with nothing queued and loses to a real wait. At
	// least one direction must hold a bio, or the sum below would wrap to the jiffy before now.
	unsigned long read_wait = ~0ul, write_wait = ~0ul, min_wait;
	struct bio *bio;

	bio = throtl_peek_queued(&sq->queued[THROTL_READ]);
	if (bio)
		tg_may_dispatch(tg, bio, &read_wait);
	bio = throtl_peek_queued(&sq->queued[THROTL_WRITE]);
	if (bio)
		tg_may_dispatch(tg, bio, &write_wait);
	min_wait = read_wait < write_wait ? read_wait : write_wait;
	// Re-keyed in the parent's tree.
	throtl_dequeue_tg(tg);
	// disptime is the key of the tree, so it may change only while the group is out of it;
	// changing it in place would break the order of the nodes.
	tg->disptime = jiffies + min_wait;
	throtl_enqueue_tg(tg);
	tg->flags &= ~THROTL_TG_WAS_EMPTY;
}

static void tg_dispatch_one_bio(struct throtl_grp *tg, int rw)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	struct throtl_service_queue *parent_sq = sq->parent_sq;
	struct throtl_grp *parent_tg = sq_to_tg(parent_sq);
	struct throtl_grp *tg_to_put = nullptr;
	struct bio *bio;

	// The emptied qnode's reference keeps tg alive to the end of this call.
	bio = throtl_pop_queued(&sq->queued[rw], &tg_to_put);
	sq->nr_queued[rw]--;
	// Charged on leaving this group. A parent charges it in its turn, when the bio leaves the
	// parent's own queue.
	throtl_charge_bio(tg, bio);
	// Below a parent group the bio queues again, on this group's qnode there, and stays counted in
	// the disk's nr_queued. At the top it has passed the last limit: it is flagged, waits for the
	// work and leaves the count.
	if (parent_tg) {
		throtl_add_bio_tg(bio, &tg->qnode_on_parent[rw], parent_tg);
		if (throtl_slice_used(parent_tg, rw))
			throtl_start_new_slice_with_credit(parent_tg, rw, tg->slice_start[rw]);
	} else {
		bio_set_flag(bio, BIO_STATE_BPS_THROTTLED);
		throtl_qnode_add_bio(bio, &tg->qnode_on_parent[rw], &parent_sq->queued[rw]);
		BUG_ON(!tg->td->nr_queued[rw]);
		tg->td->nr_queued[rw]--;
	}
	throtl_trim_slice(tg, rw);
	if (tg_to_put)
		blkg_put(tg_to_blkg(tg_to_put));
}

// Up to three quarters of the group's quantum in reads, the rest in writes.
static int throtl_dispatch_tg(struct throtl_grp *tg)
{
	struct throtl_service_queue *sq = &tg->service_queue;
	// What the division drops goes to the writes: a quantum of 10 would give 7 reads and 3 writes.
	// The separate caps keep a long run of reads from holding up the writes.
	const int max_reads = THROTL_GRP_QUANTUM * 3 / 4, max_writes = THROTL_GRP_QUANTUM - max_reads;
	int nr_reads = 0, nr_writes = 0;
	struct bio *bio;

	// The head is fetched anew for each turn, because tg_may_dispatch insists on being asked about
	// the first queued bio.
	while ((bio = throtl_peek_queued(&sq->queued[THROTL_READ])) && tg_may_dispatch(tg, bio, nullptr)) {
		tg_dispatch_one_bio(tg, THROTL_READ);
		if (++nr_reads >= max_reads)
			break;
	}
	while ((bio = throtl_peek_queued(&sq->queued[THROTL_WRITE])) && tg_may_dispatch(tg, bio, nullptr)) {
		tg_dispatch_one_bio(tg, THROTL_WRITE);
		if (++nr_writes >= max_writes)
			break;
	}
	return nr_reads + nr_writes;
}

static int throtl_select_dispatch(struct throtl_service_queue *parent_sq)
{
	int nr_disp = 0;

	// Serves the groups in order of disptime until none is due. Each one served is re-keyed or
	// taken out, which lets another come first in the next turn. The quantum is tested after a
	// group's whole turn, so the total can pass it by less than one group's share.
	while (true) {
		struct throtl_grp *tg = throtl_rb_first(parent_sq);
		struct throtl_service_queue *sq;

		if (!tg || time_before(jiffies, tg->disptime))
			break;
		nr_disp += throtl_dispatch_tg(tg);
		sq = &tg->service_queue;
		if (sq->nr_queued[THROTL_READ] || sq->nr_queued[THROTL_WRITE])
			tg_update_disptime(tg);
		else
			throtl_dequeue_tg(tg);
		if (nr_disp >= THROTL_QUANTUM)
			break;
	}
	return nr_disp;
}

static void throtl_pending_timer_fn(struct timer_list *t)
{
	struct throtl_service_queue *sq = from_timer(sq, t, pending_timer);
	struct throtl_grp *tg = sq_to_tg(sq);
	struct throtl_data *td = sq_to_td(sq);
	struct request_queue *q = td->queue;
	struct throtl_service_queue *parent_sq;
	bool dispatched;

	spin_lock_irq(&q->queue_lock);
	// Without a root group the queue has no groups to serve.
	if (!q->root_blkg)
		goto out_unlock;
again:
	parent_sq = sq->parent_sq;
	dispatched = false;
	while (true) {
		// One round moves bios from the groups due under sq to the next level up. Rounds repeat as
		// long as throtl_schedule_next_dispatch finds a group whose time has already come.
		if (throtl_select_dispatch(sq))
			dispatched = true;
		if (throtl_schedule_next_dispatch(sq, false))
			break;
		// Let others at the queue between rounds.
		spin_unlock_irq(&q->queue_lock);
		spin_lock_irq(&q->queue_lock);
	}
	if (!dispatched)
		goto out_unlock;
	// Where the released bios go on depends on whose queue sq is. If it is a group's, that group
	// needs a time in its own parent's tree, and if the time has come the loop runs again one
	// level up without waiting for another timer. From the top queue they go to the work.
	if (parent_sq) {
		// The group's released bios made it non-empty at the parent level.
		if (tg->flags & THROTL_TG_WAS_EMPTY) {
			tg_update_disptime(tg);
			if (!throtl_schedule_next_dispatch(parent_sq, false)) {
				sq = parent_sq;
				tg = sq_to_tg(sq);
				goto again;
			}
		}
	} else {
		// Submission is left to the work, which runs in process context without queue_lock; a
		// timer function must not sleep.
		queue_work(kthrotld_workqueue, &td->dispatch_work);
	}
out_unlock:
	spin_unlock_irq(&q->queue_lock);
}

// Reads first, then writes, in one plug, without the throttling check.
static void blk_throtl_dispatch_work_fn(struct work_struct *work)
{
	struct throtl_data *td = container_of(work, struct throtl_data, dispatch_work);
	struct throtl_service_queue *td_sq = &td->service_queue;
	struct request_queue *q = td->queue;
	struct bio_queue bios;
	struct blk_plug plug;
	struct bio *bio;

	// The bios are gathered on a local queue so that queue_lock is not held while they are
	// submitted.
	bio_queue_init(&bios);
	spin_lock_irq(&q->queue_lock);
	// The null argument makes throtl_pop_queued drop an emptied qnode's group reference at once,
	// since the group is not used afterwards.
	for (int rw = THROTL_READ; rw <= THROTL_WRITE; rw++)
		while ((bio = throtl_pop_queued(&td_sq->queued[rw], nullptr)))
			bio_queue_add(&bios, bio);
	spin_unlock_irq(&q->queue_lock);
	if (bio_queue_empty(&bios))
		return;
	blk_start_plug(&plug);
	while ((bio = bio_queue_pop(&bios)))
		submit_bio_unchecked(bio);
	blk_finish_plug(&plug);
}

// Walks the bio up from its own group, charging each level that has no backlog and enough budget.
// If it clears the top, false tells the caller to submit it now. At the first refusal it is queued
// in that group and true is returned: the bio then belongs to the throttle until the work submits
// it, and the caller must leave it alone. The levels already passed are not charged again, because
// the bio goes on upwards from there.
bool __blk_throtl_bio(struct bio *bio)
{
	struct request_queue *q = bio->bdev->queue;
	struct throtl_grp *tg = blkg_to_tg(bio->blkg);
	struct throtl_qnode *qn = nullptr;
	struct throtl_service_queue *sq;
	int rw = bio_dir(bio);
	bool throttled = false;
	struct throtl_data *td = tg->td;

	rcu_read_lock();
	spin_lock_irq(&q->queue_lock);
	sq = &tg->service_queue;
	while (true) {
		// Bios of a direction leave in the order they came.
		if (sq->nr_queued[rw])
			break;
		if (!tg_may_dispatch(tg, bio, nullptr))
			break;
		throtl_charge_bio(tg, bio);
		throtl_trim_slice(tg, rw);
		// Within this group's limit: the parent's is next.
		qn = &tg->qnode_on_parent[rw];
		sq = sq->parent_sq;
		tg = sq_to_tg(sq);
		if (!tg) {
			bio_set_flag(bio, BIO_STATE_BPS_THROTTLED);
			goto out_unlock;
		}
	}
	// Counted once when the bio is parked and taken off in tg_dispatch_one_bio when it reaches the
	// top, however many groups it waits in on the way.
	td->nr_queued[rw]++;
	throtl_add_bio_tg(bio, qn, tg);
	throttled = true;
	// A first waiter in its direction can bring the group's time forward, so the group is re-keyed
	// and the parent's timer set again. Behind an existing backlog the head of the queue is
	// unchanged, and so is the time.
	if (tg->flags & THROTL_TG_WAS_EMPTY) {
		tg_update_disptime(tg);
		throtl_schedule_next_dispatch(tg->service_queue.parent_sq, true);
	}
out_unlock:
	spin_unlock_irq(&q->queue_lock);
	rcu_read_unlock();
	return throttled;
}

bool blk_throtl_bio(struct bio *bio)
{
	struct throtl_grp *tg;
	int rw = bio_dir(bio);

	// Until the policy holds its slot, another may: no group data is ours.
	if (!bio->blkg || !blkcg_policy_registered(&blkcg_policy_throtl))
		return false;
	tg = blkg_to_tg(bio->blkg);
	if (!tg)
		return false;
	// The legacy statistics; the unified hierarchy's come from io.stat.
	if (!throtl_on_dfl()) {
		// The flag makes the bytes count once for a bio, while the I/O count goes up each time it
		// comes through.
		if (!bio_flagged(bio, BIO_STATE_CGROUP_ACCOUNTED)) {
			bio_set_flag(bio, BIO_STATE_CGROUP_ACCOUNTED);
			blkg_rwstat_add(&tg->stat_bytes, bio->opf, bio->cursor.size);
		}
		blkg_rwstat_add(&tg->stat_ios, bio->opf, 1);
	}
	// An I/O rule applies at each pass, a byte rule only until the bio has cleared the top level
	// once. A bio that neither concerns goes on without taking the queue lock.
	if (!tg->has_rules_iops[rw] && !(tg->has_rules_bps[rw] && !bio_flagged(bio, BIO_STATE_BPS_THROTTLED)))
		return false;
	return __blk_throtl_bio(bio);
}

/* ---- Limits ---- */

static void tg_update_has_rules(struct throtl_grp *tg)
{
	// A rule in a parent group counts for this one too, since the bio will have to pass there. The
	// parent's flags must therefore be up to date first, which the parents-first walk in
	// tg_conf_updated sees to.
	struct throtl_grp *parent_tg = sq_to_tg(tg->service_queue.parent_sq);

	for (int rw = THROTL_READ; rw <= THROTL_WRITE; rw++) {
		tg->has_rules_iops[rw] =
			(parent_tg && parent_tg->has_rules_iops[rw]) || tg_iops_limit(tg, rw) != THROTL_IOPS_UNLIMITED;
		tg->has_rules_bps[rw] =
			(parent_tg && parent_tg->has_rules_bps[rw]) || tg_bps_limit(tg, rw) != THROTL_BPS_UNLIMITED;
	}
}

// Turns the running slice into a signed balance under the limit in force. With 1000 bytes per
// second, HZ at 100 and 10 jiffies elapsed, 100 bytes were earned: 60 dispatched leave +40, 150
// leave -50. The result is added to the old balance, so several changes in a row add up.
static void __tg_update_carryover(struct throtl_grp *tg, int rw)
{
	unsigned long jiffy_elapsed = jiffies - tg->slice_start[rw];
	u64 bps_limit = tg_bps_limit(tg, rw);
	u32 iops_limit = tg_iops_limit(tg, rw);

	if (bps_limit != THROTL_BPS_UNLIMITED)
		tg->carryover_bytes[rw] += throtl_bytes_budget(calculate_bytes_allowed(bps_limit, jiffy_elapsed)) -
					   (s64)tg->bytes_disp[rw];
	if (iops_limit != THROTL_IOPS_UNLIMITED)
		tg->carryover_ios[rw] += (int)((s64)calculate_io_allowed(iops_limit, jiffy_elapsed) - tg->io_disp[rw]);
}

// Must run before a limit is overwritten, because it reads the old one. A direction with nothing
// queued gets no balance.
void tg_update_carryover(struct throtl_grp *tg)
{
	for (int rw = THROTL_READ; rw <= THROTL_WRITE; rw++)
		if (tg->service_queue.nr_queued[rw])
			__tg_update_carryover(tg, rw);
}

void tg_conf_updated(struct throtl_grp *tg)
{
	struct blkcg_gq *blkg = tg_to_blkg(tg);
	struct cgroup_subsys_state *pos_css = nullptr;

	rcu_read_lock();
	while ((pos_css = css_next_descendant_pre(pos_css, &blkg->blkcg->css))) {
		// The lookup gives null for a cgroup that has no group on this disk, and the walk passes
		// over it.
		struct blkcg_gq *pos = blkg_lookup(css_to_blkcg(pos_css), blkg->q);
		struct throtl_grp *this_tg = pos ? blkg_to_tg(pos) : nullptr;
		if (this_tg)
			tg_update_has_rules(this_tg);
	}
	rcu_read_unlock();
	// Budgets start afresh under the new limit, with the carryover kept. A waiting group's time
	// was worked out from the old limit, so it is computed again and the timer forced; otherwise a
	// raised limit would take effect only when the old wait was over.
	throtl_start_new_slice(tg, THROTL_READ, false);
	throtl_start_new_slice(tg, THROTL_WRITE, false);
	if (tg->flags & THROTL_TG_PENDING) {
		tg_update_disptime(tg);
		throtl_schedule_next_dispatch(tg->service_queue.parent_sq, true);
	}
}

/* ---- Configuration and statistics files ---- */

static u64 tg_prfill_conf_u64(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	// off is the field's byte offset in throtl_grp, which the file table keeps in private_, so one
	// function prints both directions. Returning 0 without printing leaves an unlimited device out
	// of the file.
	u64 v = *(u64 *)((char *)pd_to_tg(pd) + off);

	return v == THROTL_BPS_UNLIMITED ? 0 : __blkg_prfill_u64(sf, pd, v);
}

static u64 tg_prfill_conf_uint(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	// The I/O limits are 32 bits wide; read through the function above they would take in the
	// bytes of the neighbouring field.
	u32 v = *(u32 *)((char *)pd_to_tg(pd) + off);

	return v == THROTL_IOPS_UNLIMITED ? 0 : __blkg_prfill_u64(sf, pd, v);
}

static int tg_print_conf_u64(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	blkcg_print_blkgs(sf, css_to_blkcg(css), tg_prfill_conf_u64, &blkcg_policy_throtl, (int)cft->private_, false);
	return 0;
}

static int tg_print_conf_uint(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	blkcg_print_blkgs(sf, css_to_blkcg(css), tg_prfill_conf_uint, &blkcg_policy_throtl, (int)cft->private_, false);
	return 0;
}

// A decimal number at *p (blanks first); *p moves past it. False without digits or past 64 bits.
static bool tg_parse_u64(const char **p, u64 *out)
{
	// Neither output is written before the whole number has been read, so a failed parse leaves
	// both as they were. tg_set_limit depends on this when the value is max.
	const char *s = *p;
	u64 v = 0;

	while (*s == ' ' || *s == '\t' || *s == '\n')
		s++;
	if (*s < '0' || *s > '9')
		return false;
	for (; *s >= '0' && *s <= '9'; s++) {
		u64 digit = (u64)(*s - '0');
		// The condition v * 10 + digit <= THROTL_BPS_UNLIMITED, rearranged so that the test itself
		// cannot overflow.
		if (v > (THROTL_BPS_UNLIMITED - digit) / 10)
			return false;
		v = v * 10 + digit;
	}
	*out = v;
	*p = s;
	return true;
}

// The legacy limit files change the limit in force only; 0 lifts it.
static ssize_t tg_set_conf(struct kernfs_open_file *of, char *buf, size_t nbytes, bool is_u64)
{
	struct cgroup_file_type *cft = (struct cgroup_file_type *)of->kn->priv;
	struct blkcg *blkcg = css_to_blkcg(of_css(of));
	struct blkg_conf_ctx ctx;
	struct throtl_grp *tg;
	const char *body;
	u64 v;
	int ret;

	// From here each way out passes through blkg_conf_exit, a failed blkg_conf_prep included.
	blkg_conf_init(&ctx, buf);
	ret = blkg_conf_prep(blkcg, &blkcg_policy_throtl, &ctx);
	if (ret)
		goto out_finish;
	ret = -EINVAL;
	body = ctx.body;
	if (!tg_parse_u64(&body, &v))
		goto out_finish;
	if (!v)
		v = THROTL_BPS_UNLIMITED;
	tg = blkg_to_tg(ctx.blkg);
	// The order matters: the balance is taken under the old limit, then the limit is stored, then
	// slices and waiting times are renewed.
	tg_update_carryover(tg);
	// A written 0 has become the 64-bit unlimited value by now. The clamp turns that, and other
	// numbers too large for the field, into the 32-bit one where a plain cast would cut off the
	// upper bits.
	if (is_u64)
		*(u64 *)((char *)tg + cft->private_) = v;
	else
		*(u32 *)((char *)tg + cft->private_) = v > THROTL_IOPS_UNLIMITED ? THROTL_IOPS_UNLIMITED : (u32)v;
	tg_conf_updated(tg);
	ret = 0;
out_finish:
	blkg_conf_exit(&ctx);
	return ret ? ret : (ssize_t)nbytes;
}

static ssize_t tg_set_conf_u64(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	return tg_set_conf(of, buf, nbytes, true);
}

static ssize_t tg_set_conf_uint(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	return tg_set_conf(of, buf, nbytes, false);
}

static u64 tg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	return blkg_prfill_rwstat(sf, pd, off);
}

static u64 tg_prfill_rwstat_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	// Both kinds of statistics file read the same field. The recursive one adds up the subtree at
	// read time, so nothing has to be passed to the parents while bios are counted.
	struct blkg_rwstat_sample sum;

	blkg_rwstat_recursive_sum(pd_to_blkg(pd), &blkcg_policy_throtl, off, &sum);
	return __blkg_prfill_rwstat(sf, pd, &sum);
}

static int tg_print_rwstat(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	blkcg_print_blkgs(sf, css_to_blkcg(css), tg_prfill_rwstat, &blkcg_policy_throtl, (int)cft->private_, true);
	return 0;
}

static int tg_print_rwstat_recursive(struct seq_file *sf, struct cgroup_subsys_state *css,
				     struct cgroup_file_type *cft)
{
	blkcg_print_blkgs(sf, css_to_blkcg(css), tg_prfill_rwstat_recursive, &blkcg_policy_throtl,
			  (int)cft->private_, true);
	return 0;
}

static void tg_limit_text(char *buf, size_t size, u64 v, u64 unlimited)
{
	if (v == unlimited)
		snprintf(buf, size, "max");
	else
		snprintf(buf, size, "%llu", (unsigned long long)v);
}

static u64 tg_prfill_limit(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	(void)off;
	struct throtl_grp *tg = pd_to_tg(pd);
	const char *dname = blkg_dev_name(pd->blkg);
	// The largest 64-bit number has 20 digits, and one byte is for the terminating null.
	char rbps[21], wbps[21], riops[21], wiops[21];

	if (!dname)
		return 0;
	// What is shown is the configured value, not the limit in force. A device with all four
	// unlimited gets no line.
	if (tg->bps_conf[THROTL_READ] == THROTL_BPS_UNLIMITED && tg->bps_conf[THROTL_WRITE] == THROTL_BPS_UNLIMITED &&
	    tg->iops_conf[THROTL_READ] == THROTL_IOPS_UNLIMITED && tg->iops_conf[THROTL_WRITE] == THROTL_IOPS_UNLIMITED)
		return 0;
	tg_limit_text(rbps, sizeof(rbps), tg->bps_conf[THROTL_READ], THROTL_BPS_UNLIMITED);
	tg_limit_text(wbps, sizeof(wbps), tg->bps_conf[THROTL_WRITE], THROTL_BPS_UNLIMITED);
	tg_limit_text(riops, sizeof(riops), tg->iops_conf[THROTL_READ], THROTL_IOPS_UNLIMITED);
	tg_limit_text(wiops, sizeof(wiops), tg->iops_conf[THROTL_WRITE], THROTL_IOPS_UNLIMITED);
	// The two trailing places are for limits this system does not have.
	seq_printf(sf, "%s rbps=%s wbps=%s riops=%s wiops=%s%s%s\n", dname, rbps, wbps, riops, wiops, "", "");
	return 0;
}

static int tg_print_limit(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	blkcg_print_blkgs(sf, css_to_blkcg(css), tg_prfill_limit, &blkcg_policy_throtl, 0, false);
	return 0;
}

// The next token of at most 26 characters at *p; empty at the end.
static void tg_next_token(char **p, char *tok)
{
	char *s = *p;
	int n = 0;

	while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f')
		s++;
	// 26 characters hold the longest useful token: riops= takes 6 and the largest 64-bit number
	// 20. A longer run is cut there and its rest comes back as the next token. tok needs 27 bytes.
	while (n < 26 && *s && !(*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f'))
		tok[n++] = *s++;
	tok[n] = '\0';
	*p = s;
}

static ssize_t tg_set_limit(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	struct blkcg *blkcg = css_to_blkcg(of_css(of));
	struct blkg_conf_ctx ctx;
	struct throtl_grp *tg;
	u64 v[4];
	int ret;

	blkg_conf_init(&ctx, buf);
	ret = blkg_conf_prep(blkcg, &blkcg_policy_throtl, &ctx);
	if (ret)
		goto out_finish;
	tg = blkg_to_tg(ctx.blkg);
	tg_update_carryover(tg);
	// Starting from the configured values keeps the limits that the write does not name:
	// rbps=1048576 riops=max leaves wbps and wiops as they were.
	v[0] = tg->bps_conf[THROTL_READ];
	v[1] = tg->bps_conf[THROTL_WRITE];
	v[2] = tg->iops_conf[THROTL_READ];
	v[3] = tg->iops_conf[THROTL_WRITE];
	while (true) {
		char tok[27], *value;
		u64 val = THROTL_BPS_UNLIMITED;

		tg_next_token(&ctx.body, tok);
		if (!tok[0])
			break;
		// Nothing is stored unless every token is good.
		ret = -EINVAL;
		value = strchr(tok, '=');
		if (!value)
			goto out_finish;
		*value++ = '\0';
		const char *digits = value;
		// For max the parse fails and val keeps its starting value, THROTL_BPS_UNLIMITED.
		if (!tg_parse_u64(&digits, &val) && strcmp(value, "max"))
			goto out_finish;
		ret = -ERANGE;
		// 0 is answered with -ERANGE. A value of 1 fails the val > 1 test beside each key and ends
		// in -EINVAL.
		if (!val)
			goto out_finish;
		ret = -EINVAL;
		if (!strcmp(tok, "rbps") && val > 1)
			v[0] = val;
		else if (!strcmp(tok, "wbps") && val > 1)
			v[1] = val;
		else if (!strcmp(tok, "riops") && val > 1)
			v[2] = val > THROTL_IOPS_UNLIMITED ? THROTL_IOPS_UNLIMITED : val;
		else if (!strcmp(tok, "wiops") && val > 1)
			v[3] = val > THROTL_IOPS_UNLIMITED ? THROTL_IOPS_UNLIMITED : val;
		else
			goto out_finish;
	}
	tg->bps_conf[THROTL_READ] = tg->bps[THROTL_READ] = v[0];
	tg->bps_conf[THROTL_WRITE] = tg->bps[THROTL_WRITE] = v[1];
	tg->iops_conf[THROTL_READ] = tg->iops[THROTL_READ] = (u32)v[2];
	tg->iops_conf[THROTL_WRITE] = tg->iops[THROTL_WRITE] = (u32)v[3];
	tg_conf_updated(tg);
	ret = 0;
out_finish:
	blkg_conf_exit(&ctx);
	return ret ? ret : (ssize_t)nbytes;
}

// The empty entry ends the table, here and in the legacy one.
static struct cgroup_file_type throtl_files[] = {
	{.name = "max", .flags = CGF_NOT_ON_ROOT, .seq_show = tg_print_limit, .write = tg_set_limit},
	{},
};

// private_ holds the offset that the shared handlers add to the group's address, so the handler
// must match the field's width: the _u64 pair for bps, the _uint pair for iops.
static struct cgroup_file_type throtl_legacy_files[] = {
	{.name = "throttle.read_bps_device", .private_ = offsetof(struct throtl_grp, bps[THROTL_READ]),
	 .seq_show = tg_print_conf_u64, .write = tg_set_conf_u64},
	{.name = "throttle.write_bps_device", .private_ = offsetof(struct throtl_grp, bps[THROTL_WRITE]),
	 .seq_show = tg_print_conf_u64, .write = tg_set_conf_u64},
	{.name = "throttle.read_iops_device", .private_ = offsetof(struct throtl_grp, iops[THROTL_READ]),
	 .seq_show = tg_print_conf_uint, .write = tg_set_conf_uint},
	{.name = "throttle.write_iops_device", .private_ = offsetof(struct throtl_grp, iops[THROTL_WRITE]),
	 .seq_show = tg_print_conf_uint, .write = tg_set_conf_uint},
	{.name = "throttle.io_service_bytes", .private_ = offsetof(struct throtl_grp, stat_bytes),
	 .seq_show = tg_print_rwstat},
	{.name = "throttle.io_service_bytes_recursive", .private_ = offsetof(struct throtl_grp, stat_bytes),
	 .seq_show = tg_print_rwstat_recursive},
	{.name = "throttle.io_serviced", .private_ = offsetof(struct throtl_grp, stat_ios), .seq_show = tg_print_rwstat},
	{.name = "throttle.io_serviced_recursive", .private_ = offsetof(struct throtl_grp, stat_ios),
	 .seq_show = tg_print_rwstat_recursive},
	{},
};

/* ---- Group data ---- */

static struct blkg_policy_data *throtl_pd_alloc(struct gendisk *disk, struct blkcg *blkcg, gfp_t gfp)
{
	(void)blkcg;
	// The zeroed memory is relied on: flags, counts, carryovers and parent_sq get no value of
	// their own here.
	struct throtl_grp *tg = (struct throtl_grp *)kzalloc_node(sizeof(*tg), gfp, disk->queue->node);

	if (!tg)
		return nullptr;
	if (blkg_rwstat_init(&tg->stat_bytes, gfp) || blkg_rwstat_init(&tg->stat_ios, gfp)) {
		kfree(tg);
		return nullptr;
	}
	throtl_service_queue_init(&tg->service_queue);
	for (int rw = THROTL_READ; rw <= THROTL_WRITE; rw++) {
		throtl_qnode_init(&tg->qnode_on_self[rw], tg);
		throtl_qnode_init(&tg->qnode_on_parent[rw], tg);
		tg->bps[rw] = tg->bps_conf[rw] = THROTL_BPS_UNLIMITED;
		tg->iops[rw] = tg->iops_conf[rw] = THROTL_IOPS_UNLIMITED;
		// An empty slice now: zeroed ones would lie far in the past, or the
		// future, of a clock that wraps, and a parent's slice started with
		// credit from a child's would end before it began.
		tg->slice_start[rw] = tg->slice_end[rw] = jiffies;
	}
	RB_CLEAR_NODE(&tg->rb_node);
	return &tg->pd;
}

// On the unified hierarchy a group's bios go on through its parent's
// group, so that limits bound a whole subtree; elsewhere straight to the disk.
static void throtl_pd_init(struct blkg_policy_data *pd)
{
	struct throtl_grp *tg = pd_to_tg(pd);
	struct blkcg_gq *blkg = tg_to_blkg(tg);
	struct throtl_data *td = blkg->q->td;
	struct throtl_service_queue *sq = &tg->service_queue;

	sq->parent_sq = &td->service_queue;
	// A pointer into the parent's group data is kept, so the parent's data must exist before the
	// child's is initialised.
	if (throtl_on_dfl() && blkg->parent)
		sq->parent_sq = &blkg_to_tg(blkg->parent)->service_queue;
	tg->td = td;
}

// Needs parent_sq from throtl_pd_init, since a new group takes over the rules of its parent.
static void throtl_pd_online(struct blkg_policy_data *pd) { tg_update_has_rules(pd_to_tg(pd)); }

static void throtl_pd_free(struct blkg_policy_data *pd)
{
	struct throtl_grp *tg = pd_to_tg(pd);

	// Waits for a running timer function to end, because that function works on the group that is
	// freed below.
	timer_delete_sync(&tg->service_queue.pending_timer);
	blkg_rwstat_exit(&tg->stat_bytes);
	blkg_rwstat_exit(&tg->stat_ios);
	kfree(tg);
}

struct blkcg_policy blkcg_policy_throtl = {
	.dfl_cftypes = throtl_files,
	.legacy_cftypes = throtl_legacy_files,
	.pd_alloc_fn = throtl_pd_alloc,
	.pd_init_fn = throtl_pd_init,
	.pd_online_fn = throtl_pd_online,
	.pd_free_fn = throtl_pd_free,
};

/* ---- Disks ---- */

int blk_throtl_init(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct throtl_data *td;
	int ret;

	td = (struct throtl_data *)kzalloc_node(sizeof(*td), GFP_KERNEL, q->node);
	if (!td)
		return -ENOMEM;
	INIT_WORK(&td->dispatch_work, blk_throtl_dispatch_work_fn);
	throtl_service_queue_init(&td->service_queue);
	td->throtl_slice = THROTL_SLICE;
	td->queue = q;
	// Set before the policy is activated, since throtl_pd_init reads q->td for each group made. If
	// activation fails the pointer is cleared again, so that it does not lead to freed memory.
	q->td = td;
	// A disk made before the policy registered keeps its data and no groups'.
	if (!blkcg_policy_registered(&blkcg_policy_throtl))
		return 0;
	ret = blkcg_activate_policy(disk, &blkcg_policy_throtl);
	if (ret) {
		q->td = nullptr;
		kfree(td);
	}
	return ret;
}

// queue_sysfs_register calls this, so blk_throtl_init must have succeeded for the disk by then.
void blk_throtl_register(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	BUG_ON(!q->td);
	// The same slice for every kind of device.
	q->td->throtl_slice = THROTL_SLICE;
}

void blk_throtl_exit(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	BUG_ON(!q->td);
	// The timer goes before the work, because its function queues that work and could do so again
	// after the cancel.
	timer_delete_sync(&q->td->service_queue.pending_timer);
	cancel_work_sync(&q->td->dispatch_work);
	// The groups go before the disk's data, which each of them points to.
	if (blkcg_policy_registered(&blkcg_policy_throtl))
		blkcg_deactivate_policy(disk, &blkcg_policy_throtl);
	kfree(q->td);
	q->td = nullptr;
}

// Every group, children first, lets its bios go at the next jiffy without limits.
void blk_throtl_cancel_bios(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct cgroup_subsys_state *pos_css = nullptr;

	if (!q->td || !q->root_blkg || !blkcg_policy_registered(&blkcg_policy_throtl))
		return;
	spin_lock_irq(&q->queue_lock);
	rcu_read_lock();
	while ((pos_css = css_next_descendant_post(pos_css, &q->root_blkg->blkcg->css))) {
		struct blkcg_gq *blkg = blkg_lookup(css_to_blkcg(pos_css), q);
		struct throtl_grp *tg = blkg ? blkg_to_tg(blkg) : nullptr;

		if (!tg)
			continue;
		// tg_may_dispatch says yes at once for a group with this flag, so tg_update_disptime below
		// finds a wait of 0 and keys the group at the present jiffy.
		tg->flags |= THROTL_TG_CANCELING;
		// A group that is not pending has nothing queued and needs just the flag.
		if (!(tg->flags & THROTL_TG_PENDING))
			continue;
		tg_update_disptime(tg);
		throtl_schedule_pending_timer(tg->service_queue.parent_sq, jiffies + 1);
	}
	rcu_read_unlock();
	spin_unlock_irq(&q->queue_lock);
}

int throtl_init(void)
{
	// WQ_MEM_RECLAIM gives the queue a rescuer thread, so the work can run even when memory is
	// short and freeing some depends on these very bios being written.
	kthrotld_workqueue = alloc_workqueue("kthrotld", WQ_MEM_RECLAIM, 0);
	if (!kthrotld_workqueue)
		panic("Failed to create kthrotld\n");
	// Registered after the workqueue exists, because throttled bios need it to be submitted.
	return blkcg_policy_register(&blkcg_policy_throtl);
}
// Before the flash drivers of the level make their disks, so that every disk gets throttling.
device_initcall_at(throtl_init, 029);
