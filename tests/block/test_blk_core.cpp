// The front door of the block layer on a bio-based RAM disk: the
// submission checks and what each refusal ends with, a partition's offset
// added once, stacked drivers served one call at a time with deeper
// devices first, queue entry while frozen, plugs and their callbacks, the
// status and operation names, and the disk accounting.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "sim/ram_bdev.h"
#include "support/kwarn.h"
#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/panic.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

namespace {

// Boot work is done once for the suite, since the disk and its workers outlast a single test.
// SetUp only runs the task fixture's own setup and re-arms the once-only warnings.
struct blk_core : ktest_task_fixture {
	static void SetUpTestSuite()
	{
		ktest_disk_boot();
		// The first disk added starts workers that stay: not a test's tasks.
		ktest_sched_boot();
		{ ram_bdev first(0x008001ff, 8, 0); }
		ktest_run_tasks();
	}
	void SetUp() override
	{
		ktest_task_fixture::SetUp();
		// Several tests count warnings that fire once. Re-arming them here keeps those counts
		// independent of which tests ran earlier.
		clear_warn_once_set(1);
	}
};

// A bio on the test's stack that records how it ended.
struct test_bio {
	// A count rather than a flag, so a bio that ended twice fails the checks for exactly one end.
	int ends = 0;
	// Matches no status the tests expect, so a bio that never ended cannot pass for one that ended
	// with BLK_STATUS_OK.
	blk_status_t status = 0xff;
	// Last: its inline vectors would follow it.
	struct bio bio;

	// The bio has no vectors: sector and size are written straight into the cursor. That is enough
	// for the checks here, which look at ranges and flags and not at data.
	test_bio(struct block_device *bdev, u32 opf, u64 sector, u32 sectors)
	{
		bio_init(&bio, bdev, nullptr, 0, opf);
		bio.cursor.sector = sector;
		bio.cursor.size = sectors << SECTOR_SHIFT;
		bio.private_data = this;
		// end_io is a plain function pointer, so the lambda cannot capture. It finds its test_bio
		// through private_data instead.
		bio.end_io = [](struct bio *b) {
			auto *t = (test_bio *)b->private_data;
			t->ends++;
			t->status = b->status;
		};
	}
	~test_bio() { bio_uninit(&bio); }
	// private_data holds this object's address. A copy would report its end to the original, so
	// copying is ruled out.
	test_bio(const test_bio &) = delete;
	test_bio &operator=(const test_bio &) = delete;
};

// A partition of a RAM disk.
struct block_device partition_of(ram_bdev &rd, u8 partno, sector_t start, sector_t sectors)
{
	struct block_device part = {};
	part.start_sector = start;
	part.nr_sectors = sectors;
	part.disk = &rd.disk;
	part.queue = rd.queue;
	part.partno = partno;
	part.has_submit_bio = true;
	return part;
}

} // namespace

TEST_F(blk_core, end_of_device_refuses_with_a_message_and_stamps_what_passes)
{
	ram_bdev rd(0x00800100, 8, 0, "ram0");
	// The disk has 8 sectors. 4+4=8 just fits and 5+4=9 is refused. The last row starts past the
	// end at 9 but has no sectors, and an empty bio is not held to the limit.
	struct {
		u64 sector;
		u32 sectors;
		blk_status_t status;
	} cases[] = {
		{ 6, 4, BLK_STATUS_IOERR }, { 5, 4, BLK_STATUS_IOERR }, { 4, 4, BLK_STATUS_OK },
		{ 0, 9, BLK_STATUS_IOERR }, { 0, 8, BLK_STATUS_OK },	{ 9, 0, BLK_STATUS_OK },
	};
	for (auto &c : cases) {
		KlogCapture log;
		test_bio t(&rd.bdev, BIO_OP_WRITE, c.sector, c.sectors);
		// Sets the top bit beforehand, so that the check below can tell a stamp that keeps it from
		// one that overwrites the whole word.
		t.bio.issue_stamp = 1ull << 63;
		// The rows share one disk, so the record is emptied for the count below to cover this bio
		// alone.
		rd.submitted.clear();
		submit_bio(&t.bio);
		EXPECT_EQ(t.ends, 1) << c.sector << "+" << c.sectors;
		EXPECT_EQ(t.status, c.status) << c.sector << "+" << c.sectors;
		EXPECT_EQ(log.contains("attempt to access beyond end of device"), c.status != 0) << log.joined();
		EXPECT_EQ(rd.submitted.size(), c.status ? 0u : 1u);
		if (c.status) {
			std::string want = "ram0: rw=1, sector=" + std::to_string(c.sector) +
					   ", nr_sectors = " + std::to_string(c.sectors) + " limit=8";
			EXPECT_TRUE(log.contains(want)) << log.joined();
		} else {
			// The size sits in the 12 bits from 51 to 62, just under the kept top bit. For the row
			// { 4, 4 } the field reads 4.
			EXPECT_EQ((t.bio.issue_stamp >> 51) & 0xfff, c.sectors) << "size in sectors";
			EXPECT_TRUE(t.bio.issue_stamp >> 63) << "the top bit is kept";
		}
	}
}

