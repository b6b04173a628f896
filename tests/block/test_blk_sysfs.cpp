// A disk's queue directory on the RAM model: the attribute files and their
// stores, which files a queue shows, the "mq" tree of hardware and software
// contexts, the independent access ranges below the queue, and a failure at
// each step of the registration undoing everything before it.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ksysfs.h"
#include "support/ktask.h"
#include "block/fifo_iosched.h"
#include "block/model_disk.h"
#include "support/kwarn.h"
#include <zelvo/backing-dev.h>
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>
#include <zelvo/panic.h>

namespace {

// The directory to refuse (and under which parent, when given).
const char *refused_dir, *refused_parent;

} // namespace

// With the linker's symbol wrapping, calls to sysfs_create_dir_ns() land in the __wrap_ function
// and this name reaches the real one. The names contain the mangled C++ signature, so a change of
// the parameter types changes them as well.
extern "C" int __real__Z19sysfs_create_dir_nsP7kobjectPKv(struct kobject *kobj, const void *ns);
extern "C" int __wrap__Z19sysfs_create_dir_nsP7kobjectPKv(struct kobject *kobj, const void *ns)
{
	// A null refused_dir lets everything through, and a null refused_parent matches under any
	// parent. When a parent is named, an object without one is not refused.
	if (refused_dir && !strcmp(kobject_name(kobj), refused_dir) &&
	    (!refused_parent || (kobj->parent && !strcmp(kobject_name(kobj->parent), refused_parent))))
		return -ENOMEM;
	return __real__Z19sysfs_create_dir_nsP7kobjectPKv(kobj, ns);
}

namespace {

const struct block_device_operations model_disk_ops = {};

// The test scheduler under a name, registered for the test's length.
struct registered_fifo {
	// The registration refers to this member by address, so the object must outlive the disks
	// using it. The tests declare it before the model, and it is destroyed after it.
	struct elevator_type type;
	explicit registered_fifo(const char *name) : type(fifo_type(name)) { EXPECT_EQ(elv_register(&type), 0); }
	~registered_fifo() { elv_unregister(&type); }
	// A copy would unregister in its destructor a type that was never registered at its address.
	registered_fifo(const registered_fifo &) = delete;
	registered_fifo &operator=(const registered_fifo &) = delete;
};

// The defaults describe the smallest device: two tags, one map and one hardware queue. Tests name
// only what they need to differ.
struct ram_mq_config config(unsigned int depth = 2, unsigned int maps = 1, unsigned int hw_queues = 1)
{
	struct ram_mq_config c = {};
	c.nr_maps = maps;
	c.nr_hw_queues = hw_queues;
	c.queue_depth = depth;
	c.flags = TAG_SET_SHOULD_MERGE;
	return c;
}

// Wraps the model disk with access to its files by paths relative to block/rammq0. The default
// capacity of 2000 sectors is what the access-range tests must add up to.
struct model : model_disk {
	explicit model(const struct ram_mq_config &c = config(), u64 sectors = 2000) : model_disk(c, sectors) {}
	std::string path(const std::string &rel) { return "block/rammq0/" + rel; }
	std::string read(const std::string &rel) { return ksysfs_read(path(rel).c_str()); }
	ssize_t write(const std::string &rel, const char *text) { return ksysfs_write(path(rel).c_str(), text); }
	bool exists(const std::string &rel) { return ksysfs_node(path(rel).c_str()) != nullptr; }
	// Ranges given as (sector, length) pairs.
	void set_ranges(std::initializer_list<std::pair<u64, u64>> ranges)
	{
		struct blk_independent_access_ranges *iars =
			disk_alloc_independent_access_ranges(rm.disk, (int)ranges.size());
		// A failed assertion leaves only this helper, not the calling test.
		ASSERT_NE(iars, nullptr);
		int i = 0;
		for (auto [sector, len] : ranges) {
			iars->ia_range[i].sector = sector;
			// The index advances on the second store, so both fields of a pair land in the same
			// range.
			iars->ia_range[i++].nr_sectors = len;
		}
		// The disk takes the set over, whether it accepts it or not; the callers afterwards look
		// only at the disk's own pointer.
		disk_set_independent_access_ranges(rm.disk, iars);
	}
};

struct blk_sysfs : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_disk_boot();
		ktest_workers_boot();
	}
	void SetUp() override
	{
		clear_warn_once_set(1);
		fifo_log = {};
		// Cleared for each test, since one that stops at a failed assertion could leave a refusal
		// behind for the next.
		refused_dir = refused_parent = nullptr;
	}
	// Lets deferred work run before the next test begins.
	void TearDown() override { ktest_run_tasks(); }
};

} // namespace

