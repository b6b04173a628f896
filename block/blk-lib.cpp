// Discarding, zeroing and securely erasing sector ranges. Each builder
// turns a range into a chain of bios within the device's limits (every
// new bio submits the one before it through blk_next_bio); the waiting
// forms build the chain under a plug and wait for its last bio, which
// completes after all the others.
#include <zelvo/bio.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pgtable.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>

static sector_t block_sector_mask(struct block_device *bdev)
{
	return (bdev_logical_block_size(bdev) >> SECTOR_SHIFT) - 1;
}

// How far one discard bio may reach from sector: up to the next granularity
// boundary of the whole disk when it starts off one (so the next bio starts
// aligned), else the largest whole number of granules a bio's size can say.
static sector_t discard_limit_at(struct block_device *bdev, sector_t sector)
{
	u32 granularity = bdev->queue->limits.discard_granularity;
	sector_t granule = granularity >> SECTOR_SHIFT;
	sector_t s = sector + (bdev_is_partition(bdev) ? bdev->start_sector : 0);

	if (granule && s % granule)
		return granule - s % granule;
	return (0xffffffffu / granularity * granularity) >> SECTOR_SHIFT;
}

// The next bio of a chain without pages: n sectors from *sector, which moves past them.
static struct bio *range_bio(struct bio *prev, struct block_device *bdev, u32 opf, gfp_t gfp, sector_t *sector,
			     sector_t *nr_sects, sector_t n)
{
	struct bio *bio = blk_next_bio(prev, bdev, 0, opf, gfp);

	bio->cursor.sector = *sector;
	bio->cursor.size = (u32)(n << SECTOR_SHIFT);
	*sector += n;
	*nr_sects -= n;
	return bio;
}

int __blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp,
			   struct bio **biop)
{
	struct bio *bio = *biop;

	if (bdev_read_only(bdev))
		return -EPERM;
	if (!bdev_max_discard_sectors(bdev))
		return -EOPNOTSUPP;
	if (!bdev->queue->limits.discard_granularity) {
		WARN_ON_ONCE(1);
		static DEFINE_RATELIMIT_STATE(granularity_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		if (__ratelimit(&granularity_rs))
			pr_err("%pg: Error: discard_granularity is 0.\n", bdev);
		return -EOPNOTSUPP;
	}
	if ((sector | nr_sects) & block_sector_mask(bdev))
		return -EINVAL;
	if (!nr_sects)
		return -EINVAL;
	while (nr_sects) {
		sector_t limit = discard_limit_at(bdev, sector);
		sector_t n = nr_sects < limit ? nr_sects : limit;

		bio = range_bio(bio, bdev, BIO_OP_DISCARD, gfp, &sector, &nr_sects, n);
		cond_resched();
	}
	*biop = bio;
	return 0;
}

// Waits for the built chain's last bio (which ends after every other) and puts it.
static int wait_chain(struct bio *bio)
{
	int ret = submit_bio_wait(bio);

	bio_put(bio);
	return ret;
}

int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp)
{
	struct bio *bio = nullptr;
	struct blk_plug plug;

	blk_start_plug(&plug);
	int ret = __blkdev_issue_discard(bdev, sector, nr_sects, gfp, &bio);
	if (!ret && bio) {
		ret = wait_chain(bio);
		// A device that turns discards down at run time has discarded nothing, which is allowed.
		if (ret == -EOPNOTSUPP)
			ret = 0;
	}
	blk_finish_plug(&plug);
	return ret;
}

// The most sectors one range bio (write-zeroes, secure erase) may carry: its
// size is a 32-bit byte count, so a request must stay below 4 GiB.
#define BIO_RANGE_MAX_SECTORS 8388607u

static int write_zeroes_chain(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp,
			      struct bio **biop, unsigned int flags)
{
	struct bio *bio = *biop;
	sector_t max = bdev->queue ? bdev->queue->limits.max_write_zeroes_sectors : 0;

	if (bdev_read_only(bdev))
		return -EPERM;
	if (!max)
		return -EOPNOTSUPP;
	if (max > BIO_RANGE_MAX_SECTORS)
		max = BIO_RANGE_MAX_SECTORS & ~block_sector_mask(bdev);
	u32 opf = (u32)BIO_OP_WRITE_ZEROES | ((flags & BLKDEV_ZERO_NOUNMAP) ? (u32)BIO_NO_UNMAP : 0u);
	while (nr_sects) {
		sector_t n = nr_sects < max ? nr_sects : max;

		bio = range_bio(bio, bdev, opf, gfp, &sector, &nr_sects, n);
		cond_resched();
	}
	*biop = bio;
	return 0;
}

