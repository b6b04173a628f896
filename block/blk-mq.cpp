// The multi-queue request layer: requests and their life (allocation by
// tag, singly or in batches into the task's plug, start, free, requeue,
// clones), the queues built on a tag set with their software and hardware
// contexts, CPU hotplug, and the start-up. A request is the pool entry of
// its tag; its reference count keeps it while tag walks look at it.
#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/delay.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/module_ref.h>
#include <zelvo/mutex.h>
#include <zelvo/panic.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/srcu.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/wait.h>
#include <zelvo/writeback.h>

// Carries requests from bio to completion and manages the queues they run on. blk_mq_submit_bio
// merges, allocates and then plugs, inserts or issues; inserted requests wait in a software
// context or on a context's dispatch list until blk_mq_run_hw_queue hands them to the driver.
// Completion goes through blk_update_request and blk_mq_free_request, which returns tags and the
// queue reference. That reference links the parts: freezing waits for it to reach zero, and layout
// changes need a frozen queue, while quiescing stops dispatch through a flag read inside
// dispatch_section.
#define ALLOC_RETRY_MSECS 3
#define HOTPLUG_DRAIN_MSECS 5

// ---- Freezing and quiescing ----

void blk_freeze_queue_start(struct request_queue *q)
{
	mutex_lock(&q->mq_freeze_lock);
	// Freezes nest: the first one kills the usage counter and later ones merely raise the depth.
	// The mutex is dropped before the queues run, since a run can go all the way into the driver.
	if (++q->mq_freeze_depth == 1) {
		percpu_ref_kill(&q->q_usage_counter);
		mutex_unlock(&q->mq_freeze_lock);
		// Queued requests drain: the freezer waits for them.
		if (queue_is_mq(q))
			blk_mq_run_hw_queues(q, false);
		return;
	}
	mutex_unlock(&q->mq_freeze_lock);
}

// Returns when the last reference is gone. It has to follow blk_freeze_queue_start, because a
// counter that was not killed does not reach zero.
void blk_mq_freeze_queue_wait(struct request_queue *q)
{
	wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter));
}

long blk_mq_freeze_queue_wait_timeout(struct request_queue *q, unsigned long timeout)
{
	return wait_event_timeout(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter), timeout);
}

void blk_mq_freeze_queue(struct request_queue *q)
{
	blk_freeze_queue_start(q);
	blk_mq_freeze_queue_wait(q);
}

void __blk_mq_unfreeze_queue(struct request_queue *q, bool force_atomic)
{
	mutex_lock(&q->mq_freeze_lock);
	// The flag is set before the counter is revived, so the counter comes back in atomic mode and
	// not in per-CPU mode.
	if (force_atomic)
		q->q_usage_counter.data->flags |= PERCPU_REF_FLAG_FORCE_ATOMIC;
	q->mq_freeze_depth--;
	// An unbalanced unfreeze revives nothing: the holders' freeze stays.
	WARN_ON_ONCE(q->mq_freeze_depth < 0);
	// Only the unfreeze that brings the depth to zero revives the counter and wakes the waiters.
	if (!q->mq_freeze_depth) {
		percpu_ref_resurrect(&q->q_usage_counter);
		wake_up_all(&q->mq_freeze_wq);
	}
	mutex_unlock(&q->mq_freeze_lock);
}

void blk_mq_unfreeze_queue(struct request_queue *q) { __blk_mq_unfreeze_queue(q, false); }

void blk_mq_quiesce_queue_nowait(struct request_queue *q)
{
	unsigned long flags;

	// Queue runs read the flag from interrupt context too.
	spin_lock_irqsave(&q->requeue_lock, flags);
	// Quiescing nests as well: the first caller sets the flag, and blk_mq_unquiesce_queue clears
	// it when the depth is back at zero.
	if (!q->quiesce_depth++)
		blk_queue_flag_set(QUEUE_FLAG_QUIESCED, q);
	spin_unlock_irqrestore(&q->requeue_lock, flags);
}

void blk_mq_wait_quiesce_done(struct blk_mq_tag_set *set)
{
	// Dispatchers test the flag inside these read sections: the ones that missed it end first.
	if (set->flags & TAG_SET_BLOCKING)
		synchronize_srcu(set->srcu);
	else
		synchronize_rcu();
}

// Stops dispatch without waiting for requests. After the return no driver call that missed the
// flag is still running, but requests already handed over may be in flight. Inserted requests stay
// queued until the queue is unquiesced.
void blk_mq_quiesce_queue(struct request_queue *q)
{
	blk_mq_quiesce_queue_nowait(q);
	if (queue_is_mq(q))
		blk_mq_wait_quiesce_done(q->tag_set);
}

void blk_mq_unquiesce_queue(struct request_queue *q)
{
	unsigned long flags;
	bool run = false;

	spin_lock_irqsave(&q->requeue_lock, flags);
	// An unquiesce without a matching quiesce warns and changes nothing, so the depth does not go
	// negative.
	if (WARN_ON_ONCE(q->quiesce_depth <= 0)) {
	} else if (!--q->quiesce_depth) {
		blk_queue_flag_clear(QUEUE_FLAG_QUIESCED, q);
		run = true;
	}
	spin_unlock_irqrestore(&q->requeue_lock, flags);
	// What was inserted while quiesced goes out now.
	if (run)
		blk_mq_run_hw_queues(q, true);
}

void blk_mq_quiesce_tagset(struct blk_mq_tag_set *set)
{
	struct request_queue *q;

	mutex_lock(&set->tag_list_lock);
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		if (!test_bit(QUEUE_FLAG_SKIP_TAGSET_QUIESCE, &q->queue_flags))
			blk_mq_quiesce_queue_nowait(q);
	mutex_unlock(&set->tag_list_lock);
	// One wait after all flags are set covers the whole set, which is far cheaper than waiting
	// once for each queue.
	blk_mq_wait_quiesce_done(set);
}

void blk_mq_unquiesce_tagset(struct blk_mq_tag_set *set)
{
	struct request_queue *q;

	mutex_lock(&set->tag_list_lock);
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		if (!test_bit(QUEUE_FLAG_SKIP_TAGSET_QUIESCE, &q->queue_flags))
			blk_mq_unquiesce_queue(q);
	mutex_unlock(&set->tag_list_lock);
}

// Wakes the tasks sleeping for a tag, reserved ones included, so that they look at the queue's
// state again. Contexts without CPUs are passed over; they have no pool.
void blk_mq_wake_waiters(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx(q, hctx, i)
		if (blk_mq_hw_queue_mapped(hctx))
			blk_mq_tag_wakeup_all(hctx->tags, true);
}

void blk_mq_cancel_work_sync(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	// A queue whose disk takes bios itself has no request work.
	if (!queue_is_mq(q))
		return;
	// The requeue work runs the hardware queues and can queue their run_work again, so it has to
	// be stopped first.
	cancel_delayed_work_sync(&q->requeue_work);
	queue_for_each_hw_ctx(q, hctx, i)
		cancel_delayed_work_sync(&hctx->run_work);
}

// ---- Request time-outs ----

// One scan of a queue's requests.
struct expiry_scan {
	bool has_timed_out;
	// The earliest deadline still ahead; 0 when none was seen.
	unsigned long next;
	unsigned long start;
};

// Whether rq is due; a request not yet due moves next earlier.
static bool rq_expired(struct request *rq, struct expiry_scan *scan)
{
	unsigned long deadline;

	// A request counts while it is in flight and not already marked as timed out; others leave the
	// scan unchanged.
	if (READ_ONCE(rq->state) != RQ_STATE_IN_FLIGHT || (rq->rq_flags & RQF_TIMED_OUT))
		return false;
	deadline = READ_ONCE(rq->deadline);
	if (time_after_eq(scan->start, deadline))
		return true;
	// With a start of 1000, a deadline of 990 is due. Deadlines of 1050 and then 1020 set next to
	// 1050 and then to 1020. The comparison uses the wrapping time macros, as jiffies may
	// overflow.
	if (!scan->next || time_after(scan->next, deadline))
		scan->next = deadline;
	return false;
}

// The first pass just asks whether anything is due. Returning false ends the walk of that bitmap
// early, so next may be incomplete after a hit.
static bool rq_find_expired(struct request *rq, void *priv)
{
	struct expiry_scan *scan = (struct expiry_scan *)priv;

	if (!rq_expired(rq, scan))
		return true;
	scan->has_timed_out = true;
	return false;
}

static void rq_timed_out(struct request *rq)
{
	int ret = 1;

	// The mark is set before the driver is called, so that rq_expired passes over the request
	// while the handler deals with it.
	rq->rq_flags |= RQF_TIMED_OUT;
	if (rq->q->mq_ops->timeout) {
		ret = rq->q->mq_ops->timeout(rq);
		// Zero means the handler has taken care of the request, which may be gone by now, so rq
		// must not be touched again. Otherwise it gets a new deadline.
		if (!ret)
			return;
		WARN_ON_ONCE(ret != 1);
	}
	request_arm_timeout(rq);
}

static bool rq_time_out_expired(struct request *rq, void *priv)
{
	if (rq_expired(rq, (struct expiry_scan *)priv))
		rq_timed_out(rq);
	return true;
}

// Runs in two passes. The first finds out whether anything expired; if so, dispatches in progress
// are waited for and the second pass calls the handlers. Without that wait a handler could work on
// a request whose queue_rq call has not returned.
static void blk_mq_timeout_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, timeout_work);
	struct expiry_scan scan = { false, 0, jiffies };
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	// A freezing queue that still holds requests gives a reference: they time out during the freeze.
	if (!queue_usage_tryget(q))
		return;
	blk_mq_queue_tag_busy_iter(q, rq_find_expired, &scan);
	if (scan.has_timed_out) {
		// No dispatch that started before the scan still holds an expired request.
		blk_mq_wait_quiesce_done(q->tag_set);
		// The first pass stopped early and its value is not reliable, so the second pass works out
		// the earliest deadline afresh.
		scan.next = 0;
		blk_mq_queue_tag_busy_iter(q, rq_time_out_expired, &scan);
	}
	if (scan.next) {
		// While a deadline is ahead the timer is set for it. With none left the contexts are
		// marked idle, which gives their share of the tags back to the other queues of the set.
		mod_timer(&q->timeout, scan.next);
	} else {
		queue_for_each_hw_ctx(q, hctx, i)
			if (blk_mq_hw_queue_mapped(hctx))
				blk_mq_tag_idle(hctx);
	}
	queue_exit(q);
}

// ---- Contexts ----

struct blk_mq_ctx *blk_mq_get_ctx(struct request_queue *q)
{
	// The task may move to another CPU right after this. The context stays usable then, since its
	// lists are protected by its own lock and not by running on its CPU.
	return per_cpu_ptr(q->queue_ctx, raw_smp_processor_id());
}

struct blk_mq_hw_ctx *blk_mq_hctx_at(struct request_queue *q, unsigned int index)
{
	return (struct blk_mq_hw_ctx *)xa_load(&q->hctx_table, index);
}

// ---- Reference counts ----

bool req_ref_put_and_test(struct request *rq)
{
	// The warning catches a put on a request that is already free; true tells the caller that it
	// dropped the last reference and must free the request.
	WARN_ON_ONCE(atomic_read(&rq->ref) <= 0);
	return atomic_dec_and_test(&rq->ref);
}

bool req_ref_inc_not_zero(struct request *rq) { return atomic_inc_not_zero(&rq->ref); }

// ---- Allocation ----

static inline bool rq_wants_start_time(const struct request *rq)
{
	return rq->rq_flags & (RQF_SCHEDULED | RQF_IO_STAT | RQF_STATS);
}

static inline void rq_stamp_start_time(struct request *rq)
{
	// Reading the clock is left out when neither a scheduler nor statistics will look at the time;
	// zero then stands for no time taken.
	rq->start_time_ns = rq_wants_start_time(rq) ? ktime_get_ns() : 0;
}

// Turns the pool entry of tag into a fresh request. It fills fields one by one and does not clear
// the entry, so a new field that must not carry over from the last use has to be reset here. The
// driver's data behind the request is left alone.
struct request *blk_mq_rq_ctx_init(struct blk_mq_alloc_data *data, struct blk_mq_tags *tags, unsigned int tag)
{
	struct blk_mq_ctx *ctx = data->ctx;
	struct blk_mq_hw_ctx *hctx = data->hctx;
	struct request_queue *q = data->q;
	struct request *rq = tags->static_rqs[tag];

	rq->q = q;
	rq->mq_ctx = ctx;
	rq->mq_hctx = hctx;
	rq->cmd_flags = data->cmd_flags;
	if (data->flags & BLK_MQ_REQ_PM)
		data->rq_flags |= RQF_PM;
	if (test_bit(QUEUE_FLAG_IO_STAT, &q->queue_flags))
		data->rq_flags |= RQF_IO_STAT;
	rq->rq_flags = data->rq_flags;
	// A request starts with one kind of tag. With a scheduler it holds a scheduler tag, and tag
	// stays -1 until dispatch fetches a driver tag; without one it is the other way round.
	if (data->rq_flags & RQF_FROM_SCHED_TAGS) {
		rq->sched_tag = (int)tag;
		rq->tag = -1;
	} else {
		rq->tag = (int)tag;
		rq->sched_tag = -1;
	}
	rq->timeout = 0;
	rq->part = nullptr;
	rq->io_start_time_ns = 0;
	rq->stats_sectors = 0;
	rq->nr_phys_segments = 0;
	rq->end_io = nullptr;
	rq->end_io_data = nullptr;
	INIT_LIST_HEAD(&rq->link);
	rq->deadline = 0;
	// From here on a tag walk can take a reference, so the owner, context and tag fields are set
	// before the count leaves zero.
	atomic_set(&rq->ref, 1);
	if (rq->rq_flags & RQF_SCHEDULED) {
		struct elevator_queue *e = q->elevator;

		INIT_HLIST_NODE(&rq->hash_node);
		RB_CLEAR_NODE(&rq->sort_node);
		if (e->type->ops.prepare_request)
			e->type->ops.prepare_request(rq);
	}
	return rq;
}

// Up to nr_tags requests from one bitmap word; the others wait in the cached list.
static struct request *alloc_requests_batch(struct blk_mq_alloc_data *data)
{
	struct blk_mq_tags *tags = data->rq_flags & RQF_FROM_SCHED_TAGS ? data->hctx->sched_tags : data->hctx->tags;
	unsigned long tag_mask;
	unsigned int tag_offset, nr = 0;
	struct request *rq;

	tag_mask = blk_mq_get_tags(data, (int)data->nr_tags, &tag_offset);
	if (!tag_mask)
		return nullptr;
	// With a mask of binary 1011 and an offset of 8, tags 8, 9 and 11 become requests. Each is
	// pushed on the front, so 11 is handed out first and 9 and 8 stay in the cache.
	for (unsigned int i = 0; tag_mask; i++) {
		if (!(tag_mask & (1UL << i)))
			continue;
		tag_mask &= ~(1UL << i);
		rq = blk_mq_rq_ctx_init(data, tags, tag_offset + i);
		rq->rq_next = *data->cached_rq;
		*data->cached_rq = rq;
		nr++;
	}
	// The caller holds one queue reference already.
	if (nr > 1)
		percpu_ref_get_many(&data->q->q_usage_counter, nr - 1);
	data->nr_tags -= nr;
	rq = *data->cached_rq;
	*data->cached_rq = rq->rq_next;
	// The time is stamped for the request handed out now; the cached ones get theirs when they are
	// taken from the plug.
	rq_stamp_start_time(rq);
	return rq;
}

// Allocates one request, or with nr_tags above one a batch whose surplus goes to data->cached_rq.
// The caller must hold a queue reference, which passes to the request and is dropped when that is
// freed. On null the reference is still the caller's.
struct request *__blk_mq_alloc_requests(struct blk_mq_alloc_data *data)
{
	struct request_queue *q = data->q;
	struct request *rq;
	int tag;

	if (data->cmd_flags & BIO_NO_WAIT)
		data->flags |= BLK_MQ_REQ_NOWAIT;
retry:
	// Done again on each retry, because the sleep below may end on another CPU whose context is
	// active.
	data->ctx = blk_mq_get_ctx(q);
	data->hctx = blk_mq_map_queue(data->cmd_flags, data->ctx);
	if (q->elevator) {
		struct elevator_queue *e = q->elevator;
		u32 op = data->cmd_flags & BIO_OP_MASK;

		// With a scheduler the request draws from sched_tags, and blk_mq_get_driver_tag adds the
		// hardware tag at dispatch.
		data->rq_flags |= RQF_FROM_SCHED_TAGS;
		// Flushes and driver-private requests bypass the scheduler.
		if (op != BIO_OP_FLUSH && op != BIO_OP_DRV_IN && op != BIO_OP_DRV_OUT) {
			WARN_ON_ONCE(data->flags & BLK_MQ_REQ_RESERVED);
			data->rq_flags |= RQF_SCHEDULED;
			if (e->type->ops.limit_depth)
				e->type->ops.limit_depth(data->cmd_flags, data);
		}
	} else {
		// Without a scheduler the tag taken next is a driver tag, so the context is counted as a
		// user before the share is computed.
		blk_mq_tag_busy(data->hctx);
	}
	if (data->flags & BLK_MQ_REQ_RESERVED)
		data->rq_flags |= RQF_RESERVED_TAG;

