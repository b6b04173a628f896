// Queue limits: the defaults and the stacking start, the setters' minimums
// and roundings with their messages, the caps on the transfer size, the
// read-ahead sizing, and stacking (least common multiples, alignment at a
// start sector, the misalignment notice).
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "sim/ram_bdev.h"
#include "support/kwarn.h"
#include <zelvo/backing-dev-defs.h>
#include <zelvo/blkdev.h>
#include <zelvo/panic.h>
#include <zelvo/string.h>

namespace {

// A queue, a disk and its backing device are linked by hand and registered nowhere, so the setters
// can be watched on plain memory. SetUp() restores only the limits. Queue flags and backing-device
// values carry over when a test calls it again.
struct limits : ::testing::Test {
	static void SetUpTestSuite() { ktest_disk_boot(); }
	void SetUp() override
	{
		// Rearms warnings that fire once, so that the warning counts in a test do not depend on
		// which tests ran before.
		clear_warn_once_set(1);
		// The links matter to the setters themselves: a new transfer size is passed on through the
		// queue's disk to its bdi, which the_backing_device_follows reads back.
		q.disk = &disk;
		disk.queue = &q;
		disk.bdi = &bdi;
		blk_set_default_limits(&q.limits);
	}
	struct request_queue q {};
	struct gendisk disk {};
	struct backing_dev_info bdi {};
};

using field = u32 queue_limits::*;

// Field by field: the two bytes of padding before dma_alignment do not count.
bool same_limits(const struct queue_limits &a, const struct queue_limits &b)
{
	// The compared block ends just after the one-byte zoned field. A memcmp() of the whole
	// structure would also compare the padding, which a memset() pattern leaves different from a
	// zeroed initializer.
	const size_t fields_end = offsetof(struct queue_limits, zoned) + 1;
	return !memcmp(&a, &b, fields_end) && a.dma_alignment == b.dma_alignment;
}

} // namespace

TEST_F(limits, defaults_and_the_stacking_start)
{
	// Every field, in order, as a new queue and a stacking driver start.
	struct queue_limits want_default = { 0,	  0xffffffff, 0, 255, 0,   0, 255, 0, 65536, 512, 512, 0,
					     512, 0,	      0, 0,   0,   0, 0,   0, 0,     0,	  128, 0,
					     1,	  0,	      0, 0,   0,   511 };
	// Limits that stacking combines by taking the smaller value start at their largest here, so
	// the first bottom device decides them: max_hw_sectors is 0xffffffff instead of 255,
	// max_segments 65535 instead of 128. Block sizes start at 512 because stacking raises them.
	struct queue_limits want_stacking = { 0,   0xffffffff, 0,	   0xffffffff, 0xffffffff, 0, 0xffffffff, 0,
					      0xffffffff, 512, 512,	   0,	       512,	   0, 0,	  0,
					      0,	  0xffffffff, 0xffffffff, 0,	       0,	   0, 65535,	  0,
					      65535,	  0,	     0,		   0,	       0,	   511 };
	struct queue_limits lim;
	// A pattern that is neither zero nor a default exposes a field the function forgets to write.
	memset(&lim, 0x5a, sizeof(lim));
	lim.partial_stripes_expensive = 1;
	blk_set_default_limits(&lim);
	EXPECT_EQ(lim.partial_stripes_expensive, 1) << "left as it was";
	// Cleared by hand, since the defaults do not touch it and the expected tables hold 0 there.
	lim.partial_stripes_expensive = 0;
	EXPECT_TRUE(same_limits(lim, want_default));
	// Applied on top of the defaults, so the fields that differ between the two tables must really
	// be overwritten.
	blk_set_stacking_limits(&lim);
	EXPECT_TRUE(same_limits(lim, want_stacking));
}

