// Tags: small integers naming a request for one I/O, drawn from two
// scalable bitmaps per pool (the reserved tags first, then the normal
// ones). Several queues on one pool share it fairly; a task without a tag
// runs the queue and sleeps on one of the bitmap's wait queues in turn.
// Walks over busy requests take a reference only from a live count, so a
// walk never touches a request that is being freed.
#include <zelvo/blk_mq.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/delay.h>

// Hands out request tags, takes them back, and walks the requests that hold them. Each attempt
// goes through tag_try_get, which checks the fair share before touching a bitmap; blk_mq_get_tag
// wraps it in a sleep and remap loop, while __blk_mq_get_driver_tag fetches the hardware-side tag
// for a request that came with a scheduler tag. The limit rests on two shared numbers:
// active_queues, moved by the busy and idle calls, and the active counter, raised when a request
// gets its driver tag. Walks turn busy bits back into requests, through rqs under tags->lock or
// through static_rqs without it.
#define FAIR_SHARE_MIN 4u

struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node,
				     bool round_robin)
{
	struct blk_mq_tags *tags;

	if (total_tags == ~0u) {
		pr_err("blk-mq: tag depth too large\n");
		return nullptr;
	}
	tags = (struct blk_mq_tags *)kzalloc_node(sizeof(*tags), GFP_KERNEL, node);
	if (!tags)
		return nullptr;
	tags->nr_tags = total_tags;
	tags->nr_reserved_tags = reserved_tags;
	spin_lock_init(&tags->lock);
	INIT_LIST_HEAD(&tags->page_list);
	// The normal bitmap gets what the reserved tags leave: a depth of 64 with 4 reserved gives 60
	// bits here and 4 in the other bitmap. The subtraction is unsigned, so reserved_tags must not
	// exceed total_tags.
	if (sbitmap_queue_init_node(&tags->bitmap_tags, total_tags - reserved_tags, -1, round_robin, GFP_KERNEL,
				    node))
		goto free_tags;
	if (sbitmap_queue_init_node(&tags->breserved_tags, reserved_tags, -1, round_robin, GFP_KERNEL, node))
		goto free_bitmap;
	return tags;

// The labels undo in reverse order and fall through, so a failed reserved bitmap releases the
// normal one and then the record.
free_bitmap:
	sbitmap_queue_free(&tags->bitmap_tags);
free_tags:
	kfree(tags);
	return nullptr;
}

void blk_mq_free_tags(struct blk_mq_tags *tags)
{
	sbitmap_queue_free(&tags->bitmap_tags);
	sbitmap_queue_free(&tags->breserved_tags);
	kfree(tags);
}

// With one pool for the whole set, a queue's requests from all its hardware contexts count
// together on the queue; otherwise each context counts its own. Raising and lowering must both go
// through here, or the two sides would touch different counters.
atomic_t *blk_mq_active_counter(struct blk_mq_hw_ctx *hctx)
{
	if (hctx->flags & TAG_SET_ONE_POOL)
		return &hctx->queue->nr_active_requests_shared_tags;
	return &hctx->nr_active;
}

// Whether h may take one more tag of bt under fair sharing.
static bool tag_fair_share_allows(struct blk_mq_hw_ctx *hctx, struct sbitmap_queue *bt)
{
	unsigned int depth, users;

	// A bitmap with a single bit cannot be divided, so fairness is not applied to it.
	if (!hctx || !(hctx->flags & TAG_SET_SHARED) || bt->sb.depth == 1)
		return true;
	// The mark tested here is the one __blk_mq_tag_busy sets. A user that has not been counted in
	// active_queues is not limited either.
	if (hctx->flags & TAG_SET_ONE_POOL) {
		if (!test_bit(QUEUE_FLAG_HCTX_ACTIVE, &hctx->queue->queue_flags))
			return true;
	} else if (!test_bit(HCTX_STATE_TAG_ACTIVE, &hctx->state)) {
		return true;
	}
	users = READ_ONCE(hctx->tags->active_queues);
	if (!users)
		return true;
	// The share is rounded up and has a floor. With 64 bits and 3 users it is (64 + 2) / 3 = 22;
	// with 8 bits and 4 users the division gives 2, which the floor lifts to 4. The shares may
	// therefore add up to more than the bitmap holds.
	depth = max((bt->sb.depth + users - 1) / users, FAIR_SHARE_MIN);
	return (unsigned int)atomic_read(blk_mq_active_counter(hctx)) < depth;
}