	if (data->nr_tags > 1) {
		rq = alloc_requests_batch(data);
		if (rq)
			return rq;
		// An empty batch is no failure: the path goes on with a single tag, which unlike the batch
		// may wait.
		data->nr_tags = 1;
	}

	tag = blk_mq_get_tag(data);
	if (tag == -1) {
		if (data->flags & BLK_MQ_REQ_NOWAIT)
			return nullptr;
		// Only an inactive context refuses a waiter: another mapping is chosen.
		msleep(ALLOC_RETRY_MSECS);
		goto retry;
	}
	// data->hctx is read again here, since blk_mq_get_tag may have moved the allocation to another
	// context while it slept.
	rq = blk_mq_rq_ctx_init(data, data->rq_flags & RQF_FROM_SCHED_TAGS ? data->hctx->sched_tags
									: data->hctx->tags,
				(unsigned int)tag);
	rq_stamp_start_time(rq);
	return rq;
}

static struct request *plug_cache_refill(struct request_queue *q, struct blk_plug *plug, u32 opf,
					    unsigned int flags)
{
	struct blk_mq_alloc_data data = {};
	struct request *rq;

	data.q = q;
	data.flags = flags;
	data.cmd_flags = opf;
	data.nr_tags = plug->nr_ios;
	data.cached_rq = &plug->cached_rq;
	if (queue_enter(q, flags))
		return nullptr;
	// The hint of how many requests will follow is used once, so a later refill does not fetch a
	// whole batch again.
	plug->nr_ios = 1;
	rq = __blk_mq_alloc_requests(&data);
	// Without a request nobody is left to drop the reference just taken.
	if (unlikely(!rq))
		queue_exit(q);
	return rq;
}

// Takes a request from the task's plug, refilling an empty cache when more than one I/O was
// announced. Null means the ordinary path must be used; the cache is left untouched when its first
// request does not suit. A cached request already holds its queue reference, so none is taken
// here.
static struct request *plug_cached_request(struct request_queue *q, u32 opf, unsigned int flags)
{
	struct blk_plug *plug = current->block_plug;
	struct request *rq;

	if (!plug)
		return nullptr;
	if (!plug->cached_rq) {
		if (plug->nr_ios == 1)
			return nullptr;
		rq = plug_cache_refill(q, plug, opf, flags);
		if (!rq)
			return nullptr;
	} else {
		rq = plug->cached_rq;
		if (rq->q != q)
			return nullptr;
		// The context opf maps to: a set without a read map serves reads from the default one.
		if (blk_mq_map_queue(opf, rq->mq_ctx) != rq->mq_hctx)
			return nullptr;
		// Flush-type and plain requests are not exchanged for each other: the kind was known when
		// the request was set up.
		if (!!(opf & (BIO_PREFLUSH | BIO_FUA)) != !!(rq->cmd_flags & (BIO_PREFLUSH | BIO_FUA)))
			return nullptr;
		plug->cached_rq = rq->rq_next;
		rq_stamp_start_time(rq);
	}
	rq->cmd_flags = opf;
	INIT_LIST_HEAD(&rq->link);
	return rq;
}

// Returns a request or an error pointer, not null. The queue reference comes from the plug cache
// or from queue_enter and is given back when the tag cannot be had. Data length, position and bios
// start out empty for the caller to fill.
struct request *blk_mq_alloc_request(struct request_queue *q, u32 opf, unsigned int flags)
{
	struct request *rq;

	rq = plug_cached_request(q, opf, flags);
	if (!rq) {
		struct blk_mq_alloc_data data = {};
		int ret;

		data.q = q;
		data.flags = flags;
		data.cmd_flags = opf;
		data.nr_tags = 1;
		ret = queue_enter(q, flags);
		if (ret)
			return (struct request *)ERR_PTR(ret);
		rq = __blk_mq_alloc_requests(&data);
		if (!rq) {
			queue_exit(q);
			return (struct request *)ERR_PTR(-EWOULDBLOCK);
		}
	}
	rq->data_len = 0;
	rq->sector = (sector_t)-1;
	rq->bio = rq->biotail = nullptr;
	return rq;
}

// Allocates on a named hardware queue. Since the queue is fixed, there is no other context to move
// to, so an unmapped queue or one without an online CPU gives -EXDEV, and a missing tag gives
// -EWOULDBLOCK, instead of a wait.
struct request *blk_mq_alloc_request_hctx(struct request_queue *q, u32 opf, unsigned int flags,
					  unsigned int hctx_idx)
{
	struct blk_mq_alloc_data data = {};
	struct blk_mq_tags *tags;
	struct request *rq;
	int tag, ret;

	// Only a fixed-queue caller that can take a refusal may name the queue.
	if (WARN_ON_ONCE(!(flags & BLK_MQ_REQ_NOWAIT)) || WARN_ON_ONCE(!(flags & BLK_MQ_REQ_RESERVED)))
		return (struct request *)ERR_PTR(-EINVAL);
	if (hctx_idx >= q->nr_hw_queues)
		return (struct request *)ERR_PTR(-EIO);
	ret = queue_enter(q, flags);
	if (ret)
		return (struct request *)ERR_PTR(ret);

	ret = -EXDEV;
	data.q = q;
	data.flags = flags;
	data.cmd_flags = opf;
	data.nr_tags = 1;
	data.hctx = blk_mq_hctx_at(q, hctx_idx);
	if (!data.hctx || !blk_mq_hw_queue_mapped(data.hctx))
		goto out_exit;
	if (!(data.hctx->cpumask.bits[0] & cpu_online_mask->bits[0]))
		goto out_exit;
	// The lowest CPU that is both in the context's mask and online supplies the software context.
	// A mask of binary 1100 with 1001 online leaves 1000, which is CPU 3.
	data.ctx = per_cpu_ptr(q->queue_ctx, (unsigned int)__builtin_ctzl(data.hctx->cpumask.bits[0] &
									      cpu_online_mask->bits[0]));
	if (q->elevator)
		data.rq_flags |= RQF_FROM_SCHED_TAGS;
	else
		blk_mq_tag_busy(data.hctx);
	data.rq_flags |= RQF_RESERVED_TAG;

	ret = -EWOULDBLOCK;
	tag = blk_mq_get_tag(&data);
	if (tag == -1)
		goto out_exit;
	tags = q->elevator ? data.hctx->sched_tags : data.hctx->tags;
	rq = blk_mq_rq_ctx_init(&data, tags, (unsigned int)tag);
	rq_stamp_start_time(rq);
	rq->data_len = 0;
	rq->sector = (sector_t)-1;
	rq->bio = rq->biotail = nullptr;
	return rq;

out_exit:
	queue_exit(q);
	return (struct request *)ERR_PTR(ret);
}

void blk_rq_init(struct request_queue *q, struct request *rq)
{
	// Clears everything after the q member, which works because q is the first member of the
	// struct.
	memset((u8 *)rq + sizeof(rq->q), 0, sizeof(*rq) - sizeof(rq->q));
	rq->q = q;
	rq->sector = (sector_t)-1;
	// Zero is a valid tag, so after the clearing both tag fields have to be set to -1.
	rq->tag = -1;
	rq->sched_tag = -1;
	INIT_LIST_HEAD(&rq->link);
	RB_CLEAR_NODE(&rq->sort_node);
	rq->start_time_ns = ktime_get_ns();
	rq->part = nullptr;
}

// Drivers call this before the hardware sees the request. It moves the state from idle to in
// flight, which makes the request visible to the time-out scan and to the in-flight counts.
void blk_mq_start_request(struct request *rq)
{
	struct request_queue *q = rq->q;

	if (test_bit(QUEUE_FLAG_STATS, &q->queue_flags)) {
		rq->io_start_time_ns = ktime_get_ns();
		rq->rq_flags |= RQF_STATS;
		rq->stats_sectors = (u16)(rq->data_len >> SECTOR_SHIFT);
	}
	WARN_ON_ONCE(READ_ONCE(rq->state) != RQ_STATE_IDLE);
	// The deadline is armed before the state changes. In the other order a scan could find a
	// request in flight with the deadline of its previous use and time it out at once.
	request_arm_timeout(rq);
	WRITE_ONCE(rq->state, RQ_STATE_IN_FLIGHT);
	if (rq->bio && (rq->bio->opf & BIO_POLLED))
		rq->bio->poll_cookie = rq->mq_hctx->queue_num;
}

// ---- Freeing ----

void __blk_mq_free_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	const int sched_tag = rq->sched_tag;

	// hctx was saved above since the tags are still needed; cleared, the field keeps rq_on_hctx
	// from matching a request that has been freed.
	rq->mq_hctx = nullptr;
	if (rq->rq_flags & RQF_SHARED_COUNTED)
		atomic_dec(blk_mq_active_counter(hctx));
	// Once its tag is back, the entry can be allocated again at any moment. The scheduler tag was
	// copied to a local beforehand for that reason, and rq must not be read after the tags are
	// returned.
	if (rq->tag != -1)
		blk_mq_put_tag(hctx->tags, ctx, (unsigned int)rq->tag);
	if (sched_tag != -1)
		blk_mq_put_tag(hctx->sched_tags, ctx, (unsigned int)sched_tag);
	// A dispatcher that ran out of tags left this mark; the tags just returned may be what it
	// waits for.
	if (test_bit(HCTX_STATE_RESTART, &hctx->state))
		__blk_mq_sched_restart(hctx);
	// The reference is dropped last: a freeze may end with it, and then the contexts used above
	// can go.
	queue_exit(q);
}

// Ends the owner's use of rq. The scheduler hook runs first, while the request is whole. If a tag
// walk still holds a reference, the tags are returned later by blk_mq_put_rq_ref and not here.
void blk_mq_free_request(struct request *rq)
{
	struct request_queue *q = rq->q;

	if (rq->rq_flags & RQF_SCHEDULED) {
		struct elevator_queue *e = q->elevator;

		if (e && e->type->ops.finish_request)
			e->type->ops.finish_request(rq);
		rq->rq_flags &= ~RQF_SCHEDULED;
	}
	if (unlikely(laptop_mode && req_op(rq) != BIO_OP_DRV_IN && req_op(rq) != BIO_OP_DRV_OUT) && q->disk &&
	    q->disk->bdi)
		laptop_note_io_completion(q->disk->bdi);
	WRITE_ONCE(rq->state, RQ_STATE_IDLE);
	if (req_ref_put_and_test(rq))
		__blk_mq_free_request(rq);
}

// The next pointer is taken before the free, as the entry may be reused right after. Each cached
// request holds a tag and a queue reference, so leaving them in the plug would block a freeze.
void blk_mq_free_plug_rqs(struct blk_plug *plug)
{
	struct request *rq;

	while ((rq = plug->cached_rq)) {
		plug->cached_rq = rq->rq_next;
		blk_mq_free_request(rq);
	}
}

void blk_mq_put_rq_ref(struct request *rq)
{
	// A flush request is not a pool entry and its tags are not returned here directly; its end_io
	// callback decides whether it is to be freed.
	if (is_flush_request(rq)) {
		if (rq->end_io && rq->end_io(rq, BLK_STATUS_OK) == RQ_END_IO_FREE)
			blk_mq_free_request(rq);
	} else if (req_ref_put_and_test(rq)) {
		__blk_mq_free_request(rq);
	}
}

// ---- Requeueing ----

void blk_mq_put_driver_tag(struct request *rq)
{
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;

	// Does nothing unless both tags are held. A request that has no scheduler tag must keep its
	// driver tag, as that tag is its identity in the pool.
	if (rq->tag == -1 || rq->sched_tag == -1)
		return;
	blk_mq_put_tag(hctx->tags, rq->mq_ctx, (unsigned int)rq->tag);
	rq->tag = -1;
	// Flag and counter change together, so the next blk_mq_get_driver_tag counts the request
	// again.
	if (rq->rq_flags & RQF_SHARED_COUNTED) {
		rq->rq_flags &= ~RQF_SHARED_COUNTED;
		atomic_dec(blk_mq_active_counter(hctx));
	}
}

// Brings a request the driver refused back to a state in which it can be dispatched again. The
// driver tag goes to others meanwhile, and the time-out mark is cleared so that the next start is
// watched afresh.
void __blk_mq_requeue_request(struct request *rq)
{
	blk_mq_put_driver_tag(rq);
	if (READ_ONCE(rq->state) != RQ_STATE_IDLE) {
		WRITE_ONCE(rq->state, RQ_STATE_IDLE);
		rq->rq_flags &= ~RQF_TIMED_OUT;
	}
}

// Puts a request on the queue's requeue list and does not dispatch it. Unless kick_requeue_list is
// set, it waits there until somebody kicks the list.
void blk_mq_requeue_request(struct request *rq, bool kick_requeue_list)
{
	struct request_queue *q = rq->q;
	unsigned long flags;

	__blk_mq_requeue_request(rq);
	if ((rq->rq_flags & RQF_SCHEDULED) && q->elevator && q->elevator->type->ops.requeue_request)
		q->elevator->type->ops.requeue_request(rq);
	spin_lock_irqsave(&q->requeue_lock, flags);
	list_add_tail(&rq->link, &q->requeue_list);
	spin_unlock_irqrestore(&q->requeue_lock, flags);
	if (kick_requeue_list)
		blk_mq_kick_requeue_list(q);
}

void blk_mq_kick_requeue_list(struct request_queue *q) { kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, 0); }

void blk_mq_delay_kick_requeue_list(struct request_queue *q, unsigned long msecs)
{
	kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, msecs_to_jiffies((unsigned int)msecs));
}

static void requeue_work_fn(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, requeue_work.work);
	LIST_HEAD(rq_list);
	LIST_HEAD(flush_list);
	unsigned long flags;

	// Both lists are moved to the stack under the lock, and the insertions run without it, because
	// they take other locks and call the scheduler.
	spin_lock_irqsave(&q->requeue_lock, flags);
	list_splice_init(&q->requeue_list, &rq_list);
	list_splice_init(&q->flush_list, &flush_list);
	spin_unlock_irqrestore(&q->requeue_lock, flags);

	while (!list_empty(&rq_list)) {
		struct request *rq = list_first_entry(&rq_list, struct request, link);

		list_del_init(&rq->link);
		// A prepared request skips the scheduler and goes straight to the dispatch list; others
		// return to the head of their normal queue.
		if (rq->rq_flags & RQF_PREPARED)
			blk_mq_request_bypass_insert(rq, 0);
		else
			blk_mq_insert_request(rq, BLK_MQ_INSERT_AT_HEAD);
	}
	while (!list_empty(&flush_list)) {
		struct request *rq = list_first_entry(&flush_list, struct request, link);

		list_del_init(&rq->link);
		blk_mq_insert_request(rq, 0);
	}
	blk_mq_run_hw_queues(q, false);
}

// ---- Clones and small accessors ----

void blk_rq_unprep_clone(struct request *rq)
{
	struct bio *bio;

	// Each bio is unlinked before its reference is dropped, since the put may free it.
	while ((bio = rq->bio)) {
		rq->bio = bio->next;
		bio_put(bio);
	}
	rq->biotail = nullptr;
}

// Gives rq its own copies of the bios of rq_src, which stays as it is. bs null selects the general
// bio set. On failure the copies made so far are released and rq is left without bios; the error
// is -ENOMEM even when bio_ctr was the one that refused.
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
		      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data)
{
	struct bio *bio, *bio_src;

	if (!bs)
		bs = &fs_bio_set;
	for (bio_src = rq_src->bio; bio_src; bio_src = bio_src->next) {
		bio = bio_alloc_clone(rq->q->disk ? rq->q->disk->disk_bdev : nullptr, bio_src, gfp_mask, bs);
		if (!bio)
			goto free_and_out;
		// The copy is not linked into rq yet, so it has to be put here; the common failure path
		// frees just the linked ones.
		if (bio_ctr && bio_ctr(bio, bio_src, data)) {
			bio_put(bio);
			goto free_and_out;
		}
		bio->next = nullptr;
		if (rq->bio) {
			rq->biotail->next = bio;
			rq->biotail = bio;
		} else {
			rq->bio = rq->biotail = bio;
		}
	}
	rq->sector = blk_rq_pos(rq_src);
	rq->data_len = rq_src->data_len;
	if (rq_src->rq_flags & RQF_PAYLOAD) {
		rq->rq_flags |= RQF_PAYLOAD;
		rq->special_vec = rq_src->special_vec;
	}
	rq->nr_phys_segments = rq_src->nr_phys_segments;
	rq->ioprio = rq_src->ioprio;
	return 0;

free_and_out:
	blk_rq_unprep_clone(rq);
	return -ENOMEM;
}

