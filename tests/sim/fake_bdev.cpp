// The fake block device: a disk, its queue and whole device, by number.
#include "sim/fake_bdev.h"
#include <zelvo/string.h>

fake_bdev::fake_bdev(const char *name, unsigned int minor, bool read_only, bool stable_writes,
		     unsigned int logical_block_size)
{
	queue.limits.logical_block_size = logical_block_size;
	if (stable_writes)
		queue.queue_flags |= 1UL << QUEUE_FLAG_STABLE_WRITES;
	disk.major = 8;
	disk.first_minor = (int)minor;
	disk.minors = 1;
	strscpy(disk.disk_name, name, sizeof(disk.disk_name));
	disk.queue = &queue;
	if (read_only)
		set_bit(GD_READ_ONLY, &disk.disk_state);
	bdev.disk = &disk;
	bdev.queue = &queue;
	bdev_add(&bdev, MKDEV(8, minor));
}

fake_bdev::~fake_bdev() { bdev_del(&bdev); }
