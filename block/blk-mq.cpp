// The multi-queue request layer: requests and their life (allocation by
// tag, singly or in batches into the task's plug, start, free, requeue,
// clones), the queues built on a tag set with their software and hardware
// contexts, CPU hotplug, and the start-up. A request is the pool entry of
// its tag; its reference count keeps it while tag walks look at it.
#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/bug.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/delay.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
#include <zelvo/panic.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/srcu.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/wait.h>
#include <zelvo/writeback.h>

#define ALLOC_RETRY_MSECS 3
#define HOTPLUG_DRAIN_MSECS 5

// ---- Freezing and quiescing ----

void blk_freeze_queue_start(struct request_queue *q)
{
	mutex_lock(&q->mq_freeze_lock);
	if (++q->mq_freeze_depth == 1) {
		percpu_ref_kill(&q->q_usage_counter);
		mutex_unlock(&q->mq_freeze_lock);
		if (queue_is_mq(q))
			blk_mq_run_hw_queues(q, false);
		return;
	}
	mutex_unlock(&q->mq_freeze_lock);
}

void blk_mq_freeze_queue_wait(struct request_queue *q)
{
	wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter));
}

void blk_mq_freeze_queue(struct request_queue *q)
{
	blk_freeze_queue_start(q);
	blk_mq_freeze_queue_wait(q);
}

void __blk_mq_unfreeze_queue(struct request_queue *q, bool force_atomic)
{
	(void)force_atomic;
	mutex_lock(&q->mq_freeze_lock);
	q->mq_freeze_depth--;
	WARN_ON_ONCE(q->mq_freeze_depth < 0);
	if (!q->mq_freeze_depth) {
		percpu_ref_resurrect(&q->q_usage_counter);
		wake_up_all(&q->mq_freeze_wq);
	}
	mutex_unlock(&q->mq_freeze_lock);
}

void blk_mq_unfreeze_queue(struct request_queue *q) { __blk_mq_unfreeze_queue(q, false); }

void blk_mq_quiesce_queue(struct request_queue *q)
{
	unsigned long flags;

	spin_lock_irqsave(&q->requeue_lock, flags);
	if (!q->quiesce_depth++)
		blk_queue_flag_set(QUEUE_FLAG_QUIESCED, q);
	spin_unlock_irqrestore(&q->requeue_lock, flags);
	// Dispatchers inside their read sections finish before this returns.
	if (q->tag_set->flags & TAG_SET_BLOCKING)
		synchronize_srcu(q->tag_set->srcu);
	else
		synchronize_rcu();
}

void blk_mq_unquiesce_queue(struct request_queue *q)
{
	unsigned long flags;
	bool run = false;

	spin_lock_irqsave(&q->requeue_lock, flags);
	if (WARN_ON_ONCE(q->quiesce_depth <= 0)) {
	} else if (!--q->quiesce_depth) {
		blk_queue_flag_clear(QUEUE_FLAG_QUIESCED, q);
		run = true;
	}
	spin_unlock_irqrestore(&q->requeue_lock, flags);
	if (run)
		blk_mq_run_hw_queues(q, true);
}

void blk_mq_wake_waiters(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx(q, hctx, i)
		if (blk_mq_hw_queue_mapped(hctx))
			blk_mq_tag_wakeup_all(hctx->tags, true);
}

// ---- Contexts ----

struct blk_mq_ctx *blk_mq_get_ctx(struct request_queue *q)
{
	return per_cpu_ptr(q->queue_ctx, raw_smp_processor_id());
}

struct blk_mq_hw_ctx *blk_mq_hctx_at(struct request_queue *q, unsigned int index)
{
	return (struct blk_mq_hw_ctx *)xa_load(&q->hctx_table, index);
}

// ---- Reference counts ----

bool req_ref_put_and_test(struct request *rq)
{
	WARN_ON_ONCE(atomic_read(&rq->ref) <= 0);
	return atomic_dec_and_test(&rq->ref);
}

bool req_ref_inc_not_zero(struct request *rq) { return atomic_inc_not_zero(&rq->ref); }

// ---- Allocation ----

static inline bool rq_wants_start_time(const struct request *rq)
{
	return rq->rq_flags & (RQF_SCHEDULED | RQF_IO_STAT | RQF_STATS);
}

static inline void blk_mq_rq_time_init(struct request *rq)
{
	rq->start_time_ns = rq_wants_start_time(rq) ? ktime_get_ns() : 0;
}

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
static struct request *__blk_mq_alloc_requests_batch(struct blk_mq_alloc_data *data)
{
	struct blk_mq_tags *tags = data->rq_flags & RQF_FROM_SCHED_TAGS ? data->hctx->sched_tags : data->hctx->tags;
	unsigned long tag_mask;
	unsigned int tag_offset, nr = 0;
	struct request *rq;

	tag_mask = blk_mq_get_tags(data, (int)data->nr_tags, &tag_offset);
	if (!tag_mask)
		return nullptr;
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
	blk_mq_rq_time_init(rq);
	return rq;
}

struct request *__blk_mq_alloc_requests(struct blk_mq_alloc_data *data)
{
	struct request_queue *q = data->q;
	struct request *rq;
	int tag;

