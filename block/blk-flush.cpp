// Flush and FUA sequencing: a write that asks for a cache flush before its
// data, or for its data to be on stable media at completion, runs through
// the steps the device needs (flush, data, flush) as one request. All the
// requests of a hardware context that wait for a flush share its one flush
// request, so writes arriving during a running flush wait for the next one
// and a post-flush and the next pre-flush may be one device flush.
#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/bug.h>
#include <zelvo/elevator.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/percpu.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/timekeeping.h>

// Steps of a sequence (request::flush.seq).
enum {
	FLUSH_STEP_PREFLUSH = 1 << 0,
	FLUSH_STEP_DATA = 1 << 1,
	FLUSH_STEP_POSTFLUSH = 1 << 2,
	FLUSH_STEP_DONE = 1 << 3,
	FLUSH_STEP_ACTIONS = FLUSH_STEP_PREFLUSH | FLUSH_STEP_DATA | FLUSH_STEP_POSTFLUSH,
};

// A pending flush waits no longer than this for data steps to finish.
#define FLUSH_PENDING_TIMEOUT (5 * HZ)

static enum rq_end_io_ret flush_end_io(struct request *flush_rq, blk_status_t error);
static enum rq_end_io_ret flush_data_end_io(struct request *rq, blk_status_t error);
static void flush_complete_seq(struct request *rq, struct flush_sequencer *fq, unsigned int seq,
			       blk_status_t error);

static struct flush_sequencer *rq_flush_sequencer(struct request *rq) { return rq->mq_hctx->fq; }

// The steps the device needs for rq, from the queue's flags as they are now.
static unsigned int flush_policy(unsigned long queue_flags, u32 opf, unsigned int sectors)
{
	unsigned int policy = 0;

	if (sectors)
		policy |= FLUSH_STEP_DATA;
	if (queue_flags & (1UL << QUEUE_FLAG_WC)) {
		if (opf & BIO_PREFLUSH)
			policy |= FLUSH_STEP_PREFLUSH;
		if ((opf & BIO_FUA) && !(queue_flags & (1UL << QUEUE_FLAG_FUA)))
			policy |= FLUSH_STEP_POSTFLUSH;
	}
	return policy;
}

// The next step not yet done.
static unsigned int flush_cur_step(const struct request *rq) { return 1u << __builtin_ctz(~rq->flush.seq); }

static void flush_restore_request(struct request *rq)
{
	// The data step advanced the bio; ending it needs it back.
	rq->bio = rq->biotail;
	rq->rq_flags &= ~RQF_FLUSH_STEP;
	rq->end_io = rq->flush.saved_end_io;
}

static void flush_prepare(struct request *rq)
{
	rq->flush.seq = 0;
	rq->rq_flags |= RQF_FLUSH_STEP;
	rq->flush.saved_end_io = rq->end_io;
	rq->end_io = flush_data_end_io;
}

static void flush_queue_add(struct request_queue *q, struct request *rq, bool at_head, struct list_head *list)
{
	spin_lock(&q->requeue_lock);
	if (at_head)
		list_move(&rq->link, list);
	else
		list_move_tail(&rq->link, list);
	spin_unlock(&q->requeue_lock);
}

// Issues the shared flush for the pending list when one is due (fq->lock held).
static void flush_kick(struct request_queue *q, struct flush_sequencer *fq, u32 opf)
{
	struct list_head *pending = &fq->lists[fq->pending_idx];
	struct request *first_rq, *flush_rq = fq->flush_rq;

	if (fq->pending_idx != fq->running_idx || list_empty(pending))
		return;
	// Data steps in flight may soon add their post-flushes: wait for them, but not for ever.
	if (fq->data_in_flight && time_before(jiffies, fq->pending_since + FLUSH_PENDING_TIMEOUT))
		return;
	fq->pending_idx ^= 1;

	blk_rq_init(q, flush_rq);
	first_rq = list_first_entry(pending, struct request, link);
	flush_rq->mq_ctx = first_rq->mq_ctx;
	flush_rq->mq_hctx = first_rq->mq_hctx;
	// The waiting request cannot be dispatched before the flush ends: its tag serves the flush.
	if (q->elevator) {
		flush_rq->sched_tag = first_rq->sched_tag;
	} else {
		flush_rq->tag = first_rq->tag;
		flush_rq->rq_flags |= RQF_SHARED_COUNTED;
	}
	flush_rq->cmd_flags = BIO_OP_FLUSH | BIO_PREFLUSH | (opf & (BIO_DRV | BIO_FAILFAST_MASK));
	flush_rq->rq_flags |= RQF_FLUSH_STEP;
	flush_rq->end_io = flush_end_io;
	atomic_set(&flush_rq->ref, 1);
	flush_queue_add(q, flush_rq, false, &q->flush_list);
	blk_mq_kick_requeue_list(q);
}

