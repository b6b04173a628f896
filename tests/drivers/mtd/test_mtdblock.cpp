// The caching block driver on RAM flash through the block layer: disk
// names from the MTD numbers, reads and writes in 512-byte sectors, the
// one-eraseblock cache written back at another block, flush and close,
// its error handling, and what NAND, read-only and erase-less devices get.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "drivers/of/of_test.h"
#include "support/kfiles.h"
#include "support/klog.h"
#include "sim/mtd_ram.h"
#include "mtd_test.h"
#include "blktrans_test.h"

#include <zelvo/mtd/mtd.h>
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/blk_mq.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

namespace {

// The tests register simulated flash chips, find or open the disks the block driver makes for
// them, send requests through the block layer and then check what reached the chip. Two things are
// checked: the chip's log of read, erase and write calls, and its raw contents in data. Writes
// stay in the driver's cache until a flush, a switch to another eraseblock, a close or a removal,
// so a test clears the call log before the step it measures. The driver is set up once for the
// whole suite, while chips belong to a single test and must be unregistered before the next one
// starts.
constexpr u32 BLOCK = 0x10000;
// 0x10000 / 512 = 128, so sector 128 is the first one of eraseblock 1.
constexpr unsigned int SECTORS_PER_BLOCK = BLOCK / 512;

struct mtdblock : ::testing::Test {
	// Held by pointer so that a chip keeps its address when the vector grows: the MTD core is
	// given &m.mtd, and tests keep references from master() while adding more chips.
	std::vector<std::unique_ptr<mtd_ram>> masters;
	KlogCapture log;

