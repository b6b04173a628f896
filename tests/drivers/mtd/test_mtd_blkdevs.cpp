// The block translation layer with two test drivers on RAM flash: device
// numbers, disk names and their limits; the disk's open and close with the
// driver's hooks and the MTD reference; requests served sector by sector
// and segment by segment, flush and discard requests, a driver without
// writesect, and requests after removal.
#include <memory>
#include <string>
#include <vector>

#include "drivers/of/of_test.h"
#include "support/kfiles.h"
#include "support/klog.h"
#include "sim/mtd_ram.h"
#include "mtd_test.h"
#include "blktrans_test.h"

#include <zelvo/mtd/blktrans.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace {

// What the test drivers were asked to do.
struct driver_log {
	std::vector<unsigned long> reads, writes;
	unsigned int flushes = 0, opens = 0, releases = 0;
	std::vector<std::pair<unsigned long, unsigned int>> discards;
	// readsect fails at this block; open answers open_result.
	unsigned long fail_block = ~0ul;
	int open_result = 0;
	// add_mtd creates a device for each MTD device while set.
	bool add = false;
} logged;

int test_readsect(struct mtd_blktrans_dev *, unsigned long block, u8 *buf)
{
	logged.reads.push_back(block);
	if (block == logged.fail_block)
		return -EIO;
	memset(buf, (int)(block & 0xff), 512);
	return 0;
}
int test_writesect(struct mtd_blktrans_dev *, unsigned long block, const u8 *)
{
	logged.writes.push_back(block);
	return 0;
}
int test_flush(struct mtd_blktrans_dev *) { return logged.flushes++, 0; }
int test_discard(struct mtd_blktrans_dev *, unsigned long block, unsigned int nr)
{
	logged.discards.emplace_back(block, nr);
	return 0;
}
int test_open(struct mtd_blktrans_dev *)
{
	logged.opens++;
	return logged.open_result;
}
void test_release(struct mtd_blktrans_dev *) { logged.releases++; }

void test_add_mtd(struct mtd_blktrans_ops *tr, struct mtd_info *mtd)
{
	if (!logged.add)
		return;
	auto *dev = (struct mtd_blktrans_dev *)kzalloc(sizeof(struct mtd_blktrans_dev), GFP_KERNEL);
	dev->tr = tr;
	dev->mtd = mtd;
	dev->devnum = -1;
	dev->size = (unsigned long)(mtd->size >> 9);
	if (add_mtd_blktrans_dev(dev))
		kfree(dev);
}
void test_remove_dev(struct mtd_blktrans_dev *dev) { del_mtd_blktrans_dev(dev); }

// Lettered names, read-only: no writesect.
struct mtd_blktrans_ops lettered = {
	.name = "tl",
	.part_bits = 1,
	.blksize = 512,
	.readsect = test_readsect,
	.flush = test_flush,
	.add_mtd = test_add_mtd,
	.remove_dev = test_remove_dev,
};
// Numbered names with every optional operation the layer serves.
struct mtd_blktrans_ops numbered = {
	.name = "tn",
	.part_bits = 0,
	.blksize = 512,
	.readsect = test_readsect,
	.writesect = test_writesect,
	.discard = test_discard,
	.flush = test_flush,
	.open = test_open,
	.release = test_release,
	.add_mtd = test_add_mtd,
	.remove_dev = test_remove_dev,
};

struct blktrans : ::testing::Test {
	std::vector<std::unique_ptr<mtd_ram>> masters;

