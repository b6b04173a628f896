// Request latency statistics: a counted switch for time stamping and the
// samples that completion adds to each collecting callback.
#include <zelvo/blk-stat.h>
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/percpu.h>
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>

// Turns a request's start time and now into a duration and adds it to each callback on the queue's
// list whose timer is pending. The list is walked under RCU, so taking a sample needs no stats
// lock; bucket_fn picks the per-CPU slot, or skips the request with a negative number.
// QUEUE_FLAG_STATS follows the accounting counter, which is changed under the stats lock, but is
// left alone there while callbacks are listed.
void blk_stat_add(struct request *rq, u64 now)
{
	struct request_queue *q = rq->q;
	struct blk_stat_callback *cb;
	u64 value = now >= rq->io_start_time_ns ? now - rq->io_start_time_ns : 0;

	rcu_read_lock();
	list_for_each_entry_rcu(cb, &q->stats->callbacks, list) {
		if (!timer_pending(&cb->timer))
			continue;
		int bucket = cb->bucket_fn(rq);
		if (bucket < 0)
			continue;
		struct blk_rq_stat *stat = &this_cpu_ptr(cb->cpu_stat)[bucket];
		stat->min = min(stat->min, value);
		stat->max = max(stat->max, value);
		stat->batch += value;
		stat->nr_samples++;
	}
	rcu_read_unlock();
}

void blk_stat_enable_accounting(struct request_queue *q)
{
	unsigned long flags;

	spin_lock_irqsave(&q->stats->lock, flags);
	// The old count is tested: 0 becoming 1 may set the flag, while a second user just raises the
	// count. Disabling tests the new count, so the last user out may clear it.
	if (!q->stats->accounting++ && list_empty(&q->stats->callbacks))
		blk_queue_flag_set(QUEUE_FLAG_STATS, q);
	spin_unlock_irqrestore(&q->stats->lock, flags);
}

void blk_stat_disable_accounting(struct request_queue *q)
{
	unsigned long flags;

	spin_lock_irqsave(&q->stats->lock, flags);
	if (!--q->stats->accounting && list_empty(&q->stats->callbacks))
		blk_queue_flag_clear(QUEUE_FLAG_STATS, q);
	spin_unlock_irqrestore(&q->stats->lock, flags);
}

struct blk_queue_stats *blk_alloc_queue_stats(void)
{
	struct blk_queue_stats *stats = (struct blk_queue_stats *)kmalloc(sizeof(*stats), GFP_KERNEL);

	if (!stats)
		return nullptr;
	INIT_LIST_HEAD(&stats->callbacks);
	spin_lock_init(&stats->lock);
	stats->accounting = 0;
	return stats;
}

void blk_free_queue_stats(struct blk_queue_stats *stats)
{
	if (!stats)
		return;
	WARN_ON(!list_empty(&stats->callbacks));
	kfree(stats);
}