	static void SetUpTestSuite()
	{
		mtd_disk_test_boot();
		ASSERT_EQ(init_mtdblock(), 0);
	}
	void TearDown() override
	{
		// Each chip is unregistered before it is freed. A test that unregisters a device itself
		// must also take it out of masters, or this loop would unregister it again.
		while (!masters.empty()) {
			EXPECT_EQ(mtd_device_unregister(&masters.back()->mtd), 0);
			masters.pop_back();
		}
		EXPECT_EQ(__mtd_next_device(0), nullptr) << "a test left a device registered";
		ktest_run_tasks();
	}
	// Makes a chip with BLOCK-sized eraseblocks and registers it. The flags change before
	// registration because the disk is created from them then, for example as read-only when
	// MTD_FLAG_WRITEABLE is off. A bit given in both masks ends up set.
	mtd_ram &master(mtd_ram::chip kind = mtd_ram::NOR, u64 size = 4 * BLOCK, u32 flags_off = 0, u32 flags_on = 0)
	{
		masters.push_back(std::make_unique<mtd_ram>(kind, mtd_ram_geometry{.size = size, .erasesize = BLOCK},
							    ("flash" + std::to_string(masters.size())).c_str()));
		mtd_ram &m = *masters.back();
		m.mtd.flags = (m.mtd.flags & ~flags_off) | flags_on;
		EXPECT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
		// Forgets calls made during registration, so a test's counts start at zero.
		m.calls.clear();
		return m;
	}
	// Finds the disk by device number without opening it, so the lookup does not count as an open.
	// The reference is dropped before returning, so the pointer is only good while the device
	// stays registered. Null means no such disk.
	static struct gendisk *disk_of(int index)
	{
		struct block_device *bdev = blkdev_get_no_open(MKDEV(MTD_BLOCK_MAJOR, (unsigned int)index));
		if (!bdev)
			return nullptr;
		struct gendisk *disk = bdev->disk;
		blkdev_put_no_open(bdev);
		return disk;
	}
	// A failed open is recorded as a test failure and becomes null, so callers check for null
	// before going on. Each successful open needs its own blkdev_put(), and the last one triggers
	// the driver's write-back.
	static struct block_device *open(const mtd_ram &m, unsigned int mode = BLK_OPEN_READ | BLK_OPEN_WRITE)
	{
		struct block_device *bdev = blkdev_get_by_dev(MKDEV(MTD_BLOCK_MAJOR, (unsigned int)m.mtd.index), mode,
							      nullptr, nullptr);
		EXPECT_FALSE(IS_ERR(bdev)) << PTR_ERR(bdev);
		return IS_ERR(bdev) ? nullptr : bdev;
	}
	static size_t count(const mtd_ram &m, const char *op) { return m.calls_of(op).size(); }
};

using blktrans_test::flush;
using blktrans_test::sector_io;

// Byte i is seed + 7 * i modulo 256: seed 3 gives 3, 10, 17. Patterns with different seeds differ
// at every offset, so old and new data cannot be confused.
std::vector<u8> pattern(size_t len, u8 seed)
{
	std::vector<u8> v(len);
	for (size_t i = 0; i < len; i++)
		v[i] = (u8)(seed + i * 7);
	return v;
}

TEST_F(mtdblock, disks_take_the_numbers_of_the_mtd_devices)
{
	// The numbers 0 to 3 expected below rely on earlier tests having left no device registered.
	for (int i = 0; i < 4; i++)
		master();
	// Device 2 goes; a new master takes its number again only after 3.
	EXPECT_EQ(mtd_device_unregister(&masters[2]->mtd), 0);
	// Already unregistered, so it must not be left for TearDown.
	masters.erase(masters.begin() + 2);

	// Device 3 keeps its number and its disk after the gap at 2; nothing is renumbered.
	for (int i : {0, 1, 3}) {
		struct gendisk *disk = disk_of(i);
		ASSERT_NE(disk, nullptr) << i;
		EXPECT_EQ(std::string(disk->disk_name), "mtdblock" + std::to_string(i));
		EXPECT_EQ(disk->first_minor, i);
		EXPECT_EQ(disk->minors, 1);
		EXPECT_TRUE(disk->disk_flags & GENHD_FL_NO_PART);
		EXPECT_EQ(get_capacity(disk), 4u * SECTORS_PER_BLOCK);
		EXPECT_EQ(disk->queue->limits.logical_block_size, 512u);
		EXPECT_TRUE(test_bit(QUEUE_FLAG_WC, &disk->queue->queue_flags)) << "flush announces a write cache";
		EXPECT_FALSE(test_bit(QUEUE_FLAG_FUA, &disk->queue->queue_flags));
		EXPECT_TRUE(test_bit(QUEUE_FLAG_NONROT, &disk->queue->queue_flags));
		EXPECT_FALSE(test_bit(QUEUE_FLAG_ADD_RANDOM, &disk->queue->queue_flags));
	}
	EXPECT_EQ(disk_of(2), nullptr) << "the removed device's disk is gone";
}

TEST_F(mtdblock, reads_come_from_flash_and_partial_writes_wait_for_flush)
{
	mtd_ram &m = master();
	auto flash = pattern(4 * BLOCK, 3);
	// Filled directly in the model's memory, past the driver, so the cache knows nothing of it.
	memcpy(m.data.data(), flash.data(), flash.size());
	struct block_device *bdev = open(m);
	ASSERT_NE(bdev, nullptr);

	std::vector<u8> got(4096);
	// Sector 128 + 8 starts at byte 136 * 512 = 69632, which is BLOCK + 4096.
	ASSERT_EQ(sector_io(bdev, BIO_OP_READ, SECTORS_PER_BLOCK + 8, 8, got.data()), 0);
	EXPECT_EQ(memcmp(got.data(), flash.data() + BLOCK + 4096, 4096), 0);

	// Sectors 0 to 3: the block is read once and nothing is erased or programmed yet.
	m.calls.clear();
	auto data = pattern(4 * 512, 99);
	ASSERT_EQ(sector_io(bdev, BIO_OP_WRITE, 0, 4, data.data()), 0);
	ASSERT_EQ(count(m, "read"), 1u);
	EXPECT_EQ(m.calls_of("read")[0].addr, 0u);
	EXPECT_EQ(m.calls_of("read")[0].len, BLOCK);
	EXPECT_EQ(count(m, "erase") + count(m, "write"), 0u);
	EXPECT_EQ(memcmp(m.data.data(), flash.data(), 4 * 512), 0) << "the flash is unchanged";

	// A read of the dirty block comes from the cache.
	m.calls.clear();
	// The eight sectors cover 4096 bytes: the first 2048 are the new data, the rest are flash
	// contents loaded with the block.
	ASSERT_EQ(sector_io(bdev, BIO_OP_READ, 0, 8, got.data()), 0);
	EXPECT_EQ(count(m, "read"), 0u);
	EXPECT_EQ(memcmp(got.data(), data.data(), data.size()), 0);
	EXPECT_EQ(memcmp(got.data() + data.size(), flash.data() + data.size(), 4096 - data.size()), 0);

	// Only 2048 bytes changed, but an erase clears the whole block, so all 64 KiB are programmed
	// again and the untouched part must come back unchanged.
	ASSERT_EQ(flush(bdev), 0);
	ASSERT_EQ(count(m, "erase"), 1u);
	EXPECT_EQ(m.calls_of("erase")[0].len, BLOCK);
	ASSERT_EQ(count(m, "write"), 1u);
	EXPECT_EQ(m.calls_of("write")[0].len, BLOCK);
	EXPECT_EQ(memcmp(m.data.data(), data.data(), data.size()), 0);
	EXPECT_EQ(memcmp(m.data.data() + data.size(), flash.data() + data.size(), BLOCK - data.size()), 0);
	EXPECT_EQ(m.sync_calls, 1u) << "flush synchronises the device";

	// Clean now: a second flush writes nothing.
	m.calls.clear();
	ASSERT_EQ(flush(bdev), 0);
	EXPECT_EQ(count(m, "erase") + count(m, "write"), 0u);
	blkdev_put(bdev, nullptr);
}

TEST_F(mtdblock, a_whole_block_of_sectors_is_written_back_once)
{
	mtd_ram &m = master();
	struct block_device *bdev = open(m);
	ASSERT_NE(bdev, nullptr);
	auto data = pattern(BLOCK, 1);

	// All 128 sectors of block 1 in one request: each sector goes through the cache.
	ASSERT_EQ(sector_io(bdev, BIO_OP_WRITE, SECTORS_PER_BLOCK, SECTORS_PER_BLOCK, data.data()), 0);
	// The driver works sector by sector, so the first one loads the block even though all of it is
	// about to be replaced; the other 127 find it cached.
	EXPECT_EQ(count(m, "read"), 1u);
	EXPECT_EQ(count(m, "erase") + count(m, "write"), 0u);

	// A sector of another block writes the cached one back first.
	auto other = pattern(512, 50);
	ASSERT_EQ(sector_io(bdev, BIO_OP_WRITE, 3 * SECTORS_PER_BLOCK, 1, other.data()), 0);
	ASSERT_EQ(count(m, "erase"), 1u);
	EXPECT_EQ(m.calls_of("erase")[0].addr, BLOCK);
	ASSERT_EQ(count(m, "write"), 1u);
	EXPECT_EQ(m.calls_of("write")[0].addr, BLOCK);
	EXPECT_EQ(memcmp(m.data.data() + BLOCK, data.data(), BLOCK), 0);

	// The last close writes the other block back and synchronises.
	m.calls.clear();
	// No flush was sent for block 3, so its data reaches the flash only through this close.
	blkdev_put(bdev, nullptr);
	ASSERT_EQ(count(m, "erase"), 1u);
	EXPECT_EQ(m.calls_of("erase")[0].addr, 3 * BLOCK);
	EXPECT_EQ(memcmp(m.data.data() + 3 * BLOCK, other.data(), 512), 0);
	EXPECT_GE(m.sync_calls, 1u);
}

TEST_F(mtdblock, a_sector_filling_an_eraseblock_bypasses_the_cache)
{
	// Built by hand because master() fixes the eraseblock at BLOCK. With 512-byte eraseblocks a
	// sector has no neighbours to preserve, so reading the block in first is unnecessary.
	masters.push_back(std::make_unique<mtd_ram>(mtd_ram::NOR, mtd_ram_geometry{.size = 0x2000, .erasesize = 512},
						    "small"));
	mtd_ram &m = *masters.back();
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	struct block_device *bdev = open(m);
	ASSERT_NE(bdev, nullptr);
	auto data = pattern(1024, 11);

	m.calls.clear();
	// Sectors 4 and 5 lie at 2048 and 2560; one request gives two erase and write pairs.
	ASSERT_EQ(sector_io(bdev, BIO_OP_WRITE, 4, 2, data.data()), 0);
	EXPECT_EQ(count(m, "read"), 0u) << "no eraseblock is read in";
	ASSERT_EQ(count(m, "erase"), 2u);
	ASSERT_EQ(count(m, "write"), 2u);
	EXPECT_EQ(m.calls_of("erase")[1].addr, 5u * 512);
	EXPECT_EQ(memcmp(m.data.data() + 4 * 512, data.data(), 1024), 0) << "on the flash before any flush";
	blkdev_put(bdev, nullptr);
}

TEST_F(mtdblock, a_failing_erase_is_logged_and_keeps_the_cache_dirty)
{
	mtd_ram &m = master();
	struct block_device *bdev = open(m);
	ASSERT_NE(bdev, nullptr);
	auto data = pattern(512, 7);

	// Sector 1 is bytes 512 to 1023, but its write-back erases from 0, so a failure at 0x100 hits
	// it.
	ASSERT_EQ(sector_io(bdev, BIO_OP_WRITE, 1, 1, data.data()), 0);
	// The model fails an erase covering this address with -EIO: the cache empties, no retry.
	m.erase_fail_at = 0x100;
	log.clear();
	EXPECT_NE(flush(bdev), 0);
	EXPECT_TRUE(log.contains("mtdblock: erase of region [0x0, 0x10000] on \"" + m.name + "\" failed")) << log.joined();
	m.erase_fail_at = MTD_FAIL_ADDR_UNKNOWN;
	m.calls.clear();
	// Succeeds because nothing is left to write: the sector from the failed flush is gone.
	EXPECT_EQ(flush(bdev), 0);
	EXPECT_EQ(count(m, "erase"), 0u) << "-EIO empties the cache";

	// Another error keeps the block dirty: the next flush tries again.
	ASSERT_EQ(sector_io(bdev, BIO_OP_WRITE, 1, 1, data.data()), 0);
	// A locked block makes the erase fail with an error other than -EIO, which takes the path that
	// keeps the data.
	m.locked.insert(0);
	EXPECT_NE(flush(bdev), 0);
	m.locked.clear();
	m.calls.clear();
	EXPECT_EQ(flush(bdev), 0);
	EXPECT_EQ(count(m, "erase"), 1u) << "the dirty block is written back";
	EXPECT_EQ(memcmp(m.data.data() + 512, data.data(), 512), 0);
	blkdev_put(bdev, nullptr);
}

TEST_F(mtdblock, read_errors_reach_the_request_and_corrected_reads_pass)
{
	mtd_ram &m = master(mtd_ram::NAND);
	struct block_device *bdev = open(m);
	ASSERT_NE(bdev, nullptr);
	std::vector<u8> got(4096);

	// One flip on page 1 reaches the threshold of 1, so the read returns -EUCLEAN. Sectors 4 to 11
	// are pages 1 and 2 of 2048 bytes.
	m.bitflips[1] = 1;
	m.mtd.bitflip_threshold = 1;
	EXPECT_EQ(sector_io(bdev, BIO_OP_READ, 4, 8, got.data()), 0) << "-EUCLEAN is data";
	// Page 2 goes bad only now, since the read above also covered it. Sectors 8 to 15 start there.
	m.uncorrectable.insert(2);
	EXPECT_NE(sector_io(bdev, BIO_OP_READ, 8, 8, got.data()), 0);
	blkdev_put(bdev, nullptr);
}

TEST_F(mtdblock, nand_warns_at_each_first_open)
{
	mtd_ram &m = master(mtd_ram::NAND);
	const std::string warning = "mtdblock: MTD device '" + m.name +
				    "' is NAND, please consider using UBI block devices instead.";

	log.clear();
	struct block_device *a = open(m, BLK_OPEN_READ);
	// The disk is already open, so this second open must add no warning.
	struct block_device *b = open(m, BLK_OPEN_READ);
	ASSERT_TRUE(a && b);
	auto lines = log.texts();
	EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(warning) != l.npos; }),
		  1) << log.joined();
	blkdev_put(b, nullptr);
	blkdev_put(a, nullptr);

	log.clear();
	a = open(m, BLK_OPEN_READ);
	EXPECT_TRUE(log.contains(warning)) << "a later first open warns again";
	blkdev_put(a, nullptr);

	// At most 10 warnings in 500 jiffies: the eleventh first open of a window is quiet.
	ktest_tick(501);
	log.clear();
	// Closing inside the loop makes every pass a first open; otherwise only one would try to warn.
	for (int i = 0; i < 11; i++) {
		a = open(m, BLK_OPEN_READ);
		ASSERT_NE(a, nullptr);
		blkdev_put(a, nullptr);
	}
	lines = log.texts();
	EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(warning) != l.npos; }),
		  10);

	// NOR does not warn.
	mtd_ram &nor = master();
	log.clear();
	a = open(nor, BLK_OPEN_READ);
	EXPECT_FALSE(log.contains("is NAND"));
	blkdev_put(a, nullptr);
}