// Appends the request's bios to the list and leaves the request empty, so it can be ended without
// completing them. The bios then belong to the list's owner.
void blk_steal_bios(struct bio_chain_list *list, struct request *rq)
{
	if (rq->bio) {
		if (list->tail)
			list->tail->next = rq->bio;
		else
			list->head = rq->bio;
		list->tail = rq->biotail;
		rq->bio = nullptr;
		rq->biotail = nullptr;
	}
	rq->data_len = 0;
}

unsigned int blk_rq_cur_bytes(const struct request *rq)
{
	const struct bio *bio = rq->bio;
	const struct bio_vec *bv;
	unsigned int len, in_page;

	// A bio without data pages has no vector to look at, so its remaining size is returned as it
	// is.
	if (!bio)
		return 0;
	if (!bio->cursor.size || bio_has_no_data_pages(bio))
		return bio->cursor.size;
	bv = &bio->vecs[bio->cursor.index];
	len = min(bv->bv_len - bio->cursor.done, bio->cursor.size);
	// The piece ends at the page boundary. With 4096-byte pages, an offset of 512 and 8192 bytes
	// in the vector, the result is 4096 - 512 = 3584.
	in_page = (bv->bv_offset + bio->cursor.done) & (PAGE_SIZE - 1);
	return min(len, (unsigned int)PAGE_SIZE - in_page);
}

void blk_dump_rq_flags(struct request *rq, const char *msg)
{
	pr_info("%s: dev %s: flags=%llx\n", msg, rq->q->disk ? rq->q->disk->disk_name : "?",
		(unsigned long long)rq->cmd_flags);
	pr_info("  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq),
		blk_rq_cur_bytes(rq) >> SECTOR_SHIFT);
	pr_info("  bio %p, biotail %p, len %u\n", (void *)rq->bio, (void *)rq->biotail, blk_rq_bytes(rq));
}

unsigned int blk_mq_rq_cpu(struct request *rq) { return rq->mq_ctx->cpu; }

bool blk_rq_is_poll(struct request *rq) { return rq->mq_hctx && rq->mq_hctx->type == BLK_MQ_TYPE_POLL; }

// The queue number takes the upper 16 bits and the tag the lower 16: tag 5 on queue 2 gives
// 0x20005. A tag of -1 shows up as 0xffff.
u32 blk_mq_unique_tag(struct request *rq) { return (rq->mq_hctx->queue_num << 16) | ((u32)rq->tag & 0xffff); }

// ---- Dispatch runs ----

static inline bool blk_op_is_passthrough(u32 op) { return op == BIO_OP_DRV_IN || op == BIO_OP_DRV_OUT; }

#define DISPATCH_RETRY_MSECS 3
#define RUN_CPU_BATCH 8

bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx)
{
	struct elevator_queue *e = hctx->queue->elevator;

	// Three places can hold work: the dispatch list, the software contexts behind ctx_map, and the
	// scheduler. A scheduler without a has_work hook is taken to have some. No lock is held, so
	// the answer is a hint.
	return !list_empty_careful(&hctx->dispatch) || sbitmap_any_bit_set(&hctx->ctx_map) ||
	       (e && (!e->type->ops.has_work || e->type->ops.has_work(hctx)));
}

static inline void hctx_ctx_bit(struct blk_mq_hw_ctx *hctx, unsigned int bit, bool set)
{
	unsigned long *word = &hctx->ctx_map.map[sbitmap_index(&hctx->ctx_map, bit)].word;

	if (set)
		set_bit(sbitmap_bit(&hctx->ctx_map, bit), word);
	else
		clear_bit(sbitmap_bit(&hctx->ctx_map, bit), word);
}

static inline bool hctx_ctx_bit_test(struct blk_mq_hw_ctx *hctx, unsigned int bit)
{
	return READ_ONCE(hctx->ctx_map.map[sbitmap_index(&hctx->ctx_map, bit)].word) &
	       (1UL << sbitmap_bit(&hctx->ctx_map, bit));
}

void blk_mq_hctx_mark_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	const unsigned int bit = ctx->index_hw[hctx->type];

	// Testing first avoids an atomic write to a shared word when the bit is already set. Callers
	// hold the context's lock, under which the bit is also cleared.
	if (!hctx_ctx_bit_test(hctx, bit))
		hctx_ctx_bit(hctx, bit, true);
}

void blk_mq_hctx_clear_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	hctx_ctx_bit(hctx, ctx->index_hw[hctx->type], false);
}

// Empties all marked software contexts into list. The requests of one context keep their order;
// between contexts the order follows the bit numbers.
void blk_mq_flush_busy_ctxs(struct blk_mq_hw_ctx *hctx, struct list_head *list)
{
	for (unsigned int i = 0; i < hctx->ctx_map.depth; i++) {
		struct blk_mq_ctx *ctx;
		unsigned long flags;

		if (!hctx_ctx_bit_test(hctx, i))
			continue;
		ctx = hctx->ctxs[i];
		spin_lock_irqsave(&ctx->lock, flags);
		// List and bit change under one lock. If the bit were cleared outside it, a request
		// inserted in between could be left on the list without a mark, and no run would find it.
		list_splice_tail_init(&ctx->rq_lists[hctx->type], list);
		hctx_ctx_bit(hctx, i, false);
		spin_unlock_irqrestore(&ctx->lock, flags);
	}
}

// Takes one request, beginning at the context start and going round: with a depth of 4 and a first
// index of 2 the order is 2, 3, 0, 1. Null when no marked context had a request. The caller varies
// start to be fair to the CPUs.
struct request *blk_mq_dequeue_from_ctx(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *start)
{
	unsigned int first = start ? start->index_hw[hctx->type] : 0, depth = hctx->ctx_map.depth;

	for (unsigned int n = 0; n < depth; n++) {
		unsigned int i = (first + n) % depth;
		struct blk_mq_ctx *ctx;
		struct request *rq = nullptr;
		unsigned long flags;

		if (!hctx_ctx_bit_test(hctx, i))
			continue;
		ctx = hctx->ctxs[i];
		spin_lock_irqsave(&ctx->lock, flags);
		if (!list_empty(&ctx->rq_lists[hctx->type])) {
			rq = list_first_entry(&ctx->rq_lists[hctx->type], struct request, link);
			list_del_init(&rq->link);
			// The mark goes only with the last request, so the context is found again while more
			// are waiting.
			if (list_empty(&ctx->rq_lists[hctx->type]))
				hctx_ctx_bit(hctx, i, false);
		}
		spin_unlock_irqrestore(&ctx->lock, flags);
		if (rq)
			return rq;
	}
	return nullptr;
}

// The dispatch read section of the hardware context's tag set.
struct dispatch_section {
	struct blk_mq_hw_ctx *hctx;
	int idx;
	explicit dispatch_section(struct blk_mq_hw_ctx *h) : hctx(h), idx(0)
	{
		// A blocking set's driver may sleep in queue_rq, which an RCU read section does not allow;
		// such sets use sleepable RCU instead. blk_mq_wait_quiesce_done picks the matching wait by
		// the same flag.
		if (hctx->flags & TAG_SET_BLOCKING)
			idx = srcu_read_lock(hctx->queue->tag_set->srcu);
		else
			rcu_read_lock();
	}
	~dispatch_section()
	{
		if (hctx->flags & TAG_SET_BLOCKING)
			srcu_read_unlock(hctx->queue->tag_set->srcu, idx);
		else
			rcu_read_unlock();
	}
	dispatch_section(const dispatch_section &) = delete;
	dispatch_section &operator=(const dispatch_section &) = delete;
};

void blk_mq_update_dispatch_busy(struct blk_mq_hw_ctx *hctx, bool busy)
{
	unsigned int ewma = hctx->dispatch_busy;

	if (!ewma && !busy)
		return;
	// A moving average that keeps seven eighths of the old value and adds 2 for a busy result.
	// From 0 one refusal gives 16 / 8 = 2 and a second one 30 / 8 = 3; successes then bring it to
	// 2, 1 and 0. Non-zero makes submitters insert instead of issuing directly.
	ewma *= 7;
	if (busy)
		ewma += 16;
	hctx->dispatch_busy = ewma / 8;
}

static inline int budget_get(struct request_queue *q)
{
	// A driver without budgets yields token 0, so callers treat any negative value as a refusal
	// and need no special case.
	return q->mq_ops->get_budget ? q->mq_ops->get_budget(q) : 0;
}

static inline void budget_put(struct request_queue *q, int token)
{
	if (q->mq_ops->put_budget)
		q->mq_ops->put_budget(q, token);
}

void blk_mq_set_rq_budget_token(struct request *rq, int token)
{
	if (token >= 0 && rq->q->mq_ops->set_rq_budget_token)
		rq->q->mq_ops->set_rq_budget_token(rq, token);
}

static inline int rq_budget_token(struct request *rq)
{
	return rq->q->mq_ops->get_rq_budget_token ? rq->q->mq_ops->get_rq_budget_token(rq) : -1;
}

int blk_mq_get_budget(struct request_queue *q) { return budget_get(q); }
void blk_mq_put_budget(struct request_queue *q, int token) { budget_put(q, token); }

// Waits on a tag bitmap of a shared pool for a tag of rq: whether it got one meanwhile.
static bool hctx_wait_for_tag(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	struct sbitmap_queue *sbq;
	struct wait_queue_head *wq;
	struct wait_queue_entry *wait = &hctx->tag_wait;
	unsigned long flags;
	bool ret;

	if (!(hctx->flags & (TAG_SET_SHARED | TAG_SET_ONE_POOL))) {
		// The freed tag's request runs the queue through the restart bit.
		blk_mq_sched_mark_restart_hctx(hctx);
		return blk_mq_get_driver_tag(rq);
	}
	// The wait entry belongs to the hardware context, not to the request, so one waiting request
	// per context is enough: its wake-up runs the whole queue.
	if (!list_empty_careful(&wait->link))
		return false;
	if (rq->sched_tag >= 0 && hctx->sched_tags && (unsigned int)rq->sched_tag < hctx->sched_tags->nr_reserved_tags)
		sbq = &hctx->tags->breserved_tags;
	else
		sbq = &hctx->tags->bitmap_tags;
	wq = &sbq_wait_ptr(sbq, &hctx->wait_index)->wait;

	// The wait queue's lock is taken first and the entry's lock inside it, the order in which a
	// wake-up reaches hctx_tag_wake.
	spin_lock_irqsave(&wq->lock, flags);
	spin_lock(&hctx->tag_wait_lock);
	// Checked again under the locks, as another dispatcher may have queued the entry since the
	// first look.
	if (!list_empty(&wait->link)) {
		spin_unlock(&hctx->tag_wait_lock);
		spin_unlock_irqrestore(&wq->lock, flags);
		return false;
	}
	atomic_inc(&sbq->ws_active);
	wait->flags &= ~WQ_EXCLUSIVE;
	// The bitmap is remembered in the entry because the wake function has to lower the waiter
	// count of that same bitmap.
	wait->private_ = sbq;
	list_add(&wait->link, &wq->entries);
	// Tried once more after queueing, so a tag freed before the entry was visible is not missed.
	// On success the entry comes off again, since it has nothing left to wait for.
	ret = blk_mq_get_driver_tag(rq);
	if (ret) {
		list_del_init(&wait->link);
		atomic_dec(&sbq->ws_active);
	}
	spin_unlock(&hctx->tag_wait_lock);
	spin_unlock_irqrestore(&wq->lock, flags);
	return ret;
}

// Runs when a tag of the bitmap is freed. It removes the entry so that the next shortage can queue
// it again, and queues the run as asynchronous because it is called from the wake-up, with locks
// held.
static int hctx_tag_wake(struct wait_queue_entry *wait, unsigned int mode, int flags, void *key)
{
	struct blk_mq_hw_ctx *hctx = container_of(wait, struct blk_mq_hw_ctx, tag_wait);

	(void)mode, (void)flags, (void)key;
	spin_lock(&hctx->tag_wait_lock);
	if (!list_empty(&wait->link)) {
		list_del_init(&wait->link);
		atomic_dec(&((struct sbitmap_queue *)wait->private_)->ws_active);
	}
	spin_unlock(&hctx->tag_wait_lock);
	blk_mq_run_hw_queue(hctx, true);
	return 1;
}

enum dispatch_prep { DISPATCH_READY, DISPATCH_NO_TAG, DISPATCH_NO_BUDGET };

// Gets the budget and then the driver tag for one request. With need_budget false the caller took
// budgets for the whole list beforehand, and on failure it returns them itself; otherwise a budget
// taken here is given back when no tag is found.
static enum dispatch_prep dispatch_prepare_rq(struct request *rq, bool need_budget)
{
	int budget_token = -1;

	if (need_budget) {
		budget_token = budget_get(rq->q);
		if (budget_token < 0) {
			// Without a budget the request cannot go out, so a driver tag it may hold is freed for
			// other requests.
			blk_mq_put_driver_tag(rq);
			return DISPATCH_NO_BUDGET;
		}
		blk_mq_set_rq_budget_token(rq, budget_token);
	}
	if (!blk_mq_get_driver_tag(rq) && !hctx_wait_for_tag(rq->mq_hctx, rq)) {
		if (need_budget)
			budget_put(rq->q, budget_token);
		return DISPATCH_NO_TAG;
	}
	return DISPATCH_READY;
}

static void dispatch_return_budgets(struct request_queue *q, struct list_head *list)
{
	struct request *rq;

	list_for_each_entry(rq, list, link) {
		int token = rq_budget_token(rq);

		if (token >= 0)
			budget_put(q, token);
	}
}

// Sends the list to the driver until it is empty or something runs out. True means all of it was
// consumed. Otherwise the rest moves to hctx->dispatch, another run is arranged, and false tells
// the caller to stop. nr_budgets is the number of requests whose budget the caller already took.
bool blk_mq_dispatch_rq_list(struct blk_mq_hw_ctx *hctx, struct list_head *list, unsigned int nr_budgets)
{
	enum dispatch_prep prep = DISPATCH_READY;
	struct request_queue *q = hctx->queue;
	blk_status_t ret = BLK_STATUS_OK;
	bool needs_resource = false;
	LIST_HEAD(zone_list);
	unsigned int queued = 0;

	if (list_empty(list))
		return false;
	do {
		struct request *rq = list_first_entry(list, struct request, link);
		struct blk_mq_queue_data bd;

		WARN_ON_ONCE(hctx != rq->mq_hctx);
		prep = dispatch_prepare_rq(rq, !nr_budgets);
		if (prep != DISPATCH_READY)
			break;
		list_del_init(&rq->link);
		bd.rq = rq;
		// Tells the driver whether more follow, so that it can hold back its notification to the
		// hardware until the last one.
		bd.last = list_empty(list);
		if (nr_budgets)
			nr_budgets--;
		ret = q->mq_ops->queue_rq(hctx, &bd);
		if (ret == BLK_STATUS_OK) {
			queued++;
		} else if (ret == BLK_STATUS_RESOURCE || ret == BLK_STATUS_DEV_RESOURCE) {
			if (ret == BLK_STATUS_RESOURCE)
				needs_resource = true;
			// The refused request goes back to the front, which keeps the order, and gives up its
			// driver tag while it waits.
			list_add(&rq->link, list);
			__blk_mq_requeue_request(rq);
			break;
		} else if (ret == BLK_STATUS_ZONE_RESOURCE) {
			// A busy zone stops just this request. It is set aside so that requests for other
			// zones can go on, and it rejoins the list after the loop.
			list_add_tail(&rq->link, &zone_list);
			__blk_mq_requeue_request(rq);
			needs_resource = true;
		} else {
			blk_mq_end_request(rq, ret);
		}
	} while (!list_empty(list));

	list_splice_tail_init(&zone_list, list);
	// The driver may have been promised more requests than it got. commit_rqs makes it start those
	// it has already accepted.
	if ((!list_empty(list) || ret != BLK_STATUS_OK) && queued && q->mq_ops->commit_rqs)
		q->mq_ops->commit_rqs(hctx);
	if (list_empty(list)) {
		blk_mq_update_dispatch_busy(hctx, false);
		return true;
	}

	bool no_tag = prep == DISPATCH_NO_TAG && (hctx->flags & (TAG_SET_SHARED | TAG_SET_ONE_POOL));
	unsigned long flags;

	if (nr_budgets)
		dispatch_return_budgets(q, list);
	spin_lock_irqsave(&hctx->dispatch_lock, flags);
	list_splice_tail_init(list, &hctx->dispatch);
	spin_unlock_irqrestore(&hctx->dispatch_lock, flags);
	// The splice is seen before the restart bit is tested (pairs with the freeing side).
	barrier();
	bool needs_restart = test_bit(HCTX_STATE_RESTART, &hctx->state);
	if (prep == DISPATCH_NO_BUDGET)
		needs_resource = true;
	// With no restart mark set, no completing request will run this queue, so it is run again
	// here; the same holds when the tag wait entry has already been woken. With the mark set, a
	// shortage other than tags gets a delayed run, because no completion may come to end it.
	if (!needs_restart || (no_tag && list_empty_careful(&hctx->tag_wait.link)))
		blk_mq_run_hw_queue(hctx, true);
	else if (needs_resource)
		blk_mq_delay_run_hw_queue(hctx, DISPATCH_RETRY_MSECS);
	blk_mq_update_dispatch_busy(hctx, true);
	return false;
}

