// Test image: the multi-queue request pools on the running system. The RAM
// model's two driver shapes build their tag sets and disks with queues;
// the line printed gives what the host test of the same build asserts:
// the block-translation set's depth, flags and hardware queues and the
// UBI set's depth and pool entry size. A request of each queue reaches
// queue_rq and completes at the model's next interrupt.
#include "sim/ram_mq.h"

#include <zelvo/completion.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>

static struct ram_mq blk_mq_image_sq, blk_mq_image_ubi;

static enum rq_end_io_ret blk_mq_image_done(struct request *rq, blk_status_t status)
{
	(void)status;
	complete((struct completion *)rq->end_io_data);
	return RQ_END_IO_FREE;
}

// One request through queue_rq and back: whether it came back.
static bool blk_mq_image_round_trip(struct ram_mq *rm)
{
	struct completion done;
	struct request *rq;

	init_completion(&done);
	rq = blk_mq_alloc_request(rm->disk->queue, BIO_OP_DRV_IN, 0);
	if (IS_ERR(rq))
		return false;
	rq->end_io = blk_mq_image_done;
	rq->end_io_data = &done;
	blk_mq_insert_request(rq, 0);
	blk_mq_run_hw_queue(rq->mq_hctx, false);
	wait_for_completion(&done);
	return rm->queued == 1;
}

static int blk_mq_image_pools(void)
{
	if (ram_mq_setup(&blk_mq_image_sq, RAM_MQ_BLOCK_TRANSLATION, 64, nullptr) ||
	    ram_mq_setup(&blk_mq_image_ubi, RAM_MQ_UBI, 64, nullptr)) {
		pr_info("blk-mq: set-up failed\n");
		return 0;
	}
	pr_info("blk-mq: sq depth %u flags 0x%x hw %u, ubi depth %u entry %u\n", blk_mq_image_sq.set.queue_depth,
		blk_mq_image_sq.set.flags, blk_mq_image_sq.disk->queue->nr_hw_queues,
		blk_mq_image_ubi.set.queue_depth, (unsigned int)blk_mq_rq_entry_size(&blk_mq_image_ubi.set));
	if (blk_mq_image_round_trip(&blk_mq_image_sq) && blk_mq_image_round_trip(&blk_mq_image_ubi))
		pr_info("blk-mq: both queues completed a request\n");
	ram_mq_teardown(&blk_mq_image_sq);
	ram_mq_teardown(&blk_mq_image_ubi);
	pr_info("blk-mq: both disks given up\n");
	return 0;
}
late_initcall(blk_mq_image_pools);