	if (data->cmd_flags & BIO_NO_WAIT)
		data->flags |= BLK_MQ_REQ_NOWAIT;
retry:
	data->ctx = blk_mq_get_ctx(q);
	data->hctx = blk_mq_map_queue(data->cmd_flags, data->ctx);
	if (q->elevator) {
		struct elevator_queue *e = q->elevator;
		u32 op = data->cmd_flags & BIO_OP_MASK;

		data->rq_flags |= RQF_FROM_SCHED_TAGS;
		// Flushes and driver-private requests bypass the scheduler.
		if (op != BIO_OP_FLUSH && op != BIO_OP_DRV_IN && op != BIO_OP_DRV_OUT) {
			WARN_ON_ONCE(data->flags & BLK_MQ_REQ_RESERVED);
			data->rq_flags |= RQF_SCHEDULED;
			if (e->type->ops.limit_depth)
				e->type->ops.limit_depth(data->cmd_flags, data);
		}
	} else {
		blk_mq_tag_busy(data->hctx);
	}
	if (data->flags & BLK_MQ_REQ_RESERVED)
		data->rq_flags |= RQF_RESERVED_TAG;

	if (data->nr_tags > 1) {
		rq = __blk_mq_alloc_requests_batch(data);
		if (rq)
			return rq;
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
	rq = blk_mq_rq_ctx_init(data, data->rq_flags & RQF_FROM_SCHED_TAGS ? data->hctx->sched_tags
									: data->hctx->tags,
				(unsigned int)tag);
	blk_mq_rq_time_init(rq);
	return rq;
}

static struct request *blk_mq_rq_cache_fill(struct request_queue *q, struct blk_plug *plug, u32 opf,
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
	plug->nr_ios = 1;
	rq = __blk_mq_alloc_requests(&data);
	if (unlikely(!rq))
		queue_exit(q);
	return rq;
}

static struct request *blk_mq_alloc_cached_request(struct request_queue *q, u32 opf, unsigned int flags)
{
	struct blk_plug *plug = current->block_plug;
	struct request *rq;

	if (!plug)
		return nullptr;
	if (!plug->cached_rq) {
		if (plug->nr_ios == 1)
			return nullptr;
		rq = blk_mq_rq_cache_fill(q, plug, opf, flags);
		if (!rq)
			return nullptr;
	} else {
		rq = plug->cached_rq;
		if (rq->q != q)
			return nullptr;
		// The context opf maps to: a set without a read map serves reads from the default one.
		if (blk_mq_map_queue(opf, rq->mq_ctx) != rq->mq_hctx)
			return nullptr;
		if (!!(opf & (BIO_PREFLUSH | BIO_FUA)) != !!(rq->cmd_flags & (BIO_PREFLUSH | BIO_FUA)))
			return nullptr;
		plug->cached_rq = rq->rq_next;
		blk_mq_rq_time_init(rq);
	}
	rq->cmd_flags = opf;
	INIT_LIST_HEAD(&rq->link);
	return rq;
}

struct request *blk_mq_alloc_request(struct request_queue *q, u32 opf, unsigned int flags)
{
	struct request *rq;

	rq = blk_mq_alloc_cached_request(q, opf, flags);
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
	blk_mq_rq_time_init(rq);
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
	memset((u8 *)rq + sizeof(rq->q), 0, sizeof(*rq) - sizeof(rq->q));
	rq->q = q;
	rq->sector = (sector_t)-1;
	rq->tag = -1;
	rq->sched_tag = -1;
	INIT_LIST_HEAD(&rq->link);
	RB_CLEAR_NODE(&rq->sort_node);
	rq->start_time_ns = ktime_get_ns();
	rq->part = nullptr;
}

void blk_mq_start_request(struct request *rq)
{
	struct request_queue *q = rq->q;

	if (test_bit(QUEUE_FLAG_STATS, &q->queue_flags)) {
		rq->io_start_time_ns = ktime_get_ns();
		rq->rq_flags |= RQF_STATS;
		rq->stats_sectors = (u16)(rq->data_len >> SECTOR_SHIFT);
	}
	WARN_ON_ONCE(READ_ONCE(rq->state) != RQ_STATE_IDLE);
	request_arm_timeout(rq);
	WRITE_ONCE(rq->state, RQ_STATE_IN_FLIGHT);
	if (rq->bio && (rq->bio->opf & BIO_POLLED))
		rq->bio->poll_cookie = rq->mq_hctx->queue_num;
}

// ---- Freeing ----

static void blk_mq_sched_restart(struct blk_mq_hw_ctx *hctx)
{
	if (!test_bit(HCTX_STATE_RESTART, &hctx->state))
		return;
	clear_bit(HCTX_STATE_RESTART, &hctx->state);
	// The clear is seen before the run looks at the dispatch list.
	barrier();
	blk_mq_run_hw_queue(hctx, true);
}

void __blk_mq_free_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	const int sched_tag = rq->sched_tag;