// ---- The queue's files ----

TEST_F(blk_sysfs, stores_check_their_limits_and_read_back)
{
	struct ram_mq_config c = config(8);
	// Without a time-out operation the io_timeout file would not exist and its rows could not run.
	c.timeout_op = true;
	model d(c);
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(d.add(), 0);
	// Written directly to give the rows known ceilings: 4096 sectors are 2048 KiB, and the 64
	// discard sectors set below are 32768 bytes.
	d.q()->limits.max_hw_sectors = 4096;
	d.q()->limits.discard_granularity = 4096;
	d.q()->limits.hw_max_discard_sectors = 64;

	// The rows run in order on one disk, so a refused store must still show what the last accepted
	// one left. A successful store returns the length of its text. Some values are adjusted
	// instead of refused: 1048576 discard bytes are cut to 32768, and nr_requests 1 becomes 4.
	// Others fail: 2 KiB is below a page, and 512 is no multiple of the 4096-byte discard
	// granularity.
	struct row {
		const char *file, *text;
		ssize_t ret;
		const char *shown;
	} rows[] = {
		{ "max_sectors_kb", "0", 1, "1280\n" },
		{ "max_sectors_kb", "2", -EINVAL, "1280\n" },
		{ "max_sectors_kb", "3000", -EINVAL, "1280\n" },
		{ "max_sectors_kb", "4", 1, "4\n" },
		{ "max_sectors_kb", "2048", 4, "2048\n" },
		{ "max_sectors_kb", "2049", -EINVAL, "2048\n" },
		{ "max_sectors_kb", "x", -EINVAL, "2048\n" },
		{ "write_cache", "write back", -EINVAL, "write through\n" },
		{ "write_cache", "none", 4, "write through\n" },
		{ "write_cache", "writeback", -EINVAL, "write through\n" },
		{ "nomerges", "1", 1, "1\n" },
		{ "nomerges", "2", 1, "2\n" },
		{ "nomerges", "0", 1, "0\n" },
		{ "io_timeout", "30000", 5, "30000\n" },
		{ "io_timeout", "0", -EINVAL, "30000\n" },
		{ "io_timeout", "-1", -EINVAL, "30000\n" },
		{ "rotational", "0", 1, "0\n" },
		{ "rotational", "7", 1, "1\n" },
		{ "read_ahead_kb", "512", 3, "512\n" },
		{ "discard_max_bytes", "4096", 4, "4096\n" },
		{ "discard_max_bytes", "1048576", 7, "32768\n" },
		{ "discard_max_bytes", "512", -EINVAL, "32768\n" },
		{ "iostats", "0", 1, "0\n" },
		{ "add_random", "1", 1, "1\n" },
		{ "stable_writes", "1", 1, "1\n" },
		{ "nr_requests", "1", 1, "4\n" },
		{ "nr_requests", "9", -EINVAL, "4\n" },
		{ "rq_affinity", "0", -EINVAL, "1\n" },
		{ "io_poll", "1", -EINVAL, "0\n" },
		{ "io_poll_delay", "5", 1, "-1\n" },
		{ "max_hw_sectors_kb", "8", -EIO, "2048\n" },
	};
	for (const auto &r : rows) {
		EXPECT_EQ(d.write(std::string("queue/") + r.file, r.text), r.ret) << r.file << " " << r.text;
		EXPECT_EQ(d.read(std::string("queue/") + r.file), r.shown) << r.file << " " << r.text;
	}
	EXPECT_EQ(d.read("queue/zoned"), "none\n");
	// Zero withdraws the user's cap of 2048 KiB left by the rows. The default 2560 sectors return,
	// and with them 2560 / 8 = 320 pages in the backing device.
	EXPECT_EQ(d.write("queue/max_sectors_kb", "0"), 1);
	EXPECT_EQ(d.q()->limits.max_sectors, 2560u);
	EXPECT_EQ(d.q()->limits.user_max_sectors, 0u);
	EXPECT_EQ(d.rm.disk->bdi->io_pages, 320u);
	EXPECT_TRUE(test_bit(QUEUE_FLAG_NONROT, &d.q()->queue_flags) == false);
	// The flag has the opposite sense of the file: writing 0 to rotational sets QUEUE_FLAG_NONROT.
	EXPECT_EQ(d.write("queue/rotational", "0"), 1);
	EXPECT_TRUE(test_bit(QUEUE_FLAG_NONROT, &d.q()->queue_flags));
	// The file counts milliseconds and the queue counts ticks: 30000 ms at 10 ms a tick are 3000.
	EXPECT_EQ(d.q()->rq_timeout, 3000u);
	// 512 KiB of read-ahead are 128 pages of 4 KiB.
	EXPECT_EQ(d.rm.disk->bdi->ra_pages, 128u);
	EXPECT_TRUE(test_bit(QUEUE_FLAG_NOXMERGES, &d.q()->queue_flags) == false);
}

