// Sector-range operations on RAM disks: discard bios cut at granularity
// boundaries, run-time refusals, zero-out by WRITE_ZEROES or zero pages
// with its fallback and retry, secure erase within its limit, and the
// read-only refusal before any bio.
#include <memory>
#include <utility>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "sim/ram_bdev.h"
#include "support/kwarn.h"
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/kdev_t.h>
#include <zelvo/string.h>
#include <zelvo/gfp.h>

namespace {

using ranges = std::vector<std::pair<u64, u64>>;

struct blk_lib : ::testing::Test {
	static void SetUpTestSuite() { ktest_disk_boot(); }
	// Entries in submitted pair the operation word with a second value. The word also carries flag
	// bits such as BIO_NO_UNMAP, so it is masked before the comparison.
	static unsigned int count_op(const ram_bdev &d, u32 op)
	{
		unsigned int n = 0;
		for (const auto &s : d.submitted)
			n += (s.first & BIO_OP_MASK) == op;
		return n;
	}
	// Takes byte offsets into the disk's memory, not sectors; from is included and to is not, so
	// an empty range counts as zero.
	static bool zero(const ram_bdev &d, size_t from, size_t to)
	{
		for (size_t i = from; i < to; i++)
			if (d.data[i])
				return false;
		return true;
	}
	// Fills the disk with a non-zero byte, so that zero() can only succeed where an operation
	// really wrote zeroes.
	static void pattern(ram_bdev &d) { memset(d.data.data(), 0xab, d.data.size()); }
};

} // namespace

TEST_F(blk_lib, discards_are_cut_at_granularity_boundaries_of_the_whole_disk)
{
	auto d = std::make_unique<ram_bdev>(MKDEV(9, 0), 64, ram_bdev::DISCARD, "gran", 4);
	d->queue->limits.discard_granularity = 4 * 512;
	// Sectors 3 to 22 with a granularity of 4: the first bio takes 1 sector to reach the boundary
	// at 4, and the other 19 follow in one bio. Only the start is aligned, the tail stays uneven.
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 3, 20, GFP_KERNEL), 0);
	EXPECT_EQ(d->discards, (ranges{ { 3, 1 }, { 4, 19 } }));

	// A partition starting at sector 5: its sector 3 is the disk's 8, already aligned.
	ASSERT_EQ(partition_add_op(&d->disk, 1, 5, 40), 0);
	struct block_device *part = blkdev_get_by_dev(MKDEV(9, 1), BLK_OPEN_WRITE, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(part));
	d->discards.clear();
	// Sector 1 of the partition is sector 6 of the disk, so 2 sectors lead up to the boundary at 8
	// and 8 remain. Cutting by the partition's own numbering would give 3 sectors first.
	EXPECT_EQ(blkdev_issue_discard(part, 1, 10, GFP_KERNEL), 0);
	EXPECT_EQ(d->discards, (ranges{ { 6, 2 }, { 8, 8 } })) << "recorded as the disk's sectors";

	// Read-only: refused before any bio.
	part->read_only = true;
	// Emptied here so that the check below covers just the two refused calls.
	d->submitted.clear();
	EXPECT_EQ(blkdev_issue_discard(part, 0, 8, GFP_KERNEL), -EPERM);
	EXPECT_EQ(blkdev_issue_zeroout(part, 0, 8, GFP_KERNEL, 0), -EPERM);
	EXPECT_TRUE(d->submitted.empty());
	blkdev_put(part, nullptr);

	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 0, 0, GFP_KERNEL), -EINVAL) << "empty";
	// Blocks are now 8 sectors long: a start of 4 or a count of 12 splits a block, while 8 and 16
	// are both whole blocks.
	blk_queue_logical_block_size(d->queue, 4096);
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 4, 8, GFP_KERNEL), -EINVAL) << "misaligned start";
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 8, 12, GFP_KERNEL), -EINVAL) << "misaligned count";
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 8, 16, GFP_KERNEL), 0);
}

TEST_F(blk_lib, refusals_of_discard)
{
	ktest_expect_warning("block/blk-lib.cpp:");
	auto d = std::make_unique<ram_bdev>(MKDEV(9, 0), 64, ram_bdev::DISCARD);
	// The driver turns it down at run time: nothing was discarded, which is allowed.
	d->op_status[BIO_OP_DISCARD] = BLK_STATUS_NOTSUPP;
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 0, 8, GFP_KERNEL), 0);
	d->op_status[BIO_OP_DISCARD] = BLK_STATUS_IOERR;
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 0, 8, GFP_KERNEL), -EIO);
	// The status stays set until changed; it is cleared so that the next error can only come from
	// the zero granularity.
	d->op_status[BIO_OP_DISCARD] = 0;

	KlogCapture log;
	d->queue->limits.discard_granularity = 0;
	EXPECT_EQ(blkdev_issue_discard(&d->bdev, 0, 8, GFP_KERNEL), -EOPNOTSUPP);
	EXPECT_TRUE(log.contains("ram0: Error: discard_granularity is 0."))
		<< log.joined();

	auto plain = std::make_unique<ram_bdev>(MKDEV(9, 16), 64, 0);
	EXPECT_EQ(blkdev_issue_discard(&plain->bdev, 0, 8, GFP_KERNEL), -EOPNOTSUPP);
}