static void hctx_run_work_fn(struct work_struct *work)
{
	struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, run_work.work);
	dispatch_section section(hctx);

	blk_mq_sched_dispatch_requests(hctx);
}

// The CPU of a queued run: the mask's next online CPU, changed every 8 runs.
static int hctx_run_cpu(struct blk_mq_hw_ctx *hctx)
{
	bool tried = false;
	int next_cpu = hctx->next_cpu;

	// With one hardware queue any CPU will do.
	if (hctx->queue->nr_hw_queues == 1)
		return WORK_CPU_UNBOUND;
	if (--hctx->next_cpu_batch <= 0) {
	select_cpu: {
		unsigned long online = hctx->cpumask.bits[0] & cpu_online_mask->bits[0];
		// Keeps the online CPUs above next_cpu. With CPUs 0, 1 and 3 online and next_cpu 1, the
		// mask leaves CPU 3; from 3 nothing is left and the search wraps to 0.
		unsigned long after = online & ~((2UL << next_cpu) - 1);

		next_cpu = after ? __builtin_ctzl(after) : (online ? __builtin_ctzl(online) : (int)nr_cpu_ids);
		hctx->next_cpu_batch = RUN_CPU_BATCH;
	}
	}
	if (next_cpu >= (int)nr_cpu_ids || !cpu_online((unsigned int)next_cpu)) {
		if (!tried) {
			tried = true;
			goto select_cpu;
		}
		// No CPU of the mask is online. The run may go anywhere, and a batch of 1 makes the next
		// call search again.
		hctx->next_cpu = next_cpu;
		hctx->next_cpu_batch = 1;
		return WORK_CPU_UNBOUND;
	}
	hctx->next_cpu = next_cpu;
	return next_cpu;
}

void blk_mq_delay_run_hw_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs)
{
	// A stopped context gets no run. Starting it again queues one, so the work is not lost.
	if (test_bit(HCTX_STATE_STOPPED, &hctx->state))
		return;
	kblockd_mod_delayed_work_on(hctx_run_cpu(hctx), &hctx->run_work,
				    msecs_to_jiffies((unsigned int)msecs));
}

// Dispatches now or through the work item. A direct run requires that the caller may sleep if the
// set is blocking, and it happens only on a CPU of the context's mask; elsewhere the run is
// queued.
void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
	bool need_run;

	if (!hctx)
		return;
	WARN_ON_ONCE(!async && in_interrupt());
	{
		dispatch_section section(hctx);

		need_run = !blk_queue_quiesced(hctx->queue) && blk_mq_hctx_has_pending(hctx);
	}
	// The first look was made without the lock and may have missed an unquiesce or an insertion.
	// Looking again under the lock that guards the flag makes sure that either this call or the
	// unquiescing one runs the queue.
	if (!need_run) {
		unsigned long flags;

		// Unquiescing clears the flag under this lock and runs the queues after.
		spin_lock_irqsave(&hctx->queue->requeue_lock, flags);
		need_run = !blk_queue_quiesced(hctx->queue) && blk_mq_hctx_has_pending(hctx);
		spin_unlock_irqrestore(&hctx->queue->requeue_lock, flags);
		if (!need_run)
			return;
	}
	if (async || !cpumask_test_cpu(raw_smp_processor_id(), &hctx->cpumask)) {
		blk_mq_delay_run_hw_queue(hctx, 0);
		return;
	}
	dispatch_section section(hctx);
	blk_mq_sched_dispatch_requests(hctx);
}

// With a single-queue scheduler only the current CPU's default context runs, unless others have dispatch work.
static struct blk_mq_hw_ctx *single_sched_hctx(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx = blk_mq_map_queue(0, blk_mq_get_ctx(q));

	// A stopped context gives null, and run_hw_queues then treats all contexts alike.
	return test_bit(HCTX_STATE_STOPPED, &hctx->state) ? nullptr : hctx;
}

// Runs (or queues runs of) the queue's contexts that are not stopped: under a single-queue
// scheduler only the current CPU's and those with dispatch work; a queued run keeps its time.
static void run_hw_queues(struct request_queue *q, bool async, bool delayed, unsigned long msecs)
{
	struct blk_mq_hw_ctx *hctx, *sq_hctx = nullptr;
	unsigned int i;

	if (test_bit(QUEUE_FLAG_SQ_SCHED, &q->queue_flags))
		sq_hctx = single_sched_hctx(q);
	queue_for_each_hw_ctx(q, hctx, i) {
		// With delayed set, a context that already has a run pending is left alone, so a repeated
		// call does not push the run further away.
		if (test_bit(HCTX_STATE_STOPPED, &hctx->state) || (delayed && delayed_work_pending(&hctx->run_work)))
			continue;
		if (sq_hctx && sq_hctx != hctx && list_empty_careful(&hctx->dispatch))
			continue;
		if (delayed)
			blk_mq_delay_run_hw_queue(hctx, msecs);
		else
			blk_mq_run_hw_queue(hctx, async);
	}
}

void blk_mq_run_hw_queues(struct request_queue *q, bool async) { run_hw_queues(q, async, false, 0); }

void blk_mq_delay_run_hw_queues(struct request_queue *q, unsigned long msecs) { run_hw_queues(q, true, true, msecs); }

// Prevents new queued runs but does not wait for one in progress. A caller that needs dispatch to
// have ended must quiesce the queue.
void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	cancel_delayed_work(&hctx->run_work);
	set_bit(HCTX_STATE_STOPPED, &hctx->state);
}

void blk_mq_stop_hw_queues(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx(q, hctx, i)
		blk_mq_stop_hw_queue(hctx);
}

void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	clear_bit(HCTX_STATE_STOPPED, &hctx->state);
	// A blocking set's driver may sleep, and the caller may not be able to, so its run is queued.
	blk_mq_run_hw_queue(hctx, hctx->flags & TAG_SET_BLOCKING);
}

void blk_mq_start_hw_queues(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx(q, hctx, i)
		blk_mq_start_hw_queue(hctx);
}

void blk_mq_start_stopped_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
	if (!test_bit(HCTX_STATE_STOPPED, &hctx->state))
		return;
	clear_bit(HCTX_STATE_STOPPED, &hctx->state);
	blk_mq_run_hw_queue(hctx, async);
}

void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx(q, hctx, i)
		blk_mq_start_stopped_hw_queue(hctx, async || (hctx->flags & TAG_SET_BLOCKING));
}

// ---- Insertion and direct issue ----

void blk_mq_request_bypass_insert(struct request *rq, unsigned int flags)
{
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	unsigned long irqflags;

	spin_lock_irqsave(&hctx->dispatch_lock, irqflags);
	// Any non-zero flags put the request at the head. The dispatch list is served ahead of the
	// scheduler, so requests here are not reordered or merged. The caller has to run the queue.
	if (flags)
		list_add(&rq->link, &hctx->dispatch);
	else
		list_add_tail(&rq->link, &hctx->dispatch);
	spin_unlock_irqrestore(&hctx->dispatch_lock, irqflags);
}

// Chooses where a request waits: pass-through and flush requests go to the dispatch list, others
// to the scheduler or, without one, to the software context. It does not run the queue; the caller
// does that afterwards.
void blk_mq_insert_request(struct request *rq, unsigned int flags)
{
	struct request_queue *q = rq->q;
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	unsigned long irqflags;

	if (blk_op_is_passthrough(req_op(rq))) {
		blk_mq_request_bypass_insert(rq, flags);
	} else if (req_op(rq) == BIO_OP_FLUSH) {
		// A flush's data steps wait behind it: it goes to the head.
		blk_mq_request_bypass_insert(rq, BLK_MQ_INSERT_AT_HEAD);
	} else if (q->elevator) {
		LIST_HEAD(list);

		// Under a scheduler the driver tag is fetched at dispatch. A request that already has one
		// would hold it for as long as the scheduler keeps it waiting.
		WARN_ON_ONCE(rq->tag != -1);
		list_add(&rq->link, &list);
		q->elevator->type->ops.insert_requests(hctx, &list, flags);
	} else {
		spin_lock_irqsave(&ctx->lock, irqflags);
		if (flags & BLK_MQ_INSERT_AT_HEAD)
			list_add(&rq->link, &ctx->rq_lists[hctx->type]);
		else
			list_add_tail(&rq->link, &ctx->rq_lists[hctx->type]);
		// The mark is set under the same lock as the list, so blk_mq_flush_busy_ctxs cannot clear
		// it for a request it did not take.
		blk_mq_hctx_mark_pending(hctx, ctx);
		spin_unlock_irqrestore(&ctx->lock, irqflags);
	}
}

// ---- Completion ----

static DEFINE_RATELIMIT_STATE(blk_print_req_error_rs, 500, 10);

static void blk_print_req_error(struct request *rq, blk_status_t status)
{
	if (!__ratelimit(&blk_print_req_error_rs))
		return;
	pr_err("%s error, dev %s, sector %llu op 0x%x:(%s) flags 0x%x phys_seg %u prio class %u\n",
	       blk_status_to_str(status), rq->q->disk ? rq->q->disk->disk_name : "?",
	       (unsigned long long)blk_rq_pos(rq), req_op(rq), blk_op_str(req_op(rq)), rq->cmd_flags & ~BIO_OP_MASK,
	       rq->nr_phys_segments, (unsigned int)(rq->ioprio >> 13));
}

// The completed sectors of a request, on its partition and the whole disk.
static void rq_account_bytes(struct request *rq, unsigned int bytes)
{
	struct block_device *part = rq->part;

	if (!part || !(rq->rq_flags & RQF_IO_STAT) || blk_op_is_passthrough(req_op(rq)))
		return;
	// The first round counts for the partition and the second for the whole disk; a request on the
	// whole disk ends after the first.
	for (;;) {
		if (part->stats)
			this_cpu_ptr(part->stats)->sectors[blk_op_stat_group(req_op(rq))] += bytes >> SECTOR_SHIFT;
		if (!bdev_is_partition(part) || bdev_whole(part) == part)
			return;
		part = bdev_whole(part);
	}
}

static void rq_account_done(struct request *rq, u64 now)
{
	struct block_device *part = rq->part, *dev;
	unsigned int group = blk_op_stat_group(req_op(rq));

	// The data steps of a flush sequence are left out here, so that one I/O is not counted several
	// times.
	if (!part || !(rq->rq_flags & RQF_IO_STAT) || blk_op_is_passthrough(req_op(rq)) ||
	    (rq->rq_flags & RQF_FLUSH_STEP))
		return;
	bdev_update_io_ticks(part, jiffies, true);
	for (dev = part;; dev = bdev_whole(dev)) {
		if (dev->stats) {
			struct bdev_io_stats *stats = this_cpu_ptr(dev->stats);

			stats->ios[group]++;
			stats->nsecs[group] += now - rq->start_time_ns;
		}
		if (!bdev_is_partition(dev) || bdev_whole(dev) == dev)
			break;
	}
	// Undoes the increment of rq_account_start, which like this one touches the partition's own
	// counter and not the disk's.
	if (part->stats)
		atomic_dec(&this_cpu_ptr(part->stats)->in_flight[req_op(rq) & 1]);
}

// Moves the bio on by the completed part and ends it when nothing is left.
static void rq_bio_complete_part(struct request *rq, struct bio *bio, unsigned int nbytes, blk_status_t error)
{
	bio_clear_flag(bio, BIO_STATE_TRACE_COMPLETION);
	if (unlikely(error)) {
		bio->status = error;
	} else if (req_op(rq) == BIO_OP_ZONE_APPEND) {
		// A zone append lands whole or not at all.
		if (bio->cursor.size != nbytes)
			bio->status = BLK_STATUS_IOERR;
		else
			bio->cursor.sector = rq->sector;
	}
	// The bio is moved on even after an error, so that its remaining size falls to zero and it
	// ends with the status set above.
	__bio_advance(bio, nbytes);
	if (unlikely(rq->rq_flags & RQF_QUIET))
		bio_set_flag(bio, BIO_STATE_QUIET);
	// A data step of a flush sequence must not end its bio here, since the sequence may still have
	// a flush to do.
	if (!bio->cursor.size && !(rq->rq_flags & RQF_FLUSH_STEP))
		bio_endio(bio);
}

// Completes nr_bytes from the front of the request and returns whether bytes remain. With bios of
// 4096 and 8192 bytes and 6144 done, the first ends, the second moves on by 2048, data_len falls
// to 6144, and sector rises by 12.
bool blk_update_request(struct request *rq, blk_status_t error, unsigned int nr_bytes)
{
	unsigned int total_bytes = 0;

	// Without a bio nothing can remain; driver requests without data end up here.
	if (!rq->bio)
		return false;
	if (unlikely(error && !blk_op_is_passthrough(req_op(rq)) && !(rq->rq_flags & RQF_QUIET)) &&
	    !(rq->q->disk && test_bit(GD_DEAD, &rq->q->disk->disk_state)))
		blk_print_req_error(rq, error);
	rq_account_bytes(rq, nr_bytes);

	while (rq->bio) {
		struct bio *bio = rq->bio;
		unsigned int bio_bytes = min(bio->cursor.size, nr_bytes);

		// The bio is unlinked before it is completed, because completion may free it and its next
		// pointer with it.
		if (bio_bytes == bio->cursor.size)
			rq->bio = bio->next;
		rq_bio_complete_part(rq, bio, bio_bytes, error);
		total_bytes += bio_bytes;
		nr_bytes -= bio_bytes;
		if (!nr_bytes)
			break;
	}

	if (!rq->bio) {
		rq->data_len = 0;
		return false;
	}
	rq->data_len -= total_bytes;
	if (!blk_op_is_passthrough(req_op(rq)))
		rq->sector += total_bytes >> SECTOR_SHIFT;
	// The request was merged from bios with different fail-fast bits; those of the bio now in
	// front apply to what remains.
	if (rq->rq_flags & RQF_MIXED_FAILFAST) {
		rq->cmd_flags &= ~BIO_FAILFAST_MASK;
		rq->cmd_flags |= rq->bio->opf & BIO_FAILFAST_MASK;
	}
	if (!(rq->rq_flags & RQF_PAYLOAD)) {
		// The bytes left cannot be fewer than the current segment. If they are, the length is
		// wrong, and it is raised to that segment so the rest stays consistent.
		if (blk_rq_bytes(rq) < blk_rq_cur_bytes(rq)) {
			blk_dump_rq_flags(rq, "request botched");
			rq->data_len = blk_rq_cur_bytes(rq);
		}
		rq->nr_phys_segments = (u16)request_count_segments(rq);
	}
	return true;
}

static inline bool rq_needs_stamp(struct request *rq)
{
	return rq->rq_flags & (RQF_SCHEDULED | RQF_IO_STAT | RQF_STATS);
}

static void sched_note_completed(struct request *rq, u64 now)
{
	struct elevator_queue *e = rq->q->elevator;

	if ((rq->rq_flags & RQF_SCHEDULED) && e && e->type->ops.completed_request)
		e->type->ops.completed_request(rq, now);
}

static void sched_finish(struct request *rq)
{
	struct elevator_queue *e = rq->q->elevator;

	if (rq->rq_flags & RQF_SCHEDULED) {
		if (e && e->type->ops.finish_request)
			e->type->ops.finish_request(rq);
		rq->rq_flags &= ~RQF_SCHEDULED;
	}
}

// Ends a request whose bios are already done. The scheduler and the statistics see it before
// end_io, since that callback may free it. When the callback returns anything but RQ_END_IO_FREE,
// the request is its to free.
void __blk_mq_end_request(struct request *rq, blk_status_t error)
{
	if (rq_needs_stamp(rq)) {
		u64 now = ktime_get_ns();

		sched_note_completed(rq, now);
		rq_account_done(rq, now);
	}
	sched_finish(rq);
	if (rq->end_io) {
		if (rq->end_io(rq, error) == RQ_END_IO_FREE)
			blk_mq_free_request(rq);
	} else {
		blk_mq_free_request(rq);
	}
}

