// Bios on a RAM device (completion at its interrupt, data moving, the
// end-of-device check, waiting), the completion states, and discards with
// their errors.
#include <memory>

#include "ktest.h"
#include "support/kboot.h"
#include "sim/ram_bdev.h"
#include "support/kwarn.h"
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

namespace {

// Sends bios to RAM disks and checks when they end, with which status, and which bytes they moved.
// A held disk keeps a bio pending until the test fires its interrupt, which separates submission
// from completion; the waiting form does both in one call. The other tests check the mapping
// between block status codes and error numbers, and discards, by reading the disk's data and its
// record of discarded ranges.
struct bdev : ::testing::Test {
	static void SetUpTestSuite() { ktest_disk_boot(); }
};

void count_end(struct bio *bio) { ++*(int *)bio->private_data; }

} // namespace

TEST_F(bdev, bios_complete_at_the_device_interrupt)
{
	auto disk = std::make_unique<ram_bdev>(0x00800010, 64, ram_bdev::NONROT);
	EXPECT_TRUE(bdev_nonrot(&disk->bdev));
	EXPECT_FALSE(bdev_synchronous(&disk->bdev));
	struct page *page = alloc_page(GFP_KERNEL);
	memset(page_address(page), 0xa5, PAGE_SIZE);

	struct bio_vec vec;
	struct bio bio;
	int ended = 0;
	// The table has room for a single segment, which the first 512 bytes take.
	bio_init(&bio, &disk->bdev, &vec, 1, BIO_OP_WRITE);
	EXPECT_EQ(bio_add_page(&bio, page, 512, 0), 512);
	EXPECT_EQ(bio_add_page(&bio, page, 512, 1024), 0) << "not contiguous, and the table is full";
	bio.cursor.sector = 3;
	bio.end_io = count_end;
	bio.private_data = &ended;
	// While held, the disk neither moves data nor ends the bio; both happen in fire().
	disk->hold = true;
	submit_bio(&bio);
	EXPECT_EQ(ended, 0) << "until the device interrupts";
	EXPECT_EQ(disk->data[3 * 512], 0);
	disk->fire();
	EXPECT_EQ(ended, 1);
	EXPECT_EQ(bio.status, BLK_STATUS_OK);
	EXPECT_EQ(disk->data[3 * 512], 0xa5);
	EXPECT_EQ(disk->data[4 * 512], 0);

	// Waiting: the interrupt is taken at once, interrupts being enabled.
	disk->hold = false;
	memset(page_address(page), 0, PAGE_SIZE);
	// A bio that has ended must be initialised again before reuse, so its page and sector are set
	// anew.
	bio_init(&bio, &disk->bdev, &vec, 1, BIO_OP_READ);
	bio_add_page(&bio, page, 512, 0);
	bio.cursor.sector = 3;
	EXPECT_EQ(submit_bio_wait(&bio), 0);
	EXPECT_EQ(((u8 *)page_address(page))[511], 0xa5);

	// Past the end of the device: an I/O error, nothing moved.
	bio_init(&bio, &disk->bdev, &vec, 1, BIO_OP_WRITE);
	bio_add_page(&bio, page, 1024, 0);
	// Sector 63 is the last of 64, and 1024 bytes would also need sector 64.
	bio.cursor.sector = 63;
	EXPECT_EQ(submit_bio_wait(&bio), -EIO);
	EXPECT_TRUE(disk->inflight.empty());
	__free_page(page);
}

TEST_F(bdev, completion_states_and_errors)
{
	ktest_expect_warning("block/blk-core.cpp:");
	struct {
		blk_status_t status;
		int error;
	} cases[] = { { BLK_STATUS_OK, 0 },	       { BLK_STATUS_NOTSUPP, -EOPNOTSUPP }, { BLK_STATUS_NOSPC, -ENOSPC },
		      { BLK_STATUS_IOERR, -EIO },      { BLK_STATUS_AGAIN, -EAGAIN },	     { BLK_STATUS_OFFLINE, -ENODEV },
		      { 18, -ETIME } };
	// These pairs map both ways. That does not hold for every error: -EPERM below becomes the I/O
	// error status, which maps back to -EIO.
	for (auto &c : cases) {
		EXPECT_EQ(blk_status_to_errno(c.status), c.error) << (int)c.status;
		EXPECT_EQ(errno_to_blk_status(c.error), c.status) << c.error;
	}
	EXPECT_EQ(blk_status_to_errno(14), 0) << "the unused code";
	EXPECT_EQ(blk_status_to_errno(200), -EIO);
	EXPECT_EQ(errno_to_blk_status(-EPERM), BLK_STATUS_IOERR);
}

TEST_F(bdev, discards)
{
	auto plain = std::make_unique<ram_bdev>(0x00800020, 64, 0);
	EXPECT_EQ(blkdev_issue_discard(&plain->bdev, 0, 8, GFP_NOIO), -EOPNOTSUPP) << "the device cannot";

	auto disk = std::make_unique<ram_bdev>(0x00800021, 4096, ram_bdev::DISCARD);
	memset(disk->data.data(), 0x11, disk->data.size());
	// The builder cuts only at granularity boundaries; the device's own limit is the queue's to split at.
	disk->queue->limits.max_discard_sectors = 1000;
	EXPECT_EQ(blkdev_issue_discard(&disk->bdev, 8, 2048, GFP_NOIO), 0);
	// One record of 2048 sectors, although the limit is 1000, shows that the range was not cut
	// before the queue.
	EXPECT_EQ(disk->discards, (std::vector<std::pair<u64, u64>>{ { 8, 2048 } }));
	// The four bytes checked lie on either side of both ends: sectors 8 to 2055 are zeroed and
	// their neighbours keep 0x11.
	EXPECT_EQ(disk->data[8 * 512 - 1], 0x11);
	EXPECT_EQ(disk->data[8 * 512], 0);
	EXPECT_EQ(disk->data[2056 * 512 - 1], 0);
	EXPECT_EQ(disk->data[2056 * 512], 0x11);

	EXPECT_EQ(blkdev_issue_discard(&disk->bdev, 8, 0, GFP_NOIO), -EINVAL) << "nothing to discard";
	// Blocks are now 8 sectors, so a start at sector 4 falls inside one.
	disk->queue->limits.logical_block_size = 4096;
	EXPECT_EQ(blkdev_issue_discard(&disk->bdev, 4, 8, GFP_NOIO), -EINVAL) << "not on a block boundary";
	EXPECT_EQ(disk->discards.size(), 1u);
	disk->queue->limits.max_discard_sectors = 0;
	EXPECT_EQ(blkdev_issue_discard(&disk->bdev, 8, 8, GFP_NOIO), -EOPNOTSUPP) << "no longer discards";
	// The limit must be back before the last check, or the call would fail as unsupported and not
	// for its range: 4000 + 200 passes sector 4096.
	disk->queue->limits.max_discard_sectors = 1000;
	EXPECT_EQ(blkdev_issue_discard(&disk->bdev, 4000, 200, GFP_NOIO), -EIO) << "past the end";
}
