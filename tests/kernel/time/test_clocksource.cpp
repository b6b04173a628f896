/*
 * Drives the clock source core with fake sources: conversion factors worked out from a frequency,
 * the choice of the current source by rating, override and tick mode, unbinding, and the callbacks
 * and sleep timing around suspend. The registry cases boot once and share the source list, the
 * override and the tick mode. TearDown() therefore resets the mode and the override, and cases
 * that add a source unregister it themselves. Fake counters and recorded callback names make
 * results exact, while captured log lines show whether a switch took place.
 */
#include "ktest.h"
#include "time_env.h"
#include <zelvo/tick.h>
#include <zelvo/errno.h>

using namespace time_env;

namespace {

// Each case registers a fresh source (never switched to: rating 0) and
// checks the computed factors and the exact line logged.
struct freq_case {
	const char *name;
	u64 mask;
	u32 freq;
	u32 mult, shift;
	// Zero leaves the limit unchecked, as a null line does for the log text.
	u64 max_cycles;
	const char *line;
};

u64 zero_read(struct clocksource *) { return 0; }

} // namespace

TEST(clocksource, factors_and_limits_from_the_frequency)
{
	// A cycle lasts mult / 2^shift ns: 41943040 / 2^24 = 2.5 ns at 400 MHz, 335544320 / 2^24 = 20
	// ns at 50 MHz, and 2097152000 / 2^21 = 1000 ns at 1 MHz.
	freq_case cases[] = {
		// The board's time base: 2.5 ns a cycle.
		{"timebase", CLOCKSOURCE_MASK(64), 400000000, 41943040, 24, 0x5c4093a7d1ULL,
		 "clocksource: timebase: mask: 0xffffffffffffffff max_cycles: 0x5c4093a7d1, max_idle_ns: 440795210635 ns"},
		// A wide counter is only converted over 600 s, which keeps the shift large.
		{"c50", CLOCKSOURCE_MASK(64), 50000000, 335544320, 24, 0, nullptr},
		// 32 bits at 1 MHz: no clamp, and the 11% margin halves mult once.
		{"c32", CLOCKSOURCE_MASK(32), 1000000, 2097152000, 21, 0xffffffffULL, nullptr},
	};
	for (auto &c : cases) {
		// The registry links the structures themselves, so they are static. Each case takes the
		// entry with its own index, which means the array must hold at least as many entries as
		// there are cases.
		static struct clocksource cs[3];
		struct clocksource *s = &cs[&c - cases];
		*s = {};
		s->read = zero_read;
		s->mask = c.mask;
		s->name = c.name;
		KlogCapture log;
		EXPECT_EQ(__clocksource_register_scale(s, 1, c.freq), 0);
		// At 1 MHz a shift of 22 would give mult 4194304000, which fits 32 bits alone but not with
		// 11% added. Halving it brings the pair to 2097152000 and 21.
		EXPECT_EQ(s->mult, c.mult) << c.name;
		EXPECT_EQ(s->shift, c.shift) << c.name;
		// The product needs 64 bits: 2097152000 * 11 is already beyond 32.
		EXPECT_EQ(s->maxadj, (u32)((u64)s->mult * 11 / 100)) << c.name;
		if (c.max_cycles)
			EXPECT_EQ(s->max_cycles, c.max_cycles) << c.name;
		if (c.line)
			EXPECT_EQ(log.texts().at(0), c.line);
		EXPECT_EQ(s->uncertainty_margin, 124000u) << "at least the floor for fast counters";
		clocksource_unregister(s);
	}
}

TEST(clocksource, jiffies_keeps_its_preset_factors)
{
	// The capture starts before the boot, since the line for jiffies is logged while that runs.
	KlogCapture log;
	boot_on_jiffies();
	struct clocksource *j = clocksource_default_clock();
	// 0x98968000 shifted right by 8 is 10000000, so one jiffy counts as 10 ms.
	EXPECT_EQ(j->mult, 0x98968000u);
	EXPECT_EQ(j->shift, 8u);
	EXPECT_EQ(j->uncertainty_margin, 32000000u);
	EXPECT_TRUE(log.contains(
		"clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 19112604462750000 ns"));
	EXPECT_FALSE(log.contains("Switched")) << "nothing is chosen before the fs initcall level";
}