void blk_mq_end_request(struct request *rq, blk_status_t error)
{
	// The full byte count was passed, so nothing may remain; if something does, the accounting is
	// broken and going on would lose data.
	if (blk_update_request(rq, error, blk_rq_bytes(rq)))
		BUG();
	__blk_mq_end_request(rq, error);
}

#define BATCH_TAG_GROUP 32

// Returns the tags and the queue references of a whole group at once, which replaces one atomic
// operation per request. The counter and the reference are lowered by the same number, so each tag
// must stand for one finished request of this context.
static void batch_put_tags(struct blk_mq_hw_ctx *hctx, int *tag_array, int nr_tags)
{
	struct request_queue *q = hctx->queue;

	if (hctx->flags & TAG_SET_SHARED)
		atomic_sub(nr_tags, blk_mq_active_counter(hctx));
	blk_mq_put_tags(hctx->tags, tag_array, nr_tags);
	percpu_ref_put_many(&q->q_usage_counter, (unsigned long)nr_tags);
}

static void batch_end_bios(struct request *rq)
{
	struct bio *bio = rq->bio;

	rq_account_bytes(rq, rq->data_len);
	while (bio) {
		struct bio *next = bio->next;

		bio_clear_flag(bio, BIO_STATE_TRACE_COMPLETION);
		// The request's position is copied to the bio, which tells the submitter of a zone append
		// where the data landed.
		if (req_op(rq) == BIO_OP_ZONE_APPEND)
			bio->cursor.sector = rq->sector;
		if (!(rq->rq_flags & RQF_FLUSH_STEP))
			bio_endio(bio);
		bio = next;
	}
	// A callback that keeps the request may still want its bios.
	if (!rq->end_io) {
		rq->bio = nullptr;
		rq->data_len = 0;
	}
}

// Completes a list of successful requests in one go. The clock is read once for all. Tags are
// gathered in an array and returned when it is full, when the hardware context changes, and at the
// end.
void blk_mq_end_request_batch(struct io_comp_batch *iob)
{
	int tags[BATCH_TAG_GROUP], nr_tags = 0;
	struct blk_mq_hw_ctx *cur_hctx = nullptr;
	struct request *rq;
	u64 now = iob->need_ts ? ktime_get_ns() : 0;

	while ((rq = iob->req_list)) {
		iob->req_list = rq->rq_next;
		batch_end_bios(rq);
		if (iob->need_ts) {
			sched_note_completed(rq, now);
			rq_account_done(rq, now);
		}
		sched_finish(rq);
		// The callback keeps the request, so its tag must not be gathered.
		if (rq->end_io && rq->end_io(rq, BLK_STATUS_OK) == RQ_END_IO_KEEP)
			continue;
		WRITE_ONCE(rq->state, RQ_STATE_IDLE);
		if (!req_ref_put_and_test(rq))
			continue;
		// One batch_put_tags call serves one context, so the group is flushed before a tag of
		// another context is added.
		if (nr_tags == BATCH_TAG_GROUP || (cur_hctx && cur_hctx != rq->mq_hctx)) {
			batch_put_tags(cur_hctx, tags, nr_tags);
			nr_tags = 0;
		}
		cur_hctx = rq->mq_hctx;
		tags[nr_tags++] = rq->tag;
	}
	if (nr_tags)
		batch_put_tags(cur_hctx, tags, nr_tags);
}

// Requests whose completion moved to the block soft interrupt, newest first.
static struct request *cpu_done_list;

// Completes a taken list in the order its requests were pushed.
static void done_list_complete(struct request *list)
{
	struct request *ordered = nullptr, *next;

	// The list was built by pushing on the front. Turned round first, requests complete in the
	// order in which they arrived.
	for (; list; list = next) {
		next = list->comp_next;
		list->comp_next = ordered;
		ordered = list;
	}
	for (; ordered; ordered = next) {
		// The link is read before the driver's completion, which may free the request.
		next = ordered->comp_next;
		ordered->q->mq_ops->complete(ordered);
	}
}

static void block_softirq_action(struct softirq_action *h)
{
	(void)h;
	done_list_complete(xchg(&cpu_done_list, (struct request *)nullptr));
}

// Marks the request complete and returns true when the block soft interrupt will call the driver's
// completion. On false the caller has to do it itself, at once.
bool blk_mq_complete_request_remote(struct request *rq)
{
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	unsigned long flags;
	bool first;

	WRITE_ONCE(rq->state, RQ_STATE_COMPLETE);
	// Polled requests are completed by the task that waits for them, and a context with a single
	// CPU that is this one gains nothing from a detour.
	if ((hctx->nr_ctx == 1 && rq->mq_ctx->cpu == raw_smp_processor_id()) || (rq->cmd_flags & BIO_POLLED))
		return false;
	if (rq->q->nr_hw_queues != 1)
		return false;
	// Interrupts are off because completions push from interrupt context. Only the first entry
	// raises the soft interrupt; the handler takes the whole list.
	local_irq_save(flags);
	first = !cpu_done_list;
	rq->comp_next = cpu_done_list;
	cpu_done_list = rq;
	if (first)
		softirq_raise_irqoff(BLOCK_SOFTIRQ);
	local_irq_restore(flags);
	return true;
}

void blk_mq_complete_request(struct request *rq)
{
	if (!blk_mq_complete_request_remote(rq))
		rq->q->mq_ops->complete(rq);
}

// The filter and the result of an in-flight count. Index 0 counts operations with an even code and
// index 1 those with an odd one.
struct inflight_count {
	struct block_device *part;
	unsigned int inflight[2];
};

static bool inflight_count_one(struct request *rq, void *priv)
{
	struct inflight_count *mi = (struct inflight_count *)priv;

	// For the whole disk the requests of all partitions count; for a partition just its own.
	if (rq->part && (rq->rq_flags & RQF_IO_STAT) && !blk_op_is_passthrough(req_op(rq)) &&
	    READ_ONCE(rq->state) == RQ_STATE_IN_FLIGHT && (!bdev_is_partition(mi->part) || rq->part == mi->part))
		mi->inflight[req_op(rq) & 1]++;
	return true;
}

void blk_mq_in_flight_rw(struct request_queue *q, struct block_device *part, unsigned int inflight[2])
{
	struct inflight_count mi = { part, { 0, 0 } };

	if (queue_is_mq(q))
		blk_mq_queue_tag_busy_iter(q, inflight_count_one, &mi);
	inflight[0] = mi.inflight[0];
	inflight[1] = mi.inflight[1];
}

unsigned int blk_mq_in_flight(struct request_queue *q, struct block_device *part)
{
	unsigned int inflight[2];

	blk_mq_in_flight_rw(q, part, inflight);
	return inflight[0] + inflight[1];
}

static bool rq_is_busy(struct request *rq, void *priv)
{
	// A finished data step of a flush sequence waits for its flush, not for the device.
	if (READ_ONCE(rq->state) != RQ_STATE_IDLE &&
	    !(blk_queue_quiesced(rq->q) && (rq->rq_flags & RQF_FLUSH_STEP) && !is_flush_request(rq) &&
	      READ_ONCE(rq->state) == RQ_STATE_COMPLETE)) {
		*(bool *)priv = true;
		return false;
	}
	return true;
}

bool blk_mq_queue_inflight(struct request_queue *q)
{
	bool busy = false;

	blk_mq_queue_tag_busy_iter(q, rq_is_busy, &busy);
	return busy;
}

// ---- Polling ----

static int hctx_poll(struct request_queue *q, struct blk_mq_hw_ctx *hctx, struct io_comp_batch *iob,
			 unsigned int flags)
{
	// The state is remembered as the caller set it, since a completion may change it to running
	// during the loop. That change is how the caller's own I/O is noticed, and it gives 1 even
	// when poll found nothing.
	unsigned int state = READ_ONCE(current->state);
	int ret;

	do {
		ret = q->mq_ops->poll(hctx, iob);
		if (ret > 0) {
			__set_current_state(TASK_RUNNING);
			return ret;
		}
		if (signal_ends_sleep(state, current))
			__set_current_state(TASK_RUNNING);
		if (READ_ONCE(current->state) == TASK_RUNNING)
			return 1;
		if (ret < 0 || (flags & BLK_POLL_ONESHOT))
			break;
		cpu_relax();
	} while (!need_resched());
	__set_current_state(TASK_RUNNING);
	return 0;
}

int blk_mq_poll(struct request_queue *q, struct bio *bio, struct io_comp_batch *iob, unsigned int flags)
{
	struct blk_mq_hw_ctx *hctx = blk_mq_hctx_at(q, bio->poll_cookie);

	if (!hctx || !q->mq_ops->poll)
		return 0;
	return hctx_poll(q, hctx, iob, flags);
}

int blk_rq_poll(struct request *rq, struct io_comp_batch *iob, unsigned int poll_flags)
{
	struct request_queue *q = rq->q;
	int ret;

	if (!blk_rq_is_poll(rq) || !q->mq_ops->poll)
		return 0;
	// A freezing queue gives no live reference, so polling does not start on one and cannot delay
	// the freeze.
	if (!percpu_ref_tryget_live(&q->q_usage_counter))
		return 0;
	ret = hctx_poll(q, rq->mq_hctx, iob, poll_flags);
	queue_exit(q);
	return ret;
}

// ---- Hardware contexts ----

static DEFINE_MUTEX(blk_mq_cpuhp_lock);

static bool hctx_cpuhp_registered(const struct hlist_node *node) { return !hlist_unhashed(node); }

// Each node is reinitialised after its removal, so hctx_cpuhp_registered is a true record and
// repeated calls do nothing. Stacking sets are not in the online state and skip it.
static void hctx_hotplug_unregister(struct blk_mq_hw_ctx *hctx)
{
	lockdep_assert_held(&blk_mq_cpuhp_lock);
	if (!(hctx->flags & TAG_SET_STACKING) && hctx_cpuhp_registered(&hctx->cpuhp_online)) {
		cpuhp_state_remove_instance_nocalls(CPUHP_AP_BLK_MQ_ONLINE, &hctx->cpuhp_online);
		INIT_HLIST_NODE(&hctx->cpuhp_online);
	}
	if (hctx_cpuhp_registered(&hctx->cpuhp_dead)) {
		cpuhp_state_remove_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
		INIT_HLIST_NODE(&hctx->cpuhp_dead);
	}
}

static void hctx_hotplug_register(struct blk_mq_hw_ctx *hctx)
{
	lockdep_assert_held(&blk_mq_cpuhp_lock);
	if (!(hctx->flags & TAG_SET_STACKING) && !hctx_cpuhp_registered(&hctx->cpuhp_online))
		cpuhp_state_add_instance_nocalls(CPUHP_AP_BLK_MQ_ONLINE, &hctx->cpuhp_online);
	if (!hctx_cpuhp_registered(&hctx->cpuhp_dead))
		cpuhp_state_add_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
}

static void hctx_alloc_undo(struct blk_mq_hw_ctx *hctx)
{
	kobject_put(&hctx->kobj);
}

// Allocates a context that is not tied to a queue index yet; hctx_init does that. The allocation
// does not start I/O to get memory, as the queue may be frozen while this runs.
static struct blk_mq_hw_ctx *hctx_alloc(struct request_queue *q, struct blk_mq_tag_set *set, int node)
{
	const gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
	struct blk_mq_hw_ctx *hctx;

	hctx = (struct blk_mq_hw_ctx *)kzalloc_node(sizeof(*hctx), gfp, node);
	if (!hctx)
		return nullptr;
	if (node == NUMA_NO_NODE)
		node = set->numa_node;
	hctx->numa_node = (unsigned int)node;
	atomic_set(&hctx->nr_active, 0);
	INIT_DELAYED_WORK(&hctx->run_work, hctx_run_work_fn);
	spin_lock_init(&hctx->dispatch_lock);
	INIT_LIST_HEAD(&hctx->dispatch);
	hctx->queue = q;
	// The sharing flag is left out on purpose: tag_set_join sets it on the contexts when the set
	// really is shared.
	hctx->flags = set->flags & ~TAG_SET_SHARED;
	INIT_LIST_HEAD(&hctx->hctx_list);
	INIT_HLIST_NODE(&hctx->cpuhp_online);
	INIT_HLIST_NODE(&hctx->cpuhp_dead);
	// The kobject is set up before the steps that can fail, so the failure path can drop the
	// half-built context through its reference.
	blk_mq_hctx_kobj_init(hctx);
	hctx->ctxs = (struct blk_mq_ctx **)kcalloc(nr_cpu_ids, sizeof(void *), gfp);
	if (!hctx->ctxs)
		goto fail;
	if (sbitmap_init_node(&hctx->ctx_map, nr_cpu_ids, 3, gfp, node, false, false))
		goto fail;
	hctx->nr_ctx = 0;
	spin_lock_init(&hctx->tag_wait_lock);
	init_waitqueue_func_entry(&hctx->tag_wait, hctx_tag_wake);
	hctx->fq = flush_sequencer_alloc(node, (int)set->cmd_size, gfp);
	if (!hctx->fq)
		goto fail;
	return hctx;

fail:
	hctx_alloc_undo(hctx);
	return nullptr;
}

// Binds a context to index hctx_idx: tags, driver data, flush request, then the table. The table
// entry comes last, so a lookup does not find a context the driver has not initialised.
static int hctx_init(struct request_queue *q, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
			    unsigned int hctx_idx)
{
	hctx->queue_num = hctx_idx;
	hctx->tags = set->tags[hctx_idx];
	if (set->ops->init_hctx && set->ops->init_hctx(hctx, set->driver_data, hctx_idx))
		return -1;
	if (set->ops->init_request &&
	    set->ops->init_request(set, hctx->fq->flush_rq, hctx_idx, hctx->numa_node))
		goto exit_hctx;
	WRITE_ONCE(hctx->fq->flush_rq->state, RQ_STATE_IDLE);
	if (xa_is_err(xa_store(&q->hctx_table, hctx_idx, hctx, GFP_KERNEL)))
		goto exit_flush_rq;
	return 0;

// The labels undo in reverse order what succeeded; the context itself stays with the caller.
exit_flush_rq:
	if (set->ops->exit_request)
		set->ops->exit_request(set, hctx->fq->flush_rq, hctx_idx);
exit_hctx:
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, hctx_idx);
	return -1;
}

static struct blk_mq_hw_ctx *hctx_make(struct blk_mq_tag_set *set, struct request_queue *q,
							 int hctx_idx, int node)
{
	struct blk_mq_hw_ctx *hctx = nullptr, *tmp;
	unsigned long flags;

	// A retired context of the same node, no longer registered for hotplug.
	spin_lock_irqsave(&q->requeue_lock, flags);
	list_for_each_entry(tmp, &q->unused_hctx_list, hctx_list) {
		if ((int)tmp->numa_node == node && !hctx_cpuhp_registered(&tmp->cpuhp_online) &&
		    !hctx_cpuhp_registered(&tmp->cpuhp_dead)) {
			hctx = tmp;
			break;
		}
	}
	if (hctx)
		list_del_init(&hctx->hctx_list);
	spin_unlock_irqrestore(&q->requeue_lock, flags);

	if (!hctx)
		hctx = hctx_alloc(q, set, node);
	if (!hctx)
		return nullptr;
	if (hctx_init(q, set, hctx, (unsigned int)hctx_idx)) {
		kobject_put(&hctx->kobj);
		return nullptr;
	}
	return hctx;
}

// Drops the flush request from the driver tags' holder table.
static void tags_forget_flush_rq(struct blk_mq_tags *tags, unsigned int queue_depth,
					  struct request *flush_rq)
{
	unsigned long flags;

	if (!tags)
		return;
	WARN_ON_ONCE(atomic_read(&flush_rq->ref) != 0);
	for (unsigned int i = 0; i < queue_depth; i++)
		cmpxchg(&tags->rqs[i], flush_rq, (struct request *)nullptr);
	// The empty lock section waits for tag_holder_get calls that read the old pointer before it
	// was cleared. After it the flush request may go.
	spin_lock_irqsave(&tags->lock, flags);
	spin_unlock_irqrestore(&tags->lock, flags);
}

// Takes a context out of use but does not free it: it goes on the unused list for hctx_make to
// take up again, and blk_mq_release drops the rest. The table keeps the flush request's address,
// so that is cleared before the driver's exit call.
static void hctx_retire(struct request_queue *q, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
			     unsigned int hctx_idx)
{
	struct request *flush_rq = hctx->fq->flush_rq;
	unsigned long flags;

	if (blk_mq_hw_queue_mapped(hctx))
		blk_mq_tag_idle(hctx);
	if (test_bit(QUEUE_FLAG_INIT_DONE, &q->queue_flags))
		tags_forget_flush_rq(set->tags[hctx_idx], set->queue_depth, flush_rq);
	if (set->ops->exit_request)
		set->ops->exit_request(set, flush_rq, hctx_idx);
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, hctx_idx);
	xa_erase(&q->hctx_table, hctx_idx);
	spin_lock_irqsave(&q->requeue_lock, flags);
	list_add(&hctx->hctx_list, &q->unused_hctx_list);
	spin_unlock_irqrestore(&q->requeue_lock, flags);
}

