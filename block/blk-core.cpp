// The front door of the block layer. A bio is checked against its device
// and queue, then handed to its disk's driver or to the multi-queue path.
// Stacked drivers that submit from inside their own submission only queue
// bios on the task's lists; one loop serves them, deeper devices first, so
// that one driver call at a time is on the stack. A failure is never
// returned: the bio completes with a status. Here too: request queues and
// entry into them, plugs, the status and operation names, disk I/O
// accounting, polling and the "kblockd" workqueue.
#include <zelvo/bio.h>
#include <zelvo/blk-cgroup.h>
#include "blk-throttle.h"
#include <zelvo/blk-stat.h>
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/debugfs.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/refcount.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>
#include <zelvo/vmstat.h>
#include <zelvo/iocontext.h>

// ---- Status codes and operation names ----

static constexpr struct {
	int errno_value;
	const char *name;
} blk_status_table[] = {
	{ 0, "" },
	{ -EOPNOTSUPP, "operation not supported" },
	{ -ETIMEDOUT, "timeout" },
	{ -ENOSPC, "critical space allocation" },
	{ -ENOLINK, "recoverable transport" },
	{ -EREMOTEIO, "critical target" },
	{ -EBADE, "reservation conflict" },
	{ -ENODATA, "critical medium" },
	{ -EILSEQ, "protection" },
	{ -ENOMEM, "kernel resource" },
	{ -EIO, "I/O" },
	{ -EREMCHG, "dm internal retry" },
	{ -EAGAIN, "nonblocking retry" },
	{ -EBUSY, "device resource" },
	{ 0, nullptr },
	{ -ETOOMANYREFS, "open zones exceeded" },
	{ -EOVERFLOW, "active zones exceeded" },
	{ -ENODEV, "device offline" },
	{ -ETIME, "duration limit exceeded" },
};
static_assert(ARRAY_SIZE(blk_status_table) == BLK_STATUS_COUNT);

#define BLK_OP_COUNT 36
// By operation code; codes without an operation have none.
static constexpr const char *blk_op_names[] = {
	/* 0 */ "READ", "WRITE", "FLUSH", "DISCARD", nullptr, "SECURE_ERASE",
	/* 6 */ nullptr, "ZONE_APPEND", nullptr, "WRITE_ZEROES", "ZONE_OPEN", "ZONE_CLOSE",
	/* 12 */ nullptr, "ZONE_FINISH", nullptr, "ZONE_RESET", nullptr, "ZONE_RESET_ALL",
	/* 18 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	/* 24 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	/* 30 */ nullptr, nullptr, nullptr, nullptr, "DRV_IN", "DRV_OUT",
};
static_assert(ARRAY_SIZE(blk_op_names) == BLK_OP_COUNT);
static_assert(blk_op_names[BIO_OP_WRITE_ZEROES][0] == 'W' && blk_op_names[BIO_OP_ZONE_RESET_ALL][5] == 'R' &&
	      blk_op_names[BIO_OP_DRV_OUT][4] == 'O');

int blk_status_to_errno(blk_status_t status)
{
	if (WARN_ON_ONCE(status >= BLK_STATUS_COUNT))
		return -EIO;
	return blk_status_table[status].errno_value;
}

blk_status_t errno_to_blk_status(int error)
{
	for (unsigned int i = 0; i < BLK_STATUS_COUNT; i++)
		if (blk_status_table[i].errno_value == error)
			return (blk_status_t)i;
	return BLK_STATUS_IOERR;
}

const char *blk_status_to_str(blk_status_t status)
{
	if (WARN_ON_ONCE(status >= BLK_STATUS_COUNT))
		return "<null>";
	return blk_status_table[status].name;
}

const char *blk_op_str(u32 op)
{
	return op < BLK_OP_COUNT && blk_op_names[op] ? blk_op_names[op] : "UNKNOWN";
}

// ---- Request queues ----

static struct kmem_cache *blk_requestq_cachep;
static struct workqueue_struct *kblockd_workqueue;
struct dentry *blk_debugfs_root;
static DEFINE_IDA(blk_queue_ida);

void blk_queue_flag_set(unsigned int flag, struct request_queue *q) { set_bit(flag, &q->queue_flags); }
void blk_queue_flag_clear(unsigned int flag, struct request_queue *q) { clear_bit(flag, &q->queue_flags); }
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q)
{
	return test_and_set_bit(flag, &q->queue_flags);
}