TEST_F(blk_sysfs, device_max_sectors_lowers_the_ceiling)
{
	model d;
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(d.add(), 0);
	d.q()->limits.max_hw_sectors = 4096;
	// 1000 sectors are 500 KiB, below the 2048 KiB of the hardware. So 501 is refused, and a store
	// of 0 falls back to 500 and not to the default 1280.
	d.q()->limits.device_max_sectors = 1000;
	EXPECT_EQ(d.write("queue/max_sectors_kb", "501"), -EINVAL);
	EXPECT_EQ(d.write("queue/max_sectors_kb", "500"), 3);
	EXPECT_EQ(d.write("queue/max_sectors_kb", "0"), 1);
	EXPECT_EQ(d.read("queue/max_sectors_kb"), "500\n");
}

TEST_F(blk_sysfs, write_back_needs_the_drivers_write_cache)
{
	struct ram_mq_config c = config();
	// The driver's own cache is what permits "write back" below; the same store fails with -EINVAL
	// in the table of the first test, where there is none.
	c.write_cache = true;
	model d(c);
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(d.add(), 0);
	EXPECT_EQ(d.read("queue/write_cache"), "write back\n");
	// The newline that a shell's echo adds is accepted and counted: 13 characters and one more
	// give 14.
	EXPECT_EQ(d.write("queue/write_cache", "write through\n"), 14);
	EXPECT_EQ(d.read("queue/write_cache"), "write through\n");
	EXPECT_EQ(d.write("queue/write_cache", "write back\n"), 11);
	EXPECT_EQ(d.read("queue/write_cache"), "write back\n");
}

