// Dispatching a hardware queue: its dispatch list first, then the
// scheduler's requests or the software queues in turn, within the
// driver's budget. A pass that meets a full driver sets the restart bit so
// that the next freed request runs the queue again; a scheduler that keeps
// handing out requests yields after a second.
#include <zelvo/blk_mq.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/list_sort.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>

// A hardware queue run enters through blk_mq_sched_dispatch_requests, which calls dispatch_once up
// to twice and leaves a third try to an asynchronous run. dispatch_once drains hctx->dispatch,
// then picks sched_dispatch when an elevator is attached, ctx_dispatch for a busy queue, or a
// flush of the software queues in one batch. Both loops look at hctx->dispatch and take a budget
// before they fetch a request, and -EAGAIN travels up when that list filled meanwhile. The second
// half attaches and detaches a scheduler with its tag pools; the pools' requests must go through
// blk_mq_sched_free_rqs before blk_mq_exit_sched runs.
#define SCHED_RESTART_DELAY_MSECS 3
// One second of ticks.
#define SCHED_DISPATCH_BUDGET_JIFFIES HZ

void blk_mq_sched_mark_restart_hctx(struct blk_mq_hw_ctx *hctx)
{
	// Testing first spares an atomic write to a shared cache line when the bit is already set.
	if (!test_bit(HCTX_STATE_RESTART, &hctx->state))
		set_bit(HCTX_STATE_RESTART, &hctx->state);
}

void __blk_mq_sched_restart(struct blk_mq_hw_ctx *hctx)
{
	clear_bit(HCTX_STATE_RESTART, &hctx->state);
	// Cleared before the run looks at the dispatch list (pairs with the dispatcher's test).
	barrier();
	blk_mq_run_hw_queue(hctx, true);
}

static int rq_hctx_cmp(void *priv, const struct list_head *a, const struct list_head *b)
{
	struct blk_mq_hw_ctx *ha = list_entry(a, struct request, link)->mq_hctx;
	struct blk_mq_hw_ctx *hb = list_entry(b, struct request, link)->mq_hctx;

	(void)priv;
	// Compares addresses, so the order has no meaning of its own; it only brings requests of the
	// same context together. A 0 for both equal and smaller is enough for list_sort, which swaps
	// on positive results only.
	return ha > hb;
}

// Dispatches a list sorted by hardware context, one run of equal contexts at a time.
static bool dispatch_hctx_run(struct list_head *rq_list)
{
	// Needs a non-empty list; sched_pass calls this only with a count above zero and stops once
	// the list is empty.
	struct blk_mq_hw_ctx *hctx = list_first_entry(rq_list, struct request, link)->mq_hctx;
	struct request *rq;
	LIST_HEAD(hctx_list);
	unsigned int count = 0;

	list_for_each_entry(rq, rq_list, link) {
		if (rq->mq_hctx != hctx) {
			// Moves the entries ahead of rq and leaves rq at the head of rq_list. With contexts A,
			// A, B this call sends two requests and the next one starts at B.
			list_cut_before(&hctx_list, rq_list, &rq->link);
			goto dispatch;
		}
		count++;
	}
	// No other context was met, so everything left goes out and rq_list ends empty, which stops
	// the caller's loop.
	list_splice_tail_init(rq_list, &hctx_list);
dispatch:
	return blk_mq_dispatch_rq_list(hctx, &hctx_list, count);
}

