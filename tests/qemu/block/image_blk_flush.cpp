// Test image: flush sequencing and freezing on the running system. The
// RAM model has a write-back cache without FUA. Two writes asking for a
// flush before their data and FUA go out back to back: the second waits
// for the next flush, and the first one's post-flush and the second one's
// pre-flush are one device flush, so the model sees F W F W F. Then the
// queue is frozen around a thread that submits a write: the thread waits
// at the queue's door until the unfreeze, with nothing in flight.
#include "sim/ram_mq.h"

#include <zelvo/bio.h>
#include <zelvo/completion.h>
#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/kthread.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>

static struct ram_mq blk_flush_image_disk;

struct blk_flush_image_write {
	struct completion done;
	struct page *page;
	blk_status_t status;
};

static void blk_flush_image_end(struct bio *bio)
{
	struct blk_flush_image_write *w = (struct blk_flush_image_write *)bio->private_data;

	w->status = bio->status;
	bio_put(bio);
	complete(&w->done);
}

// One page written at sector with the flags; false when a bio or page is short.
static bool blk_flush_image_submit(struct blk_flush_image_write *w, sector_t sector, u32 flags)
{
	struct bio *bio;

	init_completion(&w->done);
	w->page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!w->page)
		return false;
	bio = bio_alloc(blk_flush_image_disk.disk->disk_bdev, 1, BIO_OP_WRITE | flags, GFP_KERNEL);
	bio->cursor.sector = sector;
	bio_add_page(bio, w->page, PAGE_SIZE, 0);
	bio->end_io = blk_flush_image_end;
	bio->private_data = w;
	submit_bio(bio);
	return true;
}

static bool blk_flush_image_wait(struct blk_flush_image_write *w, unsigned long timeout)
{
	bool done = wait_for_completion_timeout(&w->done, timeout);

	if (done)
		__free_page(w->page);
	return done && !w->status;
}

static void blk_flush_image_order(void)
{
	struct ram_mq *rm = &blk_flush_image_disk;
	struct blk_flush_image_write a, b;
	unsigned int writes = 0, flushes = 0, n = 0;
	char order[2 * ARRAY_SIZE(rm->calls) + 1] = "";

	if (!blk_flush_image_submit(&a, 0, BIO_PREFLUSH | BIO_FUA) || !blk_flush_image_submit(&b, 8, BIO_PREFLUSH | BIO_FUA))
		return;
	if (!blk_flush_image_wait(&a, 5 * HZ) || !blk_flush_image_wait(&b, 5 * HZ)) {
		pr_info("flush: writes did not complete\n");
		return;
	}
	for (unsigned int i = 0; i < rm->nr_calls; i++) {
		bool flush = (rm->calls[i].opf & BIO_OP_MASK) == BIO_OP_FLUSH;

		flushes += flush;
		writes += !flush;
		if (n)
			order[n++] = ' ';
		order[n++] = flush ? 'F' : 'W';
	}
	order[n] = 0;
	pr_info("flush: %u writes, %u flushes, order %s\n", writes, flushes, order);
}

static struct blk_flush_image_write blk_flush_image_late;

static int blk_flush_image_submitter(void *arg)
{
	(void)arg;
	blk_flush_image_submit(&blk_flush_image_late, 16, 0);
	return 0;
}

static unsigned int blk_flush_image_held(void)
{
	unsigned int n = 0;

	for (struct request *rq = blk_flush_image_disk.inflight; rq; rq = rq->rq_next)
		n++;
	return n;
}

static void blk_flush_image_freeze(void)
{
	struct request_queue *q = blk_flush_image_disk.disk->queue;
	unsigned int calls = blk_flush_image_disk.nr_calls, held;
	bool waited;

	blk_mq_freeze_queue(q);
	held = blk_flush_image_held();
	if (IS_ERR(kthread_run(blk_flush_image_submitter, nullptr, "flush-submit"))) {
		blk_mq_unfreeze_queue(q);
		return;
	}
	// Time for the thread to reach the door and for any request of it to complete.
	msleep(100);
	waited = !completion_done(&blk_flush_image_late.done) && blk_flush_image_disk.nr_calls == calls;
	blk_mq_unfreeze_queue(q);
	if (blk_flush_image_wait(&blk_flush_image_late, 5 * HZ) && waited)
		pr_info("freeze: submitter waited, %u in flight\n", held);
	else
		pr_info("freeze: submitter went through the frozen queue\n");
}

static int blk_flush_image_run(void)
{
	struct ram_mq_config config = {};

	config.nr_maps = 1;
	config.nr_hw_queues = 1;
	config.queue_depth = 4;
	config.flags = TAG_SET_SHOULD_MERGE | TAG_SET_BLOCKING;
	config.write_cache = true;
	if (ram_mq_setup(&blk_flush_image_disk, RAM_MQ_CUSTOM, 64, &config)) {
		pr_info("flush: set-up failed\n");
		return 0;
	}
	blk_flush_image_order();
	blk_flush_image_freeze();
	ram_mq_teardown(&blk_flush_image_disk);
	return 0;
}
late_initcall(blk_flush_image_run);