// The last usage reference of a frozen queue is gone: whoever drains it looks again.
static void blk_queue_usage_counter_release(struct percpu_ref *ref)
{
	struct request_queue *q = container_of(ref, struct request_queue, q_usage_counter);

	wake_up_all(&q->mq_freeze_wq);
}

static void blk_rq_timed_out_timer(struct timer_list *t)
{
	struct request_queue *q = container_of(t, struct request_queue, timeout);

	kblockd_schedule_work(&q->timeout_work);
}

// Bio-based queues time nothing out; the request layer gives its queues the scan.
static void blk_timeout_work(struct work_struct *work) { (void)work; }

struct request_queue *queue_alloc(int node)
{
	struct request_queue *q;

	q = (struct request_queue *)kmem_cache_alloc_node(blk_requestq_cachep, GFP_KERNEL | __GFP_ZERO, node);
	if (!q)
		return nullptr;
	q->last_merge = nullptr;
	q->id = ida_alloc(&blk_queue_ida, GFP_KERNEL);
	if (q->id < 0)
		goto fail_q;
	q->node = node;
	atomic_set(&q->nr_active_requests_shared_tags, 0);
	timer_setup(&q->timeout, blk_rq_timed_out_timer, 0);
	INIT_WORK(&q->timeout_work, blk_timeout_work);
	INIT_LIST_HEAD(&q->icq_list);
	INIT_LIST_HEAD(&q->flush_list);
	INIT_LIST_HEAD(&q->requeue_list);
	INIT_LIST_HEAD(&q->unused_hctx_list);
	INIT_LIST_HEAD(&q->tag_set_list);
	xa_init(&q->hctx_table);
	spin_lock_init(&q->requeue_lock);
	spin_lock_init(&q->queue_lock);
	refcount_set(&q->refs, 1);
	mutex_init(&q->debugfs_mutex);
	mutex_init(&q->sysfs_lock);
	mutex_init(&q->sysfs_dir_lock);
	mutex_init(&q->rq_qos_mutex);
	mutex_init(&q->mq_freeze_lock);
	blkcg_init_queue(q);
	init_waitqueue_head(&q->mq_freeze_wq);
	q->stats = blk_alloc_queue_stats();
	if (!q->stats)
		goto fail_id;
	if (percpu_ref_init(&q->q_usage_counter, blk_queue_usage_counter_release, PERCPU_REF_START_ATOMIC,
			    GFP_KERNEL))
		goto fail_stats;
	blk_set_default_limits(&q->limits);
	q->nr_requests = 128;
	return q;

fail_stats:
	blk_free_queue_stats(q->stats);
fail_id:
	ida_free(&blk_queue_ida, (unsigned int)q->id);
fail_q:
	kmem_cache_free(blk_requestq_cachep, q);
	return nullptr;
}

static void blk_free_queue_rcu(struct rcu_head *rcu_head)
{
	struct request_queue *q = container_of(rcu_head, struct request_queue, rcu_head);

	percpu_ref_exit(&q->q_usage_counter);
	blk_free_queue_stats(q->stats);
	kmem_cache_free(blk_requestq_cachep, q);
}

bool blk_get_queue(struct request_queue *q)
{
	if (unlikely(blk_queue_dying(q)))
		return false;
	refcount_inc(&q->refs);
	return true;
}

void blk_put_queue(struct request_queue *q)
{
	if (!refcount_dec_and_test(&q->refs))
		return;
	if (queue_is_mq(q))
		blk_mq_release(q);
	ida_free(&blk_queue_ida, (unsigned int)q->id);
	call_rcu(&q->rcu_head, blk_free_queue_rcu);
}

void queue_start_drain(struct request_queue *q)
{
	blk_freeze_queue_start(q);
	if (queue_is_mq(q))
		blk_mq_wake_waiters(q);
	wake_up_all(&q->mq_freeze_wq);
}

void blk_set_pm_only(struct request_queue *q) { atomic_inc(&q->pm_only); }

void blk_clear_pm_only(struct request_queue *q)
{
	int pm_only = atomic_dec_return(&q->pm_only);

	WARN_ON_ONCE(pm_only < 0);
	if (pm_only == 0)
		wake_up_all(&q->mq_freeze_wq);
}

