// Throttling on a legacy "blkio" hierarchy: every group is limited by
// itself only, the four limit files change the limits in force, and the
// statistics files count what was submitted, per group and recursively.
#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "sim/ram_bdev.h"
#include "../../block/blk-throttle.h"
#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/panic.h>
#include "blkcg_test.h"

namespace {

std::string bl_read(const std::string &path) { return cgfs_read("/bl" + path); }
long bl_write(const std::string &path, const std::string &text) { return cgfs_write("/bl" + path, text); }

struct blkcg *bl_blkcg_of(const std::string &path)
{
	struct kernfs_node *kn = kernfs_walk_and_get_ns(io_cgrp_subsys.root->cgrp.kn, path.c_str(), nullptr);
	if (!kn)
		return nullptr;
	kernfs_put(kn);
	return css_to_blkcg(((struct cgroup *)kn->priv)->subsys[io_cgrp_id]);
}

struct bl_bio : test_bio {
	bl_bio(ram_bdev &rd, const std::string &path, u32 op, u64 sector, u32 sectors)
		: test_bio(&rd.bdev, op, sector, sectors)
	{
		bio_associate_blkg_from_css(&bio, &bl_blkcg_of(path)->css);
	}
};

struct blk_throttle_v1 : ktest_task_fixture {
	static void SetUpTestSuite()
	{
		static bool booted;
		if (booted)
			return;
		booted = true;
		ktest_disk_boot();
		ktest_sched_boot();
		cgroup_test_boot();
		ASSERT_EQ(blkcg_punt_bio_init(), 0);
		ASSERT_EQ(throtl_init(), 0);
		{ ram_bdev first(0x008001ff, 8, 0); }
		ktest_run_tasks();
		// Mount data is a page.
		static char opts[4096] = "blkio";
		ASSERT_EQ(init_mkdir("/bl", 0755), 0);
		ASSERT_EQ(init_mount("cgroup", "/bl", "cgroup", 0, opts), 0);
	}
	void TearDown() override
	{
		cgroup_test_settle();
		ktest_task_fixture::TearDown();
	}
	struct dirs {
		std::vector<std::string> made;
		explicit dirs(std::initializer_list<std::string> paths)
		{
			for (auto &p : paths) {
				EXPECT_EQ(init_mkdir(("/bl" + p).c_str(), 0755), 0) << p;
				made.push_back(p);
			}
		}
		~dirs()
		{
			for (auto it = made.rbegin(); it != made.rend(); ++it)
				EXPECT_EQ(init_rmdir(("/bl" + *it).c_str()), 0) << *it;
			cgroup_test_settle();
		}
	};
};

} // namespace

TEST_F(blk_throttle_v1, a_child_is_limited_by_its_own_limit_only)
{
	ram_bdev rd(0x00802000, 16384, 0, "ramthr");
	dirs d({"/p", "/p/c"});
	std::string dev = dev_text(rd.bdev.dev);
	ASSERT_GT(bl_write("/p/blkio.throttle.read_bps_device", dev + " 1000000"), 0);
	ASSERT_GT(bl_write("/p/c/blkio.throttle.read_bps_device", dev + " 2000000"), 0);
	std::vector<std::unique_ptr<bl_bio>> bios;
	for (int i = 0; i < 20; i++)
		bios.push_back(std::make_unique<bl_bio>(rd, "p/c", BIO_OP_READ, (u64)i * 200, 200));
	unsigned long start = jiffies;
	for (auto &b : bios)
		submit_bio(&b->bio);
	ktest_run_tasks();
	while (rd.submitted.size() < bios.size() && jiffies - start < 1000) {
		ktest_tick(1);
		ktest_run_tasks();
	}
	ASSERT_EQ(rd.submitted.size(), bios.size());
	// 2048000 bytes at 2 MB/s: about 1 s, not the parent's 2 s.
	EXPECT_GE(jiffies - start, 90ul);
	EXPECT_LE(jiffies - start, 110ul);
}

