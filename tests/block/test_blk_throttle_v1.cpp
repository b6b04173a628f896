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

struct blk_throttle_v1 : ktest_task_fixture {
	static void SetUpTestSuite() { blkcg_test_boot(true, true); }
	void TearDown() override
	{
		cgroup_test_settle();
		ktest_task_fixture::TearDown();
	}
};

} // namespace

TEST_F(blk_throttle_v1, a_child_is_limited_by_its_own_limit_only)
{
	ram_bdev rd(0x00802000, 16384, 0, "ramthr");
	tree d({"/p", "/p/c"});
	std::string dev = dev_text(rd.bdev.dev);
	ASSERT_GT(cg_write("/p/blkio.throttle.read_bps_device", dev + " 1000000"), 0);
	ASSERT_GT(cg_write("/p/c/blkio.throttle.read_bps_device", dev + " 2000000"), 0);
	unsigned long took = jiffies_to_read_2mb(rd, "p/c");
	// 2048000 bytes at 2 MB/s: about 1 s, not the parent's 2 s.
	EXPECT_GE(took, 90ul);
	EXPECT_LE(took, 110ul);
}

TEST_F(blk_throttle_v1, limit_files_change_the_limits_in_force_and_zero_lifts_them)
{
	ram_bdev rd(0x00802100, 64, 0, "ramthr");
	tree d({"/l"});
	std::string dev = dev_text(rd.bdev.dev);
	EXPECT_EQ(cg_write("/l/blkio.throttle.read_bps_device", dev + " 1048576"), (long)dev.size() + 8);
	EXPECT_GT(cg_write("/l/blkio.throttle.write_iops_device", dev + " 4294967297"), 0);
	EXPECT_EQ(cg_read("/l/blkio.throttle.read_bps_device"), dev + " 1048576\n");
	EXPECT_EQ(cg_read("/l/blkio.throttle.write_iops_device"), "") << "held to 32 bits: unlimited";
	struct throtl_grp *tg = blkg_to_tg(blkg_lookup(blkcg_of("l"), rd.queue));
	ASSERT_TRUE(tg);
	EXPECT_EQ(tg->bps[0], 1048576u);
	EXPECT_EQ(tg->bps_conf[0], THROTL_BPS_UNLIMITED) << "the configured value stays";
	EXPECT_EQ(cg_write("/l/blkio.throttle.read_bps_device", dev + " x"), -EINVAL);
	EXPECT_EQ(cg_write("/l/blkio.throttle.read_bps_device", dev), -EINVAL);
	EXPECT_EQ(cg_read("/l/blkio.throttle.read_bps_device"), dev + " 1048576\n");
	EXPECT_GT(cg_write("/l/blkio.throttle.read_bps_device", dev + " 0"), 0);
	EXPECT_EQ(cg_read("/l/blkio.throttle.read_bps_device"), "");
	EXPECT_EQ(tg->bps[0], THROTL_BPS_UNLIMITED);
}

TEST_F(blk_throttle_v1, statistics_count_bytes_once_and_sum_over_descendants)
{
	ram_bdev rd(0x00802200, 64, 0, "ramthr");
	tree d({"/s", "/s/t", "/u"});
	std::string dev = dev_text(rd.bdev.dev);
	EXPECT_EQ(cg_read("/u/blkio.throttle.io_serviced"), "Total 0\n");
	cg_bio r(rd, "s/t", BIO_OP_READ, 0, 8);
	cg_bio w(rd, "s/t", BIO_OP_WRITE, 8, 2);
	// The remainder of a split comes back counted: a second I/O, no more bytes.
	cg_bio rest(rd, "s/t", BIO_OP_READ, 4, 4);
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
	EXPECT_EQ(cg_read("/s/t/blkio.throttle.io_service_bytes"), lines(4096, 1024, 4096, 1024, 5120) + "Total 5120\n");
	EXPECT_EQ(cg_read("/s/t/blkio.throttle.io_serviced"), lines(2, 1, 2, 1, 3) + "Total 3\n");
	// The parent's own group saw nothing; the recursive file adds the child's.
	{
		cg_bio b(rd, "s", BIO_OP_READ, 0, 1);
	}
	EXPECT_EQ(cg_read("/s/blkio.throttle.io_serviced"), lines(0, 0, 0, 0, 0) + "Total 0\n");
	EXPECT_EQ(cg_read("/s/blkio.throttle.io_serviced_recursive"), lines(2, 1, 2, 1, 3) + "Total 3\n");
	EXPECT_EQ(cg_read("/s/blkio.throttle.io_service_bytes_recursive"), lines(4096, 1024, 4096, 1024, 5120) +
										    "Total 5120\n");
	// A reset passes over a policy that has data in the group but no reset of its own.
	EXPECT_GT(cg_write("/s/t/blkio.reset_stats", "1"), 0);
}