static int zero_pages_chain(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp,
			    struct bio **biop)
{
	struct bio *bio = *biop;
	struct page *zero = virt_to_page(empty_zero_page);

	if (bdev_read_only(bdev))
		return -EPERM;
	while (nr_sects) {
		sector_t pages = (nr_sects + (PAGE_SIZE >> SECTOR_SHIFT) - 1) >> (PAGE_SHIFT - SECTOR_SHIFT);

		bio = blk_next_bio(bio, bdev, pages < BIO_MAX_VECS ? (unsigned int)pages : BIO_MAX_VECS,
				   BIO_OP_WRITE, gfp);
		bio->cursor.sector = sector;
		while (nr_sects) {
			unsigned int want = nr_sects < (PAGE_SIZE >> SECTOR_SHIFT) ? (unsigned int)nr_sects << SECTOR_SHIFT
										: PAGE_SIZE;
			unsigned int added = (unsigned int)bio_add_page(bio, zero, want, 0);

			nr_sects -= added >> SECTOR_SHIFT;
			sector += added >> SECTOR_SHIFT;
			if (added < want)
				break;
		}
		cond_resched();
	}
	*biop = bio;
	return 0;
}

int __blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp,
			   struct bio **biop, unsigned int flags)
{
	if ((sector | nr_sects) & block_sector_mask(bdev))
		return -EINVAL;
	int ret = write_zeroes_chain(bdev, sector, nr_sects, gfp, biop, flags);
	if (ret != -EOPNOTSUPP || (flags & BLKDEV_ZERO_NOFALLBACK))
		return ret;
	return zero_pages_chain(bdev, sector, nr_sects, gfp, biop);
}

int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp,
			 unsigned int flags)
{
	if ((sector | nr_sects) & block_sector_mask(bdev))
		return -EINVAL;
	bool write_zeroes = bdev->queue && bdev->queue->limits.max_write_zeroes_sectors;
	int ret;

	for (;;) {
		struct bio *bio = nullptr;
		struct blk_plug plug;

		blk_start_plug(&plug);
		if (write_zeroes)
			ret = write_zeroes_chain(bdev, sector, nr_sects, gfp, &bio, flags);
		else if (!(flags & BLKDEV_ZERO_NOFALLBACK))
			ret = zero_pages_chain(bdev, sector, nr_sects, gfp, &bio);
		else
			ret = -EOPNOTSUPP;
		if (!ret && bio)
			ret = wait_chain(bio);
		blk_finish_plug(&plug);
		if (!ret || !write_zeroes)
			return ret;
		// The device may refuse WRITE_ZEROES only when it meets them: write zero pages instead.
		if (!(flags & BLKDEV_ZERO_NOFALLBACK)) {
			write_zeroes = false;
			continue;
		}
		if (!bdev->queue->limits.max_write_zeroes_sectors)
			ret = -EOPNOTSUPP;
		return ret;
	}
}

int blkdev_issue_secure_erase(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp)
{
	sector_t mask = block_sector_mask(bdev);
	sector_t max = bdev->queue ? bdev->queue->limits.max_secure_erase_sectors : 0;
	struct bio *bio = nullptr;
	struct blk_plug plug;
	int ret = 0;

	if (max > BIO_RANGE_MAX_SECTORS)
		max = BIO_RANGE_MAX_SECTORS;
	max &= ~mask;
	if (!max)
		return -EOPNOTSUPP;
	if ((sector | nr_sects) & mask)
		return -EINVAL;
	if (bdev_read_only(bdev))
		return -EPERM;
	blk_start_plug(&plug);
	for (;;) {
		sector_t n = nr_sects < max ? nr_sects : max;

		bio = range_bio(bio, bdev, BIO_OP_SECURE_ERASE, gfp, &sector, &nr_sects, n);
		if (!nr_sects) {
			ret = wait_chain(bio);
			break;
		}
		cond_resched();
	}
	blk_finish_plug(&plug);
	return ret;
}