int blk_lld_busy(struct request_queue *q)
{
	if (queue_is_mq(q) && q->mq_ops->busy)
		return q->mq_ops->busy(q);
	return 0;
}

void blk_sync_queue(struct request_queue *q)
{
	timer_delete_sync(&q->timeout);
	cancel_work_sync(&q->timeout_work);
}

// ---- Entering a queue ----

// A live usage reference, kept unless power management holds the queue for itself.
static bool queue_try_enter(struct request_queue *q, bool pm)
{
	if (!percpu_ref_tryget_live(&q->q_usage_counter))
		return false;
	if (!atomic_read(&q->pm_only) || pm)
		return true;
	percpu_ref_put(&q->q_usage_counter);
	return false;
}

int queue_enter(struct request_queue *q, unsigned int flags)
{
	bool pm = flags & BLK_MQ_REQ_PM;

	while (!queue_try_enter(q, pm)) {
		if (flags & BLK_MQ_REQ_NOWAIT)
			return -EAGAIN;
		wait_event(q->mq_freeze_wq,
			   (!q->mq_freeze_depth && (pm || !atomic_read(&q->pm_only))) || blk_queue_dying(q));
		if (blk_queue_dying(q))
			return -ENODEV;
	}
	return 0;
}

void queue_exit(struct request_queue *q) { percpu_ref_put(&q->q_usage_counter); }

static void bio_end_status(struct bio *bio, blk_status_t status)
{
	bio->status = status;
	bio_endio(bio);
}

// The bio form: a refusal completes the bio itself.
int bio_queue_enter(struct bio *bio)
{
	struct request_queue *q = bio->bdev->queue;
	struct gendisk *disk = bio->bdev->disk;

	while (!queue_try_enter(q, false)) {
		if (bio->opf & BIO_NO_WAIT) {
			if (test_bit(GD_DEAD, &disk->disk_state)) {
				bio_end_status(bio, BLK_STATUS_IOERR);
				return -ENODEV;
			}
			// The submitter retries from where it may sleep: no message.
			bio_set_flag(bio, BIO_STATE_QUIET);
			bio_end_status(bio, BLK_STATUS_AGAIN);
			return -EAGAIN;
		}
		wait_event(q->mq_freeze_wq,
			   (!q->mq_freeze_depth && !atomic_read(&q->pm_only)) || test_bit(GD_DEAD, &disk->disk_state));
		if (test_bit(GD_DEAD, &disk->disk_state)) {
			bio_end_status(bio, BLK_STATUS_IOERR);
			return -ENODEV;
		}
	}
	return 0;
}

// ---- Submission ----

static void disk_submit_bio(struct bio *bio)
{
	struct gendisk *disk = bio->bdev->disk;
	struct request_queue *q = disk->queue;

	if (bio_queue_enter(bio))
		return;
	disk->disk_ops->submit_bio(bio);
	queue_exit(q);
}

// Bios a driver queues while it runs are sorted after it returns: those for
// other (lower) queues first, then its own level's, then what was already
// waiting, so that deeper devices are served first.
static void submit_bio_loop(struct bio *bio)
{
	struct bio_queue lists[2];

	bio_queue_init(&lists[0]);
	bio_queue_init(&lists[1]);
	current->submit_lists = lists;
	do {
		struct request_queue *q = bio->bdev->queue;
		struct bio_queue lower, same;
		struct bio *queued;

		lists[1] = lists[0];
		bio_queue_init(&lists[0]);
		disk_submit_bio(bio);
		bio_queue_init(&lower);
		bio_queue_init(&same);
		while ((queued = bio_queue_pop(&lists[0])))
			bio_queue_add(queued->bdev->queue == q ? &same : &lower, queued);
		bio_queue_splice_tail(&lower, &same);
		bio_queue_splice_tail(&lower, &lists[1]);
		lists[0] = lower;
		bio_queue_init(&lists[1]);
	} while ((bio = bio_queue_pop(&lists[0])));
	current->submit_lists = nullptr;
}

static void submit_bio_mq_loop(struct bio *bio)
{
	struct bio_queue lists[2];

	bio_queue_init(&lists[0]);
	bio_queue_init(&lists[1]);
	current->submit_lists = lists;
	do
		blk_mq_submit_bio(bio);
	while ((bio = bio_queue_pop(&lists[0])));
	current->submit_lists = nullptr;
}