class clocksource_registry : public ::testing::Test {
protected:
	static void SetUpTestSuite() { boot(); }
	// The mode is put back first, so that the choice made when the newline clears the override is
	// not limited to sources fit for one-shot mode.
	void TearDown() override
	{
		tick_cpu_device.mode = TICKDEV_MODE_PERIODIC;
		current_clocksource_store(nullptr, nullptr, "\n", 1);
	}

	// Calls the sysfs show function directly; an error return becomes an empty string.
	static std::string show(ssize_t (*fn)(struct device *, struct device_attribute *, char *))
	{
		static char buf[4096];
		ssize_t n = fn(nullptr, nullptr, buf);
		return std::string(buf, n > 0 ? n : 0);
	}
	// Passes the exact length without a terminating NUL. A successful write returns that length,
	// so "timebase\n" gives 9.
	static ssize_t store(ssize_t (*fn)(struct device *, struct device_attribute *, const char *, size_t),
			     const std::string &s)
	{
		return fn(nullptr, nullptr, s.data(), s.size());
	}
	static std::string cur() { return show(current_clocksource_show); }
	static std::string available() { return show(available_clocksource_show); }
};

TEST_F(clocksource_registry, the_best_source_wins_at_the_fs_level)
{
	EXPECT_EQ(cur(), "timebase\n");
	EXPECT_EQ(available(), "timebase jiffies \n");
	tick_cpu_device.mode = TICKDEV_MODE_ONESHOT;
	EXPECT_EQ(available(), "timebase \n") << "one-shot mode lists only sources fit for high resolution";
	EXPECT_TRUE(fake_timebase.flags & CLOCK_SOURCE_VALID_FOR_HRES) << "continuous means valid for high resolution";
	EXPECT_FALSE(clocksource_default_clock()->flags & CLOCK_SOURCE_VALID_FOR_HRES);
}

TEST_F(clocksource_registry, written_names)
{
	static struct clocksource named = {};
	// Static because the source keeps only a pointer to the name. At 31 bytes it is the longest
	// that can be written; one more byte, even a newline, is refused.
	static const std::string name31(31, 'n');
	named = {};
	named.read = fake_read;
	named.mask = CLOCKSOURCE_MASK(64);
	named.name = name31.c_str();
	// Lower than the time base's rating, so registration alone does not switch to it and the later
	// switch is due to the written name.
	named.rating = 50;
	named.flags = CLOCK_SOURCE_IS_CONTINUOUS;
	__clocksource_register_scale(&named, 1, 400000000);

	KlogCapture log;
	EXPECT_EQ(store(current_clocksource_store, name31), 31);
	EXPECT_EQ(cur(), name31 + "\n") << "the override wins over the rating";
	EXPECT_TRUE(log.contains("clocksource: Switched to clocksource " + name31));

	struct {
		std::string text;
		ssize_t want;
	} bad[] = {
		{"", -EINVAL},
		{std::string(32, 'n'), -EINVAL},
		{name31 + "\n", -EINVAL}, // 32 bytes counting the newline
		{"nosuch\n", -ENODEV},
	};
	for (auto &b : bad)
		EXPECT_EQ(store(current_clocksource_store, b.text), b.want) << b.text;
	EXPECT_EQ(cur(), name31 + "\n") << "refused writes change nothing";

	// Makes the time base current again, so that the source being unregistered next is no longer
	// in use.
	EXPECT_EQ(store(current_clocksource_store, "timebase\n"), 9);
	EXPECT_EQ(cur(), "timebase\n");
	EXPECT_EQ(clocksource_unregister(&named), 0);
}

TEST_F(clocksource_registry, an_override_unfit_for_one_shot_waits)
{
	tick_cpu_device.mode = TICKDEV_MODE_ONESHOT;
	KlogCapture log;
	// The write succeeds with its full length although the switch is put off; the name stays
	// stored for a later choice.
	EXPECT_EQ(store(current_clocksource_store, "jiffies\n"), 8);
	EXPECT_TRUE(log.contains("clocksource: Override clocksource jiffies is not currently HRT compatible - deferring"));
	EXPECT_EQ(cur(), "timebase\n");

	// Unstable as well: the override is dropped for good.
	struct clocksource *j = clocksource_default_clock();
	j->flags |= CLOCK_SOURCE_UNSTABLE;
	log.clear();
	EXPECT_EQ(store(current_clocksource_store, "jiffies"), 7);
	EXPECT_TRUE(log.contains("clocksource: Override clocksource jiffies is unstable and not HRT compatible - "
				 "cannot switch while in HRT/NOHZ mode"));
	// The default clock is shared by the other cases, so the flag must go. In periodic mode
	// jiffies would now be acceptable, and the rating change forces a new choice: a surviving
	// override would show as jiffies.
	j->flags &= ~CLOCK_SOURCE_UNSTABLE;
	tick_cpu_device.mode = TICKDEV_MODE_PERIODIC;
	clocksource_change_rating(j, 1);
	EXPECT_EQ(cur(), "timebase\n") << "the dropped override does not come back";
}