TEST_F(blk_core, a_partition_offset_is_added_once_however_often_the_bio_comes_back)
{
	static ram_bdev *disk;
	// Static, because the replacement driver below must be a lambda without captures to fit the
	// submit_bio pointer.
	static void (*ram_submit)(struct bio *);
	ram_bdev rd(0x00800101, 4096, ram_bdev::DISCARD);
	disk = &rd;
	// Saved before the operation is replaced, or the new driver would have no way to reach the RAM
	// disk's own submit.
	ram_submit = rd.ops.submit_bio;
	// A driver that sends the first 4 sectors on and resubmits the rest, as a split does.
	rd.ops.submit_bio = [](struct bio *bio) {
		if (bio_sectors(bio) > 4) {
			struct bio *split = bio_split(bio, 4, GFP_NOIO, &fs_bio_set);
			// The parent now ends only after the split part has ended too, which is why the test
			// sees a single end for two pieces.
			bio_chain(split, bio);
			// This runs inside a driver's submit call, so the rest is queued and not served here.
			// The first 4 sectors reach the RAM disk before it, which gives the order checked
			// below.
			submit_bio_noacct(bio);
			bio = split;
		}
		ram_submit(bio);
	};
	struct block_device part = partition_of(rd, 1, 2048, 1024);
	// Sector 8 on a partition starting at 2048 becomes 2056. The split takes 2056 to 2059 and the
	// rest comes back at 2060; adding the start again would send it to 4108. A discard is used
	// because the RAM disk records its ranges.
	test_bio t(&part, BIO_OP_DISCARD, 8, 8);
	submit_bio(&t.bio);
	EXPECT_EQ(t.ends, 1);
	EXPECT_EQ(t.status, BLK_STATUS_OK);
	std::vector<std::pair<u64, u64>> want = { { 2056, 4 }, { 2060, 4 } };
	EXPECT_EQ(disk->discards, want);
	EXPECT_TRUE(bio_flagged(&t.bio, BIO_STATE_REMAPPED));

	// The whole disk is not remapped, and an empty bio on a partition keeps its sector.
	test_bio whole(&rd.bdev, BIO_OP_WRITE, 8, 1);
	submit_bio(&whole.bio);
	EXPECT_FALSE(bio_flagged(&whole.bio, BIO_STATE_REMAPPED));
	// An empty bio still gets the remapped flag, but the offset is left out: the driver sees
	// sector 8, not 2056.
	test_bio empty(&part, BIO_OP_WRITE, 8, 0);
	submit_bio(&empty.bio);
	EXPECT_EQ(rd.submitted.back().second, 8u);
	EXPECT_TRUE(bio_flagged(&empty.bio, BIO_STATE_REMAPPED));
}