static int tag_try_get(struct blk_mq_alloc_data *data, struct sbitmap_queue *bt)
{
	// With a scheduler the tag taken here comes from the scheduler's pool, so the share is checked
	// later, when __blk_mq_get_driver_tag takes the hardware tag. Reserved tags are exempt in both
	// places.
	if (!data->q->elevator && !(data->flags & BLK_MQ_REQ_RESERVED) && !tag_fair_share_allows(data->hctx, bt))
		return -1;
	if (data->shallow_depth)
		return sbitmap_queue_get_shallow(bt, data->shallow_depth);
	return __sbitmap_queue_get(bt);
}

static struct blk_mq_tags *alloc_data_pool(struct blk_mq_alloc_data *data)
{
	return data->rq_flags & RQF_FROM_SCHED_TAGS ? data->hctx->sched_tags : data->hctx->tags;
}

// The next of the bitmap's wait queues for this context (the first without one).
static struct sbq_wait_state *tag_wait_queue_next(struct sbitmap_queue *bt, struct blk_mq_hw_ctx *hctx)
{
	if (!hctx)
		return &bt->ws[0];
	return sbq_wait_ptr(bt, &hctx->wait_index);
}

// Returns the pool-wide tag number, or -1. A caller that allows waiting gets -1 when the reserved
// pool is empty by configuration or when the context it ended on went inactive. While it sleeps
// the task may change CPU, so on return data->ctx and data->hctx can differ from what was passed
// in, and the caller must use the new ones.
int blk_mq_get_tag(struct blk_mq_alloc_data *data)
{
	struct blk_mq_tags *tags = alloc_data_pool(data);
	struct sbitmap_queue *bt;
	struct sbq_wait_state *ws;
	struct sbq_waiter wait = {};
	unsigned int tag_offset;
	int tag;

	if (data->flags & BLK_MQ_REQ_RESERVED) {
		if (WARN_ON_ONCE(!tags->nr_reserved_tags))
			return -1;
		bt = &tags->breserved_tags;
		tag_offset = 0;
	} else {
		bt = &tags->bitmap_tags;
		tag_offset = tags->nr_reserved_tags;
	}

	tag = tag_try_get(data, bt);
	if (tag != -1)
		goto found;
	if (data->flags & BLK_MQ_REQ_NOWAIT)
		return -1;

	init_wait_entry(&wait.wait, 0);
	ws = tag_wait_queue_next(bt, data->hctx);
	do {
		struct sbitmap_queue *bt_prev;

		// Queued requests may complete and give tags back.
		blk_mq_run_hw_queue(data->hctx, false);
		tag = tag_try_get(data, bt);
		if (tag != -1)
			break;
		sbitmap_prepare_to_wait(bt, ws, &wait, TASK_UNINTERRUPTIBLE);
		// The retry comes after the task is on the wait queue. A tag freed between the previous
		// attempt and the queueing woke nobody, and without this second look the task could sleep
		// beside a free tag.
		tag = tag_try_get(data, bt);
		if (tag != -1)
			break;
		bt_prev = bt;
		io_schedule();
		sbitmap_finish_wait(bt, ws, &wait);

		// After the sleep the task may run on another CPU, so the context, the pool and the bitmap
		// are all worked out again before the next attempt.
		data->ctx = blk_mq_get_ctx(data->q);
		data->hctx = blk_mq_map_queue(data->cmd_flags, data->ctx);
		tags = alloc_data_pool(data);
		bt = data->flags & BLK_MQ_REQ_RESERVED ? &tags->breserved_tags : &tags->bitmap_tags;
		// A wake-up this task took may have been meant for another waiter of the old bitmap.
		if (bt != bt_prev)
			sbitmap_queue_wake_up(bt_prev, 1);
		ws = tag_wait_queue_next(bt, data->hctx);
	} while (1);
	sbitmap_finish_wait(bt, ws, &wait);

found:
	// Pairs with the barrier after the offline callback set the bit.
	smp_mb();
	// The bit was taken before this test, and the offline callback sets the state before it counts
	// requests. So either the callback sees the tag or this side sees the state and gives the tag
	// back.
	if (unlikely(test_bit(HCTX_STATE_INACTIVE, &data->hctx->state))) {
		blk_mq_put_tag(tags, data->ctx, (unsigned int)tag + tag_offset);
		return -1;
	}
	return tag + (int)tag_offset;
}