	static void SetUpTestSuite()
	{
		mtd_disk_test_boot();
		ASSERT_EQ(register_mtd_blktrans(&lettered), 0);
		ASSERT_EQ(register_mtd_blktrans(&numbered), 0);
		ASSERT_GT(lettered.major, 0) << "major 0 asks for a dynamic one";
		ASSERT_NE(lettered.major, numbered.major);
		ASSERT_EQ(numbered.blkshift, 9);
	}
	void SetUp() override { logged = {}; }
	void TearDown() override
	{
		while (!masters.empty()) {
			EXPECT_EQ(mtd_device_unregister(&masters.back()->mtd), 0);
			masters.pop_back();
		}
		EXPECT_TRUE(list_empty(&lettered.devs) && list_empty(&numbered.devs)) << "a test left a device";
		ktest_run_tasks();
	}
	mtd_ram &master()
	{
		masters.push_back(std::make_unique<mtd_ram>(mtd_ram::NOR, mtd_ram_geometry{.size = 0x20000},
							    ("flash" + std::to_string(masters.size())).c_str()));
		EXPECT_EQ(mtd_device_register(&masters.back()->mtd, nullptr, 0), 0);
		return *masters.back();
	}
	// A device of tr numbered devnum (-1: the lowest free) on mtd: the record, or the error.
	static int add(struct mtd_blktrans_ops *tr, struct mtd_info *mtd, int devnum, struct mtd_blktrans_dev **out)
	{
		auto *dev = (struct mtd_blktrans_dev *)kzalloc(sizeof(struct mtd_blktrans_dev), GFP_KERNEL);
		dev->tr = tr;
		dev->mtd = mtd;
		dev->devnum = devnum;
		dev->size = 8;
		mutex_lock(&mtd_table_mutex);
		int ret = add_mtd_blktrans_dev(dev);
		mutex_unlock(&mtd_table_mutex);
		if (ret)
			kfree(dev);
		*out = ret ? nullptr : dev;
		return ret;
	}
	static void del(struct mtd_blktrans_dev *dev)
	{
		mutex_lock(&mtd_table_mutex);
		del_mtd_blktrans_dev(dev);
		mutex_unlock(&mtd_table_mutex);
	}
	// The disk of the driver's newest device.
	static struct block_device *open(struct mtd_blktrans_ops *tr, unsigned int mode = BLK_OPEN_READ | BLK_OPEN_WRITE)
	{
		struct mtd_blktrans_dev *dev = list_last_entry(&tr->devs, struct mtd_blktrans_dev, list);
		return blkdev_get_by_dev(MKDEV((unsigned int)tr->major, (unsigned int)dev->disk->first_minor), mode,
					 nullptr, nullptr);
	}
};

using blktrans_test::flush;
using blktrans_test::request;
using blktrans_test::sector_io;

TEST_F(blktrans, numbers_fill_gaps_and_names_follow_the_partition_bits)
{
	mtd_ram &m = master();
	struct mtd_blktrans_dev *d[8] = {};

	// Lettered: a, z, then two letters up to zz; 702 has no name.
	struct {
		int devnum;
		int result;
		const char *name;
	} lettered_cases[] = {
		{0, 0, "tla"}, {25, 0, "tlz"}, {26, 0, "tlaa"}, {701, 0, "tlzz"},
		{702, -EBUSY, nullptr}, {26, -EBUSY, nullptr}, {-1, 0, "tlb"},
	};
	int n = 0;
	for (auto &c : lettered_cases) {
		struct mtd_blktrans_dev *dev;
		EXPECT_EQ(add(&lettered, &m.mtd, c.devnum, &dev), c.result) << c.devnum;
		if (!dev)
			continue;
		d[n++] = dev;
		EXPECT_STREQ(dev->disk->disk_name, c.name);
		EXPECT_EQ(dev->disk->first_minor, dev->devnum << 1);
		EXPECT_EQ(dev->disk->minors, 2);
		EXPECT_FALSE(dev->disk->disk_flags & GENHD_FL_NO_PART);
		EXPECT_TRUE(dev->readonly) << "no writesect";
		EXPECT_TRUE(get_disk_ro(dev->disk));
	}
	// devs stays ordered by number.
	std::vector<int> order;
	struct mtd_blktrans_dev *dev;
	list_for_each_entry(dev, &lettered.devs, list)
		order.push_back(dev->devnum);
	EXPECT_EQ(order, (std::vector<int>{0, 1, 25, 26, 701}));
	for (int i = 0; i < n; i++)
		del(d[i]);

	// Numbered: the first gap, then after the last; the last minor and the first beyond it.
	n = 0;
	for (int devnum : {0, 1, 3})
		ASSERT_EQ(add(&numbered, &m.mtd, devnum, &d[n++]), 0);
	ASSERT_EQ(add(&numbered, &m.mtd, -1, &d[n++]), 0);
	EXPECT_STREQ(d[3]->disk->disk_name, "tn2");
	EXPECT_TRUE(d[3]->disk->disk_flags & GENHD_FL_NO_PART);
	ASSERT_EQ(add(&numbered, &m.mtd, -1, &d[n++]), 0);
	EXPECT_STREQ(d[4]->disk->disk_name, "tn4");
	ASSERT_EQ(add(&numbered, &m.mtd, 0xfffff, &d[n++]), 0);
	EXPECT_STREQ(d[5]->disk->disk_name, "tn1048575");
	EXPECT_EQ(add(&numbered, &m.mtd, 0x100000, &dev), -EBUSY);
	EXPECT_FALSE(d[0]->readonly);
	EXPECT_EQ(get_capacity(d[0]->disk), 8u);
	for (int i = 0; i < n; i++)
		del(d[i]);
}

