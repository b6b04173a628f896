// The multi-queue request layer, as far as the bio front door needs it:
// no queue hands out requests yet, so a bio for a multi-queue queue fails
// as unsupported and a plug gathers nothing. Freezing kills the queue's
// usage counter so that new entrants wait, and the last unfreeze revives it.
#include <zelvo/blk-mq.h>
#include <zelvo/bio.h>
#include <zelvo/bug.h>
#include <zelvo/mutex.h>
#include <zelvo/wait.h>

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

void blk_mq_free_plug_rqs(struct blk_plug *plug)
{
	struct request *rq;

	while ((rq = plug->cached_rq)) {
		plug->cached_rq = rq->rq_next;
		queue_exit(rq->q);
	}
}

void blk_mq_wake_waiters(struct request_queue *q) { (void)q; }

int blk_mq_poll(struct request_queue *q, struct bio *bio, struct io_comp_batch *iob, unsigned int flags)
{
	(void)q, (void)bio, (void)iob, (void)flags;
	return 0;
}

void blk_freeze_queue_start(struct request_queue *q)
{
	mutex_lock(&q->mq_freeze_lock);
	if (++q->mq_freeze_depth == 1)
		percpu_ref_kill(&q->q_usage_counter);
	mutex_unlock(&q->mq_freeze_lock);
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

void blk_mq_freeze_queue_wait(struct request_queue *q)
{
	wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter));
}

// No request is ever dispatched, so there is nothing to hold back or cancel.
void blk_mq_quiesce_queue(struct request_queue *q) { (void)q; }
void blk_mq_unquiesce_queue(struct request_queue *q) { (void)q; }
void blk_mq_cancel_work_sync(struct request_queue *q) { (void)q; }
void blk_mq_exit_queue(struct request_queue *q) { (void)q; }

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
