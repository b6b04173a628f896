// The RTC class: registration and its defaults, clock numbers from aliases,
// the offset that extends a small hardware range from a start year, the
// system clock set from rtc0, lookups by name, unregistration while a
// kernel user holds the clock, interrupted waits for ops_lock, extra
// attribute groups and the "rtc-generic" platform clock.
#include "drivers/of/of_test.h"
#include "rtc_test.h"

#include <zelvo/kdev_t.h>
#include <zelvo/platform_device.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/timekeeping.h>

using namespace rtc_test;

namespace {

// Runs the RTC class against simulated chips: a test builds rtc_chip objects, adjusts their
// operations, error or firmware node, registers them, then compares the class's answers with what
// reached the chip (times_set). Clock numbers are state shared by all the tests. Many expect rtc0
// to be free when they start, so a chip has to give up its number when it goes out of scope.
// Registering rtc0 also sets the system clock and leaves the outcome in hctosys_result. The
// expected values are derived from NOW, the count of seconds the chips usually start at.
constexpr time64_t NOW = 1772366400; // 2026-03-01 12:00:00

struct rtc_class : rtc_fixture {
	static inline oftree::Blob *blob;
	static void SetUpTestSuite()
	{
		// This static function hides the base's, and the test framework calls only this one, so
		// boot() runs only because of this call.
		rtc_fixture::SetUpTestSuite();
		// Held by a static pointer so that the blob outlives the set-up and stays there for each
		// test that looks up nodes.
		blob = new oftree::Blob(oftest::load(DTB_RTC));
		ASSERT_NE(oftree::unflatten_live(*blob), nullptr);
	}
	static struct device_node *node(const char *path) { return of_find_node_by_path(path); }
};

TEST_F(rtc_class, registration_gives_the_defaults_and_the_lowest_free_number)
{
	KlogCapture log;
	rtc_chip a(NOW), b(NOW);
	// Cleared before register_clock(), so that the feature bits of b can be compared with those of
	// a, which has the full table.
	b.ops.set_alarm = nullptr;
	b.ops.set_offset = nullptr;
	ASSERT_EQ(a.register_clock(), 0);
	ASSERT_EQ(b.register_clock(), 0);
	EXPECT_STREQ(dev_name(&a.rtc->dev), "rtc0");
	EXPECT_STREQ(dev_name(&b.rtc->dev), "rtc1");
	EXPECT_TRUE(log.contains("registered as rtc0")) << log.joined();
	EXPECT_EQ(a.rtc->dev.parent, &a.parent);

	EXPECT_EQ(a.rtc->features, BIT(RTC_HAS_ALARM) | BIT(RTC_HAS_UPDATE_IRQ) | BIT(RTC_HAS_CORRECTION));
	EXPECT_EQ(b.rtc->features, BIT(RTC_HAS_UPDATE_IRQ)) << "no set_alarm: no alarm; no set_offset: no correction";
	EXPECT_EQ(a.rtc->periodic_freq, 1);
	EXPECT_EQ(a.rtc->max_user_freq, 64);
	EXPECT_EQ(a.rtc->set_time_lead_ns, 1005000000ul);
	EXPECT_EQ(a.rtc->owner_module, nullptr);
	EXPECT_EQ(MINOR(a.rtc->dev.devt), 0u);
	EXPECT_EQ(MINOR(b.rtc->dev.devt), 1u);

	// Freed numbers are used again, the lowest first.
	a.unregister_clock();
	// b still holds 1, so a plain counter would give 2 here; rtc0 shows that the number a gave
	// back is found again.
	rtc_chip c(NOW);
	ASSERT_EQ(c.register_clock(), 0);
	EXPECT_STREQ(dev_name(&c.rtc->dev), "rtc0");

	rtc_chip none(NOW);
	// Allocated directly instead of through register_clock(), so that no operation table is in
	// place when registration is tried.
	none.rtc = devm_rtc_allocate_device(&none.parent);
	ASSERT_FALSE(IS_ERR(none.rtc));
	EXPECT_EQ(__devm_rtc_register_device(nullptr, none.rtc), -EINVAL) << "no operation table";
}

TEST_F(rtc_class, a_device_tree_alias_names_the_clock_when_that_number_is_free)
{
	rtc_chip plain(NOW), first(NOW), fifth(NOW), child(NOW);
	// Takes rtc0 without a node, so that the alias of the next chip collides with a number in use.
	ASSERT_EQ(plain.register_clock(), 0);
	ASSERT_STREQ(dev_name(&plain.rtc->dev), "rtc0");

	KlogCapture log;
	first.parent.of_node = node("/clock@0");
	ASSERT_EQ(first.register_clock(), 0);
	EXPECT_STREQ(dev_name(&first.rtc->dev), "rtc1") << "rtc0 is taken: the lowest free number";
	auto lines = log.lines();
	ASSERT_FALSE(lines.empty());
	// The message starts with the driver's name and the device's name; no driver is bound to this
	// parent, so only the space is left of the first.
	EXPECT_EQ(lines[0].text, std::string(" ") + dev_name(&first.parent) + ": /aliases ID 0 not available");
	EXPECT_EQ(lines[0].level, 4);

	// With 0 and 1 taken the lowest free number would be 2; rtc5 shows that a free alias number
	// wins over the search.
	fifth.parent.of_node = node("/clock@5");
	ASSERT_EQ(fifth.register_clock(), 0);
	EXPECT_STREQ(dev_name(&fifth.rtc->dev), "rtc5");

	// Without a node of its own the device's parent's counts.
	struct device above = {};
	above.of_node = node("/clock@0");
	child.parent.parent = &above;
	// Frees number 0, which the alias of the grandparent's node asks for; until then child would
	// fall back to the lowest free number, as first did.
	plain.unregister_clock();
	ASSERT_EQ(child.register_clock(), 0);
	EXPECT_STREQ(dev_name(&child.rtc->dev), "rtc0");
	// above is declared after child and so is destroyed before it. The clock has to be
	// unregistered and the pointer cleared here, or child would be left pointing at a dead device.
	child.unregister_clock();
	child.parent.parent = nullptr;
}

// The offsets of a clock whose hardware holds range_min..range_max, by
// where the start year's first second falls.
TEST_F(rtc_class, the_offset_follows_where_the_start_year_falls)
{
	const time64_t y1970 = 0, y2000 = 946684800, y2100 = 4102444800;
	// With window = max - min + 1, a start inside the range but past min gives +window, and a
	// start below min whose window still reaches the range gives -window. Without overlap the
	// offset is start - min. For -100..100 the window is 201, and a start of 0 lies inside it,
	// hence 201.
	struct {
		const char *node;
		time64_t min;
		// Unsigned, while min and the start are signed. The start of 1900 is -2208988800, which as
		// a u64 would exceed every max here and be taken for a start after the range.
		u64 max;
		// The class adds this to a chip's time on reading and subtracts it on writing, for times
		// outside the part that the hardware and the extended range share.
		time64_t offset;
	} cases[] = {
		{"/years/y2000", 0, (u64)y2100 - 1, y2100},		    // start inside: one window on
		{"/years/y1970", y2000, (u64)y2100 - 1, -(y2100 - y2000)},  // start below: one window back
		{"/years/y2000", 0, 86399, y2000},			    // start after the range
		{"/years/y1970", y2000, (u64)y2000 + 86399, y1970 - y2000}, // the window ends before the range
		{"/years/y2000", y2000, (u64)y2100 - 1, 0},		    // start on the range's first second
		{"/years/y1900", 0, (u64)y2100 - 1, -y2100},		    // a negative start is not after the range
		{"/years/y2000", 0, (u64)y2000, y2000 + 1},		    // start on the range's last second
		{"/years/y1970", -100, 100, 201},			    // a range around 1970
	};
	for (auto &c : cases) {
		rtc_chip chip(y2000);
		chip.parent.of_node = node(c.node);
		ASSERT_EQ(chip.register_clock(c.min, c.max), 0);
		EXPECT_EQ(chip.rtc->offset_secs, c.offset) << c.node << " " << c.min << ".." << c.max;
		EXPECT_TRUE(chip.rtc->start_time_set);
	}

	// A hardware range around 1970 counting from 1970: its first second
	// goes to the chip as it is.
	rtc_chip around(0);
	around.parent.of_node = node("/years/y1970");
	ASSERT_EQ(around.register_clock(-100, 100), 0);
	struct rtc_time zero = tm_of(0);
	ASSERT_EQ(rtc_set_time(around.rtc, &zero), 0);
	EXPECT_EQ(around.times_set.back(), 0);
	zero = tm_of(101);
	ASSERT_EQ(rtc_set_time(around.rtc, &zero), 0);
	EXPECT_EQ(around.times_set.back(), 101 - 201) << "past the hardware's range: one window back";

	// Counting from 1970 on hardware that starts in 2000: the range's first
	// second is inside it and goes to the chip as it is.
	rtc_chip later(y2000);
	later.parent.of_node = node("/years/y1970");
	ASSERT_EQ(later.register_clock(y2000, (u64)y2100 - 1), 0);
	struct rtc_time first = tm_of(y2000);
	ASSERT_EQ(rtc_set_time(later.rtc, &first), 0);
	EXPECT_EQ(later.times_set.back(), y2000);
	// The offset is y2000 - y2100, and subtracting it from y2000 - 1 gives y2100 - 1, the last
	// second the hardware holds.
	first = tm_of(y2000 - 1);
	ASSERT_EQ(rtc_set_time(later.rtc, &first), 0);
	EXPECT_EQ(later.times_set.back(), y2100 - 1) << "below the range: one window on";

	// Without a start year the range is checked, with no offset.
	rtc_chip bare(y2000);
	// No node is set, so there is no start year. The three times below are one past the maximum,
	// the maximum itself and the minimum: both bounds belong to the range.
	ASSERT_EQ(bare.register_clock(0, (u64)y2100 - 1), 0);
	EXPECT_FALSE(bare.rtc->start_time_set);
	EXPECT_EQ(bare.rtc->offset_secs, 0);
	struct rtc_time tm = tm_of(y2100);
	EXPECT_EQ(rtc_set_time(bare.rtc, &tm), -ERANGE);
	tm = tm_of(y2100 - 1);
	EXPECT_EQ(rtc_set_time(bare.rtc, &tm), 0);
	tm = tm_of(y1970);
	EXPECT_EQ(rtc_set_time(bare.rtc, &tm), 0);

	// Equal bounds: no range is known, neither checks nor offset.
	rtc_chip open(y2000);
	open.parent.of_node = node("/years/y2000");
	ASSERT_EQ(open.register_clock(), 0);
	EXPECT_FALSE(open.rtc->start_time_set);
	// Far beyond the bounds used above, yet accepted and written unchanged, because no range is
	// checked.
	tm = tm_of(y2100 * 2);
	EXPECT_EQ(rtc_set_time(open.rtc, &tm), 0);
	EXPECT_EQ(open.times_set.back(), y2100 * 2);
}

TEST_F(rtc_class, a_two_digit_year_chip_counts_from_its_start_year)
{
	const time64_t y2000 = 946684800, y2100 = 4102444800;
	rtc_chip chip(0);
	chip.parent.of_node = node("/years/y2000");
	ASSERT_EQ(chip.register_clock(0, (u64)y2100 - 1), 0);
	// The start lies inside 0..y2100-1, so the offset is the full window, 4102444800 seconds.
	ASSERT_EQ(chip.rtc->offset_secs, y2100);

	struct rtc_time tm;
	ASSERT_EQ(rtc_read_time(chip.rtc, &tm), 0);
	EXPECT_EQ(rtc_tm_to_time64(&tm), y2100) << "the chip's 1970-01-01 reads as 2100-01-01";
	chip.set_now(y2000 + 5);
	ASSERT_EQ(rtc_read_time(chip.rtc, &tm), 0);
	EXPECT_EQ(rtc_tm_to_time64(&tm), y2000 + 5) << "from the start year on the chip reads as it is";
	chip.set_now(y2000);
	ASSERT_EQ(rtc_read_time(chip.rtc, &tm), 0);
	EXPECT_EQ(rtc_tm_to_time64(&tm), y2000) << "the start year's first second too";
	// One second before the start: 946684799 + 4102444800 = 5049129599, the last second of the
	// extended range.
	chip.set_now(y2000 - 1);
	ASSERT_EQ(rtc_read_time(chip.rtc, &tm), 0);
	EXPECT_EQ(rtc_tm_to_time64(&tm), y2100 + y2000 - 1);

	tm = tm_of(y2100);
	ASSERT_EQ(rtc_set_time(chip.rtc, &tm), 0);
	EXPECT_EQ(chip.times_set.back(), 0) << "setting 2100-01-01 writes 1970-01-01";
	tm = tm_of(y2100 - 1);
	ASSERT_EQ(rtc_set_time(chip.rtc, &tm), 0);
	EXPECT_EQ(chip.times_set.back(), y2100 - 1) << "inside the hardware's range: as it is";

	// The range runs from the start year for as long as the hardware's.
	size_t writes = chip.times_set.size();
	// This is 5049129599 again, the last time accepted. It is written as 946684799, which the chip
	// reads back as the same time. One second more would be written as the start year's first
	// second and become ambiguous.
	tm = tm_of(y2000 + (y2100 - 1));
	EXPECT_EQ(rtc_set_time(chip.rtc, &tm), 0);
	tm = tm_of(y2000 + y2100);
	EXPECT_EQ(rtc_set_time(chip.rtc, &tm), -ERANGE);
	// The hardware could hold this value, but on reading it would come back one window later, so
	// it is refused.
	tm = tm_of(y2000 - 1);
	EXPECT_EQ(rtc_set_time(chip.rtc, &tm), -ERANGE);
	// Of the three times tried only the first was written, so the count grows by one.
	EXPECT_EQ(chip.times_set.size(), writes + 1) << "a time out of range never reaches the driver";
}

TEST_F(rtc_class, rtc0_sets_the_system_clock_when_it_registers)
{
	KlogCapture log;
	// The second chip is 1000 seconds ahead, so that a system clock set from it would show in the
	// comparison below.
	rtc_chip zero(NOW), one(NOW + 1000);
	ASSERT_EQ(zero.register_clock(), 0);
	EXPECT_EQ(hctosys_result, 0);
	struct timespec64 ts;
	ktime_get_real_ts64(&ts);
	EXPECT_EQ(ts.tv_sec, NOW);
	EXPECT_GE(ts.tv_nsec, 500000000L) << "half a second into the second read";
	EXPECT_TRUE(log.contains("setting system clock to 2026-03-01T12:00:00 UTC (1772366400)")) << log.joined();

	ASSERT_EQ(one.register_clock(), 0);
	ktime_get_real_ts64(&ts);
	EXPECT_LT(ts.tv_sec, NOW + 1000) << "only rtc0 sets it";
	// Both numbers are given back so that the next chip registers as rtc0, the only clock that
	// sets the system time.
	zero.unregister_clock();
	one.unregister_clock();

	// 2040 is past what the system clock's 32-bit seconds hold.
	const time64_t y2040 = 2208988800;
	rtc_chip late(y2040);
	ASSERT_EQ(late.register_clock(), 0);
	EXPECT_EQ(hctosys_result, -ERANGE);
	ktime_get_real_ts64(&ts);
	EXPECT_LT(ts.tv_sec, y2040) << "the system clock is left alone";
	late.unregister_clock();
	// 2^31 - 1, the largest signed 32-bit value.
	rtc_chip last(2147483647);
	ASSERT_EQ(last.register_clock(), 0);
	EXPECT_EQ(hctosys_result, 0) << "the last second that fits";
	last.unregister_clock();

	log.clear();
	rtc_chip broken(NOW);
	// The failed read shows only in hctosys_result and the log; register_clock() still returns 0.
	broken.read_error = -EIO;
	ASSERT_EQ(broken.register_clock(), 0) << "registration goes on";
	EXPECT_EQ(hctosys_result, -EIO);
	EXPECT_TRUE(log.contains("hctosys: unable to read the hardware clock")) << log.joined();
}

TEST_F(rtc_class, kernel_users_find_clocks_by_name_and_get_enodev_after_unregistration)
{
	rtc_chip chip(NOW);
	ASSERT_EQ(chip.register_clock(), 0);
	EXPECT_EQ(rtc_class_open("rtc1"), nullptr);
	EXPECT_EQ(rtc_class_open("rtc"), nullptr);
	EXPECT_EQ(rtc_class_open("rtc0\n"), nullptr) << "the name exactly";
	struct rtc_device *rtc = rtc_class_open("rtc0");
	ASSERT_EQ(rtc, chip.rtc);
	// Taken while the clock is registered, to show further down that more than the user's
	// reference was held at this point.
	unsigned int refs = kref_read(&rtc->dev.kobj.kref);

	struct rtc_timer timer;
	// Set up while the clock is still registered, so that the later refusal to arm it comes from
	// the clock's absence.
	rtc_timer_setup(&timer, nullptr, rtc);
	chip.unregister_clock();
	// The cleared table marks a clock whose driver has gone, while the structure itself lives on
	// through the reference that rtc_class_open() took.
	EXPECT_EQ(rtc->ops, nullptr);
	EXPECT_EQ(rtc_class_open("rtc0"), nullptr) << "no longer a device of the class";
	struct rtc_time tm = tm_of(NOW);
	struct rtc_wake_alarm alarm = {};
	// A valid time a minute ahead, so that -ENODEV cannot be confused with a refusal of the
	// arguments.
	alarm.time = tm_of(NOW + 60);
	alarm.enabled = 1;
	EXPECT_EQ(rtc_read_time(rtc, &tm), -ENODEV);
	EXPECT_EQ(rtc_set_time(rtc, &tm), -ENODEV);
	EXPECT_EQ(rtc_read_alarm(rtc, &alarm), -ENODEV);
	EXPECT_EQ(rtc_set_alarm(rtc, &alarm), -ENODEV);
	EXPECT_EQ(rtc_alarm_irq_enable(rtc, 1), -ENODEV);
	EXPECT_EQ(rtc_timer_arm(rtc, &timer, (ktime_t)NOW * NSEC_PER_SEC, 0), -ENODEV);
	long offset;
	EXPECT_EQ(rtc_offset_get(rtc, &offset), -ENODEV);
	EXPECT_EQ(rtc_offset_set(rtc, 1), -ENODEV);
	EXPECT_EQ(kref_read(&rtc->dev.kobj.kref), 1u) << "only the user's reference keeps it";
	EXPECT_LT(1u, refs);
	// Drops the last reference, after which rtc must not be used. The clock number is tied to this
	// release and not to the unregistration.
	rtc_class_close(rtc);

	// Its number is free again once the last reference went.
	rtc_chip next(NOW);
	ASSERT_EQ(next.register_clock(), 0);
	EXPECT_STREQ(dev_name(&next.rtc->dev), "rtc0");
}

TEST_F(rtc_class, a_signal_ends_a_wait_for_ops_lock_with_eintr)
{
	rtc_chip chip(NOW);
	ASSERT_EQ(chip.register_clock(), 0);
	struct rtc_device *rtc = chip.rtc;
	// Each entry is one call that must take ops_lock before it touches the clock. The arguments
	// are valid where the call reads them, so that nothing but the wait can fail.
	struct {
		const char *what;
		std::function<int()> call;
	} calls[] = {
		{"read time",
		 [&] {
			 struct rtc_time tm;
			 return rtc_read_time(rtc, &tm);
		 }},
		{"set time",
		 [&] {
			 struct rtc_time tm = tm_of(NOW);
			 return rtc_set_time(rtc, &tm);
		 }},
		{"read alarm",
		 [&] {
			 struct rtc_wake_alarm a;
			 return rtc_read_alarm(rtc, &a);
		 }},
		{"set alarm",
		 [&] {
			 struct rtc_wake_alarm a = {};
			 a.time = tm_of(NOW + 60);
			 return rtc_set_alarm(rtc, &a);
		 }},
		{"initialize alarm",
		 [&] {
			 struct rtc_wake_alarm a = {};
			 a.time = tm_of(NOW + 60);
			 return rtc_initialize_alarm(rtc, &a);
		 }},
		{"alarm irq", [&] { return rtc_alarm_irq_enable(rtc, 1); }},
		{"update irq", [&] { return rtc_update_irq_enable(rtc, 1); }},
	};
	// Needed before the first task is created: the waiters run as tasks of their own while the
	// test holds the lock.
	ktest_sched_boot();
	for (auto &c : calls) {
		// A value that is not the expected result, so that a call that never stored its result
		// would be noticed.
		int ret = 1;
		mutex_lock(&rtc->ops_lock);
		struct task_struct *t = ktest_task_create("waiter", [&] { ret = c.call(); });
		ktest_run_tasks();
		ASSERT_FALSE(ktest_task_done(t)) << c.what << " waits for the lock";
		send_sig(SIGUSR1, t, 1);
		ktest_run_tasks();
		// The lock is still held by the test here, so the task can only have finished because of
		// the signal.
		ASSERT_TRUE(ktest_task_done(t)) << c.what;
		ktest_task_put(t);
		mutex_unlock(&rtc->ops_lock);
		EXPECT_EQ(ret, -EINTR) << c.what;
	}
	// An interrupted call must leave no trace: nothing was written to the chip and no alarm was
	// put in place.
	EXPECT_TRUE(chip.times_set.empty());
	EXPECT_FALSE(rtc->alarm_timer.enabled);
}

// Has no attributes, since the test only compares pointers to it in the clock's group list.
const struct attribute_group extra_group = {.name = "extra", .attrs = nullptr};

TEST_F(rtc_class, attribute_groups_are_added_before_registration)
{
	rtc_chip chip(NOW);
	// Allocated but not registered: groups can be added only in this state, before the class
	// creates the attributes.
	chip.rtc = devm_rtc_allocate_device(&chip.parent);
	ASSERT_FALSE(IS_ERR(chip.rtc));
	EXPECT_EQ(chip.rtc->dev.groups, rtc_default_groups);
	EXPECT_EQ(rtc_add_groups(chip.rtc, nullptr), -EINVAL);
	unsigned int warnings = ktest_warning_count();
	{
		// The scope limits the failure to this one call; the same call after it must succeed.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(rtc_add_group(chip.rtc, &extra_group), -ENOMEM);
	}
	EXPECT_EQ(chip.rtc->dev.groups, rtc_default_groups) << "unchanged after the failure";
	ASSERT_EQ(rtc_add_group(chip.rtc, &extra_group), 0);
	// The same group twice, to show that the lists are joined in order and duplicates are kept.
	const struct attribute_group *extra2[] = {&extra_group, &extra_group, nullptr};
	ASSERT_EQ(rtc_add_groups(chip.rtc, extra2), 0);
	// The first addition replaced the shared default list and the second replaced the list made by
	// the first. The result is one default group, three times the extra one and the terminating
	// null.
	const struct attribute_group **g = chip.rtc->dev.groups;
	EXPECT_EQ(g[0], rtc_default_groups[0]);
	EXPECT_EQ(g[1], &extra_group);
	EXPECT_EQ(g[2], &extra_group);
	EXPECT_EQ(g[3], &extra_group);
	EXPECT_EQ(g[4], nullptr);
	EXPECT_EQ(ktest_warning_count(), warnings) << "only lists of the clock's own are freed";
}

// Whichever allocation fails, no clock number stays taken.
TEST_F(rtc_class, a_failed_allocation_gives_the_number_back)
{
	// Fails the first allocation, then the second and so on, until registration succeeds; that
	// ends the loop.
	for (unsigned long n = 1;; n++) {
		int err;
		{
			rtc_chip chip(NOW);
			// Set after the chip is built, so that only allocations made by register_clock()
			// count. It is destroyed before the chip, whose clean-up therefore runs with
			// allocations working.
			auto fail = ScopedAllocFailure::nth(n);
			err = chip.register_clock();
		}
		rtc_chip next(NOW);
		ASSERT_EQ(next.register_clock(), 0) << n;
		EXPECT_STREQ(dev_name(&next.rtc->dev), "rtc0") << "after failing allocation " << n;
		if (!err)
			break;
		// Bounds the loop, should registration fail for a reason that does not depend on n.
		ASSERT_LT(n, 100u);
	}
}

// A global counter, because the read operation gets only the device and the time to fill in.
int generic_reads;
int generic_read_time(struct device *dev, struct rtc_time *tm)
{
	(void)dev;
	generic_reads++;
	rtc_time64_to_tm(NOW, tm);
	return 0;
}

TEST_F(rtc_class, the_generic_driver_takes_platform_clocks_present_at_start_up)
{
	EXPECT_EQ(rtc_generic_init(), -ENODEV) << "no device";

	// A device without a table fails its probe.
	struct platform_device_desc desc = {};
	desc.name = "rtc-generic";
	desc.id = PLATFORM_DEVID_NONE;
	struct platform_device *pdev = platform_device_register_full(&desc);
	ASSERT_FALSE(IS_ERR(pdev));
	// The device is there, but without platform data its probe fails, and initialization reports
	// this just like having no device.
	EXPECT_EQ(rtc_generic_init(), -ENODEV);
	EXPECT_EQ(pdev->dev.driver, nullptr);
	platform_device_unregister(pdev);

	struct rtc_driver_ops ops = {};
	ops.read_time = generic_read_time;
	// ops is a local, so the size is passed along for the device to take a copy of the table; the
	// driver must use that copy.
	desc.data = &ops;
	desc.data_size = sizeof(ops);
	pdev = platform_device_register_full(&desc);
	ASSERT_FALSE(IS_ERR(pdev));
	generic_reads = 0;
	ASSERT_EQ(rtc_generic_init(), 0);
	struct rtc_device *rtc = (struct rtc_device *)platform_get_drvdata(pdev);
	ASSERT_NE(rtc, nullptr);
	EXPECT_EQ(rtc->dev.parent, &pdev->dev);
	EXPECT_NE(rtc->ops, &ops) << "the device's copy of the table";
	// Registering as rtc0 reads the clock to set the system time, so the count has moved without a
	// read by the test.
	EXPECT_GT(generic_reads, 0);
	EXPECT_FALSE(test_bit(RTC_HAS_ALARM, &rtc->features));
	// Driver name, then device name. They are equal because PLATFORM_DEVID_NONE adds no number to
	// the device's name.
	EXPECT_EQ(ksysfs_read("class/rtc/rtc0/name"), "rtc-generic rtc-generic\n");
	// Removing the device unbinds the driver, and the clock has to disappear from the class with
	// it.
	platform_device_unregister(pdev);
	EXPECT_EQ(rtc_class_open("rtc0"), nullptr);
}

} // namespace