TEST_F(blktrans, disks_go_live_at_the_end_of_registration_and_leave_with_the_device)
{
	logged.add = true;
	mtd_ram &m = master();
	struct block_device *bdev = open(&numbered);
	ASSERT_FALSE(IS_ERR(bdev)) << PTR_ERR(bdev);
	EXPECT_STREQ(bdev->disk->disk_name, "tn0");
	EXPECT_EQ(disk_to_dev(bdev->disk)->parent, &m.mtd.dev);
	EXPECT_EQ(bdev->disk->queue->limits.discard_granularity, 512u);
	EXPECT_GT(bdev->disk->queue->limits.max_discard_sectors, 0u);
	blkdev_put(bdev, nullptr);

	// The MTD device goes: its disks go with it.
	EXPECT_EQ(mtd_device_unregister(&m.mtd), 0);
	masters.pop_back();
	EXPECT_TRUE(list_empty(&numbered.devs));
	EXPECT_TRUE(list_empty(&lettered.devs));
}

TEST_F(blktrans, opens_are_counted_and_hold_one_mtd_reference)
{
	logged.add = true;
	mtd_ram &m = master();
	unsigned int gets = m.get_device_calls;

	struct block_device *a = open(&numbered, BLK_OPEN_READ);
	struct block_device *b = open(&numbered);
	ASSERT_FALSE(IS_ERR(a) || IS_ERR(b));
	EXPECT_EQ(logged.opens, 1u);
	EXPECT_EQ(m.get_device_calls, gets + 1);
	blkdev_put(b, nullptr);
	EXPECT_EQ(logged.releases, 0u);
	blkdev_put(a, nullptr);
	EXPECT_EQ(logged.releases, 1u);
	EXPECT_EQ(m.put_device_calls, m.get_device_calls);

	// The driver refuses: nothing is held.
	logged.open_result = -EROFS;
	EXPECT_EQ(PTR_ERR(open(&numbered)), -EROFS);
	EXPECT_EQ(m.get_device_calls, gets + 1);
	// The MTD reference fails: the driver's open is undone.
	logged.open_result = 0;
	m.get_device_result = -EBUSY;
	EXPECT_EQ(PTR_ERR(open(&numbered)), -EBUSY);
	EXPECT_EQ(logged.releases, 2u);
	m.get_device_result = 0;

	// Without a getgeo the geometry is not known.
	struct block_device *c = open(&numbered);
	ASSERT_FALSE(IS_ERR(c));
	struct hd_geometry geo = {};
	EXPECT_EQ(c->disk->disk_ops->getgeo(c, &geo), -ENOTTY);
	blkdev_put(c, nullptr);
}