	rq->mq_hctx = nullptr;
	if (rq->rq_flags & RQF_SHARED_COUNTED)
		atomic_dec(blk_mq_active_counter(hctx));
	if (rq->tag != -1)
		blk_mq_put_tag(hctx->tags, ctx, (unsigned int)rq->tag);
	if (sched_tag != -1)
		blk_mq_put_tag(hctx->sched_tags, ctx, (unsigned int)sched_tag);
	blk_mq_sched_restart(hctx);
	queue_exit(q);
}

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
	if (is_flush_rq(rq)) {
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

	if (rq->tag == -1 || rq->sched_tag == -1)
		return;
	blk_mq_put_tag(hctx->tags, rq->mq_ctx, (unsigned int)rq->tag);
	rq->tag = -1;
	if (rq->rq_flags & RQF_SHARED_COUNTED) {
		rq->rq_flags &= ~RQF_SHARED_COUNTED;
		atomic_dec(blk_mq_active_counter(hctx));
	}
}

void __blk_mq_requeue_request(struct request *rq)
{
	blk_mq_put_driver_tag(rq);
	if (READ_ONCE(rq->state) != RQ_STATE_IDLE) {
		WRITE_ONCE(rq->state, RQ_STATE_IDLE);
		rq->rq_flags &= ~RQF_TIMED_OUT;
	}
}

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

void blk_mq_kick_requeue_list(struct request_queue *q) { kblockd_mod_delayed_work_on(-1, &q->requeue_work, 0); }

void blk_mq_delay_kick_requeue_list(struct request_queue *q, unsigned long msecs)
{
	kblockd_mod_delayed_work_on(-1, &q->requeue_work, msecs_to_jiffies((unsigned int)msecs));
}

static void blk_mq_requeue_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, requeue_work.work);
	LIST_HEAD(rq_list);
	LIST_HEAD(flush_list);
	unsigned long flags;

	spin_lock_irqsave(&q->requeue_lock, flags);
	list_splice_init(&q->requeue_list, &rq_list);
	list_splice_init(&q->flush_list, &flush_list);
	spin_unlock_irqrestore(&q->requeue_lock, flags);

	while (!list_empty(&rq_list)) {
		struct request *rq = list_first_entry(&rq_list, struct request, link);

		list_del_init(&rq->link);
		if (rq->rq_flags & RQF_PREPARED)
			blk_mq_request_bypass_insert(rq, false);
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

	while ((bio = rq->bio)) {
		rq->bio = bio->next;
		bio_put(bio);
	}
	rq->biotail = nullptr;
}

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

	if (!bio)
		return 0;
	if (!bio->cursor.size || bio_has_no_data_pages(bio))
		return bio->cursor.size;
	bv = &bio->vecs[bio->cursor.index];
	len = min(bv->bv_len - bio->cursor.done, bio->cursor.size);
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

u32 blk_mq_unique_tag(struct request *rq) { return (rq->mq_hctx->queue_num << 16) | ((u32)rq->tag & 0xffff); }

// ---- Dispatch runs ----
//
// The dispatch passes with budgets, restarts and schedulers come with the
// I/O path; until then a run hands the dispatch list and the software
// queues to queue_rq one request at a time, and a refused request waits
// on the dispatch list for the next run.

static bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx)
{
	return !list_empty_careful(&hctx->dispatch) || sbitmap_any_bit_set(&hctx->ctx_map);
}

static void blk_mq_flush_busy_ctxs(struct blk_mq_hw_ctx *hctx, struct list_head *list)
{
	for (unsigned int i = 0; i < hctx->nr_ctx; i++) {
		struct blk_mq_ctx *ctx = hctx->ctxs[i];
		unsigned long flags;

		spin_lock_irqsave(&ctx->lock, flags);
		list_splice_tail_init(&ctx->rq_lists[hctx->type], list);
		spin_unlock_irqrestore(&ctx->lock, flags);
		clear_bit(i & ((1u << hctx->ctx_map.shift) - 1),
			  &hctx->ctx_map.map[sbitmap_index(&hctx->ctx_map, i)].word);
	}
}

static void blk_mq_dispatch_simple(struct blk_mq_hw_ctx *hctx)
{
	LIST_HEAD(list);
	unsigned long flags;

	if (test_bit(HCTX_STATE_STOPPED, &hctx->state) || blk_queue_quiesced(hctx->queue))
		return;
	hctx->run++;
	spin_lock_irqsave(&hctx->dispatch_lock, flags);
	list_splice_init(&hctx->dispatch, &list);
	spin_unlock_irqrestore(&hctx->dispatch_lock, flags);
	blk_mq_flush_busy_ctxs(hctx, &list);
	while (!list_empty(&list)) {
		struct request *rq = list_first_entry(&list, struct request, link);
		struct blk_mq_queue_data bd;
		blk_status_t ret;

		list_del_init(&rq->link);
		bd.rq = rq;
		bd.last = list_empty(&list);
		if (!blk_mq_get_driver_tag(rq)) {
			list_add(&rq->link, &list);
			break;
		}
		ret = hctx->queue->mq_ops->queue_rq(hctx, &bd);
		if (ret == BLK_STATUS_OK)
			continue;
		if (ret == BLK_STATUS_RESOURCE || ret == BLK_STATUS_DEV_RESOURCE) {
			__blk_mq_requeue_request(rq);
			list_add(&rq->link, &list);
			break;
		}
		blk_mq_end_request(rq, ret);
	}
	if (!list_empty(&list)) {
		spin_lock_irqsave(&hctx->dispatch_lock, flags);
		list_splice_tail_init(&list, &hctx->dispatch);
		spin_unlock_irqrestore(&hctx->dispatch_lock, flags);
	}
}