// One scheduler pass: -EAGAIN when the dispatch list filled, 1 when anything went, else 0.
static int sched_pass(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	struct elevator_queue *e = q->elevator;
	bool multi_hctxs = false, run_queue = false, dispatched = false, busy = false;
	unsigned int max_dispatch, count = 0;
	LIST_HEAD(rq_list);

	// A queue that was recently busy gets one request per pass, so the others stay with the
	// scheduler, where they can still be sorted or merged.
	max_dispatch = hctx->dispatch_busy ? 1 : (unsigned int)q->nr_requests;
	do {
		struct request *rq;
		int budget_token;

		if (e->type->ops.has_work && !e->type->ops.has_work(hctx))
			break;
		// Leftovers on the dispatch list go before new requests. Whatever this pass has already
		// collected is still sent below before -EAGAIN is returned.
		if (!list_empty_careful(&hctx->dispatch)) {
			busy = true;
			break;
		}
		// The budget is taken before the request because a request pulled out of the scheduler
		// without one could not be sent. From here on the token must end up either in a request or
		// back with the queue.
		budget_token = blk_mq_get_budget(q);
		if (budget_token < 0)
			break;
		rq = e->type->ops.dispatch_request(hctx);
		if (!rq) {
			blk_mq_put_budget(q, budget_token);
			// Requests may be held back for a while: look again soon.
			run_queue = true;
			break;
		}
		blk_mq_set_rq_budget_token(rq, budget_token);
		list_add_tail(&rq->link, &rq_list);
		count++;
		if (rq->mq_hctx != hctx)
			multi_hctxs = true;
		// A request without a driver tag ends the pass; its budget goes back with the list.
		if (!blk_mq_get_driver_tag(rq))
			break;
	} while (count < max_dispatch);

	// The delayed run is needed only for an empty pass. If something was dispatched,
	// sched_dispatch makes another pass, which meets the empty scheduler again with a count of 0.
	if (!count) {
		if (run_queue)
			blk_mq_delay_run_hw_queues(q, SCHED_RESTART_DELAY_MSECS);
	} else if (multi_hctxs) {
		// dispatch_hctx_run expects equal contexts side by side, but the scheduler may hand them
		// out mixed.
		list_sort(nullptr, &rq_list, rq_hctx_cmp);
		do {
			dispatched |= dispatch_hctx_run(&rq_list);
		} while (!list_empty(&rq_list));
	} else {
		dispatched = blk_mq_dispatch_rq_list(hctx, &rq_list, count);
	}
	if (busy)
		return -EAGAIN;
	return dispatched;
}

static int sched_dispatch(struct blk_mq_hw_ctx *hctx)
{
	// The deadline covers all passes together and is tested between passes, so one long pass can
	// overrun it.
	unsigned long end = jiffies + SCHED_DISPATCH_BUDGET_JIFFIES;
	int ret;

	do {
		ret = sched_pass(hctx);
		if (ret != 1)
			break;
		// Work may remain when the loop stops here, so the queue is run again without delay from
		// another context instead of holding this CPU.
		if (need_resched() || time_is_before_jiffies(end)) {
			blk_mq_delay_run_hw_queue(hctx, 0);
			break;
		}
	} while (1);
	return ret;
}

static struct blk_mq_ctx *ctx_after(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	unsigned short idx = ctx->index_hw[hctx->type];

	// Wraps at the end of the table: with nr_ctx 4, index 3 is followed by 0.
	if (++idx == hctx->nr_ctx)
		idx = 0;
	return hctx->ctxs[idx];
}

// One request at a time from the software contexts in turn.
static int ctx_dispatch(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	// dispatch_from is read and written without a lock; it is only the place where the round
	// starts.
	struct blk_mq_ctx *ctx = READ_ONCE(hctx->dispatch_from);
	LIST_HEAD(rq_list);
	struct request *rq;
	int ret = 0;

	do {
		int budget_token;

		if (!list_empty_careful(&hctx->dispatch)) {
			ret = -EAGAIN;
			break;
		}
		// Tested before the budget is taken, so an idle queue leaves without touching the driver's
		// budget.
		if (!sbitmap_any_bit_set(&hctx->ctx_map))
			break;
		budget_token = blk_mq_get_budget(q);
		if (budget_token < 0)
			break;
		rq = blk_mq_dequeue_from_ctx(hctx, ctx);
		// The bitmap test took no lock, so the requests may be gone by now. The token goes back,
		// and the delayed run covers queues that were refused a budget while it was held here.
		if (!rq) {
			blk_mq_put_budget(q, budget_token);
			blk_mq_delay_run_hw_queues(q, SCHED_RESTART_DELAY_MSECS);
			break;
		}
		blk_mq_set_rq_budget_token(rq, budget_token);
		list_add(&rq->link, &rq_list);
		// The next turn starts after the context that really supplied the request, which need not
		// be the one asked for. This must be read before the loop condition, since the request may
		// complete once it is dispatched.
		ctx = ctx_after(hctx, rq->mq_ctx);
	} while (blk_mq_dispatch_rq_list(rq->mq_hctx, &rq_list, 1));

	WRITE_ONCE(hctx->dispatch_from, ctx);
	return ret;
}