// The number alone tells the bitmap. With 4 reserved tags, tag 3 clears reserved bit 3 and tag 10
// clears normal bit 6.
void blk_mq_put_tag(struct blk_mq_tags *tags, struct blk_mq_ctx *ctx, unsigned int tag)
{
	if (tag < tags->nr_reserved_tags) {
		sbitmap_queue_clear(&tags->breserved_tags, tag, ctx->cpu);
		return;
	}
	BUG_ON(tag >= tags->nr_tags);
	sbitmap_queue_clear(&tags->bitmap_tags, tag - tags->nr_reserved_tags, ctx->cpu);
}

// Returns a mask of the tags taken, bit i standing for tag *offset + i. Zero means the batch path
// does not apply or found nothing, and *offset may then be unset. Shared sets are turned away
// because a whole batch would bypass the fair-share check.
unsigned long blk_mq_get_tags(struct blk_mq_alloc_data *data, int nr_tags, unsigned int *offset)
{
	struct blk_mq_tags *tags = alloc_data_pool(data);
	unsigned long ret;

	if (data->shallow_depth || (data->flags & BLK_MQ_REQ_RESERVED) || (data->hctx->flags & TAG_SET_SHARED))
		return 0;
	ret = sbitmap_queue_get_batch(&tags->bitmap_tags, nr_tags, offset);
	*offset += tags->nr_reserved_tags;
	return ret;
}

void blk_mq_put_tags(struct blk_mq_tags *tags, int *tag_array, int nr_tags)
{
	sbitmap_queue_put_batch(&tags->bitmap_tags, (int)tags->nr_reserved_tags, tag_array, nr_tags);
}

static void tags_users_changed(struct blk_mq_tags *tags, int delta)
{
	unsigned long flags;

	spin_lock_irqsave(&tags->lock, flags);
	// A delta of -1 becomes the largest unsigned value, and the wrapping addition lowers the count
	// by one. With no users left the wake batches stay as they were, which also keeps a zero from
	// reaching the recalculation.
	tags->active_queues += (unsigned int)delta;
	if (tags->active_queues) {
		sbitmap_queue_recalculate_wake_batch(&tags->bitmap_tags, tags->active_queues);
		sbitmap_queue_recalculate_wake_batch(&tags->breserved_tags, tags->active_queues);
	}
	spin_unlock_irqrestore(&tags->lock, flags);
}

// The atomic test-and-set makes one caller per idle-to-busy change raise active_queues, however
// many race here.
void __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
	if (hctx->flags & TAG_SET_ONE_POOL) {
		if (test_and_set_bit(QUEUE_FLAG_HCTX_ACTIVE, &hctx->queue->queue_flags))
			return;
	} else if (test_and_set_bit(HCTX_STATE_TAG_ACTIVE, &hctx->state)) {
		return;
	}
	tags_users_changed(hctx->tags, 1);
}

void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
	struct blk_mq_tags *tags = hctx->tags;

	if (hctx->flags & TAG_SET_ONE_POOL) {
		if (!test_and_clear_bit(QUEUE_FLAG_HCTX_ACTIVE, &hctx->queue->queue_flags))
			return;
	} else if (!test_and_clear_bit(HCTX_STATE_TAG_ACTIVE, &hctx->state)) {
		return;
	}
	tags_users_changed(tags, -1);
	// One user fewer makes the share of the others larger, so tasks that slept because of the old
	// share have to look again. Reserved waiters are left alone since the share does not bind
	// them.
	blk_mq_tag_wakeup_all(tags, false);
}

void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve)
{
	sbitmap_queue_wake_all(&tags->bitmap_tags);
	if (include_reserve)
		sbitmap_queue_wake_all(&tags->breserved_tags);
}

// Gives rq a driver tag if it has none and enters it in the holder table; false means no tag was
// free or the share is used up. A request whose scheduler tag is a reserved one draws from the
// reserved driver tags and skips the share.
bool __blk_mq_get_driver_tag(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	if (rq->tag == -1) {
		struct sbitmap_queue *bt = &hctx->tags->bitmap_tags;
		unsigned int offset = hctx->tags->nr_reserved_tags;
		int bit;

		blk_mq_tag_busy(hctx);
		if (rq->sched_tag >= 0 && (unsigned int)rq->sched_tag < hctx->sched_tags->nr_reserved_tags) {
			bt = &hctx->tags->breserved_tags;
			offset = 0;
		} else if (!tag_fair_share_allows(hctx, bt)) {
			return false;
		}
		bit = __sbitmap_queue_get(bt);
		if (bit == -1)
			return false;
		rq->tag = bit + (int)offset;
	}
	// The flag records that this request was counted, so repeated calls for one request raise the
	// counter once and the freeing side knows whether to lower it.
	if ((hctx->flags & TAG_SET_SHARED) && !(rq->rq_flags & RQF_SHARED_COUNTED)) {
		rq->rq_flags |= RQF_SHARED_COUNTED;
		atomic_inc(blk_mq_active_counter(hctx));
	}
	hctx->tags->rqs[rq->tag] = rq;
	return true;
}

