// The fake disk: allocated, filled and added as a driver does it.
#include "support/kboot.h"
#include "sim/fake_bdev.h"
#include <zelvo/bug.h>
#include <zelvo/string.h>

static const struct block_device_operations fake_bdev_ops = {};

static struct gendisk *fake_bdev_disk(const char *name, unsigned int minor, bool stable_writes,
				      unsigned int logical_block_size)
{
	ktest_disk_boot();
	struct gendisk *disk = blk_alloc_disk(NUMA_NO_NODE);
	BUG_ON(!disk);
	disk->queue->limits.logical_block_size = logical_block_size;
	if (stable_writes)
		blk_queue_flag_set(QUEUE_FLAG_STABLE_WRITES, disk->queue);
	disk->major = 8;
	disk->first_minor = (int)minor;
	disk->minors = 1;
	strscpy(disk->disk_name, name, sizeof(disk->disk_name));
	disk->disk_ops = &fake_bdev_ops;
	// Its driver moves no data, so there is no partition table to read.
	disk->disk_flags = GENHD_FL_NO_PART;
	return disk;
}

fake_bdev::fake_bdev(const char *name, unsigned int minor, bool read_only, bool stable_writes,
		     unsigned int logical_block_size)
	: disk(*fake_bdev_disk(name, minor, stable_writes, logical_block_size)), queue(*disk.queue),
	  bdev(*disk.disk_bdev)
{
	set_capacity(&disk, 2048);
	if (read_only)
		set_disk_ro(&disk, true);
	int err = device_add_disk(nullptr, &disk, nullptr);
	if (err)
		printk("fake_bdev: add %d\n", err);
	BUG_ON(err);
}

fake_bdev::~fake_bdev()
{
	del_gendisk(&disk);
	put_disk(&disk);
}