// Inside the dispatch read section of the tag set.
static void blk_mq_dispatch_locked(struct blk_mq_hw_ctx *hctx)
{
	if (hctx->flags & TAG_SET_BLOCKING) {
		int idx = srcu_read_lock(hctx->queue->tag_set->srcu);

		blk_mq_dispatch_simple(hctx);
		srcu_read_unlock(hctx->queue->tag_set->srcu, idx);
	} else {
		rcu_read_lock();
		blk_mq_dispatch_simple(hctx);
		rcu_read_unlock();
	}
}

static void blk_mq_run_work_fn(struct work_struct *work)
{
	struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, run_work.work);

	blk_mq_dispatch_locked(hctx);
}

void blk_mq_delay_run_hw_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs)
{
	if (test_bit(HCTX_STATE_STOPPED, &hctx->state))
		return;
	kblockd_mod_delayed_work_on(-1, &hctx->run_work, msecs_to_jiffies((unsigned int)msecs));
}

void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
	if (!hctx)
		return;
	WARN_ON_ONCE(!async && in_interrupt());
	if (blk_queue_quiesced(hctx->queue) || !blk_mq_hctx_has_pending(hctx))
		return;
	if (async || !cpumask_test_cpu(raw_smp_processor_id(), &hctx->cpumask)) {
		blk_mq_delay_run_hw_queue(hctx, 0);
		return;
	}
	blk_mq_dispatch_locked(hctx);
}

void blk_mq_run_hw_queues(struct request_queue *q, bool async)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	queue_for_each_hw_ctx(q, hctx, i)
		if (!test_bit(HCTX_STATE_STOPPED, &hctx->state))
			blk_mq_run_hw_queue(hctx, async);
}

void blk_mq_request_bypass_insert(struct request *rq, bool at_head)
{
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	unsigned long flags;

	spin_lock_irqsave(&hctx->dispatch_lock, flags);
	if (at_head)
		list_add(&rq->link, &hctx->dispatch);
	else
		list_add_tail(&rq->link, &hctx->dispatch);
	spin_unlock_irqrestore(&hctx->dispatch_lock, flags);
}

void blk_mq_insert_request(struct request *rq, unsigned int flags)
{
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	unsigned long irqflags;

	spin_lock_irqsave(&ctx->lock, irqflags);
	if (flags & BLK_MQ_INSERT_AT_HEAD)
		list_add(&rq->link, &ctx->rq_lists[hctx->type]);
	else
		list_add_tail(&rq->link, &ctx->rq_lists[hctx->type]);
	spin_unlock_irqrestore(&ctx->lock, irqflags);
	set_bit(sbitmap_bit(&hctx->ctx_map, ctx->index_hw[hctx->type]),
		&hctx->ctx_map.map[sbitmap_index(&hctx->ctx_map, ctx->index_hw[hctx->type])].word);
}

// ---- Completion ----
//
// Partial completion and the error report come with the I/O path: until
// then a request's bios end whole with its status.

void blk_mq_end_request(struct request *rq, blk_status_t error)
{
	struct bio *bio;

	while ((bio = rq->bio)) {
		rq->bio = bio->next;
		bio->next = nullptr;
		if (!(rq->rq_flags & RQF_FLUSH_STEP)) {
			bio->status = error;
			bio_endio(bio);
		}
	}
	rq->biotail = nullptr;
	rq->data_len = 0;
	WRITE_ONCE(rq->state, RQ_STATE_COMPLETE);
	if (rq->end_io) {
		if (rq->end_io(rq, error) == RQ_END_IO_KEEP)
			return;
	}
	blk_mq_free_request(rq);
}

// Requests whose completion moved to the block soft interrupt.
static struct request *blk_cpu_done;

static void blk_done_softirq(struct softirq_action *h)
{
	struct request *rq, *next;
	unsigned long flags;

	(void)h;
	local_irq_save(flags);
	rq = blk_cpu_done;
	blk_cpu_done = nullptr;
	local_irq_restore(flags);
	for (; rq; rq = next) {
		next = rq->comp_next;
		rq->q->mq_ops->complete(rq);
	}
}

// ---- The per-context flush record ----

struct blk_flush_queue *flush_sequencer_alloc(int node, int cmd_size, gfp_t flags)
{
	struct blk_flush_queue *fq;

	fq = (struct blk_flush_queue *)kzalloc_node(sizeof(*fq), flags, node);
	if (!fq)
		return nullptr;
	fq->flush_rq = (struct request *)kzalloc_node(round_up(sizeof(struct request) + (size_t)cmd_size, 32u),
						      flags, node);
	if (!fq->flush_rq) {
		kfree(fq);
		return nullptr;
	}
	return fq;
}