TEST_F(blk_lib, zero_out_by_write_zeroes_or_zero_pages)
{
	auto pages = std::make_unique<ram_bdev>(MKDEV(9, 0), 64, 0);
	pattern(*pages);
	// Covers bytes 512 up to 10752 (21 * 512). The bytes on either side of that range must keep
	// the pattern.
	EXPECT_EQ(blkdev_issue_zeroout(&pages->bdev, 1, 20, GFP_KERNEL, 0), 0);
	EXPECT_TRUE(zero(*pages, 512, 21 * 512));
	EXPECT_EQ(pages->data[511], 0xab);
	EXPECT_EQ(pages->data[21 * 512], 0xab);
	EXPECT_EQ(count_op(*pages, BIO_OP_WRITE), 1u) << "20 sectors of zero pages fit one bio";
	pages->submitted.clear();
	// With no WRITE_ZEROES support and the fallback forbidden, no method is left, so the call
	// fails before it submits a bio.
	EXPECT_EQ(blkdev_issue_zeroout(&pages->bdev, 0, 8, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), -EOPNOTSUPP);
	EXPECT_TRUE(pages->submitted.empty()) << "no I/O";

	auto wz = std::make_unique<ram_bdev>(MKDEV(9, 16), 64, ram_bdev::WRITE_ZEROES);
	wz->queue->limits.max_write_zeroes_sectors = 16;
	pattern(*wz);
	// A limit of 16 cuts 40 sectors into 16, 16 and 8. BLKDEV_ZERO_NOUNMAP has to reach every one
	// of these bios as BIO_NO_UNMAP, not just the first.
	EXPECT_EQ(blkdev_issue_zeroout(&wz->bdev, 0, 40, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP), 0);
	EXPECT_EQ(wz->zeroed, (ranges{ { 0, 16 }, { 16, 16 }, { 32, 8 } }));
	for (const auto &s : wz->submitted)
		EXPECT_TRUE(s.first & BIO_NO_UNMAP);
	EXPECT_EQ(count_op(*wz, BIO_OP_WRITE), 0u);

	// WRITE_ZEROES failing at run time: again with zero pages, unless told not to.
	wz->op_status[BIO_OP_WRITE_ZEROES] = BLK_STATUS_IOERR;
	// The call above zeroed this range, so the pattern is restored; otherwise the zero check would
	// pass without the second attempt writing anything.
	pattern(*wz);
	wz->submitted.clear();
	EXPECT_EQ(blkdev_issue_zeroout(&wz->bdev, 0, 8, GFP_KERNEL, 0), 0);
	EXPECT_TRUE(zero(*wz, 0, 8 * 512));
	EXPECT_EQ(count_op(*wz, BIO_OP_WRITE_ZEROES), 1u);
	EXPECT_EQ(count_op(*wz, BIO_OP_WRITE), 1u);
	// Without the fallback the caller gets the device's own error. The same status is still set
	// for the next call, where the zero limit changes the answer.
	EXPECT_EQ(blkdev_issue_zeroout(&wz->bdev, 0, 8, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), -EIO);
	// A device that dropped its limit meanwhile answers "not supported".
	wz->queue->limits.max_write_zeroes_sectors = 0;
	EXPECT_EQ(blkdev_issue_zeroout(&wz->bdev, 0, 8, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), -EOPNOTSUPP);

	blk_queue_logical_block_size(pages->queue, 4096);
	EXPECT_EQ(blkdev_issue_zeroout(&pages->bdev, 4, 8, GFP_KERNEL, 0), -EINVAL);
}

