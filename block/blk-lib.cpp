// Discarding sector ranges: one discard bio per piece the device takes,
// each waited for in turn.
#include <zelvo/bio.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>

int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp)
{
	(void)gfp;
	unsigned int max = bdev_max_discard_sectors(bdev);
	sector_t block_sectors = bdev_logical_block_size(bdev) >> SECTOR_SHIFT;

	// Whole logical blocks per bio, and never more than a bio's size can say.
	if (max > (0xffffffffu >> SECTOR_SHIFT))
		max = 0xffffffffu >> SECTOR_SHIFT;
	max &= ~(unsigned int)(block_sectors - 1);
	if (!max || !bdev->queue->limits.discard_granularity)
		return -EOPNOTSUPP;
	if (!nr_sects || (sector | nr_sects) & (block_sectors - 1))
		return -EINVAL;
	while (nr_sects) {
		struct bio bio;
		sector_t n = nr_sects < max ? nr_sects : max;

		bio_init(&bio, bdev, nullptr, 0, BIO_OP_DISCARD);
		bio.cursor.sector = sector;
		bio.cursor.size = (u32)(n << SECTOR_SHIFT);
		int ret = submit_bio_wait(&bio);
		// A device that turns the discard down has nothing to discard.
		if (ret == -EOPNOTSUPP)
			return 0;
		if (ret)
			return ret;
		sector += n;
		nr_sects -= n;
		cond_resched();
	}
	return 0;
}