TEST_F(blk_core, flush_and_fua_follow_the_write_cache)
{
	ktest_expect_warning("block/blk-core.cpp:");
	ram_bdev plain(0x00800102, 64, 0), cached(0x00800103, 64, ram_bdev::WRITE_CACHE);
	const u32 both = BIO_PREFLUSH | BIO_FUA;

	test_bio empty(&plain.bdev, BIO_OP_WRITE | BIO_PREFLUSH, 0, 0);
	submit_bio(&empty.bio);
	EXPECT_EQ(empty.ends, 1);
	EXPECT_EQ(empty.status, BLK_STATUS_OK);
	EXPECT_TRUE(plain.submitted.empty()) << "nothing to flush: ends at once";

	// With data to write the bio cannot simply end, so it goes to the driver as an ordinary write.
	test_bio full(&plain.bdev, BIO_OP_WRITE | both, 0, 8);
	submit_bio(&full.bio);
	ASSERT_EQ(plain.submitted.size(), 1u);
	EXPECT_EQ(plain.submitted[0].first & both, 0u) << "both flags dropped";
	EXPECT_EQ(full.status, BLK_STATUS_OK);

	test_bio kept(&cached.bdev, BIO_OP_WRITE | both, 0, 8);
	submit_bio(&kept.bio);
	ASSERT_EQ(cached.submitted.size(), 1u);
	EXPECT_EQ(cached.submitted[0].first & both, both);
	test_bio kept_empty(&cached.bdev, BIO_OP_WRITE | BIO_PREFLUSH, 0, 0);
	submit_bio(&kept_empty.bio);
	EXPECT_EQ(cached.submitted.size(), 2u) << "a cache to flush: the driver gets it";

	unsigned int warnings = ktest_warning_count();
	// FUA makes sense only for a write. The read is refused with a warning before the driver sees
	// it, so the cached disk's count stays at 2.
	test_bio read(&cached.bdev, BIO_OP_READ | BIO_FUA, 0, 8);
	submit_bio(&read.bio);
	EXPECT_EQ(read.status, BLK_STATUS_IOERR);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(cached.submitted.size(), 2u);
}

TEST_F(blk_core, operations_the_queue_cannot_do_end_unsupported)
{
	ram_bdev rd(0x00800104, 64, 0), discarding(0x00800105, 64, ram_bdev::DISCARD);
	// Each row pairs an operation with a disk. The two discard rows differ only in the disk, which
	// shows that the queue's abilities decide and not the operation alone.
	struct {
		ram_bdev *disk;
		u32 opf;
		blk_status_t status;
	} cases[] = {
		{ &rd, BIO_OP_DISCARD, BLK_STATUS_NOTSUPP },
		{ &discarding, BIO_OP_DISCARD, BLK_STATUS_OK },
		{ &rd, BIO_OP_WRITE_ZEROES, BLK_STATUS_NOTSUPP },
		{ &rd, BIO_OP_SECURE_ERASE, BLK_STATUS_NOTSUPP },
		{ &rd, BIO_OP_FLUSH, BLK_STATUS_NOTSUPP },
		{ &rd, BIO_OP_ZONE_APPEND, BLK_STATUS_NOTSUPP },
		{ &rd, BIO_OP_ZONE_RESET, BLK_STATUS_NOTSUPP },
		{ &rd, BIO_OP_DRV_IN, BLK_STATUS_NOTSUPP },
		{ &rd, BIO_OP_READ | BIO_POLLED, BLK_STATUS_OK },
		// No-wait needs the queue's support.
		{ &rd, BIO_OP_READ | BIO_NO_WAIT, BLK_STATUS_NOTSUPP },
	};
	for (auto &c : cases) {
		test_bio t(&c.disk->bdev, c.opf, 0, 8);
		// Rows share the disks, so each one compares against the count just before its own
		// submission.
		size_t before = c.disk->submitted.size();
		submit_bio(&t.bio);
		EXPECT_EQ(t.status, c.status) << blk_op_str(c.opf & BIO_OP_MASK) << " " << std::hex << c.opf;
		EXPECT_EQ(c.disk->submitted.size(), before + (c.status ? 0 : 1));
	}
	// The last bio that got through on rd is the polled read, because the no-wait row after it was
	// refused.
	EXPECT_EQ(rd.submitted.back().first & BIO_POLLED, 0u) << "no polling: the flag goes";
}

