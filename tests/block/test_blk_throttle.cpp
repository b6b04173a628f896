// Throttling on the unified hierarchy, on a simulated clock with the RAM
// model completing at once: byte and I/O limits per slice, first in first
// out, limits that bound a subtree, bios that already passed a byte limit,
// disk deletion releasing what waits, and the allowance arithmetic against
// GMP.
#include <string>
#include <memory>
#include <vector>

#include <gmp.h>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "sim/ram_bdev.h"
#include <arch/host_irq.h>
#include "../../block/blk-throttle.h"
#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/panic.h>
#include "blkcg_test.h"

extern "C" void __real__Z15rb_insert_colorP7rb_nodeP7rb_root(struct rb_node *node, struct rb_root *root);

namespace {

// A probe of one group's backlog, taken at the first point where
// interrupts are enabled after the group was re-keyed in its parent's tree
// while armed: inside a pending timer, the end of its first round of dispatch.
struct {
	struct throtl_grp *tg;
	bool armed;
	int reads = -1, writes = -1;
} probe;

struct host_irq_source probe_irq = {
	.handler =
		[](struct host_irq_source *) {
			probe.reads = (int)probe.tg->service_queue.nr_queued[0];
			probe.writes = (int)probe.tg->service_queue.nr_queued[1];
		},
	.name = "probe",
	.next = nullptr,
	.held = false,
};

} // namespace

extern "C" void __wrap__Z15rb_insert_colorP7rb_nodeP7rb_root(struct rb_node *node, struct rb_root *root)
{
	__real__Z15rb_insert_colorP7rb_nodeP7rb_root(node, root);
	if (probe.armed && probe.tg && node == &probe.tg->rb_node) {
		probe.armed = false;
		host_irq_inject(&probe_irq);
	}
}

namespace {

// Sets the limits in force and as configured, as the configuration files do.
void set_limits(struct blkcg_gq *blkg, u64 rbps, u64 wbps, u32 riops, u32 wiops)
{
	struct request_queue *q = blkg->q;
	struct throtl_grp *tg = blkg_to_tg(blkg);

	spin_lock_irq(&q->queue_lock);
	tg_update_carryover(tg);
	tg->bps[0] = tg->bps_conf[0] = rbps;
	tg->bps[1] = tg->bps_conf[1] = wbps;
	tg->iops[0] = tg->iops_conf[0] = riops;
	tg->iops[1] = tg->iops_conf[1] = wiops;
	tg_conf_updated(tg);
	spin_unlock_irq(&q->queue_lock);
}

const u64 NO_BPS = THROTL_BPS_UNLIMITED;
const u32 NO_IOPS = THROTL_IOPS_UNLIMITED;

// The cgroup's group on the disk, made by associating a bio.
struct blkcg_gq *group_of(ram_bdev &rd, const std::string &path)
{
	test_bio b(&rd.bdev, BIO_OP_READ, 0, 1);
	bio_associate_blkg_from_css(&b.bio, &blkcg_of(path)->css);
	return b.bio.blkg;
}

// One jiffy passes and what it released runs.
void tick()
{
	ktest_tick(1);
	ktest_run_tasks();
}

struct blk_throttle : ktest_task_fixture {
	static void SetUpTestSuite() { blkcg_test_boot(true); }
	void SetUp() override
	{
		ktest_task_fixture::SetUp();
		clear_warn_once_set(1);
	}
	void TearDown() override
	{
		cgroup_test_settle();
		ktest_task_fixture::TearDown();
	}
};

} // namespace

TEST_F(blk_throttle, a_byte_limit_holds_a_large_read_for_its_time_and_smaller_ones_behind_it)
{
	ram_bdev rd(0x00801000, 16384, 0, "ramthr");
	tree t({"/a"});
	set_limits(group_of(rd, "a"), 1048576, NO_BPS, NO_IOPS, NO_IOPS);
	unsigned long start = jiffies;
	cg_bio big(rd, "a", BIO_OP_READ, 0, 8192), small(rd, "a", BIO_OP_READ, 8192, 8);
	submit_bio(&big.bio);
	submit_bio(&small.bio);
	ktest_run_tasks();
	EXPECT_TRUE(rd.submitted.empty());
	while (rd.submitted.empty() && jiffies - start < 1000)
		tick();
	// 4 MiB at 1 MiB/s from a slice's start: 390 jiffies past the first
	// slice's budget, plus that slice; the timer runs in the tick after.
	EXPECT_GE(jiffies - start, 400ul);
	EXPECT_LE(jiffies - start, 401ul);
	for (int i = 0; i < 3 && rd.submitted.size() < 2; i++)
		tick();
	ASSERT_EQ(rd.submitted.size(), 2u);
	EXPECT_EQ(rd.submitted[0].second, 0u);
	EXPECT_EQ(rd.submitted[1].second, 8192u);
	EXPECT_EQ(big.ends + small.ends, 2);
}