static int dispatch_once(struct blk_mq_hw_ctx *hctx)
{
	bool need_dispatch = false;
	LIST_HEAD(rq_list);

	// The unlocked test skips the lock in the common empty case; the splice under the lock copes
	// with a list emptied in between.
	if (!list_empty_careful(&hctx->dispatch)) {
		unsigned long flags;

		spin_lock_irqsave(&hctx->dispatch_lock, flags);
		list_splice_init(&hctx->dispatch, &rq_list);
		spin_unlock_irqrestore(&hctx->dispatch_lock, flags);
	}
	if (!list_empty(&rq_list)) {
		// Set before the dispatch, so that a request freed while it is under way already finds the
		// bit.
		blk_mq_sched_mark_restart_hctx(hctx);
		if (!blk_mq_dispatch_rq_list(hctx, &rq_list, 0))
			return 0;
		need_dispatch = true;
	} else {
		// With nothing left over, the recent busy state decides between single requests and the
		// batch flush.
		need_dispatch = hctx->dispatch_busy;
	}
	if (hctx->queue->elevator)
		return sched_dispatch(hctx);
	if (need_dispatch)
		return ctx_dispatch(hctx);
	// Only the else branch above leads here, so rq_list is still empty and can collect the
	// software queues' requests.
	blk_mq_flush_busy_ctxs(hctx, &rq_list);
	blk_mq_dispatch_rq_list(hctx, &rq_list, 0);
	return 0;
}

void blk_mq_sched_dispatch_requests(struct blk_mq_hw_ctx *hctx)
{
	if (test_bit(HCTX_STATE_STOPPED, &hctx->state) || blk_queue_quiesced(hctx->queue))
		return;
	hctx->run++;
	// -EAGAIN means that the dispatch list filled during the pass, so a second pass takes it
	// first. After two in a row the work moves to an asynchronous run, which bounds the time spent
	// here.
	if (dispatch_once(hctx) == -EAGAIN) {
		if (dispatch_once(hctx) == -EAGAIN)
			blk_mq_run_hw_queue(hctx, true);
	}
}

bool blk_mq_sched_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
	struct elevator_queue *e = q->elevator;
	struct blk_mq_ctx *ctx;
	struct blk_mq_hw_ctx *hctx;
	unsigned long flags;
	bool ret = false;

	// A scheduler with its own merge hook holds the pending requests itself, so its answer is
	// final and the software queue is not searched.
	if (e && e->type->ops.bio_merge)
		return e->type->ops.bio_merge(q, bio, nr_segs);
	ctx = blk_mq_get_ctx(q);
	hctx = blk_mq_map_queue(bio->opf, ctx);
	// The empty test is made without ctx->lock; missing a request added at this moment only costs
	// a merge.
	if (!(hctx->flags & TAG_SET_SHOULD_MERGE) || list_empty_careful(&ctx->rq_lists[hctx->type]))
		return false;
	spin_lock_irqsave(&ctx->lock, flags);
	ret = blk_bio_list_merge(q, &ctx->rq_lists[hctx->type], bio, nr_segs);
	spin_unlock_irqrestore(&ctx->lock, flags);
	return ret;
}

// ---- Attaching a scheduler ----

// Scheduler requests: twice the device's depth, up to this many of it.
#define SCHED_DEPTH_BASE 128u

static bool sched_one_pool(unsigned int flags) { return flags & TAG_SET_ONE_POOL; }