TEST_F(blk_sysfs, which_files_a_queue_shows)
{
	{
		model d;
		ASSERT_EQ(d.err, 0);
		ASSERT_EQ(d.add(), 0);
		// The default configuration sets no timeout_op, and the file is hidden instead of failing
		// when read.
		EXPECT_FALSE(d.exists("queue/io_timeout")) << "no time-out operation";
		EXPECT_EQ(d.read("queue/nr_requests"), "2\n");
		// No scheduler is registered in this test, so "none" is the only choice and the active
		// one.
		EXPECT_EQ(d.read("queue/scheduler"), "[none] \n");
		EXPECT_FALSE(d.exists("queue/max_open_zones"));
		EXPECT_FALSE(d.exists("queue/max_active_zones"));
		EXPECT_EQ(d.read("queue/nr_zones"), "0\n");
		EXPECT_EQ(d.read("queue/io_poll_delay"), "-1\n");
		EXPECT_EQ(d.read("queue/logical_block_size"), "512\n");
		EXPECT_EQ(d.read("queue/hw_sector_size"), "512\n");
		EXPECT_EQ(d.read("queue/dma_alignment"), "511\n");
	}

	// A disk that takes bios itself.
	struct gendisk *disk = blk_alloc_disk(NUMA_NO_NODE);
	ASSERT_NE(disk, nullptr);
	// The name becomes the directory under block/, so it has to be set before the disk is added.
	strscpy(disk->disk_name, "biodisk", sizeof(disk->disk_name));
	disk->major = 243;
	disk->minors = 1;
	disk->disk_ops = &model_disk_ops;
	// It takes no bios after all: no partition scan.
	disk->disk_flags = GENHD_FL_NO_PART;
	set_capacity(disk, 64);
	ASSERT_EQ(device_add_disk(nullptr, disk, nullptr), 0);
	// These files concern requests, tags or a scheduler, which a disk without hardware queues does
	// not have. For the same reason it gets no mq directory.
	for (const char *f : { "nr_requests", "scheduler", "rq_affinity", "io_timeout" })
		EXPECT_EQ(ksysfs_node((std::string("block/biodisk/queue/") + f).c_str()), nullptr) << f;
	EXPECT_EQ(ksysfs_read("block/biodisk/queue/rotational"), "1\n");
	EXPECT_EQ(ksysfs_node("block/biodisk/mq"), nullptr);
	// Removal takes the directory away at once, while the structure stays valid until put_disk()
	// drops the reference.
	del_gendisk(disk);
	EXPECT_EQ(ksysfs_node("block/biodisk"), nullptr);
	put_disk(disk);
}

// ---- Registration and removal ----

TEST_F(blk_sysfs, registration_publishes_and_removal_takes_everything_away)
{
	// Registered before the disk is added, because the scheduler is chosen during registration;
	// the iosched directory appears only with one in use.
	registered_fifo deadline("mq-deadline");
	model d;
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(d.add(), 0);
	struct request_queue *q = d.q();
	EXPECT_TRUE(test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags));
	EXPECT_TRUE(test_bit(QUEUE_FLAG_INIT_DONE, &q->queue_flags));
	EXPECT_NE(q->debugfs_dir, nullptr);
	EXPECT_TRUE(d.exists("queue/iosched"));
	EXPECT_EQ(d.read("queue/scheduler"), "none [mq-deadline] \n");

	del_gendisk(d.rm.disk);
	// Tells the model that the disk is already deleted, so that its destructor does not delete it
	// a second time.
	d.added = false;
	// The model still holds the disk and the queue, so their flags and kobjects can be read after
	// the removal.
	EXPECT_FALSE(test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags));
	EXPECT_FALSE(q->mq_sysfs_init_done);
	EXPECT_EQ(q->debugfs_dir, nullptr);
	EXPECT_FALSE(d.rm.disk->queue_kobj.state_in_sysfs);
	EXPECT_FALSE(q->mq_kobj->state_in_sysfs);
}