TEST_F(mtdblock, read_only_and_erase_less_devices)
{
	mtd_ram &ro = master(mtd_ram::NOR, 4 * BLOCK, MTD_FLAG_WRITEABLE);
	struct gendisk *disk = disk_of(ro.mtd.index);
	ASSERT_NE(disk, nullptr);
	EXPECT_TRUE(get_disk_ro(disk));
	EXPECT_FALSE(get_disk_ro(disk_of(master().mtd.index))) << "a writeable device gives a writeable disk";

	// No erase: every sector goes straight to flash, never through a block read.
	mtd_ram &ram = master(mtd_ram::NOR, 4 * BLOCK, 0, MTD_FLAG_NO_ERASE);
	struct block_device *bdev = open(ram);
	ASSERT_NE(bdev, nullptr);
	auto data = pattern(1024, 5);
	// Programming flash can only clear bits and no erase will come first, so the area is put in
	// the erased state for the data to be stored exactly.
	memset(ram.data.data(), 0xff, 4096);
	ASSERT_EQ(sector_io(bdev, BIO_OP_WRITE, 2, 2, data.data()), 0);
	EXPECT_EQ(count(ram, "read"), 0u);
	EXPECT_EQ(count(ram, "erase"), 0u);
	// One write per sector, at 1024 and 1536.
	ASSERT_EQ(count(ram, "write"), 2u);
	EXPECT_EQ(ram.calls_of("write")[0].len, 512u);
	EXPECT_EQ(memcmp(ram.data.data() + 1024, data.data(), 1024), 0);
	blkdev_put(bdev, nullptr);
}