// Frees the pools' tables and tags (their requests already went) with the flags of the contexts.
static void sched_tags_teardown(struct request_queue *q, unsigned int flags)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx(q, hctx, i) {
		if (hctx->sched_tags) {
			if (!sched_one_pool(flags))
				blk_mq_free_map_and_rqs(q->tag_set, hctx->sched_tags, (int)i);
			// In one-pool mode this is only an alias of q->sched_shared_tags, so it is cleared
			// here and the pool is freed once after the loop.
			hctx->sched_tags = nullptr;
		}
	}
	if (sched_one_pool(flags))
		blk_mq_free_map_and_rqs(q->tag_set, q->sched_shared_tags, -1);
	q->sched_shared_tags = nullptr;
}

void blk_mq_sched_free_rqs(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	if (sched_one_pool(q->tag_set->flags)) {
		if (q->sched_shared_tags)
			blk_mq_free_rqs(q->tag_set, q->sched_shared_tags, -1);
		return;
	}
	queue_for_each_hw_ctx(q, hctx, i)
		if (hctx->sched_tags)
			blk_mq_free_rqs(q->tag_set, hctx->sched_tags, (int)i);
}

void blk_mq_exit_sched(struct request_queue *q, struct elevator_queue *e)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i, flags = 0;

	queue_for_each_hw_ctx(q, hctx, i) {
		mutex_lock(&q->debugfs_mutex);
		mutex_unlock(&q->debugfs_mutex);
		// On the failure path of blk_mq_init_sched some contexts may not have been set up yet; the
		// sched_data test leaves out those without data.
		if (e->type->ops.exit_hctx && hctx->sched_data) {
			e->type->ops.exit_hctx(hctx, i);
			hctx->sched_data = nullptr;
		}
		flags = hctx->flags;
	}
	if (e->type->ops.exit_sched)
		e->type->ops.exit_sched(e);
	// Comes after the scheduler's exit hooks, so the tag tables still exist while those run.
	sched_tags_teardown(q, flags);
	q->elevator = nullptr;
}

int blk_mq_init_sched(struct request_queue *q, struct elevator_type *e)
{
	struct blk_mq_tag_set *set = q->tag_set;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int ret = -ENOMEM;

	// A device depth of 32 gives 64 requests; a depth of 1024 is capped at 128 and gives 256.
	q->nr_requests = 2 * min(set->queue_depth, SCHED_DEPTH_BASE);
	if (sched_one_pool(set->flags)) {
		q->sched_shared_tags = blk_mq_alloc_map_and_rqs(set, -1, BLK_MQ_SCHED_SHARED_POOL_TAGS);
		if (!q->sched_shared_tags)
			goto err_free;
		blk_mq_tag_update_sched_shared_tags(q);
	}
	queue_for_each_hw_ctx(q, hctx, i) {
		if (sched_one_pool(set->flags))
			hctx->sched_tags = q->sched_shared_tags;
		else
			hctx->sched_tags = blk_mq_alloc_map_and_rqs(set, (int)i, (unsigned int)q->nr_requests);
		if (!hctx->sched_tags)
			goto err_free;
	}
	ret = e->ops.init_sched(q, e);
	if (ret)
		goto err_free;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (!e->ops.init_hctx)
			continue;
		ret = e->ops.init_hctx(hctx, i);
		if (ret) {
			// The scheduler is already attached here, so its exit hooks must run as well. eq is
			// saved first because blk_mq_exit_sched clears q->elevator, and the reference is
			// dropped last.
			struct elevator_queue *eq = q->elevator;

			blk_mq_sched_free_rqs(q);
			blk_mq_exit_sched(q, eq);
			kobject_put(&eq->kobj);
			return ret;
		}
	}
	return 0;

err_free:
	// Also reached with only some contexts holding tags; both helpers skip a context whose
	// sched_tags is null.
	blk_mq_sched_free_rqs(q);
	sched_tags_teardown(q, set->flags);
	q->elevator = nullptr;
	return ret;
}

bool blk_mq_sched_try_insert_merge(struct request_queue *q, struct request *rq, struct list_head *free)
{
	if (!rq_may_merge(rq))
		return false;
	return elv_attempt_insert_merge(q, rq, free);
}
