// Partition scanning. No partition-table reader is built yet, so a scan
// finds no partition: it only clears the disk's scan request.
#include <zelvo/blkdev.h>

int bdev_disk_changed(struct gendisk *disk, bool invalidate)
{
	(void)invalidate;
	clear_bit(GD_NEED_PART_SCAN, &disk->disk_state);
	return 0;
}
