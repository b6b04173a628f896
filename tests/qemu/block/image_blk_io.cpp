// Test image: the multi-queue I/O path on the running system. The RAM
// model in its block-translation shape (depth 2) takes a 1 MiB pattern
// written through submit_bio in 4 KiB bios under a plug, then reads it
// back in 4 KiB bios; the counts printed are those the host test of the
// same sequence asserts: the writes merge into requests of up to 31 bios,
// the reads go one by one.
#include "sim/ram_mq.h"

#include <zelvo/init.h>
#include <zelvo/printk.h>

static struct ram_mq blk_io_image_disk;

static int blk_io_image_round_trip(void)
{
	unsigned int requests = 0, merges = 0;
	int good;

	if (ram_mq_setup(&blk_io_image_disk, RAM_MQ_BLOCK_TRANSLATION, 4096, nullptr)) {
		pr_info("blk-mq: set-up failed\n");
		return 0;
	}
	good = ram_mq_pattern_round_trip(&blk_io_image_disk, &requests, &merges);
	pr_info("blk-mq: %d bytes back, requests %u, merges %u\n", good, requests, merges);
	ram_mq_teardown(&blk_io_image_disk);
	return 0;
}
late_initcall(blk_io_image_round_trip);