static void flush_complete_seq(struct request *rq, struct flush_sequencer *fq, unsigned int seq,
			       blk_status_t error)
{
	struct request_queue *q = rq->q;
	struct list_head *pending = &fq->lists[fq->pending_idx];
	u32 opf = rq->cmd_flags;

	BUG_ON(rq->flush.seq & seq);
	rq->flush.seq |= seq;
	seq = error ? (unsigned int)FLUSH_STEP_DONE : flush_cur_step(rq);

	switch (seq) {
	case FLUSH_STEP_PREFLUSH:
	case FLUSH_STEP_POSTFLUSH:
		if (list_empty(pending))
			fq->pending_since = jiffies;
		list_move_tail(&rq->link, pending);
		break;
	case FLUSH_STEP_DATA:
		fq->data_in_flight++;
		flush_queue_add(q, rq, true, &q->requeue_list);
		blk_mq_kick_requeue_list(q);
		break;
	case FLUSH_STEP_DONE:
		list_del_init(&rq->link);
		flush_restore_request(rq);
		blk_mq_end_request(rq, error);
		break;
	default:
		BUG();
	}
	flush_kick(q, fq, opf);
}

static void flush_account(struct request *flush_rq)
{
	struct gendisk *disk = flush_rq->q->disk;
	struct bdev_io_stats *stats;

	if (!disk || !disk->disk_bdev || !disk->disk_bdev->stats)
		return;
	stats = this_cpu_ptr(disk->disk_bdev->stats);
	stats->ios[STAT_FLUSH]++;
	stats->nsecs[STAT_FLUSH] += ktime_get_ns() - flush_rq->start_time_ns;
}

static enum rq_end_io_ret flush_end_io(struct request *flush_rq, blk_status_t error)
{
	struct request_queue *q = flush_rq->q;
	struct flush_sequencer *fq = rq_flush_sequencer(flush_rq);
	struct list_head *running;
	struct request *rq, *n;
	unsigned long flags;
	int old;

	spin_lock_irqsave(&fq->lock, flags);
	old = atomic_fetch_sub(1, &flush_rq->ref);
	WARN_ON_ONCE(old <= 0 || old >= INT_MAX - 1);
	if (old != 1) {
		// Reached twice (time-out and completion): the second finishes with the first's status.
		fq->saved_status = error;
		spin_unlock_irqrestore(&fq->lock, flags);
		return RQ_END_IO_KEEP;
	}
	flush_account(flush_rq);
	WRITE_ONCE(flush_rq->state, RQ_STATE_IDLE);
	if (fq->saved_status != BLK_STATUS_OK) {
		error = fq->saved_status;
		fq->saved_status = BLK_STATUS_OK;
	}
	if (q->elevator) {
		if (flush_rq->tag != -1 && flush_rq->sched_tag != -1)
			blk_mq_put_driver_tag(flush_rq);
		flush_rq->sched_tag = -1;
	} else {
		flush_rq->tag = -1;
	}