TEST_F(blk_lib, write_zeroes_bios_stay_below_4_gib_whatever_the_device_allows)
{
	// The stacking default allows any size; one bio's byte count is 32 bits.
	// The disk's capacity is raised past its memory: ranges are recorded.
	auto d = std::make_unique<ram_bdev>(MKDEV(9, 0), 64, ram_bdev::WRITE_ZEROES);
	d->queue->limits.max_write_zeroes_sectors = 0xffffffff;
	// 8388608 sectors of 512 bytes are exactly 4 GiB, so the disk claims 12 GiB.
	// BLKDEV_ZERO_NOFALLBACK in the calls below rules out zero-page writes, which would need real
	// memory behind them.
	set_capacity(&d->disk, 3 * 8388608ull);
	// 8388607 sectors are 4294966784 bytes, which still fits 32 bits; one more sector would make
	// 2^32 and wrap to 0.
	EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 0, 8388607, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), 0);
	EXPECT_EQ(d->zeroed, (ranges{ { 0, 8388607 } })) << "the largest bio: one request";
	d->zeroed.clear();
	// Two full bios cover 16777214 of the 16777216 sectors, which leaves 2 for the third.
	EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 0, 2 * 8388608ull, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), 0);
	EXPECT_EQ(d->zeroed, (ranges{ { 0, 8388607 }, { 8388607, 8388607 }, { 16777214, 2 } }));

	// A limit of exactly the largest bio is kept; one above it is capped.
	d->zeroed.clear();
	d->queue->limits.max_write_zeroes_sectors = 8388608;
	EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 0, 8388608, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), 0);
	EXPECT_EQ(d->zeroed, (ranges{ { 0, 8388607 }, { 8388607, 1 } }));

	// 4 KiB blocks: each bio stays whole blocks.
	d->zeroed.clear();
	d->queue->limits.max_write_zeroes_sectors = 0xffffffff;
	blk_queue_logical_block_size(d->queue, 4096);
	// The cap of 8388607 is rounded down to a multiple of 8 sectors, giving 8388600, and the last
	// block of 8 goes in a second bio.
	EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 0, 8388608, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), 0);
	EXPECT_EQ(d->zeroed, (ranges{ { 0, 8388600 }, { 8388600, 8 } }));
}

TEST_F(blk_lib, zero_out_chains_many_zero_page_bios)
{
	// 1100 pages: bios of at most 256 pages each.
	auto d = std::make_unique<ram_bdev>(MKDEV(9, 0), 8800, 0);
	pattern(*d);
	struct bio *bio = nullptr;
	// This variant hands back the last bio of the chain unsubmitted. The caller must submit it,
	// wait for it and drop it; its completion also stands for the earlier bios chained to it.
	ASSERT_EQ(__blkdev_issue_zeroout(&d->bdev, 0, 8800, GFP_KERNEL, &bio, 0), 0);
	ASSERT_NE(bio, nullptr);
	EXPECT_EQ(submit_bio_wait(bio), 0);
	bio_put(bio);
	// Four bios of 256 pages hold 1024 of the 1100 pages, and the fifth takes the remaining 76.
	EXPECT_EQ(count_op(*d, BIO_OP_WRITE), 5u);
	EXPECT_TRUE(zero(*d, 0, d->data.size()));
}

TEST_F(blk_lib, secure_erase_stays_within_its_limit)
{
	auto d = std::make_unique<ram_bdev>(MKDEV(9, 0), 64, ram_bdev::SECURE_ERASE);
	d->queue->limits.max_secure_erase_sectors = 8;
	// Cuts are counted from the start sector and not aligned as for discard: 2 + 8 = 10, 10 + 8 =
	// 18, then the last 4.
	EXPECT_EQ(blkdev_issue_secure_erase(&d->bdev, 2, 20, GFP_KERNEL), 0);
	EXPECT_EQ(d->erased, (ranges{ { 2, 8 }, { 10, 8 }, { 18, 4 } }));
	d->bdev.read_only = true;
	EXPECT_EQ(blkdev_issue_secure_erase(&d->bdev, 0, 8, GFP_KERNEL), -EPERM);
	// Made writable again so that the next refusal comes from the alignment and not from the
	// read-only check.
	d->bdev.read_only = false;
	blk_queue_logical_block_size(d->queue, 4096);
	EXPECT_EQ(blkdev_issue_secure_erase(&d->bdev, 4, 8, GFP_KERNEL), -EINVAL);
	// 7 sectors hold no whole 8-sector block, so the usable limit is nothing. The range itself is
	// aligned, which keeps -EINVAL out of the way.
	d->queue->limits.max_secure_erase_sectors = 7;
	EXPECT_EQ(blkdev_issue_secure_erase(&d->bdev, 0, 8, GFP_KERNEL), -EOPNOTSUPP)
		<< "less than one logical block";

	auto plain = std::make_unique<ram_bdev>(MKDEV(9, 16), 64, 0);
	EXPECT_EQ(blkdev_issue_secure_erase(&plain->bdev, 0, 8, GFP_KERNEL), -EOPNOTSUPP);
}