TEST_F(blk_core, writes_to_a_read_only_device_go_through_with_one_warning)
{
	ram_bdev rd(0x00800106, 64, 0, "ram0"), other(0x00800107, 64, 0, "ram1");
	// The two disks are made read-only in different ways, one by the disk's state bit and one by
	// the device's own field. Both must lead to the warning.
	set_bit(GD_READ_ONLY, &rd.disk.disk_state);
	other.bdev.read_only = true;
	KlogCapture log;
	test_bio flush(&rd.bdev, BIO_OP_WRITE | BIO_PREFLUSH, 0, 0);
	submit_bio(&flush.bio);
	EXPECT_FALSE(log.contains("read-only")) << "an empty flush is exempt";
	// The second pass shows that the warning is not repeated for the same device, though the write
	// itself still succeeds.
	for (int i = 0; i < 2; i++) {
		test_bio t(&rd.bdev, BIO_OP_WRITE, 0, 8);
		submit_bio(&t.bio);
		EXPECT_EQ(t.status, BLK_STATUS_OK);
	}
	test_bio read(&other.bdev, BIO_OP_READ, 0, 8);
	submit_bio(&read.bio);
	test_bio write(&other.bdev, BIO_OP_WRITE, 0, 8);
	submit_bio(&write.bio);
	int warned = 0;
	for (auto &line : log.texts())
		warned += line.find("Trying to write to read-only block-device") != std::string::npos;
	// One for ram0 despite its two writes, and one for ram1, whose read does not count.
	EXPECT_EQ(warned, 2) << log.joined();
	EXPECT_TRUE(log.contains("Trying to write to read-only block-device ram0"));
	EXPECT_TRUE(log.contains("Trying to write to read-only block-device ram1"));
	// Only the two data writes arrive: the disk has no write cache, so the empty flush ended
	// without reaching the driver.
	EXPECT_EQ(rd.writes, 2u);
}

TEST_F(blk_core, no_wait_bios_on_a_frozen_queue_end_instead_of_sleeping)
{
	ram_bdev rd(0x00800108, 64, 0);
	// Without this flag a no-wait bio is refused as unsupported before the freeze matters.
	blk_queue_flag_set(QUEUE_FLAG_NOWAIT, rd.queue);
	blk_freeze_queue_start(rd.queue);
	test_bio frozen(&rd.bdev, BIO_OP_WRITE | BIO_NO_WAIT, 0, 8);
	submit_bio(&frozen.bio);
	EXPECT_EQ(frozen.status, BLK_STATUS_AGAIN);
	EXPECT_TRUE(bio_flagged(&frozen.bio, BIO_STATE_QUIET));
	// The queue is still frozen. A dead disk turns the answer from "try again" into an I/O error,
	// since waiting would not help.
	set_bit(GD_DEAD, &rd.disk.disk_state);
	test_bio dead(&rd.bdev, BIO_OP_WRITE | BIO_NO_WAIT, 0, 8);
	submit_bio(&dead.bio);
	EXPECT_EQ(dead.status, BLK_STATUS_IOERR);
	clear_bit(GD_DEAD, &rd.disk.disk_state);
	EXPECT_TRUE(rd.submitted.empty());

	// A bio that may wait sleeps until the queue thaws, then goes through.
	test_bio waits(&rd.bdev, BIO_OP_WRITE, 0, 8);
	// The submission sleeps, so it needs a task of its own while the test body stays free to thaw
	// the queue. The bio lives on this stack, so the task must be done before the test returns.
	struct task_struct *t = ktest_task_create("submitter", [&] { submit_bio(&waits.bio); });
	ktest_run_tasks();
	EXPECT_EQ(waits.ends, 0);
	__blk_mq_unfreeze_queue(rd.queue, false);
	EXPECT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_EQ(waits.status, BLK_STATUS_OK);
	EXPECT_EQ(rd.submitted.size(), 1u);
}