	running = &fq->lists[fq->running_idx];
	BUG_ON(fq->pending_idx == fq->running_idx);
	fq->running_idx ^= 1;
	list_for_each_entry_safe(rq, n, running, link) {
		unsigned int seq = flush_cur_step(rq);

		BUG_ON(seq != FLUSH_STEP_PREFLUSH && seq != FLUSH_STEP_POSTFLUSH);
		list_del_init(&rq->link);
		flush_complete_seq(rq, fq, seq, error);
	}
	spin_unlock_irqrestore(&fq->lock, flags);
	return RQ_END_IO_KEEP;
}

bool is_flush_request(struct request *rq) { return rq->end_io == flush_end_io; }

static enum rq_end_io_ret flush_data_end_io(struct request *rq, blk_status_t error)
{
	struct request_queue *q = rq->q;
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	struct flush_sequencer *fq = rq_flush_sequencer(rq);
	unsigned long flags;

	if (q->elevator) {
		WARN_ON(rq->tag < 0);
		blk_mq_put_driver_tag(rq);
	}
	spin_lock_irqsave(&fq->lock, flags);
	fq->data_in_flight--;
	INIT_LIST_HEAD(&rq->link);
	flush_complete_seq(rq, fq, FLUSH_STEP_DATA, error);
	spin_unlock_irqrestore(&fq->lock, flags);
	if (test_bit(HCTX_STATE_RESTART, &hctx->state))
		__blk_mq_sched_restart(hctx);
	return RQ_END_IO_KEEP;
}

bool flush_insert_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	unsigned long queue_flags = READ_ONCE(q->queue_flags);
	struct flush_sequencer *fq = rq_flush_sequencer(rq);
	unsigned int policy = flush_policy(queue_flags, rq->cmd_flags, blk_rq_sectors(rq));
	unsigned long flags;

	WARN_ON_ONCE(rq->bio != rq->biotail);
	rq->cmd_flags &= ~BIO_PREFLUSH;
	if (!(queue_flags & (1UL << QUEUE_FLAG_FUA)))
		rq->cmd_flags &= ~BIO_FUA;
	// Still counted as a synchronous write.
	rq->cmd_flags |= BIO_SYNC;

	switch (policy) {
	case 0:
		blk_mq_end_request(rq, BLK_STATUS_OK);
		return true;
	case FLUSH_STEP_DATA:
		return false;
	case FLUSH_STEP_DATA | FLUSH_STEP_POSTFLUSH:
		// The data goes out as a normal write; its completion drives the post-flush.
		flush_prepare(rq);
		rq->flush.seq |= FLUSH_STEP_PREFLUSH;
		spin_lock_irqsave(&fq->lock, flags);
		fq->data_in_flight++;
		spin_unlock_irqrestore(&fq->lock, flags);
		return false;
	default:
		flush_prepare(rq);
		spin_lock_irqsave(&fq->lock, flags);
		flush_complete_seq(rq, fq, FLUSH_STEP_ACTIONS & ~policy, BLK_STATUS_OK);
		spin_unlock_irqrestore(&fq->lock, flags);
		return true;
	}
}

int blkdev_issue_flush(struct block_device *bdev)
{
	struct bio bio;
	int ret;

	bio_init(&bio, bdev, nullptr, 0, BIO_OP_WRITE | BIO_PREFLUSH);
	ret = submit_bio_wait(&bio);
	bio_uninit(&bio);
	return ret;
}

struct flush_sequencer *flush_sequencer_alloc(int node, int cmd_size, gfp_t flags)
{
	struct flush_sequencer *fq;

	fq = (struct flush_sequencer *)kzalloc_node(sizeof(*fq), flags, node);
	if (!fq)
		return nullptr;
	spin_lock_init(&fq->lock);
	fq->flush_rq = (struct request *)kzalloc_node(round_up(sizeof(struct request) + (size_t)cmd_size, 32u),
						      flags, node);
	if (!fq->flush_rq) {
		kfree(fq);
		return nullptr;
	}
	INIT_LIST_HEAD(&fq->lists[0]);
	INIT_LIST_HEAD(&fq->lists[1]);
	return fq;
}

void flush_sequencer_free(struct flush_sequencer *fq)
{
	if (!fq)
		return;
	kfree(fq->flush_rq);
	kfree(fq);
}
