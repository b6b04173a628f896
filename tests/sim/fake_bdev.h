/*
 * A fake disk for host tests: a disk of one minor added with its queue and
 * whole device, so that get_tree_bdev and the opens find it by number. Its
 * driver stores nothing: file systems on it keep their data in memory.
 */
#pragma once

#include <zelvo/blkdev.h>
#include <zelvo/kdev_t.h>

struct fake_bdev {
	struct gendisk &disk;
	struct request_queue &queue;
	struct block_device &bdev;

	/* Named "/dev/NAME" by lookup_bdev; major 8 as a disk would be; 2048 sectors. */
	fake_bdev(const char *name, unsigned int minor, bool read_only = false, bool stable_writes = false,
		  unsigned int logical_block_size = 512);
	~fake_bdev();
	dev_t dev() const { return bdev.dev; }
};