TEST_F(blk_throttle, a_limit_change_keeps_the_credit_waiting_reads_and_writes_built_up)
{
	ram_bdev rd(0x00801200, 32768, 0, "ramthr");
	tree t({"/c"});
	struct blkcg_gq *g = group_of(rd, "c");
	set_limits(g, 1048576, 1048576, NO_IOPS, NO_IOPS);
	unsigned long start = jiffies;
	// 4 MiB each way at 1 MiB/s; after two seconds the limits double.
	cg_bio r(rd, "c", BIO_OP_READ, 0, 8192), w(rd, "c", BIO_OP_WRITE, 16384, 8192);
	submit_bio(&r.bio);
	submit_bio(&w.bio);
	ktest_run_tasks();
	while (jiffies - start < 200)
		tick();
	ASSERT_TRUE(rd.submitted.empty());
	set_limits(g, 2097152, 2097152, NO_IOPS, NO_IOPS);
	unsigned long at[2] = {0, 0};
	while ((!at[0] || !at[1]) && jiffies - start < 1000) {
		tick();
		for (const auto &s : rd.submitted)
			if (!at[s.second ? 1 : 0])
				at[s.second ? 1 : 0] = jiffies - start;
	}
	// The two MiB earned at the old rate count: one more second, not two, for each.
	EXPECT_NEAR((double)at[0], 300, 3);
	EXPECT_NEAR((double)at[1], 300, 3);
	EXPECT_EQ(r.ends + w.ends, 2);
}

TEST_F(blk_throttle, an_io_limit_of_ten_passes_one_io_a_slice)
{
	ram_bdev rd(0x00801100, 64, 0, "ramthr");
	tree t({"/i"});
	set_limits(group_of(rd, "i"), NO_BPS, NO_BPS, 10, NO_IOPS);
	unsigned long start = jiffies;
	cg_bio one(rd, "i", BIO_OP_READ, 0, 1), two(rd, "i", BIO_OP_READ, 1, 1);
	submit_bio(&one.bio);
	submit_bio(&two.bio);
	ktest_run_tasks();
	EXPECT_EQ(rd.submitted.size(), 1u);
	while (rd.submitted.size() < 2 && jiffies - start < 100)
		tick();
	EXPECT_GE(jiffies - start, 10ul);
	EXPECT_LE(jiffies - start, 11ul);
	// Writes are not limited.
	cg_bio w(rd, "i", BIO_OP_WRITE, 2, 1);
	submit_bio(&w.bio);
	ktest_run_tasks();
	EXPECT_EQ(w.ends, 1);
}

TEST_F(blk_throttle, a_parents_limit_bounds_its_childs_on_the_unified_hierarchy)
{
	ram_bdev rd(0x00801200, 16384, 0, "ramthr");
	tree t({"/p", "/p/c"});
	set_limits(group_of(rd, "p"), 1000000, NO_BPS, NO_IOPS, NO_IOPS);
	set_limits(group_of(rd, "p/c"), 2000000, NO_BPS, NO_IOPS, NO_IOPS);
	unsigned long took = jiffies_to_read_2mb(rd, "p/c");
	// About 2 s at the parent's 1 MB/s; the child's own 2 MB/s would take 1 s.
	EXPECT_GE(took, 190ul);
	EXPECT_LE(took, 215ul);
}