TEST_F(blktrans, reads_go_sector_by_sector_and_a_failed_segment_spares_the_rest)
{
	logged.add = true;
	mtd_ram &m = master();
	struct block_device *bdev = open(&numbered);
	ASSERT_FALSE(IS_ERR(bdev));
	// The lettered disk takes partitions: its scan at the add read its first page.
	logged.reads.clear();

	std::vector<struct page *> pages;
	logged.fail_block = 3;
	EXPECT_NE(sector_io(bdev, BIO_OP_READ, 0, 16, nullptr, &pages), 0);
	// The first segment stops at its failing sector; the second is still read.
	EXPECT_EQ(logged.reads, (std::vector<unsigned long>{0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15}));
	u8 *second = (u8 *)page_address(pages[1]);
	EXPECT_EQ(second[0], 8);
	EXPECT_EQ(second[PAGE_SIZE - 1], 15);
	EXPECT_FALSE(page_flag_test(pages[1], PG_arch_1)) << "a page read into is flushed";
	for (auto *p : pages)
		__free_page(p);

	logged.fail_block = ~0ul;
	EXPECT_EQ(sector_io(bdev, BIO_OP_WRITE, 16, 8), 0);
	EXPECT_EQ(logged.writes, (std::vector<unsigned long>{16, 17, 18, 19, 20, 21, 22, 23}));
	blkdev_put(bdev, nullptr);
}

TEST_F(blktrans, flush_and_discard_requests_reach_the_driver_once)
{
	logged.add = true;
	mtd_ram &m = master();
	struct block_device *bdev = open(&numbered);
	ASSERT_FALSE(IS_ERR(bdev));

	EXPECT_EQ(flush(bdev), 0);
	EXPECT_EQ(logged.flushes, 1u);
	EXPECT_EQ(flush(bdev), 0);
	EXPECT_EQ(logged.flushes, 2u);

	EXPECT_EQ(blkdev_issue_discard(bdev, 24, 40, GFP_KERNEL), 0);
	EXPECT_EQ(logged.discards, (std::vector<std::pair<unsigned long, unsigned int>>{{24, 40}}));
	// An operation the layer does not serve.
	EXPECT_EQ(request(bdev, BIO_OP_WRITE_ZEROES, 0, 4096), -EIO);
	blkdev_put(bdev, nullptr);
}

TEST_F(blktrans, a_driver_without_writesect_fails_writes)
{
	logged.add = true;
	mtd_ram &m = master();
	struct block_device *bdev = open(&lettered);
	ASSERT_FALSE(IS_ERR(bdev)) << PTR_ERR(bdev);
	EXPECT_TRUE(bdev_read_only(bdev));
	EXPECT_EQ(sector_io(bdev, BIO_OP_WRITE, 0, 8), -EIO);
	EXPECT_EQ(sector_io(bdev, BIO_OP_READ, 0, 8), 0);
	blkdev_put(bdev, nullptr);
}

TEST_F(blktrans, requests_after_removal_end_with_an_io_error)
{
	logged.add = true;
	mtd_ram &m = master();
	struct block_device *bdev = open(&numbered);
	ASSERT_FALSE(IS_ERR(bdev));

	EXPECT_EQ(mtd_device_unregister(&m.mtd), 0);
	EXPECT_EQ(logged.releases, 1u) << "removal closes the driver's side of an open disk";
	EXPECT_FALSE(list_empty(&numbered.devs)) << "the open device stays until its last close";
	logged.reads.clear();
	EXPECT_EQ(sector_io(bdev, BIO_OP_READ, 0, 8), -EIO);
	EXPECT_TRUE(logged.reads.empty());
	struct hd_geometry geo = {};
	EXPECT_EQ(bdev->disk->disk_ops->getgeo(bdev, &geo), -ENXIO);

	// Another master's registration leaves the removed disk out.
	masters.pop_back();
	master();
	EXPECT_FALSE(disk_live(bdev->disk));

	blkdev_put(bdev, nullptr);
	EXPECT_EQ(logged.releases, 1u);
	struct mtd_blktrans_dev *dev;
	list_for_each_entry(dev, &numbered.devs, list)
		EXPECT_NE(dev->mtd, nullptr) << "the last close freed the removed device";
}

} // namespace