#define BIO_ISSUE_RES_BIT 63
#define BIO_ISSUE_SIZE_SHIFT 51
#define BIO_ISSUE_SIZE_MASK 0xfffull
#define BIO_ISSUE_TIME_MASK ((1ull << BIO_ISSUE_SIZE_SHIFT) - 1)

void bio_issue_stamp(struct bio *bio)
{
	u64 size = (u64)bio_sectors(bio) & BIO_ISSUE_SIZE_MASK;

	bio->issue_stamp = (bio->issue_stamp & (1ull << BIO_ISSUE_RES_BIT)) | (size << BIO_ISSUE_SIZE_SHIFT) |
			   (ktime_get_ns() & BIO_ISSUE_TIME_MASK);
}

void submit_bio_unchecked(struct bio *bio)
{
	blk_cgroup_bio_start(bio);
	bio_issue_stamp(bio);
	bio_set_flag(bio, BIO_STATE_TRACE_COMPLETION);
	// Inside a driver's submission: the loop further up serves it.
	if (current->submit_lists) {
		bio_queue_add(&current->submit_lists[0], bio);
		return;
	}
	if (bio->bdev->has_submit_bio)
		submit_bio_loop(bio);
	else
		submit_bio_mq_loop(bio);
}

// Writes to a read-only device go through; the first one per device says so.
static void bio_check_ro(struct bio *bio)
{
	struct block_device *bdev = bio->bdev;

	if (!(bio_op(bio) & 1) || !bdev_read_only(bdev))
		return;
	if ((bio->opf & (BIO_PREFLUSH | BIO_FUA)) && !bio_sectors(bio))
		return;
	if (bdev->ro_warned)
		return;
	bdev->ro_warned = true;
	pr_warn("Trying to write to read-only block-device %pg\n", bdev);
}

static DEFINE_RATELIMIT_STATE(bio_eod_ratelimit, 500, 10);

static bool bio_beyond_end(struct bio *bio)
{
	sector_t limit = bio->bdev->nr_sectors;
	unsigned int nr_sectors = bio_sectors(bio);

	if (!nr_sectors || (nr_sectors <= limit && bio->cursor.sector <= limit - nr_sectors))
		return false;
	if (__ratelimit(&bio_eod_ratelimit))
		pr_info("%s: attempt to access beyond end of device\n"
			"%pg: rw=%d, sector=%llu, nr_sectors = %u limit=%llu\n",
			current->command_name, bio->bdev, (int)bio->opf, (unsigned long long)bio->cursor.sector,
			nr_sectors, (unsigned long long)limit);
	return true;
}

void submit_bio_noacct(struct bio *bio)
{
	struct block_device *bdev = bio->bdev;
	struct request_queue *q = bdev->queue;

	if ((bio->opf & BIO_NO_WAIT) && !test_bit(QUEUE_FLAG_NOWAIT, &q->queue_flags))
		return bio_end_status(bio, BLK_STATUS_NOTSUPP);
	bio_check_ro(bio);
	if (!bio_flagged(bio, BIO_STATE_REMAPPED)) {
		if (bio_beyond_end(bio))
			return bio_end_status(bio, BLK_STATUS_IOERR);
		// A partition's offset is added once, however often the bio comes back.
		if (bdev_is_partition(bdev)) {
			if (bio_sectors(bio))
				bio->cursor.sector += bdev->start_sector;
			bio_set_flag(bio, BIO_STATE_REMAPPED);
		}
	}
	if (bio->opf & (BIO_PREFLUSH | BIO_FUA)) {
		if (WARN_ON_ONCE(bio_op(bio) != BIO_OP_WRITE && bio_op(bio) != BIO_OP_ZONE_APPEND))
			return bio_end_status(bio, BLK_STATUS_IOERR);
		// Without a volatile cache there is nothing to flush or to write through.
		if (!test_bit(QUEUE_FLAG_WC, &q->queue_flags)) {
			bio->opf &= ~(BIO_PREFLUSH | BIO_FUA);
			if (!bio_sectors(bio))
				return bio_end_status(bio, BLK_STATUS_OK);
		}
	}
	if (!test_bit(QUEUE_FLAG_POLL, &q->queue_flags))
		bio->opf &= ~BIO_POLLED;
	switch (bio_op(bio)) {
	case BIO_OP_READ:
	case BIO_OP_WRITE:
		break;
	case BIO_OP_DISCARD:
		if (!q->limits.max_discard_sectors)
			return bio_end_status(bio, BLK_STATUS_NOTSUPP);
		break;
	case BIO_OP_SECURE_ERASE:
		if (!q->limits.max_secure_erase_sectors)
			return bio_end_status(bio, BLK_STATUS_NOTSUPP);
		break;
	case BIO_OP_WRITE_ZEROES:
		if (!q->limits.max_write_zeroes_sectors)
			return bio_end_status(bio, BLK_STATUS_NOTSUPP);
		break;
	default:
		return bio_end_status(bio, BLK_STATUS_NOTSUPP);
	}
	// A bio over its group's limit waits there and is submitted later.
	if (blk_throtl_bio(bio))
		return;
	submit_bio_unchecked(bio);
}