// Each case starts from the defaults, runs its setters and checks fields
// of the limits and the message, when one is due.
TEST_F(limits, setters)
{
	ktest_expect_warning("block/blk-settings.cpp:");
	// Limits are named by pointers to members, so one loop can check different fields for
	// different cases. A null message means that no "set to minimum" line may appear.
	struct {
		const char *what;
		std::function<void(struct request_queue *)> set;
		std::vector<std::pair<field, u32>> want;
		const char *message;
	} cases[] = {
		{ "below a page", [](auto *q) { blk_queue_max_hw_sectors(q, 4); },
		  { { &queue_limits::max_hw_sectors, 8 }, { &queue_limits::max_sectors, 8 } },
		  "blk_queue_max_hw_sectors: set to minimum 8" },
		{ "a page", [](auto *q) { blk_queue_max_hw_sectors(q, 8); }, { { &queue_limits::max_hw_sectors, 8 } },
		  nullptr },
		{ "4096-byte blocks",
		  [](auto *q) {
			  // A 4096-byte block is 8 sectors, so 1023 sectors are cut to 127 whole blocks, 1016
			  // sectors.
			  blk_queue_logical_block_size(q, 4096);
			  blk_queue_max_hw_sectors(q, 1023);
		  },
		  { { &queue_limits::max_hw_sectors, 1016 }, { &queue_limits::max_sectors, 1016 } }, nullptr },
		{ "the default cap", [](auto *q) { blk_queue_max_hw_sectors(q, 8192); },
		  { { &queue_limits::max_hw_sectors, 8192 }, { &queue_limits::max_sectors, 2560 } }, nullptr },
		{ "a user cap",
		  [](auto *q) {
			  // The user's cap takes the place of the default 2560 sectors, and max_sectors
			  // becomes 512 although the hardware takes 8192.
			  q->limits.user_max_sectors = 512;
			  blk_queue_max_hw_sectors(q, 8192);
		  },
		  { { &queue_limits::max_sectors, 512 } }, nullptr },
		{ "the device's own limit",
		  [](auto *q) {
			  // The device's limit lowers max_sectors only: the smallest of 8192, 1000 and the
			  // default 2560 is 1000, while max_hw_sectors keeps the 8192 it was given.
			  q->limits.device_max_sectors = 1000;
			  blk_queue_max_hw_sectors(q, 8192);
		  },
		  { { &queue_limits::max_hw_sectors, 8192 }, { &queue_limits::max_sectors, 1000 } }, nullptr },
		{ "logical blocks raise the rest", [](auto *q) { blk_queue_logical_block_size(q, 4096); },
		  { { &queue_limits::physical_block_size, 4096 },
		    { &queue_limits::io_min, 4096 },
		    { &queue_limits::max_hw_sectors, 248 },
		    { &queue_limits::max_sectors, 248 } },
		  nullptr },
		{ "physical blocks no smaller than logical",
		  [](auto *q) {
			  // The logical size has already pulled the physical size up to 2048, so the request
			  // for 1024 below is raised to 2048 again and io_min stays with it.
			  blk_queue_logical_block_size(q, 2048);
			  blk_queue_physical_block_size(q, 1024);
		  },
		  { { &queue_limits::physical_block_size, 2048 }, { &queue_limits::io_min, 2048 } }, nullptr },
		{ "io_min no smaller than a block", [](auto *q) { blk_queue_io_min(q, 256); },
		  { { &queue_limits::io_min, 512 } }, nullptr },
		{ "alignment within the physical block",
		  [](auto *q) {
			  // The physical size has to come first because the offset is reduced by it: 5120
			  // within 4096 leaves 1024, but within the default 512 it would leave 0.
			  blk_queue_physical_block_size(q, 4096);
			  blk_queue_alignment_offset(q, 4096 + 1024);
		  },
		  { { &queue_limits::alignment_offset, 1024 } }, nullptr },
		{ "a boundary below a page", [](auto *q) { blk_queue_segment_boundary(q, 0x7ff); },
		  { { &queue_limits::segment_boundary_mask, 0xfff } }, "blk_queue_segment_boundary: set to minimum fff" },
		{ "a page boundary", [](auto *q) { blk_queue_segment_boundary(q, 0xfff); },
		  { { &queue_limits::segment_boundary_mask, 0xfff } }, nullptr },
		{ "segments below a page", [](auto *q) { blk_queue_max_segment_size(q, 4095); },
		  { { &queue_limits::max_segment_size, 4096 } }, "blk_queue_max_segment_size: set to minimum 4096" },
		{ "a virtual boundary", [](auto *q) { blk_queue_virt_boundary(q, 4095); },
		  { { &queue_limits::virt_boundary_mask, 4095 }, { &queue_limits::max_segment_size, 0xffffffff } },
		  nullptr },
		{ "discards", [](auto *q) { blk_queue_max_discard_sectors(q, 777); },
		  { { &queue_limits::max_discard_sectors, 777 }, { &queue_limits::hw_max_discard_sectors, 777 } },
		  nullptr },
		{ "DMA alignment only rises",
		  [](auto *q) {
			  // 1023 is above the default mask of 511 and replaces it; the 3 that follows is
			  // smaller and changes nothing.
			  blk_queue_update_dma_alignment(q, 1023);
			  blk_queue_update_dma_alignment(q, 3);
		  },
		  { { &queue_limits::dma_alignment, 1023 } }, nullptr },
	};
	for (auto &c : cases) {
		// Called by hand to give the case fresh defaults and rearmed warnings. The log capture
		// starts after it and sees only what the setters print.
		SetUp();
		KlogCapture log;
		c.set(&q);
		for (auto &w : c.want)
			EXPECT_EQ(q.limits.*w.first, w.second) << c.what;
		if (c.message)
			EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.joined();
		else
			EXPECT_FALSE(log.contains("set to minimum")) << c.what;
	}
	// Set directly to imitate the result of an earlier bad stacking. Even an offset of 0 must
	// clear the flag.
	q.limits.limits_misaligned = 1;
	blk_queue_alignment_offset(&q, 0);
	EXPECT_EQ(q.limits.limits_misaligned, 0) << "a new offset clears it";

	KlogCapture log;
	// Zero segments would let no data through, so the value is raised to 1 and the change is
	// logged.
	blk_queue_max_segments(&q, 0);
	EXPECT_EQ(q.limits.max_segments, 1);
	EXPECT_TRUE(log.contains("blk_queue_max_segments: set to minimum 1"));

	// With a virtual boundary a segment size is stored, with one warning.
	blk_queue_virt_boundary(&q, 4095);
	// The count is taken after the boundary is set, so only the two size calls below are measured.
	// Both sizes are stored, but only the first call warns.
	unsigned int warnings = ktest_warning_count();
	blk_queue_max_segment_size(&q, 8192);
	blk_queue_max_segment_size(&q, 16384);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(q.limits.max_segment_size, 16384u);

	// The mask 8191 asks for more than the 4096-byte page, which ends in a panic instead of a
	// rounding.
	EXPECT_TRUE(ktest_catch_panic([&] { blk_queue_update_dma_alignment(&q, 8191); })) << "beyond a page";
}