TEST_F(clocksource_registry, unbinding_the_current_source)
{
	tick_cpu_device.mode = TICKDEV_MODE_ONESHOT;
	// Unbinding the current source needs a replacement. Only jiffies is left, and it lacks the
	// high-resolution flag that one-shot mode asks for.
	EXPECT_EQ(store(unbind_clocksource_store, "timebase\n"), -EBUSY) << "jiffies cannot drive the one-shot tick";
	EXPECT_EQ(cur(), "timebase\n");
	EXPECT_EQ(store(unbind_clocksource_store, "nosuch"), -ENODEV);

	tick_cpu_device.mode = TICKDEV_MODE_PERIODIC;
	s64 before = ktime_get();
	EXPECT_EQ(store(unbind_clocksource_store, "timebase\n"), 9);
	EXPECT_EQ(cur(), "jiffies\n");
	EXPECT_EQ(available(), "jiffies \n");
	EXPECT_GE(ktime_get(), before) << "the switch keeps monotonic time";

	KlogCapture log;
	// Besides testing the switch back, this returns the time base to the registry, where the
	// following cases expect it.
	__clocksource_register_scale(&fake_timebase, 1, TB_HZ);
	EXPECT_EQ(cur(), "timebase\n") << "registering a better source switches back";
	EXPECT_TRUE(log.contains("clocksource: Switched to clocksource timebase"));
	// Asking also clears the note of the change, so the second call finds nothing new.
	EXPECT_TRUE(tick_check_clock_change()) << "the tick hears of the change";
	EXPECT_FALSE(tick_check_clock_change());
}

TEST_F(clocksource_registry, rating_changes_rechoose)
{
	struct clocksource *j = clocksource_default_clock();
	// A rating above the time base's both moves jiffies to the front of the list and makes it
	// current; 1 puts it back behind.
	clocksource_change_rating(j, 500);
	EXPECT_EQ(cur(), "jiffies\n");
	EXPECT_EQ(available(), "jiffies timebase \n");
	clocksource_change_rating(j, 1);
	EXPECT_EQ(cur(), "timebase\n");
	EXPECT_EQ(available(), "timebase jiffies \n");
}

namespace {
int enable_calls, disable_calls;
int failing_enable(struct clocksource *) { return enable_calls++, -EIO; }
} // namespace

TEST_F(clocksource_registry, a_refused_switch_keeps_the_source_and_clears_ntp)
{
	static struct clocksource refusing = {};
	refusing = {};
	refusing.read = fake_read;
	refusing.mask = CLOCKSOURCE_MASK(64);
	refusing.name = "refusing";
	// Higher than the time base's, so registration tries to switch and runs into the failing
	// enable callback.
	refusing.rating = 450;
	refusing.flags = CLOCK_SOURCE_IS_CONTINUOUS;
	refusing.enable = failing_enable;

	// Synchronise the clock first, so that clearing NTP state shows.
	adjtimex_do(ADJ_STATUS, [](struct __kernel_timex &t) { t.status = STA_PLL; });
	struct __kernel_timex tx;
	EXPECT_EQ(adjtimex_read(&tx), TIME_OK);

	KlogCapture log;
	enable_calls = 0;
	__clocksource_register_scale(&refusing, 1, TB_HZ);
	EXPECT_EQ(enable_calls, 1);
	EXPECT_EQ(cur(), "timebase\n");
	EXPECT_FALSE(log.contains("Switched"));
	// The old source stays, yet the NTP state is reset: a clock that read TIME_OK before now
	// reports TIME_ERROR.
	EXPECT_EQ(adjtimex_read(&tx), TIME_ERROR);
	EXPECT_TRUE(tx.status & STA_UNSYNC);
	EXPECT_EQ(clocksource_unregister(&refusing), 0);
}