TEST_F(blk_core, queue_entry_follows_freezing_power_management_and_dying)
{
	ktest_expect_warning("block/blk-core.cpp:");
	ram_bdev rd(0x00800109, 64, 0);
	struct request_queue *q = rd.queue;

	// Each successful entry takes a reference that queue_exit gives back. One left behind would
	// keep a later freeze from draining.
	ASSERT_EQ(queue_enter(q, 0), 0);
	queue_exit(q);
	blk_freeze_queue_start(q);
	EXPECT_EQ(queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);
	__blk_mq_unfreeze_queue(q, false);

	blk_set_pm_only(q);
	EXPECT_EQ(queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);
	// A request marked as power management passes while others are held off, even without being
	// allowed to wait.
	ASSERT_EQ(queue_enter(q, BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_PM), 0);
	queue_exit(q);
	blk_clear_pm_only(q);
	EXPECT_EQ(queue_enter(q, BLK_MQ_REQ_NOWAIT), 0);
	queue_exit(q);
	unsigned int warnings = ktest_warning_count();
	// The counter is already back at zero, so both calls take it below. Only the first may warn.
	blk_clear_pm_only(q);
	blk_clear_pm_only(q);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "below zero warns once";
	// Undoes the two surplus clears by hand, so the counter no longer affects the entries that
	// follow.
	atomic_set(&q->pm_only, 0);

	EXPECT_TRUE(blk_get_queue(q));
	blk_put_queue(q);
	blk_queue_flag_set(QUEUE_FLAG_DYING, q);
	EXPECT_FALSE(blk_get_queue(q));
	// The freeze matters here: flags of 0 would let the caller sleep on a frozen queue, and only
	// the dying flag makes it return at once.
	blk_freeze_queue_start(q);
	EXPECT_EQ(queue_enter(q, 0), -ENODEV) << "a dying queue does not make its entrant sleep";
	__blk_mq_unfreeze_queue(q, false);
	blk_queue_flag_clear(QUEUE_FLAG_DYING, q);
}

namespace {

// Three devices stacked: the top one sends its bio and a second one down to
// the middle one, which sends each on to the RAM disk at the bottom.
struct stack_log {
	int depth = 0, max_depth = 0;
	std::vector<std::string> calls;
	std::map<struct gendisk *, struct block_device *> lower;
	std::map<struct gendisk *, std::string> names;
	struct bio *extra = nullptr;
	void (*ram_submit)(struct bio *) = nullptr;

	// The caller lowers depth again when it returns, so a driver call nested in another would push
	// max_depth to 2. The label is built from the bio's current device, so this must run before
	// the bio is redirected.
	void enter(struct bio *bio)
	{
		max_depth = std::max(max_depth, ++depth);
		calls.push_back(names[bio->bdev->disk] + std::to_string(bio->cursor.sector));
	}
};
stack_log *stack;

void stack_submit(struct bio *bio)
{
	stack->enter(bio);
	struct block_device *lower = stack->lower[bio->bdev->disk];
	struct bio *extra = stack->extra;
	// Cleared before anything is sent on, so the middle device, which runs this same function,
	// does not send the second bio again.
	stack->extra = nullptr;
	bio->bdev = lower;
	// Only queues the bio, as a driver call is in progress. The lower driver runs after this
	// function has returned.
	submit_bio_noacct(bio);
	if (extra) {
		extra->bdev = lower;
		submit_bio_noacct(extra);
	}
	stack->depth--;
}

void stack_bottom_submit(struct bio *bio)
{
	stack->enter(bio);
	stack->ram_submit(bio);
	stack->depth--;
}

} // namespace

