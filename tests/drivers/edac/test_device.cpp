// Generic EDAC devices: their directories, files, sorted registration,
// counts and their refusals, the emergency line and panic of uncorrected
// errors, and the poll with its whole-second alignment.
#include "edac_test.h"

using namespace edactest;

namespace {

// Builds EDAC devices out of instances and blocks, reports errors on them, and compares the sysfs
// files, log lines and structure fields that result. The fixture's `dev()` allocates a device and
// usually registers it; registered ones are listed in `devs`, which the base teardown removes and
// frees. A test that removes or frees a device itself must therefore clear `devs` first. Polling
// tests step a simulated clock of 10 ms ticks and read the expiry straight from the device's
// timer.
const std::string CPU = "devices/system/edac/cpu/";

struct edac_device : edac_fixture {
	std::vector<unsigned long> checks;
	// The poll routine is a plain function that is given only the control structure, so it finds
	// the running test through this pointer. Set-up points it at the new fixture object each time.
	static inline edac_device *self;

	void SetUp() override
	{
		edac_fixture::SetUp();
		self = this;
	}
	static void check(struct edac_device_ctl_info *) { self->checks.push_back((unsigned long)jiffies); }

	// "cpu" with instances of blocks "L<offset>...", registered unless asked not to.
	struct edac_device_ctl_info *dev(int idx, unsigned int instances = 1, unsigned int blocks = 1,
					 unsigned int offset = 2, bool poll = false, bool reg = true,
					 struct edac_dev_sysfs_block_attribute *attrs = nullptr, unsigned int nattr = 0,
					 const char *name = "cpu")
	{
		struct edac_device_ctl_info *d =
			edac_device_alloc_ctl_info(16, name, instances, "L", blocks, offset, attrs, nattr, idx);
		EXPECT_NE(d, nullptr);
		if (!d)
			return nullptr;
		// Each EDAC device gets a platform device of its own, because removal looks the EDAC
		// device up by this pointer.
		d->dev = new_pdev("edac-dev-test");
		d->mod_name = "test_edac_dev";
		d->ctl_name = "test_l2";
		d->dev_name = "l2-test";
		if (poll)
			d->edac_check = check;
		// Left unregistered, a device is also left out of `devs`, and the test that asked for it
		// has to free it or register and list it itself.
		if (reg) {
			EXPECT_EQ(edac_device_add_device(d), 0);
			devs.push_back(d);
		}
		return d;
	}
	static std::string read(const std::string &p) { return ksysfs_read(p.c_str()); }
	static ssize_t write(const std::string &p, const std::string &t) { return ksysfs_write(p.c_str(), t.c_str()); }
	static bool exists(const std::string &p) { return ksysfs_node(p.c_str()) != nullptr; }
};

TEST_F(edac_device, directories_and_files)
{
	struct edac_device_ctl_info *d = dev(0);
	EXPECT_EQ(d->op_state, OP_RUNNING_INTERRUPT);
	EXPECT_TRUE(log.contains("EDAC DEVICE0: Giving out device to module test_edac_dev controller test_l2: DEV l2-test "
				 "(INTERRUPT)"));
	// The empty string stands for the device's own directory.
	for (const char *p : {"", "cpu0", "cpu0/L2", "log_ue", "log_ce", "panic_on_ue", "poll_msec", "device",
			      "cpu0/ce_count", "cpu0/ue_count", "cpu0/L2/ce_count", "cpu0/L2/ue_count"})
		EXPECT_TRUE(exists(CPU + p)) << p;
	EXPECT_EQ(read(CPU + "log_ce"), "1\n");
	EXPECT_EQ(read(CPU + "log_ue"), "1\n");
	EXPECT_EQ(read(CPU + "panic_on_ue"), "0\n");
	EXPECT_EQ(ksysfs_node((CPU + "poll_msec").c_str())->mode & 0777, 0644);
	EXPECT_EQ(ksysfs_node((CPU + "cpu0/L2/ce_count").c_str())->mode & 0777, 0444);
	// The count files have no store routine, so a write fails with -EIO.
	EXPECT_EQ(ksysfs_write((CPU + "cpu0/ce_count").c_str(), "1"), -EIO);
	EXPECT_EQ(ksysfs_write((CPU + "cpu0/L2/ce_count").c_str(), "1"), -EIO);
	EXPECT_EQ(ksysfs_write((CPU + "cpu0/L2/ue_count").c_str(), "1"), -EIO);

	// Removal leaves only the device's own directory until it is freed.
	EXPECT_EQ(edac_device_del_device(d->dev), d);
	EXPECT_EQ(d->op_state, OP_OFFLINE);
	EXPECT_TRUE(log.contains("EDAC MC: Removed device 0 for test_edac_dev test_l2: DEV l2-test"));
	EXPECT_TRUE(exists(CPU));
	EXPECT_FALSE(exists(CPU + "cpu0"));
	EXPECT_FALSE(exists(CPU + "log_ce"));
	// Removing it a second time finds nothing, which shows the first call took it off the list.
	EXPECT_EQ(edac_device_del_device(d->dev), nullptr);
	// Teardown would otherwise remove and free the device a second time.
	devs.clear();
	edac_device_free_ctl_info(d);
	EXPECT_FALSE(exists(CPU));
}

TEST_F(edac_device, names_are_cut)
{
	std::string name(40, 'n');
	struct edac_device_ctl_info *d = dev(0, 1, 1, 1000000, false, true, nullptr, 0, name.c_str());
	EXPECT_EQ(std::string(d->name), std::string(31, 'n'));
	// The instance name is built from the full 40-letter name plus the index, not from the cut
	// device name, and is itself cut at 34 characters, so the index digit is lost.
	EXPECT_EQ(std::string(d->instances[0].name), std::string(34, 'n'));
	EXPECT_EQ(std::string(d->instances[0].blocks[0].name), "L1000000");
	EXPECT_TRUE(exists("devices/system/edac/" + std::string(31, 'n')));
}

TEST_F(edac_device, flag_files_parse_numbers_or_zero)
{
	struct edac_device_ctl_info *d = dev(0);
	// Flags are reduced to 0 or 1: "0x10" parses as 16 and is stored as 1, while "letters" and
	// "-1" do not parse as unsigned numbers and are stored as 0. The write reports its full length
	// either way, so the writer sees no error.
	struct {
		const char *text;
		int stored;
	} cases[] = {{"0", 0}, {"5", 1}, {"0x10", 1}, {"letters", 0}, {"1", 1}, {"00", 0}, {"-1", 0}};
	for (auto &c : cases) {
		for (const char *f : {"log_ce", "log_ue", "panic_on_ue"}) {
			EXPECT_EQ(write(CPU + f, c.text), (ssize_t)strlen(c.text)) << f;
			EXPECT_EQ(read(CPU + f), std::to_string(c.stored) + "\n") << f << " " << c.text;
		}
		EXPECT_EQ(d->log_ce, c.stored);
	}
	EXPECT_EQ(write(CPU + "poll_msec", "250"), 3);
	EXPECT_EQ(read(CPU + "poll_msec"), "250\n");
	// The delay is held in ticks: 250 ms at 10 ms a tick is 25.
	EXPECT_EQ(d->delay, 25u);
	EXPECT_EQ(write(CPU + "poll_msec", "xyz"), 3);
	// Text that is not a number sets the period to 0 and does not keep the old 250.
	EXPECT_EQ(d->poll_msec, 0u);
	EXPECT_FALSE(delayed_work_pending(&d->work)) << "no poll routine: the value is only kept";
}

TEST_F(edac_device, counts_and_their_refusals)
{
	// Index 3 with two instances of two blocks, named from L0. The report below goes to the last
	// block of the last instance, so a mix-up of the two indexes or of their limits would show.
	struct edac_device_ctl_info *d = dev(3, 2, 2, 0);
	edac_device_handle_ce_count(d, 2, 1, 1, "tag");
	EXPECT_EQ(log.texts().back(), "EDAC DEVICE3: CE: test_l2 instance: cpu1 block: L1 count: 2 'tag'");
	EXPECT_EQ(level_of("CE: test_l2"), 4);
	// One report adds to three counters: the block's, its instance's and the device's.
	// Neighbouring blocks and instances stay at 0.
	EXPECT_EQ(read(CPU + "cpu1/L1/ce_count"), "2\n");
	EXPECT_EQ(read(CPU + "cpu1/ce_count"), "2\n");
	EXPECT_EQ(d->counters.ce_count, 2u);
	EXPECT_EQ(read(CPU + "cpu1/L0/ce_count"), "0\n");
	EXPECT_EQ(read(CPU + "cpu0/ce_count"), "0\n");

	struct {
		int inst, block;
		const char *line;
	} bad[] = {
		{2, 0, "EDAC DEVICE3: INTERNAL ERROR: 'instance' out of range (2 >= 2)"},
		{-1, 0, "EDAC DEVICE3: INTERNAL ERROR: 'instance' out of range (-1 >= 2)"},
		{1, 2, "EDAC DEVICE3: INTERNAL ERROR: instance 1 'block' out of range (2 >= 2)"},
		{0, -1, "EDAC DEVICE3: INTERNAL ERROR: instance 0 'block' out of range (-1 >= 2)"},
	};
	// Both handlers share the range checks, so each bad pair logs the same error line twice. The
	// instance is checked before the block, and negative values are refused like those that are
	// too large.
	for (auto &b : bad) {
		log.clear();
		edac_device_handle_ce_count(d, 1, b.inst, b.block, "x");
		edac_device_handle_ue_count(d, 1, b.inst, b.block, "x");
		EXPECT_EQ(log.texts(), (std::vector<std::string>{b.line, b.line}));
		EXPECT_EQ(level_of("INTERNAL"), 3);
	}
	log.clear();
	edac_device_handle_ce_count(d, 0, 0, 0, "none");
	// A count of zero returns before the range checks, so even instance 9 logs nothing.
	edac_device_handle_ue_count(d, 0, 9, 9, "none");
	EXPECT_TRUE(log.texts().empty());
	// Still the 2 from the first report: none of the refused ones was counted.
	EXPECT_EQ(d->counters.ce_count, 2u);
	EXPECT_EQ(d->counters.ue_count, 0u);

	// Logging off still counts.
	d->log_ce = 0;
	edac_device_handle_ce_count(d, 1, 0, 0, "quiet");
	EXPECT_TRUE(log.texts().empty());
	EXPECT_EQ(read(CPU + "cpu0/L0/ce_count"), "1\n");
}

TEST_F(edac_device, uncorrected_errors_are_emergencies)
{
	struct edac_device_ctl_info *d = dev(0);
	std::string msg;
	// With `panic_on_ue` off an uncorrected error is logged at level 0, the most urgent, and the
	// system carries on.
	EXPECT_FALSE(ktest_catch_panic([&] { edac_device_handle_ue_count(d, 1, 0, 0, "ecc"); }, &msg));
	EXPECT_EQ(log.texts().back(), "EDAC DEVICE0: UE: test_l2 instance: cpu0 block: L2 count: 1 'ecc'");
	EXPECT_EQ(level_of("UE: test_l2"), 0);
	EXPECT_EQ(read(CPU + "cpu0/L2/ue_count"), "1\n");
	EXPECT_EQ(read(CPU + "cpu0/ue_count"), "1\n");
	EXPECT_EQ(write(CPU + "panic_on_ue", "1"), 1);
	// The panic setting concerns uncorrected errors only, so a corrected one passes with it
	// switched on.
	EXPECT_FALSE(ktest_catch_panic([&] { edac_device_handle_ce_count(d, 1, 0, 0, "ecc"); }, &msg));
	// Switching the log off silences the line but not the panic.
	d->log_ue = 0;
	log.clear();
	EXPECT_TRUE(ktest_catch_panic([&] { edac_device_handle_ue_count(d, 3, 0, 0, "ecc"); }, &msg));
	EXPECT_EQ(msg.substr(0, msg.find('\n')), "EDAC test_l2: UE instance: cpu0 block L2 count: 3 'ecc'");
	EXPECT_TRUE(lines_with("UE: test_l2").empty());
	// 1 + 3 = 4: the second report was counted although it ended in a panic.
	EXPECT_EQ(d->counters.ue_count, 4u);
}

TEST_F(edac_device, registration_refusals)
{
	struct edac_device_ctl_info *a = dev(1);
	// Same index as the first device but another name, so the clash is in the index and not in the
	// directory.
	struct edac_device_ctl_info *b = dev(1, 1, 1, 2, false, false, nullptr, 0, "cpux");
	log.clear();
	// Refusals return 1, not a negative error code.
	EXPECT_EQ(edac_device_add_device(b), 1);
	EXPECT_EQ(log.texts(), std::vector<std::string>{"EDAC MC: bug in low-level driver: attempt to assign\n    "
							"duplicate dev_idx 1 in add_edac_dev_to_global_list()"});
	EXPECT_EQ(level_of("bug in"), 4);
	EXPECT_FALSE(exists("devices/system/edac/cpux/cpux0"));

	// Now the index is free but the underlying device is already in use, which is the other ground
	// for refusal.
	b->dev = a->dev;
	b->dev_idx = 2;
	log.clear();
	EXPECT_EQ(edac_device_add_device(b), 1);
	EXPECT_EQ(log.texts(), std::vector<std::string>{std::string("EDAC MC: ") + dev_name(a->dev) +
							" (l2-test) test_edac_dev test_l2 already assigned 1"});
	// It was never registered, so it is not in `devs` and has to be freed here.
	edac_device_free_ctl_info(b);

	// Indexes ascend through the list: 0 goes in front of 1, 2 behind it.
	struct edac_device_ctl_info *z = dev(0, 1, 1, 2, false, true, nullptr, 0, "cpuz");
	struct edac_device_ctl_info *t = dev(2, 1, 1, 2, false, true, nullptr, 0, "cput");
	// Registered in the order 1, 0, 2, the list reads 0, 1, 2.
	EXPECT_EQ(a->link.prev, &z->link);
	EXPECT_EQ(a->link.next, &t->link);
	// Nothing else in this program takes device indexes: 0 is the first,
	// however often this test runs.
	static int taken = 0;
	EXPECT_EQ(edac_device_alloc_index(), taken);
	EXPECT_EQ(edac_device_alloc_index(), taken + 1);
	taken += 2;
}

TEST_F(edac_device, block_attributes_are_copied_per_block)
{
	static struct edac_dev_sysfs_block_attribute templates[] = {
		{{"level", 0644},
		 [](struct kobject *kobj, struct attribute *attr, char *buf) -> ssize_t {
			 // The callback gets only the embedded attribute and steps back from it to the
			 // enclosing copy, whose `block` pointer says which block the file belongs to.
			 auto *a = container_of(attr, struct edac_dev_sysfs_block_attribute, attr);
			 return sysfs_emit(buf, "%s %u\n", a->block->name, a->value);
		 },
		 [](struct kobject *kobj, struct attribute *attr, const char *buf, size_t count) -> ssize_t {
			 // Stores the length written, not the text, so "abcd" reads back as 4.
			 container_of(attr, struct edac_dev_sysfs_block_attribute, attr)->value = (unsigned int)count;
			 return (ssize_t)count;
		 },
		 nullptr, 0},
		{{"noread", 0200}, nullptr, nullptr, nullptr, 0},
	};
	struct edac_device_ctl_info *d = dev(0, 2, 2, 0, false, true, templates, 2);
	EXPECT_EQ(read(CPU + "cpu1/L1/level"), "L1 0\n");
	EXPECT_EQ(write(CPU + "cpu1/L1/level", "abcd"), 4);
	EXPECT_EQ(read(CPU + "cpu1/L1/level"), "L1 4\n");
	EXPECT_EQ(read(CPU + "cpu0/L1/level"), "L1 0\n") << "each block has its own copy";
	// A file without a show routine fails with -EIO, which is error 5.
	EXPECT_EQ(read(CPU + "cpu0/L0/noread"), "error -5");
	EXPECT_EQ(write(CPU + "cpu0/L0/noread", "1"), -EIO);
	// The back pointer has to name the block that holds the copy; the template's own is null.
	EXPECT_EQ(d->instances[1].blocks[1].block_attributes[0].block, &d->instances[1].blocks[1]);
}

TEST_F(edac_device, driver_files_come_with_the_device)
{
	static struct edac_dev_sysfs_attribute files[] = {
		{{"inject", 0644},
		 [](struct edac_device_ctl_info *d, char *buf) -> ssize_t { return sysfs_emit(buf, "%s\n", d->name); },
		 nullptr},
		{{nullptr, 0}, nullptr, nullptr},
	};
	// Created unregistered, because the extra files must be attached before the device is added:
	// adding it is what creates them.
	struct edac_device_ctl_info *d = dev(0, 1, 1, 2, false, false);
	d->sysfs_attributes = files;
	ASSERT_EQ(edac_device_add_device(d), 0);
	// Listed at once, so that teardown would clean up if the test stopped before its own removal.
	devs.push_back(d);
	EXPECT_EQ(read(CPU + "inject"), "cpu\n");
	EXPECT_EQ(write(CPU + "inject", "1"), -EIO);
	edac_device_del_device(d->dev);
	EXPECT_FALSE(exists(CPU + "inject"));
	devs.clear();
	edac_device_free_ctl_info(d);
}

TEST_F(edac_device, directories_hold_the_device)
{
	struct edac_device_ctl_info *d = dev(0, 2, 3);
	// The device's own reference, one per instance and one per block,
	// and the two the instances hold as children of its directory.
	EXPECT_EQ(kref_read(&d->kobj.kref), 1u + 2u + 6u + 2u);
	edac_device_del_device(d->dev);
	devs.clear();
	// Removal gives back the ten others; the last one keeps the structure alive until it is freed.
	EXPECT_EQ(kref_read(&d->kobj.kref), 1u);
	edac_device_free_ctl_info(d);
}

TEST_F(edac_device, allocation_failures_free_what_was_made)
{
	// Objects from earlier tests may still be waiting for a grace period. They are released first,
	// or they would vanish during the test and upset the comparison.
	rcu_test_end_grace_period();
	ktest_run_tasks();
	unsigned long before = ktest_slab_live_objects();
	for (unsigned long n = 1; n < 20; n++) {
		// Fails the n-th allocation of this round only. Raising n walks the failure through each
		// step of the set-up; once n exceeds the allocations made, the call succeeds and the
		// device is freed normally.
		auto f = ScopedAllocFailure::nth(n);
		struct edac_device_ctl_info *d = edac_device_alloc_ctl_info(8, "fail", 2, "B", 2, 0, nullptr, 0, 9);
		if (d)
			edac_device_free_ctl_info(d);
	}
	// Directory nodes go after a grace period.
	rcu_test_end_grace_period();
	ktest_run_tasks();
	// Any step that left something behind on its error path would raise this count.
	EXPECT_EQ(ktest_slab_live_objects(), before);
	EXPECT_FALSE(exists("devices/system/edac/fail"));
}

// Expiry falls on a whole second when the period is 1000 ms: a remainder
// of up to 24 ticks moves it down, more moves it up.
TEST_F(edac_device, polls_align_to_whole_seconds)
{
	// The wheel moves jiffies on in steps the clock's moves decide: step
	// until the remainder wanted comes round.
	while (jiffies % 100 != 10)
		run_ticks(1);
	// Taken before the device is added, as registration is what queues the first poll.
	unsigned long now = jiffies;
	struct edac_device_ctl_info *d = dev(0, 1, 1, 2, true);
	EXPECT_EQ(d->op_state, OP_RUNNING_POLL);
	EXPECT_EQ(d->poll_msec, 1000u);
	EXPECT_EQ(d->delay, 100u);
	// A plain 100-tick delay would expire at remainder 10. Rounding down takes 10 off, so the
	// first poll is 90 ticks away.
	EXPECT_EQ(d->work.timer.expires - now, 90u) << "remainder 10: down to the second";
	EXPECT_EQ(d->work.timer.expires % 100, 0u);

	run_ticks(100);
	// The poll ran once, at tick 90, and queued its successor for about tick 190, outside this
	// run.
	EXPECT_EQ(checks.size(), 1u);
	EXPECT_EQ(d->work.timer.expires % 100, 0u) << "queued again onto a whole second";
	// 0: every pass of the workqueue (the item is queued at once, no timer).
	EXPECT_EQ(write(CPU + "poll_msec", "0"), 1);
	EXPECT_EQ(d->delay, 0u);
	EXPECT_TRUE(delayed_work_pending(&d->work));
	EXPECT_FALSE(timer_pending(&d->work.timer));

	// Back to 1000 at remainder 30: up to the next second.
	EXPECT_EQ(write(CPU + "poll_msec", "2000"), 4);
	while (jiffies % 100 != 30)
		run_ticks(1);
	unsigned long at = jiffies;
	EXPECT_EQ(write(CPU + "poll_msec", "1000"), 4);
	// The plain expiry has remainder 30, over the limit, so it moves up 70: 100 + 70 = 170, and 30
	// + 170 = 200 is a whole second.
	EXPECT_EQ(d->work.timer.expires - at, 170u);
	// Remainder 24 still rounds down, 25 up.
	while (jiffies % 100 != 24)
		run_ticks(1);
	EXPECT_EQ(write(CPU + "poll_msec", "1000"), 4);
	// 24 + 76 = 100: the expiry drops by the whole remainder.
	EXPECT_EQ(d->work.timer.expires - jiffies, 76u);
	run_ticks(1);
	EXPECT_EQ(write(CPU + "poll_msec", "1000"), 4);
	// One tick later the direction flips: 25 + 175 = 200, so the wait jumps from 76 to 175 ticks.
	EXPECT_EQ(d->work.timer.expires - jiffies, 175u);
	// Other periods are not aligned.
	EXPECT_EQ(write(CPU + "poll_msec", "1500"), 4);
	EXPECT_EQ(d->work.timer.expires - jiffies, 150u);
	EXPECT_EQ(write(CPU + "poll_msec", "1000"), 4);

	// Removal stops the poll.
	edac_device_del_device(d->dev);
	devs.clear();
	size_t before = checks.size();
	// Three seconds, long enough for several polls if one were still queued.
	run_ticks(300);
	EXPECT_EQ(checks.size(), before);
	edac_device_free_ctl_info(d);
}

} // namespace
