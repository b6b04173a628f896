// Media-change events of removable disks. No driver of this system
// reports media events, so a disk keeps no event record and blocking or
// flushing its event checking has nothing to stop or run.
#include <zelvo/blkdev.h>

int disk_alloc_events(struct gendisk *disk)
{
	(void)disk;
	return 0;
}

void disk_add_events(struct gendisk *disk) { (void)disk; }
void disk_del_events(struct gendisk *disk) { (void)disk; }
void disk_release_events(struct gendisk *disk) { (void)disk; }
void disk_block_events(struct gendisk *disk) { (void)disk; }
void disk_unblock_events(struct gendisk *disk) { (void)disk; }

void disk_flush_events(struct gendisk *disk, unsigned int mask)
{
	(void)disk;
	(void)mask;
}