void flush_sequencer_free(struct blk_flush_queue *fq)
{
	if (!fq)
		return;
	kfree(fq->flush_rq);
	kfree(fq);
}

// ---- The "mq" objects ----
//
// Their directories come with the queue's sysfs; the objects already own
// the records they stand for.

static void blk_mq_ctxs_release(struct kobject *kobj)
{
	struct blk_mq_ctxs *ctxs = container_of(kobj, struct blk_mq_ctxs, kobj);

	free_percpu(ctxs->queue_ctx);
	kfree(ctxs);
}

static void blk_mq_ctx_release(struct kobject *kobj)
{
	struct blk_mq_ctx *ctx = container_of(kobj, struct blk_mq_ctx, kobj);

	kobject_put(&ctx->ctxs->kobj);
}

static void blk_mq_hw_ctx_release(struct kobject *kobj)
{
	struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);

	flush_sequencer_free(hctx->fq);
	sbitmap_free(&hctx->ctx_map);
	kfree(hctx->ctxs);
	kfree(hctx);
}

static const struct kobj_type blk_mq_ktype = { .release = blk_mq_ctxs_release };
static const struct kobj_type blk_mq_ctx_ktype = { .release = blk_mq_ctx_release };
static const struct kobj_type blk_mq_hw_ktype = { .release = blk_mq_hw_ctx_release };

void blk_mq_sysfs_init(struct request_queue *q)
{
	unsigned int cpu;

	kobject_init(q->mq_kobj, &blk_mq_ktype);
	for_each_possible_cpu(cpu) {
		struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, cpu);

		kobject_get(q->mq_kobj);
		kobject_init(&ctx->kobj, &blk_mq_ctx_ktype);
	}
}

void blk_mq_hctx_kobj_init(struct blk_mq_hw_ctx *hctx) { kobject_init(&hctx->kobj, &blk_mq_hw_ktype); }

// ---- Hardware contexts ----

static DEFINE_MUTEX(blk_mq_cpuhp_lock);

static int blk_mq_dispatch_wake(struct wait_queue_entry *wait, unsigned int mode, int flags, void *key)
{
	struct blk_mq_hw_ctx *hctx = container_of(wait, struct blk_mq_hw_ctx, tag_wait);

	(void)mode, (void)flags, (void)key;
	spin_lock(&hctx->tag_wait_lock);
	if (!list_empty(&wait->link))
		list_del_init(&wait->link);
	spin_unlock(&hctx->tag_wait_lock);
	blk_mq_run_hw_queue(hctx, true);
	return 1;
}

static bool hctx_cpuhp_registered(const struct hlist_node *node) { return !hlist_unhashed(node); }

static void blk_mq_remove_cpuhp(struct blk_mq_hw_ctx *hctx)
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

static void __blk_mq_add_cpuhp(struct blk_mq_hw_ctx *hctx)
{
	lockdep_assert_held(&blk_mq_cpuhp_lock);
	if (!(hctx->flags & TAG_SET_STACKING) && !hctx_cpuhp_registered(&hctx->cpuhp_online))
		cpuhp_state_add_instance_nocalls(CPUHP_AP_BLK_MQ_ONLINE, &hctx->cpuhp_online);
	if (!hctx_cpuhp_registered(&hctx->cpuhp_dead))
		cpuhp_state_add_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
}

static void blk_mq_hctx_alloc_fail(struct blk_mq_hw_ctx *hctx)
{
	kobject_put(&hctx->kobj);
}

static struct blk_mq_hw_ctx *blk_mq_alloc_hctx(struct request_queue *q, struct blk_mq_tag_set *set, int node)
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
	INIT_DELAYED_WORK(&hctx->run_work, blk_mq_run_work_fn);
	spin_lock_init(&hctx->dispatch_lock);
	INIT_LIST_HEAD(&hctx->dispatch);
	hctx->queue = q;
	hctx->flags = set->flags & ~TAG_SET_SHARED;
	INIT_LIST_HEAD(&hctx->hctx_list);
	INIT_HLIST_NODE(&hctx->cpuhp_online);
	INIT_HLIST_NODE(&hctx->cpuhp_dead);
	blk_mq_hctx_kobj_init(hctx);
	hctx->ctxs = (struct blk_mq_ctx **)kcalloc(nr_cpu_ids, sizeof(void *), gfp);
	if (!hctx->ctxs)
		goto fail;
	if (sbitmap_init_node(&hctx->ctx_map, nr_cpu_ids, 3, gfp, node, false, false))
		goto fail;
	hctx->nr_ctx = 0;
	spin_lock_init(&hctx->tag_wait_lock);
	init_waitqueue_func_entry(&hctx->tag_wait, blk_mq_dispatch_wake);
	hctx->fq = flush_sequencer_alloc(node, (int)set->cmd_size, gfp);
	if (!hctx->fq)
		goto fail;
	return hctx;

fail:
	blk_mq_hctx_alloc_fail(hctx);
	return nullptr;
}

static int blk_mq_init_hctx(struct request_queue *q, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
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

exit_flush_rq:
	if (set->ops->exit_request)
		set->ops->exit_request(set, hctx->fq->flush_rq, hctx_idx);
exit_hctx:
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, hctx_idx);
	return -1;
}