TEST_F(mtdblock, removal_while_open_ends_requests_and_the_last_close_frees)
{
	mtd_ram &m = master();
	struct block_device *bdev = open(m);
	ASSERT_NE(bdev, nullptr);
	auto data = pattern(512, 9);
	// Leaves the sector only in the cache, so the removal has something to write back.
	ASSERT_EQ(sector_io(bdev, BIO_OP_WRITE, 0, 1, data.data()), 0);

	// Removal writes the open device's cache back and drops its reference.
	unsigned int puts = m.put_device_calls;
	EXPECT_EQ(mtd_device_unregister(&m.mtd), 0);
	EXPECT_EQ(memcmp(m.data.data(), data.data(), 512), 0);
	EXPECT_EQ(m.put_device_calls, puts + 1);
	std::vector<u8> got(512);
	// The disk is still open but its device is gone, so the request must end with an error instead
	// of hanging or reaching the chip.
	EXPECT_NE(sector_io(bdev, BIO_OP_READ, 0, 1, got.data()), 0);
	blkdev_put(bdev, nullptr);
	EXPECT_EQ(m.put_device_calls, puts + 1) << "the close after removal drops nothing more";
	// The chip is freed here, after the last close, and is kept from TearDown because it is
	// already unregistered.
	masters.pop_back();
}

} // namespace