void submit_bio(struct bio *bio)
{
	if (bio_op(bio) == BIO_OP_READ)
		count_vm_events(PGPGIN, bio_sectors(bio));
	else if (bio_op(bio) == BIO_OP_WRITE)
		count_vm_events(PGPGOUT, bio_sectors(bio));
	if (!(bio->ioprio >> IOPRIO_CLASS_SHIFT))
		bio->ioprio = (u16)__get_task_ioprio(current);
	submit_bio_noacct(bio);
}

static void submit_bio_wait_done(struct bio *bio) { complete((struct completion *)bio->private_data); }

int submit_bio_wait(struct bio *bio)
{
	struct completion done;

	init_completion(&done);
	bio->private_data = &done;
	bio->end_io = submit_bio_wait_done;
	bio->opf |= BIO_SYNC;
	submit_bio(bio);
	wait_for_completion_io(&done);
	return blk_status_to_errno(bio->status);
}

// ---- Polling ----

// A reference unless the counter already reached zero (a killed one counts).
static bool queue_usage_tryget(struct percpu_ref *ref)
{
	if (__percpu_ref_counter(ref)) {
		percpu_ref_get(ref);
		return true;
	}
	return atomic_inc_not_zero(&ref->data->count);
}

int bio_poll(struct bio *bio, struct io_comp_batch *iob, unsigned int flags)
{
	struct block_device *bdev = bio->bdev;
	struct request_queue *q;
	int ret = 0;

	if (!bdev || bio->poll_cookie == ~0u)
		return 0;
	q = bdev->queue;
	if (!test_bit(QUEUE_FLAG_POLL, &q->queue_flags))
		return 0;
	if (current->block_plug)
		blk_plug_flush(current->block_plug, false);
	// A frozen queue may still be polled; one already drained may not.
	if (!queue_usage_tryget(&q->q_usage_counter))
		return 0;
	if (queue_is_mq(q))
		ret = blk_mq_poll(q, bio, iob, flags);
	else if (bdev->disk->disk_ops->poll_bio)
		ret = bdev->disk->disk_ops->poll_bio(bio, iob, flags);
	queue_exit(q);
	return ret;
}

int iocb_bio_iopoll(struct kiocb *kiocb, struct io_comp_batch *iob, unsigned int flags)
{
	struct bio *bio = (struct bio *)READ_ONCE(kiocb->private_);

	return bio ? bio_poll(bio, iob, flags) : 0;
}

// ---- Plugs ----

void blk_start_plug(struct blk_plug *plug)
{
	struct task_struct *tsk = current;

	// Nested plugs join the outer one.
	if (tsk->block_plug)
		return;
	plug->mq_list = nullptr;
	plug->cached_rq = nullptr;
	plug->nr_ios = 1;
	plug->rq_count = 0;
	plug->multiple_queues = false;
	plug->has_elevator = false;
	INIT_LIST_HEAD(&plug->cb_list);
	tsk->block_plug = plug;
}

struct plug_callback *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size)
{
	struct blk_plug *plug = current->block_plug;
	struct plug_callback *cb;

	if (!plug)
		return nullptr;
	list_for_each_entry(cb, &plug->cb_list, list)
		if (cb->callback == unplug && cb->data == data)
			return cb;
	BUG_ON(size < (int)sizeof(*cb));
	cb = (struct plug_callback *)kzalloc((size_t)size, GFP_ATOMIC);
	if (cb) {
		cb->data = data;
		cb->callback = unplug;
		list_add(&cb->list, &plug->cb_list);
	}
	return cb;
}