// Makes the queue's contexts match set->nr_hw_queues, rebuilding existing ones. The result is read
// from q->nr_hw_queues: if a new index could not be made the old count stays, and the caller has
// to compare. The queue must be frozen or not in use yet.
void blk_mq_realloc_hw_ctxs(struct blk_mq_tag_set *set, struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i, j, count;
	LIST_HEAD(spare);
	unsigned long flags;

	mutex_lock(&q->sysfs_lock);
	for (i = 0; i < set->nr_hw_queues; i++) {
		int old_node = NUMA_NO_NODE;
		int node = blk_mq_hw_queue_to_node(&set->map[BLK_MQ_TYPE_DEFAULT], i);
		struct blk_mq_hw_ctx *old_hctx = blk_mq_hctx_at(q, i);

		if (old_hctx) {
			old_node = (int)old_hctx->numa_node;
			hctx_retire(q, set, old_hctx, i);
		}
		if (hctx_make(set, q, (int)i, node))
			continue;
		// An index that had no context before may fail, which ends the growth. An index that had
		// one must get one again, so its old node is tried, where the context just retired is
		// waiting for reuse.
		if (!old_hctx)
			break;
		pr_warn("Allocate new hctx on node %d fails, fallback to previous one on node %d\n", node, old_node);
		hctx = hctx_make(set, q, (int)i, old_node);
		WARN_ON_ONCE(!hctx);
	}
	// A failure for a new index keeps the previous count.
	count = i == set->nr_hw_queues ? set->nr_hw_queues : q->nr_hw_queues;
	for (j = count; j < q->nr_hw_queues; j++) {
		hctx = blk_mq_hctx_at(q, j);
		if (hctx)
			hctx_retire(q, set, hctx, j);
	}
	// Contexts of a failed new index beyond the old count go too.
	for (j = count; j < set->nr_hw_queues; j++) {
		hctx = blk_mq_hctx_at(q, j);
		if (hctx)
			hctx_retire(q, set, hctx, j);
	}
	q->nr_hw_queues = count;
	mutex_unlock(&q->sysfs_lock);

	mutex_lock(&blk_mq_cpuhp_lock);
	spin_lock_irqsave(&q->requeue_lock, flags);
	// Unregistering may sleep and cannot run under the spinlock, so the unused contexts are moved
	// to a private list for the time being and put back afterwards.
	list_splice_init(&q->unused_hctx_list, &spare);
	spin_unlock_irqrestore(&q->requeue_lock, flags);
	list_for_each_entry(hctx, &spare, hctx_list)
		hctx_hotplug_unregister(hctx);
	spin_lock_irqsave(&q->requeue_lock, flags);
	list_splice(&spare, &q->unused_hctx_list);
	spin_unlock_irqrestore(&q->requeue_lock, flags);
	queue_for_each_hw_ctx(q, hctx, i)
		hctx_hotplug_register(hctx);
	mutex_unlock(&blk_mq_cpuhp_lock);
}

static unsigned int first_online_cpu_of(const struct cpumask *mask)
{
	unsigned long both = mask->bits[0] & cpu_online_mask->bits[0];

	return both ? (unsigned int)__builtin_ctzl(both) : nr_cpu_ids;
}

// Rebuilds the links between CPUs and hardware contexts from the set's maps. It starts from empty
// masks, so the queue must not dispatch meanwhile. Contexts that end up without a CPU lose their
// tags, which is what marks them as unmapped.
void blk_mq_map_swqueue(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i, cpu;

	queue_for_each_hw_ctx(q, hctx, i) {
		cpumask_clear(&hctx->cpumask);
		hctx->nr_ctx = 0;
		hctx->dispatch_from = nullptr;
	}

	for_each_possible_cpu(cpu) {
		struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, cpu);

		for (unsigned int j = 0; j < set->nr_maps; j++) {
			unsigned int index;

			// A type without queues of its own uses the default context. The default type is
			// handled first in this loop, so its entry is ready by then.
			if (!set->map[j].nr_queues) {
				ctx->hctxs[j] = ctx->hctxs[BLK_MQ_TYPE_DEFAULT];
				continue;
			}
			index = set->map[j].mq_map[cpu];
			// A pool that cannot be made sends the CPU to queue 0.
			if (index >= set->nr_hw_queues ||
			    (!set->tags[index] && !__blk_mq_alloc_map_and_rqs(set, (int)index)))
				set->map[j].mq_map[cpu] = index = 0;
			hctx = blk_mq_hctx_at(q, index);
			ctx->hctxs[j] = hctx;
			if (!hctx || cpumask_test_cpu(cpu, &hctx->cpumask))
				continue;
			cpumask_set_cpu(cpu, &hctx->cpumask);
			hctx->type = (u16)j;
			// The software context remembers its position in this hardware context. The same
			// number is its bit in ctx_map and its index in ctxs; the first CPU gets 0, the next
			// 1.
			ctx->index_hw[j] = hctx->nr_ctx;
			hctx->ctxs[hctx->nr_ctx++] = ctx;
			// The count would be zero here only if it had wrapped round in its type.
			BUG_ON(!hctx->nr_ctx);
		}
		for (unsigned int j = set->nr_maps; j < BLK_MQ_TYPE_COUNT; j++)
			ctx->hctxs[j] = ctx->hctxs[BLK_MQ_TYPE_DEFAULT];
	}

	queue_for_each_hw_ctx(q, hctx, i) {
		if (!hctx->nr_ctx) {
			// Context 0 keeps its pool as the fallback of failed remappings.
			if (i)
				__blk_mq_free_map_and_rqs(set, (int)i);
			hctx->tags = nullptr;
			continue;
		}
		hctx->tags = set->tags[i];
		WARN_ON_ONCE(!hctx->tags);
		// The map was made for all CPUs and is cut to those in use, so scans do not look at bits
		// without a context.
		sbitmap_resize(&hctx->ctx_map, hctx->nr_ctx);
		hctx->next_cpu = (int)first_online_cpu_of(&hctx->cpumask);
		hctx->next_cpu_batch = 8;
	}
}

// ---- Shared tags ----

static void queue_set_hctx_shared(struct request_queue *q, bool shared)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx(q, hctx, i) {
		if (shared) {
			hctx->flags |= TAG_SET_SHARED;
		} else {
			blk_mq_tag_idle(hctx);
			hctx->flags &= ~TAG_SET_SHARED;
		}
	}
}

static void tag_set_switch_shared(struct blk_mq_tag_set *set, bool shared)
{
	struct request_queue *q;

	lockdep_assert_held(&set->tag_list_lock);
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		// The flag decides how tags are counted. Changing it with requests under way would leave
		// the counter out of step, so each queue is drained first.
		blk_mq_freeze_queue(q);
		queue_set_hctx_shared(q, shared);
		blk_mq_unfreeze_queue(q);
	}
}

// The first queue of a set runs unshared. When a second one joins, the queues already there are
// switched under a freeze. The new queue is not on the list yet, so its contexts are flagged
// separately, and it needs no freeze because it has no requests.
static void tag_set_join(struct blk_mq_tag_set *set, struct request_queue *q)
{
	mutex_lock(&set->tag_list_lock);
	if (!list_empty(&set->tag_list) && !(set->flags & TAG_SET_SHARED)) {
		set->flags |= TAG_SET_SHARED;
		tag_set_switch_shared(set, true);
	}
	if (set->flags & TAG_SET_SHARED)
		queue_set_hctx_shared(q, true);
	list_add_tail(&q->tag_set_list, &set->tag_list);
	mutex_unlock(&set->tag_list_lock);
}

static void tag_set_leave(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;

	mutex_lock(&set->tag_list_lock);
	list_del(&q->tag_set_list);
	// With one queue left nobody competes for the tags, and the fair-share limit is lifted for it.
	if (list_is_singular(&set->tag_list)) {
		set->flags &= ~TAG_SET_SHARED;
		tag_set_switch_shared(set, false);
	}
	mutex_unlock(&set->tag_list_lock);
	INIT_LIST_HEAD(&q->tag_set_list);
}

// ---- Queues ----

static void queue_update_poll_flag(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;

	if (set->nr_maps > BLK_MQ_TYPE_POLL && set->map[BLK_MQ_TYPE_POLL].nr_queues)
		blk_queue_flag_set(QUEUE_FLAG_POLL, q);
	else
		blk_queue_flag_clear(QUEUE_FLAG_POLL, q);
}

static int queue_alloc_ctxs(struct request_queue *q)
{
	struct blk_mq_ctxs *ctxs;

	ctxs = (struct blk_mq_ctxs *)kzalloc(sizeof(*ctxs), GFP_KERNEL);
	if (!ctxs)
		return -ENOMEM;
	ctxs->queue_ctx = (struct blk_mq_ctx *)__alloc_percpu_gfp(sizeof(struct blk_mq_ctx),
								  alignof(struct blk_mq_ctx), GFP_KERNEL | __GFP_ZERO);
	if (!ctxs->queue_ctx) {
		kfree(ctxs);
		return -ENOMEM;
	}
	// Each per-CPU context points back to the common record, which holds the kobject and the
	// per-CPU area together.
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		per_cpu_ptr(ctxs->queue_ctx, cpu)->ctxs = ctxs;
	q->mq_kobj = &ctxs->kobj;
	q->queue_ctx = ctxs->queue_ctx;
	blk_mq_sysfs_init(q);
	return 0;
}

// Makes q a request queue on set. Contexts are created first, then the per-CPU software contexts
// are initialised, and mapping comes last because it links the two. On failure mq_ops is null
// again, so the caller can drop q like a queue without requests.
int blk_mq_init_allocated_queue(struct blk_mq_tag_set *set, struct request_queue *q)
{
	unsigned int cpu;

	q->mq_ops = set->ops;
	if (queue_alloc_ctxs(q)) {
		q->mq_ops = nullptr;
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&q->unused_hctx_list);
	xa_init(&q->hctx_table);
	q->tag_set = set;
	blk_mq_realloc_hw_ctxs(set, q);
	// No context at all could be made. A smaller number than wanted is accepted.
	if (!q->nr_hw_queues) {
		blk_mq_release(q);
		q->mq_ops = nullptr;
		return -ENOMEM;
	}
	q->rq_timeout = set->timeout ? set->timeout : 30 * HZ;
	blk_queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
	blk_queue_flag_set(QUEUE_FLAG_IO_STAT, q);
	blk_queue_flag_set(QUEUE_FLAG_NOWAIT, q);
	queue_update_poll_flag(q);
	INIT_DELAYED_WORK(&q->requeue_work, requeue_work_fn);
	INIT_WORK(&q->timeout_work, blk_mq_timeout_work);
	INIT_LIST_HEAD(&q->flush_list);
	INIT_LIST_HEAD(&q->requeue_list);
	spin_lock_init(&q->requeue_lock);
	q->nr_requests = set->queue_depth;

	for_each_possible_cpu(cpu) {
		struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, cpu);

		ctx->cpu = cpu;
		spin_lock_init(&ctx->lock);
		for (unsigned int k = 0; k < BLK_MQ_TYPE_COUNT; k++)
			INIT_LIST_HEAD(&ctx->rq_lists[k]);
		ctx->queue = q;
	}
	tag_set_join(set, q);
	blk_mq_map_swqueue(q);
	return 0;
}

// The returned queue holds one reference for the caller. On failure an error pointer comes back
// and the queue is already released.
struct request_queue *blk_mq_alloc_queue(struct blk_mq_tag_set *set, void *queuedata)
{
	struct request_queue *q;
	int ret;

	q = queue_alloc(set->numa_node);
	if (!q)
		return (struct request_queue *)ERR_PTR(-ENOMEM);
	q->queuedata = queuedata;
	ret = blk_mq_init_allocated_queue(set, q);
	if (ret) {
		blk_put_queue(q);
		return (struct request_queue *)ERR_PTR(ret);
	}
	return q;
}

struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set) { return blk_mq_alloc_queue(set, nullptr); }

// Creates a queue and a disk on it. The flag set at the end records that the disk owns the queue;
// without a disk the queue is destroyed here, as nobody else knows of it.
struct gendisk *__blk_mq_alloc_disk(struct blk_mq_tag_set *set, void *queuedata, struct lock_class_key *lkclass)
{
	struct request_queue *q;
	struct gendisk *disk;

	(void)lkclass;
	q = blk_mq_alloc_queue(set, queuedata);
	if (IS_ERR(q))
		return (struct gendisk *)q;
	disk = alloc_disk_around_queue(q, set->numa_node);
	if (!disk) {
		blk_mq_destroy_queue(q);
		blk_put_queue(q);
		return (struct gendisk *)ERR_PTR(-ENOMEM);
	}
	set_bit(GD_OWNS_QUEUE, &disk->disk_state);
	return disk;
}

struct gendisk *blk_mq_alloc_disk_for_queue(struct request_queue *q, struct lock_class_key *lkclass)
{
	struct gendisk *disk;

	(void)lkclass;
	// The disk shares an existing queue and needs its own reference, which is given back if the
	// disk cannot be made.
	if (!blk_get_queue(q))
		return nullptr;
	disk = alloc_disk_around_queue(q, NUMA_NO_NODE);
	if (!disk)
		blk_put_queue(q);
	return disk;
}

// Frees the contexts when the last user of the queue is gone. All must have been retired to the
// unused list by then; one still in the table outside that list draws the warning.
void blk_mq_release(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx, *next;
	unsigned int i;

	queue_for_each_hw_ctx(q, hctx, i)
		WARN_ON_ONCE(hctx && list_empty(&hctx->hctx_list));
	list_for_each_entry_safe(hctx, next, &q->unused_hctx_list, hctx_list) {
		list_del_init(&hctx->hctx_list);
		kobject_put(&hctx->kobj);
	}
	xa_destroy(&q->hctx_table);
	if (q->mq_kobj) {
		blk_mq_sysfs_deinit(q);
		q->queue_ctx = nullptr;
		q->mq_kobj = nullptr;
	}
}

void blk_mq_exit_queue(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx(q, hctx, i) {
		if (i >= set->nr_hw_queues)
			break;
		mutex_lock(&blk_mq_cpuhp_lock);
		// Hotplug callbacks use the context and its tags, so the context leaves their lists before
		// it is retired.
		hctx_hotplug_unregister(hctx);
		mutex_unlock(&blk_mq_cpuhp_lock);
		hctx_retire(q, set, hctx, i);
	}
	tag_set_leave(q);
}

// Shuts a queue down for good, in a fixed order: the dying flag turns new users away, the drain
// and the wait let old requests finish, the work items are cancelled, and only then are the
// contexts retired. It may sleep, and the disk must be unregistered. The caller's reference
// remains.
void blk_mq_destroy_queue(struct request_queue *q)
{
	WARN_ON_ONCE(!queue_is_mq(q));
	WARN_ON_ONCE(test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags));
	blk_queue_flag_set(QUEUE_FLAG_DYING, q);
	queue_start_drain(q);
	blk_mq_freeze_queue_wait(q);
	blk_sync_queue(q);
	blk_mq_cancel_work_sync(q);
	blk_mq_exit_queue(q);
}

// A queue's scheduler type, kept while the hardware-queue count changes.
struct detached_scheduler {
	struct list_head node;
	struct request_queue *q;
	struct elevator_type *type;
};

// False when a record could not be made: the schedulers taken off so far
// are on the list, the rest stay attached.
static bool nr_hw_queues_detach_schedulers(struct blk_mq_tag_set *set, struct list_head *head)
{
	struct request_queue *q;

	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		struct detached_scheduler *d;

		mutex_lock(&q->sysfs_lock);
		if (!q->elevator) {
			mutex_unlock(&q->sysfs_lock);
			continue;
		}
		d = (struct detached_scheduler *)kmalloc(sizeof(*d), GFP_NOIO);
		if (!d) {
			mutex_unlock(&q->sysfs_lock);
			return false;
		}
		d->q = q;
		d->type = q->elevator->type;
		// The type must outlive its absence from the queue.
		__module_get(d->type->elevator_owner);
		// Recorded before the scheduler is taken off, so the reattach step finds each queue whose
		// scheduler was removed.
		list_add_tail(&d->node, head);
		elevator_disable(q);
		mutex_unlock(&q->sysfs_lock);
	}
	return true;
}