static struct blk_mq_hw_ctx *blk_mq_alloc_and_init_hctx(struct blk_mq_tag_set *set, struct request_queue *q,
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
		hctx = blk_mq_alloc_hctx(q, set, node);
	if (!hctx)
		return nullptr;
	if (blk_mq_init_hctx(q, set, hctx, (unsigned int)hctx_idx)) {
		kobject_put(&hctx->kobj);
		return nullptr;
	}
	return hctx;
}

// Drops the flush request from the driver tags' holder table.
static void blk_mq_clear_flush_rq_mapping(struct blk_mq_tags *tags, unsigned int queue_depth,
					  struct request *flush_rq)
{
	unsigned long flags;

	if (!tags)
		return;
	WARN_ON_ONCE(atomic_read(&flush_rq->ref) != 0);
	for (unsigned int i = 0; i < queue_depth; i++)
		cmpxchg(&tags->rqs[i], flush_rq, (struct request *)nullptr);
	spin_lock_irqsave(&tags->lock, flags);
	spin_unlock_irqrestore(&tags->lock, flags);
}

static void blk_mq_exit_hctx(struct request_queue *q, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
			     unsigned int hctx_idx)
{
	struct request *flush_rq = hctx->fq->flush_rq;
	unsigned long flags;

	if (blk_mq_hw_queue_mapped(hctx))
		blk_mq_tag_idle(hctx);
	if (test_bit(QUEUE_FLAG_INIT_DONE, &q->queue_flags))
		blk_mq_clear_flush_rq_mapping(set->tags[hctx_idx], set->queue_depth, flush_rq);
	if (set->ops->exit_request)
		set->ops->exit_request(set, flush_rq, hctx_idx);
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, hctx_idx);
	xa_erase(&q->hctx_table, hctx_idx);
	spin_lock_irqsave(&q->requeue_lock, flags);
	list_add(&hctx->hctx_list, &q->unused_hctx_list);
	spin_unlock_irqrestore(&q->requeue_lock, flags);
}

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
			blk_mq_exit_hctx(q, set, old_hctx, i);
		}
		if (blk_mq_alloc_and_init_hctx(set, q, (int)i, node))
			continue;
		if (!old_hctx)
			break;
		pr_warn("Allocate new hctx on node %d fails, fallback to previous one on node %d\n", node, old_node);
		hctx = blk_mq_alloc_and_init_hctx(set, q, (int)i, old_node);
		WARN_ON_ONCE(!hctx);
	}
	// A failure for a new index keeps the previous count.
	count = i == set->nr_hw_queues ? set->nr_hw_queues : q->nr_hw_queues;
	for (j = count; j < q->nr_hw_queues; j++) {
		hctx = blk_mq_hctx_at(q, j);
		if (hctx)
			blk_mq_exit_hctx(q, set, hctx, j);
	}
	// Contexts of a failed new index beyond the old count go too.
	for (j = count; j < set->nr_hw_queues; j++) {
		hctx = blk_mq_hctx_at(q, j);
		if (hctx)
			blk_mq_exit_hctx(q, set, hctx, j);
	}
	q->nr_hw_queues = count;
	mutex_unlock(&q->sysfs_lock);

	mutex_lock(&blk_mq_cpuhp_lock);
	spin_lock_irqsave(&q->requeue_lock, flags);
	list_splice_init(&q->unused_hctx_list, &spare);
	spin_unlock_irqrestore(&q->requeue_lock, flags);
	list_for_each_entry(hctx, &spare, hctx_list)
		blk_mq_remove_cpuhp(hctx);
	spin_lock_irqsave(&q->requeue_lock, flags);
	list_splice(&spare, &q->unused_hctx_list);
	spin_unlock_irqrestore(&q->requeue_lock, flags);
	queue_for_each_hw_ctx(q, hctx, i)
		__blk_mq_add_cpuhp(hctx);
	mutex_unlock(&blk_mq_cpuhp_lock);
}

static unsigned int first_online_cpu_of(const struct cpumask *mask)
{
	unsigned long both = mask->bits[0] & cpu_online_mask->bits[0];

	return both ? (unsigned int)__builtin_ctzl(both) : nr_cpu_ids;
}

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
			ctx->index_hw[j] = hctx->nr_ctx;
			hctx->ctxs[hctx->nr_ctx++] = ctx;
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

static void blk_mq_update_tag_set_shared(struct blk_mq_tag_set *set, bool shared)
{
	struct request_queue *q;

	lockdep_assert_held(&set->tag_list_lock);
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		blk_mq_freeze_queue(q);
		queue_set_hctx_shared(q, shared);
		blk_mq_unfreeze_queue(q);
	}
}

static void blk_mq_add_queue_tag_set(struct blk_mq_tag_set *set, struct request_queue *q)
{
	mutex_lock(&set->tag_list_lock);
	if (!list_empty(&set->tag_list) && !(set->flags & TAG_SET_SHARED)) {
		set->flags |= TAG_SET_SHARED;
		blk_mq_update_tag_set_shared(set, true);
	}
	if (set->flags & TAG_SET_SHARED)
		queue_set_hctx_shared(q, true);
	list_add_tail(&q->tag_set_list, &set->tag_list);
	mutex_unlock(&set->tag_list_lock);
}