TEST_F(blk_throttle_v1, limit_files_change_the_limits_in_force_and_zero_lifts_them)
{
	ram_bdev rd(0x00802100, 64, 0, "ramthr");
	dirs d({"/l"});
	std::string dev = dev_text(rd.bdev.dev);
	EXPECT_EQ(bl_write("/l/blkio.throttle.read_bps_device", dev + " 1048576"), (long)dev.size() + 8);
	EXPECT_GT(bl_write("/l/blkio.throttle.write_iops_device", dev + " 4294967297"), 0);
	EXPECT_EQ(bl_read("/l/blkio.throttle.read_bps_device"), dev + " 1048576\n");
	EXPECT_EQ(bl_read("/l/blkio.throttle.write_iops_device"), "") << "held to 32 bits: unlimited";
	struct throtl_grp *tg = blkg_to_tg(blkg_lookup(bl_blkcg_of("l"), rd.queue));
	ASSERT_TRUE(tg);
	EXPECT_EQ(tg->bps[0], 1048576u);
	EXPECT_EQ(tg->bps_conf[0], THROTL_BPS_UNLIMITED) << "the configured value stays";
	EXPECT_EQ(bl_write("/l/blkio.throttle.read_bps_device", dev + " x"), -EINVAL);
	EXPECT_EQ(bl_write("/l/blkio.throttle.read_bps_device", dev), -EINVAL);
	EXPECT_EQ(bl_read("/l/blkio.throttle.read_bps_device"), dev + " 1048576\n");
	EXPECT_GT(bl_write("/l/blkio.throttle.read_bps_device", dev + " 0"), 0);
	EXPECT_EQ(bl_read("/l/blkio.throttle.read_bps_device"), "");
	EXPECT_EQ(tg->bps[0], THROTL_BPS_UNLIMITED);
}

TEST_F(blk_throttle_v1, statistics_count_bytes_once_and_sum_over_descendants)
{
	ram_bdev rd(0x00802200, 64, 0, "ramthr");
	dirs d({"/s", "/s/t", "/u"});
	std::string dev = dev_text(rd.bdev.dev);
	EXPECT_EQ(bl_read("/u/blkio.throttle.io_serviced"), "Total 0\n");
	bl_bio r(rd, "s/t", BIO_OP_READ, 0, 8);
	bl_bio w(rd, "s/t", BIO_OP_WRITE, 8, 2);
	// The remainder of a split comes back counted: a second I/O, no more bytes.
	bl_bio rest(rd, "s/t", BIO_OP_READ, 4, 4);
	bio_set_flag(&rest.bio, BIO_STATE_CGROUP_ACCOUNTED);
	submit_bio(&r.bio);
	submit_bio(&rest.bio);
	submit_bio(&w.bio);
	ktest_run_tasks();
	auto lines = [&](u64 rd_, u64 wr, u64 sync, u64 async, u64 total) {
		return dev + " Read " + std::to_string(rd_) + "\n" + dev + " Write " + std::to_string(wr) + "\n" + dev +
		       " Sync " + std::to_string(sync) + "\n" + dev + " Async " + std::to_string(async) + "\n" + dev +
		       " Discard 0\n" + dev + " Total " + std::to_string(total) + "\n";
	};
	EXPECT_EQ(bl_read("/s/t/blkio.throttle.io_service_bytes"), lines(4096, 1024, 4096, 1024, 5120) + "Total 5120\n");
	EXPECT_EQ(bl_read("/s/t/blkio.throttle.io_serviced"), lines(2, 1, 2, 1, 3) + "Total 3\n");
	// The parent's own group saw nothing; the recursive file adds the child's.
	{
		bl_bio b(rd, "s", BIO_OP_READ, 0, 1);
	}
	EXPECT_EQ(bl_read("/s/blkio.throttle.io_serviced"), lines(0, 0, 0, 0, 0) + "Total 0\n");
	EXPECT_EQ(bl_read("/s/blkio.throttle.io_serviced_recursive"), lines(2, 1, 2, 1, 3) + "Total 3\n");
	EXPECT_EQ(bl_read("/s/blkio.throttle.io_service_bytes_recursive"), lines(4096, 1024, 4096, 1024, 5120) +
										    "Total 5120\n");
}