TEST_F(blk_core, a_stack_of_drivers_runs_one_call_at_a_time_deeper_devices_first)
{
	stack_log log;
	stack = &log;
	ram_bdev top(0x0080010a, 64, 0, "top"), mid(0x0080010b, 64, 0, "mid"), bottom(0x0080010c, 64, 0, "ram");
	top.ops.submit_bio = stack_submit;
	mid.ops.submit_bio = stack_submit;
	// Must be read before the next line replaces it, or stack_bottom_submit would call itself.
	log.ram_submit = bottom.ops.submit_bio;
	bottom.ops.submit_bio = stack_bottom_submit;
	log.lower = { { &top.disk, &mid.bdev }, { &mid.disk, &bottom.bdev } };
	log.names = { { &top.disk, "top" }, { &mid.disk, "mid" }, { &bottom.disk, "ram" } };

	test_bio first(&top.bdev, BIO_OP_WRITE, 0, 8), second(&top.bdev, BIO_OP_WRITE, 8, 8);
	log.extra = &second.bio;
	submit_bio(&first.bio);
	// top0 queues both bios for mid. mid0 then queues ram0, which goes ahead of the waiting mid8
	// because it is for a deeper device; mid8 and ram8 follow.
	std::vector<std::string> want = { "top0", "mid0", "ram0", "mid8", "ram8" };
	EXPECT_EQ(log.calls, want);
	EXPECT_EQ(log.max_depth, 1);
	EXPECT_EQ(first.status, BLK_STATUS_OK);
	EXPECT_EQ(second.status, BLK_STATUS_OK);
	// Once the outermost submission returns, the task must not look as if it were still inside
	// one, or its next bio would be queued with nobody to serve it.
	EXPECT_EQ(current->submit_lists, nullptr);
}

TEST_F(blk_core, status_codes_and_operation_names)
{
	ktest_expect_warning("block/blk-core.cpp:");
	EXPECT_EQ(errno_to_blk_status(-EPERM), BLK_STATUS_IOERR) << "no row: I/O";
	EXPECT_EQ(errno_to_blk_status(0), BLK_STATUS_OK);
	EXPECT_EQ(errno_to_blk_status(-EAGAIN), BLK_STATUS_AGAIN);
	EXPECT_EQ(errno_to_blk_status(-ETIME), 18);
	EXPECT_EQ(blk_status_to_errno(14), 0) << "the unused code";
	EXPECT_EQ(blk_status_to_errno(16), -EOVERFLOW);
	EXPECT_STREQ(blk_status_to_str(12), "nonblocking retry");
	EXPECT_STREQ(blk_status_to_str(18), "duration limit exceeded");

	unsigned int warnings = ktest_warning_count();
	// 19 lies one past the last named code. It is looked up twice to show that the text falls back
	// each time while the warning comes once.
	EXPECT_STREQ(blk_status_to_str(19), "<null>");
	EXPECT_STREQ(blk_status_to_str(19), "<null>");
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(blk_status_to_errno(19), -EIO);

	// The operation numbers have gaps, so the rows include numbers between and beyond the named
	// ones, which must give "UNKNOWN".
	struct {
		u32 op;
		const char *name;
	} names[] = { { 0, "READ" },	      { 1, "WRITE" },	  { 4, "UNKNOWN" }, { 17, "ZONE_RESET_ALL" },
		      { 33, "UNKNOWN" },      { 35, "DRV_OUT" }, { 36, "UNKNOWN" }, { 255, "UNKNOWN" } };
	for (auto &n : names)
		EXPECT_STREQ(blk_op_str(n.op), n.name) << n.op;
}

namespace {

// One entry per callback run, in order: its name with its data digit, and whether the scheduler
// caused the flush.
struct plug_calls {
	std::vector<std::pair<std::string, bool>> calls;
};
plug_calls *plug_log;

// The callback owns cb and frees it. It is registered with null data, so it must not read the data
// as plug_cb_a does.
void plug_cb_b(struct plug_callback *cb, bool from_schedule)
{
	plug_log->calls.emplace_back("b", from_schedule);
	kfree(cb);
}

void plug_cb_a(struct plug_callback *cb, bool from_schedule)
{
	plug_log->calls.emplace_back(std::string("a") + (const char *)cb->data, from_schedule);
	// The plug is still the task's: a callback may add another.
	if (*(const char *)cb->data == '1')
		EXPECT_NE(blk_check_plugged(plug_cb_b, nullptr, sizeof(struct plug_callback)), nullptr);
	kfree(cb);
}

} // namespace

