// Test image: the RAM model's block-translation disk (one hardware queue
// of depth 2) added at a late start-up call, so that /init finds its
// queue directory and "mq" tree in /sys/block/rammq0.
#include "sim/ram_mq.h"

#include <zelvo/blkdev.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>

static struct ram_mq queue_image_rm;

static int queue_image_start(void)
{
	int err = ram_mq_setup(&queue_image_rm, RAM_MQ_BLOCK_TRANSLATION, 2048, nullptr);

	if (err) {
		pr_info("queue: no disk (%d)\n", err);
		return 0;
	}
	err = ram_mq_add_disk(&queue_image_rm);
	if (err) {
		pr_info("queue: add failed (%d)\n", err);
		ram_mq_teardown(&queue_image_rm);
		return 0;
	}
	pr_info("queue: added %s\n", queue_image_rm.disk->disk_name);
	return 0;
}
late_initcall(queue_image_start);