// Puts the recorded schedulers back and drops the module references taken at detach. After a
// partial detach the list holds just the queues that were changed, so it serves the failure path
// too.
static void nr_hw_queues_reattach_schedulers(struct list_head *head)
{
	struct detached_scheduler *d, *next;

	list_for_each_entry_safe(d, next, head, node) {
		mutex_lock(&d->q->sysfs_lock);
		elevator_switch(d->q, d->type);
		mutex_unlock(&d->q->sysfs_lock);
		module_put(d->type->elevator_owner);
		list_del(&d->node);
		kfree(d);
	}
}

// Changes the number of hardware queues of a live set. All queues are frozen, lose their
// schedulers, get new contexts and mappings, and are then revived. If memory runs out the old
// number is kept; there is no return value, so callers compare set->nr_hw_queues afterwards.
void blk_mq_update_nr_hw_queues(struct blk_mq_tag_set *set, int nr_hw_queues)
{
	struct request_queue *q;
	unsigned int prev_nr = set->nr_hw_queues, nr;
	LIST_HEAD(sched_list);

	mutex_lock(&set->tag_list_lock);
	if (set->nr_maps == 1 && nr_hw_queues > (int)nr_cpu_ids)
		nr_hw_queues = (int)nr_cpu_ids;
	// With several maps the same number still goes through, since the driver may want to divide
	// its queues differently among them.
	if (nr_hw_queues < 1 || (set->nr_maps == 1 && (unsigned int)nr_hw_queues == prev_nr))
		goto out;
	nr = (unsigned int)nr_hw_queues;

	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_freeze_queue(q);
	// Scheduler pools are sized by the contexts: each scheduler comes off
	// before the change and goes back on after it.
	if (!nr_hw_queues_detach_schedulers(set, &sched_list))
		goto reattach;
	if (nr > prev_nr) {
		struct blk_mq_tags **tags =
			(struct blk_mq_tags **)kcalloc(nr, sizeof(*tags), GFP_KERNEL);
		unsigned int i;

		if (!tags)
			goto reattach;
		// The new pools are made while set->nr_hw_queues still has the old value, so giving up at
		// this point needs no change to any queue.
		memcpy(tags, set->tags, prev_nr * sizeof(*tags));
		kfree(set->tags);
		set->tags = tags;
		for (i = prev_nr; i < nr; i++)
			if (!__blk_mq_alloc_map_and_rqs(set, (int)i))
				break;
		if (i < nr) {
			// Frees the pools made so far, from the one below the failed index down to prev_nr.
			while (i-- > prev_nr)
				__blk_mq_free_map_and_rqs(set, (int)i);
			goto reattach;
		}
	}
	// The directories follow the contexts: they go before the change and come back after it.
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_sysfs_unregister_hctxs(q);
	set->nr_hw_queues = nr;
fallback:
	blk_mq_update_queue_map(set);
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		blk_mq_realloc_hw_ctxs(set, q);
		// One queue could not grow. The set goes back to the old number, and the loop starts over
		// from the first queue, because earlier ones have already been given the larger layout.
		if (q->nr_hw_queues != set->nr_hw_queues) {
			pr_warn("Increasing nr_hw_queues to %d fails, fallback to %d\n", nr_hw_queues, prev_nr);
			for (unsigned int i = prev_nr; i < set->nr_hw_queues; i++)
				__blk_mq_free_map_and_rqs(set, (int)i);
			set->nr_hw_queues = prev_nr;
			goto fallback;
		}
		blk_mq_map_swqueue(q);
		queue_update_poll_flag(q);
	}
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_sysfs_register_hctxs(q);
reattach:
	nr_hw_queues_reattach_schedulers(&sched_list);
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_unfreeze_queue(q);
	// When shrinking, the surplus pools go last, after no context refers to them. After growth or
	// a fallback the range is empty.
	for (unsigned int i = set->nr_hw_queues; i < prev_nr; i++)
		__blk_mq_free_map_and_rqs(set, (int)i);
out:
	mutex_unlock(&set->tag_list_lock);
}

// Sets the queue depth. With a scheduler the scheduler's pools change and may grow; without one
// the driver pools change and cannot exceed their allocated size. The queue is frozen and
// quiesced, as requests of a replaced pool are freed.
int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr)
{
	struct blk_mq_tag_set *set = q->tag_set;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int ret = 0;

	if (!set)
		return -EINVAL;
	if (q->nr_requests == nr)
		return 0;
	blk_mq_freeze_queue(q);
	blk_mq_quiesce_queue(q);
	queue_for_each_hw_ctx(q, hctx, i) {
		if (!hctx->tags)
			continue;
		if (hctx->sched_tags)
			ret = blk_mq_tag_update_depth(hctx, &hctx->sched_tags, nr, true);
		else
			ret = blk_mq_tag_update_depth(hctx, &hctx->tags, nr, false);
		if (ret)
			break;
		if (q->elevator && q->elevator->type->ops.depth_updated)
			q->elevator->type->ops.depth_updated(hctx);
	}
	// The common pool is resized once here, after the loop has checked the number for each
	// context.
	if (!ret) {
		q->nr_requests = nr;
		if (set->flags & TAG_SET_ONE_POOL) {
			if (q->elevator)
				blk_mq_tag_update_sched_shared_tags(q);
			else
				blk_mq_tag_resize_shared_tags(set, nr);
		}
	}
	blk_mq_unquiesce_queue(q);
	blk_mq_unfreeze_queue(q);
	return ret;
}

// ---- CPU hotplug ----

int hctx_cpu_online(unsigned int cpu, struct hlist_node *node)
{
	struct blk_mq_hw_ctx *hctx = hlist_entry(node, struct blk_mq_hw_ctx, cpuhp_online);

	// The context accepts tags again once any of its CPUs is back.
	if (cpumask_test_cpu(cpu, &hctx->cpumask))
		clear_bit(HCTX_STATE_INACTIVE, &hctx->state);
	return 0;
}

// data is an array of two pointers, the context to look for and the flag to set. The first match
// ends that bitmap's walk.
static bool rq_on_hctx(struct request *rq, void *data)
{
	bool *found = (bool *)((void **)data)[1];

	if (rq->mq_hctx == (struct blk_mq_hw_ctx *)((void **)data)[0]) {
		*found = true;
		return false;
	}
	return true;
}

static bool hctx_has_requests(struct blk_mq_hw_ctx *hctx)
{
	// With a scheduler each request holds a scheduler tag for its whole life, so that pool shows
	// also the ones without a driver tag.
	struct blk_mq_tags *tags = hctx->sched_tags ? hctx->sched_tags : hctx->tags;
	bool found = false;
	void *data[2] = { hctx, &found };

	blk_mq_all_tag_iter(tags, rq_on_hctx, data);
	return found;
}

int hctx_cpu_offline(unsigned int cpu, struct hlist_node *node)
{
	struct blk_mq_hw_ctx *hctx = hlist_entry(node, struct blk_mq_hw_ctx, cpuhp_online);
	unsigned long others;

	if (!cpumask_test_cpu(cpu, &hctx->cpumask))
		return 0;
	// Other online CPUs of the mask can still serve the context, so it is drained only when the
	// last one leaves. With mask 0110 and CPU 2 leaving, an online CPU 1 is enough to return.
	others = hctx->cpumask.bits[0] & cpu_online_mask->bits[0] & ~(1UL << cpu);
	if (others)
		return 0;
	set_bit(HCTX_STATE_INACTIVE, &hctx->state);
	// Pairs with the tag allocator's check after it took a bit.
	smp_mb();
	// Waits for the context's requests while the CPU can still take their interrupts. If no live
	// reference can be had the queue is frozen or freezing, and the freeze does the draining.
	if (percpu_ref_tryget_live(&hctx->queue->q_usage_counter)) {
		while (hctx_has_requests(hctx))
			msleep(HOTPLUG_DRAIN_MSECS);
		percpu_ref_put(&hctx->queue->q_usage_counter);
	}
	return 0;
}

// The dead CPU's software context gets no more insertions from that CPU. What it still holds moves
// to the dispatch list, and the run is queued, so that another CPU picks it up.
int hctx_cpu_dead(unsigned int cpu, struct hlist_node *node)
{
	struct blk_mq_hw_ctx *hctx = hlist_entry(node, struct blk_mq_hw_ctx, cpuhp_dead);
	struct blk_mq_ctx *ctx;
	LIST_HEAD(tmp);
	unsigned long flags;

	if (!cpumask_test_cpu(cpu, &hctx->cpumask))
		return 0;
	ctx = per_cpu_ptr(hctx->queue->queue_ctx, cpu);
	spin_lock_irqsave(&ctx->lock, flags);
	if (!list_empty(&ctx->rq_lists[hctx->type])) {
		list_splice_init(&ctx->rq_lists[hctx->type], &tmp);
		blk_mq_hctx_clear_pending(hctx, ctx);
	}
	spin_unlock_irqrestore(&ctx->lock, flags);
	if (list_empty(&tmp))
		return 0;
	spin_lock_irqsave(&hctx->dispatch_lock, flags);
	list_splice_tail_init(&tmp, &hctx->dispatch);
	spin_unlock_irqrestore(&hctx->dispatch_lock, flags);
	blk_mq_run_hw_queue(hctx, true);
	return 0;
}

static int block_softirq_cpu_dead(unsigned int cpu)
{
	(void)cpu;
	// One processor: its list is the dead one's.
	block_softirq_action(nullptr);
	return 0;
}

int blk_mq_init(void)
{
	// The list and the handler are ready before the hotplug states are added. Contexts register
	// themselves with the last two states later, as their queues are created.
	cpu_done_list = nullptr;
	softirq_set_handler(BLOCK_SOFTIRQ, block_softirq_action);
	cpuhp_setup_state_nocalls(CPUHP_BLOCK_SOFTIRQ_DEAD, "block/softirq:dead", nullptr, block_softirq_cpu_dead);
	cpuhp_setup_state_multi(CPUHP_BLK_MQ_DEAD, "block/mq:dead", nullptr, hctx_cpu_dead);
	cpuhp_setup_state_multi(CPUHP_AP_BLK_MQ_ONLINE, "block/mq:online", hctx_cpu_online,
				hctx_cpu_offline);
	return 0;
}
// After the I/O-context cache, before the disk core.
subsys_initcall_at(blk_mq_init, 002);

// ---- The bio front door ----

#define PLUG_MAX_RQ_COUNT 32
// blk_add_rq_to_plug allows a plug with several queues this larger number, since its requests are
// divided among them at the flush.
#define PLUG_MAX_RQ_COUNT_MULTI 64
#define PLUG_MAX_NEWEST_BYTES (128u * 1024)

static void rq_account_start(struct request *rq)
{
	struct block_device *part;

	if (!(rq->rq_flags & RQF_IO_STAT) || blk_op_is_passthrough(req_op(rq)))
		return;
	// The first bio names the partition; a request without one is charged to the whole disk.
	part = rq->bio ? rq->bio->bdev : (rq->q->disk ? rq->q->disk->disk_bdev : nullptr);
	rq->part = part;
	if (!part)
		return;
	bdev_update_io_ticks(part, jiffies, false);
	if (part->stats)
		atomic_inc(&this_cpu_ptr(part->stats)->in_flight[req_op(rq) & 1]);
}

// Sets the request up from its first bio; later merges extend it. Read-ahead may fail without
// harm, so it gets all the fail-fast bits. Accounting comes last because it reads rq->bio.
static void rq_fill_from_bio(struct request *rq, struct bio *bio, unsigned int nr_segs)
{
	if (bio->opf & BIO_READAHEAD)
		rq->cmd_flags |= BIO_FAILFAST_MASK;
	rq->sector = bio->cursor.sector;
	rq->nr_phys_segments = (u16)nr_segs;
	rq->data_len = bio->cursor.size;
	rq->bio = rq->biotail = bio;
	bio->next = nullptr;
	rq->ioprio = bio->ioprio;
	rq_account_start(rq);
}

// Calls the driver for one request and feeds the result to the busy average. A refused request is
// reset, but it is still the caller's and has to be queued somewhere.
static blk_status_t __blk_mq_issue_directly(struct blk_mq_hw_ctx *hctx, struct request *rq, bool last)
{
	struct blk_mq_queue_data bd = { rq, last };
	blk_status_t ret = rq->q->mq_ops->queue_rq(hctx, &bd);

	if (ret == BLK_STATUS_RESOURCE || ret == BLK_STATUS_DEV_RESOURCE) {
		blk_mq_update_dispatch_busy(hctx, true);
		__blk_mq_requeue_request(rq);
	} else {
		blk_mq_update_dispatch_busy(hctx, false);
	}
	return ret;
}

// Takes both or neither: a budget without a tag is given back at once, because it would block
// other requests of the device.
static bool blk_mq_get_budget_and_tag(struct request *rq)
{
	int budget_token = blk_mq_get_budget(rq->q);

	if (budget_token < 0)
		return false;
	blk_mq_set_rq_budget_token(rq, budget_token);
	if (!blk_mq_get_driver_tag(rq)) {
		blk_mq_put_budget(rq->q, budget_token);
		return false;
	}
	return true;
}

static void insert_and_run(struct request *rq, bool async)
{
	blk_mq_insert_request(rq, 0);
	blk_mq_run_hw_queue(rq->mq_hctx, async);
}

// Tries to hand one request to the driver without queueing it. Every way out leaves it issued,
// queued or ended, so the caller must not touch it again. It must be called inside a
// dispatch_section, which keeps the quiesce test valid until the driver returns.
static void blk_mq_try_issue_directly(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	blk_status_t ret;

	if (test_bit(HCTX_STATE_STOPPED, &hctx->state) || blk_queue_quiesced(rq->q)) {
		insert_and_run(rq, false);
		return;
	}
	if ((rq->rq_flags & RQF_SCHEDULED) || !blk_mq_get_budget_and_tag(rq)) {
		insert_and_run(rq, rq->cmd_flags & BIO_NO_WAIT);
		return;
	}
	ret = __blk_mq_issue_directly(hctx, rq, true);
	if (ret == BLK_STATUS_OK)
		return;
	if (ret == BLK_STATUS_RESOURCE || ret == BLK_STATUS_DEV_RESOURCE) {
		// The request has already passed the insert stage, so it waits on the dispatch list, ahead
		// of newer ones.
		blk_mq_request_bypass_insert(rq, 0);
		blk_mq_run_hw_queue(hctx, false);
		return;
	}
	blk_mq_end_request(rq, ret);
}

// Like blk_mq_try_issue_directly, but the result goes back to the caller. OK can also mean that
// the request was just inserted because the context is stopped or quiesced. After a resource
// status the request still belongs to the caller.
static blk_status_t blk_mq_request_issue_directly(struct request *rq, bool last)
{
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;

	if (test_bit(HCTX_STATE_STOPPED, &hctx->state) || blk_queue_quiesced(rq->q)) {
		insert_and_run(rq, false);
		return BLK_STATUS_OK;
	}
	if (!blk_mq_get_budget_and_tag(rq))
		return BLK_STATUS_RESOURCE;
	return __blk_mq_issue_directly(hctx, rq, last);
}

static void commit_queued(struct blk_mq_hw_ctx *hctx, unsigned int queued)
{
	// Needed where a driver was told that more would follow and then nothing came; without
	// requests accepted there is nothing to start.
	if (hctx && queued && hctx->queue->mq_ops->commit_rqs)
		hctx->queue->mq_ops->commit_rqs(hctx);
}

// Issues one request of a batch: false when the driver refused it for resources, which puts it
// at the tail of the dispatch list (and runs the queue when run is set).
static bool issue_one_of_batch(struct request *rq, bool last, bool run, blk_status_t *ret, unsigned int *queued)
{
	*ret = blk_mq_request_issue_directly(rq, last);
	if (*ret == BLK_STATUS_OK) {
		(*queued)++;
	} else if (*ret == BLK_STATUS_RESOURCE || *ret == BLK_STATUS_DEV_RESOURCE) {
		blk_mq_request_bypass_insert(rq, 0);
		if (run)
			blk_mq_run_hw_queue(rq->mq_hctx, false);
		return false;
	} else {
		blk_mq_end_request(rq, *ret);
	}
	return true;
}

// Issues the plug's list (in submission order); a refusal leaves the rest in the list.
static void plug_issue_direct(struct request **list)
{
	struct blk_mq_hw_ctx *hctx = nullptr;
	blk_status_t ret = BLK_STATUS_OK;
	unsigned int queued = 0;
	struct request *rq;

	while ((rq = *list)) {
		*list = rq->rq_next;
		// The requests accepted so far belong to the previous context, so they are committed
		// before the count starts again for the new one.
		if (hctx != rq->mq_hctx) {
			commit_queued(hctx, queued);
			queued = 0;
			hctx = rq->mq_hctx;
		}
		// The last flag is set for the request that empties the list, so the driver can start the
		// whole batch with it.
		if (!issue_one_of_batch(rq, !*list, true, &ret, &queued))
			break;
	}
	if (ret != BLK_STATUS_OK)
		commit_queued(hctx, queued);
}