TEST_F(blk_core, plugs_nest_into_the_outer_one_and_run_callbacks_until_none_are_added)
{
	plug_calls log;
	plug_log = &log;
	// The plug stores these pointers and not the text, and the callbacks read through them later.
	static char one[] = "1", two[] = "2";
	EXPECT_EQ(blk_check_plugged(plug_cb_a, one, sizeof(struct plug_callback)), nullptr) << "no plug";

	struct blk_plug outer, inner;
	blk_start_plug(&outer);
	blk_start_plug(&inner);
	EXPECT_EQ(current->block_plug, &outer);
	// Asks for 16 bytes beyond the callback's own struct. The repeat below asks for less and still
	// gets this one back, as the match is on function and data.
	struct plug_callback *a1 = blk_check_plugged(plug_cb_a, one, sizeof(struct plug_callback) + 16);
	ASSERT_NE(a1, nullptr);
	EXPECT_EQ(blk_check_plugged(plug_cb_a, one, sizeof(struct plug_callback)), a1) << "same function and data";
	struct plug_callback *a2 = blk_check_plugged(plug_cb_a, two, sizeof(struct plug_callback));
	EXPECT_NE(a2, a1);
	blk_finish_plug(&inner);
	EXPECT_EQ(current->block_plug, &outer);
	EXPECT_TRUE(log.calls.empty()) << "the inner finish flushes nothing";
	blk_finish_plug(&outer);
	EXPECT_EQ(current->block_plug, nullptr);
	// Newest first, and the callback a callback added runs too.
	std::vector<std::pair<std::string, bool>> want = { { "a2", false }, { "a1", false }, { "b", false } };
	// All three carry false because blk_finish_plug ran them, not the scheduler. The b entry was
	// added while a1 ran, after the flush had begun.
	EXPECT_EQ(log.calls, want);
}

TEST_F(blk_core, a_plugged_task_that_sleeps_has_its_plug_flushed)
{
	plug_calls log;
	plug_log = &log;
	static char two[] = "2";
	bool woke = false;
	struct task_struct *t = ktest_task_create("plugged", [&] {
		struct blk_plug plug;
		blk_start_plug(&plug);
		blk_check_plugged(plug_cb_a, two, sizeof(struct plug_callback));
		// Leaving the running state first is what makes schedule() put the task to sleep, and that
		// sleep flushes the plug.
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
		__set_current_state(TASK_RUNNING);
		woke = true;
		blk_finish_plug(&plug);
	});
	ktest_run_tasks();
	EXPECT_FALSE(woke);
	std::vector<std::pair<std::string, bool>> want = { { "a2", true } };
	EXPECT_EQ(log.calls, want);
	// Lets the sleeping task run to its end, so its references to this test's locals are finished
	// with before they go away.
	ktest_task_finish(t);
	EXPECT_TRUE(woke);
	EXPECT_EQ(log.calls.size(), 1u) << "nothing left for the finish";
}