TEST_F(blk_sysfs, a_failure_at_each_step_unwinds_everything_before_it)
{
	// Without a scheduler the iosched directory would never be created, and the last row would
	// have nothing to refuse.
	registered_fifo deadline("mq-deadline");
	// The rows follow the order of registration. The parent tells apart names used twice: "0"
	// exists under mq and under independent_access_ranges. In the first four rows registration
	// stops before it reaches the ranges, so the disk keeps its set; from the fifth row on the set
	// is given up.
	struct row {
		const char *dir, *parent;
	} rows[] = {
		{ "queue", nullptr },
		{ "mq", nullptr },
		{ "0", "mq" },
		{ "cpu0", "0" },
		{ "independent_access_ranges", nullptr },
		{ "1", "independent_access_ranges" },
		{ "iosched", nullptr },
	};
	for (const auto &r : rows) {
		model d;
		ASSERT_EQ(d.err, 0);
		// Two halves that exactly cover the 2000 sectors, so the set is valid and a range
		// directory named "1" is really attempted.
		d.set_ranges({ { 0, 1000 }, { 1000, 1000 } });
		refused_dir = r.dir;
		refused_parent = r.parent;
		EXPECT_EQ(d.add(), -ENOMEM) << r.dir;
		// Lifted before the checks, so that the refusal cannot affect the model's clean-up or the
		// next row.
		refused_dir = nullptr;

		struct request_queue *q = d.q();
		// The queue's contexts outlive the failed registration, so their kobjects can be asked
		// whether they are still in sysfs.
		struct blk_mq_hw_ctx *hctx = blk_mq_hctx_at(q, 0);
		EXPECT_FALSE(test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags)) << r.dir;
		EXPECT_FALSE(q->mq_sysfs_init_done) << r.dir;
		EXPECT_EQ(q->debugfs_dir, nullptr) << r.dir;
		EXPECT_FALSE(d.rm.disk->queue_kobj.state_in_sysfs) << r.dir;
		EXPECT_FALSE(q->mq_kobj->state_in_sysfs) << r.dir;
		EXPECT_FALSE(hctx->kobj.state_in_sysfs) << r.dir;
		EXPECT_FALSE(hctx->ctxs[0]->kobj.state_in_sysfs) << r.dir;
		// A failed registration gives the ranges up with the directory.
		if (!strcmp(r.dir, "queue") || !strcmp(r.dir, "mq") || !strcmp(r.dir, "0") || !strcmp(r.dir, "cpu0"))
			EXPECT_NE(d.rm.disk->ia_ranges, nullptr) << r.dir;
		else
			EXPECT_EQ(d.rm.disk->ia_ranges, nullptr) << r.dir;
		// Failing at any of these steps must take down the disk's whole directory, not just the
		// part below queue.
		EXPECT_EQ(ksysfs_node("block/rammq0"), nullptr) << r.dir;
	}
}

// ---- The "mq" tree ----

TEST_F(blk_sysfs, mq_tree_shows_the_contexts_with_their_tags_and_cpus)
{
	model d(config(2));
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(d.add(), 0);
	EXPECT_TRUE(d.exists("mq/0/cpu0"));
	// The number of tags is the configured queue depth, and none are set aside as reserved.
	EXPECT_EQ(d.read("mq/0/nr_tags"), "2\n");
	EXPECT_EQ(d.read("mq/0/nr_reserved_tags"), "0\n");
	EXPECT_EQ(d.read("mq/0/cpu_list"), "0\n");
	EXPECT_FALSE(d.exists("mq/1"));
}

TEST_F(blk_sysfs, mq_tree_leaves_out_contexts_without_cpus_and_follows_their_number)
{
	// Two maps: each hardware queue takes the one CPU; one map of two: the second has none.
	model two(config(4, 2, 2));
	ASSERT_EQ(two.err, 0);
	ASSERT_EQ(two.add(), 0);
	EXPECT_TRUE(two.exists("mq/0/cpu0"));
	EXPECT_TRUE(two.exists("mq/1/cpu0"));

	// The directories are rebuilt while the disk stays registered: with one hardware queue left,
	// mq/1 must go and mq/0 must come back with its CPU.
	blk_mq_update_nr_hw_queues(&two.rm.set, 1);
	EXPECT_EQ(two.q()->nr_hw_queues, 1u);
	EXPECT_TRUE(two.exists("mq/0/cpu0"));
	EXPECT_FALSE(two.exists("mq/1"));
}

TEST_F(blk_sysfs, context_directories_of_a_disk_never_registered_stay_away)
{
	model d;
	ASSERT_EQ(d.err, 0);
	// The calls are made on a disk that was never added. The first must cope with directories that
	// do not exist, and the second must report success without creating them, or objects would
	// appear below a parent that is not in sysfs.
	blk_mq_sysfs_unregister_hctxs(d.q());
	EXPECT_EQ(blk_mq_sysfs_register_hctxs(d.q()), 0);
	EXPECT_FALSE(blk_mq_hctx_at(d.q(), 0)->kobj.state_in_sysfs);
	EXPECT_FALSE(d.q()->mq_kobj->state_in_sysfs);
}

// ---- Independent access ranges ----

