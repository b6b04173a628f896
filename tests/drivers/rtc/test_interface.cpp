// Time access and alarms of the RTC class on a model chip: reading and
// setting the time, the wake alarm, alarms the hardware holds only in part
// completed to the next time they ring, the timer queue behind the one
// hardware alarm (past expiries fired by the work, the earliest programmed,
// retries given up), update events made from the alarm, and the periodic
// interrupt.
#include <memory>

#include "rtc_test.h"

using namespace rtc_test;

namespace {

// A whole minute, which the case of an alarm without seconds relies on when it rounds down.
constexpr time64_t NOW = 1772366400; // 2026-03-01 12:00:00

struct rtc_interface : rtc_fixture {
	// A registered chip at now; its alarm interrupt off.
	std::unique_ptr<rtc_chip> chip(time64_t now = NOW)
	{
		auto c = std::make_unique<rtc_chip>(now);
		// EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
		// return the chip.
		EXPECT_EQ(c->register_clock(), 0);
		return c;
	}
	// Expiries in the timer queue are nanoseconds since 1970, while the model chip's alarms and
	// times are whole seconds.
	static ktime_t ns(time64_t secs) { return (ktime_t)secs * NSEC_PER_SEC; }
};

TEST_F(rtc_interface, reading_passes_driver_errors_and_refuses_times_the_class_cannot_hold)
{
	auto c = chip();
	struct rtc_time tm;
	// Fills the record with rubbish, so a field that reading leaves unset, such as tm_isdst, would
	// show.
	memset(&tm, 0x55, sizeof(tm));
	ASSERT_EQ(rtc_read_time(c->rtc, &tm), 0);
	EXPECT_EQ(rtc_tm_to_time64(&tm), NOW);
	EXPECT_EQ(tm.tm_isdst, 0);
	c->read_error = -EIO;
	EXPECT_EQ(rtc_read_time(c->rtc, &tm), -EIO);
	c->read_error = 0;
	// The driver reports 23:58:20 on 31 December 1969 without an error; it is the class that
	// refuses a time before 1970.
	c->set_now(-100);
	EXPECT_EQ(rtc_read_time(c->rtc, &tm), -EINVAL) << "1969 is before what a clock holds";

	rtc_chip blind(NOW);
	blind.ops.read_time = nullptr;
	ASSERT_EQ(blind.register_clock(), 0);
	EXPECT_EQ(rtc_read_time(blind.rtc, &tm), -EINVAL);
}

TEST_F(rtc_interface, setting_checks_the_time_and_keeps_update_events_going)
{
	auto c = chip();
	struct rtc_time tm = tm_of(NOW + 3600);
	// Months count from 0, so 12 is a thirteenth month. It is refused before the driver is called.
	tm.tm_mon = 12;
	EXPECT_EQ(rtc_set_time(c->rtc, &tm), -EINVAL);
	EXPECT_TRUE(c->times_set.empty());
	tm = tm_of(NOW + 3600);
	c->set_error = -EIO;
	EXPECT_EQ(rtc_set_time(c->rtc, &tm), -EIO);
	c->set_error = 0;

	ASSERT_EQ(rtc_update_irq_enable(c->rtc, 1), 0);
	ASSERT_EQ(rtc_set_time(c->rtc, &tm), 0);
	// One entry: neither the invalid time nor the attempt that failed with -EIO was recorded.
	ASSERT_EQ(c->times_set.size(), 1u);
	EXPECT_EQ(c->times_set[0], NOW + 3600);
	EXPECT_EQ(rtc_tm_to_time64(&tm), NOW + 3600) << "the caller's record is left as it was";
	EXPECT_TRUE(c->rtc->update_timer.enabled) << "update events go on after the jump";
	// Armed at NOW, the update timer stood at NOW + 1, which the jump of an hour leaves far
	// behind. It is set anew from the new time, one second after NOW + 3600, and the chip's alarm
	// follows.
	EXPECT_EQ(c->rtc->update_timer.node.expires, ns(NOW + 3601));
	EXPECT_EQ(c->alarms_set.back(), NOW + 3601);
	ASSERT_EQ(rtc_update_irq_enable(c->rtc, 0), 0);

	// A timer the jump takes past its expiry fires from the work.
	static int fired;
	// Static because a lambda without captures is needed for the callback, and set back to 0
	// because a static keeps its value when the test runs again in the same process.
	fired = 0;
	struct rtc_timer t;
	rtc_timer_setup(
		&t, [](struct rtc_device *) { fired++; }, c->rtc);
	ASSERT_EQ(rtc_timer_arm(c->rtc, &t, ns(NOW + 3700), 0), 0);
	// The clock stands at NOW + 3600 and the timer is due at NOW + 3700, so this jump skips its
	// expiry and no alarm interrupt will come for it.
	tm = tm_of(NOW + 3800);
	ASSERT_EQ(rtc_set_time(c->rtc, &tm), 0);
	// Setting the time leaves the callback to the work and does not call it itself.
	EXPECT_EQ(fired, 0);
	run_work();
	EXPECT_EQ(fired, 1);

	rtc_chip mute(NOW);
	mute.ops.set_time = nullptr;
	ASSERT_EQ(mute.register_clock(), 0);
	EXPECT_EQ(rtc_set_time(mute.rtc, &tm), -EINVAL);
}

TEST_F(rtc_interface, an_alarm_already_due_fires_from_the_work_and_never_reaches_the_chip)
{
	// One second past and the present second: a timer counts as due as soon as its expiry equals
	// the clock.
	for (time64_t when : {NOW - 1, NOW}) {
		auto c = chip();
		struct rtc_wake_alarm alarm = {};
		alarm.enabled = 1;
		alarm.time = tm_of(when);
		EXPECT_EQ(rtc_set_alarm(c->rtc, &alarm), 0) << when - NOW;
		EXPECT_TRUE(c->alarms_set.empty()) << when - NOW;
		EXPECT_EQ(take_events(c->rtc), 0u) << "not before the work runs";
		run_work();
		// The same layout as the word read from the node: a count of 1 above the low 8 bits, with
		// the alarm's kind below.
		EXPECT_EQ(take_events(c->rtc), 0x1a0u) << "one alarm event";
		EXPECT_FALSE(c->rtc->alarm_timer.enabled);
		EXPECT_EQ(c->irq_off, 1) << "the queue is empty: the alarm interrupt goes off";
	}
}

TEST_F(rtc_interface, the_wake_alarm_is_a_timer_in_the_queue)
{
	auto c = chip();
	struct rtc_wake_alarm alarm = {}, got;
	alarm.enabled = 1;
	// Set on purpose, to show below that the caller's flag is not handed back.
	alarm.pending = 1;
	alarm.time = tm_of(NOW + 60);
	ASSERT_EQ(rtc_set_alarm(c->rtc, &alarm), 0);
	EXPECT_EQ(c->alarm_secs, NOW + 60);
	EXPECT_TRUE(c->alarm_enabled);
	memset(&got, 0x77, sizeof(got));
	ASSERT_EQ(rtc_read_alarm(c->rtc, &got), 0);
	EXPECT_EQ(got.enabled, 1);
	EXPECT_EQ(got.pending, 0) << "pending is never reported";
	EXPECT_EQ(got.pad[0], 0);
	EXPECT_EQ(rtc_tm_to_time64(&got.time), NOW + 60);

	// The interrupt has to come in the 60th second and not before.
	pass_secs(59);
	EXPECT_EQ(take_events(c->rtc), 0u);
	pass_secs(1);
	EXPECT_EQ(c->interrupts, 1);
	EXPECT_EQ(take_events(c->rtc), 0x1a0u);
	ASSERT_EQ(rtc_read_alarm(c->rtc, &got), 0);
	EXPECT_EQ(got.enabled, 0) << "fired: out of the queue";

	// Disabled: the time is kept, nothing is queued.
	alarm.time = tm_of(NOW + 600);
	alarm.enabled = 0;
	// Taken before the disabled alarm is set, as a disabled alarm must cause no write to the chip.
	size_t writes = c->alarms_set.size();
	ASSERT_EQ(rtc_set_alarm(c->rtc, &alarm), 0);
	EXPECT_EQ(c->alarms_set.size(), writes);
	ASSERT_EQ(rtc_read_alarm(c->rtc, &got), 0);
	EXPECT_EQ(got.enabled, 0);
	EXPECT_EQ(rtc_tm_to_time64(&got.time), NOW + 600);

	alarm.time.tm_hour = 24;
	EXPECT_EQ(rtc_set_alarm(c->rtc, &alarm), -EINVAL);

	// A chip whose alarm ignores seconds rings at the start of the minute.
	set_bit(RTC_ALARM_MINUTES, &c->rtc->features);
	// 12:01:30 is cut to 12:01:00, which is NOW + 60. The 60 seconds passed above have brought the
	// clock to that very time, so the timer is due and waits for the work; the test looks at its
	// expiry alone.
	alarm.time = tm_of(NOW + 90);
	alarm.enabled = 1;
	ASSERT_EQ(rtc_set_alarm(c->rtc, &alarm), 0);
	EXPECT_EQ(c->rtc->alarm_timer.node.expires, ns(NOW + 60));

	clear_bit(RTC_HAS_ALARM, &c->rtc->features);
	EXPECT_EQ(rtc_set_alarm(c->rtc, &alarm), -EINVAL);
	EXPECT_EQ(rtc_read_alarm(c->rtc, &got), -EINVAL);
	// Even switching off is refused on a clock without an alarm.
	EXPECT_EQ(rtc_alarm_irq_enable(c->rtc, 0), -EINVAL);
}

TEST_F(rtc_interface, an_alarm_out_of_the_clocks_range_is_refused)
{
	rtc_chip c(NOW);
	// The range is given as its first and last second. The last one is included: NOW + 100 is
	// accepted and NOW + 101 is not.
	ASSERT_EQ(c.register_clock(0, (u64)NOW + 100), 0);
	struct rtc_wake_alarm alarm = {};
	alarm.enabled = 1;
	alarm.time = tm_of(NOW + 101);
	EXPECT_EQ(rtc_set_alarm(c.rtc, &alarm), -ERANGE);
	alarm.time = tm_of(NOW + 100);
	EXPECT_EQ(rtc_set_alarm(c.rtc, &alarm), 0);
	EXPECT_EQ(c.alarms_set.back(), NOW + 100);
}

// Alarms read from hardware that holds only some of their fields.
TEST_F(rtc_interface, a_hardware_alarm_is_completed_to_the_next_time_it_rings)
{
	// A bit in these masks stands for a field the chip holds; a field whose bit is missing has to
	// be completed from the clock.
	const unsigned int no_mon = rtc_chip::ALL & ~rtc_chip::MON, no_year = rtc_chip::ALL & ~rtc_chip::YEAR;
	// Missing fields are taken from the clock. If the result is not after the present, it moves on
	// by the smallest step the missing fields allow: a day, a month or a year, skipping dates that
	// do not exist. So the 31st goes from January to March, and 29 February from 2024 to 2028.
	// Seconds missing from a past date give no step to take, which is logged. An alarm equal to
	// the present counts as past here.
	struct {
		const char *what;
		time64_t now, alarm;
		unsigned int fields;
		time64_t want;
		bool warns;
	} cases[] = {
		{"time of day, earlier", secs_of(2026, 3, 1, 12), secs_of(2026, 3, 1, 8, 30, 15), rtc_chip::TIME_OF_DAY,
		 secs_of(2026, 3, 2, 8, 30, 15), false},
		{"time of day, later", secs_of(2026, 3, 1, 12), secs_of(2026, 3, 1, 13), rtc_chip::TIME_OF_DAY,
		 secs_of(2026, 3, 1, 13), false},
		{"time of day, now", secs_of(2026, 3, 1, 12), secs_of(2026, 3, 1, 12), rtc_chip::TIME_OF_DAY,
		 secs_of(2026, 3, 2, 12), false},
		{"time of day, on the last day of the year", secs_of(2026, 12, 31, 12), secs_of(2026, 12, 31, 1),
		 rtc_chip::TIME_OF_DAY, secs_of(2027, 1, 1, 1), false},
		{"month missing on 31 January", secs_of(2026, 1, 31, 12), secs_of(2026, 1, 31, 8), no_mon,
		 secs_of(2026, 3, 31, 8), false},
		{"month missing in December", secs_of(2026, 12, 15, 12), secs_of(2026, 12, 10, 8), no_mon,
		 secs_of(2027, 1, 10, 8), false},
		{"month missing, later this month", secs_of(2026, 5, 15, 12), secs_of(2026, 5, 20, 8), no_mon,
		 secs_of(2026, 5, 20, 8), false},
		{"year missing", secs_of(2026, 6, 1), secs_of(2026, 3, 1), no_year, secs_of(2027, 3, 1), false},
		{"year missing, 29 February", secs_of(2024, 3, 1), secs_of(2024, 2, 29), no_year, secs_of(2028, 2, 29),
		 false},
		{"seconds missing", secs_of(2026, 3, 1, 12, 0, 42), secs_of(2026, 3, 1, 13, 5, 0),
		 rtc_chip::ALL & ~rtc_chip::SEC, secs_of(2026, 3, 1, 13, 5, 42), false},
		{"seconds missing, in the past", secs_of(2026, 3, 1, 12, 0, 42), secs_of(2026, 2, 1),
		 rtc_chip::ALL & ~rtc_chip::SEC, secs_of(2026, 2, 1, 0, 0, 42), true},
		{"all held, in the past", secs_of(2026, 3, 1, 12), secs_of(2026, 2, 1), rtc_chip::ALL,
		 secs_of(2026, 2, 1), false},
		{"day and month missing", secs_of(2026, 3, 1, 12), secs_of(2026, 3, 1, 6),
		 rtc_chip::TIME_OF_DAY | rtc_chip::YEAR, secs_of(2026, 3, 2, 6), false},
	};
	for (auto &cs : cases) {
		rtc_chip c(cs.now);
		ASSERT_EQ(c.register_clock(), 0);
		// The chip's alarm is filled in after registration, which would otherwise already have
		// taken it over.
		c.alarm_secs = cs.alarm;
		c.alarm_fields = cs.fields;
		c.alarm_enabled = true;
		// One capture for each case, so that a message from an earlier case does not count.
		KlogCapture log;
		struct rtc_wake_alarm alarm;
		memset(&alarm, 0x33, sizeof(alarm));
		ASSERT_EQ(rtc_read_stored_alarm(c.rtc, &alarm), 0) << cs.what;
		EXPECT_EQ(date_of(rtc_tm_to_time64(&alarm.time)), date_of(cs.want)) << cs.what;
		EXPECT_EQ(alarm.enabled, 1) << cs.what;
		EXPECT_EQ(alarm.pending, 0) << cs.what;
		// Compared with the flag, so a message that should not appear fails as well as one that is
		// missing.
		EXPECT_EQ(log.contains("alarm rollover not handled"), cs.warns) << cs.what;
	}
}

TEST_F(rtc_interface, an_invalid_hardware_alarm_is_reported_only_when_enabled)
{
	auto c = chip();
	// Starts from a real date and then makes it 31 April, because no count of seconds converts to
	// that day.
	struct rtc_time bad = tm_of(secs_of(2026, 4, 30, 8));
	bad.tm_mday = 31;
	c->alarm_report = &bad;
	struct rtc_wake_alarm alarm;
	for (bool enabled : {true, false}) {
		// The result is -EINVAL both times; the flag decides just whether the message is logged.
		c->alarm_enabled = enabled;
		KlogCapture log;
		EXPECT_EQ(rtc_read_stored_alarm(c->rtc, &alarm), -EINVAL);
		EXPECT_EQ(log.contains("invalid alarm value: 2026-04-31T08:00:00"), enabled) << log.joined();
	}
	// The invalid record is still in place, so these two cases also show that the errors of
	// reading the alarm and the clock are returned before the alarm is judged.
	c->read_alarm_error = -EIO;
	EXPECT_EQ(rtc_read_stored_alarm(c->rtc, &alarm), -EIO);
	c->read_alarm_error = 0;
	c->read_error = -ETIMEDOUT;
	EXPECT_EQ(rtc_read_stored_alarm(c->rtc, &alarm), -ETIMEDOUT);
	c->read_error = 0;

	rtc_chip no_read(NOW);
	no_read.ops.read_alarm = nullptr;
	ASSERT_EQ(no_read.register_clock(), 0);
	EXPECT_EQ(rtc_read_stored_alarm(no_read.rtc, &alarm), -EINVAL);
}

TEST_F(rtc_interface, a_reading_across_a_minute_is_taken_again)
{
	// 12:59:30: the first reading of the alarm ends after 13:00.
	auto c = chip(secs_of(2026, 3, 1, 12, 59, 30));
	c->alarm_secs = secs_of(2026, 3, 1, 13, 0, 10);
	c->alarm_fields = rtc_chip::TIME_OF_DAY;
	int reads = 0;
	// Moves the clock from 12:59:30 to 13:00:30 during the first reading alone. Judged by the time
	// before it, 13:00:10 would still be to come today; by the time after it, the alarm has passed
	// and means tomorrow.
	c->on_read_alarm = [&] {
		if (reads++ == 0)
			ktest_clock_advance_ns(60ULL * NSEC_PER_SEC);
	};
	// Registration may have read the alarm already, so the count starts here.
	c->alarm_reads = 0;
	struct rtc_wake_alarm alarm;
	ASSERT_EQ(rtc_read_stored_alarm(c->rtc, &alarm), 0);
	EXPECT_EQ(c->alarm_reads, 2) << "read again after the hour changed";
	EXPECT_EQ(date_of(rtc_tm_to_time64(&alarm.time)), date_of(secs_of(2026, 3, 2, 13, 0, 10)))
		<< "completed from the second reading: past by then";
	// The hook refers to a local declared after the chip, which therefore goes away before the
	// chip does.
	c->on_read_alarm = nullptr;
}

TEST_F(rtc_interface, registration_takes_over_an_alarm_the_chip_holds)
{
	// An enabled alarm is queued when it is still to come. One that is due now or past is left
	// alone, unlike one given to rtc_set_alarm, which would fire. The expiry is kept in all four
	// cases.
	struct {
		time64_t alarm;
		bool enabled, queued;
	} cases[] = {{NOW + 600, true, true}, {NOW + 600, false, false}, {NOW, true, false}, {NOW - 600, true, false}};
	for (auto &cs : cases) {
		rtc_chip c(NOW);
		// Set before registering, as registration is what reads it.
		c.alarm_secs = cs.alarm;
		c.alarm_enabled = cs.enabled;
		ASSERT_EQ(c.register_clock(), 0);
		EXPECT_EQ((bool)c.rtc->alarm_timer.enabled, cs.queued) << cs.alarm - NOW << " " << cs.enabled;
		EXPECT_EQ(c.rtc->alarm_timer.node.expires, ns(cs.alarm)) << cs.alarm - NOW;
		EXPECT_TRUE(c.alarms_set.empty()) << "the hardware already holds it";
	}

	// Read through the offset of a chip that counts from its start year.
	rtc_chip late(NOW);
	// Done by hand and not through register_clock, because the start time has to be in place
	// before registration works out the offset.
	late.rtc = devm_rtc_allocate_device(&late.parent);
	ASSERT_FALSE(IS_ERR(late.rtc));
	late.rtc->ops = &late.ops;
	late.rtc->range_min = 0;
	late.rtc->range_max = 4102444799;
	late.rtc->start_time = 946684800;
	late.rtc->start_time_set = true;
	// The chip holds 60 and 120, both below the start time of 946684800, so they stand for times
	// after the end of the range. One whole range, 0 to 4102444799 or 4102444800 seconds, is added
	// to each. The alarm stays a minute ahead of the clock and is queued.
	late.set_now(60);
	late.alarm_secs = 120;
	late.alarm_enabled = true;
	ASSERT_EQ(__devm_rtc_register_device(nullptr, late.rtc), 0);
	EXPECT_TRUE(late.rtc->alarm_timer.enabled);
	EXPECT_EQ(late.rtc->alarm_timer.node.expires, ns(4102444800 + 120));
}

TEST_F(rtc_interface, update_events_come_once_a_second_from_the_alarm)
{
	auto c = chip();
	ASSERT_EQ(rtc_update_irq_enable(c->rtc, 1), 0);
	EXPECT_TRUE(c->rtc->update_timer.enabled);
	ASSERT_EQ(c->alarms_set.size(), 1u);
	// The first event is due at the next full second, so the chip's alarm goes to NOW + 1.
	EXPECT_EQ(c->alarms_set[0], NOW + 1);
	EXPECT_EQ(rtc_update_irq_enable(c->rtc, 1), 0) << "already on";
	EXPECT_EQ(c->alarms_set.size(), 1u) << "nothing queued anew";

	pass_secs(1);
	EXPECT_EQ(take_events(c->rtc), 0x190u);
	pass_secs(1);
	pass_secs(1);
	EXPECT_EQ(take_events(c->rtc), 0x290u) << "two events since the last reading";
	// Three seconds have passed, and after each event the timer was queued for the following
	// second.
	EXPECT_EQ(c->alarms_set.back(), NOW + 4);

	ASSERT_EQ(rtc_update_irq_enable(c->rtc, 0), 0);
	EXPECT_FALSE(c->rtc->update_timer.enabled);
	EXPECT_EQ(c->irq_off, 1);
	pass_secs(2);
	EXPECT_EQ(take_events(c->rtc), 0u);
	EXPECT_EQ(rtc_update_irq_enable(c->rtc, 0), 0) << "already off";

	// Update events need both features. Each is put back at the end of its turn, so the refusals
	// are caused by one missing feature at a time.
	for (int bit : {RTC_HAS_UPDATE_IRQ, RTC_HAS_ALARM}) {
		clear_bit(bit, &c->rtc->features);
		EXPECT_EQ(rtc_update_irq_enable(c->rtc, 1), -EINVAL) << bit;
		set_bit(bit, &c->rtc->features);
	}
	c->read_error = -EIO;
	// The first expiry is worked out from the current time, so a clock that cannot be read leaves
	// the timer off.
	EXPECT_EQ(rtc_update_irq_enable(c->rtc, 1), -EIO);
	EXPECT_FALSE(c->rtc->update_timer.enabled);
}

// Times past 2262 do not fit a ktime_t: expiries saturate, and a periodic
// timer that its period no longer moves fires once and stops.
TEST_F(rtc_interface, a_clock_past_what_expiries_hold)
{
	// The year 3000 is about 3.25e19 nanoseconds after 1970, more than the 9.22e18 a signed 64-bit
	// number holds.
	auto c = chip(secs_of(3000, 1, 1));
	ASSERT_EQ(rtc_update_irq_enable(c->rtc, 1), 0);
	EXPECT_EQ(c->rtc->update_timer.node.expires, KTIME_MAX);
	// The clock's own time saturates to the same value, so the timer is due at once. Adding its
	// period leaves the expiry where it was, and queueing it again would make it fire without end.
	run_work();
	EXPECT_EQ(take_events(c->rtc), 0x190u);
	EXPECT_FALSE(c->rtc->update_timer.enabled);
	EXPECT_EQ(timerqueue_getnext(&c->rtc->timer_queue), nullptr);
	EXPECT_TRUE(c->alarms_set.empty()) << "a time already past never goes to the chip";
}

TEST_F(rtc_interface, the_periodic_interrupt_runs_at_its_frequency)
{
	auto c = chip();
	struct rtc_device *rtc = c->rtc;
	for (int hz : {0, -1, 8193})
		EXPECT_EQ(rtc_set_periodic_freq(rtc, hz), -EINVAL) << hz;
	// Refused values leave the frequency at its starting value of 1.
	EXPECT_EQ(rtc->periodic_freq, 1);
	EXPECT_EQ(rtc_set_periodic_freq(rtc, 8192), 0);
	EXPECT_EQ(rtc_set_periodic_freq(rtc, 1), 0);
	ASSERT_EQ(rtc_set_periodic_freq(rtc, 4), 0);
	EXPECT_FALSE(hrtimer_is_queued(&rtc->periodic_timer)) << "off until switched on";

	ASSERT_EQ(rtc_set_periodic_state(rtc, 1), 0);
	EXPECT_EQ(rtc->periodic_enabled, 1);
	ktest_clock_advance_ns(NSEC_PER_SEC);
	// One second at 4 Hz without a reading in between gives a count of 4.
	EXPECT_EQ(take_events(rtc), 0x4c0u) << "four periodic events";

	// A new frequency restarts the timer with its period.
	ASSERT_EQ(rtc_set_periodic_freq(rtc, 2), 0);
	// The interrupt was on when the frequency changed and goes on without being switched on again.
	ktest_clock_advance_ns(NSEC_PER_SEC);
	EXPECT_EQ(take_events(rtc), 0x2c0u);

	// Late by three periods: one event that counts them all.
	unsigned long flags;
	// With interrupts off the timer cannot run while 1.5 seconds pass, which is three periods at 2
	// Hz. It runs once when they are restored and adds all three to the count, giving 0x3c0.
	local_irq_save(flags);
	ktest_clock_advance_ns(3ULL * NSEC_PER_SEC / 2);
	local_irq_restore(flags);
	EXPECT_EQ(take_events(rtc), 0x3c0u);

	ASSERT_EQ(rtc_set_periodic_state(rtc, 0), 0);
	EXPECT_EQ(rtc->periodic_enabled, 0);
	ktest_clock_advance_ns(NSEC_PER_SEC);
	EXPECT_EQ(take_events(rtc), 0u);
	ASSERT_EQ(rtc_set_periodic_freq(rtc, 8), 0);
	EXPECT_FALSE(hrtimer_is_queued(&rtc->periodic_timer)) << "a new frequency does not switch it on";
}

TEST_F(rtc_interface, a_periodic_timer_fires_every_period_of_chip_time)
{
	auto c = chip();
	static int fired;
	fired = 0;
	struct rtc_timer t;
	rtc_timer_setup(
		&t, [](struct rtc_device *) { fired++; }, c->rtc);
	// This timer waits in the clock's own queue and follows the chip's time, unlike the periodic
	// interrupt above, which runs on an hrtimer.
	ASSERT_EQ(rtc_timer_arm(c->rtc, &t, ns(NOW + 60), 60LL * NSEC_PER_SEC), 0);
	pass_secs(59);
	EXPECT_EQ(fired, 0);
	pass_secs(1);
	EXPECT_EQ(fired, 1);
	EXPECT_TRUE(t.enabled);
	// The next expiry is the old one plus the period, NOW + 60 + 60, and is programmed as soon as
	// the timer has fired.
	EXPECT_EQ(c->alarms_set.back(), NOW + 120);
	pass_secs(60);
	EXPECT_EQ(fired, 2);
	EXPECT_EQ(c->alarms_set.back(), NOW + 180);
	// The timer lives on the stack, so it must also be out of the queue before the test returns.
	rtc_timer_cancel(c->rtc, &t);
	pass_secs(60);
	EXPECT_EQ(fired, 2);
}

TEST_F(rtc_interface, cancelling_reprograms_the_next_timer_or_switches_the_alarm_off)
{
	auto c = chip();
	struct rtc_timer a, b, d;
	// No callback: this part of the test is about the queue and what the chip is told.
	for (auto *t : {&a, &b, &d})
		rtc_timer_setup(t, nullptr, c->rtc);
	// Armed out of order: NOW + 20 is programmed, NOW + 10 replaces it, and NOW + 30 causes no
	// write.
	ASSERT_EQ(rtc_timer_arm(c->rtc, &b, ns(NOW + 20), 0), 0);
	ASSERT_EQ(rtc_timer_arm(c->rtc, &a, ns(NOW + 10), 0), 0);
	ASSERT_EQ(rtc_timer_arm(c->rtc, &d, ns(NOW + 30), 0), 0);
	EXPECT_EQ(c->alarms_set, (std::vector<time64_t>{NOW + 20, NOW + 10})) << "only a new earliest is programmed";
	struct rtc_timer same;
	rtc_timer_setup(&same, nullptr, c->rtc);
	ASSERT_EQ(rtc_timer_arm(c->rtc, &same, ns(NOW + 10), 0), 0);
	EXPECT_EQ(c->alarms_set.size(), 2u) << "as early as the earliest: the hardware holds that time already";
	rtc_timer_cancel(c->rtc, &same);

	rtc_timer_cancel(c->rtc, &b);
	EXPECT_EQ(c->alarms_set.size(), 2u) << "not the earliest: the hardware keeps its alarm";
	rtc_timer_cancel(c->rtc, &a);
	EXPECT_EQ(c->alarms_set.back(), NOW + 30);
	// A timer is still queued, so the interrupt stays on until the last one is cancelled.
	EXPECT_EQ(c->irq_off, 0);
	rtc_timer_cancel(c->rtc, &d);
	EXPECT_EQ(c->irq_off, 1);
	rtc_timer_cancel(c->rtc, &d);
	EXPECT_EQ(c->irq_off, 1) << "cancelling an idle timer does nothing";

	// Re-arming moves a queued timer.
	ASSERT_EQ(rtc_timer_arm(c->rtc, &a, ns(NOW + 40), 0), 0);
	// The queue holds this timer alone. It must move and not be entered twice, which the two
	// checks of the queue's first and next entry show.
	ASSERT_EQ(rtc_timer_arm(c->rtc, &a, ns(NOW + 50), 0), 0);
	EXPECT_EQ(c->alarms_set.back(), NOW + 50);
	EXPECT_EQ(timerqueue_getnext(&c->rtc->timer_queue), &a.node);
	EXPECT_EQ(timerqueue_iterate_next(&a.node), nullptr);

	// A due timer still waiting for the work counts as the earliest: a
	// later one is not programmed over it.
	rtc_timer_cancel(c->rtc, &a);
	size_t writes = c->alarms_set.size();
	// Due at the present second, so it waits for the work and nothing is written to the chip.
	ASSERT_EQ(rtc_timer_arm(c->rtc, &a, ns(c->now()), 0), 0);
	ASSERT_EQ(rtc_timer_arm(c->rtc, &d, ns(c->now() + 10), 0), 0);
	EXPECT_EQ(c->alarms_set.size(), writes);
	run_work();
	EXPECT_FALSE(a.enabled) << "fired";
	EXPECT_EQ(c->alarms_set.back(), c->now() + 10) << "then the next one is programmed";
	rtc_timer_cancel(c->rtc, &d);

	// A cancel that leaves a due timer first lets the work fire it.
	ASSERT_EQ(rtc_timer_arm(c->rtc, &a, ns(NOW + 50), 0), 0);
	static int fired;
	fired = 0;
	// The timer was cancelled above; setting up one that is still queued would break the queue's
	// links.
	rtc_timer_setup(
		&b, [](struct rtc_device *) { fired++; }, c->rtc);
	ASSERT_EQ(rtc_timer_arm(c->rtc, &b, ns(NOW + 60), 0), 0);
	// Moves the chip's clock directly and not through rtc_set_time, so the class does not learn
	// that both timers are now past until the cancel reads the clock.
	c->set_now(NOW + 70);
	rtc_timer_cancel(c->rtc, &a);
	EXPECT_EQ(fired, 0);
	run_work();
	EXPECT_EQ(fired, 1);
}

TEST_F(rtc_interface, the_work_drops_a_timer_the_chip_refuses_four_times)
{
	// The work makes up to four attempts to program the next alarm: three failures leave a fourth
	// attempt that succeeds, four use them all up.
	for (int failures : {3, 4}) {
		auto c = chip();
		struct rtc_timer a, b;
		rtc_timer_setup(&a, nullptr, c->rtc);
		rtc_timer_setup(&b, nullptr, c->rtc);
		ASSERT_EQ(rtc_timer_arm(c->rtc, &a, ns(NOW + 10), 0), 0);
		ASSERT_EQ(rtc_timer_arm(c->rtc, &b, ns(NOW + 20), 0), 0);
		// Set once both timers are queued, as arming would otherwise meet the first failure and
		// return it.
		c->set_alarm_failures = failures;
		KlogCapture log;
		pass_secs(10);
		EXPECT_FALSE(a.enabled);
		// Every prepared failure was used, so the chip was asked again after each one.
		EXPECT_EQ(c->set_alarm_failures, 0);
		if (failures == 3) {
			EXPECT_TRUE(b.enabled) << "the fourth attempt succeeded";
			EXPECT_EQ(c->alarms_set.back(), NOW + 20);
			EXPECT_FALSE(log.contains("__rtc_set_alarm"));
		} else {
			EXPECT_FALSE(b.enabled) << "given up";
			EXPECT_EQ(timerqueue_getnext(&c->rtc->timer_queue), nullptr);
			auto lines = log.lines();
			bool found = false;
			for (auto &l : lines)
				found |= l.text == "rtc rtc0: __rtc_set_alarm: err=-5" && l.level == 3;
			EXPECT_TRUE(found) << log.joined();
			// Dropping the timer leaves the queue empty, so the alarm interrupt is switched off.
			EXPECT_EQ(c->irq_off, 1);
		}
	}
}

TEST_F(rtc_interface, a_timer_the_chip_refuses_is_not_queued)
{
	auto c = chip();
	struct rtc_timer t;
	rtc_timer_setup(&t, nullptr, c->rtc);
	c->set_alarm_failures = 1;
	// One failure is enough here: arming does not retry as the work does, and the caller gets the
	// error with the timer taken out again.
	EXPECT_EQ(rtc_timer_arm(c->rtc, &t, ns(NOW + 10), 0), -EIO);
	EXPECT_FALSE(t.enabled);
	EXPECT_EQ(timerqueue_getnext(&c->rtc->timer_queue), nullptr);
	c->read_error = -EIO;
	// Arming reads the clock to tell whether the timer is due, so a read error refuses it too.
	EXPECT_EQ(rtc_timer_arm(c->rtc, &t, ns(NOW + 10), 0), -EIO);
	EXPECT_FALSE(t.enabled);
	c->read_error = 0;

	// The work gives up until the next event when the clock cannot be read.
	static int fired;
	fired = 0;
	rtc_timer_setup(
		&t, [](struct rtc_device *) { fired++; }, c->rtc);
	ASSERT_EQ(rtc_timer_arm(c->rtc, &t, ns(NOW + 10), 0), 0);
	c->read_error = -EIO;
	// The alarm rings, but without the time the work cannot tell which timers are due. The timer
	// stays queued and nothing fires.
	pass_secs(10);
	EXPECT_EQ(fired, 0);
	EXPECT_TRUE(t.enabled);
	c->read_error = 0;
	// Stands in for the next interrupt. It queues the work, which can read the clock again and
	// finds the timer due at NOW + 10.
	rtc_update_irq(c->rtc, 1, 0);
	run_work();
	EXPECT_EQ(fired, 1);

	rtc_update_irq(c->rtc, 1, 0);
	EXPECT_TRUE(work_pending(&c->rtc->timer_work));
	run_work();
	// A null pointer and an error pointer are both accepted in place of a clock and ignored.
	rtc_update_irq(nullptr, 1, 0);
	rtc_update_irq((struct rtc_device *)ERR_PTR(-ENODEV), 1, 0);
	EXPECT_FALSE(work_pending(&c->rtc->timer_work)) << "nothing queued for no clock";
}

TEST_F(rtc_interface, the_alarm_interrupt_enable_queues_the_wake_alarm)
{
	auto c = chip();
	struct rtc_wake_alarm alarm = {};
	// The enabled field stays 0, so the time is kept and nothing is queued until the interrupt is
	// enabled.
	alarm.time = tm_of(NOW + 60);
	ASSERT_EQ(rtc_set_alarm(c->rtc, &alarm), 0);
	EXPECT_TRUE(c->alarms_set.empty());
	ASSERT_EQ(rtc_alarm_irq_enable(c->rtc, 1), 0);
	EXPECT_TRUE(c->rtc->alarm_timer.enabled);
	EXPECT_EQ(c->alarms_set, std::vector<time64_t>{NOW + 60});
	EXPECT_EQ(c->irq_on, 1) << "then the driver's enable";
	// Any value other than 0 means on. The alarm is not queued again, but the driver's enable is
	// called a second time.
	ASSERT_EQ(rtc_alarm_irq_enable(c->rtc, 2), 0);
	EXPECT_EQ(c->alarms_set.size(), 1u) << "already queued";
	ASSERT_EQ(rtc_alarm_irq_enable(c->rtc, 0), 0);
	EXPECT_FALSE(c->rtc->alarm_timer.enabled);

	c->set_alarm_failures = 1;
	EXPECT_EQ(rtc_alarm_irq_enable(c->rtc, 1), -EIO);
	// The two calls counted are those that succeeded above, with 1 and with 2.
	EXPECT_EQ(c->irq_on, 2) << "the driver is not called after a failed queueing";

	rtc_chip bare(NOW);
	bare.ops.alarm_irq_enable = nullptr;
	ASSERT_EQ(bare.register_clock(), 0);
	// Without the driver's function even switching off is an error, although nothing is queued.
	EXPECT_EQ(rtc_alarm_irq_enable(bare.rtc, 0), -EINVAL);
}

TEST_F(rtc_interface, the_frequency_correction_goes_to_the_driver)
{
	auto c = chip();
	// Starts at a value that was not set, so a read that leaves it alone would show.
	long offset = 7;
	ASSERT_EQ(rtc_offset_set(c->rtc, -42), 0);
	ASSERT_EQ(rtc_offset_get(c->rtc, &offset), 0);
	// The sign has to survive the way to the driver and back.
	EXPECT_EQ(offset, -42);
	rtc_chip plain(NOW);
	plain.ops.read_offset = nullptr;
	plain.ops.set_offset = nullptr;
	ASSERT_EQ(plain.register_clock(), 0);
	EXPECT_EQ(rtc_offset_get(plain.rtc, &offset), -EINVAL);
	EXPECT_EQ(rtc_offset_set(plain.rtc, 1), -EINVAL);
}

} // namespace