static void blk_mq_del_queue_tag_set(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;

	mutex_lock(&set->tag_list_lock);
	list_del(&q->tag_set_list);
	if (list_is_singular(&set->tag_list)) {
		set->flags &= ~TAG_SET_SHARED;
		blk_mq_update_tag_set_shared(set, false);
	}
	mutex_unlock(&set->tag_list_lock);
	INIT_LIST_HEAD(&q->tag_set_list);
}

// ---- Queues ----

static void blk_mq_update_poll_flag(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;

	if (set->nr_maps > BLK_MQ_TYPE_POLL && set->map[BLK_MQ_TYPE_POLL].nr_queues)
		blk_queue_flag_set(QUEUE_FLAG_POLL, q);
	else
		blk_queue_flag_clear(QUEUE_FLAG_POLL, q);
}

static int blk_mq_alloc_ctxs(struct request_queue *q)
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
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		per_cpu_ptr(ctxs->queue_ctx, cpu)->ctxs = ctxs;
	q->mq_kobj = &ctxs->kobj;
	q->queue_ctx = ctxs->queue_ctx;
	blk_mq_sysfs_init(q);
	return 0;
}

int blk_mq_init_allocated_queue(struct blk_mq_tag_set *set, struct request_queue *q)
{
	unsigned int cpu;

	q->mq_ops = set->ops;
	if (blk_mq_alloc_ctxs(q)) {
		q->mq_ops = nullptr;
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&q->unused_hctx_list);
	xa_init(&q->hctx_table);
	q->tag_set = set;
	blk_mq_realloc_hw_ctxs(set, q);
	if (!q->nr_hw_queues) {
		blk_mq_release(q);
		q->mq_ops = nullptr;
		return -ENOMEM;
	}
	q->rq_timeout = set->timeout ? set->timeout : 30 * HZ;
	blk_queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
	blk_queue_flag_set(QUEUE_FLAG_IO_STAT, q);
	blk_queue_flag_set(QUEUE_FLAG_NOWAIT, q);
	blk_mq_update_poll_flag(q);
	INIT_DELAYED_WORK(&q->requeue_work, blk_mq_requeue_work);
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
	blk_mq_add_queue_tag_set(set, q);
	blk_mq_map_swqueue(q);
	return 0;
}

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
	if (!blk_get_queue(q))
		return nullptr;
	disk = alloc_disk_around_queue(q, NUMA_NO_NODE);
	if (!disk)
		blk_put_queue(q);
	return disk;
}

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
	if (q->queue_ctx) {
		unsigned int cpu;

		for_each_possible_cpu(cpu)
			kobject_put(&per_cpu_ptr(q->queue_ctx, cpu)->kobj);
		q->queue_ctx = nullptr;
	}
	if (q->mq_kobj) {
		kobject_put(q->mq_kobj);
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
		blk_mq_remove_cpuhp(hctx);
		mutex_unlock(&blk_mq_cpuhp_lock);
		blk_mq_exit_hctx(q, set, hctx, i);
	}
	blk_mq_del_queue_tag_set(q);
}

void blk_mq_cancel_work_sync(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	cancel_delayed_work_sync(&q->requeue_work);
	queue_for_each_hw_ctx(q, hctx, i)
		cancel_delayed_work_sync(&hctx->run_work);
}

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

void blk_mq_update_nr_hw_queues(struct blk_mq_tag_set *set, int nr_hw_queues)
{
	struct request_queue *q;
	unsigned int prev_nr = set->nr_hw_queues, nr;

	mutex_lock(&set->tag_list_lock);
	if (set->nr_maps == 1 && nr_hw_queues > (int)nr_cpu_ids)
		nr_hw_queues = (int)nr_cpu_ids;
	if (nr_hw_queues < 1 || (set->nr_maps == 1 && (unsigned int)nr_hw_queues == prev_nr))
		goto out;
	nr = (unsigned int)nr_hw_queues;

	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_freeze_queue(q);
	// No scheduler can be attached yet, so none is taken off and put back.
	if (nr > prev_nr) {
		struct blk_mq_tags **tags =
			(struct blk_mq_tags **)kcalloc(nr, sizeof(*tags), GFP_KERNEL);
		unsigned int i;

		if (!tags)
			goto unfreeze;
		memcpy(tags, set->tags, prev_nr * sizeof(*tags));
		kfree(set->tags);
		set->tags = tags;
		for (i = prev_nr; i < nr; i++)
			if (!__blk_mq_alloc_map_and_rqs(set, (int)i))
				break;
		if (i < nr) {
			while (i-- > prev_nr)
				__blk_mq_free_map_and_rqs(set, (int)i);
			goto unfreeze;
		}
	}
	set->nr_hw_queues = nr;
fallback:
	blk_mq_update_queue_map(set);
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		blk_mq_realloc_hw_ctxs(set, q);
		if (q->nr_hw_queues != set->nr_hw_queues) {
			pr_warn("Increasing nr_hw_queues to %d fails, fallback to %d\n", nr_hw_queues, prev_nr);
			for (unsigned int i = prev_nr; i < set->nr_hw_queues; i++)
				__blk_mq_free_map_and_rqs(set, (int)i);
			set->nr_hw_queues = prev_nr;
			goto fallback;
		}
		blk_mq_map_swqueue(q);
		blk_mq_update_poll_flag(q);
	}