bool blk_mq_get_driver_tag(struct request *rq)
{
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;

	// On an unshared set a request that already has its tag needs no counting, so just the table
	// entry is refreshed.
	if (rq->tag != -1 && !(hctx->flags & TAG_SET_SHARED)) {
		hctx->tags->rqs[rq->tag] = rq;
		return true;
	}
	return __blk_mq_get_driver_tag(hctx, rq);
}

// The request holding the tag, with a reference, or null.
static struct request *tag_holder_get(struct blk_mq_tags *tags, unsigned int bitnr)
{
	struct request *rq;
	unsigned long flags;

	// blk_mq_free_rqs takes and drops this lock after clearing the table, which makes it wait for
	// a lookup that still holds an old pointer. Entries are not erased when a tag is freed, hence
	// the comparison of rq->tag with the bit.
	spin_lock_irqsave(&tags->lock, flags);
	rq = tags->rqs[bitnr];
	if (!rq || rq->tag != (int)bitnr || !req_ref_inc_not_zero(rq))
		rq = nullptr;
	spin_unlock_irqrestore(&tags->lock, flags);
	return rq;
}

enum tag_walk_kind {
	// A queue's requests, with references, optionally of one context.
	WALK_QUEUE,
	// A tag set's started requests, with references.
	WALK_STARTED,
	// Every allocated tag's static request, without references.
	WALK_STATIC,
};

struct tag_walk {
	enum tag_walk_kind kind;
	struct request_queue *q;
	struct blk_mq_hw_ctx *hctx;
	busy_tag_iter_fn *fn;
	void *priv;
};

// Calls the walk's function for each busy bit; false from it ends this bitmap.
static void tag_bitmap_walk(struct blk_mq_tags *tags, bool reserved, const struct tag_walk *w)
{
	struct sbitmap *sb = reserved ? &tags->breserved_tags.sb : &tags->bitmap_tags.sb;
	unsigned int offset = reserved ? 0 : tags->nr_reserved_tags;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		// Freed bits may still be set in word while cleared already lists them, so the difference
		// is what is really in use.
		unsigned long busy = READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared);
		unsigned int depth = __map_depth(sb, i);

		for (unsigned int b = 0; b < depth; b++) {
			unsigned int tag;
			struct request *rq;
			bool go_on = true;

			if (!(busy & (1UL << b)))
				continue;
			// With a shift of 6 and 4 reserved tags, bit 3 of word 1 in the normal bitmap is tag
			// 64 + 3 + 4 = 71.
			tag = (i << sb->shift) + b + offset;
			if (w->kind == WALK_STATIC) {
				rq = tags->static_rqs ? tags->static_rqs[tag] : nullptr;
				if (rq)
					go_on = w->fn(rq, w->priv);
				if (!go_on)
					return;
				continue;
			}
			rq = tag_holder_get(tags, tag);
			if (!rq)
				continue;
			if (w->kind == WALK_QUEUE) {
				if (rq->q == w->q && (!w->hctx || rq->mq_hctx == w->hctx))
					go_on = w->fn(rq, w->priv);
			} else if (READ_ONCE(rq->state) != RQ_STATE_IDLE) {
				go_on = w->fn(rq, w->priv);
			}
			blk_mq_put_rq_ref(rq);
			if (!go_on)
				return;
		}
	}
}

static void tag_pool_walk(struct blk_mq_tags *tags, const struct tag_walk *w)
{
	if (tags->nr_reserved_tags)
		tag_bitmap_walk(tags, true, w);
	tag_bitmap_walk(tags, false, w);
}

// Unlike a live-only attempt this also succeeds on a killed counter, as long as somebody still
// holds a reference. Time-outs and walks therefore keep working while a freeze is waiting for
// requests.
bool queue_usage_tryget(struct request_queue *q)
{
	struct percpu_ref *ref = &q->q_usage_counter;

	if (__percpu_ref_counter(ref)) {
		percpu_ref_get(ref);
		return true;
	}
	return atomic_inc_not_zero(&ref->data->count);
}