TEST_F(blk_sysfs, access_ranges_are_published_sorted)
{
	model d;
	ASSERT_EQ(d.err, 0);
	// Given in reverse on purpose: the set is sorted by sector before it is checked and numbered,
	// so range 0 starts at sector 0.
	d.set_ranges({ { 1000, 1000 }, { 0, 1000 } });
	ASSERT_NE(d.rm.disk->ia_ranges, nullptr) << "kept until registration";
	EXPECT_FALSE(d.rm.disk->ia_ranges->sysfs_registered);
	ASSERT_EQ(d.add(), 0);
	EXPECT_EQ(d.read("queue/independent_access_ranges/0/sector"), "0\n");
	EXPECT_EQ(d.read("queue/independent_access_ranges/0/nr_sectors"), "1000\n");
	EXPECT_EQ(d.read("queue/independent_access_ranges/1/sector"), "1000\n");
	EXPECT_EQ(d.read("queue/independent_access_ranges/1/nr_sectors"), "1000\n");

	// Both the set and its directory node are remembered, because a rebuild with the same contents
	// would look identical through the files.
	struct blk_independent_access_ranges *before = d.rm.disk->ia_ranges;
	struct kernfs_node *dir = ksysfs_node(d.path("queue/independent_access_ranges").c_str());
	d.set_ranges({ { 0, 1000 }, { 1000, 1000 } });
	EXPECT_EQ(d.rm.disk->ia_ranges, before) << "an equal set changes nothing";
	EXPECT_EQ(ksysfs_node(d.path("queue/independent_access_ranges").c_str()), dir);

	// A null set is the way to withdraw the ranges; the directory and the pointer both go.
	disk_set_independent_access_ranges(d.rm.disk, nullptr);
	EXPECT_FALSE(d.exists("queue/independent_access_ranges"));
	EXPECT_EQ(d.rm.disk->ia_ranges, nullptr);
}

TEST_F(blk_sysfs, an_invalid_set_of_ranges_removes_the_old_one)
{
	ktest_expect_warning("block/blk-ia-ranges.cpp:");
	// The pairs break one rule each: a gap at sector 1000, an end at 1500 instead of 2000, a start
	// at 1 instead of 0, and an overlap from 500 on. A gap, an overlap and a late start share one
	// message.
	struct row {
		std::pair<u64, u64> a, b;
		const char *warning;
	} rows[] = {
		{ { 0, 1000 }, { 1001, 999 }, "Invalid non-contiguous independent access ranges" },
		{ { 0, 1000 }, { 1000, 500 }, "Independent access ranges do not match disk capacity" },
		{ { 1, 999 }, { 1000, 1000 }, "Invalid non-contiguous independent access ranges" },
		{ { 0, 1000 }, { 500, 1500 }, "Invalid non-contiguous independent access ranges" },
	};
	model d;
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(d.add(), 0);
	for (const auto &r : rows) {
		// A valid set is published again before each bad one, so that its removal can be seen.
		d.set_ranges({ { 0, 2000 } });
		ASSERT_TRUE(d.exists("queue/independent_access_ranges/0"));
		KlogCapture log;
		d.set_ranges({ r.a, r.b });
		EXPECT_TRUE(log.contains(r.warning)) << r.warning;
		EXPECT_EQ(d.rm.disk->ia_ranges, nullptr);
		EXPECT_FALSE(d.exists("queue/independent_access_ranges"));
	}
	// No ranges at all is refused too.
	d.set_ranges({ { 0, 2000 } });
	// An allocation for zero ranges is handed on without a check here; the result is the same as
	// for an invalid set.
	disk_set_independent_access_ranges(d.rm.disk, disk_alloc_independent_access_ranges(d.rm.disk, 0));
	EXPECT_EQ(d.rm.disk->ia_ranges, nullptr);
	// The count fits an int, but multiplied by the size of a range it no longer yields a usable
	// size, so null is returned.
	EXPECT_EQ(disk_alloc_independent_access_ranges(d.rm.disk, 0x7fffffff), nullptr) << "size overflows";
}