TEST_F(blk_throttle, a_bio_past_its_byte_limit_is_not_byte_limited_again_but_counts_an_io)
{
	ram_bdev rd(0x00801300, 16384, 0, "ramthr");
	tree t({"/r"});
	struct blkcg_gq *blkg = group_of(rd, "r");
	set_limits(blkg, 1048576, NO_BPS, 1000, NO_IOPS);
	struct throtl_grp *tg = blkg_to_tg(blkg);
	// The remainder of a split, resubmitted after its whole passed the limit.
	cg_bio rest(rd, "r", BIO_OP_READ, 0, 8192);
	bio_set_flag(&rest.bio, BIO_STATE_BPS_THROTTLED);
	submit_bio(&rest.bio);
	ktest_run_tasks();
	EXPECT_EQ(rest.ends, 1);
	EXPECT_EQ(tg->bytes_disp[0], 0u);
	EXPECT_EQ(tg->io_disp[0], 1u);
	// Without the mark the same bio waits.
	cg_bio whole(rd, "r", BIO_OP_READ, 0, 8192);
	submit_bio(&whole.bio);
	ktest_run_tasks();
	EXPECT_EQ(whole.ends, 0);
	set_limits(blkg, NO_BPS, NO_BPS, NO_IOPS, NO_IOPS);
	for (int i = 0; i < 3 && !whole.ends; i++)
		tick();
	EXPECT_EQ(whole.ends, 1);
}

TEST_F(blk_throttle, cancelling_at_disk_deletion_releases_every_waiting_bio_at_once)
{
	auto *rd = new ram_bdev(0x00801400, 16384, 0, "ramthr");
	tree t({"/g", "/g/h"});
	set_limits(group_of(*rd, "g"), 4096, NO_BPS, NO_IOPS, NO_IOPS);
	set_limits(group_of(*rd, "g/h"), 4096, NO_BPS, NO_IOPS, NO_IOPS);
	std::vector<std::unique_ptr<cg_bio>> bios;
	for (const char *path : {"g", "g/h", "g/h"}) {
		bios.push_back(std::make_unique<cg_bio>(*rd, path, BIO_OP_READ, 0, 64));
		submit_bio(&bios.back()->bio);
	}
	ktest_run_tasks();
	tick();
	for (auto &b : bios)
		EXPECT_EQ(b->ends, 0);
	blk_throtl_cancel_bios(&rd->disk);
	for (int i = 0; i < 3; i++)
		tick();
	for (auto &b : bios)
		EXPECT_EQ(b->ends, 1);
	bios.clear();
	delete rd;
}

TEST_F(blk_throttle, byte_allowances_match_exact_arithmetic_up_to_the_70_bit_cut)
{
	struct {
		u64 limit;
		unsigned long elapsed;
	} cases[] = {
		{1048576, 10}, {1048576, 400}, {1, 99}, {1, 100}, {3, 33}, {0xFFFFFFFFFFFFFFFEull, 0},
		{1ull << 62, 1}, {(1ull << 62) + 12345, 3}, {(1ull << 63) - 1, 127}, {1ull << 60, 1023},
		{(1ull << 61) - 1, 0x1ff}, {(1ull << 61) - 1, 0x200}, {12345678901234ull, 0xFFFFFFFFul},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.limit) + " x " + std::to_string(c.elapsed));
		mpz_t want, e;
		mpz_init(want);
		mpz_init(e);
		mpz_import(want, 1, -1, sizeof(u64), 0, 0, &c.limit);
		mpz_set_ui(e, c.elapsed);
		mpz_mul(want, want, e);
		mpz_fdiv_q_ui(want, want, HZ);
		u64 expect = 0;
		bool cut = fls64(c.limit) + fls64(c.elapsed) > 70;
		if (!cut) {
			ASSERT_LE(mpz_sizeinbase(want, 2), 64u);
			mpz_export(&expect, nullptr, -1, sizeof(u64), 0, 0, want);
		}
		EXPECT_EQ(calculate_bytes_allowed(c.limit, c.elapsed), cut ? THROTL_BPS_UNLIMITED : expect);
		mpz_clear(want);
		mpz_clear(e);
	}
	// I/Os in 64 bits, held to 32.
	EXPECT_EQ(calculate_io_allowed(10, 10), 1u);
	EXPECT_EQ(calculate_io_allowed(0xFFFFFFFEu, 0xFFFFFFFFul), 0xFFFFFFFFu);
	EXPECT_EQ(calculate_io_allowed(0xFFFFFFFFu, 100), 0xFFFFFFFFu);
}