void blk_plug_flush(struct blk_plug *plug, bool from_schedule)
{
	// Callbacks may plug more callbacks: serve until none are left.
	while (!list_empty(&plug->cb_list)) {
		LIST_HEAD(callbacks);

		list_splice_init(&plug->cb_list, &callbacks);
		while (!list_empty(&callbacks)) {
			struct plug_callback *cb = list_first_entry(&callbacks, struct plug_callback, list);

			list_del(&cb->list);
			cb->callback(cb, from_schedule);
		}
	}
	blk_mq_flush_plug_list(plug, from_schedule);
	// Requests allocated ahead hold their queues: give them back even from the scheduler.
	if (plug->cached_rq)
		blk_mq_free_plug_rqs(plug);
}

void blk_finish_plug(struct blk_plug *plug)
{
	if (plug != current->block_plug)
		return;
	blk_plug_flush(plug, false);
	current->block_plug = nullptr;
}

// ---- Accounting ----

unsigned int blk_op_stat_group(u32 op)
{
	if (op == BIO_OP_DISCARD)
		return STAT_DISCARD;
	return op & 1;
}

void bdev_update_io_ticks(struct block_device *bdev, unsigned long now, bool end)
{
	for (;;) {
		unsigned long stamp = READ_ONCE(bdev->stamp);

		if (time_after(now, stamp) && cmpxchg(&bdev->stamp, stamp, now) == stamp && bdev->stats &&
		    (end || atomic_read(&bdev->stats->in_flight[0]) || atomic_read(&bdev->stats->in_flight[1])))
			this_cpu_ptr(bdev->stats)->io_ticks += now - stamp;
		if (!bdev_is_partition(bdev) || bdev_whole(bdev) == bdev)
			return;
		bdev = bdev_whole(bdev);
	}
}

unsigned long bdev_start_io_acct(struct block_device *bdev, u32 op, unsigned long start_time)
{
	bdev_update_io_ticks(bdev, start_time, false);
	if (bdev->stats)
		atomic_inc(&this_cpu_ptr(bdev->stats)->in_flight[op & 1]);
	return start_time;
}

void bdev_end_io_acct(struct block_device *bdev, u32 op, unsigned int sectors, unsigned long start_time)
{
	unsigned long now = jiffies;
	unsigned int group = blk_op_stat_group(op);
	u64 duration_ns = (u64)jiffies_to_usecs(now - start_time) * 1000;
	struct block_device *dev = bdev;

	bdev_update_io_ticks(bdev, now, true);
	for (;;) {
		if (dev->stats) {
			struct bdev_io_stats *stats = this_cpu_ptr(dev->stats);

			stats->ios[group]++;
			stats->sectors[group] += sectors;
			stats->nsecs[group] += duration_ns;
		}
		if (!bdev_is_partition(dev) || bdev_whole(dev) == dev)
			break;
		dev = bdev_whole(dev);
	}
	if (bdev->stats)
		atomic_dec(&this_cpu_ptr(bdev->stats)->in_flight[op & 1]);
}

unsigned long bio_start_io_acct(struct bio *bio) { return bdev_start_io_acct(bio->bdev, bio_op(bio), jiffies); }

void bio_end_io_acct_remapped(struct bio *bio, unsigned long start_time, struct block_device *orig_bdev)
{
	bdev_end_io_acct(orig_bdev, bio_op(bio), bio_sectors(bio), start_time);
}

// ---- kblockd ----

bool kblockd_schedule_work(struct work_struct *work) { return queue_work(kblockd_workqueue, work); }

bool kblockd_mod_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}

void blk_io_schedule(void) { io_schedule(); }

// Run by the disk core's start-up.
int blk_dev_init(void)
{
	kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQF_HIGHPRI, 0);
	if (!kblockd_workqueue)
		panic("Failed to create kblockd\n");
	blk_requestq_cachep = kmem_cache_create("request_queue", sizeof(struct request_queue), 0, SLAB_PANIC,
						nullptr);
	blk_debugfs_root = debugfs_create_dir("block", nullptr);
	return 0;
}