TEST_F(blk_core, accounting_counts_on_the_device_and_its_disk)
{
	ram_bdev rd(0x0080010d, 4096, 0);
	struct block_device part = partition_of(rd, 1, 2048, 1024);
	struct bdev_io_stats part_stats = {};
	part.stats = &part_stats;

	test_bio t(&part, BIO_OP_WRITE, 0, 8);
	unsigned long start = bio_start_io_acct(&t.bio);
	EXPECT_EQ(atomic_read(&part_stats.in_flight[1]), 1);
	EXPECT_EQ(atomic_read(&rd.bdev.stats->in_flight[1]), 0) << "in flight only on the device given";
	// The device is named explicitly, so the end is charged to the partition where the start was
	// counted, wherever the bio points by then.
	bio_end_io_acct_remapped(&t.bio, start, &part);
	EXPECT_EQ(atomic_read(&part_stats.in_flight[1]), 0);
	EXPECT_EQ(part_stats.ios[STAT_WRITE], 1u);
	EXPECT_EQ(part_stats.sectors[STAT_WRITE], 8u);
	EXPECT_EQ(rd.bdev.stats->ios[STAT_WRITE], 1u) << "the whole disk counts too";
	EXPECT_EQ(rd.bdev.stats->sectors[STAT_WRITE], 8u);

	// In flight there are two counters, 0 for reads and 1 for writes, and a discard uses the
	// second. Its finished count goes to a group of its own, so STAT_WRITE stays at 1.
	start = bdev_start_io_acct(&rd.bdev, BIO_OP_DISCARD, jiffies);
	EXPECT_EQ(atomic_read(&rd.bdev.stats->in_flight[1]), 1) << "a discard writes";
	bdev_end_io_acct(&rd.bdev, BIO_OP_DISCARD, 16, start);
	EXPECT_EQ(rd.bdev.stats->ios[STAT_DISCARD], 1u);
	EXPECT_EQ(rd.bdev.stats->sectors[STAT_DISCARD], 16u);
	EXPECT_EQ(rd.bdev.stats->ios[STAT_WRITE], 1u);
	start = bdev_start_io_acct(&rd.bdev, BIO_OP_READ, jiffies);
	EXPECT_EQ(atomic_read(&rd.bdev.stats->in_flight[0]), 1);
	bdev_end_io_acct(&rd.bdev, BIO_OP_READ, 4, start);
	EXPECT_EQ(rd.bdev.stats->ios[STAT_READ], 1u);
	EXPECT_EQ(atomic_read(&rd.bdev.stats->in_flight[0]), 0);
}

TEST_F(blk_core, polling_asks_the_driver_only_for_a_polled_queue_and_a_cookie)
{
	// Static because the poll lambda has to be a plain function pointer. It returns the running
	// count, so the first real poll yields 1.
	static int polls;
	ram_bdev rd(0x0080010e, 64, 0);
	rd.ops.poll_bio = [](struct bio *, struct io_comp_batch *, unsigned int) { return ++polls; };
	polls = 0;
	test_bio t(&rd.bdev, BIO_OP_READ | BIO_POLLED, 0, 8);
	// The bio is never submitted, so the test plays the driver and sets the cookie itself. ~0u
	// below stands for having none.
	t.bio.poll_cookie = 7;
	EXPECT_EQ(bio_poll(&t.bio, nullptr, 0), 0) << "the queue does not poll";
	blk_queue_flag_set(QUEUE_FLAG_POLL, rd.queue);
	t.bio.poll_cookie = ~0u;
	EXPECT_EQ(bio_poll(&t.bio, nullptr, 0), 0) << "nothing to poll";
	t.bio.poll_cookie = 7;
	EXPECT_EQ(bio_poll(&t.bio, nullptr, 0), 1);
	// A registered queue counts its users per CPU: the freeze drains it once that ends.
	blk_freeze_queue_start(rd.queue);
	blk_mq_freeze_queue_wait(rd.queue);
	EXPECT_EQ(bio_poll(&t.bio, nullptr, 0), 0) << "a drained queue is not polled";
	__blk_mq_unfreeze_queue(rd.queue, false);
	// Of the four bio_poll calls, only the one with the flag, a cookie and an open queue reached
	// the driver.
	EXPECT_EQ(polls, 1);
}

TEST_F(blk_core, an_io_wait_flushes_the_plug_before_the_task_waits)
{
	plug_calls log;
	plug_log = &log;
	static char two[] = "2";
	struct blk_plug plug;
	// A first round with no plug shows that the wait can be prepared without one.
	int token = io_wait_prepare();
	io_wait_finish(token);
	blk_start_plug(&plug);
	ASSERT_NE(blk_check_plugged(plug_cb_a, two, sizeof(struct plug_callback)), nullptr);
	token = io_wait_prepare();
	std::vector<std::pair<std::string, bool>> want = { { "a2", true } };
	EXPECT_EQ(log.calls, want) << "flushed as from the scheduler";
	io_wait_finish(token);
	// Still needed after the early flush: the plug lives on this stack and the task would
	// otherwise keep pointing at it.
	blk_finish_plug(&plug);
	EXPECT_EQ(log.calls, want) << "nothing left for the finish";
}