static void blk_mq_try_issue_list_directly(struct blk_mq_hw_ctx *hctx, struct list_head *list)
{
	blk_status_t ret = BLK_STATUS_OK;
	unsigned int queued = 0;

	while (!list_empty(list)) {
		struct request *rq = list_first_entry(list, struct request, link);

		list_del_init(&rq->link);
		// The queue runs for a refusal only when nothing else is left to issue.
		if (!issue_one_of_batch(rq, list_empty(list), list_empty(list), &ret, &queued))
			break;
	}
	if (ret != BLK_STATUS_OK)
		commit_queued(hctx, queued);
}

// Reverses a newest-first list into submission order.
static struct request *rq_list_reverse(struct request *list)
{
	struct request *ordered = nullptr, *next;

	for (; list; list = next) {
		next = list->rq_next;
		// Each entry is moved to the front of the new list: 3, 2, 1 becomes 1, 2, 3.
		list->rq_next = ordered;
		ordered = list;
	}
	return ordered;
}

// Takes every request of the first one's contexts and kind from *list, in order, onto out.
static void plug_take_group(struct request **list, struct list_head *out)
{
	struct request *first = *list, **pp = list, *rq;
	bool passthrough = blk_op_is_passthrough(req_op(first));

	while ((rq = *pp)) {
		// Requests of other contexts stay in the list in their order. From A1, B1, A2 the group is
		// A1, A2, and B1 is left for the next call.
		if (rq->mq_hctx == first->mq_hctx && rq->mq_ctx == first->mq_ctx &&
		    blk_op_is_passthrough(req_op(rq)) == passthrough) {
			*pp = rq->rq_next;
			list_add_tail(&rq->link, out);
		} else {
			pp = &rq->rq_next;
		}
	}
}

// Sends one group on its way: pass-through requests to the dispatch list, scheduled ones to the
// scheduler, others straight to the driver when it is not busy. What the driver does not take
// lands in the software context.
static void plug_dispatch_group(struct list_head *list, bool from_schedule)
{
	struct request *rq = list_first_entry(list, struct request, link);
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct request_queue *q = rq->q;
	unsigned long flags;
	bool nowait = false;

	// Once a request is handed over it may complete and drop its reference. This extra one keeps
	// the queue and its contexts valid until the function is done with them.
	percpu_ref_get(&q->q_usage_counter);
	if (blk_op_is_passthrough(req_op(rq))) {
		spin_lock_irqsave(&hctx->dispatch_lock, flags);
		list_splice_tail_init(list, &hctx->dispatch);
		spin_unlock_irqrestore(&hctx->dispatch_lock, flags);
		blk_mq_run_hw_queue(hctx, from_schedule);
		goto out;
	}
	if (q->elevator) {
		q->elevator->type->ops.insert_requests(hctx, list, 0);
		blk_mq_run_hw_queue(hctx, from_schedule);
		goto out;
	}
	// When called from the scheduler the task is about to sleep, so the driver is not called here
	// and the queue run goes to the work item.
	if (!hctx->dispatch_busy && !from_schedule) {
		{
			dispatch_section section(hctx);

			blk_mq_try_issue_list_directly(hctx, list);
		}
		if (list_empty(list)) {
			blk_mq_run_hw_queue(hctx, false);
			goto out;
		}
	}
	spin_lock_irqsave(&ctx->lock, flags);
	list_for_each_entry(rq, list, link) {
		BUG_ON(rq->mq_ctx != ctx);
		// One request that must not wait is enough to have the whole run done asynchronously.
		if (rq->cmd_flags & BIO_NO_WAIT)
			nowait = true;
	}
	list_splice_tail_init(list, &ctx->rq_lists[hctx->type]);
	blk_mq_hctx_mark_pending(hctx, ctx);
	spin_unlock_irqrestore(&ctx->lock, flags);
	blk_mq_run_hw_queue(hctx, from_schedule || nowait);
out:
	percpu_ref_put(&q->q_usage_counter);
}

// Sends out all requests gathered in the plug. The list is taken over before any work starts, so
// nested calls see an empty plug. from_schedule means the task is going to sleep, and then runs
// are queued and not done here.
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
	struct request *list;

	if (!plug->rq_count)
		return;
	// Cleared before any driver call: a flush from a sleeping queue_rq finds nothing.
	plug->rq_count = 0;
	barrier();
	list = rq_list_reverse(plug->mq_list);
	plug->mq_list = nullptr;

	// All requests belong to one queue without a scheduler, so they can go to the driver directly.
	// A driver with queue_rqs gets the whole list first, then the rest goes one by one, and what
	// remains after a refusal takes the grouped path below.
	if (!plug->multiple_queues && !plug->has_elevator && !from_schedule) {
		struct request *first = list;
		struct blk_mq_hw_ctx *hctx = first->mq_hctx;
		struct request_queue *q = first->q;

		if (q->mq_ops->queue_rqs && !(hctx->flags & TAG_SET_SHARED)) {
			dispatch_section section(hctx);

			if (!blk_queue_quiesced(q))
				q->mq_ops->queue_rqs(&list);
		}
		if (!list)
			goto done;
		{
			dispatch_section section(hctx);

			plug_issue_direct(&list);
		}
		if (!list)
			goto done;
	}
	while (list) {
		LIST_HEAD(group);

		plug_take_group(&list, &group);
		plug_dispatch_group(&group, from_schedule);
	}
done:
	plug->multiple_queues = false;
	plug->has_elevator = false;
}

// Adds rq to the task's plug, which is flushed first when it is full. The newest request is kept
// in front, where last is read.
void blk_add_rq_to_plug(struct blk_plug *plug, struct request *rq)
{
	struct request *last = plug->mq_list;

	// A plug for one queue is flushed at 32 requests, one for several at 64, and also when the
	// newest request has reached 128 KiB, since that is already large enough for the device.
	// Queues without merging ignore the size.
	if (last && (plug->rq_count >= (plug->multiple_queues ? PLUG_MAX_RQ_COUNT_MULTI : PLUG_MAX_RQ_COUNT) ||
		     (!test_bit(QUEUE_FLAG_NOMERGES, &rq->q->queue_flags) && blk_rq_bytes(last) >= PLUG_MAX_NEWEST_BYTES))) {
		blk_mq_flush_plug_list(plug, false);
		last = nullptr;
	}
	if (!plug->multiple_queues && last && last->q != rq->q)
		plug->multiple_queues = true;
	if (rq->rq_flags & RQF_FROM_SCHED_TAGS)
		plug->has_elevator = true;
	// The list grows at the front, so blk_mq_flush_plug_list has to reverse it.
	rq->rq_next = plug->mq_list;
	plug->mq_list = rq;
	plug->rq_count++;
}

// Tries the plug first, which needs no lock as it belongs to the task, and then the scheduler or
// the software context. True means the bio has become part of another request and the caller is
// done with it.
bool blk_mq_attempt_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
	if (test_bit(QUEUE_FLAG_NOMERGES, &q->queue_flags) || (bio->opf & (BIO_NO_MERGE | BIO_FUA | BIO_PREFLUSH)))
		return false;
	if (plug_try_merge_bio(q, bio, nr_segs))
		return true;
	return blk_mq_sched_bio_merge(q, bio, nr_segs);
}

// The plug's cached request when it serves the bio's context and flush kind.
static struct request *plug_cached_fits(struct blk_plug *plug, struct request_queue *q, u32 opf)
{
	struct request *rq = plug ? plug->cached_rq : nullptr;
	unsigned int want, have;

	if (!rq || rq->q != q)
		return nullptr;
	want = blk_mq_get_hctx_type(opf);
	have = rq->mq_hctx->type;
	// A read may use a request of the default type, because a set without read queues maps reads
	// there.
	if (have != want && !(want == BLK_MQ_TYPE_READ && have == BLK_MQ_TYPE_DEFAULT))
		return nullptr;
	if (!!(opf & (BIO_PREFLUSH | BIO_FUA)) != !!(rq->cmd_flags & (BIO_PREFLUSH | BIO_FUA)))
		return nullptr;
	return rq;
}

// Allocates for a bio with the queue reference held by the caller. The plug's announced count is
// used for one batch and then set to 1, so later bios do not fetch another.
static struct request *submit_alloc_request(struct request_queue *q, struct blk_plug *plug, struct bio *bio)
{
	struct blk_mq_alloc_data data = {};
	struct request *rq;

	data.q = q;
	data.cmd_flags = bio->opf;
	data.nr_tags = 1;
	if (plug) {
		data.nr_tags = plug->nr_ios;
		plug->nr_ios = 1;
		data.cached_rq = &plug->cached_rq;
	}
	rq = __blk_mq_alloc_requests(&data);
	if (rq)
		return rq;
	// A bio that must not wait is ended here with the try-again status, marked quiet so that it is
	// not logged as an I/O error.
	if (bio->opf & BIO_NO_WAIT) {
		bio_set_flag(bio, BIO_STATE_QUIET);
		bio->status = BLK_STATUS_AGAIN;
		bio_endio(bio);
	}
	return nullptr;
}

// The entry point for a bio. It makes sure that a queue reference exists, splits the bio to the
// limits, tries to merge it, and otherwise gets a request and plugs, inserts or issues it. The
// reference goes to the request, or is dropped at the end if none was made.
void blk_mq_submit_bio(struct bio *bio)
{
	struct request_queue *q = bio->bdev->queue;
	struct blk_plug *plug = current->block_plug;
	const bool is_sync = bio_op(bio) == BIO_OP_READ || (bio->opf & (BIO_SYNC | BIO_FUA | BIO_PREFLUSH));
	unsigned int nr_segs = 1;
	struct blk_mq_hw_ctx *hctx;
	struct request *rq;

	// A cached request for this queue already holds a reference, so the queue cannot be frozen
	// meanwhile and no new one is needed for the merge attempts.
	rq = plug && plug->cached_rq && plug->cached_rq->q == q ? plug->cached_rq : nullptr;
	if (rq) {
		if (bio_needs_split_check(bio, &q->limits)) {
			bio = bio_split_to_limits_counted(bio, &q->limits, &nr_segs);
			if (!bio)
				return;
		}
		if (blk_mq_attempt_bio_merge(q, bio, nr_segs))
			return;
		WARN_ON_ONCE(plug->cached_rq != rq);
		if (plug_cached_fits(plug, q, bio->opf) == rq) {
			plug->cached_rq = rq->rq_next;
			rq_stamp_start_time(rq);
			rq->cmd_flags = bio->opf;
			INIT_LIST_HEAD(&rq->link);
			goto found;
		}
		// The cached request does not suit this bio and keeps its own reference, so the new
		// request needs another. Taking it cannot block, as the counter is held already.
		percpu_ref_get(&q->q_usage_counter);
	} else {
		if (unlikely(bio_queue_enter(bio)))
			return;
		if (bio_needs_split_check(bio, &q->limits)) {
			bio = bio_split_to_limits_counted(bio, &q->limits, &nr_segs);
			if (!bio)
				goto queue_exit;
		}
	}

	if (blk_mq_attempt_bio_merge(q, bio, nr_segs))
		goto queue_exit;
	rq = submit_alloc_request(q, plug, bio);
	if (!rq)
		goto queue_exit;

found:
	rq_fill_from_bio(rq, bio, nr_segs);
	// For a flush or forced write the flush code may take the request over; when it returns false
	// the request goes on like a normal one.
	if ((bio->opf & (BIO_PREFLUSH | BIO_FUA)) && flush_insert_request(rq))
		return;
	if (plug) {
		blk_add_rq_to_plug(plug, rq);
		return;
	}
	hctx = rq->mq_hctx;
	// Scheduled requests have to pass the scheduler. A busy device also gets its requests by way
	// of insertion, which gives them a chance to merge; synchronous ones on a multi-queue device
	// are still tried directly.
	if ((rq->rq_flags & RQF_SCHEDULED) || (hctx->dispatch_busy && (q->nr_hw_queues == 1 || !is_sync))) {
		blk_mq_insert_request(rq, 0);
		blk_mq_run_hw_queue(hctx, true);
	} else {
		dispatch_section section(hctx);

		blk_mq_try_issue_directly(hctx, rq);
	}
	return;

queue_exit:
	queue_exit(q);
}

// ---- Requests built by drivers ----

// Driver-built requests are pass-through ones, run from where the caller may sleep.
static void exec_rq_check(struct request *rq)
{
	WARN_ON(irqs_disabled());
	if (WARN_ON(!blk_op_is_passthrough(req_op(rq))))
		rq_account_start(rq);
}

// Starts a driver's request and returns without waiting; the result comes through end_io. hctx is
// read beforehand, since the request may be complete and freed as soon as it is inserted.
void blk_execute_rq_nowait(struct request *rq, bool at_head)
{
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;

	exec_rq_check(rq);
	// A plugged request goes out with the plug. Head insertion would lose its meaning there, so
	// such requests are inserted at once.
	if (current->block_plug && !at_head) {
		blk_add_rq_to_plug(current->block_plug, rq);
		return;
	}
	blk_mq_insert_request(rq, at_head ? BLK_MQ_INSERT_AT_HEAD : 0);
	blk_mq_run_hw_queue(hctx, hctx->flags & TAG_SET_BLOCKING);
}

// Lives on the stack of blk_execute_rq and is reached through end_io_data, so that function must
// not return before done is completed.
struct exec_wait {
	struct completion done;
	blk_status_t ret;
};

static enum rq_end_io_ret exec_wait_done(struct request *rq, blk_status_t ret)
{
	struct exec_wait *wait = (struct exec_wait *)rq->end_io_data;

	// The status is stored before the waiter is woken, because the record is gone once the waiter
	// has returned.
	wait->ret = ret;
	complete(&wait->done);
	return RQ_END_IO_KEEP;
}

// Runs a driver's request and sleeps until it is done. The request is kept after completion, so
// the caller can read its results and has to free it.
blk_status_t blk_execute_rq(struct request *rq, bool at_head)
{
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	struct exec_wait wait;

	init_completion(&wait.done);
	wait.ret = BLK_STATUS_OK;
	exec_rq_check(rq);
	rq->end_io_data = &wait;
	rq->end_io = exec_wait_done;
	blk_mq_insert_request(rq, at_head ? BLK_MQ_INSERT_AT_HEAD : 0);
	blk_mq_run_hw_queue(hctx, false);
	// A polled queue gives no interrupt, so the caller itself has to look for the completion.
	// cond_resched lets other tasks run between the rounds.
	if (blk_rq_is_poll(rq)) {
		do {
			blk_rq_poll(rq, nullptr, 0);
			cond_resched();
		} while (!completion_done(&wait.done));
	} else {
		wait_for_completion_io(&wait.done);
	}
	return wait.ret;
}

// Issues a request cloned from an upper device. Its size was checked against the upper device's
// limits, so it is compared with those of this queue again. On a resource status the clone is not
// queued, and the caller may try it again.
blk_status_t blk_insert_cloned_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	unsigned int max_sectors, max_segments, segments;
	blk_status_t ret;

	switch (req_op(rq)) {
	case BIO_OP_DISCARD:
	case BIO_OP_SECURE_ERASE:
		max_sectors = min(q->limits.max_discard_sectors, 0x7fffffu);
		break;
	case BIO_OP_WRITE_ZEROES:
		max_sectors = q->limits.max_write_zeroes_sectors;
		break;
	default:
		max_sectors = q->limits.max_sectors;
		break;
	}
	max_segments = req_op(rq) == BIO_OP_DISCARD ? q->limits.max_discard_segments : q->limits.max_segments;
	if (blk_rq_sectors(rq) > max_sectors) {
		// A zero limit means the lower device cannot do the operation at all.
		if (!max_sectors)
			return BLK_STATUS_NOTSUPP;
		pr_err("%s: over max size limit. (%u > %u)\n", __func__, blk_rq_sectors(rq), max_sectors);
		return BLK_STATUS_IOERR;
	}
	// Segments are counted anew, since this queue's rules for joining pages may differ from those
	// of the device above.
	segments = request_count_segments(rq);
	rq->nr_phys_segments = (u16)segments;
	if (segments > max_segments) {
		pr_err("%s: over max segments limit. (%u > %u)\n", __func__, segments, max_segments);
		return BLK_STATUS_IOERR;
	}
	rq_account_start(rq);
	{
		dispatch_section section(rq->mq_hctx);

		ret = blk_mq_request_issue_directly(rq, true);
	}
	// The request was not taken, so the accounting begun above is closed; a later attempt starts
	// it again.
	if (ret)
		rq_account_done(rq, ktime_get_ns());
	return ret;
}