unfreeze:
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_unfreeze_queue(q);
	for (unsigned int i = set->nr_hw_queues; i < prev_nr; i++)
		__blk_mq_free_map_and_rqs(set, (int)i);
out:
	mutex_unlock(&set->tag_list_lock);
}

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

int blk_mq_hctx_notify_online(unsigned int cpu, struct hlist_node *node)
{
	struct blk_mq_hw_ctx *hctx = hlist_entry(node, struct blk_mq_hw_ctx, cpuhp_online);

	if (cpumask_test_cpu(cpu, &hctx->cpumask))
		clear_bit(HCTX_STATE_INACTIVE, &hctx->state);
	return 0;
}

static bool rq_of_hctx(struct request *rq, void *data)
{
	bool *found = (bool *)((void **)data)[1];

	if (rq->mq_hctx == (struct blk_mq_hw_ctx *)((void **)data)[0]) {
		*found = true;
		return false;
	}
	return true;
}

static bool blk_mq_hctx_has_requests(struct blk_mq_hw_ctx *hctx)
{
	struct blk_mq_tags *tags = hctx->sched_tags ? hctx->sched_tags : hctx->tags;
	bool found = false;
	void *data[2] = { hctx, &found };

	blk_mq_all_tag_iter(tags, rq_of_hctx, data);
	return found;
}

int blk_mq_hctx_notify_offline(unsigned int cpu, struct hlist_node *node)
{
	struct blk_mq_hw_ctx *hctx = hlist_entry(node, struct blk_mq_hw_ctx, cpuhp_online);
	unsigned long others;

	if (!cpumask_test_cpu(cpu, &hctx->cpumask))
		return 0;
	others = hctx->cpumask.bits[0] & cpu_online_mask->bits[0] & ~(1UL << cpu);
	if (others)
		return 0;
	set_bit(HCTX_STATE_INACTIVE, &hctx->state);
	// Pairs with the tag allocator's check after it took a bit.
	smp_mb();
	if (percpu_ref_tryget_live(&hctx->queue->q_usage_counter)) {
		while (blk_mq_hctx_has_requests(hctx))
			msleep(HOTPLUG_DRAIN_MSECS);
		percpu_ref_put(&hctx->queue->q_usage_counter);
	}
	return 0;
}

int blk_mq_hctx_notify_dead(unsigned int cpu, struct hlist_node *node)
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
		clear_bit(sbitmap_bit(&hctx->ctx_map, ctx->index_hw[hctx->type]),
			  &hctx->ctx_map.map[sbitmap_index(&hctx->ctx_map, ctx->index_hw[hctx->type])].word);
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

static int blk_softirq_cpu_dead(unsigned int cpu)
{
	(void)cpu;
	blk_done_softirq(nullptr);
	return 0;
}

int blk_mq_init(void)
{
	blk_cpu_done = nullptr;
	softirq_set_handler(BLOCK_SOFTIRQ, blk_done_softirq);
	cpuhp_setup_state_nocalls(CPUHP_BLOCK_SOFTIRQ_DEAD, "block/softirq:dead", nullptr, blk_softirq_cpu_dead);
	cpuhp_setup_state_multi(CPUHP_BLK_MQ_DEAD, "block/mq:dead", nullptr, blk_mq_hctx_notify_dead);
	cpuhp_setup_state_multi(CPUHP_AP_BLK_MQ_ONLINE, "block/mq:online", blk_mq_hctx_notify_online,
				blk_mq_hctx_notify_offline);
	return 0;
}
// After the I/O-context cache, before the disk core.
subsys_initcall_at(blk_mq_init, 002);

// ---- The bio front door ----
//
// Bios become requests with the I/O path; until then a multi-queue bio
// fails as unsupported and a plug gathers no requests.

void blk_mq_submit_bio(struct bio *bio)
{
	bio->status = BLK_STATUS_NOTSUPP;
	bio_endio(bio);
}

void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
	(void)from_schedule;
	plug->mq_list = nullptr;
	plug->rq_count = 0;
	plug->multiple_queues = false;
	plug->has_elevator = false;
}

int blk_mq_poll(struct request_queue *q, struct bio *bio, struct io_comp_batch *iob, unsigned int flags)
{
	(void)q, (void)bio, (void)iob, (void)flags;
	return 0;
}

// Requests are counted in flight once the I/O path starts them.
unsigned int blk_mq_in_flight(struct request_queue *q, struct block_device *part)
{
	(void)q;
	(void)part;
	return 0;
}

void blk_mq_in_flight_rw(struct request_queue *q, struct block_device *part, unsigned int inflight[2])
{
	(void)q;
	(void)part;
	inflight[0] = inflight[1] = 0;
}