namespace {
// One log for all callbacks, as a letter and the source's name, so a single comparison checks both
// which ran and in what order.
std::vector<std::string> pm_calls;
void note_suspend(struct clocksource *cs) { pm_calls.push_back(std::string("s:") + cs->name); }
void note_resume(struct clocksource *cs) { pm_calls.push_back(std::string("r:") + cs->name); }
int note_enable(struct clocksource *cs) { return pm_calls.push_back(std::string("e:") + cs->name), 0; }
void note_disable(struct clocksource *cs) { pm_calls.push_back(std::string("d:") + cs->name); }
u64 side_cycles;
u64 side_read(struct clocksource *) { return side_cycles; }
} // namespace

TEST_F(clocksource_registry, suspend_callbacks_and_timing)
{
	static struct clocksource lo = {}, hi = {};
	lo = {};
	hi = {};
	for (auto *s : {&lo, &hi}) {
		s->read = zero_read;
		s->mask = CLOCKSOURCE_MASK(32);
		s->suspend = note_suspend;
		s->resume = note_resume;
	}
	lo.name = "lo";
	lo.rating = 5;
	hi.name = "hi";
	hi.rating = 300;
	__clocksource_register_scale(&lo, 1, 1000000);
	__clocksource_register_scale(&hi, 1, 1000000);

	pm_calls.clear();
	clocksource_suspend_all();
	clocksource_resume_all();
	EXPECT_EQ(pm_calls, (std::vector<std::string>{"s:lo", "s:hi", "r:hi", "r:lo"}))
		<< "suspend lowest rating first, resume highest first";
	clocksource_unregister(&lo);
	clocksource_unregister(&hi);

	// The current source keeps counting in suspend: it times the sleep.
	clocksource_suspend_timing_start(&fake_timebase, 1000);
	// Ten times the frequency in cycles is 10 s, whatever the frequency is.
	EXPECT_EQ(clocksource_suspend_timing_stop(&fake_timebase, 1000 + 10 * TB_HZ), 10000000000ULL);

	// A better non-stop source that is not in use is enabled around the sleep.
	static struct clocksource side = {};
	side = {};
	side.read = side_read;
	side.mask = CLOCKSOURCE_MASK(32);
	side.name = "side";
	// Starts low so that registering cannot make it current. It is raised to 500 only after the
	// override has fixed the time base.
	side.rating = 1;
	side.flags = CLOCK_SOURCE_SUSPEND_NONSTOP;
	side.enable = note_enable;
	side.disable = note_disable;
	side.suspend = note_suspend;
	KlogCapture log;
	__clocksource_register_scale(&side, 1, 1000000);
	EXPECT_TRUE(log.contains("clocksource: Nonstop clocksource side should not supply suspend/resume interfaces"));
	// Kept off duty by the override, it still outranks the time base in suspend.
	EXPECT_EQ(store(current_clocksource_store, "timebase"), 8);
	clocksource_change_rating(&side, 500);
	EXPECT_EQ(cur(), "timebase\n");
	pm_calls.clear();
	side_cycles = 0xfffffff0;
	clocksource_suspend_timing_start(&fake_timebase, 0);
	// The end reading is below the start. The masked difference would be 0x20 cycles, but a wrap
	// cannot be told from several, so the result is 0.
	side_cycles = 0x10;
	EXPECT_EQ(clocksource_suspend_timing_stop(&fake_timebase, 12345), 0u)
		<< "a counter that wrapped gives no sleep time";
	side_cycles = 0xfffffff0;
	clocksource_suspend_timing_start(&fake_timebase, 0);
	side_cycles = 0xfffffff5;
	// Five cycles at 1 MHz are 5000 ns. The 12345 passed for the time base plays no part, because
	// the side source does the timing.
	EXPECT_EQ(clocksource_suspend_timing_stop(&fake_timebase, 12345), 5000u);
	EXPECT_EQ(pm_calls, (std::vector<std::string>{"e:side", "d:side", "e:side", "d:side"}));
	EXPECT_EQ(clocksource_unregister(&side), 0);
}

TEST(clocksource, boot_overrides)
{
	KlogCapture log;
	EXPECT_EQ(boot_override_clock("pmtmr"), 1);
	EXPECT_TRUE(log.contains("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm"));
	// Also keeps the stored name from affecting a later choice of source.
	EXPECT_EQ(current_clocksource_store(nullptr, nullptr, "\n", 1), 1) << "clears the override again";
	log.clear();
	boot_override_clock("xyz");
	EXPECT_TRUE(log.contains("clocksource: clock= boot option is deprecated - use clocksource=xyz"));
	current_clocksource_store(nullptr, nullptr, "\n", 1);
}