void blk_mq_queue_tag_busy_iter(struct request_queue *q, busy_tag_iter_fn *fn, void *priv)
{
	struct tag_walk w = { WALK_QUEUE, q, nullptr, fn, priv };

	// The reference keeps the hardware contexts from changing.
	if (!queue_usage_tryget(q))
		return;
	if (q->tag_set->flags & TAG_SET_ONE_POOL) {
		tag_pool_walk(q->tag_set->shared_tags, &w);
	} else {
		struct blk_mq_hw_ctx *hctx;
		unsigned int i;

		queue_for_each_hw_ctx(q, hctx, i) {
			if (!blk_mq_hw_queue_mapped(hctx))
				continue;
			w.hctx = hctx;
			tag_pool_walk(hctx->tags, &w);
		}
	}
	queue_exit(q);
}

void blk_mq_tagset_busy_iter(struct blk_mq_tag_set *set, busy_tag_iter_fn *fn, void *priv)
{
	struct tag_walk w = { WALK_STARTED, nullptr, nullptr, fn, priv };
	// With one pool all entries of set->tags point to the same record, so it is walked once and
	// not once for each hardware queue.
	unsigned int nr = set->flags & TAG_SET_ONE_POOL ? 1 : set->nr_hw_queues;

	for (unsigned int i = 0; i < nr; i++) {
		struct blk_mq_tags *tags = set->flags & TAG_SET_ONE_POOL ? set->shared_tags : set->tags[i];

		if (tags)
			tag_pool_walk(tags, &w);
	}
}

void blk_mq_all_tag_iter(struct blk_mq_tags *tags, busy_tag_iter_fn *fn, void *priv)
{
	struct tag_walk w = { WALK_STATIC, nullptr, nullptr, fn, priv };

	tag_pool_walk(tags, &w);
}

static bool count_completed(struct request *rq, void *data)
{
	if (READ_ONCE(rq->state) == RQ_STATE_COMPLETE)
		(*(unsigned int *)data)++;
	return true;
}

// Polls until a walk finds no request in the complete state. It does not stop new completions, so
// the caller has to see to it that they end.
void blk_mq_tagset_wait_completed_request(struct blk_mq_tag_set *set)
{
	for (;;) {
		unsigned int count = 0;

		blk_mq_tagset_busy_iter(set, count_completed, &count);
		if (!count)
			return;
		msleep(5);
	}
}

// Changes one pool to tdepth tags, reserved ones included. A size up to nr_tags just resizes the
// normal bitmap; a larger one needs can_grow and replaces the pool. Callers must have the queue
// frozen and quiesced, because the old pool's requests are freed.
int blk_mq_tag_update_depth(struct blk_mq_hw_ctx *hctx, struct blk_mq_tags **tagsptr, unsigned int tdepth,
			    bool can_grow)
{
	struct blk_mq_tags *tags = *tagsptr;

	if (tdepth <= tags->nr_reserved_tags)
		return -EINVAL;
	if (tdepth > tags->nr_tags) {
		struct blk_mq_tag_set *set = hctx->queue->tag_set;
		struct blk_mq_tags *new_tags;

		if (!can_grow || tdepth > 2048)
			return -EINVAL;
		// With one pool only its bitmap is resized, by the caller.
		if (set->flags & TAG_SET_ONE_POOL)
			return 0;
		// The new pool is complete before the old one goes, so running out of memory leaves
		// *tagsptr as it was.
		new_tags = blk_mq_alloc_map_and_rqs(set, (int)hctx->queue_num, tdepth);
		if (!new_tags)
			return -ENOMEM;
		blk_mq_free_map_and_rqs(set, *tagsptr, (int)hctx->queue_num);
		*tagsptr = new_tags;
	} else {
		// Reserved tags never change.
		sbitmap_queue_resize(&tags->bitmap_tags, tdepth - tags->nr_reserved_tags);
	}
	return 0;
}

void blk_mq_tag_resize_shared_tags(struct blk_mq_tag_set *set, unsigned int size)
{
	// size is the full depth; the reserved part is subtracted because it has its own bitmap.
	sbitmap_queue_resize(&set->shared_tags->bitmap_tags, size - set->reserved_tags);
}

void blk_mq_tag_update_sched_shared_tags(struct request_queue *q)
{
	// With one pool every context's scheduler tags are this record.
	if (q->sched_shared_tags)
		sbitmap_queue_resize(&q->sched_shared_tags->bitmap_tags,
				     (unsigned int)q->nr_requests - q->tag_set->reserved_tags);
}