TEST_F(limits, the_backing_device_follows)
{
	ktest_expect_warning("block/blk-settings.cpp:");
	// The request of 8192 sectors is capped at the default 2560. With 8 sectors to a 4096-byte
	// page, that gives 320 pages.
	blk_queue_max_hw_sectors(&q, 8192);
	EXPECT_EQ(bdi.io_pages, 320u) << "2560 sectors";
	// 1 MiB is 256 pages, and the read-ahead is twice that.
	blk_queue_io_opt(&q, 1 << 20);
	EXPECT_EQ(q.limits.io_opt, 1u << 20);
	EXPECT_EQ(bdi.ra_pages, 512u) << "two optimal transfers";
	// Two transfers of one page would be only 2 pages, so the floor of 32 pages applies.
	blk_queue_io_opt(&q, 4096);
	EXPECT_EQ(bdi.ra_pages, 32u) << "never below 32 pages";
	// Writing the fields directly bypasses the setters, so the backing device keeps its old sizes
	// until disk_update_readahead() runs. Then 512 KiB gives 2 * 128 = 256 pages and 64 sectors
	// give 8.
	q.limits.io_opt = 1 << 19;
	q.limits.max_sectors = 64;
	disk_update_readahead(&disk);
	EXPECT_EQ(bdi.ra_pages, 256u);
	EXPECT_EQ(bdi.io_pages, 8u);

	blk_queue_write_cache(&q, true, true);
	EXPECT_TRUE(test_bit(QUEUE_FLAG_HW_WC, &q.queue_flags) && test_bit(QUEUE_FLAG_WC, &q.queue_flags) &&
		    test_bit(QUEUE_FLAG_FUA, &q.queue_flags));
	// The two arguments are independent: switching the cache off clears both cache flags, while
	// the FUA flag follows its own argument.
	blk_queue_write_cache(&q, false, true);
	EXPECT_FALSE(test_bit(QUEUE_FLAG_HW_WC, &q.queue_flags) || test_bit(QUEUE_FLAG_WC, &q.queue_flags));
	EXPECT_TRUE(test_bit(QUEUE_FLAG_FUA, &q.queue_flags));

	// Zoned devices are refused: the settings stay, with warnings.
	unsigned int warnings = ktest_warning_count();
	// The queue is not zoned, so the limit stays 0. The call is repeated to show that this
	// warning, unlike the one for segment sizes, is not limited to one appearance.
	blk_queue_max_zone_append_sectors(&q, 64);
	blk_queue_max_zone_append_sectors(&q, 64);
	EXPECT_EQ(ktest_warning_count(), warnings + 2) << "every call";
	EXPECT_EQ(q.limits.max_zone_append_sectors, 0u);
	// The two models end differently: BLK_ZONED_HA leaves the disk at none, while BLK_ZONED_HM is
	// stored with the write granularity still 0. Together the two calls add two warnings.
	disk_set_zoned(&disk, BLK_ZONED_HA);
	EXPECT_EQ(q.limits.zoned, BLK_ZONED_NONE);
	disk_set_zoned(&disk, BLK_ZONED_HM);
	EXPECT_EQ(q.limits.zoned, BLK_ZONED_HM);
	EXPECT_EQ(q.limits.zone_write_granularity, 0u);
	EXPECT_EQ(ktest_warning_count(), warnings + 4);
}

