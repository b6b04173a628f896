/*
 * A fake block device for host tests: a disk with its queue and its whole
 * device, registered by number so that get_tree_bdev and the handle-based
 * open find it. It stores nothing: file systems on it keep their data in
 * memory.
 */
#pragma once

#include <zelvo/blkdev.h>
#include <zelvo/kdev_t.h>

struct fake_bdev {
	struct request_queue queue = {};
	struct gendisk disk = {};
	struct block_device bdev = {};

	/* Named "/dev/NAME" by lookup_bdev; major 8 as a disk would be. */
	fake_bdev(const char *name, unsigned int minor, bool read_only = false, bool stable_writes = false,
		  unsigned int logical_block_size = 512);
	~fake_bdev();
	dev_t dev() const { return bdev.dev; }
};