TEST_F(blk_throttle, a_round_takes_six_reads_and_two_writes_from_a_group_and_32_bios_in_all)
{
	ram_bdev rd(0x00801600, 256, 0, "ramthr");
	tree t({"/q"});
	struct blkcg_gq *blkg = group_of(rd, "q");
	set_limits(blkg, NO_BPS, NO_BPS, 10, 10);
	std::vector<std::unique_ptr<cg_bio>> bios;
	for (int i = 0; i < 41; i++)
		for (u32 op : {BIO_OP_READ, BIO_OP_WRITE}) {
			bios.push_back(std::make_unique<cg_bio>(rd, "q", op, (u64)i, 1));
			submit_bio(&bios.back()->bio);
		}
	ktest_run_tasks();
	probe.tg = blkg_to_tg(blkg);
	ASSERT_EQ(probe.tg->service_queue.nr_queued[0], 40u);
	ASSERT_EQ(probe.tg->service_queue.nr_queued[1], 40u);
	// Lifted limits let every bio go at the next tick, round by round.
	set_limits(blkg, NO_BPS, NO_BPS, NO_IOPS, NO_IOPS);
	probe.armed = true;
	for (int i = 0; i < 3 && rd.submitted.size() < bios.size(); i++)
		tick();
	probe.armed = false;
	// Four rounds of 6 reads and 2 writes make the first 32.
	EXPECT_EQ(probe.reads, 40 - 24);
	EXPECT_EQ(probe.writes, 40 - 8);
	EXPECT_EQ(rd.submitted.size(), bios.size());
	probe.tg = nullptr;
}

TEST_F(blk_throttle, io_max_takes_keys_with_values_and_stores_nothing_on_a_bad_token)
{
	ram_bdev rd(0x00801500, 64, 0, "ramthr");
	tree t({"/m"});
	std::string dev = dev_text(rd.bdev.dev);
	struct throtl_grp *tg = blkg_to_tg(group_of(rd, "m"));
	ASSERT_EQ(cg_write("/m/io.max", dev + " rbps=1048576 wiops=100"), (long)(dev.size() + 23));
	std::string set = dev + " rbps=1048576 wbps=max riops=max wiops=100\n";
	EXPECT_EQ(cg_read("/m/io.max"), set);
	struct {
		const char *body;
		long err;
	} refused[] = {
		{" rbps=1", -EINVAL},        {" rbps=0", -ERANGE},  {" foo=5", -EINVAL},
		{" rbps", -EINVAL},          {" rbps=x", -EINVAL},  {" wbps=5 rbps=0", -ERANGE},
		{" wbps=5 riops=1", -EINVAL}, {"x rbps=5", -EINVAL}, {" rbps=99999999999999999999", -EINVAL},
	};
	for (auto &c : refused) {
		SCOPED_TRACE(c.body);
		EXPECT_EQ(cg_write("/m/io.max", dev + c.body), c.err);
		EXPECT_EQ(cg_read("/m/io.max"), set);
	}
	// Two is the least accepted value; a large I/O rate is held to 32 bits.
	EXPECT_GT(cg_write("/m/io.max", dev + " wbps=2 riops=4294967296"), 0);
	EXPECT_EQ(tg->iops_conf[0], 0xFFFFFFFFu);
	EXPECT_EQ(tg->bps[1], 2u);
	EXPECT_EQ(cg_read("/m/io.max"), dev + " rbps=1048576 wbps=2 riops=max wiops=100\n");
	// A key set back to max; only the device numbers: nothing changes, the slices start again.
	EXPECT_GT(cg_write("/m/io.max", dev + " wbps=max wiops=max"), 0);
	EXPECT_EQ(cg_read("/m/io.max"), dev + " rbps=1048576 wbps=max riops=max wiops=max\n");
	tg->slice_start[0] -= 5;
	EXPECT_GT(cg_write("/m/io.max", dev + "\n"), 0);
	EXPECT_EQ(tg->slice_start[0], jiffies);
	EXPECT_EQ(cg_read("/m/io.max"), dev + " rbps=1048576 wbps=max riops=max wiops=max\n");
	// All four unlimited: no line.
	EXPECT_GT(cg_write("/m/io.max", dev + " rbps=max"), 0);
	EXPECT_EQ(cg_read("/m/io.max"), "");
	// Not on the root.
	EXPECT_EQ(cg_read("/io.max").rfind("error", 0), 0u);
}