TEST_F(limits, stacking)
{
	struct queue_limits top, bottom;
	// Stacking accumulates in top, so a section that must not see earlier results starts from
	// here. Calls without a fresh() in between deliberately build on each other.
	auto fresh = [&] {
		blk_set_stacking_limits(&top);
		blk_set_default_limits(&bottom);
	};

	// Optimal sizes combine to their least common multiple; zeros do not count.
	fresh();
	// 98304 is 3 * 32768 and 65536 is 2 * 32768, so their least common multiple is 6 * 32768 =
	// 196608.
	top.io_opt = 98304;
	bottom.io_opt = 65536;
	EXPECT_EQ(blk_stack_limits(&top, &bottom, 0), 0);
	EXPECT_EQ(top.io_opt, 196608u);
	bottom.io_opt = 0;
	EXPECT_EQ(blk_stack_limits(&top, &bottom, 0), 0);
	EXPECT_EQ(top.io_opt, 196608u);

	// Transfer limits take the smaller non-zero value, whole blocks of at least a page.
	fresh();
	// With 512-byte blocks, 1001 needs no rounding. The zeros set below mean "no limit given" and
	// leave the top's value alone, whereas the bottom's default of 0 for write zeroes wins because
	// that field uses a plain minimum.
	bottom.max_sectors = 1001;
	bottom.device_max_sectors = 0;
	bottom.max_segments = 0;
	bottom.chunk_sectors = 48;
	top.chunk_sectors = 0;
	EXPECT_EQ(blk_stack_limits(&top, &bottom, 0), 0);
	EXPECT_EQ(top.max_sectors, 1001u);
	EXPECT_EQ(top.max_hw_sectors, 255u);
	EXPECT_EQ(top.device_max_sectors, 0xffffffffu) << "the bottom gave none";
	EXPECT_EQ(top.max_segments, 65535);
	EXPECT_EQ(top.chunk_sectors, 48u);
	EXPECT_EQ(top.max_write_zeroes_sectors, 0u) << "a plain minimum";
	// Stacked onto the same top, blocks now being 8 sectors: 4 sectors round down to 0 and are
	// lifted to one page, 8, while 255 rounds down to 31 blocks, 248.
	bottom.logical_block_size = bottom.physical_block_size = bottom.io_min = 4096;
	bottom.max_sectors = 4;
	EXPECT_EQ(blk_stack_limits(&top, &bottom, 0), 0);
	EXPECT_EQ(top.max_sectors, 8u);
	EXPECT_EQ(top.max_hw_sectors, 248u);

	// A 4096-byte bottom one sector in is off by 3584 bytes, no whole block.
	fresh();
	bottom.logical_block_size = bottom.physical_block_size = bottom.io_min = 4096;
	// Sector 1 is byte 512, and 4096 - 512 = 3584 bytes remain to the next block. The -1 reports
	// the misalignment, but the limits are still combined.
	EXPECT_EQ(blk_stack_limits(&top, &bottom, 1), -1);
	EXPECT_EQ(top.alignment_offset, 3584u);
	EXPECT_EQ(top.limits_misaligned, 1);
	fresh();
	bottom.logical_block_size = bottom.physical_block_size = bottom.io_min = 4096;
	// Sector 8 is byte 4096, exactly one block in, so nothing is left over.
	EXPECT_EQ(blk_stack_limits(&top, &bottom, 8), 0);
	EXPECT_EQ(top.alignment_offset, 0u);
	EXPECT_EQ(top.logical_block_size, 4096u);
	EXPECT_EQ(top.limits_misaligned, 0);

	// Discard alignment is taken at the start sector, within the granularity.
	fresh();
	// Sector 3 is byte 1536, and the next 4096-byte granule begins 4096 - 1536 = 2560 bytes later.
	bottom.max_discard_sectors = 2048;
	bottom.discard_granularity = 4096;
	EXPECT_EQ(blk_stack_limits(&top, &bottom, 3), 0);
	EXPECT_EQ(top.max_discard_sectors, 2048u);
	EXPECT_EQ(top.discard_granularity, 4096u);
	EXPECT_EQ(top.discard_alignment, 2560u);
	EXPECT_EQ(top.discard_limits_misaligned, 0);

	// A misaligned stack is told, with the disk and the device, and the read-ahead is sized.
	auto md = std::make_unique<ram_bdev>(0x00800040, 64, 0, "md0");
	auto part = std::make_unique<ram_bdev>(0x00800041, 64, 0, "ram7");
	blk_set_stacking_limits(&md->queue->limits);
	// The setter is used here instead of a plain store because it also raises the physical size
	// and io_min to 4096.
	blk_queue_logical_block_size(part->queue, 4096);
	part->queue->limits.io_opt = 1 << 20;
	KlogCapture log;
	// The offset here is in bytes, not in sectors as for blk_stack_limits(): 512 means sector 1,
	// which misaligns a 4096-byte device. The read-ahead comes from the stacked io_opt, twice 256
	// pages.
	disk_stack_limits(&md->disk, &part->bdev, 512);
	EXPECT_TRUE(log.contains("md0: Warning: Device ram7 is misaligned")) << log.joined();
	EXPECT_EQ(md->disk.bdi->ra_pages, 512u);
	log.clear();
	// Starts the top over so that the misaligned flag from the first attempt cannot carry into the
	// aligned one.
	blk_set_stacking_limits(&md->queue->limits);
	disk_stack_limits(&md->disk, &part->bdev, 4096);
	EXPECT_FALSE(log.contains("misaligned"));
	EXPECT_EQ(bdev_alignment_offset(&md->bdev), 0);
	// The flag alone decides the answer: the offset was 0 just before, and -1 now stands for "no
	// usable alignment".
	md->queue->limits.limits_misaligned = 1;
	EXPECT_EQ(bdev_alignment_offset(&md->bdev), -1);
}
